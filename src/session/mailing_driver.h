// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one loop of a mailing, for the window and the command-line tool alike: wait for the
// engine to take a row, render the row, hand it over, collect the outcomes in row order, and
// complete once nothing is left, ending the engine so that only the session's own connection
// stays open. The programs differ only in how the steps reach the thread that owns the job
// (a scheduler) and in what they show (the view's hooks).

#include "log/log_writer.h"
#include "mailbox/sent_copy.h"
#include "send/mailing_engine.h"
#include "session/daily_quota.h"
#include "session/job_session.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillory::session {

using namespace quillory::app;

class MailingDriver;

// How a mailing's steps reach the thread that owns the job: the window serves them from its
// event loop between the user's clicks, the command-line tool from a loop that blocks.
class StepScheduler {
public:
    virtual ~StepScheduler() = default;
    // From now on, calls driver.step() on the job's thread each time driver.waitForRoom() says
    // the engine takes a row, until halt().
    virtual void resume(MailingDriver& driver) = 0;
    // No further step; a step already on its way does nothing.
    virtual void halt() = 0;
};

// What keeps a mailing from handing rows over for now. Date-times are local, in days since
// 30 December 1899, and known only with the driver's clock.
struct MailingHold {
    int rowsWaiting = 0;                   // refused by the server for now, to go again
    std::optional<double> retryAt;         // when the first of them goes
    std::optional<double> dailyLimitUntil; // the daily limit holds the next row until then
    std::optional<double> now;             // when the hold was seen: a time on a later day says so
};

// How the programs word it: "2 rows wait to be tried again, the first at 14:05:09; daily limit
// reached: continues tomorrow at 09:12" ("tomorrow" or a date only for a time after the day of
// `now`); empty when nothing holds rows back.
std::string describeHold(const MailingHold& hold);

// What the program shows of a mailing; each hook is called on the job's thread and may be unset.
struct MailingView {
    // The template as it stands: a paused mailing goes on with the text the user edited.
    std::function<std::string()> templateText;
    // Read for each row: test mode can be switched while a mailing runs.
    std::function<bool()> testMode;
    // The row that is about to be rendered and handed over (job.selectedRow already says so).
    std::function<void(int row)> rowChosen;
    std::function<void(int row, const std::string& message)> rowHandedOver;
    std::function<void()> outcomesRecorded;
    // Nothing more will be handed over; the mailing completes when the server has answered.
    std::function<void()> lastRowHandedOver;
    // The mailing has completed; `logged`: its record reached the log.
    std::function<void(bool logged)> completed;
    // What holds rows back has changed (rows waiting to go again, the daily limit).
    std::function<void(const MailingHold& hold)> held;
    // The daily limit keeps the next row back until `continuesAt`: true to wait for it, false
    // to stop the mailing, leaving the rest unsent. Unset: the mailing waits.
    std::function<bool(double continuesAt)> dailyLimitReached;
    // The server refused a row with `reply`, which says its daily sending limit is reached; it is
    // expected to take more from `continuesAt` (see serverLimitEnds): true to wait until then,
    // false to stop the mailing, the row and the rest logged as not sent. Unset: the mailing stops.
    std::function<bool(const std::string& reply, double continuesAt)> serverLimitReached;
    // Copies to the Sent folder (keepSentCopies): the mailbox cannot be used, said once, the
    // mailing going on without copies; and, while the end of the mailing waits for the copies
    // still queued, how many are left (0 when none is).
    std::function<void(const std::string& problem)> sentCopyProblem;
    std::function<void(int left)> sentCopiesLeft;
};

// Waits for the engine of a mailing to take a row, on any thread. It reaches the engine only
// while it waits, so a waiter that outlives its mailing keeps no connection or thread alive.
class RoomWaiter final {
public:
    RoomWaiter() = default;
    explicit RoomWaiter(std::weak_ptr<send::MailingEngine> engine) : m_engine(std::move(engine)) {}
    enum class Room { Free, Busy, RateLimited, Gone };
    Room wait(std::chrono::milliseconds maxWait) const;
    void wake() const;

private:
    std::weak_ptr<send::MailingEngine> m_engine;
};

class MailingDriver final {
public:
    // The session's log record must have begun (beginLogRecord). Both must outlive the driver.
    MailingDriver(JobSession& session, StepScheduler& scheduler, MailingView view, std::size_t wrapWidth);

    // The local date-time, for the daily limit and for the times shown; without it there is no
    // daily limit.
    void useClock(log::DateTimeClock now);
    // Counts the job's daily limit (maxPerDay) from the live rows that the log at `logPath` sent
    // within the last day, before start. Throws Error when the log cannot be read.
    void countDailyLimitFrom(const std::string& logPath);

    // From the next start on, a copy of each live row the server takes goes to the Sent folder of
    // `account` (its secret set), over connections of its own; the journal notes each copy.
    // `copied` is called on the copier's thread after each copy with how many were made, and
    // `notify` as start's is, whenever the copies left change.
    void keepSentCopies(mailbox::ImapAccount account, std::function<void(int copied)> copied = {});
    // What became of the copies once the mailing completed; nothing when none were kept.
    std::optional<mailbox::SentCopyReport> sentCopyReport() const;
    // Copies still queued or going; 0 when none are kept.
    int sentCopiesLeft() const { return m_copier ? m_copier->left() : 0; }

    // Connects and starts the engine; `notify` is called on an engine thread whenever outcomes
    // can be collected. Throws as JobSession::startRun; nothing is running then.
    void start(send::MailingEngine::Notify notify = {});
    // The scheduler steps from now on (after start, and after a pause).
    void resume();
    // No step until resume; the rows handed over keep going.
    void pause();
    // Nothing more is handed over; the mailing completes once the rows on their way are back.
    void stop();

    // One step: records the outcomes known, hands the next row over when the engine has room,
    // and completes the mailing when nothing is left. A step after a pause, a stop or the
    // completion does nothing.
    void step();
    // Records the outcomes known so far, and completes the mailing when nothing is left.
    void collect();
    // Waits for the rows on their way, ends the engine and adds the mailing's record to the
    // log; once. True when the record reached the log.
    bool complete();
    // Ends the mailing now, leaving the rows on their way to the journal (see
    // JobSession::abandonMailing); returns how many rows were on their way.
    int abandon();

    RoomWaiter roomWaiter() const { return m_waiter; }
    const MailingHold& hold() const { return m_hold; }
    bool running() const { return m_session.mailingInProgress(); }
    bool stopping() const { return m_stopping; }

private:
    JobSession& m_session;
    Job& m_job;
    StepScheduler& m_scheduler;
    MailingView m_view;
    std::size_t m_wrapWidth;
    RoomWaiter m_waiter;
    bool m_stopping = false;
    bool m_completed = false;
    bool m_logged = false;
    bool m_lastRowReported = false;
    log::DateTimeClock m_clock;
    std::optional<DailyQuota> m_quota;
    std::optional<double> m_quotaUntil; // the daily limit holds the next row until then
    std::string m_logPath;                   // where the server's daily limit is counted from
    double m_startedAt = 0;
    bool m_askingServerLimit = false;
    std::optional<double> m_serverLimitUntil; // the mailing waits for the server's daily limit
    MailingHold m_hold;
    std::optional<mailbox::ImapAccount> m_sentCopyAccount;
    std::function<void(int copied)> m_copiedPoint;
    std::unique_ptr<mailbox::SentCopier> m_copier;
    std::optional<mailbox::SentCopyReport> m_copyReport;
    bool m_copyProblemTold = false;
    int m_copiesLeftShown = -1;
    send::MailingEngine::Notify m_notify;

    void startSentCopies();
    // The mailbox's problem at the start, once; true while copies are still queued at the end.
    void tellSentCopyProblem();
    bool copiesPending();
    // The copies fell this far behind (large attachments, a slow mailbox): new rows wait for them,
    // rather than the messages piling up in memory.
    static constexpr std::size_t maxCopyBacklog = 64u << 20;
    bool copiesBehind();
    void endSentCopies();

    void lastRowReported();
    // True when the daily limit keeps the next live row back (the engine is then held, or the
    // mailing stopped).
    bool dailyLimitHolds();
    // What the row counts for against the daily limit: 1, or its recipients where the limit counts those.
    int quotaUnits(int row) const;
    // Holds the engine while there is nothing to hand over, and tells the view what holds it.
    void updateHold();
    // The server's daily limit refused a row: asks the view whether to wait for it or stop.
    void serverLimitReached();
};

// The command-line tool's scheduler: resume() runs the steps on the calling thread until the
// mailing has nothing more to hand over, or `interrupted` says so (the driver is then stopped).
class BlockingScheduler final : public StepScheduler {
public:
    explicit BlockingScheduler(std::function<bool()> interrupted = {}) : m_interrupted(std::move(interrupted)) {}
    void resume(MailingDriver& driver) override;
    void halt() override { m_halted = true; }
    bool wasInterrupted() const { return m_wasInterrupted; }

private:
    std::function<bool()> m_interrupted;
    bool m_halted = false;
    bool m_wasInterrupted = false;
};

} // namespace quillory::session
