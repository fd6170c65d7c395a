// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/configure_le_form.h"

#include "ui/qtext.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

namespace quillory::ui {

// Both callbacks may be empty; each use checks for that before calling.
TconfigureLEForm::TconfigureLEForm(QWidget* parent, session::JobSession& session, std::function<void()> senderChanged,
                                   std::function<QPoint()> besideGrid)
    : QDialog(parent, Qt::Tool | Qt::WindowCloseButtonHint), m_session(session),
      m_senderChanged(std::move(senderChanged)), m_besideGrid(std::move(besideGrid)) {
    setObjectName(QStringLiteral("TconfigureLEForm"));
    setWindowTitle(QStringLiteral("Sender"));
    setModal(true);
    auto* layout = new QGridLayout(this);
    fromNameEdit = new QLineEdit(this);
    fromNameEdit->setObjectName(QStringLiteral("fromNameEdit"));
    FromAddressEdit = new QLineEdit(this);
    FromAddressEdit->setObjectName(QStringLiteral("FromAddressEdit"));
    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setDefault(true);
    layout->addWidget(new QLabel(QStringLiteral("From Name"), this), 0, 0);
    layout->addWidget(fromNameEdit, 1, 0);
    layout->addWidget(OKButton, 1, 1);
    layout->addWidget(new QLabel(QStringLiteral("From Address"), this), 2, 0);
    layout->addWidget(FromAddressEdit, 3, 0);
    layout->setColumnStretch(0, 1);
    connect(OKButton, &QPushButton::clicked, this, &TconfigureLEForm::OKButtonClick);
    resize(311, 107);
}

// The fields are reloaded from the job on each showing, so text dropped through the close box
// never reappears in the fields.
void TconfigureLEForm::showEvent(QShowEvent* event) {
    const int size = m_session.settings().textSize;
    for (QLineEdit* e : {fromNameEdit, FromAddressEdit}) {
        QFont f = e->font();
        f.setPointSize(size);
        e->setFont(f);
    }
    fromNameEdit->setText(toQ(m_session.job().fromName));
    FromAddressEdit->setText(toQ(m_session.job().fromAddress));
    QDialog::showEvent(event);
}

// The job is updated before senderChanged runs, so whatever the callback shows already reads the
// new sender.
void TconfigureLEForm::OKButtonClick() {
    auto& job = m_session.job();
    job.fromName = fromQ(fromNameEdit->text());
    job.fromAddress = fromQ(FromAddressEdit->text());
    if (m_senderChanged) m_senderChanged();
    QDialog::accept();
}

void TconfigureLEForm::reject() {
    // Esc reaches here with the flag clear and takes the edits over; only the close box, through
    // closeEvent, gets the plain reject.
    if (m_closeBox)
        QDialog::reject();
    else
        OKButtonClick();
}

void TconfigureLEForm::closeEvent(QCloseEvent* event) {
    // QDialog::closeEvent calls reject for a visible dialog; the flag is set only around that call
    // and cleared after, so a later Esc still takes the edits over.
    m_closeBox = true;
    QDialog::closeEvent(event);
    m_closeBox = false;
}

// Keeps the top-left corner on the screen; for example, a button at x 100 with the 311-wide dialog
// gives 100 − 155 = −55, clamped to 0.
void TconfigureLEForm::moveClamped(int left, int top) { move(std::max(0, left), std::max(0, top)); }

void TconfigureLEForm::placeAboveButton(const QPoint& buttonTopLeft) {
    moveClamped(buttonTopLeft.x() - width() / 2, buttonTopLeft.y() - height());
}

void TconfigureLEForm::placeBesideGrid() {
    if (m_besideGrid) move(m_besideGrid());
}

void TconfigureLEForm::placeCentred() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen the size is 0 by 0, so the negative centre is clamped and the
    // dialog goes to 0, 0.
    const QSize s = screen ? screen->geometry().size() : QSize(0, 0);
    moveClamped((s.width() - width()) / 2, (s.height() - height()) / 2);
}

} // namespace quillory::ui
