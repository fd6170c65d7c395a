// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The log browser without its window: the open log, its tree, and the commands that open a
// log, switch views, filters and sorting. The window shows this state and forwards its buttons.

#include "app/recent_list.h"
#include "app/settings.h"
#include "browser/log_search.h"
#include "browser/log_tree.h"
#include "log/log_reader.h"
#include "browser/paste_back.h"

#include <optional>
#include <string>
#include <vector>

namespace quillory::browser {

// The recently viewed list holds this many logs.
inline constexpr std::size_t maxViewedLogs = 5;

// The ways a logged mailing goes back into the job, as the Edit menu offers them.
// UnsentRows leaves out rows whose outcome is unknown; UnsentAndUnknownRows takes them too.
enum class PasteChoice { Template, Grid, All, UnsentRows, UnsentAndUnknownRows };
// Takes mailing `mailingNumber` of the open log back into `job` the chosen way; a read error
// propagates and leaves the job as it was.
PasteResult pasteBack(PasteChoice choice, log::TlogReader& reader, int mailingNumber, app::Job& job,
                           const app::FileExists& exists);

struct OpenOutcome {
    bool hasMailings = false;
    // The filter switched on because every recipient was hidden.
    FilterSwitch switchedOn = FilterSwitch::None;
    // A log damaged after its first mailings shows those: this says so (damagedLogText).
    std::string damage;
};

class LogBrowserModel final {
public:
    // Opens `path` in place of the open log and builds the view that "file open" names, expanded
    // to "file open level"; a log without mailings builds nothing. The path becomes the last log
    // (when it holds mailings) and enters the recently viewed list. A file that cannot be opened
    // or is not a log leaves no log open and an empty tree, and the error reaches the caller.
    OpenOutcome openLog(const std::string& path, app::Settings& settings);
    void closeLog();

    // openLog in three steps, for a window that builds the tree on another thread. First the file
    // takes the open log's place (a failure leaves no log open and reaches the caller); then
    // buildView makes the tree of the view that openView names; finishOpen shows it.
    OpenOutcome openFile(const std::string& path);
    static ViewMode openView(const app::Settings& settings);
    // A tree of the open log in `mode` with `filters`, its by-date leaves sorted by address when
    // `sorted`; none when `progress` cancels. It reads the log and no other state of this model,
    // so it may run on another thread while nothing else changes the log's reader; a damaged
    // log's error is worded here, and the caller closes the log.
    std::optional<LogTree> buildView(ViewMode mode, const Filters& filters, bool sorted,
                                     const WorkProgress& progress = {});
    // `tree`: buildView's tree of the file that openFile opened, when it holds mailings.
    void finishOpen(std::optional<LogTree> tree, OpenOutcome& outcome, app::Settings& settings);
    // The last step of a view switch: buildView's tree in place of the one shown.
    void showView(LogTree tree, const app::Settings& settings);

    void viewByDate(const app::Settings& settings);
    void viewByRecipient(const app::Settings& settings);
    void setShowFailed(bool on);
    void setShowTest(bool on);
    void setShowNotSelected(bool on);
    // Pressed: the leaves under every date in address order; released: in the order of the log.
    void setSortByRecipient(bool pressed);
    // The same with the order found elsewhere (LogTree::addressOrder on a copy of the tree).
    void setSortByRecipient(bool pressed, std::vector<std::uint32_t> order);
    bool sortByRecipient() const { return m_sortByRecipient; }

    // The search panel. Opening or closing it ends a shown result and shows the tree by the
    // filters alone.
    void setSearchMode(bool on);
    bool searchMode() const { return m_searchMode; }
    bool resultShown() const { return m_resultShown; }
    bool anyMode() const { return m_anyMode; }
    struct SearchOutcome {
        std::string message; // the panel's message when the rows cannot be searched
        bool cancelled = false;
    };
    // Validates the rows, then marks and shows the nodes that meet the criteria. A refused or
    // cancelled search changes nothing, a result shown before included.
    SearchOutcome search(std::span<const CriterionRow> rows, bool any, bool caseSensitive, double now,
                         const SearchProgress& progress = {}, bool ignoreAccents = false);
    // search in three steps, for a window that tests the nodes on another thread: the rows made
    // criteria (or the message that refuses them), the marks (searchMarks, on a copy of the tree),
    // then the result shown.
    struct PreparedSearch {
        std::vector<TsearchCriterion> criteria;
        bool any = false;
        std::string message;
        bool runs = false; // a log is shown and the rows can be searched
    };
    PreparedSearch prepareSearch(std::span<const CriterionRow> rows, bool any, bool caseSensitive, double now,
                                 bool ignoreAccents = false) const;
    void showSearch(const PreparedSearch& search, const SearchMarks& marks);
    // "Select all": the whole tree again, by the filters alone.
    void selectAll();

    log::TlogReader& reader() { return m_reader; }
    const log::TlogReader& reader() const { return m_reader; }
    LogTree& tree() { return m_tree; }
    const LogTree& tree() const { return m_tree; }

private:
    void build(ViewMode mode);
    // A tree built elsewhere takes the filters the user chose meanwhile.
    void install(LogTree tree);
    void filterChanged();

    log::TlogReader m_reader;
    LogTree m_tree;
    bool m_sortByRecipient = false;
    bool m_searchMode = false;
    bool m_resultShown = false;
    bool m_anyMode = false;
};

} // namespace quillory::browser
