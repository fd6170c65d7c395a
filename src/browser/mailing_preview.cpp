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

} // namespace quillory::browser
