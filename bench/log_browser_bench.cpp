// SPDX-License-Identifier: GPL-3.0-or-later
// The log browser window offscreen on the 1,000,000-line log of the reader benchmark (1,000
// mailings x 1,000 rows): time until the tree is shown, time to expand it to level 2, the
// process's peak memory, and the longest hold of the window's thread while the tree is scrolled
// from top to bottom in page steps, each step painted; then a "Message" "Contains" search of the
// whole log from the search panel, with the longest time the window's thread went without
// serving its events (a timer every 5 ms measures it).
//
//   bench_log_browser [LOG]   without LOG, bench_log_reader beside this program writes it

#include "bench_util.h"

#include "ui/log_tree_form.h"
#include "ui/main_form.h"
#include "ui/prompter.h"
#include "ui/startup.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QTreeView>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Every message is printed to stderr and answered Ok at once, so no question waits for a user in
// the offscreen run.
class SilentPrompter final : public quillory::ui::Prompter {
public:
    quillory::ui::MessageAnswer show(const std::string&, quillory::ui::MessageIcon, const std::string& text,
                                     quillory::ui::MessageButtons) override {
        std::fprintf(stderr, "message: %s\n", text.c_str());
        return quillory::ui::MessageAnswer::Ok;
    }
};

// ru_maxrss is a high-water mark, in kilobytes on Linux, so it can only grow. baseKb and peak
// therefore bracket everything done between the two reads.
long peakKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Picks the upper middle after sorting; for the 5 runs used here that is index 2. It must not be
// given an empty vector.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // Set before QApplication is constructed, since the platform plugin is chosen then.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    // The process id keeps concurrent runs from sharing a directory; the directory is removed at
    // the end.
    const auto dir = std::filesystem::temp_directory_path() / ("quillory-browser-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string log;
    if (argc > 1) {
        log = argv[1];
    } else {
        // The reader benchmark beside this program is run with "make DIR" and writes distinct.log
        // into this run's directory.
        const auto maker = std::filesystem::path(argv[0]).parent_path() / "bench_log_reader";
        const std::string command = maker.string() + " make " + dir.string();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "could not write the log with %s\n", command.c_str());
            return 1;
        }
        log = (dir / "distinct.log").string();
    }

    SilentPrompter prompter;
    quillory::ui::AppContext context;
    context.exeDir = dir.string() + "/";
    context.prompter = &prompter;
    // A fixed clock, so every run sees the same dates whatever the day it runs.
    context.now = [] { return 46000.5; };
    auto windows = quillory::ui::createWindows(context);
    auto& browser = *windows->logTreeForm;
    auto& settings = windows->mainForm->session().settings();
    // Set before the first open, so every open in the timing loop starts from the same setting.
    settings.fileOpenLevel = 1;
    // The window's controls, as a user reaches them.
    auto* tree = browser.findChild<QTreeView*>(QStringLiteral("VST"));
    auto* level1 = browser.findChild<QAction*>(QStringLiteral("level1dxBarButton"));
    auto* level2 = browser.findChild<QAction*>(QStringLiteral("level2dxBarButton"));
    if (!tree || !level1 || !level2) {
        std::fprintf(stderr, "the log browser has no tree or level buttons\n");
        return 1;
    }
    // The window size fixes how many rows one page step covers, and so how many steps the scroll
    // below takes.
    browser.resize(1200, 900);
    browser.show();
    QApplication::processEvents();
    // Taken after the empty window has been shown, before any log is opened, so the later peak
    // shows what the log adds.
    const long baseKb = peakKb();

    // Shown: the open, the build and the first painting of the tree.
    std::vector<double> shown, expanded;
    QElapsedTimer clock;
    // Runs 0 to 3 collapse back to level 1 so the next run starts alike. Run 4 leaves the tree at
    // level 2, so the scroll below walks the expanded tree.
    for (int run = 0; run < 5; ++run) {
        clock.start();
        browser.openLog(log);
        QApplication::processEvents();
        // repaint paints at once rather than queueing an update, so the painting falls inside the
        // timed span.
        tree->viewport()->repaint();
        shown.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);

        clock.start();
        level2->trigger();
        QApplication::processEvents();
        tree->viewport()->repaint();
        // This time covers the trigger, the events it queued and the repaint, measured from the
        // tree shown at level 1.
        expanded.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        if (run < 4) level1->trigger();
    }

    std::printf("tree shown (open, build, first paint): median %.0f ms of 5\n", median(shown));
    std::printf("expand to level 2 (and paint):        median %.0f ms of 5\n", median(expanded));
    std::fflush(stdout);

    QScrollBar* bar = tree->verticalScrollBar();
    bar->setValue(0);
    QApplication::processEvents();
    std::vector<double> steps;
    // Ends when the bar reaches its maximum. For example, a level-2 tree 100 pages tall gives
    // about 100 timed steps.
    while (bar->value() < bar->maximum()) {
        clock.start();
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        QApplication::processEvents();
        tree->viewport()->repaint();
        steps.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    // Read after the open, the expansion and the full scroll, so it includes whatever rows were
    // built on the way down.
    const long peak = peakKb();

    // The search, started from the event loop as a click is.
    auto* openPanel = browser.findChild<QAction*>(QStringLiteral("findButton"));
    auto* topic = browser.findChild<QComboBox*>(QStringLiteral("topicComboBox1"));
    auto* comparison = browser.findChild<QComboBox*>(QStringLiteral("comparisonComboBox1"));
    auto* text = browser.findChild<QLineEdit*>(QStringLiteral("criterionEdit1"));
    auto* search = browser.findChild<QPushButton*>(QStringLiteral("searchButton"));
    std::vector<double> searchMs, longestGaps;
    // Without all five controls the search is skipped, and the report says so rather than failing.
    if (openPanel && topic && comparison && text && search) {
        openPanel->trigger();
        QApplication::processEvents();
        topic->setCurrentIndex(topic->findText(QStringLiteral("Message")));
        // setCurrentIndex alone does not emit activated, which Qt sends only for user choices, so
        // it is emitted by hand as a choice in the list would be.
        emit topic->activated(topic->currentIndex());
        comparison->setCurrentIndex(comparison->findText(QStringLiteral("Contains")));
        text->setText(QStringLiteral("zebrafish"));
        for (int run = 0; run < 5; ++run) {
            QElapsedTimer sinceBeat;
            double longest = 0;
            // Each timeout records how long it has been since the last one. A search that holds
            // the thread shows up as one long gap instead of about 5 ms.
            QTimer beat;
            beat.setInterval(5);
            QObject::connect(&beat, &QTimer::timeout, [&] {
                longest = std::max(longest, static_cast<double>(sinceBeat.nsecsElapsed()) / 1e6);
                sinceBeat.start();
            });
            QEventLoop loop;
            // The click runs from inside loop.exec, as a real click would, so the beat timer can
            // fire during it. The span from the last beat to the return from click is counted too,
            // because no timeout follows it.
            QTimer::singleShot(0, [&] {
                clock.start();
                sinceBeat.start();
                search->click();
                longest = std::max(longest, static_cast<double>(sinceBeat.nsecsElapsed()) / 1e6);
                searchMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
                loop.quit();
            });
            beat.start();
            loop.exec();
            // One longest gap per run; the report gives their median and their worst.
            longestGaps.push_back(longest);
        }
    }

    // The line and mailing counts come from the reader the browser opened, which confirms which
    // log was timed.
    std::printf("log: %s, %llu lines, %d mailings\n", log.c_str(),
                static_cast<unsigned long long>(browser.browser().reader().totalDataLines()),
                browser.browser().reader().mailingCount());
    std::printf("scroll top to bottom: %zu page steps, median %.2f ms, longest %.1f ms\n", steps.size(), median(steps),
                *std::max_element(steps.begin(), steps.end()));
    if (searchMs.empty())
        std::printf("Message contains search: not measured, the search panel's controls were not found\n");
    else
        std::printf("Message contains search: median %.0f ms of 5; longest time without serving events: median %.1f "
                    "ms, worst %.1f ms\n",
                    median(searchMs), median(longestGaps), *std::max_element(longestGaps.begin(), longestGaps.end()));
    std::printf("peak memory: %.0f MB (%.0f MB before the first open)\n", static_cast<double>(peak) / 1024,
                static_cast<double>(baseKb) / 1024);
    // The windows are destroyed before their directory, which context.exeDir names, is removed.
    windows.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
