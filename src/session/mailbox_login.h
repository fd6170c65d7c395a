// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How the program logs in to the user's own mailbox (bounces, the Sent copy, the test message
// read back): the account the settings describe, with the secret it needs. The window and the
// command-line tool supply where a password comes from; this decides the order.

#include "app/secret_store.h"
#include "app/settings.h"
#include "mailbox/imap_account.h"

#include <functional>
#include <optional>
#include <string>

namespace quillory::session {

struct MailboxLoginSources {
    // A password handed to the program for this run (the command line's environment): first.
    std::function<std::optional<std::string>()> given;
    // Asks the user with this prompt, last; nothing when the user gave up or nobody can answer.
    std::function<std::optional<std::string>(const std::string& prompt)> ask;
    // The remembered password could not be read, for this reason; the user is asked instead.
    std::function<void(const std::string& reason)> storeFailed;
};

class MailboxLogin final {
public:
    // `smtpUser` is the job's SMTP user name, the mailbox's when the settings name none. The store
    // (may be null: nothing remembered) must outlive this object.
    MailboxLogin(const app::Settings& settings, std::string smtpUser, app::SecretStore* store = nullptr);

    // The account as set, without a secret: an empty host means the mailbox is off.
    const mailbox::ImapAccount& account() const { return m_account; }
    mailbox::ImapAccount& account() { return m_account; }
    bool isSet() const { return !m_account.host.empty(); }

    // The account with its secret: the one found before in this run, else the given one, the
    // remembered one, or the answer to the prompt. Nothing when the user gave up. Throws Error
    // when the account is not set up (no host or no user name), saying what is missing.
    std::optional<mailbox::ImapAccount> ready(const MailboxLoginSources& sources);

    // The server refused the secret last handed out: it is not offered again in this run.
    void refused();

private:
    mailbox::ImapAccount m_account;
    app::SecretStore* m_store = nullptr;
    std::string m_password; // found earlier in this run
};

} // namespace quillory::session
