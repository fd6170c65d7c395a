// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/grid_reader.h"

#include "files_test_util.h"
#include "merge/mailing_grid.h"
#include "merge/text_file.h"
#include "text/code_page.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace quillory;
using namespace quillory::merge;
using quillory::fixtures::dataFile;
using quillory::fixtures::shape;
using Lines = std::vector<std::string>;

namespace {

// This bare message, with no path, is expected when the file cannot be opened at all: a missing
// file, a folder or an unreadable file.
const UserMessage cannotOpenFile{"Error", MessageIcon::Error, "cannot open file"};

// A grid the user already has, to show that a failed read leaves it alone.
struct Before {
    // The grid a user already has: a heading row of Kept and Email, and one data row.
    GridTable buffer = fixtures::table({{"Kept", "Email"}, {"k", "k@x.org"}});
    GridTable mailing;
    // Normalises a copy, so buffer keeps its rows as set above and mailing is the grid they give.
    Before() {
        GridTable b = buffer;
        normalise(b, mailing);
    }
};

} // namespace

TEST(DelimitedText, LineAndFieldRules) {
    struct Case {
        const char* file;
        char sep;
        Lines grid;
    };
    const Case cases[] = {
        // Blank lines are skipped: no empty rows, consecutive row numbers.
        {"blank_lines_between_records.txt", '\t', {"Name|Email", "Ann|ann@x.org", "Bob|bob@x.org"}},
        // LF and CR LF end lines, a lone CR is dropped, blanks stay, Ctrl-Z ends the file.
        {"line_ends_lf_crlf_lone_cr_ctrl_z.csv", ',', {"Name|Email", "Ann|ann@x.org", "Bob |bob@x.org"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " sep " + (c.sep == '\t' ? "tab" : "comma"));
        GridTable buffer, mailing;
        const auto result = readDelimitedText(dataFile(c.file), c.sep, buffer, mailing);
        EXPECT_EQ(shape(mailing), c.grid);
        EXPECT_TRUE(result.messages.empty());
        // Column 0 of the mailing grid numbers the data rows: the row at index r holds r as text,
        // so blank lines skipped in the file leave no gap.
        for (int r = firstDataRow; r < mailing.rowCount(); ++r)
            EXPECT_EQ(mailing.cell(0, r), std::to_string(r));
    }
}

TEST(DelimitedText, LineEndingInSeparatorHasEmptyLastField) {
    GridTable buffer, mailing;
    readDelimitedText(dataFile("line_ends_lf_crlf_lone_cr_ctrl_z.csv"), ',', buffer, mailing);
    // "Bob ,bob@x.org," is three fields; the third column's heading is missing, so the buffer
    // has it and normalisation leaves it behind.
    EXPECT_EQ(buffer.columnCount(), 3);
    // Three rows: the heading line and two records.
    EXPECT_EQ(buffer.rowCount(), 3);
    EXPECT_EQ(dataColumnCount(mailing), 2);
}

TEST(DelimitedText, UnicodeFilesAreConvertedWithOneCount) {
    // A single-byte page loses the omega and says so; UTF-8 keeps it (below).
    const quillory::text::ScopedCodePage page(quillory::text::CodePage::windows1252());
    struct Case {
        const char* file;
        char sep;
        bool replacedOne;
    };
    // Each file holds one omega, so each read under windows-1252 reports exactly one replaced
    // character.
    const Case cases[] = {
        {"utf8_with_bom.csv", ',', true},
        {"utf8_without_bom.csv", ',', true},
        {"utf16le_with_bom.txt", '\t', true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        GridTable buffer, mailing;
        const auto result = readDelimitedText(dataFile(c.file), c.sep, buffer, mailing);
        // The literal is split after \xEB so the hex escape ends there; written as one string, the
        // following e would join the escape.
        EXPECT_EQ(shape(mailing), (Lines{"Name|Email",
                                         "Zo\xEB"
                                         "e|z@x.org",
                                         "?mega|o@x.org"}));
        ASSERT_EQ(result.messages.size(), 1u);
        // A replacement is reported as information, not as an error.
        EXPECT_EQ(result.messages[0].icon, MessageIcon::Information);
        EXPECT_EQ(
            result.messages[0].text,
            "1 character of the file could not be shown in the code page windows-1252 and was replaced by \"?\".");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " under UTF-8");
        // Declared inside the loop body, so it applies to that iteration's read.
        const quillory::text::ScopedCodePage utf8(quillory::text::CodePage::utf8());
        GridTable buffer, mailing;
        const auto result = readDelimitedText(dataFile(c.file), c.sep, buffer, mailing);
        EXPECT_EQ(shape(mailing), (Lines{"Name|Email",
                                         "Zo\xC3\xAB"
                                         "e|z@x.org",
                                         "\xCE\xA9mega|o@x.org"}));
        EXPECT_TRUE(result.messages.empty());
    }
    GridTable buffer, mailing;
    // A windows-1252 file is read in the windows-1252 page declared at the top of the test: its
    // bytes pass through unchanged and no message is raised.
    const auto plain = readDelimitedText(dataFile("windows1252_accents.csv"), ',', buffer, mailing);
    EXPECT_EQ(shape(mailing), (Lines{"Name|Email",
                                     "Zo\xEB"
                                     "e|z@x.org",
                                     "\x80uro|o@x.org"}));
    EXPECT_TRUE(plain.messages.empty());
}

class GridReaderFailures : public fixtures::ScratchDir {};

// Every case starts from a fresh user grid. It must fail with the exact message and leave the
// mailing grid equal to what it was.
TEST_F(GridReaderFailures, LeaveTheGridAsItWasWithAClearMessage) {
    const std::string bigFile = path("huge.csv");
    { std::ofstream(text::nativePath(bigFile)) << "a,b\n"; }
    // One byte over maxReadSize, the smallest size that must be refused.
    std::filesystem::resize_file(text::nativePath(bigFile), text::maxReadSize + 1); // sparse: costs no disk
    // N commas make N + 1 fields, so two lines of maxGridCells / 2 commas give more than
    // maxGridCells cells; with 10000000 that is 2 × 5000001 = 10000002.
    std::string manyFields(maxGridCells / 2, ',');
    const std::string wideFile = write("wide.csv", "h\n" + manyFields + "\n" + manyFields + "\n");

    struct Case {
        const char* what;
        std::string file;
        bool excel;
        std::string message; // exact, or a prefix when it ends in "..."
    };
    const std::string binary = dataFile("binary_with_nul_bytes.csv");
    // The explicit length keeps the NUL byte inside the string instead of ending the string there.
    const std::string nulBytes = write("nul_bytes.csv", std::string("Name,Email\nA\0B,a@x.org\n", 24));
    const std::string xls = dataFile("blank_row_inside.xls");
    // Text reads give the path and the reason after an LF CR pair. Workbook reads put the reason
    // on a line of its own. A file that cannot be opened gives only the bare message.
    const Case cases[] = {
        {"missing file", path("absent.csv"), false, cannotOpenFile.text},
        {"a folder", path(""), false, cannotOpenFile.text},
        {"binary data", nulBytes, false, "cannot open file\n\r" + nulBytes + ": it holds binary data, not text"},
        // Signatures are named whatever follows them (the .xls one holds a Ctrl-Z, which ends text).
        {"a zip archive", binary, false, "cannot open file\n\r" + binary + ": it is a zip archive, not text"},
        {"an .xls workbook", xls, false,
         "cannot open file\n\r" + xls +
             ": it is an Excel 97-2003 workbook (.xls) or another Office 97-2003 document, "
             "not text"},
        {"beyond the size limit", bigFile, false,
         "cannot open file\n\r" + bigFile + ": larger than 256 MiB, the most the program reads"},
        {"too many cells", wideFile, false,
         "cannot open file\n\r" + wideFile + ": the grid would have more than 10000000 cells"},
        {"missing workbook", path("absent.xls"), true, cannotOpenFile.text},
        {"a text file named .xls", dataFile("text_file_named_xls.xls"), true,
         "cannot read workbook\n\r" + dataFile("text_file_named_xls.xls") +
             "\n\rit is not an Excel 97-2003 workbook (.xls)"},
        {"a binary file named .xls", binary, true,
         "cannot read workbook\n\r" + binary +
             "\n\rit is a zip archive, not an Excel 97-2003 workbook (.xls)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Before before;
        const GridTable mailingBefore = before.mailing;
        try {
            if (c.excel)
                readExcelWorkbook(c.file, before.buffer, before.mailing);
            else
                readDelimitedText(c.file, ',', before.buffer, before.mailing);
            ADD_FAILURE() << "no failure reported";
        } catch (const MessageError& e) {
            EXPECT_EQ(e.message(), (UserMessage{"Error", MessageIcon::Error, c.message}));
        }
        // Checked after the throw: a failed read must not touch the mailing grid.
        EXPECT_EQ(before.mailing, mailingBefore);
    }
}

TEST_F(GridReaderFailures, UnreadableFile) {
    const std::string file = write("locked.csv", "Name,Email\n");
    // With no permissions the open fails for ordinary users; the next line skips the test where
    // the file can still be read.
    std::filesystem::permissions(text::nativePath(file), std::filesystem::perms::none);
    if (std::ifstream(text::nativePath(file)).good()) GTEST_SKIP() << "running with rights that read any file";
    Before before;
    try {
        readDelimitedText(file, ',', before.buffer, before.mailing);
        ADD_FAILURE() << "no failure reported";
    } catch (const MessageError& e) {
        // An unreadable file gives the bare message, with no path or reason.
        EXPECT_EQ(e.message(), cannotOpenFile);
    }
}

TEST(ExcelWorkbook, FirstSheetEveryCellAsText) {
    // The omega is what a single-byte page cannot hold, counted.
    const quillory::text::ScopedCodePage page(quillory::text::CodePage::windows1252());
    GridTable buffer, mailing;
    const auto result = readExcelWorkbook(dataFile("two_sheets_numbers_dates_empty_cells.xls"), buffer, mailing);
    // Read in the windows-1252 page, numbers come out as text, dates as year-month-day, empty
    // cells as empty fields, and the omega as ?.
    EXPECT_EQ(shape(mailing), (Lines{
                                  "Name|Email|Count|Ratio|Joined|Note",
                                  "Zo\xEB|zoe@example.org|42|0.1|2024-03-09|ohm ?",
                                  "Bob|bob@example.org|-7|2.5|1999-12-31|",
                                  "Big|big@example.org|1234567890123|0.333333333333333||1e+20 below",
                                  "Huge|huge@example.org|1E+20|0||",
                              }));
    ASSERT_EQ(result.messages.size(), 1u); // the omega
    EXPECT_NE(result.messages[0].text.find("1 character"), std::string::npos);

    // Reading into the same buffer and mailing again replaces the earlier grid entirely; the
    // expected lines hold one column and one row.
    readExcelWorkbook(dataFile("blank_row_inside.xls"), buffer, mailing);
    EXPECT_EQ(shape(mailing), (Lines{"Email", "a@example.org"}));
}

TEST(ExcelWorkbook, StoredAndGeneralNumberTexts) {
    // 15 significant digits either way; the General form keeps fixed notation further out.
    const struct {
        double value;
        const char* stored;
        const char* general;
    } cases[] = {
        {3.0, "3", "3"},
        {-7.0, "-7", "-7"},
        {-0.0, "0", "0"},
        {0.1, "0.1", "0.1"},
        {0.1 + 0.2, "0.3", "0.3"},
        {3.4000000000000004, "3.4", "3.4"},
        {1.0 / 3.0, "0.333333333333333", "0.333333333333333"},
        {0.0001, "0.0001", "0.0001"},
        {0.00001, "1E-05", "0.00001"},
        {1.5e-7, "1.5E-07", "0.00000015"},
        {1e-10, "1E-10", "1E-10"},
        {123456.75, "123456.75", "123456.75"},
        {99999999999999.98, "100000000000000", "100000000000000"},
        {1e15, "1E+15", "1000000000000000"},
        {1e16, "1E+16", "1E+16"},
        {1.23456789012346e19, "1.23456789012346E+19", "1.23456789012346E+19"},
        {-1e100, "-1E+100", "-1E+100"},
    };
    // 0.1 + 0.2 and 3.4000000000000004 round to 0.3 and 3.4 at 15 significant digits, and -0.0
    // prints as 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The forms split at 0.00001: stored text turns to 1E-05 while General keeps 0.00001. 1e15
        // is 1E+15 stored but 1000000000000000 in General, and at 1e16 both use the exponent.
        EXPECT_EQ(storedNumberText(c.value), c.stored);
        EXPECT_EQ(generalNumberText(c.value), c.general);
    }
}

TEST(Clipboard, PasteEqualsTheFileExceptForEmptyLines) {
    GridTable fileBuffer, fromFile, buffer, pasted;
    readDelimitedText(dataFile("blank_lines_between_records.txt"), '\t', fileBuffer, fromFile);
    // The clipboard text has empty lines between records and CR LF breaks. Once those lines are
    // skipped, the pasted grid must equal the grid read from the tab-delimited file.
    pasteToGrid("Name\tEmail\r\n\r\nAnn\tann@x.org\r\n\r\n\r\nBob\tbob@x.org\r\n", buffer, pasted);
    EXPECT_EQ(pasted, fromFile);

    // Empty lines and lone CR or LF breaks all count as lines of the clipboard text.
    GridTable raw;
    // AnyBreak splits at CR LF, at a lone LF and at a lone CR. The empty line stays as a row with
    // one empty cell, and the lone CR between c and d gives two rows.
    splitLinesIntoGrid("a\tb\r\n\nc\rd\n", LineBreaks::AnyBreak, '\t', false, raw);
    EXPECT_EQ(raw, fixtures::table({{"a", "b"}, {""}, {"c"}, {"d"}}));
}

TEST(Clipboard, FewerThanTwoLinesLeaveTheGridAlone) {
    // A trailing line break alone does not make a second line, so each of these texts is refused
    // and the grid is kept.
    for (const char* text : {"", "Name\tEmail", "Name\tEmail\r\n", "Name\tEmail\n"}) {
        SCOPED_TRACE(::testing::PrintToString(text));
        Before before;
        const GridTable mailingBefore = before.mailing;
        try {
            pasteToGrid(text, before.buffer, before.mailing);
            ADD_FAILURE() << "pasted";
        } catch (const MessageError& e) {
            EXPECT_EQ(e.message(),
                      (UserMessage{"", MessageIcon::Information, "There is only one line of text on the Clipboard"}));
        }
        EXPECT_EQ(before.mailing, mailingBefore);
    }
}

TEST(Clipboard, CopyGridThenPasteGivesTheSameGrid) {
    Before before;
    const std::string copied = copyGridText(before.mailing);
    // Each row starts with the row-number column, empty in the heading and 1 for the first record.
    // Cells are split by tabs and rows by CR LF, with no break after the last row.
    EXPECT_EQ(copied, "\tKept\tEmail\r\n1\tk\tk@x.org");
    GridTable buffer, pasted;
    pasteToGrid(copied, buffer, pasted);
    // Pasting that text back rebuilds the same mailing grid.
    EXPECT_EQ(pasted, before.mailing);
}

TEST(TemplateFile, SplitAtEveryKindOfLineBreak) {
    // Breaks of every kind come out as CR LF.
    const auto result = readTemplateFile(dataFile("template_cr_lf_crlf_breaks.txt"));
    // Character 26 means nothing special in a template.
    EXPECT_EQ(result.text, "Dear {{Name}},\r\nline two\r\nline three\r\n\x1A"
                           "kept\r\n");
    EXPECT_TRUE(result.messages.empty());
    // A missing file and a file with NUL bytes both throw.
    EXPECT_THROW(readTemplateFile(dataFile("absent.txt")), MessageError);
    EXPECT_THROW(readTemplateFile(dataFile("binary_with_nul_bytes.csv")), MessageError);
}

TEST(TemplateFile, CopyTemplateTakesTheSelectionOrEverything) {
    // A zero-length selection copies the whole text; otherwise 6 and 8 pick the 8 characters after
    // "Hello ", which is 6 characters long.
    EXPECT_EQ(copyTemplateText("Hello {{Name}}", 0, 0), "Hello {{Name}}");
    EXPECT_EQ(copyTemplateText("Hello {{Name}}", 6, 8), "{{Name}}");
}
