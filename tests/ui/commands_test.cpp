// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/about_form.h"
#include "ui/artwork.h"
#include "ui/main_form.h"
#include "ui/startup.h"

#include "window_fixture.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <algorithm>

using namespace quillory::ui;

namespace {

// The constructor calls start(), so every test can use ui, form and windows straight away. A test
// that changes context has to call start() again.
class CommandsTest : public fakes::WindowFixture {
protected:
    CommandsTest() : WindowFixture("commands") { start(); }

    // Turns a list of actions into strings so their order can be compared as a whole. Separators
    // become "|", and any widget action becomes "Font size" no matter what its own text is.
    static QStringList captions(const QList<QAction*>& actions) {
        QStringList out;
        for (QAction* a : actions) {
            if (a->isSeparator()) {
                out << QStringLiteral("|");
            } else if (qobject_cast<QWidgetAction*>(a)) {
                out << QStringLiteral("Font size");
            } else {
                out << a->text();
            }
        }
        return out;
    }

};

} // namespace

TEST_F(CommandsTest, EveryCommandHasItsCaptionHintAndInitialState) {
    // A pressed value of -1 means the action must not be checkable. A value of 0 or 1 means it
    // must be checkable, unchecked or checked.
    struct Row {
        QAction* action;
        const char* caption;
        const char* hint;
        bool enabled;
        int pressed; // -1: not a toggle
    };
    const Row rows[] = {
        {ui->openFileButton, "Open File", "Open File", true, -1},
        {ui->openGridButton, "&Open Grid", "Open grid", true, -1},
        {ui->openTemplateButton, "O&pen Template", "Open Template", true, -1},
        {ui->saveFileButton, "Save File", "Save File", false, -1},
        {ui->exitButton, "&Exit", "Exit", true, -1},
        {ui->SendDXBarButton, "&Send", "Send email", false, -1},
        {ui->attachButton, "&Attach", "Add attachments", true, -1},
        {ui->removeAttachmentButton, "&Remove attachment", "Remove attachments", false, -1},
        {ui->senderButton, "S&ender", "Set sender...", true, -1},
        {ui->autoGridResizeButton, "Auto Grid Resize", "Auto Grid Resize", true, 1},
        {ui->configureButton, "Configure...", "Configure", true, -1},
        {ui->showToolbarButton, "Show Toolbar", "Show Toolbar", true, 1},
        {ui->helpButton, "&Help", "Help", true, -1},
        {ui->aboutButton, "&About", "About", true, -1},
        {ui->copyGridButton, "&Copy Grid", "Copy Grid", false, -1},
        {ui->copyTemplateButton, "C&opy Template", "Copy Template", false, -1},
        {ui->testdxBarButton, "Test", "Test", false, 1},
        {ui->runEmaildxBarButton, "Run", "Run", false, -1},
        {ui->PauseEmaildxBarButton, "Pause", "Pause", false, -1},
        {ui->stopEmaildxBarButton, "Stop", "Stop", false, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.caption);
        EXPECT_EQ(r.action->text(), QString::fromUtf8(r.caption));
        EXPECT_EQ(r.action->toolTip(), QString::fromUtf8(r.hint));
        EXPECT_EQ(r.action->isEnabled(), r.enabled);
        // Being checkable must agree exactly with the row: a toggle must be checkable, and any
        // other action must not be.
        EXPECT_EQ(r.action->isCheckable(), r.pressed >= 0);
        if (r.pressed >= 0) {
            EXPECT_EQ(r.action->isChecked(), r.pressed == 1);
        }
    }
    EXPECT_EQ(ui->pasteGridButton->text(), QStringLiteral("&Paste to Grid"));
    EXPECT_EQ(ui->pasteTemplateButton->toolTip(), QStringLiteral("Paste to Template"));
    EXPECT_EQ(ui->viewLogButton->text(), QStringLiteral("&View Log"));
    EXPECT_EQ(ui->fontSizedxBarSpinEdit->minimum(), 8);
    EXPECT_EQ(ui->fontSizedxBarSpinEdit->maximum(), 14);
    EXPECT_EQ(ui->fontSizedxBarSpinEdit->toolTip(), QStringLiteral("Font size"));
    EXPECT_FALSE(ui->emailMenu->isEnabled()); // until the first job file is read
}

TEST_F(CommandsTest, ToolbarAndMenusKeepTheirOrder) {
    // The lists include the menu accelerator ampersands, because captions() uses the raw action
    // text.
    EXPECT_EQ(captions(ui->generalToolBar->actions()),
              (QStringList{"Open File", "&Open Grid", "O&pen Template", "Save File", "|", "&Copy Grid",
                           "&Paste to Grid", "C&opy Template", "P&aste to Template", "|", "Test", "&Attach",
                           "&Remove attachment", "&Send", "|", "Auto Grid Resize", "&View Log", "Font size"}));
    EXPECT_EQ(captions(ui->emailControlToolBar->actions()), (QStringList{"Run", "Pause", "Stop"}));
    QStringList menus;
    // Menu bar entries are compared by their text only, without captions(), since they are never
    // separators.
    for (QAction* a : form->menuBar()->actions()) menus << a->text();
    EXPECT_EQ(menus, (QStringList{"&File", "E&mail", "&Options", "&Log", "&Windows"}));
    EXPECT_EQ(captions(ui->emailMenu->actions()),
              (QStringList{"&Send", "Send &at...", "Send a &test to me...", "|", "&Attach", "&Remove attachment", "|",
                           "S&ender"}));
    EXPECT_EQ(captions(ui->optionsMenu->actions()), (QStringList{"Font size", "Auto Grid Resize", "Configure..."}));
    EXPECT_EQ(captions(ui->logMenu->actions()), (QStringList{"&View Log"}));
    EXPECT_EQ(captions(ui->windowsMenu->actions()), (QStringList{"Show Toolbar", "&Help", "&About"}));
}

TEST_F(CommandsTest, PasteCommandsFollowTheClipboard) {
    // The paste commands become enabled once the clipboard holds text, and these checks run
    // straight after the change without waiting.
    QApplication::clipboard()->setText(QStringLiteral("Name\tEmail"));
    EXPECT_TRUE(ui->pasteGridButton->isEnabled());
    EXPECT_TRUE(ui->pasteTemplateButton->isEnabled());
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    // Putting an image on the clipboard replaces the text, so both paste commands become disabled
    // again.
    QApplication::clipboard()->setImage(image);
    EXPECT_FALSE(ui->pasteGridButton->isEnabled());
    EXPECT_FALSE(ui->pasteTemplateButton->isEnabled());
}

TEST_F(CommandsTest, CopyTemplateFollowsTheTemplateAndGridCommandsFollowTheGrid) {
    // Copy Template depends only on whether the template is empty.
    ui->setTemplateText("Hello");
    EXPECT_TRUE(ui->copyTemplateButton->isEnabled());
    ui->setTemplateText("");
    EXPECT_FALSE(ui->copyTemplateButton->isEnabled());

    ui->pasteGrid({{"Email"}, {"a@x"}});
    EXPECT_TRUE(ui->saveFileButton->isEnabled());
    EXPECT_TRUE(ui->copyGridButton->isEnabled());
    ui->pasteGrid({{"Email"}});
    EXPECT_FALSE(ui->saveFileButton->isEnabled());
    ui->pasteGrid({{"Name", "Email"}});
    EXPECT_TRUE(ui->saveFileButton->isEnabled());
    EXPECT_TRUE(ui->copyGridButton->isEnabled());
}

TEST_F(CommandsTest, ShowToolbarHidesOnlyTheEmailControlBarWhenBothAreVisible) {
    // When both toolbars are visible, Show Toolbar hides only the email control bar. When the
    // general bar is hidden, it shows both.
    ui->emailControlToolBar->setVisible(true);
    ui->showToolbarButton->trigger();
    EXPECT_TRUE(ui->generalToolBar->isVisible());
    EXPECT_FALSE(ui->emailControlToolBar->isVisible());

    ui->generalToolBar->setVisible(false);
    ui->showToolbarButton->trigger();
    EXPECT_TRUE(ui->generalToolBar->isVisible());
    EXPECT_TRUE(ui->emailControlToolBar->isVisible());
}

TEST_F(CommandsTest, TextSizeWithAutoGridResizeOffKeepsColumnWidths) {
    ui->pasteGrid({{"Name", "Email"}, {"Ann", "ann@example.org"}});
    // The first trigger releases the pressed toggle, and settings().autoGridResize follows it
    // straight away.
    ui->autoGridResizeButton->trigger(); // released
    EXPECT_FALSE(ui->settings().autoGridResize);
    const int width = ui->ProfGrid->columnWidth(1);
    const int rowHeight = ui->ProfGrid->rowHeight(0);
    // The new size reaches the settings and the template font. With resizing off, column widths
    // stay put while rows grow.
    ui->fontSizedxBarSpinEdit->setValue(14);
    EXPECT_EQ(ui->settings().textSize, 14);
    EXPECT_EQ(ui->templateMemo->font().pointSize(), 14);
    EXPECT_EQ(ui->ProfGrid->columnWidth(1), width);
    EXPECT_GT(ui->ProfGrid->rowHeight(0), rowHeight);
    // Every row fits its one line of text.
    EXPECT_GE(ui->ProfGrid->rowHeight(0), ui->ProfGrid->sizeHintForIndex(ui->ProfGrid->model()->index(0, 0)).height());
    EXPECT_LE(ui->ProfGrid->rowHeight(0), ui->ProfGrid->sizeHintForIndex(ui->ProfGrid->model()->index(0, 0)).height() + 4);
    const int h = QFontMetrics(ui->ProfGrid->font()).height();
    // The header is 1.5 line heights plus 4.5 pixels, using integer division. For example, h = 16
    // gives (48 + 9) / 2 = 28.
    EXPECT_EQ(ui->ProfGrid->horizontalHeader()->height(), (3 * h + 9) / 2);

    // Turning resizing back on refits the columns immediately, without waiting for the next text
    // change.
    ui->autoGridResizeButton->trigger(); // pressed again: fits at once
    EXPECT_GT(ui->ProfGrid->columnWidth(1), width);
}

TEST_F(CommandsTest, GridKeyboardCommandsChangeCellsWithoutNormalising) {
    ui->pasteGrid({{"Name", "Email"}, {"Ann", "ann@x"}, {"Bob", "bob@x"}});
    ui->ProfGrid->setFocus();
    // View index (0, 0) is grid cell(1, 1). In cell(), the first argument follows columns (Y) and
    // the second follows rows (P).
    ui->ProfGrid->setCurrentIndex(ui->ProfGrid->model()->index(0, 0));
    QTest::keyClick(ui->ProfGrid, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Ann"));
    // Delete leaves the cell as it was. Only Ctrl+X, below, clears it.
    QTest::keyClick(ui->ProfGrid, Qt::Key_Delete);
    EXPECT_EQ(ui->job().mailingGrid.cell(1, 1), "Ann");
    QTest::keyClick(ui->ProfGrid, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(ui->job().mailingGrid.cell(1, 1), "");
    // The clipboard holds tab-separated columns and CRLF-separated rows. The paste starts at the
    // current cell.
    QApplication::clipboard()->setText(QStringLiteral("X\tY\tZ\r\nP\tQ\r\nbeyond"));
    QTest::keyClick(ui->ProfGrid, Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_EQ(ui->job().mailingGrid.cell(1, 1), "X");
    EXPECT_EQ(ui->job().mailingGrid.cell(2, 1), "Y");
    EXPECT_EQ(ui->job().mailingGrid.cell(1, 2), "P");
    // The paste grows neither count, so "Z" and the "beyond" line are dropped.
    EXPECT_EQ(ui->job().mailingGrid.columnCount(), 3); // nothing beyond the grid
    EXPECT_EQ(ui->job().mailingGrid.rowCount(), 3);
    // The address column keeps its value, because pasting does not run column detection.
    EXPECT_EQ(ui->job().addressCol, 2); // no detection ran
}

TEST_F(CommandsTest, TheLogoShowsTheWholeNameAndTheAttachmentHeadingsFitAtStartUp) {
    // Whatever fonts the machine has: the name, measured in the font the logo draws it with,
    // fits the room the picture keeps for it, and something of it is drawn there.
    const QImage logo = fakes::control<QLabel>(*windows->aboutForm, "Image2")->pixmap().toImage();
    // The size must match exactly before pixel offsets inside the image can be trusted.
    ASSERT_EQ(logo.size(), QSize(100, 39));
    const LogoName name = logoName();
    EXPECT_EQ(name.text, QStringLiteral("Quillory"));
    ASSERT_TRUE(logo.rect().contains(name.room));
    // The name is measured in the same font that logoName reports the logo uses, so the check
    // holds whatever fonts are installed.
    EXPECT_LE(QFontMetrics(name.font).horizontalAdvance(name.text), name.room.width()) << "the name runs off its room";
    int inked = 0;
    // Clear of the quill, which ends where the room begins.
    for (int x = name.room.left() + 2; x <= name.room.right(); ++x)
        for (int y = name.room.top(); y <= name.room.bottom(); ++y)
            if (logo.pixel(x, y) != qRgb(255, 255, 255)) ++inked;
    // At least one non-white pixel inside the room shows that some of the name was drawn.
    EXPECT_GT(inked, 0) << "the name is not drawn";

    const QHeaderView* heading = ui->attachmentProfGrid->horizontalHeader();
    // The heading text includes its surrounding spaces, and the section must be at least as wide
    // as its hint asks.
    EXPECT_EQ(ui->attachmentProfGrid->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral(" file name "));
    EXPECT_GE(heading->sectionSize(0), heading->sectionSizeHint(0));
}

TEST_F(CommandsTest, AboutBoxFillsItsTextHalfASecondAfterEachShowing) {
    TaboutForm* about = windows->aboutForm.get();
    auto* text = fakes::control<QTextBrowser>(*about, "ProfDHTMLEdit1");
    auto* timer = fakes::control<QTimer>(*about, "ThreadedTimer1");
    EXPECT_EQ(about->windowTitle(), QStringLiteral("Quillory"));
    EXPECT_EQ(about->size(), QSize(379, 239));
    EXPECT_EQ(fakes::control<QLabel>(*about, "versionNixLabel")->text(), QStringLiteral("quillory v0.97"));
    // The loop runs twice to show that the text is emptied and refilled on each showing, not just
    // the first.
    for (int showing = 0; showing < 2; ++showing) {
        about->show();
        EXPECT_TRUE(text->toPlainText().isEmpty());
        QSignalSpy fired(timer, &QTimer::timeout);
        // The wait allows up to 2 seconds for the half-second timer. If it never fires, the test
        // stops here.
        ASSERT_TRUE(fired.wait(2000));
        EXPECT_TRUE(text->toPlainText().contains(QStringLiteral("We would like to acknowledge the use of:")));
        EXPECT_TRUE(text->toPlainText().contains(QStringLiteral("libcurl")));
        EXPECT_TRUE(text->toPlainText().contains(
            QStringLiteral("GNU General Public License, version 3 or (at your option) any later version")));
        EXPECT_EQ(text->document()->defaultStyleSheet(),
                  QStringLiteral("P {font-size: 10pt}\nP { font-family: arial,  sans-serif}\nP { line-height: 120%}\n"));
        // After firing, the timer is no longer active, so it fires once per showing.
        EXPECT_FALSE(timer->isActive());
        about->hide();
    }
}

TEST_F(CommandsTest, StandardKeysOpenSaveQuitAndHelpAndTheMenusShowThem) {
    // The new context only takes effect after start() builds the form again. Replacing
    // openDocument keeps F1 from opening anything real.
    context.openDocument = [](const std::string&) { return true; }; // Help opens nothing for real
    start();
    form->activateWindow();
    // Shortcuts only reach an active window, so the test waits for it to become active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form));
    // Save is disabled without a grid, and Qt does not fire the shortcut of a disabled action.
    ui->saveFileButton->setEnabled(true); // as with a grid open
    const struct {
        QAction* action;
        QKeySequence key;
        const char* shown;
    } keys[] = {
        {ui->openFileButton, QKeySequence(Qt::CTRL | Qt::Key_O), "Ctrl+O"},
        {ui->saveFileButton, QKeySequence(Qt::CTRL | Qt::Key_S), "Ctrl+S"},
        {ui->helpButton, QKeySequence(Qt::Key_F1), "F1"},
        {ui->exitButton, QKeySequence(Qt::CTRL | Qt::Key_Q), "Ctrl+Q"}, // last: it closes the window
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.shown);
        EXPECT_EQ(k.action->shortcut().toString(QKeySequence::PortableText), QString::fromLatin1(k.shown));
        // In a menu of the menu bar, where the menu writes the key beside the caption.
        const QList<QMenu*> menus = form->menuBar()->findChildren<QMenu*>();
        // The action must sit in one of the menu bar's menus, so that the menu shows its key.
        const bool inMenu =
            std::any_of(menus.begin(), menus.end(), [&](QMenu* m) { return m->actions().contains(k.action); });
        EXPECT_TRUE(inMenu);
        QSignalSpy triggered(k.action, &QAction::triggered);
        // The key goes to the focus widget if there is one, otherwise to the form, and must
        // trigger the action exactly once.
        QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : form;
        QTest::keySequence(focus, k.key);
        EXPECT_EQ(triggered.count(), 1);
    }
    // Ctrl+Q was sent last and closes the form, which the loop relies on.
    EXPECT_FALSE(form->isVisible());
}
