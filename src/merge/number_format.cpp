#include "merge/number_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quillory::merge {

namespace {

using Token = NumberFormat::Token;
using Section = NumberFormat::Section;
using Kind = Token::Kind;

// ---- decimal digits -------------------------------------------------------------------------

// A non-negative number as at most 15 significant decimal digits: value = 0.digits * 10^point.
// Spreadsheets keep 15 digits, so 3.4000000000000004 is 3.4 and rounding works on the digits
// people see (2.675 rounds to 2.68), never on the binary fraction behind them.
struct Decimal {
    std::string digits; // no leading or trailing zeros; empty for zero
    int point = 0;      // digits before the decimal point

    static Decimal of(double x) {
        Decimal d;
        if (!(x > 0)) return d;
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.14e", x); // d.dddddddddddddde+XX
        const char* e = buf;
        while (*e != 'e')
            ++e;
        for (const char* p = buf; p != e; ++p)
            if (*p != '.') d.digits.push_back(*p);
        d.point = std::atoi(e + 1) + 1;
        d.trim();
        return d;
    }
    bool zero() const { return digits.empty(); }
    void trim() {
        while (!digits.empty() && digits.back() == '0')
            digits.pop_back();
        std::size_t lead = 0;
        while (lead < digits.size() && digits[lead] == '0')
            ++lead;
        digits.erase(0, lead);
        point -= static_cast<int>(lead);
        if (digits.empty()) point = 0;
    }
    // Rounds half up to `decimals` places after the point.
    void round(int decimals) {
        const long long keep = static_cast<long long>(point) + decimals;
        if (keep >= static_cast<long long>(digits.size())) return;
        if (keep < 0) {
            digits.clear(), point = 0;
            return;
        }
        const bool up = digits[static_cast<std::size_t>(keep)] >= '5';
        digits.resize(static_cast<std::size_t>(keep));
        if (up) {
            std::size_t i = digits.size();
            while (i > 0 && digits[i - 1] == '9')
                digits[--i] = '0';
            if (i == 0) {
                digits.insert(digits.begin(), '1');
                ++point;
            } else {
                ++digits[i - 1];
            }
        }
        trim();
    }
    std::string integerDigits() const {
        if (point <= 0 || digits.empty()) return {};
        std::string s = digits.substr(0, std::min<std::size_t>(static_cast<std::size_t>(point), digits.size()));
        s.append(static_cast<std::size_t>(point) - s.size(), '0');
        return s;
    }
    std::string fractionDigits(int count) const {
        std::string s;
        for (int i = 0; i < count; ++i) {
            const long long idx = static_cast<long long>(point) + i;
            s.push_back(idx >= 0 && idx < static_cast<long long>(digits.size()) ? digits[static_cast<std::size_t>(idx)]
                                                                                : '0');
        }
        return s;
    }
};

std::string exponentText(int exp, bool showPlus, int minDigits) {
    std::string s = exp < 0 ? "-" : showPlus ? "+" : "";
    std::string d = std::to_string(exp < 0 ? -exp : exp);
    if (static_cast<int>(d.size()) < minDigits) d.insert(0, static_cast<std::size_t>(minDigits) - d.size(), '0');
    return s + d;
}

// "1.23456789012346E+19" from digits that are not zero.
std::string scientific(const Decimal& d) {
    std::string s(1, d.digits[0]);
    if (d.digits.size() > 1) s += "." + d.digits.substr(1);
    return s + "E" + exponentText(d.point - 1, true, 2);
}

std::string fixed(const Decimal& d) {
    std::string s = d.integerDigits();
    if (s.empty()) s = "0";
    const int decimals = std::max(0, static_cast<int>(d.digits.size()) - d.point);
    if (decimals > 0) s += "." + d.fractionDigits(decimals);
    return s;
}

// ---- calendar -------------------------------------------------------------------------------

// Days since 1970-01-01 to a proleptic Gregorian date, and back.
void civilFromDays(long long z, int& y, int& m, int& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

constexpr const char* monthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
constexpr const char* dayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string padded(long long v, int width) {
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
    return s;
}

// ---- parsing --------------------------------------------------------------------------------

bool isColorName(std::string_view s) {
    static constexpr std::string_view names[] = {"black", "blue", "cyan", "green", "magenta", "red", "white", "yellow"};
    std::string lower;
    for (char c : s)
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    for (std::string_view n : names)
        if (lower == n) return true;
    if (lower.starts_with("color") && lower.size() > 5)
        return lower.find_first_not_of("0123456789", 5) == std::string::npos;
    return false;
}

// Length of the UTF-8 character starting at s[i].
std::size_t charLength(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return std::min(n, s.size() - i);
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        if (a != b) return false;
    }
    return true;
}

class Parser {
public:
    explicit Parser(std::string_view code) : m_code(code) {}

    // False when the code holds something the formatter does not know.
    bool run(std::vector<Section>& sections) {
        sections.emplace_back();
        while (m_i < m_code.size())
            if (!step(sections)) return false;
        return true;
    }

private:
    static void literal(Section& s, std::string text) {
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
            if (close == std::string_view::npos) return false;
            literal(s, std::string(m_code.substr(m_i + 1, close - m_i - 1)));
            m_i = close + 1;
            return true;
        }
        case '\\':
            if (m_i + 1 >= m_code.size()) return false;
            literal(s, std::string(m_code.substr(m_i + 1, charLength(m_code, m_i + 1))));
            m_i += 1 + charLength(m_code, m_i + 1);
            return true;
        case '_': // the width of the next character, as a blank
            if (m_i + 1 >= m_code.size()) return false;
            literal(s, " ");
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
        case 'E':
        case 'e':
            if (m_i + 1 < m_code.size() && (m_code[m_i + 1] == '+' || m_code[m_i + 1] == '-')) {
                s.tokens.push_back({Kind::Exponent, 0, m_code[m_i + 1], std::string(1, c)});
                m_i += 2;
                return true;
            }
            return false;
        case 'G':
        case 'g':
            if (startsWithNoCase(m_code.substr(m_i), "general")) {
                s.tokens.push_back({Kind::General, 0, 0, {}});
                m_i += 7;
                return true;
            }
            return false;
        case 'A':
        case 'a':
            for (std::string_view form : {"AM/PM", "A/P"})
                if (startsWithNoCase(m_code.substr(m_i), form)) {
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
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            // These mean calendars, eras, quarters or weeks in some dialect of the codes.
            if (std::string_view("bBeEgGnNqQwW").find(c) != std::string_view::npos) return false;
            // Other letters show as themselves between date fields ("yyyy-mm-ddThh:mm"); beside
            // digits they are no code at all, which classify() settles.
            s.tokens.push_back({Kind::Literal, 0, 'L', std::string(1, c)});
            ++m_i;
            return true;
        }
        if (static_cast<unsigned char>(c) < 0x20) return false;
        const std::size_t n = charLength(m_code, m_i);
        literal(s, std::string(m_code.substr(m_i, n)));
        m_i += n;
        return true;
    }

    bool run(Section& s, Kind kind) {
        const char lower = static_cast<char>(m_code[m_i] | 0x20);
        int n = 0;
        while (m_i < m_code.size() && static_cast<char>(m_code[m_i] | 0x20) == lower)
            ++n, ++m_i;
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
            const std::string_view symbol = inner.substr(1, dash == std::string_view::npos ? inner.npos : dash - 1);
            if (!symbol.empty()) literal(s, std::string(symbol));
            return true;
        }
        if (inner[0] == '<' || inner[0] == '>' || inner[0] == '=') {
            std::size_t opLen = 1;
            if (inner.size() > 1 && (inner[1] == '=' || (inner[0] == '<' && inner[1] == '>'))) opLen = 2;
            const std::string number(inner.substr(opLen));
            char* end = nullptr;
            const double v = std::strtod(number.c_str(), &end);
            if (number.empty() || end != number.c_str() + number.size()) return false;
            s.hasCondition = true;
            s.condition = std::string(inner.substr(0, opLen));
            s.conditionValue = v;
            return true;
        }
        return isColorName(inner);
    }

    std::string_view m_code;
    std::size_t m_i = 0;
};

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

void toLiteral(Token& k, std::string text) {
    k.kind = Kind::Literal;
    k.ch = 0;
    k.text = std::move(text);
}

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
        if (t[i].kind == Kind::Day && t[i].width >= 3) t[i].kind = Kind::Weekday;
        if (t[i].kind != Kind::Month || t[i].width > 2) continue;
        Kind before = Kind::Literal, after = Kind::Literal;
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
            const bool afterDigit = !out.empty() && out.back().kind == Kind::Digit;
            std::size_t j = i;
            while (j < t.size() && t[j].kind == Kind::Comma)
                ++j;
            const bool beforeDigit = j < t.size() && t[j].kind == Kind::Digit;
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
            if (pointSeen || exponentSeen || slashSeen) toLiteral(k, ".");
            pointSeen = true;
        } else if (k.kind == Kind::Percent) {
            ++s.percent;
        } else if (k.kind == Kind::Exponent) {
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
    if (date) return classifyDate(s);
    for (const Token& k : s.tokens)
        if (k.kind == Kind::Literal && k.ch == 'L') return false;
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

bool conditionHolds(const Section& s, double v) {
    const std::string& op = s.condition;
    const double c = s.conditionValue;
    if (op == "<") return v < c;
    if (op == "<=") return v <= c;
    if (op == ">") return v > c;
    if (op == ">=") return v >= c;
    if (op == "=") return v == c;
    if (op == "<>") return v != c;
    return false;
}

// ---- numbers --------------------------------------------------------------------------------

// Integer placeholders filled right to left; the leftmost takes any digits left over.
std::string integerPart(const std::vector<const Token*>& region, std::string digits, bool grouping) {
    std::size_t n = 0, firstZero = std::string::npos;
    for (const Token* tok : region)
        if (tok->kind == Kind::Digit) {
            if (tok->ch == '0' && firstZero == std::string::npos) firstZero = n;
            ++n;
        }
    const std::size_t minLen = firstZero == std::string::npos ? 0 : n - firstZero;
    if (digits.size() < minLen) digits.insert(0, minLen - digits.size(), '0');
    const std::size_t len = digits.size();
    std::string out;
    const auto emit = [&](std::size_t j) {
        out.push_back(digits[j]);
        const std::size_t fromRight = len - 1 - j;
        if (grouping && fromRight > 0 && fromRight % 3 == 0) out.push_back(',');
    };
    std::size_t k = 0;
    for (const Token* tok : region) {
        if (tok->kind != Kind::Digit) {
            if (tok->kind == Kind::Literal) out += tok->text;
            if (tok->kind == Kind::Percent) out += "%";
            continue;
        }
        const long long j = static_cast<long long>(k) + static_cast<long long>(len) - static_cast<long long>(n);
        if (k == 0)
            for (long long p = 0; p < j; ++p)
                emit(static_cast<std::size_t>(p));
        if (j >= 0)
            emit(static_cast<std::size_t>(j));
        else if (tok->ch == '?')
            out.push_back(' ');
        ++k;
    }
    return out;
}

// Decimal placeholders left to right; '#' and '?' leave out zeros that end the number.
std::string fractionPart(const std::vector<const Token*>& region, const std::string& digits, bool& placeholderShown) {
    std::size_t lastSignificant = 0;
    bool any = false;
    for (std::size_t i = 0; i < digits.size(); ++i)
        if (digits[i] != '0') lastSignificant = i, any = true;
    std::string out;
    std::size_t k = 0;
    for (const Token* tok : region) {
        if (tok->kind != Kind::Digit) {
            if (tok->kind == Kind::Literal) out += tok->text;
            if (tok->kind == Kind::Percent) out += "%";
            continue;
        }
        const bool significant = any && k <= lastSignificant;
        if (significant || tok->ch == '0')
            out.push_back(digits[k]), placeholderShown = true;
        else if (tok->ch == '?')
            out.push_back(' '), placeholderShown = true;
        ++k;
    }
    return out;
}

std::string formatNumberSection(const Section& s, double x, bool& nonZeroShown) {
    Decimal d = Decimal::of(x);
    if (!d.zero()) d.point += 2 * s.percent - 3 * s.thousandsScale;
    std::vector<const Token*> intRegion, decRegion, expRegion;
    int decimals = 0, intHolders = 0, expDigits = 0;
    const Token* exponent = nullptr;
    bool pointSeen = false, intStartsWithHash = false;
    for (const Token& t : s.tokens) {
        if (t.kind == Kind::Exponent) {
            exponent = &t;
            continue;
        }
        if (exponent != nullptr) {
            expRegion.push_back(&t);
            if (t.kind == Kind::Digit) ++expDigits;
            continue;
        }
        if (t.kind == Kind::Point && !pointSeen) {
            pointSeen = true;
            continue;
        }
        (pointSeen ? decRegion : intRegion).push_back(&t);
        if (t.kind == Kind::Digit) {
            if (pointSeen) {
                ++decimals;
            } else {
                if (intHolders == 0 && t.ch == '#') intStartsWithHash = true;
                ++intHolders;
            }
        }
    }
    int exp = 0;
    if (exponent != nullptr && !d.zero()) {
        // "##0.0E+0" keeps exponents to multiples of three; "00.0E+0" shows two integer digits.
        const int step = intStartsWithHash && intHolders > 1 ? intHolders : 1;
        const auto place = [&](int e10) {
            return step > 1 ? static_cast<int>(std::floor(static_cast<double>(e10) / step)) * step
                            : e10 - std::max(intHolders, 1) + 1;
        };
        exp = place(d.point - 1);
        Decimal m = d;
        m.point -= exp;
        m.round(decimals);
        // 9.99 shown with one decimal is 10.0: the exponent moves on.
        if (!m.zero() && place(m.point - 1 + exp) != exp) {
            exp = place(m.point - 1 + exp);
            m = d;
            m.point -= exp;
            m.round(decimals);
        }
        d = m;
    } else {
        d.round(decimals);
    }
    nonZeroShown = !d.zero();
    std::string out = integerPart(intRegion, d.integerDigits(), s.grouping);
    if (pointSeen) {
        // "#.##" shows 1 as "1": the point goes when no decimal place shows.
        bool placeholderShown = false;
        const std::string frac = fractionPart(decRegion, d.fractionDigits(decimals), placeholderShown);
        if (placeholderShown || decimals == 0) out += ".";
        out += frac;
    }
    if (exponent != nullptr) {
        out += exponent->text + exponentText(exp, exponent->ch == '+', std::max(expDigits, 1));
        for (const Token* t : expRegion)
            if (t->kind == Kind::Literal) out += t->text;
    }
    return out;
}

std::string formatFractionSection(const Section& s, double x, bool& nonZeroShown) {
    const auto& t = s.tokens;
    std::size_t slash = 0;
    while (t[slash].kind != Kind::Slash)
        ++slash;
    std::size_t numStart = slash;
    while (numStart > 0 && t[numStart - 1].kind == Kind::Digit)
        --numStart;
    bool hasInteger = false;
    for (std::size_t i = 0; i < numStart; ++i)
        hasInteger |= t[i].kind == Kind::Digit;
    // The denominator: placeholders ("?/??") or a number written out ("?/8").
    std::size_t denEnd = slash + 1;
    int denHolders = 0;
    std::string fixedDen, afterDen;
    if (denEnd < t.size() && t[denEnd].kind == Kind::Digit) {
        while (denEnd < t.size() && t[denEnd].kind == Kind::Digit)
            ++denEnd, ++denHolders;
    } else if (denEnd < t.size() && t[denEnd].kind == Kind::Literal) {
        const std::string& lt = t[denEnd].text;
        std::size_t k = 0;
        while (k < lt.size() && k < 9 && lt[k] >= '0' && lt[k] <= '9')
            ++k;
        fixedDen = lt.substr(0, k);
        afterDen = lt.substr(k);
        ++denEnd;
    }
    if (denHolders == 0 && (fixedDen.empty() || std::atoll(fixedDen.c_str()) == 0)) {
        nonZeroShown = x != 0;
        return generalNumberText(x);
    }
    double whole = hasInteger ? std::floor(x) : 0;
    const double frac = x - whole;
    long long num = 0, den = 1;
    if (denHolders == 0) {
        den = std::atoll(fixedDen.c_str());
        num = std::llround(frac * static_cast<double>(den));
    } else {
        long long maxDen = 1;
        for (int i = 0; i < std::min(denHolders, 4); ++i)
            maxDen *= 10;
        --maxDen;
        double best = 2;
        for (long long q = 1; q <= maxDen; ++q) {
            const long long p = std::llround(frac * static_cast<double>(q));
            const double err = std::fabs(frac - static_cast<double>(p) / static_cast<double>(q));
            if (err < best - 1e-12) best = err, num = p, den = q;
        }
    }
    if (hasInteger && num == den) whole += 1, num = 0;
    nonZeroShown = whole != 0 || num != 0;

    std::vector<const Token*> intRegion;
    for (std::size_t i = 0; i < numStart; ++i)
        intRegion.push_back(&t[i]);
    std::string wholeDigits = Decimal::of(whole).integerDigits();
    if (hasInteger && whole == 0 && num == 0) wholeDigits = "0"; // "0", not nothing at all
    std::string out = integerPart(intRegion, wholeDigits, s.grouping);
    // Numerators align right, denominators left, padded to their placeholders.
    const auto field = [&](std::size_t from, std::size_t to, std::string digits, bool leftAlign) {
        std::size_t holders = 0;
        char pad = '#';
        for (std::size_t i = from; i < to; ++i) {
            ++holders;
            if (t[i].ch == '0' || (t[i].ch == '?' && pad == '#')) pad = t[i].ch;
        }
        if (digits.size() < holders && pad != '#') {
            const std::string fill(holders - digits.size(), pad == '0' ? '0' : ' ');
            digits = leftAlign ? digits + fill : fill + digits;
        }
        return digits;
    };
    std::string fraction = field(numStart, slash, std::to_string(num), false) + "/" +
                           (denHolders > 0 ? field(slash + 1, denEnd, std::to_string(den), true) : fixedDen);
    if (hasInteger && num == 0) fraction.assign(fraction.size(), ' ');
    out += fraction + afterDen;
    for (std::size_t i = denEnd; i < t.size(); ++i)
        if (t[i].kind == Kind::Literal) out += t[i].text;
    return out;
}

// ---- dates and times ------------------------------------------------------------------------

// False when the serial lies outside the calendar (the caller shows the number instead).
// A field of the date itself: year, month, day or weekday.
void appendDatePart(const Token& t, int y, int mo, int d, long long serial1900, std::string& out) {
    switch (t.kind) {
    case Kind::Year:
        out += t.width <= 2 ? padded(y % 100, 2) : padded(y, 4);
        break;
    case Kind::Month:
        if (t.width <= 2)
            out += padded(mo, t.width);
        else if (t.width == 3)
            out += std::string(monthNames[mo - 1]).substr(0, 3);
        else if (t.width == 4)
            out += monthNames[mo - 1];
        else
            out += monthNames[mo - 1][0];
        break;
    case Kind::Day:
        out += padded(d, t.width);
        break;
    case Kind::Weekday: {
        // Serial 1 (1900-01-01) is a Sunday in the 1900 system's reckoning.
        const std::string name = dayNames[(serial1900 % 7 + 6) % 7];
        out += t.width == 3 ? name.substr(0, 3) : name;
        break;
    }
    default:
        break;
    }
}

bool formatDateSection(const Section& s, double v, bool system1904, std::string& out) {
    bool timeShown = false, ampm = false, needDate = false, hoursElapsed = false, minutesElapsed = false;
    int sub = 0;
    for (const Token& t : s.tokens) {
        hoursElapsed |= t.kind == Kind::ElapsedHours;
        minutesElapsed |= t.kind == Kind::ElapsedMinutes;
        timeShown |= t.kind == Kind::Hour || t.kind == Kind::Minute || t.kind == Kind::Second || t.kind == Kind::AmPm ||
                     t.kind == Kind::ElapsedHours || t.kind == Kind::ElapsedMinutes || t.kind == Kind::ElapsedSeconds;
        needDate |= t.kind == Kind::Year || t.kind == Kind::Month || t.kind == Kind::Day || t.kind == Kind::Weekday;
        if (t.kind == Kind::SubSecond) sub = t.width;
        ampm |= t.kind == Kind::AmPm;
    }
    const bool elapsed =
        hoursElapsed || minutesElapsed ||
        std::any_of(s.tokens.begin(), s.tokens.end(), [](const Token& t) { return t.kind == Kind::ElapsedSeconds; });
    out.clear();
    if (v < 0) {
        if (!elapsed) return false; // no date before the first day
        out = "-";
        v = -v;
    }
    long long scale = 1;
    for (int i = 0; i < sub; ++i)
        scale *= 10;
    const double ticksPerDay = 86400.0 * static_cast<double>(scale);
    if (v * ticksPerDay > 9.0e17) return false;
    // Shown times round to their last field; a date alone is the day the moment falls in.
    const long long ticks = timeShown ? std::llround(v * ticksPerDay)
                                      : static_cast<long long>(std::floor(v)) * static_cast<long long>(ticksPerDay);
    const long long totalSeconds = ticks / scale;
    const long long subTicks = ticks % scale;
    const long long days = totalSeconds / 86400;
    const long long inDay = totalSeconds % 86400;
    int y = 0, mo = 0, d = 0;
    if (needDate && !serialToCivil(days, system1904, y, mo, d)) return false;
    const long long serial1900 = days + (system1904 ? 1462 : 0);
    for (const Token& t : s.tokens) {
        switch (t.kind) {
        case Kind::Literal:
            out += t.text;
            break;
        case Kind::Year:
        case Kind::Month:
        case Kind::Day:
        case Kind::Weekday:
            appendDatePart(t, y, mo, d, serial1900, out);
            break;
        case Kind::Hour: {
            long long h = inDay / 3600;
            if (ampm) h = h % 12 == 0 ? 12 : h % 12;
            out += padded(h, std::min(t.width, 2));
            break;
        }
        case Kind::Minute:
            out += padded(inDay / 60 % 60, std::min(t.width, 2));
            break;
        case Kind::Second:
            out += padded(totalSeconds % 60, std::min(t.width, 2));
            break;
        case Kind::ElapsedHours:
            out += padded(totalSeconds / 3600, t.width);
            break;
        case Kind::ElapsedMinutes:
            out += padded(hoursElapsed ? totalSeconds / 60 % 60 : totalSeconds / 60, t.width);
            break;
        case Kind::ElapsedSeconds:
            out += padded(hoursElapsed || minutesElapsed ? totalSeconds % 60 : totalSeconds, t.width);
            break;
        case Kind::SubSecond:
            out += "." + padded(subTicks, sub).substr(0, static_cast<std::size_t>(t.width));
            break;
        case Kind::AmPm: {
            const bool pm = inDay >= 12 * 3600;
            const bool lower = t.text[0] == 'a';
            if (t.text.size() == 5)
                out += lower ? (pm ? "pm" : "am") : (pm ? "PM" : "AM");
            else
                out += lower ? (pm ? "p" : "a") : (pm ? "P" : "A");
            break;
        }
        default:
            break;
        }
    }
    return true;
}

DateKind dateKindOf(const Section& s) {
    if (s.type != Section::Type::Date) return DateKind::None;
    bool date = false, time = false;
    for (const Token& t : s.tokens) {
        date |= t.kind == Kind::Year || t.kind == Kind::Month || t.kind == Kind::Day || t.kind == Kind::Weekday;
        time |= t.kind == Kind::Hour || t.kind == Kind::Minute || t.kind == Kind::Second || t.kind == Kind::AmPm ||
                t.kind == Kind::ElapsedHours || t.kind == Kind::ElapsedMinutes || t.kind == Kind::ElapsedSeconds;
    }
    return date && time ? DateKind::DateTime : date ? DateKind::Date : time ? DateKind::Time : DateKind::None;
}

std::string numberText(double value, bool general) {
    if (std::isnan(value)) return "#NUM!";
    if (std::isinf(value)) return value < 0 ? "-#NUM!" : "#NUM!";
    const Decimal d = Decimal::of(std::fabs(value));
    if (d.zero()) return "0";
    const std::string sign = value < 0 ? "-" : "";
    const int e10 = d.point - 1;
    const bool exponent = general ? (e10 >= 16 || e10 < -9) : (e10 >= 15 || e10 < -4);
    return sign + (exponent ? scientific(d) : fixed(d));
}

} // namespace

// ---- public -----------------------------------------------------------------------------------

std::string generalNumberText(double value) {
    return numberText(value, true);
}

std::string storedNumberText(double value) {
    return numberText(value, false);
}

std::string_view builtInFormatCode(unsigned id) {
    switch (id) {
    case 1:
        return "0";
    case 2:
        return "0.00";
    case 3:
        return "#,##0";
    case 4:
        return "#,##0.00";
    case 5:
        return "\"$\"#,##0_);\\(\"$\"#,##0\\)";
    case 6:
        return "\"$\"#,##0_);[Red]\\(\"$\"#,##0\\)";
    case 7:
        return "\"$\"#,##0.00_);\\(\"$\"#,##0.00\\)";
    case 8:
        return "\"$\"#,##0.00_);[Red]\\(\"$\"#,##0.00\\)";
    case 9:
        return "0%";
    case 10:
        return "0.00%";
    case 11:
        return "0.00E+00";
    case 12:
        return "# ?/?";
    case 13:
        return "# ?\?/??";
    case 14:
        return "m/d/yyyy";
    case 15:
        return "d-mmm-yy";
    case 16:
        return "d-mmm";
    case 17:
        return "mmm-yy";
    case 18:
        return "h:mm AM/PM";
    case 19:
        return "h:mm:ss AM/PM";
    case 20:
        return "h:mm";
    case 21:
        return "h:mm:ss";
    case 22:
        return "m/d/yyyy h:mm";
    case 37:
        return "#,##0 ;(#,##0)";
    case 38:
        return "#,##0 ;[Red](#,##0)";
    case 39:
        return "#,##0.00;(#,##0.00)";
    case 40:
        return "#,##0.00;[Red](#,##0.00)";
    case 41:
        return "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)";
    case 42:
        return "_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)";
    case 43:
        return "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"?\?_);_(@_)";
    case 44:
        return "_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"?\?_);_(@_)";
    case 45:
        return "mm:ss";
    case 46:
        return "[h]:mm:ss";
    case 47:
        return "mm:ss.0";
    case 48:
        return "##0.0E+0";
    case 49:
        return "@";
    default:
        break;
    }
    // Ids kept for East Asian calendars show dates and times in those locales; ISO forms here.
    if ((id >= 27 && id <= 31) || (id >= 34 && id <= 36) || (id >= 50 && id <= 58)) return "yyyy-mm-dd";
    if (id == 32 || id == 33) return "h:mm:ss";
    return {};
}

bool serialToCivil(long long days, bool system1904, int& y, int& m, int& d) {
    if (system1904) days += 1462;
    if (days < (system1904 ? 1462 : 0) || days > 2958465) return false;
    if (days == 0) { // what the 1900 system calls 1900-01-00
        y = 1900, m = 1, d = 0;
        return true;
    }
    if (days == 60) {
        y = 1900, m = 2, d = 29; // the 1900 system counts a leap day that never was
        return true;
    }
    if (days < 60) ++days;
    civilFromDays(days - 25569, y, m, d);
    return true;
}

bool serialOfIsoDate(std::string_view iso, bool system1904, double& serial, bool& hasTime) {
    const auto num = [&](std::size_t pos, std::size_t len, int& out) {
        if (pos + len > iso.size()) return false;
        out = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (iso[i] < '0' || iso[i] > '9') return false;
            out = out * 10 + (iso[i] - '0');
        }
        return true;
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!num(0, 4, y) || iso.size() < 10 || iso[4] != '-' || !num(5, 2, mo) || iso[7] != '-' || !num(8, 2, d) ||
        mo < 1 || mo > 12 || d < 1 || d > 31)
        return false;
    double fraction = 0;
    hasTime = false;
    if (iso.size() > 10) {
        if (iso[10] != 'T' || !num(11, 2, h) || iso.size() < 16 || iso[13] != ':' || !num(14, 2, mi)) return false;
        std::size_t pos = 16;
        if (pos < iso.size() && iso[pos] == ':') {
            if (!num(pos + 1, 2, sec)) return false;
            pos += 3;
            if (pos < iso.size() && iso[pos] == '.') {
                double scale = 0.1;
                for (++pos; pos < iso.size() && iso[pos] >= '0' && iso[pos] <= '9'; ++pos, scale /= 10)
                    fraction += (iso[pos] - '0') * scale;
            }
        }
        if (pos < iso.size() && iso.substr(pos) != "Z") return false; // an offset from UTC: no local time
        hasTime = true;
    }
    long long days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    if (system1904) {
        days -= daysFromCivil(1904, 1, 1);
    } else {
        days -= daysFromCivil(1899, 12, 30);
        if (days < 61) --days; // before the leap day the 1900 system counts
    }
    if (days < (system1904 ? 0 : 1)) return false;
    serial = static_cast<double>(days) + (h * 3600.0 + mi * 60.0 + sec + fraction) / 86400.0;
    return true;
}

NumberFormat::NumberFormat(std::string_view code) {
    if (code.empty()) return; // General
    std::vector<Section> sections;
    if (!Parser(code).run(sections) || sections.size() > 4) return;
    for (Section& s : sections)
        if (!classify(s)) return;
    if (sections.size() == 1 && sections[0].type == Section::Type::General && sections[0].tokens.size() == 1 &&
        !sections[0].hasCondition)
        return; // plain General
    // The text section: the fourth, or a section with "@" in it. A fourth section without "@"
    // shows its literals in place of the text.
    const Section* textSection = sections.size() == 4 ? &sections[3] : nullptr;
    for (const Section& s : sections)
        if (textSection == nullptr && s.type == Section::Type::Text) textSection = &s;
    if (textSection != nullptr) {
        std::vector<std::string> pieces(1);
        for (const Token& t : textSection->tokens) {
            if (t.kind == Kind::Text)
                pieces.emplace_back();
            else if (t.kind == Kind::Literal)
                pieces.back() += t.text;
        }
        m_textAffixes = std::move(pieces);
    }
    m_dateKind = dateKindOf(sections[0]);
    for (const Token& t : sections[0].tokens)
        m_elapsed |= t.kind == Kind::ElapsedHours || t.kind == Kind::ElapsedMinutes || t.kind == Kind::ElapsedSeconds;
    m_sections = std::move(sections);
}

std::string NumberFormat::format(double value, bool system1904) const {
    if (m_sections.empty() || !std::isfinite(value)) return generalNumberText(value);
    // Which section shows the number: by the conditions in brackets when there are any, else
    // positive and zero; negative (shown without its sign); zero. A text section shows none.
    std::size_t numberSections = m_sections.size() == 4 ? 3 : m_sections.size();
    while (numberSections > 1 && m_sections[numberSections - 1].type == Section::Type::Text)
        --numberSections;
    bool conditional = false;
    for (std::size_t i = 0; i < numberSections; ++i)
        conditional |= m_sections[i].hasCondition;
    std::size_t pick = 0;
    if (conditional) {
        pick = numberSections;
        for (std::size_t i = 0; i < numberSections; ++i)
            if (!m_sections[i].hasCondition || conditionHolds(m_sections[i], value)) {
                pick = i;
                break;
            }
        if (pick == numberSections) return generalNumberText(value);
    } else if (value < 0 && numberSections >= 2) {
        pick = 1;
    } else if (value == 0 && numberSections >= 3) {
        pick = 2;
    }
    const Section& s = m_sections[pick];
    const bool signShown = pick == 0 && value < 0;
    const double x = std::fabs(value);
    bool nonZero = true;
    std::string body;
    switch (s.type) {
    case Section::Type::Text:
        return generalNumberText(value);
    case Section::Type::General:
        for (const Token& t : s.tokens) {
            if (t.kind == Kind::General)
                body += generalNumberText(x);
            else if (t.kind == Kind::Literal)
                body += t.text;
        }
        nonZero = x != 0;
        break;
    case Section::Type::Number:
        body = formatNumberSection(s, x, nonZero);
        break;
    case Section::Type::Fraction:
        body = formatFractionSection(s, x, nonZero);
        break;
    case Section::Type::Date:
        if (!formatDateSection(s, signShown ? value : x, system1904, body)) return generalNumberText(value);
        return body;
    }
    // A negative number that rounds to nothing shows no minus sign.
    return signShown && nonZero ? "-" + body : body;
}

std::string storedValueText(double value, const NumberFormat& format, bool system1904) {
    static const NumberFormat duration("[hh]:mm:ss"), date("yyyy-mm-dd"), dateTime("yyyy-mm-dd hh:mm:ss");
    const NumberFormat* iso = nullptr;
    switch (format.dateKind()) {
    case DateKind::None:
        break;
    case DateKind::Time: // a time of day, or a duration that keeps its days: 255:10:10
        iso = &duration;
        break;
    case DateKind::Date:
        iso = &date;
        break;
    case DateKind::DateTime:
        iso = &dateTime;
        break;
    }
    std::string out;
    if (iso != nullptr && std::isfinite(value) && formatDateSection(iso->m_sections[0], value, system1904, out))
        return out;
    return storedNumberText(value);
}

} // namespace quillory::merge
