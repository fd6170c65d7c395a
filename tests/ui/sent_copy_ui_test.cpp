// SPDX-License-Identifier: GPL-3.0-or-later
// The window's live mailing with "Keep a copy of each message in Sent": the mailbox's password is
// asked for before anything goes, the copies land in a real Dovecot's Sent folder as the SMTP
// server took the messages, and a password not given asks whether to send without copies.

#include "dovecot_fixture.h"
#include "smtp_server_fixture.h"
#include "window_fixture.h"

#include "ui/main_form.h"

#include <QAction>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProgressBar>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace quillory::ui {
namespace {

using mailboxtest::DovecotServer;
using smtptest::SmtpTestServer;

class SentCopyWindowTest : public fakes::WindowFixture {
protected:
    SentCopyWindowTest() : WindowFixture("sentcopy") {
        context.settingsPath = path("quillory.ini");
        context.secretStore = &store;
        context.now = [] { return log::localDateTimeNow(); };
        context.chooseStartTime = [this](double) { return chosen; };
        start();
    }
    ~SentCopyWindowTest() override { windows.reset(); }

    void SetUp() override {
        if (!mailboxtest::dovecotInstalled()) GTEST_SKIP() << "Dovecot is not installed (Debian: dovecot-imapd)";
        std::filesystem::create_directories(path("dovecot"));
        for (const char* sub : {"cur", "new", "tmp"})
            std::filesystem::create_directories(maildir + "/" + sub);
        std::ofstream(path("dovecot/extra.conf"))
            << "mail_save_crlf = yes\n"
               "namespace inbox {\n  inbox = yes\n"
               "  mailbox Sent {\n    special_use = \\Sent\n    auto = create\n  }\n}\n";
        dovecot = std::make_unique<DovecotServer>(path("dovecot"), maildir);
        ASSERT_TRUE(dovecot->started);
        app::Settings& s = ui->settings();
        s.imapHost = "localhost";
        s.imapPort = dovecot->imapsPort;
        s.imapSecurity = merge::Security::Tls;
        s.imapUser = DovecotServer::user;
        s.imapVerifyCertificate = false; // the test server's certificate is its own
        s.imapSentCopy = true;
    }

    bool serveUntil(const std::function<bool()>& done, int ms) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }

    void prepareThreeRows(const SmtpTestServer& server) {
        auto& s = ui->settings();
        s.currentLogFile = path("mail.log");
        s.savedLogFiles = {path("mail.log")};
        s.warnTestMode = false;
        s.confirmLogFile = false;
        s.confirmSaved = false;
        s.alreadySentDays = 0;
        ui->job().fromName = "Quillory Tests";
        ui->job().fromAddress = "sender@example.org";
        ui->job().hostName = server.host();
        ui->job().hostPort = server.port();
        ui->pasteGrid({{"Name", "Email"}, {"A", "a@example.org"}, {"B", "b@example.org"}, {"C", "c@example.org"}});
        ui->setTemplateText("Dear {{Name}},\r\nhello.");
        ui->subjectEdit->setText("News");
        ui->testdxBarButton->setChecked(false);
    }

    void sendThreeRows(const SmtpTestServer& server) {
        prepareThreeRows(server);
        ui->SendDXBarButton->trigger();
        ASSERT_TRUE(serveUntil([&] { return !form->session().mailingInProgress(); }, 20000));
    }

    std::set<std::string> sentFolder() const {
        std::set<std::string> out;
        for (const auto& [name, bytes] : mailboxtest::maildirFiles(maildir + "/.Sent"))
            out.insert(bytes);
        return out;
    }

    std::optional<double> chosen; // the start time Send at... is given
    fakes::MemorySecretStore store;
    std::string maildir = path("Maildir");
    std::unique_ptr<DovecotServer> dovecot;
};

TEST_F(SentCopyWindowTest, ThePasswordIsAskedFirstAndEachMessageLandsInSentAsTheServerTookIt) {
    SmtpTestServer server;
    prompter.passwords = {std::string(DovecotServer::password)};
    sendThreeRows(server);
    ASSERT_EQ(prompter.passwordPrompts.size(), 1u);
    EXPECT_EQ(prompter.passwordPrompts[0].rfind("Copies in Sent | ", 0), 0u) << prompter.passwordPrompts[0];
    EXPECT_EQ(ui->progressBar->text(), "100% (3 sent)");
    std::set<std::string> taken;
    for (const auto& m : server.messages())
        taken.insert(m.data);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(sentFolder(), taken);
    // All went into the folder the server marks as Sent: nothing to tell.
    for (const auto& m : prompter.shown)
        EXPECT_NE(m.caption, "Copies in Sent") << m.text;
}

TEST_F(SentCopyWindowTest, APasswordNotGivenAsksWhetherToSendWithoutCopies) {
    SmtpTestServer server;
    // Cancelled, and No to sending without copies: nothing goes.
    sendThreeRows(server);
    ASSERT_EQ(prompter.passwordPrompts.size(), 1u);
    ASSERT_FALSE(prompter.shown.empty());
    EXPECT_EQ(prompter.shown.back().caption, "Copies in Sent");
    EXPECT_EQ(prompter.shown.back().text,
              "No password for the mailbox was given, so no copy can be put in its Sent folder.\n\r"
              "Send without keeping copies in Sent?");
    EXPECT_TRUE(server.messages().empty());
    EXPECT_FALSE(std::filesystem::exists(path("mail.log")));

    // Yes: the mailing goes, without copies.
    prompter.answers = {MessageAnswer::Yes};
    sendThreeRows(server);
    EXPECT_EQ(prompter.passwordPrompts.size(), 2u);
    EXPECT_EQ(server.messages().size(), 3u);
    EXPECT_EQ(ui->progressBar->text(), "100% (3 sent)");
    EXPECT_TRUE(sentFolder().empty());
}

TEST_F(SentCopyWindowTest, SendAtAsksForThePasswordAtTheClickAndNothingAtTheStartTime) {
    // A mailing set to start later must not stop at its start time for a password nobody is
    // there to type.
    SmtpTestServer server;
    prompter.passwords = {std::string(DovecotServer::password)};
    prepareThreeRows(server);
    chosen = log::localDateTimeNow() + 3.0 / 86400;
    form->findChild<QAction*>(QStringLiteral("sendAtButton"))->trigger();
    ASSERT_EQ(prompter.passwordPrompts.size(), 1u) << "asked at the click";
    EXPECT_TRUE(server.messages().empty()) << "nothing before the start time";
    ASSERT_TRUE(
        serveUntil([&] { return server.messages().size() == 3 && !form->session().mailingInProgress(); }, 20000));
    EXPECT_EQ(prompter.passwordPrompts.size(), 1u) << "nothing asked at the start time";
    EXPECT_EQ(ui->progressBar->text(), "100% (3 sent)");
    std::set<std::string> taken;
    for (const auto& m : server.messages())
        taken.insert(m.data);
    EXPECT_EQ(sentFolder(), taken);
}

} // namespace
} // namespace quillory::ui
