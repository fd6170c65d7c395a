// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/do_not_mail.h"

#include "send/address_list.h"
#include "text/code_page.h"
#include "text/error.h"
#include "text/file_io.h"

#include <algorithm>

namespace quillory::send {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Splits at every CR or LF, so "a\r\nb" yields "a", "", "b"; callers pass over the empty piece,
// and a trailing line break yields no final empty line.
template <typename Line> void forEachLine(std::string_view text, Line line) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        line(text.substr(start, end - start));
        start = end + 1;
    }
}

} // namespace

// Cells with none of the address-syntax characters take a fast path that skips the parser. Any
// other cell is parsed in full.
void addressKeysInto(std::string_view cell, std::vector<std::string>& out) {
    out.clear();
    const auto& cp = text::CodePage::current();
    const std::string_view plain = trimmed(cell);
    // Most cells hold one bare address: a log of a million rows is compared without parsing them.
    if (plain.find_first_of(" \t,;<>\"()\\:[]") == std::string_view::npos) {
        const std::size_t at = plain.find('@');
        // The fast path needs exactly one "@" with text on both sides: "a@b" gives the key "a@b",
        // while "@b", "a@" and "a@b@c" give no key at all.
        if (at != std::string_view::npos && at > 0 && at + 1 < plain.size() &&
            plain.find('@', at + 1) == std::string_view::npos)
            out.push_back(cp.toLower(plain));
        return;
    }
    try {
        for (const std::string& address : parseAddressList(cell).addresses())
            out.push_back(cp.toLower(address));
    } catch (const Error&) {
        // On any Error, `out` is left empty, so a cell that fails part-way never yields only some
        // of its keys.
        out.clear();
    }
}

std::vector<std::string> addressKeys(std::string_view cell) {
    std::vector<std::string> keys;
    addressKeysInto(cell, keys);
    return keys;
}

DoNotMailList DoNotMailList::fromText(std::string_view text) {
    DoNotMailList list;
    // `keys` is reused for every line, since addressKeysInto clears it first. Its strings are
    // moved into the list and then discarded on the next call.
    std::vector<std::string> keys;
    forEachLine(text, [&](std::string_view line) {
        line = trimmed(line);
        if (line.empty() || line.front() == '#') return;
        addressKeysInto(line, keys);
        for (std::string& key : keys)
            list.addKey(std::move(key));
    });
    return list;
}

DoNotMailList DoNotMailList::read(const std::string& path) {
    if (path.empty()) return {};
    try {
        return fromText(text::readFile(path));
    } catch (const FileError& e) {
        throw Error("cannot read the do-not-mail list " + std::string(e.what()), e.code());
    }
}

bool DoNotMailList::coversCell(std::string_view cell) const {
    // An empty list answers without parsing the cell at all.
    if (m_keys.empty()) return false;
    const std::vector<std::string> keys = addressKeys(cell);
    return std::any_of(keys.begin(), keys.end(), [this](const std::string& k) { return m_keys.contains(k); });
}

int addToDoNotMailList(const std::string& path, const std::vector<std::string>& cells) {
    std::string text;
    if (text::fileExists(path)) {
        try {
            text = text::readFile(path);
        } catch (const FileError& e) {
            throw Error("cannot read the do-not-mail list " + std::string(e.what()), e.code());
        }
    }
    // The keys already in the file seed the set, so addKey rejects addresses the file already
    // holds. It also rejects duplicates among the cells themselves.
    DoNotMailList list = DoNotMailList::fromText(text);
    std::string added;
    int count = 0;
    for (const std::string& cell : cells) {
        for (const std::string& address : addressKeys(cell)) {
            if (!list.addKey(address)) continue;
            added += address + "\r\n";
            ++count;
        }
    }
    // With nothing new, the file is not rewritten.
    if (count == 0) return 0;
    // Adds a line break when the last line has none, so that the first added address starts a line
    // of its own.
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') text += "\r\n";
    text += added;
    try {
        text::writeFileAtomically(path, text);
    } catch (const FileError& e) {
        throw Error("cannot write the do-not-mail list " + std::string(e.what()), e.code());
    }
    return count;
}

} // namespace quillory::send
