// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailbox/imap_source.h"

#include "app/settings.h"
#include "mailbox/bounce_reader.h"
#include "mailbox/imap_connection.h"
#include "text/error.h"

#include <vmime/net/imap/IMAPFolder.hpp>
#include <vmime/vmime.hpp>

#include <algorithm>

namespace quillory::mailbox {

// The words are the ones imapSecurityFromWord reads back; the return after the switch covers a
// value outside the enum's three and gives "ssl".
std::string_view imapSecurityWord(ImapSecurity security) {
    switch (security) {
    case ImapSecurity::None:
        return "none";
    case ImapSecurity::Ssl:
        return "ssl";
    case ImapSecurity::StartTls:
        return "starttls";
    }
    return "ssl";
}

// Tries each of the three values against the word, so the match is exact and case-sensitive:
// "starttls" gives StartTls, while "STARTTLS" or an unknown word gives nullopt.
std::optional<ImapSecurity> imapSecurityFromWord(std::string_view word) {
    for (ImapSecurity s : {ImapSecurity::None, ImapSecurity::Ssl, ImapSecurity::StartTls})
        if (imapSecurityWord(s) == word) return s;
    return std::nullopt;
}

// 993 is the IMAP port for a connection that starts in TLS; plain and STARTTLS both begin
// unencrypted on 143.
int defaultImapPort(ImapSecurity security) {
    return security == ImapSecurity::Ssl ? 993 : 143;
}

// Builds an account from the saved settings; the password, the access token and the folder are not
// filled here, so the caller must set them before the account passes imapAccountProblem.
ImapAccount accountFromSettings(const app::Settings& settings, const std::string& smtpUser) {
    ImapAccount a;
    a.host = settings.imapHost;
    a.port = settings.imapPort;
    switch (settings.imapSecurity) {
    case merge::Security::None:
        a.security = ImapSecurity::None;
        break;
    case merge::Security::StartTls:
        a.security = ImapSecurity::StartTls;
        break;
    // The settings' Tls (TLS from the first byte) is what this library calls Ssl.
    case merge::Security::Tls:
        a.security = ImapSecurity::Ssl;
        break;
    }
    // An empty IMAP user falls back to the SMTP login, as many providers use the same name for
    // both.
    a.user = !settings.imapUser.empty() ? settings.imapUser : smtpUser;
    a.verifyCertificate = settings.imapVerifyCertificate;
    a.allowPlainLogin = settings.imapAllowPlainLogin;
    return a;
}

// Checks in a fixed order and returns only the first problem found, as a sentence for the user; an
// empty string means the account can be used.
std::string imapAccountProblem(const ImapAccount& account) {
    if (account.host.empty()) return "no IMAP server is set";
    if (account.user.empty()) return "no IMAP user name is set";
    if (account.password.empty() && account.accessToken.empty()) return "no IMAP password or sign-in is set";
    if (account.security == ImapSecurity::None && !account.allowPlainLogin)
        return "the IMAP server " + account.host +
               " would get the password without TLS: choose SSL/TLS or STARTTLS, or allow a plain login";
    return {};
}

ImapSource::ImapSource(ImapAccount account) : m_account(std::move(account)) {
    // Checking here means fetch never opens a connection with an account that names no host or
    // would log in in clear.
    if (std::string problem = imapAccountProblem(m_account); !problem.empty()) throw Error(problem);
}

ImapSource::~ImapSource() = default;

// Only a label for display, "user@host"; it is not used to connect.
std::string ImapSource::account() const {
    return m_account.user + "@" + m_account.host;
}

// A UIDVALIDITY that differs from the stored one means the server renumbered the folder, so the
// stored afterUid no longer means anything and reading restarts from the first message.
MailboxSource::Batch ImapSource::fetch(std::uint32_t uidValidity, std::uint32_t afterUid) {
    Batch batch;
    // Names the step that failed for rethrowImapFailure: "connect to" until the connection exists,
    // then "read <folder> on".
    std::string doing = "connect to";
    try {
        ImapConnection connection(m_account);
        doing = "read " + m_account.folder + " on";
        auto folder = connection.folder(m_account.folder);
        // EXAMINE: the server changes no flag of a folder opened this way.
        folder->open(vmime::net::folder::MODE_READ_ONLY, true);
        auto imapFolder = vmime::dynamicCast<vmime::net::imap::IMAPFolder>(folder);
        // getUIDValidity exists only on vmime's IMAP folder; when the cast fails the batch reports
        // 0.
        batch.uidValidity = imapFolder ? static_cast<std::uint32_t>(imapFolder->getUIDValidity()) : 0;
        // Stored 7 and 120 with the server still at 7: from is 120 and the request is "121:*".
        // With the server at 9: from is 0 and the request is "1:*".
        const std::uint32_t from = batch.uidValidity == uidValidity ? afterUid : 0;
        // An empty folder is not asked for any UID range.
        if (folder->getMessageCount() > 0) {
            auto messages = folder->getMessages(vmime::net::messageSet::byUID(imapDecimal(from + 1), "*"));
            folder->fetchMessages(messages, vmime::net::fetchAttributes(vmime::net::fetchAttributes::UID |
                                                                        vmime::net::fetchAttributes::FULL_HEADER));
            for (const auto& message : messages) {
                const std::uint32_t uid = imapUidNumber(message->getUID());
                // Every fetched UID moves lastUid, reports or not, so the next call does not fetch
                // the same non-report messages again.
                batch.lastUid = std::max(batch.lastUid, uid);
                // "n:*" names the newest message even when its UID is below n.
                if (uid <= from) continue;
                // Only the header was fetched so far; messages that cannot be reports are dropped
                // before any body is downloaded.
                const std::vector<HeaderField> header = parseHeaderBlock(message->getHeader()->generate());
                if (!mayBeReport(header)) continue;
                FetchedMessage fetched;
                fetched.uid = uid;
                vmime::utility::outputStreamStringAdapter os(fetched.bytes);
                // The last argument asks for a peek, so reading the whole message does not set its
                // \Seen flag.
                message->extract(os, nullptr, 0, static_cast<std::size_t>(-1), true); // BODY.PEEK[]
                batch.messages.push_back(std::move(fetched));
            }
        }
        // With no newer message, lastUid stays at from, so the stored position never moves back.
        batch.lastUid = std::max(batch.lastUid, from);
        // false: the folder is closed without expunging anything.
        folder->close(false);
        connection.disconnect();
    } catch (const Error&) {
        throw;
    } catch (...) {
        rethrowImapFailure(m_account, doing);
    }
    return batch;
}

} // namespace quillory::mailbox
