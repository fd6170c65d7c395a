// SPDX-License-Identifier: GPL-3.0-or-later
// Rows that carry their own files, and rows a mailing leaves out: the do-not-mail list and the
// guard against mailing the same subject twice. Mailings go to the test server and the log.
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

// Drops info messages and keeps each error as caption and text joined, so a test can check what
// went wrong.
struct Quiet final : log::LogWriterObserver {
    void info(const std::string&, const std::string&) override {}
    void error(const std::string& caption, const std::string& text) override { errors.push_back(caption + text); }
    std::vector<std::string> errors;
};

using Statuses = std::vector<std::uint8_t>;

class MailingRows : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("quillory-rows-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        session.useLogWriter(writer);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string path(const std::string& name) const { return text::pathText(m_dir / name); }
    // Writes the file atomically and returns its full path, ready to hand to a setting or a grid.
    std::string write(const std::string& name, const std::string& content) const {
        text::writeFileAtomically(path(name), content);
        return path(name);
    }

    // The grid as CSV lines (heading first), read from a file in the test's folder.
    void openGrid(const std::string& csv, int port, const std::string& subject = "Hello") {
        session.openGrid(write("people.csv", csv), GridFilter::CommaDelimited);
        ASSERT_TRUE(session.chooseAddressColumnByHeading("Email").column >= 0);
        Job& job = session.job();
        job.hostName = "127.0.0.1";
        job.hostPort = port;
        job.connectionTimeout = 5000;
        job.fromAddress = "me@x.org";
        job.subject = subject;
    }

    // One whole mailing of the grid; the log's status bytes of it.
    Statuses mail(bool live) {
        // Test mode is set on both the job and the view so the two agree; the result is the status
        // bytes of the latest record, where the tests read 1 as sent, 0 as not sent and 2 as
        // failed.
        session.job().testMode = !live;
        session.beginLogRecord(path("mail.log"), "Dear {{Name}}");
        BlockingScheduler scheduler;
        MailingView view;
        view.templateText = [] { return std::string("Dear {{Name}}"); };
        view.testMode = [live] { return !live; };
        MailingDriver driver(session, scheduler, view, 76);
        driver.start();
        driver.resume();
        EXPECT_TRUE(driver.complete());
        log::TlogReader reader;
        reader.open(path("mail.log"));
        return reader.readStatuses(reader.recordOffsets().back());
    }

    // Every recipient of every message received so far, sorted, so the order of the connections
    // does not matter.
    static std::vector<std::string> recipients(const SmtpTestServer& server) {
        std::vector<std::string> out;
        for (const auto& m : server.messages())
            for (const std::string& r : m.rcptTo)
                out.push_back(r);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::filesystem::path m_dir;
    // The writer's clock reads this through the captured this pointer, so adding 1 moves every
    // later log time one day on.
    double m_now = 45000.5;
    JobSession session;
    Quiet observer;
    log::TlogWriter writer{session.savedLogHooks(), observer, [this] { return m_now; }};
};

} // namespace

TEST_F(MailingRows, ARowsOwnFilesReachThatRowOnlyAndAMissingOneFailsItsRowWhole) {
    SmtpTestServer server;
    std::filesystem::create_directories(m_dir / "sub");
    write("a.txt", "for Ann\n");
    write("sub/b.pdf", "%PDF-1.4 Bob");
    write("elsewhere.csv", "x,y\n");
    write("common.txt", "for all\n");
    // Bob's cell names two files split by ';' with the blanks trimmed, one relative to the test
    // folder and one absolute; Cid's cell is empty, and Dan's second file does not exist.
    openGrid("Name,Email,File\r\n"
             "Ann,ann@x.org,a.txt\r\n"
             "Bob,bob@x.org, sub/b.pdf ; " +
                 path("elsewhere.csv") +
                 "\r\n"
                 "Cid,cid@x.org,\r\n"
                 "Dan,dan@x.org,a.txt;gone.pdf\r\n",
             server.port());
    ASSERT_EQ(session.chooseAttachmentColumnByHeading("File").column, session.job().firstDataCol + 2);
    session.job().attachmentList = {path("common.txt")};

    // The check before sending names the row and its file.
    const auto problems = session.rowAttachmentProblems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].row, 4);
    EXPECT_EQ(problems[0].address, "dan@x.org");
    // rfind at position 0 tests that the reason starts with the file's full path.
    EXPECT_EQ(problems[0].reason.rfind("attachment " + path("gone.pdf") + ": ", 0), 0u) << problems[0].reason;
    const auto check = session.rowAttachmentCheck();
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->kind, SendCheckKind::AttachmentQuestion);
    EXPECT_EQ(check->report, "row 4 (dan@x.org): " + problems[0].reason);

    // Row 4 fails as a whole (status 2), while the rows without problems go out.
    EXPECT_EQ(mail(true), (Statuses{1, 1, 1, 2}));
    // Nothing of the failed row reached the server, not even the files it could read.
    EXPECT_EQ(recipients(server), (std::vector<std::string>{"ann@x.org", "bob@x.org", "cid@x.org"}));
    ASSERT_EQ(session.run()->failures().size(), 1u);
    EXPECT_EQ(session.run()->failures()[0].reason, problems[0].reason);

    // Files are grouped by each message's first recipient, as (file name, payload) pairs in the
    // order their parts came.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> files; // recipient: (name, bytes)
    for (const auto& m : server.messages())
        for (const auto& part : m.mime.parts)
            if (part.hasFileName) files[m.rcptTo.at(0)].emplace_back(part.fileName, part.payload);
    using Files = std::vector<std::pair<std::string, std::string>>;
    // The common file comes first, then the row's own files in the order the cell gives them.
    EXPECT_EQ(files["ann@x.org"], (Files{{"common.txt", "for all\n"}, {"a.txt", "for Ann\n"}}));
    EXPECT_EQ(files["bob@x.org"],
              (Files{{"common.txt", "for all\n"}, {"b.pdf", "%PDF-1.4 Bob"}, {"elsewhere.csv", "x,y\n"}}));
    EXPECT_EQ(files["cid@x.org"], (Files{{"common.txt", "for all\n"}}));

    // The log browser's regenerated message says which files went with the row.
    log::TlogReader reader;
    reader.open(path("mail.log"));
    const std::uint64_t mailing = reader.recordOffsets().back();
    // Only a row with files gets the list, and it shows the paths as the cell wrote them; Cid's
    // text has no list and no trailing CRLF.
    EXPECT_EQ(reader.messageText(mailing, 2),
              "Dear Bob\r\n\r\nAttachments of this row:\r\n    sub/b.pdf\r\n    " + path("elsewhere.csv") + "\r\n");
    EXPECT_EQ(reader.messageText(mailing, 3), "Dear Cid");
}

TEST_F(MailingRows, AddressesOnTheDoNotMailListAreLoggedAsNotSentAndTheListIsReadForEachMailing) {
    SmtpTestServer server;
    openGrid("Name,Email\r\nAnn,ann@x.org\r\nBob,Bob@X.org\r\nCid,cid@x.org\r\nDan,dan@x.org\r\n", server.port());
    session.settings().doNotMailFile = write("dnm.txt", "# asked to be left out\r\nbob@x.org\r\n");

    EXPECT_EQ(mail(true), (Statuses{1, 0, 1, 1}));
    EXPECT_EQ(recipients(server), (std::vector<std::string>{"ann@x.org", "cid@x.org", "dan@x.org"}));
    const send::MailingRun& run = *session.run();
    ASSERT_EQ(run.skips().size(), 1u);
    EXPECT_EQ(run.skips()[0].row, 2);
    EXPECT_EQ(run.skips()[0].address, "Bob@X.org");
    EXPECT_TRUE(run.failures().empty());
    EXPECT_EQ(session.job().sentCount, 3);
    EXPECT_EQ(JobSession::skipSummary(run.skips()), "1 row not sent: 1 on the do-not-mail list");

    // Edited by hand between mailings; a test run leaves the same rows out and stays a test.
    write("dnm.txt", "# asked to be left out\r\nbob@x.org\r\nDAN@x.org\r\n");
    EXPECT_EQ(mail(false), (Statuses{1, 0, 1, 0}));
    log::TlogReader reader;
    reader.open(path("mail.log"));
    EXPECT_NE(reader.mailingAt(reader.recordOffsets().back()).header.testFlag, 0);

    // A list that cannot be read starts no mailing.
    session.settings().doNotMailFile = path("missing.txt");
    // An unreadable list stops the mailing before its record begins.
    EXPECT_THROW(session.beginLogRecord(path("mail.log"), "Dear {{Name}}"), Error);
}

TEST_F(MailingRows, RowsMailedTheSameSubjectWithinTheDaysAreFoundAndSkipped) {
    SmtpTestServer server;
    const int port = server.port();
    // Day 0: Ann, Bob and Cid get "Hello"; Dan is only tested; Eve gets another subject.
    openGrid("Name,Email\r\nAnn,ann@x.org\r\nBob,bob@x.org\r\nCid,Cid <CID@x.org>\r\n", port);
    mail(true);
    openGrid("Name,Email\r\nDan,dan@x.org\r\n", port);
    // Dan's mailing runs only in test mode, and the cases below do not find him.
    mail(false);
    openGrid("Name,Email\r\nEve,eve@x.org\r\n", port, "Other news");
    mail(true);
    // Bob's row failed on day 1: a failed row was never mailed.
    m_now += 1;
    openGrid("Name,Email\r\nBob,bob@x.org\r\n", port);
    // The missing common file fails Bob's only row; the failure is not a sending, and Bob is found
    // later only through the day-0 mailing.
    session.job().attachmentList = {path("no-such-file.txt")};
    EXPECT_EQ(mail(true), (Statuses{2}));
    session.job().attachmentList.clear();

    // Now is ten days after day 0, so a 10-day window reaches the first mailing and a 9-day window
    // does not.
    m_now += 9;
    openGrid("Name,Email\r\nAnn,ann@x.org\r\nBob,bob@x.org\r\nCid,cid@x.org\r\nDan,dan@x.org\r\nEve,eve@x.org\r\n"
             "Ann again,ANN@x.org\r\n",
             port);
    struct Case {
        int days;
        const char* subject;
        std::vector<int> rows;
    };
    // A window of 0 days turns the search off, and "hello" finds nothing because the subject must
    // match exactly, including case; row 6 matches Ann's address in another case.
    const Case cases[] = {
        {30, "Hello", {1, 2, 3, 6}},
        {10, "Hello", {1, 2, 3, 6}},
        {9, "Hello", {}}, // the first mailing is older than that
        {0, "Hello", {}}, // not looked for
        {30, "Other news", {5}},
        {30, "hello", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.days) + " " + c.subject);
        session.settings().alreadySentDays = c.days;
        session.job().subject = c.subject;
        EXPECT_EQ(session.findAlreadySent(path("mail.log"), m_now).rows, c.rows);
    }

    session.settings().alreadySentDays = 30;
    session.job().subject = "Hello";
    const AlreadySent found = session.findAlreadySent(path("mail.log"), m_now);
    // Addresses come in the grid's spelling and in row order.
    EXPECT_EQ(found.addresses, (std::vector<std::string>{"ann@x.org", "bob@x.org", "cid@x.org", "ANN@x.org"}));
    EXPECT_EQ(session.alreadySentQuestion(found).text,
              "4 rows of this grid were mailed \"Hello\" within the last 30 days:\n\r   ann@x.org\n\r   bob@x.org"
              "\n\r   cid@x.org\n\r   ANN@x.org\n\rSkip them, send to all, or cancel the mailing?");
    session.skipAlreadySent(found);
    const std::size_t before = server.messages().size();
    // The four found rows are logged as not sent, and only Dan and Eve receive mail.
    EXPECT_EQ(mail(true), (Statuses{0, 0, 0, 1, 1, 0}));
    std::vector<std::string> now;
    for (std::size_t i = before; i < server.messages().size(); ++i)
        now.push_back(server.messages()[i].rcptTo.at(0));
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, (std::vector<std::string>{"dan@x.org", "eve@x.org"}));
    EXPECT_EQ(JobSession::skipSummary(session.run()->skips()), "4 rows not sent: 4 mailed already");

    // The choice holds for one mailing only.
    EXPECT_EQ(mail(false), (Statuses{1, 1, 1, 1, 1, 1}));
}

TEST_F(MailingRows, NoLogYetMeansNobodyWasMailed) {
    openGrid("Name,Email\r\nAnn,ann@x.org\r\n", 25);
    EXPECT_TRUE(session.findAlreadySent(path("none.log"), m_now).empty());
    // A file of no bytes is a new log, for the guard and the daily limit as for the writer.
    write("empty.log", "");
    EXPECT_TRUE(session.findAlreadySent(path("empty.log"), m_now).empty());
    // An empty file finds nobody for the daily count either.
    EXPECT_TRUE(sentWithinDay(path("empty.log"), m_now).empty());
}

TEST_F(MailingRows, ARowWhoseOutcomeIsUnknownCountsAsMailedAndAgainstTheDailyLimit) {
    // Bob's message went out without an answer to its end: the log keeps that he may have it.
    log::testing::MailingPlan m;
    // The planned mailing started half a day before now, so it lies inside both the 30-day window
    // and the one-day count.
    m.started = m_now - 0.5;
    m.headings = {"Name", "Email"};
    m.rows = {{"Ann", "ann@x.org"}, {"Bob", "bob@x.org"}, {"Cid", "cid@x.org"}};
    m.subject = "Hello";
    // Bob, index 1, has no result, but his unknown entry is enough for found.rows to list him as
    // row 2.
    m.results = {1, 0, 0};
    m.unknown = {{1, "no reply to the end of the message: it may have been delivered"}};
    log::testing::appendMailing(path("mail.log"), m);

    openGrid("Name,Email\r\nAnn,ann@x.org\r\nBob,bob@x.org\r\nCid,cid@x.org\r\n", 25);
    session.settings().alreadySentDays = 30;
    const AlreadySent found = session.findAlreadySent(path("mail.log"), m_now);
    EXPECT_EQ(found.rows, (std::vector<int>{1, 2}));
    EXPECT_EQ(session.alreadySentQuestion(found).text,
              "2 rows of this grid were mailed \"Hello\" within the last 30 days:\n\r   ann@x.org\n\r   bob@x.org "
              "(outcome unknown: it may have been delivered)\n\rSkip them, send to all, or cancel the mailing?");
    // Ann's sent message and Bob's unknown one both count against the daily limit; Cid's does not.
    EXPECT_EQ(sentWithinDay(path("mail.log"), m_now).size(), 2u);
}
