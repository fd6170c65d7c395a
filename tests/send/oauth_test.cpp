// SPDX-License-Identifier: GPL-3.0-or-later
// OAuth2 sign-in: PKCE, the token endpoint's replies, the device grant and the bearer tokens
// of SMTP connections, against a small provider and an SMTP server that trusts only its tokens.

#include "send/oauth.h"

#include "oauth_server_fixture.h"
#include "smtp_server_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quillory::send {
namespace {

using smtptest::OAuthTestServer;

// The first expectation pins pkceChallenge to a known pair. The rest checks makePkcePair: the
// verifier has exactly 43 characters, all from the unpadded base64url alphabet, and the challenge
// is computed from it.
TEST(Pkce, ChallengeIsTheBase64UrlSha256OfTheVerifier) {
    // The worked example of RFC 7636, appendix B.
    EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const PkcePair a = makePkcePair();
    const PkcePair b = makePkcePair();
    EXPECT_EQ(a.verifier.size(), 43u);
    EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(a.challenge, pkceChallenge(a.verifier));
    // Two calls must give different verifiers, so makePkcePair draws a fresh value each time
    // rather than returning a constant.
    EXPECT_NE(a.verifier, b.verifier);
}

// Only top-level fields come back, in input order. Numbers, true and null are returned as their
// literal text. The nested "ext" object is skipped whole, yet the scalars after it are still read,
// and whitespace around the object is accepted.
TEST(TokenReplyJson, TopLevelScalarsAreReadAndNestedValuesSkipped) {
    const auto fields = parseJsonObjectFields(
        R"( {"access_token":"a\/b\u00e9\ud83d\ude00","expires_in": 3599,"ext":{"x":[1,{"y":"z"}]},"ok":true,"n":null} )");
    const std::vector<std::pair<std::string, std::string>> expected{
        {"access_token", "a/b\xC3\xA9\xF0\x9F\x98\x80"}, {"expires_in", "3599"}, {"ok", "true"}, {"n", "null"}};
    EXPECT_EQ(fields, expected);
}

TEST(TokenReplyJson, DamagedRepliesAreRefused) {
    // In order, the cases are: empty input, a top-level array, an unclosed object, a missing
    // value, a missing comma, an unknown escape, a lone high surrogate, text after the object, an
    // unterminated string, and a proxy's HTML error page.
    for (const char* text : {"", "[]", "{", R"({"a":})", R"({"a":"b" "c":1})", R"({"a":"\x"})", R"({"a":"\ud800"})",
                             R"({"a":1} trailing)", R"({"a":"unterminated)", "<html>502 Bad Gateway</html>"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseJsonObjectFields(text), FormatError);
    }
    // The brackets balance, yet 101 levels of nesting (the object plus 100 arrays) must be
    // refused, so the parser enforces a depth limit no deeper than that.
    std::string deep = R"({"a":)" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_THROW(parseJsonObjectFields(deep), FormatError);
}

TEST(OAuthEndpointsTest, TokensGoOverHttpsOrToThisMachineOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"https://login.example.com/token", true},
        {"HTTPS://login.example.com/token", true},
        {"http://127.0.0.1:8080/token", true},
        {"http://localhost/token", true},
        {"http://[::1]:9/t", true},
        {"http://login.example.com/token", false},
        {"http://127.0.0.1.example.com/token", false},
        {"ftp://x/", false},
        {"https://", false},
        // The loopback is the whole host, with at most a port after it.
        {"http://127.0.0.1", true},
        {"http://localhost:8080", true},
        {"HTTP://LocalHost:8080/token", true},
        {"http://[::1]/token", true},
        {"http://localhost.evil.example", false},
        {"http://localhost@evil.example", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://localhost.evil.example/token", false},
        {"http://localhost.evil.example:80/token", false},
        {"http://127.0.0.1@evil.example/token", false},
        {"http://127.0.0.1:80@evil.example/token", false},
        {"http://localhost:@evil.example/token", false},
        {"http://localhost:8080.evil.example/token", false},
        {"http://[::1].evil.example/token", false},
        {"http://127.0.0.10/token", false},
        {"http://localhost?x=/", false},
        {"http://localhost:123456/token", false},
    };
    for (const auto& [url, safe] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(isSafeEndpoint(url), safe);
    }
    // The test fails on a NetworkError, so postForm must refuse these URLs with another Error kind
    // before any network attempt. Its text names the endpoint as given.
    for (const char* url : {"http://login.example.com/token", "http://localhost.evil.example/token"}) {
        SCOPED_TRACE(url);
        try {
            postForm(url, {{"a", "b"}}, 5);
            ADD_FAILURE() << "posted";
        } catch (const NetworkError& e) {
            ADD_FAILURE() << e.what();
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "the OAuth2 endpoint " + std::string(url) +
                          " is neither an https address nor http to this machine (127.0.0.1, [::1] or localhost): "
                          "tokens would travel unencrypted");
        }
    }
}

// The secret's entry uses the login's store key as its host and an empty user name. It exists only
// when oauthLoginOf can build a login: a preset provider or a typed token URL, plus a client id.
TEST(OAuthEndpointsTest, TheClientSecretIsFiledBesideTheRefreshTokensOfItsApplication) {
    merge::Job job;
    job.userName = "alice@example.com";
    job.oauthClientId = "app-1";
    job.oauthProvider = "google";
    const std::optional<SecretEntry> entry = oauthClientSecretEntry(job);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->host, oauthStoreKey(oauthLoginOf(job)));
    EXPECT_EQ(entry->userName, "");
    job.oauthProvider = "other"; // no token URL typed in: no application to file it under
    EXPECT_FALSE(oauthClientSecretEntry(job).has_value());
    job.oauthTokenUrl = "https://id.example.org/token";
    EXPECT_EQ(oauthClientSecretEntry(job)->host, oauthStoreKey(oauthLoginOf(job)));
    // Even with a token URL present, clearing the client id leaves no application, so no entry is
    // made.
    job.oauthClientId.clear();
    EXPECT_FALSE(oauthClientSecretEntry(job).has_value());
}

// The "google" preset supplies the token URL itself. "other" needs a typed one. In every case a
// missing client id makes oauthLoginOf throw.
TEST(OAuthEndpointsTest, PresetsAndTypedEndpointsMakeALogin) {
    merge::Job job;
    job.userName = "alice@example.com";
    job.oauthClientId = "app-1";
    job.oauthProvider = "google";
    EXPECT_EQ(oauthLoginOf(job).endpoints.tokenUrl, "https://oauth2.googleapis.com/token");
    job.oauthProvider = "other";
    EXPECT_THROW(oauthLoginOf(job), Error); // no token URL typed in
    job.oauthTokenUrl = "https://id.example.org/token";
    EXPECT_EQ(oauthLoginOf(job).endpoints.tokenUrl, "https://id.example.org/token");
    job.oauthClientId.clear();
    EXPECT_THROW(oauthLoginOf(job), Error);
}

// A clock the test moves.
struct FakeClock {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    // The returned lambda captures this and reads now on each call. Advancing now moves the
    // source's clock, and the FakeClock must outlive every source given this function.
    OAuthTokenSource::Clock function() {
        return [this] { return now; };
    }
};

class OAuthSmtpTest : public ::testing::Test {
protected:
    // Signs in with the device grant, the test approving the code as the user would.
    TokenReply deviceSignIn(OAuthTestServer& server, const std::string& user) {
        const OAuthLogin login = server.login(user);
        const DeviceAuthorization device = startDeviceAuthorization(login);
        // awaitDeviceToken calls the callback before each poll, and returning true keeps it
        // waiting. Approving during the second call therefore lets the second poll succeed, which
        // the count of exactly two device_code posts confirms.
        int waits = 0;
        const auto reply = awaitDeviceToken(login, device, [&](std::chrono::seconds) {
            // The first poll finds the sign-in pending; the user approves before the second.
            if (++waits == 2) {
                EXPECT_TRUE(server.approve(device.userCode));
            }
            return true;
        });
        EXPECT_TRUE(reply.has_value());
        EXPECT_EQ(server.count("POST /token urn:ietf:params:oauth:grant-type:device_code"), 2);
        return *reply;
    }

    // The client is only configured here; no connection opens until the first send. Callers may
    // share one source between clients.
    std::unique_ptr<SmtpClient> client(OAuthTestServer& server, std::shared_ptr<BearerSource> source,
                                       const std::string& user) {
        auto c = std::make_unique<SmtpClient>();
        c->setHost("127.0.0.1");
        c->setPort(server.smtpPort());
        c->setUserName(user);
        c->setAllowPlainLogin(true); // the test server has no TLS
        c->setBearerSource(std::move(source));
        return c;
    }

    // server.messages() records the login name for each accepted message, so the fixed sender and
    // recipient do not affect what is checked.
    void sendOne(SmtpClient& c) { c.sendRaw("alice@example.com", {"bob@example.com"}, "Subject: hi\r\n\r\nhello\r\n"); }
};

// setAccessToken gives the source a token that is still fresh, so no refresh request is made. Both
// sends reuse the client's single connection, which authenticates only once.
TEST_F(OAuthSmtpTest, DeviceSignInGivesTokensTheServerAccepts) {
    OAuthTestServer server;
    const TokenReply reply = deviceSignIn(server, "someone");
    EXPECT_FALSE(reply.refreshToken.empty());
    auto source = std::make_shared<OAuthTokenSource>(server.login("someone"), reply.refreshToken);
    source->setAccessToken(reply.accessToken, reply.expiresInSeconds);
    auto c = client(server, source, "someone");
    sendOne(*c);
    sendOne(*c);
    EXPECT_EQ(server.messages(), (std::vector<std::string>{"someone", "someone"}));
    EXPECT_EQ(server.count("SMTP AUTH accepted"), 1); // one connection, one login
    EXPECT_EQ(server.count("POST /token refresh_token"), 0);
}

TEST_F(OAuthSmtpTest, AnAccessTokenNearItsExpiryIsRefreshedBeforeTheLogin) {
    OAuthTestServer server;
    const TokenReply reply = deviceSignIn(server, "someone");
    FakeClock clock;
    auto source = std::make_shared<OAuthTokenSource>(server.login("someone"), reply.refreshToken, clock.function());
    source->setAccessToken(reply.accessToken, 3600);
    auto c = client(server, source, "someone");
    sendOne(*c);
    // An hour on, the provider no longer honours the first token; the client knows by the clock.
    // The open connection has logged in already and needs no token; the next login (another
    // connection of the mailing, sharing the source) gets a fresh one.
    clock.now += std::chrono::seconds(3600) - OAuthTokenSource::refreshMargin;
    server.control("revoke-access");
    // The open connection authenticated earlier, so this send needs no token and causes no
    // refresh.
    sendOne(*c);
    EXPECT_EQ(server.count("POST /token refresh_token"), 0);
    // The second client shares the source, so its login refreshes before AUTH. That is why no
    // refusal is counted and exactly one refresh happens.
    auto second = client(server, source, "someone");
    sendOne(*second);
    EXPECT_EQ(server.messages().size(), 3u);
    EXPECT_EQ(server.count("POST /token refresh_token"), 1);
    EXPECT_EQ(server.count("SMTP AUTH refused"), 0);
}

// The clock still says the token is valid, so the first AUTH is refused. The client then refreshes
// once, logs in again on the same attempt, and sends the message a single time.
TEST_F(OAuthSmtpTest, ARefusedTokenIsRenewedOnceAndTheMessageGoesOnce) {
    OAuthTestServer server;
    const TokenReply reply = deviceSignIn(server, "someone");
    auto source = std::make_shared<OAuthTokenSource>(server.login("someone"), reply.refreshToken);
    source->setAccessToken(reply.accessToken, 3600);
    // Revoked early, although its expiry is far off: only the server's refusal tells.
    server.control("revoke-access");
    auto c = client(server, source, "someone");
    sendOne(*c);
    EXPECT_EQ(server.messages().size(), 1u);
    EXPECT_EQ(server.count("SMTP AUTH refused"), 1);
    EXPECT_EQ(server.count("POST /token refresh_token"), 1);
    EXPECT_EQ(server.count("SMTP AUTH accepted"), 1);
}

TEST_F(OAuthSmtpTest, ARevokedSignInStopsWithAMessageSayingToSignInAgain) {
    OAuthTestServer server;
    const TokenReply reply = deviceSignIn(server, "someone");
    auto source = std::make_shared<OAuthTokenSource>(server.login("someone"), reply.refreshToken);
    source->setAccessToken(reply.accessToken, 3600);
    server.control("revoke-access");
    // With the refresh token also revoked, the one refresh attempt ends with invalid_grant. That
    // error becomes a SessionRefused marked as a login refusal, worded to ask for a new sign-in.
    server.control("revoke-refresh");
    auto c = client(server, source, "someone");
    try {
        sendOne(*c);
        FAIL() << "the message went out";
    } catch (const SessionRefused& e) {
        EXPECT_TRUE(e.loginRefused());
        EXPECT_EQ(std::string(e.what()), "the OAuth2 sign-in of someone is no longer valid (invalid_grant: test "
                                         "provider: invalid_grant): it has expired or was revoked, so sign in again");
    }
    // The source remembers the revocation. Later calls to refreshed() throw at once, which keeps
    // the provider's refresh count at one.
    EXPECT_TRUE(source->revoked());
    EXPECT_TRUE(server.messages().empty());
    // A second connection does not ask the provider again.
    EXPECT_THROW(source->refreshed(), SessionRefused);
    EXPECT_EQ(server.count("POST /token refresh_token"), 1);
}

TEST_F(OAuthSmtpTest, ARotatedRefreshTokenReplacesTheOldOne) {
    OAuthTestServer server({.rotateRefreshTokens = true});
    const TokenReply reply = deviceSignIn(server, "someone");
    OAuthTokenSource source(server.login("someone"), reply.refreshToken);
    // No access token was set, so bearer() has to refresh. The provider rotates refresh tokens, so
    // the reply's new refresh token replaces the stored one, and the old one is refused from then
    // on.
    const std::string first = source.bearer();
    EXPECT_NE(source.refreshToken(), reply.refreshToken);
    EXPECT_NE(source.refreshed(), first); // the new refresh token works; the old one is gone
    EXPECT_THROW(refreshAccessToken(server.login("someone"), reply.refreshToken), SessionRefused);
}

// The plain server offers only password login. A client with a bearer source fails with its own
// message instead of falling back, and it never fetches a token.
TEST_F(OAuthSmtpTest, AServerWithoutXoauth2IsNamedAsSuch) {
    smtptest::SmtpTestServer plain({.auth = "someone:secret"});
    OAuthTestServer server;
    auto source = std::make_shared<OAuthTokenSource>(server.login("someone"), "unused");
    source->setAccessToken("token", 3600);
    SmtpClient c;
    c.setHost(plain.host());
    c.setPort(plain.port());
    c.setUserName("someone");
    c.setAllowPlainLogin(true);
    c.setBearerSource(source);
    try {
        sendOne(c);
        FAIL() << "the message went out";
    } catch (const SessionRefused& e) {
        EXPECT_EQ(std::string(e.what()),
                  "the server does not offer OAuth2 login (AUTH XOAUTH2): choose the password login");
    }
    EXPECT_EQ(server.count("POST /token refresh_token"), 0);
}

TEST_F(OAuthSmtpTest, AServerWithoutTlsIsRefusedBeforeTheTokenGoesOut) {
    OAuthTestServer server;
    auto source = std::make_shared<OAuthTokenSource>(server.login("alice@example.com"), "unused");
    source->setAccessToken("token", 3600);
    auto c = client(server, source, "alice@example.com");
    // When STARTTLS is missing and plain login is not allowed, the client stops before sending any
    // AUTH. The server therefore counts neither an accepted nor a refused login.
    c->setAllowPlainLogin(false);
    try {
        sendOne(*c);
        FAIL() << "the message went out";
    } catch (const SessionRefused& e) {
        EXPECT_EQ(std::string(e.what()),
                  "the server does not offer STARTTLS, so the token would travel unencrypted: choose SSL/TLS if the "
                  "server supports it, or turn on \"Allow login without encryption\" (only for a relay on a network "
                  "you trust)");
    }
    EXPECT_EQ(server.count("SMTP AUTH accepted") + server.count("SMTP AUTH refused"), 0);
    EXPECT_TRUE(server.messages().empty());
}

// The provider's interval starts at one second, and slow_down raises it by five seconds for every
// later wait. Trace: wait 1, poll answered slow_down, wait 6, poll answered pending, wait 6 with
// approval, poll answered with tokens. That makes three waits and three polls.
TEST_F(OAuthSmtpTest, APollAnsweredSlowDownMakesEveryLaterPollFiveSecondsLater) {
    OAuthTestServer server;
    const OAuthLogin login = server.login("someone");
    const DeviceAuthorization device = startDeviceAuthorization(login);
    ASSERT_EQ(device.intervalSeconds, 1);
    server.control("slow-down");
    std::vector<std::chrono::seconds> waits;
    // The callback receives the wait length and records it instead of sleeping, so the test runs
    // without real delays.
    const auto reply = awaitDeviceToken(login, device, [&](std::chrono::seconds wait) {
        waits.push_back(wait);
        // The first poll is told to slow down, the second finds the sign-in pending.
        if (waits.size() == 3) {
            EXPECT_TRUE(server.approve(device.userCode));
        }
        return true;
    });
    EXPECT_TRUE(reply.has_value());
    using std::chrono::seconds;
    EXPECT_EQ(waits, (std::vector<seconds>{seconds(1), seconds(6), seconds(6)}));
    EXPECT_EQ(server.count("POST /token urn:ietf:params:oauth:grant-type:device_code"), 3);
}

// An unknown client id is refused when the sign-in starts. The NetworkError carries the provider's
// error code and description.
TEST_F(OAuthSmtpTest, TheDeviceGrantEndsOnRefusalAndWhenTheUserGivesUp) {
    OAuthTestServer server;
    OAuthLogin wrongApp = server.login("someone");
    wrongApp.clientId = "unknown-app";
    try {
        startDeviceAuthorization(wrongApp);
        FAIL();
    } catch (const NetworkError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "the provider refused the device sign-in: invalid_client: test provider: invalid_client");
    }
    const DeviceAuthorization device = startDeviceAuthorization(server.login("someone"));
    // A callback returning false ends the wait with an empty optional rather than an exception.
    EXPECT_FALSE(awaitDeviceToken(server.login("someone"), device, [](std::chrono::seconds) { return false; }));
}

} // namespace
} // namespace quillory::send
