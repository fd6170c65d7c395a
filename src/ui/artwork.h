// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's pictures, drawn by code so they scale and need no binary files.

#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QRect>
#include <QString>

namespace quillory::ui {

QPixmap splashPicture();        // 650 x 413
QPixmap logoPicture();          // 100 x 39
// The program's name on the logo: its text, the font it is drawn in (the largest that fits, as
// the installed fonts allow) and the part of the picture it is drawn into.
struct LogoName {
    QString text;
    QFont font;
    QRect room;
};
LogoName logoName();
QPixmap quillPicture(int w, int h);

// Toolbar glyphs, drawn as line art so they stay crisp at any scale. Unknown names give an
// empty icon.
QIcon commandIcon(const QString& name);

} // namespace quillory::ui
