#include "send/mailing_run.h"

#include "merge/mailing_grid.h"
#include "text/error.h"

#include <algorithm>

namespace quillory::send {

MailingRun::MailingRun(merge::Job& job, SmtpClient& client, Message& message)
    : m_job(job), m_client(client), m_message(message) {}

void MailingRun::start(EngineOptions options, MailingEngine::Notify notify) {
    finish();
    m_pending.clear();
    m_job.failedList.clear();
    m_job.resultList.clear();
    m_failures.clear();
    m_skips.clear();
    m_testModeRows.clear();
    m_waiting.clear();
    m_waitsEnded = false;
    m_retriesInFlight = 0;
    const int rows = m_job.mailingGrid.rowCount() - m_job.firstDataRow;

    m_message.clear();
    m_client.setHost(m_job.hostName);
    m_client.setPort(m_job.hostPort);
    m_client.setSecurity(m_job.security);
    m_client.setUserName(m_job.userName);
    m_client.setVerifyCertificate(m_job.verifyCertificate);
    m_client.setAllowPlainLogin(m_job.allowPlainLogin);
    m_client.setReplyTimeoutSeconds(m_job.replyTimeout);
    m_client.setEhloName(m_job.ehloName);
    if (!m_client.isConnected()) m_client.connect(m_job.connectionTimeout);

    m_message.setContentType(m_job.attachmentList.empty() ? ContentType::TextPlain : ContentType::MultipartMixed);
    m_message.setSubject(m_job.subject);
    m_message.setSenderName(m_job.fromName);
    m_message.setSenderAddress(m_job.fromAddress);
    for (const auto& path : m_job.attachmentList) m_message.addAttachment(path);

    m_job.sendRow = m_job.firstDataRow;
    m_job.sentCount = 0;
    m_job.rowTotal = rows < 0 ? 0 : rows;
    m_messageClock = m_client.clock();
    m_engine = std::make_shared<MailingEngine>(m_client, options, std::move(notify));
}

bool MailingRun::hasNextRow() const { return m_job.sendRow >= m_job.firstDataRow && m_job.sendRow < m_job.mailingGrid.rowCount(); }

void MailingRun::handOverNextRow(std::vector<std::string> lines, bool testMode) {
    m_message.setBodyLines(std::move(lines));
    handOverRow(testMode);
}

void MailingRun::handOverNextRow(std::string_view generatedText, std::size_t wrapWidth, bool testMode) {
    if (wrapWidth > 0)
        m_message.setFlowedBody(generatedText, wrapWidth);
    else
        m_message.setBodyLines(bodyLines(generatedText, 0));
    handOverRow(testMode);
}

std::uint8_t MailingRun::handleNextRow(std::vector<std::string> lines, bool testMode) {
    handOverNextRow(std::move(lines), testMode);
    collectAll();
    return m_job.resultList.back();
}

std::uint8_t MailingRun::handleNextRow(std::string_view generatedText, std::size_t wrapWidth, bool testMode) {
    handOverNextRow(generatedText, wrapWidth, testMode);
    collectAll();
    return m_job.resultList.back();
}

void MailingRun::handOverRow(bool testMode) {
    const int row = m_job.sendRow;
    const auto& grid = m_job.mailingGrid;
    const bool haveColumn = m_job.addressCol >= m_job.firstDataCol && m_job.addressCol < grid.columnCount();
    PendingRow pending;
    pending.row = row;
    pending.cell = haveColumn && merge::isDataRow(grid, row) ? grid.cell(m_job.addressCol, row) : std::string_view();
    pending.testMode = testMode;
    m_message.setRecipientsFromCell(pending.cell);
    m_job.sendRow = row + 1;
    Delivery delivery;
    try {
        if (!haveColumn) throw Error("no address column");
        // A cell that names no usable address fails in test mode too: finding such rows is
        // what a test run is for.
        if (!m_message.recipientError().empty()) throw Error(m_message.recipientError());
        // The row's own files are looked at in test mode too; a row goes whole or not at all.
        if (std::string problem = m_message.rowAttachmentProblem(); !problem.empty()) throw Error(problem);
        if (!m_engine) throw Error("the mailing has not started");
        delivery.testMode = testMode;
        if (!testMode) {
            delivery.data = m_message.compose(m_messageClock());
            delivery.sender = m_message.envelopeSender();
            delivery.recipients = m_message.recipients();
        }
    } catch (const Error& e) {
        pending.reason = e.what();
        m_pending.push_back(std::move(pending));
        return;
    }
    pending.handedOver = true;
    if (mayRetry() && !testMode) pending.delivery = delivery;
    const std::size_t index = m_job.resultList.size() + m_pending.size() - static_cast<std::size_t>(m_retriesInFlight);
    // Listed before it is handed over: the engine may finish it at once.
    m_pending.push_back(std::move(pending));
    if (m_journal) m_journal->handingOver(index, testMode);
    m_engine->handOver(std::move(delivery));
}

void MailingRun::skipNextRow(std::string reason, bool testMode) {
    const int row = m_job.sendRow;
    const auto& grid = m_job.mailingGrid;
    const bool haveColumn = m_job.addressCol >= m_job.firstDataCol && m_job.addressCol < grid.columnCount();
    PendingRow pending;
    pending.row = row;
    pending.cell = haveColumn && merge::isDataRow(grid, row) ? grid.cell(m_job.addressCol, row) : std::string_view();
    pending.skipped = true;
    pending.testMode = testMode;
    pending.reason = std::move(reason);
    m_job.sendRow = row + 1;
    m_pending.push_back(std::move(pending));
}

void MailingRun::record(const PendingRow& pending, bool handled, const std::string& reason) {
    std::uint8_t status = statusHandled;
    if (pending.skipped) {
        status = statusNotSent;
        m_skips.push_back({pending.row, pending.cell, reason});
    } else if (handled) {
        ++m_job.sentCount;
    } else {
        status = statusFailed;
        m_job.failedList.push_back(pending.cell);
        m_failures.push_back({pending.row, pending.cell, reason, m_job.resultList.size()});
    }
    m_job.resultList.push_back(status);
    m_testModeRows.push_back(pending.testMode);
    if (m_journal) m_journal->outcome(m_job.resultList.size() - 1, status, pending.testMode, reason);
}

int MailingRun::collect() {
    int recorded = 0;
    while (!m_pending.empty()) {
        PendingRow& front = m_pending.front();
        if (!front.handedOver) {
            record(front, false, front.reason);
        } else {
            std::optional<DeliveryOutcome> outcome = m_engine->takeOutcome();
            if (!outcome) break;
            takeOutcome(front, *outcome);
        }
        m_pending.pop_front();
        ++recorded;
    }
    return recorded;
}

void MailingRun::collectAll() {
    while (!m_pending.empty()) {
        PendingRow& front = m_pending.front();
        if (!front.handedOver) {
            record(front, false, front.reason);
        } else {
            std::optional<DeliveryOutcome> outcome = m_engine->waitOutcome();
            if (!outcome) outcome = DeliveryOutcome{false, "no outcome from the server"};
            takeOutcome(front, *outcome);
        }
        m_pending.pop_front();
    }
}

void MailingRun::abandon() {
    if (m_engine) m_engine->abandon();
    m_engine.reset();
    m_pending.clear();
    // The journal says they were refused for now and never delivered.
    m_waiting.clear();
    m_retriesInFlight = 0;
}

void MailingRun::finish() {
    endWaits();
    if (m_engine) collectAll();
    m_engine.reset();
}

void MailingRun::takeOutcome(PendingRow& row, const DeliveryOutcome& outcome) {
    if (row.retry) --m_retriesInFlight;
    if (outcome.temporary && row.delivery && mayRetry()) {
        const auto now = this->now();
        if (!row.firstRefusal) row.firstRefusal = now;
        const std::chrono::seconds wait = row.lastWait.count() == 0 ? m_retry.firstWait : row.lastWait * 3;
        if (now + wait - *row.firstRefusal <= m_retry.giveUpAfter) {
            if (!row.retry) {
                // Its place in the result list is kept, not sent, until its outcome is final.
                row.index = m_job.resultList.size();
                m_job.resultList.push_back(statusNotSent);
                m_testModeRows.push_back(false);
            }
            row.retry = true;
            row.lastWait = wait;
            row.reason = outcome.reason;
            if (m_journal) m_journal->waiting(row.index);
            WaitingRow waiting{std::move(row), now + wait};
            const auto at = std::upper_bound(m_waiting.begin(), m_waiting.end(), waiting.due,
                                             [](auto due, const WaitingRow& w) { return due < w.due; });
            m_waiting.insert(at, std::move(waiting));
            return;
        }
    }
    if (outcome.mayBeDelivered) {
        // Sending it again could deliver it twice; as after a crash, it is logged as not sent and
        // the user is told its outcome is unknown.
        const std::size_t index = row.retry ? row.index : m_job.resultList.size();
        m_failures.push_back({row.row, row.cell, outcome.reason, index});
        if (row.retry) return;
        m_job.resultList.push_back(statusNotSent);
        m_testModeRows.push_back(row.testMode);
        return;
    }
    if (row.retry)
        recordLate(row, outcome.delivered, outcome.reason);
    else
        record(row, outcome.delivered, outcome.reason);
}

void MailingRun::recordLate(const PendingRow& row, bool handled, const std::string& reason) {
    std::uint8_t status = statusHandled;
    if (handled) {
        ++m_job.sentCount;
    } else {
        status = statusFailed;
        m_job.failedList.push_back(row.cell);
        m_failures.push_back({row.row, row.cell, reason, row.index});
    }
    m_job.resultList[row.index] = status;
    if (m_journal) m_journal->outcome(row.index, status, false, reason);
}

std::chrono::steady_clock::time_point MailingRun::now() const {
    return m_engine ? m_engine->now() : std::chrono::steady_clock::time_point{};
}

std::optional<std::chrono::steady_clock::time_point> MailingRun::nextRetryAt() const {
    if (m_waiting.empty()) return std::nullopt;
    return m_waiting.front().due;
}

bool MailingRun::retryDue() const {
    return !m_waiting.empty() && m_engine && m_waiting.front().due <= now();
}

void MailingRun::handOverDueRetry() {
    if (!retryDue()) return;
    PendingRow row = std::move(m_waiting.front().row);
    m_waiting.erase(m_waiting.begin());
    Delivery delivery = *row.delivery;
    const std::size_t index = row.index;
    m_pending.push_back(std::move(row));
    ++m_retriesInFlight;
    if (m_journal) m_journal->handingOverAgain(index);
    m_engine->handOver(std::move(delivery));
}

void MailingRun::endWaits() {
    m_waitsEnded = true;
    for (WaitingRow& w : m_waiting)
        recordLate(w.row, false, w.row.reason);
    m_waiting.clear();
}

int MailingRun::progress() const { return m_job.rowTotal > 0 ? m_job.sentCount * 100 / m_job.rowTotal : 0; }

std::vector<std::string> bodyLines(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (last && line.empty() && start > 0) break; // the empty line after a final break
        if (width == 0 || line.size() <= width) {
            lines.emplace_back(line);
        } else {
            while (line.size() > width) {
                // Break after the last blank that keeps the line within the width.
                std::size_t cut = line.rfind(' ', width);
                std::size_t next;
                if (cut == std::string_view::npos || cut == 0) {
                    cut = width;
                    next = width;
                } else {
                    next = cut + 1;
                }
                lines.emplace_back(line.substr(0, cut));
                line = line.substr(next);
            }
            lines.emplace_back(line);
        }
        if (last) break;
        start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
        if (start == text.size()) break;
    }
    return lines;
}

} // namespace quillory::send
