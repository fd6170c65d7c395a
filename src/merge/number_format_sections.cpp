// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/number_format_sections.h"

#include "merge/number_format_locale.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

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
    // 0.0123 is held as digits "123" with point -1; 1250 as digits "125" with point 4.
    int point = 0;      // digits before the decimal point

    static Decimal of(double x) {
        Decimal d;
        // Zero, negatives and NaN all fail this test and give the empty Decimal, which reads as
        // zero.
        if (!(x > 0)) return d;
        // to_chars, not printf: the window runs under the user's locale, whose decimal comma
        // would end up among the digits.
        char buf[40];
        // Precision 14 in scientific form gives one digit before the point and 14 after, the 15
        // significant digits kept. 2.675 comes out as "2.67500000000000e+00", not as its binary
        // value.
        const auto written = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 14);
        const std::string_view text(buf, static_cast<std::size_t>(written.ptr - buf)); // d.dddddddddddddde+XX
        const auto e = text.find('e');
        for (const char c : text.substr(0, e))
            if (c != '.') d.digits.push_back(c);
        std::string_view exponent = text.substr(e + 1);
        // from_chars does not accept a leading '+', so it is dropped; a '-' stays and parses as a
        // negative exponent.
        if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
        int e10 = 0;
        std::from_chars(exponent.data(), exponent.data() + exponent.size(), e10);
        // The text reads d.ddd × 10^e10, which is 0.dddd × 10^(e10+1). So "2.675e+00" gives point
        // 1.
        d.point = e10 + 1;
        // Drops the zeros that pad the 15 digits: "267500000000000" becomes "2675".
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
        // Each leading zero removed moves the first digit one place right, so point falls by one
        // per zero and the value stays the same.
        point -= static_cast<int>(lead);
        // Keeps zero in one form (empty, point 0), so zero() and later arithmetic on point see no
        // stale exponent.
        if (digits.empty()) point = 0;
    }
    // Rounds half up to `decimals` places after the point.
    void round(int decimals) {
        // keep is the count of digits that stay. For 2.675 (digits "2675", point 1) to 2 decimals,
        // keep is 3 and digits[3] is '5', so "267" rounds up to "268", giving 2.68.
        const long long keep = static_cast<long long>(point) + decimals;
        if (keep >= static_cast<long long>(digits.size())) return;
        // The first dropped digit lies more than one place below the last kept place, so the value
        // rounds to zero. For example, 0.0004 (digits "4", point -3) at 0 decimals gives keep -3.
        // With keep 0, digits[0] still decides: 0.6 becomes 1.
        if (keep < 0) {
            digits.clear(), point = 0;
            return;
        }
        const bool up = digits[static_cast<std::size_t>(keep)] >= '5';
        digits.resize(static_cast<std::size_t>(keep));
        if (up) {
            std::size_t i = digits.size();
            // Carries through trailing nines: "999" rounded up becomes "000". Then, at i == 0, a
            // '1' is put in front and point grows, so 9.99 to one decimal becomes 10.
            while (i > 0 && digits[i - 1] == '9')
                digits[--i] = '0';
            if (i == 0) {
                digits.insert(digits.begin(), '1');
                ++point;
            } else {
                ++digits[i - 1];
            }
        }
        // Carrying can leave trailing zeros ("1000"); trim restores the no-trailing-zero rule.
        trim();
    }
    // Digits left of the point, padded with zeros when point runs past the digits: "125" with
    // point 5 gives "12500". It is empty for values below 1.
    std::string integerDigits() const {
        if (point <= 0 || digits.empty()) return {};
        std::string s = digits.substr(0, std::min<std::size_t>(static_cast<std::size_t>(point), digits.size()));
        s.append(static_cast<std::size_t>(point) - s.size(), '0');
        return s;
    }
    // Exactly `count` digits after the point, zero-filled on both sides. Digits "5" with point -1
    // and count 3 read indices -1, 0 and 1 and give "050", that is 0.05.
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
    // A '-' for negative exponents, '+' for others only when asked. With minDigits 2, exponent 5
    // becomes "+05" and -3 becomes "-03".
    std::string s = exp < 0 ? "-" : showPlus ? "+" : "";
    std::string d = std::to_string(exp < 0 ? -exp : exp);
    if (static_cast<int>(d.size()) < minDigits) d.insert(0, static_cast<std::size_t>(minDigits) - d.size(), '0');
    return s + d;
}

// "1.23456789012346E+19" from digits that are not zero.
std::string scientific(const Decimal& d) {
    // Digits "123" with point 3 give "1.23E+02". digits[0] must exist, so a zero Decimal must not
    // reach here.
    std::string s(1, d.digits[0]);
    if (d.digits.size() > 1) s += "." + d.digits.substr(1);
    return s + "E" + exponentText(d.point - 1, true, 2);
}

std::string fixed(const Decimal& d) {
    std::string s = d.integerDigits();
    if (s.empty()) s = "0";
    // Counts the digits that lie past the point, never negative. Digits "5" with point -1 give 2
    // decimals, so the result is "0.05".
    const int decimals = std::max(0, static_cast<int>(d.digits.size()) - d.point);
    if (decimals > 0) s += "." + d.fractionDigits(decimals);
    return s;
}

// General text switches to scientific at 10^16 and above or below 10^-9; the stored form switches
// at 10^15 and below 10^-4. For example, 0.00001 (e10 = -5) is "0.00001" in General but "1E-05"
// stored.
std::string numberText(double value, bool general) {
    if (std::isnan(value)) return "#NUM!";
    if (std::isinf(value)) return value < 0 ? "-#NUM!" : "#NUM!";
    // The Decimal is built from the magnitude only; the sign is put back in front of the finished
    // text.
    const Decimal d = Decimal::of(std::fabs(value));
    if (d.zero()) return "0";
    const std::string sign = value < 0 ? "-" : "";
    const int e10 = d.point - 1;
    const bool exponent = general ? (e10 >= 16 || e10 < -9) : (e10 >= 15 || e10 < -4);
    return sign + (exponent ? scientific(d) : fixed(d));
}

// Fallback en-US names for sections that name no locale; short and narrow forms are cut from
// these.
constexpr const char* monthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
constexpr const char* dayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Pads with leading zeros up to width but never cuts, so padded(2024, 2) stays "2024".
std::string padded(long long v, int width) {
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
    return s;
}

// ---- numbers --------------------------------------------------------------------------------

// Integer placeholders filled right to left; the leftmost takes any digits left over.
std::string integerPart(const std::vector<const Token*>& region, std::string digits, bool grouping) {
    // n counts digit placeholders. firstZero is the position of the first '0' among them, and
    // every placeholder from there rightward must show a digit. So "#,##0" (n 4, firstZero 3)
    // shows zero as "0".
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
    // Puts a comma after each digit that has a multiple of three digits to its right, so "1234567"
    // becomes "1,234,567".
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
    // lastSignificant marks the last non-zero decimal. Past it, only '0' shows a digit and '?'
    // shows a blank, so "0.0#" with digits "50" gives "5".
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

// ---- dates and times ------------------------------------------------------------------------

// A field of the date itself: year, month, day or weekday. A section that names a locale takes
// its names from that locale's data, in the form they take beside a day when the section shows
// one (Russian "15 марта", but "март 2024").
void appendDatePart(const Token& t, const Section& s, bool withDay, int y, int mo, int d, long long serial1900,
                    std::string& out) {
    // The in-date form is used when the section has a day field anywhere in it, and the
    // stand-alone form otherwise.
    const LocaleDateNames::Forms* names =
        s.dateNames ? (withDay ? &s.dateNames->inDate : &s.dateNames->alone) : nullptr;
    switch (t.kind) {
    case Kind::Year:
        // "yy" gives the last two digits; "yyy" and longer give four.
        out += t.width <= 2 ? padded(y % 100, 2) : padded(y, 4);
        break;
    case Kind::Month: {
        const std::size_t m = static_cast<std::size_t>(mo - 1);
        // Widths 1–2 give the number, 3 the short name, 4 the full name, and 5 or more the narrow
        // name (the first letter in en-US). mo must be 1–12, since it indexes the name tables.
        if (t.width <= 2)
            out += padded(mo, t.width);
        else if (t.width == 3)
            out += names ? names->shortMonths[m] : std::string(monthNames[m]).substr(0, 3);
        else if (t.width == 4)
            out += names ? names->months[m] : monthNames[m];
        else
            out += names ? names->narrowMonths[m] : std::string(1, monthNames[m][0]);
        break;
    }
    case Kind::Day:
        out += padded(d, t.width);
        break;
    case Kind::Weekday: {
        // Serial 1 (1900-01-01) is a Sunday in the 1900 system's reckoning.
        const auto w = static_cast<std::size_t>((serial1900 % 7 + 6) % 7);
        if (names)
            out += t.width == 3 ? names->shortDays[w] : names->days[w];
        else
            out += t.width == 3 ? std::string(dayNames[w]).substr(0, 3) : dayNames[w];
        break;
    }
    default:
        break;
    }
}

} // namespace

// ---- sections -------------------------------------------------------------------------------

std::string generalNumberText(double value) {
    return numberText(value, true);
}

std::string storedNumberText(double value) {
    return numberText(value, false);
}

std::string formatNumberSection(const Section& s, double x, bool& nonZeroShown) {
    Decimal d = Decimal::of(x);
    // Each '%' multiplies by 100 (point + 2) and each scaling comma divides by 1000 (point − 3).
    // For example, 0.125 under "0.0%" becomes 12.5. Zero is left alone, so its point stays 0.
    if (!d.zero()) d.point += 2 * s.percent - 3 * s.thousandsScale;
    std::vector<const Token*> intRegion, decRegion, expRegion;
    int decimals = 0, intHolders = 0, expDigits = 0;
    const Token* exponent = nullptr;
    bool pointSeen = false, intStartsWithHash = false;
    // Tokens before the first point form the integer region and those after it the decimal region.
    // Everything after 'E' goes to the exponent region, where digit placeholders only count toward
    // the exponent's width.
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
            // floor, not truncation, so negative exponents step down: e10 = -1 with step 3 gives
            // -3.
            return step > 1 ? static_cast<int>(std::floor(static_cast<double>(e10) / step)) * step
                            : e10 - std::max(intHolders, 1) + 1;
        };
        exp = place(d.point - 1);
        Decimal m = d;
        // Shifting point by the exponent leaves the mantissa that the placeholders show.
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
    // Judged after rounding, so 0.004 under "0.00" reports nothing shown.
    nonZeroShown = !d.zero();
    // A value below 1 has no integer digits; a '0' placeholder still supplies the "0" through
    // minLen.
    std::string out = integerPart(intRegion, d.integerDigits(), s.grouping);
    if (pointSeen) {
        // "#.##" shows 1 as "1": the point goes when no decimal place shows.
        bool placeholderShown = false;
        const std::string frac = fractionPart(decRegion, d.fractionDigits(decimals), placeholderShown);
        // The point stays when a decimal place printed something, or when the code has no decimal
        // placeholders at all ("0." shows 1 as "1.").
        if (placeholderShown || decimals == 0) out += ".";
        out += frac;
    }
    if (exponent != nullptr) {
        // The exponent letter keeps its case from the code; a '+' in the code shows '+' on
        // positive exponents, and exponent placeholders set the minimum digit count.
        out += exponent->text + exponentText(exp, exponent->ch == '+', std::max(expDigits, 1));
        for (const Token* t : expRegion)
            if (t->kind == Kind::Literal) out += t->text;
    }
    return out;
}

std::string formatFractionSection(const Section& s, double x, bool& nonZeroShown) {
    const auto& t = s.tokens;
    // Expects a Slash token, which every section classifyNumber marks as a fraction has.
    std::size_t slash = 0;
    while (t[slash].kind != Kind::Slash)
        ++slash;
    // The numerator's placeholders are the run of digit tokens right before the slash; digit
    // tokens further left make the integer part.
    std::size_t numStart = slash;
    while (numStart > 0 && t[numStart - 1].kind == Kind::Digit)
        --numStart;
    // Without an integer part the whole value goes into the fraction, so 1.5 under "?/?" shows
    // "3/2".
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
        // A written denominator takes at most 9 leading digits of the literal; the rest is shown
        // after it. "?/8 kg" gives denominator 8 and " kg" after.
        while (k < lt.size() && k < 9 && lt[k] >= '0' && lt[k] <= '9')
            ++k;
        fixedDen = lt.substr(0, k);
        afterDen = lt.substr(k);
        ++denEnd;
    }
    long long fixedDenValue = 0; // up to 9 ASCII digits
    std::from_chars(fixedDen.data(), fixedDen.data() + fixedDen.size(), fixedDenValue);
    // A slash followed by neither placeholders nor a number has no denominator to use, so the
    // value is shown as General.
    if (denHolders == 0 && fixedDenValue == 0) {
        nonZeroShown = x != 0;
        return generalNumberText(x);
    }
    double whole = hasInteger ? std::floor(x) : 0;
    const double frac = x - whole;
    long long num = 0, den = 1;
    if (denHolders == 0) {
        den = fixedDenValue;
        // 0.3 under "?/8" gives llround(2.4) = 2, shown as "2/8".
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
            // Only an error smaller by more than 1e-12 replaces the best, so ties keep the
            // smallest denominator: 0.5 gives 1/2, not 2/4. The first q (1) always beats the
            // starting 2.
            if (err < best - 1e-12) best = err, num = p, den = q;
        }
    }
    // Rounding can reach a whole unit (0.97 under "# ?/8" gives 8/8), which then moves into the
    // integer part.
    if (hasInteger && num == den) whole += 1, num = 0;
    nonZeroShown = whole != 0 || num != 0;

    std::vector<const Token*> intRegion;
    for (std::size_t i = 0; i < numStart; ++i)
        intRegion.push_back(&t[i]);
    std::string wholeDigits = Decimal::of(whole).integerDigits();
    // Zero under "# ?/?" would otherwise show no digit at all.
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
    // A whole number under a format with an integer part shows blanks as wide as the fraction, so
    // its digits line up with those above that have fractions.
    if (hasInteger && num == 0) fraction.assign(fraction.size(), ' ');
    out += fraction + afterDen;
    // Only literals after the denominator are shown; any other token there adds nothing.
    for (std::size_t i = denEnd; i < t.size(); ++i)
        if (t[i].kind == Kind::Literal) out += t[i].text;
    return out;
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
    // Any elapsed field lets the value run past a day and below zero.
    const bool elapsed =
        hoursElapsed || minutesElapsed ||
        std::any_of(s.tokens.begin(), s.tokens.end(), [](const Token& t) { return t.kind == Kind::ElapsedSeconds; });
    out.clear();
    if (v < 0) {
        // Negative serials give false here only for sections without elapsed fields, so the caller
        // shows the number.
        if (!elapsed) return false; // no date before the first day
        out = "-";
        v = -v;
    }
    // One tick is 10^-sub seconds, so ".00" after seconds counts hundredths.
    long long scale = 1;
    for (int i = 0; i < sub; ++i)
        scale *= 10;
    const double ticksPerDay = 86400.0 * static_cast<double>(scale);
    // Keeps ticks well inside the long long range before llround and the multiplication below.
    if (v * ticksPerDay > 9.0e17) return false;
    // Shown times round to their last field; a date alone is the day the moment falls in.
    const long long ticks = timeShown ? std::llround(v * ticksPerDay)
                                      : static_cast<long long>(std::floor(v)) * static_cast<long long>(ticksPerDay);
    const long long totalSeconds = ticks / scale;
    const long long subTicks = ticks % scale;
    const long long days = totalSeconds / 86400;
    const long long inDay = totalSeconds % 86400;
    int y = 0, mo = 0, d = 0;
    // Calendar fields are worked out only when the section shows one; a failed conversion sends
    // the number back to the caller.
    if (needDate && !serialToCivil(days, system1904, y, mo, d)) return false;
    // The 1904 system counts 1462 days fewer than the 1900 system, so this gives the 1900 serial
    // that the weekday reckoning needs.
    const long long serial1900 = days + (system1904 ? 1462 : 0);
    const bool withDay =
        std::any_of(s.tokens.begin(), s.tokens.end(), [](const Token& t) { return t.kind == Kind::Day; });
    for (const Token& t : s.tokens) {
        switch (t.kind) {
        case Kind::Literal:
            out += t.text;
            break;
        case Kind::Year:
        case Kind::Month:
        case Kind::Day:
        case Kind::Weekday:
            appendDatePart(t, s, withDay, y, mo, d, serial1900, out);
            break;
        case Kind::Hour: {
            long long h = inDay / 3600;
            // On a 12-hour clock, 0 and 12 show as 12 and 13 shows as 1.
            if (ampm) h = h % 12 == 0 ? 12 : h % 12;
            // Widths above 2 still show two digits; only elapsed fields grow wider.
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
            // Elapsed hours do not wrap at 24: 1.5 days under "[h]" shows 36.
            out += padded(totalSeconds / 3600, t.width);
            break;
        case Kind::ElapsedMinutes:
            // Minutes wrap at 60 only when elapsed hours are shown too; "[m]" alone counts all
            // minutes.
            out += padded(hoursElapsed ? totalSeconds / 60 % 60 : totalSeconds / 60, t.width);
            break;
        case Kind::ElapsedSeconds:
            out += padded(hoursElapsed || minutesElapsed ? totalSeconds % 60 : totalSeconds, t.width);
            break;
        case Kind::SubSecond:
            // subTicks is padded to the tick precision and cut to this field's width, so half a
            // second under ".00" shows ".50".
            out += "." + padded(subTicks, sub).substr(0, static_cast<std::size_t>(t.width));
            break;
        case Kind::AmPm: {
            const bool pm = inDay >= 12 * 3600;
            // The output's case follows the first letter as written; five characters mean the
            // "AM/PM" form, others the "A/P" form.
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

} // namespace quillory::merge
