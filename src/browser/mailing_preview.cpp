#include "browser/mailing_preview.h"

namespace quillory::browser {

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

std::string headerStyleRules(int fontSize) {
    return "P {font-size: " + std::to_string(fontSize) +
           "pt}\nP { font-family: arial,  sans-serif}\nP { line-height: 120%}";
}

std::string mailingHeaderHtml(const log::TlogReader& reader, std::uint64_t mailingOffset, std::string_view dateText,
                              std::string_view timeText) {
    const log::MailingRecordRef record = reader.mailingAt(mailingOffset);
    const log::TmailingHeader& h = record.header;
    std::string html = "<P><B>Date</B>:&nbsp;";
    html += htmlEscape(dateText);
    html += "<BR> <B>Time</B>:&nbsp;";
    html += htmlEscape(timeText);
    if (h.subjectOffset != 0)
        html += "<BR> <B>Subject</B>:&nbsp;" + htmlEscape(reader.readSubject(mailingOffset, true));
    if (h.senderNameOffset != 0) html += "<BR> <B>From</B>:&nbsp;" + htmlEscape(reader.readSenderName(mailingOffset));
    if (h.senderAddressOffset != 0)
        html += "<BR><B>From address</B>:&nbsp;" + htmlEscape(reader.readSenderAddress(mailingOffset));
    if (h.attachmentsOffset != 0) {
        html += "<BR><B>Attachments: </B>";
        for (const std::string& path : reader.readAttachmentPaths(mailingOffset))
            html += "<BR>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;" + htmlEscape(path);
    }
    return html;
}

std::string failedRowHtml(const std::string* reply) {
    if (!reply) return "<BR><B>Failed</B>";
    // A reply of several lines keeps them.
    std::string shown;
    for (const char c : htmlEscape(*reply)) {
        if (c == '\r') continue;
        if (c == '\n')
            shown += "<BR>";
        else
            shown += c;
    }
    return "<BR><B>Failed</B>:&nbsp;" + shown;
}

std::optional<std::string> failureReplyOf(const log::TlogReader& reader, std::uint64_t mailingOffset,
                                          std::int32_t lineIndex) {
    const std::vector<log::FailureReply> replies = log::readReplyBlock(reader.file(), reader.mailingAt(mailingOffset));
    const std::string* reply = log::findReply(replies, lineIndex - 1);
    return reply ? std::optional(*reply) : std::nullopt;
}

} // namespace quillory::browser
