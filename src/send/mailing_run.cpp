// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/mailing_run.h"

#include "send/quota_replies.h"

#include "merge/mailing_grid.h"
#include "text/error.h"

#include <algorithm>

namespace quillory::send {

void setUpClient(SmtpClient& client, const merge::Job& job) {
    client.setHost(job.hostName);
    client.setPort(job.hostPort);
    client.setSecurity(job.security);
    client.setUserName(job.userName);
    client.setVerifyCertificate(job.verifyCertificate);
    client.setAllowPlainLogin(job.allowPlainLogin);
    client.setReplyTimeoutSeconds(job.replyTimeout);
    client.setEhloName(job.ehloName);
}

MailingRun::MailingRun(merge::Job& job, SmtpClient& client, Message& message)
    : m_job(job), m_client(client), m_message(message) {}

void MailingRun::start(EngineOptions options, MailingEngine::Notify notify) {
    finish();
    m_pending.clear();
    m_job.failedList.clear();
    m_job.resultList.clear();
    m_failures.clear();
    m_unknown.clear();
    m_skips.clear();
    m_testModeRows.clear();
    m_waiting.clear();
    m_waitsEnded = false;
    m_stopped = false;
    m_retriesInFlight = 0;
    m_probing = false;
    m_probeWait = std::chrono::seconds(0);
    m_nextTry = {};
    m_lastRefusal = {};
    m_paceFrom.reset();
    m_paceCount = 0;
    m_dailyLimit.reset();
    m_dailyLimitUntil.reset();
    m_dailyLimitStopped = false;
    m_notSent.clear();
    const int rows = m_job.mailingGrid.rowCount() - m_job.firstDataRow;

    m_message.clear();
    setUpClient(m_client, m_job);
    if (!m_client.isConnected()) m_client.connect(m_job.connectionTimeout);

    m_message.setContentType(m_job.attachmentList.empty() ? ContentType::TextPlain : ContentType::MultipartMixed);
    m_message.setSubject(m_job.subject);
    m_message.setSenderName(m_job.fromName);
    m_message.setSenderAddress(m_job.fromAddress);
    for (const auto& path : m_job.attachmentList)
        m_message.addAttachment(path);

    m_job.sendRow = m_job.firstDataRow;
    m_job.sentCount = 0;
    m_job.rowTotal = rows < 0 ? 0 : rows;
    m_messageClock = m_client.clock();
    m_engine = std::make_shared<MailingEngine>(m_client, options, std::move(notify), m_clock);
}

bool MailingRun::hasNextRow() const {
    return m_job.sendRow >= m_job.firstDataRow && m_job.sendRow < m_job.mailingGrid.rowCount();
}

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

MailingRun::PendingRow MailingRun::nextPendingRow(bool testMode) const {
    const auto& grid = m_job.mailingGrid;
    PendingRow pending;
    pending.row = m_job.sendRow;
    pending.cell = hasAddressColumn() && merge::isDataRow(grid, pending.row) ? grid.cell(m_job.addressCol, pending.row)
                                                                             : std::string_view();
    pending.testMode = testMode;
    return pending;
}

std::string_view MailingRun::copyCell(int column, int row) const {
    const auto& grid = m_job.mailingGrid;
    if (column < m_job.firstDataCol || column >= grid.columnCount() || !merge::isDataRow(grid, row)) return {};
    return grid.cell(column, row);
}

bool MailingRun::hasAddressColumn() const {
    return m_job.addressCol >= m_job.firstDataCol && m_job.addressCol < m_job.mailingGrid.columnCount();
}

void MailingRun::handOverRow(bool testMode) {
    const int row = m_job.sendRow;
    const bool haveColumn = hasAddressColumn();
    PendingRow pending = nextPendingRow(testMode);
    m_message.setRecipientsFromCell(pending.cell);
    m_message.setCopyCells(copyCell(m_job.ccCol, row), copyCell(m_job.bccCol, row));
    m_job.sendRow = row + 1;
    Delivery delivery;
    try {
        if (!haveColumn) throw Error("no address column");
        // A cell that names no usable address fails in test mode too: finding such rows is
        // what a test run is for.
        if (!m_message.recipientError().empty()) throw Error(m_message.recipientError());
        if (std::string copy = m_message.copyError(); !copy.empty()) throw Error(copy);
        // The row's own files are looked at in test mode too; a row goes whole or not at all.
        if (std::string problem = m_message.rowAttachmentProblem(); !problem.empty()) throw Error(problem);
        if (!m_engine) throw Error("the mailing has not started");
        delivery.testMode = testMode;
        if (m_job.limitsCountRecipients)
            delivery.weight = std::max(1, static_cast<int>(m_message.envelopeRecipients().size()));
        if (!testMode) {
            delivery.data = m_message.compose(m_messageClock());
            delivery.sender = m_message.envelopeSender();
            delivery.recipients = m_message.envelopeRecipients();
        }
    } catch (const Error& e) {
        pending.reason = e.what();
        m_pending.push_back(std::move(pending));
        return;
    }
    pending.handedOver = true;
    // Kept while it may go again: refused for now, or held by the server's daily limit.
    if (!testMode) pending.delivery = delivery;
    const std::size_t index = m_job.resultList.size() + m_pending.size() - static_cast<std::size_t>(m_retriesInFlight);
    // Listed before it is handed over: the engine may finish it at once.
    m_pending.push_back(std::move(pending));
    if (m_journal) {
        m_journal->handingOver(index, testMode);
        if (!testMode) delivery.starting = [journal = m_journal, index] { journal->starting(index); };
    }
    m_engine->handOver(std::move(delivery));
}

void MailingRun::skipNextRow(std::string reason, bool testMode) {
    const int row = m_job.sendRow;
    PendingRow pending = nextPendingRow(testMode);
    pending.skipped = true;
    pending.reason = std::move(reason);
    m_job.sendRow = row + 1;
    m_pending.push_back(std::move(pending));
}

void MailingRun::record(const PendingRow& pending, bool handled, const std::string& reason) {
    std::uint8_t status = statusSent;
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
    // A row left out on purpose keeps no reply: only the server's word on a row is kept.
    if (m_journal)
        m_journal->outcome(m_job.resultList.size() - 1, status, pending.testMode,
                           pending.skipped ? std::string_view() : std::string_view(reason));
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
    const auto now = this->now();
    if (outcome.delivered) accepted(now);
    if (outcome.dailyLimit && row.delivery && !m_stopped && !m_dailyLimitStopped) {
        // Once the caller has chosen to wait, a row still on its way when the limit was met joins
        // the wait without asking again.
        if (!m_dailyLimitUntil && !m_dailyLimit) m_dailyLimit = outcome.reason;
        keepPlace(row);
        row.heldByLimit = true;
        row.reason = outcome.reason;
        if (m_journal) m_journal->waiting(row.index);
        addWaiting(std::move(row),
                   m_dailyLimitUntil ? *m_dailyLimitUntil : std::chrono::steady_clock::time_point::max());
        return;
    }
    if (outcome.dailyLimit) {
        recordNotSent(row, outcome.reason);
        return;
    }
    bool giveUp = false;
    // A refusal about the sender holds every row until the server takes one again; one about this
    // message (a full mailbox, greylisting) holds this row alone.
    const bool everyRow = outcome.temporary && refusesEveryRow(outcome.reason);
    if (outcome.temporary && row.delivery && mayRetry()) {
        std::chrono::seconds wait = m_retry.nextWait(row.lastWait);
        // The row that went alone was refused again: the server still refuses, so the next try
        // waits longer than the last one did, whichever row it was.
        if (m_probing && row.retry && everyRow) wait = std::max(wait, m_retry.nextWait(m_probeWait));
        if (wait <= m_retry.giveUpAfter) {
            keepPlace(row);
            row.lastWait = wait;
            row.reason = outcome.reason;
            if (m_journal) m_journal->waiting(row.index);
            if (everyRow) {
                m_probing = true;
                m_probeWait = std::max(m_probeWait, wait);
                m_lastRefusal = now;
                m_nextTry = std::max(m_nextTry, now + wait);
            }
            addWaiting(std::move(row), now + wait);
            return;
        }
        giveUp = everyRow;
    }
    if (outcome.mayBeDelivered) {
        // Sending it again could deliver it twice; as after a crash, it is logged as not sent and
        // the user is told its outcome is unknown.
        const std::size_t index = row.retry ? row.index : m_job.resultList.size();
        m_unknown.push_back({row.row, row.cell, outcome.reason, index});
        if (!row.retry) {
            m_job.resultList.push_back(statusNotSent);
            m_testModeRows.push_back(row.testMode);
        }
    } else if (row.retry) {
        recordLate(row, outcome.delivered, outcome.reason);
    } else {
        record(row, outcome.delivered, outcome.reason);
    }
    if (outcome.delivered && !outcome.mayBeDelivered && row.delivery && !row.testMode && m_delivered)
        m_delivered(row.retry ? row.index : m_job.resultList.size() - 1, row.row, row.cell,
                    std::move(row.delivery->data));
    if (giveUp) giveUpWaits();
    // A probe that ended otherwise (a permanent refusal, no answer) leaves nothing to wait for.
    if (m_probing && m_waiting.empty() && m_retriesInFlight == 0) m_probing = false;
}

void MailingRun::accepted(std::chrono::steady_clock::time_point now) {
    if (!m_probing) {
        if (!m_paceFrom) m_paceFrom = now;
        ++m_paceCount;
        return;
    }
    m_probing = false;
    m_probeWait = std::chrono::seconds(0);
    // The server took m_paceCount rows from m_paceFrom and refused until m_lastRefusal: the rows
    // still to go are spread at that pace, which it took without a refusal. Too slow a guess would
    // cost the mailing time for nothing, too fast one a refusal and a probe, so the refusal (the
    // last moment the server was known not to take more) ends the span rather than this acceptance.
    if (m_engine && m_paceFrom && m_paceCount > 0 && m_lastRefusal > *m_paceFrom)
        m_engine->setPace((m_lastRefusal - *m_paceFrom) / m_paceCount);
    m_paceFrom = now;
    m_paceCount = 1;
}

void MailingRun::keepPlace(PendingRow& row) {
    if (row.retry) return;
    // Its place in the result list is kept, not sent, until its outcome is final.
    row.index = m_job.resultList.size();
    m_job.resultList.push_back(statusNotSent);
    m_testModeRows.push_back(false);
    row.retry = true;
}

void MailingRun::addWaiting(PendingRow row, std::chrono::steady_clock::time_point due) {
    WaitingRow waiting{std::move(row), due};
    const auto at = std::upper_bound(m_waiting.begin(), m_waiting.end(), waiting.due,
                                     [](auto d, const WaitingRow& w) { return d < w.due; });
    m_waiting.insert(at, std::move(waiting));
}

void MailingRun::recordNotSent(const PendingRow& row, const std::string& reason) {
    const std::size_t index = row.retry ? row.index : m_job.resultList.size();
    m_notSent.push_back({row.row, row.cell, reason, index});
    if (!row.retry) {
        m_job.resultList.push_back(statusNotSent);
        m_testModeRows.push_back(row.testMode);
    }
    if (m_journal) m_journal->outcome(index, statusNotSent, row.testMode, reason);
}

bool MailingRun::mayHandOver() const {
    if (!m_engine || m_dailyLimit || m_dailyLimitStopped) return false;
    if (holdsNewRows() && !retryDue()) return false;
    return m_engine->hasRoom();
}

bool MailingRun::holdsNewRows() const {
    return m_dailyLimit || m_dailyLimitStopped || (m_probing && (!m_waiting.empty() || m_retriesInFlight > 0));
}

void MailingRun::waitForDailyLimit(std::chrono::steady_clock::time_point until) {
    if (!m_dailyLimit) return;
    m_dailyLimit.reset();
    m_dailyLimitUntil = until;
    for (WaitingRow& w : m_waiting)
        if (w.row.heldByLimit) w.due = until;
    std::stable_sort(m_waiting.begin(), m_waiting.end(),
                     [](const WaitingRow& a, const WaitingRow& b) { return a.due < b.due; });
    // Then the first row goes alone: the limit may still hold.
    m_probing = true;
    m_nextTry = std::max(m_nextTry, until);
}

void MailingRun::stopAtDailyLimit() {
    m_dailyLimit.reset();
    m_dailyLimitUntil.reset();
    m_dailyLimitStopped = true;
    m_waitsEnded = true;
    // A row that waited after a refusal for now would meet the same limit: not sent either.
    for (WaitingRow& w : m_waiting)
        recordNotSent(w.row, w.row.reason);
    m_waiting.clear();
    m_probing = false;
}

void MailingRun::recordLate(const PendingRow& row, bool handled, const std::string& reason) {
    std::uint8_t status = statusSent;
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
    if (!m_probing) return m_waiting.front().due;
    // The row on its way alone decides when the next goes.
    if (!m_pending.empty()) return std::nullopt;
    return std::max(m_waiting.front().due, m_nextTry);
}

bool MailingRun::retryDue() const {
    if (m_waiting.empty() || !m_engine || m_dailyLimit || m_dailyLimitStopped) return false;
    const auto now = this->now();
    if (m_waiting.front().due > now) return false;
    // While the server refuses, one row goes at a time and the next only once the last is answered.
    return !m_probing || (m_pending.empty() && now >= m_nextTry);
}

void MailingRun::handOverDueRetry() {
    if (!retryDue()) return;
    PendingRow row = std::move(m_waiting.front().row);
    m_waiting.erase(m_waiting.begin());
    Delivery delivery = *row.delivery;
    const std::size_t index = row.index;
    if (m_dailyLimitUntil) {
        // The wait for the daily limit is over: the server may take rows again.
        m_dailyLimitUntil.reset();
        m_engine->resumeAfterDailyLimit();
    }
    row.heldByLimit = false;
    m_pending.push_back(std::move(row));
    ++m_retriesInFlight;
    if (m_journal) {
        m_journal->handingOverAgain(index);
        delivery.starting = [journal = m_journal, index] { journal->starting(index); };
    }
    m_engine->handOver(std::move(delivery));
}

void MailingRun::giveUpWaits() {
    m_waitsEnded = true;
    std::vector<WaitingRow> held;
    for (WaitingRow& w : m_waiting) {
        if (w.row.heldByLimit)
            held.push_back(std::move(w));
        else
            recordLate(w.row, false, w.row.reason);
    }
    m_waiting = std::move(held);
    if (m_waiting.empty()) m_probing = false;
}

void MailingRun::endWaits() {
    m_stopped = true;
    m_waitsEnded = true;
    m_probing = false;
    for (WaitingRow& w : m_waiting) {
        // A row the daily limit held was never refused for itself.
        if (w.row.heldByLimit)
            recordNotSent(w.row, w.row.reason);
        else
            recordLate(w.row, false, w.row.reason);
    }
    m_waiting.clear();
}

int MailingRun::progress() const {
    return m_job.rowTotal > 0 ? m_job.sentCount * 100 / m_job.rowTotal : 0;
}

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
