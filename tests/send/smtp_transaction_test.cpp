// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/smtp_transaction.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillory::send {
namespace {

TEST(SmtpTransaction, DotStuffingDoublesALeadingDotAndEndsTheDataOnALineOfItsOwn) {
    struct Case {
        const char* data;
        const char* sent;
    };
    const Case cases[] = {
        {"", ".\r\n"},
        {"a\r\n", "a\r\n.\r\n"},
        {"a", "a\r\n.\r\n"},
        {".a\r\n", "..a\r\n.\r\n"},
        {"a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
        {"a\r\n..b\r\n.", "a\r\n...b\r\n..\r\n.\r\n"},
        {"a\r\r\n.b", "a\r\r\n..b\r\n.\r\n"},
        // A lone LF is no line end to SMTP, so the dot after it stays single, and the data is
        // passed as it is: line ends are the composer's.
        {"a\n.b\n", "a\n.b\n\r\n.\r\n"},
        {"a.b\r\n", "a.b\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(dotStuffed(c.data), c.sent);
    }
}

TEST(SmtpTransaction, EnvelopeCommandsSayWhatTheServerOffersAndNeeds) {
    const TransactionExtensions none;
    const TransactionExtensions all{.size = true, .smtpUtf8 = true, .pipelining = true};
    const std::vector<std::string> ascii = {"bob@example.org"};
    const std::vector<std::string> utf8 = {"bob@example.org", "j\xC3\xB6rg@example.org"};
    EXPECT_EQ(mailCommand("ann@example.org", ascii, 1234, none), "MAIL FROM:<ann@example.org>");
    EXPECT_EQ(mailCommand("ann@example.org", ascii, 1234, all), "MAIL FROM:<ann@example.org> SIZE=1234");
    EXPECT_EQ(mailCommand("ann@example.org", ascii, 0, all), "MAIL FROM:<ann@example.org>");
    EXPECT_EQ(mailCommand("ann@example.org", utf8, 10, all), "MAIL FROM:<ann@example.org> SIZE=10 SMTPUTF8");
    EXPECT_EQ(mailCommand("ann@example.org", utf8, 10, none), "MAIL FROM:<ann@example.org>");
    EXPECT_EQ(mailCommand("", ascii, 10, none), "MAIL FROM:<>");
    EXPECT_EQ(mailCommand("<ann@example.org>", ascii, 10, none), "MAIL FROM:<ann@example.org>");
    // A domain outside ASCII goes in its ASCII form; the local part as it is.
    EXPECT_EQ(mailCommand("ann@b\u00fccher.example", ascii, 10, none), "MAIL FROM:<ann@xn--bcher-kva.example>");
    EXPECT_EQ(rcptCommand("bob@example.org"), "RCPT TO:<bob@example.org>");
    EXPECT_EQ(rcptCommand("j\xC3\xB6rg@b\u00fccher.example"), "RCPT TO:<j\xC3\xB6rg@xn--bcher-kva.example>");
    EXPECT_EQ(rcptCommand("postmaster"), "RCPT TO:<postmaster>");
}

TEST(SmtpTransaction, RepliesAreTakenWholeAsTheyArrive) {
    ReplyReader reader;
    EXPECT_FALSE(reader.next());
    // Pipelined replies arrive together, and a reply may be cut anywhere.
    const std::string stream = "250 2.1.0 Ok\r\n550-5.1.1 No such user\r\n550 5.1.1 here\r\n354 Go ahead\r\n25";
    reader.append(stream.data(), stream.size());
    auto first = reader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, 250);
    EXPECT_EQ(first->text, "250 2.1.0 Ok");
    auto second = reader.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, 550);
    EXPECT_EQ(second->text, "550-5.1.1 No such user 550 5.1.1 here");
    auto third = reader.next();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->code, 354);
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.hasUnread());
    reader.append("0\n", 2); // a bare LF ends a line too, and a bare code is a whole reply
    auto fourth = reader.next();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->code, 250);
    EXPECT_EQ(fourth->text, "250");
    EXPECT_FALSE(reader.hasUnread());

    // A line without a code is no reply SMTP allows: code 0, which no check takes for success.
    reader.append("hello\r\n", 7);
    EXPECT_EQ(reader.next()->code, 0);

    const std::string endless(ReplyReader::maxReplyBytes + 10, 'x');
    reader.append(endless.data(), endless.size());
    EXPECT_THROW(reader.next(), std::length_error);
}

} // namespace
} // namespace quillory::send
