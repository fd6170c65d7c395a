// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Text as the search compares it: UTF-8 in one normalisation form (NFC); unless case matters,
// with every character replaced by its Unicode full case folding, so that "Straße" and
// "STRASSE" or "ﬁle" and "file" are the same; and when accents are to be ignored, without the
// marks of the canonical decomposition, so that "café" is "cafe". Folding works
// character by character, so the folded form of a message is the folded forms of its pieces
// put together, except where a piece starts with a character that joins the one before it
// (a combining mark, say); `startsCleanly` tells which pieces can be folded on their own.

#include <string>
#include <string_view>

namespace quillory::browser {

// Appends the folded form of UTF-8 text to `out`. Bytes that are not UTF-8 are kept as they
// are, each on its own.
void appendFolded(std::string_view utf8, bool caseSensitive, std::string& out, bool ignoreAccents = false);
// Text in the process's code page, converted to UTF-8 and folded.
std::string foldedText(std::string_view codePageText, bool caseSensitive, bool ignoreAccents = false);
// Unicode simple case folding of one character (no Turkic special rule).
char32_t simpleCaseFold(char32_t c);

// False when the UTF-8 text starts with a character that normalisation could join to the
// character before it, or when it is not UTF-8 throughout.
bool startsCleanly(std::string_view utf8);

// The character that ends just before `at` (at > 0) or starts at `at` (at < size) of UTF-8
// text; a byte that is not part of a character stands for itself.
char32_t characterBefore(std::string_view utf8, std::size_t at);
char32_t characterAt(std::string_view utf8, std::size_t at);

inline bool isAscii(std::string_view s) {
    unsigned char any = 0;
    for (const char c : s)
        any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

} // namespace quillory::browser
