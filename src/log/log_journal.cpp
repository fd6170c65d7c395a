// SPDX-License-Identifier: GPL-3.0-or-later
#include "log/log_journal.h"

#include "log/log_reader.h"
#include "log/log_writer.h"
#include "merge/user_message.h"
#include "text/error.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace quillory::log {

using merge::pathBreak;

namespace {

constexpr std::uint8_t kindHandingOver = 'H';
constexpr std::uint8_t kindOutcome = 'O';
constexpr std::uint8_t kindMark = 'M';
constexpr std::uint8_t kindWaiting = 'W';
constexpr std::uint8_t kindReply = 'R';
constexpr std::uint8_t kindStarting = 'S';
constexpr std::uint8_t kindCopying = 'A';
constexpr std::uint8_t kindCopied = 'C';
constexpr std::uint32_t flagTestMode = 1;
constexpr std::uint32_t flagStartWait = 2;
constexpr std::uint32_t flagSentCopies = 4;
// Only so many unknown rows are named one by one; the count says the rest.
constexpr std::size_t unknownRowsNamed = 20;

namespace headerAt {
constexpr std::size_t magic = 0;
constexpr std::size_t version = 8;
constexpr std::size_t flags = 12;
constexpr std::size_t recordSize = 16;
constexpr std::size_t dataRows = 20;
constexpr std::size_t crc = 24;
constexpr std::size_t extensionSize = 28;
} // namespace headerAt

// The header's check sum: its fields but the check sum itself, the begun record, the extension.
std::uint32_t headerCrc(const std::uint8_t* header, std::span<const std::uint8_t> begun,
                        std::span<const std::uint8_t> extension) {
    std::uint32_t c = crc32(std::span(header, headerAt::crc));
    c = crc32(std::span(header + headerAt::extensionSize, 4), c);
    return crc32(extension, crc32(begun, c));
}

void putUint32(std::uint8_t* at, std::uint32_t v) {
    putInt32(at, static_cast<std::int32_t>(v));
}
std::uint32_t getUint32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(getInt32(at));
}

std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

// The check of an entry covers its number too, so an entry that lands in another's place (or
// a block of zeros a crash left behind) does not pass.
std::uint32_t entryCrc(const std::uint8_t* entry, std::uint32_t number) {
    std::uint8_t n[4];
    putUint32(n, number);
    return crc32(std::span(n, 4), crc32(std::span(entry, 8)));
}

// A reply entry's text follows it, padded with zeros to whole entries, the last four bytes the
// check of the text and padding, again with the entry's number.
std::size_t replyPayloadSize(std::size_t length) {
    return (length + 4 + journalEntrySize - 1) / journalEntrySize * journalEntrySize;
}
std::uint32_t payloadCrc(std::span<const std::uint8_t> payload, std::uint32_t number) {
    std::uint8_t n[4];
    putUint32(n, number);
    return crc32(std::span(n, 4), crc32(payload.first(payload.size() - 4)));
}

std::string dateTimeText(double dateTime) {
    return isoDateText(dateTime) + " " + isoTimeText(dateTime);
}

} // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    static const std::array<std::uint32_t, 256> table = makeCrcTable();
    crc = ~crc;
    for (const std::uint8_t b : bytes)
        crc = table[(crc ^ b) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

std::vector<std::string> journalPathsBeside(const std::string& logPath) {
    std::vector<std::string> paths;
    paths.push_back(logPath + ".pending");
    for (int n = 2; n <= journalNames; ++n)
        paths.push_back(logPath + ".pending-" + std::to_string(n));
    return paths;
}

// ---- writing ----------------------------------------------------------------------------------

MailingJournal::MailingJournal(std::shared_ptr<LogFileSystem> files, std::unique_ptr<WritableFile> file,
                               std::string path, std::uint64_t size, Clock clock)
    : m_files(std::move(files)), m_file(std::move(file)), m_path(std::move(path)), m_size(size),
      m_clock(std::move(clock)) {}

MailingJournal::~MailingJournal() {
    stopSyncing();
}

void MailingJournal::stopSyncing() {
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_markDone.notify_all();
    if (m_syncer.joinable()) m_syncer.join();
}

void MailingJournal::startSyncer() {
    if (!m_syncer.joinable() && !m_stop) m_syncer = std::thread([this] { syncLoop(); });
}

void MailingJournal::syncLoop() {
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        m_wake.wait_for(lock, syncInterval, [this] { return m_stop || (m_markPending && !m_syncFailure); });
        if (m_stop || m_syncFailure) continue;
        const bool mark = m_markPending;
        if (!m_dirty.exchange(false) && !mark) continue;
        const std::uint32_t covering = m_pendingMark;
        const bool live = m_pendingLive;
        lock.unlock();
        std::exception_ptr failure;
        try {
            m_file->flush();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (failure) {
            m_syncFailure = failure;
        } else {
            ++m_syncs;
            if (mark) {
                m_durableMark = covering;
                m_durableLive = live;
                m_markPending = false;
            }
        }
        m_markDone.notify_all();
    }
}

std::unique_ptr<MailingJournal> MailingJournal::create(const std::string& logPath,
                                                       std::span<const std::uint8_t> begunRecord, std::int32_t dataRows,
                                                       bool startedInTestMode, std::shared_ptr<LogFileSystem> files,
                                                       Clock clock, std::span<const JobField> fields,
                                                       bool sentCopies) {
    if (!files) files = std::make_shared<NativeLogFileSystem>();
    std::vector<std::uint8_t> extension;
    appendGridLine(extension, files->bootIdentifier());
    appendFields(extension, fields);
    if (begunRecord.size() > 0x7FFFFFFFu || extension.size() > 0x7FFFFFFFu - begunRecord.size())
        throw Error("the mailing is too large for a journal", ErrorCode::TooLarge);
    std::array<std::uint8_t, journalHeaderSize> header{};
    std::memcpy(header.data() + headerAt::magic, journalMagic.data(), journalMagic.size());
    putUint32(header.data() + headerAt::version, sentCopies ? journalVersion : journalVersionWithoutCopies);
    putUint32(header.data() + headerAt::flags,
              (startedInTestMode ? flagTestMode : 0) | (sentCopies ? flagSentCopies : 0));
    putUint32(header.data() + headerAt::recordSize, static_cast<std::uint32_t>(begunRecord.size()));
    putInt32(header.data() + headerAt::dataRows, std::max(0, dataRows));
    putUint32(header.data() + headerAt::extensionSize, static_cast<std::uint32_t>(extension.size()));
    putUint32(header.data() + headerAt::crc, headerCrc(header.data(), begunRecord, extension));

    for (const std::string& path : journalPathsBeside(logPath)) {
        // A name taken belongs to a mailing running now, or to one waiting to be recovered.
        std::unique_ptr<WritableFile> file = files->createNew(path);
        if (!file) continue;
        auto journal =
            std::unique_ptr<MailingJournal>(new MailingJournal(files, std::move(file), path, 0, std::move(clock)));
        try {
            journal->m_file->writeAt(0, header);
            journal->m_file->writeAt(journalHeaderSize, begunRecord);
            journal->m_file->writeAt(journalHeaderSize + begunRecord.size(), extension);
            // On the disk before any row goes out, and under its name: a journal is never without
            // its beginning, and one whose name a power cut lost would let every row go again.
            journal->m_file->flush();
            files->syncName(path);
        } catch (...) {
            journal->remove();
            throw;
        }
        journal->m_size = journalHeaderSize + begunRecord.size() + extension.size();
        return journal;
    }
    throw FileError("every journal name beside " + logPath + " is taken (" + logPath +
                        ".pending and the numbered ones): recover or remove them",
                    ErrorCode::FileUnwritable);
}

void MailingJournal::appendEntry(std::uint32_t index, std::uint8_t kind, std::uint8_t status, bool testMode,
                                 bool write) {
    const std::lock_guard lock(m_writeMutex);
    std::array<std::uint8_t, journalEntrySize> e{};
    putUint32(e.data(), index);
    e[4] = kind;
    e[5] = status;
    e[6] = testMode ? 1 : 0;
    putUint32(e.data() + 8, entryCrc(e.data(), m_entries));
    m_held.insert(m_held.end(), e.begin(), e.end());
    ++m_entries;
    if (write) writeHeld();
}

void MailingJournal::writeHeld() {
    if (m_held.empty()) return;
    m_file->writeAt(m_size, m_held);
    m_size += m_held.size();
    m_held.clear();
    m_dirty = true;
}

void MailingJournal::entry(std::uint32_t index, std::uint8_t kind, std::uint8_t status, bool testMode, bool write) {
    if (!m_file) return;
    appendEntry(index, kind, status, testMode, write);
    const std::lock_guard lock(m_mutex);
    if (m_syncFailure) std::rethrow_exception(m_syncFailure);
    startSyncer();
}

void MailingJournal::writeMark(std::uint32_t index, bool testMode) {
    // The batch follows the sending rate: a fast relay gets a few hundred rows per wait for the
    // disk, a distant server a few rows, so the disk is waited for a few times a second at most.
    const auto now = m_clock();
    if (m_lastMarkAt) {
        const auto used = now - *m_lastMarkAt;
        if (used < batchFast)
            m_batch = std::min(maxBatch, m_batch * 2);
        else if (used > batchSlow)
            m_batch = std::max<std::uint32_t>(1, m_batch / 2);
    }
    m_lastMarkAt = now;
    const std::uint32_t from = std::max(m_durableMark, index);
    const std::uint32_t mark =
        from > std::numeric_limits<std::uint32_t>::max() - m_batch ? std::numeric_limits<std::uint32_t>::max() : from + m_batch;
    // With the entries held before it: the disk's wait covers what is written by then.
    appendEntry(mark, kindMark, 0, testMode, true);
    m_markPending = true;
    m_pendingMark = mark;
    m_pendingLive = !testMode;
    startSyncer();
    m_wake.notify_all();
}

void MailingJournal::handingOver(std::uint32_t index, bool testMode) {
    if (!m_file) return;
    {
        std::unique_lock lock(m_mutex);
        if (m_syncFailure) std::rethrow_exception(m_syncFailure);
        const auto covered = [&] { return index < m_durableMark && (testMode || m_durableLive); };
        // Half-way through the durable batch the next mark goes to the disk while rows go out.
        if (!m_markPending && (!covered() || index + m_batch / 2 >= m_durableMark)) writeMark(index, testMode);
        while (!covered()) {
            if (!m_markPending) writeMark(index, testMode);
            m_markDone.wait(lock, [this] { return !m_markPending || m_syncFailure || m_stop; });
            if (m_syncFailure) std::rethrow_exception(m_syncFailure);
            if (m_stop) return;
        }
    }
    // Held until the next entry that must reach the system goes (the row's starting entry, its
    // outcome, a mark), and written with it: while the system runs, a row handed over that no
    // connection took reads as one never reached, and after a restart the marks decide.
    entry(index, kindHandingOver, 0, testMode, false);
}

void MailingJournal::outcome(std::uint32_t index, std::uint8_t status, bool testMode, std::string_view reply) {
    if (!m_file) return;
    // Before the outcome, so that a row the journal knows of has the server's reason with it: a
    // failed row, or one the server's daily limit kept back (not sent, with the reply).
    if (status != statusSent && !testMode && !reply.empty()) appendReply(index, keptReply(reply));
    entry(index, kindOutcome, status, testMode, true);
}

void MailingJournal::appendReply(std::uint32_t index, std::string_view reply) {
    const std::lock_guard lock(m_writeMutex);
    const std::size_t payload = replyPayloadSize(reply.size());
    std::vector<std::uint8_t> e(journalEntrySize + payload, 0);
    putUint32(e.data(), index);
    e[4] = kindReply;
    e[5] = static_cast<std::uint8_t>(reply.size() & 0xFF);
    e[6] = static_cast<std::uint8_t>(reply.size() >> 8);
    putUint32(e.data() + 8, entryCrc(e.data(), m_entries));
    std::memcpy(e.data() + journalEntrySize, reply.data(), reply.size());
    const std::span<std::uint8_t> text = std::span(e).subspan(journalEntrySize);
    putUint32(e.data() + e.size() - 4, payloadCrc(text, m_entries));
    // Written with the outcome that follows it.
    m_held.insert(m_held.end(), e.begin(), e.end());
    ++m_entries;
}

void MailingJournal::starting(std::uint32_t index) {
    // Not waited for: it matters only while the system that wrote it runs, and a system that
    // stops loses it and falls back on the marks.
    entry(index, kindStarting, 0, false, true);
}

void MailingJournal::copyingToSent(std::uint32_t index) {
    // Not waited for, as a starting entry: a system that stops loses it, and recovery then takes
    // every delivered row without a copied entry as one whose copy may have arrived.
    entry(index, kindCopying, 0, false, true);
}

void MailingJournal::copiedToSent(std::uint32_t index) {
    entry(index, kindCopied, 0, false, true);
}

void MailingJournal::waiting(std::uint32_t index) {
    entry(index, kindWaiting, 0, false, true);
}

void MailingJournal::handingOverAgain(std::uint32_t index) {
    // Marks cover the rows in the order they first go out; a row going again is covered only by
    // its own entry, which must be on the disk before the row can reach the server.
    entry(index, kindHandingOver, 0, false, true);
    sync();
}

void MailingJournal::sync() {
    if (!m_file) return;
    {
        const std::lock_guard lock(m_mutex);
        if (m_syncFailure) std::rethrow_exception(m_syncFailure);
    }
    {
        const std::lock_guard lock(m_writeMutex);
        writeHeld();
    }
    // Also when the journal's own thread has just taken the dirty flag: its wait may not be over.
    m_dirty = false;
    m_file->flush();
}

std::uint64_t MailingJournal::syncCount() const {
    const std::lock_guard lock(m_mutex);
    return m_syncs;
}

bool MailingJournal::remove() {
    stopSyncing();
    if (!m_file) return true;
    return m_files->removeHeld(std::move(m_file));
}

// ---- a mailing waiting for its start time ------------------------------------------------------

StartWaitJournal::StartWaitJournal(std::shared_ptr<LogFileSystem> files, std::unique_ptr<WritableFile> file,
                                   std::string path)
    : m_files(std::move(files)), m_file(std::move(file)), m_path(std::move(path)) {}

StartWaitJournal::~StartWaitJournal() {
    remove();
}

std::unique_ptr<StartWaitJournal> StartWaitJournal::create(const std::string& logPath, double startAt,
                                                           std::int32_t dataRows, std::string_view subject,
                                                           std::shared_ptr<LogFileSystem> files) {
    if (!files) files = std::make_shared<NativeLogFileSystem>();
    std::vector<std::uint8_t> extension;
    appendGridLine(extension, files->bootIdentifier());
    const std::size_t at = extension.size();
    extension.resize(at + 8);
    putDouble(extension.data() + at, startAt);
    appendGridLine(extension, subject.substr(0, 0x10000));
    std::array<std::uint8_t, journalHeaderSize> header{};
    std::memcpy(header.data() + headerAt::magic, journalMagic.data(), journalMagic.size());
    putUint32(header.data() + headerAt::version, journalVersionWithoutCopies);
    putUint32(header.data() + headerAt::flags, flagStartWait);
    putInt32(header.data() + headerAt::dataRows, std::max(0, dataRows));
    putUint32(header.data() + headerAt::extensionSize, static_cast<std::uint32_t>(extension.size()));
    putUint32(header.data() + headerAt::crc, headerCrc(header.data(), {}, extension));
    for (const std::string& path : journalPathsBeside(logPath)) {
        std::unique_ptr<WritableFile> file = files->createNew(path);
        if (!file) continue;
        auto journal = std::unique_ptr<StartWaitJournal>(new StartWaitJournal(files, std::move(file), path));
        try {
            journal->m_file->writeAt(0, header);
            journal->m_file->writeAt(journalHeaderSize, extension);
            journal->m_file->flush();
            files->syncName(path);
        } catch (...) {
            journal->remove();
            throw;
        }
        return journal;
    }
    throw FileError("every journal name beside " + logPath + " is taken (" + logPath +
                        ".pending and the numbered ones): recover or remove them",
                    ErrorCode::FileUnwritable);
}

bool StartWaitJournal::remove() {
    if (!m_file) return true;
    return m_files->removeHeld(std::move(m_file));
}

std::optional<StartWait> readStartWait(const ReadableFile& file) {
    const std::uint64_t size = file.size();
    std::array<std::uint8_t, journalHeaderSize> header{};
    if (size < journalHeaderSize) return std::nullopt;
    file.readAt(0, header);
    if (std::memcmp(header.data(), journalMagic.data(), journalMagic.size()) != 0) return std::nullopt;
    const std::uint32_t version = getUint32(header.data() + headerAt::version);
    if (version < 5 || (getUint32(header.data() + headerAt::flags) & flagStartWait) == 0) return std::nullopt;
    const auto damaged = [](const std::string& what) {
        return FormatError("not a whole journal of a mailing waiting for its start time (" + what + ")");
    };
    const std::uint64_t extensionSize = getUint32(header.data() + headerAt::extensionSize);
    if (getUint32(header.data() + headerAt::recordSize) != 0 || extensionSize > size - journalHeaderSize)
        throw damaged("its sizes do not fit the file");
    std::vector<std::uint8_t> extension(static_cast<std::size_t>(extensionSize));
    file.readAt(journalHeaderSize, extension);
    if (headerCrc(header.data(), {}, extension) != getUint32(header.data() + headerAt::crc))
        throw damaged("it does not match its check sum");
    ByteCursor cursor(extension);
    const auto bootIdentifier = cursor.text();
    const auto startAt = cursor.bytes(8);
    const auto subject = cursor.text();
    if (!bootIdentifier || !startAt || !subject) throw damaged("its extension is cut short");
    StartWait wait;
    wait.startAt = getDouble(startAt->data());
    wait.dataRows = std::max(0, getInt32(header.data() + headerAt::dataRows));
    wait.subject = std::string(*subject);
    return wait;
}

// ---- reading ----------------------------------------------------------------------------------

namespace {

struct EntryScan {
    // Per row: 0 not reached; otherwise the last entry's kind decides.
    std::vector<std::uint8_t> kind;
    std::vector<std::uint8_t> status;
    std::vector<std::int8_t> modes;
    // Per row: its message went to the server since it was last handed over (version 5 on).
    std::vector<std::uint8_t> started;
    // Per row: its copy to the Sent folder: 0 none, 'A' on its way, 'C' in the folder (version 6).
    std::vector<std::uint8_t> copy;
    std::uint32_t liveMark = 0; // the last mark that let live rows go
    bool cutShort = false;      // a damaged entry ended the scan
    std::vector<FailureReply> replies; // in the order written; a later one for a row replaces it
};

EntryScan scanEntries(const ReadableFile& file, std::uint64_t at, std::size_t rows, bool sentCopies) {
    EntryScan scan;
    scan.copy.assign(rows, 0);
    scan.kind.assign(rows, 0);
    scan.status.assign(rows, 0);
    scan.modes.assign(rows, -1);
    scan.started.assign(rows, 0);
    const std::uint64_t size = file.size();
    std::array<std::uint8_t, 64 * journalEntrySize> chunk{};
    std::uint32_t number = 0;
    std::vector<std::uint8_t> payload;
    while (!scan.cutShort && size - at >= journalEntrySize) {
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>((size - at) / journalEntrySize, 64)) * journalEntrySize;
        file.readAt(at, std::span(chunk.data(), take));
        for (std::size_t off = 0; off < take; off += journalEntrySize, ++number) {
            const std::uint8_t* e = chunk.data() + off;
            const std::uint32_t index = getUint32(e);
            if (e[4] == kindReply) {
                // Its text runs past the entry: read it on its own, and go on after it.
                const std::size_t length = static_cast<std::size_t>(e[5]) | static_cast<std::size_t>(e[6]) << 8;
                const std::uint64_t textAt = at + off + journalEntrySize;
                const std::size_t need = replyPayloadSize(length);
                if (getUint32(e + 8) != entryCrc(e, number) || index >= rows || e[7] != 0 || length == 0 ||
                    length > maxReplyBytes || size - textAt < need) {
                    scan.cutShort = true;
                    break;
                }
                payload.resize(need);
                file.readAt(textAt, payload);
                if (getUint32(payload.data() + need - 4) != payloadCrc(payload, number)) {
                    scan.cutShort = true;
                    break;
                }
                scan.replies.push_back({static_cast<std::int32_t>(index),
                                        std::string(reinterpret_cast<const char*>(payload.data()), length)});
                ++number;
                take = static_cast<std::size_t>(textAt + need - at);
                break;
            }
            const bool mark = e[4] == kindMark && e[5] == 0;
            const bool valid = getUint32(e + 8) == entryCrc(e, number) && (index < rows || mark) && e[7] == 0 &&
                               e[6] <= 1 &&
                               ((e[4] == kindHandingOver && e[5] == 0) || (e[4] == kindOutcome && e[5] <= 2) ||
                                (e[4] == kindWaiting && e[5] == 0 && e[6] == 0) ||
                                (e[4] == kindStarting && e[5] == 0 && e[6] == 0) ||
                                (sentCopies && (e[4] == kindCopying || e[4] == kindCopied) && e[5] == 0 &&
                                 e[6] == 0) ||
                                mark);
            if (!valid) {
                scan.cutShort = true;
                break;
            }
            if (mark) {
                if (e[6] == 0) scan.liveMark = std::max(scan.liveMark, index);
                continue;
            }
            if (e[4] == kindCopying || e[4] == kindCopied) {
                // A copy is made only of a row the server took; a copied entry is final.
                if (scan.copy[index] != kindCopied) scan.copy[index] = e[4];
                continue;
            }
            if (e[4] == kindStarting) {
                // Only after its handing over, which it leaves as the row's state.
                if (scan.kind[index] == kindHandingOver) scan.started[index] = 1;
                continue;
            }
            if (e[4] == kindHandingOver) scan.started[index] = 0;
            scan.kind[index] = e[4];
            scan.status[index] = e[4] == kindOutcome ? e[5] : statusNotSent;
            scan.modes[index] = static_cast<std::int8_t>(e[6]);
        }
        at += take;
    }
    return scan;
}

// The grid block, read straight from the record. Its offset is the journal's own word until
// the checks at the end: it is bounded first.
std::vector<std::string> gridLines(const std::vector<std::uint8_t>& record, const TmailingHeader& header) {
    std::vector<std::string> l;
    if (header.gridOffset < 0 || static_cast<std::size_t>(header.gridOffset) > record.size()) return l;
    ByteCursor cursor{std::span(record).subspan(static_cast<std::size_t>(header.gridOffset))};
    for (std::int32_t n = 0; n < header.lineCount; ++n) {
        const std::optional<std::string_view> line = cursor.text();
        if (!line) break;
        l.emplace_back(*line);
    }
    return l;
}

// The recovery's counts of the rows the entries tell of, and the rows whose outcome is unknown.
void countRows(const EntryScan& scan, std::size_t rows, ReadJournal& out) {
    JournalRecovery& facts = out.facts;
    const std::vector<std::string> lines = gridLines(out.record, out.header);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::uint8_t kind = scan.kind[i];
        if (kind == kindOutcome) {
            ++facts.handled;
            if (scan.status[i] == statusSent) ++facts.sent;
            if (scan.status[i] == statusFailed) ++facts.failed;
            if (scan.status[i] == statusNotSent) ++facts.notSent;
            if (facts.sentCopies && scan.status[i] == statusSent && scan.modes[i] == 0 &&
                scan.copy[i] != kindCopied) {
                JournalRecovery::UnknownRow u;
                u.row = static_cast<int>(i) + 1;
                if (i + 1 < lines.size())
                    if (auto cell = cellAt(lines[i + 1], out.header.addressColumn)) u.address = std::string(*cell);
                if (out.sameBoot && scan.copy[i] == 0) {
                    facts.noSentCopy.push_back(std::move(u));
                } else {
                    u.reason = out.sameBoot ? copyProgramStopped : copySystemStopped;
                    facts.sentCopyUnknown.push_back(std::move(u));
                }
            }
        } else if (kind == kindWaiting) {
            ++facts.waiting;
        } else if (kind == kindHandingOver && scan.modes[i] == 0 && (!out.sameBoot || scan.started[i])) {
            // Test mode hands nothing over: only a live row can have been delivered. While the
            // system runs on, a row the connections never took went nowhere.
            JournalRecovery::UnknownRow u;
            u.row = static_cast<int>(i) + 1;
            if (i + 1 < lines.size())
                if (auto cell = cellAt(lines[i + 1], out.header.addressColumn)) u.address = std::string(*cell);
            u.reason = out.sameBoot ? unknownProgramStopped : unknownSystemStopped;
            out.unknown.push_back({static_cast<std::int32_t>(i), u.reason});
            facts.unknown.push_back(std::move(u));
        }
    }
}

} // namespace

ReadJournal readJournal(const ReadableFile& file, std::string_view bootIdentifier) {
    const std::uint64_t size = file.size();
    auto damaged = [](const std::string& what) -> FormatError {
        return FormatError("not a whole journal (" + what + ")");
    };
    std::array<std::uint8_t, journalHeaderSize> header{};
    if (size < journalHeaderSize) throw damaged("shorter than its header");
    file.readAt(0, header);
    if (std::memcmp(header.data(), journalMagic.data(), journalMagic.size()) != 0) throw damaged("no journal header");
    // Version 1 wrote no marks; its entries read the same.
    const std::uint32_t version = getUint32(header.data() + headerAt::version);
    if (version < 1 || version > journalVersion) throw damaged("version " + std::to_string(version) + " is unknown");
    if (version >= 5 && (getUint32(header.data() + headerAt::flags) & flagStartWait) != 0)
        throw damaged("it records a mailing waiting for its start time, which holds no rows");
    const std::uint64_t begunSize = getUint32(header.data() + headerAt::recordSize);
    const std::uint64_t extensionSize = version >= 5 ? getUint32(header.data() + headerAt::extensionSize) : 0;
    const std::int32_t dataRows = getInt32(header.data() + headerAt::dataRows);
    const bool startedInTestMode = (getUint32(header.data() + headerAt::flags) & flagTestMode) != 0;
    const bool sentCopies = version >= 6 && (getUint32(header.data() + headerAt::flags) & flagSentCopies) != 0;
    if (begunSize < static_cast<std::uint64_t>(mailingHeaderSize) || begunSize > size - journalHeaderSize)
        throw damaged("the mailing's record is cut short");
    if (dataRows < 0) throw damaged("a negative row count");
    // Every row has a line of at least its four-byte length in the record: a count beyond that
    // is not believed, whatever its check sum says, before anything is sized by it.
    if (static_cast<std::uint64_t>(dataRows) > begunSize / 4) throw damaged("more rows than its record holds");

    if (extensionSize > size - journalHeaderSize - begunSize) throw damaged("the journal's extension is cut short");

    ReadJournal out;
    out.begunSize = static_cast<std::size_t>(begunSize);
    out.record.resize(out.begunSize);
    file.readAt(journalHeaderSize, out.record);
    std::vector<std::uint8_t> extension(static_cast<std::size_t>(extensionSize));
    file.readAt(journalHeaderSize + begunSize, extension);
    const std::uint32_t check = version >= 5 ? headerCrc(header.data(), out.record, extension)
                                             : crc32(out.record, crc32(std::span(header.data(), headerAt::crc)));
    if (check != getUint32(header.data() + headerAt::crc))
        throw damaged("the mailing's record does not match its check sum");
    if (version >= 5) {
        // Checked by the sum above, so a shape that does not hold is no crash's doing.
        ByteCursor ext(extension);
        const std::optional<std::string_view> writtenOn = ext.text();
        std::optional<std::vector<JobField>> fields =
            writtenOn ? parseFields(std::span(extension).subspan(ext.position())) : std::nullopt;
        if (!fields) throw damaged("the journal's extension is not whole");
        out.fields = std::move(*fields);
        out.sameBoot = !writtenOn->empty() && *writtenOn == bootIdentifier;
    }
    out.header = decodeMailingHeader(std::span(out.record).first(static_cast<std::size_t>(mailingHeaderSize)));
    if (out.header.lineCount != dataRows + 1) throw damaged("the row count does not match the grid");
    // Room for one status byte per row was checked when the mailing began.
    if (out.record.size() + static_cast<std::uint64_t>(dataRows) > 0x7FFFFFFFu) throw damaged("too large");

    const auto rows = static_cast<std::size_t>(dataRows);
    const std::uint64_t entriesAt = journalHeaderSize + begunSize + extensionSize;
    EntryScan scan = scanEntries(file, entriesAt, rows, sentCopies);
    JournalRecovery& facts = out.facts;
    facts.sentCopies = sentCopies;
    facts.cutShort = scan.cutShort || (size - entriesAt) % journalEntrySize != 0;
    std::vector<std::uint8_t>& kind = scan.kind;
    std::vector<std::uint8_t>& status = scan.status;
    std::vector<std::int8_t>& modes = scan.modes;
    // Below a live mark, a row without an entry may have gone out just before the power went:
    // its entry was still on its way to the disk. A system that kept running kept every entry.
    if (!out.sameBoot)
        for (std::size_t i = 0; i < std::min<std::size_t>(rows, scan.liveMark); ++i)
            if (kind[i] == 0) {
                kind[i] = kindHandingOver;
                modes[i] = 0;
            }

    countRows(scan, rows, out);
    facts.started = out.header.started;
    facts.dataRows = dataRows;

    // Every row of the grid gets a status byte; the ones not known say "not sent".
    out.statuses.assign(status.begin(), status.end());
    // A row that failed again after going again keeps its last reply.
    std::vector<std::int32_t> lastReply(rows, -1);
    for (std::size_t i = 0; i < scan.replies.size(); ++i)
        lastReply[static_cast<std::size_t>(scan.replies[i].statusIndex)] = static_cast<std::int32_t>(i);
    // A reply is written just before its row's outcome: without the outcome it tells nothing final.
    for (std::size_t row = 0; row < rows; ++row)
        if (const std::int32_t i = lastReply[row]; i >= 0 && kind[row] == kindOutcome)
            out.replies.push_back(std::move(scan.replies[static_cast<std::size_t>(i)]));
    completeRecord(out.record, out.header, out.statuses, modes, startedInTestMode, out.replies, out.unknown,
                   out.fields);
    // Nothing reaches the log that the log's own reader would refuse.
    checkMailingHeader(out.header, 0, out.record.size());
    return out;
}

// ---- recovering -------------------------------------------------------------------------------

JournalRecovery recoverJournal(const std::string& journalPath, const std::string& logPath, TlogWriter& writer) {
    JournalRecovery r;
    r.journalPath = journalPath;
    r.logPath = logPath;
    std::unique_ptr<LockedFile> file;
    try {
        file = LockedFile::openForUpdate(journalPath);
    } catch (const FileError& e) {
        r.result = e.code() == ErrorCode::FileBusy ? JournalRecovery::Result::InUse : JournalRecovery::Result::Damaged;
        r.problem = e.what();
        return r;
    }
    // A mailing that never reached its start time sent nothing: there is nothing to log.
    try {
        if (const std::optional<StartWait> wait = readStartWait(*file)) {
            r.result = JournalRecovery::Result::NeverStarted;
            r.started = wait->startAt;
            r.dataRows = wait->dataRows;
            r.journalLeft = !LockedFile::removeHeld(std::move(file));
            return r;
        }
    } catch (const Error& e) {
        r.result = JournalRecovery::Result::Damaged;
        r.problem = e.what();
        return r;
    }
    ReadJournal read;
    try {
        read = readJournal(*file, currentBootIdentifier());
    } catch (const Error& e) {
        r.result = JournalRecovery::Result::Damaged;
        r.problem = e.what();
        return r;
    }
    const std::string journalPathKept = r.journalPath;
    r = std::move(read.facts);
    r.journalPath = journalPathKept;
    r.logPath = logPath;
    try {
        const auto appended = writer.appendRecovered(logPath, read.record, read.begunSize);
        r.result = appended == TlogWriter::RecoveredAppend::Appended ? JournalRecovery::Result::Recovered
                                                                     : JournalRecovery::Result::AlreadyLogged;
    } catch (const Error& e) {
        r.result = JournalRecovery::Result::NotAppended;
        r.problem = e.what();
        return r;
    }
    r.journalLeft = !LockedFile::removeHeld(std::move(file));
    return r;
}

std::vector<JournalRecovery> recoverJournalsBeside(const std::string& logPath, TlogWriter& writer) {
    std::vector<JournalRecovery> found;
    if (logPath.empty()) return found;
    for (const std::string& path : journalPathsBeside(logPath))
        if (LockedFile::exists(path)) found.push_back(recoverJournal(path, logPath, writer));
    return found;
}

bool recoveryFailed(const std::vector<JournalRecovery>& recoveries) {
    return std::any_of(recoveries.begin(), recoveries.end(), [](const JournalRecovery& r) {
        return r.result == JournalRecovery::Result::Damaged || r.result == JournalRecovery::Result::NotAppended ||
               r.journalLeft;
    });
}

bool rowsLeftOutOfLog(const std::vector<JournalRecovery>& recoveries) {
    return std::any_of(recoveries.begin(), recoveries.end(), [](const JournalRecovery& r) {
        return r.result == JournalRecovery::Result::NotAppended;
    });
}

namespace {

// "\n\r<heading>" and the first rows one a line, the count of the rest after them.
std::string rowList(const std::string& heading, const std::vector<JournalRecovery::UnknownRow>& rows) {
    std::string text = "\n\r" + heading;
    for (std::size_t i = 0; i < rows.size() && i < unknownRowsNamed; ++i)
        text += "\n\r   row " + std::to_string(rows[i].row) + ": " + rows[i].address;
    if (rows.size() > unknownRowsNamed) text += "\n\r   and " + std::to_string(rows.size() - unknownRowsNamed) + " more";
    return text;
}

} // namespace

std::string recoveryMessage(const std::vector<JournalRecovery>& recoveries) {
    std::string text;
    bool pasteHint = false;
    for (const JournalRecovery& r : recoveries) {
        using Result = JournalRecovery::Result;
        if (r.result == Result::InUse) continue;
        if (!text.empty()) text += "\n\r\n\r";
        switch (r.result) {
        case Result::Damaged:
            text += std::string("A mailing journal beside the log") + pathBreak + r.logPath + pathBreak +
                    "could not be read and was left as it is:" + pathBreak + r.journalPath + pathBreak + r.problem;
            continue;
        case Result::NotAppended:
            text += std::string("The mailing of an interrupted run could not be added to the log") + pathBreak +
                    r.logPath + pathBreak + r.problem +
                    "\n\rIts journal is kept and is tried again at the next start:" + pathBreak + r.journalPath;
            continue;
        case Result::NeverStarted:
            text += "A mailing set to start at " + dateTimeText(r.started) +
                    " never started: the program ended while it waited. Nothing was sent, and the log holds no "
                    "record of it.";
            if (r.journalLeft) text += std::string("\n\rIts journal could not be removed:") + pathBreak + r.journalPath;
            continue;
        default:
            break;
        }
        text += "A mailing of " + dateTimeText(r.started) + " was interrupted before it ended.\n\r";
        text += r.result == Result::AlreadyLogged ? "Its record was already in the log"
                                                  : "Its record has been added to the log";
        text += pathBreak + r.logPath + pathBreak;
        text += std::to_string(r.handled) + " of " + std::to_string(r.dataRows) + " rows were handled (" +
                std::to_string(r.sent) + " sent, " + std::to_string(r.failed) + " failed" +
                (r.notSent > 0 ? ", " + std::to_string(r.notSent) + " not sent" : std::string()) + ").";
        if (!r.unknown.empty()) {
            text += r.unknown.size() == 1
                        ? std::string("\n\rThe outcome of 1 row is unknown: its message may have been delivered. "
                                      "The log shows it as not sent:")
                        : "\n\rThe outcome of " + std::to_string(r.unknown.size()) +
                              " rows is unknown: their messages may have been delivered. The log shows them as not "
                              "sent:";
            for (std::size_t i = 0; i < r.unknown.size() && i < unknownRowsNamed; ++i)
                text += "\n\r   row " + std::to_string(r.unknown[i].row) + ": " + r.unknown[i].address;
            if (r.unknown.size() > unknownRowsNamed)
                text += "\n\r   and " + std::to_string(r.unknown.size() - unknownRowsNamed) + " more";
        }
        if (r.waiting > 0)
            text += r.waiting == 1 ? std::string("\n\r1 row was refused by the server for now and was waiting to be "
                                                 "tried again; it was not delivered.")
                                   : "\n\r" + std::to_string(r.waiting) +
                                         " rows were refused by the server for now and were waiting to be tried "
                                         "again; they were not delivered.";
        if (!r.noSentCopy.empty())
            text += rowList(r.noSentCopy.size() == 1 ? std::string("1 delivered row has no copy in Sent:")
                                                     : std::to_string(r.noSentCopy.size()) +
                                                           " delivered rows have no copy in Sent:",
                            r.noSentCopy);
        if (!r.sentCopyUnknown.empty())
            text += rowList(r.sentCopyUnknown.size() == 1
                                ? std::string("1 delivered row may or may not have its copy in Sent:")
                                : std::to_string(r.sentCopyUnknown.size()) +
                                      " delivered rows may or may not have their copy in Sent:",
                            r.sentCopyUnknown);
        if (!r.noSentCopy.empty() || !r.sentCopyUnknown.empty())
            text += "\n\rNo copy is made after the mailing: the messages' exact text is not kept.";
        if (r.cutShort) text += "\n\rThe journal ended in a damaged entry; the rows after it count as not sent.";
        if (r.journalLeft) text += std::string("\n\rThe journal could not be removed:") + pathBreak + r.journalPath;
        if (r.sent < r.dataRows) pasteHint = true;
    }
    if (pasteHint)
        text += "\n\r\n\rIn the log browser, \"Paste unsent rows\" on this mailing prepares the rows not sent for "
                "sending.";
    return text;
}

} // namespace quillory::log
