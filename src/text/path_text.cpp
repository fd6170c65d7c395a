// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/path_text.h"

#include "text/code_page.h"
#include "text/file_io.h"

#include <system_error>

namespace quillory::text {

namespace {
// Either separator counts; npos when the path has neither.
std::size_t lastSeparator(std::string_view path) { return path.find_last_of("/\\"); }

// A dot before the last separator belongs to a folder: "dir.v2/readme" gives its size (no
// extension), "a/b.txt" the index of ".txt".
std::size_t extensionStart(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t sep = lastSeparator(path);
    if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return path.size();
    return dot;
}
} // namespace

std::string fileDir(std::string_view path) {
    const std::size_t sep = lastSeparator(path);
    if (sep == std::string_view::npos) return {};
    // A separator at index 0 keeps that one character, so "/x" gives "/" and "\\x" gives "\\".
    if (sep == 0) return std::string(path.substr(0, 1));
    return std::string(path.substr(0, sep));
}

std::string fileName(std::string_view path) {
    const std::size_t sep = lastSeparator(path);
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string fileExt(std::string_view path) { return std::string(path.substr(extensionStart(path))); }

// "a/b.txt" with ".csv" gives "a/b.csv"; "a/b" with ".csv" gives "a/b.csv" too, since
// extensionStart returns the full length.
std::string changeFileExt(std::string_view path, std::string_view ext) {
    std::string out(path.substr(0, extensionStart(path)));
    out += ext;
    return out;
}

bool directoryExists(std::string_view path) {
    if (path.empty()) return false;
    std::error_code ec;
    // The error_code overload turns a failed query into false instead of an exception.
    return std::filesystem::is_directory(nativePath(path), ec);
}

bool samePath(std::string_view a, std::string_view b) {
    // Comparison is case-insensitive under the current code page's rules, not byte for byte.
    return CodePage::current().equalsIgnoringCase(a, b);
}

} // namespace quillory::text
