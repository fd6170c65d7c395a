// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/mailing_grid.h"

#include <charconv>
#include <cstring>
#include <new>

namespace quillory::merge {

namespace {

void normaliseInto(GridTable& buffer, GridTable& mailing, KeptCells* kept) {
    // Removing columns and rows one at a time would cost a copy of the table per removal;
    // choosing the survivors first moves them in one pass.
    std::vector<int> keptCols;
    {
        const auto headingLine = buffer.rowCells(0);
        for (std::size_t c = 0; c < headingLine.size(); ++c)
            if (!headingLine[c].empty()) keptCols.push_back(static_cast<int>(c));
    }
    if (keptCols.empty()) keptCols.push_back(0); // the last column cannot be removed

    std::vector<int> keptRows;
    keptRows.reserve(static_cast<std::size_t>(buffer.rowCount()));
    for (int r = 0; r < buffer.rowCount(); ++r) {
        const auto cells = buffer.rowCells(r);
        for (int c : keptCols) {
            if (!cells[static_cast<std::size_t>(c)].empty()) {
                keptRows.push_back(r);
                break;
            }
        }
    }
    if (keptRows.empty()) keptRows.push_back(0); // nor can the last row

    // Nothing reads the buffer's cells again (the next grid is read over them), so their texts
    // move rather than being copied: a grid of a million cells is held once, not twice.
    const int rows = static_cast<int>(keptRows.size());
    mailing.reset(static_cast<int>(keptCols.size()) + firstDataCol, rows + firstDataRow - 1);
    mailing.moveCellsFrom(buffer, keptCols, keptRows, firstDataCol, 0);
    char number[16];
    for (int r = 1; r < rows; ++r) {
        const int to = r + firstDataRow - 1;
        const auto end = std::to_chars(number, number + sizeof number, to - firstDataRow + 1).ptr;
        mailing.setCell(0, to, std::string_view(number, static_cast<std::size_t>(end - number)));
    }
    if (kept != nullptr) {
        kept->cols = std::move(keptCols);
        kept->rows = std::move(keptRows);
    }
}

void normaliseKeeping(GridTable& buffer, GridTable& mailing, KeptCells* kept) {
    try {
        normaliseInto(buffer, mailing, kept);
    } catch (const std::bad_alloc&) {
        // A half-copied grid must never be mailed: leave an empty one.
        mailing.clear();
        buffer.clear();
        throw;
    }
}

} // namespace

void normalise(GridTable& buffer, GridTable& mailing) { normaliseKeeping(buffer, mailing, nullptr); }

void normalise(GridTable& buffer, GridTable& mailing, KeptCells& kept) { normaliseKeeping(buffer, mailing, &kept); }

AddressDetection detectAddressColumn(const GridTable& mailing) {
    AddressDetection d;
    if (mailing.rowCount() <= firstDataRow) return d;
    for (int c = firstDataCol; c < mailing.columnCount(); ++c) {
        if (mailing.cell(c, firstDataRow).find('@') != std::string::npos) {
            ++d.columnsWithAt;
            d.lastColumn = c;
        }
    }
    return d;
}

int dataColumnCount(const GridTable& mailing) { return mailing.columnCount() - firstDataCol; }
int dataRowCount(const GridTable& mailing) { return mailing.rowCount() - firstDataRow; }
bool isDataRow(const GridTable& mailing, int row) { return row >= firstDataRow && row < mailing.rowCount(); }
bool holdsData(const GridTable& mailing) {
    // Two or more headings are worth saving or copying even before any record is entered.
    return dataColumnCount(mailing) >= 2 || (dataColumnCount(mailing) >= 1 && dataRowCount(mailing) >= 1);
}

CellTexts headings(const GridTable& mailing) { return mailing.rowCells(0, firstDataCol); }

CellTexts rowValues(const GridTable& mailing, int row) {
    return mailing.rowCells(row, firstDataCol);
}

int findColumnByHeading(const GridTable& mailing, std::string_view text) {
    for (int c = firstDataCol; c < mailing.columnCount(); ++c)
        if (mailing.cell(c, 0) == text) return c;
    return -1;
}

AddressColumnChoice addressColumnByHeading(const GridTable& mailing, std::string_view heading) {
    AddressColumnChoice choice;
    // An empty grid's one heading is empty, and a job file writes no heading for no choice.
    if (heading.empty()) return choice;
    for (int c = firstDataCol; c < mailing.columnCount(); ++c) {
        if (mailing.cell(c, 0) != heading) continue;
        choice.column = c;
        choice.marked.push_back(c);
    }
    return choice;
}

void forEachGridLine(const GridTable& mailing, char sep, const std::function<void(std::string_view)>& line) {
    std::string buf;
    auto emit = [&](int row) {
        buf.clear();
        bool first = true;
        for (const auto& cell : mailing.rowCells(row, firstDataCol)) {
            if (!first) buf.push_back(sep);
            buf.append(cell);
            first = false;
        }
        line(buf);
    };
    emit(0);
    for (int r = firstDataRow; r < mailing.rowCount(); ++r) emit(r);
}

std::vector<std::string> gridLines(const GridTable& mailing, char sep) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(mailing.rowCount()));
    forEachGridLine(mailing, sep, [&](std::string_view l) { out.emplace_back(l); });
    return out;
}

} // namespace quillory::merge
