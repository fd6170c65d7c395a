// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailbox/sent_copy.h"

#include "mailbox/imap_connection.h"
#include "text/error.h"

#include <vmime/utility/inputStreamStringAdapter.hpp>

#include <algorithm>
#include <memory>

namespace quillory::mailbox {

namespace {

std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The full name as the user knows it, levels joined by "/" whatever the server's separator.
std::string folderName(const vmime::net::folder::path& path) {
    std::string name;
    for (std::size_t i = 0; i < path.getSize(); ++i) {
        if (i > 0) name += '/';
        name += path[i].getConvertedText(vmime::charsets::UTF_8);
    }
    return name;
}

struct Found {
    vmime::shared_ptr<vmime::net::folder> folder;
    FolderListing listing;
};

// Every folder of the account (one LIST), and the one the copies go to.
Found findSentFolder(ImapConnection& connection) {
    std::vector<vmime::shared_ptr<vmime::net::folder>> folders;
    try {
        folders = connection.store()->getRootFolder()->getFolders(true);
    } catch (...) {
        rethrowImapFailure(connection.account(), "list the folders on");
    }
    std::vector<FolderListing> listings;
    for (const auto& f : folders)
        listings.push_back({folderName(f->getFullPath()),
                            f->getAttributes().getSpecialUse() == vmime::net::folderAttributes::SPECIALUSE_SENT});
    const std::optional<FolderListing> chosen = chooseSentFolder(listings);
    if (!chosen)
        throw Error("the mailbox at " + connection.account().host +
                    " has no folder marked as the Sent folder, nor one named Sent, Sent Items or Sent Messages");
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

} // namespace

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
            if (!best || std::count(f.name.begin(), f.name.end(), '/') < std::count(best->name.begin(), best->name.end(), '/'))
                best = &f;
        }
        if (best) return *best;
    }
    return std::nullopt;
}

SentCopier::SentCopier(ImapAccount account, SentCopyHooks hooks)
    : m_account(std::move(account)), m_hooks(std::move(hooks)) {
    m_thread = std::thread([this] { run(); });
}

SentCopier::~SentCopier() {
    abandon("the mailing was abandoned before its copy went");
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void SentCopier::push(std::size_t index, int row, std::string address, std::string message) {
    {
        const std::lock_guard lock(m_mutex);
        if (m_stop) return;
        m_queue.push_back({index, row, std::move(address), std::move(message)});
    }
    m_wake.notify_one();
}

int SentCopier::left() const {
    const std::lock_guard lock(m_mutex);
    return static_cast<int>(m_queue.size()) + (m_busy ? 1 : 0);
}

bool SentCopier::started() const {
    const std::lock_guard lock(m_mutex);
    return m_started;
}

void SentCopier::waitDrained() {
    std::unique_lock lock(m_mutex);
    m_drained.wait(lock, [this] { return m_queue.empty() && !m_busy; });
}

void SentCopier::abandon(const std::string& reason) {
    std::unique_lock lock(m_mutex);
    for (const Item& item : m_queue)
        m_report.failed.push_back({item.row, item.address, reason});
    m_queue.clear();
    m_drained.wait(lock, [this] { return !m_busy; });
}

std::string SentCopier::unusable() const {
    const std::lock_guard lock(m_mutex);
    return m_report.unusable;
}

SentCopyReport SentCopier::report() const {
    const std::lock_guard lock(m_mutex);
    return m_report;
}

void SentCopier::fail(const Item& item, const std::string& reason) {
    const std::lock_guard lock(m_mutex);
    m_report.failed.push_back({item.row, item.address, reason});
}

void SentCopier::run() {
    std::unique_ptr<ImapConnection> connection;
    vmime::shared_ptr<vmime::net::folder> folder;
    // Logs in and finds the folder; the reason when that fails.
    const auto open = [&]() -> std::string {
        try {
            connection = std::make_unique<ImapConnection>(m_account);
            Found found = findSentFolder(*connection);
            folder = found.folder;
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
    {
        const std::string problem = open();
        const std::lock_guard lock(m_mutex);
        m_started = true;
        m_report.unusable = problem;
    }
    if (m_hooks.changed) m_hooks.changed();
    // Once a connection that broke cannot be made again, the rest fail for that reason: the
    // mailbox is not tried again for every row.
    std::string lost;
    for (;;) {
        Item item;
        std::string unusable;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) break;
            item = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = true;
            unusable = m_report.unusable;
        }
        std::string why = !unusable.empty() ? unusable : lost;
        if (why.empty() && !connection) {
            lost = open();
            why = lost;
        }
        if (why.empty()) {
            if (m_hooks.copying) m_hooks.copying(item.index);
            try {
                try {
                    vmime::utility::inputStreamStringAdapter in(item.message);
                    folder->addMessage(in, item.message.size(), vmime::net::message::FLAG_SEEN);
                } catch (...) {
                    rethrowImapFailure(m_account, "put a copy in " + m_report.folder + " on");
                }
                if (m_hooks.copied) m_hooks.copied(item.index);
            } catch (const Error& e) {
                why = e.what();
                // A server that said no keeps the connection; one that went away is logged in to
                // again for the next copy.
                if (!connection->store()->isConnected()) {
                    connection.reset();
                    folder.reset();
                }
            }
        }
        {
            const std::lock_guard lock(m_mutex);
            if (why.empty())
                ++m_report.copied;
            else
                m_report.failed.push_back({item.row, item.address, why});
            item.message.clear();
            m_busy = false;
            if (m_queue.empty()) m_drained.notify_all();
        }
        m_drained.notify_all();
        if (m_hooks.changed) m_hooks.changed();
    }
    {
        const std::lock_guard lock(m_mutex);
        m_busy = false;
    }
    m_drained.notify_all();
}

std::string describeSentCopies(const SentCopyReport& report) {
    std::string text;
    if (!report.unusable.empty()) {
        // Why was said when the mailing started.
        const std::size_t rows = report.failed.size();
        return "No copy was put in Sent: the mailbox could not be used" +
               (rows == 0 ? std::string()
                          : " (" + std::to_string(rows) + (rows == 1 ? " delivered row has" : " delivered rows have") +
                                " no copy)");
    }
    text = std::to_string(report.copied) + (report.copied == 1 ? " copy" : " copies") + " put in " +
           (report.folder.empty() ? std::string("Sent") : report.folder) +
           (report.folderMarked || report.folder.empty() ? "" : " (no folder is marked as Sent; found by its name)");
    // One line a reason, in the order they first came.
    std::vector<std::pair<std::string, int>> reasons;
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
