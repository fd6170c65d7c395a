// SPDX-License-Identifier: GPL-3.0-or-later
#include "browser/paste_back.h"

#include "merge/attachments.h"
#include "merge/mailing_grid.h"

namespace quillory::browser {

namespace {

// A line logged with fewer cells than the heading gets empty ones; extra cells are dropped, as
// the grid has only the logged column count.
void fillBuffer(const log::TlogReader::Grid& grid, const std::vector<bool>* keepLine, app::Job& job) {
    int rows = 0;
    for (std::size_t l = 0; l < grid.lines.size(); ++l)
        if (!keepLine || l == 0 || (*keepLine)[l]) ++rows;
    job.bufferGrid.clear();
    if (grid.lines.empty() || grid.columnCount < 1) return;
    job.bufferGrid.resize(grid.columnCount, rows);
    int r = 0;
    for (std::size_t l = 0; l < grid.lines.size(); ++l) {
        if (keepLine && l != 0 && !(*keepLine)[l]) continue;
        const auto& cells = grid.lines[l];
        for (int c = 0; c < grid.columnCount && c < static_cast<int>(cells.size()); ++c)
            job.bufferGrid.setCell(c, r, cells[static_cast<std::size_t>(c)]);
        ++r;
    }
}

// Line l (from 1) was sent when the status block holds a 1 for it; one whose outcome is unknown
// may have been, and is kept only when asked for.
std::vector<bool> unsentLines(log::TlogReader& reader, const log::MailingRecordRef& record,
                              const log::RecordNotes& notes, std::size_t lineCount, bool takeUnknown,
                              int& unknownLeftOut) {
    const std::vector<std::uint8_t> statuses = reader.readStatuses(record.offset);
    std::vector<bool> keep(lineCount, false);
    for (std::size_t l = 1; l < lineCount; ++l)
        keep[l] = !(l - 1 < statuses.size() && statuses[l - 1] == log::statusSent);
    if (!takeUnknown)
        for (const log::FailureReply& u : notes.unknown) {
            const auto l = static_cast<std::size_t>(u.statusIndex) + 1;
            if (l < lineCount && keep[l]) {
                keep[l] = false;
                ++unknownLeftOut;
            }
        }
    return keep;
}

PasteResult pasteWhole(log::TlogReader& reader, int mailingNumber, app::Job& job, const app::FileExists& exists,
                       bool unsentOnly, bool takeUnknown) {
    // Everything is read before anything changes, so a log that fails half-way leaves the job
    // as it was rather than half replaced.
    const log::MailingRecordRef record = reader.mailingByNumber(mailingNumber);
    const std::uint64_t offset = record.offset;
    std::string templateText = reader.readTemplateOfMailing(mailingNumber);
    std::string subject = reader.readSubject(offset, true);
    std::string fromName = reader.readSenderName(offset);
    std::string fromAddress = reader.readSenderAddress(offset);
    const std::vector<std::string> paths = reader.readAttachmentPaths(offset);
    const log::TlogReader::Grid grid = reader.readGridOfMailing(mailingNumber);
    const log::RecordNotes notes = log::readRecordNotes(reader.file(), record);
    PasteResult result;
    std::vector<bool> keep;
    if (unsentOnly) keep = unsentLines(reader, record, notes, grid.lines.size(), takeUnknown, result.unknownLeftOut);

    merge::clearAttachments(job.attachmentList);
    for (const std::string& path : paths)
        merge::addAttachment(job.attachmentList, path, exists);
    result.attachmentsRead = true;
    result.templateText = std::move(templateText);
    job.subject = std::move(subject);
    result.subjectRead = true;
    job.fromName = std::move(fromName);
    job.fromAddress = std::move(fromAddress);
    result.senderRead = true;
    fillBuffer(grid, unsentOnly ? &keep : nullptr, job);
    merge::normalise(job.bufferGrid, job.mailingGrid);
    result.gridReplaced = true;

    // The grid was logged after normalisation, so its columns keep their places; a damaged
    // record may still name a column the grid does not have, and Send must not run on it.
    const std::int32_t logged = record.header.addressColumn;
    const bool inGrid = logged >= 0 && logged < merge::dataColumnCount(job.mailingGrid);
    job.addressCol = inGrid ? logged + job.firstDataCol : -1;
    result.addressColumnRead = true;
    result.sendEnabled = inGrid;

    // The rest of what the mailing went out with; what it did not have is not left from another job.
    const auto field = [&](std::string_view name) {
        const std::string* value = log::findField(notes.fields, name);
        return value ? *value : std::string();
    };
    job.replyTo = field(log::fieldReplyTo);
    job.unsubscribe = field(log::fieldUnsubscribe);
    const std::int32_t filesColumn = record.header.rowAttachmentColumn; // from 1; 0: none
    const bool filesInGrid = filesColumn >= 1 && filesColumn <= merge::dataColumnCount(job.mailingGrid);
    job.attachmentCol = filesInGrid ? filesColumn - 1 + job.firstDataCol : -1;
    // Relative names in that column were taken from the grid file's folder.
    job.gridFileName = filesInGrid ? field(log::fieldGridFile) : std::string();
    for (const auto& [name, column] : {std::pair{log::fieldCcColumn, &job.ccCol}, std::pair{log::fieldBccColumn, &job.bccCol}}) {
        const std::string heading = field(name);
        *column = heading.empty() ? -1 : merge::addressColumnByHeading(job.mailingGrid, heading).column;
    }
    return result;
}

} // namespace

PasteResult pasteTemplate(log::TlogReader& reader, int mailingNumber) {
    PasteResult result;
    result.templateText = reader.readTemplateOfMailing(mailingNumber);
    return result;
}

PasteResult pasteGrid(log::TlogReader& reader, int mailingNumber, app::Job& job) {
    const log::TlogReader::Grid grid = reader.readGridOfMailing(mailingNumber);
    fillBuffer(grid, nullptr, job);
    merge::normalise(job.bufferGrid, job.mailingGrid);
    PasteResult result;
    result.gridReplaced = true;
    return result;
}

PasteResult pasteAll(log::TlogReader& reader, int mailingNumber, app::Job& job, const app::FileExists& exists) {
    return pasteWhole(reader, mailingNumber, job, exists, false, false);
}

PasteResult pasteUnsentRows(log::TlogReader& reader, int mailingNumber, app::Job& job, const app::FileExists& exists,
                            bool takeUnknown) {
    return pasteWhole(reader, mailingNumber, job, exists, true, takeUnknown);
}

std::string unknownLeftOutQuestion(const PasteResult& result) {
    const int n = result.unknownLeftOut;
    if (n <= 0) return {};
    return (n == 1 ? std::string("1 row whose outcome is unknown was left out: its message may have been delivered.")
                   : std::to_string(n) +
                         " rows whose outcome is unknown were left out: their messages may have been delivered.") +
           "\n\rDo you want to take " + (n == 1 ? "it" : "them") + " too?";
}

bool hasUnsentRows(log::TlogReader& reader, int mailingNumber) {
    const log::MailingRecordRef record = reader.mailingByNumber(mailingNumber);
    const std::vector<std::uint8_t> statuses = reader.readStatuses(record.offset);
    const auto dataLines = static_cast<std::size_t>(record.header.lineCount > 1 ? record.header.lineCount - 1 : 0);
    if (statuses.size() < dataLines) return true;
    for (std::size_t i = 0; i < dataLines; ++i)
        if (statuses[i] != log::statusSent) return true;
    return false;
}

} // namespace quillory::browser
