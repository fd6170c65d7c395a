// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop's secret store as the window and quillory-cli use it, against a real Secret Service.

#include "smtp_server_fixture.h"
#include "text/error.h"
#include "secret_store/keychain_store.h"

#include "cli_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace quillory::clitest;
using quillory::smtptest::SmtpTestServer;
using quillory::secret_store::KeychainStore;

class KeychainStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!store.available())
            GTEST_SKIP() << "no secret store is running on the session bus (run_with_keyring.sh starts one where "
                            "dbus-run-session and gnome-keyring-daemon are installed)";
    }
    KeychainStore store;
};

TEST_F(KeychainStoreTest, KeepsReplacesAndRemovesOneEntryPerHostAndUser) {
    const std::string user = "Jos\xE9";                   // code-page text, as the window hands it over
    const std::string password = "p\xC3\xA4ss \x01 word"; // bytes kept exactly, whatever they are
    EXPECT_EQ(store.read("mail.example.org", user), std::nullopt);

    store.write("Mail.Example.ORG", user, password);
    store.write("mail.example.org", "ann", "ann-pw");
    store.write("smtp.example.net", user, "other-host-pw");
    EXPECT_EQ(store.read("mail.example.org", user), password); // the host's case makes no difference
    EXPECT_EQ(store.read("mail.example.org", "ann"), "ann-pw");
    EXPECT_EQ(store.read("smtp.example.net", user), "other-host-pw");

    // A second store object, as the command-line tool would have, reads what the first wrote.
    KeychainStore other;
    store.write("mail.example.org", user, "changed");
    EXPECT_EQ(other.read("mail.example.org", user), "changed");

    other.remove("mail.example.org", user);
    EXPECT_EQ(store.read("mail.example.org", user), std::nullopt);
    EXPECT_EQ(store.read("mail.example.org", "ann"), "ann-pw");
    EXPECT_NO_THROW(store.remove("mail.example.org", user)); // gone already
    store.remove("mail.example.org", "ann");
    store.remove("smtp.example.net", user);
}

TEST_F(KeychainStoreTest, TheCommandLineToolLogsInWithTheSavedPasswordUnlessTheEnvironmentGivesOne) {
    SmtpTestServer server({.tls = "starttls", .auth = "news:Pa55-word"});
    Scratch scratch;
    const std::string logPath = scratch.path("mailings.log");
    const std::string settings = scratch.write(
        "settings.ini", "[SMTP]\r\nHost Name=" + server.host() + "\r\nHost Port=" + std::to_string(server.port()) +
                            "\r\n[MAIL]\r\nFrom Name=Quillory Test\r\nFrom Address=news@example.com\r\n");
    const std::vector<std::string> args = {"send",     dataDir + "/cli_three_recipients.dor",
                                           "--live",   "--settings",
                                           settings,   "--log",
                                           logPath,    "--security",
                                           "starttls", "--user",
                                           "news",     "--no-verify"};
    store.write(server.host(), "news", "Pa55-word");
    ::unsetenv("QUILLORY_SMTP_PASSWORD");

    const RunResult saved = runCli(args); // standard input is no terminal: nothing could be asked
    EXPECT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_EQ(server.messages().size(), 3u);

    ::setenv("QUILLORY_SMTP_PASSWORD", "wrong", 1);
    // A log of its own: the same rows in the first log would be held back as mailed already.
    std::vector<std::string> again = args;
    again[std::find(again.begin(), again.end(), "--log") - again.begin() + 1] = scratch.path("again.log");
    const RunResult fromEnvironment = runCli(again);
    ::unsetenv("QUILLORY_SMTP_PASSWORD");
    EXPECT_EQ(fromEnvironment.exitCode, 4);
    EXPECT_EQ(fromEnvironment.err, "quillory-cli: the server refused the user name or password\n");
    EXPECT_EQ(server.messages().size(), 3u);

    store.remove(server.host(), "news");
    const RunResult none = runCli(again);
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_NE(none.err.find("no password for news"), std::string::npos) << none.err;
    EXPECT_EQ(readAll(logPath).find("Pa55-word"), std::string::npos);
}

} // namespace
