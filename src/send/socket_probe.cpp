#include "send/socket_probe.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>

namespace quillory::send {
namespace {

#ifdef _WIN32
int lastSocketError() {
    return WSAGetLastError();
}
bool connectIsUnderway(int error) {
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}
bool interrupted(int) {
    return false;
}
std::string describe(int error) {
    return "system error " + std::to_string(error);
}
int pollOne(WSAPOLLFD& fd, int ms) {
    return WSAPoll(&fd, 1, ms);
}
using PollFd = WSAPOLLFD;
constexpr short writable = POLLWRNORM;
void setBlocking(curl_socket_t s, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
}
constexpr int shutBoth = SD_BOTH;
constexpr int noSignal = 0;
#else
int lastSocketError() {
    return errno;
}
bool connectIsUnderway(int error) {
    return error == EINPROGRESS;
}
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
void setBlocking(curl_socket_t s, bool blocking) {
    int flags = ::fcntl(s, F_GETFL, 0);
    if (flags != -1) ::fcntl(s, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}
constexpr int shutBoth = SHUT_RDWR;
#ifdef MSG_NOSIGNAL
constexpr int noSignal = MSG_NOSIGNAL;
#else
constexpr int noSignal = 0;
#endif
#endif

} // namespace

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

curl_socket_t openConnectedSocket(const curl_sockaddr& address, long timeoutMs, std::string& reason) {
    curl_socket_t s = ::socket(address.family, address.socktype, address.protocol);
    if (s == CURL_SOCKET_BAD) {
        reason = "cannot create a socket: " + describe(lastSocketError());
        return CURL_SOCKET_BAD;
    }
    setBlocking(s, false);
    int error = 0;
    if (::connect(s, &address.addr, static_cast<socklen_t>(address.addrlen)) != 0) {
        error = lastSocketError();
        if (connectIsUnderway(error)) {
            error = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                PollFd fd{};
                fd.fd = s;
                fd.events = writable;
                const int n = pollOne(fd, left.count() > 0 ? static_cast<int>(left.count()) : 0);
                if (n > 0) {
                    int soError = 0;
                    socklen_t len = sizeof soError;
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
                closeSocket(s);
                reason = "the server did not accept the connection within " + std::to_string(timeoutMs) + " ms";
                return CURL_SOCKET_BAD;
            }
        }
    }
    if (error != 0) {
        closeSocket(s);
        reason = "cannot connect: " + describe(error);
        return CURL_SOCKET_BAD;
    }
    return s;
}

void abandonConnection(curl_socket_t socket, bool sayGoodbye) {
    if (socket == CURL_SOCKET_BAD) return;
    if (sayGoodbye) {
        // One short write that cannot block: the reply is not awaited.
        setBlocking(socket, false);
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

} // namespace quillory::send
