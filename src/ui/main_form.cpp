// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/main_form.h"

#include "app/settings_file.h"
#include "merge/mailing_grid.h"
#include "merge/user_message.h"
#include "session/start_time.h"
#include "text/error.h"
#include "text/file_io.h"
#include "ui/about_form.h"
#include "ui/artwork.h"
#include "ui/configure_le_form.h"
#include "ui/help_form.h"
#include "ui/log_form.h"
#include "ui/log_tree_form.h"
#include "ui/mailing_grid_model.h"
#include "ui/options_form.h"
#include "ui/qtext.h"
#include "ui/send_pump.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace quillory::ui {

namespace {

// Builds a QAction owned by owner. The hint serves as both tooltip and status-bar text. The
// checked state is applied only to checkable actions.
QAction* command(QObject* owner, const char* name, const QString& caption, const QString& hint, bool enabled,
                 bool checkable = false, bool checked = false) {
    auto* a = new QAction(caption, owner);
    a->setObjectName(QString::fromLatin1(name));
    a->setToolTip(hint);
    a->setStatusTip(hint);
    a->setEnabled(enabled);
    a->setCheckable(checkable);
    if (checkable) a->setChecked(checked);
    return a;
}

} // namespace

// Controls come before commands because connectCommands wires the attachment list and the template
// pane. Settings are read after both, since loading sets the Test action, the font-size boxes and
// the recent-file menus.
TmainForm::TmainForm(const AppContext& context, QWidget* parent) : QMainWindow(parent), m_context(context) {
    setObjectName(QStringLiteral("mainForm"));
    setWindowTitle(QStringLiteral("Quillory"));
    createControls();
    createCommands();

    // The Job and the Settings start with their defaults (nothing selected, no address
    // column, empty lists) until the settings file has been read.
    m_exeDir = m_context.exeFolder();
    m_session.useSecretStore(m_context.secretStore);
    loadSettings();

    // The selected cell gets a blue highlight with white text, whatever the platform palette.
    QPalette pal = ProfGrid->palette();
    pal.setColor(QPalette::Highlight, QColor(0, 0, 255));
    pal.setColor(QPalette::HighlightedText, Qt::white);
    ProfGrid->setPalette(pal);

    showSender();

    // The clipboard's change signal stands in for the system's clipboard viewer chain.
    connect(QApplication::clipboard(), &QClipboard::dataChanged, this, &TmainForm::clipboardChanged);
    // The signal reports only later changes, so one call sets the paste commands for whatever the
    // clipboard holds at start.
    clipboardChanged();

    // Scrolling the template pane by any means (scroll bar, wheel, keys, caret) moves its
    // scroll bar, which is the one event the generated pane needs to follow.
    connect(templateMemo->verticalScrollBar(), &QScrollBar::valueChanged, this, &TmainForm::syncPreviewScroll);

    // The message panes have no layout. They are placed once here, and again on every resize of
    // the window or the tab.
    layoutMessagePanes();
    m_initialDir = m_context.initialDir();
    // Sets the copy and save commands from the state just loaded.
    refreshCommandStates();
}

// The grid model holds a reference into m_job. The view drops the model and the model is deleted
// here, so it is never asked about rows after the Job is gone.
TmainForm::~TmainForm() {
    // The pumps refer to this window: they go first.
    m_pumps.join();
    m_busyCursor.reset();
    // The child widgets outlive the Job (a member) by a moment; the grid model reads the Job.
    ProfGrid->setModel(nullptr);
    delete gridModel;
    gridModel = nullptr;
}

// A vertical splitter holds the grid panel above the Email/Message tabs, and both stretch equally.
void TmainForm::createControls() {
    resize(943, 716);

    auto* central = new QWidget(this);
    auto* centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(2, 2, 2, 2);
    splitter = new QSplitter(Qt::Vertical, central);
    splitter->setObjectName(QStringLiteral("splitter"));
    centralLayout->addWidget(splitter);
    setCentralWidget(central);

    // Must follow the creation of splitter, which becomes the panel's parent.
    QWidget* topPanel = createGridPanel();

    BufferProfGrid = new QTableView(this);
    BufferProfGrid->setObjectName(QStringLiteral("BufferProfGrid"));
    BufferProfGrid->setVisible(false);

    mainPageControl = new QTabWidget(splitter);
    mainPageControl->setObjectName(QStringLiteral("mainPageControl"));
    mainPageControl->addTab(createEmailTab(), QStringLiteral("Email"));
    mainPageControl->addTab(createMessageTab(), QStringLiteral("Message"));
    mainPageControl->setCurrentWidget(emailTabSheet);
    // eventFilter answers this tab's Resize events with layoutMessagePanes, because its two group
    // boxes are placed by hand.
    messageTabSheet->installEventFilter(this);

    splitter->addWidget(topPanel);
    splitter->addWidget(mainPageControl);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);

    // Single-shot with a 500 ms wait: each template edit restarts it, so the preview is
    // regenerated once, after typing pauses.
    autoUpdateThreadedTimer = new QTimer(this);
    autoUpdateThreadedTimer->setObjectName(QStringLiteral("autoUpdateThreadedTimer"));
    autoUpdateThreadedTimer->setInterval(500);
    autoUpdateThreadedTimer->setTimerType(Qt::PreciseTimer);
    autoUpdateThreadedTimer->setSingleShot(true);
    connect(autoUpdateThreadedTimer, &QTimer::timeout, this, &TmainForm::autoUpdateThreadedTimerTimer);
    connect(templateMemo, &QPlainTextEdit::textChanged, this, &TmainForm::templateMemoChange);

    connect(subjectEdit, &QLineEdit::textChanged, this, &TmainForm::subjectEditChange);
    connect(replyToEdit, &QLineEdit::textChanged, this, &TmainForm::replyToEditChange);
    connect(unsubscribeEdit, &QLineEdit::textChanged, this, &TmainForm::unsubscribeEditChange);
    // activated fires only on a user's choice. Refilling the boxes in code does not re-enter these
    // handlers, and the refills also block signals.
    connect(addressColComboBox, &QComboBox::activated, this, [this](int) { addressColComboBoxChange(); });
    connect(attachmentColComboBox, &QComboBox::activated, this, [this](int) { attachmentColComboBoxChange(); });
    connect(ccColComboBox, &QComboBox::activated, this, [this](int) { ccColComboBoxChange(); });
    connect(bccColComboBox, &QComboBox::activated, this, [this](int) { bccColComboBoxChange(); });
}

QWidget* TmainForm::createGridPanel() {
    auto* topPanel = new QWidget(splitter);
    auto* topLayout = new QVBoxLayout(topPanel);
    topLayout->setContentsMargins(0, 0, 0, 0);
    topLayout->setSpacing(0);
    progressBar = new QProgressBar(topPanel);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressBar->setVisible(false);
    topLayout->addWidget(progressBar);

    ProfGrid = new QTableView(topPanel);
    ProfGrid->setObjectName(QStringLiteral("ProfGrid"));
    // The model reads m_job.mailingGrid by reference and copies no cells. Its parent is ProfGrid,
    // but the destructor deletes it explicitly.
    gridModel = new MailingGridModel(m_job.mailingGrid, ProfGrid);
    ProfGrid->setModel(gridModel);
    ProfGrid->setItemDelegate(new RowMarkDelegate(ProfGrid));
    // Cells change only through the copy, cut and paste keys that eventFilter handles.
    ProfGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ProfGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    ProfGrid->setSelectionBehavior(QAbstractItemView::SelectItems);
    ProfGrid->setWordWrap(false);
    ProfGrid->verticalHeader()->setDefaultAlignment(Qt::AlignCenter);
    // Fixed row heights let fitGridRowHeights size every row with one default section size.
    ProfGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Heading cells act as the "insert token" buttons; they never select a whole column.
    ProfGrid->setHorizontalHeader(new HeadingButtonHeader(ProfGrid));
    ProfGrid->horizontalHeader()->setSectionsClickable(true);
    ProfGrid->horizontalHeader()->setHighlightSections(false);
    // Without the default column selection, a heading press acts only as the insert-token button.
    // Worked example: section 0 becomes grid column 1, so ProfGridButtonClicked(1, 0) runs.
    disconnect(ProfGrid->horizontalHeader(), &QHeaderView::sectionPressed, ProfGrid, &QTableView::selectColumn);
    connect(ProfGrid->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int section) { ProfGridButtonClicked(MailingGridModel::gridColumn(section), 0); });
    // A row number is a cell of its row: clicking it selects the row like any other cell.
    disconnect(ProfGrid->verticalHeader(), &QHeaderView::sectionPressed, ProfGrid, &QTableView::selectRow);
    // Section s is grid row s + 1. The row is made current first so profgridClick finds it as the
    // current index, then selects it and regenerates the message.
    connect(ProfGrid->verticalHeader(), &QHeaderView::sectionClicked, this, [this](int section) {
        setCurrentRow(MailingGridModel::gridRow(section));
        profgridClick();
    });
    connect(ProfGrid, &QTableView::clicked, this, [this](const QModelIndex&) { profgridClick(); });
    // Lets eventFilter take copy, cut, paste and Delete keys before the table sees them.
    ProfGrid->installEventFilter(this);
    topLayout->addWidget(ProfGrid);
    return topPanel;
}

QWidget* TmainForm::createEmailTab() {
    emailTabSheet = new QWidget;
    emailTabSheet->setObjectName(QStringLiteral("emailTabSheet"));
    auto* emailLayout = new QVBoxLayout(emailTabSheet);
    generalGroupBox = new QGroupBox(QStringLiteral("general"), emailTabSheet);
    generalGroupBox->setObjectName(QStringLiteral("generalGroupBox"));
    auto* general = new QGridLayout(generalGroupBox);
    subjectEdit = new QLineEdit(generalGroupBox);
    subjectEdit->setObjectName(QStringLiteral("subjectEdit"));
    replyToEdit = new QLineEdit(generalGroupBox);
    replyToEdit->setObjectName(QStringLiteral("replyToEdit"));
    replyToEdit->setToolTip(QStringLiteral("Where replies go: addresses, {{Heading}} tokens filled in from each row"));
    unsubscribeEdit = new QLineEdit(generalGroupBox);
    unsubscribeEdit->setObjectName(QStringLiteral("unsubscribeEdit"));
    unsubscribeEdit->setToolTip(
        QStringLiteral("An https link and/or a mailto address, separated by a blank or a comma; tokens allowed, "
                       "e.g. https://example.org/u?id={{Id}}"));
    addressColComboBox = new QComboBox(generalGroupBox);
    addressColComboBox->setObjectName(QStringLiteral("addressColComboBox"));
    // Keeps each column box at least 20 characters wide, even when the headings are short.
    addressColComboBox->setMinimumContentsLength(20);
    attachmentColComboBox = new QComboBox(generalGroupBox);
    attachmentColComboBox->setObjectName(QStringLiteral("attachmentColComboBox"));
    attachmentColComboBox->setMinimumContentsLength(20);
    attachmentColComboBox->setToolTip(
        QStringLiteral("A column whose cells name files for their row alone, several separated by \";\"; a name "
                       "without a folder is looked for beside the grid file"));
    ccColComboBox = new QComboBox(generalGroupBox);
    ccColComboBox->setObjectName(QStringLiteral("ccColComboBox"));
    ccColComboBox->setMinimumContentsLength(20);
    ccColComboBox->setToolTip(QStringLiteral("A column whose cells add Cc recipients to their row, several separated "
                                             "by commas; every one is shown in the message"));
    bccColComboBox = new QComboBox(generalGroupBox);
    bccColComboBox->setObjectName(QStringLiteral("bccColComboBox"));
    bccColComboBox->setMinimumContentsLength(20);
    bccColComboBox->setToolTip(QStringLiteral("A column whose cells add Bcc recipients to their row, several "
                                              "separated by commas; no message names them"));
    fromNameLabel = new QLabel(generalGroupBox);
    fromNameLabel->setObjectName(QStringLiteral("fromNameLabel"));
    fromAddressLabel = new QLabel(generalGroupBox);
    fromAddressLabel->setObjectName(QStringLiteral("fromAddressLabel"));
    showSenderSpeedButton1 = new QToolButton(generalGroupBox);
    showSenderSpeedButton1->setObjectName(QStringLiteral("showSenderSpeedButton1"));
    showSenderSpeedButton1->setText(QStringLiteral("..."));
    showSenderSpeedButton1->setToolTip(QStringLiteral("Set sender..."));
    showSenderSpeedButton2 = new QToolButton(generalGroupBox);
    showSenderSpeedButton2->setObjectName(QStringLiteral("showSenderSpeedButton2"));
    showSenderSpeedButton2->setText(QStringLiteral("..."));
    showSenderSpeedButton2->setToolTip(QStringLiteral("Set sender..."));
    // Both buttons share one slot, which uses sender() to place the sender dialog above whichever
    // button was pressed.
    for (QToolButton* b : {showSenderSpeedButton1, showSenderSpeedButton2})
        connect(b, &QToolButton::clicked, this, &TmainForm::showSenderSpeedButton1Click);
    general->addWidget(new QLabel(QStringLiteral("subject"), generalGroupBox), 0, 0);
    general->addWidget(subjectEdit, 0, 1, 1, 2);
    general->addWidget(new QLabel(QStringLiteral("address column"), generalGroupBox), 1, 0);
    general->addWidget(addressColComboBox, 1, 1, Qt::AlignLeft);
    general->addWidget(new QLabel(QStringLiteral("from name"), generalGroupBox), 2, 0);
    general->addWidget(fromNameLabel, 2, 1);
    general->addWidget(showSenderSpeedButton1, 2, 2);
    general->addWidget(new QLabel(QStringLiteral("from address"), generalGroupBox), 3, 0);
    general->addWidget(fromAddressLabel, 3, 1);
    general->addWidget(showSenderSpeedButton2, 3, 2);
    // Every caption of the group as "subject" and "from name" are: lower case, no colon.
    general->addWidget(new QLabel(QStringLiteral("reply-to"), generalGroupBox), 4, 0);
    general->addWidget(replyToEdit, 4, 1, 1, 2);
    general->addWidget(new QLabel(QStringLiteral("unsubscribe"), generalGroupBox), 5, 0);
    general->addWidget(unsubscribeEdit, 5, 1, 1, 2);
    general->addWidget(new QLabel(QStringLiteral("attachment column"), generalGroupBox), 6, 0);
    general->addWidget(attachmentColComboBox, 6, 1, Qt::AlignLeft);
    general->addWidget(new QLabel(QStringLiteral("cc column"), generalGroupBox), 7, 0);
    general->addWidget(ccColComboBox, 7, 1, Qt::AlignLeft);
    general->addWidget(new QLabel(QStringLiteral("bcc column"), generalGroupBox), 8, 0);
    general->addWidget(bccColComboBox, 8, 1, Qt::AlignLeft);
    // Column 1 (the edits, boxes and sender labels) takes all spare width. The captions and the
    // "..." buttons keep their size.
    general->setColumnStretch(1, 1);
    emailLayout->addWidget(generalGroupBox);
    attachmentsGroupBox = new QGroupBox(QStringLiteral("Attachments"), emailTabSheet);
    attachmentsGroupBox->setObjectName(QStringLiteral("attachmentsGroupBox"));
    auto* attachLayout = new QVBoxLayout(attachmentsGroupBox);
    attachmentProfGrid = new QTableWidget(0, 2, attachmentsGroupBox);
    attachmentProfGrid->setObjectName(QStringLiteral("attachmentProfGrid"));
    attachmentProfGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    attachmentProfGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    attachmentProfGrid->horizontalHeader()->setStretchLastSection(true);
    // The headings come first: the settings load fits the columns to them.
    attachmentProfGrid->setHorizontalHeaderLabels({QStringLiteral(" file name "), QStringLiteral(" directory ")});
    // The file-name column starts 220 px wide and the directory column stretches to fill the rest.
    attachmentProfGrid->setColumnWidth(0, 220);
    attachLayout->addWidget(attachmentProfGrid);
    emailLayout->addWidget(attachmentsGroupBox, 1);
    return emailTabSheet;
}

// The two panes sit side by side and share the width by a fixed rule.
QWidget* TmainForm::createMessageTab() {
    // messageTabSheet gets no layout: the two group boxes are only its children, and
    // layoutMessagePanes sets their geometry.
    messageTabSheet = new QWidget;
    messageTabSheet->setObjectName(QStringLiteral("messageTabSheet"));
    templateGroupBox = new QGroupBox(QStringLiteral("Message template"), messageTabSheet);
    templateGroupBox->setObjectName(QStringLiteral("templateGroupBox"));
    auto* templateLayout = new QVBoxLayout(templateGroupBox);
    templateMemo = new QPlainTextEdit(templateGroupBox);
    templateMemo->setObjectName(QStringLiteral("templateMemo"));
    // Tab types a tab character into the template instead of moving focus.
    templateMemo->setTabChangesFocus(false);
    // Both panes keep a vertical scroll bar; syncPreviewScroll reads the template's and sets the
    // preview's.
    templateMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    templateMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    templateLayout->addWidget(templateMemo);
    autoGroupBox = new QGroupBox(QStringLiteral("Generated message"), messageTabSheet);
    autoGroupBox->setObjectName(QStringLiteral("autoGroupBox"));
    auto* autoLayout = new QVBoxLayout(autoGroupBox);
    autoSubjectLabel = new QLabel(autoGroupBox);
    autoSubjectLabel->setObjectName(QStringLiteral("autoSubjectLabel"));
    // The subject line stays hidden until showRowSubject finds a token in the subject.
    autoSubjectLabel->setTextFormat(Qt::PlainText);
    autoSubjectLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    autoSubjectLabel->setWordWrap(true);
    autoSubjectLabel->hide();
    autoLayout->addWidget(autoSubjectLabel);
    AutoMemo = new QPlainTextEdit(autoGroupBox);
    AutoMemo->setObjectName(QStringLiteral("AutoMemo"));
    AutoMemo->setReadOnly(true);
    AutoMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    AutoMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    AutoMemo->setWordWrapMode(QTextOption::WordWrap);
    autoLayout->addWidget(AutoMemo);
    return messageTabSheet;
}

// Actions start disabled where they need a grid, a template or send permission. Menus come before
// toolbars because createToolBars inserts the font-size row into optionsMenu. Connections come
// last because they reach windowsMenu and the attachment list.
void TmainForm::createCommands() {
    openFileButton = command(this, "openFileButton", QStringLiteral("Open File"), QStringLiteral("Open File"), true);
    openGridButton = command(this, "openGridButton", QStringLiteral("&Open Grid"), QStringLiteral("Open grid"), true);
    openTemplateButton =
        command(this, "openTemplateButton", QStringLiteral("O&pen Template"), QStringLiteral("Open Template"), true);
    saveFileButton = command(this, "saveFileButton", QStringLiteral("Save File"), QStringLiteral("Save File"), false);
    exitButton = command(this, "exitButton", QStringLiteral("&Exit"), QStringLiteral("Exit"), true);
    SendDXBarButton = command(this, "SendDXBarButton", QStringLiteral("&Send"), QStringLiteral("Send email"), false);
    sendAtButton = command(this, "sendAtButton", QStringLiteral("Send &at..."),
                           QStringLiteral("Send email at a date and time"), false);
    attachButton = command(this, "attachButton", QStringLiteral("&Attach"), QStringLiteral("Add attachments"), true);
    removeAttachmentButton = command(this, "removeAttachmentButton", QStringLiteral("&Remove attachment"),
                                     QStringLiteral("Remove attachments"), false);
    senderButton = command(this, "senderButton", QStringLiteral("S&ender"), QStringLiteral("Set sender..."), true);
    // Starts checked. loadSettings then sets it from the settings through setAutoGridResize.
    autoGridResizeButton = command(this, "autoGridResizeButton", QStringLiteral("Auto Grid Resize"),
                                   QStringLiteral("Auto Grid Resize"), true, true, true);
    configureButton =
        command(this, "configureButton", QStringLiteral("Configure..."), QStringLiteral("Configure"), true);
    viewLogButton = command(this, "viewLogButton", QStringLiteral("&View Log"), QStringLiteral("View Log"), true);
    showToolbarButton = command(this, "showToolbarButton", QStringLiteral("Show Toolbar"),
                                QStringLiteral("Show Toolbar"), true, true, true);
    helpButton = command(this, "helpButton", QStringLiteral("&Help"), QStringLiteral("Help"), true);
    helpButton->setShortcut(QKeySequence::HelpContents);
    // The keys every desktop program answers to, shown beside the commands in the menus.
    openFileButton->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    saveFileButton->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    exitButton->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    aboutButton = command(this, "aboutButton", QStringLiteral("&About"), QStringLiteral("About"), true);
    copyGridButton = command(this, "copyGridButton", QStringLiteral("&Copy Grid"), QStringLiteral("Copy Grid"), false);
    pasteGridButton =
        command(this, "pasteGridButton", QStringLiteral("&Paste to Grid"), QStringLiteral("Paste to Grid"), false);
    copyTemplateButton =
        command(this, "copyTemplateButton", QStringLiteral("C&opy Template"), QStringLiteral("Copy Template"), false);
    pasteTemplateButton = command(this, "pasteTemplateButton", QStringLiteral("P&aste to Template"),
                                  QStringLiteral("Paste to Template"), false);
    // Starts checked. Its toggled signal keeps m_job.testMode equal to the check mark, so
    // loadSettings' setChecked writes the loaded value back unchanged.
    testdxBarButton =
        command(this, "testdxBarButton", QStringLiteral("Test"), QStringLiteral("Test"), false, true, true);
    runEmaildxBarButton = command(this, "runEmaildxBarButton", QStringLiteral("Run"), QStringLiteral("Run"), false);
    PauseEmaildxBarButton =
        command(this, "PauseEmaildxBarButton", QStringLiteral("Pause"), QStringLiteral("Pause"), false);
    stopEmaildxBarButton = command(this, "stopEmaildxBarButton", QStringLiteral("Stop"), QStringLiteral("Stop"), false);

    createMenus();
    createToolBars();
    connectCommands();
}

void TmainForm::createMenus() {
    fileMenu = menuBar()->addMenu(QStringLiteral("&File"));
    fileMenu->setObjectName(QStringLiteral("fileMenu"));
    createFileMenu();

    emailMenu = menuBar()->addMenu(QStringLiteral("E&mail"));
    emailMenu->setObjectName(QStringLiteral("emailMenu"));
    emailMenu->addAction(SendDXBarButton);
    emailMenu->addAction(sendAtButton);
    emailMenu->addAction(createSelfTestCommand());
    emailMenu->addSeparator();
    emailMenu->addAction(attachButton);
    emailMenu->addAction(removeAttachmentButton);
    emailMenu->addSeparator();
    emailMenu->addAction(senderButton);
    // The whole Email menu stays disabled until showPasted sees a job that allows sending and has
    // an address column.
    emailMenu->setEnabled(false);

    optionsMenu = menuBar()->addMenu(QStringLiteral("&Options"));
    optionsMenu->setObjectName(QStringLiteral("optionsMenu"));
    optionsMenu->addAction(autoGridResizeButton);
    optionsMenu->addAction(configureButton);

    logMenu = menuBar()->addMenu(QStringLiteral("&Log"));
    logMenu->setObjectName(QStringLiteral("logMenu"));
    logMenu->addAction(viewLogButton);

    windowsMenu = menuBar()->addMenu(QStringLiteral("&Windows"));
    windowsMenu->setObjectName(QStringLiteral("windowsMenu"));
    windowsMenu->addAction(showToolbarButton);
    windowsMenu->addAction(helpButton);
    windowsMenu->addAction(aboutButton);
}

void TmainForm::createToolBars() {
    generalToolBar = addToolBar(QStringLiteral("Toolbar"));
    generalToolBar->setObjectName(QStringLiteral("generalToolBar"));
    // Icons keep the whole toolbar on one row at the window's restored width; the hints name
    // each command.
    generalToolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    generalToolBar->setIconSize(QSize(24, 24));
    // Pairs each action with the name commandIcon loads its picture by.
    const std::pair<QAction*, const char*> icons[] = {{openFileButton, "openFile"},
                                                      {openGridButton, "openGrid"},
                                                      {openTemplateButton, "openTemplate"},
                                                      {saveFileButton, "saveFile"},
                                                      {copyGridButton, "copyGrid"},
                                                      {pasteGridButton, "pasteGrid"},
                                                      {copyTemplateButton, "copyTemplate"},
                                                      {pasteTemplateButton, "pasteTemplate"},
                                                      {testdxBarButton, "test"},
                                                      {attachButton, "attach"},
                                                      {removeAttachmentButton, "removeAttachment"},
                                                      {SendDXBarButton, "send"},
                                                      {autoGridResizeButton, "autoGridResize"},
                                                      {viewLogButton, "viewLog"},
                                                      {runEmaildxBarButton, "run"},
                                                      {PauseEmaildxBarButton, "pause"},
                                                      {stopEmaildxBarButton, "stop"}};
    for (const auto& [action, icon] : icons)
        action->setIcon(commandIcon(QString::fromLatin1(icon)));
    for (QAction* a : {openFileButton, openGridButton, openTemplateButton, saveFileButton})
        generalToolBar->addAction(a);
    generalToolBar->addSeparator();
    for (QAction* a : {copyGridButton, pasteGridButton, copyTemplateButton, pasteTemplateButton})
        generalToolBar->addAction(a);
    generalToolBar->addSeparator();
    for (QAction* a : {testdxBarButton, attachButton, removeAttachmentButton, SendDXBarButton})
        generalToolBar->addAction(a);
    // The Email menu waits for a job file; Send at... is also under Send's own arrow.
    if (auto* sendButton = qobject_cast<QToolButton*>(generalToolBar->widgetForAction(SendDXBarButton))) {
        auto* later = new QMenu(sendButton);
        later->setObjectName(QStringLiteral("sendLaterMenu"));
        later->addAction(sendAtButton);
        sendButton->setMenu(later);
        sendButton->setPopupMode(QToolButton::MenuButtonPopup);
    }
    generalToolBar->addSeparator();
    generalToolBar->addAction(autoGridResizeButton);
    generalToolBar->addAction(viewLogButton);
    fontSizedxBarSpinEdit = new QSpinBox(generalToolBar);
    fontSizedxBarSpinEdit->setObjectName(QStringLiteral("fontSizedxBarSpinEdit"));
    fontSizedxBarSpinEdit->setRange(8, 14);
    fontSizedxBarSpinEdit->setToolTip(QStringLiteral("Font size"));
    // Settings are not read yet, so this is the default size. setTextSize later moves both boxes
    // to the loaded value.
    fontSizedxBarSpinEdit->setValue(m_settings.textSize);
    generalToolBar->addWidget(fontSizedxBarSpinEdit);
    // The Options menu shows the same number box.
    auto* fontSizeMenuAction = new QWidgetAction(this);
    auto* fontSizeRow = new QWidget;
    auto* fontSizeLayout = new QHBoxLayout(fontSizeRow);
    fontSizeLayout->setContentsMargins(24, 2, 8, 2);
    fontSizeLayout->addWidget(new QLabel(QStringLiteral("Font size"), fontSizeRow));
    fontSizeMenuSpinEdit = new QSpinBox(fontSizeRow);
    fontSizeMenuSpinEdit->setObjectName(QStringLiteral("fontSizeMenuSpinEdit"));
    fontSizeMenuSpinEdit->setRange(8, 14);
    fontSizeMenuSpinEdit->setToolTip(QStringLiteral("Font size"));
    fontSizeMenuSpinEdit->setValue(m_settings.textSize);
    fontSizeLayout->addWidget(fontSizeMenuSpinEdit);
    fontSizeMenuAction->setDefaultWidget(fontSizeRow);
    // Inserted before autoGridResizeButton, so the font-size row heads the Options menu.
    optionsMenu->insertAction(autoGridResizeButton, fontSizeMenuAction);
    for (QSpinBox* box : {fontSizedxBarSpinEdit, fontSizeMenuSpinEdit}) {
        // setTextSize changes both boxes with their signals blocked. Comparing with the stored
        // size also keeps an unchanged value from refitting the grid.
        connect(box, &QSpinBox::valueChanged, this, [this](int v) {
            if (v != m_settings.textSize) setTextSize(v);
        });
    }

    emailControlToolBar = addToolBar(QStringLiteral("Email Control"));
    emailControlToolBar->setObjectName(QStringLiteral("emailControlToolBar"));
    emailControlToolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    emailControlToolBar->setIconSize(QSize(20, 20));
    emailControlToolBar->addAction(runEmaildxBarButton);
    emailControlToolBar->addAction(PauseEmaildxBarButton);
    emailControlToolBar->addAction(stopEmaildxBarButton);
    // The Run/Pause/Stop toolbar starts hidden; showToolbarClick shows it.
    emailControlToolBar->setVisible(false);
}

void TmainForm::connectCommands() {
    connect(exitButton, &QAction::triggered, this, &QWidget::close);
    connect(openFileButton, &QAction::triggered, this, &TmainForm::openFileClick);
    connect(openGridButton, &QAction::triggered, this, &TmainForm::openGridClick);
    connect(openTemplateButton, &QAction::triggered, this, &TmainForm::openTemplateClick);
    connect(saveFileButton, &QAction::triggered, this, &TmainForm::saveFileClick);
    connect(copyGridButton, &QAction::triggered, this, &TmainForm::copyGridClick);
    connect(pasteGridButton, &QAction::triggered, this, &TmainForm::pasteGridClick);
    connect(copyTemplateButton, &QAction::triggered, this, &TmainForm::copyTemplateClick);
    connect(pasteTemplateButton, &QAction::triggered, this, &TmainForm::pasteTemplateClick);
    connect(attachButton, &QAction::triggered, this, &TmainForm::attachClick);
    connect(SendDXBarButton, &QAction::triggered, this, &TmainForm::SendDXBarButtonClick);
    connect(sendAtButton, &QAction::triggered, this, &TmainForm::sendAtClick);
    // Created here but not started. It ticks every 100 ms into startTimeTick once a delayed start
    // is set.
    m_startTimer = new QTimer(this);
    // Often enough that the mailing starts within a fraction of a second of its time.
    m_startTimer->setInterval(100);
    connect(m_startTimer, &QTimer::timeout, this, &TmainForm::startTimeTick);
    connect(runEmaildxBarButton, &QAction::triggered, this, &TmainForm::runEmaildxBarButtonClick);
    connect(PauseEmaildxBarButton, &QAction::triggered, this, &TmainForm::PauseEmaildxBarButtonClick);
    connect(stopEmaildxBarButton, &QAction::triggered, this, &TmainForm::stopEmaildxBarButtonClick);
    connect(removeAttachmentButton, &QAction::triggered, this, &TmainForm::removeAttachmentClick);

    // The attachment list's right-click menu offers add, remove and remove all. It pops up at the
    // click point, mapped from the viewport to the screen.
    m_attachmentMenu = new QMenu(this);
    m_attachmentMenu->setObjectName(QStringLiteral("attachmentMenu"));
    m_attachmentMenu->addAction(QStringLiteral("add"), this, &TmainForm::attachClick);
    m_attachmentMenu->addSeparator();
    m_attachmentMenu->addAction(QStringLiteral("remove"), this, &TmainForm::removeAttachmentClick);
    m_attachmentMenu->addAction(QStringLiteral("remove all"), this, &TmainForm::removeAllAttachments);
    attachmentProfGrid->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(attachmentProfGrid, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { m_attachmentMenu->popup(attachmentProfGrid->viewport()->mapToGlobal(pos)); });
    // Mouse presses land on the viewport, not the table, so the viewport gets the filter that arms
    // removal.
    m_attachmentViewport = attachmentProfGrid->viewport();
    m_attachmentViewport->installEventFilter(this);
    attachmentProfGrid->installEventFilter(this);
    connect(showToolbarButton, &QAction::triggered, this, &TmainForm::showToolbarClick);
    // Toolbars can be hidden without this action, for example through the main window's own
    // toolbar context menu. The check mark is therefore read from the toolbar each time the menu
    // opens.
    connect(windowsMenu, &QMenu::aboutToShow, this,
            [this] { showToolbarButton->setChecked(generalToolBar->isVisible()); });
    connect(autoGridResizeButton, &QAction::triggered, this, &TmainForm::autoGridResizeClick);
    connect(helpButton, &QAction::triggered, this, &TmainForm::helpClick);
    connect(viewLogButton, &QAction::triggered, this, &TmainForm::viewLogClick);
    connect(aboutButton, &QAction::triggered, this, &TmainForm::aboutClick);
    connect(configureButton, &QAction::triggered, this, &TmainForm::configureClick);
    connect(senderButton, &QAction::triggered, this, &TmainForm::dxBarButton2Click);
    connect(testdxBarButton, &QAction::toggled, this, [this](bool on) { m_job.testMode = on; });
}

// ---- settings -------------------------------------------------------------------------------

void TmainForm::loadSettings() {
    // An empty settings path skips reading entirely, and the Job and Settings keep their defaults.
    // File existence is tested through the callback passed to the loader.
    if (!m_context.settingsPath.empty())
        app::loadSettings(m_context.settingsPath, m_settings, m_job, m_context.logDir,
                          [](const std::string& p) { return text::fileExists(p); });
    // Everything below pushes the loaded values into the widgets.
    testdxBarButton->setChecked(m_job.testMode);
    setTextSize(m_settings.textSize);
    setAutoGridResize(m_settings.autoGridResize);
    rebuildRecentMenus();
}

// Write errors are reported, not thrown, so closeEvent still goes on to accept the close.
void TmainForm::saveSettings() {
    if (m_context.settingsPath.empty()) return;
    try {
        app::saveSettings(m_context.settingsPath, m_settings, m_job);
    } catch (const Error& e) {
        prompter().error("Error", std::string("cannot write the settings file") + merge::pathBreak + e.what());
    }
}

// Order matters: cancel a pending start, stop the mailing, join the pumps, complete the mailing,
// save kept log records, then save the settings.
void TmainForm::closeEvent(QCloseEvent* event) {
    if (m_pumps.inStep()) {
        // Asked from inside a step (a message box it showed): the step's pump waits for it, so
        // the window closes as soon as the step is over.
        event->ignore();
        // Posts the close again for the next turn of the event loop. It keeps being posted until
        // no step is running.
        QTimer::singleShot(0, this, &QWidget::close);
        return;
    }
    if (m_startWait) {
        // A mailing set to start later goes with the window: the user had better know.
        if (!prompter().ask("", MessageIcon::Question,
                            "A mailing is set to start at " + session::startTimeText(m_startWait->at) +
                                ". Close the window and cancel it?")) {
            event->ignore();
            return;
        }
        // Only reached when the user agreed; answering no keeps the window and the scheduled
        // start.
        endStartWait();
    }
    // No preview is regenerated while the window is closing.
    autoUpdateThreadedTimer->stop();
    // A mailing still running or paused ends here; the rows it handled are logged. A server
    // that does not answer for the rows on their way is waited for only as long as the user likes.
    if (m_driver && m_driver->running()) {
        m_driver->stop();
        // waitForRowsOnTheirWay returning false means the user stopped waiting. The driver is then
        // abandoned instead of waited for.
        if (m_driver->running() && !waitForRowsOnTheirWay()) m_driver->abandon();
    }
    m_pumps.join();
    // Runs after the pumps are joined, so no step is running while the mailing is completed.
    completeMailing();
    // Records the log could not take get their last chance before anything else is saved.
    if (m_windows.logForm) m_windows.logForm->writer().saveKeptRecordsAtExit();
    saveSettings();
    event->accept();
}

// ---- layout ---------------------------------------------------------------------------------

void TmainForm::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    layoutMessagePanes();
}

// Worked example: at a width of 800, the template pane takes x 0 to 397 and the generated pane
// starts at x 403, leaving a 6-pixel gap.
void TmainForm::layoutMessagePanes() {
    // Each pane gets half the width with a 6-pixel gap between them.
    const int w = messageTabSheet->width();
    const int h = messageTabSheet->height();
    templateGroupBox->setGeometry(0, 0, w / 2 - 3, h);
    autoGroupBox->setGeometry(w / 2 + 3, 0, w / 2 - 3, h);
}

// Every branch either falls through to the base filter or consumes the event. The Resize event of
// messageTabSheet is passed on after the panes are placed.
bool TmainForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == messageTabSheet && event->type() == QEvent::Resize) layoutMessagePanes();
    if (watched == m_attachmentViewport && event->type() == QEvent::MouseButtonPress) {
        // A left click on a row arms it for removal; the list then selects whole rows.
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            m_removeArmed = true;
            attachmentProfGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
        }
        // Runs on any button press in the list. A right press leaves m_removeArmed as it was and
        // sets the button from it.
        removeAttachmentButton->setEnabled(m_removeArmed);
    }
    // Leaving the list keeps Remove as it is: the pointer has to leave it to reach the button.
    if (watched == ProfGrid && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Only Ctrl, Shift and Alt count, and they must match exactly, so Ctrl+Shift+C is not
        // taken for copy.
        const auto mods = key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
        const bool ctrl = mods == Qt::ControlModifier;
        const bool shift = mods == Qt::ShiftModifier;
        // Returning true keeps the table from handling the key itself.
        if ((ctrl && key->key() == Qt::Key_C) || (ctrl && key->key() == Qt::Key_Insert)) {
            gridCopy(false);
            return true;
        }
        if ((ctrl && key->key() == Qt::Key_X) || (shift && key->key() == Qt::Key_Delete)) {
            gridCopy(true);
            return true;
        }
        if ((ctrl && key->key() == Qt::Key_V) || (shift && key->key() == Qt::Key_Insert)) {
            gridPaste();
            return true;
        }
        // Every Delete not taken as cut above lands here and is swallowed, Ctrl+Delete included.
        if (key->key() == Qt::Key_Delete) return true; // plain Delete changes nothing
    }
    return QMainWindow::eventFilter(watched, event);
}

// The current view cell is mapped to grid coordinates for the session. With cut the session may
// change the cell, so the view repaints every cell.
void TmainForm::gridCopy(bool cut) {
    const QModelIndex current = ProfGrid->currentIndex();
    if (!current.isValid()) return;
    QApplication::clipboard()->setText(toQ(m_session.copyCell(MailingGridModel::gridColumn(current.column()),
                                                              MailingGridModel::gridRow(current.row()), cut)));
    if (cut) gridModel->cellsChanged();
}

// The session pastes the clipboard text starting at the current cell. Every cell and heading is
// then repainted.
void TmainForm::gridPaste() {
    const QModelIndex current = ProfGrid->currentIndex();
    if (!current.isValid()) return;
    m_session.pasteCells(MailingGridModel::gridColumn(current.column()), MailingGridModel::gridRow(current.row()),
                         fromQ(QApplication::clipboard()->text()));
    gridModel->cellsChanged();
}

// With the general toolbar hidden, the click shows both toolbars. With it shown, only the email
// control toolbar is hidden.
void TmainForm::showToolbarClick() {
    if (!generalToolBar->isVisible()) {
        generalToolBar->setVisible(true);
        emailControlToolBar->setVisible(true);
    } else {
        emailControlToolBar->setVisible(false);
    }
    showToolbarButton->setChecked(generalToolBar->isVisible());
}

void TmainForm::autoGridResizeClick() {
    setAutoGridResize(autoGridResizeButton->isChecked());
}

// Turning the option on fits widths and heights at once. Turning it off leaves the current sizes.
void TmainForm::setAutoGridResize(bool on) {
    m_settings.autoGridResize = on;
    autoGridResizeButton->setChecked(on);
    if (on) {
        fitGridColumnWidths();
        fitGridRowHeights();
    }
}

void TmainForm::fitGridColumnWidths() {
    // Every row counts, so a long cell far down the grid is not cut; the view's own fitting
    // looks at a thousand rows and measures whole cells, however long.
    // What the style adds around a cell's text, found by asking it about a one-letter cell.
    QStyleOptionViewItem sample;
    sample.initFrom(ProfGrid->viewport());
    sample.font = ProfGrid->font();
    sample.fontMetrics = QFontMetrics(sample.font);
    sample.features = QStyleOptionViewItem::HasDisplay;
    sample.text = QStringLiteral("x");
    // Measures the width the style gives a one-letter item. Worked example: 17 px styled less 7 px
    // for "x" leaves 10, plus 1 for rounding and 1 for the grid line, giving margins of 12.
    const int styled = ProfGrid->style()->sizeFromContents(QStyle::CT_ItemViewItem, &sample, QSize(), ProfGrid).width();
    // One pixel more than that covers rounding the summed advances.
    const int margins =
        std::max(0, styled - sample.fontMetrics.horizontalAdvance(sample.text)) + 1 + (ProfGrid->showGrid() ? 1 : 0);
    const std::vector<int> widths = fitColumnWidths(m_job.mailingGrid, ProfGrid->font(), margins);
    QHeaderView* header = ProfGrid->horizontalHeader();
    // The view may know fewer columns than the grid holds until gridReset runs. Only sections the
    // header has are resized.
    const int columns = std::min(static_cast<int>(widths.size()), gridModel->columnCount());
    for (int i = 0; i < columns; ++i)
        header->resizeSection(i, std::max(widths[i], header->sectionSizeHint(i)));
}

void TmainForm::fitGridRowHeights() {
    // Cells show one line each, so every row fits the height the first row needs: one
    // setting instead of measuring each of maybe 100,000 rows.
    int height = QFontMetrics(ProfGrid->font()).height() + 4;
    // An empty grid falls back to the font height plus 4. Otherwise the tallest of the first row's
    // cells is used, checking at most 64 columns.
    if (gridModel->rowCount() > 0) {
        height = 0;
        for (int c = 0; c < std::min(gridModel->columnCount(), 64); ++c)
            height = std::max(height, ProfGrid->sizeHintForIndex(gridModel->index(0, c)).height());
        if (ProfGrid->showGrid()) ++height;
    }
    // A minimum of 1 keeps the header's own minimum from raising a small default height.
    ProfGrid->verticalHeader()->setMinimumSectionSize(1);
    ProfGrid->verticalHeader()->setDefaultSectionSize(height);
}

// The candidates are tried in order. manual is the first existing path ending in helpManualName,
// never the .chm. Each existing file is offered to openDocument when the context supplies one,
// otherwise to the desktop. The first that opens ends the search.
void TmainForm::helpClick() {
    // The compiled help file where one is installed, else the manual that ships with the
    // program: beside the executable in a build, and under the prefix it was installed into
    // (share/quillory, which a system keeps even when its administrator leaves out share/doc).
    const std::string candidates[] = {m_exeDir + "quillory.chm", m_exeDir + helpManualName,
                                      m_exeDir + "../share/quillory/" + helpManualName,
                                      m_exeDir + "../share/doc/quillory/" + helpManualName};
    std::vector<std::string> present;
    std::string manual;
    for (const std::string& path : candidates) {
        if (!text::fileExists(path)) continue;
        present.push_back(path);
        if (manual.empty() && path.ends_with(helpManualName)) manual = path;
    }
    auto cannotOpen = [this] {
        prompter().error("", std::string("unable to open the help file") + merge::pathBreak + "The manual " +
                                 helpManualName + " is neither beside the program nor where it was installed.");
    };
    // No program of the desktop would show it (no web browser installed, say): the program's
    // own window does.
    auto showHere = [this, manual] {
        if (manual.empty()) return false;
        // An existing help window that is a direct child is reused, so repeated Help opens no
        // second window.
        auto* help = findChild<ThelpForm*>(QString(), Qt::FindDirectChildrenOnly);
        if (!help) help = new ThelpForm(this);
        return help->showManual(QDir::cleanPath(toQ(manual)));
    };
    for (const std::string& path : present) {
        const bool opened = m_context.openDocument
                                ? m_context.openDocument(path)
                                : openWithDesktop(toQ(path), this, [showHere, cannotOpen] {
                                      if (!showHere()) cannotOpen();
                                  });
        if (opened) return;
    }
    // Reached when no candidate file exists or none opened.
    if (!showHere()) cannotOpen();
}

void TmainForm::aboutClick() {
    if (m_windows.aboutForm) m_windows.aboutForm->exec();
}

QPoint TmainForm::dialogPlace() const {
    // Dialogs open 20 px right of and below the grid's top-left corner, in screen coordinates.
    return ProfGrid->mapToGlobal(QPoint(0, 0)) + QPoint(20, 20);
}

void TmainForm::showSender() {
    fromNameLabel->setText(toQ(m_job.fromName));
    fromAddressLabel->setText(toQ(m_job.fromAddress));
}

void TmainForm::showSenderSpeedButton1Click() {
    if (!m_windows.configureLEForm) return;
    auto* button = qobject_cast<QWidget*>(sender());
    // A direct call has no sender, so the dialog is placed above the first button.
    if (!button) button = showSenderSpeedButton1;
    m_windows.configureLEForm->placeAboveButton(button->mapToGlobal(QPoint(0, 0)));
    m_windows.configureLEForm->exec();
}

void TmainForm::dxBarButton2Click() {
    if (!m_windows.configureLEForm) return;
    m_windows.configureLEForm->placeBesideGrid();
    m_windows.configureLEForm->exec();
}

void TmainForm::configureClick() {
    if (!m_windows.optionsForm) return;
    m_windows.optionsForm->move(dialogPlace());
    m_windows.optionsForm->exec();
}

void TmainForm::setTextSize(int size) {
    m_settings.textSize = size;
    for (QSpinBox* box : {fontSizedxBarSpinEdit, fontSizeMenuSpinEdit}) {
        if (!box) continue;
        // Blocked so setting the other box does not call back into setTextSize.
        const QSignalBlocker block(box);
        box->setValue(size);
    }
    for (QWidget* w : std::initializer_list<QWidget*>{templateMemo, AutoMemo, attachmentProfGrid, ProfGrid}) {
        QFont f = w->font();
        f.setPointSize(size);
        w->setFont(f);
    }
    // Attachment columns are fitted only with auto-resize on, but rows always follow the new font.
    if (m_settings.autoGridResize) attachmentProfGrid->resizeColumnsToContents();
    attachmentProfGrid->resizeRowsToContents();
    if (m_settings.autoGridResize) fitGridColumnWidths();
    fitGridRowHeights();
    // Row 0 leaves room for the heading buttons.
    const int h = QFontMetrics(ProfGrid->font()).height();
    // Worked example: a font height of 16 gives (48 + 9) / 2 = 28 pixels.
    ProfGrid->horizontalHeader()->setFixedHeight((3 * h + 9) / 2);
}

// ---- template pane --------------------------------------------------------------------------

std::string TmainForm::templateText() const {
    return paneText(templateMemo);
}

void TmainForm::setTemplateText(const std::string& text) {
    setPaneText(templateMemo, text);
}

void TmainForm::templateMemoChange() {
    // Every change starts the wait afresh, so the preview follows 500 ms after the last one.
    // Keys that change nothing (arrows, Alt) leave a pending refresh alone: cancelling it
    // there left the preview stale until the next change.
    autoUpdateThreadedTimer->start();
    // Only the copy-template command depends on the template being non-empty.
    refreshCommandStates();
}

void TmainForm::autoUpdateThreadedTimerTimer() {
    autoUpdateThreadedTimer->stop();
    // generateMessage ignores a row that is not a data row, for example before any row is
    // selected.
    generateMessage(m_job.selectedRow);
}

void TmainForm::subjectEditChange() {
    m_job.subject = fromQ(subjectEdit->text());
    // The subject line is refreshed only while a row's message is on show.
    if (merge::isDataRow(m_job.mailingGrid, m_job.selectedRow) && !AutoMemo->document()->isEmpty())
        showRowSubject(m_job.selectedRow);
}

void TmainForm::replyToEditChange() {
    m_job.replyTo = fromQ(replyToEdit->text());
}

void TmainForm::unsubscribeEditChange() {
    m_job.unsubscribe = fromQ(unsubscribeEdit->text());
}

// ---- mailing grid ---------------------------------------------------------------------------

void TmainForm::attachWindows(const Windows& windows) {
    m_windows = windows;
    // Each window pointer may be null. The handlers that use one return early or do nothing
    // without it.
    if (m_windows.logForm) m_session.useLogWriter(m_windows.logForm->writer());
}

void TmainForm::gridReplaced(const session::JobChange& change) {
    ProfGrid->setUpdatesEnabled(false);
    // Cleared before gridReset, while the views still hold the old shape, so the repaint names
    // rows they know.
    gridModel->setMarkedRow(0);
    // From here on the views know the new grid's shape.
    gridModel->gridReset();
    // The message shown was a row of the grid that has gone; no row of the new one is chosen yet.
    AutoMemo->clear();
    autoSubjectLabel->hide();
    ProfGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    setTextSize(m_settings.textSize); // the heading row's height follows the font

    {
        // Refilled silently. Headings are cut as in the grid, which is why column choices
        // elsewhere go by heading or index.
        const QSignalBlocker block(addressColComboBox);
        addressColComboBox->clear();
        for (const auto& h : merge::headings(m_job.mailingGrid))
            addressColComboBox->addItem(shownCellText(h));
    }
    showAddressColumn(change.markedAddressColumns);
    showAttachmentColumn();
    showCopyColumns();
    setSendEnabled(change.sendAllowed);
    fitGridColumnWidths();
    refreshCommandStates();
    ProfGrid->setUpdatesEnabled(true);
    // Warns when the detection counted no column holding an @ (columnsWithAt is 0), after the new
    // grid is fully shown.
    if (change.detection.columnsWithAt == 0)
        m_context.prompter->information("", "no email address found in first record");
}

void TmainForm::showAddressColumn(const std::vector<int>& marked) {
    gridModel->setAddressColumns(marked);
    const QSignalBlocker block(addressColComboBox);
    // Worked example: addressCol 3 with firstDataCol 1 selects box index 2. A negative addressCol
    // selects nothing (-1).
    addressColComboBox->setCurrentIndex(m_job.addressCol < 0 ? -1 : m_job.addressCol - m_job.firstDataCol);
}

void TmainForm::setSendEnabled(bool enabled) {
    // Remembers the permission itself, while Send also needs no mailing in progress and no start
    // waiting. Send at... follows Send, and Test follows the permission alone.
    m_sendAllowed = enabled;
    SendDXBarButton->setEnabled(enabled && !m_session.mailingInProgress() && !m_startWait);
    sendAtButton->setEnabled(SendDXBarButton->isEnabled());
    testdxBarButton->setEnabled(enabled);
}

void TmainForm::setAddressColumn(int dataColumn) {
    m_session.setAddressColumn(dataColumn);
    gridModel->setAddressColumns({m_job.addressCol});
    const QSignalBlocker block(addressColComboBox);
    addressColComboBox->clear();
    for (const auto& h : merge::headings(m_job.mailingGrid))
        addressColComboBox->addItem(shownCellText(h));
    // Here the box index is the data column as given, with no offset.
    addressColComboBox->setCurrentIndex(dataColumn);
}

void TmainForm::addressColComboBoxChange() {
    auto choice = m_session.chooseAddressColumn(addressColComboBox->currentIndex());
    // The session returns nothing when it refuses the choice; the headings and Send then stay as
    // they were.
    if (!choice) return;
    gridModel->setAddressColumns(std::move(choice->marked));
    setSendEnabled(true);
}

void TmainForm::showAttachmentColumn() {
    const QSignalBlocker block(attachmentColComboBox);
    attachmentColComboBox->clear();
    attachmentColComboBox->addItem(QStringLiteral("(none)"));
    for (const auto& h : merge::headings(m_job.mailingGrid))
        attachmentColComboBox->addItem(shownCellText(h));
    // Box index 0 is "(none)", so columns shift by one. Worked example: attachmentCol 4 with
    // firstDataCol 1 shows index 4.
    const int shown = m_session.hasAttachmentColumn() ? m_job.attachmentCol - m_job.firstDataCol + 1 : 0;
    attachmentColComboBox->setCurrentIndex(shown);
}

void TmainForm::attachmentColComboBoxChange() {
    // Index 0 ("(none)") gives -1 and clears the column. An index past the grid's columns clears
    // it too.
    const int dataColumn = attachmentColComboBox->currentIndex() - 1;
    if (dataColumn < 0 || m_job.firstDataCol + dataColumn >= m_job.mailingGrid.columnCount()) {
        m_session.setAttachmentColumn(-1);
    } else {
        // By heading, as the address column: the box may show a heading cut short.
        const std::string heading(m_job.mailingGrid.cell(m_job.firstDataCol + dataColumn, 0));
        m_session.chooseAttachmentColumnByHeading(heading);
    }
    // Rebuilt from what the session now holds, so the box shows the column it actually accepted.
    showAttachmentColumn();
}

void TmainForm::showCopyColumns() {
    for (const auto& [box, field] :
         {std::pair{ccColComboBox, send::CopyField::Cc}, std::pair{bccColComboBox, send::CopyField::Bcc}}) {
        const QSignalBlocker block(box);
        box->clear();
        box->addItem(QStringLiteral("(none)"));
        for (const auto& h : merge::headings(m_job.mailingGrid))
            box->addItem(shownCellText(h));
        const int column = m_session.copyColumn(field);
        // A negative column shows "(none)" at index 0. Otherwise the shift matches
        // showAttachmentColumn.
        box->setCurrentIndex(column < 0 ? 0 : column - m_job.firstDataCol + 1);
    }
}

void TmainForm::ccColComboBoxChange() {
    // The session gets the box index less one, -1 for "(none)". The box is then rebuilt from what
    // the session holds.
    m_session.setCopyColumn(send::CopyField::Cc, ccColComboBox->currentIndex() - 1);
    showCopyColumns();
}

void TmainForm::bccColComboBoxChange() {
    m_session.setCopyColumn(send::CopyField::Bcc, bccColComboBox->currentIndex() - 1);
    showCopyColumns();
}

// row is a grid row, so view row row - 1, in the column of the current cell or column 0.
// Auto-scroll is suppressed only for this move and turned back on afterwards.
void TmainForm::setCurrentRow(int row, bool scroll) {
    if (!merge::isDataRow(m_job.mailingGrid, row) || gridModel->columnCount() == 0) return;
    QModelIndex current = ProfGrid->currentIndex();
    const int viewCol = current.isValid() ? current.column() : 0;
    const QModelIndex target = gridModel->index(row - 1, viewCol);
    // A new current cell scrolls the view by itself unless auto-scrolling is off for the move.
    ProfGrid->setAutoScroll(scroll);
    ProfGrid->setCurrentIndex(target);
    ProfGrid->setAutoScroll(true);
    if (scroll) ProfGrid->scrollTo(target);
}

void TmainForm::profgridClick() {
    const QModelIndex current = ProfGrid->currentIndex();
    if (!current.isValid()) return;
    // The current view row is mapped to its grid row before selection.
    selectRow(MailingGridModel::gridRow(current.row()));
}

void TmainForm::selectRow(int row) {
    // Rows above the first data row are ignored, leaving the selection and preview unchanged.
    if (row < m_job.firstDataRow) return;
    m_job.selectedRow = row;
    mark(true);
    generateMessage(row);
}

// Clears the old mark only if the model still shows that row, then marks the selected row when it
// is a data row. m_job.markedRow follows only a new mark.
void TmainForm::mark(bool markSelected) {
    const auto& grid = m_job.mailingGrid;
    // The grid may have been replaced since the row was marked: only rows it still has change.
    if (m_job.markedRow > 0 && merge::isDataRow(grid, m_job.markedRow) && gridModel->markedRow() == m_job.markedRow)
        gridModel->setMarkedRow(0);
    if (markSelected && m_job.selectedRow >= m_job.firstDataRow && merge::isDataRow(grid, m_job.selectedRow)) {
        gridModel->setMarkedRow(m_job.selectedRow);
        m_job.markedRow = m_job.selectedRow;
    }
}

void TmainForm::ProfGridButtonClicked(int col, int row) {
    // Acts only on grid row 0, the headings, and only on data columns of the grid.
    if (row != 0 || col < m_job.firstDataCol || col >= m_job.mailingGrid.columnCount()) return;
    QTextDocument* doc = templateMemo->document();
    const int s = templateMemo->textCursor().selectionStart();
    const QTextBlock block = doc->findBlock(s);
    // The visual line of the insertion point, counting wrapped lines. It is used as the scroll
    // position, which a QPlainTextEdit counts in lines.
    int line = block.firstLineNumber();
    if (block.layout()) {
        const QTextLine textLine = block.layout()->lineForTextPosition(s - block.position());
        if (textLine.isValid()) line += textLine.lineNumber();
    }
    const QString heading = toQ(m_job.mailingGrid.cell(col, 0));
    QTextCursor insert(doc);
    insert.setPosition(s);
    // The token goes in at the selection start and the selected text stays. Worked example:
    // heading Name at position 10 inserts {{Name}}, eight characters.
    insert.insertText(QStringLiteral("{{") + heading + QStringLiteral("}}"));

    mainPageControl->setCurrentWidget(messageTabSheet);
    templateMemo->setFocus();
    QTextCursor caret = templateMemo->textCursor();
    // Lands after the closing braces: 10 + 4 + 4 = 18 in the example. QString sizes count UTF-16
    // units, as cursor positions do.
    caret.setPosition(s + static_cast<int>(heading.size()) + 4);
    templateMemo->setTextCursor(caret);
    templateMemo->verticalScrollBar()->setValue(line);
    // The preview follows the template to the line just scrolled to.
    syncPreviewScroll();
}

// ---- message generation ---------------------------------------------------------------------

void TmainForm::generateMessage(int row) {
    if (!merge::isDataRow(m_job.mailingGrid, row)) return;
    showGeneratedMessage(m_session.generateMessage(templateText(), row));
    showRowSubject(row);
}

void TmainForm::showRowSubject(int row) {
    // A separate subject line appears only when the subject holds a {{ token; a fixed subject
    // needs none.
    const bool own = m_job.subject.find("{{") != std::string::npos && merge::isDataRow(m_job.mailingGrid, row);
    if (own) autoSubjectLabel->setText(QStringLiteral("Subject: ") + toQ(m_session.rowSubject(row)));
    autoSubjectLabel->setVisible(own);
}

void TmainForm::showGeneratedMessage(const std::string& message) {
    setPaneText(AutoMemo, message);
    syncPreviewScroll();
}

// Gives the preview the template's scroll value. Worked example: template at 40 and preview at 35
// gives d = 5, so the preview moves to 40. QScrollBar clamps the value to the preview's range.
void TmainForm::syncPreviewScroll() {
    if (!m_settings.trackTemplate) return;
    QScrollBar* t = templateMemo->verticalScrollBar();
    QScrollBar* g = AutoMemo->verticalScrollBar();
    const int d = t->value() - g->value();
    g->setValue(g->value() + d);
}

// ---- command states -------------------------------------------------------------------------

void TmainForm::refreshCommandStates() {
    copyTemplateButton->setEnabled(!templateMemo->document()->isEmpty());
    // Save and copy of the grid need the grid to hold data.
    const bool data = merge::holdsData(m_job.mailingGrid);
    saveFileButton->setEnabled(data);
    copyGridButton->setEnabled(data);
}

void TmainForm::viewLogClick() {
    auto* browser = m_windows.logTreeForm;
    if (!browser) return;
    // The log being written, not the one viewed last; before any log is chosen, the last one.
    const std::string path = m_settings.currentLogFile.empty() ? m_settings.lastLogFile : m_settings.currentLogFile;
    if (!path.empty() && text::fileExists(path)) {
        try {
            // A log that fails to open is reported, and the browser still opens below.
            browser->openLog(path);
        } catch (const Error& e) {
            prompter().error("", "unable to open the last log file " + path + ": " + e.what());
        }
    }
    browser->exec();
}

void TmainForm::showPasted(const browser::PasteResult& result) {
    const session::JobChange change = m_session.jobPasted(result);
    if (result.senderRead) showSender();
    applyFileResult(change, false);
    // The Email menu and Send are enabled only when the paste allows sending and an address column
    // is set. Otherwise they keep their state.
    if (result.sendEnabled && m_job.addressCol >= 0) {
        emailMenu->setEnabled(true);
        setSendEnabled(true);
    }
}

void TmainForm::clipboardChanged() {
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    // A missing MIME object counts as no text, leaving both paste commands disabled.
    const bool text = mime && mime->hasText();
    pasteGridButton->setEnabled(text);
    pasteTemplateButton->setEnabled(text);
}

} // namespace quillory::ui
