// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Starts oauth_test_server.py (a small OAuth2 provider and an SMTP server that accepts only
// AUTH XOAUTH2 with the provider's current tokens) for one test and stops it afterwards.
// Link quillory_smtp_fixture. Test code only: it uses POSIX process calls directly.

#include "send/oauth.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quillory::smtptest {

#ifndef QUILLORY_SMTP_DIR
#error "link the quillory_smtp_fixture target"
#endif

struct OAuthServerOptions {
    int tokenLifetimeSeconds = 3600;
    bool rotateRefreshTokens = false;
};

class OAuthTestServer {
public:
    static constexpr const char* clientId = "quillory-test";

    explicit OAuthTestServer(OAuthServerOptions options = {}) {
        char dirTemplate[] = "/tmp/quillory-oauth-XXXXXX";
        if (!mkdtemp(dirTemplate)) throw std::runtime_error("mkdtemp failed");
        m_dir = dirTemplate;
        std::vector<std::string> args = {
            "/usr/bin/python3", QUILLORY_SMTP_DIR "/oauth_test_server.py",   "--dir", m_dir.string(),
            "--token-lifetime", std::to_string(options.tokenLifetimeSeconds)};
        if (options.rotateRefreshTokens) args.push_back("--rotate");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        std::string line;
        char c;
        while (rc == 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        std::istringstream fields(line);
        std::string word;
        fields >> word >> m_smtpPort >> m_httpPort;
        if (word != "PORTS" || m_httpPort == 0) {
            stop();
            throw std::runtime_error("the OAuth2 test server did not start: \"" + line + "\"");
        }
    }
    ~OAuthTestServer() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    OAuthTestServer(const OAuthTestServer&) = delete;
    OAuthTestServer& operator=(const OAuthTestServer&) = delete;

    int smtpPort() const { return m_smtpPort; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_httpPort) + path; }
    send::OAuthEndpoints endpoints() const { return {url("/authorize"), url("/token"), url("/device"), "smtp"}; }
    send::OAuthLogin login(const std::string& user) const { return {endpoints(), clientId, {}, user}; }

    // What the test does behind the client's back: "revoke-refresh", "revoke-access", or
    // "slow-down" (the next poll for a device code is told to poll less often).
    void control(const std::string& action) const { send::postForm(url("/control"), {{"action", action}}, 10); }
    // The user enters the code at the verification page and approves.
    bool approve(const std::string& userCode, const std::string& user = "someone") const {
        return send::postForm(url("/verify"), {{"user_code", userCode}, {"user", user}}, 10).status == 200;
    }

    // One line per provider request ("POST /token refresh_token", "SMTP AUTH refused", ...).
    std::vector<std::string> requests() const { return lines("requests"); }
    // "/token SECRET" for each provider request that sent a client secret.
    std::vector<std::string> clientSecrets() const { return lines("client_secrets"); }
    // The user each accepted message was sent as.
    std::vector<std::string> messages() const { return lines("messages"); }
    // Every access and refresh token the provider issued.
    std::vector<std::string> tokens() const { return lines("tokens"); }
    int count(const std::string& request) const {
        const auto all = requests();
        return static_cast<int>(std::count(all.begin(), all.end(), request));
    }

private:
    std::vector<std::string> lines(const char* name) const {
        std::ifstream f(m_dir / name);
        std::vector<std::string> out;
        for (std::string line; std::getline(f, line);)
            out.push_back(line);
        return out;
    }
    void stop() {
        if (m_stdin >= 0) ::close(m_stdin);
        m_stdin = -1;
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

    std::filesystem::path m_dir;
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_smtpPort = 0;
    int m_httpPort = 0;
};

} // namespace quillory::smtptest
