// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/main_form.h"
#include "ui/mailing_grid_model.h"
#include "ui/qtext.h"

#include "window_fixture.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace quillory::ui;
using quillory::ui::fakes::RecordingPrompter;
using quillory::ui::fakes::ShownMessage;

namespace {

// Each test gets a window that the fixture has already started under the name passed here, and ui,
// form and prompter come from that fixture. The helpers below drive the grid the way a user does,
// by clicking cells and headings. They count grid rows and columns from 1, as the window does.
class MainFormTest : public fakes::WindowFixture {
protected:
    MainFormTest() : WindowFixture("mainform") { start(); }

    // The first inner vector is the heading row and the rest are records, so kPeople loads five
    // records under three headings.
    void loadGrid(std::vector<std::vector<std::string>> rows) {
        ui->pasteGrid(std::move(rows));
    }

    void clickCell(int gridRow, int gridCol) {
        QTableView* view = ui->ProfGrid;
        // Grid coordinates start at 1 and model indexes at 0, so clickCell(3, 1) clicks model
        // index (2, 0), which is Cy's record in kPeople. The heading row is not a model row, so
        // record n is model row n - 1.
        const QModelIndex index = view->model()->index(gridRow - 1, gridCol - 1);
        // Scrolling first brings the cell into the viewport, so visualRect gives a point the click
        // can land on even for a record far down or a column far to the right.
        view->scrollTo(index);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
    }

    void clickHeading(int gridCol) {
        QHeaderView* header = ui->ProfGrid->horizontalHeader();
        // sectionViewportPosition already allows for horizontal scrolling, and adding half the
        // section size aims at the middle of the heading; column 1 clicks halfway across section
        // 0.
        const int x = header->sectionViewportPosition(gridCol - 1) + header->sectionSize(gridCol - 1) / 2;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    }

    bool marked(int gridRow) {
        // The mark is read from Qt::UserRole of the record's first column and is true only for the
        // marked row.
        return ui->gridModel->index(gridRow - 1, 0).data(Qt::UserRole).toBool();
    }

};

// Only the second column holds addresses, so detection has exactly one candidate. Five records let
// a test click a last row that a smaller grid lacks.
const std::vector<std::vector<std::string>> kPeople{
    {"Name", "Email", "Town"},
    {"Ann", "ann@example.org", "Leeds"},
    {"Bob", "bob@example.org", "York"},
    {"Cy", "cy@example.org", "Hull"},
    {"Di", "di@example.org", "Ely"},
    {"Ed", "ed@example.org", "Bath"},
};

} // namespace

TEST_F(MainFormTest, DetectionChoosesTheOnlyAddressColumn) {
    loadGrid(kPeople);
    EXPECT_TRUE(prompter.shown.empty());
    EXPECT_EQ(ui->job().addressCol, 2);
    EXPECT_TRUE(ui->SendDXBarButton->isEnabled());
    EXPECT_TRUE(ui->testdxBarButton->isEnabled());
    EXPECT_EQ(ui->addressColComboBox->count(), 3);
    EXPECT_EQ(ui->addressColComboBox->currentText(), QStringLiteral("Email"));
    auto* model = ui->ProfGrid->model();
    // Only the address heading (model column 1, grid column 2) gets a pure green background; the
    // other headings have none.
    EXPECT_EQ(model->headerData(1, Qt::Horizontal, Qt::BackgroundRole).value<QBrush>().color(), QColor(0, 255, 0));
    EXPECT_FALSE(model->headerData(0, Qt::Horizontal, Qt::BackgroundRole).isValid());
    EXPECT_EQ(model->headerData(0, Qt::Horizontal, Qt::ToolTipRole).toString(),
              QStringLiteral("Insert in message template"));
    // Vertical headings number records from 1, so model row 4 reads 5.
    EXPECT_EQ(model->headerData(4, Qt::Vertical, Qt::DisplayRole).toString(), QStringLiteral("5"));
    const int h = QFontMetrics(ui->ProfGrid->font()).height();
    // The heading row is one and a half lines tall, rounded down: with a font height of 16, (48 +
    // 9) / 2 = 28.
    EXPECT_EQ(ui->ProfGrid->horizontalHeader()->height(), (3 * h + 9) / 2);
    EXPECT_TRUE(ui->saveFileButton->isEnabled());
    EXPECT_TRUE(ui->copyGridButton->isEnabled());
}

TEST_F(MainFormTest, DetectionWithoutAnAddressInTheFirstRecordSaysSoAndChoosesNothing) {
    loadGrid(kPeople);
    // The first record's Email cell holds no address, and Bob's address in the second record does
    // not rescue the detection.
    loadGrid({{"Name", "Email"}, {"Ann", "none"}, {"Bob", "bob@example.org"}});
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0], (ShownMessage{"", MessageIcon::Information, "no email address found in first record",
                                               MessageButtons::Ok}));
    EXPECT_EQ(ui->job().addressCol, -1); // the previous grid's choice does not survive
    EXPECT_FALSE(ui->SendDXBarButton->isEnabled());
    EXPECT_EQ(ui->addressColComboBox->currentIndex(), -1);
}

TEST_F(MainFormTest, TwoAddressColumnsChooseNothingSilentlyUntilTheUserPicksOne) {
    // Both Mail columns hold an address in the first record, so detection has two candidates and
    // shows no message.
    loadGrid({{"Mail", "Name", "Mail"}, {"a@x", "Ann", "b@x"}});
    EXPECT_TRUE(prompter.shown.empty());
    EXPECT_EQ(ui->job().addressCol, -1);
    EXPECT_FALSE(ui->SendDXBarButton->isEnabled());

    // Equal headings: both turn lime, the right-most becomes the address column.
    ui->chooseAddressColumn(0);
    // Combo index 0 is the heading Mail. The reported column number starts at 1, so 3 is the last
    // of the three columns.
    EXPECT_EQ(ui->job().addressCol, 3);
    EXPECT_TRUE(ui->gridModel->isAddressHeading(1));
    EXPECT_TRUE(ui->gridModel->isAddressHeading(3));
    EXPECT_FALSE(ui->gridModel->isAddressHeading(2));
    EXPECT_TRUE(ui->SendDXBarButton->isEnabled());
    EXPECT_TRUE(ui->testdxBarButton->isEnabled());
}

TEST_F(MainFormTest, ClickingARowFillsTheGeneratedMessageAndMovesTheMark) {
    loadGrid(kPeople);
    // The token {{name}} is written in lower case yet fills from the heading Name, while {{Town}}
    // matches its heading exactly.
    ui->setTemplateText("Dear {{name}} of {{Town}}");
    clickCell(3, 1);
    EXPECT_EQ(ui->job().selectedRow, 3);
    // Record 3 of kPeople is Cy of Hull, and the generated text ends with an added CRLF.
    EXPECT_EQ(ui->generatedText(), "Dear Cy of Hull\r\n");
    EXPECT_TRUE(marked(3));

    // Which column is clicked does not matter: any cell of record 5 chooses that record.
    clickCell(5, 3);
    EXPECT_EQ(ui->generatedText(), "Dear Ed of Bath\r\n");
    EXPECT_TRUE(marked(5));
    EXPECT_FALSE(marked(3));
    // Choosing another record moves the single mark, so record 3 loses it as record 5 gains it.
    EXPECT_EQ(ui->job().markedRow, 5);

    // A heading cell is no row: nothing changes.
    clickHeading(1);
    EXPECT_EQ(ui->job().selectedRow, 5);
}

TEST_F(MainFormTest, ASubjectWithTokensShowsTheRowsOwnAboveTheGeneratedMessage) {
    loadGrid(kPeople);
    ui->setTemplateText("Dear {{Name|customer}}");
    auto* label = fakes::control<QLabel>(*form, "autoSubjectLabel");
    // The {{#Name}} section is kept for a row whose Name is filled, which gives "News for York,
    // Bob" for record 2.
    ui->subjectEdit->setText(QStringLiteral("News for {{Town}}{{#Name}}, {{Name}}{{/Name}}"));
    clickCell(2, 1);
    EXPECT_FALSE(label->isHidden());
    EXPECT_EQ(label->text(), QStringLiteral("Subject: News for York, Bob"));
    EXPECT_EQ(ui->generatedText(), "Dear Bob\r\n");
    // Editing the subject shows the row's new one at once; a plain subject shows nothing.
    ui->subjectEdit->setText(QStringLiteral("{{Name}} <{{Email}}>"));
    EXPECT_EQ(label->text(), QStringLiteral("Subject: Bob <bob@example.org>"));
    ui->subjectEdit->setText(QStringLiteral("News"));
    EXPECT_TRUE(label->isHidden());
}

TEST_F(MainFormTest, GeneratedMessageAlwaysEndsWithOneMoreLineBreak) {
    loadGrid(kPeople);
    struct Case {
        std::string templ;
        std::string expected;
    };
    // Exactly one CRLF is added, even when the template already ends in one or is empty, so a
    // blank template yields a single line break.
    const Case cases[] = {{"Hello", "Hello\r\n"}, {"Hello\r\n", "Hello\r\n\r\n"}, {"", "\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templ);
        ui->setTemplateText(c.templ);
        // Clicking record 1 again regenerates the message from the template just set.
        clickCell(1, 1);
        EXPECT_EQ(ui->generatedText(), c.expected);
    }
}

TEST_F(MainFormTest, HeadingButtonInsertsTheTokenAtTheCaret) {
    loadGrid(kPeople);
    ui->setTemplateText("Hello  world\r\nsecond line");
    QTextCursor c = ui->templateMemo->textCursor();
    c.setPosition(6);
    c.setPosition(11, QTextCursor::KeepAnchor); // a selection is not replaced: the token goes in front
    ui->templateMemo->setTextCursor(c);
    clickHeading(1);
    EXPECT_EQ(ui->templateText(), "Hello {{Name}} world\r\nsecond line");
    // The caret lands right after the inserted token: position 6 plus the eight characters of
    // {{Name}} gives 14.
    EXPECT_EQ(ui->templateMemo->textCursor().position(), 6 + 4 + 4);
    // A heading click also brings the message tab forward, so the insertion can be seen.
    EXPECT_EQ(ui->mainPageControl->currentWidget(), ui->messageTabSheet);
    EXPECT_TRUE(ui->autoUpdateThreadedTimer->isActive()); // the insertion counts as a change
}

TEST_F(MainFormTest, PreviewRefreshesHalfASecondAfterTheLastChange) {
    loadGrid(kPeople);
    ui->setTemplateText("Hi {{Name}}");
    clickCell(2, 1);
    EXPECT_EQ(ui->generatedText(), "Hi Bob\r\n");

    ui->mainPageControl->setCurrentWidget(ui->messageTabSheet);
    ui->templateMemo->setFocus();
    ui->templateMemo->moveCursor(QTextCursor::End);
    // Typing into the template starts the refresh timer instead of regenerating at once.
    QTest::keyClicks(ui->templateMemo, "!");
    EXPECT_TRUE(ui->autoUpdateThreadedTimer->isActive());
    EXPECT_EQ(ui->autoUpdateThreadedTimer->interval(), 500);
    EXPECT_EQ(ui->generatedText(), "Hi Bob\r\n"); // not yet

    QSignalSpy fired(ui->autoUpdateThreadedTimer, &QTimer::timeout);
    ASSERT_TRUE(fired.wait(2000));
    EXPECT_EQ(ui->generatedText(), "Hi Bob!\r\n");
    // After it fires, the timer stays stopped, so a burst of edits gives one refresh.
    EXPECT_FALSE(ui->autoUpdateThreadedTimer->isActive());
}

TEST_F(MainFormTest, AKeyThatChangesNothingDoesNotCancelAPendingRefresh) {
    loadGrid(kPeople);
    ui->setTemplateText("Hi {{Name}}");
    clickCell(2, 1);
    ui->mainPageControl->setCurrentWidget(ui->messageTabSheet);
    ui->templateMemo->setFocus();
    const std::pair<const char*, Qt::Key> keys[] = {
        {"arrow", Qt::Key_Left}, {"Alt", Qt::Key_Alt}, {"Page Down", Qt::Key_PageDown}};
    std::string expected = "Hi Bob";
    for (const auto& [what, key] : keys) {
        SCOPED_TRACE(what);
        ui->templateMemo->moveCursor(QTextCursor::End);
        QTest::keyClicks(ui->templateMemo, "!");
        // The '!' typed on each pass adds up: Hi Bob!, then Hi Bob!!, then Hi Bob!!! by the third
        // key.
        expected += "!";
        QTest::keyClick(ui->templateMemo, key);
        QSignalSpy fired(ui->autoUpdateThreadedTimer, &QTimer::timeout);
        ASSERT_TRUE(fired.wait(2000));
        EXPECT_EQ(ui->generatedText(), expected + "\r\n");
    }
}

TEST_F(MainFormTest, BeforeARowIsChosenEditingTheTemplateGeneratesNothing) {
    loadGrid(kPeople);
    ui->setTemplateText("Hi {{Name}}");
    QSignalSpy fired(ui->autoUpdateThreadedTimer, &QTimer::timeout);
    ASSERT_TRUE(fired.wait(2000));
    // No record has been chosen, so the refresh started by the template change leaves the
    // generated pane empty.
    EXPECT_EQ(ui->generatedText(), "");
}

TEST_F(MainFormTest, ASmallerGridLeavesTheOldRowAlone) {
    loadGrid(kPeople);
    ui->setTemplateText("{{Name}}");
    clickCell(5, 1);
    loadGrid({{"Name", "Email"}, {"Zed", "z@x"}});
    // The message of the old grid's row went with that grid; the refresh after a template change
    // finds row 5 gone and leaves the pane empty and the marks as they are.
    EXPECT_EQ(ui->generatedText(), "");
    ui->setTemplateText("{{Name}}!");
    QSignalSpy fired(ui->autoUpdateThreadedTimer, &QTimer::timeout);
    ASSERT_TRUE(fired.wait(2000));
    // The chosen record number survives the new grid, even though that grid has only one record.
    EXPECT_EQ(ui->job().selectedRow, 5);
    EXPECT_EQ(ui->generatedText(), "");
    // Record 1 of the new grid carries no mark, since the mark still points at the old record 5.
    EXPECT_FALSE(marked(1));
    // The old mark lies outside the new grid; choosing a row of it marks that row alone.
    clickCell(1, 1);
    EXPECT_TRUE(marked(1));
    EXPECT_EQ(ui->job().markedRow, 1);
    EXPECT_EQ(ui->generatedText(), "Zed!\r\n");
}

TEST_F(MainFormTest, TheGridModelKeepsTheRulesOfItemModelsAsGridsAreLoadedReplacedAndEdited) {
    // The tester watches the grid model through both loads and through the cut and paste below.
    MailingGridModel* model = ui->gridModel;
    // The test's main fails the test on whatever the tester reports.
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Warning);
    // Announcing a reset, the model still shows the grid the views know: a view may ask about it
    // then, and must not be answered from a grid it was never told of.
    std::vector<std::pair<int, int>> shapesAnnounced;
    QObject::connect(model, &QAbstractItemModel::modelAboutToBeReset,
                     [&] { shapesAnnounced.emplace_back(model->rowCount(), model->columnCount()); });

    loadGrid(kPeople);
    clickCell(5, 1); // the mark on the last row
    loadGrid({{"Name", "Email"}, {"Zed", "z@x"}});
    // The first reset is announced while the model is still empty, and the second while it still
    // holds kPeople's five records and three columns.
    EXPECT_EQ(shapesAnnounced, (std::vector<std::pair<int, int>>{{0, 0}, {5, 3}}));
    EXPECT_EQ(model->rowCount(), 1);
    EXPECT_EQ(model->columnCount(), 2);

    clickCell(1, 2);
    QTest::keyClick(ui->ProfGrid, Qt::Key_X, Qt::ControlModifier);
    // Ctrl+X on record 1, column 2 empties that cell in the job's grid, not only in the view.
    EXPECT_EQ(ui->job().mailingGrid.cell(2, 1), "");
    QApplication::clipboard()->setText(QStringLiteral("y@x\tbeyond"));
    // The clipboard holds two tab-separated fields. y@x fills column 2, and beyond has no column
    // left to go to.
    QTest::keyClick(ui->ProfGrid, Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_EQ(model->index(0, 1).data().toString(), QStringLiteral("y@x"));
    EXPECT_EQ(model->columnCount(), 2); // nothing beyond the grid
}

TEST_F(MainFormTest, MessagePanesShareTheWidthAndTheScrollPosition) {
    const int w = ui->messageTabSheet->width();
    // Each pane takes half the tab less 3 pixels, and the second starts 3 pixels past the middle,
    // leaving 6 pixels between them. With a tab 800 wide, both panes are 397 wide and the second
    // starts at 403.
    EXPECT_EQ(ui->templateGroupBox->width(), w / 2 - 3);
    EXPECT_EQ(ui->autoGroupBox->width(), w / 2 - 3);
    EXPECT_EQ(ui->autoGroupBox->x(), w / 2 + 3);

    loadGrid(kPeople);
    std::string longText;
    for (int i = 0; i < 200; ++i) longText += "line {{Name}}\r\n";
    ui->setTemplateText(longText);
    ui->mainPageControl->setCurrentWidget(ui->messageTabSheet);
    clickCell(1, 1);
    // With trackTemplate on, scrolling the template scrolls the generated pane to the same value;
    // 200 lines make both panes scrollable.
    ui->templateMemo->verticalScrollBar()->setValue(40);
    EXPECT_EQ(ui->AutoMemo->verticalScrollBar()->value(), 40);

    // Once trackTemplate is off, the generated pane keeps its own scroll position.
    ui->settings().trackTemplate = false;
    ui->templateMemo->verticalScrollBar()->setValue(10);
    EXPECT_EQ(ui->AutoMemo->verticalScrollBar()->value(), 40);
}

TEST_F(MainFormTest, ColumnsFitTheWidestCellOfEveryRowAndAHugeCellOnlyAsFarAsItIsShown) {
    std::vector<std::vector<std::string>> rows{{"Name", "Email"}};
    for (int r = 1; r <= 1500; ++r) rows.push_back({"Ann", "a" + std::to_string(r) + "@x"});
    // Record 1400 sits at model row 1399, far below the first screenful, yet its long name still
    // has to set the width of column 1.
    rows[1400][0] = "Fran\xE7ois Nr1400, who has a rather longer name than the others";
    loadGrid(rows);
    QTableView* view = ui->ProfGrid;
    EXPECT_GE(view->columnWidth(0), view->sizeHintForIndex(ui->gridModel->index(1399, 0)).width());
    EXPECT_LT(view->columnWidth(1), view->columnWidth(0));

    // 4u << 20 is 4,194,304 characters, far more than a cell shows.
    const std::string huge(4u << 20, 'x');
    loadGrid({{"Name", huge + "@"}, {"Ann", huge}});
    const QString shown = ui->gridModel->index(0, 1).data().toString();
    // The cell shows its first maxShownCellLength characters followed by an ellipsis (U+2026), and
    // the heading is cut the same way.
    EXPECT_EQ(shown, QString(maxShownCellLength, QLatin1Char('x')) + QChar(0x2026));
    EXPECT_EQ(ui->gridModel->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString().size(),
              static_cast<qsizetype>(maxShownCellLength + 1));
    EXPECT_GE(view->columnWidth(1), view->sizeHintForIndex(ui->gridModel->index(0, 1)).width());
    // The column fits the shortened text and stays under twice its width instead of growing to fit
    // the whole cell.
    EXPECT_LT(view->columnWidth(1), 2 * QFontMetrics(view->font()).horizontalAdvance(shown));

    // The address box shows the heading cut short, and choosing it still finds the column.
    ASSERT_EQ(ui->addressColComboBox->count(), 2);
    EXPECT_EQ(ui->addressColComboBox->itemText(1).size(), static_cast<qsizetype>(maxShownCellLength + 1));
    // The heading contains an '@', so it is an address column, and index 1 of the box still
    // selects it although its text is shortened.
    ui->chooseAddressColumn(1);
    EXPECT_EQ(ui->job().addressCol, 2);
    EXPECT_TRUE(ui->gridModel->isAddressHeading(2));
}

TEST_F(MainFormTest, TheGeneralGroupsCaptionsShareOneStyle) {
    auto* general = form->findChild<QGroupBox*>(QStringLiteral("generalGroupBox"));
    ASSERT_NE(general, nullptr);
    QStringList captions;
    for (QLabel* label : general->findChildren<QLabel*>()) {
        if (!label->objectName().isEmpty()) continue; // the sender's name and address, not captions
        captions << label->text();
    }
    // The captions are the group's unnamed labels, in the order findChildren returns them.
    EXPECT_EQ(captions, (QStringList{"subject", "address column", "from name", "from address", "reply-to",
                                     "unsubscribe", "attachment column", "cc column", "bcc column"}));
}
