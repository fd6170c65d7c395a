// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/quota_replies.h"

#include <algorithm>
#include <array>

namespace quillory::send {

namespace {

constexpr std::array table{
    KnownLimitReply{"Gmail", "5.4.5", "Daily user sending limit exceeded", LimitKind::Daily},
    KnownLimitReply{"Gmail", "5.4.5", "Daily SMTP relay limit", LimitKind::Daily},
    // 554 5.2.0 STOREDRV.Submission.Exception:SubmissionQuotaExceededException
    KnownLimitReply{"Microsoft", "5.2.0", "SubmissionQuotaExceeded", LimitKind::Daily},
    // 550 5.1.90 Your message can't be sent because you've reached your daily limit for message recipients
    KnownLimitReply{"Microsoft", "5.1.90", "reached your daily limit", LimitKind::Daily},
    // 421 4.7.0 Try again later, closing connection.
    KnownLimitReply{"Gmail", "4.7.0", "try again later", LimitKind::Rate},
    // 421 4.7.0 ... Our system has detected an unusual rate of unsolicited mail ...
    KnownLimitReply{"Gmail", "4.7.0", "unusual rate", LimitKind::Rate},
    // 421 4.7.28 ... has been temporarily rate limited
    KnownLimitReply{"Gmail", "4.7.28", "rate limited", LimitKind::Rate},
    KnownLimitReply{"Gmail", "4.7.28", "unusual rate", LimitKind::Rate},
    // smtpd_client_message_rate_limit: 450 4.7.1 Error: too much mail from 192.0.2.1
    KnownLimitReply{"Postfix", "4.7.1", "too much mail from", LimitKind::Rate},
};

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// "5.4.5" as a word: a multi-line reply repeats it after each "550-".
bool hasCode(std::string_view reply, std::string_view code) {
    const auto boundary = [](char c) { return c == ' ' || c == '-' || c == '\t'; };
    for (std::size_t at = reply.find(code); at != std::string_view::npos; at = reply.find(code, at + 1)) {
        const bool before = at == 0 || boundary(reply[at - 1]);
        const std::size_t end = at + code.size();
        const bool after = end == reply.size() || reply[end] == ' ' || reply[end] == '\t';
        if (before && after) return true;
    }
    return false;
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

bool refusesEveryRow(std::string_view reason) {
    // A reply starts with its three-digit code; anything else is the client's own word on a
    // connection that failed.
    if (reason.size() < 3 || !digit(reason[0]) || !digit(reason[1]) || !digit(reason[2]) ||
        (reason.size() > 3 && reason[3] != ' ' && reason[3] != '-'))
        return true;
    if (reason.starts_with("421")) return true;
    if (isRateLimitReply(reason)) return true;
    // The enhanced code follows the basic one: "450 4.7.1 ...".
    std::string_view rest = reason.substr(std::min<std::size_t>(4, reason.size()));
    if (rest.size() >= 3 && rest[0] == '4' && rest[1] == '.' && (rest[2] == '7' || rest[2] == '4') &&
        (rest.size() == 3 || rest[3] == '.'))
        return true;
    return false;
}

std::span<const KnownLimitReply> knownLimitReplies() {
    return table;
}

const KnownLimitReply* matchLimitReply(std::string_view reply) {
    for (const KnownLimitReply& known : table)
        if (hasCode(reply, known.enhancedCode) && containsIgnoringCase(reply, known.text)) return &known;
    return nullptr;
}

} // namespace quillory::send
