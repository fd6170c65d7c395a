// SPDX-License-Identifier: GPL-3.0-or-later
#include "log/file_lock.h"
#include "log/log_format.h"
#include "log/log_journal.h"
#include "log/log_writer.h"
#include "text/code_page.h"
#include "ui/failed_form.h"
#include "ui/log_tree_form.h"
#include "ui/qtext.h"
#include "ui/log_form.h"
#include "ui/main_form.h"
#include "ui/options_form.h"
#include "ui/startup.h"

#include "smtp_server_fixture.h"
#include "window_fixture.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>
#include <QTextDocument>
#include <QTimer>

#include <QToolBar>
#include <algorithm>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace quillory::ui;
using fakes::ShownMessage;
using quillory::smtptest::SmtpServerOptions;
using quillory::smtptest::SmtpTestServer;

namespace {

// Records and answers as the recording prompter does; `whileOpen` runs first, as the events
// that a real box serves while it waits for the answer.
class HookedPrompter final : public Prompter {
public:
    // Keeps a reference to the recording prompter, so that prompter must outlive this one; in the
    // fixture it is a base member and is built first.
    explicit HookedPrompter(fakes::RecordingPrompter& inner) : m_inner(inner) {}
    // Left empty, nothing runs before the answer; a test sets it and filters on the text so it
    // reacts to one question only.
    std::function<void(const std::string& text)> whileOpen;
    MessageAnswer show(const std::string& caption, MessageIcon icon, const std::string& text,
                       MessageButtons buttons) override {
        // Runs before the inner prompter records the box, so events served here happen while the
        // question is still unanswered and the mailing waits on it.
        if (whileOpen) whileOpen(text);
        return m_inner.show(caption, icon, text, buttons);
    }
    // Password prompts skip the hook and go straight to the recorder, which counts them in
    // passwordPrompts and hands out its queued passwords.
    std::optional<std::string> askPassword(const std::string& caption, const std::string& text) override {
        return m_inner.askPassword(caption, text);
    }

private:
    fakes::RecordingPrompter& m_inner;
};

// Each test gets a fresh main window. The settings below are set after start() so they override
// what start() loaded, and they silence most questions so Send goes straight to the mailing.
class MailingTest : public fakes::WindowFixture {
protected:
    MailingTest() : WindowFixture("mailing") {
        // Every box the windows show passes through the hook first; it must be set before start()
        // so the windows are built with it.
        context.prompter = &hooked;
        context.secretStore = &secretStore;
        // Because the settings file lives in the fixture's folder, a test can read it back after
        // the windows are destroyed.
        context.settingsPath = path("quillory.ini"); // written when the window closes
        start();
        auto& s = ui->settings();
        s.currentLogFile = path("mail.log");
        s.savedLogFiles = {path("mail.log")};
        // With these four off, Send asks nothing in most tests; a test that checks a question
        // turns its own setting back on.
        s.warnTestMode = false;
        s.confirmLogFile = false;
        s.confirmSaved = false;
        // Tests mail the same subject to one log again and again; the test of the guard turns it on.
        s.alreadySentDays = 0;
        // These sender details are what the From header carries; the rejected-row test checks both
        // the display name and the address.
        ui->job().fromName = "Quillory Tests";
        ui->job().fromAddress = "sender@example.org";
    }
    // The windows go before the prompter they were given.
    ~MailingTest() override { windows.reset(); }

    // Only host and port change; security, user name and timeouts stay as each test sets them.
    void useServer(const SmtpTestServer& server) {
        ui->job().hostName = server.host();
        ui->job().hostPort = server.port();
    }

    void loadRows(int n, const std::string& rejected = {}) {
        std::vector<std::vector<std::string>> rows{{"Name", "Email"}};
        for (int i = 1; i <= n; ++i)
            rows.push_back({"Person " + std::to_string(i),
                            i == 3 && !rejected.empty() ? rejected : "p" + std::to_string(i) + "@example.org"});
        // Pasting also selects the address column; tests that send right after loadRows rely on it
        // being found as column 2.
        ui->pasteGrid(std::move(rows));
        // The {{Name}} token is filled per row, so row 2's body reads "Dear Person 2," as the MIME
        // check later expects.
        ui->setTemplateText("Dear {{Name}},\r\nhello.");
    }

    // Toggles the test-mode toolbar button. A mailing that is running also reads it, as the
    // midway-off test shows.
    void setTest(bool on) { ui->testdxBarButton->setChecked(on); }

    // Pumps events for a fixed time with no condition, to show that nothing more happens, e.g.
    // that no further row is handed over while paused.
    void serveFor(int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    // Serves the window until `done` or 10 s have passed; true when `done`.
    bool serveUntil(const std::function<bool()>& done) {
        // The 10 s cap stops a broken test from hanging; ASSERT on the result reports the timeout.
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Re-checks done() so a condition that turned true on the last pass still counts.
        return done();
    }

    // Takes only the first envelope recipient of each stored message, in the order the server
    // stored them; at(0) throws if a message had none.
    std::vector<std::string> recipientsReceived(const SmtpTestServer& server) {
        std::vector<std::string> to;
        for (const auto& m : server.messages())
            to.push_back(m.rcptTo.at(0));
        return to;
    }

    // Same addresses loadRows makes when no address is rejected, so addresses(5) is p1 to p5 in
    // order.
    static std::vector<std::string> addresses(int n) {
        std::vector<std::string> out;
        for (int i = 1; i <= n; ++i)
            out.push_back("p" + std::to_string(i) + "@example.org");
        return out;
    }

    // Built from the base fixture's recording prompter; tests read answers and shown boxes there
    // while the hook sits in front of it.
    HookedPrompter hooked{prompter};
    fakes::MemorySecretStore secretStore; // running and empty unless a test fills it

    // Serves the window until the mailing has completed.
    bool waitForCompletion(int ms = 20000) {
        QElapsedTimer t;
        t.start();
        // Returns as soon as the session reports the mailing ended; pending log writes may still
        // follow on later events.
        while (form->session().mailingInProgress() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return !form->session().mailingInProgress();
    }

    // One inner vector per log record, in file order, holding that record's status byte per row;
    // the tests use 1 for sent or handled, 2 for failed and 0 for not sent.
    std::vector<std::vector<std::uint8_t>> loggedStatuses() {
        std::vector<std::vector<std::uint8_t>> out;
        // A mailing refused before it starts may leave no log file, so a missing file reads as no
        // records instead of an open error.
        if (!std::filesystem::exists(path("mail.log"))) return out;
        // The lock is held only while `file` lives, so it is released when this helper returns and
        // cannot block the log writer.
        auto file = quillory::log::LockedFile::openForReading(path("mail.log"));
        for (const auto& record : quillory::log::listRecords(*file))
            out.push_back(quillory::log::readStatusBlock(*file, record));
        return out;
    }

    // Unlike loggedStatuses, there is no existence check, so it is called only after a mailing has
    // logged.
    std::vector<int> loggedTestFlags() {
        std::vector<int> out;
        auto file = quillory::log::LockedFile::openForReading(path("mail.log"));
        for (const auto& record : quillory::log::listRecords(*file))
            out.push_back(record.header.testFlag);
        return out;
    }
};

using Statuses = std::vector<std::vector<std::uint8_t>>;

} // namespace

// The cases build on each other: each setUp changes only what the next check needs, so their order
// matters.
TEST_F(MailingTest, SendChecksShowTheirBoxAndStopAtTheFirstThatFails) {
    // The checks' order and words are the session's; the window shows each as its box.
    loadRows(2);
    struct Case {
        const char* what;
        std::function<void()> setUp;
        ShownMessage expected;
    };
    const Case cases[] = {
        {"a refusal",
         [&] {
             ui->job().hostName = "h";
             ui->job().fromAddress = "a@x";
             ui->job().addressCol = -1;
         },
         {"Error", MessageIcon::Error, "must select an address column", MessageButtons::Ok}},
        {"sender confirmation, empty name",
         [&] {
             // Restores the column so the first check passes and the alias question comes next;
             // the empty name shows as "name: " with nothing after it.
             ui->job().addressCol = 2;
             ui->job().fromName = "";
             ui->settings().confirmAlias = true;
         },
         {"", MessageIcon::Question, "Are these sender details correct?\n\rname: \n\raddress: a@x",
          MessageButtons::YesNo}},
        {"log file confirmation",
         [&] {
             // Turning the alias question off lets the log file question be the first box shown.
             ui->settings().confirmAlias = false;
             ui->settings().confirmLogFile = true;
         },
         {"", MessageIcon::Question, "Is this the correct log file?\n\r   " + path("mail.log"), MessageButtons::YesNo}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prompter.shown.clear();
        c.setUp();
        // A dialog opened by a No answer is closed again at once.
        QTimer::singleShot(0, [] {
            if (QWidget* w = QApplication::activeModalWidget()) w->close();
        });
        // Each case expects exactly one box: the first failing check ends Send, and nothing after
        // it is asked or started.
        ui->SendDXBarButton->trigger();
        ASSERT_FALSE(prompter.shown.empty());
        EXPECT_EQ(prompter.shown.front(), c.expected);
        EXPECT_EQ(prompter.shown.size(), 1u);
        EXPECT_FALSE(form->session().mailingInProgress());
        EXPECT_FALSE(ui->progressBar->isVisible());
    }
}

// Checks that a No to the test-mode warning starts nothing, then that a Yes runs a whole mailing
// that connects but never sends a message.
TEST_F(MailingTest, TestModeConnectsButDeliversNothingAndLogsEveryRowAsHandled) {
    SmtpTestServer server;
    useServer(server);
    loadRows(4);
    setTest(true);
    ui->settings().warnTestMode = true;
    // The recording prompter answers the next box from this queue, so the warning gets No.
    prompter.answers = {MessageAnswer::No};
    ui->SendDXBarButton->trigger();
    EXPECT_EQ(prompter.shown.back(), (ShownMessage{"Test mode", MessageIcon::Question,
                                                   "In test mode. Do you want to continue?", MessageButtons::YesNo}));
    EXPECT_FALSE(ui->progressBar->isVisible());
    EXPECT_FALSE(form->session().mailingInProgress());

    prompter.answers = {MessageAnswer::Yes};
    ui->SendDXBarButton->trigger();
    // The bar and the email toolbar show at once, before any event is served, so trigger() sets
    // them up synchronously.
    EXPECT_TRUE(ui->progressBar->isVisible());
    EXPECT_TRUE(ui->emailControlToolBar->isVisible());
    ASSERT_TRUE(waitForCompletion());
    // In test mode every row counts as handled, so all four get 1 even though the server stored no
    // message.
    EXPECT_EQ(ui->job().resultList, (std::vector<std::uint8_t>{1, 1, 1, 1}));
    // The bar stays at the end of the mailing, with its counts.
    EXPECT_EQ(ui->progressBar->value(), 100);
    EXPECT_TRUE(ui->progressBar->isVisible());
    // Qt replaces %p with the percentage, so the bar shows "100% (4 sent)"; format() returns the
    // raw pattern.
    EXPECT_EQ(ui->progressBar->format(), QStringLiteral("%p% (4 sent)"));
    EXPECT_TRUE(server.messages().empty());
    // At least one connection proves test mode still opens the session to the server.
    EXPECT_GE(server.connections(), 1);
    EXPECT_EQ(loggedStatuses(), (Statuses{{1, 1, 1, 1}}));
    // One record for the whole mailing, flagged as a test.
    EXPECT_EQ(loggedTestFlags(), std::vector<int>{1});
    // Once the mailing has ended, Stop is disabled and the busy cursor is gone.
    EXPECT_FALSE(ui->stopEmaildxBarButton->isEnabled());
    EXPECT_FALSE(QApplication::overrideCursor());
}

TEST_F(MailingTest, ARejectedThirdRowFailsAloneAndIsListed) {
    // This server refuses only that address, so the rows before and after it still go out.
    SmtpTestServer server(SmtpServerOptions{{"bad@example.org"}});
    useServer(server);
    loadRows(5, "bad@example.org");
    ui->subjectEdit->setText("Greetings");
    setTest(false);
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    // Only row 3 gets status 2; a refused recipient does not stop the rows after it.
    EXPECT_EQ(ui->job().resultList, (std::vector<std::uint8_t>{1, 1, 2, 1, 1}));
    EXPECT_EQ(ui->job().failedList, std::vector<std::string>{"bad@example.org"});
    // A failed row is done with as well: the bar ends at 100 %, and says what became of the rows.
    EXPECT_EQ(ui->progressBar->value(), 100);
    // text() applies the format, so the failure count shows next to the final percentage.
    EXPECT_EQ(ui->progressBar->text(), QStringLiteral("100% (4 sent, 1 failed)"));
    EXPECT_TRUE(windows->failedForm->isVisible());
    EXPECT_EQ(loggedStatuses(), (Statuses{{1, 1, 2, 1, 1}}));
    // The finished run stays with the session after completion, so its failures can still be read.
    ASSERT_NE(form->session().run(), nullptr);
    ASSERT_EQ(form->session().run()->failures().size(), 1u);
    // The reason begins with the server's reply code, here a 550 refusal.
    EXPECT_EQ(form->session().run()->failures()[0].reason.substr(0, 3), "550");
    // The address with the server's reason beside it, on one line.
    const QString listed = fakes::control<QPlainTextEdit>(*windows->failedForm, "failedMemo")->toPlainText();
    EXPECT_TRUE(listed.startsWith(QStringLiteral("bad@example.org\t550 5.1.1 <bad@example.org>: Recipient address "
                                                 "rejected")))
        << listed.toStdString();
    // A single failure gives a single line, with no newline before or after it.
    EXPECT_FALSE(listed.contains('\n')) << listed.toStdString();

    // Four messages for five rows, since the refused row stored none; index 1 is therefore p2's
    // message.
    const auto received = server.messages();
    ASSERT_EQ(received.size(), 4u);
    const auto& m = received[1].mime;
    EXPECT_EQ(received[1].rcptTo, std::vector<std::string>{"p2@example.org"});
    EXPECT_EQ(m.header("subject"), "Greetings");
    ASSERT_EQ(m.addressesOf("from").size(), 1u);
    EXPECT_EQ(m.addressesOf("from")[0].displayName, "Quillory Tests");
    EXPECT_EQ(m.addressesOf("from")[0].address, "sender@example.org");
    ASSERT_EQ(m.parts.size(), 1u);
    EXPECT_EQ(m.parts[0].contentType, "text/plain");
    EXPECT_EQ(m.parts[0].charset, "utf-8");
    // The template's CRLF is kept, and a final CRLF ends the body.
    EXPECT_EQ(m.parts[0].payload, "Dear Person 2,\r\nhello.\r\n");
}

// One row whose address cell holds two addresses, one with a display name, must give one message
// with two envelope recipients.
TEST_F(MailingTest, TwoAddressesInACellAndAttachmentsReachTheServer) {
    SmtpTestServer server;
    useServer(server);
    ui->pasteGrid({{"Name", "Email"}, {"Both", "Ann <ann@example.org>, bob@example.org"}});
    ui->setTemplateText("Hi");
    const std::string attachment = path("report.bin");
    std::string bytes;
    // 7 is odd, so over every 256 steps the low byte of i*7 takes all 256 values; 3000 bytes cover
    // each value and test a binary-safe attachment.
    for (int i = 0; i < 3000; ++i)
        bytes.push_back(static_cast<char>(i * 7));
    // The temporary stream is flushed and closed at the end of this statement, before the path
    // goes into the job.
    std::ofstream(attachment, std::ios::binary) << bytes;
    ui->job().attachmentList = {attachment};
    setTest(false);
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    const auto received = server.messages();
    ASSERT_EQ(received.size(), 1u);
    // The display name is dropped from the envelope: only the bare addresses go to RCPT TO, in
    // cell order.
    EXPECT_EQ(received[0].rcptTo, (std::vector<std::string>{"ann@example.org", "bob@example.org"}));
    ASSERT_EQ(received[0].mime.parts.size(), 2u);
    EXPECT_EQ(received[0].mime.parts[0].payload, "Hi\r\n");
    // The part carries only the file's name, not the folder it came from.
    EXPECT_EQ(received[0].mime.parts[1].fileName, "report.bin");
    EXPECT_EQ(received[0].mime.parts[1].disposition, "attachment");
    EXPECT_EQ(received[0].mime.parts[1].payload, bytes);
}

TEST_F(MailingTest, AServerThatCannotBeReachedSaysUnableToConnectAndWhy) {
    loadRows(2);
    // This server accepts connections but never sends its greeting, so the client has to time out.
    SmtpTestServer silent(quillory::smtptest::SmtpServerOptions{.neverGreet = true});
    // Keeps the no-greeting case short; each case still waits for its timeout inside trigger().
    ui->job().replyTimeout = 1;
    ui->job().connectionTimeout = 300;
    struct Case {
        const char* what;
        int port;
        std::string reason; // how the reason begins; the rest is the system's or the time waited
    };
    const Case cases[] = {
        {"nobody listens", quillory::smtptest::unusedLoopbackPort(), ""},
        {"no greeting", silent.port(), "the server sent no greeting within "},
    };
    // Both cases run the same Send: only the port differs, and the reason shown must start with
    // the expected words.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prompter.shown.clear();
        ui->job().hostName = "127.0.0.1";
        ui->job().hostPort = c.port;
        ui->SendDXBarButton->trigger();
        ASSERT_FALSE(prompter.shown.empty());
        const ShownMessage& shown = prompter.shown.back();
        EXPECT_EQ(shown.caption, "Error");
        EXPECT_EQ(shown.icon, MessageIcon::Error);
        // For the unused port the expected reason is empty, so only "Unable to connect: host port
        // N: " is fixed and the system's words follow.
        const std::string prefix = "Unable to connect: 127.0.0.1 port " + std::to_string(c.port) + ": " + c.reason;
        EXPECT_EQ(shown.text.substr(0, prefix.size()), prefix);
        // A reason must follow the prefix, so a bare "Unable to connect" fails.
        EXPECT_GT(shown.text.size(), prefix.size()) << "no reason after " << prefix;
        EXPECT_FALSE(form->session().mailingInProgress());
        // The error box must not be shown while the busy cursor is up, and no cursor may be left
        // after it.
        EXPECT_EQ(prompter.shownUnderWaitCursor, 0);
        EXPECT_FALSE(QApplication::overrideCursor());
        EXPECT_TRUE(loggedStatuses().empty()); // the log was created, nothing appended
        EXPECT_TRUE(std::filesystem::exists(path("mail.log")));
    }
}

// A log path whose folder does not exist must end Send with an error before any connection or row.
TEST_F(MailingTest, InvalidLogDirectoryStopsBeforeAnythingIsSent) {
    SmtpTestServer server;
    useServer(server);
    loadRows(2);
    ui->settings().currentLogFile = path("missing/mail.log");
    // Closes any modal dialog that the error opens, so trigger() returns.
    QTimer::singleShot(0, [] {
        if (QWidget* w = QApplication::activeModalWidget()) w->close();
    });
    ui->SendDXBarButton->trigger();
    EXPECT_EQ(prompter.shown.front(),
              (ShownMessage{"", MessageIcon::Error, "Invalid log file directory", MessageButtons::Ok}));
    EXPECT_FALSE(form->session().mailingInProgress());
    EXPECT_FALSE(QApplication::overrideCursor());
}

// Pauses from the rowHandled signal of row 2, then checks that the rows already handed over
// finish, no new row starts, and Run sends the rest once each.
TEST_F(MailingTest, PauseAndRunSendEachRowOnceAndLogOnce) {
    SmtpTestServer server;
    useServer(server);
    loadRows(5);
    setTest(false);
    bool paused = false;
    QObject::connect(form, &TmainForm::rowHandled, form, [&](int row) {
        // The flag limits the pause to the first row-2 signal.
        if (row == 2 && !paused) {
            paused = true;
            ui->PauseEmaildxBarButton->trigger();
        }
    });
    ui->SendDXBarButton->trigger();
    QElapsedTimer t;
    t.start();
    while (!paused && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(paused);
    // The rows handed over before Pause are answered for; no other row is handed over.
    ASSERT_TRUE(serveUntil([&] { return form->session().run()->rowsInFlight() == 0; }));
    // A further 100 ms with no new result shows the pause really holds.
    serveFor(100);
    EXPECT_TRUE(form->session().mailingInProgress());
    EXPECT_EQ(ui->job().resultList.size(), 2u);
    EXPECT_TRUE(ui->runEmaildxBarButton->isEnabled());
    EXPECT_FALSE(ui->PauseEmaildxBarButton->isEnabled());
    // The busy cursor stays while paused, since the mailing is still in progress.
    EXPECT_TRUE(QApplication::overrideCursor()); // busy while paused

    ui->runEmaildxBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    // After Run, every row has status 1 and none was sent twice.
    EXPECT_EQ(ui->job().resultList, (std::vector<std::uint8_t>{1, 1, 1, 1, 1}));
    std::vector<std::string> to;
    for (const auto& m : server.messages())
        to.push_back(m.rcptTo.at(0));
    EXPECT_EQ(to, (std::vector<std::string>{"p1@example.org", "p2@example.org", "p3@example.org", "p4@example.org",
                                            "p5@example.org"}));
    EXPECT_EQ(loggedStatuses(), (Statuses{{1, 1, 1, 1, 1}}));
}

// Two Stops in a row from row 2's signal: the first ends the mailing, the second must find nothing
// to stop and must not add a record.
TEST_F(MailingTest, StopAfterTwoRowsLogsTwoStatusesOnce) {
    SmtpTestServer server;
    useServer(server);
    loadRows(5);
    setTest(true);
    // One Yes for each Stop question that might be shown, in case the second Stop also asks.
    prompter.answers = {MessageAnswer::Yes, MessageAnswer::Yes};
    QObject::connect(form, &TmainForm::rowHandled, form, [&](int row) {
        if (row == 2) {
            ui->stopEmaildxBarButton->trigger();
            // A second Stop after completion must not log again.
            ui->stopEmaildxBarButton->trigger();
        }
    });
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    // Extra passes give any late log write from the second Stop time to happen before the log is
    // read.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Stopping at row 2 leaves a two-row result, and the log holds it once.
    EXPECT_EQ(ui->job().resultList, (std::vector<std::uint8_t>{1, 1}));
    EXPECT_EQ(loggedStatuses(), (Statuses{{1, 1}}));
    EXPECT_EQ(prompter.shown.back().text, "Stop sending emails?");
}

// Turns test mode off from row 2's signal; the running mailing takes the change for the rows after
// it.
TEST_F(MailingTest, TurningTestModeOffMidwaySendsTheRemainingRowsForReal) {
    SmtpTestServer server;
    useServer(server);
    loadRows(4);
    setTest(true);
    QObject::connect(form, &TmainForm::rowHandled, form, [&](int row) {
        // Set directly on the button, so the change goes through the same path as a click.
        if (row == 2) ui->testdxBarButton->setChecked(false);
    });
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    std::vector<std::string> to;
    for (const auto& m : server.messages())
        to.push_back(m.rcptTo.at(0));
    // Only rows 3 and 4 reached the server, in order.
    EXPECT_EQ(to, (std::vector<std::string>{"p3@example.org", "p4@example.org"}));
    // The rows handled in test mode went nowhere, and the mailing is no test.
    EXPECT_EQ(loggedStatuses(), (Statuses{{0, 0, 1, 1}}));
    EXPECT_EQ(loggedTestFlags(), std::vector<int>{0});
}

// A record that cannot be written because the log is locked must be kept and written later on its
// own, once the lock is freed.
TEST_F(MailingTest, ARecordTheLogCouldNotTakeReachesItOnceTheLogIsFree) {
    SmtpTestServer server;
    useServer(server);
    loadRows(2);
    setTest(true);
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    // Opening for reading holds the log's lock, so the second mailing's record cannot be appended
    // while `held` lives.
    auto held = quillory::log::LockedFile::openForReading(path("mail.log")); // held past the wait
    // With this on, the writer reports by box both the kept record and the later save.
    ui->settings().confirmSaved = true;
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    ASSERT_FALSE(prompter.shown.empty());
    EXPECT_NE(prompter.shown.back().text.find("The record is kept"), std::string::npos) << prompter.shown.back().text;
    TlogForm& logForm = *windows->logForm;
    // Exactly one record waits in memory, owned by the log window's writer.
    EXPECT_EQ(logForm.writer().keptRecordCount(), 1u);

    // Neither another mailing nor the end of the program is needed for it to reach the log.
    held.reset();
    QElapsedTimer t;
    t.start();
    while (logForm.writer().keptRecordCount() > 0 && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(logForm.writer().keptRecordCount(), 0u);
    // Both mailings now appear in file order, each as one record.
    EXPECT_EQ(loggedStatuses(), (Statuses{{1, 1}, {1, 1}}));
    EXPECT_EQ(prompter.shown.back().text, "Log file saved");
    // Once the record is written, the writer stops retrying.
    EXPECT_FALSE(logForm.retrying());
}

TEST_F(MailingTest, ADroppedConnectionIsReopenedForTheRemainingRows) {
    // The first, empty list rejects no address; by the expectations below, the server's second
    // option makes it drop connections during the mailing.
    SmtpTestServer server(SmtpServerOptions{{}, 2});
    useServer(server);
    loadRows(5);
    setTest(false);
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    EXPECT_EQ(ui->job().resultList, (std::vector<std::uint8_t>{1, 1, 1, 1, 1}));
    EXPECT_EQ(server.messages().size(), 5u);
    // At least three connections for five messages means the client reconnected more than once and
    // still delivered each row once.
    EXPECT_GE(server.connections(), 3);
}

// A port changed in Options must drop the session's open connection, so the next mailing connects
// to the new server.
TEST_F(MailingTest, ChangingTheServerInOptionsSendsTheNextMailingThere) {
    SmtpTestServer first;
    SmtpTestServer second;
    useServer(first);
    loadRows(2);
    setTest(false);
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    // The session keeps its connection after a mailing; that is what the options change must
    // close.
    EXPECT_TRUE(form->session().client().isConnected());

    ToptionsForm* options = windows->optionsForm.get();
    // The timer runs once exec() has started its loop, with the dialog as context, so it fills the
    // port and clicks OK inside the modal dialog.
    QTimer::singleShot(0, options, [&] {
        fakes::OptionsFormControls controls(*options);
        controls.PortEdit->setText(QString::number(second.port()));
        controls.OKButton->click();
    });
    options->exec();
    // Applying the options shows no box.
    EXPECT_TRUE(prompter.shown.empty());
    EXPECT_FALSE(form->session().client().isConnected());

    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    EXPECT_EQ(first.messages().size(), 2u);
    // The first server has only the first mailing's two messages, so the second mailing went only
    // to the new port.
    EXPECT_EQ(second.messages().size(), 2u);
}

TEST_F(MailingTest, AStalledServerHoldsTheWindowNoLongerThanTheReplyTimeOut) {
    // The first message is stalled for 60 s, far longer than the one-second reply timeout set
    // below.
    SmtpTestServer server(SmtpServerOptions{.stallMessage = 1, .stallSeconds = 60});
    useServer(server);
    loadRows(3);
    setTest(false);
    ui->job().replyTimeout = 1;
    ui->SendDXBarButton->trigger();
    // Completing within 30 s shows the reply timeout, not the stalled server, ended the wait.
    ASSERT_TRUE(waitForCompletion(30000)); // well before the stalled reply would come
    // The stalled message went out whole: it may have been delivered, so it is not sent again
    // and is logged as not sent rather than failed.
    EXPECT_EQ(ui->job().resultList, (std::vector<std::uint8_t>{0, 1, 1}));
    const auto got = server.messages();
    // All three messages are stored by the server, including the stalled one whose end was never
    // answered in time.
    ASSERT_EQ(got.size(), 3u);
    // Connection 2 is a new connection opened after the stalled one is dropped, and the later rows
    // use it.
    EXPECT_EQ(got[1].connection, 2); // the stalled connection is not used again
    EXPECT_EQ(got[2].connection, 2);
}

TEST_F(MailingTest, ALoginAsksForThePasswordAtSendAndARefusedOneStopsBeforeAnyRow) {
    // The server requires STARTTLS and accepts only this user and password.
    SmtpTestServer server(SmtpServerOptions{.tls = "starttls", .auth = "ann:Se5ame-pw"});
    useServer(server);
    loadRows(2);
    setTest(false);
    ui->job().security = quillory::merge::Security::StartTls;
    ui->job().userName = "ann";
    // Turned off for the test server's certificate, so TLS setup does not fail.
    ui->job().verifyCertificate = false;
    // The first prompt gets a wrong password, the second the right one.
    prompter.passwords = {"wrong-pw", "Se5ame-pw"};

    ui->SendDXBarButton->trigger();
    // A refused login ends Send before any row, so the mailing never starts.
    EXPECT_FALSE(form->session().mailingInProgress());
    // One prompt whose text names the user and the host the job points at.
    EXPECT_EQ(prompter.passwordPrompts, std::vector<std::string>{"Password | Password for ann at 127.0.0.1:"});
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0], (ShownMessage{"Error", MessageIcon::Error,
                                               "the server refused the user name or password", MessageButtons::Ok}));
    EXPECT_TRUE(server.messages().empty());
    EXPECT_TRUE(loggedStatuses().empty());
    EXPECT_FALSE(ui->progressBar->isVisible()) << "a mailing that never started leaves no progress behind";

    // The refused password is forgotten: the next Send asks again.
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    EXPECT_EQ(prompter.passwordPrompts.size(), 2u);
    EXPECT_EQ(server.messages().size(), 2u);
    EXPECT_EQ(loggedStatuses(), (Statuses{{1, 1}}));

    // A third Send uses the password of the session without asking.
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    EXPECT_EQ(prompter.passwordPrompts.size(), 2u);
    EXPECT_EQ(server.messages().size(), 4u);

    // Closing saves the settings: no file the program wrote holds the password.
    form->close();
    windows.reset();
    ASSERT_TRUE(std::filesystem::exists(path("mail.log")));
    int files = 0;
    // `dir` is the fixture's folder, where the log, the settings and any other files the program
    // wrote are kept.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find("Se5ame-pw"), std::string::npos) << entry.path();
        // Only the settings file has an [SMTP] section; it keeps the user name and security choice
        // but not the password.
        if (bytes.find("[SMTP]") != std::string::npos) {
            EXPECT_NE(bytes.find("User Name=ann"), std::string::npos) << bytes;
            EXPECT_NE(bytes.find("Security=1"), std::string::npos) << bytes;
        }
    }
    // At least the log and the settings file must have been checked, so the loop did not pass by
    // reading nothing.
    EXPECT_GE(files, 2); // the log and the settings file
}

TEST_F(MailingTest, ARememberedPasswordIsUsedAtSendAndAskedForOnceTheServerRefusesIt) {
    SmtpTestServer server(SmtpServerOptions{.tls = "starttls", .auth = "ann:Se5ame-pw"});
    useServer(server);
    loadRows(2);
    setTest(false);
    ui->job().security = quillory::merge::Security::StartTls;
    ui->job().userName = "ann";
    ui->job().verifyCertificate = false;
    // Entries are keyed by host and user; bob's entry must not be used for ann.
    secretStore.entries[{server.host(), "ann"}] = "Se5ame-pw";
    secretStore.entries[{server.host(), "bob"}] = "other-pw";

    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    // The stored password was used, so nobody was asked.
    EXPECT_TRUE(prompter.passwordPrompts.empty());
    EXPECT_EQ(server.messages().size(), 2u);

    // The password changed on the server: the remembered one is refused once, then the user
    // is asked, and the entry is left for the user to change in the options.
    form->session().client().setPassword({});
    secretStore.entries[{server.host(), "ann"}] = "old-pw";
    prompter.passwords = {"Se5ame-pw"};
    ui->SendDXBarButton->trigger();
    EXPECT_FALSE(form->session().mailingInProgress());
    // The stale stored password is tried once and refused without a prompt, which ends this Send.
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].text, "the server refused the user name or password");
    EXPECT_TRUE(prompter.passwordPrompts.empty());
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    // Only the following Send asks, once; the typed password works.
    EXPECT_EQ(prompter.passwordPrompts, std::vector<std::string>{"Password | Password for ann at 127.0.0.1:"});
    EXPECT_EQ(server.messages().size(), 4u);
    // The store still holds the stale password: a refusal does not overwrite or delete the entry.
    EXPECT_EQ(secretStore.entries.at({server.host(), "ann"}), "old-pw");

    // A store that cannot be read is no reason to stop: the user is asked.
    form->session().client().setPassword({});
    // With the store failing, Send falls back to asking instead of stopping.
    secretStore.failing = true;
    prompter.passwords = {"Se5ame-pw"};
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    EXPECT_EQ(prompter.passwordPrompts.size(), 2u);
    EXPECT_EQ(server.messages().size(), 6u);
}

// A grid cut to its heading row leaves no row to send; the mailing must still start, end and log
// an empty record.
TEST_F(MailingTest, AGridWithoutDataRowsEndsWithoutSending) {
    SmtpTestServer server;
    useServer(server);
    ui->pasteGrid({{"Name", "Email"}, {"A", "a@example.org"}});
    // Pasting the heading alone replaces the one-row grid before it.
    ui->pasteGrid({{"Name", "Email"}});
    ui->setTemplateText("Hi");
    ui->chooseAddressColumn(1); // nothing to detect in a heading alone: the user picks the column
    // Picking box entry 1 gives address column 2, so the job's column is one more than the box's
    // index here.
    ASSERT_EQ(ui->job().addressCol, 2);
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    EXPECT_TRUE(ui->job().resultList.empty());
    // One record holding no statuses, not no record at all.
    EXPECT_EQ(loggedStatuses(), (Statuses{{}}));
}

// Closes the main window mid-mailing from a queued call; the mailing must end, log only the rows
// done, and leave nothing that makes window destruction hang.
TEST_F(MailingTest, ClosingTheWindowDuringAMailingEndsThePumpAndLogsTheRowsDone) {
    SmtpTestServer server;
    useServer(server);
    loadRows(50);
    setTest(true);
    bool closed = false;
    QObject::connect(form, &TmainForm::rowHandled, form, [&](int row) {
        if (row == 3 && !closed) {
            closed = true;
            // Queued with zero delay so the close runs after the signal handler returns, not
            // inside the row's handling.
            QTimer::singleShot(0, form, [this] { form->close(); });
        }
    });
    ui->SendDXBarButton->trigger();
    QElapsedTimer t;
    t.start();
    // Serves until the session reports the end; ASSERT_TRUE(closed) then confirms the close
    // happened first.
    while (form->session().mailingInProgress() && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(closed);
    EXPECT_FALSE(form->session().mailingInProgress());
    const auto logged = loggedStatuses();
    ASSERT_EQ(logged.size(), 1u);
    // At least the three rows handled before the close are logged, and fewer than all fifty, so
    // the close cut the mailing short.
    EXPECT_GE(logged[0].size(), 3u);
    EXPECT_LT(logged[0].size(), 50u);
    windows.reset(); // the pump is gone: destroying the windows must not wait for ever
}

// The sent body must depend only on the text, never on how the editor displays it, so the same
// mailing is sent with two window widths and font sizes.
TEST_F(MailingTest, TheBodyIsWrappedAt76AndSentFlowedWhateverTheWindowsSizeAndFont) {
    SmtpTestServer server;
    useServer(server);
    loadRows(1);
    const std::string paragraph = "Dear {{Name}}, the meeting moves to the large hall on the second floor of the "
                                  "town library next Thursday at ten, so please bring the signed papers with you.";
    // Adds a line beginning with ">", and a "-- " line with its trailing space.
    ui->setTemplateText(paragraph + "\r\n> this line is not a quote\r\n-- \r\nAnn");
    setTest(false);
    struct Look {
        int width, fontSize;
    };
    const Look looks[] = {{1400, 8}, {420, 14}};
    for (const Look& look : looks) {
        // Shows the message tab and serves events so the new size and font are laid out before
        // Send.
        form->resize(look.width, 716);
        ui->fontSizedxBarSpinEdit->setValue(look.fontSize);
        ui->mainPageControl->setCurrentWidget(ui->messageTabSheet);
        QCoreApplication::processEvents();
        ui->SendDXBarButton->trigger();
        ASSERT_TRUE(waitForCompletion());
    }
    const auto received = server.messages();
    ASSERT_EQ(received.size(), 2u);
    // The body starts after the first blank line, the CRLFCRLF ending the headers; +4 skips those
    // four bytes.
    const std::string body = received[0].data.substr(received[0].data.find("\r\n\r\n") + 4);
    EXPECT_EQ(received[1].data.substr(received[1].data.find("\r\n\r\n") + 4), body);
    // Soft breaks end with a space before CRLF, the line starting ">" gets a leading space, and
    // "-- " keeps its trailing space.
    EXPECT_EQ(body, "Dear Person 1, the meeting moves to the large hall on the second floor of \r\n"
                    "the town library next Thursday at ten, so please bring the signed papers \r\n"
                    "with you.\r\n"
                    " > this line is not a quote\r\n"
                    "-- \r\n"
                    "Ann\r\n");
    EXPECT_NE(received[0].data.find("\r\nContent-Type: text/plain; charset=utf-8; format=flowed\r\n"),
              std::string::npos);
    const auto& part = received[0].mime.parts.at(0);
    ASSERT_TRUE(part.flowed);
    // Undoing the flowed wrapping gives back the paragraph as one line, and the ">" line without
    // its added space.
    EXPECT_EQ(part.flowedText, "Dear Person 1, the meeting moves to the large hall on the second floor of the town "
                               "library next Thursday at ten, so please bring the signed papers with you.\r\n"
                               "> this line is not a quote\r\n-- \r\nAnn\r\n");
}

// Send must be disabled while a mailing runs or waits paused, and pressing it anyway must not
// start anything or hand over a row twice.
TEST_F(MailingTest, SendIsDisabledWhileAMailingRunsOrIsPausedAndEachRowGoesOnce) {
    SmtpTestServer server;
    useServer(server);
    loadRows(5);
    setTest(false);
    ASSERT_TRUE(ui->SendDXBarButton->isEnabled());
    bool enabledWhileRunning = true;
    bool paused = false;
    QObject::connect(form, &TmainForm::rowHandled, form, [&](int row) {
        if (row == 2 && !paused) {
            // Read inside the row signal, while the mailing is running.
            enabledWhileRunning = ui->SendDXBarButton->isEnabled();
            paused = true;
            ui->PauseEmaildxBarButton->trigger();
        }
    });
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(serveUntil([&] { return paused; }));
    serveFor(100);
    EXPECT_FALSE(enabledWhileRunning);
    EXPECT_FALSE(ui->SendDXBarButton->isEnabled());
    // Pressed all the same (a shortcut, a stale menu): the paused mailing is left as it is.
    ui->SendDXBarButton->trigger();
    // Triggered twice to show repeated presses change nothing either.
    ui->SendDXBarButton->trigger();
    serveFor(100);
    EXPECT_TRUE(form->session().mailingInProgress());
    // Still only the two rows handed over before the pause.
    EXPECT_EQ(ui->job().resultList.size(), 2u);

    ui->runEmaildxBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    EXPECT_EQ(recipientsReceived(server), addresses(5));
    EXPECT_EQ(loggedStatuses(), (Statuses{{1, 1, 1, 1, 1}}));
    EXPECT_TRUE(ui->SendDXBarButton->isEnabled());

    // Stopped, the mailing gives Send back too.
    setTest(true);
    prompter.answers = {MessageAnswer::Yes};
    // The first handler stays connected but its `paused` flag is already set, so only this one
    // acts in the second mailing.
    QObject::connect(form, &TmainForm::rowHandled, form, [&](int row) {
        // The Stop is queued so its question is asked outside the row's signal; the queued Yes
        // answers it.
        if (row == 1) QTimer::singleShot(0, form, [this] { ui->stopEmaildxBarButton->trigger(); });
    });
    ui->SendDXBarButton->trigger();
    // Send is disabled as soon as the mailing starts, before any event is served.
    EXPECT_FALSE(ui->SendDXBarButton->isEnabled());
    ASSERT_TRUE(waitForCompletion());
    EXPECT_TRUE(ui->SendDXBarButton->isEnabled());
}

TEST_F(MailingTest, ARowRefusedForNowWaitsWithTheProgressSayingSoAndStopEndsTheWait) {
    // The server refuses row 2 for now; with the wait set below, that row is retried only after
    // the test has ended.
    SmtpTestServer server(SmtpServerOptions{.tempfail = {2}});
    useServer(server);
    loadRows(3);
    setTest(false);
    ui->job().retryWait = 600; // far longer than the test
    ui->SendDXBarButton->trigger();
    // All three rows have a result and two messages were stored, so only row 2 is left waiting.
    ASSERT_TRUE(serveUntil([&] { return ui->job().resultList.size() == 3 && server.messages().size() == 2; }));
    ASSERT_TRUE(serveUntil([&] {
        // The progress format gives the number of waiting rows and when the first retry is due.
        return ui->progressBar->format().startsWith("%p% (1 row waits to be tried again, the first at 12:");
    })) << ui->progressBar->format().toStdString();
    EXPECT_TRUE(form->session().mailingInProgress()) << "the mailing waits for the row";
    EXPECT_TRUE(ui->stopEmaildxBarButton->isEnabled());
    // While a row waits, the mailing can still be paused or stopped.
    EXPECT_TRUE(ui->PauseEmaildxBarButton->isEnabled());

    prompter.answers = {MessageAnswer::Yes};
    ui->stopEmaildxBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    // Stopping turns the waiting row into a failure with status 2, and lists its address.
    EXPECT_EQ(ui->job().resultList, (std::vector<std::uint8_t>{1, 2, 1}));
    EXPECT_EQ(ui->job().failedList, std::vector<std::string>{"p2@example.org"});
    EXPECT_EQ(loggedStatuses(), (Statuses{{1, 2, 1}}));
    // No wait is left to tell of: the bar says how the mailing ended.
    EXPECT_EQ(ui->progressBar->format(), "%p% (2 sent, 1 failed)");
    EXPECT_EQ(recipientsReceived(server), (std::vector<std::string>{"p1@example.org", "p3@example.org"}));
}

// Stop's question must hold the mailing while it is open: no row may be handed over until it is
// answered, for both No and Yes.
TEST_F(MailingTest, TheStopQuestionHoldsTheMailingUntilItIsAnswered) {
    SmtpTestServer server;
    useServer(server);
    loadRows(30);
    setTest(false);
    for (const MessageAnswer answer : {MessageAnswer::No, MessageAnswer::Yes}) {
        SCOPED_TRACE(answer == MessageAnswer::Yes ? "Yes" : "No");
        prompter.answers = {answer};
        std::size_t whenAsked = 0, whenAnswered = 0;
        // Rows handed over so far, counted from the grid's first data row.
        const auto handedOver = [&] { return static_cast<std::size_t>(ui->job().sendRow - ui->job().firstDataRow); };
        hooked.whileOpen = [&](const std::string& text) {
            if (text != "Stop sending emails?") return;
            whenAsked = handedOver();
            // Serving events while the box is open gives a running mailing every chance to hand
            // over more rows; the two counts must match.
            serveFor(300);
            whenAnswered = handedOver();
        };
        bool asked = false;
        const auto c = QObject::connect(form, &TmainForm::rowHandled, form, [&](int row) {
            if (row == 2 && !asked) {
                asked = true;
                // Queued so the question opens in the event loop, not in the row's signal.
                QTimer::singleShot(0, form, [this] { ui->stopEmaildxBarButton->trigger(); });
            }
        });
        const std::size_t sentBefore = server.messages().size();
        ui->SendDXBarButton->trigger();
        ASSERT_TRUE(waitForCompletion());
        // Removes this round's handler so the next round's handler is the only one connected.
        QObject::disconnect(c);
        ASSERT_TRUE(asked);
        EXPECT_EQ(whenAnswered, whenAsked);
        // Yes stops at the rows handed over when asked; No lets all 30 rows go.
        const std::size_t rows = answer == MessageAnswer::Yes ? whenAsked : 30;
        EXPECT_EQ(ui->job().resultList, std::vector<std::uint8_t>(rows, 1));
        EXPECT_EQ(server.messages().size() - sentBefore, rows);
        const auto logged = loggedStatuses();
        // Records build up across the loop: after No one record, after Yes a second one.
        ASSERT_EQ(logged.size(), answer == MessageAnswer::Yes ? 2u : 1u);
        EXPECT_EQ(logged.back(), std::vector<std::uint8_t>(rows, 1));
    }
}

// Pause and Stop must move the grid's current row to the row being sent and scroll it into view.
TEST_F(MailingTest, PauseAndStopShowTheRowBeingSent) {
    SmtpTestServer server;
    useServer(server);
    loadRows(300);
    setTest(true);
    for (const bool pause : {true, false}) {
        SCOPED_TRACE(pause ? "Pause" : "Stop");
        // Back at the top, row 250 is far out of view, so the grid has to scroll to show it.
        ui->ProfGrid->scrollToTop();
        // Answers Stop's question, whether Stop comes from the Stop case or after the pause.
        prompter.answers = {MessageAnswer::Yes};
        bool interrupted = false;
        const auto c = QObject::connect(form, &TmainForm::rowHandled, form, [&](int row) {
            if (row == 250 && !interrupted) {
                interrupted = true;
                if (pause)
                    ui->PauseEmaildxBarButton->trigger();
                else
                    QTimer::singleShot(0, form, [this] { ui->stopEmaildxBarButton->trigger(); });
            }
        });
        ui->SendDXBarButton->trigger();
        // Pause holds the mailing in progress; Stop must end it before the check.
        ASSERT_TRUE(serveUntil([&] { return interrupted && (pause || !form->session().mailingInProgress()); }));
        QObject::disconnect(c);
        const QModelIndex current = ui->ProfGrid->currentIndex();
        ASSERT_TRUE(current.isValid());
        // The view's row is zero-based and selectedRow one more, so the current index must match
        // the row the job points at.
        EXPECT_EQ(current.row() + 1, ui->job().selectedRow);
        // The current cell lies inside the viewport, so the row is visible.
        EXPECT_TRUE(ui->ProfGrid->viewport()->rect().contains(ui->ProfGrid->visualRect(current)));
        if (pause) {
            ui->stopEmaildxBarButton->trigger();
            ASSERT_TRUE(waitForCompletion());
        }
    }
}

// Each question before a mailing, answered No, must show once and leave nothing started; the
// unused port makes any Send that gets past them fail to connect.
TEST_F(MailingTest, TheQuestionsBeforeAMailingAnsweredNoChangeNothing) {
    ui->job().hostName = "127.0.0.1";
    ui->job().hostPort = quillory::smtptest::unusedLoopbackPort();
    loadRows(2);
    // Keeps the text loadRows set, which asks nothing about tokens.
    const std::string fine = ui->templateText();
    // Both {{Place}} tokens are listed, one per use, while {{name}} is not, so the lowercase token
    // matches the Name column.
    const ShownMessage templateQuestion{"Error", MessageIcon::Error,
                                        "missing tokens: Place, Place.\r\nDo you wish to continue?",
                                        MessageButtons::YesNo};
    const std::string missingTokens = "Dear {{name}}, see {{Place}} and {{Place}}";
    struct Case {
        bool test;
        bool warnTest, warnSend, warnSubject;
        std::string templ;
        ShownMessage question;
    };
    // Each case turns on only the question it expects and turns the others off, so that question
    // is the one box shown.
    const Case cases[] = {
        {true,
         true,
         false,
         false,
         fine,
         {"Test mode", MessageIcon::Question, "In test mode. Do you want to continue?", MessageButtons::YesNo}},
        {false,
         false,
         true,
         false,
         fine,
         {"Test mode", MessageIcon::Question, "NOT in test mode. Do you want to continue?", MessageButtons::YesNo}},
        {true,
         false,
         false,
         true,
         fine,
         {"", MessageIcon::Question, "No subject entered. Do you want to continue?", MessageButtons::YesNo}},
        {true, false, false, false, missingTokens, templateQuestion},
        {true,
         false,
         false,
         false,
         "\r\n",
         {"Error", MessageIcon::Error,
          "The template is empty: every message would go out without a text.\r\nDo you wish to continue?",
          MessageButtons::YesNo}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question.text);
        prompter.shown.clear();
        prompter.answers = {MessageAnswer::No};
        ui->setTemplateText(c.templ);
        setTest(c.test);
        ui->settings().warnTestMode = c.warnTest;
        ui->settings().warnSendMode = c.warnSend;
        ui->settings().warnSubjectBlank = c.warnSubject;
        ui->SendDXBarButton->trigger();
        ASSERT_EQ(prompter.shown.size(), 1u);
        EXPECT_EQ(prompter.shown[0], c.question);
        EXPECT_FALSE(ui->progressBar->isVisible());
        EXPECT_FALSE(form->session().mailingInProgress());
        EXPECT_FALSE(QApplication::overrideCursor());
    }
    // With the subject warning off, an empty subject asks nothing, and wrong brackets alone
    // are no question: the mailing is tried.
    prompter.shown.clear();
    ui->settings().warnSubjectBlank = false;
    ui->settings().warnTestMode = false;
    // An extra closing brace raises no template question, so this Send reaches the connection
    // attempt.
    ui->setTemplateText("{{Name}}}");
    ui->SendDXBarButton->trigger();
    EXPECT_TRUE(prompter.shown.at(0).text.starts_with("Unable to connect: ")) << prompter.shown.at(0).text;
    // Yes to the template's question goes on with the mailing too.
    prompter.shown.clear();
    prompter.answers = {MessageAnswer::Yes};
    ui->setTemplateText(missingTokens);
    ui->SendDXBarButton->trigger();
    // Yes goes on to connect, so both the template question and the connection error are shown.
    ASSERT_EQ(prompter.shown.size(), 2u);
    EXPECT_EQ(prompter.shown[0], templateQuestion);
    EXPECT_TRUE(prompter.shown[1].text.starts_with("Unable to connect: ")) << prompter.shown[1].text;
}

// With four connections, rows are handed over in parallel; pause, run and stop must still give
// each row once, in the log and at the server.
TEST_F(MailingTest, FourConnectionsPauseRunAndStopEachRowOnce) {
    SmtpTestServer server;
    useServer(server);
    loadRows(40);
    setTest(false);
    ui->job().connections = 4;
    const auto handedOver = [&] { return static_cast<std::size_t>(ui->job().sendRow - ui->job().firstDataRow); };
    bool paused = false, stopped = false;
    prompter.answers = {MessageAnswer::Yes};
    QObject::connect(form, &TmainForm::rowHandled, form, [&](int row) {
        // Pause at row 10 and a queued Stop at row 25; each flag makes its action happen only
        // once.
        if (row == 10 && !paused) {
            paused = true;
            ui->PauseEmaildxBarButton->trigger();
        }
        if (row == 25 && !stopped) {
            stopped = true;
            QTimer::singleShot(0, form, [this] { ui->stopEmaildxBarButton->trigger(); });
        }
    });
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(serveUntil([&] { return paused && form->session().run()->rowsInFlight() == 0; }));
    serveFor(100);
    const std::size_t atPause = handedOver();
    // After the pause, exactly the 10 rows handed over before it, and no more while paused.
    EXPECT_EQ(atPause, 10u);
    EXPECT_EQ(ui->job().resultList, std::vector<std::uint8_t>(atPause, 1));
    // 10 of 40 rows gives 25 %.
    EXPECT_EQ(ui->progressBar->value(), 25);

    ui->runEmaildxBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    ASSERT_TRUE(stopped);
    const std::size_t rows = handedOver();
    // Stop comes after row 25 and before the last row, so between 25 and 39 rows were handled.
    EXPECT_GE(rows, 25u);
    EXPECT_LT(rows, 40u);
    EXPECT_EQ(ui->job().resultList, std::vector<std::uint8_t>(rows, 1));
    auto received = recipientsReceived(server);
    // Sorted because parallel connections deliver rows in any order; only which rows went matters.
    std::sort(received.begin(), received.end());
    auto want = addresses(static_cast<int>(rows));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(received, want);
    EXPECT_EQ(loggedStatuses(), (Statuses{std::vector<std::uint8_t>(rows, 1)}));
}

// After a four-connection mailing, only the session's own connection may stay open and the thread
// count must return to where it was.
TEST_F(MailingTest, AFourConnectionMailingLeavesOnlyTheSessionsConnectionAndNoEngineThread) {
    SmtpTestServer server;
    useServer(server);
    loadRows(40);
    setTest(false);
    ui->job().connections = 4;
    const auto threads = [] {
        int n = 0;
        // Counts the entries of /proc/self/task, one per thread of this process on Linux.
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
            ++n;
        return n;
    };
    const int threadsBefore = threads();
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    EXPECT_EQ(server.messages().size(), 40u);
    EXPECT_GT(server.connections(), 1) << "the mailing used more than one connection";
    // The server and the threads see the end a moment later; a second is plenty.
    ASSERT_TRUE(serveUntil([&] { return server.openConnections() == 1 && threads() == threadsBefore; }))
        << server.openConnections() << " connections open, " << threads() - threadsBefore << " threads more";
}

// Closing while the server is silent offers Close now; taking it cuts the exchange, logs nothing,
// and leaves the row to the journal.
TEST_F(MailingTest, ClosingWhileTheServerIsSilentOffersCloseNowWhichLeavesTheRowToTheJournal) {
    // The first message's final dot is never answered in the test's time.
    SmtpTestServer server(SmtpServerOptions{.stallMessage = 1, .stallSeconds = 120});
    useServer(server);
    loadRows(3);
    setTest(false);
    // One connection, so the stalled first message holds the only exchange.
    ui->job().connections = 1;
    bool closed = false;
    QObject::connect(form, &TmainForm::rowHandled, form, [&](int row) {
        if (row == 1 && !closed) {
            closed = true;
            QTimer::singleShot(0, form, [this] { form->close(); });
        }
    });
    QString shown;
    QTimer clicker;
    // Every 50 ms the timer looks for the wait dialog; when it is visible, it reads the label and
    // clicks Close now.
    QObject::connect(&clicker, &QTimer::timeout, form, [&] {
        auto* box = form->findChild<QDialog*>(QStringLiteral("closeWaitDialog"));
        if (!box || !box->isVisible()) return;
        shown = box->findChild<QLabel*>(QStringLiteral("closeWaitLabel"))->text();
        box->findChild<QPushButton*>(QStringLiteral("closeNowButton"))->click();
    });
    clicker.start(50);
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(serveUntil([&] { return closed && !form->session().mailingInProgress(); }));
    // The label names the one message still waiting for an answer.
    EXPECT_EQ(shown, QStringLiteral("Waiting for the server to answer 1 message..."));
    // The silent exchange was cut off: nothing waits for the server any more.
    EXPECT_TRUE(serveUntil([&] { return server.openConnections() == 0; })) << server.openConnections();
    // Not logged now: the journal keeps the mailing, and its recovery calls the row unknown.
    EXPECT_TRUE(loggedStatuses().empty());
    // The journal sits beside the log with a ".pending" ending.
    ASSERT_TRUE(std::filesystem::exists(path("mail.log") + ".pending"));
    // The windows go first so nothing of theirs still holds the journal when recovery runs.
    windows.reset();
    quillory::app::Settings settings;
    // Recovery needs an observer; this one ignores both info and errors.
    struct Quiet final : quillory::log::LogWriterObserver {
        void info(const std::string&, const std::string&) override {}
        void error(const std::string&, const std::string&) override {}
    } quiet;
    // A writer like the session's, with a fixed clock so recovery does not read the time.
    quillory::log::TlogWriter writer(quillory::session::savedLogHooks(settings), quiet, [] { return 45000.0; });
    const auto found = quillory::log::recoverJournalsBeside(path("mail.log"), writer);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_FALSE(found[0].unknown.empty());
    // Row 1 is the stalled message's row, recovered as unknown.
    EXPECT_EQ(found[0].unknown[0].row, 1);
    // Recovery appends the mailing to the log as one record.
    EXPECT_EQ(loggedStatuses().size(), 1u);
}

// Closing with four connections busy must log every row handled exactly once, with no row sent
// without a status.
TEST_F(MailingTest, ClosingTheWindowWithFourConnectionsLogsTheRowsHandledOnce) {
    SmtpTestServer server;
    useServer(server);
    loadRows(200);
    setTest(false);
    ui->job().connections = 4;
    bool closed = false;
    QObject::connect(form, &TmainForm::rowHandled, form, [&](int row) {
        if (row == 20 && !closed) {
            closed = true;
            QTimer::singleShot(0, form, [this] { form->close(); });
        }
    });
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(serveUntil([&] { return closed && !form->session().mailingInProgress(); }));
    // Gives any late log write time to happen before the log is read.
    serveFor(100);
    const std::size_t rows = ui->job().resultList.size();
    EXPECT_GE(rows, 20u);
    EXPECT_LT(rows, 200u);
    EXPECT_EQ(ui->job().resultList, std::vector<std::uint8_t>(rows, 1));
    // Each handled row has one stored message and one status, so no row was counted without being
    // sent.
    EXPECT_EQ(server.messages().size(), rows);
    EXPECT_EQ(loggedStatuses(), (Statuses{std::vector<std::uint8_t>(rows, 1)}));
}

TEST_F(MailingTest, TheRateLimitShowsTheWaitAndStopEndsItAtOnce) {
    SmtpTestServer server;
    useServer(server);
    loadRows(5);
    setTest(true);
    // One row a minute: after the first, the mailing waits for as long as the test runs.
    ui->job().maxPerMinute = 1;
    prompter.answers = {MessageAnswer::Yes};
    ui->SendDXBarButton->trigger();
    // The format says "waiting" and one row is done, so the mailing is in its rate-limit wait.
    ASSERT_TRUE(serveUntil([&] {
        return ui->progressBar->format().contains(QStringLiteral("waiting")) && ui->job().resultList.size() == 1;
    }));
    EXPECT_EQ(ui->job().resultList, (std::vector<std::uint8_t>{1}));
    // 1 of 5 rows is 20 %.
    EXPECT_EQ(ui->progressBar->value(), 20);

    ui->stopEmaildxBarButton->trigger();
    // Checked right after trigger with no events served: Stop ends the wait at once.
    EXPECT_FALSE(form->session().mailingInProgress());
    EXPECT_EQ(loggedStatuses(), (Statuses{{1}}));
    // The wait is over; the bar tells where the mailing stopped.
    EXPECT_EQ(ui->progressBar->format(), QStringLiteral("%p% (1 sent, 4 not sent)"));
}

// With the guard on, a live mailing whose subject went to some of the grid's addresses within the
// window asks to skip them, send to all, or cancel.
TEST_F(MailingTest, ALiveMailingOfASubjectSentLatelyAsksWhetherToSkipTheRowsMailedAlready) {
    SmtpTestServer server;
    useServer(server);
    ui->settings().alreadySentDays = 30;
    loadRows(3);
    ui->subjectEdit->setText("Greetings");
    setTest(false);
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    ASSERT_EQ(server.messages().size(), 3u);

    // Same subject, three of the addresses mailed before, and one new.
    loadRows(4);
    ui->subjectEdit->setText("Greetings");
    const ShownMessage question{"Mailed already", MessageIcon::Question,
                                "3 rows of this grid were mailed \"Greetings\" within the last 30 days:\n\r"
                                "   p1@example.org\n\r   p2@example.org\n\r   p3@example.org\n\r"
                                "Skip them, send to all, or cancel the mailing?",
                                MessageButtons::SkipSendAllCancel};
    prompter.answers = {MessageAnswer::Cancel};
    // Cancel ends Send without a mailing or a log record.
    ui->SendDXBarButton->trigger();
    EXPECT_FALSE(form->session().mailingInProgress());
    ASSERT_FALSE(prompter.shown.empty());
    EXPECT_EQ(prompter.shown.back(), question);
    EXPECT_EQ(loggedStatuses(), (Statuses{{1, 1, 1}}));

    prompter.shown.clear();
    prompter.answers = {MessageAnswer::Skip};
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    // Skipped rows are logged 0 and the new row 1 in a second record.
    EXPECT_EQ(loggedStatuses(), (Statuses{{1, 1, 1}, {0, 0, 0, 1}}));
    EXPECT_EQ(recipientsReceived(server),
              (std::vector<std::string>{"p1@example.org", "p2@example.org", "p3@example.org", "p4@example.org"}));
    // The end of the mailing says how many rows were left out.
    EXPECT_EQ(prompter.shown, (std::vector<ShownMessage>{question,
                                                         {"", MessageIcon::Information,
                                                          "3 rows not sent: 3 mailed already", MessageButtons::Ok}}));

    // Send to all: nobody is left out; a test run is not asked about.
    prompter.answers = {MessageAnswer::SendAll};
    // SendAll mails all four again: 4 earlier plus 4 makes 8.
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    EXPECT_EQ(server.messages().size(), 8u);
    prompter.shown.clear();
    setTest(true);
    // A test-mode mailing is not asked about, so no box shows.
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    EXPECT_TRUE(prompter.shown.empty());
}

// The attachment column box lists (none) and then each heading; a row with an empty cell gets no
// attachment.
TEST_F(MailingTest, TheAttachmentColumnBoxOffersNoneAndTheHeadingsAndEachRowGetsItsFile) {
    SmtpTestServer server;
    useServer(server);
    std::ofstream(path("p1.txt"), std::ios::binary) << "one\r\n";
    ui->pasteGrid(
        {{"Name", "Email", "File"}, {"Ann", "p1@example.org", path("p1.txt")}, {"Bob", "p2@example.org", ""}});
    ui->setTemplateText("Dear {{Name}}");
    // (none) plus three headings gives four entries.
    ASSERT_EQ(ui->attachmentColComboBox->count(), 4);
    EXPECT_EQ(ui->attachmentColComboBox->itemText(0), QStringLiteral("(none)"));
    EXPECT_EQ(ui->attachmentColComboBox->currentIndex(), 0);
    ui->attachmentColComboBox->setCurrentIndex(3);
    // setCurrentIndex does not emit activated, so the signal the handler listens to is emitted
    // here.
    emit ui->attachmentColComboBox->activated(3);
    // Entry 3 is the third heading, two columns after the first data column.
    EXPECT_EQ(ui->job().attachmentCol, ui->job().firstDataCol + 2);

    setTest(false);
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    const auto received = server.messages();
    ASSERT_EQ(received.size(), 2u);
    ASSERT_EQ(received[0].mime.parts.size(), 2u);
    EXPECT_EQ(received[0].mime.parts[1].fileName, "p1.txt");
    EXPECT_EQ(received[0].mime.parts[1].payload, "one\r\n");
    // Bob's empty cell gives only the text part.
    EXPECT_EQ(received[1].mime.parts.size(), 1u);

    ui->attachmentColComboBox->setCurrentIndex(0);
    emit ui->attachmentColComboBox->activated(0);
    // (none) sets the column to -1.
    EXPECT_EQ(ui->job().attachmentCol, -1);
}

// Cc and Bcc columns add each row's addresses to its envelope; a bad Bcc is named before sending
// and fails when its row comes.
TEST_F(MailingTest, TheCcAndBccColumnBoxesAddEachRowsCopyRecipientsToItsEnvelope) {
    SmtpTestServer server;
    useServer(server);
    ui->pasteGrid({{"Name", "Email", "Copy", "Hidden"},
                   {"Ann", "p1@example.org", "", ""},
                   {"Bob", "p2@example.org", "c1@example.org, c2@example.org", "b1@example.org"},
                   {"Cid", "p3@example.org", "", "nobody@"}});
    ui->setTemplateText("Dear {{Name}}");
    for (QComboBox* box : {ui->ccColComboBox, ui->bccColComboBox}) {
        // (none) plus four headings gives five entries.
        ASSERT_EQ(box->count(), 5);
        EXPECT_EQ(box->itemText(0), QStringLiteral("(none)"));
        EXPECT_EQ(box->currentIndex(), 0) << "none until chosen";
    }
    ui->ccColComboBox->setCurrentIndex(3);
    emit ui->ccColComboBox->activated(3);
    ui->bccColComboBox->setCurrentIndex(4);
    emit ui->bccColComboBox->activated(4);
    EXPECT_EQ(ui->job().ccCol, ui->job().firstDataCol + 2);
    EXPECT_EQ(ui->job().bccCol, ui->job().firstDataCol + 3);

    setTest(false);
    // The row whose Bcc cannot be used is named before anything is sent; No corrects it first.
    prompter.answers = {MessageAnswer::No};
    ui->SendDXBarButton->trigger();
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown.back().icon, MessageIcon::Error);
    EXPECT_TRUE(prompter.shown.back().text.starts_with(
        "1 row names a Cc or Bcc address that cannot be used; it fails when sent:\n\rrow 3: Bcc: "))
        << prompter.shown.back().text;
    EXPECT_FALSE(form->session().mailingInProgress());
    prompter.answers = {MessageAnswer::Yes};
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    // Row 3's bad Bcc fails it with status 2, and no message is stored for it.
    EXPECT_EQ(ui->job().resultList, (std::vector<std::uint8_t>{1, 1, 2}));
    const auto received = server.messages();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].rcptTo, (std::vector<std::string>{"p1@example.org"}));
    // The envelope holds the main address, then the Cc addresses, then the Bcc.
    EXPECT_EQ(received[1].rcptTo,
              (std::vector<std::string>{"p2@example.org", "c1@example.org", "c2@example.org", "b1@example.org"}));
    EXPECT_EQ(received[1].mime.addressesOf("cc").size(), 2u);
    // Cc shows as a header, Bcc does not.
    EXPECT_EQ(received[1].mime.headerCount("bcc"), 0);

    // A grid pasted anew starts without them.
    ui->pasteGrid({{"Name", "Email", "Copy"}, {"Ann", "p1@example.org", ""}});
    EXPECT_EQ(ui->job().ccCol, -1);
    EXPECT_EQ(ui->job().bccCol, -1);
    EXPECT_EQ(ui->ccColComboBox->currentIndex(), 0);
}

// A mailing none of whose rows reaches the server still ends, with what the end of any
// mailing shows: the rows that failed, and the rows left out.
TEST_F(MailingTest, AMailingWithNothingToHandOverEndsWithItsEndMessage) {
    SmtpTestServer server;
    useServer(server);
    // None of the three cells holds a usable address, so each row fails without reaching the
    // server.
    ui->pasteGrid({{"Name", "Email"}, {"A", "not an address"}, {"B", "nor@"}, {"C", "@this"}});
    // The column is chosen by hand, as in the heading-only test, so the mailing does not depend on
    // detecting it.
    ui->chooseAddressColumn(1);
    ui->setTemplateText("Hi");
    setTest(false);
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    EXPECT_EQ(ui->job().resultList, (std::vector<std::uint8_t>{2, 2, 2}));
    EXPECT_TRUE(windows->failedForm->isVisible());
    EXPECT_EQ(ui->progressBar->text(), QStringLiteral("100% (0 sent, 3 failed)"));
    // A mailing that ends this way gives Send back as well.
    EXPECT_TRUE(ui->SendDXBarButton->isEnabled());
    EXPECT_EQ(loggedStatuses(), (Statuses{{2, 2, 2}}));
    EXPECT_TRUE(server.messages().empty());

    // Every row on the do-not-mail list.
    windows->failedForm->hide();
    const std::string list = path("do-not-mail.txt");
    std::ofstream(list, std::ios::binary) << "a@example.org\r\nb@example.org\r\n";
    // Both addresses of the next grid are on this list.
    ui->settings().doNotMailFile = list;
    ui->pasteGrid({{"Name", "Email"}, {"A", "a@example.org"}, {"B", "b@example.org"}});
    ui->chooseAddressColumn(1);
    prompter.shown.clear();
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    // Rows left out for the list are logged 0 and not counted as failed.
    EXPECT_EQ(ui->job().resultList, (std::vector<std::uint8_t>{0, 0}));
    ASSERT_EQ(prompter.shown.size(), 1u);
    // The end message is the only box, giving the count and the reason.
    EXPECT_EQ(prompter.shown[0].text, "2 rows not sent: 2 on the do-not-mail list");
    EXPECT_EQ(loggedStatuses(), (Statuses{{2, 2, 2}, {0, 0}}));
    EXPECT_TRUE(server.messages().empty());
}

// The rest of an interrupted mailing goes out as the first part did: the same Reply-To and
// unsubscribe link, each row's own file, and none of the fields another job left behind. The
// row whose outcome is unknown stays out unless the user takes it.
TEST_F(MailingTest, PasteUnsentRowsSendsTheRestAsTheMailingWentOut) {
    // The grid comes from a CSV file whose third column names each row's own attachment file.
    std::ofstream(path("people.csv"), std::ios::binary)
        << "Name,Email,File\r\nAnn,p1@example.org,inv1.txt\r\nBob,p2@example.org,inv2.txt\r\n"
           "Cy,p3@example.org,inv3.txt\r\nDi,p4@example.org,inv4.txt\r\n";
    for (int i = 1; i <= 4; ++i)
        std::ofstream(path("inv" + std::to_string(i) + ".txt"), std::ios::binary) << "invoice " << i;
    chooser.opens = {FileChoice{path("people.csv"), 2}};
    ui->openGridButton->trigger();
    ASSERT_EQ(ui->job().addressCol, 2);
    ui->setTemplateText("Dear {{Name}}");
    ui->subjectEdit->setText("Your invoice");
    ui->replyToEdit->setText("office@example.org");
    ui->unsubscribeEdit->setText("https://example.org/u?m={{Email}}");
    ui->attachmentColComboBox->setCurrentIndex(3);
    // Called directly: a Qt signal is a member function, so this runs the same handlers as emit.
    ui->attachmentColComboBox->activated(3);
    ASSERT_EQ(ui->job().attachmentCol, 3);
    ui->job().replyTimeout = 1;
    setTest(false);
    {
        // p2 is refused; p3's message is stored and its end answered after the client gave up.
        SmtpTestServer first({.reject = {"p2@example.org"}, .stallMessage = 2, .stallSeconds = 5});
        useServer(first);
        ui->SendDXBarButton->trigger();
        ASSERT_TRUE(waitForCompletion(30000));
        EXPECT_EQ(loggedStatuses(), (Statuses{{1, 2, 0, 1}}));
        // The run keeps the stalled row as one outcome unknown.
        ASSERT_EQ(form->session().run()->unknownOutcomes().size(), 1u);
    }
    // Hidden so the failures of the first mailing do not stay in view.
    windows->failedForm->hide();

    // Another job's fields, which the pasted mailing must not keep.
    ui->replyToEdit->setText("someone@else.example");
    ui->unsubscribeEdit->setText("");
    ui->attachmentColComboBox->setCurrentIndex(0);
    ui->attachmentColComboBox->activated(0);

    TlogTreeForm& browser = *windows->logTreeForm;
    browser.openLog(path("mail.log"));
    auto* tree = fakes::control<QTreeView>(browser, "VST");
    // Selects the first child of the first top item, the rows of the mailing just logged.
    tree->setCurrentIndex(browser.treeModel()->index(0, 0, browser.treeModel()->index(0, 0)));
    prompter.shown.clear();
    // No declines taking the unknown row, so only the refused row is pasted.
    prompter.answers = {MessageAnswer::No};
    fakes::control<QAction>(browser, "pasteUnsentRowsButton")->trigger();
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].text, "1 row whose outcome is unknown was left out: its message may have been "
                                      "delivered.\n\rDo you want to take it too?");
    // Closes the log browser the way a finished dialog is closed.
    browser.done(0);

    const auto& grid = ui->job().mailingGrid;
    // The heading row plus p2 alone: sent rows and the unknown row stay out.
    ASSERT_EQ(grid.rowCount(), 2);
    EXPECT_EQ(grid.cell(2, 1), "p2@example.org");
    // The pasted mailing brings back the first mailing's Reply-To, unsubscribe link and attachment
    // column, replacing what was set in between.
    EXPECT_EQ(fromQ(ui->replyToEdit->text()), "office@example.org");
    EXPECT_EQ(fromQ(ui->unsubscribeEdit->text()), "https://example.org/u?m={{Email}}");
    EXPECT_EQ(ui->attachmentColComboBox->currentIndex(), 3);

    SmtpTestServer second;
    useServer(second);
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    const auto received = second.messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].rcptTo, std::vector<std::string>{"p2@example.org"});
    const auto& m = received[0].mime;
    EXPECT_EQ(m.header("reply-to"), "office@example.org");
    // The {{Email}} token is filled with the address, its "@" percent-encoded in the link.
    EXPECT_NE(m.header("list-unsubscribe").find("https://example.org/u?m=p2%40example.org"), std::string::npos)
        << m.header("list-unsubscribe");
    ASSERT_EQ(m.parts.size(), 2u);
    // The row's own file from the grid, not another row's.
    EXPECT_EQ(m.parts[1].fileName, "inv2.txt");
    EXPECT_EQ(m.parts[1].payload, "invoice 2");
}

// A mailing another run left in its journal (it died with p1 sent and p2's message going out)
// reaches the log before Send asks who was mailed already: both are named, the row whose outcome
// is unknown as such, and skipped.
TEST_F(MailingTest, SendRecoversAJournalBeforeAskingWhoWasMailedAlready) {
    SmtpTestServer server;
    useServer(server);
    ui->settings().alreadySentDays = 30;
    {
        // Same ignoring observer as in the journal recovery test, as the writer needs one.
        struct Quiet final : quillory::log::LogWriterObserver {
            void info(const std::string&, const std::string&) override {}
            void error(const std::string&, const std::string&) override {}
        } quiet;
        quillory::app::Settings other;
        // A writer that is never finished: when its scope ends, the journal stays as if the
        // program died mid-mailing.
        quillory::log::TlogWriter dying(quillory::session::savedLogHooks(other), quiet,
                                        [] { return quillory::log::localDateTimeNow(); });
        quillory::app::Job job;
        job.mailingGrid.resize(3, 4);
        const char* cells[4][2] = {{"Name", "Email"}, {"Person 1", "p1@example.org"}, {"Person 2", "p2@example.org"},
                                   {"Person 3", "p3@example.org"}};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 2; ++c)
                job.mailingGrid.setCell(c + 1, r, cells[r][c]);
        job.addressCol = 2;
        job.subject = "Greetings";
        job.testMode = false;
        dying.beginMailing(path("mail.log"), job, "Dear {{Name}}");
        dying.startJournal();
        // Row 0 handed over, started and given outcome 1; row 1 only handed over and started, so
        // its outcome stays unknown.
        dying.journalHandingOver(0, false);
        dying.journalStarting(0);
        dying.journalOutcome(0, 1, false);
        dying.journalHandingOver(1, false);
        dying.journalStarting(1);
        // The journal is on disk while the writer still exists, before any recovery.
        ASSERT_TRUE(std::filesystem::exists(path("mail.log.pending")));
    }
    loadRows(4);
    ui->subjectEdit->setText("Greetings");
    setTest(false);
    // Skip answers the already-mailed question; the recovery box takes no answer from this queue.
    prompter.answers = {MessageAnswer::Skip};
    ui->SendDXBarButton->trigger();
    ASSERT_TRUE(waitForCompletion());
    ASSERT_GE(prompter.shown.size(), 2u);
    // The recovery is reported first, before the already-mailed question.
    EXPECT_NE(prompter.shown[0].text.find("was interrupted before it ended"), std::string::npos) << prompter.shown[0].text;
    EXPECT_EQ(prompter.shown[1].text,
              "2 rows of this grid were mailed \"Greetings\" within the last 30 days:\n\r"
              "   p1@example.org\n\r   p2@example.org (outcome unknown: it may have been delivered)\n\r"
              "Skip them, send to all, or cancel the mailing?");
    EXPECT_EQ(recipientsReceived(server), (std::vector<std::string>{"p3@example.org", "p4@example.org"}));
    // The recovered record comes first: p1 sent, p2 and p3 not; then the new mailing sends only p3
    // and p4.
    EXPECT_EQ(loggedStatuses(), (Statuses{{1, 0, 0}, {0, 0, 1, 1}}));
}

// Characters the code page lacks became "?" when the grid was pasted: Send asks before they go out.
TEST_F(MailingTest, SendAsksWhenThePastedGridLostCharactersToTheCodePage) {
    // The code page stays set while `page` lives, so the pasted grid is held in it.
    const quillory::text::ScopedCodePage page(quillory::text::CodePage::windows1252());
    SmtpTestServer server;
    useServer(server);
    // Two characters the code page lacks, so the paste turns them into "?".
    QApplication::clipboard()->setText(QString::fromUtf8("Name\tEmail\r\n\xCE\xB1\xCE\xB2\tg@example.org\r\n"));
    // The toolbar paste reads the system clipboard set just above.
    ui->pasteGridButton->trigger();
    ui->setTemplateText("Hello {{Name}}");
    setTest(false);
    prompter.shown.clear();
    prompter.answers = {MessageAnswer::No};
    ui->SendDXBarButton->trigger();
    EXPECT_FALSE(form->session().mailingInProgress());
    ASSERT_FALSE(prompter.shown.empty());
    // The question gives the count, the code page's name and the replacement; No ends Send unsent.
    EXPECT_EQ(prompter.shown.back(),
              (ShownMessage{"", MessageIcon::Question,
                            "2 characters of the grid could not be held by the code page windows-1252 and were "
                            "replaced by \"?\": the messages would carry \"?\" in their place.\n\rDo you want to "
                            "continue?",
                            MessageButtons::YesNo}));
    EXPECT_TRUE(server.messages().empty());
}

// A workbook that asks to be recalculated: reading it says so, and Send asks before its cached
// values go out.
TEST_F(MailingTest, SendAsksWhenTheWorkbookAsksToBeRecalculated) {
    SmtpTestServer server;
    useServer(server);
    // Reading the workbook reports this text once; Send repeats it with the question added.
    const std::string report = "the workbook asks to be recalculated: the values of columns Total (rows 1-2) and Note "
                               "(row 1) may be out of date; open and save it in a spreadsheet first";
    chooser.opens = {FileChoice{std::string(QUILLORY_TEST_DATA) + "/formulas_recalculate.xlsx", 4}};
    prompter.shown.clear();
    ui->openGridButton->trigger();
    ASSERT_EQ(ui->job().addressCol, 2);
    // The report was among the boxes shown while the file was read.
    EXPECT_NE(std::find_if(prompter.shown.begin(), prompter.shown.end(),
                           [&](const ShownMessage& m) { return m.text == report; }),
              prompter.shown.end());
    ui->setTemplateText("Your total is {{Total}}");
    setTest(false);
    prompter.shown.clear();
    prompter.answers = {MessageAnswer::No};
    ui->SendDXBarButton->trigger();
    EXPECT_FALSE(form->session().mailingInProgress());
    ASSERT_FALSE(prompter.shown.empty());
    // Send adds only the question after the report, with Yes and No buttons.
    EXPECT_EQ(prompter.shown.back(), (ShownMessage{"", MessageIcon::Question, report + "\n\rDo you want to continue?",
                                                   MessageButtons::YesNo}));
    // No answer leaves nothing sent.
    EXPECT_TRUE(server.messages().empty());
}
