// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The open mailing log of the log browser: checked once when it is opened, then read block by
// block on demand. The whole log is never held in memory: a build walks the grid lines through
// a small window onto the file, and every later question reads just the block it needs.

#include "log/log_file.h"
#include "log/log_format.h"
#include "merge/day_serial.h"
#include "merge/template_engine.h"
#include "text/code_page.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::log {

inline constexpr const char* noSubjectText = "no subject";
inline constexpr const char* noMailingRecordsText = "no mailing records in this file";

// Cells of one grid line: the text before each TAB, then the rest. An empty line is one empty cell.
std::vector<std::string> splitCells(std::string_view line);
// The same into `cells`, reusing the strings already there.
void splitCellsInto(std::string_view line, std::vector<std::string>& cells);
// Cell `index` of a line, or nullopt when the line has fewer cells.
std::optional<std::string_view> cellAt(std::string_view line, std::int32_t index);

using merge::CivilDate;
// The calendar day of a date-time.
CivilDate civilDateOf(double dateTime);

// Date-times as the command line and the tests show them, whatever the locale.
std::string isoDateText(double dateTime); // YYYY-MM-DD
std::string isoTimeText(double dateTime); // HH:MM, 24 hours
// Whole days of a date-time (the time of day removed).
double dayOf(double dateTime);

// The regenerated messages of one mailing: its template compiled against its headings, and its
// grid lines as stored. Cells are split line by line, so a line with a TAB inside a cell or with
// cells missing changes only its own message.
struct TmessageRec {
    std::int64_t mailingOffset = -1; // -1: empty
    std::string templateText;
    // The grid's lines one after the other in one buffer (line 0 holds the headings): a search
    // walks every line of a million-row log, and one string per line cost an allocation each.
    std::string gridText;
    std::vector<std::size_t> lineStarts; // one per line, then the buffer's end
    std::size_t lineCount() const { return lineStarts.empty() ? 0 : lineStarts.size() - 1; }
    std::string_view line(std::size_t index) const {
        return std::string_view(gridText).substr(lineStarts[index], lineStarts[index + 1] - lineStarts[index]);
    }
    std::int32_t columnCount = 0;
    merge::CompiledTemplate compiled;
    // The subject as logged (empty when the mailing had none); with tokens, each line's own is
    // filled in from its cells as its message was.
    std::string subjectText;
    bool subjectPerLine = false;
    merge::CompiledTemplate compiledSubject;
};

// A record's texts in this process's code page: converted from the page the record names, or
// for a record that names none (written under UTF-8, or by an earlier version) taken by the
// stored-text rule. Every text the reader hands out goes through one of these.
class RecordText final {
public:
    RecordText(const ReadableFile& file, const MailingRecordRef& record);
    std::string operator()(std::string bytes) const;
    // The same for a view, converted into `scratch` only when it must change.
    std::string_view view(std::string_view bytes, std::string& scratch) const;

private:
    const text::CodePage* m_page = nullptr; // null: the record names no page
};

// One data line of a mailing's grid, as a build walks them.
struct GridLine {
    std::int32_t index = 0;   // 1 for the first data line
    std::uint64_t offset = 0; // file offset of the line's length field
    std::string_view text;    // valid until the next line is read
};

// Reads the grid lines of one record in order through a window onto the file, checking each
// length against the record before reading it. Every reader of grid lines goes through it.
class GridLineCursor final {
public:
    // `buffer` is reused between mailings so a walk over many of them allocates once.
    GridLineCursor(const ReadableFile& file, const MailingRecordRef& record, std::vector<std::uint8_t>& buffer);
    // The heading line comes first (index 0). False after the last line; throws FormatError on a
    // line that runs past the record.
    bool next(GridLine& line);
    // Every line left, one after the other at the end of `text`, each one's start added to
    // `starts`: a grid that is ASCII throughout (the same in every code page) is copied in one
    // pass, one with other bytes is converted line by line as next() would.
    void appendAll(std::string& text, std::vector<std::size_t>& starts);

private:
    RecordCursor m_cursor;
    std::int32_t m_count = 0;
    std::int32_t m_next = 0;
    RecordText m_text;
    std::string m_converted; // a line written in another page than this process's
};

// Where a log stops checking out: the records before it are intact, nothing from it on is read.
struct LogDamage {
    int intactMailings = 0;
    std::string detail; // the damage as the record checks word it
};
// "the log is damaged after mailing N (detail): the N mailings before it are shown"
std::string damagedLogText(const LogDamage& damage);
// What the writer says when it will not add a mailing to a damaged log.
std::string damagedLogRefusalText(const std::string& path, const LogDamage& damage);

// The records of a log in file order, up to the first that does not check out against the
// file. A file header that is no log's throws FormatError.
struct IntactRecords {
    TlogFileHeader header;
    std::vector<MailingRecordRef> records;
    std::optional<LogDamage> damage;
};
IntactRecords readIntactRecords(const ReadableFile& file);
// A file of no bytes is a new log that holds no mailing yet (what a user makes to start one, or a
// creation cut short leaves); the writer gives it its header with the first mailing.
inline bool isNewLogFile(const ReadableFile& file) {
    return file.size() == 0;
}

// Writes the intact records of `file` as a new log at `to`: the file header as it was with the
// count, the first and the newest record's place made right for the copy, then each record
// byte for byte. The new log takes its name in one step, replacing a file there. Returns how
// many mailings it holds.
int writeIntactRecords(const ReadableFile& file, const std::string& to);

class TlogReader final {
public:
    TlogReader() = default;

    // Closes the open log, then opens `path` with exclusive sharing and checks its file header
    // and every counted record against the file. A log damaged after one or more intact records
    // opens with those records and says where it stops (damage()); a file whose header or first
    // record fails is closed again and reported as FormatError "not a mailing log file"; a busy
    // or missing file as FileError.
    void open(const std::string& path);
    const std::optional<LogDamage>& damage() const { return m_damage; }
    // The open log's intact mailings as a new log at `to` (writeIntactRecords); `to` must be
    // another file than the open one.
    int saveIntactMailings(const std::string& to) const;
    void close();
    bool isOpen() const { return m_file != nullptr; }

    const std::string& path() const { return m_path; }
    const TlogFileHeader& fileHeader() const { return m_fileHeader; }
    std::int32_t firstMailingOffset() const { return m_fileHeader.firstMailingOffset; }
    int mailingCount() const { return static_cast<int>(m_recordOffsets.size()); }
    // File offsets of the records, in file order.
    const std::vector<std::uint64_t>& recordOffsets() const { return m_recordOffsets; }
    // Data lines of all mailings together (heading lines not counted).
    std::uint64_t totalDataLines() const { return m_totalDataLines; }
    const ReadableFile& file() const;

    // The record with mailing number `number` (from 1); its header becomes the current header.
    MailingRecordRef mailingByNumber(int number);
    // The record whose header is at `offset`; throws FormatError when no record starts there.
    MailingRecordRef mailingAt(std::uint64_t offset) const;
    const TmailingHeader& currentHeader() const { return m_currentHeader; }

    std::string readSubject(std::uint64_t mailingOffset, bool blankIfNone) const;
    std::string readSenderName(std::uint64_t mailingOffset) const;
    std::string readSenderAddress(std::uint64_t mailingOffset) const;
    bool hasAttachments(std::uint64_t mailingOffset) const;
    std::int32_t attachmentCount(std::uint64_t mailingOffset) const;
    // Full paths, up to each one's first NUL.
    std::vector<std::string> readAttachmentPaths(std::uint64_t mailingOffset) const;
    std::string readAttachmentName(std::uint64_t mailingOffset, std::int32_t index) const;
    std::string readAttachmentNames(std::uint64_t mailingOffset) const;
    double mailingDateTime(std::uint64_t mailingOffset) const;
    double mailingDay(std::uint64_t mailingOffset) const;
    std::string readTemplateAt(std::uint64_t mailingOffset) const;
    // True when the mailing has a template block (an empty template has none).
    bool hasTemplate(std::uint64_t mailingOffset) const;

    // The cell at the mailing's address column of the line at `lineOffset`; empty when the line
    // has no such cell.
    std::string recipientAddress(std::uint64_t mailingOffset, std::uint64_t lineOffset) const;
    // The status byte of data line `lineIndex`, or nullopt when the mailing stopped before it.
    std::optional<std::uint8_t> statusOf(std::uint64_t mailingOffset, std::int32_t lineIndex) const;
    std::vector<std::uint8_t> readStatuses(std::uint64_t mailingOffset) const;

    void loadMessageCache(std::uint64_t mailingOffset);
    // The regenerated message of a line; a mailing with an attachment column lists below it the
    // files the line's cell named.
    std::string messageText(std::uint64_t mailingOffset, std::int32_t lineIndex);
    // The same text written over `out`, reusing its memory: a search regenerates every message.
    void renderMessage(std::uint64_t mailingOffset, std::int32_t lineIndex, std::string& out);
    // The subject of a line's message: the logged subject with the line's cells put in.
    std::string lineSubject(std::uint64_t mailingOffset, std::int32_t lineIndex);
    const TmessageRec& messageCache() const { return m_messageCache; }
    // How many times a grid block was read into the cache since the log was opened.
    int messageCacheLoads() const { return m_cacheLoads; }

    std::string readTemplateOfMailing(int number);
    struct Grid {
        // Heading line first; each line's cells as stored, so a damaged line keeps its own shape.
        std::vector<std::vector<std::string>> lines;
        std::int32_t lineCount = 0;
        std::int32_t columnCount = 0;
    };
    Grid readGridOfMailing(int number);

private:
    std::optional<std::string> textBlock(const MailingRecordRef& record, TextBlock which) const;

    std::unique_ptr<ReadableFile> m_file;
    std::string m_path;
    TlogFileHeader m_fileHeader;
    std::vector<std::uint64_t> m_recordOffsets; // ascending, one per counted record
    std::uint64_t m_totalDataLines = 0;
    std::optional<LogDamage> m_damage;
    TmailingHeader m_currentHeader;
    TmessageRec m_messageCache;
    int m_cacheLoads = 0;
    std::vector<std::string> m_values;      // one line's cells while a message is generated
    std::vector<std::uint8_t> m_gridBuffer; // the grid's bytes as read, while the cache loads
};

} // namespace quillory::log
