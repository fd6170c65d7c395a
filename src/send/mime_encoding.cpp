// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/mime_encoding.h"

#include "text/code_page.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillory::send {
namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";
constexpr std::size_t preferredLineLength = 78;
// Longest run without a space that an unstructured header may carry unencoded: one that fits
// beside "Subject: " within 78 characters. Beyond it the value becomes encoded words, which
// can be folded inside a word.
constexpr std::size_t longestPlainWord = 66;
// Header lines fold only before a space that precedes something other than blanks, never
// inside a run of spaces and tabs (that would leave a line of blanks only), so such a run
// stays on the line before it. Together with the word limit this keeps every line far below
// 998 bytes.
constexpr std::size_t longestPlainBlankRun = 60;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// True when every run of non-spaces and every run of blanks is short enough to fold. Lines
// are folded at spaces only, so a tab counts as part of a word as well as of a blank run.
bool foldable(std::string_view text) {
    std::size_t word = 0, blanks = 0;
    for (char c : text) {
        if (c == ' ') {
            word = 0;
        } else if (++word > longestPlainWord) {
            return false;
        }
        if (!isBlank(c)) {
            blanks = 0;
        } else if (++blanks > longestPlainBlankRun) {
            return false;
        }
    }
    return true;
}

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// Characters that stand for themselves inside a Q-encoded word in any header position.
bool isQLiteral(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
           c == '+' || c == '-' || c == '/';
}

void appendHex(std::string& out, unsigned char c, char prefix) {
    out += prefix;
    out += hexDigits[c >> 4];
    out += hexDigits[c & 0x0F];
}

} // namespace

std::string_view messageCharset() {
    return text::CodePage::current().name();
}

bool isAtext(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '/':
    case '=':
    case '?':
    case '^':
    case '_':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
        return true;
    default:
        return false;
    }
}

bool needsHeaderEncoding(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80 || (isControl(c) && c != '\t')) return true;
    return false;
}

std::string foldLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inBreak = false;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!inBreak) out += ' ';
            inBreak = true;
        } else {
            out += c;
            inBreak = false;
        }
    }
    return out;
}

std::string encodeWords(std::string_view text) {
    const text::CodePage& cp = text::CodePage::current();
    // RFC 2047 allows 75; shorter words fit beside "Subject: " on a 78-character line, and
    // a folded value must not start with its own line break (readers keep that blank).
    static constexpr std::size_t maxWord = 66;
    static constexpr std::string_view suffix = "?=";
    auto qLength = [](std::string_view bytes) {
        std::size_t n = 0;
        for (unsigned char c : bytes)
            n += (c == ' ' || isQLiteral(c)) ? 1 : 3;
        return n;
    };
    auto bLength = [](std::string_view bytes) { return (bytes.size() + 2) / 3 * 4; };
    // Q keeps Latin text legible; Greek or Cyrillic would triple in it and leave a word of
    // ten letters too long for one encoded word, so text far shorter in base64 takes B.
    const bool base64 = bLength(text) * 3 < qLength(text) * 2;
    const std::string prefix = "=?" + std::string(messageCharset()) + (base64 ? "?B?" : "?Q?");
    const std::size_t room = maxWord - prefix.size() - suffix.size();
    auto length = [&](std::string_view bytes) { return base64 ? bLength(bytes) : qLength(bytes); };

    std::string out;
    auto emit = [&](std::string_view bytes) {
        if (!out.empty()) out += ' ';
        out += prefix;
        if (base64) {
            std::string b;
            appendBase64(b, bytes);
            out.append(b, 0, b.size() - (b.empty() ? 0 : 2)); // without its line break
        } else {
            for (unsigned char c : bytes) {
                if (c == ' ')
                    out += '_';
                else if (isQLiteral(c))
                    out += static_cast<char>(c);
                else
                    appendHex(out, c, '=');
            }
        }
        out += suffix;
    };
    // A reader joins adjacent encoded words, but some show a blank between them, and a break
    // inside a word then splits the word ("Ξεν οδοχείο"); so a word ends after a blank of the
    // text wherever one lies in reach, and inside a word of the text only when that word is
    // too long for one encoded word.
    std::size_t begin = 0, afterBlank = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t next = i + cp.characterLength(text, i);
        while (i > begin && length(text.substr(begin, next - begin)) > room) {
            const std::size_t end = afterBlank > begin ? afterBlank : i;
            emit(text.substr(begin, end - begin));
            begin = end;
        }
        if (next == i + 1 && isBlank(text[i])) afterBlank = next;
        i = next;
    }
    if (begin < text.size() || out.empty()) emit(text.substr(begin));
    return out;
}

std::string unstructuredHeaderValue(std::string_view text) {
    bool plain = !needsHeaderEncoding(text) && text.find("=?") == std::string_view::npos && foldable(text);
    // Leading or trailing blanks would be lost to unfolding and trimming by readers.
    if (!text.empty() && (text.front() == ' ' || text.back() == ' ' || text.front() == '\t' || text.back() == '\t'))
        plain = false;
    return plain ? std::string(text) : encodeWords(text);
}

namespace {

// A display name that needs encoding, with its plain words as atoms between encoded runs of the
// others. Readers that follow RFC 2047 drop the blank between two encoded words while some
// (Python's) keep it; between an atom and an encoded word both keep it, so words joined by a
// blank only meet as encoded words when a run is too long for one. Names whose blanks are not
// single spaces between words are encoded whole, keeping every blank.
std::string encodedPhrase(std::string_view name) {
    const bool singleSpaces = !name.empty() && name.front() != ' ' && name.back() != ' ' &&
                              name.find("  ") == std::string_view::npos && name.find('\t') == std::string_view::npos;
    if (!singleSpaces) return encodeWords(name);
    auto isAtom = [](std::string_view word) {
        if (word.size() > longestPlainWord || word.find("=?") != std::string_view::npos) return false;
        for (unsigned char c : word)
            if (!isAtext(c)) return false;
        return true;
    };
    std::string out;
    std::size_t runBegin = std::string_view::npos;
    auto endRun = [&](std::size_t end) {
        if (runBegin == std::string_view::npos) return;
        if (!out.empty()) out += ' ';
        out += encodeWords(name.substr(runBegin, end - runBegin));
        runBegin = std::string_view::npos;
    };
    for (std::size_t begin = 0; begin <= name.size();) {
        std::size_t end = name.find(' ', begin);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view word = name.substr(begin, end - begin);
        if (isAtom(word)) {
            endRun(begin - (begin > 0 ? 1 : 0));
            if (!out.empty()) out += ' ';
            out += word;
        } else if (runBegin == std::string_view::npos) {
            runBegin = begin;
        }
        begin = end + 1;
    }
    endRun(name.size());
    return out;
}

} // namespace

std::string phrase(std::string_view name) {
    if (needsHeaderEncoding(name)) return encodedPhrase(name);
    if (!foldable(name)) return encodeWords(name);
    bool atoms = !name.empty() && name.front() != ' ' && name.back() != ' ';
    for (std::size_t i = 0; atoms && i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == ' ') {
            if (name[i + 1] == ' ') atoms = false; // runs of blanks would collapse
        } else if (!isAtext(c)) {
            atoms = false;
        }
    }
    if (atoms) return std::string(name);
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ':';
    std::size_t lineLength = name.size() + 1;
    std::size_t pos = 0;
    // Every piece keeps the space in front of it, so folding (CR LF before that space) and
    // unfolding give back the value unchanged.
    bool first = true;
    while (pos <= value.size()) {
        std::size_t next = value.find(' ', pos + 1);
        if (next == std::string_view::npos) next = value.size();
        std::string_view piece = value.substr(pos, next - pos);
        if (first) {
            out += ' ';
            ++lineLength;
            first = false;
        } else if (lineLength + piece.size() > preferredLineLength && lineLength > 1 &&
                   piece.find_first_not_of(" \t") != std::string_view::npos) {
            out += "\r\n";
            lineLength = 0;
        }
        out += piece;
        lineLength += piece.size();
        if (next >= value.size()) break;
        pos = next;
    }
    out += "\r\n";
}

void appendQuotedPrintableLine(std::string& out, std::string_view line) {
    static constexpr std::size_t maxLine = 76;
    const text::CodePage& cp = text::CodePage::current();
    std::size_t lineLength = 0;
    for (std::size_t i = 0; i < line.size();) {
        const std::size_t length = cp.characterLength(line, i);
        const bool last = i + length == line.size();
        // Mailbox files mark a message's start with "From " at a line's start, and the stores
        // that keep them change such a line; "=46" keeps it out of their way.
        auto isLiteral = [&](unsigned char c, bool lineStart) {
            if (lineStart && c == 'F' && line.substr(i).starts_with("From ")) return false;
            return (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
        };
        std::size_t width = 0;
        for (std::size_t k = i; k < i + length; ++k)
            width += isLiteral(static_cast<unsigned char>(line[k]), lineLength == 0) ? 1 : 3;
        // Keep room for the soft break "=" unless this is the last character of the line.
        const std::size_t limit = last ? maxLine : maxLine - 1;
        if (lineLength > 0 && lineLength + width > limit) {
            out += "=\r\n";
            lineLength = 0;
            width = 0;
            for (std::size_t k = i; k < i + length; ++k)
                width += isLiteral(static_cast<unsigned char>(line[k]), true) ? 1 : 3;
        }
        const bool lineStart = lineLength == 0;
        for (std::size_t k = i; k < i + length; ++k) {
            const auto c = static_cast<unsigned char>(line[k]);
            const bool literal = isLiteral(c, lineStart && k == i);
            if (literal)
                out += static_cast<char>(c);
            else
                appendHex(out, c, '=');
        }
        lineLength += width;
        i += length;
    }
}

void appendBase64(std::string& out, std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr std::size_t groupsPerLine = 19; // 76 characters
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4 + (bytes.size() / 57 + 1) * 2);
    std::size_t groups = 0;
    std::size_t i = 0;
    auto byteAt = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = byteAt(i) << 16 | byteAt(i + 1) << 8 | byteAt(i + 2);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
        if (++groups == groupsPerLine) {
            out += "\r\n";
            groups = 0;
        }
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = byteAt(i) << 16 | (rest == 2 ? byteAt(i + 1) << 8 : 0);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
        ++groups;
    }
    if (groups > 0) out += "\r\n";
}

std::string encodedWordParameter(std::string_view name, std::string_view value) {
    bool plain = !needsHeaderEncoding(value);
    for (char c : value)
        if (c == '"' || c == '\\') plain = false;
    std::string out(name);
    out += "=\"";
    if (plain) {
        out.append(value).append("\"");
        return out;
    }
    // Base64 words of at most 39 bytes (52 characters), whole characters each, so a word with
    // its charset stays short enough to fold beside the others.
    static constexpr std::size_t maxBytes = 39;
    const text::CodePage& cp = text::CodePage::current();
    std::size_t begin = 0;
    while (begin < value.size()) {
        std::size_t end = begin;
        while (end < value.size()) {
            const std::size_t length = cp.characterLength(value, end);
            if (end > begin && end + length - begin > maxBytes) break;
            end += length;
        }
        if (begin > 0) out += ' ';
        out.append("=?").append(messageCharset()).append("?B?");
        std::string word;
        appendBase64(word, value.substr(begin, end - begin));
        out.append(word, 0, word.size() - 2); // without its line break
        out += "?=";
        begin = end;
    }
    out += '"';
    return out;
}

std::string mimeParameter(std::string_view name, std::string_view value) {
    static constexpr std::size_t section = 40;
    bool plain = value.size() <= section && !needsHeaderEncoding(value);
    for (char c : value)
        if (c == '"' || c == '\\') plain = false;
    std::string out;
    if (plain) {
        out.append(name).append("=\"").append(value).append("\"");
        return out;
    }
    // RFC 2231: percent-encode everything but attribute characters; sections never split an
    // escape, and a value that fits one section needs no numbering.
    auto isAttributeChar = [](unsigned char c) {
        return c > 32 && c < 127 && !isControl(c) && c != '*' && c != '\'' && c != '%' && c != '(' && c != ')' &&
               c != '<' && c != '>' && c != '@' && c != ',' && c != ';' && c != ':' && c != '\\' && c != '"' &&
               c != '/' && c != '[' && c != ']' && c != '?' && c != '=';
    };
    const text::CodePage& cp = text::CodePage::current();
    std::vector<std::string> sections(1);
    for (std::size_t i = 0; i < value.size();) {
        const std::size_t length = cp.characterLength(value, i);
        std::size_t width = 0;
        for (std::size_t k = i; k < i + length; ++k)
            width += isAttributeChar(static_cast<unsigned char>(value[k])) ? 1 : 3;
        if (!sections.back().empty() && sections.back().size() + width > section) sections.emplace_back();
        for (std::size_t k = i; k < i + length; ++k) {
            const auto c = static_cast<unsigned char>(value[k]);
            if (isAttributeChar(c))
                sections.back() += static_cast<char>(c);
            else
                appendHex(sections.back(), c, '%');
        }
        i += length;
    }
    for (std::size_t k = 0; k < sections.size(); ++k) {
        if (k > 0) out += "; ";
        out.append(name);
        if (sections.size() > 1) out.append("*").append(std::to_string(k));
        out += "*=";
        if (k == 0) out.append(messageCharset()).append("''");
        out += sections[k];
    }
    return out;
}

} // namespace quillory::send
