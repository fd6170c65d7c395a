// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/about_form.h"

#include "text/version.h"
#include "ui/artwork.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>

namespace quillory::ui {

namespace {

// The HTML shown in the text browser; its link opens in the desktop's browser because the browser
// has setOpenExternalLinks(true).
QString acknowledgements() {
    return QStringLiteral(
        "<P>Quillory is free software: you may share and change it under the terms of the "
        "<A HREF=\"https://www.gnu.org/licenses/gpl-3.0.html\">GNU General Public License</A>, "
        "version 3 or (at your option) any later version. It comes with NO WARRANTY, to the "
        "extent permitted by law.</P>"
        "<P>Quillory is built with several freely available components and libraries.</P>"
        "<P>We would like to acknowledge the use of:</P>"
        "<P><B>Qt</B>, the cross-platform application and user-interface framework</P>"
        "<P><B>libcurl</B>, the multi-protocol file transfer library, for SMTP</P>"
        "<P><B>libzip</B> and <B>Expat</B>, for reading .xlsx and .ods workbooks</P>"
        "<P><B>SimpleIni</B>, for reading and writing the settings file</P>"
        "<P><B>QtKeychain</B>, for the desktop's secret store</P>"
        "<P><B>utf8proc</B>, <B>libidn2</B>, <B>ICU</B> and <B>uchardet</B>, for Unicode text, "
        "international domain names and the code pages of files</P>");
}

} // namespace

const QStringList& TaboutForm::styleRules() {
    // A function-local static, built on first call and shared by every form afterwards.
    static const QStringList rules{QStringLiteral("P {font-size: 10pt}"),
                                   QStringLiteral("P { font-family: arial,  sans-serif}"),
                                   QStringLiteral("P { line-height: 120%}")};
    return rules;
}

// A tool window whose title bar offers only the close button.
TaboutForm::TaboutForm(QWidget* parent) : QDialog(parent, Qt::Tool | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("TaboutForm"));
    setWindowTitle(QStringLiteral("Quillory"));
    // 239 pixels high: the 113-pixel upper strip plus the 126-pixel text browser below it (239 -
    // 113).
    setFixedSize(379, 239);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);

    // The upper strip holds both pictures, the address and the version; a 3-pixel line at y 110 to
    // 112 separates it from the text.
    auto* upper = new QWidget(this);
    upper->setGeometry(0, 0, 379, 113);
    auto* line = new QFrame(upper);
    line->setGeometry(0, 110, 379, 3);
    line->setAutoFillBackground(true);
    QPalette linePal = line->palette();
    linePal.setColor(QPalette::Window, QColor(166, 202, 240)); // sky blue
    line->setPalette(linePal);

    Image2 = new QLabel(upper);
    Image2->setObjectName(QStringLiteral("Image2"));
    Image2->setGeometry(8, 8, 100, 39);
    // logoPicture is 100 x 39, the label's own size, so the picture is not scaled.
    Image2->setPixmap(logoPicture());

    QFont arial(QStringLiteral("Arial"));
    arial.setPixelSize(15);
    NixUrlLabel1 = new QLabel(upper);
    NixUrlLabel1->setObjectName(QStringLiteral("NixUrlLabel1"));
    NixUrlLabel1->setFont(arial);
    NixUrlLabel1->setText(QString::fromLatin1(webAddress));
    NixUrlLabel1->move(14, 48);
    // Sized after font and text are set, so the label's hover and click area covers exactly the
    // text.
    NixUrlLabel1->adjustSize();
    NixUrlLabel1->setCursor(Qt::PointingHandCursor);
    NixUrlLabel1->installEventFilter(this);
    // Starts in the plain, unhovered look.
    setLinkHover(false);

    versionNixLabel = new QLabel(upper);
    versionNixLabel->setObjectName(QStringLiteral("versionNixLabel"));
    versionNixLabel->setFont(arial);
    // The length is passed explicitly, so the string_view need not end in a terminator.
    versionNixLabel->setText(QString::fromLatin1(text::programVersionText.data(), static_cast<qsizetype>(text::programVersionText.size())));
    versionNixLabel->move(13, 80);
    versionNixLabel->adjustSize();

    Image1 = new QLabel(upper);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(272, 2, 100, 103);
    // Drawn at the label's 100 x 103 so it fills the label exactly.
    Image1->setPixmap(quillPicture(100, 103));

    ProfDHTMLEdit1 = new QTextBrowser(this);
    ProfDHTMLEdit1->setObjectName(QStringLiteral("ProfDHTMLEdit1"));
    ProfDHTMLEdit1->setGeometry(0, 113, 379, 239 - 113);
    ProfDHTMLEdit1->setFrameShape(QFrame::NoFrame);
    ProfDHTMLEdit1->setOpenExternalLinks(true);

    ThreadedTimer1 = new QTimer(this);
    ThreadedTimer1->setObjectName(QStringLiteral("ThreadedTimer1"));
    // The half-second delay before the acknowledgements appear.
    ThreadedTimer1->setInterval(500);
    ThreadedTimer1->setTimerType(Qt::PreciseTimer);
    connect(ThreadedTimer1, &QTimer::timeout, this, &TaboutForm::ThreadedTimer1Timer);
}

void TaboutForm::showEvent(QShowEvent* event) {
    // Each showing starts empty and fills the text half a second later.
    ProfDHTMLEdit1->clear();
    // The style sheet is reset together with the text, so only the timer's fill brings the rules
    // back.
    ProfDHTMLEdit1->document()->setDefaultStyleSheet(QString());
    ThreadedTimer1->start();
    QDialog::showEvent(event);
}

// Joins the rules one per line into a single sheet and sets it before setHtml, because a
// document's default style sheet only affects HTML set after it.
void TaboutForm::ThreadedTimer1Timer() {
    QString sheet;
    for (const QString& rule : styleRules()) sheet += rule + QLatin1Char('\n');
    ProfDHTMLEdit1->document()->setDefaultStyleSheet(sheet);
    ProfDHTMLEdit1->setHtml(acknowledgements());
    // Stopped after its first timeout, so the text is filled once per showing.
    ThreadedTimer1->stop();
}

void TaboutForm::setLinkHover(bool hover) {
    QPalette p = NixUrlLabel1->palette();
    // Hovered: dark red and underlined; otherwise blue without underline, so the label looks like
    // a link.
    p.setColor(QPalette::WindowText, hover ? QColor(128, 0, 0) : QColor(0, 0, 255));
    NixUrlLabel1->setPalette(p);
    QFont f = NixUrlLabel1->font();
    f.setUnderline(hover);
    NixUrlLabel1->setFont(f);
}

// Only events for the address label are handled; everything else, and the label's other events, go
// on to QDialog.
bool TaboutForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == NixUrlLabel1) {
        switch (event->type()) {
        case QEvent::Enter: setLinkHover(true); break;
        case QEvent::Leave: setLinkHover(false); break;
        case QEvent::MouseButtonRelease:
            QDesktopServices::openUrl(QUrl(QString::fromLatin1(webAddress)));
            // Returning true consumes the release once the address has been opened.
            return true;
        default: break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace quillory::ui
