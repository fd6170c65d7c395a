// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/daily_quota.h"

#include "log/file_lock.h"
#include "log/log_reader.h"
#include "send/do_not_mail.h"
#include "text/file_io.h"

#include <algorithm>
#include <cmath>

namespace quillory::session {

namespace {

// The limit counts a day of real time: 24 hours, which across a change to or from daylight-saving
// time are 23 or 25 on the local clock that the log and the caller keep. Every comparison below is
// made on the UTC clock, where a day is always 1.0.
constexpr double day = 1.0;

double realTime(double localDateTime) {
    return log::universalFromLocal(localDateTime);
}

} // namespace

DailyQuota::DailyQuota(int maxPerDay, std::vector<double> sentBefore)
    : m_max(std::max(0, maxPerDay)), m_sent(std::move(sentBefore)) {
    for (double& at : m_sent)
        at = realTime(at);
    std::sort(m_sent.begin(), m_sent.end());
}

int DailyQuota::countWithinDay(double now) const {
    const auto first = std::upper_bound(m_sent.begin(), m_sent.end(), realTime(now) - day);
    return static_cast<int>(m_sent.end() - first);
}

std::optional<double> DailyQuota::nextAllowed(double now, int units) const {
    if (m_max == 0) return std::nullopt;
    const std::size_t room = static_cast<std::size_t>(m_max - std::clamp(units, 1, m_max));
    const auto first = std::upper_bound(m_sent.begin(), m_sent.end(), realTime(now) - day);
    const auto within = static_cast<std::size_t>(m_sent.end() - first);
    if (within <= room) return std::nullopt;
    // It may go once enough of these are a day old that the count leaves room for it.
    const std::size_t leaving = within - room - 1;
    return log::localFromUniversal(*(first + static_cast<std::ptrdiff_t>(leaving)) + day);
}

void DailyQuota::sent(double now, int units) {
    const double at = realTime(now);
    m_sent.insert(std::upper_bound(m_sent.begin(), m_sent.end(), at), static_cast<std::size_t>(std::max(1, units)), at);
}

namespace {

// Per status byte of a record, how many distinct addresses its row's To, Cc and Bcc cells name
// (at least 1).
std::vector<int> recipientsPerRow(const log::ReadableFile& file, const log::MailingRecordRef& record,
                                  const std::vector<log::JobField>& fields, std::size_t rows) {
    std::vector<int> counts(rows, 1);
    std::vector<std::uint8_t> buffer;
    log::GridLineCursor cursor(file, record, buffer);
    log::GridLine line;
    if (!cursor.next(line)) return counts;
    const std::int32_t columns[] = {record.header.addressColumn,
                                    log::fieldColumn(fields, log::fieldCcColumn, line.text),
                                    log::fieldColumn(fields, log::fieldBccColumn, line.text)};
    std::vector<std::string> keys, more;
    while (cursor.next(line)) {
        const auto at = static_cast<std::size_t>(line.index - 1);
        if (at >= rows) break;
        keys.clear();
        for (const std::int32_t column : columns) {
            const auto cell = column >= 0 ? log::cellAt(line.text, column) : std::nullopt;
            if (!cell) continue;
            send::addressKeysInto(*cell, more);
            for (std::string& key : more)
                if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
        }
        counts[at] = std::max<int>(1, static_cast<int>(keys.size()));
    }
    return counts;
}

} // namespace

std::vector<double> sentWithinDay(const std::string& logPath, double now, bool countRecipients) {
    std::vector<double> times;
    if (logPath.empty() || !text::fileExists(logPath)) return times;
    const std::unique_ptr<log::LockedFile> file = log::LockedFile::openForReading(logPath);
    if (log::isNewLogFile(*file)) return times;
    const double realNow = realTime(now);
    const log::IntactRecords intact = log::readIntactRecords(*file);
    for (const log::MailingRecordRef& record : intact.records) {
        const log::TmailingHeader& h = record.header;
        // Two days on the local clock are more than one real day in any zone: no need to look
        // those up.
        if (h.testFlag != 0 || h.statusCount <= 0 || h.started <= now - 2 * day) continue;
        if (realTime(h.started) <= realNow - day) continue;
        const std::vector<std::uint8_t> statuses = log::readStatusBlock(*file, record);
        const log::RecordNotes notes = log::readRecordNotes(*file, record);
        // A row whose outcome is unknown may have been delivered: the provider may have counted it.
        auto sent = std::count(statuses.begin(), statuses.end(), log::statusSent) +
                    static_cast<std::ptrdiff_t>(notes.unknown.size());
        if (countRecipients) {
            const std::vector<int> perRow = recipientsPerRow(*file, record, notes.fields, statuses.size());
            std::vector<bool> counted(statuses.size());
            for (std::size_t i = 0; i < statuses.size(); ++i) counted[i] = statuses[i] == log::statusSent;
            for (const log::FailureReply& u : notes.unknown)
                if (u.statusIndex >= 0 && static_cast<std::size_t>(u.statusIndex) < counted.size())
                    counted[static_cast<std::size_t>(u.statusIndex)] = true;
            sent = 0;
            for (std::size_t i = 0; i < counted.size(); ++i)
                if (counted[i]) sent += perRow[i];
        }
        // A mailing that started in the future (a clock set back) counts as now: it did send.
        times.insert(times.end(), static_cast<std::size_t>(sent), std::min(h.started, now));
    }
    return times;
}

double serverLimitEnds(const std::vector<double>& sentWithinDay, double mailingStarted, double now) {
    const double realNow = realTime(now);
    double first = std::min(realTime(mailingStarted), realNow);
    for (const double at : sentWithinDay) {
        const double real = realTime(at);
        if (real > realNow - day) first = std::min(first, real);
    }
    return log::localFromUniversal(std::max(first + day, realNow + 15.0 / (24 * 60)));
}

double realDaysBetween(double fromLocal, double toLocal) {
    return realTime(toLocal) - realTime(fromLocal);
}

std::string clockText(double dateTime) {
    return log::isoTimeText(dateTime);
}

std::string dayWords(double dateTime, double now) {
    const double days = std::floor(dateTime) - std::floor(now);
    if (days <= 0) return {};
    if (days == 1) return "tomorrow ";
    return "on " + log::isoDateText(dateTime) + " ";
}

} // namespace quillory::session
