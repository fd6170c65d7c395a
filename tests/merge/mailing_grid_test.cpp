// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/mailing_grid.h"

#include <gtest/gtest.h>

#include <random>

using namespace quillory::merge;

namespace {

// Builds a table from rows given one row at a time, so table({{"a","b"}}) has two columns and one
// row; cell() takes the column first.
GridTable table(std::vector<std::vector<std::string>> rows) {
    GridTable t;
    t.assignRows(std::move(rows));
    return t;
}

// The MailingGrid's rows as lines of its data cells, "|" between them (headings first).
std::vector<std::string> shape(const GridTable& g) { return gridLines(g, '|'); }

} // namespace

// Trace: removing column 0 leaves one column, b over d, so the next column removal is refused;
// removing row 1 leaves b alone, and column 1 then does not exist.
TEST(GridTable, RefusesToRemoveTheLastRowOrColumn) {
    GridTable t = table({{"a", "b"}, {"c", "d"}});
    EXPECT_TRUE(t.removeColumn(0));
    EXPECT_FALSE(t.removeColumn(0));
    EXPECT_TRUE(t.removeRow(1));
    EXPECT_FALSE(t.removeRow(0));
    EXPECT_EQ(t.cell(0, 0), "b");
    EXPECT_THROW(t.cell(1, 0), std::out_of_range);
}

// normalise fills the mailing grid with a number column before the headings, the headings in row 0
// and the kept records under them.
TEST(Normalise, Cases) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> buffer;
        std::vector<std::string> lines;
    };
    // In the fourth case the second heading is empty, so its column goes, and the middle record,
    // whose only text sat in that column, is left empty and removed.
    const Case cases[] = {
        {"empty heading drops the column with its data",
         {{"Name", "Email", "", "Notes"}, {"Ann", "ann@x", "lost", "n1"}},
         {"Name|Email|Notes", "Ann|ann@x|n1"}},
        {"fields beyond the headings are dropped",
         {{"Name", "Email"}, {"Ann", "ann@x", "extra", "more"}},
         {"Name|Email", "Ann|ann@x"}},
        {"a record with every field empty is no data row",
         {{"Name", "Email"}, {"Ann", "a@x"}, {"", ""}, {"Bob", "b@x"}},
         {"Name|Email", "Ann|a@x", "Bob|b@x"}},
        {"a row empty only in kept columns is removed",
         {{"Name", ""}, {"", "only in dropped column"}, {"Cy", ""}},
         {"Name", "Cy"}},
        {"a heading line without any heading: the first record becomes the heading line",
         {{"", ""}, {"Name", "x"}, {"Ann", "y"}},
         {"Name", "Ann"}},
        {"short records get empty cells",
         {{"A", "B", "C"}, {"1"}},
         {"A|B|C", "1||"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GridTable buffer = table(c.buffer);
        GridTable mailing;
        normalise(buffer, mailing);
        EXPECT_EQ(shape(mailing), c.lines);
        // The corner above the number column stays empty, and each data row's number is its own
        // row index.
        EXPECT_EQ(mailing.cell(0, 0), "");
        for (int r = firstDataRow; r < mailing.rowCount(); ++r) EXPECT_EQ(mailing.cell(0, r), std::to_string(r));
        // One mailing column per kept heading after the leading columns; in the first case three
        // headings give firstDataCol + 3.
        EXPECT_EQ(mailing.columnCount(), firstDataCol + static_cast<int>(headings(mailing).size()));
    }
}

// The old two-by-two grid is replaced wholesale: what is left is the number column and one empty
// heading cell in a single row, which holds no data.
TEST(Normalise, AnAllEmptyBufferLeavesOneHeadingCellAndNoDataRow) {
    GridTable buffer;
    GridTable mailing = table({{"old", "grid"}, {"1", "2"}});
    normalise(buffer, mailing);
    EXPECT_EQ(mailing.columnCount(), 2);
    EXPECT_EQ(mailing.rowCount(), 1);
    EXPECT_FALSE(holdsData(mailing));
}

// Only the first record is searched for an at sign; the result counts such columns and gives the
// mailing column of the last one, or -1, so Email, the second heading, is column 2 behind the
// number column.
TEST(AddressDetection, CountsColumnsWithAnAtSignInTheFirstRecord) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> buffer;
        int count;
        int column;
    };
    const Case cases[] = {
        {"one column", {{"Name", "Email"}, {"Ann", "ann@x.org"}, {"Bob", "none"}}, 1, 2},
        {"none in the first record", {{"Name", "Email"}, {"Ann", ""}, {"Bob", "b@x"}}, 0, -1},
        {"two columns: no choice", {{"Mail", "Alt"}, {"a@x", "b@x"}}, 2, 2},
        {"heading row only", {{"Name", "Email@"}}, 0, -1},
        {"'@' anywhere in the cell", {{"A", "B", "C"}, {"x", "mail me at b @ x", "y"}}, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GridTable buffer = table(c.buffer);
        GridTable mailing;
        normalise(buffer, mailing);
        const auto d = detectAddressColumn(mailing);
        EXPECT_EQ(d.columnsWithAt, c.count);
        EXPECT_EQ(d.lastColumn, c.column);
    }
}

// Heading lookup is exact and case-sensitive and returns a mailing column; gridLines joins only
// the data cells. The third record has no name but is kept for its address, giving data rows 1 and
// 2.
TEST(MailingGrid, ReadOuts) {
    GridTable buffer = table({{"Name", "Email", "name"}, {"Ann", "a@x", "low"}, {"", "b@x", ""}});
    GridTable mailing;
    normalise(buffer, mailing);
    EXPECT_EQ(findColumnByHeading(mailing, "name"), 3);
    EXPECT_EQ(findColumnByHeading(mailing, "Name"), 1);
    EXPECT_EQ(findColumnByHeading(mailing, "NAME"), -1);
    EXPECT_EQ(findColumnByHeading(mailing, ""), -1);
    EXPECT_EQ(gridLines(mailing, '\t'), (std::vector<std::string>{"Name\tEmail\tname", "Ann\ta@x\tlow", "\tb@x\t"}));
    EXPECT_EQ(dataRowCount(mailing), 2);
    EXPECT_TRUE(isDataRow(mailing, 2));
    EXPECT_FALSE(isDataRow(mailing, 3));
    EXPECT_FALSE(isDataRow(mailing, 0));
    EXPECT_TRUE(holdsData(mailing));
}

// A single heading with no record holds no data, while a second heading or one record is enough.
TEST(MailingGrid, HoldsDataWithARecordOrWithTwoHeadingsButNotAtStartUp) {
    EXPECT_FALSE(holdsData(GridTable()));
    const struct {
        std::vector<std::vector<std::string>> buffer;
        bool holds;
    } cases[] = {
        {{{"Email"}, {"a@x"}}, true},
        {{{"Name", "Email"}}, true},
        {{{"Email"}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer.empty() ? std::string("empty") : c.buffer.front().front());
        GridTable buffer = table(c.buffer);
        GridTable mailing;
        normalise(buffer, mailing);
        EXPECT_EQ(holdsData(mailing), c.holds);
    }
}

// moveCellsFrom takes the listed source columns and rows and lays them side by side, starting at
// the given target column and row.
TEST(GridTable, MovingCellsTakesTheirTextsAndLeavesTheSourceEmpty) {
    GridTable from = table({{"a", "b", "c"}, {"d", "e", "f"}, {"g", "h", "i"}});
    GridTable to = table({{"old", "old", "old"}, {"old", "old", "old"}});
    const std::vector<int> cols{0, 2};
    const std::vector<int> rows{1, 2};
    to.moveCellsFrom(from, cols, rows, 1, 0);
    // Target cells outside the landing area end up empty too, and every source cell is emptied,
    // even those not listed.
    EXPECT_EQ(to, table({{"", "d", "f"}, {"", "g", "i"}}));
    EXPECT_EQ(from, table({{"", "", ""}, {"", "", ""}, {"", "", ""}}));
    const std::vector<int> unordered{1, 0};
    // Column and row lists must be increasing and not empty, and every index must lie inside the
    // source.
    EXPECT_THROW(to.moveCellsFrom(from, unordered, rows, 0, 0), std::out_of_range);
    const std::vector<int> none;
    EXPECT_THROW(to.moveCellsFrom(from, none, std::vector<int>{0}, 0, 0), std::out_of_range);
    const std::vector<int> outside{0, 5};
    EXPECT_THROW(to.moveCellsFrom(from, std::vector<int>{0}, outside, 0, 0), std::out_of_range);
    // Two columns placed from column 2 would need columns 2 and 3 of a three-column target.
    EXPECT_THROW(to.moveCellsFrom(from, cols, rows, 2, 0), std::out_of_range); // lands outside

    GridTable t = table({{"a", "b", "c"}, {"d", "e", "f"}, {"g", "h", "i"}});
    // reset sets the new size with every cell empty; at 0 by 0 the table equals a default one.
    t.reset(3, 1);
    EXPECT_EQ(t.columnCount(), 3);
    EXPECT_EQ(t.rowCount(), 1);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(t.cell(c, 0), "");
    t.reset(0, 0);
    EXPECT_EQ(t, GridTable());
}

// Cells share one block of text: edits, texts taken from the table itself, texts longer than
// a cell's short length field, and the clean-up after many edits all read back exactly.
TEST(GridTable, EditedCellsReadBackExactly) {
    GridTable t;
    t.resize(3, 2);
    // Ten bytes longer than 0xFFFFFF, so this length does not fit the short field.
    const std::string longText(std::size_t{0xFFFFFF} + 10, 'x');
    t.setCell(0, 0, "short");
    t.setCell(1, 0, longText);
    t.setCell(2, 1, "tail");
    EXPECT_EQ(t.cell(1, 0), longText);
    // The two lengths at the edge of the short field, one below 0xFFFFFF and equal to it, written
    // over the same cell in turn.
    for (const std::size_t edge : {std::size_t{0xFFFFFE}, std::size_t{0xFFFFFF}}) {
        t.setCell(0, 1, std::string(edge, 'e'));
        EXPECT_EQ(t.cell(0, 1).size(), edge);
    }
    t.setCell(2, 0, t.cell(0, 0)); // a text of the table's own
    // The cell is rewritten from a view of its own text, one character in, so that text must still
    // be readable while the new one is stored.
    t.setCell(0, 0, t.cell(0, 0).substr(1));
    EXPECT_EQ(t.cell(0, 0), "hort");
    EXPECT_EQ(t.cell(2, 0), "short");
    t.setCell(0, 1, "");
    // Replacing the long text many times leaves far more dropped text than kept: it is cleared
    // away, and every cell still reads as written.
    for (int i = 0; i < 3; ++i) t.setCell(1, 0, longText + std::to_string(i));
    // A text of 3,145,728 bytes, replaced at once by one letter, adds that much dropped text.
    t.setCell(1, 1, std::string(3u << 20, 'y'));
    t.setCell(1, 1, "z");
    EXPECT_EQ(t.cell(1, 0), longText + "2");
    // rowCells(row, from) reads a row from a start column: row 0 from column 1 gives the long text
    // and short.
    EXPECT_EQ(t.rowCells(0, 1).strings(), (std::vector<std::string>{longText + "2", "short"}));
    EXPECT_EQ(t.rowCells(1).strings(), (std::vector<std::string>{"", "z", "tail"}));
    EXPECT_TRUE(t.removeColumn(1));
    EXPECT_EQ(t, table({{"hort", "short"}, {"", "tail"}}));
    EXPECT_TRUE(t.removeRow(0));
    t.resize(3, 2);
    EXPECT_EQ(t, table({{"", "tail", ""}, {"", "", ""}}));
    EXPECT_THROW(t.setCell(3, 0, "x"), std::out_of_range);
    // A cell written in pieces is stored only by endCell; after endCell throws for row 9, the next
    // beginCell starts afresh, so the earlier piece never reaches a cell.
    t.beginCell();
    t.appendToCell("piece");
    EXPECT_THROW(t.endCell(0, 9), std::out_of_range);
    t.beginCell();
    t.appendToCell("one ");
    t.appendToCell('&');
    t.appendToCell(" two");
    t.endCell(0, 1);
    EXPECT_EQ(t, table({{"", "tail", ""}, {"one & two", "", ""}}));
}

TEST(Normalise, ASmallerGridReadOverALargerOneKeepsNothingOfIt) {
    GridTable mailing;
    GridTable big = table({{"A", "B", "C"}, {"1", "2", "3"}, {"4", "5", "6"}, {"7", "8", "9"}});
    normalise(big, mailing);
    GridTable small = table({{"X"}, {"only"}});
    normalise(small, mailing);
    EXPECT_EQ(gridLines(mailing, '|'), (std::vector<std::string>{"X", "only"}));
    EXPECT_EQ(mailing.columnCount(), 2);
    EXPECT_EQ(mailing.rowCount(), 2);
}

// Random edits, each checked against a plain table of strings: every cell reads back as the
// model says after every step, through texts of all sizes, texts taken from the table itself,
// and the clean-ups that many replaced texts set off.
TEST(GridTable, RandomEditsMatchAPlainTable) {
    using Model = std::vector<std::vector<std::string>>; // [row][col]
    // A fixed seed makes every run take the same edits, so a failing step can be found again.
    std::mt19937 random(20261213);
    // pick(n) gives 0 to n-1, so n must be at least 1.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // One text in ten is empty, seven in ten are under 20 letters and two in ten run from 100,000
    // to 399,999 letters, so dropped text piles up quickly.
    auto someText = [&]() {
        const int kind = pick(10);
        const std::size_t length = kind == 0 ? 0 : kind < 8 ? static_cast<std::size_t>(pick(20)) : 100'000 + pick(300'000);
        std::string s(length, 'a');
        for (char& c : s) c = static_cast<char>('a' + pick(26));
        return s;
    };
    GridTable t;
    Model model{{""}};
    // An ASSERT inside a lambda returns only from the lambda, which is why the loop checks
    // HasFatalFailure after each step.
    auto check = [&](int step) {
        ASSERT_EQ(t.rowCount(), static_cast<int>(model.size())) << step;
        ASSERT_EQ(t.columnCount(), static_cast<int>(model[0].size())) << step;
        for (int r = 0; r < t.rowCount(); ++r)
            for (int c = 0; c < t.columnCount(); ++c)
                ASSERT_EQ(t.cell(c, r), model[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)])
                    << "step " << step << " cell " << c << "," << r;
    };
    for (int step = 0; step < 3000; ++step) {
        // Sizes and the model cell are taken before the edit; the reference is used only by the
        // cases that write a cell, since resizing or erasing would leave it dangling.
        const int rows = static_cast<int>(model.size()), cols = static_cast<int>(model[0].size());
        const int c = pick(cols), r = pick(rows);
        std::string& cell = model[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
        switch (pick(8)) {
        case 0:
        case 1: {
            const std::string text = someText();
            t.setCell(c, r, text);
            cell = text;
            break;
        }
        case 2: { // a text the table holds, or part of it
            const int fc = pick(cols), fr = pick(rows);
            // from views the table's own text; the expected string is copied before setCell, which
            // may change what the view points at.
            const std::string_view from = t.cell(fc, fr);
            // skip stays below the size, so a non-empty text keeps at least one character.
            const std::size_t skip = from.empty() ? 0 : static_cast<std::size_t>(pick(static_cast<int>(from.size())));
            const std::string expected(from.substr(skip));
            t.setCell(c, r, from.substr(skip));
            cell = expected;
            break;
        }
        case 3: { // written in pieces
            std::string whole;
            t.beginCell();
            for (int i = pick(4); i > 0; --i) {
                const std::string piece = someText();
                t.appendToCell(piece);
                whole += piece;
            }
            t.endCell(c, r);
            cell = whole;
            break;
        }
        case 4: {
            const int newCols = 1 + pick(6), newRows = 1 + pick(6);
            t.resize(newCols, newRows);
            // New rows are added at the old width, then every row is set to the new width, with
            // the new cells empty as in the table.
            model.resize(static_cast<std::size_t>(newRows), std::vector<std::string>(static_cast<std::size_t>(cols)));
            for (auto& row : model) row.resize(static_cast<std::size_t>(newCols));
            break;
        }
        case 5:
            // The model changes only when the table does, and the table refuses to remove its last
            // row or column.
            if (t.removeRow(r)) model.erase(model.begin() + r);
            break;
        case 6:
            if (t.removeColumn(c))
                for (auto& row : model) row.erase(row.begin() + c);
            break;
        case 7: { // the table's cells move into a fresh one, as a grid is normalised
            GridTable into;
            // One extra column on the left, so the moved cells land from column 1 and the model
            // gains an empty first column.
            into.reset(cols + 1, rows);
            std::vector<int> allCols(static_cast<std::size_t>(cols)), allRows(static_cast<std::size_t>(rows));
            for (int i = 0; i < cols; ++i) allCols[static_cast<std::size_t>(i)] = i;
            for (int i = 0; i < rows; ++i) allRows[static_cast<std::size_t>(i)] = i;
            into.moveCellsFrom(t, allCols, allRows, 1, 0);
            for (int i = 0; i < rows; ++i) ASSERT_EQ(t.rowCells(i).strings(), std::vector<std::string>(static_cast<std::size_t>(cols)));
            t = into;
            for (auto& row : model) row.insert(row.begin(), std::string());
            break;
        }
        }
        check(step);
        if (HasFatalFailure()) return;
        // Resizing stops at six columns, but each move adds one, so repeated moves reach this
        // reset.
        if (model[0].size() > 8) { // keep the table small enough to check whole every step
            t.reset(1, 1);
            model = {{""}};
        }
    }
}
