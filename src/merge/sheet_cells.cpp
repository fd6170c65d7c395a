// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/sheet_cells.h"

#include "merge/grid_reader.h"
#include "merge/mailing_grid.h"
#include "text/code_page.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

namespace quillory::merge {

namespace {

std::string tooManyCells() {
    return "the worksheet has more than " + std::to_string(maxGridCells) + " cells";
}
std::string tooMuchText() {
    return "the worksheet's text takes more than " + std::to_string(maxGridTextBytes >> 20) + " MiB";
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
    return NumberFormat(builtInFormatCode(id)).dateKind();
}

DateKind dateKindOfFormatCode(std::string_view code) {
    return NumberFormat(code).dateKind();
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
    const long long days = seconds / 86400;
    const long long inDay = seconds % 86400;
    const int hour = static_cast<int>(inDay / 3600), minute = static_cast<int>(inDay / 60 % 60),
              second = static_cast<int>(inDay % 60);
    int y = 0, m = 0, d = 0;
    if (kind != DateKind::Time) {
        // Day 0 of 1900 is "1900-01-00", which no calendar has.
        if ((days == 0 && !system1904) || !serialToCivil(days, system1904, y, m, d)) return {};
    }
    return formatCalendar(y, m, d, hour, minute, second, kind);
}

std::uint32_t SheetCells::addText(std::string text, std::size_t lost) {
    flattenCellText(text);
    // Shared strings and the cells' own texts: each at most one per cell, and together within
    // the text limit, so a table of strings no cell shows cannot grow without end either.
    if (m_textEnds.size() >= 2 * maxGridCells) throw WorkbookError(tooManyCells(), true);
    m_allTextBytes += text.size();
    if (m_allTextBytes > 2 * maxGridTextBytes) throw WorkbookError(tooMuchText(), true);
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
    m_textEnds.push_back(m_bytes.size());
    const auto index = static_cast<std::uint32_t>(m_textEnds.size() - 1);
    if (lost > 0) m_lostByText[index] = static_cast<std::uint32_t>(std::min<std::size_t>(lost, UINT32_MAX));
    return index;
}

void SheetCells::put(std::uint32_t row, std::uint32_t col, std::uint32_t textIndex) {
    const std::string_view t = text(textIndex);
    if (t.empty()) return;
    place(row, col, t);
    if (!m_lostByText.empty())
        if (const auto found = m_lostByText.find(textIndex); found != m_lostByText.end()) m_lost += found->second;
}

void SheetCells::putText(std::uint32_t row, std::uint32_t col, std::string text, std::size_t lost) {
    flattenCellText(text);
    if (text.empty()) return;
    place(row, col, text);
    m_lost += lost;
}

void SheetCells::place(std::uint32_t row, std::uint32_t col, std::string_view t) {
    if (++m_cellsPut > maxGridCells) throw WorkbookError(tooManyCells(), true);
    m_textBytes += t.size();
    if (m_textBytes > maxGridTextBytes) throw WorkbookError(tooMuchText(), true);
    if (row >= static_cast<std::uint32_t>(m_grid.rowCount()) || col >= static_cast<std::uint32_t>(m_grid.columnCount()))
        grow(row, col);
    m_grid.setCell(static_cast<int>(col), static_cast<int>(row), t);
    m_usedRows = std::max(m_usedRows, row + 1);
    m_usedCols = std::max(m_usedCols, col + 1);
}

void SheetCells::expectSize(std::uint64_t rows, std::uint64_t cols) {
    if (rows == 0 || cols == 0 || rows > maxGridCells || cols > maxGridCells || rows * cols > maxGridCells) return;
    if (rows <= static_cast<std::uint64_t>(m_grid.rowCount()) && cols <= static_cast<std::uint64_t>(m_grid.columnCount()))
        return;
    m_grid.resize(static_cast<int>(std::max<std::uint64_t>(cols, m_grid.columnCount())),
                  static_cast<int>(std::max<std::uint64_t>(rows, m_grid.rowCount())));
}

void SheetCells::grow(std::uint32_t row, std::uint32_t col) {
    const std::uint64_t rows = m_grid.rowCount(), cols = m_grid.columnCount();
    std::uint64_t newRows = std::max<std::uint64_t>(rows, std::uint64_t{row} + 1);
    std::uint64_t newCols = std::max<std::uint64_t>(cols, std::uint64_t{col} + 1);
    if (newRows * newCols > maxGridCells) throw WorkbookError(tooManyCells(), true);
    // Cells come row by row: room for twice the rows each time keeps the copies few. Columns
    // grow exactly while the first rows come (they set the width), then by doubling too, so a
    // sheet that widens row by row does not copy itself for every row.
    if (newRows > rows) newRows = std::max(newRows, std::min<std::uint64_t>(2 * rows, maxGridCells / newCols));
    if (newCols > cols && rows > 64) newCols = std::max(newCols, std::min<std::uint64_t>(2 * cols, maxGridCells / newRows));
    m_grid.resize(static_cast<int>(newCols), static_cast<int>(newRows));
}

CellFormat::CellFormat(std::string_view code) : format(code) {
    if (const auto& pieces = format.textAffixes()) {
        std::size_t lost = 0; // literals of the format, not the user's text
        textAffixes.emplace();
        for (const std::string& p : *pieces)
            textAffixes->push_back(codePageFromUtf8(p, lost));
        // "@" alone shows the text as it is: a shared string then stays shared, not copied per cell.
        if (std::all_of(textAffixes->begin(), textAffixes->end(), [](const std::string& p) { return p.empty(); }))
            textAffixes.reset();
    }
}

std::string numberCellText(double value, const CellFormat& format, bool system1904, WorkbookValues values,
                           std::size_t& lost) {
    if (values == WorkbookValues::Stored) return storedValueText(value, format.format, system1904);
    if (format.format.isGeneral()) return generalNumberText(value);
    return codePageFromUtf8(format.format.format(value, system1904), lost);
}

std::string textCellText(std::string text, const CellFormat& format, WorkbookValues values) {
    if (values == WorkbookValues::Stored || !format.textAffixes) return text;
    const auto& affixes = *format.textAffixes;
    std::string out;
    for (std::size_t i = 0; i < affixes.size(); ++i) {
        if (i > 0) out.append(text);
        out.append(affixes[i]);
    }
    return out;
}

void SheetCells::noteFormula(std::uint32_t row, std::uint32_t col, bool hasResult, bool stale) {
    // Bounded like the cells; past that many the list tells enough.
    if (m_formulas.size() >= maxGridCells) return;
    // Every formula is kept, those with a current value too: an .xls says that its sheet was not
    // calculated inside the sheet, after cells may have come.
    m_formulas.push_back({row, col, hasResult, stale});
}

std::uint32_t SheetCells::headingRow(std::uint32_t& first) const {
    first = UINT32_MAX;
    for (std::uint32_t r = 0; r < m_usedRows; ++r) {
        const CellTexts cells = m_grid.rowCells(static_cast<int>(r));
        int filled = 0;
        for (std::uint32_t c = 0; c < m_usedCols && filled < 2; ++c)
            filled += cells[c].empty() ? 0 : 1;
        if (filled > 0 && first == UINT32_MAX) first = r;
        if (filled >= 2) return r;
    }
    return first == UINT32_MAX ? 0 : first;
}

WorkbookSheet SheetCells::toSheet() {
    WorkbookSheet sheet;
    std::uint32_t first = 0;
    const std::uint32_t top = headingRow(first);
    std::uint32_t left = UINT32_MAX;
    for (std::uint32_t r = top; r < m_usedRows && left > 0; ++r) {
        const CellTexts cells = m_grid.rowCells(static_cast<int>(r));
        for (std::uint32_t c = 0; c < std::min(left, m_usedCols); ++c)
            if (!cells[c].empty()) {
                left = c;
                break;
            }
    }
    if (left == UINT32_MAX) left = 0;
    const std::uint32_t rows = std::max<std::uint32_t>(1, m_usedRows > top ? m_usedRows - top : 0);
    const std::uint32_t cols = std::max<std::uint32_t>(1, m_usedCols > left ? m_usedCols - left : 0);
    GridTable& grid = sheet.grid;
    if (top == 0 && left == 0) {
        m_grid.resize(static_cast<int>(cols), static_cast<int>(rows));
        grid = std::move(m_grid);
    } else {
        // The rows above the table and the columns left of it go; no text is copied.
        std::vector<int> keptCols(cols), keptRows(rows);
        for (std::uint32_t c = 0; c < cols; ++c) keptCols[c] = static_cast<int>(left + c);
        for (std::uint32_t r = 0; r < rows; ++r) keptRows[r] = static_cast<int>(top + r);
        grid.reset(static_cast<int>(cols), static_cast<int>(rows));
        grid.moveCellsFrom(m_grid, keptCols, keptRows, 0, 0);
        m_grid.clear();
    }
    // Normalisation writes the row numbers beside the texts: room for them now, once.
    grid.reserveText(rowNumberRoom(rows));
    sheet.replaced = m_lost;
    sheet.originRow = top;
    sheet.originCol = left;
    sheet.recalculate = m_recalculate;
    for (const Formula& f : m_formulas) {
        if (f.row < top || f.col < left || f.row - top >= rows || f.col - left >= cols) continue;
        if (m_recalculate || f.stale || !f.hasResult)
            sheet.formulas.push_back({static_cast<int>(f.col - left), static_cast<int>(f.row - top), f.hasResult});
    }
    return sheet;
}

std::string codePageFromUtf8(std::string_view utf8, std::size_t& replaced) {
    std::size_t lost = 0;
    std::string out = text::CodePage::current().fromUtf8(utf8, &lost);
    replaced += lost;
    return out;
}

std::string codePageFromUtf16(std::u16string_view utf16, std::size_t& replaced) {
    std::size_t lost = 0;
    std::string out = text::CodePage::current().fromUtf16(utf16, &lost);
    replaced += lost;
    return out;
}

} // namespace quillory::merge
