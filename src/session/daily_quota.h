// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The daily limit of a mailing: no more than so many live messages (or recipients, where the
// provider counts those) over any 24 hours, counted
// from the log itself (the rows its live mailings handed to the server) and from the mailing
// that runs, so that it holds across mailings and restarts without a state of its own.
// Date-times are local, in days since 30 December 1899, as the log keeps them; the day is 24 hours
// of real time, so across a change to or from daylight-saving time it is 23 or 25 on that clock.

#include <optional>
#include <string>
#include <vector>

namespace quillory::session {

class DailyQuota final {
public:
    // `maxPerDay` 0: no limit. `sentBefore`: the date-times of the messages sent before this
    // mailing, in any order (those older than a day are of no further interest).
    DailyQuota(int maxPerDay, std::vector<double> sentBefore);

    int maxPerDay() const { return m_max; }
    // Nullopt when one more message counting `units` (1, or its recipients) may go at `now`;
    // otherwise the moment from which it may. A message that alone counts more than the limit
    // waits until nothing else is counted, then goes: the provider decides on it.
    std::optional<double> nextAllowed(double now, int units = 1) const;
    // One more message, counting `units`, went at `now`.
    void sent(double now, int units = 1);
    // The messages counted within the day before `now`.
    int countWithinDay(double now) const;

private:
    int m_max;
    std::vector<double> m_sent; // ascending
};

// The date-times of the live rows that the mailings of the log at `logPath` handed to the server
// (status "sent") and that started less than a day before `now`; each row counts at the time its
// mailing started, since the log keeps no time per row. `countRecipients`: each row once per
// distinct address of its To, Cc and Bcc cells (at least once). A log that does not exist holds none; a
// damaged log is read up to its damage. Throws Error (FileBusy while another program holds it).
std::vector<double> sentWithinDay(const std::string& logPath, double now, bool countRecipients = false);

// When a provider whose daily limit refused a message can be expected to take more. The large
// ones count a rolling 24 hours and do not say when: the first message of the last day leaves the
// count a day after it went. That is the first of `sentWithinDay` (see sentWithinDay: each row at
// its mailing's start) and of this mailing, which started at `mailingStarted`. Never sooner than a
// quarter of an hour from `now`: messages sent from elsewhere count too, and a guess that came
// too early is then not tried again at once.
double serverLimitEnds(const std::vector<double>& sentWithinDay, double mailingStarted, double now);

// The real time from one local date-time to another, in days (negative when `to` is the earlier):
// how long a wait until `to` lasts on a steady clock, whatever the wall clock does meanwhile.
double realDaysBetween(double fromLocal, double toLocal);

// "HH:MM" of a date-time, for the message that tells when the mailing goes on.
std::string clockText(double dateTime);
// What goes before "at HH:MM" when the time is not today (both local date-times): "" on the day of
// `now`, "tomorrow " on the next, "on YYYY-MM-DD " later.
std::string dayWords(double dateTime, double now);

} // namespace quillory::session
