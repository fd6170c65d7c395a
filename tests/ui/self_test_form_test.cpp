// SPDX-License-Identifier: GPL-3.0-or-later
// "Send a test to me...": the dialog's progress, report and Cancel over a test whose network part
// the test plays, and what the main window's command says before any test can go.

#include "text/error.h"
#include "ui/self_test_form.h"

#include "postfix_dkim_fixture.h"
#include "window_fixture.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

namespace quillory::ui {
namespace {

// Lets the dialog's thread and the window's events run until the test is over (or 10 s pass).
void waitUntilDone(const TselfTestForm& form) {
    // Polls every 10 ms for at most 1000 rounds, 10 seconds in all, and stops as soon as the
    // dialog reports that no test is running.
    for (int i = 0; i < 1000 && form.running(); ++i)
        QTest::qWait(10);
    QTest::qWait(20); // the last post from the thread
}

TEST(SelfTestFormTest, ShowsTheProgressThenThePlainWordsAboveTheDetails) {
    int preparedRow = 0;
    std::string preparedTo;
    TselfTestForm form(nullptr, 2, 3, "ann@example.org", [&](int row, const std::string& to) {
        preparedRow = row;
        preparedTo = to;
        return std::optional<TselfTestForm::Run>([](const TselfTestForm::Say& say, const std::atomic<bool>&) {
            say("Sending row 2 to me@example.net...");
            return std::optional<TselfTestForm::Report>(
                {"Your provider signs the message.", "DKIM: pass\r\nSPF: pass"});
        });
    });
    EXPECT_EQ(form.findChild<QSpinBox*>("rowEdit")->value(), 2);
    EXPECT_EQ(form.findChild<QSpinBox*>("rowEdit")->maximum(), 3);
    form.findChild<QLineEdit*>("toEdit")->setText(QStringLiteral(" me@example.net "));
    form.sendClick();
    waitUntilDone(form);
    EXPECT_EQ(preparedRow, 2);
    // The blanks around the typed address are gone before the callback sees it.
    EXPECT_EQ(preparedTo, "me@example.net");
    EXPECT_EQ(form.progressText(), "Sending row 2 to me@example.net...");
    EXPECT_EQ(form.summaryText(), "Your provider signs the message.");
    EXPECT_EQ(form.detailsText(), "DKIM: pass\r\nSPF: pass");
    // Once the test is over, Send is enabled again and Cancel has become Close.
    EXPECT_TRUE(form.findChild<QPushButton*>("sendButton")->isEnabled());
    EXPECT_EQ(form.findChild<QPushButton*>("cancelButton")->text(), QStringLiteral("Close"));
}

TEST(SelfTestFormTest, FailuresAreSaidOnTheProgressLine) {
    struct Case {
        const char* to;
        bool prepareFails;
        bool runFails;
        const char* said;
    };
    // The dialog itself refuses an empty address. An Error thrown while preparing and a
    // NetworkError thrown while running each end up as their message on the progress line.
    const Case cases[] = {
        {"", false, false, "Enter the address the test goes to."},
        {"x@example.net", true, false, "the test goes to one address, not \"x@example.net\""},
        {"x@example.net", false, true, "cannot connect to the IMAP server imap.example.org: refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        TselfTestForm form(nullptr, 1, 1, c.to, [&](int, const std::string& to) -> std::optional<TselfTestForm::Run> {
            if (c.prepareFails) throw Error("the test goes to one address, not \"" + to + "\"");
            // The run captures c by reference. c stays alive because waitUntilDone returns only
            // once the test stops running or the wait times out.
            return [&](const TselfTestForm::Say&, const std::atomic<bool>&) -> std::optional<TselfTestForm::Report> {
                if (c.runFails) throw NetworkError("cannot connect to the IMAP server imap.example.org: refused");
                return std::nullopt;
            };
        });
        form.sendClick();
        waitUntilDone(form);
        EXPECT_EQ(form.progressText(), c.said);
        // A failed test leaves no summary.
        EXPECT_EQ(form.summaryText(), "");
    }
}

TEST(SelfTestFormTest, CancelEndsTheWaitAndClosingWaitsForTheThread) {
    std::mutex m;
    std::condition_variable started;
    // running, guarded by m and signalled through started, tells the test that the run has begun
    // on the dialog's thread before the test looks at the buttons.
    bool running = false;
    TselfTestForm form(nullptr, 1, 1, "me@example.net", [&](int, const std::string&) {
        return std::optional<TselfTestForm::Run>(
            [&](const TselfTestForm::Say& say,
                const std::atomic<bool>& cancelled) -> std::optional<TselfTestForm::Report> {
                {
                    std::lock_guard lock(m);
                    running = true;
                }
                started.notify_one();
                // The run polls every 5 ms until the dialog sets cancelled, then says the cancel
                // message itself.
                while (!cancelled)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                say("Cancelled: the test message went out but is no longer waited for.");
                return std::nullopt;
            });
    });
    form.sendClick();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(started.wait_for(lock, std::chrono::seconds(10), [&] { return running; }));
    }
    // Gives the window's events time to show the running state before the checks.
    QTest::qWait(20);
    EXPECT_TRUE(form.running());
    EXPECT_EQ(form.findChild<QPushButton*>("cancelButton")->text(), QStringLiteral("Cancel"));
    EXPECT_FALSE(form.findChild<QPushButton*>("sendButton")->isEnabled());
    // Escape cancels rather than closing under the thread.
    form.reject();
    // waitUntilDone returns once the run has seen the flag and finished.
    waitUntilDone(form);
    EXPECT_FALSE(form.running());
    EXPECT_EQ(form.progressText(), "Cancelled: the test message went out but is no longer waited for.");
    EXPECT_EQ(form.findChild<QPushButton*>("cancelButton")->text(), QStringLiteral("Close"));
}

// The files of a folder (not its folders) with their sizes.
std::map<std::string, std::uintmax_t> filesOf(const std::filesystem::path& folder) {
    // Keyed by file name, so comparing two snapshots catches a file that was added, removed or
    // changed in size.
    std::map<std::string, std::uintmax_t> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) out[entry.path().filename().string()] = entry.file_size();
    return out;
}

class SendTestToMeTest : public fakes::WindowFixture {
protected:
    SendTestToMeTest() : WindowFixture("selftest") { start(); }
    // Fires the main window's action whose object name is selfTestButton.
    void trigger() { form->findChild<QAction*>("selfTestButton")->trigger(); }
};

TEST_F(SendTestToMeTest, TellsWhatIsMissingBeforeAnyTestCanGo) {
    // The grid comes in as tab-separated text with CRLF line ends: a heading row and one record.
    form->session().pasteGridText("Email\tName\r\nbob@example.net\tBob\r\n");
    ui->job().fromAddress = "ann@example.org";
    // No server: the send check's refusal.
    trigger();
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].caption, "Send a test to me");
    EXPECT_EQ(prompter.shown[0].icon, MessageIcon::Error);
    // A missing host name is the first refusal, shown as an error under the command's caption.
    EXPECT_EQ(prompter.shown[0].text, "must enter a host name");
    // A server, but no mailbox to read the test back from.
    ui->job().hostName = "smtp.example.org";
    trigger();
    ASSERT_EQ(prompter.shown.size(), 2u);
    // With a host set, the missing IMAP account is reported as information, not as an error.
    EXPECT_EQ(prompter.shown[1].icon, MessageIcon::Information);
    EXPECT_EQ(prompter.shown[1].text, "No mailbox is set up: the test message is read back from the IMAP account of "
                                      "Options, Mailbox.");
}

// The whole way: the window's login, a Postfix whose OpenDKIM signs and verifies, the copy read
// back from Dovecot, and the report in the dialog.
TEST_F(SendTestToMeTest, ThroughARealServerTheReportArrivesInTheDialog) {
    // Adds read and search rights for other users on the test folder, so processes of other users
    // can list and enter it.
    std::filesystem::permissions(dir, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    mailboxtest::SigningPostfix postfix(path("postfix"));
    // A status of 77 means the signing Postfix cannot run here, and the test is skipped with the
    // reason given.
    if (postfix.status == 77) GTEST_SKIP() << mailboxtest::signingPostfixSkip;
    ASSERT_EQ(postfix.status, 0) << "Postfix with OpenDKIM did not start";
    if (!mailboxtest::dovecotInstalled()) GTEST_SKIP() << "Dovecot is not installed (Debian: dovecot-imapd)";
    mailboxtest::DovecotServer dovecot(path("dovecot"), postfix.maildir());
    ASSERT_TRUE(dovecot.started) << "Dovecot did not start";

    form->session().pasteGridText("Email\tName\r\nbob@example.net\tBob\r\ncarol@example.net\tCarol\r\n");
    app::Job& job = ui->job();
    job.fromAddress = "news@selftest.test";
    job.subject = "News for {{Name}}";
    job.unsubscribe = "https://selftest.test/u?n={{Name}}";
    job.hostName = "127.0.0.1";
    job.hostPort = postfix.port;
    job.security = merge::Security::StartTls;
    job.verifyCertificate = false;
    // Record 2 is Carol, whose name fills the subject's token, as the details check below shows.
    job.selectedRow = 2;
    app::Settings& settings = form->session().settings();
    settings.imapHost = "localhost";
    settings.imapPort = dovecot.imapsPort;
    settings.imapSecurity = merge::Security::Tls;
    settings.imapUser = mailboxtest::DovecotServer::user;
    settings.imapVerifyCertificate = false;
    // The queued password answers the single password prompt raised by the mailbox login.
    prompter.passwords.push_back(mailboxtest::DovecotServer::password);

    const std::map<std::string, std::uintmax_t> before = filesOf(dir);
    // The dialog is modal: the test works it from the window's event loop.
    std::string progress, summary, details;
    bool sent = false;
    // trigger() blocks in the modal dialog's exec(), so this timer, ticking every 50 ms, drives
    // the dialog from inside that loop.
    QTimer driver;
    const auto started = std::chrono::steady_clock::now();
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<TselfTestForm*>(QApplication::activeModalWidget());
        if (!dialog) return;
        // On the first tick it checks that the dialog took row 2 and the job's from address as the
        // address, then sends.
        if (!sent) {
            EXPECT_EQ(dialog->findChild<QSpinBox*>("rowEdit")->value(), 2);
            EXPECT_EQ(dialog->findChild<QLineEdit*>("toEdit")->text(), QStringLiteral("news@selftest.test"));
            sent = true;
            dialog->sendClick();
            return;
        }
        // Later ticks wait while the test runs, up to 60 seconds from the start, and then read the
        // three texts.
        if (dialog->running() && std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) return;
        progress = dialog->progressText();
        summary = dialog->summaryText();
        details = dialog->detailsText();
        dialog->reject(); // cancels a test still running, closes one that ended
        dialog->reject();
    });
    driver.start(50);
    trigger();
    // trigger() returns only after the dialog has closed, so the driver is no longer needed.
    driver.stop();

    ASSERT_TRUE(sent);
    // Exactly one prompt was shown, for the IMAP user at the mailbox host.
    EXPECT_EQ(prompter.passwordPrompts,
              std::vector<std::string>{"Send a test to me | Password of alice at localhost:"});
    EXPECT_TRUE(progress.starts_with("Arrived in INBOX after ")) << progress;
    // The signature covers List-Unsubscribe but not List-Unsubscribe-Post, as the h= line in the
    // details shows, which is why the summary opens as it does.
    EXPECT_EQ(summary, "Your provider signs the message, but the signature does not cover both List-Unsubscribe and "
                       "List-Unsubscribe-Post: mailbox providers will not offer one-click unsubscribe for it. Ask "
                       "your provider to sign both fields (or send through one that does).\nThe receiving server's "
                       "results leave SPF or DMARC out, so this test cannot tell whether they pass; a large mailbox "
                       "provider's verdict can: send the test to an address you have there.");
    EXPECT_TRUE(details.starts_with("Row 2 went to news@selftest.test as <")) << details;
    EXPECT_NE(details.find("  DKIM: pass for d=selftest.test (aligned with selftest.test)\r\n"), std::string::npos)
        << details;
    EXPECT_NE(details.find("  h=date:from:to:subject:list-unsubscribe\r\n"), std::string::npos) << details;
    EXPECT_NE(details.find(" with ESMTPS: TLS (TLSv1."), std::string::npos) << details;
    EXPECT_NE(details.find("  Subject: News for Carol\r\n"), std::string::npos) << details;
    // No mailing was started, and no file of the window's (the log among them) was written.
    EXPECT_FALSE(form->session().mailingInProgress());
    // Comparing snapshots of the folder shows that nothing there was added, removed or resized.
    EXPECT_EQ(filesOf(dir), before);
}

} // namespace
} // namespace quillory::ui
