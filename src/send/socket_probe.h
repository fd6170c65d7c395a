#pragma once
// The one place where the sending code asks the system about a socket directly.

#include <curl/curl.h>

#include <string>

namespace quillory::send {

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

} // namespace quillory::send
