// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How one section of a number format shows a number: digits and placeholders, a fraction, or a
// date and time. The caller has chosen the section and shows the sign.

#include "merge/number_format.h"

#include <string>

namespace quillory::merge {

// `x` is not negative. `nonZeroShown`: whether any digit that is not zero shows, so that a
// negative number that rounds to nothing goes without its minus sign.
std::string formatNumberSection(const NumberFormat::Section& s, double x, bool& nonZeroShown);
std::string formatFractionSection(const NumberFormat::Section& s, double x, bool& nonZeroShown);
// False when the serial lies outside the calendar (the caller shows the number instead). A
// negative value is shown only by a section of elapsed time.
bool formatDateSection(const NumberFormat::Section& s, double v, bool system1904, std::string& out);

} // namespace quillory::merge
