// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The rows a log tree shows, as a comma-delimited table a spreadsheet opens: who got which
// mailing, who did not, who may have, and what the server said to those that failed.

#include "browser/log_tree.h"
#include "log/log_reader.h"
#include "text/code_page.h"

#include <functional>
#include <string>
#include <string_view>

namespace quillory::browser {

// statusWord (a row the mailing stopped before counts as not sent); rows of a test mailing add
// " (test)".
std::string rowStatusText(const TlogNodeRec& leaf);

// One line per recipient row the tree shows (every visible leaf, collapsed or not), in display
// order. The columns: Address; the row's other grid cells under their headings (each heading of
// the mailings shown once, in the order first met, so a name column lines up across mailings
// that share it); Mailing date (YYYY-MM-DD HH:MM); Subject (the row's own, its tokens filled in
// from its cells); Status (rowStatusText); Reply (the
// server's final reply to a failed row, where the log kept one, or why a row's outcome is
// unknown). Text stays in the code page; fields are quoted as appendCsvField quotes them and
// lines end CR LF. `write` takes the text a line or so at a time, so a large log need not be
// held whole. Read errors propagate.
void writeShownRowsCsv(const LogTree& tree, log::TlogReader& reader,
                       const std::function<void(std::string_view)>& write);
std::string shownRowsCsv(const LogTree& tree, log::TlogReader& reader);

// What goes before the table for a spreadsheet: the UTF-8 byte-order mark when the text is UTF-8,
// without which Excel reads the file in the system's ANSI code page (and "Ελένη" comes out as
// "Î•Î»Î­Î½Î·"); nothing for a Windows code page, which is what it reads then.
inline std::string_view spreadsheetByteOrderMark() {
    return text::CodePage::current().isUtf8() ? std::string_view("\xEF\xBB\xBF") : std::string_view();
}

// The addresses of the rows given as (top row, leaf row) pairs of the visible tree, one a line
// (CR LF between them), in the order given; a top-level row stands for its recipient in the
// by-recipient view and for each of its shown leaves in the by-date view. An address is given
// once, where it first comes.
struct ShownRow {
    std::size_t top = 0;
    std::ptrdiff_t leaf = -1; // -1: the top-level row itself
};
std::string addressesOf(const LogTree& tree, const std::vector<ShownRow>& rows);

} // namespace quillory::browser
