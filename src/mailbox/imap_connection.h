// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A logged-in IMAP connection of an account, for the mailbox's readers and writers alike (bounces,
// the Sent copy, the test message read back). Inside this library only: it speaks vmime's types.

#include "mailbox/imap_account.h"

#include <vmime/vmime.hpp>

#include <string>

namespace quillory::mailbox {

class ImapConnection final {
public:
    // Connects and logs in (password or XOAUTH2 token, one try); throws Error when the account
    // cannot be used as it is, NetworkError with the server's or the library's words otherwise.
    explicit ImapConnection(const ImapAccount& account);
    // Logs out when still connected; never throws.
    ~ImapConnection();
    ImapConnection(const ImapConnection&) = delete;
    ImapConnection& operator=(const ImapConnection&) = delete;

    const ImapAccount& account() const { return m_account; }
    vmime::shared_ptr<vmime::net::store> store() const { return m_store; }
    // A folder of the account by its full name ("INBOX", "Sent"), not opened yet.
    vmime::shared_ptr<vmime::net::folder> folder(const std::string& name) const;
    // Logs out; throws as the constructor does.
    void disconnect();

private:
    ImapAccount m_account;
    vmime::shared_ptr<vmime::net::session> m_session;
    vmime::shared_ptr<vmime::net::store> m_store;
};

// Called in a catch block: rethrows the exception being handled as a NetworkError that says
// what could not be done ("cannot read INBOX on the IMAP server ...: why") in the user's words;
// a refused login and an untrusted certificate say so. `doing` is what was being done, as in
// "read INBOX on" or "connect to".
[[noreturn]] void rethrowImapFailure(const ImapAccount& account, const std::string& doing);

// "n" for an IMAP number, and back (0 for anything that is not one).
std::string imapDecimal(std::uint64_t value);
std::uint32_t imapUidNumber(const vmime::net::message::uid& uid);

} // namespace quillory::mailbox
