// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The text of one mail transaction (MAIL, RCPT, DATA and the message) and the reading of the
// server's replies to it, apart from the connection that carries them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::send {

// What the last EHLO of a connection offered that shapes a transaction.
struct TransactionExtensions {
    bool size = false;       // SIZE: the MAIL command states the message's size
    bool smtpUtf8 = false;   // SMTPUTF8: said on MAIL when an address needs it
    bool pipelining = false; // PIPELINING: MAIL, the RCPTs and DATA go out together
};

// "MAIL FROM:<sender>" with SIZE= when offered and the message is not empty, and SMTPUTF8 when
// offered and an address has characters outside ASCII. A domain outside ASCII goes out in its
// ASCII form (IDNA), or as it is when it has none. No line break: the caller refuses those.
std::string mailCommand(std::string_view sender, const std::vector<std::string>& recipients, std::size_t dataSize,
                        const TransactionExtensions& offered);
// "RCPT TO:<address>", its domain as in mailCommand.
std::string rcptCommand(std::string_view address);

// The message as it goes after DATA's 354: every line that starts with a dot gets one more
// (the first line included), nothing else changes (line ends are the composer's business), and
// the end-of-data line follows, on a line of its own.
std::string dotStuffed(std::string_view data);

struct Reply {
    int code = 0;     // 0 when the last line does not start with three digits
    std::string text; // every line, line breaks dropped, joined by spaces
};

// Gathers whole replies from what the connection delivers, a multi-line reply as one.
class ReplyReader {
public:
    // The longest reply taken: a server that sends more is not speaking SMTP.
    static constexpr std::size_t maxReplyBytes = 64 * 1024;

    void append(const char* data, std::size_t size) { m_buffer.append(data, size); }
    // The next whole reply, or nothing until more has arrived. Throws std::length_error when the
    // reply under way is longer than maxReplyBytes.
    std::optional<Reply> next();
    // Bytes received and not yet taken as a reply.
    bool hasUnread() const { return m_start < m_buffer.size(); }
    void clear() {
        m_buffer.clear();
        m_start = 0;
    }

private:
    std::string m_buffer;
    std::size_t m_start = 0;
};

} // namespace quillory::send
