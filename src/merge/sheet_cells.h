// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the workbook readers have in common: the cells of one worksheet gathered as they are
// found in the file, the text forms of numbers and dates, and the limits that keep a small
// damaged or hostile file from costing memory out of proportion to it.

#include "merge/grid_table.h"
#include "merge/number_format.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Built-in format ids of the spreadsheet formats, and format codes written in the files.
DateKind dateKindOfBuiltInFormat(unsigned id);
DateKind dateKindOfFormatCode(std::string_view code);

// "YYYY-MM-DD", "HH:MM:SS" or both, from a serial day count (1900 system with its leap-day
// quirk, or the 1904 system). Serials outside 0001..9999 give an empty optional-like "".
std::string serialDateText(double serial, DateKind kind, bool system1904);
std::string formatCalendar(int year, int month, int day, int hour, int minute, int second, DateKind kind);

// A formula cell whose value the mailing may not want as it is: the file asks to be calculated
// afresh, or it stores no value for the cell. Grid coordinates, the heading row 0.
struct FormulaCell {
    int col = 0, row = 0;
    bool hasResult = true;
    bool operator==(const FormulaCell&) const = default;
};

// One worksheet read: its table, where the table starts on the sheet, and what the readers
// noticed on the way.
struct WorkbookSheet {
    GridTable grid;
    std::size_t replaced = 0; // characters the code page lacks, now '?'
    std::uint32_t originRow = 0, originCol = 0; // the sheet cell of the grid's top-left, from 0
    bool recalculate = false;                   // the file asks to be calculated afresh on opening
    // The formula cells inside the table: every one when `recalculate`, else those without a
    // stored value.
    std::vector<FormulaCell> formulas;
    // The damage that ended the reading early (the cells before it were read), if any.
    std::string damage;
};

// A worksheet's cells in any order, written into the grid as they come: no list of cells is
// kept beside it. Texts added for put() (a shared string table) are stored once however many
// cells show them (a short file can name one long shared string in a million cells).
class SheetCells final {
public:
    // Texts are code-page text, `lost` the characters the code page lacked in it; returns its
    // index for put().
    std::uint32_t addText(std::string text, std::size_t lost = 0);
    // Empty texts are dropped: they do not widen the used range.
    void put(std::uint32_t row, std::uint32_t col, std::uint32_t textIndex);
    // A text of one cell alone.
    void putText(std::uint32_t row, std::uint32_t col, std::string text, std::size_t lost = 0);
    std::size_t textCount() const { return m_textEnds.size(); }
    // Valid until the next addText().
    std::string_view text(std::uint32_t index) const {
        const std::size_t end = m_textEnds.at(index), begin = index == 0 ? 0 : m_textEnds[index - 1];
        return std::string_view(m_bytes.data() + begin, end - begin);
    }
    std::size_t lostIn(std::uint32_t index) const {
        const auto found = m_lostByText.find(index);
        return found != m_lostByText.end() ? found->second : 0;
    }
    // Characters lost to the code page in the cells put, each cell counting its own: a shared
    // table's strings that no cell of this sheet shows do not count.
    std::size_t lostCharacters() const { return m_lost; }

    // A formula cell at (row, col); `hasResult` false when the file stores no value for it,
    // `stale` when the file asks for this cell to be calculated afresh on opening.
    void noteFormula(std::uint32_t row, std::uint32_t col, bool hasResult, bool stale = false);
    // The size the file says the sheet has (an .xlsx dimension): room for it at once when it
    // is within the limits, so the cells need no growing; a size that lies costs no more than
    // cells placed there would.
    void expectSize(std::uint64_t rows, std::uint64_t cols);
    // The whole file asks to be calculated afresh when it is opened.
    void setRecalculate(bool recalculate) { m_recalculate = recalculate; }

    // The sheet's table as one dense table, from its heading row to the bottom-right cell holding
    // text: the heading row is the first row with two or more filled cells (rows of a single
    // cell above it are titles), or the first filled row when no row has two; the table's first
    // column is the first filled one from the heading row down. Refused (WorkbookError) beyond
    // maxGridCells cells or when the texts would take more than maxGridTextBytes.
    // The cells go with it: call it once.
    WorkbookSheet toSheet();

private:
    void place(std::uint32_t row, std::uint32_t col, std::string_view text);
    void grow(std::uint32_t row, std::uint32_t col);
    struct Formula {
        std::uint32_t row, col;
        bool hasResult, stale;
    };
    std::uint32_t headingRow(std::uint32_t& first) const;
    std::vector<Formula> m_formulas;
    bool m_recalculate = false;
    // The texts one after another, each ending where m_textEnds says: a std::string per text
    // would cost more than most texts (a million cells of short numbers).
    std::vector<char> m_bytes;
    std::vector<std::size_t> m_textEnds;
    std::unordered_map<std::uint32_t, std::uint32_t> m_lostByText; // only texts that lost any
    std::size_t m_lost = 0;
    GridTable m_grid; // the cells so far, from A1; larger than the used range as it grows
    std::uint32_t m_usedRows = 0, m_usedCols = 0;
    std::size_t m_cellsPut = 0, m_textBytes = 0, m_allTextBytes = 0;
};

// The text of all cells together: the grid's share of memory is bounded like a file read.
inline constexpr std::size_t maxGridTextBytes = 256ull * 1024 * 1024;

// A cell's number format as the readers apply it, its text pieces ("Mr "@) in the code page.
struct CellFormat {
    NumberFormat format;
    std::optional<std::vector<std::string>> textAffixes;
    CellFormat() = default;
    explicit CellFormat(std::string_view code);
};

// A number cell's code-page text: as the format shows it, or the stored value.
std::string numberCellText(double value, const CellFormat& format, bool system1904, WorkbookValues values,
                           std::size_t& lost);
// A text cell's text, inside the format's text section when the values are shown.
std::string textCellText(std::string text, const CellFormat& format, WorkbookValues values);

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
