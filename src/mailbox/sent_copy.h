// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Copies of the delivered messages in the mailbox's Sent folder, for servers that keep none of
// what goes out over SMTP. The copies go over IMAP connections of their own, each on a thread of its
// own, behind the mailing: sending never waits for the mailbox, and the mailing's end waits for
// the copies still queued. A copy is made once, never again after a failure (the server may have
// stored it before the failure), and a failed copy fails no row.

#include "mailbox/imap_account.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillory::mailbox {

// Each called on the copier's thread; any may be unset.
struct SentCopyHooks {
    // The row's copy goes to the server now; then, the folder has it.
    std::function<void(std::size_t index)> copying;
    std::function<void(std::size_t index)> copied;
    // Something the owner shows changed: the copies left, the folder found, a failure.
    std::function<void()> changed;
};

struct SentCopyFailure {
    int row = 0;
    std::string address;
    std::string reason;
};

struct SentCopyReport {
    std::string folder;        // where the copies go; empty until found (or when none is)
    bool folderMarked = false; // the server marks it as the Sent folder (rather than found by name)
    int copied = 0;
    // Why the mailbox could not be used from the start: then no copy is made at all.
    std::string unusable;
    std::vector<SentCopyFailure> failed;
};

// The folder to put copies in, from the account's folders: the one marked \Sent, else the first
// named "Sent", "Sent Items" or "Sent Messages" (any case, at any level). Empty when none is.
struct FolderListing {
    std::string name; // the full name, as LIST gives it
    bool markedSent = false;
};
std::optional<FolderListing> chooseSentFolder(const std::vector<FolderListing>& folders);

class SentCopier final {
public:
    // Starts the thread, which logs in and finds the folder; `account.password` or the token set.
    SentCopier(ImapAccount account, SentCopyHooks hooks);
    // Abandons the copies not begun and waits for the one under way.
    ~SentCopier();
    SentCopier(const SentCopier&) = delete;
    SentCopier& operator=(const SentCopier&) = delete;

    // `message`: the exact bytes the SMTP server took.
    void push(std::size_t index, int row, std::string address, std::string message);
    // Copies queued or under way.
    int left() const;
    // The bytes of the copies queued and not begun.
    std::size_t queuedBytes() const;
    // The mailbox was found unusable at the start, or the folder found: the start is over.
    bool started() const;
    // Why the mailbox could not be used at the start; empty while it can (or is not known yet).
    std::string unusable() const;
    // Waits until nothing is left.
    void waitDrained();
    // No copy that has not begun is made; they count as failed with `reason`. Waits for the copy
    // under way, which the server's time-out bounds.
    void abandon(const std::string& reason);
    SentCopyReport report() const;

private:
    struct Item {
        std::size_t index = 0;
        int row = 0;
        std::string address;
        std::string message;
    };
    // `first`: the connection that finds the folder and tells whether the mailbox can be used.
    void run(bool first);

    ImapAccount m_account;
    SentCopyHooks m_hooks;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    std::deque<Item> m_queue;
    std::size_t m_queuedBytes = 0;
    int m_busy = 0; // copies under way
    // A batch of copies goes in one command where the server allows it.
    static constexpr std::size_t maxBatchCopies = 200;
    static constexpr std::size_t maxBatchBytes = 8 << 20;
    // Connections that append at once: a server spends most of a copy storing it (writing the
    // file, waiting for its disk), which a second connection overlaps.
    static constexpr int connections = 2;
    bool m_started = false;
    bool m_stop = false;
    SentCopyReport m_report;
    std::vector<std::thread> m_threads;
};

// The folder used and how many copies went, then "3 copies could not be put in Sent: <reason>" for
// each reason, one a line ("\n\r" between). A mailbox unusable from the start is only named so:
// its reason was told as the mailing began (SentCopier::unusable).
std::string describeSentCopies(const SentCopyReport& report);

} // namespace quillory::mailbox
