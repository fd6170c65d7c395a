// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Getting a grid in from delimited text, a workbook or the clipboard, and the grid and the
// template out again as clipboard text. Every reader fills a fresh buffer and only when the
// whole source was read does it replace the BufferGrid and normalise it into the MailingGrid,
// so a source that cannot be read leaves the grid the user had.

#include "merge/grid_table.h"
#include "merge/number_format.h"
#include "merge/text_file.h"
#include "merge/user_message.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::merge {

// The grid is a dense table: a file with one line of a million separators would otherwise
// ask for a million cells in every row. Ten million cells is a hundred times a large mailing.
inline constexpr std::size_t maxGridCells = 10'000'000;

struct GridReadResult {
    // Information to show once the new grid is on screen (characters lost in conversion).
    std::vector<UserMessage> messages;
    std::optional<LegacyPageRead> legacyPage; // the file was not UTF-8 and was read in this page
    std::size_t replaced = 0; // characters the code page lacks, now '?'
    // Formula cells whose values may not be what a spreadsheet would show (the workbook asks to
    // be recalculated, or stores no result): which columns and rows, worded for the user; empty
    // when there are none.
    std::string formulaReport;
};

// Splits each line of `text` at `sep` into one row of `out` (replaced whole): the text before
// each separator is a field, the rest of the line the last field; nothing is unquoted or
// trimmed. Empty lines are skipped when `skipEmptyLines`, else they become rows of one empty
// cell. Throws MessageError ("Error"), before anything is allocated, when the table would
// exceed maxGridCells; `source` names the file in that message (empty for the clipboard).
void splitLinesIntoGrid(std::string_view text, LineBreaks rules, char sep, bool skipEmptyLines, GridTable& out,
                        const std::string& source = {});

// Tab- or comma-delimited text: with the tab, split as splitLinesIntoGrid does; with the comma,
// a file as spreadsheets write it (quoted fields, or semicolons for separators; see
// delimited_text.h). Fails with MessageError {"Error", error, "cannot open file"}
// when the file is missing, a folder or unreadable; with "cannot open file\n\r<path>: <reason>"
// when it is too large, holds binary data or would make too large a grid. Under UTF-8 a file
// that is not UTF-8 is read in `legacyPage`, or without it in the page recognised.
GridReadResult readDelimitedText(const std::string& path, char sep, GridTable& buffer, GridTable& mailing,
                                 const text::CodePage* legacyPage = nullptr);

// An Excel 97-2003 (.xls) workbook's active worksheet; see workbook_reader.h for the cell texts
// and the failures.
GridReadResult readExcelWorkbook(const std::string& path, GridTable& buffer, GridTable& mailing,
                                 const WorkbookReadOptions& options = {});

// Clipboard text (already in the code page) as a grid: lines split at any line break, empty
// lines kept until normalisation, fields split at tabs. Throws MessageError
// {"", information, "There is only one line of text on the Clipboard"} for fewer than two
// lines, leaving the grid alone.
void pasteToGrid(std::string_view clipboardText, GridTable& buffer, GridTable& mailing);
// The box the window shows when the clipboard holds no text at all.
UserMessage noTextOnClipboardMessage();

// Every cell of the MailingGrid, the heading row and the row numbers included: cells joined
// by tabs, rows by CR LF.
std::string copyGridText(const GridTable& mailing);

struct TemplateReadResult {
    std::string text; // lines joined by CR LF; a line break at the end of the file stays
    std::vector<UserMessage> messages;
    std::optional<LegacyPageRead> legacyPage;
    std::size_t replaced = 0; // characters the code page lacks, now '?'
};
// A plain-text template file, split at CR LF, CR and LF. Same failures and pages as readDelimitedText.
TemplateReadResult readTemplateFile(const std::string& path, const text::CodePage* legacyPage = nullptr);

// What Copy Template puts on the clipboard: the selection, or the whole template when
// nothing is selected. Offsets are byte offsets into the template text.
std::string copyTemplateText(std::string_view templateText, std::size_t selectionStart, std::size_t selectionLength);

// Shared by the readers: the file's bytes as code-page text, or the reader's MessageError.
std::string readTextFileOrThrow(const std::string& path, std::size_t& replaced, bool refuseBinary,
                                UnmarkedText unmarked = UnmarkedText::MayBeUtf8,
                                const text::CodePage* legacyPage = nullptr,
                                std::optional<LegacyPageRead>* pageRead = nullptr);
UserMessage cannotOpenFileMessage();

} // namespace quillory::merge
