// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Little-endian integers from the bytes of a binary workbook, as its formats store them.

#include <cstdint>

namespace quillory::merge {

inline std::uint16_t le16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}
inline std::uint32_t le32(const char* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
inline std::uint64_t le64(const char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

} // namespace quillory::merge
