// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one message object of the program: set up once per mailing (content type, subject,
// sender, attachment parts), then given a new body and new recipients for every row, and
// composed into an Internet message when it is sent.

#include "send/address_list.h"
#include "send/media_types.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::send {

enum class ContentType { TextPlain, MultipartMixed };

// The recipients a row adds besides its address column: seen by all (Cc) or by none (Bcc).
enum class CopyField { Cc, Bcc };

// "text/plain" or "multipart/mixed"; and back (anything else gives nothing).
std::string_view contentTypeName(ContentType type);
std::optional<ContentType> contentTypeFromName(std::string_view name);

struct AttachmentPart {
    std::string path;     // code-page text; the file is read when the message is composed
    std::string fileName; // the name part of the path
    std::string disposition = "attachment";
};

// What the composer needs from the clock, passed in so that tests can fix it.
struct MessageTime {
    std::chrono::system_clock::time_point when;
    int utcOffsetMinutes = 0; // of the local time to show in the Date header
};

// Minutes east of UTC of the machine's local time at `when`.
int localUtcOffsetMinutes(std::chrono::system_clock::time_point when);

// `text` as format=flowed lines (RFC 3676), without the empty line after a final line break:
// each line is wrapped at blanks so that at most `width` characters come before the blank at
// a break, and that blank stays at the end of its line as the mark of a soft break. A word
// longer than the width is not cut. Blanks at the end of a line of the text are dropped, since
// they would join it to the next; the signature separator "-- " keeps its blank. A line that
// starts with a blank, ">" or "From " gets one more blank in front, which readers remove.
std::vector<std::string> flowedLines(std::string_view text, std::size_t width);

// The List-Unsubscribe forms of an unsubscribe field (see Message::setRowHeaders), each as it
// goes between the angle brackets: URLs as written, addresses with "mailto:" in front. Throws
// Error naming a form that is neither an https URL nor a mailto address.
std::vector<std::string> unsubscribeForms(std::string_view field);
// Whether a form is an https URL (more than the bare scheme), which a one-click unsubscribe
// (RFC 8058) needs. The send check asks the same, so a link it lets through is one every row can send.
bool isHttpsForm(std::string_view form);

class Message final {
public:
    Message();

    // Empties everything: content type back to text/plain, no subject, sender, parts,
    // recipients or body.
    void clear();

    void setContentType(ContentType type) { m_contentType = type; }
    ContentType contentType() const { return m_contentType; }

    void setSubject(std::string subject) { m_subject = std::move(subject); }
    const std::string& subject() const { return m_subject; }
    void setSenderName(std::string name) { m_senderName = std::move(name); }
    const std::string& senderName() const { return m_senderName; }
    void setSenderAddress(std::string address) { m_senderAddress = std::move(address); }
    const std::string& senderAddress() const { return m_senderAddress; }
    // The sender address as it goes into MAIL FROM and the From header: line breaks folded
    // to spaces and surrounding blanks and angle brackets removed.
    std::string envelopeSender() const;

    // Adds a part for the file at `path`; the file name is the name part of the path. The
    // returned reference stays valid until the next addAttachment or clear.
    AttachmentPart& addAttachment(std::string path);
    const std::vector<AttachmentPart>& attachments() const { return m_attachments; }
    std::vector<AttachmentPart>& attachments() { return m_attachments; }

    // The files that go to the current row alone, after the job's attachments; each is read
    // when the message is composed. Replaced row by row; clear() empties them too.
    void setRowAttachments(const std::vector<std::string>& paths);
    const std::vector<AttachmentPart>& rowAttachments() const { return m_rowAttachments; }
    // Why the row's files cannot all be sent: the first one missing or unreadable, as
    // "attachment <path>: <reason>"; empty when every one can be read.
    std::string rowAttachmentProblem() const;

    // The table that gives each attachment its media type; the built-in one unless set.
    void setMediaTypes(std::shared_ptr<const MediaTypes> types) { m_mediaTypes = std::move(types); }

    // Replaces the recipients by the addresses of an address cell. Never throws: a cell that
    // cannot be read is remembered and makes compose() (and so sending) throw its error.
    void setRecipientsFromCell(std::string_view cell);
    const std::string& recipientCell() const { return m_recipientCell; }
    // The addresses for RCPT TO; empty when the cell could not be read.
    std::vector<std::string> recipients() const;
    // Why the cell could not be read; empty when it could.
    const std::string& recipientError() const { return m_recipientError; }

    // Replaces the row's Cc and Bcc recipients by the addresses of those cells; a blank cell adds
    // none. Read as the address cell is, so every address passes the same checks as the To one.
    // Cc goes into the header and the envelope, Bcc into the envelope alone: no Bcc header is
    // ever written. Never throws: a cell that cannot be read is remembered ("Cc: <why>"), and
    // makes compose() (and so sending) throw it.
    void setCopyCells(std::string_view ccCell, std::string_view bccCell);
    const std::vector<std::string>& ccRecipients() const { return m_cc.addresses; }
    const std::vector<std::string>& bccRecipients() const { return m_bcc.addresses; }
    // Why a Cc or Bcc cell could not be read; empty when both could.
    std::string copyError() const { return !m_cc.error.empty() ? m_cc.error : m_bcc.error; }
    // The envelope's recipients: To, Cc and Bcc, each address once (an address named twice, in
    // whatever letter case, would otherwise get two copies); empty when a cell could not be read.
    std::vector<std::string> envelopeRecipients() const;

    // The headers that differ from row to row, their tokens already filled in: Reply-To, an
    // address list as a cell holds one, and the unsubscribe forms, https URLs and mailto
    // addresses (a bare address counts as one) separated by blanks or commas. Empty: no header.
    // compose() throws Error for a Reply-To that is no address list and for a form that is
    // neither, so the row fails rather than go out with a header that does not work.
    void setRowHeaders(std::string replyTo, std::string unsubscribe) {
        m_replyTo = std::move(replyTo);
        m_unsubscribe = std::move(unsubscribe);
    }
    const std::string& replyTo() const { return m_replyTo; }
    const std::string& unsubscribe() const { return m_unsubscribe; }

    // Replaces the body. Each entry is one line without its line break; a CR or LF inside an
    // entry breaks the line there.
    void setBodyLines(std::vector<std::string> lines) {
        m_bodyLines = std::move(lines);
        m_flowed = false;
    }
    // Replaces the body by `text` wrapped to `width` and marked format=flowed, so that mail
    // programs join the wrapped lines again to fit their own window (see flowedLines).
    void setFlowedBody(std::string_view text, std::size_t width) {
        m_bodyLines = flowedLines(text, width);
        m_flowed = true;
    }
    // The body lines as they are sent: for a flowed body, wrapped and space-stuffed.
    const std::vector<std::string>& bodyLines() const { return m_bodyLines; }
    bool flowed() const { return m_flowed; }

    // Message-IDs that name the mailing and the row (send/message_tracking.h), so that a bounce
    // can be matched to its row: the start time the mailing's log record holds, and the row's
    // place in the record's status block. Without both, a Message-ID names neither; clear()
    // forgets them.
    void setTrackedMailing(double started) { m_trackedMailing = started; }
    void setTrackedRow(std::int32_t statusIndex) { m_trackedRow = statusIndex; }

    // The complete message, lines ended by CR LF, none longer than 998 bytes. Reads the
    // attachment files. Throws quillory::Error for an unreadable recipient cell or no
    // recipients, FileError for a missing or unreadable attachment. Each call gets a new
    // Message-ID.
    std::string compose(const MessageTime& time);

private:
    std::string newMessageId(const MessageTime& time);
    std::string newBoundary(std::string_view body);

    ContentType m_contentType = ContentType::TextPlain;
    std::string m_subject;
    std::string m_senderName;
    std::string m_senderAddress;
    std::vector<AttachmentPart> m_attachments;
    std::vector<AttachmentPart> m_rowAttachments;
    std::shared_ptr<const MediaTypes> m_mediaTypes = std::make_shared<const MediaTypes>();
    std::string m_recipientCell;
    std::optional<AddressList> m_recipients;
    std::string m_recipientError;
    struct CopyRecipients {
        std::vector<std::string> headerItems;
        std::vector<std::string> addresses;
        std::string error;
    };
    CopyRecipients m_cc;
    CopyRecipients m_bcc;
    std::vector<std::string> m_bodyLines;
    bool m_flowed = false;
    std::string m_replyTo;
    std::string m_unsubscribe;

    std::optional<double> m_trackedMailing;
    std::int32_t m_trackedRow = -1;

    // Message-IDs and boundaries must not repeat across runs or across programs on one host.
    std::mt19937_64 m_random;
    std::uint64_t m_sequence = 0;
};

} // namespace quillory::send
