// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/mailbox_login.h"

#include "send/smtp_client.h"
#include "text/code_page.h"
#include "text/error.h"

namespace quillory::session {

namespace {

// Equal lengths plus a case-insensitive prefix match make this an ASCII case-insensitive equality
// test, so "IMAP.Example.org" matches "imap.example.org".
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::startsWithAsciiCaseInsensitive(a, b);
}

std::string inboxSignInMessage(const std::string& user, const std::string& why) {
    return "The OAuth2 sign-in of " + user + " does not let Quillory read your inbox (" + why +
           "): sign in again to let Quillory read your inbox. The log window's Check for bounces signs in; "
           "on the command line, quillory-cli login does.";
}

} // namespace

MailboxLogin::MailboxLogin(const app::Settings& settings, std::string smtpUser, app::SecretStore* store)
    : m_account(mailbox::accountFromSettings(settings, smtpUser)), m_store(store) {}

// The job's OAuth2 login is taken only for an OAuth2 job with a user name. When oauthLoginOf
// throws, m_jobLogin stays empty, so oauth() is false and the mailbox goes the password way.
MailboxLogin::MailboxLogin(const app::Settings& settings, const merge::Job& job, app::SecretStore* store)
    : MailboxLogin(settings, job.userName, store) {
    if (job.login != merge::Login::OAuth2 || job.userName.empty()) return;
    try {
        m_jobLogin = send::oauthLoginOf(job);
        m_provider = job.oauthProvider;
    } catch (const Error&) {
        // A sign-in that names no application cannot serve SMTP either: the mailbox takes a password.
    }
}

// The sending side's live token source. prepareTokens prefers it to the store while it is not
// revoked.
void MailboxLogin::useSignIn(std::shared_ptr<send::OAuthTokenSource> tokens) {
    m_live = std::move(tokens);
}

// OAuth2 serves the mailbox only when the IMAP user is the sign-in's user. For a known provider,
// the IMAP host must also be that provider's imapHost.
bool MailboxLogin::oauth() const {
    if (!m_jobLogin || !sameName(m_account.user, m_jobLogin->userName)) return false;
    // A known provider's token opens its own IMAP server only; with endpoints typed in ("other")
    // the user's provider is taken to serve the mailbox too.
    if (const send::MailProvider* provider = send::findMailProvider(m_provider))
        return sameName(m_account.host, provider->imapHost);
    return true;
}

std::optional<send::OAuthLogin> MailboxLogin::signInLogin() const {
    return m_jobLogin;
}

// ---- password ---------------------------------------------------------------------------------

std::string MailboxLogin::storeHost(const std::string& imapHost) {
    return "imap://" + imapHost;
}

// Returns nothing without a store, host or user, or when the store is unavailable. A failing read
// throws Error, which ready catches and reports.
std::optional<std::string> MailboxLogin::rememberedPassword() {
    if (!m_store || m_account.host.empty() || m_account.user.empty() || !m_store->available()) return std::nullopt;
    return m_store->read(storeHost(m_account.host), m_account.user);
}

// Unlike forgetPassword, this throws when there is no store.
void MailboxLogin::rememberPassword(const std::string& password) {
    if (!m_store) throw Error("no secret store");
    m_store->write(storeHost(m_account.host), m_account.user, password);
}

void MailboxLogin::forgetPassword() {
    if (m_store && m_store->available()) m_store->remove(storeHost(m_account.host), m_account.user);
}

std::optional<std::string> MailboxLogin::readRemembered() {
    if (auto own = rememberedPassword()) return own;
    // A mailbox on the SMTP server itself, under the same user name, shares its password.
    if (!m_store || !m_store->available()) return std::nullopt;
    return m_store->read(m_account.host, m_account.user);
}

// ---- OAuth2 -----------------------------------------------------------------------------------

bool MailboxLogin::prepareTokens(const MailboxLoginSources& sources) {
    // Tokens once prepared are reused. After refused(), this stays false until keepSignIn clears
    // m_tokenRefused.
    if (m_tokens) return true;
    if (m_tokenRefused) return false;
    // Only reached when oauth() holds, so m_jobLogin is set here.
    send::OAuthLogin login = *m_jobLogin;
    const send::MailProvider* provider = send::findMailProvider(m_provider);
    const bool ownScope = provider && !provider->imapScope.empty();
    // Microsoft gives SMTP and IMAP tokens of their own: the mailbox renews its token for IMAP.
    if (ownScope) login.endpoints.refreshScope = std::string(provider->imapScope);
    if (m_live && !m_live->revoked()) {
        // With an IMAP scope of its own, a separate source renews from the live refresh token for
        // that scope; otherwise the live source itself is shared.
        m_tokens = ownScope ? std::make_shared<send::OAuthTokenSource>(login, m_live->refreshToken()) : m_live;
        return true;
    }
    std::optional<std::string> kept;
    try {
        if (m_store && m_store->available()) kept = m_store->read(send::oauthStoreKey(login), login.userName);
    } catch (const Error& e) {
        if (sources.storeFailed) sources.storeFailed(e.what());
    }
    if (!kept || kept->empty()) return false;
    m_tokens = std::make_shared<send::OAuthTokenSource>(login, *kept);
    // Remembered so that settle can tell when renewal has replaced the refresh token.
    m_keptRefreshToken = *kept;
    return true;
}

void MailboxLogin::keepSignIn(const send::TokenReply& reply, const MailboxLoginSources& sources) {
    send::OAuthLogin login = *m_jobLogin;
    if (const send::MailProvider* provider = send::findMailProvider(m_provider);
        provider && !provider->imapScope.empty())
        login.endpoints.refreshScope = std::string(provider->imapScope);
    // The reply's access token serves at once, with the refresh token kept for renewals.
    m_tokens = std::make_shared<send::OAuthTokenSource>(login, reply.refreshToken);
    m_tokens->setAccessToken(reply.accessToken, reply.expiresInSeconds);
    m_tokenRefused = false;
    // Cleared first, so that settle writes nothing unless the store write below succeeds.
    m_keptRefreshToken.clear();
    if (reply.refreshToken.empty() || !m_store) return;
    // The new sign-in covers SMTP too: it takes the place of the one kept for sending.
    try {
        if (!m_store->available()) return;
        m_store->write(send::oauthStoreKey(login), login.userName, reply.refreshToken);
        m_keptRefreshToken = reply.refreshToken;
    } catch (const Error& e) {
        if (sources.storeFailed) sources.storeFailed(e.what());
    }
}

std::optional<std::string> MailboxLogin::accessToken(const MailboxLoginSources& sources) {
    // Set before the attempt, so the message says why when no token can be had. A refused bearer
    // replaces it with the provider's reason.
    std::string why = m_tokenRefused ? "the IMAP server refused its token" : "no sign-in is kept";
    if (prepareTokens(sources)) {
        try {
            return m_tokens->bearer();
        } catch (const send::SessionRefused& e) {
            // Refused by the provider: revoked, expired, or granted before the inbox was part of it.
            m_tokens.reset();
            why = e.what();
        }
    }
    if (sources.signIn) {
        const std::optional<send::TokenReply> reply = sources.signIn(*m_jobLogin);
        // The sign-in was cancelled: no token, and no error.
        if (!reply) return std::nullopt;
        keepSignIn(*reply, sources);
        return m_tokens->bearer();
    }
    // No way to sign in here (for example, the quiet sources of secretAtHand), so the user is told
    // how to sign in.
    throw Error(inboxSignInMessage(m_jobLogin->userName, why));
}

// Writes a rotated refresh token back to the store once a run is done. Only a token read from or
// written to the store is tracked, so a shared live source is never written from here.
void MailboxLogin::settle() {
    if (!m_tokens || m_keptRefreshToken.empty() || !m_store) return;
    const send::OAuthLogin& login = m_tokens->login();
    try {
        if (m_tokens->revoked()) return; // the window's or the command line's sign-in decides
        const std::string current = m_tokens->refreshToken();
        if (current != m_keptRefreshToken && m_store->available()) {
            m_store->write(send::oauthStoreKey(login), login.userName, current);
            m_keptRefreshToken = current;
        }
    } catch (const Error&) {
        // The token in memory still serves this run; the old one stays in the store.
    }
}

// ---- both ---------------------------------------------------------------------------------------

std::optional<mailbox::ImapAccount> MailboxLogin::ready(const MailboxLoginSources& sources) {
    if (m_account.host.empty())
        throw Error("No mailbox is set up: the IMAP server and user name of your inbox (Options, Mailbox).");
    if (m_account.user.empty()) throw Error("No IMAP user name is set for " + m_account.host + ".");
    mailbox::ImapAccount ready = m_account;
    // With OAuth2, the account carries the access token and an empty password.
    if (oauth()) {
        std::optional<std::string> token = accessToken(sources);
        if (!token) return std::nullopt;
        ready.password.clear();
        ready.accessToken = std::move(*token);
        return ready;
    }
    // The caller's password is tried first, then the remembered one, then the prompt. After a
    // refusal, the given and remembered passwords are passed over, but the user may still be
    // asked.
    if (m_password.empty() && !m_refused && sources.given)
        if (auto given = sources.given(); given && !given->empty()) m_password = *given;
    if (m_password.empty() && !m_refused && m_store) {
        try {
            if (auto kept = readRemembered(); kept && !kept->empty()) {
                m_password = *kept;
                // Marks the password as the store's, so that refused() removes it from the store.
                m_passwordRemembered = true;
            }
        } catch (const Error& e) {
            if (sources.storeFailed) sources.storeFailed(e.what());
        }
    }
    if (m_password.empty() && sources.ask)
        if (auto asked = sources.ask("Password of " + m_account.user + " at " + m_account.host + ":");
            asked && !asked->empty())
            m_password = *asked;
    // No source gave a password, for example when the prompt was cancelled.
    if (m_password.empty()) return std::nullopt;
    ready.password = m_password;
    ready.accessToken.clear();
    return ready;
}

bool MailboxLogin::secretAtHand(const MailboxLoginSources& sources) {
    if (m_account.host.empty() || m_account.user.empty()) return false;
    if (oauth()) return prepareTokens(sources);
    if (!m_password.empty()) return true;
    if (m_refused) return false;
    // Tells whether the secret can be had without prompting: ask and signIn are removed, so ready
    // only uses the given or remembered password. Host and user were checked above, so ready's
    // errors about them cannot arise.
    MailboxLoginSources quiet = sources;
    quiet.ask = nullptr;
    quiet.signIn = nullptr;
    return ready(quiet).has_value();
}

void MailboxLogin::refused() {
    // An OAuth2 refusal drops the tokens, so accessToken turns to sign-in with the IMAP server's
    // refusal as its reason.
    if (oauth()) {
        m_tokens.reset();
        m_tokenRefused = true;
        return;
    }
    // Only a password taken from the store is removed from it. A failure to remove is ignored,
    // since m_refused already keeps that password from being read again.
    if (m_passwordRemembered) {
        try {
            forgetPassword();
        } catch (const Error&) {
            // Not offered again in this run all the same.
        }
    }
    m_password.clear();
    m_passwordRemembered = false;
    m_refused = true;
}

} // namespace quillory::session
