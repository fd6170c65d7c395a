// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/send_pump.h"

#include <chrono>

namespace quillory::ui {

TThread1::TThread1(Steps steps, const std::atomic<bool>& stopFlag, session::RoomWaiter room)
    : m_steps(std::move(steps)), m_stopFlag(stopFlag), m_room(std::move(room)) {}

TThread1::~TThread1() {
    cancel();
    wait();
}

void TThread1::run() {
    QThread::currentThread()->setPriority(QThread::LowestPriority);
    const std::shared_ptr<Handoff> handoff = m_handoff;
    bool waitShown = false;
    while (!m_stopFlag.load() && !handoff->cancelled.load()) {
        // Short waits: Pause and Stop are seen at once even while the rate limit holds rows back.
        const session::RoomWaiter::Room room = m_room.wait(std::chrono::milliseconds(20));
        if (room == session::RoomWaiter::Room::Gone) return; // the mailing is over
        if (room != session::RoomWaiter::Room::Free) {
            if (!waitShown && room == session::RoomWaiter::Room::RateLimited) {
                waitShown = true;
                QMetaObject::invokeMethod(
                    m_steps.receiver,
                    [rateWait = m_steps.rateWait, handoff] {
                        if (!handoff->cancelled.load()) rateWait();
                    },
                    Qt::QueuedConnection);
            }
            continue;
        }
        waitShown = false;
        // A queued step and a wait for it, rather than a blocking queued call: a pump that is
        // cancelled stops waiting at once, so the window can join it without serving events.
        QMetaObject::invokeMethod(
            m_steps.receiver,
            [step = m_steps.step, handoff, self = this] {
                if (!handoff->cancelled.load()) step(self);
                handoff->stepDone.release();
            },
            Qt::QueuedConnection);
        while (!handoff->stepDone.tryAcquire(1, 10))
            if (handoff->cancelled.load()) return;
    }
}

PumpScheduler::PumpScheduler(QObject* receiver, const std::atomic<bool>& stopFlag, std::function<void()> rateWait)
    : m_receiver(receiver), m_stopFlag(stopFlag), m_rateWait(std::move(rateWait)) {}

void PumpScheduler::resume(session::MailingDriver& driver) {
    // The pump of a paused or replaced mailing may still be waiting for a step to be served:
    // it is cancelled, never two pumps hand steps over, and it is joined later.
    halt();
    if (m_pump) m_retired.push_back(std::move(m_pump));
    std::erase_if(m_retired, [](const auto& p) { return p->isFinished(); });
    const auto step = [this, &driver](TThread1* pump) {
        // Steps handed over by a pump that was replaced do nothing.
        if (pump->cancelled() || pump != m_pump.get()) return;
        struct Depth {
            int& depth;
            explicit Depth(int& d) : depth(d) { ++depth; }
            ~Depth() { --depth; }
        } depth(m_inStep);
        driver.step();
    };
    m_pump = std::make_unique<TThread1>(TThread1::Steps{m_receiver, step, m_rateWait}, m_stopFlag, driver.roomWaiter());
    m_pump->start();
}

void PumpScheduler::halt() {
    // It ends by itself; the step that runs now may be its own.
    if (m_pump) m_pump->cancel();
}

void PumpScheduler::join() {
    halt();
    if (m_pump) m_retired.push_back(std::move(m_pump));
    // A cancelled pump stops waiting for its step at once; nothing needs to be served here.
    for (auto& pump : m_retired) pump->wait();
    m_retired.clear();
}

} // namespace quillory::ui
