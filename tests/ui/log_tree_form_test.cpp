// SPDX-License-Identifier: GPL-3.0-or-later
// The log browser window offscreen, on small logs written by the log writer.
#include "window_fixture.h"

#include "mailing_log_fixture.h"

#include "browser/log_search.h"
#include "log/log_reader.h"
#include "text/file_io.h"
#include "ui/log_form.h"
#include "ui/log_tree_form.h"
#include "ui/mailing_grid_model.h"
#include "ui/qtext.h"

#include <QAbstractItemModelTester>
#include <QAbstractListModel>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateEdit>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QSplitter>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QWidgetAction>

#include <gtest/gtest-spi.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

namespace quillory::ui {
namespace {

using log::dateTimeFromCivil;
using log::testing::appendMailing;
using log::testing::MailingPlan;

// Start times of the test mailings; in the UK locale the fixture sets, they show as 14/03/2026
// 09:30 and 15/03/2026 16:45.
const double march14 = dateTimeFromCivil(2026, 3, 14, 9, 30);
const double march15 = dateTimeFromCivil(2026, 3, 15, 16, 45);

// Builds a plan from a start, rows of cells and one status byte per row, leaving every other field
// at the plan's default. A results vector shorter than rows leaves the last rows without a status
// byte, and the browser treats those rows as never reached.
MailingPlan mailing(double started, std::vector<std::vector<std::string>> rows, std::vector<std::uint8_t> results) {
    MailingPlan m;
    m.started = started;
    m.rows = std::move(rows);
    m.results = std::move(results);
    return m;
}

// One row of the search panel, by the names its controls carry.
struct CriterionRowControls {
    // Finds row `number`'s controls by their object names; the tests use rows 1 to 5.
    CriterionRowControls(QObject& browser, int number) {
        const std::string n = std::to_string(number);
        check = fakes::control<QCheckBox>(browser, "criterionCheckBox" + n);
        label = fakes::control<QLabel>(browser, "criterionNumber" + n);
        topic = fakes::control<QComboBox>(browser, "topicComboBox" + n);
        comparison = fakes::control<QComboBox>(browser, "comparisonComboBox" + n);
        text = fakes::control<QLineEdit>(browser, "criterionEdit" + n);
        date = fakes::control<QDateEdit>(browser, "DatePicker" + n);
    }
    QCheckBox* check;
    QLabel* label;
    QComboBox* topic;
    QComboBox* comparison;
    QLineEdit* text;
    QDateEdit* date;
};

// Each test runs the log browser shown, with its settings in a file of the test directory and a
// model tester watching every change of its tree.
class LogTreeFormTest : public fakes::WindowFixture {
protected:
    LogTreeFormTest() : WindowFixture("logtree") {
        // Dates render day first, as the expected texts of shown() and of the header pane assume.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
        // Settings saved when the windows close are read again by a later start(), which the
        // layout test relies on.
        context.settingsPath = path("quillory.ini");
        start();
    }

    // Hides the fixture's start, so that a restart also renews the browser pointer and the tester.
    void start() {
        // The tester is dropped before the windows start again, so it never watches a model across
        // a restart.
        tester.reset();
        WindowFixture::start();
        browser = windows->logTreeForm.get();
        // Every change of the tree in every test is checked against the rules of item models;
        // the test's main fails the test on what the tester reports.
        tester = std::make_unique<QAbstractItemModelTester>(browser->treeModel(),
                                                            QAbstractItemModelTester::FailureReportingMode::Warning);
        // The checks on expansion, visual rects, geometry and visibility below need the window
        // shown.
        browser->show();
    }

    template <class T> T* control(const std::string& name) const { return fakes::control<T>(*browser, name); }
    QAction* action(const std::string& name) const { return control<QAction>(name); }
    QTreeView* view() const { return control<QTreeView>("VST"); }
    // Level flag actions are named by level and column number, as in levelButton("mailing",
    // SubjectColumn).
    QAction* levelButton(const char* level, int column) const {
        return action(std::string(level) + "LevelButton" + std::to_string(column));
    }
    CriterionRowControls criterionRow(int number) const { return CriterionRowControls(*browser, number); }

    // Appends each plan in turn to the file, so the log holds them as mailings 1, 2 and so on; a
    // file that already has that name is added to.
    std::string writeLog(const std::string& name, const std::vector<MailingPlan>& mailings) {
        const std::string p = path(name);
        for (const auto& m : mailings)
            appendMailing(p, m);
        return p;
    }

    // The visible rows of the view: cells of the shown columns joined by " | ", an image as
    // {n}, italic text between slashes, leaves indented.
    std::string shown() const {
        auto* model = browser->treeModel();
        std::string out;
        // Formats one row. Hidden columns are skipped whole, so " | " separates only the columns
        // the view shows; a leaf with only the date column added reads "  ann@x{5} | 14/03/2026".
        auto row = [&](const QModelIndex& first, const std::string& indent) {
            std::string line = indent;
            for (int c = 0; c < LogColumnCount; ++c) {
                if (view()->isColumnHidden(c)) continue;
                const QModelIndex cell = first.siblingAtColumn(c);
                if (c > 0) line += " | ";
                std::string text = fromQ(model->data(cell, Qt::DisplayRole).toString());
                const QVariant font = model->data(cell, Qt::FontRole);
                // Italic cells are wrapped in slashes so a test can tell them apart; the
                // by-recipient view shows a missing subject this way.
                if (font.isValid() && font.value<QFont>().italic()) text = "/" + text + "/";
                line += text;
                // imageOf is negative where a cell has no image, so only cells with an image get
                // braces.
                if (model->imageOf(cell) >= 0) line += "{" + std::to_string(model->imageOf(cell)) + "}";
            }
            out += line + "\n";
        };
        for (int t = 0; t < model->rowCount(); ++t) {
            const QModelIndex top = model->index(t, 0);
            row(top, "");
            // Only two levels are read, and the leaves of a collapsed node are left out, just as
            // the view leaves them out.
            if (!view()->isExpanded(top)) continue;
            for (int l = 0; l < model->rowCount(top); ++l)
                row(model->index(l, 0, top), "  ");
        }
        return out;
    }

    // Makes a top node (leaf -1) or one of its leaves current; this is what drives the preview
    // panes and the paste actions.
    void focus(int top, int leaf = -1) {
        auto* model = browser->treeModel();
        QModelIndex index = model->index(top, 0);
        if (leaf >= 0) index = model->index(leaf, 0, index);
        view()->setCurrentIndex(index);
    }

    // The list of viewed logs, newest first.
    std::vector<std::string> recent() const { return ui->settings().viewedLogFiles; }

    TlogTreeForm* browser = nullptr;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(LogTreeFormTest, ColumnsImagesAndRowStylesFollowTheViewAndTheLevelFlags) {
    // Ann's sent row shows image 5 in this test mailing and image 1 in the other mailing; Bob's
    // failed row shows image 6, and the other mailing's not-sent Cy shows 0.
    MailingPlan a = mailing(march14, {{"Ann", "ann@x"}, {"Bob", "bob@x"}}, {1, 2});
    a.test = true;
    a.subject = "R&D <2026>";
    a.fromName = "Club";
    a.attachments = {path("a.txt")};
    MailingPlan b = mailing(march15, {{"Ann", "ann@x"}, {"Cy", "cy@x"}}, {1, 0});
    b.subject = "";
    // The tree opens with its date nodes expanded, which shown() needs in order to list the
    // leaves.
    ui->settings().fileOpenLevel = 2;
    browser->openLog(writeLog("t.log", {a, b}));
    // Turns on the filters for failed, test and not-sent rows, so that every row of both mailings
    // is in the tree.
    for (const char* filter : {"showFaileddxBarButton", "showTestdxBarButton", "showNotSelecteddxBarButton"})
        action(filter)->trigger();

    // Every per-level flag is off: only the main column, whatever the "show" settings say.
    EXPECT_EQ(shown(), "14/03/2026\n"
                       "  ann@x{5}\n"
                       "  bob@x{6}\n"
                       "15/03/2026\n"
                       "  ann@x{1}\n"
                       "  cy@x{0}\n");
    // A test mailing's date node has a pale green background; its leaves have none.
    EXPECT_EQ(browser->treeModel()->data(browser->treeModel()->index(0, 0), Qt::BackgroundRole).value<QColor>(),
              QColor(238, 255, 238));
    EXPECT_FALSE(browser->treeModel()
                     ->data(browser->treeModel()->index(0, 0, browser->treeModel()->index(0, 0)), Qt::BackgroundRole)
                     .isValid());

    // Switches on every recipient-level column flag from the date column onwards.
    for (int c = DateColumn; c < LogColumnCount; ++c)
        levelButton("recipient", c)->trigger();
    // Date nodes leave the extra columns empty. Leaves show date, time, image 8 only for the
    // mailing with an attachment, the subject unescaped, and the sender's name; an empty subject
    // shows as "no subject".
    EXPECT_EQ(shown(), "14/03/2026 |  |  |  |  | \n"
                       "  ann@x{5} | 14/03/2026 | 09:30 | {8} | R&D <2026> | Club\n"
                       "  bob@x{6} | 14/03/2026 | 09:30 | {8} | R&D <2026> | Club\n"
                       "15/03/2026 |  |  |  |  | \n"
                       "  ann@x{1} | 15/03/2026 | 16:45 |  | no subject | \n"
                       "  cy@x{0} | 15/03/2026 | 16:45 |  | no subject | \n");

    // The by-recipient view takes the mailing-level flags: only the subject is on.
    levelButton("mailing", SubjectColumn)->trigger();
    action("ViewByRecipientdxBarLargeButton")->trigger();
    // Top nodes are recipients, with Ann's two mailings under one node. The leaf's main cell is
    // the subject, in italics when the mailing had none, while the subject column shows the same
    // text plain.
    EXPECT_EQ(shown(), "ann@x | \n"
                       "  R&D <2026>{5} | R&D <2026>\n"
                       "  /no subject/{1} | no subject\n"
                       "bob@x | \n"
                       "  R&D <2026>{6} | R&D <2026>\n"
                       "cy@x | \n"
                       "  /no subject/{0} | no subject\n");
    // The main heading names both levels of the current view.
    EXPECT_EQ(fromQ(browser->treeModel()->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString()),
              "Recipient - Subject");

    // The menu sets its enabled states when it is about to show, so the signal is sent by hand; in
    // the by-recipient view only the mailing-level flags apply.
    emit control<QMenu>("ViewdxBarSubItem")->aboutToShow();
    EXPECT_TRUE(control<QMenu>("MailingLeveldxBarSubItem")->menuAction()->isEnabled());
    EXPECT_FALSE(control<QMenu>("recipientLeveldxBarSubItem")->menuAction()->isEnabled());
}

TEST_F(LogTreeFormTest, ByRecipientACcOrBccRecipientsMailingSaysSo) {
    // The third cell is Kim's address, in the copy column.
    MailingPlan a = mailing(march14, {{"Ann", "ann@x", "kim@x"}}, {1});
    a.headings = {"Name", "Mail", "Copy"};
    // ccColumn counts from 0, so this is the "Copy" column.
    a.ccColumn = 2;
    a.subject = "Hello";
    // fileOpen 1 opens the log by recipient, as the expected tree shows.
    ui->settings().fileOpen = 1;
    ui->settings().fileOpenLevel = 2;
    browser->openLog(writeLog("t.log", {a}));
    // A copy recipient gets a top node of its own, with its leaf marked "(Cc/Bcc)", and shares the
    // row's status image.
    EXPECT_EQ(shown(), "ann@x\n"
                       "  Hello{1}\n"
                       "kim@x\n"
                       "  Hello (Cc/Bcc){1}\n");
}

TEST_F(LogTreeFormTest, TheHeaderOfARowShowsItsOwnSubjectWhenTheLoggedOneHoldsTokens) {
    // Bob's name cell is empty, so his tokens fall back to the text after the bar.
    MailingPlan a = mailing(march14, {{"Ann", "ann@x"}, {"", "bob@x"}}, {1, 1});
    a.subject = "For {{Name|you}} & co";
    a.templ = "Dear {{Name|customer}}";
    ui->settings().fileOpenLevel = 2;
    browser->openLog(writeLog("t.log", {a}));
    focus(0, 0);
    // The subject is filled in for the focused row and then escaped, so "&" becomes "&amp;".
    EXPECT_NE(browser->headerHtml().find("<B>Subject</B>:&nbsp;For Ann &amp; co"), std::string::npos)
        << browser->headerHtml();
    EXPECT_EQ(fromQ(control<QPlainTextEdit>("messageMemo")->toPlainText()), "Dear Ann");
    focus(0, 1);
    EXPECT_NE(browser->headerHtml().find("<B>Subject</B>:&nbsp;For you &amp; co"), std::string::npos)
        << browser->headerHtml();
    EXPECT_EQ(fromQ(control<QPlainTextEdit>("messageMemo")->toPlainText()), "Dear customer");
}

TEST_F(LogTreeFormTest, FocusPreviewsTheMessageAndRedrawsTheHeaderAtANewFontSize) {
    MailingPlan a = mailing(march14, {{"Ann", "ann@x"}, {"Bob", "bob@x"}}, {1, 1});
    a.subject = "R&D <2026>";
    a.fromName = "Club";
    a.fromAddress = "club@x";
    a.attachments = {"C:\\docs\\a.txt", "C:\\docs\\b & c.txt"};
    MailingPlan b = mailing(march15, {{"Cy", "cy@x"}}, {1});
    b.subject = "";
    b.templ = "Hi {{Name}}\r\nbye";
    ui->settings().fileOpenLevel = 2;
    browser->openLog(writeLog("t.log", {a, b}));
    auto& reader = browser->browser().reader();

    focus(0, 1);
    // The default size is 9 points.
    EXPECT_EQ(browser->headerStyleSheet(),
              "P {font-size: 9pt}\nP { font-family: arial,  sans-serif}\nP { line-height: 120%}");
    // Each field is escaped for HTML; the attachments follow one to a line, indented with six
    // non-breaking spaces.
    EXPECT_EQ(browser->headerHtml(), "<P><B>Date</B>:&nbsp;14/03/2026<BR> <B>Time</B>:&nbsp;09:30"
                                     "<BR> <B>Subject</B>:&nbsp;R&amp;D &lt;2026&gt;<BR> <B>From</B>:&nbsp;Club"
                                     "<BR><B>From address</B>:&nbsp;club@x<BR><B>Attachments: </B>"
                                     "<BR>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;C:\\docs\\a.txt"
                                     "<BR>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;C:\\docs\\b &amp; c.txt");
    // The pane renders the escaped subject back to its plain text.
    EXPECT_NE(control<QTextBrowser>("ProfDHTMLEdit")->toPlainText().indexOf(QStringLiteral("R&D <2026>")), -1);
    EXPECT_EQ(fromQ(control<QPlainTextEdit>("messageMemo")->toPlainText()), "Dear Bob");
    EXPECT_TRUE(action("PasteAlldxBarLargeButton")->isEnabled());

    // messageCacheLoads counts how often a mailing's message was loaded: another row of the same
    // mailing reuses the loaded message, while a row of another mailing loads once more.
    const int loads = reader.messageCacheLoads();
    focus(0, 0);
    EXPECT_EQ(fromQ(control<QPlainTextEdit>("messageMemo")->toPlainText()), "Dear Ann");
    EXPECT_EQ(reader.messageCacheLoads(), loads);
    focus(1, 0);
    EXPECT_EQ(reader.messageCacheLoads(), loads + 1);
    // The template's CRLF shows as one line break.
    EXPECT_EQ(fromQ(control<QPlainTextEdit>("messageMemo")->toPlainText()), "Hi Cy\nbye");
    // A mailing without subject, sender or attachments has only its date and time.
    EXPECT_EQ(browser->headerHtml(), "<P><B>Date</B>:&nbsp;15/03/2026<BR> <B>Time</B>:&nbsp;16:45");

    // One font size drives the header style sheet, the memo's font and the saved setting.
    control<QSpinBox>("fontSizedxBarSpinEdit")->setValue(12);
    EXPECT_EQ(browser->headerStyleSheet().substr(0, 19), "P {font-size: 12pt}");
    EXPECT_EQ(ui->settings().logFontSize, 12);
    EXPECT_EQ(control<QPlainTextEdit>("messageMemo")->font().pointSize(), 12);

    // A date node keeps the panes and takes the paste commands away.
    focus(0);
    EXPECT_FALSE(browser->focusedNode().has_value());
    EXPECT_FALSE(action("PasteAlldxBarLargeButton")->isEnabled());
    // The panes keep the last leaf's message.
    EXPECT_EQ(fromQ(control<QPlainTextEdit>("messageMemo")->toPlainText()), "Hi Cy\nbye");
}

// Both logs hold a mailing numbered 1 in the same position; the second must be previewed from its
// own file, not from what was loaded for the first.
TEST_F(LogTreeFormTest, AnotherLogsMailingOfTheSameNumberIsPreviewedAfresh) {
    MailingPlan first = mailing(march14, {{"Ann", "ann@x"}}, {1});
    first.subject = "First log";
    MailingPlan second = first;
    second.subject = "Second log";
    ui->settings().fileOpenLevel = 2;
    browser->openLog(writeLog("one.log", {first}));
    focus(0, 0);
    browser->openLog(writeLog("two.log", {second}));
    focus(0, 0);
    EXPECT_NE(browser->headerHtml().find("Second log"), std::string::npos);
}

TEST_F(LogTreeFormTest, PasteAllRestoresTheLoggedJobWithTheAttachmentsStillThere) {
    // The attachment files must exist when the job is pasted back.
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        std::ofstream(path(name)) << "x";
    MailingPlan m;
    m.started = march14;
    // Both columns hold '@', so detection alone would choose none.
    m.headings = {"Mail", "Alt", "Name"};
    m.rows = {{"ann@x", "ann@y", "Ann"}, {"", "", ""}, {"bob@x", "bob@y", "Bob"}};
    // Counts from 0, so this is the "Alt" column.
    m.addressColumn = 1;
    m.results = {1, 1, 1};
    m.subject = "Spring news";
    m.fromName = "Club";
    m.fromAddress = "club@x";
    // Logged as four paths; b.txt is removed before the paste, and no file named A.TXT is ever
    // made.
    m.attachments = {path("a.txt"), path("b.txt"), path("A.TXT"), path("c.txt")};
    ui->settings().fileOpenLevel = 2;
    browser->openLog(writeLog("t.log", {m}));
    std::filesystem::remove(path("b.txt"));
    prompter.shown.clear();

    focus(0, 0);
    action("PasteAlldxBarLargeButton")->trigger();
    const app::Job& job = ui->job();
    // Only the two attachments still found on disk come back, and the attachment grid shows the
    // same two.
    EXPECT_EQ(job.attachmentList, (std::vector<std::string>{path("a.txt"), path("c.txt")}));
    EXPECT_EQ(ui->attachmentProfGrid->rowCount(), 2);
    EXPECT_EQ(ui->templateText(), "Dear {{Name}}");
    EXPECT_EQ(fromQ(ui->subjectEdit->text()), "Spring news");
    EXPECT_EQ(job.subject, "Spring news");
    EXPECT_EQ(fromQ(ui->fromNameLabel->text()), "Club");
    EXPECT_EQ(job.fromAddress, "club@x");
    // The empty row is dropped by the normalisation.
    EXPECT_EQ(job.mailingGrid.rowCount(), 3);
    // The grid is read as cell(column, row), with the headings in row 0 and columns counted from
    // 1: once the empty row is gone, row 2 is Bob and column 1 is Mail.
    EXPECT_EQ(job.mailingGrid.cell(1, 2), "bob@x");
    // The logged address column comes back in the grid's numbering: column 1 counted from 0 is
    // column 2 here, "Alt", so no detection is needed.
    EXPECT_EQ(job.addressCol, 2);
    EXPECT_EQ(ui->addressColComboBox->currentText(), QStringLiteral("Alt"));
    EXPECT_TRUE(ui->SendDXBarButton->isEnabled());
    // The missing attachment is dropped without a message.
    EXPECT_TRUE(prompter.shown.empty());
}

TEST_F(LogTreeFormTest, PasteUnsentRowsKeepsTheFailedTheNotSelectedAndTheNeverReached) {
    // The mailing stopped after three rows: the fourth was never reached.
    MailingPlan m = mailing(march14, {{"Ann", "ann@x"}, {"Bob", "bob@x"}, {"Cy", "cy@x"}, {"Di", "di@x"}}, {1, 2, 0});
    MailingPlan allSent = mailing(march15, {{"Ed", "ed@x"}}, {1});
    ui->settings().fileOpenLevel = 2;
    browser->openLog(writeLog("t.log", {m, allSent}));

    focus(1, 0);
    EXPECT_TRUE(action("PasteAlldxBarLargeButton")->isEnabled());
    // Every row of the second mailing was sent, so there is nothing unsent to paste.
    EXPECT_FALSE(action("pasteUnsentRowsButton")->isEnabled());

    focus(0, 0);
    ASSERT_TRUE(action("pasteUnsentRowsButton")->isEnabled());
    action("pasteUnsentRowsButton")->trigger();
    const auto& grid = ui->job().mailingGrid;
    // The heading row, then Bob, Cy and Di; Ann, the only one sent, is left out.
    ASSERT_EQ(grid.rowCount(), 4);
    EXPECT_EQ(grid.cell(1, 0), "Name");
    EXPECT_EQ(grid.cell(1, 1), "Bob");
    EXPECT_EQ(grid.cell(1, 2), "Cy");
    EXPECT_EQ(grid.cell(1, 3), "Di");
    EXPECT_EQ(ui->job().addressCol, 2);
}

TEST_F(LogTreeFormTest, PasteTemplateAndGridChangeOnlyTheirOwnPart) {
    MailingPlan noTemplate = mailing(march14, {{"Ann", "ann@x"}}, {1});
    noTemplate.templ = "";
    MailingPlan other = mailing(march15, {{"Bob", "bob@x"}, {"Cy", "cy@x"}}, {1, 1});
    ui->settings().fileOpenLevel = 2;
    browser->openLog(writeLog("t.log", {noTemplate, other}));
    ui->setTemplateText("kept?");
    ui->subjectEdit->setText(QStringLiteral("mine"));

    focus(0, 0);
    // The empty logged template is pasted too: it replaces the text set above rather than being
    // skipped.
    action("pasteTemplatedxBarLargeButton")->trigger();
    EXPECT_EQ(ui->templateText(), "");
    focus(1, 1);
    // The grid comes from the second mailing, while the subject typed above and the template stay,
    // so pasting the grid touches neither.
    action("pasteGriddxBarLargeButton")->trigger();
    EXPECT_EQ(ui->job().mailingGrid.rowCount(), 3);
    EXPECT_EQ(ui->job().mailingGrid.cell(1, 2), "Cy");
    EXPECT_EQ(ui->job().subject, "mine");
    EXPECT_EQ(ui->templateText(), "");
}

TEST_F(LogTreeFormTest, RecentlyViewedListMovesReusesAndDropsEntries) {
    std::vector<std::string> logs;
    for (int i = 1; i <= 6; ++i)
        logs.push_back(writeLog("l" + std::to_string(i) + ".log", {mailing(march14, {{"A", "a@x"}}, {1})}));
    // Five logs opened in turn fill the list, newest first.
    for (int i = 0; i < 5; ++i)
        browser->openLog(logs[static_cast<std::size_t>(i)]);
    EXPECT_EQ(recent(), (std::vector<std::string>{logs[4], logs[3], logs[2], logs[1], logs[0]}));
    // A sixth log pushes the oldest, logs[0], off the list, which keeps five entries.
    browser->openLog(logs[5]);
    EXPECT_EQ(recent(), (std::vector<std::string>{logs[5], logs[4], logs[3], logs[2], logs[1]}));
    // Entries are numbered from 0: entry 1 is logs[4], which moves to the front and is opened.
    action("recentlyViewedMRUList1")->trigger();
    EXPECT_EQ(recent(), (std::vector<std::string>{logs[4], logs[5], logs[3], logs[2], logs[1]}));
    EXPECT_EQ(browser->windowTitle(), toQ(logs[4]));
    EXPECT_EQ(ui->settings().lastLogFile, logs[4]);

    std::filesystem::remove(logs[2]);
    prompter.shown.clear();
    // Entry 3 is now logs[2], whose file is gone.
    action("recentlyViewedMRUList3")->trigger();
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0],
              (fakes::ShownMessage{"Open", MessageIcon::Error, logs[2] + "\n\rFile not found.", MessageButtons::Ok}));
    // The failed open leaves the list at five entries and the open log as it was.
    EXPECT_EQ(recent().size(), 5u);
    EXPECT_EQ(browser->windowTitle(), toQ(logs[4]));
}

TEST_F(LogTreeFormTest, LayoutSettingsComeBackAtTheNextStartWithTheSubjectWidthUnderSenderColWidth) {
    ui->settings().mailingSubject = false;
    // The subject column's width is what gets stored as senderColWidth; the sender column's 99 is
    // not kept.
    view()->setColumnWidth(SubjectColumn, 133);
    view()->setColumnWidth(SenderColumn, 99);
    levelButton("recipient", TimeColumn)->trigger();
    control<QSpinBox>("fontSizedxBarSpinEdit")->setValue(11);
    // A click on the bar opens the search panel.
    QTest::mouseClick(control<QWidget>("searchBarNixPanel"), Qt::LeftButton); // the search panel opens
    ASSERT_TRUE(control<QWidget>("searchPanel")->isVisible());
    // Closing the dialog saves its layout to the settings.
    browser->done(0);
    EXPECT_EQ(ui->settings().senderColWidth, 133);
    form->close();

    // Builds the windows afresh from the saved settings file.
    start();
    EXPECT_EQ(view()->columnWidth(SubjectColumn), 133);
    EXPECT_NE(view()->columnWidth(SenderColumn), 99);
    EXPECT_TRUE(levelButton("recipient", TimeColumn)->isChecked());
    EXPECT_FALSE(levelButton("recipient", DateColumn)->isChecked());
    EXPECT_EQ(browser->fontSize(), 11);
    // Every showing starts with the search panel closed.
    EXPECT_FALSE(control<QWidget>("searchPanel")->isVisible());
}

TEST_F(LogTreeFormTest, TheCaptionNamesTheLogCtrlFOpensTheSearchAndCloseClosesTheWindow) {
    EXPECT_EQ(browser->windowTitle(), QStringLiteral("Log")) << "no internal name while no log is open";
    const std::string log = writeLog("t.log", {mailing(march14, {{"Ann", "ann@x"}}, {1})});
    browser->openLog(log);
    EXPECT_EQ(browser->windowTitle(), toQ(log));

    // The platform's Find key, which is Ctrl+F on most platforms.
    EXPECT_EQ(action("findButton")->shortcut(), QKeySequence(QKeySequence::Find));
    ASSERT_FALSE(control<QWidget>("searchPanel")->isVisible());
    action("findButton")->trigger();
    EXPECT_TRUE(control<QWidget>("searchPanel")->isVisible());
    EXPECT_TRUE(control<QMenu>("editMenu")->actions().contains(action("findButton")));

    EXPECT_TRUE(control<QMenu>("fileMenu")->actions().contains(action("closeButton")));
    ASSERT_TRUE(browser->isVisible());
    // Closing hides the window.
    action("closeButton")->trigger();
    EXPECT_FALSE(browser->isVisible());
}

TEST_F(LogTreeFormTest, CriterionRowsFollowTheFontSize) {
    // The row height that each font size should give.
    struct Case {
        int size, height;
    };
    for (const Case c : {Case{8, 19}, Case{9, 19}, Case{10, 21}, Case{12, 23}, Case{14, 27}}) {
        SCOPED_TRACE(c.size);
        control<QSpinBox>("fontSizedxBarSpinEdit")->setValue(c.size);
        for (int n = 0; n < 5; ++n) {
            const CriterionRowControls row = criterionRow(n + 1);
            // Rows are spaced 4 pixels apart from a top of 7. Topic and value fields keep their x
            // positions and widths at every size; only heights and tops change.
            EXPECT_EQ(row.topic->geometry(), QRect(34, 7 + n * (c.height + 4), 120, c.height));
            EXPECT_EQ(row.text->geometry(), QRect(304, 7 + n * (c.height + 4), 200, c.height));
            EXPECT_EQ(row.date->height(), c.height);
            EXPECT_EQ(row.comparison->font().pointSize(), c.size);
        }
    }
    // At 12: 23 pixels high at tops 7, 34, 61, 88 and 115.
    control<QSpinBox>("fontSizedxBarSpinEdit")->setValue(12);
    EXPECT_EQ(criterionRow(5).topic->y(), 115);
}

// However narrow the window or its tree pane is made, every row's value field shows whole while
// the search panel is open: no scroll bar over it or needed to reach it.
TEST_F(LogTreeFormTest, TheValueFieldsShowWholeAtEveryFontSize) {
    // Opens the search panel.
    action("findButton")->trigger();
    auto* box = control<QScrollArea>("searchScrollBox");
    for (const int size : {8, 9, 12, 14}) {
        for (const QSize window : {QSize(1000, 700), QSize(500, 700)}) {
            SCOPED_TRACE(std::to_string(size) + " in " + std::to_string(window.width()));
            control<QSpinBox>("fontSizedxBarSpinEdit")->setValue(size);
            browser->resize(window);
            auto* splitter = control<QSplitter>("Splitter2");
            splitter->setSizes({50, 2000}); // the tree pane dragged as narrow as it goes
            // Lets the resize and the splitter change lay the panel out before it is measured.
            QApplication::processEvents();
            const QRect seen = box->viewport()->rect();
            for (int n = 1; n <= 5; ++n) {
                QLineEdit* value = criterionRow(n).text;
                // The field's rectangle in the coordinates of the scroll box's viewport.
                const QRect field(value->mapTo(box->viewport(), QPoint(0, 0)), value->size());
                EXPECT_TRUE(seen.contains(field)) << "row " << n << ": " << field.x() << "," << field.y() << " "
                                                  << field.width() << "x" << field.height() << " in "
                                                  << seen.width() << "x" << seen.height();
            }
            EXPECT_FALSE(box->horizontalScrollBar()->isVisible());
            EXPECT_FALSE(box->verticalScrollBar()->isVisible());
        }
    }
}

TEST_F(LogTreeFormTest, CriterionRowsSwitchTheirListsAndDates) {
    // Row 2 starts unchecked, so its controls are disabled.
    const CriterionRowControls row = criterionRow(2);
    EXPECT_FALSE(row.topic->isEnabled());
    row.check->click();
    for (QWidget* w : std::initializer_list<QWidget*>{row.topic, row.comparison, row.text, row.date, row.label})
        EXPECT_TRUE(w->isEnabled());

    auto choose = [&](QComboBox* box, const char* caption) {
        box->setCurrentIndex(box->findText(QString::fromLatin1(caption)));
        // setCurrentIndex does not emit activated, which Qt sends only for the user's own choices,
        // so the signal is emitted by hand to run the form's handler.
        emit box->activated(box->currentIndex());
    };
    choose(row.topic, "Subject");
    choose(row.comparison, "Ends with");
    // A comparison that the new topic also offers is kept.
    choose(row.topic, "From");
    EXPECT_EQ(row.comparison->currentText(), QStringLiteral("Ends with"));
    // Date swaps the text field for the date picker and offers 14 comparisons, reset to "On or
    // after".
    choose(row.topic, "Date");
    EXPECT_TRUE(row.text->isHidden());
    EXPECT_FALSE(row.date->isHidden());
    EXPECT_EQ(row.comparison->count(), 14);
    EXPECT_EQ(row.comparison->currentText(), QStringLiteral("On or after"));
    choose(row.comparison, "last week");
    // The fixture's clock stands at day 46000.
    EXPECT_EQ(row.date->date(), QDate(1899, 12, 30).addDays(46000 - 7));
    row.date->setDate(QDate(2026, 1, 2));
    // A date picked by hand turns the relative choice back into "On or after".
    EXPECT_EQ(row.comparison->currentText(), QStringLiteral("On or after"));
    choose(row.topic, "Recipient");
    // Recipient has no "On or after" and falls back to "Contains".
    EXPECT_EQ(row.comparison->currentText(), QStringLiteral("Contains"));

    // Unchecking disables the row again, its number label included.
    row.check->click();
    EXPECT_FALSE(row.comparison->isEnabled());
    EXPECT_FALSE(row.label->isEnabled());
}

TEST_F(LogTreeFormTest, EnterInATextFieldSearchesAsTheButtonDoes) {
    ui->settings().fileOpenLevel = 2;
    browser->openLog(writeLog("t.log", {mailing(march14, {{"Ann", "ann@x"}, {"Bob", "bob@x"}}, {1, 1})}));
    control<QWidget>("searchBarNixPanel")->setFocus();
    QTest::mouseClick(control<QWidget>("searchBarNixPanel"), Qt::LeftButton);
    ASSERT_TRUE(control<QWidget>("searchPanel")->isVisible());

    prompter.shown.clear();
    const CriterionRowControls row = criterionRow(1);
    // Enter with no topic chosen reports which row lacks one.
    QTest::keyClick(row.text, Qt::Key_Return);
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].text, "select a search topic for item 1");

    // The topic list's indexes follow the order of browser::Topic.
    row.topic->setCurrentIndex(static_cast<int>(browser::Topic::Recipient));
    emit row.topic->activated(row.topic->currentIndex());
    row.text->setText(QStringLiteral("bob"));
    QTest::keyClick(row.text, Qt::Key_Return);
    // Only Bob matches "bob"; Select All then brings every row back.
    EXPECT_EQ(shown(), "14/03/2026\n  bob@x{1}\n");
    EXPECT_TRUE(control<QPushButton>("SelectAllButton")->isEnabled());
    control<QPushButton>("SelectAllButton")->click();
    EXPECT_EQ(shown(), "14/03/2026\n  ann@x{1}\n  bob@x{1}\n");
}

TEST_F(LogTreeFormTest, IgnoreAccentsLetsASearchFindAccentedText) {
    ui->settings().fileOpenLevel = 2;
    MailingPlan cafe = mailing(march14, {{"Ann", "ann@x"}}, {1});
    // UTF-8 for an e with an acute accent and for a sharp s. The literal is split because "e" is a
    // hex digit and would otherwise extend the escape before it.
    cafe.subject = "Caf\xC3\xA9 Stra\xC3\x9F" "e";
    MailingPlan tea = mailing(march15, {{"Bob", "bob@x"}}, {1});
    tea.subject = "Tea";
    browser->openLog(writeLog("accents.log", {cafe, tea}));
    control<QAction>("findButton")->trigger();
    const CriterionRowControls row = criterionRow(1);
    row.topic->setCurrentIndex(static_cast<int>(browser::Topic::Subject));
    emit row.topic->activated(row.topic->currentIndex());
    auto* accents = control<QCheckBox>("ignoreAccentsNixCheckBox");
    EXPECT_EQ(accents->text(), QStringLiteral("Ignore accents"));
    EXPECT_FALSE(accents->isChecked());
    struct Case {
        const char* text;
        bool ignoreAccents;
        std::string shown;
    };
    // Without the box, "CAFE" does not match the accented subject, and with it, it does; "strasse"
    // matches either way.
    const Case cases[] = {
        {"CAFE", false, ""},
        {"CAFE", true, "14/03/2026\n  ann@x{1}\n"},
        {"strasse", false, "14/03/2026\n  ann@x{1}\n"}, // a sharp s is ss, accents or not
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.ignoreAccents ? ", accents ignored" : ""));
        accents->setChecked(c.ignoreAccents);
        row.text->setText(QString::fromLatin1(c.text));
        control<QPushButton>("searchButton")->click();
        EXPECT_EQ(shown(), c.shown);
    }
}

TEST_F(LogTreeFormTest, TheStatusTopicOffersItsValuesInTheTextsPlaceAndFindsFailedRows) {
    ui->settings().fileOpenLevel = 2;
    browser->openLog(
        writeLog("status.log", {mailing(march14, {{"Ann", "ann@x"}, {"Bob", "bob@x"}, {"Cy", "cy@x"}}, {1, 2, 0})}));
    control<QAction>("findButton")->trigger();
    const CriterionRowControls row = criterionRow(1);
    // For the Status topic, this list takes the text field's place.
    auto* status = control<QComboBox>("statusComboBox1");
    auto choose = [&](QComboBox* box, const char* caption) {
        box->setCurrentIndex(box->findText(QString::fromLatin1(caption)));
        emit box->activated(box->currentIndex());
    };
    choose(row.topic, "Status");
    EXPECT_TRUE(row.text->isHidden());
    EXPECT_FALSE(status->isHidden());
    // Status offers two comparisons, the second being "Is not".
    ASSERT_EQ(row.comparison->count(), 2);
    EXPECT_EQ(row.comparison->itemText(1), QStringLiteral("Is not"));
    ASSERT_EQ(status->count(), 5);
    EXPECT_EQ(status->itemText(2), QStringLiteral("not sent"));
    EXPECT_EQ(status->itemText(3), QStringLiteral("unknown"));
    EXPECT_EQ(status->itemText(4), QStringLiteral("bounced"));

    // Failed rows show although "Show failed" was off, and its button says it is on now.
    EXPECT_FALSE(control<QAction>("showFaileddxBarButton")->isChecked());
    choose(status, "failed");
    control<QPushButton>("searchButton")->click();
    const std::string found = shown();
    EXPECT_NE(found.find("bob@x"), std::string::npos) << found;
    EXPECT_EQ(found.find("ann@x"), std::string::npos) << found;
    EXPECT_EQ(found.find("cy@x"), std::string::npos) << found;
    // A search for failed rows turns the failed filter on, so its hits are not hidden.
    EXPECT_TRUE(control<QAction>("showFaileddxBarButton")->isChecked());

    choose(row.topic, "Subject");
    EXPECT_FALSE(row.text->isHidden());
    EXPECT_TRUE(status->isHidden());
    // Back on a text topic, the text field returns with seven comparisons.
    EXPECT_EQ(row.comparison->count(), 7);
}

TEST_F(LogTreeFormTest, AMailingThatEndsWhileTheBrowserHoldsItsLogIsAddedWhenTheBrowserCloses) {
    const std::string log = writeLog("held.log", {mailing(march14, {{"Ann", "ann@x"}}, {1})});
    browser->openLog(log);
    // Asks for the "Log file saved" message when the held record is written.
    ui->settings().confirmSaved = true;
    prompter.shown.clear();

    auto& writer = windows->logForm->writer();
    auto job = log::testing::makeJob({"Name", "Mail"}, {{"Bob", "bob@x"}}, 1);
    // A second mailing ends into the same log while the browser holds it: the writer reports
    // false, shows an error and keeps the record.
    writer.beginMailing(log, *job, "Hi");
    EXPECT_FALSE(writer.finishMailing({1}));
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].icon, MessageIcon::Error);

    // Closing the browser lets go of the log, and the kept record is written then.
    browser->done(0);
    EXPECT_EQ(writer.keptRecordCount(), 0u);
    ASSERT_EQ(prompter.shown.size(), 2u);
    EXPECT_EQ(prompter.shown[1],
              (fakes::ShownMessage{"", MessageIcon::Information, "Log file saved", MessageButtons::Ok}));
    // A fresh reader finds both mailings in the file.
    log::TlogReader reader;
    reader.open(log);
    EXPECT_EQ(reader.mailingCount(), 2);
    // The closed log's tree is gone with its file.
    EXPECT_EQ(browser->treeModel()->rowCount(), 0);
}

TEST_F(LogTreeFormTest, ShowNotSentRevealsTheRowsLoggedAsNotSent) {
    ui->settings().fileOpenLevel = 2;
    browser->openLog(
        writeLog("t.log", {mailing(march14, {{"Ann", "ann@x"}, {"Bob", "bob@x"}, {"Cy", "cy@x"}}, {1, 0})}));
    QAction* showNotSent = action("showNotSelecteddxBarButton");
    EXPECT_EQ(showNotSent->iconText(), QStringLiteral("Show not sent"));
    EXPECT_TRUE(showNotSent->isVisible());
    EXPECT_FALSE(showNotSent->icon().isNull());
    EXPECT_TRUE(control<QMenu>("ViewdxBarSubItem")->actions().contains(showNotSent));
    // The toggle is in both the View menu and the toolbar.
    EXPECT_TRUE(control<QToolBar>("Custom 1")->actions().contains(showNotSent));
    // Bob was not selected and Cy never reached (no status byte): neither was sent.
    EXPECT_EQ(shown(), "14/03/2026\n"
                       "  ann@x{1}\n");
    // Bob (byte 0) and Cy (no byte) both appear with the not-sent image 0.
    showNotSent->trigger();
    EXPECT_TRUE(showNotSent->isChecked());
    EXPECT_EQ(shown(), "14/03/2026\n"
                       "  ann@x{1}\n"
                       "  bob@x{0}\n"
                       "  cy@x{0}\n");
    showNotSent->trigger();
    EXPECT_EQ(shown(), "14/03/2026\n"
                       "  ann@x{1}\n");
}

// A log cut short in its second mailing: the first shows, one message says where the damage
// is, and File offers the intact mailings as a new log.
TEST_F(LogTreeFormTest, ADamagedLogShowsItsIntactMailingsAndSavesThem) {
    ui->settings().fileOpenLevel = 2;
    const std::string whole =
        writeLog("whole.log", {mailing(march14, {{"Ann", "ann@x"}}, {1}), mailing(march15, {{"Bo", "bo@x"}}, {1})});
    std::vector<std::uint8_t> bytes = log::testing::fileBytes(whole);
    // The file header holds the offset of the newest mailing, which is the second one here.
    const auto second = static_cast<std::size_t>(log::getInt32(bytes.data() + log::fileHeaderAt::newestMailing));
    // Keeps only the first 1110 bytes of the second record, so the first mailing stays whole.
    bytes.resize(second + 1110);
    const std::string cut = path("cut.log");
    log::testing::writeBytes(cut, bytes);
    QAction* save = action("saveIntactMailingsButton");
    EXPECT_TRUE(control<QMenu>("fileMenu")->actions().contains(save));
    // Disabled until a damaged log is open.
    EXPECT_FALSE(save->isEnabled());

    browser->openLog(cut);
    EXPECT_EQ(shown(), "14/03/2026\n"
                       "  ann@x{1}\n");
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].icon, MessageIcon::Warning);
    // The message quotes the record length written in the second record's first four bytes.
    EXPECT_EQ(prompter.shown[0].text,
              "the log is damaged after mailing 1 (mailing record 2: record length: expected "
              "1104 to 1110 bytes, found " +
                  std::to_string(log::getInt32(log::testing::fileBytes(whole).data() + second)) +
                  "): the mailing before it is shown");
    // A damaged log is still remembered as the last one viewed.
    EXPECT_EQ(ui->settings().lastLogFile, cut);
    EXPECT_TRUE(save->isEnabled());

    chooser.saves.push_back(FileChoice{path("intact"), 0});
    save->trigger();
    ASSERT_EQ(prompter.shown.size(), 2u);
    EXPECT_EQ(prompter.shown[1],
              (fakes::ShownMessage{"", MessageIcon::Information, "1 mailing was written to " + path("intact.log"),
                                   MessageButtons::Ok}));
    const std::vector<std::uint8_t> copy = log::testing::fileBytes(path("intact.log"));
    // The copy ends where the second record began, so it holds the file header and the first
    // mailing, with its mailing count set to 1.
    EXPECT_EQ(copy.size(), second);
    EXPECT_EQ(log::getInt32(copy.data() + log::fileHeaderAt::mailingCount), 1);

    // The copy is a whole log: nothing to save from it.
    prompter.shown.clear();
    browser->openLog(path("intact.log"));
    EXPECT_TRUE(prompter.shown.empty());
    EXPECT_FALSE(save->isEnabled());
}

TEST_F(LogTreeFormTest, ViewLogOpensTheCurrentLogOrSaysItCannot) {
    struct Case {
        std::string name;
        std::string content; // empty: no file at all
        std::vector<std::string> messages;
        int topRows;
    };
    const std::string good = writeLog("good.log", {mailing(march14, {{"Ann", "ann@x"}}, {1})});
    // Viewed last, and of two days: were it opened, two top rows would show.
    const std::string viewed =
        writeLog("viewed.log", {mailing(march14, {{"Bo", "bo@x"}}, {1}), mailing(march15, {{"Cy", "cy@x"}}, {1})});
    // good.log opens with its one date node; missing.log opens nothing and says nothing; bad.log
    // is reported and not opened. In no case does the last-viewed log take the current log's
    // place.
    for (const Case& c : {Case{"good.log", "", {}, 1}, Case{"missing.log", "", {}, 0},
                          Case{"bad.log",
                               "not a log at all",
                               {"unable to open the last log file " + path("bad.log") +
                                ": not a mailing log file: " + path("bad.log") + " (too short)"},
                               0}}) {
        SCOPED_TRACE(c.name);
        if (!c.content.empty()) std::ofstream(path(c.name)) << c.content;
        ui->settings().currentLogFile = path(c.name);
        ui->settings().lastLogFile = viewed;
        prompter.shown.clear();
        int rows = -1;
        QString heading;
        bool shownModal = false;
        // The browser runs modal, so these checks run from a timer inside its event loop and close
        // it there.
        QTimer::singleShot(0, browser, [&] {
            shownModal = browser->isVisible() && browser->isModal();
            rows = browser->treeModel()->rowCount();
            heading = browser->treeModel()->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString();
            browser->done(0);
        });
        ui->viewLogButton->trigger();
        EXPECT_TRUE(shownModal);
        EXPECT_EQ(rows, c.topRows);
        // No heading of a level where no log is open.
        EXPECT_EQ(heading, c.topRows > 0 ? QStringLiteral("Date") : QString());
        std::vector<std::string> texts;
        for (const auto& m : prompter.shown)
            texts.push_back(m.text);
        EXPECT_EQ(texts, c.messages);
    }
}

// A model that says it has two rows but gives an index for the first only.
class RowsItCannotGive final : public QAbstractListModel {
public:
    // The top level claims two rows.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 2; }
    QVariant data(const QModelIndex&, int) const override { return {}; }
    QModelIndex index(int row, int column, const QModelIndex& parent) const override {
        // There is no index for row 1, which the tester reports.
        return row == 0 ? QAbstractListModel::index(row, column, parent) : QModelIndex();
    }
};

TEST(ItemModelTester, WhatItReportsFailsTheTest) {
    RowsItCannotGive broken;
    ::testing::TestPartResultArray reported;
    {
        // The tester's reports are caught here instead of failing this test, and are inspected
        // below.
        const ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
        // The tester checks the model as soon as it is constructed.
        QAbstractItemModelTester tester(&broken, QAbstractItemModelTester::FailureReportingMode::Warning);
    }
    ASSERT_GT(reported.size(), 0);
    const ::testing::TestPartResult& first = reported.GetTestPartResult(0);
    // Reports come as non-fatal failures, so a test goes on after one.
    EXPECT_TRUE(first.nonfatally_failed());
    EXPECT_NE(std::string(first.message()).find("item model tester: FAIL!"), std::string::npos) << first.message();
}

// ---- failures listed and explained -------------------------------------------------------------

MailingPlan withFailures() {
    // Ann is sent, Bob and Cy failed (2), and Di is not sent.
    MailingPlan m =
        mailing(march14, {{"Ann", "ann@x"}, {"Bob", "bob@x"}, {"Cy", "cy@x"}, {"Di", "di@x"}}, {1, 2, 2, 0});
    // Keyed by row: this is the server's reply to Bob, while Cy failed with no reply kept.
    m.replies = {{1, "550 5.1.1 no such user"}};
    return m;
}

TEST_F(LogTreeFormTest, AFailedRowShowsTheServersReplyUnderItsMailingsHeader) {
    ui->settings().fileOpenLevel = 2;
    browser->openLog(writeLog("f.log", {withFailures()}));
    // Failed rows are hidden until this filter is on, so Bob and Cy can only be focused after it.
    action("showFaileddxBarButton")->trigger();
    auto* pane = control<QTextBrowser>("ProfDHTMLEdit");
    focus(0, 1); // Bob: refused, the reply kept
    EXPECT_NE(fromQ(pane->toPlainText()).find("Failed: 550 5.1.1 no such user"), std::string::npos)
        << fromQ(pane->toPlainText());
    focus(0, 2); // Cy: failed, no reply kept
    // The 17 characters of "<BR><B>Failed</B>" end the header when no reply was kept.
    EXPECT_EQ(browser->headerHtml().substr(browser->headerHtml().size() - 17), "<BR><B>Failed</B>");
    focus(0, 0); // Ann went through
    EXPECT_EQ(fromQ(pane->toPlainText()).find("Failed"), std::string::npos);
}

TEST_F(LogTreeFormTest, ARowWhoseOutcomeIsUnknownHasItsOwnDotAndItsHeaderSaysWhy) {
    // Bob's message went out without an answer; Cy was never handed over.
    MailingPlan live =
        mailing(march14, {{"Ann", "ann@x", ""}, {"Bob", "bob@x", "bob & co.pdf"}, {"Cy", "cy@x", ""}}, {1, 0, 0});
    live.headings = {"Name", "Mail", "Invoice"};
    live.fromName = "Club";
    live.replyTo = "office@club.example";
    live.unsubscribe = "https://club.example/leave?a=1&b=2";
    live.attachmentColumn = 2;
    // Row 1, Bob: a status byte of 0 with a reason recorded makes the outcome unknown.
    live.unknown = {{1, "no reply to the end of the message: it may have been delivered"}};
    ui->settings().fileOpenLevel = 2;
    browser->openLog(writeLog("u.log", {live}));

    // Nothing hides a row that may have been delivered; "Show not sent" adds Cy's grey dot.
    EXPECT_EQ(shown(), "14/03/2026\n  ann@x{1}\n  bob@x{9}\n");
    action("showNotSelecteddxBarButton")->trigger();
    EXPECT_EQ(shown(), "14/03/2026\n  ann@x{1}\n  bob@x{9}\n  cy@x{0}\n");
    auto* model = browser->treeModel();
    struct Case {
        int leaf;
        std::string tip;
        std::string rowLine; // what the header pane adds under the mailing's fields
    };
    // Fields that every row of the mailing shares, escaped for HTML, so the "&" of the link
    // becomes "&amp;".
    const std::string fields = "<BR> <B>From</B>:&nbsp;Club<BR><B>Reply-To</B>:&nbsp;office@club.example"
                               "<BR><B>Attachment column</B>:&nbsp;Invoice"
                               "<BR><B>Unsubscribe</B>:&nbsp;https://club.example/leave?a=1&amp;b=2";
    // "Hello" is the plan's default subject; only the unknown row adds its reason under the shared
    // fields.
    const Case cases[] = {
        {1, "Status: unknown",
         fields + "<BR><B>Outcome unknown</B>:&nbsp;no reply to the end of the message: it may have been delivered"},
        {2, "Status: not sent", fields},
        {0, "Status: sent", fields},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tip);
        focus(0, c.leaf);
        EXPECT_EQ(fromQ(model->data(model->index(c.leaf, 0, model->index(0, 0)), Qt::ToolTipRole).toString()), c.tip);
        EXPECT_EQ(browser->headerHtml(),
                  "<P><B>Date</B>:&nbsp;14/03/2026<BR> <B>Time</B>:&nbsp;09:30<BR> <B>Subject</B>:&nbsp;Hello" +
                      c.rowLine);
    }
    focus(0, 1);
    EXPECT_NE(fromQ(control<QTextBrowser>("ProfDHTMLEdit")->toPlainText())
                  .find("Outcome unknown: no reply to the end of the message: it may have been delivered"),
              std::string::npos);
    // The orange dot keeps the rows one height: it is drawn in the same square as the others.
    EXPECT_TRUE(view()->uniformRowHeights());
    EXPECT_EQ(LogTreeModel::image(UNKNOWN_BUTTON).size(), LogTreeModel::image(GRAY_BUTTON).size());
    EXPECT_NE(LogTreeModel::image(UNKNOWN_BUTTON).toImage(), LogTreeModel::image(GRAY_BUTTON).toImage());
}

TEST_F(LogTreeFormTest, TheHeaderPaneFollowsTheFontSize) {
    ui->settings().fileOpenLevel = 2;
    browser->openLog(writeLog("f.log", {withFailures()}));
    focus(0, 0);
    auto* pane = control<QTextBrowser>("ProfDHTMLEdit");
    auto* size = control<QSpinBox>("fontSizedxBarSpinEdit");
    size->setValue(8);
    // Header document heights at 8 and at 14 points; 14 over 8 is 1.75, and the test asks only for
    // more than 1.4.
    const qreal small = pane->document()->size().height();
    size->setValue(14);
    const qreal large = pane->document()->size().height();
    EXPECT_GT(large, small * 1.4);
}

TEST_F(LogTreeFormTest, RowsPickedWithShiftAndCtrlAreCopiedAsAddressesOneALine) {
    ui->settings().fileOpenLevel = 2;
    browser->openLog(writeLog("f.log", {withFailures()}));
    action("showFaileddxBarButton")->trigger();
    // With both filters on, all four rows show.
    action("showNotSelecteddxBarButton")->trigger();
    QAction* copy = action("copyAddressesButton");
    EXPECT_EQ(copy->shortcut(), QKeySequence(QKeySequence::Copy));
    // Nothing is selected yet.
    EXPECT_FALSE(copy->isEnabled());
    auto* model = browser->treeModel();
    const QModelIndex date = model->index(0, 0);
    // Clicks a leaf at the centre of its visual rect, so the leaf must be on screen.
    auto click = [&](int leaf, Qt::KeyboardModifiers modifiers) {
        const QRect r = view()->visualRect(model->index(leaf, 0, date));
        ASSERT_TRUE(r.isValid());
        QTest::mouseClick(view()->viewport(), Qt::LeftButton, modifiers, r.center());
    };
    click(0, Qt::NoModifier);      // Ann
    // Shift extends the selection from Ann to Cy, taking in Bob; Control then takes Bob out and
    // adds Di.
    click(2, Qt::ShiftModifier);   // to Cy
    click(1, Qt::ControlModifier); // but not Bob
    click(3, Qt::ControlModifier); // and Di
    EXPECT_TRUE(copy->isEnabled());
    QApplication::clipboard()->clear();
    copy->trigger();
    // Addresses come in tree order, joined by CRLF, with none after the last.
    EXPECT_EQ(fromQ(QApplication::clipboard()->text()), "ann@x\r\ncy@x\r\ndi@x");
    // The keys in the tree copy the addresses too, not the text of the current cell alone.
    QApplication::clipboard()->clear();
    view()->setFocus();
    QTest::keyClick(view(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(fromQ(QApplication::clipboard()->text()), "ann@x\r\ncy@x\r\ndi@x");
}

TEST_F(LogTreeFormTest, DoNotMailAgainAddsTheSelectedRecipientsToTheListOfTheOptions) {
    ui->settings().fileOpenLevel = 2;
    browser->openLog(writeLog("f.log", {withFailures()}));
    action("showFaileddxBarButton")->trigger();
    QAction* doNotMail = action("doNotMailAgainButton");
    EXPECT_TRUE(control<QMenu>("editMenu")->actions().contains(doNotMail));
    EXPECT_FALSE(doNotMail->isEnabled());
    auto* model = browser->treeModel();
    const QModelIndex date = model->index(0, 0);
    // Ann, then Bob with Control, so both are selected.
    for (const auto& [leaf, modifiers] : {std::pair{0, Qt::KeyboardModifiers(Qt::NoModifier)},
                                          std::pair{1, Qt::KeyboardModifiers(Qt::ControlModifier)}}) {
        const QRect r = view()->visualRect(model->index(leaf, 0, date));
        ASSERT_TRUE(r.isValid());
        QTest::mouseClick(view()->viewport(), Qt::LeftButton, modifiers, r.center());
    }
    ASSERT_TRUE(doNotMail->isEnabled());

    // No list chosen yet: the user chooses it here, or cancels and nothing happens.
    ui->settings().doNotMailFile.clear();
    // No save is queued, so the chooser cancels and nothing is written or set.
    doNotMail->trigger();
    EXPECT_TRUE(prompter.shown.empty());
    EXPECT_TRUE(ui->settings().doNotMailFile.empty());
    chooser.saves.push_back(FileChoice{path("new-list"), 0});
    doNotMail->trigger();
    EXPECT_EQ(ui->settings().doNotMailFile, path("new-list.txt")); // the options show it from now on
    // ".txt" is added to the chosen name, and each address ends in CRLF.
    EXPECT_EQ(text::readFile(path("new-list.txt")), "ann@x\r\nbob@x\r\n");
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].text, "2 addresses were added to the do-not-mail list:\n\r" + path("new-list.txt"));

    prompter.shown.clear();
    const std::string list = path("do-not-mail.txt");
    // A list kept by hand, with a comment line and Bob in capitals.
    text::writeFileAtomically(list, "# by hand\r\nBOB@x\r\n");
    ui->settings().doNotMailFile = list;
    doNotMail->trigger();
    // Bob is found in the list despite the case and is not added again; Ann is appended, and the
    // existing lines are kept as they were.
    EXPECT_EQ(text::readFile(list), "# by hand\r\nBOB@x\r\nann@x\r\n");
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].text, "1 address was added to the do-not-mail list:\n\r" + list);
}

TEST_F(LogTreeFormTest, TheShownRowsAreExportedAsCsvWithStatusAndReply) {
    ui->settings().fileOpenLevel = 2;
    browser->openLog(writeLog("f.log", {withFailures()}));
    QAction* exportCsv = action("exportCsvButton");
    EXPECT_TRUE(control<QMenu>("fileMenu")->actions().contains(exportCsv));
    // Failed rows are shown and not-sent ones hidden, so Di is left out of the export.
    action("showFaileddxBarButton")->trigger();
    chooser.saves.push_back(FileChoice{path("rows"), 0});
    exportCsv->trigger();
    EXPECT_EQ(chooser.lastSaveFilters, std::vector<std::string>{"CSV file (*.csv)"});
    // With a byte-order mark, so that a spreadsheet reads the UTF-8 as UTF-8.
    EXPECT_EQ(text::readFile(path("rows.csv")), "\xEF\xBB\xBF"
                                                "Address,Name,Mailing date,Subject,Status,Reply\r\n"
                                                "ann@x,Ann,2026-03-14 09:30,Hello,sent,\r\n"
                                                "bob@x,Bob,2026-03-14 09:30,Hello,failed,550 5.1.1 no such user\r\n"
                                                "cy@x,Cy,2026-03-14 09:30,Hello,failed,\r\n");
    EXPECT_TRUE(prompter.shown.empty());
}

TEST_F(LogTreeFormTest, AFailedExportSaysWhyOnceTheWaitCursorIsGone) {
    browser->openLog(writeLog("f.log", {withFailures()}));
    // No folder named "missing" exists.
    const std::string target = path("missing/rows.csv");
    chooser.saves.push_back(FileChoice{target, 0});
    action("exportCsvButton")->trigger();
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].caption, "Error");
    EXPECT_TRUE(prompter.shown[0].text.starts_with(target + ": ")) << prompter.shown[0].text;
    // The error is shown after the wait cursor is removed, not under it.
    EXPECT_EQ(prompter.shownUnderWaitCursor, 0);
    EXPECT_FALSE(QApplication::overrideCursor());
    // The export does not create the folder.
    EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

TEST_F(LogTreeFormTest, ASearchWithoutHitsSaysSoInTheTreesPlace) {
    browser->openLog(writeLog("f.log", {withFailures()}));
    action("findButton")->trigger();
    CriterionRowControls row = criterionRow(1);
    row.topic->setCurrentIndex(static_cast<int>(browser::Topic::Recipient));
    // Calling the signal directly emits it, so the form's handler runs.
    row.topic->activated(row.topic->currentIndex());
    // The first comparison of a text topic.
    row.comparison->setCurrentIndex(0);
    row.text->setText(QStringLiteral("nobody"));
    control<QPushButton>("searchButton")->click();
    auto* label = control<QLabel>("noMatchLabel");
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), QStringLiteral("No message matches"));
    // The label covers the tree's viewport exactly.
    EXPECT_EQ(label->geometry(), view()->viewport()->geometry());
    control<QPushButton>("SelectAllButton")->click();
    EXPECT_FALSE(label->isVisible());
    // Select All hides the label and gives back the mailing's date node.
    EXPECT_EQ(browser->treeModel()->rowCount(), 1);
}

TEST_F(LogTreeFormTest, TheSearchPanelShowsEveryControlWholeAtEveryFontSize) {
    browser->resize(700, 500);
    browser->openLog(writeLog("f.log", {withFailures()}));
    auto* panel = control<QWidget>("searchPanel");
    auto* scroll = control<QScrollArea>("searchScrollBox");
    for (const int size : {8, 9, 14}) {
        SCOPED_TRACE(size);
        control<QSpinBox>("fontSizedxBarSpinEdit")->setValue(size);
        action("findButton")->trigger();
        QApplication::processEvents();
        // True when w's rectangle, mapped into within, lies wholly inside it.
        auto inside = [](QWidget* w, QWidget* within) {
            const QRect r(w->mapTo(within, QPoint(0, 0)), w->size());
            return within->rect().contains(r);
        };
        for (const char* name :
             {"searchButton", "SelectAllButton", "MatchNixGroupBox", "caseSensitiveNixCheckBox",
              "ignoreAccentsNixCheckBox", "searchScrollBox"})
            EXPECT_TRUE(inside(control<QWidget>(name), panel)) << name;
        for (const char* name : {"NixRadioButtonAll", "AnyNixRadioButton"})
            EXPECT_TRUE(inside(control<QWidget>(name), control<QWidget>("MatchNixGroupBox"))) << name;
        for (int n = 1; n <= 5; ++n) {
            const CriterionRowControls row = criterionRow(n);
            // The rows may scroll sideways in a narrow panel, never up or down.
            for (QWidget* w : std::initializer_list<QWidget*>{row.topic, row.comparison, row.text}) {
                const int top = w->mapTo(scroll->viewport(), QPoint(0, 0)).y();
                EXPECT_TRUE(top >= 0 && top + w->height() <= scroll->viewport()->height()) << fromQ(w->objectName());
            }
        }
        // Closed again by its bar, so the next size opens it anew.
        QTest::mouseClick(control<QWidget>("searchBarNixPanel"), Qt::LeftButton);
        EXPECT_FALSE(panel->isVisible());
    }
}

TEST_F(LogTreeFormTest, PreviewPanesAreEmptiedWhenTheTreeChangesUnderThem) {
    ui->settings().fileOpenLevel = 2;
    const std::string first = writeLog("a.log", {withFailures()});
    const std::string second = writeLog("b.log", {mailing(march15, {{"Eve", "eve@x"}}, {1})});
    auto* header = control<QTextBrowser>("ProfDHTMLEdit");
    auto* message = control<QPlainTextEdit>("messageMemo");
    struct Change {
        const char* name;
        std::function<void()> make;
    };
    const Change changes[] = {
        {"another view", [&] { action("ViewByRecipientdxBarLargeButton")->trigger(); }},
        {"a filter", [&] { action("showFaileddxBarButton")->trigger(); }},
        {"another log", [&] { browser->openLog(second); }},
        {"a log that fails", [&] { EXPECT_THROW(browser->openLog(path("missing.log")), Error); }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        browser->openLog(first);
        // The first change leaves the by-recipient view, so each round starts again from the
        // by-date view with a leaf focused and both panes filled.
        action("ViewByDatedxBarLargeButton")->trigger();
        focus(0, 0);
        ASSERT_FALSE(message->toPlainText().isEmpty());
        ASSERT_FALSE(header->toPlainText().isEmpty());
        c.make();
        EXPECT_TRUE(message->toPlainText().isEmpty());
        EXPECT_TRUE(header->toPlainText().isEmpty());
    }
}

TEST_F(LogTreeFormTest, ThePastedGridTakesTheMainWindowsPreviewWithIt) {
    ui->settings().fileOpenLevel = 2;
    browser->openLog(writeLog("f.log", {withFailures()}));
    // The main window's message preview, filled by hand.
    auto* preview = fakes::control<QPlainTextEdit>(*form, "AutoMemo");
    preview->setPlainText(QStringLiteral("a message of the grid before"));
    focus(0, 0);
    action("pasteGriddxBarLargeButton")->trigger();
    // Pasting a grid empties the preview, which showed a message of the old grid.
    EXPECT_TRUE(preview->toPlainText().isEmpty());
}

TEST_F(LogTreeFormTest, TheScrollBarFitsTheNewTreeAsSoonAsTheViewChanges) {
    ui->settings().fileOpenLevel = 2;
    std::vector<std::vector<std::string>> rows;
    // Sixty rows make the tree taller than the view, so the scroll bar has a range.
    for (int i = 0; i < 60; ++i)
        rows.push_back({"R" + std::to_string(i), "r" + std::to_string(i) + "@x"});
    browser->openLog(writeLog("many.log", {mailing(march14, rows, std::vector<std::uint8_t>(60, 1))}));
    QApplication::processEvents();
    for (const char* view : {"ViewByRecipientdxBarLargeButton", "ViewByDatedxBarLargeButton"}) {
        SCOPED_TRACE(view);
        action(view)->trigger();
        // Read right after the switch, before any queued layout runs.
        const int maximum = this->view()->verticalScrollBar()->maximum();
        EXPECT_GT(maximum, 0);
        QApplication::processEvents();
        this->view()->doItemsLayout();
        // A full layout afterwards gives the same maximum, so the range was already right.
        EXPECT_EQ(this->view()->verticalScrollBar()->maximum(), maximum);
    }
}

TEST_F(LogTreeFormTest, TimeAndSubjectColumnsFitWhatTheyShowWhenTheyAppear) {
    ui->settings().fileOpenLevel = 2;
    MailingPlan m = withFailures();
    m.subject = "A subject long enough to be cut in a narrow column";
    browser->openLog(writeLog("f.log", {m}));
    for (const int column : {static_cast<int>(TimeColumn), static_cast<int>(SubjectColumn)}) {
        SCOPED_TRACE(column);
        QAction* button = levelButton("recipient", column);
        // Turned off first if it is on, so the trigger below shows the column afresh.
        if (button->isChecked()) button->trigger();
        // Narrowed so that showing the column has to widen it.
        view()->setColumnWidth(column, 20);
        button->trigger();
        ASSERT_FALSE(view()->isColumnHidden(column));
        // Every text the column shows fits, and so does its heading.
        auto* model = browser->treeModel();
        const QFontMetrics metrics(view()->font());
        int widest = 0;
        for (int l = 0; l < model->rowCount(model->index(0, 0)); ++l)
            widest = std::max(
                widest, metrics.horizontalAdvance(
                            model->data(model->index(l, column, model->index(0, 0)), Qt::DisplayRole).toString()));
        // The column holds text wider than 20 pixels, so the widening is really tested.
        EXPECT_GT(widest, 20);
        EXPECT_GE(view()->columnWidth(column), widest);
        // The heading's own size hint must fit too.
        EXPECT_GE(view()->columnWidth(column), view()->header()->sectionSizeHint(column));
    }
}

TEST_F(LogTreeFormTest, TheMainHeadingSortsTheByDateLeavesAndNothingElse) {
    ui->settings().fileOpenLevel = 2;
    // Zed is logged before Amy.
    browser->openLog(writeLog("f.log", {mailing(march14, {{"Zed", "zed@x"}, {"Amy", "amy@x"}}, {1, 1})}));
    QHeaderView* heading = view()->header();
    auto clickHeading = [&](int column) {
        // Clicks 5 pixels into the section, halfway down the header.
        QTest::mouseClick(heading->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(heading->sectionViewportPosition(column) + 5, heading->height() / 2));
    };
    EXPECT_EQ(shown(), "14/03/2026\n  zed@x{1}\n  amy@x{1}\n");
    clickHeading(MainColumn);
    EXPECT_EQ(shown(), "14/03/2026\n  amy@x{1}\n  zed@x{1}\n");
    EXPECT_TRUE(action("sortByRecipientdxBarButton")->isChecked());
    EXPECT_TRUE(heading->isSortIndicatorShown());
    // A second click returns to log order and hides the indicator.
    clickHeading(MainColumn);
    EXPECT_EQ(shown(), "14/03/2026\n  zed@x{1}\n  amy@x{1}\n");
    EXPECT_FALSE(heading->isSortIndicatorShown());

    action("ViewByRecipientdxBarLargeButton")->trigger();
    const std::string byRecipient = shown();
    // In the by-recipient view the click changes nothing, and the sort action stays off.
    clickHeading(MainColumn);
    EXPECT_EQ(shown(), byRecipient);
    EXPECT_FALSE(action("sortByRecipientdxBarButton")->isChecked());
}

TEST_F(LogTreeFormTest, EveryMenuAndItemHasItsOwnMnemonic) {
    // The letter after the first '&', lower-cased; a null QChar when there is no '&' or it ends
    // the text.
    auto letter = [](const QString& text) {
        const qsizetype at = text.indexOf(QLatin1Char('&'));
        return at >= 0 && at + 1 < text.size() ? text.at(at + 1).toLower() : QChar();
    };
    auto checkMenu = [&](const QList<QAction*>& actions, const std::string& where) {
        std::set<QChar> used;
        for (QAction* a : actions) {
            // Separators, hidden or empty actions and embedded widgets need no mnemonic.
            if (a->isSeparator() || !a->isVisible() || a->text().isEmpty() || qobject_cast<QWidgetAction*>(a)) continue;
            // The recently viewed logs are named by their paths.
            if (a->objectName().startsWith(QStringLiteral("recentlyViewedMRUList"))) continue;
            const QChar c = letter(a->text());
            EXPECT_FALSE(c.isNull()) << where << ": " << fromQ(a->text());
            // insert returns false for a letter already used in the same menu.
            EXPECT_TRUE(c.isNull() || used.insert(c).second) << where << ": " << fromQ(a->text());
        }
    };
    auto* bar = control<QMenuBar>("Main");
    checkMenu(bar->actions(), "menu bar");
    for (QAction* top : bar->actions()) {
        // Each top menu, and each submenu one level down, is checked on its own.
        checkMenu(top->menu()->actions(), fromQ(top->text()));
        for (QAction* a : top->menu()->actions())
            if (a->menu()) checkMenu(a->menu()->actions(), fromQ(a->text()));
    }
}

TEST_F(LogTreeFormTest, AMailingThatEndsWhileTheBrowserHoldsItsLogSaysTheBrowserHoldsIt) {
    const std::string log = writeLog("held.log", {mailing(march14, {{"Ann", "ann@x"}}, {1})});
    browser->openLog(log);
    log::TlogWriter& writer = windows->logForm->writer();
    const auto job = log::testing::makeJob({"Name", "Mail"}, {{"Bo", "bo@x"}}, 1);
    writer.beginMailing(log, *job, "T");
    prompter.shown.clear();
    // The writer fails because the browser holds the log, and its message says so.
    EXPECT_FALSE(writer.finishMailing({1}));
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_NE(prompter.shown[0].text.find("the log file is open in this program's log browser"), std::string::npos)
        << prompter.shown[0].text;
    // Closing the browser writes the kept record.
    browser->done(0);
    EXPECT_EQ(writer.keptRecordCount(), 0u);
}

TEST_F(LogTreeFormTest, PasteAllHasAnIconOfItsOwn) {
    // The icons are compared as 24-pixel images.
    const QImage pasteAll = action("PasteAlldxBarLargeButton")->icon().pixmap(24).toImage();
    EXPECT_NE(pasteAll, action("openFiledxBarLargeButton")->icon().pixmap(24).toImage());
    EXPECT_NE(pasteAll, action("pasteGriddxBarLargeButton")->icon().pixmap(24).toImage());
    EXPECT_NE(pasteAll, action("pasteTemplatedxBarLargeButton")->icon().pixmap(24).toImage());
}

} // namespace
} // namespace quillory::ui
