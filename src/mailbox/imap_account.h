// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The IMAP account the program reads the user's own inbox through (bounces). Off until a host is set.

#include "text/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace quillory::app {
struct Settings;
}

namespace quillory::mailbox {

enum class ImapSecurity { None, Ssl, StartTls };

// "none", "ssl", "starttls"; and back (anything else gives nothing).
std::string_view imapSecurityWord(ImapSecurity security);
std::optional<ImapSecurity> imapSecurityFromWord(std::string_view word);
// The port a security usually takes: 993 for SSL/TLS, 143 otherwise.
int defaultImapPort(ImapSecurity security);

struct ImapAccount {
    std::string host;
    int port = 993;
    ImapSecurity security = ImapSecurity::Ssl;
    std::string user;
    // One of the two: a password, or an OAuth2 access token (XOAUTH2).
    std::string password;
    std::string accessToken;
    bool verifyCertificate = true;
    // Lets a password go to a server that offers no TLS (security none). Off: refused.
    bool allowPlainLogin = false;
    // Certificates trusted besides the system's (PEM); empty: the system's alone.
    std::string extraCaFile;
    int timeoutSeconds = 60;
    std::string folder = "INBOX";
};

// The account the settings file describes (no password yet); a mailbox without a user name of
// its own logs in with the SMTP login's, as the Mailbox page promises.
ImapAccount accountFromSettings(const app::Settings& settings, const std::string& smtpUser);

// The server refused the login itself (the password or the token), not a failure on the way to it.
class LoginRefused final : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// Why an account cannot be used as it is, in the words the user sees; empty when it can.
std::string imapAccountProblem(const ImapAccount& account);

} // namespace quillory::mailbox
