// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A real Dovecot for one test (dovecot_test_server.sh), serving a maildir the test fills, and
// the maildir's messages with their flags as the files' names hold them. Test code only.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace quillory::mailboxtest {

// A loopback port nobody listens on now.
inline int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        if (s >= 0) ::close(s);
        return 0;
    }
    ::close(s);
    return ntohs(a.sin_port);
}

inline bool dovecotInstalled() {
    return std::filesystem::exists("/usr/sbin/dovecot");
}

inline std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class DovecotServer {
public:
    static constexpr const char* user = "alice";
    static constexpr const char* password = "pass word";

    // `maildir` must exist; Dovecot reads it as its owner.
    DovecotServer(std::string dir, std::string maildir) : m_dir(std::move(dir)), m_maildir(std::move(maildir)) {
        imapPort = freePort();
        imapsPort = freePort();
        while (imapsPort == imapPort)
            imapsPort = freePort();
        const std::string command = shellQuoted(std::string(QUILLORY_MAILBOX_DIR) + "/dovecot_test_server.sh") +
                                    " start " + shellQuoted(m_dir) + " " + shellQuoted(m_maildir) + " " +
                                    std::to_string(imapPort) + " " + std::to_string(imapsPort) + " " + user + " " +
                                    shellQuoted(password);
        started = std::system(command.c_str()) == 0;
    }
    ~DovecotServer() { stop(); }
    void stop() {
        if (!started) return;
        const std::string command =
            shellQuoted(std::string(QUILLORY_MAILBOX_DIR) + "/dovecot_test_server.sh") + " stop " + shellQuoted(m_dir);
        (void)std::system(command.c_str());
        started = false;
    }
    std::string certificate() const { return m_dir + "/cert.pem"; }

    bool started = false;
    int imapPort = 0;
    int imapsPort = 0;

private:
    std::string m_dir;
    std::string m_maildir;
};

// Every message file of a maildir by its name, flags included ("1.host:2,S"), with its bytes:
// a flag set, a message moved or removed changes it.
inline std::map<std::string, std::string> maildirFiles(const std::string& maildir) {
    std::map<std::string, std::string> out;
    for (const char* sub : {"cur", "new"}) {
        const std::filesystem::path dir = std::filesystem::path(maildir) / sub;
        if (!std::filesystem::exists(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            out[std::string(sub) + "/" + entry.path().filename().string()] =
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return out;
}

} // namespace quillory::mailboxtest
