// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The job the user works on and the rules of the job, for the window and the command-line tool
// alike: which file opens how, which column holds the addresses, what must hold before a
// mailing starts, and how a mailing begins and ends. The session answers with the messages and
// questions to show; showing them, and everything else about the screen, is the caller's.

#include "app/file_commands.h"
#include "app/job.h"
#include "app/secret_store.h"
#include "app/settings.h"
#include "app/settings_file.h"
#include "log/log_writer.h"
#include "merge/mailing_grid.h"
#include "merge/template_engine.h"
#include "merge/user_message.h"
#include "send/do_not_mail.h"
#include "send/mailing_run.h"
#include "send/message.h"
#include "send/oauth.h"
#include "send/smtp_client.h"
#include "session/already_sent.h"
#include "session/sign_in.h"
#include "browser/paste_back.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillory::session {

using namespace quillory::app;

// What a command changed in the job, with the address column already chosen: the detection
// after a new grid, then the file's own choice when it names one.
struct JobChange : FileCommandResult {
    merge::AddressDetection detection;     // when gridReplaced: what the detection found
    std::vector<int> markedAddressColumns; // the columns to show as address columns
    // When gridReplaced: the detection found exactly one address column, so Send may be used.
    bool sendAllowed = false;
};

// The checks before a mailing, in the order they are made.
enum class SendCheckKind {
    Refusal,            // an error: the mailing does not start
    SenderQuestion,     // No: the sender details are to be corrected
    LogFileQuestion,    // No: the log file is to be chosen
    TemplateQuestion,   // No: the template is to be corrected
    AttachmentQuestion, // rows whose own attachments cannot be read; No: they are to be corrected
    CopyAddressQuestion, // rows whose Cc or Bcc cell names no usable address; No: they are to be corrected
    PasswordNeeded,     // the login has no password yet: it is to be asked for
    SignInNeeded,       // the OAuth2 login has no sign-in yet: the remembered one, or a new one
    ModeQuestion,       // test mode or send mode, as the settings ask
    SubjectQuestion,    // a blank subject, as the settings ask
    LogFolderRefusal,   // the log file's folder does not exist: the log file is to be chosen
    // Characters of the grid or template the code page lacks became '?'; No: they are to be
    // corrected (another code page, another file)
    ReplacedCharactersQuestion,
    // Formula cells of the workbook read whose values may be out of date or missing; No: the
    // workbook is to be opened and saved in a spreadsheet
    FormulaQuestion,
};

struct SendCheck {
    SendCheckKind kind = SendCheckKind::Refusal;
    // The box: caption, icon and text (the question's text for a question; the password
    // prompt for PasswordNeeded).
    merge::UserMessage message;
    std::string report; // TemplateQuestion: the check's report without the question
    bool isQuestion() const {
        return kind != SendCheckKind::Refusal && kind != SendCheckKind::LogFolderRefusal &&
               kind != SendCheckKind::PasswordNeeded && kind != SendCheckKind::SignInNeeded;
    }
};

class JobSession final {
public:
    // `exists` tells whether a file exists; without it the file system is asked.
    explicit JobSession(FileExists exists = {});

    Job& job() { return m_job; }
    const Job& job() const { return m_job; }
    Settings& settings() { return m_settings; }
    const Settings& settings() const { return m_settings; }
    std::vector<std::string>& attachmentList() { return m_job.attachmentList; }

    // ---- files --------------------------------------------------------------------------
    // The File menu's commands after their dialogs. A MessageError or Error thrown is the one
    // message to show; the job is then as the command left it (see file_commands.h).
    // A text grid or template that is not UTF-8 is read in `legacyPage` (0: the page recognised).
    JobChange openGrid(const std::string& path, GridFilter filter, int legacyPage = 0);
    JobChange openRecentGrid(std::size_t index);
    JobChange openTemplate(const std::string& path, TemplateFilter filter, int legacyPage = 0);
    JobChange openRecentTemplate(std::size_t index);
    JobChange openJobFile(const std::string& path);
    JobChange openRecentFile(std::size_t index);
    void saveJob(const std::string& path, const std::string& templateText);
    // Clipboard text as the new grid.
    // `replacedCharacters`: characters of the text the code page lacked, now '?'.
    JobChange pasteGridText(std::string_view text, std::size_t replacedCharacters = 0);
    // The buffer grid, normalised, as the new mailing grid (its cells move out of the buffer).
    JobChange normaliseGrid();
    // Clipboard cells put in from (col, row) rightwards and downwards, as far as the grid
    // reaches: a tab between cells, a line break between rows; nothing is normalised.
    void pasteCells(int col, int row, std::string_view text);
    // The cell's text for the clipboard; `cut` empties the cell.
    std::string copyCell(int col, int row, bool cut);

    // ---- messages -----------------------------------------------------------------------
    // A data row's message: the template with the row's cells put in. The template is the
    // pane's text, so its last line gets the line break that ends the other lines. The text
    // stays valid until the next call.
    const std::string& generateMessage(std::string_view templateText, int row);

    // The row's Reply-To and unsubscribe fields with their tokens filled in from its cells, as
    // Message::setRowHeaders takes them. Values put into a link are percent-encoded (as UTF-8),
    // so a cell's blanks, commas or ampersands can neither split a link nor change its meaning.
    struct RowHeaders {
        std::string replyTo;
        std::string unsubscribe;
    };
    RowHeaders rowHeaders(int row) const;
    // The row's subject: the job's subject with its tokens, fallbacks and sections worked out
    // from the row's cells as a template's are. A subject without "{{" is the job's own.
    std::string rowSubject(int row) const;
    // The subject of the message of `row` in the mailing under way, when the subject the mailing
    // started with holds tokens; nothing while every message carries that one subject.
    std::optional<std::string> mailingRowSubject(int row) const;

    // ---- address column -----------------------------------------------------------------
    // A new grid chooses afresh: the one data column whose first record holds an address, or
    // none when no column or several do.
    merge::AddressDetection detectAddressColumn();
    // The user's or the command line's choice by heading; column -1 when no heading matches.
    merge::AddressColumnChoice chooseAddressColumnByHeading(std::string_view heading);
    // The choice of the address column box: the heading of that data column counts, since
    // the box may show it cut short. Nothing changes for an index outside the grid.
    std::optional<merge::AddressColumnChoice> chooseAddressColumn(int dataColumn);
    // Makes the data column the address column as it is, whatever its heading.
    void setAddressColumn(int dataColumn);
    bool hasAddressColumn() const;

    // ---- attachments per row ------------------------------------------------------------
    // The attachment column by heading, as the address column is chosen; column -1 (none) when
    // no heading matches.
    merge::AddressColumnChoice chooseAttachmentColumnByHeading(std::string_view heading);
    // A data column as the attachment column; -1 or an index outside the grid: none.
    void setAttachmentColumn(int dataColumn);
    bool hasAttachmentColumn() const;
    // The files the row's attachment cell names, relative names taken from the grid file's folder.
    std::vector<std::string> rowAttachments(int row) const;
    struct RowFileProblem {
        int row = 0;
        std::string address; // the row's address cell
        std::string reason;  // "attachment <path>: <why>"
    };
    // Every data row one of whose own files is missing or cannot be read, in row order.
    std::vector<RowFileProblem> rowAttachmentProblems() const;
    // The question those rows earn (they would fail), its report listing every one of them.
    std::optional<SendCheck> rowAttachmentCheck() const;

    // ---- Cc and Bcc per row ---------------------------------------------------------------
    // Columns whose cells add recipients to their row, chosen as the attachment column is: by
    // heading (column -1, none, when no heading matches) or as a data column (-1: none).
    merge::AddressColumnChoice chooseCopyColumnByHeading(send::CopyField field, std::string_view heading);
    void setCopyColumn(send::CopyField field, int dataColumn);
    // The column, or -1 when the job has none (or it is no longer in the grid).
    int copyColumn(send::CopyField field) const;
    // The row's Cc or Bcc cell; empty without such a column.
    std::string_view copyCell(send::CopyField field, int row) const;
    // The distinct addresses the row's message goes to (To, Cc and Bcc): what a limit that counts
    // recipients counts for it. At least 1, so that a row whose cells cannot be read counts once.
    int rowRecipientCount(int row) const;
    // Every data row whose Cc or Bcc cell is not an address list (reason "Cc: <why>"), in row
    // order: such a row fails when sent.
    std::vector<RowFileProblem> rowCopyProblems() const;
    // The question those rows earn, its report listing every one of them.
    std::optional<SendCheck> rowCopyCheck() const;

    // ---- rows left out --------------------------------------------------------------------
    // The rows of the grid that the log at `logPath` shows were mailed the job's subject within
    // the settings' days before `now` (none when that is 0). Throws Error when the log cannot be read.
    AlreadySent findAlreadySent(const std::string& logPath, double now) const;
    // The question a live mailing asks about them: how many, and the first addresses.
    merge::UserMessage alreadySentQuestion(const AlreadySent& found) const;
    // Every address of `found` is left out of the next mailing (empty: nobody is); it holds
    // until that mailing ends.
    void skipAlreadySent(const AlreadySent& found);
    // Why the mailing leaves the row out: its address, or one of its Cc or Bcc addresses, is on
    // the do-not-mail list (read when the log record begins), or its address was mailed already;
    // nothing when it is to be sent. A copy to someone who asked not to be mailed is still mail to
    // them, so the row waits for the user to take them out of the cell rather than go without them.
    std::optional<std::string> skipReason(int row) const;
    // The end report's line for the rows left out: "N rows not sent: A on the do-not-mail list,
    // B mailed already"; empty when none were.
    static std::string skipSummary(const std::vector<send::RowSkip>& skips);
    // What the end of a mailing says of rows whose outcome is unknown (the run's
    // unknownOutcomes): how many, that they are not mailed again, and each row with why;
    // empty when there are none.
    static std::string unknownSummary(const std::vector<send::RowFailure>& unknown);

    // ---- mailing ------------------------------------------------------------------------
    // The checks that apply, in their order; the caller stops at the first refusal and at the
    // first question answered No. `logPath` is the log the mailing is to go to.
    std::vector<SendCheck> sendChecks(std::string_view templateText, bool testMode, const std::string& logPath) const;
    // The template check alone: the question to ask when tokens are unbalanced or unknown.
    std::optional<SendCheck> templateCheck(std::string_view templateText) const;
    // The refusal the Reply-To and unsubscribe fields earn, if any: a token the grid lacks or
    // unbalanced brackets, a Reply-To that is no address list, an unsubscribe link not https.
    std::optional<SendCheck> rowHeaderCheck() const;
    // The question a mailing asks when characters of the grid or template read since were
    // replaced by '?', the code page lacking them; nothing when none were.
    std::optional<SendCheck> replacedCharactersCheck() const;
    // The question a mailing asks when the workbook read last has formula cells whose stored
    // values may be out of date or are missing; nothing when it has none.
    std::optional<SendCheck> formulaCheck() const;

    // The writer that records the mailings; it must outlive the session's use of it.
    void useLogWriter(log::TlogWriter& writer) { m_writer = &writer; }
    log::TlogWriter* logWriter() { return m_writer; }
    // Adds to the log at `logPath` the mailings its journals kept (mailings interrupted by a crash
    // or a closed program), through the session's writer; before a mailing, nothing may read the
    // log before this. Journals of mailings still running are left alone.
    std::vector<log::JournalRecovery> recoverInterruptedMailings(const std::string& logPath);
    // A new, empty log at `path` (the options' Browse). Throws Error.
    void createLogFile(const std::string& path);
    // Reads the do-not-mail list of the settings afresh and starts the mailing's record in the
    // log. Throws Error (nothing is started), also when the list named cannot be read.
    void beginLogRecord(const std::string& logPath, std::string_view templateText);
    // Connects and prepares the run, with the job's connections and rate limit; `notify` is
    // called on an engine thread whenever outcomes can be collected. Throws SessionRefused (a
    // refused login clears the password, so that it is asked for again, and the remembered one
    // is passed over until a login succeeds) or Error; there is then no run.
    send::MailingRun& startRun(send::MailingEngine::Notify notify = {});
    send::MailingRun* run() { return m_run.get(); }
    const send::MailingRun* run() const { return m_run.get(); }
    // Waits for the rows handed over, then adds the mailing's record to the log; true when it
    // reached the file.
    bool completeMailing();

    // Ends the mailing without waiting for the rows on their way: their exchanges are cut off and
    // the mailing is left to its journal, which the next start recovers (those rows as unknown).
    // Without a journal, the rows known are logged now. Returns how many rows were on their way.
    int abandonMailing();

    // A mailing set to start later waits with a journal beside the log at `logPath` that names
    // its start time, so that a program ending meanwhile leaves word that it sent nothing (and
    // a recovery by another program leaves it alone). Throws Error; nothing waits then.
    void beginStartWait(const std::string& logPath, double startAt);
    // The wait is over, the mailing starting or cancelled: its journal goes.
    void endStartWait();
    bool waitingToStart() const { return m_startWait != nullptr; }

    // A mailing was started and has not completed yet (it runs or is paused): a second one must
    // not start, and the job must not change under it.
    bool mailingInProgress() const { return m_mailing; }

    // ---- login -------------------------------------------------------------------------
    // The job's password or OAuth2 sign-in, for the client below; a refused login at the start
    // of a run tells it so.
    SignIn& signIn() { return m_signIn; }
    const SignIn& signIn() const { return m_signIn; }
    // Where the passwords and the sign-ins are remembered; see SignIn::useSecretStore.
    void useSecretStore(SecretStore* store) { m_signIn.useSecretStore(store); }

    send::SmtpClient& client() { return m_client; }
    // Another server or password. The client works for a mailing meanwhile, on the engine's
    // threads: the change waits for the mailing's end.
    void changeServer(const std::string& host, int port, const std::string& password);
    send::Message& message() { return m_message; }

    // The writer's hooks that keep the settings' lists of logs: the last log and the saved
    // logs follow the records that reached a file.
    log::SavedLogHooks savedLogHooks();

    // A logged template, grid or whole job pasted back into the job comes in here.

    // A logged mailing pasted into the job, its grid already normalised: the address column is
    // chosen as for a job file.
    JobChange jobPasted(const browser::PasteResult& result);

private:
    // The servers' replies to the failed rows of the mailing run, for its log record.
    std::vector<log::FailureReply> failureReplies() const;
    // Why the outcome of the run's rows logged as not sent is unknown, for its log record.
    std::vector<log::FailureReply> unknownNotes() const;
    JobChange applyFileResult(FileCommandResult&& result);
    bool exists(const std::string& path) const;
    FileExists existsCheck() const;

    FileExists m_exists;
    Job m_job;
    merge::TemplateCache m_templateCache;
    // The subject the mailing under way started with, and its compiled form.
    std::string m_mailingSubject;
    mutable merge::TemplateCache m_subjectCache;
    std::string m_workingTemplate;
    std::string m_generated;
    Settings m_settings;
    send::SmtpClient m_client;
    send::Message m_message;
    std::unique_ptr<send::MailingRun> m_run;
    struct ServerChange {
        std::string host;
        int port = 0;
        std::string password;
    };
    std::optional<ServerChange> m_serverChange;
    log::TlogWriter* m_writer = nullptr;
    // The run tells the writer's journal of each row.
    class WriterJournal final : public send::RowJournal {
    public:
        explicit WriterJournal(JobSession& session) : m_session(session) {}
        void handingOver(std::size_t index, bool testMode) override;
        void outcome(std::size_t index, std::uint8_t status, bool testMode, std::string_view reply) override;
        void waiting(std::size_t index) override;
        void handingOverAgain(std::size_t index) override;
        void starting(std::size_t index) override;

    private:
        JobSession& m_session;
    };
    WriterJournal m_rowJournal{*this};
    SignIn m_signIn{m_job, m_client};
    bool m_mailing = false;
    std::size_t m_replacedInGrid = 0;     // characters of the grid read last that became a question mark
    std::size_t m_replacedInTemplate = 0; // the same for the template
    std::string m_formulaReport;          // of the grid read last: its formula cells to recalculate
    send::DoNotMailList m_doNotMail;
    std::unordered_set<std::string> m_alreadySent;
    std::unique_ptr<log::StartWaitJournal> m_startWait;
};

// The settings' hooks for a writer outside a session (the settings must outlive it).
log::SavedLogHooks savedLogHooks(Settings& settings);

} // namespace quillory::session
