// SPDX-License-Identifier: GPL-3.0-or-later
// quillory-cli send --sent-copy: live mailings to the test SMTP server with their copies put in the
// Sent folder of a real Dovecot, compared byte for byte with what the SMTP server stored; a
// mailbox that refuses the login; and the tool killed in the middle, then recovered.

#include "../cli/cli_test_util.h"
#include "dovecot_fixture.h"
#include "smtp_server_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

namespace {

using quillory::clitest::logStatuses;
using quillory::clitest::runCli;
using quillory::clitest::RunResult;
using quillory::clitest::Scratch;
using quillory::mailboxtest::DovecotServer;
using quillory::smtptest::SmtpServerOptions;
using quillory::smtptest::SmtpTestServer;

constexpr int rows = 10;

std::string address(int row) {
    return "p" + std::to_string(row) + "@example.com";
}

class Environment final {
public:
    Environment(const char* name, const std::string& value) : m_name(name) { setenv(name, value.c_str(), 1); }
    ~Environment() { unsetenv(m_name); }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    const char* m_name;
};

// Rows named in lines "   row N: ADDRESS" after `heading` up to the next line that is not one.
std::map<int, std::string> rowsAfter(const std::string& told, const std::string& heading) {
    std::map<int, std::string> out;
    const std::size_t at = told.find(heading);
    if (at == std::string::npos) return out;
    static const std::regex line(R"(^   row (\d+): (\S+)$)");
    std::istringstream in(told.substr(at + heading.size()));
    std::string text;
    std::getline(in, text); // the rest of the heading's line
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) break;
        out[std::stoi(m[1])] = m[2];
    }
    return out;
}

class SentCopy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!quillory::mailboxtest::dovecotInstalled()) GTEST_SKIP() << "Dovecot is not installed (Debian: dovecot-imapd)";
        std::filesystem::permissions(std::filesystem::path(scratch.path("")),
                                     std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
        startDovecot("", "Sent", "    special_use = \\Sent\n");
        ASSERT_TRUE(dovecot->started);
        std::string g = "Name\tEmail\r\n";
        for (int i = 1; i <= rows; ++i)
            g += "P" + std::to_string(i) + "\t" + address(i) + "\r\n";
        grid = scratch.write("grid.txt", g);
        templ = scratch.write("t.txt", "Hi {{Name}},\r\nthe news.\r\n");
    }

    // A Dovecot of its own under `name` (no blank: Dovecot's settings take it) with a folder `sent` made at the first login, `settings`
    // for it, and `more` for the server; messages kept as they came (CR LF included), so that the
    // files can be compared with what the SMTP server stored.
    void startDovecot(const std::string& name, const std::string& sent, const std::string& settings,
                      const std::string& more = {}) {
        dovecot.reset();
        dovecotDir = scratch.path(name + "dovecot");
        maildir = scratch.path(name + "Maildir");
        sentName = sent;
        std::filesystem::create_directories(dovecotDir);
        std::filesystem::create_directories(maildir);
        quillory::clitest::writeAll(dovecotDir + "/extra.conf", "mail_save_crlf = yes\n" + more +
                                                                 "namespace inbox {\n  inbox = yes\n"
                                                                 "  mailbox \"" + sent + "\" {\n" + settings +
                                                                 "    auto = create\n  }\n}\n");
        dovecot = std::make_unique<DovecotServer>(dovecotDir, maildir);
    }

    std::vector<std::string> sendArgs(const SmtpTestServer& server, const std::vector<std::string>& more = {}) {
        const std::string settings = "[SMTP]\r\nHost Name=" + server.host() +
                                     "\r\nHost Port=" + std::to_string(server.port()) +
                                     "\r\n[MAIL]\r\nFrom Address=news@example.com\r\n"
                                     "[IMAP]\r\nVerify Certificate=0\r\n";
        std::vector<std::string> args = {"send",
                                         "--grid",
                                         grid,
                                         "--template",
                                         templ,
                                         "--subject",
                                         "News",
                                         "--log",
                                         logPath,
                                         "--settings",
                                         scratch.write("settings.ini", settings),
                                         "--live",
                                         "--sent-copy",
                                         "--imap-host",
                                         "127.0.0.1",
                                         "--imap-port",
                                         std::to_string(dovecot->imapsPort),
                                         "--imap-security",
                                         "ssl",
                                         "--imap-user",
                                         DovecotServer::user};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // The Sent folder's messages: name (with its flags) to bytes.
    std::map<std::string, std::string> sentFolder() const {
        return quillory::mailboxtest::maildirFiles(maildir + "/." + sentName);
    }

    // Each row's copies in Sent, found by being byte for byte what the server stored for the row.
    std::map<int, int> copiesByRow(const SmtpTestServer& server, const std::map<std::string, std::string>& sent) {
        std::map<std::string, int> rowOfMessage;
        for (const auto& m : server.messages())
            for (int row = 1; row <= rows; ++row)
                if (m.rcptTo == std::vector<std::string>{address(row)}) rowOfMessage[m.data] = row;
        std::map<int, int> copies;
        for (const auto& [name, bytes] : sent) {
            const auto it = rowOfMessage.find(bytes);
            EXPECT_NE(it, rowOfMessage.end()) << name << " is not a message the SMTP server took:\n" << bytes;
            if (it != rowOfMessage.end()) ++copies[it->second];
        }
        return copies;
    }

    Scratch scratch;
    std::string dovecotDir, maildir, sentName;
    std::unique_ptr<DovecotServer> dovecot;
    std::string logPath = scratch.path("mailings.log");
    std::string grid, templ;
};

// Into the folder the server marks \Sent, several copies to a command; and into one found by its
// name on a server that offers no MULTIAPPEND, one copy to a command.
TEST_F(SentCopy, EachDeliveredRowHasOneCopyExactlyAsTheServerTookItAndAFailedRowNone) {
    const struct {
        const char* folder;
        const char* settings;
        const char* server;
        const char* told;
    } cases[] = {
        {"Sent", "    special_use = \\Sent\n", "", "quillory-cli: 9 copies put in Sent\n"},
        {"Sent Items", "", "imap_capability = IMAP4rev1 LITERAL+ SASL-IR ENABLE IDLE UIDPLUS\n",
         "quillory-cli: 9 copies put in Sent Items (no folder is marked as Sent; found by its name)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        startDovecot(c.server[0] ? "plain-" : "marked-", c.folder, c.settings, c.server);
        ASSERT_TRUE(dovecot->started);
        std::filesystem::remove(logPath);
        SmtpTestServer server({.reject = {address(4)}});
        const Environment password("QUILLORY_IMAP_PASSWORD", DovecotServer::password);
        const RunResult r = runCli(sendArgs(server, {"--connections", "3"}));
        // The rejected row decides the exit code; the copies do not change it.
        EXPECT_EQ(r.exitCode, 3) << r.err;
        ASSERT_EQ(logStatuses(logPath).size(), 1u);
        EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;

        const auto sent = sentFolder();
        const std::map<int, int> copies = copiesByRow(server, sent);
        for (int row = 1; row <= rows; ++row) {
            SCOPED_TRACE("row " + std::to_string(row));
            EXPECT_EQ(copies.count(row) ? copies.at(row) : 0, row == 4 ? 0 : 1);
        }
        // Read already: the user sent them.
        for (const auto& [name, bytes] : sent) EXPECT_NE(name.find(":2,S"), std::string::npos) << name;
        EXPECT_FALSE(std::filesystem::exists(logPath + ".pending"));
    }
}

TEST_F(SentCopy, AMailboxThatRefusesTheLoginIsSaidOnceAndTheMailingCompletes) {
    SmtpTestServer server;
    const Environment password("QUILLORY_IMAP_PASSWORD", "not the password");
    const RunResult r = runCli(sendArgs(server));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind(std::to_string(rows) + " handled, 0 failed\n", 0), 0u) << r.out;
    EXPECT_EQ(server.messages().size(), static_cast<std::size_t>(rows));
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(rows, 1)}));
    const std::string refused = "refused the login of alice";
    const std::size_t first = r.err.find(refused);
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(refused, first + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No copy was put in Sent: the mailbox could not be used (10 delivered rows have no copy)"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(sentFolder().empty());
}

// Killed after the third copy was made, or while rows and copies are still on their way: recovery
// names the delivered rows that have no copy, and those whose copy may or may not be there; every
// other delivered row has exactly one, and no row ever gets a second one.
TEST_F(SentCopy, KilledMidwayRecoveryNamesTheRowsWithoutACopyAndNoRowHasTwo) {
    for (const std::string point : {"copied:3", "row:7"}) {
        SCOPED_TRACE(point);
        std::filesystem::remove(logPath);
        for (const auto& [name, bytes] : sentFolder()) std::filesystem::remove(maildir + "/.Sent/" + name);
        SmtpTestServer server;
        const Environment password("QUILLORY_IMAP_PASSWORD", DovecotServer::password);
        RunResult killed;
        {
            const Environment kill("QUILLORY_TEST_KILL_AT", point);
            killed = runCli(sendArgs(server));
        }
        ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
        ASSERT_TRUE(std::filesystem::exists(logPath + ".pending"));

        const RunResult recovered = runCli({"log", "recover", logPath});
        EXPECT_EQ(recovered.exitCode, 0) << recovered.out << recovered.err;
        const std::string& told = recovered.out;
        const std::map<int, std::string> none = rowsAfter(told, "have no copy in Sent:");
        const std::map<int, std::string> unsure = rowsAfter(told, "may or may not have their copy in Sent:");
        const std::map<int, std::string> noneOne = rowsAfter(told, "1 delivered row has no copy in Sent:");
        const std::map<int, std::string> unsureOne = rowsAfter(told, "1 delivered row may or may not have its copy");

        const std::vector<std::uint8_t> statuses = logStatuses(logPath).at(0);
        const std::map<int, int> copies = copiesByRow(server, sentFolder());
        int delivered = 0;
        for (int row = 1; row <= rows; ++row) {
            SCOPED_TRACE("row " + std::to_string(row));
            const int n = copies.count(row) ? copies.at(row) : 0;
            EXPECT_LE(n, 1);
            const bool listedNone = none.count(row) + noneOne.count(row) > 0;
            const bool listedUnsure = unsure.count(row) + unsureOne.count(row) > 0;
            if (statuses[static_cast<std::size_t>(row - 1)] != 1) {
                EXPECT_EQ(n, 0);
                EXPECT_FALSE(listedNone || listedUnsure);
                continue;
            }
            ++delivered;
            // A row said to have none has none; one with a copy is never said to have none.
            if (listedNone) {
                EXPECT_EQ(n, 0);
            }
            // One that is named neither way is there, once.
            if (!listedNone && !listedUnsure) {
                EXPECT_EQ(n, 1);
            }
        }
        if (point == "copied:3") {
            // Killed right after the third copy was noted as made: at least three rows are known
            // to have theirs (another connection may have noted one more meanwhile).
            const int named = static_cast<int>(none.size() + noneOne.size() + unsure.size() + unsureOne.size());
            EXPECT_GE(delivered - named, 3) << told;
            int made = 0;
            for (const auto& [row, n] : copies) made += n;
            EXPECT_GE(made, 3);
        }
        EXPECT_FALSE(std::filesystem::exists(logPath + ".pending"));
    }
}

} // namespace
