// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/mailing_run.h"

#include "smtp_server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>

namespace {

using quillory::merge::Job;
using quillory::send::Delivery;
using quillory::send::EngineOptions;
using quillory::send::MailingEngine;
using quillory::send::MailingRun;
using quillory::send::Message;
using quillory::send::SmtpClient;
using quillory::smtptest::SmtpServerOptions;
using quillory::smtptest::SmtpTestServer;

std::string address(int n) {
    return "p" + std::to_string(n) + "@example.org";
}

// The address column is column 1, with a header cell "Email" in row 0 and addresses p1 to p`rows`
// in rows 1 to `rows`. The grid gets one row more than the number of addresses to hold the header.
void setUp(Job& job, int port, int rows) {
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

// Hands over every row as fast as the engine takes them, the way both programs do.
void runAll(MailingRun& run) {
    // When the engine has no room within 100 ms, collect is still called before trying again. This
    // takes in finished outcomes while the row waits. finish is called once all rows are handed
    // over.
    while (run.hasNextRow()) {
        if (!run.engineRef().lock()->waitForRoom(std::chrono::milliseconds(100))) {
            run.collect();
            continue;
        }
        run.handOverNextRow("Dear reader\r\n", 76, false);
        run.collect();
    }
    run.finish();
}

// Counts each RCPT TO address over every message the server accepted. A count of 2 would mean a
// row was delivered twice.
std::map<std::string, int> deliveries(const SmtpTestServer& server) {
    std::map<std::string, int> count;
    for (const auto& m : server.messages())
        for (const auto& r : m.rcptTo)
            ++count[r];
    return count;
}

TEST(MailingEngine, FourConnectionsDeliverEveryRowOnceAndRecordInRowOrder) {
    // address(7) is passed as the server option that makes row 7 fail, as the 550 reason and
    // failedList below show.
    SmtpTestServer server(SmtpServerOptions{{address(7)}});
    Job job;
    setUp(job, server.port(), 20);
    SmtpClient client;
    Message message;
    MailingRun run(job, client, message);
    run.start(EngineOptions{4, 0, 2000});
    runAll(run);

    // resultList holds one entry per row, with 1 for sent and 2 for failed. Index 6 is row 7,
    // because rows are numbered from 1.
    std::vector<std::uint8_t> expected(20, 1);
    expected[6] = 2;
    EXPECT_EQ(job.resultList, expected);
    EXPECT_EQ(job.failedList, std::vector<std::string>{address(7)});
    ASSERT_EQ(run.failures().size(), 1u);
    EXPECT_EQ(run.failures()[0].row, 7);
    EXPECT_NE(run.failures()[0].reason.find("550"), std::string::npos) << run.failures()[0].reason;
    EXPECT_EQ(job.sentCount, 19);
    // 19 of the 20 rows were sent: 19 / 20 = 95 percent.
    EXPECT_EQ(run.progress(), 95);

    std::map<std::string, int> want;
    for (int r = 1; r <= 20; ++r)
        if (r != 7) want[address(r)] = 1;
    EXPECT_EQ(deliveries(server), want);
    // Further connections open as rows back up, so how many of the four opened depends on how
    // fast the server answers; the rejected row's connection is ended, and opened again if its
    // thread takes another row.
    EXPECT_GE(server.connections(), 2);
    EXPECT_LE(server.connections(), 5);
}

TEST(MailingEngine, ConnectionsThatTheServerDropsAreReopened) {
    // No recipient is refused, and the 2 makes the server close each connection after two
    // messages. So 24 rows need at least 24 / 2 = 12 connections.
    SmtpTestServer server(SmtpServerOptions{{}, 2});
    Job job;
    setUp(job, server.port(), 24);
    SmtpClient client;
    Message message;
    MailingRun run(job, client, message);
    run.start(EngineOptions{4, 0, 2000});
    runAll(run);

    EXPECT_EQ(job.resultList, std::vector<std::uint8_t>(24, 1));
    std::map<std::string, int> want;
    for (int r = 1; r <= 24; ++r)
        want[address(r)] = 1;
    EXPECT_EQ(deliveries(server), want);
    // Each connection took two messages before the server closed it.
    EXPECT_GE(server.connections(), 12);
}

// A clock that moves only when the test moves it; the engine's threads may read it meanwhile.
class ManualClock {
public:
    std::chrono::steady_clock::time_point now() const {
        return m_start + std::chrono::milliseconds(m_elapsedMs.load());
    }
    void advance(std::chrono::milliseconds by) { m_elapsedMs += by.count(); }
    // The returned function captures this clock by pointer. Each test declares its ManualClock
    // before its engine, so the clock outlives every call the engine can make.
    MailingEngine::Clock clock() const {
        return [this] { return now(); };
    }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The count is atomic because the test advances it while engine threads read it.
    std::atomic<long long> m_elapsedMs{0};
};

TEST(MailingEngine, TheRateLimitSpacesHandOversOnItsClockAndSavesNoneUpDuringAPause) {
    SmtpTestServer server;
    SmtpClient client;
    client.setHost(server.host());
    client.setPort(server.port());
    client.connect(2000);
    ManualClock clock;
    // 600 a minute: one each 100 ms, whichever of the two connections is free.
    MailingEngine engine(client, EngineOptions{2, 600, 2000}, {}, clock.clock());
    int handed = 0;
    // Each delivery is waited for, so only the limit can keep the next one back.
    const auto handOverAndWait = [&] {
        ++handed;
        engine.handOver(Delivery{"me@example.org", {address(handed)}, "Subject: Hi\r\n\r\nHello\r\n", false});
        const auto outcome = engine.waitOutcome();
        return outcome && outcome->delivered;
    };

    // 60000 ms / 600 = 100 ms between hand-overs. The limit ends exactly at 100 ms: at 99 ms it
    // still holds, and at 100 ms it lifts. Room is refused while the limit holds, even though the
    // second connection is idle.
    ASSERT_TRUE(engine.hasRoom());
    ASSERT_TRUE(handOverAndWait());
    EXPECT_TRUE(engine.rateLimited());
    EXPECT_FALSE(engine.hasRoom());
    clock.advance(std::chrono::milliseconds(99));
    EXPECT_TRUE(engine.rateLimited());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(engine.rateLimited());
    ASSERT_TRUE(engine.hasRoom());
    ASSERT_TRUE(handOverAndWait());
    EXPECT_TRUE(engine.rateLimited());

    // Ten quiet seconds earn no burst: after one, the next waits its 100 ms again.
    clock.advance(std::chrono::seconds(10));
    ASSERT_TRUE(engine.hasRoom());
    ASSERT_TRUE(handOverAndWait());
    EXPECT_TRUE(engine.rateLimited());
    EXPECT_FALSE(engine.hasRoom());
    clock.advance(std::chrono::milliseconds(50));
    EXPECT_TRUE(engine.rateLimited());
    // 50 + 50 ms makes up the full 100 ms interval, and room opens again.
    clock.advance(std::chrono::milliseconds(50));
    ASSERT_TRUE(engine.hasRoom());
    ASSERT_TRUE(handOverAndWait());

    EXPECT_EQ(server.messages().size(), 4u);
}

TEST(MailingEngine, ADeliveryThatCountsItsRecipientsHoldsTheNextOneForEachOfThem) {
    SmtpTestServer server;
    SmtpClient client;
    client.setHost(server.host());
    client.setPort(server.port());
    client.connect(2000);
    ManualClock clock;
    // 600 recipients a minute: one each 100 ms, so a message to three holds the next for 300 ms.
    MailingEngine engine(client, EngineOptions{1, 600, 2000}, {}, clock.clock());
    Delivery three{"me@example.org", {address(1), address(2), address(3)}, "Subject: Hi\r\n\r\nHello\r\n", false};
    // A weight of 3 at 100 ms per unit holds the next hand-over for 300 ms. Accordingly, 299 ms is
    // still limited and 300 ms is not.
    three.weight = 3;
    engine.handOver(three);
    ASSERT_TRUE(engine.waitOutcome()->delivered);
    clock.advance(std::chrono::milliseconds(299));
    EXPECT_TRUE(engine.rateLimited());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(engine.rateLimited());
    ASSERT_TRUE(engine.hasRoom());
    engine.handOver(Delivery{"me@example.org", {address(4)}, "Subject: Hi\r\n\r\nHello\r\n", false});
    ASSERT_TRUE(engine.waitOutcome()->delivered);
    // The following single-weight delivery holds the next one for only 100 ms.
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_FALSE(engine.rateLimited()) << "a delivery that counts once holds the next for one";
    ASSERT_EQ(server.messages().size(), 2u);
    EXPECT_EQ(server.messages()[0].rcptTo.size(), 3u);
}

TEST(MailingEngine, FurtherConnectionsOpenOnlyForRowsThatWaitForOne) {
    SmtpTestServer server;
    SmtpClient client;
    client.setHost(server.host());
    client.setPort(server.port());
    client.connect(2000);
    {
        // The engine is scoped so that it is destroyed before the server's connections are
        // counted. The one connection is the client's, opened above, so a count of 1 means the
        // engine opened none of its own.
        MailingEngine engine(client, EngineOptions{4, 0, 2000});
        // One row at a time: the first connection is always free to take it.
        for (int i = 1; i <= 3; ++i) {
            engine.handOver(Delivery{"me@example.org", {address(i)}, "Subject: Hi\r\n\r\nHello\r\n", false});
            const auto outcome = engine.waitOutcome();
            ASSERT_TRUE(outcome && outcome->delivered) << (outcome ? outcome->reason : "none");
        }
    }
    EXPECT_EQ(server.messages().size(), 3u);
    EXPECT_EQ(server.connections(), 1);
}

TEST(MailingEngine, AServerThatRefusesEveryConnectionStopsTheStart) {
    const quillory::smtptest::RefusingLoopbackPort refusing;
    Job job;
    setUp(job, refusing.port(), 3);
    SmtpClient client;
    Message message;
    MailingRun run(job, client, message);
    // When the port refuses every connection, the failure surfaces from start as a NetworkError,
    // before any row is handed over.
    EXPECT_THROW(run.start(EngineOptions{4, 0, 2000}), quillory::NetworkError);
}

} // namespace

TEST(MailingEngine, AfterADailyLimitReplyNothingMoreGoesToTheServerUntilResumed) {
    const std::string reply = "550 5.4.5 Daily user sending limit exceeded. - gsmtp";
    // As the commands below show, these options make the server answer the first MAIL FROM with
    // the daily-limit reply, so only that command reaches the server.
    SmtpTestServer server(SmtpServerOptions{.refuseFrom = 1, .refuseReply = reply, .refuseCount = 1});
    SmtpClient client;
    client.setHost(server.host());
    client.setPort(server.port());
    client.connect(2000);
    MailingEngine engine(client, EngineOptions{1, 0, 2000});
    const auto delivery = [](int n) {
        return Delivery{"me@example.org", {address(n)}, "Subject: Hi\r\n\r\nHello\r\n", false};
    };
    for (int n = 1; n <= 3; ++n)
        engine.handOver(delivery(n));
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        // All three deliveries report the daily limit with the server's reply as the reason, yet
        // only one MAIL FROM was sent. The other two are answered by the engine without contacting
        // the server.
        const auto outcome = engine.waitOutcome();
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->delivered);
        EXPECT_TRUE(outcome->dailyLimit);
        EXPECT_FALSE(outcome->temporary);
        EXPECT_EQ(outcome->reason, reply);
    }
    // SIZE=22 is the length of the message text: 13 bytes of "Subject: Hi" with CRLF, plus 2 for
    // the blank line, plus 7 for "Hello" with CRLF.
    EXPECT_EQ(server.commands(), std::vector<std::string>{"MAIL FROM:<me@example.org> SIZE=22 550"});

    // After resuming, the next delivery reaches the server again, and only address 4 ends up
    // delivered.
    engine.resumeAfterDailyLimit();
    engine.handOver(delivery(4));
    const auto outcome = engine.waitOutcome();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->delivered) << outcome->reason;
    EXPECT_EQ(deliveries(server), (std::map<std::string, int>{{address(4), 1}}));
}

TEST(MailingEngine, APaceSpacesHandOversAsTheRateLimitDoes) {
    SmtpTestServer server;
    SmtpClient client;
    client.setHost(server.host());
    client.setPort(server.port());
    client.connect(2000);
    ManualClock clock;
    // 60 a minute would allow one a second: the slower pace wins.
    MailingEngine engine(client, EngineOptions{1, 60, 2000}, {}, clock.clock());
    engine.setPace(std::chrono::seconds(3));
    engine.handOver(Delivery{"me@example.org", {address(1)}, "Subject: Hi\r\n\r\nHello\r\n", false});
    ASSERT_TRUE(engine.waitOutcome());
    clock.advance(std::chrono::milliseconds(2999));
    EXPECT_TRUE(engine.rateLimited());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(engine.rateLimited());
    EXPECT_TRUE(engine.hasRoom());
}
