// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/mailing_driver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace quillory::session {

RoomWaiter::Room RoomWaiter::wait(std::chrono::milliseconds maxWait) const {
    const std::shared_ptr<send::MailingEngine> engine = m_engine.lock();
    if (!engine) return Room::Gone;
    if (engine->waitForRoom(maxWait)) return Room::Free;
    return engine->rateLimited() ? Room::RateLimited : Room::Busy;
}

void RoomWaiter::wake() const {
    if (const auto engine = m_engine.lock()) engine->wake();
}

MailingDriver::MailingDriver(JobSession& session, StepScheduler& scheduler, MailingView view, std::size_t wrapWidth)
    : m_session(session), m_job(session.job()), m_scheduler(scheduler), m_view(std::move(view)),
      m_wrapWidth(wrapWidth) {}

void MailingDriver::start(send::MailingEngine::Notify notify) {
    m_notify = notify;
    // The journal of a mailing that keeps copies says which went, for a crash to tell.
    log::TlogWriter* writer = m_sentCopyAccount ? m_session.logWriter() : nullptr;
    if (writer) writer->setJournalSentCopies(true);
    send::MailingRun* started = nullptr;
    try {
        started = &m_session.startRun(std::move(notify));
    } catch (...) {
        if (writer) writer->setJournalSentCopies(false);
        throw;
    }
    if (writer) writer->setJournalSentCopies(false);
    m_waiter = RoomWaiter(started->engineRef());
    if (m_clock) m_startedAt = m_clock();
    if (m_sentCopyAccount) startSentCopies();
}

void MailingDriver::keepSentCopies(mailbox::ImapAccount account, std::function<void(int copied)> copied) {
    m_sentCopyAccount = std::move(account);
    m_copiedPoint = std::move(copied);
}

std::optional<mailbox::SentCopyReport> MailingDriver::sentCopyReport() const {
    return m_copyReport;
}

void MailingDriver::startSentCopies() {
    m_copyReport.reset();
    m_copyProblemTold = false;
    m_copiesLeftShown = -1;
    log::TlogWriter* writer = m_session.logWriter();
    mailbox::SentCopyHooks hooks;
    // Before the copy leaves, and once the folder has it: a crash in between leaves the row's
    // copy unknown rather than missing, so nobody puts a second one there.
    hooks.copying = [writer](std::size_t index) {
        if (writer) writer->journalSentCopy(index, false);
    };
    // On the copier's threads, more than one.
    hooks.copied = [writer, point = m_copiedPoint, made = std::make_shared<std::atomic<int>>(0)](std::size_t index) {
        if (writer) writer->journalSentCopy(index, true);
        if (point) point(++*made);
    };
    hooks.changed = m_notify;
    m_copier = std::make_unique<mailbox::SentCopier>(*m_sentCopyAccount, std::move(hooks));
    if (send::MailingRun* run = m_session.run())
        run->setDeliveredHook([this](std::size_t index, int row, const std::string& address, std::string message) {
            if (m_copier) m_copier->push(index, row, address, std::move(message));
        });
}

void MailingDriver::tellSentCopyProblem() {
    if (!m_copier || m_copyProblemTold || !m_copier->started()) return;
    const std::string problem = m_copier->unusable();
    if (problem.empty()) return;
    m_copyProblemTold = true;
    if (m_view.sentCopyProblem) m_view.sentCopyProblem(problem);
}

bool MailingDriver::copiesPending() {
    if (!m_copier) return false;
    tellSentCopyProblem();
    const int left = m_copier->left();
    if (left > 0 && left != m_copiesLeftShown) {
        m_copiesLeftShown = left;
        if (m_view.sentCopiesLeft) m_view.sentCopiesLeft(left);
    }
    return left > 0;
}

bool MailingDriver::copiesBehind() {
    if (!m_copier || m_copier->queuedBytes() < maxCopyBacklog) return false;
    send::MailingRun* run = m_session.run();
    const std::shared_ptr<send::MailingEngine> engine = run ? run->engineRef().lock() : nullptr;
    // The scheduler asks again then, or sooner when an outcome or a copy comes back.
    if (engine) engine->holdUntil(engine->now() + std::chrono::milliseconds(100));
    return true;
}

void MailingDriver::endSentCopies() {
    if (!m_copier) return;
    m_copyReport = m_copier->report();
    m_copier.reset();
    if (m_copiesLeftShown > 0 && m_view.sentCopiesLeft) m_view.sentCopiesLeft(0);
    m_copiesLeftShown = -1;
}

void MailingDriver::resume() {
    if (!running() || m_stopping) return;
    m_job.stopFlag = false;
    m_scheduler.resume(*this);
}

void MailingDriver::pause() {
    m_job.stopFlag = true;
    m_scheduler.halt();
}

void MailingDriver::stop() {
    pause();
    if (!running()) return;
    m_stopping = true;
    // Rows refused for now go no more: they fail with the server's last reply.
    if (send::MailingRun* run = m_session.run()) run->endWaits();
    collect();
}

void MailingDriver::step() {
    if (m_job.stopFlag || !running()) return;
    collect();
    send::MailingRun* run = m_session.run();
    if (!running() || !run) return;
    // Rows left out take no connection: they pass in their turn, as many as follow each other.
    while (run->hasNextRow()) {
        std::optional<std::string> why = m_session.skipReason(m_job.sendRow);
        if (!why) break;
        run->skipNextRow(std::move(*why), m_view.testMode && m_view.testMode());
    }
    if (run->retryDue()) {
        // A row the server refused for now goes again before the next new one.
        if (!run->mayHandOver()) return;
        run->handOverDueRetry();
    } else if (run->hasNextRow()) {
        // The scheduler asks again when a connection is free and the rate limit allows a row.
        if (!run->mayHandOver()) {
            // Rows kept back after a refusal: the engine is held, or the scheduler would ask at once.
            if (run->holdsNewRows()) updateHold();
            return;
        }
        if (dailyLimitHolds() || copiesBehind()) return;
        const int row = m_job.sendRow;
        m_job.selectedRow = row;
        if (m_view.rowChosen) m_view.rowChosen(row);
        const std::string& message =
            m_session.generateMessage(m_view.templateText ? m_view.templateText() : std::string(), row);
        JobSession::RowHeaders headers = m_session.rowHeaders(row);
        m_session.message().setRowHeaders(std::move(headers.replyTo), std::move(headers.unsubscribe));
        if (std::optional<std::string> subject = m_session.mailingRowSubject(row))
            m_session.message().setSubject(std::move(*subject));
        m_session.message().setRowAttachments(m_session.rowAttachments(row));
        run->handOverNextRow(message, m_wrapWidth, m_view.testMode && m_view.testMode());
        if (m_view.rowHandedOver) m_view.rowHandedOver(row, message);
        if (m_quota && m_clock && !(m_view.testMode && m_view.testMode())) m_quota->sent(m_clock(), quotaUnits(row));
    }
    // The grid may have changed meanwhile: the mailing ends once no row is left to send and
    // the server has answered for those handed over. While an answer may still make a row
    // wait, or rows wait, the steps go on, held until there is something to hand over.
    if (running() && !run->hasNextRow() && run->rowsWaiting() == 0 && (run->rowsInFlight() == 0 || !run->mayRetry())) {
        pause();
        lastRowReported();
        collect();
    } else {
        // Rows that never reached the engine (no usable address, a file missing) have their
        // outcome now, and no answer from the server will come to collect them: a mailing made
        // only of such rows ends here.
        collect();
    }
}

void MailingDriver::lastRowReported() {
    if (m_lastRowReported) return;
    m_lastRowReported = true;
    if (m_view.lastRowHandedOver) m_view.lastRowHandedOver();
}

bool MailingDriver::dailyLimitHolds() {
    if (!m_quota || !m_clock || (m_view.testMode && m_view.testMode())) return false;
    const std::optional<double> at = m_quota->nextAllowed(m_clock(), quotaUnits(m_job.sendRow));
    if (!at) {
        m_quotaUntil.reset();
        return false;
    }
    if (m_quotaUntil != at) {
        m_quotaUntil = at;
        if (m_view.dailyLimitReached && !m_view.dailyLimitReached(*at)) {
            // The rest of the rows stay unsent, in the log as such.
            stop();
            return true;
        }
    }
    updateHold();
    return true;
}

void MailingDriver::updateHold() {
    send::MailingRun* run = m_session.run();
    if (!running() || !run) return;
    const std::shared_ptr<send::MailingEngine> engine = run->engineRef().lock();
    if (!engine) return;
    const auto now = engine->now();
    const auto fromNow = [&](double dateTime) {
        const double days = std::max(0.0, realDaysBetween(m_clock(), dateTime));
        return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double, std::ratio<86400>>(days));
    };
    const bool quotaHolds = m_quotaUntil && m_clock && run->hasNextRow();
    if (m_serverLimitUntil && (!m_clock || m_clock() >= *m_serverLimitUntil)) m_serverLimitUntil.reset();
    if (run->retryDue() || (run->hasNextRow() && !quotaHolds && !run->holdsNewRows())) {
        engine->holdUntil({});
    } else {
        // Nothing to hand over before the first waiting row is due or the daily limit lets the
        // next row go; an answer from the server ends the hold sooner.
        auto until = now + std::chrono::hours(1);
        if (const auto due = run->nextRetryAt()) until = std::min(until, *due);
        if (quotaHolds) until = std::min(until, fromNow(*m_quotaUntil));
        engine->holdUntil(until);
    }
    MailingHold hold;
    hold.rowsWaiting = run->rowsWaiting();
    if (const auto due = run->nextRetryAt(); due && m_clock) {
        const auto left = std::max(*due - now, std::chrono::steady_clock::duration::zero());
        hold.retryAt = m_clock() + std::chrono::duration<double, std::ratio<86400>>(left).count();
    }
    if (quotaHolds) hold.dailyLimitUntil = m_quotaUntil;
    if (m_serverLimitUntil) hold.dailyLimitUntil = m_serverLimitUntil;
    if (m_clock) hold.now = m_clock();
    // Shown when it changes; the next retry's time moves only when a row waits anew or goes again.
    const bool same = hold.rowsWaiting == m_hold.rowsWaiting &&
                      hold.retryAt.has_value() == m_hold.retryAt.has_value() &&
                      (!hold.retryAt || std::abs(*hold.retryAt - *m_hold.retryAt) < 1.0 / 86400) &&
                      hold.dailyLimitUntil == m_hold.dailyLimitUntil;
    m_hold = hold;
    if (!same && m_view.held) m_view.held(hold);
}

void MailingDriver::useClock(log::DateTimeClock now) {
    m_clock = std::move(now);
}

std::string describeHold(const MailingHold& hold) {
    std::string text;
    if (hold.rowsWaiting > 0) {
        text = std::to_string(hold.rowsWaiting) + (hold.rowsWaiting == 1 ? " row waits" : " rows wait") +
               " to be tried again";
        if (hold.retryAt) {
            // To the second: the first waits are short.
            const long total = std::lround((*hold.retryAt - std::floor(*hold.retryAt)) * 86400) % 86400;
            char clock[16];
            std::snprintf(clock, sizeof clock, "%02ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
            text += ", the first " + (hold.now ? dayWords(*hold.retryAt, *hold.now) : std::string()) + "at " + clock;
        }
    }
    if (hold.dailyLimitUntil) {
        if (!text.empty()) text += "; ";
        text += "daily limit reached: continues " +
                (hold.now ? dayWords(*hold.dailyLimitUntil, *hold.now) : std::string()) + "at " +
                clockText(*hold.dailyLimitUntil);
    }
    return text;
}

void MailingDriver::countDailyLimitFrom(const std::string& logPath) {
    m_quota.reset();
    m_quotaUntil.reset();
    m_logPath = logPath;
    if (m_job.maxPerDay <= 0 || !m_clock) return;
    m_quota.emplace(m_job.maxPerDay, sentWithinDay(logPath, m_clock(), m_job.limitsCountRecipients));
}

int MailingDriver::quotaUnits(int row) const {
    return m_job.limitsCountRecipients ? m_session.rowRecipientCount(row) : 1;
}

void MailingDriver::collect() {
    send::MailingRun* run = m_session.run();
    if (!running() || !run) return;
    if (run->collect() > 0 && m_view.outcomesRecorded) m_view.outcomesRecorded();
    if (run->dailyLimitReply() && !m_stopping) {
        serverLimitReached();
        run = m_session.run();
        if (!running() || !run) return;
    }
    tellSentCopyProblem();
    if (run->rowsInFlight() == 0 && (m_stopping || (!run->hasNextRow() && run->rowsWaiting() == 0))) {
        // The copies trail the rows: the mailing ends once the last is made, and its journal
        // stays until then. The copier's thread says when to look again.
        if (!copiesPending()) complete();
    } else if (!m_stopping)
        updateHold();
}

void MailingDriver::serverLimitReached() {
    send::MailingRun* run = m_session.run();
    if (m_askingServerLimit || !run || !run->dailyLimitReply()) return;
    const std::string reply = *run->dailyLimitReply();
    bool wait = false;
    double at = 0;
    if (m_clock && m_view.serverLimitReached) {
        const double now = m_clock();
        std::vector<double> sent;
        try {
            sent = sentWithinDay(m_logPath, now);
        } catch (const Error&) {
            // A log another program holds: this mailing's own start still gives a day to wait.
        }
        at = serverLimitEnds(sent, m_startedAt, now);
        // The window's question serves the mailing's steps while it is open: they must not ask again.
        m_askingServerLimit = true;
        wait = m_view.serverLimitReached(reply, at);
        m_askingServerLimit = false;
    }
    run = m_session.run();
    if (!running() || !run || !run->dailyLimitReply()) return;
    if (!wait) {
        // The row that met the limit and the rest stay unsent, in the log as such.
        run->stopAtDailyLimit();
        stop();
        return;
    }
    const auto days = std::chrono::duration<double, std::ratio<86400>>(std::max(0.0, realDaysBetween(m_clock(), at)));
    run->waitForDailyLimit(run->now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(days));
    m_serverLimitUntil = at;
    updateHold();
}

bool MailingDriver::complete() {
    if (m_completed || !running()) return m_logged;
    m_completed = true;
    pause();
    lastRowReported();
    if (m_copier) {
        // Every delivered row is known before the copies are waited for.
        if (send::MailingRun* run = m_session.run()) run->finish();
        m_copier->waitDrained();
        tellSentCopyProblem();
        endSentCopies();
    }
    m_logged = m_session.completeMailing();
    if (m_view.outcomesRecorded) m_view.outcomesRecorded();
    if (m_view.completed) m_view.completed(m_logged);
    return m_logged;
}

int MailingDriver::abandon() {
    if (m_completed || !running()) return 0;
    m_completed = true;
    pause();
    if (m_copier) {
        // The journal stays for the next start, which names the delivered rows without a copy.
        m_copier->abandon("the mailing was abandoned before its copy went");
        endSentCopies();
    }
    return m_session.abandonMailing();
}

void BlockingScheduler::resume(MailingDriver& driver) {
    m_halted = false;
    while (!m_halted && driver.running()) {
        if (m_interrupted && m_interrupted()) {
            m_wasInterrupted = true;
            driver.stop();
            return;
        }
        // Short waits: an interrupt is heard even while the rate limit holds rows back.
        if (driver.roomWaiter().wait(std::chrono::milliseconds(100)) == RoomWaiter::Room::Free)
            driver.step();
        else
            driver.collect();
    }
}

} // namespace quillory::session
