// SPDX-License-Identifier: GPL-3.0-or-later
// The replies by which providers say a sender reached a limit, as servers send them (the client
// keeps a multi-line reply with its lines joined by blanks).

#include "send/quota_replies.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace quillory::send;

// Every reply goes through matchLimitReply and both kind predicates. The test then checks that
// each entry of the known-reply table was hit by at least one case, so a table entry added without
// a reply here fails the test.
TEST(LimitReplies, EachKnownReplyIsRecognisedAndNothingElse) {
    // One row holds the reply as it arrives, the provider expected on the returned entry, and the
    // expected kind. The kind is not read when the provider is null.
    struct Case {
        const char* reply;
        const char* provider; // nullptr: not a limit
        LimitKind kind;
    };
    // Each negative row keeps the words or code of a positive one and changes one part, such as
    // 5.4.50 or 15.4.5 for 5.4.5. This shows the enhanced code must match as a whole word, not as
    // a substring. The empty reply must match nothing.
    const Case cases[] = {
        {"550-5.4.5 Daily user sending limit exceeded. For more information on Gmail 550-5.4.5 sending limits go "
         "to 550 5.4.5  https://support.google.com/a/answer/166852 - gsmtp",
         "Gmail", LimitKind::Daily},
        {"550 5.4.5 Daily SMTP relay limit exceeded for customer C0abc. For more information on SMTP relay sending "
         "limits please contact your administrator. - gsmtp",
         "Gmail", LimitKind::Daily},
        {"554 5.2.0 STOREDRV.Submission.Exception:SubmissionQuotaExceededException; Failed to process message due "
         "to a permanent exception with message [BeginDiagnosticData]",
         "Microsoft", LimitKind::Daily},
        {"550 5.1.90 Your message can't be sent because you've reached your daily limit for message recipients.",
         "Microsoft", LimitKind::Daily},
        {"421 4.7.0 Try again later, closing connection. (EHLO) - gsmtp", "Gmail", LimitKind::Rate},
        {"421-4.7.0 [192.0.2.7] Our system has detected an unusual rate of 421-4.7.0 unsolicited mail originating "
         "from your IP address. - gsmtp",
         "Gmail", LimitKind::Rate},
        {"421-4.7.28 [192.0.2.7] Our system has detected an unusual rate of unsolicited mail originating from your "
         "IP address. To protect our users from spam, mail sent from your IP address has been temporarily rate "
         "limited. - gsmtp",
         "Gmail", LimitKind::Rate},
        {"421 4.7.28 [192.0.2.7] Our system has detected an unusual rate of unsolicited mail. - gsmtp", "Gmail",
         LimitKind::Rate},
        {"450 4.7.1 Error: too much mail from 127.0.0.1", "Postfix", LimitKind::Rate},
        // Case does not matter, the code must stand as a word of the reply.
        {"550 5.4.5 DAILY USER SENDING LIMIT EXCEEDED", "Gmail", LimitKind::Daily},
        // Not limits: the row's own refusals, and the texts under another code.
        {"550 5.1.1 <nobody@example.org>: Recipient address rejected: User unknown", nullptr, LimitKind::Daily},
        {"552 5.2.2 The email account that you tried to reach is over quota.", nullptr, LimitKind::Daily},
        {"550 5.4.50 Daily user sending limit exceeded", nullptr, LimitKind::Daily},
        {"550 15.4.5 Daily user sending limit exceeded", nullptr, LimitKind::Daily},
        {"451 4.3.0 Temporary local problem, try again later", nullptr, LimitKind::Daily},
        {"554 5.2.0 STOREDRV.Deliver.Exception:ObjectNotFoundException", nullptr, LimitKind::Daily},
        {"", nullptr, LimitKind::Daily},
    };
    // Entries are collected by address. The coverage check below therefore relies on
    // knownLimitReplies returning references into the same table that matchLimitReply points into.
    std::set<const KnownLimitReply*> matched;
    for (const Case& c : cases) {
        // Any failing expectation inside the loop prints the reply under test.
        SCOPED_TRACE(c.reply);
        const KnownLimitReply* known = matchLimitReply(c.reply);
        // For a reply that is not a limit, only the daily predicate is checked; isRateLimitReply
        // is not asked here.
        if (!c.provider) {
            EXPECT_EQ(known, nullptr);
            EXPECT_FALSE(isDailyLimitReply(c.reply));
            continue;
        }
        // ASSERT ends the test here, so the lines below never dereference a null entry.
        ASSERT_NE(known, nullptr);
        EXPECT_EQ(known->provider, c.provider);
        EXPECT_EQ(known->kind, c.kind);
        // A matched reply must answer yes to exactly the predicate of its kind, so a reply never
        // counts as both a daily limit and a rate limit.
        EXPECT_EQ(isDailyLimitReply(c.reply), c.kind == LimitKind::Daily);
        EXPECT_EQ(isRateLimitReply(c.reply), c.kind == LimitKind::Rate);
        matched.insert(known);
    }
    // A test per entry: an entry no reply above matches would be untested.
    for (const KnownLimitReply& known : knownLimitReplies())
        EXPECT_TRUE(matched.count(&known)) << known.provider << " " << known.enhancedCode << " " << known.text;
}

// Splits refusals into two groups. One is about the sender or the connection, so every later row
// would meet it too. The other is about one message's recipient or mailbox. A reason with no SMTP
// code, the client's own text on a failed connect, counts as every row.
TEST(LimitReplies, ARefusalAboutTheSenderHoldsEveryRowAndOneAboutAMessageHoldsThatRow) {
    const struct {
        const char* reason;
        bool everyRow;
    } cases[] = {
        {"450 4.7.1 Error: too much mail from 127.0.0.1", true},
        {"421 4.7.0 Try again later, closing connection.", true},
        {"421 Service not available", true},
        {"451 4.7.1 <a@x>: Sender address rejected: try later", true},
        {"451 4.4.1 No answer from host", true},
        {"cannot connect: Connection refused", true}, // no reply: the client's own word
        {"450 4.2.0 <a@x>: Recipient address rejected: Greylisted", false},
        {"452 4.2.2 Mailbox full", false},
        {"450 4.1.1 <a@x>: Recipient address rejected: unverified address", false},
        {"451 4.3.0 Temporary local problem, try again later", false},
        {"452-4.2.2 The email account that you tried to reach is over quota.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(refusesEveryRow(c.reason), c.everyRow);
    }
}
