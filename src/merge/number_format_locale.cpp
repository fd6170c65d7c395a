// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/number_format_locale.h"

#include <unicode/dcfmtsym.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quillory::merge {

namespace {

using Symbols = icu::DateFormatSymbols;

using Getter = const icu::UnicodeString* (Symbols::*)(std::int32_t&, Symbols::DtContextType,
                                                      Symbols::DtWidthType) const;

template <std::size_t N>
bool copyNames(const Symbols& symbols, Getter get, Symbols::DtContextType context, Symbols::DtWidthType width,
               std::array<std::string, N>& out) {
    std::int32_t count = 0;
    const icu::UnicodeString* names = (symbols.*get)(count, context, width);
    // Months count 12 from index 0; weekdays 7 from index 1 (UCAL_SUNDAY), index 0 unused.
    const std::int32_t first = count - static_cast<std::int32_t>(N);
    // Months give count 12 and N 12, so first is 0. Weekdays give count 8 and N 7, so first is 1.
    // Any other count is refused rather than shifting the names.
    if (names == nullptr || first < 0 || first > 1) return false;
    for (std::size_t i = 0; i < N; ++i) {
        // toUTF8String appends to its argument, so the slot is cleared first.
        out[i].clear();
        names[first + static_cast<std::int32_t>(i)].toUTF8String(out[i]);
    }
    return true;
}

// All five lists must be copied. The && chain stops at the first failure, and the caller then
// drops the whole object.
bool fill(const Symbols& symbols, Symbols::DtContextType context, LocaleDateNames::Forms& forms) {
    return copyNames(symbols, &Symbols::getMonths, context, Symbols::WIDE, forms.months) &&
           copyNames(symbols, &Symbols::getMonths, context, Symbols::ABBREVIATED, forms.shortMonths) &&
           copyNames(symbols, &Symbols::getMonths, context, Symbols::NARROW, forms.narrowMonths) &&
           copyNames(symbols, &Symbols::getWeekdays, context, Symbols::WIDE, forms.days) &&
           copyNames(symbols, &Symbols::getWeekdays, context, Symbols::ABBREVIATED, forms.shortDays);
}

} // namespace

// Only the low 16 bits of the id are passed to ICU. A null result leaves the caller on the en-US
// names.
std::shared_ptr<const LocaleDateNames> localeDateNames(unsigned long lcid) {
    char id[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length =
        uloc_getLocaleForLCID(static_cast<std::uint32_t>(lcid & 0xFFFF), id, sizeof id, &status);
    // An id ICU does not know maps to the root locale, whose months are "M01".."M12".
    if (U_FAILURE(status) || length <= 0 || std::strcmp(id, "root") == 0) return nullptr;
    const icu::Locale locale(id);
    const Symbols symbols(locale, status);
    if (U_FAILURE(status)) return nullptr;
    auto names = std::make_shared<LocaleDateNames>();
    // Two sets of names are filled: the FORMAT context (names inside a date) and the STANDALONE
    // context (names shown alone). Both must succeed, or no names are returned.
    if (!fill(symbols, Symbols::FORMAT, names->inDate) || !fill(symbols, Symbols::STANDALONE, names->alone))
        return nullptr;
    return names;
}

std::string currencySymbol(std::string_view language, std::string_view country) {
    const auto letters = [](std::string_view t) {
        return t.size() >= 2 && t.size() <= 3 &&
               std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    };
    // The language and a non-empty country must each be 2 or 3 ASCII letters; otherwise the result
    // is empty and ICU is not asked.
    if (!letters(language) || (!country.empty() && !letters(country))) return {};
    const std::string lang(language), land(country);
    // An empty country passes a null country, so the Locale is built from the language alone.
    const icu::Locale locale(lang.c_str(), land.empty() ? nullptr : land.c_str());
    UErrorCode status = U_ZERO_ERROR;
    const icu::DecimalFormatSymbols symbols(locale, status);
    if (U_FAILURE(status)) return {};
    std::string out;
    symbols.getSymbol(icu::DecimalFormatSymbols::kCurrencySymbol).toUTF8String(out);
    return out;
}

std::string localeCodeTag(std::string_view language, std::string_view country) {
    const auto letters = [](std::string_view t) {
        return t.size() >= 2 && t.size() <= 3 &&
               std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    };
    if (!letters(language) || (!country.empty() && !letters(country))) return {};
    std::string id(language);
    if (!country.empty()) id += "_" + std::string(country);
    // ICU returns 0 for an id it has no number for, and that gives an empty tag.
    const std::uint32_t lcid = uloc_getLCID(id.c_str());
    if (lcid == 0) return {};
    char hex[16];
    // The number is written in hexadecimal without leading zeros, with lowercase letters for
    // digits above 9. For example, 1031 becomes "[$-407]".
    const auto written = std::to_chars(hex, hex + sizeof hex, lcid, 16);
    return "[$-" + std::string(hex, written.ptr) + "]";
}

} // namespace quillory::merge
