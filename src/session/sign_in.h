// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How the job logs in to its server: with a password, or with an OAuth2 sign-in at a provider.
// Where each comes from (given for the run, remembered in the secret store, asked for, a new
// sign-in), where it is kept, and what a refused login changes for the next attempt. The session
// holds one for its job and client; the window and the command-line tool supply the sources.

#include "app/secret_store.h"
#include "merge/job.h"
#include "merge/user_message.h"
#include "send/oauth.h"
#include "send/smtp_client.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillory::session {

// Where a login's password comes from when the session has none, besides the remembered one.
struct PasswordSources {
    // A password handed to the program for this run (the command line's environment): it
    // comes first. Unset or nothing: there is none.
    std::function<std::optional<std::string>()> given;
    // Asks the user with this prompt, last; nothing when the user gave up or nobody can answer.
    std::function<std::optional<std::string>(const merge::UserMessage& prompt)> ask;
    // The remembered password could not be read, for this reason; the user is asked instead.
    // Unset: the failure goes unmentioned.
    std::function<void(const std::string& reason)> storeFailed;
};

// Where an OAuth2 login's tokens come from when the session has none, besides the remembered
// refresh token.
struct SignInSources {
    // A new sign-in at the provider (the browser, a device code); nothing when the user gave up.
    std::function<std::optional<send::TokenReply>(const send::OAuthLogin& login)> signIn;
    // The remembered sign-in could not be read, or a new one could not be kept, for this reason.
    std::function<void(const std::string& reason)> storeFailed;
};

class SignIn final {
public:
    // The job's login settings and the client that logs in; both must outlive this.
    SignIn(const merge::Job& job, send::SmtpClient& client) : m_job(job), m_client(client) {}

    // Where "Remember password" keeps the passwords, entered under the job's host and user
    // name, and where the refresh tokens are kept; none: nothing is remembered. It must outlive
    // this object's use of it.
    void useSecretStore(app::SecretStore* store) { m_secretStore = store; }

    // ---- password -----------------------------------------------------------------------
    // The login has a user name and the client no password for it yet.
    bool passwordNeeded() const;
    // What the user is asked when the password is needed.
    merge::UserMessage passwordPrompt() const;
    // The remembered password of the job's host and user name; nothing without a user name,
    // a running store or an entry. Throws Error when the store fails.
    std::optional<std::string> rememberedPassword();
    // Keeps the password for the job's host and user name. Throws Error when the store fails.
    void rememberPassword(const std::string& password);
    // Gives the login its password when it needs one: the given one, else the remembered one
    // (unless the server refused the last login: it is the one likely to have been refused),
    // else the user's answer. False when none of them had one.
    bool supplyPassword(const PasswordSources& sources);

    // ---- OAuth2 sign-in -----------------------------------------------------------------
    // The job logs in with OAuth2 (a user name and the OAuth2 login chosen).
    bool oauthLogin() const;
    // The client has tokens for the job's login as it is now set.
    bool signedIn() const;
    // What the user is asked before a new sign-in.
    merge::UserMessage signInPrompt() const;
    // Gives the client a source of access tokens for the job's login: the remembered refresh
    // token (unless the provider refused it), else a new sign-in, whose refresh token is kept in
    // the secret store (or, with no store, for this run only). False when there was neither.
    // Throws Error when the job's provider, endpoints or client ID are not usable.
    bool supplySignIn(const SignInSources& sources);
    // Keeps a new sign-in for the job's login: the refresh token in the secret store (Error
    // when it fails; the tokens are used for this run all the same), the access token at once.
    void keepSignIn(const send::TokenReply& reply);
    // Forgets the job's remembered sign-in and the tokens. The client, while it serves a mailing
    // (`clientInUse`), keeps its token source until the next start replaces it. Throws Error (store).
    void forgetSignIn(bool clientInUse);
    // The access tokens of the job's sign-in this run holds; none before a sign-in. The mailbox
    // logs in with them too.
    std::shared_ptr<send::OAuthTokenSource> tokenSource() const { return oauthLogin() ? m_tokens : nullptr; }

    // ---- around a connection --------------------------------------------------------------
    // Before a mailing connects: the client gets the tokens of an OAuth2 login, or none.
    // Throws Error when an OAuth2 login is not signed in.
    void prepareClient();
    // The server refused the login: a refused password is cleared, so that it is asked for
    // again, and the remembered one is passed over until a login succeeds; a refused sign-in is
    // dropped, so that the next start signs in anew.
    void loginRefused();
    // The server took the login: the remembered password is offered again, and a refresh
    // token the provider replaced meanwhile is kept.
    void loginAccepted();
    // After a run: a refresh token the provider replaced goes to the store, a refused one out of it.
    void settle();

private:
    const merge::Job& m_job;
    send::SmtpClient& m_client;
    app::SecretStore* m_secretStore = nullptr;
    bool m_loginRefused = false; // the last login was refused: the remembered password is not offered
    std::shared_ptr<send::OAuthTokenSource> m_tokens; // the client's bearer source for an OAuth2 login
    std::string m_keptRefreshToken;                   // as the secret store holds it; empty: not kept
};

} // namespace quillory::session
