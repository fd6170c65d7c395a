// SPDX-License-Identifier: GPL-3.0-or-later
// OpenDocument spreadsheets: content.xml holds every table, settings.xml names the one showing.
// Office suites end a table with rows and cells repeated to the sheet's edge (a million rows
// of 16,384 empty cells); repeats of empty cells only move the position and cost nothing.

#include "merge/number_format_locale.h"
#include "merge/sheet_cells.h"
#include "merge/workbook_reader.h"
#include "merge/zip_xml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace quillory::merge {

namespace {

// The cap on every row and column position and repeat count: 2^32, one past the largest
// std::uint32_t that cells are stored under, so a position checked against it can be cast to
// uint32_t without wrapping.
constexpr std::uint64_t positionLimit = std::uint64_t{1} << 32;

// An absent attribute, a value that does not start with digits, or zero all count as one; a number
// too large for uint64 or above the cap becomes the cap, so "0" gives 1 and "99999999999" gives
// 4294967296.
std::uint64_t repeatCount(const char* v) {
    if (v == nullptr) return 1;
    std::uint64_t n = 0;
    const auto res = std::from_chars(v, v + std::strlen(v), n);
    if (res.ec == std::errc::result_out_of_range) return positionLimit;
    if (res.ec != std::errc() || n == 0) return 1;
    return std::min(n, positionLimit);
}

// Collects the text of the first config-item whose name attribute is ActiveTable; the text may
// arrive in several pieces, hence the append in text().
class SettingsHandler final : public XmlHandler {
public:
    std::string activeTable;
    bool found = false;
    void start(std::string_view name, const XmlAttributes& a) override {
        if (name != "config-item" || found) return;
        const char* n = a.get("name");
        m_in = n != nullptr && std::strcmp(n, "ActiveTable") == 0;
    }
    void end(std::string_view name) override {
        // Ending that item sets found, so start() ignores every later config-item and the name is
        // never appended twice.
        if (name == "config-item" && m_in) m_in = false, found = true;
    }
    void text(std::string_view s) override {
        if (m_in) activeTable.append(s);
    }

private:
    bool m_in = false;
};

// Number styles: each data style becomes the format code that shows numbers the same way, so
// .ods cells go through the one formatter the other readers use.
class StyleCollector {
public:
    // Takes the events of style elements; false for any other element.
    bool start(std::string_view name, const XmlAttributes& a) {
        // Inside a data style every element, at any depth, goes to element(), which raises
        // m_depth; end() lowers it until the style's own element closes.
        if (m_inData) {
            element(name, a);
            return true;
        }
        // Opening a data style resets the style being built; its name is the key that a cell
        // style's data-style-name looks up in m_dataStyles.
        if (name == "number-style" || name == "percentage-style" || name == "currency-style" || name == "date-style" ||
            name == "time-style" || name == "text-style" || name == "boolean-style") {
            const char* n = a.get("name");
            m_inData = true;
            m_depth = 1;
            m_style = DataStyle{};
            m_name = n != nullptr ? n : "";
            m_percent = name == "percentage-style";
            const char* overflow = a.get("truncate-on-overflow");
            // A time style with truncate-on-overflow="false" lets its first unit run past its
            // range; m_elapsed stays set until the first hours, minutes or seconds element
            // brackets its code, as in [h].
            m_elapsed = name == "time-style" && overflow != nullptr && std::strcmp(overflow, "false") == 0;
            // A date style keeps its language apart; the code names it so months show in it.
            const char* language = a.get("language");
            const char* country = a.get("country");
            if (name == "date-style" && language != nullptr)
                m_style.code = localeCodeTag(language, country != nullptr ? country : "");
            return true;
        }
        // Only the table-cell default style gives the document language; the flag stays set until
        // that element ends, so its text-properties are recognised.
        if (name == "default-style") {
            const char* family = a.get("family");
            m_inDefaultCellStyle = family != nullptr && std::strcmp(family, "table-cell") == 0;
            return false;
        }
        if (name == "text-properties" && m_inDefaultCellStyle) {
            // The document's language: what a currency symbol left empty stands for.
            const char* language = a.get("language");
            const char* country = a.get("country");
            if (language != nullptr) m_documentLanguage = language;
            if (country != nullptr) m_documentCountry = country;
            return false;
        }
        if (name == "table-properties") {
            // A sheet the user hid: a spreadsheet opens on another.
            const char* display = a.get("display");
            // m_tableStyle names the table-family style whose properties are being read; a hidden
            // one is listed for hidesTable().
            if (!m_tableStyle.empty() && display != nullptr && std::strcmp(display, "false") == 0)
                m_hiddenTableStyles.push_back(m_tableStyle);
            return false;
        }
        if (name == "style") {
            const char* family = a.get("family");
            const char* n = a.get("name");
            // Reset by every style element, so the table-properties of a style of another family
            // never mark a table hidden; a table-cell style records its data style and parent for
            // formatOf().
            m_tableStyle = family != nullptr && n != nullptr && std::strcmp(family, "table") == 0 ? n : "";
            if (family != nullptr && n != nullptr && std::strcmp(family, "table-cell") == 0) {
                const char* data = a.get("data-style-name");
                const char* parent = a.get("parent-style-name");
                m_cellStyles[n] = {data != nullptr ? data : "", parent != nullptr ? parent : ""};
            }
        }
        return false;
    }
    bool end(std::string_view name) {
        // Checked before m_inData, so the default style's flag clears even when no data style is
        // open.
        if (name == "default-style") m_inDefaultCellStyle = false;
        if (!m_inData) return false;
        // When the data style's own element closes, its code is stored under its name; a nested
        // end instead finishes the piece its start began (embedded text, digits, or a literal).
        if (--m_depth == 0) {
            m_inData = false;
            m_dataStyles[m_name] = std::move(m_style);
        } else if (name == "embedded-text") {
            m_inText = false;
            // Each embedded text waits with its position until the number element ends and
            // numberCode() places it among the digits.
            m_embedded.emplace_back(m_embeddedAt, std::move(m_text));
            m_text.clear();
        } else if (name == "number" && m_inNumber) {
            m_inNumber = false;
            // The digits are appended only now, after every embedded text inside the number was
            // seen.
            m_style.code += numberCode();
        } else if (name == "text" || name == "currency-symbol") {
            m_inText = false;
            // An empty symbol is the currency of the style's language: the one the file names.
            if (name == "currency-symbol" && m_text.empty())
                m_text = m_symbolLanguage.empty() ? currencySymbol(m_documentLanguage, m_documentCountry)
                                                  : currencySymbol(m_symbolLanguage, m_symbolCountry);
            // The collected text joins the code as a literal; for a currency symbol the fallback
            // above has just filled it if it was empty.
            m_style.code += quoted(m_text);
            m_text.clear();
        }
        return true;
    }
    bool text(std::string_view s) {
        // Text outside a data style is not taken; inside one, text outside a text element is
        // consumed and dropped.
        if (!m_inData) return false;
        if (m_inText) m_text.append(s);
        return true;
    }

    // A table style counts as hidden only on an exact name match; a table naming no style is never
    // hidden.
    bool hidesTable(const char* tableStyle) const {
        return tableStyle != nullptr && std::find(m_hiddenTableStyles.begin(), m_hiddenTableStyles.end(),
                                                  std::string_view(tableStyle)) != m_hiddenTableStyles.end();
    }

    // The format of a cell style, following its parents; General when it has none.
    const CellFormat& formatOf(const std::string& cellStyle) {
        // Results are cached per cell style name, General ones included; a walk up parent styles
        // runs at most 16 steps, so a chain of parents that loops still ends, and a name not found
        // ends it with no data style.
        if (const auto found = m_formats.find(cellStyle); found != m_formats.end()) return found->second;
        std::string data, name = cellStyle;
        for (int hops = 0; hops < 16 && data.empty(); ++hops) {
            const auto found = m_cellStyles.find(name);
            if (found == m_cellStyles.end()) break;
            data = found->second.first;
            name = found->second.second;
        }
        // emplace returns the stored entry; references into an unordered_map stay valid across
        // later insertions, so the returned reference stays usable.
        return m_formats.emplace(cellStyle, CellFormat(codeOf(data))).first->second;
    }

private:
    // code is the format code built so far, unknown marks an element the formatter cannot show
    // (codeOf then gives General), and maps holds the style's conditions in file order.
    struct DataStyle {
        std::string code;
        bool unknown = false;
        std::vector<std::pair<std::string, std::string>> maps; // condition, data style
    };

    // A style's text as a literal of the code; in a percentage style its "%" scales the number.
    std::string quoted(std::string_view t) const {
        // An empty text is still a section that shows nothing (";;;" hides every number).
        if (t.empty()) return "\"\"";
        // In a percentage style the text "x%" gives "x"% (the '%' left unquoted so it scales);
        // elsewhere it gives "x%". A double quote closes any open literal and is written as \".
        std::string out;
        bool open = false;
        for (char c : t) {
            const bool raw = m_percent && c == '%';
            if (raw || c == '"') {
                if (open) out += '"', open = false;
                out += raw ? "%" : "\\\"";
                continue;
            }
            if (!open) out += '"', open = true;
            out += c;
        }
        if (open) out += '"';
        return out;
    }

    // A value that is absent, does not parse or overflows int leaves the fallback; the result is
    // clamped to 0..30, which bounds every run times() builds.
    static int intAttr(const XmlAttributes& a, const char* name, int fallback) {
        const char* v = a.get(name);
        int n = fallback;
        if (v != nullptr) std::from_chars(v, v + std::strlen(v), n);
        return std::clamp(n, 0, 30);
    }
    static bool isLong(const XmlAttributes& a) {
        const char* v = a.get("style");
        return v != nullptr && std::strcmp(v, "long") == 0;
    }
    // A negative count gives an empty string, as when the exponent interval is below the minimum
    // integer digits.
    static std::string times(int n, char c) { return std::string(static_cast<std::size_t>(std::max(n, 0)), c); }

    void element(std::string_view name, const XmlAttributes& a) {
        ++m_depth;
        std::string& code = m_style.code;
        if (name == "text" || name == "currency-symbol") {
            m_inText = true;
            m_text.clear();
            // The symbol's own language and country are kept for end(), which uses them when the
            // symbol's text is empty.
            if (name == "currency-symbol") {
                const char* language = a.get("language");
                const char* country = a.get("country");
                m_symbolLanguage = language != nullptr ? language : "";
                m_symbolCountry = country != nullptr ? country : "";
            }
        } else if (name == "embedded-text" && m_inNumber) {
            // Text among the digits ("###-####"): its position counts the digits right of it.
            m_inText = true;
            m_text.clear();
            // m_inText makes text() collect the embedded text; end() pairs it with this position.
            m_embeddedAt = intAttr(a, "position", 0);
        } else if (name == "number") {
            // Written when the element ends: its embedded texts come inside it.
            m_inNumber = true;
            m_embedded.clear();
            m_number.places = intAttr(a, "decimal-places", 0);
            // min-decimal-places defaults to decimal-places, so every shown decimal is a '0'; it
            // never exceeds decimal-places (4 against 2 gives 2).
            m_number.minPlaces = std::min(m_number.places, intAttr(a, "min-decimal-places", m_number.places));
            m_number.minInt = intAttr(a, "min-integer-digits", 0);
            const char* grouping = a.get("grouping");
            m_number.grouping = grouping != nullptr && std::strcmp(grouping, "true") == 0;
            // Reset for each number element, since a number without display-factor must not keep
            // the previous one's scaling.
            m_number.thousands = 0;
            // Decimals not shown keep their room ("?.??" of 1.5 is "1.5 ").
            const char* replacement = a.get("decimal-replacement");
            m_number.padDecimals = replacement != nullptr && std::strcmp(replacement, " ") == 0;
            if (const char* factor = a.get("display-factor")) {
                // XML numbers have a "." whatever the user's locale writes.
                double f = 0;
                std::from_chars(factor, factor + std::strlen(factor), f);
                // Each division by 1000 adds one trailing ',' that scales the number down: a
                // factor of 1000000 loops twice, while a factor below 999.5, or one that does not
                // parse and stays 0, adds none.
                for (; f >= 999.5; f /= 1000)
                    ++m_number.thousands;
            }
        } else if (name == "scientific-number") {
            // An exponent interval of 3 is engineering notation: "##0.0E+0".
            const int minInt = std::max(intAttr(a, "min-integer-digits", 1), 1);
            // With exponent-interval 3, min-integer-digits 1, decimal-places 1 and no
            // min-exponent-digits this gives "##" + "0" + ".0" + "E+00".
            code += times(intAttr(a, "exponent-interval", 1) - minInt, '#') + times(minInt, '0');
            if (const int places = intAttr(a, "decimal-places", 0); places > 0) code += "." + times(places, '0');
            code += "E+" + times(std::max(intAttr(a, "min-exponent-digits", 2), 1), '0');
        } else if (name == "fraction") {
            // The whole-number part appears only when the attribute is given: 0 gives "# ", 2
            // gives "00 ", absent gives none, so the whole value stands in the fraction.
            if (a.get("min-integer-digits") != nullptr) {
                const int minInt = intAttr(a, "min-integer-digits", 0);
                code += (minInt == 0 ? std::string("#") : times(minInt, '0')) + " ";
            }
            // The numerator has at least one '?'; a fixed denominator is written as given
            // ("?/16"), otherwise one '?' per denominator digit.
            code += times(std::max(intAttr(a, "min-numerator-digits", 1), 1), '?') + "/";
            if (const char* den = a.get("denominator-value"))
                code += den;
            else
                code += times(std::max(intAttr(a, "min-denominator-digits", 1), 1), '?');
        } else if (name == "day") {
            code += isLong(a) ? "dd" : "d";
        } else if (name == "month") {
            // textual="true" names the month ("mmm", "mmmm"); otherwise it is a number ("m",
            // "mm").
            const char* textual = a.get("textual");
            if (textual != nullptr && std::strcmp(textual, "true") == 0)
                code += isLong(a) ? "mmmm" : "mmm";
            else
                code += isLong(a) ? "mm" : "m";
        } else if (name == "year") {
            code += isLong(a) ? "yyyy" : "yy";
        } else if (name == "day-of-week") {
            code += isLong(a) ? "dddd" : "ddd";
        } else if (name == "hours") {
            const std::string h = isLong(a) ? "hh" : "h";
            // Only the first of hours, minutes or seconds is bracketed, since m_elapsed clears
            // here and in the two branches below.
            code += m_elapsed ? "[" + h + "]" : h;
            m_elapsed = false; // only the first, largest unit counts on past its range
        } else if (name == "minutes") {
            const std::string m = isLong(a) ? "mm" : "m";
            code += m_elapsed ? "[" + m + "]" : m;
            m_elapsed = false;
        } else if (name == "seconds") {
            const std::string sec = isLong(a) ? "ss" : "s";
            code += m_elapsed ? "[" + sec + "]" : sec;
            m_elapsed = false;
            // Decimal places of seconds become ".0", ".00" and so on after the seconds code.
            if (const int places = intAttr(a, "decimal-places", 0); places > 0) code += "." + times(places, '0');
        } else if (name == "am-pm") {
            code += "AM/PM";
        } else if (name == "text-content") {
            code += "@";
        } else if (name == "map") {
            const char* condition = a.get("condition");
            const char* apply = a.get("apply-style-name");
            // A map lacking either attribute is dropped; codeOf() turns the kept ones into leading
            // sections.
            if (condition != nullptr && apply != nullptr) m_style.maps.emplace_back(condition, apply);
        } else if (name == "era" || name == "quarter" || name == "week-of-year" || name == "embedded-text") {
            // (embedded text outside a number is no number style the formatter knows)
            m_style.unknown = true;
        }
    }

    // The digits of a <number:number>, with its embedded texts in place.
    std::string numberCode() const {
        // Without embedded texts: grouping with minInt 1 gives "#,##0", minInt 0 without grouping
        // "#", minInt 3 "000".
        const NumberElement& n = m_number;
        std::string digits;
        if (m_embedded.empty()) {
            if (n.grouping)
                digits = "#,##" + times(std::max(n.minInt, 1), '0');
            else
                digits = n.minInt == 0 ? std::string("#") : times(n.minInt, '0');
        } else {
            // One '#' left of the leftmost text takes the digits the pattern has no place for.
            int width = n.minInt;
            for (const auto& e : m_embedded)
                width = std::max(width, e.first + 1);
            for (int i = width; i > 0; --i) {
                for (const auto& e : m_embedded)
                    if (e.first == i) digits += quoted(e.second);
                digits += i <= n.minInt ? '0' : '#';
                // With grouping, a single ',' after the leftmost digit turns on thousands
                // separators.
                if (n.grouping && i == width) digits += ',';
            }
            for (const auto& e : m_embedded)
                if (e.first == 0) digits += quoted(e.second);
        }
        if (n.places > 0)
            digits += "." + times(n.minPlaces, '0') + times(n.places - n.minPlaces, n.padDecimals ? '?' : '#');
        // The trailing commas from display-factor scale the shown number by 1000 each.
        return digits + times(n.thousands, ',');
    }

    // "[>=0]positive;own" from a style and the styles its conditions apply; empty (General)
    // for what the formatter does not know.
    std::string codeOf(const std::string& dataStyle, int depth = 0) const {
        const auto found = m_dataStyles.find(dataStyle);
        // An unknown style, one the formatter cannot show, or nesting past three levels gives
        // General.
        if (found == m_dataStyles.end() || found->second.unknown || depth > 2) return {};
        const DataStyle& d = found->second;
        std::string code;
        for (const auto& [condition, applied] : d.maps) {
            std::string_view c(condition);
            if (!c.starts_with("value()")) return {};
            c.remove_prefix(7);
            const std::size_t opLen = std::min(c.find_first_not_of("<>=!"), c.size());
            std::string op(c.substr(0, opLen));
            if (op == "!=") op = "<>";
            const std::string mapped = codeOf(applied, depth + 1);
            // A condition not on value(), an applied style that gives General, or one with
            // sections of its own makes the whole style General.
            if (mapped.empty() || mapped.find(';') != std::string::npos) return {};
            code += "[" + op + std::string(c.substr(opLen)) + "]" + mapped + ";";
        }
        // When maps exist but the style has no code of its own, its last section still shows the
        // number as General.
        return code + (d.code.empty() && !code.empty() ? "General" : d.code);
    }

    // Keyed by cell style name: the data style it names (may be empty) and its parent, used by
    // formatOf().
    std::unordered_map<std::string, std::pair<std::string, std::string>> m_cellStyles; // data style, parent
    std::unordered_map<std::string, DataStyle> m_dataStyles;
    // The cache formatOf() fills and returns references into.
    std::unordered_map<std::string, CellFormat> m_formats;
    struct NumberElement {
        int places = 0, minPlaces = 0, minInt = 0, thousands = 0;
        bool grouping = false, padDecimals = false;
    } m_number;
    bool m_inNumber = false;
    int m_embeddedAt = 0;
    std::vector<std::pair<int, std::string>> m_embedded; // position, text
    std::string m_symbolLanguage, m_symbolCountry, m_documentLanguage, m_documentCountry;
    bool m_inDefaultCellStyle = false;
    std::vector<std::string> m_hiddenTableStyles;
    // Set by each style element, read by the table-properties inside it.
    std::string m_tableStyle; // the table style being read
    DataStyle m_style;
    std::string m_name, m_text;
    // Nesting depth inside the current data style; 1 is the style element itself.
    int m_depth = 0;
    bool m_inData = false, m_inText = false, m_percent = false, m_elapsed = false;
};

// Forwards every styles.xml event to the collector; whether an event was a style event does not
// matter there, as no table follows.
class StylesHandler final : public XmlHandler {
public:
    explicit StylesHandler(StyleCollector& styles) : m_styles(styles) {}
    void start(std::string_view name, const XmlAttributes& a) override { m_styles.start(name, a); }
    void end(std::string_view name) override { m_styles.end(name); }
    void text(std::string_view s) override { m_styles.text(s); }

private:
    StyleCollector& m_styles;
};

// "2024-03-09" or "2024-03-09T13:45:30.25" as the other readers show dates.
std::string dateValueText(std::string_view v) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    const auto num = [&](std::size_t pos, std::size_t len, int& out) {
        if (pos + len > v.size()) return false;
        return std::from_chars(v.data() + pos, v.data() + pos + len, out).ptr == v.data() + pos + len;
    };
    // The length is checked before the separators are indexed, so a short value never reads past
    // its end.
    if (!num(0, 4, y) || v.size() < 10 || v[4] != '-' || !num(5, 2, mo) || v[7] != '-' || !num(8, 2, d))
        return std::string(v);
    if (v.size() == 10) return formatCalendar(y, mo, d, 0, 0, 0, DateKind::Date);
    // v[10] is safe because the length is above 10 here; v[13] and v[16] follow the check for at
    // least 19 characters.
    if (v[10] != 'T' || !num(11, 2, h) || v.size() < 19 || v[13] != ':' || !num(14, 2, mi) || v[16] != ':' ||
        !num(17, 2, s))
        return std::string(v);
    return formatCalendar(y, mo, d, h, mi, s, DateKind::DateTime);
}

// "PT255H10M10S" (a duration; hours may pass 24) as a serial day count.
bool timeValueSerial(std::string_view v, double& serial) {
    const bool negative = v.starts_with("-");
    if (negative) v.remove_prefix(1);
    if (!v.starts_with("PT")) return false;
    double parts[3] = {0, 0, 0};
    const char units[3] = {'H', 'M', 'S'};
    std::size_t pos = 2;
    for (int k = 0; k < 3 && pos < v.size(); ++k) {
        double x = 0;
        const auto res = std::from_chars(v.data() + pos, v.data() + v.size(), x);
        // A number running to the end of the text, with no unit letter after it, fails.
        if (res.ec != std::errc() || res.ptr == v.data() + v.size() || *res.ptr != units[k]) return false;
        parts[k] = x;
        pos = static_cast<std::size_t>(res.ptr - v.data()) + 1;
    }
    const double seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    // Written as a negation so a NaN is turned down along with negative and huge totals.
    if (!(seconds >= 0 && seconds < 1e12)) return false;
    serial = (negative ? -seconds : seconds) / 86400.0;
    return true;
}

// Reads content.xml: events before any table go to the style collector (the automatic styles);
// then one top-level table's rows and cells are put into SheetCells, and once that table ends
// every later event is ignored.
class ContentHandler final : public XmlHandler {
public:
    // `wanted` names the table to read (empty: the first); hidden tables are passed over unless
    // `hiddenToo`.
    ContentHandler(SheetCells& cells, std::string wanted, bool hiddenToo, StyleCollector& styles,
                   WorkbookValues values)
        : m_cells(cells), m_wanted(std::move(wanted)), m_hiddenToo(hiddenToo), m_styles(styles), m_values(values) {}
    // True once a table matching the name and the hidden rule began; the caller tries another pass
    // when it stays false.
    bool tableFound = false;

    void start(std::string_view name, const XmlAttributes& a) override {
        if (m_done) return;
        if (m_tableDepth == 0 && m_styles.start(name, a)) return;
        if (name == "table") {
            ++m_tableDepth;
            // Nested tables only raise the depth; only a top-level table can be chosen, and only
            // the first one that matches.
            if (m_tableDepth == 1 && !tableFound) {
                const char* n = a.get("name");
                const bool shown = m_hiddenToo || !m_styles.hidesTable(a.get("style-name"));
                if (shown && (m_wanted.empty() || (n != nullptr && m_wanted == n))) {
                    tableFound = m_inTable = true;
                    m_row = 0;
                }
            }
            return;
        }
        // Elements of tables not chosen, or of tables nested in a cell, are passed over.
        if (!m_inTable || m_tableDepth != 1) return;
        if (m_inCell) {
            // An annotation's paragraphs are a note on the cell, not its text; m_skipDepth counts
            // nested annotations so the right end closes the skip.
            if (name == "annotation") ++m_skipDepth;
            if (m_skipDepth > 0) return;
            if (name == "p" || name == "h") {
                // Paragraphs of a cell are joined by newlines: two paragraphs "a" and "b" give
                // "a\nb".
                if (m_paragraphs++ > 0) m_text.push_back('\n');
                ++m_inParagraph;
            } else if (name == "s") {
                const std::uint64_t n = repeatCount(a.get("c"));
                if (n > 65536) damaged("a run of " + std::to_string(n) + " spaces in one cell");
                m_text.append(static_cast<std::size_t>(n), ' ');
            } else if (name == "tab") {
                m_text.push_back('\t');
            } else if (name == "line-break") {
                m_text.push_back('\n');
            }
            return;
        }
        if (name == "table-column") {
            // Every range is recorded, unstyled ones too: a styled column must not lend its style
            // to the columns before it.
            const char* style = a.get("default-cell-style-name");
            const std::uint64_t n = repeatCount(a.get("number-columns-repeated"));
            // m_columnStyles holds for each range the column count reached at its end: three "A"
            // columns then two more "A" give one entry {5, "A"}, and a following unstyled column
            // adds {6, ""}.
            m_columnsSeen = std::min(m_columnsSeen + n, positionLimit);
            std::string name = style != nullptr ? style : "";
            if (!m_columnStyles.empty() && m_columnStyles.back().second == name)
                m_columnStyles.back().first = m_columnsSeen;
            else
                m_columnStyles.push_back({m_columnsSeen, std::move(name)});
        } else if (name == "table-row") {
            // A row starts at column 0 with no shown cells; its repeat count applies when the row
            // ends.
            m_rowRepeat = repeatCount(a.get("number-rows-repeated"));
            m_col = 0;
            m_rowCells.clear();
            const char* style = a.get("default-cell-style-name");
            m_rowStyle = style != nullptr ? style : "";
        } else if (name == "table-cell" || name == "covered-table-cell") {
            m_inCell = true;
            m_covered = name == "covered-table-cell";
            m_colRepeat = repeatCount(a.get("number-columns-repeated"));
            m_text.clear();
            m_paragraphs = m_inParagraph = 0;
            m_value.clear();
            m_valueLost = 0;
            m_maybeLogical = false;
            const char* type = a.get("value-type");
            const std::string_view t = type != nullptr ? type : "";
            // A formula saved without a value type has no result in the file, unless its paragraph
            // shows one (an error, as some writers save it).
            if (!m_covered && a.get("formula") != nullptr) m_formula = t.empty() ? FormulaKind::NoResult : FormulaKind::Result;
            else m_formula = FormulaKind::None;
            const auto take = [&](const char* attr) {
                const char* v = a.get(attr);
                return v != nullptr ? std::string(v) : std::string();
            };
            // A cell with no value type shows its paragraph text, collected by text().
            if (t.empty()) return;
            const char* style = a.get("style-name");
            // A cell naming no style falls back to its row's, then its column's default (see
            // defaultStyle).
            const CellFormat& format = m_styles.formatOf(style != nullptr ? std::string(style) : defaultStyle());
            const auto number = [&](double d, const CellFormat& f) {
                std::size_t lost = 0;
                // The count numberCellText reports in lost is kept for addText alongside the text.
                m_value = numberCellText(d, f, false, m_values, lost);
                m_valueLost = lost;
            };
            if (t == "float" || t == "percentage" || t == "currency") {
                const std::string v = take("value");
                double d = 0;
                // The value must parse completely; otherwise m_value stays empty and the paragraph
                // text is shown.
                if (!v.empty() && std::from_chars(v.data(), v.data() + v.size(), d).ptr == v.data() + v.size())
                    number(d, format);
                // A logical formula (=TRUE(), =A1>3) is saved as the number 1 or 0 in General, shown
                // as a truth value: the paragraph then tells which.
                m_maybeLogical = m_formula != FormulaKind::None && format.format.isGeneral() && (d == 0 || d == 1);
            } else if (t == "date") {
                const std::string v = take("date-value");
                double serial = 0;
                bool hasTime = false;
                if (v.empty()) {
                    // nothing to show
                } else if (!serialOfIsoDate(v, false, serial, hasTime)) {
                    m_value = dateValueText(v);
                } else if (format.format.dateKind() != DateKind::None) {
                    number(serial, format);
                } else {
                    // A style with no date part would show the serial as a number, so the ISO form
                    // is used, with the time only when the value had one.
                    static const CellFormat date("yyyy-mm-dd"), dateTime("yyyy-mm-dd hh:mm:ss");
                    number(serial, hasTime ? dateTime : date);
                }
            } else if (t == "time") {
                const std::string v = take("time-value");
                double serial = 0;
                if (v.empty()) {
                    // nothing to show
                } else if (!timeValueSerial(v, serial)) {
                    m_value = v;
                } else {
                    static const CellFormat duration("[hh]:mm:ss");
                    // Without a time style a duration shows its hours past 24: 30 hours as
                    // "30:00:00" rather than "06:00:00".
                    number(serial, format.format.dateKind() != DateKind::None ? format : duration);
                }
            } else if (t == "boolean") {
                const std::string v = take("boolean-value");
                // Only "true" or "1" is true; any other value, an absent one included, is false.
                m_value = v == "true" || v == "1" ? trueText : falseText;
            }
        }
    }

    void end(std::string_view name) override {
        if (m_done) return;
        if (m_tableDepth == 0 && m_styles.end(name)) return;
        if (name == "table") {
            // Ending the chosen table ends reading: m_done makes every later event return at once.
            if (m_tableDepth-- == 1 && m_inTable) m_inTable = false, m_done = true;
            return;
        }
        if (!m_inTable || m_tableDepth != 1) return;
        if (m_inCell) {
            if (m_skipDepth > 0) {
                if (name == "annotation") --m_skipDepth;
                return;
            }
            if (name == "p" || name == "h") {
                --m_inParagraph;
            } else if (name == "table-cell" || name == "covered-table-cell") {
                m_inCell = false;
                finishCell();
            }
            return;
        }
        // A row's cells are written only when the row ends, so its repeat count applies to all of
        // them.
        if (name == "table-row") finishRow();
    }

    void text(std::string_view s) override {
        if (m_tableDepth == 0 && m_styles.text(s)) return;
        // Only paragraphs hold the cell's text; the blanks that indent the XML around them do not.
        if (m_inCell && m_skipDepth == 0 && m_inParagraph > 0) m_text.append(s);
    }

private:
    void finishCell() {
        // Formula cells are noted per column, at most 16384 of a repeat, with whether they show a
        // result: a value type, or text in the paragraph.
        if (m_formula != FormulaKind::None && m_row < positionLimit && m_col < positionLimit)
            for (std::uint64_t k = 0; k < std::min<std::uint64_t>(m_colRepeat, 16384); ++k)
                m_formulaCols.push_back(
                    {static_cast<std::uint32_t>(m_col + k), m_formula == FormulaKind::Result || !m_text.empty()});
        // The hidden cells of a merged range show nothing, whatever they still hold.
        if (!m_covered) {
            // A 0 or 1 whose paragraph reads otherwise (as "TRUE" does) was a truth value: "1"
            // becomes trueText, "0" falseText.
            if (m_maybeLogical && !m_text.empty() && m_text != "0" && m_text != "1")
                m_value = m_value == "1" ? trueText : falseText;
            std::size_t lost = m_valueLost;
            // The formatted value wins; without one the paragraph text is converted from UTF-8 and
            // lost counts what the conversion could not keep.
            std::string shown = !m_value.empty() ? std::move(m_value) : codePageFromUtf8(m_text, lost);
            if (!shown.empty()) {
                // Both limits are checked before anything is stored, so a long repeat of a
                // non-empty cell fails instead of filling memory.
                if (m_rowCells.size() + m_colRepeat > maxGridCells || m_col + m_colRepeat > positionLimit)
                    throw WorkbookError("the worksheet has more than " + std::to_string(maxGridCells) + " cells", true);
                // The text is stored once and its index shared by every repeated column.
                const std::uint32_t text = m_cells.addText(std::move(shown), lost);
                for (std::uint64_t k = 0; k < m_colRepeat; ++k)
                    m_rowCells.push_back({static_cast<std::uint32_t>(m_col + k), text});
            }
        }
        // Every cell, covered or empty, moves the column on by its repeat count, held at the cap.
        m_col = std::min(m_col + m_colRepeat, positionLimit);
    }

    void finishRow() {
        // Formulas are noted for each repeat of the row, at most 16384 of them and only below the
        // cap.
        for (const auto& [col, hasResult] : m_formulaCols)
            for (std::uint64_t k = 0; k < std::min<std::uint64_t>(m_rowRepeat, 16384) && m_row + k < positionLimit; ++k)
                m_cells.noteFormula(static_cast<std::uint32_t>(m_row + k), col, hasResult);
        m_formulaCols.clear();
        // A row with no shown cells, as the repeated empty rows at a table's end are, only moves
        // m_row.
        if (!m_rowCells.empty()) {
            if (m_row + m_rowRepeat > positionLimit)
                throw WorkbookError("the worksheet has more than " + std::to_string(maxGridCells) + " cells", true);
            for (std::uint64_t k = 0; k < m_rowRepeat; ++k)
                for (const auto& c : m_rowCells)
                    m_cells.put(static_cast<std::uint32_t>(m_row + k), c.col, c.text);
        }
        m_row = std::min(m_row + m_rowRepeat, positionLimit);
    }

    // A shown cell of the current row: its column and the index addText returned.
    struct RowCell {
        std::uint32_t col, text;
    };
    enum class FormulaKind : std::uint8_t { None, Result, NoResult };
    FormulaKind m_formula = FormulaKind::None;
    bool m_maybeLogical = false;
    std::vector<std::pair<std::uint32_t, bool>> m_formulaCols; // the row's formula cells: column, has a result
    // The style of a cell that names none: its row's default, else its column's, else the
    // document's "Default" (which may carry a number format of its own).
    std::string defaultStyle() const {
        if (!m_rowStyle.empty()) return m_rowStyle;
        const auto found = std::upper_bound(m_columnStyles.begin(), m_columnStyles.end(), m_col,
                                            [](std::uint64_t col, const auto& range) { return col < range.first; });
        if (found != m_columnStyles.end() && !found->second.empty()) return found->second;
        return "Default";
    }

    SheetCells& m_cells;
    std::string m_wanted;
    bool m_hiddenToo;
    StyleCollector& m_styles;
    WorkbookValues m_values;
    std::vector<std::pair<std::uint64_t, std::string>> m_columnStyles; // up to column, style
    std::uint64_t m_columnsSeen = 0;
    std::string m_rowStyle;
    std::size_t m_valueLost = 0;
    int m_tableDepth = 0;
    bool m_inTable = false, m_done = false;
    std::uint64_t m_row = 0, m_rowRepeat = 1, m_col = 0, m_colRepeat = 1;
    std::vector<RowCell> m_rowCells;
    bool m_inCell = false, m_covered = false;
    int m_skipDepth = 0;
    int m_paragraphs = 0, m_inParagraph = 0;
    std::string m_text, m_value;
};

} // namespace

// Tells an .xlsx archive from other files, reads the active table's name from settings.xml and the
// named styles from styles.xml, then reads content.xml once per pass until a table is chosen.
WorkbookSheet parseOdsWorkbook(std::string_view bytes, const WorkbookReadOptions& options) {
    ZipArchive zip(bytes, "it is not an OpenDocument spreadsheet (.ods)");
    if (!zip.has("content.xml")) {
        if (zip.has("[Content_Types].xml"))
            throw WorkbookError("it is an Excel 2007 or later workbook (.xlsx); choose \"Excel 2007 and later\" to "
                                "read it");
        throw WorkbookError("it is not an OpenDocument spreadsheet (.ods)");
    }
    std::string active;
    if (zip.has("settings.xml")) {
        SettingsHandler settings;
        parseXmlPart(zip, "settings.xml", settings);
        active = settings.activeTable; // a table name: UTF-8 as content.xml has it
    }
    StyleCollector styles;
    if (zip.has("styles.xml")) {
        StylesHandler handler(styles);
        parseXmlPart(zip, "styles.xml", handler);
    }
    // The table a spreadsheet opens on: the active one when it is there and shown, else the first
    // one shown; when every table is hidden, the first.
    for (int pass = active.empty() ? 1 : 0; pass < 3; ++pass) {
        SheetCells cells;
        ContentHandler content(cells, pass == 0 ? active : std::string(), pass == 2, styles, options.values);
        parseXmlPart(zip, "content.xml", content);
        if (content.tableFound) {
            return cells.toSheet();
        }
    }
    throw WorkbookError("the workbook holds no worksheet");
}

} // namespace quillory::merge
