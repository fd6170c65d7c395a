// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Reads the inbox of an IMAP account for bounces, and never changes it: the folder is opened
// with EXAMINE (read-only), messages are fetched with BODY.PEEK, no flag is stored, nothing is
// moved or deleted.

#include "mailbox/bounce_log.h"
#include "mailbox/imap_account.h"

#include <memory>

namespace quillory::mailbox {

class ImapSource final : public MailboxSource {
public:
    // Throws Error when the account would send a password in clear or names no host.
    explicit ImapSource(ImapAccount account);
    ~ImapSource() override;

    std::string account() const override;
    // Connects, logs in and reads; throws NetworkError with the server's or the library's words.
    Batch fetch(std::uint32_t uidValidity, std::uint32_t afterUid) override;

private:
    ImapAccount m_account;
};

} // namespace quillory::mailbox
