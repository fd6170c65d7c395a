// SPDX-License-Identifier: GPL-3.0-or-later
// The log reader against logs written by the writer, and against damaged copies of them.
#include "mailing_log_fixture.h"

#include "log/file_lock.h"
#include "log/log_reader.h"
#include "text/error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <sys/stat.h>

namespace quillory::log {
namespace {

using namespace testing;

// A mailing that fills every block the reader answers for: three headings, two rows, a template,
// subject, sender, two attachment paths and one status for each row.
MailingPlan fullMailing() {
    MailingPlan m;
    m.headings = {"Name", "Mail", "Town"};
    m.rows = {{"Ann", "ann@example.com", "York"}, {"Bob", "bob@example.com", "Hull"}};
    m.templ = "Dear {{name}} of {{Town}}";
    m.subject = "Spring news";
    m.fromName = "Quillory Club";
    m.fromAddress = "club@example.com";
    m.attachments = {"C:\\a\\x.txt", "C:\\b\\y.pdf"};
    m.results = {1, 2};
    return m;
}

// A mailing with none of the optional blocks: one row of two cells, an empty template and subject,
// no sender and no attachments, so the reader's answers for absent blocks can be checked against
// it.
MailingPlan bareMailing() {
    MailingPlan m;
    m.rows = {{"Cy", "cy@example.com"}};
    m.templ.clear();
    m.subject.clear();
    m.results = {1};
    return m;
}

TEST(LogReader, HeaderOnlyLogHasNoMailings) {
    ScratchDir dir;
    app::Settings settings;
    RecordingObserver observer;
    // The clock returns the same value on every call, so nothing in the written header depends on
    // when the test runs.
    TlogWriter writer(session::savedLogHooks(settings), observer, [] { return 46000.0; });
    writer.createLogFile(dir.path("empty.log"));
    TlogReader reader;
    reader.open(dir.path("empty.log"));
    EXPECT_TRUE(reader.isOpen());
    EXPECT_EQ(reader.mailingCount(), 0);
}

TEST(LogReader, AnswersTheBlocksOfAMailingAndTheirAbsence) {
    ScratchDir dir;
    MailingPlan full = fullMailing();
    // A start a ten-thousandth of a second before 09:06 is expected below as the time text
    // "09:06", so the time is rounded to the minute rather than cut off, while the day stays the
    // 14th.
    full.started = dateTimeFromCivil(2026, 3, 14, 9, 5, 59.9999);
    const std::string path = writeLog(dir, "a.log", {full, bareMailing()});
    TlogReader reader;
    reader.open(path);
    ASSERT_EQ(reader.mailingCount(), 2);
    // recordOffsets lists the byte offset of each record; the first starts at 1576, which is where
    // the file header ends.
    const std::uint64_t a = reader.recordOffsets()[0], b = reader.recordOffsets()[1];
    EXPECT_EQ(a, 1576u);

    EXPECT_EQ(reader.readSubject(a, false), "Spring news");
    // With false, an empty subject comes back as the text "no subject"; with true, it comes back
    // empty as stored.
    EXPECT_EQ(reader.readSubject(b, false), "no subject");
    EXPECT_EQ(reader.readSubject(b, true), "");
    EXPECT_EQ(reader.readSenderName(a), "Quillory Club");
    EXPECT_EQ(reader.readSenderAddress(a), "club@example.com");
    EXPECT_EQ(reader.readSenderName(b), "");
    EXPECT_EQ(reader.readSenderAddress(b), "");
    EXPECT_TRUE(reader.hasAttachments(a));
    EXPECT_FALSE(reader.hasAttachments(b));
    // Attachment indexes start at 0: index 1 is the second file, and index 2, past the two
    // attached, gives an empty name instead of throwing.
    EXPECT_EQ(reader.attachmentCount(a), 2);
    // Names are the part of each path after the last backslash, joined with colons; the full paths
    // stay available from readAttachmentPaths.
    EXPECT_EQ(reader.readAttachmentNames(a), "x.txt:y.pdf");
    EXPECT_EQ(reader.readAttachmentNames(b), "");
    EXPECT_EQ(reader.readAttachmentName(a, 1), "y.pdf");
    EXPECT_EQ(reader.readAttachmentName(a, 2), "");
    EXPECT_EQ(reader.readAttachmentName(b, 0), "");
    EXPECT_EQ(reader.readAttachmentPaths(a), (std::vector<std::string>{"C:\\a\\x.txt", "C:\\b\\y.pdf"}));
    EXPECT_EQ(reader.readTemplateAt(a), "Dear {{name}} of {{Town}}");
    EXPECT_EQ(reader.readTemplateAt(b), "");
    // mailingDay keeps only the date of the start and drops the time of day.
    EXPECT_EQ(reader.mailingDay(a), dateTimeFromCivil(2026, 3, 14));
    EXPECT_EQ(isoDateText(reader.mailingDateTime(a)), "2026-03-14");
    EXPECT_EQ(isoTimeText(reader.mailingDateTime(a)), "09:06");
    EXPECT_EQ(reader.readStatuses(a), (std::vector<std::uint8_t>{1, 2}));

    // Mailings can also be reached by a 1-based number; after mailing 1 is read here,
    // currentHeader reports its three columns.
    EXPECT_EQ(reader.readTemplateOfMailing(1), "Dear {{name}} of {{Town}}");
    EXPECT_EQ(reader.currentHeader().columnCount, 3);
    const TlogReader::Grid grid = reader.readGridOfMailing(2);
    EXPECT_EQ(grid.lineCount, 2);
    EXPECT_EQ(grid.lines, (std::vector<std::vector<std::string>>{{"Name", "Mail"}, {"Cy", "cy@example.com"}}));
    // Only two mailings exist, so number 3 throws.
    EXPECT_THROW(reader.mailingByNumber(3), Error);
    // An offset one byte into a record is not a record start, so it is refused with a FormatError.
    EXPECT_THROW(reader.readSubject(a + 1, false), FormatError);
}

// Writes one log per address column and checks that the recipient address is the cell at that
// column of the data line, whichever of the three it is.
TEST(LogReader, RecipientAddressIsTheCellAtTheAddressColumn) {
    ScratchDir dir;
    struct Case {
        int column;
        const char* address;
    };
    for (const Case c : {Case{0, "first@x"}, Case{1, "middle@x"}, Case{2, "last@x"}}) {
        SCOPED_TRACE(c.column);
        MailingPlan m;
        m.headings = {"A", "B", "C"};
        m.rows = {{"first@x", "middle@x", "last@x"}};
        m.addressColumn = c.column;
        const std::string path = writeLog(dir, "col" + std::to_string(c.column) + ".log", {m});
        TlogReader reader;
        reader.open(path);
        const MailingRecordRef r = reader.mailingByNumber(1);
        std::vector<std::uint8_t> buffer;
        GridLineCursor cursor(reader.file(), r, buffer);
        GridLine line;
        ASSERT_TRUE(cursor.next(line) && cursor.next(line));
        EXPECT_EQ(line.index, 1);
        EXPECT_EQ(reader.recipientAddress(r.offset, line.offset), c.address);
    }
}

TEST(LogReader, MessageCacheHoldsOneMailingAndKeepsDamagedLinesApart) {
    ScratchDir dir;
    MailingPlan first = fullMailing();
    // A TAB inside a cell splits it into two when read: only that recipient's message suffers.
    first.rows = {{"Ann", "ann@example.com", "York"}, {"B\tob", "bob@example.com", "Hull"}, {"Cy", "cy@x", "Ely"}};
    first.results = {1, 1, 1};
    const std::string path = writeLog(dir, "m.log", {first, bareMailing()});
    TlogReader reader;
    reader.open(path);
    const std::uint64_t a = reader.recordOffsets()[0], b = reader.recordOffsets()[1];

    // {{name}} is filled from the Name cell, so placeholders match headings without regard to
    // case.
    EXPECT_EQ(reader.messageText(a, 1), "Dear Ann of York");
    EXPECT_EQ(reader.messageText(a, 3), "Dear Cy of Ely");
    EXPECT_EQ(reader.messageCacheLoads(), 1);
    EXPECT_EQ(reader.messageText(a, 2), "Dear B of bob@example.com");
    EXPECT_EQ(reader.messageText(b, 1), "");
    EXPECT_EQ(reader.messageCacheLoads(), 2);
    EXPECT_EQ(reader.messageText(a, 3), "Dear Cy of Ely");
    EXPECT_EQ(reader.messageCacheLoads(), 3);
}

TEST(LogReader, LinesBeyondTheStatusCountHaveNoStatusByte) {
    ScratchDir dir;
    MailingPlan m;
    m.rows = {{"A", "a@x"}, {"B", "b@x"}, {"C", "c@x"}};
    m.results = {2};
    const std::string path = writeLog(dir, "stopped.log", {m});
    TlogReader reader;
    reader.open(path);
    const std::uint64_t at = reader.recordOffsets()[0];
    EXPECT_EQ(reader.statusOf(at, 1), std::optional<std::uint8_t>(2));
    EXPECT_EQ(reader.statusOf(at, 2), std::nullopt);
    EXPECT_EQ(reader.statusOf(at, 3), std::nullopt);
}

// Offsets inside the first record of a log holding one mailing with two data rows.
constexpr std::uint64_t firstRecord = 1576;

// Each case damages a copy of a good log. Opening it must throw a FormatError whose text begins
// with "not a mailing log file: " and the path and contains the case name, and the reader must
// stay closed.
TEST(LogReader, DamagedFilesAreNotMailingLogs) {
    ScratchDir dir;
    MailingPlan m = fullMailing();
    const std::string good = writeLog(dir, "good.log", {m});
    const std::vector<std::uint8_t> original = fileBytes(good);

    struct Case {
        const char* name; // also what the message names
        std::function<void(std::vector<std::uint8_t>&)> damage;
    };
    // The cases in order: a cut below the 1576-byte file header, a changed header byte, and a cut
    // right after the header while it still counts one record. Then a record length, line count
    // and status count each set beyond what the file can hold. Last, one byte cut from the end, so
    // the record's stated length overruns the file.
    const Case cases[] = {
        {"too short", [](auto& b) { b.resize(1000); }},
        {"no log file header", [](auto& b) { b[1] = 'X'; }},
        {"mailing record 1: the file header counts 1 mailing, the file ends after 0", [](auto& b) { b.resize(1576); }},
        {"mailing record 1: record length: expected 1104 to ",
         [](auto& b) { putInt32At(b, firstRecord + mailingHeaderAt::recordLength, 0x7ffffff0); }},
        {"mailing record 1: line count: expected 0 to ",
         [](auto& b) { putInt32At(b, firstRecord + mailingHeaderAt::lineCount, 0x10000000); }},
        {"mailing record 1: status count: expected 0 to ",
         [](auto& b) { putInt32At(b, firstRecord + mailingHeaderAt::statusCount, 0x7fffff00); }},
        {"mailing record 1: record length: expected 1104 to ", [](auto& b) { b.resize(b.size() - 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = original;
        c.damage(bytes);
        const std::string path = dir.path("damaged.log");
        writeBytes(path, bytes);
        TlogReader reader;
        try {
            reader.open(path);
            ADD_FAILURE() << "opened";
        } catch (const FormatError& e) {
            const std::string what = e.what();
            // rfind with position 0 can match only at the start, so this checks a prefix.
            EXPECT_EQ(what.rfind("not a mailing log file: " + path, 0), 0u) << what;
            EXPECT_NE(what.find(c.name), std::string::npos) << what;
        }
        // A failed open leaves the reader closed rather than half open.
        EXPECT_FALSE(reader.isOpen());
    }
}

// The header counts more mailings than the file holds: open keeps the two complete records and
// reports the rest through damage() instead of refusing the file.
TEST(LogReader, ALogDamagedAfterItsFirstMailingsOpensWithThem) {
    ScratchDir dir;
    MailingPlan second = fullMailing();
    second.subject = "Second";
    const std::string path = writeLog(dir, "counted.log", {fullMailing(), second});
    std::vector<std::uint8_t> bytes = fileBytes(path);
    // 0x7fffffff is 2147483647, the count that the damage text quotes.
    putInt32At(bytes, fileHeaderAt::mailingCount, 0x7fffffff);
    writeBytes(path, bytes);
    TlogReader reader;
    reader.open(path);
    ASSERT_EQ(reader.mailingCount(), 2);
    EXPECT_EQ(reader.readSubject(reader.recordOffsets()[1], false), "Second");
    ASSERT_TRUE(reader.damage());
    EXPECT_EQ(damagedLogText(*reader.damage()),
              "the log is damaged after mailing 2 (mailing record 3: the file header counts 2147483647 mailings, the "
              "file ends after 2): the 2 mailings before it are shown");
    // close also clears the damage report.
    reader.close();
    EXPECT_FALSE(reader.damage());
}

// The intact mailings of a damaged log go to a new log that reads as the log did before the
// damage: the same file header but for the count and the newest record, the records unchanged.
TEST(LogReader, SalvageCopiesTheIntactMailingsByteForByte) {
    ScratchDir dir;
    MailingPlan m1 = fullMailing(), m2 = fullMailing(), m3 = fullMailing();
    m2.subject = "Second";
    m3.subject = "Third";
    const std::string path = writeLog(dir, "cut.log", {m1, m2, m3});
    const std::vector<std::uint8_t> whole = fileBytes(path);
    TlogReader reader;
    reader.open(path);
    const std::vector<std::uint64_t> offsets = reader.recordOffsets();
    reader.close();
    // Cuts the file 1110 bytes into its third record, leaving that record incomplete while the
    // first two stay whole.
    writeBytes(
        path, std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(offsets[2] + 1110)));

    reader.open(path);
    ASSERT_TRUE(reader.damage());
    const std::string saved = dir.path("saved.log");
    // A umask of 022 would let a file made with default permissions be read by group and others;
    // the check below expects only owner read and write.
    const mode_t umaskBefore = ::umask(022);
    // Returns the number of mailings copied: the two before the cut record.
    EXPECT_EQ(reader.saveIntactMailings(saved), 2);
    ::umask(umaskBefore);
    // A new log, so its user's alone whatever the umask.
    EXPECT_EQ(std::filesystem::status(saved).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Saving onto the damaged log's own path throws an Error.
    EXPECT_THROW(reader.saveIntactMailings(path), Error);
    reader.close();

    const std::vector<std::uint8_t> copy = fileBytes(saved);
    // The expected copy is every byte before the third record, with the header's count set to 2
    // and its newest-record offset set to where the second record starts.
    std::vector<std::uint8_t> expected(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(offsets[2]));
    putInt32At(expected, fileHeaderAt::mailingCount, 2);
    putInt32At(expected, fileHeaderAt::newestMailing, static_cast<std::int32_t>(offsets[1]));
    EXPECT_EQ(copy, expected);
    reader.open(saved);
    EXPECT_FALSE(reader.damage());
    ASSERT_EQ(reader.mailingCount(), 2);
    EXPECT_EQ(reader.readSubject(reader.recordOffsets()[1], false), "Second");
}

TEST(LogReader, DamagedGridLineIsReportedWhenReadAndBytesAfterTheLastRecordAreIgnored) {
    ScratchDir dir;
    const std::string path = writeLog(dir, "g.log", {fullMailing()});
    std::vector<std::uint8_t> bytes = fileBytes(path);
    // Half a record left behind by a crash: never visited.
    bytes.insert(bytes.end(), 700, 0xEE);
    writeBytes(path, bytes);
    {
        // This reader is destroyed at the end of the block, before the file is rewritten.
        TlogReader reader;
        reader.open(path);
        EXPECT_EQ(reader.mailingCount(), 1);
        // Row 2 is Bob of Hull, so the 700 trailing bytes change nothing that is read.
        EXPECT_EQ(reader.messageText(reader.recordOffsets()[0], 2), "Dear Bob of Hull");
    }

    // The heading line claims nearly 2 GB: refused without allocating it, by every reader of
    // grid lines alike.
    putInt32At(bytes, firstRecord + mailingHeaderSize, 0x7ffffff0);
    writeBytes(path, bytes);
    TlogReader reader;
    reader.open(path);
    const MailingRecordRef record = reader.mailingByNumber(1);
    // The first grid line's length field sits right after the mailing header.
    const std::uint64_t heading = record.offset + mailingHeaderSize;
    // The allowed length is what remains of the record after that 4-byte length field; the claimed
    // 0x7ffffff0 is the 2147483632 quoted.
    const std::string expected =
        ": expected a length of 0 to " + std::to_string(record.end() - heading - 4) + " bytes, found 2147483632";
    const struct {
        std::string field;
        std::function<void()> read;
    } readers[] = {
        {"grid line 0", [&] { reader.messageText(record.offset, 1); }},
        {"grid line 0", [&] { reader.readGridOfMailing(1); }},
        {"grid line at offset " + std::to_string(heading), [&] { reader.recipientAddress(record.offset, heading); }},
    };
    for (const auto& r : readers) {
        try {
            r.read();
            ADD_FAILURE() << "read";
        } catch (const FormatError& e) {
            EXPECT_EQ(e.what(), "mailing record 1: " + r.field + expected);
        }
    }
}

// A log held open by a reader cannot take the writer's new record: the writer keeps the record and
// writes it once the reader lets go.
TEST(LogReader, HeldLogKeepsTheWritersRecordUntilItIsClosed) {
    ScratchDir dir;
    const std::string path = writeLog(dir, "held.log", {bareMailing()});
    const std::string other = writeLog(dir, "other.log", {bareMailing()});

    app::Settings settings;
    settings.confirmSaved = false;
    RecordingObserver observer;
    TlogWriter writer(session::savedLogHooks(settings), observer, [] { return 46100.0; });
    // One row, with the address in data column 1, the Mail column.
    auto job = makeJob({"Name", "Mail"}, {{"Dee", "dee@x"}}, 1);

    TlogReader reader;
    reader.open(path);
    writer.beginMailing(path, *job, "Hi");
    // With the reader holding the log, finishMailing reports failure and keeps the record.
    EXPECT_FALSE(writer.finishMailing({1}));
    EXPECT_EQ(writer.keptRecordCount(), 1u);
    // retryKeptRecords returns how many records stay kept: still 1 while the reader holds the log,
    // and 0 once it has let go.
    EXPECT_EQ(writer.retryKeptRecords(), 1u);

    // Opening another log lets go of the first.
    reader.open(other);
    EXPECT_EQ(writer.retryKeptRecords(), 0u);
    reader.open(path);
    EXPECT_EQ(reader.mailingCount(), 2);
    // The kept record was written as mailing 2, with the template "Hi" as its message.
    EXPECT_EQ(reader.messageText(reader.recordOffsets()[1], 1), "Hi");
}

// An empty text is one empty cell, a trailing tab adds an empty last cell, and two tabs in a row
// leave an empty cell between them. cellAt gives nothing past the last cell, but an empty cell for
// index 0 of an empty text.
TEST(LogReader, SplitsCellsAtEveryTab) {
    EXPECT_EQ(splitCells(""), (std::vector<std::string>{""}));
    EXPECT_EQ(splitCells("a\t\tb\t"), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(cellAt("a\tb", 2), std::nullopt);
    EXPECT_EQ(cellAt("a\tb", 1), std::optional<std::string_view>("b"));
    EXPECT_EQ(cellAt("", 0), std::optional<std::string_view>(""));
}

} // namespace
} // namespace quillory::log

namespace quillory::log {
namespace {

using namespace testing;

// A log written on a Cyrillic desk reads right wherever it is opened later: the record names
// its page, and every text the reader hands out comes from that page.
TEST(LogReader, ARecordNamesItsCodePageAndIsReadInItUnderAnyOther) {
    ScratchDir dir;
    const text::CodePage& cp1251 = *text::CodePage::byNumber(1251);
    std::string path;
    {
        // Everything in this block is written with 1251 as the current page. That page is restored
        // when the block ends, before the UTF-8 mailing is appended.
        const text::ScopedCodePage written(cp1251);
        MailingPlan m;
        m.headings = {cp1251.fromUtf8("Имя"), "Mail"};
        m.rows = {{cp1251.fromUtf8("Пётр"), cp1251.fromUtf8("пётр@пример.рф")}};
        m.templ = cp1251.fromUtf8("Здравствуйте, {{Имя}}");
        m.subject = cp1251.fromUtf8("Новости");
        m.fromName = cp1251.fromUtf8("Клуб");
        m.attachments = {cp1251.fromUtf8("C:\\Документы\\счёт.txt")};
        m.results = {1};
        path = writeLog(dir, "cyrillic.log", {m});
    }
    appendMailing(path, bareMailing()); // under UTF-8
    struct Case {
        int page;
        std::string subject, address, grid, attachment, message;
    };
    // Each case reads the same log under a different current page; a 1252 reader gets one question
    // mark for each Cyrillic letter, so "Новости" becomes seven.
    const Case cases[] = {
        {text::utf8CodePageNumber, "Новости", "пётр@пример.рф", "Имя\tMail", "счёт.txt", "Здравствуйте, Пётр"},
        {1251, cp1251.fromUtf8("Новости"), cp1251.fromUtf8("пётр@пример.рф"), cp1251.fromUtf8("Имя\tMail"),
         cp1251.fromUtf8("счёт.txt"), cp1251.fromUtf8("Здравствуйте, Пётр")},
        // No Cyrillic in that page.
        {1252, "???????", "????@??????.??", "???\tMail", "????.txt", "????????????, ????"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        // Sets the current page for this case and restores it at the end of each pass.
        const text::ScopedCodePage reading(*text::CodePage::byNumber(c.page));
        TlogReader reader;
        reader.open(path);
        const MailingRecordRef r = reader.mailingByNumber(1);
        // The code page field in mailing 1's notes says 1251, whatever page the log is read under.
        ASSERT_NE(findField(readRecordNotes(reader.file(), r).fields, fieldCodePage), nullptr);
        EXPECT_EQ(*findField(readRecordNotes(reader.file(), r).fields, fieldCodePage), "1251");
        EXPECT_EQ(reader.readSubject(r.offset, false), c.subject);
        // The grid's first line is the heading line, with its cells joined by a tab.
        EXPECT_EQ(gridLinesOf(reader.file(), r).at(0), c.grid);
        std::vector<std::uint8_t> buffer;
        GridLineCursor cursor(reader.file(), r, buffer);
        GridLine line;
        ASSERT_TRUE(cursor.next(line) && cursor.next(line));
        EXPECT_EQ(reader.recipientAddress(r.offset, line.offset), c.address);
        EXPECT_EQ(reader.readAttachmentNames(r.offset), c.attachment);
        EXPECT_EQ(reader.messageText(r.offset, 1), c.message);
        // A mailing of the same log written under UTF-8 names no page.
        EXPECT_EQ(findField(readRecordNotes(reader.file(), reader.mailingByNumber(2)).fields, fieldCodePage), nullptr);
    }
}

} // namespace
} // namespace quillory::log
