#pragma once
// The one loop of a mailing, for the window and the command-line tool alike: wait for the
// engine to take a row, render the row, hand it over, collect the outcomes in row order, and
// complete once nothing is left, ending the engine so that only the session's own connection
// stays open. The programs differ only in how the steps reach the thread that owns the job
// (a scheduler) and in what they show (the view's hooks).

#include "send/mailing_engine.h"
#include "session/job_session.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quillory::app {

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

} // namespace quillory::app
