// SPDX-License-Identifier: GPL-3.0-or-later
#include "browser/search_fold.h"

#include "text/code_page.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace quillory::browser {

namespace {

// Length of the well-formed UTF-8 character at the start of `s`, or 0 when there is none.
std::size_t characterLength(std::string_view s) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                                static_cast<utf8proc_ssize_t>(s.size()), &c);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void appendNormalised(std::string_view run, bool caseSensitive, bool ignoreAccents, std::string& out) {
    utf8proc_uint8_t* mapped = nullptr;
    // The library's case folding is the full one (ß to ss); stripping marks decomposes first,
    // so an accented letter loses its accent whichever form it came in.
    const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                        (caseSensitive ? 0 : UTF8PROC_CASEFOLD) |
                                                        (ignoreAccents ? UTF8PROC_STRIPMARK : 0));
    const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()),
                                            static_cast<utf8proc_ssize_t>(run.size()), &mapped, options);
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    if (n < 0) {
        out.append(run); // not reached for well-formed text; keep the bytes rather than lose them
        return;
    }
    out.append(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
}

bool joinsThePrevious(char32_t c) {
    if (c < 0x300) return false;
    if ((c >= 0x1161 && c <= 0x1175) || (c >= 0x11A8 && c <= 0x11C2)) return true; // Hangul vowels and finals
    const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
    return p->combining_class != 0 || (p->comb_index != UINT16_MAX && p->comb_index >= 0x8000);
}

} // namespace

char32_t simpleCaseFold(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
    utf8proc_int32_t folded[8];
    int boundary = 0;
    const utf8proc_ssize_t n =
        utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), folded, 8, UTF8PROC_CASEFOLD, &boundary);
    if (n == 1) return static_cast<char32_t>(folded[0]);
    // The library's table is the full folding; where it gives several characters the simple
    // folding is the lower-case letter, except for the capital I with a dot, which has none.
    if (c == 0x130) return c;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

void appendFolded(std::string_view utf8, bool caseSensitive, std::string& out, bool ignoreAccents) {
    if (isAscii(utf8)) {
        const std::size_t at = out.size();
        out.append(utf8);
        if (!caseSensitive)
            for (std::size_t i = at; i < out.size(); ++i)
                if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
        return;
    }
    // Well-formed runs are normalised and folded; a stray byte is kept and splits them.
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t n = characterLength(utf8.substr(i));
        if (n > 0) {
            i += n;
            continue;
        }
        if (i > runStart) appendNormalised(utf8.substr(runStart, i - runStart), caseSensitive, ignoreAccents, out);
        out.push_back(utf8[i]);
        runStart = ++i;
    }
    if (i > runStart) appendNormalised(utf8.substr(runStart, i - runStart), caseSensitive, ignoreAccents, out);
}

std::string foldedText(std::string_view codePageText, bool caseSensitive, bool ignoreAccents) {
    std::string out;
    if (isAscii(codePageText))
        appendFolded(codePageText, caseSensitive, out, ignoreAccents);
    else
        appendFolded(text::CodePage::current().toUtf8(codePageText), caseSensitive, out, ignoreAccents);
    return out;
}

bool startsCleanly(std::string_view utf8) {
    if (isAscii(utf8)) return true;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t n = characterLength(utf8.substr(i));
        if (n == 0) return false;
        i += n;
    }
    if (utf8.empty() || static_cast<unsigned char>(utf8[0]) < 0x80) return true;
    const char32_t first = characterAt(utf8, 0);
    return !joinsThePrevious(first) && !joinsThePrevious(simpleCaseFold(first));
}

char32_t characterAt(std::string_view utf8, std::size_t at) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data() + at),
                                                static_cast<utf8proc_ssize_t>(utf8.size() - at), &c);
    return n > 0 ? static_cast<char32_t>(c) : static_cast<unsigned char>(utf8[at]);
}

char32_t characterBefore(std::string_view utf8, std::size_t at) {
    // The lead byte lies at most three continuation bytes back.
    std::size_t start = at - 1;
    while (start > 0 && at - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80)
        --start;
    if (characterLength(utf8.substr(start, at - start)) == at - start) return characterAt(utf8, start);
    return static_cast<unsigned char>(utf8[at - 1]);
}

} // namespace quillory::browser
