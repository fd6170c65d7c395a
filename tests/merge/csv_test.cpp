// SPDX-License-Identifier: GPL-3.0-or-later
// Comma-delimited files as spreadsheets write them. The expected rows of the fixtures are the
// ones LibreOffice Calc shows for the same files (separator and character set given to it),
// except where the comments say this program differs on purpose.
#include "merge/delimited_text.h"

#include "files_test_util.h"
#include "merge/grid_reader.h"
#include "merge/mailing_grid.h"

#include "text/code_page.h"

#include <gtest/gtest.h>

using namespace quillory;
using namespace quillory::merge;
using quillory::fixtures::dataFile;
using quillory::fixtures::shape;
using Lines = std::vector<std::string>;

namespace {

const std::string replacedOne =
    "1 character of the file could not be shown in the code page windows-1252 and was replaced by \"?\".";

} // namespace

TEST(CommaFile, RowsAsASpreadsheetShowsThem) {
    struct Case {
        const char* file;
        char sep;
        Lines grid;
        std::string notice = {};
    };
    const Case cases[] = {
        {"quoted_comma_in_field.csv", ',', {"Name|Email|City", "Smith, Ann|ann@x.org|Paris", "Bob|bob@x.org|Rome"}},
        // Calc keeps a line break in the cell; the grid shows it as a blank. A lone CR is dropped
        // as everywhere in a grid file (Calc takes it for a line break).
        {"quoted_doubled_quotes_and_line_breaks.csv",
         ',',
         {"Name|Email|Note|Tag", "Ann \"Nan\" Lee|ann@x.org|first line second, line|", "Bob|bob@x.org|one two \"2\"|x",
          "Cy|cy@x.org|cr|"}},
        // Semicolons in the heading line and no comma: Excel where the comma is the decimal mark.
        {"semicolons_windows1252.csv",
         ',',
         {"Name|Email|Amount", "M\xC3\xBCller; Hans|hans@x.de|1,5", "Zo\xC3\xAB|zoe@x.de|2,25"}},
        {"utf8_bom_semicolons.csv", ',', {"Name|Email", "Zo\xC3\xAB|z@x.org"}},
        {"utf16le_bom_quoted_comma.csv", ',', {"Name|Email", "Zo\xC3\xAB, Z|z@x.org", "\xCE\xA9mega|o@x.org"}},
        {"utf16be_bom_quoted_comma.csv", ',', {"Name|Email", "Zo\xC3\xAB, Z|z@x.org", "\xCE\xA9mega|o@x.org"}},
        // A quoted display name stays part of the address, as Calc keeps it for "Bob". Calc splits
        // "Lee, Ann" <...> at the comma; the grid keeps that address whole too.
        {"address_with_quoted_display_name.csv",
         ',',
         {"Name|Email", "Bob|\"Bob\" <bob@x.org>", "Ann|\"Lee, Ann\" <ann@x.org>", "Cy|cy@x.org \"home\""}},
        // A quote nothing closes is a character: the rows after it stay rows, as in Calc.
        {"unterminated_quote.csv",
         ',',
         {"Name|Email|City", "Ann|ann@x.org|Rome", "Bob|\"bob@x.org|Oslo", "Cy|cy@x.org|Lima"}},
        // Excel for Mac ends every line with a lone CR; with no LF in the file, each one ends a line.
        {"cr_only_line_ends_mac.csv", ',', {"Name|Email|City", "Ann|ann@x.org|Paris centre", "Bob|bob@x.org|Rome"}},
        {"cr_only_line_ends_mac.csv",
         '\t',
         {"Name,Email,City", "Ann,ann@x.org,\"Paris", "centre\"", "Bob,bob@x.org,Rome"}},
        // Excel's first line `sep=X` names the separator, whatever the heading line holds.
        {"excel_sep_line_semicolon.csv", ',', {"Name|Email|Amount", "Ann, Lee|ann@x.org|1,5"}},
        {"excel_sep_line_pipe.csv", ',', {"Name|Email", "Ann;Lee|ann@x.org"}},
        // Tab-delimited text knows no quotes: commas and quotes are text like any other.
        {"quoted_comma_in_field.csv",
         '\t',
         {"Name,Email,City", "\"Smith, Ann\",ann@x.org,Paris", "Bob,bob@x.org,\"Rome\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.sep == '\t' ? " as tab-delimited" : ""));
        GridTable buffer, mailing;
        const auto result = readDelimitedText(dataFile(c.file), c.sep, buffer, mailing);
        EXPECT_EQ(shape(mailing), c.grid);
        if (c.notice.empty()) {
            EXPECT_TRUE(result.messages.empty());
        } else {
            ASSERT_EQ(result.messages.size(), 1u);
            EXPECT_EQ(result.messages[0].text, c.notice);
        }
    }
}

TEST(CommaFile, ASingleBytePageTellsWhatItCannotHold) {
    const quillory::text::ScopedCodePage page(quillory::text::CodePage::windows1252());
    GridTable buffer, mailing;
    const auto result = readDelimitedText(dataFile("utf16le_bom_quoted_comma.csv"), ',', buffer, mailing);
    EXPECT_EQ(shape(mailing), (Lines{"Name|Email", "Zo\xEB, Z|z@x.org", "?mega|o@x.org"}));
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0].text, replacedOne);
}

TEST(CommaFile, SplitsTextAtTheEdges) {
    struct Case {
        const char* what;
        std::string_view text;
        std::vector<std::vector<std::string>> rows;
    };
    const Case cases[] = {
        {"empty quoted fields and a separator at the end", "\"\",a,\"\"\n,", {{"", "a", ""}, {"", ""}}},
        {"a closing quote at the end of the text", "\"a,b\"", {{"a,b"}}},
        {"a lone quote at the end", "a,\"", {{"a", "\""}}},
        {"quotes around a line break split by a lone CR", "\"a\r\r\nb\",c\r\n", {{"a b", "c"}}},
        {"Ctrl-Z inside quotes ends the file, leaving the quote unclosed", "x,\"a\x1A\"\nb\"", {{"x", "\"a"}}},
        {"a quote in a field's middle, then a quoted part", "a\"b,\"c\"\"\"d,e", {{"a\"b", "\"c\"\"\"d", "e"}}},
        {"quoted parts pair up across lines", "\"a\n\"b,c\n\"d", {{"\"a \"b", "c"}, {"\"d"}}},
        {"empty lines and lines of lone CRs", "\r\n\n\r\r\na\n\r\n", {{"a"}}},
        {"lone CRs only, Ctrl-Z after them", "a,b\r\rc\r\x1A\rd", {{"a", "b"}, {"c"}}},
        {"a separator line in capitals, naming the tab", "SEP=\t\na,b\tc\n", {{"a,b", "c"}}},
        {"a separator line with nothing after it", "sep=;", {}},
        {"a separator line in a file of lone CRs", "sep=;\ra,b;c\r", {{"a,b", "c"}}},
        {"sep= with more on its line is a heading", "sep=;x\na;b\n", {{"sep=", "x"}, {"a", "b"}}},
        {"sep= on a later line is a row", "a\nsep=;\n", {{"a"}, {"sep=;"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GridTable grid;
        splitCommaFileIntoGrid(c.text, grid, "f");
        EXPECT_EQ(grid, fixtures::table(c.rows));
    }
}

TEST(CommaFile, SemicolonsOnlyWhenTheHeadingLineHasNoCommaOutsideQuotes) {
    const std::pair<std::string_view, char> cases[] = {
        {"Name;Email\r\na,b;c\r\n", ';'}, {"\r\n\r\nName;Email\r\n", ';'}, // the first line that is not empty
        {"\"Name, full\";Email\n", ';'},                                   // the comma is inside quotes
        {"Name;Nick,Email\n", ','},                                        // both: commas win
        {"\"Name;Nick\",Email\n", ','},   {"Name\nEmail;Phone\n", ','},    // only the heading line counts
        {"Name;Email\x1A", ';'},          {"", ','},
    };
    for (const auto& [text, sep] : cases)
        EXPECT_EQ(commaFileSeparator(text), sep) << ::testing::PrintToString(text);
}

class CommaFileWriting : public fixtures::ScratchDir {};

TEST_F(CommaFileWriting, QuotesWhatASpreadsheetWouldSplitOrTrim) {
    GridTable buffer = fixtures::table({{"Name", "Note", "Email"},
                                        {"Smith, Ann", "say \"hi\"", "ann@x.org"},
                                        {" lead", "two\r\nlines", "a;b"},
                                        {"plain", "", "tail\t"}});
    GridTable mailing;
    normalise(buffer, mailing);
    EXPECT_EQ(csvGridText(mailing), "Name,Note,Email\r\n"
                                    "\"Smith, Ann\",\"say \"\"hi\"\"\",ann@x.org\r\n"
                                    "\" lead\",\"two\r\nlines\",\"a;b\"\r\n"
                                    "plain,,\"tail\t\"\r\n");
}

TEST_F(CommaFileWriting, WrittenGridsReadBackUnchanged) {
    const std::vector<std::vector<std::string>> cells = {
        {"Name", "Email", "Notes;", "\"Q\""},        {"Smith, Ann", "\"Lee, Ann\" <ann@x.org>", " both ", "\"\""},
        {"\"Bob\"", "bob@x.org", "", "a\"b,c"},      {"", "", "", "only last"},
        {"x\ty", "Zo\xC3\xAB", "\xE2\x82\xAC", ","},
    };
    // A lone heading that reads like Excel's separator line.
    const std::vector<std::vector<std::string>> sepHeading = {{"sep=x"}, {"a"}};
    for (const auto* grid : {&cells, &sepHeading})
        for (const char sep : {',', ';'}) {
            SCOPED_TRACE(std::string("separator ") + sep);
            GridTable buffer = fixtures::table(*grid), mailing;
            normalise(buffer, mailing);
            const std::string file = write("grid.csv", csvGridText(mailing, sep));
            GridTable buffer2, reread;
            readDelimitedText(file, ',', buffer2, reread);
            EXPECT_EQ(reread, mailing);
        }
}
