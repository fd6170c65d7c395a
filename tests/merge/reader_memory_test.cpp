// SPDX-License-Identifier: GPL-3.0-or-later
// Readers must not need memory out of proportion to the file: each case runs in a child
// process whose address space is capped at what it had plus a few times the file's size.

#include "files_test_util.h"
#include "merge/grid_reader.h"
#include "merge/job_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>

#if defined(__linux__)
#include <sys/resource.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
// Set under GCC's __SANITIZE_ADDRESS__ or Clang's __has_feature(address_sanitizer).
// AddressSanitizer reserves far more address space than a few file sizes, so the capped runs are
// skipped in such builds.
#define QUILLORY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLORY_SANITIZED 1
#endif
#endif

using namespace quillory;
using namespace quillory::merge;

namespace {

// 16 MiB (16 << 20 = 16,777,216 bytes). The default headroom of four times this is 64 MiB.
constexpr std::size_t fileSize = 16u << 20;

#if defined(__linux__)
std::size_t addressSpaceNow() {
    // The first field of statm is the whole program size in pages, so pages times the page size
    // gives the bytes of address space already mapped.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Runs `read` with the address space capped; exits 0 when it finished or refused with a
// message, 1 when it ran out of memory.
[[noreturn]] void runCapped(const std::function<void()>& read, std::size_t headroom = 4 * fileSize) {
    // The measurement is taken inside the child, so what the process had before the run counts.
    // For example, a child already at 300 MiB gets a cap of 300 + 64 = 364 MiB.
    const rlim_t cap = addressSpaceNow() + headroom;
    const rlimit limit{cap, cap};
    // Soft and hard limits are both the cap, so the reader cannot raise it again. A refused
    // setrlimit exits 2, which the ExitedWithCode(0) checks count as a failure.
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    try {
        // An exception other than the two caught escapes and terminates the child abnormally,
        // which also fails the check.
        read();
    } catch (const MessageError&) {
    } catch (const std::bad_alloc&) {
        std::_Exit(1);
    }
    std::_Exit(0);
}
#endif

class ReaderMemory : public fixtures::ScratchDir {};

} // namespace

TEST_F(ReaderMemory, MillionsOfEmptyLinesCostNoMoreThanTheFile) {
#if !defined(__linux__) || defined(QUILLORY_SANITIZED)
    GTEST_SKIP() << "needs an address-space limit the platform or the sanitizer does not allow";
#else
    const std::string breaks(fileSize, '\n');
    const std::string grid = write("breaks.txt", breaks);
    // The job carries the 16 MiB of breaks twice, once in the grid and once in the template. That
    // makes about 32 MiB against 64 MiB of headroom.
    const std::string job = write("breaks.dor", "QUILLORY\r\n[[SUBJECT]]=s\r\n[[GRID]]\r\n" + breaks +
                                                    "[[END GRID]]\r\n[[TEMPLATE]]\r\n" + breaks + "[[END TEMPLATE]]\r\n");
    EXPECT_EXIT(runCapped([&] {
                    GridTable buffer, mailing;
                    readDelimitedText(grid, '\t', buffer, mailing);
                }),
                ::testing::ExitedWithCode(0), "")
        << "delimited text";
    EXPECT_EXIT(runCapped([&] {
                    merge::Job j;
                    readJobFile(job, JobReadMode::WholeJob, j, [](const std::string&) { return false; });
                }),
                ::testing::ExitedWithCode(0), "")
        << "job file";
    EXPECT_EXIT(runCapped([&] {
                    GridTable buffer, mailing;
                    pasteToGrid(breaks, buffer, mailing);
                }),
                ::testing::ExitedWithCode(0), "")
        << "clipboard";
#endif
}

TEST_F(ReaderMemory, AWorkbookSheetWithRowsButNoColumnsIsEmpty) {
    for (const char* name : {"workbook_rows_without_columns.xls", "workbook_rows_without_columns_slow.xls"}) {
        SCOPED_TRACE(name);
#if defined(__linux__) && !defined(QUILLORY_SANITIZED)
        EXPECT_EXIT(runCapped(
                        [&] {
                            GridTable buffer, mailing;
                            readExcelWorkbook(fixtures::dataFile(name), buffer, mailing);
                        },
                        64u << 20),
                    ::testing::ExitedWithCode(0), "");
#endif
        // This uncapped read runs in every build. It must either yield a mailing grid shaped as
        // one empty line or refuse with a message starting with "cannot read workbook".
        GridTable buffer, mailing;
        try {
            readExcelWorkbook(fixtures::dataFile(name), buffer, mailing);
            EXPECT_EQ(fixtures::shape(mailing), std::vector<std::string>{""});
        } catch (const MessageError& e) {
            // rfind from position 0 can only match at index 0, so this checks that the text starts
            // with the prefix.
            EXPECT_EQ(e.message().text.rfind("cannot read workbook", 0), 0u) << e.message().text;
        }
    }
}
