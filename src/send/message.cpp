// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/message.h"

#include "send/message_tracking.h"
#include "send/mime_encoding.h"
#include "text/code_page.h"
#include "text/error.h"
#include "text/file_io.h"
#include "text/path_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <tuple>

namespace quillory::send {
namespace {

constexpr std::size_t maxTextLine = 998;

std::string twoDigits(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// RFC 5322 date-time; the calendar is computed from the offset-shifted instant, so no
// time-zone database or hidden clock is involved.
std::string dateHeaderValue(const MessageTime& time) {
    using namespace std::chrono;
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto local = floor<seconds>(time.when) + minutes(time.utcOffsetMinutes);
    auto day = floor<std::chrono::days>(local);
    year_month_day ymd{day};
    hh_mm_ss hms{local - day};
    int offset = time.utcOffsetMinutes;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::string out = days[weekday{day}.c_encoding()];
    out += ", " + twoDigits(static_cast<int>(static_cast<unsigned>(ymd.day()))) + " " +
           months[static_cast<unsigned>(ymd.month()) - 1] + " " + std::to_string(static_cast<int>(ymd.year())) + " " +
           twoDigits(static_cast<int>(hms.hours().count())) + ":" + twoDigits(static_cast<int>(hms.minutes().count())) +
           ":" + twoDigits(static_cast<int>(hms.seconds().count())) + " " + sign + twoDigits(offset / 60) +
           twoDigits(offset % 60);
    return out;
}

std::string hex64(std::uint64_t v) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// The lines of `text`, split at CR LF, CR or LF.
void appendLines(std::vector<std::string_view>& lines, std::string_view rest) {
    for (;;) {
        std::size_t br = rest.find_first_of("\r\n");
        if (br == std::string_view::npos) {
            lines.push_back(rest);
            return;
        }
        lines.push_back(rest.substr(0, br));
        br += (rest[br] == '\r' && br + 1 < rest.size() && rest[br + 1] == '\n') ? 2 : 1;
        rest = rest.substr(br);
    }
}

// The body as text lines: entries split again at any CR, LF or CR LF they hold.
std::vector<std::string_view> splitBody(const std::vector<std::string>& entries) {
    std::vector<std::string_view> lines;
    lines.reserve(entries.size());
    for (const std::string& entry : entries)
        appendLines(lines, entry);
    return lines;
}

constexpr std::string_view signatureSeparator = "-- ";

// A reader takes a line that starts with a blank or ">" for quoted text, and some mail
// stores mangle "From " at a line start; the one blank put in front is removed on reading.
void appendStuffed(std::vector<std::string>& out, std::string_view line) {
    std::string s;
    if (!line.empty() && (line[0] == ' ' || line[0] == '>' || line.starts_with("From "))) s += ' ';
    s += line;
    out.push_back(std::move(s));
}

// One past the blank that ends the piece of `line` starting at `pos`, or npos when the rest
// of the line is the last piece. The piece closes with a whole run of blanks, so the next
// piece starts with text, and it is never "-- ", which readers take for a signature separator
// rather than a soft break.
std::size_t flowedBreak(std::string_view line, std::size_t pos, std::size_t widthInCharacters) {
    // A line's width is what a reader sees: characters, however many bytes each takes.
    const text::CodePage& cp = text::CodePage::current();
    const std::size_t width = cp.prefixBytes(line.substr(pos), widthInCharacters);
    if (line.size() - pos <= width) return std::string_view::npos;
    const std::size_t firstText = line.find_first_not_of(' ', pos);
    auto breaksAt = [&](std::size_t i) {
        return line[i] == ' ' && i > firstText && (i + 1 == line.size() || line[i + 1] != ' ') &&
               line.substr(pos, i + 1 - pos) != signatureSeparator;
    };
    for (std::size_t i = std::min(pos + width, line.size() - 1); i > pos; --i)
        if (breaksAt(i)) return i + 1;
    // A word longer than the width goes whole: cutting it would change the text.
    for (std::size_t i = pos + width + 1; i < line.size(); ++i)
        if (breaksAt(i)) return i + 1;
    return std::string_view::npos;
}

// 7bit only when every line is short printable ASCII and none starts with "From ", which
// quoted-printable protects; anything else is quoted-printable.
bool fitsSevenBit(const std::vector<std::string_view>& lines) {
    for (std::string_view line : lines) {
        if (line.size() > maxTextLine || line.starts_with("From ")) return false;
        for (unsigned char c : line)
            if (c >= 0x80 || c == 0 || (c < 0x20 && c != '\t')) return false;
    }
    return true;
}

std::string encodedBody(const std::vector<std::string_view>& lines, bool sevenBit) {
    std::string out;
    std::size_t size = 0;
    for (std::string_view line : lines)
        size += line.size() + 2;
    out.reserve(sevenBit ? size : size + size / 4);
    for (std::string_view line : lines) {
        if (sevenBit)
            out += line;
        else
            appendQuotedPrintableLine(out, line);
        out += "\r\n";
    }
    return out;
}

bool isOnePlainAddress(const std::string& address) {
    try {
        const AddressList list = parseAddressList(address);
        return list.mailboxes.size() == 1 && list.mailboxes[0].displayName.empty() &&
               list.mailboxes[0].address == address;
    } catch (const Error&) {
        return false;
    }
}

std::string trimmed(std::string_view s) {
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e + 1 - b));
}

// A URL goes into the header as it stands, so it may hold only printable ASCII without the
// characters that would end it early inside the angle brackets.
bool fitsBetweenBrackets(std::string_view form) {
    for (unsigned char c : form)
        if (c <= 0x20 || c >= 0x7F || c == '<' || c == '>' || c == '"') return false;
    return true;
}

} // namespace

bool isHttpsForm(std::string_view form) {
    constexpr std::string_view scheme = "https://";
    return text::startsWithAsciiCaseInsensitive(form, scheme) && form.size() > scheme.size();
}

std::vector<std::string> unsubscribeForms(std::string_view field) {
    std::vector<std::string> forms;
    const std::string text = foldLineBreaks(field);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = text.find_first_not_of(" \t,", pos);
        if (start == std::string::npos) break;
        std::size_t end = text.find_first_of(" \t,", start);
        if (end == std::string::npos) end = text.size();
        std::string form = text.substr(start, end - start);
        pos = end;
        // The header cannot fold inside a link, and no line may pass 998 characters.
        if (form.size() > maxTextLine - 40)
            throw Error("the unsubscribe link \"" + form.substr(0, 60) + "...\" is too long");
        if (!fitsBetweenBrackets(form))
            throw Error("the unsubscribe link \"" + form + "\" holds characters a link cannot hold");
        if (isHttpsForm(form) || (text::startsWithAsciiCaseInsensitive(form, "mailto:") && form.size() > 7)) {
            forms.push_back(std::move(form));
            continue;
        }
        if (form.find(':') == std::string::npos && form.find('@') != std::string::npos &&
            senderAddressProblem(form).empty()) {
            forms.push_back("mailto:" + form);
            continue;
        }
        throw Error("the unsubscribe link \"" + form + "\" is neither an https URL nor a mailto address");
    }
    return forms;
}

std::vector<std::string> flowedLines(std::string_view text, std::size_t width) {
    std::vector<std::string_view> lines;
    appendLines(lines, text);
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back(); // the break ends the text
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (std::string_view line : lines) {
        if (line == signatureSeparator) {
            out.emplace_back(line);
            continue;
        }
        const std::size_t end = line.find_last_not_of(' ');
        line = end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
        std::size_t pos = 0;
        while (width > 0) {
            const std::size_t next = flowedBreak(line, pos, width);
            if (next == std::string_view::npos) break;
            appendStuffed(out, line.substr(pos, next - pos));
            pos = next;
        }
        appendStuffed(out, line.substr(pos));
    }
    return out;
}

std::string_view contentTypeName(ContentType type) {
    return type == ContentType::MultipartMixed ? "multipart/mixed" : "text/plain";
}

std::optional<ContentType> contentTypeFromName(std::string_view name) {
    if (name == "text/plain") return ContentType::TextPlain;
    if (name == "multipart/mixed") return ContentType::MultipartMixed;
    return std::nullopt;
}

int localUtcOffsetMinutes(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    // The reentrant forms: safe on the connections' threads, and they read the zone's rules once
    // instead of asking the file system about them for every message.
    std::tm local{};
    std::tm utc{};
#ifdef _WIN32
    localtime_s(&local, &t);
    gmtime_s(&utc, &t);
#else
    localtime_r(&t, &local);
    gmtime_r(&t, &utc);
#endif
    int dayDiff = local.tm_year != utc.tm_year ? (local.tm_year > utc.tm_year ? 1 : -1) : local.tm_yday - utc.tm_yday;
    return dayDiff * 1440 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
}

Message::Message() : m_random(std::random_device{}()) {}

void Message::clear() {
    m_contentType = ContentType::TextPlain;
    m_subject.clear();
    m_senderName.clear();
    m_senderAddress.clear();
    m_attachments.clear();
    m_rowAttachments.clear();
    m_recipientCell.clear();
    m_recipients.reset();
    m_recipientError.clear();
    m_cc = {};
    m_bcc = {};
    m_bodyLines.clear();
    m_flowed = false;
    m_replyTo.clear();
    m_unsubscribe.clear();
    m_trackedMailing.reset();
    m_trackedRow = -1;
}

std::string Message::envelopeSender() const {
    std::string address = trimmed(foldLineBreaks(m_senderAddress));
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
        address = trimmed(std::string_view(address).substr(1, address.size() - 2));
    return address;
}

AttachmentPart& Message::addAttachment(std::string path) {
    AttachmentPart part;
    part.fileName = text::fileName(path);
    part.path = std::move(path);
    m_attachments.push_back(std::move(part));
    return m_attachments.back();
}

void Message::setRowAttachments(const std::vector<std::string>& paths) {
    m_rowAttachments.clear();
    for (const std::string& path : paths) {
        AttachmentPart part;
        part.fileName = text::fileName(path);
        part.path = path;
        m_rowAttachments.push_back(std::move(part));
    }
}

std::string Message::rowAttachmentProblem() const {
    for (const AttachmentPart& part : m_rowAttachments) {
        try {
            text::checkReadableFile(part.path);
        } catch (const FileError& e) {
            return std::string("attachment ") + e.what();
        }
    }
    return {};
}

void Message::setRecipientsFromCell(std::string_view cell) {
    m_recipientCell = std::string(cell);
    m_recipients.reset();
    m_recipientError.clear();
    try {
        m_recipients = parseAddressList(cell);
    } catch (const Error& e) {
        // Kept, not ignored: compose() throws it, so the row fails when it is sent.
        m_recipientError = e.what();
    }
}

std::vector<std::string> Message::recipients() const {
    return m_recipients ? m_recipients->addresses() : std::vector<std::string>{};
}

void Message::setCopyCells(std::string_view ccCell, std::string_view bccCell) {
    for (auto [cell, copy, name] : {std::tuple{ccCell, &m_cc, "Cc"}, std::tuple{bccCell, &m_bcc, "Bcc"}}) {
        *copy = {};
        if (trimmed(cell).empty()) continue;
        try {
            AddressList list = parseAddressList(cell);
            copy->addresses = list.addresses();
            copy->headerItems = std::move(list.headerItems);
        } catch (const Error& e) {
            copy->error = std::string(name) + ": " + e.what();
        }
    }
}

std::vector<std::string> Message::envelopeRecipients() const {
    if (!m_recipients || !copyError().empty()) return {};
    std::vector<std::string> all;
    auto add = [&](const std::vector<std::string>& addresses) {
        for (const std::string& a : addresses)
            if (std::none_of(all.begin(), all.end(),
                             [&](const std::string& b) { return text::equalsAsciiCaseInsensitive(a, b); }))
                all.push_back(a);
    };
    add(m_recipients->addresses());
    add(m_cc.addresses);
    add(m_bcc.addresses);
    return all;
}

std::string Message::newMessageId(const MessageTime& time) {
    std::string address = envelopeSender();
    std::size_t at = address.rfind('@');
    std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
    bool usable = !domain.empty();
    for (unsigned char c : domain)
        if (!(std::isalnum(c) || c == '.' || c == '-')) usable = false;
    if (!usable) domain = "quillory.invalid";
    if (m_trackedMailing && m_trackedRow >= 0)
        return "<" + trackingPrefix({*m_trackedMailing, m_trackedRow, trackingCheck(address)}) + hex64(m_random()) +
               "@" + domain + ">";
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.when.time_since_epoch()).count();
    return "<" + std::to_string(seconds) + "." + std::to_string(++m_sequence) + "." + hex64(m_random()) + "@" + domain +
           ">";
}

std::string Message::newBoundary(std::string_view body) {
    // "=_" cannot occur in quoted-printable or base64 text; the search covers a 7bit body.
    for (;;) {
        std::string boundary = "=_quillory_" + hex64(m_random());
        if (body.find(boundary) == std::string_view::npos) return boundary;
    }
}

namespace {

// The Reply-To field as the header's address list; nothing when it is blank.
std::optional<AddressList> replyToList(std::string_view field) {
    if (trimmed(field).empty()) return std::nullopt;
    std::optional<AddressList> list;
    try {
        list = parseAddressList(foldLineBreaks(field));
    } catch (const Error& e) {
        throw Error(std::string("Reply-To: ") + e.what());
    }
    // Only the envelope's addresses can ask the server for SMTPUTF8; a header address
    // outside ASCII would reach a server that may not take it.
    for (const std::string& address : list->addresses())
        if (std::any_of(address.begin(), address.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            throw Error("Reply-To: the address \"" + text::CodePage::current().fromUtf8(address) +
                        "\" has characters outside ASCII before the @, which a Reply-To cannot carry");
    return list;
}

} // namespace

std::string Message::compose(const MessageTime& time) {
    if (!m_recipientError.empty()) throw Error(m_recipientError);
    if (!m_recipients) throw Error("no recipient address");
    if (std::string copy = copyError(); !copy.empty()) throw Error(copy);
    // The sender goes into From and MAIL FROM as it stands, so it must be one plain address.
    const std::string sender = envelopeSender();
    if (!isOnePlainAddress(sender)) throw Error("invalid sender address \"" + sender + "\"");

    const std::optional<AddressList> replyTo = replyToList(m_replyTo);
    const std::vector<std::string> unsubscribe = unsubscribeForms(m_unsubscribe);

    // Read the parts first: a missing file fails the message before any work is wasted.
    std::vector<const AttachmentPart*> parts;
    parts.reserve(m_attachments.size() + m_rowAttachments.size());
    for (const AttachmentPart& part : m_attachments)
        parts.push_back(&part);
    for (const AttachmentPart& part : m_rowAttachments)
        parts.push_back(&part);
    std::vector<std::string> contents;
    contents.reserve(parts.size());
    for (const AttachmentPart* part : parts) {
        try {
            contents.push_back(text::readFile(part->path));
        } catch (const FileError& e) {
            throw FileError(std::string("attachment ") + e.what(), e.code());
        }
    }

    std::vector<std::string_view> lines = splitBody(m_bodyLines);
    bool sevenBit = fitsSevenBit(lines);
    std::string body = encodedBody(lines, sevenBit);
    std::string_view transferEncoding = sevenBit ? "7bit" : "quoted-printable";

    std::string out;
    std::size_t attachmentSize = 0;
    for (const std::string& c : contents)
        attachmentSize += c.size() / 3 * 4 + c.size() / 57 * 2 + 256;
    out.reserve(1024 + body.size() + attachmentSize);

    appendHeader(out, "Date", dateHeaderValue(time));
    appendHeader(out, "From", renderMailbox(foldLineBreaks(m_senderName), sender));
    // Joined so that a header folds between items, never inside one.
    auto joined = [](const std::vector<std::string>& items, std::string_view open, std::string_view close) {
        std::string value;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) value += ", ";
            value.append(open).append(items[i]).append(close);
        }
        return value;
    };
    appendHeader(out, "To", joined(m_recipients->headerItems, "", ""));
    if (!m_cc.headerItems.empty()) appendHeader(out, "Cc", joined(m_cc.headerItems, "", ""));
    if (replyTo) appendHeader(out, "Reply-To", joined(replyTo->headerItems, "", ""));
    appendHeader(out, "Subject", unstructuredHeaderValue(foldLineBreaks(m_subject)));
    appendHeader(out, "Message-ID", newMessageId(time));
    if (!unsubscribe.empty()) {
        appendHeader(out, "List-Unsubscribe", joined(unsubscribe, "<", ">"));
        // One click only means something to a mail program that can post to an https URL.
        if (std::any_of(unsubscribe.begin(), unsubscribe.end(), [](const std::string& f) { return isHttpsForm(f); }))
            appendHeader(out, "List-Unsubscribe-Post", "List-Unsubscribe=One-Click");
    }
    appendHeader(out, "MIME-Version", "1.0");

    std::string textType = "text/plain; charset=" + std::string(messageCharset());
    if (m_flowed) textType += "; format=flowed";
    bool multipart = m_contentType == ContentType::MultipartMixed || !parts.empty();
    if (!multipart) {
        appendHeader(out, "Content-Type", textType);
        appendHeader(out, "Content-Transfer-Encoding", transferEncoding);
        out += "\r\n";
        out += body;
        return out;
    }

    std::string boundary = newBoundary(body);
    appendHeader(out, "Content-Type", "multipart/mixed; boundary=\"" + boundary + "\"");
    out += "\r\nThis is a multi-part message in MIME format.\r\n";
    out += "\r\n--" + boundary + "\r\n";
    appendHeader(out, "Content-Type", textType);
    appendHeader(out, "Content-Transfer-Encoding", transferEncoding);
    out += "\r\n";
    out += body;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const AttachmentPart& part = *parts[i];
        std::string fileName = foldLineBreaks(part.fileName);
        std::string disposition = trimmed(foldLineBreaks(part.disposition));
        if (disposition.empty()) disposition = "attachment";
        out += "\r\n--" + boundary + "\r\n";
        appendHeader(out, "Content-Type",
                     attachmentContentType(*m_mediaTypes, fileName, contents[i], messageCharset()) + "; " +
                         encodedWordParameter("name", fileName));
        appendHeader(out, "Content-Transfer-Encoding", "base64");
        appendHeader(out, "Content-Disposition", disposition + "; " + mimeParameter("filename", fileName));
        out += "\r\n";
        appendBase64(out, contents[i]);
    }
    out += "\r\n--" + boundary + "--\r\n";
    return out;
}

} // namespace quillory::send
