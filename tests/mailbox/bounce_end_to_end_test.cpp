// SPDX-License-Identifier: GPL-3.0-or-later
// A mailing through a real Postfix that bounces three of its rows with genuine delivery status
// notifications, then quillory-cli bounces over IMAP from a real Dovecot serving that maildir.

#include "../cli/cli_test_util.h"
#include "dovecot_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

using quillory::clitest::logStatuses;
using quillory::clitest::runCli;
using quillory::clitest::RunResult;
using quillory::clitest::Scratch;
using quillory::mailboxtest::DovecotServer;
using quillory::mailboxtest::shellQuoted;

// The path comes from a directory the build defines. The class below runs this script with start,
// stop or wait plus a root folder.
const std::string serverScript = std::string(QUILLORY_MAILBOX_DIR) + "/postfix_bounce_server.sh";

// Owns one Postfix instance for as long as the object lives. The constructor picks a free port and
// starts it, `status` records how the start went, and the destructor stops it.
class PostfixServer {
public:
    explicit PostfixServer(std::string root) : m_root(std::move(root)) {
        port = quillory::mailboxtest::freePort();
        // `std::system` returns a wait status. `WIFEXITED`/`WEXITSTATUS` recover the script's exit
        // code, and a script killed by a signal is recorded as -1, which the test then treats as a
        // failed start.
        const int rc = std::system(
            (shellQuoted(serverScript) + " start " + shellQuoted(m_root) + " " + std::to_string(port)).c_str());
        status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    // Runs even when an assertion ends the test early, because gtest's fatal assertions return
    // from the body. The stop result is ignored.
    ~PostfixServer() { (void)std::system((shellQuoted(serverScript) + " stop " + shellQuoted(m_root)).c_str()); }
    // True only when the script exits 0 after waiting for `messages` files in the maildir. The
    // script also gets 60 as its last argument, and its output is discarded.
    bool waitFor(int messages) const {
        return std::system((shellQuoted(serverScript) + " wait " + shellQuoted(m_root) + " " +
                            std::to_string(messages) + " 60 >/dev/null")
                               .c_str()) == 0;
    }
    std::string maildir() const { return m_root + "/mail/Maildir"; }

    int status = -1; // 0 running, 77 cannot run here
    int port = 0;

private:
    std::string m_root;
};

// Sends six rows live through Postfix and waits for delivered and bounced mail to reach the
// maildir. It then serves that maildir with Dovecot, runs `bounces`, checks that only the three
// bounced rows turn from 1 to 2, and checks that a second run changes nothing.
TEST(BounceEndToEnd, PostfixBouncesThreeRowsAndBouncesMarksExactlyThoseOnce) {
    Scratch scratch;
    // Postfix's and Dovecot's own users work in folders below it.
    std::filesystem::permissions(std::filesystem::path(scratch.path("")),
                                 std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    PostfixServer postfix(scratch.path("postfix"));
    // Postfix is started before the Dovecot check, so on that skip the destructor still stops it.
    if (postfix.status == 77) GTEST_SKIP() << "Postfix cannot run here (it needs root and the postfix package)";
    ASSERT_EQ(postfix.status, 0) << "Postfix did not start";
    if (!quillory::mailboxtest::dovecotInstalled()) GTEST_SKIP() << "Dovecot is not installed (Debian: dovecot-imapd)";

    // Bob, Dave and Erin use bounce.test and are the rows expected to fail later. Erin's cell
    // carries a display name, yet her do-not-mail entry is the bare address.
    const std::string grid = scratch.write("grid.csv", "Name,Mail\r\n"
                                                       "Ann,ann@example.net\r\n"
                                                       "Bob,bob@bounce.test\r\n"
                                                       "Carol,carol@example.org\r\n"
                                                       "Dave,dave@bounce.test\r\n"
                                                       "Erin,Erin <erin@bounce.test>\r\n"
                                                       "Frank,frank@example.org\r\n");
    const std::string templ = scratch.write("template.txt", "Dear {{Name}},\r\nthe December news.\r\n");
    const std::string logPath = scratch.path("news.log");
    std::string settings = "[SMTP]\r\nHost Name=127.0.0.1\r\nHost Port=" + std::to_string(postfix.port) +
                           "\r\n[MAIL]\r\nFrom Name=News\r\nFrom Address=news@example.com\r\n";
    const std::string settingsPath = scratch.write("settings.ini", settings);
    // `--live` really sends. Every row is then logged as status 1, one inner vector per mailing.
    RunResult r = runCli({"send", "--grid", grid, "--template", templ, "--subject", "December news", "--settings",
                          settingsPath, "--log", logPath, "--live"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1, 1, 1, 1, 1, 1}}));
    // Three messages delivered, three bounced back to the sender by Postfix.
    ASSERT_TRUE(postfix.waitFor(6)) << "Postfix did not deliver and bounce in time";

    // One message the user has read, flagged: nothing may change it either.
    const std::filesystem::path newDir = std::filesystem::path(postfix.maildir()) / "new";
    // Whichever file the directory lists first is moved into cur with the ":2,FS" maildir suffix
    // (seen and flagged). The later unchanged-mailbox comparison then covers a read, flagged
    // message too.
    const auto first = *std::filesystem::directory_iterator(newDir);
    std::filesystem::rename(first.path(), std::filesystem::path(postfix.maildir()) / "cur" /
                                              (first.path().filename().string() + ":2,FS"));

    DovecotServer dovecot(scratch.path("dovecot"), postfix.maildir());
    ASSERT_TRUE(dovecot.started) << "Dovecot did not start";
    // Appended to the text already written, so the SMTP and MAIL sections stay. The file is
    // rewritten at the same path the CLI is given.
    settings += "[IMAP]\r\nHost Name=localhost\r\nHost Port=" + std::to_string(dovecot.imapPort) +
                "\r\nSecurity=1\r\nUser Name=" + DovecotServer::user + "\r\n";
    scratch.write("settings.ini", settings);
    // The IMAP password reaches the CLI through the environment, not the settings file.
    setenv("QUILLORY_IMAP_PASSWORD", DovecotServer::password, 1);
    // A snapshot of the maildir's files, compared after each `bounces` run to show the mailbox was
    // left as it was found.
    const auto mailbox = quillory::mailboxtest::maildirFiles(postfix.maildir());
    ASSERT_EQ(mailbox.size(), 6u);

    const std::string doNotMail = scratch.path("do-not-mail.txt");
    r = runCli({"bounces", logPath, "--settings", settingsPath, "--no-verify", "--do-not-mail", doNotMail});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Rows 2, 4 and 5 (Bob, Dave, Erin) are now 2. The output numbers rows from 1, so Bob is "row
    // 2".
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1, 2, 1, 2, 2, 1}}));
    EXPECT_NE(r.out.find("marked failed: bob@bounce.test (mailing of "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", row 2): bounced: 5.1.1 Recipient address rejected: User unknown\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("3 bounces read, 3 rows marked failed, 0 not in the log"), std::string::npos) << r.err;
    // In the order the bounces came back, which is Postfix's.
    std::vector<std::string> listed;
    std::istringstream lines(quillory::clitest::readAll(doNotMail));
    for (std::string line; std::getline(lines, line);)
        listed.push_back(line);
    // Sorted because the file follows Postfix's bounce order, which the test does not fix. Each
    // entry keeps a trailing "\r": the file is written with CRLF and getline splits on "\n" only.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"bob@bounce.test\r", "dave@bounce.test\r", "erin@bounce.test\r"}));
    EXPECT_EQ(quillory::mailboxtest::maildirFiles(postfix.maildir()), mailbox);
    // The log's readers tell why the row failed.
    r = runCli({"log", "show", logPath, "1", "4"});
    EXPECT_NE(r.out.find("\nFailed: bounced: 5.1.1 Recipient address rejected: User unknown\n"), std::string::npos)
        << r.out;

    // A second run finds nothing new, so every summary count is 0 and both the log and the maildir
    // match what they were.
    r = runCli({"bounces", logPath, "--settings", settingsPath, "--no-verify", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\"kind\":\"summary\",\"bounces\":0,\"marked\":0,\"unmatched\":0,\"autoReplies\":0,\"delayed\":0,"
                     "\"replayed\":0,\"doNotMailAdded\":0}\n");
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1, 2, 1, 2, 2, 1}}));
    EXPECT_EQ(quillory::mailboxtest::maildirFiles(postfix.maildir()), mailbox);
}

} // namespace
