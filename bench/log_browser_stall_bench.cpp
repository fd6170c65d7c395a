// SPDX-License-Identifier: GPL-3.0-or-later
// How long the log browser's window thread goes without serving its events while the window works
// on a 300,000-row log (300 mailings of 1,000 rows, 100,000 addresses, the large log's template):
// a timer every 10 ms notes the longest gap between its ticks from the click until the work is
// done and the tree shown (and 150 ms more, for the painting after it). Each command is clicked
// as a user clicks it, from the event loop: open (by date, level 1), level 2 and level 1 by date,
// view by recipient, level 2 and level 1 there, view by date, sort by recipient and back, and a
// "Message" "Contains" search.
//
// Rounds alternate between the window as it is (work on a worker for a log this long) and the
// same window doing all its work at once on its own thread, as the baseline; per command the
// median of the rounds' longest gaps, and their spread.
//
//   bench_log_browser_stall [ROUNDS]   (default 5 pairs)

#include "big_log.h"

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
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace quillory;

class SilentPrompter final : public ui::Prompter {
public:
    ui::MessageAnswer show(const std::string&, ui::MessageIcon, const std::string& text, ui::MessageButtons) override {
        std::fprintf(stderr, "message: %s\n", text.c_str());
        return ui::MessageAnswer::Ok;
    }
};

template <class T> T* namedControl(QObject& window, const char* name) {
    T* found = window.findChild<T*>(QString::fromLatin1(name));
    if (!found) {
        std::fprintf(stderr, "the window has no control named %s\n", name);
        std::exit(1);
    }
    return found;
}

struct Stall {
    double longestMs = 0; // the longest gap between two ticks of the 10 ms timer
    double totalMs = 0;   // from the click until the work was done
};

// Clicks from the event loop, then serves events until the window's work is done.
Stall measure(ui::TlogTreeForm& window, const std::function<void()>& click) {
    Stall stall;
    QElapsedTimer sinceTick, clock;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        stall.longestMs = std::max(stall.longestMs, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
        sinceTick.start();
    });
    QEventLoop loop;
    bool clicked = false;
    QTimer::singleShot(0, [&] {
        clock.start();
        sinceTick.start();
        click();
        stall.longestMs = std::max(stall.longestMs, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
        sinceTick.start();
        clicked = true;
    });
    QTimer poll;
    poll.setInterval(1);
    QElapsedTimer sinceDone;
    bool done = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!clicked) return;
        if (!done && !window.treeWorkRunning()) {
            done = true;
            stall.totalMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
            sinceDone.start();
        }
        if (done && sinceDone.elapsed() >= 150) loop.quit();
    });
    tick.start();
    poll.start();
    loop.exec();
    return stall;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const auto dir = std::filesystem::temp_directory_path() / ("quillory-stall-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string log = (dir / "300k.log").string();
    bench::writeLog(log, 100000, 300);

    SilentPrompter prompter;
    ui::AppContext context;
    context.exeDir = dir.string() + "/";
    context.prompter = &prompter;
    context.now = [] { return 46000.5; };
    auto windows = ui::createWindows(context);
    auto& window = *windows->logTreeForm;
    auto& settings = windows->mainForm->session().settings();
    window.resize(1200, 900);
    window.show();
    QApplication::processEvents();

    auto* level1 = namedControl<QAction>(window, "level1dxBarButton");
    auto* level2 = namedControl<QAction>(window, "level2dxBarButton");
    auto* byDate = namedControl<QAction>(window, "ViewByDatedxBarLargeButton");
    auto* byRecipient = namedControl<QAction>(window, "ViewByRecipientdxBarLargeButton");
    auto* sort = namedControl<QAction>(window, "sortByRecipientdxBarButton");
    auto* openPanel = namedControl<QAction>(window, "findButton");
    auto* topic = namedControl<QComboBox>(window, "topicComboBox1");
    auto* text = namedControl<QLineEdit>(window, "criterionEdit1");
    auto* search = namedControl<QPushButton>(window, "searchButton");

    struct Command {
        const char* name;
        std::function<void()> click;
    };
    const std::vector<Command> commands = {
        {"open (by date, level 1)",
         [&] {
             settings.fileOpen = 0;
             settings.fileOpenLevel = 1;
             window.openLog(log);
         }},
        {"level 2 by date", [&] { level2->trigger(); }},
        {"level 1 by date", [&] { level1->trigger(); }},
        {"view by recipient", [&] { byRecipient->trigger(); }},
        {"level 2 by recipient", [&] { level2->trigger(); }},
        {"level 1 by recipient", [&] { level1->trigger(); }},
        {"view by date", [&] { byDate->trigger(); }},
        {"sort by recipient", [&] { sort->trigger(); }},
        {"sort back to log order", [&] { sort->trigger(); }},
        {"search Message Contains", [&] { search->click(); }},
    };

    // Per mode (0 worker, 1 at once) and command, the rounds' figures.
    std::map<std::pair<int, std::size_t>, std::vector<Stall>> figures;
    for (int round = 0; round < rounds; ++round)
        for (int pass = 0; pass < 2; ++pass) {
            // Alternate which of the pair goes first, so neither always meets a warmer cache.
            const int mode = (round + pass) % 2;
            window.setBackgroundLines(mode == 0 ? 20000 : std::numeric_limits<std::uint64_t>::max());
            if (sort->isChecked()) sort->trigger();
            for (std::size_t c = 0; c < commands.size(); ++c) {
                if (c + 1 == commands.size()) {
                    openPanel->trigger();
                    topic->setCurrentIndex(topic->findText(QStringLiteral("Message")));
                    emit topic->activated(topic->currentIndex());
                    text->setText(QStringLiteral("zebrafish"));
                }
                figures[{mode, c}].push_back(measure(window, commands[c].click));
            }
        }

    std::printf("log browser on %s: %llu rows, %d mailings; longest gap between ticks of a 10 ms timer, median of "
                "%d rounds [min-max]; time to done, median\n",
                log.c_str(), static_cast<unsigned long long>(window.browser().reader().totalDataLines()),
                window.browser().reader().mailingCount(), rounds);
    std::printf("  %-26s %28s %28s\n", "command", "worker", "at once (baseline)");
    for (std::size_t c = 0; c < commands.size(); ++c) {
        std::string cells;
        for (int mode = 0; mode < 2; ++mode) {
            std::vector<double> longest, total;
            for (const Stall& s : figures[{mode, c}]) {
                longest.push_back(s.longestMs);
                total.push_back(s.totalMs);
            }
            char cell[64];
            std::snprintf(cell, sizeof cell, "%6.0f ms [%4.0f-%4.0f] %6.0f ms", median(longest),
                          *std::min_element(longest.begin(), longest.end()),
                          *std::max_element(longest.begin(), longest.end()), median(total));
            cells += "  ";
            cells += cell;
        }
        std::printf("  %-26s%s\n", commands[c].name, cells.c_str());
    }
    windows.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
