// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A table of text cells addressed by (column, row), both from 0. It always has at least one
// column and one row.
//
// A big grid is mostly short texts, and a std::string per cell cost more than the text itself
// (32 bytes each): the texts live one after another in one block, and each cell is eight bytes
// pointing into it. A text read from the table is a view that stays valid until the table is
// next changed.

#include "merge/cell_texts.h"
#include "text/large_block.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::merge {

class GridTable final {
public:
    GridTable() : m_slots(1, 0) {}

    int columnCount() const { return m_cols; }
    int rowCount() const { return m_rows; }

    // Out-of-range reads and writes throw std::out_of_range: a caller bug, never user input.
    std::string_view cell(int col, int row) const { return cell_slot::text(m_slots[index(col, row)], m_texts.data()); }
    void setCell(int col, int row, std::string_view text);

    // A cell written in pieces, as a reader unquotes a field: beginCell(), any number of
    // appendToCell(), then endCell() names the cell that gets the text. Nothing else may change
    // the table in between.
    void beginCell();
    void appendToCell(std::string_view piece) { m_texts.insert(m_texts.end(), piece.begin(), piece.end()); }
    void appendToCell(char c) { m_texts.push_back(c); }
    void endCell(int col, int row);
    // Room for this many more bytes of text, so a reader that knows its input's size fills the
    // table without growing it.
    void reserveText(std::size_t bytes) { m_texts.reserve(m_texts.size() + bytes); }

    // Resizes keeping the cells that stay inside; new cells are empty. Sizes below 1 are raised to 1.
    void resize(int cols, int rows);
    // Back to one empty cell.
    void clear();
    // Refused (returns false, table unchanged) when it is the last row or column.
    bool removeRow(int row);
    bool removeColumn(int col);

    // Replaces the whole table by ragged rows, as a reader produces them: the table gets as
    // many columns as the longest row, and short rows are padded with empty cells.
    void assignRows(const std::vector<std::vector<std::string>>& rows);

    // The cells of one row from column `firstCol` on.
    CellTexts rowCells(int row, int firstCol = 0) const;

    // Makes the table cols x rows of empty cells (sizes below 1 are raised to 1), keeping the
    // cell storage it holds when it is of a similar size.
    void reset(int cols, int rows);

    // Moves the listed columns and rows of `from` (each list strictly increasing and inside it)
    // into this table, the first of them to (toCol, toRow), without copying a byte of text:
    // this table takes over `from`'s texts. This table's own texts are dropped, so its other
    // cells become empty; `from` keeps its shape with every cell empty. Throws std::out_of_range
    // when a list is out of order or a cell would land outside this table.
    void moveCellsFrom(GridTable& from, std::span<const int> cols, std::span<const int> rows, int toCol, int toRow);

    bool operator==(const GridTable& other) const;

private:
    std::size_t index(int col, int row) const;
    void dropText(std::uint64_t slot);
    void compactIfWasteful();

    int m_cols = 1;
    int m_rows = 1;
    // A large grid's arrays go where first touches are cheapest.
    using Slots = std::vector<std::uint64_t, text::LargeBlockAllocator<std::uint64_t>>;
    using Texts = std::vector<char, text::LargeBlockAllocator<char>>;
    Slots m_slots;
    // Slot 0 is the empty cell.
    Texts m_texts;
    std::size_t m_cellStart = 0;  // of the cell being written in pieces
    std::size_t m_unusedBytes = 0; // texts no cell points to any more
};

} // namespace quillory::merge
