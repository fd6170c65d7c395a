// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/number_format_tokenizer.h"
#include "merge/number_format_locale.h"

#include "text/code_page.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

namespace quillory::merge {

namespace {

using Token = NumberFormat::Token;
using Section = NumberFormat::Section;
using Kind = Token::Kind;

bool isColorName(std::string_view s) {
    // The eight names match in any case, as do "color" plus one or more decimal digits, such as
    // "Color10". "color" alone does not match.
    static constexpr std::string_view names[] = {"black", "blue", "cyan", "green", "magenta", "red", "white", "yellow"};
    for (std::string_view n : names)
        if (text::equalsAsciiCaseInsensitive(s, n)) return true;
    if (text::startsWithAsciiCaseInsensitive(s, "color") && s.size() > 5)
        return s.find_first_not_of("0123456789", 5) == std::string_view::npos;
    return false;
}

// Length of the UTF-8 character starting at s[i].
std::size_t charLength(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The count comes from the lead byte. A continuation byte or other stray byte counts as 1, and
    // the result is clamped so a cut-off sequence never reaches past the end.
    const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return std::min(n, s.size() - i);
}

// One cursor, m_i, walks the code; step consumes one token at a time and appends it to the last
// section, and ';' opens the next section.
class Parser {
public:
    explicit Parser(std::string_view code) : m_code(code) {}

    // False when the code holds something the formatter does not know.
    bool run(std::vector<Section>& sections) {
        // The first section exists before any character is read, so an empty code gives one empty
        // section.
        sections.emplace_back();
        while (m_i < m_code.size())
            if (!step(sections)) return false;
        return true;
    }

private:
    static void literal(Section& s, std::string text) {
        // Consecutive plain literals merge into one token ("\"km\" " gives "km "); letter literals
        // carry ch 'L' and are never merged, so classify can still find them.
        if (!s.tokens.empty() && s.tokens.back().kind == Kind::Literal && s.tokens.back().ch == 0)
            s.tokens.back().text += text;
        else
            s.tokens.push_back({Kind::Literal, 0, 0, std::move(text)});
    }

    bool step(std::vector<Section>& sections) {
        Section& s = sections.back();
        const char c = m_code[m_i];
        switch (c) {
        case ';':
            ++m_i;
            sections.emplace_back();
            return true;
        case '"': {
            const auto close = m_code.find('"', m_i + 1);
            // An unclosed quote makes the whole code unreadable.
            if (close == std::string_view::npos) return false;
            literal(s, std::string(m_code.substr(m_i + 1, close - m_i - 1)));
            m_i = close + 1;
            return true;
        }
        case '\\':
            if (m_i + 1 >= m_code.size()) return false;
            // The escaped character is taken whole, including a multi-byte UTF-8 one.
            literal(s, std::string(m_code.substr(m_i + 1, charLength(m_code, m_i + 1))));
            m_i += 1 + charLength(m_code, m_i + 1);
            return true;
        case '_': // the width of the next character, as a blank
            if (m_i + 1 >= m_code.size()) return false;
            literal(s, " ");
            // The character after '_' is skipped, and one blank stands in for its width.
            m_i += 1 + charLength(m_code, m_i + 1);
            return true;
        case '*': // repeated to fill the cell: a text has no cell width to fill
            if (m_i + 1 >= m_code.size()) return false;
            m_i += 1 + charLength(m_code, m_i + 1);
            return true;
        case '[':
            return bracket(s);
        case '0':
        case '#':
        case '?':
            return single(s, Kind::Digit, c);
        case '.':
            return single(s, Kind::Point);
        case ',':
            return single(s, Kind::Comma);
        case '%':
            return single(s, Kind::Percent);
        case '/':
            return single(s, Kind::Slash);
        case '@':
            return single(s, Kind::Text);
        default:
            break;
        }
        // ASCII letters have meanings of their own; control characters fail; any other character,
        // ASCII or not, is shown as written.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return letter(s, c);
        if (static_cast<unsigned char>(c) < 0x20) return false;
        const std::size_t n = charLength(m_code, m_i);
        literal(s, std::string(m_code.substr(m_i, n)));
        m_i += n;
        return true;
    }

    // A letter: an exponent, General, AM/PM, a field of a date or time, or a letter as itself.
    bool letter(Section& s, char c) {
        switch (c) {
        case 'E':
        case 'e':
            if (m_i + 1 < m_code.size() && (m_code[m_i + 1] == '+' || m_code[m_i + 1] == '-')) {
                // ch holds the sign that follows the letter and text holds the letter in its
                // written case; an 'E' with no sign after it fails.
                s.tokens.push_back({Kind::Exponent, 0, m_code[m_i + 1], std::string(1, c)});
                m_i += 2;
                return true;
            }
            return false;
        case 'G':
        case 'g':
            if (text::startsWithAsciiCaseInsensitive(m_code.substr(m_i), "general")) {
                s.tokens.push_back({Kind::General, 0, 0, {}});
                m_i += 7;
                return true;
            }
            return false;
        case 'A':
        case 'a':
            for (std::string_view form : {"AM/PM", "A/P"})
                if (text::startsWithAsciiCaseInsensitive(m_code.substr(m_i), form)) {
                    // The text keeps the case as written, which formatDateSection uses to choose
                    // "am" or "AM". "AM/PM" is tried first, so it is not read as "A/" and more.
                    s.tokens.push_back({Kind::AmPm, 0, 0, std::string(m_code.substr(m_i, form.size()))});
                    m_i += form.size();
                    return true;
                }
            break;
        case 'y':
        case 'Y':
            return run(s, Kind::Year);
        case 'm':
        case 'M':
            return run(s, Kind::Month); // or minutes: settled once the section is read
        case 'd':
        case 'D':
            return run(s, Kind::Day);
        case 'h':
        case 'H':
            return run(s, Kind::Hour);
        case 's':
        case 'S':
            return run(s, Kind::Second);
        default:
            break;
        }
        // These mean calendars, eras, quarters or weeks in some dialect of the codes.
        if (std::string_view("bBeEgGnNqQwW").find(c) != std::string_view::npos) return false;
        // Other letters show as themselves between date fields ("yyyy-mm-ddThh:mm"); beside
        // digits they are no code at all, which classify() settles.
        s.tokens.push_back({Kind::Literal, 0, 'L', std::string(1, c)});
        ++m_i;
        return true;
    }

    bool run(Section& s, Kind kind) {
        // ORing with 0x20 lowercases an ASCII letter, so a run like "MMmm" counts as one field of
        // width 4.
        const char lower = static_cast<char>(m_code[m_i] | 0x20);
        int n = 0;
        while (m_i < m_code.size() && static_cast<char>(m_code[m_i] | 0x20) == lower)
            ++n, ++m_i;
        // Only the run length is kept; whether "m" means minutes is settled later in classifyDate.
        s.tokens.push_back({kind, n, 0, {}});
        return true;
    }

    // A one-character token.
    bool single(Section& s, Kind kind, char c = 0) {
        s.tokens.push_back({kind, 0, c, {}});
        ++m_i;
        return true;
    }

    bool bracket(Section& s) {
        const auto close = m_code.find(']', m_i + 1);
        if (close == std::string_view::npos) return false;
        const std::string_view inner = m_code.substr(m_i + 1, close - m_i - 1);
        m_i = close + 1;
        if (inner.empty()) return false;
        const char first = static_cast<char>(inner[0] | 0x20);
        if ((first == 'h' || first == 'm' || first == 's') &&
            inner.find_first_not_of(std::string{inner[0]}) == std::string_view::npos) {
            const Kind k = first == 'h'   ? Kind::ElapsedHours
                           : first == 'm' ? Kind::ElapsedMinutes
                                          : Kind::ElapsedSeconds;
            s.tokens.push_back({k, static_cast<int>(inner.size()), 0, {}});
            return true;
        }
        if (inner[0] == '$') {
            // [$€-407]: a currency symbol and the locale it comes from; [$-409] names a locale only.
            const auto dash = inner.find('-', 1);
            // For "[$€-407]" the symbol is "€", shown as a literal, and the locale is 0x407. For
            // "[$-409]" the symbol is empty. A locale id that is not all hex sets no names, but
            // the bracket is still accepted.
            const std::string_view symbol = inner.substr(1, dash == std::string_view::npos ? inner.npos : dash - 1);
            if (!symbol.empty()) literal(s, std::string(symbol));
            if (dash != std::string_view::npos) {
                const std::string_view hex = inner.substr(dash + 1);
                unsigned long lcid = 0;
                const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), lcid, 16);
                if (error == std::errc() && end == hex.data() + hex.size()) s.dateNames = localeDateNames(lcid);
            }
            return true;
        }
        if (inner[0] == '<' || inner[0] == '>' || inner[0] == '=') {
            std::size_t opLen = 1;
            // The operators are <, >, =, <=, >= and <>. "[>=100]" stores ">=" and 100.
            if (inner.size() > 1 && (inner[1] == '=' || (inner[0] == '<' && inner[1] == '>'))) opLen = 2;
            std::string_view number = inner.substr(opLen);
            // from_chars rejects a leading '+', so it is dropped before parsing.
            if (!number.empty() && number.front() == '+') number.remove_prefix(1);
            // Codes are stored with "." as the decimal point whatever the user's locale says.
            double v = 0;
            const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), v);
            if (number.empty() || error != std::errc() || end != number.data() + number.size()) return false;
            s.hasCondition = true;
            s.condition = std::string(inner.substr(0, opLen));
            s.conditionValue = v;
            return true;
        }
        // Any other bracket must be a colour, which is accepted without being recorded; anything
        // else fails the code.
        return isColorName(inner);
    }

    std::string_view m_code;
    std::size_t m_i = 0;
};

// These are the tokens whose presence makes a section a date or time; SubSecond is made only by
// classifyDate itself.
bool isDateField(Kind k) {
    switch (k) {
    case Kind::Year:
    case Kind::Month:
    case Kind::Day:
    case Kind::Weekday:
    case Kind::Hour:
    case Kind::Minute:
    case Kind::Second:
    case Kind::ElapsedHours:
    case Kind::ElapsedMinutes:
    case Kind::ElapsedSeconds:
    case Kind::AmPm:
        return true;
    default:
        return false;
    }
}

// Clearing ch also removes the 'L' mark, so converted tokens never trip the stray-letter check.
void toLiteral(Token& k, std::string text) {
    k.kind = Kind::Literal;
    k.ch = 0;
    k.text = std::move(text);
}

// The text a punctuation token stands for once it is demoted to a literal; other kinds give an
// empty string.
const char* symbolOf(Kind k) {
    switch (k) {
    case Kind::Point:
        return ".";
    case Kind::Comma:
        return ",";
    case Kind::Slash:
        return "/";
    case Kind::Percent:
        return "%";
    default:
        return "";
    }
}

bool classifyDate(Section& s) {
    auto& t = s.tokens;
    // "m" is minutes right after hours or right before seconds, a month otherwise.
    for (std::size_t i = 0; i < t.size(); ++i) {
        // "ddd" and longer name the weekday, not the day of the month.
        if (t[i].kind == Kind::Day && t[i].width >= 3) t[i].kind = Kind::Weekday;
        // "mmm" and longer always name a month; only one- or two-letter runs can be minutes.
        if (t[i].kind != Kind::Month || t[i].width > 2) continue;
        Kind before = Kind::Literal, after = Kind::Literal;
        // Looks for the nearest date or time field on each side, skipping literals. "h:mm" and
        // "mm:ss" give minutes, and "yyyy-mm" gives a month.
        for (std::size_t j = i; j-- > 0;)
            if (isDateField(t[j].kind)) {
                before = t[j].kind;
                break;
            }
        for (std::size_t j = i + 1; j < t.size(); ++j)
            if (isDateField(t[j].kind)) {
                after = t[j].kind;
                break;
            }
        if (before == Kind::Hour || before == Kind::ElapsedHours || after == Kind::Second ||
            after == Kind::ElapsedSeconds)
            t[i].kind = Kind::Minute;
    }
    std::vector<Token> out;
    for (std::size_t i = 0; i < t.size(); ++i) {
        Token& k = t[i];
        switch (k.kind) {
        case Kind::Point: {
            // ".00" after seconds is a fraction of a second.
            std::size_t j = i + 1;
            // The point becomes a fraction of a second only when one or more '0' placeholders
            // follow it and the token before it in the output is seconds; "ss.000" gives width 3.
            // At most three places are kept.
            while (j < t.size() && t[j].kind == Kind::Digit && t[j].ch == '0')
                ++j;
            const Kind prev = out.empty() ? Kind::Literal : out.back().kind;
            if (j > i + 1 && (prev == Kind::Second || prev == Kind::ElapsedSeconds)) {
                out.push_back({Kind::SubSecond, static_cast<int>(std::min<std::size_t>(j - i - 1, 3)), 0, {}});
                i = j - 1;
                continue;
            }
            toLiteral(k, ".");
            break;
        }
        case Kind::Comma:
        case Kind::Slash:
            toLiteral(k, symbolOf(k.kind));
            break;
        // Number placeholders, percent, exponent, text or General cannot sit beside date fields,
        // so the code fails.
        case Kind::Digit: // digit placeholders beside date fields
        case Kind::Percent:
        case Kind::Exponent:
        case Kind::Text:
        case Kind::General:
            return false;
        default:
            break;
        }
        out.push_back(std::move(k));
    }
    t = std::move(out);
    s.type = Section::Type::Date;
    return true;
}

bool classifyNumber(Section& s) {
    auto& t = s.tokens;
    // A comma between digit placeholders groups thousands; commas right after a placeholder
    // and before none divide by a thousand each; others are text.
    std::vector<Token> out;
    bool pointSeen = false, exponentSeen = false, slashSeen = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        Token& k = t[i];
        if (k.kind == Kind::Comma) {
            // afterDigit looks at the output so far and beforeDigit looks past the whole run of
            // commas. "#,##0" sets grouping, while "0," scales by 1000 and "0,," by a million.
            // Commas placed elsewhere stay as text.
            const bool afterDigit = !out.empty() && out.back().kind == Kind::Digit;
            std::size_t j = i;
            while (j < t.size() && t[j].kind == Kind::Comma)
                ++j;
            const bool beforeDigit = j < t.size() && t[j].kind == Kind::Digit;
            // Grouping applies only in the integer part; a comma between placeholders after the
            // point or the exponent shows as text.
            if (afterDigit && beforeDigit && !pointSeen && !exponentSeen) {
                s.grouping = true;
                i = j - 1;
                continue;
            }
            if (afterDigit && !beforeDigit) {
                s.thousandsScale += static_cast<int>(j - i);
                i = j - 1;
                continue;
            }
            toLiteral(k, std::string(j - i, ','));
            i = j - 1;
        } else if (k.kind == Kind::Point) {
            // Only the first point, before any exponent or slash, is the decimal point; later ones
            // show as text.
            if (pointSeen || exponentSeen || slashSeen) toLiteral(k, ".");
            pointSeen = true;
        } else if (k.kind == Kind::Percent) {
            // Each '%' counts once and its token stays, so formatNumberSection both scales the
            // value and prints the sign.
            ++s.percent;
        } else if (k.kind == Kind::Exponent) {
            // An exponent and a fraction cannot share a section, and neither can appear twice.
            if (exponentSeen || slashSeen) return false;
            exponentSeen = true;
        } else if (k.kind == Kind::Slash) {
            if (slashSeen || exponentSeen) return false;
            slashSeen = true;
        }
        out.push_back(std::move(k));
    }
    t = std::move(out);
    if (slashSeen) {
        // A fraction needs placeholders for its numerator right before the slash.
        std::size_t slash = 0;
        while (t[slash].kind != Kind::Slash)
            ++slash;
        // Without a numerator placeholder right before the slash, or with a decimal point anywhere
        // in the section, every slash is shown as text and the section stays a plain number.
        if (slash == 0 || t[slash - 1].kind != Kind::Digit || pointSeen) {
            for (Token& k : t)
                if (k.kind == Kind::Slash) toLiteral(k, "/");
        } else {
            s.type = Section::Type::Fraction;
        }
    }
    return true;
}

// Settles what the tokens of one section mean together; false when they make no sense.
bool classify(Section& s) {
    bool date = false, text = false, general = false;
    for (const Token& k : s.tokens) {
        date |= isDateField(k.kind);
        text |= k.kind == Kind::Text;
        general |= k.kind == Kind::General;
    }
    // Date fields decide first, so letters taken as themselves are allowed only in date sections.
    if (date) return classifyDate(s);
    for (const Token& k : s.tokens)
        if (k.kind == Kind::Literal && k.ch == 'L') return false;
    // In a text or General section, punctuation shows as itself. Digit placeholders and exponents
    // are allowed only beside '@', where they show their characters ("E+" for an exponent).
    // General beside placeholders, or beside '@', fails.
    if (text || general) {
        s.type = text ? Section::Type::Text : Section::Type::General;
        for (Token& k : s.tokens) {
            if (k.kind == Kind::Digit || k.kind == Kind::Exponent) {
                if (!text) return false;
                toLiteral(k, k.kind == Kind::Digit ? std::string(1, k.ch) : k.text + k.ch);
            } else if (k.kind == Kind::Point || k.kind == Kind::Comma || k.kind == Kind::Slash ||
                       k.kind == Kind::Percent) {
                toLiteral(k, symbolOf(k.kind));
            } else if (text && k.kind == Kind::General) {
                return false;
            }
        }
        return true;
    }
    return classifyNumber(s);
}

} // namespace

bool readFormatSections(std::string_view code, std::vector<Section>& sections) {
    // Sections are appended to the caller's vector. More than four fail, as do unreadable
    // characters, and each section is classified only after the whole code is read.
    if (!Parser(code).run(sections) || sections.size() > 4) return false;
    for (Section& s : sections)
        if (!classify(s)) return false;
    return true;
}

} // namespace quillory::merge
