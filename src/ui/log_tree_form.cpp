// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/log_tree_form.h"

#include "browser/log_columns.h"
#include "browser/log_export.h"
#include "browser/mailing_preview.h"
#include "log/file_lock.h"
#include "merge/user_message.h"
#include "send/do_not_mail.h"
#include "browser/paste_back.h"
#include "text/error.h"
#include "text/file_io.h"
#include "text/path_text.h"
#include "ui/artwork.h"
#include "ui/busy_cursor.h"
#include "ui/log_check.h"
#include "ui/paste_target.h"
#include "ui/qtext.h"
#include "ui/search_bar.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QSplitter>
#include <QStyle>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>
#include <functional>
#include <string>

namespace quillory::ui {

using browser::NodeKind;
using browser::ViewMode;

namespace {

// Makes an action owned by parent and named so it can be found by object name. The caption, with
// its '&' mnemonic markers removed, becomes both the tooltip and the status tip; for example
// "&Open..." gives "Open...".
QAction* makeAction(QObject* parent, const char* name, const QString& caption, bool checkable = false) {
    auto* a = new QAction(caption, parent);
    a->setObjectName(QString::fromLatin1(name));
    QString plain = caption;
    plain.remove(QLatin1Char('&'));
    a->setToolTip(plain);
    a->setStatusTip(plain);
    a->setCheckable(checkable);
    return a;
}

// Both font size spin boxes, on the toolbar and in the Options menu, are made here. They share the
// 8 to 14 range, and fontSizedxBarSpinEditButtonClick clamps to the same range.
QSpinBox* makeFontSizeSpin(QWidget* parent, const char* name) {
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(QString::fromLatin1(name));
    spin->setRange(8, 14);
    spin->setToolTip(QStringLiteral("Font size"));
    spin->setMinimumWidth(43);
    return spin;
}

// Toolbar glyphs of the browser, drawn like the main window's.
QIcon browserIcon(const char* name) {
    // Draws on a transparent 24 by 24 pixmap. Any name not handled below returns commandIcon's
    // glyph before p.end() is reached; the painter then stops painting in its destructor.
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(40, 60, 90);
    p.setPen(QPen(ink, 1.4));
    const std::string n = name;
    // Both level glyphs draw three bulleted lines. The level2 glyph adds three blue lines, shifted
    // right and down so they sit between and below the first three.
    if (n == "level1" || n == "level2") {
        p.drawLine(6, 5, 18, 5);
        p.drawLine(6, 11, 18, 11);
        p.drawLine(6, 17, 18, 17);
        if (n == "level2") {
            p.setPen(QPen(QColor(0, 120, 200), 1.4));
            p.drawLine(10, 8, 20, 8);
            p.drawLine(10, 14, 20, 14);
            p.drawLine(10, 20, 20, 20);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawEllipse(QRectF(2, 3.5, 3, 3));
        p.drawEllipse(QRectF(2, 9.5, 3, 3));
        p.drawEllipse(QRectF(2, 15.5, 3, 3));
    } else if (n == "showFailed") {
        // The status glyphs reuse the tree model's row images at 20 pixels, placed 2 pixels in so
        // they are centred in the 24 pixel square. Toolbar buttons and tree rows therefore look
        // alike.
        p.drawPixmap(2, 2, LogTreeModel::image(RED_BUTTON, 20));
    } else if (n == "showNotSent") {
        p.drawPixmap(2, 2, LogTreeModel::image(GRAY_BUTTON, 20));
    } else if (n == "showTest") {
        p.drawPixmap(2, 2, LogTreeModel::image(GREEN_BUTTON_TEST, 20));
    } else if (n == "sort") {
        // Draws an A above a Z, with a downward arrow to their right.
        p.setFont(QFont(QStringLiteral("Arial"), 7, QFont::Bold));
        p.drawText(QRect(1, 1, 12, 11), Qt::AlignCenter, QStringLiteral("A"));
        p.drawText(QRect(1, 12, 12, 11), Qt::AlignCenter, QStringLiteral("Z"));
        p.drawLine(QPointF(18, 3), QPointF(18, 20));
        p.drawLine(QPointF(18, 20), QPointF(15, 16));
        p.drawLine(QPointF(18, 20), QPointF(21, 16));
    } else if (n == "byDate") {
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(3, 4, 18, 17), 2, 2);
        p.setBrush(QColor(200, 60, 60));
        p.drawRect(QRectF(3, 4, 18, 5));
        p.setPen(QPen(ink, 1));
        // Draws a grid of points at x 6, 10, 14, 18 and y 12, 15, 18, which gives 12 dots under
        // the red band of the calendar page.
        for (int x = 6; x <= 18; x += 4)
            for (int y = 12; y <= 18; y += 3)
                p.drawPoint(x, y);
    } else if (n == "byRecipient") {
        p.setBrush(QColor(220, 235, 250));
        p.drawEllipse(QRectF(8, 3, 8, 8));
        // Chord angles are in sixteenths of a degree, so 0 to 180 * 16 draws the upper half of the
        // circle below the head.
        p.drawChord(QRectF(4, 12, 16, 16), 0, 180 * 16);
    } else {
        return commandIcon(QString::fromLatin1(name));
    }
    p.end();
    return QIcon(pm);
}

// Sets the number of search criterion rows. createSearchPanel, layoutCriterionRows and the height
// of the rows host all count by this value.
constexpr int criterionRowCount = 5;

} // namespace

// The construction steps run in a fixed order. The model must exist before createPanes gives it to
// the tree view. The actions must exist before the menus, the toolbar and connectActions refer to
// them. applySettings comes last because it touches widgets that all of the earlier steps create.
TlogTreeForm::TlogTreeForm(QWidget* parent, const AppContext& context, app::Settings& settings,
                           PasteTarget& pasteTarget, log::TlogWriter& writer)
    : QDialog(parent, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), m_context(context), m_writer(writer),
      m_pasteTarget(pasteTarget), m_settings(settings), m_levelColumns(browser::levelColumnsOf(settings)) {
    setObjectName(QStringLiteral("TlogTreeForm"));
    // The window keeps the no-log caption until finishOpen shows a log's path.
    setWindowTitle(QString::fromLatin1(noLogCaption));
    setSizeGripEnabled(true);
    // The model is built on the browser and the level column choices, and it is parented to the
    // dialog.
    m_model = new LogTreeModel(m_browser, m_levelColumns, this);

    createActions();
    createMenus();
    createToolBar();
    connectActions();
    createPanes();
    createSearchPanel();
    applySettings();
}

// Pushes the stored settings into widgets that already exist, so it must run after every create
// step.
void TlogTreeForm::applySettings() {
    // Only the two-tier tree is offered; the items of a third tier stay hidden.
    for (QAction* a :
         {level3dxBarButton, threeTierdxBarLargeButton, twoTierdxBarLargeButton, openLevel3dxBarButton,
          DateVisibledxBarButton, timeVisibledxBarButton, AttachmentsVisibledxBarButton, senderVisibledxBarButton})
        a->setVisible(false);
    // The loop starts at DateColumn because the tree column has no level button; both button
    // arrays are indexed by column number.
    for (int c = DateColumn; c < LogColumnCount; ++c) {
        mailingLevelButtons[static_cast<std::size_t>(c)]->setChecked(
            m_levelColumns.mailing[static_cast<std::size_t>(c)]);
        recipientLevelButtons[static_cast<std::size_t>(c)]->setChecked(
            m_levelColumns.recipient[static_cast<std::size_t>(c)]);
    }

    // The recent-file entries are appended to the end of the File menu, below Close.
    rebuildRecentList();
    (m_settings.fileOpen == 1 ? ViewByRecipientdxBarLargeButton : ViewByDatedxBarLargeButton)->setChecked(true);

    // The stored geometry is applied as it is, with no check against the screens now present.
    setGeometry(m_settings.treeFormLeft, m_settings.treeFormTop, m_settings.treeFormWidth, m_settings.treeFormHeight);
    // Besides the fonts, this sets both spin boxes and lays out the criterion rows. It widens
    // columns only when the model has rows, so the stored widths set below are not affected at
    // construction.
    fontSizedxBarSpinEditButtonClick(m_settings.logFontSize);

    // The right pane gets what is left of the stored form width after the left pane and the 2
    // pixel handle, and at least 100. For example, a form 900 wide with a left pane of 300 gives
    // {300, 598}.
    Splitter2->setSizes(
        {m_settings.leftHostPanelWidth, std::max(100, m_settings.treeFormWidth - m_settings.leftHostPanelWidth - 2)});

    DateVisibledxBarButton->setChecked(m_settings.showDate);
    timeVisibledxBarButton->setChecked(m_settings.showTime);
    AttachmentsVisibledxBarButton->setChecked(m_settings.showAttachments);
    senderVisibledxBarButton->setChecked(m_settings.showSender);
    VST->setColumnHidden(DateColumn, !m_settings.showDate);
    VST->setColumnHidden(TimeColumn, !m_settings.showTime);
    VST->setColumnHidden(AttachmentsColumn, !m_settings.showAttachments);
    VST->setColumnHidden(SenderColumn, !m_settings.showSender);
    // The fifth stored width has always been the Subject column's; Sender's is not kept.
    const int widths[] = {m_settings.treeColWidth, m_settings.dateColWidth, m_settings.timeColWidth,
                          m_settings.attachmentsColWidth, m_settings.senderColWidth};
    // The five stored widths go to columns 0 to 4 in the order of the widths array.
    for (int c = 0; c < 5; ++c)
        VST->setColumnWidth(c, widths[c]);
    // No log is open yet, so the buttons take the empty tree's state.
    syncButtons();
}

TlogTreeForm::~TlogTreeForm() {
    // Background work is cancelled first, because its finishing step would otherwise call into the
    // model and view that are taken apart below.
    m_work.cancel();
    // The child widgets outlive the members: the view must not ask for rows of a tree that has gone.
    VST->setModel(nullptr);
    // The model is deleted here, after the view lets go of it, rather than later among the
    // dialog's children.
    delete m_model;
}

// Only makes the actions and their groups; connectActions wires them. Commands that need an open
// log or a focused row start disabled, and afterTreeChange, VSTFocusChanged and syncWorkControls
// enable them.
void TlogTreeForm::createActions() {
    openFiledxBarLargeButton = makeAction(this, "openFiledxBarLargeButton", QStringLiteral("&Open..."));
    openFiledxBarLargeButton->setIcon(commandIcon(QStringLiteral("openFile")));
    saveIntactMailingsButton =
        makeAction(this, "saveIntactMailingsButton", QStringLiteral("Save &intact mailings as..."));
    saveIntactMailingsButton->setEnabled(false);
    closeButton = makeAction(this, "closeButton", QStringLiteral("&Close"));
    closeButton->setShortcut(QKeySequence::Close);
    findButton = makeAction(this, "findButton", QStringLiteral("&Find..."));
    findButton->setShortcut(QKeySequence::Find);
    exportCsvButton = makeAction(this, "exportCsvButton", QStringLiteral("&Export shown rows as CSV..."));
    exportCsvButton->setEnabled(false);
    checkBouncesButton = makeAction(this, "checkBouncesButton", QStringLiteral("Check for &bounces..."));
    checkBouncesButton->setEnabled(false);
    copyAddressesButton = makeAction(this, "copyAddressesButton", QStringLiteral("&Copy addresses"));
    copyAddressesButton->setShortcut(QKeySequence::Copy);
    copyAddressesButton->setEnabled(false);
    doNotMailAgainButton = makeAction(this, "doNotMailAgainButton", QStringLiteral("Do &not mail again"));
    doNotMailAgainButton->setEnabled(false);
    pasteTemplatedxBarLargeButton =
        makeAction(this, "pasteTemplatedxBarLargeButton", QStringLiteral("Paste &template"));
    pasteTemplatedxBarLargeButton->setIcon(commandIcon(QStringLiteral("pasteTemplate")));
    pasteGriddxBarLargeButton = makeAction(this, "pasteGriddxBarLargeButton", QStringLiteral("Paste &grid"));
    pasteGriddxBarLargeButton->setIcon(commandIcon(QStringLiteral("pasteGrid")));
    PasteAlldxBarLargeButton = makeAction(this, "PasteAlldxBarLargeButton", QStringLiteral("Paste &all"));
    PasteAlldxBarLargeButton->setIcon(commandIcon(QStringLiteral("pasteAll")));
    pasteUnsentRowsButton = makeAction(this, "pasteUnsentRowsButton", QStringLiteral("Paste &unsent rows"));
    // All four paste commands wait for a focused leaf; VSTFocusChanged enables them when the paste
    // target allows pasting.
    for (QAction* a :
         {pasteTemplatedxBarLargeButton, pasteGriddxBarLargeButton, PasteAlldxBarLargeButton, pasteUnsentRowsButton})
        a->setEnabled(false);

    ViewByDatedxBarLargeButton = makeAction(this, "ViewByDatedxBarLargeButton", QStringLiteral("View by &date"), true);
    ViewByDatedxBarLargeButton->setIcon(browserIcon("byDate"));
    ViewByRecipientdxBarLargeButton =
        makeAction(this, "ViewByRecipientdxBarLargeButton", QStringLiteral("View by &recipient"), true);
    ViewByRecipientdxBarLargeButton->setIcon(browserIcon("byRecipient"));
    // The exclusive group keeps exactly one of the two view actions checked; syncButtons checks
    // the one that matches the tree shown.
    m_viewGroup = new QActionGroup(this);
    m_viewGroup->addAction(ViewByDatedxBarLargeButton);
    m_viewGroup->addAction(ViewByRecipientdxBarLargeButton);

    level1dxBarButton = makeAction(this, "level1dxBarButton", QStringLiteral("Level &1"), true);
    level1dxBarButton->setData(1);
    level1dxBarButton->setIcon(browserIcon("level1"));
    level2dxBarButton = makeAction(this, "level2dxBarButton", QStringLiteral("Level &2"), true);
    level2dxBarButton->setData(2);
    level2dxBarButton->setIcon(browserIcon("level2"));
    level3dxBarButton = makeAction(this, "level3dxBarButton", QStringLiteral("Level 3"), true);
    level3dxBarButton->setData(3);
    m_levelGroup = new QActionGroup(this);
    // ExclusiveOptional lets a level button be unchecked with none left checked, which syncButtons
    // needs when the tree reports no pressed level.
    m_levelGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    for (QAction* a : {level1dxBarButton, level2dxBarButton, level3dxBarButton})
        m_levelGroup->addAction(a);

    showFaileddxBarButton = makeAction(this, "showFaileddxBarButton", QStringLiteral("Show &failed"), true);
    showFaileddxBarButton->setData(10);
    showFaileddxBarButton->setIcon(browserIcon("showFailed"));
    // Rows logged as not sent: rows not selected, never reached, or whose outcome was unknown.
    showNotSelecteddxBarButton = makeAction(this, "showNotSelecteddxBarButton", QStringLiteral("Show &not sent"), true);
    showNotSelecteddxBarButton->setData(11);
    showNotSelecteddxBarButton->setIcon(browserIcon("showNotSent"));
    showTestdxBarButton = makeAction(this, "showTestdxBarButton", QStringLiteral("Show &test"), true);
    showTestdxBarButton->setData(12);
    showTestdxBarButton->setIcon(browserIcon("showTest"));
    threeTierdxBarLargeButton = makeAction(this, "threeTierdxBarLargeButton", QStringLiteral("Three tier"));
    twoTierdxBarLargeButton = makeAction(this, "twoTierdxBarLargeButton", QStringLiteral("Two tier"));
    DateVisibledxBarButton = makeAction(this, "DateVisibledxBarButton", QStringLiteral("Date"), true);
    timeVisibledxBarButton = makeAction(this, "timeVisibledxBarButton", QStringLiteral("Time"), true);
    AttachmentsVisibledxBarButton =
        makeAction(this, "AttachmentsVisibledxBarButton", QStringLiteral("Attachments"), true);
    senderVisibledxBarButton = makeAction(this, "senderVisibledxBarButton", QStringLiteral("Sender"), true);

    openByDatedxBarButton = makeAction(this, "openByDatedxBarButton", QStringLiteral("Open by &date"), true);
    openByRecipientdxBarButton =
        makeAction(this, "openByRecipientdxBarButton", QStringLiteral("Open by &recipient"), true);
    // These two choices only set which view the next opening builds, through fileOpen; they do not
    // change the view shown now.
    auto* openByGroup = new QActionGroup(this);
    openByGroup->addAction(openByDatedxBarButton);
    openByGroup->addAction(openByRecipientdxBarButton);
    sortByRecipientdxBarButton =
        makeAction(this, "sortByRecipientdxBarButton", QStringLiteral("&Sort by recipient"), true);
    sortByRecipientdxBarButton->setIcon(browserIcon("sort"));
    openLevel1dxBarButton = makeAction(this, "openLevel1dxBarButton", QStringLiteral("Open at level &1"), true);
    openLevel1dxBarButton->setData(1);
    openLevel2dxBarButton = makeAction(this, "openLevel2dxBarButton", QStringLiteral("Open at level &2"), true);
    openLevel2dxBarButton->setData(2);
    openLevel3dxBarButton = makeAction(this, "openLevel3dxBarButton", QStringLiteral("Open at level 3"), true);
    openLevel3dxBarButton->setData(3);
    // The data value of each open-level action (1, 2 or 3) is what openLevel1dxBarButtonClick
    // stores as fileOpenLevel.
    auto* openLevelGroup = new QActionGroup(this);
    for (QAction* a : {openLevel1dxBarButton, openLevel2dxBarButton, openLevel3dxBarButton})
        openLevelGroup->addAction(a);

    // The captions are indexed by column number, so their order must follow the column
    // enumeration. The loop starts at DateColumn, so entries before it are never read.
    static const char* const columnCaptions[] = {"", "&Date", "&Time", "&Attachments", "&Subject", "S&ender"};
    for (int c = DateColumn; c < LogColumnCount; ++c) {
        const QString caption = QString::fromLatin1(columnCaptions[c]);
        // The column number makes the object names unique; for example, column 3 gives
        // mailingLevelButton3 and recipientLevelButton3.
        const std::string number = std::to_string(c);
        mailingLevelButtons[static_cast<std::size_t>(c)] =
            makeAction(this, ("mailingLevelButton" + number).c_str(), caption, true);
        recipientLevelButtons[static_cast<std::size_t>(c)] =
            makeAction(this, ("recipientLevelButton" + number).c_str(), caption, true);
    }
}

void TlogTreeForm::createMenus() {
    mainMenuBar = new QMenuBar(this);
    mainMenuBar->setObjectName(QStringLiteral("Main"));
    // The owner is either the menu bar or a menu. Anything that is not a QMenuBar is cast to QMenu
    // without a check, so only these two kinds may be passed.
    const auto addMenu = [](QWidget* owner, const char* name, const QString& caption) {
        QMenu* menu = nullptr;
        if (auto* bar = qobject_cast<QMenuBar*>(owner))
            menu = bar->addMenu(caption);
        else
            menu = static_cast<QMenu*>(owner)->addMenu(caption);
        menu->setObjectName(QString::fromLatin1(name));
        return menu;
    };
    fileMenu = addMenu(mainMenuBar, "fileMenu", QStringLiteral("&File"));
    fileMenu->addAction(openFiledxBarLargeButton);
    fileMenu->addAction(saveIntactMailingsButton);
    fileMenu->addAction(exportCsvButton);
    fileMenu->addAction(checkBouncesButton);
    fileMenu->addSeparator();
    fileMenu->addAction(closeButton);
    editMenu = addMenu(mainMenuBar, "editMenu", QStringLiteral("&Edit"));
    editMenu->addActions(
        {pasteTemplatedxBarLargeButton, pasteGriddxBarLargeButton, PasteAlldxBarLargeButton, pasteUnsentRowsButton});
    editMenu->addSeparator();
    editMenu->addAction(copyAddressesButton);
    editMenu->addAction(doNotMailAgainButton);
    editMenu->addAction(findButton);
    ViewdxBarSubItem = addMenu(mainMenuBar, "ViewdxBarSubItem", QStringLiteral("&View"));
    ViewdxBarSubItem->addActions({ViewByDatedxBarLargeButton, ViewByRecipientdxBarLargeButton});
    ViewdxBarSubItem->addSeparator();
    ViewdxBarSubItem->addActions({level1dxBarButton, level2dxBarButton, level3dxBarButton});
    ViewdxBarSubItem->addSeparator();
    ViewdxBarSubItem->addActions({showFaileddxBarButton, showNotSelecteddxBarButton, showTestdxBarButton});
    ViewdxBarSubItem->addSeparator();
    // These submenus hold the per-level column choices. ViewdxBarSubItemPopup enables only the one
    // that fits the current view.
    MailingLeveldxBarSubItem = addMenu(ViewdxBarSubItem, "MailingLeveldxBarSubItem", QStringLiteral("&Mailing level"));
    recipientLeveldxBarSubItem =
        addMenu(ViewdxBarSubItem, "recipientLeveldxBarSubItem", QStringLiteral("Recipient &level"));
    for (int c = DateColumn; c < LogColumnCount; ++c) {
        MailingLeveldxBarSubItem->addAction(mailingLevelButtons[static_cast<std::size_t>(c)]);
        recipientLeveldxBarSubItem->addAction(recipientLevelButtons[static_cast<std::size_t>(c)]);
    }
    // The three-tier and column-visibility items are added here but hidden by applySettings.
    ViewdxBarSubItem->addActions({threeTierdxBarLargeButton, twoTierdxBarLargeButton, DateVisibledxBarButton,
                                  timeVisibledxBarButton, AttachmentsVisibledxBarButton, senderVisibledxBarButton});

    optionsMenu = addMenu(mainMenuBar, "optionsMenu", QStringLiteral("&Options"));
    // The Options menu hosts a second spin box through a QWidgetAction. The two spin boxes are
    // kept in step by fontSizedxBarSpinEditButtonClick.
    fontSizeMenuSpinEdit = makeFontSizeSpin(this, "fontSizeMenuSpinEdit");
    {
        auto* host = new QWidget(this);
        auto* row = new QHBoxLayout(host);
        row->setContentsMargins(8, 2, 8, 2);
        row->addWidget(new QLabel(QStringLiteral("Font size"), host));
        row->addWidget(fontSizeMenuSpinEdit);
        auto* item = new QWidgetAction(this);
        item->setDefaultWidget(host);
        optionsMenu->addAction(item);
    }
    optionsMenu->addSeparator();
    optionsMenu->addActions({openByDatedxBarButton, openByRecipientdxBarButton});
    optionsMenu->addSeparator();
    optionsMenu->addAction(sortByRecipientdxBarButton);
    optionsMenu->addSeparator();
    optionsMenu->addActions({openLevel1dxBarButton, openLevel2dxBarButton, openLevel3dxBarButton});
}

// The toolbar carries no level 3 button and no hidden column items; only level 1 and 2 are
// offered.
void TlogTreeForm::createToolBar() {
    customToolBar = new QToolBar(QStringLiteral("Custom 1"), this);
    customToolBar->setObjectName(QStringLiteral("Custom 1"));
    customToolBar->setMovable(false);
    customToolBar->setFloatable(false);
    customToolBar->setIconSize(QSize(20, 20));
    customToolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    customToolBar->addActions({level1dxBarButton, level2dxBarButton});
    customToolBar->addSeparator();
    customToolBar->addActions({showFaileddxBarButton, showNotSelecteddxBarButton, showTestdxBarButton});
    customToolBar->addSeparator();
    customToolBar->addAction(sortByRecipientdxBarButton);
    customToolBar->addSeparator();
    customToolBar->addActions({ViewByDatedxBarLargeButton, ViewByRecipientdxBarLargeButton});
    customToolBar->addSeparator();
    customToolBar->addActions({pasteTemplatedxBarLargeButton, pasteGriddxBarLargeButton, PasteAlldxBarLargeButton});
    customToolBar->addSeparator();
    customToolBar->addWidget(new QLabel(QStringLiteral(" Font size "), customToolBar));
    fontSizedxBarSpinEdit = makeFontSizeSpin(this, "fontSizedxBarSpinEdit");
    customToolBar->addWidget(fontSizedxBarSpinEdit);
}

// Wires actions and spin boxes to their handlers. Every handler that replaces or filters the tree
// goes through changeTree, so focus, preview and model stay consistent.
void TlogTreeForm::connectActions() {
    connect(openFiledxBarLargeButton, &QAction::triggered, this, &TlogTreeForm::openFiledxBarLargeButtonClick);
    connect(saveIntactMailingsButton, &QAction::triggered, this, &TlogTreeForm::saveIntactMailingsClick);
    connect(closeButton, &QAction::triggered, this, &QWidget::close);
    connect(exportCsvButton, &QAction::triggered, this, &TlogTreeForm::exportCsvClick);
    connect(checkBouncesButton, &QAction::triggered, this, &TlogTreeForm::checkBouncesClick);
    connect(copyAddressesButton, &QAction::triggered, this, &TlogTreeForm::copyAddressesClick);
    connect(doNotMailAgainButton, &QAction::triggered, this, &TlogTreeForm::doNotMailAgainClick);
    // Find opens the search panel, or keeps it open, and puts the cursor in the first criterion's
    // text field.
    connect(findButton, &QAction::triggered, this, [this] {
        setSearchMode(true);
        criterionRows[0].text->setFocus();
    });
    connect(pasteTemplatedxBarLargeButton, &QAction::triggered, this,
            &TlogTreeForm::pasteTemplatedxBarLargeButtonClick);
    connect(pasteGriddxBarLargeButton, &QAction::triggered, this, &TlogTreeForm::pasteGriddxBarLargeButtonClick);
    connect(PasteAlldxBarLargeButton, &QAction::triggered, this, &TlogTreeForm::PasteAlldxBarLargeButtonClick);
    connect(pasteUnsentRowsButton, &QAction::triggered, this, &TlogTreeForm::pasteUnsentRowsClick);
    connect(ViewByDatedxBarLargeButton, &QAction::triggered, this, &TlogTreeForm::viewByDateClick);
    connect(ViewByRecipientdxBarLargeButton, &QAction::triggered, this, &TlogTreeForm::viewByRecipientClick);
    connect(level1dxBarButton, &QAction::triggered, this, [this] { levelClick(1); });
    connect(level2dxBarButton, &QAction::triggered, this, [this] { levelClick(2); });
    connect(showFaileddxBarButton, &QAction::triggered, this, &TlogTreeForm::showFailedClick);
    connect(showTestdxBarButton, &QAction::triggered, this, &TlogTreeForm::showTestClick);
    // Showing or hiding not-sent rows changes the visible rows, so it goes through changeTree like
    // the other filters.
    connect(showNotSelecteddxBarButton, &QAction::triggered, this,
            [this](bool on) { changeTree([&] { m_browser.setShowNotSelected(on); }); });
    connect(sortByRecipientdxBarButton, &QAction::triggered, this, &TlogTreeForm::sortByRecipientClick);
    connect(openByDatedxBarButton, &QAction::triggered, this, &TlogTreeForm::openByDatedxBarButtonClick);
    connect(openByRecipientdxBarButton, &QAction::triggered, this, &TlogTreeForm::openByRecipientdxBarButtonClick);
    for (QAction* a : {openLevel1dxBarButton, openLevel2dxBarButton, openLevel3dxBarButton})
        connect(a, &QAction::triggered, this, [this, a] { openLevel1dxBarButtonClick(a->data().toInt()); });
    // The level submenus are enabled afresh each time the View menu opens, to fit the view shown
    // at that moment.
    connect(ViewdxBarSubItem, &QMenu::aboutToShow, this, &TlogTreeForm::ViewdxBarSubItemPopup);
    for (int c = DateColumn; c < LogColumnCount; ++c) {
        // The row number c is captured by value, so each button updates its own column of the
        // mailing or recipient choices.
        connect(mailingLevelButtons[static_cast<std::size_t>(c)], &QAction::triggered, this,
                [this, c](bool on) { levelColumnClick(true, c, on); });
        connect(recipientLevelButtons[static_cast<std::size_t>(c)], &QAction::triggered, this,
                [this, c](bool on) { levelColumnClick(false, c, on); });
    }
    // Values set by the program are signal-blocked. The comparison also skips a value that is
    // already in effect, so both spin boxes can share this handler without a second pass.
    for (QSpinBox* spin : {fontSizedxBarSpinEdit, fontSizeMenuSpinEdit})
        connect(spin, &QSpinBox::valueChanged, this, [this](int v) {
            if (v != m_fontSize) fontSizedxBarSpinEditButtonClick(v);
        });
}

// Builds the panes. The menu bar and toolbar sit above Splitter2. On the left of Splitter2 are the
// search bar, Splitter3 (search panel above the tree) and the work panel; on the right, Splitter1
// holds the header browser above the message text.
void TlogTreeForm::createPanes() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->setMenuBar(mainMenuBar);
    outer->addWidget(customToolBar);

    Splitter2 = new QSplitter(Qt::Horizontal, this);
    Splitter2->setObjectName(QStringLiteral("Splitter2"));
    Splitter2->setHandleWidth(2);
    Splitter2->setChildrenCollapsible(false);
    outer->addWidget(Splitter2, 1);

    leftHostPanel = new QWidget(Splitter2);
    leftHostPanel->setObjectName(QStringLiteral("leftHostPanel"));
    auto* left = new QVBoxLayout(leftHostPanel);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(0);
    searchBarNixPanel = new SearchBar(leftHostPanel);
    // Clicking the search bar opens or closes the search panel, depending on the browser's current
    // search mode.
    searchBarNixPanel->clicked = [this] { setSearchMode(!m_browser.searchMode()); };
    left->addWidget(searchBarNixPanel);

    Splitter3 = new QSplitter(Qt::Vertical, leftHostPanel);
    Splitter3->setObjectName(QStringLiteral("Splitter3"));
    Splitter3->setHandleWidth(2);
    Splitter3->setChildrenCollapsible(false);
    left->addWidget(Splitter3, 1);
    // Long work shows how far it got under the tree, which stays in use meanwhile.
    workPanel = new QWidget(leftHostPanel);
    workPanel->setObjectName(QStringLiteral("workPanel"));
    auto* work = new QHBoxLayout(workPanel);
    work->setContentsMargins(4, 2, 4, 2);
    workLabel = new QLabel(workPanel);
    workLabel->setObjectName(QStringLiteral("workLabel"));
    workProgressBar = new QProgressBar(workPanel);
    workProgressBar->setObjectName(QStringLiteral("workProgressBar"));
    // The range matches the permille values that runTreeWork passes to the progress bar.
    workProgressBar->setRange(0, 1000);
    workProgressBar->setTextVisible(false);
    workCancelButton = new QPushButton(QStringLiteral("Cancel"), workPanel);
    workCancelButton->setObjectName(QStringLiteral("workCancelButton"));
    workCancelButton->setAutoDefault(false);
    work->addWidget(workLabel);
    work->addWidget(workProgressBar, 1);
    work->addWidget(workCancelButton);
    workPanel->hide();
    left->addWidget(workPanel);
    connect(workCancelButton, &QPushButton::clicked, this, [this] { cancelTreeWork(); });
    // Work that ends within this long flashes nothing.
    m_workShowDelay = new QTimer(this);
    m_workShowDelay->setSingleShot(true);
    m_workShowDelay->setInterval(300);
    // If the work ended before the delay ran out, nothing is shown. m_progressShown counts how
    // often the panel actually appeared.
    connect(m_workShowDelay, &QTimer::timeout, this, [this] {
        if (!m_work.running()) return;
        workPanel->show();
        ++m_progressShown;
    });
    searchPanel = new QWidget(Splitter3);
    searchPanel->setObjectName(QStringLiteral("searchPanel"));
    searchPanel->hide();
    // The filter relays out the search buttons whenever the panel is resized.
    searchPanel->installEventFilter(this);

    VST = new QTreeView(Splitter3);
    VST->setObjectName(QStringLiteral("VST"));
    VST->setMinimumWidth(100);
    // Uniform heights let the view place rows without asking each row for its size.
    VST->setUniformRowHeights(true);
    VST->setModel(m_model);
    // Shift and Ctrl pick several rows, whose addresses Copy takes.
    VST->setSelectionMode(QAbstractItemView::ExtendedSelection);
    VST->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The rows are read-only; the model is never asked to edit.
    VST->setEditTriggers(QAbstractItemView::NoEditTriggers);
    VST->setIconSize(QSize(16, 16));
    VST->header()->setStretchLastSection(false);
    VST->header()->setSectionsMovable(false);
    VST->header()->setSectionsClickable(true);
    connect(VST->header(), &QHeaderView::sectionClicked, this, &TlogTreeForm::headingClick);
    // The label is a child of the tree and covers its viewport. It ignores the mouse so clicks
    // still reach the view beneath it.
    noMatchLabel = new QLabel(QStringLiteral("No message matches"), VST);
    noMatchLabel->setObjectName(QStringLiteral("noMatchLabel"));
    noMatchLabel->setAlignment(Qt::AlignCenter);
    noMatchLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    noMatchLabel->hide();
    // The filter on the tree takes the Copy key and keeps the no-match label sized to the
    // viewport.
    VST->installEventFilter(this);
    // Index 1 of Splitter3 is the tree, which takes all the extra height; the search panel keeps
    // its own.
    Splitter3->setStretchFactor(1, 1);

    Panel1 = new QWidget(Splitter2);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    auto* right = new QVBoxLayout(Panel1);
    right->setContentsMargins(0, 0, 0, 0);
    Splitter1 = new QSplitter(Qt::Vertical, Panel1);
    Splitter1->setObjectName(QStringLiteral("Splitter1"));
    Splitter1->setHandleWidth(3);
    Splitter1->setChildrenCollapsible(false);
    right->addWidget(Splitter1);
    ProfDHTMLEdit = new QTextBrowser(Splitter1);
    ProfDHTMLEdit->setObjectName(QStringLiteral("ProfDHTMLEdit"));
    ProfDHTMLEdit->setOpenLinks(false);
    messageMemo = new QPlainTextEdit(Splitter1);
    messageMemo->setObjectName(QStringLiteral("messageMemo"));
    messageMemo->setReadOnly(true);
    Splitter1->setStretchFactor(1, 1);
    Splitter2->setStretchFactor(1, 1);

    // A change of the current row drives the preview panes and the paste commands through
    // VSTFocusChanged.
    connect(VST->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { VSTFocusChanged(current); });
    connect(VST->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] {
                copyAddressesButton->setEnabled(VST->selectionModel()->hasSelection());
                doNotMailAgainButton->setEnabled(VST->selectionModel()->hasSelection());
            });
    // Expansion by the user is recorded in the browser's tree by row number. While applyExpansion
    // expands rows itself, m_syncingExpansion stops those expansions from being recorded back.
    connect(VST, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        if (m_syncingExpansion || !index.isValid()) return;
        m_browser.tree().setExpandedByUser(static_cast<std::size_t>(index.row()), true);
        syncButtons();
    });
    connect(VST, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        if (m_syncingExpansion || !index.isValid()) return;
        m_browser.tree().setExpandedByUser(static_cast<std::size_t>(index.row()), false);
        syncButtons();
    });
    // Moving either splitter changes the search panel's width, so the buttons are placed again.
    connect(Splitter2, &QSplitter::splitterMoved, this, [this] { Splitter3Moved(); });
    connect(Splitter3, &QSplitter::splitterMoved, this, [this] { Splitter3Moved(); });
}

// The criterion rows are placed at fixed positions by layoutCriterionRows in a host widget.
// Because the scroll area does not resize the host, the host keeps its computed size and scrolls
// when the panel is smaller.
void TlogTreeForm::createSearchPanel() {
    searchScrollBox = new QScrollArea(searchPanel);
    searchScrollBox->setObjectName(QStringLiteral("searchScrollBox"));
    searchScrollBox->setMinimumHeight(35);
    searchScrollBox->setWidgetResizable(false);
    // The host is created without a parent; setWidget gives it to the scroll area.
    searchRowsHost = new QWidget;
    searchRowsHost->setObjectName(QStringLiteral("searchRowsHost"));
    searchScrollBox->setWidget(searchRowsHost);

    const QFont arial(QStringLiteral("Arial"));
    for (int n = 0; n < criterionRowCount; ++n) {
        TcriterionRow& row = criterionRows[static_cast<std::size_t>(n)];
        row.check = new QCheckBox(searchRowsHost);
        row.number = new QLabel(QString::number(n + 1), searchRowsHost);
        row.topic = new QComboBox(searchRowsHost);
        row.comparison = new QComboBox(searchRowsHost);
        row.text = new QLineEdit(searchRowsHost);
        row.date = new QDateEdit(searchRowsHost);
        row.date->setCalendarPopup(true);
        row.date->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        // The date field starts at today and stays hidden until the Date topic is chosen.
        row.date->setDate(QDate::currentDate());
        row.date->hide();
        row.status = new QComboBox(searchRowsHost);
        // The status list is filled once here and shown only for the Status topic. Its text, not
        // its index, is what criterionRowValues passes on.
        for (const auto& value : browser::statusValueCaptions)
            row.status->addItem(toQ(value));
        row.status->hide();
        const QString number = QString::number(n + 1);
        row.check->setObjectName(QStringLiteral("criterionCheckBox") + number);
        row.number->setObjectName(QStringLiteral("criterionNumber") + number);
        row.topic->setObjectName(QStringLiteral("topicComboBox") + number);
        row.comparison->setObjectName(QStringLiteral("comparisonComboBox") + number);
        row.text->setObjectName(QStringLiteral("criterionEdit") + number);
        row.date->setObjectName(QStringLiteral("DatePicker") + number);
        row.status->setObjectName(QStringLiteral("statusComboBox") + number);
        for (QWidget* w :
             std::initializer_list<QWidget*>{row.number, row.topic, row.comparison, row.text, row.date, row.status})
            w->setFont(arial);
        for (const auto& caption : browser::topicCaptions)
            row.topic->addItem(toQ(caption));
        // No topic is chosen at first, and the comparison list has kind None until one is.
        row.topic->setCurrentIndex(-1);
        fillComparisonList(n, TcriterionRow::ListKind::None);
        // Only the first row starts checked. The call below enables or disables each row's fields
        // to match its box.
        row.check->setChecked(n == 0);
        // The check box sits behind the topic list: only its box shows.
        row.check->lower();
        criterionCheckBoxClick(n);
        connect(row.check, &QCheckBox::clicked, this, [this, n] { criterionCheckBoxClick(n); });
        // The activated signal fires only on the user's choice, so the lists the program refills
        // do not call these handlers.
        connect(row.topic, &QComboBox::activated, this, [this, n] { topicComboBoxChange(n); });
        connect(row.comparison, &QComboBox::activated, this, [this, n] { comparisonComboBoxChange(n); });
        // dateChanged also fires when the program sets the date; DatePickerChange tells the two
        // apart through dateSetByProgram.
        connect(row.date, &QDateEdit::dateChanged, this, [this, n] { DatePickerChange(n); });
        // Enter in any row's text field runs the search.
        connect(row.text, &QLineEdit::returnPressed, this, [this] { searchButtonClick(); });
    }

    searchButton = new QPushButton(QStringLiteral("Search"), searchPanel);
    searchButton->setObjectName(QStringLiteral("searchButton"));
    searchButton->setAutoDefault(false);
    SelectAllButton = new QPushButton(QStringLiteral("Select all"), searchPanel);
    SelectAllButton->setObjectName(QStringLiteral("SelectAllButton"));
    SelectAllButton->setAutoDefault(false);
    SelectAllButton->setEnabled(false);
    MatchNixGroupBox = new QGroupBox(QStringLiteral("Match"), searchPanel);
    MatchNixGroupBox->setObjectName(QStringLiteral("MatchNixGroupBox"));
    NixRadioButtonAll = new QRadioButton(QStringLiteral("All"), MatchNixGroupBox);
    NixRadioButtonAll->setObjectName(QStringLiteral("NixRadioButtonAll"));
    AnyNixRadioButton = new QRadioButton(QStringLiteral("Any"), MatchNixGroupBox);
    AnyNixRadioButton->setObjectName(QStringLiteral("AnyNixRadioButton"));
    NixRadioButtonAll->setChecked(true);
    auto* matchLayout = new QHBoxLayout(MatchNixGroupBox);
    matchLayout->setContentsMargins(6, 2, 6, 2);
    matchLayout->addWidget(NixRadioButtonAll);
    matchLayout->addWidget(AnyNixRadioButton);
    caseSensitiveNixCheckBox = new QCheckBox(QStringLiteral("Case sensitive"), searchPanel);
    caseSensitiveNixCheckBox->setObjectName(QStringLiteral("caseSensitiveNixCheckBox"));
    ignoreAccentsNixCheckBox = new QCheckBox(QStringLiteral("Ignore accents"), searchPanel);
    ignoreAccentsNixCheckBox->setObjectName(QStringLiteral("ignoreAccentsNixCheckBox"));
    connect(searchButton, &QPushButton::clicked, this, &TlogTreeForm::searchButtonClick);
    connect(SelectAllButton, &QPushButton::clicked, this, &TlogTreeForm::SelectAllButtonClick);
}

// ---- showing and closing --------------------------------------------------------------------

void TlogTreeForm::showEvent(QShowEvent* event) {
    // The base class shows the dialog first; FormShow then sets the panes up for this showing.
    QDialog::showEvent(event);
    FormShow();
}

// Each showing applies the open options and closes the search panel. The splitter sizes come from
// the settings only on the first showing, so positions the user moved later are kept while the
// dialog lives.
void TlogTreeForm::FormShow() {
    (m_settings.fileOpen == 1 ? openByRecipientdxBarButton : openByDatedxBarButton)->setChecked(true);
    (m_settings.fileOpenLevel >= 2 ? openLevel2dxBarButton : openLevel1dxBarButton)->setChecked(true);
    setSearchMode(false);
    if (m_firstShow) {
        m_firstShow = false;
        // Each pane gets its stored height and the other pane the rest, at least 50. For example,
        // a height of 600 and a stored header of 150 give {150, 450}.
        Splitter1->setSizes({m_settings.headerMemoHeight, std::max(50, height() - m_settings.headerMemoHeight)});
        Splitter3->setSizes({m_settings.searchPanelHeight, std::max(50, height() - m_settings.searchPanelHeight)});
        Splitter3Moved();
    }
}

bool TlogTreeForm::eventFilter(QObject* watched, QEvent* event) {
    // A resized search panel needs its right-hand column of buttons placed again.
    if (watched == searchPanel && event->type() == QEvent::Resize) Splitter3Moved();
    // The tree view would copy the current cell's text alone; Copy here means the rows' addresses.
    if (watched == VST && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        copyAddressesClick();
        return true;
    }
    // The label is moved only while it is visible; showNoMatch sizes it whenever it appears.
    if (watched == VST && event->type() == QEvent::Resize && noMatchLabel->isVisible())
        noMatchLabel->setGeometry(VST->viewport()->geometry());
    return QDialog::eventFilter(watched, event);
}

// QDialog routes accepting, rejecting and closing through done, so the state is saved however the
// window closes.
void TlogTreeForm::done(int result) {
    FormClose();
    QDialog::done(result);
}

// Stores geometry, pane sizes and column widths for the next showing, then closes the log.
void TlogTreeForm::FormClose() {
    const QRect bounds = geometry();
    m_settings.treeFormLeft = bounds.left();
    m_settings.treeFormTop = bounds.top();
    m_settings.treeFormWidth = bounds.width();
    m_settings.treeFormHeight = bounds.height();
    m_settings.leftHostPanelWidth = leftHostPanel->width();
    m_settings.headerMemoHeight = ProfDHTMLEdit->height();
    // A hidden panel's height is not one the user chose, so the stored value is kept.
    if (searchPanel->isVisible()) m_settings.searchPanelHeight = searchPanel->height();
    m_settings.treeColWidth = VST->columnWidth(MainColumn);
    m_settings.dateColWidth = VST->columnWidth(DateColumn);
    m_settings.timeColWidth = VST->columnWidth(TimeColumn);
    m_settings.attachmentsColWidth = VST->columnWidth(AttachmentsColumn);
    m_settings.senderColWidth = VST->columnWidth(SubjectColumn);
    // The per-level column choices made in the View menu are written back to the settings.
    browser::storeLevelColumns(m_levelColumns, m_settings);

    // The tree goes with its file: nodes of a closed log must never be read through, and
    // the next showing opens the last log afresh. Work on it ends first.
    cancelTreeWork();
    changeTree([&] { m_browser.closeLog(); });
    // The writer is told that this window no longer holds any log.
    m_writer.setLogHeldHere({}, {});
    saveIntactMailingsButton->setEnabled(false);
    setWindowTitle(QString::fromLatin1(noLogCaption));
    // A mailing that ended while this window held its log kept its record; it goes in now.
    if (m_writer.keptRecordCount() > 0) m_writer.retryKeptRecords();
}

// ---- opening ----------------------------------------------------------------------------------

void TlogTreeForm::openLog(const std::string& path) {
    // Any work on the current tree is stopped, since that tree is about to be replaced.
    cancelTreeWork();
    browser::OpenOutcome outcome;
    // Mailing numbers of another file name other mailings: the next focus reads its header anew.
    m_previewedMailing = -1;
    try {
        BusyCursor busy;
        // The file is opened at once, under a busy cursor. On failure the window falls back to its
        // no-log state and the error goes on to the caller, which shows it.
        changeTree([&] { outcome = m_browser.openFile(path); });
    } catch (...) {
        openFailed();
        throw;
    }
    // The writer learns which file this window holds. FormClose later hands in any mailing records
    // kept back while the log was held.
    m_writer.setLogHeldHere(m_browser.reader().isOpen() ? m_browser.reader().path() : std::string(), "log browser");
    // A log with no mailings gets no tree; finishOpen tells the user there are no mailing records.
    if (!outcome.hasMailings) {
        finishOpen(std::nullopt, outcome);
        return;
    }
    // The view to build comes from the open option, and the filters and sort from the tree as it
    // stands.
    const ViewMode mode = browser::LogBrowserModel::openView(m_settings);
    const browser::Filters filters = m_browser.tree().filters();
    const bool sorted = m_browser.sortByRecipient();
    // Logs with at least m_backgroundLines data lines are built on the worker with a progress
    // panel; smaller ones are built at once under a busy cursor.
    const bool atOnce = !worthWorker();
    std::optional<BusyCursor> busy;
    if (atOnce) busy.emplace();
    // The work lambda captures copies of mode, filters, sort and outcome, so later changes in the
    // window do not reach the build.
    runTreeWork(
        WorkKind::Open, QStringLiteral("Opening the log..."), atOnce,
        [this, mode, filters, sorted, outcome](const BackgroundWork::Progress& progress) {
            return buildViewWork(mode, filters, sorted, progress,
                                 [this, outcome](browser::LogTree tree) { finishOpen(std::move(tree), outcome); });
        },
        [this] {
            // A log given up while opening is not shown, and not held either.
            changeTree([&] { m_browser.closeLog(); });
            openFailed();
        });
}

// Builds a tree where runTreeWork runs it and returns the step that shows it, which runs on the
// window's thread. A failed build returns a step that closes the log and rethrows, so the error
// reaches runTreeWork's handler. An empty result returns an empty step, and nothing is shown.
BackgroundWork::Finish TlogTreeForm::buildViewWork(browser::ViewMode mode, const browser::Filters& filters, bool sorted,
                                                   const BackgroundWork::Progress& progress,
                                                   std::function<void(browser::LogTree)> show) {
    std::optional<browser::LogTree> tree;
    try {
        tree = m_browser.buildView(mode, filters, sorted, progress);
    } catch (const Error&) {
        // Nothing of a damaged log is shown, and it is not held either.
        return [this, error = std::current_exception()] {
            changeTree([&] { m_browser.closeLog(); });
            openFailed();
            std::rethrow_exception(error);
        };
    }
    if (!tree) return {};
    // A std::function must be copyable, so the tree goes into a shared pointer; the step moves it
    // out when it runs, and the tree itself is never copied.
    auto built = std::make_shared<browser::LogTree>(std::move(*tree));
    return [built, show = std::move(show)] { show(std::move(*built)); };
}

// Returns the window to its no-log state after a failed or abandoned opening. The recent list is
// rebuilt because opening may have changed the viewed files.
void TlogTreeForm::openFailed() {
    saveIntactMailingsButton->setEnabled(false);
    setWindowTitle(QString::fromLatin1(noLogCaption));
    m_writer.setLogHeldHere({}, {});
    rebuildRecentList();
}

// The browser takes the built tree, or none when the log has no mailings, and then the caption,
// notices and options are brought up to date.
void TlogTreeForm::finishOpen(std::optional<browser::LogTree> tree, browser::OpenOutcome outcome) {
    changeTree([&] { m_browser.finishOpen(std::move(tree), outcome, m_settings); });
    if (outcome.hasMailings)
        setWindowTitle(toQ(m_browser.reader().path()));
    else
        m_context.prompter->information("", log::noMailingRecordsText);
    // Saving intact mailings is offered only when the opening reported damage, and the damage text
    // is shown as a warning.
    saveIntactMailingsButton->setEnabled(!outcome.damage.empty());
    if (!outcome.damage.empty()) m_context.prompter->show("", MessageIcon::Warning, outcome.damage, MessageButtons::Ok);
    (m_settings.fileOpenLevel >= 2 ? openLevel2dxBarButton : openLevel1dxBarButton)->setChecked(true);
    rebuildRecentList();
    setSearchMode(false);
}

void TlogTreeForm::showError(const std::string& text) {
    m_context.prompter->error("Error", text);
}

void TlogTreeForm::openFiledxBarLargeButtonClick() {
    // The chooser starts in the context's initial directory and offers only log files.
    const auto choice = m_context.fileChooser->openFile("Open", m_context.initialDir(), {"quillory log (*.log)"}, 0);
    if (!choice) return;
    try {
        openLog(choice->path);
    } catch (const Error& e) {
        showError(e.what());
    }
}

// Copies the undamaged mailings of the open log to a new file. If no extension is given, ".log" is
// added; for example, "copy" becomes "copy.log".
void TlogTreeForm::saveIntactMailingsClick() {
    log::TlogReader& reader = m_browser.reader();
    if (!reader.isOpen()) return;
    const auto choice = m_context.fileChooser->saveFile("Save intact mailings as", m_context.initialDir(),
                                                        {"quillory log (*.log)"}, 0, /*confirmOverwrite=*/true);
    if (!choice || choice->path.empty()) return;
    std::string path = choice->path;
    if (text::fileExt(path).empty()) path += ".log";
    try {
        const int copied = reader.saveIntactMailings(path);
        // The count chooses the verb, so exactly 1 gives "was" and any other count gives "were".
        m_context.prompter->information("", mailingsText(copied) + (copied == 1 ? " was" : " were") +
                                                " written to " + path);
    } catch (const Error& e) {
        showError(e.what());
    }
}

// The index is checked against the stored list, which may have changed since the entry was made. A
// missing file is reported without being opened.
void TlogTreeForm::recentlyViewedMRUListClick(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= m_settings.viewedLogFiles.size()) return;
    const std::string path = m_settings.viewedLogFiles[static_cast<std::size_t>(index)];
    if (!text::fileExists(path)) {
        m_context.prompter->error("Open", path + merge::pathBreak + "File not found.");
        return;
    }
    try {
        openLog(path);
    } catch (const Error& e) {
        showError(e.what());
    }
}

// Replaces the recent-file entries at the end of the File menu with one entry per stored path, in
// stored order.
void TlogTreeForm::rebuildRecentList() {
    for (QAction* a : recentlyViewedMRUList) {
        fileMenu->removeAction(a);
        // The entry may be the one being triggered: it goes later, and by then its name must
        // not be taken for the new entry's.
        a->setObjectName(QString());
        a->deleteLater();
    }
    recentlyViewedMRUList.clear();
    for (std::size_t i = 0; i < m_settings.viewedLogFiles.size(); ++i) {
        auto* a = new QAction(toQ(m_settings.viewedLogFiles[i]), this);
        a->setObjectName(QStringLiteral("recentlyViewedMRUList") + QString::number(i));
        const int index = static_cast<int>(i);
        // Each entry captures its index, not its path; recentlyViewedMRUListClick reads the path
        // from the settings when clicked.
        connect(a, &QAction::triggered, this, [this, index] { recentlyViewedMRUListClick(index); });
        fileMenu->addAction(a);
        recentlyViewedMRUList.push_back(a);
    }
}

// The open options change only the settings used by the next opening, not the view shown now.
void TlogTreeForm::openByDatedxBarButtonClick() {
    m_settings.fileOpen = 0;
}
void TlogTreeForm::openByRecipientdxBarButtonClick() {
    m_settings.fileOpen = 1;
}
// The tag is the action's data value, 1, 2 or 3; FormShow and finishOpen treat any value of 2 or
// more as level 2.
void TlogTreeForm::openLevel1dxBarButtonClick(int tag) {
    m_settings.fileOpenLevel = tag;
}

// ---- the tree -----------------------------------------------------------------------------------

template <class Change> void TlogTreeForm::changeTree(Change&& change) {
    // The nodes behind every index and the focused node go with the change, and so does what
    // the panes show of them.
    clearFocusedNode();
    clearPreview();
    // The model's begin and end bracket the change. If the change throws, the end and the
    // follow-up steps still run before the exception goes on, so the model is never left in the
    // middle of a change.
    m_model->beginTreeChange();
    try {
        change();
    } catch (...) {
        m_model->endTreeChange();
        afterTreeChange();
        throw;
    }
    m_model->endTreeChange();
    afterTreeChange();
}

// Brings everything that depends on the tree up to date after a change: expansion, columns,
// buttons, layout, the no-match notice and the commands that need a view, a log or a selection.
void TlogTreeForm::afterTreeChange() {
    // With no view, no mailing header stays cached, so the next focus reads it anew.
    if (m_browser.tree().viewMode() == ViewMode::None) m_previewedMailing = -1;
    applyExpansion();
    recomputeColumnVisibility();
    m_model->headingChanged();
    syncButtons();
    // The rows are laid out now, not at the next paint, so the scroll bar's range is the new tree's.
    VST->doItemsLayout();
    showNoMatch();
    exportCsvButton->setEnabled(m_browser.tree().viewMode() != ViewMode::None);
    checkBouncesButton->setEnabled(m_browser.reader().isOpen());
    copyAddressesButton->setEnabled(VST->selectionModel()->hasSelection());
    doNotMailAgainButton->setEnabled(VST->selectionModel()->hasSelection());
}

// The notice appears only when a search result is shown and it has no top rows; an empty log
// without a search shows nothing.
void TlogTreeForm::showNoMatch() {
    if (m_browser.resultShown() && m_browser.tree().topRowCount() == 0) {
        noMatchLabel->setGeometry(VST->viewport()->geometry());
        noMatchLabel->show();
        noMatchLabel->raise();
    } else {
        noMatchLabel->hide();
    }
}

// Empties both panes and resets the preview cache keys to -1, so the next showMailingHeader call
// draws afresh.
void TlogTreeForm::clearPreview() {
    ProfDHTMLEdit->clear();
    messageMemo->clear();
    m_previewedMailing = -1;
    m_previewedNotedLine = -1;
    m_previewedSubjectLine = -1;
    m_headerHtml.clear();
}

// Rebuilds the view's expansion from the tree's own expanded flags, with m_syncingExpansion set so
// the expanded signal does not record the rows back as the user's choice.
void TlogTreeForm::applyExpansion() {
    m_syncingExpansion = true;
    const auto& tree = m_browser.tree();
    // One pass over the view's rows. Expanding a node of a laid-out view moves every row below it
    // (expandToDepth does the same: seconds for 100,000 recipients), and expandAll keeps a
    // persistent index for each leaf (minutes for a million). With a layout pending, expanding
    // only notes the node, and the layout then places every row once.
    VST->collapseAll();
    bool pending = false;
    for (std::size_t t = 0; t < tree.topRowCount(); ++t) {
        // Only top rows are visited; the expanded flags belong to the top rows.
        if (!tree.isExpanded(t)) continue;
        // A collapsed tree is laid out already; only an expanded one is laid out again.
        if (!pending) VST->setRootIndex(QModelIndex());
        pending = true;
        // Indexes are top-level rows in column 0, which is where the model keeps the expandable
        // nodes.
        VST->expand(m_model->index(static_cast<int>(t), 0));
    }
    // From here on, expansion and collapsing by the user are recorded again.
    m_syncingExpansion = false;
}

// Shows the columns that visibleColumns chooses for the tree and the level choices. When it gives
// no answer, the columns stay as they are.
void TlogTreeForm::recomputeColumnVisibility() {
    const auto shown = browser::visibleColumns(m_browser.tree(), m_levelColumns);
    if (!shown) return;
    for (int c = DateColumn; c < LogColumnCount; ++c) {
        const bool show = (*shown)[static_cast<std::size_t>(c)];
        const bool wasHidden = VST->isColumnHidden(c);
        VST->setColumnHidden(c, !show);
        // A time or a subject cut short says nothing: a column that appears fits what it shows.
        if (show && wasHidden && (c == TimeColumn || c == SubjectColumn)) VST->resizeColumnToContents(c);
    }
    VST->viewport()->update();
}

// Sets the check marks of the filter, level, view and sort buttons from the browser's state, so
// the buttons follow the tree and not the other way round.
void TlogTreeForm::syncButtons() {
    const auto& tree = m_browser.tree();
    const browser::Filters& f = tree.filters();
    showFaileddxBarButton->setChecked(f.showFailed);
    showTestdxBarButton->setChecked(f.showTest);
    showNotSelecteddxBarButton->setChecked(f.showNotSelected);
    const int pressed = tree.pressedLevel();
    level1dxBarButton->setChecked(pressed == 1);
    level2dxBarButton->setChecked(pressed == 2);
    // A pressed level of 0 leaves both level buttons unchecked, which the optional-exclusive group
    // allows.
    if (pressed == 0) {
        level1dxBarButton->setChecked(false);
        level2dxBarButton->setChecked(false);
    }
    if (tree.viewMode() == ViewMode::ByDate) ViewByDatedxBarLargeButton->setChecked(true);
    if (tree.viewMode() == ViewMode::ByRecipient) ViewByRecipientdxBarLargeButton->setChecked(true);
    sortByRecipientdxBarButton->setChecked(m_browser.sortByRecipient());
    // Only the by-date leaves can be put in another order; the by-recipient rows are in address order.
    const bool sortable = tree.viewMode() == ViewMode::ByDate;
    VST->header()->setSectionsClickable(sortable);
    VST->header()->setSortIndicatorShown(sortable && m_browser.sortByRecipient());
    // The indicator always points at the main column, ascending, and only shows while the by-date
    // leaves are sorted by recipient.
    VST->header()->setSortIndicator(MainColumn, Qt::AscendingOrder);
    // Select all is offered only while a search result limits the rows.
    SelectAllButton->setEnabled(m_browser.resultShown());
    m_model->headingChanged();
}

void TlogTreeForm::viewByDateClick() {
    ViewByDatedxBarLargeButton->setChecked(true);
    switchView(ViewMode::ByDate);
}

void TlogTreeForm::viewByRecipientClick() {
    ViewByRecipientdxBarLargeButton->setChecked(true);
    switchView(ViewMode::ByRecipient);
}

// Changes the tree to the view asked for, building it on the worker for large logs.
void TlogTreeForm::switchView(ViewMode mode) {
    if (m_workKind == WorkKind::View) {
        // A switch on its way to this view goes on; one to the other view gives way.
        if (m_workView == mode) return;
        cancelTreeWork();
    }
    const ViewMode shown = m_browser.tree().viewMode();
    // With no view there is nothing to switch. A by-date request when the shown view is not
    // by-recipient means by date is already shown. The same-view branch below is therefore reached
    // only for the by-recipient view.
    if (shown == ViewMode::None || (mode == ViewMode::ByDate && shown != ViewMode::ByRecipient)) {
        syncButtons();
        return;
    }
    try {
        if (shown == mode) {
            // Asking again for the view shown expands it as a fresh one is.
            changeTree([&] { m_browser.viewByRecipient(m_settings); });
            return;
        }
        const browser::Filters filters = m_browser.tree().filters();
        const bool sorted = m_browser.sortByRecipient();
        const bool atOnce = !worthWorker();
        std::optional<BusyCursor> busy;
        if (atOnce) busy.emplace();
        // The target view is recorded so a second click for it during the build lets the build go
        // on.
        m_workView = mode;
        runTreeWork(
            WorkKind::View,
            mode == ViewMode::ByDate ? QStringLiteral("Building the view by date...")
                                     : QStringLiteral("Building the view by recipient..."),
            atOnce,
            [this, mode, filters, sorted](const BackgroundWork::Progress& progress) {
                // The built tree replaces the shown one through changeTree, and the header cache
                // is reset because the mailings behind the rows may differ.
                return buildViewWork(mode, filters, sorted, progress, [this](browser::LogTree tree) {
                    changeTree([&] { m_browser.showView(std::move(tree), m_settings); });
                    m_previewedMailing = -1;
                });
            },
            [this] { syncButtons(); });
    } catch (const Error& e) {
        showError(e.what());
    }
}

// Only expansion changes here; the rows stay the same, so focus and preview are kept and no
// changeTree is needed.
void TlogTreeForm::levelClick(int level) {
    if (m_browser.tree().viewMode() == ViewMode::None) {
        syncButtons();
        return;
    }
    m_browser.tree().expandToLevel(level);
    applyExpansion();
    syncButtons();
}

void TlogTreeForm::showFailedClick(bool on) {
    changeTree([&] { m_browser.setShowFailed(on); });
}
void TlogTreeForm::showTestClick(bool on) {
    changeTree([&] { m_browser.setShowTest(on); });
}
void TlogTreeForm::sortByRecipientClick(bool on) {
    // A tree on its way is sorted as it is built (the heading's click waits as the button does).
    if (m_workKind == WorkKind::Open || m_workKind == WorkKind::View) {
        syncButtons();
        return;
    }
    // A new sort request replaces a sort still running.
    if (m_workKind == WorkKind::Sort) cancelTreeWork();
    // Only by-date leaves are sorted, and back to the order of the log is at once.
    if (!on || m_browser.tree().viewMode() != ViewMode::ByDate) {
        changeTree([&] { m_browser.setSortByRecipient(on); });
        return;
    }
    // The worker sorts a copy: the window goes on changing what its own tree shows.
    auto copy = std::make_shared<const browser::LogTree>(m_browser.tree());
    runTreeWork(
        WorkKind::Sort, QStringLiteral("Sorting by recipient..."), !worthWorker(),
        [this, copy](const BackgroundWork::Progress& progress) -> BackgroundWork::Finish {
            // An empty order means the work was cancelled; the empty step then leaves the tree
            // unsorted.
            auto order = copy->addressOrder(progress);
            if (!order) return {};
            auto sorted = std::make_shared<std::vector<std::uint32_t>>(std::move(*order));
            // The order is applied to the window's own tree when the step runs; its indexes refer
            // to the same nodes as in the copy.
            return [this, sorted] { changeTree([&] { m_browser.setSortByRecipient(true, std::move(*sorted)); }); };
        },
        [this] { syncButtons(); });
}

// A click on the main column's heading, in the by-date view, toggles the sort just as the toolbar
// button does.
void TlogTreeForm::headingClick(int column) {
    if (column != MainColumn || m_browser.tree().viewMode() != ViewMode::ByDate) return;
    sortByRecipientClick(!m_browser.sortByRecipient());
}

// Copies the addresses of the selected rows to the clipboard. A leaf is given as its parent's top
// row and its own row; a top row is given with -1.
void TlogTreeForm::copyAddressesClick() {
    std::vector<browser::ShownRow> rows;
    for (const QModelIndex& index : VST->selectionModel()->selectedRows()) {
        if (m_model->isLeaf(index))
            rows.push_back({static_cast<std::size_t>(index.parent().row()), index.row()});
        else
            rows.push_back({static_cast<std::size_t>(index.row()), -1});
    }
    // In the order the rows stand in the tree, however they were picked.
    std::sort(rows.begin(), rows.end(), [](const browser::ShownRow& a, const browser::ShownRow& b) {
        // Because -1 sorts first, a top row comes before its own leaves. For example, the picks
        // (2,5), (0,-1), (2,-1) become (0,-1), (2,-1), (2,5).
        return a.top != b.top ? a.top < b.top : a.leaf < b.leaf;
    });
    const std::string text = browser::addressesOf(m_browser.tree(), rows);
    // If the rows give no addresses, the clipboard is left as it was.
    if (!text.empty()) QApplication::clipboard()->setText(toQ(text));
}

// Returns whether a do-not-mail list is set, asking for one the first time. Cancelling or choosing
// an empty path returns false and stores nothing.
bool TlogTreeForm::doNotMailListChosen() {
    if (!m_settings.doNotMailFile.empty()) return true;
    // Chosen where it is needed, and kept in the options from now on; a list that does not
    // exist yet is made by the addition.
    const auto choice = m_context.fileChooser->saveFile("Choose the do-not-mail list", m_context.initialDir(),
                                                        {"Text files (*.txt)", "All files (*)"}, 0,
                                                        /*confirmOverwrite=*/false);
    if (!choice || choice->path.empty()) return false;
    std::string chosen = choice->path;
    // ".txt" is added only under the text-files filter; with "All files" the name is kept as
    // typed.
    if (choice->filterIndex == 0 && text::fileExt(chosen).empty()) chosen += ".txt";
    m_settings.doNotMailFile = chosen;
    return true;
}

// Adds the addresses of the selected rows to the do-not-mail list, collected in the same way as
// copyAddressesClick.
void TlogTreeForm::doNotMailAgainClick() {
    if (!doNotMailListChosen()) return;
    const std::string& list = m_settings.doNotMailFile;
    std::vector<browser::ShownRow> rows;
    for (const QModelIndex& index : VST->selectionModel()->selectedRows()) {
        if (m_model->isLeaf(index))
            rows.push_back({static_cast<std::size_t>(index.parent().row()), index.row()});
        else
            rows.push_back({static_cast<std::size_t>(index.row()), -1});
    }
    // One address cell a line; each cell may name several addresses, and every one goes on the list.
    const std::string text = browser::addressesOf(m_browser.tree(), rows);
    std::vector<std::string> cells;
    // The text is split at each CRLF. For example, "a@x\r\nb@y" gives the cells "a@x" and "b@y". A
    // trailing CRLF leaves start equal to the size, so no empty cell is added; with no CRLF left,
    // end is the size and the loop stops.
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find("\r\n", start), text.size());
        cells.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    try {
        const int added = send::addToDoNotMailList(list, cells);
        // A count of 0 means every address was on the list already; otherwise the count chooses
        // "address was" or "addresses were".
        const std::string told = added == 0 ? std::string("The selected addresses are on the do-not-mail list already:")
                                            : std::to_string(added) + (added == 1 ? " address was" : " addresses were") +
                                                  " added to the do-not-mail list:";
        m_context.prompter->information("", told + merge::pathBreak + list);
    } catch (const Error& e) {
        showError(e.what());
    }
}

// Writes the rows now shown, filters and search included, as CSV. It needs both a view and an open
// log.
void TlogTreeForm::exportCsvClick() {
    if (m_browser.tree().viewMode() == ViewMode::None || !m_browser.reader().isOpen()) return;
    const auto choice = m_context.fileChooser->saveFile("Export shown rows", m_context.initialDir(),
                                                        {"CSV file (*.csv)"}, 0, /*confirmOverwrite=*/true);
    if (!choice || choice->path.empty()) return;
    std::string path = choice->path;
    // ".csv" is added when the name has no extension, as ".log" is in saveIntactMailingsClick.
    if (text::fileExt(path).empty()) path += ".csv";
    try {
        BusyCursor busy;
        // For a spreadsheet, which is where an export goes.
        text::writeFileAtomically(path, std::string(browser::spreadsheetByteOrderMark()) +
                                            browser::shownRowsCsv(m_browser.tree(), m_browser.reader()));
    } catch (const Error& e) {
        showError(e.what());
    }
}

// Sets one column's choice for the mailing or recipient level, then shows or hides columns to
// match and tells the model that its columns changed.
void TlogTreeForm::levelColumnClick(bool mailingLevel, int column, bool on) {
    (mailingLevel ? m_levelColumns.mailing : m_levelColumns.recipient)[static_cast<std::size_t>(column)] = on;
    recomputeColumnVisibility();
    m_model->columnsChanged();
}

// The mailing-level submenu is enabled only in the by-recipient view and the recipient-level one
// only in the by-date view. With no view, their state is left as it was.
void TlogTreeForm::ViewdxBarSubItemPopup() {
    const ViewMode mode = m_browser.tree().viewMode();
    if (mode == ViewMode::None) return;
    MailingLeveldxBarSubItem->menuAction()->setEnabled(mode == ViewMode::ByRecipient);
    recipientLeveldxBarSubItem->menuAction()->setEnabled(mode == ViewMode::ByDate);
}

// ---- focus and preview ------------------------------------------------------------------------

void TlogTreeForm::clearFocusedNode() {
    // Forgets the focused leaf and its unsent rows, and disables every paste command until another
    // leaf gets focus.
    m_focusedNode.reset();
    m_unsentRows = false;
    for (QAction* a :
         {pasteTemplatedxBarLargeButton, pasteGriddxBarLargeButton, PasteAlldxBarLargeButton, pasteUnsentRowsButton})
        a->setEnabled(false);
}

// Shows the header and message of the leaf that got focus, and enables the paste commands for it.
// Top rows, a closed log and running work clear the focus instead.
void TlogTreeForm::VSTFocusChanged(const QModelIndex& current) {
    const browser::TlogNodeRec* n = m_model->node(current);
    // The worker reads the log meanwhile; the preview waits for the next focus.
    if (!n || !m_model->isLeaf(current) || !m_browser.reader().isOpen() || m_work.running()) {
        clearFocusedNode();
        return;
    }
    // The node is copied, because the model's nodes go with the next tree change while
    // m_focusedNode lives on.
    const browser::TlogNodeRec leaf = *n;
    try {
        const browser::RowOutcome outcome = browser::rowOutcome(leaf);
        // Failed and unknown rows have their outcome added to the header, through the noted line
        // number.
        const bool noted = outcome == browser::RowOutcome::Failed || outcome == browser::RowOutcome::Unknown;
        auto& reader = m_browser.reader();
        const std::uint64_t offset = m_browser.tree().mailingOffset(leaf);
        reader.loadMessageCache(offset);
        // When the log keeps a subject per line, the header shows this line's subject; -1 asks for
        // none.
        const std::int32_t subjectLine = reader.messageCache().subjectPerLine ? leaf.lineIndex : -1;
        showMailingHeader(leaf.mailingNumber, true, noted ? leaf.lineIndex : -1, subjectLine);
        setPaneText(messageMemo, reader.messageText(offset, leaf.lineIndex));
        m_unsentRows = browser::hasUnsentRows(m_browser.reader(), leaf.mailingNumber);
    } catch (const Error& e) {
        clearFocusedNode();
        showError(e.what());
        return;
    }
    // The leaf becomes focused only after every read succeeded, so a failure leaves no focus and
    // no paste command enabled.
    m_focusedNode = leaf;
    const bool allowed = m_pasteTarget.pasteAllowed();
    pasteTemplatedxBarLargeButton->setEnabled(allowed);
    pasteGriddxBarLargeButton->setEnabled(allowed);
    PasteAlldxBarLargeButton->setEnabled(allowed);
    pasteUnsentRowsButton->setEnabled(allowed && m_unsentRows);
}

// The mailing, noted line, subject line and font size together decide whether the header must be
// redrawn. When drawing is false, only the mailing's message cache is loaded.
void TlogTreeForm::showMailingHeader(int mailingNumber, bool drawing, std::int32_t notedLine, std::int32_t subjectLine) {
    if (mailingNumber == m_previewedMailing && notedLine == m_previewedNotedLine &&
        subjectLine == m_previewedSubjectLine && (!drawing || m_fontSize == m_previewedFontSize))
        return;
    auto& reader = m_browser.reader();
    if (drawing) ProfDHTMLEdit->clear();
    const log::MailingRecordRef record = reader.mailingByNumber(mailingNumber);
    reader.loadMessageCache(record.offset);
    if (drawing) {
        const double started = record.header.started;
        m_headerStyle = browser::headerStyleRules(m_fontSize);
        const std::optional<std::string> lineSubject =
            subjectLine > 0 ? std::optional(reader.lineSubject(record.offset, subjectLine)) : std::nullopt;
        m_headerHtml = browser::mailingHeaderHtml(reader, record.offset, fromQ(shortDateText(started)),
                                                  fromQ(shortTimeText(started)), lineSubject ? &*lineSubject : nullptr);
        // The row outcome is appended only for a positive noted line, which VSTFocusChanged gives
        // for failed or unknown rows.
        if (notedLine > 0) m_headerHtml += browser::rowOutcomeHtml(reader, record.offset, notedLine);
        QFont paneFont(QStringLiteral("Arial"));
        paneFont.setPointSize(m_fontSize);
        ProfDHTMLEdit->document()->setDefaultFont(paneFont);
        ProfDHTMLEdit->document()->setDefaultStyleSheet(toQ(m_headerStyle));
        ProfDHTMLEdit->setHtml(toQ(m_headerHtml));
    }
    // The cache keys are stored only after the header was built, so a read that throws leaves the
    // old keys.
    m_previewedMailing = mailingNumber;
    m_previewedNotedLine = notedLine;
    m_previewedSubjectLine = subjectLine;
    m_previewedFontSize = m_fontSize;
}

// Applies a font size, clamped to 8 to 14, to the tree, the model, the panes and the criterion
// rows, and stores it in the settings.
void TlogTreeForm::fontSizedxBarSpinEditButtonClick(int size) {
    size = std::clamp(size, 8, 14);
    m_fontSize = size;
    m_settings.logFontSize = size;
    for (QSpinBox* spin : {fontSizedxBarSpinEdit, fontSizeMenuSpinEdit}) {
        // The blocker stops valueChanged from calling back here while the other spin box is set.
        const QSignalBlocker block(spin);
        spin->setValue(size);
    }
    QFont treeFont(QStringLiteral("Arial"));
    treeFont.setPointSize(size);
    VST->setFont(treeFont);
    m_model->setFont(treeFont);
    messageMemo->setFont(treeFont);
    layoutCriterionRows(size);
    ProfDHTMLEdit->setFont(treeFont);
    ProfDHTMLEdit->document()->setDefaultFont(treeFont);
    // Headings, addresses and times that fit at one size are cut at a larger one. Columns only
    // widen, and only over rows to measure: the widths the user chose are not lost to an empty tree.
    if (m_model->rowCount() > 0)
        for (int c = MainColumn; c < LogColumnCount; ++c) {
            if (VST->isColumnHidden(c)) continue;
            const int before = VST->columnWidth(c);
            VST->resizeColumnToContents(c);
            if (VST->columnWidth(c) < before) VST->setColumnWidth(c, before);
        }
    // With the panel open, its size is fitted to the rows laid out at the new size.
    if (m_browser.searchMode()) fitSearchPanel();
    // The header is drawn again at the new size. Because the size differs from
    // m_previewedFontSize, the cache check in showMailingHeader does not skip it; running work
    // leaves it for the next focus.
    if (m_previewedMailing > 0 && m_browser.reader().isOpen() && !m_work.running()) {
        try {
            showMailingHeader(m_previewedMailing, true, m_previewedNotedLine, m_previewedSubjectLine);
        } catch (const Error& e) {
            showError(e.what());
        }
    }
}

// ---- paste back -------------------------------------------------------------------------------

void TlogTreeForm::pasteWith(browser::PasteChoice choice) {
    // Pastes the focused leaf's mailing back into the paste target. It does nothing without a
    // focused leaf, an open log or the target's permission.
    if (!m_focusedNode || !m_browser.reader().isOpen() || !m_pasteTarget.pasteAllowed()) return;
    // pasteBack gets the file test as a function instead of checking files itself.
    const auto exists = [](const std::string& path) { return text::fileExists(path); };
    browser::PasteResult result;
    try {
        result = browser::pasteBack(choice, m_browser.reader(), m_focusedNode->mailingNumber, m_pasteTarget.pasteJob(),
                                    exists);
    } catch (const Error& e) {
        showError(e.what());
        return;
    }
    m_pasteTarget.showPasted(result);
    // Rows that may have been delivered stay out unless the user, told so, takes them too.
    if (const std::string question = browser::unknownLeftOutQuestion(result); !question.empty())
        if (m_context.prompter->ask("", MessageIcon::Question, question))
            pasteWith(browser::PasteChoice::UnsentAndUnknownRows);
}

void TlogTreeForm::pasteTemplatedxBarLargeButtonClick() {
    pasteWith(browser::PasteChoice::Template);
}
void TlogTreeForm::pasteGriddxBarLargeButtonClick() {
    pasteWith(browser::PasteChoice::Grid);
}
void TlogTreeForm::PasteAlldxBarLargeButtonClick() {
    pasteWith(browser::PasteChoice::All);
}
void TlogTreeForm::pasteUnsentRowsClick() {
    // The unsent-rows paste runs only when the focused mailing has unsent rows, as VSTFocusChanged
    // found.
    if (m_unsentRows) pasteWith(browser::PasteChoice::UnsentRows);
}

// ---- search panel -----------------------------------------------------------------------------

void TlogTreeForm::setSearchMode(bool on) {
    // A result on its way would show with the panel closed.
    if (!on && m_workKind == WorkKind::Search) cancelTreeWork();
    // The tree changes only when the mode actually changes, so reopening an open panel keeps the
    // focus and the preview.
    if (on != m_browser.searchMode()) changeTree([&] { m_browser.setSearchMode(on); });
    if (on) {
        searchPanel->show();
        fitSearchPanel();
        // The fields are drawn again at the current size.
        for (auto& row : criterionRows) {
            // Setting the size one point down and then back makes the fields apply the font anew.
            QFont f = row.text->font();
            f.setPointSize(m_fontSize - 1);
            row.text->setFont(f);
            f.setPointSize(m_fontSize);
            row.text->setFont(f);
        }
    } else {
        searchPanel->hide();
        // The minimum width set by fitSearchPanel is dropped so the tree pane can be narrowed
        // again.
        searchPanel->setMinimumWidth(0);
        searchPanel->installEventFilter(this);
    }
    // The search bar draws its state from panelShown, so it is repainted here.
    searchBarNixPanel->panelShown = on;
    searchBarNixPanel->update();
    SelectAllButton->setEnabled(m_browser.resultShown());
}

// Reads every criterion row, checked or not, for prepareSearch. Status rows give the chosen
// status's text; every row gives its date in ISO form.
std::vector<browser::CriterionRow> TlogTreeForm::criterionRowValues() const {
    std::vector<browser::CriterionRow> rows;
    for (const auto& r : criterionRows) {
        browser::CriterionRow row;
        row.checked = r.check->isChecked();
        row.topic = r.topic->currentIndex();
        row.comparison = r.comparison->currentIndex();
        row.text = fromQ(r.kind == TcriterionRow::ListKind::Status ? r.status->currentText() : r.text->text());
        row.dateText = fromQ(r.date->date().toString(QStringLiteral("yyyy-MM-dd")));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Prepares the search from the rows and options, then marks matching nodes, on the worker for
// large logs.
void TlogTreeForm::searchButtonClick() {
    // Builds must end before their tree can be searched; the button waits meanwhile.
    if (m_workKind == WorkKind::Open || m_workKind == WorkKind::View) return;
    const std::vector<browser::CriterionRow> rows = criterionRowValues();
    auto search = std::make_shared<const browser::LogBrowserModel::PreparedSearch>(
        m_browser.prepareSearch(rows, AnyNixRadioButton->isChecked(), caseSensitiveNixCheckBox->isChecked(), now(),
                                ignoreAccentsNixCheckBox->isChecked()));
    // A non-empty message is an error in the criteria, which is reported without searching.
    if (!search->message.empty()) {
        m_context.prompter->error("", search->message);
        return;
    }
    // A prepared search that does not run leaves the tree as it is.
    if (!search->runs) return;
    // The worker tests a copy of the nodes: the window goes on changing what its own tree shows,
    // and the marks are the same nodes' in both.
    auto copy = std::make_shared<const browser::LogTree>(m_browser.tree());
    const bool atOnce = !worthWorker();
    std::optional<BusyCursor> busy;
    if (atOnce) busy.emplace();
    try {
        runTreeWork(WorkKind::Search, QStringLiteral("Searching the log..."), atOnce,
                    [this, copy, search](const BackgroundWork::Progress& progress) -> BackgroundWork::Finish {
                        // The worker reads the log through the browser's reader; meanwhile
                        // VSTFocusChanged does not read it, because work is running.
                        auto marks = browser::searchMarks(*copy, m_browser.reader(), search->criteria, search->any,
                                                          progress);
                        if (!marks) return {};
                        auto found = std::make_shared<const browser::SearchMarks>(std::move(*marks));
                        return [this, search, found] {
                            // The marks change the visible rows only when the search completes.
                            changeTree([&] { m_browser.showSearch(*search, *found); });
                            SelectAllButton->setEnabled(m_browser.resultShown());
                        };
                    });
    } catch (const Error& e) {
        // The busy cursor is dropped before the error box appears.
        busy.reset();
        showError(e.what());
    }
}

// ---- work off the window's thread -------------------------------------------------------------

bool TlogTreeForm::worthWorker() const {
    return m_browser.reader().isOpen() && m_browser.reader().totalDataLines() >= m_backgroundLines;
}

// Runs work at once or on the worker, replacing any work still running. At once, the work gets an
// empty progress, and its step runs right away, with errors going to the caller. On the worker,
// errors from the step are shown here.
void TlogTreeForm::runTreeWork(WorkKind kind, const QString& what, bool atOnce, BackgroundWork::Work work,
                               std::function<void()> cancelled) {
    cancelTreeWork();
    if (atOnce) {
        if (BackgroundWork::Finish finish = work({})) finish();
        return;
    }
    m_workKind = kind;
    m_workCancelled = std::move(cancelled);
    // What the worker reads must not change under it: the preview and the commands that read
    // the log wait, and the panes let go of what they showed.
    clearFocusedNode();
    clearPreview();
    workLabel->setText(what);
    workProgressBar->setValue(0);
    m_workShowDelay->start();
    syncWorkControls();
    m_work.start(
        std::move(work), [this](int permille) { workProgressBar->setValue(permille); },
        [this](const BackgroundWork::Finish& finish) {
            // The work state is cleared before the step runs, so the controls it enables through
            // changeTree see the window idle.
            treeWorkEnded();
            if (!finish) return;
            try {
                finish();
            } catch (const Error& e) {
                showError(e.what());
            }
        });
}

// Cancels running work and ends its state. The cancel handler is taken out first, because
// treeWorkEnded clears it; it runs last, so it may close the log or resync buttons with the work
// state already reset.
void TlogTreeForm::cancelTreeWork() {
    if (!m_work.running()) return;
    m_work.cancel();
    ++m_cancelledWork;
    const std::function<void()> cancelled = std::move(m_workCancelled);
    treeWorkEnded();
    if (cancelled) cancelled();
}

// Puts the controls back as for no work; the delay timer is stopped so a panel not shown yet never
// appears.
void TlogTreeForm::treeWorkEnded() {
    m_workKind = WorkKind::None;
    m_workCancelled = {};
    m_workShowDelay->stop();
    workPanel->hide();
    syncWorkControls();
}

// Enables controls for the kind of work running. A build blocks sort and search; opening also
// blocks the view buttons; export and saving intact mailings wait for no work at all.
void TlogTreeForm::syncWorkControls() {
    const bool building = m_workKind == WorkKind::Open || m_workKind == WorkKind::View;
    const bool idle = m_workKind == WorkKind::None;
    const bool shown = m_browser.tree().viewMode() != ViewMode::None;
    // A tree on its way takes the sort and the search with it; while opening, no view is there to switch.
    searchButton->setEnabled(!building);
    sortByRecipientdxBarButton->setEnabled(!building);
    for (QAction* a : {ViewByDatedxBarLargeButton, ViewByRecipientdxBarLargeButton})
        a->setEnabled(m_workKind != WorkKind::Open);
    exportCsvButton->setEnabled(idle && shown);
    // Saving intact mailings needs no work, an open log and damage in that log.
    saveIntactMailingsButton->setEnabled(idle && m_browser.reader().isOpen() && m_browser.reader().damage());
}

// Uses the context's clock when it provides one, and the local date and time otherwise; search
// criteria and date ranges are measured from it.
double TlogTreeForm::now() const {
    return m_context.now ? m_context.now() : log::localDateTimeNow();
}

// Ends a running search, since its result would replace the selection made here, and then shows
// every row.
void TlogTreeForm::SelectAllButtonClick() {
    if (m_workKind == WorkKind::Search) cancelTreeWork();
    changeTree([&] { m_browser.selectAll(); });
    SelectAllButton->setEnabled(false);
}

// Enables or disables a row's fields to match its check box; unchecked rows still go to
// criterionRowValues with checked false.
void TlogTreeForm::criterionCheckBoxClick(int n) {
    TcriterionRow& row = criterionRows[static_cast<std::size_t>(n)];
    const bool on = row.check->isChecked();
    for (QWidget* w :
         std::initializer_list<QWidget*>{row.topic, row.comparison, row.text, row.date, row.status, row.number})
        w->setEnabled(on);
}

// Shows the field that fits the topic: a date picker for Date, the status list for Status, and the
// text field for anything else. The comparison list is then refilled for that kind.
void TlogTreeForm::topicComboBoxChange(int n) {
    TcriterionRow& row = criterionRows[static_cast<std::size_t>(n)];
    const bool date = row.topic->currentIndex() == static_cast<int>(browser::Topic::Date);
    const bool status = row.topic->currentIndex() == static_cast<int>(browser::Topic::Status);
    row.text->setVisible(!date && !status);
    row.date->setVisible(date);
    row.status->setVisible(status);
    using Kind = TcriterionRow::ListKind;
    fillComparisonList(n, date ? Kind::Date : status ? Kind::Status : Kind::Text);
}

// Refills the comparison list only when the kind changes, so choosing another text topic keeps the
// comparison already chosen. The None kind keeps the list but clears the choice.
void TlogTreeForm::fillComparisonList(int n, TcriterionRow::ListKind kind) {
    TcriterionRow& row = criterionRows[static_cast<std::size_t>(n)];
    using Kind = TcriterionRow::ListKind;
    if (kind == Kind::Date && row.kind != Kind::Date) {
        row.comparison->clear();
        for (const auto& c : browser::dateComparisonCaptions)
            row.comparison->addItem(toQ(c));
        row.comparison->setCurrentIndex(0);
    } else if (kind == Kind::Status && row.kind != Kind::Status) {
        row.comparison->clear();
        for (const auto& c : browser::statusComparisonCaptions)
            row.comparison->addItem(toQ(c));
        row.comparison->setCurrentIndex(0);
    } else if (kind == Kind::Text && row.kind != Kind::Text) {
        row.comparison->clear();
        for (const auto& c : browser::textComparisonCaptions)
            row.comparison->addItem(toQ(c));
        row.comparison->setCurrentIndex(0);
    } else if (kind == Kind::None) {
        row.comparison->setCurrentIndex(-1);
    }
    row.kind = kind;
}

// Choosing a range entry, at firstRangeEntry or later, moves the date field to the range's start.
// The flag keeps DatePickerChange from taking this change for the user's.
void TlogTreeForm::comparisonComboBoxChange(int n) {
    TcriterionRow& row = criterionRows[static_cast<std::size_t>(n)];
    if (row.kind != TcriterionRow::ListKind::Date) return;
    const int position = row.comparison->currentIndex();
    if (position < browser::firstRangeEntry) return;
    // The field shows the start date as the model writes it for every program.
    const std::string start = browser::dateFieldText(browser::rangeStartDay(position, now()));
    row.dateSetByProgram = true;
    row.date->setDate(QDate::fromString(toQ(start), Qt::ISODate));
    row.dateSetByProgram = false;
}

// A date picked by the user replaces a range, so the comparison goes back to its first entry.
void TlogTreeForm::DatePickerChange(int n) {
    TcriterionRow& row = criterionRows[static_cast<std::size_t>(n)];
    if (row.dateSetByProgram) return;
    if (row.kind == TcriterionRow::ListKind::Date && row.comparison->currentIndex() >= browser::firstRangeEntry)
        row.comparison->setCurrentIndex(0);
}

// Row height follows the font size: 8 gives 19, 10 gives 21, 12 gives 23 and 14 gives 27. Rows are
// spaced h + 4 apart from 7; at size 8 the rows start at 7, 30, 53, 76 and 99.
void TlogTreeForm::layoutCriterionRows(int size) {
    const int h = size == 8 ? 2 * size + 3 : size <= 10 ? 2 * size + 1 : 2 * size - 1;
    for (int n = 0; n < criterionRowCount; ++n) {
        TcriterionRow& row = criterionRows[static_cast<std::size_t>(n)];
        const int top = 7 + n * (h + 4);
        QFont f(QStringLiteral("Arial"));
        f.setPointSize(size);
        for (QWidget* w :
             std::initializer_list<QWidget*>{row.topic, row.comparison, row.text, row.date, row.status, row.number})
            w->setFont(f);
        // The text, date and status fields share one place, since a row shows only one of them.
        row.topic->setGeometry(34, top, 120, h);
        row.comparison->setGeometry(164, top, 130, h);
        row.text->setGeometry(304, top, 200, h);
        row.date->setGeometry(304, top, 120, h);
        row.status->setGeometry(304, top, 120, h);
        const int labelHeight = row.number->sizeHint().height();
        row.number->setGeometry(2, top + (h - labelHeight) / 2, 12, labelHeight);
        const int boxHeight = row.check->sizeHint().height();
        // The check box stretches from 14 to the topic list's right edge at 154, so with the box
        // lowered only its square shows beside the list.
        row.check->setGeometry(14, top + (h - boxHeight) / 2, 34 + 120 - 14, boxHeight);
    }
    // The host is as wide as the text field's right edge at 504 plus a margin, and tall enough for
    // every row; at size 8 that is 7 + 5 * 23 = 122.
    searchRowsHost->resize(510, 7 + criterionRowCount * (h + 4));
}

// Sizes the search panel so the criterion rows and the button column both fit, then gives the rest
// of Splitter3 to the tree, at least 50.
void TlogTreeForm::fitSearchPanel() {
    const int frame = 2 * searchScrollBox->frameWidth();
    // The rows whole beside the buttons at every font size: the tree pane keeps that width while
    // the panel is open, rather than putting the rows' value fields behind a scroll bar.
    const int buttonsWidth = std::max(caseSensitiveNixCheckBox->sizeHint().width(),
                                      ignoreAccentsNixCheckBox->sizeHint().width());
    // The width is the rows, the scroll area's frame, the 7 pixel gap and the wider check box,
    // which sets the width of the button column.
    searchPanel->setMinimumWidth(searchRowsHost->width() + frame + 7 + buttonsWidth);
    Splitter3Moved();
    int rows = searchRowsHost->height() + frame;
    // A panel narrower than the rows scrolls them sideways, and that bar takes room too.
    if (searchRowsHost->width() + frame > searchScrollBox->width())
        rows += searchScrollBox->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, searchScrollBox);
    // The buttons end at the Match group's bottom edge plus a 4 pixel margin, and the panel is
    // made tall enough for whichever is taller, the rows or the buttons.
    const int buttons = MatchNixGroupBox->geometry().bottom() + 1 + 4;
    const int needed = std::max(rows, buttons);
    const QList<int> sizes = Splitter3->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    // The sizes are split from the current total. For example, a total of 500 and 150 needed gives
    // {150, 350}.
    Splitter3->setSizes({needed, std::max(50, total - needed)});
    searchPanel->setMinimumHeight(needed);
    Splitter3Moved();
}

// Places the check boxes, buttons and Match group in a column against the panel's right edge, as
// wide as the wider check box. The scroll area takes the width left after a 7 pixel gap; for
// example, a width of 700 with a column of 120 puts the column at 580 and gives the scroll area
// 573.
void TlogTreeForm::Splitter3Moved() {
    const int w = searchPanel->width();
    const QSize caseBox = caseSensitiveNixCheckBox->sizeHint();
    const QSize accentsBox = ignoreAccentsNixCheckBox->sizeHint();
    const QSize box(std::max(caseBox.width(), accentsBox.width()), caseBox.height() + 4 + accentsBox.height());
    caseSensitiveNixCheckBox->setGeometry(w - box.width(), 4, box.width(), caseBox.height());
    ignoreAccentsNixCheckBox->setGeometry(w - box.width(), caseBox.height() + 8, box.width(), accentsBox.height());
    const int x = w - box.width();
    const int buttonWidth = box.width();
    // Each control sits 4 pixels below the previous one, starting below the two check boxes.
    searchButton->setGeometry(x, box.height() + 8, buttonWidth, searchButton->sizeHint().height());
    SelectAllButton->setGeometry(x, searchButton->geometry().bottom() + 4, buttonWidth,
                                 SelectAllButton->sizeHint().height());
    MatchNixGroupBox->setGeometry(x, SelectAllButton->geometry().bottom() + 4, buttonWidth,
                                  MatchNixGroupBox->sizeHint().height());
    // The scroll area's width never goes below 0, however narrow the panel gets.
    searchScrollBox->setGeometry(0, 0, std::max(0, w - box.width() - 7), searchPanel->height());
}

} // namespace quillory::ui
