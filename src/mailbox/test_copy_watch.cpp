// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailbox/test_copy_watch.h"

#include "mailbox/imap_connection.h"
#include "text/error.h"

#include <vmime/net/imap/IMAPFolder.hpp>
#include <vmime/vmime.hpp>

#include <algorithm>
#include <array>

namespace quillory::mailbox {

namespace {

// Far more than any header; the body, attachments and all, is never read.
constexpr std::size_t headerReadLimit = 512 * 1024;

// Joins the path's components with "/" whatever separator the server uses, so the path ["[Gmail]",
// "Spam"] gives "[Gmail]/Spam".
std::string folderName(const vmime::net::folder& folder) {
    std::string name;
    const vmime::net::folder::path path = folder.getFullPath();
    for (std::size_t i = 0; i < path.getSize(); ++i)
        name += (i ? "/" : "") + path[i].getBuffer();
    return name;
}

// Only ASCII A to Z are lowered, then the whole name must equal one entry: "Junk E-mail" matches,
// "Junk2" and "Old Spam" do not.
bool looksLikeJunk(const std::string& lastComponent) {
    static constexpr std::array<std::string_view, 6> names{"junk",       "spam",      "junk e-mail",
                                                           "junk email", "bulk mail", "junk mail"};
    std::string l = lastComponent;
    for (char& c : l)
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return std::find(names.begin(), names.end(), l) != names.end();
}

} // namespace

// Drops brackets and blanks anywhere in the text, not just at its ends, so "<a@b>" and " a@b\r\n"
// both give "a@b".
std::string bareMessageId(std::string_view id) {
    std::string out;
    for (const char c : id)
        if (c != '<' && c != '>' && c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
    return out;
}

// Exists only between a successful mark() and close(); its presence is what lets look() run. In
// each Watched entry, lastUid is the highest UID already seen, and uidValidity is 0 when the
// folder is not an IMAP folder.
struct TestCopyWatch::State {
    explicit State(const ImapAccount& account) : connection(account) {}
    struct Watched {
        vmime::shared_ptr<vmime::net::folder> folder;
        std::string name;
        bool junk = false;
        std::uint32_t uidValidity = 0;
        std::uint32_t lastUid = 0;
    };
    ImapConnection connection;
    std::vector<Watched> watched;
};

TestCopyWatch::TestCopyWatch(ImapAccount account) : m_account(std::move(account)) {
    if (std::string problem = imapAccountProblem(m_account); !problem.empty()) throw Error(problem);
}

TestCopyWatch::~TestCopyWatch() {
    close();
}

void TestCopyWatch::close() {
    m_state.reset(); // the connection logs out, never throwing
}

std::vector<std::string> TestCopyWatch::folders() const {
    std::vector<std::string> names;
    if (m_state)
        for (const auto& w : m_state->watched)
            names.push_back(w.name);
    return names;
}

// Each call replaces any earlier state, which logs out the earlier connection. The inbox is always
// the first watched entry and the junk folder the second. On any failure the state is dropped, so
// look() throws until mark() succeeds.
void TestCopyWatch::mark() {
    m_state = std::make_unique<State>(m_account);
    std::string doing = "list the folders on";
    try {
        State::Watched inbox;
        inbox.folder = m_state->connection.folder(m_account.folder);
        inbox.name = m_account.folder;
        m_state->watched.push_back(std::move(inbox));
        // The junk folder: the one the server marks so (RFC 6154), else one named as the usual
        // mail programs name it.
        vmime::shared_ptr<vmime::net::folder> junk;
        // Recursive listing. A folder with the junk special-use attribute ends the search and wins
        // over a name match found earlier; otherwise the first folder whose name matches is kept.
        for (const auto& f : m_state->connection.store()->getRootFolder()->getFolders(true)) {
            if (f->getAttributes().getSpecialUse() == vmime::net::folderAttributes::SPECIALUSE_JUNK) {
                junk = f;
                break;
            }
            if (!junk && looksLikeJunk(f->getName().getBuffer())) junk = f;
        }
        if (junk) {
            State::Watched w;
            w.folder = junk;
            w.name = folderName(*junk);
            w.junk = true;
            m_state->watched.push_back(std::move(w));
        }
        // An index loop rather than a range loop, because a junk folder that fails to open is
        // erased while the loop runs.
        for (std::size_t i = 0; i < m_state->watched.size(); ++i) {
            State::Watched& w = m_state->watched[i];
            doing = "read " + w.name + " on";
            if (w.junk) {
                // A junk folder that cannot be opened is not watched; the inbox must be.
                try {
                    w.folder->open(vmime::net::folder::MODE_READ_ONLY, true);
                } catch (const vmime::exception&) {
                    // The i-- undoes the coming ++i, so the entry that moved into slot i is not
                    // skipped.
                    m_state->watched.erase(m_state->watched.begin() + static_cast<std::ptrdiff_t>(i--));
                    continue;
                }
            } else {
                w.folder->open(vmime::net::folder::MODE_READ_ONLY, true);
            }
            auto imapFolder = vmime::dynamicCast<vmime::net::imap::IMAPFolder>(w.folder);
            w.uidValidity = imapFolder ? static_cast<std::uint32_t>(imapFolder->getUIDValidity()) : 0;
            // Only the last message by sequence number is fetched, to learn its UID. An empty
            // folder leaves lastUid at 0, so every later message counts as new.
            if (const std::size_t count = w.folder->getMessageCount(); count > 0) {
                auto last = w.folder->getMessages(vmime::net::messageSet::byNumber(count));
                w.folder->fetchMessages(last, vmime::net::fetchAttributes(vmime::net::fetchAttributes::UID));
                if (!last.empty()) w.lastUid = imapUidNumber(last.front()->getUID());
            }
            // Passing false expunges nothing; the folder was read-only anyway.
            w.folder->close(false);
        }
    } catch (const Error&) {
        m_state.reset();
        throw;
    } catch (...) {
        m_state.reset();
        rethrowImapFailure(m_account, doing);
    }
}

// Checks the watched folders in order, the inbox before junk, and returns from the first folder
// that has the message; folders after it are not opened on that call.
std::optional<FoundCopy> TestCopyWatch::look(const std::string& messageId) {
    if (!m_state) throw Error("the mailbox was not looked at before the test message was sent");
    const std::string wanted = bareMessageId(messageId);
    std::string doing = "read the mailbox on";
    try {
        for (auto& w : m_state->watched) {
            doing = "read " + w.name + " on";
            // Opened afresh each time: EXAMINE shows what arrived since, and changes nothing.
            w.folder->open(vmime::net::folder::MODE_READ_ONLY, true);
            auto imapFolder = vmime::dynamicCast<vmime::net::imap::IMAPFolder>(w.folder);
            const std::uint32_t validity = imapFolder ? static_cast<std::uint32_t>(imapFolder->getUIDValidity()) : 0;
            // The folder was made anew meanwhile: every message in it is new.
            if (validity != w.uidValidity) {
                w.uidValidity = validity;
                w.lastUid = 0;
            }
            std::optional<FoundCopy> found;
            if (w.folder->getMessageCount() > 0) {
                // Asks for UIDs above the last one seen; with lastUid 41 the set is "42:*".
                auto messages = w.folder->getMessages(vmime::net::messageSet::byUID(imapDecimal(w.lastUid + 1), "*"));
                vmime::net::fetchAttributes what(vmime::net::fetchAttributes::UID);
                what.add("Message-ID");
                w.folder->fetchMessages(messages, what);
                std::uint32_t newest = w.lastUid;
                for (const auto& message : messages) {
                    // "n:*" names the newest message even when its UID is below n.
                    const std::uint32_t uid = imapUidNumber(message->getUID());
                    if (uid <= w.lastUid) continue;
                    newest = std::max(newest, uid);
                    const auto field = message->getHeader()->findField("Message-ID");
                    // A message with no Message-ID field, or with a different one, is passed over,
                    // but its UID still moves newest forward.
                    if (!field || bareMessageId(field->getValue()->generate()) != wanted) continue;
                    std::string bytes;
                    vmime::utility::outputStreamStringAdapter os(bytes);
                    // Fetches at most headerReadLimit bytes from the start of the message, without
                    // setting the seen flag.
                    message->extract(os, nullptr, 0, headerReadLimit, true); // BODY.PEEK[]<0.n>
                    std::size_t end = bytes.find("\r\n\r\n");
                    if (end == std::string::npos) end = bytes.find("\n\n");
                    // Cuts at the blank line but keeps the break that ends the last header line:
                    // "\r\n" for CRLF text, both newlines for bare LF. With no blank line in the
                    // fetched bytes, everything read is kept.
                    if (end != std::string::npos) bytes.resize(end + 2);
                    found = FoundCopy{w.name, w.junk, std::move(bytes)};
                    break;
                }
                // Others' messages are not looked at again.
                if (!found) w.lastUid = newest;
            }
            w.folder->close(false);
            if (found) return found;
        }
    } catch (const Error&) {
        throw;
    } catch (...) {
        rethrowImapFailure(m_account, doing);
    }
    return std::nullopt;
}

} // namespace quillory::mailbox
