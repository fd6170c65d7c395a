// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How the program logs in to the user's own mailbox (bounces, the Sent copy, the test message
// read back): the account the settings describe, with the secret it needs. The window and the
// command-line tool supply where a password comes from; this decides the order.
//
// The secret is a password (given for the run, remembered in the secret store, or asked for), or,
// where the mailbox is the same account at the same provider as the job's OAuth2 SMTP login, an
// access token of that sign-in (XOAUTH2): one sign-in covers both servers.

#include "app/secret_store.h"
#include "app/settings.h"
#include "mailbox/imap_account.h"
#include "merge/job.h"
#include "send/oauth.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillory::session {

struct MailboxLoginSources {
    // A password handed to the program for this run (the command line's environment): first.
    std::function<std::optional<std::string>()> given;
    // Asks the user with this prompt, last; nothing when the user gave up or nobody can answer.
    std::function<std::optional<std::string>(const std::string& prompt)> ask;
    // The remembered password could not be read, for this reason; the user is asked instead.
    std::function<void(const std::string& reason)> storeFailed;
    // A new OAuth2 sign-in (asking the user first) when the job's sign-in is missing or does not
    // let the program read the inbox; nothing when the user gave up. Unset: none is started, and
    // ready() says how to sign in.
    std::function<std::optional<send::TokenReply>(const send::OAuthLogin& login)> signIn;
};

class MailboxLogin final {
public:
    // `smtpUser` is the job's SMTP user name, the mailbox's when the settings name none. The store
    // (may be null: nothing remembered) must outlive this object.
    MailboxLogin(const app::Settings& settings, std::string smtpUser, app::SecretStore* store = nullptr);
    // The same, from the job: its OAuth2 sign-in also serves the mailbox where that is the same
    // account at the same provider (or at the provider the user typed in, "other").
    MailboxLogin(const app::Settings& settings, const merge::Job& job, app::SecretStore* store = nullptr);

    // The access tokens of the job's sign-in that this run already holds (the window's session):
    // taken before the secret store's refresh token, which may not be there (no store running).
    void useSignIn(std::shared_ptr<send::OAuthTokenSource> tokens);

    // The account as set, without a secret: an empty host means the mailbox is off.
    const mailbox::ImapAccount& account() const { return m_account; }
    mailbox::ImapAccount& account() { return m_account; }
    bool isSet() const { return !m_account.host.empty(); }

    // The mailbox logs in with the job's OAuth2 sign-in (XOAUTH2) rather than a password.
    bool oauth() const;
    // The sign-in the mailbox asks for when it needs a new one: the job's, with the whole scope.
    std::optional<send::OAuthLogin> signInLogin() const;

    // The account with its secret: the one found before in this run, else the given one, the
    // remembered one, or the answer to the prompt; for an OAuth2 login a current access token
    // (which may take a request to the provider). Nothing when the user gave up. Throws Error
    // when the account is not set up (no host or no user name), saying what is missing, and
    // when the sign-in is missing or does not cover the inbox, saying how to sign in again;
    // NetworkError when the provider cannot be reached.
    std::optional<mailbox::ImapAccount> ready(const MailboxLoginSources& sources);

    // A secret is at hand without asking anyone: a password given or found earlier in this run
    // or remembered, or a sign-in. Reads the secret store but not the network, so that ready()
    // with no sources then needs the network only (and may run on another thread).
    bool secretAtHand(const MailboxLoginSources& sources);

    // The server refused the secret last handed out: it is not offered again in this run, and a
    // remembered password is forgotten (the Mailbox page takes a new one).
    void refused();

    // ---- the remembered password, for the Mailbox page ---------------------------------------
    // Where the mailbox's password is filed in the secret store: apart from the SMTP passwords.
    static std::string storeHost(const std::string& imapHost);
    // Nothing without a user name, a running store or an entry. Throw Error when the store fails.
    std::optional<std::string> rememberedPassword();
    void rememberPassword(const std::string& password);
    void forgetPassword();

    // After the mailbox was used: a refresh token the provider replaced goes to the store.
    void settle();

private:
    std::optional<std::string> readRemembered();
    // The mailbox's token source from the run's sign-in or the store; false: neither has one.
    bool prepareTokens(const MailboxLoginSources& sources);
    void keepSignIn(const send::TokenReply& reply, const MailboxLoginSources& sources);
    // Nothing: the user gave up a new sign-in.
    std::optional<std::string> accessToken(const MailboxLoginSources& sources);

    mailbox::ImapAccount m_account;
    app::SecretStore* m_store = nullptr;
    std::string m_password;            // found earlier in this run
    bool m_passwordRemembered = false; // m_password came from the store
    bool m_refused = false;            // a password was refused: only the user's answer is taken now

    // The job's OAuth2 sign-in, when it has one.
    std::optional<send::OAuthLogin> m_jobLogin;
    std::string m_provider;                           // the job's provider word
    std::shared_ptr<send::OAuthTokenSource> m_live;   // the run's own tokens of the job's sign-in
    std::shared_ptr<send::OAuthTokenSource> m_tokens; // the mailbox's
    std::string m_keptRefreshToken;                   // as the store holds it; empty: not from the store
    bool m_tokenRefused = false;                      // the IMAP server refused a token: a new sign-in only
};

} // namespace quillory::session
