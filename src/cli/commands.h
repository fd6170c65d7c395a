// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The commands of quillory-cli and their options, each declared once (commands.cpp), and the
// functions that carry them out, each in the file of its subject.

#include "app/settings_file.h"
#include "cli/arguments.h"
#include "cli/cli.h"

#include <string>
#include <string_view>
#include <vector>

namespace quillory::session {
class JobSession;
}

namespace quillory::cli {

const std::vector<Command>& allCommands();

// Runs the command that `args` name ("send ...", "log show ..."), or writes its help, or the
// tool's help or version. Throws UsageError, and whatever the command throws.
int runCommand(const std::vector<std::string>& args, Surroundings& s);

// The help of one command: its synopsis, what it does and every option it takes.
std::string commandHelpText(const Command& command);

// cli.cpp
int previewCommand(const ParsedArguments& args, Surroundings& s);
int checkCommand(const ParsedArguments& args, Surroundings& s);
int sendCommand(const ParsedArguments& args, Surroundings& s);
int loginCommand(const ParsedArguments& args, Surroundings& s);
// selftest: the job as send reads it, with send's options for the server and the sender applied,
// in send mode; returns the template's text. Throws as send does before it connects.
std::string loadTestJob(const ParsedArguments& args, Surroundings& s, session::JobSession& session);
// The job's password or sign-in, as send supplies it.
void supplyTestPassword(Surroundings& s, session::JobSession& session);

// selftest_command.cpp
int selftestCommand(const ParsedArguments& args, Surroundings& s);

// bounce_command.cpp
int bouncesCommand(const ParsedArguments& args, Surroundings& s);
// Where the window keeps its settings file and default log, seen from this executable.
app::SettingsLocation windowSettingsLocation(const Surroundings& s);

// log_commands.cpp
// A JSON string of code-page text: UTF-8, every control character escaped, line breaks included.
std::string jsonString(std::string_view codePageText);
int logListCommand(const ParsedArguments& args, Surroundings& s);
int logSearchCommand(const ParsedArguments& args, Surroundings& s);
int logExportCommand(const ParsedArguments& args, Surroundings& s);
int logShowCommand(const ParsedArguments& args, Surroundings& s);
int logRecoverCommand(const ParsedArguments& args, Surroundings& s);
int logSalvageCommand(const ParsedArguments& args, Surroundings& s);

} // namespace quillory::cli
