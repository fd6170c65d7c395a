// SPDX-License-Identifier: GPL-3.0-or-later
#include "log/log_format.h"

#include "merge/day_serial.h"
#include "text/error.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace quillory::log {

namespace {

// Stored lengths are signed 32-bit fields, so checkedLength refuses anything above this.
constexpr std::uint64_t maxInt32 = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

void putText(std::uint8_t* at, std::string_view text) {
    // Text longer than the field leaves room for is cut without error, so the count byte plus the
    // text always fit inside one field of textFieldSize bytes.
    const std::size_t n = std::min<std::size_t>(text.size(), fileHeaderAt::textFieldSize - 1);
    at[0] = static_cast<std::uint8_t>(n);
    std::copy_n(text.begin(), n, at + 1);
}

// The count byte gives the length and the bytes after it are taken as they stand; the rest of the
// field is ignored.
std::string getText(const std::uint8_t* at) {
    return std::string(reinterpret_cast<const char*>(at + 1), at[0]);
}

// Throws TooLarge rather than letting a size above the int32 range wrap into a negative stored
// length.
std::int32_t checkedLength(std::size_t n) {
    if (n > maxInt32) throw Error("a text of the mailing is too long for the log file", ErrorCode::TooLarge);
    return static_cast<std::int32_t>(n);
}

// Used in damage messages: 1 gives "1 byte", 3 gives "3 bytes".
std::string bytesText(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// A block of `count` values of at least `each` bytes at `offset` must lie after the header and
// inside a record of `length` bytes. A count the header stores (`countField`) is checked against
// the room its offset leaves; a fixed count narrows the offsets allowed instead.
void checkBlock(int number, std::int64_t offset, std::int64_t count, std::uint64_t each, std::uint64_t length,
                const char* offsetField, const char* countField = nullptr) {
    // With a fixed count the whole block must fit after the offset: length 100, count 1, each 4
    // gives fixed 4 and a latest offset of 96. With a stored count, fixed is 0 and only the offset
    // is bounded here.
    const std::uint64_t fixed = countField ? 0 : static_cast<std::uint64_t>(count) * each;
    // A record shorter than the fixed block clamps last to 0 instead of wrapping to a huge
    // unsigned value.
    const std::uint64_t last = length >= fixed ? length - fixed : 0;
    // The signed comparison runs first, so a negative offset fails before it is ever cast to
    // unsigned.
    if (offset < mailingHeaderSize || static_cast<std::uint64_t>(offset) > last)
        throwDamagedRecord(number, offsetField, std::to_string(mailingHeaderSize) + " to " + std::to_string(last),
                           std::to_string(offset));
    if (!countField) return;
    // Cannot wrap: the check above keeps offset at or below last, which is at most length.
    const std::uint64_t room = length - static_cast<std::uint64_t>(offset);
    // The divisor is at least 1 so a zero element size cannot divide by zero. Example: length 120,
    // offset 100, each 4 gives room 20 and at most 5 values.
    const std::uint64_t most = room / std::max<std::uint64_t>(each, 1);
    // A negative stored count is rejected before the cast, which would otherwise turn it into a
    // huge value.
    if (count < 0 || static_cast<std::uint64_t>(count) > most)
        throwDamagedRecord(number, countField,
                           "0 to " + std::to_string(most) + " to fit the " + bytesText(room) + " left",
                           std::to_string(count));
}

// Ties a header field, reached through the member pointer, to the names used in damage messages.
struct TextBlockField {
    std::int32_t TmailingHeader::*offset;
    const char* offsetName;
    const char* name;
};

// readStringBlock indexes this table with a TextBlock value cast to size_t, so the order of the
// entries is what ties a TextBlock to its field.
constexpr TextBlockField textBlockFields[] = {
    {&TmailingHeader::subjectOffset, "subject offset", "subject"},
    {&TmailingHeader::senderNameOffset, "sender name offset", "sender name"},
    {&TmailingHeader::senderAddressOffset, "sender address offset", "sender address"},
    {&TmailingHeader::templateOffset, "template offset", "template"},
};

// Attachments and statuses are absent when both their offset and their count are 0.
bool absent(std::int32_t offset, std::int32_t count) {
    // Only both being 0 counts as absent; an offset of 0 with a nonzero count still goes through
    // checkBlock, where 0 is below the header and is rejected.
    return offset == 0 && count == 0;
}

} // namespace

// Little-endian regardless of the host, with the sign kept through the unsigned cast: -2 is stored
// as FE FF FF FF.
void putInt32(std::uint8_t* at, std::int32_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    at[0] = static_cast<std::uint8_t>(u);
    at[1] = static_cast<std::uint8_t>(u >> 8);
    at[2] = static_cast<std::uint8_t>(u >> 16);
    at[3] = static_cast<std::uint8_t>(u >> 24);
}

// Reassembles the four little-endian bytes and casts back, so FE FF FF FF reads as -2 again.
std::int32_t getInt32(const std::uint8_t* at) {
    const std::uint32_t u = static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
                            static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
    return static_cast<std::int32_t>(u);
}

// Stores the double's 64-bit pattern least significant byte first, so the bytes do not depend on
// host byte order.
void putDouble(std::uint8_t* at, double value) {
    const auto u = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

// Inverse of putDouble: the same pattern comes back, including NaN and infinity.
double getDouble(const std::uint8_t* at) {
    std::uint64_t u = 0;
    for (int i = 0; i < 8; ++i)
        u |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    return std::bit_cast<double>(u);
}

// out must hold at least fileHeaderSize bytes; zeroing it first leaves unused bytes and the tails
// of the text fields zero.
void encodeFileHeader(const TlogFileHeader& h, std::span<std::uint8_t> out) {
    std::fill_n(out.begin(), fileHeaderSize, std::uint8_t{0});
    std::uint8_t* p = out.data();
    putText(p + fileHeaderAt::magic, h.magic);
    putText(p + fileHeaderAt::version, h.version);
    putInt32(p + fileHeaderAt::one, h.one);
    putInt32(p + fileHeaderAt::firstMailing, h.firstMailingOffset);
    putInt32(p + fileHeaderAt::newestMailing, h.newestMailingOffset);
    putDouble(p + fileHeaderAt::created, h.created);
    putDouble(p + fileHeaderAt::lastAppend, h.lastAppend);
    putInt32(p + fileHeaderAt::mailingCount, h.mailingCount);
}

// Only the length is checked here; RecordWalk tests the magic before decoding and checkFileHeader
// checks the values after.
TlogFileHeader decodeFileHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < static_cast<std::size_t>(fileHeaderSize)) throw FormatError("the log file header is cut short");
    const std::uint8_t* p = bytes.data();
    TlogFileHeader h;
    h.magic = getText(p + fileHeaderAt::magic);
    h.version = getText(p + fileHeaderAt::version);
    h.one = getInt32(p + fileHeaderAt::one);
    h.firstMailingOffset = getInt32(p + fileHeaderAt::firstMailing);
    h.newestMailingOffset = getInt32(p + fileHeaderAt::newestMailing);
    h.created = getDouble(p + fileHeaderAt::created);
    h.lastAppend = getDouble(p + fileHeaderAt::lastAppend);
    h.mailingCount = getInt32(p + fileHeaderAt::mailingCount);
    return h;
}

// Zero-fills mailingHeaderSize bytes first, so bytes between the fields are zero; out must be at
// least that long.
void encodeMailingHeader(const TmailingHeader& h, std::span<std::uint8_t> out) {
    std::fill_n(out.begin(), mailingHeaderSize, std::uint8_t{0});
    std::uint8_t* p = out.data();
    namespace at = mailingHeaderAt;
    putInt32(p + at::recordLength, h.recordLength);
    putDouble(p + at::started, h.started);
    putInt32(p + at::one, h.one);
    putInt32(p + at::lineCount, h.lineCount);
    putInt32(p + at::columnCount, h.columnCount);
    putInt32(p + at::addressColumn, h.addressColumn);
    putInt32(p + at::attachmentCount, h.attachmentCount);
    putInt32(p + at::rowAttachmentColumn, h.rowAttachmentColumn);
    putInt32(p + at::statusCount, h.statusCount);
    putInt32(p + at::subject, h.subjectOffset);
    putInt32(p + at::grid, h.gridOffset);
    putInt32(p + at::senderName, h.senderNameOffset);
    putInt32(p + at::senderAddress, h.senderAddressOffset);
    putInt32(p + at::templateText, h.templateOffset);
    putInt32(p + at::attachments, h.attachmentsOffset);
    putInt32(p + at::status, h.statusOffset);
    // The test flag is a single raw byte, not a 4-byte field.
    p[at::testFlag] = h.testFlag;
}

// Decodes without judging the values; readMailingRecord passes the result to checkMailingHeader.
TmailingHeader decodeMailingHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < static_cast<std::size_t>(mailingHeaderSize)) throw FormatError("a mailing header is cut short");
    const std::uint8_t* p = bytes.data();
    namespace at = mailingHeaderAt;
    TmailingHeader h;
    h.recordLength = getInt32(p + at::recordLength);
    h.started = getDouble(p + at::started);
    h.one = getInt32(p + at::one);
    h.lineCount = getInt32(p + at::lineCount);
    h.columnCount = getInt32(p + at::columnCount);
    h.addressColumn = getInt32(p + at::addressColumn);
    h.attachmentCount = getInt32(p + at::attachmentCount);
    h.rowAttachmentColumn = getInt32(p + at::rowAttachmentColumn);
    h.statusCount = getInt32(p + at::statusCount);
    h.subjectOffset = getInt32(p + at::subject);
    h.gridOffset = getInt32(p + at::grid);
    h.senderNameOffset = getInt32(p + at::senderName);
    h.senderAddressOffset = getInt32(p + at::senderAddress);
    h.templateOffset = getInt32(p + at::templateText);
    h.attachmentsOffset = getInt32(p + at::attachments);
    h.statusOffset = getInt32(p + at::status);
    h.testFlag = p[at::testFlag];
    return h;
}

// Grows the record by 4 bytes and writes the value little-endian at the old end.
void appendInt32(std::vector<std::uint8_t>& record, std::int32_t value) {
    const std::size_t at = record.size();
    record.resize(at + 4);
    putInt32(record.data() + at, value);
}

void appendStringBlock(std::vector<std::uint8_t>& record, std::string_view text) {
    // The stored length counts the trailing zero byte: "abc" becomes 04 00 00 00 'a' 'b' 'c' 00, 8
    // bytes in all, and an empty text becomes a length of 1 and one zero byte.
    const std::int32_t length = checkedLength(text.size() + 1);
    const std::size_t at = record.size();
    record.resize(at + 4 + text.size() + 1);
    putInt32(record.data() + at, length);
    // memcpy is skipped for an empty text, whose data pointer may be null.
    if (!text.empty()) std::memcpy(record.data() + at + 4, text.data(), text.size());
    // The last byte is the terminator that the stored length counted.
    record.back() = 0;
}

// Unlike appendStringBlock there is no terminator: "ab" becomes 02 00 00 00 'a' 'b'. Reply texts
// and field names and values use this form too.
void appendGridLine(std::vector<std::uint8_t>& record, std::string_view line) {
    const std::int32_t length = checkedLength(line.size());
    const std::size_t at = record.size();
    record.resize(at + 4 + line.size());
    putInt32(record.data() + at, length);
    if (!line.empty()) std::memcpy(record.data() + at + 4, line.data(), line.size());
}

// Compares the raw bytes before any decoding: the count byte must equal the magic's length and the
// bytes after it must match.
bool hasLogMagic(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 1 + logMagic.size() || bytes[0] != logMagic.size()) return false;
    return std::equal(logMagic.begin(), logMagic.end(), bytes.begin() + 1);
}

void checkFileHeader(const TlogFileHeader& h, std::uint64_t fileSize) {
    auto fail = [](const char* what) { throw FormatError(std::string("not a mailing log file (") + what + ")"); };
    // Each failure throws a FormatError saying the file is not a mailing log, with the reason in
    // brackets.
    if (fileSize < static_cast<std::uint64_t>(fileHeaderSize)) fail("too short");
    if (h.magic != logMagic) fail("no log file header");
    // An offset equal to the file size is allowed: a log whose first record would begin at the
    // current end.
    if (h.firstMailingOffset < fileHeaderSize || static_cast<std::uint64_t>(h.firstMailingOffset) > fileSize)
        fail("first record outside the file");
    // A negative count is rejected here; a count larger than the records is left for
    // RecordWalk::next to find.
    if (h.mailingCount < 0) fail("negative record count");
    // A count beyond the records is damage after the last of them, not a file that is no log:
    // the walk stops there and the records before it stay readable.
    // The newest-record offset is not checked: the header is written after the record, so an
    // append cut short between the two leaves it pointing past the records, or past a file
    // that the next append shortened. The walk over the counted records says which is newest.
}

std::string RecordField::text() const {
    // A negative index marks an unindexed field: "subject", against "attachment 2" for an indexed
    // one.
    return index < 0 ? std::string(name) : std::string(name) + " " + std::to_string(index);
}

void throwDamagedRecord(int number, const RecordField& field, const std::string& expected, const std::string& found) {
    // A number of 0 or less names no record: "the mailing record: ..." instead of "mailing record
    // 3: ...".
    const std::string record = number > 0 ? "mailing record " + std::to_string(number) : "the mailing record";
    throw FormatError(record + ": " + field.text() + ": expected " + expected + ", found " + found);
}

void checkMailingHeader(const TmailingHeader& h, std::uint64_t recordOffset, std::uint64_t fileSize, int number) {
    // A record offset beyond the file leaves no room at all instead of wrapping, so any record
    // length then fails.
    const std::uint64_t room = recordOffset <= fileSize ? fileSize - recordOffset : 0;
    if (h.recordLength < mailingHeaderSize || static_cast<std::uint64_t>(h.recordLength) > room)
        throwDamagedRecord(number, "record length", std::to_string(mailingHeaderSize) + " to " + bytesText(room),
                           std::to_string(h.recordLength));
    const auto length = static_cast<std::uint64_t>(h.recordLength);
    // Every grid line takes at least its 4-byte length, so the line count may not exceed the room
    // after the grid offset divided by 4.
    checkBlock(number, h.gridOffset, h.lineCount, 4, length, "grid offset", "line count");
    for (const TextBlockField& text : textBlockFields)
        if (h.*text.offset != 0) checkBlock(number, h.*text.offset, 1, 4, length, text.offsetName);
    if (!absent(h.attachmentsOffset, h.attachmentCount))
        checkBlock(number, h.attachmentsOffset, h.attachmentCount, 4, length, "attachments offset", "attachment count");
    if (!absent(h.statusOffset, h.statusCount))
        checkBlock(number, h.statusOffset, h.statusCount, 1, length, "status offset", "status count");
}

RecordWalk::RecordWalk(const ReadableFile& file) : m_file(file), m_size(file.size()) {
    // Checked before reading, so the header read below never asks for bytes past the end of the
    // file.
    if (m_size < static_cast<std::uint64_t>(fileHeaderSize)) throw FormatError("not a mailing log file (too short)");
    std::array<std::uint8_t, fileHeaderSize> bytes{};
    m_file.readAt(0, bytes);
    if (!hasLogMagic(bytes)) throw FormatError("not a mailing log file (no log file header)");
    m_header = decodeFileHeader(bytes);
    checkFileHeader(m_header, m_size);
    m_position = static_cast<std::uint64_t>(m_header.firstMailingOffset);
    // Starting m_newest at the first record offset makes a log with no records report that offset
    // as its newest.
    m_newest = m_position;
}

bool RecordWalk::next(MailingRecordRef& record) {
    // Stops after the counted records even when more bytes follow them.
    if (m_visited >= m_header.mailingCount) return false;
    // The header counts more records than the file holds; the message says how many were found
    // before the end.
    if (m_position >= m_size)
        throw FormatError("mailing record " + std::to_string(m_visited + 1) + ": the file header counts " +
                          std::to_string(m_header.mailingCount) +
                          (m_header.mailingCount == 1 ? " mailing" : " mailings") + ", the file ends after " +
                          std::to_string(m_visited));
    // readMailingRecord throws FormatError on a damaged header, which ends the walk with no record
    // returned.
    const MailingRecordRef r = readMailingRecord(m_file, m_visited + 1, m_position, m_size);
    // m_newest keeps the start of the record just read, before the position moves past it.
    m_newest = m_position;
    m_position = r.end();
    ++m_visited;
    record = r;
    return true;
}

std::uint64_t RecordWalk::endOfRecords() {
    // Reads every record not yet visited; a damaged one throws instead of returning.
    MailingRecordRef r;
    while (next(r)) {
    }
    return m_position;
}

std::uint64_t RecordWalk::newestRecordOffset() {
    // The newest record comes from walking the counted records, not from the header's
    // newest-record field, which checkFileHeader deliberately leaves unchecked.
    endOfRecords();
    return m_newest;
}

std::vector<MailingRecordRef> listRecords(const ReadableFile& file) {
    // Any FormatError from the walk propagates, so damage in one record loses the whole list.
    RecordWalk walk(file);
    std::vector<MailingRecordRef> out;
    MailingRecordRef r;
    while (walk.next(r))
        out.push_back(r);
    return out;
}

MailingRecordRef readMailingRecord(const ReadableFile& file, int number, std::uint64_t offset, std::uint64_t fileSize) {
    MailingRecordRef record;
    record.number = number;
    record.offset = offset;
    // The cursor spans from the record's offset to the end of the file, since the record's length
    // is not yet known.
    RecordCursor cursor(file, number, offset, fileSize);
    record.header = decodeMailingHeader(cursor.bytes(mailingHeaderSize, "header"));
    // Validates the header just decoded against the bytes left in the file before the record is
    // handed out.
    checkMailingHeader(record.header, offset, fileSize, number);
    return record;
}

RecordCursor::RecordCursor(const ReadableFile& file, int number, std::uint64_t begin, std::uint64_t end)
    : m_file(file), m_number(number), m_begin(begin), m_end(std::max(begin, end)), m_position(begin) {}

RecordCursor::RecordCursor(const ReadableFile& file, const MailingRecordRef& record)
    : RecordCursor(file, record.number, record.offset, record.end()) {}

RecordCursor::RecordCursor(const ReadableFile& file, const MailingRecordRef& record, std::vector<std::uint8_t>& buffer,
                           std::size_t window)
    : RecordCursor(file, record) {
    // Reads then land in the caller's buffer, which can be reused across cursors; window sets the
    // least amount each read fetches.
    m_shared = &buffer;
    m_window = window;
}

void RecordCursor::seekBlock(std::int64_t offset, std::uint64_t size, const char* offsetField) {
    // The offset is relative to the record's start and must leave room for size bytes inside the
    // record.
    checkBlock(m_number, offset, 1, size, m_end - m_begin, offsetField);
    m_position = m_begin + static_cast<std::uint64_t>(offset);
}

std::size_t RecordCursor::seekCounted(std::int64_t offset, std::int64_t count, std::uint64_t each,
                                      const char* offsetField, const char* countField) {
    // After checkBlock the count is known to be non-negative and to fit the room, so the cast
    // below cannot wrap.
    checkBlock(m_number, offset, count, each, m_end - m_begin, offsetField, countField);
    m_position = m_begin + static_cast<std::uint64_t>(offset);
    return static_cast<std::size_t>(count);
}

void RecordCursor::fill(std::size_t size) {
    // Reads at least the window but never past the bytes left: size 10, window 4096 and 300 left
    // reads 300.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(size, m_window), left()));
    std::uint8_t* into = room(want);
    m_file.readAt(m_position, std::span(into, want));
    m_data = into;
    m_dataStart = m_position;
    m_dataSize = want;
}

void RecordCursor::tooFew(const RecordField& field, std::size_t size) const {
    // The messages name what the field needed and how many bytes the record had left.
    throwDamagedRecord(m_number, field, bytesText(size), bytesText(left()) + " left");
}

void RecordCursor::noLength(const RecordField& field) const {
    throwDamagedRecord(m_number, field, "a 4-byte length", bytesText(left()) + " left");
}

void RecordCursor::badLength(const RecordField& field, std::int32_t length) const {
    throwDamagedRecord(m_number, field, "a length of 0 to " + bytesText(left()), std::to_string(length));
}

std::uint8_t* RecordCursor::room(std::size_t size) {
    // Small reads without a shared buffer use the fixed inline array; larger ones use the shared
    // buffer or the cursor's own vector.
    if (!m_shared && size <= m_small.size()) return m_small.data();
    std::vector<std::uint8_t>& buffer = m_shared ? *m_shared : m_large;
    // The buffer only grows, and data from an earlier fill lives in the same memory, so each fill
    // replaces it.
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
}

std::optional<std::string> readStringBlock(const ReadableFile& file, const MailingRecordRef& record, TextBlock which) {
    // The TextBlock value picks the header field and the names for damage messages from
    // textBlockFields.
    const TextBlockField& text = textBlockFields[static_cast<std::size_t>(which)];
    const std::int32_t offset = record.header.*text.offset;
    // An offset of 0 means the record has no such text, which differs from an empty text.
    if (offset == 0) return std::nullopt;
    RecordCursor cursor(file, record);
    // Checks that the 4-byte length fits inside the record before the block is read.
    cursor.seekBlock(offset, 4, text.offsetName);
    return std::string(cursor.block(text.name));
}

std::vector<std::string> readAttachmentBlocks(const ReadableFile& file, const MailingRecordRef& record) {
    std::vector<std::string> out;
    const TmailingHeader& h = record.header;
    // A record without attachments gives an empty list instead of an error.
    if (absent(h.attachmentsOffset, h.attachmentCount)) return out;
    RecordCursor cursor(file, record);
    const std::size_t count =
        cursor.seekCounted(h.attachmentsOffset, h.attachmentCount, 4, "attachments offset", "attachment count");
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        out.emplace_back(cursor.block({"attachment", static_cast<std::int64_t>(i)}));
    return out;
}

std::vector<std::uint8_t> readStatusBlock(const ReadableFile& file, const MailingRecordRef& record) {
    const TmailingHeader& h = record.header;
    if (absent(h.statusOffset, h.statusCount)) return {};
    RecordCursor cursor(file, record);
    // Status values take one byte each, so the count is also the number of bytes to read.
    const std::size_t count = cursor.seekCounted(h.statusOffset, h.statusCount, 1, "status offset", "status count");
    const std::span<const std::uint8_t> status = cursor.bytes(count, "status block");
    // Copies the bytes out of the cursor's buffer, which is reused by later reads.
    return {status.begin(), status.end()};
}


// Cut at maxReplyBytes, then stepped back over up to three continuation bytes (10xxxxxx). If a
// 3-byte character starts at 98 and the cut falls at 100, bytes 100 and 99 are continuations, so n
// ends at 98 and 98 bytes are kept.
std::string_view keptReply(std::string_view reply) {
    std::size_t n = std::min(reply.size(), maxReplyBytes);
    // Back to the start of a UTF-8 character when the cut falls inside one.
    if (n < reply.size())
        for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(reply[n]) & 0xC0) == 0x80; ++back)
            --n;
    return reply.substr(0, n);
}

namespace {

// Index, length and text per entry, as the reply block and the unknown block keep them; stops at
// the first entry that does not fit or names no row, keeping those before it. False when it
// stopped so: nothing after the entries can be trusted to start where they end.
bool readRowNotes(ByteCursor& cursor, std::int32_t count, std::int32_t rows, std::vector<FailureReply>& out) {
    // Each takes at least 8 bytes: the count is checked against the room before anything is kept.
    if (count < 0 || static_cast<std::uint64_t>(count) > cursor.left() / 8) return false;
    // The check above bounds the count by the bytes left, so a damaged count cannot reserve a huge
    // vector.
    out.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        const std::optional<std::int32_t> index = cursor.int32();
        // An index must name a status row, from 0 to rows - 1; anything else ends the reading.
        if (!index || *index < 0 || *index >= rows) return false;
        const std::optional<std::string_view> reply = cursor.text();
        if (!reply) return false;
        out.push_back({*index, std::string(*reply)});
    }
    return true;
}

void appendRowNotes(std::vector<std::uint8_t>& record, std::span<const FailureReply> notes) {
    // Writes the count, then for each note its row index and its reply as a length-prefixed text
    // cut by keptReply.
    appendInt32(record, checkedLength(notes.size()));
    for (const FailureReply& r : notes) {
        appendInt32(record, r.statusIndex);
        appendGridLine(record, keptReply(r.reply));
    }
}

std::uint64_t rowNotesSize(std::span<const FailureReply> notes) {
    // 4 bytes for the count, then 8 per note for its index and length prefix, plus its reply up to
    // maxReplyBytes: replies of 10 and 3 bytes give 4 + 18 + 13 = 35.
    std::uint64_t n = 4;
    for (const FailureReply& r : notes)
        n += 8 + std::min(r.reply.size(), maxReplyBytes);
    return n;
}

std::uint64_t fieldsSize(std::span<const JobField> fields) {
    // The bytes appendFields writes: 4 for the count and per field two 4-byte lengths plus both
    // texts, so one field "a" = "bc" gives 4 + 8 + 1 + 2 = 15.
    std::uint64_t n = 4;
    for (const JobField& f : fields)
        n += 8 + f.name.size() + f.value.size();
    return n;
}

} // namespace

void appendReplyBlock(std::vector<std::uint8_t>& record, std::span<const FailureReply> replies) {
    // No replies writes nothing at all, not even the tag.
    if (replies.empty()) return;
    // The reply block carries no length word after its tag; a reader finds its end only by parsing
    // its entries.
    record.insert(record.end(), replyBlockTag.begin(), replyBlockTag.end());
    appendRowNotes(record, replies);
}

void appendFields(std::vector<std::uint8_t>& out, std::span<const JobField> fields) {
    appendInt32(out, checkedLength(fields.size()));
    for (const JobField& f : fields) {
        appendGridLine(out, f.name);
        appendGridLine(out, f.value);
    }
}

std::optional<std::vector<JobField>> parseFields(std::span<const std::uint8_t> payload) {
    ByteCursor cursor(payload);
    const std::optional<std::int32_t> count = cursor.int32();
    // Each field takes at least two 4-byte lengths, so a count above a quarter of the left bytes
    // halved cannot be right and is refused before anything is read.
    if (!count || *count < 0 || static_cast<std::uint64_t>(*count) > cursor.left() / 8) return std::nullopt;
    std::vector<JobField> fields;
    for (std::int32_t i = 0; i < *count; ++i) {
        const std::optional<std::string_view> name = cursor.text();
        // The value is only read once the name was, so a missing name also makes the result
        // nullopt.
        const std::optional<std::string_view> value = name ? cursor.text() : std::nullopt;
        if (!value) return std::nullopt;
        fields.push_back({std::string(*name), std::string(*value)});
    }
    // Bytes left over after the counted fields make the whole payload invalid.
    if (cursor.left() != 0) return std::nullopt;
    return fields;
}

const std::string* findField(std::span<const JobField> fields, std::string_view name) {
    // Returns the first field with that name; later duplicates are never seen.
    const auto it = std::find_if(fields.begin(), fields.end(), [&](const JobField& f) { return f.name == name; });
    return it == fields.end() ? nullptr : &it->value;
}

// Looks up the heading named by the field and returns its column in the tab-separated heading
// line: heading "Email" in "Name\tEmail\tCity" gives 1. It is -1 when the field is missing or
// empty, or no column matches.
std::int32_t fieldColumn(std::span<const JobField> fields, std::string_view name, std::string_view headingLine) {
    const std::string* heading = findField(fields, name);
    if (!heading || heading->empty()) return -1;
    std::int32_t found = -1;
    std::int32_t index = 0;
    for (std::size_t start = 0;; ++index) {
        const std::size_t tab = headingLine.find('\t', start);
        // A later column with the same heading overwrites an earlier match, so the last one wins.
        if (headingLine.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start) == *heading)
            found = index;
        if (tab == std::string_view::npos) return found;
        start = tab + 1;
    }
}

std::uint64_t noteBlocksSize(std::span<const FailureReply> replies, std::span<const FailureReply> unknown,
                             std::span<const JobField> fields) {
    std::uint64_t n = 0;
    // The reply block adds its 4-byte tag to the row notes; the two tagged blocks below also add a
    // 4-byte length word.
    if (!replies.empty()) n += 4 + rowNotesSize(replies);
    if (!unknown.empty()) n += 8 + rowNotesSize(unknown);
    if (!fields.empty()) n += 8 + fieldsSize(fields);
    return n;
}

void appendNoteBlocks(std::vector<std::uint8_t>& record, std::span<const FailureReply> replies,
                      std::span<const FailureReply> unknown, std::span<const JobField> fields) {
    // The order matters: readRecordNotes looks for the reply block only directly after the status
    // block, then reads tagged blocks.
    appendReplyBlock(record, replies);
    if (!unknown.empty()) {
        record.insert(record.end(), unknownBlockTag.begin(), unknownBlockTag.end());
        // The length word written here comes from rowNotesSize for the same notes.
        appendInt32(record, checkedLength(rowNotesSize(unknown)));
        appendRowNotes(record, unknown);
    }
    if (!fields.empty()) {
        record.insert(record.end(), fieldBlockTag.begin(), fieldBlockTag.end());
        appendInt32(record, checkedLength(fieldsSize(fields)));
        appendFields(record, fields);
    }
}

RecordNotes readRecordNotes(const ReadableFile& file, const MailingRecordRef& record) {
    const TmailingHeader& h = record.header;
    RecordNotes out;
    // Without a status block in place there is nowhere for notes to start, so the result is empty.
    if (h.statusOffset < mailingHeaderSize || h.statusCount < 0) return out;
    const std::uint64_t length = static_cast<std::uint32_t>(h.recordLength);
    const std::uint64_t at = static_cast<std::uint64_t>(h.statusOffset) + static_cast<std::uint64_t>(h.statusCount);
    // Anything shorter than 8 bytes after the status block cannot hold a tag and a count, so the
    // record has no notes.
    if (at + 8 > length) return out;
    // The record was checked against the file, so what follows its status block is there to read.
    std::vector<std::uint8_t> rest(static_cast<std::size_t>(length - at));
    file.readAt(record.offset + at, rest);
    ByteCursor cursor(rest);
    if (cursor.startsWith(replyBlockTag)) {
        cursor.bytes(replyBlockTag.size());
        const std::optional<std::int32_t> count = cursor.int32();
        // A damaged reply block has no length word, so nothing after it can be located and the
        // reading stops with what was kept.
        if (!count || !readRowNotes(cursor, *count, h.statusCount, out.replies)) return out;
    }
    // Each further block needs at least a 4-byte tag and a 4-byte length.
    while (cursor.left() >= 8) {
        const bool unknown = cursor.startsWith(unknownBlockTag);
        const bool fields = cursor.startsWith(fieldBlockTag);
        cursor.bytes(4); // the tag
        const std::optional<std::span<const std::uint8_t>> payload = cursor.block();
        // An unknown tag or a missing payload ends the loop; the blocks already read are kept.
        if (!payload || !(unknown || fields)) break;
        if (unknown) {
            ByteCursor notes(*payload);
            const std::optional<std::int32_t> count = notes.int32();
            if (!count) break;
            // The result is ignored: the payload's own length says where the next block starts, so
            // damaged entries lose only the rest of this block.
            readRowNotes(notes, *count, h.statusCount, out.unknown);
        } else if (auto parsed = parseFields(*payload)) {
            out.fields = std::move(*parsed);
            out.hasFields = true;
        }
    }
    return out;
}

std::vector<FailureReply> readReplyBlock(const ReadableFile& file, const MailingRecordRef& record) {
    // Reads all note blocks and keeps only the replies.
    return readRecordNotes(file, record).replies;
}

const std::string* findReply(std::span<const FailureReply> replies, std::int32_t statusIndex) {
    // The writer stores them in row order; a reply block from elsewhere may not be sorted.
    const auto it = std::find_if(replies.begin(), replies.end(),
                                 [&](const FailureReply& r) { return r.statusIndex == statusIndex; });
    // nullptr when no reply names that row.
    return it == replies.end() ? nullptr : &it->reply;
}

double dateTimeFromCivil(int year, int month, int day, int hour, int minute, double second) {
    // The day number comes from daySerial and the time of day is added as a fraction: 06:00:00
    // adds 21600 / 86400 = 0.25.
    return static_cast<double>(merge::daySerial(year, month, day)) + (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
}

} // namespace quillory::log
