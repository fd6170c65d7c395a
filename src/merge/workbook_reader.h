// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Spreadsheet workbooks as grids: Excel 97-2003 (.xls), Excel 2007 and later (.xlsx) and
// OpenDocument spreadsheets (.ods). Each reads the workbook's active worksheet (the one that
// was showing when it was saved; the first worksheet when that is a chart or names nothing),
// from A1 to the bottom-right cell holding text, every cell as text: numbers and dates as the
// sheet shows them through their number formats (number_format.h), or with
// WorkbookValues::Stored as stored: numbers with 15 significant digits ("0.1", "1E-05"), dates
// as "YYYY-MM-DD", times as "HH:MM:SS" and durations as "255:10:10"; booleans as "TRUE" or
// "FALSE", errors as their text ("#N/A"), formulas by the result the spreadsheet saved with
// them, the hidden cells of a merged range empty.
//
// A file that cannot be read fails with MessageError
// {"Error", error, "cannot read workbook\n\r<path>\n\r<reason>"}, or with the "cannot open
// file" message of readDelimitedText for a missing or unreadable file; the grid is unchanged.

#include "merge/grid_reader.h"
#include "merge/mailing_grid.h"
#include "merge/number_format.h"
#include "merge/sheet_cells.h"

#include <cstdint>
#include <string_view>

namespace quillory::merge {

GridReadResult readXlsxWorkbook(const std::string& path, GridTable& buffer, GridTable& mailing,
                                const WorkbookReadOptions& options = {});
GridReadResult readOdsWorkbook(const std::string& path, GridTable& buffer, GridTable& mailing,
                               const WorkbookReadOptions& options = {});
// readExcelWorkbook (.xls) is declared with the other grid readers.

// The workbook format a file's name asks for: .xlsm, .xltx and .xltm are .xlsx workbooks by
// another name. None for names of no workbook.
enum class WorkbookKind : std::uint8_t { None, Xls, Xlsx, Ods, Xlsb };
WorkbookKind workbookKindOfName(std::string_view path);

// What a file is by its first bytes when it is an Office file or a zip archive ("an Excel 97-2003
// workbook (.xls)"), for the message that refuses it as text; empty for anything else.
std::string officeFileKind(std::string_view bytes);

// The parsers under the readers, on a file's bytes (for tests and fuzzing). They throw
// WorkbookError (sheet_cells.h) and nothing else for any input but an allocation failure.
WorkbookSheet parseXlsWorkbook(std::string_view bytes, const WorkbookReadOptions& options = {});
WorkbookSheet parseXlsxWorkbook(std::string_view bytes, const WorkbookReadOptions& options = {});
WorkbookSheet parseOdsWorkbook(std::string_view bytes, const WorkbookReadOptions& options = {});

// What the user is told of formula cells whose values may not be a spreadsheet's: `formulas` in
// BufferGrid coordinates, `kept` what normalisation kept of them, `mailing` the grid made.
// Empty when no formula cell reaches the MailingGrid.
std::string formulaReport(const std::vector<FormulaCell>& formulas, const KeptCells& kept, const GridTable& mailing);

// "B3": a sheet cell's name from its column and row, both from 0.
std::string cellName(std::uint32_t col, std::uint32_t row);

// Why .xlsb files are refused, worded for the "cannot read workbook" box.
inline constexpr const char* xlsbRefusal = "Excel binary workbooks (.xlsb) are not supported: save it as .xlsx";

} // namespace quillory::merge
