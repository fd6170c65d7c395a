// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailbox/bounce_log.h"

#include "../log/mailing_log_fixture.h"
#include "send/message_tracking.h"
#include "text/file_io.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <optional>

namespace quillory::mailbox {
namespace {

using log::testing::fileBytes;
using log::testing::MailingPlan;
using log::testing::ScratchDir;

// The mailings' From address. `trackingCheck` is derived from it, and both `dsn` and `autoReply`
// address their reports to it.
const std::string sender = "news@example.com";
// Two mailing starts a day apart. They go into tracked Message-IDs, and they let the Date of an
// untracked report pick between the mailings.
const double startedA = log::dateTimeFromCivil(2026, 12, 14, 10, 0);
const double startedB = log::dateTimeFromCivil(2026, 12, 15, 9, 0);

// A Message-ID whose prefix encodes a mailing start, a row's status index from 0 and a check of
// the sender, followed by a fixed tail.
std::string trackedId(double started, int row) {
    return "<" + send::trackingPrefix({started, row, send::trackingCheck(sender)}) + "0011223344556677@example.com>";
}

// A delivery status notification of the kind every MTA sends, for one recipient.
std::string dsn(const std::string& reportId, const std::string& address, const std::string& status,
                const std::string& originalId, const std::string& originalDate = "Mon, 14 Dec 2026 10:05:00 +0100",
                const std::string& originalSubject = "Hello") {
    // Three parts: human text, a delivery-status part naming the recipient and status, and the
    // original headers. The status also appears in the Diagnostic-Code, which gives reasons such
    // as "bounced: 5.1.1 550 5.1.1 no such user". An empty `originalId` drops the Message-ID
    // header, forcing a match by address and date.
    return "From: MAILER-DAEMON@mail.example.com\r\n"
           "To: " +
           sender +
           "\r\n"
           "Date: Mon, 14 Dec 2026 10:06:00 +0100\r\n"
           "Message-ID: " +
           reportId +
           "\r\n"
           "Subject: Undelivered Mail Returned to Sender\r\n"
           "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\r\n"
           "\r\n--b\r\nContent-Type: text/plain\r\n\r\nIt did not work.\r\n"
           "--b\r\nContent-Type: message/delivery-status\r\n\r\n"
           "Reporting-MTA: dns; mail.example.com\r\n\r\n"
           "Final-Recipient: rfc822; " +
           address + "\r\nAction: failed\r\nStatus: " + status +
           "\r\n"
           "Diagnostic-Code: smtp; 550 " +
           status +
           " no such user\r\n"
           "\r\n--b\r\nContent-Type: text/rfc822-headers\r\n\r\n"
           "Date: " +
           originalDate + "\r\nFrom: " + sender + "\r\nTo: " + address + "\r\n" +
           (originalId.empty() ? std::string() : "Message-ID: " + originalId + "\r\n") + "Subject: " + originalSubject +
           "\r\n\r\n--b--\r\n";
}

// The Auto-Submitted: auto-replied header is what the check counts under `autoReplies` rather than
// as a report.
std::string autoReply() {
    return "From: someone@example.net\r\nTo: " + sender +
           "\r\nSubject: Out of office\r\n"
           "Auto-Submitted: auto-replied\r\nMessage-ID: <ooo@example.net>\r\n\r\nAway.\r\n";
}

// An in-memory mailbox whose UIDs run 1..n in `add` order. `fetch` returns messages after
// `afterUid`, or all of them when the caller's validity differs. `lastUid` is always the highest
// UID present, whatever was filtered.
class FakeMailbox final : public MailboxSource {
public:
    std::uint32_t uidValidity = 7;
    std::vector<FetchedMessage> messages;
    int fetches = 0;
    void add(std::string bytes) {
        messages.push_back({static_cast<std::uint32_t>(messages.size() + 1), std::move(bytes)});
    }
    std::string account() const override { return "news@imap.example.com"; }
    // Worked: with 7 messages, fetch(7, 7) returns none with lastUid 7. After `uidValidity`
    // becomes 8, the same call returns all 7.
    Batch fetch(std::uint32_t validity, std::uint32_t afterUid) override {
        ++fetches;
        Batch b;
        b.uidValidity = uidValidity;
        for (const FetchedMessage& m : messages) {
            b.lastUid = std::max(b.lastUid, m.uid);
            if (validity != uidValidity || m.uid > afterUid) b.messages.push_back(m);
        }
        return b;
    }
};

class BounceLogTest : public ::testing::Test {
protected:
    // Appends three mailings of the same five rows. A is logged 1,1,1,0,2 (Dave not sent, Erin
    // already failed). B is sent in full a day later. A test-mode mailing starts 0.1 day after B.
    // `original` keeps the bytes for later comparisons.
    void SetUp() override {
        MailingPlan a;
        a.started = startedA;
        a.fromAddress = sender;
        a.rows = {{"Ann", "ann@example.net"},
                  {"Bob", "bob@example.net"},
                  {"Carol", "Carol <carol@example.org>"},
                  {"Dave", "dave@example.org"},
                  {"Erin", "erin@example.net"}};
        a.results = {1, 1, 1, 0, 2};
        MailingPlan b = a;
        b.started = startedB;
        b.results = {1, 1, 1, 1, 1};
        MailingPlan test = a;
        test.started = startedB + 0.1;
        test.test = true;
        test.results = {1, 1, 1, 1, 1};
        path = dir.path("news.log");
        offsetA = log::testing::appendMailing(path, a);
        offsetB = log::testing::appendMailing(path, b);
        log::testing::appendMailing(path, test);
        original = fileBytes(path);
    }

    // The status bytes of the record at `offset`.
    std::vector<std::uint8_t> statuses(std::uint64_t offset) {
        // Decodes the fixed-size header at `offset`, then takes `statusCount` bytes from offset +
        // `statusOffset`, one byte per row.
        const auto bytes = fileBytes(path);
        const auto header = log::decodeMailingHeader(std::span(bytes).subspan(offset, log::mailingHeaderSize));
        const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(offset + header.statusOffset);
        return {at, at + header.statusCount};
    }

    CheckOptions options() const {
        CheckOptions o;
        // A fixed "now", a day after B, so results do not depend on the clock.
        o.now = log::dateTimeFromCivil(2026, 12, 16, 12, 0);
        return o;
    }

    ScratchDir dir;
    std::string path;
    std::uint64_t offsetA = 0, offsetB = 0;
    std::vector<std::uint8_t> original;
};

// r1 is tracked to A, index 1. Untracked r2 is found in B by Carol's address and its 15 December
// date. r3 and r6 stay unmatched. r4 and r5 name rows not at status 1, so they mark nothing. The
// auto-reply is read but is no report: 7 read, 6 reports.
TEST_F(BounceLogTest, MarksTheRowsItsBouncesNameAndNothingElse) {
    FakeMailbox box;
    box.add(dsn("<r1@mx>", "bob@example.net", "5.1.1", trackedId(startedA, 1))); // our Message-ID: mailing A, row 2
    box.add(dsn("<r2@mx>", "carol@example.org", "5.2.1", "<1765702860.3.00ff@example.com>",
                "Tue, 15 Dec 2026 09:10:00 +0100"));            // no tracking: the address and the date find mailing B
    box.add(dsn("<r3@mx>", "nobody@example.net", "5.1.1", "")); // not in the log
    box.add(dsn("<r6@mx>", "ann@example.net", "5.1.1", "<own@example.com>", "Tue, 15 Dec 2026 09:10:00 +0100",
                "Lunch?")); // a message the user wrote to a row's address
    box.add(dsn("<r4@mx>", "dave@example.org", "5.1.1", trackedId(startedA, 3))); // a row that was not sent
    box.add(dsn("<r5@mx>", "erin@example.net", "5.1.1", trackedId(startedA, 4))); // a row that failed already
    box.add(autoReply());

    const CheckOutcome out = checkBounces(path, box, options());
    EXPECT_EQ(out.messagesRead, 7);
    EXPECT_EQ(out.reports, 6);
    EXPECT_EQ(out.autoReplies, 1);
    ASSERT_EQ(out.marked.size(), 2u);
    EXPECT_EQ(out.marked[0].recordOffset, offsetA);
    EXPECT_EQ(out.marked[0].statusIndex, 1);
    EXPECT_EQ(bounceReason(out.marked[0]), "bounced: 5.1.1 550 5.1.1 no such user");
    EXPECT_EQ(out.marked[1].recordOffset, offsetB);
    EXPECT_EQ(out.marked[1].statusIndex, 2);
    ASSERT_EQ(out.unmatched.size(), 2u);
    EXPECT_EQ(out.unmatched[0].recipient.address, "nobody@example.net");
    EXPECT_EQ(out.unmatched[1].recipient.address, "ann@example.net");

    EXPECT_EQ(statuses(offsetA), (std::vector<std::uint8_t>{1, 2, 1, 0, 2}));
    EXPECT_EQ(statuses(offsetB), (std::vector<std::uint8_t>{1, 1, 2, 1, 1}));
    // Nothing but those two bytes changed: the log neither moved nor grew.
    std::vector<std::uint8_t> expected = original;
    // A status byte's position in the untouched bytes: record offset plus the header's
    // `statusOffset`. Setting index 1 of A and index 2 of B must reproduce the file exactly,
    // proving an in-place rewrite.
    const auto statusAt = [&](std::uint64_t offset) {
        return offset +
               static_cast<std::uint32_t>(
                   log::decodeMailingHeader(std::span(original).subspan(offset, log::mailingHeaderSize)).statusOffset);
    };
    expected[statusAt(offsetA) + 1] = 2;
    expected[statusAt(offsetB) + 2] = 2;
    EXPECT_EQ(fileBytes(path), expected);

    // The book beside the log keeps the reasons and how far the mailbox was read.
    const BounceBook book = readBounceBook(path);
    EXPECT_EQ(book.marks, out.marked);
    ASSERT_EQ(book.mailboxes.size(), 1u);
    // Account, UID validity 7 and last UID 7: the mailbox is recorded as read through its seventh
    // message.
    EXPECT_EQ(book.mailboxes[0], (MailboxPlace{"news@imap.example.com", 7, 7}));
    EXPECT_EQ(parseBounceBook(formatBounceBook(book)), book);

    // The program's readers take the reason from the book; a record that is not the one marked
    // (another log moved in under the same name) takes none.
    {
        const auto file = log::LockedFile::openForReading(path);
        const auto records = log::listRecords(*file);
        log::RecordNotes notes;
        // `records[0]` is mailing A, so its one reason comes back for status index 1.
        log::addBounceReasons(notes, log::bounceMarksBeside(path), records[0]);
        ASSERT_EQ(notes.replies.size(), 1u);
        EXPECT_EQ(notes.replies[0], (log::FailureReply{1, "bounced: 5.1.1 550 5.1.1 no such user"}));
        log::MailingRecordRef other = records[0];
        // A start one second later no longer matches the mark's recorded start, so no reason
        // attaches.
        other.header.started += 1.0 / 86400;
        log::RecordNotes none;
        log::addBounceReasons(none, book.marks, other);
        EXPECT_TRUE(none.replies.empty());
    }

    // Read again, and again after the server renumbered the mailbox: nothing is marked twice.
    CheckOutcome again = checkBounces(path, box, options());
    EXPECT_EQ(again.messagesRead, 0);
    EXPECT_TRUE(again.marked.empty());
    // A new validity makes `fetch` return all seven again. The six reports are recognised as
    // already counted, and the log and book stay as they were.
    box.uidValidity = 8;
    again = checkBounces(path, box, options());
    EXPECT_EQ(again.messagesRead, 7);
    EXPECT_EQ(again.alreadyCounted, 6);
    EXPECT_TRUE(again.marked.empty());
    EXPECT_EQ(fileBytes(path), expected);
    EXPECT_EQ(readBounceBook(path).marks, out.marked);
}

// Ann's 5.x bounce is hard, so her address is written to the do-not-mail file with a CRLF ending.
// Bob gets three 4.x soft bounces: two for A row index 1 and one for B. Three marks result because
// A's row is marked only once.
TEST_F(BounceLogTest, HardBouncesGoOnTheDoNotMailListAndSoftOnesAreOfferedAfterThree) {
    FakeMailbox box;
    box.add(dsn("<h1@mx>", "ann@example.net", "5.1.1", trackedId(startedA, 0)));
    for (int i = 0; i < 3; ++i)
        box.add(dsn("<s" + std::to_string(i) + "@mx>", "bob@example.net", "4.2.2",
                    trackedId(i < 2 ? startedA : startedB, 1)));
    CheckOptions o = options();
    o.doNotMailFile = dir.path("do-not-mail.txt");
    CheckOutcome out = checkBounces(path, box, o);
    EXPECT_EQ(out.doNotMailAdded, 1);
    EXPECT_EQ(text::readFile(o.doNotMailFile), "ann@example.net\r\n");
    ASSERT_EQ(out.softOffered.size(), 1u);
    EXPECT_EQ(out.softOffered[0], (std::pair<std::string, int>{"bob@example.net", 3}));
    // Soft bounces mark their rows too (the message never arrived), each row once.
    EXPECT_EQ(out.marked.size(), 3u);
    // The rerun fetches nothing new, yet Bob is still offered with count 3. The soft count carries
    // over between runs, while the address already listed is not added again.
    out = checkBounces(path, box, o);
    EXPECT_EQ(out.doNotMailAdded, 0);
    EXPECT_EQ(out.softOffered.size(), 1u);
    EXPECT_EQ(out.softOffered[0].second, 3);
}

// While a reading lock is held, the check throws `FileBusy` before any write. Without a stored
// mailbox place, the next run reads the message again and marks it.
TEST_F(BounceLogTest, ALogHeldElsewhereIsLeftAsItIsAndTheMailboxIsReadAgainLater) {
    FakeMailbox box;
    box.add(dsn("<r1@mx>", "bob@example.net", "5.1.1", trackedId(startedA, 1)));
    {
        const auto held = log::LockedFile::openForReading(path);
        try {
            checkBounces(path, box, options());
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), ErrorCode::FileBusy);
        }
    }
    EXPECT_EQ(fileBytes(path), original);
    EXPECT_FALSE(std::filesystem::exists(bounceBookPath(path)));
    EXPECT_EQ(checkBounces(path, box, options()).marked.size(), 1u);
}

// The log's files, dying at one write: that write and every later one never happen.
struct Killed {};
// Wraps the real log files and counts each `create` and `writeAt`. When the count reaches
// `m_dieAt`, the call throws `Killed` before writing. Reads, `truncate` and `flush` pass through
// uncounted, and -1 never matches.
class DyingFiles final : public log::testing::RealLogFiles {
public:
    explicit DyingFiles(int dieAt) : m_dieAt(dieAt) {}
    int writes = 0;
    bool create(const std::string& p, std::span<const std::span<const std::uint8_t>> pieces,
                log::Existing existing) override {
        step();
        return RealLogFiles::create(p, pieces, existing);
    }
    std::unique_ptr<log::WritableFile> openForUpdate(const std::string& p) override {
        // Wraps the opened file so its writes are counted by this same owner.
        return std::make_unique<File>(RealLogFiles::openForUpdate(p), *this);
    }
    void step() {
        // Post-increment compares the count before this write, so `dieAt` 0 stops the very first
        // write.
        if (writes++ == m_dieAt) throw Killed{};
    }

private:
    struct File final : log::WritableFile {
        File(std::unique_ptr<log::WritableFile> f, DyingFiles& o) : inner(std::move(f)), owner(o) {}
        std::uint64_t size() const override { return inner->size(); }
        void readAt(std::uint64_t at, std::span<std::uint8_t> out) const override { inner->readAt(at, out); }
        void writeAt(std::uint64_t at, std::span<const std::uint8_t> bytes) override {
            owner.step();
            inner->writeAt(at, bytes);
        }
        void truncate(std::uint64_t size) override { inner->truncate(size); }
        void flush() override { inner->flush(); }
        std::unique_ptr<log::WritableFile> inner;
        DyingFiles& owner;
    };
    int m_dieAt;
};

// A reference run with no kill makes four writes. The loop then kills the check at each of them in
// turn, restores the log and removes the book between rounds.
TEST_F(BounceLogTest, ACheckKilledAtAnyWriteIsFinishedByTheNextOneAndMarksEachRowOnce) {
    const auto fill = [](FakeMailbox& box) {
        box.add(dsn("<r1@mx>", "bob@example.net", "5.1.1", trackedId(startedA, 1)));
        box.add(dsn("<r2@mx>", "ann@example.net", "4.4.7", trackedId(startedB, 0)));
        box.add(dsn("<r3@mx>", "carol@example.org", "5.1.1", trackedId(startedB, 2)));
    };
    // What one uninterrupted check leaves.
    std::vector<std::uint8_t> expectedLog;
    BounceBook expectedBook;
    {
        FakeMailbox box;
        fill(box);
        auto files = std::make_shared<DyingFiles>(-1);
        checkBounces(path, box, options(), files);
        expectedLog = fileBytes(path);
        expectedBook = readBounceBook(path);
        EXPECT_EQ(files->writes, 4); // the book, then three status bytes
        log::testing::writeBytes(path, original);
        std::filesystem::remove(bounceBookPath(path));
    }
    for (int dieAt = 0; dieAt < 4; ++dieAt) {
        SCOPED_TRACE(dieAt);
        FakeMailbox box;
        fill(box);
        EXPECT_THROW(checkBounces(path, box, options(), std::make_shared<DyingFiles>(dieAt)), Killed);
        // Whatever happened, the log reads to its end as it did.
        {
            const auto file = log::LockedFile::openForReading(path);
            const log::IntactRecords intact = log::readIntactRecords(*file);
            EXPECT_FALSE(intact.damage);
            EXPECT_EQ(intact.records.size(), 3u);
        }
        const CheckOutcome next = checkBounces(path, box, options());
        EXPECT_EQ(fileBytes(path), expectedLog);
        EXPECT_EQ(readBounceBook(path), expectedBook);
        // Worked: `dieAt` 0 stops the book write, so all 3 rows are still to do. `dieAt` 1 leaves
        // the book but no bytes, so 3 remain. `dieAt` 2 wrote one byte, so 2 remain. `dieAt` 3
        // leaves 1.
        EXPECT_EQ(next.replayed + static_cast<int>(next.marked.size()), dieAt == 0 ? 3 : 3 - (dieAt - 1));
        log::testing::writeBytes(path, original);
        std::filesystem::remove(bounceBookPath(path));
    }
}

// After the header line, only the well-formed tab-separated lines count. The mailbox line with a
// non-numeric field, the mark whose start field is not hex and the unknown "later" kind are all
// dropped.
TEST(BounceBookTest, LinesThatDoNotReadArePassedOver) {
    const BounceBook book = parseBounceBook("Quillory bounce book 1\n"
                                            "mailbox\ta@b\t5\t9\n"
                                            "mailbox\ta@b\tfive\t9\n"
                                            "mark\t1576\t40e6b2a1c71c71c7\t3\t5.1.1\tx@y.example\tno such user\n"
                                            "mark\t1576\tzz\t3\t5.1.1\tx@y.example\t\n"
                                            "later\tkind\n"
                                            "seen\tid:<r@mx>\n");
    ASSERT_EQ(book.mailboxes.size(), 1u);
    ASSERT_EQ(book.marks.size(), 1u);
    EXPECT_EQ(book.marks[0].statusIndex, 3);
    // The start time is stored as the double's raw bits, written in hex.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(book.marks[0].started), 0x40e6b2a1c71c71c7u);
    EXPECT_EQ(book.seen, std::vector<std::string>{"id:<r@mx>"});
}

TEST(MessageTrackingTest, AMessageIdCarriesItsMailingAndRowThereAndBack) {
    // Spaces, angle brackets and letter case around the sender do not change the check.
    const send::MessageTracking t{startedA, 1234, send::trackingCheck(" <News@Example.com> ")};
    EXPECT_EQ(t.check, send::trackingCheck("news@example.com"));
    const auto back = send::parseTrackingId("<" + send::trackingPrefix(t) + "abc@example.com>");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->started, startedA);
    EXPECT_EQ(back->statusIndex, 1234);
    EXPECT_EQ(back->check, t.check);
    // Untracked, short, empty and malformed IDs, including a non-hex start, a negative row and an
    // empty last part, all fail to parse.
    for (const char* other :
         {"<1765702860.3.00ff00ff00ff00ff@example.com>", "<q12.1.2.3@x>", "", "<qzzzzzzzzzzzzzzzz.1.00000000.x@y>",
          "<q40e6b2a1c71c71c7.-1.1a2b3c4d.x@y>", "<q40e6b2a1c71c71c7.1.1a2b3c4d.@y>"})
        EXPECT_FALSE(send::parseTrackingId(other)) << other;
}

} // namespace
} // namespace quillory::mailbox
