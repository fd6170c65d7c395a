// SPDX-License-Identifier: GPL-3.0-or-later
#include "log/file_lock.h"
#include "log/log_format.h"
#include "log/log_writer.h"
#include "mailing_log_fixture.h"
#include "text/error.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

using namespace quillory;
using namespace quillory::log;
using namespace quillory::log::testing;

namespace {

// Written independently of the library's encoders, so both sides cannot share a mistake.
void put32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
    // Stores v low byte first, independent of the machine's byte order: 1576 (0x628) becomes 28 06
    // 00 00.
    for (int i = 0; i < 4; ++i)
        f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::vector<std::uint8_t>& f, std::size_t at, double d) {
    // bit_cast keeps the double's exact bit pattern, which is then stored low byte first, like
    // put32.
    const auto v = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i)
        f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putText(std::vector<std::uint8_t>& f, std::size_t at, std::string_view s) {
    // Copies only the characters, with no length and no terminator; any NUL after them comes from
    // the buffer's zero fill.
    std::memcpy(f.data() + at, s.data(), s.size());
}

// Days since 1899-12-30 with the time as a fraction of a day, so 10:07:30 adds 36450/86400 =
// 0.421875.
const double createdAt = dateTimeFromCivil(2024, 3, 5, 9, 30);
const double startedAt = dateTimeFromCivil(2024, 3, 5, 10, 0);
const double appendedAt = dateTimeFromCivil(2024, 3, 5, 10, 7, 30);
// Stored with its NUL, so the template block's length field reads 12.
const std::string templ = "Hi {{Name}}"; // 11 characters

// The small mailing everyone can check by hand: Name/Mail, Ann/A1, subject Hello, one row sent.
std::string writeWorkedExample(const ScratchDir& dir) {
    app::Settings settings;
    // The helper expects the observer to have heard nothing by the end, and checks it.
    settings.confirmSaved = false;
    RecordingObserver observer;
    double now = createdAt;
    // The clock reads now by reference, so each assignment below moves the writer's time before
    // the next call.
    TlogWriter writer(session::savedLogHooks(settings), observer, [&] { return now; });
    const std::string path = dir.path("example.log");
    // A header row and one data row; the 1 reappears in the record header at r+28 as the address
    // column.
    const auto owner = makeJob({"Name", "Mail"}, {{"Ann", "A1"}}, 1);
    app::Job& job = *owner;
    job.subject = "Hello";
    writer.beginMailing(path, job, templ); // creates the file at createdAt...
    EXPECT_EQ(writer.header().started, createdAt);
    now = startedAt;
    // The first call created the file and stamped its header with createdAt; this call runs at
    // startedAt, which becomes the record's start time at r+8.
    writer.beginMailing(path, job, templ); // ...and the mailing starts later
    now = appendedAt;
    // Writes the record with a single status byte of 1 and stamps the header's last-append time
    // with appendedAt.
    EXPECT_TRUE(writer.finishMailing({1}));
    EXPECT_TRUE(observer.messages.empty());
    return path;
}

} // namespace

TEST(LogFormat, WorkedExampleByteForByte) {
    ScratchDir dir;
    const std::string path = writeWorkedExample(dir);

    // 2730 = the 1576-byte file header + the 1154-byte record; every byte not put below must be
    // zero.
    std::vector<std::uint8_t> want(2730, 0);
    // Each text field is a length byte followed by its characters inside a 256-byte slot: the
    // magic at 0 and the version at 256.
    want[0] = 8;
    putText(want, 1, "Quillory");
    want[256] = 5;
    putText(want, 257, "v0.97");
    put32(want, 512, 1);
    // The first and newest record offsets are both 1576, right behind the file header, because the
    // only record is both.
    put32(want, 516, 1576);
    put32(want, 520, 1576);
    put64(want, 528, createdAt);
    put64(want, 536, appendedAt);
    put32(want, 544, 1);
    const std::size_t r = 1576;
    // 1154 = the 1104-byte record header + 13 and 10 for the two grid lines + 16 for the template
    // + 10 for the subject + 1 status byte.
    put32(want, r + 0, 1154);
    put64(want, r + 8, startedAt);
    put32(want, r + 16, 1);
    put32(want, r + 20, 2);    // lines
    put32(want, r + 24, 2);    // columns
    put32(want, r + 28, 1);    // address column
    put32(want, r + 40, 1);    // status count
    put32(want, r + 44, 1143); // subject
    put32(want, r + 48, 1104); // grid
    put32(want, r + 60, 1127); // template
    put32(want, r + 72, 1153); // status
    // Each grid line and string block is a 4-byte length followed by its bytes, so each offset is
    // the one before plus 4 plus that length: 1104+13=1117, +10=1127, +16=1143, +10=1153.
    put32(want, r + 1104, 9);
    putText(want, r + 1108, "Name\tMail");
    put32(want, r + 1117, 6);
    putText(want, r + 1121, "Ann\tA1");
    put32(want, r + 1127, 12);
    putText(want, r + 1131, templ); // and the NUL already there
    put32(want, r + 1143, 6);
    putText(want, r + 1147, "Hello");
    want[r + 1153] = 1;

    const auto got = fileBytes(path);
    // The size is checked first, so the byte loop cannot index past the end of got.
    ASSERT_EQ(got.size(), 2730u);
    // Comparing one byte at a time makes a failure name the first offset that differs.
    for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << "at byte " << i;
}

TEST(LogFormat, WalkAndBlockReadersReturnWhatWasWritten) {
    ScratchDir dir;
    const auto file = LockedFile::openForReading(writeWorkedExample(dir));
    RecordWalk walk(*file);
    const TlogFileHeader& fh = walk.fileHeader();
    EXPECT_EQ(fh.magic, "Quillory");
    EXPECT_EQ(fh.version, "v0.97");
    EXPECT_EQ(fh.one, 1);
    EXPECT_EQ(fh.firstMailingOffset, 1576);
    EXPECT_EQ(fh.newestMailingOffset, 1576);
    EXPECT_EQ(fh.created, createdAt);
    EXPECT_EQ(fh.lastAppend, appendedAt);
    EXPECT_EQ(fh.mailingCount, 1);

    MailingRecordRef rec;
    ASSERT_TRUE(walk.next(rec));
    EXPECT_EQ(rec.number, 1);
    EXPECT_EQ(rec.offset, 1576u);
    // Only these fields are set; the rest of h keeps its defaults for the comparison.
    TmailingHeader h;
    h.recordLength = 1154;
    h.started = startedAt;
    h.lineCount = 2;
    h.columnCount = 2;
    h.addressColumn = 1;
    h.statusCount = 1;
    h.subjectOffset = 1143;
    h.templateOffset = 1127;
    h.statusOffset = 1153;
    EXPECT_EQ(rec.header, h);
    EXPECT_EQ(gridLinesOf(*file, rec), (std::vector<std::string>{"Name\tMail", "Ann\tA1"}));
    // String blocks are returned with their stored NUL: 12 bytes for the template and 6 for the
    // subject.
    EXPECT_EQ(readStringBlock(*file, rec, TextBlock::Template), templ + '\0');
    EXPECT_EQ(readStringBlock(*file, rec, TextBlock::Subject), std::string("Hello\0", 6));
    // Nothing in the record points at a sender-name block, so the reader gives nullopt rather than
    // an empty string.
    EXPECT_EQ(readStringBlock(*file, rec, TextBlock::SenderName), std::nullopt);
    EXPECT_TRUE(readAttachmentBlocks(*file, rec).empty());
    EXPECT_EQ(readStatusBlock(*file, rec), std::vector<std::uint8_t>{1});
    EXPECT_FALSE(walk.next(rec));
    // The end of the records is the first record's offset plus every counted record's length: 1576
    // + 1154.
    EXPECT_EQ(walk.endOfRecords(), 2730u);
}

TEST(LogFormat, HeaderOnlyFileIsALogWithoutRecords) {
    ScratchDir dir;
    app::Settings settings;
    RecordingObserver observer;
    TlogWriter writer(session::savedLogHooks(settings), observer, [] { return createdAt; });
    const std::string path = dir.path("empty.log");
    // createLogFile writes only the file header, so the file size and the end of the records are
    // both 1576.
    writer.createLogFile(path);
    EXPECT_EQ(fileBytes(path).size(), 1576u);
    const auto file = LockedFile::openForReading(path);
    RecordWalk walk(*file);
    EXPECT_EQ(walk.fileHeader().mailingCount, 0);
    EXPECT_EQ(walk.fileHeader().created, createdAt);
    EXPECT_EQ(walk.endOfRecords(), 1576u);
}

TEST(LogFormat, BytesAfterTheCountedRecordsAreNotVisited) {
    ScratchDir dir;
    const std::string path = writeWorkedExample(dir);
    auto bytes = fileBytes(path);
    // Reading follows the header's count of 1, so the 0xAB tail is never walked and the records
    // still end at 2730.
    bytes.resize(bytes.size() + 700, 0xAB); // a record cut off by a crash
    writeBytes(path, bytes);
    const auto file = LockedFile::openForReading(path);
    EXPECT_EQ(listRecords(*file).size(), 1u);
    EXPECT_EQ(RecordWalk(*file).endOfRecords(), 2730u);
}

TEST(LogFormat, AStaleNewestRecordOffsetIsNoDamage) {
    // As an append leaves the file when its header write fails after a shorter record than
    // the one before: the stored newest offset lies past the records and past the end.
    ScratchDir dir;
    auto bytes = fileBytes(std::string(QUILLORY_TEST_DATA) + "/log_newest_offset_past_the_records.log");
    ASSERT_EQ(bytes.size(), 3000u);
    const std::string path = dir.path("stale.log");
    // At 3000 bytes the stored newest offset equals the end of the file; at 2000 it lies beyond
    // it; the walk must take neither as damage.
    for (std::size_t size : {3000u, 2000u}) {
        SCOPED_TRACE(size);
        bytes.resize(size);
        writeBytes(path, bytes);
        const auto file = LockedFile::openForReading(path);
        RecordWalk walk(*file);
        EXPECT_EQ(walk.fileHeader().newestMailingOffset, 3000);
        // The walk derives the newest offset from the counted records, and with none it is the
        // first-record position 1576, not the stored 3000.
        EXPECT_EQ(walk.newestRecordOffset(), 1576u);
        EXPECT_TRUE(listRecords(*file).empty());
    }
    // The next mailing appends behind the counted records and puts the header right.
    app::Settings settings;
    settings.confirmSaved = false;
    RecordingObserver observer;
    TlogWriter writer(session::savedLogHooks(settings), observer, [] { return appendedAt; });
    const auto job = makeJob({"Name", "Mail"}, {{"Ann", "A1"}}, 1);
    // The append goes where the counted records end, 1576, and rewrites the header's newest offset
    // and count.
    writer.beginMailing(path, *job, templ);
    EXPECT_TRUE(writer.finishMailing({1}));
    EXPECT_TRUE(observer.messages.empty());
    const auto file = LockedFile::openForReading(path);
    RecordWalk walk(*file);
    EXPECT_EQ(walk.newestRecordOffset(), 1576u);
    EXPECT_EQ(walk.fileHeader().newestMailingOffset, 1576);
    EXPECT_EQ(walk.fileHeader().mailingCount, 1);
}

// Every length, offset and count read from the file is checked before it is used, and a damaged
// record says which field, what was expected and what was found.
TEST(LogFormat, DamagedFilesAreRefusedBeforeAnythingIsAllocated) {
    // Each case damages a fresh copy of the good example and names the exact text the FormatError
    // must carry.
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* message;
    };
    const std::size_t r = 1576;
    // The limits follow from the example. The record may span 1104 to 1154 = 2730-1576 bytes. 50
    // bytes follow the header, and each line needs at least a 4-byte length, giving at most 12. A
    // string offset must leave 4 bytes for its length, so offsets stop at 1150. A length may run
    // only to the record's end: the subject at 1143 leaves 7 bytes. Stored values are read as
    // signed, so 0xFFFFFFFF shows as -1.
    const Case cases[] = {
        {"shorter than a file header", [](auto& f) { f.resize(1575); }, "not a mailing log file (too short)"},
        {"wrong magic", [](auto& f) { f[1] = 'q'; }, "not a mailing log file (no log file header)"},
        {"magic length byte", [](auto& f) { f[0] = 9; }, "not a mailing log file (no log file header)"},
        {"count beyond the file", [](auto& f) { put32(f, 544, 2); },
         "mailing record 2: the file header counts 2 mailings, the file ends after 1"},
        {"negative count", [](auto& f) { put32(f, 544, 0xFFFFFFFF); },
         "not a mailing log file (negative record count)"},
        {"first record beyond the file", [](auto& f) { put32(f, 516, 5000); },
         "not a mailing log file (first record outside the file)"},
        {"first record inside the file header", [](auto& f) { put32(f, 516, 100); },
         "not a mailing log file (first record outside the file)"},
        {"second header past the end",
         [r](auto& f) {
             // The file grows, zero-filled, to 3784 bytes, and the first record is lengthened to
             // 2154, so record 2 starts at 3730 with only 54 of its 1104 header bytes present.
             f.resize(r + 2 * 1104, 0);
             put32(f, 544, 2);
             put32(f, r, 2154);
         },
         "mailing record 2: header: expected 1104 bytes, found 54 bytes left"},
        {"record length past the end", [r](auto& f) { put32(f, r, 1155); },
         "mailing record 1: record length: expected 1104 to 1154 bytes, found 1155"},
        {"record length below its header", [r](auto& f) { put32(f, r, 1000); },
         "mailing record 1: record length: expected 1104 to 1154 bytes, found 1000"},
        {"record cut short", [](auto& f) { f.resize(2729); },
         "mailing record 1: record length: expected 1104 to 1153 bytes, found 1154"},
        {"grid inside the header", [r](auto& f) { put32(f, r + 48, 1100); },
         "mailing record 1: grid offset: expected 1104 to 1154, found 1100"},
        {"line count beyond the record", [r](auto& f) { put32(f, r + 20, 0x40000000); },
         "mailing record 1: line count: expected 0 to 12 to fit the 50 bytes left, found 1073741824"},
        {"negative line count", [r](auto& f) { put32(f, r + 20, 0xFFFFFFFF); },
         "mailing record 1: line count: expected 0 to 12 to fit the 50 bytes left, found -1"},
        {"subject offset past the record", [r](auto& f) { put32(f, r + 44, 1152); },
         "mailing record 1: subject offset: expected 1104 to 1150, found 1152"},
        {"subject offset inside the header", [r](auto& f) { put32(f, r + 44, 8); },
         "mailing record 1: subject offset: expected 1104 to 1150, found 8"},
        {"attachment count without block", [r](auto& f) { put32(f, r + 32, 1); },
         "mailing record 1: attachments offset: expected 1104 to 1154, found 0"},
        {"status count past the record", [r](auto& f) { put32(f, r + 40, 2); },
         "mailing record 1: status count: expected 0 to 1 to fit the 1 byte left, found 2"},
        {"grid line longer than the record", [r](auto& f) { put32(f, r + 1117, 0x7FFFFFF0); },
         "mailing record 1: grid line 1: expected a length of 0 to 33 bytes, found 2147483632"},
        {"negative grid line length", [r](auto& f) { put32(f, r + 1104, 0xFFFFFFFF); },
         "mailing record 1: grid line 0: expected a length of 0 to 46 bytes, found -1"},
        {"string block longer than the record", [r](auto& f) { put32(f, r + 1143, 11); },
         "mailing record 1: subject: expected a length of 0 to 7 bytes, found 11"},
        {"negative string block length", [r](auto& f) { put32(f, r + 1127, 0x80000000); },
         "mailing record 1: template: expected a length of 0 to 23 bytes, found -2147483648"},
    };
    ScratchDir dir;
    // The good bytes are produced once; each case copies them, and all cases share one damaged
    // path.
    const auto good = fileBytes(writeWorkedExample(dir));
    const std::string path = dir.path("damaged.log");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = good;
        c.damage(bytes);
        writeBytes(path, bytes);
        const auto file = LockedFile::openForReading(path);
        try {
            // Every block of every listed record is read, so damage in any of them is reached;
            // arriving at ADD_FAILURE means nothing threw.
            for (const auto& rec : listRecords(*file)) {
                gridLinesOf(*file, rec);
                for (TextBlock block : {TextBlock::Template, TextBlock::Subject})
                    readStringBlock(*file, rec, block);
                readAttachmentBlocks(*file, rec);
                readStatusBlock(*file, rec);
            }
            ADD_FAILURE() << "read";
        } catch (const FormatError& e) {
            // The whole message must match, including the field, the expected range and the value
            // found.
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(LogFormat, DateTimesCountDaysFrom1899December30) {
    EXPECT_EQ(dateTimeFromCivil(1899, 12, 30), 0.0);
    // 1900-01-01 lies two days after 1899-12-30.
    EXPECT_EQ(dateTimeFromCivil(1900, 1, 1), 2.0);
    // 18:00 is 0.75 of a day, added to the 36526 whole days.
    EXPECT_EQ(dateTimeFromCivil(2000, 1, 1, 18), 36526.75);
}
