// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/mailing_run.h"

#include "smtp_server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

using quillory::send::bodyLines;

TEST(BodyLines, SplitsAtLineBreaksAndWrapsAtWordBoundaries) {
    struct Case {
        const char* text;
        std::size_t width;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"Hello\r\n", 0, {"Hello"}},            // the empty line after the final break is no line
        {"Hello\r\n\r\n", 0, {"Hello", ""}},
        {"\r\n", 0, {""}},
        {"a\r\nb", 0, {"a", "b"}},
        {"one two three four\r\n", 9, {"one two", "three", "four"}},
        {"abcdefghijkl\r\n", 5, {"abcde", "fghij", "kl"}}, // a word longer than the line is cut
        {"one two three\r\n", 0, {"one two three"}},
        {"exactly9!\r\n", 9, {"exactly9!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bodyLines(c.text, c.width), c.lines);
    }
}

namespace {

using namespace quillory;
using quillory::smtptest::SmtpServerOptions;
using quillory::smtptest::SmtpTestServer;

std::string address(int n) {
    return "p" + std::to_string(n) + "@example.org";
}

void setUp(merge::Job& job, int port, int rows) {
    job.hostName = "127.0.0.1";
    job.hostPort = port;
    job.connectionTimeout = 2000;
    job.fromAddress = "me@example.org";
    job.subject = "Hello";
    job.mailingGrid.resize(2, rows + 1);
    job.mailingGrid.setCell(1, 0, "Email");
    for (int r = 1; r <= rows; ++r)
        job.mailingGrid.setCell(1, r, address(r));
    job.addressCol = 1;
}

// A clock that runs `factor` times as fast as the machine's, so that waits of seconds pass in a
// fraction of one and what is tested is their order and number, never how long they took.
send::MailingEngine::Clock fastClock(int factor) {
    const auto start = std::chrono::steady_clock::now();
    return [start, factor] { return start + (std::chrono::steady_clock::now() - start) * factor; };
}

// Hands over rows and rows due again as the run allows, the way the mailing driver does.
void runToTheEnd(send::MailingRun& run) {
    while (run.hasNextRow() || run.rowsWaiting() > 0 || run.rowsInFlight() > 0) {
        run.collect();
        if (run.retryDue() && run.mayHandOver())
            run.handOverDueRetry();
        else if (!run.retryDue() && run.hasNextRow() && run.mayHandOver())
            run.handOverNextRow("Dear reader\r\n", 76, false);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.finish();
}

int mailCommands(const SmtpTestServer& server) {
    const auto commands = server.commands();
    return static_cast<int>(
        std::count_if(commands.begin(), commands.end(), [](const std::string& c) { return c.rfind("MAIL ", 0) == 0; }));
}

// Checks, as the rows go, that after a refusal for now one row at a time goes to the server and
// no new row goes until the server has taken one.
struct ProbeWatch final : send::RowJournal {
    void handingOver(std::size_t index, bool) override {
        if (probing) violations.push_back("row " + std::to_string(index) + " went while a refusal held the rows");
        out.insert(index);
    }
    void outcome(std::size_t index, std::uint8_t status, bool, std::string_view) override {
        out.erase(index);
        if (status == send::statusSent) probing = false;
    }
    void waiting(std::size_t index) override {
        out.erase(index);
        probing = true;
        ++refusals;
    }
    void handingOverAgain(std::size_t index) override {
        if (probing && !out.empty())
            violations.push_back("row " + std::to_string(index) + " went again beside " + std::to_string(out.size()) +
                                 " others");
        out.insert(index);
        ++retries;
    }
    bool probing = false;
    std::set<std::size_t> out;
    std::vector<std::string> violations;
    int refusals = 0;
    int retries = 0;
};

} // namespace

TEST(RetryWaits, EachWaitIsThreeTimesTheLastAndGiveUpCountsFromTheRowsLastRefusal) {
    struct Case {
        int firstWait;
        int giveUpAfter;
        int attempts; // all refused
    };
    const Case cases[] = {
        // Waits 1, 3 and 9 s; 27 would be longer than 9. A factor of 2 would make 5 attempts, 4 or more 3.
        {1, 9, 4},
        // Waits 1 and 3 s: the third attempt comes 4 s after the first refusal, 3 after the last.
        {1, 3, 3},
        {2, 5, 2},
        {5, 4, 1}, // a first wait longer than allowed: no wait at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("first wait " + std::to_string(c.firstWait) + " s, give up after " +
                     std::to_string(c.giveUpAfter) + " s");
        SmtpTestServer server(SmtpServerOptions{.tempfail = {1, 2, 3, 4, 5, 6, 7, 8}});
        merge::Job job;
        setUp(job, server.port(), 1);
        send::SmtpClient client;
        send::Message message;
        send::MailingRun run(job, client, message);
        run.setRetryPolicy({std::chrono::seconds(c.firstWait), std::chrono::seconds(c.giveUpAfter)});
        run.setClock(fastClock(50));
        run.start();
        runToTheEnd(run);
        EXPECT_EQ(mailCommands(server), c.attempts);
        EXPECT_EQ(job.resultList, std::vector<std::uint8_t>{send::statusFailed});
        ASSERT_EQ(run.failures().size(), 1u);
        EXPECT_EQ(run.failures()[0].reason, "451 4.3.0 Temporary local problem, try again later");
    }
}

TEST(RetryWaits, TheSecondAndThirdWaitsAreThreeAndNineTimesTheFirstOnTheEnginesClock) {
    struct Case {
        const char* what;
        SmtpServerOptions server;
    };
    const Case cases[] = {
        // Trouble with this one message: the row waits alone.
        {"451 at the end of the message", {.tempfail = {1, 2, 3}}},
        // A refusal of the sender: the row goes alone as a probe, every other row held meanwhile.
        {"rate limit at MAIL",
         {.refuseFrom = 1, .refuseReply = "450 4.7.1 Too many messages, slow down", .refuseCount = 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmtpTestServer server(c.server);
        merge::Job job;
        setUp(job, server.port(), 1);
        send::SmtpClient client;
        send::Message message;
        send::MailingRun run(job, client, message);
        run.setRetryPolicy({std::chrono::seconds(10), std::chrono::hours(1)});
        // Moved by the test alone: each wait is read off the run, never waited for.
        std::atomic<std::chrono::steady_clock::rep> ticks{std::chrono::steady_clock::duration(std::chrono::hours(1)).count()};
        const auto now = [&ticks] {
            return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load()));
        };
        run.setClock(now);
        run.start();
        ASSERT_TRUE(run.mayHandOver());
        run.handOverNextRow("Dear reader\r\n", 76, false);
        std::vector<std::chrono::seconds> waits;
        for (int refusal = 1; refusal <= 3; ++refusal) {
            run.collectAll();
            ASSERT_EQ(run.rowsWaiting(), 1) << "refusal " << refusal;
            const auto due = run.nextRetryAt();
            ASSERT_TRUE(due.has_value());
            waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*due - now()));
            // A moment before it is due the row stays; when it is due it goes.
            ticks = (*due - std::chrono::milliseconds(1)).time_since_epoch().count();
            EXPECT_FALSE(run.retryDue());
            ticks = due->time_since_epoch().count();
            ASSERT_TRUE(run.retryDue());
            ASSERT_TRUE(run.mayHandOver());
            run.handOverDueRetry();
        }
        run.finish();
        using std::chrono::seconds;
        EXPECT_EQ(waits, (std::vector<seconds>{seconds(10), seconds(30), seconds(90)}));
        EXPECT_TRUE(run.failures().empty());
        EXPECT_EQ(server.messages().size(), 1u);
    }
}

TEST(RetryWaits, ARateLimitedServerGetsOneRowAtATimeAfterARefusalAndEveryRowOnce) {
    // Three messages per half second of the server's own clock, refused attempts counted, as
    // Postfix counts them; the client's waits of 2, 6, 18 s pass at twenty times the speed.
    SmtpTestServer server(SmtpServerOptions{.rateLimit = 3, .rateWindowSeconds = 0.5});
    merge::Job job;
    setUp(job, server.port(), 12);
    send::SmtpClient client;
    send::Message message;
    send::MailingRun run(job, client, message);
    ProbeWatch watch;
    run.setJournal(&watch);
    run.setRetryPolicy({std::chrono::seconds(2), std::chrono::minutes(10)});
    run.setClock(fastClock(20));
    run.start();
    runToTheEnd(run);

    EXPECT_EQ(job.resultList, std::vector<std::uint8_t>(12, send::statusSent));
    EXPECT_TRUE(run.failures().empty());
    std::map<std::string, int> once;
    for (int r = 1; r <= 12; ++r)
        once[address(r)] = 1;
    std::map<std::string, int> received;
    for (const auto& m : server.messages())
        for (const auto& r : m.rcptTo)
            ++received[r];
    EXPECT_EQ(received, once);
    EXPECT_GE(watch.refusals, 1) << "the server never refused: the test shows nothing";
    EXPECT_EQ(watch.violations, std::vector<std::string>{});
}
