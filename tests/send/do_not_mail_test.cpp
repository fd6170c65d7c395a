// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/do_not_mail.h"

#include "text/error.h"
#include "text/file_io.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace quillory;
using namespace quillory::send;

namespace {

// Each test gets a directory in the temp folder named after the test. It is cleared before use and
// removed afterwards, so files left by an earlier run cannot change the outcome.
class DoNotMail : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("quillory-dnm-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string path(const std::string& name) const { return text::pathText(m_dir / name); }

    std::filesystem::path m_dir;
};

} // namespace

TEST_F(DoNotMail, CommentsAndBlankLinesArePassedOverAndCaseDoesNotMatter) {
    // Of the seven lines, three name an address. The indented "#" line still counts as a comment,
    // "not an address" is passed over without an error, and the last line is read without a line
    // ending.
    const DoNotMailList list = DoNotMailList::fromText("# asked on 3 May\r\n"
                                                       "  Ann@Example.ORG  \r\n"
                                                       "\n"
                                                       "Bob Stone <bob@example.org>\n"
                                                       "   # indented comment@example.org\r\n"
                                                       "not an address\r\n"
                                                       "carl@example.org");
    EXPECT_EQ(list.size(), 3u);
    struct Case {
        const char* cell;
        bool covered;
    };
    const Case cases[] = {
        {"ann@example.org", true},
        {"ANN@EXAMPLE.ORG", true},
        {"Ann <ann@example.org>", true},
        {"bob@example.org", true},
        {"CARL@example.org", true},
        {"comment@example.org", false},
        {"dora@example.org", false},
        // A row that names anyone on the list is not mailed, whoever else it names.
        {"dora@example.org, Ann@example.org", true},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cell);
        EXPECT_EQ(list.coversCell(c.cell), c.covered);
    }
}

TEST_F(DoNotMail, AListThatCannotBeReadStopsTheMailingAndNoneNamedIsEmpty) {
    // An empty path means no list was named: the result is an empty list, not a read error.
    EXPECT_TRUE(DoNotMailList::read("").empty());
    try {
        DoNotMailList::read(path("missing.txt"));
        FAIL() << "a missing list was read";
    } catch (const Error& e) {
        // rfind with position 0 returning 0 checks that the message starts with this text,
        // including the path.
        EXPECT_EQ(std::string(e.what()).rfind("cannot read the do-not-mail list " + path("missing.txt"), 0), 0u)
            << e.what();
    }
}

TEST_F(DoNotMail, AddingKeepsTheLinesThereAndAddsEachNewAddressOnce) {
    const std::string file = path("dnm.txt");
    // Ann is named twice with different case and Bob once, so two addresses are added. They are
    // written lowercased, each ending in CRLF, in the order they were first seen.
    EXPECT_EQ(addToDoNotMailList(file, {"Ann <Ann@Example.org>", "bob@example.org, ann@example.org"}), 2);
    EXPECT_EQ(text::readFile(file), "ann@example.org\r\nbob@example.org\r\n");

    text::writeFileAtomically(file, "# mine\r\nBOB@example.org");
    EXPECT_EQ(addToDoNotMailList(file, {"bob@example.org", "carl@example.org", "no address"}), 1);
    EXPECT_EQ(text::readFile(file), "# mine\r\nBOB@example.org\r\ncarl@example.org\r\n");
    EXPECT_EQ(addToDoNotMailList(file, {"carl@example.org"}), 0);
    EXPECT_TRUE(DoNotMailList::read(file).coversCell("Carl@Example.org"));
}
