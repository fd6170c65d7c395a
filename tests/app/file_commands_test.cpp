// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/file_commands.h"

#include "merge/mailing_grid.h"
#include "text/file_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

using namespace quillory;
using namespace quillory::app;
using Lines = std::vector<std::string>;

namespace {

// Each test gets a new fixture object, so job and settings start from their defaults. Each test
// also gets a folder of its own holding a comma-delimited grid and a job file.
class FileCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name in the folder keeps tests apart, and remove_all first clears whatever an
        // interrupted earlier run left there.
        m_dir = std::filesystem::temp_directory_path() /
                ("quillory-commands-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        m_csv = write("people.csv", "Name,Email\r\nAnn,ann@x.org\r\n");
        // The job's grid has the columns Who and Mail and one data row, its address column names
        // Mail, its template is the single line Hi and its attachment list is empty.
        m_job = write("job.dor", "QUILLORY\r\n[[SUBJECT]]=Subj\r\n[[GRID]]\r\nWho\tMail\r\nBob\tbob@x.org\r\n"
                                 "[[END GRID]]\r\n[[ADDRESS COLUMN]]=Mail\r\n[[TEMPLATE]]\r\nHi\r\n[[END TEMPLATE]]\r\n"
                                 "[[ATTACHMENTS]]\r\n[[END ATTACHMENTS]]\r\n");
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    // Building every path through text::pathText makes the strings here compare equal to those the
    // commands store in the recent lists.
    std::string path(const std::string& name) const { return text::pathText(m_dir / name); }
    // Returns the full path, so a test can hand the result straight to a command.
    std::string write(const std::string& name, std::string_view bytes) const {
        text::writeFileAtomically(path(name), bytes);
        return path(name);
    }
    // The existence check every command receives; being static, it needs no fixture object.
    static bool exists(const std::string& p) { return text::fileExists(p); }

    std::filesystem::path m_dir;
    std::string m_csv, m_job;
    Job job;
    Settings settings;
};

} // namespace

// A path enters recentGrids even when reading it throws, tagged by the filter it was opened with,
// with the newest entry first.
TEST_F(FileCommands, OpenGridAddsToRecentGridsEvenWhenReadingFails) {
    openGrid(m_csv, GridFilter::CommaDelimited, job, settings, exists);
    EXPECT_EQ(merge::headings(job.mailingGrid)[1], "Email");
    // The TabDelimited filter gives the missing path the Tab tag that shows in the list below.
    EXPECT_THROW(openGrid(path("gone.txt"), GridFilter::TabDelimited, job, settings, exists), merge::MessageError);
    // With the JobFile filter only the grid is taken from the job: gridReplaced is set, while the
    // address column, subject and job file name are left alone.
    const auto r = openGrid(m_job, GridFilter::JobFile, job, settings, exists);
    EXPECT_TRUE(r.gridReplaced);
    EXPECT_FALSE(r.addressColumnRead);
    // Three opens give three entries, the latest first: the job, the missing file, the CSV.
    EXPECT_EQ(settings.recentGrids, (std::vector<RecentEntry>{{m_job, RecentTag::Dor},
                                                              {path("gone.txt"), RecentTag::Tab},
                                                              {m_csv, RecentTag::Csv}}));
    EXPECT_EQ(job.subject, "") << "a job file opened as a grid leaves the subject";
    EXPECT_EQ(job.jobFileName, "");
}

// Each recent list's opener, given an entry whose file is gone, throws a message titled Open with
// the error icon and the text "path, \n\r, File not found."
TEST_F(FileCommands, RecentEntryWhoseFileIsGoneSaysFileNotFound) {
    settings.recentGrids = {{m_csv, RecentTag::Csv}, {path("gone.csv"), RecentTag::Csv}};
    settings.recentTemplates = {{path("gone.txt"), RecentTag::Txt}};
    settings.recentFiles = {{path("gone.dor"), RecentTag::Dor}};
    const auto before = settings.recentGrids;
    struct Case {
        std::function<void()> open;
        std::string path;
    };
    // Index 1 of recentGrids is the gone grid; the other two lists hold only their gone entry, at
    // index 0.
    const Case cases[] = {
        {[&] { openRecentGrid(1, job, settings, exists); }, path("gone.csv")},
        {[&] { openRecentTemplate(0, job, settings, exists); }, path("gone.txt")},
        {[&] { openRecentFile(0, job, settings, exists); }, path("gone.dor")},
    };
    for (const auto& c : cases) {
        try {
            c.open();
            // Reached only if the open returned without throwing.
            ADD_FAILURE() << "opened " << c.path;
        } catch (const merge::MessageError& e) {
            EXPECT_EQ(e.message(), (merge::UserMessage{"Open", merge::MessageIcon::Error, c.path + "\n\rFile not found."}));
        }
    }
    // The failing recent open neither moves nor removes its entry, unlike openGrid, which records
    // a path it then fails to read.
    EXPECT_EQ(settings.recentGrids, before);
}

// Trace: the list is csv, tab, job. Opening index 1 reads with the Tab reader and leaves tab, csv,
// job. Opening index 2, the job, reads its grid and leaves job, tab, csv, still three long.
TEST_F(FileCommands, RecentEntryMovesToTopAndItsTagPicksTheReader) {
    const std::string tabFile = write("people.txt", "Name\tEmail\r\nCy\tcy@x.org\r\n");
    settings.recentGrids = {{m_csv, RecentTag::Csv}, {tabFile, RecentTag::Tab}, {m_job, RecentTag::Dor}};
    openRecentGrid(1, job, settings, exists);
    // Row 1 holds the file's only data line.
    EXPECT_EQ(merge::rowValues(job.mailingGrid, 1)[0], "Cy");
    EXPECT_EQ(settings.recentGrids[0].path, tabFile);
    openRecentGrid(2, job, settings, exists);
    EXPECT_EQ(merge::rowValues(job.mailingGrid, 1)[0], "Bob");
    EXPECT_EQ(settings.recentGrids[0], (RecentEntry{m_job, RecentTag::Dor}));
    EXPECT_EQ(settings.recentGrids.size(), 3u);
}

TEST_F(FileCommands, TemplatesFromTextAndJobFiles) {
    const std::string txt = write("letter.txt", "Dear {{Name}}\nBye");
    // Lone LF line breaks come back as CRLF.
    auto r = openTemplate(txt, TemplateFilter::Text, job, settings, exists);
    EXPECT_EQ(r.templateText, "Dear {{Name}}\r\nBye");
    // A job file gives only its template text, and gridReplaced stays false.
    r = openTemplate(m_job, TemplateFilter::JobFile, job, settings, exists);
    EXPECT_EQ(r.templateText, "Hi");
    EXPECT_FALSE(r.gridReplaced);
    EXPECT_EQ(settings.recentTemplates,
              (std::vector<RecentEntry>{{m_job, RecentTag::Dor}, {txt, RecentTag::Txt}}));
    // Index 1 is the text file, and reopening it moves it to the top.
    r = openRecentTemplate(1, job, settings, exists);
    EXPECT_EQ(r.templateText, "Dear {{Name}}\r\nBye");
    EXPECT_EQ(settings.recentTemplates[0].path, txt);
}

// Opening a whole job reads every part and makes it the current job file. Saving under a new name
// makes the copy current and puts it above the original in recentFiles.
TEST_F(FileCommands, OpenAndSaveJobKeepTheRecentFiles) {
    const auto r = openJobFile(m_job, job, settings, exists);
    EXPECT_TRUE(r.gridReplaced && r.addressColumnRead && r.subjectRead && r.attachmentsRead);
    // Mail is the grid's second column, counting Who as 1.
    EXPECT_EQ(job.addressCol, 2);
    EXPECT_EQ(job.jobFileName, m_job);
    const std::string copy = path("copy.dor");
    // The template read from the job is what gets written into the copy.
    saveJob(copy, job, settings, *r.templateText);
    EXPECT_EQ(job.jobFileName, copy);
    EXPECT_EQ(settings.recentFiles, (std::vector<RecentEntry>{{copy, RecentTag::Dor}, {m_job, RecentTag::Dor}}));
    // rfind from position 0 can only match at the start, so this checks that the copy begins with
    // these header lines.
    EXPECT_EQ(text::readFile(copy).rfind("QUILLORY\r\n[[FILE VERSION]]=1\r\n[[VERSION]]=v0.97\r\n[[SUBJECT]]=Subj\r\n", 0), 0u);

    // Saving into a folder that does not exist throws and changes neither the current job file nor
    // the recent list.
    EXPECT_THROW(saveJob(path("missing/dir.dor"), job, settings, ""), merge::MessageError);
    EXPECT_EQ(job.jobFileName, copy);
    EXPECT_EQ(settings.recentFiles.size(), 2u);

    // A file that is no job is refused before anything is recorded.
    EXPECT_THROW(openJobFile(m_csv, job, settings, exists), merge::MessageError);
    EXPECT_EQ(settings.recentFiles.size(), 2u);
    EXPECT_EQ(job.jobFileName, copy);
}

// Each workbook filter is tried on a file of comma-separated text. The error names that reader's
// format, yet the path still enters recentGrids with the filter's own tag.
TEST_F(FileCommands, WorkbookFiltersPickTheirReaderAndTag) {
    const std::tuple<GridFilter, RecentTag, std::string> filters[] = {
        {GridFilter::Excel, RecentTag::Excel, "it is not an Excel 97-2003 workbook (.xls)"},
        {GridFilter::Xlsx, RecentTag::Xlsx, "it is not an Excel 2007 or later workbook (.xlsx)"},
        {GridFilter::Ods, RecentTag::Ods, "it is not an OpenDocument spreadsheet (.ods)"}};
    for (const auto& [filter, tag, reason] : filters) {
        // The tag's integer value gives each filter a file of its own.
        const std::string file = path("not a workbook " + std::to_string(static_cast<int>(tag)));
        // write takes a name within the folder, so everything up to the last slash is cut off.
        write(file.substr(file.rfind('/') + 1), "Name,Email\r\n");
        try {
            openGrid(file, filter, job, settings, exists);
            ADD_FAILURE() << "read as a workbook";
        } catch (const merge::MessageError& e) {
            // The message text is a fixed line, the path and the reason, joined by "\n\r".
            EXPECT_EQ(e.message().text, "cannot read workbook\n\r" + file + "\n\r" + reason);
        }
        EXPECT_EQ(settings.recentGrids.front(), (RecentEntry{file, tag}));
        // The recent entry reads with the same reader.
        EXPECT_THROW(openRecentGrid(0, job, settings, exists), merge::MessageError);
    }
}
