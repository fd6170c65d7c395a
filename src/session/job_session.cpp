// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/job_session.h"

#include "merge/attachments.h"
#include "merge/grid_reader.h"
#include "merge/template_engine.h"
#include "send/address_list.h"
#include "text/code_page.h"
#include "text/error.h"
#include "text/file_io.h"
#include "text/path_text.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace quillory::session {

namespace {

// These are the reasons skipReason gives. skipSummary tells the do-not-mail kind from the rest by
// comparing with these exact texts. It counts any skip whose reason is none of the three
// do-not-mail texts as mailed already.
constexpr std::string_view doNotMailReason = "on the do-not-mail list";
constexpr std::string_view ccDoNotMailReason = "Cc address on the do-not-mail list";
constexpr std::string_view bccDoNotMailReason = "Bcc address on the do-not-mail list";
constexpr std::string_view alreadySentReason = "mailed already with this subject";

// A box captioned "Error" with the error icon, the form every refusal of sendChecks takes.
merge::UserMessage errorBox(std::string text) {
    return {"Error", merge::MessageIcon::Error, std::move(text)};
}

// A box with the question icon; sendChecks passes an empty caption for most of its questions.
merge::UserMessage question(std::string caption, std::string text) {
    return {std::move(caption), merge::MessageIcon::Question, std::move(text)};
}

// The forms of an unsubscribe field, split at blanks and commas outside tokens: a token
// such as {{First Name}} may hold a blank itself.
std::vector<std::string_view> splitOutsideTokens(std::string_view field) {
    std::vector<std::string_view> forms;
    std::size_t start = std::string_view::npos;
    bool inToken = false;
    // The pass with i equal to the size stands for the end of the text: it ends the last form,
    // which no separator follows.
    for (std::size_t i = 0; i <= field.size(); ++i) {
        const bool end = i == field.size();
        // An opening "{{" is marked before the separator test, so the brace itself is no separator
        // and starts a form if none is open. An unclosed "{{" keeps every later blank and comma
        // inside the same form.
        if (!end && field.compare(i, 2, "{{") == 0) inToken = true;
        // At "}}" both braces are stepped over at once and the form goes on. The test needs
        // inToken, so a "}}" outside a token is ordinary text.
        if (!end && inToken && field.compare(i, 2, "}}") == 0) {
            inToken = false;
            if (start == std::string_view::npos) start = i;
            ++i;
            continue;
        }
        // Blanks, tabs, commas, CR and LF separate only outside a token.
        const bool separator = end || (!inToken && (field[i] == ' ' || field[i] == '\t' || field[i] == ',' ||
                                                    field[i] == '\r' || field[i] == '\n'));
        if (separator) {
            if (start != std::string_view::npos) forms.push_back(field.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
    }
    return forms;
}

// Percent-encodes code-page text as UTF-8. `keep` says which ASCII characters stay as they are.
// Lower-case hex: spam filters score upper-case escapes in a link as an unfilled template.
template <typename Keep> std::string percentEncoded(std::string_view codePageText, Keep keep) {
    // Each byte is escaped on its own after the conversion, so a character outside ASCII becomes
    // one escape per UTF-8 byte. With isUnreserved a blank becomes "%20" and "@" becomes "%40".
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text::CodePage::current().toUtf8(codePageText)) {
        if (c < 0x80 && keep(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The high four bits pick the first hex digit and the low four the second: 0x20 gives
            // "2" then "0".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// OR-ing 0x20 maps 'A'..'Z' onto 'a'..'z' and moves no other character into that range, so one
// test covers letters of both cases.
bool isUnreserved(unsigned char c) {
    // RFC 3986's unreserved set is ASCII; <cctype> would add a Latin-1 locale's letters.
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '.' || c == '_' ||
           c == '~';
}

// What a link may hold between the angle brackets of the header as it stands.
bool fitsLink(unsigned char c) {
    // This keeps printable ASCII without the blank, DEL, angle brackets, double quote and comma.
    // '%', ':' and '/' stay, so a link taken whole from the grid stays readable and an escape
    // already in the text is not escaped a second time.
    return c > 0x20 && c < 0x7F && c != '<' && c != '>' && c != '"' && c != ',';
}

} // namespace

// An empty check makes exists ask the real file system. The media-type table the message uses is
// read from the system's file once, when the session is made.
JobSession::JobSession(FileExists exists) : m_exists(std::move(exists)) {
    m_message.setMediaTypes(
        std::make_shared<const send::MediaTypes>(send::MediaTypes::fromFile(std::string(send::systemMediaTypesPath))));
}

bool JobSession::exists(const std::string& path) const {
    return m_exists ? m_exists(path) : text::fileExists(path);
}

// The function captures this session, so it must not be called after the session is gone. Each
// app:: open command gets it, so that its file checks go through exists.
FileExists JobSession::existsCheck() const {
    return [this](const std::string& path) { return exists(path); };
}

// ---- files ------------------------------------------------------------------------------------

JobChange JobSession::applyFileResult(FileCommandResult&& result) {
    // This brings the session's own state in line with what a file command or paste put into the
    // job: character counts, formula report, attachment and copy columns, and the address column.
    // The base part of the result is copied into the JobChange; its other fields (detection,
    // sendAllowed, marked columns) are filled below.
    JobChange change;
    static_cast<FileCommandResult&>(change) = std::move(result);
    // What a job file lost is counted with its grid; a template read alone has its own count.
    if (change.gridReplaced) m_replacedInGrid = change.replacedCharacters;
    // The formula report changes only with the grid; a template read alone leaves the grid's
    // report in place.
    if (change.gridReplaced) m_formulaReport = change.formulaReport;
    // A job file with 3 lost characters gives grid 3 and template 0. A template opened alone with
    // 2 gives template 2 and leaves the grid count as it was.
    if (change.templateText) m_replacedInTemplate = change.gridReplaced ? 0 : change.replacedCharacters;
    // The file's column is read into the job before the detection that a new grid runs; the
    // file's choice is the one that stands.
    const int fileColumn = m_job.addressCol;
    // Only a whole job file names an attachment column; any other new grid starts without one.
    if (change.gridReplaced && !change.subjectRead) m_job.attachmentCol = -1;
    // Cc and Bcc columns follow the same rule: only a whole job file, the one that reads a
    // subject, keeps them.
    if (change.gridReplaced && !change.subjectRead) m_job.ccCol = m_job.bccCol = -1;
    if (change.gridReplaced) {
        // Sending is allowed only when exactly one column holds an "@". With none or several, the
        // detection sets no address column and the user has to pick one.
        change.detection = detectAddressColumn();
        change.sendAllowed = change.detection.columnsWithAt == 1;
        // Marked only when the detection set a column; otherwise the list stays as the result
        // brought it.
        if (m_job.addressCol >= 0) change.markedAddressColumns = {m_job.addressCol};
    }
    // A column the file named overrides the detection, but only when it lies among the new grid's
    // data columns. Otherwise there is no address column at all, even where the detection found
    // one. Example: with data from column 1 and 4 columns, a file naming column 6 gives -1 and no
    // marked column.
    if (change.addressColumnRead) {
        const bool inGrid = fileColumn >= m_job.firstDataCol && fileColumn < m_job.mailingGrid.columnCount();
        m_job.addressCol = inGrid ? fileColumn : -1;
        change.markedAddressColumns.clear();
        if (inGrid) change.markedAddressColumns.push_back(fileColumn);
    }
    return change;
}

// The paste's flags are copied into a FileCommandResult, so it goes through applyFileResult
// exactly as an opened file does. Its replaced-character count is not set from the paste.
JobChange JobSession::jobPasted(const browser::PasteResult& result) {
    // A logged grid has no file of its own to take relative names from; a whole mailing pasted
    // brings back the column and the folder it went out with.
    if (result.gridReplaced && !result.subjectRead) {
        m_job.attachmentCol = -1;
        m_job.ccCol = m_job.bccCol = -1;
        m_job.gridFileName.clear();
    }
    FileCommandResult pasted;
    pasted.gridReplaced = result.gridReplaced;
    pasted.addressColumnRead = result.addressColumnRead;
    pasted.subjectRead = result.subjectRead;
    pasted.templateText = result.templateText;
    pasted.attachmentsRead = result.attachmentsRead;
    return applyFileResult(std::move(pasted));
}

// Rows are split at LF, dropping a CR before it, and cells are split at tabs. The grid never
// grows: what falls beyond the last row or column is dropped, and cells a short line does not
// reach keep their text. Example: "a\tb\r\nc\r\n" at column 2, row 5 sets (2,5) to "a", (3,5) to
// "b" and (2,6) to "c". Empty text empties the one cell at (col,row).
void JobSession::pasteCells(int col, int row, std::string_view text) {
    auto& grid = m_job.mailingGrid;
    // CR LF and LF both end a line; the clipboard's last line break ends the block.
    if (text.ends_with("\r\n"))
        text.remove_suffix(2);
    else if (text.ends_with('\n'))
        text.remove_suffix(1);
    for (int r = row; r < grid.rowCount(); ++r) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        for (int c = col; c < grid.columnCount(); ++c) {
            const std::size_t tab = line.find('\t');
            grid.setCell(c, r, line.substr(0, tab));
            if (tab == std::string_view::npos) break;
            line.remove_prefix(tab + 1);
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// A cell outside the grid gives empty text and is left alone. The text is copied into a string
// before a cut empties the cell.
std::string JobSession::copyCell(int col, int row, bool cut) {
    auto& grid = m_job.mailingGrid;
    if (col < 0 || row < 0 || col >= grid.columnCount() || row >= grid.rowCount()) return {};
    std::string text(grid.cell(col, row));
    if (cut) grid.setCell(col, row, std::string());
    return text;
}

// ---- messages ---------------------------------------------------------------------------------

const std::string& JobSession::generateMessage(std::string_view templateText, int row) {
    // The result is the session's own buffer: it is valid until the next call, which clears and
    // refills it. A row that is not a data row gives empty text. Example: with data from row 1,
    // row 1 is tracked as status index 0.
    m_generated.clear();
    const auto& grid = m_job.mailingGrid;
    if (!merge::isDataRow(grid, row)) return m_generated;
    // The row's message is the next one composed: its Message-ID names the row's status byte.
    m_message.setTrackedRow(row - m_job.firstDataRow);
    // The template is copied into a reused buffer with CR LF appended. The cached template for
    // that text and the grid's headings then renders the row's values into m_generated.
    m_workingTemplate.assign(templateText).append("\r\n");
    m_templateCache.get(m_workingTemplate, merge::headings(grid)).renderTo(merge::rowValues(grid, row), m_generated);
    return m_generated;
}

JobSession::RowHeaders JobSession::rowHeaders(int row) const {
    RowHeaders out;
    const auto& grid = m_job.mailingGrid;
    if (!merge::isDataRow(grid, row)) return out;
    const auto headings = merge::headings(grid);
    const auto values = merge::rowValues(grid, row);
    if (!m_job.replyTo.empty()) out.replyTo = merge::mergeTemplate(m_job.replyTo, headings, values);
    for (std::string_view form : splitOutsideTokens(m_job.unsubscribe)) {
        // Behind a literal https:// a value is part of a path or query: every reserved character
        // is encoded. A value that starts the form is the whole link or address and stays readable.
        const bool inUrl = text::startsWithAsciiCaseInsensitive(form, "https://");
        std::vector<std::string> encoded;
        encoded.reserve(values.size());
        for (const std::string_view v : values)
            encoded.push_back(inUrl ? percentEncoded(v, isUnreserved) : percentEncoded(v, fitsLink));
        // The form is filled with the encoded values in place of the row's own.
        const std::string filled = merge::mergeTemplate(form, headings, encoded);
        if (!out.unsubscribe.empty()) out.unsubscribe += ' ';
        // The text around the tokens, too, may hold what a header cannot: '%' is kept as the
        // user's own encoding.
        out.unsubscribe += percentEncoded(filled, fitsLink);
    }
    return out;
}

// This returns the subject as typed, unless it holds "{{" and the row is a data row. In that case
// the cached template of the subject fills in that row's values.
std::string JobSession::rowSubject(int row) const {
    const auto& grid = m_job.mailingGrid;
    if (m_job.subject.find("{{") == std::string::npos || !merge::isDataRow(grid, row)) return m_job.subject;
    return m_subjectCache.get(m_job.subject, merge::headings(grid)).render(merge::rowValues(grid, row));
}

// It fills in the subject startRun kept, not the one the job holds now, so editing the subject
// during a mailing changes no row of that mailing. It gives nullopt when that subject has no token
// or the row is not a data row.
std::optional<std::string> JobSession::mailingRowSubject(int row) const {
    const auto& grid = m_job.mailingGrid;
    if (m_mailingSubject.find("{{") == std::string::npos || !merge::isDataRow(grid, row)) return std::nullopt;
    return m_subjectCache.get(m_mailingSubject, merge::headings(grid)).render(merge::rowValues(grid, row));
}

// Each open command hands the file work to app:: with the job, the settings and the file-exists
// check. applyFileResult then updates the session's counts and columns from what was read.
JobChange JobSession::openGrid(const std::string& path, GridFilter filter, int legacyPage) {
    return applyFileResult(app::openGrid(path, filter, m_job, m_settings, existsCheck(), legacyPage));
}

JobChange JobSession::openRecentGrid(std::size_t index) {
    return applyFileResult(app::openRecentGrid(index, m_job, m_settings, existsCheck()));
}

JobChange JobSession::openTemplate(const std::string& path, TemplateFilter filter, int legacyPage) {
    return applyFileResult(app::openTemplate(path, filter, m_job, m_settings, existsCheck(), legacyPage));
}

JobChange JobSession::openRecentTemplate(std::size_t index) {
    return applyFileResult(app::openRecentTemplate(index, m_job, m_settings, existsCheck()));
}

JobChange JobSession::openJobFile(const std::string& path) {
    return applyFileResult(app::openJobFile(path, m_job, m_settings, existsCheck()));
}

JobChange JobSession::openRecentFile(std::size_t index) {
    return applyFileResult(app::openRecentFile(index, m_job, m_settings, existsCheck()));
}

void JobSession::saveJob(const std::string& path, const std::string& templateText) {
    app::saveJob(path, m_job, m_settings, templateText);
}

// The mailing grid is rebuilt from the buffer grid and then handled as a grid just read, so the
// address column is detected again.
JobChange JobSession::normaliseGrid() {
    merge::normalise(m_job.bufferGrid, m_job.mailingGrid);
    FileCommandResult r;
    r.gridReplaced = true;
    return applyFileResult(std::move(r));
}

// Pasted text has no file, so the grid's file name is cleared. The characters the paste could not
// hold are counted as the grid's.
JobChange JobSession::pasteGridText(std::string_view text, std::size_t replacedCharacters) {
    merge::pasteToGrid(text, m_job.bufferGrid, m_job.mailingGrid);
    m_job.gridFileName.clear();
    FileCommandResult r;
    r.gridReplaced = true;
    r.replacedCharacters = replacedCharacters;
    return applyFileResult(std::move(r));
}

// ---- address column ---------------------------------------------------------------------------

merge::AddressDetection JobSession::detectAddressColumn() {
    // An old choice may lie outside the new grid.
    m_job.addressCol = -1;
    // Only a grid with exactly one column holding "@" gets an address column here, the column the
    // detection names last.
    const merge::AddressDetection found = merge::detectAddressColumn(m_job.mailingGrid);
    if (found.columnsWithAt == 1) m_job.addressCol = found.lastColumn;
    return found;
}

// The choice's column is stored as it comes, whatever addressColumnByHeading found for the
// heading.
merge::AddressColumnChoice JobSession::chooseAddressColumnByHeading(std::string_view heading) {
    merge::AddressColumnChoice choice = merge::addressColumnByHeading(m_job.mailingGrid, heading);
    m_job.addressCol = choice.column;
    return choice;
}

// dataColumn counts from the first data column: with firstDataCol 1, dataColumn 2 reads the
// heading of grid column 3 in row 0. The address column is cleared first, so a column past the
// grid leaves none and gives nullopt.
std::optional<merge::AddressColumnChoice> JobSession::chooseAddressColumn(int dataColumn) {
    m_job.addressCol = -1;
    if (dataColumn < 0 || m_job.firstDataCol + dataColumn >= m_job.mailingGrid.columnCount()) return std::nullopt;
    // A copy: the heading's cell is part of the grid that the choice reads.
    const std::string heading(m_job.mailingGrid.cell(m_job.firstDataCol + dataColumn, 0));
    return chooseAddressColumnByHeading(heading);
}

// Stored without a range check; hasAddressColumn rejects -1 and columns past the grid's last.
void JobSession::setAddressColumn(int dataColumn) {
    m_job.addressCol = dataColumn + m_job.firstDataCol;
}

bool JobSession::hasAddressColumn() const {
    return m_job.addressCol != -1 && m_job.addressCol < m_job.mailingGrid.columnCount();
}

// ---- attachments per row ----------------------------------------------------------------------

merge::AddressColumnChoice JobSession::chooseAttachmentColumnByHeading(std::string_view heading) {
    merge::AddressColumnChoice choice = merge::addressColumnByHeading(m_job.mailingGrid, heading);
    m_job.attachmentCol = choice.column;
    return choice;
}

// A negative column, or one past the grid, gives -1: no attachment column.
void JobSession::setAttachmentColumn(int dataColumn) {
    const int column = dataColumn + m_job.firstDataCol;
    m_job.attachmentCol = dataColumn >= 0 && column < m_job.mailingGrid.columnCount() ? column : -1;
}

// Unlike hasAddressColumn, this also rejects any column before the first data column.
bool JobSession::hasAttachmentColumn() const {
    return m_job.attachmentCol >= m_job.firstDataCol && m_job.attachmentCol < m_job.mailingGrid.columnCount();
}

// Relative names are taken from the folder of the grid's file.
std::vector<std::string> JobSession::rowAttachments(int row) const {
    if (!hasAttachmentColumn() || !merge::isDataRow(m_job.mailingGrid, row)) return {};
    return merge::rowAttachmentPaths(m_job.mailingGrid.cell(m_job.attachmentCol, row),
                                     text::fileDir(m_job.gridFileName));
}

// A row gets at most one problem: the first file that cannot be read is reported and the row's
// other files are not checked. The address is left empty when there is no address column.
std::vector<JobSession::RowFileProblem> JobSession::rowAttachmentProblems() const {
    std::vector<RowFileProblem> problems;
    if (!hasAttachmentColumn()) return problems;
    const auto& grid = m_job.mailingGrid;
    for (int row = m_job.firstDataRow; row < grid.rowCount(); ++row) {
        for (const std::string& path : rowAttachments(row)) {
            try {
                text::checkReadableFile(path);
            } catch (const FileError& e) {
                problems.push_back({row, hasAddressColumn() ? std::string(grid.cell(m_job.addressCol, row)) : std::string(),
                                    std::string("attachment ") + e.what()});
                break;
            }
        }
    }
    return problems;
}

namespace {

// The question rows that would fail earn: "N rows name <what>; they fail when sent:", the first
// rows with their reasons, and a report listing every one.
std::optional<SendCheck> rowProblemQuestion(SendCheckKind kind, const std::vector<JobSession::RowFileProblem>& problems,
                                            std::string_view what) {
    // The report lists every row with its address, one per CR LF line; the box shows the first
    // ten, without addresses. Example: 13 problems give ten rows and "and 3 more". No problems
    // give nullopt, so no question is asked.
    if (problems.empty()) return std::nullopt;
    std::string report;
    for (const JobSession::RowFileProblem& p : problems) {
        if (!report.empty()) report += "\r\n";
        report += "row " + std::to_string(p.row) + " (" + p.address + "): " + p.reason;
    }
    // A box cannot show thousands of lines: the first ones stand for the rest.
    constexpr std::size_t shown = 10;
    const std::size_t count = problems.size();
    std::string text = std::to_string(count) + (count == 1 ? " row names " : " rows name ") + std::string(what) +
                       "; " + (count == 1 ? "it fails" : "they fail") + " when sent:";
    for (std::size_t i = 0; i < std::min(count, shown); ++i)
        text += "\n\rrow " + std::to_string(problems[i].row) + ": " + problems[i].reason;
    if (count > shown) text += "\n\rand " + std::to_string(count - shown) + " more";
    text += "\n\rDo you want to continue?";
    return SendCheck{kind, {"Error", merge::MessageIcon::Error, std::move(text)}, std::move(report)};
}

} // namespace

std::optional<SendCheck> JobSession::rowAttachmentCheck() const {
    return rowProblemQuestion(SendCheckKind::AttachmentQuestion, rowAttachmentProblems(),
                              "an attachment that cannot be read");
}

// ---- Cc and Bcc per row -----------------------------------------------------------------------

namespace {
// A reference to the job's Cc or Bcc column, so the choice and the setter below write the same
// field.
int& copyColumnOf(Job& job, send::CopyField field) { return field == send::CopyField::Cc ? job.ccCol : job.bccCol; }
} // namespace

merge::AddressColumnChoice JobSession::chooseCopyColumnByHeading(send::CopyField field, std::string_view heading) {
    merge::AddressColumnChoice choice = merge::addressColumnByHeading(m_job.mailingGrid, heading);
    copyColumnOf(m_job, field) = choice.column;
    return choice;
}

void JobSession::setCopyColumn(send::CopyField field, int dataColumn) {
    const int column = dataColumn + m_job.firstDataCol;
    copyColumnOf(m_job, field) = dataColumn >= 0 && column < m_job.mailingGrid.columnCount() ? column : -1;
}

// Gives -1 when the stored column lies outside the grid's data columns, such as one left over from
// a wider grid. copyCell and rowCopyProblems read the column through this.
int JobSession::copyColumn(send::CopyField field) const {
    const int column = field == send::CopyField::Cc ? m_job.ccCol : m_job.bccCol;
    return column >= m_job.firstDataCol && column < m_job.mailingGrid.columnCount() ? column : -1;
}

// Empty when there is no column or the row is not a data row, so callers may pass any row.
std::string_view JobSession::copyCell(send::CopyField field, int row) const {
    const int column = copyColumn(field);
    if (column < 0 || !merge::isDataRow(m_job.mailingGrid, row)) return {};
    return m_job.mailingGrid.cell(column, row);
}

// Counts distinct addresses across To, Cc and Bcc, never fewer than 1, as recipientsPerRow in
// daily_quota.cpp counts a logged row. Example: To "a@x" and Cc "a@x, b@y" count 2, given equal
// keys for the two a@x.
int JobSession::rowRecipientCount(int row) const {
    std::vector<std::string> keys;
    if (hasAddressColumn() && merge::isDataRow(m_job.mailingGrid, row))
        keys = send::addressKeys(m_job.mailingGrid.cell(m_job.addressCol, row));
    for (const send::CopyField field : {send::CopyField::Cc, send::CopyField::Bcc})
        for (std::string& key : send::addressKeys(copyCell(field, row)))
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    return std::max<int>(1, static_cast<int>(keys.size()));
}

// One Message is reused for every row; its copy error, empty when the cells can be used, becomes
// the row's reason. Without a Cc or Bcc column, no row is checked.
std::vector<JobSession::RowFileProblem> JobSession::rowCopyProblems() const {
    std::vector<RowFileProblem> problems;
    if (copyColumn(send::CopyField::Cc) < 0 && copyColumn(send::CopyField::Bcc) < 0) return problems;
    // The message reads the cells as it will when the row is sent.
    send::Message message;
    for (int row = m_job.firstDataRow; row < m_job.mailingGrid.rowCount(); ++row) {
        message.setCopyCells(copyCell(send::CopyField::Cc, row), copyCell(send::CopyField::Bcc, row));
        if (std::string why = message.copyError(); !why.empty())
            problems.push_back(
                {row, hasAddressColumn() ? std::string(m_job.mailingGrid.cell(m_job.addressCol, row)) : std::string(),
                 std::move(why)});
    }
    return problems;
}

std::optional<SendCheck> JobSession::rowCopyCheck() const {
    return rowProblemQuestion(SendCheckKind::CopyAddressQuestion, rowCopyProblems(), "a Cc or Bcc address that cannot be used");
}

// ---- rows left out ----------------------------------------------------------------------------

AlreadySent JobSession::findAlreadySent(const std::string& logPath, double now) const {
    // The job's subject is passed as typed, tokens and all, and a logged subject must equal it
    // exactly to count. With alreadySentDays 0 or less nothing is found.
    return session::findAlreadySent(logPath, m_job.mailingGrid, m_job.addressCol, m_job.subject, now,
                                m_settings.alreadySentDays);
}

// At most five addresses are listed, each with its note: seven rows show five and "and 2 more".
// The addresses follow the order of found.rows.
merge::UserMessage JobSession::alreadySentQuestion(const AlreadySent& found) const {
    const std::size_t count = found.rows.size();
    const int days = m_settings.alreadySentDays;
    std::string text = std::to_string(count) + (count == 1 ? " row of this grid was" : " rows of this grid were") +
                       " mailed \"" + m_job.subject + "\" " + alreadySentPeriod(days) + ":";
    constexpr std::size_t shown = 5;
    for (std::size_t i = 0; i < std::min(count, shown); ++i)
        text += "\n\r   " + found.addresses[i] + alreadySentNote(found, i);
    if (count > shown) text += "\n\r   and " + std::to_string(count - shown) + " more";
    text += "\n\rSkip them, send to all, or cancel the mailing?";
    return {"Mailed already", merge::MessageIcon::Question, std::move(text)};
}

// This replaces any earlier set with the keys found. skipReason then skips each row whose own
// address has one of them, until completeMailing or abandonMailing clears the set.
void JobSession::skipAlreadySent(const AlreadySent& found) {
    m_alreadySent.clear();
    m_alreadySent.insert(found.keys.begin(), found.keys.end());
}

// The order decides the reason. First the row's own address is checked against the do-not-mail
// list, then a Cc address, then a Bcc address, and only then the mailed-already set. So a row that
// is both on the list and mailed already counts as do-not-mail. With both sets empty, nothing is
// read.
std::optional<std::string> JobSession::skipReason(int row) const {
    if (m_doNotMail.empty() && m_alreadySent.empty()) return std::nullopt;
    if (!hasAddressColumn() || !merge::isDataRow(m_job.mailingGrid, row)) return std::nullopt;
    const std::vector<std::string> keys = send::addressKeys(m_job.mailingGrid.cell(m_job.addressCol, row));
    for (const std::string& key : keys)
        if (m_doNotMail.containsKey(key)) return std::string(doNotMailReason);
    for (const auto& [field, reason] : {std::pair{send::CopyField::Cc, ccDoNotMailReason},
                                        std::pair{send::CopyField::Bcc, bccDoNotMailReason}})
        if (!m_doNotMail.empty())
            for (const std::string& key : send::addressKeys(copyCell(field, row)))
                if (m_doNotMail.containsKey(key)) return std::string(reason);
    // The guard against mailing twice keys on the row's own address: a Cc recipient (an
    // accountant, a manager) is copied on many people's messages, each one sent once.
    for (const std::string& key : keys)
        if (m_alreadySent.contains(key)) return std::string(alreadySentReason);
    return std::nullopt;
}

// Example: five skips, two of them do-not-mail (own, Cc or Bcc), give "5 rows not sent: 2 on the
// do-not-mail list, 3 mailed already".
std::string JobSession::skipSummary(const std::vector<send::RowSkip>& skips) {
    if (skips.empty()) return {};
    const auto doNotMail = std::count_if(skips.begin(), skips.end(), [](const send::RowSkip& s) {
        return s.reason == doNotMailReason || s.reason == ccDoNotMailReason || s.reason == bccDoNotMailReason;
    });
    const auto already = static_cast<std::ptrdiff_t>(skips.size()) - doNotMail;
    std::string text = std::to_string(skips.size()) + (skips.size() == 1 ? " row" : " rows") + " not sent: ";
    if (doNotMail > 0) text += std::to_string(doNotMail) + " on the do-not-mail list";
    if (doNotMail > 0 && already > 0) text += ", ";
    if (already > 0) text += std::to_string(already) + " mailed already";
    return text;
}

// ---- mailing ----------------------------------------------------------------------------------

std::optional<SendCheck> JobSession::replacedCharactersCheck() const {
    // The grid's and the template's counts are reported as one number, and "what" names the
    // sources that lost any. Example: grid 2 and template 1 give "3 characters of the grid and the
    // template could not be held by the code page".
    const std::size_t n = m_replacedInGrid + m_replacedInTemplate;
    if (n == 0) return std::nullopt;
    const std::string what = m_replacedInGrid > 0 && m_replacedInTemplate > 0 ? "the grid and the template"
                             : m_replacedInGrid > 0                           ? "the grid"
                                                                              : "the template";
    std::string report = std::to_string(n) + (n == 1 ? " character of " : " characters of ") + what +
                         " could not be held by the code page " + text::CodePage::current().name() + " and " +
                         (n == 1 ? "was" : "were") + " replaced by \"?\": the messages would carry \"?\" in " +
                         (n == 1 ? "its place." : "their place.");
    return SendCheck{SendCheckKind::ReplacedCharactersQuestion,
                     question("", report + "\n\rDo you want to continue?"), report};
}

// The report comes as it was read with the grid; this only turns it into a question.
std::optional<SendCheck> JobSession::formulaCheck() const {
    if (m_formulaReport.empty()) return std::nullopt;
    return SendCheck{SendCheckKind::FormulaQuestion, question("", m_formulaReport + "\n\rDo you want to continue?"),
                     m_formulaReport};
}

// Checks stand in the result in the order they are pushed. The refusals before rowHeaderCheck
// return a list holding that one refusal. The OAuth2 refusal comes after questions already
// gathered and ends the list there. The log-folder refusal does not stop the list and stands last.
std::vector<SendCheck> JobSession::sendChecks(std::string_view templateText, bool testMode,
                                              const std::string& logPath) const {
    std::vector<SendCheck> checks;
    // Each refusal is pushed last and the list is returned at once.
    auto refuse = [&](std::string text) {
        checks.push_back({SendCheckKind::Refusal, errorBox(std::move(text)), {}});
        return checks;
    };
    if (m_job.hostName.empty()) return refuse("must enter a host name");
    // Before a connection: a server refuses such a name only at the first recipient.
    if (!m_job.ehloName.empty() && !send::isValidEhloName(m_job.ehloName))
        return refuse(send::invalidEhloNameMessage(m_job.ehloName, "the EHLO name of the options"));
    if (m_job.fromAddress.empty()) return refuse("must enter a from address");
    // The refusal's text is the problem that senderAddressProblem names.
    if (std::string problem = send::senderAddressProblem(m_job.fromAddress); !problem.empty())
        return refuse(std::move(problem));
    if (!hasAddressColumn()) return refuse("must select an address column");
    // A header problem is always a refusal, and it stands alone, since no question has been
    // gathered yet.
    if (auto headers = rowHeaderCheck()) {
        checks.push_back(std::move(*headers));
        return checks;
    }

    // The settings can turn off these two questions, about the sender's details and the log file
    // in use.
    if (m_settings.confirmAlias)
        checks.push_back({SendCheckKind::SenderQuestion,
                          question("", "Are these sender details correct?\n\rname: " + m_job.fromName +
                                           "\n\raddress: " + m_job.fromAddress),
                          {}});
    if (m_settings.confirmLogFile)
        checks.push_back({SendCheckKind::LogFileQuestion,
                          question("", "Is this the correct log file?\n\r   " + m_settings.currentLogFile),
                          {}});
    if (auto tokens = templateCheck(templateText)) checks.push_back(std::move(*tokens));
    if (auto lost = replacedCharactersCheck()) checks.push_back(std::move(*lost));
    if (auto formulas = formulaCheck()) checks.push_back(std::move(*formulas));
    if (auto files = rowAttachmentCheck()) checks.push_back(std::move(*files));
    if (auto copies = rowCopyCheck()) checks.push_back(std::move(*copies));
    // The password prompt is pushed whenever passwordNeeded says so. An OAuth2 job also needs
    // oauthLoginOf to succeed: any Error it throws becomes a refusal with its text, and sign-in is
    // asked for when not done.
    if (m_signIn.passwordNeeded()) checks.push_back({SendCheckKind::PasswordNeeded, m_signIn.passwordPrompt(), {}});
    if (m_job.login == merge::Login::OAuth2) {
        try {
            send::oauthLoginOf(m_job);
        } catch (const Error& e) {
            return refuse(e.what());
        }
        if (!m_signIn.signedIn()) checks.push_back({SendCheckKind::SignInNeeded, m_signIn.signInPrompt(), {}});
    }
    // Both mode questions carry the caption "Test mode"; only the wording tells them apart.
    if (testMode && m_settings.warnTestMode)
        checks.push_back(
            {SendCheckKind::ModeQuestion, question("Test mode", "In test mode. Do you want to continue?"), {}});
    if (!testMode && m_settings.warnSendMode)
        checks.push_back(
            {SendCheckKind::ModeQuestion, question("Test mode", "NOT in test mode. Do you want to continue?"), {}});
    if (m_job.subject.empty() && m_settings.warnSubjectBlank)
        checks.push_back(
            {SendCheckKind::SubjectQuestion, question("", "No subject entered. Do you want to continue?"), {}});
    // A log path without a folder part, or whose folder does not exist, is refused, but the list
    // goes on.
    const std::string logDir = text::fileDir(logPath);
    if (logDir.empty() || !text::directoryExists(logDir))
        checks.push_back(
            {SendCheckKind::LogFolderRefusal, {"", merge::MessageIcon::Error, "Invalid log file directory"}, {}});
    return checks;
}

// One question gathers four kinds of warning into one report: what checkTemplateTokens finds in
// the template, the same for the subject, an empty template, and an unsubscribe given only as
// mailto.
std::optional<SendCheck> JobSession::templateCheck(std::string_view templateText) const {
    merge::TokenCheck tokens = merge::checkTemplateTokens(templateText, merge::headings(m_job.mailingGrid));
    // Every warning added this way asks to continue, whatever checkTemplateTokens found in the
    // template itself.
    auto warn = [&](std::string_view line) {
        if (!tokens.report.empty()) tokens.report += "\r\n";
        tokens.report += line;
        tokens.askToContinue = true;
    };
    // The subject is merged as the template is: what its check finds is asked about the same way.
    if (m_job.subject.find("{{") != std::string::npos) {
        const merge::TokenCheck subject = merge::checkTemplateTokens(m_job.subject, merge::headings(m_job.mailingGrid));
        // The loop runs only when the subject's check asks. Each CR LF line of its report becomes
        // one "Subject: " line, so "a\r\nb" gives "Subject: a" and "Subject: b".
        for (std::size_t from = 0; subject.askToContinue;) {
            const std::size_t end = subject.report.find("\r\n", from);
            warn("Subject: " + subject.report.substr(from, end - from));
            if (end == std::string::npos) break;
            from = end + 2;
        }
    }
    // Only blanks, tabs, CR and LF count as empty.
    if (templateText.find_first_not_of(" \t\r\n") == std::string_view::npos)
        warn("The template is empty: every message would go out without a text.");
    // A form that starts with a token is a link from the grid, which may well be https.
    const auto forms = splitOutsideTokens(m_job.unsubscribe);
    // An empty unsubscribe field gives no warning, nor does one with a form that starts with "{{"
    // or is an https form.
    if (!forms.empty() && std::none_of(forms.begin(), forms.end(), [](std::string_view f) {
            return f.starts_with("{{") || send::isHttpsForm(f);
        }))
        warn("The unsubscribe is given only as mailto: the large mailbox providers count only an https one-click "
             "link.");
    // The caption and icon are those of an error, though the user is asked whether to continue.
    if (!tokens.askToContinue) return std::nullopt;
    return SendCheck{
        SendCheckKind::TemplateQuestion, {"Error", merge::MessageIcon::Error, tokens.questionText()}, tokens.report};
}

// Whatever checkTemplateTokens would ask about in Reply-To or Unsubscribe is a refusal here, not a
// question. The report's lines are joined by "; ", so "x\r\ny" in Reply-To gives "Reply-To: x; y".
std::optional<SendCheck> JobSession::rowHeaderCheck() const {
    auto refusal = [](std::string text) { return SendCheck{SendCheckKind::Refusal, errorBox(std::move(text)), {}}; };
    const auto headings = merge::headings(m_job.mailingGrid);
    for (const auto& [name, field] :
         {std::pair<std::string_view, const std::string&>{"Reply-To", m_job.replyTo},
          std::pair<std::string_view, const std::string&>{"Unsubscribe", m_job.unsubscribe}}) {
        if (field.empty()) continue;
        const merge::TokenCheck tokens = merge::checkTemplateTokens(field, headings);
        if (!tokens.askToContinue) continue;
        std::string report = tokens.report;
        // After a replacement the search goes on from the "; " put in, which holds no CR LF, so
        // each pair is replaced once.
        for (std::size_t p = report.find("\r\n"); p != std::string::npos; p = report.find("\r\n", p))
            report.replace(p, 2, "; ");
        return refusal(std::string(name) + ": " + report);
    }
    // With tokens the address is only known row by row; a row whose address is no good fails.
    if (!m_job.replyTo.empty() && m_job.replyTo.find("{{") == std::string::npos) {
        try {
            send::parseAddressList(m_job.replyTo);
        } catch (const Error& e) {
            return refusal(std::string("Reply-To: ") + e.what());
        }
    }
    for (std::string_view form : splitOutsideTokens(m_job.unsubscribe)) {
        // A form that starts with a token is a whole link from the grid: each row's is checked as
        // it is sent.
        if (form.starts_with("{{") || send::isHttpsForm(form) || text::startsWithAsciiCaseInsensitive(form, "mailto:"))
            continue;
        if (form.find(':') == std::string_view::npos && form.find('@') != std::string_view::npos) continue;
        return refusal("The unsubscribe link must start with https://");
    }
    return std::nullopt;
}

// This needs the log writer: the journals beside the log are recovered into the log through it.
std::vector<log::JournalRecovery> JobSession::recoverInterruptedMailings(const std::string& logPath) {
    if (!m_writer) throw Error("no log writer");
    return log::recoverJournalsBeside(logPath, *m_writer);
}

void JobSession::createLogFile(const std::string& path) {
    if (!m_writer) throw Error("no log writer");
    m_writer->createLogFile(path);
}

// The result and failed lists are emptied before the writer is checked, so they are empty even
// when this throws.
void JobSession::beginLogRecord(const std::string& logPath, std::string_view templateText) {
    m_job.failedList.clear();
    m_job.resultList.clear();
    if (!m_writer) throw Error("no log writer");
    // Read for every mailing: an address added by hand since the last one counts.
    m_doNotMail = send::DoNotMailList::read(m_settings.doNotMailFile);
    m_writer->beginMailing(logPath, m_job, templateText);
}

// The steps run in this order: the previous run lets go of the client, sign-in prepares it, and
// the new run starts. If start throws, the run is dropped so m_run is null, a refused login is
// noted with the sign-in, and the exception goes on to the caller. Nothing after start is reached
// then, so m_mailing is not set.
send::MailingRun& JobSession::startRun(send::MailingEngine::Notify notify) {
    // The engine of a mailing before this one still holds the client until it is gone.
    if (m_run) m_run->finish();
    m_signIn.prepareClient();
    m_run = std::make_unique<send::MailingRun>(m_job, m_client, m_message);
    // The message keeps the subject it starts with; a subject with tokens is filled in row by row from it.
    m_mailingSubject = m_job.subject;
    // Negative settings count as zero: a retryWait of -5 waits 0 seconds. The give-up time is in
    // minutes.
    m_run->setRetryPolicy(
        {std::chrono::seconds(std::max(0, m_job.retryWait)), std::chrono::minutes(std::max(0, m_job.giveUpAfter))});
    try {
        m_run->start({m_job.connections, m_job.maxPerMinute, m_job.connectionTimeout}, std::move(notify));
    } catch (const send::SessionRefused& e) {
        m_run.reset();
        if (e.loginRefused()) m_signIn.loginRefused();
        throw;
    } catch (...) {
        m_run.reset();
        throw;
    }
    m_signIn.loginAccepted();
    // Every Message-ID of the mailing names its log record, so that bounces find their rows.
    if (m_writer && m_writer->mailingInProgress()) m_message.setTrackedMailing(m_writer->header().started);
    // Set only after a successful start; completeMailing and abandonMailing clear it.
    m_mailing = true;
    // Only a mailing that got under way has rows to account for.
    if (m_writer && m_writer->mailingInProgress()) {
        m_writer->startJournal();
        m_run->setJournal(&m_rowJournal);
    }
    return *m_run;
}

// Any earlier wait journal is destroyed before the new one is created. The row count is the grid's
// rows less one, never below 0.
void JobSession::beginStartWait(const std::string& logPath, double startAt) {
    m_startWait.reset();
    const int dataRows = std::max(0, m_job.mailingGrid.rowCount() - 1);
    m_startWait = log::StartWaitJournal::create(logPath, startAt, dataRows, m_job.subject);
}

void JobSession::endStartWait() {
    m_startWait.reset();
}

// Each journal event goes on to the log writer with the row's index, and is dropped when there is
// no writer. The run holds this object through setJournal in startRun.
void JobSession::WriterJournal::handingOver(std::size_t index, bool testMode) {
    if (m_session.m_writer) m_session.m_writer->journalHandingOver(index, testMode);
}

void JobSession::WriterJournal::outcome(std::size_t index, std::uint8_t status, bool testMode,
                                        std::string_view reply) {
    if (m_session.m_writer) m_session.m_writer->journalOutcome(index, status, testMode, reply);
}

void JobSession::WriterJournal::waiting(std::size_t index) {
    if (m_session.m_writer) m_session.m_writer->journalWaiting(index);
}

void JobSession::WriterJournal::handingOverAgain(std::size_t index) {
    if (m_session.m_writer) m_session.m_writer->journalHandingOverAgain(index);
}

void JobSession::WriterJournal::starting(std::size_t index) {
    if (m_session.m_writer) m_session.m_writer->journalStarting(index);
}

// While a run's engine is working, the change is only stored. completeMailing and abandonMailing
// call this again with the stored values; once no engine runs, the client takes host, port and
// password and the stored change is cleared.
void JobSession::changeServer(const std::string& host, int port, const std::string& password) {
    m_serverChange = ServerChange{host, port, password};
    if (m_run && m_run->engineRunning()) return;
    m_client.setHost(host);
    m_client.setPort(port);
    m_client.setPassword(password);
    m_serverChange.reset();
}

// The run is finished but kept, so its test-mode rows, failures and unknown outcomes still reach
// the log. A stored server change is applied after the run is finished. Without a writer the
// result is false; otherwise it is what finishMailing returns.
bool JobSession::completeMailing() {
    // Cleared first: whatever the log shows meanwhile, the mailing is over.
    m_mailing = false;
    m_alreadySent.clear();
    m_job.stopFlag = true;
    if (m_run) m_run->finish();
    m_signIn.settle();
    if (m_serverChange) changeServer(m_serverChange->host, m_serverChange->port, m_serverChange->password);
    if (!m_writer) return false;
    return m_writer->finishMailing(m_job.resultList, m_run ? m_run->testModeRows() : std::vector<bool>{},
                                   failureReplies(), unknownNotes());
}

// Gives the rows of unknown outcome as notes with their result-list index; an index past the
// result list is dropped.
std::vector<log::FailureReply> JobSession::unknownNotes() const {
    std::vector<log::FailureReply> notes;
    if (!m_run) return notes;
    for (const send::RowFailure& f : m_run->unknownOutcomes())
        if (f.resultIndex < m_job.resultList.size())
            notes.push_back({static_cast<std::int32_t>(f.resultIndex), f.reason});
    return notes;
}

// At most twenty rows are named, each with address and reason: 23 rows give twenty and "and 3
// more". Empty input gives empty text.
std::string JobSession::unknownSummary(const std::vector<send::RowFailure>& unknown) {
    if (unknown.empty()) return {};
    std::string text = unknown.size() == 1
                           ? std::string("The outcome of 1 row is unknown: its message may have been delivered. The "
                                         "log shows it as not sent, and it is not mailed again:")
                           : "The outcome of " + std::to_string(unknown.size()) +
                                 " rows is unknown: their messages may have been delivered. The log shows them as "
                                 "not sent, and they are not mailed again:";
    constexpr std::size_t named = 20;
    for (std::size_t i = 0; i < unknown.size() && i < named; ++i)
        text += "\n\rrow " + std::to_string(unknown[i].row) + ": " + unknown[i].address + ": " + unknown[i].reason;
    if (unknown.size() > named) text += "\n\rand " + std::to_string(unknown.size() - named) + " more";
    return text;
}

// Failures with a reason come first, then the rows the daily limit held back. An empty reason, or
// an index past the result list, gives no entry.
std::vector<log::FailureReply> JobSession::failureReplies() const {
    std::vector<log::FailureReply> replies;
    if (!m_run) return replies;
    for (const send::RowFailure& f : m_run->failures())
        if (f.resultIndex < m_job.resultList.size() && !f.reason.empty())
            replies.push_back({static_cast<std::int32_t>(f.resultIndex), f.reason});
    // Rows the server's daily limit kept from going: not sent, and the reply says why.
    for (const send::RowFailure& f : m_run->notSent())
        if (f.resultIndex < m_job.resultList.size() && !f.reason.empty())
            replies.push_back({static_cast<std::int32_t>(f.resultIndex), f.reason});
    return replies;
}

// Without a mailing in progress nothing happens and the result is 0. Otherwise the rows in flight
// are counted before abandon is called, and that count is returned. The log record is finished
// here only when the writer does not leave it to the journal and a mailing is still in progress;
// finishMailing's result is not used.
int JobSession::abandonMailing() {
    if (!m_mailing) return 0;
    m_mailing = false;
    m_alreadySent.clear();
    m_job.stopFlag = true;
    const int onTheirWay = m_run ? m_run->rowsInFlight() : 0;
    if (m_run) m_run->abandon();
    if (m_serverChange) changeServer(m_serverChange->host, m_serverChange->port, m_serverChange->password);
    if (m_writer && !m_writer->leaveToJournal() && m_writer->mailingInProgress())
        m_writer->finishMailing(m_job.resultList, m_run ? m_run->testModeRows() : std::vector<bool>{},
                                failureReplies(), unknownNotes());
    return onTheirWay;
}

// The hooks refer to this session's settings.
log::SavedLogHooks JobSession::savedLogHooks() {
    return session::savedLogHooks(m_settings);
}

// Every hook holds `settings` by reference, so none may be called once it is gone. savedTo makes
// the path the last log file and adds it to the recent list without a cap. savedInNewLog appends
// the path only when no entry names the same path by samePath.
log::SavedLogHooks savedLogHooks(Settings& settings) {
    log::SavedLogHooks hooks;
    hooks.confirmSaved = [&settings] { return settings.confirmSaved; };
    hooks.savedTo = [&settings](const std::string& path) {
        settings.lastLogFile = path;
        addRecent(settings.savedLogFiles, path, noCap);
    };
    hooks.savedInNewLog = [&settings](const std::string& path) {
        auto& list = settings.savedLogFiles;
        if (std::none_of(list.begin(), list.end(), [&](const std::string& p) { return samePath(p, path); }))
            list.push_back(path);
    };
    return hooks;
}

} // namespace quillory::session
