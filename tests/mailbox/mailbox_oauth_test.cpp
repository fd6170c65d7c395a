// SPDX-License-Identifier: GPL-3.0-or-later
// The mailbox logs in with the job's OAuth2 sign-in: a real Dovecot whose oauth2 passdb asks the
// test provider (oauth_test_server.py) whether each XOAUTH2 token is active.

#include "dovecot_oauth_fixture.h"
#include "mailing_log_fixture.h"
#include "oauth_server_fixture.h"

#include "cli/cli.h"
#include "mailbox/imap_source.h"
#include "session/mailbox_login.h"
#include "text/error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

namespace quillory::mailbox {
namespace {

using mailboxtest::DovecotServer;
using smtptest::OAuthTestServer;

// A SecretStore kept in a map keyed by (host, user). It always reports itself available, gives
// nullopt for an unknown key, overwrites on write, and ignores removal of an absent key.
class MemoryStore final : public app::SecretStore {
public:
    std::map<std::pair<std::string, std::string>, std::string> entries;
    bool available() override { return true; }
    std::optional<std::string> read(const std::string& host, const std::string& user) override {
        const auto found = entries.find({host, user});
        return found == entries.end() ? std::nullopt : std::optional(found->second);
    }
    void write(const std::string& host, const std::string& user, const std::string& value) override {
        entries[{host, user}] = value;
    }
    void remove(const std::string& host, const std::string& user) override { entries.erase({host, user}); }
};

// Per test, it creates a temporary directory and starts Dovecot there, with the provider's
// /introspect endpoint judging each XOAUTH2 token. It also sets up a job using the provider's
// token and device endpoints, and settings pointing at Dovecot's implicit TLS port.
class MailboxOAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mailboxtest::dovecotInstalled()) GTEST_SKIP() << "Dovecot is not installed (Debian: dovecot-imapd)";
        // mkdtemp rewrites the X's in place and returns null on failure.
        char dirTemplate[] = "/tmp/quillory-mboauth-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir = dirTemplate;
        // Dovecot reads the maildir as nobody when the tests run as root.
        std::filesystem::permissions(dir, std::filesystem::perms::all & ~std::filesystem::perms::group_write &
                                              ~std::filesystem::perms::others_write);
        const std::string maildir = dir + "/Maildir";
        for (const char* sub : {"cur", "new", "tmp"})
            std::filesystem::create_directories(maildir + "/" + sub);
        // provider is declared before dovecot, so its URL exists when the server starts.
        dovecot =
            std::make_unique<mailboxtest::OAuthDovecotServer>(dir + "/dovecot", maildir, provider.url("/introspect"));
        ASSERT_TRUE(dovecot->started);

        job.userName = DovecotServer::user;
        job.login = merge::Login::OAuth2;
        job.oauthProvider = "other";
        job.oauthClientId = OAuthTestServer::clientId;
        job.oauthTokenUrl = provider.url("/token");
        job.oauthDeviceUrl = provider.url("/device");
        job.oauthScope = "smtp imap";
        settings.imapHost = "localhost";
        settings.imapPort = dovecot->imapsPort;
        settings.imapSecurity = merge::Security::Tls;
    }
    void TearDown() override {
        // Dovecot is stopped before its directory is removed. dir stays empty if SetUp skipped
        // before mkdtemp.
        dovecot.reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    // The user signs in on the device page: the tokens a sign-in gives.
    send::TokenReply signIn() {
        // Runs the device flow: the provider approves the user code for alice, and the wait
        // callback returns true at once. On failure the EXPECTs record it, and an empty TokenReply
        // is returned.
        const send::OAuthLogin login = send::oauthLoginOf(job);
        const send::DeviceAuthorization device = send::startDeviceAuthorization(login);
        EXPECT_TRUE(provider.approve(device.userCode, DovecotServer::user));
        auto reply = send::awaitDeviceToken(login, device, [](std::chrono::seconds) { return true; });
        EXPECT_TRUE(reply);
        return reply.value_or(send::TokenReply{});
    }

    // Dovecot's certificate is set on the login's account so that TLS verification passes.
    session::MailboxLogin login() {
        session::MailboxLogin l(settings, job, &store);
        l.account().extraCaFile = dovecot->certificate();
        return l;
    }

    OAuthTestServer provider;
    std::string dir;
    std::unique_ptr<mailboxtest::OAuthDovecotServer> dovecot;
    merge::Job job;
    app::Settings settings;
    MemoryStore store;
};

TEST_F(MailboxOAuthTest, TheKeptSignInReadsTheInboxAndAWrongTokenIsRefusedInTheUsersWords) {
    const send::TokenReply reply = signIn();
    // Keeping the refresh token under the login's store key and the user stands in for a sign-in
    // made earlier.
    store.write(send::oauthStoreKey(send::oauthLoginOf(job)), DovecotServer::user, reply.refreshToken);

    session::MailboxLogin mailbox = login();
    ASSERT_TRUE(mailbox.oauth());
    // With empty sources there is no way to sign in anew, so the kept token must be enough.
    ASSERT_TRUE(mailbox.secretAtHand({}));
    const std::optional<ImapAccount> account = mailbox.ready({});
    ASSERT_TRUE(account);
    // An OAuth2 account logs in with the access token alone.
    EXPECT_TRUE(account->password.empty());
    ASSERT_FALSE(account->accessToken.empty());
    ImapSource source(*account);
    EXPECT_NO_THROW(source.fetch(0, 0));
    EXPECT_GT(provider.count("IMAP token active"), 0) << "Dovecot asked the provider";
    // ready renewed the access token exactly once from the kept refresh token.
    EXPECT_EQ(provider.count("POST /token refresh_token"), 1) << "the kept refresh token renewed the access";

    // A token the provider never issued is reported inactive by introspection. Dovecot refuses it,
    // and the error must start with the given text, as rfind at 0 checks.
    ImapAccount wrong = *account;
    wrong.accessToken = "at-nobody-issued-this";
    try {
        ImapSource(wrong).fetch(0, 0);
        FAIL() << "a token the provider never issued logs in";
    } catch (const LoginRefused& e) {
        EXPECT_EQ(std::string(e.what()).rfind("the IMAP server localhost refused the login of alice: ", 0), 0u)
            << e.what();
    }
    EXPECT_GT(provider.count("IMAP token inactive"), 0);
}

TEST_F(MailboxOAuthTest, ASignInTheProviderNoLongerHonoursIsSaidPlainlyAndANewOneReadsTheInbox) {
    const send::TokenReply reply = signIn();
    store.write(send::oauthStoreKey(send::oauthLoginOf(job)), DovecotServer::user, reply.refreshToken);
    // From here on the provider rejects the kept refresh token.
    provider.control("revoke-refresh");

    session::MailboxLogin mailbox = login();
    try {
        // With no way to sign in, ready must throw. The message tells the user to sign in again.
        mailbox.ready({});
        FAIL() << "a revoked sign-in gives a token";
    } catch (const Error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("The OAuth2 sign-in of alice does not let Quillory read your inbox (", 0), 0u) << text;
        EXPECT_NE(text.find("sign in again to let Quillory read your inbox"), std::string::npos) << text;
    }

    // The window's Check for bounces signs in anew: the new sign-in is kept and logs in.
    session::MailboxLoginSources sources;
    // Given a sign-in source, ready runs a fresh device flow and keeps its new refresh token.
    sources.signIn = [&](const send::OAuthLogin&) -> std::optional<send::TokenReply> { return signIn(); };
    const std::optional<ImapAccount> account = mailbox.ready(sources);
    ASSERT_TRUE(account);
    EXPECT_NO_THROW(ImapSource(*account).fetch(0, 0));
    // The stored token was replaced by the new sign-in's.
    EXPECT_NE((store.entries[{send::oauthStoreKey(send::oauthLoginOf(job)), DovecotServer::user}]), reply.refreshToken);
}

TEST_F(MailboxOAuthTest, QuilloryCliBouncesLogsInWithTheKeptSignInOrSaysToSignInAgain) {
    const std::string settingsPath = dir + "/quillory.ini";
    std::ofstream(settingsPath) << "[SMTP]\nUser Name=alice\nLogin=1\nOAuth2 Provider=other\nOAuth2 Client ID="
                                << OAuthTestServer::clientId << "\nOAuth2 Token URL=" << job.oauthTokenUrl
                                << "\nOAuth2 Scope=smtp imap\n[IMAP]\nHost Name=localhost\nSecurity=2\nHost Port="
                                << dovecot->imapsPort << "\n";
    const std::string logPath = dir + "/news.log";
    log::testing::MailingPlan plan;
    plan.fromAddress = "alice@example.org";
    plan.rows = {{"Ann", "ann@example.net"}};
    plan.results = {1};
    log::testing::appendMailing(logPath, plan);

    std::ostringstream out, err;
    // The CLI gets the in-memory store, so the test controls whether a sign-in is kept.
    cli::Surroundings s{
        .exePath = dir + "/quillory-cli",
        .userDirs = {dir + "/config/", dir + "/data/"},
        .out = out,
        .err = err,
        .progressBar = false,
        .catchInterrupt = {},
        .interrupted = {},
        .interruptedTwice = {},
        .now = [] { return log::dateTimeFromCivil(2026, 3, 15, 9, 0); },
        .environmentPassword = {},
        .environmentImapPassword = {},
        .secretStore = &store,
        .askPassword = {}, // no terminal: nobody to ask
        .journal = true,
        .logFiles = nullptr,
        .mailingPoint = {},
    };
    const std::vector<std::string> args{"bounces", logPath, "--settings", settingsPath, "--no-verify"};

    // The store is still empty, so the CLI must fail and ask for a new sign-in.
    EXPECT_NE(cli::run(args, s), 0) << "no sign-in kept";
    EXPECT_NE(err.str().find("sign in again to let Quillory read your inbox"), std::string::npos) << err.str();

    store.write(send::oauthStoreKey(send::oauthLoginOf(job)), DovecotServer::user, signIn().refreshToken);
    // Clearing err lets the second run's messages be checked on their own.
    err.str({});
    EXPECT_EQ(cli::run(args, s), 0) << err.str();
    // The maildir is empty, so the run succeeds with no bounces read, after Dovecot checked the
    // token with the provider.
    EXPECT_NE(err.str().find("0 bounces read"), std::string::npos) << err.str();
    EXPECT_GT(provider.count("IMAP token active"), 0);
}

} // namespace
} // namespace quillory::mailbox
