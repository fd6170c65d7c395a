#include "merge/sheet_cells.h"

#include "merge/grid_reader.h"
#include "text/code_page.h"

#include <cmath>
#include <cstdio>

namespace quillory::merge {

namespace {

std::string tooManyCells() {
    return "the worksheet has more than " + std::to_string(maxGridCells) + " cells";
}
std::string tooMuchText() {
    return "the worksheet's text takes more than " + std::to_string(maxGridTextBytes >> 20) + " MiB";
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civilFromDays(long long z, int& y, int& m, int& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

} // namespace

void flattenCellText(std::string& text) {
    if (text.find_first_of("\t\r\n") == std::string::npos) return;
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue; // CR LF is one break
        text[out++] = (c == '\t' || c == '\r' || c == '\n') ? ' ' : c;
    }
    text.resize(out);
}

void damaged(const std::string& what) {
    throw WorkbookError("the workbook is damaged: " + what);
}

DateKind dateKindOfBuiltInFormat(unsigned id) {
    if ((id >= 14 && id <= 17) || (id >= 27 && id <= 31) || (id >= 34 && id <= 36) || (id >= 50 && id <= 58))
        return DateKind::Date;
    if ((id >= 18 && id <= 21) || (id >= 32 && id <= 33) || (id >= 45 && id <= 47)) return DateKind::Time;
    if (id == 22) return DateKind::DateTime;
    return DateKind::None;
}

DateKind dateKindOfFormatCode(std::string_view code) {
    bool date = false, time = false, month = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == ';') break; // the first section decides for positive numbers, which serials are
        if (c == '"') {
            const auto close = code.find('"', i + 1);
            if (close == std::string_view::npos) break;
            i = close;
            continue;
        }
        if (c == '\\' || c == '_' || c == '*') {
            ++i; // the next character is shown or padded, never a field
            continue;
        }
        if (c == '[') {
            const auto close = code.find(']', i + 1);
            if (close == std::string_view::npos) break;
            // [h], [mm], [ss] are elapsed time; [Red], [$-409] and conditions are not fields.
            const std::string_view inner = code.substr(i + 1, close - i - 1);
            if (!inner.empty() && inner.find_first_not_of("hHmMsS") == std::string_view::npos) time = true;
            i = close;
            continue;
        }
        switch (c) {
        case 'd':
        case 'D':
        case 'y':
        case 'Y':
            date = true;
            break;
        case 'h':
        case 'H':
        case 's':
        case 'S':
            time = true;
            break;
        case 'm':
        case 'M':
            month = true;
            break;
        case 'A':
        case 'a':
            if (code.substr(i, 5) == "AM/PM" || code.substr(i, 5) == "am/pm" || code.substr(i, 3) == "A/P" ||
                code.substr(i, 3) == "a/p") {
                time = true;
                i += 2;
            }
            break;
        case 'G':
        case 'g': // "General" holds no field letters worth reading
            if (code.substr(i, 7) == "General" || code.substr(i, 7) == "GENERAL" || code.substr(i, 7) == "general")
                i += 6;
            break;
        case 'E':
        case 'e':
            // scientific notation ("0.00E+00") is a number, not a year
            break;
        default:
            break;
        }
    }
    if (month && !time) date = true; // "mmm yyyy" and "mm" alone are months; "mm:ss" is minutes
    if (date && time) return DateKind::DateTime;
    if (date) return DateKind::Date;
    if (time) return DateKind::Time;
    return DateKind::None;
}

std::string formatCalendar(int year, int month, int day, int hour, int minute, int second, DateKind kind) {
    char buf[48];
    switch (kind) {
    case DateKind::Date:
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
        break;
    case DateKind::Time:
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, minute, second);
        break;
    case DateKind::DateTime:
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
        break;
    case DateKind::None:
        return {};
    }
    return buf;
}

std::string serialDateText(double serial, DateKind kind, bool system1904) {
    if (kind == DateKind::None || !std::isfinite(serial) || serial < 0) return {};
    // 9999-12-31 is the last day either system shows.
    if (serial >= (system1904 ? 2957004.0 : 2958466.0)) return {};
    const long long seconds = std::llround(serial * 86400.0);
    long long days = seconds / 86400;
    const long long inDay = seconds % 86400;
    const int hour = static_cast<int>(inDay / 3600), minute = static_cast<int>(inDay / 60 % 60),
              second = static_cast<int>(inDay % 60);
    int y = 0, m = 0, d = 0;
    if (kind != DateKind::Time) {
        if (system1904) {
            days += 1462;
        } else if (days < 1) {
            return {}; // day 0 of 1900 is "1900-01-00", which no calendar has
        } else if (days == 60) {
            y = 1900, m = 2, d = 29; // the 1900 system counts a leap day that never was
        } else if (days < 60) {
            ++days;
        }
        if (d == 0) civilFromDays(days - 25569, y, m, d);
    }
    return formatCalendar(y, m, d, hour, minute, second, kind);
}

std::uint32_t SheetCells::addText(std::string text) {
    flattenCellText(text);
    // Shared strings and the cells' own texts: each at most one per cell, and together within
    // the text limit, so a table of strings no cell shows cannot grow without end either.
    if (m_texts.size() >= 2 * maxGridCells) throw WorkbookError(tooManyCells(), true);
    m_allTextBytes += text.size();
    if (m_allTextBytes > 2 * maxGridTextBytes) throw WorkbookError(tooMuchText(), true);
    m_texts.push_back(std::move(text));
    return static_cast<std::uint32_t>(m_texts.size() - 1);
}

void SheetCells::put(std::uint32_t row, std::uint32_t col, std::uint32_t textIndex) {
    const std::string& t = m_texts.at(textIndex);
    if (t.empty()) return;
    if (m_cells.size() >= maxGridCells) throw WorkbookError(tooManyCells(), true);
    m_textBytes += t.size();
    if (m_textBytes > maxGridTextBytes) throw WorkbookError(tooMuchText(), true);
    m_cells.push_back({row, col, textIndex});
}

GridTable SheetCells::toGrid() const {
    std::uint64_t rows = 1, cols = 1;
    for (const Cell& c : m_cells) {
        rows = std::max<std::uint64_t>(rows, std::uint64_t{c.row} + 1);
        cols = std::max<std::uint64_t>(cols, std::uint64_t{c.col} + 1);
    }
    if (rows * cols > maxGridCells) throw WorkbookError(tooManyCells(), true);
    GridTable grid;
    grid.reset(static_cast<int>(cols), static_cast<int>(rows));
    for (const Cell& c : m_cells)
        grid.cellRef(static_cast<int>(c.col), static_cast<int>(c.row)) = m_texts[c.text];
    return grid;
}

std::string codePageFromUtf8(std::string_view utf8, std::size_t& replaced) {
    std::size_t lost = 0;
    std::string out = text::CodePage::windows1252().fromUtf8(utf8, &lost);
    replaced += lost;
    return out;
}

std::string codePageFromUtf16(std::u16string_view utf16, std::size_t& replaced) {
    std::size_t lost = 0;
    std::string out = text::CodePage::windows1252().fromUtf16(utf16, &lost);
    replaced += lost;
    return out;
}

} // namespace quillory::merge
