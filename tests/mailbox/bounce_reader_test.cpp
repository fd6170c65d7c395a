// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailbox/bounce_reader.h"

#include "text/file_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillory::mailbox {
namespace {

// Fixture files are read whole from the bounces folder under the test data directory that
// QUILLORY_TEST_DATA names.
std::string sample(const std::string& name) {
    return text::readFile(std::string(QUILLORY_TEST_DATA) + "/bounces/" + name);
}

// One expected reading of a fixture. An empty address marks a message that should yield no failed
// recipient, so the other text fields of that row go unchecked.
struct Sample {
    const char* file;
    MessageKind kind;
    const char* format;
    const char* address; // the failed one; empty when none
    const char* status;
    const char* diagnosticPart;
    const char* originalMessageId;
};

// The table covers three DSN variants, several non-DSN formats read from plain text, a delay
// notice, two auto-reply styles and a personal reply. It checks that the kind is told apart and
// that format stays empty for mail that is not a bounce or delay.
TEST(BounceReaderTest, TellsBouncesFromOtherMailAndReadsThem) {
    const Sample samples[] = {
        {"dsn_user_unknown.eml", MessageKind::Bounce, "DSN", "ann@example.net", "5.1.1",
         "550 5.1.1 <ann@example.net>: Recipient address rejected: User unknown",
         "<q40e6b2a1c71c71c7.4.1a2b3c4d.0123456789abcdef@example.com>"},
        {"dsn_expired_soft.eml", MessageKind::Bounce, "DSN", "frank@example.net", "4.4.7",
         "delivery temporarily suspended", "<q40e6b2a1c71c71c7.12.1a2b3c4d.abcdefabcdefabcd@example.com>"},
        {"exchange_ndr.eml", MessageKind::Bounce, "Exchange", "bob@contoso.example", "5.1.10",
         "RESOLVER.ADR.RecipientNotFound", "<q40e6b2a1c71c71c7.7.1a2b3c4d.fedcba9876543210@example.com>"},
        {"gmail_text.eml", MessageKind::Bounce, "Gmail", "carol@example.org", "5.1.1",
         "User unknown in virtual mailbox table", "<1765702860.3.00ff00ff00ff00ff@example.com>"},
        {"qmail.eml", MessageKind::Bounce, "qmail", "dave@example.org", "5.1.1", "User unknown",
         "<q40e6b2a1c71c71c7.9.1a2b3c4d.1111222233334444@example.com>"},
        {"exim.eml", MessageKind::Bounce, "Exim", "erin@example.net", "5.2.1",
         "account that you tried to reach is disabled", "<1765705200.11.0a0b0c0d0e0f0a0b@example.com>"},
        {"dsn_delayed.eml", MessageKind::Delayed, "DSN", "", "", "", ""},
        {"out_of_office.eml", MessageKind::AutoReply, "", "", "", "", ""},
        {"automatic_reply_subject.eml", MessageKind::AutoReply, "", "", "", "", ""},
        {"personal_reply.eml", MessageKind::Other, "", "", "", "", ""},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.file);
        const BounceReport report = readBounce(sample(s.file));
        EXPECT_EQ(report.kind, s.kind);
        EXPECT_EQ(report.format, s.format);
        // The test is on the first character, so empty rows (delayed, auto-reply, other) must
        // leave failed empty even when the format is recognised, as with the delayed DSN.
        if (*s.address) {
            ASSERT_EQ(report.failed.size(), 1u);
            EXPECT_EQ(report.failed[0].address, s.address);
            EXPECT_EQ(report.failed[0].status, s.status);
            EXPECT_NE(report.failed[0].diagnostic.find(s.diagnosticPart), std::string::npos)
                << report.failed[0].diagnostic;
            // Each bounce must also give back the header of the returned message, which is how it
            // is tied to the sent message.
            EXPECT_EQ(fieldValue(report.originalHeaders, "Message-ID"), s.originalMessageId);
        } else {
            EXPECT_TRUE(report.failed.empty());
        }
    }
}

// The first block carries per-message fields and yields no recipient. Group one gives the status
// without its parenthesised comment, and the diagnostic without its "smtp;" type, with the folded
// line joined by one space. Group two has no Final-Recipient, so Original-Recipient supplies the
// address with its case kept. Group three has an empty address and is dropped, which leaves 2.
TEST(BounceReaderTest, ReadsEveryRecipientGroupOfADeliveryStatus) {
    const std::string body = "Reporting-MTA: dns; mx.example.com\r\n"
                             "Arrival-Date: Mon, 14 Dec 2026 10:00:00 +0100\r\n"
                             "\r\n"
                             "Final-Recipient: rfc822; a@example.net\r\n"
                             "Action: failed\r\n"
                             "Status: 5.1.1 (bad destination mailbox address)\r\n"
                             "Diagnostic-Code: smtp; 550 no such\r\n"
                             "  user here\r\n"
                             "\r\n"
                             "Original-Recipient: rfc822;B@Example.net\r\n"
                             "Action: Delivered\r\n"
                             "Status: 2.0.0\r\n"
                             "\r\n"
                             "Final-Recipient: rfc822;\r\n"
                             "Action: failed\r\n";
    const std::vector<RecipientStatus> r = parseDeliveryStatus(body);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].address, "a@example.net");
    EXPECT_EQ(r[0].status, "5.1.1");
    EXPECT_EQ(r[0].diagnostic, "550 no such user here");
    // A failed recipient with a 5.x.x status counts as hard.
    EXPECT_TRUE(r[0].hard());
    EXPECT_EQ(r[1].address, "B@Example.net");
    // The Action value comes back in lower case: "Delivered" becomes "delivered".
    EXPECT_EQ(r[1].action, "delivered");
}

TEST(BounceReaderTest, StatusCodesStandAlone) {
    const struct {
        const char* text;
        const char* code;
    } cases[] = {{"550 5.1.1 user unknown", "5.1.1"},
                 {"#5.1.10 RESOLVER", "5.1.10"},
                 {"from 192.168.4.5 said", ""},
                 {"version 5.1.1.2 here", ""},
                 {"4.2.2 mailbox full.", "4.2.2"},
                 {"3.1.1 no", ""},
                 {"x5.1.1", "5.1.1"},
                 {"5.1234.1", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::size_t length = 0;
        const std::string_view text = c.text;
        const std::size_t at = findStatusCode(text, 0, &length);
        // The length is read only when a code was found.
        EXPECT_EQ(at == std::string_view::npos ? std::string() : std::string(text.substr(at, length)), c.code);
    }
}

// Malformed input must not throw, since gtest fails a test on an uncaught exception. The inputs
// are empty text, blank lines, 5000 '@', and two truncated reports without a closing boundary, one
// missing Status and one with a success status under Action: failed.
TEST(BounceReaderTest, NothingBreaksOnBrokenMessages) {
    for (const std::string& text :
         {std::string(),
          std::string("Content-Type: multipart/report; boundary=x\r\n\r\n--x\r\nContent-Type: "
                      "message/delivery-status\r\n\r\nFinal-Recipient: rfc822; a@b.example\r\nAction: failed\r\n"),
          std::string("Content-Type: multipart/report; boundary=x\r\n\r\n--x\r\nContent-Type: "
                      "message/delivery-status\r\n\r\nFinal-Recipient: rfc822; a@b.example\r\nAction: failed\r\n"
                      "Status: 2.0.0\r\n"),
          std::string("\r\n\r\n\r\n"), std::string(5000, '@')}) {
        const BounceReport report = readBounce(text);
        // Only inputs read as bounces are checked further. The others may be classed as any kind.
        if (report.kind == MessageKind::Bounce) {
            ASSERT_EQ(report.failed.size(), 1u);
            EXPECT_EQ(report.failed[0].status, "5.0.0"); // a failure without a status (or a success's) is final
        }
    }
}

} // namespace
} // namespace quillory::mailbox
