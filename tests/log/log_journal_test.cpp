// SPDX-License-Identifier: GPL-3.0-or-later
// A mailing's journal beside its log, and the record recovered from it after a crash.

#include "log/file_lock.h"
#include "log/log_format.h"
#include "log/log_journal.h"
#include "log/log_writer.h"
#include "mailing_log_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace quillory;
using namespace quillory::log;
using namespace quillory::log::testing;

namespace {

struct Logged {
    std::vector<std::string> firstLines; // line 0 of each record
    std::vector<std::vector<std::uint8_t>> statuses;
    std::vector<std::uint8_t> testFlags;
};

Logged readLog(const std::string& path) {
    const auto file = LockedFile::openForReading(path);
    Logged out;
    for (const auto& ref : listRecords(*file)) {
        out.firstLines.push_back(gridLinesOf(*file, ref).at(0));
        out.statuses.push_back(readStatusBlock(*file, ref));
        out.testFlags.push_back(ref.header.testFlag);
    }
    return out;
}

bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// The real files, written on a start of the system other than the one that recovers them: the
// machine restarted (or lost its power) between the crash and the recovery.
class EarlierBoot final : public RealLogFiles {
public:
    std::string bootIdentifier() override { return "a start before the restart"; }
};

class JournalTest : public ::testing::Test {
protected:
    JournalTest() {
        settings.confirmSaved = false;
        // One earlier mailing, which every recovery must leave as it is.
        writer.beginMailing(logPath, *makeJob({"Earlier"}, {{"e@x"}}, 0), "T");
        writer.finishMailing({1});
    }

    // A mailing of `rows` rows whose program dies after `entries`: the writer goes without
    // finishing, as a killed process would, and leaves its journal behind.
    struct Entry {
        // 'H' handing over, 'S' starting, 'O' outcome, 'W' waiting, 'A' handing over again; the
        // row's copy to the Sent folder: 'Y' going, 'C' made
        char kind;
        std::size_t index;
        std::uint8_t status = 0;
        bool test = false;
        std::string reply = {}; // of an outcome: why the row failed
    };
    // `restart`: the machine stopped too, so whatever was not on the disk is lost; otherwise
    // only the program died and the system kept every entry it wrote.
    void crashedMailing(int rows, const std::vector<Entry>& entries, bool testMode = false, bool restart = true,
                        bool sentCopies = false) {
        RecordingObserver quiet;
        TlogWriter dying(session::savedLogHooks(settings), quiet, [] { return dateTimeFromCivil(2026, 12, 1, 14, 5); },
                         restart ? std::make_shared<EarlierBoot>() : nullptr);
        std::vector<std::vector<std::string>> grid;
        for (int i = 1; i <= rows; ++i)
            grid.push_back({"P" + std::to_string(i), "p" + std::to_string(i) + "@x"});
        auto job = makeJob({"Name", "Email"}, grid, 1);
        job->testMode = testMode;
        dying.beginMailing(logPath, *job, "Dear {{Name}}");
        // A clock that stands still: every batch of rows is used up at once, so each mark covers
        // twice the rows of the one before (4, then 8 more, ...), whatever the machine's speed.
        dying.setJournalClock([] { return std::chrono::steady_clock::time_point{}; });
        dying.setJournalSentCopies(sentCopies);
        dying.startJournal();
        ASSERT_NE(dying.journal(), nullptr);
        ASSERT_EQ(dying.journal()->path(), journalPath);
        for (const Entry& e : entries) {
            if (e.kind == 'H')
                dying.journalHandingOver(e.index, e.test);
            else if (e.kind == 'W')
                dying.journalWaiting(e.index);
            else if (e.kind == 'A')
                dying.journalHandingOverAgain(e.index);
            else if (e.kind == 'S')
                dying.journalStarting(e.index);
            else if (e.kind == 'Y' || e.kind == 'C')
                dying.journalSentCopy(e.index, e.kind == 'C');
            else
                dying.journalOutcome(e.index, e.status, e.test, e.reply);
        }
        EXPECT_TRUE(quiet.messages.empty());
        // The writer goes out of scope here without finishing: its journal stays on the disk.
    }

    std::vector<JournalRecovery> recover() { return recoverJournalsBeside(logPath, writer); }

    ScratchDir dir;
    std::string logPath = dir.path("mail.log");
    std::string journalPath = logPath + ".pending";
    app::Settings settings;
    RecordingObserver observer;
    TlogWriter writer{session::savedLogHooks(settings), observer, [] { return 46000.0; }};
};

TEST_F(JournalTest, RowsHandledUnknownAndNeverReachedBecomeOneRecordTold) {
    // Rows go out only below a mark on the disk: the marks say rows 1-4, then 1-12. Rows up to 12
    // without an outcome may have gone (the power may have taken their entries); 13-16 never did.
    crashedMailing(16, {{'H', 0}, {'O', 0, 1}, {'H', 1}, {'H', 2}, {'O', 1, 2}, {'O', 2, 1}, {'H', 3}});
    ASSERT_TRUE(exists(journalPath));

    const auto found = recover();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].result, JournalRecovery::Result::Recovered);
    EXPECT_FALSE(exists(journalPath));
    const Logged log = readLog(logPath);
    EXPECT_EQ(log.firstLines, (std::vector<std::string>{"Earlier", "Name\tEmail"}));
    // Every row has a status; the ones that may be on their way and those never reached read as
    // not sent.
    std::vector<std::uint8_t> statuses(16, 0);
    statuses[0] = 1, statuses[1] = 2, statuses[2] = 1;
    EXPECT_EQ(log.statuses.at(1), statuses);
    EXPECT_EQ(log.testFlags.at(1), 0);
    std::string unknownRows;
    for (int row = 4; row <= 12; ++row)
        unknownRows += "   row " + std::to_string(row) + ": p" + std::to_string(row) + "@x\n\r";
    EXPECT_EQ(recoveryMessage(found),
              "A mailing of 2026-12-01 14:05 was interrupted before it ended.\n\r"
              "Its record has been added to the log\n\r" +
                  logPath +
                  "\n\r"
                  "3 of 16 rows were handled (2 sent, 1 failed).\n\r"
                  "The outcome of 9 rows is unknown: their messages may have been delivered. The log shows them as "
                  "not sent:\n\r" +
                  unknownRows +
                  "\n\r"
                  "In the log browser, \"Paste unsent rows\" on this mailing prepares the rows not sent for sending.");
    EXPECT_FALSE(recoveryFailed(found));

    // A second recovery finds nothing and changes nothing.
    const auto before = fileBytes(logPath);
    EXPECT_TRUE(recover().empty());
    EXPECT_EQ(fileBytes(logPath), before);
}

TEST_F(JournalTest, WithoutARestartOnlyRowsHandedOverAreUnknownAndTheRecordSaysWhy) {
    // As above, but only the program died: the marks let rows 5-12 go, yet the entries say only
    // row 4's message went to the server; row 5 was handed over and no connection took it.
    crashedMailing(16,
                   {{'H', 0}, {'S', 0}, {'O', 0, 1}, {'H', 1}, {'S', 1}, {'H', 2}, {'S', 2}, {'O', 1, 2}, {'O', 2, 1},
                    {'H', 3}, {'S', 3}, {'H', 4}},
                   false, false);
    const auto found = recover();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].result, JournalRecovery::Result::Recovered);
    ASSERT_EQ(found[0].unknown.size(), 1u);
    EXPECT_EQ(found[0].unknown[0].row, 4);
    EXPECT_EQ(found[0].unknown[0].reason, unknownProgramStopped);

    const auto file = LockedFile::openForReading(logPath);
    const std::vector<MailingRecordRef> records = listRecords(*file);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(readRecordNotes(*file, records[1]).unknown,
              (std::vector<FailureReply>{{3, std::string(unknownProgramStopped)}}));
}

TEST_F(JournalTest, ARowWaitingToGoAgainIsNotSentAndOneGoneAgainIsUnknownOrItsOutcome) {
    // Row 2 was refused for now and waits; row 4 was refused, then went again and the crash came
    // before its answer; row 5 went again and was delivered.
    crashedMailing(5, {{'H', 0}, {'O', 0, 1}, {'H', 1}, {'W', 1}, {'H', 2}, {'O', 2, 1}, {'H', 3}, {'W', 3},
                       {'H', 4}, {'W', 4}, {'A', 3}, {'A', 4}, {'O', 4, 1}});
    const auto found = recover();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].result, JournalRecovery::Result::Recovered);
    EXPECT_EQ(readLog(logPath).statuses.at(1), (std::vector<std::uint8_t>{1, 0, 1, 0, 1}));
    EXPECT_EQ(recoveryMessage(found),
              "A mailing of 2026-12-01 14:05 was interrupted before it ended.\n\r"
              "Its record has been added to the log\n\r" +
                  logPath +
                  "\n\r"
                  "3 of 5 rows were handled (3 sent, 0 failed).\n\r"
                  "The outcome of 1 row is unknown: its message may have been delivered. The log shows it as not "
                  "sent:\n\r"
                  "   row 4: p4@x\n\r"
                  "1 row was refused by the server for now and was waiting to be tried again; it was not delivered."
                  "\n\r\n\r"
                  "In the log browser, \"Paste unsent rows\" on this mailing prepares the rows not sent for sending.");
}

TEST_F(JournalTest, ATestRunOnItsWayIsNotUnknownAndKeepsItsTestFlag) {
    // Test mode hands nothing to the server, so a row cut off there cannot have been delivered.
    crashedMailing(3, {{'H', 0, 0, true}, {'O', 0, 1, true}, {'H', 1, 0, true}}, true);
    const auto found = recover();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].unknown.empty());
    EXPECT_EQ(found[0].sent, 1);
    const Logged log = readLog(logPath);
    EXPECT_EQ(log.statuses.at(1), (std::vector<std::uint8_t>{1, 0, 0}));
    EXPECT_EQ(log.testFlags.at(1), 1);
}

TEST_F(JournalTest, AJournalCutOffAtEveryByteOfItsLastEntryRecoversItsWholeEntries) {
    // The last entry is the outcome of row 3: whole, the row was sent; cut off anywhere, it is
    // still known to have been handed over, so its outcome is unknown. Row 4, below the mark
    // without an entry, is unknown either way.
    crashedMailing(4, {{'H', 0}, {'O', 0, 1}, {'H', 1}, {'O', 1, 2}, {'H', 2}, {'O', 2, 1}});
    const auto journal = fileBytes(journalPath);
    const auto log = fileBytes(logPath);
    for (std::size_t kept = 0; kept <= journalEntrySize; ++kept) {
        SCOPED_TRACE("bytes of the last entry kept: " + std::to_string(kept));
        writeBytes(logPath, log);
        writeBytes(journalPath, std::vector<std::uint8_t>(journal.begin(), journal.end() - journalEntrySize + kept));
        const auto found = recover();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].result, JournalRecovery::Result::Recovered);
        const bool whole = kept == journalEntrySize;
        EXPECT_EQ(found[0].cutShort, kept != 0 && !whole);
        EXPECT_EQ(found[0].unknown.size(), whole ? 1u : 2u);
        const Logged after = readLog(logPath);
        ASSERT_EQ(after.statuses.size(), 2u);
        EXPECT_EQ(after.statuses[0], std::vector<std::uint8_t>{1});
        EXPECT_EQ(after.statuses[1], (std::vector<std::uint8_t>{1, 2, std::uint8_t(whole ? 1 : 0), 0}));
        EXPECT_FALSE(exists(journalPath));
        EXPECT_TRUE(recover().empty());
    }
    // A damaged entry ends what is read, as a cut does; the entries after it do not count.
    auto flipped = journal;
    // The entries end: outcome of row 2, the second mark, row 3 handed over, its outcome.
    flipped[flipped.size() - 4 * journalEntrySize + 5] ^= 0x01; // the outcome of row 2
    writeBytes(logPath, log);
    writeBytes(journalPath, flipped);
    const auto found = recover();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].cutShort);
    // Row 2 was handed over; rows 3 and 4 lie below the first mark.
    ASSERT_EQ(found[0].unknown.size(), 3u);
    EXPECT_EQ(found[0].unknown[0].row, 2);
    EXPECT_EQ(readLog(logPath).statuses.at(1), (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

// A failed row's reason survives the crash as it would have reached the log: cut to the log's
// length without splitting a character, only for rows that stay failed, the last one for a row
// that failed twice.
TEST_F(JournalTest, TheRepliesOfFailedRowsReachTheRecoveredRecord) {
    std::string longReply = "550 ";
    while (longReply.size() < maxReplyBytes + 10) longReply += "\xC3\xA9"; // é, two bytes each
    crashedMailing(6, {{'H', 0}, {'O', 0, 2, false, "550 5.1.1 <p1@x>: no such user"},
                       {'H', 1}, {'O', 1, 1, false, "250 ignored for a sent row"},
                       {'H', 2}, {'O', 2, 2, false, longReply},
                       {'H', 3}, {'O', 3, 2, false, "451 first"}, {'A', 3}, {'O', 3, 2, false, "554 second"},
                       {'H', 4}, {'O', 4, 2, false, ""},
                       // The server's daily limit kept this row back: not sent, with its reply.
                       {'H', 5}, {'O', 5, 0, false, "550 5.4.5 Daily user sending limit exceeded"}});
    ASSERT_EQ(recover().at(0).result, JournalRecovery::Result::Recovered);
    const auto file = LockedFile::openForReading(logPath);
    const auto records = listRecords(*file);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(readStatusBlock(*file, records[1]), (std::vector<std::uint8_t>{2, 1, 2, 2, 2, 0}));
    const std::vector<FailureReply> replies = readReplyBlock(*file, records[1]);
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0], (FailureReply{0, "550 5.1.1 <p1@x>: no such user"}));
    EXPECT_EQ(replies[1].statusIndex, 2);
    EXPECT_EQ(replies[1].reply.size(), maxReplyBytes);
    EXPECT_EQ(replies[1].reply, longReply.substr(0, maxReplyBytes));
    EXPECT_EQ(replies[2], (FailureReply{3, "554 second"}));
    EXPECT_EQ(replies[3], (FailureReply{5, "550 5.4.5 Daily user sending limit exceeded"}));
}

// A row the run left out (on the do-not-mail list) has an outcome too: it is counted apart.
TEST_F(JournalTest, ARowLeftOutIsCountedAsNotSent) {
    crashedMailing(3, {{'O', 0, 0}, {'H', 1}, {'O', 1, 1}});
    const auto found = recover();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].notSent, 1);
    EXPECT_NE(recoveryMessage(found).find("2 of 3 rows were handled (1 sent, 0 failed, 1 not sent)."), std::string::npos)
        << recoveryMessage(found);
    EXPECT_EQ(readLog(logPath).statuses.at(1), (std::vector<std::uint8_t>{0, 1, 0}));
}

TEST_F(JournalTest, AReplyCutOffAtAnyByteLosesOnlyItsRowsOutcome) {
    crashedMailing(2, {{'H', 0}, {'O', 0, 1}, {'H', 1}, {'O', 1, 2, false, "550 no such user, said the server"}});
    const auto journal = fileBytes(journalPath);
    const auto log = fileBytes(logPath);
    // The reply entry with its text (three entries' room) and the outcome after it.
    const std::size_t tail = 4 * journalEntrySize + journalEntrySize;
    for (std::size_t kept = 0; kept <= tail; ++kept) {
        SCOPED_TRACE("bytes of the last entries kept: " + std::to_string(kept));
        writeBytes(logPath, log);
        writeBytes(journalPath, std::vector<std::uint8_t>(journal.begin(), journal.end() - tail + kept));
        const auto found = recover();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].result, JournalRecovery::Result::Recovered);
        const auto file = LockedFile::openForReading(logPath);
        const auto records = listRecords(*file);
        ASSERT_EQ(records.size(), 2u);
        const bool whole = kept == tail;
        EXPECT_EQ(readStatusBlock(*file, records[1]), (std::vector<std::uint8_t>{1, std::uint8_t(whole ? 2 : 0)}));
        EXPECT_EQ(readReplyBlock(*file, records[1]).size(), whole ? 1u : 0u);
        EXPECT_EQ(found[0].unknown.size(), whole ? 0u : 1u);
    }
    // A changed byte of the text ends what is read there, as a cut does.
    auto flipped = journal;
    flipped[flipped.size() - journalEntrySize - 20] ^= 0x20;
    writeBytes(logPath, log);
    writeBytes(journalPath, flipped);
    const auto found = recover();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].cutShort);
    EXPECT_EQ(readLog(logPath).statuses.at(1), (std::vector<std::uint8_t>{1, 0}));
}

TEST_F(JournalTest, ADamagedOrForeignJournalIsLeftInPlaceAndNeverBlocksSending) {
    crashedMailing(2, {{'H', 0}, {'O', 0, 1}});
    const auto journal = fileBytes(journalPath);
    const auto log = fileBytes(logPath);
    auto badSum = journal;
    badSum[journalHeaderSize + mailingHeaderSize + 2] ^= 0x20; // inside the grid block
    // Damage a program could write on purpose: its check sum made right again.
    const auto resummed = [&](std::size_t recordField, std::int32_t value, std::int32_t rows) {
        auto bytes = journal;
        putInt32(bytes.data() + journalHeaderSize + recordField, value);
        putInt32(bytes.data() + 20, rows);
        const std::uint32_t begun = static_cast<std::uint32_t>(getInt32(bytes.data() + 16));
        const std::uint32_t extension = static_cast<std::uint32_t>(getInt32(bytes.data() + 28));
        std::uint32_t sum = crc32(std::span(bytes.data() + 28, 4), crc32(std::span(bytes.data(), 24)));
        sum = crc32(std::span(bytes.data() + journalHeaderSize, begun + extension), sum);
        putInt32(bytes.data() + 24, static_cast<std::int32_t>(sum));
        return bytes;
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* problem;
    } cases[] = {
        {"empty", {}, "shorter than its header"},
        {"not a journal", {'h', 'e', 'l', 'l', 'o', '\n'}, "shorter than its header"},
        {"another file", std::vector<std::uint8_t>(200, 'x'), "no journal header"},
        {"cut inside the record", std::vector<std::uint8_t>(journal.begin(), journal.begin() + 600),
         "the mailing's record is cut short"},
        {"a changed record", badSum, "does not match its check sum"},
        {"a grid before its record", resummed(mailingHeaderAt::grid, -1, 2), "grid"},
        {"a million rows in a few bytes", resummed(mailingHeaderAt::lineCount, 1'000'001, 1'000'000),
         "more rows than its record holds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(journalPath, c.bytes);
        const auto found = recover();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].result, JournalRecovery::Result::Damaged);
        EXPECT_NE(found[0].problem.find(c.problem), std::string::npos) << found[0].problem;
        EXPECT_TRUE(recoveryFailed(found));
        EXPECT_NE(recoveryMessage(found).find("could not be read and was left as it is:\n\r" + journalPath),
                  std::string::npos);
        EXPECT_EQ(fileBytes(journalPath), c.bytes);
        EXPECT_EQ(fileBytes(logPath), log);
    }

    // The next mailing takes the next name, ends normally and removes only its own journal.
    auto job = makeJob({"Next"}, {{"n@x"}}, 0);
    writer.beginMailing(logPath, *job, "T");
    writer.startJournal();
    ASSERT_NE(writer.journal(), nullptr);
    EXPECT_EQ(writer.journal()->path(), logPath + ".pending-2");
    EXPECT_TRUE(writer.finishMailing({1}));
    EXPECT_FALSE(exists(logPath + ".pending-2"));
    EXPECT_TRUE(exists(journalPath));
    EXPECT_TRUE(observer.messages.empty());
}

TEST_F(JournalTest, ARecordTheLogHoldsAlreadyIsNotAddedTwice) {
    // The program died after the record went in but before its journal was removed, or while
    // the record was written but before the log's header counted it.
    auto job = makeJob({"Name", "Email"}, {{"A", "a@x"}, {"B", "b@x"}}, 1);
    writer.beginMailing(logPath, *job, "T");
    writer.startJournal();
    writer.journalHandingOver(0, false);
    writer.journalOutcome(0, 1, false);
    const auto journal = fileBytes(journalPath);
    ASSERT_TRUE(writer.finishMailing({1}));
    EXPECT_FALSE(exists(journalPath));
    const auto logAfter = fileBytes(logPath);

    writeBytes(journalPath, journal);
    auto found = recover();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].result, JournalRecovery::Result::AlreadyLogged);
    EXPECT_EQ(fileBytes(logPath), logAfter);
    EXPECT_FALSE(exists(journalPath));
    EXPECT_NE(recoveryMessage(found).find("Its record was already in the log"), std::string::npos);

    // The record's bytes are there, the header does not count them yet.
    auto uncounted = logAfter;
    putInt32(uncounted.data() + fileHeaderAt::mailingCount, 1);
    writeBytes(logPath, uncounted);
    writeBytes(journalPath, journal);
    found = recover();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].result, JournalRecovery::Result::Recovered);
    // Written over the uncounted copy, not after it: the recovered record has a status byte
    // for its row never reached as well.
    EXPECT_EQ(fileBytes(logPath).size(), logAfter.size() + 1);
    const Logged log = readLog(logPath);
    EXPECT_EQ(log.statuses, (std::vector<std::vector<std::uint8_t>>{{1}, {1, 0}}));
}

TEST_F(JournalTest, AJournalInUseIsLeftToItsMailingAndAKeptRecordKeepsItsJournal) {
    auto job = makeJob({"Name", "Email"}, {{"A", "a@x"}}, 1);
    writer.beginMailing(logPath, *job, "T");
    writer.startJournal();
    writer.journalHandingOver(0, false);

    RecordingObserver otherObserver;
    TlogWriter other(session::savedLogHooks(settings), otherObserver, [] { return 46000.0; });
    const auto found = recoverJournalsBeside(logPath, other);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].result, JournalRecovery::Result::InUse);
    EXPECT_EQ(recoveryMessage(found), "");
    EXPECT_FALSE(recoveryFailed(found));

    // The log browser holds the log: the record is kept, and so is its journal, until the
    // record is safe in a log.
    writer.journalOutcome(0, 1, false);
    auto browser = LockedFile::openForReading(logPath);
    EXPECT_FALSE(writer.finishMailing({1}));
    EXPECT_TRUE(exists(journalPath));
    browser.reset();
    EXPECT_EQ(writer.retryKeptRecords(), 0u);
    EXPECT_FALSE(exists(journalPath));
    EXPECT_EQ(readLog(logPath).statuses.size(), 2u);
}

TEST_F(JournalTest, AJournalThatCannotBeWrittenIsReportedAndTheMailingGoesOnWithoutIt) {
    auto job = makeJob({"Name", "Email"}, {{"A", "a@x"}, {"B", "b@x"}}, 1);
    // Every name a journal may take is held by a journal left from earlier.
    for (const std::string& name : journalPathsBeside(logPath))
        writeBytes(name, {'x'});
    writer.beginMailing(logPath, *job, "T");
    writer.startJournal();
    EXPECT_EQ(writer.journal(), nullptr);
    ASSERT_EQ(observer.messages.size(), 1u);
    EXPECT_EQ(observer.messages[0].caption, "Error");
    EXPECT_NE(observer.messages[0].text.find("the journal of this mailing could not be written\n\revery journal name "
                                             "beside " +
                                             logPath + " is taken"),
              std::string::npos)
        << observer.messages[0].text;
    writer.journalHandingOver(0, false);
    EXPECT_TRUE(writer.finishMailing({1, 1}));
    for (const std::string& name : journalPathsBeside(logPath))
        std::filesystem::remove(name);

#ifndef _WIN32
    // The disk fills up after the first row's mark and entry: a journal missing rows would tell
    // a recovery they were never sent, so it goes, and the mailing is logged at its end as before.
    observer.messages.clear();
    writer.beginMailing(logPath, *job, "T");
    writer.startJournal();
    ASSERT_NE(writer.journal(), nullptr);
    {
        DiskRoom room(std::filesystem::file_size(journalPath) + 2 * journalEntrySize);
        writer.journalHandingOver(0, false);
        EXPECT_TRUE(observer.messages.empty());
        writer.journalOutcome(0, 1, false);
        writer.journalHandingOver(1, false);
    }
    EXPECT_EQ(writer.journal(), nullptr);
    EXPECT_FALSE(exists(journalPath));
    ASSERT_EQ(observer.messages.size(), 1u);
    EXPECT_NE(observer.messages[0].text.find("The mailing goes on"), std::string::npos);
    EXPECT_TRUE(writer.finishMailing({1, 1}));
    EXPECT_EQ(readLog(logPath).statuses.size(), 3u);
#endif
}

TEST_F(JournalTest, WithoutJournallingNoFileAppears) {
    writer.setJournalling(false);
    auto job = makeJob({"Name", "Email"}, {{"A", "a@x"}}, 1);
    writer.beginMailing(logPath, *job, "T");
    writer.startJournal();
    writer.journalHandingOver(0, false);
    EXPECT_EQ(writer.journal(), nullptr);
    EXPECT_FALSE(exists(journalPath));
    EXPECT_TRUE(writer.finishMailing({1}));
}

TEST_F(JournalTest, AMailingThatEndedWhileWaitingForItsStartTimeIsToldAsNeverStartedAndLogsNothing) {
    const auto bytesOf = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string logBefore = bytesOf(logPath);
    const double startAt = dateTimeFromCivil(2026, 12, 1, 14, 5);
    std::string kept;
    {
        const auto wait = StartWaitJournal::create(logPath, startAt, 3, "News");
        ASSERT_EQ(wait->path(), journalPath);
        // While the mailing waits, another program's recovery leaves its journal alone.
        const auto found = recover();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].result, JournalRecovery::Result::InUse);
        EXPECT_TRUE(exists(journalPath));
        kept = bytesOf(journalPath);
    }
    // The wait ended in the program: its journal is gone. Put back, it is what a crash leaves.
    EXPECT_FALSE(exists(journalPath));
    std::ofstream(journalPath, std::ios::binary) << kept;

    const auto found = recover();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].result, JournalRecovery::Result::NeverStarted);
    EXPECT_EQ(found[0].dataRows, 3);
    EXPECT_EQ(recoveryMessage(found), "A mailing set to start at 2026-12-01 14:05 never started: the program ended "
                                      "while it waited. Nothing was sent, and the log holds no record of it.");
    EXPECT_FALSE(recoveryFailed(found));
    EXPECT_FALSE(rowsLeftOutOfLog(found));
    EXPECT_FALSE(exists(journalPath));
    EXPECT_EQ(bytesOf(logPath), logBefore);

    // Cut short, it is damage: left in place and told, and still nothing reaches the log.
    std::ofstream(journalPath, std::ios::binary) << kept.substr(0, kept.size() - 1);
    const auto damaged = recover();
    ASSERT_EQ(damaged.size(), 1u);
    EXPECT_EQ(damaged[0].result, JournalRecovery::Result::Damaged);
    EXPECT_TRUE(exists(journalPath));
    EXPECT_EQ(bytesOf(logPath), logBefore);
}

} // namespace

namespace {

std::vector<int> rowNumbers(const std::vector<JournalRecovery::UnknownRow>& rows) {
    std::vector<int> out;
    for (const auto& r : rows) out.push_back(r.row);
    return out;
}

} // namespace

// Copies to the Sent folder: a delivered row whose copy never began has none; one whose copy began
// and was not known to be made may have one; after a restart, entries that had not reached the disk
// may be lost, so every delivered row without a made copy may have one. Rows not delivered (failed,
// unknown, test mode) are never named.
TEST_F(JournalTest, RecoveryNamesTheDeliveredRowsWithoutACopyInSentAndThoseThatMayHaveOne) {
    const std::vector<Entry> entries = {
        {'H', 0}, {'S', 0}, {'O', 0, 1}, {'Y', 0}, {'C', 0}, // delivered, copied
        {'H', 1}, {'S', 1}, {'O', 1, 1}, {'Y', 1},           // delivered, its copy on its way
        {'H', 2}, {'S', 2}, {'O', 2, 1},                     // delivered, no copy begun
        {'H', 3}, {'S', 3}, {'O', 3, 2, false, "550 no"},    // failed
        {'H', 4}, {'S', 4},                                  // outcome unknown
        {'H', 5}, {'S', 5}, {'O', 5, 1}, {'Y', 5}, {'C', 5}, // delivered, copied
    };
    const struct {
        bool restart;
        std::vector<int> none, unsure;
        std::string_view reason;
    } cases[] = {
        {false, {3}, {2}, copyProgramStopped},
        {true, {}, {2, 3}, copySystemStopped},
    };
    const auto log = fileBytes(logPath);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.restart ? "after a restart" : "the system kept running");
        writeBytes(logPath, log);
        crashedMailing(6, entries, false, c.restart, true);
        EXPECT_EQ(fileBytes(journalPath).at(8), journalVersion);
        const auto found = recover();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].result, JournalRecovery::Result::Recovered);
        EXPECT_TRUE(found[0].sentCopies);
        EXPECT_EQ(found[0].sent, 4);
        EXPECT_EQ(rowNumbers(found[0].noSentCopy), c.none);
        EXPECT_EQ(rowNumbers(found[0].sentCopyUnknown), c.unsure);
        for (const auto& u : found[0].sentCopyUnknown) EXPECT_EQ(u.reason, c.reason);
        if (!c.restart) {
            const std::string told = recoveryMessage(found);
            EXPECT_NE(told.find("\n\r1 delivered row has no copy in Sent:\n\r   row 3: p3@x"
                                "\n\r1 delivered row may or may not have its copy in Sent:\n\r   row 2: p2@x"
                                "\n\rNo copy is made after the mailing: the messages' exact text is not kept."),
                      std::string::npos)
                << told;
        }
    }
}

// Entries go to the system one write at a time: a crash cuts the journal after any byte. Cut
// anywhere in the entry that says the copy was made, the row's copy counts as one that may be
// there, never as one that is not; a journal without copies stays the version the programs before
// copies read, and names no copy.
TEST_F(JournalTest, ACopiedEntryCutOffAtAnyByteLeavesTheCopyUnknownNeverMissing) {
    crashedMailing(2, {{'H', 0}, {'S', 0}, {'O', 0, 1}, {'Y', 0}, {'C', 0}}, false, false, true);
    const auto journal = fileBytes(journalPath);
    const auto log = fileBytes(logPath);
    for (std::size_t kept = 0; kept <= journalEntrySize; ++kept) {
        SCOPED_TRACE("bytes of the copied entry kept: " + std::to_string(kept));
        writeBytes(logPath, log);
        writeBytes(journalPath, std::vector<std::uint8_t>(journal.begin(), journal.end() - journalEntrySize + kept));
        const auto found = recover();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].sent, 1);
        EXPECT_TRUE(found[0].noSentCopy.empty());
        EXPECT_EQ(rowNumbers(found[0].sentCopyUnknown), kept == journalEntrySize ? std::vector<int>{} : std::vector<int>{1});
    }

    std::filesystem::remove(journalPath);
    crashedMailing(2, {{'H', 0}, {'S', 0}, {'O', 0, 1}}, false, false, false);
    EXPECT_EQ(fileBytes(journalPath).at(8), journalVersionWithoutCopies);
    const auto found = recover();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].sentCopies);
    EXPECT_TRUE(found[0].noSentCopy.empty() && found[0].sentCopyUnknown.empty());
}
