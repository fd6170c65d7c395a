// SPDX-License-Identifier: GPL-3.0-or-later
#include "browser/log_tree.h"

#include "text/code_page.h"
#include "text/error.h"
#include "text/large_block.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quillory::browser {

namespace {

bool asciiLess(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(text::asciiUpper(a[i]));
        const auto y = static_cast<unsigned char>(text::asciiUpper(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// Eight bytes at a time with the ASCII letters upper-cased, since hashing every address of a
// big log byte by byte was a fair part of building the by-recipient view.
std::uint64_t asciiUpperWord(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    const std::uint64_t low7 = w & (0x7F * ones);
    // A byte's top bit is set in `atLeastA` from 'a' on and in `pastZ` from '{' on; no byte
    // carries into the next.
    const std::uint64_t atLeastA = low7 + (0x80 - 'a') * ones;
    const std::uint64_t pastZ = low7 + (0x80 - 'z' - 1) * ones;
    const std::uint64_t lower = (atLeastA ^ pastZ) & ~w & (0x80 * ones);
    return w - (lower >> 2);
}

std::uint64_t asciiFoldedHash(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull ^ s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = (h ^ asciiUpperWord(w)) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    if (i < s.size()) {
        std::uint64_t w = 0;
        std::memcpy(&w, s.data() + i, s.size() - i);
        h = (h ^ asciiUpperWord(w)) * 0x9E3779B97F4A7C15ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
}

// Most look-ups find the address as it was first written; only the others need folding.
bool sameAddress(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return std::memcmp(a.data(), b.data(), a.size()) == 0 || text::equalsAsciiCaseInsensitive(a, b);
}

} // namespace

// Addresses copied out of the grid lines, in chunks that never move, so nodes can point into
// them. Each address is kept behind its length: one byte, or 255 and four bytes for a long one.
class LogTree::TextArena {
public:
    const char* keep(std::string_view text) {
        const std::size_t prefix = text.size() < 255 ? 1 : 5;
        const std::size_t need = prefix + text.size();
        if (m_chunks.empty() || m_capacity - m_used < need) {
            m_capacity = std::max(chunkSize, need);
            m_chunks.push_back(std::make_unique<char[]>(m_capacity));
            m_used = 0;
        }
        char* at = m_chunks.back().get() + m_used;
        if (prefix == 1) {
            at[0] = static_cast<char>(text.size());
        } else {
            at[0] = static_cast<char>(255);
            const auto length = static_cast<std::uint32_t>(text.size());
            std::memcpy(at + 1, &length, sizeof length);
        }
        if (!text.empty()) std::memcpy(at + prefix, text.data(), text.size());
        m_used += need;
        return at;
    }

private:
    static constexpr std::size_t chunkSize = 1u << 20;
    std::vector<std::unique_ptr<char[]>> m_chunks;
    std::size_t m_capacity = 0;
    std::size_t m_used = 0;
};

namespace {

std::string_view keptText(const char* data) {
    if (!data) return {};
    const auto first = static_cast<unsigned char>(data[0]);
    if (first < 255) return {data + 1, first};
    std::uint32_t length = 0;
    std::memcpy(&length, data + 1, sizeof length);
    return {data + 5, length};
}

} // namespace

std::string_view TlogNodeRec::address() const {
    return keptText(addressData);
}

// Top-level nodes by address, ignoring ASCII case: open addressing over node indexes. Each slot
// keeps 32 bits of its address's hash, which both place it and screen a probe, so neither a
// probe past other addresses nor growing the table has to read a node, and the address itself,
// so a hit reads the kept text without the node. A build looks addresses up in batches: the
// slots and then the texts a batch needs are fetched ahead, so the look-ups of a log with many
// recipients do not wait on memory one after the other.
class LogTree::RecipientIndex {
public:
    static std::uint32_t tagOf(std::string_view address) {
        return static_cast<std::uint32_t>(asciiFoldedHash(address) >> 32);
    }

    std::optional<std::size_t> find(std::string_view address, std::uint32_t tag) const {
        if (m_slots.empty()) return std::nullopt;
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
            const Slot& slot = m_slots[i];
            if (slot.top == empty) return std::nullopt;
            if (slot.tag == tag && sameAddress(keptText(slot.text), address)) return slot.top;
        }
    }

    void insert(const TlogNodeRec& top, std::uint32_t index, std::uint32_t tag) {
        if ((m_count + 1) * 2 > m_slots.size()) grow();
        place({tag, index, top.addressData});
        ++m_count;
    }

    void fetchSlot(std::uint32_t tag) const {
        if (!m_slots.empty()) __builtin_prefetch(&m_slots[tag & (m_slots.size() - 1)]);
    }
    void fetchText(std::uint32_t tag) const {
        if (m_slots.empty()) return;
        const Slot& slot = m_slots[tag & (m_slots.size() - 1)];
        if (slot.top != empty) __builtin_prefetch(slot.text);
    }

private:
    static constexpr std::uint32_t empty = std::numeric_limits<std::uint32_t>::max();
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t top = empty;
        const char* text = nullptr; // the node's kept address
    };

    void place(Slot slot) {
        const std::size_t mask = m_slots.size() - 1;
        std::size_t i = slot.tag & mask;
        while (m_slots[i].top != empty)
            i = (i + 1) & mask;
        m_slots[i] = slot;
    }

    void grow() {
        Slots old = std::move(m_slots);
        m_slots.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
        for (const Slot& s : old)
            if (s.top != empty) place(s);
    }

    // Look-ups land anywhere in the table: in huge pages they miss the cache, not the TLB too.
    using Slots = std::vector<Slot, text::LargeBlockAllocator<Slot>>;
    Slots m_slots;
    std::size_t m_count = 0;
};

LogTree::LogTree() : m_texts(std::make_shared<TextArena>()) {}
LogTree::~LogTree() = default;
LogTree::LogTree(const LogTree&) = default;
LogTree& LogTree::operator=(const LogTree&) = default;
LogTree::LogTree(LogTree&&) noexcept = default;
LogTree& LogTree::operator=(LogTree&&) noexcept = default;

void LogTree::clear() {
    m_viewMode = ViewMode::None;
    m_topsHaveOwnVisibility = false;
    m_counters = Counters{};
    m_displayedLevel = 1;
    m_mailings = {};
    m_tops = {};
    m_leaves = {};
    m_childBegin = {};
    m_visibleChildCount = {};
    m_leafOrder = {};
    m_visibleChildren = {};
    m_visibleTop = {};
    // A copy may still show the old addresses: they go with the last tree that holds them.
    m_texts = std::make_shared<TextArena>();
}

const char* LogTree::keepText(std::string_view text) {
    return m_texts->keep(text);
}

RowOutcome rowOutcome(std::optional<std::uint8_t> status, bool unknown) {
    if (!status) return RowOutcome::NotSent;
    switch (*status) {
    case log::statusNotSent:
        return unknown ? RowOutcome::Unknown : RowOutcome::NotSent;
    case log::statusSent:
        return RowOutcome::Sent;
    case log::statusFailed:
        return RowOutcome::Failed;
    default:
        return RowOutcome::Other;
    }
}

RowOutcome rowOutcome(const TlogNodeRec& leaf) {
    return rowOutcome(leaf.hasStatus ? std::optional(leaf.status) : std::nullopt, leaf.unknown != 0);
}

std::string statusWord(std::optional<std::uint8_t> status, bool unknown) {
    switch (rowOutcome(status, unknown)) {
    case RowOutcome::NotSent:
        return "not sent";
    case RowOutcome::Sent:
        return "sent";
    case RowOutcome::Failed:
        return "failed";
    case RowOutcome::Unknown:
        return "unknown";
    case RowOutcome::Other:
        break;
    }
    return std::to_string(*status);
}

std::string statusWord(const TlogNodeRec& leaf) {
    return statusWord(leaf.hasStatus ? std::optional(leaf.status) : std::nullopt, leaf.unknown != 0);
}

void LogTree::countLeaf(const TlogNodeRec& leaf) {
    if (leaf.test) {
        ++m_counters.test;
        return;
    }
    switch (rowOutcome(leaf)) {
    case RowOutcome::NotSent:
        ++m_counters.notSelected;
        break;
    case RowOutcome::Sent:
        ++m_counters.sent;
        break;
    case RowOutcome::Failed:
        ++m_counters.failed;
        break;
    case RowOutcome::Unknown:
        ++m_counters.unknown;
        break;
    case RowOutcome::Other:
        break;
    }
}

namespace {

void checkIndexable(const log::TlogReader& reader) {
    if (reader.totalDataLines() >= std::numeric_limits<std::uint32_t>::max())
        throw Error("the log file holds too many recipients to show", ErrorCode::TooLarge);
}

// The status block and, per status byte, whether the record says that row's outcome is unknown.
struct MailingStatuses {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> unknown; // empty when no row's outcome is unknown
    std::vector<log::JobField> fields;

    MailingStatuses(const log::ReadableFile& file, const log::MailingRecordRef& record)
        : bytes(log::readStatusBlock(file, record)) {
        log::RecordNotes notes = log::readRecordNotes(file, record);
        fields = std::move(notes.fields);
        for (const log::FailureReply& u : notes.unknown) {
            const auto at = static_cast<std::size_t>(u.statusIndex);
            // Only a row stored as not sent can be one whose outcome is unknown.
            if (u.statusIndex < 0 || at >= bytes.size() || bytes[at] != log::statusNotSent) continue;
            unknown.resize(bytes.size());
            unknown[at] = 1;
        }
    }
};

// Fills the per-mailing fields every leaf of one mailing shares.
TlogNodeRec leafOf(const log::MailingRecordRef& record, const log::GridLine& line, const MailingStatuses& statuses) {
    // The walk has checked every record against the format's 32-bit offsets; a line past them
    // would mean a file this tree cannot point into.
    if (line.offset > std::numeric_limits<std::uint32_t>::max())
        throw Error("the log file is too large to show", ErrorCode::TooLarge);
    TlogNodeRec leaf;
    leaf.mailingNumber = record.number;
    leaf.lineIndex = line.index;
    leaf.lineOffset = static_cast<std::uint32_t>(line.offset);
    leaf.test = record.header.testFlag != 0 ? 1 : 0;
    // A line the run never reached has no status byte: it was not sent.
    const auto byte = static_cast<std::size_t>(line.index - 1);
    if (byte < statuses.bytes.size()) {
        leaf.status = statuses.bytes[byte];
        leaf.hasStatus = 1;
        leaf.unknown = byte < statuses.unknown.size() ? statuses.unknown[byte] : 0;
    }
    return leaf;
}

// The bare addresses of a Cc or Bcc cell, split as a mail program shows such a list: at commas
// outside quotes, angle brackets and comments, each the text between <> or else the entry without
// its comment. Enough to group the browser's recipients; the message itself was checked when sent.
void copyAddresses(std::string_view cell, std::vector<std::string_view>& out) {
    out.clear();
    auto take = [&](std::string_view entry) {
        const std::size_t open = entry.find('<');
        const std::size_t close = open == std::string_view::npos ? open : entry.find('>', open);
        if (close != std::string_view::npos) {
            entry = entry.substr(open + 1, close - open - 1);
        } else {
            if (const std::size_t comment = entry.find('('); comment != std::string_view::npos)
                entry = entry.substr(0, comment);
            // The first member of a group ("Team: a@x, b@x;") follows the group's name.
            if (const std::size_t colon = entry.find(':'); colon != std::string_view::npos && colon < entry.find('@'))
                entry = entry.substr(colon + 1);
        }
        const std::size_t first = entry.find_first_not_of(" \t");
        if (first == std::string_view::npos) return;
        entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
        if (entry.find('@') != std::string_view::npos) out.push_back(entry);
    };
    bool quoted = false;
    int angle = 0, comment = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < cell.size(); ++i) {
        const char c = cell[i];
        if (quoted) {
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            ++angle;
        } else if (c == '>' && angle > 0) {
            --angle;
        } else if (c == '(') {
            ++comment;
        } else if (c == ')' && comment > 0) {
            --comment;
        } else if ((c == ',' || c == ';') && angle == 0 && comment == 0) {
            take(cell.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < cell.size()) take(cell.substr(start));
}

// Asks `progress` every few thousand lines, counted over the whole log.
class LineProgress {
public:
    LineProgress(const WorkProgress& progress, std::size_t total) : m_progress(progress), m_total(total) {}
    bool goOn() {
        if (!m_progress || ++m_done < m_next) return true;
        m_next = m_done + 4096;
        return m_progress(m_done, m_total);
    }

private:
    const WorkProgress& m_progress;
    std::size_t m_total;
    std::size_t m_done = 0;
    std::size_t m_next = 0;
};

LoggedMailing loggedMailing(const log::MailingRecordRef& record) {
    return {record.offset, record.header.started, static_cast<std::uint8_t>(record.header.testFlag != 0 ? 1 : 0),
            static_cast<std::uint8_t>(record.header.subjectOffset == 0 ? 1 : 0)};
}

// Puts items[i] at position to[i] for every i, in place; `to` is used up (left as 0, 1, 2...).
template <typename T> void scatterInPlace(std::vector<T>& items, std::vector<std::uint32_t>& to) {
    for (std::uint32_t i = 0; i < to.size(); ++i)
        while (to[i] != i) {
            const std::uint32_t j = to[i];
            std::swap(items[i], items[j]);
            std::swap(to[i], to[j]);
        }
}

} // namespace

bool LogTree::buildByDate(log::TlogReader& reader, const WorkProgress& progress) {
    clear();
    try {
        checkIndexable(reader);
        LineProgress lines(progress, static_cast<std::size_t>(reader.totalDataLines()));
        const auto& offsets = reader.recordOffsets();
        m_mailings.reserve(offsets.size());
        m_leaves.reserve(static_cast<std::size_t>(reader.totalDataLines()));
        std::vector<std::uint8_t> buffer;
        double previousDay = 0;
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            const log::MailingRecordRef record = reader.mailingAt(offsets[i]);
            m_mailings.push_back(loggedMailing(record));
            const double day = log::dayOf(record.header.started);
            if (i == 0 || !(day == previousDay)) {
                TlogNodeRec date;
                date.kind = NodeKind::Date;
                date.mailingNumber = record.number;
                m_tops.push_back(date);
                m_childBegin.push_back(static_cast<std::uint32_t>(m_leaves.size()));
            }
            previousDay = day;

            const MailingStatuses statuses(reader.file(), record);
            log::GridLineCursor cursor(reader.file(), record, buffer);
            log::GridLine line;
            if (!cursor.next(line)) continue; // no heading line, no recipients
            while (cursor.next(line)) {
                if (!lines.goOn()) {
                    clear();
                    return false;
                }
                const auto cell = log::cellAt(line.text, record.header.addressColumn);
                if (!cell) continue;
                TlogNodeRec leaf = leafOf(record, line, statuses);
                leaf.kind = NodeKind::Recipient;
                leaf.addressData = keepText(*cell);
                leaf.hasAddress = 1;
                countLeaf(leaf);
                m_leaves.push_back(leaf);
            }
        }
        m_childBegin.push_back(static_cast<std::uint32_t>(m_leaves.size()));
        finishBuild(ViewMode::ByDate);
    } catch (...) {
        clear();
        throw;
    }
    return true;
}

bool LogTree::buildByRecipient(log::TlogReader& reader, const WorkProgress& progress) {
    clear();
    try {
        checkIndexable(reader);
        LineProgress lines(progress, static_cast<std::size_t>(reader.totalDataLines()));
        const auto& offsets = reader.recordOffsets();
        m_mailings.reserve(offsets.size());
        m_leaves.reserve(static_cast<std::size_t>(reader.totalDataLines()));
        // As many recipients as lines at most; pages never written cost no memory, and the
        // nodes are never copied as the vector grows.
        m_tops.reserve(static_cast<std::size_t>(reader.totalDataLines()));
        std::vector<std::uint32_t> parentOf; // per leaf, until the leaves are grouped
        parentOf.reserve(static_cast<std::size_t>(reader.totalDataLines()));
        {
            // Needed while building only: the sorted top level answers later look-ups.
            RecipientIndex index;
            std::vector<std::uint8_t> buffer;
            // Lines waiting for their look-up, with their addresses copied out of the window
            // onto the file, which moves on as lines are read.
            struct Pending {
                TlogNodeRec leaf;
                std::uint32_t tag;
                std::uint32_t at, length;
            };
            // Two batches in flight: the slots of the newer one are fetched as its lines are
            // read, its texts when it is full, and the older one is looked up meanwhile.
            constexpr std::size_t batch = 32;
            std::vector<Pending> pending;
            pending.reserve(2 * batch);
            std::string addresses;
            std::vector<std::string_view> cellCopies, rowCopies; // one line's Cc and Bcc addresses
            auto settle = [&](std::size_t count) {
                for (std::size_t i = count; i < pending.size(); ++i)
                    index.fetchText(pending[i].tag);
                for (std::size_t i = 0; i < count; ++i) {
                    const Pending& p = pending[i];
                    const std::string_view address = std::string_view(addresses).substr(p.at, p.length);
                    std::optional<std::size_t> top = index.find(address, p.tag);
                    if (!top) {
                        // The first occurrence names the node and is what it stands for.
                        TlogNodeRec recipient;
                        recipient.kind = NodeKind::Recipient;
                        recipient.mailingNumber = p.leaf.mailingNumber;
                        recipient.lineIndex = p.leaf.lineIndex;
                        recipient.lineOffset = p.leaf.lineOffset;
                        recipient.test = p.leaf.test;
                        recipient.addressData = keepText(address);
                        recipient.hasAddress = 1;
                        top = m_tops.size();
                        m_tops.push_back(recipient);
                        index.insert(m_tops.back(), static_cast<std::uint32_t>(*top), p.tag);
                    }
                    parentOf.push_back(static_cast<std::uint32_t>(*top));
                    m_leaves.push_back(p.leaf);
                }
                if (count == 0) return;
                const std::size_t kept = pending[count - 1].at + pending[count - 1].length;
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
                addresses.erase(0, kept);
                for (Pending& p : pending)
                    p.at -= static_cast<std::uint32_t>(kept);
            };
            for (std::size_t i = 0; i < offsets.size(); ++i) {
                const log::MailingRecordRef record = reader.mailingAt(offsets[i]);
                const LoggedMailing& mailing = m_mailings.emplace_back(loggedMailing(record));
                const MailingStatuses statuses(reader.file(), record);
                log::GridLineCursor cursor(reader.file(), record, buffer);
                log::GridLine line;
                if (!cursor.next(line)) continue;
                // The row's Cc and Bcc recipients got its message too: each is listed with the
                // mailing under it, once per row whatever columns name it.
                const std::int32_t copyColumns[] = {log::fieldColumn(statuses.fields, log::fieldCcColumn, line.text),
                                                    log::fieldColumn(statuses.fields, log::fieldBccColumn, line.text)};
                const bool copies = copyColumns[0] >= 0 || copyColumns[1] >= 0;
                auto add = [&](const TlogNodeRec& leaf, std::string_view address) {
                    const auto tag = RecipientIndex::tagOf(address);
                    index.fetchSlot(tag);
                    pending.push_back({leaf, tag, static_cast<std::uint32_t>(addresses.size()),
                                       static_cast<std::uint32_t>(address.size())});
                    addresses.append(address);
                    if (pending.size() == 2 * batch) settle(batch);
                };
                while (cursor.next(line)) {
                    if (!lines.goOn()) {
                        clear();
                        return false;
                    }
                    const auto cell = log::cellAt(line.text, record.header.addressColumn);
                    if (!cell) continue;
                    TlogNodeRec leaf = leafOf(record, line, statuses);
                    leaf.kind = NodeKind::Mailing;
                    leaf.noSubject = mailing.noSubject;
                    countLeaf(leaf);
                    add(leaf, *cell);
                    if (!copies) continue;
                    // The line's text is a window onto the file that `add` does not move; the
                    // addresses are copied into `addresses` before the next line is read.
                    rowCopies.clear();
                    for (const std::int32_t column : copyColumns) {
                        const auto copyCell = column >= 0 ? log::cellAt(line.text, column) : std::nullopt;
                        if (!copyCell) continue;
                        copyAddresses(*copyCell, cellCopies);
                        for (const std::string_view address : cellCopies) {
                            const auto same = [&](std::string_view other) { return sameAddress(other, address); };
                            if (same(*cell) || std::any_of(rowCopies.begin(), rowCopies.end(), same)) continue;
                            rowCopies.push_back(address);
                        }
                    }
                    leaf.copy = 1;
                    // Only copies can make more leaves than the log has lines, which the tree's
                    // 32-bit indexes were checked against.
                    if (m_leaves.size() + pending.size() + rowCopies.size() >= std::numeric_limits<std::uint32_t>::max())
                        throw Error("the log file holds too many recipients to show", ErrorCode::TooLarge);
                    for (const std::string_view address : rowCopies) add(leaf, address);
                }
            }
            settle(pending.size());
        }
        sortTopsByAddress(parentOf);
        groupLeavesByParent(parentOf);
        finishBuild(ViewMode::ByRecipient);
    } catch (...) {
        clear();
        throw;
    }
    return true;
}

namespace {

// The first twelve bytes of an address, ASCII upper-cased, as two numbers that order as the
// bytes do; most comparisons of a sort end there without touching the addresses themselves.
struct SortKey {
    std::uint64_t high = 0;
    std::uint32_t low = 0;
    std::uint32_t top = 0;
};
static_assert(sizeof(SortKey) == 16);

SortKey sortKeyOf(std::string_view address, std::uint32_t top) {
    SortKey key;
    key.top = top;
    for (std::size_t i = 0; i < 12; ++i) {
        const std::uint64_t byte =
            i < address.size() ? static_cast<unsigned char>(text::asciiUpper(address[i])) : std::uint64_t{0};
        if (i < 8)
            key.high |= byte << (8 * (7 - i));
        else
            key.low |= static_cast<std::uint32_t>(byte << (8 * (11 - i)));
    }
    return key;
}

} // namespace

// Lays the top level out in address order, and renumbers the leaves' parents to match.
void LogTree::sortTopsByAddress(std::vector<std::uint32_t>& parentOf) {
    std::vector<std::uint32_t> order(m_tops.size()); // new top index -> old
    {
        std::vector<SortKey> keys(m_tops.size());
        for (std::size_t t = 0; t < m_tops.size(); ++t)
            keys[t] = sortKeyOf(m_tops[t].address(), static_cast<std::uint32_t>(t));
        // Addresses equal ignoring case share one node, so no two keys tie on the whole address.
        std::sort(keys.begin(), keys.end(), [this](const SortKey& a, const SortKey& b) {
            if (a.high != b.high) return a.high < b.high;
            if (a.low != b.low) return a.low < b.low;
            return asciiLess(m_tops[a.top].address(), m_tops[b.top].address());
        });
        for (std::size_t i = 0; i < keys.size(); ++i)
            order[i] = keys[i].top;
    }
    std::vector<std::uint32_t> rank(m_tops.size()); // old top index -> new
    for (std::size_t i = 0; i < order.size(); ++i)
        rank[order[i]] = static_cast<std::uint32_t>(i);
    order = {};
    for (std::uint32_t& p : parentOf)
        p = rank[p];
    scatterInPlace(m_tops, rank);
}

// Groups the leaves parent by parent, keeping the order of the log within each parent. The
// leaves themselves stay where the build put them and the display order lists them: moving
// millions of nodes to their places costs a wait on memory for each, writing their indexes
// does not.
void LogTree::groupLeavesByParent(std::vector<std::uint32_t>& parentOf) {
    m_childBegin.assign(m_tops.size() + 1, 0);
    for (std::uint32_t p : parentOf)
        ++m_childBegin[p + 1];
    for (std::size_t t = 1; t < m_childBegin.size(); ++t)
        m_childBegin[t] += m_childBegin[t - 1];
    m_leafOrder.resize(m_leaves.size());
    {
        std::vector<std::uint32_t> next(m_childBegin.begin(), m_childBegin.end() - 1);
        for (std::uint32_t leaf = 0; leaf < parentOf.size(); ++leaf)
            m_leafOrder[next[parentOf[leaf]]++] = leaf;
    }
    parentOf = {};
}

void LogTree::finishBuild(ViewMode mode) {
    m_viewMode = mode;
    m_visibleChildCount.assign(m_tops.size(), 0);
    m_visibleChildren.resize(m_leaves.size());
    // The heading of a fresh build names both levels until the tree is expanded to one.
    m_displayedLevel = 2;
    applyFilters();
}

bool LogTree::passesFilters(const TlogNodeRec& leaf) const {
    bool visible = true;
    switch (rowOutcome(leaf)) {
    case RowOutcome::NotSent:
        visible = m_filters.showNotSelected;
        break;
    case RowOutcome::Failed:
        visible = m_filters.showFailed;
        break;
    case RowOutcome::Sent:
    case RowOutcome::Unknown:
    case RowOutcome::Other: // no filter names other codes, so none hides them
        visible = true;
        break;
    }
    return visible && (!leaf.test || m_filters.showTest);
}

void LogTree::applyFilters() {
    for (TlogNodeRec& leaf : m_leaves)
        leaf.visible = passesFilters(leaf) ? 1 : 0;
    m_topsHaveOwnVisibility = false;
    refreshVisibleLists();
}

void LogTree::setSearchMarks(const std::vector<std::uint8_t>& topMarks, const std::vector<std::uint8_t>& leafMarks) {
    for (std::size_t i = 0; i < m_tops.size() && i < topMarks.size(); ++i)
        m_tops[i].searchMark = topMarks[i];
    for (std::size_t i = 0; i < m_leaves.size() && i < leafMarks.size(); ++i)
        m_leaves[i].searchMark = leafMarks[i];
}

void LogTree::showSearchResult() {
    for (TlogNodeRec& leaf : m_leaves)
        leaf.visible = leaf.searchMark == 1 && passesFilters(leaf) ? 1 : 0;
    // A recipient carries the test flag of its first mailing, and goes with it.
    const bool topTestRule = m_viewMode == ViewMode::ByRecipient;
    for (TlogNodeRec& top : m_tops)
        top.visible = top.searchMark == 1 && (!topTestRule || !top.test || m_filters.showTest) ? 1 : 0;
    m_topsHaveOwnVisibility = true;
    refreshVisibleLists();
}

void LogTree::refreshVisibleLists() {
    m_visibleTop.clear();
    for (std::uint32_t t = 0; t < m_tops.size(); ++t) {
        const std::uint32_t begin = m_childBegin[t];
        std::uint32_t visible = 0;
        for (const std::uint32_t leaf : childrenOf(t))
            if (m_leaves[leaf].visible) m_visibleChildren[begin + visible++] = leaf;
        m_visibleChildCount[t] = visible;
        // A parent with nothing to show goes with its leaves.
        const bool shown = visible > 0 && (!m_topsHaveOwnVisibility || m_tops[t].visible);
        m_tops[t].visible = shown ? 1 : 0;
        if (shown) m_visibleTop.push_back(t);
    }
}

FilterSwitch LogTree::switchOnLargestHiddenGroup() {
    if (!m_visibleTop.empty() || m_leaves.empty()) return FilterSwitch::None;
    const Counters& c = m_counters;
    FilterSwitch chosen;
    if (c.test > c.notSelected && c.test > c.failed) {
        m_filters.showTest = true;
        chosen = FilterSwitch::Test;
    } else if (c.notSelected > c.failed) {
        m_filters.showNotSelected = true;
        chosen = FilterSwitch::NotSelected;
    } else {
        m_filters.showFailed = true;
        chosen = FilterSwitch::Failed;
    }
    applyFilters();
    return chosen;
}

void LogTree::expandToLevel(int level) {
    const std::uint8_t expanded = level >= 2 ? 1 : 0;
    for (TlogNodeRec& top : m_tops)
        top.expanded = expanded;
    m_pressedLevel = level >= 2 ? 2 : 1;
    m_displayedLevel = m_pressedLevel;
}

void LogTree::setExpandedByUser(std::size_t topRow, bool expanded) {
    m_tops[m_visibleTop[topRow]].expanded = expanded ? 1 : 0;
    m_pressedLevel = 0;
    if (expanded)
        m_displayedLevel = 2;
    else
        recomputeDisplayedLevel();
}

void LogTree::recomputeDisplayedLevel() {
    if (m_tops.empty()) return;
    m_displayedLevel = 1;
    for (std::uint32_t t : m_visibleTop)
        if (m_tops[t].expanded) {
            m_displayedLevel = 2;
            return;
        }
}

bool LogTree::isExpanded(std::size_t topRow) const {
    return m_tops[m_visibleTop[topRow]].expanded != 0;
}

std::string LogTree::heading() const {
    switch (m_viewMode) {
    case ViewMode::ByDate:
        return m_displayedLevel >= 2 ? "Date - Recipient" : "Date";
    case ViewMode::ByRecipient:
        return m_displayedLevel >= 2 ? "Recipient - Subject" : "Recipient";
    case ViewMode::None:
        break;
    }
    return "Main";
}

bool LogTree::showsKind(NodeKind kind) const {
    switch (m_viewMode) {
    case ViewMode::ByDate:
        return kind == NodeKind::Date || kind == NodeKind::Recipient;
    case ViewMode::ByRecipient:
        return kind == NodeKind::Recipient || kind == NodeKind::Mailing;
    case ViewMode::None:
        break;
    }
    return false;
}

void LogTree::sortLeavesByAddress(bool byAddress) {
    if (m_viewMode != ViewMode::ByDate) return;
    setLeafOrder(byAddress ? *addressOrder() : std::vector<std::uint32_t>{});
}

std::optional<std::vector<std::uint32_t>> LogTree::addressOrder(const WorkProgress& progress) const {
    std::vector<std::uint32_t> order(m_leaves.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    for (std::size_t t = 0; t < m_tops.size(); ++t) {
        if (progress && !progress(m_childBegin[t], m_leaves.size())) return std::nullopt;
        std::stable_sort(order.begin() + m_childBegin[t], order.begin() + m_childBegin[t + 1],
                         [this](std::uint32_t a, std::uint32_t b) {
                             const TlogNodeRec& x = m_leaves[a];
                             const TlogNodeRec& y = m_leaves[b];
                             if (!x.hasAddress || !y.hasAddress) return false;
                             return asciiLess(x.address(), y.address());
                         });
    }
    return order;
}

void LogTree::setLeafOrder(std::vector<std::uint32_t> order) {
    if (m_viewMode != ViewMode::ByDate) return;
    // The leaves lie in the order of the log: an empty order keeps nothing.
    if (!order.empty() && order.size() != m_leaves.size()) return;
    m_leafOrder = std::move(order);
    refreshVisibleLists();
}

std::size_t LogTree::leafRowCount(std::size_t topRow) const {
    return m_visibleChildCount[m_visibleTop[topRow]];
}

const TlogNodeRec& LogTree::leafNode(std::size_t topRow, std::size_t leafRow) const {
    return m_leaves[m_visibleChildren[m_childBegin[m_visibleTop[topRow]] + leafRow]];
}

std::optional<std::size_t> LogTree::findRecipient(std::string_view address) const {
    if (m_viewMode != ViewMode::ByRecipient) return std::nullopt;
    const auto at =
        std::lower_bound(m_tops.begin(), m_tops.end(), address,
                         [](const TlogNodeRec& top, std::string_view a) { return asciiLess(top.address(), a); });
    if (at == m_tops.end() || !text::equalsAsciiCaseInsensitive(at->address(), address)) return std::nullopt;
    return static_cast<std::size_t>(at - m_tops.begin());
}

} // namespace quillory::browser
