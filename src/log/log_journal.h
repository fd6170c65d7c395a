// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The journal of a mailing in progress, kept beside its log until the record reaches the log.
// A mailing is logged only when it ends; if the program dies before that, the journal still
// says which rows were handled, which were on their way to the server and which were never
// reached, and the next start adds the mailing's record to the log from it.
//
// Layout, little-endian:
//   header (32 bytes): "QJOURNAL", version, flags (1: started in test mode), size of the
//     begun record, data rows, CRC-32 of the header's first 24 bytes, its last 4, the begun
//     record and the extension, size of the extension
//   the begun record: the mailing record without its status block, as the log will hold it
//   the extension: the system's boot identifier (a 32-bit length, the text), then the job's
//     fields as the record's field block holds them
//   entries (12 bytes each): row index, kind ('H' handing over, 'O' outcome, 'M' mark, 'W'
//     waiting, 'R' reply, 'S' starting: the row's message goes to the server now), status,
//     flags (1: test mode), zero, CRC-32 of the first 8 bytes and the entry's number
//   a reply entry holds the text's length (16 bits) in place of status and flags, and is
//     followed by the text, zeros up to a whole number of entries less four bytes, and a CRC-32
//     of text and zeros and the entry's number: the server's final reply to a failed row (or to
//     one its daily limit kept back), written just before the row's outcome
// Entries go to the system as rows are handled, so a killed process loses none that matters: a
// row's handing over is held and written with the next entry that must be there (the row's
// starting entry, an outcome, a mark), several rows' entries in one write; a cut-off or damaged
// entry ends what recovery reads.
// A machine that loses its power keeps only what reached the disk, so no row is handed over
// before a mark covering it is on the disk: a mark entry's index says "rows below it may be
// handed over". Marks run ahead of the rows by a batch that grows with the sending rate, so the
// disk is waited for a few times a second at most. Recovery takes a live row below the last
// mark without an outcome as one that may have been delivered. Version 1 had no marks.
// A live row the server refused for now gets a waiting entry: it was not delivered, and until it
// is handed over again (an 'H' entry on the disk before it goes) recovery logs it as not sent.
// Version 2 had no waiting entries, version 3 no reply entries, version 4 no extension (its last
// header field was zero and the check sum covered the first 24 bytes and the begun record).
// A starting entry goes to the system (not waited for) as a connection takes the row, before its
// message reaches the server, and a program that dies loses nothing it wrote: while the system
// that wrote the journal still runs, recovery trusts the entries and takes only rows started
// without an outcome as unknown. After a restart (another boot identifier, or none known) the
// marks decide, as above.
//
// A mailing set to start later keeps a journal of its own while it waits, under the same names:
// the header as above with flags 2, no begun record (size 0), the grid's data rows, and as its
// extension the boot identifier, the start time (a 64-bit float, days since 30 December 1899,
// local time) and the subject (a 32-bit length, the text); no entries. Nothing has been sent
// then, so recovery adds nothing to the log: it removes the journal and says that the mailing
// never started. (A program of version 5 before such journals finds no record in it and leaves it
// in place as damaged, which is safe.) At its start time the mailing removes it before its own
// journal is written.
//
// Version 6 is written only by a mailing that puts a copy of each delivered row in the mailbox's
// Sent folder (flags 4); every other journal stays version 5, readable by the programs before it.
// Its extra entries: 'A' (the row's copy goes to the mailbox now: written to the system before the
// copy leaves) and 'C' (the mailbox holds the copy), status and flags zero. Recovery never sends a
// copy itself, since the message's exact bytes (its date, its boundaries) cannot be made again:
// it tells which delivered rows have no copy, and which may have one. While the system that wrote
// the journal still runs, a delivered row without 'A' has none and one with 'A' but no 'C' may
// have one; after a restart every delivered row without 'C' may have one.

#include "log/file_lock.h"
#include "log/log_file.h"
#include "log/log_format.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quillory::log {

class TlogWriter;

inline constexpr std::string_view journalMagic = "QJOURNAL";
inline constexpr std::uint32_t journalVersion = 6;
// What a journal without Sent copies is written as, so that the programs before them read it.
inline constexpr std::uint32_t journalVersionWithoutCopies = 5;
inline constexpr std::size_t journalHeaderSize = 32;
inline constexpr std::size_t journalEntrySize = 12;
// Mailings to one log at the same time each need a journal name of their own.
inline constexpr int journalNames = 8;

// "<log>.pending", then "<log>.pending-2" and so on: every name a journal of that log may have.
std::vector<std::string> journalPathsBeside(const std::string& logPath);

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// The journal as the sending program writes it. Writes go straight to the system; the disk is
// waited for before a row outside the durable mark is handed over, and otherwise asked to catch
// up at most once per syncInterval, and at the end. Those waits happen on a thread of the
// journal's own, which also makes the next mark durable while the rows before it go out, so a
// slow disk seldom holds up the thread that records the rows.
class MailingJournal final {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds syncInterval{1000};
    // Rows a mark covers: the first, and the most. A batch used up in less than batchFast grows,
    // one that lasted more than batchSlow shrinks.
    static constexpr std::uint32_t firstBatch = 4;
    static constexpr std::uint32_t maxBatch = 1024;
    static constexpr std::chrono::milliseconds batchFast{150};
    static constexpr std::chrono::milliseconds batchSlow{600};

    ~MailingJournal();
    MailingJournal(const MailingJournal&) = delete;
    MailingJournal& operator=(const MailingJournal&) = delete;

    // Creates a journal under the first free name beside the log, holding the begun record,
    // and waits until it is on the disk. Throws Error.
    // The file's name is on the disk too. `fields` are the job's fields the record keeps.
    static std::unique_ptr<MailingJournal> create(const std::string& logPath, std::span<const std::uint8_t> begunRecord,
                                                  std::int32_t dataRows, bool startedInTestMode,
                                                  std::shared_ptr<LogFileSystem> files = nullptr,
                                                  Clock clock = &std::chrono::steady_clock::now,
                                                  std::span<const JobField> fields = {}, bool sentCopies = false);

    // Throw FileError, also for a wait for the disk that failed since; the journal is then of
    // no further use. handingOver returns once a mark covering the row is on the disk.
    void handingOver(std::uint32_t index, bool testMode);
    // A live row's `reply` (why it failed, or why the server kept it from going) is kept with it,
    // cut as the log cuts it.
    void outcome(std::uint32_t index, std::uint8_t status, bool testMode, std::string_view reply = {});
    // A live row refused for now: not delivered, waiting to go again.
    void waiting(std::uint32_t index);
    // The waiting row goes again: returns once its entry is on the disk.
    void handingOverAgain(std::uint32_t index);
    // On any thread: the row handed over is going to the server now.
    void starting(std::uint32_t index);
    // On any thread, for a journal made with sentCopies: the delivered row's copy goes to the Sent
    // folder now (on return it is with the system, before the copy leaves), and the folder has it.
    void copyingToSent(std::uint32_t index);
    void copiedToSent(std::uint32_t index);
    // Waits until everything written is on the disk. Throws FileError.
    void sync();
    // Removes the file: the record it kept is safe elsewhere. False when it could not be removed.
    bool remove();

    const std::string& path() const { return m_path; }
    // Completed waits for the disk, for the benchmark's figures.
    std::uint64_t syncCount() const;

private:
    MailingJournal(std::shared_ptr<LogFileSystem> files, std::unique_ptr<WritableFile> file, std::string path,
                   std::uint64_t size, Clock clock);
    // `write`: goes to the system now, with the entries held before it; otherwise held until then.
    void entry(std::uint32_t index, std::uint8_t kind, std::uint8_t status, bool testMode, bool write);
    void appendEntry(std::uint32_t index, std::uint8_t kind, std::uint8_t status, bool testMode, bool write);
    // Under m_writeMutex.
    void writeHeld();
    void appendReply(std::uint32_t index, std::string_view reply);
    // Under m_mutex: writes the next mark from `index` on and hands it to the syncing thread.
    void writeMark(std::uint32_t index, bool testMode);
    void startSyncer();
    void syncLoop();
    void stopSyncing();

    std::shared_ptr<LogFileSystem> m_files;
    std::unique_ptr<WritableFile> m_file;
    std::string m_path;
    std::mutex m_writeMutex; // the entries' writes: the connections' threads write starting entries
    std::uint64_t m_size = 0;         // written to the system
    std::vector<std::uint8_t> m_held; // entries after m_size, not written yet
    std::uint32_t m_entries = 0;
    Clock m_clock;
    std::atomic<bool> m_dirty{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_markDone;
    bool m_stop = false;                // under m_mutex
    std::exception_ptr m_syncFailure;   // under m_mutex
    // Marks, under m_mutex: rows below m_durableMark may be handed over (in test mode only,
    // unless m_durableLive); m_pendingMark is written and waits for the disk.
    std::uint32_t m_durableMark = 0;
    bool m_durableLive = false;
    bool m_markPending = false;
    std::uint32_t m_pendingMark = 0;
    bool m_pendingLive = false;
    std::uint32_t m_batch = firstBatch;
    std::optional<std::chrono::steady_clock::time_point> m_lastMarkAt;
    std::uint64_t m_syncs = 0;
    std::thread m_syncer;
};

// The journal of a mailing that waits for its start time. The file is held (a recovery by another
// program finds it in use) and goes when the object does.
class StartWaitJournal final {
public:
    ~StartWaitJournal();
    StartWaitJournal(const StartWaitJournal&) = delete;
    StartWaitJournal& operator=(const StartWaitJournal&) = delete;

    // Creates it under the first free journal name beside the log and waits until it is on the
    // disk. Throws Error.
    static std::unique_ptr<StartWaitJournal> create(const std::string& logPath, double startAt, std::int32_t dataRows,
                                                    std::string_view subject,
                                                    std::shared_ptr<LogFileSystem> files = nullptr);
    // False when the file could not be removed.
    bool remove();
    const std::string& path() const { return m_path; }

private:
    StartWaitJournal(std::shared_ptr<LogFileSystem> files, std::unique_ptr<WritableFile> file, std::string path);
    std::shared_ptr<LogFileSystem> m_files;
    std::unique_ptr<WritableFile> m_file;
    std::string m_path;
};

struct StartWait {
    double startAt = 0;
    std::int32_t dataRows = 0;
    std::string subject;
};
// The wait a journal records; nothing when it is the journal of a mailing that started. Throws
// FormatError when the file says it records a wait but is not whole.
std::optional<StartWait> readStartWait(const ReadableFile& file);

// What one journal found beside a log became.
struct JournalRecovery {
    enum class Result {
        Recovered,     // its record was added to the log and the journal removed
        AlreadyLogged, // the log held the record already (the end was cut short after the append)
        InUse,         // a mailing that is still running holds it: left alone
        Damaged,       // not a journal, or its beginning is damaged: left in place
        NotAppended,   // whole, but the log could not take the record: left in place
        NeverStarted,  // a mailing that waited for its start time and sent nothing: removed
    };
    Result result = Result::Damaged;
    std::string journalPath;
    std::string logPath;
    std::string problem; // Damaged, NotAppended: why

    // Recovered and AlreadyLogged (NeverStarted: the start time it waited for, its rows):
    double started = 0;
    std::int32_t dataRows = 0;
    int handled = 0; // rows with a known outcome
    int sent = 0;    // of these, handed to the server (or passed in test mode)
    int failed = 0;
    int notSent = 0; // left out by the run (on the do-not-mail list, mailed already)
    int waiting = 0; // refused for now and waiting to go again: not sent
    struct UnknownRow {
        int row = 0;         // 1 for the first data row
        std::string address; // the address cell
        std::string reason;  // why its outcome is unknown
    };
    // Rows that were on their way to the server: they may have been delivered.
    std::vector<UnknownRow> unknown;
    // The mailing put a copy of each delivered row in the mailbox's Sent folder; of the delivered
    // rows, those whose copy never went and those whose copy may or may not have arrived.
    bool sentCopies = false;
    std::vector<UnknownRow> noSentCopy;
    std::vector<UnknownRow> sentCopyUnknown;
    bool cutShort = false;    // the journal ended in a damaged or cut-off entry
    bool journalLeft = false; // the record is safe but the journal could not be removed
};

// A journal read into a record: the statuses it holds, rows not reached and rows whose outcome
// is unknown as 0. Throws FormatError when the file is not a whole journal up to its entries.
// Why a row's outcome is unknown after recovery: the program stopped on a system that still
// runs (the journal's entries are whole), or the system itself stopped.
inline constexpr std::string_view unknownProgramStopped = "the program stopped while the server had the message";
inline constexpr std::string_view unknownSystemStopped =
    "the computer stopped while the message was on its way to the server: it may have been delivered";
inline constexpr std::string_view copyProgramStopped = "the program stopped while its copy was on its way to Sent";
inline constexpr std::string_view copySystemStopped = "the computer stopped before the copy was known to be in Sent";

struct ReadJournal {
    std::vector<std::uint8_t> record; // completed, status block included
    std::vector<std::uint8_t> statuses; // per data row, as the completed record says
    std::vector<FailureReply> replies;  // the server's, as the completed record keeps them
    std::vector<FailureReply> unknown;  // of the rows whose outcome is unknown, why
    std::vector<JobField> fields;
    bool sameBoot = false; // written since the system last started: its entries are whole
    TmailingHeader header;
    std::size_t begunSize = 0;
    JournalRecovery facts;
};
// `bootIdentifier`: the system's start now (LogFileSystem::bootIdentifier); empty when unknown.
ReadJournal readJournal(const ReadableFile& file, std::string_view bootIdentifier = {});

// Recovers the journal at `journalPath` into the log at `logPath` through the writer's checked
// append. Never throws for what it finds in the journal; a log that cannot be written leaves
// the journal as it was.
JournalRecovery recoverJournal(const std::string& journalPath, const std::string& logPath, TlogWriter& writer);
// Every journal beside the log; nothing when there is none.
std::vector<JournalRecovery> recoverJournalsBeside(const std::string& logPath, TlogWriter& writer);

// The one message that tells the user what became of the journals (those in use are left out);
// empty when there is nothing to tell. Dates are YYYY-MM-DD HH:MM.
std::string recoveryMessage(const std::vector<JournalRecovery>& recoveries);
// Whether any of them calls for an error box rather than information.
bool recoveryFailed(const std::vector<JournalRecovery>& recoveries);
// Whether a whole journal's rows stay out of the log (the log could not take its record): a
// mailing to that log now could not tell which of them were mailed already. A journal that cannot
// be read at all is reported but holds nothing the program could use.
bool rowsLeftOutOfLog(const std::vector<JournalRecovery>& recoveries);

} // namespace quillory::log
