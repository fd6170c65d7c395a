// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The mailing grid: row 0 holds the headings, column 0 the row numbers, and every reader's
// BufferGrid reaches it through `normalise`, so a grid always has the same shape.

#include "merge/grid_table.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::merge {

inline constexpr int firstDataRow = 1;
inline constexpr int firstDataCol = 1;

// The room a reader leaves in a grid's texts for the row numbers `normalise` adds, so that
// adding them never moves the grid's texts.
inline constexpr std::size_t rowNumberRoom(std::size_t rows) { return rows * 8; }

// Turns the BufferGrid into the MailingGrid: columns with an empty heading and rows whose
// cells are all empty are left behind, the rest moves behind the fixed row and column (the
// buffer keeps its shape, every cell emptied), and column 0 gets the row numbers
// 1, 2, ... Out of memory part-way, both grids are left empty (one cell) and std::bad_alloc
// passes on.
void normalise(GridTable& buffer, GridTable& mailing);
// The same, telling which buffer columns and rows became the MailingGrid's (in order: kept
// column i is MailingGrid column firstDataCol + i, kept row j its row j).
struct KeptCells {
    std::vector<int> cols, rows;
};
void normalise(GridTable& buffer, GridTable& mailing, KeptCells& kept);

struct AddressDetection {
    int columnsWithAt = 0; // data columns whose first-record cell holds '@'
    int lastColumn = -1;   // the right-most of them, as a MailingGrid column
};
AddressDetection detectAddressColumn(const GridTable& mailing);

int dataColumnCount(const GridTable& mailing);
int dataRowCount(const GridTable& mailing);
bool isDataRow(const GridTable& mailing, int row);
// True when the grid has two or more data columns, or one data column and a data row.
bool holdsData(const GridTable& mailing);

// Headings of the data columns, in column order.
CellTexts headings(const GridTable& mailing);
// The data cells of one row (same columns as `headings`).
CellTexts rowValues(const GridTable& mailing, int row);

// The first data column whose heading equals `text` exactly, or -1.
int findColumnByHeading(const GridTable& mailing, std::string_view text);

// The address column named by a heading, for every place that chooses it by heading (the
// address column box, a job file, the command line): with equal headings all of them are
// marked and the right-most is the address column. Column -1 and no marks when none matches.
struct AddressColumnChoice {
    int column = -1;
    std::vector<int> marked;
};
AddressColumnChoice addressColumnByHeading(const GridTable& mailing, std::string_view heading);

// Calls `line` for the heading line and then each data row: the data cells joined by `sep`,
// nothing quoted. The view is valid only during the call.
void forEachGridLine(const GridTable& mailing, char sep, const std::function<void(std::string_view)>& line);
std::vector<std::string> gridLines(const GridTable& mailing, char sep);

} // namespace quillory::merge
