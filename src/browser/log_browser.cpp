#include "browser/log_browser.h"

#include "text/error.h"

namespace quillory::browser {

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

void LogBrowserModel::closeLog() {
    m_tree.clear();
    m_reader.close();
}

void LogBrowserModel::build(ViewMode mode) {
    // Rebuilt nodes carry no marks: a result shown before has ended.
    m_resultShown = false;
    try {
        if (mode == ViewMode::ByRecipient)
            m_tree.buildByRecipient(m_reader);
        else
            m_tree.buildByDate(m_reader);
    } catch (const FormatError& e) {
        // Nothing of a damaged log is shown, and it is not held either.
        const std::string path = m_reader.path();
        closeLog();
        const std::string what = e.what();
        throw FormatError(what.rfind("not a mailing log file", 0) == 0
                              ? what
                              : "not a mailing log file: " + path + " (" + what + ")");
    } catch (const Error&) {
        closeLog();
        throw;
    }
}

OpenOutcome LogBrowserModel::openLog(const std::string& path, app::Settings& settings) {
    // The nodes of the previous log must not outlive its file.
    closeLog();
    m_reader.open(path);
    OpenOutcome outcome;
    outcome.hasMailings = m_reader.mailingCount() > 0;
    if (m_reader.damage()) outcome.damage = log::damagedLogText(*m_reader.damage());
    if (outcome.hasMailings) {
        build(settings.fileOpen == 1 ? ViewMode::ByRecipient : ViewMode::ByDate);
        if (m_sortByRecipient) m_tree.sortLeavesByAddress(true);
        settings.lastLogFile = path;
        outcome.switchedOn = m_tree.switchOnLargestHiddenGroup();
    }
    m_tree.expandToLevel(settings.fileOpenLevel);
    app::addRecent(settings.viewedLogFiles, path, maxViewedLogs);
    setSearchMode(false);
    return outcome;
}

void LogBrowserModel::viewByDate(const app::Settings& settings) {
    if (m_tree.viewMode() != ViewMode::ByRecipient) return;
    build(ViewMode::ByDate);
    m_tree.expandToLevel(settings.fileOpenLevel);
    if (m_sortByRecipient) m_tree.sortLeavesByAddress(true);
}

void LogBrowserModel::viewByRecipient(const app::Settings& settings) {
    if (m_tree.viewMode() == ViewMode::ByDate) build(ViewMode::ByRecipient);
    m_tree.expandToLevel(settings.fileOpenLevel);
}

void LogBrowserModel::filterChanged() {
    // A shown result is filtered again from its marks; the criteria are not tested again.
    if (m_searchMode && m_resultShown)
        m_tree.showSearchResult();
    else
        m_tree.applyFilters();
    m_tree.recomputeDisplayedLevel();
}

void LogBrowserModel::setSearchMode(bool on) {
    if (on == m_searchMode) return;
    m_searchMode = on;
    m_resultShown = false;
    m_tree.applyFilters();
    m_tree.recomputeDisplayedLevel();
}

LogBrowserModel::SearchOutcome LogBrowserModel::search(std::span<const CriterionRow> rows, bool any, bool caseSensitive,
                                                       double now, const SearchProgress& progress,
                                                       bool ignoreAccents) {
    const CriteriaOutcome criteria = criteriaFromRows(rows, caseSensitive, m_tree.viewMode(), now, ignoreAccents);
    if (!criteria.message.empty()) return {criteria.message, false};
    if (m_tree.viewMode() == ViewMode::None) return {};
    if (!markSearchResult(m_tree, m_reader, criteria.criteria, any, progress)) return {"", true};
    // Rows asked for by their status are shown whatever the filters hid: a search for failed
    // rows that shows nothing because "Show failed" is off would answer the wrong question.
    Filters filters = m_tree.filters();
    for (const TsearchCriterion& c : criteria.criteria) {
        if (static_cast<Topic>(c.topic) != Topic::Status) continue;
        const bool is = c.comparison == comparison::is;
        const auto outcome = static_cast<RowOutcome>(c.status);
        if ((outcome == RowOutcome::Failed) == is) filters.showFailed = true;
        if ((outcome == RowOutcome::NotSent) == is) filters.showNotSelected = true;
    }
    m_tree.setFilters(filters);
    m_anyMode = any;
    m_tree.showSearchResult();
    m_resultShown = true;
    return {};
}

void LogBrowserModel::selectAll() {
    m_resultShown = false;
    m_tree.applyFilters();
    m_tree.recomputeDisplayedLevel();
}

void LogBrowserModel::setShowFailed(bool on) {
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
    m_tree.sortLeavesByAddress(pressed);
}

} // namespace quillory::browser
