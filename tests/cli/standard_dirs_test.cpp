// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/standard_dirs.h"

#include <gtest/gtest.h>

#include "text/error.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace {

using quillory::app::userDirsFrom;

// Each case pairs an environment with the config and data folders expected from it. With only HOME
// set, both folders come under HOME, at .config and .local/share, and a trailing slash on HOME
// yields no doubled slash. Absolute XDG values replace those bases. A folder with no usable base
// at all comes back as an empty string.
TEST(UserDirs, FollowTheXdgRulesWithTheProgramsOwnFolder) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string config, data;
    };
    const Case cases[] = {
        {{{"HOME", "/home/ann"}}, "/home/ann/.config/quillory/", "/home/ann/.local/share/quillory/"},
        {{{"HOME", "/home/ann/"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data/"}},
         "/cfg/quillory/",
         "/data/quillory/"},
        // Relative and empty XDG values are invalid and ignored.
        {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", ""}},
         "/home/ann/.config/quillory/",
         "/home/ann/.local/share/quillory/"},
        {{{"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/quillory/", ""},
        {{}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config + " | " + c.data);
        // userDirsFrom reads variables only through this lookup, so the real environment is never
        // consulted. A name missing from the case's map reads as unset (nullopt), while an entry
        // holding "" reads as set but empty.
        const auto dirs = userDirsFrom([&](const char* name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(dirs.configDir, c.config);
        EXPECT_EQ(dirs.dataDir, c.data);
    }
}

// isInstalledCopy gets the executable's folder and a predicate that says whether a folder exists.
// The cases expect true only for a folder named "bin" whose "../share" sibling exists.
// "/opt/binaries/" has that sibling but is not named "bin", so it is false, and
// "/home/ann/tools/bin/" lacks the sibling.
TEST(UserDirs, AnInstalledCopySitsInABinFolderBesideShare) {
    struct Case {
        std::string exeDir;
        bool installed;
    };
    const Case cases[] = {
        {"/usr/bin/", true},
        {"/usr/local/bin", true},
        {"/home/ann/.local/bin/", true},
        {"/home/ann/tools/bin/", false}, // no share folder beside it: a portable copy in a "bin"
        {"/home/ann/quillory/build/src/", false},
        {"/opt/binaries/", false},
        {"", false},
    };
    // The predicate's folders are written as the exact joined strings, not normalised paths. So
    // "/usr/local/bin", which has no trailing slash, is true only if the function inserts the
    // separator itself.
    const std::set<std::string> folders = {"/usr/bin/../share", "/usr/local/bin/../share",
                                           "/home/ann/.local/bin/../share", "/opt/binaries/../share"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exeDir);
        EXPECT_EQ(quillory::app::isInstalledCopy(c.exeDir, [&](const std::string& d) { return folders.count(d) > 0; }),
                  c.installed);
    }
}

TEST(UserDirs, SettingsFoldersAreMadeWhenMissingAndAFolderThatCannotBeMadeIsNamed) {
    // The folder is named after the process id so that concurrent test runs do not share it. It is
    // wiped before use so leftovers from a crashed run cannot hide a folder that was never made.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("quillory-dirs-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    const std::string config = (root / "config/quillory/").string(), data = (root / "data/deep/quillory/").string();
    quillory::app::createSettingsFolders(config + "quillory.ini", data);
    EXPECT_TRUE(std::filesystem::is_directory(config));
    EXPECT_TRUE(std::filesystem::is_directory(data));
    // Every folder made is its user's alone; the one that was there keeps its mode.
    auto modeOf = [](const std::filesystem::path& p) {
        // Masking with perms::all keeps only the 0777 bits, so setuid, setgid or sticky bits on a
        // temp folder cannot upset the comparisons.
        return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
    };
    for (const auto& made : {root / "config", root / "config/quillory", root / "data", root / "data/deep", root / "data/deep/quillory"})
        EXPECT_EQ(modeOf(made), std::filesystem::perms::owner_all) << made;
    // The existing data folder is loosened to 0750 so that the second call can be seen not to
    // reset the mode of a folder it did not make.
    std::filesystem::permissions(data, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
    const auto rootMode = modeOf(root);
    quillory::app::createSettingsFolders(config + "quillory.ini", data); // already there: nothing to do
    EXPECT_EQ(modeOf(root), rootMode);
    EXPECT_EQ(modeOf(data), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                std::filesystem::perms::group_exec);

    // A plain file where a parent folder should be makes creation fail. The FileError message must
    // name the whole blocked folder.
    std::ofstream(root / "file") << "x";
    const std::string blocked = (root / "file/quillory/").string();
    try {
        quillory::app::createSettingsFolders(config + "quillory.ini", blocked);
        ADD_FAILURE() << "a folder under a file was made";
    } catch (const quillory::FileError& e) {
        EXPECT_NE(std::string(e.what()).find(blocked + ": cannot create the folder"), std::string::npos) << e.what();
    }
    std::filesystem::remove_all(root);
}

TEST(UserDirs, TheRunningExecutableIsThisTestProgram) {
    // The path must be absolute and must name this test binary, not the CLI it launches.
    const std::string exe = quillory::app::runningExecutablePath();
    EXPECT_NE(exe.find("cli_tests"), std::string::npos) << exe;
    EXPECT_EQ(exe.front(), '/');
}

} // namespace
