// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/smtp_client.h"

#include "send/socket_probe.h"
#include "text/code_page.h"
#include "text/error.h"

#include <curl/curl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace quillory::send {
namespace {

// Replies, extension names and host names are ASCII; <cctype> would follow the user's locale,
// and a Latin-1 one counts "é" as a letter.
constexpr bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool isAsciiAlnum(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isAsciiHexDigit(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// libcurl wants its global set-up done once, before the first handle, on one thread.
void initialiseCurlOnce() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) throw NetworkError(std::string("cannot start libcurl: ") + curl_easy_strerror(result));
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

bool hasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

void check(CURLcode rc) {
    if (rc != CURLE_OK) throw NetworkError(std::string("cannot set up the SMTP transfer: ") + curl_easy_strerror(rc));
}

curl_socket_t toCurl(SmtpClient::SocketHandle s) {
    return static_cast<curl_socket_t>(s);
}
SmtpClient::SocketHandle fromCurl(curl_socket_t s) {
    return static_cast<SmtpClient::SocketHandle>(s);
}

bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isIpv4(std::string_view s) {
    int parts = 0;
    for (;;) {
        const std::size_t dot = s.find('.');
        const std::string_view part = s.substr(0, dot);
        if (!isDigits(part) || part.size() > 3 || (part.size() == 3 && part > "255")) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// RFC 4291 text: eight groups of 1 to 4 hex digits, "::" once for a run of zero groups, and the
// last two groups may be written as an IPv4 address.
bool isIpv6(std::string_view s) {
    const std::size_t gap = s.find("::");
    if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) return false;
    const auto countGroups = [](std::string_view part, bool mayEndInIpv4, int& groups) {
        if (part.empty()) return true;
        for (;;) {
            const std::size_t colon = part.find(':');
            const std::string_view group = part.substr(0, colon);
            if (colon == std::string_view::npos && mayEndInIpv4 && group.find('.') != std::string_view::npos) {
                if (!isIpv4(group)) return false;
                groups += 2;
                return true;
            }
            if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), isAsciiHexDigit))
                return false;
            ++groups;
            if (colon == std::string_view::npos) return true;
            part.remove_prefix(colon + 1);
        }
    };
    int groups = 0;
    if (gap == std::string_view::npos) return countGroups(s, true, groups) && groups == 8;
    return countGroups(s.substr(0, gap), false, groups) && countGroups(s.substr(gap + 2), true, groups) && groups < 8;
}

bool isDomainName(std::string_view s) {
    if (s.size() > 253 || s.find('.') == std::string_view::npos) return false;
    std::string_view last;
    for (;;) {
        const std::size_t dot = s.find('.');
        const std::string_view label = s.substr(0, dot);
        const auto letDig = isAsciiAlnum;
        if (label.empty() || label.size() > 63 || !letDig(label.front()) || !letDig(label.back()) ||
            !std::all_of(label.begin(), label.end(), [&](char c) { return letDig(c) || c == '-'; }))
            return false;
        last = label;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    // No top-level domain is a number: "127.0.0.1" is an address that lost its brackets.
    return !isDigits(last);
}

} // namespace

bool isValidEhloName(std::string_view name) {
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        const std::string_view inside = name.substr(1, name.size() - 2);
        constexpr std::string_view tag = "ipv6:";
        if (inside.size() > tag.size() && text::startsWithAsciiCaseInsensitive(inside, tag))
            return isIpv6(inside.substr(tag.size()));
        return isIpv4(inside);
    }
    return isDomainName(name);
}

std::string invalidEhloNameMessage(std::string_view name, std::string_view where) {
    return std::string(where) + " \"" + std::string(name) +
           "\" is neither a domain name with a dot (such as mail.example.org) nor an address literal (such as "
           "[192.0.2.1] or [IPv6:2001:db8::1])";
}

struct CurlCallbacks {
    // libcurl hands every server reply line to the header callback. Replies are kept whole
    // (multi-line replies joined) so that an error can carry exactly what the server said.
    static std::size_t onReplyLine(char* data, std::size_t size, std::size_t count, void* self) {
        auto* client = static_cast<SmtpClient*>(self);
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        if (!client->m_partialReply.empty()) client->m_partialReply += ' ';
        client->m_partialReply += line;
        bool last = line.size() < 4 || line[3] != '-';
        // Whatever the server says after a TLS start came through TLS: the handshake is over.
        client->m_handshakeDeadline = {};
        // EHLO lists the extensions, "250-AUTH PLAIN LOGIN" among them when a login is possible.
        if (line.size() >= 8 && line.substr(0, 3) == "250") {
            if (extensionIs(line, "AUTH") && (line.size() == 8 || line[8] == ' ' || line[8] == '=')) {
                client->m_loginOffered = true;
                client->m_replyOffersLogin = true;
                std::string mechanisms(line.substr(8));
                for (char& ch : mechanisms)
                    ch = text::asciiUpper(ch);
                if ((" " + mechanisms + " ").find(" XOAUTH2 ") != std::string::npos) client->m_xoauth2Offered = true;
            }
            if (offers(line, "STARTTLS")) client->m_replyOffersStartTls = true;
            if (offers(line, "SMTPUTF8")) client->m_replyOffersSmtpUtf8 = true;
            if (offers(line, "PIPELINING")) client->m_replyOffersPipelining = true;
            if (offers(line, "SIZE")) client->m_replyOffersSize = true;
        }
        if (last) {
            client->m_lastReply = std::move(client->m_partialReply);
            client->m_partialReply.clear();
            if (!client->m_lastReply.empty() && (client->m_lastReply[0] == '4' || client->m_lastReply[0] == '5'))
                client->m_lastErrorReply = client->m_lastReply;
            // The last EHLO of a connection (the one after STARTTLS) says what it takes.
            if (client->m_stage == SmtpClient::Stage::Ehlo && line.substr(0, 1) == "2") {
                client->m_smtpUtf8Offered = client->m_replyOffersSmtpUtf8;
                client->m_pipeliningOffered = client->m_replyOffersPipelining;
                client->m_sizeOffered = client->m_replyOffersSize;
            }
            client->m_replyOffersSmtpUtf8 = false;
            client->m_replyOffersPipelining = false;
            client->m_replyOffersSize = false;
            const bool offersStartTls = client->m_replyOffersStartTls;
            const bool offersLogin = client->m_replyOffersLogin;
            client->m_replyOffersStartTls = false;
            client->m_replyOffersLogin = false;
            int code = 0;
            if (line.size() >= 3 && isAsciiDigit(line[0]) && isAsciiDigit(line[1]) && isAsciiDigit(line[2]))
                code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
            // A short count makes libcurl end the transfer before its next command.
            if (!client->onReply(code, offersStartTls, offersLogin)) return 0;
        }
        return size * count;
    }

    static bool extensionIs(std::string_view line, std::string_view keyword) {
        if (line.size() < 4 + keyword.size()) return false;
        for (std::size_t i = 0; i < keyword.size(); ++i)
            if (text::asciiUpper(line[4 + i]) != keyword[i]) return false;
        return true;
    }

    // An EHLO line naming the extension, alone or with parameters ("250-SIZE 10240000").
    static bool offers(std::string_view line, std::string_view keyword) {
        return extensionIs(line, keyword) && (line.size() == 4 + keyword.size() || line[4 + keyword.size()] == ' ');
    }

    // The TCP connection is made here rather than by libcurl, whose connect time-out would
    // also cover the greeting and EHLO.
    static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
        auto* client = static_cast<SmtpClient*>(self);
        if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
        // A server that was found to want another security mode, or never greeted, is not
        // tried again at its next address: each would fail the same way, slowly.
        if (!client->m_refusal.empty() || client->m_greetingFailed) return CURL_SOCKET_BAD;
        curl_socket_t s = openConnectedSocket(*address, client->m_connectTimeoutMs, client->m_socketFailure);
        if (s == CURL_SOCKET_BAD) return s;
        client->m_peer = std::make_unique<PeerAddress>(copyAddress(*address));
        client->m_socket = fromCurl(s);
        client->m_stage = SmtpClient::Stage::Greeting;
        client->m_tlsInUse = client->m_security == Security::Tls;
        client->m_handshakeDeadline = {};
        if (client->m_tlsInUse) client->m_handshakeDeadline = client->handshakeDeadline();
        // The local address the system chose is the one to greet with from now on.
        if (client->m_ehloOverride.empty() && client->m_autoEhloIsLiteral) {
            const std::string literal = localAddressLiteral(s);
            if (!literal.empty()) client->m_autoEhloName = literal;
        }
        if (!client->m_tlsInUse && !client->awaitGreeting(fromCurl(s))) {
            closeSocket(s);
            client->m_socket = fromCurl(CURL_SOCKET_BAD);
            return CURL_SOCKET_BAD;
        }
        return s;
    }

    // Called now and then while libcurl opens a connection.
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* client = static_cast<SmtpClient*>(self);
        if (client->m_abandoned && client->m_abandoned->load()) return 1;
        const auto now = std::chrono::steady_clock::now();
        // libcurl bounds a TLS handshake only by the time for the whole opening of the
        // connection; this bounds it by its own.
        if (client->m_handshakeDeadline != std::chrono::steady_clock::time_point{} &&
            now >= client->m_handshakeDeadline) {
            curl_off_t handshakeDone = 0;
            curl_easy_getinfo(client->m_curl.get(), CURLINFO_APPCONNECT_TIME_T, &handshakeDone);
            client->m_handshakeDeadline = {};
            if (handshakeDone <= 0) {
                client->m_handshakeTimedOut = true;
                return 1;
            }
        }
        return 0;
    }

    static int onSocketOptions(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

    static int onCloseSocket(void* self, curl_socket_t s) {
        auto* client = static_cast<SmtpClient*>(self);
        if (fromCurl(s) == client->m_socket) client->m_socket = fromCurl(CURL_SOCKET_BAD);
        return closeSocket(s);
    }
};

void SmtpClient::CurlDeleter::operator()(void* handle) const {
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

MessageTime SmtpClient::systemTime() {
    auto now = std::chrono::system_clock::now();
    return MessageTime{now, localUtcOffsetMinutes(now)};
}

SmtpClient::SmtpClient(Clock clock)
    : m_clock(std::move(clock)), m_socket(fromCurl(CURL_SOCKET_BAD)), m_errorBuffer(CURL_ERROR_SIZE + 1, '\0') {
    initialiseCurlOnce();
    m_curl.reset(curl_easy_init());
    if (!m_curl) throw NetworkError("cannot create an SMTP session");
    CURL* curl = m_curl.get();
    check(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, m_errorBuffer.data()));
    check(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CurlCallbacks::onReplyLine));
    check(curl_easy_setopt(curl, CURLOPT_HEADERDATA, this));
    check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discardBody));
    // One server, one connection: a connection to a host no longer configured is closed
    // rather than kept in the cache.
    check(curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L));
    // A server that stops reading the message would otherwise hold the upload for ever.
    check(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
    check(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CurlCallbacks::onProgress));
    check(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this));
    check(curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &CurlCallbacks::onOpenSocket));
    check(curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this));
    check(curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &CurlCallbacks::onSocketOptions));
    check(curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &CurlCallbacks::onCloseSocket));
    check(curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this));
    // libcurl opens and secures the connection and logs in (its replies still come through
    // onReplyLine); the mail transactions on it are ours, so that commands can be pipelined and
    // a message goes out in a few large writes.
    check(curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L));
}

SmtpClient::~SmtpClient() {
    // libcurl would say QUIT and wait for the answer, as long as the server cares to take;
    // a stalled server must not hold the program at exit.
    abandonConnection(isConnected());
    m_curl.reset(); // while the members its callbacks use are still alive
}

void SmtpClient::setHost(std::string host) {
    if (host != m_host) abandonConnection(isConnected());
    // Another server may be reached from another local address.
    if (host != m_host && m_autoEhloIsLiteral) m_autoEhloName.clear();
    m_host = std::move(host);
}

void SmtpClient::setPort(int port) {
    if (port != m_port) abandonConnection(isConnected());
    m_port = port;
}

void SmtpClient::setSecurity(Security security) {
    if (security != m_security) abandonConnection(isConnected());
    m_security = security;
}

void SmtpClient::setUserName(std::string userName) {
    if (userName != m_userName) abandonConnection(isConnected());
    m_userName = std::move(userName);
}

void SmtpClient::setPassword(std::string password) {
    if (password != m_password) abandonConnection(isConnected());
    m_password = std::move(password);
}

void SmtpClient::setBearerSource(std::shared_ptr<BearerSource> source) {
    if (source != m_bearerSource) abandonConnection(isConnected());
    m_bearerSource = std::move(source);
}

void SmtpClient::setVerifyCertificate(bool verify) {
    if (verify != m_verifyCertificate) abandonConnection(isConnected());
    m_verifyCertificate = verify;
}

void SmtpClient::setAllowPlainLogin(bool allow) {
    if (allow != m_allowPlainLogin) abandonConnection(isConnected());
    m_allowPlainLogin = allow;
}

void SmtpClient::setEhloName(std::string name) {
    if (name != m_ehloOverride) abandonConnection(isConnected());
    m_ehloOverride = std::move(name);
}

void SmtpClient::abandonConnection(bool sayGoodbye) {
    if (m_socket != fromCurl(CURL_SOCKET_BAD)) {
        // A plain-text QUIT would break into a TLS session; inside it the goodbye goes through
        // libcurl, on a connection it has handed over, without waiting for the answer.
        if (sayGoodbye && m_tlsInUse && m_connected) {
            std::size_t sent = 0;
            curl_easy_send(m_curl.get(), "QUIT\r\n", 6, &sent);
        }
        send::abandonConnection(toCurl(m_socket), sayGoodbye && !m_tlsInUse);
    }
    m_connected = false;
}

std::string SmtpClient::effectiveEhloName() {
    if (!m_ehloOverride.empty()) return m_ehloOverride;
    if (m_autoEhloName.empty()) {
        m_autoEhloName = systemDomainName();
        // A machine named against the rules (an underscore, say) greets with its address instead.
        if (!isValidEhloName(m_autoEhloName)) m_autoEhloName.clear();
        m_autoEhloIsLiteral = m_autoEhloName.empty();
        if (m_autoEhloIsLiteral) m_autoEhloName = localAddressLiteralToward(m_host, m_port);
        // The host could not be looked up here; the connection, if libcurl makes one, puts
        // its real local address in place for every later one.
        if (m_autoEhloName.empty()) m_autoEhloName = "[127.0.0.1]";
    }
    return m_autoEhloName;
}

std::string SmtpClient::url() {
    std::string host = m_host;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]"; // IPv6 literal
    // libcurl takes the EHLO name from the URL's path, decoded.
    const std::string ehlo = effectiveEhloName();
    static const char hex[] = "0123456789ABCDEF";
    std::string path;
    // A name the server would refuse at RCPT, after the login, is refused before connecting.
    if (!isValidEhloName(ehlo)) throw Error(invalidEhloNameMessage(ehlo, "the EHLO name"));
    for (char c : ehlo) {
        const auto b = static_cast<unsigned char>(c);
        if (isAsciiAlnum(c) || c == '-' || c == '.') {
            path += c;
        } else {
            path += '%';
            path += hex[b >> 4];
            path += hex[b & 0xF];
        }
    }
    return (m_security == Security::Tls ? "smtps://" : "smtp://") + host + ":" + std::to_string(m_port) + "/" + path;
}

std::chrono::steady_clock::time_point SmtpClient::handshakeDeadline() const {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(m_connectTimeoutMs + handshakeSlackMs);
}

bool SmtpClient::onReply(int code, bool offersStartTls, bool offersLogin) {
    switch (m_stage) {
    case Stage::Reused:
    case Stage::Open:
        return true;
    case Stage::Greeting:
        m_smtpUtf8Offered = false;
        m_pipeliningOffered = false;
        m_sizeOffered = false;
        m_stage = code == 220 ? Stage::Ehlo : Stage::Open;
        return true;
    case Stage::Ehlo:
        if (code / 100 != 2) return true; // EHLO refused: HELO follows, with no extensions and no login
        if (!m_tlsInUse && offersStartTls && tryStartTls()) {
            m_stage = Stage::StartTlsReply;
            return true;
        }
        m_stage = Stage::Open;
        // STARTTLS is required and not offered (libcurl would stop here too, without a word).
        if (!m_tlsInUse && m_security == Security::StartTls) return giveUp("the server does not offer STARTTLS");
        // libcurl would skip the login, and the messages would go out without it.
        if (!m_userName.empty() && !offersLogin) return giveUp("the server does not offer a login");
        if (!m_tlsInUse && mustNotLogInClear())
            return giveUp(std::string("the server does not offer STARTTLS, so the ") + secretWord() +
                          " would travel unencrypted: choose SSL/TLS if the server supports it, or turn on \"Allow "
                          "login without encryption\" (only for a relay on a network you trust)");
        return true;
    case Stage::StartTlsReply:
        if (code == 220) {
            m_tlsInUse = true;
            m_handshakeDeadline = handshakeDeadline();
            m_stage = Stage::Ehlo;
            return true;
        }
        m_stage = Stage::Open;
        // libcurl, told to try STARTTLS, would log in in plain text after this refusal.
        if (mustNotLogInClear())
            return giveUp("the server offers STARTTLS but did not start it (" + m_lastReply + "), so the " +
                          secretWord() + " would travel unencrypted");
        return true;
    }
    return true;
}

bool SmtpClient::giveUp(std::string reason) {
    m_refusal = std::move(reason);
    if (!m_tlsInUse) {
        send::abandonConnection(toCurl(m_socket), true);
        return false;
    }
    // Inside TLS the QUIT can only go through libcurl, once it has handed the connection over
    // (see perform). The opening goes on to its end, which sends nothing more: the one refusal
    // inside TLS is a server that offers no login, and libcurl then tries none.
    return true;
}

bool SmtpClient::awaitGreeting(SocketHandle socket) {
    const auto opened = std::chrono::steady_clock::now();
    // Servers may delay their greeting on purpose, and one that expects TLS never greets a plain
    // client at all: both are silent, so the greeting has the whole reply time-out. Asking in TLS
    // sooner would cost a second connection (one of the few sessions a server allows a client)
    // or break the greeting of a slow server on this one.
    const FirstBytes first = peekFirstBytes(toCurl(socket), m_replyTimeoutSeconds * 1000);
    const std::string wantsTls = "the server on " + portText() + " expects TLS from the first byte: choose SSL/TLS";
    if (first == FirstBytes::Tls) {
        m_refusal = wantsTls;
        return false;
    }
    if (first == FirstBytes::Text) return true;
    // The connection is given up now, so a TLS hello on it costs nothing and says which mode
    // the server wanted.
    if (answersTlsHello(toCurl(socket), m_connectTimeoutMs + handshakeSlackMs)) {
        m_refusal = wantsTls;
        return false;
    }
    m_greetingFailed = true;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - opened);
    m_socketFailure = "the server sent no greeting within " + std::to_string(waited.count()) + " s (timeout)";
    return false;
}

void SmtpClient::explainFailedTls() {
    if (!m_peer) return;
    const PlainSmtpProbe plain = probePlainSmtp(*m_peer, m_connectTimeoutMs + handshakeSlackMs, effectiveEhloName());
    if (!plain.greeted) return;
    if (plain.offersStartTls)
        throw SessionRefused("the server on " + portText() + " expects STARTTLS: choose STARTTLS");
    throw SessionRefused("the server on " + portText() + " speaks plain SMTP and offers no TLS: choose None");
}

bool SmtpClient::isConnected() {
    if (!m_connected) return false;
    // Anything the server said unasked (a 421 before closing, say) would be read as the reply
    // to the next command.
    if (m_replies.hasUnread() || idleSocketLooksClosed(toCurl(m_socket))) abandonConnection(false);
    return m_connected;
}

void SmtpClient::startTransfer() {
    m_lastReply.clear();
    m_lastErrorReply.clear();
    m_partialReply.clear();
    m_socketFailure.clear();
    m_errorBuffer[0] = '\0';
    m_loginOffered = false;
    m_xoauth2Offered = false;
    m_replyOffersStartTls = false;
    m_replyOffersLogin = false;
    m_stage = Stage::Reused; // a new connection starts over in onOpenSocket
    m_handshakeDeadline = {};
    m_handshakeTimedOut = false;
    m_refusal.clear();
    m_greetingFailed = false;
}

void SmtpClient::perform() {
    CURL* curl = m_curl.get();
    // The TCP connection has its own limit (see onOpenSocket); after it the greeting and the
    // reply to EHLO may each take the reply time-out.
    // Each wait in it has its own limit (TCP connection, greeting and probe, TLS handshake, the
    // replies to EHLO, STARTTLS, EHLO again and the login); this only bounds their sum.
    const long openingMs = 3 * m_connectTimeoutMs + 2 * handshakeSlackMs + 6 * m_replyTimeoutSeconds * 1000;
    check(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, openingMs));
    check(curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, m_replyTimeoutSeconds));
    // With a login and no security chosen, libcurl uses STARTTLS when offered; onReply stops it
    // before the login when it would otherwise go on in plain text.
    const long useSsl = m_security != Security::None ? CURLUSESSL_ALL
                        : m_userName.empty()         ? CURLUSESSL_NONE
                                                     : CURLUSESSL_TRY;
    check(curl_easy_setopt(curl, CURLOPT_USE_SSL, useSsl));
    check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, m_verifyCertificate ? 1L : 0L));
    check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, m_verifyCertificate ? 2L : 0L));
    const bool login = !m_userName.empty();
    check(curl_easy_setopt(curl, CURLOPT_USERNAME, login ? m_userName.c_str() : nullptr));
    const bool bearerLogin = login && m_bearerSource;
    check(curl_easy_setopt(curl, CURLOPT_PASSWORD, login && !bearerLogin ? m_password.c_str() : nullptr));
    // Only XOAUTH2: the mechanism both large providers take, and no password can go out instead.
    check(curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, bearerLogin ? "AUTH=XOAUTH2" : nullptr));
    std::string bearer = bearerLogin ? m_bearerSource->bearer() : std::string();
    check(curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, bearerLogin ? bearer.c_str() : nullptr));
    bool bearerRenewed = false;
    const std::string target = url();
    check(curl_easy_setopt(curl, CURLOPT_URL, target.c_str()));
    for (int attempt = 0;; ++attempt) {
        startTransfer();
        // Every opening is a new connection: one libcurl keeps may be one this client ended.
        check(curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L));
        check(curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 0L));
        CURLcode rc = curl_easy_perform(curl);
        if (rc == CURLE_OK && !m_refusal.empty()) {
            // An opening given up inside TLS (see giveUp): the goodbye goes without waiting for
            // its answer, as a plain one does.
            std::size_t sent = 0;
            curl_easy_send(curl, "QUIT\r\n", 6, &sent);
            abandonConnection(false);
            throw SessionRefused(m_refusal);
        }
        if (rc == CURLE_OK) {
            m_connected = true;
            return;
        }
        // libcurl keeps some failed connections (a reply that timed out, for one); whatever
        // the server says later on it would be taken for the answer to the next command.
        abandonConnection(false);
        if (!m_refusal.empty()) throw SessionRefused(m_refusal);
        const bool tlsStartFailed = m_handshakeTimedOut || rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_RECV_ERROR ||
                                    rc == CURLE_SEND_ERROR || rc == CURLE_GOT_NOTHING;
        if (m_security == Security::Tls && m_stage == Stage::Greeting && tlsStartFailed) explainFailedTls();
        if (m_handshakeTimedOut)
            throw SessionRefused("the TLS handshake with the server did not finish within " +
                                 std::to_string(m_connectTimeoutMs + handshakeSlackMs) + " ms (timeout)");
        if (rc == CURLE_USE_SSL_FAILED) throw SessionRefused("the server does not offer STARTTLS");
        if (rc == CURLE_LOGIN_DENIED && bearerLogin && !m_xoauth2Offered)
            throw SessionRefused("the server does not offer OAuth2 login (AUTH XOAUTH2): choose the password login");
        // A token can be revoked or expire early; a refused login never reached MAIL, so one more
        // try with a new token delivers nothing twice.
        if (rc == CURLE_LOGIN_DENIED && bearerLogin && !bearerRenewed) {
            bearerRenewed = true;
            bearer = m_bearerSource->refreshed();
            check(curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, bearer.c_str()));
            continue;
        }
        if (rc == CURLE_LOGIN_DENIED && bearerLogin)
            throw SessionRefused("the server refused the OAuth2 access token of " + m_userName + " (" +
                                     m_lastErrorReply + ")",
                                 true);
        if (rc == CURLE_LOGIN_DENIED) throw SessionRefused("the server refused the user name or password", true);
        if (rc == CURLE_PEER_FAILED_VERIFICATION)
            throw SessionRefused(std::string("the server's certificate could not be verified: ") +
                                 (m_errorBuffer[0] != '\0' ? m_errorBuffer.data() : curl_easy_strerror(rc)));
        if (rc == CURLE_SSL_CONNECT_ERROR)
            throw SessionRefused(std::string("the TLS connection with the server failed: ") +
                                 (m_errorBuffer[0] != '\0' ? m_errorBuffer.data() : curl_easy_strerror(rc)));
        std::string reason = !m_lastErrorReply.empty() ? m_lastErrorReply
                             : !m_socketFailure.empty() && rc == CURLE_COULDNT_CONNECT
                                 ? m_host + " port " + std::to_string(m_port) + ": " + m_socketFailure
                             : m_errorBuffer[0] != '\0' ? std::string(m_errorBuffer.data())
                                                        : std::string(curl_easy_strerror(rc));
        throw NetworkError(reason);
    }
}

void SmtpClient::connect(int timeoutMs) {
    if (isConnected()) return;
    if (m_host.empty()) throw NetworkError("no SMTP host name");
    m_connectTimeoutMs = std::max(1, timeoutMs);
    CURL* curl = m_curl.get();
    check(curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L));
    m_replies.clear();
    perform();
    curl_socket_t active = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &active) != CURLE_OK || active == CURL_SOCKET_BAD ||
        fromCurl(active) != m_socket) {
        abandonConnection(false);
        throw NetworkError("the connection to the server was lost right after it opened");
    }
    // libcurl skips the login when the server offers none, and every message would then be
    // refused for want of it, or go out without the login the user asked for.
    if (!m_userName.empty() && !m_loginOffered) {
        abandonConnection(true);
        throw SessionRefused("the server does not offer a login");
    }
}

void SmtpClient::send(Message& message) {
    std::string data = message.compose(m_clock());
    sendRaw(message.envelopeSender(), message.envelopeRecipients(), data);
}

void SmtpClient::sendRaw(std::string_view sender, const std::vector<std::string>& recipients, std::string_view data) {
    if (m_host.empty()) throw NetworkError("no SMTP host name");
    if (recipients.empty()) throw Error("no recipient address");
    // The composer never lets a line break through; this guards other callers, since a CR or
    // LF here would become an SMTP command of its own.
    if (hasLineBreak(sender)) throw Error("the sender address contains a line break");
    for (const std::string& r : recipients)
        if (hasLineBreak(r)) throw Error("the address \"" + r + "\" contains a line break");
    const auto ascii = [](std::string_view a) {
        return std::all_of(a.begin(), a.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    bool opened = openForMessage();
    for (std::string_view a : recipients) {
        if (ascii(a) && ascii(sender)) continue;
        if (m_smtpUtf8Offered) break;
        const std::string_view named = ascii(sender) ? a : sender;
        throw Error("the address \"" + text::CodePage::current().fromUtf8(named) +
                    "\" has characters outside ASCII before the @, and the server does not offer SMTPUTF8, "
                    "which such an address needs");
    }
    const std::string payload = dotStuffed(data);
    for (int attempt = 0;; ++attempt) {
        std::vector<std::string> commands;
        commands.reserve(recipients.size() + 2);
        commands.push_back(mailCommand(sender, recipients, data.size(),
                                       TransactionExtensions{m_sizeOffered, m_smtpUtf8Offered, m_pipeliningOffered}));
        for (const std::string& r : recipients)
            commands.push_back(rcptCommand(r));
        commands.emplace_back("DATA");
        bool mayRetry = false;
        try {
            transact(commands, payload, mayRetry);
            return;
        } catch (const TemporaryRefusal&) {
            // A kept connection can die between the liveness check and the first command. When
            // the server answered nothing, nothing can have been delivered, so one more attempt
            // on a new connection is safe; not on a connection this send opened itself.
            if (!mayRetry || opened || attempt > 0) throw;
        }
        opened = openForMessage();
    }
}

bool SmtpClient::openForMessage() {
    if (isConnected()) return false;
    // What a failed opening means for this message is what it would mean had the message's own
    // exchange opened the connection.
    try {
        connect(m_connectTimeoutMs);
    } catch (const SessionRefused&) {
        throw;
    } catch (const NetworkError& e) {
        if (!m_lastErrorReply.empty() && m_lastErrorReply[0] == '5') throw;
        throw TemporaryRefusal(e.what());
    }
    return true;
}

namespace {

// The exchange on the open connection broke off: the server closed it, a wait ran out, or the
// mailing was abandoned.
struct BrokenExchange {
    std::string reason;
    bool timedOut = false;
};

// The open connection as libcurl hands it over: bytes in and out through its TLS when there is
// one, each wait limited and watching the abandon flag.
class Wire {
public:
    Wire(CURL* curl, curl_socket_t socket, const std::atomic<bool>* abandoned, long timeoutSeconds,
         ReplyReader& replies)
        : m_curl(curl), m_socket(socket), m_abandoned(abandoned), m_timeout(std::chrono::seconds(timeoutSeconds)),
          m_timeoutSeconds(timeoutSeconds), m_replies(replies) {}

    // Writes bytes[sent...] in as few writes as the connection takes; `sent` counts what went.
    // `what` names the bytes for the message of a stall.
    void write(std::string_view bytes, std::size_t& sent, const char* what) {
        // Nothing more goes out once the mailing is abandoned; a reply already due is still read.
        if (abandoned()) throw BrokenExchange{"the mailing was abandoned"};
        auto lastProgress = std::chrono::steady_clock::now();
        while (sent < bytes.size()) {
            std::size_t n = 0;
            // After a short write TLS wants the same bytes offered again, which this loop does.
            const CURLcode rc = curl_easy_send(m_curl, bytes.data() + sent, bytes.size() - sent, &n);
            if (rc == CURLE_OK && n > 0) {
                sent += n;
                lastProgress = std::chrono::steady_clock::now();
                continue;
            }
            if (rc != CURLE_OK && rc != CURLE_AGAIN)
                throw BrokenExchange{std::string("the connection to the server broke (") + curl_easy_strerror(rc) +
                                     ")"};
            if (!wait(POLLOUT, lastProgress + m_timeout))
                throw BrokenExchange{std::string("the server took no more of the ") + what + " for " +
                                         std::to_string(m_timeoutSeconds) + " s (timeout)",
                                     true};
        }
    }

    // The next whole reply, waiting at most the reply time-out for it.
    Reply read() {
        const auto deadline = std::chrono::steady_clock::now() + m_timeout;
        for (;;) {
            try {
                if (std::optional<Reply> reply = m_replies.next()) return std::move(*reply);
            } catch (const std::length_error& e) {
                throw BrokenExchange{e.what()};
            }
            char buffer[16384]; // a whole TLS record, so that nothing waits inside TLS unseen by poll
            std::size_t n = 0;
            const CURLcode rc = curl_easy_recv(m_curl, buffer, sizeof buffer, &n);
            if (rc == CURLE_OK && n == 0) throw BrokenExchange{"the server closed the connection"};
            if (rc == CURLE_OK) {
                m_replies.append(buffer, n);
                continue;
            }
            if (rc != CURLE_AGAIN)
                throw BrokenExchange{std::string("the connection to the server broke (") + curl_easy_strerror(rc) +
                                     ")"};
            if (!wait(POLLIN, deadline))
                throw BrokenExchange{
                    "the server sent no reply within " + std::to_string(m_timeoutSeconds) + " s (timeout)", true};
        }
    }

    // Several replies are due with nothing to send meanwhile: each is acknowledged as it is read
    // rather than after the delayed-acknowledgement timer. A server that writes each reply on its
    // own and waits for the acknowledgement of one before sending the next (Nagle's rule) would
    // otherwise take 40 ms per reply on Linux.
    void acknowledgePromptly() {
#ifdef TCP_QUICKACK
        const int on = 1;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
    }

private:
    // False when the deadline passed first. Looks at the abandon flag at least twice a second.
    bool wait(short events, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (abandoned()) throw BrokenExchange{"the mailing was abandoned"};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_socket, events, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 500)));
            if (rc > 0) return true; // readable, writable, or an error the next call reports
            if (rc < 0 && errno != EINTR) throw BrokenExchange{std::string("poll failed: ") + std::strerror(errno)};
        }
    }

    bool abandoned() const { return m_abandoned && m_abandoned->load(); }

    CURL* m_curl;
    curl_socket_t m_socket;
    const std::atomic<bool>* m_abandoned;
    std::chrono::steady_clock::duration m_timeout;
    long m_timeoutSeconds;
    ReplyReader& m_replies;
};

} // namespace

void SmtpClient::transact(const std::vector<std::string>& commands, std::string_view payload, bool& mayRetry) {
    m_lastReply.clear();
    m_lastErrorReply.clear();
    Wire wire(m_curl.get(), toCurl(m_socket), m_abandoned, m_replyTimeoutSeconds, m_replies);
    int replies = 0;
    std::size_t payloadSent = 0;
    // Every reply is checked in order, pipelined or not: the first refusal decides.
    const auto take = [&](Reply reply) {
        ++replies;
        m_lastReply = std::move(reply.text);
        return reply.code;
    };
    const auto refused = [&](int code) {
        // After a refusal the connection goes: with pipelining the server is still answering the
        // rest, and after DATA's 354 it waits for a message that must never come, so only the end
        // of the connection ends that transaction safely.
        abandonConnection(false);
        if (code / 100 == 5) {
            m_lastErrorReply = m_lastReply;
            throw NetworkError(m_lastReply);
        }
        if (code / 100 == 4) m_lastErrorReply = m_lastReply;
        throw TemporaryRefusal(m_lastReply);
    };
    try {
        const std::size_t dataCommand = commands.size() - 1;
        if (m_pipeliningOffered) {
            std::string group;
            for (const std::string& c : commands)
                group.append(c).append("\r\n");
            std::size_t sent = 0;
            wire.write(group, sent, "commands");
            wire.acknowledgePromptly();
        }
        for (std::size_t i = 0; i < commands.size(); ++i) {
            if (!m_pipeliningOffered) {
                const std::string line = commands[i] + "\r\n";
                std::size_t sent = 0;
                wire.write(line, sent, "commands");
            }
            const int code = take(wire.read());
            if (i == dataCommand ? code != 354 : code / 100 != 2) refused(code);
        }
        wire.write(payload, payloadSent, "message");
        const int code = take(wire.read());
        if (code / 100 == 2) return;
        if (code / 100 == 4 || code / 100 == 5) refused(code);
        abandonConnection(false);
        throw OutcomeUnknown("no clear reply to the end of the message (" + m_lastReply +
                             "): it may have been delivered");
    } catch (const BrokenExchange& broken) {
        abandonConnection(false);
        mayRetry = replies == 0 && !broken.timedOut && !(m_abandoned && m_abandoned->load());
        if (payloadSent < payload.size()) throw TemporaryRefusal(broken.reason);
        throw OutcomeUnknown("no reply to the end of the message (" + broken.reason + "): it may have been delivered");
    }
}

} // namespace quillory::send
