// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The log browser's tree of two levels over the open log, by date or by recipient. Built in one
// pass into two contiguous arrays of node records (top-level nodes and leaves); filtering and
// sorting produce, per top-level node, the list of its visible leaves, so a view can ask for
// row r of parent p in constant time and never needs to hide rows one by one.

#include "log/log_reader.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::browser {

enum class NodeKind : std::uint8_t { Date = 1, Mailing = 2, Recipient = 3 };
enum class ViewMode { None = 0, ByDate = 1, ByRecipient = 2 };

// Fixed-size record of one node; enough to paint its main column without reading the file. Kept
// to 24 bytes: a log of a million recipients by recipient holds two million of them. The mailing's
// file offset is the tree's (`LogTree::mailingOffset`), found from `mailingNumber` in constant time.
struct TlogNodeRec {
    NodeKind kind = NodeKind::Date;
    std::uint8_t status = 0; // log::statusNotSent ("not selected"), statusSent, statusFailed, others carried through
    std::uint8_t searchMark = 0;
    std::uint8_t test : 1 = 0;
    std::uint8_t noSubject : 1 = 0;
    // 0 on a leaf whose mailing stopped before its line: no status byte, shown as status 0.
    std::uint8_t hasStatus : 1 = 0;
    std::uint8_t visible : 1 = 1;
    std::uint8_t hasAddress : 1 = 0;
    std::uint8_t expanded : 1 = 0; // top-level nodes
    // A leaf stored as not sent (status 0) whose message may have been delivered: the record
    // says its outcome is unknown.
    std::uint8_t unknown : 1 = 0;
    // A by-recipient leaf whose address got the row's message as a Cc or Bcc recipient.
    std::uint8_t copy : 1 = 0;
    std::int32_t mailingNumber = 0;
    std::int32_t lineIndex = -1;
    // File offset of the line's length field; meaningful when `lineIndex` >= 0. A log's records
    // start below 2 GiB and are shorter than 2 GiB, so every line starts below 4 GiB.
    std::uint32_t lineOffset = 0;
    // Owned by the tree: the address's length (one byte, or 255 and four bytes), then its bytes.
    const char* addressData = nullptr;

    std::string_view address() const;
};
static_assert(sizeof(TlogNodeRec) == 24);

// What became of a row, as every view of the log names it. A row whose outcome is unknown is
// stored as not sent, so no reader that knows only the status byte counts it as delivered, but
// it may have been: no view may show it as not sent.
enum class RowOutcome : std::uint8_t {
    NotSent = log::statusNotSent,
    Sent = log::statusSent,
    Failed = log::statusFailed,
    Unknown,
    Other
};
// `status`: the row's status byte, none for a line the mailing stopped before (not sent).
RowOutcome rowOutcome(std::optional<std::uint8_t> status, bool unknown);
RowOutcome rowOutcome(const TlogNodeRec& leaf);
// "not sent", "sent", "failed", "unknown"; a byte the program never writes shows as its number.
std::string statusWord(std::optional<std::uint8_t> status, bool unknown);
std::string statusWord(const TlogNodeRec& leaf);

struct LoggedMailing {
    std::uint64_t offset = 0;
    double started = 0;
    std::uint8_t test = 0;
    std::uint8_t noSubject = 0;
};

struct Counters {
    int sent = 0;
    int failed = 0;
    int notSelected = 0;
    int test = 0;
    int unknown = 0; // not counted as not selected: no filter hides them
    bool operator==(const Counters&) const = default;
};

struct Filters {
    bool showFailed = false;
    bool showNotSelected = false;
    bool showTest = false;
    bool operator==(const Filters&) const = default;
};

enum class FilterSwitch { None, Failed, NotSelected, Test };

// Called now and then by long work on the tree with how far it got (in units of its own, out of
// `total`); false cancels the work. Work that runs off the window's thread reports through it.
using WorkProgress = std::function<bool(std::size_t done, std::size_t total)>;

class LogTree final {
public:
    LogTree();
    ~LogTree();
    // A copy shares the addresses, which no tree changes once built: work on another thread
    // reads a copy while the window goes on changing the visibility of its own.
    LogTree(const LogTree&);
    LogTree& operator=(const LogTree&);
    LogTree(LogTree&&) noexcept;
    LogTree& operator=(LogTree&&) noexcept;

    // Replace the whole tree with a view of the open log, then apply the filters. A read error
    // leaves the tree empty (no view) and reaches the caller; so does a cancel by `progress`
    // (false returned), which is asked between lines.
    bool buildByDate(log::TlogReader& reader, const WorkProgress& progress = {});
    bool buildByRecipient(log::TlogReader& reader, const WorkProgress& progress = {});
    void clear();

    ViewMode viewMode() const { return m_viewMode; }
    const Counters& counters() const { return m_counters; }
    const Filters& filters() const { return m_filters; }
    // Takes the flags; call applyFilters to show their effect.
    void setFilters(const Filters& filters) { m_filters = filters; }
    // Every leaf's visibility from its status and test flag; a top-level node is shown when
    // one of its leaves is. A row whose outcome is unknown shows as a sent one does: it may
    // have been delivered, and hiding it with the rows never sent would hide who may have it.
    void applyFilters();
    // Visibility from the search marks and the filters: a node shows when its mark is 1 and the
    // filters let it through; a top-level node also needs a visible leaf.
    void showSearchResult();
    // Marks of a finished search, one per node in build order.
    void setSearchMarks(const std::vector<std::uint8_t>& topMarks, const std::vector<std::uint8_t>& leafMarks);
    // Leaf indexes in display order, e.g. every leaf of one top-level node, hidden or not.
    class LeafRange {
    public:
        class iterator {
        public:
            using value_type = std::uint32_t;
            using difference_type = std::ptrdiff_t;
            iterator() = default;
            iterator(const std::uint32_t* order, std::uint32_t at) : m_order(order), m_at(at) {}
            std::uint32_t operator*() const { return m_order ? m_order[m_at] : m_at; }
            iterator& operator++() {
                ++m_at;
                return *this;
            }
            iterator operator++(int) {
                iterator old = *this;
                ++m_at;
                return old;
            }
            bool operator==(const iterator& other) const { return m_at == other.m_at; }

        private:
            const std::uint32_t* m_order = nullptr; // null: the leaves lie in display order
            std::uint32_t m_at = 0;
        };
        LeafRange(const std::uint32_t* order, std::uint32_t begin, std::uint32_t end)
            : m_order(order), m_begin(begin), m_end(end) {}
        iterator begin() const { return {m_order, m_begin}; }
        iterator end() const { return {m_order, m_end}; }
        std::size_t size() const { return m_end - m_begin; }

    private:
        const std::uint32_t* m_order;
        std::uint32_t m_begin, m_end;
    };
    LeafRange childrenOf(std::size_t top) const {
        return {m_leafOrder.empty() ? nullptr : m_leafOrder.data(), m_childBegin[top], m_childBegin[top + 1]};
    }

    // With no top-level node visible, switch on the filter of the largest hidden group (test,
    // not selected, failed, in that order of precedence) and apply the filters.
    FilterSwitch switchOnLargestHiddenGroup();

    // Expansion. `expandToLevel` collapses (1) or expands (2 and above) every top-level node and
    // presses the matching level button; a node expanded or collapsed by hand releases it.
    void expandToLevel(int level);
    void setExpandedByUser(std::size_t topRow, bool expanded);
    bool isExpanded(std::size_t topRow) const;
    // 2 when a visible top-level node is expanded, otherwise 1 (after a collapse or a filter change).
    void recomputeDisplayedLevel();
    int displayedLevel() const { return m_displayedLevel; }
    int pressedLevel() const { return m_pressedLevel; } // 0: no level button down
    // The main column's heading for the view and the displayed level.
    std::string heading() const;
    bool showsKind(NodeKind kind) const;

    // By-date view only: the leaves under every date sorted by address (ignoring ASCII case), or
    // back to the order of the log.
    void sortLeavesByAddress(bool byAddress);
    // The same in two steps, so that the sorting can run on a copy of the tree elsewhere: the
    // display order of the leaves by address (none when `progress` cancels), then an order to
    // show (empty: the order of the log).
    std::optional<std::vector<std::uint32_t>> addressOrder(const WorkProgress& progress = {}) const;
    void setLeafOrder(std::vector<std::uint32_t> order);

    // The visible tree, in display order.
    std::size_t topRowCount() const { return m_visibleTop.size(); }
    std::size_t leafRowCount(std::size_t topRow) const;
    const TlogNodeRec& topNode(std::size_t topRow) const { return m_tops[m_visibleTop[topRow]]; }
    const TlogNodeRec& leafNode(std::size_t topRow, std::size_t leafRow) const;

    // Every node, visible or not. Top-level nodes lie in display order. The leaves lie in the
    // order of the log: in the by-date view that is display order, one group after the other,
    // unless the leaves are sorted by address; `childrenOf` gives them in display order in
    // every view. A leaf's index is the number of leaves built before it.
    const std::vector<TlogNodeRec>& tops() const { return m_tops; }
    const std::vector<TlogNodeRec>& leaves() const { return m_leaves; }
    const LoggedMailing& mailing(std::int32_t number) const { return m_mailings[static_cast<std::size_t>(number - 1)]; }
    std::uint64_t mailingOffset(const TlogNodeRec& node) const { return mailing(node.mailingNumber).offset; }
    std::size_t mailingCount() const { return m_mailings.size(); }

    // By-recipient view: the top-level node index for an address, ignoring ASCII case;
    // a binary search of the sorted top level.
    std::optional<std::size_t> findRecipient(std::string_view address) const;

private:
    class TextArena;
    class RecipientIndex;

    void finishBuild(ViewMode mode);
    void sortTopsByAddress(std::vector<std::uint32_t>& parentOf);
    void groupLeavesByParent(std::vector<std::uint32_t>& parentOf);
    void refreshVisibleLists();
    bool passesFilters(const TlogNodeRec& leaf) const;
    void countLeaf(const TlogNodeRec& leaf);
    const char* keepText(std::string_view text);

    ViewMode m_viewMode = ViewMode::None;
    Counters m_counters;
    Filters m_filters;
    int m_displayedLevel = 1;
    int m_pressedLevel = 0;
    // While a search result is shown a top-level node needs its own mark too, not only a visible leaf.
    bool m_topsHaveOwnVisibility = false;

    std::vector<LoggedMailing> m_mailings;
    std::vector<TlogNodeRec> m_tops;
    std::vector<TlogNodeRec> m_leaves;
    // The leaves of top t are m_leaves[m_childBegin[t] .. m_childBegin[t + 1]); one entry more than tops.
    std::vector<std::uint32_t> m_childBegin;
    std::vector<std::uint32_t> m_visibleChildCount; // parallel to m_tops
    // Empty while the leaves lie in display order; otherwise the leaf index for each position
    // (the by-recipient view, and the by-date view sorted by address).
    std::vector<std::uint32_t> m_leafOrder;
    std::vector<std::uint32_t> m_visibleChildren; // per position as above: the visible leaves first
    std::vector<std::uint32_t> m_visibleTop;
    std::shared_ptr<TextArena> m_texts;
};

} // namespace quillory::browser
