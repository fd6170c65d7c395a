// SPDX-License-Identifier: GPL-3.0-or-later
// quillory-cli selftest through a real Postfix whose OpenDKIM signs for the sender's domain and
// verifies on the way in, read back from a real Dovecot serving the maildir Postfix delivers to;
// and a test message that never arrives.

#include "../cli/cli_test_util.h"
#include "../smtp/smtp_server_fixture.h"
#include "postfix_dkim_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <vector>

namespace {

using quillory::clitest::readAll;
using quillory::clitest::runCli;
using quillory::clitest::RunResult;
using quillory::clitest::Scratch;
using quillory::mailboxtest::DovecotServer;

using quillory::mailboxtest::SigningPostfix;
constexpr const char* domain = SigningPostfix::domain;

void openToServers(const Scratch& scratch) {
    // Postfix's and Dovecot's own users work in folders below it.
    std::filesystem::permissions(std::filesystem::path(scratch.path("")),
                                 std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
}

std::string imapSettings(const DovecotServer& dovecot) {
    return "[IMAP]\r\nHost Name=localhost\r\nHost Port=" + std::to_string(dovecot.imapsPort) +
           "\r\nSecurity=2\r\nUser Name=" + DovecotServer::user + "\r\n";
}

// No message of the maildir has been seen, flagged, moved or removed by reading it.
void expectUnread(const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) {
        const std::size_t info = name.find(":2,");
        EXPECT_TRUE(info == std::string::npos || name.find('S', info) == std::string::npos) << name;
    }
}

TEST(SelftestEndToEnd, ThePostfixSignatureItsHeadersAndTlsAsTheReportTellsThem) {
    Scratch scratch;
    openToServers(scratch);
    SigningPostfix postfix(scratch.path("postfix"));
    if (postfix.status == 77) GTEST_SKIP() << quillory::mailboxtest::signingPostfixSkip;
    ASSERT_EQ(postfix.status, 0) << "Postfix with OpenDKIM did not start";
    if (!quillory::mailboxtest::dovecotInstalled()) GTEST_SKIP() << "Dovecot is not installed (Debian: dovecot-imapd)";
    DovecotServer dovecot(scratch.path("dovecot"), postfix.maildir());
    ASSERT_TRUE(dovecot.started) << "Dovecot did not start";

    const std::string grid = scratch.write("grid.csv", "Name,Mail,Copy\r\n"
                                                       "Ann,ann@example.net,cc@example.net\r\n"
                                                       "Bob,bob@example.net,\r\n");
    const std::string templ = scratch.write("template.txt", "Dear {{Name}},\r\nthe December news.\r\n");
    const std::string settingsPath =
        scratch.write("settings.ini", "[SMTP]\r\nHost Name=127.0.0.1\r\nHost Port=" + std::to_string(postfix.port) +
                                          "\r\nSecurity=1\r\n[MAIL]\r\nFrom Name=News\r\nFrom Address=news@" + domain +
                                          "\r\n" + imapSettings(dovecot));
    setenv("QUILLORY_IMAP_PASSWORD", DovecotServer::password, 1);
    // A mailing's log beside it, which the test must leave as it is.
    const std::string logPath = scratch.path("news.log");
    const std::vector<std::string> job = {"--grid",           grid,
                                          "--template",       templ,
                                          "--subject",        "News for {{Name}}",
                                          "--settings",       settingsPath,
                                          "--cc-column",      "Copy",
                                          "--address-column", "Mail",
                                          "--unsubscribe",    "https://selftest.test/u?n={{Name}}",
                                          "--no-verify"};
    std::vector<std::string> send = {"send"};
    send.insert(send.end(), job.begin(), job.end());
    send.insert(send.end(), {"--log", logPath});
    RunResult r = runCli(send); // test mode: nothing handed over
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string logBefore = readAll(logPath);

    // OpenDKIM's own list of fields to sign leaves List-Unsubscribe-Post out.
    std::vector<std::string> selftest = {"selftest"};
    selftest.insert(selftest.end(), job.begin(), job.end());
    r = runCli(selftest);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "Your provider signs the message, but the signature does not cover both List-Unsubscribe and "
              "List-Unsubscribe-Post: mailbox providers will not offer one-click unsubscribe for it. Ask your "
              "provider to sign both fields (or send through one that does).")
        << r.out;
    EXPECT_NE(r.out.find("\nRow 1 went to news@selftest.test as <"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("> and arrived in INBOX.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nAuthentication (the receiving server's verdicts, mx.selftest.test):\n  SPF: missing\n"
                         "  DKIM: pass for d=selftest.test (aligned with selftest.test)\n  DMARC: missing\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n  h=date:from:to:subject:list-unsubscribe\n  List-Unsubscribe: signed\n"
                         "  List-Unsubscribe-Post: not signed\n"),
              std::string::npos)
        << r.out;
    // Each hop's TLS as Postfix wrote it: the inner hand-over on loopback, then the submission
    // with the version its Received line names.
    std::smatch used;
    ASSERT_TRUE(std::regex_search(r.out, used, std::regex(R"(\(using (TLSv[0-9.]+) with cipher)"))) << r.out;
    EXPECT_NE(r.out.find("\nHops (the last first):\n  mx.selftest.test -> mx.selftest.test with ESMTP: inside the "
                         "receiving system\n  [127.0.0.1] -> mx.selftest.test with ESMTPS: TLS (" +
                         used[1].str() + ")\n"),
              std::string::npos)
        << r.out;
    // The row's own address and its Cc got nothing: only the sender's address is in the header.
    EXPECT_NE(r.out.find("\n  To: news@selftest.test\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cc@example.net"), std::string::npos) << r.out;

    // Signed as well: one-click unsubscribe holds.
    ASSERT_TRUE(postfix.signHeaders("*,+list-unsubscribe-post"));
    std::vector<std::string> second = selftest;
    second.insert(second.end(), {"--row", "2", "--json"});
    r = runCli(second);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // This server checks DKIM alone: the report says SPF and DMARC went unchecked.
    EXPECT_NE(r.out.find("\"allWell\":true,\"findings\":[{\"key\":\"signed-one-click\",\"problem\":false,\"words\":"
                         "\"Your provider signs the message; one-click unsubscribe will be honoured.\"},{\"key\":"
                         "\"spf-or-dmarc-unchecked\",\"problem\":false,"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"h\":[\"date\",\"from\",\"to\",\"subject\",\"list-unsubscribe\",\"list-unsubscribe-post\"],"
                         "\"coversListUnsubscribe\":true,\"coversListUnsubscribePost\":true"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{\"name\":\"Subject\",\"value\":\"News for Bob\"}"), std::string::npos) << r.out;

    // Two test messages in the mailbox, neither marked seen by being read; no mailing logged.
    const auto files = quillory::mailboxtest::maildirFiles(postfix.maildir());
    EXPECT_EQ(files.size(), 2u);
    expectUnread(files);
    EXPECT_EQ(readAll(logPath), logBefore);
}

TEST(SelftestEndToEnd, AMessageThatNeverArrivesEndsWithItsOwnExitCode) {
    if (!quillory::mailboxtest::dovecotInstalled()) GTEST_SKIP() << "Dovecot is not installed (Debian: dovecot-imapd)";
    Scratch scratch;
    openToServers(scratch);
    // The test server keeps what it is given: nothing reaches the mailbox.
    quillory::smtptest::SmtpTestServer smtp;
    const std::string maildir = scratch.path("Maildir");
    std::filesystem::create_directories(maildir);
    DovecotServer dovecot(scratch.path("dovecot"), maildir);
    ASSERT_TRUE(dovecot.started) << "Dovecot did not start";
    const std::string grid = scratch.write("grid.csv", "Name,Mail\r\nAnn,ann@example.net\r\n");
    const std::string templ = scratch.write("template.txt", "Dear {{Name}}\r\n");
    const std::string settingsPath =
        scratch.write("settings.ini", "[SMTP]\r\nHost Name=127.0.0.1\r\nHost Port=" + std::to_string(smtp.port()) +
                                          "\r\n[MAIL]\r\nFrom Address=news@example.com\r\n" + imapSettings(dovecot));
    setenv("QUILLORY_IMAP_PASSWORD", DovecotServer::password, 1);
    const RunResult r = runCli({"selftest", "--grid", grid, "--template", templ, "--subject", "News", "--settings",
                                settingsPath, "--no-verify", "--to", "me@example.org", "--wait", "3", "--json"});
    EXPECT_EQ(r.exitCode, 8) << r.err;
    EXPECT_NE(r.err.find("quillory-cli: the test message did not arrive in INBOX within 3 s"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("{\"arrived\":false,\"row\":1,\"to\":\"me@example.org\",\"messageId\":\"<"), 0u) << r.out;
    // It went, to the address given alone.
    const auto sent = smtp.messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rcptTo, std::vector<std::string>{"me@example.org"});
}

} // namespace
