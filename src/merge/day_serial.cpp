// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/day_serial.h"

#include <chrono>

namespace quillory::merge {

namespace {

namespace chr = std::chrono;

constexpr chr::sys_days serialEpoch = chr::sys_days(chr::year(1899) / chr::December / 30);

} // namespace

std::int64_t daySerial(int year, int month, int day) {
    // Months and days are added rather than validated, so that one past its end carries.
    const chr::year_month ym = chr::year(year) / chr::January + chr::months(month - 1);
    return (chr::sys_days(ym / 1) - serialEpoch).count() + (day - 1);
}

int daysInMonth(int year, int month) {
    const chr::year_month_day_last last(chr::year(year), chr::month_day_last(chr::month(static_cast<unsigned>(month))));
    return static_cast<int>(static_cast<unsigned>(last.day()));
}

CivilDate civilDateOfSerial(std::int64_t serial) {
    const chr::year_month_day ymd(serialEpoch + chr::days(serial));
    return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

} // namespace quillory::merge
