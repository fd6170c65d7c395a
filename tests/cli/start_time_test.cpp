// SPDX-License-Identifier: GPL-3.0-or-later
// quillory-cli send --at: the mailing waits for its start time with a journal that says so,
// sends nothing before it, and leaves nothing sent and nothing to recover when it is interrupted
// or killed meanwhile.

#include "cli_test_util.h"
#include "smtp_server_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>

namespace {

using namespace quillory::clitest;
using quillory::smtptest::SmtpTestServer;
using namespace std::chrono_literals;

// The grid holds three rows, the same number that everyRowOnce lists.
constexpr int rows = 3;

std::string address(int row) {
    return "p" + std::to_string(row) + "@example.com";
}

// The local wall clock at `at`, as strftime writes it.
std::string localText(std::chrono::system_clock::time_point at, const char* format) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    // localtime_r fills a caller-owned tm, so concurrent calls cannot overwrite each other's
    // result.
    localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// For the guard's lifetime it sets QUILLORY_TEST_KILL_AT, naming a point where the CLI is to be
// killed. Runs inside its scope are expected to end by SIGKILL. Copying is deleted so that exactly
// one object unsets the variable, and later runs in the same test are not killed.
class KillAt final {
public:
    explicit KillAt(const std::string& point) { setenv("QUILLORY_TEST_KILL_AT", point.c_str(), 1); }
    ~KillAt() { unsetenv("QUILLORY_TEST_KILL_AT"); }
    KillAt(const KillAt&) = delete;
    KillAt& operator=(const KillAt&) = delete;
};

class CliStartTime : public ::testing::Test {
protected:
    CliStartTime() {
        std::string g = "Name\tEmail\r\n";
        for (int i = 1; i <= rows; ++i)
            g += "P" + std::to_string(i) + "\t" + address(i) + "\r\n";
        grid = scratch.write("grid.txt", g);
        templ = scratch.write("t.txt", "Hi {{Name}}");
    }

    // The settings file is rewritten on every call with this server's host and port, so each run
    // talks to the server passed in. Extra options go last, after --live.
    std::vector<std::string> sendArgs(const SmtpTestServer& server, const std::vector<std::string>& more) {
        std::vector<std::string> args = {
            "send", "--grid", grid, "--template", templ, "--subject", "News", "--log", logPath, "--settings",
            scratch.write("settings.ini", "[SMTP]\r\nHost Name=" + server.host() + "\r\nHost Port=" +
                                              std::to_string(server.port()) +
                                              "\r\n[MAIL]\r\nFrom Address=news@example.com\r\n"),
            "--live"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // A multiset keeps duplicates, so a row delivered twice appears twice and fails the comparison
    // with everyRowOnce.
    std::multiset<std::string> received(const SmtpTestServer& server) {
        std::multiset<std::string> to;
        for (const auto& m : server.messages())
            to.insert(m.rcptTo.begin(), m.rcptTo.end());
        return to;
    }

    // The tests read the ".pending" file beside the log as the mark that a wait or mailing is
    // under way.
    bool journalBesideLog() const { return std::filesystem::exists(logPath + ".pending"); }

    Scratch scratch;
    std::string logPath = scratch.path("mailings.log");
    std::string grid, templ;
};

const std::multiset<std::string> everyRowOnce = {"p1@example.com", "p2@example.com", "p3@example.com"};

TEST_F(CliStartTime, TheMailingStartsAtItsTimeAndNotBefore) {
    SmtpTestServer server;
    // A whole second two to three seconds ahead, given as HH:MM:SS; the server's clock is the
    // same monotonic clock as the test's steady clock.
    const auto wallNow = std::chrono::system_clock::now();
    const auto steadyNow = std::chrono::steady_clock::now();
    // Example: with a wall clock of 10:00:00.3, ceil gives 10:00:01 and startAt is 10:00:03, 2.7 s
    // ahead. Whole seconds keep the HH:MM:SS text exact.
    const auto startAt = std::chrono::ceil<std::chrono::seconds>(wallNow) + 2s;
    // The start is moved onto the steady clock by adding the same wall-clock offset to steadyNow.
    // It is then expressed in seconds since the steady epoch, the unit the server's message times
    // use.
    const double startSteady =
        std::chrono::duration<double>((steadyNow + (startAt - wallNow)).time_since_epoch()).count();
    bool journalWhileWaiting = false;
    const RunResult r = runCli(sendArgs(server, {"--at", localText(startAt, "%H:%M:%S")}), cliExe, [&](pid_t) {
        // This runs while the CLI is alive, so it can see the journal during the wait rather than
        // after the run has ended.
        journalWhileWaiting = waitFor([&] { return journalBesideLog(); });
    });
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // "(in 0:00:0" accepts any countdown under ten seconds, whatever the exact startup delay was.
    EXPECT_NE(r.err.find("quillory-cli: waiting to start at " + localText(startAt, "%Y-%m-%d %H:%M:%S") + " (in 0:00:0"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(journalWhileWaiting) << "the wait is recorded beside the log";
    EXPECT_EQ(received(server), everyRowOnce);
    for (const auto& m : server.messages())
        EXPECT_GE(m.time, startSteady - 0.05) << m.rcptTo.at(0) << " went before the start time";
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1, 1, 1}}));
    EXPECT_FALSE(journalBesideLog());
}

TEST_F(CliStartTime, AWholeDateThatHasPassedStartsAtOnceAndSaysSo) {
    SmtpTestServer server;
    // The date lies years in the past, so the run must not wait but must still send every row.
    const RunResult r = runCli(sendArgs(server, {"--at", "2020-01-02 03:04"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("quillory-cli: the start time 2020-01-02 03:04 has passed: starting now\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(received(server), everyRowOnce);
}

TEST_F(CliStartTime, ValuesThatAreNoStartTimeAreUsageErrorsNamingTheForms) {
    SmtpTestServer server;
    // Each value breaks one rule: the hour or minute is out of range, 2026 has no 29 February, the
    // month is 13, the month is unpadded, the seconds reach 61, the parts come in the wrong order,
    // or the value is empty.
    for (const char* bad : {"tomorrow", "24:00", "12:60", "2026-02-29 10:00", "2026-13-01 10:00", "2026-1-2 10:00",
                            "12:00:61", "10:00 2026-01-02", ""}) {
        SCOPED_TRACE(bad);
        const RunResult r = runCli(sendArgs(server, {"--at", bad}));
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(std::string("quillory-cli: --at \"") + bad +
                             "\": expected \"YYYY-MM-DD HH:MM\" or \"HH:MM\" (seconds may follow: HH:MM:SS)\n"),
                  std::string::npos)
            << r.err;
    }
    // Usage errors come before any connection or log write, so the server is never contacted and
    // no log file appears.
    EXPECT_EQ(server.connections(), 0);
    EXPECT_FALSE(std::filesystem::exists(logPath));
}

TEST_F(CliStartTime, ChecksRunBeforeTheWait) {
    SmtpTestServer server;
    // A token the grid lacks: refused at once, not at the start time an hour away.
    scratch.write("t.txt", "Hi {{Nmae}}");
    // runCli gets 30 s, far less than the hour before the start time, so only a check made before
    // the wait can end the run in time.
    const RunResult r = runCli(sendArgs(server, {"--at", localText(std::chrono::system_clock::now() + 1h, "%H:%M")}),
                               cliExe, {}, 30s);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.err.find("waiting to start"), std::string::npos) << r.err;
    EXPECT_FALSE(journalBesideLog());
}

TEST_F(CliStartTime, CtrlCWhileWaitingSendsNothingAndLeavesTheJournalClean) {
    SmtpTestServer server;
    const std::string errPath = scratch.path("err");
    const RunResult r =
        runCli(sendArgs(server, {"--at", localText(std::chrono::system_clock::now() + 1h, "%H:%M")}), cliExe,
               [&](pid_t pid) {
                   ASSERT_TRUE(waitFor([&] { return journalBesideLog(); }));
                   // SIGINT is sent only after the journal exists, so the interrupt lands during
                   // the wait itself. Exit code 130 is 128 plus SIGINT.
                   kill(pid, SIGINT);
               });
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find("quillory-cli: interrupted before the start time; nothing was sent\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(server.connections(), 0);
    EXPECT_FALSE(journalBesideLog());
    // Either no log file exists, or it holds no mailing record.
    EXPECT_FALSE(std::filesystem::exists(logPath) && !logStatuses(logPath).empty());

    // Nothing is left to recover: the next send mails every row once.
    const RunResult next = runCli(sendArgs(server, {}));
    ASSERT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(next.err.find("interrupted"), std::string::npos) << next.err;
    EXPECT_EQ(received(server), everyRowOnce);
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1, 1, 1}}));
}

TEST_F(CliStartTime, KilledWhileWaitingThePlainSendAfterwardsMailsEachRowOnceAndLogsOneMailing) {
    SmtpTestServer server;
    RunResult killed;
    {
        // The guard's scope closes before the next send, so that run is not killed too.
        const KillAt kill("waiting");
        killed = runCli(sendArgs(server, {"--at", localText(std::chrono::system_clock::now() + 1h, "%H:%M")}));
    }
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
    ASSERT_TRUE(journalBesideLog());
    EXPECT_EQ(server.connections(), 0);

    const RunResult next = runCli(sendArgs(server, {}));
    ASSERT_EQ(next.exitCode, 0) << next.err;
    // The plain send must report the journal the killed wait left behind, clear it, and then mail
    // normally.
    EXPECT_NE(next.err.find(" never started: the program ended while it waited. Nothing was sent, and the log holds "
                            "no record of it."),
              std::string::npos)
        << next.err;
    EXPECT_FALSE(journalBesideLog());
    EXPECT_EQ(received(server), everyRowOnce);
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1, 1, 1}}));
}

} // namespace
