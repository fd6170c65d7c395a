// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/standard_dirs.h"

#include "text/error.h"
#include "text/file_io.h"
#include "text/path_text.h"

#include <cstdlib>
#include <filesystem>
#include <vector>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quillory::app {

namespace {

// The one folder name placed under each user base folder, so every copy finds its settings and
// logs at the same "<base>/quillory/".
constexpr const char* programFolder = "quillory";

// A path is absolute when it starts with either separator or with a drive form such as "C:\" or
// "C:/"; "C:" alone or "C:file" needs a separator at index 2 and so counts as relative, and an
// empty value is never absolute.
bool isAbsolute(const std::string& path) {
    if (path.empty()) return false;
    if (path[0] == '/' || path[0] == '\\') return true;
    return path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

bool endsWithSeparator(const std::string& path) {
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

// The last component of a folder, trailing separators ignored.
std::string lastComponent(std::string dir) {
    // Trailing separators go first so "/usr/bin/" yields "bin" rather than an empty name; a folder
    // holding no separator at all is returned whole.
    while (endsWithSeparator(dir))
        dir.pop_back();
    const std::size_t slash = dir.find_last_of("/\\");
    return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

// An empty base means the folder is unknown and must stay empty rather than become a relative
// "quillory/"; otherwise both the base and the program folder end in a separator.
std::string programDirIn(const std::string& base) {
    if (base.empty()) return {};
    return text::withTrailingSeparator(text::withTrailingSeparator(base) + programFolder);
}

} // namespace

UserDirs userDirsFrom(const EnvironmentLookup& env) {
    // An unset variable and an empty one both become the empty string, so the checks below treat
    // them alike.
    auto value = [&](const char* name) {
        std::optional<std::string> v = env(name);
        return v ? *v : std::string();
    };
#ifdef _WIN32
    return {programDirIn(value("APPDATA")), programDirIn(value("LOCALAPPDATA"))};
#else
    const std::string home = value("HOME");
    // The XDG variable wins only when it is absolute; otherwise the folder under HOME is used, and
    // with no HOME either the result is empty, which programDirIn keeps empty.
    auto base = [&](const char* variable, const char* underHome) {
        // A relative XDG value is invalid and must be ignored.
        const std::string v = value(variable);
        if (isAbsolute(v)) return v;
        return home.empty() ? std::string() : text::withTrailingSeparator(home) + underHome;
    };
    return {programDirIn(base("XDG_CONFIG_HOME", ".config")), programDirIn(base("XDG_DATA_HOME", ".local/share"))};
#endif
}

UserDirs userDirs() {
    // Each set variable goes through std::filesystem::path to become code-page text; on Windows
    // the name is widened char by char, which suits the plain ASCII names asked for.
    return userDirsFrom([](const char* name) -> std::optional<std::string> {
#ifdef _WIN32
        std::wstring wide(name, name + std::char_traits<char>::length(name));
        const wchar_t* v = _wgetenv(wide.c_str());
#else
        const char* v = std::getenv(name);
#endif
        if (!v) return std::nullopt;
        return text::pathText(std::filesystem::path(v));
    });
}

std::string runningExecutablePath() {
#ifdef _WIN32
    // A return equal to the buffer size means the path was cut short, so the buffer doubles (260,
    // 520, 1040 …) until the path fits; zero means failure and yields empty.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return text::pathText(std::filesystem::path(buffer));
        }
        buffer.resize(buffer.size() * 2);
    }
#else
    std::error_code ec;
    // The /proc/self/exe link names the running file; where it cannot be read, the result is
    // empty.
    const std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : text::pathText(p);
#endif
}

bool isInstalledCopy(const std::string& exeDir, const std::function<bool(const std::string&)>& isDirectory) {
    // The name test is case-sensitive, so "Bin" does not qualify; "/usr/bin" and "/usr/bin/" both
    // pass, and then the sibling "share" folder must exist.
    if (lastComponent(exeDir) != "bin") return false;
    return isDirectory(text::withTrailingSeparator(exeDir) + "../share");
}

bool keepsSettingsBeside(const std::string& exeDir) {
    // The installed test comes first, so a bin folder that root can write still sends the settings
    // to the user folders.
    return !isInstalledCopy(exeDir, [](const std::string& dir) { return text::directoryExists(dir); }) &&
           text::isWritableDirectory(exeDir);
}

void createSettingsFolders(const std::string& settingsFile, const std::string& logDir) {
    namespace fs = std::filesystem;
    // The settings file's folder and the log folder get the same treatment; an empty one is
    // skipped.
    for (const std::string& dir : {text::fileDir(settingsFile), logDir}) {
        if (dir.empty()) continue;
        fs::path folder = text::nativePath(dir);
        // A path ending in a separator has an empty filename, and its parent_path is the folder
        // itself without that separator, so the checks below act on the folder.
        if (!folder.has_filename()) folder = folder.parent_path();
        std::vector<fs::path> missing;
        std::error_code ec;
        // Collects each missing folder from the innermost upward until one exists; the parent test
        // stops at a root, whose parent is itself.
        for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
            missing.push_back(p);
            if (p == p.parent_path()) break;
        }
        // The mailing logs hold names, addresses and every message's text, so a folder made
        // here is its user's alone (as the XDG rules ask of the folders under them); a folder
        // that exists keeps whatever its owner gave it.
        for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
            // Folders are made outermost first so each parent exists before its child; false with
            // no error means the folder appeared meanwhile and is accepted, and a permission
            // failure is ignored.
            if (!fs::create_directory(*p, ec) && ec)
                throw FileError(dir + ": cannot create the folder: " + ec.message(), ErrorCode::FileUnwritable);
            fs::permissions(*p, fs::perms::owner_all, fs::perm_options::replace, ec);
        }
        // Catches a path that exists but is not a folder, which the walk above took as present.
        if (!fs::is_directory(folder, ec))
            throw FileError(dir + ": cannot create the folder: " +
                                std::make_error_code(std::errc::not_a_directory).message(),
                            ErrorCode::FileUnwritable);
    }
}

} // namespace quillory::app
