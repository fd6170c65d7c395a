// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The bounce book of a mailing log: a small text file beside it ("<log>.bounces") that keeps
// what the log has no room for once bounces come back. A bounced row becomes failed in the log
// itself (its status byte, changed in place; nothing moves or grows); why it failed ("bounced:
// 5.1.1 ..."), which bounce reports were counted and how far each mailbox was read are kept
// here. The log's own format never refers to it, so every reader of the log sees a failed row,
// and the program's readers add the reason from the book. The book is replaced whole, in one
// step, whenever it changes. Lines: "mailbox", "seen", "mark" and "soft", fields separated by
// TABs; lines of another kind are passed over.

#include "log/log_format.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::log {

// A row of the log marked failed because its message bounced.
struct BounceMark {
    std::uint64_t recordOffset = 0; // the mailing record's place in the log
    double started = 0;             // its start time, as its header holds it
    std::int32_t statusIndex = 0;   // the row's place in the status block
    std::string address;
    std::string status; // "5.1.1"
    std::string diagnostic;
    bool hard() const { return !status.empty() && status[0] == '5'; }
    bool operator==(const BounceMark&) const = default;
};

// "bounced: 5.1.1 <the server's words>": the row's reason for the program's own readers.
std::string bounceReason(const BounceMark& mark);

// How far one mailbox has been read.
struct MailboxPlace {
    std::string account; // "user@host"
    std::uint32_t uidValidity = 0;
    std::uint32_t lastUid = 0;
    bool operator==(const MailboxPlace&) const = default;
};

// A soft bounce (4.x.x) of an address, counted once per report.
struct SoftBounce {
    std::string address;
    std::string report; // the report's key (see BounceBook::seen)
    bool operator==(const SoftBounce&) const = default;
};

struct BounceBook {
    std::vector<MailboxPlace> mailboxes;
    // Keys of the reports counted already: their Message-ID, or their place in the mailbox.
    std::vector<std::string> seen;
    std::vector<BounceMark> marks;
    std::vector<SoftBounce> soft;
    bool operator==(const BounceBook&) const = default;
};

std::string bounceBookPath(const std::string& logPath);
// The book's text; lines that do not read are passed over (a later version may add kinds).
BounceBook parseBounceBook(std::string_view text);
std::string formatBounceBook(const BounceBook& book);
// The book beside the log; an empty one when there is none. Throws Error when it cannot be read.
BounceBook readBounceBook(const std::string& logPath);

// The marks of the book beside the log, for its readers: a book that cannot be read gives none
// (the rows it marked still read as failed).
std::vector<BounceMark> bounceMarksBeside(const std::string& logPath);
// The marks of the record as the log holds it: its offset and its start time agree.
std::vector<BounceMark> marksOfRecord(std::span<const BounceMark> marks, const MailingRecordRef& record);
// Adds the reason of each bounced row of `record` to the failed rows' replies, so that the
// program's readers show it where they show the server's reply.
void addBounceReasons(RecordNotes& notes, std::span<const BounceMark> marks, const MailingRecordRef& record);

} // namespace quillory::log
