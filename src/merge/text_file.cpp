// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/text_file.h"

#include "text/charset_detect.h"
#include "text/code_page.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quillory::merge {

namespace {

// Reads each pair of bytes as one 16-bit unit in the order asked for, then lets the current code
// page convert the units and count what it cannot show. A trailing odd byte makes no unit but
// counts as one more replaced character: 5 bytes give 2 units and one extra replacement.
DecodedText fromUtf16(std::string_view bytes, bool bigEndian) {
    std::u16string units(bytes.size() / 2, u'\0');
    for (std::size_t k = 0; k < units.size(); ++k) {
        const auto b0 = static_cast<unsigned char>(bytes[2 * k]);
        const auto b1 = static_cast<unsigned char>(bytes[2 * k + 1]);
        units[k] = static_cast<char16_t>(bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0));
    }
    DecodedText out;
    out.text = text::CodePage::current().fromUtf16(units, &out.replaced);
    if (bytes.size() % 2 != 0) ++out.replaced; // half a character at the end
    return out;
}

// Text that is not UTF-8 under the UTF-8 code page: a Windows program wrote it in the page
// of its desk. Taken line by line, so a file that is UTF-8 but for a stray line keeps the
// rest as written.
std::string fromLegacyLines(std::string_view b, const text::CodePage& page) {
    // The current page only decides which lines need converting; `page` is the one that converts
    // them.
    const text::CodePage& cp = text::CodePage::current();
    std::string out;
    out.reserve(b.size() + b.size() / 8);
    // Each line keeps its own LF, so the pieces join back with every line break unchanged. A last
    // line without LF runs to the end of the text.
    for (std::size_t start = 0; start < b.size();) {
        std::size_t end = b.find('\n', start);
        end = end == std::string_view::npos ? b.size() : end + 1;
        const std::string_view line = b.substr(start, end - start);
        // A line the current page needs no conversion for is copied byte for byte, so a stray
        // legacy line leaves its neighbours untouched.
        if (cp.needsStoredConversion(line))
            out += page.toUtf8(line);
        else
            out += line;
        start = end;
    }
    return out;
}

} // namespace

// Byte-order marks are tested before UTF-8 validity. A UTF-8 mark is itself valid UTF-8, so
// testing validity first would keep the mark in the text under a UTF-8 page.
DecodedText decodeText(std::string bytes, UnmarkedText unmarked, const text::CodePage* legacyPage) {
    const text::CodePage& cp = text::CodePage::current();
    const std::string_view b(bytes);
    if (b.starts_with("\xEF\xBB\xBF")) {
        DecodedText out;
        // Text after a UTF-8 mark is converted even if part of it is not valid UTF-8; the
        // conversion counts what it replaces.
        out.text = cp.fromUtf8(b.substr(3), &out.replaced);
        return out;
    }
    if (b.starts_with("\xFF\xFE")) return fromUtf16(b.substr(2), false);
    if (b.starts_with("\xFE\xFF")) return fromUtf16(b.substr(2), true);
    if (text::CodePage::validUtf8(b)) {
        // Under a single-byte page the program's own files are that page's bytes, which can
        // happen to form UTF-8 ("\xC9\xA0" is "É" and a no-break space in 1252).
        if (cp.isUtf8() || unmarked == UnmarkedText::CodePage) return DecodedText{std::move(bytes), 0};
        DecodedText out;
        out.text = cp.fromUtf8(b, &out.replaced);
        return out;
    }
    // Invalid UTF-8 under a UTF-8 page: a page that is given, and is not UTF-8 itself, is used as
    // told, and legacyPageSure keeps its default true. Otherwise the page is guessed, and the
    // guess says how sure it is.
    if (cp.isUtf8()) {
        DecodedText out;
        out.legacyPage = legacyPage;
        if (!legacyPage || legacyPage->isUtf8()) {
            const text::CodePageGuess guess = text::guessCodePage(b);
            out.legacyPage = guess.page;
            out.legacyPageSure = guess.confident;
        }
        out.text = fromLegacyLines(b, *out.legacyPage);
        return out;
    }
    // Under a single-byte page, bytes that are not UTF-8 are already that page's text.
    return DecodedText{std::move(bytes), 0};
}

// Returns nothing when nothing was lost. The wording follows the count: 1 gives "1 character … was
// replaced", 3 give "3 characters … were replaced".
std::optional<UserMessage> replacedCharactersMessage(std::size_t replaced, std::string_view source) {
    if (replaced == 0) return std::nullopt;
    const std::string count = std::to_string(replaced);
    return UserMessage{"", MessageIcon::Information,
                       count + (replaced == 1 ? " character" : " characters") + " of " + std::string(source) +
                           " could not be shown in the code page " + text::CodePage::current().name() +
                           " and " + (replaced == 1 ? "was" : "were") + " replaced by \"?\"."};
}

std::optional<LegacyPageRead> legacyPageRead(const DecodedText& decoded) {
    // A null page means every line was read as UTF-8, so there is nothing to tell.
    if (!decoded.legacyPage) return std::nullopt;
    return LegacyPageRead{decoded.legacyPage->number(), decoded.legacyPageSure};
}

UserMessage legacyPageMessage(const std::string& path, const LegacyPageRead& read) {
    // A page number the program does not know is shown as the bare number. An unsure read gets the
    // Question icon so that the user can confirm it.
    const text::CodePage* page = text::CodePage::byNumber(read.page);
    const std::string name = page ? text::windowsPageName(*page) : std::to_string(read.page);
    if (read.sure) return {"", MessageIcon::Information, path + pathBreak + "read as " + name};
    return {"", MessageIcon::Question,
            path + pathBreak + "The file is not UTF-8 and its code page could not be told for certain; read as " + name};
}

bool holdsBinaryData(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

LineReader::LineReader(std::string_view text, LineBreaks rules) : m_text(text), m_rules(rules) {
    // The text is cut once, at the first character 26, so next(), position() and text() never see
    // anything after it.
    if (rules == LineBreaks::FileLines)
        if (const auto eof = m_text.find('\x1A'); eof != std::string_view::npos) m_text = m_text.substr(0, eof);
}

std::optional<std::string_view> LineReader::next() {
    if (m_pos >= m_text.size()) return std::nullopt;
    const char* const start = m_text.data() + m_pos;
    const std::size_t left = m_text.size() - m_pos;
    // Any of CR LF, lone CR or lone LF ends a line. CR LF is stepped over as one break, so
    // "a\r\nb" yields "a" and then "b", not an empty line between them. A final break moves m_pos
    // to the end, so no empty line follows it.
    if (m_rules == LineBreaks::AnyBreak) {
        std::size_t i = 0;
        while (i < left && start[i] != '\r' && start[i] != '\n')
            ++i;
        std::size_t step = i;
        if (i < left) step += (start[i] == '\r' && i + 1 < left && start[i + 1] == '\n') ? 2 : 1;
        m_pos += step;
        return std::string_view(start, i);
    }
    // FileLines: only LF ends a line; the CR right before that LF is trimmed here.
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', left));
    std::string_view line(start, nl ? static_cast<std::size_t>(nl - start) : left);
    m_pos += line.size() + (nl ? 1 : 0);
    if (nl && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Any other CR is dropped by copying the line into m_cleaned, which is why the returned view
    // lasts only until the next call: "a\rb\r\n" yields "ab". A last line without LF keeps its
    // final CR until this loop removes it.
    if (std::memchr(line.data(), '\r', line.size()) == nullptr) return line;
    m_cleaned.clear();
    for (char c : line)
        if (c != '\r') m_cleaned.push_back(c);
    return std::string_view(m_cleaned);
}

// CR LF stays one break, while a lone CR and a lone LF each become CR LF. So "a\n\rb", where LF
// comes before CR, becomes "a\r\n\r\nb": two breaks.
std::string withCrLfLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            out.append("\r\n");
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace quillory::merge
