// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The zip container and the XML parts of .xlsx and .ods workbooks, read in bounded pieces: a
// zip bomb or a part far larger than a worksheet can be is refused before it costs memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillory::merge {

// More than any real workbook part unpacks to, and few seconds of work.
inline constexpr std::uint64_t maxUnpackedBytes = 512ull * 1024 * 1024;

class ZipArchive final {
public:
    // Throws WorkbookError when `bytes` is no zip archive (`notZip` is the reason given then).
    ZipArchive(std::string_view bytes, const std::string& notZip);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Entry names match without regard to case when no entry has the very name.
    bool has(const std::string& name) const;
    // Hands the entry's unpacked bytes to `sink` in pieces. Every entry read counts against
    // maxUnpackedBytes together; the sizes the archive states are checked against the file.
    void read(const std::string& name, const std::function<void(std::string_view)>& sink);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// One element event of a streamed XML part. Names are local names (the prefix is dropped:
// the formats fix the prefixes in practice but not in principle).
struct XmlAttributes {
    const char** pairs; // name, value, ..., nullptr
    // The value of the attribute with this local name, or nullptr.
    const char* get(std::string_view localName) const;
};

class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view name, const XmlAttributes& attrs) = 0;
    virtual void end(std::string_view name) = 0;
    virtual void text(std::string_view utf8) = 0;
};

// Parses the entry `part` of `zip` into `handler`. Exceptions thrown by the handler pass
// through; malformed XML and any document type declaration fail with WorkbookError.
void parseXmlPart(ZipArchive& zip, const std::string& part, XmlHandler& handler);

// The parsers under parseXmlPart, on a whole document handed over in pieces of `piece` bytes
// (for tests and fuzzing): Any chooses as parseXmlPart does (the fast one for UTF-8), Fast and
// Expat force one.
enum class XmlParserKind { Any, Fast, Expat };
void parseXmlText(std::string_view xml, XmlHandler& handler, XmlParserKind kind, std::size_t piece = 65536);

} // namespace quillory::merge
