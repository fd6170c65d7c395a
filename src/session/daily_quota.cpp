#include "session/daily_quota.h"

#include "log/file_lock.h"
#include "log/log_reader.h"
#include "text/file_io.h"

#include <algorithm>

namespace quillory::session {

DailyQuota::DailyQuota(int maxPerDay, std::vector<double> sentBefore)
    : m_max(std::max(0, maxPerDay)), m_sent(std::move(sentBefore)) {
    std::sort(m_sent.begin(), m_sent.end());
}

int DailyQuota::countWithinDay(double now) const {
    const auto first = std::upper_bound(m_sent.begin(), m_sent.end(), now - 1.0);
    return static_cast<int>(m_sent.end() - first);
}

std::optional<double> DailyQuota::nextAllowed(double now) const {
    if (m_max == 0) return std::nullopt;
    const auto first = std::upper_bound(m_sent.begin(), m_sent.end(), now - 1.0);
    const auto within = static_cast<std::size_t>(m_sent.end() - first);
    if (within < static_cast<std::size_t>(m_max)) return std::nullopt;
    // One more may go once enough of these are a day old that the count falls below the limit.
    const std::size_t leaving = within - static_cast<std::size_t>(m_max);
    return *(first + static_cast<std::ptrdiff_t>(leaving)) + 1.0;
}

void DailyQuota::sent(double now) {
    m_sent.insert(std::upper_bound(m_sent.begin(), m_sent.end(), now), now);
}

std::vector<double> sentWithinDay(const std::string& logPath, double now) {
    std::vector<double> times;
    if (logPath.empty() || !text::fileExists(logPath)) return times;
    const std::unique_ptr<log::LockedFile> file = log::LockedFile::openForReading(logPath);
    if (log::isNewLogFile(*file)) return times;
    const log::IntactRecords intact = log::readIntactRecords(*file);
    for (const log::MailingRecordRef& record : intact.records) {
        const log::TmailingHeader& h = record.header;
        // A mailing that started in the future (a clock set back) counts as now: it did send.
        if (h.testFlag != 0 || h.started <= now - 1.0 || h.statusCount <= 0) continue;
        const std::vector<std::uint8_t> statuses = log::readStatusBlock(*file, record);
        // A row whose outcome is unknown may have been delivered: the provider may have counted it.
        const auto sent = std::count(statuses.begin(), statuses.end(), log::statusSent) +
                          static_cast<std::ptrdiff_t>(log::readRecordNotes(*file, record).unknown.size());
        times.insert(times.end(), static_cast<std::size_t>(sent), std::min(h.started, now));
    }
    return times;
}

double serverLimitEnds(const std::vector<double>& sentWithinDay, double mailingStarted, double now) {
    double first = std::min(mailingStarted, now);
    for (const double at : sentWithinDay)
        if (at > now - 1.0) first = std::min(first, at);
    return std::max(first + 1.0, now + 15.0 / (24 * 60));
}

std::string clockText(double dateTime) {
    return log::isoTimeText(dateTime);
}

} // namespace quillory::session
