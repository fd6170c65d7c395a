// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where an installed copy keeps its settings file and default log, and which executable is
// running: the window and the command-line tool ask the same questions here, so both find the
// same settings file.

#include <functional>
#include <optional>
#include <string>

namespace quillory::app {

struct UserDirs {
    std::string configDir; // code-page text with a trailing separator; empty when unknown
    std::string dataDir;
};

// An environment variable's value as code-page text, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The program's folders under the user's configuration and data folders, from the
// environment given: XDG_CONFIG_HOME / XDG_DATA_HOME (only when absolute, as the XDG rules
// ask), else $HOME/.config and $HOME/.local/share; on Windows %APPDATA% and %LOCALAPPDATA%.
UserDirs userDirsFrom(const EnvironmentLookup& env);
// The same for the running process.
UserDirs userDirs();

// The running executable's full path as code-page text; empty when the system cannot tell.
std::string runningExecutablePath();

// Whether the program in `exeDir` was installed into a prefix (/usr, /usr/local, ~/.local):
// it sits in a folder named "bin" beside that prefix's "share". `isDirectory` is asked about
// "<exeDir>../share".
bool isInstalledCopy(const std::string& exeDir, const std::function<bool(const std::string&)>& isDirectory);

// Whether the settings file and default log belong beside the executable in `exeDir`: a
// portable copy whose folder the user can write. An installed copy never qualifies, even for
// root, who can write /usr/bin: the package manager owns that folder.
bool keepsSettingsBeside(const std::string& exeDir);

// Creates the folder of the settings file and the folder of the default log where they are
// missing (a first start after installing), so the settings can be saved and the first
// mailing logged. Throws FileError naming the folder that cannot be made.
void createSettingsFolders(const std::string& settingsFile, const std::string& logDir);

} // namespace quillory::app
