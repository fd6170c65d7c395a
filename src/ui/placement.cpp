// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace quillory::ui {

namespace {

QMargins frameMargins(const QWidget& window) {
    const QRect frame = window.frameGeometry();
    const QRect inner = window.geometry();
    const QMargins known(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                         frame.bottom() - inner.bottom());
    if (!known.isNull() || window.windowFlags().testFlag(Qt::FramelessWindowHint)) return known;
    // Before the window manager has framed the window for the first time its frame is unknown:
    // reckon with a title bar and thin borders rather than none.
    const int border = 4;
    const int title = window.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &window);
    return QMargins(border, title + border, border, border);
}

class ShowWatcher final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            // A dialog places itself while it handles this event (centred on its parent unless
            // its caller moved it), before it reaches the screen: let it, then correct the place.
            watched->event(event);
            keepOnScreen(*static_cast<QWidget*>(watched));
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void keepOnScreen(QWidget& window) {
    const QMargins margins = frameMargins(window);
    QRect frame = window.geometry().marginsAdded(margins);
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) screen = window.screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    if (area.contains(frame)) return;

    const bool fixedSize = window.minimumSize() == window.maximumSize();
    if (!fixedSize && (frame.width() > area.width() || frame.height() > area.height())) {
        const QSize inner(std::min(frame.width(), area.width()) - margins.left() - margins.right(),
                          std::min(frame.height(), area.height()) - margins.top() - margins.bottom());
        window.resize(inner.expandedTo(window.minimumSize()));
        frame.setSize(window.size().grownBy(margins));
    }
    const int left = std::max(area.left(), std::min(frame.left(), area.right() + 1 - frame.width()));
    const int top = std::max(area.top(), std::min(frame.top(), area.bottom() + 1 - frame.height()));
    // A top-level window's position is that of its frame.
    window.move(left, top);
}

void keepOnScreenWhenShown(QWidget& window) { window.installEventFilter(new ShowWatcher(&window)); }

} // namespace quillory::ui
