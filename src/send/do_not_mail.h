// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The do-not-mail list: a plain text file the user keeps (or the log browser adds to), one
// address a line, "#" starting a comment line. It is read afresh for every mailing, so an
// address added by hand counts from the next mailing on.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillory::send {

// The addresses of an address cell as lists and logs are compared: bare, in the code page's
// lower case. A cell that holds no readable address list gives none.
std::vector<std::string> addressKeys(std::string_view cell);
// The same into `out` (cleared first), for walks over many cells.
void addressKeysInto(std::string_view cell, std::vector<std::string>& out);

class DoNotMailList final {
public:
    DoNotMailList() = default;
    // The addresses of the list's text; lines that are empty, comments or no address are passed over.
    static DoNotMailList fromText(std::string_view text);
    // Reads the file; an empty path gives an empty list. Throws Error "cannot read the
    // do-not-mail list <path>: <reason>": a list that cannot be read must stop the mailing
    // rather than let it mail everyone on it.
    static DoNotMailList read(const std::string& path);

    bool containsKey(const std::string& key) const { return m_keys.contains(key); }
    // False when the key was on the list already.
    bool addKey(std::string key) { return m_keys.insert(std::move(key)).second; }
    // Any of the cell's addresses is on the list: the row is not mailed.
    bool coversCell(std::string_view cell) const;
    std::size_t size() const { return m_keys.size(); }
    bool empty() const { return m_keys.empty(); }

private:
    std::unordered_set<std::string> m_keys;
};

// Adds the addresses of the cells to the list at `path` (created when missing), each on a line
// of its own unless the list holds it already; the lines already there stay as they are. The
// file is replaced in one step. Returns how many addresses were added. Throws Error.
int addToDoNotMailList(const std::string& path, const std::vector<std::string>& cells);

} // namespace quillory::send
