// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A real Dovecot whose oauth2 passdb asks an OAuth2 provider's token introspection whether an
// XOAUTH2 token is active (dovecot_test_server.sh with its INTROSPECTION_URL), beside the password
// login of DovecotServer. Test code only.

#include "dovecot_fixture.h"

#include <cstdlib>
#include <string>

namespace quillory::mailboxtest {

class OAuthDovecotServer {
public:
    // `maildir` must exist, and `dir`'s parents be readable by others (Dovecot reads as nobody).
    OAuthDovecotServer(const std::string& dir, const std::string& maildir, const std::string& introspectionUrl)
        : m_dir(dir) {
        imapsPort = freePort();
        int imapPort = freePort();
        while (imapPort == imapsPort)
            imapPort = freePort();
        const std::string script = shellQuoted(std::string(QUILLORY_MAILBOX_DIR) + "/dovecot_test_server.sh");
        started = std::system((script + " start " + shellQuoted(dir) + " " + shellQuoted(maildir) + " " +
                               std::to_string(imapPort) + " " + std::to_string(imapsPort) + " " + DovecotServer::user +
                               " " + shellQuoted(DovecotServer::password) + " " + shellQuoted(introspectionUrl))
                                  .c_str()) == 0;
        m_stop = script + " stop " + shellQuoted(dir);
    }
    ~OAuthDovecotServer() {
        if (started) (void)std::system(m_stop.c_str());
    }
    OAuthDovecotServer(const OAuthDovecotServer&) = delete;
    OAuthDovecotServer& operator=(const OAuthDovecotServer&) = delete;
    std::string certificate() const { return m_dir + "/cert.pem"; }

    bool started = false;
    int imapsPort = 0;

private:
    std::string m_dir;
    std::string m_stop;
};

} // namespace quillory::mailboxtest
