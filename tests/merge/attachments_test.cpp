// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/attachments.h"

#include <gtest/gtest.h>

using namespace quillory::merge;
using Lines = std::vector<std::string>;

// Rows are counted from 1 under the heading, so row 2 is "/a/2" and row 3 is "/a/3". The repeated
// 3 removes nothing more, and the return value counts 2 removals.
TEST(Attachments, RemoveRowsTwoAndThreeOfFour) {
    Lines list{"/a/1", "/a/2", "/a/3", "/a/4"};
    // Selection order does not matter; the heading row and rows past the end are ignored.
    EXPECT_EQ(removeAttachmentRows(list, {2, 0, 3, 9, 3}), 2);
    EXPECT_EQ(list, (Lines{"/a/1", "/a/4"}));
    clearAttachments(list);
    EXPECT_TRUE(list.empty());
}

TEST(Attachments, NoDuplicatesWithoutRegardToCase) {
    Lines list;
    // The first two paths differ only in letter case and count as one, keeping the first spelling.
    // The empty path is skipped, so 2 of the 4 are added.
    EXPECT_EQ(attachFiles(list, {"/Docs/Caf\xC3\x89.pdf", "/docs/caf\xC3\xA9.PDF", "/docs/b.pdf", ""}), 2);
    EXPECT_EQ(list, (Lines{"/Docs/Caf\xC3\x89.pdf", "/docs/b.pdf"}));
    // Every path but /gone.pdf reports as existing, so the first refusal below comes from this
    // check and the second from the case-blind duplicate test.
    auto exists = [](const std::string& p) { return p != "/gone.pdf"; };
    EXPECT_FALSE(addAttachment(list, "/gone.pdf", exists));
    EXPECT_FALSE(addAttachment(list, "/DOCS/B.PDF", exists));
    EXPECT_TRUE(addAttachment(list, "/docs/c.pdf", exists));
    EXPECT_EQ(list.size(), 3u);
}

// The name is what follows the last slash or backslash. A folder at the root keeps its separator,
// and a bare name gets an empty folder.
TEST(Attachments, DisplayRows) {
    const std::pair<const char*, AttachmentRow> cases[] = {
        {"C:\\Users\\ann\\report.pdf", {"report.pdf", "C:\\Users\\ann"}},
        {"/home/ann/report.pdf", {"report.pdf", "/home/ann"}},
        {"C:\\report.pdf", {"report.pdf", "C:\\"}},
        {"/report.pdf", {"report.pdf", "/"}},
        {"report.pdf", {"report.pdf", ""}},
    };
    for (const auto& [path, row] : cases)
        EXPECT_EQ(attachmentDisplayRow(path), row) << path;
}

TEST(Attachments, ARowCellNamesFilesSeparatedBySemicolonsRelativeToTheGridsFolder) {
    struct Case {
        const char* cell;
        const char* base;
        Lines paths;
    };
    // Fields are trimmed and empty ones dropped. A relative name is joined to the base with one
    // slash, even when the base already ends in one; an absolute name, or any name under an empty
    // base, stays as written.
    const Case cases[] = {
        {"", "/grids", {}},
        {" ; ;", "/grids", {}},
        {"invoice 7.pdf", "/grids", {"/grids/invoice 7.pdf"}},
        {" a.pdf ;/abs/b.txt; sub/c.png ", "/grids/", {"/grids/a.pdf", "/abs/b.txt", "/grids/sub/c.png"}},
        {"a.pdf", "", {"a.pdf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cell);
        EXPECT_EQ(rowAttachmentPaths(c.cell, c.base), c.paths);
    }
}
