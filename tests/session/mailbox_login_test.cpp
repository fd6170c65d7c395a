// SPDX-License-Identifier: GPL-3.0-or-later
// The mailbox's login without a server: where its password comes from and when it is forgotten,
// when the job's OAuth2 sign-in serves the mailbox, and the providers' table.

#include "session/mailbox_login.h"
#include "text/error.h"

#include <gtest/gtest.h>

#include <map>

namespace quillory::session {
namespace {

// Store that always reports itself available; with failing set, read and write throw, and remove
// still erases.
class MemoryStore final : public app::SecretStore {
public:
    bool failing = false;
    std::map<std::pair<std::string, std::string>, std::string> entries;

    bool available() override { return true; }
    std::optional<std::string> read(const std::string& host, const std::string& user) override {
        if (failing) throw Error("the keyring is locked");
        const auto found = entries.find({host, user});
        return found == entries.end() ? std::nullopt : std::optional(found->second);
    }
    void write(const std::string& host, const std::string& user, const std::string& password) override {
        if (failing) throw Error("the keyring is locked");
        entries[{host, user}] = password;
    }
    void remove(const std::string& host, const std::string& user) override { entries.erase({host, user}); }
};

// Settings naming only the IMAP server: the given host, port 993, TLS.
app::Settings mailboxSettings(const std::string& host = "imap.example.org") {
    app::Settings s;
    s.imapHost = host;
    s.imapPort = 993;
    s.imapSecurity = merge::Security::Tls;
    return s;
}

// Records the prompts and answers each with `answer`.
struct Asker {
    // Returned to every prompt; nullopt means giving up. sources() captures this, so the Asker
    // must outlive the sources.
    std::optional<std::string> answer;
    std::vector<std::string> prompts;
    MailboxLoginSources sources() {
        MailboxLoginSources s;
        s.ask = [this](const std::string& prompt) {
            prompts.push_back(prompt);
            return answer;
        };
        return s;
    }
};

TEST(MailboxLoginTest, TheRememberedPasswordIsUsedUntilTheServerRefusesItThenForgotten) {
    MemoryStore store;
    MailboxLogin login(mailboxSettings(), "ann@example.org", &store);
    login.rememberPassword("kept");
    EXPECT_EQ(store.entries.count({"imap://imap.example.org", "ann@example.org"}), 1u)
        << "filed apart from the SMTP passwords";

    Asker asker;
    EXPECT_TRUE(login.secretAtHand({}));
    auto ready = login.ready(asker.sources());
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->password, "kept");
    EXPECT_TRUE(ready->accessToken.empty());
    EXPECT_TRUE(asker.prompts.empty());

    login.refused();
    EXPECT_TRUE(store.entries.empty()) << "a refused remembered password is forgotten";
    EXPECT_FALSE(login.secretAtHand({}));
    asker.answer = "typed";
    ready = login.ready(asker.sources());
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->password, "typed");
    EXPECT_EQ(asker.prompts, std::vector<std::string>{"Password of ann@example.org at imap.example.org:"});
    // Found in this run: not asked again.
    EXPECT_EQ(login.ready(asker.sources())->password, "typed");
    EXPECT_EQ(asker.prompts.size(), 1u);
}

// With no entry of its own, the SMTP entry for the bare host and the same user serves. refused()
// leaves that entry in the store but stops offering it, so ready with empty sources then yields
// nothing.
TEST(MailboxLoginTest, TheSmtpPasswordOfTheSameServerAndUserServesButIsNeverForgottenByTheMailbox) {
    MemoryStore store;
    store.entries[{"mail.example.org", "ann"}] = "smtp secret";
    MailboxLogin login(mailboxSettings("mail.example.org"), "ann", &store);
    EXPECT_FALSE(login.rememberedPassword()) << "the Mailbox page's Remember box shows its own entry only";
    ASSERT_TRUE(login.secretAtHand({}));
    EXPECT_EQ(login.ready({})->password, "smtp secret");
    login.refused();
    EXPECT_EQ(store.entries.size(), 1u);
    EXPECT_FALSE(login.ready({})) << "not offered again in this run";
}

// A throwing store makes secretAtHand return false without prompting, but it still reports the
// failure. ready reports the failure again and then asks the user, which is why two reasons are
// told.
TEST(MailboxLoginTest, AStoreThatFailsIsToldAndTheUserAskedWhileAfterAMailingNothingIsAsked) {
    MemoryStore store;
    store.failing = true;
    MailboxLogin login(mailboxSettings(), "ann", &store);
    std::vector<std::string> told;
    Asker asker;
    asker.answer = "typed";
    MailboxLoginSources sources = asker.sources();
    sources.storeFailed = [&](const std::string& why) { told.push_back(why); };
    EXPECT_FALSE(login.secretAtHand(sources)) << "no prompt comes up to find out";
    EXPECT_TRUE(asker.prompts.empty());
    EXPECT_EQ(login.ready(sources)->password, "typed");
    EXPECT_EQ(told, (std::vector<std::string>{"the keyring is locked", "the keyring is locked"}));
}

// oauth() is true only for an OAuth2 job whose provider's IMAP host equals the mailbox host in any
// case, with the IMAP user empty or equal to the job's user in any case. The provider "other",
// with typed-in endpoints, serves any host.
TEST(MailboxLoginTest, TheJobsOAuthSignInServesTheSameAccountAtItsProvidersImapServerOnly) {
    struct Case {
        const char* what;
        merge::Login login;
        const char* provider;
        const char* imapHost;
        const char* imapUser;
        bool oauth;
    };
    const Case cases[] = {
        {"Google's own IMAP server", merge::Login::OAuth2, "google", "imap.gmail.com", "", true},
        {"host names without case", merge::Login::OAuth2, "microsoft", "Outlook.Office365.com", "", true},
        {"the same user spelt otherwise", merge::Login::OAuth2, "google", "imap.gmail.com", "Ann@Example.org", true},
        {"another user", merge::Login::OAuth2, "google", "imap.gmail.com", "bob@example.org", false},
        {"another server", merge::Login::OAuth2, "google", "imap.example.org", "", false},
        {"endpoints typed in", merge::Login::OAuth2, "other", "imap.example.org", "", true},
        {"a password login", merge::Login::Password, "google", "imap.gmail.com", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        merge::Job job;
        job.userName = "ann@example.org";
        job.login = c.login;
        job.oauthProvider = c.provider;
        job.oauthClientId = "app";
        job.oauthTokenUrl = "https://login.example.org/token";
        app::Settings s = mailboxSettings(c.imapHost);
        s.imapUser = c.imapUser;
        // No store is passed; oauth() is judged from the settings and the job alone.
        MailboxLogin login(s, job, nullptr);
        EXPECT_EQ(login.oauth(), c.oauth);
    }
}

// For an OAuth2 job with no kept refresh token, ready throws an Error that asks to sign in again,
// and it never prompts for a password. A sign-in source that returns nothing makes ready return
// nothing without an error. A token reply logs in with its access token and stores its refresh
// token under oauthStoreKey and the user.
TEST(MailboxLoginTest, WithoutAKeptSignInTheMailboxSaysToSignInAgainAndAsksNoPassword) {
    merge::Job job;
    job.userName = "ann@gmail.com";
    job.login = merge::Login::OAuth2;
    job.oauthProvider = "google";
    job.oauthClientId = "app";
    MemoryStore store;
    MailboxLogin login(mailboxSettings("imap.gmail.com"), job, &store);
    Asker asker;
    asker.answer = "typed";
    EXPECT_FALSE(login.secretAtHand(asker.sources()));
    try {
        login.ready(asker.sources());
        FAIL() << "no sign-in, no login";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("sign in again to let Quillory read your inbox"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(asker.prompts.empty());
    // A sign-in source given up: nothing, and no error.
    MailboxLoginSources sources;
    std::string signedInAs;
    sources.signIn = [&](const send::OAuthLogin& l) -> std::optional<send::TokenReply> {
        signedInAs = l.userName;
        return std::nullopt;
    };
    EXPECT_FALSE(login.ready(sources));
    // The sign-in source received the job's user name.
    EXPECT_EQ(signedInAs, "ann@gmail.com");
    // A new sign-in: its token logs in, and its refresh token is kept for SMTP and the mailbox alike.
    sources.signIn = [](const send::OAuthLogin&) -> std::optional<send::TokenReply> {
        return send::TokenReply{"at-new", "rt-new", 3600};
    };
    auto ready = login.ready(sources);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->accessToken, "at-new");
    EXPECT_TRUE(ready->password.empty());
    const send::OAuthLogin oauth = *login.signInLogin();
    EXPECT_EQ((store.entries[{send::oauthStoreKey(oauth), "ann@gmail.com"}]), "rt-new");
    // The stored refresh token now counts as a secret at hand, even with no sources.
    EXPECT_TRUE(login.secretAtHand({}));
}

// providerOfSmtpHost matches whole host names in any case, and a trailing dot is ignored. A bare
// domain, a longer name or an empty name matches no provider. Every provider's IMAP server uses
// port 993.
TEST(MailProvidersTest, EachProviderHasItsPublishedServersAndOneTableServesBothSides) {
    struct Case {
        const char* smtpHost;
        const char* word;
        const char* imapHost;
    };
    const Case cases[] = {
        {"smtp.gmail.com", "google", "imap.gmail.com"},
        {"smtp.office365.com", "microsoft", "outlook.office365.com"},
        {"SMTP-Mail.Outlook.com.", "microsoft", "outlook.office365.com"},
        {"smtp.mail.yahoo.com", "yahoo", "imap.mail.yahoo.com"},
        {"smtp.mail.me.com", "icloud", "imap.mail.me.com"},
        {"smtp.fastmail.com", "fastmail", "imap.fastmail.com"},
        {"mail.gmx.net", "gmx", "imap.gmx.net"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.smtpHost);
        const send::MailProvider* p = send::providerOfSmtpHost(c.smtpHost);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->word, c.word);
        EXPECT_EQ(p->imapHost, c.imapHost);
        EXPECT_EQ(p->imapPort, 993);
    }
    for (const char* unknown : {"", "smtp.example.org", "gmail.com", "xsmtp.gmail.com"})
        EXPECT_EQ(send::providerOfSmtpHost(unknown), nullptr) << unknown;

    // The OAuth2 presets are the providers that offer it, with their endpoints.
    std::vector<std::string_view> words;
    // oauthPresets lists microsoft, then google, each with the same token URL as the provider
    // table, so both sides read one table.
    for (const send::OAuthPreset& p : send::oauthPresets()) {
        words.push_back(p.word);
        EXPECT_EQ(p.endpoints.tokenUrl, send::findMailProvider(p.word)->oauth.tokenUrl);
    }
    EXPECT_EQ(words, (std::vector<std::string_view>{"microsoft", "google"}));
    // Microsoft's sign-in covers IMAP; its SMTP refreshes still ask only for what older sign-ins
    // granted, and the mailbox renews its own token for IMAP.
    const send::MailProvider* microsoft = send::findMailProvider("microsoft");
    EXPECT_NE(microsoft->oauth.scope.find("https://outlook.office.com/SMTP.Send"), std::string::npos);
    EXPECT_NE(microsoft->oauth.scope.find("https://outlook.office.com/IMAP.AccessAsUser.All"), std::string::npos);
    EXPECT_EQ(microsoft->oauth.refreshScope.find("IMAP"), std::string::npos);
    EXPECT_NE(microsoft->imapScope.find("https://outlook.office.com/IMAP.AccessAsUser.All"), std::string::npos);
    EXPECT_EQ(send::findMailProvider("google")->oauth.scope, "https://mail.google.com/");
    EXPECT_TRUE(send::findMailProvider("google")->imapScope.empty());
}

} // namespace
} // namespace quillory::session
