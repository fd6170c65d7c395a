// SPDX-License-Identifier: GPL-3.0-or-later
// Composing and sending a 10,000-row mailing: the message composer alone, then composer and
// SMTP client against a sink on loopback. The sink is Postfix's smtp-sink when its port is
// given (`bench_send PORT`), otherwise a minimal in-process sink that answers every command
// at once, so the figure is the client's own cost: once offering PIPELINING, once not.
#include "bench_util.h"
#include "send/smtp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace quillory::send;

namespace {

// Rows per timed pass; the count check at the end expects three passes of it, 30,000 messages.
constexpr int rows = 10000;

// Accepts connections one after the other and says yes to everything.
class Sink {
public:
    // Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back;
    // any failure ends the process, as the bench cannot run without a sink. The serving thread
    // starts only once the socket listens.
    explicit Sink(bool pipelining) : m_pipelining(pipelining) {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 4) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::perror("sink");
            std::exit(1);
        }
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    // Shutting down the listening socket makes the blocked accept in run fail, so the thread
    // returns; without it join would wait forever.
    ~Sink() {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
    }
    int port() const { return m_port; }
    long messages() const { return m_messages; }

private:
    // Connections are served one at a time; another client waits in the backlog of 4 until the
    // current one ends.
    void run() {
        for (;;) {
            int c = ::accept(m_listen, nullptr, nullptr);
            if (c < 0) return;
            serve(c);
            ::close(c);
        }
    }
    static bool say(int c, const char* text) { return ::write(c, text, std::strlen(text)) > 0; }
    // One read may hold several pipelined commands or part of one, so the inner loop takes
    // commands off buf line by line until no complete line or data terminator remains.
    void serve(int c) {
        say(c, "220 sink ready\r\n");
        std::string buf;
        bool inData = false;
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(c, chunk, sizeof chunk);
            if (n <= 0) return;
            buf.append(chunk, static_cast<std::size_t>(n));
            for (;;) {
                if (inData) {
                    std::size_t end = buf.find("\r\n.\r\n");
                    if (end == std::string::npos) {
                        // Keeps the last 8 bytes so a terminator split across two reads is still
                        // found, while a long body never piles up in memory.
                        if (buf.size() > 8) buf.erase(0, buf.size() - 8);
                        break;
                    }
                    // Drops the message and its five-byte terminator; whatever follows is the next
                    // pipelined command.
                    buf.erase(0, end + 5);
                    inData = false;
                    ++m_messages;
                    say(c, "250 ok\r\n");
                    continue;
                }
                std::size_t eol = buf.find("\r\n");
                if (eol == std::string::npos) break;
                // Only the first four characters decide the reply, so MAIL, RCPT, RSET and any
                // other command get 250 ok.
                std::string cmd = buf.substr(0, 4);
                buf.erase(0, eol + 2);
                if (cmd == "EHLO")
                    say(c, m_pipelining ? "250-sink\r\n250-PIPELINING\r\n250 8BITMIME\r\n"
                                        : "250-sink\r\n250 8BITMIME\r\n");
                else if (cmd == "DATA") {
                    say(c, "354 go\r\n");
                    // The CRLF that ended the DATA line was erased with it, so without this an
                    // empty body, starting with the dot line, would never match the terminator.
                    buf.insert(0, "\r\n"); // the data may end right away
                    inData = true;
                } else if (cmd == "QUIT") {
                    say(c, "221 bye\r\n");
                    return;
                } else
                    say(c, "250 ok\r\n");
            }
        }
    }
    bool m_pipelining;
    int m_listen = -1;
    int m_port = 0;
    // Atomic because the serving thread counts while main reads it.
    std::atomic<long> m_messages{0};
    std::thread m_thread;
};

Message mailing() {
    Message m;
    // The literal is split so the hex escape stops after two digits; written as one, the following
    // f would be read into the escape.
    m.setSubject("Your order, r\xE9"
                 "f. 2024");
    m.setSenderName("Quillory Bench");
    m.setSenderAddress("bench@example.com");
    std::vector<std::string> body;
    // The subject and all 25 body lines carry bytes above 0x7F, so the message is not plain ASCII.
    for (int i = 0; i < 25; ++i)
        body.push_back("Line " + std::to_string(i) + " of the letter, caf\xE9 and cr\xE8me, about sixty bytes.");
    m.setBodyLines(body);
    return m;
}

} // namespace

int main(int argc, char** argv) {
    // One time value serves every message, so composing never reads the clock itself.
    MessageTime time = SmtpClient::systemTime();
    {
        Message m = mailing();
        double ms = bench::medianMs(5, [&] {
            for (int r = 0; r < rows; ++r) {
                // A different recipient per row, so each compose produces a different message.
                m.setRecipientsFromCell("Reader " + std::to_string(r) + " <reader" + std::to_string(r) +
                                        "@example.com>");
                bench::keep(m.compose(time));
            }
        });
        std::printf("compose %d messages (text, 1.5 KB): median %.1f ms, %.0f messages/s\n", rows, ms,
                    rows * 1000.0 / ms);
    }

    // No argument, or one atoi reads as 0, selects the in-process sink.
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    for (const bool pipelining : {true, false}) {
        std::unique_ptr<Sink> sink;
        // A new sink per mode, since its EHLO reply is fixed at construction and its count must
        // start at zero.
        if (port == 0) sink = std::make_unique<Sink>(pipelining);
        SmtpClient client;
        client.setHost("127.0.0.1");
        client.setPort(sink ? sink->port() : port);
        Message m = mailing();
        double ms = bench::medianMs(3, [&] {
            for (int r = 0; r < rows; ++r) {
                m.setRecipientsFromCell("reader" + std::to_string(r) + "@example.com");
                // The client connects before the first row and again whenever it reports no
                // connection.
                if (!client.isConnected()) client.connect(1000);
                client.send(m);
            }
        });
        std::printf("compose + send %d messages to %s on port %d: median %.1f ms, %.0f messages/s\n", rows,
                    !sink        ? "the given sink"
                    : pipelining ? "the in-process sink (PIPELINING)"
                                 : "the in-process sink (no PIPELINING)",
                    sink ? sink->port() : port, ms, rows * 1000.0 / ms);
        if (sink && sink->messages() != 3L * rows) {
            std::printf("sink counted %ld messages, expected %d\n", sink->messages(), 3 * rows);
            return 1;
        }
        // A given sink is measured once, as the second pass would meet the same server.
        if (!sink) break; // a given sink offers what it offers
    }
    return 0;
}
