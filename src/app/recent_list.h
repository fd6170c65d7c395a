// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one rule of every most-recent-first list the program keeps (recent grids, templates and
// jobs, the logs mailings were saved to, the logs the browser viewed, the options dialog's log
// files): a path goes to the top, a path already listed moves up instead of appearing twice,
// and a full list makes room by dropping its oldest entry.

#include "app/settings.h"
#include "text/path_text.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillory::app {

using text::samePath;

// For lists that grow without bound.
inline constexpr std::size_t noCap = std::numeric_limits<std::size_t>::max();

inline const std::string& pathOf(const std::string& path) {
    return path;
}
inline const std::string& pathOf(const RecentEntry& entry) {
    return entry.path;
}

// Puts `entry` at the top of `list`, which holds at most `cap` entries. An entry of the same path
// (samePath) moves to the top as it is, keeping its spelling and anything else it carries;
// otherwise `entry` is inserted and the oldest entry goes when the list is full. An empty path
// is not entered.
template <class Entry> void addRecent(std::vector<Entry>& list, std::type_identity_t<Entry> entry, std::size_t cap) {
    const std::string& path = pathOf(entry);
    if (path.empty() || cap == 0) return;
    const auto found =
        std::find_if(list.begin(), list.end(), [&](const Entry& e) { return samePath(pathOf(e), path); });
    if (found != list.end()) {
        std::rotate(list.begin(), found, found + 1);
        return;
    }
    if (list.size() >= cap) list.resize(cap - 1);
    list.insert(list.begin(), std::move(entry));
}

} // namespace quillory::app
