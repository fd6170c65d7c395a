// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The header pane of the log browser: the focused mailing's date, time, subject, sender,
// attachments and the other fields it was sent with, as HTML. Logged values are escaped, so a
// subject such as "R&D <2026>" shows as written instead of being taken for markup.

#include "log/log_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::browser {

std::string htmlEscape(std::string_view text);

// The pane's three style rules, in the order the pane takes them.
std::string headerStyleRules(int fontSize);

// `dateText` and `timeText` are the mailing's date and time as the window formats them.
// `lineSubject`, when given, is the subject of the row shown (TlogReader::lineSubject), in place
// of the subject as logged: with tokens, every row had its own.
std::string mailingHeaderHtml(const log::TlogReader& reader, std::uint64_t mailingOffset, std::string_view dateText,
                              std::string_view timeText, const std::string* lineSubject = nullptr);

// The fields of the job a mailing was sent with that the header has no place for, as the log's
// views show them; each empty when the mailing had none.
struct MailingFields {
    std::string replyTo;
    std::string unsubscribe;
    // The column whose cells named each row's own files, by its heading ("column N" for a
    // column without one, N counting the data columns from 1).
    std::string attachmentColumn;
};
MailingFields mailingFieldsOf(const log::ReadableFile& file, const log::MailingRecordRef& record,
                              const log::RecordNotes& notes);

// The line a failed row adds under its mailing's header: "Failed: " and the server's final
// reply, or "Failed" alone when the log kept none (a log written before replies were kept).
std::string failedRowHtml(const std::string* reply);
// The line a row whose outcome is unknown adds: "Outcome unknown: " and why.
std::string unknownRowHtml(const std::string* reason);
// The line data line `lineIndex` of the mailing at `mailingOffset` adds under the header: one of
// the two above for a failed row or a row whose outcome is unknown, nothing for any other.
std::string rowOutcomeHtml(const log::TlogReader& reader, std::uint64_t mailingOffset, std::int32_t lineIndex);

} // namespace quillory::browser
