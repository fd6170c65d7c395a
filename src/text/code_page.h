// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program keeps all text as bytes in one code page: UTF-8, or one of the Windows
// single-byte code pages the user may choose. Conversion to Unicode happens only at the
// boundary with the windows and the system, through these functions.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::text {

inline constexpr int utf8CodePageNumber = 65001;

class CodePage final {
public:
    static const CodePage& windows1252();
    static const CodePage& utf8();
    // The page with this Windows number (65001 for UTF-8), or null for a number that is not
    // among the choices or that this system cannot convert.
    static const CodePage* byNumber(int number);
    // The numbers a user can choose, UTF-8 first.
    static const std::vector<int>& choices();
    // The system's own: UTF-8 wherever the system's character set is UTF-8 (every system
    // this program runs on but Windows with an ANSI code page), otherwise that code page.
    static int systemNumber();

    // The code page the user chose (the system's by default): what every file, window and
    // message of this process is read and written in. Set once the settings are known.
    static const CodePage& current();
    static void setCurrent(const CodePage& page);

    int number() const { return m_number; }
    bool isUtf8() const { return m_number == utf8CodePageNumber; }
    // The charset name messages declare ("utf-8", "windows-1250", ...).
    const char* name() const { return m_name; }
    // What the Options dialog shows: "Unicode (UTF-8)", "1250 (Central European)".
    std::string displayName() const;

    // Unicode code point of a byte of a single-byte page. Bytes the page leaves undefined map
    // to the C1 control of the same number, or above 0x9F to a private-use character, so every
    // byte survives a round trip. (For UTF-8: the byte itself below 0x80, else U+FFFD.)
    char32_t toUnicode(unsigned char b) const { return m_toUnicode[b]; }

    std::string toUtf8(std::string_view bytes) const;
    // Converts UTF-8 to the code page; invalid sequences and characters the page lacks become
    // '?'. `replaced`, when given, receives how many characters were replaced.
    std::string fromUtf8(std::string_view utf8, std::size_t* replaced = nullptr) const;
    std::u16string toUtf16(std::string_view bytes) const;
    std::string fromUtf16(std::u16string_view utf16, std::size_t* replaced = nullptr) const;
    // Appends one code point in the page ('?' and false when it lacks it).
    bool append(std::string& out, char32_t cp) const;

    // Text this program stored in a file (a log, a job, the settings) under whatever code page
    // was chosen then. Under UTF-8 a string that is not valid UTF-8 was written by an earlier
    // version in Windows-1252 and is read as such; otherwise the bytes are taken as they are.
    std::string fromStored(std::string bytes) const;
    bool needsStoredConversion(std::string_view bytes) const { return isUtf8() && !validUtf8(bytes); }

    // Lower case of each character, as Unicode maps it (used for paths and file extensions).
    unsigned char toLower(unsigned char b) const { return m_lower[b]; }
    std::string toLower(std::string_view s) const;
    // Equal after the lower-case mapping: how paths are compared (they name files on a system
    // that ignores case).
    bool equalsIgnoringCase(std::string_view a, std::string_view b) const;

    // Characters, not bytes: how many a text holds, and where the first `count` of them end.
    std::size_t characterCount(std::string_view s) const;
    std::size_t prefixBytes(std::string_view s, std::size_t count) const;
    // Bytes of the character that starts at s[i] (1 in a single-byte page and for a stray byte).
    std::size_t characterLength(std::string_view s, std::size_t i) const;
    // The longest prefix of at most `maxBytes` bytes that ends between characters.
    std::size_t fitBytes(std::string_view s, std::size_t maxBytes) const;

    static bool validUtf8(std::string_view s);

private:
    CodePage() = default;
    static CodePage singleByte(int number, const char* name);
    int m_number = 0;
    const char* m_name = "";
    std::array<char32_t, 256> m_toUnicode{};
    std::array<unsigned char, 256> m_lower{};
    std::vector<std::pair<char32_t, unsigned char>> m_fromUnicode; // high half, sorted
};

// Makes a page current for one scope (tests and one-off conversions), then restores.
class ScopedCodePage final {
public:
    explicit ScopedCodePage(const CodePage& page) : m_previous(CodePage::current()) { CodePage::setCurrent(page); }
    ~ScopedCodePage() { CodePage::setCurrent(m_previous); }
    ScopedCodePage(const ScopedCodePage&) = delete;
    ScopedCodePage& operator=(const ScopedCodePage&) = delete;

private:
    const CodePage& m_previous;
};

// UTF-8 building blocks.
void appendUtf8(std::string& out, char32_t cp);
// Decodes one UTF-8 sequence at s[i] and advances i past it; an invalid sequence yields
// nothing and advances one byte.
std::optional<char32_t> decodeUtf8(std::string_view s, std::size_t& i);

// ASCII-only case folding: 'a'..'z' become 'A'..'Z', nothing else changes. Token names
// match headings this way, so accented letters must agree exactly.
constexpr char asciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string asciiUpper(std::string_view s);
bool equalsAsciiCaseInsensitive(std::string_view a, std::string_view b);
// Two rules that sort characters by their Unicode category, each with its own list.
// Whole words in a search: letters, marks and numbers of any script make them up.
bool isWordCharacter(char32_t c);
// What an international domain name may hold besides ASCII letters, digits, hyphens and dots:
// letters, marks that do not enclose, decimal digits and the joiners some scripts need. IDNA
// mapping would quietly drop or change anything else, and the mail would go to another domain.
bool isDomainCharacter(char32_t c);

// Whether `text` starts with `prefix`, ASCII letters in either case ("HTTPS://" starts with "https://").
bool startsWithAsciiCaseInsensitive(std::string_view text, std::string_view prefix);

} // namespace quillory::text
