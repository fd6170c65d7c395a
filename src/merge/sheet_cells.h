#pragma once
// What the workbook readers have in common: the cells of one worksheet gathered as they are
// found in the file, the text forms of numbers and dates, and the limits that keep a small
// damaged or hostile file from costing memory out of proportion to it.

#include "merge/grid_table.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::merge {

// Thrown by the workbook parsers: the reason, worded for the "cannot read workbook" box.
class WorkbookError final : public std::exception {
public:
    explicit WorkbookError(std::string reason, bool tooLarge = false)
        : m_reason(std::move(reason)), m_tooLarge(tooLarge) {}
    const char* what() const noexcept override { return m_reason.c_str(); }
    bool tooLarge() const noexcept { return m_tooLarge; }

private:
    std::string m_reason;
    bool m_tooLarge;
};

[[noreturn]] void damaged(const std::string& what);

// How a number format shows a serial day count; everything else shows the number itself.
enum class DateKind : std::uint8_t { None, Date, Time, DateTime };
// Built-in format ids of the spreadsheet formats, and format codes written in the files.
DateKind dateKindOfBuiltInFormat(unsigned id);
DateKind dateKindOfFormatCode(std::string_view code);

// "YYYY-MM-DD", "HH:MM:SS" or both, from a serial day count (1900 system with its leap-day
// quirk, or the 1904 system). Serials outside 0001..9999 give an empty optional-like "".
std::string serialDateText(double serial, DateKind kind, bool system1904);
std::string formatCalendar(int year, int month, int day, int hour, int minute, int second, DateKind kind);

// A worksheet's cells in any order; a text is stored once however many cells show it (a short
// file can name one long shared string in a million cells).
class SheetCells final {
public:
    // Texts are code-page text; returns its index for put().
    std::uint32_t addText(std::string text);
    // Empty texts are dropped: they do not widen the used range.
    void put(std::uint32_t row, std::uint32_t col, std::uint32_t textIndex);
    void putText(std::uint32_t row, std::uint32_t col, std::string text) { put(row, col, addText(std::move(text))); }
    std::size_t textCount() const { return m_texts.size(); }
    std::size_t cellCount() const { return m_cells.size(); }

    // A1 to the bottom-right cell holding text, as one dense table; refused (WorkbookError)
    // beyond maxGridCells cells or when the texts would take more than maxGridTextBytes.
    GridTable toGrid() const;

private:
    struct Cell {
        std::uint32_t row, col, text;
    };
    std::vector<std::string> m_texts;
    std::vector<Cell> m_cells;
    std::size_t m_textBytes = 0, m_allTextBytes = 0;
};

// The text of all cells together: the grid's share of memory is bounded like a file read.
inline constexpr std::size_t maxGridTextBytes = 256ull * 1024 * 1024;

// UTF-8 or UTF-16 text to the code page, counting characters it lacks.
std::string codePageFromUtf8(std::string_view utf8, std::size_t& replaced);
std::string codePageFromUtf16(std::u16string_view utf16, std::size_t& replaced);

// A grid cell is one field of one line wherever the grid goes (job files, logs, the clipboard
// all join cells with tabs and rows with line breaks), so a workbook cell's line breaks and
// tabs become spaces; a CR LF pair becomes one space.
void flattenCellText(std::string& text);

// The text forms shared by every reader, so a workbook reads to the same grid in any format.
inline constexpr const char* trueText = "TRUE";
inline constexpr const char* falseText = "FALSE";

} // namespace quillory::merge
