// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the windows are given instead of looking it up themselves, so tests can set it.

#include "app/secret_store.h"
#include "ui/prompter.h"

#include <functional>
#include <optional>
#include <string>

namespace quillory::ui {

struct AppContext {
    std::string exeDir;       // folder of the executable, ending in a separator
    std::string documentsDir; // the user's documents folder, empty when the system has none
    std::string settingsPath; // the settings file
    std::string logDir;       // folder of the default log, ending in a separator
    std::string startupJob;   // a job file to open once the window is up (may be empty)
    Prompter* prompter = nullptr;
    FileChooser* fileChooser = nullptr;
    // Where "Remember password" keeps the SMTP password; none: it is kept for the session only.
    app::SecretStore* secretStore = nullptr;
    std::function<double()> now; // local date-time as days since 1899-12-30
    // Asks when a mailing is to start (Send at...), given the time now; nothing: cancelled.
    // Empty: the window's own date and time box.
    std::function<std::optional<double>(double now)> chooseStartTime;
    // Opens a document with the program the desktop associates with it; false when that fails.
    // Empty: the desktop's own opener.
    std::function<bool(const std::string& path)> openDocument;
    // Shows an OAuth2 sign-in page (a UTF-8 URL). Empty: the system's web browser.
    std::function<void(const std::string& url)> openBrowser;

    // The executable's folder, ending in a separator whether or not exeDir does.
    std::string exeFolder() const {
        if (!exeDir.empty() && exeDir.back() != '/' && exeDir.back() != '\\') return exeDir + '/';
        return exeDir;
    }
    // Where the file dialogs open first: the documents folder, else the executable's.
    std::string initialDir() const { return documentsDir.empty() ? exeFolder() : documentsDir; }
};

} // namespace quillory::ui
