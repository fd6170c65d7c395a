// SPDX-License-Identifier: GPL-3.0-or-later
#include "log/log_writer.h"

#include "log/file_lock.h"
#include "log/log_reader.h"
#include "merge/mailing_grid.h"
#include "merge/user_message.h"
#include "text/code_page.h"
#include "text/error.h"
#include "text/path_text.h"

#include <algorithm>
#include <array>
#include <limits>
#include <thread>

namespace quillory::log {

using merge::pathBreak;
using text::samePath;

namespace {

constexpr std::uint64_t maxInt32 = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

[[noreturn]] void tooLarge() {
    throw Error("the mailing is too large to be logged (a log record holds at most 2 GB)", ErrorCode::TooLarge);
}

// The record's size as a 32-bit block offset or length.
std::int32_t position(const std::vector<std::uint8_t>& record) {
    if (record.size() > maxInt32) tooLarge();
    return static_cast<std::int32_t>(record.size());
}

class BusyScope final {
public:
    explicit BusyScope(int& depth) : m_depth(depth) { ++m_depth; }
    ~BusyScope() { --m_depth; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    int& m_depth;
};

std::string notLoggedText(const std::string& path, const std::string& reason) {
    return std::string("the mailing could not be logged in") + pathBreak + path + pathBreak + reason;
}

} // namespace

TlogWriter::TlogWriter(SavedLogHooks hooks, LogWriterObserver& observer, DateTimeClock clock,
                       std::shared_ptr<LogFileSystem> files)
    : m_hooks(std::move(hooks)), m_observer(observer), m_clock(std::move(clock)),
      m_files(files ? std::move(files) : std::make_shared<NativeLogFileSystem>()) {}

std::vector<std::uint8_t> TlogWriter::newFileHeader(std::int32_t count, std::int32_t newest) const {
    TlogFileHeader h;
    h.created = h.lastAppend = m_clock();
    h.mailingCount = count;
    h.newestMailingOffset = newest;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(fileHeaderSize));
    encodeFileHeader(h, bytes);
    return bytes;
}

void TlogWriter::createLogFile(const std::string& path) {
    const std::vector<std::uint8_t> header = newFileHeader(0, fileHeaderSize);
    const std::span<const std::uint8_t> pieces[] = {header};
    m_files->create(path, pieces, Existing::Replace);
}

void TlogWriter::refuseDamagedLog(const std::string& path) {
    std::unique_ptr<WritableFile> file;
    try {
        file = m_files->openForUpdate(path);
    } catch (const FileError& e) {
        // Held by the log browser: appending waits for it, and says so if it never comes free.
        if (e.code() != ErrorCode::FileBusy) throw;
        return;
    }
    IntactRecords intact;
    try {
        intact = readIntactRecords(*file);
    } catch (const FormatError&) {
        // A file whose header is no log's is the append's to report when the mailing ends, with
        // the record saved in a new log as it always was.
        return;
    }
    // Found only at the end, the damage would leave a whole mailing sent and unlogged.
    if (intact.damage) throw FormatError(damagedLogRefusalText(path, *intact.damage));
}

void TlogWriter::beginMailing(const std::string& path, const merge::Job& job, std::string_view templateText) {
    m_inProgress = false;
    // The record it kept is discarded with it.
    dropJournal(m_journal);
    m_record.clear();
    m_header = TmailingHeader{};
    m_logPath = path;
    {
        // An empty file holds no mailing: it is what a creation cut short left behind, and
        // left as it is no mailing could ever be added to it.
        const std::vector<std::uint8_t> header = newFileHeader(0, fileHeaderSize);
        const std::span<const std::uint8_t> pieces[] = {header};
        m_files->create(path, pieces, Existing::KeepUnlessEmpty);
    }
    refuseDamagedLog(path);
    m_startedInTestMode = job.testMode;
    m_fields = jobFields(job);

    const merge::GridTable& grid = job.mailingGrid;
    if (job.attachmentList.size() > maxInt32) tooLarge();
    m_header.started = m_clock();
    m_header.lineCount = grid.rowCount();
    m_header.columnCount = merge::dataColumnCount(grid);
    m_header.addressColumn = job.addressCol - merge::firstDataCol;
    m_header.attachmentCount = static_cast<std::int32_t>(job.attachmentList.size());
    const bool rowFiles = job.attachmentCol >= merge::firstDataCol && job.attachmentCol < job.mailingGrid.columnCount();
    m_header.rowAttachmentColumn = rowFiles ? job.attachmentCol - merge::firstDataCol + 1 : 0;

    m_record.assign(static_cast<std::size_t>(mailingHeaderSize), 0);
    std::size_t lineNumber = 0;
    merge::forEachGridLine(grid, '\t', [&](std::string_view line) {
        appendGridLine(m_record, line);
        // Growing a large record by doubling costs more than copying the grid itself; rows
        // tend to be alike, so the first data line tells roughly how much room all of them need.
        if (++lineNumber == 2) {
            const std::size_t perLine = line.size() + 4 + 1; // the line and its status byte
            m_record.reserve(m_record.size() + perLine * static_cast<std::size_t>(grid.rowCount()) * 9 / 8 + 4096);
        }
    });

    auto textBlock = [&](std::string_view text, std::int32_t& offset) {
        if (text.empty()) return;
        offset = position(m_record);
        appendStringBlock(m_record, text);
    };
    textBlock(templateText, m_header.templateOffset);
    textBlock(job.subject, m_header.subjectOffset);
    textBlock(job.fromName, m_header.senderNameOffset);
    textBlock(job.fromAddress, m_header.senderAddressOffset);
    if (!job.attachmentList.empty()) {
        m_header.attachmentsOffset = position(m_record);
        for (const auto& p : job.attachmentList)
            appendStringBlock(m_record, p);
    }
    // Leave room for a status byte per data row, so finishing can never overflow the record.
    if (m_record.size() + static_cast<std::uint64_t>(grid.rowCount()) > maxInt32) tooLarge();
    m_inProgress = true;
}

void completeRecord(std::vector<std::uint8_t>& record, TmailingHeader& header, std::span<const std::uint8_t> statuses,
                    std::span<const std::int8_t> rowModes, bool startedInTestMode,
                    std::span<const FailureReply> replies, std::span<const FailureReply> unknown,
                    std::span<const JobField> fields) {
    if (record.size() + statuses.size() > maxInt32) tooLarge();
    bool anyTest = false;
    bool anyLive = false;
    for (std::size_t i = 0; i < statuses.size() && i < rowModes.size(); ++i) {
        if (rowModes[i] > 0) anyTest = true;
        if (rowModes[i] == 0) anyLive = true;
    }
    // A mailing stopped before its first row keeps the mode it started in.
    header.testFlag = !anyLive && (anyTest || startedInTestMode) ? 1 : 0;
    header.statusCount = static_cast<std::int32_t>(statuses.size());
    header.statusOffset = position(record);
    record.insert(record.end(), statuses.begin(), statuses.end());
    if (anyTest && anyLive) {
        // The mailing counts as a real one, so a row that test mode handled must not read as sent.
        std::uint8_t* status = record.data() + header.statusOffset;
        for (std::size_t i = 0; i < statuses.size() && i < rowModes.size(); ++i)
            if (rowModes[i] > 0 && status[i] == statusSent) status[i] = statusNotSent;
    }
    std::vector<FailureReply> kept;
    for (const FailureReply& r : replies)
        if (r.statusIndex >= 0 && static_cast<std::size_t>(r.statusIndex) < statuses.size() &&
            (statuses[static_cast<std::size_t>(r.statusIndex)] == statusFailed ||
             statuses[static_cast<std::size_t>(r.statusIndex)] == statusNotSent))
            kept.push_back(r);
    const auto byRow = [](const FailureReply& a, const FailureReply& b) { return a.statusIndex < b.statusIndex; };
    std::sort(kept.begin(), kept.end(), byRow);
    // Only a live row stored as not sent can have been delivered without the log knowing.
    std::vector<FailureReply> keptUnknown;
    for (const FailureReply& r : unknown)
        if (r.statusIndex >= 0 && static_cast<std::size_t>(r.statusIndex) < statuses.size() &&
            record[static_cast<std::size_t>(header.statusOffset + r.statusIndex)] == statusNotSent &&
            static_cast<std::size_t>(r.statusIndex) < rowModes.size() &&
            rowModes[static_cast<std::size_t>(r.statusIndex)] == 0)
            keptUnknown.push_back(r);
    std::sort(keptUnknown.begin(), keptUnknown.end(), byRow);
    if (record.size() + noteBlocksSize(kept, keptUnknown, fields) > maxInt32) tooLarge();
    appendNoteBlocks(record, kept, keptUnknown, fields);
    header.recordLength = position(record);
    encodeMailingHeader(header, std::span(record).first(static_cast<std::size_t>(mailingHeaderSize)));
}

std::vector<JobField> jobFields(const merge::Job& job) {
    std::vector<JobField> fields;
    if (!job.replyTo.empty()) fields.push_back({std::string(fieldReplyTo), job.replyTo});
    if (!job.unsubscribe.empty()) fields.push_back({std::string(fieldUnsubscribe), job.unsubscribe});
    const bool rowFiles = job.attachmentCol >= merge::firstDataCol && job.attachmentCol < job.mailingGrid.columnCount();
    if (rowFiles && !job.gridFileName.empty()) fields.push_back({std::string(fieldGridFile), job.gridFileName});
    for (const auto& [name, column] : {std::pair{fieldCcColumn, job.ccCol}, std::pair{fieldBccColumn, job.bccCol}})
        if (column >= merge::firstDataCol && column < job.mailingGrid.columnCount())
            fields.push_back({std::string(name), std::string(job.mailingGrid.cell(column, 0))});
    // The log may be read later under another page, on this desk or another.
    if (const text::CodePage& page = text::CodePage::current(); !page.isUtf8())
        fields.push_back({std::string(fieldCodePage), std::to_string(page.number())});
    return fields;
}

bool TlogWriter::finishMailing(const std::vector<std::uint8_t>& resultList, const std::vector<bool>& testRows,
                               std::span<const FailureReply> replies, std::span<const FailureReply> unknown) {
    if (!m_inProgress) return false;
    m_inProgress = false;
    const BusyScope busy(m_busy);
    std::vector<std::int8_t> modes(resultList.size());
    for (std::size_t i = 0; i < resultList.size(); ++i)
        modes[i] = (i < testRows.size() ? testRows[i] : m_startedInTestMode) ? 1 : 0;
    completeRecord(m_record, m_header, resultList, modes, m_startedInTestMode, replies, unknown, m_fields);

    KeptRecord current;
    current.path = m_logPath;
    current.bytes = std::move(m_record);
    m_record.clear();
    current.journal = std::move(m_journal);
    if (current.journal) {
        // Until the record is in the log, the journal on the disk is all there is of it.
        try {
            current.journal->sync();
        } catch (const Error& e) {
            journalFailed(e);
            dropJournal(current.journal);
        }
    }

    const Deadline deadline = std::chrono::steady_clock::now() + m_lockWait;
    // Records kept from earlier mailings go first, so each log keeps the order the mailings ran in.
    auto [failures, saved] = appendKept(deadline);
    const auto blocker =
        std::find_if(failures.begin(), failures.end(), [&](const auto& f) { return samePath(f.first, current.path); });
    bool savedNow = false;
    if (blocker != failures.end()) {
        current.reason = blocker->second;
    } else {
        try {
            append(current, current.path, deadline);
            dropJournal(current.journal);
            noteSaved(current.path);
            saved = savedNow = true;
        } catch (const Error& e) {
            current.reason = failureReason(e, current.path);
            failures.emplace_back(current.path, current.reason);
        }
    }
    if (savedNow) {
        // The buffer keeps its room for the next mailing.
        m_record = std::move(current.bytes);
        m_record.clear();
    } else {
        m_kept.push_back(std::move(current));
    }

    if (saved && confirmSaved()) m_observer.info("", logSavedText);
    for (const auto& [path, reason] : failures)
        m_observer.error("Error", notLoggedText(path, reason) +
                                      "\n\rThe record is kept: it is added to the log as soon as the file can be "
                                      "written, or saved in a new log file when the program ends.");
    return savedNow;
}

void TlogWriter::setLogHeldHere(std::string path, std::string holder) {
    m_heldPath = std::move(path);
    m_holder = std::move(holder);
}

std::string TlogWriter::failureReason(const Error& e, const std::string& path) const {
    // The lock alone cannot tell who holds the log; when it is this program, the user can let
    // it go at once.
    if (e.code() == ErrorCode::FileBusy && !m_heldPath.empty() && samePath(path, m_heldPath))
        return "the log file is open in this program's " + m_holder + "; the record goes in when the " + m_holder +
               " closes it";
    return e.what();
}

std::size_t TlogWriter::retryKeptRecords() {
    if (m_kept.empty() || m_busy > 0) return m_kept.size();
    const BusyScope busy(m_busy);
    if (appendKept(std::chrono::steady_clock::now()).saved && confirmSaved()) m_observer.info("", logSavedText);
    return m_kept.size();
}

TlogWriter::KeptOutcome TlogWriter::appendKept(Deadline deadline) {
    std::vector<std::pair<std::string, std::string>> failed;
    bool saved = false;
    for (auto it = m_kept.begin(); it != m_kept.end();) {
        // A later record must not overtake an earlier one kept for the same log.
        const bool blocked =
            std::any_of(failed.begin(), failed.end(), [&](const auto& f) { return samePath(f.first, it->path); });
        if (blocked) {
            ++it;
            continue;
        }
        try {
            append(*it, it->path, deadline);
            dropJournal(it->journal);
            noteSaved(it->path);
            saved = true;
            it = m_kept.erase(it);
        } catch (const Error& e) {
            it->reason = failureReason(e, it->path);
            failed.emplace_back(it->path, it->reason);
            ++it;
        }
    }
    return {std::move(failed), saved};
}

std::unique_ptr<WritableFile> TlogWriter::openForUpdate(const std::string& path, Deadline deadline) {
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        try {
            return m_files->openForUpdate(path);
        } catch (const FileError& e) {
            const auto now = std::chrono::steady_clock::now();
            if (e.code() != ErrorCode::FileBusy || now >= deadline) throw;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }
}

void TlogWriter::append(KeptRecord& kept, const std::string& path, Deadline deadline) {
    auto file = openForUpdate(path, deadline);
    if (file->size() == 0) {
        // An empty file in the log's place becomes a new log, as at the start of a mailing.
        file.reset();
        const std::vector<std::uint8_t> header = newFileHeader(0, fileHeaderSize);
        const std::span<const std::uint8_t> pieces[] = {header};
        m_files->create(path, pieces, Existing::KeepUnlessEmpty);
        file = openForUpdate(path, deadline);
    }
    const std::int32_t count = RecordWalk(*file).fileHeader().mailingCount;

    std::array<std::uint8_t, fileHeaderSize> header{};
    file->readAt(0, header);
    auto writeHeader = [&](std::int32_t newCount, std::uint64_t newest) {
        // Only the three changing fields are touched, so bytes this program does not
        // interpret stay as they were.
        putInt32(header.data() + fileHeaderAt::mailingCount, newCount);
        putInt32(header.data() + fileHeaderAt::newestMailing, static_cast<std::int32_t>(newest));
        putDouble(header.data() + fileHeaderAt::lastAppend, m_clock());
        file->writeAt(0, header);
        file->flush();
    };

    if (kept.mayBeInFile) {
        // An earlier attempt failed while updating the header; if that update landed, the
        // record is counted already and only the header needs finishing.
        RecordWalk walk(*file);
        MailingRecordRef r;
        while (walk.next(r)) {
            if (r.offset != kept.writtenAt || r.end() - r.offset != kept.bytes.size()) continue;
            std::vector<std::uint8_t> there(kept.bytes.size());
            file->readAt(r.offset, there);
            if (there != kept.bytes) continue;
            if (r.number == count) writeHeader(count, r.offset);
            return;
        }
    }

    const std::uint64_t end = RecordWalk(*file).endOfRecords();
    if (count == std::numeric_limits<std::int32_t>::max() || end > maxInt32 || kept.bytes.size() > maxInt32 - end)
        throw Error("the log file is full (a log file holds at most 2 GB)", ErrorCode::TooLarge);

    // Record first, header last: until the header counts the record, readers stop before it,
    // and whatever an interrupted append left behind is overwritten by the next one.
    if (file->size() > end) file->truncate(end);
    file->writeAt(end, kept.bytes);
    file->flush();
    kept.mayBeInFile = true;
    kept.writtenAt = end;
    writeHeader(count + 1, end);
}

void TlogWriter::startJournal() {
    dropJournal(m_journal);
    if (!m_inProgress || !m_journalling) return;
    // The header as it stands, its status fields still empty; finishing writes it again.
    encodeMailingHeader(m_header, std::span(m_record).first(static_cast<std::size_t>(mailingHeaderSize)));
    try {
        m_journal = MailingJournal::create(m_logPath, m_record, m_header.lineCount > 0 ? m_header.lineCount - 1 : 0,
                                           m_startedInTestMode, m_files, m_journalClock, m_fields,
                                           m_journalSentCopies);
    } catch (const Error& e) {
        journalFailed(e);
    }
}

void TlogWriter::journalHandingOver(std::size_t index, bool testMode) {
    if (!m_journal) return;
    try {
        m_journal->handingOver(static_cast<std::uint32_t>(index), testMode);
    } catch (const Error& e) {
        journalFailed(e);
        dropJournal(m_journal);
    }
}

void TlogWriter::journalOutcome(std::size_t index, std::uint8_t status, bool testMode, std::string_view reply) {
    if (!m_journal) return;
    try {
        m_journal->outcome(static_cast<std::uint32_t>(index), status, testMode, reply);
    } catch (const Error& e) {
        journalFailed(e);
        dropJournal(m_journal);
    }
}

void TlogWriter::journalWaiting(std::size_t index) {
    if (!m_journal) return;
    try {
        m_journal->waiting(static_cast<std::uint32_t>(index));
    } catch (const Error& e) {
        journalFailed(e);
        dropJournal(m_journal);
    }
}

void TlogWriter::journalHandingOverAgain(std::size_t index) {
    if (!m_journal) return;
    try {
        m_journal->handingOverAgain(static_cast<std::uint32_t>(index));
    } catch (const Error& e) {
        journalFailed(e);
        dropJournal(m_journal);
    }
}

void TlogWriter::journalStarting(std::size_t index) {
    // The journal is made before the first row goes and dropped only on the job's thread after
    // its last one, so the connections' threads find it in place. A failure is the next entry's
    // on the job's thread to report.
    const std::lock_guard lock(m_startingMutex);
    if (m_journal) m_journal->starting(static_cast<std::uint32_t>(index));
}

void TlogWriter::journalSentCopy(std::size_t index, bool done) {
    const std::lock_guard lock(m_startingMutex);
    if (!m_journal) return;
    try {
        if (done)
            m_journal->copiedToSent(static_cast<std::uint32_t>(index));
        else
            m_journal->copyingToSent(static_cast<std::uint32_t>(index));
    } catch (const Error&) {
        // The copy goes all the same: the user asked for it, and only a crash needs the entry.
    }
}

void TlogWriter::journalFailed(const std::exception& e) {
    m_observer.error("Error", std::string("the journal of this mailing could not be written\n\r") + e.what() +
                                  "\n\rThe mailing goes on and is logged when it ends, but not if the program "
                                  "stops before that.");
}

bool TlogWriter::leaveToJournal() {
    if (!m_inProgress || !m_journal) return false;
    try {
        m_journal->sync();
    } catch (const Error&) {
        // What was written stays: a program killed now would leave the same.
    }
    m_journal.reset();
    m_inProgress = false;
    return true;
}

void TlogWriter::dropJournal(std::unique_ptr<MailingJournal>& journal) {
    // A journal that holds rows no longer true must not outlive them: recovered, it would say
    // rows it never heard of were not sent. One that cannot be removed stays for the user to see.
    // The mailing's connections may be noting a row in it at this moment.
    const std::lock_guard lock(m_startingMutex);
    if (journal) journal->remove();
    journal.reset();
}

TlogWriter::RecoveredAppend
TlogWriter::appendRecovered(const std::string& path, const std::vector<std::uint8_t>& record, std::size_t begunSize) {
    const BusyScope busy(m_busy);
    if (record.size() < static_cast<std::size_t>(mailingHeaderSize) || begunSize > record.size())
        throw FormatError("damaged mailing record (shorter than its header)");
    const Deadline deadline = std::chrono::steady_clock::now() + m_lockWait;
    if (!m_files->exists(path)) {
        const std::vector<std::uint8_t> header = newFileHeader(0, fileHeaderSize);
        const std::span<const std::uint8_t> pieces[] = {header};
        m_files->create(path, pieces, Existing::KeepUnlessEmpty);
    }
    const TmailingHeader wanted =
        decodeMailingHeader(std::span(record).first(static_cast<std::size_t>(mailingHeaderSize)));
    {
        auto file = openForUpdate(path, deadline);
        if (file->size() > 0) {
            RecordWalk walk(*file);
            MailingRecordRef r;
            std::vector<std::uint8_t> there;
            while (walk.next(r)) {
                TmailingHeader h = r.header;
                if (h.started != wanted.started || static_cast<std::size_t>(h.statusOffset) != begunSize) continue;
                // Only the fields the end of the mailing fills in may differ.
                h.recordLength = wanted.recordLength;
                h.statusCount = wanted.statusCount;
                h.testFlag = wanted.testFlag;
                if (!(h == wanted)) continue;
                there.resize(begunSize - static_cast<std::size_t>(mailingHeaderSize));
                file->readAt(r.offset + static_cast<std::uint64_t>(mailingHeaderSize), there);
                if (std::equal(there.begin(), there.end(), record.begin() + mailingHeaderSize))
                    return RecoveredAppend::AlreadyInLog;
            }
        }
    }
    KeptRecord recovered;
    recovered.path = path;
    recovered.bytes = record;
    append(recovered, path, deadline);
    return RecoveredAppend::Appended;
}

void TlogWriter::noteSaved(const std::string& path) {
    if (m_hooks.savedTo) m_hooks.savedTo(path);
}

std::string TlogWriter::recoveryPath(const std::string& path) const {
    std::string stem = path;
    if (stem.size() >= 4 && samePath(stem.substr(stem.size() - 4), ".log")) stem.resize(stem.size() - 4);
    for (int n = 1;; ++n) {
        std::string candidate = stem + "-recovered" + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".log";
        if (!m_files->exists(candidate)) return candidate;
    }
}

std::string TlogWriter::saveInNewLog(const std::string& path) {
    std::vector<std::span<const std::uint8_t>> pieces(1);
    std::uint64_t end = static_cast<std::uint64_t>(fileHeaderSize);
    std::uint64_t newest = end;
    std::int32_t count = 0;
    for (const KeptRecord& k : m_kept) {
        if (!samePath(k.path, path)) continue;
        newest = end;
        end += k.bytes.size();
        ++count;
        pieces.emplace_back(k.bytes);
    }
    if (end > maxInt32) throw Error("the log file is full (a log file holds at most 2 GB)", ErrorCode::TooLarge);
    const std::vector<std::uint8_t> header = newFileHeader(count, static_cast<std::int32_t>(newest));
    pieces[0] = header;
    for (int tries = 1;; ++tries) {
        std::string newPath = recoveryPath(path);
        // The file appears whole or not at all: a disk that fills up leaves no empty log behind.
        if (m_files->create(newPath, pieces, Existing::KeepUnlessEmpty)) return newPath;
        // Only another program taking each free name first gets here.
        if (tries == 16) throw FileError("no free name for a new log file beside " + path, ErrorCode::FileUnwritable);
    }
}

std::size_t TlogWriter::saveKeptRecordsAtExit() {
    const BusyScope busy(m_busy);
    if (appendKept(std::chrono::steady_clock::now()).saved && confirmSaved()) m_observer.info("", logSavedText);
    const std::size_t missed = m_kept.size();
    while (!m_kept.empty()) {
        const std::string path = m_kept.front().path;
        const std::string reason = m_kept.front().reason;
        try {
            const std::string newPath = saveInNewLog(path);
            for (KeptRecord& k : m_kept)
                if (samePath(k.path, path)) dropJournal(k.journal);
            if (m_hooks.savedInNewLog) m_hooks.savedInNewLog(newPath);
            m_observer.error("Error", notLoggedText(path, reason) + "\n\rIt was saved in the new log file" + pathBreak +
                                          newPath);
        } catch (const Error& e) {
            std::string journals;
            bool allJournalled = true;
            for (const KeptRecord& k : m_kept) {
                if (!samePath(k.path, path)) continue;
                if (k.journal)
                    journals += pathBreak + k.journal->path();
                else
                    allJournalled = false;
            }
            m_observer.error("Error",
                             notLoggedText(path, reason) + "\n\rnor in a new log file beside it\n\r" + e.what() +
                                 (allJournalled ? "\n\rIts journal keeps it, and it is added to the log at the next "
                                                  "start:" +
                                                      journals
                                                : "\n\rThe record of the mailing is lost."));
        }
        // Saved or not, nothing more can be done for this log's records before the program ends;
        // a record that is lost here keeps its journal, and the next start adds it to the log.
        std::erase_if(m_kept, [&](const KeptRecord& k) { return samePath(k.path, path); });
    }
    return missed;
}

} // namespace quillory::log
