// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Reading a number format code: its characters into tokens, section by section, then what the
// tokens of each section mean together (a number, a fraction, a date or time, a text, General).

#include "merge/number_format.h"

#include <string_view>
#include <vector>

namespace quillory::merge {

// The sections of `code`, each classified; false when the code holds something the formatter
// does not know or more than four sections.
bool readFormatSections(std::string_view code, std::vector<NumberFormat::Section>& sections);

} // namespace quillory::merge
