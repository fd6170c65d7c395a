// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/socket_probe.h"
#include "text/code_page.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>

namespace quillory::send {
namespace {

#ifdef _WIN32
int lastSocketError() {
    return WSAGetLastError();
}
bool connectIsUnderway(int error) {
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}
// Always false, so the loops below that retry a call cut short by a signal stop at once on Windows
// and treat a failure as final.
bool interrupted(int) {
    return false;
}
std::string describe(int error) {
    return "system error " + std::to_string(error);
}
// Waits up to ms milliseconds for one socket. It returns the number of ready sockets, 0 on
// time-out and a negative value on failure, like poll on POSIX.
int pollOne(WSAPOLLFD& fd, int ms) {
    return WSAPoll(&fd, 1, ms);
}
using PollFd = WSAPOLLFD;
constexpr short writable = POLLWRNORM;
// The result of ioctlsocket is not checked, so a socket whose mode could not be changed keeps its
// earlier mode.
void setBlocking(curl_socket_t s, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
}
constexpr int shutBoth = SD_BOTH;
// Windows send raises no signal on a broken connection, so no flag is passed.
constexpr int noSignal = 0;
#else
int lastSocketError() {
    return errno;
}
bool connectIsUnderway(int error) {
    return error == EINPROGRESS;
}
// A poll, send or recv interrupted by a signal is retried by the loops below instead of counting
// as a failure.
bool interrupted(int error) {
    return error == EINTR;
}
std::string describe(int error) {
    return std::strerror(error);
}
int pollOne(pollfd& fd, int ms) {
    return ::poll(&fd, 1, ms);
}
using PollFd = pollfd;
constexpr short writable = POLLOUT;
// The flags are read first so that only O_NONBLOCK changes; when F_GETFL fails, the socket is left
// as it was.
void setBlocking(curl_socket_t s, bool blocking) {
    int flags = ::fcntl(s, F_GETFL, 0);
    if (flags != -1) ::fcntl(s, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}
constexpr int shutBoth = SHUT_RDWR;
#ifdef MSG_NOSIGNAL
// Stops a send on a connection the peer has closed from raising SIGPIPE, which would end the
// process; where the flag does not exist, 0 is passed.
constexpr int noSignal = MSG_NOSIGNAL;
#else
constexpr int noSignal = 0;
#endif
#endif

} // namespace

// A zero-time poll on a connection left idle between messages. An idle SMTP server should have
// sent nothing, so any readiness counts as closed: a reply such as 421, an end of stream, an
// error, or a failed poll. A bad handle counts as closed too.
bool idleSocketLooksClosed(curl_socket_t socket) {
    if (socket == CURL_SOCKET_BAD) return true;
    PollFd fd{};
    fd.fd = socket;
#ifdef _WIN32
    fd.events = POLLRDNORM;
#else
    fd.events = POLLIN;
#endif
    return pollOne(fd, 0) != 0; // readable, hung up, in error, or the probe itself failed
}

namespace {

// Returns a connected socket, still non-blocking and owned by the caller, or CURL_SOCKET_BAD with
// `reason` set. The wait never runs past timeoutMs.
curl_socket_t connectTo(int family, int socktype, int protocol, const sockaddr* addr, socklen_t addrlen, long timeoutMs,
                        std::string& reason) {
    curl_socket_t s = ::socket(family, socktype, protocol);
    if (s == CURL_SOCKET_BAD) {
        reason = "cannot create a socket: " + describe(lastSocketError());
        return CURL_SOCKET_BAD;
    }
    // Non-blocking, so that connect returns at once and the wait below can be bounded by the
    // deadline.
    setBlocking(s, false);
    int error = 0;
    if (::connect(s, addr, addrlen) != 0) {
        error = lastSocketError();
        // The connect is still in progress: wait until the socket becomes writable, then read its
        // result.
        if (connectIsUnderway(error)) {
            error = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            for (;;) {
                // The time left is worked out again on each pass, so a retry after an interrupt
                // does not start the whole time-out over. A deadline already passed polls with 0.
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                PollFd fd{};
                fd.fd = s;
                fd.events = writable;
                const int n = pollOne(fd, left.count() > 0 ? static_cast<int>(left.count()) : 0);
                if (n > 0) {
                    int soError = 0;
                    socklen_t len = sizeof soError;
                    // Writability only says that the attempt has ended; SO_ERROR says how, with 0
                    // for success. When getsockopt itself fails, its own error is used instead.
                    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0)
                        soError = lastSocketError();
                    error = soError;
                    break;
                }
                if (n < 0 && interrupted(lastSocketError())) continue;
                if (n < 0) {
                    error = lastSocketError();
                    break;
                }
                // Here n is 0: the deadline passed while the socket was still not writable.
                closeSocket(s);
                reason = "the server did not accept the connection within " + std::to_string(timeoutMs) + " ms";
                return CURL_SOCKET_BAD;
            }
        }
    }
    // The error is 0 both when connect succeeded at once and when the wait found SO_ERROR 0.
    if (error != 0) {
        closeSocket(s);
        reason = "cannot connect: " + describe(error);
        return CURL_SOCKET_BAD;
    }
    return s;
}

} // namespace

curl_socket_t openConnectedSocket(const curl_sockaddr& address, long timeoutMs, std::string& reason) {
    return connectTo(address.family, address.socktype, address.protocol, &address.addr,
                     static_cast<socklen_t>(address.addrlen), timeoutMs, reason);
}

// Copies the family, type, protocol and addrlen bytes of the sockaddr, so that a probe can connect
// to the same peer after libcurl's structure is gone.
PeerAddress copyAddress(const curl_sockaddr& address) {
    PeerAddress copy{address.family, address.socktype, address.protocol, {}};
    const auto* first = reinterpret_cast<const unsigned char*>(&address.addr);
    copy.bytes.assign(first, first + address.addrlen);
    return copy;
}

// Shuts the socket down both ways without closing it, so the handle stays valid for whoever closes
// it. A bad socket is ignored.
void abandonConnection(curl_socket_t socket, bool sayGoodbye) {
    if (socket == CURL_SOCKET_BAD) return;
    if (sayGoodbye) {
        // One short write that cannot block: the reply is not awaited.
        setBlocking(socket, false);
        // sizeof counts the terminating zero, hence the minus one below: six bytes go out. A
        // failed send is ignored.
        static const char quit[] = "QUIT\r\n";
        (void)::send(socket, quit, static_cast<int>(sizeof quit - 1), noSignal);
    }
    ::shutdown(socket, shutBoth);
}

int closeSocket(curl_socket_t socket) {
#ifdef _WIN32
    return ::closesocket(socket);
#else
    return ::close(socket);
#endif
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until the deadline, never negative, for use as a poll time-out.
long msUntil(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left > 0 ? static_cast<long>(left) : 0;
}

// True when data or an end of stream arrives within ms. Because the deadline is fixed at entry, a
// poll interrupted by a signal does not lengthen the wait.
bool waitReadable(curl_socket_t s, long ms) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        PollFd fd{};
        fd.fd = s;
#ifdef _WIN32
        fd.events = POLLRDNORM;
#else
        fd.events = POLLIN;
#endif
        const int n = pollOne(fd, static_cast<int>(msUntil(deadline)));
        if (n < 0 && interrupted(lastSocketError())) continue;
        return n > 0;
    }
}

// A connection of our own for a probe, closed when it goes out of scope.
class ProbeSocket {
public:
    // An unknown address or a failed connect leaves the socket bad, which open() reports; the
    // reason is dropped.
    ProbeSocket(const PeerAddress& address, long timeoutMs) {
        std::string reason;
        if (address.known())
            m_socket = connectTo(address.family, address.socktype, address.protocol,
                                 reinterpret_cast<const sockaddr*>(address.bytes.data()),
                                 static_cast<socklen_t>(address.bytes.size()), timeoutMs, reason);
        // Every read waits for data first; the few bytes written fit any send buffer.
        if (m_socket != CURL_SOCKET_BAD) setBlocking(m_socket, true);
    }
    ~ProbeSocket() {
        if (m_socket != CURL_SOCKET_BAD) closeSocket(m_socket);
    }
    ProbeSocket(const ProbeSocket&) = delete;
    ProbeSocket& operator=(const ProbeSocket&) = delete;
    bool open() const { return m_socket != CURL_SOCKET_BAD; }

    // Loops over partial writes. It returns false on an error or on a send that wrote nothing.
    bool sendAll(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const auto n = ::send(m_socket, data.data() + sent, static_cast<int>(data.size() - sent), noSignal);
            if (n < 0 && interrupted(lastSocketError())) continue;
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Appends what arrives to `received`; false at the deadline or the end of the connection.
    bool receiveMore(std::string& received, SteadyClock::time_point deadline) {
        // Because recv runs only after waitReadable has seen data, the blocking read returns at
        // once; a deadline already passed polls with 0.
        if (!waitReadable(m_socket, msUntil(deadline))) return false;
        char buffer[1024];
        const auto n = ::recv(m_socket, buffer, static_cast<int>(sizeof buffer), 0);
        if (n <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // One whole SMTP reply (the lines up to "NNN text"), or false.
    bool readReply(std::vector<std::string>& lines, SteadyClock::time_point deadline) {
        // Bytes after the reply's last line stay in m_pending for the next call. For example,
        // "250-a\r\n250 b\r\n" gives the lines "250-a" and "250 b" and true.
        lines.clear();
        for (;;) {
            const auto end = m_pending.find('\n');
            if (end == std::string::npos) {
                // More than 65536 bytes without a line end is not SMTP, so the read gives up.
                if (m_pending.size() > 65536 || !receiveMore(m_pending, deadline)) return false;
                continue;
            }
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto digit = [](char c) { return c >= '0' && c <= '9'; };
            const bool coded = line.size() >= 3 && digit(line[0]) && digit(line[1]) && digit(line[2]);
            // A line without a three-digit code ends the read with false, since the peer is not
            // speaking SMTP.
            if (!coded) return false;
            lines.push_back(line);
            // A bare "250" or "250 text" ends the reply; "250-text" continues it.
            if (line.size() == 3 || line[3] != '-') return true;
        }
    }

private:
    curl_socket_t m_socket = CURL_SOCKET_BAD;
    std::string m_pending;
};

// Appends the low 16 bits of n as two bytes, high byte first; higher bits are dropped.
void append16(std::string& out, std::size_t n) {
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
}

// Enough of a TLS 1.2 client hello for any TLS server to answer it, with a server hello or
// at worst an alert; nothing is ever negotiated on this connection.
std::string tlsClientHello() {
    static const unsigned char suites[] = {0xC0, 0x2B, 0xC0, 0x2F, 0xC0, 0x2C, 0xC0, 0x30,
                                           0x00, 0x9C, 0x00, 0x9D, 0x00, 0x2F, 0x00, 0x35};
    static const unsigned char extensions[] = {
        0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x1D,                         // groups
        0x00, 0x0B, 0x00, 0x02, 0x01, 0x00,                                                 // point formats
        0x00, 0x0D, 0x00, 0x0A, 0x00, 0x08, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01, 0x05, 0x01, // signatures
    };
    // The 32 bytes after the first two follow i * 7 + 1 (1, 8, 15, ...) instead of coming from a
    // random source; this hello never leads to a session.
    std::string body("\x03\x03", 2);
    for (int i = 0; i < 32; ++i)
        body += static_cast<char>(i * 7 + 1);
    body += '\0'; // no session id
    append16(body, sizeof suites);
    body.append(reinterpret_cast<const char*>(suites), sizeof suites);
    body += std::string("\x01\x00", 2); // no compression
    append16(body, sizeof extensions);
    body.append(reinterpret_cast<const char*>(extensions), sizeof extensions);
    // The body is wrapped twice, each layer with its own length: first a header whose three-byte
    // length is a zero byte followed by append16, then a record header with a 16-bit length.
    std::string handshake(1, '\x01');
    handshake += '\0';
    append16(handshake, body.size());
    handshake += body;
    std::string record("\x16\x03\x01", 3);
    append16(record, handshake.size());
    return record + handshake;
}

// A TLS record starts with its type (cipher change, alert, handshake, data) and the
// major version 3; no SMTP reply starts that way.
bool looksLikeTls(const unsigned char* bytes, std::size_t n) {
    // For example, a greeting starting "220" has '2' as its first byte, which lies outside the
    // range checked here.
    return n >= 2 && bytes[0] >= 0x14 && bytes[0] <= 0x17 && bytes[1] == 0x03;
}

std::string literalOf(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        if (!::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return {};
        return "[" + std::string(text) + "]";
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        const unsigned char* b = v6->sin6_addr.s6_addr;
        static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(b, mappedPrefix, sizeof mappedPrefix) == 0) // an IPv4 peer on a dual-stack socket
            return "[" + std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." +
                   std::to_string(b[15]) + "]";
        if (!::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return {};
        return "[IPv6:" + std::string(text) + "]";
    }
    return {};
}

bool usableDomainName(const std::string& name) {
    // An empty name has no dot and fails at the first test, before front() or back() is reached.
    // "mail.example.org" passes, while "vm" and "localhost.localdomain" do not.
    if (name.find('.') == std::string::npos || name.front() == '.' || name.back() == '.') return false;
    return !text::equalsAsciiCaseInsensitive(name, "localhost") &&
           !text::startsWithAsciiCaseInsensitive(name, "localhost.");
}

} // namespace

// Looks at the first two bytes a new connection sends, without consuming them. It returns Nothing
// when nothing arrives within waitMs, Tls when they look like a TLS record, and Text otherwise,
// including a closed connection or a read error.
FirstBytes peekFirstBytes(curl_socket_t socket, long waitMs) {
    if (!waitReadable(socket, waitMs)) return FirstBytes::Nothing;
    unsigned char bytes[2] = {};
    std::size_t got = 0;
    // A TLS record header could in theory come in two pieces; one more short wait covers it.
    for (int attempt = 0; attempt < 2 && got < 2; ++attempt) {
        // MSG_PEEK leaves the bytes in the socket, so the greeting can still be read afterwards.
        // Each attempt peeks again from the start into the same buffer.
        const auto n = ::recv(socket, reinterpret_cast<char*>(bytes), 2, MSG_PEEK);
        if (n <= 0) return FirstBytes::Text;
        got = static_cast<std::size_t>(n);
        if (got < 2 && !waitReadable(socket, 200)) break;
    }
    return looksLikeTls(bytes, got) ? FirstBytes::Tls : FirstBytes::Text;
}

// Sends the hello on a connection that has read nothing yet. It returns true when the first two
// bytes back look like a TLS record; only the reading is bounded by timeoutMs.
bool answersTlsHello(curl_socket_t socket, long timeoutMs) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string hello = tlsClientHello();
    // A few hundred bytes on a connection that has sent nothing fit its send buffer at once.
    std::size_t sent = 0;
    while (sent < hello.size()) {
        const auto n = ::send(socket, hello.data() + sent, static_cast<int>(hello.size() - sent), noSignal);
        if (n < 0 && interrupted(lastSocketError())) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    unsigned char answer[2] = {};
    std::size_t got = 0;
    // Gathers exactly two bytes, which may arrive in pieces. It stops at the deadline, an end of
    // stream or an error, and a short answer counts as not TLS.
    while (got < 2 && waitReadable(socket, msUntil(deadline))) {
        const auto n = ::recv(socket, reinterpret_cast<char*>(answer + got), static_cast<int>(2 - got), 0);
        if (n < 0 && interrupted(lastSocketError())) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return looksLikeTls(answer, got);
}

// Uses a connection of its own to the same peer: it reads the greeting, says EHLO with the given
// name, and looks for STARTTLS among the 250 lines. Every read shares one deadline, each failure
// returns what was learned so far, and QUIT is sent without waiting for the reply.
PlainSmtpProbe probePlainSmtp(const PeerAddress& address, long timeoutMs, const std::string& ehloName) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    PlainSmtpProbe result;
    ProbeSocket probe(address, timeoutMs);
    std::vector<std::string> reply;
    if (!probe.open() || !probe.readReply(reply, deadline)) return result;
    result.greeted = reply.front().rfind("220", 0) == 0;
    if (!result.greeted || !probe.sendAll("EHLO " + ehloName + "\r\n") || !probe.readReply(reply, deadline))
        return result;
    for (const std::string& line : reply) {
        // The keyword occupies positions 4 to 11, compared without case. It must end the line or
        // be followed by a space, so "250-STARTTLSX" does not count.
        if (line.size() < 12 || line.rfind("250", 0) != 0) continue;
        const bool startTls = text::equalsAsciiCaseInsensitive(std::string_view(line).substr(4, 8), "starttls");
        if (startTls && (line.size() == 12 || line[12] == ' ')) result.offersStartTls = true;
    }
    probe.sendAll("QUIT\r\n");
    return result;
}

std::string systemDomainName() {
    char host[256] = {};
    // Passing sizeof host - 1 keeps a terminating zero even when the name is truncated. The
    // resolver is then asked for the canonical name.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    std::string canonical;
    if (::getaddrinfo(host, nullptr, &hints, &found) == 0 && found) {
        if (found->ai_canonname) canonical = found->ai_canonname;
        ::freeaddrinfo(found);
    }
    if (!canonical.empty() && usableDomainName(canonical)) return canonical;
    // Some systems are named with their domain but resolve the name to nothing better.
    const std::string named(host);
    return usableDomainName(named) ? named : std::string();
}

std::string localAddressLiteral(curl_socket_t socket) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (socket == CURL_SOCKET_BAD || ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return {};
    return literalOf(reinterpret_cast<const sockaddr*>(&local));
}

// Finds the local address the system would use to reach host:port, for an EHLO literal before any
// connection is open. Brackets around a literal host are removed for the resolver, and only the
// first resolved address is tried. Any failure gives an empty string.
std::string localAddressLiteralToward(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (::getaddrinfo(bare.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return {};
    std::string literal;
    // A datagram socket "connects" without a packet on the wire; the system then says which
    // of its addresses it would send from.
    curl_socket_t s = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (s != CURL_SOCKET_BAD) {
        if (::connect(s, found->ai_addr, static_cast<socklen_t>(found->ai_addrlen)) == 0)
            literal = localAddressLiteral(s);
        closeSocket(s);
    }
    ::freeaddrinfo(found);
    return literal;
}

} // namespace quillory::send
