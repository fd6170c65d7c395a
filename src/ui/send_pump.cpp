#include "ui/send_pump.h"

#include <chrono>

namespace quillory::ui {

TThread1::TThread1(Steps steps, const std::atomic<bool>& stopFlag, std::shared_ptr<send::MailingEngine> engine)
    : m_steps(std::move(steps)), m_stopFlag(stopFlag), m_engine(std::move(engine)) {}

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
        if (m_engine && !m_engine->waitForRoom(std::chrono::milliseconds(20))) {
            if (!waitShown && m_engine->rateLimited()) {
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

} // namespace quillory::ui
