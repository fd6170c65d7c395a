// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/start_time.h"

#include "log/log_reader.h"
#include "merge/day_serial.h"
#include "session/daily_quota.h"

#include <charconv>
#include <cmath>

namespace quillory::session {

namespace {

constexpr double secondsPerDay = 86400;

// Exactly `digits` digits at `at`.
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t digits) {
    if (at + digits > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// "HH:MM" or "HH:MM:SS" as seconds of the day; the hour may have one digit.
std::optional<int> clockSeconds(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon != 1 && colon != 2) return std::nullopt;
    const auto hour = digitsAt(text, 0, colon);
    const auto minute = digitsAt(text, colon + 1, 2);
    if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
    int second = 0;
    const std::size_t rest = colon + 3;
    if (text.size() != rest) {
        const auto s = text.size() == rest + 3 && text[rest] == ':' ? digitsAt(text, rest + 1, 2) : std::nullopt;
        if (!s || *s > 59) return std::nullopt;
        second = *s;
    }
    return *hour * 3600 + *minute * 60 + second;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<StartTime> parseStartTime(std::string_view text, double now) {
    text = trimmed(text);
    // A date, then blanks (or the ISO form's T), then the time.
    if (text.size() > 10 && text[4] == '-' && text[7] == '-') {
        const auto year = digitsAt(text, 0, 4);
        const auto month = digitsAt(text, 5, 2);
        const auto day = digitsAt(text, 8, 2);
        if (!year || !month || !day || *year < 1 || *month < 1 || *month > 12 || *day < 1 ||
            *day > merge::daysInMonth(*year, *month))
            return std::nullopt;
        std::string_view time = text.substr(10);
        if (time.front() != ' ' && time.front() != 'T') return std::nullopt;
        time = trimmed(time.substr(1));
        const auto seconds = clockSeconds(time);
        if (!seconds) return std::nullopt;
        StartTime start;
        start.at = static_cast<double>(merge::daySerial(*year, *month, *day)) + *seconds / secondsPerDay;
        start.passed = start.at < now;
        return start;
    }
    const auto seconds = clockSeconds(text);
    if (!seconds) return std::nullopt;
    StartTime start;
    start.at = std::floor(now) + *seconds / secondsPerDay;
    // A time of today that has gone by means the same time tomorrow.
    if (start.at < now) start.at += 1;
    return start;
}

double secondsToStart(double now, double at) {
    if (startReached(now, at)) return 0;
    // On the UTC clock, where differences are real time. A start time inside the hour that a change
    // to summer time skips has no moment of its own there and may come out behind the clock: the
    // wall clock's difference stands in then. The caller looks at the clock again either way.
    const double real = realDaysBetween(now, at) * secondsPerDay;
    return real > 0 ? real : (at - now) * secondsPerDay;
}

std::string startTimeText(double at) {
    std::string text = log::isoDateText(at) + " " + log::isoTimeText(at);
    const long inDay = std::lround((at - std::floor(at)) * secondsPerDay) % 86400;
    if (inDay % 60 != 0) {
        char s[4] = {':', static_cast<char>('0' + inDay % 60 / 10), static_cast<char>('0' + inDay % 10), 0};
        text += s;
    }
    return text;
}

std::string countdownText(double seconds) {
    // Rounded up, so that it shows 0:00:00 only when the mailing starts; a trace of rounding in
    // the difference of two date-times does not add a second.
    const long long total = static_cast<long long>(std::ceil(std::max(0.0, seconds - 0.001)));
    char text[32];
    auto two = [](char* at, long long v) {
        at[0] = static_cast<char>('0' + v / 10);
        at[1] = static_cast<char>('0' + v % 10);
    };
    const auto [end, ec] = std::to_chars(text, text + 20, total / 3600);
    (void)ec;
    char* p = end;
    *p++ = ':';
    two(p, total / 60 % 60);
    p += 2;
    *p++ = ':';
    two(p, total % 60);
    p += 2;
    return std::string(text, p);
}

} // namespace quillory::session
