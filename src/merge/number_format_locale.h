// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Month and day names of the locale a number format names ("[$-407]dd. mmmm yyyy"), taken from
// ICU's locale data, which follows CLDR as it changes; a code without a locale keeps the en-US
// names the stored code means.

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace quillory::merge {

struct LocaleDateNames {
    // Months [0..11] and weekdays [0..6], Sunday first, in UTF-8. "In a date" is the form a
    // name takes beside a day ("15 марта"), "alone" the form it takes by itself ("март 2024").
    struct Forms {
        std::array<std::string, 12> months, shortMonths, narrowMonths;
        std::array<std::string, 7> days, shortDays;
    };
    Forms inDate, alone;
};

// The names for a Windows locale id (0x407 German, 0x40C French, ...); nullptr for an id that
// names no locale ICU knows. Only the low 16 bits name the language and country; the bits above
// choose a calendar or numerals.
std::shared_ptr<const LocaleDateNames> localeDateNames(unsigned long lcid);

// The code that names a language and country ("de", "DE" give "[$-407]"), as readers of formats
// that keep the locale apart put it in front of a code; empty for a locale without an id.
std::string localeCodeTag(std::string_view language, std::string_view country);

// The currency symbol of a language and country ("en", "US" give "$"), in UTF-8; empty for a
// locale ICU does not know.
std::string currencySymbol(std::string_view language, std::string_view country);

} // namespace quillory::merge
