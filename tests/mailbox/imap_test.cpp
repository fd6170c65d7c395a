// SPDX-License-Identifier: GPL-3.0-or-later
// The mailbox read from a real Dovecot: bounces marked, the mailbox never changed.

#include "dovecot_fixture.h"
#include "mailbox/imap_source.h"

#include "../log/mailing_log_fixture.h"
#include "send/message_tracking.h"
#include "text/error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace quillory::mailbox {
namespace {

using log::testing::MailingPlan;
using log::testing::ScratchDir;
using mailboxtest::DovecotServer;

// Used as the mailing's From, as the To of every test message, and as the input of the tracking
// check.
const std::string sender = "news@example.com";
const double started = log::dateTimeFromCivil(2026, 12, 14, 10, 0);

// Builds a Message-ID for 0-based row `row` of the mailing started at `started`, so that a bounce
// quoting it maps back to that row: 1 is Bob, 2 is Carol.
std::string trackedId(int row) {
    return "<" + send::trackingPrefix({started, row, send::trackingCheck(sender)}) + "99aa@example.com>";
}

// Builds a DSN failing `address` with 5.1.1, whose text/rfc822-headers part carries `originalId`
// as the returned message's Message-ID.
std::string dsn(const std::string& id, const std::string& address, const std::string& originalId) {
    return "From: MAILER-DAEMON@mail.example.com\r\nTo: " + sender +
           "\r\nDate: Mon, 14 Dec 2026 10:06:00 +0100\r\nMessage-ID: " + id +
           "\r\nSubject: Undelivered Mail Returned to Sender\r\n"
           "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nNo.\r\n"
           "--b\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mail.example.com\r\n\r\n"
           "Final-Recipient: rfc822; " +
           address +
           "\r\nAction: failed\r\nStatus: 5.1.1\r\n"
           "Diagnostic-Code: smtp; 550 5.1.1 user unknown\r\n\r\n"
           "--b\r\nContent-Type: text/rfc822-headers\r\n\r\nFrom: " +
           sender + "\r\nTo: " + address + "\r\nMessage-ID: " + originalId + "\r\n\r\n--b--\r\n";
}

// Fills a maildir with an unseen DSN, a seen DSN, an auto-reply and a flagged, seen personal
// reply. It then starts Dovecot over that maildir and appends a three-row mailing to a fresh log.
class ImapTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mailboxtest::dovecotInstalled()) GTEST_SKIP() << "Dovecot is not installed (Debian: dovecot-imapd)";
        maildir = dir.path("Maildir");
        // Maildir needs all three subfolders before Dovecot serves it.
        for (const char* sub : {"cur", "new", "tmp"})
            std::filesystem::create_directories(maildir + "/" + sub);
        // The ":2," suffix holds the flags, so any flag Dovecot set would rename the file and show
        // up in maildirFiles.
        put("1.test:2,", dsn("<r1@mx>", "bob@example.net", trackedId(1)));
        put("2.test:2,S", dsn("<r2@mx>", "carol@example.org", trackedId(2)));
        put("3.test:2,",
            "From: ann@example.net\r\nTo: " + sender +
                "\r\nSubject: Out of office\r\nAuto-Submitted: auto-replied\r\nMessage-ID: <o@x>\r\n\r\nAway.\r\n");
        put("4.test:2,FS", "From: jack@example.net\r\nTo: " + sender +
                               "\r\nSubject: Re: December news\r\nMessage-ID: <p@x>\r\n\r\nThanks.\r\n");
        server = std::make_unique<DovecotServer>(dir.path("dovecot"), maildir);
        // A failed assertion in SetUp ends the test before its body runs.
        ASSERT_TRUE(server->started) << "Dovecot did not start";

        MailingPlan m;
        m.started = started;
        m.fromAddress = sender;
        m.rows = {{"Ann", "ann@example.net"}, {"Bob", "bob@example.net"}, {"Carol", "carol@example.org"}};
        // Every row starts at status 1. A matched bounce turns it to 2, as the expectations below
        // show.
        m.results = {1, 1, 1};
        logPath = dir.path("news.log");
        // The record's offset is kept so that statuses() can find this mailing's header again.
        recordOffset = log::testing::appendMailing(logPath, m);
    }

    void put(const std::string& name, const std::string& bytes) {
        std::ofstream(maildir + "/cur/" + name, std::ios::binary) << bytes;
    }

    // The port follows the security mode: Ssl uses the implicit TLS port, StartTls and None the
    // plain one. Dovecot's self-signed certificate is trusted through extraCaFile.
    ImapAccount account(ImapSecurity security = ImapSecurity::StartTls) const {
        ImapAccount a;
        a.host = "localhost";
        a.security = security;
        a.port = security == ImapSecurity::Ssl ? server->imapsPort : server->imapPort;
        a.user = DovecotServer::user;
        a.password = DovecotServer::password;
        a.extraCaFile = server->certificate();
        a.timeoutSeconds = 20;
        return a;
    }

    CheckOptions options() const {
        CheckOptions o;
        o.now = log::dateTimeFromCivil(2026, 12, 15, 12, 0);
        return o;
    }

    // Decodes the mailing header at recordOffset. It then returns statusCount bytes starting
    // statusOffset bytes past the record's start, one byte per row.
    std::vector<std::uint8_t> statuses() const {
        const auto bytes = log::testing::fileBytes(logPath);
        const auto h = log::decodeMailingHeader(std::span(bytes).subspan(recordOffset, log::mailingHeaderSize));
        const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(recordOffset + h.statusOffset);
        return {at, at + h.statusCount};
    }

    ScratchDir dir;
    std::string maildir;
    std::string logPath;
    std::uint64_t recordOffset = 0;
    std::unique_ptr<DovecotServer> server;
};

TEST_F(ImapTest, MarksTheBouncedRowsAndLeavesTheMailboxAsItWas) {
    const auto before = mailboxtest::maildirFiles(maildir);
    ImapSource source(account());
    CheckOutcome out = checkBounces(logPath, source, options());
    EXPECT_EQ(out.messagesRead, 3); // the personal reply is not fetched whole
    EXPECT_EQ(out.reports, 2);
    EXPECT_EQ(out.autoReplies, 1);
    // Bob's and Carol's rows are marked, whether or not their bounce was already seen. Ann's row
    // stays at 1.
    EXPECT_EQ(statuses(), (std::vector<std::uint8_t>{1, 2, 2}));
    // Identical names and bytes mean no flag was set and no message was moved or rewritten.
    EXPECT_EQ(mailboxtest::maildirFiles(maildir), before);

    // The next check reads only what came since, and marks nothing twice.
    out = checkBounces(logPath, source, options());
    EXPECT_EQ(out.messagesRead, 0);
    EXPECT_TRUE(out.marked.empty());
    // A new bounce for row 0, read through a new source on the implicit TLS port, yields only that
    // one message. Rows already at 2 are not counted again.
    put("5.test:2,", dsn("<r5@mx>", "ann@example.net", trackedId(0)));
    const auto withNew = mailboxtest::maildirFiles(maildir);
    ImapSource overTls(account(ImapSecurity::Ssl));
    out = checkBounces(logPath, overTls, options());
    EXPECT_EQ(out.messagesRead, 1);
    EXPECT_EQ(out.marked.size(), 1u);
    EXPECT_EQ(statuses(), (std::vector<std::uint8_t>{2, 2, 2}));
    EXPECT_EQ(mailboxtest::maildirFiles(maildir), withNew);
}

// Each case alters one account setting. It must either read the three messages or throw an Error
// whose text contains the expected part.
TEST_F(ImapTest, RefusesWhatWouldExposeTheLoginAndSaysWhyItCannotRead) {
    const auto before = mailboxtest::maildirFiles(maildir);
    struct Case {
        const char* what;
        std::function<void(ImapAccount&)> change;
        const char* expected; // part of the error; empty: it reads
    };
    const Case cases[] = {
        {"a certificate nobody vouches for", [](ImapAccount& a) { a.extraCaFile.clear(); }, "cannot be trusted"},
        {"accepted when the user says so",
         [](ImapAccount& a) {
             a.extraCaFile.clear();
             a.verifyCertificate = false;
         },
         ""},
        {"another host name than the certificate's", [](ImapAccount& a) { a.host = "127.0.0.2"; },
         "IMAP server 127.0.0.2"},
        {"a wrong password", [](ImapAccount& a) { a.password = "wrong"; }, "refused the login of alice"},
        {"no TLS, no permission to log in without", [](ImapAccount& a) { a.security = ImapSecurity::None; },
         "would get the password without TLS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImapAccount a = account();
        c.change(a);
        try {
            ImapSource source(a);
            const MailboxSource::Batch batch = source.fetch(0, 0);
            // Reaching here is allowed only when the case expects no error.
            EXPECT_STREQ(c.expected, "");
            EXPECT_EQ(batch.messages.size(), 3u);
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
            // A throw in a case that should read also fails.
            EXPECT_NE(std::string(c.expected), "") << e.what();
        }
    }
    // Failed logins leave both the maildir and the log untouched.
    EXPECT_EQ(mailboxtest::maildirFiles(maildir), before);
    EXPECT_EQ(statuses(), (std::vector<std::uint8_t>{1, 1, 1}));
}

} // namespace
} // namespace quillory::mailbox
