// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailbox/sent_copy.h"

#include "mailbox/imap_connection.h"
#include "text/error.h"

#include <vmime/net/imap/IMAPCommand.hpp>
#include <vmime/net/imap/IMAPConnection.hpp>
#include <vmime/net/imap/IMAPParser.hpp>
#include <vmime/net/imap/IMAPStore.hpp>
#include <vmime/net/imap/IMAPUtils.hpp>
#include <vmime/utility/inputStreamStringAdapter.hpp>

#include <algorithm>
#include <memory>

namespace quillory::mailbox {

namespace {

// Lower-cases ASCII letters only and leaves every other byte as it is, so the last level of a
// folder name can be compared with the wanted names in chooseSentFolder.
std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The full name as the user knows it, levels joined by "/" whatever the server's separator.
std::string folderName(const vmime::net::folder::path& path) {
    std::string name;
    // Each level is converted to UTF-8 and joined with "/", so levels INBOX and Sent give
    // "INBOX/Sent" even on a server that separates with "."; chooseSentFolder counts and splits on
    // this "/".
    for (std::size_t i = 0; i < path.getSize(); ++i) {
        if (i > 0) name += '/';
        name += path[i].getConvertedText(vmime::charsets::UTF_8);
    }
    return name;
}

// The opened folder together with the listing it was chosen from; the listing gives the name to
// show and whether the server marked it as Sent.
struct Found {
    vmime::shared_ptr<vmime::net::folder> folder;
    FolderListing listing;
};

// Every folder of the account (one LIST), and the one the copies go to.
Found findSentFolder(ImapConnection& connection) {
    std::vector<vmime::shared_ptr<vmime::net::folder>> folders;
    try {
        // The true argument asks for every level below the root, so nested folders such as
        // INBOX/Sent are listed too.
        folders = connection.store()->getRootFolder()->getFolders(true);
    } catch (...) {
        rethrowImapFailure(connection.account(), "list the folders on");
    }
    std::vector<FolderListing> listings;
    // The listings are built in the order of `folders`, so listings[i] describes folders[i]; the
    // search below relies on the shared index.
    for (const auto& f : folders)
        listings.push_back({folderName(f->getFullPath()),
                            f->getAttributes().getSpecialUse() == vmime::net::folderAttributes::SPECIALUSE_SENT});
    const std::optional<FolderListing> chosen = chooseSentFolder(listings);
    if (!chosen)
        throw Error("the mailbox at " + connection.account().host +
                    " has no folder marked as the Sent folder, nor one named Sent, Sent Items or Sent Messages");
    // The chosen listing is a copy, so it is found again by name; when two folders share a name,
    // the first listed is opened.
    for (std::size_t i = 0; i < listings.size(); ++i) {
        if (listings[i].name != chosen->name) continue;
        // The library appends only to a folder it has open; nothing in it is read or changed.
        try {
            folders[i]->open(vmime::net::folder::MODE_READ_WRITE);
        } catch (...) {
            rethrowImapFailure(connection.account(), "open " + chosen->name + " on");
        }
        return {folders[i], *chosen};
    }
    throw Error("the Sent folder was lost from the list");
}

// Several copies in one command (MULTIAPPEND, RFC 3502) with literals that need no go-ahead
// (LITERAL+, RFC 7888): one round trip and one commit on the server for a whole batch instead of
// one each, and the server stores all of them or none. Null where the server lacks either.
vmime::shared_ptr<vmime::net::imap::IMAPConnection> batchConnection(ImapConnection& connection) {
    // Batching needs the library's IMAP store; any other store gives null, and the copies then go
    // one command each.
    const auto store = vmime::dynamicCast<vmime::net::imap::IMAPStore>(connection.store());
    if (!store) return nullptr;
    auto imap = store->getConnection();
    // Both are needed: without LITERAL+ each message's literal would have to wait for the server's
    // go-ahead.
    if (!imap || !imap->hasCapability("MULTIAPPEND") || !imap->hasCapability("LITERAL+")) return nullptr;
    return imap;
}

// Appends the messages to the folder in one command; throws as the library does, Error with the
// server's words when it refuses them.
void appendBatch(vmime::net::imap::IMAPConnection& imap, const vmime::net::folder& folder,
                 const std::vector<const std::string*>& messages) {
    namespace imapns = vmime::net::imap;
    // The mailbox is named with the server's own hierarchy separator, not the "/" of folderName,
    // and quoted for the command line.
    const std::string mailbox =
        imapns::IMAPUtils::quoteString(imapns::IMAPUtils::pathToString(imap.hierarchySeparator(), folder.getFullPath()));
    // A 1234-byte message gives " (\Seen) {1234+}": stored as read, and the "+" lets its bytes
    // follow without waiting for the server.
    const auto literal = [](const std::string& message) {
        return std::string(" (\\Seen) {") + imapDecimal(message.size()) + "+}";
    };
    // `messages` must not be empty; the command itself carries the first message's literal, and
    // each later literal follows the bytes of the one before it.
    imap.sendCommand(imapns::IMAPCommand::createCommand("APPEND " + mailbox + literal(*messages.front())));
    for (std::size_t i = 0; i < messages.size(); ++i) {
        imap.sendRaw(reinterpret_cast<const vmime::byte_t*>(messages[i]->data()), messages[i]->size());
        // For two messages of 100 and 200 bytes: the APPEND line with {100+}, the 100 bytes, "
        // (\Seen) {200+}\r\n", the 200 bytes, then a bare "\r\n" that ends the whole command.
        const std::string next = i + 1 < messages.size() ? literal(*messages[i + 1]) + "\r\n" : "\r\n";
        imap.sendRaw(reinterpret_cast<const vmime::byte_t*>(next.data()), next.size());
    }
    // Only the tagged completion is read; any link of the chain may be missing, as when the
    // connection closed, and that is reported as the server ending the connection.
    std::unique_ptr<imapns::IMAPParser::response> response(imap.readResponse());
    const auto* done = response ? response->response_done() : nullptr;
    const auto* tagged = done ? done->response_tagged() : nullptr;
    const auto* state = tagged ? tagged->resp_cond_state() : nullptr;
    if (!state) throw NetworkError("the IMAP server ended the connection");
    // Any status but OK means the server stored none of the batch; its own text is passed on.
    if (state->status() != imapns::IMAPParser::resp_cond_state::OK)
        throw NetworkError("the IMAP server " + imap.getStore()->getConnectionInfos()->getHost() + " refused them: " +
                           (state->resp_text() ? state->resp_text()->text() : std::string()));
}

} // namespace

// A folder the server marks as Sent wins outright, whatever its name and depth.
std::optional<FolderListing> chooseSentFolder(const std::vector<FolderListing>& folders) {
    for (const FolderListing& f : folders)
        if (f.markedSent) return f;
    // By name, in the order of preference; at the top level before deeper ones ("INBOX/Sent").
    for (const char* wanted : {"sent", "sent items", "sent messages"}) {
        const FolderListing* best = nullptr;
        for (const FolderListing& f : folders) {
            const std::size_t slash = f.name.rfind('/');
            const std::string last = slash == std::string::npos ? f.name : f.name.substr(slash + 1);
            if (lowered(last) != wanted) continue;
            // Fewer slashes means a shallower folder; on a tie the one listed first stays, as the
            // comparison is strict.
            if (!best || std::count(f.name.begin(), f.name.end(), '/') < std::count(best->name.begin(), best->name.end(), '/'))
                best = &f;
        }
        if (best) return *best;
    }
    return std::nullopt;
}

SentCopier::SentCopier(ImapAccount account, SentCopyHooks hooks)
    : m_account(std::move(account)), m_hooks(std::move(hooks)) {
    // Only the thread with i == 0 logs in at once; the others log in when they first take a batch.
    for (int i = 0; i < connections; ++i)
        m_threads.emplace_back([this, i] { run(i == 0); });
}

SentCopier::~SentCopier() {
    // Abandoning before m_stop is set empties the queue, so the workers leave their loop instead
    // of copying what waited; it also waits for batches already in flight.
    abandon("the mailing was abandoned before its copy went");
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads)
        if (t.joinable()) t.join();
}

void SentCopier::push(std::size_t index, int row, std::string address, std::string message) {
    {
        const std::lock_guard lock(m_mutex);
        // After stopping, a pushed copy is dropped without being counted as failed.
        if (m_stop) return;
        m_queuedBytes += message.size();
        m_queue.push_back({index, row, std::move(address), std::move(message)});
    }
    m_wake.notify_one();
}

int SentCopier::left() const {
    const std::lock_guard lock(m_mutex);
    // Copies taken into a batch leave the queue but stay counted through m_busy until their
    // outcome is recorded.
    return static_cast<int>(m_queue.size()) + m_busy;
}

std::size_t SentCopier::queuedBytes() const {
    const std::lock_guard lock(m_mutex);
    return m_queuedBytes;
}

bool SentCopier::started() const {
    const std::lock_guard lock(m_mutex);
    return m_started;
}

void SentCopier::waitDrained() {
    std::unique_lock lock(m_mutex);
    m_drained.wait(lock, [this] { return m_queue.empty() && m_busy == 0; });
}

void SentCopier::abandon(const std::string& reason) {
    // Only waiting copies are marked failed; copies already in a batch finish and are reported by
    // their thread, which this waits for.
    std::unique_lock lock(m_mutex);
    for (const Item& item : m_queue)
        m_report.failed.push_back({item.row, item.address, reason});
    m_queue.clear();
    m_queuedBytes = 0;
    m_drained.wait(lock, [this] { return m_busy == 0; });
}

std::string SentCopier::unusable() const {
    const std::lock_guard lock(m_mutex);
    return m_report.unusable;
}

SentCopyReport SentCopier::report() const {
    const std::lock_guard lock(m_mutex);
    return m_report;
}

void SentCopier::run(bool first) {
    std::unique_ptr<ImapConnection> connection;
    vmime::shared_ptr<vmime::net::folder> folder;
    // Logs in and finds the folder; the reason when that fails.
    std::string folderShown;
    // Only Error is caught here; on failure the connection and folder are reset, so a later batch
    // can try to open again.
    const auto open = [&]() -> std::string {
        try {
            connection = std::make_unique<ImapConnection>(m_account);
            Found found = findSentFolder(*connection);
            folder = found.folder;
            folderShown = found.listing.name;
            const std::lock_guard lock(m_mutex);
            m_report.folder = found.listing.name;
            m_report.folderMarked = found.listing.markedSent;
            return {};
        } catch (const Error& e) {
            connection.reset();
            folder.reset();
            return e.what();
        }
    };
    // No thread takes from the queue before m_started is set, so a mailbox that cannot be used is
    // known before any copy is tried, and then every copy fails with that reason.
    if (first) {
        const std::string problem = open();
        {
            const std::lock_guard lock(m_mutex);
            m_started = true;
            m_report.unusable = problem;
        }
        m_wake.notify_all();
        if (m_hooks.changed) m_hooks.changed();
    }
    // Once a connection that broke cannot be made again, the rest fail for that reason: the
    // mailbox is not tried again for every row.
    std::string lost;
    for (;;) {
        std::vector<Item> batch;
        std::string unusable;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || (m_started && !m_queue.empty()); });
            if (m_queue.empty()) break;
            // What waits goes together: the copies keep up with any sending rate.
            std::size_t bytes = 0;
            // At least one copy is taken, and more while under both limits, so the last may pass
            // the byte limit: with a 1 MB limit and 600 KB copies, two go together (1.2 MB) and
            // the third waits.
            while (!m_queue.empty() && batch.size() < maxBatchCopies && bytes < maxBatchBytes) {
                bytes += m_queue.front().message.size();
                m_queuedBytes -= m_queue.front().message.size();
                batch.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
            m_busy += static_cast<int>(batch.size());
            unusable = m_report.unusable;
        }
        // The mailbox-wide reason outranks this thread's lost connection.
        std::string why = !unusable.empty() ? unusable : lost;
        if (why.empty() && !connection) {
            const std::string problem = open();
            // A further thread that cannot log in puts its batch back at the front in its original
            // order (reverse walk with push_front) and ends for good, leaving the copies to the
            // threads still running.
            if (!problem.empty() && !first) {
                // A further connection the server will not take (a limit on connections): the
                // first carries the copies alone.
                {
                    const std::lock_guard lock(m_mutex);
                    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
                        m_queuedBytes += it->message.size();
                        m_queue.push_front(std::move(*it));
                    }
                    m_busy -= static_cast<int>(batch.size());
                }
                m_wake.notify_all();
                return;
            }
            // Only the first thread gets here with a problem; `lost` then stays set, so every
            // later batch fails with it without logging in again.
            lost = problem;
            why = lost;
        }
        // Per copy: empty when made, else why not.
        std::vector<std::string> outcomes(batch.size(), why);
        if (why.empty()) {
            for (const Item& item : batch)
                if (m_hooks.copying) m_hooks.copying(item.index);
            const auto imap = batchConnection(*connection);
            const std::string doing = "put copies in " + folderShown + " on";
            if (imap) {
                std::vector<const std::string*> messages;
                for (const Item& item : batch) messages.push_back(&item.message);
                try {
                    try {
                        appendBatch(*imap, *folder, messages);
                    } catch (...) {
                        rethrowImapFailure(m_account, doing);
                    }
                } catch (const Error& e) {
                    // The batch succeeds or fails as one, so every copy gets the same reason.
                    outcomes.assign(batch.size(), e.what());
                }
            } else {
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    try {
                        try {
                            vmime::utility::inputStreamStringAdapter in(batch[i].message);
                            folder->addMessage(in, batch[i].message.size(), vmime::net::message::FLAG_SEEN);
                        } catch (...) {
                            rethrowImapFailure(m_account, doing);
                        }
                    } catch (const Error& e) {
                        outcomes[i] = e.what();
                        // While the store is still connected the refusal concerns this copy alone,
                        // and the next one is tried.
                        if (!connection->store()->isConnected()) {
                            // The rest of the batch waits for the next login.
                            for (std::size_t j = i + 1; j < batch.size(); ++j) outcomes[j] = e.what();
                            break;
                        }
                    }
                }
            }
            for (std::size_t i = 0; i < batch.size(); ++i)
                if (outcomes[i].empty() && m_hooks.copied) m_hooks.copied(batch[i].index);
            // A server that said no keeps the connection; one that went away is logged in to again
            // for the next copies.
            if (!connection->store()->isConnected()) {
                connection.reset();
                folder.reset();
            }
        }
        {
            const std::lock_guard lock(m_mutex);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (outcomes[i].empty())
                    ++m_report.copied;
                else
                    m_report.failed.push_back({batch[i].row, batch[i].address, outcomes[i]});
            }
            m_busy -= static_cast<int>(batch.size());
        }
        // Wakes waitDrained and abandon, which recheck m_busy; the changed hook below runs outside
        // the lock.
        m_drained.notify_all();
        if (m_hooks.changed) m_hooks.changed();
    }
}

std::string describeSentCopies(const SentCopyReport& report) {
    std::string text;
    // Only the count of failed rows is given here; e.g. three failures give "(3 delivered rows
    // have no copy)".
    if (!report.unusable.empty()) {
        // Why was said when the mailing started.
        const std::size_t rows = report.failed.size();
        return "No copy was put in Sent: the mailbox could not be used" +
               (rows == 0 ? std::string()
                          : " (" + std::to_string(rows) + (rows == 1 ? " delivered row has" : " delivered rows have") +
                                " no copy)");
    }
    // One copy put in an unmarked "INBOX/Sent" gives "1 copy put in INBOX/Sent (no folder is
    // marked as Sent; found by its name)"; an empty folder name shows "Sent" with no note.
    text = std::to_string(report.copied) + (report.copied == 1 ? " copy" : " copies") + " put in " +
           (report.folder.empty() ? std::string("Sent") : report.folder) +
           (report.folderMarked || report.folder.empty() ? "" : " (no folder is marked as Sent; found by its name)");
    // One line a reason, in the order they first came.
    std::vector<std::pair<std::string, int>> reasons;
    // Reasons A, B, A give two lines: "2 copies ... A", then "1 copy ... B".
    for (const SentCopyFailure& f : report.failed) {
        auto at = std::find_if(reasons.begin(), reasons.end(), [&](const auto& r) { return r.first == f.reason; });
        if (at == reasons.end())
            reasons.emplace_back(f.reason, 1);
        else
            ++at->second;
    }
    for (const auto& [reason, count] : reasons)
        text += "\n\r" + std::to_string(count) + (count == 1 ? " copy" : " copies") + " could not be put in Sent: " +
                reason;
    return text;
}

} // namespace quillory::mailbox
