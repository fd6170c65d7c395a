// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/smtp_client.h"

#include "send/address_list.h"
#include "send_test_util.h"
#include "smtp_server_fixture.h"
#include "text/error.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quillory::send {
namespace {

using quillory::smtptest::ReceivedMessage;
using quillory::smtptest::SmtpServerOptions;
using quillory::smtptest::SmtpTestServer;
using test::linesAreWellFormed;
using test::withCrLf;

// Builds the message every test sends: a fixed subject and sender, recipients parsed from one cell
// string that may hold several addresses, and a two-line body that callers may replace.
Message rowMessage(const std::string& cell, std::vector<std::string> body = {"Hello,", "this is your row."}) {
    Message m;
    m.setSubject("Row mail");
    m.setSenderName("Ann Smith");
    m.setSenderAddress("ann@example.com");
    m.setRecipientsFromCell(cell);
    m.setBodyLines(std::move(body));
    return m;
}

// What the send loop does for every row.
void sendRow(SmtpClient& client, Message& m, int timeoutMs = 2000) {
    // Connects only when no connection is open. A kept connection is reused and a dropped one
    // reopened, as later tests check through the server's connection numbers.
    if (!client.isConnected()) client.connect(timeoutMs);
    client.send(m);
}

// Returns the text of a NetworkError thrown by f, or a marker when f returns normally. Any
// exception that is not a NetworkError propagates and fails the test.
std::string networkErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const NetworkError& e) {
        return e.what();
    }
    return "<no NetworkError>";
}

// A listening socket whose queue of accepted connections is full: the system ignores the
// next client's SYN, so its TCP connection is never made.
class BacklogFullListener {
public:
    // Binds to loopback with port 0 so the system picks a free port, which getsockname then writes
    // back into a.
    BacklogFullListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The chain stops at the first call that fails, and all four setup failures give the same
        // error.
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listener, 0) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        // sin_port comes back in network byte order and is turned to host order for the client's
        // setPort.
        m_port = ntohs(a.sin_port);
        // Fill the queue; connections beyond it stay half-open.
        for (int i = 0; i < 4; ++i) {
            // Non-blocking sockets make connect return at once whether or not the handshake
            // finished. The loop can fire all four attempts without waiting on those the full
            // queue leaves unanswered.
            int c = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(c, F_SETFL, O_NONBLOCK);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            // The fillers stay open until release, so the queue stays full while the test runs.
            m_fillers.push_back(c);
        }
        // With a backlog of 0 one finished connection fills the queue, and the listener shows it
        // as readable: waited for, not given a while, so the test never starts before it.
        pollfd queued{m_listener, POLLIN, 0};
        // poll reports the listener readable as soon as a finished connection waits in its accept
        // queue. The 10 s is only an upper bound; the call returns as soon as that happens.
        if (::poll(&queued, 1, 10000) != 1) {
            release();
            throw std::runtime_error("the listener's queue did not fill");
        }
    }
    // The destructor and the failure path in the constructor share release.
    ~BacklogFullListener() { release(); }
    int port() const { return m_port; }

private:
    // Closes the fillers before the listener and resets the descriptor, so a second call closes
    // nothing twice.
    void release() {
        for (int c : m_fillers)
            ::close(c);
        m_fillers.clear();
        if (m_listener >= 0) ::close(m_listener);
        m_listener = -1;
    }

    // -1 means no socket is held.
    int m_listener = -1;
    int m_port = 0;
    // Client ends of the queued connection and of the attempts left half-open.
    std::vector<int> m_fillers;
};

// The message of a SessionRefused, the error that stops a mailing before its rows.
std::string refusalOf(const std::function<void()>& f) {
    // Handlers are tried in order, so SessionRefused stays ahead of the general Error to be told
    // apart from it. An Error of another class comes back marked so a wrong class shows in the
    // comparison.
    try {
        f();
    } catch (const SessionRefused& e) {
        return e.what();
    } catch (const Error& e) {
        return std::string("<other error> ") + e.what();
    }
    return "<no SessionRefused>";
}

// Points the client at a test server. Verification is off unless asked for, since the certificate
// test below shows the test server's certificate fails verification.
void useServer(SmtpClient& client, const SmtpTestServer& server, Security security, bool verify = false) {
    client.setHost(server.host());
    client.setPort(server.port());
    client.setSecurity(security);
    client.setVerifyCertificate(verify);
}

// Sends one row on an explicitly opened connection and checks the envelope, the headers and the
// body as the server parsed them.
TEST(SmtpClient, DeliversAMessageThatArrivesIntact) {
    SmtpTestServer server;
    SmtpClient client;
    client.setHost(server.host());
    client.setPort(server.port());
    EXPECT_FALSE(client.isConnected());
    client.connect(2000);
    EXPECT_TRUE(client.isConnected());
    // Only the connect has run at this point, so the server must hold no message.
    EXPECT_TRUE(server.messages().empty()); // connecting alone delivers nothing

    // Lines starting with a dot must survive the SMTP end-of-data convention.
    Message m = rowMessage("Bob Jones <bob@example.com>", {"Dear Bob,", ".", ".hidden", "Caf\xE9"});
    client.send(m);

    auto got = server.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mailFrom, "ann@example.com");
    EXPECT_EQ(got[0].rcptTo, std::vector<std::string>{"bob@example.com"});
    // The raw data must end every line in CR LF and keep lines within the default 998-byte limit
    // of linesAreWellFormed.
    EXPECT_TRUE(linesAreWellFormed(got[0].data));
    EXPECT_TRUE(got[0].mime.defects.empty());
    EXPECT_EQ(got[0].mime.header("subject"), "Row mail");
    EXPECT_EQ(got[0].mime.header("from"), "Ann Smith <ann@example.com>");
    EXPECT_EQ(got[0].mime.header("to"), "Bob Jones <bob@example.com>");
    ASSERT_EQ(got[0].mime.parts.size(), 1u);
    // withCrLf puts CR LF back whatever breaks the parser returned. The lone dot and the line
    // starting with a dot must come back unchanged, so the client's dot-stuffing and the server's
    // unstuffing cancel out. The byte after "Caf" must survive as sent.
    EXPECT_EQ(withCrLf(got[0].mime.parts[0].payload), "Dear Bob,\r\n.\r\n.hidden\r\nCaf\xE9\r\n");
    // A successful send leaves the connection open for the next row.
    EXPECT_TRUE(client.isConnected());
}

// Checks that one cell holding two addresses becomes two envelope recipients and two To addresses.
TEST(SmtpClient, OneCellWithTwoAddressesReachesBoth) {
    SmtpTestServer server;
    SmtpClient client;
    client.setHost(server.host());
    client.setPort(server.port());
    // No connect first: send opens the connection itself.
    Message m = rowMessage("\"Smith, Bob\" <bob@example.com>, carl@example.com (Carl)");
    // send on a client that never connected opens the connection itself.
    client.send(m);
    auto got = server.messages();
    ASSERT_EQ(got.size(), 1u);
    // Both addresses go to RCPT TO in the order of the cell, as bare addresses without names.
    EXPECT_EQ(got[0].rcptTo, (std::vector<std::string>{"bob@example.com", "carl@example.com"}));
    auto to = got[0].mime.addressesOf("to");
    ASSERT_EQ(to.size(), 2u);
    // The quoted name keeps its comma inside one display name. The parenthesised comment after the
    // second address is taken as that address's display name.
    EXPECT_EQ(to[0].displayName, "Smith, Bob");
    EXPECT_EQ(to[1].displayName, "Carl");
}

// A server that refuses one address must fail the whole message and report its own reply, while
// the connection stays usable.
TEST(SmtpClient, ARejectedRecipientFailsTheWholeMessageWithTheServersReply) {
    SmtpTestServer server(SmtpServerOptions{.reject = {"bob@example.com"}});
    SmtpClient client;
    client.setHost(server.host());
    client.setPort(server.port());
    client.connect(2000);

    // The refused address alone, then in the middle of three. Either way the message fails, though
    // in the second cell the other two recipients were accepted.
    for (const char* cell : {"bob@example.com", "ann@example.com, bob@example.com, carl@example.com"}) {
        SCOPED_TRACE(cell);
        Message m = rowMessage(cell);
        std::string error = networkErrorOf([&] { sendRow(client, m); });
        // The error carries the server's reply to the refused RCPT, which names the address,
        // rather than a message of the client's own.
        EXPECT_EQ(error, "550 5.1.1 <bob@example.com>: Recipient address rejected");
    }
    // Nothing is stored for either cell, so the accepted recipients of the second cell got
    // nothing.
    EXPECT_TRUE(server.messages().empty());

    // The next row goes out as usual.
    Message good = rowMessage("carl@example.com");
    // The same client and connection carry the next row after the refusals.
    sendRow(client, good);
    auto got = server.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rcptTo, std::vector<std::string>{"carl@example.com"});
}

// What a send did: delivered, or the class of its failure (what the mailing does next) and
// its message.
std::string outcomeOf(const std::function<void()>& f) {
    // Handlers are tried top to bottom, so the three specific classes are placed before
    // NetworkError to keep each in its own bucket.
    try {
        f();
    } catch (const OutcomeUnknown& e) {
        return std::string("unknown: ") + e.what();
    } catch (const TemporaryRefusal& e) {
        return std::string("temporary: ") + e.what();
    } catch (const SessionRefused& e) {
        return std::string("session: ") + e.what();
    } catch (const NetworkError& e) {
        return std::string("failed: ") + e.what();
    }
    return "delivered";
}

// Each case runs twice, with the server offering PIPELINING and without. Both runs must end the
// same way and leave the client able to send the next message.
TEST(SmtpClient, EveryReplyIsCheckedInOrderWithOrWithoutPipelining) {
    struct Case {
        const char* name;
        SmtpServerOptions server;
        std::string cell;
        std::string outcome;
        int stored; // messages the server keeps
    };
    // When several recipients are refused, the first refusal's reply is the one reported.
    const std::string bobRefused = "550 5.1.1 <bob@example.com>: Recipient address rejected";
    // A 4xx to MAIL or RCPT counts as temporary, while a 5xx to RCPT or to the final dot counts as
    // failed. In the dropped case the server stores the message though the client got no reply.
    // That case alone is unknown rather than failed.
    const Case cases[] = {
        {"all accepted", {}, "ann@example.com, carl@example.com", "delivered", 1},
        {"one refused among several",
         {.reject = {"bob@example.com"}},
         "ann@example.com, bob@example.com, carl@example.com",
         "failed: " + bobRefused,
         0},
        // A server against the rules says 354 though no recipient was accepted: the message must
        // not follow, or it would be stored for "nobody@invalid".
        {"all refused, DATA taken all the same",
         {.reject = {"bob@example.com", "carl@example.com"}, .dataWithoutRcpt = true},
         "bob@example.com, carl@example.com",
         "failed: " + bobRefused,
         0},
        {"4xx to MAIL",
         {.refuseFrom = 1, .refuseReply = "451 4.3.0 Try again later", .refuseCount = 1},
         "ann@example.com",
         "temporary: 451 4.3.0 Try again later",
         0},
        {"4xx to a RCPT",
         {.refuseFrom = 1, .refuseReply = "450 4.2.0 Mailbox busy", .refuseAt = "rcpt", .refuseCount = 1},
         "ann@example.com, carl@example.com",
         "temporary: 450 4.2.0 Mailbox busy",
         0},
        {"5xx to the end of the message",
         {.refuseFrom = 1, .refuseReply = "554 5.7.1 Spam", .refuseAt = "eod", .refuseCount = 1},
         "ann@example.com",
         "failed: 554 5.7.1 Spam",
         0},
        {"connection dropped after the final dot",
         {.dropAtDot = 1},
         "ann@example.com",
         "unknown: no reply to the end of the message (the server closed the connection): it may have been "
         "delivered",
         1},
        {"STARTTLS and a login",
         {.tls = "starttls", .auth = "ann:pw"},
         "ann@example.com, carl@example.com",
         "delivered",
         1},
    };
    // The first line starts with a dot, one line is a lone dot, and the end has no line break.
    const std::string data = "Subject: x\r\n\r\n.first\r\nmiddle\r\n.\r\n..two\r\nlast";
    // The server and the client are made anew for every case and mode, so counts such as quits
    // start from zero.
    for (const Case& c : cases) {
        for (const bool pipelining : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (pipelining ? ", pipelining" : ", one command at a time"));
            // The copy lets the pipelining flag differ per run without touching the const table.
            SmtpServerOptions options = c.server;
            options.pipelining = pipelining;
            SmtpTestServer server(options);
            // The client is held through a unique_ptr so it can be destroyed at a chosen point
            // below, which is when its last connection sends QUIT.
            auto owned = std::make_unique<SmtpClient>();
            SmtpClient& client = *owned;
            // A case with any TLS mode is reached with STARTTLS, the only mode the table uses.
            useServer(client, server, c.server.tls.empty() ? Security::None : Security::StartTls);
            if (!c.server.auth.empty()) {
                client.setUserName("ann");
                client.setPassword("pw");
            }
            // The same recipient list is used for the envelope and for the stored-message check,
            // in cell order.
            std::vector<std::string> recipients = parseAddressList(c.cell).addresses();
            // sendRaw takes an envelope sender, bare recipients and data already formed, without a
            // Message.
            EXPECT_EQ(outcomeOf([&] { client.sendRaw("sender@example.com", recipients, data); }), c.outcome);
            auto got = server.messages();
            ASSERT_EQ(static_cast<int>(got.size()), c.stored);
            if (c.stored > 0) {
                EXPECT_EQ(got[0].rcptTo, recipients);
                // The server must get the data unchanged after unstuffing, with one CR LF added
                // after the unterminated last line.
                EXPECT_EQ(got[0].data, data + "\r\n");
            }
            // The next message goes out as usual, on a new connection after any failure.
            EXPECT_EQ(outcomeOf([&] { client.sendRaw("sender@example.com", {"dora@example.com"}, data); }),
                      "delivered");
            // One more stored message than before, whatever the first send did.
            got = server.messages();
            ASSERT_EQ(static_cast<int>(got.size()), c.stored + 1);
            // After a delivery the follow-up reuses connection 1. After any failure, temporary or
            // unknown included, it goes out on connection 2.
            EXPECT_EQ(got.back().connection, c.outcome == "delivered" ? 1 : 2);
            // The server's list of violations must stay empty in every case and mode.
            EXPECT_EQ(server.violations(), std::vector<std::string>{});
            // MAIL, every RCPT and DATA went in one go: all but MAIL came before a reply.
            if (pipelining && c.outcome == "delivered") {
                // With two recipients, the first message pipelines two RCPT and DATA, which is 3
                // commands sent before a reply. The one-recipient follow-up adds RCPT and DATA, 2
                // more, for 5.
                EXPECT_EQ(server.pipelinedCommands(), static_cast<int>(recipients.size() + 1) + 2);
            }
            if (!pipelining) {
                // Without PIPELINING offered, the client waits for each reply before the next
                // command.
                EXPECT_EQ(server.pipelinedCommands(), 0);
            }
            // A connection ended after a failure goes without a word; the last one, ended with the
            // client, says QUIT, inside TLS too.
            owned.reset();
            // Polls up to 500 times at 10 ms, about 5 s, until the server has seen every
            // connection end, so the QUIT count is read only then.
            for (int i = 0; i < 500 && server.openConnections() > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Exactly one QUIT in every case. A connection dropped after a failure closes without
            // it; only the one the destructor ends sends it.
            EXPECT_EQ(server.quits(), 1);
        }
    }
}

// Five rows on one client must share a single connection, with connect calls in between changing
// nothing.
TEST(SmtpClient, KeepsOneConnectionForManyMessages) {
    SmtpTestServer server;
    SmtpClient client;
    client.setHost(server.host());
    client.setPort(server.port());
    for (int i = 0; i < 5; ++i) {
        Message m = rowMessage("row" + std::to_string(i) + "@example.com");
        sendRow(client, m);
        // A connect after each send must neither reopen nor fail while the connection is open.
        client.connect(2000); // a connect while connected changes nothing
    }
    auto got = server.messages();
    ASSERT_EQ(got.size(), 5u);
    for (const ReceivedMessage& r : got)
        EXPECT_EQ(r.connection, 1);
    // The server saw one connection in all.
    EXPECT_EQ(server.connections(), 1);
}

// Checks that a connection the server closes is reopened for the next message without failing it.
TEST(SmtpClient, ALostConnectionIsOpenedAgainForTheNextMessage) {
    // The expected connection numbers below show each connection carrying two messages before the
    // server drops it.
    SmtpTestServer server(SmtpServerOptions{.dropAfter = 2});
    SmtpClient client;
    client.setHost(server.host());
    client.setPort(server.port());
    for (int i = 0; i < 5; ++i) {
        Message m = rowMessage("row" + std::to_string(i) + "@example.com");
        sendRow(client, m);
    }
    // Without the loop's connect: send alone also reopens.
    for (int i = 5; i < 7; ++i) {
        Message m = rowMessage("row" + std::to_string(i) + "@example.com");
        client.send(m);
    }
    auto got = server.messages();
    ASSERT_EQ(got.size(), 7u);
    // Messages 0 and 1 go on connection 1, 2 and 3 on connection 2, 4 and 5 on connection 3, and 6
    // on connection 4. Each drop is noticed only when the next message needs the connection, and
    // no message fails over it.
    const int expectedConnection[] = {1, 1, 2, 2, 3, 3, 4};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(got[i].rcptTo, std::vector<std::string>{"row" + std::to_string(i) + "@example.com"});
        EXPECT_EQ(got[i].connection, expectedConnection[i]) << "message " << i;
    }
}

// Checks that a change of host or port closes the connection at once, while the same values set
// again keep it.
TEST(SmtpClient, ChangingHostOrPortEndsTheOpenConnection) {
    SmtpTestServer first;
    SmtpTestServer second;
    SmtpClient client;
    client.setHost(first.host());
    client.setPort(first.port());
    client.connect(2000);
    // Setting the current host and port again keeps the connection.
    client.setHost(first.host()); // the same values again change nothing
    client.setPort(first.port());
    EXPECT_TRUE(client.isConnected());

    client.setPort(second.port());
    // A different port closes the connection before any send, so the next row cannot reach the
    // first server.
    EXPECT_FALSE(client.isConnected());
    Message m = rowMessage("bob@example.com");
    sendRow(client, m);
    // The first server got nothing after the port change.
    EXPECT_TRUE(first.messages().empty());
    ASSERT_EQ(second.messages().size(), 1u);

    // Another name for the same server is another host all the same.
    client.setHost("localhost");
    EXPECT_FALSE(client.isConnected());
    sendRow(client, m);
    EXPECT_EQ(second.messages().size(), 2u);
    // The second server saw two connections, since "localhost" counts as a new host though it
    // reaches the same server.
    EXPECT_EQ(second.connections(), 2);
}

// Checks that a reply timeout fails only its own message, drops that connection, and is never
// waited on later.
TEST(SmtpClient, AReplyThatTimesOutEndsItsConnectionAndNothingWaitsForIt) {
    // The third message's final dot is answered long after the client gave up on it.
    SmtpTestServer server(SmtpServerOptions{.stallMessage = 3, .stallSeconds = 30});
    // The clock starts outside the block so the client's destructor falls inside the bound checked
    // at the end.
    const auto start = std::chrono::steady_clock::now();
    {
        SmtpClient client;
        client.setHost(server.host());
        client.setPort(server.port());
        // The 1 s reply limit is far below the 30 s stall, so the third message's final dot times
        // out.
        client.setReplyTimeoutSeconds(1);
        std::vector<std::string> errors;
        for (int i = 1; i <= 5; ++i) {
            Message m = rowMessage("row" + std::to_string(i) + "@example.com");
            errors.push_back(networkErrorOf([&] { sendRow(client, m); }));
        }
        // Only the third error is free to vary in its text, as long as it names the timeout.
        EXPECT_NE(errors[2].find("timeout"), std::string::npos) << errors[2];
        // The fourth and fifth sends succeed, so the timed-out connection was dropped rather than
        // left waiting on its late reply.
        EXPECT_EQ(errors, (std::vector<std::string>{"<no NetworkError>", "<no NetworkError>", errors[2],
                                                    "<no NetworkError>", "<no NetworkError>"}));
        auto got = server.messages();
        ASSERT_EQ(got.size(), 5u);
        // Message 3 is stored on connection 1 though the client reported a timeout for it.
        // Messages 4 and 5 go over connection 2.
        const int expectedConnection[] = {1, 1, 1, 2, 2};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(got[i].rcptTo, std::vector<std::string>{"row" + std::to_string(i + 1) + "@example.com"});
            EXPECT_EQ(got[i].connection, expectedConnection[i]) << "message " << i;
        }
    } // nor does ending the client wait for the stalled connection
    // The 20 s bound is below the 30 s stall, so passing shows neither the later sends nor the
    // destructor waited for the stalled reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Checks that a server that stops reading mid-message is given up once no more data is taken for
// the reply timeout.
TEST(SmtpClient, AServerThatStopsReadingTheMessageFailsItWithinTheReplyTimeOut) {
    SmtpTestServer server(SmtpServerOptions{.stopReading = true});
    SmtpClient client;
    client.setHost(server.host());
    client.setPort(server.port());
    client.setReplyTimeoutSeconds(1);
    // More than the socket buffers on both sides hold.
    std::string data = "Subject: big\r\n\r\n";
    const std::string line(76, 'x');
    // 30u << 20 is 31,457,280 bytes of 78-byte lines. That is enough to fill the socket buffers,
    // so the client's write blocks.
    while (data.size() < (30u << 20))
        data += line + "\r\n";
    const auto start = std::chrono::steady_clock::now();
    const std::string error = networkErrorOf([&] { client.sendRaw("ann@example.com", {"bob@example.com"}, data); });
    // The timeout counts the time without progress in writing, and the message gives the 1 s
    // limit.
    EXPECT_EQ(error, "the server took no more of the message for 1 s (timeout)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The stuck connection is closed, not kept for the next row.
    EXPECT_FALSE(client.isConnected());
}

// Checks that raising the abandon flag from another thread ends a wait on the server, whether the
// wait is for a reply or for room to write.
TEST(SmtpClient, TheAbandonFlagEndsAnExchangeThatWaitsOnTheServer) {
    std::string big = "Subject: big\r\n\r\n";
    // Same size as the stopped-reading test, so the write blocks well before the end.
    while (big.size() < (30u << 20))
        big += std::string(76, 'x') + "\r\n";
    struct Case {
        const char* name;
        SmtpServerOptions server;
        std::string data;
        std::string outcome;
    };
    // Once the final dot went out the result is unknown, since the server may have stored it. A
    // write that never finished delivered nothing, so it is only temporary.
    const Case cases[] = {
        // The whole message went out and its reply is what the client waits for.
        {"waiting for the reply to the end",
         {.stallMessage = 1, .stallSeconds = 60, .pipelining = true},
         "Subject: x\r\n\r\nx\r\n",
         "unknown: no reply to the end of the message (the mailing was abandoned): it may have been delivered"},
        // The server takes no more of the message: nothing was delivered.
        {"waiting to write the message", {.stopReading = true}, big, "temporary: the mailing was abandoned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpTestServer server(c.server);
        SmtpClient client;
        useServer(client, server, Security::None);
        // A 120 s reply limit, so only the flag can end the wait within the 30 s bound checked
        // below.
        client.setReplyTimeoutSeconds(120);
        // The client reads the flag through a pointer, so the flag must outlive every call that
        // may read it; here both live for one loop pass.
        std::atomic<bool> abandoned{false};
        client.setAbandonFlag(&abandoned);
        client.connect(2000);
        const auto start = std::chrono::steady_clock::now();
        // The second thread raises the flag 300 ms in, while sendRaw is blocked on the server.
        std::thread owner([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            abandoned = true;
        });
        const std::string outcome = outcomeOf([&] { client.sendRaw("ann@example.com", {"bob@example.com"}, c.data); });
        // The join comes before the checks, so the thread never outlives the flag it writes.
        owner.join();
        EXPECT_EQ(outcome, c.outcome);
        // Far below the reply time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        // An abandoned exchange leaves no connection open.
        EXPECT_FALSE(client.isConnected());
    }

    // Set before a message on an open connection: nothing of it goes out, however quick the server.
    SmtpTestServer server;
    SmtpClient client;
    useServer(client, server, Security::None);
    std::atomic<bool> abandoned{false};
    client.setAbandonFlag(&abandoned);
    client.connect(2000);
    // The flag is raised before sendRaw, with the connection already open.
    abandoned = true;
    EXPECT_EQ(outcomeOf([&] { client.sendRaw("ann@example.com", {"bob@example.com"}, "Subject: x\r\n\r\nx\r\n"); }),
              "temporary: the mailing was abandoned");
    // The server records no command, so the flag is read before anything of the message is
    // written.
    EXPECT_EQ(server.commands(), std::vector<std::string>{});
}

// Checks that the connect limit covers only the TCP connection, while the greeting has its own
// limit based on the reply timeout.
TEST(SmtpClient, TheConnectTimeOutLimitsTheTcpConnectionAndNotTheGreeting) {
    // A server that greets after 4 s is reached with a 300 ms connect time-out, on the one
    // connection: a look for a TLS server on a second one would take a session the server may
    // not have to spare.
    SmtpTestServer slow(SmtpServerOptions{.greetDelaySeconds = 4});
    SmtpClient client;
    client.setHost(slow.host());
    client.setPort(slow.port());
    // The 300 ms limit covers only the TCP connect. The 4 s wait for the greeting falls under the
    // reply timeout, which this client leaves at its default.
    client.connect(300);
    EXPECT_TRUE(client.isConnected());
    Message m = rowMessage("bob@example.com");
    client.send(m);
    EXPECT_EQ(slow.messages().size(), 1u);
    // One connection in all, so no second try was made for the slow greeting.
    EXPECT_EQ(slow.connections(), 1);

    // A server that never greets fails once the greeting's own limit has passed, and the
    // message gives the time that passed (the look for a TLS server included), not the limit.
    SmtpTestServer silent(SmtpServerOptions{.neverGreet = true});
    SmtpClient waiting;
    waiting.setHost(silent.host());
    waiting.setPort(silent.port());
    // The 1 s reply limit is what bounds the wait for a greeting that never comes.
    waiting.setReplyTimeoutSeconds(1);
    auto start = std::chrono::steady_clock::now();
    const std::string noGreeting = networkErrorOf([&] { waiting.connect(300); });
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string prefix =
        "127.0.0.1 port " + std::to_string(silent.port()) + ": the server sent no greeting within ";
    ASSERT_EQ(noGreeting.substr(0, prefix.size()), prefix) << noGreeting;
    // Reads the reported seconds and checks them against the measured wait. For a wait of 1.4 s
    // the report must be 1: at least 1, at most 1.4, and above -0.6.
    const int said = std::stoi(noGreeting.substr(prefix.size()));
    EXPECT_EQ(noGreeting, prefix + std::to_string(said) + " s (timeout)");
    EXPECT_GE(said, 1);
    EXPECT_LE(said, waited);
    EXPECT_GT(said, waited - 2) << noGreeting << " after " << waited << " s";
    EXPECT_FALSE(waiting.isConnected());
    // The server saw a single connection, so the client neither retried nor probed on another one.
    EXPECT_EQ(silent.connections(), 1); // no second connection, no retry

    // A TCP connection that is never accepted fails at the connect time-out, long before the
    // greeting's limit.
    BacklogFullListener full;
    // Any client connect to this port stays unanswered, since the queue is full.
    SmtpClient unanswered;
    unanswered.setHost("127.0.0.1");
    unanswered.setPort(full.port());
    start = std::chrono::steady_clock::now();
    const std::string error = networkErrorOf([&] { unanswered.connect(300); });
    // Far below the reply limit, so only the 300 ms connect limit can have ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // This failure gives the connect limit in milliseconds, while the greeting failure gives
    // seconds.
    EXPECT_EQ(error, "127.0.0.1 port " + std::to_string(full.port()) +
                         ": the server did not accept the connection within 300 ms");
}

// Checks that a STARTTLS login delivers over one connection, and that a wrong password is refused
// at connect.
TEST(SmtpClient, StartTlsWithALoginDeliversAndAWrongPasswordStopsAtConnect) {
    SmtpTestServer server(SmtpServerOptions{.tls = "starttls", .auth = "ann:s3cret pass"});
    SmtpClient client;
    useServer(client, server, Security::StartTls);
    client.setUserName("ann");
    client.setPassword("s3cret pass");
    Message m = rowMessage("bob@example.com");
    sendRow(client, m);
    // The second row reuses the connection, so the server sees one connection for both.
    sendRow(client, m);
    auto got = server.messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].rcptTo, std::vector<std::string>{"bob@example.com"});
    EXPECT_EQ(server.connections(), 1);
    // In the clear only the greeting's answer and the switch to TLS.
    const std::string plain = server.receivedInPlainText();
    EXPECT_NE(plain.find("STARTTLS"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("AUTH"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("MAIL FROM"), std::string::npos) << plain;

    // A second client against the same server, with the wrong password.
    SmtpClient wrong;
    useServer(wrong, server, Security::StartTls);
    wrong.setUserName("ann");
    wrong.setPassword("guess");
    // The refusal comes from connect, so a wrong password stops the mailing before any row.
    EXPECT_EQ(refusalOf([&] { wrong.connect(2000); }), "the server refused the user name or password");
    EXPECT_FALSE(wrong.isConnected());
    // Still only the two messages from the first client.
    EXPECT_EQ(server.messages().size(), 2u);
}

// Checks that a server without STARTTLS gets nothing after EHLO when STARTTLS is required.
TEST(SmtpClient, StartTlsThatTheServerDoesNotOfferSendsNothingInPlainText) {
    SmtpTestServer server;
    SmtpClient client;
    useServer(client, server, Security::StartTls);
    client.setUserName("ann");
    client.setPassword("s3cret");
    Message m = rowMessage("bob@example.com");
    // send opened the connection itself and got the same SessionRefused as connect would.
    EXPECT_EQ(refusalOf([&] { client.send(m); }), "the server does not offer STARTTLS");
    EXPECT_TRUE(server.messages().empty());
    const std::string plain = server.receivedInPlainText();
    EXPECT_NE(plain.find("EHLO"), std::string::npos) << plain;
    // Neither the login, the password, the envelope nor the subject went out in clear.
    for (const char* secret : {"AUTH", "s3cret", "MAIL FROM", "RCPT", "Row mail"})
        EXPECT_EQ(plain.find(secret), std::string::npos) << secret << " in " << plain;
}

// Checks that a user name set against a server with no login is refused at connect, and that an
// empty name means no login is tried.
TEST(SmtpClient, ALoginThatTheServerDoesNotOfferStopsAtConnect) {
    SmtpTestServer server;
    SmtpClient client;
    useServer(client, server, Security::None);
    client.setUserName("ann");
    client.setPassword("s3cret");
    // Security None with a user name set, against a server offering no AUTH, is refused rather
    // than sent without a login.
    EXPECT_EQ(refusalOf([&] { client.connect(2000); }), "the server does not offer a login");
    EXPECT_FALSE(client.isConnected());
    // With the user name cleared, the same client connects, since no login is needed.
    client.setUserName("");
    client.connect(2000);
    EXPECT_TRUE(client.isConnected());
}

// The password in every form a login can carry it in plain text: as typed, and base64 for
// AUTH PLAIN ("\0user\0password") and AUTH LOGIN (user and password apart).
std::vector<std::string> passwordTraces(const std::string& user, const std::string& password) {
    // Base64 in the test itself, so the traces do not depend on the client's own encoder.
    auto base64 = [](const std::string& in) {
        static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        // Encodes three input bytes into four characters. A short last group is padded with '=':
        // one leftover byte gives two characters and two '=', two leftover bytes give three and
        // one '='.
        for (std::size_t i = 0; i < in.size(); i += 3) {
            // The first byte goes to bits 16 to 23. Bytes past the end stay zero, so only the
            // padding marks them.
            unsigned v = static_cast<unsigned char>(in[i]) << 16;
            if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
            if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
            out += table[(v >> 18) & 63];
            out += table[(v >> 12) & 63];
            out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
            out += i + 2 < in.size() ? table[v & 63] : '=';
        }
        return out;
    };
    // Returns three traces to search for: the password as typed, the AUTH PLAIN blob of NUL, user,
    // NUL and password, and the password alone as AUTH LOGIN sends it.
    return {password, base64(std::string(1, '\0') + user + std::string(1, '\0') + password), base64(password)};
}

// Checks that with Security None a password never crosses in clear, whether the server offers only
// AUTH, offers STARTTLS too, or offers neither.
TEST(SmtpClient, ALoginWithoutSecurityNeverSendsThePasswordInPlainText) {
    struct Case {
        const char* name;
        SmtpServerOptions server;
        bool verify;
        std::string refusal; // empty: delivered
    };
    // The second case delivers because the client switches to STARTTLS before AUTH on its own. The
    // third fails the same path once the certificate is checked.
    const Case cases[] = {
        {"AUTH in clear, no STARTTLS",
         {.auth = "ann:s3cret"},
         false,
         "the server does not offer STARTTLS, so the password would travel unencrypted: choose SSL/TLS if the "
         "server supports it, or turn on \"Allow login without encryption\" (only for a relay on a network you "
         "trust)"},
        {"STARTTLS and AUTH before it", {.tls = "starttls", .auth = "ann:s3cret", .authBeforeTls = true}, false, ""},
        {"STARTTLS and AUTH before it, certificate checked",
         {.tls = "starttls", .auth = "ann:s3cret", .authBeforeTls = true},
         true,
         "the server's certificate could not be verified: "},
        {"neither STARTTLS nor AUTH", {}, false, "the server does not offer a login"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpTestServer server(c.server);
        SmtpClient client;
        // Security None throughout, so any protection must come from the client taking STARTTLS by
        // itself when the server offers it.
        useServer(client, server, Security::None, c.verify);
        client.setUserName("ann");
        client.setPassword("s3cret");
        Message m = rowMessage("bob@example.com");
        // Both ways in: the mailing's connect first, and a send that opens the connection itself.
        for (bool connectFirst : {true, false}) {
            // Only the prefix is compared, since the certificate refusal carries a detail after
            // its colon.
            const std::string result = refusalOf([&] { connectFirst ? sendRow(client, m) : client.send(m); });
            if (c.refusal.empty())
                EXPECT_EQ(result, "<no SessionRefused>");
            else
                EXPECT_EQ(result.substr(0, c.refusal.size()), c.refusal);
        }
        // Two deliveries when both ways succeed, none when the case is refused.
        EXPECT_EQ(server.messages().size(), c.refusal.empty() ? 2u : 0u);
        const std::string plain = server.receivedInPlainText();
        // AUTH never appears in clear text, neither in the refused cases nor in the one that logs
        // in through STARTTLS.
        EXPECT_EQ(plain.find("AUTH"), std::string::npos) << plain;
        for (const std::string& trace : passwordTraces("ann", "s3cret"))
            EXPECT_EQ(plain.find(trace), std::string::npos) << trace << " in " << plain;
        // The envelope never appears in clear text either.
        EXPECT_EQ(plain.find("MAIL FROM"), std::string::npos) << plain;
    }
}

// Checks that setAllowPlainLogin lets AUTH go in clear only to a server without STARTTLS.
TEST(SmtpClient, ALoginWithoutEncryptionGoesOutOnlyWhenAllowed) {
    SmtpTestServer server(SmtpServerOptions{.auth = "ann:s3cret"});
    SmtpClient client;
    useServer(client, server, Security::None);
    client.setUserName("ann");
    client.setPassword("s3cret");
    // The opt-in lets AUTH go in clear when the server offers no STARTTLS.
    client.setAllowPlainLogin(true);
    Message m = rowMessage("bob@example.com");
    sendRow(client, m);
    EXPECT_EQ(server.messages().size(), 1u);
    EXPECT_NE(server.receivedInPlainText().find("AUTH"), std::string::npos);

    // Allowed or not, a server that offers STARTTLS gets the login through it.
    SmtpTestServer withTls(SmtpServerOptions{.tls = "starttls", .auth = "ann:s3cret", .authBeforeTls = true});
    // The same client, still opted in, switches to STARTTLS before AUTH once the server offers it.
    useServer(client, withTls, Security::None);
    sendRow(client, m);
    EXPECT_EQ(withTls.messages().size(), 1u);
    // No AUTH in clear on the server with STARTTLS.
    EXPECT_EQ(withTls.receivedInPlainText().find("AUTH"), std::string::npos);
}

// Checks that a security mode that does not match the server is refused with a message naming the
// mode that would.
TEST(SmtpClient, AWrongSecurityModeIsRefusedWithTheModeThatFits) {
    struct Case {
        const char* name;
        std::string serverTls;
        Security security;
        std::string expected; // after "the server on port N "
    };
    const Case cases[] = {
        {"STARTTLS to a TLS port", "ssl", Security::StartTls, "expects TLS from the first byte: choose SSL/TLS"},
        {"plain to a TLS port", "ssl", Security::None, "expects TLS from the first byte: choose SSL/TLS"},
        {"TLS to a STARTTLS port", "starttls", Security::Tls, "expects STARTTLS: choose STARTTLS"},
        {"TLS to a plain port", "", Security::Tls, "speaks plain SMTP and offers no TLS: choose None"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpTestServer server(SmtpServerOptions{.tls = c.serverTls});
        SmtpClient client;
        useServer(client, server, c.security);
        // A plain client hears nothing from a TLS port and asks in TLS only once the greeting's
        // time-out has passed; a TLS client finds out at once, and the time-out must not be
        // what it reports.
        client.setReplyTimeoutSeconds(c.serverTls == "ssl" ? 2 : 30);
        // Each mismatch fails at connect with a SessionRefused of the expected text.
        EXPECT_EQ(refusalOf([&] { client.connect(300); }),
                  "the server on port " + std::to_string(server.port()) + " " + c.expected);
        EXPECT_FALSE(client.isConnected());
        EXPECT_TRUE(server.messages().empty());
    }
}

// Checks that a connection given up after EHLO or inside TLS sends QUIT before closing.
TEST(SmtpClient, AConnectionGivenUpAfterEhloOrStartTlsSaysQuitFirst) {
    struct Case {
        const char* name;
        SmtpServerOptions server;
        Security security;
        std::string user;
        std::string refusal;
    };
    const Case cases[] = {
        {"a login offered in plain text only",
         {.auth = "ann:s3cret"},
         Security::None,
         "ann",
         "the server does not offer STARTTLS, so the password would travel unencrypted: choose SSL/TLS if the "
         "server supports it, or turn on \"Allow login without encryption\" (only for a relay on a network you "
         "trust)"},
        {"STARTTLS chosen and not offered", {}, Security::StartTls, "", "the server does not offer STARTTLS"},
        {"no login offered inside TLS",
         {.tls = "starttls", .noLogin = true},
         Security::StartTls,
         "ann",
         "the server does not offer a login"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpTestServer server(c.server);
        SmtpClient client;
        useServer(client, server, c.security);
        client.setUserName(c.user);
        client.setPassword("s3cret");
        Message m = rowMessage("bob@example.com");
        // The mailing's connect, and a send that opens its connection itself.
        EXPECT_EQ(refusalOf([&] { client.connect(2000); }), c.refusal);
        EXPECT_EQ(refusalOf([&] { client.send(m); }), c.refusal);
        EXPECT_FALSE(client.isConnected());
        // The client does not wait for the server to read its QUIT, but the server reads it
        // before it sees the connection end.
        for (int i = 0; i < 500 && server.openConnections() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Every connection has ended.
        EXPECT_EQ(server.openConnections(), 0);
        EXPECT_EQ(server.connections(), 2);
        // One QUIT per connection, both sent inside the refusal path.
        EXPECT_EQ(server.quits(), 2);
        EXPECT_TRUE(server.messages().empty());
        EXPECT_EQ(server.receivedInPlainText().find("MAIL FROM"), std::string::npos);
    }
}

// Checks that a TLS handshake that never finishes ends at its own limit, not at the reply timeout.
TEST(SmtpClient, ATlsHandshakeThatNeverEndsIsGivenUpAtItsOwnLimit) {
    SmtpTestServer silent(SmtpServerOptions{.neverGreet = true});
    SmtpClient client;
    useServer(client, silent, Security::Tls);
    client.setReplyTimeoutSeconds(300);
    // The limit is the 300 ms connect time plus handshakeSlackMs, so the 300 s reply limit plays
    // no part.
    const std::string limit = std::to_string(300 + SmtpClient::handshakeSlackMs);
    EXPECT_EQ(refusalOf([&] { client.connect(300); }),
              "the TLS handshake with the server did not finish within " + limit + " ms (timeout)");
    // No connection is kept after a failed handshake.
    EXPECT_FALSE(client.isConnected());
}

// The EHLO lines the server read in plain text.
std::vector<std::string> ehloNames(const std::string& plain) {
    // Collects every EHLO name the server read in clear text, in order.
    std::vector<std::string> names;
    std::size_t at = 0;
    // Each "EHLO " starts a name that runs to the next CR LF, and the search goes on from that CR
    // LF.
    while ((at = plain.find("EHLO ", at)) != std::string::npos) {
        const std::size_t end = plain.find("\r\n", at);
        names.push_back(plain.substr(at + 5, end - at - 5));
        at = end;
    }
    return names;
}

// Checks the automatic EHLO name and a set one, then checks that an invalid one is refused before
// connecting.
TEST(SmtpClient, GreetsWithAFullyQualifiedNameOrAnAddressLiteral) {
    SmtpTestServer server;
    SmtpClient client;
    useServer(client, server, Security::None);
    Message m = rowMessage("bob@example.com");
    // The first send greets with the name the client chooses itself.
    sendRow(client, m);
    client.setEhloName("mail.example.org");
    sendRow(client, m);
    const auto names = ehloNames(server.receivedInPlainText());
    ASSERT_EQ(names.size(), 2u);
    const std::string& automatic = names[0];
    // On a loopback connection the local end gives this literal. Otherwise a name with a dot, no
    // bracket and no blank is accepted.
    const bool literal = automatic == "[127.0.0.1]"; // the local end of a loopback connection
    const bool qualified = automatic.find('.') != std::string::npos && automatic.front() != '[' &&
                           automatic.find_first_of(" \t") == std::string::npos;
    EXPECT_TRUE(literal || qualified) << automatic;
    // The set name is used as given.
    EXPECT_EQ(names[1], "mail.example.org");

    client.setEhloName("my host");
    // "my host" has a blank, so connect throws an Error before connecting.
    EXPECT_THROW(client.connect(1000), Error);
    // Two connections: the change of name made the second send open a new one, and the invalid
    // name made none.
    EXPECT_EQ(server.connections(), 2);
}

// Checks isValidEhloName on both forms, then checks that a refused name stops a send before any
// connection.
TEST(SmtpClient, OnlyADomainNameWithADotOrAnAddressLiteralIsAnEhloName) {
    struct Case {
        const char* name;
        bool valid;
    };
    // The rejected names have no dot, a leading, trailing or doubled dot, or a label starting or
    // ending in a hyphen. Others have a blank, an underscore, an all-digit last label or a
    // non-ASCII letter. Literals fail on octets above 255, the wrong octet count, a missing IPv6
    // tag, two "::", nine groups, or a five-digit group.
    const Case cases[] = {
        {"mail.example.org", true},
        {"xn--bcher-kva.example", true},
        {"a-b.c0", true},
        {"[192.0.2.1]", true},
        {"[0.0.0.0]", true},
        {"[255.255.255.255]", true},
        {"[IPv6:2001:db8::1]", true},
        {"[ipv6:::1]", true},
        {"[IPv6:fe80:0:0:0:200:f8ff:fe21:67cf]", true},
        {"[IPv6:::ffff:192.0.2.1]", true},
        {"", false},
        {"vm", false},
        {"localhost", false},
        {"127.0.0.1", false},
        {"[999.1.1.1]", false},
        {"[256.0.0.1]", false},
        {"[1.2.3]", false},
        {"[1.2.3.4.5]", false},
        {"[1.2.3.-4]", false},
        {"[1..2.3]", false},
        {"[vm.example.org]", false},
        {"[IPv6:2001:db8::1::2]", false},
        {"[IPv6:2001:db8:0:0:0:0:0:0:1]", false},
        {"[IPv6:12345::1]", false},
        {"[IPv6:2001:db8::g]", false},
        {"[IPv6:]", false},
        {"[2001:db8::1]", false},
        {"mail.example.org.", false},
        {".example.org", false},
        {"mail..example.org", false},
        {"-mail.example.org", false},
        {"mail-.example.org", false},
        {"my host.example.org", false},
        {"my_host.example.org", false},
        {"mail.example.123", false},
        {"b\u00fccher.example", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidEhloName(c.name), c.valid);
    }

    // Such a name is refused before a connection is made.
    SmtpTestServer server;
    // Three names of different kinds: no dot, a bare address, and an octet out of range.
    for (const char* name : {"vm", "127.0.0.1", "[999.1.1.1]"}) {
        SCOPED_TRACE(name);
        SmtpClient client;
        useServer(client, server, Security::None);
        client.setEhloName(name);
        Message m = rowMessage("bob@example.com");
        // A NetworkError is caught before the general Error and counted as a failure, so the name
        // must be refused by the name check itself.
        try {
            sendRow(client, m);
            ADD_FAILURE() << "sent";
        } catch (const NetworkError& e) {
            ADD_FAILURE() << e.what();
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "the EHLO name \"" + std::string(name) +
                                                 "\" is neither a domain name with a dot (such as mail.example.org) "
                                                 "nor an address literal (such as [192.0.2.1] or [IPv6:2001:db8::1])");
        }
    }
    // None of the three names led to a connection.
    EXPECT_EQ(server.connections(), 0);
}

// Checks that with verification on the test certificate fails in both TLS modes, and that turning
// verification off lets the same client deliver.
TEST(SmtpClient, AnUntrustedCertificateFailsUnlessVerificationIsOff) {
    // Both STARTTLS and TLS from the first byte, each with a login.
    for (const auto& [mode, security] : {std::pair{"starttls", Security::StartTls}, std::pair{"ssl", Security::Tls}}) {
        SCOPED_TRACE(mode);
        SmtpTestServer server(SmtpServerOptions{.tls = mode, .auth = "ann:pw"});
        SmtpClient client;
        useServer(client, server, security, true);
        client.setUserName("ann");
        client.setPassword("pw");
        const std::string refusal = refusalOf([&] { client.connect(2000); });
        // rfind from position 0 checks the prefix only, since the detail after the colon varies.
        EXPECT_EQ(refusal.rfind("the server's certificate could not be verified: ", 0), 0u) << refusal;

        // Turning verification off on the same client lets the next row log in and deliver.
        client.setVerifyCertificate(false);
        Message m = rowMessage("bob@example.com");
        sendRow(client, m);
        EXPECT_EQ(server.messages().size(), 1u);
    }
}

// Checks that both connect and send fail with a NetworkError when nothing listens or the host name
// is invalid.
TEST(SmtpClient, ConnectFailsWhenNothingListensOrTheHostNameCannotBeLookedUp) {
    // A loopback port where a connect is refused.
    const quillory::smtptest::RefusingLoopbackPort refusing;
    struct Case {
        std::string host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1", refusing.port()},
        // No name server could know it, and none is asked: the name is refused before any lookup.
        {"no such host", 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        SmtpClient client;
        client.setHost(c.host);
        client.setPort(c.port);
        client.setEhloName("client.example.org"); // nor is this machine's own name looked up
        // Both connect and send must fail with some NetworkError, whatever its text.
        EXPECT_NE(networkErrorOf([&] { client.connect(1000); }), "<no NetworkError>");
        EXPECT_FALSE(client.isConnected());
        Message m = rowMessage("bob@example.com");
        EXPECT_NE(networkErrorOf([&] { client.send(m); }), "<no NetworkError>");
    }
    SmtpClient noHost;
    // A client with no host set fails at connect with this text.
    EXPECT_EQ(networkErrorOf([&] { noHost.connect(1000); }), "no SMTP host name");
}

// Checks that CR LF in a message field or an envelope address can add no SMTP command or header.
TEST(SmtpClient, LineBreaksInFieldsNeverBecomeCommandsOrHeaders) {
    SmtpTestServer server;
    SmtpClient client;
    client.setHost(server.host());
    client.setPort(server.port());

    Message m = rowMessage("bob@example.com\r\nRCPT TO:<evil@example.com>");
    m.setSubject("Hi\r\nBcc: evil@example.com");
    m.setSenderName("Ann\r\nBcc: evil@example.com");
    // The recipient cell with CR LF throws an Error, and nothing is stored.
    EXPECT_THROW(sendRow(client, m), Error);
    EXPECT_TRUE(server.messages().empty());

    // With only the recipient cell fixed, the subject and sender name still hold CR LF, yet the
    // row goes out.
    m.setRecipientsFromCell("bob@example.com");
    sendRow(client, m);
    auto got = server.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rcptTo, std::vector<std::string>{"bob@example.com"});
    // No Bcc header came out of the subject or the sender name.
    EXPECT_EQ(got[0].mime.headerCount("bcc"), 0);
    // The CR LF in the subject became one blank.
    EXPECT_EQ(got[0].mime.header("subject"), "Hi Bcc: evil@example.com");

    // CR LF in sendRaw's envelope sender or in a recipient throws an Error.
    EXPECT_THROW(client.sendRaw("ann@example.com\r\nRSET", {"bob@example.com"}, "Subject: x\r\n\r\nx\r\n"), Error);
    EXPECT_THROW(client.sendRaw("ann@example.com", {"bob@example.com>\r\nDATA"}, "Subject: x\r\n\r\nx\r\n"), Error);
    // Neither raw send stored anything.
    EXPECT_EQ(server.messages().size(), 1u);
}

// Checks that an unreadable attachment fails its own row with a FileError and leaves the client
// usable.
TEST(SmtpClient, AMissingAttachmentFailsItsRowOnly) {
    SmtpTestServer server;
    SmtpClient client;
    client.setHost(server.host());
    client.setPort(server.port());
    Message m = rowMessage("bob@example.com");
    m.setContentType(ContentType::MultipartMixed);
    m.addAttachment("/nonexistent/quillory/offer.pdf");
    // The missing file throws a FileError, and nothing reaches the server.
    EXPECT_THROW(sendRow(client, m), FileError);
    EXPECT_TRUE(server.messages().empty());
    Message next = rowMessage("carl@example.com");
    // The same client sends the next row.
    sendRow(client, next);
    EXPECT_EQ(server.messages().size(), 1u);
}

} // namespace
} // namespace quillory::send
