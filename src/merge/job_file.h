// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The job file (".dor"): subject, grid, address column, template and attachments as marker
// lines. Text in the code page, lines ended by CR LF; read with the delimited-text line rules.
// Fields added later (Reply-To, unsubscribe) follow "[[END ATTACHMENTS]]", where the first
// readers stop, as "[[REPLY TO]]=", "[[UNSUBSCRIBE]]=", "[[ATTACHMENT COLUMN]]=", "[[CC COLUMN]]="
// and "[[BCC COLUMN]]=" (the last three a heading) lines written only when set.

#include "merge/job.h"
#include "merge/user_message.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::merge {

enum class JobReadMode { WholeJob, GridOnly, TemplateOnly };

// The file as Save File writes it. Characters the format cannot hold are written as spaces:
// tabs and line breaks in grid cells, line breaks in the subject, the paths, Reply-To and
// unsubscribe, and character
// 26 anywhere (it would end the file for the reader).
std::string jobFileText(const Job& job, std::string_view templateText);

// Why the job, saved, would not read back as the same job: a grid row or template line equal
// to the marker that ends its section, or an address column whose heading names another
// column. Nothing when it reads back whole.
std::optional<std::string> whyJobFileWouldReadBackDifferently(const Job& job, std::string_view templateText);

// Writes the job through a temporary file and sets jobFileName. Throws MessageError
// {"Error", error, "cannot save the job: <why>"} when it would not read back as it is, and
// {"Error", error, "cannot write file\n\r<path>: <reason>"} when it cannot be written; in both
// cases nothing is written and jobFileName stays.
void saveJobFile(const std::string& path, Job& job, std::string_view templateText);

struct JobReadResult {
    // The MailingGrid was rebuilt: the window decorates it and runs the address detection.
    bool gridReplaced = false;
    // Whole job: the file named the address column. job.addressCol holds its column (-1 when
    // no heading matches); the window applies it after the detection, which it overrides.
    bool addressColumnRead = false;
    bool subjectRead = false;
    std::optional<std::string> templateText; // the template pane's new text
    bool attachmentsRead = false;            // the attachment list shows job.attachmentList anew
    // False when the file ends before the end marker of what the mode reads. The parts read up
    // to there are kept; every other part the mode reads is left empty (the grid, the subject,
    // the template, the attachments), never kept from the job that was open before.
    bool complete = false;
    std::size_t replaced = 0; // characters the code page lacks, now a question mark
    // To show, in order, once the grid is decorated: missing attachments, an incomplete file,
    // characters lost in conversion.
    std::vector<UserMessage> messages;
};

// Reads a job file in one of three modes. Whole job: subject, grid, address column, template,
// attachments (an attachment whose file is gone is left out with the message "Cannot find
// <path> for attaching"), Reply-To, unsubscribe, the attachment, Cc and Bcc columns (empty, or -1 for
// the column, when the file has no line for them or no heading matches;
// a last line cut short is left out with a message and makes the read incomplete) and
// jobFileName := path. A read of the grid sets gridFileName := path. Grid only: the grid.
// Template only: the template. Text is taken as the
// code page unless the file starts with a byte-order mark.
// Fails, changing nothing, with MessageError {"", error, "Incorrect file format"}
// when the first line is not the marker, or the "cannot open file" message of the grid readers.
JobReadResult readJobFile(const std::string& path, JobReadMode mode, Job& job,
                          const std::function<bool(const std::string&)>& exists);

} // namespace quillory::merge
