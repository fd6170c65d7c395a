// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/code_page.h"

#include <iconv.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>

namespace quillory::text {

namespace {

// Code points for bytes 0x80 to 0x9F of page 1252, indexed by the byte minus 0x80. singleByte
// builds page 1252 from this table and the identity above 0x9F instead of calling iconv, so
// Windows-1252, the fallback for text that is not valid UTF-8, never fails to build.
constexpr char32_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// One row per page a user can choose: its Windows number, the name stored as the page's m_name,
// the name passed to iconv_open, and the script that displayName puts in parentheses.
struct PageInfo {
    int number;
    const char* mimeName;
    const char* iconvName;
    const char* script;
};

// The order of these rows is the order choices() returns, which keeps UTF-8 first.
constexpr PageInfo kPages[] = {
    {utf8CodePageNumber, "utf-8", "UTF-8", "Unicode"},
    {1250, "windows-1250", "CP1250", "Central European"},
    {1251, "windows-1251", "CP1251", "Cyrillic"},
    {1252, "windows-1252", "CP1252", "Western European"},
    {1253, "windows-1253", "CP1253", "Greek"},
    {1254, "windows-1254", "CP1254", "Turkish"},
    {1255, "windows-1255", "CP1255", "Hebrew"},
    {1256, "windows-1256", "CP1256", "Arabic"},
    {1257, "windows-1257", "CP1257", "Baltic"},
    {1258, "windows-1258", "CP1258", "Vietnamese"},
    {874, "windows-874", "CP874", "Thai"},
};

// Linear search of kPages; the pointer refers to static storage and stays valid. Null for any
// number not in the table.
const PageInfo* infoOf(int number) {
    for (const PageInfo& p : kPages)
        if (p.number == number) return &p;
    return nullptr;
}

// Empty input counts as ASCII. Example: a 13-byte string is tested as one 8-byte word (bytes 0 to
// 7), then bytes 8 to 12 one at a time. memcpy reads the word without needing the data to be
// aligned.
bool allAscii(std::string_view s) {
    // Eight bytes at a time: grid files and logs of many megabytes pass through here.
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

// One byte of a single-byte page through the system's converter; nothing when the page
// leaves the byte undefined.
std::optional<char32_t> convertByte(iconv_t cd, unsigned char b) {
    // Clears any conversion state left from the previous byte, because the same descriptor is
    // reused for all 128 high bytes.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[1] = {static_cast<char>(b)};
    // Room for four UTF-32LE code points, so a byte that expands to more than one still fits and
    // is then rejected by the size check below.
    char32_t out[4] = {};
    char* inPtr = in;
    auto* outPtr = reinterpret_cast<char*>(out);
    std::size_t inLeft = 1, outLeft = sizeof out;
    if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) return std::nullopt;
    // Pages with combining marks hold a base letter back until they see what follows.
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    // Exactly one code point is accepted. A byte that yields none, even after the flush, or yields
    // several counts as undefined.
    if (sizeof out - outLeft != sizeof(char32_t)) return std::nullopt;
    return out[0];
}

// Null until setCurrent is first called. It holds a pointer to whatever reference it was given, so
// that page must outlive its use; the pages from utf8(), windows1252() and byNumber live in
// statics.
std::atomic<const CodePage*>& currentPage() {
    static std::atomic<const CodePage*> page{nullptr};
    return page;
}

// Simple one-to-one mapping; a code point with no lower case comes back unchanged.
char32_t lowerOf(char32_t cp) {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

} // namespace

// Example: U+20AC is below 0x10000, so it takes three bytes: 0xE0|2, 0x80|0x02, 0x80|0x2C, giving
// E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Needs i < s.size(). On any failure it advances exactly one byte, so the following bytes are
// examined again as possible starts of a sequence.
std::optional<char32_t> decodeUtf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return std::nullopt;
    }
    // The last byte of the sequence would be at i + extra, so that index must lie inside s.
    if (i + extra >= s.size()) {
        ++i;
        return std::nullopt;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // The min test rejects overlong forms; for example, C0 80 decodes to 0, which is below 0x80.
    // Surrogates and values beyond 0x10FFFF are rejected too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += extra + 1;
    return cp;
}

// Stricter than decodeUtf8 because it limits the second byte for each lead byte. E0 needs A0 or
// above (no overlong), ED needs 9F or below (no surrogates), F0 needs 90 or above, and F4 needs 8F
// or below (nothing past 0x10FFFF). C0, C1 and F5 to FF are rejected outright. For example, ED A0
// 80 fails. Empty input is valid.
bool CodePage::validUtf8(std::string_view s) {
    if (allAscii(s)) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        int extra;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid.
        if (i + extra >= n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (int k = 2; k <= extra; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

// For numbers other than 1252, the number must be in kPages, because infoOf's result is
// dereferenced.
CodePage CodePage::singleByte(int number, const char* name) {
    CodePage p;
    p.m_number = number;
    p.m_name = name;
    for (int b = 0; b < 0x80; ++b)
        p.m_toUnicode[b] = static_cast<char32_t>(b);
    if (number == 1252) {
        for (int b = 0x80; b < 0x100; ++b)
            p.m_toUnicode[b] = b < 0xA0 ? k1252High[b - 0x80] : static_cast<char32_t>(b);
    } else {
        const iconv_t cd = iconv_open("UTF-32LE", infoOf(number)->iconvName);
        // Without an iconv converter the result is a default page with number 0; byNumber treats
        // that as failure.
        if (cd == reinterpret_cast<iconv_t>(-1)) return CodePage();
        for (int b = 0x80; b < 0x100; ++b) {
            const auto cp = convertByte(cd, static_cast<unsigned char>(b));
            // An undefined byte below 0xA0 keeps its own number as a C1 control; above that it
            // maps into the private-use range. For example, an undefined 0xA5 becomes U+F7A5,
            // which append maps back to 0xA5.
            p.m_toUnicode[b] = cp ? *cp : (b < 0xA0 ? static_cast<char32_t>(b) : 0xF700 + static_cast<char32_t>(b));
        }
        iconv_close(cd);
    }
    // Only the high half is stored, sorted by code point for lower_bound in append. If two bytes
    // share a code point, the pair with the smaller byte sorts first and wins.
    for (int b = 0x80; b < 0x100; ++b)
        p.m_fromUnicode.emplace_back(p.m_toUnicode[b], static_cast<unsigned char>(b));
    std::sort(p.m_fromUnicode.begin(), p.m_fromUnicode.end());
    // This must run after m_fromUnicode is sorted, because append uses it. A lower-case letter the
    // page lacks leaves the byte unchanged; otherwise append writes exactly one byte.
    for (int b = 0; b < 0x100; ++b) {
        p.m_lower[b] = static_cast<unsigned char>(b);
        const char32_t lower = lowerOf(p.m_toUnicode[b]);
        if (lower == p.m_toUnicode[b]) continue;
        std::string one;
        if (p.append(one, lower)) p.m_lower[b] = static_cast<unsigned char>(one[0]);
    }
    return p;
}

// Built once on first use; local statics are initialised without a race.
const CodePage& CodePage::windows1252() {
    static const CodePage cp = singleByte(1252, "windows-1252");
    return cp;
}

// This page has no m_fromUnicode, since append takes its UTF-8 branch. Its byte table folds only A
// to Z, so toLower(unsigned char) on UTF-8 changes ASCII only.
const CodePage& CodePage::utf8() {
    static const CodePage cp = [] {
        CodePage p;
        p.m_number = utf8CodePageNumber;
        p.m_name = "utf-8";
        for (int b = 0; b < 0x100; ++b) {
            p.m_toUnicode[b] = b < 0x80 ? static_cast<char32_t>(b) : 0xFFFD;
            p.m_lower[b] = static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
        }
        return p;
    }();
    return cp;
}

// 65001 and 1252 skip the cache. Other pages are built under the lock, so two first requests build
// a page once. std::map nodes never move, which keeps returned pointers valid. A page iconv could
// not open is cached with number 0, so later calls return null without trying again.
const CodePage* CodePage::byNumber(int number) {
    if (number == utf8CodePageNumber) return &utf8();
    if (number == 1252) return &windows1252();
    const PageInfo* info = infoOf(number);
    if (!info) return nullptr;
    static std::mutex mutex;
    static std::map<int, CodePage> pages;
    const std::lock_guard lock(mutex);
    auto found = pages.find(number);
    if (found == pages.end()) found = pages.emplace(number, singleByte(number, info->mimeName)).first;
    return found->second.m_number == 0 ? nullptr : &found->second;
}

const std::vector<int>& CodePage::choices() {
    static const std::vector<int> numbers = [] {
        std::vector<int> out;
        for (const PageInfo& p : kPages)
            out.push_back(p.number);
        return out;
    }();
    return numbers;
}

int CodePage::systemNumber() {
    // File names, terminals and the desktop speak UTF-8 on every system but Windows.
    return utf8CodePageNumber;
}

// The acquire load pairs with the release store in setCurrent, so a page built on another thread
// is seen complete. Before any setCurrent the system page is used; byNumber(65001) is never null.
const CodePage& CodePage::current() {
    const CodePage* page = currentPage().load(std::memory_order_acquire);
    if (page) return *page;
    const CodePage* system = byNumber(systemNumber());
    return system ? *system : utf8();
}

void CodePage::setCurrent(const CodePage& page) {
    currentPage().store(&page, std::memory_order_release);
}

// Example: page 1251 shows as "1251 (Cyrillic)".
std::string CodePage::displayName() const {
    const PageInfo* info = infoOf(m_number);
    if (isUtf8()) return "Unicode (UTF-8)";
    return std::to_string(m_number) + " (" + (info ? info->script : "") + ")";
}

// For single-byte pages, ASCII passes straight through. Searching with byte 0 finds the first pair
// for cp. Example in 1252: U+00E9 maps to 0xE9, because bytes from 0xA0 up map to themselves.
bool CodePage::append(std::string& out, char32_t cp) const {
    if (isUtf8()) {
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back('?');
            return false;
        }
        appendUtf8(out, cp);
        return true;
    }
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        return true;
    }
    const auto found =
        std::lower_bound(m_fromUnicode.begin(), m_fromUnicode.end(), std::make_pair(cp, static_cast<unsigned char>(0)));
    if (found != m_fromUnicode.end() && found->first == cp) {
        out.push_back(static_cast<char>(found->second));
        return true;
    }
    out.push_back('?');
    return false;
}

std::string CodePage::toUtf8(std::string_view bytes) const {
    if (allAscii(bytes)) return std::string(bytes);
    // Invalid UTF-8 is read as Windows-1252, so the result is always valid UTF-8.
    if (isUtf8()) return validUtf8(bytes) ? std::string(bytes) : windows1252().toUtf8(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (unsigned char b : bytes)
        appendUtf8(out, m_toUnicode[b]);
    return out;
}

std::string CodePage::fromUtf8(std::string_view utf8, std::size_t* replaced) const {
    std::size_t bad = 0;
    std::string out;
    // Copying unchanged is only correct when no byte has to change: the text is ASCII, or both the
    // text and the page are UTF-8.
    if (allAscii(utf8) || (isUtf8() && validUtf8(utf8))) {
        out.assign(utf8);
    } else {
        out.reserve(utf8.size());
        for (std::size_t i = 0; i < utf8.size();) {
            const auto cp = decodeUtf8(utf8, i);
            // decodeUtf8 skipped a single byte, so each bad byte becomes its own '?'. Example
            // under UTF-8: "a\xFFb" gives "a?b" with replaced = 1.
            if (!cp) {
                out.push_back('?');
                ++bad;
            } else if (!append(out, *cp)) {
                ++bad;
            }
        }
    }
    if (replaced) *replaced = bad;
    return out;
}

std::u16string CodePage::toUtf16(std::string_view bytes) const {
    std::u16string out;
    out.reserve(bytes.size());
    if (!isUtf8()) {
        // Every character of a single-byte page lies in the Basic Multilingual Plane.
        for (unsigned char b : bytes) out.push_back(static_cast<char16_t>(m_toUnicode[b]));
        return out;
    }
    // Invalid UTF-8 is read as Windows-1252 throughout, as toUtf8 does.
    if (!validUtf8(bytes)) return windows1252().toUtf16(bytes);
    for (std::size_t i = 0; i < bytes.size();) {
        const char32_t cp = decodeUtf8(bytes, i).value_or(0xFFFD);
        // Example: U+1F600 minus 0x10000 is 0xF600; 0xF600 >> 10 = 0x3D and 0xF600 & 0x3FF =
        // 0x200, giving D83D DE00.
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string CodePage::fromUtf16(std::u16string_view utf16, std::size_t* replaced) const {
    std::string out;
    out.reserve(utf16.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        // Only a high surrogate followed by a low one is combined. A lone surrogate goes to
        // append, which writes '?' and is counted if the page lacks it.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        }
        if (!append(out, cp)) ++bad;
    }
    if (replaced) *replaced = bad;
    return out;
}

std::string CodePage::fromStored(std::string bytes) const {
    // The parameter is returned as it is, so valid text is moved out rather than copied.
    if (needsStoredConversion(bytes)) return windows1252().toUtf8(bytes);
    return bytes;
}

std::string CodePage::toLower(std::string_view s) const {
    // decodeUtf8 cannot fail here because validUtf8 passed. Because lowering is per code point,
    // the result can differ in byte length from s.
    if (isUtf8() && !allAscii(s) && validUtf8(s)) {
        std::string out;
        out.reserve(s.size());
        for (std::size_t i = 0; i < s.size();)
            appendUtf8(out, lowerOf(*decodeUtf8(s, i)));
        return out;
    }
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(m_lower[static_cast<unsigned char>(c)]);
    return out;
}

bool CodePage::equalsIgnoringCase(std::string_view a, std::string_view b) const {
    // Whole lowered strings are compared, because lowering can change the byte length; the
    // byte-by-byte loop below needs equal sizes.
    if (isUtf8() && !(allAscii(a) && allAscii(b))) return toLower(a) == toLower(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (m_lower[static_cast<unsigned char>(a[i])] != m_lower[static_cast<unsigned char>(b[i])]) return false;
    return true;
}

// Counts every byte that is not a continuation byte. The input is not validated. Example: "é" (C3
// A9) counts as 1.
std::size_t CodePage::characterCount(std::string_view s) const {
    if (!isUtf8()) return s.size();
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Stops at the first byte of character count+1, so continuation bytes of the last counted
// character are included. Example: "aéb" with count 2 returns 3. A count past the end returns
// s.size().
std::size_t CodePage::prefixBytes(std::string_view s, std::size_t count) const {
    if (!isUtf8()) return std::min(count, s.size());
    std::size_t i = 0;
    for (std::size_t seen = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (seen == count) break;
        ++seen;
    }
    return i;
}

// Counts the byte at i plus up to three continuation bytes after it. The lead byte itself is not
// checked.
std::size_t CodePage::characterLength(std::string_view s, std::size_t i) const {
    if (!isUtf8()) return 1;
    std::size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80 && n < 4)
        ++n;
    return n;
}

// Here s.size() > maxBytes, so s[maxBytes] exists; stepping back past continuation bytes makes the
// cut fall before a character start. Example: "aé" (61 C3 A9) with maxBytes 2 steps back from A9
// and returns 1.
std::size_t CodePage::fitBytes(std::string_view s, std::size_t maxBytes) const {
    if (s.size() <= maxBytes) return s.size();
    if (!isUtf8()) return maxBytes;
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = asciiUpper(c);
    return out;
}

bool equalsAsciiCaseInsensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
    return true;
}

namespace {

// One bit per utf8proc category value, so every category used must be below 32.
constexpr std::uint32_t categories(std::initializer_list<utf8proc_category_t> list) {
    std::uint32_t set = 0;
    for (const utf8proc_category_t c : list)
        set |= std::uint32_t{1} << c;
    return set;
}

bool inCategories(char32_t c, std::uint32_t set) {
    return ((set >> utf8proc_category(static_cast<utf8proc_int32_t>(c))) & 1u) != 0;
}

// Letters of every kind plus nonspacing and spacing marks: the part both rules share.
constexpr std::uint32_t letterCategories =
    categories({UTF8PROC_CATEGORY_LU, UTF8PROC_CATEGORY_LL, UTF8PROC_CATEGORY_LT, UTF8PROC_CATEGORY_LM,
                UTF8PROC_CATEGORY_LO, UTF8PROC_CATEGORY_MN, UTF8PROC_CATEGORY_MC});

} // namespace

bool isWordCharacter(char32_t c) {
    // ASCII is decided here, so underscore and punctuation are never word characters. Above ASCII,
    // enclosing marks and every kind of number are added.
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return inCategories(c, letterCategories | categories({UTF8PROC_CATEGORY_ME, UTF8PROC_CATEGORY_ND,
                                                          UTF8PROC_CATEGORY_NL, UTF8PROC_CATEGORY_NO}));
}

bool isDomainCharacter(char32_t c) {
    // Format characters (category Cf) hold the joiners; enclosing marks and numbers other than
    // decimal digits are left out.
    return inCategories(c, letterCategories | categories({UTF8PROC_CATEGORY_ND, UTF8PROC_CATEGORY_CF}));
}

bool startsWithAsciiCaseInsensitive(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsAsciiCaseInsensitive(text.substr(0, prefix.size()), prefix);
}

} // namespace quillory::text
