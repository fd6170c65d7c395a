// SPDX-License-Identifier: GPL-3.0-or-later
// Send at...: the window waits for the start time with a countdown that Stop cancels, its wait
// kept in a journal beside the log, and at the start looks at the log again before anything goes.

#include "log/file_lock.h"
#include "log/log_format.h"
#include "log/log_writer.h"
#include "session/job_session.h"
#include "session/start_time.h"

#include "smtp_server_fixture.h"
#include "window_fixture.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace quillory::ui;
using quillory::smtptest::SmtpTestServer;

namespace {

constexpr double second = 1.0 / 86400;

class SendAtTest : public fakes::WindowFixture {
protected:
    SendAtTest() : WindowFixture("send-at") {
        // The window's clock moves only when the test moves it.
        context.now = [this] { return clock; };
        context.chooseStartTime = [this](double) { return chosen; };
        context.settingsPath = path("quillory.ini");
        start();
        auto& s = ui->settings();
        s.currentLogFile = path("mail.log");
        s.savedLogFiles = {path("mail.log")};
        s.warnTestMode = false;
        s.confirmLogFile = false;
        s.confirmSaved = false;
        s.alreadySentDays = 0;
        ui->job().fromName = "Quillory Tests";
        ui->job().fromAddress = "sender@example.org";
        ui->pasteGrid({{"Name", "Email"},
                       {"Person 1", "p1@example.org"},
                       {"Person 2", "p2@example.org"},
                       {"Person 3", "p3@example.org"}});
        ui->setTemplateText("Dear {{Name}},\r\nhello.");
        ui->subjectEdit->setText("Greetings");
        ui->testdxBarButton->setChecked(false);
    }
    ~SendAtTest() override { windows.reset(); }

    void useServer(const SmtpTestServer& server) {
        ui->job().hostName = server.host();
        ui->job().hostPort = server.port();
    }
    QAction* sendAt() { return form->findChild<QAction*>(QStringLiteral("sendAtButton")); }

    void serveFor(int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    bool serveUntil(const std::function<bool()>& done) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }
    bool journalBesideLog() const { return std::filesystem::exists(path("mail.log.pending")); }
    std::vector<std::vector<std::uint8_t>> loggedStatuses() {
        std::vector<std::vector<std::uint8_t>> out;
        if (!std::filesystem::exists(path("mail.log"))) return out;
        auto file = quillory::log::LockedFile::openForReading(path("mail.log"));
        for (const auto& record : quillory::log::listRecords(*file))
            out.push_back(quillory::log::readStatusBlock(*file, record));
        return out;
    }
    std::vector<std::string> recipients(const SmtpTestServer& server) {
        std::vector<std::string> to;
        for (const auto& m : server.messages())
            to.push_back(m.rcptTo.at(0));
        return to;
    }
    std::string countdown() { return ui->progressBar->format().toStdString(); }

    // A whole second, so the countdown reads in whole seconds.
    double clock = std::floor(quillory::log::localDateTimeNow() * 86400) / 86400;
    std::optional<double> chosen = clock + 90 * second;
};

TEST_F(SendAtTest, TheWindowCountsDownSendsNothingMeanwhileAndStopCancelsTheWait) {
    SmtpTestServer server;
    useServer(server);
    // Reached without a job file too, which the Email menu waits for: under Send's arrow.
    auto* sendButton = qobject_cast<QToolButton*>(ui->generalToolBar->widgetForAction(ui->SendDXBarButton));
    ASSERT_TRUE(sendButton && sendButton->menu());
    EXPECT_EQ(sendButton->menu()->actions(), QList<QAction*>{sendAt()});
    EXPECT_TRUE(sendAt()->isEnabled());
    sendAt()->trigger();
    const std::string at = quillory::session::startTimeText(*chosen);
    EXPECT_EQ(countdown(), "Starts at " + at + " (in 0:01:30)");
    EXPECT_TRUE(ui->progressBar->isVisible());
    EXPECT_TRUE(ui->stopEmaildxBarButton->isEnabled());
    EXPECT_FALSE(ui->PauseEmaildxBarButton->isEnabled());
    EXPECT_FALSE(ui->SendDXBarButton->isEnabled());
    EXPECT_FALSE(sendAt()->isEnabled());
    EXPECT_TRUE(journalBesideLog()) << "the wait is recorded beside the log";

    clock += 31 * second;
    serveFor(300);
    EXPECT_EQ(countdown(), "Starts at " + at + " (in 0:00:59)");
    ui->SendDXBarButton->trigger(); // disabled, and a second mailing must not start anyway
    serveFor(100);
    EXPECT_EQ(server.connections(), 0);
    EXPECT_FALSE(form->session().mailingInProgress());

    // No keeps it waiting.
    prompter.answers = {MessageAnswer::No};
    ui->stopEmaildxBarButton->trigger();
    EXPECT_EQ(prompter.shown.back().text, "Stop sending emails?");
    EXPECT_TRUE(journalBesideLog());
    EXPECT_TRUE(ui->progressBar->isVisible());

    prompter.answers = {MessageAnswer::Yes};
    ui->stopEmaildxBarButton->trigger();
    EXPECT_FALSE(ui->progressBar->isVisible());
    EXPECT_FALSE(ui->stopEmaildxBarButton->isEnabled());
    EXPECT_TRUE(ui->SendDXBarButton->isEnabled());
    EXPECT_TRUE(sendAt()->isEnabled());
    EXPECT_FALSE(journalBesideLog());

    // The start time passing after Stop starts nothing.
    clock += 120 * second;
    serveFor(300);
    EXPECT_EQ(server.connections(), 0);
    EXPECT_TRUE(loggedStatuses().empty());
}

TEST_F(SendAtTest, AtTheStartTimeTheMailingRunsOnceAndTheJournalOfTheWaitIsGone) {
    SmtpTestServer server;
    useServer(server);
    sendAt()->trigger();
    serveFor(200);
    EXPECT_EQ(server.connections(), 0);
    clock = *chosen;
    ASSERT_TRUE(serveUntil([&] { return loggedStatuses().size() == 1; }));
    EXPECT_EQ(recipients(server), (std::vector<std::string>{"p1@example.org", "p2@example.org", "p3@example.org"}));
    EXPECT_EQ(loggedStatuses(), (std::vector<std::vector<std::uint8_t>>{{1, 1, 1}}));
    EXPECT_FALSE(journalBesideLog());
    // The countdown gave way to the mailing, which ends saying what became of the rows.
    EXPECT_TRUE(serveUntil([&] { return countdown() == "%p% (3 sent)"; })) << countdown();
    EXPECT_TRUE(ui->SendDXBarButton->isEnabled());
}

TEST_F(SendAtTest, AStartTimeThatHasPassedStartsAtOnceAndSaysSo) {
    SmtpTestServer server;
    useServer(server);
    chosen = clock - 60 * second;
    sendAt()->trigger();
    ASSERT_FALSE(prompter.shown.empty());
    EXPECT_EQ(prompter.shown.front().text,
              "The start time " + quillory::session::startTimeText(*chosen) + " has passed: the mailing starts now.");
    ASSERT_TRUE(serveUntil([&] { return loggedStatuses().size() == 1; }));
    EXPECT_EQ(server.messages().size(), 3u);
}

TEST_F(SendAtTest, RowsMailedWhileTheMailingWaitedAreAskedAboutAtTheStart) {
    SmtpTestServer server;
    useServer(server);
    ui->settings().alreadySentDays = 30;
    sendAt()->trigger();
    ASSERT_TRUE(prompter.shown.empty()) << prompter.shown.front().text;
    ASSERT_TRUE(journalBesideLog());
    {
        // Another mailing of the subject to Person 1 reaches the log meanwhile.
        struct Quiet final : quillory::log::LogWriterObserver {
            void info(const std::string&, const std::string&) override {}
            void error(const std::string&, const std::string&) override {}
        } quiet;
        quillory::app::Settings other;
        quillory::log::TlogWriter writer(quillory::session::savedLogHooks(other), quiet, [this] { return clock; });
        quillory::app::Job job;
        job.mailingGrid.resize(3, 2);
        job.mailingGrid.setCell(1, 0, "Name");
        job.mailingGrid.setCell(2, 0, "Email");
        job.mailingGrid.setCell(1, 1, "Person 1");
        job.mailingGrid.setCell(2, 1, "p1@example.org");
        job.addressCol = 2;
        job.subject = "Greetings";
        job.testMode = false;
        writer.beginMailing(path("mail.log"), job, "Dear {{Name}}");
        ASSERT_TRUE(writer.finishMailing({1}));
    }
    prompter.answers = {MessageAnswer::Skip};
    clock = *chosen;
    ASSERT_TRUE(serveUntil([&] { return loggedStatuses().size() == 2; }));
    // The question at the start, then the end's word on the row left out.
    ASSERT_EQ(prompter.shown.size(), 2u);
    EXPECT_EQ(prompter.shown[1].text, "1 row not sent: 1 mailed already");
    EXPECT_EQ(prompter.shown[0].text, "1 row of this grid was mailed \"Greetings\" within the last 30 days:\n\r"
                                      "   p1@example.org\n\rSkip them, send to all, or cancel the mailing?");
    EXPECT_EQ(recipients(server), (std::vector<std::string>{"p2@example.org", "p3@example.org"}));
}

TEST_F(SendAtTest, AJobEditedWhileWaitingIsCheckedAgainAtTheStart) {
    SmtpTestServer server;
    useServer(server);
    sendAt()->trigger();
    ASSERT_TRUE(prompter.shown.empty());
    ui->setTemplateText("Dear {{Nmae}},\r\nhello.");
    prompter.answers = {MessageAnswer::No}; // the template check's question
    clock = *chosen;
    ASSERT_TRUE(serveUntil([&] { return !prompter.shown.empty(); }));
    EXPECT_NE(prompter.shown[0].text.find("Nmae"), std::string::npos) << prompter.shown[0].text;
    serveFor(200);
    EXPECT_EQ(server.connections(), 0);
    EXPECT_FALSE(ui->progressBar->isVisible());
    EXPECT_FALSE(journalBesideLog());
    EXPECT_TRUE(loggedStatuses().empty());
}

TEST_F(SendAtTest, ClosingTheWindowWhileWaitingAsksAndYesCancelsTheMailing) {
    SmtpTestServer server;
    useServer(server);
    sendAt()->trigger();
    prompter.answers = {MessageAnswer::No};
    EXPECT_FALSE(form->close());
    EXPECT_EQ(prompter.shown.back().text,
              "A mailing is set to start at " + quillory::session::startTimeText(*chosen) +
                  ". Close the window and cancel it?");
    EXPECT_TRUE(journalBesideLog());
    prompter.answers = {MessageAnswer::Yes};
    EXPECT_TRUE(form->close());
    EXPECT_FALSE(journalBesideLog());
    EXPECT_EQ(server.connections(), 0);
}

} // namespace
