// SPDX-License-Identifier: GPL-3.0-or-later
#include "log/file_lock.h"
#include "log/log_format.h"
#include "log/log_writer.h"
#include "mailing_log_fixture.h"
#include "text/error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>

using namespace quillory;
using namespace quillory::log;
using namespace quillory::log::testing;

namespace {

// Holds one mailing record read back from a log: its reference, raw bytes, grid lines and status
// bytes. Tests can compare records byte for byte or field by field.
struct Record {
    MailingRecordRef ref;
    // Every byte from the record's offset to its end, so a test can prove an append left an
    // earlier record unchanged.
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> lines;
    // One byte per row the mailing handled; rows after a stop have none.
    std::vector<std::uint8_t> status;
};

// Opens the log under a read lock, which keeps the log busy for writers until this returns. It
// then lists every record and reads each one's grid, status block and raw bytes.
std::vector<Record> readLog(const std::string& path) {
    const auto file = LockedFile::openForReading(path);
    std::vector<Record> out;
    for (const auto& ref : listRecords(*file)) {
        // The byte vector is sized end() minus offset first, so the readAt below fills exactly the
        // record's bytes.
        Record r{ref, std::vector<std::uint8_t>(ref.end() - ref.offset), gridLinesOf(*file, ref),
                 readStatusBlock(*file, ref)};
        file->readAt(ref.offset, r.bytes);
        out.push_back(std::move(r));
    }
    return out;
}

// Reads only the file header through a record walk: the mailing count, the newest offset and the
// created and last-append times.
TlogFileHeader readFileHeader(const std::string& path) {
    const auto file = LockedFile::openForReading(path);
    return RecordWalk(*file).fileHeader();
}

// Collects bare file names in a folder, so a test can prove a failed operation left no stray or
// half-made file behind.
std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Each test gets a scratch folder with mail.log as the log path, a writer whose clock returns the
// member now, and an observer that records every message. Members are built in declaration order:
// logPath needs dir, and the writer needs settings, observer and now first, so reordering them
// would break construction.
class LogWriterTest : public ::testing::Test {
protected:
    // The saved-log confirmation is off by default, so message checks see only errors; tests that
    // want the info message turn it on.
    LogWriterTest() { settings.confirmSaved = false; }

    // One mailing from start to end; the grid has one status per row unless told otherwise.
    bool runMailing(const app::Job& job, const std::vector<std::uint8_t>& results, const std::string& templ = "T") {
        // beginMailing must come before finishMailing; the bool is whether the record reached the
        // log.
        writer.beginMailing(logPath, job, templ);
        return writer.finishMailing(results);
    }

    ScratchDir dir;
    std::string logPath = dir.path("mail.log");
    app::Settings settings;
    RecordingObserver observer;
    // A fixed serial time, so created and lastAppend can be checked with exact equality; tests
    // step it to tell appends apart.
    double now = 40000.5;
    // savedLogHooks ties the writer to settings, so a successful save updates savedLogFiles and
    // lastLogFile here.
    TlogWriter writer{session::savedLogHooks(settings), observer, [this] { return now; }};
    // Two rows under the headings Name and Email; the last argument becomes the header's address
    // column, 1 here.
    std::unique_ptr<app::Job> jobOwner = makeJob({"Name", "Email"}, {{"Ann", "ann@x"}, {"Bob", "bob@y"}}, 1);
    app::Job& job = *jobOwner;
};

TEST_F(LogWriterTest, TwoMailingsAppendedToANewFile) {
    EXPECT_TRUE(runMailing(job, {1, 2}));
    // Saved before the clock moves, because the header's created time must stay at the first
    // append's time.
    const double firstAppend = now;
    now += 1;
    const auto secondOwner = makeJob({"X"}, {{"a@b"}}, 0);
    app::Job& second = *secondOwner;
    second.subject = "Second";
    EXPECT_TRUE(runMailing(second, {1}));

    const auto records = readLog(logPath);
    ASSERT_EQ(records.size(), 2u);
    // The first record starts right after the 1576-byte file header, the size createLogFile gives
    // an empty log.
    EXPECT_EQ(records[0].ref.offset, 1576u);
    // Records lie back to back: the second begins recordLength bytes after the first.
    EXPECT_EQ(records[1].ref.offset, 1576u + static_cast<std::uint64_t>(records[0].ref.header.recordLength));
    EXPECT_EQ(records[0].lines, (std::vector<std::string>{"Name\tEmail", "Ann\tann@x", "Bob\tbob@y"}));
    EXPECT_EQ(records[0].status, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(records[1].lines, (std::vector<std::string>{"X", "a@b"}));
    // The one-column job was made with address column 0, and the header stores that value.
    EXPECT_EQ(records[1].ref.header.addressColumn, 0);

    const TlogFileHeader fh = readFileHeader(logPath);
    EXPECT_EQ(fh.mailingCount, 2);
    // newestMailingOffset points at the record appended last.
    EXPECT_EQ(static_cast<std::uint64_t>(fh.newestMailingOffset), records[1].ref.offset);
    EXPECT_EQ(fh.created, firstAppend); // created by the first mailing, never changed after
    EXPECT_EQ(fh.lastAppend, now);
    // The file ends exactly at the second record's end, with no slack bytes after it.
    EXPECT_EQ(std::filesystem::file_size(logPath), records[1].ref.end());
}

// Ten rows but only three results. statusCount follows the results passed to finishMailing, not
// the row count, while lineCount is 11: one heading line plus ten rows.
TEST_F(LogWriterTest, EveryBlockInItsPlace) {
    const auto fullOwner = makeJob({"A", "B", "C"}, std::vector<std::vector<std::string>>(10, {"1", "2", "x@y"}), 2);
    app::Job& full = *fullOwner;
    full.subject = "Subj";
    full.fromName = "Me";
    full.fromAddress = "me@here";
    full.attachmentList = {"C:\\a\\x.txt", "/b/y.pdf"};
    const std::string templ(100, 't');
    writer.beginMailing(logPath, full, templ);
    EXPECT_TRUE(writer.finishMailing({1, 2, 1})); // stopped after 3 of 10 rows

    const auto file = LockedFile::openForReading(logPath);
    const auto rec = listRecords(*file).at(0);
    const TmailingHeader& h = rec.header;
    EXPECT_EQ(h.lineCount, 11);
    EXPECT_EQ(h.columnCount, 3);
    EXPECT_EQ(h.attachmentCount, 2);
    EXPECT_EQ(h.statusCount, 3);
    EXPECT_EQ(h.testFlag, 0);
    // Blocks follow one another: grid, template, subject, sender name, sender address, attachments, status.
    const std::int32_t gridEnd = 1104 + 4 + 5 + 10 * (4 + 7);
    EXPECT_EQ(h.templateOffset, gridEnd);
    // Text blocks count a trailing NUL in their length: 100 template bytes store 101, Subj 5, Me 3
    // and me@here 8, while grid lines carry none.
    EXPECT_EQ(h.subjectOffset, h.templateOffset + 4 + 101);
    EXPECT_EQ(h.senderNameOffset, h.subjectOffset + 4 + 5);
    EXPECT_EQ(h.senderAddressOffset, h.senderNameOffset + 4 + 3);
    EXPECT_EQ(h.attachmentsOffset, h.senderAddressOffset + 4 + 8);
    // Two attachment blocks back to back, each with its own 4-byte length: the 10-character
    // Windows path stores 11 bytes and the 8-character one 9.
    EXPECT_EQ(h.statusOffset, h.attachmentsOffset + 4 + 11 + 4 + 9);
    // The status block is one byte per result with no length before it, so the record ends 3 bytes
    // after it.
    EXPECT_EQ(h.recordLength, h.statusOffset + 3);
    EXPECT_EQ(readStringBlock(*file, rec, TextBlock::Template), templ + '\0');
    // The expected string is built with an explicit length, so its NUL takes part in the
    // comparison.
    EXPECT_EQ(readStringBlock(*file, rec, TextBlock::SenderAddress), std::string("me@here", 8));
    EXPECT_EQ(readAttachmentBlocks(*file, rec),
              (std::vector<std::string>{std::string("C:\\a\\x.txt", 11), std::string("/b/y.pdf", 9)}));
    EXPECT_EQ(readStatusBlock(*file, rec), (std::vector<std::uint8_t>{1, 2, 1}));
}

// An empty template and no subject, sender or attachments each leave their offset at 0 rather than
// pointing at an empty block. No results leave the status block empty.
TEST_F(LogWriterTest, EmptyTextsAndAMailingStoppedBeforeAnyRow) {
    writer.beginMailing(logPath, job, "");
    EXPECT_TRUE(writer.finishMailing({}));
    const auto rec = readLog(logPath).at(0);
    const TmailingHeader& h = rec.ref.header;
    EXPECT_EQ(h.templateOffset, 0);
    EXPECT_EQ(h.subjectOffset, 0);
    EXPECT_EQ(h.senderNameOffset, 0);
    EXPECT_EQ(h.senderAddressOffset, 0);
    EXPECT_EQ(h.attachmentsOffset, 0);
    EXPECT_EQ(h.attachmentCount, 0);
    EXPECT_EQ(h.statusCount, 0);
    // The grid lines are 10 bytes for Name, tab, Email and 9 for each of the two rows, each behind
    // a 4-byte length.
    EXPECT_EQ(h.statusOffset, 1104 + 4 + 10 + 4 + 9 + 4 + 9); // right after the grid
    // With no statuses, the record ends where the status block would start.
    EXPECT_EQ(h.recordLength, h.statusOffset);
}

// A row whose cells are all empty still stores a grid line. Cells are joined by tabs, so one
// column gives an empty line and three give two tabs.
TEST_F(LogWriterTest, GridLineOfAnEmptyRow) {
    struct Case {
        std::vector<std::string> headings;
        std::string line;
    };
    const Case cases[] = {{{"Email"}, ""}, {{"A", "B", "Email"}, "\t\t"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headings.size());
        std::filesystem::remove(logPath);
        const std::vector<std::string> empty(c.headings.size());
        runMailing(*makeJob(c.headings, {empty}, 0), {2});
        EXPECT_EQ(readLog(logPath).at(0).lines.at(1), c.line);
    }
}

// After a successful save, the log's path goes first in savedLogFiles: added if absent, moved up
// if present, with other entries keeping their order. lastLogFile is set to the path.
TEST_F(LogWriterTest, SavedLogFilesMoveOrGainTheLogAtTheTop) {
    struct Case {
        const char* what;
        std::vector<std::string> before;
        std::vector<std::string> after; // "LOG" stands for the log's own path
    };
    // The last case shows the match ignores letter case: the entry spelt MAIL.LOG counts as the
    // log, goes to the top with its own spelling, and logPath is not added again.
    const Case cases[] = {
        {"absent: inserted at the top", {"a.log", "b.log"}, {"LOG", "a.log", "b.log"}},
        {"third: moved to the top", {"a.log", "b.log", "LOG", "c.log"}, {"LOG", "a.log", "b.log", "c.log"}},
        {"first: unchanged", {"LOG", "a.log"}, {"LOG", "a.log"}},
        {"empty list", {}, {"LOG"}},
        {"other letter case: moved as spelt", {"a.log", "UPPER"}, {"UPPER", "a.log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Turns the case table's tokens into paths in the scratch folder; UPPER names the same
        // file as logPath in capital letters.
        auto resolve = [&](std::vector<std::string> v) {
            for (auto& s : v) {
                if (s == "LOG") s = logPath;
                if (s == "UPPER") s = dir.path("MAIL.LOG");
            }
            return v;
        };
        settings.savedLogFiles = resolve(c.before);
        settings.lastLogFile = "old.log";
        // The same log gains a record in each case; only the settings list differs between cases.
        runMailing(job, {1});
        EXPECT_EQ(settings.savedLogFiles, resolve(c.after));
        EXPECT_EQ(settings.lastLogFile, logPath);
    }
}

// The info message follows confirmSaved as it stands when each mailing finishes; turning it off
// changes only the message, not the save.
TEST_F(LogWriterTest, LogFileSavedMessageFollowsConfirmSaved) {
    settings.confirmSaved = true;
    runMailing(job, {1});
    EXPECT_EQ(observer.messages, (std::vector<Message>{{"info", "", "Log file saved"}}));
    observer.messages.clear();
    settings.confirmSaved = false;
    runMailing(job, {1});
    EXPECT_TRUE(observer.messages.empty());
    EXPECT_EQ(readLog(logPath).size(), 2u);
}

// Beginning a mailing while another is unfinished drops the unfinished one. The log holds only the
// second record, and with nothing in progress finishMailing returns false.
TEST_F(LogWriterTest, ANewMailingDiscardsOneThatNeverFinished) {
    writer.beginMailing(logPath, *makeJob({"Lost"}, {{"x"}}, 0), "");
    EXPECT_TRUE(runMailing(job, {1, 1}));
    EXPECT_FALSE(writer.finishMailing({1})); // nothing in progress any more
    const auto records = readLog(logPath);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].lines.at(0), "Name\tEmail");
}

// createLogFile overwrites an existing log with an empty, header-sized one with zero mailings. A
// file held open by a reader makes it throw FileBusy and leaves every byte as it was.
TEST_F(LogWriterTest, CreateLogFileReplacesAFileButNotOneThatIsHeld) {
    runMailing(job, {1});
    writer.createLogFile(logPath);
    EXPECT_EQ(std::filesystem::file_size(logPath), 1576u);
    EXPECT_EQ(readFileHeader(logPath).mailingCount, 0);

    runMailing(job, {1});
    const auto before = fileBytes(logPath);
    // Holding a read lock is how these tests make the log busy for the writer.
    const auto held = LockedFile::openForReading(logPath);
    try {
        writer.createLogFile(logPath);
        ADD_FAILURE() << "created over a held file";
    } catch (const FileError& e) {
        EXPECT_EQ(e.code(), ErrorCode::FileBusy);
    }
    EXPECT_EQ(fileBytes(logPath), before);
}

// A file that does not check out as a log makes the mailing fail at finish with one error that
// names the path and holds the words mailing log file. The file, savedLogFiles and lastLogFile
// stay untouched.
TEST_F(LogWriterTest, AFileThatIsNotALogIsLeftUntouched) {
    // A 1576-byte header that starts with the log magic, as the third case calls it: a count byte
    // of 8 and eight letters, then zeros.
    std::vector<std::uint8_t> header(1576, 0);
    header[0] = 8;
    std::memcpy(header.data() + 1, "Quillory", 8);
    // Copies the header with one 32-bit field replaced, so each case differs from it in a single
    // field.
    auto withField = [&](std::size_t at, std::int32_t v) {
        auto h = header;
        putInt32(h.data() + at, v);
        return h;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        // Every case expects this phrase in the error text; the default member initializer
        // supplies it.
        const char* reason = "mailing log file";
    };
    const Case cases[] = {
        {"short text", {'h', 'e', 'l', 'l', 'o', '\r', '\n'}},
        {"long file of other bytes", std::vector<std::uint8_t>(5000, 'x')},
        {"log magic, first record beyond the file", withField(516, 9000)},
    };
    // Turned on so that a wrongly saved record would show up as an extra info message.
    settings.confirmSaved = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(logPath, c.bytes);
        // Reset each case, so the later check proves a refused file changes neither setting.
        settings.savedLogFiles = {"a.log"};
        settings.lastLogFile = "a.log";
        observer.messages.clear();
        EXPECT_FALSE(runMailing(job, {1}));
        EXPECT_EQ(fileBytes(logPath), c.bytes);
        ASSERT_EQ(observer.messages.size(), 1u);
        EXPECT_EQ(observer.messages[0].kind, "error");
        EXPECT_EQ(observer.messages[0].caption, "Error");
        EXPECT_NE(observer.messages[0].text.find(logPath), std::string::npos);
        EXPECT_NE(observer.messages[0].text.find(c.reason), std::string::npos) << observer.messages[0].text;
        EXPECT_EQ(settings.savedLogFiles, std::vector<std::string>{"a.log"});
        EXPECT_EQ(settings.lastLogFile, "a.log");
        std::filesystem::remove(logPath);
        writer.saveKeptRecordsAtExit(); // clears the kept record before the next case
    }
}

// A log that stops checking out before its counted end takes no mailing: the refusal comes
// before the first row is sent, names the damage and the way to the intact mailings, and the
// log keeps every byte.
TEST_F(LogWriterTest, ADamagedLogIsRefusedBeforeTheMailingStarts) {
    runMailing(job, {1, 1});
    runMailing(job, {1, 2});
    const std::vector<std::uint8_t> whole = fileBytes(logPath);
    // The file header's newest-mailing field gives where the second record starts.
    const auto second = static_cast<std::size_t>(getInt32(whole.data() + fileHeaderAt::newestMailing));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string damage;
    };
    // The whole log, with a header that claims 3 mailings though it holds 2.
    std::vector<std::uint8_t> counted = whole;
    putInt32(counted.data() + fileHeaderAt::mailingCount, 3);
    // Only the 1576-byte file header, claiming 1 mailing.
    std::vector<std::uint8_t> headerOnly(whole.begin(), whole.begin() + 1576);
    putInt32(headerOnly.data() + fileHeaderAt::mailingCount, 1);
    // In the first case the second record is cut 1110 bytes in, so its record length falls outside
    // 1104 to 1110. The expected text ends at found, so the value read is not compared; the number
    // after after counts the intact mailings before the damage.
    const Case cases[] = {
        {"cut in the second record", std::vector<std::uint8_t>(whole.begin(), whole.begin() + second + 1110),
         "the log is damaged after mailing 1 (mailing record 2: record length: expected 1104 to 1110 bytes, found "},
        {"counting a third record", counted,
         "the log is damaged after mailing 2 (mailing record 3: the file header counts 3 mailings, the file ends "
         "after 2): no mailing is added to " +
             logPath + "; quillory-cli log salvage LOG NEW copies the 2 mailings before the damage to a new log"},
        {"counting a record it does not hold", headerOnly,
         "the log is damaged after mailing 0 (mailing record 1: the file header counts 1 mailing, the file ends "
         "after 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(logPath, c.bytes);
        observer.messages.clear();
        try {
            writer.beginMailing(logPath, job, "T");
            ADD_FAILURE() << "begun";
        } catch (const FormatError& e) {
            // rfind at position 0 is a starts-with test: the message must begin with the case's
            // text.
            EXPECT_EQ(std::string(e.what()).rfind(c.damage, 0), 0u) << e.what();
            // Every refusal, whatever the damage, points to the salvage command.
            EXPECT_NE(std::string(e.what()).find("quillory-cli log salvage"), std::string::npos) << e.what();
        }
        // A refused begin leaves no mailing in progress and sends no message; the error reaches
        // the caller only as the exception.
        EXPECT_FALSE(writer.mailingInProgress());
        EXPECT_EQ(fileBytes(logPath), c.bytes);
        EXPECT_TRUE(observer.messages.empty());
    }
}

// setLogHeldHere tells the writer which path a window of this program holds, so a busy error on
// that path names the window. Once the window shows another path, a busy log is blamed on another
// window or program.
TEST_F(LogWriterTest, ALogThisProgramHoldsIsNamedAsSuchAndOtherHoldersAreNot) {
    runMailing(job, {1});
    const std::string other = dir.path("other.log");
    runMailing(job, {1});
    auto browser = LockedFile::openForReading(logPath);
    writer.setLogHeldHere(logPath, "log browser");
    observer.messages.clear();

    EXPECT_FALSE(runMailing(job, {1}));
    ASSERT_EQ(observer.messages.size(), 1u);
    EXPECT_EQ(observer.messages[0].text,
              "the mailing could not be logged in\n\r" + logPath +
                  "\n\rthe log file is open in this program's log browser; the record goes in when the log browser "
                  "closes it\n\rThe record is kept: it is added to the log as soon as the file can be written, or "
                  "saved in a new log file when the program ends.");

    // Once the browser shows another log, whoever holds this one is not this program.
    writer.setLogHeldHere(other, "log browser");
    observer.messages.clear();
    EXPECT_FALSE(runMailing(job, {1}));
    ASSERT_FALSE(observer.messages.empty());
    EXPECT_NE(observer.messages.back().text.find("in use by another window or program"), std::string::npos);
    EXPECT_EQ(observer.messages.back().text.find("log browser"), std::string::npos);
    // Once released, the retry puts in every kept record and returns how many are still kept.
    browser.reset();
    EXPECT_EQ(writer.retryKeptRecords(), 0u);
}

// Records refused while the log is held are kept in order and the settings stay as they were. One
// retry after release appends them all in mailing order, with a single saved message and one
// settings update.
TEST_F(LogWriterTest, AHeldLogGetsItsRecordsInOrderOnceReleased) {
    runMailing(job, {1});
    settings.confirmSaved = true;
    observer.messages.clear();
    settings.savedLogFiles.clear();
    settings.lastLogFile.clear();
    auto browser = LockedFile::openForReading(logPath); // the log browser shows the log
    const auto before = fileBytes(logPath);

    EXPECT_FALSE(runMailing(*makeJob({"Second"}, {{"s@x"}}, 0), {2}));
    ASSERT_EQ(observer.messages.size(), 1u);
    EXPECT_EQ(observer.messages[0].kind, "error");
    EXPECT_NE(observer.messages[0].text.find("the mailing could not be logged in\n\r" + logPath), std::string::npos);
    EXPECT_NE(observer.messages[0].text.find("in use"), std::string::npos);
    EXPECT_NE(observer.messages[0].text.find("The record is kept"), std::string::npos);
    EXPECT_EQ(writer.keptRecordCount(), 1u);
    // retryKeptRecords returns the count still kept; while the log is held, it neither writes nor
    // reports.
    EXPECT_EQ(writer.retryKeptRecords(), 1u); // still held: nothing happens, nothing said
    EXPECT_FALSE(runMailing(*makeJob({"Third"}, {{"t@x"}}, 0), {1}));
    EXPECT_EQ(writer.keptRecordCount(), 2u);
    // The held log's bytes stay unchanged through both refusals.
    EXPECT_EQ(fileBytes(logPath), before);
    EXPECT_TRUE(settings.savedLogFiles.empty());
    EXPECT_TRUE(settings.lastLogFile.empty());

    browser.reset();
    observer.messages.clear();
    EXPECT_EQ(writer.retryKeptRecords(), 0u);
    EXPECT_EQ(observer.messages, (std::vector<Message>{{"info", "", "Log file saved"}}));
    EXPECT_EQ(settings.lastLogFile, logPath);
    EXPECT_EQ(settings.savedLogFiles, std::vector<std::string>{logPath});

    const auto records = readLog(logPath);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].lines.at(0), "Second");
    EXPECT_EQ(records[2].lines.at(0), "Third");
}

// A kept record is written before the finishing mailing's own record, so the log keeps mailing
// order.
TEST_F(LogWriterTest, AKeptRecordGoesFirstAtTheEndOfTheNextMailing) {
    runMailing(job, {1});
    auto browser = LockedFile::openForReading(logPath);
    EXPECT_FALSE(runMailing(*makeJob({"Second"}, {{"s@x"}}, 0), {2}));
    browser.reset();
    EXPECT_TRUE(runMailing(*makeJob({"Third"}, {{"t@x"}}, 0), {1}));
    EXPECT_EQ(writer.keptRecordCount(), 0u);
    const auto records = readLog(logPath);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].lines.at(0), "Second");
    EXPECT_EQ(records[2].lines.at(0), "Third");
}

// A log that is gone at finish is not made again: the record is kept. At exit it goes into a new
// log named after the chosen one plus -recovered, with -2 added when that name is taken, and the
// new path is added after the existing saved entry.
TEST_F(LogWriterTest, AtProgramEndAKeptRecordGoesToANewLogBesideTheChosenOne) {
    runMailing(job, {1});
    settings.savedLogFiles = {logPath};
    std::filesystem::remove(logPath); // deleted while the mailing ran
    writer.beginMailing(logPath, job, "T");
    std::filesystem::remove(logPath);
    // The deleted file makes finish fail with a does-not-exist error, unlike the empty file in the
    // next test.
    EXPECT_FALSE(writer.finishMailing({1, 2}));
    EXPECT_NE(observer.messages.at(0).text.find("does not exist"), std::string::npos);

    writeBytes(dir.path("mail-recovered.log"), {'x'}); // a name already taken is not reused
    observer.messages.clear();
    // Returns 1 for the one kept record handled at exit. The message is an error because the
    // record did not reach the chosen log.
    EXPECT_EQ(writer.saveKeptRecordsAtExit(), 1u);
    const std::string recovered = dir.path("mail-recovered-2.log");
    ASSERT_EQ(observer.messages.size(), 1u);
    EXPECT_EQ(observer.messages[0].kind, "error");
    EXPECT_NE(observer.messages[0].text.find("It was saved in the new log file\n\r" + recovered), std::string::npos);
    EXPECT_EQ(writer.keptRecordCount(), 0u);
    EXPECT_EQ(settings.savedLogFiles, (std::vector<std::string>{logPath, recovered}));
    const auto records = readLog(recovered);
    ASSERT_EQ(records.size(), 1u);
    // The recovered log holds the record's own statuses, 1 and 2.
    EXPECT_EQ(records[0].status, (std::vector<std::uint8_t>{1, 2}));
}

// An existing empty file is treated as a log not yet written, whether it was empty at begin or
// emptied before finish. A header goes in, the record starts at 1576, created is the current time,
// and no message is sent.
TEST_F(LogWriterTest, AnEmptyFileInTheLogsPlaceBecomesANewLog) {
    // What a creation cut short by a crash or a full disk left behind.
    for (const bool emptiedDuringMailing : {false, true}) {
        SCOPED_TRACE(emptiedDuringMailing ? "emptied while the mailing ran" : "empty when the mailing starts");
        std::filesystem::remove(logPath);
        observer.messages.clear();
        if (!emptiedDuringMailing) writeBytes(logPath, {});
        writer.beginMailing(logPath, job, "T");
        if (emptiedDuringMailing) writeBytes(logPath, {});
        EXPECT_TRUE(writer.finishMailing({1, 2}));
        EXPECT_TRUE(observer.messages.empty());
        const auto records = readLog(logPath);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].ref.offset, 1576u);
        EXPECT_EQ(records[0].status, (std::vector<std::uint8_t>{1, 2}));
        EXPECT_EQ(readFileHeader(logPath).created, now);
    }
}

// The real files, telling when the writer found a log held by someone else: a test lets the log
// go only once the writer is known to be waiting for it.
class BusyWatch final : public RealLogFiles {
public:
    // Passes every open through. Only a FileBusy failure is counted, under the mutex, and waiters
    // are woken before the same error is rethrown, so the writer still sees it.
    std::unique_ptr<WritableFile> openForUpdate(const std::string& path) override {
        try {
            return RealLogFiles::openForUpdate(path);
        } catch (const FileError& e) {
            if (e.code() == ErrorCode::FileBusy) {
                const std::lock_guard lock(m_mutex);
                ++m_busy;
                m_changed.notify_all();
            }
            throw;
        }
    }
    // Waits until an open found the log held `times` times in all.
    bool waitForBusy(int times) {
        // Gives up after 30 seconds and returns false, so a writer that never meets the held log
        // fails the test instead of hanging it.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_busy >= times; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Count of FileBusy failures so far, guarded by m_mutex.
    int m_busy = 0;
};

// With setLockWait, the writer retries a held log instead of keeping the record. The releaser lets
// go only after the second busy open, which proves the append waited and then succeeded without a
// message.
TEST_F(LogWriterTest, AnAppendWaitsForALogThatIsHeldForAMoment) {
    runMailing(job, {1});
    const auto files = std::make_shared<BusyWatch>();
    // A second writer on the BusyWatch file system, so its opens are counted.
    TlogWriter waiting(session::savedLogHooks(settings), observer, [this] { return now; }, files);
    waiting.setLockWait(std::chrono::seconds(30));
    auto held = LockedFile::openForReading(logPath); // another program appending
    // Held while the mailing begins and once more when its record is to go in: the append waits.
    std::thread releaser([&] {
        EXPECT_TRUE(files->waitForBusy(2));
        held.reset();
    });
    waiting.beginMailing(logPath, *makeJob({"Second"}, {{"s@x"}}, 0), "T");
    const bool saved = waiting.finishMailing({2});
    // Joined before the checks, so the released lock and the thread's own expectation are settled.
    releaser.join();
    EXPECT_TRUE(saved);
    EXPECT_TRUE(observer.messages.empty());
    EXPECT_EQ(writer.keptRecordCount(), 0u);
    const auto records = readLog(logPath);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].lines.at(0), "Second");
}

// The record goes into whatever file is at the path when the log comes free. Another log renamed
// over the path while the writer waits receives the record after its Other record, and the
// replaced file's record does not appear.
TEST_F(LogWriterTest, ALogReplacedWhileTheWriterWaitsGetsTheRecord) {
    const std::string other = dir.path("other.log");
    runMailing(job, {1});
    // other.log gets its own record, the one that later sits at logPath.
    writer.beginMailing(other, *makeJob({"Other"}, {{"o@x"}}, 0), "T");
    ASSERT_TRUE(writer.finishMailing({1}));
    const auto files = std::make_shared<BusyWatch>();
    TlogWriter waiting(session::savedLogHooks(settings), observer, [this] { return now; }, files);
    waiting.setLockWait(std::chrono::seconds(30));
    auto held = LockedFile::openForReading(logPath);
    std::thread replacer([&] {
        EXPECT_TRUE(files->waitForBusy(2));
        std::filesystem::rename(other, logPath); // the file the writer waits for is no longer the log
        held.reset();
    });
    waiting.beginMailing(logPath, *makeJob({"Second"}, {{"s@x"}}, 0), "T");
    const bool saved = waiting.finishMailing({2});
    replacer.join();
    EXPECT_TRUE(saved);
    const auto records = readLog(logPath);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].lines.at(0), "Other");
    EXPECT_EQ(records[1].lines.at(0), "Second");
}

// testRows marks each handled row as sent in test mode. The header's flag is 1 only when every
// handled row was in test mode, or when none was handled and the mailing began in test mode. In a
// mixed mailing a test-mode 1 is stored as 0, while a 2 stays 2.
TEST_F(LogWriterTest, TheTestFlagAndTheStatusOfRowsHandledInTestMode) {
    const auto threeRows = makeJob({"Email"}, {{"a@x"}, {"b@x"}, {"c@x"}}, 0);
    struct Case {
        const char* what;
        bool startedInTestMode;
        std::vector<bool> testRows;
        std::vector<std::uint8_t> results;
        std::uint8_t flag;
        std::vector<std::uint8_t> stored;
    };
    const Case cases[] = {
        {"live throughout", false, {}, {1, 2, 1}, 0, {1, 2, 1}},
        {"test mode throughout", true, {}, {1, 2, 1}, 1, {1, 2, 1}},
        {"test mode row by row", true, {true, true, true}, {1, 1, 1}, 1, {1, 1, 1}},
        {"switched to test mode before the first row", false, {true, true}, {1, 1}, 1, {1, 1}},
        {"switched to live after row 1", true, {true, false, false}, {1, 1, 2}, 0, {0, 1, 2}},
        {"switched to test mode after row 2", false, {false, false, true}, {1, 2, 1}, 0, {1, 2, 0}},
        // A cell that names no address fails in test mode too; the row was not sent either way.
        {"a failure in test mode stays a failure", true, {true, false}, {2, 1}, 0, {2, 1}},
        {"stopped before any row in test mode", true, {}, {}, 1, {}},
        {"stopped before any row, live", false, {}, {}, 0, {}},
    };
    // Traced: switched to live after row 1 has rows test, live, live with results 1, 1, 2. The
    // rows are mixed, so the flag is 0 and the test row's 1 becomes 0, giving 0, 1, 2.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The one job is reused, so its test mode is set each case; every case appends to the same
        // log and reads back its last record.
        threeRows->testMode = c.startedInTestMode;
        writer.beginMailing(logPath, *threeRows, "T");
        ASSERT_TRUE(writer.finishMailing(c.results, c.testRows));
        const auto records = readLog(logPath);
        EXPECT_EQ(records.back().ref.header.testFlag, c.flag);
        EXPECT_EQ(records.back().status, c.stored);
    }
}

#ifndef _WIN32
// While the room object lives, creating a new log or replacing the existing one throws
// FileUnwritable naming the path, and beginMailing on a new path throws too. No partial file is
// left, and the old log keeps every byte.
TEST_F(LogWriterTest, ALogCreatedOnAFullDiskLeavesNoFileAndTheOldLogWhole) {
    runMailing(job, {1});
    const auto before = fileBytes(logPath);
    const std::string fresh = dir.path("fresh.log");
    {
        DiskRoom room(1000);
        for (const std::string& path : {fresh, logPath}) {
            SCOPED_TRACE(path);
            try {
                writer.createLogFile(path);
                ADD_FAILURE() << "created a log without room for it";
            } catch (const FileError& e) {
                EXPECT_EQ(e.code(), ErrorCode::FileUnwritable);
                EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            }
        }
        EXPECT_THROW(writer.beginMailing(fresh, job, "T"), FileError);
    }
    EXPECT_EQ(namesIn(dir.path("")), std::set<std::string>{"mail.log"});
    EXPECT_EQ(fileBytes(logPath), before);

    // With room again, the next mailing creates the log.
    writer.beginMailing(fresh, job, "T");
    EXPECT_TRUE(writer.finishMailing({1}));
    EXPECT_EQ(readLog(fresh).size(), 1u);
}

// createLogFile through a symlink writes the target, keeps the link and keeps the target's
// owner-only mode. A dangling link gets its log made at the link's target.
TEST_F(LogWriterTest, ANewLogKeepsTheLinkToTheOldOneAndItsPermissions) {
    namespace fs = std::filesystem;
    const std::string target = dir.path("kept/real.log");
    fs::create_directory(dir.path("kept"));
    runMailing(job, {1});
    fs::rename(logPath, target);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(target, logPath);
    writer.createLogFile(logPath);
    EXPECT_TRUE(fs::is_symlink(logPath));
    EXPECT_EQ(fs::file_size(target), 1576u);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A link to a log not yet made: the log is made where the link points.
    const std::string dangling = dir.path("dangling.log");
    fs::create_symlink(dir.path("kept/new.log"), dangling);
    writer.beginMailing(dangling, job, "T");
    EXPECT_TRUE(writer.finishMailing({1}));
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(readLog(dir.path("kept/new.log")).size(), 1u);
}

// Logs and journals hold names, addresses and every message's text: whatever the umask lets
// through, a file the program makes is its user's alone, and a log shared on purpose stays shared.
TEST_F(LogWriterTest, NewLogsAndJournalsAreTheUsersAloneAndAnExistingLogKeepsItsMode) {
    namespace fs = std::filesystem;
    // A umask of 022 would leave new files readable by group and others, so an owner-only mode
    // proves the writer sets the mode itself.
    const mode_t umaskBefore = ::umask(022);
    auto modeOf = [](const std::string& path) { return fs::status(path).permissions() & fs::perms::all; };
    const fs::perms userOnly = fs::perms::owner_read | fs::perms::owner_write;

    writer.beginMailing(logPath, job, "T");
    writer.startJournal();
    // The journal sits beside the log, named after the log plus .pending.
    const std::string journal = logPath + ".pending";
    ASSERT_TRUE(fs::exists(journal));
    EXPECT_EQ(modeOf(journal), userOnly);
    EXPECT_TRUE(writer.finishMailing({1, 2}));
    EXPECT_EQ(modeOf(logPath), userOnly);

    const std::string made = dir.path("made.log");
    writer.createLogFile(made);
    EXPECT_EQ(modeOf(made), userOnly);

    // A mailing whose log went away while it ran ends up in a new log beside it.
    const std::string gone = dir.path("gone.log");
    writer.beginMailing(gone, job, "T");
    fs::remove(gone);
    EXPECT_FALSE(writer.finishMailing({1, 2}));
    EXPECT_EQ(writer.saveKeptRecordsAtExit(), 1u);
    EXPECT_EQ(modeOf(dir.path("gone-recovered.log")), userOnly);

    // The log is given group and other read bits; both an append and replacement with a new empty
    // log keep them.
    const fs::perms shared = userOnly | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(logPath, shared);
    EXPECT_TRUE(runMailing(job, {1}));
    EXPECT_EQ(modeOf(logPath), shared);
    writer.createLogFile(logPath); // replaced by a new, empty log
    EXPECT_EQ(modeOf(logPath), shared);
    ::umask(umaskBefore);
}

// A held log makes the record kept. At exit the room fits a new log's header but not the record,
// so the record is reported lost and no recovered file remains, only mail.log.
TEST_F(LogWriterTest, ARecordWithNoRoomAnywhereIsReportedLostAndLeavesNoEmptyFile) {
    runMailing(job, {1});
    auto browser = LockedFile::openForReading(logPath);
    EXPECT_FALSE(runMailing(job, {1, 2}));
    observer.messages.clear();
    {
        DiskRoom room(2000); // the log header fits, the record does not
        EXPECT_EQ(writer.saveKeptRecordsAtExit(), 1u);
    }
    ASSERT_EQ(observer.messages.size(), 1u);
    EXPECT_EQ(observer.messages[0].kind, "error");
    EXPECT_NE(observer.messages[0].text.find("The record of the mailing is lost."), std::string::npos);
    EXPECT_EQ(writer.keptRecordCount(), 0u);
    EXPECT_EQ(namesIn(dir.path("")), std::set<std::string>{"mail.log"});
}
#endif

TEST_F(LogWriterTest, ALogInAFolderWithAccentedLetters) {
    // Paths are code-page text; the folder on disk is named in the system's encoding.
    const std::filesystem::path folder = std::filesystem::path(dir.path("")) / std::u8string(u8"\u00c9conomie");
    std::filesystem::create_directory(folder);
    // The literal is split after the first escape because c is a hex digit and would otherwise be
    // read as part of that escape.
    const std::string logText = dir.path("") + "\xC9"
                                               "conomie/caf\xE9.log";
    writer.createLogFile(logText);
    EXPECT_TRUE(LockedFile::exists(logText));
    writer.beginMailing(logText, job, "T");
    EXPECT_TRUE(writer.finishMailing({2}));
    // lastLogFile keeps the path exactly as given, in the same encoding.
    EXPECT_EQ(settings.lastLogFile, logText);
    const std::filesystem::path onDisk = folder / std::u8string(u8"caf\u00e9.log");
    ASSERT_TRUE(std::filesystem::exists(onDisk));
    EXPECT_EQ(readLog(logText).at(0).status, std::vector<std::uint8_t>{2});

    // Kept while held, then saved beside it at the end.
    auto held = LockedFile::openForReading(logText);
    writer.beginMailing(logText, job, "T");
    EXPECT_FALSE(writer.finishMailing({1}));
    EXPECT_EQ(writer.saveKeptRecordsAtExit(), 1u);
    EXPECT_TRUE(std::filesystem::exists(folder / std::u8string(u8"caf\u00e9-recovered.log")));
    // Two files, the log and the recovered log; nothing else is made in the folder.
    EXPECT_EQ(namesIn(folder.string()).size(), 2u);
}

// A file system whose files fail once a number of bytes has been written, as a full disk or
// a crash would leave them: the bytes before the failure are on disk, the rest are not.
class FailingFileSystem final : public LogFileSystem {
public:
    // Total bytes that all wrapped files may still write together; the maximum means no limit.
    std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
    // Bytes written so far through every wrapped file, summed across files and calls.
    std::uint64_t written = 0;

    bool exists(const std::string& path) override { return m_native.exists(path); }
    bool create(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                Existing existing) override {
        return m_native.create(path, pieces, existing);
    }
    // Only files opened for update are wrapped. create, createNew and the other calls go straight
    // to the native file system and are never cut.
    std::unique_ptr<WritableFile> openForUpdate(const std::string& path) override {
        return std::make_unique<File>(*this, m_native.openForUpdate(path));
    }
    std::unique_ptr<WritableFile> createNew(const std::string& path) override { return m_native.createNew(path); }
    bool removeHeld(std::unique_ptr<WritableFile> file) override { return m_native.removeHeld(std::move(file)); }
    void syncName(const std::string& path) override { m_native.syncName(path); }

private:
    class File final : public WritableFile {
    public:
        File(FailingFileSystem& fs, std::unique_ptr<WritableFile> inner) : m_fs(fs), m_inner(std::move(inner)) {}
        std::uint64_t size() const override { return m_inner->size(); }
        void readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override { m_inner->readAt(offset, out); }
        void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
            // The room left is clamped to 0 once written reaches budget, so the subtraction cannot
            // wrap.
            const std::uint64_t room = m_fs.budget - std::min(m_fs.budget, m_fs.written);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
            // Writes the part that fits before throwing, so the file keeps a prefix the way a full
            // disk leaves it.
            m_inner->writeAt(offset, bytes.first(n));
            m_fs.written += n;
            if (n < bytes.size()) throw FileError("no space left on the disk", ErrorCode::FileUnwritable);
        }
        void truncate(std::uint64_t size) override { m_inner->truncate(size); }
        void flush() override {} // the test reads the file back in the same process

    private:
        FailingFileSystem& m_fs;
        std::unique_ptr<WritableFile> m_inner;
    };
    NativeLogFileSystem m_native;
};

// For every byte count n short of the full append, the append fails after n bytes. The old record
// must stay unchanged, with either nothing new or the whole new record after it, and a retry with
// unlimited room must add the new record exactly once and leave no bytes after it.
TEST(LogWriterFailures, AnAppendCutAtAnyByteLeavesTheOldRecordsAndThenAddsTheNewOneOnce) {
    ScratchDir dir;
    const std::string base = dir.path("base.log");
    const std::string path = dir.path("cut.log");
    app::Settings settings;
    RecordingObserver observer;
    // A constant clock keeps the times written in each record the same, so records from separate
    // runs compare byte for byte.
    const auto clock = [] { return 45000.25; };
    const auto oldJob = makeJob({"Old"}, {{"o@x"}}, 0);
    const auto newJobOwner = makeJob({"Name", "Mail"}, {{"Ann", "a@x"}, {"Bob", "b@x"}}, 1);
    app::Job& newJob = *newJobOwner;
    newJob.subject = "News";

    // The old log, and the new record as a clean append writes it.
    {
        TlogWriter w(session::savedLogHooks(settings), observer, clock);
        w.beginMailing(base, *oldJob, "old");
        ASSERT_TRUE(w.finishMailing({1}));
    }
    const auto oldRecord = readLog(base).at(0).bytes;
    std::uint64_t appendBytes = 0;
    std::vector<std::uint8_t> newRecord;
    {
        std::filesystem::copy_file(base, path);
        // An unlimited run measures how many bytes the append writes through wrapped files and
        // what the new record looks like.
        auto fs = std::make_shared<FailingFileSystem>();
        TlogWriter w(session::savedLogHooks(settings), observer, clock, fs);
        w.beginMailing(path, newJob, "Dear {{Name}}");
        ASSERT_TRUE(w.finishMailing({1, 2}));
        appendBytes = fs->written;
        newRecord = readLog(path).at(1).bytes;
        std::filesystem::remove(path);
    }
    // The append writes the record plus 1576 more bytes, as many as the file header holds.
    ASSERT_EQ(appendBytes, newRecord.size() + 1576);

    for (std::uint64_t n = 0; n < appendBytes; ++n) {
        SCOPED_TRACE("failing after " + std::to_string(n) + " bytes");
        std::filesystem::copy_file(base, path);
        auto fs = std::make_shared<FailingFileSystem>();
        fs->budget = n;
        observer.messages.clear();
        TlogWriter w(session::savedLogHooks(settings), observer, clock, fs);
        w.beginMailing(path, newJob, "Dear {{Name}}");
        ASSERT_FALSE(w.finishMailing({1, 2}));
        // Every cut leaves the record kept and one message, even when all of the record's bytes
        // had already reached the disk.
        ASSERT_EQ(w.keptRecordCount(), 1u);
        ASSERT_EQ(observer.messages.size(), 1u);

        auto records = readLog(path);
        ASSERT_GE(records.size(), 1u);
        ASSERT_LE(records.size(), 2u);
        ASSERT_EQ(records[0].bytes, oldRecord);
        // A cut during the later writes can leave the whole new record in place, and the retry
        // below must then not add it a second time.
        if (records.size() == 2) {
            ASSERT_EQ(records[1].bytes, newRecord);
        }

        // The writer holds this same FailingFileSystem, so lifting the budget here lets its retry
        // write everything.
        fs->budget = std::numeric_limits<std::uint64_t>::max();
        ASSERT_EQ(w.retryKeptRecords(), 0u);
        records = readLog(path);
        ASSERT_EQ(records.size(), 2u);
        ASSERT_EQ(records[0].bytes, oldRecord);
        ASSERT_EQ(records[1].bytes, newRecord);
        // No bytes left by a cut write remain past the last record.
        ASSERT_EQ(std::filesystem::file_size(path), records[1].ref.end());
        std::filesystem::remove(path);
    }
}

} // namespace
