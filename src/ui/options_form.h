// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "session/job_session.h"
#include "session/mailbox_login.h"
#include "ui/app_context.h"

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace quillory::ui {

// The settings that can be edited: log file, connection, appearance, warnings. Values are
// read from the session each time it is shown and written back only when confirmed.
class ToptionsForm final : public QDialog {
    Q_OBJECT
public:
    // How the windows show the appearance settings, which change with them.
    struct Appearance {
        std::function<void(bool on)> setAutoGridResize;
        std::function<void(int size)> setTextSize;
        // Workbook cells changed: the grid open may be a workbook read the other way.
        std::function<void()> workbookCellsChanged;
    };
    ToptionsForm(QWidget* parent, session::JobSession& session, const AppContext& context, Appearance appearance);

    // Opens on the Log page, as the send checks do when the log file needs attention.
    void showLogTab();

    static constexpr int maxLogFiles = 7;

    void reject() override; // Esc closes like the title bar's button

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // The pages, each with its controls, in the order the tabs show them; then the buttons under
    // them, the controls' signals and their object names.
    QWidget* createLogTab();
    QWidget* createConnectionTab();
    void addServerRows(QFormLayout* form, QWidget* page);
    void addLoginRows(QFormLayout* form, QWidget* page);
    void addProtocolRows(QFormLayout* form, QWidget* page); // certificate, plain login, reply time-out, EHLO
    QWidget* createAppearanceTab();
    QWidget* createTextTab();
    QWidget* createWarningsTab();
    // options_form_mailbox.cpp: the IMAP account that bounces come back to.
    QWidget* createMailboxTab();
    void loadMailbox();
    void applyMailbox();
    // The mailbox's login as the pages show it now (not yet applied).
    session::MailboxLogin mailboxLoginShown() const;
    void loadMailboxPassword();
    void keepMailboxPassword();
    void showMailboxLogin();
    // The SMTP server's provider, if known, is offered first and its IMAP server shown in the empty box.
    void suggestImapServer();
    QHBoxLayout* createButtons();
    // Each page inside a scroll area, so the dialog fits any screen at any scale.
    void makePagesScroll();
    void connectControls();
    void nameControls();

    void OKButtonClick();
    void CancelButtonClick();
    void BrowseButtonClick();
    void doNotMailBrowseButtonClick();
    void HostEditChange();
    void SecurityComboBoxChange(int index);
    void LoginComboBoxChange(int index);
    void OAuthProviderComboBoxChange(int index);
    // The OAuth2 fields for an OAuth2 login, the endpoints for "Other" only.
    void showLoginControls();
    void FormShow();
    bool FormCloseQuery();
    void FormClose();
    void apply();
    void loadRememberedPassword();
    void keepPassword(const std::string& password);
    // The OAuth2 client secret lives in the secret store beside the refresh tokens, never in the
    // settings file in clear while a store takes it. Load: moves a clear value from an old file
    // into the store, or (with `readKept`) reads the one kept there. Keep: after OK.
    void loadClientSecret(bool readKept);
    void keepClientSecret();

    // Controls, each with its member name as its object name.
    QTabWidget* pageControl = nullptr;
    QLineEdit* imapHostEdit = nullptr;
    QComboBox* imapSecurityComboBox = nullptr; // as the settings' 0, 1, 2, like SecurityComboBox
    QSpinBox* imapPortSpinEdit = nullptr;
    QLineEdit* imapUserEdit = nullptr;
    QCheckBox* imapVerifyCheckBox = nullptr;
    QCheckBox* imapAllowPlainCheckBox = nullptr;
    QCheckBox* imapSentCopyCheckBox = nullptr;
    QComboBox* imapProviderComboBox = nullptr; // mailProviders(); each item's data is its word
    QPushButton* imapProviderButton = nullptr;
    QLineEdit* imapPasswordEdit = nullptr; // only for remembering it
    QCheckBox* imapRememberCheckBox = nullptr;
    QLabel* imapLoginHint = nullptr;
    int m_imapSecurityShown = 0;
    // The mailbox's entry in the secret store when the dialog was shown.
    bool m_imapRemembered = false;
    std::string m_imapRememberedPassword;
    std::string m_imapLoadedHost;
    std::string m_imapLoadedUser;
    std::string m_imapStoreHint; // why nothing can be remembered; empty: it can
    QWidget* logTabSheet = nullptr;
    QComboBox* logFilesComboBox = nullptr;
    QPushButton* BrowseButton = nullptr;
    QCheckBox* confirmLogSavedCheckBox = nullptr;
    QLineEdit* doNotMailEdit = nullptr; // the do-not-mail list; empty: none
    QPushButton* doNotMailBrowseButton = nullptr;
    QSpinBox* alreadySentSpinEdit = nullptr; // days; 0: not looked for
    QLineEdit* HostEdit = nullptr;
    QLineEdit* PortEdit = nullptr;
    QLineEdit* TimeoutNumericEditor = nullptr;
    QSpinBox* ConnectionsSpinEdit = nullptr;
    QSpinBox* MaxPerMinuteSpinEdit = nullptr;
    QSpinBox* MaxPerDaySpinEdit = nullptr;   // 0: no limit
    QCheckBox* LimitsCountRecipientsCheckBox = nullptr; // both limits count recipients, not messages
    QSpinBox* RetryWaitSpinEdit = nullptr;   // seconds; 0: a refusal for now fails the row
    QSpinBox* GiveUpAfterSpinEdit = nullptr; // minutes; 0: likewise
    QComboBox* SecurityComboBox = nullptr; // "None", "STARTTLS", "SSL/TLS" as the settings' 0, 1, 2
    QComboBox* LoginComboBox = nullptr;         // "Password", "OAuth2" as merge::Login
    QComboBox* OAuthProviderComboBox = nullptr; // the presets, then "Other"; each item's data is its word
    QLineEdit* ClientIdEdit = nullptr;
    QLineEdit* ClientSecretEdit = nullptr;
    QLineEdit* AuthorizationUrlEdit = nullptr; // these three for "Other" only
    QLineEdit* TokenUrlEdit = nullptr;
    QLineEdit* ScopeEdit = nullptr;
    QLineEdit* UserNameEdit = nullptr;
    QLineEdit* PasswordEdit = nullptr;
    QCheckBox* RememberPasswordCheckBox = nullptr;
    QLabel* RememberPasswordHint = nullptr;
    QCheckBox* VerifyCertificateCheckBox = nullptr;
    QCheckBox* AllowPlainLoginCheckBox = nullptr;
    QSpinBox* ReplyTimeoutSpinEdit = nullptr; // seconds
    QLineEdit* EhloNameEdit = nullptr;        // empty: the name is found from the system
    QSpinBox* textSizeSpinEditor = nullptr;
    QCheckBox* AutoGridResizeCheckBox = nullptr;
    QComboBox* WorkbookCellsComboBox = nullptr; // "as shown", "stored values"
    QComboBox* CodePageComboBox = nullptr;      // the code page's Windows number as item data
    QLabel* CodePageHint = nullptr;
    QCheckBox* warnTestModeCheckBox = nullptr;
    QCheckBox* warnSendModeCheckBox = nullptr;
    QCheckBox* warnSubjectBlankCheckBox = nullptr;
    QCheckBox* confirmAliasCheckBox = nullptr;
    QCheckBox* confirmLogFileCheckBox = nullptr;
    QPushButton* OKButton = nullptr;
    QPushButton* CancelButton = nullptr;

    session::JobSession& m_session;
    AppContext m_context;
    Appearance m_appearance;
    bool m_loading = false;
    bool m_changed = false;
    bool m_ok = false;
    bool m_cancel = false;
    // What the secret store held when the dialog was shown, to tell what the user changed.
    bool m_canRemember = false;
    bool m_remembered = false;
    std::string m_loadedHost;
    std::string m_loadedUser;
    std::string m_rememberedPassword;
    // The client secret the store holds, as far as this window knows, and under which entry.
    std::string m_keptClientSecretHost;
    std::string m_keptClientSecret;
};

} // namespace quillory::ui
