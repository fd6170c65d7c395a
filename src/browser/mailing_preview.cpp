// SPDX-License-Identifier: GPL-3.0-or-later
#include "browser/mailing_preview.h"

#include "log/bounce_book.h"

namespace quillory::browser {

// Replaces the four characters &, <, > and " with their entities and copies every other byte
// unchanged; "R&D <2026>" becomes "R&amp;D &lt;2026&gt;".
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The size goes only into the first rule; the font family and line height are fixed.
std::string headerStyleRules(int fontSize) {
    return "P {font-size: " + std::to_string(fontSize) +
           "pt}\nP { font-family: arial,  sans-serif}\nP { line-height: 120%}";
}

// Each header field is added only when the mailing record's offset for it is nonzero, so a mailing
// without a subject, sender or attachments shows no empty line for them.
std::string mailingHeaderHtml(const log::TlogReader& reader, std::uint64_t mailingOffset, std::string_view dateText,
                              std::string_view timeText, const std::string* lineSubject) {
    const log::MailingRecordRef record = reader.mailingAt(mailingOffset);
    const log::TmailingHeader& h = record.header;
    std::string html = "<P><B>Date</B>:&nbsp;";
    html += htmlEscape(dateText);
    html += "<BR> <B>Time</B>:&nbsp;";
    html += htmlEscape(timeText);
    // A given `lineSubject` replaces the logged subject only when the record has a subject at all.
    if (h.subjectOffset != 0)
        html += "<BR> <B>Subject</B>:&nbsp;" +
                htmlEscape(lineSubject ? *lineSubject : reader.readSubject(mailingOffset, true));
    if (h.senderNameOffset != 0) html += "<BR> <B>From</B>:&nbsp;" + htmlEscape(reader.readSenderName(mailingOffset));
    if (h.senderAddressOffset != 0)
        html += "<BR><B>From address</B>:&nbsp;" + htmlEscape(reader.readSenderAddress(mailingOffset));
    // Reply-To is placed right after the sender, and the attachment column and Unsubscribe after
    // the attachment paths; an empty field adds nothing.
    const MailingFields fields = mailingFieldsOf(reader.file(), record, log::readRecordNotes(reader.file(), record));
    auto field = [&](const char* name, const std::string& value) {
        if (!value.empty()) html += std::string("<BR><B>") + name + "</B>:&nbsp;" + htmlEscape(value);
    };
    field("Reply-To", fields.replyTo);
    if (h.attachmentsOffset != 0) {
        html += "<BR><B>Attachments: </B>";
        for (const std::string& path : reader.readAttachmentPaths(mailingOffset))
            html += "<BR>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;" + htmlEscape(path);
    }
    field("Attachment column", fields.attachmentColumn);
    field("Unsubscribe", fields.unsubscribe);
    return html;
}

MailingFields mailingFieldsOf(const log::ReadableFile& file, const log::MailingRecordRef& record,
                              const log::RecordNotes& notes) {
    MailingFields out;
    if (const std::string* v = log::findField(notes.fields, log::fieldReplyTo)) out.replyTo = *v;
    if (const std::string* v = log::findField(notes.fields, log::fieldUnsubscribe)) out.unsubscribe = *v;
    // The cells of the first grid line are the headings, and the cell index counts from 0, so
    // column 3 reads cell 2; a missing or empty heading gives "column 3".
    const std::int32_t column = record.header.rowAttachmentColumn; // from 1; 0: none
    if (column > 0) {
        std::vector<std::uint8_t> buffer;
        log::GridLineCursor cursor(file, record, buffer);
        log::GridLine headings;
        std::optional<std::string_view> heading;
        if (cursor.next(headings)) heading = log::cellAt(headings.text, column - 1);
        out.attachmentColumn =
            heading && !heading->empty() ? std::string(*heading) : "column " + std::to_string(column);
    }
    return out;
}

namespace {

// A reply of several lines keeps them.
std::string noteHtml(const char* caption, const std::string* text) {
    const std::string head = std::string("<BR><B>") + caption + "</B>";
    // A null text gives the caption alone, with no colon.
    if (!text) return head;
    std::string shown;
    // Escaping runs first, so the "<BR>" put in for each line feed stays markup; carriage returns
    // are dropped, so "a\r\nb" shows as "a<BR>b".
    for (const char c : htmlEscape(*text)) {
        if (c == '\r') continue;
        if (c == '\n')
            shown += "<BR>";
        else
            shown += c;
    }
    return head + ":&nbsp;" + shown;
}

} // namespace

std::string failedRowHtml(const std::string* reply) {
    return noteHtml("Failed", reply);
}

std::string unknownRowHtml(const std::string* reason) {
    return noteHtml("Outcome unknown", reason);
}

// The notes are read only for a failed or not-sent row; a sent row, any other byte, or a line with
// no status (the mailing stopped before it) gives the empty string.
std::string rowOutcomeHtml(const log::TlogReader& reader, std::uint64_t mailingOffset, std::int32_t lineIndex) {
    const log::MailingRecordRef record = reader.mailingAt(mailingOffset);
    const std::optional<std::uint8_t> status = reader.statusOf(mailingOffset, lineIndex);
    if (status != log::statusFailed && status != log::statusNotSent) return {};
    log::RecordNotes notes = log::readRecordNotes(reader.file(), record);
    // A row that bounced after the server took it shows the bounce.
    log::addBounceReasons(notes, log::bounceMarksBeside(reader.path()), record);
    // Replies and unknown reasons are looked up under `lineIndex - 1`.
    if (status == log::statusFailed) return failedRowHtml(log::findReply(notes.replies, lineIndex - 1));
    // For a not-sent row an unknown-outcome reason takes precedence over a kept reply; with
    // neither, nothing is added.
    if (const std::string* reason = log::findReply(notes.unknown, lineIndex - 1)) return unknownRowHtml(reason);
    // A row the server's daily limit kept back keeps that reply.
    const std::string* reply = log::findReply(notes.replies, lineIndex - 1);
    return reply ? noteHtml("Not sent", reply) : std::string();
}

} // namespace quillory::browser
