#pragma once
// Spreadsheet workbooks as grids: Excel 97-2003 (.xls), Excel 2007 and later (.xlsx) and
// OpenDocument spreadsheets (.ods). Each reads the workbook's active worksheet (the one that
// was showing when it was saved; the first worksheet when that is a chart or names nothing),
// from A1 to the bottom-right cell holding text, every cell as text: numbers in the shortest
// form that reads back as the same number, dates as "YYYY-MM-DD", times as "HH:MM:SS",
// booleans as "TRUE" or "FALSE", errors as their text ("#N/A"), formulas by the result the
// spreadsheet saved with them, the hidden cells of a merged range empty.
//
// A file that cannot be read fails with MessageError
// {"Error", error, "cannot read workbook\n\r<path>\n\r<reason>"}, or with the "cannot open
// file" message of readDelimitedText for a missing or unreadable file; the grid is unchanged.

#include "merge/grid_reader.h"

#include <string_view>

namespace quillory::merge {

GridReadResult readXlsxWorkbook(const std::string& path, GridTable& buffer, GridTable& mailing);
GridReadResult readOdsWorkbook(const std::string& path, GridTable& buffer, GridTable& mailing);
// readExcelWorkbook (.xls) is declared with the other grid readers.

// The parsers under the readers, on a file's bytes (for tests and fuzzing). They throw
// WorkbookError (sheet_cells.h) and nothing else for any input but an allocation failure.
struct WorkbookSheet {
    GridTable grid;
    std::size_t replaced = 0; // characters the code page lacks, now '?'
};
WorkbookSheet parseXlsWorkbook(std::string_view bytes);
WorkbookSheet parseXlsxWorkbook(std::string_view bytes);
WorkbookSheet parseOdsWorkbook(std::string_view bytes);

} // namespace quillory::merge
