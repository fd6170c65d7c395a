// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/office_crypto.h"
#include "merge/sheet_cells.h"
#include "merge/workbook_reader.h"

#include "files_test_util.h"
#include "merge/mailing_grid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

using namespace quillory;
using namespace quillory::merge;
using quillory::fixtures::dataFile;
using quillory::fixtures::shape;

namespace {

using Parse = WorkbookSheet (*)(std::string_view, const WorkbookReadOptions&);

// The cells as the mailing grid shows them, one line a row.
std::vector<std::string> cells(GridTable grid) {
    // normalise works on the by-value copy, so the caller's grid is left as it was.
    GridTable mailing;
    normalise(grid, mailing);
    return shape(mailing);
}

// make_workbooks.py --encrypted writes one workbook clear and encrypted in several ways.
class EncryptedWorkbooks : public ::testing::Test {
protected:
    // Runs once for the suite: the script writes every workbook into one folder named with a
    // random number.
    static void SetUpTestSuite() {
        s_dir =
            std::filesystem::temp_directory_path() / ("quillory-encrypted-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(s_dir);
        const std::string cmd =
            "/usr/bin/python3 '" + dataFile("make_workbooks.py") + "' --encrypted '" + s_dir.string() + "'";
        // s_written records whether the script exited with status 0.
        s_written = std::system(cmd.c_str()) == 0;
    }
    // Removes the folder and every workbook in it once all tests of the suite have run.
    static void TearDownTestSuite() { std::filesystem::remove_all(s_dir); }
    void SetUp() override {
        // Checked in each test, so every test fails with the packages the script needs instead of
        // failing later on missing files.
        ASSERT_TRUE(s_written) << "make_workbooks.py --encrypted failed (python3-xlwt, python3-openpyxl, "
                                  "python3-cryptography)";
    }
    // Reads a generated workbook whole, since the parsers take bytes and not a path.
    static std::string bytes(const std::string& name) { return text::readFile((s_dir / name).string()); }

    // Static, so the folder and flag set in SetUpTestSuite are shared by every test of the suite.
    static inline std::filesystem::path s_dir;
    static inline bool s_written = false;
};

TEST_F(EncryptedWorkbooks, DefaultPasswordReadsLikeTheClearWorkbook) {
    struct Case {
        const char* file;
        const char* clear;
        Parse parse;
    };
    for (const Case& c :
         {Case{"agile.xlsx", "plain.xlsx", parseXlsxWorkbook},
          Case{"agile_sha1_aes128.xlsx", "plain.xlsx", parseXlsxWorkbook},
          Case{"standard.xlsx", "plain.xlsx", parseXlsxWorkbook},
          Case{"rc4_cryptoapi.xls", "plain.xls", parseXlsWorkbook}, Case{"rc4.xls", "plain.xls", parseXlsWorkbook}}) {
        SCOPED_TRACE(c.file);
        const WorkbookSheet clear = c.parse(bytes(c.clear), {});
        // The clear workbook itself reads as written: the active sheet, its text (in the code page),
        // numbers and dates.
        const auto lines = cells(clear.grid);
        // 300 lines: the heading line and 299 data rows, the last of which leaves Joined empty.
        ASSERT_EQ(lines.size(), 300u);
        EXPECT_EQ(lines[0], "Name|Email|Count|Joined");
        EXPECT_EQ(lines[1], "Zo\xC3\xAB|zoe@example.org|42|2024-03-09");
        EXPECT_EQ(lines[299], "Row 299|r299@example.org|448.5|");
        WorkbookSheet got;
        // Empty options give no password, and each encrypted file must still read to the same
        // lines as its clear twin.
        ASSERT_NO_THROW(got = c.parse(bytes(c.file), {}));
        EXPECT_EQ(cells(got.grid), lines);
    }
    // The whole way through the readers, as the user opens them.
    using Read = GridReadResult (*)(const std::string&, GridTable&, GridTable&, const WorkbookReadOptions&);
    // These readers take a path and fill both the buffer and the mailing grid, decrypting on the
    // way.
    for (const auto& [file, read] : {std::pair<const char*, Read>{"agile.xlsx", readXlsxWorkbook},
                                     std::pair<const char*, Read>{"rc4_cryptoapi.xls", readExcelWorkbook}}) {
        SCOPED_TRACE(file);
        GridTable buffer, mailing;
        ASSERT_NO_THROW(read((s_dir / file).string(), buffer, mailing, {}));
        EXPECT_EQ(shape(mailing).size(), 300u);
    }
}

TEST_F(EncryptedWorkbooks, AnotherPasswordIsRefused) {
    using Case = std::pair<const char*, Parse>;
    // Files written with a password other than the default must fail with exactly passwordRefusal.
    for (const auto& [file, parse] :
         {Case{"agile_password.xlsx", parseXlsxWorkbook}, Case{"standard_password.xlsx", parseXlsxWorkbook},
          Case{"rc4_cryptoapi_password.xls", parseXlsWorkbook}, Case{"rc4_password.xls", parseXlsWorkbook}}) {
        SCOPED_TRACE(file);
        try {
            parse(bytes(file), {});
            ADD_FAILURE() << "read";
        } catch (const WorkbookError& e) {
            EXPECT_STREQ(e.what(), passwordRefusal);
        }
    }
    // An encrypted .xlsx given to the .xls parser is named for what it is once it opens.
    try {
        // Only the opening of the message is checked, so text after it may vary.
        parseXlsWorkbook(bytes("agile.xlsx"), {});
        ADD_FAILURE() << "read";
    } catch (const WorkbookError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("it is an Excel 2007 or later workbook (.xlsx)")) << e.what();
    }
    try {
        // With a password the package cannot be opened, so the refusal here is the password one
        // and not the format one.
        parseXlsWorkbook(bytes("agile_password.xlsx"), {});
        ADD_FAILURE() << "read";
    } catch (const WorkbookError& e) {
        EXPECT_STREQ(e.what(), passwordRefusal);
    }
    // The whole way through the reader, as the user sees it.
    const std::string path = (s_dir / "agile_password.xlsx").string();
    GridTable buffer, mailing;
    try {
        readXlsxWorkbook(path, buffer, mailing);
        ADD_FAILURE() << "read";
    } catch (const MessageError& e) {
        // The reader wraps the parser's reason: heading, path and reason, joined by LF CR pairs.
        EXPECT_EQ(e.message().text, "cannot read workbook\n\r" + path + "\n\r" + passwordRefusal);
    }
}

// Each damaged file must fail with the shared prefix, plus a reason found as a substring of the
// full message.
TEST_F(EncryptedWorkbooks, DamagedEncryptionHeadersAreRefusedAsDamaged) {
    struct Case {
        const char* file;
        Parse parse;
        const char* reason;
    };
    for (const Case& c : {
             Case{"damaged_info_short.xlsx", parseXlsxWorkbook, "encryption information is cut short"},
             Case{"damaged_agile_xml_cut.xlsx", parseXlsxWorkbook, "not well-formed XML"},
             Case{"damaged_agile_key_bits.xlsx", parseXlsxWorkbook, "keyBits 100"},
             Case{"damaged_agile_salt_size.xlsx", parseXlsxWorkbook, "saltSize 99999999"},
             Case{"damaged_agile_package_size.xlsx", parseXlsxWorkbook, "the package is stated to take"},
             Case{"damaged_agile_package_cut.xlsx", parseXlsxWorkbook, "the package is stated to take"},
             Case{"damaged_standard_header_size.xlsx", parseXlsxWorkbook, "a header of 4294967280 bytes"},
             Case{"damaged_standard_verifier_cut.xlsx", parseXlsxWorkbook, "password verifier is cut short"},
             Case{"damaged_filepass_cut.xls", parseXlsWorkbook, "FILEPASS: a header of"},
             Case{"damaged_filepass_header_size.xls", parseXlsWorkbook, "FILEPASS: a header of 4294967280 bytes"},
             Case{"damaged_filepass_key_bits.xls", parseXlsWorkbook, "an RC4 key of 1000 bits"},
         }) {
        SCOPED_TRACE(c.file);
        try {
            c.parse(bytes(c.file), {});
            ADD_FAILURE() << "read";
        } catch (const WorkbookError& e) {
            const std::string what = e.what();
            EXPECT_TRUE(what.starts_with("the workbook is damaged: ")) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
    }
}

} // namespace
