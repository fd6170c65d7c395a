// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/main_form.h"
#include "ui/startup.h"

#include "window_fixture.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace quillory::ui;
using fakes::ShownMessage;

namespace {

std::string readAll(const std::filesystem::path& p) {
    // Binary mode keeps the \r\n line ends byte for byte, which the exact file comparisons below
    // depend on.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const std::filesystem::path& p, const std::string& bytes) {
    // Binary mode writes \r\n exactly as given, with no newline translation, and replaces any
    // earlier content.
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

class FilesTest : public fakes::WindowFixture {
protected:
    // The settings file is placed in the fixture's folder before start(), so each window built
    // here reads and writes that file; later start() calls in a test build a fresh window over the
    // same folder.
    FilesTest() : WindowFixture("files") {
        context.settingsPath = path("quillory.ini");
        start();
    }

    // Joins the QUILLORY_TEST_DATA folder with a file name, for the sample files shipped with the
    // tests.
    static std::string data(const std::string& name) { return std::string(QUILLORY_TEST_DATA) + "/" + name; }

    // Only the texts of the boxes shown, in order, for checks that don't care about caption, icon
    // or buttons.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& m : prompter.shown) out.push_back(m.text);
        return out;
    }
};

} // namespace

TEST_F(FilesTest, SaveFileWritesTheFourteenLinesAndOpenFileReadsThemBack) {
    ui->pasteGrid({{"Name", "Email"}, {"Ann", "ann@example.org"}});
    ui->subjectEdit->setText("Hello");
    ui->setTemplateText("Dear {{Name}}");
    // Filter index 0 is the job filter; the dialog returns a name with no extension.
    chooser.saves = {FileChoice{path("job"), 0}}; // no extension: ".dor" is added
    ui->saveFileButton->trigger();
    const std::string expected = "QUILLORY\r\n[[FILE VERSION]]=1\r\n[[VERSION]]=v0.97\r\n[[SUBJECT]]=Hello\r\n"
                                 "[[GRID]]\r\nName\tEmail\r\nAnn\tann@example.org\r\n[[END GRID]]\r\n"
                                 "[[ADDRESS COLUMN]]=Email\r\n[[TEMPLATE]]\r\nDear {{Name}}\r\n[[END TEMPLATE]]\r\n"
                                 "[[ATTACHMENTS]]\r\n[[END ATTACHMENTS]]\r\n";
    // The fourteen lines are the header, two version lines, the subject, the grid block of four
    // lines, the address column, three template lines and two attachment lines, each ending in
    // \r\n, with none after them.
    EXPECT_EQ(readAll(path("job.dor")), expected);
    EXPECT_EQ(chooser.lastSaveFilters, std::vector<std::string>{"Quillory job (*.dor)"}) << "one name, as Open uses";
    // The job keeps the name with the extension added, not the name the dialog returned.
    EXPECT_EQ(ui->job().jobFileName, path("job.dor"));
    EXPECT_TRUE(prompter.shown.empty());

    // A fresh window opens it whole; the file's address column wins over the detection,
    // even when the first record has '@' in two columns.
    writeAll(path("two.dor"), "QUILLORY\r\n[[FILE VERSION]]=1\r\n[[VERSION]]=v0.97\r\n[[SUBJECT]]=Hi\r\n"
                              "[[GRID]]\r\nMail\tAlt\r\na@x\tb@x\r\n[[END GRID]]\r\n[[ADDRESS COLUMN]]=Alt\r\n"
                              "[[TEMPLATE]]\r\nT\r\n[[END TEMPLATE]]\r\n[[ATTACHMENTS]]\r\n[[ATTACHMENT1]]\r\n" +
                                  path("gone.pdf") + "\r\n[[END ATTACHMENT]]\r\n[[END ATTACHMENTS]]\r\n");
    start();
    // With no grid open yet, the email menu is disabled; opening the job should enable it.
    EXPECT_FALSE(ui->emailMenu->isEnabled());
    chooser.opens = {FileChoice{path("two.dor"), 0}};
    ui->openFileButton->trigger();
    // Column 0 of the grid holds row numbers, so "Mail" is column 1 and "Alt", named by the file,
    // is column 2.
    EXPECT_EQ(ui->job().addressCol, 2);
    EXPECT_EQ(ui->addressColComboBox->currentText(), QStringLiteral("Alt"));
    EXPECT_EQ(ui->subjectEdit->text(), QStringLiteral("Hi"));
    EXPECT_EQ(ui->templateText(), "T");
    EXPECT_TRUE(ui->emailMenu->isEnabled());
    // The missing attachment costs one message, and the rest of the job still loads.
    EXPECT_EQ(texts(), std::vector<std::string>{"Cannot find " + path("gone.pdf") + " for attaching"});
    // An opened job moves to the front of the recent files.
    EXPECT_EQ(ui->settings().recentFiles.front().path, path("two.dor"));
}

TEST_F(FilesTest, ReplyToAndUnsubscribeReachTheJobItsFileAndComeBackWithIt) {
    ui->pasteGrid({{"Name", "Email"}, {"Ann", "ann@example.org"}});
    ui->replyToEdit->setText(QStringLiteral("{{Name}} <desk@example.org>"));
    ui->unsubscribeEdit->setText(QStringLiteral("https://example.org/u?n={{Name}}"));
    // Editing either field updates the job at once, before any save.
    EXPECT_EQ(ui->job().replyTo, "{{Name}} <desk@example.org>");
    EXPECT_EQ(ui->job().unsubscribe, "https://example.org/u?n={{Name}}");
    chooser.saves = {FileChoice{path("job.dor"), 0}};
    ui->saveFileButton->trigger();
    // Both lines come after the attachments block and are the last two lines of the file.
    EXPECT_TRUE(readAll(path("job.dor"))
                    .ends_with("[[END ATTACHMENTS]]\r\n[[REPLY TO]]={{Name}} <desk@example.org>\r\n"
                               "[[UNSUBSCRIBE]]=https://example.org/u?n={{Name}}\r\n"));

    // A file without the lines empties both; the saved one fills them again.
    writeAll(path("plain.dor"), "QUILLORY\r\n[[SUBJECT]]=S\r\n[[GRID]]\r\nName\tEmail\r\nBob\tb@x\r\n[[END GRID]]\r\n"
                                "[[ADDRESS COLUMN]]=Email\r\n[[TEMPLATE]]\r\n[[END TEMPLATE]]\r\n[[ATTACHMENTS]]\r\n"
                                "[[END ATTACHMENTS]]\r\n");
    // Two dialogs are queued; each trigger below takes the next one in order.
    chooser.opens = {FileChoice{path("plain.dor"), 0}, FileChoice{path("job.dor"), 0}};
    ui->openFileButton->trigger();
    EXPECT_EQ(ui->replyToEdit->text(), QString());
    EXPECT_EQ(ui->unsubscribeEdit->text(), QString());
    EXPECT_EQ(ui->job().replyTo, "");
    // This trigger takes job.dor, whose two lines refill both fields.
    ui->openFileButton->trigger();
    EXPECT_EQ(ui->replyToEdit->text(), QStringLiteral("{{Name}} <desk@example.org>"));
    EXPECT_EQ(ui->unsubscribeEdit->text(), QStringLiteral("https://example.org/u?n={{Name}}"));
    EXPECT_EQ(ui->job().unsubscribe, "https://example.org/u?n={{Name}}");
    EXPECT_TRUE(prompter.shown.empty());
}

TEST_F(FilesTest, AJobFileCutOffAfterItsGridLeavesNothingOfTheJobOpenBefore) {
    writeAll(path("a.pdf"), "%PDF");
    writeAll(path("a.dor"), "QUILLORY\r\n[[SUBJECT]]=Job A\r\n[[GRID]]\r\nName\tEmail\r\nAnn\ta@x\r\n[[END GRID]]\r\n"
                            "[[ADDRESS COLUMN]]=Email\r\n[[TEMPLATE]]\r\nTemplate A\r\n[[END TEMPLATE]]\r\n"
                            "[[ATTACHMENTS]]\r\n[[ATTACHMENT1]]\r\n" + path("a.pdf") +
                                "\r\n[[END ATTACHMENT]]\r\n[[END ATTACHMENTS]]\r\n");
    // b.dor stops after its grid: no address column, template or attachments follow.
    writeAll(path("b.dor"), "QUILLORY\r\n[[SUBJECT]]=Job B\r\n[[GRID]]\r\nWho\tMail\r\nBob\tb@x\r\n[[END GRID]]\r\n");
    chooser.opens = {FileChoice{path("a.dor"), 0}, FileChoice{path("b.dor"), 0}};
    ui->openFileButton->trigger();
    // Checked first so that the empty attachment list after b.dor shows a.dor's attachment was
    // cleared and not just never loaded.
    ASSERT_EQ(ui->job().attachmentList.size(), 1u);
    ui->openFileButton->trigger();
    EXPECT_EQ(ui->subjectEdit->text(), QStringLiteral("Job B"));
    // Column 0 holds row numbers, so column 1, row 0 is the first header of b.dor's grid.
    EXPECT_EQ(ui->job().mailingGrid.cell(1, 0), "Who");
    // With no address line in the file, column 2, "Mail", is picked because its cell b@x has '@'.
    EXPECT_EQ(ui->job().addressCol, 2); // the new grid's own detection
    EXPECT_EQ(ui->templateText(), "");
    EXPECT_TRUE(ui->job().attachmentList.empty());
    EXPECT_EQ(ui->attachmentProfGrid->rowCount(), 0);
    ASSERT_FALSE(prompter.shown.empty());
    // rfind at position 0 tests a prefix: the last message starts with the file's path, then
    // "\n\r", then the reason.
    EXPECT_EQ(prompter.shown.back().text.rfind(path("b.dor") + "\n\rjob file incomplete: it ends before ", 0), 0u);
}

TEST_F(FilesTest, RunningOutOfMemoryReadingAGridSaysSoAndKeepsTheGrid) {
#if !defined(__linux__) || defined(__SANITIZE_ADDRESS__)
    // The test caps the address space with setrlimit and reads /proc, which only Linux offers
    // here; sanitizer builds are skipped as well.
    GTEST_SKIP() << "needs an address-space cap";
#else
    ui->pasteGrid({{"Name", "Email"}, {"Ann", "ann@x"}});
    const auto before = ui->job().mailingGrid;
    std::string grid = "Email\n";
    // 4,500,000 rows of "a@x\n" make a file of 4,500,000 × 4 = 18,000,000 bytes plus its header
    // line.
    for (int i = 0; i < 4'500'000; ++i) grid += "a@x\n";
    writeAll(path("many.txt"), grid);
    // Frees the test's own 18 MB copy so it is not part of the memory measured for the cap.
    grid = std::string();
    chooser.opens = {FileChoice{path("many.txt"), 1}};
    prompter.shown.clear();
    // In a child process whose address space may grow by 64 MB only: the cells of the grid
    // alone need more than twice that.
    const auto openUnderCap = [&] {
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        // The first field of statm is the process's total size in pages; for example 50,000 pages
        // × 4096 bytes is 204,800,000, and 64u << 20 adds 67,108,864 bytes of room.
        const rlim_t cap = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
        const rlimit limit{cap, cap};
        // The soft and hard limits are the same, so the child cannot raise its own cap again.
        setrlimit(RLIMIT_AS, &limit);
        ui->openGridButton->trigger();
        const ShownMessage expected{"Error", MessageIcon::Error, "not enough memory to finish the command",
                                    MessageButtons::Ok};
        // Exactly one box must be shown, matching in caption, icon, text and buttons.
        const bool said = prompter.shown.size() == 1 && prompter.shown[0] == expected;
        // The grid and its one data row must be unchanged, yet the file is still remembered at the
        // front of the recent grids.
        const bool kept = ui->job().mailingGrid == before && ui->ProfGrid->model()->rowCount() == 1 &&
                          !ui->settings().recentGrids.empty() &&
                          ui->settings().recentGrids.front().path == path("many.txt");
        // _Exit ends the child at once, without destructors or exit handlers, and its code reports
        // whether both checks held.
        std::_Exit(said && kept ? 0 : 1);
    };
    // The window has threads of its own: the child starts afresh rather than from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern accepts any output; only the exit code decides the result.
    EXPECT_EXIT(openUnderCap(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST_F(FilesTest, OpenGridUsesTheChosenFilterAndRemembersTheFile) {
    // Filter index 2 is the comma filter, going by the order the filters are listed in below.
    chooser.opens = {FileChoice{data("quoted_comma_in_field.csv"), 2}};
    ui->openGridButton->trigger();
    EXPECT_GT(ui->ProfGrid->model()->rowCount(), 0);
    ASSERT_FALSE(ui->settings().recentGrids.empty());
    EXPECT_EQ(ui->settings().recentGrids.front().path, data("quoted_comma_in_field.csv"));
    bool listed = false;
    for (QAction* a : ui->fileMenu->actions())
        listed = listed || a->text().endsWith(QString::fromStdString(data("quoted_comma_in_field.csv")));
    EXPECT_TRUE(listed);

    // A recent entry whose file is gone.
    ui->settings().recentGrids.insert(ui->settings().recentGrids.begin(), {path("gone.csv"), quillory::app::RecentTag::Csv});
    prompter.shown.clear();
    ui->openRecent(0, 0);
    // The box's text is the path, then "\n\r", then the reason, under the caption "Open".
    EXPECT_EQ(prompter.shown, (std::vector<ShownMessage>{{"Open", MessageIcon::Error, path("gone.csv") + "\n\rFile not found.",
                                                          MessageButtons::Ok}}));

    // An unreadable grid leaves the grid as it was.
    const int rows = ui->ProfGrid->model()->rowCount();
    chooser.opens = {FileChoice{path("missing.txt"), 1}};
    prompter.shown.clear();
    ui->openGridButton->trigger();
    // The failed open must show exactly this one message and leave the grid's row count as it was.
    EXPECT_EQ(texts(), std::vector<std::string>{"cannot open file"});
    EXPECT_EQ(ui->ProfGrid->model()->rowCount(), rows);

    // The workbook filters follow the four older ones, whose indexes stored tags rely on.
    EXPECT_EQ(chooser.lastOpenFilters,
              (std::vector<std::string>{"Quillory job (*.dor)", "tab delimited text (*.txt)", "comma delimited text (*.csv)",
                                        "Excel (*.xls)", "Excel 2007 and later (*.xlsx *.xlsm *.xltx *.xltm)",
                                        "OpenDocument spreadsheet (*.ods)"}));
}

// The file's content and name pick the reader, whatever filter the dialog showed.
TEST_F(FilesTest, OpenGridReadsWhatTheFileIsNotWhatTheFilterSaid) {
    namespace fs = std::filesystem;
    const std::string tabText = path("tabs.csv");
    // Tab-separated content under a .csv name, so the name alone would send it to the wrong
    // reader.
    std::ofstream(tabText, std::ios::binary) << "Name\tEmail\r\nAnn\tann@x.org\r\n";
    const std::string workbookAsText = path("book.txt");
    // A workbook copied under a .txt name.
    fs::copy_file(data("number_formats.xlsx"), workbookAsText);
    const std::string odsAsXls = path("sheet.xls");
    fs::copy_file(data("column_formats.ods"), odsAsXls);
    const struct {
        std::string file;
        int filter; // tab 1, comma 2, .xls 3, .xlsx 4, .ods 5
        quillory::app::RecentTag tag;
    } cases[] = {
        {data("quoted_comma_in_field.csv"), 1, quillory::app::RecentTag::Csv}, // a .csv under "tab delimited text"
        {data("quoted_comma_in_field.csv"), 4, quillory::app::RecentTag::Csv},
        {tabText, 2, quillory::app::RecentTag::Tab},         // tabs, whatever the name
        {workbookAsText, 1, quillory::app::RecentTag::Xlsx}, // a workbook under a text name
        {odsAsXls, 3, quillory::app::RecentTag::Ods},
        {data("two_sheets_numbers_dates_empty_cells.xls"), 2, quillory::app::RecentTag::Excel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " under filter " + std::to_string(c.filter));
        chooser.opens = {FileChoice{c.file, c.filter}};
        prompter.shown.clear();
        ui->openGridButton->trigger();
        // Other kinds of box may come up, but none may be an error.
        for (const auto& m : prompter.shown)
            EXPECT_NE(m.icon, MessageIcon::Error) << m.text;
        ASSERT_FALSE(ui->settings().recentGrids.empty());
        // The recent entry records the tag of the reader actually used, not the filter picked.
        EXPECT_EQ(ui->settings().recentGrids.front(), (quillory::app::RecentEntry{c.file, c.tag}));
        // With the row-number column, three columns mean at least two data columns; a file split
        // with the wrong separator gives one.
        EXPECT_GE(ui->job().mailingGrid.columnCount(), 3) << "one data column: read with the wrong reader";
    }
    // The comma file's cells, split at its commas and not at tabs.
    chooser.opens = {FileChoice{data("quoted_comma_in_field.csv"), 1}};
    ui->openGridButton->trigger();
    EXPECT_EQ(ui->job().mailingGrid.cell(1, 0), "Name");
    // The quoted comma stays inside the cell instead of splitting it in two.
    EXPECT_EQ(ui->job().mailingGrid.cell(1, 1), "Smith, Ann");
}

TEST_F(FilesTest, ClipboardGridAndTemplateCommands) {
    ui->pasteGrid({{"Name", "Email"}, {"Ann", "ann@x"}, {"Bob", "bob@x"}});
    const auto before = ui->job().mailingGrid;
    ui->copyGridButton->trigger();
    // The copy includes the row-number column: the header row starts with a tab, each data row
    // with its number, and rows are joined by \r\n with none after the last.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("\tName\tEmail\r\n1\tAnn\tann@x\r\n2\tBob\tbob@x"));
    ui->pasteGridButton->trigger();
    // Pasting what was just copied gives back the same grid, so the number column is not read in
    // as data.
    EXPECT_EQ(ui->job().mailingGrid, before);

    QApplication::clipboard()->setText(QStringLiteral("just one line"));
    ui->pasteGridButton->trigger();
    // A single line on the clipboard is refused with an information box with an empty caption, and
    // the grid stays as it was.
    EXPECT_EQ(prompter.shown.back(), (ShownMessage{"", MessageIcon::Information,
                                                   "There is only one line of text on the Clipboard", MessageButtons::Ok}));
    EXPECT_EQ(ui->job().mailingGrid, before);

    ui->setTemplateText("line one\r\nline two");
    QTextCursor c = ui->templateMemo->textCursor();
    // Position 3 is after "lin", where the paste below inserts.
    c.setPosition(3);
    ui->templateMemo->setTextCursor(c);
    ui->copyTemplateButton->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("line one\r\nline two"));
    // Copying takes the whole template and leaves the cursor where it was.
    EXPECT_EQ(ui->templateMemo->textCursor().position(), 3);

    QApplication::clipboard()->setText(QStringLiteral("X"));
    ui->pasteTemplateButton->trigger();
    // The clipboard's "X" goes in at position 3: "lin" + "X" + "e one…".
    EXPECT_EQ(ui->templateText(), "linXe one\r\nline two");
    // Pasting into the template also brings the message tab to the front.
    EXPECT_EQ(ui->mainPageControl->currentWidget(), ui->messageTabSheet);
}

TEST_F(FilesTest, RemovingArmedRowsTwoAndThreeOfFourLeavesOneAndFour) {
    std::vector<std::string> files;
    for (const char* n : {"a.pdf", "b.pdf", "c.pdf", "d.pdf"}) {
        writeAll(path(n), "x");
        files.push_back(path(n));
    }
    // One multi-file dialog returns all four files at once.
    chooser.multiOpens = {files};
    ui->attachButton->trigger();
    ASSERT_EQ(ui->attachmentProfGrid->rowCount(), 4);
    EXPECT_EQ(ui->attachmentProfGrid->item(1, 0)->text(), QStringLiteral("b.pdf"));
    // Column 0 shows the file name and column 1 its folder.
    EXPECT_EQ(ui->attachmentProfGrid->item(1, 1)->text().toStdString(), dir.string());
    // With no row selected yet, Remove is disabled.
    EXPECT_FALSE(ui->removeAttachmentButton->isEnabled());

    QTableWidget* list = ui->attachmentProfGrid;
    // Index 1 is the second row, b.pdf.
    const QRect row2 = list->visualRect(list->model()->index(1, 0));
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, row2.center());
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, row2.center());
    EXPECT_TRUE(ui->removeAttachmentButton->isEnabled());
    // The press armed the list: the pointer leaving it on its way to the button keeps Remove usable.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(list, &leave);
    EXPECT_TRUE(ui->removeAttachmentButton->isEnabled());
    // Built now, but sent only after the removal, to check that an unarmed list enables nothing.
    QEvent enter(QEvent::Enter);
    const QRect row3 = list->visualRect(list->model()->index(2, 0));
    // Ctrl-click adds row 3 to the selection, so rows 2 and 3 are both selected.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, row3.center());
    ui->removeAttachmentButton->trigger();
    // Removing rows 2 and 3 leaves rows 1 and 4, in their order.
    EXPECT_EQ(ui->job().attachmentList, (std::vector<std::string>{path("a.pdf"), path("d.pdf")}));
    EXPECT_EQ(list->rowCount(), 2);
    // After removing, no row is selected, so Remove is disabled again.
    EXPECT_FALSE(ui->removeAttachmentButton->isEnabled());
    QApplication::sendEvent(list, &enter); // no longer armed: coming back enables nothing
    EXPECT_FALSE(ui->removeAttachmentButton->isEnabled());

    // Attaching a file already there (whatever its letter case) adds nothing.
    chooser.multiOpens = {{path("A.PDF")}};
    ui->attachButton->trigger();
    EXPECT_EQ(list->rowCount(), 2);
    // The attachment menu command is looked up by its text.
    ui->attachmentMenuCommand("remove all")->trigger();
    EXPECT_TRUE(ui->job().attachmentList.empty());
    EXPECT_EQ(list->rowCount(), 0);
}

TEST_F(FilesTest, SettingsAreReadAtStartAndWrittenWhenTheWindowCloses) {
    // Each key sits in its own section: host and port under SMTP, size and grid resize under
    // OPTIONS, test mode under BUTTONS, sender under MAIL.
    writeAll(context.settingsPath, "[SMTP]\r\nHost Name=mail.example.org\r\nHost Port=2525\r\n"
                                   "[OPTIONS]\r\nText Size=12\r\nAuto grid resize=0\r\n[BUTTONS]\r\ntest mode=0\r\n"
                                   "[MAIL]\r\nFrom Name=Ann\r\nFrom Address=ann@x\r\n");
    start();
    EXPECT_EQ(ui->job().hostName, "mail.example.org");
    EXPECT_EQ(ui->job().hostPort, 2525);
    EXPECT_EQ(ui->settings().textSize, 12);
    // The read text size also shows in the size spin box.
    EXPECT_EQ(ui->fontSizedxBarSpinEdit->value(), 12);
    EXPECT_FALSE(ui->autoGridResizeButton->isChecked());
    EXPECT_FALSE(ui->testdxBarButton->isChecked());
    EXPECT_EQ(ui->fromNameLabel->text(), QStringLiteral("Ann"));

    // The job is changed directly, not through a widget, so the value written on close comes from
    // the job.
    ui->job().hostName = "other.example.org";
    form->close();
    const std::string written = readAll(context.settingsPath);
    EXPECT_NE(written.find("Host Name=other.example.org"), std::string::npos);
    // A value that was never changed is written back too.
    EXPECT_NE(written.find("Auto grid resize=0"), std::string::npos);

    // Closing writes the file even when nothing changed.
    std::filesystem::remove(context.settingsPath);
    start();
    form->close();
    EXPECT_TRUE(std::filesystem::exists(context.settingsPath));
}

// A template a Windows desk saved in its own page: the window says which page it was read in
// and reads it again in the page the user picks; a one-name grid is only a guess and says so.
TEST_F(FilesTest, AFileThatIsNotUtf8IsReadInThePageRecognisedOrPicked) {
    const std::string tmpl = data("legacy_1251_template.txt");
    const std::string bytes = readAll(tmpl);
    const struct {
        std::optional<std::string> pick;
        int readIn;
    } cases[] = {{std::nullopt, 1251}, {"Windows-1251 (Cyrillic)", 1251}, {"Windows-1253 (Greek)", 1253}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.readIn);
        prompter.choices.clear();
        // One pick per round, so the single list offered takes it.
        prompter.picks = {c.pick};
        chooser.opens = {FileChoice{tmpl, 1}};
        ui->openTemplateButton->trigger();
        ASSERT_EQ(prompter.choices.size(), 1u);
        const auto& offered = prompter.choices[0];
        // The text is the path, then "\n\r", the page it was read in, then a blank line and the
        // question.
        EXPECT_EQ(offered.text, tmpl + "\n\rread as Windows-1251 (Cyrillic)\n\nRead it in:");
        ASSERT_LT(offered.current, offered.items.size());
        // The preselected item is the page the file was recognised as.
        EXPECT_EQ(offered.items[offered.current], "Windows-1251 (Cyrillic)");
        EXPECT_EQ(offered.items.size(), quillory::text::CodePage::choices().size() - 1) << "every page but UTF-8";
        // The template must equal the file's bytes converted through the page expected for this
        // case.
        EXPECT_EQ(ui->templateText(), quillory::text::CodePage::byNumber(c.readIn)->toUtf8(bytes));
    }

    prompter.choices.clear();
    prompter.picks = {"Windows-1250 (Central European)"};
    chooser.opens = {FileChoice{data("legacy_1250_one_name.csv"), 2}};
    ui->openGridButton->trigger();
    ASSERT_EQ(prompter.choices.size(), 1u);
    // With a single name to go on, the prompt says the page is only a guess.
    EXPECT_TRUE(prompter.choices[0].text.find("could not be told for certain") != std::string::npos)
        << prompter.choices[0].text;
    EXPECT_EQ(ui->settings().recentGrids.front().path, data("legacy_1250_one_name.csv"));
    const quillory::app::Job& job = ui->form.session().job();
    // cell takes column, then row: row 0 of the first data column is the file's one name, read in
    // the picked page.
    EXPECT_EQ(job.mailingGrid.cell(job.firstDataCol, 0), "Łukasz Żółć");
}
