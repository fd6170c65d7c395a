// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The command-line tool: preview, check and send a saved job without the window, through the
// same model operations the window uses. Everything the tool needs from its surroundings is
// passed in, so it can run inside a test as well as from main().

#include "app/secret_store.h"
#include "app/standard_dirs.h"
#include "cli/exit_codes.h"
#include "log/log_writer.h"

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quillory::cli {

struct Surroundings {
    std::string exePath; // this executable, code-page text
    app::UserDirs userDirs;
    std::ostream& out;
    std::ostream& err;
    bool progressBar = false;             // standard error is a terminal
    std::function<void()> catchInterrupt; // called when a mailing starts
    std::function<bool()> interrupted;
    // Interrupted again while rows on their way wait for the server: they are left to the journal.
    std::function<bool()> interruptedTwice;
    log::DateTimeClock now;
    // The SMTP password from the environment (QUILLORY_SMTP_PASSWORD), if set there.
    std::function<std::optional<std::string>()> environmentPassword;
    // The IMAP password from the environment (QUILLORY_IMAP_PASSWORD), if set there.
    std::function<std::optional<std::string>()> environmentImapPassword;
    // Where the window remembers passwords; none: nothing is remembered.
    app::SecretStore* secretStore = nullptr;
    // Asks for the password on the terminal without echo; nothing when there is no terminal
    // or the user gave up.
    std::function<std::optional<std::string>(const std::string& prompt)> askPassword;
    // Whether a mailing keeps its journal beside the log while it runs.
    bool journal = true;
    // Where the log writer opens log files; nothing: the real file system.
    std::shared_ptr<log::LogFileSystem> logFiles;
    // Called at named points of a mailing ("started": the journal is written and no row is
    // handed over yet; "row" with the number of rows handed over so far), for tests that end
    // the process there.
    std::function<void(const std::string& point, int count)> mailingPoint;
};

// `args` are the arguments after the program name, already in the code page.
int run(const std::vector<std::string>& args, Surroundings& surroundings);

// What --help writes: every command, its options, and what the exit codes mean.
std::string helpText();

// Code-page text as the console shows it: UTF-8, and each line break (CR LF, LF CR, CR or LF)
// a single LF.
std::string consoleText(std::string_view codePageText);

} // namespace quillory::cli
