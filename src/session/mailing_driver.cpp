#include "session/mailing_driver.h"

#include <utility>

namespace quillory::app {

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
    send::MailingRun& run = m_session.startRun(std::move(notify));
    m_waiter = RoomWaiter(run.engineRef());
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
    if (run->hasNextRow()) {
        // The scheduler asks again when a connection is free and the rate limit allows a row.
        if (!run->mayHandOver()) return;
        const int row = m_job.sendRow;
        m_job.selectedRow = row;
        if (m_view.rowChosen) m_view.rowChosen(row);
        const std::string& message =
            m_session.generateMessage(m_view.templateText ? m_view.templateText() : std::string(), row);
        JobSession::RowHeaders headers = m_session.rowHeaders(row);
        m_session.message().setRowHeaders(std::move(headers.replyTo), std::move(headers.unsubscribe));
        m_session.message().setRowAttachments(m_session.rowAttachments(row));
        run->handOverNextRow(message, m_wrapWidth, m_view.testMode && m_view.testMode());
        if (m_view.rowHandedOver) m_view.rowHandedOver(row, message);
    }
    // The grid may have changed meanwhile: the mailing ends once no row is left to send and
    // the server has answered for those handed over.
    if (running() && !run->hasNextRow()) {
        pause();
        if (m_view.lastRowHandedOver) m_view.lastRowHandedOver();
        collect();
    }
}

void MailingDriver::collect() {
    send::MailingRun* run = m_session.run();
    if (!running() || !run) return;
    if (run->collect() > 0 && m_view.outcomesRecorded) m_view.outcomesRecorded();
    if (run->rowsInFlight() == 0 && (m_stopping || !run->hasNextRow())) complete();
}

bool MailingDriver::complete() {
    if (m_completed || !running()) return m_logged;
    m_completed = true;
    pause();
    m_logged = m_session.completeMailing();
    if (m_view.outcomesRecorded) m_view.outcomesRecorded();
    if (m_view.completed) m_view.completed(m_logged);
    return m_logged;
}

int MailingDriver::abandon() {
    if (m_completed || !running()) return 0;
    m_completed = true;
    pause();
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

} // namespace quillory::app
