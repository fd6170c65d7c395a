#include "ui/help_form.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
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

} // namespace quillory::ui
