// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one place where the sending code asks the system about a socket directly.

#include <curl/curl.h>

#include <string>
#include <vector>

namespace quillory::send {

// A copy of the address libcurl connected to, for a second look at the same server.
struct PeerAddress {
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    std::vector<unsigned char> bytes; // the sockaddr, addrlen bytes
    bool known() const { return !bytes.empty(); }
};
PeerAddress copyAddress(const curl_sockaddr& address);

// True when the socket has something to read or an error pending while no command is
// outstanding: for an idle SMTP connection that means the server closed it, or said goodbye
// (421) and is about to. Either way the connection can no longer carry a message.
bool idleSocketLooksClosed(curl_socket_t socket);

// Opens a TCP connection to `address`, waiting at most `timeoutMs` for the server to accept
// it. Returns the connected socket, or CURL_SOCKET_BAD with `reason` saying why.
curl_socket_t openConnectedSocket(const curl_sockaddr& address, long timeoutMs, std::string& reason);

// Ends a connection at once, without waiting for anything from the server: whatever is later
// written to the socket fails and whatever reads it sees the end. With `sayGoodbye` a QUIT
// goes out first, for a server that is still listening. The socket stays open until closed.
void abandonConnection(curl_socket_t socket, bool sayGoodbye);

int closeSocket(curl_socket_t socket);

// What a server sent first on a new connection, looked at without taking it off the socket.
enum class FirstBytes {
    Nothing, // nothing within the wait
    Tls,     // a TLS record: the server wants TLS, not a plain SMTP client
    Text,    // something else (a greeting, normally), or the connection ended
};
FirstBytes peekFirstBytes(curl_socket_t socket, long waitMs);

// Sends a TLS client hello on a connection that has heard nothing from the server and waits
// at most `timeoutMs`: true when the server answers with TLS (a server hello or an alert),
// which a server expecting plain SMTP never does. The connection is of no use afterwards.
bool answersTlsHello(curl_socket_t socket, long timeoutMs);

// Opens a plain connection to `address`, reads the greeting, says EHLO and QUIT, all within
// `timeoutMs`: whether the server greets as SMTP in plain text and whether it offers STARTTLS.
struct PlainSmtpProbe {
    bool greeted = false;
    bool offersStartTls = false;
};
PlainSmtpProbe probePlainSmtp(const PeerAddress& address, long timeoutMs, const std::string& ehloName);

// The machine's fully qualified domain name (its canonical name), or empty when it has none:
// a name without a dot, or one of localhost's, is no name to introduce oneself with.
std::string systemDomainName();

// The local end of a connection as an SMTP address literal: "[192.0.2.10]" or
// "[IPv6:2001:db8::1]"; empty when the system cannot say.
std::string localAddressLiteral(curl_socket_t socket);
// The same for the address the system would use to reach host:port, before connecting.
std::string localAddressLiteralToward(const std::string& host, int port);

} // namespace quillory::send
