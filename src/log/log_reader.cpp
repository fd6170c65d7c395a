// SPDX-License-Identifier: GPL-3.0-or-later
#include "log/log_reader.h"

#include "merge/attachments.h"

#include "log/file_lock.h"
#include "text/code_page.h"
#include "text/error.h"
#include "text/path_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace quillory::log {

namespace {

// Large enough that a build reads a typical mailing's grid in a read or two, small enough to
// stay out of the way of the tree it builds.
constexpr std::size_t windowSize = 1u << 20;

// The prefix every "not a log" error carries; notALog strips it from a detail that already begins
// with it, so the final message says it only once.
constexpr std::string_view notALogText = "not a mailing log file";

// Always throws a FormatError. Example: the detail "not a mailing log file (short header)" loses
// the prefix, then the leading space, then the outer parentheses, and becomes "not a mailing log
// file: PATH (short header)". A detail that ends up empty adds no parentheses.
[[noreturn]] void notALog(const std::string& path, const std::string& detail) {
    std::string why = detail;
    // The format checks word their own failures this way already; say it once.
    if (why.rfind(notALogText, 0) == 0) why.erase(0, notALogText.size());
    while (!why.empty() && why.front() == ' ')
        why.erase(0, 1);
    // Only one pair is peeled, and only when the text both starts with '(' and ends with ')'.
    if (why.size() >= 2 && why.front() == '(' && why.back() == ')') why = why.substr(1, why.size() - 2);
    throw FormatError(std::string(notALogText) + ": " + path + (why.empty() ? "" : " (" + why + ")"));
}

// Keeps the bytes before the first NUL. A string with no NUL comes back whole.
std::string upToNul(std::string bytes) {
    if (const auto nul = bytes.find('\0'); nul != std::string::npos) bytes.resize(nul);
    return bytes;
}

// A string block's text is its length minus the NUL the writer adds.
std::string withoutTerminator(std::string bytes) {
    // Drops the last byte whatever its value, so the block must end with the writer's NUL. An
    // empty block stays empty.
    if (!bytes.empty()) bytes.pop_back();
    return bytes;
}

// isfinite rejects NaN and the infinities that a damaged header double could hold. Both bounds are
// exclusive.
bool plausibleDateTime(double dt) {
    return std::isfinite(dt) && dt > -693593.0 && dt < 2958466.0; // years 1 to 9999
}

} // namespace

// Example: "a\tb\t" gives "a", "b" and "" (n tabs always give n+1 cells, so a trailing tab yields
// an empty last cell).
std::vector<std::string> splitCells(std::string_view line) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            cells.emplace_back(line.substr(start));
            return cells;
        }
        cells.emplace_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

// Existing strings are overwritten with assign so their capacity is kept. The final resize drops
// cells left over from a longer previous line: five old cells and "x\ty" leave two.
void splitCellsInto(std::string_view line, std::vector<std::string>& cells) {
    std::size_t n = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        const std::string_view cell =
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (n < cells.size())
            cells[n].assign(cell);
        else
            cells.emplace_back(cell);
        ++n;
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    cells.resize(n);
}

// Skips `index` tabs, then slices up to the next tab or the end. For "a\tb\tc", index 2 starts at
// 4 and gives "c". Index 3 finds no third tab and gives nullopt, as does any negative index.
std::optional<std::string_view> cellAt(std::string_view line, std::int32_t index) {
    if (index < 0) return std::nullopt;
    std::size_t start = 0;
    for (std::int32_t i = 0; i < index; ++i) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) return std::nullopt;
        start = tab + 1;
    }
    const std::size_t tab = line.find('\t', start);
    return line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
}

double dayOf(double dateTime) {
    return std::floor(dateTime);
}

CivilDate civilDateOf(double dateTime) {
    // Floors before the cast so negative serials fall on the same day dayOf gives.
    return merge::civilDateOfSerial(static_cast<std::int64_t>(std::floor(dateTime)));
}

std::string isoDateText(double dateTime) {
    // A NaN or out-of-range value gets the zero placeholder and never reaches the calendar
    // conversion.
    if (!plausibleDateTime(dateTime)) return "0000-00-00";
    const CivilDate c = civilDateOf(dateTime);
    const int y = c.year, m = c.month, d = c.day;
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
    return text;
}

// Implausible values show as "00:00". Example: a fractional part of 0.5 gives 43200 seconds, shown
// as "12:00".
std::string isoTimeText(double dateTime) {
    if (!plausibleDateTime(dateTime)) return "00:00";
    // Rounded to the second first, so 10:59:59.9996 is not shown as 10:59.
    const auto seconds = static_cast<long>(std::llround((dateTime - std::floor(dateTime)) * 86400.0)) % 86400;
    char text[16];
    // Seconds are dropped, not rounded into the minutes: 39599 seconds show as 10:59.
    std::snprintf(text, sizeof text, "%02ld:%02ld", seconds / 3600, seconds / 60 % 60);
    return text;
}

// m_page stays null when the notes have no code-page field, or when the field is not wholly a
// decimal number ("1252x" fails the end check).
RecordText::RecordText(const ReadableFile& file, const MailingRecordRef& record) {
    const RecordNotes notes = readRecordNotes(file, record);
    const std::string* number = findField(notes.fields, fieldCodePage);
    if (!number) return;
    int n = 0;
    const auto [end, ec] = std::from_chars(number->data(), number->data() + number->size(), n);
    // A page this system cannot convert leaves the record to the stored-text rule.
    if (ec == std::errc() && end == number->data() + number->size()) m_page = text::CodePage::byNumber(n);
}

// The checks run cheapest first: all-ASCII bytes, then a record page that is the process's own,
// each return the input view untouched. Only otherwise is anything converted into `scratch`, which
// the caller must keep alive for as long as it uses the result.
std::string_view RecordText::view(std::string_view bytes, std::string& scratch) const {
    // ASCII reads the same in every page: most lines of most logs need no more than this look.
    std::uint64_t high = 0;
    std::size_t i = 0;
    // Reads eight bytes at a time through memcpy, so there are no unaligned loads. The tail loop
    // covers the last 0 to 7 bytes. The mask tests the top bit of each of the eight bytes.
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        high |= word;
    }
    for (; i < bytes.size(); ++i)
        high |= static_cast<unsigned char>(bytes[i]);
    if ((high & 0x8080808080808080ULL) == 0) return bytes;
    const text::CodePage& current = text::CodePage::current();
    // Pages are compared by address, so only the very object current() returns counts as the same
    // page.
    if (m_page == &current) return bytes;
    // A named page goes through UTF-8: into UTF-8 first, then out of it unless this process
    // already uses UTF-8.
    if (m_page) {
        scratch = m_page->toUtf8(bytes);
        if (!current.isUtf8()) scratch = current.fromUtf8(scratch);
        return scratch;
    }
    // With no named page, the stored-text rule decides whether these bytes need converting at all.
    if (!current.needsStoredConversion(bytes)) return bytes;
    scratch = current.fromStored(std::string(bytes));
    return scratch;
}

// Compares data pointers to tell whether view handed back the input. If it did, the moved-in
// string is returned without a copy.
std::string RecordText::operator()(std::string bytes) const {
    std::string scratch;
    const std::string_view converted = view(bytes, scratch);
    if (converted.data() == bytes.data()) return bytes;
    return scratch;
}

GridLineCursor::GridLineCursor(const ReadableFile& file, const MailingRecordRef& record,
                               std::vector<std::uint8_t>& buffer)
    : m_cursor(file, record, buffer, windowSize), m_text(file, record) {
    // m_count is whatever seekCounted returns for the header's grid offset and line count; next()
    // and appendAll stop there.
    m_count = static_cast<std::int32_t>(
        m_cursor.seekCounted(record.header.gridOffset, record.header.lineCount, 4, "grid offset", "line count"));
}

bool GridLineCursor::next(GridLine& line) {
    if (m_next >= m_count) return false;
    // Taken before block() advances the cursor, so it is the line's own starting offset.
    const std::uint64_t offset = m_cursor.position();
    // The view may point into the cursor's window or into m_converted, and both are reused by the
    // following read.
    line.text = m_text.view(m_cursor.block({"grid line", m_next}), m_converted);
    line.index = m_next++;
    line.offset = offset;
    return true;
}

void GridLineCursor::appendAll(std::string& text, std::vector<std::size_t>& starts) {
    const std::size_t from = text.size();
    const std::size_t firstStart = starts.size();
    std::uint64_t high = 0;
    for (; m_next < m_count; ++m_next) {
        const std::string_view raw = m_cursor.block({"grid line", m_next});
        starts.push_back(text.size());
        text.append(raw);
    }
    // The scan begins at `from`, so bytes already in `text` before this call do not force a
    // conversion.
    std::size_t i = from;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        high |= word;
    }
    for (; i < text.size(); ++i)
        high |= static_cast<unsigned char>(text[i]);
    if ((high & 0x8080808080808080ULL) == 0) return;
    // Some line may read otherwise in this process's page: each is taken as next() takes it.
    std::string raw = text.substr(from);
    text.resize(from);
    for (std::size_t k = firstStart; k < starts.size(); ++k) {
        const std::size_t begin = starts[k] - from;
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] - from : raw.size();
        // Rewritten because a converted line can change length, which moves every start after it.
        starts[k] = text.size();
        text.append(m_text.view(std::string_view(raw).substr(begin, end - begin), m_converted));
    }
}

// Example: 3 intact mailings with detail "x" give "the log is damaged after mailing 3 (x): the 3
// mailings before it are shown". A count of 1 uses the singular.
std::string damagedLogText(const LogDamage& damage) {
    const std::string n = std::to_string(damage.intactMailings);
    const bool one = damage.intactMailings == 1;
    return "the log is damaged after mailing " + n + " (" + damage.detail + "): " +
           (one ? std::string("the mailing before it is shown") : "the " + n + " mailings before it are shown");
}

// Names the salvage command with the count, as damagedLogText does, singular for one mailing.
std::string damagedLogRefusalText(const std::string& path, const LogDamage& damage) {
    const std::string n = std::to_string(damage.intactMailings);
    return "the log is damaged after mailing " + n + " (" + damage.detail + "): no mailing is added to " + path +
           "; quillory-cli log salvage LOG NEW copies the " +
           (damage.intactMailings == 1 ? std::string("mailing") : n + " mailings") + " before the damage to a new log";
}

IntactRecords readIntactRecords(const ReadableFile& file) {
    IntactRecords out;
    RecordWalk walk(file);
    // A header that fails here throws straight out. Only failures while walking the records become
    // damage.
    out.header = walk.fileHeader();
    // The count is the header's word only; what the file can hold bounds what is reserved.
    const std::uint64_t room = file.size() - static_cast<std::uint64_t>(out.header.firstMailingOffset);
    out.records.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(out.header.mailingCount), room / mailingHeaderSize)));
    MailingRecordRef record;
    try {
        // The walk either ends cleanly on false or throws at the first bad record. Every record
        // pushed before the throw is kept.
        while (walk.next(record))
            out.records.push_back(record);
    } catch (const FormatError& e) {
        // Records are appended one after another, so those before the damage are whole.
        out.damage = LogDamage{static_cast<int>(out.records.size()), e.what()};
    }
    return out;
}

// Example: if the first record was at 300 and the newest intact one at 900, the copy keeps the old
// header bytes but records the first at fileHeaderSize and the newest at fileHeaderSize + 600.
int writeIntactRecords(const ReadableFile& file, const std::string& to) {
    const IntactRecords intact = readIntactRecords(file);
    std::array<std::uint8_t, fileHeaderSize> header{};
    file.readAt(0, header);
    const auto begin = static_cast<std::uint64_t>(intact.header.firstMailingOffset);
    // With no intact records, begin equals end, so only the patched header is written and the
    // count is 0.
    const std::uint64_t end = intact.records.empty() ? begin : intact.records.back().end();
    // Records follow one another from the first, so the intact ones are one run of bytes.
    std::vector<std::uint8_t> records(static_cast<std::size_t>(end - begin));
    if (!records.empty()) file.readAt(begin, records);
    const auto count = static_cast<std::int32_t>(intact.records.size());
    const std::uint64_t newest = intact.records.empty() ? begin : intact.records.back().offset;
    putInt32(header.data() + fileHeaderAt::firstMailing, fileHeaderSize);
    putInt32(header.data() + fileHeaderAt::newestMailing, static_cast<std::int32_t>(fileHeaderSize + (newest - begin)));
    putInt32(header.data() + fileHeaderAt::mailingCount, count);
    // The header and the record bytes go to create as one sequence, so the new log takes its name
    // only when it is whole.
    const std::span<const std::uint8_t> pieces[] = {header, records};
    LockedFile::create(to, pieces, Existing::Replace);
    return count;
}

int TlogReader::saveIntactMailings(const std::string& to) const {
    // Refused because create with Replace would replace the very file the records are copied from.
    if (text::samePath(to, m_path))
        throw Error("the intact mailings go to a new log, not to " + to + " itself");
    return writeIntactRecords(file(), to);
}

void TlogReader::open(const std::string& path) {
    // Closing first means a failed open leaves the reader closed. The new state is built in locals
    // and moved into the members only after every check passes.
    close();
    std::unique_ptr<ReadableFile> file = LockedFile::openForReading(path);
    IntactRecords intact;
    try {
        intact = readIntactRecords(*file);
    } catch (const FormatError& e) {
        notALog(path, e.what());
    }
    // Nothing before the damage: nothing of this file can be shown as a log.
    if (intact.damage && intact.damage->intactMailings == 0) notALog(path, intact.damage->detail);
    std::vector<std::uint64_t> offsets;
    offsets.reserve(intact.records.size());
    std::uint64_t dataLines = 0;
    for (const MailingRecordRef& record : intact.records) {
        offsets.push_back(record.offset);
        // lineCount includes the heading line: a record with 5 lines adds 4, and one with 0 or 1
        // adds none.
        if (record.header.lineCount > 1) dataLines += static_cast<std::uint64_t>(record.header.lineCount - 1);
    }
    m_file = std::move(file);
    m_path = path;
    m_fileHeader = intact.header;
    m_recordOffsets = std::move(offsets);
    m_totalDataLines = dataLines;
    m_damage = std::move(intact.damage);
}

// m_values and m_gridBuffer are left as they are, so their memory outlives a reopen.
void TlogReader::close() {
    m_file.reset();
    m_path.clear();
    m_fileHeader = TlogFileHeader{};
    m_recordOffsets.clear();
    m_totalDataLines = 0;
    m_damage.reset();
    m_currentHeader = TmailingHeader{};
    m_messageCache = TmessageRec{};
    m_cacheLoads = 0;
}

const ReadableFile& TlogReader::file() const {
    if (!m_file) throw Error("no log file is open");
    return *m_file;
}

MailingRecordRef TlogReader::mailingByNumber(int number) {
    if (number < 1 || number > mailingCount())
        throw Error("there is no mailing " + std::to_string(number) + " in the log file");
    // Numbers start at 1: mailing n is m_recordOffsets[n-1]. The current header changes only when
    // the read succeeds.
    MailingRecordRef record = mailingAt(m_recordOffsets[static_cast<std::size_t>(number - 1)]);
    m_currentHeader = record.header;
    return record;
}

MailingRecordRef TlogReader::mailingAt(std::uint64_t offset) const {
    const ReadableFile& f = file();
    // The binary search relies on m_recordOffsets being ascending. It needs an exact match, so an
    // offset inside a record throws.
    const auto found = std::lower_bound(m_recordOffsets.begin(), m_recordOffsets.end(), offset);
    if (found == m_recordOffsets.end() || *found != offset)
        throw FormatError("no mailing record starts at offset " + std::to_string(offset) + " of the log file");
    // Checked when the log was opened; checked again since nodes may outlive a log.
    return readMailingRecord(f, static_cast<int>(found - m_recordOffsets.begin()) + 1, offset, f.size());
}

std::optional<std::string> TlogReader::textBlock(const MailingRecordRef& record, TextBlock which) const {
    std::optional<std::string> stored = readStringBlock(file(), record, which);
    // A RecordText is built for each call, which reads the record's notes again.
    if (stored) *stored = RecordText(file(), record)(std::move(*stored));
    return stored;
}

std::string TlogReader::readSubject(std::uint64_t mailingOffset, bool blankIfNone) const {
    const MailingRecordRef r = mailingAt(mailingOffset);
    // A missing subject gives an empty string or noSubjectText, according to blankIfNone.
    if (auto text = textBlock(r, TextBlock::Subject)) return withoutTerminator(std::move(*text));
    return blankIfNone ? std::string() : std::string(noSubjectText);
}

std::string TlogReader::readSenderName(std::uint64_t mailingOffset) const {
    const MailingRecordRef r = mailingAt(mailingOffset);
    // A missing block reads as an empty name; the same holds for the address below.
    return withoutTerminator(textBlock(r, TextBlock::SenderName).value_or(std::string()));
}

std::string TlogReader::readSenderAddress(std::uint64_t mailingOffset) const {
    const MailingRecordRef r = mailingAt(mailingOffset);
    return withoutTerminator(textBlock(r, TextBlock::SenderAddress).value_or(std::string()));
}

bool TlogReader::hasAttachments(std::uint64_t mailingOffset) const {
    return attachmentCount(mailingOffset) > 0;
}

std::int32_t TlogReader::attachmentCount(std::uint64_t mailingOffset) const {
    return mailingAt(mailingOffset).header.attachmentCount;
}

std::vector<std::string> TlogReader::readAttachmentPaths(std::uint64_t mailingOffset) const {
    const MailingRecordRef r = mailingAt(mailingOffset);
    std::vector<std::string> paths = readAttachmentBlocks(file(), r);
    const RecordText recordText(file(), r);
    for (std::string& p : paths)
        p = recordText(upToNul(std::move(p)));
    return paths;
}

std::string TlogReader::readAttachmentName(std::uint64_t mailingOffset, std::int32_t index) const {
    // All paths are read even for one name. A negative or too-large index gives an empty string.
    if (index < 0) return {};
    const std::vector<std::string> paths = readAttachmentPaths(mailingOffset);
    if (static_cast<std::size_t>(index) >= paths.size()) return {};
    return text::fileName(paths[static_cast<std::size_t>(index)]);
}

// Names are joined with ':', so two attachments give "name1:name2" and none give "".
std::string TlogReader::readAttachmentNames(std::uint64_t mailingOffset) const {
    std::string names;
    for (const std::string& p : readAttachmentPaths(mailingOffset)) {
        if (!names.empty()) names += ':';
        names += text::fileName(p);
    }
    return names;
}

double TlogReader::mailingDateTime(std::uint64_t mailingOffset) const {
    return mailingAt(mailingOffset).header.started;
}

double TlogReader::mailingDay(std::uint64_t mailingOffset) const {
    return dayOf(mailingDateTime(mailingOffset));
}

std::string TlogReader::readTemplateAt(std::uint64_t mailingOffset) const {
    const MailingRecordRef r = mailingAt(mailingOffset);
    return upToNul(textBlock(r, TextBlock::Template).value_or(std::string()));
}

bool TlogReader::hasTemplate(std::uint64_t mailingOffset) const {
    // Looks only at the header's template offset; the block itself is not read.
    return mailingAt(mailingOffset).header.templateOffset != 0;
}

std::string TlogReader::recipientAddress(std::uint64_t mailingOffset, std::uint64_t lineOffset) const {
    const MailingRecordRef r = mailingAt(mailingOffset);
    const std::uint64_t gridStart = r.offset + static_cast<std::uint64_t>(r.header.gridOffset);
    // lineOffset must lie in the grid and leave at least 4 bytes before the record's end. The
    // subtraction runs only once lineOffset <= end() is known, so it cannot wrap.
    if (lineOffset < gridStart || lineOffset > r.end() || r.end() - lineOffset < 4)
        throw FormatError("no grid line of mailing " + std::to_string(r.number) + " starts at offset " +
                          std::to_string(lineOffset));
    RecordCursor cursor(file(), r);
    cursor.seekBlock(static_cast<std::int64_t>(lineOffset - r.offset), 4, "grid line offset");
    const std::string_view line = cursor.block({"grid line at offset", static_cast<std::int64_t>(lineOffset)});
    // A line with fewer cells than the address column gives an empty address.
    return RecordText(file(), r)(std::string(cellAt(line, r.header.addressColumn).value_or(std::string_view())));
}

std::optional<std::uint8_t> TlogReader::statusOf(std::uint64_t mailingOffset, std::int32_t lineIndex) const {
    const MailingRecordRef r = mailingAt(mailingOffset);
    if (lineIndex < 1 || lineIndex - 1 >= r.header.statusCount) return std::nullopt;
    RecordCursor cursor(file(), r);
    cursor.seekBlock(static_cast<std::int64_t>(r.header.statusOffset) + lineIndex - 1, 1, "status offset");
    return cursor.byte({"status of grid line", lineIndex});
}

std::vector<std::uint8_t> TlogReader::readStatuses(std::uint64_t mailingOffset) const {
    return readStatusBlock(file(), mailingAt(mailingOffset));
}

void TlogReader::loadMessageCache(std::uint64_t mailingOffset) {
    // mailingOffset is -1 while the cache is empty, so the first load never returns early here.
    if (m_messageCache.mailingOffset >= 0 && static_cast<std::uint64_t>(m_messageCache.mailingOffset) == mailingOffset)
        return;
    const MailingRecordRef r = mailingAt(mailingOffset);
    // The last mailing's buffers are reused: a search loads every mailing of the log in turn.
    TmessageRec cache;
    cache.gridText = std::move(m_messageCache.gridText);
    cache.lineStarts = std::move(m_messageCache.lineStarts);
    // Reset before anything can throw, so a failure part-way leaves an empty cache rather than a
    // mixed one.
    m_messageCache = TmessageRec();
    cache.gridText.clear();
    cache.lineStarts.clear();
    cache.columnCount = r.header.columnCount;
    // One more than the line count, for the end-of-buffer start pushed after appendAll.
    cache.lineStarts.reserve(static_cast<std::size_t>(r.header.lineCount) + 1);
    GridLineCursor cursor(file(), r, m_gridBuffer);
    cursor.appendAll(cache.gridText, cache.lineStarts);
    cache.lineStarts.push_back(cache.gridText.size());
    cache.templateText = upToNul(textBlock(r, TextBlock::Template).value_or(std::string()));
    const std::vector<std::string> headings =
        cache.lineCount() == 0 ? std::vector<std::string>() : splitCells(cache.line(0));
    cache.compiled = merge::CompiledTemplate(cache.templateText, headings);
    cache.subjectText = withoutTerminator(textBlock(r, TextBlock::Subject).value_or(std::string()));
    // Only a subject containing "{{" is compiled per line. Otherwise compiledSubject keeps its
    // default.
    cache.subjectPerLine = cache.subjectText.find("{{") != std::string::npos;
    if (cache.subjectPerLine) cache.compiledSubject = merge::CompiledTemplate(cache.subjectText, headings);
    cache.mailingOffset = static_cast<std::int64_t>(mailingOffset);
    m_messageCache = std::move(cache);
    ++m_cacheLoads;
}

std::string TlogReader::messageText(std::uint64_t mailingOffset, std::int32_t lineIndex) {
    loadMessageCache(mailingOffset);
    if (lineIndex < 0 || static_cast<std::size_t>(lineIndex) >= m_messageCache.lineCount())
        throw Error("there is no line " + std::to_string(lineIndex) + " in that mailing");
    const std::vector<std::string> values = splitCells(m_messageCache.line(static_cast<std::size_t>(lineIndex)));
    std::string text = m_messageCache.compiled.render(values);
    // The files that went to this row alone are not part of the template: they are listed below
    // it, as the cell named them.
    // Read from the file: any 32-bit value, so the step down is taken in 64 bits.
    const std::int64_t fileColumn = std::int64_t{mailingAt(mailingOffset).header.rowAttachmentColumn} - 1;
    if (lineIndex > 0 && fileColumn >= 0 && static_cast<std::size_t>(fileColumn) < values.size()) {
        const std::vector<std::string> files =
            merge::rowAttachmentPaths(values[static_cast<std::size_t>(fileColumn)], {});
        if (!files.empty()) {
            // Ends the message with CRLF if it lacks a final '\n', then adds a blank line, the
            // heading and one indented CRLF line per file.
            if (!text.empty() && text.back() != '\n') text += "\r\n";
            text += "\r\nAttachments of this row:\r\n";
            for (const std::string& file : files) text += "    " + file + "\r\n";
        }
    }
    return text;
}

std::string TlogReader::readTemplateOfMailing(int number) {
    const MailingRecordRef r = mailingByNumber(number);
    return upToNul(textBlock(r, TextBlock::Template).value_or(std::string()));
}

// Unlike messageText, this lists no row attachments. `out` is cleared first.
void TlogReader::renderMessage(std::uint64_t mailingOffset, std::int32_t lineIndex, std::string& out) {
    loadMessageCache(mailingOffset);
    if (lineIndex < 0 || static_cast<std::size_t>(lineIndex) >= m_messageCache.lineCount())
        throw Error("there is no line " + std::to_string(lineIndex) + " in that mailing");
    splitCellsInto(m_messageCache.line(static_cast<std::size_t>(lineIndex)), m_values);
    out.clear();
    m_messageCache.compiled.renderTo(m_values, out);
}

std::string TlogReader::lineSubject(std::uint64_t mailingOffset, std::int32_t lineIndex) {
    loadMessageCache(mailingOffset);
    // The heading line, a line out of range, or a subject without tokens gives the logged subject;
    // unlike messageText this never throws for a bad index.
    if (!m_messageCache.subjectPerLine || lineIndex < 1 ||
        static_cast<std::size_t>(lineIndex) >= m_messageCache.lineCount())
        return m_messageCache.subjectText;
    splitCellsInto(m_messageCache.line(static_cast<std::size_t>(lineIndex)), m_values);
    return m_messageCache.compiledSubject.render(m_values);
}

TlogReader::Grid TlogReader::readGridOfMailing(int number) {
    // Makes this mailing's header the current header as a side effect.
    const MailingRecordRef r = mailingByNumber(number);
    Grid grid;
    grid.lineCount = r.header.lineCount;
    grid.columnCount = r.header.columnCount;
    // A buffer of its own, so reading a grid does not disturb m_gridBuffer, which the message
    // cache uses.
    std::vector<std::uint8_t> buffer;
    GridLineCursor cursor(file(), r, buffer);
    GridLine line;
    grid.lines.reserve(static_cast<std::size_t>(r.header.lineCount));
    while (cursor.next(line))
        grid.lines.push_back(splitCells(line.text));
    return grid;
}

} // namespace quillory::log
