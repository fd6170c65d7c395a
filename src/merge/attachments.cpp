// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/attachments.h"

#include "text/file_io.h"
#include "text/path_text.h"

#include <algorithm>
#include <filesystem>

namespace quillory::merge {

// Matches by text::samePath, so a path counts as attached when it is the same file as any entry,
// even if written differently.
bool isAttached(const std::vector<std::string>& list, std::string_view path) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& p) { return text::samePath(p, path); });
}

// An empty path and a path already in the list are both refused, and the list stays as it was.
bool attachFile(std::vector<std::string>& list, const std::string& path) {
    if (path.empty() || isAttached(list, path)) return false;
    list.push_back(path);
    return true;
}

// A file named twice in paths is added once, because the first copy is already in the list when
// the second is checked.
int attachFiles(std::vector<std::string>& list, const std::vector<std::string>& paths) {
    int added = 0;
    for (const auto& p : paths)
        added += attachFile(list, p) ? 1 : 0;
    return added;
}

// exists is checked first, so a missing file is never added, and exists runs even for a path
// already attached.
bool addAttachment(std::vector<std::string>& list, const std::string& path,
                   const std::function<bool(const std::string&)>& exists) {
    return exists(path) && attachFile(list, path);
}

// The rows are sorted downward and duplicates removed. With 3 entries and rows {2, 0, 2, 5}, that
// gives {5, 2, 0}; 5 and 0 are skipped, entry 1 is erased, and 1 is returned.
int removeAttachmentRows(std::vector<std::string>& list, std::vector<int> displayRows) {
    std::sort(displayRows.begin(), displayRows.end(), std::greater<>());
    displayRows.erase(std::unique(displayRows.begin(), displayRows.end()), displayRows.end());
    int removed = 0;
    for (int row : displayRows) {
        if (row < 1 || row > static_cast<int>(list.size())) continue;
        list.erase(list.begin() + (row - 1));
        ++removed;
    }
    return removed;
}

void clearAttachments(std::vector<std::string>& list) {
    list.clear();
}

// Splits at the last "/" or "\". "C:\a.txt" gives directory "C:\", "/a.txt" gives "/", and "a.txt"
// gives no directory.
AttachmentRow attachmentDisplayRow(std::string_view path) {
    const auto sep = path.find_last_of("/\\");
    if (sep == std::string_view::npos) return {std::string(path), std::string()};
    std::string_view dir = path.substr(0, sep);
    // The root keeps its separator: an empty directory column would hide where the file is.
    if (dir.empty() || (dir.size() == 2 && dir[1] == ':')) dir = path.substr(0, sep + 1);
    return {std::string(path.substr(sep + 1)), std::string(dir)};
}

std::vector<std::string> rowAttachmentPaths(std::string_view cell, std::string_view baseFolder) {
    std::vector<std::string> paths;
    std::size_t start = 0;
    // The "<=" lets an entry after the last ";" be read. An empty cell yields nothing, and the
    // loop ends when start goes one past the end.
    while (start <= cell.size()) {
        std::size_t end = cell.find(';', start);
        if (end == std::string_view::npos) end = cell.size();
        std::string_view entry = cell.substr(start, end - start);
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (!entry.empty() && blank(entry.front())) entry.remove_prefix(1);
        while (!entry.empty() && blank(entry.back())) entry.remove_suffix(1);
        if (!entry.empty()) {
            // An absolute entry, or any entry when baseFolder is empty, is kept exactly as
            // written.
            if (baseFolder.empty() || text::nativePath(entry).is_absolute())
                paths.emplace_back(entry);
            else
                paths.push_back(text::withTrailingSeparator(std::string(baseFolder)) + std::string(entry));
        }
        start = end + 1;
    }
    return paths;
}

} // namespace quillory::merge
