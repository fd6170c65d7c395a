// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A mailing set to start later: the start time as the user writes it, and how long is left.
// Date-times are local, in days since 30 December 1899, as the log keeps them. The mailing starts
// once the local clock shows the start time or later, so a time that a change to daylight-saving
// time skips starts when the clock jumps past it, and one that the change back repeats starts at
// its first occurrence.

#include <optional>
#include <string>
#include <string_view>

namespace quillory::session {

// How the forms are named wherever a start time is refused.
inline constexpr std::string_view startTimeForms = "\"YYYY-MM-DD HH:MM\" or \"HH:MM\" (seconds may follow: HH:MM:SS)";

struct StartTime {
    double at = 0;
    // A whole date that has passed: the mailing starts at once, and the user is told so.
    bool passed = false;
};

// "YYYY-MM-DD HH:MM[:SS]", or "HH:MM[:SS]": today, or tomorrow when that time of today has passed.
// Nothing when the text is none of the forms or names no such date or time.
std::optional<StartTime> parseStartTime(std::string_view text, double now);

// The real time from `now` until the start, in seconds; 0 once the local clock has reached it.
double secondsToStart(double now, double at);
// Whether the mailing starts: the local clock shows the start time or later.
inline bool startReached(double now, double at) {
    return now >= at;
}

// "2026-12-14 14:05", or with the seconds when the start time has any.
std::string startTimeText(double at);
// What is left, for the countdown: "0:01:59", "26:00:00".
std::string countdownText(double seconds);

} // namespace quillory::session
