// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/mailing_driver.h"

#include "log/log_reader.h"
#include "text/file_io.h"

#include "smtp_server_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

using namespace quillory;
using namespace quillory::app;
using namespace quillory::session;
using quillory::smtptest::SmtpTestServer;

namespace {

// Counts the entries of /proc/self/task, one per thread of this process, so it reads the live
// thread count on Linux.
int threadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Polls a value another process or thread brings about, for at most a few seconds.
int settled(const std::function<int()>& read, int wanted) {
    // Reads once, then up to 250 more times 20 ms apart (about five seconds), stopping early at
    // the wanted value; it returns the last value read, so a failing expectation shows what was
    // actually there.
    int value = read();
    for (int i = 0; i < 250 && value != wanted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        value = read();
    }
    return value;
}

// Drops info messages and keeps each error as caption and text joined with no separator, so a test
// can assert that nothing went wrong.
struct Quiet final : log::LogWriterObserver {
    void info(const std::string&, const std::string&) override {}
    void error(const std::string& caption, const std::string& text) override { errors.push_back(caption + text); }
    std::vector<std::string> errors;
};

class MailingDriverTest : public ::testing::Test {
protected:
    // The folder is named after the running test so tests do not share files, and it is emptied
    // first to clear what an earlier aborted run left; the writer is linked to the session before
    // any mailing begins.
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("quillory-driver-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        session.useLogWriter(writer);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    // Joins a name to the test's folder and gives the text form that the session and log calls
    // take.
    std::string path(const std::string& name) const { return text::pathText(m_dir / name); }

    // `rows` recipients r1..rN, one token in the template, the test server's port.
    void prepare(int rows, int port, int connections, bool beginRecord = true) {
        std::string grid = "Name,Email\r\n";
        for (int r = 1; r <= rows; ++r)
            grid += "P" + std::to_string(r) + ",r" + std::to_string(r) + "@x.org\r\n";
        text::writeFileAtomically(path("people.csv"), grid);
        session.openGrid(path("people.csv"), GridFilter::CommaDelimited);
        Job& job = session.job();
        // The mailing goes to the test server on the loopback address; connections is how many
        // connections the mailing may use at once.
        job.hostName = "127.0.0.1";
        job.hostPort = port;
        job.connectionTimeout = 5000;
        job.fromAddress = "me@x.org";
        job.subject = "Hello";
        job.connections = connections;
        // The clipboard test never mails and the header tests write their own grid afterwards, so
        // they pass false and begin the record themselves.
        if (beginRecord) session.beginLogRecord(path("mail.log"), "Dear {{Name}}");
    }

    std::filesystem::path m_dir;
    JobSession session;
    Quiet observer;
    // Declared after session and observer because members are built in declaration order and the
    // writer takes both; the clock returns a fixed 45000.0, so every logged time is the same.
    log::TlogWriter writer{session.savedLogHooks(), observer, [] { return 45000.0; }};
};

} // namespace

TEST_F(MailingDriverTest, AFourConnectionMailingEndsItsEngineSoOnlyTheSessionsConnectionStays) {
    SmtpTestServer server;
    prepare(40, server.port(), 4);
    // Taken before the driver exists, so the later comparison counts only the threads the mailing
    // started.
    const int threadsBefore = threadCount();
    BlockingScheduler scheduler;
    std::vector<int> handedOver;
    std::vector<std::string> messages;
    bool completed = false;
    MailingView view;
    view.templateText = [] { return std::string("Dear {{Name}}"); };
    view.testMode = [] { return false; };
    view.rowHandedOver = [&](int row, const std::string& message) {
        handedOver.push_back(row);
        messages.push_back(message);
    };
    view.completed = [&](bool logged) { completed = logged; };
    MailingDriver driver(session, scheduler, view, 76);
    // Every test drives a mailing in this order: start, resume, then complete to learn how it
    // ended.
    driver.start();
    driver.resume();
    EXPECT_TRUE(driver.complete());

    EXPECT_TRUE(completed);
    EXPECT_FALSE(driver.running());
    ASSERT_EQ(handedOver.size(), 40u);
    EXPECT_EQ(handedOver.front(), 1);
    EXPECT_EQ(handedOver.back(), 40);
    // messages[2] is row 3: "Dear {{Name}}" with P3 gives "Dear P3", and a CRLF is added after the
    // template's last line.
    EXPECT_EQ(messages[2], "Dear P3\r\n") << "the template's last line ends like the others";
    EXPECT_EQ(server.messages().size(), 40u);
    EXPECT_EQ(session.job().sentCount, 40);
    EXPECT_TRUE(observer.errors.empty());

    // Counts connections the server accepted over the whole run, not those still open.
    EXPECT_GT(server.connections(), 1) << "the mailing used more than one connection";
    EXPECT_FALSE(session.run()->engineRunning());
    // Closing is polled because the server sees closed connections only after a delay; the one
    // left is the session's own client, checked as connected below.
    EXPECT_EQ(settled([&] { return server.openConnections(); }, 1), 1) << "the session's own connection only";
    EXPECT_EQ(settled(threadCount, threadsBefore), threadsBefore) << "no engine thread is left";
    EXPECT_TRUE(session.client().isConnected());
}

TEST_F(MailingDriverTest, AnInterruptHandsNothingMoreOverAndLogsTheRowsOnTheirWay) {
    SmtpTestServer server;
    prepare(30, server.port(), 2);
    int handed = 0;
    // The predicate turns true once five rows have been handed over; the expectations below show
    // that the interrupt then stops any further rows from going out.
    BlockingScheduler scheduler([&handed] { return handed >= 5; });
    MailingView view;
    view.templateText = [] { return std::string("Dear {{Name}}"); };
    view.rowHandedOver = [&](int, const std::string&) { ++handed; };
    MailingDriver driver(session, scheduler, view, 76);
    driver.start();
    driver.resume();
    EXPECT_TRUE(scheduler.wasInterrupted());
    EXPECT_TRUE(driver.complete());
    EXPECT_EQ(handed, 5);
    // With two connections, rows could still be on their way at the interrupt, yet each of the
    // five handed over has an outcome in the results.
    EXPECT_EQ(session.job().resultList.size(), 5u) << "every row handed over has its outcome";
    EXPECT_EQ(server.messages().size(), 5u);

    log::TlogReader reader;
    reader.open(path("mail.log"));
    // Stopping early still leaves the mailing recorded in the log exactly once.
    ASSERT_EQ(reader.mailingCount(), 1);
}

TEST_F(MailingDriverTest, ClipboardCellsGoInFromTheCurrentCellAsFarAsTheGridReaches) {
    struct Case {
        const char* clipboard;
        int col, row;
        std::vector<std::vector<std::string>> grid; // rows 1.. of data columns 1..2 afterwards
    };
    // A tab moves to the next column and LF or CRLF to the next row, starting at the given cell;
    // text past column 2 or row 3 is dropped, so "a\tb\tc" at column 2, row 3 writes only "a", an
    // empty clipboard empties the one cell, and a lone CR stays in the text.
    const Case cases[] = {
        {"a\tb\r\nc\td\r\n", 1, 1, {{"a", "b"}, {"c", "d"}, {"P3", "r3@x.org"}}},
        {"a\nb\n", 2, 2, {{"P1", "r1@x.org"}, {"P2", "a"}, {"P3", "b"}}},
        {"a\tb\tc", 2, 3, {{"P1", "r1@x.org"}, {"P2", "r2@x.org"}, {"P3", "a"}}},         // cut at the last column
        {"x\ny\nz\nw", 1, 2, {{"P1", "r1@x.org"}, {"x", "r2@x.org"}, {"y", "r3@x.org"}}}, // and the last row
        {"", 1, 1, {{"", "r1@x.org"}, {"P2", "r2@x.org"}, {"P3", "r3@x.org"}}},
        {"a\r", 1, 1, {{"a\r", "r1@x.org"}, {"P2", "r2@x.org"}, {"P3", "r3@x.org"}}}, // a lone CR is text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clipboard);
        // Each case starts again from P1..P3; no mailing runs here, so no server is started and
        // port 25 is never contacted.
        prepare(3, 25, 1, false);
        session.pasteCells(c.col, c.row, c.clipboard);
        const auto& grid = session.job().mailingGrid;
        for (int r = 1; r <= 3; ++r)
            for (int col = 1; col <= 2; ++col)
                EXPECT_EQ(grid.cell(col, r), c.grid[r - 1][col - 1]) << "row " << r << " column " << col;
    }
    prepare(3, 25, 1, false);
    // With true as its last argument, copyCell returns the cell and also empties it, as the next
    // line checks; a column past the grid gives an empty string.
    EXPECT_EQ(session.copyCell(1, 2, true), "P2");
    EXPECT_EQ(session.job().mailingGrid.cell(1, 2), "");
    EXPECT_EQ(session.copyCell(9, 2, true), "") << "outside the grid";
}

TEST_F(MailingDriverTest, ReplyToAndUnsubscribeHeadersCarryEachRowsValues) {
    SmtpTestServer server;
    // Zero rows only sets up the job; the three-column grid below replaces the generated one.
    prepare(0, server.port(), 1, false);
    // Windows-1252 "\xF6": the name needs encoded words, as in From.
    text::writeFileAtomically(path("people.csv"), "Name,Email,Link\r\n"
                                                  "Ann Lee,r1@x.org,https://x.org/u?id=1\r\n"
                                                  "Bj\xF6rn,r2@x.org,off@x.org\r\n"
                                                  "Cy,r3@x.org,http://x.org/u\r\n");
    session.openGrid(path("people.csv"), GridFilter::CommaDelimited);
    // Both headers are templates filled from each row's cells: Name inside Reply-To, and Link as
    // the whole unsubscribe value.
    session.job().replyTo = "{{Name}} <desk@x.org>, help@x.org";
    session.job().unsubscribe = "{{Link}}";
    session.beginLogRecord(path("mail.log"), "Dear {{Name}}");
    BlockingScheduler scheduler;
    MailingView view;
    view.templateText = [] { return std::string("Dear {{Name}}"); };
    view.testMode = [] { return false; };
    MailingDriver driver(session, scheduler, view, 76);
    driver.start();
    driver.resume();
    EXPECT_TRUE(driver.complete());

    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 2u);
    const auto& ann = messages[0];
    // Searching the raw data checks the exact header lines sent, while the parsed header below
    // checks what a reader decodes.
    EXPECT_NE(ann.data.find("\r\nReply-To: Ann Lee <desk@x.org>, help@x.org\r\n"), std::string::npos) << ann.data;
    EXPECT_NE(ann.data.find("\r\nList-Unsubscribe: <https://x.org/u?id=1>\r\n"
                            "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"),
              std::string::npos)
        << ann.data;
    EXPECT_EQ(ann.mime.header("reply-to"), "Ann Lee <desk@x.org>, help@x.org");
    EXPECT_TRUE(ann.mime.defects.empty());

    // No https link: no one-click header.
    const auto& bjorn = messages[1];
    // The byte 0xF6 of the Windows-1252 file is read as ö, so the decoded header holds its UTF-8
    // bytes C3 B6 and the raw header begins an encoded word.
    EXPECT_EQ(bjorn.mime.header("reply-to"), "Bj\xC3\xB6rn <desk@x.org>, help@x.org");
    EXPECT_NE(bjorn.data.find("Reply-To: =?utf-8?"), std::string::npos) << bjorn.data;
    // A bare address gets mailto:, and only an https link adds the one-click Post header.
    EXPECT_EQ(bjorn.mime.header("list-unsubscribe"), "<mailto:off@x.org>");
    EXPECT_EQ(bjorn.mime.headerCount("list-unsubscribe-post"), 0);
    EXPECT_TRUE(bjorn.mime.defects.empty());

    // A link from the grid that is not https fails its row instead of going out.
    const auto& failures = session.run()->failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].row, 3);
    EXPECT_NE(failures[0].reason.find("http://x.org/u"), std::string::npos) << failures[0].reason;
}

TEST_F(MailingDriverTest, EachMessageCarriesItsRowsOwnSubjectAsThePreviewAndTheLogShowIt) {
    SmtpTestServer server;
    prepare(0, server.port(), 1, false);
    // Row 2 has an empty First and a blank Company; row 3's Invoice cell is quoted and holds a
    // CRLF followed by a Bcc line.
    text::writeFileAtomically(path("people.csv"), "First,Company,Email,Invoice\r\n"
                                                  "Bj\xC3\xB6rn,Acme,r1@x.org,17\r\n"
                                                  ", ,r2@x.org,18\r\n"
                                                  ",,r3@x.org,\"19\r\nBcc: evil@x.org\"\r\n");
    session.openGrid(path("people.csv"), GridFilter::CommaDelimited);
    // {{First|customer}} falls back to "customer" when First is empty, and the {{#Company}}
    // section is kept only for a row with a company; the expected texts show that row 2's blank
    // Company leaves it out.
    const std::string templ = "Dear {{First|customer}},\r\n{{#Company}}\r\nyour company: {{Company}}\r\n{{/Company}}\r\nBye";
    session.job().subject = "Invoice {{Invoice}} for {{First|you}}{{#Company}} at {{Company}}{{/Company}}";
    const std::string subjects[] = {"Invoice 17 for Bj\xC3\xB6rn at Acme", "Invoice 18 for you"};
    const std::string bodies[] = {"Dear Bj\xC3\xB6rn,\r\nyour company: Acme\r\nBye\r\n", "Dear customer,\r\nBye\r\n"};
    // What the window's preview shows of each row before the mailing.
    for (int row = 1; row <= 2; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(session.rowSubject(row), subjects[row - 1]);
        // Generating a message ends it with a CRLF the template does not have.
        EXPECT_EQ(session.generateMessage(templ, row), bodies[row - 1]);
    }

    session.beginLogRecord(path("mail.log"), templ);
    BlockingScheduler scheduler;
    MailingView view;
    view.templateText = [&] { return templ; };
    view.testMode = [] { return false; };
    MailingDriver driver(session, scheduler, view, 76);
    driver.start();
    driver.resume();
    EXPECT_TRUE(driver.complete());

    log::TlogReader reader;
    reader.open(path("mail.log"));
    // The last record offset is the mailing just run.
    const std::uint64_t mailing = reader.recordOffsets().back();
    EXPECT_EQ(reader.readSubject(mailing, true), session.job().subject) << "the log keeps the subject as written";
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 3u);
    // A line break in a cell ends no header line: the subject folds it to a blank.
    EXPECT_EQ(messages[2].mime.header("subject"), "Invoice 19 Bcc: evil@x.org for you");
    EXPECT_EQ(messages[2].mime.headerCount("bcc"), 0);
    EXPECT_EQ(messages[2].rcptTo, std::vector<std::string>{"r3@x.org"});
    for (int row = 1; row <= 2; ++row) {
        SCOPED_TRACE(row);
        const auto& mime = messages[static_cast<std::size_t>(row - 1)].mime;
        EXPECT_EQ(mime.header("subject"), subjects[row - 1]);
        EXPECT_TRUE(mime.defects.empty());
        ASSERT_EQ(mime.parts.size(), 1u);
        // A part sent as flowed text is compared after unflowing.
        EXPECT_EQ(mime.parts[0].flowed ? mime.parts[0].flowedText : mime.parts[0].payload, bodies[row - 1]);
        // The log browser's regenerated message: the logged template has no line break added.
        EXPECT_EQ(reader.lineSubject(mailing, row), subjects[row - 1]);
        // The log regenerates the body without the final CRLF, so it is added before comparing.
        EXPECT_EQ(reader.messageText(mailing, row) + "\r\n", bodies[row - 1]);
    }
}
