// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The send pump: a thread at the lowest priority that hands one step of the mailing after the
// other to the user-interface thread and waits for each, so the window stays usable between
// rows and all the work on the Job happens on the thread that owns it. Between steps it waits
// for the engine to take another row (a free connection, the rate limit), so no step waits for
// the network.

#include "session/mailing_driver.h"

#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace quillory::ui {

class TThread1 final : public QThread {
    Q_OBJECT
public:
    // `step` and `rateWait` run on the thread of `receiver` (the window): one step of the
    // mailing, and showing that the rate limit holds rows back.
    struct Steps {
        QObject* receiver = nullptr;
        std::function<void(TThread1* pump)> step;
        std::function<void()> rateWait;
    };
    TThread1(Steps steps, const std::atomic<bool>& stopFlag, session::RoomWaiter room);
    ~TThread1() override;

    // A pump that is replaced or ended stops handing steps over, whatever stopFlag says later
    // (a new mailing lowers it again), and a step it handed over already does nothing. Called
    // on the user-interface thread only, so a step never sees it change while it runs.
    void cancel() {
        m_handoff->cancelled.store(true);
        m_room.wake();
    }
    bool cancelled() const { return m_handoff->cancelled.load(); }

protected:
    void run() override;

private:
    // Shared with the steps in the event queue, which may outlive the pump.
    struct Handoff {
        std::atomic<bool> cancelled{false};
        QSemaphore stepDone;
    };
    Steps m_steps;
    const std::atomic<bool>& m_stopFlag;
    session::RoomWaiter m_room;
    std::shared_ptr<Handoff> m_handoff = std::make_shared<Handoff>();
};

// The window's way of serving a mailing's steps: one pump at a time, from its event loop.
class PumpScheduler final : public session::StepScheduler {
public:
    // `rateWait` shows that the rate limit holds rows back; it runs on the receiver's thread.
    PumpScheduler(QObject* receiver, const std::atomic<bool>& stopFlag, std::function<void()> rateWait);
    ~PumpScheduler() override { join(); }

    void resume(session::MailingDriver& driver) override;
    void halt() override;
    // Cancels every pump and waits for each to end.
    void join();
    // A step is running (it may have shown a box that serves the event loop).
    bool inStep() const { return m_inStep > 0; }

private:
    QObject* m_receiver;
    const std::atomic<bool>& m_stopFlag;
    std::function<void()> m_rateWait;
    std::unique_ptr<TThread1> m_pump;
    std::vector<std::unique_ptr<TThread1>> m_retired;
    int m_inStep = 0;
};

} // namespace quillory::ui
