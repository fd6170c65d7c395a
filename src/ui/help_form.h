// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>
#include <QUrl>

#include <functional>

class QTextBrowser;

namespace quillory::ui {

// The manual in a window of the program's own (not modal), for a desktop that has no web
// browser to show it: links inside the manual are followed here, links to the web go to the
// desktop.
class ThelpForm final : public QDialog {
    Q_OBJECT
public:
    explicit ThelpForm(QWidget* parent);

    // Shows the manual at `path` (native path text), raised over the other windows. False,
    // and nothing shown, when the file cannot be read.
    bool showManual(const QString& path);
    // The manual being shown, as a local file URL; empty before the first.
    QUrl source() const;

private:
    QTextBrowser* helpBrowser = nullptr;
};

// Hands the file at `path` (native path text) to the program the desktop opens it with. False
// when nothing could take it. Where the desktop's opener (xdg-open) only finds out later that
// no program can show the file (no web browser installed, say), `failed` runs then, on the
// thread of `owner`, which owns the opener while it runs.
bool openWithDesktop(const QString& path, QObject* owner, std::function<void()> failed);

} // namespace quillory::ui
