// SPDX-License-Identifier: GPL-3.0-or-later
// The servers' replies to failed rows: kept after the status block, where a reader that follows
// the record header never looks, and read back even from logs damaged around them.
#include "log/file_lock.h"
#include "log/log_format.h"
#include "log/log_reader.h"
#include "mailing_log_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quillory;
using namespace quillory::log;
using namespace quillory::log::testing;

namespace {

MailingPlan fourRows(std::vector<std::uint8_t> results, std::vector<FailureReply> replies) {
    MailingPlan m;
    m.rows = {
        {"Ann", "ann@example.com"}, {"Bob", "bob@example.com"}, {"Cid", "cid@example.com"}, {"Dan", "dan@example.com"}};
    m.results = std::move(results);
    m.replies = std::move(replies);
    return m;
}

std::vector<std::vector<FailureReply>> repliesOf(const std::string& path) {
    const auto file = LockedFile::openForReading(path);
    std::vector<std::vector<FailureReply>> out;
    for (const MailingRecordRef& r : listRecords(*file))
        out.push_back(readReplyBlock(*file, r));
    return out;
}

TEST(FailureReplies, FailedRowsKeepTheirRepliesPastEveryBlockTheHeaderNames) {
    ScratchDir dir;
    // Given out of order, and one for a row that went through: only failed rows keep a reply.
    const std::string path = writeLog(dir, "replies.log",
                                      {fourRows({1, 2, 1, 2}, {{3, "452 4.2.2 mailbox full\r\n452 4.2.2 try later"},
                                                               {0, "250 2.0.0 queued"},
                                                               {1, "550 5.1.1 no such user"}}),
                                       fourRows({1, 1}, {})});

    EXPECT_EQ(repliesOf(path),
              (std::vector<std::vector<FailureReply>>{
                  {{1, "550 5.1.1 no such user"}, {3, "452 4.2.2 mailbox full\r\n452 4.2.2 try later"}}, {}}));

    // A reader that takes the header's blocks and skips by the record length sees the record as
    // before: every block the header names ends at the status block's end, the reply block lies
    // between there and the record's end, the header keeps its reserved and zero fields, and the
    // next record starts where the length says.
    const std::vector<std::uint8_t> bytes = fileBytes(path);
    const auto file = LockedFile::openForReading(path);
    const std::vector<MailingRecordRef> records = listRecords(*file);
    ASSERT_EQ(records.size(), 2u);
    const TmailingHeader& h = records[0].header;
    const std::int32_t statusEnd = h.statusOffset + h.statusCount;
    for (const std::int32_t offset :
         {h.subjectOffset, h.senderNameOffset, h.senderAddressOffset, h.templateOffset, h.attachmentsOffset})
        EXPECT_LT(offset, h.statusOffset);
    EXPECT_GT(h.recordLength, statusEnd + 8);
    EXPECT_EQ(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(records[0].offset) + statusEnd,
                          bytes.begin() + static_cast<std::ptrdiff_t>(records[0].offset) + statusEnd + 4),
              "RPLY");
    // The header is the one the same mailing gets without replies, but for the record length.
    const std::string plain = writeLog(dir, "plain.log", {fourRows({1, 2, 1, 2}, {})});
    std::vector<std::uint8_t> withReplies(bytes.begin() + static_cast<std::ptrdiff_t>(records[0].offset),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(records[0].offset) +
                                              mailingHeaderSize);
    const std::vector<std::uint8_t> plainBytes = fileBytes(plain);
    std::vector<std::uint8_t> without(plainBytes.begin() + fileHeaderSize,
                                      plainBytes.begin() + fileHeaderSize + mailingHeaderSize);
    EXPECT_EQ(getInt32(without.data()), statusEnd);
    putInt32(withReplies.data(), 0);
    putInt32(without.data(), 0);
    EXPECT_EQ(withReplies, without);
    EXPECT_EQ(records[1].offset, records[0].offset + static_cast<std::uint64_t>(h.recordLength));
    EXPECT_EQ(readStatusBlock(*file, records[0]), (std::vector<std::uint8_t>{1, 2, 1, 2}));
    // With no failure the record ends at its status block, as it always did.
    EXPECT_EQ(records[1].header.recordLength, records[1].header.statusOffset + records[1].header.statusCount);
}

TEST(FailureReplies, ALogWrittenBeforeRepliesWereKeptReadsWithNone) {
    const auto file = LockedFile::openForReading(std::string(QUILLORY_TEST_DATA) + "/two_mailings_live_and_test.log");
    const IntactRecords intact = readIntactRecords(*file);
    ASSERT_FALSE(intact.damage);
    ASSERT_EQ(intact.records.size(), 2u);
    for (const MailingRecordRef& r : intact.records)
        EXPECT_TRUE(readReplyBlock(*file, r).empty());
}

TEST(FailureReplies, ADamagedReplyBlockGivesTheRepliesBeforeTheDamageAndTheRecordStaysIntact) {
    ScratchDir dir;
    const std::string clean =
        writeLog(dir, "clean.log", {fourRows({2, 1, 2}, {{0, "550 no such user"}, {2, "554 rejected"}})});
    const std::vector<std::uint8_t> original = fileBytes(clean);
    MailingRecordRef record;
    {
        const auto file = LockedFile::openForReading(clean);
        record = listRecords(*file).at(0);
    }
    const std::uint64_t block =
        record.offset + static_cast<std::uint64_t>(record.header.statusOffset + record.header.statusCount);
    const std::uint64_t first = block + 8;       // index, length, "550 no such user"
    const std::uint64_t second = first + 8 + 16; // its index
    struct Case {
        const char* name;
        std::uint64_t at;
        std::int32_t value;
        std::vector<FailureReply> expected;
    };
    const Case cases[] = {
        {"as written", block + 4, 2, {{0, "550 no such user"}, {2, "554 rejected"}}},
        {"count beyond the room", block + 4, 1000, {}},
        {"negative count", block + 4, -1, {}},
        {"count above the replies", block + 4, 3, {{0, "550 no such user"}, {2, "554 rejected"}}},
        {"second length past the end", second + 4, 400, {{0, "550 no such user"}}},
        {"second index past the status block", second, 3, {{0, "550 no such user"}}},
        {"first length negative", first - 4, -2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = original;
        putInt32At(bytes, c.at, c.value);
        const std::string path = dir.path("damaged.log");
        writeBytes(path, bytes);
        const auto file = LockedFile::openForReading(path);
        const IntactRecords intact = readIntactRecords(*file);
        EXPECT_FALSE(intact.damage);
        ASSERT_EQ(intact.records.size(), 1u);
        EXPECT_EQ(readReplyBlock(*file, intact.records[0]), c.expected);
    }
    // Bytes after the status block that are not a reply block are no replies either.
    std::vector<std::uint8_t> bytes = original;
    bytes[block] = 'X';
    writeBytes(dir.path("untagged.log"), bytes);
    EXPECT_EQ(repliesOf(dir.path("untagged.log")), std::vector<std::vector<FailureReply>>{{}});
}

TEST(FailureReplies, ALongReplyIsCutBeforeACharacterItWouldSplit) {
    ScratchDir dir;
    const std::string reply = std::string(maxReplyBytes - 1, 'x') + "\xC3\xA9" + std::string(10, 'y');
    const std::string path = writeLog(dir, "long.log", {fourRows({2}, {{0, reply}})});
    EXPECT_EQ(repliesOf(path), (std::vector<std::vector<FailureReply>>{{{0, std::string(maxReplyBytes - 1, 'x')}}}));
}

} // namespace

TEST(RecordNotes, UnknownOutcomesAndTheJobsFieldsFollowTheRepliesAndLeaveTheRecordAsItWas) {
    ScratchDir dir;
    MailingPlan m = fourRows({1, 2, 0, 0}, {{1, "550 no such user"}});
    // Row 4 was never reached: only a row stored as not sent in a live run keeps an unknown note,
    // and a note for a failed row is dropped.
    m.unknown = {{2, "no reply to the end of the message: it may have been delivered"}, {1, "dropped"}};
    m.replyTo = "office@example.com";
    m.unsubscribe = "https://example.com/u?m={{Mail}}";
    const std::string path = writeLog(dir, "notes.log", {m, fourRows({1}, {})});

    auto file = LockedFile::openForReading(path);
    const std::vector<MailingRecordRef> records = listRecords(*file);
    ASSERT_EQ(records.size(), 2u);
    const RecordNotes notes = readRecordNotes(*file, records[0]);
    EXPECT_EQ(notes.replies, (std::vector<FailureReply>{{1, "550 no such user"}}));
    EXPECT_EQ(notes.unknown,
              (std::vector<FailureReply>{{2, "no reply to the end of the message: it may have been delivered"}}));
    EXPECT_TRUE(notes.hasFields);
    EXPECT_EQ(notes.fields, (std::vector<JobField>{{"Reply-To", "office@example.com"},
                                                   {"Unsubscribe", "https://example.com/u?m={{Mail}}"}}));
    EXPECT_EQ(readStatusBlock(*file, records[0]), (std::vector<std::uint8_t>{1, 2, 0, 0}));
    // A mailing without any of them keeps no block at all: its record ends with its status block.
    const RecordNotes none = readRecordNotes(*file, records[1]);
    EXPECT_FALSE(none.hasFields);
    EXPECT_TRUE(none.unknown.empty());
    EXPECT_EQ(records[1].header.recordLength, records[1].header.statusOffset + records[1].header.statusCount);

    // Every byte of the notes flipped in turn: the record stays readable, and what is read of
    // the notes never names a row outside the mailing.
    file.reset();
    const std::vector<std::uint8_t> bytes = fileBytes(path);
    const TmailingHeader& h = records[0].header;
    const std::size_t from = records[0].offset + static_cast<std::size_t>(h.statusOffset + h.statusCount);
    const std::size_t to = records[0].offset + static_cast<std::size_t>(h.recordLength);
    for (std::size_t at = from; at < to; ++at) {
        std::vector<std::uint8_t> damaged = bytes;
        damaged[at] ^= 0xA5;
        writeBytes(path, damaged);
        const auto f = LockedFile::openForReading(path);
        const IntactRecords intact = readIntactRecords(*f);
        ASSERT_EQ(intact.records.size(), 2u);
        ASSERT_FALSE(intact.damage.has_value());
        const RecordNotes read = readRecordNotes(*f, intact.records[0]);
        for (const auto* list : {&read.replies, &read.unknown})
            for (const FailureReply& r : *list)
                EXPECT_TRUE(r.statusIndex >= 0 && r.statusIndex < 4) << "byte " << at;
    }
}

