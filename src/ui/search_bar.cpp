// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/search_bar.h"

#include <QMouseEvent>
#include <QPainter>

namespace quillory::ui {

SearchBar::SearchBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("searchBarNixPanel"));
    // The dot rows (y 5 to 13) and the arrow (y 7 to 9) that paintEvent draws are laid out for
    // this fixed 16-pixel height.
    setFixedHeight(16);
    setCursor(Qt::PointingHandCursor);
    setAutoFillBackground(true);
}

void SearchBar::mousePressEvent(QMouseEvent* event) {
    // Only the left button counts, and only when a callback has been set; any other press is
    // ignored.
    if (event->button() == Qt::LeftButton && clicked) clicked();
}

void SearchBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int w = width();
    const QColor barColour = palette().color(QPalette::Window);
    p.fillRect(rect(), barColour);
    const QString caption = QStringLiteral("  search   ");
    const QFontMetrics fm = p.fontMetrics();
    const int textWidth = fm.horizontalAdvance(caption);
    // textLeft and textRight mark the centred caption's span, and the dot columns skip that span.
    const int textLeft = (w - textWidth) / 2;
    const int textRight = textLeft + textWidth;
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(QRect(textLeft, 2, textWidth, fm.height()), Qt::AlignLeft | Qt::AlignTop, caption);
    // There is one dot column every 6 px, from x = 6 to 6*(w/6 - 3). For w = 120 that means
    // columns 1 to 17, the last at x = 102, which stays clear of the arrow at x = 110.
    for (int a = 1; a <= w / 6 - 3; ++a) {
        const int x = 6 * a + 3;
        // 6a+3 is the middle of the column; any column whose middle falls inside the caption is
        // left out.
        if (x >= textLeft && x <= textRight) continue;
        for (int i = 0; i < 2; ++i) {
            p.fillRect(QRect(6 * a + 1, 6 * i + 6, 2, 2), Qt::white);
            // The grey square is drawn one pixel up and left of the white one, so the white shows
            // as a lower-right highlight: an embossed dot at y 5 and y 11.
            p.fillRect(QRect(6 * a, 6 * i + 5, 2, 2), QColor(0xA9, 0xA9, 0xA9));
        }
    }
    p.fillRect(QRect(w - 10, 7, 5, 3), barColour);
    // The arrow has three rows, 5, 3 and 1 px wide. When the panel is shown, the widest row sits
    // at y 9 and the arrow points up; otherwise it sits at y 7 and the arrow points down.
    const int y1 = panelShown ? 9 : 7;
    const int y2 = panelShown ? 7 : 9;
    p.fillRect(QRect(w - 10, y1, 5, 1), Qt::black);
    p.fillRect(QRect(w - 9, 8, 3, 1), Qt::black);
    p.fillRect(QRect(w - 8, y2, 1, 1), Qt::black);
}

} // namespace quillory::ui
