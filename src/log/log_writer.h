// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Records each mailing in a mailing log: the Job is copied into an in-memory record when the
// mailing starts, and the record is appended with its status bytes when it ends. Nothing is
// written while messages are being sent.

#include "log/log_file.h"
#include "log/log_format.h"
#include "log/log_journal.h"
#include "merge/job.h"
#include "text/error.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::log {

// How the writer speaks to the user; the hidden log window shows these as message boxes, a
// command-line tool can print them.
class LogWriterObserver {
public:
    virtual ~LogWriterObserver() = default;
    virtual void info(const std::string& caption, const std::string& text) = 0;
    virtual void error(const std::string& caption, const std::string& text) = 0;
};

// Returns the local date-time as days since 30 December 1899.
using DateTimeClock = std::function<double()>;

inline constexpr const char* logSavedText = "Log file saved";

// What the writer tells the program about the files that hold records, and asks of its
// settings; the program keeps its lists of logs from these. An empty function is skipped.
struct SavedLogHooks {
    // Whether a record that reached its log is announced with logSavedText.
    std::function<bool()> confirmSaved;
    // A record reached the log at this path.
    std::function<void(const std::string& path)> savedTo;
    // Records that could not reach their own log were saved in this new log file.
    std::function<void(const std::string& path)> savedInNewLog;
};

// Completes a begun record (header and blocks, no status block) with one status byte per row.
// `rowModes` tells per status whether test mode handled the row (1), a live run did (0) or the
// row was never reached (-1). A mailing that ran wholly in test mode is marked as a test; one
// that changed mode part-way is not, and its rows handled in test mode are stored as not sent.
// `startedInTestMode` marks a mailing that reached no row. `replies` are the servers' replies to
// failed rows, and to rows not sent because of them (a server's daily limit); those of rows
// stored as failed or not sent go in a reply block after the status block.
// `unknown` says why a row's outcome is unknown; kept for live rows stored as not sent.
// Throws Error(TooLarge).
void completeRecord(std::vector<std::uint8_t>& record, TmailingHeader& header, std::span<const std::uint8_t> statuses,
                    std::span<const std::int8_t> rowModes, bool startedInTestMode,
                    std::span<const FailureReply> replies = {}, std::span<const FailureReply> unknown = {},
                    std::span<const JobField> fields = {});

// The fields of the job that a record keeps beyond its header (those that are set), so that the
// mailing can be pasted back with them.
std::vector<JobField> jobFields(const merge::Job& job);

class TlogWriter final {
public:
    // `observer` must outlive the writer. Without a file system the real one is used.
    TlogWriter(SavedLogHooks hooks, LogWriterObserver& observer, DateTimeClock clock,
               std::shared_ptr<LogFileSystem> files = nullptr);

    // A new log holding only its file header, replacing any file of that name. Throws Error.
    void createLogFile(const std::string& path);

    // Starts the record of a mailing, creating the log first when there is none or an empty
    // file stands in its place. The template is the editor's text, which the Job does not hold;
    // the Job's test mode is the mode the mailing starts in. Throws Error; a record of an
    // earlier mailing that never finished is discarded either way. A log that does not check
    // out to its end takes no mailing: FormatError names the damage and the salvage command.
    void beginMailing(const std::string& path, const merge::Job& job, std::string_view templateText);

    // How long finishMailing waits for a log that someone else holds before it keeps the
    // record for later. Another program's append holds the log for a moment only; a log
    // browser holds it as long as it shows it.
    void setLockWait(std::chrono::milliseconds wait) { m_lockWait = wait; }

    // Adds one status byte per processed row and appends the record. `testRows` tells, row by
    // row, whether the row was handled in test mode; without it every row ran in the mode the
    // mailing started in. A mailing that ran wholly in test mode is marked as a test; one that
    // changed mode part-way is not, and its rows handled in test mode are stored as not sent.
    // Records kept from earlier failed appends go first, so the log keeps the order the
    // mailings ran in. Failures are reported through the observer and the record is kept;
    // returns true when this mailing's record reached the file (false too when no mailing was
    // in progress).
    // `replies` holds the server's final reply to failed rows (and to rows it kept from being
    // sent), by their place in `resultList`.
    // `unknown` holds, by the same places, why the outcome of rows stored as not sent is unknown.
    bool finishMailing(const std::vector<std::uint8_t>& resultList, const std::vector<bool>& testRows = {},
                       std::span<const FailureReply> replies = {}, std::span<const FailureReply> unknown = {});

    // The log this program itself holds open, and what holds it ("log browser"): a record that
    // cannot go in because of it says so instead of blaming another program. Empty: none.
    void setLogHeldHere(std::string path, std::string holder);

    // Tries the kept records again, without waiting for a held log (a timer, or the log
    // browser letting go of a log, calls it). Failures stay silent, the user has been told
    // already. Returns how many records are still kept.
    std::size_t retryKeptRecords();

    // At program end: a last attempt for every kept record, then each one still kept is
    // written to a new log file beside its own, and the user is told where. Returns how many
    // kept records did not reach their own log (saved in a new log file, or lost).
    std::size_t saveKeptRecordsAtExit();

    // Whether mailings keep a journal beside their log while they run (on unless switched off).
    void setJournalling(bool on) { m_journalling = on; }
    // The clock by which journals size the batches of rows their marks cover.
    void setJournalClock(MailingJournal::Clock clock) { m_journalClock = std::move(clock); }
    // Writes the journal of the mailing begun, before its first row is handed over. A journal
    // that cannot be written is reported, and the mailing goes on without one.
    void startJournal();
    // Each row as it is handed to the server and as its outcome is known; `index` is the
    // row's place in the result list.
    void journalHandingOver(std::size_t index, bool testMode);
    void journalOutcome(std::size_t index, std::uint8_t status, bool testMode, std::string_view reply = {});
    // A live row refused for now, waiting to go again; and going again (on the disk on return).
    void journalWaiting(std::size_t index);
    void journalHandingOverAgain(std::size_t index);
    // On a connection's thread, as the row's message goes to the server. Throws FileError when
    // the journal cannot note it (the row must then not go).
    void journalStarting(std::size_t index);
    // The next journal records the copies of the delivered rows to the mailbox's Sent folder.
    void setJournalSentCopies(bool on) { m_journalSentCopies = on; }
    // On the thread that makes the copies: the row's copy goes now (`done` false), or the folder
    // has it. A journal that cannot note it is the next entry's on the job's thread to report.
    void journalSentCopy(std::size_t index, bool done);
    // The journal of the mailing in progress, if it keeps one.
    const MailingJournal* journal() const { return m_journal.get(); }

    enum class RecoveredAppend { Appended, AlreadyInLog };
    // Appends a record recovered from a journal, unless the log holds it already: a record of
    // the same start time and the same first `begunSize` bytes (all but its header's status
    // fields and status block). Creates the log when it is missing. Throws Error.
    RecoveredAppend appendRecovered(const std::string& path, const std::vector<std::uint8_t>& record,
                                    std::size_t begunSize);

    bool mailingInProgress() const { return m_inProgress; }
    // Leaves the mailing in progress to its journal, on the disk, for the next start to recover,
    // instead of logging it now. False (and nothing changes) when it keeps no journal.
    bool leaveToJournal();
    std::size_t keptRecordCount() const { return m_kept.size(); }
    const std::string& logPath() const { return m_logPath; }
    // The record of the mailing in progress; its header bytes are filled in by finishMailing.
    const TmailingHeader& header() const { return m_header; }
    std::span<const std::uint8_t> record() const { return m_record; }

private:
    void refuseDamagedLog(const std::string& path);
    struct KeptRecord {
        std::string path;
        std::vector<std::uint8_t> bytes;
        // Set when an append failed after the record was on disk, while the header was being
        // updated: the header may count it already, and it must not be added twice.
        bool mayBeInFile = false;
        std::uint64_t writtenAt = 0;
        std::string reason;
        // Kept beside the log until the record is safe, so that a crash before then loses nothing.
        std::unique_ptr<MailingJournal> journal;
    };

    struct KeptOutcome {
        std::vector<std::pair<std::string, std::string>> failures; // path, reason
        bool saved = false;
    };

    using Deadline = std::chrono::steady_clock::time_point;

    std::unique_ptr<WritableFile> openForUpdate(const std::string& path, Deadline deadline);
    // The bytes of a log file header with the given count, newest record and times.
    std::vector<std::uint8_t> newFileHeader(std::int32_t count, std::int32_t newest) const;
    void append(KeptRecord& kept, const std::string& path, Deadline deadline);
    // Appends the kept records in order; a log that fails holds back its later records.
    KeptOutcome appendKept(Deadline deadline);
    // Every record kept for `path`, in order, as a new log file beside it; returns its name.
    std::string saveInNewLog(const std::string& path);
    void noteSaved(const std::string& path);
    // The record reached a file: its journal has done its work.
    void dropJournal(std::unique_ptr<MailingJournal>& journal);
    void journalFailed(const std::exception& e);
    std::string failureReason(const Error& e, const std::string& path) const;
    bool confirmSaved() const { return m_hooks.confirmSaved && m_hooks.confirmSaved(); }
    std::string recoveryPath(const std::string& path) const;

    SavedLogHooks m_hooks;
    LogWriterObserver& m_observer;
    DateTimeClock m_clock;
    std::shared_ptr<LogFileSystem> m_files;
    std::chrono::milliseconds m_lockWait{0};
    std::string m_heldPath;
    std::string m_holder;

    std::string m_logPath;
    TmailingHeader m_header;
    std::vector<std::uint8_t> m_record;
    bool m_inProgress = false;
    bool m_startedInTestMode = false;
    std::vector<JobField> m_fields;
    bool m_journalling = true;
    bool m_journalSentCopies = false;
    MailingJournal::Clock m_journalClock = &std::chrono::steady_clock::now;
    std::unique_ptr<MailingJournal> m_journal;
    std::mutex m_startingMutex; // journalStarting, on the connections' threads, against dropJournal

    std::deque<KeptRecord> m_kept;
    // The observer may show a message box whose event loop runs a timer that retries the kept
    // records; while the writer is busy with them itself, such a retry must wait.
    int m_busy = 0;
};

} // namespace quillory::log
