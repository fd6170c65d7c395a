// SPDX-License-Identifier: GPL-3.0-or-later
// The daily limit: a rolling 24 hours counted from the log and the running mailing.

#include "session/daily_quota.h"
#include "session/mailing_driver.h"

#include "app/job.h"
#include "log/log_reader.h"
#include "log/log_writer.h"
#include "merge/mailing_grid.h"
#include "text/file_io.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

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

// The process's time zone rules for a while; what was there comes back afterwards.
class ZoneRules final {
public:
    explicit ZoneRules(const char* tz) {
        if (const char* old = std::getenv("TZ")) m_old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ZoneRules() {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ZoneRules(const ZoneRules&) = delete;
    ZoneRules& operator=(const ZoneRules&) = delete;

private:
    std::optional<std::string> m_old;
};

// Berlin's rules, written out so that no zone database is needed: summer time from the last
// Sunday of March, 02:00, to the last Sunday of October, 03:00 (in 2026 the 29th and the 25th).
constexpr const char* berlinRules = "CET-1CEST,M3.5.0,M10.5.0/3";

class DailyQuotaTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / "quillory-daily-quota";
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string logPath() const { return text::pathText(m_dir / "mail.log"); }

    // Logs a mailing that started at `started` with these row statuses.
    void logMailing(double started, bool test, const std::vector<std::uint8_t>& statuses) {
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
        writer.beginMailing(logPath(), job, "Hi");
        ASSERT_TRUE(writer.finishMailing(statuses));
    }

    // Without a change of the clock a local hour is a real one, and date-times come back exact.
    ZoneRules m_utc{"UTC0"};
    std::filesystem::path m_dir;
};

} // namespace

TEST_F(DailyQuotaTest, HoldsTheNextMessageUntilEnoughOfTheDaysLeaveIt) {
    struct Case {
        const char* what;
        int max;
        std::vector<double> sent;
        std::optional<double> nextAllowed;
        int units = 1; // what the next message counts for: its recipients, where those are counted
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
        {"three recipients fill the room left", 4, {t - hour}, std::nullopt, 3},
        {"three recipients wait for two to leave", 4, {t - hour, t - 3 * hour, t - 2 * hour}, t - 2 * hour + 1, 3},
        {"more recipients than the limit wait for a day with nothing in it", 2, {t - hour}, t - hour + 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DailyQuota quota(c.max, c.sent);
        EXPECT_EQ(quota.nextAllowed(t, c.units), c.nextAllowed);
    }
    DailyQuota quota(4, {});
    quota.sent(t, 3);
    EXPECT_EQ(quota.countWithinDay(t), 3) << "a message counts as its recipients";
}

TEST_F(DailyQuotaTest, TheRunningMailingsMessagesCountToo) {
    DailyQuota quota(3, {t - 22 * hour});
    quota.sent(t);
    EXPECT_EQ(quota.nextAllowed(t), std::nullopt);
    quota.sent(t + hour);
    EXPECT_EQ(quota.countWithinDay(t + hour), 3);
    EXPECT_EQ(quota.nextAllowed(t + hour), t - 22 * hour + 1);
    // Once the earlier message is a day old, one more may go.
    EXPECT_EQ(quota.nextAllowed(t + 2.5 * hour), std::nullopt);
}

TEST_F(DailyQuotaTest, OnlyLiveRowsSentWithinTheDayAreCountedFromTheLog) {
    EXPECT_TRUE(sentWithinDay(logPath(), t).empty()) << "no log, nothing sent";
    logMailing(t - 30 * hour, false, {1, 1, 1});    // more than a day ago
    logMailing(t - 20 * hour, false, {1, 2, 0, 1}); // failed and unsent rows do not count
    logMailing(t - 10 * hour, true, {1, 1});        // a test run sends nothing
    logMailing(t - 1 * hour, false, {1});
    EXPECT_EQ(sentWithinDay(logPath(), t), (std::vector<double>{t - 20 * hour, t - 20 * hour, t - hour}));
}

// The day of the limit is 24 real hours, whatever the clock on the wall did meanwhile: a message
// sent 23.5 hours ago counts and one sent 24.5 hours ago does not, in each place that counts them.
TEST_F(DailyQuotaTest, TheDayIs24RealHoursAcrossADaylightSavingChange) {
    const ZoneRules berlin(berlinRules);
    const auto local = [](int month, int day, int hour, int minute) {
        return log::dateTimeFromCivil(2026, month, day, hour, minute);
    };
    struct Case {
        const char* what;
        double now;
        double sent;
        std::optional<double> freedAt; // nullopt: the message no longer counts
        double realHours;              // from the message to now
    };
    const Case cases[] = {
        {"an ordinary day: 23.5 h", local(3, 10, 12, 0), local(3, 9, 12, 30), local(3, 10, 12, 30), 23.5},
        {"an ordinary day: 24.5 h", local(3, 10, 12, 0), local(3, 9, 11, 30), std::nullopt, 24.5},
        // The clock skipped from 02:00 to 03:00: 24.5 hours on it are 23.5 real ones.
        {"spring: 23.5 h, 24.5 on the clock", local(3, 29, 12, 0), local(3, 28, 11, 30), local(3, 29, 12, 30), 23.5},
        {"spring: 24.5 h", local(3, 29, 12, 0), local(3, 28, 10, 30), std::nullopt, 24.5},
        // The clock went back from 03:00 to 02:00: 23.5 hours on it are 24.5 real ones.
        {"autumn: 24.5 h, 23.5 on the clock", local(10, 25, 12, 0), local(10, 24, 12, 30), std::nullopt, 24.5},
        {"autumn: 23.5 h, 22.5 on the clock", local(10, 25, 12, 0), local(10, 24, 13, 30), local(10, 25, 12, 30),
         23.5},
    };
    constexpr double tolerance = 1e-3 / 86400; // a millisecond
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool counts = c.freedAt.has_value();
        // How long the mailing waits for a moment the clock names.
        EXPECT_NEAR(realDaysBetween(c.sent, c.now) * 24, c.realHours, 1e-6);

        // The quota of a mailing, from the log's messages and from its own as it sends them.
        DailyQuota fromLog(1, {c.sent});
        DailyQuota running(1, {});
        running.sent(c.sent);
        for (const DailyQuota* quota : {&fromLog, &running}) {
            EXPECT_EQ(quota->countWithinDay(c.now), counts ? 1 : 0);
            const std::optional<double> next = quota->nextAllowed(c.now);
            EXPECT_EQ(next.has_value(), counts);
            if (next) {
                EXPECT_NEAR(*next, *c.freedAt, tolerance);
            }
        }

        // The messages the log counts.
        logMailing(c.sent, false, {1});
        EXPECT_EQ(sentWithinDay(logPath(), c.now).size(), counts ? 1u : 0u);
        std::filesystem::remove(logPath());

        // A server's limit ends a day after the first message of the last day, or after the start
        // of this mailing (here: now, with no summer time change in the day after it).
        EXPECT_NEAR(serverLimitEnds({c.sent}, c.now, c.now), c.freedAt.value_or(c.now + 1), tolerance);
    }
}

TEST(DailyQuota, WhatHoldsRowsBackIsWordedForBothPrograms) {
    const double at = 46000.0 + (14 * 3600 + 5 * 60 + 9) / 86400.0;
    struct Case {
        MailingHold hold;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{1, at, std::nullopt, std::nullopt}, "1 row waits to be tried again, the first at 14:05:09"},
        {{3, at, std::nullopt, std::nullopt}, "3 rows wait to be tried again, the first at 14:05:09"},
        {{0, std::nullopt, at, std::nullopt}, "daily limit reached: continues at 14:05"},
        {{2, at, at, std::nullopt}, "2 rows wait to be tried again, the first at 14:05:09; daily limit reached: continues at 14:05"},
        // Seen at a time: a time on a later day says which.
        {{0, std::nullopt, at, at - 0.1}, "daily limit reached: continues at 14:05"},
        {{0, std::nullopt, at, at - 0.9}, "daily limit reached: continues tomorrow at 14:05"},
        {{1, at, std::nullopt, at - 0.9}, "1 row waits to be tried again, the first tomorrow at 14:05:09"},
        {{0, std::nullopt, at + 2, at}, "daily limit reached: continues on 2025-12-11 at 14:05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(describeHold(c.hold), c.text);
    }
}

TEST_F(DailyQuotaTest, AServersDailyLimitIsWaitedForUntilTheFirstMessageOfTheLastDayIsADayOld) {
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
