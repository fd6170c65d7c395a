// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The SMTP client: plain SMTP, STARTTLS or TLS from the first byte, with or without a login.
// One connection, opened by connect or by the first send, kept open between messages and between mailings while it
// works, and opened again when the server has closed it or it failed.

#include "merge/job.h"
#include "send/message.h"
#include "send/smtp_transaction.h"
#include "text/error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::send {

using merge::Security;
struct PeerAddress;

// The server could not be reached safely or refused the login: retrying the next row would
// fail the same way, so a mailing stops and the user is told why.
class SessionRefused final : public NetworkError {
public:
    explicit SessionRefused(const std::string& message, bool loginRefused = false)
        : NetworkError(message), m_loginRefused(loginRefused) {}
    // The user name or password was refused: a password kept for the session is wrong.
    bool loginRefused() const { return m_loginRefused; }

private:
    bool m_loginRefused;
};

// The server said "not now" (a 4xx reply, 421 closing the session) or the connection was lost
// before the message was complete: nothing was delivered, and the same message may go again.
class TemporaryRefusal final : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// The whole message went out and no reply to its end came: it may have been delivered, so it
// must not go again.
class OutcomeUnknown final : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// Where an OAuth2 login gets its access tokens. Asked from the threads of a mailing's
// connections at once, so an implementation guards itself.
class BearerSource {
public:
    virtual ~BearerSource() = default;
    // A token to log in with now (refreshed first when it is about to expire). Throws
    // SessionRefused when only a new sign-in can help, NetworkError when the provider is out of reach.
    virtual std::string bearer() = 0;
    // The server refused the last token: a new one, whatever the old one's expiry said.
    virtual std::string refreshed() = 0;
};

// A name a server takes after EHLO: a domain name with at least one dot in its ASCII form
// ("mail.example.org", its last label not all digits), or an address literal ("[192.0.2.1]",
// each part 0 to 255, or "[IPv6:2001:db8::1]"). A bare host name ("vm") or a bare address
// ("127.0.0.1") is not one, and many servers refuse the mail of a client that greets with it.
bool isValidEhloName(std::string_view name);
// The refusal that names such a name; `where` says where it came from ("--ehlo", ...).
std::string invalidEhloNameMessage(std::string_view name, std::string_view where);

class SmtpClient final {
public:
    // curl_socket_t, kept out of this header.
    using SocketHandle = std::uintptr_t;

    using Clock = std::function<MessageTime()>;
    // The machine's clock and local offset, for the Date header.
    static MessageTime systemTime();

    explicit SmtpClient(Clock clock = &SmtpClient::systemTime);
    ~SmtpClient();
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // Host and port take effect at the next connect. Changing either ends an open connection,
    // so that no message goes to a server that is no longer the one set.
    void setHost(std::string host);
    const std::string& host() const { return m_host; }
    void setPort(int port);
    int port() const { return m_port; }

    // Changing any of these ends an open connection too. STARTTLS is required once chosen:
    // a server that does not offer it gets nothing in plain text.
    void setSecurity(Security security);
    Security security() const { return m_security; }
    // An empty user name: no login.
    void setUserName(std::string userName);
    const std::string& userName() const { return m_userName; }
    void setPassword(std::string password);
    const std::string& password() const { return m_password; }
    // An OAuth2 login: the user name logs in with AUTH XOAUTH2 and a token from the source,
    // never with the password. nullptr: the password login. A mailing's connections share one.
    void setBearerSource(std::shared_ptr<BearerSource> source);
    const std::shared_ptr<BearerSource>& bearerSource() const { return m_bearerSource; }
    void setVerifyCertificate(bool verify);
    bool verifyCertificate() const { return m_verifyCertificate; }
    // With a login and Security None the password never goes out in plain text: STARTTLS is
    // used when the server offers it (under the certificate rule above), and a server that
    // does not is refused before the login. Allowing it is for a relay on the local network.
    void setAllowPlainLogin(bool allow);
    bool allowPlainLogin() const { return m_allowPlainLogin; }
    // The name the client greets with (EHLO). Empty: the machine's fully qualified name, or
    // else the address literal of the connection's local end, never a bare host name.
    void setEhloName(std::string name);
    const std::string& ehloName() const { return m_ehloOverride; }
    // The name the next new connection greets with.
    std::string effectiveEhloName();

    // How long any one server reply may take (default 60 s), the greeting and the reply to
    // EHLO included, and how long a message may go without a byte accepted by the server.
    // Keeps a stalled server from holding the caller for ever. A TLS handshake has its own,
    // shorter limit: the connect time-out plus a few seconds.
    void setReplyTimeoutSeconds(long seconds) { m_replyTimeoutSeconds = seconds < 1 ? 1 : seconds; }
    long replyTimeoutSeconds() const { return m_replyTimeoutSeconds; }

    // The clock that dates the messages, for messages composed elsewhere.
    const Clock& clock() const { return m_clock; }

    // True while the connection is open and the server has not closed it.
    bool isConnected();

    // Opens the connection to host:port (greeting and EHLO included) unless one is open.
    // `timeoutMs` limits the TCP connection; the greeting and EHLO are then each given the
    // reply time-out, since many servers delay their greeting on purpose. The time-out also
    // applies to reconnects that send makes later. Throws NetworkError with the reason, or
    // SessionRefused when the security mode does not match the server's port (saying which
    // one does) or a login would go out in plain text.
    void connect(int timeoutMs);

    // Composes the message (Date from the clock) and hands it to the server: sender,
    // recipients and data. When the server offers PIPELINING, MAIL, every RCPT and DATA go out
    // together and their replies are then read and checked one by one, in order; otherwise each
    // command waits for its reply. The message itself goes only after DATA's 354, and only when
    // every recipient was accepted. Throws quillory::Error (unreadable recipient cell), FileError
    // (attachment) or NetworkError. A rejected recipient fails the whole message, nothing is
    // delivered, and the NetworkError carries the server's reply ("550 ..."). A connection
    // that was lost is opened again first. After a time-out or any other failure the
    // connection is ended and never used again: a late reply would otherwise be read as the
    // answer to the next command. A 4xx reply, or a connection lost before the end of the
    // message went out, throws TemporaryRefusal; no reply after the end went out, OutcomeUnknown.
    void send(Message& message);

    // The same for a message composed elsewhere.
    void sendRaw(std::string_view sender, const std::vector<std::string>& recipients, std::string_view data);

    // The last server reply of the last connect or send (lines joined by spaces).
    const std::string& lastReply() const { return m_lastReply; }

    // How much longer than the connect time-out a TLS handshake may take.
    static constexpr long handshakeSlackMs = 3000;

    // While the flag is set, every exchange ends at its next chance (within a second), as if
    // the connection had broken; the owner of a mailing that is abandoned sets it. nullptr: none.
    void setAbandonFlag(const std::atomic<bool>* flag) { m_abandoned = flag; }

private:
    std::string url();
    // Called with each complete server reply: follows the opening of a connection (greeting,
    // EHLO, STARTTLS) and returns false to stop before a login that would go out in plain text.
    bool onReply(int code, bool offersStartTls, bool offersLogin);
    // The wait for the greeting of a new plain connection; false (with the reason kept) when
    // the connection is not to be used.
    bool awaitGreeting(std::uintptr_t socket);
    // Stops the opening of a connection for `reason`, saying QUIT first; returns what onReply
    // returns.
    bool giveUp(std::string reason);
    // What a login would send: an OAuth2 token or a password.
    const char* secretWord() const { return m_bearerSource ? "token" : "password"; }
    // After a failed TLS start: a look at the server in plain text, for a message that says
    // which security mode it wants.
    void explainFailedTls();
    std::chrono::steady_clock::time_point handshakeDeadline() const;
    bool mustNotLogInClear() const { return m_security == Security::None && !m_userName.empty() && !m_allowPlainLogin; }
    bool tryStartTls() const {
        return m_security == Security::StartTls || (m_security == Security::None && !m_userName.empty());
    }
    std::string portText() const { return "port " + std::to_string(m_port); }
    // What one transfer learns about the server starts out empty.
    void startTransfer();
    // Runs libcurl's opening of a connection (greeting, EHLO, STARTTLS, login); on failure throws
    // NetworkError with the best reason at hand.
    void perform();
    // Opens a connection for a message, unless one is open; true when it opened one. A failure
    // throws what it means for the message.
    bool openForMessage();
    // One mail transaction on the open connection: `commands` are MAIL, the RCPTs and DATA,
    // `payload` the message as it goes after DATA's 354. Throws as send says.
    // `mayRetry`: set when the connection broke before the server said anything, so nothing can
    // have been delivered.
    void transact(const std::vector<std::string>& commands, std::string_view payload, bool& mayRetry);
    // Ends the connection without waiting for the server; the next transfer opens a new one.
    void abandonConnection(bool sayGoodbye);
    // libcurl's callbacks, with its own types.
    friend struct CurlCallbacks;

    struct CurlDeleter {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, CurlDeleter> m_curl;
    Clock m_clock;
    std::string m_host;
    int m_port = 25;
    Security m_security = Security::None;
    std::string m_userName;
    std::string m_password;
    std::shared_ptr<BearerSource> m_bearerSource;
    bool m_verifyCertificate = true;
    bool m_allowPlainLogin = false;
    std::string m_ehloOverride;
    std::string m_autoEhloName; // found once, then kept
    bool m_autoEhloIsLiteral = false;
    long m_connectTimeoutMs = 1000;
    long m_replyTimeoutSeconds = 60;
    bool m_connected = false;
    SocketHandle m_socket;
    std::string m_socketFailure;
    bool m_loginOffered = false;   // in this transfer's EHLO replies
    bool m_xoauth2Offered = false; // among the login mechanisms of those replies
    // The opening of the current connection, as its replies arrive.
    enum class Stage { Reused, Greeting, Ehlo, StartTlsReply, Open };
    Stage m_stage = Stage::Reused;
    bool m_replyOffersStartTls = false;
    bool m_replyOffersLogin = false;
    bool m_replyOffersSmtpUtf8 = false;
    bool m_replyOffersPipelining = false;
    bool m_replyOffersSize = false;
    bool m_smtpUtf8Offered = false;   // by the open connection
    bool m_pipeliningOffered = false; // by the open connection
    bool m_sizeOffered = false;       // by the open connection
    bool m_tlsInUse = false;          // plain text from here on would break into the TLS session
    std::chrono::steady_clock::time_point m_handshakeDeadline{}; // zero: no handshake under way
    const std::atomic<bool>* m_abandoned = nullptr;              // set: the exchange under way ends at once
    bool m_handshakeTimedOut = false;
    std::string m_refusal; // why a transfer was stopped before its login or after its connect
    bool m_greetingFailed = false;
    std::unique_ptr<PeerAddress> m_peer;
    std::string m_lastReply;
    std::string m_lastErrorReply;
    std::string m_partialReply;
    ReplyReader m_replies; // what the server said on the open connection after its opening
    std::vector<char> m_errorBuffer;
};

} // namespace quillory::send
