// SPDX-License-Identifier: GPL-3.0-or-later
// Delimited grid text and clipboard text into the MailingGrid. The first byte chooses the
// separator (the comma: quoted fields and semicolon files), the line rules and how unmarked
// text is taken; the rest is the file.

#include "fuzz_check.h"
#include "merge/delimited_text.h"
#include "merge/grid_reader.h"
#include "merge/mailing_grid.h"
#include "merge/text_file.h"

using namespace quillory;
using namespace quillory::merge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t options = data[0];
    const char sep = (options & 1) ? ',' : '\t';
    const bool clipboard = options & 2;
    const auto unmarked = (options & 4) ? UnmarkedText::CodePage : UnmarkedText::MayBeUtf8;
    const DecodedText decoded = decodeText(std::string(fuzz::bytesOf(data + 1, size - 1)), unmarked);

    GridTable buffer, mailing;
    try {
        if (clipboard)
            pasteToGrid(decoded.text, buffer, mailing);
        else {
            splitGridFileText(decoded.text, sep, buffer, "f");
            normalise(buffer, mailing);
        }
    } catch (const MessageError&) {
        return 0;
    }
    // The shape every reader hands on: headings present, row numbers in order, no empty row.
    FUZZ_CHECK(mailing.columnCount() >= 2 && mailing.rowCount() >= 1);
    FUZZ_CHECK(mailing.cell(0, 0).empty());
    const bool hasData = dataRowCount(mailing) > 0;
    for (const std::string_view h : headings(mailing)) FUZZ_CHECK(!h.empty() || (!hasData && dataColumnCount(mailing) == 1));
    for (int r = firstDataRow; r < mailing.rowCount(); ++r) {
        FUZZ_CHECK(mailing.cell(0, r) == std::to_string(r));
        bool any = false;
        for (const std::string_view v : rowValues(mailing, r)) any = any || !v.empty();
        FUZZ_CHECK(any);
    }
    // A grid file's line breaks all end rows or become blanks.
    if (!clipboard)
        for (int r = 0; r < mailing.rowCount(); ++r)
            for (const std::string_view v : mailing.rowCells(r))
                FUZZ_CHECK(v.find_first_of("\r\n\x1A") == std::string::npos);
    // Written as a comma-delimited file and read back, the grid is the same.
    if (hasData && !clipboard) {
        GridTable buffer2, again;
        splitGridFileText(csvGridText(mailing, sep == ',' ? ',' : ';'), ',', buffer2, "f");
        normalise(buffer2, again);
        FUZZ_CHECK(again == mailing);
    }
    // Copying the grid and pasting it back gives the same grid.
    if (hasData) {
        GridTable buffer2, again;
        const std::string copied = copyGridText(mailing);
        bool tabsOrBreaks = false;
        for (int r = 0; r < mailing.rowCount(); ++r)
            for (const std::string_view v : mailing.rowCells(r))
                tabsOrBreaks = tabsOrBreaks || v.find_first_of("\t\r\n") != std::string::npos;
        if (!tabsOrBreaks) {
            pasteToGrid(copied, buffer2, again);
            FUZZ_CHECK(again == mailing);
        }
    }
    return 0;
}
