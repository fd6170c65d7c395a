// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/grid_table.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace quillory::merge {

namespace {

// The bytes a cell's text takes in the table's texts, a long text's length included.
std::uint64_t storedBytes(std::uint64_t slot, const char* texts) {
    // An empty cell is slot 0 and owns no bytes, so dropping one adds nothing to the unused count.
    if (slot == 0) return 0;
    const std::uint64_t length = slot >> cell_slot::offsetBits;
    // A short text keeps its length in the slot's top bits. A long text keeps its length in the
    // eight bytes in front of it, and those bytes count too.
    if (length != cell_slot::longLength) return length;
    return cell_slot::text(slot, texts).size() + sizeof(std::uint64_t);
}

// Holds only for a non-empty list that rises strictly inside [0, limit): {0, 2, 3} with limit 4
// passes, while {2, 2} and {} fail. With no repeats, moveCellsFrom places no source cell twice and
// counts no text twice in `moved`.
bool increasingInside(std::span<const int> kept, int limit) {
    if (kept.empty() || kept.front() < 0 || kept.back() >= limit) return false;
    for (std::size_t i = 1; i < kept.size(); ++i)
        if (kept[i] <= kept[i - 1]) return false;
    return true;
}

} // namespace

std::size_t GridTable::index(int col, int row) const {
    if (col < 0 || row < 0 || col >= m_cols || row >= m_rows)
        throw std::out_of_range("grid cell (" + std::to_string(col) + ", " + std::to_string(row) + ") outside the table");
    // Cells are stored row by row: in a 5-column table, cell (2, 1) is slot 1*5+2 = 7.
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(m_cols) + static_cast<std::size_t>(col);
}

// Replaced text stays in m_texts. Counting its bytes here is what lets compactIfWasteful decide
// when to rebuild the block.
void GridTable::dropText(std::uint64_t slot) { m_unusedBytes += storedBytes(slot, m_texts.data()); }

void GridTable::setCell(int col, int row, std::string_view text) {
    // Text taken from this table would move under its own feet as the storage grows.
    const std::less<const char*> before;
    // std::less gives a total order even on unrelated pointers, where a plain < would not. The
    // test catches a view into m_texts, which appending could reallocate. The copy lives outside
    // the block, so the second call goes straight on.
    if (!text.empty() && !before(text.data(), m_texts.data()) && before(text.data(), m_texts.data() + m_texts.size())) {
        const std::string copy(text);
        setCell(col, row, copy);
        return;
    }
    beginCell();
    appendToCell(text);
    endCell(col, row);
}

void GridTable::beginCell() { m_cellStart = m_texts.size(); }

void GridTable::endCell(int col, int row) {
    std::size_t at = 0;
    try {
        // The cell is checked before anything is stored. On a bad cell, the pieces appended since
        // beginCell are cut off again, so they do not stay as bytes that neither a slot nor
        // m_unusedBytes accounts for.
        at = index(col, row);
    } catch (...) {
        m_texts.resize(m_cellStart);
        throw;
    }
    std::size_t start = m_cellStart;
    const std::uint64_t length = m_texts.size() - start;
    std::uint64_t slot = 0;
    // Such a length does not fit in the slot. An eight-byte length is inserted in front of the
    // text, which moves the text eight bytes on. The slot then holds the longLength mark and an
    // offset just past the prefix.
    if (length >= cell_slot::longLength) {
        char prefix[sizeof length];
        std::memcpy(prefix, &length, sizeof length);
        m_texts.insert(m_texts.begin() + static_cast<std::ptrdiff_t>(start), prefix, prefix + sizeof prefix);
        start += sizeof length;
        slot = cell_slot::longLength << cell_slot::offsetBits;
    } else {
        slot = length << cell_slot::offsetBits;
    }
    // The offset must fit in the slot's low bits. Cutting back to m_cellStart removes both the
    // prefix and the text.
    if (start > cell_slot::offsetMask) {
        m_texts.resize(m_cellStart);
        throw std::length_error("the grid's texts exceed what a cell can point to");
    }
    slot |= start;
    // An empty text becomes slot 0 whatever its offset, which matches storedBytes giving 0 for it.
    if (length == 0) slot = 0;
    dropText(m_slots[at]);
    m_slots[at] = slot;
    compactIfWasteful();
}

void GridTable::compactIfWasteful() {
    // Edits leave the texts they replace behind; once those outweigh the rest, start afresh.
    if (m_unusedBytes < (1u << 20) || m_unusedBytes * 2 < m_texts.size()) return;
    Texts texts;
    texts.reserve(m_texts.size() - m_unusedBytes);
    // Texts are copied in slot order from the old block, which is replaced only after the loop. A
    // long text gets its length prefix again, and each slot keeps its length bits with its new
    // offset.
    for (std::uint64_t& slot : m_slots) {
        if (slot == 0) continue;
        const std::string_view text = cell_slot::text(slot, m_texts.data());
        const bool isLong = (slot >> cell_slot::offsetBits) == cell_slot::longLength;
        if (isLong) {
            const std::uint64_t length = text.size();
            const char* p = reinterpret_cast<const char*>(&length);
            texts.insert(texts.end(), p, p + sizeof length);
        }
        const std::uint64_t start = texts.size();
        texts.insert(texts.end(), text.begin(), text.end());
        slot = (slot & ~cell_slot::offsetMask) | start;
    }
    m_texts = std::move(texts);
    m_unusedBytes = 0;
}

void GridTable::resize(int cols, int rows) {
    cols = cols < 1 ? 1 : cols;
    rows = rows < 1 ? 1 : rows;
    // Since cells are stored row by row, keeping the width means the kept cells are exactly the
    // first cols*rows slots.
    if (cols == m_cols && rows <= m_rows) {
        // Rows off the end: the rest stays where it is, with no copy of the table.
        const auto keep = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows));
        for (auto it = m_slots.begin() + keep; it != m_slots.end(); ++it) dropText(*it);
        m_slots.erase(m_slots.begin() + keep, m_slots.end());
        m_rows = rows;
        compactIfWasteful();
        return;
    }
    // Each old cell inside the new bounds moves to its new row-major position. Every cell outside
    // them has its text counted as unused.
    Slots slots(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows), 0);
    for (int r = 0; r < m_rows; ++r)
        for (int c = 0; c < m_cols; ++c) {
            const std::uint64_t slot = m_slots[index(c, r)];
            if (r < rows && c < cols)
                slots[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)] = slot;
            else
                dropText(slot);
        }
    m_slots = std::move(slots);
    m_cols = cols;
    m_rows = rows;
    compactIfWasteful();
}

void GridTable::clear() {
    m_slots.assign(1, 0);
    // The whole text block goes at once, so nothing is left to count as unused.
    m_texts = Texts();
    m_unusedBytes = 0;
    m_cols = 1;
    m_rows = 1;
}

bool GridTable::removeRow(int row) {
    if (m_rows <= 1 || row < 0 || row >= m_rows) return false;
    const auto first = m_slots.begin() + static_cast<std::ptrdiff_t>(index(0, row));
    for (auto it = first; it != first + m_cols; ++it) dropText(*it);
    // Erasing one row's run of slots shifts the later rows up, and no other index changes.
    // Removing a column changes every row's stride instead, so removeColumn builds a new array.
    m_slots.erase(first, first + m_cols);
    --m_rows;
    compactIfWasteful();
    return true;
}

bool GridTable::removeColumn(int col) {
    if (m_cols <= 1 || col < 0 || col >= m_cols) return false;
    Slots slots;
    slots.reserve(static_cast<std::size_t>(m_cols - 1) * static_cast<std::size_t>(m_rows));
    for (int r = 0; r < m_rows; ++r)
        for (int c = 0; c < m_cols; ++c) {
            const std::uint64_t slot = m_slots[index(c, r)];
            if (c != col)
                slots.push_back(slot);
            else
                dropText(slot);
        }
    m_slots = std::move(slots);
    --m_cols;
    compactIfWasteful();
    return true;
}

void GridTable::assignRows(const std::vector<std::vector<std::string>>& rows) {
    // cols starts at 1, so an empty list still gives a one-column table. bytes sums the texts so
    // that reserveText can size the block before the cells are written.
    std::size_t cols = 1, bytes = 0;
    for (const auto& r : rows) {
        cols = r.size() > cols ? r.size() : cols;
        for (const std::string& cell : r) bytes += cell.size();
    }
    reset(static_cast<int>(cols), static_cast<int>(rows.size()));
    reserveText(bytes);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c) setCell(static_cast<int>(c), static_cast<int>(r), rows[r][c]);
}

CellTexts GridTable::rowCells(int row, int firstCol) const {
    // A firstCol at or past the last column gives an empty range; otherwise index checks the row
    // and column and throws when they are outside.
    if (firstCol >= m_cols) return {};
    return {m_slots.data() + index(firstCol, row), m_texts.data(), static_cast<std::size_t>(m_cols - firstCol)};
}

void GridTable::reset(int cols, int rows) {
    cols = cols < 1 ? 1 : cols;
    rows = rows < 1 ? 1 : rows;
    const std::size_t n = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
    // One large grid read after another must not pin the larger one's memory for good.
    if (m_slots.capacity() / 2 > n)
        m_slots = Slots(n, 0);
    else
        m_slots.assign(n, 0);
    m_texts = Texts();
    m_unusedBytes = 0;
    m_cols = cols;
    m_rows = rows;
}

void GridTable::moveCellsFrom(GridTable& from, std::span<const int> cols, std::span<const int> rows, int toCol,
                              int toRow) {
    if (&from == this || !increasingInside(cols, from.m_cols) || !increasingInside(rows, from.m_rows) || toCol < 0 ||
        toRow < 0 || static_cast<std::size_t>(toCol) + cols.size() > static_cast<std::size_t>(m_cols) ||
        static_cast<std::size_t>(toRow) + rows.size() > static_cast<std::size_t>(m_rows))
        throw std::out_of_range("grid rows or columns to move");
    // This table's own block is replaced by from's, so every slot is cleared first. A slot kept
    // from before would point into the wrong block.
    std::fill(m_slots.begin(), m_slots.end(), 0);
    m_texts = std::move(from.m_texts);
    from.m_texts = Texts();
    std::uint64_t moved = 0;
    int to = toRow;
    for (const int r : rows) {
        int toC = toCol;
        for (const int c : cols) {
            const std::uint64_t slot = from.m_slots[from.index(c, r)];
            m_slots[index(toC++, to)] = slot;
            // `moved` adds up the bytes of the cells taken. The rest of the taken block becomes
            // unused, so compaction can trim the texts of from's cells that were not moved.
            moved += storedBytes(slot, m_texts.data());
        }
        ++to;
    }
    // from's texts are gone, so its slots must all be empty as well.
    std::fill(from.m_slots.begin(), from.m_slots.end(), 0);
    from.m_unusedBytes = 0;
    m_unusedBytes = m_texts.size() - moved;
    compactIfWasteful();
}

bool GridTable::operator==(const GridTable& other) const {
    // Texts are compared rather than slots, so tables holding the same texts at different offsets
    // are equal.
    if (m_cols != other.m_cols || m_rows != other.m_rows) return false;
    for (std::size_t i = 0; i < m_slots.size(); ++i)
        if (cell_slot::text(m_slots[i], m_texts.data()) != cell_slot::text(other.m_slots[i], other.m_texts.data()))
            return false;
    return true;
}

} // namespace quillory::merge
