// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/day_serial.h"

#include <gtest/gtest.h>

using namespace quillory::merge;

// Serial 0 is 1899-12-30, so 1900-01-01 is 2, and 1900-03-01 is 2 + 31 + 28 = 61 because 1900 has
// no leap day. Dates before the epoch get negative serials, and each case also converts back.
TEST(DaySerial, CountsDaysFrom30December1899BothWays) {
    struct Case {
        int year, month, day;
        std::int64_t serial;
    };
    const Case cases[] = {
        {1899, 12, 30, 0},    {1900, 1, 1, 2},         {1900, 3, 1, 61},   {1904, 1, 1, 1462}, {2000, 1, 1, 36526},
        {2024, 2, 29, 45351}, {9999, 12, 31, 2958465}, {1, 1, 1, -693593}, {1899, 12, 29, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day));
        EXPECT_EQ(daySerial(c.year, c.month, c.day), c.serial);
        const CivilDate back = civilDateOfSerial(c.serial);
        EXPECT_EQ(back.year, c.year);
        EXPECT_EQ(back.month, c.month);
        EXPECT_EQ(back.day, c.day);
    }
}

// 1900 is divisible by 100 but not by 400, so its February has 28 days; 2000 is divisible by 400
// and has 29.
TEST(DaySerial, FebruaryHasItsLeapDayInTheGregorianYearsOnly) {
    EXPECT_EQ(daysInMonth(2024, 2), 29);
    EXPECT_EQ(daysInMonth(2023, 2), 28);
    EXPECT_EQ(daysInMonth(1900, 2), 28);
    EXPECT_EQ(daysInMonth(2000, 2), 29);
    EXPECT_EQ(daysInMonth(2024, 4), 30);
    EXPECT_EQ(daysInMonth(2024, 12), 31);
}

// Day 29 of a 28-day February becomes 1 March, month 13 becomes January of the next year, and
// month 0 becomes December of the year before.
TEST(DaySerial, DaysAndMonthsPastTheirEndCarryOver) {
    EXPECT_EQ(daySerial(2023, 2, 29), daySerial(2023, 3, 1));
    EXPECT_EQ(daySerial(2024, 4, 31), daySerial(2024, 5, 1));
    EXPECT_EQ(daySerial(2024, 13, 1), daySerial(2025, 1, 1));
    EXPECT_EQ(daySerial(2024, 0, 31), daySerial(2023, 12, 31));
}
