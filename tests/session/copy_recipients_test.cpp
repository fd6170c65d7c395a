// SPDX-License-Identifier: GPL-3.0-or-later
// Cc and Bcc columns: every address of a row's cells reaches the server's envelope, Cc alone shows
// in the message, a bad one fails its row, and the limits can count recipients instead of messages.
#include "session/mailing_driver.h"

#include "log/log_reader.h"
#include "mailing_log_fixture.h"
#include "session/daily_quota.h"
#include "text/file_io.h"

#include "smtp_server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

using namespace quillory;
using namespace quillory::app;
using namespace quillory::session;
using quillory::smtptest::SmtpTestServer;

namespace {

struct Quiet final : log::LogWriterObserver {
    void info(const std::string&, const std::string&) override {}
    void error(const std::string&, const std::string&) override {}
};

using Statuses = std::vector<std::uint8_t>;
using Addresses = std::vector<std::string>;

class CopyRecipients : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("quillory-copies-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        session.useLogWriter(writer);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string path(const std::string& name) const { return text::pathText(m_dir / name); }

    void openGrid(const std::string& csv, int port) {
        text::writeFileAtomically(path("people.csv"), csv);
        session.openGrid(path("people.csv"), GridFilter::CommaDelimited);
        ASSERT_GE(session.chooseAddressColumnByHeading("Email").column, 0);
        ASSERT_GE(session.chooseCopyColumnByHeading(send::CopyField::Cc, "Copy").column, 0);
        ASSERT_GE(session.chooseCopyColumnByHeading(send::CopyField::Bcc, "Hidden").column, 0);
        Job& job = session.job();
        job.hostName = "127.0.0.1";
        job.hostPort = port;
        job.connectionTimeout = 5000;
        job.fromAddress = "me@x.org";
        job.subject = "Hello";
    }

    // One live mailing of the grid; the log's status bytes of it. `stopAtLimit`: the daily limit
    // stops the mailing rather than wait.
    Statuses mail() {
        session.job().testMode = false;
        session.beginLogRecord(path("mail.log"), "Dear {{Name}}");
        BlockingScheduler scheduler;
        MailingView view;
        view.templateText = [] { return std::string("Dear {{Name}}"); };
        view.testMode = [] { return false; };
        view.dailyLimitReached = [this](double) {
            ++limitsMet;
            return false;
        };
        MailingDriver driver(session, scheduler, view, 76);
        driver.useClock([this] { return m_now; });
        driver.countDailyLimitFrom(path("mail.log"));
        driver.start();
        driver.resume();
        EXPECT_TRUE(driver.complete());
        log::TlogReader reader;
        reader.open(path("mail.log"));
        return reader.readStatuses(reader.recordOffsets().back());
    }

    // Per message the server took: its envelope's recipients, sorted, keyed by the first.
    static std::map<std::string, Addresses> envelopes(const SmtpTestServer& server) {
        std::map<std::string, Addresses> out;
        for (const auto& m : server.messages()) {
            Addresses rcpt = m.rcptTo;
            std::sort(rcpt.begin() + 1, rcpt.end());
            out[rcpt.at(0)] = rcpt;
        }
        return out;
    }

    std::filesystem::path m_dir;
    double m_now = 45000.5;
    int limitsMet = 0;
    JobSession session;
    Quiet observer;
    log::TlogWriter writer{session.savedLogHooks(), observer, [this] { return m_now; }};
};

} // namespace

TEST_F(CopyRecipients, EveryCcAndBccAddressIsInItsRowsEnvelopeOnlyCcInTheMessageAndABadOneFailsItsRow) {
    SmtpTestServer server;
    openGrid("Name,Email,Copy,Hidden\r\n"
             "Ann,ann@x.org,\"\"\"Lee, Kim\"\" <kim@x.org>, lee@x.org\",audit@x.org\r\n"
             "Bob,bob@x.org,,audit@x.org\r\n"
             "Cid,cid@x.org,kim@,\r\n"
             "Dan,dan@x.org,DAN@x.org,\r\n"
             "Eve,eve@x.org,,\"audit@x.org, not one\"\r\n",
             server.port());

    EXPECT_EQ(mail(), (Statuses{1, 1, 2, 1, 2}));
    const auto got = envelopes(server);
    EXPECT_EQ(got, (std::map<std::string, Addresses>{
                       {"ann@x.org", {"ann@x.org", "audit@x.org", "kim@x.org", "lee@x.org"}},
                       {"bob@x.org", {"bob@x.org", "audit@x.org"}},
                       {"dan@x.org", {"dan@x.org"}}, // named twice, sent once
                   }));
    for (const auto& m : server.messages()) {
        SCOPED_TRACE(m.rcptTo.at(0));
        EXPECT_EQ(m.mime.headerCount("bcc"), 0);
        EXPECT_EQ(m.data.find("audit@"), std::string::npos) << "a Bcc recipient shows nowhere in the message";
    }
    for (const auto& m : server.messages())
        if (m.rcptTo.at(0) == "ann@x.org") {
            const auto cc = m.mime.addressesOf("cc");
            ASSERT_EQ(cc.size(), 2u);
            EXPECT_EQ(cc[0].displayName, "Lee, Kim");
            EXPECT_EQ(cc[0].address, "kim@x.org");
            EXPECT_EQ(cc[1].address, "lee@x.org");
        } else if (m.rcptTo.at(0) == "bob@x.org") {
            EXPECT_EQ(m.mime.headerCount("cc"), 0) << "an empty cell adds no header";
        }

    // The failed rows name which cell was wrong; their To address is in the failed list.
    const auto& failures = session.run()->failures();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].row, 3);
    EXPECT_EQ(failures[0].address, "cid@x.org");
    EXPECT_TRUE(failures[0].reason.starts_with("Cc: ")) << failures[0].reason;
    EXPECT_EQ(failures[1].row, 5);
    EXPECT_TRUE(failures[1].reason.starts_with("Bcc: ")) << failures[1].reason;

    // The checks before a mailing find the same rows, for the same reasons.
    const auto check = session.rowCopyCheck();
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->kind, SendCheckKind::CopyAddressQuestion);
    EXPECT_EQ(check->report, "row 3 (cid@x.org): " + failures[0].reason + "\r\nrow 5 (eve@x.org): " + failures[1].reason);
    EXPECT_EQ(check->message.text, "2 rows name a Cc or Bcc address that cannot be used; they fail when sent:\n\rrow 3: " +
                                       failures[0].reason + "\n\rrow 5: " + failures[1].reason +
                                       "\n\rDo you want to continue?");
    const auto checks = session.sendChecks("Dear {{Name}}", false, path("mail.log"));
    EXPECT_TRUE(std::any_of(checks.begin(), checks.end(),
                            [](const SendCheck& c) { return c.kind == SendCheckKind::CopyAddressQuestion; }));

    // The log keeps the columns beside the fields its first readers never look at.
    log::TlogReader reader;
    reader.open(path("mail.log"));
    const log::RecordNotes notes =
        log::readRecordNotes(reader.file(), reader.mailingAt(reader.recordOffsets().back()));
    ASSERT_NE(log::findField(notes.fields, log::fieldCcColumn), nullptr);
    EXPECT_EQ(*log::findField(notes.fields, log::fieldCcColumn), "Copy");
    EXPECT_EQ(*log::findField(notes.fields, log::fieldBccColumn), "Hidden");
}

TEST_F(CopyRecipients, ACcOrBccAddressOnTheDoNotMailListKeepsItsRowFromBeingSent) {
    SmtpTestServer server;
    openGrid("Name,Email,Copy,Hidden\r\n"
             "Ann,ann@x.org,kim@x.org,\r\n"
             "Bob,bob@x.org,,Audit@X.org\r\n"
             "Cid,cid@x.org,lee@x.org,\r\n",
             server.port());
    text::writeFileAtomically(path("dnm.txt"), "kim@x.org\r\naudit@x.org\r\n");
    session.settings().doNotMailFile = path("dnm.txt");

    EXPECT_EQ(mail(), (Statuses{0, 0, 1}));
    EXPECT_EQ(envelopes(server), (std::map<std::string, Addresses>{{"cid@x.org", {"cid@x.org", "lee@x.org"}}}));
    const auto& skips = session.run()->skips();
    ASSERT_EQ(skips.size(), 2u);
    EXPECT_EQ(skips[0].reason, "Cc address on the do-not-mail list");
    EXPECT_EQ(skips[1].reason, "Bcc address on the do-not-mail list");
    EXPECT_EQ(JobSession::skipSummary(skips), "2 rows not sent: 2 on the do-not-mail list");
}

TEST_F(CopyRecipients, LimitsThatCountRecipientsCountEveryAddressOfARowAcrossMailings) {
    SmtpTestServer server;
    openGrid("Name,Email,Copy,Hidden\r\n"
             "Ann,ann@x.org,kim@x.org,\r\n"             // 2
             "Bob,bob@x.org,\"lee@x.org, max@x.org\",\r\n" // 3
             "Cid,cid@x.org,,\r\n",                     // 1: the sixth recipient
             server.port());
    Job& job = session.job();
    job.maxPerDay = 5;
    job.limitsCountRecipients = true;
    EXPECT_EQ(session.rowRecipientCount(2), 3);

    // The limit stops the mailing before the third row: it has no status byte, so it reads as not sent.
    EXPECT_EQ(mail(), (Statuses{1, 1}));
    EXPECT_EQ(limitsMet, 1);
    EXPECT_EQ(server.messages().size(), 2u);

    // The log counts each sent row's addresses; counted as messages it holds two.
    EXPECT_EQ(sentWithinDay(path("mail.log"), m_now, true).size(), 5u);
    EXPECT_EQ(sentWithinDay(path("mail.log"), m_now).size(), 2u);

    // Counted as messages the same limit lets the third row go, in a mailing of its own.
    job.limitsCountRecipients = false;
    limitsMet = 0;
    EXPECT_EQ(mail(), (Statuses{1, 1, 1}));
    EXPECT_EQ(limitsMet, 0);
    // And the next day the recipients counted before no longer count.
    job.limitsCountRecipients = true;
    m_now += 1.01;
    EXPECT_EQ(mail(), (Statuses{1, 1}));
}
