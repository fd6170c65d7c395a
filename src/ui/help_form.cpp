// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/help_form.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace quillory::ui {

ThelpForm::ThelpForm(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("ThelpForm"));
    setWindowTitle(QStringLiteral("Quillory Help"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    helpBrowser = new QTextBrowser(this);
    helpBrowser->setObjectName(QStringLiteral("helpBrowser"));
    // Pages of the manual and their pictures are read here; a web address goes to the desktop.
    helpBrowser->setOpenLinks(true);
    helpBrowser->setOpenExternalLinks(true);
    layout->addWidget(helpBrowser);
    // A readable page on any screen: wide enough for the manual's tables, never past the screen.
    QSize size(900, 700);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
    resize(size);
}

bool ThelpForm::showManual(const QString& path) {
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) return false;
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly)) return false;
    probe.close();
    helpBrowser->setSource(QUrl::fromLocalFile(info.absoluteFilePath()), QTextDocument::HtmlResource);
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
    return true;
}

QUrl ThelpForm::source() const {
    return helpBrowser->source();
}

bool openWithDesktop(const QString& path, QObject* owner, std::function<void()> failed) {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // Qt starts xdg-open and reports success once it runs, whether or not xdg-open then finds a
    // program for the file; its exit status is the only word on that, so it is waited for here.
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (!opener.isEmpty()) {
        auto* process = new QProcess(owner);
        process->setProgram(opener);
        process->setArguments({path});
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(process, &QProcess::finished, owner,
                         [process, failed](int code, QProcess::ExitStatus status) {
                             process->deleteLater();
                             // A crash exit is the opener stopped as the program ends: no news.
                             if (status == QProcess::NormalExit && code != 0) failed();
                         });
        QObject::connect(process, &QProcess::errorOccurred, owner, [process, failed](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart) return;
            process->deleteLater();
            failed();
        });
        process->start();
        return true;
    }
#else
    (void)owner;
    (void)failed;
#endif
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

} // namespace quillory::ui
