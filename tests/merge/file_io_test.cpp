// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/file_io.h"

#include "files_test_util.h"
#include "text/error.h"

#include <gtest/gtest.h>

using namespace quillory;

class FileIo : public fixtures::ScratchDir {};

TEST_F(FileIo, ReadFailuresNameTheirReason) {
    const std::string big = path("big.bin");
    write("big.bin", "x");
    // Growing the one-byte file to 2048 bytes makes it twice the 1024-byte limit used below.
    std::filesystem::resize_file(text::nativePath(big), 2048);
    struct Case {
        std::string file;
        std::uintmax_t limit;
        ErrorCode code;
        std::string message;
    };
    // path("") is the scratch folder itself, which must be refused as a folder and not read.
    const Case cases[] = {
        {path("absent"), text::maxReadSize, ErrorCode::FileNotFound, path("absent") + ": no such file"},
        {path(""), text::maxReadSize, ErrorCode::FileUnreadable, path("") + ": is a folder, not a file"},
        {big, 1024, ErrorCode::TooLarge, big + ": larger than 1024 bytes, the most the program reads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            text::readFile(c.file, c.limit);
            ADD_FAILURE() << "read";
        } catch (const FileError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The limit is inclusive: a file of exactly 2048 bytes reads whole under a limit of 2048.
    EXPECT_EQ(text::readFile(big, 2048).size(), 2048u);
}

TEST_F(FileIo, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    const std::string file = write("job.dor", "old contents");
    // The length argument keeps the NUL inside the string, and the contents must come back byte
    // for byte.
    text::writeFileAtomically(file, std::string("new\0bytes", 9));
    EXPECT_EQ(text::readFile(file), std::string("new\0bytes", 9));
    // Only job.dor is in the folder, so no temporary file was left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), std::filesystem::directory_iterator()), 1);
    // A target that cannot be replaced (a folder) fails and leaves the folder's files alone.
    std::filesystem::create_directory(m_dir / "sub");
    EXPECT_THROW(text::writeFileAtomically(path("sub"), "x"), FileError);
    // Two entries, job.dor and sub: the failed write left nothing behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), std::filesystem::directory_iterator()), 2);
}

TEST_F(FileIo, CodePagePathsReachTheFileSystem) {
    const std::string file = path("") + "caf\xE9 \x80.txt"; // é and € in the code page
    text::writeFileAtomically(file, "x");
    // The code-page name must reach the file system as the UTF-8 name.
    EXPECT_TRUE(std::filesystem::exists(m_dir / u8"café €.txt"));
    EXPECT_TRUE(text::fileExists(file));
    // fileExists is false for a folder.
    EXPECT_FALSE(text::fileExists(path("")));
    EXPECT_TRUE(text::isWritableDirectory(path("")));
    EXPECT_FALSE(text::isWritableDirectory(file));
    // A path that already ends in a backslash gets no second one.
    EXPECT_EQ(text::withTrailingSeparator("C:\\x\\"), "C:\\x\\");
}

TEST_F(FileIo, AtomicWriteThroughALinkReplacesItsTargetAndKeepsTheMode) {
    namespace fs = std::filesystem;
    const std::string target = write("private.ini", "old");
    fs::permissions(m_dir / "private.ini", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    fs::create_directory(m_dir / "elsewhere");
    // A relative link, and a link to that link, as people keep settings in a synchronised folder.
    fs::create_symlink("../private.ini", m_dir / "elsewhere" / "link.ini");
    fs::create_symlink(m_dir / "elsewhere" / "link.ini", m_dir / "second.ini");

    for (const char* through : {"elsewhere/link.ini", "second.ini"}) {
        SCOPED_TRACE(through);
        const std::string bytes = std::string("new through ") + through;
        // Each write must leave the link a link, change the file it leads to, and keep that file's
        // owner-only mode.
        text::writeFileAtomically(path(through), bytes);
        EXPECT_TRUE(fs::is_symlink(m_dir / through));
        EXPECT_EQ(text::readFile(target), bytes);
        EXPECT_EQ(fs::status(m_dir / "private.ini").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // A link whose target does not exist yet creates the target.
    fs::create_symlink("fresh.txt", m_dir / "dangling");
    text::writeFileAtomically(path("dangling"), "first");
    EXPECT_TRUE(fs::is_symlink(m_dir / "dangling"));
    EXPECT_EQ(text::readFile(path("fresh.txt")), "first");
    // No temporary file is left in either folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 5);
    // Only link.ini.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir / "elsewhere"), fs::directory_iterator()), 1);
}
