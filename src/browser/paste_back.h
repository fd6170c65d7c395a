// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Taking a logged mailing back into the job: its template, its grid, or the whole job as it was
// logged. The functions change the Job and say what the window must show anew; they read the
// open log and never write to it. Everything is read before the job changes, so a read error
// propagates and leaves the job as it was.

#include "app/job.h"
#include "app/settings_file.h"
#include "log/log_reader.h"

#include <optional>
#include <string>

namespace quillory::browser {

struct PasteResult {
    std::optional<std::string> templateText; // the template pane's new text
    bool subjectRead = false;                // the subject box shows job.subject
    bool senderRead = false;                 // the sender labels show job.fromName and fromAddress
    bool attachmentsRead = false;            // the attachment list shows job.attachmentList anew
    bool gridReplaced = false;               // decorate the MailingGrid and run the address detection
    // Then make job.addressCol the address column, overriding the detection (-1: the logged
    // column is not in the grid, so none is chosen).
    bool addressColumnRead = false;
    bool sendEnabled = false;
    // A whole job pasted also sets job.replyTo, job.unsubscribe, job.attachmentCol, job.ccCol,
    // job.bccCol and the
    // folder its row files are taken from (job.gridFileName), as the mailing went out: what the
    // mailing did not have is cleared.
    // Paste unsent rows: rows left out because their outcome is unknown (their messages may have
    // been delivered).
    int unknownLeftOut = 0;
};

PasteResult pasteTemplate(log::TlogReader& reader, int mailingNumber);
// The BufferGrid takes the logged grid and is normalised into the MailingGrid.
PasteResult pasteGrid(log::TlogReader& reader, int mailingNumber, app::Job& job);
// Template, subject, sender, the attachments whose files still exist, grid and address column.
PasteResult pasteAll(log::TlogReader& reader, int mailingNumber, app::Job& job, const app::FileExists& exists);
// As pasteAll, but the grid keeps only the heading line and the rows that were not sent: failed,
// not selected, or never reached because the mailing stopped. Rows whose outcome is unknown are
// left out (and counted) unless `takeUnknown`.
PasteResult pasteUnsentRows(log::TlogReader& reader, int mailingNumber, app::Job& job, const app::FileExists& exists,
                            bool takeUnknown = false);
// What the window says after Paste unsent rows left rows of unknown outcome out, asking whether
// to take them too; empty when none were.
std::string unknownLeftOutQuestion(const PasteResult& result);
// Whether pasteUnsentRows would find a row to keep.
bool hasUnsentRows(log::TlogReader& reader, int mailingNumber);

} // namespace quillory::browser
