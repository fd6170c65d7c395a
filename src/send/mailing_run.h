// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One mailing without the windows: the session and message set up when it starts, and the
// outcome of each row. The main window's send pump and the command-line tool both drive it,
// so a job behaves the same in both.

#include "merge/job.h"
#include "send/mailing_engine.h"
#include "send/message.h"
#include "send/smtp_client.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::send {

using merge::statusFailed;
using merge::statusNotSent;
using merge::statusSent;

// Where both programs wrap the body unless told otherwise: the same job sends the same text
// whatever the window's size and font.
inline constexpr std::size_t bodyWrapWidth = 76;

struct RowFailure {
    int row = 0;                 // grid row
    std::string address;         // the address cell as the grid shows it
    std::string reason;          // the server's reply or the error text
    std::size_t resultIndex = 0; // the row's place in the Job's result list
};

struct RowSkip {
    int row = 0;
    std::string address;
    std::string reason; // why it was left out
};

// Hears of each row as it is handed to the server and as its outcome is recorded, so that a
// mailing cut short by a crash can still be accounted for. `index` is the row's place in the
// Job's result list.
class RowJournal {
public:
    virtual ~RowJournal() = default;
    // Before the row can reach the server.
    virtual void handingOver(std::size_t index, bool testMode) = 0;
    // `reply`: why the row failed (the server's final reply); kept for a failed row only.
    virtual void outcome(std::size_t index, std::uint8_t status, bool testMode, std::string_view reply) = 0;
    // The server refused the row for now: it was not delivered and waits to be handed over again.
    virtual void waiting(std::size_t index) = 0;
    // The row waited and goes to the server again; returns once that is on the disk, since a
    // crash after it must not take the row for one that was never delivered.
    virtual void handingOverAgain(std::size_t index) = 0;
    // A live row's message is about to go to the server, on a connection's thread: until its
    // outcome, a program that dies leaves it unknown. Throws when that cannot be noted; the row
    // then fails without reaching the server.
    virtual void starting(std::size_t /*index*/) {}
};

// How long a row refused for now waits before it goes again: `firstWait`, then each wait three
// times the one before, as long as the wait is no longer than `giveUpAfter` (counted from the
// row's last refusal); the row then fails with the server's last reply. A zero in either: no retry.
//
// A server that refuses for now is often refusing the sender, not the row (a rate limit), and
// every attempt made into such a limit counts against it. So after a refusal the rows that wait go
// back one at a time, and no new row goes until one is taken (a probe); each refusal of a probe
// pushes the next try out three times as far. Once one is taken, the rest follow at the pace the
// server took rows at before it refused. A probe refused for longer than `giveUpAfter` allows
// means a server that will not take rows for a long while: the waiting rows fail, and so does
// every later refusal, at once.
struct RetryPolicy {
    static constexpr int factor = 3;
    std::chrono::seconds firstWait{0};
    std::chrono::seconds giveUpAfter{0};
    bool enabled() const { return firstWait.count() > 0 && giveUpAfter.count() > 0; }
    // The wait after one of `last` (0: none yet).
    std::chrono::seconds nextWait(std::chrono::seconds last) const {
        return last.count() == 0 ? firstWait : last * factor;
    }
};

// Sets the client to the job's server, security, login and time-outs; what changed ends an open
// connection, as the client's setters do. A mailing and a lone test message set it up alike.
void setUpClient(SmtpClient& client, const merge::Job& job);

class MailingRun final {
public:
    MailingRun(merge::Job& job, SmtpClient& client, Message& message);

    // Empties the lists, then sets the client's host, port, security and user name (the
    // password is the caller's to set), connects unless a connection is open (throws
    // NetworkError when it cannot, SessionRefused when the login or TLS fails), prepares the message (content type,
    // subject, sender, attachment parts), sets the counters for the first data row and starts the engine that hands the
    // rows to the server. `notify` is called on an engine thread whenever an outcome can be collected.
    void start(EngineOptions options = {}, MailingEngine::Notify notify = {});

    // The row the next step handles, while there is one: the grid may change during a
    // mailing, so this is asked anew before every step.
    bool hasNextRow() const;

    // Prepares job.sendRow with the given body and hands it to the engine (the connection,
    // made when there is none, and unless in test mode the message), then moves on to the
    // next row. Its outcome is recorded by collect: status 1, or status 2 and a failed-list
    // entry; never an exception. A row that cannot be sent at all (no address) fails without
    // reaching the engine, still in its turn.
    void handOverNextRow(std::vector<std::string> bodyLines, bool testMode);
    // The same with the row's generated text as the body, wrapped at `wrapWidth` and sent as
    // format=flowed, so that mail programs rejoin the lines to fit their window; a width of 0
    // sends the text's own lines unwrapped.
    void handOverNextRow(std::string_view generatedText, std::size_t wrapWidth, bool testMode);

    // Whether the engine takes a row now (a connection free, the rate limit not holding), and the
    // run hands one over: while the server refuses rows for now only a due waiting row goes, and
    // after the server's daily limit none until the caller decides (waitForDailyLimit).
    bool mayHandOver() const;
    // For a thread that waits for room: it reaches the engine only while the mailing has one,
    // so a waiter that outlives the mailing never keeps its threads and connections alive.
    std::weak_ptr<MailingEngine> engineRef() const { return m_engine; }
    // Started and not finished: the engine holds the client.
    bool engineRunning() const { return m_engine != nullptr; }

    // Records the outcomes known so far, in row order; returns how many rows were recorded.
    int collect();
    // Records every outcome, waiting for the rows handed over.
    void collectAll();
    // Rows handed over whose outcome is not recorded yet.
    int rowsInFlight() const { return static_cast<int>(m_pending.size()); }
    // Waits for the rows handed over, records them and ends the extra connections.
    void finish();
    // Ends the engine without waiting for the rows on their way: their exchanges are cut off and
    // their outcomes never recorded (a journal still says they were handed over).
    void abandon();

    // Leaves job.sendRow out of the mailing for `reason` and moves on: it gets status 0 (not
    // sent) in its turn and reaches neither the engine nor the failed list.
    // `testMode`: the mode the mailing is in, so that a test run stays a test in the log.
    void skipNextRow(std::string reason, bool testMode);
    const std::vector<RowSkip>& skips() const { return m_skips; }

    // Hand-over and collection in one, for a caller that waits for each row.
    std::uint8_t handleNextRow(std::vector<std::string> bodyLines, bool testMode);
    std::uint8_t handleNextRow(std::string_view generatedText, std::size_t wrapWidth, bool testMode);

    // Told of every row from now on; it must outlive the run's use of it (nullptr: none).
    void setJournal(RowJournal* journal) { m_journal = journal; }

    // Told of each live row the server took, on the thread that collects the outcomes, with the
    // message exactly as it went to the server (`index`: the row's place in the result list, `row`
    // and `address` as the grid shows them).
    using DeliveredHook =
        std::function<void(std::size_t index, int row, const std::string& address, std::string message)>;
    void setDeliveredHook(DeliveredHook hook) { m_delivered = std::move(hook); }

    // For the mailings started from now on; none by default.
    void setRetryPolicy(RetryPolicy retry) { m_retry = retry; }
    // The clock by which the waits are timed, for the mailings started from now on.
    void setClock(MailingEngine::Clock clock) { m_clock = std::move(clock); }
    // Rows the server refused for now, waiting to be handed over again. Their place in the
    // result list holds 0 until their outcome is final.
    int rowsWaiting() const { return static_cast<int>(m_waiting.size()); }
    // When the first waiting row is due; nullopt when none waits, or when it waits for the
    // answer to the row that went alone.
    std::optional<std::chrono::steady_clock::time_point> nextRetryAt() const;
    bool retryDue() const;
    // Hands the first due waiting row over again; its outcome comes in the order of hand-over.
    void handOverDueRetry();
    // No row waits from now on: the waiting ones fail with the server's last reply (those the
    // daily limit held are not sent), and a later refusal for now fails its row at once (Stop,
    // closing, the end of the mailing).
    void endWaits();
    // Whether an outcome still to come may make its row wait.
    bool mayRetry() const { return m_retry.enabled() && !m_waitsEnded; }
    // New rows are kept back: the server refuses rows for now (a probe is waited for) or its
    // daily limit was reached.
    bool holdsNewRows() const;

    // The server answered a row that its daily limit is reached (a reply of knownLimitReplies):
    // that reply while the caller has not decided what to do. Nothing is handed over meanwhile;
    // the row that met it, and those handed over after it, wait with their place in the result
    // list kept.
    const std::optional<std::string>& dailyLimitReply() const { return m_dailyLimit; }
    // The rows held by the daily limit go again from `until`, the first alone; the rest follow
    // once the server takes it. A refusal for the daily limit after that is reported anew.
    void waitForDailyLimit(std::chrono::steady_clock::time_point until);
    // Nothing more goes to the server: every waiting row is logged as not sent, with the reply it
    // met (see notSent). The caller stops the mailing.
    void stopAtDailyLimit();
    // Rows logged as not sent because the server's daily limit kept them from going, each with
    // the reply (resultIndex: its place in the result list).
    const std::vector<RowFailure>& notSent() const { return m_notSent; }
    // The engine's clock, by which the waits are timed.
    std::chrono::steady_clock::time_point now() const;

    // sentCount x 100 / rowTotal; 0 for a grid without data rows.
    int progress() const;

    const std::vector<RowFailure>& failures() const { return m_failures; }
    // Rows whose message went to the server without an answer after its end: it may have been
    // delivered, so they are neither failed nor to be sent again. Logged as not sent.
    const std::vector<RowFailure>& unknownOutcomes() const { return m_unknown; }
    // Per handled row, in the order of the Job's result list: whether test mode handled it.
    // Test mode can be switched while a mailing runs, so the log needs it row by row.
    const std::vector<bool>& testModeRows() const { return m_testModeRows; }

private:
    struct PendingRow {
        int row = 0;
        std::string cell;
        bool testMode = false;
        bool handedOver = false; // false: failed before, for `reason`, or skipped
        bool skipped = false;
        std::string reason;
        // Kept while the row may be refused for now and go again.
        std::optional<Delivery> delivery;
        bool retry = false;    // handed over again: its place in the result list is `index`
        std::size_t index = 0; // set once it waits
        std::chrono::seconds lastWait{0};
        bool heldByLimit = false; // waits for the server's daily limit, not for a refusal for now
    };
    struct WaitingRow {
        PendingRow row;
        std::chrono::steady_clock::time_point due;
    };
    // Records the outcome of a row handed over, or makes it wait.
    void takeOutcome(PendingRow& row, const DeliveryOutcome& outcome);
    // Keeps the row's place in the result list (not sent) while it waits.
    void keepPlace(PendingRow& row);
    void addWaiting(PendingRow row, std::chrono::steady_clock::time_point due);
    void recordNotSent(const PendingRow& row, const std::string& reason);
    // The server refused a row for longer than the user lets one wait: the rows waiting after a
    // refusal for now fail, and later refusals fail at once (rows the daily limit holds stay).
    void giveUpWaits();
    // The server took a row: measures the pace it takes them at, and ends a probe.
    void accepted(std::chrono::steady_clock::time_point now);
    // A row whose place in the result list was kept while it waited.
    void recordLate(const PendingRow& row, bool handled, const std::string& reason);
    // job.sendRow as a row of the mailing: its number and its address cell as the grid shows it.
    PendingRow nextPendingRow(bool testMode) const;
    bool hasAddressColumn() const;
    // The row's cell of the Cc or Bcc column; nothing when the job has no such column.
    std::string_view copyCell(int column, int row) const;
    void handOverRow(bool testMode);
    void record(const PendingRow& row, bool handled, const std::string& reason);

    merge::Job& m_job;
    SmtpClient& m_client;
    Message& m_message;
    std::vector<RowFailure> m_failures;
    std::vector<RowFailure> m_unknown;
    std::vector<RowSkip> m_skips;
    std::vector<bool> m_testModeRows;
    std::deque<PendingRow> m_pending;
    SmtpClient::Clock m_messageClock;
    std::shared_ptr<MailingEngine> m_engine;
    RowJournal* m_journal = nullptr;
    DeliveredHook m_delivered;
    RetryPolicy m_retry;
    bool m_waitsEnded = false;
    bool m_stopped = false;            // endWaits: nothing goes again
    std::vector<WaitingRow> m_waiting; // by due time
    int m_retriesInFlight = 0;         // of m_pending
    MailingEngine::Clock m_clock = &std::chrono::steady_clock::now;
    // Since the last refusal for now no row was taken: one waiting row goes at a time, from m_nextTry.
    bool m_probing = false;
    std::chrono::seconds m_probeWait{0};
    std::chrono::steady_clock::time_point m_nextTry{};
    std::chrono::steady_clock::time_point m_lastRefusal{};
    // Rows the server took since the pace was last measured, the first of them at m_paceFrom.
    std::optional<std::chrono::steady_clock::time_point> m_paceFrom;
    int m_paceCount = 0;
    std::optional<std::string> m_dailyLimit;
    std::optional<std::chrono::steady_clock::time_point> m_dailyLimitUntil; // the caller waits for it
    bool m_dailyLimitStopped = false;
    std::vector<RowFailure> m_notSent;
};

// The message body as lines: the text split at its line breaks, without the empty line after
// a final line break, each line wrapped at word boundaries to at most `width` characters
// (0: not wrapped). A word longer than the width is cut.
std::vector<std::string> bodyLines(std::string_view text, std::size_t width);

} // namespace quillory::send
