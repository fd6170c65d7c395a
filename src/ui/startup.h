// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ui/app_context.h"

#include <memory>
#include <string>
#include <vector>

class QApplication;

namespace quillory::session {
class JobSession;
}
namespace quillory::log {
class TlogWriter;
}

namespace quillory::ui {

class Prompter;
class TmainForm;
class ToptionsForm;
class TfailedForm;
class TlogForm;
class TlogTreeForm;
class TconfigureLEForm;
class TaboutForm;
class TsplashScreen;

// The seven windows of a run. Members are destroyed in reverse order, so the main window,
// which the others refer to, goes last.
struct AppWindows {
    std::unique_ptr<TmainForm> mainForm;
    std::unique_ptr<ToptionsForm> optionsForm;
    std::unique_ptr<TfailedForm> failedForm;
    std::unique_ptr<TlogForm> logForm;
    std::unique_ptr<TlogTreeForm> logTreeForm;
    std::unique_ptr<TconfigureLEForm> configureLEForm;
    std::unique_ptr<TaboutForm> aboutForm;

    AppWindows();
    ~AppWindows();
};

// The name the desktop knows the program by: its desktop file, AppStream metainfo and icon.
inline constexpr const char* applicationId = "org.quillory.Quillory";

// Names the program to the desktop (application name, Wayland app id, window icon) once, before
// the first window shows, so the splash and every window after it carry the same identity.
void identifyApplication();

// Processes window events until the splash window allows closing (its timer has fired).
void waitForSplash(TsplashScreen& splash);
// Adds the records of mailings that were interrupted (their journals left beside the current
// log or a saved log) to their logs, and tells the user in one message.
void recoverInterruptedMailings(session::JobSession& session, log::TlogWriter& writer, Prompter& prompter);
// Creates the windows once each, main window first; the recovery above follows as soon as
// the event loop runs.
std::unique_ptr<AppWindows> createWindows(const AppContext& context);
// The whole run: splash, windows, event loop. Returns the exit code.
int runApplication(QApplication& app, const AppContext& context);

} // namespace quillory::ui
