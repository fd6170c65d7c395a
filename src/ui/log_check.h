// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A file about to become the log that mailings are added to is looked at first: a file that is
// no mailing log (a grid, a job file, anything else) is never taken for one, and a damaged log
// is not written to, with an offer to save its intact mailings as a new log instead.

#include "ui/prompter.h"

#include <optional>
#include <string>

namespace quillory::ui {

struct LogFileCheck {
    enum class Kind {
        Usable,  // a log, an empty file, a file not there yet, or one that cannot be read now
        NotALog, // refused: `text` says why
        Damaged, // its intact mailings can be saved (`intactMailings`)
    };
    Kind kind = Kind::Usable;
    std::string text; // what the user is told, in full
    int intactMailings = 0;
};

// Reads the file's header and records. A file another program holds, or that cannot be read at
// the moment, is left for the writer to refuse with its own reason when it opens it.
LogFileCheck checkLogFile(const std::string& path);

// Shows the check's refusal. For a damaged log it asks whether its intact mailings go to a new
// log, asks for that log's name (starting in `dir`) and writes it. Returns the new log's path
// when one was written, to be used instead of the damaged one.
std::optional<std::string> refuseLogFile(Prompter& prompter, FileChooser& chooser, const std::string& path,
                                         const LogFileCheck& check, const std::string& dir);

// "1 mailing", "2 mailings".
std::string mailingsText(long long n);

} // namespace quillory::ui
