// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/job_file.h"

#include "files_test_util.h"
#include "merge/grid_reader.h"
#include "merge/mailing_grid.h"

#include "text/code_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>

using namespace quillory;
using namespace quillory::merge;
using quillory::fixtures::shape;
using Lines = std::vector<std::string>;

namespace {

// Fills bufferGrid from the raw rows, then derives mailingGrid from it with normalise, so the two
// grids in the job always match. The tests read and compare mailingGrid, and readDelimitedText
// fills the same pair of grids.
void setGrid(merge::Job& job, std::vector<std::vector<std::string>> rows) {
    job.bufferGrid = fixtures::table(std::move(rows));
    normalise(job.bufferGrid, job.mailingGrid);
}

// The job of the fourteen-line example.
void helloJob(merge::Job& job) {
    job.subject = "Hello";
    setGrid(job, {{"Name", "Email"}, {"Ann", "ann@example.org"}});
    // The address column is looked up by its heading rather than given as a number, so this job
    // saves the same "[[ADDRESS COLUMN]]=Email" line that helloFile holds.
    job.addressCol = findColumnByHeading(job.mailingGrid, "Email");
}

// These are the exact bytes saveJobFile writes for helloJob with the template "Dear {{Name}}".
// Every line ends in CRLF, grid cells are separated by tabs between the grid markers, the address
// column is named by its heading, and the attachment block is empty. Later tests append lines to
// it, so it also stands for a file written without the added fields.
const char* const helloFile = "QUILLORY\r\n"
                              "[[FILE VERSION]]=1\r\n"
                              "[[VERSION]]=v0.97\r\n"
                              "[[SUBJECT]]=Hello\r\n"
                              "[[GRID]]\r\n"
                              "Name\tEmail\r\n"
                              "Ann\tann@example.org\r\n"
                              "[[END GRID]]\r\n"
                              "[[ADDRESS COLUMN]]=Email\r\n"
                              "[[TEMPLATE]]\r\n"
                              "Dear {{Name}}\r\n"
                              "[[END TEMPLATE]]\r\n"
                              "[[ATTACHMENTS]]\r\n"
                              "[[END ATTACHMENTS]]\r\n";

// An existence check that reports every path as missing. It is passed to readJobFile wherever the
// test does not care about attachments.
auto noFiles = [](const std::string&) { return false; };

// The fixture adds only the existing helper. The tests build file names with path and create files
// with write from the base class.
class JobFile : public fixtures::ScratchDir {
protected:
    // Returns a predicate that is true only for the listed paths. The set is moved into the
    // lambda's capture, so the predicate owns its own copy and outlives the argument.
    std::function<bool(const std::string&)> existing(std::set<std::string> files) {
        return [files = std::move(files)](const std::string& p) { return files.count(p) > 0; };
    }
};

} // namespace

TEST_F(JobFile, SaveWritesTheFourteenLines) {
    merge::Job job;
    helloJob(job);
    const std::string file = path("hello.dor");
    saveJobFile(file, job, "Dear {{Name}}");
    EXPECT_EQ(text::readFile(file), helloFile);
    EXPECT_EQ(job.jobFileName, file);
}

TEST_F(JobFile, ReadBackRestoresTheJobAndTheAddressColumnFromTheFile) {
    // Both columns hold "@" in the first record; the file's choice wins over detection.
    const std::string file =
        write("two_at_columns.dor", "QUILLORY\r\n[[SUBJECT]]=Hi there\r\n[[GRID]]\r\nName\tEmail\tCc\r\n"
                                    "a@x\tb@x\tc@x\r\n[[END GRID]]\r\n[[ADDRESS COLUMN]]=Email\r\n"
                                    "[[TEMPLATE]]\r\nline 1\r\n\r\nline 3\r\n[[END TEMPLATE]]\r\n"
                                    "[[ATTACHMENTS]]\r\n[[END ATTACHMENTS]]\r\n");
    merge::Job job;
    // The list is filled beforehand to show that a whole-job read replaces it. The file's
    // attachment block is empty, so the list ends up empty.
    job.attachmentList = {"/old"};
    const JobReadResult r = readJobFile(file, JobReadMode::WholeJob, job, noFiles);
    EXPECT_EQ(job.subject, "Hi there");
    EXPECT_EQ(shape(job.mailingGrid), (Lines{"Name|Email|Cc", "a@x|b@x|c@x"}));
    // A complete whole-job read sets every one of these flags. GridOnly and TemplateOnly leave
    // most of them false, as a later test checks.
    EXPECT_TRUE(r.gridReplaced && r.addressColumnRead && r.subjectRead && r.attachmentsRead && r.complete);
    // Email is the second heading, so the expected value is 2, even though Name and Cc also hold
    // "@".
    EXPECT_EQ(job.addressCol, 2);
    // The CRLF before "[[END TEMPLATE]]" belongs to the marker, not to the template. The empty
    // line inside the template is kept.
    EXPECT_EQ(r.templateText, "line 1\r\n\r\nline 3");
    EXPECT_TRUE(job.attachmentList.empty());
    EXPECT_EQ(job.jobFileName, file);
    EXPECT_TRUE(r.messages.empty());
}

// The cases cover an empty template, trailing breaks, breaks alone and a line of only a space.
// These are the cases where a writer or reader could add or drop a final line break.
TEST_F(JobFile, SavingAndReadingDoesNotChangeTheTemplate) {
    for (const char* templ : {"", "one line", "a\r\nb", "ends with a break\r\n", "\r\n\r\n", "x\r\n\r\n", " \r\n"}) {
        SCOPED_TRACE(::testing::PrintToString(templ));
        merge::Job job;
        helloJob(job);
        const std::string file = path("t.dor");
        std::string current = templ;
        // Two rounds: the second save starts from the read-back text. Any break added or lost per
        // save would then show up as drift.
        for (int round = 0; round < 2; ++round) {
            saveJobFile(file, job, current);
            // In WholeJob mode the template is expected to be present. value() throws
            // std::bad_optional_access if it is not, which fails the test.
            current = readJobFile(file, JobReadMode::WholeJob, job, noFiles).templateText.value();
            EXPECT_EQ(current, templ);
        }
    }
}

// The cells and the subject hold characters that would break the line and tab layout of the file.
TEST_F(JobFile, CellsWithTabsAndLineBreaksAreWrittenWithSpaces) {
    merge::Job job;
    setGrid(job, {{"Na\tme", "Email"}, {"two\r\nlines", "a@x\x1A"}, {"tab\there", "b@x"}});
    job.addressCol = 1;
    job.subject = "multi\nline";
    const std::string file = path("odd.dor");
    saveJobFile(file, job, "");
    merge::Job back;
    const auto r = readJobFile(file, JobReadMode::WholeJob, back, noFiles);
    EXPECT_TRUE(r.complete);
    // Each tab becomes one space, and a CRLF becomes two spaces ("two\r\nlines" reads back as "two
    // lines"). The trailing \x1A byte also reads back as a single space.
    EXPECT_EQ(shape(back.mailingGrid), (Lines{"Na me|Email", "two  lines|a@x ", "tab here|b@x"}));
    EXPECT_EQ(back.addressCol, 1);
    // A lone "\n" in the subject becomes one space, so the subject stays on its own line.
    EXPECT_EQ(back.subject, "multi line");
}

TEST_F(JobFile, AttachmentWhoseFileIsGoneIsLeftOutWithOneMessage) {
    merge::Job job;
    helloJob(job);
    job.attachmentList = {"/docs/one.pdf", "/docs/two.pdf", "/docs/three.pdf"};
    const std::string file = path("attach.dor");
    saveJobFile(file, job, "t");
    merge::Job back;
    // Only the middle path is reported as missing. The list that comes back keeps the other two in
    // their saved order.
    const auto r = readJobFile(file, JobReadMode::WholeJob, back, existing({"/docs/one.pdf", "/docs/three.pdf"}));
    EXPECT_EQ(back.attachmentList, (Lines{"/docs/one.pdf", "/docs/three.pdf"}));
    // A missing attachment produces one Error message with an empty caption and no other effect on
    // the read.
    EXPECT_EQ(r.messages,
              (std::vector<UserMessage>{{"", MessageIcon::Error, "Cannot find /docs/two.pdf for attaching"}}));
}

TEST_F(JobFile, GridOnlyAndTemplateOnlyTouchNothingElse) {
    const std::string file = write("hello.dor", helloFile);
    struct Case {
        JobReadMode mode;
        Lines grid;
        std::optional<std::string> templ;
    };
    // GridOnly replaces the grid and returns no template (nullopt). TemplateOnly keeps the old
    // grid and returns the template.
    const Case cases[] = {
        {JobReadMode::GridOnly, {"Name|Email", "Ann|ann@example.org"}, std::nullopt},
        {JobReadMode::TemplateOnly, {"Old|Email", "o|o@x"}, "Dear {{Name}}"},
    };
    for (const auto& c : cases) {
        // Tells the two cases apart in failure output, since JobReadMode itself may not print.
        SCOPED_TRACE(static_cast<int>(c.mode));
        merge::Job job;
        job.subject = "old subject";
        job.attachmentList = {"/old.pdf"};
        setGrid(job, {{"Old", "Email"}, {"o", "o@x"}});
        // The address column is set on the old grid to show that neither mode rewrites it, even
        // though GridOnly swaps the grid under it.
        job.addressCol = 2;
        const auto r = readJobFile(file, c.mode, job, noFiles);
        EXPECT_EQ(shape(job.mailingGrid), c.grid);
        EXPECT_EQ(r.templateText, c.templ);
        EXPECT_EQ(job.subject, "old subject");
        EXPECT_EQ(job.attachmentList, Lines{"/old.pdf"});
        EXPECT_EQ(job.addressCol, 2);
        EXPECT_EQ(job.jobFileName, "");
        EXPECT_TRUE(r.complete);
        // Even with both modes reporting a complete read, the flags for parts they do not read
        // stay false.
        EXPECT_FALSE(r.addressColumnRead || r.subjectRead || r.attachmentsRead);
    }
}

TEST_F(JobFile, WrongFirstLineIsRefusedAndChangesNothing) {
    // The rejected contents are: an empty file, the marker with a suffix, the marker in lower
    // case, a byte-order mark followed by other text, and plain comma-separated data.
    for (const char* content : {"", "QUILLORY2\r\n[[SUBJECT]]=x\r\n", "quillory\r\n",
                                "\xEF\xBB\xBF"
                                "XQUILLORY\r\n",
                                "Name,Email\r\nAnn,a@x\r\n"}) {
        SCOPED_TRACE(::testing::PrintToString(content));
        const std::string file = write("bad.dor", content);
        merge::Job job;
        helloJob(job);
        // A copy of the grid taken before the read, so the test can show a refused file leaves the
        // job untouched.
        const GridTable before = job.mailingGrid;
        try {
            readJobFile(file, JobReadMode::WholeJob, job, noFiles);
            // Reached only if readJobFile returned instead of throwing.
            ADD_FAILURE() << "accepted";
        } catch (const MessageError& e) {
            // A refused format carries an empty caption and the Error icon.
            EXPECT_EQ(e.message(), (UserMessage{"", MessageIcon::Error, "Incorrect file format"}));
        }
        EXPECT_EQ(job.mailingGrid, before);
        EXPECT_EQ(job.subject, "Hello");
        EXPECT_EQ(job.jobFileName, "");
    }
    // A byte-order mark before the marker is not part of it.
    const std::string marked = write("bom.dor", std::string("\xEF\xBB\xBF") + helloFile);
    merge::Job job;
    // With the mark stripped, the remaining text is the valid helloFile.
    EXPECT_TRUE(readJobFile(marked, JobReadMode::WholeJob, job, noFiles).complete);
}

TEST_F(JobFile, CutOffKeepsWhatWasReadAndEmptiesTheRestSayingSo) {
    merge::Job full;
    helloJob(full);
    setGrid(full, {{"Name", "Email"}, {"Ann", "ann@x"}, {"Bob", "bob@x"}});
    full.addressCol = 2;
    full.attachmentList = {"/a.pdf"};
    // jobFileText builds the same text saveJobFile would write, without touching the disk.
    const std::string text = jobFileText(full, "t1\r\nt2");
    // Every cut at a line end before the last line.
    std::vector<std::size_t> cuts;
    // Collects the offset just past each CRLF. The condition at + 2 < size leaves out the final
    // line end, because a cut there would be the whole file.
    for (std::size_t at = text.find("\r\n"); at + 2 < text.size(); at = text.find("\r\n", at + 2))
        cuts.push_back(at + 2);
    // Pins the number of line ends, so any change to the line layout shows up here before the
    // per-cut expectations do.
    ASSERT_EQ(cuts.size(), 18u);
    for (std::size_t cut : cuts) {
        const std::string part = text.substr(0, cut);
        SCOPED_TRACE(part);
        const std::string file = write("cut.dor", part);
        merge::Job job;
        job.subject = "old";
        setGrid(job, {{"Old", "Email"}, {"o", "o@x"}});
        job.attachmentList = {"/old.pdf"};
        // Every path counts as existing, so an attachment line present in the part always survives
        // the read.
        const auto r = readJobFile(file, JobReadMode::WholeJob, job, [](const std::string&) { return true; });
        EXPECT_FALSE(r.complete);
        ASSERT_FALSE(r.messages.empty());
        // rfind(prefix, 0) == 0 is a starts-with check. The last message opens with the file name,
        // the "\n\r" separator and the incomplete-file wording.
        EXPECT_EQ(r.messages.back().text.rfind(file + "\n\rjob file incomplete: it ends before ", 0), 0u);

        // Nothing of the job that was open before survives.
        EXPECT_TRUE(r.gridReplaced && r.subjectRead && r.attachmentsRead);
        // The subject is "Hello" once its line is in the part; before that it is emptied, not left
        // as "old".
        EXPECT_EQ(job.subject, part.find("[[SUBJECT]]=") != std::string::npos ? "Hello" : "");
        const Lines saved{"Name|Email", "Ann|ann@x", "Bob|bob@x"};
        const Lines got = shape(job.mailingGrid);
        // The grid is either emptied (shape gives the single empty row) or a prefix of the saved
        // rows, since only whole rows read before the cut count.
        if (got != Lines{""}) {
            ASSERT_LE(got.size(), saved.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), saved.begin()));
        }
        const auto has = [&](const char* s) { return part.find(s) != std::string::npos; };
        // A template line counts only when its CRLF is in the part. "t1" alone without a line end
        // yields an empty template.
        EXPECT_EQ(r.templateText, has("t2\r\n") ? "t1\r\nt2" : has("t1\r\n") ? "t1" : "");
        // Likewise, the attachment is kept only when its whole line, including the line end, was
        // read.
        EXPECT_EQ(job.attachmentList, has("/a.pdf\r\n") ? Lines{"/a.pdf"} : Lines{});
    }
}

TEST_F(JobFile, CutOffAsGridOrTemplateEmptiesWhatTheModeReads) {
    // The file stops after the subject, before any grid or template.
    const std::string file = write("short.dor", "QUILLORY\r\n[[SUBJECT]]=s\r\n");
    merge::Job job;
    job.subject = "old";
    setGrid(job, {{"Old", "Email"}, {"o", "o@x"}});
    auto r = readJobFile(file, JobReadMode::GridOnly, job, noFiles);
    EXPECT_TRUE(r.gridReplaced);
    // GridOnly still marks the grid replaced, and it leaves the grid empty rather than keeping the
    // old one.
    EXPECT_EQ(shape(job.mailingGrid), Lines{""});
    EXPECT_FALSE(r.templateText.has_value());
    r = readJobFile(file, JobReadMode::TemplateOnly, job, noFiles);
    // TemplateOnly yields an empty template and reports the read as incomplete. The subject line
    // in the file is not applied.
    EXPECT_EQ(r.templateText, "");
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(job.subject, "old");
}

TEST_F(JobFile, CodePageTextThatLooksLikeUtf8ReadsBackUnchanged) {
    // Only a single-byte page can hold text that also reads as UTF-8.
    const text::ScopedCodePage page(text::CodePage::windows1252());
    // "\xC9\xA0" is "É" and a no-break space in the code page, and valid UTF-8 as well.
    merge::Job job;
    helloJob(job);
    // Both the subject and the cell hold bytes that are valid UTF-8, but they are meant in the
    // active code page.
    job.subject = "CAF\xC9\xA0";
    setGrid(job, {{"Name", "Email"}, {"Ren\xC3\xA9", "r@x"}});
    job.addressCol = 2;
    const std::string file = path("cafe.dor");
    saveJobFile(file, job, "Gr\xC3\xBC\xC3\x9F");
    merge::Job back;
    // The reader must not take such bytes as UTF-8 and convert them. Equal text on the way back
    // and no messages show it kept the code page.
    const auto r = readJobFile(file, JobReadMode::WholeJob, back, noFiles);
    EXPECT_EQ(back.subject, "CAF\xC9\xA0");
    EXPECT_EQ(shape(back.mailingGrid), (Lines{"Name|Email", "Ren\xC3\xA9|r@x"}));
    EXPECT_EQ(r.templateText, "Gr\xC3\xBC\xC3\x9F");
    EXPECT_TRUE(r.messages.empty());

    // A file that says it is UTF-8 is still converted.
    const std::string marked = write("marked.dor", "\xEF\xBB\xBFQUILLORY\r\n[[SUBJECT]]=Caf\xC3\xA9\r\n");
    readJobFile(marked, JobReadMode::WholeJob, back, noFiles);
    EXPECT_EQ(back.subject, "Caf\xE9");
}

// Saved on a Greek desk and opened where the code page is UTF-8.
TEST_F(JobFile, AJobSavedUnderAWindowsPageReadsInItUnderUtf8AndSaysSo) {
    // byNumber returns something dereferenced here without a check; the test relies on page 1253
    // being known.
    const text::CodePage& cp1253 = *text::CodePage::byNumber(1253);
    const std::string file = path("greek.dor");
    {
        // The page is in force only inside this block, so the save writes Windows-1253 bytes and
        // the read below runs under UTF-8.
        const text::ScopedCodePage page(cp1253);
        merge::Job job;
        helloJob(job);
        // fromUtf8 turns the literals into Windows-1253 bytes, so the job holds text as it would
        // under that page.
        job.subject = cp1253.fromUtf8("Νέα της εβδομάδας");
        setGrid(job, {{cp1253.fromUtf8("Όνομα"), "Email"}, {cp1253.fromUtf8("Νίκος Παπαδόπουλος"), "n@x"}});
        job.addressCol = 2;
        saveJobFile(file, job, cp1253.fromUtf8("Αγαπητέ {{Όνομα}}, σας ευχαριστούμε"));
    }
    const text::ScopedCodePage utf8(text::CodePage::utf8());
    merge::Job back;
    // Read under UTF-8, the Windows-1253 bytes must come back as the UTF-8 literals.
    const auto r = readJobFile(file, JobReadMode::WholeJob, back, noFiles);
    EXPECT_EQ(back.subject, "Νέα της εβδομάδας");
    EXPECT_EQ(shape(back.mailingGrid), (Lines{"Όνομα|Email", "Νίκος Παπαδόπουλος|n@x"}));
    EXPECT_EQ(r.templateText, "Αγαπητέ {{Όνομα}}, σας ευχαριστούμε");
    // The reader reports which page it used as an Information message: the file name, then
    // pathBreak, then the page name.
    EXPECT_EQ(r.messages, (std::vector<UserMessage>{{"", MessageIcon::Information, file + pathBreak +
                                                                                     "read as Windows-1253 (Greek)"}}));
}

TEST_F(JobFile, EqualHeadingsNameTheRightMostAddressColumn) {
    const std::string file = write("twice.dor", "QUILLORY\r\n[[SUBJECT]]=s\r\n[[GRID]]\r\nEmail\tName\tEmail\r\n"
                                                "a@x\tAnn\tb@x\r\n[[END GRID]]\r\n[[ADDRESS COLUMN]]=Email\r\n");
    merge::Job job;
    readJobFile(file, JobReadMode::WholeJob, job, noFiles);
    // Both the first and third headings are "Email". The heading resolves to the rightmost match,
    // column 3, not the first.
    EXPECT_EQ(job.addressCol, 3);
}

TEST_F(JobFile, NoAddressColumnStillReadsTemplateAndAttachments) {
    merge::Job job;
    helloJob(job);
    // -1 means no address column; the save still writes the line, with an empty value.
    job.addressCol = -1;
    job.attachmentList = {"/a.pdf"};
    const std::string file = path("none.dor");
    saveJobFile(file, job, "body");
    EXPECT_NE(text::readFile(file).find("[[ADDRESS COLUMN]]=\r\n[[TEMPLATE]]"), std::string::npos);
    merge::Job back;
    // Every path counts as existing, so the attachment is not dropped while the test checks the
    // other parts.
    const auto r = readJobFile(file, JobReadMode::WholeJob, back, [](const std::string&) { return true; });
    // An empty value reads back as -1, and reading carries on to the template and attachments.
    EXPECT_EQ(back.addressCol, -1);
    EXPECT_EQ(r.templateText, "body");
    EXPECT_EQ(back.attachmentList, Lines{"/a.pdf"});
}

TEST_F(JobFile, FailuresToOpenOrWrite) {
    merge::Job job;
    helloJob(job);
    try {
        // The folder does not exist, so the write fails.
        saveJobFile(path("no/such/folder/x.dor"), job, "");
        ADD_FAILURE() << "saved";
    } catch (const MessageError& e) {
        EXPECT_EQ(e.message().caption, "Error");
        // Only the start of the text is fixed. Whatever follows the ": " after the path is not
        // checked.
        EXPECT_EQ(e.message().text.rfind("cannot write file\n\r" + path("no/such/folder/x.dor") + ": ", 0), 0u);
    }
    // A failed save does not record the file name.
    EXPECT_EQ(job.jobFileName, "");
    try {
        readJobFile(path("absent.dor"), JobReadMode::WholeJob, job, noFiles);
        ADD_FAILURE() << "read";
    } catch (const MessageError& e) {
        // A file that cannot be opened carries the caption "Error", unlike the format refusal,
        // which has an empty caption.
        EXPECT_EQ(e.message(), (UserMessage{"Error", MessageIcon::Error, "cannot open file"}));
    }
    // The failed open left the job as helloJob set it.
    EXPECT_EQ(job.subject, "Hello");
}

TEST_F(JobFile, LinesEqualToAnEndMarkerRefuseTheSaveNamingThem) {
    const auto anyFile = [](const std::string&) { return true; };
    struct Case {
        std::string what;
        std::function<void(merge::Job&, std::string&)> load;
        std::string message;
    };
    // Each case loads a job by a different route whose lines would collide with the file's layout.
    // The save must throw the given message, write no file and keep jobFileName.
    const Case cases[] = {
        {"a job whose grid cell holds the marker next to a dropped column",
         [&](merge::Job& job, std::string& templ) {
             // Reading the data file also sets jobFileName, which is why the loop compares against
             // nameBefore rather than an empty string.
             templ = readJobFile(fixtures::dataFile("job_grid_row_equal_to_end_marker.dor"), JobReadMode::WholeJob, job,
                                 anyFile)
                         .templateText.value();
         },
         "cannot save the job: row 2 of the grid reads \"[[END GRID]]\", the line that ends the grid in a job file"},
        {"a delimited grid with marker rows",
         [](merge::Job& job, std::string&) {
             readDelimitedText(fixtures::dataFile("grid_rows_equal_to_job_markers.csv"), ',', job.bufferGrid,
                               job.mailingGrid);
         },
         "cannot save the job: row 2 of the grid reads \"[[END GRID]]\", the line that ends the grid in a job file"},
        {"a template file with marker lines, read whole",
         [](merge::Job& job, std::string& templ) {
             templ = readTemplateFile(fixtures::dataFile("template_lines_equal_to_job_markers.txt")).text;
             // Confirms the template was read whole, past the marker line, so the collision is in
             // the text being saved.
             EXPECT_NE(templ.find("\r\nRegards"), std::string::npos);
             helloJob(job);
         },
         "cannot save the job: line 4 of the template reads \"[[END TEMPLATE]]\", the line that ends the template "
         "in a job file"},
        {"an address column left of an equal heading",
         [](merge::Job& job, std::string&) {
             // Two equal headings with the address column on the left one. On reading, the heading
             // would resolve to the rightmost column, so the save refuses.
             setGrid(job, {{"Email", "Email"}, {"a@x", "b@x"}});
             job.addressCol = 1;
         },
         "cannot save the job: the address column's heading \"Email\" is also the heading of a column to its right, "
         "and a job file names the address column by its heading"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        merge::Job job;
        std::string templ;
        c.load(job, templ);
        const std::string nameBefore = job.jobFileName;
        const std::string file = path("refused.dor");
        try {
            saveJobFile(file, job, templ);
            ADD_FAILURE() << "saved";
        } catch (const MessageError& e) {
            EXPECT_EQ(e.message(), (UserMessage{"Error", MessageIcon::Error, c.message}));
        }
        // nativePath converts the name to the form std::filesystem expects before checking that no
        // file was created.
        EXPECT_FALSE(std::filesystem::exists(text::nativePath(file)));
        EXPECT_EQ(job.jobFileName, nameBefore);
    }
}

TEST_F(JobFile, DamagedJobFilesReadBackAsSavedWhenTheyCanBeSaved) {
    const auto anyFile = [](const std::string&) { return true; };
    struct Case {
        const char* name;
        bool savable;
    };
    // The flag says whether the job read from the damaged file can be saved at all; the first
    // file's job cannot.
    for (const Case c :
         {Case{"job_grid_rows_equal_to_markers_long.dor", false}, Case{"job_code_page_bytes_forming_utf8.dor", true},
          Case{"job_code_page_bytes_forming_utf8_min.dor", true}, Case{"cli_three_recipients.dor", true}}) {
        SCOPED_TRACE(c.name);
        merge::Job job;
        const auto first = readJobFile(fixtures::dataFile(c.name), JobReadMode::WholeJob, job, anyFile);
        const std::string templ = first.templateText.value();
        const std::string file = path("again.dor");
        if (!c.savable) {
            // The unsavable file only has to refuse; continue skips the round trip.
            EXPECT_THROW(saveJobFile(file, job, templ), MessageError);
            continue;
        }
        saveJobFile(file, job, templ);
        merge::Job back;
        // A job that can be saved must read back equal in every part, so reading and saving lose
        // nothing from such a file.
        const auto again = readJobFile(file, JobReadMode::WholeJob, back, anyFile);
        EXPECT_TRUE(again.complete);
        EXPECT_EQ(back.subject, job.subject);
        EXPECT_EQ(back.mailingGrid, job.mailingGrid);
        EXPECT_EQ(back.addressCol, job.addressCol);
        EXPECT_EQ(again.templateText, templ);
        EXPECT_EQ(back.attachmentList, job.attachmentList);
    }
    // The code page's "\xC3\xA9" stays two characters.
    merge::Job job;
    readJobFile(fixtures::dataFile("job_code_page_bytes_forming_utf8_min.dor"), JobReadMode::WholeJob, job, anyFile);
    EXPECT_EQ(job.subject, "\xC3\xA9");
}

TEST_F(JobFile, ReplyToAndUnsubscribeFollowTheLastOldLineAndReadBack) {
    merge::Job job;
    helloJob(job);
    // The CRLF in the reply-to text has to be flattened to stay on its own line.
    job.replyTo = "Help Desk <help@example.org>,\r\n{{Email}}";
    job.unsubscribe = "https://example.org/u?id={{Name}} mailto:off@example.org";
    const std::string file = path("fields.dor");
    saveJobFile(file, job, "Dear {{Name}}");
    // An older reader stops at "[[END ATTACHMENTS]]": everything before it is as it always was.
    EXPECT_EQ(text::readFile(file), std::string(helloFile) +
                                        "[[REPLY TO]]=Help Desk <help@example.org>,  {{Email}}\r\n"
                                        "[[UNSUBSCRIBE]]=https://example.org/u?id={{Name}} mailto:off@example.org\r\n");

    merge::Job back;
    // The stale value must be replaced by the file's value.
    back.replyTo = "old";
    const auto r = readJobFile(file, JobReadMode::WholeJob, back, noFiles);
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(back.replyTo, "Help Desk <help@example.org>,  {{Email}}");
    EXPECT_EQ(back.unsubscribe, job.unsubscribe);

    // A file of the older writer, and one with only one of the fields, leave the others empty.
    for (const std::string& text :
         {std::string(helloFile), std::string(helloFile) + "[[UNSUBSCRIBE]]=mailto:x@y.z\r\n"}) {
        merge::Job old;
        old.replyTo = "stale@example.org";
        old.unsubscribe = "https://stale.example.org";
        const auto o = readJobFile(write("old.dor", text), JobReadMode::WholeJob, old, noFiles);
        EXPECT_TRUE(o.complete);
        EXPECT_EQ(old.replyTo, "");
        // Only the longer variant carries the unsubscribe line, so the text length tells the two
        // cases apart.
        EXPECT_EQ(old.unsubscribe, text.size() > std::string(helloFile).size() ? "mailto:x@y.z" : "");
        EXPECT_EQ(old.subject, "Hello");
    }
}

TEST_F(JobFile, TheAttachmentColumnFollowsTheOtherAddedLinesByItsHeading) {
    merge::Job job;
    helloJob(job);
    setGrid(job, {{"Name", "File", "Email"}, {"Ann", "ann.pdf", "ann@example.org"}});
    job.addressCol = findColumnByHeading(job.mailingGrid, "Email");
    job.attachmentCol = findColumnByHeading(job.mailingGrid, "File");
    job.unsubscribe = "mailto:off@example.org";
    const std::string file = path("files.dor");
    saveJobFile(file, job, "Dear {{Name}}");
    const std::string text = text::readFile(file);
    // The text ends with UNSUBSCRIBE right after the attachment block, so an empty reply-to writes
    // no line. The attachment-column line comes last, named by its heading.
    EXPECT_TRUE(text.ends_with("[[END ATTACHMENTS]]\r\n[[UNSUBSCRIBE]]=mailto:off@example.org\r\n"
                               "[[ATTACHMENT COLUMN]]=File\r\n"));

    merge::Job back;
    const auto r = readJobFile(file, JobReadMode::WholeJob, back, noFiles);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(back.attachmentCol, job.attachmentCol);
    // After the read, gridFileName equals the job file's name.
    EXPECT_EQ(back.gridFileName, file) << "relative names in the column start from the job file's folder";

    // No line, or a heading the grid lacks: no attachment column, whatever the job had before.
    for (const std::string& variant :
         {std::string(helloFile), std::string(helloFile) + "[[ATTACHMENT COLUMN]]=Gone\r\n"}) {
        merge::Job old;
        old.attachmentCol = 2;
        readJobFile(write("old.dor", variant), JobReadMode::WholeJob, old, noFiles);
        EXPECT_EQ(old.attachmentCol, -1) << variant;
    }
    // The file names the column by its heading: a heading repeated to its right would name another.
    setGrid(job, {{"File", "File", "Email"}, {"a.pdf", "b.pdf", "ann@example.org"}});
    // firstDataCol points at the left one of two "File" columns, which a heading cannot single
    // out.
    job.attachmentCol = merge::firstDataCol;
    // Returns a reason when the job would not read back as saved, and no value otherwise.
    const auto why = whyJobFileWouldReadBackDifferently(job, "");
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find("attachment column's heading \"File\""), std::string::npos) << *why;
}

TEST_F(JobFile, CcAndBccColumnsFollowTheOtherAddedLinesAndAJobWithoutThemIsUnchanged) {
    merge::Job job;
    helloJob(job);
    // Without them the file is byte for byte what older versions write.
    job.ccCol = -1;
    job.bccCol = -1;
    EXPECT_EQ(jobFileText(job, "Dear {{Name}}"), helloFile);

    setGrid(job, {{"Name", "Email", "Copy", "Hidden"}, {"Ann", "ann@example.org", "a@x.org, b@x.org", "c@x.org"}});
    job.addressCol = findColumnByHeading(job.mailingGrid, "Email");
    job.ccCol = findColumnByHeading(job.mailingGrid, "Copy");
    job.bccCol = findColumnByHeading(job.mailingGrid, "Hidden");
    job.replyTo = "help@example.org";
    const std::string file = path("copies.dor");
    saveJobFile(file, job, "Dear {{Name}}");
    const std::string text = text::readFile(file);
    // The order is reply-to, then the Cc column, then the Bcc column. The empty unsubscribe writes
    // no line between them.
    EXPECT_TRUE(text.ends_with("[[END ATTACHMENTS]]\r\n[[REPLY TO]]=help@example.org\r\n"
                               "[[CC COLUMN]]=Copy\r\n[[BCC COLUMN]]=Hidden\r\n"))
        << text;

    merge::Job back;
    // A preset Cc column, to show the read replaces it.
    back.ccCol = 1;
    const auto r = readJobFile(file, JobReadMode::WholeJob, back, noFiles);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(back.ccCol, job.ccCol);
    EXPECT_EQ(back.bccCol, job.bccCol);
    // Read back and saved again, the job gives the same bytes as the first save.
    EXPECT_EQ(jobFileText(back, *r.templateText), text) << "read back, it saves the same bytes";

    // An older file, a heading the grid lacks or a line cut short: no column, whatever was set before.
    for (const std::string& variant : {std::string(helloFile), std::string(helloFile) + "[[CC COLUMN]]=Gone\r\n",
                                       std::string(helloFile) + "[[BCC COLUMN]]=Na"}) {
        merge::Job old;
        old.ccCol = 2;
        old.bccCol = 2;
        readJobFile(write("old.dor", variant), JobReadMode::WholeJob, old, noFiles);
        EXPECT_EQ(old.ccCol, -1) << variant;
        EXPECT_EQ(old.bccCol, -1) << variant;
    }
    // A heading repeated to its right would name another column.
    setGrid(job, {{"Copy", "Copy", "Email"}, {"a@x.org", "b@x.org", "ann@example.org"}});
    job.addressCol = findColumnByHeading(job.mailingGrid, "Email");
    // The Cc column is on the left one of two "Copy" headings, so the check names it. Bcc is -1
    // and plays no part.
    job.ccCol = merge::firstDataCol;
    job.bccCol = -1;
    const auto why = whyJobFileWouldReadBackDifferently(job, "");
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find("Cc column's heading \"Copy\""), std::string::npos) << *why;
}

TEST_F(JobFile, CutInsideTheAddedLinesKeepsTheWholeOnesOnly) {
    merge::Job job;
    helloJob(job);
    job.replyTo = "reply@example.org";
    job.unsubscribe = "https://example.org/u";
    job.attachmentCol = findColumnByHeading(job.mailingGrid, "Name");
    const std::string text = jobFileText(job, "Dear {{Name}}");
    // Offsets of the three added lines. Each cut runs from the start of the first added line to
    // the full length, one byte at a time.
    const std::size_t added = text.find("[[REPLY TO]]");
    ASSERT_NE(added, std::string::npos);
    const std::size_t second = text.find("[[UNSUBSCRIBE]]");
    const std::size_t third = text.find("[[ATTACHMENT COLUMN]]");
    ASSERT_NE(third, std::string::npos);
    for (std::size_t cut = added; cut <= text.size(); ++cut) {
        const std::string part = text.substr(0, cut);
        SCOPED_TRACE(part);
        merge::Job back;
        const auto r = readJobFile(write("cut.dor", part), JobReadMode::WholeJob, back, noFiles);
        // The lines before the added ones are always whole, so the subject and grid never change.
        EXPECT_EQ(back.subject, "Hello");
        EXPECT_EQ(shape(back.mailingGrid), (Lines{"Name|Email", "Ann|ann@example.org"}));
        // The reply-to value counts only once its line end is in, which is exactly where the
        // unsubscribe line starts.
        const bool replyWhole = cut >= second;
        const bool unsubscribeWhole = cut >= third;
        EXPECT_EQ(back.replyTo, replyWhole ? job.replyTo : "");
        EXPECT_EQ(back.unsubscribe, unsubscribeWhole ? job.unsubscribe : "");
        // Half a heading could name another column: only the whole line counts.
        EXPECT_EQ(back.attachmentCol, cut == text.size() ? job.attachmentCol : -1);
        // A cut at a line end loses no line; any other cut is said.
        const bool atLineEnd = cut == added || cut == second || cut == third || cut == text.size();
        // A cut at added leaves a file like one from an older writer, so it still reads as
        // complete.
        EXPECT_EQ(r.complete, atLineEnd);
        if (!atLineEnd) {
            ASSERT_EQ(r.messages.size(), 1u);
            // A cut inside a line gives exactly one message, saying the line is cut short.
            EXPECT_NE(r.messages[0].text.find("is cut short"), std::string::npos);
        }
    }
}
