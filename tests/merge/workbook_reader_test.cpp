// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/workbook_reader.h"

#include "files_test_util.h"
#include "merge/mailing_grid.h"
#include "merge/sheet_cells.h"
#include "text/code_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <random>

using namespace quillory;
using namespace quillory::merge;
using quillory::fixtures::dataFile;
using quillory::fixtures::shape;
using Lines = std::vector<std::string>;

namespace {

using Reader = GridReadResult (*)(const std::string&, GridTable&, GridTable&, const WorkbookReadOptions&);
using Parse = WorkbookSheet (*)(std::string_view, const WorkbookReadOptions&);
const WorkbookReadOptions storedValues{WorkbookValues::Stored};

// The workbooks are written by the spreadsheet libraries once for the whole suite; the
// hostile ones (a zip bomb takes a few seconds to pack) only for the suite that needs them.
class Workbooks : public ::testing::Test {
protected:
    static void write(bool hostile) {
        s_dir =
            std::filesystem::temp_directory_path() / ("quillory-workbooks-" + std::to_string(std::random_device{}()));
        std::filesystem::remove_all(s_dir);
        std::filesystem::create_directories(s_dir);
        const std::string cmd = "/usr/bin/python3 '" + dataFile("make_workbooks.py") + "' '" + s_dir.string() + "'" +
                                (hostile ? "" : " --no-hostile");
        s_written = std::system(cmd.c_str()) == 0;
    }
    static void SetUpTestSuite() { write(false); }
    static void TearDownTestSuite() { std::filesystem::remove_all(s_dir); }
    void SetUp() override { ASSERT_TRUE(s_written) << "make_workbooks.py failed (python3-xlwt, python3-openpyxl)"; }
    static std::string file(const std::string& name) { return (s_dir / name).string(); }

    static inline std::filesystem::path s_dir;
    static inline bool s_written = false;
};

// A grid the user already has, to show that a failed read leaves it alone.
struct Before {
    GridTable buffer = fixtures::table({{"Kept", "Email"}, {"k", "k@x.org"}});
    GridTable mailing;
    Before() {
        GridTable b = buffer;
        normalise(b, mailing);
    }
};

void expectRefused(Reader read, const std::string& path, const std::string& reason) {
    SCOPED_TRACE(path);
    Before before;
    const GridTable mailingBefore = before.mailing;
    try {
        read(path, before.buffer, before.mailing, {});
        ADD_FAILURE() << "no failure reported";
    } catch (const MessageError& e) {
        const std::string prefix = std::string("cannot read workbook\n\r") + path + "\n\r";
        EXPECT_EQ(e.message().caption, "Error");
        EXPECT_EQ(e.message().icon, MessageIcon::Error);
        ASSERT_TRUE(e.message().text.starts_with(prefix)) << e.message().text;
        const std::string got = e.message().text.substr(prefix.size());
        if (reason.ends_with("..."))
            EXPECT_TRUE(got.starts_with(reason.substr(0, reason.size() - 3))) << got;
        else
            EXPECT_EQ(got, reason);
    }
    EXPECT_EQ(before.mailing, mailingBefore);
}

class HostileWorkbooks : public Workbooks {
protected:
    static void SetUpTestSuite() { write(true); }
};

} // namespace

TEST_F(Workbooks, EveryFormatReadsTheActiveSheetToTheSameGrid) {
    // The omega is what a single-byte page cannot hold, counted.
    const quillory::text::ScopedCodePage page(quillory::text::CodePage::windows1252());
    // Empty row 3 and column K stay in the sheet as read; normalisation drops them.
    const GridTable sheet = fixtures::table({
        {"Name", "Email", "Count", "Ratio", "Joined", "At", "Active", "Greeting", "Double", "Check", "", "Note"},
        {"Zo\xEB", "zoe@example.org", "42", "0.1", "2024-03-09", "2024-03-09 13:45:30", "TRUE", "Dear Zo\xEB", "84",
         "TRUE", "", "ohm ?"},
        {""},
        {"Bob", "bob@example.org", "-7", "2.5", "1999-12-31", "07:05:00", "FALSE", "Dear Bob", "-14", "#DIV/0!"},
        {"Big", "big@example.org", "1234567890123", "0.333333333333333", "", "", "", "", "", "", "", "1e+20 below"},
        {"merged"},
    });
    const struct {
        const char* name;
        Reader read;
        Parse parse;
    } formats[] = {
        {"recipients.xls", readExcelWorkbook, parseXlsWorkbook},
        {"recipients.xlsx", readXlsxWorkbook, parseXlsxWorkbook},
        {"recipients.ods", readOdsWorkbook, parseOdsWorkbook},
    };
    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        const WorkbookSheet parsed = f.parse(text::readFile(file(f.name)), storedValues);
        EXPECT_EQ(parsed.grid, sheet);
        EXPECT_EQ(parsed.replaced, 1u); // the omega

        GridTable buffer, mailing;
        const GridReadResult result = f.read(file(f.name), buffer, mailing, storedValues);
        EXPECT_EQ(shape(mailing),
                  (Lines{"Name|Email|Count|Ratio|Joined|At|Active|Greeting|Double|Check|Note",
                         "Zo\xEB|zoe@example.org|42|0.1|2024-03-09|2024-03-09 13:45:30|TRUE|Dear Zo\xEB|84|TRUE|ohm ?",
                         "Bob|bob@example.org|-7|2.5|1999-12-31|07:05:00|FALSE|Dear Bob|-14|#DIV/0!|",
                         "Big|big@example.org|1234567890123|0.333333333333333|||||||1e+20 below", "merged||||||||||"}));
        ASSERT_EQ(result.messages.size(), 1u);
        EXPECT_NE(result.messages[0].text.find("1 character"), std::string::npos);
        EXPECT_EQ(result.formulaReport, ""); // every formula has the result a spreadsheet saved
    }
}

TEST_F(Workbooks, FormulasASpreadsheetWouldCalculateAreNamedWithTheirColumnsAndRows) {
    // Row 3 of each sheet is empty, so Bob's row 4 is the grid's row 2.
    const std::string stale = "the workbook asks to be recalculated: the values of columns Total (rows 1-2) and Note "
                              "(row 1) may be out of date; open and save it in a spreadsheet first";
    const struct {
        const char* name;
        Reader read;
        std::string report;
        const char* ann; // what Ann's Total shows
    } cases[] = {
        // A program library's file with the 0 it cached, and an .xls saying "calculate on open".
        {"formulas_recalculate.xlsx", readXlsxWorkbook, stale, "0"},
        {"formulas_calc_on_open.xls", readExcelWorkbook, stale, "0"},
        // No result stored at all: the cells would go out empty.
        {"formulas_without_results.xlsx", readXlsxWorkbook,
         "the workbook holds formulas without their results: columns Total (rows 1-2) and Note (row 1) would be "
         "mailed empty; open and save it in a spreadsheet first",
         ""},
        {"formulas_without_results.ods", readOdsWorkbook,
         "the workbook holds formulas without their results: column Total (row 1) would be mailed empty; open and "
         "save it in a spreadsheet first",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GridTable buffer, mailing;
        const GridReadResult result = c.read(file(c.name), buffer, mailing, {});
        EXPECT_EQ(result.formulaReport, c.report);
        EXPECT_EQ(mailing.cell(4, 1), c.ann);
        ASSERT_EQ(result.messages.size(), 1u); // told when the grid is read, too
        EXPECT_EQ(result.messages[0].text, c.report);
    }
}

TEST(FormulaReport, RowsAsRunsAndOnlyWhatIsMailed) {
    // Buffer column 1 has no heading and row 2 is empty: normalisation dropped both.
    KeptCells kept{{0, 2}, {0, 1}};
    for (int r = 3; r < 20; ++r) kept.rows.push_back(r);
    GridTable mailing = fixtures::table({{"", "Name", "Total"}});
    mailing.resize(3, 19);
    std::vector<FormulaCell> formulas = {{1, 5, true}, {2, 0, true}, {0, 2, false}};
    for (int row : {1, 3, 5, 6, 7, 9, 11, 12, 13, 15, 17, 18}) formulas.push_back({2, row, true});
    // Grid rows 1-2, 4-6, 8, 10-12, 14 and 16-17; the heading and the dropped cells are not named.
    EXPECT_EQ(formulaReport(formulas, kept, mailing),
              "the workbook asks to be recalculated: the values of column Total (rows 1-2, 4-6, 8, 10-12 and 3 more) "
              "may be out of date; open and save it in a spreadsheet first");
    EXPECT_EQ(formulaReport({}, kept, mailing), "");
}

TEST_F(Workbooks, TheSheetShownOnOpeningIsReadNotAHiddenOne) {
    // The first sheet is hidden; the file names it (.xlsx, .xls) or nothing (.ods) as active.
    for (const auto& [name, read] : {std::pair<const char*, Reader>{"hidden_first.xlsx", readXlsxWorkbook},
                                     {"hidden_first.xls", readExcelWorkbook},
                                     {"hidden_first.ods", readOdsWorkbook}}) {
        SCOPED_TRACE(name);
        GridTable buffer, mailing;
        read(file(name), buffer, mailing, {});
        EXPECT_EQ(shape(mailing), (Lines{"Name|Email", "Ann|ann@example.org"}));
    }
}

TEST_F(Workbooks, ATableBelowATitleIsReadFromItsHeadingRow) {
    GridTable buffer, mailing;
    const GridReadResult result = readXlsxWorkbook(file("table_below_a_title.xlsx"), buffer, mailing, {});
    EXPECT_EQ(shape(mailing), (Lines{"Name|Email|City", "Ann|ann@example.org|Oslo", "Bob|bob@example.org|"}));
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0].text,
              "The table starts at cell B3 of the worksheet; what lies above it or left of it was not read.");
}

TEST(SheetTable, HeadingRowAndFirstColumn) {
    const auto sheetOf = [](std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> cells) {
        SheetCells sheet;
        for (auto& [row, col, text] : cells) sheet.putText(row, col, text);
        return sheet.toSheet();
    };
    // A title, then the table from C4, its cells in no order.
    WorkbookSheet t = sheetOf({{4, 3, "ann@x.org"}, {0, 0, "Title"}, {3, 3, "Email"}, {3, 2, "Name"}, {4, 2, "Ann"}});
    EXPECT_EQ(t.grid, fixtures::table({{"Name", "Email"}, {"Ann", "ann@x.org"}}));
    EXPECT_EQ(std::pair(t.originRow, t.originCol), std::pair(3u, 2u));
    // One column only: no row has two cells, so the first filled row is the heading.
    t = sheetOf({{1, 1, "Email"}, {2, 1, "a@x.org"}});
    EXPECT_EQ(t.grid, fixtures::table({{"Email"}, {"a@x.org"}}));
    EXPECT_EQ(std::pair(t.originRow, t.originCol), std::pair(1u, 1u));
    // A table from A1 stays as it is, a note below it included.
    t = sheetOf({{0, 0, "Name"}, {0, 1, "Email"}, {1, 0, "Ann"}, {3, 0, "note"}});
    EXPECT_EQ(t.grid, fixtures::table({{"Name", "Email"}, {"Ann", ""}, {""}, {"note"}}));
    EXPECT_EQ(std::pair(t.originRow, t.originCol), std::pair(0u, 0u));
}

TEST_F(Workbooks, XlsxStringsReferencesAndSheetChoice) {
    // The active tab is a chart, so the first worksheet is read; rich text without its phonetic
    // reading, an escaped CR (a line break in a cell would split the grid's line: it becomes a
    // space), cells placed without references, a 1904-based date.
    const WorkbookSheet parsed = parseXlsxWorkbook(text::readFile(file("handmade.xlsx")), storedValues);
    EXPECT_EQ(parsed.grid,
              fixtures::table({{"Name", "Email", "1", ""}, {""}, {"Kara ", "a b@example.org", "1904-01-01", "0.25"}}));
}

TEST_F(Workbooks, OdsParagraphsCommentsAndAMissingActiveTable) {
    const WorkbookSheet parsed = parseOdsWorkbook(text::readFile(file("handmade.ods")), storedValues);
    EXPECT_EQ(parsed.grid, fixtures::table({{"Name", "Email"}, {"Ann   Lee second line", "0.25"}}));
}

TEST_F(HostileWorkbooks, ZipBombsEntitiesAndHugeSheetsAreRefused) {
    const std::string tooMany = "the worksheet has more than 10000000 cells";
    const std::string bomb = "it unpacks to more than 512 MiB, more than a workbook the program reads";
    expectRefused(readXlsxWorkbook, file("million_rows.xlsx"), tooMany);
    expectRefused(readOdsWorkbook, file("million_rows.ods"), tooMany);
    expectRefused(readXlsxWorkbook, file("zip_bomb.xlsx"), bomb);
    expectRefused(readXlsxWorkbook, file("zip_bomb_lying.xlsx"), bomb);
    expectRefused(readXlsxWorkbook, file("entity_expansion.xlsx"),
                  "the workbook is damaged: the part \"xl/worksheets/sheet1.xml\" declares a document type...");
    expectRefused(readOdsWorkbook, dataFile("text_file_named_xls.xls"), "it is not an OpenDocument spreadsheet (.ods)");
}

TEST_F(Workbooks, AWorkbookUnderTheWrongNameIsReadAsWhatItIs) {
    const struct {
        Reader read;
        const char* name;
        const char* kind;
    } cases[] = {
        {readXlsxWorkbook, "recipients.xls", "an Excel 97-2003 workbook (.xls)"},
        {readXlsxWorkbook, "recipients.ods", "an OpenDocument spreadsheet (.ods)"},
        {readOdsWorkbook, "recipients.xlsx", "an Excel 2007 or later workbook (.xlsx)"},
        {readExcelWorkbook, "recipients.ods", "an OpenDocument spreadsheet (.ods)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GridTable buffer, mailing;
        const GridReadResult result = c.read(file(c.name), buffer, mailing, storedValues);
        EXPECT_EQ(shape(mailing).at(1),
                  "Zo\xC3\xAB|zoe@example.org|42|0.1|2024-03-09|2024-03-09 13:45:30|TRUE|Dear Zo\xC3\xAB|84|TRUE|ohm \xCE\xA9");
        ASSERT_FALSE(result.messages.empty());
        EXPECT_EQ(result.messages[0].text, std::string("The file is ") + c.kind +
                                               ", whatever its name or the file type chosen says; it was read as one.");
    }
}

TEST(XlsWorkbook, DamagedFilesGiveAClearMessage) {
    // Files that broke other .xls readers: lengths, counts and sector numbers that point outside.
    const std::string advice = "\n\rIf a spreadsheet program opens it, save it there as an Excel workbook (.xlsx) and "
                               "read that.";
    const std::pair<const char*, std::string> cases[] = {
        {"damaged_dir_entry_overread.xls",
         "the workbook is damaged: sector table: 1711276033 sectors named, the file has 1" + advice},
        {"damaged_sst_segv.xls", "the workbook is damaged: directory: the sector chain ends after 512 bytes" + advice},
        {"damaged_unicode_string_overread.xls",
         "the workbook is damaged: stream \"Workbook\": the sector chain ends after 512 bytes, 20480 expected" +
             advice},
    };
    for (const auto& [name, reason] : cases)
        expectRefused(readExcelWorkbook, dataFile(name), reason);
}

TEST(XlsWorkbook, DamagedFilesAreReadAsFarAsASpreadsheetReadsThem) {
    // LibreOffice opens these: a record longer than the rest of the stream ends it there, and a
    // shared string table cut inside a string keeps what it has of it. What it shows, these show.
    const struct {
        const char* name;
        int rows, cols;
        const char* cell; // B1
        const char* damage;
    } cases[] = {
        {"damaged_destroy_cell_overread.xls", 12, 7, "cell 0 1 \xC3\xA9\xE2\x82\xAC",
         "record 1000 at offset 6145 is 2048 bytes long, but 2043 bytes are left"},
        {"damaged_dimension_leak.xls", 4, 7, "Email", "record 0E03 at offset 1851 is 16899 bytes long, but 2241 bytes are left"},
        {"damaged_sst_memcpy_overread.xls", 2, 3, "Text", "the shared string table ends inside string 4"},
        // Nothing before the damage: an empty sheet, as the spreadsheet shows it.
        {"damaged_dimension_repeat.xls", 1, 2, "", "record 012C at offset 1186 is 39322 bytes long, but 2906 bytes are left"},
        {"workbook_rows_without_columns.xls", 1, 2, "", "the shared string table ends inside string 25"},
        {"workbook_rows_without_columns_slow.xls", 1, 2, "",
         "record 001A at offset 20099 is 30840 bytes long, but 377 bytes are left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GridTable buffer, mailing;
        const GridReadResult result = readExcelWorkbook(dataFile(c.name), buffer, mailing, {});
        EXPECT_EQ(mailing.rowCount(), c.rows);
        EXPECT_EQ(mailing.columnCount(), c.cols);
        if (mailing.columnCount() > 2) {
            EXPECT_EQ(mailing.cell(2, 0), c.cell);
        }
        ASSERT_FALSE(result.messages.empty());
        EXPECT_EQ(result.messages[0].text, std::string("The workbook is damaged (") + c.damage +
                                               "): what comes before the damage was read, as a spreadsheet program "
                                               "reads it. Check the grid against the workbook before mailing.");
    }
}

TEST(XlsWorkbook, FormatsOfExcel4AndEarlierAreRefusedWithWhatToDo) {
    // A bare record stream that begins with the BOF record of BIFF2, 3 or 4.
    for (const char* bof : {"\x09\x00\x04\x00\x02\x00\x10\x00", "\x09\x02\x06\x00\x00\x00\x10\x00",
                            "\x09\x04\x06\x00\x00\x00\x10\x00"}) {
        try {
            parseXlsWorkbook(std::string_view(bof, 8), {});
            ADD_FAILURE() << "read";
        } catch (const WorkbookError& e) {
            EXPECT_STREQ(e.what(), "it was saved in the format of Excel 4.0 or earlier, which the program cannot read; "
                                   "open it in a spreadsheet program and save it as an Excel workbook (.xlsx)");
        }
    }
}

TEST(XlsWorkbook, RepeatedDimensionRecordsAreHarmless) {
    // The size a sheet claims is not trusted: the cells found decide it.
    const WorkbookSheet parsed = parseXlsWorkbook(text::readFile(dataFile("damaged_dimension_refused_crash.xls")), {});
    ASSERT_EQ(parsed.grid.columnCount(), 41);
    ASSERT_EQ(parsed.grid.rowCount(), 201);
    EXPECT_EQ(parsed.grid.cell(0, 0), "Head");
    EXPECT_EQ(parsed.grid.cell(40, 200), "far");
}

TEST(WorkbookCells, DatesAndFormats) {
    const std::pair<const char*, DateKind> codes[] = {
        {"General", DateKind::None},
        {"0.00E+00", DateKind::None},
        {"#,##0.00 \"days\"", DateKind::None},
        {"[Red]0.0", DateKind::None},
        {"yyyy-mm-dd", DateKind::Date},
        {"[$-409]d\\-mmm\\-yy;@", DateKind::Date},
        {"mmm yyyy", DateKind::Date},
        {"mm:ss", DateKind::Time},
        {"[h]:mm", DateKind::Time},
        {"h:mm AM/PM", DateKind::Time},
        {"dd/mm/yyyy hh:mm", DateKind::DateTime},
    };
    for (const auto& [code, kind] : codes)
        EXPECT_EQ(dateKindOfFormatCode(code), kind) << code;
    EXPECT_EQ(dateKindOfBuiltInFormat(14), DateKind::Date);
    EXPECT_EQ(dateKindOfBuiltInFormat(22), DateKind::DateTime);
    EXPECT_EQ(dateKindOfBuiltInFormat(10), DateKind::None);

    const struct {
        double serial;
        DateKind kind;
        bool system1904;
        const char* text;
    } serials[] = {
        {1, DateKind::Date, false, "1900-01-01"},
        {59, DateKind::Date, false, "1900-02-28"},
        {60, DateKind::Date, false, "1900-02-29"}, // the leap day the 1900 system counts
        {61, DateKind::Date, false, "1900-03-01"},
        {45360, DateKind::Date, false, "2024-03-09"},
        {45360.5729166667, DateKind::DateTime, false, "2024-03-09 13:45:00"},
        {0.99999999, DateKind::Time, false, "00:00:00"}, // rounds up into the next day
        {0, DateKind::Date, true, "1904-01-01"},
        {2958465, DateKind::Date, false, "9999-12-31"},
        {2958466, DateKind::Date, false, ""},
        {-1, DateKind::Date, false, ""},
        {0, DateKind::Date, false, ""},
    };
    for (const auto& s : serials)
        EXPECT_EQ(serialDateText(s.serial, s.kind, s.system1904), s.text) << s.serial;
}

TEST(WorkbookCells, LineBreaksAndTabsInACellBecomeSpaces) {
    std::string text = "Flat 2\r\nHigh St\nYork\rUK\tEU\r";
    flattenCellText(text);
    EXPECT_EQ(text, "Flat 2 High St York UK EU ");
}
