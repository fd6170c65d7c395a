// SPDX-License-Identifier: GPL-3.0-or-later
#include "browser/log_browser.h"

#include "text/error.h"

namespace quillory::browser {

// Both unsent choices share pasteUnsentRows, the last passing true to take rows of unknown outcome
// too; the return after the switch gives an empty result for a value outside the enum.
PasteResult pasteBack(PasteChoice choice, log::TlogReader& reader, int mailingNumber, app::Job& job,
                           const app::FileExists& exists) {
    switch (choice) {
    case PasteChoice::Template:
        return browser::pasteTemplate(reader, mailingNumber);
    case PasteChoice::Grid:
        return browser::pasteGrid(reader, mailingNumber, job);
    case PasteChoice::All:
        return browser::pasteAll(reader, mailingNumber, job, exists);
    case PasteChoice::UnsentRows:
        return browser::pasteUnsentRows(reader, mailingNumber, job, exists);
    case PasteChoice::UnsentAndUnknownRows:
        return browser::pasteUnsentRows(reader, mailingNumber, job, exists, true);
    }
    return {};
}

// The tree is emptied before the reader closes, keeping the rule that nodes never outlive their
// file.
void LogBrowserModel::closeLog() {
    m_tree.clear();
    m_reader.close();
}

std::optional<LogTree> LogBrowserModel::buildView(ViewMode mode, const Filters& filters, bool sorted,
                                                  const WorkProgress& progress) {
    // The filters are set before the build so it applies them; false from either build means
    // `progress` cancelled.
    LogTree tree;
    tree.setFilters(filters);
    try {
        const bool built = mode == ViewMode::ByRecipient ? tree.buildByRecipient(m_reader, progress)
                                                         : tree.buildByDate(m_reader, progress);
        if (!built) return std::nullopt;
    } catch (const FormatError& e) {
        // Nothing of a damaged log is shown, and it is not held either.
        const std::string what = e.what();
        // rfind at 0 is a prefix test: a message already worded as "not a mailing log file" is
        // rethrown as it is, any other gets that prefix, the log's path and its own text, so the
        // prefix never doubles.
        throw FormatError(what.rfind("not a mailing log file", 0) == 0
                              ? what
                              : "not a mailing log file: " + m_reader.path() + " (" + what + ")");
    }
    // Address order matters only in the view by date; a cancelled sort returns nothing, as a
    // cancelled build does.
    if (sorted && mode == ViewMode::ByDate) {
        auto order = tree.addressOrder(progress);
        if (!order) return std::nullopt;
        tree.setLeafOrder(std::move(*order));
    }
    return tree;
}

void LogBrowserModel::install(LogTree tree) {
    // Rebuilt nodes carry no marks: a result shown before has ended.
    m_resultShown = false;
    // The tree was built with the filters of when its build began; when the user changed them
    // meanwhile, the model's current ones are applied before the tree is swapped in.
    if (tree.filters() != m_tree.filters()) {
        tree.setFilters(m_tree.filters());
        tree.applyFilters();
    }
    m_tree = std::move(tree);
}

void LogBrowserModel::build(ViewMode mode) {
    // Any error closes the log before passing on, so a failed switch leaves no view of a half-read
    // log.
    try {
        install(*buildView(mode, m_tree.filters(), m_sortByRecipient));
    } catch (const Error&) {
        closeLog();
        throw;
    }
}

ViewMode LogBrowserModel::openView(const app::Settings& settings) {
    // Only the value 1 picks the view by recipient; any other value, out-of-range ones included,
    // picks the view by date.
    return settings.fileOpen == 1 ? ViewMode::ByRecipient : ViewMode::ByDate;
}

OpenOutcome LogBrowserModel::openFile(const std::string& path) {
    // The nodes of the previous log must not outlive its file.
    closeLog();
    m_reader.open(path);
    OpenOutcome outcome;
    // A damaged log can still hold readable mailings, so the damage is reported beside the outcome
    // rather than thrown.
    outcome.hasMailings = m_reader.mailingCount() > 0;
    if (m_reader.damage()) outcome.damage = log::damagedLogText(*m_reader.damage());
    return outcome;
}

void LogBrowserModel::finishOpen(std::optional<LogTree> tree, OpenOutcome& outcome, app::Settings& settings) {
    // Only a log with mailings and a built tree replaces the view and becomes the last log; a log
    // without mailings keeps the empty tree openFile left, yet still joins the recently viewed
    // list.
    if (outcome.hasMailings && tree) {
        install(std::move(*tree));
        settings.lastLogFile = m_reader.path();
        outcome.switchedOn = m_tree.switchOnLargestHiddenGroup();
    }
    m_tree.expandToLevel(settings.fileOpenLevel);
    app::addRecent(settings.viewedLogFiles, m_reader.path(), maxViewedLogs);
    // Every open ends search mode, so a new log starts shown by the filters alone.
    setSearchMode(false);
}

OpenOutcome LogBrowserModel::openLog(const std::string& path, app::Settings& settings) {
    OpenOutcome outcome = openFile(path);
    std::optional<LogTree> tree;
    if (outcome.hasMailings) {
        try {
            // The same build as the threaded path, on this thread; an error closes the log first,
            // so a failure leaves no log open, as openFile promises.
            tree = buildView(openView(settings), m_tree.filters(), m_sortByRecipient);
        } catch (const Error&) {
            closeLog();
            throw;
        }
    }
    finishOpen(std::move(tree), outcome, settings);
    return outcome;
}

void LogBrowserModel::showView(LogTree tree, const app::Settings& settings) {
    install(std::move(tree));
    m_tree.expandToLevel(settings.fileOpenLevel);
}

void LogBrowserModel::viewByDate(const app::Settings& settings) {
    // Only a view by recipient is rebuilt; with no log, or already by date, nothing is rebuilt or
    // expanded.
    if (m_tree.viewMode() != ViewMode::ByRecipient) return;
    build(ViewMode::ByDate);
    m_tree.expandToLevel(settings.fileOpenLevel);
}

void LogBrowserModel::viewByRecipient(const app::Settings& settings) {
    // Unlike viewByDate, the expansion runs even when nothing is rebuilt, so the current view is
    // expanded to the set level again.
    if (m_tree.viewMode() == ViewMode::ByDate) build(ViewMode::ByRecipient);
    m_tree.expandToLevel(settings.fileOpenLevel);
}

void LogBrowserModel::filterChanged() {
    // A shown result is filtered again from its marks; the criteria are not tested again.
    if (m_searchMode && m_resultShown)
        m_tree.showSearchResult();
    else
        m_tree.applyFilters();
    // Either path changes which nodes show, so the displayed level is worked out afresh.
    m_tree.recomputeDisplayedLevel();
}

void LogBrowserModel::setSearchMode(bool on) {
    // Asking for the mode already set is a no-op, so a shown result survives it.
    if (on == m_searchMode) return;
    m_searchMode = on;
    m_resultShown = false;
    m_tree.applyFilters();
    m_tree.recomputeDisplayedLevel();
}

LogBrowserModel::PreparedSearch LogBrowserModel::prepareSearch(std::span<const CriterionRow> rows, bool any,
                                                               bool caseSensitive, double now,
                                                               bool ignoreAccents) const {
    CriteriaOutcome criteria = criteriaFromRows(rows, caseSensitive, m_tree.viewMode(), now, ignoreAccents);
    PreparedSearch prepared;
    prepared.any = any;
    prepared.message = std::move(criteria.message);
    prepared.criteria = std::move(criteria.criteria);
    // runs stays false with a message or with no log open; search then returns an empty outcome
    // without testing anything.
    prepared.runs = prepared.message.empty() && m_tree.viewMode() != ViewMode::None;
    return prepared;
}

void LogBrowserModel::showSearch(const PreparedSearch& search, const SearchMarks& marks) {
    m_tree.setSearchMarks(marks.tops, marks.leaves);
    // Rows asked for by their status are shown whatever the filters hid: a search for failed
    // rows that shows nothing because "Show failed" is off would answer the wrong question.
    Filters filters = m_tree.filters();
    for (const TsearchCriterion& c : search.criteria) {
        if (static_cast<Topic>(c.topic) != Topic::Status) continue;
        // Trace: "status is Failed" turns on showFailed only; "status is not Sent" makes both
        // comparisons false == false, turning on showFailed and showNotSelected, so "is not X"
        // reveals every hidden status other than X.
        const bool is = c.comparison == comparison::is;
        if (c.bounced) {
            // Bounced rows are failed ones; the rows that did not bounce may have any status.
            filters.showFailed = true;
            if (!is) filters.showNotSelected = true;
            continue;
        }
        const auto outcome = static_cast<RowOutcome>(c.status);
        if ((outcome == RowOutcome::Failed) == is) filters.showFailed = true;
        if ((outcome == RowOutcome::NotSent) == is) filters.showNotSelected = true;
    }
    m_tree.setFilters(filters);
    m_anyMode = search.any;
    m_tree.showSearchResult();
    m_resultShown = true;
}

LogBrowserModel::SearchOutcome LogBrowserModel::search(std::span<const CriterionRow> rows, bool any, bool caseSensitive,
                                                       double now, const SearchProgress& progress,
                                                       bool ignoreAccents) {
    const PreparedSearch prepared = prepareSearch(rows, any, caseSensitive, now, ignoreAccents);
    if (!prepared.message.empty()) return {prepared.message, false};
    if (!prepared.runs) return {};
    const std::optional<SearchMarks> marks = searchMarks(m_tree, m_reader, prepared.criteria, any, progress);
    // A cancelled search returns cancelled with no message, leaving the tree and any result shown
    // before untouched.
    if (!marks) return {"", true};
    showSearch(prepared, *marks);
    return {};
}

void LogBrowserModel::selectAll() {
    m_resultShown = false;
    m_tree.applyFilters();
    m_tree.recomputeDisplayedLevel();
}

void LogBrowserModel::setShowFailed(bool on) {
    // Each switch copies the filters, changes one flag and refilters through filterChanged, so a
    // shown search result is kept.
    Filters f = m_tree.filters();
    f.showFailed = on;
    m_tree.setFilters(f);
    filterChanged();
}

void LogBrowserModel::setShowTest(bool on) {
    Filters f = m_tree.filters();
    f.showTest = on;
    m_tree.setFilters(f);
    filterChanged();
}

void LogBrowserModel::setShowNotSelected(bool on) {
    Filters f = m_tree.filters();
    f.showNotSelected = on;
    m_tree.setFilters(f);
    filterChanged();
}

void LogBrowserModel::setSortByRecipient(bool pressed) {
    m_sortByRecipient = pressed;
    // Released makes the tree put the leaves back in the log's order.
    m_tree.sortLeavesByAddress(pressed);
}

void LogBrowserModel::setSortByRecipient(bool pressed, std::vector<std::uint32_t> order) {
    m_sortByRecipient = pressed;
    // An empty order stands for the log's order, so releasing drops whatever order was passed.
    m_tree.setLeafOrder(pressed ? std::move(order) : std::vector<std::uint32_t>{});
}

} // namespace quillory::browser
