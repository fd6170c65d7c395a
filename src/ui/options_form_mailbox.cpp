// SPDX-License-Identifier: GPL-3.0-or-later
// The options dialog's Mailbox page: the IMAP account that bounces come back to.

#include "ui/options_form.h"

#include "ui/qtext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

namespace quillory::ui {

namespace {

// The port each security usually takes, by the combo box's index (as the settings' 0, 1, 2).
int usualImapPort(int security) {
    return security == static_cast<int>(merge::Security::Tls) ? 993 : 143;
}

} // namespace

QWidget* ToptionsForm::createMailboxTab() {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    auto* about = new QLabel(QStringLiteral("Where bounces come back to: the log browser's Check for bounces reads "
                                            "this inbox, never changing it. Off while the server is empty."),
                             page);
    about->setWordWrap(true);
    form->addRow(about);
    imapHostEdit = new QLineEdit(page);
    form->addRow(QStringLiteral("IMAP server"), imapHostEdit);
    imapSecurityComboBox = new QComboBox(page);
    imapSecurityComboBox->addItems({QStringLiteral("None"), QStringLiteral("STARTTLS"), QStringLiteral("SSL/TLS")});
    form->addRow(QStringLiteral("Security"), imapSecurityComboBox);
    imapPortSpinEdit = new QSpinBox(page);
    imapPortSpinEdit->setRange(1, 65535);
    form->addRow(QStringLiteral("Port"), imapPortSpinEdit);
    imapUserEdit = new QLineEdit(page);
    imapUserEdit->setPlaceholderText(QStringLiteral("the SMTP user name"));
    form->addRow(QStringLiteral("User name"), imapUserEdit);
    imapVerifyCheckBox = new QCheckBox(QStringLiteral("Verify the server's certificate"), page);
    form->addRow(imapVerifyCheckBox);
    imapAllowPlainCheckBox = new QCheckBox(QStringLiteral("Allow the password without TLS"), page);
    form->addRow(imapAllowPlainCheckBox);
    imapSentCopyCheckBox = new QCheckBox(QStringLiteral("Keep a copy of each message in Sent"), page);
    imapSentCopyCheckBox->setToolTip(QStringLiteral(
        "Many providers keep what goes out over SMTP in Sent themselves; tick this where yours does not."));
    form->addRow(imapSentCopyCheckBox);
    // A port left at the usual one of the old security follows the new one.
    connect(imapSecurityComboBox, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!m_loading && imapPortSpinEdit->value() == usualImapPort(m_imapSecurityShown))
            imapPortSpinEdit->setValue(usualImapPort(index));
        m_imapSecurityShown = index;
    });
    imapHostEdit->setObjectName(QStringLiteral("imapHostEdit"));
    imapSecurityComboBox->setObjectName(QStringLiteral("imapSecurityComboBox"));
    imapPortSpinEdit->setObjectName(QStringLiteral("imapPortSpinEdit"));
    imapUserEdit->setObjectName(QStringLiteral("imapUserEdit"));
    imapVerifyCheckBox->setObjectName(QStringLiteral("imapVerifyCheckBox"));
    imapAllowPlainCheckBox->setObjectName(QStringLiteral("imapAllowPlainCheckBox"));
    imapSentCopyCheckBox->setObjectName(QStringLiteral("imapSentCopyCheckBox"));
    return page;
}

void ToptionsForm::loadMailbox() {
    const app::Settings& s = m_session.settings();
    imapHostEdit->setText(toQ(s.imapHost));
    m_imapSecurityShown = static_cast<int>(s.imapSecurity);
    imapSecurityComboBox->setCurrentIndex(m_imapSecurityShown);
    imapPortSpinEdit->setValue(s.imapPort);
    imapUserEdit->setText(toQ(s.imapUser));
    imapVerifyCheckBox->setChecked(s.imapVerifyCertificate);
    imapAllowPlainCheckBox->setChecked(s.imapAllowPlainLogin);
    imapSentCopyCheckBox->setChecked(s.imapSentCopy);
}

void ToptionsForm::applyMailbox() {
    app::Settings& s = m_session.settings();
    s.imapHost = fromQ(imapHostEdit->text().trimmed());
    s.imapSecurity = static_cast<merge::Security>(imapSecurityComboBox->currentIndex());
    s.imapPort = imapPortSpinEdit->value();
    s.imapUser = fromQ(imapUserEdit->text().trimmed());
    s.imapVerifyCertificate = imapVerifyCheckBox->isChecked();
    s.imapAllowPlainLogin = imapAllowPlainCheckBox->isChecked();
    s.imapSentCopy = imapSentCopyCheckBox->isChecked();
}

} // namespace quillory::ui
