// SPDX-License-Identifier: GPL-3.0-or-later
// The log browser's long work on its worker thread: the same trees as work done at once, and
// clicks that come while work runs.
#include "window_fixture.h"

#include "mailing_log_fixture.h"

#include "ui/log_tree_form.h"
#include "ui/qtext.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quillory::ui {
namespace {

using log::dateTimeFromCivil;
using log::testing::appendMailing;
using log::testing::MailingPlan;

class LogTreeWorkTest : public fakes::WindowFixture {
protected:
    LogTreeWorkTest() : WindowFixture("logwork") {
        // The UK English locale makes dates show as day/month/year, which the expected trees such
        // as "14/03/2026" rely on.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
        start();
        browser = windows->logTreeForm.get();
        browser->show();
        ui->settings().fileOpenLevel = 2;
        // Every piece of work goes to the worker, however small the log.
        browser->setBackgroundLines(0);
        // The first log holds mailings on 14 and 15 March to ann, bob and cy; the second holds
        // mailings on 20 and 21 March to eve and fay. The tests compare tree text built from these
        // dates and addresses.
        first = writeLog("first.log", {"ann", "bob", "cy"}, 14);
        second = writeLog("second.log", {"eve", "fay"}, 20);
    }

    // Appends two mailings to the file at path(name), on `day` and `day + 1` at 09:30, with every
    // row's result set to 1. Each template names its own day, so writeLog(..., 14) gives "day 14"
    // and "day 15", and a "day 15" search matches only the second mailing.
    std::string writeLog(const std::string& name, const std::vector<std::string>& people, int day) {
        const std::string p = path(name);
        for (int m = 0; m < 2; ++m) {
            MailingPlan plan;
            plan.started = dateTimeFromCivil(2026, 3, day + m, 9, 30);
            for (const std::string& who : people)
                plan.rows.push_back({who, who + "@x"});
            plan.results.assign(people.size(), 1);
            plan.templ = "Dear {{Name}}, see you on day " + std::to_string(day + m);
            appendMailing(p, plan);
        }
        return p;
    }

    template <class T> T* control(const std::string& name) const { return fakes::control<T>(*browser, name); }
    QAction* action(const std::string& name) const { return control<QAction>(name); }

    // Serves the window's events until its work is done.
    void settle() {
        // The ten-second cap makes a stuck worker fail the assert below instead of hanging the
        // run.
        const QDeadlineTimer deadline(10000);
        while (browser->treeWorkRunning() && !deadline.hasExpired())
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_FALSE(browser->treeWorkRunning());
        // Serves events still queued when the work ended, before the caller reads the tree.
        QApplication::processEvents();
    }

    // The main column of the visible rows, leaves indented.
    std::string shown() const {
        auto* model = browser->treeModel();
        auto* view = control<QTreeView>("VST");
        std::string out;
        for (int t = 0; t < model->rowCount(); ++t) {
            const QModelIndex top = model->index(t, 0);
            out += fromQ(model->data(top, Qt::DisplayRole).toString()) + "\n";
            if (!view->isExpanded(top)) continue;
            for (int l = 0; l < model->rowCount(top); ++l)
                out += "  " + fromQ(model->data(model->index(l, 0, top), Qt::DisplayRole).toString()) + "\n";
        }
        return out;
    }

    // Opens the search panel only if it is hidden, because the find action may toggle it.
    void searchMessagesFor(const char* text) {
        if (!control<QWidget>("searchPanel")->isVisible()) action("findButton")->trigger();
        auto* topic = control<QComboBox>("topicComboBox1");
        topic->setCurrentIndex(topic->findText(QStringLiteral("Message")));
        // QComboBox emits activated only on user interaction, not on setCurrentIndex, so it is
        // emitted here for the form to take up the Message topic.
        emit topic->activated(topic->currentIndex());
        control<QLineEdit>("criterionEdit1")->setText(QString::fromLatin1(text));
        control<QPushButton>("searchButton")->click();
    }

    TlogTreeForm* browser = nullptr;
    std::string first, second;
};

// Runs each step once with all work done at once and records the tree. It then replays the same
// steps with all work on the worker and expects identical trees.
TEST_F(LogTreeWorkTest, TheWorkerShowsTheTreesThatWorkDoneAtOnceShows) {
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Step> steps = {
        {"open", [&] { browser->openLog(first); }},
        {"view by recipient", [&] { action("ViewByRecipientdxBarLargeButton")->trigger(); }},
        {"search by recipient", [&] { searchMessagesFor("day 15"); }},
        {"view by date", [&] { action("ViewByDatedxBarLargeButton")->trigger(); }},
        {"sort by recipient", [&] { action("sortByRecipientdxBarButton")->trigger(); }},
        {"search by date", [&] { searchMessagesFor("dear bob"); }},
        {"another log", [&] { browser->openLog(second); }},
    };
    std::vector<std::string> atOnce;
    // With the largest threshold no log counts as large, so each step must finish inside run(), as
    // the check below asserts.
    browser->setBackgroundLines(std::numeric_limits<std::uint64_t>::max());
    for (const Step& step : steps) {
        step.run();
        EXPECT_FALSE(browser->treeWorkRunning()) << step.name;
        atOnce.push_back(shown());
    }
    // The trees are worth comparing: each step changed what shows.
    EXPECT_NE(atOnce[4].find("bob@x"), std::string::npos) << atOnce[4];
    EXPECT_EQ(atOnce[5].find("ann@x"), std::string::npos) << atOnce[5];
    EXPECT_NE(atOnce[5].find("bob@x"), std::string::npos) << atOnce[5];

    // Sort is checkable, so it is triggered only when on. With the by-date view restored, the
    // replay starts from by-date, unsorted.
    if (action("sortByRecipientdxBarButton")->isChecked()) action("sortByRecipientdxBarButton")->trigger();
    action("ViewByDatedxBarLargeButton")->trigger();
    browser->setBackgroundLines(0);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        steps[i].run();
        settle();
        EXPECT_EQ(shown(), atOnce[i]);
    }
    // Each replayed step is settled before the next starts, so nothing is cancelled and no message
    // box appears.
    EXPECT_EQ(browser->cancelledWorkCount(), 0);
    EXPECT_TRUE(prompter.shown.empty());
}

// Each case reopens the first log in the by-date view and starts a piece of work. A second click
// lands while that work runs; the case then expects the resulting tree and caption, and exactly
// one more cancellation.
TEST_F(LogTreeWorkTest, ClicksWhileWorkRunsCancelItOrWait) {
    struct Case {
        const char* name;
        std::function<void()> start;
        std::function<void()> meanwhile;
        std::string shown;
        QString caption;
    };
    // Both dates of the first log, each expanded with its three recipients.
    const std::string byDateAll = "14/03/2026\n  ann@x\n  bob@x\n  cy@x\n15/03/2026\n  ann@x\n  bob@x\n  cy@x\n";
    const Case cases[] = {
        {"a second search cancels the first", [&] { searchMessagesFor("dear ann"); },
         [&] {
             control<QLineEdit>("criterionEdit1")->setText(QStringLiteral("dear bob"));
             control<QPushButton>("searchButton")->click();
         },
         "14/03/2026\n  bob@x\n15/03/2026\n  bob@x\n", toQ(first)},
        {"a view switch cancels a search", [&] { searchMessagesFor("dear ann"); },
         [&] { action("ViewByRecipientdxBarLargeButton")->trigger(); },
         "ann@x\n  Hello\n  Hello\nbob@x\n  Hello\n  Hello\ncy@x\n  Hello\n  Hello\n", toQ(first)},
        {"switching back cancels a switch", [&] { action("ViewByRecipientdxBarLargeButton")->trigger(); },
         [&] { action("ViewByDatedxBarLargeButton")->trigger(); }, byDateAll, toQ(first)},
        {"closing the search panel cancels a search", [&] { searchMessagesFor("dear ann"); },
         [&] { QTest::mouseClick(control<QWidget>("searchBarNixPanel"), Qt::LeftButton); }, byDateAll, toQ(first)},
        {"another log cancels an opening", [&] { browser->openLog(first); }, [&] { browser->openLog(second); },
         "20/03/2026\n  eve@x\n  fay@x\n21/03/2026\n  eve@x\n  fay@x\n", toQ(second)},
        {"Cancel gives up an opening", [&] { browser->openLog(second); },
         [&] { control<QPushButton>("workCancelButton")->click(); }, "", QStringLiteral("Log")},
        {"closing the window cancels a search", [&] { searchMessagesFor("dear ann"); }, [&] { browser->close(); }, "",
         QStringLiteral("Log")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shown again because the last case closes the window.
        browser->show();
        browser->openLog(first);
        settle();
        action("ViewByDatedxBarLargeButton")->trigger();
        settle();
        ASSERT_EQ(shown(), byDateAll);
        const int cancelledBefore = browser->cancelledWorkCount();
        c.start();
        // Asserted so that `meanwhile` really lands while work runs. This depends on the fixture's
        // background threshold of 0.
        ASSERT_TRUE(browser->treeWorkRunning());
        c.meanwhile();
        settle();
        EXPECT_EQ(shown(), c.shown);
        EXPECT_EQ(browser->windowTitle(), c.caption);
        // Every case cancels exactly one piece of work: the one `start` began.
        EXPECT_EQ(browser->cancelledWorkCount(), cancelledBefore + 1);
    }
    EXPECT_TRUE(prompter.shown.empty());
}

TEST_F(LogTreeWorkTest, WhileALogOpensItsSearchAndSortWaitAndThePreviewIsNotRead) {
    browser->openLog(first);
    ASSERT_TRUE(browser->treeWorkRunning());
    // While a log opens, search, sort and the recipient view are disabled; settling the work
    // re-enables them.
    EXPECT_FALSE(control<QPushButton>("searchButton")->isEnabled());
    EXPECT_FALSE(action("sortByRecipientdxBarButton")->isEnabled());
    EXPECT_FALSE(action("ViewByRecipientdxBarLargeButton")->isEnabled());
    settle();
    EXPECT_TRUE(control<QPushButton>("searchButton")->isEnabled());
    EXPECT_TRUE(action("sortByRecipientdxBarButton")->isEnabled());
    EXPECT_TRUE(action("ViewByRecipientdxBarLargeButton")->isEnabled());

    // A row focused while a search runs shows nothing of the log; focused after it, its message.
    searchMessagesFor("dear");
    ASSERT_TRUE(browser->treeWorkRunning());
    auto* view = control<QTreeView>("VST");
    auto* model = browser->treeModel();
    // Focuses the first leaf under the first top row.
    view->setCurrentIndex(model->index(0, 0, model->index(0, 0)));
    // While the search runs, focusing a row yields no focused node, so the preview reads nothing
    // from the log.
    EXPECT_FALSE(browser->focusedNode().has_value());
    settle();
    // Focuses the same position again after the work, so the check is made against the finished
    // tree.
    view->setCurrentIndex(model->index(0, 0, model->index(0, 0)));
    EXPECT_TRUE(browser->focusedNode().has_value());
}

} // namespace
} // namespace quillory::ui
