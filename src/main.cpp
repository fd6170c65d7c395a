// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/settings_file.h"
#include "app/standard_dirs.h"
#include "log/file_lock.h"
#include "text/code_page.h"
#include "text/error.h"
#include "text/file_io.h"
#include "text/version.h"
#include "ui/app_context.h"
#include "secret_store/keychain_store.h"
#include "ui/prompter.h"
#include "ui/qtext.h"
#include "ui/startup.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstring>
#include <iostream>

namespace {

constexpr const char* usageText =
    "Usage: quillory [JOB.dor]\n"
    "Opens the Quillory window, with the saved job JOB.dor when one is named.\n"
    "\n"
    "  -h, --help  show this text and exit\n"
    "  --version   show the program's version and exit\n"
    "\n"
    "quillory-cli checks and sends saved jobs and reads mailing logs without the window.\n";

} // namespace

int main(int argc, char** argv) {
    // Answered before QApplication exists: it needs a display (a platform plugin) to start,
    // and a terminal, a script or a package check asking for the version may have none.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << quillory::text::programVersionText << '\n';
        return std::cout.flush() ? 0 : 1;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << usageText;
        return std::cout.flush() ? 0 : 1;
    }
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    quillory::ui::identifyApplication();

    using namespace quillory::ui;
    QtPrompter prompter;
    QtFileChooser chooser;
    quillory::secret_store::KeychainStore secretStore;
    // Everything the program reads, shows or writes is in the code page the settings name, so
    // it is chosen before anything else is read; the paths are then worked out in it.
    auto settingsPlace = [] {
        const quillory::app::UserDirs userDirs = quillory::app::userDirs();
        return quillory::app::settingsLocation(
            fromQ(QCoreApplication::applicationFilePath()), userDirs.configDir, userDirs.dataDir,
            quillory::app::keepsSettingsBeside);
    };
    const int codePage = quillory::app::storedCodePage(settingsPlace().settingsFile);
    quillory::text::CodePage::setCurrent(*quillory::text::CodePage::byNumber(codePage));
    AppContext context;
    context.exeDir = fromQ(QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QLatin1Char('/')));
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        context.documentsDir = fromQ(QDir::toNativeSeparators(documents + QLatin1Char('/')));
    // A portable copy keeps its settings beside the executable; an installed one (or one whose
    // folder the user cannot write) in the user's configuration and data folders.
    // The command-line tool looks the folders up the same way, so both use one settings file.
    const auto where = settingsPlace();
    try {
        quillory::app::createSettingsFolders(where.settingsFile, where.logDir);
    } catch (const quillory::FileError&) {
        // Not fatal here: saving the settings and checking the log's folder before a mailing
        // each tell the user about the folder they need, when they need it.
    }
    context.settingsPath = where.settingsFile;
    context.logDir = where.logDir;
    const QStringList args = QCoreApplication::arguments();
    // A job named from a terminal is relative to that folder; the recent list must reopen it
    // from wherever Quillory starts next.
    if (args.size() > 1)
        context.startupJob = fromQ(QDir::toNativeSeparators(QFileInfo(args.at(1)).absoluteFilePath()));
    context.prompter = &prompter;
    context.fileChooser = &chooser;
    context.secretStore = &secretStore;
    context.now = quillory::log::localDateTimeNow;
    return runApplication(app, context);
}
