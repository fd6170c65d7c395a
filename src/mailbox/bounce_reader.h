// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Tells a bounce from any other message in the inbox and reads what it says: which addresses
// failed, with which status, and which message of ours it answers. Pure functions of the
// message's bytes: no network, no files, any input (the fuzzers feed them).
//
// A delivery status notification (RFC 3464: multipart/report with a message/delivery-status
// part) says it all in fields. Many servers still send prose instead; bounceTextFormats() is the
// table of those recognised. An automatic reply (RFC 3834, "Out of office") is never a bounce.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::mailbox {

struct HeaderField {
    std::string name;  // as written
    std::string value; // unfolded, blanks around it removed
};

// The header fields at the start of `text` up to the first empty line (or the end); lines that
// are no field end it too. `bodyStart`, when given, receives where the body starts.
std::vector<HeaderField> parseHeaderBlock(std::string_view text, std::size_t* bodyStart = nullptr);
// The value of the first field of that name (letter case ignored); empty when there is none.
std::string fieldValue(std::span<const HeaderField> fields, std::string_view name);

struct RecipientStatus {
    std::string address;    // bare address, as the report gives it
    std::string action;     // failed, delayed, delivered, relayed, expanded (lower case)
    std::string status;     // "5.1.1"; empty when none was found
    std::string diagnostic; // the server's words, one line
    // 5.x.x: the address will not take mail. 4.x.x: it could not take it this time.
    bool hard() const { return !status.empty() && status[0] == '5'; }
};

// The message/delivery-status part's body: a group of per-message fields, then a group per
// recipient. Recipients without an address are left out.
std::vector<RecipientStatus> parseDeliveryStatus(std::string_view body);

// A status code "c.s.d" (c 2, 4 or 5) standing alone in `text`, from `from` on; npos when none.
std::size_t findStatusCode(std::string_view text, std::size_t from, std::size_t* length);

enum class MessageKind {
    Other,     // not a report of ours to read
    AutoReply, // an automatic reply: the message was delivered
    Delayed,   // delivery is late but still being tried: nothing failed yet
    Delivered, // a report that delivery succeeded
    Bounce,    // delivery failed for at least one recipient
};

struct BounceReport {
    MessageKind kind = MessageKind::Other;
    std::string format;                       // "DSN" or the name of the table's entry
    std::vector<RecipientStatus> failed;      // Bounce: the recipients that failed
    std::vector<HeaderField> originalHeaders; // of our message, as far as the report quotes them
    std::string date;                         // the report's own Date field
    std::string messageId;                    // the report's own Message-ID field
};

// Reads a whole message as fetched from the mailbox (CR LF or LF line ends).
BounceReport readBounce(std::string_view message);

// One non-standard bounce format: recognised by any of its phrases in the message's text.
struct BounceTextFormat {
    std::string_view name;
    std::vector<std::string_view> phrases;
    // Where the quoted original message starts; empty: the format quotes none in its text.
    std::vector<std::string_view> originalMarkers;
    // Phrases that make the report a delay warning rather than a failure.
    std::vector<std::string_view> delayPhrases;
};
const std::vector<BounceTextFormat>& bounceTextFormats();

// The prose part of readBounce: the text of a report (its text parts, decoded), the report's
// own From and To addresses (left out of the failed ones) and its header. Fills `report` when
// the text is one of the table's formats; returns whether it was.
bool readBounceText(std::string_view text, std::span<const HeaderField> header, BounceReport& report);

// Whether a message with this header may be a bounce or a reply worth fetching whole.
bool mayBeReport(std::span<const HeaderField> header);

} // namespace quillory::mailbox
