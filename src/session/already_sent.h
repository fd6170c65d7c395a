// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The guard against mailing someone twice: before a live mailing, the log is asked which rows
// of the grid already got a message with the same subject not long ago (a second run of a
// half-finished list, the same news sent again by mistake).

#include "merge/grid_table.h"

#include <string>
#include <string_view>
#include <vector>

namespace quillory::session {

struct AlreadySent {
    std::vector<int> rows;              // grid rows, ascending
    std::vector<std::string> addresses; // their address cells, in the same order
    std::vector<std::string> keys;      // the addresses that were mailed, as send::addressKeys gives them
    // Per row: only messages whose outcome is unknown (they may have been delivered) point at it.
    std::vector<bool> outcomeUnknown;
    bool empty() const { return rows.empty(); }
};

// What follows a row's address where the rows are listed: " (outcome unknown: it may have been
// delivered)" for a row only messages of unknown outcome point at; empty otherwise.
std::string alreadySentNote(const AlreadySent& found, std::size_t i);

// The span the guard looks back over, as both programs word it: "within the last 30 days",
// "within the last 1 day".
std::string alreadySentPeriod(int days);

// The data rows of `grid` (address column `addressCol`) any of whose addresses was handed to the
// server, with exactly `subject`, by a live mailing of the log at `logPath` that started less than
// `days` days before `now` (date-times in days since 30 December 1899). Rows whose outcome the log
// says is unknown count: their messages may have been delivered. Test mailings, failed rows and
// rows not sent do not count. A log of no bytes is a new one. A log that does not exist holds none; a damaged log is read up to
// its damage. Throws Error (FileBusy while another program, such as a log browser, holds the log).
AlreadySent findAlreadySent(const std::string& logPath, const merge::GridTable& grid, int addressCol,
                            std::string_view subject, double now, int days);

} // namespace quillory::session
