// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/options_form.h"

#include "app/recent_list.h"
#include "send/mailing_engine.h"
#include "send/oauth.h"
#include "send/smtp_client.h"
#include "text/code_page.h"
#include "text/error.h"
#include "text/file_io.h"
#include "text/path_text.h"
#include "ui/log_check.h"
#include "ui/qtext.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <utility>

namespace quillory::ui {

namespace {

QCheckBox* checkBox(const QString& caption, QWidget* parent) {
    auto* box = new QCheckBox(caption, parent);
    box->setLayoutDirection(Qt::RightToLeft); // caption to the left of the box
    return box;
}

// A whole number that fits 32 bits, nothing else around it.
bool parseInt32(const std::string& text, int& value) {
    // Parses the whole text as one 32-bit int: an optional leading '+' is skipped, and any other
    // character, including a space, makes it fail. For example "587" and "+587" give 587, while "
    // 587", "12x", "+" and "" are refused. "2147483648" is refused because from_chars reports it
    // out of range.
    const char* end = text.data() + text.size();
    const char* begin = text.data();
    if (begin != end && *begin == '+') ++begin;
    // When a number is read but text follows it, as with "12x", from_chars has already written 12
    // to value, though the function returns false. Callers therefore use value only on true.
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    return ec == std::errc() && ptr == end && begin != end;
}

// A page of the dialog that asks for room to show it whole, and scrolls when it gets less.
class ScrollingPage final : public QScrollArea {
public:
    // The page widget is stretched to the area's width and its height, and the area draws no frame
    // around it inside the tab.
    explicit ScrollingPage(QWidget* parent) : QScrollArea(parent) {
        setWidgetResizable(true);
        setFrameShape(QFrame::NoFrame);
    }
    // Without a page set there is nothing to size, so the plain scroll area's hint is used.
    QSize sizeHint() const override {
        if (!widget()) return QScrollArea::sizeHint();
        // Room for a vertical scroll bar as well, so a page that starts to scroll needs no
        // horizontal one for it.
        return widget()->sizeHint() + QSize(verticalScrollBar()->sizeHint().width(), 0);
    }
};

constexpr const char* extensionChangedText = "The log file extension has been changed to .log";

// This is the longest of the texts the remember-password hint can show. It is set first so the
// dialog sizes itself for it, and loadRememberedPassword later replaces it with the text that
// applies.
constexpr const char* noSecretStoreHint =
    "No secret store (the desktop's keyring or wallet) is running: the password is kept until Quillory closes.";

} // namespace

ToptionsForm::ToptionsForm(QWidget* parent, session::JobSession& session, const AppContext& context, Appearance shown)
    : QDialog(parent, Qt::Tool | Qt::WindowCloseButtonHint), m_session(session), m_context(context),
      m_appearance(std::move(shown)) {
    // Each control gets its member's name as its object name (see nameControls), so it can be
    // looked up by name.
    setObjectName(QStringLiteral("ToptionsForm"));
    setWindowTitle(QStringLiteral("Options"));
    setFont(QFont(QStringLiteral("Arial")));
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    pageControl = new QTabWidget(this);
    layout->addWidget(pageControl);
    // The tab order here is the order the pages appear in. makePagesScroll later wraps each page
    // in place, keeping its index and caption.
    pageControl->addTab(createLogTab(), QStringLiteral("Log"));
    pageControl->addTab(createConnectionTab(), QStringLiteral("Connection"));
    pageControl->addTab(createAppearanceTab(), QStringLiteral("Appearance"));
    pageControl->addTab(createTextTab(), QStringLiteral("Text"));
    pageControl->addTab(createWarningsTab(), QStringLiteral("Warnings"));
    pageControl->addTab(createMailboxTab(), QStringLiteral("Mailbox"));
    layout->addLayout(createButtons());
    // Every control pointer must exist before connectControls and nameControls run, so these calls
    // follow the creation of all tabs and buttons.
    connectControls();
    nameControls();

    // The pages are wrapped before the dialog is sized, so the size hint includes each page's
    // scroll-bar allowance. showLogTab runs after the wrapping because it finds the Log tab by
    // ancestry, not by index.
    makePagesScroll();
    showLogTab();
    // Sized to show every page whole; on a small screen, or at a large scale, the show shrinks it
    // to the screen and the pages scroll. A size the user gives it stays for the rest of the run.
    setSizeGripEnabled(true);
    // The size hint is the layout's hint for the tallest and widest page plus the buttons.
    resize(sizeHint());
    // Created after the main window has read the settings file: its clear client secret, if it
    // has one, moves into the secret store now, and one kept there is ready for the first sign-in.
    loadClientSecret(m_session.job().login == merge::Login::OAuth2);
}

// logTabSheet is kept as a member because showLogTab and the close checks use it to bring the Log
// page forward.
QWidget* ToptionsForm::createLogTab() {
    logTabSheet = new QWidget;
    auto* logLayout = new QVBoxLayout(logTabSheet);
    logLayout->addWidget(new QLabel(QStringLiteral("Log file"), logTabSheet));
    auto* logRow = new QHBoxLayout;
    logFilesComboBox = new QComboBox(logTabSheet);
    logFilesComboBox->setEditable(true);
    // NoInsert keeps typed text out of the item list. The list of saved logs is rebuilt only in
    // apply, through app::addRecent.
    logFilesComboBox->setInsertPolicy(QComboBox::NoInsert);
    logFilesComboBox->setMinimumContentsLength(40);
    logRow->addWidget(logFilesComboBox, 1);
    BrowseButton = new QPushButton(QStringLiteral("Browse"), logTabSheet);
    logRow->addWidget(BrowseButton);
    logLayout->addLayout(logRow);
    confirmLogSavedCheckBox = checkBox(QStringLiteral("Confirm log saved"), logTabSheet);
    logLayout->addWidget(confirmLogSavedCheckBox, 0, Qt::AlignLeft);
    logLayout->addWidget(new QLabel(QStringLiteral("Do-not-mail list (one address a line; # starts a comment)"),
                                    logTabSheet));
    auto* doNotMailRow = new QHBoxLayout;
    doNotMailEdit = new QLineEdit(logTabSheet);
    doNotMailEdit->setPlaceholderText(QStringLiteral("none"));
    doNotMailRow->addWidget(doNotMailEdit, 1);
    doNotMailBrowseButton = new QPushButton(QStringLiteral("Browse"), logTabSheet);
    doNotMailRow->addWidget(doNotMailBrowseButton);
    logLayout->addLayout(doNotMailRow);
    logLayout->addStretch();
    return logTabSheet;
}

// Three groups of rows are added to a single form layout, so the three calls' order is the order
// of the rows on the page.
QWidget* ToptionsForm::createConnectionTab() {
    auto* connection = new QWidget;
    auto* form = new QFormLayout(connection);
    addServerRows(form, connection);
    addLoginRows(form, connection);
    addProtocolRows(form, connection);
    return connection;
}

void ToptionsForm::addServerRows(QFormLayout* form, QWidget* page) {
    HostEdit = new QLineEdit(page);
    PortEdit = new QLineEdit(page);
    TimeoutNumericEditor = new QLineEdit(page);
    // The validator takes 0 to INT_MAX but still lets the field be empty. For that reason apply
    // keeps the old timeout when the text does not parse.
    TimeoutNumericEditor->setValidator(new QIntValidator(0, 2147483647, TimeoutNumericEditor));
    form->addRow(QStringLiteral("SMTP Host"), HostEdit);
    form->addRow(QStringLiteral("SMTP Port"), PortEdit);
    form->addRow(QStringLiteral("Connection timeout (ms)"), TimeoutNumericEditor);
    ConnectionsSpinEdit = new QSpinBox(page);
    // A minimum of 1 means at least one connection is always configured.
    ConnectionsSpinEdit->setRange(1, send::maxConnections);
    form->addRow(QStringLiteral("Connections"), ConnectionsSpinEdit);
    MaxPerMinuteSpinEdit = new QSpinBox(page);
    // 0 is the minimum, so the spin box shows "no limit" in place of the number 0.
    MaxPerMinuteSpinEdit->setRange(0, 1'000'000);
    MaxPerMinuteSpinEdit->setSpecialValueText(QStringLiteral("no limit"));
    form->addRow(QStringLiteral("Max per minute"), MaxPerMinuteSpinEdit);
    MaxPerDaySpinEdit = new QSpinBox(page);
    MaxPerDaySpinEdit->setRange(0, 10'000'000);
    MaxPerDaySpinEdit->setSpecialValueText(QStringLiteral("no limit"));
    // The daily limit is counted from the current log, so choosing another log file changes what
    // counts as already sent.
    MaxPerDaySpinEdit->setToolTip(QStringLiteral("Messages in any 24 hours, counted from the current log. At the "
                                                 "limit the mailing waits until it lets the next one go."));
    // Beside the daily limit rather than on a row of its own: the page already fills a small screen.
    LimitsCountRecipientsCheckBox = new QCheckBox(QStringLiteral("limits count recipients"), page);
    LimitsCountRecipientsCheckBox->setToolTip(
        QStringLiteral("Count every recipient of a message (To, Cc and Bcc) against the limits per minute and per "
                       "day, as some providers (Microsoft 365) do; otherwise each message counts once."));
    auto* perDayRow = new QHBoxLayout;
    perDayRow->addWidget(MaxPerDaySpinEdit);
    perDayRow->addWidget(LimitsCountRecipientsCheckBox);
    perDayRow->addStretch(1);
    form->addRow(QStringLiteral("Max per day"), perDayRow);
    RetryWaitSpinEdit = new QSpinBox(page);
    // Up to one day (86400 s). 0 is shown as "no retry".
    RetryWaitSpinEdit->setRange(0, 86400);
    RetryWaitSpinEdit->setSuffix(QStringLiteral(" s"));
    RetryWaitSpinEdit->setSpecialValueText(QStringLiteral("no retry"));
    RetryWaitSpinEdit->setToolTip(QStringLiteral("A message the server refuses for now is sent again after this "
                                                 "wait, each later wait three times as long."));
    form->addRow(QStringLiteral("Retry wait"), RetryWaitSpinEdit);
    GiveUpAfterSpinEdit = new QSpinBox(page);
    // Up to one week (10080 min). 0 is shown as "no retry", matching the retry wait's 0.
    GiveUpAfterSpinEdit->setRange(0, 10080);
    GiveUpAfterSpinEdit->setSuffix(QStringLiteral(" min"));
    GiveUpAfterSpinEdit->setSpecialValueText(QStringLiteral("no retry"));
    GiveUpAfterSpinEdit->setToolTip(QStringLiteral("A message whose next wait would be longer than this after its "
                                                   "last refusal fails with the server's last reply."));
    form->addRow(QStringLiteral("Give up after"), GiveUpAfterSpinEdit);
    SecurityComboBox = new QComboBox(page);
    // The item order must match merge::Security. FormShow casts the enum to an index, apply casts
    // the index back clamped to 0..2, and SecurityComboBoxChange treats 1 as STARTTLS and 2 as
    // SSL/TLS.
    SecurityComboBox->addItems({QStringLiteral("None"), QStringLiteral("STARTTLS"), QStringLiteral("SSL/TLS")});
    form->addRow(QStringLiteral("Security"), SecurityComboBox);
}

void ToptionsForm::addLoginRows(QFormLayout* form, QWidget* page) {
    LoginComboBox = new QComboBox(page);
    // The item order must match merge::Login. showLoginControls compares the index with
    // merge::Login::OAuth2, and apply casts it back clamped to 0..1.
    LoginComboBox->addItems({QStringLiteral("Password"), QStringLiteral("OAuth2")});
    LoginComboBox->setToolTip(QStringLiteral("OAuth2: sign in at the provider in the web browser when sending; "
                                             "Quillory keeps the sign-in in the secret store, never the password."));
    form->addRow(QStringLiteral("Login"), LoginComboBox);
    OAuthProviderComboBox = new QComboBox(page);
    // Each preset shows its name and carries its word as item data. FormShow looks the job's
    // provider word up with findData, and apply stores the current item's data back in the job.
    for (const send::OAuthPreset& preset : send::oauthPresets())
        OAuthProviderComboBox->addItem(QString::fromLatin1(preset.name.data(), static_cast<int>(preset.name.size())),
                                       QString::fromLatin1(preset.word.data(), static_cast<int>(preset.word.size())));
    // "Other" is appended last on purpose. FormShow falls back to the last item when the saved
    // word matches no item, and showLoginControls enables the URL and scope fields only for this
    // item's word.
    OAuthProviderComboBox->addItem(QStringLiteral("Other"), QString::fromLatin1(send::otherProviderWord.data(),
                                                                               static_cast<int>(send::otherProviderWord.size())));
    form->addRow(QStringLiteral("Provider"), OAuthProviderComboBox);
    ClientIdEdit = new QLineEdit(page);
    ClientIdEdit->setToolTip(QStringLiteral("The application (client) ID of the app you registered with the provider"));
    form->addRow(QStringLiteral("Client ID"), ClientIdEdit);
    ClientSecretEdit = new QLineEdit(page);
    ClientSecretEdit->setPlaceholderText(QStringLiteral("only where the provider asks for one"));
    form->addRow(QStringLiteral("Client secret"), ClientSecretEdit);
    AuthorizationUrlEdit = new QLineEdit(page);
    form->addRow(QStringLiteral("Authorization URL"), AuthorizationUrlEdit);
    TokenUrlEdit = new QLineEdit(page);
    form->addRow(QStringLiteral("Token URL"), TokenUrlEdit);
    ScopeEdit = new QLineEdit(page);
    form->addRow(QStringLiteral("Scope"), ScopeEdit);
    UserNameEdit = new QLineEdit(page);
    form->addRow(QStringLiteral("User name"), UserNameEdit);
    PasswordEdit = new QLineEdit(page);
    // The text is masked on screen. apply reads it as UTF-8 and hands it to the session and the
    // secret store, never to the job.
    PasswordEdit->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("Password"), PasswordEdit);
    RememberPasswordCheckBox = checkBox(QStringLiteral("Remember password"), page);
    // The longest hint sizes the dialog; the one that applies is set when it is shown.
    RememberPasswordHint = new QLabel(QString::fromLatin1(noSecretStoreHint), page);
    RememberPasswordHint->setWordWrap(true);
    form->addRow(RememberPasswordCheckBox);
    // The hint sits on its own row under the checkbox. It is empty when a secret store is
    // available and could be read.
    form->addRow(RememberPasswordHint);
}

void ToptionsForm::addProtocolRows(QFormLayout* form, QWidget* page) {
    VerifyCertificateCheckBox = checkBox(QStringLiteral("Verify server certificate"), page);
    form->addRow(VerifyCertificateCheckBox);
    AllowPlainLoginCheckBox = checkBox(QStringLiteral("Allow login without encryption"), page);
    AllowPlainLoginCheckBox->setToolTip(QStringLiteral("Security None with a user name: log in even where the server "
                                                       "offers no STARTTLS. Only for a relay on a network you trust."));
    form->addRow(AllowPlainLoginCheckBox);
    ReplyTimeoutSpinEdit = new QSpinBox(page);
    // The reply timeout runs from 1 s to one hour and has no "off" value, unlike the connection
    // timeout field.
    ReplyTimeoutSpinEdit->setRange(1, 3600);
    ReplyTimeoutSpinEdit->setSuffix(QStringLiteral(" s"));
    form->addRow(QStringLiteral("Reply timeout"), ReplyTimeoutSpinEdit);
    EhloNameEdit = new QLineEdit(page);
    // An empty name shows "automatic". FormCloseQuery validates the name only when it is not
    // empty.
    EhloNameEdit->setPlaceholderText(QStringLiteral("automatic"));
    form->addRow(QStringLiteral("EHLO name"), EhloNameEdit);
}

QWidget* ToptionsForm::createAppearanceTab() {
    auto* appearance = new QWidget;
    auto* appLayout = new QFormLayout(appearance);
    textSizeSpinEditor = new QSpinBox(appearance);
    // The text size runs from 6 to 14. FormShow applies the saved size to the fonts of the host,
    // port, log file and timeout fields.
    textSizeSpinEditor->setRange(6, 14);
    textSizeSpinEditor->setSingleStep(1);
    appLayout->addRow(QStringLiteral("Text size"), textSizeSpinEditor);
    AutoGridResizeCheckBox = checkBox(QStringLiteral("Automatic Grid Resizing"), appearance);
    appLayout->addRow(AutoGridResizeCheckBox);
    WorkbookCellsComboBox = new QComboBox(appearance);
    // Index 1 means stored values and any other index means shown values. FormShow and apply both
    // rely on this order.
    WorkbookCellsComboBox->addItems({QStringLiteral("as shown"), QStringLiteral("stored values")});
    appLayout->addRow(QStringLiteral("Workbook cells"), WorkbookCellsComboBox);
    return appearance;
}

QWidget* ToptionsForm::createTextTab() {
    auto* textPage = new QWidget;
    auto* textLayout = new QFormLayout(textPage);
    CodePageComboBox = new QComboBox(textPage);
    // Only numbers that CodePage::byNumber resolves are listed. Each item carries its number as
    // data, which FormShow finds with findData and apply saves as an int.
    for (int number : text::CodePage::choices())
        if (const text::CodePage* page = text::CodePage::byNumber(number))
            CodePageComboBox->addItem(toQ(page->displayName()), number);
    textLayout->addRow(QStringLiteral("Code page"), CodePageComboBox);
    CodePageHint = new QLabel(QStringLiteral("Grid, template, job and log files, the clipboard and the messages sent "
                                             "use this code page. A change takes effect the next time Quillory "
                                             "starts."),
                              textPage);
    CodePageHint->setWordWrap(true);
    textLayout->addRow(CodePageHint);
    return textPage;
}

QWidget* ToptionsForm::createWarningsTab() {
    auto* warnings = new QWidget;
    auto* warnLayout = new QVBoxLayout(warnings);
    warnTestModeCheckBox = checkBox(QStringLiteral("Warn if in test mode"), warnings);
    warnSendModeCheckBox = checkBox(QStringLiteral("Warn if in send mode"), warnings);
    warnSubjectBlankCheckBox = checkBox(QStringLiteral("Warn if subject is blank"), warnings);
    confirmAliasCheckBox = checkBox(QStringLiteral("Confirm sender"), warnings);
    confirmLogFileCheckBox = checkBox(QStringLiteral("Confirm log file"), warnings);
    for (QCheckBox* b : {warnTestModeCheckBox, warnSendModeCheckBox, warnSubjectBlankCheckBox, confirmAliasCheckBox,
                         confirmLogFileCheckBox})
        warnLayout->addWidget(b, 0, Qt::AlignLeft);
    auto* alreadySentRow = new QHBoxLayout;
    alreadySentRow->addWidget(new QLabel(QStringLiteral("Warn if already sent within"), warnings));
    alreadySentSpinEdit = new QSpinBox(warnings);
    alreadySentSpinEdit->setRange(0, 36500);
    alreadySentSpinEdit->setSuffix(QStringLiteral(" days"));
    // The suffix agrees with the number: 1 shows " day", and 2 or 0 shows " days". Using the box
    // as the connection's context ends the connection when the box is destroyed.
    connect(alreadySentSpinEdit, &QSpinBox::valueChanged, alreadySentSpinEdit,
            [box = alreadySentSpinEdit](int days) { box->setSuffix(days == 1 ? QStringLiteral(" day") : QStringLiteral(" days")); });
    // At the minimum, 0, the box shows "never" in place of the number and suffix.
    alreadySentSpinEdit->setSpecialValueText(QStringLiteral("never"));
    alreadySentSpinEdit->setToolTip(QStringLiteral("Before a mailing that is not a test, the current log is searched "
                                                   "for rows of the grid that got the same subject in these days"));
    alreadySentRow->addWidget(alreadySentSpinEdit);
    alreadySentRow->addStretch();
    warnLayout->addLayout(alreadySentRow);
    warnLayout->addStretch();
    return warnings;
}

// OK and Cancel both route through close(), so the same closeEvent checks run for every way of
// leaving the dialog.
QHBoxLayout* ToptionsForm::createButtons() {
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    OKButton = new QPushButton(QStringLiteral("OK"), this);
    CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    // Neither button becomes the default button, so pressing Enter in a field clicks neither of
    // them.
    OKButton->setAutoDefault(false);
    CancelButton->setAutoDefault(false);
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);
    return buttons;
}

// Most controls feed HostEditChange, which only marks the form changed. Security, login and
// provider have their own slots that also call it before reacting to the new choice.
void ToptionsForm::connectControls() {
    connect(OKButton, &QPushButton::clicked, this, &ToptionsForm::OKButtonClick);
    connect(CancelButton, &QPushButton::clicked, this, &ToptionsForm::CancelButtonClick);
    connect(BrowseButton, &QPushButton::clicked, this, &ToptionsForm::BrowseButtonClick);
    connect(doNotMailBrowseButton, &QPushButton::clicked, this, &ToptionsForm::doNotMailBrowseButtonClick);
    connect(doNotMailEdit, &QLineEdit::textChanged, this, &ToptionsForm::HostEditChange);
    connect(alreadySentSpinEdit, &QSpinBox::valueChanged, this, &ToptionsForm::HostEditChange);
    connect(logFilesComboBox, &QComboBox::editTextChanged, this, &ToptionsForm::HostEditChange);
    for (QLineEdit* e : {HostEdit, PortEdit, TimeoutNumericEditor, UserNameEdit, PasswordEdit})
        connect(e, &QLineEdit::textChanged, this, &ToptionsForm::HostEditChange);
    connect(SecurityComboBox, &QComboBox::currentIndexChanged, this, &ToptionsForm::SecurityComboBoxChange);
    connect(LoginComboBox, &QComboBox::currentIndexChanged, this, &ToptionsForm::LoginComboBoxChange);
    connect(OAuthProviderComboBox, &QComboBox::currentIndexChanged, this, &ToptionsForm::OAuthProviderComboBoxChange);
    for (QLineEdit* e : {ClientIdEdit, ClientSecretEdit, AuthorizationUrlEdit, TokenUrlEdit, ScopeEdit})
        connect(e, &QLineEdit::textChanged, this, &ToptionsForm::HostEditChange);
    connect(textSizeSpinEditor, &QSpinBox::valueChanged, this, &ToptionsForm::HostEditChange);
    // Checkboxes use clicked rather than toggled, so setChecked calls in FormShow do not fire the
    // slot. m_loading also guards those calls.
    connect(AllowPlainLoginCheckBox, &QCheckBox::clicked, this, &ToptionsForm::HostEditChange);
    connect(ReplyTimeoutSpinEdit, &QSpinBox::valueChanged, this, &ToptionsForm::HostEditChange);
    connect(EhloNameEdit, &QLineEdit::textChanged, this, &ToptionsForm::HostEditChange);
    connect(WorkbookCellsComboBox, &QComboBox::currentIndexChanged, this, &ToptionsForm::HostEditChange);
    connect(CodePageComboBox, &QComboBox::currentIndexChanged, this, &ToptionsForm::HostEditChange);
    for (QCheckBox* b : {confirmLogSavedCheckBox, AutoGridResizeCheckBox, warnTestModeCheckBox, warnSendModeCheckBox,
                         warnSubjectBlankCheckBox, confirmAliasCheckBox, confirmLogFileCheckBox,
                         VerifyCertificateCheckBox, RememberPasswordCheckBox})
        connect(b, &QCheckBox::clicked, this, &ToptionsForm::HostEditChange);
}

void ToptionsForm::nameControls() {
    const std::pair<QObject*, const char*> named[] = {
        {pageControl, "pageControl"},
        {logTabSheet, "logTabSheet"},
        {logFilesComboBox, "logFilesComboBox"},
        {BrowseButton, "BrowseButton"},
        {confirmLogSavedCheckBox, "confirmLogSavedCheckBox"},
        {doNotMailEdit, "doNotMailEdit"},
        {doNotMailBrowseButton, "doNotMailBrowseButton"},
        {alreadySentSpinEdit, "alreadySentSpinEdit"},
        {HostEdit, "HostEdit"},
        {PortEdit, "PortEdit"},
        {TimeoutNumericEditor, "TimeoutNumericEditor"},
        {ConnectionsSpinEdit, "ConnectionsSpinEdit"},
        {MaxPerMinuteSpinEdit, "MaxPerMinuteSpinEdit"},
        {MaxPerDaySpinEdit, "MaxPerDaySpinEdit"},
        {LimitsCountRecipientsCheckBox, "LimitsCountRecipientsCheckBox"},
        {RetryWaitSpinEdit, "RetryWaitSpinEdit"},
        {GiveUpAfterSpinEdit, "GiveUpAfterSpinEdit"},
        {SecurityComboBox, "SecurityComboBox"},
        {LoginComboBox, "LoginComboBox"},
        {OAuthProviderComboBox, "OAuthProviderComboBox"},
        {ClientIdEdit, "ClientIdEdit"},
        {ClientSecretEdit, "ClientSecretEdit"},
        {AuthorizationUrlEdit, "AuthorizationUrlEdit"},
        {TokenUrlEdit, "TokenUrlEdit"},
        {ScopeEdit, "ScopeEdit"},
        {UserNameEdit, "UserNameEdit"},
        {PasswordEdit, "PasswordEdit"},
        {RememberPasswordCheckBox, "RememberPasswordCheckBox"},
        {RememberPasswordHint, "RememberPasswordHint"},
        {VerifyCertificateCheckBox, "VerifyCertificateCheckBox"},
        {AllowPlainLoginCheckBox, "AllowPlainLoginCheckBox"},
        {ReplyTimeoutSpinEdit, "ReplyTimeoutSpinEdit"},
        {EhloNameEdit, "EhloNameEdit"},
        {textSizeSpinEditor, "textSizeSpinEditor"},
        {AutoGridResizeCheckBox, "AutoGridResizeCheckBox"},
        {WorkbookCellsComboBox, "WorkbookCellsComboBox"},
        {CodePageComboBox, "CodePageComboBox"},
        {CodePageHint, "CodePageHint"},
        {warnTestModeCheckBox, "warnTestModeCheckBox"},
        {warnSendModeCheckBox, "warnSendModeCheckBox"},
        {warnSubjectBlankCheckBox, "warnSubjectBlankCheckBox"},
        {confirmAliasCheckBox, "confirmAliasCheckBox"},
        {confirmLogFileCheckBox, "confirmLogFileCheckBox"},
        {OKButton, "OKButton"},
        {CancelButton, "CancelButton"},
    };
    // Each name is the member's own name, which lets findChild locate the control by that name.
    for (const auto& [control, name] : named)
        control->setObjectName(QString::fromLatin1(name));
}

// removeTab does not delete the page. Inserting the scroll area at the same index keeps the tab
// count the same, so the loop visits each original page exactly once.
void ToptionsForm::makePagesScroll() {
    for (int i = 0; i < pageControl->count(); ++i) {
        QWidget* page = pageControl->widget(i);
        const QString caption = pageControl->tabText(i);
        pageControl->removeTab(i);
        auto* area = new ScrollingPage(pageControl);
        // setWidget reparents the page into the scroll area, so the page's widgets keep their
        // members and connections.
        area->setWidget(page);
        pageControl->insertTab(i, area, caption);
    }
}

// After makePagesScroll, each tab's widget is a ScrollingPage, so the Log tab is the one whose
// page has logTabSheet inside it.
void ToptionsForm::showLogTab() {
    for (int i = 0; i < pageControl->count(); ++i)
        if (pageControl->widget(i)->isAncestorOf(logTabSheet)) pageControl->setCurrentIndex(i);
}

// FormShow runs before the base class shows the dialog, so each showing starts from the session's
// current values and edits that were thrown away earlier are gone.
void ToptionsForm::showEvent(QShowEvent* event) {
    FormShow();
    QDialog::showEvent(event);
}

void ToptionsForm::FormShow() {
    // m_loading stops the change slots from marking the form changed and keeps
    // SecurityComboBoxChange and OAuthProviderComboBoxChange from rewriting the port or host while
    // the fields are filled.
    m_loading = true;
    m_changed = false;
    const auto& s = m_session.settings();
    const auto& job = m_session.job();
    for (QWidget* w : std::initializer_list<QWidget*>{HostEdit, PortEdit, logFilesComboBox, TimeoutNumericEditor}) {
        QFont f = w->font();
        f.setPointSize(s.textSize);
        w->setFont(f);
    }
    HostEdit->setText(toQ(job.hostName));
    PortEdit->setText(QString::number(job.hostPort));
    TimeoutNumericEditor->setText(QString::number(job.connectionTimeout));
    ConnectionsSpinEdit->setValue(job.connections);
    MaxPerMinuteSpinEdit->setValue(job.maxPerMinute);
    MaxPerDaySpinEdit->setValue(job.maxPerDay);
    LimitsCountRecipientsCheckBox->setChecked(job.limitsCountRecipients);
    RetryWaitSpinEdit->setValue(job.retryWait);
    GiveUpAfterSpinEdit->setValue(job.giveUpAfter);
    // The enum's value is used directly as the combo index, following the item order set in
    // addServerRows.
    SecurityComboBox->setCurrentIndex(static_cast<int>(job.security));
    UserNameEdit->setText(toQ(job.userName));
    // currentIndexChanged fires only when the index really changes, so showLoginControls is called
    // explicitly below as well.
    LoginComboBox->setCurrentIndex(static_cast<int>(job.login));
    const int provider = OAuthProviderComboBox->findData(QString::fromStdString(job.oauthProvider));
    // An empty or unknown provider word selects the last item, which is "Other".
    OAuthProviderComboBox->setCurrentIndex(provider >= 0 ? provider : OAuthProviderComboBox->count() - 1);
    ClientIdEdit->setText(toQ(job.oauthClientId));
    // This must run before the field is filled: with an empty secret in the job it may read the
    // kept secret from the store into the job, and the field then shows that value.
    loadClientSecret(true);
    ClientSecretEdit->setText(toQ(job.oauthClientSecret));
    AuthorizationUrlEdit->setText(toQ(job.oauthAuthorizationUrl));
    TokenUrlEdit->setText(toQ(job.oauthTokenUrl));
    ScopeEdit->setText(toQ(job.oauthScope));
    // This sets m_canRemember, which showLoginControls reads on the next call to decide whether
    // the remember checkbox may be enabled.
    loadRememberedPassword();
    showLoginControls();
    VerifyCertificateCheckBox->setChecked(job.verifyCertificate);
    AllowPlainLoginCheckBox->setChecked(job.allowPlainLogin);
    ReplyTimeoutSpinEdit->setValue(job.replyTimeout);
    EhloNameEdit->setText(toQ(job.ehloName));
    warnTestModeCheckBox->setChecked(s.warnTestMode);
    warnSendModeCheckBox->setChecked(s.warnSendMode);
    warnSubjectBlankCheckBox->setChecked(s.warnSubjectBlank);
    AutoGridResizeCheckBox->setChecked(s.autoGridResize);
    WorkbookCellsComboBox->setCurrentIndex(s.workbookCells == merge::WorkbookValues::Stored ? 1 : 0);
    // findData returns -1 for a code page not in the list, and max turns that into the first item.
    CodePageComboBox->setCurrentIndex(std::max(0, CodePageComboBox->findData(s.codePage)));
    confirmAliasCheckBox->setChecked(s.confirmAlias);
    confirmLogFileCheckBox->setChecked(s.confirmLogFile);
    textSizeSpinEditor->setValue(s.textSize);
    confirmLogSavedCheckBox->setChecked(s.confirmSaved);
    doNotMailEdit->setText(toQ(s.doNotMailFile));
    alreadySentSpinEdit->setValue(s.alreadySentDays);
    logFilesComboBox->clear();
    // An empty entry (a first start keeps one) is no log file to offer.
    for (const auto& f : s.savedLogFiles)
        if (!f.empty()) logFilesComboBox->addItem(toQ(f));
    // Without a saved log the text must still name a usable file, or the close check (which
    // also runs for Cancel) could never let the dialog go: the current log, or the default one
    // (never the last log viewed, which would become the current log unasked).
    std::string shown = s.currentLogFile.empty() ? m_context.logDir + app::defaultLogFileName : s.currentLogFile;
    // For example, with saved logs "a.log" and "b.log", the field shows "a.log", the first saved
    // one. With none, it shows the current log, or logDir plus the default name when there is no
    // current log.
    if (logFilesComboBox->count() > 0) shown = fromQ(logFilesComboBox->itemText(0));
    logFilesComboBox->setEditText(toQ(shown));
    // The caption is reset on each showing, so any other text given to this checkbox while the
    // dialog was hidden does not stay.
    confirmAliasCheckBox->setText(QStringLiteral("Confirm sender"));
    loadMailbox();
    // Cleared only at the end, so no fill-in step above leaves m_changed set.
    m_loading = false;
}

void ToptionsForm::loadRememberedPassword() {
    const auto& job = m_session.job();
    app::SecretStore* store = m_context.secretStore;
    // Remembering needs both a store object and a store that reports itself available. Without
    // one, the checkbox is disabled and the no-store hint is shown.
    m_canRemember = store && store->available();
    m_remembered = false;
    m_rememberedPassword.clear();
    // The host and user at load time are kept so keepPassword can tell whether the entry changed
    // and which entry to remove.
    m_loadedHost = job.hostName;
    m_loadedUser = job.userName;
    QString hint = m_canRemember ? QString() : QString::fromLatin1(noSecretStoreHint);
    if (m_canRemember) {
        try {
            // rememberedPassword gives nothing when no entry is kept, and then the checkbox stays
            // unchecked.
            if (auto password = m_session.signIn().rememberedPassword()) {
                m_remembered = true;
                m_rememberedPassword = std::move(*password);
            }
        } catch (const Error& e) {
            // A read failure leaves nothing remembered and shows the error in place of the hint,
            // while the checkbox stays enabled.
            hint = toQ(std::string("The secret store could not be read: ") + e.what());
        }
    }
    RememberPasswordCheckBox->setEnabled(m_canRemember);
    RememberPasswordCheckBox->setChecked(m_remembered);
    RememberPasswordHint->setText(hint);
    // The password of this session wins over the remembered one: it is the one in use.
    const std::string& shown =
        m_session.client().password().empty() ? m_rememberedPassword : m_session.client().password();
    PasswordEdit->setText(QString::fromUtf8(shown));
}

// This is called from apply after the job's host and user are updated. It writes the password when
// the box is checked and both the user name and password are filled in; otherwise it removes the
// entry that was loaded, if there was one. Errors are reported but do not stop apply.
void ToptionsForm::keepPassword(const std::string& password) {
    if (!m_canRemember) return;
    const auto& job = m_session.job();
    app::SecretStore& store = *m_context.secretStore;
    // For example, if the host is changed from the loaded one with the box still checked,
    // sameEntry is false, so the password is written again through signIn(). The entry under the
    // loaded host and user is not removed in that branch.
    const bool sameEntry = job.hostName == m_loadedHost && job.userName == m_loadedUser;
    if (RememberPasswordCheckBox->isChecked() && !job.userName.empty() && !password.empty()) {
        // An unchanged password for the same host and user needs no write.
        if (m_remembered && sameEntry && password == m_rememberedPassword) return;
        try {
            m_session.signIn().rememberPassword(password);
        } catch (const Error& e) {
            m_context.prompter->error("Error",
                                      std::string("The password could not be kept in the secret store: ") + e.what());
        }
    } else if (m_remembered) {
        try {
            // The removal uses the host and user captured at load time, so unchecking the box
            // removes the entry that was actually shown, even if the host or user was also edited.
            store.remove(m_loadedHost, m_loadedUser);
        } catch (const Error& e) {
            m_context.prompter->error(
                "Error", std::string("The password could not be removed from the secret store: ") + e.what());
        }
    }
}

// This has two uses. With readKept it fetches a kept secret into an empty job field, and with a
// secret already in the job but not yet in the store it moves that secret into the store. In both
// cases it records what the store now holds, so keepClientSecret can skip writes that would change
// nothing.
void ToptionsForm::loadClientSecret(bool readKept) {
    auto& job = m_session.job();
    auto& s = m_session.settings();
    app::SecretStore* store = m_context.secretStore;
    // Without an entry for this job there is no key to store under, so nothing is read or written.
    const std::optional<send::SecretEntry> entry = send::oauthClientSecretEntry(job);
    if (!store || !entry) return;
    // A secret that is in the job and already marked as in the store needs nothing here.
    if (!job.oauthClientSecret.empty() && s.oauthClientSecretInStore) return;
    // The constructor passes false unless the job logs in with OAuth2, so with any other login the
    // store is not read at start.
    if (job.oauthClientSecret.empty() && !readKept) return;
    // A store that fails leaves the secret where it was: in the settings file, or not yet read.
    try {
        if (!store->available()) return;
        if (job.oauthClientSecret.empty()) {
            const std::optional<std::string> kept = store->read(entry->host, entry->userName);
            if (!kept) return;
            job.oauthClientSecret = *kept;
        } else {
            store->write(entry->host, entry->userName, job.oauthClientSecret);
        }
        // From here on the flag marks the secret as held by the store. The host and value are
        // recorded so a later keepClientSecret with the same entry and value does nothing.
        s.oauthClientSecretInStore = true;
        m_keptClientSecretHost = entry->host;
        m_keptClientSecret = job.oauthClientSecret;
    } catch (const Error&) {
    }
}

// apply calls this after copying the client secret field into the job. It writes the secret to the
// store, removes it when the user cleared it, or leaves it in the settings file when no store can
// take it, and keeps oauthClientSecretInStore in line with where the secret ended up.
void ToptionsForm::keepClientSecret() {
    auto& job = m_session.job();
    auto& s = m_session.settings();
    app::SecretStore* store = m_context.secretStore;
    const std::optional<send::SecretEntry> entry = send::oauthClientSecretEntry(job);
    if (!store || !entry) {
        s.oauthClientSecretInStore = false;
        return;
    }
    // The secret counts as kept only for the host it was last written or read under. For example,
    // after the provider changes from one host to another, kept is false and an unchanged secret
    // is written under the new host.
    const bool kept = s.oauthClientSecretInStore && m_keptClientSecretHost == entry->host;
    if (kept && m_keptClientSecret == job.oauthClientSecret) return;
    try {
        if (!store->available()) {
            s.oauthClientSecretInStore = false; // in the settings file, as without a store
            return;
        }
        // A cleared field removes the entry only if the store was known to hold one. Otherwise
        // nothing is written and the flag ends up false.
        if (!job.oauthClientSecret.empty())
            store->write(entry->host, entry->userName, job.oauthClientSecret);
        else if (kept)
            store->remove(entry->host, entry->userName); // the user cleared it
        s.oauthClientSecretInStore = !job.oauthClientSecret.empty();
        m_keptClientSecretHost = entry->host;
        m_keptClientSecret = job.oauthClientSecret;
    } catch (const Error& e) {
        // Never lost: the settings file keeps it until the store takes it.
        s.oauthClientSecretInStore = false;
        m_context.prompter->error("Error", std::string("The client secret could not be kept in the secret store (") +
                                               e.what() + "); it stays in the settings file");
    }
}

// This is the shared slot for most controls. While FormShow or the handlers below fill the fields,
// m_loading keeps those programmatic changes from counting as user edits.
void ToptionsForm::HostEditChange() {
    if (!m_loading) m_changed = true;
}

// HostEditChange runs first so the security change itself is marked, even when the port stays as
// it is.
void ToptionsForm::SecurityComboBoxChange(int index) {
    HostEditChange();
    if (m_loading) return;
    // Port 25 is for servers that relay; a login over TLS is usually on one of these.
    if (PortEdit->text().trimmed() == QStringLiteral("25") && index > 0)
        PortEdit->setText(index == 1 ? QStringLiteral("587") : QStringLiteral("465"));
}

void ToptionsForm::LoginComboBoxChange(int) {
    HostEditChange();
    showLoginControls();
}

// The enabled fields follow the provider even while loading, but the host is filled only for a
// choice the user makes.
void ToptionsForm::OAuthProviderComboBoxChange(int) {
    HostEditChange();
    showLoginControls();
    if (m_loading) return;
    // A provider chosen for a server not yet set brings the server with it.
    const send::OAuthPreset* preset = send::findOAuthPreset(OAuthProviderComboBox->currentData().toString().toStdString());
    // When findOAuthPreset finds no preset for the word, or a host is already entered, nothing is
    // filled in.
    if (preset && HostEdit->text().trimmed().isEmpty()) {
        HostEdit->setText(QString::fromLatin1(preset->smtpHost.data(), static_cast<int>(preset->smtpHost.size())));
        PortEdit->setText(QString::number(preset->smtpPort));
        // Blocking the signal keeps SecurityComboBoxChange from changing the port that was just
        // set from the preset. The host and port edits still mark the form changed.
        const QSignalBlocker block(SecurityComboBox);
        SecurityComboBox->setCurrentIndex(static_cast<int>(preset->security));
    }
}

// With password login, the password field is enabled and the remember box is enabled when
// m_canRemember is set, while every OAuth2 field is disabled. With OAuth2, the provider, client ID
// and secret are enabled, the URLs and scope only for "Other", and both password controls are
// disabled.
void ToptionsForm::showLoginControls() {
    const bool oauth = LoginComboBox->currentIndex() == static_cast<int>(merge::Login::OAuth2);
    const bool other = OAuthProviderComboBox->currentData().toString().toStdString() == send::otherProviderWord;
    for (QWidget* w : std::initializer_list<QWidget*>{OAuthProviderComboBox, ClientIdEdit, ClientSecretEdit})
        w->setEnabled(oauth);
    for (QWidget* w : std::initializer_list<QWidget*>{AuthorizationUrlEdit, TokenUrlEdit, ScopeEdit})
        w->setEnabled(oauth && other);
    for (QWidget* w : std::initializer_list<QWidget*>{PasswordEdit, RememberPasswordCheckBox})
        w->setEnabled(!oauth && (w != RememberPasswordCheckBox || m_canRemember));
}

// The flag tells FormClose to apply without asking. closeEvent clears it again when the close is
// refused.
void ToptionsForm::OKButtonClick() {
    m_ok = true;
    close();
}

void ToptionsForm::CancelButtonClick() {
    m_cancel = true;
    close();
}

// Escape goes through close() as well, so it runs the same checks and the same "Save changes"
// question as a close from the title bar.
void ToptionsForm::reject() {
    close();
}

// Every close that passes the checks ends with Accepted, including Cancel. The OK and Cancel
// flags, not the result code, decide whether apply runs.
void ToptionsForm::closeEvent(QCloseEvent* event) {
    if (!FormCloseQuery()) {
        // A refused close leaves no mark behind: a later close by the title bar must ask again.
        m_ok = m_cancel = false;
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
    QDialog::done(QDialog::Accepted);
}

// The port and the log file name and directory are checked for every close, Cancel included,
// because a bad value there keeps the dialog open. Several messages can appear in a row, since
// each check reports on its own before the result is returned.
bool ToptionsForm::FormCloseQuery() {
    Prompter& prompter = *m_context.prompter;
    bool allow = true;
    int port = 0;
    // Only a whole number passes, as parseInt32 defines. This also guarantees that apply's port
    // parse succeeds.
    if (!parseInt32(fromQ(PortEdit->text()), port)) {
        prompter.error("", "Entry for SMTP port is not an integer");
        allow = false;
    }
    // Cancel throws the name away; anything else may keep it.
    const std::string ehlo = fromQ(EhloNameEdit->text().trimmed());
    if (!m_cancel && !ehlo.empty() && !send::isValidEhloName(ehlo)) {
        prompter.error("", send::invalidEhloNameMessage(ehlo, "the EHLO name"));
        allow = false;
    }
    std::string logFile = fromQ(logFilesComboBox->currentText());
    // Matching ignores case, so "mail.LOG" is kept as it is. "mail.txt" becomes "mail.log" and the
    // user is told.
    if (text::CodePage::current().toLower(text::fileExt(logFile)) != ".log") {
        logFile = text::changeFileExt(logFile, ".log");
        {
            // With signals blocked, rewriting the extension does not mark the form changed on its
            // own.
            const QSignalBlocker block(logFilesComboBox);
            logFilesComboBox->setEditText(toQ(logFile));
        }
        prompter.information("", extensionChangedText);
    }
    if (text::changeFileExt(text::fileName(logFile), "").empty()) {
        prompter.error("", "Invalid file name");
        showLogTab();
        allow = false;
    }
    // The file check below runs only when the directory exists, the close is not a Cancel, and no
    // earlier check failed.
    if (!text::directoryExists(text::fileDir(logFile))) {
        prompter.error("", "Invalid log directory");
        showLogTab();
        allow = false;
    } else if (!m_cancel && allow) {
        // Never a grid or any other file as the log, nor a damaged log to add to.
        const LogFileCheck check = checkLogFile(logFile);
        if (check.kind != LogFileCheck::Kind::Usable) {
            showLogTab();
            const auto saved =
                refuseLogFile(prompter, *m_context.fileChooser, logFile, check, text::fileDir(logFile));
            // Declining the offered replacement refuses the close at once, without the other
            // results. A file that was offered is put in the field and counts as a change, so a
            // later title-bar close asks to save it.
            if (!saved) return false;
            const QSignalBlocker block(logFilesComboBox);
            logFilesComboBox->setEditText(toQ(*saved));
            m_changed = true;
        }
    }
    return allow;
}

// OK applies; Cancel never applies. A title-bar or Escape close applies only if something was
// changed and the user answers yes to "Save changes". The flags are cleared because the same
// dialog object is shown again later.
void ToptionsForm::FormClose() {
    bool ok = m_ok;
    if (!m_ok && !m_cancel && m_changed) ok = m_context.prompter->ask("", MessageIcon::Question, "Save changes");
    if (ok) apply();
    m_ok = m_cancel = false;
}

// This copies every field into the session's settings and job. After that it moves the server,
// password and client secret into the session and the secret store, and last it rebuilds the saved
// log list with the chosen file as the current log.
void ToptionsForm::apply() {
    auto& s = m_session.settings();
    auto& job = m_session.job();
    applyMailbox();
    s.confirmSaved = confirmLogSavedCheckBox->isChecked();
    s.doNotMailFile = fromQ(doNotMailEdit->text().trimmed());
    s.alreadySentDays = alreadySentSpinEdit->value();
    // The field takes whole numbers only, but it may be left empty: then the old value stays.
    int timeout = 0;
    if (parseInt32(fromQ(TimeoutNumericEditor->text()), timeout)) job.connectionTimeout = timeout;
    s.warnTestMode = warnTestModeCheckBox->isChecked();
    s.warnSendMode = warnSendModeCheckBox->isChecked();
    s.warnSubjectBlank = warnSubjectBlankCheckBox->isChecked();
    // The appearance callbacks are optional, and an unset one is skipped.
    if (m_appearance.setAutoGridResize) m_appearance.setAutoGridResize(AutoGridResizeCheckBox->isChecked());
    if (m_appearance.setTextSize) m_appearance.setTextSize(textSizeSpinEditor->value());
    // Grids already open keep their cells until the window reads them again (it offers to).
    const merge::WorkbookValues cells =
        WorkbookCellsComboBox->currentIndex() == 1 ? merge::WorkbookValues::Stored : merge::WorkbookValues::Shown;
    const bool cellsChanged = cells != s.workbookCells;
    s.workbookCells = cells;
    // The callback fires only when the choice really changes.
    if (cellsChanged && m_appearance.workbookCellsChanged) m_appearance.workbookCellsChanged();
    // Text already read stays in the page it was read in until the next start.
    s.codePage = CodePageComboBox->currentData().toInt();
    s.confirmAlias = confirmAliasCheckBox->isChecked();
    s.confirmLogFile = confirmLogFileCheckBox->isChecked();
    job.hostName = fromQ(HostEdit->text());
    int port = job.hostPort;
    // If the text does not parse, port keeps the job's old value, so hostPort is never overwritten
    // with a bad value.
    if (parseInt32(fromQ(PortEdit->text()), port)) job.hostPort = port;
    job.connections = ConnectionsSpinEdit->value();
    job.maxPerMinute = MaxPerMinuteSpinEdit->value();
    job.maxPerDay = MaxPerDaySpinEdit->value();
    job.limitsCountRecipients = LimitsCountRecipientsCheckBox->isChecked();
    job.retryWait = RetryWaitSpinEdit->value();
    job.giveUpAfter = GiveUpAfterSpinEdit->value();
    // Clamping keeps the cast inside the three enum values even if the combo reports -1 with no
    // item selected.
    job.security = static_cast<merge::Security>(std::clamp(SecurityComboBox->currentIndex(), 0, 2));
    job.userName = fromQ(UserNameEdit->text());
    job.login = static_cast<merge::Login>(std::clamp(LoginComboBox->currentIndex(), 0, 1));
    job.oauthProvider = OAuthProviderComboBox->currentData().toString().toStdString();
    job.oauthClientId = fromQ(ClientIdEdit->text().trimmed());
    job.oauthClientSecret = fromQ(ClientSecretEdit->text().trimmed());
    job.oauthAuthorizationUrl = fromQ(AuthorizationUrlEdit->text().trimmed());
    job.oauthTokenUrl = fromQ(TokenUrlEdit->text().trimmed());
    job.oauthScope = fromQ(ScopeEdit->text().trimmed());
    job.verifyCertificate = VerifyCertificateCheckBox->isChecked();
    job.allowPlainLogin = AllowPlainLoginCheckBox->isChecked();
    job.replyTimeout = ReplyTimeoutSpinEdit->value();
    job.ehloName = fromQ(EhloNameEdit->text().trimmed());
    // A connection to the server set before is ended; the next mailing goes to this one. The
    // password is kept by the client for the session, and by the secret store when it is to be
    // remembered; never in the job or a file.
    const std::string password = PasswordEdit->text().toUtf8().toStdString();
    m_session.changeServer(job.hostName, job.hostPort, password);
    // By this point the job already holds the new host and user, so keepPassword compares them
    // with the ones loaded when the dialog was shown.
    keepPassword(password);
    // This runs after job.oauthClientSecret has been taken from the field, so the store receives
    // the value the user left there.
    keepClientSecret();

    std::vector<std::string> files;
    for (int i = 0; i < logFilesComboBox->count(); ++i)
        files.push_back(fromQ(logFilesComboBox->itemText(i)));
    // The current log is taken from the front of the list that addRecent leaves, and the same
    // list, capped at maxLogFiles, becomes the saved logs.
    app::addRecent(files, fromQ(logFilesComboBox->currentText()), maxLogFiles);
    s.currentLogFile = files.front();
    s.savedLogFiles = files;
}

// confirmOverwrite is false, so choosing an existing list asks nothing. The file is only named
// here and is never written.
void ToptionsForm::doNotMailBrowseButtonClick() {
    // A list that does not exist yet is made when the log browser first adds to it.
    const auto choice = m_context.fileChooser->saveFile("Do-not-mail list", fromQ(doNotMailEdit->text()),
                                                        {"Text files (*.txt)", "All files (*)"}, 0,
                                                        /*confirmOverwrite=*/false);
    // A cancelled dialog or an empty choice leaves the field as it was.
    if (choice && !choice->path.empty()) doNotMailEdit->setText(toQ(choice->path));
}

void ToptionsForm::BrowseButtonClick() {
    auto& s = m_session.settings();
    std::string start;
    // The chooser opens at the current log if it exists, otherwise at the last log if that exists,
    // otherwise with no starting file.
    if (text::fileExists(s.currentLogFile))
        start = s.currentLogFile;
    else if (text::fileExists(s.lastLogFile))
        start = s.lastLogFile;
    const auto choice =
        m_context.fileChooser->saveFile("Log file", start, {"quillory log (*.log)"}, 0, /*confirmOverwrite=*/false);
    if (!choice) return;
    std::string path = choice->path;
    if (path.empty()) {
        m_context.prompter->error("", "Must enter a log file");
        return;
    }
    // The log is the file this dialog names: a .log, whatever the file dialog was given.
    if (text::fileExt(path).empty()) {
        path += ".log"; // the file dialog's default extension
    } else if (text::CodePage::current().toLower(text::fileExt(path)) != ".log") {
        path = text::changeFileExt(path, ".log");
        m_context.prompter->information("", extensionChangedText);
    }
    // A new file is created at once, so the close checks later find an existing, usable log. If
    // creation fails, the error is shown and the field keeps its old text.
    if (!text::fileExists(path)) {
        try {
            m_session.createLogFile(path);
        } catch (const Error& e) {
            m_context.prompter->error("Error", e.what());
            return;
        }
    } else {
        const LogFileCheck check = checkLogFile(path);
        // For an existing file that is not a usable log, refuseLogFile may offer another path.
        // Declining leaves the field unchanged.
        if (check.kind != LogFileCheck::Kind::Usable) {
            const auto saved = refuseLogFile(*m_context.prompter, *m_context.fileChooser, path, check,
                                             text::fileDir(path));
            if (!saved) return;
            path = *saved;
        }
    }
    // The edit text change marks the form changed, since the dialog is not loading at this point.
    logFilesComboBox->setEditText(toQ(path));
    // The current log changes at once, before OK is pressed and whatever button closes the dialog
    // afterwards.
    s.currentLogFile = path;
}

} // namespace quillory::ui
