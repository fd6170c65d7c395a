// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/charset_detect.h"

#include <uchardet/uchardet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace quillory::text {

namespace {

// Enough lines for the detector's statistics to settle; reading further costs time on a
// large grid and changes no answer.
constexpr std::size_t sampleLimit = 16 * 1024;
// Fewer letters than this outside ASCII are a name or two, which several pages read as letters;
// the detector has no measure of its own certainty to ask instead.
constexpr std::size_t minimumHighBytes = 6;

struct Mapping {
    const char* detected;
    int page;
    bool sameLetters; // the detected set places its letters where the Windows page does
};

// The detector names ISO sets when a text has no byte in 0x80-0x9F. Where the ISO set puts
// its letters at the Windows page's positions the answer stands; ISO-8859-2 does not (ą, ś
// and ź sit elsewhere in 1250), so it only suggests.
constexpr std::array<Mapping, 16> kMappings{{
    {"WINDOWS-1250", 1250, true},  {"ISO-8859-2", 1250, false},  {"WINDOWS-1251", 1251, true},
    {"WINDOWS-1252", 1252, true},  {"ISO-8859-1", 1252, true},   {"ISO-8859-15", 1252, true},
    {"WINDOWS-1253", 1253, true},  {"ISO-8859-7", 1253, true},   {"WINDOWS-1254", 1254, true},
    {"ISO-8859-9", 1254, true},    {"WINDOWS-1255", 1255, true}, {"ISO-8859-8", 1255, true},
    {"WINDOWS-1256", 1256, true},  {"WINDOWS-1257", 1257, true}, {"WINDOWS-1258", 1258, true},
    {"TIS-620", 874, true},
}};

struct DetectorDeleter {
    void operator()(uchardet* d) const { uchardet_delete(d); }
};

// Eight bytes at a time: most lines of a large grid are ASCII but for a name or two.
bool holdsHighByte(std::string_view line) {
    std::size_t i = 0;
    for (; i + 8 <= line.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, line.data() + i, 8);
        if (word & 0x8080808080808080ULL) return true;
    }
    for (; i < line.size(); ++i)
        if (static_cast<unsigned char>(line[i]) >= 0x80) return true;
    return false;
}

// A byte the page leaves undefined reads as a C1 control or a private-use character.
bool undefinedIn(const CodePage& page, unsigned char b) {
    const char32_t u = page.toUnicode(b);
    return (u >= 0x80 && u <= 0x9F) || (u >= 0xE000 && u <= 0xF8FF);
}

} // namespace

CodePageGuess guessCodePage(std::string_view bytes) {
    std::array<bool, 256> seen{};
    std::string sample;
    std::size_t highBytes = 0;
    // The sample's bytes decide both the answer and its certainty: the rest of a large file
    // would cost reading time and change neither.
    for (std::size_t start = 0; start < bytes.size() && sample.size() < sampleLimit;) {
        std::size_t end = bytes.find('\n', start);
        end = end == std::string_view::npos ? bytes.size() : end + 1;
        const std::string_view line = bytes.substr(start, end - start);
        start = end;
        if (!holdsHighByte(line)) continue;
        for (const char c : line) {
            const auto b = static_cast<unsigned char>(c);
            if (b >= 0x80) {
                seen[b] = true;
                ++highBytes;
            }
        }
        sample.append(line);
    }

    CodePageGuess guess{&CodePage::windows1252(), false};
    const std::unique_ptr<uchardet, DetectorDeleter> detector(uchardet_new());
    if (!detector || sample.empty()) return guess;
    if (uchardet_handle_data(detector.get(), sample.data(), sample.size()) != 0) return guess;
    uchardet_data_end(detector.get());
    const std::string detected = asciiUpper(uchardet_get_charset(detector.get()));
    for (const Mapping& m : kMappings) {
        if (detected != m.detected) continue;
        const CodePage* page = CodePage::byNumber(m.page);
        if (!page) break;
        guess.page = page;
        guess.confident = m.sameLetters && highBytes >= minimumHighBytes;
        for (int b = 0x80; b < 0x100 && guess.confident; ++b)
            if (seen[b] && undefinedIn(*page, static_cast<unsigned char>(b))) guess.confident = false;
        break;
    }
    return guess;
}

std::string windowsPageName(const CodePage& page) {
    if (page.isUtf8()) return page.displayName();
    return "Windows-" + page.displayName();
}

} // namespace quillory::text
