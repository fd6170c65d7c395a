// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/startup.h"

#include "ui/about_form.h"
#include "ui/artwork.h"
#include "ui/configure_le_form.h"
#include "ui/failed_form.h"
#include "ui/log_form.h"
#include "ui/log_tree_form.h"
#include "ui/main_form.h"
#include "ui/options_form.h"
#include "ui/placement.h"
#include "ui/splash_screen.h"

#include "log/log_journal.h"
#include "text/path_text.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <iterator>

namespace quillory::ui {

void identifyApplication() {
    QApplication::setApplicationDisplayName(QStringLiteral("Quillory"));
    QApplication::setApplicationName(QStringLiteral("Quillory"));
    // The Wayland app id: the compositor finds the desktop file, and with it the icon and the
    // name in the task bar, by this name, so it must be the desktop file's own.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(applicationId));
    // The window icon is the quill picture at 64 by 64, shared by the splash and every later
    // window.
    QApplication::setWindowIcon(QIcon(quillPicture(64, 64)));
}

AppWindows::AppWindows() = default;
AppWindows::~AppWindows() = default;

void waitForSplash(TsplashScreen& splash) {
    // Sleeps until the next event instead of spinning; the splash timer's event is one.
    while (!splash.closeQuery())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void recoverInterruptedMailings(session::JobSession& session, log::TlogWriter& writer, Prompter& prompter) {
    std::vector<std::string> logs;
    const app::Settings& settings = session.settings();
    // Empty paths are skipped. A path that samePath matches against one already listed is dropped,
    // so the current log keeps first place and each log is searched once.
    auto add = [&](const std::string& path) {
        if (path.empty()) return;
        if (std::none_of(logs.begin(), logs.end(), [&](const std::string& p) { return text::samePath(p, path); }))
            logs.push_back(path);
    };
    add(settings.currentLogFile);
    for (const std::string& path : settings.savedLogFiles)
        add(path);
    std::vector<log::JournalRecovery> found;
    for (const std::string& path : logs) {
        // The journals found beside every log are gathered into one list, so the user gets a
        // single message for all of them.
        std::vector<log::JournalRecovery> beside = log::recoverJournalsBeside(path, writer);
        found.insert(found.end(), std::make_move_iterator(beside.begin()), std::make_move_iterator(beside.end()));
    }
    const std::string text = log::recoveryMessage(found);
    // An empty message means there was nothing to recover, and no box is shown.
    if (text.empty()) return;
    // If any recovery failed, the whole message shows as an error; otherwise it shows as
    // information.
    if (log::recoveryFailed(found))
        prompter.error("Error", text);
    else
        prompter.information("", text);
}

std::unique_ptr<AppWindows> createWindows(const AppContext& context) {
    auto w = std::make_unique<AppWindows>();
    // The main window is built first: every other window takes it as parent and uses its session.
    // AppWindows destroys it last.
    w->mainForm = std::make_unique<TmainForm>(context);
    // The appearance callbacks keep a raw pointer to the main window, which outlives the options
    // form.
    w->optionsForm = std::make_unique<ToptionsForm>(
        w->mainForm.get(), w->mainForm->session(), context,
        ToptionsForm::Appearance{[main = w->mainForm.get()](bool on) { main->setAutoGridResize(on); },
                                 [main = w->mainForm.get()](int size) { main->setTextSize(size); },
                                 [main = w->mainForm.get()] { main->offerWorkbookReadAgain(); }});
    w->failedForm = std::make_unique<TfailedForm>(w->mainForm.get(), w->mainForm->session());
    w->logForm = std::make_unique<TlogForm>(w->mainForm.get(), w->mainForm->session(), *context.prompter, context.now);
    // The log tree form takes the log form's writer, so the log form must already exist.
    w->logTreeForm = std::make_unique<TlogTreeForm>(w->mainForm.get(), context, w->mainForm->session().settings(),
                                                    *w->mainForm, w->logForm->writer());
    w->configureLEForm = std::make_unique<TconfigureLEForm>(
        w->mainForm.get(), w->mainForm->session(), [main = w->mainForm.get()] { main->showSender(); },
        [main = w->mainForm.get()] { return main->dialogPlace(); });
    w->aboutForm = std::make_unique<TaboutForm>(w->mainForm.get());
    // Callers place dialogs beside the grid or a button; wherever that is, they open on the screen.
    for (QWidget* dialog :
         std::initializer_list<QWidget*>{w->optionsForm.get(), w->failedForm.get(), w->logTreeForm.get(),
                                         w->configureLEForm.get(), w->aboutForm.get()})
        keepOnScreenWhenShown(*dialog);
    // The main window receives all six other windows; only the log form is left out of the
    // keep-on-screen loop above.
    w->mainForm->attachWindows({w->optionsForm.get(), w->failedForm.get(), w->logForm.get(), w->logTreeForm.get(),
                                w->configureLEForm.get(), w->aboutForm.get()});
    // Once the event loop runs, so the message opens over the main window rather than before it.
    QTimer::singleShot(0, w->mainForm.get(),
                       [main = w->mainForm.get(), log = w->logForm.get(), prompter = context.prompter] {
                           // This runs on the event loop's first pass, after the main window is
                           // showing.
                           recoverInterruptedMailings(main->session(), log->writer(), *prompter);
                       });
    return w;
}

int runApplication(QApplication& app, const AppContext& context) {
    auto splash = std::make_unique<TsplashScreen>();
    // The splash stays up for its whole timer, then repaint draws it at once, because
    // createWindows runs without serving events.
    splash->show();
    waitForSplash(*splash);
    splash->repaint();

    auto windows = createWindows(context);
    splash->hide();
    // The splash is destroyed before the main window is shown.
    splash.reset();

    TmainForm& main = *windows->mainForm;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        main.move(screen->availableGeometry().center() - main.rect().center());
    main.showMaximized();
    main.raise();
    main.activateWindow();
    if (!context.startupJob.empty())
        QTimer::singleShot(0, &main, [&main, job = context.startupJob] { main.openJob(job); });
    // exec's result is the exit code; the windows are destroyed when this function returns.
    return app.exec();
}

} // namespace quillory::ui
