// SPDX-License-Identifier: GPL-3.0-or-later
// Rows the server refuses for now wait and go again; rows that may have been delivered never do.

#include "session/mailing_driver.h"

#include "log/log_journal.h"
#include "log/log_reader.h"
#include "text/file_io.h"

#include "smtp_server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

using namespace quillory;
using namespace quillory::app;
using namespace quillory::session;
using quillory::smtptest::SmtpServerOptions;
using quillory::smtptest::SmtpTestServer;

namespace {

struct Quiet final : log::LogWriterObserver {
    void info(const std::string&, const std::string&) override {}
    void error(const std::string& caption, const std::string& text) override { errors.push_back(caption + text); }
    std::vector<std::string> errors;
};

class RetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("quillory-retry-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        session.useLogWriter(writer);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string path(const std::string& name) const { return text::pathText(m_dir / name); }
    Job& job() { return session.job(); }

    void prepare(int rows, int port, int connections) {
        std::string grid = "Name,Email\r\n";
        for (int r = 1; r <= rows; ++r)
            grid += "P" + std::to_string(r) + ",r" + std::to_string(r) + "@x.org\r\n";
        text::writeFileAtomically(path("people.csv"), grid);
        session.openGrid(path("people.csv"), GridFilter::CommaDelimited);
        Job& job = session.job();
        job.hostName = "127.0.0.1";
        job.hostPort = port;
        job.connectionTimeout = 5000;
        job.fromAddress = "me@x.org";
        job.subject = "Hello";
        job.connections = connections;
        job.testMode = false;
        job.retryWait = 1;
        job.giveUpAfter = 1;
        session.beginLogRecord(path("mail.log"), "Dear {{Name}}");
    }

    MailingView view() {
        MailingView v;
        v.templateText = [] { return std::string("Dear {{Name}}"); };
        v.testMode = [] { return false; };
        v.held = [this](const MailingHold& h) { mostWaiting = std::max(mostWaiting, h.rowsWaiting); };
        return v;
    }

    std::vector<std::uint8_t> loggedStatuses() {
        log::TlogReader reader;
        reader.open(path("mail.log"));
        if (reader.mailingCount() != 1) return {};
        return reader.readStatuses(reader.mailingByNumber(1).offset);
    }

    std::filesystem::path m_dir;
    JobSession session;
    Quiet observer;
    log::TlogWriter writer{session.savedLogHooks(), observer, [] { return 45000.0; }};
    int mostWaiting = 0;
};

// How many times the server stored a message to each recipient.
std::map<std::string, int> deliveriesByRecipient(const SmtpTestServer& server) {
    std::map<std::string, int> count;
    for (const auto& m : server.messages())
        for (const std::string& r : m.rcptTo)
            ++count[r];
    return count;
}

} // namespace

TEST_F(RetryTest, RowsRefusedForNowGoAgainAndEveryRowIsDeliveredOnce) {
    struct Case {
        const char* name;
        SmtpServerOptions server;
        int connections;
    };
    const Case cases[] = {
        {"451 to the 3rd and 7th message", {.tempfail = {3, 7}}, 1},
        {"451 to the 3rd and 7th message, two connections", {.tempfail = {3, 7}}, 2},
        {"421 and a closed connection after every 5 messages", {.closeAfter = 5}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpTestServer server(c.server);
        prepare(12, server.port(), c.connections);
        mostWaiting = 0;
        BlockingScheduler scheduler;
        MailingDriver driver(session, scheduler, view(), 76);
        driver.start();
        driver.resume();
        EXPECT_TRUE(driver.complete());

        std::map<std::string, int> expected;
        for (int r = 1; r <= 12; ++r)
            expected["r" + std::to_string(r) + "@x.org"] = 1;
        EXPECT_EQ(deliveriesByRecipient(server), expected);
        EXPECT_EQ(session.job().resultList, std::vector<std::uint8_t>(12, 1));
        EXPECT_EQ(session.job().sentCount, 12);
        EXPECT_TRUE(session.run()->failures().empty());
        EXPECT_TRUE(session.job().failedList.empty());
        EXPECT_GE(mostWaiting, 1) << "the view was told of the rows waiting";
        EXPECT_EQ(loggedStatuses(), std::vector<std::uint8_t>(12, 1));
        EXPECT_FALSE(std::filesystem::exists(path("mail.log.pending"))) << "the journal went with the mailing";
        std::filesystem::remove(path("mail.log"));
    }
}

TEST_F(RetryTest, ARowRefusedOnceLeavesTheOthersInTheirOrder) {
    SmtpTestServer server({.tempfail = {3}});
    prepare(6, server.port(), 1);
    job().retryWait = 2;
    BlockingScheduler scheduler;
    MailingDriver driver(session, scheduler, view(), 76);
    driver.start();
    driver.resume();
    EXPECT_TRUE(driver.complete());
    // The row after the refused one may be on its way already, and once the server takes it the
    // rest go on; if not, the refused row goes alone first. Either way only the refused row moves.
    std::vector<std::string> others;
    int refusedAt = -1;
    for (const auto& m : server.messages()) {
        if (m.rcptTo.at(0) == "r3@x.org")
            refusedAt = static_cast<int>(others.size());
        else
            others.push_back(m.rcptTo.at(0));
    }
    EXPECT_EQ(others, (std::vector<std::string>{"r1@x.org", "r2@x.org", "r4@x.org", "r5@x.org", "r6@x.org"}));
    EXPECT_GE(refusedAt, 2);
    EXPECT_EQ(session.job().resultList, std::vector<std::uint8_t>(6, 1));
}

TEST_F(RetryTest, StopEndsTheWaitAndTheRowFailsWithTheServersLastReply) {
    SmtpTestServer server({.tempfail = {2}});
    prepare(4, server.port(), 1);
    job().retryWait = 600; // far longer than the test may take
    job().giveUpAfter = 60;
    MailingDriver* driverRef = nullptr;
    // Stops once everything else is done and the refused row waits.
    BlockingScheduler scheduler([&] {
        return driverRef && driverRef->hold().rowsWaiting == 1 && session.job().resultList.size() == 4 &&
               session.run()->rowsInFlight() == 0;
    });
    MailingDriver driver(session, scheduler, view(), 76);
    driverRef = &driver;
    driver.start();
    driver.resume();
    EXPECT_TRUE(scheduler.wasInterrupted());
    EXPECT_TRUE(driver.complete());

    EXPECT_EQ(session.job().resultList, (std::vector<std::uint8_t>{1, 2, 1, 1}));
    EXPECT_EQ(session.job().failedList, std::vector<std::string>{"r2@x.org"});
    ASSERT_EQ(session.run()->failures().size(), 1u);
    EXPECT_EQ(session.run()->failures()[0].reason, "451 4.3.0 Temporary local problem, try again later");
    EXPECT_EQ(server.messages().size(), 3u);
    EXPECT_EQ(loggedStatuses(), (std::vector<std::uint8_t>{1, 2, 1, 1}));
}

TEST_F(RetryTest, ARowIsGivenUpOnceItsNextAttemptWouldComeTooLate) {
    // Refused at every attempt: waits 1 s, then 3 s would pass the 2 s allowed.
    SmtpTestServer server({.tempfail = {1, 2, 3, 4, 5, 6}});
    prepare(1, server.port(), 1);
    BlockingScheduler scheduler;
    MailingDriver driver(session, scheduler, view(), 76);
    driver.start();
    session.run()->setRetryPolicy({std::chrono::seconds(1), std::chrono::seconds(2)});
    driver.resume();
    EXPECT_TRUE(driver.complete());
    EXPECT_EQ(session.job().resultList, std::vector<std::uint8_t>{2});
    EXPECT_TRUE(server.messages().empty());
    ASSERT_EQ(session.run()->failures().size(), 1u);
    EXPECT_EQ(session.run()->failures()[0].reason.substr(0, 4), "451 ");
}

TEST_F(RetryTest, WithoutRetriesARefusalForNowFailsTheRowAtOnce) {
    SmtpTestServer server({.tempfail = {2}});
    prepare(3, server.port(), 1);
    job().retryWait = 0;
    BlockingScheduler scheduler;
    MailingDriver driver(session, scheduler, view(), 76);
    driver.start();
    driver.resume();
    EXPECT_TRUE(driver.complete());
    EXPECT_EQ(session.job().resultList, (std::vector<std::uint8_t>{1, 2, 1}));
    EXPECT_EQ(mostWaiting, 0);
    EXPECT_EQ(server.messages().size(), 2u);
}

TEST_F(RetryTest, ARowWhoseEndGotNoReplyIsNeverSentAgain) {
    // The server stores the second message and answers its dot long after the client gave up.
    SmtpTestServer server({.stallMessage = 2, .stallSeconds = 30});
    prepare(3, server.port(), 1);
    job().replyTimeout = 1;
    BlockingScheduler scheduler;
    MailingDriver driver(session, scheduler, view(), 76);
    driver.start();
    driver.resume();
    EXPECT_TRUE(driver.complete());

    EXPECT_EQ(deliveriesByRecipient(server),
              (std::map<std::string, int>{{"r1@x.org", 1}, {"r2@x.org", 1}, {"r3@x.org", 1}}));
    // Logged as not sent, as a crash would leave it, and told as unknown rather than failed.
    EXPECT_EQ(session.job().resultList, (std::vector<std::uint8_t>{1, 0, 1}));
    EXPECT_TRUE(session.job().failedList.empty());
    EXPECT_TRUE(session.run()->failures().empty());
    ASSERT_EQ(session.run()->unknownOutcomes().size(), 1u);
    const std::string reason = session.run()->unknownOutcomes()[0].reason;
    EXPECT_NE(reason.find("may have been delivered"), std::string::npos) << reason;
    EXPECT_EQ(loggedStatuses(), (std::vector<std::uint8_t>{1, 0, 1}));
    // The log keeps that its outcome is unknown, and why, where the status byte cannot say it.
    log::TlogReader reader;
    reader.open(path("mail.log"));
    EXPECT_EQ(log::readRecordNotes(reader.file(), reader.mailingByNumber(1)).unknown,
              (std::vector<log::FailureReply>{{1, reason}}));
}

TEST_F(RetryTest, AtTheServersDailyLimitTheMailingWaitsWhenToldAndGoesOnWithTheRowThatMetIt) {
    const std::string reply = "554 5.2.0 STOREDRV.Submission.Exception:SubmissionQuotaExceededException";
    // The second message meets the limit at its end; after the wait the server takes more.
    SmtpTestServer server({.refuseFrom = 2, .refuseReply = reply, .refuseAt = "eod", .refuseCount = 1});
    prepare(4, server.port(), 1);
    double now = 45000.25;
    std::vector<std::pair<std::string, double>> asked;
    MailingView v = view();
    v.serverLimitReached = [&](const std::string& r, double continuesAt) {
        asked.emplace_back(r, continuesAt);
        // The user chose to wait; the clock moves on to the moment the wait ends.
        return true;
    };
    BlockingScheduler scheduler;
    MailingDriver driver(session, scheduler, v, 76);
    driver.useClock([&] { return asked.empty() ? now : asked[0].second; });
    driver.countDailyLimitFrom(path("mail.log"));
    driver.start();
    driver.resume();
    EXPECT_TRUE(driver.complete());

    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, reply);
    // The log holds no earlier mailing: a day after this one started.
    EXPECT_DOUBLE_EQ(asked[0].second, now + 1.0);
    std::map<std::string, int> expected;
    for (int r = 1; r <= 4; ++r)
        expected["r" + std::to_string(r) + "@x.org"] = 1;
    EXPECT_EQ(deliveriesByRecipient(server), expected);
    EXPECT_EQ(session.job().resultList, std::vector<std::uint8_t>(4, 1));
    // Nothing went to the server between the refusal and the end of the wait.
    const auto commands = server.commands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const std::string& l) { return l.rfind("MAIL", 0) == 0; }),
              5);
}
