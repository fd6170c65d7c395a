// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Days counted from 30 December 1899. The log keeps its date-times so (the fraction of a day the
// time), and a workbook's 1900 date system counts so from March 1900 on; both convert here.

#include <cstdint>

namespace quillory::merge {

struct CivilDate {
    int year = 0;
    int month = 0;
    int day = 0;
};

// The day serial of a date of the proleptic Gregorian calendar. A day past the end of its month
// runs on into the next (31 April is 1 May), as a month past December runs into the next year.
std::int64_t daySerial(int year, int month, int day);
// The days of `month` (1 to 12) in `year`.
int daysInMonth(int year, int month);
// The calendar date of a day serial, for the years 1 to 9999 (what the callers let through).
CivilDate civilDateOfSerial(std::int64_t serial);

} // namespace quillory::merge
