// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/about_form.h"
#include "ui/configure_le_form.h"
#include "ui/failed_form.h"
#include "ui/log_form.h"
#include "ui/log_tree_form.h"
#include "ui/main_form.h"
#include "ui/options_form.h"
#include "ui/splash_screen.h"
#include "ui/startup.h"

#include "fakes.h"
#include "log_test_util.h"
#include "window_fixture.h"

#include "log/file_lock.h"
#include "log/log_format.h"
#include "log/log_writer.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTableView>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace quillory::ui;

TEST(Startup, CreatesTheSevenWindowsAndHandsThemToTheMainWindow) {
    fakes::RecordingPrompter prompter;
    AppContext context;
    context.exeDir = "/opt/quillory/";
    context.prompter = &prompter;
    auto windows = createWindows(context);
    fakes::MainFormControls ui(*windows->mainForm);
    // Each command that opens another window opens the one made here (closed again at once).
    const std::pair<QAction*, QDialog*> opens[] = {
        {ui.configureButton, windows->optionsForm.get()},
        {ui.viewLogButton, windows->logTreeForm.get()},
        {ui.senderButton, windows->configureLEForm.get()},
        {ui.aboutButton, windows->aboutForm.get()},
    };
    for (const auto& [command, window] : opens) {
        SCOPED_TRACE(command->objectName().toStdString());
        bool shown = false;
        QTimer::singleShot(0, window, [&shown, dialog = window] {
            shown = dialog->isVisible();
            dialog->done(0);
        });
        command->trigger();
        EXPECT_TRUE(shown);
    }
    for (QWidget* window : std::initializer_list<QWidget*>{windows->optionsForm.get(), windows->failedForm.get(),
                                                           windows->logForm.get(), windows->logTreeForm.get(),
                                                           windows->configureLEForm.get(), windows->aboutForm.get()}) {
        ASSERT_NE(window, nullptr);
        // A child of the main window: it opens over it and goes with it.
        EXPECT_EQ(window->parentWidget(), windows->mainForm.get()) << window->metaObject()->className();
    }
    EXPECT_FALSE(windows->mainForm->isVisible());
}

TEST(Startup, SplashRefusesToCloseUntilItsTimerHasFired) {
    TsplashScreen splash;
    splash.show();
    EXPECT_FALSE(splash.closeQuery());
    EXPECT_FALSE(splash.close()); // refused, as when the system asks it to close
    EXPECT_TRUE(splash.isVisible());
    EXPECT_EQ(splash.size(), QSize(650, 413));

    // The whole start-up waits for the real timer here, with events flowing: a zero-delay
    // event queued now must be handled during the wait, not after it.
    auto* timer = fakes::control<QTimer>(splash, "Timer1");
    EXPECT_EQ(timer->interval(), 3000);
    QSignalSpy fired(timer, &QTimer::timeout);
    bool eventHandledDuringWait = false;
    QTimer::singleShot(0, [&] { eventHandledDuringWait = !splash.closeQuery() && fired.isEmpty(); });
    waitForSplash(splash);
    EXPECT_TRUE(eventHandledDuringWait);
    // It cannot have ended before the timer fired: the wait ends on the timer, not on a clock.
    EXPECT_EQ(fired.count(), 1);
    EXPECT_TRUE(splash.closeQuery());
    EXPECT_TRUE(splash.close());
}

TEST(Startup, MainWindowStartsWithDefaultsAndOnTheEmailTab) {
    fakes::RecordingPrompter prompter;
    AppContext context;
    context.exeDir = "/opt/quillory";
    context.prompter = &prompter;
    fakes::FakeFileChooser chooser;
    context.fileChooser = &chooser;
    TmainForm form(context);
    fakes::MainFormControls ui(form);
    const auto& job = form.session().job();
    EXPECT_EQ(job.selectedRow, -1);
    EXPECT_EQ(job.addressCol, -1);
    EXPECT_EQ(job.markedRow, 0);
    EXPECT_TRUE(job.testMode);
    EXPECT_EQ(job.hostPort, 25);
    EXPECT_EQ(job.connectionTimeout, 1000);
    EXPECT_EQ(job.hostName, "");
    EXPECT_EQ(job.fromName, "");
    EXPECT_EQ(ui.mainPageControl->currentWidget(), ui.emailTabSheet);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Quillory"));
    EXPECT_EQ(ui.ProfGrid->model()->rowCount(), 0);
    EXPECT_TRUE(ui.testdxBarButton->isChecked());
    EXPECT_FALSE(ui.testdxBarButton->isEnabled());
    EXPECT_FALSE(ui.SendDXBarButton->isEnabled());
    EXPECT_TRUE(prompter.shown.empty());

    // Help names no path when the manual is nowhere: none of those it looked for exists.
    ui.helpButton->trigger();
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].text, "unable to open the help file\n\rThe manual quillory-help.html is neither "
                                      "beside the program nor where it was installed.");
    // With no documents folder the file dialogs open in the executable's folder.
    ui.openGridButton->trigger();
    EXPECT_EQ(chooser.openDirs, std::vector<std::string>{"/opt/quillory/"});

    context.documentsDir = "/home/ann/Documents/";
    TmainForm withDocuments(context);
    fakes::MainFormControls(withDocuments).openFileButton->trigger();
    EXPECT_EQ(chooser.openDirs.back(), "/home/ann/Documents/");
}

// The compositor finds the desktop file (name, icon) by the app id, and the package installs
// that file, its metainfo and the job type's icon under this one name.
TEST(Startup, TheProgramGoesByTheNameOfItsDesktopFile) {
    identifyApplication();
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("org.quillory.Quillory"));
    EXPECT_EQ(QApplication::applicationDisplayName(), QStringLiteral("Quillory"));
    const std::filesystem::path assets = std::filesystem::path(QUILLORY_TEST_DATA) / "../../assets";
    for (const char* name : {"org.quillory.Quillory.desktop", "org.quillory.Quillory.metainfo.xml.in"})
        EXPECT_TRUE(std::filesystem::exists(assets / name)) << name;
}

namespace {

class StartupRecovery : public fakes::WindowFixture {
protected:
    StartupRecovery() : WindowFixture("startup-recovery") {}

    // A live mailing of two rows to `log` whose program died after the first row's outcome
    // and with the second's message going to the server.
    void interruptedMailing(const std::string& log, const std::string& second) {
        quillory::log::testing::RecordingObserver quiet;
        quillory::log::TlogWriter dying({}, quiet, [] { return quillory::log::dateTimeFromCivil(2026, 12, 1, 9, 15); });
        auto job = quillory::log::testing::makeJob({"Name", "Email"}, {{"Ann", "ann@x"}, {"Bob", second}}, 1);
        dying.beginMailing(log, *job, "Dear {{Name}}");
        dying.startJournal();
        dying.journalHandingOver(0, false);
        dying.journalOutcome(0, 1, false);
        dying.journalHandingOver(1, false);
        dying.journalStarting(1);
    }
};

TEST_F(StartupRecovery, JournalsBesideTheCurrentAndASavedLogAreRecoveredWithOneMessage) {
    const std::string current = path("quillory_default.log");
    const std::string saved = path("older.log");
    interruptedMailing(current, "bob@x");
    interruptedMailing(saved, "bob@old");
    context.settingsPath = path("quillory.ini");
    std::ofstream(context.settingsPath, std::ios::binary)
        << "[LOG]\r\nlast log=" << current << "\r\n[SAVED LOG FILES]\r\nsaved log files 1=" << current
        << "\r\nsaved log files 2=" << saved << "\r\n";

    start();
    EXPECT_TRUE(prompter.shown.empty()); // not before the main window is up
    QCoreApplication::processEvents();

    const std::string one = "A mailing of 2026-12-01 09:15 was interrupted before it ended.\n\r"
                            "Its record has been added to the log\n\r";
    const std::string rows = "\n\r1 of 2 rows were handled (1 sent, 0 failed).\n\r"
                             "The outcome of 1 row is unknown: its message may have been delivered. The log shows it "
                             "as not sent:\n\r   row 2: ";
    EXPECT_EQ(prompter.shown,
              (std::vector<fakes::ShownMessage>{
                  {"", MessageIcon::Information,
                   one + current + rows + "bob@x\n\r\n\r" + one + saved + rows +
                       "bob@old\n\r\n\rIn the log browser, \"Paste unsent rows\" on this mailing prepares the rows not "
                       "sent for sending.",
                   MessageButtons::Ok}}));
    for (const std::string& log : {current, saved}) {
        SCOPED_TRACE(log);
        EXPECT_FALSE(std::filesystem::exists(log + ".pending"));
        auto file = quillory::log::LockedFile::openForReading(log);
        const auto records = quillory::log::listRecords(*file);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(quillory::log::readStatusBlock(*file, records[0]), (std::vector<std::uint8_t>{1, 0}));
    }

    // The next start has nothing to tell.
    prompter.shown.clear();
    start();
    QCoreApplication::processEvents();
    EXPECT_TRUE(prompter.shown.empty());
}

} // namespace
