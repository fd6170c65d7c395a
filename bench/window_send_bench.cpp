// SPDX-License-Identifier: GPL-3.0-or-later
// A whole mailing through the real window code, offscreen: rows per second, and how long the
// window's thread is held by one step (the time between two handled rows is an upper bound).
// Also the longest time one event held the window's thread (a step, or the recording of the
// outcomes that came back), apart from the event that completes the mailing and writes the log.
// Usage: bench_window_send ROWS (test | live HOST PORT [CONNECTIONS])
#include "ui/main_form.h"
#include "ui/prompter.h"
#include "ui/qtext.h"
#include "ui/startup.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPlainTextEdit>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// Answers Yes to Yes/No prompts and Ok otherwise, and writes each message's text to stderr so a
// prompt met during the run still shows in the output.
class SilentPrompter final : public quillory::ui::Prompter {
public:
    quillory::ui::MessageAnswer show(const std::string&, quillory::ui::MessageIcon, const std::string& text,
                                     quillory::ui::MessageButtons buttons) override {
        std::fprintf(stderr, "message: %s\n", text.c_str());
        return buttons == quillory::ui::MessageButtons::YesNo ? quillory::ui::MessageAnswer::Yes
                                                              : quillory::ui::MessageAnswer::Ok;
    }
};

// Times every queued call the window runs: the steps and the recording of outcomes.
class TimingApplication final : public QApplication {
public:
    using QApplication::QApplication;
    // Only queued calls (MetaCall events) to this object are timed; until main sets it, every
    // event passes straight through.
    QObject* watched = nullptr;
    // Tells whether a mailing is running; asked before and after each timed event.
    std::function<bool()> inProgress;
    double longestMs = 0;
    // One entry per timed event except the one that ends the mailing.
    std::vector<double> holdsMs;
    // The event that ends the mailing also writes its log record and waits for the disk.
    double completionMs = 0;
    // An event that finds the mailing running and leaves it stopped is the completion: its time
    // goes to completionMs and into neither longestMs nor holdsMs. inProgress is called afterwards
    // only when wasRunning is true, which already required it to be set.
    bool notify(QObject* receiver, QEvent* event) override {
        if (receiver != watched || event->type() != QEvent::MetaCall) return QApplication::notify(receiver, event);
        const bool wasRunning = inProgress && inProgress();
        QElapsedTimer t;
        t.start();
        const bool r = QApplication::notify(receiver, event);
        const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
        if (wasRunning && !inProgress()) {
            completionMs = ms;
            return r;
        }
        longestMs = std::max(longestMs, ms);
        holdsMs.push_back(ms);
        return r;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ROWS (test | live HOST PORT)\n", argv[0]);
        return 2;
    }
    // Set before the application object exists, which is when Qt chooses the platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TimingApplication app(argc, argv);
    const int rows = std::atoi(argv[1]);
    // Any second argument other than live runs in test mode.
    const bool live = std::string(argv[2]) == "live";

    const auto dir = std::filesystem::temp_directory_path() / ("quillory-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    SilentPrompter prompter;
    quillory::ui::AppContext context;
    context.exeDir = dir.string() + "/";
    context.prompter = &prompter;
    context.now = [] { return 46000.5; };
    auto windows = quillory::ui::createWindows(context);
    auto& form = *windows->mainForm;
    form.resize(943, 716);
    form.show();

    app.watched = &form;
    app.inProgress = [&form] { return form.session().mailingInProgress(); };
    auto& job = form.session().job();
    // CONNECTIONS is read only in live mode with all four extra arguments given.
    if (live && argc >= 6) job.connections = std::atoi(argv[5]);
    job.hostName = live ? argv[3] : "127.0.0.1";
    job.hostPort = live ? std::atoi(argv[4]) : 25;
    job.fromName = "Bench Sender";
    job.fromAddress = "bench@example.org";
    auto& settings = form.session().settings();
    // The log goes into the temporary directory, so remove_all at the end deletes it too.
    settings.currentLogFile = (dir / "bench.log").string();
    settings.warnTestMode = false;
    settings.confirmLogFile = false;
    settings.confirmSaved = false;

    std::vector<std::vector<std::string>> grid{{"Name", "Email", "Town", "Code"}};
    // Town repeats every 97 rows and Code counts up from 100000.
    for (int r = 0; r < rows; ++r)
        grid.push_back({"Person " + std::to_string(r), "p" + std::to_string(r) + "@example.org",
                        "Town " + std::to_string(r % 97), std::to_string(100000 + r)});
    job.bufferGrid.assignRows(std::move(grid));
    QElapsedTimer shown;
    shown.start();
    form.showJobChange(form.session().normaliseGrid());
    // Lets the window handle the grid change before the time is printed, so the figure includes
    // it.
    QCoreApplication::processEvents();
    std::fprintf(stderr, "grid of %d rows normalised and shown in %.1f ms\n", rows, shown.nsecsElapsed() / 1e6);
    std::string templ = "Dear {{Name}},\r\n\r\n";
    for (int i = 0; i < 8; ++i)
        templ +=
            "This is line " + std::to_string(i) + " of the letter to {{Name}} of {{Town}}, reference {{Code}}.\r\n";
    templ += "\r\nKind regards\r\n";
    quillory::ui::setPaneText(form.findChild<QPlainTextEdit*>(QStringLiteral("templateMemo")), templ);
    form.findChild<QAction*>(QStringLiteral("testdxBarButton"))->setChecked(!live);

    // In test mode the server is still connected: without one, connect to a sink given anyway.
    if (!live && argc >= 5) {
        job.hostName = argv[3];
        job.hostPort = std::atoi(argv[4]);
    }

    std::vector<double> gaps;
    gaps.reserve(static_cast<std::size_t>(rows));
    QElapsedTimer clock;
    qint64 last = 0;
    // Each handled row records the time since the previous one; the first gap runs from the return
    // of trigger, as last is reset right after it.
    QObject::connect(&form, &quillory::ui::TmainForm::rowHandled, &form, [&](int) {
        const qint64 now = clock.nsecsElapsed();
        gaps.push_back(static_cast<double>(now - last) / 1e6);
        last = now;
    });
    clock.start();
    form.findChild<QAction*>(QStringLiteral("SendDXBarButton"))->trigger();
    last = clock.nsecsElapsed();
    const qint64 started = last;
    // Spends at most 50 ms per call on events before the mailing's state is checked again.
    while (form.session().mailingInProgress())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Rows per second use this span, from the trigger's return to the end of the mailing.
    const double seconds = static_cast<double>(clock.nsecsElapsed() - started) / 1e9;

    std::vector<double> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank by truncation: with 1,000 gaps, p = 0.99 gives index 989; an empty list gives
    // 0.
    const auto pct = [&](double p) {
        return sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(p * (sorted.size() - 1))];
    };
    int failed = 0;
    for (auto s : job.resultList)
        failed += s == 2;
    std::vector<double> holds = app.holdsMs;
    std::sort(holds.begin(), holds.end());
    // Same rule as pct, applied to the event holds.
    const double holdP99 = holds.empty() ? 0.0 : holds[static_cast<std::size_t>(0.99 * (holds.size() - 1))];
    const auto over20 = std::count_if(holds.begin(), holds.end(), [](double ms) { return ms > 20.0; });
    std::printf("%s: %d rows in %.2f s = %.1f rows/s; %d failed; step gap median %.3f ms, p99 %.3f ms, max %.3f ms; "
                "longest hold %.3f ms (p99 %.3f ms, %ld of %zu events over 20 ms; the completion with the log's write %.3f ms)\n",
                live ? "live" : "test", static_cast<int>(job.resultList.size()), seconds,
                static_cast<double>(job.resultList.size()) / seconds, failed, pct(0.5), pct(0.99),
                sorted.empty() ? 0.0 : sorted.back(), app.longestMs, holdP99, static_cast<long>(over20), holds.size(), app.completionMs);
    // The windows are destroyed while the temporary directory still exists.
    windows.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
