// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Which Windows code page a text that is not UTF-8 was written in. Windows programs still
// save files in the page of the desk they run on, with nothing in the file to say which.

#include "text/code_page.h"

#include <string_view>

namespace quillory::text {

struct CodePageGuess {
    const CodePage* page = nullptr; // always one of CodePage::choices() but UTF-8
    // False when the detector could not tell, named a page that is not a choice, or its
    // answer leaves bytes of the text undefined; the user should then be asked.
    bool confident = false;
};

// Guesses among the single-byte choices from the lines of `bytes` that hold bytes above 0x7F
// (the first 16 KiB of them).
// A text too short to tell gets a guess that is not confident (Windows-1252 when nothing fits).
CodePageGuess guessCodePage(std::string_view bytes);

// "Windows-1251 (Cyrillic)": how a page is named to the user when a file was read in it.
std::string windowsPageName(const CodePage& page);

} // namespace quillory::text
