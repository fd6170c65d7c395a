// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/number_format.h"

#include "files_test_util.h"
#include "merge/sheet_cells.h"
#include "merge/workbook_reader.h"
#include "text/code_page.h"
#include "text/file_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>

using namespace quillory;
using namespace quillory::merge;
using quillory::fixtures::dataFile;

namespace {

// A comma-separated line as LibreOffice writes it: fields in quotes when they need them.
std::vector<std::string> csvFields(std::string_view line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"')
                out.back() += '"', ++i;
            else if (c == '"')
                quoted = false;
            else
                out.back() += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

} // namespace

// number_formats.xlsx holds a number in each format; LibreOffice saved it as .xls and .ods and
// exported what its cells show (make_workbooks.py --number-formats). Every reader shows the
// same texts.
TEST(NumberFormatFixture, EveryReaderShowsTheCellsAsTheSpreadsheetDoes) {
    const std::string csv = text::readFile(dataFile("number_formats_shown.csv"));
    std::vector<std::vector<std::string>> expected;
    std::size_t start = 0;
    while (start < csv.size()) {
        const auto end = std::min(csv.find('\n', start), csv.size());
        expected.push_back(csvFields(std::string_view(csv).substr(start, end - start)));
        start = end + 1;
    }
    ASSERT_GT(expected.size(), 80u);
    const struct {
        const char* file;
        WorkbookSheet (*parse)(std::string_view, const WorkbookReadOptions&);
    } readers[] = {
        {"number_formats.xlsx", parseXlsxWorkbook},
        {"number_formats.xls", parseXlsWorkbook},
        {"number_formats.ods", parseOdsWorkbook},
    };
    // What the files do not carry: LibreOffice saves "0.00e-00" in .xls with a capital E, and
    // .ods has no one-letter month and no engineering exponent without its sign. Serials below 1
    // under a date format: .xlsx and .xls show Excel's day 0 ("1900-01-00"), where LibreOffice
    // shows its own (30 December 1899); an .ods date before March 1900 shows in ISO form.
    const std::vector<std::pair<std::string, std::string>> notCarried = {
        {"number_formats.xls", "0.00e-00"},        {"number_formats.ods", "0.00e-00"},
        {"number_formats.ods", "mmmmm"},         {"number_formats.xlsx", "yyyy-mm-dd h:mm"},
        {"number_formats.xls", "yyyy-mm-dd h:mm"}, {"number_formats.ods", "yyyy-mm-dd h:mm"},
        {"number_formats.xlsx", "dd.mm.yy"},     {"number_formats.xls", "dd.mm.yy"},
        {"number_formats.ods", "dd.mm.yy"},
    };
    for (const auto& r : readers) {
        SCOPED_TRACE(r.file);
        const WorkbookSheet sheet = r.parse(text::readFile(dataFile(r.file)), {});
        ASSERT_EQ(sheet.grid.rowCount(), static_cast<int>(expected.size()));
        for (int row = 0; row < sheet.grid.rowCount(); ++row) {
            // The export is UTF-8; the code page (any of them) holds the euro sign.
            if (std::find(notCarried.begin(), notCarried.end(),
                          std::pair<std::string, std::string>(r.file, expected[row].at(0))) != notCarried.end())
                continue;
            const std::string want = text::CodePage::current().fromUtf8(expected[row].at(1));
            EXPECT_EQ(sheet.grid.cell(1, row), want) << r.file << " format " << expected[row].at(0);
        }
    }
}

// Columns formatted as a whole in LibreOffice and saved as .ods: the numbers left of a formatted
// column keep their own format (make_workbooks.py --column-formats).
TEST(NumberFormatFixture, OdsColumnFormatsApplyToTheirOwnColumns) {
    const std::string csv = text::readFile(dataFile("column_formats_shown.csv"));
    const WorkbookSheet sheet = parseOdsWorkbook(text::readFile(dataFile("column_formats.ods")), {});
    std::size_t start = 0;
    int row = 0;
    for (; start < csv.size(); ++row) {
        const auto end = std::min(csv.find('\n', start), csv.size());
        const std::vector<std::string> want = csvFields(std::string_view(csv).substr(start, end - start));
        start = end + 1;
        ASSERT_LT(row, sheet.grid.rowCount());
        ASSERT_EQ(static_cast<int>(want.size()), sheet.grid.columnCount());
        for (int col = 0; col < sheet.grid.columnCount(); ++col)
            EXPECT_EQ(sheet.grid.cell(col, row), want[static_cast<std::size_t>(col)]) << "row " << row << " col " << col;
    }
    EXPECT_EQ(row, 3);
    EXPECT_EQ(sheet.grid.rowCount(), 3);
}

TEST(NumberFormat, WhatTheFixtureDoesNotShow) {
    const struct {
        double value;
        const char* code;
        const char* shown;
    } cases[] = {
        // General: exponents of at least two digits, as spreadsheets write them.
        {1e16, "General", "1E+16"},
        {-1.23456789012346e19, "General", "-1.23456789012346E+19"},
        {2.5e-12, "General", "2.5E-12"},
        // Built-in codes as the readers give them, and what no code can mean.
        {45366, "m/d/yyyy", "3/15/2024"},
        {0.5, "[DBNum1]0", "0.5"},    // a locale's numerals: General, not a wrong text
        {12.5, "0.0 xyz", "12.5"},    // bare letters beside digits are no code
        {12.5, "\"unclosed", "12.5"}, // damaged code
        {12.5, "0;0;0;0;0", "12.5"},  // five sections
        // Conditions and sections.
        {50, "[>=100]\"big\";0", "50"},
        {-2, "0.0;(0.0)", "(2.0)"},
        {0, "0.0;-0.0;\"nil\"", "nil"},
        // Dates: the 1900 system's leap day, days out of the calendar, weekdays.
        {60, "yyyy-mm-dd", "1900-02-29"},
        {61, "yyyy-mm-dd ddd", "1900-03-01 Thu"},
        {-1, "yyyy-mm-dd", "-1"},
        {2958466, "yyyy-mm-dd", "2958466"},
        {0.75, "h:mm A/P", "6:00 P"},
        {0.75, "h:mm am/pm", "6:00 pm"},
        {1.5, "[hh]:mm", "36:00"},
        {45366.5, "mmmm d, yyyy hh:mm:ss", "March 15, 2024 12:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NumberFormat(c.code).format(c.value, false), c.shown) << c.code << " " << c.value;
    // The 1904 system counts from 1904-01-01.
    EXPECT_EQ(NumberFormat("yyyy-mm-dd").format(0, true), "1904-01-01");
    EXPECT_EQ(NumberFormat("yyyy-mm-dd").format(45366 - 1462, true), "2024-03-15");
}

TEST(NumberFormat, TextSectionsAndDateKinds) {
    const std::pair<const char*, std::vector<std::string>> affixes[] = {
        {"\"Mr \"@", {"Mr ", ""}},
        {"0;-0;0;\"T:\"@\" end\"", {"T:", " end"}},
        {"0;-0;0;\"text\"", {"text"}},
        {"@", {"", ""}},
    };
    for (const auto& [code, pieces] : affixes) {
        const NumberFormat format(code);
        const auto& got = format.textAffixes();
        ASSERT_TRUE(got.has_value()) << code;
        EXPECT_EQ(*got, pieces) << code;
    }
    EXPECT_FALSE(NumberFormat("0.00").textAffixes().has_value());
    EXPECT_EQ(textCellText("Smith", CellFormat("\"Mr \"@"), WorkbookValues::Shown), "Mr Smith");
    EXPECT_EQ(textCellText("Smith", CellFormat("\"Mr \"@"), WorkbookValues::Stored), "Smith");

    EXPECT_TRUE(NumberFormat("[h]:mm:ss").elapsed());
    EXPECT_FALSE(NumberFormat("hh:mm:ss").elapsed());
    EXPECT_EQ(NumberFormat("yyyy-mm-ddThh:mm").dateKind(), DateKind::DateTime);
    EXPECT_EQ(NumberFormat("0.0").dateKind(), DateKind::None);
}

TEST(NumberFormat, StoredValues) {
    const struct {
        double value;
        const char* code;
        const char* stored;
    } cases[] = {
        {10.632060185185185, "[h]:mm:ss", "255:10:10"}, // a duration keeps its days
        {10.632060185185185, "hh:mm", "255:10:10"},
        {1, "[h]:mm:ss", "24:00:00"},
        {0.2951388888888889, "h:mm AM/PM", "07:05:00"},
        {-0.25, "[h]:mm", "-06:00:00"},
        {45366, "dd.mm.yyyy", "2024-03-15"},
        {45366, "m/d/yyyy h:mm", "2024-03-15 00:00:00"}, // midnight keeps its time
        {-5, "dd.mm.yyyy", "-5"},
        {0.125, "0.00%", "0.125"},
        {1234.5, "\"$\"#,##0.00", "1234.5"},
        {0.00001, "0.00", "1E-05"},
        {1.23456789012346e19, "0", "1.23456789012346E+19"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(storedValueText(c.value, NumberFormat(c.code), false), c.stored) << c.code << " " << c.value;
}

TEST(NumberFormat, IsoDatesAsSerials) {
    const struct {
        const char* iso;
        bool ok;
        double serial;
        bool hasTime;
    } cases[] = {
        {"2021-01-01T10:10:10", true, 44197 + (10 * 3600 + 10 * 60 + 10) / 86400.0, true},
        {"2024-03-15", true, 45366, false},
        {"1900-03-01", true, 61, false},
        {"1900-02-28", true, 59, false},
        {"2021-01-01T10:10:10Z", true, 44197 + (10 * 3600 + 10 * 60 + 10) / 86400.0, true},
        {"2021-01-01T10:10:10+02:00", false, 0, false},
        {"2021-13-01", false, 0, false},
        {"yesterday", false, 0, false},
    };
    for (const auto& c : cases) {
        double serial = 0;
        bool hasTime = false;
        ASSERT_EQ(serialOfIsoDate(c.iso, false, serial, hasTime), c.ok) << c.iso;
        if (!c.ok) continue;
        EXPECT_NEAR(serial, c.serial, 1e-9) << c.iso;
        EXPECT_EQ(hasTime, c.hasTime) << c.iso;
    }
}

// The window runs under the user's locale (Qt sets the C library's from the environment); a
// comma locale must change nothing a format shows or a condition reads.
TEST(NumberFormat, TheProcessLocaleChangesNothing) {
    struct Restore {
        std::string before = std::setlocale(LC_ALL, nullptr);
        ~Restore() { std::setlocale(LC_ALL, before.c_str()); }
    } restore;
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed (localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
    const struct {
        double value;
        const char* code;
        const char* shown;
    } cases[] = {
        {1234.5, "#,##0.00", "1,234.50"},
        {2.675, "0.00", "2.68"},
        {2.675, "General", "2.675"},
        {-1.23456789012346e19, "General", "-1.23456789012346E+19"},
        {12345.678, "0.00E+00", "1.23E+04"},
        {0.25, "[<0.5]\"low\";\"high\"", "low"},
        {0.75, "[<0.5]\"low\";\"high\"", "high"},
        {1.5, "# ?/?", "1 1/2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NumberFormat(c.code).format(c.value, false), c.shown) << c.code << " " << c.value;
    EXPECT_EQ(storedValueText(1234.5, NumberFormat("#,##0.00"), false), "1234.5");
    EXPECT_EQ(storedValueText(0.00001, NumberFormat("0.00"), false), "1E-05");
}

// A section that names a locale shows that locale's month and day names; one that names none
// keeps the en-US names its stored code means.
TEST(NumberFormat, DatesInTheLocaleTheCodeNames) {
    const double friday15March2024 = 45366;
    const struct {
        const char* code;
        const char* shown;
    } cases[] = {
        {"[$-407]dd. mmmm yyyy", "15. März 2024"},
        {"[$-407]dddd, d. mmmm yyyy", "Freitag, 15. März 2024"},
        {"[$-407]ddd, d. mmm yy", "Fr., 15. März 24"},
        {"[$-40C]dddd d mmmm yyyy", "vendredi 15 mars 2024"},
        {"[$-40C]ddd d mmm", "ven. 15 mars"},
        {"[$-C0A]dddd, d \"de\" mmmm \"de\" yyyy", "viernes, 15 de marzo de 2024"},
        {"[$-C0A]ddd mmm", "vie mar"},
        // A month beside a day takes the form it has in a date; alone, its own.
        {"[$-419]d mmmm yyyy", "15 марта 2024"},
        {"[$-419]mmmm yyyy", "март 2024"},
        {"[$-415]d mmmm yyyy", "15 marca 2024"},
        // Bits above the low 16 choose a calendar or numerals; the language stays.
        {"[$-10407]mmmm", "März"},
        // The currency's locale names the months too.
        {"[$€-407]mmmm", "€März"},
        // en-US, named or not; an id no locale has is no locale.
        {"[$-409]dddd, mmmm d, yyyy", "Friday, March 15, 2024"},
        {"dddd, mmmm d, yyyy", "Friday, March 15, 2024"},
        {"ddd mmm mmmmm", "Fri Mar M"},
        {"[$-7FFF]dddd mmmm", "Friday March"},
        {"[$-F800]dddd mmmm", "Friday March"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NumberFormat(c.code).format(friday15March2024, false), c.shown) << c.code;
    // The locale belongs to its section (a negative section shows no sign of its own).
    EXPECT_EQ(NumberFormat("[$-407]mmmm;[$-40C]mmmm").format(-friday15March2024, false), "mars");
}

// LibreOffice keeps a date style's language beside the style, not in a code.
TEST(NumberFormat, OdsDateStylesShowTheirLanguage) {
    const WorkbookSheet sheet = parseOdsWorkbook(text::readFile(dataFile("locale_dates.ods")), WorkbookReadOptions{});
    EXPECT_EQ(sheet.grid, fixtures::table({{"Freitag, 15. März 2024", "vendredi, 15. mars 2024",
                                            "viernes, 15. marzo 2024", "Friday, 15. March 2024"}}));
}
