// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Comma-delimited files as spreadsheets write and read them, and the choice between that and
// the plain rule of tab-delimited text.
//
// A field that begins with a quote is quoted: separators and line breaks inside belong to it,
// a doubled quote stands for one quote, and the enclosing quotes go. A line break inside a cell
// becomes one blank, as the workbook readers turn it. Text that only looks quoted stays as
// written, quotes and all:
//  - a quote anywhere but at a field's start is an ordinary character;
//  - a quoted part followed by anything but a separator or the line's end (the address
//    `"Bob" <bob@example.org>`) makes a field that runs on to the next separator, kept as
//    written from its first quote;
//  - a quote at a field's start that no quote closes before the end of the file is an ordinary
//    character too: the field ends at the next separator and the lines after it stay rows of
//    their own, so a stray quote costs nothing more than itself (a spreadsheet would take the
//    whole rest of the file into that one cell).
// Line ends, empty lines and Ctrl-Z follow the file rules of LineBreaks::FileLines, but for a
// file whose lines all end in a lone CR (no LF anywhere), where each CR ends a line.

#include "merge/grid_table.h"

#include <string>
#include <string_view>

namespace quillory::merge {

// The separator of a comma-delimited file: ';' when its heading line (the first that is not
// empty) holds semicolons and no comma outside quotes, as spreadsheets write them where the
// comma is the decimal mark; ',' otherwise.
char commaFileSeparator(std::string_view text);

// Splits comma-delimited text (already in the code page) into `out`, replaced whole: one row
// per record, empty lines skipped. A first line `sep=X`, as Excel writes it, names the separator
// and is no row; without it, commaFileSeparator chooses. Throws
// MessageError, before anything is allocated, when the table would exceed maxGridCells;
// `source` names the file in that message.
void splitCommaFileIntoGrid(std::string_view text, GridTable& out, const std::string& source);

// The grid file rule for `sep`: the comma means a comma-delimited file as above; any other
// separator (the tab) splits every line at each separator, nothing quoted.
void splitGridFileText(std::string_view text, char sep, GridTable& out, const std::string& source);

// Appends `field` as a spreadsheet reads it back from a file delimited by `sep`: in quotes,
// with its quotes doubled, when it holds the separator, a comma or semicolon (either could be
// taken for the separator), a quote or a line break, or begins or ends with a blank.
void appendCsvField(std::string& out, std::string_view field, char sep = ',');

// The MailingGrid's headings and data rows (not the row numbers) as a comma-delimited file:
// fields as appendCsvField writes them (and a lone heading `sep=X` quoted, lest it be read as
// the separator line), every line ended by CR LF. Reading it back gives the
// same grid.
std::string csvGridText(const GridTable& mailing, char sep = ',');

// The MessageError of a grid file or clipboard text (empty `source`) that would make a table
// of more than maxGridCells.
[[noreturn]] void throwGridTooLarge(const std::string& source);

} // namespace quillory::merge
