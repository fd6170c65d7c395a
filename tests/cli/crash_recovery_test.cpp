// SPDX-License-Identifier: GPL-3.0-or-later
// quillory-cli killed in the middle of a live mailing to the test server, then recovered: the
// log must account for every message the server received, and claim none it did not.

#include "cli_test_util.h"
#include "smtp_server_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>

namespace {

using namespace quillory::clitest;
using quillory::smtptest::SmtpServerOptions;
using quillory::smtptest::SmtpTestServer;

constexpr int rows = 12;

std::string settingsFor(const SmtpTestServer& server) {
    return "[SMTP]\r\nHost Name=" + server.host() + "\r\nHost Port=" + std::to_string(server.port()) +
           "\r\n[MAIL]\r\nFrom Address=news@example.com\r\n";
}

std::string address(int row) {
    return "p" + std::to_string(row) + "@example.com";
}

// The tool's crash hook, set for one child only.
class KillAt final {
public:
    explicit KillAt(const std::string& point) { setenv("QUILLORY_TEST_KILL_AT", point.c_str(), 1); }
    ~KillAt() { unsetenv("QUILLORY_TEST_KILL_AT"); }
    KillAt(const KillAt&) = delete;
    KillAt& operator=(const KillAt&) = delete;
};

// Rows the recovery named as unknown, from lines "   row N: ADDRESS".
std::map<int, std::string> unknownRows(const std::string& told) {
    std::map<int, std::string> out;
    static const std::regex line(R"(\n   row (\d+): (\S+))");
    for (auto it = std::sregex_iterator(told.begin(), told.end(), line); it != std::sregex_iterator(); ++it)
        out[std::stoi((*it)[1])] = (*it)[2];
    return out;
}

class CliCrash : public ::testing::Test {
protected:
    CliCrash() {
        std::string g = "Name\tEmail\r\n";
        for (int i = 1; i <= rows; ++i)
            g += "P" + std::to_string(i) + "\t" + address(i) + "\r\n";
        grid = scratch.write("grid.txt", g);
        templ = scratch.write("t.txt", "Hi {{Name}}");
        earlier = scratch.write("earlier.txt", "Name\tEmail\r\nE\te@example.com\r\n");
    }

    std::vector<std::string> sendArgs(const SmtpTestServer& server, const std::string& gridFile,
                                      const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"send",       "--grid",     gridFile,
                                         "--template", templ,        "--log",
                                         logPath,      "--settings", scratch.write("settings.ini", settingsFor(server)),
                                         "--live"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    Scratch scratch;
    std::string logPath = scratch.path("mailings.log");
    std::string grid, templ, earlier;
};

TEST_F(CliCrash, KilledAnywhereTheLogGainsOneRecordThatClaimsNoUnsentRow) {
    const struct {
        const char* point;
        std::vector<std::string> options;
        bool recordInLogAlready;
    } cases[] = {
        {"started", {}, false}, // the journal is written, no row handed over
        {"row:1", {}, false},   // the first row on its way
        {"row:6", {}, false},   // mid-way
        {"row:6", {"--connections", "3"}, false},
        {"row:12", {}, false},        // the last row on its way
        {"append-record", {}, false}, // the record written, the log's header not yet
        {"append-header", {}, true},  // the record counted, the journal not yet removed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.point) + (c.options.empty() ? "" : " with " + c.options[1] + " connections"));
        std::filesystem::remove(logPath);
        SmtpTestServer server;
        ASSERT_EQ(runCli(sendArgs(server, earlier)).exitCode, 0);
        const auto earlierLog = logStatuses(logPath);
        ASSERT_EQ(earlierLog.size(), 1u);

        RunResult killed;
        {
            const KillAt kill(c.point);
            killed = runCli(sendArgs(server, grid, c.options));
        }
        ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
        ASSERT_TRUE(std::filesystem::exists(logPath + ".pending"));

        const RunResult recovered = runCli({"log", "recover", logPath});
        EXPECT_EQ(recovered.exitCode, 0) << recovered.out << recovered.err;
        EXPECT_NE(recovered.out.find(c.recordInLogAlready ? "Its record was already in the log"
                                                          : "Its record has been added to the log"),
                  std::string::npos)
            << recovered.out;
        EXPECT_FALSE(std::filesystem::exists(logPath + ".pending"));

        const auto log = logStatuses(logPath);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0], earlierLog[0]);
        const std::vector<std::uint8_t>& statuses = log[1];
        ASSERT_EQ(statuses.size(), static_cast<std::size_t>(rows));

        std::set<std::string> received;
        for (const auto& m : server.messages())
            if (m.rcptTo.at(0) != "e@example.com") received.insert(m.rcptTo.begin(), m.rcptTo.end());
        const std::map<int, std::string> unknown = unknownRows(recovered.out);
        for (int row = 1; row <= rows; ++row) {
            SCOPED_TRACE("row " + std::to_string(row));
            const std::uint8_t status = statuses[static_cast<std::size_t>(row - 1)];
            const bool gotIt = received.count(address(row)) > 0;
            if (status == 1) {
                EXPECT_TRUE(gotIt);
            }
            if (gotIt) {
                EXPECT_TRUE(status == 1 || unknown.count(row) == 1);
            }
            if (unknown.count(row)) {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(unknown.at(row), address(row));
            }
        }
        if (std::string(c.point) == "started") {
            EXPECT_TRUE(received.empty());
        }
        if (std::string(c.point).rfind("append-", 0) == 0) {
            EXPECT_EQ(statuses, std::vector<std::uint8_t>(rows, 1));
        }

        // A second recovery finds nothing and changes nothing.
        const std::string before = readAll(logPath);
        const RunResult again = runCli({"log", "recover", logPath});
        EXPECT_EQ(again.exitCode, 0);
        EXPECT_EQ(again.out, "no interrupted mailing beside " + logPath + "\n");
        EXPECT_EQ(readAll(logPath), before);
    }
}

TEST_F(CliCrash, TheNextSendRecoversTheInterruptedMailingBeforeItsOwn) {
    SmtpTestServer server;
    {
        const KillAt kill("row:4");
        ASSERT_EQ(runCli(sendArgs(server, grid)).exitCode, 128 + SIGKILL);
    }
    const RunResult next = runCli(sendArgs(server, earlier));
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_NE(next.err.find("quillory-cli: A mailing of "), std::string::npos) << next.err;
    EXPECT_NE(next.err.find(" rows were handled ("), std::string::npos) << next.err;
    EXPECT_EQ(next.out, "1 handled, 0 failed\n");
    const auto log = logStatuses(logPath);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].size(), static_cast<std::size_t>(rows)); // the interrupted mailing first
    EXPECT_EQ(log[1], std::vector<std::uint8_t>{1});
    EXPECT_FALSE(std::filesystem::exists(logPath + ".pending"));
}

TEST_F(CliCrash, ADamagedJournalIsReportedAndLeftWhileSendingGoesOn) {
    SmtpTestServer server;
    writeAll(logPath + ".pending", "not a journal");
    const RunResult r = runCli({"log", "recover", logPath});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.out.find("could not be read and was left as it is:\n" + logPath + ".pending"), std::string::npos)
        << r.out;
    const RunResult sent = runCli(sendArgs(server, earlier));
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1}}));
    EXPECT_EQ(readAll(logPath + ".pending"), "not a journal");
    EXPECT_FALSE(std::filesystem::exists(logPath + ".pending-2"));
    EXPECT_NE(runCli({"--help"}).out.find("\n  quillory-cli log recover LOG\n"), std::string::npos);
}

} // namespace

// The reason a row failed is journalled with its outcome, so the recovered record says why, as
// one that ended normally would.
TEST_F(CliCrash, ARecoveredMailingKeepsTheServersReplyToARejectedRow) {
    SmtpTestServer server({.reject = {address(2)}});
    {
        const KillAt kill("row:6");
        ASSERT_EQ(runCli(sendArgs(server, grid)).exitCode, 128 + SIGKILL);
    }
    ASSERT_EQ(runCli({"log", "recover", logPath}).exitCode, 0);
    ASSERT_EQ(logStatuses(logPath).at(0).at(1), 2);
    const RunResult shown = runCli({"log", "show", logPath, "1", "2"});
    EXPECT_NE(shown.out.find("\nFailed: 550 5.1.1 <" + address(2) + ">: Recipient address rejected\n"),
              std::string::npos)
        << shown.out;
}

// The send after a crash recovers the journal before it looks in the log for rows mailed
// already: a plain send is refused and names them, and one that leaves them out mails nobody
// twice. The program died on a machine that kept running, so only rows on their way count as
// unknown, not every row the journal's marks let go.
TEST_F(CliCrash, TheSendAfterACrashMailsNobodyTwice) {
    const struct {
        const char* point;
        std::vector<std::string> options;
    } cases[] = {{"row:1", {}}, {"row:5", {}}, {"row:9", {"--connections", "3"}}, {"row:12", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.point) + (c.options.empty() ? "" : " with 3 connections"));
        std::filesystem::remove(logPath);
        SmtpTestServer server;
        {
            const KillAt kill(c.point);
            ASSERT_EQ(runCli(sendArgs(server, grid, c.options)).exitCode, 128 + SIGKILL);
        }
        // Refused when the crashed run mailed anyone; otherwise nobody has the message yet and
        // the send goes ahead, which the counts below must then show as everyone's only copy.
        const RunResult plain = runCli(sendArgs(server, grid));
        const std::map<int, std::string> unknown = unknownRows(plain.err);
        // Unknown rows are those whose exchange had begun: each reached the server, but for one
        // per connection that may have been cut off in the middle.
        const std::size_t connections = c.options.empty() ? 1 : 3;
        std::set<std::string> reached;
        for (const auto& m : server.messages())
            reached.insert(m.rcptTo.begin(), m.rcptTo.end());
        std::size_t unknownNotReached = 0;
        for (const auto& [row, a] : unknown)
            if (!reached.count(a)) ++unknownNotReached;
        EXPECT_LE(unknownNotReached, connections) << plain.err;
        if (plain.exitCode == 2) {
            EXPECT_EQ(plain.out, "") << "the refused send mailed someone";
            EXPECT_NE(plain.err.find("got this subject within the last 30 days"), std::string::npos) << plain.err;
            for (const auto& m : server.messages())
                for (const std::string& a : m.rcptTo)
                    EXPECT_NE(plain.err.find(": " + a), std::string::npos) << a << " is not named:\n" << plain.err;
        } else {
            EXPECT_EQ(plain.exitCode, 0) << plain.err;
            EXPECT_TRUE(unknown.empty()) << plain.err;
        }

        const RunResult rest = runCli(sendArgs(server, grid, {"--skip-already-sent"}));
        EXPECT_EQ(rest.exitCode, 0) << rest.err;
        std::map<std::string, int> received;
        for (const auto& m : server.messages())
            for (const std::string& a : m.rcptTo) ++received[a];
        for (int row = 1; row <= rows; ++row) {
            SCOPED_TRACE("row " + std::to_string(row));
            EXPECT_LE(received[address(row)], 1);
            // Only a row whose outcome stays unknown may have reached nobody.
            if (!unknown.count(row)) {
                EXPECT_EQ(received[address(row)], 1);
            }
        }
    }
}

// A message that went out whole without an answer may have been delivered: the summary and the
// log say its outcome is unknown, and neither a plain send nor one that leaves out the rows
// mailed already sends it again.
TEST_F(CliCrash, AMessageWithoutAnAnswerToItsEndIsNeverMailedAgain) {
    const struct {
        const char* what;
        SmtpServerOptions options;
    } cases[] = {
        {"no answer within the reply time-out", {.stallMessage = 2, .stallSeconds = 5}},
        {"the connection dropped after the end", {.dropAtDot = 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(logPath);
        SmtpTestServer server(c.options);
        const RunResult first = runCli(sendArgs(server, grid, {"--reply-timeout", "1"}));
        EXPECT_EQ(first.exitCode, 3) << first.err;
        EXPECT_EQ(first.out.substr(0, first.out.find('\n')), std::to_string(rows - 1) + " handled, 0 failed, 1 outcome unknown")
            << first.out;
        EXPECT_NE(first.out.find("\nrow 2: " + address(2) + ": outcome unknown, not sent again: "), std::string::npos)
            << first.out;
        EXPECT_EQ(logStatuses(logPath).at(0).at(1), 0);

        const RunResult plain = runCli(sendArgs(server, grid));
        EXPECT_EQ(plain.exitCode, 2) << plain.err;
        EXPECT_NE(plain.err.find("row 2: " + address(2) + " (outcome unknown: it may have been delivered)\n"),
                  std::string::npos)
            << plain.err;
        const RunResult rest = runCli(sendArgs(server, grid, {"--skip-already-sent"}));
        EXPECT_EQ(rest.exitCode, 0) << rest.err;
        std::map<std::string, int> received;
        for (const auto& m : server.messages())
            for (const std::string& a : m.rcptTo) ++received[a];
        for (int row = 1; row <= rows; ++row)
            EXPECT_EQ(received[address(row)], 1) << address(row);
    }
}
