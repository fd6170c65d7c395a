// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailbox/bounce_reader.h"

#include <vmime/vmime.hpp>

#include <algorithm>
#include <cctype>

namespace quillory::mailbox {

namespace {

// Folds only ASCII A to Z, whatever the locale, so the bytes of UTF-8 addresses pass through
// unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    // Unequal lengths are rejected first, so std::equal never reads past the end of b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = lower(c);
    return out;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    // Strips spaces, tabs, CR and LF at both ends; an input that is all blanks becomes empty.
    while (!text.empty() && (isBlank(text.front()) || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// One line of `text` from `pos`, without its line end; `pos` moves past it.
std::string_view nextLine(std::string_view text, std::size_t& pos) {
    // Example: in "a\r\nb" from 0 the newline is at 2, the line is "a" once its CR goes, and pos
    // becomes 3. Without a newline the rest of the text is the line and pos lands on text.size(),
    // which ends the callers' loops.
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isAddressChar(char c) {
    // Bytes of 0x80 and above count, so UTF-8 names are taken whole, and the cast keeps
    // std::isalnum defined for them. '@' is not among these characters, so a token stops at a
    // second '@'.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-' ||
           c == '=' || c == '\'' || static_cast<unsigned char>(c) >= 0x80;
}

// "rfc822; a@b" or "<a@b>" or "a@b" as a bare address.
std::string bareAddress(std::string_view value) {
    if (const std::size_t semi = value.find(';'); semi != std::string_view::npos && value.find('@') > semi)
        value = value.substr(semi + 1);
    value = trimmed(value);
    // An unclosed '<' takes everything after it.
    if (const std::size_t open = value.find('<'); open != std::string_view::npos) {
        const std::size_t close = value.find('>', open);
        value = value.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
    }
    return std::string(trimmed(value));
}

struct FoundAddress {
    std::string address; // lower case
    std::size_t at = 0;
    std::size_t end = 0;
};

// Every address-like token in `text`, in order.
std::vector<FoundAddress> findAddresses(std::string_view text) {
    std::vector<FoundAddress> out;
    std::size_t pos = 0;
    // Each '@' grows outward over address characters on both sides. The offsets at and end index
    // the text as given, and lowering keeps the length, so they stay valid.
    while ((pos = text.find('@', pos)) != std::string_view::npos) {
        std::size_t begin = pos;
        while (begin > 0 && isAddressChar(text[begin - 1]))
            --begin;
        std::size_t end = pos + 1;
        while (end < text.size() && isAddressChar(text[end]))
            ++end;
        std::string_view local = text.substr(begin, pos - begin);
        std::string_view domain = text.substr(pos + 1, end - pos - 1);
        while (!local.empty() && local.front() == '.')
            local.remove_prefix(1), ++begin;
        while (!domain.empty() && (domain.back() == '.' || domain.back() == '-'))
            domain.remove_suffix(1), --end;
        // The domain must hold a dot, must not start with one and must hold no "..", so a bare
        // "name@host" and an '@' with nothing usable after it are passed over.
        if (!local.empty() && domain.find('.') != std::string_view::npos && domain.front() != '.' &&
            domain.find("..") == std::string_view::npos)
            out.push_back({lowered(text.substr(begin, end - begin)), begin, end});
        // Searching resumes after the token, so no '@' inside it is examined twice.
        pos = end > pos ? end : pos + 1;
    }
    return out;
}

// The line of `text` that holds the character at `at`, without its line end.
std::string_view lineAround(std::string_view text, std::size_t at) {
    const std::size_t before = text.rfind('\n', at);
    // The line starts after the previous newline, or at 0, and ends at the next newline or at the
    // end of the text. A CR before that newline stays, and oneLine drops it.
    const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
    const std::size_t end = text.find('\n', at);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string oneLine(std::string_view text, std::size_t max = 300) {
    std::string out;
    // Every run of blanks and line ends becomes one space, with none at either end. Output stops
    // once it reaches max characters (300 by default), so a long diagnostic is cut mid-word.
    bool blank = false;
    for (char c : trimmed(text)) {
        if (c == '\r' || c == '\n' || c == '\t' || c == ' ') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
        if (out.size() >= max) break;
    }
    return out;
}

// Lines that are tags of HTML go; entities that matter in addresses and codes are decoded.
std::string textOfHtml(std::string_view html) {
    std::string out;
    bool inTag = false;
    for (std::size_t i = 0; i < html.size(); ++i) {
        const char c = html[i];
        if (inTag) {
            if (c == '>') inTag = false;
            continue;
        }
        if (c == '<') {
            inTag = true;
            const std::string_view rest = html.substr(i + 1, 4);
            // Tags are dropped whatever they hold. Those that start with br, p, div or tr, or
            // close p or div, leave a newline so that a line-based search still separates the
            // addresses. The test is a prefix match on up to four characters after '<'.
            if (startsWithNoCase(rest, "br") || startsWithNoCase(rest, "p") || startsWithNoCase(rest, "/p") ||
                startsWithNoCase(rest, "div") || startsWithNoCase(rest, "/div") || startsWithNoCase(rest, "tr"))
                out += '\n';
            continue;
        }
        if (c == '&') {
            static constexpr std::pair<std::string_view, char> entities[] = {
                {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&nbsp;", ' '}, {"&quot;", '"'}, {"&#64;", '@'}};
            bool done = false;
            // Entities are matched without regard to case. i moves to the entity's last character
            // because the for loop adds one more. An '&' that starts none of these entities is
            // kept as it is.
            for (const auto& [name, value] : entities)
                if (startsWithNoCase(html.substr(i), name)) {
                    out += value;
                    i += name.size() - 1;
                    done = true;
                    break;
                }
            if (done) continue;
        }
        out += c;
    }
    return out;
}

} // namespace

std::vector<HeaderField> parseHeaderBlock(std::string_view text, std::size_t* bodyStart) {
    std::vector<HeaderField> fields;
    std::size_t pos = 0;
    // A quoted message may start with blank lines or a "From " line of an mbox.
    while (pos < text.size()) {
        std::size_t next = pos;
        const std::string_view line = nextLine(text, next);
        if (!trimmed(line).empty()) break;
        pos = next;
    }
    while (pos < text.size()) {
        std::size_t next = pos;
        const std::string_view line = nextLine(text, next);
        // An empty line ends the header and pos moves past it, so bodyStart points at the first
        // line of the body.
        if (line.empty()) {
            pos = next;
            break;
        }
        // A line starting with a space or tab folds into the previous field's value, joined by one
        // space. A folded line that comes before any field ends the block, since it belongs to
        // nothing.
        if (isBlank(line.front())) {
            if (fields.empty()) break;
            std::string& value = fields.back().value;
            const std::string_view more = trimmed(line);
            if (!more.empty()) {
                if (!value.empty()) value += ' ';
                value += more;
            }
            pos = next;
            continue;
        }
        const std::size_t colon = line.find(':');
        const std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
        // The name must be non-empty and hold only printable ASCII without spaces. Bytes above 127
        // are negative as char and fail this test too.
        const bool isName =
            !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127; });
        if (!isName) {
            // An mbox "From " line is skipped only before the first field. Any other line that is
            // not a field ends the header there, and bodyStart stays at that line.
            if (fields.empty() && startsWithNoCase(line, "From ")) {
                pos = next;
                continue;
            }
            break;
        }
        fields.push_back({std::string(name), std::string(trimmed(line.substr(colon + 1)))});
        pos = next;
    }
    // When the text ends without a blank line, bodyStart is text.size().
    if (bodyStart) *bodyStart = pos;
    return fields;
}

std::string fieldValue(std::span<const HeaderField> fields, std::string_view name) {
    // The first field of that name wins, matched without regard to case. An absent field and an
    // empty one both give an empty string.
    for (const HeaderField& f : fields)
        if (equalsNoCase(f.name, name)) return f.value;
    return {};
}

std::size_t findStatusCode(std::string_view text, std::size_t from, std::size_t* length) {
    // Looks for an enhanced status code: a class digit 2, 4 or 5, a dot, then two runs of one to
    // three digits joined by a dot. Example: in "550 5.1.1 user unknown" it returns 4 with length
    // 5; the reply code 550 has no dot after its first digit and is passed over.
    for (std::size_t i = from; i + 5 <= text.size(); ++i) {
        const char c = text[i];
        if ((c != '2' && c != '4' && c != '5') || text[i + 1] != '.') continue;
        if (i > 0 && (isDigit(text[i - 1]) || text[i - 1] == '.')) continue;
        std::size_t p = i + 2;
        int parts = 1;
        bool ok = true;
        while (ok && parts < 3) {
            const std::size_t start = p;
            // Up to four digits are read so that a run of four can be told apart and rejected.
            while (p < text.size() && isDigit(text[p]) && p - start < 4)
                ++p;
            if (p == start || p - start > 3) ok = false;
            ++parts;
            if (ok && parts < 3) {
                if (p < text.size() && text[p] == '.')
                    ++p;
                else
                    ok = false;
            }
        }
        if (!ok) continue;
        if (p < text.size() && (isDigit(text[p]) || (text[p] == '.' && p + 1 < text.size() && isDigit(text[p + 1]))))
            continue;
        if (length) *length = p - i;
        return i;
    }
    return std::string_view::npos;
}

std::vector<RecipientStatus> parseDeliveryStatus(std::string_view body) {
    std::vector<RecipientStatus> out;
    std::size_t pos = 0;
    bool first = true;
    while (pos < body.size()) {
        std::size_t used = 0;
        const std::string_view rest = body.substr(pos);
        const std::vector<HeaderField> group = parseHeaderBlock(rest, &used);
        // A group that starts with a line that is not a field consumes nothing; stopping then
        // keeps the loop from spinning at the same place.
        if (used == 0) break;
        pos += used;
        if (group.empty()) continue;
        // The first group is about the message; a recipient's group names its recipient.
        const std::string finalRecipient = fieldValue(group, "Final-Recipient");
        const std::string original = fieldValue(group, "Original-Recipient");
        // The first group is dropped as the message's own only when it names no recipient. If it
        // does name one, it is read as a recipient's group.
        if (first && finalRecipient.empty() && original.empty()) {
            first = false;
            continue;
        }
        first = false;
        RecipientStatus r;
        r.address = bareAddress(!finalRecipient.empty() ? finalRecipient : original);
        // A group whose recipient reduces to nothing is skipped.
        if (r.address.empty()) continue;
        r.action = lowered(trimmed(fieldValue(group, "Action")));
        const std::string status = fieldValue(group, "Status");
        std::size_t length = 0;
        if (const std::size_t at = findStatusCode(status, 0, &length); at != std::string_view::npos)
            r.status = status.substr(at, length);
        std::string diagnostic = fieldValue(group, "Diagnostic-Code");
        // A type prefix such as "smtp;" is dropped only when its semicolon lies within the first
        // 16 characters, so a semicolon inside the server's text stays in it.
        if (const std::size_t semi = diagnostic.find(';'); semi != std::string::npos && semi < 16)
            diagnostic = std::string(trimmed(std::string_view(diagnostic).substr(semi + 1)));
        r.diagnostic = oneLine(diagnostic);
        out.push_back(std::move(r));
    }
    return out;
}

const std::vector<BounceTextFormat>& bounceTextFormats() {
    // Each entry gives the format's name, the phrases that identify its prose, the markers that
    // start its quoted original and the phrases that mean a delay. readBounceText takes the first
    // entry with any phrase in the text, so this order decides between formats that share wording.
    // One Exchange delay phrase spans two lines, which is why texts are searched with LF line
    // ends.
    static const std::vector<BounceTextFormat> formats = {
        {"Exchange",
         {"Delivery has failed to these recipients or groups",
          "Your message did not reach some or all of the intended recipients", "Your message couldn't be delivered",
          "The following recipient(s) cannot be reached"},
         {"Original message headers:", "-----Original Message-----"},
         {"Delivery is delayed to these recipients or groups",
          "This is an automatically generated Delivery Status Notification.\nTHIS IS A WARNING MESSAGE ONLY"}},
        {"Gmail",
         {"Delivery to the following recipient failed permanently",
          "Delivery to the following recipients failed permanently", "Your message wasn't delivered to",
          "Delivery to the following recipient failed"},
         {"----- Original message -----", "----- Message truncated -----"},
         {"Delivery to the following recipient has been delayed", "Delivery incomplete"}},
        {"qmail",
         {"This is the qmail-send program",
          "I'm afraid I wasn't able to deliver your message to the following addresses"},
         {"--- Below this line is a copy of the message.", "--- Below this line is the original bounce."},
         {}},
        {"Exim",
         {"This message was created automatically by mail delivery software.",
          "The following address(es) failed:", "could not be delivered to one or more of its"},
         {"------ This is a copy of the message, including all the headers. ------",
          "------ This is a copy of the message's headers. ------"},
         {"Message delayed", "has not yet been delivered", "No action is required on your part"}},
    };
    return formats;
}

namespace {

std::size_t findNoCase(std::string_view text, std::string_view what, std::size_t from = 0) {
    // An empty pattern matches nowhere. The first character is compared before the full slice is.
    if (what.empty() || text.size() < what.size()) return std::string_view::npos;
    for (std::size_t i = from; i + what.size() <= text.size(); ++i)
        if (lower(text[i]) == lower(what[0]) && equalsNoCase(text.substr(i, what.size()), what)) return i;
    return std::string_view::npos;
}

// The text with its line ends made LF, so that phrases spanning lines match.
std::string withLfLines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

bool isServiceAddress(std::string_view address) {
    // Only the local part is compared; text without an '@' is compared whole.
    const std::string_view local = address.substr(0, address.find('@'));
    return equalsNoCase(local, "mailer-daemon") || equalsNoCase(local, "postmaster") ||
           equalsNoCase(local, "mail-daemon");
}

} // namespace

bool readBounceText(std::string_view rawText, std::span<const HeaderField> header, BounceReport& report) {
    // CRs are removed so that the multi-line phrase and marker searches see LF line ends only.
    const std::string text = withLfLines(rawText);
    const BounceTextFormat* format = nullptr;
    for (const BounceTextFormat& f : bounceTextFormats()) {
        for (std::string_view phrase : f.phrases)
            if (findNoCase(text, phrase) != std::string_view::npos) {
                format = &f;
                break;
            }
        if (format) break;
    }
    if (!format) return false;
    report.format = std::string(format->name);

    // The report part ends at the earliest original-message marker found. The quoted headers are
    // parsed from the line after the first marker in the list's order that occurs, and only when
    // the MIME parts gave none.
    std::size_t reportEnd = text.size();
    for (std::string_view marker : format->originalMarkers)
        if (const std::size_t at = findNoCase(text, marker); at != std::string_view::npos && at < reportEnd) {
            reportEnd = at;
            std::size_t after = at;
            nextLine(text, after);
            if (report.originalHeaders.empty())
                report.originalHeaders = parseHeaderBlock(std::string_view(text).substr(after));
        }
    const std::string_view reportText = std::string_view(text).substr(0, reportEnd);

    // Delay phrases are looked for in the report part only, so text quoted from the original
    // cannot turn the message into a delay.
    for (std::string_view phrase : format->delayPhrases)
        if (findNoCase(reportText, phrase) != std::string_view::npos) {
            report.kind = MessageKind::Delayed;
            return true;
        }

    // The addresses the report is from and to are ours or the server's, never a failed one.
    std::vector<std::string> ours;
    for (const std::string_view name : {"From", "To", "Return-Path", "Sender"})
        for (const FoundAddress& a : findAddresses(fieldValue(header, name)))
            ours.push_back(a.address);
    const std::vector<FoundAddress> found = findAddresses(reportText);
    std::vector<std::string> failed;
    // Exim names the failed ones in a field of their own.
    for (const FoundAddress& a : findAddresses(fieldValue(header, "X-Failed-Recipients")))
        failed.push_back(a.address);
    // X-Failed-Recipients, when it names any address, is taken as the whole list. Otherwise every
    // address in the report part counts, each once in order of appearance, except the service
    // mailboxes and the addresses in the message's own From, To, Return-Path and Sender.
    if (failed.empty())
        for (const FoundAddress& a : found) {
            if (isServiceAddress(a.address) || std::find(ours.begin(), ours.end(), a.address) != ours.end()) continue;
            if (std::find(failed.begin(), failed.end(), a.address) == failed.end()) failed.push_back(a.address);
        }
    for (const std::string& address : failed) {
        RecipientStatus r;
        r.address = address;
        r.action = "failed";
        // The status is the first code after any mention of the address, before the next
        // address; a reply code stands in for a missing status.
        for (std::size_t i = 0; i < found.size() && r.status.empty(); ++i) {
            if (found[i].address != address) continue;
            // The window runs from the end of this mention to the next mention of another address,
            // capped at 600 characters, so a code written after a different recipient is not taken
            // for this one.
            std::size_t end = reportText.size();
            for (std::size_t j = i + 1; j < found.size(); ++j)
                if (found[j].address != address) {
                    end = found[j].at;
                    break;
                }
            end = std::min(end, found[i].end + 600);
            const std::string_view window = reportText.substr(found[i].end, end - found[i].end);
            std::size_t length = 0;
            std::size_t at = findStatusCode(window, 0, &length);
            // Codes of class 2 are passed over, since a success code cannot be a failure's status.
            while (at != std::string_view::npos && window[at] == '2')
                at = findStatusCode(window, at + 1, &length);
            if (at != std::string_view::npos) {
                r.status = std::string(window.substr(at, length));
                r.diagnostic = oneLine(lineAround(window, at));
                break;
            }
            // With no enhanced code, a standalone three-digit reply code of class 4 or 5 gives its
            // class. For example, "554 rejected" gives status "5.0.0", with that line as the
            // diagnostic.
            for (std::size_t k = 0; k + 3 <= window.size(); ++k) {
                const char c = window[k];
                if ((c == '4' || c == '5') && isDigit(window[k + 1]) && isDigit(window[k + 2]) &&
                    (k == 0 || !isDigit(window[k - 1])) && (k + 3 == window.size() || !isDigit(window[k + 3]))) {
                    r.status = std::string(1, c) + ".0.0";
                    r.diagnostic = oneLine(lineAround(window, k));
                    break;
                }
            }
            // Without any code, the diagnostic is the window's first line that is not blank. Later
            // mentions of the address are still searched for a status, and one that finds a code
            // replaces this diagnostic.
            if (r.diagnostic.empty()) {
                std::size_t p = 0;
                while (p < window.size() && r.diagnostic.empty())
                    r.diagnostic = oneLine(nextLine(window, p));
            }
        }
        // Each format's prose speaks of a final failure once no delay phrase matched.
        if (r.status.empty()) r.status = "5.0.0";
        report.failed.push_back(std::move(r));
    }
    // A recognized format with no failed address gives Other; returning true only says that a
    // format's phrase was found.
    report.kind = report.failed.empty() ? MessageKind::Other : MessageKind::Bounce;
    return true;
}

bool mayBeReport(std::span<const HeaderField> header) {
    // Each test is a substring search on lowered text, so a subject such as "Undeliverable:"
    // matches "undeliver". A header that passes is only a candidate, and readBounce decides the
    // kind.
    const std::string type = lowered(fieldValue(header, "Content-Type"));
    if (type.find("multipart/report") != std::string::npos) return true;
    // The mere presence of X-Failed-Recipients or Auto-Submitted is enough, whatever its value.
    if (!fieldValue(header, "X-Failed-Recipients").empty() || !fieldValue(header, "Auto-Submitted").empty())
        return true;
    const std::string from = lowered(fieldValue(header, "From"));
    for (std::string_view who : {"mailer-daemon", "postmaster", "mail delivery", "mail-daemon", "microsoftexchange"})
        if (from.find(who) != std::string::npos) return true;
    const std::string subject = lowered(fieldValue(header, "Subject"));
    for (std::string_view words : {"undeliver", "delivery status", "failure notice", "delivery fail", "returned mail",
                                   "mail delivery", "not delivered", "delivery has failed", "could not be delivered"})
        if (subject.find(words) != std::string::npos) return true;
    return false;
}

namespace {

struct Parts {
    std::string text;           // the text parts, decoded, outside quoted messages
    std::string html;           // the HTML parts likewise, for reports without text
    std::string deliveryStatus; // the message/delivery-status part
    bool report = false;        // a multipart/report with a delivery-status part
    std::string original;       // the quoted message or its header
};

std::string contentsOf(const vmime::shared_ptr<const vmime::body>& body) {
    std::string out;
    vmime::utility::outputStreamStringAdapter os(out);
    // extract writes the body with its transfer encoding undone.
    body->getContents()->extract(os);
    return out;
}

void collect(const vmime::shared_ptr<const vmime::body>& body, Parts& parts, int depth) {
    // Parts nested deeper than 20 levels are ignored, which bounds the recursion.
    if (depth > 20) return;
    const vmime::mediaType type = body->getContentType();
    const std::string t = lowered(type.getType());
    const std::string s = lowered(type.getSubType());
    if (t == "multipart") {
        for (std::size_t i = 0; i < body->getPartCount(); ++i)
            collect(body->getPartAt(i)->getBody(), parts, depth + 1);
        return;
    }
    if (t == "message" && (s == "delivery-status" || s == "global-delivery-status")) {
        // Only the first delivery-status part is kept, but any such part marks the message as a
        // report.
        if (parts.deliveryStatus.empty()) parts.deliveryStatus = contentsOf(body);
        parts.report = true;
        return;
    }
    if ((t == "message" && (s == "rfc822" || s == "global")) || (t == "text" && s == "rfc822-headers") ||
        (t == "message" && s == "global-headers")) {
        // A quoted message or header part is kept whole and not descended into, so its own text
        // parts never reach text or html. Only the first such part is kept.
        if (parts.original.empty()) parts.original = contentsOf(body);
        return;
    }
    if (t == "text" && s == "plain") {
        // Plain parts are joined with a newline. HTML parts are reduced to text as they come and
        // appended without a separator.
        if (!parts.text.empty()) parts.text += "\n";
        parts.text += contentsOf(body);
    } else if (t == "text" && s == "html") {
        parts.html += textOfHtml(contentsOf(body));
    }
}

bool isAutoReply(std::span<const HeaderField> header) {
    const std::string autoSubmitted = lowered(fieldValue(header, "Auto-Submitted"));
    if (autoSubmitted.starts_with("auto-replied")) return true;
    if (!fieldValue(header, "X-Autoreply").empty() || !fieldValue(header, "X-Autorespond").empty()) return true;
    if (lowered(fieldValue(header, "Precedence")) == "auto_reply") return true;
    const std::string subject = lowered(fieldValue(header, "Subject"));
    // Subject words are matched as lowered substrings, and they include "abwesenheitsnotiz" and
    // "absence".
    for (std::string_view words : {"out of office", "out of the office", "automatic reply", "auto-reply", "autoreply",
                                   "auto reply", "abwesenheitsnotiz", "absence"})
        if (subject.find(words) != std::string::npos) return true;
    return false;
}

} // namespace

BounceReport readBounce(std::string_view message) {
    BounceReport report;
    // Date and Message-ID come from this file's own header parser, so they are found even when
    // vmime cannot parse the message.
    const std::vector<HeaderField> header = parseHeaderBlock(message);
    report.date = fieldValue(header, "Date");
    report.messageId = fieldValue(header, "Message-ID");

    Parts parts;
    try {
        vmime::message parsed;
        parsed.parse(vmime::string(message));
        collect(parsed.getBody(), parts, 0);
    } catch (const vmime::exception&) {
        // What could not be taken apart is read as the plain text it is.
        parts = {};
        // After a parse failure, everything after the header's blank line is searched as plain
        // text, and any parts collected before the failure are dropped.
        std::size_t bodyStart = 0;
        parseHeaderBlock(message, &bodyStart);
        parts.text = std::string(message.substr(std::min(bodyStart, message.size())));
    }
    if (!parts.original.empty()) report.originalHeaders = parseHeaderBlock(parts.original);

    // A delivery-status part decides the kind when it names recipients with actions. The order is
    // failed, then delayed, then delivered, so groups with actions "delayed" and "failed" give
    // Bounce with one failed entry.
    if (parts.report) {
        report.format = "DSN";
        bool delayed = false;
        bool delivered = false;
        for (RecipientStatus& r : parseDeliveryStatus(parts.deliveryStatus)) {
            if (r.action == "failed") {
                // A failure without a status, or with a success's, is taken as final.
                if (r.status.empty() || r.status[0] == '2') r.status = "5.0.0";
                report.failed.push_back(std::move(r));
            } else if (r.action == "delayed") {
                delayed = true;
            } else {
                // Any action other than failed or delayed, "delivered" or "relayed" for example,
                // counts as delivered.
                delivered = true;
            }
        }
        report.kind = !report.failed.empty() ? MessageKind::Bounce
                      : delayed              ? MessageKind::Delayed
                      : delivered            ? MessageKind::Delivered
                                             : MessageKind::Other;
        // A report part with no usable recipient groups gives Other and falls through to the prose
        // reading, with format still "DSN" unless a text format replaces it.
        if (report.kind != MessageKind::Other) return report;
    }
    // Plain text is preferred; the HTML text is read only when no plain part held anything.
    const std::string& text = !parts.text.empty() ? parts.text : parts.html;
    if (readBounceText(text, header, report) && report.kind != MessageKind::Other) return report;
    // Neither reading found a bounce, delay or delivery, so the report is rebuilt keeping only the
    // quoted headers, date and Message-ID. Any format or recipients a reading set are cleared.
    report = BounceReport{MessageKind::Other, {}, {}, report.originalHeaders, report.date, report.messageId};
    // Auto replies are recognized only after both readings fail, so a bounce that carries an
    // auto-reply header still counts as a bounce.
    if (isAutoReply(header)) report.kind = MessageKind::AutoReply;
    return report;
}

} // namespace quillory::mailbox
