// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/already_sent.h"

#include "log/file_lock.h"
#include "log/log_reader.h"
#include "merge/mailing_grid.h"
#include "send/do_not_mail.h"
#include "text/file_io.h"

#include <algorithm>
#include <unordered_map>

namespace quillory::session {

std::string alreadySentNote(const AlreadySent& found, std::size_t i) {
    return i < found.outcomeUnknown.size() && found.outcomeUnknown[i] ? " (outcome unknown: it may have been delivered)"
                                                                      : "";
}

std::string alreadySentPeriod(int days) {
    return "within the last " + std::to_string(days) + (days == 1 ? " day" : " days");
}

AlreadySent findAlreadySent(const std::string& logPath, const merge::GridTable& grid, int addressCol,
                            std::string_view subject, double now, int days) {
    AlreadySent found;
    if (days <= 0 || addressCol < merge::firstDataCol || addressCol >= grid.columnCount()) return found;
    if (!text::fileExists(logPath)) return found;

    // The grid's addresses first: the log can be far larger than the grid, and each of its lines
    // is then one look-up.
    std::unordered_map<std::string, std::vector<int>> rowsOf;
    std::vector<std::string> keys;
    for (int row = merge::firstDataRow; row < grid.rowCount(); ++row) {
        send::addressKeysInto(grid.cell(addressCol, row), keys);
        for (std::string& key : keys)
            rowsOf[std::move(key)].push_back(row);
    }
    if (rowsOf.empty()) return found;

    const std::unique_ptr<log::LockedFile> file = log::LockedFile::openForReading(logPath);
    if (log::isNewLogFile(*file)) return found;
    const log::IntactRecords intact = log::readIntactRecords(*file);
    const double since = now - days;
    // Per grid row: 1 mailed, 2 only rows whose outcome is unknown point at it.
    std::vector<char> mailed(static_cast<std::size_t>(grid.rowCount()), 0);
    std::vector<std::string> unknownKeys;
    std::vector<std::string> mailedKeys;
    std::vector<std::uint8_t> buffer;
    for (const log::MailingRecordRef& record : intact.records) {
        const log::TmailingHeader& h = record.header;
        if (h.testFlag != 0 || h.started < since || h.statusCount <= 0) continue;
        std::string logged = log::readStringBlock(*file, record, log::TextBlock::Subject).value_or(std::string());
        if (const std::size_t nul = logged.find('\0'); nul != std::string::npos) logged.resize(nul);
        if (logged != subject) continue;
        std::vector<std::uint8_t> statuses = log::readStatusBlock(*file, record);
        // A row whose message may have been delivered counts as mailed: sending it again could
        // deliver it twice.
        constexpr std::uint8_t unknownOutcome = 0xFF;
        for (const log::FailureReply& u : log::readRecordNotes(*file, record).unknown)
            if (static_cast<std::size_t>(u.statusIndex) < statuses.size() &&
                statuses[static_cast<std::size_t>(u.statusIndex)] == log::statusNotSent)
                statuses[static_cast<std::size_t>(u.statusIndex)] = unknownOutcome;
        log::GridLineCursor lines(*file, record, buffer);
        log::GridLine line;
        while (lines.next(line)) {
            if (line.index == 0) continue;
            const auto at = static_cast<std::size_t>(line.index - 1);
            if (at >= statuses.size()) break;
            if (statuses[at] != log::statusSent && statuses[at] != unknownOutcome) continue;
            const bool sure = statuses[at] == log::statusSent;
            const std::optional<std::string_view> cell = log::cellAt(line.text, h.addressColumn);
            if (!cell) continue;
            send::addressKeysInto(*cell, keys);
            for (const std::string& key : keys) {
                const auto it = rowsOf.find(key);
                if (it == rowsOf.end()) continue;
                for (const int row : it->second) {
                    char& m = mailed[static_cast<std::size_t>(row)];
                    m = sure ? 1 : (m == 1 ? 1 : 2);
                }
                // A key is reported once, however many mailings sent to it; one known to be
                // mailed is looked for no more, one whose outcome is unknown may still turn up sent.
                if (sure) {
                    mailedKeys.push_back(key);
                    rowsOf.erase(it);
                } else {
                    unknownKeys.push_back(key);
                }
            }
        }
    }
    for (int row = merge::firstDataRow; row < grid.rowCount(); ++row) {
        if (!mailed[static_cast<std::size_t>(row)]) continue;
        found.rows.push_back(row);
        found.addresses.emplace_back(grid.cell(addressCol, row));
        found.outcomeUnknown.push_back(mailed[static_cast<std::size_t>(row)] == 2);
    }
    // Keys of unknown outcome that a later mailing sent for sure are among the mailed already.
    std::sort(mailedKeys.begin(), mailedKeys.end());
    for (std::string& key : unknownKeys)
        if (!std::binary_search(mailedKeys.begin(), mailedKeys.end(), key)) mailedKeys.push_back(std::move(key));
    std::sort(mailedKeys.begin(), mailedKeys.end());
    mailedKeys.erase(std::unique(mailedKeys.begin(), mailedKeys.end()), mailedKeys.end());
    found.keys = std::move(mailedKeys);
    return found;
}

} // namespace quillory::session
