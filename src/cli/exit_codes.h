// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What quillory-cli's exit code tells a script: one table for every command, read by the code
// that ends a command and by the help that explains the codes.

#include <array>
#include <string_view>

namespace quillory::cli {

inline constexpr int exitOk = 0;
inline constexpr int exitCheckWouldAsk = 1; // check: the template check would show its message
inline constexpr int exitRefused = 2;       // bad arguments, unreadable files, a failed send check
inline constexpr int exitRowsFailed = 3;
inline constexpr int exitUnreachable = 4;
inline constexpr int exitNotLogged = 5;     // the mailing ran, but its record is not in the log
inline constexpr int exitDamagedLog = 6;    // log commands: after what lies before the damage was printed
inline constexpr int exitDailyLimit = 7;    // the daily limit stopped the mailing: the rest is unsent
inline constexpr int exitNotArrived = 8;    // selftest: the test message did not arrive in time
inline constexpr int exitInterrupted = 130; // the shells' code for a run ended by Ctrl+C

struct ExitCodeMeaning {
    int code;
    std::string_view meaning;
};

inline constexpr std::array exitCodeMeanings{
    ExitCodeMeaning{exitOk, "done, no row failed"},
    ExitCodeMeaning{exitCheckWouldAsk, "check found problems"},
    ExitCodeMeaning{exitRefused, "refused (arguments, files, send checks)"},
    ExitCodeMeaning{exitRowsFailed, "some rows failed or their outcome is unknown"},
    ExitCodeMeaning{exitUnreachable, "the server could not be reached, refused the login or failed TLS"},
    ExitCodeMeaning{exitNotLogged,
                    "the mailing ran but its record could not be added to the log (it was saved in a new log "
                    "file, or kept in its journal until the next start, or lost: standard error says which)"},
    ExitCodeMeaning{exitDamagedLog, "the log is damaged (log commands: what was read before the damage is printed)"},
    ExitCodeMeaning{exitDailyLimit, "the daily limit (--max-per-day) or the server's daily sending limit stopped "
                                    "the mailing, the rows left logged as not sent"},
    ExitCodeMeaning{exitNotArrived, "selftest: the test message was sent but did not arrive in the mailbox in time"},
    ExitCodeMeaning{exitInterrupted, "interrupted"},
};

} // namespace quillory::cli
