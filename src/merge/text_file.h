// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Bytes of a text file on their way to the program's code page, and the two ways the program
// cuts text into lines.

#include "merge/user_message.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::text {
class CodePage;
}

namespace quillory::merge {

struct DecodedText {
    std::string text;
    std::size_t replaced = 0; // characters the code page lacks, now '?'
    // Under UTF-8, the page the lines that were not UTF-8 were read in; null when all were.
    const text::CodePage* legacyPage = nullptr;
    // Whether that page was told (or recognised with confidence) rather than a guess.
    bool legacyPageSure = true;
};

// How text without a byte-order mark is taken.
enum class UnmarkedText {
    // Files from other programs: bytes that are valid UTF-8 and not all ASCII come from a
    // Unicode editor.
    MayBeUtf8,
    // The program's own files, written in the code page: code-page text can happen to form
    // valid UTF-8 ("\xC9\xA0" is "É" and a no-break space), so only a mark says otherwise.
    CodePage,
};

// A UTF-8 or UTF-16 byte-order mark, or for MayBeUtf8 bytes that are valid UTF-8 and not all
// ASCII, mean the text is Unicode: it is converted to the code page and the mark dropped.
// Anything else is taken as code-page text unchanged, except under UTF-8: there the lines that
// are not UTF-8 are read in `legacyPage` when given, else in the page recognised from them.
DecodedText decodeText(std::string bytes, UnmarkedText unmarked = UnmarkedText::MayBeUtf8,
                       const text::CodePage* legacyPage = nullptr);

// The information box that reports characters lost in the conversion; none when nothing was lost.
// `source` names where the text came from ("the file", "the clipboard").
std::optional<UserMessage> replacedCharactersMessage(std::size_t replaced, std::string_view source = "the file");

// The page a file that was not UTF-8 was read in, told to the user with a way to choose another.
struct LegacyPageRead {
    int page = 0;      // the Windows number
    bool sure = true;  // false: a guess the user is to confirm
};
std::optional<LegacyPageRead> legacyPageRead(const DecodedText& decoded);
// "<path>\n\rread as Windows-1251 (Cyrillic)", and for a guess the question to confirm it.
UserMessage legacyPageMessage(const std::string& path, const LegacyPageRead& read);

// NUL bytes never occur in text; a file holding them is something else opened by mistake.
bool holdsBinaryData(std::string_view text);

enum class LineBreaks {
    // Delimited grid files and job files: LF or CR LF ends a line, a CR that is not followed
    // by LF is dropped, character 26 ends the text.
    FileLines,
    // Template text and clipboard text: CR LF, CR and LF each end a line.
    AnyBreak,
};

// Walks the lines of a text one at a time. The last line counts even without a line end;
// text that ends with a line end has no empty line after it. Nothing is kept per line, so a
// text of millions of empty lines costs no more than the text itself.
class LineReader final {
public:
    LineReader(std::string_view text, LineBreaks rules);
    // The next line, or nothing at the end. The view lasts until the next call.
    std::optional<std::string_view> next();
    // Where the next line starts in text().
    std::size_t position() const { return m_pos; }
    // The text the lines come from (for FileLines, cut at character 26).
    std::string_view text() const { return m_text; }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
    LineBreaks m_rules;
    std::string m_cleaned; // the current line without its lone CRs
};

// The same text with every line break written as CR LF.
std::string withCrLfLineBreaks(std::string_view text);

} // namespace quillory::merge
