// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// OAuth2 sign-in for SMTP (XOAUTH2): the providers' endpoints, the PKCE pair, the token
// endpoint's grants (refresh token, device authorization) over libcurl, and the source of
// bearer tokens that SMTP connections ask before each exchange. The authorization code grant
// with the browser belongs to the window; everything after it is here, so both programs share
// it. Tokens live in memory only: the refresh token is the caller's to keep in the secret store.

#include "send/smtp_client.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::send {

struct OAuthEndpoints {
    std::string authorizationUrl;
    std::string tokenUrl;
    std::string deviceUrl; // the device authorization endpoint; empty: the provider has none
    std::string scope;     // blank-separated; what a sign-in asks for (SMTP and the mailbox)
    // What a refresh asks for, where the provider gives each server its own token: a sign-in
    // from before the mailbox was part of it still renews SMTP's. Empty: the scope.
    std::string refreshScope = {};
};

// A mail provider: its servers, and its OAuth2 endpoints where it offers OAuth2 sign-in. The one
// table of providers both the SMTP login and the mailbox read.
struct MailProvider {
    std::string_view word; // as the settings file and the command line spell it
    std::string_view name; // as the window shows it
    std::string_view smtpHost;
    int smtpPort = 587;
    Security security = Security::StartTls;
    std::string_view otherSmtpHost; // a second name of its SMTP server; empty: none
    std::string_view imapHost;      // IMAP over SSL/TLS
    int imapPort = 993;
    OAuthEndpoints oauth; // no token URL: no OAuth2 sign-in
    // The refresh scope of a token for IMAP where it differs from SMTP's; empty: SMTP's token serves.
    std::string_view imapScope = {};
};
const std::vector<MailProvider>& mailProviders();
const MailProvider* findMailProvider(std::string_view word);
// The provider whose SMTP server this is (names compared without case); none: not a known one.
const MailProvider* providerOfSmtpHost(std::string_view host);

// A provider the user picks by name for OAuth2; "other" types its endpoints in. Those of
// mailProviders() that offer it.
struct OAuthPreset {
    std::string_view word;
    std::string_view name;
    OAuthEndpoints endpoints;
    std::string_view smtpHost;
    int smtpPort = 587;
    Security security = Security::StartTls;
};

inline constexpr std::string_view otherProviderWord = "other";
const std::vector<OAuthPreset>& oauthPresets();
const OAuthPreset* findOAuthPreset(std::string_view word);

// Everything a sign-in needs: the endpoints, the client ID of the user's registered
// application and the account. Resolved from the job's fields by oauthLoginOf.
struct OAuthLogin {
    OAuthEndpoints endpoints;
    std::string clientId;
    // Only where the provider asks for one even from an installed program (Google's desktop
    // clients); such a secret is not a secret, and empty means none is sent.
    std::string clientSecret;
    std::string userName;
};

// The job's provider, endpoints and client ID as a login; throws Error naming what is missing.
OAuthLogin oauthLoginOf(const merge::Job& job);

// The "host" under which the refresh token is filed in the secret store, beside (never in
// place of) a password for the SMTP host: one entry per token endpoint, application and user.
std::string oauthStoreKey(const OAuthLogin& login);

// The entry of the secret store that keeps the client secret of the job's application, for both
// programs: beside the refresh tokens of its users (the same "host" as oauthStoreKey) under an
// empty user name. nullopt while the job names no application (no client ID or token URL).
struct SecretEntry {
    std::string host;
    std::string userName;
};
std::optional<SecretEntry> oauthClientSecretEntry(const merge::Job& job);

// RFC 7636: a random verifier (43 characters of base64url) and its S256 challenge.
struct PkcePair {
    std::string verifier;
    std::string challenge;
};
PkcePair makePkcePair();
std::string pkceChallenge(std::string_view verifier);

// The fields of a token endpoint's JSON reply that matter here.
struct TokenReply {
    std::string accessToken;
    std::string refreshToken; // empty: the old one stays valid
    long expiresInSeconds = 3600;
};

// The provider refused the refresh token (expired, revoked, or the password changed): only a
// new sign-in helps. The message says so in the user's words.
std::string signInAgainMessage(const std::string& userName, const std::string& reason);

// An https address, or plain http to this machine only: "http://" then exactly 127.0.0.1,
// [::1] or localhost, an optional ":port", then "/" or the end.
bool isSafeEndpoint(std::string_view url);
// The refusal of an endpoint that is not safe; `what` would travel ("tokens", "the sign-in").
std::string unsafeEndpointMessage(std::string_view url, std::string_view what);

// One POST of form fields to a token or device endpoint; `timeoutSeconds` bounds the whole
// exchange. Throws NetworkError when no JSON reply came back; returns the HTTP status and the
// reply's top-level string and number fields (numbers as their text).
struct EndpointReply {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string field(std::string_view name) const;
};
EndpointReply postForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form,
                       long timeoutSeconds);

// The top-level string, number and boolean fields of a JSON object; nested values are skipped.
// Throws FormatError when the text is no JSON object.
std::vector<std::pair<std::string, std::string>> parseJsonObjectFields(std::string_view json);

// grant_type=refresh_token. Throws SessionRefused(loginRefused) with signInAgainMessage when
// the provider answers invalid_grant, NetworkError for anything else.
TokenReply refreshAccessToken(const OAuthLogin& login, const std::string& refreshToken, long timeoutSeconds = 30);

// RFC 8628, the device authorization grant.
struct DeviceAuthorization {
    std::string deviceCode;
    std::string userCode;
    std::string verificationUri;
    std::string verificationUriComplete; // may be empty
    long expiresInSeconds = 900;
    long intervalSeconds = 5;
};
DeviceAuthorization startDeviceAuthorization(const OAuthLogin& login, long timeoutSeconds = 30);
// Polls the token endpoint until the user approved or refused, or the code expired. `wait`
// sleeps for the given time and returns false when the user gave up (nothing is returned then).
std::optional<TokenReply> awaitDeviceToken(const OAuthLogin& login, const DeviceAuthorization& device,
                                           const std::function<bool(std::chrono::seconds)>& wait,
                                           long timeoutSeconds = 30);

// Access tokens for the SMTP connections of one login, refreshed before they expire. Shared by
// a mailing's connections, which ask from their own threads.
class OAuthTokenSource final : public BearerSource {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Refreshed this long before the provider's expiry: a message may take a while to go out.
    static constexpr std::chrono::seconds refreshMargin{300};

    OAuthTokenSource(OAuthLogin login, std::string refreshToken, Clock clock = &std::chrono::steady_clock::now);

    // A token from a sign-in that just happened, used until it nears its expiry.
    void setAccessToken(std::string token, long expiresInSeconds);

    std::string bearer() override;
    std::string refreshed() override;

    // The refresh token now in force: a provider may hand out a new one with each refresh,
    // and the old one then stops working. The owner writes it back to the secret store.
    std::string refreshToken() const;
    // The provider refused the refresh token: the stored one is to be forgotten.
    bool revoked() const;
    const OAuthLogin& login() const { return m_login; }

private:
    std::string refreshLocked();

    OAuthLogin m_login;
    Clock m_clock;
    mutable std::mutex m_mutex;
    std::string m_refreshToken;
    std::string m_accessToken;
    std::chrono::steady_clock::time_point m_expires{};
    bool m_revoked = false;
};

} // namespace quillory::send
