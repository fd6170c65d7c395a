// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/mailbox_login.h"

#include "text/error.h"

namespace quillory::session {

MailboxLogin::MailboxLogin(const app::Settings& settings, std::string smtpUser, app::SecretStore* store)
    : m_account(mailbox::accountFromSettings(settings, smtpUser)), m_store(store) {}

std::optional<mailbox::ImapAccount> MailboxLogin::ready(const MailboxLoginSources& sources) {
    if (m_account.host.empty())
        throw Error("No mailbox is set up: the IMAP server and user name of your inbox (Options, Mailbox).");
    if (m_account.user.empty()) throw Error("No IMAP user name is set for " + m_account.host + ".");
    mailbox::ImapAccount ready = m_account;
    if (m_password.empty() && sources.given)
        if (auto given = sources.given(); given && !given->empty()) m_password = *given;
    if (m_password.empty() && m_store) {
        try {
            if (m_store->available())
                if (auto kept = m_store->read(m_account.host, m_account.user)) m_password = *kept;
        } catch (const Error& e) {
            if (sources.storeFailed) sources.storeFailed(e.what());
        }
    }
    if (m_password.empty() && sources.ask)
        if (auto asked = sources.ask("Password of " + m_account.user + " at " + m_account.host + ":");
            asked && !asked->empty())
            m_password = *asked;
    if (m_password.empty()) return std::nullopt;
    ready.password = m_password;
    return ready;
}

void MailboxLogin::refused() {
    m_password.clear();
}

} // namespace quillory::session
