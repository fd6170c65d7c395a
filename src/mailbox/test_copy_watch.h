// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Waits for a message the user sent to themselves in their own mailbox, and never changes the
// mailbox: folders are opened with EXAMINE (read-only), messages are read with BODY.PEEK, no flag
// is stored, nothing is moved or deleted. Besides the inbox it looks in the junk folder, where a
// spam filter may have put the message.

#include "mailbox/imap_account.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillory::mailbox {

struct FoundCopy {
    std::string folder; // full name, "INBOX", "Junk", "[Gmail]/Spam"
    bool junk = false;  // the folder is the junk folder
    std::string header; // the header block as received, up to the empty line
};

class TestCopyWatch final {
public:
    // Throws Error when the account would send a password in clear or names no host.
    explicit TestCopyWatch(ImapAccount account);
    ~TestCopyWatch();
    TestCopyWatch(const TestCopyWatch&) = delete;
    TestCopyWatch& operator=(const TestCopyWatch&) = delete;

    // Connects, finds the junk folder, and notes the newest message of each folder watched:
    // only what arrives after that is looked at. Throws NetworkError in the user's words.
    void mark();
    // One look for the message of that Message-ID (with or without angle brackets) among those
    // that arrived since mark(); nothing when it has not arrived yet. Throws NetworkError.
    std::optional<FoundCopy> look(const std::string& messageId);
    // The folders watched, by full name.
    std::vector<std::string> folders() const;
    // Logs out; never throws.
    void close();

private:
    struct State;
    ImapAccount m_account;
    std::unique_ptr<State> m_state;
};

// A Message-ID without its angle brackets and blanks, as two are compared.
std::string bareMessageId(std::string_view id);

} // namespace quillory::mailbox
