// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailbox/imap_connection.h"

#include "text/error.h"
#include "text/file_io.h"

#include <vmime/platforms/posix/posixHandler.hpp>
#include <vmime/security/cert/defaultCertificateVerifier.hpp>
#include <vmime/security/sasl/SASLMechanismFactory.hpp>
#include <vmime/security/sasl/XOAuth2SASLAuthenticator.hpp>
#include <vmime/security/sasl/XOAuth2SASLMechanism.hpp>
#include <vmime/security/sasl/defaultSASLAuthenticator.hpp>

#include <charconv>
#include <chrono>

namespace quillory::mailbox {

namespace {

// Constructing this installs the POSIX platform handler and makes sure XOAUTH2 is registered. It
// is only constructed through usePlatform's static, so that work runs once per process.
struct Platform {
    Platform() {
        vmime::platform::setHandler<vmime::platforms::posix::posixHandler>();
        // Debian's vmime ships the XOAUTH2 mechanism without registering it: without this, every
        // token login fails with "No SASL mechanism available".
        auto factory = vmime::security::sasl::SASLMechanismFactory::getInstance();
        // The check leaves an XOAUTH2 entry that the vmime build already registers in place rather
        // than registering a second one.
        if (!factory->isMechanismSupported("XOAUTH2"))
            factory->registerMechanism<vmime::security::sasl::XOAuth2SASLMechanism>("XOAUTH2");
    }
};

// Every connection calls this before it creates a vmime session. The function-local static runs
// Platform's constructor on the first call only, and C++ makes that first initialisation
// thread-safe.
void usePlatform() {
    static Platform platform;
}

// The time counts from construction or the last resetTimeOut. Example: with 60 seconds, a server
// that has been silent for 61 seconds since the last reset makes isTimeOut true. handleTimeOut
// then returns false, so vmime gives up instead of waiting longer.
class Deadline final : public vmime::net::timeoutHandler {
public:
    explicit Deadline(int seconds) : m_limit(seconds) { resetTimeOut(); }
    // The comparison is strictly greater: exactly the limit is not yet a timeout.
    bool isTimeOut() override { return std::chrono::steady_clock::now() - m_start > m_limit; }
    void resetTimeOut() override { m_start = std::chrono::steady_clock::now(); }
    bool handleTimeOut() override { return false; }

private:
    std::chrono::seconds m_limit;
    std::chrono::steady_clock::time_point m_start;
};

// Each create gives a fresh Deadline with its own start time, so separate waits never share one
// clock.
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
    // Keeps only the first of the mechanisms the default authenticator accepts, so no second
    // mechanism is tried after a refusal. An empty list, or one with a single entry, passes
    // through unchanged.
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
    // An empty verify throws nothing, so every chain is accepted.
    void verify(vmime::shared_ptr<vmime::security::cert::certificateChain>, const vmime::string&) override {}
};

// Each BEGIN…END block is copied with a newline after it and imported on its own. Blocks that
// import to nothing are skipped, text between blocks is ignored, and a BEGIN with no END after it
// stops the scan.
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
    // Only the first bundle that exists is read, because of the break. With neither bundle and no
    // extra file, the verifier gets an empty root list.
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

} // namespace

// 24 characters is more than the 20 digits of the largest 64-bit value, so to_chars cannot run out
// of room. Example: 4294967296 gives "4294967296". If it failed, the result would be an empty
// string.
std::string imapDecimal(std::uint64_t value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, ec == std::errc() ? end : digits);
}

// from_chars stops at the first non-digit, so "123x" gives 123. Text that starts with no digit, or
// is too large for 32 bits, leaves value at 0.
std::uint32_t imapUidNumber(const vmime::net::message::uid& uid) {
    const std::string text = static_cast<vmime::string>(uid);
    std::uint32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

ImapConnection::ImapConnection(const ImapAccount& account) : m_account(account) {
    // An unusable account throws its problem as Error before any network work is started, outside
    // the try.
    if (std::string problem = imapAccountProblem(m_account); !problem.empty()) throw Error(problem);
    usePlatform();
    // Only Ssl connects with implicit TLS (imaps). None and StartTls both start with plain imap.
    const bool ssl = m_account.security == ImapSecurity::Ssl;
    try {
        m_session = vmime::net::session::create();
        // A password uses OneMechanism. An access token replaces it with the XOAUTH2 authenticator
        // in exclusive mode.
        vmime::shared_ptr<vmime::security::authenticator> auth = vmime::make_shared<OneMechanism>();
        if (!m_account.accessToken.empty())
            auth = vmime::make_shared<vmime::security::sasl::XOAuth2SASLAuthenticator>(
                vmime::security::sasl::XOAuth2SASLAuthenticator::MODE_EXCLUSIVE);
        vmime::utility::url url(ssl ? "imaps" : "imap", m_account.host, m_account.port);
        m_store = m_session->getStore(url, auth);
        // connection.tls is true for None and StartTls, which upgrade a plain connection, and
        // false for Ssl, whose socket is TLS already.
        m_store->setProperty("connection.tls", !ssl);
        // STARTTLS asked for is STARTTLS or nothing; a plain login allowed takes it when offered.
        m_store->setProperty("connection.tls.required", m_account.security == ImapSecurity::StartTls);
        m_store->setProperty("options.sasl", true);
        // No LOGIN command after a refused SASL login: it would be a second try of the same password.
        m_store->setProperty("options.sasl.fallback", false);
        m_store->setProperty("auth.username", m_account.user);
        // XOAUTH2 reads the token from its own property.
        if (m_account.accessToken.empty())
            m_store->setProperty("auth.password", m_account.password);
        else
            m_store->setProperty("auth.accesstoken", m_account.accessToken);
        m_store->setCertificateVerifier(verifierFor(m_account));
        m_store->setTimeoutHandlerFactory(vmime::make_shared<DeadlineFactory>(m_account.timeoutSeconds));
        // connect comes last because it reads all of the properties, the verifier and the timeout
        // factory set above. Any failure in this block is turned into LoginRefused or
        // NetworkError.
        m_store->connect();
    } catch (...) {
        rethrowImapFailure(m_account, "connect to");
    }
}

ImapConnection::~ImapConnection() {
    try {
        // A destructor must not throw, so errors here are swallowed.
        if (m_store && m_store->isConnected()) m_store->disconnect();
    } catch (...) {
        // Logging out is a courtesy; the connection closes with the store either way.
    }
}

vmime::shared_ptr<vmime::net::folder> ImapConnection::folder(const std::string& name) const {
    // The whole name becomes a single path component. "Lists/Bounces" is not split into two
    // folders.
    return m_store->getFolder(vmime::net::folder::path(vmime::net::folder::path::component(name)));
}

void ImapConnection::disconnect() {
    try {
        if (m_store && m_store->isConnected()) m_store->disconnect();
    } catch (...) {
        // Unlike the destructor, an explicit disconnect reports a failure to its caller.
        rethrowImapFailure(m_account, "log out of");
    }
}

// Must be called from inside a catch block, because the bare throw rethrows the exception being
// handled. Errors that are already Error pass through unchanged. The specific vmime exceptions are
// caught before vmime::exception so they keep their own messages. Exceptions of any other type
// propagate untouched.
void rethrowImapFailure(const ImapAccount& account, const std::string& doing) {
    try {
        throw;
    } catch (const Error&) {
        throw;
    } catch (const vmime::exceptions::authentication_error& e) {
        throw LoginRefused("the IMAP server " + account.host + " refused the login of " + account.user + ": " +
                           e.response());
    } catch (const vmime::security::cert::certificateException& e) {
        throw NetworkError("the certificate of the IMAP server " + account.host + " cannot be trusted: " + e.what());
    } catch (const vmime::exception& e) {
        std::string why = e.what();
        // A command_error also carries the server's response, which is appended to the message.
        if (const auto* command = dynamic_cast<const vmime::exceptions::command_error*>(&e))
            why += ": " + command->response();
        throw NetworkError("cannot " + doing + " the IMAP server " + account.host + ": " + why);
    } catch (const std::exception& e) {
        throw NetworkError("cannot " + doing + " the IMAP server " + account.host + ": " + e.what());
    }
}

} // namespace quillory::mailbox
