// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A file whose bytes are the fuzzer's input, for the readers that take a ReadableFile.

#include "log/log_format.h"
#include "text/error.h"

#include <cstring>
#include <span>
#include <string_view>

namespace quillory::fuzz {

class MemoryFile final : public log::ReadableFile {
public:
    explicit MemoryFile(std::string_view bytes) : m_bytes(bytes) {}
    std::uint64_t size() const override { return m_bytes.size(); }
    void readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        if (offset > m_bytes.size() || out.size() > m_bytes.size() - offset)
            throw FileError("read past the end", ErrorCode::FileUnreadable);
        if (!out.empty()) std::memcpy(out.data(), m_bytes.data() + offset, out.size());
    }

private:
    std::string_view m_bytes;
};

} // namespace quillory::fuzz
