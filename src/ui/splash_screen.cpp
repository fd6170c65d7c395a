// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/splash_screen.h"

#include "text/version.h"
#include "ui/artwork.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>

namespace quillory::ui {

// The splash is a top-level window with no frame and no parent, kept above other windows.
TsplashScreen::TsplashScreen() : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("splashScreen"));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);
    setFont(QFont(QStringLiteral("Arial")));

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(splashPicture());
    // The label sits at the origin at exactly the picture's size, and the window below takes that
    // size.
    Image1->setGeometry(0, 0, Image1->pixmap().width(), Image1->pixmap().height());

    versionLabel = new QLabel(this);
    versionLabel->setObjectName(QStringLiteral("versionLabel"));
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(16);
    versionLabel->setFont(f);
    versionLabel->setText(QString::fromLatin1(text::programVersionText.data(), static_cast<qsizetype>(text::programVersionText.size())));
    // The version text is placed at a fixed point on the picture, at 16 px high; raise keeps it
    // above the image label.
    versionLabel->move(56, 260);
    versionLabel->adjustSize();
    versionLabel->raise();

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // Timer1Timer stops the timer at its first timeout, so closeQuery turns true about three
    // seconds after construction and stays true.
    Timer1->setInterval(3000);
    Timer1->setTimerType(Qt::PreciseTimer); // a coarse timer may fire up to 5 % early
    connect(Timer1, &QTimer::timeout, this, &TsplashScreen::Timer1Timer);
    Timer1->start();

    resize(Image1->size());
    // The window is centred on the primary screen's full geometry; with no screen it stays where
    // it is.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
}

void TsplashScreen::Timer1Timer() { Timer1->stop(); }

// The timer is started in the constructor, so this is false until the first timeout stops it.
bool TsplashScreen::closeQuery() const { return !Timer1->isActive(); }

void TsplashScreen::closeEvent(QCloseEvent* event) {
    // Closes are refused until closeQuery allows them, for example a close from the window system.
    if (closeQuery())
        event->accept();
    else
        event->ignore();
}

void TsplashScreen::showEvent(QShowEvent* event) {
    // The window is sized to the picture again on each show, before the base class handles the
    // event.
    resize(Image1->pixmap().size());
    QWidget::showEvent(event);
}

} // namespace quillory::ui
