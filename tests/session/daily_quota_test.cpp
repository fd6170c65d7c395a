// The daily limit: a rolling 24 hours counted from the log and the running mailing.

#include "session/daily_quota.h"
#include "session/mailing_driver.h"

#include "app/job.h"
#include "log/log_reader.h"
#include "log/log_writer.h"
#include "merge/mailing_grid.h"
#include "text/file_io.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace quillory;
using namespace quillory::app;
using namespace quillory::session;

namespace {

constexpr double hour = 1.0 / 24;
constexpr double t = 46000.5; // noon of some day

struct Quiet final : log::LogWriterObserver {
    void info(const std::string&, const std::string&) override {}
    void error(const std::string&, const std::string&) override {}
};

} // namespace

TEST(DailyQuota, HoldsTheNextMessageUntilEnoughOfTheDaysLeaveIt) {
    struct Case {
        const char* what;
        int max;
        std::vector<double> sent;
        std::optional<double> nextAllowed;
    };
    const Case cases[] = {
        {"no limit", 0, {t, t, t}, std::nullopt},
        {"room left", 3, {t - 2 * hour, t - hour}, std::nullopt},
        {"full: the oldest leaves first", 3, {t - hour, t - 5 * hour, t - 2 * hour}, t - 5 * hour + 1},
        {"a day old counts no more", 2, {t - 1, t - 25 * hour, t - hour}, std::nullopt},
        {"over the limit (lowered since): as many must leave",
         2,
         {t - 3 * hour, t - 2 * hour, t - hour, t - 0.5 * hour},
         t - hour + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DailyQuota quota(c.max, c.sent);
        EXPECT_EQ(quota.nextAllowed(t), c.nextAllowed);
    }
}

TEST(DailyQuota, TheRunningMailingsMessagesCountToo) {
    DailyQuota quota(3, {t - 22 * hour});
    quota.sent(t);
    EXPECT_EQ(quota.nextAllowed(t), std::nullopt);
    quota.sent(t + hour);
    EXPECT_EQ(quota.countWithinDay(t + hour), 3);
    EXPECT_EQ(quota.nextAllowed(t + hour), t - 22 * hour + 1);
    // Once the earlier message is a day old, one more may go.
    EXPECT_EQ(quota.nextAllowed(t + 2.5 * hour), std::nullopt);
}

TEST(DailyQuota, OnlyLiveRowsSentWithinTheDayAreCountedFromTheLog) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quillory-daily-quota";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string logPath = text::pathText(dir / "mail.log");
    EXPECT_TRUE(sentWithinDay(logPath, t).empty()) << "no log, nothing sent";

    const auto mailing = [&](double started, bool test, const std::vector<std::uint8_t>& statuses) {
        Quiet quiet;
        log::TlogWriter writer({}, quiet, [started] { return started; });
        Job job;
        job.testMode = test;
        const int rows = static_cast<int>(statuses.size());
        job.mailingGrid.resize(1 + merge::firstDataCol, rows + merge::firstDataRow);
        job.mailingGrid.setCell(merge::firstDataCol, 0, "Email");
        for (int r = 1; r <= rows; ++r) {
            job.mailingGrid.setCell(0, r, std::to_string(r));
            job.mailingGrid.setCell(merge::firstDataCol, r, "r" + std::to_string(r) + "@x.org");
        }
        job.addressCol = merge::firstDataCol;
        writer.beginMailing(logPath, job, "Hi");
        ASSERT_TRUE(writer.finishMailing(statuses));
    };
    mailing(t - 30 * hour, false, {1, 1, 1});    // more than a day ago
    mailing(t - 20 * hour, false, {1, 2, 0, 1}); // failed and unsent rows do not count
    mailing(t - 10 * hour, true, {1, 1});        // a test run sends nothing
    mailing(t - 1 * hour, false, {1});
    EXPECT_EQ(sentWithinDay(logPath, t), (std::vector<double>{t - 20 * hour, t - 20 * hour, t - hour}));
    std::filesystem::remove_all(dir);
}

TEST(DailyQuota, WhatHoldsRowsBackIsWordedForBothPrograms) {
    const double at = 46000.0 + (14 * 3600 + 5 * 60 + 9) / 86400.0;
    struct Case {
        MailingHold hold;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{1, at, std::nullopt}, "1 row waits to be tried again, the first at 14:05:09"},
        {{3, at, std::nullopt}, "3 rows wait to be tried again, the first at 14:05:09"},
        {{0, std::nullopt, at}, "daily limit reached: continues at 14:05"},
        {{2, at, at}, "2 rows wait to be tried again, the first at 14:05:09; daily limit reached: continues at 14:05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(describeHold(c.hold), c.text);
    }
}

TEST(DailyQuota, AServersDailyLimitIsWaitedForUntilTheFirstMessageOfTheLastDayIsADayOld) {
    const double now = 46000.5;
    const double hour = 1.0 / 24;
    struct Case {
        const char* name;
        std::vector<double> sent;
        double started;
        double expected;
    };
    const Case cases[] = {
        {"the log's first message of the day", {now - 20 * hour, now - 2 * hour}, now - hour, now + 4 * hour},
        {"the log's messages in any order", {now - 2 * hour, now - 20 * hour}, now - hour, now + 4 * hour},
        {"older ones left the count", {now - 30 * hour, now - 3 * hour}, now - hour, now + 21 * hour},
        {"none in the log: this mailing's start", {}, now - 2 * hour, now + 22 * hour},
        // A day is over and the server still refuses: it counts messages the log does not know.
        {"never sooner than a quarter of an hour", {now - 24 * hour + 1e-6}, now, now + hour / 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(serverLimitEnds(c.sent, c.started, now), c.expected, 1e-9);
    }
}
