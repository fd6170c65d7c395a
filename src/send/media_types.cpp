// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/media_types.h"

#include "text/charset_detect.h"
#include "text/file_io.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace quillory::send {

namespace {

// Lowers ASCII letters only; every other byte is kept, so extensions are compared byte for byte
// apart from A to Z.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The carriage return counts as a blank, so a table with CR LF line ends loses the CR at each
// line's end instead of keeping it in the last word.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The kinds people attach most, for systems without a table (Windows) or with a small one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 34> builtIn{{
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ics", "text/calendar"},
    {"vcf", "text/vcard"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"pdf", "application/pdf"},
    {"rtf", "application/rtf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"7z", "application/x-7z-compressed"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"eml", "message/rfc822"},
}};

} // namespace

// Only fills the map; entries added later by addTable replace these by assignment.
MediaTypes::MediaTypes() {
    for (const auto& [ext, type] : builtIn) m_byExtension.emplace(ext, type);
}

MediaTypes MediaTypes::fromFile(const std::string& path) {
    MediaTypes types;
    try {
        // readFile throws before addTable runs, so an unreadable file adds nothing and the
        // built-in entries stay whole.
        types.addTable(text::readFile(path));
    } catch (const std::exception&) {
        // No system table: the built-in one serves.
    }
    return types;
}

// Each line is cut at '#', split at blanks, and read as a type followed by its extensions. A later
// line overrides an earlier one and the built-in table. For example, "Image/JPEG jpeg JPG" maps
// both "jpeg" and "jpg" to "image/jpeg".
void MediaTypes::addTable(std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line break takes the whole rest, and emptying the text ends the
        // loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::vector<std::string_view> words;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && isBlank(line[i])) ++i;
            const std::size_t start = i;
            while (i < line.size() && !isBlank(line[i])) ++i;
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        // A line with a type but no extension, or whose first word holds no '/', adds nothing.
        if (words.size() < 2 || words[0].find('/') == std::string_view::npos) continue;
        for (std::size_t w = 1; w < words.size(); ++w) m_byExtension[lowered(words[w])] = lowered(words[0]);
    }
}

std::string MediaTypes::typeOf(std::string_view fileName) const {
    const std::size_t dot = fileName.rfind('.');
    const std::size_t slash = fileName.find_last_of("/\\");
    // A dot before the last slash or backslash belongs to a folder name, and a trailing dot leaves
    // an empty extension. For example, "a.b/readme" and "note." both get the fallback type.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) || dot + 1 == fileName.size())
        return "application/octet-stream";
    const auto found = m_byExtension.find(lowered(fileName.substr(dot + 1)));
    return found == m_byExtension.end() ? "application/octet-stream" : found->second;
}

namespace {

bool isAscii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Well-formed lead and continuation bytes; a charset label needs no more than that.
bool isUtf8(std::string_view bytes) {
    // Rejects 0xC0, 0xC1, bytes from 0xF5 up, and a stray continuation byte (0x80 to 0xBF) where a
    // lead byte should be. Overlong and surrogate forms after E0, ED or F4 are not checked.
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t more = 0;
        if (c >= 0xC2 && c <= 0xDF)
            more = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            more = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            more = 3;
        else if (c >= 0x80)
            return false;
        // Since i is less than the size, size - i - 1 cannot wrap. A lead byte 0xC3 as the last
        // byte needs one more byte than is left, so the text is not UTF-8.
        if (more > bytes.size() - i - 1) return false;
        for (std::size_t k = 1; k <= more; ++k)
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
        i += more + 1;
    }
    return true;
}

} // namespace

std::string attachmentContentType(const MediaTypes& types, std::string_view fileName, std::string_view contents,
                                  std::string_view codePageCharset) {
    std::string type = types.typeOf(fileName);
    // Only text types get a charset; other types are returned unchanged.
    if (type.rfind("text/", 0) != 0) return type;
    if (isAscii(contents)) return type + "; charset=us-ascii";
    if (isUtf8(contents)) return type + "; charset=utf-8";
    // A file from a Windows desk in another page than ours: a label naming the wrong page
    // turns every letter into another one, so a page we cannot tell gets no label at all.
    const text::CodePageGuess guess = text::guessCodePage(contents);
    if (guess.confident) return type + "; charset=" + guess.page->name();
    // The bytes are neither ASCII nor UTF-8. A single-byte code page is a fitting label for them,
    // but a UTF-8 code page is not, so under UTF-8 the type goes without a label.
    if (codePageCharset != "utf-8") return type + "; charset=" + std::string(codePageCharset);
    return type;
}

} // namespace quillory::send
