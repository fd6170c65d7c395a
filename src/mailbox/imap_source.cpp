// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailbox/imap_source.h"

#include "app/settings.h"
#include "mailbox/bounce_reader.h"
#include "text/error.h"
#include "text/file_io.h"

#include <vmime/net/imap/IMAPFolder.hpp>
#include <vmime/platforms/posix/posixHandler.hpp>
#include <vmime/security/cert/defaultCertificateVerifier.hpp>
#include <vmime/security/sasl/XOAuth2SASLAuthenticator.hpp>
#include <vmime/security/sasl/defaultSASLAuthenticator.hpp>
#include <vmime/vmime.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace quillory::mailbox {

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

std::optional<ImapSecurity> imapSecurityFromWord(std::string_view word) {
    for (ImapSecurity s : {ImapSecurity::None, ImapSecurity::Ssl, ImapSecurity::StartTls})
        if (imapSecurityWord(s) == word) return s;
    return std::nullopt;
}

int defaultImapPort(ImapSecurity security) {
    return security == ImapSecurity::Ssl ? 993 : 143;
}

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
    case merge::Security::Tls:
        a.security = ImapSecurity::Ssl;
        break;
    }
    a.user = !settings.imapUser.empty() ? settings.imapUser : smtpUser;
    a.verifyCertificate = settings.imapVerifyCertificate;
    a.allowPlainLogin = settings.imapAllowPlainLogin;
    return a;
}

std::string imapAccountProblem(const ImapAccount& account) {
    if (account.host.empty()) return "no IMAP server is set";
    if (account.user.empty()) return "no IMAP user name is set";
    if (account.password.empty() && account.accessToken.empty()) return "no IMAP password or sign-in is set";
    if (account.security == ImapSecurity::None && !account.allowPlainLogin)
        return "the IMAP server " + account.host +
               " would get the password without TLS: choose SSL/TLS or STARTTLS, or allow a plain login";
    return {};
}

namespace {

struct Platform {
    Platform() { vmime::platform::setHandler<vmime::platforms::posix::posixHandler>(); }
};

void usePlatform() {
    static Platform platform;
}

class Deadline final : public vmime::net::timeoutHandler {
public:
    explicit Deadline(int seconds) : m_limit(seconds) { resetTimeOut(); }
    bool isTimeOut() override { return std::chrono::steady_clock::now() - m_start > m_limit; }
    void resetTimeOut() override { m_start = std::chrono::steady_clock::now(); }
    bool handleTimeOut() override { return false; }

private:
    std::chrono::seconds m_limit;
    std::chrono::steady_clock::time_point m_start;
};

class DeadlineFactory final : public vmime::net::timeoutHandlerFactory {
public:
    explicit DeadlineFactory(int seconds) : m_seconds(seconds) {}
    vmime::shared_ptr<vmime::net::timeoutHandler> create() override { return vmime::make_shared<Deadline>(m_seconds); }

private:
    int m_seconds;
};

// One password, one try: a server that refused it would refuse it through every other
// mechanism too, and counts each refusal against the user (Dovecot doubles its delay).
class OneMechanism final : public vmime::security::sasl::defaultSASLAuthenticator {
public:
    const std::vector<vmime::shared_ptr<vmime::security::sasl::SASLMechanism>>
    getAcceptableMechanisms(const std::vector<vmime::shared_ptr<vmime::security::sasl::SASLMechanism>>& available,
                            vmime::shared_ptr<vmime::security::sasl::SASLMechanism> suggested) const override {
        auto all = defaultSASLAuthenticator::getAcceptableMechanisms(available, suggested);
        if (all.size() > 1) all.resize(1);
        return all;
    }
};

// Any certificate: the user said so (--no-verify).
class TrustAll final : public vmime::security::cert::certificateVerifier {
public:
    void verify(vmime::shared_ptr<vmime::security::cert::certificateChain>, const vmime::string&) override {}
};

void addCertificates(std::vector<vmime::shared_ptr<vmime::security::cert::X509Certificate>>& out,
                     const std::string& pem) {
    static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view end = "-----END CERTIFICATE-----";
    std::size_t pos = 0;
    while ((pos = pem.find(begin, pos)) != std::string::npos) {
        const std::size_t stop = pem.find(end, pos);
        if (stop == std::string::npos) break;
        const std::string one = pem.substr(pos, stop + end.size() - pos) + "\n";
        pos = stop + end.size();
        if (auto cert = vmime::security::cert::X509Certificate::import(
                reinterpret_cast<const vmime::byte_t*>(one.data()), one.size()))
            out.push_back(cert);
    }
}

vmime::shared_ptr<vmime::security::cert::certificateVerifier> verifierFor(const ImapAccount& account) {
    if (!account.verifyCertificate) return vmime::make_shared<TrustAll>();
    std::vector<vmime::shared_ptr<vmime::security::cert::X509Certificate>> roots;
    for (const char* bundle : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"})
        if (text::fileExists(bundle)) {
            addCertificates(roots, text::readFile(bundle));
            break;
        }
    if (!account.extraCaFile.empty()) addCertificates(roots, text::readFile(account.extraCaFile));
    auto verifier = vmime::make_shared<vmime::security::cert::defaultCertificateVerifier>();
    verifier->setX509RootCAs(roots);
    return verifier;
}

std::string decimal(std::uint64_t value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, ec == std::errc() ? end : digits);
}

std::uint32_t uidNumber(const vmime::net::message::uid& uid) {
    const std::string text = static_cast<vmime::string>(uid);
    std::uint32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

} // namespace

ImapSource::ImapSource(ImapAccount account) : m_account(std::move(account)) {
    if (std::string problem = imapAccountProblem(m_account); !problem.empty()) throw Error(problem);
}

ImapSource::~ImapSource() = default;

std::string ImapSource::account() const {
    return m_account.user + "@" + m_account.host;
}

MailboxSource::Batch ImapSource::fetch(std::uint32_t uidValidity, std::uint32_t afterUid) {
    usePlatform();
    const bool ssl = m_account.security == ImapSecurity::Ssl;
    const std::string protocol = ssl ? "imaps" : "imap";
    Batch batch;
    std::string stage = "connect to";
    try {
        auto session = vmime::net::session::create();
        vmime::shared_ptr<vmime::security::authenticator> auth = vmime::make_shared<OneMechanism>();
        if (!m_account.accessToken.empty())
            auth = vmime::make_shared<vmime::security::sasl::XOAuth2SASLAuthenticator>(
                vmime::security::sasl::XOAuth2SASLAuthenticator::MODE_EXCLUSIVE);
        vmime::utility::url url(protocol, m_account.host, m_account.port);
        auto store = session->getStore(url, auth);
        store->setProperty("connection.tls", m_account.security != ImapSecurity::Ssl);
        // STARTTLS asked for is STARTTLS or nothing; a plain login allowed takes it when offered.
        store->setProperty("connection.tls.required", m_account.security == ImapSecurity::StartTls);
        store->setProperty("options.sasl", true);
        // No LOGIN command after a refused SASL login: it would be a second try of the same password.
        store->setProperty("options.sasl.fallback", false);
        store->setProperty("auth.username", m_account.user);
        store->setProperty("auth.password", m_account.accessToken.empty() ? m_account.password : m_account.accessToken);
        store->setCertificateVerifier(verifierFor(m_account));
        store->setTimeoutHandlerFactory(vmime::make_shared<DeadlineFactory>(m_account.timeoutSeconds));
        store->connect();

        stage = "read " + m_account.folder + " on";
        auto folder = store->getFolder(vmime::net::folder::path(vmime::net::folder::path::component(m_account.folder)));
        // EXAMINE: the server changes no flag of a folder opened this way.
        folder->open(vmime::net::folder::MODE_READ_ONLY, true);
        auto imapFolder = vmime::dynamicCast<vmime::net::imap::IMAPFolder>(folder);
        batch.uidValidity = imapFolder ? static_cast<std::uint32_t>(imapFolder->getUIDValidity()) : 0;
        const std::uint32_t from = batch.uidValidity == uidValidity ? afterUid : 0;
        if (folder->getMessageCount() > 0) {
            auto messages = folder->getMessages(vmime::net::messageSet::byUID(decimal(from + 1), "*"));
            folder->fetchMessages(messages, vmime::net::fetchAttributes(vmime::net::fetchAttributes::UID |
                                                                        vmime::net::fetchAttributes::FULL_HEADER));
            for (const auto& message : messages) {
                const std::uint32_t uid = uidNumber(message->getUID());
                batch.lastUid = std::max(batch.lastUid, uid);
                // "n:*" names the newest message even when its UID is below n.
                if (uid <= from) continue;
                const std::vector<HeaderField> header = parseHeaderBlock(message->getHeader()->generate());
                if (!mayBeReport(header)) continue;
                FetchedMessage fetched;
                fetched.uid = uid;
                vmime::utility::outputStreamStringAdapter os(fetched.bytes);
                message->extract(os, nullptr, 0, static_cast<std::size_t>(-1), true); // BODY.PEEK[]
                batch.messages.push_back(std::move(fetched));
            }
        }
        batch.lastUid = std::max(batch.lastUid, from);
        folder->close(false);
        store->disconnect();
    } catch (const vmime::exceptions::authentication_error& e) {
        throw NetworkError("the IMAP server " + m_account.host + " refused the login of " + m_account.user + ": " +
                           e.response());
    } catch (const vmime::security::cert::certificateException& e) {
        throw NetworkError("the certificate of the IMAP server " + m_account.host + " cannot be trusted: " + e.what());
    } catch (const vmime::exception& e) {
        std::string why = e.what();
        if (const auto* command = dynamic_cast<const vmime::exceptions::command_error*>(&e))
            why += ": " + command->response();
        throw NetworkError("cannot " + stage + " the IMAP server " + m_account.host + ": " + why);
    } catch (const std::exception& e) {
        throw NetworkError("cannot " + stage + " the IMAP server " + m_account.host + ": " + e.what());
    }
    return batch;
}

} // namespace quillory::mailbox
