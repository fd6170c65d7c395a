// SPDX-License-Identifier: GPL-3.0-or-later
// The one rule of the most-recent-first lists: the recently viewed logs, the saved logs and the
// options dialog's log files (the File menu's lists add a trim of their own: settings_file_test).
#include "app/recent_list.h"

#include <gtest/gtest.h>

namespace quillory::app {
namespace {

TEST(RecentList, MovesOrInsertsAtTheTopAndDropsTheOldestOfAFullList) {
    using List = std::vector<std::string>;
    struct Case {
        const char* what;
        List before;
        std::string path;
        std::size_t cap;
        List after;
    };
    const Case cases[] = {
        {"the top entry stays", {"a", "b", "c"}, "a", 5, {"a", "b", "c"}},
        {"an entry below moves up, in its own spelling", {"a", "b", "c"}, "B", 5, {"b", "a", "c"}},
        {"letter case as Unicode has it",
         {"/a/x", "/A/\xC3\x89T\xC3\x89"},
         "/a/\xC3\xA9t\xC3\xA9",
         5,
         {"/A/\xC3\x89T\xC3\x89", "/a/x"}},
        {"a new path makes room in a full list", {"a", "b", "c", "d", "e"}, "f", 5, {"f", "a", "b", "c", "d"}},
        {"an entry of a full list moves up; nothing is dropped",
         {"a", "b", "c", "d", "e"},
         "e",
         5,
         {"e", "a", "b", "c", "d"}},
        {"seven for the log files", {"1", "2", "3", "4", "5", "6", "7"}, "8", 7, {"8", "1", "2", "3", "4", "5", "6"}},
        {"a list without a cap grows", {"a", "b", "c", "d", "e"}, "f", noCap, {"f", "a", "b", "c", "d", "e"}},
        {"an empty path is not entered", {"a", "b"}, "", 5, {"a", "b"}},
        {"the first entry", {}, "a", 5, {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        List list = c.before;
        addRecent(list, c.path, c.cap);
        EXPECT_EQ(list, c.after);
    }
}

} // namespace
} // namespace quillory::app
