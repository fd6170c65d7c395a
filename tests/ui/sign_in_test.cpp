// SPDX-License-Identifier: GPL-3.0-or-later
// The window's OAuth2 login: Send signs in through the browser (authorization code with PKCE and
// a loopback redirect), keeps only the refresh token in the secret store, and asks again when
// the provider revoked it. The "browser" is the test's own, fetching the pages it is sent to.

#include "ui/main_form.h"
#include "ui/options_form.h"

#include "oauth_server_fixture.h"
#include "window_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace quillory::ui;
using fakes::ShownMessage;
using quillory::smtptest::OAuthTestServer;

namespace {

class SignInTest : public fakes::WindowFixture {
protected:
    SignInTest() : WindowFixture("signin") {
        context.secretStore = &store;
        context.settingsPath = path("quillory.ini");
        context.openBrowser = [this](const std::string& url) { browse(url); };
        start();
        auto& s = ui->settings();
        s.currentLogFile = path("mail.log");
        s.savedLogFiles = {path("mail.log")};
        s.warnTestMode = false;
        s.confirmLogFile = false;
        s.confirmSaved = false;
        auto& job = ui->job();
        job.fromAddress = "alice@example.com";
        job.hostName = "127.0.0.1";
        job.hostPort = server.smtpPort();
        job.allowPlainLogin = true; // the test server has no TLS
        job.userName = "alice@example.com";
        job.login = quillory::merge::Login::OAuth2;
        job.oauthProvider = "other";
        job.oauthClientId = OAuthTestServer::clientId;
        job.oauthAuthorizationUrl = server.url("/authorize");
        job.oauthTokenUrl = server.url("/token");
        job.oauthScope = "smtp";
        ui->pasteGrid({{"Name", "Email"}, {"Bob", "bob@example.org"}, {"Carol", "carol@example.org"}});
        ui->setTemplateText("Dear {{Name}},\r\nhello.");
        ui->testdxBarButton->setChecked(false);
    }
    ~SignInTest() override { windows.reset(); }

    // The user's browser: opens the page, and follows the provider's redirect to the loopback port.
    void browse(const std::string& url) {
        ++pagesOpened;
        QNetworkRequest request(QUrl(QString::fromStdString(url)));
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply* reply = browser.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    }

    bool sendAndWait() {
        ui->SendDXBarButton->trigger();
        QElapsedTimer t;
        t.start();
        while (form->session().mailingInProgress() && t.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return !form->session().mailingInProgress();
    }

    std::string storeKey() const { return quillory::send::oauthStoreKey(server.login("alice@example.com")); }

    const ShownMessage signInQuestion{"Sign in", MessageIcon::Question,
                                      "Sign in as alice@example.com at the provider in your web browser? Quillory "
                                      "keeps the sign-in, not your password.",
                                      MessageButtons::YesNo};

    OAuthTestServer server;
    fakes::MemorySecretStore store;
    QNetworkAccessManager browser;
    int pagesOpened = 0;
};

TEST_F(SignInTest, SendSignsInThroughTheBrowserAndKeepsOnlyTheRefreshTokenInTheStore) {
    prompter.answers = {MessageAnswer::Yes};
    ASSERT_TRUE(sendAndWait());
    ASSERT_FALSE(prompter.shown.empty());
    EXPECT_EQ(prompter.shown.front(), signInQuestion);
    EXPECT_EQ(pagesOpened, 1);
    // The provider gave a code only for a PKCE challenge and tokens only for its verifier.
    EXPECT_EQ(server.count("GET /authorize"), 1);
    EXPECT_EQ(server.count("POST /token authorization_code"), 1);
    EXPECT_EQ(server.messages(), (std::vector<std::string>{"alice@example.com", "alice@example.com"}));

    const auto tokens = server.tokens();
    ASSERT_EQ(tokens.size(), 2u);
    ASSERT_EQ(store.entries.size(), 1u);
    EXPECT_EQ(store.entries.begin()->first, std::make_pair(storeKey(), std::string("alice@example.com")));
    EXPECT_EQ(store.entries.begin()->second, tokens[1]);

    // Sending again uses the sign-in of the session: no question, no browser.
    prompter.shown.clear();
    ui->job().subject = "A second letter"; // not the rows mailed a moment ago
    ASSERT_TRUE(sendAndWait());
    EXPECT_EQ(pagesOpened, 1);
    EXPECT_EQ(server.messages().size(), 4u);
    for (const auto& m : prompter.shown)
        ADD_FAILURE() << m.caption << " | " << m.text;

    // The settings file, the log and its journal hold neither token.
    form->close();
    windows.reset();
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        for (const std::string& token : tokens)
            EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path() << " holds a token";
    }
    EXPECT_TRUE(std::filesystem::exists(path("quillory.ini")));
    EXPECT_GE(files, 2);
}

TEST_F(SignInTest, ARevokedSignInIsToldForgottenAndAskedForAgain) {
    store.entries[{storeKey(), "alice@example.com"}] = "rt-revoked-long-ago";
    ASSERT_TRUE(sendAndWait());
    // The remembered sign-in was tried without a question, and refused by the provider.
    ASSERT_FALSE(prompter.shown.empty());
    EXPECT_EQ(prompter.shown.back(),
              (ShownMessage{"Error", MessageIcon::Error,
                            "the OAuth2 sign-in of alice@example.com is no longer valid (invalid_grant: test provider: "
                            "invalid_grant): it has expired or was revoked, so sign in again\n\rSend again to sign "
                            "in anew.",
                            MessageButtons::Ok}));
    EXPECT_EQ(pagesOpened, 0);
    EXPECT_TRUE(store.entries.empty());
    EXPECT_TRUE(server.messages().empty());

    prompter.shown.clear();
    prompter.answers = {MessageAnswer::Yes};
    ASSERT_TRUE(sendAndWait());
    ASSERT_FALSE(prompter.shown.empty());
    EXPECT_EQ(prompter.shown.front(), signInQuestion);
    EXPECT_EQ(pagesOpened, 1);
    EXPECT_EQ(server.messages().size(), 2u);
    EXPECT_EQ(store.entries.size(), 1u);
}

TEST_F(SignInTest, DecliningTheSignInSendsNothingAndOpensNoBrowser) {
    prompter.answers = {MessageAnswer::No};
    ui->SendDXBarButton->trigger();
    EXPECT_FALSE(form->session().mailingInProgress());
    EXPECT_EQ(prompter.shown, std::vector<ShownMessage>{signInQuestion});
    EXPECT_EQ(pagesOpened, 0);
    EXPECT_TRUE(store.entries.empty());
}

TEST_F(SignInTest, TheOptionsChooseTheLoginAndAProviderBringsItsServer) {
    auto& job = ui->job();
    job.login = quillory::merge::Login::Password;
    job.oauthProvider = "microsoft";
    job.hostName.clear();
    job.hostPort = 25;
    ToptionsForm* options = windows->optionsForm.get();
    QTimer::singleShot(0, options, [&] {
        auto* login = options->findChild<QComboBox*>("LoginComboBox");
        auto* provider = options->findChild<QComboBox*>("OAuthProviderComboBox");
        auto edit = [&](const char* name) { return options->findChild<QLineEdit*>(name); };
        ASSERT_TRUE(login && provider);
        EXPECT_EQ(login->currentText(), "Password");
        EXPECT_EQ(provider->currentText(), "Microsoft 365");
        EXPECT_FALSE(provider->isEnabled());
        EXPECT_TRUE(edit("PasswordEdit")->isEnabled());
        login->setCurrentIndex(1);
        EXPECT_TRUE(provider->isEnabled());
        EXPECT_TRUE(edit("ClientIdEdit")->isEnabled());
        EXPECT_FALSE(edit("PasswordEdit")->isEnabled());
        EXPECT_FALSE(edit("TokenUrlEdit")->isEnabled());
        // A provider chosen while no server is set brings its own.
        provider->setCurrentIndex(provider->findText("Google"));
        EXPECT_EQ(edit("HostEdit")->text(), "smtp.gmail.com");
        EXPECT_EQ(edit("PortEdit")->text(), "465");
        EXPECT_EQ(options->findChild<QComboBox*>("SecurityComboBox")->currentText(), "SSL/TLS");
        // "Other" takes its endpoints typed in, and leaves the server alone.
        provider->setCurrentIndex(provider->findText("Other"));
        EXPECT_TRUE(edit("TokenUrlEdit")->isEnabled());
        EXPECT_EQ(edit("HostEdit")->text(), "smtp.gmail.com");
        edit("ClientIdEdit")->setText(" app-7 ");
        edit("AuthorizationUrlEdit")->setText("https://id.example.org/authorize");
        edit("TokenUrlEdit")->setText("https://id.example.org/token");
        edit("ScopeEdit")->setText("smtp.send offline_access");
        options->findChild<QPushButton*>("OKButton")->click();
    });
    options->exec();
    EXPECT_EQ(job.login, quillory::merge::Login::OAuth2);
    EXPECT_EQ(job.oauthProvider, "other");
    EXPECT_EQ(job.oauthClientId, "app-7");
    EXPECT_EQ(job.oauthAuthorizationUrl, "https://id.example.org/authorize");
    EXPECT_EQ(job.oauthTokenUrl, "https://id.example.org/token");
    EXPECT_EQ(job.oauthScope, "smtp.send offline_access");
    EXPECT_EQ(job.hostName, "smtp.gmail.com");
    EXPECT_EQ(job.security, quillory::merge::Security::Tls);
}

} // namespace
