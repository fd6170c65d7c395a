// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The mailing log file: one file header, then the mailing records in the order the mailings
// ran. Everything is little-endian with no padding; headers are encoded field by field so the
// layout never depends on the compiler.

#include "log/log_file.h"
#include "merge/row_status.h"
#include "text/version.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::log {

inline constexpr std::string_view logMagic = "Quillory";
inline constexpr std::string_view logVersion = text::versionText;
inline constexpr std::int32_t fileHeaderSize = 1576;
inline constexpr std::int32_t mailingHeaderSize = 1104;

// Byte offsets inside the file header.
namespace fileHeaderAt {
inline constexpr std::size_t magic = 0;     // length byte, then the text; 256 bytes in all
inline constexpr std::size_t version = 256; // same shape
inline constexpr std::size_t textFieldSize = 256;
inline constexpr std::size_t one = 512;
inline constexpr std::size_t firstMailing = 516;
inline constexpr std::size_t newestMailing = 520;
inline constexpr std::size_t created = 528;
inline constexpr std::size_t lastAppend = 536;
inline constexpr std::size_t mailingCount = 544;
inline constexpr std::size_t zeros = 548;
inline constexpr std::size_t zerosSize = 1023;
} // namespace fileHeaderAt

// Byte offsets inside a mailing header. Block offsets count from the header's first byte.
namespace mailingHeaderAt {
inline constexpr std::size_t recordLength = 0;
inline constexpr std::size_t started = 8;
inline constexpr std::size_t one = 16;
inline constexpr std::size_t lineCount = 20;
inline constexpr std::size_t columnCount = 24;
inline constexpr std::size_t addressColumn = 28;
inline constexpr std::size_t attachmentCount = 32;
inline constexpr std::size_t rowAttachmentColumn = 36;
inline constexpr std::size_t statusCount = 40;
inline constexpr std::size_t subject = 44;
inline constexpr std::size_t grid = 48;
inline constexpr std::size_t senderName = 52;
inline constexpr std::size_t senderAddress = 56;
inline constexpr std::size_t templateText = 60;
inline constexpr std::size_t attachments = 64;
inline constexpr std::size_t zero68 = 68;
inline constexpr std::size_t status = 72;
inline constexpr std::size_t testFlag = 76;
} // namespace mailingHeaderAt

struct TlogFileHeader {
    std::string magic{logMagic};
    std::string version{logVersion};
    std::int32_t one = 1;
    std::int32_t firstMailingOffset = fileHeaderSize;
    // As stored; stale after an append cut short before its header write. RecordWalk's
    // newestRecordOffset is the one to trust.
    std::int32_t newestMailingOffset = fileHeaderSize;
    double created = 0;
    double lastAppend = 0;
    std::int32_t mailingCount = 0;

    bool operator==(const TlogFileHeader&) const = default;
};

struct TmailingHeader {
    std::int32_t recordLength = 0;
    double started = 0;
    std::int32_t one = 1;
    std::int32_t lineCount = 0;
    std::int32_t columnCount = 0;
    std::int32_t addressColumn = 0;
    std::int32_t attachmentCount = 0;
    // The attachment column as a data column from 1; 0: none. The first writers left it 0.
    std::int32_t rowAttachmentColumn = 0;
    std::int32_t statusCount = 0;
    std::int32_t subjectOffset = 0;
    std::int32_t gridOffset = mailingHeaderSize;
    std::int32_t senderNameOffset = 0;
    std::int32_t senderAddressOffset = 0;
    std::int32_t templateOffset = 0;
    std::int32_t attachmentsOffset = 0;
    std::int32_t statusOffset = 0;
    std::uint8_t testFlag = 0;

    bool operator==(const TmailingHeader&) const = default;
};

// Little-endian fields at a position in a byte buffer.
void putInt32(std::uint8_t* at, std::int32_t value);
std::int32_t getInt32(const std::uint8_t* at);
void putDouble(std::uint8_t* at, double value);
double getDouble(const std::uint8_t* at);

// Undefined bytes are written as zeros. `out` must hold fileHeaderSize / mailingHeaderSize bytes.
void encodeFileHeader(const TlogFileHeader& header, std::span<std::uint8_t> out);
TlogFileHeader decodeFileHeader(std::span<const std::uint8_t> bytes);
void encodeMailingHeader(const TmailingHeader& header, std::span<std::uint8_t> out);
TmailingHeader decodeMailingHeader(std::span<const std::uint8_t> bytes);

// Blocks, appended to a record under construction. Lengths beyond 32 bits throw Error(TooLarge).
void appendInt32(std::vector<std::uint8_t>& record, std::int32_t value);
// Length (text + 1), the text, one NUL.
void appendStringBlock(std::vector<std::uint8_t>& record, std::string_view text);
// Length (text only), the text.
void appendGridLine(std::vector<std::uint8_t>& record, std::string_view line);

// True when the bytes start with the length-prefixed magic of a mailing log.
bool hasLogMagic(std::span<const std::uint8_t> fileHeaderBytes);

// Throw FormatError unless the header describes records that can lie inside a file of
// `fileSize` bytes. A file that fails these is not treated as a mailing log.
void checkFileHeader(const TlogFileHeader& header, std::uint64_t fileSize);
// What a damage message names: a field of a record, and which one where a record has many.
struct RecordField {
    RecordField(const char* fieldName, std::int64_t fieldIndex = -1) : name(fieldName), index(fieldIndex) {}
    std::string text() const;

    const char* name;
    std::int64_t index; // shown after the name unless negative
};

// A damaged record is worded one way wherever it is found: which field, what was expected,
// what was found, as in "mailing record 3: grid line 2: expected a length of 0 to 40 bytes,
// found 5000". Record number 0 stands for a record that is not (yet) in a log.
[[noreturn]] void throwDamagedRecord(int number, const RecordField& field, const std::string& expected,
                                     const std::string& found);

// Throw FormatError unless the record at `recordOffset` and every block offset, length and
// count its header gives stay inside the record, and the record inside the file.
void checkMailingHeader(const TmailingHeader& header, std::uint64_t recordOffset, std::uint64_t fileSize,
                        int number = 0);

struct MailingRecordRef {
    int number = 0;           // 1 for the first record of the file
    std::uint64_t offset = 0; // file offset of the record's header
    TmailingHeader header;
    std::uint64_t end() const { return offset + static_cast<std::uint32_t>(header.recordLength); }
};

// The walk over a file's records: reads and checks the file header, then hands out each
// counted record with its header checked against the file. Bytes after the last counted
// record (a record cut off by a crash) are never visited.
class RecordWalk final {
public:
    explicit RecordWalk(const ReadableFile& file);

    const TlogFileHeader& fileHeader() const { return m_header; }
    // False once every counted record has been handed out; throws FormatError on a record
    // that does not fit, or one the file header counts but the file ends before.
    bool next(MailingRecordRef& record);
    // Where the next record goes: the end of the last counted record. Walks the rest if needed.
    std::uint64_t endOfRecords();
    // The offset of the last counted record (the first record's place when there is none).
    // Walks the rest if needed.
    std::uint64_t newestRecordOffset();

private:
    const ReadableFile& m_file;
    std::uint64_t m_size = 0;
    TlogFileHeader m_header;
    int m_visited = 0;
    std::uint64_t m_position = 0;
    std::uint64_t m_newest = 0;
};

std::vector<MailingRecordRef> listRecords(const ReadableFile& file);

// The record numbered `number` whose header is at `offset`, its header checked against the file.
MailingRecordRef readMailingRecord(const ReadableFile& file, int number, std::uint64_t offset, std::uint64_t fileSize);

// Reads the fields of one record where they lie, checking each length and count against what
// is left of the record before anything is allocated or read; damage is reported through
// throwDamagedRecord. What it returns stays valid until its next read.
class RecordCursor final {
public:
    // Reads just the bytes each field needs.
    RecordCursor(const ReadableFile& file, const MailingRecordRef& record);
    // Reads at least `window` bytes at a time into `buffer`, which a walk over many records
    // reuses, so that many small fields cost few reads.
    RecordCursor(const ReadableFile& file, const MailingRecordRef& record, std::vector<std::uint8_t>& buffer,
                 std::size_t window);
    // The bytes from `begin` to `end` of the file as record `number`: its header is read from
    // here before its length is known.
    RecordCursor(const ReadableFile& file, int number, std::uint64_t begin, std::uint64_t end);
    RecordCursor(const RecordCursor&) = delete;
    RecordCursor& operator=(const RecordCursor&) = delete;

    // File offset of the next field.
    std::uint64_t position() const { return m_position; }
    std::uint64_t left() const { return m_end - m_position; }

    // Moves to a block of at least `size` bytes at `offset` from the record's start.
    void seekBlock(std::int64_t offset, std::uint64_t size, const char* offsetField);
    // Moves to a block of `count` values of at least `each` bytes at `offset` (4 for values with
    // a length before them); returns the count once that much is known to fit.
    std::size_t seekCounted(std::int64_t offset, std::int64_t count, std::uint64_t each, const char* offsetField,
                            const char* countField);

    std::span<const std::uint8_t> bytes(std::size_t size, const RecordField& field) {
        if (size > left()) tooFew(field, size);
        return take(size);
    }
    std::uint8_t byte(const RecordField& field) { return bytes(1, field)[0]; }
    // A 32-bit length, then that many bytes. Inline with take(): a walk over a grid calls it
    // for every line.
    std::string_view block(const RecordField& field) {
        if (left() < 4) noLength(field);
        const std::int32_t n = getInt32(take(4).data());
        if (n < 0 || static_cast<std::uint64_t>(n) > left()) badLength(field, n);
        const std::span<const std::uint8_t> text = take(static_cast<std::size_t>(n));
        return {reinterpret_cast<const char*>(text.data()), text.size()};
    }

private:
    // `size` has been checked against what is left of the record, which lies inside the file.
    std::span<const std::uint8_t> take(std::size_t size) {
        if (size == 0) return {};
        if (m_position < m_dataStart || m_position + size > m_dataStart + m_dataSize) fill(size);
        const std::span<const std::uint8_t> out(m_data + (m_position - m_dataStart), size);
        m_position += size;
        return out;
    }
    void fill(std::size_t size);
    std::uint8_t* room(std::size_t size);
    [[noreturn]] void tooFew(const RecordField& field, std::size_t size) const;
    [[noreturn]] void noLength(const RecordField& field) const;
    [[noreturn]] void badLength(const RecordField& field, std::int32_t length) const;

    const ReadableFile& m_file;
    int m_number = 0;
    std::uint64_t m_begin = 0;
    std::uint64_t m_end = 0;
    std::uint64_t m_position = 0;
    // A header or a short block fits the small store, so reading one needs no allocation.
    std::array<std::uint8_t, mailingHeaderSize> m_small;
    std::vector<std::uint8_t> m_large;
    std::vector<std::uint8_t>* m_shared = nullptr; // the caller's window buffer
    std::size_t m_window = 0;
    const std::uint8_t* m_data = nullptr; // the bytes read last, from file offset m_dataStart
    std::uint64_t m_dataStart = 0;
    std::size_t m_dataSize = 0;
};

// Reads what is extra to a record from bytes in memory: the notes after its status block, the
// journal's copy of a record and its extension. These are read as far as they check out, so a
// value that does not fit gives nothing (and moves nowhere) where RecordCursor would throw.
class ByteCursor final {
public:
    explicit ByteCursor(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    std::size_t position() const { return m_position; }
    std::size_t left() const { return m_bytes.size() - m_position; }
    bool startsWith(std::string_view tag) const {
        return left() >= tag.size() && std::equal(tag.begin(), tag.end(), m_bytes.begin() + m_position);
    }
    std::optional<std::span<const std::uint8_t>> bytes(std::size_t size) {
        if (size > left()) return std::nullopt;
        const auto out = m_bytes.subspan(m_position, size);
        m_position += size;
        return out;
    }
    std::optional<std::int32_t> int32() {
        const auto b = bytes(4);
        return b ? std::optional(getInt32(b->data())) : std::nullopt;
    }
    // A 32-bit length, then that many bytes.
    std::optional<std::span<const std::uint8_t>> block() {
        if (left() < 4) return std::nullopt;
        const std::int32_t n = getInt32(m_bytes.data() + m_position);
        if (n < 0 || static_cast<std::size_t>(n) > left() - 4) return std::nullopt;
        m_position += 4;
        return bytes(static_cast<std::size_t>(n));
    }
    std::optional<std::string_view> text() {
        const auto b = block();
        if (!b) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_position = 0;
};

// The string blocks of a record; each may be absent (offset 0).
enum class TextBlock { Subject, SenderName, SenderAddress, Template };

// Block readers, each through a RecordCursor.
// A string block's bytes as stored (text and NUL), or nullopt when the block is absent.
std::optional<std::string> readStringBlock(const ReadableFile& file, const MailingRecordRef& record, TextBlock which);
// Each attachment's string block as stored.
std::vector<std::string> readAttachmentBlocks(const ReadableFile& file, const MailingRecordRef& record);
std::vector<std::uint8_t> readStatusBlock(const ReadableFile& file, const MailingRecordRef& record);
// A row's status byte: the Job's result list as it was when the mailing ended.
using merge::statusFailed;
using merge::statusNotSent;
using merge::statusSent;

// The server's final reply to a failed row, kept with the mailing so that the log can say why
// the row failed; or the reply that kept a row stored as not sent from going (the server's daily
// limit). `statusIndex` is the row's place in the status block.
struct FailureReply {
    std::int32_t statusIndex = 0;
    std::string reply;
    bool operator==(const FailureReply&) const = default;
};
// Replies are kept in a block of their own right after the status block: the record's length
// covers it, but no header field points to it, so a reader that takes the header's blocks and
// then skips to the next record never reaches it, and a record without it (every record written
// before replies were kept) is as complete as ever. The block: the tag, a 32-bit count, then per
// reply its 32-bit status index, a 32-bit length and that many bytes of text (no NUL).
inline constexpr std::string_view replyBlockTag = "RPLY";
// Longer replies are cut (never inside a UTF-8 character): a reply is a line or a few.
inline constexpr std::size_t maxReplyBytes = 2000;
void appendReplyBlock(std::vector<std::uint8_t>& record, std::span<const FailureReply> replies);
// The part of a reply that is kept: at most maxReplyBytes, cut before a UTF-8 character it
// would split.
std::string_view keptReply(std::string_view reply);
// The replies of a record, in the order they were stored; none when the record has no reply
// block. Replies are extra to the record: a block that does not check out gives those that do
// before it, and never makes the record count as damaged.
std::vector<FailureReply> readReplyBlock(const ReadableFile& file, const MailingRecordRef& record);
// The reply kept for status index `statusIndex`, if any.
const std::string* findReply(std::span<const FailureReply> replies, std::int32_t statusIndex);

// A field of the job that a mailing was sent with and that the header has no place for, kept so
// that the mailing can be pasted back as it went out.
struct JobField {
    std::string name;
    std::string value;
    bool operator==(const JobField&) const = default;
};
inline constexpr std::string_view fieldReplyTo = "Reply-To";
inline constexpr std::string_view fieldUnsubscribe = "Unsubscribe";
// The grid file of a mailing whose rows name their own files: relative names start from its folder.
inline constexpr std::string_view fieldGridFile = "Grid file";
// The Windows number of the code page the record's texts are in, when it is not UTF-8.
inline constexpr std::string_view fieldCodePage = "Code page";
// The headings of the columns whose cells added Cc and Bcc recipients to their rows.
inline constexpr std::string_view fieldCcColumn = "Cc column";
inline constexpr std::string_view fieldBccColumn = "Bcc column";
// The column (from 0) of a record's heading line whose heading a field names: the right-most of
// that heading, as a job names its columns; -1 when there is none or the field is absent.
std::int32_t fieldColumn(std::span<const JobField> fields, std::string_view name, std::string_view headingLine);

// What a record keeps beyond its header's blocks, after the status block and out of the sight of
// a reader that follows the header: the reply block (above), then blocks of the shape tag, a
// 32-bit length, that many bytes. "UNKN": the rows stored as not sent whose message may have been
// delivered (a reply that never came after the end of the message, a program or machine that
// stopped while the server had it), each as the reply block keeps a reply: index, length, why.
// "JOBF": a 32-bit count, then per field its name and its value, each a 32-bit length and the
// bytes. A block of another tag ends what is read, so later blocks can be added behind these.
inline constexpr std::string_view unknownBlockTag = "UNKN";
inline constexpr std::string_view fieldBlockTag = "JOBF";
struct RecordNotes {
    std::vector<FailureReply> replies; // failed rows: why they failed
    std::vector<FailureReply> unknown; // rows whose outcome is unknown: why
    std::vector<JobField> fields;
    // The record holds a field block, so a field missing from it was empty when the mailing ran.
    bool hasFields = false;
};
void appendNoteBlocks(std::vector<std::uint8_t>& record, std::span<const FailureReply> replies,
                      std::span<const FailureReply> unknown, std::span<const JobField> fields);
// The bytes appendNoteBlocks adds, so that a record's size can be checked before it grows.
std::uint64_t noteBlocksSize(std::span<const FailureReply> replies, std::span<const FailureReply> unknown,
                             std::span<const JobField> fields);
// As readReplyBlock: blocks that do not check out give what came before them.
RecordNotes readRecordNotes(const ReadableFile& file, const MailingRecordRef& record);
// The fields as a field block's payload holds them (the journal keeps them so); nullopt when the
// bytes do not hold whole fields.
void appendFields(std::vector<std::uint8_t>& out, std::span<const JobField> fields);
std::optional<std::vector<JobField>> parseFields(std::span<const std::uint8_t> payload);
const std::string* findField(std::span<const JobField> fields, std::string_view name);

// Date-times: days since 30 December 1899, the fraction the time of day.
double dateTimeFromCivil(int year, int month, int day, int hour = 0, int minute = 0, double second = 0);

} // namespace quillory::log
