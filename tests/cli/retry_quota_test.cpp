// SPDX-License-Identifier: GPL-3.0-or-later
// quillory-cli against servers that refuse for now and under a daily limit: killed while rows
// wait, the log accounts for every message the server received; the limit counts the log's
// earlier mailings and stops or waits at the right row.

#include "cli_test_util.h"
#include "smtp_server_fixture.h"

#include "app/job.h"
#include "log/file_lock.h"
#include "log/log_format.h"
#include "log/log_reader.h"
#include "log/log_writer.h"
#include "merge/mailing_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

namespace {

using namespace quillory;
using namespace quillory::clitest;
using quillory::smtptest::SmtpServerOptions;
using quillory::smtptest::SmtpTestServer;

std::string settingsFor(const SmtpTestServer& server) {
    return "[SMTP]\r\nHost Name=" + server.host() + "\r\nHost Port=" + std::to_string(server.port()) +
           "\r\n[MAIL]\r\nFrom Address=news@example.com\r\n";
}

std::string address(int row, const std::string& prefix = "p") {
    return prefix + std::to_string(row) + "@example.com";
}

class KillAt final {
public:
    explicit KillAt(const std::string& point) { setenv("QUILLORY_TEST_KILL_AT", point.c_str(), 1); }
    ~KillAt() { unsetenv("QUILLORY_TEST_KILL_AT"); }
    KillAt(const KillAt&) = delete;
    KillAt& operator=(const KillAt&) = delete;
};

struct Quiet final : log::LogWriterObserver {
    void info(const std::string&, const std::string&) override {}
    void error(const std::string&, const std::string&) override {}
};

class CliRetryQuota : public ::testing::Test {
protected:
    // Each grid its own addresses: a live mailing refuses rows the log shows got its subject lately.
    std::string gridOf(int rows, const std::string& name, const std::string& prefix = "p") {
        std::string g = "Name\tEmail\r\n";
        for (int i = 1; i <= rows; ++i)
            g += "P" + std::to_string(i) + "\t" + address(i, prefix) + "\r\n";
        return scratch.write(name, g);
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

    // A log holding one live mailing of `sent` rows, all sent, that started at `started`.
    void earlierMailing(int sent, double started) {
        Quiet quiet;
        log::TlogWriter writer({}, quiet, [started] { return started; });
        app::Job job;
        job.testMode = false;
        job.mailingGrid.resize(2 + merge::firstDataCol, sent + merge::firstDataRow);
        job.mailingGrid.setCell(merge::firstDataCol, 0, "Name");
        job.mailingGrid.setCell(merge::firstDataCol + 1, 0, "Email");
        for (int r = 1; r <= sent; ++r) {
            job.mailingGrid.setCell(0, r, std::to_string(r));
            job.mailingGrid.setCell(merge::firstDataCol, r, "E" + std::to_string(r));
            job.mailingGrid.setCell(merge::firstDataCol + 1, r, "e" + std::to_string(r) + "@example.com");
        }
        job.addressCol = merge::firstDataCol + 1;
        writer.beginMailing(logPath, job, "Hi");
        ASSERT_TRUE(writer.finishMailing(std::vector<std::uint8_t>(static_cast<std::size_t>(sent), 1)));
    }

    Scratch scratch;
    std::string logPath = scratch.path("mailings.log");
    std::string templ = scratch.write("t.txt", "Hi {{Name}}");
};

} // namespace

TEST_F(CliRetryQuota, KilledWhileRowsWaitTheLogClaimsNoUnsentRowAndTheWaitingOnesAreNotSent) {
    const struct {
        const char* name;
        std::vector<int> tempfail;
        const char* killAt;
        std::set<int> waiting; // rows refused for now when the tool died
    } cases[] = {
        {"one row waits", {3}, "wait:1", {3}},
        // Refused ones count among the arrivals: the 4th to arrive is row 4.
        {"two rows wait", {2, 4}, "wait:2", {2, 4}},
    };
    constexpr int rows = 8;
    const std::string grid = gridOf(rows, "grid.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(logPath);
        SmtpTestServer server(SmtpServerOptions{.tempfail = c.tempfail});
        RunResult killed;
        {
            const KillAt kill(c.killAt);
            killed = runCli(sendArgs(server, grid, {"--retry-wait", "60"}));
        }
        ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
        ASSERT_TRUE(std::filesystem::exists(logPath + ".pending"));

        const RunResult recovered = runCli({"log", "recover", logPath});
        EXPECT_EQ(recovered.exitCode, 0) << recovered.out << recovered.err;
        const std::string waitingText =
            c.waiting.size() == 1 ? "1 row was refused by the server for now and was waiting to be tried again"
                                  : std::to_string(c.waiting.size()) +
                                        " rows were refused by the server for now and were waiting to be tried again";
        EXPECT_NE(recovered.out.find(waitingText), std::string::npos) << recovered.out;

        const auto log = logStatuses(logPath);
        ASSERT_EQ(log.size(), 1u);
        ASSERT_EQ(log[0].size(), static_cast<std::size_t>(rows));
        std::set<std::string> received;
        for (const auto& m : server.messages())
            received.insert(m.rcptTo.begin(), m.rcptTo.end());
        for (int row = 1; row <= rows; ++row) {
            SCOPED_TRACE("row " + std::to_string(row));
            const std::uint8_t status = log[0][static_cast<std::size_t>(row - 1)];
            const bool gotIt = received.count(address(row)) > 0;
            if (status == 1) {
                EXPECT_TRUE(gotIt);
            }
            if (gotIt) {
                // Delivered, or on its way when the tool died and then named as unknown.
                EXPECT_TRUE(status == 1 || recovered.out.find("row " + std::to_string(row) + ": " + address(row)) !=
                                               std::string::npos);
            }
            if (c.waiting.count(row)) {
                EXPECT_FALSE(gotIt);
                EXPECT_EQ(status, 0);
                EXPECT_EQ(recovered.out.find("row " + std::to_string(row) + ": "), std::string::npos)
                    << "a waiting row is not of unknown outcome";
            }
        }
    }
}

TEST_F(CliRetryQuota, TheDailyLimitCountsTheLogsEarlierRowsAndStopsAtTheRightRow) {
    SmtpTestServer server;
    const double started = log::localDateTimeNow() - 0.25; // six hours ago
    earlierMailing(3, started);

    const RunResult r = runCli(sendArgs(server, gridOf(6, "grid.txt"), {"--max-per-day", "5"}));
    EXPECT_EQ(r.exitCode, 7) << r.err;
    // The earlier mailing's rows leave the day 24 hours after it started.
    // Tomorrow unless the earlier mailing was yesterday.
    const bool tomorrow = std::floor(started + 1.0) > std::floor(log::localDateTimeNow());
    EXPECT_NE(r.err.find("daily limit reached: continues " + std::string(tomorrow ? "tomorrow " : "") + "at " +
                         log::isoTimeText(started + 1.0)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("4 rows are logged as not sent"), std::string::npos) << r.err;
    std::vector<std::string> received;
    for (const auto& m : server.messages())
        received.push_back(m.rcptTo.at(0));
    EXPECT_EQ(received, (std::vector<std::string>{address(1), address(2)}));
    const auto log = logStatuses(logPath);
    ASSERT_EQ(log.size(), 2u);
    // A mailing that stopped early keeps no status for the rows it never reached: they read as not sent.
    EXPECT_EQ(log[1], (std::vector<std::uint8_t>{1, 1}));

    // The next run finds the day's five and sends nothing; a mailing older than a day counts no more.
    const RunResult full = runCli(sendArgs(server, gridOf(1, "one.txt", "q"), {"--max-per-day", "5"}));
    EXPECT_EQ(full.exitCode, 7) << full.err;
    EXPECT_EQ(server.messages().size(), 2u);
    std::filesystem::remove(logPath);
    earlierMailing(5, log::localDateTimeNow() - 1.01);
    const RunResult fresh = runCli(sendArgs(server, gridOf(1, "one.txt", "q"), {"--max-per-day", "5"}));
    EXPECT_EQ(fresh.exitCode, 0) << fresh.err;
    EXPECT_EQ(server.messages().size(), 3u);
}

TEST_F(CliRetryQuota, WithWaitForQuotaTheMailingGoesOnWhenTheLimitLetsIt) {
    SmtpTestServer server;
    // The earlier rows leave the day in about three seconds.
    earlierMailing(3, log::localDateTimeNow() - 1.0 + 3.0 / 86400);
    const RunResult r = runCli(sendArgs(server, gridOf(2, "grid.txt"), {"--max-per-day", "3", "--wait-for-quota"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("daily limit reached: continues "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(waiting)"), std::string::npos) << r.err;
    EXPECT_EQ(server.messages().size(), 2u);
    const auto log = logStatuses(logPath);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], (std::vector<std::uint8_t>{1, 1}));
}

TEST_F(CliRetryQuota, RowsRefusedForNowAreSentOnceAndTheToolSaysTheyWait) {
    SmtpTestServer server(SmtpServerOptions{.tempfail = {2}});
    const RunResult r = runCli(sendArgs(server, gridOf(3, "grid.txt"), {"--retry-wait", "1"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("quillory-cli: 1 row waits to be tried again, the first at "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "3 handled, 0 failed\n");
    EXPECT_EQ(server.messages().size(), 3u);
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1, 1, 1}}));

    // 0 fails at once, as a server's permanent refusal does.
    SmtpTestServer strict(SmtpServerOptions{.tempfail = {1}});
    std::filesystem::remove(logPath);
    const RunResult once = runCli(sendArgs(strict, gridOf(2, "grid.txt"), {"--retry-wait", "0"}));
    EXPECT_EQ(once.exitCode, 3) << once.err;
    EXPECT_NE(once.out.find("row 1: p1@example.com: 451 4.3.0 Temporary local problem, try again later"),
              std::string::npos)
        << once.out;
}

TEST_F(CliRetryQuota, AProvidersDailyLimitStopsTheMailingAtTheRowThatMetIt) {
    const struct {
        const char* reply;
        const char* at; // where in the third transaction the server says it
    } cases[] = {
        {"550 5.4.5 Daily user sending limit exceeded. - gsmtp", "mail"},
        {"550 5.4.5 Daily SMTP relay limit exceeded for customer C0abc. - gsmtp", "rcpt"},
        {"554 5.2.0 STOREDRV.Submission.Exception:SubmissionQuotaExceededException; Failed to process message",
         "eod"},
        {"550 5.1.90 Your message can't be sent because you've reached your daily limit for message recipients.",
         "eod"},
    };
    const std::string grid = gridOf(5, "grid.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        std::filesystem::remove(logPath);
        SmtpTestServer server(SmtpServerOptions{.refuseFrom = 3, .refuseReply = c.reply, .refuseAt = c.at});
        // Retries on: the reply is permanent in its code and must not wait either.
        const RunResult r = runCli(sendArgs(server, grid, {"--retry-wait", "1"}));
        EXPECT_EQ(r.exitCode, 7) << r.out << r.err;
        EXPECT_NE(r.err.find(std::string("the server's daily sending limit is reached (") + c.reply), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("the server's daily sending limit stopped the mailing; 3 rows are logged as not sent"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("row 3: " + address(3) + ": not sent, " + c.reply), std::string::npos) << r.out;

        std::vector<std::string> received;
        for (const auto& m : server.messages())
            received.push_back(m.rcptTo.at(0));
        EXPECT_EQ(received, (std::vector<std::string>{address(1), address(2)}));
        // The third transaction was the last: no further session or MAIL after the reply.
        const auto commands = server.commands();
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const std::string& l) { return l.rfind("MAIL", 0) == 0; }),
                  3)
            << ::testing::PrintToString(commands);

        // The rows reached are 1 and 2 sent, 3 not sent (and 4, if it was on its way, not sent);
        // the rest were never reached and read as not sent.
        const auto log = logStatuses(logPath);
        ASSERT_EQ(log.size(), 1u);
        ASSERT_GE(log[0].size(), 3u);
        EXPECT_EQ(std::vector<std::uint8_t>(log[0].begin(), log[0].begin() + 3), (std::vector<std::uint8_t>{1, 1, 0}));
        for (std::size_t i = 3; i < log[0].size(); ++i)
            EXPECT_EQ(log[0][i], 0) << "row " << i + 1;
        auto file = log::LockedFile::openForReading(logPath);
        const auto records = log::listRecords(*file);
        ASSERT_EQ(records.size(), 1u);
        const std::vector<log::FailureReply> replies = log::readReplyBlock(*file, records[0]);
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies[0], (log::FailureReply{2, c.reply}));
    }
}

TEST_F(CliRetryQuota, APermanentRefusalFailsItsRowAtOnceWithRetriesOn) {
    SmtpTestServer server(SmtpServerOptions{.reject = {address(2)}});
    const RunResult r = runCli(sendArgs(server, gridOf(3, "grid.txt"), {"--retry-wait", "1", "--give-up-after", "5"}));
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.out.find("row 2: " + address(2) + ": 550 5.1.1 <" + address(2) + ">: Recipient address rejected"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1, 2, 1}}));
    // Asked for once: a second RCPT would mean the refusal was taken for one that may pass later.
    const auto commands = server.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RCPT " + address(2) + " 550"), 1)
        << ::testing::PrintToString(commands);
}
