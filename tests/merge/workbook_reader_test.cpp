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
    }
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
                  "the workbook is damaged: the part \"xl/worksheets/sheet1.xml\" declares a document type");
    // The wrong filter for the file says which one to choose.
    expectRefused(readXlsxWorkbook, file("recipients.xls"), "it is an Excel 97-2003 workbook (.xls)...");
    expectRefused(readXlsxWorkbook, file("recipients.ods"), "it is an OpenDocument spreadsheet (.ods)...");
    expectRefused(readOdsWorkbook, file("recipients.xlsx"), "it is an Excel 2007 or later workbook (.xlsx)...");
    expectRefused(readOdsWorkbook, dataFile("text_file_named_xls.xls"), "it is not an OpenDocument spreadsheet (.ods)");
}

TEST(XlsWorkbook, DamagedFilesGiveAClearMessage) {
    // Files that broke other .xls readers: lengths, counts and sector numbers that point outside.
    const std::pair<const char*, const char*> cases[] = {
        {"damaged_destroy_cell_overread.xls", "the workbook is damaged: record 1000 at offset 6145: length 2048, but "
                                              "2043 bytes are left"},
        {"damaged_dimension_leak.xls", "the workbook is damaged: record 0E03..."},
        {"damaged_dimension_repeat.xls", "the workbook is damaged: record 012C..."},
        {"damaged_dir_entry_overread.xls",
         "the workbook is damaged: sector table: 1711276033 sectors named, the file has 1"},
        {"workbook_rows_without_columns.xls",
         "the workbook is damaged: record 00FC: shared string runs past the end of "
         "the record"},
        {"workbook_rows_without_columns_slow.xls", "the workbook is damaged: record 001A..."},
        {"damaged_sst_memcpy_overread.xls", "the workbook is damaged: record 00FC..."},
        {"damaged_sst_segv.xls", "the workbook is damaged: directory: the sector chain ends after 512 bytes"},
        {"damaged_unicode_string_overread.xls",
         "the workbook is damaged: stream \"Workbook\": the sector chain ends after 512 bytes, 20480 expected"},
    };
    for (const auto& [name, reason] : cases)
        expectRefused(readExcelWorkbook, dataFile(name), reason);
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
