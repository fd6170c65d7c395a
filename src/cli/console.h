// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The command-line tool's only contact with the console and the operating system's signals,
// so that the rest of the tool stays portable.

#include <optional>
#include <string>
#include <vector>

namespace quillory::cli::console {

// Standard output takes bytes as they are (no newline translation); the console shows UTF-8.
void prepareStreams();

// The program's arguments (without the program name) in UTF-8, converted once from the
// encoding the system hands them in; the code page they go into is known only later.
std::vector<std::string> arguments(int argc, char** argv);

bool standardErrorIsTerminal();

// Asks on the terminal (not standard input, which may carry data) with echo off. Nothing when
// there is no terminal or reading fails. The answer's bytes are kept as typed: a password is
// handed to the server as it is, never converted.
std::optional<std::string> askHidden(const std::string& prompt);

// From now on Ctrl+C only raises a flag: the mailing stops after the row in hand, so its
// record still reaches the log.
void catchInterrupt();
bool interruptRequested();
// Ctrl+C again: the user will not wait for the server either.
bool secondInterruptRequested();

// Ends the process at once, as a crash or a power cut would: nothing is flushed or closed.
[[noreturn]] void endAbruptly();

} // namespace quillory::cli::console
