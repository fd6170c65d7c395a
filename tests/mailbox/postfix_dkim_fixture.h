// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A Postfix of the test's own whose OpenDKIM signs for selftest.test and verifies again on the way
// in (postfix_dkim_server.sh), delivering into one maildir. Test code only; needs root.

#include "dovecot_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace quillory::mailboxtest {

class SigningPostfix {
public:
    static constexpr const char* domain = "selftest.test";

    explicit SigningPostfix(std::string root) : m_root(std::move(root)) {
        // The submission port, the inner port and the two milters', all different.
        std::vector<int> ports;
        while (ports.size() < 4)
            if (const int p = freePort(); p != 0 && std::find(ports.begin(), ports.end(), p) == ports.end())
                ports.push_back(p);
        port = ports[0];
        const int rc = std::system((script() + " start " + shellQuoted(m_root) + " " + std::to_string(ports[0]) + " " +
                                    std::to_string(ports[1]) + " " + std::to_string(ports[2]) + " " +
                                    std::to_string(ports[3]) + " " + domain)
                                       .c_str());
        status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    ~SigningPostfix() { (void)std::system((script() + " stop " + shellQuoted(m_root)).c_str()); }
    SigningPostfix(const SigningPostfix&) = delete;
    SigningPostfix& operator=(const SigningPostfix&) = delete;

    // The signer starts again with OpenDKIM's SignHeaders list.
    bool signHeaders(const std::string& list) const {
        return std::system((script() + " sign-headers " + shellQuoted(m_root) + " " + shellQuoted(list)).c_str()) == 0;
    }
    std::string maildir() const { return m_root + "/mail/Maildir"; }

    int status = -1; // 0 running, 77 cannot run here
    int port = 0;    // submission, STARTTLS with a self-signed certificate

private:
    static std::string script() { return shellQuoted(std::string(QUILLORY_MAILBOX_DIR) + "/postfix_dkim_server.sh"); }
    std::string m_root;
};

inline constexpr const char* signingPostfixSkip =
    "Postfix with OpenDKIM cannot run here (it needs root and the postfix, opendkim and opendkim-tools packages)";

} // namespace quillory::mailboxtest
