#pragma once
// The log browser without its window: the open log, its tree, and the commands that open a
// log, switch views, filters and sorting. The window shows this state and forwards its buttons.

#include "app/settings.h"
#include "browser/log_tree.h"
#include "log/log_reader.h"

#include <string>

namespace quillory::browser {

struct OpenOutcome {
    bool hasMailings = false;
    // The filter switched on because every recipient was hidden.
    FilterSwitch switchedOn = FilterSwitch::None;
};

class LogBrowserModel final {
public:
    // Opens `path` in place of the open log and builds the view that "file open" names, expanded
    // to "file open level"; a log without mailings builds nothing. The path becomes the last log
    // (when it holds mailings) and enters the recently viewed list. A file that cannot be opened
    // or is not a log leaves no log open and an empty tree, and the error reaches the caller.
    OpenOutcome openLog(const std::string& path, app::Settings& settings);
    void closeLog();

    void viewByDate(const app::Settings& settings);
    void viewByRecipient(const app::Settings& settings);
    void setShowFailed(bool on);
    void setShowTest(bool on);
    void setShowNotSelected(bool on);
    // Pressed: the leaves under every date in address order; released: in the order of the log.
    void setSortByRecipient(bool pressed);
    bool sortByRecipient() const { return m_sortByRecipient; }

    log::TlogReader& reader() { return m_reader; }
    const log::TlogReader& reader() const { return m_reader; }
    LogTree& tree() { return m_tree; }
    const LogTree& tree() const { return m_tree; }

private:
    void build(ViewMode mode);
    void filterChanged();

    log::TlogReader m_reader;
    LogTree m_tree;
    bool m_sortByRecipient = false;
};

} // namespace quillory::browser
