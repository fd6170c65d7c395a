// SPDX-License-Identifier: GPL-3.0-or-later
// quillory-cli's OAuth2 login: `login` signs in with a device code and keeps the refresh token
// in the secret store, `send --login oauth2` logs in with it, and no token lands in a file.
// The tool runs in this process, so the secret store can be one the test reads.

#include "cli/cli.h"

#include "send/oauth.h"
#include "text/error.h"

#include "oauth_server_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace quillory::cli {
namespace {

// A secret store held in a map keyed by (host, user), so the tests can seed entries before a run
// and inspect them afterwards; it reports itself available on every call.
class MemoryStore final : public app::SecretStore {
public:
    bool available() override { return true; }
    // An unknown (host, user) pair yields nullopt rather than an empty string, so "no entry" and
    // "empty secret" stay distinct.
    std::optional<std::string> read(const std::string& host, const std::string& user) override {
        auto it = entries.find({host, user});
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    // Writing the same pair again overwrites the earlier secret, so one pair never holds two
    // entries.
    void write(const std::string& host, const std::string& user, const std::string& password) override {
        entries[{host, user}] = password;
    }
    // Erasing by key leaves the map unchanged when the pair is absent.
    void remove(const std::string& host, const std::string& user) override { entries.erase({host, user}); }

    std::map<std::pair<std::string, std::string>, std::string> entries;
};

// Reads the whole file as raw bytes, so a token anywhere in it, binary or text, is found; a file
// that cannot be opened reads as an empty string.
std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OAuthCliTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, giving each test its own folder; the grid has two
    // recipient rows and the template fills {{Name}}, both with CRLF line ends.
    OAuthCliTest() {
        char dirTemplate[] = "/tmp/quillory-oauth-cli-XXXXXX";
        if (!mkdtemp(dirTemplate)) throw std::runtime_error("mkdtemp failed");
        m_dir = dirTemplate;
        std::ofstream(m_dir / "grid.csv") << "Email,Name\r\nbob@example.com,Bob\r\ncarol@example.com,Carol\r\n";
        std::ofstream(m_dir / "letter.txt") << "Dear {{Name}},\r\nhello.\r\n";
    }
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    ~OAuthCliTest() override {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string path(const std::string& name) const { return (m_dir / name).string(); }

    // Built on every call, so a test that changes scope between runs changes the options passed to
    // the next run.
    std::vector<std::string> providerOptions() const {
        return {"--provider",   "other",
                "--client-id",  smtptest::OAuthTestServer::clientId,
                "--token-url",  server.url("/token"),
                "--device-url", server.url("/device"),
                "--scope",      scope};
    }
    std::string scope = "smtp";

    // Runs the tool; while `login` waits, the user approves the code it printed.
    int run(std::vector<std::string> args) {
        // Both streams are emptied so that each run's assertions see only that run's output.
        out.str({});
        err.str({});
        bool approved = false;
        Surroundings s{
            .exePath = path("quillory-cli"),
            .userDirs = {path("config/"), path("data/")},
            .out = out,
            .err = err,
            .progressBar = false,
            .catchInterrupt = {},
            .interrupted =
                [&] {
                    // Polled through the interrupt hook while the tool waits: once the output
                    // holds "enter the code ", the text up to the next newline is the code. With
                    // "enter the code ABCD\n" found at position p, the code starts at p + 15 (the
                    // phrase's length) and is 4 characters long. approved becomes true only if the
                    // server accepts the code, so a failed approval is tried again on the next
                    // poll. Returning false means the run is never interrupted.
                    const std::string shown = out.str();
                    const auto at = shown.find("enter the code ");
                    if (!approved && at != std::string::npos) {
                        const std::string code = shown.substr(at + 15, shown.find('\n', at) - at - 15);
                        approved = server.approve(code, "alice@example.com");
                    }
                    return false;
                },
            .interruptedTwice = {},
            .now = [] { return 46000.5; },
            .environmentPassword = {},
            .environmentImapPassword = {},
            .secretStore = &store,
            .askPassword = {},
            .journal = true,
            .logFiles = nullptr,
            .mailingPoint = {},
        };
        // Returns the tool's exit code; out and err then hold what it printed.
        return cli::run(args, s);
    }

    // Signs in as alice with the shared provider options; the approval of the device code happens
    // inside run().
    int login() {
        std::vector<std::string> args{"login", "--user", "alice@example.com"};
        const auto more = providerOptions();
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }

    // A live send of the two-row grid to the test server's SMTP port, authenticating with oauth2
    // and writing its log inside the temporary folder, so the token scan below covers it.
    int send() {
        std::vector<std::string> args{"send",
                                      "--grid",
                                      path("grid.csv"),
                                      "--template",
                                      path("letter.txt"),
                                      "--subject",
                                      "Hello",
                                      "--live",
                                      "--host",
                                      "127.0.0.1",
                                      "--port",
                                      std::to_string(server.smtpPort()),
                                      "--from-address",
                                      "alice@example.com",
                                      "--user",
                                      "alice@example.com",
                                      "--allow-plain-login",
                                      "--log",
                                      path("mail.log"),
                                      "--login",
                                      "oauth2"};
        const auto more = providerOptions();
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }

    // The store host under which the sign-in's refresh token is expected, derived from the
    // server's login for alice.
    std::string storeKey() const { return send::oauthStoreKey(server.login("alice@example.com")); }

    smtptest::OAuthTestServer server;
    MemoryStore store;
    std::ostringstream out, err;
    std::filesystem::path m_dir;
};

TEST_F(OAuthCliTest, LoginKeepsTheSignInInTheStoreAndSendUsesItWithNoTokenInAnyFile) {
    ASSERT_EQ(login(), exitOk) << err.str();
    EXPECT_NE(out.str().find("To sign in as alice@example.com, open " + server.url("/verify") +
                             " in a web browser and enter the code "),
              std::string::npos)
        << out.str();
    // Exactly one store entry after login, under alice and the OAuth key, shows that the sign-in
    // wrote only that one secret.
    ASSERT_EQ(store.entries.size(), 1u);
    EXPECT_EQ(store.entries.begin()->first, std::make_pair(storeKey(), std::string("alice@example.com")));

    ASSERT_EQ(send(), exitOk) << err.str();
    EXPECT_EQ(server.messages(), (std::vector<std::string>{"alice@example.com", "alice@example.com"}));
    // The sign-in kept only its refresh token: the send asked for an access token once.
    EXPECT_EQ(server.count("POST /token refresh_token"), 1);

    const auto tokens = server.tokens();
    ASSERT_EQ(tokens.size(), 3u); // the sign-in's two and the refreshed access token
    int files = 0;
    // Every regular file under the folder is scanned, including the config and data folders, so a
    // token persisted anywhere in them fails the test.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string bytes = readAll(entry.path());
        for (const std::string& token : tokens)
            EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path() << " holds a token";
    }
    EXPECT_GE(files, 3); // the grid, the template and the log at least
    EXPECT_EQ(out.str().find("rt-"), std::string::npos);
    EXPECT_EQ(err.str().find("at-"), std::string::npos);
}

// Without a prior login the send is refused before any message goes out, and the error quotes the
// full login command to run.
TEST_F(OAuthCliTest, SendWithoutASignInSaysHowToSignIn) {
    EXPECT_EQ(send(), exitRefused);
    const std::string command = "quillory-cli login --provider other --client-id quillory-test --user "
                                "alice@example.com --token-url " +
                                server.url("/token") + " --device-url " + server.url("/device") + " --scope ";
    EXPECT_EQ(err.str(), "quillory-cli: not signed in as alice@example.com with OAuth2: run " + command + "smtp\n");
    EXPECT_TRUE(server.messages().empty());

    // A scope of several words comes back as one word of the shell.
    scope = "smtp offline_access";
    // The same send with a two-word scope must quote it, as the expected message below shows.
    EXPECT_EQ(send(), exitRefused);
    EXPECT_EQ(err.str(), "quillory-cli: not signed in as alice@example.com with OAuth2: run " + command +
                             "'smtp offline_access'\n");
}

// The client secret is stored under the entry oauthClientSecretEntry derives from a job carrying
// the same provider, client ID and token URL, so login and send find it without a --client-secret
// option.
TEST_F(OAuthCliTest, TheClientSecretTheWindowKeptInTheStoreGoesWithTheSignIn) {
    merge::Job job; // as the window set it
    job.oauthProvider = "other";
    job.oauthClientId = smtptest::OAuthTestServer::clientId;
    job.oauthTokenUrl = server.url("/token");
    const std::optional<send::SecretEntry> entry = send::oauthClientSecretEntry(job);
    ASSERT_TRUE(entry.has_value());
    store.entries[{entry->host, entry->userName}] = "app-secret";
    ASSERT_EQ(login(), exitOk) << err.str();
    ASSERT_EQ(send(), exitOk) << err.str();
    const std::vector<std::string> sent = server.clientSecrets();
    // Non-empty, so the loop below cannot pass by checking nothing.
    ASSERT_FALSE(sent.empty());
    for (const std::string& line : sent)
        EXPECT_TRUE(line == "/device app-secret" || line == "/token app-secret") << line;
    EXPECT_EQ(server.count("POST /token refresh_token"), 1);

    // One named on the command line goes first.
    std::vector<std::string> args{"login", "--user", "alice@example.com", "--client-secret", "given"};
    const auto more = providerOptions();
    args.insert(args.end(), more.begin(), more.end());
    // A second login with --client-secret given; the last secret the token endpoint received must
    // be the one from the command line, not the stored one.
    ASSERT_EQ(run(args), exitOk) << err.str();
    EXPECT_EQ(server.clientSecrets().back(), "/token given");
}

TEST_F(OAuthCliTest, ARevokedSignInIsForgottenAndTheUserToldToSignInAgain) {
    ASSERT_EQ(login(), exitOk) << err.str();
    server.control("revoke-refresh");
    // The server now rejects the refresh token, so the send ends with exitUnreachable rather than
    // exitRefused.
    EXPECT_EQ(send(), exitUnreachable);
    EXPECT_NE(err.str().find("quillory-cli: the OAuth2 sign-in of alice@example.com is no longer valid (invalid_grant: "
                             "test provider: invalid_grant): it has expired or was revoked, so sign in again with "
                             "quillory-cli login\n"),
              std::string::npos)
        << err.str();
    // The rejected sign-in is removed from the store, and nothing was sent.
    EXPECT_TRUE(store.entries.empty());
    EXPECT_TRUE(server.messages().empty());
    // Signed in again, it sends.
    ASSERT_EQ(login(), exitOk) << err.str();
    EXPECT_EQ(send(), exitOk) << err.str();
    // After a fresh login the same grid sends its two messages.
    EXPECT_EQ(server.messages().size(), 2u);
}

// Each case must end with exitRefused and exactly the message shown: an unknown provider, a
// missing client ID, and plain http to a host that is not this machine, including one that only
// begins with "localhost".
TEST_F(OAuthCliTest, LoginRefusesWhatCannotWork) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"login", "--provider", "yahoo"},
         "quillory-cli: --provider takes microsoft, google or other, not \"yahoo\"\n"
         "Try 'quillory-cli --help'.\n"},
        {{"login", "--provider", "google", "--user", "a@example.com"},
         "quillory-cli: OAuth2 sign-in needs the client ID of the application registered with the provider\n"},
        {{"login", "--client-id", "x", "--user", "a@example.com", "--token-url", "http://id.example.com/token",
          "--device-url", "http://id.example.com/device"},
         "quillory-cli: the OAuth2 endpoint http://id.example.com/device is neither an https address nor http to "
         "this machine (127.0.0.1, [::1] or localhost): tokens would travel unencrypted\n"},
        {{"login", "--client-id", "x", "--user", "a@example.com", "--token-url", "http://localhost.evil.example/token",
          "--device-url", "http://localhost.evil.example/device"},
         "quillory-cli: the OAuth2 endpoint http://localhost.evil.example/device is neither an https address nor "
         "http to this machine (127.0.0.1, [::1] or localhost): tokens would travel unencrypted\n"},
    };
    for (const auto& [args, message] : cases) {
        // The last argument tells the cases apart in a failure report.
        SCOPED_TRACE(args.back());
        EXPECT_EQ(run(args), exitRefused);
        EXPECT_EQ(err.str(), message);
    }
    // No refused login may leave anything in the store.
    EXPECT_TRUE(store.entries.empty());
}

} // namespace
} // namespace quillory::cli
