// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Bounces into the mailing log. A bounced row becomes failed for every reader of the log: its
// status byte is changed in place, and nothing else in the log moves or grows. What the log has
// no room for (why the row bounced, which reports were counted, how far the mailbox was read) is
// kept in the log's bounce book, a small text file beside it ("<log>.bounces") that the log's
// readers never need and that is replaced whole, in one step, whenever it changes.
//
// A check is crash-safe by its order: the book is written (with the rows to mark) before any
// status byte, and every check first makes the log agree with the book. A check cut short at any
// write therefore loses nothing, and the next one marks each bounced row exactly once.

#include "log/bounce_book.h"
#include "log/log_file.h"
#include "mailbox/bounce_reader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::mailbox {

using log::BounceBook;
using log::bounceBookPath;
using log::BounceMark;
using log::bounceReason;
using log::formatBounceBook;
using log::MailboxPlace;
using log::parseBounceBook;
using log::readBounceBook;
using log::SoftBounce;

// A message read from the mailbox.
struct FetchedMessage {
    std::uint32_t uid = 0;
    std::string bytes;
};

// What reads the mailbox: the IMAP client, or a test's messages.
class MailboxSource {
public:
    virtual ~MailboxSource() = default;
    // "user@host", the key of the mailbox's place in the book.
    virtual std::string account() const = 0;
    struct Batch {
        std::uint32_t uidValidity = 0;
        std::uint32_t lastUid = 0; // the highest UID in the mailbox now (0: empty)
        std::vector<FetchedMessage> messages;
    };
    // The messages above `afterUid` that may be reports, fetched without changing any flag; all
    // of them when the mailbox's UIDVALIDITY is not `uidValidity`. Throws Error.
    virtual Batch fetch(std::uint32_t uidValidity, std::uint32_t afterUid) = 0;
};

struct CheckOptions {
    // Local date-time now (days since 30 December 1899) and how far back reports count; 0: all.
    double now = 0;
    int sinceDays = 0;
    // Hard bounces are added to this do-not-mail list; empty: none.
    std::string doNotMailFile;
};

struct UnmatchedBounce {
    RecipientStatus recipient;
    std::string why; // why no row took it
};

struct CheckOutcome {
    int messagesRead = 0;
    int reports = 0;                // bounces read this time
    int autoReplies = 0;            // automatic replies passed over
    int delayed = 0;                // delay warnings passed over
    int alreadyCounted = 0;         // reports counted by an earlier check
    std::vector<BounceMark> marked; // rows marked failed this time
    std::vector<UnmatchedBounce> unmatched;
    // Addresses with three soft bounces or more that the do-not-mail list does not hold.
    std::vector<std::pair<std::string, int>> softOffered;
    int doNotMailAdded = 0;
    int replayed = 0; // marks of an earlier check that was cut short, written now
};

// Reads the mailbox, matches its bounces to rows of the log at `logPath` and marks them.
// Throws Error: the mailbox cannot be read, the log is held by someone else (FileBusy) or damaged.
CheckOutcome checkBounces(const std::string& logPath, MailboxSource& source, const CheckOptions& options,
                          std::shared_ptr<log::LogFileSystem> files = nullptr);

// Date-time of an RFC 5322 date as UTC days since 30 December 1899; nothing when it does not read.
std::optional<double> universalDateOf(std::string_view rfc5322Date);

} // namespace quillory::mailbox
