// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/sign_in.h"

#include "text/error.h"

namespace quillory::session {

// ---- password ---------------------------------------------------------------------------------

bool SignIn::passwordNeeded() const {
    // A password is needed only for the Password login with a user name, while the client holds an
    // empty password. An empty user name means no login at all, so nothing is asked.
    return !m_job.userName.empty() && m_job.login == merge::Login::Password && m_client.password().empty();
}

merge::UserMessage SignIn::passwordPrompt() const {
    return {"Password", merge::MessageIcon::Question, "Password for " + m_job.userName + " at " + m_job.hostName + ":"};
}

std::optional<std::string> SignIn::rememberedPassword() {
    // A missing store, an empty user name or a store that is not running gives nothing without
    // touching the store, so only a failing read can throw here.
    if (!m_secretStore || m_job.userName.empty() || !m_secretStore->available()) return std::nullopt;
    return m_secretStore->read(m_job.hostName, m_job.userName);
}

void SignIn::rememberPassword(const std::string& password) {
    if (!m_secretStore) throw Error("no secret store");
    // The entry is written under the same host and user name that rememberedPassword reads.
    m_secretStore->write(m_job.hostName, m_job.userName, password);
}

bool SignIn::supplyPassword(const PasswordSources& sources) {
    if (!passwordNeeded()) return true;
    // The given password comes first; an unset `given` counts as having none.
    std::optional<std::string> password = sources.given ? sources.given() : std::nullopt;
    // After a refused login the remembered password is skipped, since it is likely the one
    // refused. loginAccepted lifts this.
    if (!password && !m_loginRefused) {
        // A store that fails to answer is no reason to stop: the user can still be asked.
        try {
            password = rememberedPassword();
        } catch (const Error& e) {
            // A read failure is only reported, and the user is asked next as if nothing were
            // stored.
            if (sources.storeFailed) sources.storeFailed(e.what());
        }
    }
    if (!password && sources.ask) password = sources.ask(passwordPrompt());
    // When no source had a password, the client is left without one.
    if (!password) return false;
    // Once set, passwordNeeded is false, so a second call returns true at once.
    m_client.setPassword(*password);
    return true;
}

// ---- OAuth2 sign-in ------------------------------------------------------------------------

bool SignIn::oauthLogin() const {
    return m_job.login == merge::Login::OAuth2 && !m_job.userName.empty();
}

bool SignIn::signedIn() const {
    if (!m_tokens || m_tokens->revoked()) return false;
    try {
        // The tokens are compared with the login the job describes now, so a changed user name,
        // client ID, secret, token URL or scope makes them stale. Job settings that cannot be
        // turned into a login throw, and that counts as not signed in.
        const send::OAuthLogin wanted = send::oauthLoginOf(m_job);
        const send::OAuthLogin& held = m_tokens->login();
        return held.userName == wanted.userName && held.clientId == wanted.clientId &&
               held.clientSecret == wanted.clientSecret && held.endpoints.tokenUrl == wanted.endpoints.tokenUrl &&
               held.endpoints.scope == wanted.endpoints.scope;
    } catch (const Error&) {
        return false;
    }
}

merge::UserMessage SignIn::signInPrompt() const {
    std::string provider = "the provider";
    // A provider with no preset keeps the words "the provider".
    if (const send::OAuthPreset* preset = send::findOAuthPreset(m_job.oauthProvider)) provider = preset->name;
    return {"Sign in", merge::MessageIcon::Question,
            "Sign in as " + m_job.userName + " at " + provider +
                " in your web browser? Quillory keeps the sign-in, not your password."};
}

bool SignIn::supplySignIn(const SignInSources& sources) {
    if (!oauthLogin() || signedIn()) return true;
    const send::OAuthLogin login = send::oauthLoginOf(m_job);
    // Stale tokens are dropped before anything can fail, so a failure below leaves none, and
    // prepareClient then refuses to connect.
    m_tokens.reset();
    std::optional<std::string> remembered;
    try {
        if (m_secretStore && m_secretStore->available())
            remembered = m_secretStore->read(send::oauthStoreKey(login), login.userName);
    } catch (const Error& e) {
        if (sources.storeFailed) sources.storeFailed(e.what());
    }
    // An empty stored token counts as none and leads to a new sign-in.
    if (remembered && !remembered->empty()) {
        m_tokens = std::make_shared<send::OAuthTokenSource>(login, *remembered);
        // Records the token as the store holds it, so settle can notice when the provider replaces
        // it.
        m_keptRefreshToken = *remembered;
        return true;
    }
    if (!sources.signIn) return false;
    const std::optional<send::TokenReply> reply = sources.signIn(login);
    if (!reply) return false;
    try {
        // keepSignIn sets the tokens before it can throw. A store failure therefore still leaves a
        // working sign-in for this run, and true is returned.
        keepSignIn(*reply);
    } catch (const Error& e) {
        if (sources.storeFailed) sources.storeFailed(e.what());
    }
    return true;
}

void SignIn::keepSignIn(const send::TokenReply& reply) {
    const send::OAuthLogin login = send::oauthLoginOf(m_job);
    m_tokens = std::make_shared<send::OAuthTokenSource>(login, reply.refreshToken);
    m_tokens->setAccessToken(reply.accessToken, reply.expiresInSeconds);
    // This stays empty unless the write below succeeds. settle writes a replaced token only while
    // it is non-empty, so a sign-in that was not kept stays out of the store.
    m_keptRefreshToken.clear();
    if (reply.refreshToken.empty())
        throw Error("the provider gave no refresh token, so the sign-in lasts until its access token expires");
    if (!m_secretStore || !m_secretStore->available())
        throw Error("no secret store (the desktop's keyring or wallet) is running: the sign-in is kept until "
                    "Quillory closes");
    m_secretStore->write(send::oauthStoreKey(login), login.userName, reply.refreshToken);
    m_keptRefreshToken = reply.refreshToken;
}

void SignIn::forgetSignIn(bool clientInUse) {
    m_tokens.reset();
    m_keptRefreshToken.clear();
    // A client busy with a mailing keeps its current bearer source; prepareClient replaces it on
    // the next start.
    if (!clientInUse) m_client.setBearerSource(nullptr);
    const send::OAuthLogin login = send::oauthLoginOf(m_job);
    if (m_secretStore && m_secretStore->available()) m_secretStore->remove(send::oauthStoreKey(login), login.userName);
}

// ---- around a connection -----------------------------------------------------------------------

void SignIn::prepareClient() {
    if (oauthLogin() && !signedIn()) throw Error("not signed in to the OAuth2 provider as " + m_job.userName);
    // A password login gets no bearer source, so tokens left over from an earlier OAuth2 setting
    // are not used.
    m_client.setBearerSource(oauthLogin() ? m_tokens : nullptr);
}

void SignIn::loginRefused() {
    if (oauthLogin()) {
        // Asked again next time: a token the server refused even when new, or a sign-in the
        // provider no longer honours.
        settle();
        m_tokens.reset();
        m_client.setBearerSource(nullptr);
    } else {
        // Clearing the password makes passwordNeeded true again. The flag keeps supplyPassword
        // from offering the remembered password next.
        m_client.setPassword({});
        m_loginRefused = true;
    }
}

void SignIn::loginAccepted() {
    m_loginRefused = false;
    settle();
}

void SignIn::settle() {
    if (!m_tokens || !m_secretStore) return;
    const send::OAuthLogin& login = m_tokens->login();
    // The store may fail here as anywhere; the tokens in memory still serve this run.
    try {
        if (m_tokens->revoked()) {
            if (m_secretStore->available()) m_secretStore->remove(send::oauthStoreKey(login), login.userName);
            m_keptRefreshToken.clear();
            return;
        }
        const std::string current = m_tokens->refreshToken();
        // A write happens only for a kept sign-in whose token the provider replaced. For example,
        // with "A" kept and "B" now current, B is written and kept; a second call sees them equal
        // and writes nothing.
        if (!m_keptRefreshToken.empty() && current != m_keptRefreshToken && m_secretStore->available()) {
            m_secretStore->write(send::oauthStoreKey(login), login.userName, current);
            m_keptRefreshToken = current;
        }
    } catch (const Error&) {
    }
}

} // namespace quillory::session
