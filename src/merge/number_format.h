// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Number format codes ("#,##0.00", "dd.mm.yyyy", "[h]:mm:ss", "0.00%;[Red]-0.00%") applied to
// a cell's value as spreadsheet programs show it. One formatter serves every workbook reader:
// .xls and .xlsx store these codes, and the .ods reader turns its number styles into them.
// Codes are read in the file's stored (en-US) form: "." is the decimal point, "," groups
// thousands. A code the formatter does not understand shows its numbers as General would,
// never as some other text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::merge {

struct LocaleDateNames;

// How a workbook's numbers become cell texts: as the sheet shows them through their formats, or
// as the stored value (numbers in the General form, dates and times in ISO form).
enum class WorkbookValues : std::uint8_t { Shown, Stored };

struct WorkbookReadOptions {
    WorkbookValues values = WorkbookValues::Shown;
};

// How a number format shows a serial day count; everything else shows the number itself.
enum class DateKind : std::uint8_t { None, Date, Time, DateTime };

// A number as the General format shows it: at most 15 significant digits, in fixed form from
// 1E-09 up to below 1E+16 and as "1.5E+16" or "1E-10" beyond.
std::string generalNumberText(double value);
// A stored number: 15 significant digits, exponent form below 1E-04 and from 1E+15 ("1E-05",
// "1.23456789012346E+19"), where the C "%G" form chooses it.
std::string storedNumberText(double value);

// The code of a built-in format id as an en-US spreadsheet shows it; empty (General) for ids
// that have none.
std::string_view builtInFormatCode(unsigned id);

// A calendar date from a serial day count: the 1900 system with its leap day that never was
// (serial 60 is 1900-02-29, serial 0 is 1900-01-00), or the 1904 system. False outside the
// system's first day .. 9999-12-31.
bool serialToCivil(long long serialDays, bool system1904, int& year, int& month, int& day);

// An ISO 8601 date or date and time ("2021-01-01", "2021-01-01T10:10:10", a "Z" allowed) as a
// serial day count; false when it is none or lies before the system's first day.
bool serialOfIsoDate(std::string_view iso, bool system1904, double& serial, bool& hasTime);

class NumberFormat final {
public:
    NumberFormat() = default; // General
    explicit NumberFormat(std::string_view code);

    // UTF-8 text of the number as the format shows it.
    std::string format(double value, bool system1904) const;
    // The pieces around a text cell's text when the format has a text section ("Mr "@ gives
    // {"Mr ", ""}); nullopt when text shows unchanged. Pieces are UTF-8.
    const std::optional<std::vector<std::string>>& textAffixes() const { return m_textAffixes; }

    bool isGeneral() const { return m_sections.empty(); }
    // What the first section shows; elapsed() when it counts whole hours, minutes or seconds.
    DateKind dateKind() const { return m_dateKind; }
    bool elapsed() const { return m_elapsed; }

    struct Token {
        enum class Kind : std::uint8_t {
            Literal,
            Digit,
            Point,
            Comma,
            Percent,
            Exponent,
            Slash,
            Text,
            General,
            Year,
            Month,
            Day,
            Weekday,
            Hour,
            Minute,
            Second,
            ElapsedHours,
            ElapsedMinutes,
            ElapsedSeconds,
            AmPm,
            SubSecond
        };
        Kind kind;
        int width = 0;    // letters in a date field, digits of a fraction of a second
        char ch = 0;      // '0', '#' or '?' for a digit; '+' or '-' after an exponent's E;
                          // 'L' for a letter written bare
        std::string text; // a literal's text; the AM/PM form as written; "E" or "e"
    };
    struct Section {
        enum class Type : std::uint8_t { Number, Fraction, Date, Text, General };
        Type type = Type::Number;
        std::vector<Token> tokens;
        bool hasCondition = false;
        std::string condition; // "<", "<=", ">", ">=", "=", "<>"
        double conditionValue = 0;
        int percent = 0, thousandsScale = 0;
        bool grouping = false;
        // Month and day names of the locale the section names ("[$-407]"); en-US when null.
        std::shared_ptr<const LocaleDateNames> dateNames;
    };

private:
    friend std::string storedValueText(double value, const NumberFormat& format, bool system1904);
    std::vector<Section> m_sections;
    std::optional<std::vector<std::string>> m_textAffixes;
    DateKind m_dateKind = DateKind::None;
    bool m_elapsed = false;
};

// A stored value's text: dates and times in ISO form ("2024-03-09", "13:45:30", durations as
// "255:10:10"), other numbers as storedNumberText.
std::string storedValueText(double value, const NumberFormat& format, bool system1904);

} // namespace quillory::merge
