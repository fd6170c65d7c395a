// SPDX-License-Identifier: GPL-3.0-or-later
// The mailbox's login in the windows: the providers' servers and the remembered password on the
// Mailbox page, and the look for bounces after a mailing, against a real Dovecot.

#include "dovecot_oauth_fixture.h"
#include "mailing_log_fixture.h"
#include "oauth_server_fixture.h"
#include "smtp_server_fixture.h"
#include "window_fixture.h"

#include "log/file_lock.h"
#include "log/log_reader.h"
#include "send/message_tracking.h"
#include "session/mailbox_login.h"
#include "ui/log_tree_form.h"
#include "ui/main_form.h"
#include "ui/main_form_bounces.h"
#include "ui/options_form.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>

namespace quillory::ui {
namespace {

using mailboxtest::DovecotServer;
using smtptest::SmtpTestServer;

// The windows keep their settings in a file under the test directory and their secrets in an
// in-memory store, and tests inspect that store directly.
class MailboxLoginWindowTest : public fakes::WindowFixture {
protected:
    MailboxLoginWindowTest() : WindowFixture("mailboxlogin") {
        context.settingsPath = path("quillory.ini");
        context.secretStore = &store;
        // Each mailing its own start, as its messages' tracking names it.
        context.now = [] { return log::localDateTimeNow(); };
        start();
        options = windows->optionsForm.get();
    }
    // Destroys the windows in the destructor body, while `store` still exists; `store` is a member
    // of this class and goes before the base's members, and the context points at it.
    ~MailboxLoginWindowTest() override { windows.reset(); }

    // exec() blocks in its own event loop, so `act` is queued with a zero timer to run inside it.
    // If `act` did not close the dialog, done(0) closes it so exec() returns.
    void whileOptionsShown(const std::function<void()>& act) {
        QTimer::singleShot(0, options, [this, act] {
            act();
            if (options->isVisible()) options->done(0);
        });
        options->exec();
    }
    template <class T> T* option(const char* name) const { return fakes::control<T>(*options, name); }

    // Pumps events for up to `ms` milliseconds. done() is checked once more at the end, so a
    // condition met right at the deadline still counts.
    bool serveUntil(const std::function<bool()>& done, int ms) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }

    // A live mailing of three rows to `server`, logged in mail.log.
    void mailThreeRows(const SmtpTestServer& server) {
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
        ui->SendDXBarButton->trigger();
        ASSERT_TRUE(serveUntil([&] { return !form->session().mailingInProgress(); }, 20000));
    }

    // Returns the status of each row in the last record of mail.log, or an empty vector if the log
    // holds no record.
    std::vector<std::uint8_t> loggedStatuses() {
        auto file = log::LockedFile::openForReading(path("mail.log"));
        const auto records = log::listRecords(*file);
        return records.empty() ? std::vector<std::uint8_t>{} : log::readStatusBlock(*file, records.back());
    }

    fakes::MemorySecretStore store;
    ToptionsForm* options = nullptr;
};

TEST_F(MailboxLoginWindowTest, TheSmtpServersProviderIsOfferedAndFillInSetsItsImapServer) {
    ui->job().hostName = "smtp.gmail.com";
    whileOptionsShown([&] {
        // The provider is chosen from the job's SMTP host: smtp.gmail.com gives Google.
        EXPECT_EQ(option<QComboBox>("imapProviderComboBox")->currentText(), "Google");
        EXPECT_EQ(option<QLineEdit>("imapHostEdit")->placeholderText(), "imap.gmail.com (Fill in)");
        EXPECT_TRUE(option<QLineEdit>("imapHostEdit")->text().isEmpty()) << "a suggestion, not a setting";
        // The security is set to a non-TLS choice first, so the checks below show Fill in
        // overwriting it with SSL/TLS and port 993.
        option<QComboBox>("imapSecurityComboBox")->setCurrentIndex(1);
        option<QComboBox>("imapProviderComboBox")
            ->setCurrentIndex(option<QComboBox>("imapProviderComboBox")->findText("Fastmail"));
        option<QPushButton>("imapProviderButton")->click();
        EXPECT_EQ(option<QLineEdit>("imapHostEdit")->text(), "imap.fastmail.com");
        EXPECT_EQ(option<QComboBox>("imapSecurityComboBox")->currentText(), "SSL/TLS");
        EXPECT_EQ(option<QSpinBox>("imapPortSpinEdit")->value(), 993);
        // The SMTP server typed on the Connection page moves the suggestion with it.
        option<QLineEdit>("HostEdit")->setText("smtp.mail.yahoo.com");
        EXPECT_EQ(option<QLineEdit>("imapHostEdit")->placeholderText(), "imap.mail.yahoo.com (Fill in)");
        option<QLineEdit>("HostEdit")->setText("smtp.example.org");
        EXPECT_TRUE(option<QLineEdit>("imapHostEdit")->placeholderText().isEmpty());
        // A server of no known provider chooses none, and there is nothing to fill in.
        EXPECT_EQ(option<QComboBox>("imapProviderComboBox")->currentIndex(), 0);
        EXPECT_FALSE(option<QPushButton>("imapProviderButton")->isEnabled());
        option<QPushButton>("OKButton")->click();
    });
    // OK stores the Fastmail values filled in above, not the Google placeholder.
    EXPECT_EQ(ui->settings().imapHost, "imap.fastmail.com");
    EXPECT_EQ(ui->settings().imapPort, 993);
    EXPECT_EQ(ui->settings().imapSecurity, merge::Security::Tls);

    // Google's inbox with the Connection page's Google sign-in: no password to remember.
    whileOptionsShown([&] {
        option<QComboBox>("imapProviderComboBox")
            ->setCurrentIndex(option<QComboBox>("imapProviderComboBox")->findText("Google"));
        option<QPushButton>("imapProviderButton")->click();
        EXPECT_TRUE(option<QCheckBox>("imapRememberCheckBox")->isEnabled());
        option<QLineEdit>("UserNameEdit")->setText("ann@gmail.com");
        option<QLineEdit>("ClientIdEdit")->setText("app");
        option<QComboBox>("OAuthProviderComboBox")
            ->setCurrentIndex(option<QComboBox>("OAuthProviderComboBox")->findData(QStringLiteral("google")));
        option<QComboBox>("LoginComboBox")->setCurrentIndex(static_cast<int>(merge::Login::OAuth2));
        // With the OAuth2 login of the Connection page, the remember box and password field are
        // disabled, and the hint below explains why.
        EXPECT_FALSE(option<QCheckBox>("imapRememberCheckBox")->isEnabled());
        EXPECT_FALSE(option<QLineEdit>("imapPasswordEdit")->isEnabled());
        EXPECT_EQ(option<QLabel>("imapLoginHint")->text(),
                  "Logs in with the OAuth2 sign-in of the Connection page: no password is needed.");
    });
}

TEST_F(MailboxLoginWindowTest, RememberPasswordKeepsTheMailboxPasswordApartAndForgetsItWhenUnticked) {
    ui->job().hostName = "imap.example.org"; // the same server for both: the entries stay apart
    ui->job().userName = "ann";
    store.entries[{"imap.example.org", "ann"}] = "smtp secret";
    whileOptionsShown([&] {
        // Nothing is remembered at first, so the password field stays disabled.
        EXPECT_FALSE(option<QCheckBox>("imapRememberCheckBox")->isChecked());
        EXPECT_FALSE(option<QLineEdit>("imapPasswordEdit")->isEnabled()) << "asked for instead";
        option<QLineEdit>("imapHostEdit")->setText("imap.example.org");
        option<QCheckBox>("imapRememberCheckBox")->setChecked(true);
        EXPECT_TRUE(option<QLineEdit>("imapPasswordEdit")->isEnabled());
        option<QLineEdit>("imapPasswordEdit")->setText("mailbox secret");
        option<QPushButton>("OKButton")->click();
    });
    // The extra parentheses stop the comma inside the braced key from splitting the macro's
    // arguments.
    EXPECT_EQ((store.entries[{"imap://imap.example.org", "ann"}]), "mailbox secret");
    EXPECT_EQ((store.entries[{"imap.example.org", "ann"}]), "smtp secret");

    whileOptionsShown([&] {
        EXPECT_TRUE(option<QCheckBox>("imapRememberCheckBox")->isChecked());
        EXPECT_EQ(option<QLineEdit>("imapPasswordEdit")->text(), "mailbox secret");
        option<QCheckBox>("imapRememberCheckBox")->setChecked(false);
        option<QPushButton>("OKButton")->click();
    });
    // Unticking removes only the mailbox entry; the SMTP entry for the same host and user stays.
    EXPECT_EQ(store.entries.count({"imap://imap.example.org", "ann"}), 0u);
    EXPECT_EQ(store.entries.count({"imap.example.org", "ann"}), 1u);
}

TEST_F(MailboxLoginWindowTest, AfterAMailingTheBouncesAlreadyBackAreMarkedAndCountedWithoutAQuestion) {
    // Dovecot is required, so the test is skipped where it is missing.
    if (!mailboxtest::dovecotInstalled()) GTEST_SKIP() << "Dovecot is not installed (Debian: dovecot-imapd)";
    const std::string maildir = path("Maildir");
    // A Maildir needs its cur, new and tmp folders before Dovecot can serve it.
    for (const char* sub : {"cur", "new", "tmp"})
        std::filesystem::create_directories(maildir + "/" + sub);
    DovecotServer dovecot(path("dovecot"), maildir);
    ASSERT_TRUE(dovecot.started);
    app::Settings& s = ui->settings();
    s.imapHost = "localhost";
    s.imapPort = dovecot.imapsPort;
    s.imapSecurity = merge::Security::Tls;
    s.imapUser = DovecotServer::user;
    s.imapVerifyCertificate = false; // the test server's certificate is its own

    // No secret at hand: nothing is looked at, and nobody is asked.
    SmtpTestServer server;
    mailThreeRows(server);
    EXPECT_EQ(ui->progressBar->text(), "100% (3 sent)");
    EXPECT_EQ(form->findChild<QObject*>("afterMailingBounceCheck"), nullptr);
    EXPECT_TRUE(prompter.passwordPrompts.empty());

    // With the password remembered, the unknown user's bounce that came back meanwhile is found.
    store.entries[{session::MailboxLogin::storeHost("localhost"), DovecotServer::user}] = DovecotServer::password;
    mailThreeRows(server);
    ASSERT_NE(form->findChild<QObject*>("afterMailingBounceCheck"), nullptr);
    const auto received = server.messages();
    ASSERT_EQ(received.size(), 6u);
    const std::string messageId = received[4].mime.header("message-id");
    ASSERT_FALSE(messageId.empty());
    std::ofstream(maildir + "/new/1.test", std::ios::binary)
        << "From: MAILER-DAEMON@mx.example.org\r\nTo: sender@example.org\r\n"
           "Date: Thu, 10 Dec 2026 09:31:00 +0000\r\nMessage-ID: <dsn1@mx>\r\n"
           "Subject: Undelivered Mail Returned to Sender\r\n"
           "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx\r\n\r\n"
           "Final-Recipient: rfc822; b@example.org\r\nAction: failed\r\nStatus: 5.1.1\r\n"
           "Diagnostic-Code: smtp; 550 5.1.1 user unknown\r\n\r\n"
           "--b\r\nContent-Type: text/rfc822-headers\r\n\r\nMessage-ID: "
        << messageId << "\r\n\r\n--b--\r\n";
    // The check runs only after bounceCheckDelayMs, so the progress text right after the mailing
    // is unchanged.
    EXPECT_EQ(ui->progressBar->text(), "100% (3 sent)") << "the window goes on meanwhile";
    // The wait allows for the delay plus 20 seconds.
    ASSERT_TRUE(serveUntil([&] { return ui->progressBar->text() != "100% (3 sent)"; }, bounceCheckDelayMs + 20000));
    EXPECT_EQ(ui->progressBar->text(), "100% (3 sent; 1 bounced)");
    // In the last mailing's record only the second row changes, from 1 to 2, for B's bounce; A and
    // C stay 1.
    EXPECT_EQ(loggedStatuses(), (std::vector<std::uint8_t>{1, 2, 1}));
    EXPECT_TRUE(prompter.passwordPrompts.empty());
    EXPECT_TRUE(prompter.shown.empty());
}

// Here the SMTP server uses STARTTLS and logs in the same user the IMAP server knows. The IMAP
// host is set to the SMTP host, so one prompted password must serve both logins.
TEST_F(MailboxLoginWindowTest, TheSmtpPasswordOfThisRunServesTheSameUserOnTheSameServer) {
    if (!mailboxtest::dovecotInstalled()) GTEST_SKIP() << "Dovecot is not installed (Debian: dovecot-imapd)";
    const std::string maildir = path("Maildir");
    for (const char* sub : {"cur", "new", "tmp"})
        std::filesystem::create_directories(maildir + "/" + sub);
    DovecotServer dovecot(path("dovecot"), maildir);
    ASSERT_TRUE(dovecot.started);
    SmtpTestServer server(smtptest::SmtpServerOptions{
        .tls = "starttls", .auth = std::string(DovecotServer::user) + ":" + DovecotServer::password});
    ui->job().security = merge::Security::StartTls;
    ui->job().verifyCertificate = false;
    ui->job().userName = DovecotServer::user;
    app::Settings& s = ui->settings();
    s.imapHost = server.host(); // the SMTP server's own, as on many small hosts
    s.imapPort = dovecot.imapsPort;
    s.imapSecurity = merge::Security::Tls;
    s.imapVerifyCertificate = false;
    // This queued answer is the one password prompt the test expects.
    prompter.passwords = {std::string(DovecotServer::password)};

    mailThreeRows(server);
    EXPECT_EQ(prompter.passwordPrompts.size(), 1u) << "the SMTP login's own question, and no other";
    ASSERT_TRUE(serveUntil([&] { return ui->progressBar->text() != "100% (3 sent)"; }, bounceCheckDelayMs + 20000));
    // The tool tip is printed to help explain a failure.
    EXPECT_EQ(ui->progressBar->text(), "100% (3 sent; 0 bounced)") << ui->progressBar->toolTip().toStdString();
    EXPECT_EQ(prompter.passwordPrompts.size(), 1u);
}

// The mailbox is read with an OAuth2 sign-in instead of a password. Dovecot checks each token
// against the test provider, and the job's own sign-in is not kept, so checking for bounces must
// sign in again through the browser hook.
TEST_F(MailboxLoginWindowTest, CheckForBouncesSignsInAnewWhenTheJobsSignInCannotReadTheInbox) {
    if (!mailboxtest::dovecotInstalled()) GTEST_SKIP() << "Dovecot is not installed (Debian: dovecot-imapd)";
    smtptest::OAuthTestServer provider;
    const std::string maildir = path("Maildir");
    for (const char* sub : {"cur", "new", "tmp"})
        std::filesystem::create_directories(maildir + "/" + sub);
    const double started = log::dateTimeFromCivil(2026, 3, 14, 9, 30);
    // The Message-ID carries the tracking prefix built from the mailing's start and alice's
    // address, so the bounce below matches the mailing logged with the same start and sender.
    const std::string id =
        "<" + send::trackingPrefix({started, 0, send::trackingCheck("alice@example.org")}) + "1@example.org>";
    // The bounce sits in cur/ with an empty ":2," info suffix, so it is already in the inbox
    // before Dovecot starts.
    std::ofstream(maildir + "/cur/1.test:2,", std::ios::binary)
        << "From: MAILER-DAEMON@mx.example.org\r\nTo: alice@example.org\r\nDate: Sat, 14 Mar 2026 09:31:00 +0000\r\n"
           "Message-ID: <dsn1@mx>\r\nSubject: Undelivered Mail Returned to Sender\r\n"
           "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx\r\n\r\n"
           "Final-Recipient: rfc822; ann@example.net\r\nAction: failed\r\nStatus: 5.1.1\r\n"
           "Diagnostic-Code: smtp; 550 5.1.1 user unknown\r\n\r\n"
           "--b\r\nContent-Type: text/rfc822-headers\r\n\r\nMessage-ID: "
        << id << "\r\n\r\n--b--\r\n";
    // This Dovecot validates each token at the provider's /introspect endpoint.
    mailboxtest::OAuthDovecotServer dovecot(path("dovecot"), maildir, provider.url("/introspect"));
    ASSERT_TRUE(dovecot.started);
    const std::string logPath = path("news.log");
    // The log holds one mailing from alice, started at `started`, with a single row for Ann marked
    // 1.
    log::testing::MailingPlan plan;
    plan.started = started;
    plan.fromAddress = "alice@example.org";
    plan.rows = {{"Ann", "ann@example.net"}};
    plan.results = {1};
    log::testing::appendMailing(logPath, plan);

    // The user's browser: opens the provider's page and follows its redirect to the loopback port.
    QNetworkAccessManager browser;
    int pagesOpened = 0;
    context.openBrowser = [&](const std::string& url) {
        ++pagesOpened;
        QNetworkRequest request(QUrl(QString::fromStdString(url)));
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply* reply = browser.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    };
    start(); // the windows take the browser
    // The job logs in with OAuth2; its sign-in is not kept, so the inbox cannot be read yet.
    merge::Job& job = ui->job();
    job.userName = DovecotServer::user;
    job.login = merge::Login::OAuth2;
    // Provider "other" takes its authorization and token URLs from the job, here the test
    // server's.
    job.oauthProvider = "other";
    job.oauthClientId = smtptest::OAuthTestServer::clientId;
    job.oauthAuthorizationUrl = provider.url("/authorize");
    job.oauthTokenUrl = provider.url("/token");
    job.oauthScope = "smtp imap";
    app::Settings& s = ui->settings();
    s.imapHost = "localhost";
    s.imapPort = dovecot.imapsPort;
    s.imapSecurity = merge::Security::Tls;
    s.imapVerifyCertificate = false;
    TlogTreeForm* logWindow = windows->logTreeForm.get();
    logWindow->openLog(logPath);
    // Prompts from opening the log are cleared, and answers are queued in the order the questions
    // will come.
    prompter.shown.clear();
    prompter.answers = {MessageAnswer::Yes, MessageAnswer::Ok, MessageAnswer::No};

    fakes::control<QAction>(*logWindow, "checkBouncesButton")->trigger();

    EXPECT_TRUE(prompter.passwordPrompts.empty()) << "a sign-in, not a password";
    EXPECT_EQ(pagesOpened, 1);
    // Expects at least two messages: the sign-in question first, then the report of what was read.
    ASSERT_GE(prompter.shown.size(), 2u);
    EXPECT_EQ(prompter.shown[0].text, "Sign in as alice in your web browser to let Quillory read your inbox?");
    EXPECT_EQ(prompter.shown[1].text, "1 bounce read: 1 row marked failed.\n"
                                      "ann@example.net: bounced: 5.1.1 550 5.1.1 user unknown");
    // The provider's count shows that Dovecot checked at least one token for IMAP.
    EXPECT_GT(provider.count("IMAP token active"), 0);
    // The new sign-in is looked up under the key send::oauthStoreKey gives for the job's login,
    // which the test expects SMTP to use as well.
    const send::OAuthLogin login = send::oauthLoginOf(job);
    EXPECT_EQ(store.entries.count({send::oauthStoreKey(login), DovecotServer::user}), 1u)
        << "the new sign-in is kept for the mailbox and SMTP alike";
}

} // namespace
} // namespace quillory::ui
