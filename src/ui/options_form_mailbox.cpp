// SPDX-License-Identifier: GPL-3.0-or-later
// The options dialog's Mailbox page: the IMAP account that bounces come back to.

#include "ui/options_form.h"

#include "send/oauth.h"
#include "session/mailbox_login.h"
#include "text/error.h"
#include "ui/qtext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>

namespace quillory::ui {

namespace {

// The port each security usually takes, by the combo box's index (as the settings' 0, 1, 2).
int usualImapPort(int security) {
    return security == static_cast<int>(merge::Security::Tls) ? 993 : 143;
}

} // namespace

// Builds the page's widgets, all parented to `page` and kept in members that loadMailbox,
// showMailboxLogin and applyMailbox read later. It then wires the security, provider and login
// widgets to their handlers. The connections at the end also use the Connection page's HostEdit,
// UserNameEdit, LoginComboBox and OAuthProviderComboBox, so those must exist before this runs.
QWidget* ToptionsForm::createMailboxTab() {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    auto* about =
        new QLabel(QStringLiteral("Your own inbox: bounces are read from it without changing it, copies can go to "
                                  "its Sent folder, and a test message is looked for there. Off while the "
                                  "server is empty."),
                   page);
    about->setWordWrap(true);
    form->addRow(about);
    // The providers' servers, filled in on a click: the one of the SMTP server is chosen first.
    imapProviderComboBox = new QComboBox(page);
    // Index 0 carries empty data: offerFillIn disables the button there, and suggestImapServer
    // falls back to it when the SMTP host matches no provider.
    imapProviderComboBox->addItem(QStringLiteral("(choose one)"), QString());
    // The provider's name is what is shown; its `word` is the item data that findMailProvider and
    // findData look providers up by.
    for (const send::MailProvider& p : send::mailProviders())
        imapProviderComboBox->addItem(QString::fromLatin1(p.name.data(), static_cast<int>(p.name.size())),
                                      QString::fromLatin1(p.word.data(), static_cast<int>(p.word.size())));
    imapProviderButton = new QPushButton(QStringLiteral("Fill in"), page);
    auto* providerRow = new QHBoxLayout;
    providerRow->addWidget(imapProviderComboBox, 1);
    providerRow->addWidget(imapProviderButton);
    form->addRow(QStringLiteral("Provider"), providerRow);
    imapHostEdit = new QLineEdit(page);
    form->addRow(QStringLiteral("IMAP server"), imapHostEdit);
    imapSecurityComboBox = new QComboBox(page);
    imapSecurityComboBox->addItems({QStringLiteral("None"), QStringLiteral("STARTTLS"), QStringLiteral("SSL/TLS")});
    form->addRow(QStringLiteral("Security"), imapSecurityComboBox);
    imapPortSpinEdit = new QSpinBox(page);
    // The spin box clamps any value set from settings or by a provider to 1..65535.
    imapPortSpinEdit->setRange(1, 65535);
    form->addRow(QStringLiteral("Port"), imapPortSpinEdit);
    imapUserEdit = new QLineEdit(page);
    imapUserEdit->setPlaceholderText(QStringLiteral("the SMTP user name"));
    form->addRow(QStringLiteral("User name"), imapUserEdit);
    imapPasswordEdit = new QLineEdit(page);
    imapPasswordEdit->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("Password"), imapPasswordEdit);
    imapRememberCheckBox = new QCheckBox(QStringLiteral("Remember password"), page);
    form->addRow(imapRememberCheckBox);
    imapLoginHint = new QLabel(page);
    imapLoginHint->setWordWrap(true);
    form->addRow(imapLoginHint);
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
        // The port follows only while it still equals the old security's usual port. Going from
        // STARTTLS to SSL/TLS with 143 moves it to 993, but a port of 2143 stays. m_loading keeps
        // a load from rewriting the stored port.
        if (!m_loading && imapPortSpinEdit->value() == usualImapPort(m_imapSecurityShown))
            imapPortSpinEdit->setValue(usualImapPort(index));
        // This is recorded even while loading, so the next change compares against the security
        // now shown.
        m_imapSecurityShown = index;
    });
    // Host, then security, then port: setting the security fires the port-following handler above,
    // and the provider's own port, set last, overrides it.
    connect(imapProviderButton, &QPushButton::clicked, this, [this] {
        const send::MailProvider* p =
            send::findMailProvider(imapProviderComboBox->currentData().toString().toStdString());
        // No provider matches the chosen data, for example the placeholder's empty word: the
        // fields are left as they are.
        if (!p) return;
        imapHostEdit->setText(QString::fromLatin1(p->imapHost.data(), static_cast<int>(p->imapHost.size())));
        imapSecurityComboBox->setCurrentIndex(static_cast<int>(merge::Security::Tls));
        imapPortSpinEdit->setValue(p->imapPort);
    });
    // The password is for remembering only: without it Quillory asks when it reads the mailbox.
    connect(imapRememberCheckBox, &QCheckBox::toggled, this, [this] { showMailboxLogin(); });
    // The account that the hint and the remember box describe depends on these texts, so they
    // refresh the hint on every edit.
    for (QLineEdit* e : {imapHostEdit, imapUserEdit})
        connect(e, &QLineEdit::textChanged, this, [this] { showMailboxLogin(); });
    // The Connection page's login decides whether the mailbox needs a password at all.
    connect(HostEdit, &QLineEdit::textChanged, this, [this] { suggestImapServer(); });
    connect(UserNameEdit, &QLineEdit::textChanged, this, [this] { showMailboxLogin(); });
    connect(LoginComboBox, &QComboBox::currentIndexChanged, this, [this] { showMailboxLogin(); });
    connect(OAuthProviderComboBox, &QComboBox::currentIndexChanged, this, [this] { showMailboxLogin(); });
    // Run once now as well, so the button starts disabled on the placeholder.
    const auto offerFillIn = [this] { imapProviderButton->setEnabled(imapProviderComboBox->currentIndex() > 0); };
    connect(imapProviderComboBox, &QComboBox::currentIndexChanged, this, offerFillIn);
    offerFillIn();
    // These names let the widgets be found with findChild.
    imapProviderComboBox->setObjectName(QStringLiteral("imapProviderComboBox"));
    imapProviderButton->setObjectName(QStringLiteral("imapProviderButton"));
    imapPasswordEdit->setObjectName(QStringLiteral("imapPasswordEdit"));
    imapRememberCheckBox->setObjectName(QStringLiteral("imapRememberCheckBox"));
    imapLoginHint->setObjectName(QStringLiteral("imapLoginHint"));
    imapHostEdit->setObjectName(QStringLiteral("imapHostEdit"));
    imapSecurityComboBox->setObjectName(QStringLiteral("imapSecurityComboBox"));
    imapPortSpinEdit->setObjectName(QStringLiteral("imapPortSpinEdit"));
    imapUserEdit->setObjectName(QStringLiteral("imapUserEdit"));
    imapVerifyCheckBox->setObjectName(QStringLiteral("imapVerifyCheckBox"));
    imapAllowPlainCheckBox->setObjectName(QStringLiteral("imapAllowPlainCheckBox"));
    imapSentCopyCheckBox->setObjectName(QStringLiteral("imapSentCopyCheckBox"));
    return page;
}

// Fills the page from the session's settings. m_imapSecurityShown is set before the combo box, so
// the security handler compares against the loaded security. The settings' port is set after it,
// so whatever that handler chose is overwritten. The password is loaded next, and the provider
// suggestion comes last from the Connection page's host.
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
    loadMailboxPassword();
    suggestImapServer();
}

// Shows the IMAP host of the provider matching the Connection page's SMTP host as a placeholder,
// and preselects that provider for Fill in. Only the placeholder and the combo box change, never
// the host text. If the provider's word is not among the items, findData gives -1 and the combo
// shows no item.
void ToptionsForm::suggestImapServer() {
    // A missing HostEdit counts as an empty SMTP host.
    const send::MailProvider* p = send::providerOfSmtpHost(fromQ(HostEdit ? HostEdit->text() : QString()));
    imapHostEdit->setPlaceholderText(p ? QString::fromLatin1(p->imapHost.data(), static_cast<int>(p->imapHost.size())) +
                                             QStringLiteral(" (Fill in)")
                                       : QString());
    // An SMTP server of no known provider chooses none, rather than leaving whatever came first.
    imapProviderComboBox->setCurrentIndex(
        p ? imapProviderComboBox->findData(QString::fromLatin1(p->word.data(), static_cast<int>(p->word.size()))) : 0);
}

// Builds the login from what the pages show now, not from what was applied. It starts from a copy
// of the settings with the page's host and user, and a job filled from the Connection page's
// widgets. The session itself is not touched.
session::MailboxLogin ToptionsForm::mailboxLoginShown() const {
    app::Settings shown = m_session.settings();
    shown.imapHost = fromQ(imapHostEdit->text().trimmed());
    shown.imapUser = fromQ(imapUserEdit->text().trimmed());
    // The login as the Connection page shows it; the session's job keeps it only after OK.
    merge::Job job;
    job.hostName = fromQ(HostEdit->text().trimmed());
    // Unlike the other texts, the user name is taken untrimmed.
    job.userName = fromQ(UserNameEdit->text());
    // Clamping to 0..1 maps an index of -1 (no item), or anything above 1, to a valid Login value.
    job.login = static_cast<merge::Login>(std::clamp(LoginComboBox->currentIndex(), 0, 1));
    job.oauthProvider = OAuthProviderComboBox->currentData().toString().toStdString();
    job.oauthClientId = fromQ(ClientIdEdit->text().trimmed());
    job.oauthAuthorizationUrl = fromQ(AuthorizationUrlEdit->text().trimmed());
    job.oauthTokenUrl = fromQ(TokenUrlEdit->text().trimmed());
    job.oauthScope = fromQ(ScopeEdit->text().trimmed());
    // The device URL has no widget on these pages, so it comes from the session's job as it
    // stands.
    job.oauthDeviceUrl = m_session.job().oauthDeviceUrl;
    return session::MailboxLogin(shown, job, m_context.secretStore);
}

// Resets the remembered-password state, and records the host and user the stored entry would
// belong to, so keepMailboxPassword can tell later whether the page names a different entry. The
// password is then read from the store when there is one, and the widgets are filled.
void ToptionsForm::loadMailboxPassword() {
    m_imapRemembered = false;
    m_imapRememberedPassword.clear();
    m_imapLoadedHost = m_session.settings().imapHost;
    m_imapLoadedUser = mailboxLoginShown().account().user;
    m_imapStoreHint.clear();
    app::SecretStore* store = m_context.secretStore;
    // A non-empty m_imapStoreHint is what stops showMailboxLogin offering to remember the password
    // and keepMailboxPassword writing anything.
    if (!store || !store->available()) {
        m_imapStoreHint = "No secret store (the desktop's keyring or wallet) is running: Quillory asks for the "
                          "password when it reads the mailbox.";
    } else {
        try {
            if (auto kept = mailboxLoginShown().rememberedPassword()) {
                m_imapRemembered = true;
                m_imapRememberedPassword = std::move(*kept);
            }
        } catch (const Error& e) {
            m_imapStoreHint = std::string("The secret store could not be read: ") + e.what();
        }
    }
    // This may fire `toggled` and with it showMailboxLogin; the explicit call below covers the
    // case where the state did not change.
    imapRememberCheckBox->setChecked(m_imapRemembered);
    imapPasswordEdit->setText(QString::fromUtf8(m_imapRememberedPassword));
    showMailboxLogin();
}

// The remember box is usable only with a working store and without OAuth; the password edit only
// when that box is ticked as well. The hint is chosen in this order: OAuth, then a store problem,
// then an unticked box. With the box ticked and a working store, the hint is empty and the label
// hidden.
void ToptionsForm::showMailboxLogin() {
    const bool canRemember = m_context.secretStore && m_imapStoreHint.empty();
    const bool oauth = mailboxLoginShown().oauth();
    imapRememberCheckBox->setEnabled(canRemember && !oauth);
    imapPasswordEdit->setEnabled(canRemember && !oauth && imapRememberCheckBox->isChecked());
    QString hint;
    if (oauth)
        hint = QStringLiteral("Logs in with the OAuth2 sign-in of the Connection page: no password is needed.");
    else if (!m_imapStoreHint.empty())
        hint = toQ(m_imapStoreHint);
    else if (!imapRememberCheckBox->isChecked())
        hint = QStringLiteral("Quillory asks for the password when it reads the mailbox.");
    imapLoginHint->setText(hint);
    imapLoginHint->setVisible(!hint.isEmpty());
}

// Writes the store to match the page once it is applied. Suppose bob on imap.a was remembered, and
// the page now names ann on imap.a with the box ticked and a password. bob's entry is removed and
// ann's is stored. If the entry, password and tick are all unchanged, nothing is written. An
// unticked box on the same entry forgets it. toStdString gives UTF-8, matching the fromUtf8 used
// when loading.
void ToptionsForm::keepMailboxPassword() {
    if (!m_context.secretStore || !m_imapStoreHint.empty()) return;
    session::MailboxLogin login = mailboxLoginShown();
    const std::string password = imapPasswordEdit->text().toStdString();
    const auto& a = login.account();
    // The host is compared with the settings' host as loaded; the user is compared with the
    // account's user as resolved when loading.
    const bool sameEntry = a.host == m_imapLoadedHost && a.user == m_imapLoadedUser;
    try {
        // An entry the page no longer names goes: the password belonged to that server and user.
        if (m_imapRemembered && !sameEntry)
            m_context.secretStore->remove(session::MailboxLogin::storeHost(m_imapLoadedHost), m_imapLoadedUser);
        const bool keep = imapRememberCheckBox->isChecked() && !login.oauth() && !a.host.empty() && !a.user.empty() &&
                          !password.empty();
        if (keep && !(m_imapRemembered && sameEntry && password == m_imapRememberedPassword))
            login.rememberPassword(password);
        else if (!keep && m_imapRemembered && sameEntry)
            login.forgetPassword();
    } catch (const Error& e) {
        // The error is reported and applying goes on; the other mailbox settings stay written.
        m_context.prompter->error("Error", std::string("The mailbox password could not be kept in the secret store: ") +
                                               e.what());
    }
}

// The combo box's index is cast straight to merge::Security, so its items must stay in the enum's
// order. keepMailboxPassword runs after the fields are written, so the login it builds copies the
// new security and port from the settings.
void ToptionsForm::applyMailbox() {
    app::Settings& s = m_session.settings();
    s.imapHost = fromQ(imapHostEdit->text().trimmed());
    s.imapSecurity = static_cast<merge::Security>(imapSecurityComboBox->currentIndex());
    s.imapPort = imapPortSpinEdit->value();
    s.imapUser = fromQ(imapUserEdit->text().trimmed());
    s.imapVerifyCertificate = imapVerifyCheckBox->isChecked();
    s.imapAllowPlainLogin = imapAllowPlainCheckBox->isChecked();
    s.imapSentCopy = imapSentCopyCheckBox->isChecked();
    keepMailboxPassword();
}

} // namespace quillory::ui
