// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/artwork.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace quillory::ui {

namespace {

// A quill over an envelope: the program writes letters and sends them.
void drawQuill(QPainter& p, const QRectF& r) {
    // save and restore return the caller's transform, pen and brush; splashPicture goes on drawing
    // text with the same painter afterwards.
    p.save();
    p.translate(r.topLeft());
    // The quill is designed in a 100 x 100 box: the 39 x 39 logo spot scales it by 0.39, a 100 x
    // 103 picture by 1.0 across and 1.03 down.
    p.scale(r.width() / 100.0, r.height() / 100.0);
    p.setRenderHint(QPainter::Antialiasing);
    // Envelope.
    p.setPen(QPen(QColor(40, 70, 120), 2.5));
    p.setBrush(QColor(255, 255, 255));
    p.drawRoundedRect(QRectF(8, 42, 70, 46), 4, 4);
    QPainterPath flap;
    // An open V from the top corners down to the middle, drawn without a brush so the flap stays
    // an outline.
    flap.moveTo(8, 44);
    flap.lineTo(43, 70);
    flap.lineTo(78, 44);
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
    // Feather.
    QPainterPath feather;
    // Two cubic curves run from the tip at (92, 6) down to the base at (44, 62) and back,
    // enclosing the vane.
    feather.moveTo(92, 6);
    feather.cubicTo(70, 14, 50, 36, 44, 62);
    feather.cubicTo(60, 50, 82, 36, 92, 6);
    // The gradient runs from base to tip, darker at the base.
    QLinearGradient g(44, 62, 92, 6);
    g.setColorAt(0, QColor(0, 120, 200));
    g.setColorAt(1, QColor(120, 200, 255));
    p.setBrush(g);
    p.setPen(QPen(QColor(20, 60, 110), 1.5));
    p.drawPath(feather);
    // The shaft, from the base up to just short of the tip.
    p.drawLine(QPointF(44, 62), QPointF(86, 14));
    p.restore();
}

} // namespace

QPixmap splashPicture() {
    // A new pixmap's contents are undefined; the gradient fill covers all of it before anything
    // else is drawn.
    QPixmap pm(650, 413);
    QPainter p(&pm);
    QLinearGradient bg(0, 0, 0, 413);
    bg.setColorAt(0, QColor(245, 250, 255));
    bg.setColorAt(1, QColor(205, 225, 245));
    p.fillRect(pm.rect(), bg);
    p.fillRect(QRect(0, 0, 650, 6), QColor(0, 120, 200));
    // A 240 x 240 square on the right, so the quill is drawn at 2.4 times its design size.
    drawQuill(p, QRectF(380, 60, 240, 240));
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont title(QStringLiteral("Arial"));
    title.setPixelSize(64);
    title.setBold(true);
    p.setFont(title);
    p.setPen(QColor(20, 60, 110));
    p.drawText(QRect(50, 120, 360, 90), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Quillory"));
    QFont sub(QStringLiteral("Arial"));
    sub.setPixelSize(20);
    p.setFont(sub);
    p.setPen(QColor(60, 90, 130));
    p.drawText(QRect(54, 200, 360, 40), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("mail merge and bulk e-mail"));
    // The painter is ended so the pixmap is no longer being painted when it is returned.
    p.end();
    return pm;
}

LogoName logoName() {
    LogoName name;
    name.text = QStringLiteral("Quillory");
    // A 60-pixel-wide box at x 38 to 97, to the right of the 39-pixel quill.
    name.room = QRect(38, 0, 60, 39);
    // Arial is not on every system and its stand-ins run wider: shrink until the name fits.
    name.font = QFont(QStringLiteral("Arial"));
    name.font.setBold(true);
    // Tries 18 px down to 8 px and keeps the first size whose advance fits the 60 pixels; if none
    // fits, the font stays at 8 px.
    for (int px = 18; px >= 8; --px) {
        name.font.setPixelSize(px);
        if (QFontMetrics(name.font).horizontalAdvance(name.text) <= name.room.width()) break;
    }
    return name;
}

QPixmap logoPicture() {
    QPixmap pm(100, 39);
    pm.fill(Qt::white);
    QPainter p(&pm);
    drawQuill(p, QRectF(0, 0, 39, 39));
    // Takes font and box from logoName, so the name is drawn with the same size logoName picked.
    const LogoName name = logoName();
    p.setFont(name.font);
    p.setPen(QColor(20, 60, 110));
    p.drawText(name.room, Qt::AlignVCenter | Qt::AlignLeft, name.text);
    p.end();
    return pm;
}

QPixmap quillPicture(int w, int h) {
    QPixmap pm(w, h);
    pm.fill(Qt::white);
    QPainter p(&pm);
    // The quill is stretched to w x h, so unequal sizes distort it.
    drawQuill(p, QRectF(0, 0, w, h));
    p.end();
    return pm;
}

namespace {

// Outline and highlight colours shared by the glyphs.
const QColor kInk(40, 60, 90);
const QColor kAccent(0, 120, 200);

// A folder with a tab at top left, on the 24 x 24 grid that draw uses; the caller's pen draws the
// outline.
void folder(QPainter& p) {
    QPainterPath f;
    f.moveTo(2, 6);
    f.lineTo(8, 6);
    f.lineTo(10, 8);
    f.lineTo(20, 8);
    f.lineTo(20, 19);
    f.lineTo(2, 19);
    f.closeSubpath();
    p.setBrush(QColor(250, 220, 140));
    p.drawPath(f);
}

// A white rectangle split by one horizontal and two vertical lines into 2 rows of 3 cells.
void grid(QPainter& p, QRectF r) {
    p.setBrush(Qt::white);
    p.drawRect(r);
    p.drawLine(QPointF(r.left(), r.center().y()), QPointF(r.right(), r.center().y()));
    p.drawLine(QPointF(r.left() + r.width() / 3, r.top()), QPointF(r.left() + r.width() / 3, r.bottom()));
    p.drawLine(QPointF(r.left() + 2 * r.width() / 3, r.top()), QPointF(r.left() + 2 * r.width() / 3, r.bottom()));
}

// Lines start 3 units below the top, 3 apart, and a line is drawn only if it is more than 1 unit
// above the bottom: a page from y 10 to 22 with 3 lines gets lines at 13, 16 and 19; a 4th at 22
// would be skipped.
void page(QPainter& p, QRectF r, int lines) {
    p.setBrush(Qt::white);
    p.drawRect(r);
    for (int i = 0; i < lines; ++i) {
        const qreal y = r.top() + 3 + i * 3;
        if (y < r.bottom() - 1) p.drawLine(QPointF(r.left() + 2, y), QPointF(r.right() - 2, y));
    }
}

void clipboard(QPainter& p) {
    p.setBrush(QColor(200, 170, 120));
    p.drawRoundedRect(QRectF(3, 4, 14, 17), 2, 2);
    p.setBrush(QColor(150, 150, 150));
    p.drawRect(QRectF(7, 2.5, 6, 3));
}

// Sets its own thicker pen, which stays in effect for whatever the caller draws next.
void paperclip(QPainter& p) {
    QPainterPath c;
    c.moveTo(14, 6);
    c.lineTo(14, 16);
    c.arcTo(QRectF(8, 13, 6, 6), 0, -180);
    c.lineTo(8, 5);
    c.arcTo(QRectF(8, 2, 9, 6), 180, -180);
    c.lineTo(17, 17);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kInk, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(c);
}

// The tube is filled white first, then a green quadrilateral is painted over its lower part as the
// liquid.
void flask(QPainter& p) {
    QPainterPath tube;
    tube.moveTo(9, 3);
    tube.lineTo(9, 10);
    tube.lineTo(4, 20);
    tube.lineTo(20, 20);
    tube.lineTo(15, 10);
    tube.lineTo(15, 3);
    p.setBrush(Qt::white);
    p.drawPath(tube);
    QPainterPath liquid;
    liquid.moveTo(6.5, 15);
    liquid.lineTo(17.5, 15);
    liquid.lineTo(20, 20);
    liquid.lineTo(4, 20);
    liquid.closeSubpath();
    p.setBrush(QColor(120, 200, 120));
    p.drawPath(liquid);
}

void paperPlane(QPainter& p) {
    QPainterPath plane;
    plane.moveTo(2, 11);
    plane.lineTo(22, 3);
    plane.lineTo(16, 21);
    plane.lineTo(11, 14);
    plane.closeSubpath();
    p.setBrush(QColor(120, 190, 240));
    p.drawPath(plane);
    // The fold from the inner corner to the nose.
    p.drawLine(QPointF(11, 14), QPointF(22, 3));
}

// All coordinates are on a 24 x 24 grid that commandIcon scales. The pen is set once here, and the
// helpers change only the brush unless they set a pen themselves. A name not listed draws nothing.
void draw(QPainter& p, const QString& name) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kInk, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (name == QLatin1String("openFile")) {
        folder(p);
        p.setBrush(Qt::white);
        p.drawRect(QRectF(12, 11, 9, 11));
        // The accent pen marks the lines of text on the document.
        p.setPen(QPen(kAccent, 1.6));
        p.drawLine(QPointF(14, 15), QPointF(19, 15));
        p.drawLine(QPointF(14, 18), QPointF(19, 18));
    } else if (name == QLatin1String("openGrid")) {
        folder(p);
        grid(p, QRectF(10, 12, 12, 9));
    } else if (name == QLatin1String("openTemplate")) {
        folder(p);
        page(p, QRectF(12, 10, 10, 12), 3);
    } else if (name == QLatin1String("saveFile")) {
        p.setBrush(QColor(90, 130, 190));
        p.drawRoundedRect(QRectF(3, 3, 18, 18), 2, 2);
        p.setBrush(Qt::white);
        p.drawRect(QRectF(7, 3, 10, 7));
        p.drawRect(QRectF(6, 13, 12, 8));
    } else if (name == QLatin1String("copyGrid")) {
        grid(p, QRectF(2, 3, 13, 10));
        grid(p, QRectF(9, 11, 13, 10));
    } else if (name == QLatin1String("pasteGrid")) {
        clipboard(p);
        grid(p, QRectF(9, 11, 13, 10));
    } else if (name == QLatin1String("copyTemplate")) {
        page(p, QRectF(3, 2, 11, 14), 4);
        page(p, QRectF(10, 8, 11, 14), 4);
    } else if (name == QLatin1String("pasteTemplate")) {
        clipboard(p);
        page(p, QRectF(10, 9, 11, 13), 3);
    } else if (name == QLatin1String("pasteAll")) {
        // The template and the grid together, as the command takes both back.
        clipboard(p);
        page(p, QRectF(8, 8, 8, 10), 2);
        grid(p, QRectF(12, 13, 10, 8));
    } else if (name == QLatin1String("test")) {
        flask(p);
    } else if (name == QLatin1String("attach")) {
        paperclip(p);
    } else if (name == QLatin1String("removeAttachment")) {
        paperclip(p);
        // A red cross over the clip's lower right.
        p.setPen(QPen(QColor(200, 40, 40), 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(15, 15), QPointF(21, 21));
        p.drawLine(QPointF(21, 15), QPointF(15, 21));
    } else if (name == QLatin1String("send")) {
        paperPlane(p);
    } else if (name == QLatin1String("autoGridResize")) {
        grid(p, QRectF(2, 6, 20, 12));
        // A double-headed arrow across the grid.
        p.setPen(QPen(kAccent, 1.8, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(5, 12), QPointF(19, 12));
        p.drawLine(QPointF(5, 12), QPointF(8, 9.5));
        p.drawLine(QPointF(5, 12), QPointF(8, 14.5));
        p.drawLine(QPointF(19, 12), QPointF(16, 9.5));
        p.drawLine(QPointF(19, 12), QPointF(16, 14.5));
    } else if (name == QLatin1String("viewLog")) {
        page(p, QRectF(3, 2, 13, 18), 5);
        p.setBrush(QColor(220, 235, 250));
        // A lens with its handle over the page.
        p.drawEllipse(QRectF(11, 11, 8, 8));
        p.setPen(QPen(kInk, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(18, 18), QPointF(22, 22));
    } else if (name == QLatin1String("run")) {
        QPainterPath t;
        t.moveTo(7, 4);
        t.lineTo(19, 12);
        t.lineTo(7, 20);
        t.closeSubpath();
        p.setBrush(QColor(60, 170, 80));
        p.drawPath(t);
    } else if (name == QLatin1String("pause")) {
        p.setBrush(QColor(220, 160, 40));
        p.drawRect(QRectF(6, 4, 4, 16));
        p.drawRect(QRectF(14, 4, 4, 16));
    } else if (name == QLatin1String("stop")) {
        p.setBrush(QColor(200, 50, 50));
        p.drawRoundedRect(QRectF(5, 5, 14, 14), 2, 2);
    }
}

} // namespace

QIcon commandIcon(const QString& name) {
    QIcon icon;
    // Each glyph is drawn at 24 and at 48 pixels (scale 1.0 and 2.0), so QIcon can pick the closer
    // size.
    for (int size : {24, 48}) {
        QPixmap pm(size, size);
        // Filled transparent because a new pixmap's contents are undefined.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.scale(size / 24.0, size / 24.0);
        draw(p, name);
        // The painter has to be ended before pm is read as a source below.
        p.end();
        QPixmap disabled(size, size);
        disabled.fill(Qt::transparent);
        {
            QPainter q(&disabled);
            // The disabled state is the normal glyph drawn at 35 % opacity.
            q.setOpacity(0.35);
            q.drawPixmap(0, 0, pm);
        }
        icon.addPixmap(pm, QIcon::Normal);
        icon.addPixmap(disabled, QIcon::Disabled);
    }
    return icon;
}

} // namespace quillory::ui
