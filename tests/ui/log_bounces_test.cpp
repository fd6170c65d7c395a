// SPDX-License-Identifier: GPL-3.0-or-later
// The log browser's Check for bounces, against a real Dovecot serving a maildir.

#include "dovecot_fixture.h"
#include "mailing_log_fixture.h"
#include "window_fixture.h"

#include "log/log_reader.h"
#include "send/message_tracking.h"
#include "text/file_io.h"
#include "ui/log_tree_form.h"
#include "ui/qtext.h"

#include <QAction>

#include <filesystem>
#include <fstream>

namespace quillory::ui {
namespace {

using log::testing::MailingPlan;
using mailboxtest::DovecotServer;

// The mailing is logged from this address, and the bounce's tracking id carries a check of it, so
// the log and the bounce must use the same one for the bounce to be matched to a row.
const std::string sender = "news@example.com";
// Start of the logged mailing; it also goes into the tracking prefix, so the fixture's log and
// bounceOf must share it.
const double started = log::dateTimeFromCivil(2026, 3, 14, 9, 30);

// Builds a multipart/report delivery status notification with CRLF line ends. Its status part
// fails address with 5.1.1, and its text/rfc822-headers part quotes the Message-ID that row `row`
// of the mailing went out under, which is what leads the check back to that row. The
// notification's own Message-ID carries the row, so bounces for different rows differ.
std::string bounceOf(const std::string& address, int row) {
    const std::string id = "<" + send::trackingPrefix({started, row, send::trackingCheck(sender)}) + "1@example.com>";
    return "From: MAILER-DAEMON@mail.example.com\r\nTo: " + sender +
           "\r\nDate: Sat, 14 Mar 2026 09:31:00 +0000\r\nMessage-ID: <dsn" + std::to_string(row) +
           "@mx>\r\nSubject: Undelivered Mail Returned to Sender\r\n"
           "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx\r\n\r\n"
           "Final-Recipient: rfc822; " +
           address +
           "\r\nAction: failed\r\nStatus: 5.1.1\r\nDiagnostic-Code: smtp; 550 5.1.1 user unknown\r\n\r\n"
           "--b\r\nContent-Type: text/rfc822-headers\r\n\r\nMessage-ID: " +
           id + "\r\n\r\n--b--\r\n";
}

// Each test gets a window whose settings live in the test directory, and a log holding one mailing
// to Ann (row 0) and Bob (row 1).
class LogBouncesTest : public fakes::WindowFixture {
protected:
    LogBouncesTest() : WindowFixture("logbounces") {
        context.settingsPath = path("quillory.ini");
        // Must run before the log browser is taken from windows.
        start();
        browser = windows->logTreeForm.get();
        MailingPlan m;
        m.started = started;
        m.fromAddress = sender;
        m.rows = {{"Ann", "ann@example.net"}, {"Bob", "bob@example.net"}};
        // Both rows are logged as sent (status byte 1); the bounce test expects Bob's byte to
        // become 2.
        m.results = {1, 1};
        logPath = path("news.log");
        log::testing::appendMailing(logPath, m);
    }

    // Read past the window's hold on the log: the one record's status bytes as they are on the disk.
    std::vector<std::uint8_t> statuses() const {
        // The file is read directly, not through the browser's reader, so what is compared is what
        // the check wrote to disk.
        const auto bytes = log::testing::fileBytes(logPath);
        const auto h = log::decodeMailingHeader(std::span(bytes).subspan(log::fileHeaderSize, log::mailingHeaderSize));
        // The status offset counts from the start of the mailing record, which here is the only
        // one and follows the file header at once.
        const auto at = bytes.begin() + log::fileHeaderSize + h.statusOffset;
        // One status byte per row, so two here.
        return {at, at + h.statusCount};
    }

    TlogTreeForm* browser = nullptr;
    std::string logPath;
};

TEST_F(LogBouncesTest, MarksTheBouncedRowOffersItsAddressAndShowsTheLogAgain) {
    // The test needs a real IMAP server; without one it is skipped, not failed.
    if (!mailboxtest::dovecotInstalled()) GTEST_SKIP() << "Dovecot is not installed (Debian: dovecot-imapd)";
    const std::string maildir = path("Maildir");
    for (const char* sub : {"cur", "new", "tmp"})
        std::filesystem::create_directories(maildir + "/" + sub);
    // The bounce for Bob (row 1) is already in cur, so the server lists it as an existing message.
    std::ofstream(maildir + "/cur/1.test:2,", std::ios::binary) << bounceOf("bob@example.net", 1);
    DovecotServer dovecot(path("dovecot"), maildir);
    ASSERT_TRUE(dovecot.started);

    app::Settings& s = ui->settings();
    s.imapHost = "localhost";
    s.imapPort = dovecot.imapsPort;
    s.imapSecurity = merge::Security::Tls;
    s.imapUser = DovecotServer::user;
    s.imapVerifyCertificate = false; // the test server's certificate is its own
    s.doNotMailFile = path("do-not-mail.txt");
    // Opening the log makes the browser hold it; the check must let go of it to write the status
    // and take it back afterwards, as the last checks show.
    browser->openLog(logPath);
    // Messages from opening the log are cleared, so that only the check's messages are counted
    // below.
    prompter.shown.clear();
    prompter.passwords = {std::string(DovecotServer::password)};
    // Accepts the question about adding the bounced address to the do-not-mail list.
    prompter.answers = {MessageAnswer::Yes};

    fakes::control<QAction>(*browser, "checkBouncesButton")->trigger();

    EXPECT_EQ(prompter.passwordPrompts,
              std::vector<std::string>{"Check for bounces | Password of alice at localhost:"});
    // In order: the summary of what was read, the do-not-mail question, and the confirmation.
    ASSERT_EQ(prompter.shown.size(), 3u);
    EXPECT_EQ(prompter.shown[0].text, "1 bounce read: 1 row marked failed.\n"
                                      "bob@example.net: bounced: 5.1.1 550 5.1.1 user unknown");
    EXPECT_EQ(prompter.shown[1].text, "Add the 1 address that bounced for good to the do-not-mail list?\n"
                                      "bob@example.net");
    // rfind from position 0 is a starts-with test; the rest of the text names the list's path.
    EXPECT_EQ(prompter.shown[2].text.rfind("1 address was added to the do-not-mail list:", 0), 0u);
    EXPECT_EQ(text::readFile(s.doNotMailFile), "bob@example.net\r\n");
    // Ann's byte is untouched; Bob's went from sent (1) to failed (2).
    EXPECT_EQ(statuses(), (std::vector<std::uint8_t>{1, 2}));
    // The window holds the log again and shows it.
    EXPECT_TRUE(browser->browser().reader().isOpen());
    EXPECT_EQ(fromQ(browser->windowTitle()), logPath);
    EXPECT_TRUE(browser->isEnabled());
}

// Runs without Dovecot, because in neither case does a login get that far.
TEST_F(LogBouncesTest, WithoutAMailboxOrAPasswordNothingHappens) {
    browser->openLog(logPath);
    prompter.shown.clear();
    QAction* check = fakes::control<QAction>(*browser, "checkBouncesButton");
    // The action is enabled even with no mailbox; triggering it is what reports the missing setup.
    EXPECT_TRUE(check->isEnabled());
    check->trigger();
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].text, "No mailbox is set up: the IMAP server and user name that bounces come back "
                                      "to (Options, Mailbox).");
    EXPECT_TRUE(prompter.passwordPrompts.empty());

    // A mailbox without a user name of its own logs in with the SMTP login's.
    ui->settings().imapHost = "localhost";
    // With imapUser still empty, the prompt names the job's SMTP user instead.
    ui->job().userName = "ann";
    check->trigger(); // the password is not given
    // No password is queued in the prompter, so the prompt is declined and the check stops there.
    ASSERT_EQ(prompter.passwordPrompts.size(), 1u);
    EXPECT_EQ(prompter.passwordPrompts[0], "Check for bounces | Password of ann at localhost:");

    // An IMAP user name of its own takes precedence over the job's.
    ui->settings().imapUser = "alice";
    prompter.shown.clear();
    prompter.passwordPrompts.clear();
    check->trigger(); // the password is not given
    ASSERT_EQ(prompter.passwordPrompts.size(), 1u);
    EXPECT_EQ(prompter.passwordPrompts[0], "Check for bounces | Password of alice at localhost:");
    // Declining the password shows no message, keeps the log held and leaves its status bytes as
    // they were written.
    EXPECT_TRUE(prompter.shown.empty());
    EXPECT_TRUE(browser->browser().reader().isOpen());
    EXPECT_EQ(statuses(), (std::vector<std::uint8_t>{1, 1}));
}

} // namespace
} // namespace quillory::ui
