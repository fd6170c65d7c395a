// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/number_format.h"

#include "merge/day_serial.h"
#include "merge/number_format_sections.h"
#include "merge/number_format_tokenizer.h"

#include <cmath>

namespace quillory::merge {

namespace {

using Token = NumberFormat::Token;
using Section = NumberFormat::Section;
using Kind = Token::Kind;

// Tests the value against the section's bracketed condition. An operator other than the six listed
// gives false, so a section holding one is skipped by the conditional pick in format.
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

// Sorts a Date section by the fields it holds. Year, month, day or weekday tokens count as date;
// hour, minute, second, AM/PM and the elapsed tokens count as time. A section with both kinds
// gives DateTime, and a section that is not of the Date type gives None whatever its tokens.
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

} // namespace

bool serialToCivil(long long days, bool system1904, int& y, int& m, int& d) {
    // Moves a 1904 serial onto the 1900 count before any check, so both systems share the range
    // test and the conversion below. 1904 serial 0 becomes 1462 and passes; a negative 1904 serial
    // falls below 1462 and is refused.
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
    // Serials 1..59 are raised by one so that they and serials from 61 on go through the same
    // conversion. For example, serial 59 reaches civilDateOfSerial as 60 and serial 61 stays 61;
    // serial 60 itself is answered above.
    if (days < 60) ++days;
    const CivilDate date = civilDateOfSerial(days);
    y = date.year, m = date.month, d = date.day;
    return true;
}

bool serialOfIsoDate(std::string_view iso, bool system1904, double& serial, bool& hasTime) {
    // Reads a fixed-width field of ASCII digits. It fails when the field runs past the end or
    // holds any other character, so "2021-1-01" is refused.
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
    // The first ten characters must be exactly "YYYY-MM-DD". The month is checked against 1..12
    // and the day only against 1..31.
    if (!num(0, 4, y) || iso.size() < 10 || iso[4] != '-' || !num(5, 2, mo) || iso[7] != '-' || !num(8, 2, d) ||
        mo < 1 || mo > 12 || d < 1 || d > 31)
        return false;
    double fraction = 0;
    hasTime = false;
    // Anything after the date must be "Thh:mm", optionally followed by ":ss" and a decimal
    // fraction of any length. For example, "2021-01-01T10:10:10.5Z" adds (36000 + 600 + 10 + 0.5)
    // / 86400 to the day serial.
    if (iso.size() > 10) {
        if (iso[10] != 'T' || !num(11, 2, h) || iso.size() < 16 || iso[13] != ':' || !num(14, 2, mi)) return false;
        std::size_t pos = 16;
        if (pos < iso.size() && iso[pos] == ':') {
            if (!num(pos + 1, 2, sec)) return false;
            pos += 3;
            if (pos < iso.size() && iso[pos] == '.') {
                double scale = 0.1;
                // Each further digit weighs a tenth of the one before it (0.1, 0.01, ...). The
                // loop stops at the first character that is not a digit, and the check below then
                // allows only "Z" there.
                for (++pos; pos < iso.size() && iso[pos] >= '0' && iso[pos] <= '9'; ++pos, scale /= 10)
                    fraction += (iso[pos] - '0') * scale;
            }
        }
        if (pos < iso.size() && iso.substr(pos) != "Z") return false; // an offset from UTC: no local time
        hasTime = true;
    }
    long long days = daySerial(y, mo, d);
    if (system1904) {
        days -= daySerial(1904, 1, 1);
    } else if (days < 61) {
        --days; // before the leap day the 1900 system counts
    }
    // In the 1900 system the first date accepted is serial 1, since serial 0 names no real day. In
    // the 1904 system the first accepted date is serial 0, its first day.
    if (days < (system1904 ? 0 : 1)) return false;
    serial = static_cast<double>(days) + (h * 3600.0 + mi * 60.0 + sec + fraction) / 86400.0;
    return true;
}

// An empty code, an unreadable code and a lone unconditioned General section all leave m_sections
// empty. Then isGeneral() holds and format falls back to generalNumberText.
NumberFormat::NumberFormat(std::string_view code) {
    if (code.empty()) return; // General
    std::vector<Section> sections;
    if (!readFormatSections(code, sections)) return;
    if (sections.size() == 1 && sections[0].type == Section::Type::General && sections[0].tokens.size() == 1 &&
        !sections[0].hasCondition)
        return; // plain General
    // The text section: the fourth, or a section with "@" in it. A fourth section without "@"
    // shows its literals in place of the text.
    const Section* textSection = sections.size() == 4 ? &sections[3] : nullptr;
    // A Text section is only looked for when there is no fourth section, and then the first one
    // found wins.
    for (const Section& s : sections)
        if (textSection == nullptr && s.type == Section::Type::Text) textSection = &s;
    if (textSection != nullptr) {
        // The list starts with one piece. Each "@" token opens a new piece, and literals go onto
        // the current one, so @" Ltd" gives {"", " Ltd"}.
        std::vector<std::string> pieces(1);
        for (const Token& t : textSection->tokens) {
            if (t.kind == Kind::Text)
                pieces.emplace_back();
            else if (t.kind == Kind::Literal)
                pieces.back() += t.text;
        }
        m_textAffixes = std::move(pieces);
    }
    // The date kind and the elapsed flag come from the first section only. storedValueText chooses
    // its ISO form from the date kind.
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
    // The first section whose condition holds, or that has none, wins. For "[<100]0;0.00", 150
    // fails the first and takes the second. For "[>100]0;[<0]0", 50 matches neither and is shown
    // as General.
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
    // A section whose condition admits only negative numbers ("[<0]-0.00") is written for them
    // and brings its own sign, as the second section does.
    const bool forNegatives =
        s.hasCondition && ((s.condition == "<" && s.conditionValue <= 0) || (s.condition == "<=" && s.conditionValue < 0));
    // Only the first section adds a minus sign itself. The others get the absolute value and show
    // whatever their literals write, as the parentheses in "#,##0;(#,##0)" do.
    const bool signShown = pick == 0 && value < 0 && !forNegatives;
    const double x = std::fabs(value);
    bool nonZero = true;
    std::string body;
    switch (s.type) {
    // Reached when the only remaining number section is a Text one. The signed value is shown as
    // General.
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
        // The date formatter gets the signed value when the first section would show a sign. It
        // returns its body directly, so no minus is added here, and a failure falls back to
        // General.
        if (!formatDateSection(s, signShown ? value : x, system1904, body)) return generalNumberText(value);
        return body;
    }
    // A negative number that rounds to nothing shows no minus sign.
    return signShown && nonZero ? "-" + body : body;
}

// Picks an ISO form by the format's date kind. The three formats are built once, on the first
// call. The value falls back to storedNumberText when the format shows no date or time, when the
// value is not finite, or when the date formatting fails.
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
    // Friendship gives access to the ISO format's single section, which goes straight to
    // formatDateSection.
    if (iso != nullptr && std::isfinite(value) && formatDateSection(iso->m_sections[0], value, system1904, out))
        return out;
    return storedNumberText(value);
}

} // namespace quillory::merge
