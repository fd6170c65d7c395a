// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The replies by which the large providers say that a sender has reached a limit, rather than
// that something is wrong with a message. A daily limit is permanent in its code (5xx) but not in
// its meaning: every further row would be refused the same way, each on a new session, which the
// providers read as abuse. A rate limit comes as a temporary reply and is about the sender, not
// the row. The table is the one place that knows these texts.

#include <span>
#include <string_view>

namespace quillory::send {

enum class LimitKind {
    // No more messages until the provider's day has passed: the mailing stops handing rows over.
    Daily,
    // Too many too fast: the row waits, and the rows after it wait until the server takes one.
    Rate,
};

struct KnownLimitReply {
    std::string_view provider;
    std::string_view enhancedCode; // as it appears in the reply, "5.4.5"
    std::string_view text;         // found anywhere in the reply, case ignored
    LimitKind kind;
};

std::span<const KnownLimitReply> knownLimitReplies();

// The table's entry that a server reply (its lines joined by blanks, as the client keeps it)
// matches: its enhanced code as a word of the reply and its text anywhere in it. nullptr: none.
const KnownLimitReply* matchLimitReply(std::string_view reply);

inline bool isDailyLimitReply(std::string_view reply) {
    const KnownLimitReply* known = matchLimitReply(reply);
    return known && known->kind == LimitKind::Daily;
}
inline bool isRateLimitReply(std::string_view reply) {
    const KnownLimitReply* known = matchLimitReply(reply);
    return known && known->kind == LimitKind::Rate;
}

// Whether a refusal for now is about the sender rather than one message, so that every row would
// meet it: no reply at all (a connection that could not be made or was lost), 421 (the server
// closes), a rate limit above, or an enhanced code of class 4.7 (policy) or 4.4 (network). A
// mailbox that is full or greylists (4.2.x), an address (4.1.x) or one message's trouble (4.3.x)
// keeps that row waiting while the others go on.
bool refusesEveryRow(std::string_view reason);

} // namespace quillory::send
