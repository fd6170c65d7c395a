// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One piece of long work at a time on a thread of its own, for a window that must go on painting
// and taking clicks meanwhile. The work reports its progress and hands its result back through
// the window's event queue; it never touches a widget, and the window never waits on it except to
// cancel it, which the work notices at its next progress report.

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace quillory::ui {

class BackgroundWork final {
public:
    // Called by the work every so often; false: stop, the work was cancelled.
    using Progress = std::function<bool(std::size_t done, std::size_t total)>;
    // What the work hands back, run on the owner's thread unless the work was cancelled first.
    // An exception the work threw comes back as a Finish that throws it again.
    using Finish = std::function<void()>;
    using Work = std::function<Finish(const Progress&)>;

    // `owner` holds this object as a member: reports queued for it are dropped with it.
    explicit BackgroundWork(QObject* owner) : m_owner(owner) {}
    ~BackgroundWork() { cancel(); }
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Cancels any running work, then starts `work`. `progress` (in thousandths) and `done` run
    // on the owner's thread: `done` once, unless the work is cancelled before it comes.
    void start(Work work, std::function<void(int permille)> progress, std::function<void(Finish)> done) {
        cancel();
        auto stop = std::make_shared<std::atomic<bool>>(false);
        m_stop = stop;
        m_running = true;
        const std::uint64_t generation = ++m_generation;
        m_thread = std::thread(
            [this, stop, generation, work = std::move(work), progress = std::move(progress), done = std::move(done)] {
                using Clock = std::chrono::steady_clock;
                Clock::time_point lastReport = Clock::now();
                const Progress report = [&](std::size_t count, std::size_t total) {
                    if (stop->load(std::memory_order_relaxed)) return false;
                    const Clock::time_point now = Clock::now();
                    // A few reports a second are enough for a progress bar and cost the window nothing.
                    if (now - lastReport >= std::chrono::milliseconds(50)) {
                        lastReport = now;
                        const int permille = total ? static_cast<int>(std::min(count, total) * 1000 / total) : 0;
                        QMetaObject::invokeMethod(
                            m_owner,
                            [this, generation, progress, permille] {
                                if (current(generation)) progress(permille);
                            },
                            Qt::QueuedConnection);
                    }
                    return true;
                };
                Finish finish;
                try {
                    finish = work(report);
                } catch (...) {
                    finish = [error = std::current_exception()] { std::rethrow_exception(error); };
                }
                QMetaObject::invokeMethod(
                    m_owner,
                    [this, generation, done, finish = std::move(finish)] {
                        if (!current(generation)) return;
                        // Posting this was the thread's last act: the join waits for no work.
                        m_thread.join();
                        m_running = false;
                        done(finish);
                    },
                    Qt::QueuedConnection);
            });
    }

    // Stops the running work and waits for its thread; what it would have handed back is dropped.
    void cancel() {
        ++m_generation;
        if (m_stop) m_stop->store(true);
        if (m_thread.joinable()) m_thread.join();
        m_running = false;
    }

    bool running() const { return m_running; }

private:
    bool current(std::uint64_t generation) const { return m_running && generation == m_generation; }

    QObject* m_owner;
    std::thread m_thread;
    std::shared_ptr<std::atomic<bool>> m_stop;
    // Bumped by every start and cancel: reports of work that was replaced find it changed.
    std::uint64_t m_generation = 0;
    bool m_running = false;
};

} // namespace quillory::ui
