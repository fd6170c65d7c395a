// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's file, clipboard and attachment commands: the dialogs, the wait cursor and
// the message boxes around the model's readers and writers.
#include "ui/main_form.h"

#include "app/settings_file.h"
#include "merge/attachments.h"
#include "merge/grid_reader.h"
#include "merge/text_file.h"
#include "merge/user_message.h"
#include "merge/workbook_reader.h"
#include "text/charset_detect.h"
#include "text/code_page.h"
#include "text/error.h"
#include "text/file_io.h"
#include "text/path_text.h"
#include "ui/busy_cursor.h"
#include "ui/mailing_grid_model.h"
#include "ui/qtext.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextDocumentFragment>

#include <algorithm>
#include <fstream>
#include <new>
#include <utility>

namespace quillory::ui {

namespace {


// Information and Question carry over as they are; Error, and any value the switch does not name,
// falls through to the Error icon after the switch.
MessageIcon iconOf(merge::MessageIcon icon) {
    switch (icon) {
    case merge::MessageIcon::Information: return MessageIcon::Information;
    case merge::MessageIcon::Question: return MessageIcon::Question;
    case merge::MessageIcon::Error: break;
    }
    return MessageIcon::Error;
}

// Shows a model message in a box that has only an Ok button.
void showMessage(Prompter& prompter, const merge::UserMessage& m) {
    prompter.show(m.caption, iconOf(m.icon), m.text, MessageButtons::Ok);
}

// The dialog's filter index plus one becomes an app::GridFilter in openGridClick, so this order
// must stay in step with that enumeration.
const std::vector<std::string> kGridFilters{"Quillory job (*.dor)", "tab delimited text (*.txt)",
                                            "comma delimited text (*.csv)", "Excel (*.xls)",
                                            "Excel 2007 and later (*.xlsx *.xlsm *.xltx *.xltm)",
                                            "OpenDocument spreadsheet (*.ods)"};
// The reader for a grid file: what the file holds and its name say, not the filter the dialog
// happened to show (a .csv chosen under "tab delimited text" is still comma delimited). The
// filter decides only what neither tells.
app::GridFilter gridReaderFor(const std::string& path, app::GridFilter chosen) {
    // Reads at most the first 96 bytes, enough for the signatures, the OpenDocument type name and
    // a short heading line checked below.
    std::string head(96, '\0');
    {
        std::ifstream in(text::nativePath(path), std::ios::binary);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        // A full read keeps all 96 bytes; a shorter file fails the stream and keeps only what was
        // read (a 40-byte file leaves 40). A file that cannot be opened leaves an empty head, so
        // the file name decides.
        head.resize(in ? head.size() : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    }
    const merge::WorkbookKind named = merge::workbookKindOfName(path);
    // Lets a compound file named as an .xlsx or .xlsb go to the Xlsx reader rather than the Excel
    // one.
    const bool xlsxNamed = named == merge::WorkbookKind::Xlsx || named == merge::WorkbookKind::Xlsb;
    // A compound file is an .xls, or an .xlsx under a password.
    if (head.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"))
        return xlsxNamed ? app::GridFilter::Xlsx : app::GridFilter::Excel;
    // Both workbook formats tested here share this opening signature; the type name in the head,
    // or an .ods name when the head lacks it, tells OpenDocument from Xlsx.
    if (head.starts_with("PK\x03\x04")) {
        // An OpenDocument file names its type first, uncompressed.
        const bool ods = head.find("application/vnd.oasis.opendocument.spreadsheet") != std::string::npos ||
                         named == merge::WorkbookKind::Ods;
        return ods ? app::GridFilter::Ods : app::GridFilter::Xlsx;
    }
    const std::string firstLine = head.substr(0, head.find_first_of("\r\n"));
    // The job file's first line must be exactly this word and something must follow it, so a file
    // holding only the word is not taken for a job file.
    if (firstLine == "QUILLORY" && head.size() > firstLine.size()) return app::GridFilter::JobFile;
    // Text: a heading line with tabs and no comma, or the other way round, tells its delimiter;
    // the name tells it otherwise (a semicolon or "sep=" line is the comma reader's to find).
    const bool tabs = firstLine.find('\t') != std::string::npos;
    const bool commas = firstLine.find(',') != std::string::npos;
    if (tabs && !commas) return app::GridFilter::TabDelimited;
    if (commas && !tabs) return app::GridFilter::CommaDelimited;
    // The extension is compared in lower case, so "LIST.CSV" reads as comma delimited.
    const std::string ext = text::CodePage::current().toLower(text::fileExt(path));
    if (ext == ".csv") return app::GridFilter::CommaDelimited;
    if (ext == ".txt" || ext == ".tsv" || ext == ".tab") return app::GridFilter::TabDelimited;
    if (ext == ".dor") return app::GridFilter::JobFile;
    // Reached only when the heading has both tabs and commas, or neither, and the extension
    // decides nothing: a text filter the user chose wins, any other falls back to tab delimited.
    if (chosen == app::GridFilter::TabDelimited || chosen == app::GridFilter::CommaDelimited) return chosen;
    return app::GridFilter::TabDelimited;
}

const std::vector<std::string> kTemplateFilters{"Quillory job (*.dor)", "text files (*.txt)"};
const std::vector<std::string> kOpenJobFilters{"Quillory job (*.dor)"};
const std::vector<std::string> kSaveJobFilters{"Quillory job (*.dor)"};

} // namespace

// ---- menus ----------------------------------------------------------------------------------

void TmainForm::createFileMenu() {
    // The menu is emptied and refilled each time, so the recent entries always match the current
    // settings lists.
    fileMenu->clear();
    fileMenu->addAction(openFileButton);
    fileMenu->addAction(openGridButton);
    fileMenu->addAction(openTemplateButton);
    fileMenu->addSeparator();
    fileMenu->addAction(saveFileButton);
    // Each list carries the code openRecent expects: 0 grids, 1 templates, 2 files.
    const struct {
        const char* label;
        const std::vector<app::RecentEntry>* list;
        int which;
    } lists[] = {{"Recent Files", &m_settings.recentFiles, 2},
                 {"Recent Grids", &m_settings.recentGrids, 0},
                 {"Recent Templates", &m_settings.recentTemplates, 1}};
    for (const auto& l : lists) {
        fileMenu->addSeparator();
        // A disabled action serves as the heading of each recent list.
        QAction* label = fileMenu->addAction(QString::fromLatin1(l.label));
        label->setEnabled(false);
        for (std::size_t i = 0; i < l.list->size(); ++i) {
            QAction* entry = fileMenu->addAction(QStringLiteral("%1 %2").arg(i + 1).arg(toQ((*l.list)[i].path)));
            // The object name is "recent" plus the list code and the zero-based index, for example
            // recent1_0 for the first recent template.
            entry->setObjectName(QStringLiteral("recent%1_%2").arg(l.which).arg(i));
            const int which = l.which;
            const int index = static_cast<int>(i);
            // The lambda keeps copies of the code and the index, since the loop's own variables
            // are gone by the time it is triggered.
            connect(entry, &QAction::triggered, this, [this, which, index] { openRecent(which, index); });
        }
    }
    fileMenu->addSeparator();
    fileMenu->addAction(exitButton);
}

void TmainForm::rebuildRecentMenus() {
    // Before the menus exist fileMenu is null, and there is nothing to rebuild.
    if (fileMenu) createFileMenu();
}

// ---- running a command ----------------------------------------------------------------------

template <class Command> void TmainForm::runFileCommand(Command&& command, bool jobFileRead, const Reopen& reopen) {
    session::JobChange result;
    bool ok = false;
    bool outOfMemory = false;
    {
        // The wait cursor covers the command and the boxes raised by its errors; it ends before
        // the out-of-memory handling.
        BusyCursor busy;
        try {
            result = command();
            ok = true;
        } catch (const merge::MessageError& e) {
            // On a failure applyFileResult never runs, so the recent menus are rebuilt here
            // instead.
            rebuildRecentMenus(); // a failed read may still have been added to a recent list
            showMessage(prompter(), e.message());
        } catch (const Error& e) {
            rebuildRecentMenus();
            prompter().error("Error", e.what());
        } catch (const std::bad_alloc&) {
            // Only flagged here; ranOutOfMemory runs after the busy cursor is gone, and the
            // command's result is dropped.
            outOfMemory = true;
        }
    }
    if (outOfMemory) ranOutOfMemory();
    if (!ok) return;
    applyFileResult(result, jobFileRead);
    // The code-page offer follows only a read that reported a legacy page and came with a way to
    // read the file again.
    if (result.legacyPage && reopen) offerOtherCodePage(result, reopen);
}

void TmainForm::offerOtherCodePage(const session::JobChange& result, const Reopen& reopen) {
    std::vector<int> pages;
    std::vector<std::string> names;
    std::size_t current = 0;
    // Lists every non-UTF-8 page from the choices and preselects the one the file was read in; if
    // that page is not among them, the first entry is preselected.
    for (const int n : text::CodePage::choices()) {
        const text::CodePage* page = text::CodePage::byNumber(n);
        if (!page || page->isUtf8()) continue;
        if (n == result.legacyPage->page) current = pages.size();
        pages.push_back(n);
        names.push_back(text::windowsPageName(*page));
    }
    const merge::UserMessage notice = merge::legacyPageMessage(result.legacyPagePath, *result.legacyPage);
    const auto chosen = prompter().choose("Code page", notice.text + "\n\nRead it in:", names, current);
    // A cancelled box, or the page already used, reads nothing again.
    if (!chosen || pages[*chosen] == result.legacyPage->page) return;
    const int page = pages[*chosen];
    // The reread passes no reopen function, so it offers no further page; it is also never treated
    // as a job-file read.
    runFileCommand([&] { return reopen(page); }, false);
}

void TmainForm::applyFileResult(const session::JobChange& result, bool jobFileRead) {
    if (result.gridReplaced) gridReplaced(result);
    if (result.addressColumnRead) showAddressColumn(result.markedAddressColumns);
    // Reply-To and unsubscribe come from the same whole-job reads as the subject.
    if (result.subjectRead) {
        // Subject, Reply-To and unsubscribe are shown together, because one whole-job read fills
        // all three.
        for (auto [edit, text] : {std::pair{subjectEdit, &m_job.subject}, std::pair{replyToEdit, &m_job.replyTo},
                                  std::pair{unsubscribeEdit, &m_job.unsubscribe}}) {
            // Blocks the edit's signals while the job's own text is shown, so showing it does not
            // fire the edit's change handlers.
            const QSignalBlocker block(edit);
            edit->setText(toQ(*text));
        }
    }
    if (result.templateText) setTemplateText(*result.templateText);
    if (result.attachmentsRead) showAttachments();
    for (const auto& m : result.messages) showMessage(prompter(), m);
    // Only a read of a whole job file enables the Email menu; other reads leave it as it was.
    if (jobFileRead) emailMenu->setEnabled(true);
    rebuildRecentMenus();
    refreshCommandStates();
}

// ---- grid, template and job commands --------------------------------------------------------

void TmainForm::openGridClick() {
    const auto choice = fileChooser().openFile("Open grid", m_initialDir, kGridFilters, 1);
    if (!choice) return;
    // The file's content and name choose the reader; the filter picked in the dialog decides only
    // in the case gridReaderFor leaves open.
    const auto filter = gridReaderFor(choice->path, static_cast<app::GridFilter>(choice->filterIndex + 1));
    runFileCommand([&] { return m_session.openGrid(choice->path, filter); }, filter == app::GridFilter::JobFile,
                   [this, path = choice->path, filter](int page) { return m_session.openGrid(path, filter, page); });
}

void TmainForm::offerWorkbookReadAgain() {
    const std::string path = m_session.job().gridFileName;
    app::GridFilter filter = app::GridFilter::Xlsx;
    // The reader is chosen from the file name alone, so a workbook renamed to a text extension is
    // not offered a reread.
    switch (merge::workbookKindOfName(path)) {
    case merge::WorkbookKind::Xls: filter = app::GridFilter::Excel; break;
    case merge::WorkbookKind::Xlsx:
    case merge::WorkbookKind::Xlsb: filter = app::GridFilter::Xlsx; break;
    case merge::WorkbookKind::Ods: filter = app::GridFilter::Ods; break;
    case merge::WorkbookKind::None: return; // not a workbook: nothing to read another way
    }
    // The question names the cell setting now in force, which the reread will use.
    const bool stored = m_settings.workbookCells == merge::WorkbookValues::Stored;
    if (!prompter().ask("", MessageIcon::Question,
                        std::string("Read the grid's workbook again with its cells ") +
                            (stored ? "as stored" : "as shown") + "?" + merge::pathBreak + path + merge::pathBreak +
                            "Changes made to the grid since it was read are lost."))
        return;
    runFileCommand([&] { return m_session.openGrid(path, filter); }, false);
}

void TmainForm::openTemplateClick() {
    const auto choice = fileChooser().openFile("Open Template", m_initialDir, kTemplateFilters, 1);
    if (!choice) return;
    const auto filter = static_cast<app::TemplateFilter>(choice->filterIndex + 1);
    // A plain text template switches to the message tab, which holds the template editor.
    if (filter == app::TemplateFilter::Text) mainPageControl->setCurrentWidget(messageTabSheet);
    runFileCommand([&] { return m_session.openTemplate(choice->path, filter); },
                   filter == app::TemplateFilter::JobFile,
                   [this, path = choice->path, filter](int page) { return m_session.openTemplate(path, filter, page); });
}

void TmainForm::openFileClick() {
    const auto choice = fileChooser().openFile("Open File", m_initialDir, kOpenJobFilters, 0);
    if (!choice) return;
    openJob(choice->path);
}

void TmainForm::openJob(const std::string& path) {
    // A job file named at start-up goes through the same path as Open File, with the Email menu
    // enabled on success.
    runFileCommand([&] { return m_session.openJobFile(path); }, true);
}

void TmainForm::openRecent(int list, int index) {
    const auto i = static_cast<std::size_t>(index);
    // The list code matches createFileMenu: 0 grids, 1 templates, anything else recent files.
    const auto& entries = list == 0 ? m_settings.recentGrids : list == 1 ? m_settings.recentTemplates : m_settings.recentFiles;
    // An index past the end of the list, for example after the list shrank, does nothing.
    if (i >= entries.size()) return;
    const bool jobFile = entries[i].tag == app::RecentTag::Dor;
    // Recent templates and recent files switch to the message tab; a recent grid keeps the current
    // tab.
    if (list != 0) mainPageControl->setCurrentWidget(messageTabSheet);
    // A text file read again in another page opens as its dialog filter would have opened it.
    const std::string path = entries[i].path;
    const app::RecentTag tag = entries[i].tag;
    runFileCommand(
        [&] {
            if (list == 0) return m_session.openRecentGrid(i);
            if (list == 1) return m_session.openRecentTemplate(i);
            return m_session.openRecentFile(i);
        },
        jobFile,
        [this, list, path, tag](int page) {
            // A template is read again as plain text; any other entry is read again as a grid,
            // comma delimited when tagged Csv and tab delimited otherwise.
            if (list == 1) return m_session.openTemplate(path, app::TemplateFilter::Text, page);
            const auto filter = tag == app::RecentTag::Csv ? app::GridFilter::CommaDelimited : app::GridFilter::TabDelimited;
            return m_session.openGrid(path, filter, page);
        });
}

void TmainForm::saveFileClick() {
    // The dialog starts at the job's own file name when it has one, otherwise at the initial
    // directory.
    const std::string proposed = m_job.jobFileName.empty() ? m_initialDir : m_job.jobFileName;
    const auto choice = fileChooser().saveFile("Save File", proposed, kSaveJobFilters, 0, true);
    if (!choice) return;
    std::string path = choice->path;
    // A name with no extension gets ".dor", so "letters" is saved as "letters.dor".
    if (text::fileExt(path).empty()) path += ".dor";
    BusyCursor busy;
    try {
        m_session.saveJob(path, templateText());
    } catch (const merge::MessageError& e) {
        showMessage(prompter(), e.message());
    } catch (const Error& e) {
        prompter().error("Error", e.what());
    } catch (const std::bad_alloc&) {
        // A failed save only reports running out of memory; unlike a read, it does not look at the
        // grid's shape.
        showMessage(prompter(), merge::outOfMemoryMessage());
    }
    // The recent menus are rebuilt whether or not the save succeeded.
    rebuildRecentMenus();
}

void TmainForm::pasteGridClick() {
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    if (!mime || !mime->hasText()) {
        showMessage(prompter(), merge::noTextOnClipboardMessage());
        return;
    }
    session::JobChange change;
    std::size_t lost = 0;
    try {
        BusyCursor busy;
        // fromQ counts into `lost` the characters the conversion could not keep; the session is
        // told the count as well.
        const std::string text = fromQ(mime->text(), &lost);
        change = m_session.pasteGridText(text, lost);
    } catch (const merge::MessageError& e) {
        showMessage(prompter(), e.message());
        return;
    } catch (const std::bad_alloc&) {
        ranOutOfMemory();
        return;
    }
    // Runs only after a successful paste; every caught error returns before the grid view changes.
    gridReplaced(change);
    // Only a single-byte code page can lose characters of the clipboard.
    if (auto notice = merge::replacedCharactersMessage(lost, "the clipboard")) showMessage(prompter(), *notice);
}

void TmainForm::ranOutOfMemory() {
    rebuildRecentMenus();
    // The model empties a grid it could not finish; the view must not go on showing the old one.
    if (gridModel->shapeChanged()) {
        session::JobChange emptied;
        emptied.gridReplaced = true;
        emptied.detection = m_session.detectAddressColumn();
        gridReplaced(emptied);
    }
    showMessage(prompter(), merge::outOfMemoryMessage());
}

void TmainForm::copyGridClick() { QApplication::clipboard()->setText(toQ(merge::copyGridText(m_job.mailingGrid))); }

void TmainForm::copyTemplateClick() {
    QTextCursor cursor = templateMemo->textCursor();
    const int caret = cursor.position();
    // Copies the selection when there is one, otherwise the whole template, with line breaks
    // written as CR LF.
    QString text = cursor.hasSelection() ? cursor.selection().toPlainText() : templateMemo->toPlainText();
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    QApplication::clipboard()->setText(text);
    // Moving the cursor to its own position drops the selection and leaves the caret where it was.
    cursor.setPosition(caret);
    templateMemo->setTextCursor(cursor);
}

void TmainForm::pasteTemplateClick() {
    // Switches to the message tab first, so the paste goes into the template editor now shown.
    mainPageControl->setCurrentWidget(messageTabSheet);
    templateMemo->paste();
}

// ---- attachments ----------------------------------------------------------------------------

void TmainForm::showAttachments() {
    // The table is filled anew from the job's list: file name in column 0, directory in column 1.
    attachmentProfGrid->clearContents();
    attachmentProfGrid->setRowCount(static_cast<int>(m_job.attachmentList.size()));
    for (std::size_t i = 0; i < m_job.attachmentList.size(); ++i) {
        const auto row = merge::attachmentDisplayRow(m_job.attachmentList[i]);
        attachmentProfGrid->setItem(static_cast<int>(i), 0, new QTableWidgetItem(toQ(row.fileName)));
        attachmentProfGrid->setItem(static_cast<int>(i), 1, new QTableWidgetItem(toQ(row.directory)));
    }
    attachmentProfGrid->clearSelection();
    attachmentProfGrid->resizeColumnsToContents();
    attachmentProfGrid->setSelectionBehavior(QAbstractItemView::SelectItems);
    // A refill disarms removal and disables the remove button until something arms it again.
    m_removeArmed = false;
    removeAttachmentButton->setEnabled(false);
}

void TmainForm::attachClick() {
    mainPageControl->setCurrentWidget(emailTabSheet);
    const auto paths = fileChooser().openFiles("Attach", m_initialDir, {});
    // The table is refreshed only when attachFiles reports at least one file added.
    if (merge::attachFiles(m_job.attachmentList, paths) > 0) showAttachments();
}

void TmainForm::removeAttachmentClick() {
    // Acts only when armed; either way the command disarms itself and disables the remove button.
    if (m_removeArmed) {
        mainPageControl->setCurrentWidget(emailTabSheet);
        std::vector<int> rows;
        // The view's rows count from zero while removeAttachmentRows takes rows counting from one,
        // so the first row is passed as 1.
        for (const QModelIndex& index : attachmentProfGrid->selectionModel()->selectedRows()) rows.push_back(index.row() + 1);
        merge::removeAttachmentRows(m_job.attachmentList, rows);
        showAttachments();
    }
    m_removeArmed = false;
    removeAttachmentButton->setEnabled(false);
}

void TmainForm::removeAllAttachments() {
    // Empties the job's attachment list, and the refresh that follows also disarms the remove
    // button.
    merge::clearAttachments(m_job.attachmentList);
    showAttachments();
}

} // namespace quillory::ui
