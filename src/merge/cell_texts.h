// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A read-only run of cell texts: one row of a GridTable, or strings held elsewhere (a logged
// line's cells, a heading list). The template engine and every reader of a row take this, so
// they work the same on a grid and on a log.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::merge {

// Where a GridTable keeps one cell: 40 bits of offset into the table's text and 24 bits of
// length. A text of longLength bytes or more stores its length in the eight bytes before it.
namespace cell_slot {
inline constexpr int offsetBits = 40;
inline constexpr std::uint64_t offsetMask = (std::uint64_t{1} << offsetBits) - 1;
inline constexpr std::uint64_t longLength = 0xFFFFFF;

inline std::string_view text(std::uint64_t slot, const char* texts) {
    const std::uint64_t offset = slot & offsetMask;
    std::uint64_t length = slot >> offsetBits;
    if (length == longLength) std::memcpy(&length, texts + offset - sizeof length, sizeof length);
    return {texts + offset, static_cast<std::size_t>(length)};
}
} // namespace cell_slot

class CellTextIterator;

class CellTexts final {
public:
    using iterator = CellTextIterator;

    CellTexts() = default;
    CellTexts(std::span<const std::string> strings) : m_strings(strings.data()), m_size(strings.size()) {}
    CellTexts(const std::vector<std::string>& strings) : CellTexts(std::span<const std::string>(strings)) {}
    // Cells of a table: `count` slots over the table's text.
    CellTexts(const std::uint64_t* slots, const char* texts, std::size_t count)
        : m_slots(slots), m_texts(texts), m_size(count) {}

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::string_view operator[](std::size_t i) const {
        return m_strings ? std::string_view(m_strings[i]) : cell_slot::text(m_slots[i], m_texts);
    }
    std::string_view front() const { return (*this)[0]; }
    std::string_view back() const { return (*this)[m_size - 1]; }
    iterator begin() const;
    iterator end() const;

    // The texts as strings of their own, for keeping beyond the source's life.
    std::vector<std::string> strings() const;

private:
    const std::string* m_strings = nullptr;
    const std::uint64_t* m_slots = nullptr;
    const char* m_texts = nullptr;
    std::size_t m_size = 0;
};

class CellTextIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    CellTextIterator() = default;
    CellTextIterator(const CellTexts& owner, std::size_t i) : m_owner(owner), m_i(i) {}
    std::string_view operator*() const { return m_owner[m_i]; }
    std::string_view operator[](difference_type n) const { return m_owner[m_i + static_cast<std::size_t>(n)]; }
    CellTextIterator& operator++() { ++m_i; return *this; }
    CellTextIterator operator++(int) { CellTextIterator old = *this; ++m_i; return old; }
    CellTextIterator& operator--() { --m_i; return *this; }
    CellTextIterator operator--(int) { CellTextIterator old = *this; --m_i; return old; }
    CellTextIterator& operator+=(difference_type n) { m_i += static_cast<std::size_t>(n); return *this; }
    CellTextIterator& operator-=(difference_type n) { m_i -= static_cast<std::size_t>(n); return *this; }
    friend CellTextIterator operator+(CellTextIterator it, difference_type n) { return it += n; }
    friend CellTextIterator operator+(difference_type n, CellTextIterator it) { return it += n; }
    friend CellTextIterator operator-(CellTextIterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const CellTextIterator& a, const CellTextIterator& b) {
        return static_cast<difference_type>(a.m_i) - static_cast<difference_type>(b.m_i);
    }
    friend bool operator==(const CellTextIterator& a, const CellTextIterator& b) { return a.m_i == b.m_i; }
    friend bool operator<(const CellTextIterator& a, const CellTextIterator& b) { return a.m_i < b.m_i; }
    friend bool operator>(const CellTextIterator& a, const CellTextIterator& b) { return a.m_i > b.m_i; }
    friend bool operator<=(const CellTextIterator& a, const CellTextIterator& b) { return a.m_i <= b.m_i; }
    friend bool operator>=(const CellTextIterator& a, const CellTextIterator& b) { return a.m_i >= b.m_i; }

private:
    // A copy, not a pointer: an iterator outlives the temporary list it came from.
    CellTexts m_owner;
    std::size_t m_i = 0;
};

inline CellTexts::iterator CellTexts::begin() const { return {*this, 0}; }
inline CellTexts::iterator CellTexts::end() const { return {*this, m_size}; }
inline std::vector<std::string> CellTexts::strings() const { return {begin(), end()}; }

} // namespace quillory::merge
