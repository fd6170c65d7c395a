// SPDX-License-Identifier: GPL-3.0-or-later
// The start time of a mailing as the user writes it, and how long is left until it.

#include "session/start_time.h"

#include "merge/day_serial.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace quillory;
using namespace quillory::session;

namespace {

double at(int year, int month, int day, int hour, int min, int sec = 0) {
    return static_cast<double>(merge::daySerial(year, month, day)) + (hour * 3600 + min * 60 + sec) / 86400.0;
}

TEST(StartTime, TheFormsAreReadAgainstNow) {
    const double now = at(2026, 3, 15, 14, 30, 20);
    const struct {
        const char* text;
        double expected;
        bool passed;
    } cases[] = {
        {"2026-03-16 09:05", at(2026, 3, 16, 9, 5), false},
        {"2026-03-15T14:31:00", at(2026, 3, 15, 14, 31), false},
        {"2026-03-15 14:30", at(2026, 3, 15, 14, 30), true}, // twenty seconds ago
        {"2028-02-29 00:00", at(2028, 2, 29, 0, 0), false},
        {"  14:31 ", at(2026, 3, 15, 14, 31), false},
        {"14:30", at(2026, 3, 16, 14, 30), false}, // gone by today: tomorrow
        {"14:30:20", now, false},                  // now: at once
        {"9:05", at(2026, 3, 16, 9, 5), false},
        {"00:00", at(2026, 3, 16, 0, 0), false},
        {"23:59:59", at(2026, 3, 15, 23, 59, 59), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<StartTime> start = parseStartTime(c.text, now);
        ASSERT_TRUE(start);
        EXPECT_NEAR(start->at, c.expected, 1e-9);
        EXPECT_EQ(start->passed, c.passed);
    }
    for (const char* bad : {"", "tomorrow", "24:00", "12:60", "12:5", "1205", "12:05:", "12:05:60", "123:00",
                            "2027-02-29 10:00", "2026-00-10 10:00", "2026-03-32 10:00", "2026-03-15", "2026-03-15 ",
                            "2026/03/15 10:00", "2026-3-15 10:00", "10:00 2026-03-15", "-1:00", "12:05 pm"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseStartTime(bad, now));
    }
}

// The process's time zone rules for a while.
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

TEST(StartTime, TheWaitIsRealTimeAcrossAChangeOfSummerTime) {
    // Berlin's rules written out: summer time from 29 March 2026, 02:00, to 25 October, 03:00.
    const ZoneRules berlin("CET-1CEST,M3.5.0,M10.5.0/3");
    // Three hours on the wall clock are two real hours the night the clocks go forward, four the
    // night they go back.
    EXPECT_NEAR(secondsToStart(at(2026, 3, 29, 1, 0), at(2026, 3, 29, 4, 0)), 2 * 3600, 1);
    EXPECT_NEAR(secondsToStart(at(2026, 10, 25, 1, 0), at(2026, 10, 25, 4, 0)), 4 * 3600, 1);
    // 02:30 does not exist that night: the wait still counts down, and no further than the wall
    // clock's difference, since the mailing starts when the clock jumps past it.
    const double skipped = at(2026, 3, 29, 2, 30);
    const double left = secondsToStart(at(2026, 3, 29, 1, 59), skipped);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 31 * 60 + 1);
    EXPECT_FALSE(startReached(at(2026, 3, 29, 1, 59, 59), skipped));
    EXPECT_TRUE(startReached(at(2026, 3, 29, 3, 0), skipped));
    EXPECT_EQ(secondsToStart(at(2026, 3, 29, 3, 0), skipped), 0);
}

TEST(StartTime, TextsOfTheStartAndTheCountdown) {
    EXPECT_EQ(startTimeText(at(2026, 12, 14, 9, 5)), "2026-12-14 09:05");
    EXPECT_EQ(startTimeText(at(2026, 12, 14, 9, 5, 7)), "2026-12-14 09:05:07");
    EXPECT_EQ(countdownText(0), "0:00:00");
    EXPECT_EQ(countdownText(59.2), "0:01:00"); // rounded up: 0:00:00 only once it starts
    EXPECT_EQ(countdownText(3599), "0:59:59");
    EXPECT_EQ(countdownText(25 * 3600 + 61), "25:01:01");
    EXPECT_EQ(countdownText(-3), "0:00:00");
}

} // namespace
