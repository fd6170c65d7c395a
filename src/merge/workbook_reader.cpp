// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/workbook_reader.h"

#include "merge/mailing_grid.h"
#include "merge/office_crypto.h"
#include "merge/sheet_cells.h"
#include "merge/text_file.h"
#include "merge/zip_xml.h"
#include "text/file_io.h"

#include <algorithm>

namespace quillory::merge {

namespace {

using Parser = WorkbookSheet (*)(std::string_view, const WorkbookReadOptions&);

// "1-3, 7, 9-12": a long list names its first runs and how many rows more.
std::string rowList(const std::vector<int>& rows) {
    // Expects rows sorted ascending and groups consecutive numbers into runs, showing at most
    // four. For example, 1,2,3,7,9,10,11,12,15,20 gives "1-3, 7, 9-12, 15 and 1 more". An empty
    // list gives the empty text.
    constexpr std::size_t shownRuns = 4;
    std::string out;
    std::size_t runs = 0, i = 0;
    for (; i < rows.size() && runs < shownRuns; ++runs) {
        std::size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1) ++j;
        out += (runs > 0 ? ", " : "") + std::to_string(rows[i]);
        if (j > i) out += "-" + std::to_string(rows[j]);
        i = j + 1;
    }
    // What is left is counted in rows, not in runs.
    if (i < rows.size()) out += " and " + std::to_string(rows.size() - i) + " more";
    return out;
}

// "Total (rows 1-3)", "Total (rows 1-3) and Tax (row 2)", "A (row 1), B (row 2) and C (row 3)".
std::string columnList(const std::vector<std::pair<int, std::vector<int>>>& columns, const GridTable& mailing) {
    // Each column is named by its heading in row 0 of the mailing grid. Columns are joined by ",
    // ", with " and " before the last, and a column with one row says "row" rather than "rows".
    std::string out;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const auto& [col, rows] = columns[k];
        if (k > 0) out += k + 1 == columns.size() ? " and " : ", ";
        out += std::string(mailing.cell(col, 0)) + (rows.size() == 1 ? " (row " : " (rows ") + rowList(rows) + ")";
    }
    return out;
}

} // namespace

// Maps each formula cell from sheet coordinates to grid coordinates through its position in
// kept.cols and kept.rows, which lower_bound needs sorted ascending. A cell that still holds a
// result goes to the stale list; one without a result goes to the empty list. Returns the empty
// text when neither list has anything, otherwise one or two sentences.
std::string formulaReport(const std::vector<FormulaCell>& formulas, const KeptCells& kept, const GridTable& mailing) {
    // Columns in grid order, each with its data rows in order; cells that normalisation dropped
    // (no heading, an empty row) are mailed to no one.
    std::vector<std::pair<int, std::vector<int>>> stale, empty;
    // A linear search keeps one entry per column in the order first seen; the lists are sorted
    // later.
    const auto add = [](std::vector<std::pair<int, std::vector<int>>>& to, int col, int row) {
        auto found = std::find_if(to.begin(), to.end(), [col](const auto& c) { return c.first == col; });
        if (found == to.end()) found = to.insert(to.end(), {col, {}});
        found->second.push_back(row);
    };
    for (const FormulaCell& f : formulas) {
        const auto col = std::lower_bound(kept.cols.begin(), kept.cols.end(), f.col);
        const auto row = std::lower_bound(kept.rows.begin(), kept.rows.end(), f.row);
        // lower_bound finds the place, and this test keeps only exact matches: a coordinate that
        // normalisation dropped is skipped.
        if (col == kept.cols.end() || *col != f.col || row == kept.rows.end() || *row != f.row) continue;
        const int gridRow = static_cast<int>(row - kept.rows.begin());
        if (gridRow < firstDataRow) continue; // a heading is not mailed
        // With kept.cols {2,5,9}, sheet column 5 has index 1 and becomes grid column 1 +
        // firstDataCol.
        const int gridCol = static_cast<int>(col - kept.cols.begin()) + firstDataCol;
        // Guards the mailing grid's bounds before its heading is read in columnList.
        if (gridCol >= mailing.columnCount() || gridRow >= mailing.rowCount()) continue;
        add(f.hasResult ? stale : empty, gridCol, gridRow);
    }
    const auto byColumn = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::string report;
    if (!stale.empty()) {
        // Columns are put in grid order, and each column's rows are sorted, because rowList finds
        // its runs only in ascending rows.
        std::sort(stale.begin(), stale.end(), byColumn);
        for (auto& c : stale) std::sort(c.second.begin(), c.second.end());
        report += std::string("the workbook asks to be recalculated: the values of ") +
                  (stale.size() == 1 ? "column " : "columns ") + columnList(stale, mailing) +
                  " may be out of date; open and save it in a spreadsheet first";
    }
    if (!empty.empty()) {
        std::sort(empty.begin(), empty.end(), byColumn);
        for (auto& c : empty) std::sort(c.second.begin(), c.second.end());
        // pathBreak puts the second sentence on lines of its own.
        if (!report.empty()) report += pathBreak;
        report += std::string("the workbook holds formulas without their results: ") +
                  (empty.size() == 1 ? "column " : "columns ") + columnList(empty, mailing) +
                  " would be mailed empty; open and save it in a spreadsheet first";
    }
    return report;
}

namespace {

const char* kindName(WorkbookKind kind) {
    switch (kind) {
    case WorkbookKind::Xls: return "an Excel 97-2003 workbook (.xls)";
    case WorkbookKind::Xlsx: return "an Excel 2007 or later workbook (.xlsx)";
    case WorkbookKind::Ods: return "an OpenDocument spreadsheet (.ods)";
    case WorkbookKind::Xlsb: return "an Excel binary workbook (.xlsb)";
    case WorkbookKind::None: break;
    }
    return "a workbook";
}

// Xlsx, Xlsb and None all go to the .xlsx parser.
Parser parserOf(WorkbookKind kind) {
    switch (kind) {
    case WorkbookKind::Xls: return parseXlsWorkbook;
    case WorkbookKind::Ods: return parseOdsWorkbook;
    default: return parseXlsxWorkbook; // it says why it cannot read an .xlsb
    }
}

// What a workbook is by its first bytes and its parts, when that is not what the reader chosen
// reads; None when it is, or when the bytes are no workbook (the chosen reader says what they are).
WorkbookKind contentKind(std::string_view bytes, WorkbookKind chosen) {
    // Bytes starting with this eight-byte signature are opened as a compound file. A damaged one
    // yields None, so the chosen parser reports the damage.
    if (bytes.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) {
        // With Xls chosen, the file is not opened here at all: the .xls parser handles an
        // encrypted .xlsx itself.
        if (chosen == WorkbookKind::Xls) return WorkbookKind::None; // it names an encrypted .xlsx itself
        try {
            // An encrypted .xlsx comes in a compound file too; anything else there is an .xls.
            const bool xlsx = compoundFileStream(bytes, "EncryptionInfo").has_value();
            const WorkbookKind kind = xlsx ? WorkbookKind::Xlsx : WorkbookKind::Xls;
            return kind == chosen ? WorkbookKind::None : kind;
        } catch (const WorkbookError&) {
            return WorkbookKind::None; // damaged: the reader chosen tells how
        }
    }
    // Bytes without either signature are left to the chosen parser.
    if (!bytes.starts_with("PK\x03\x04")) return WorkbookKind::None;
    try {
        const ZipArchive zip(bytes, "not a zip archive");
        WorkbookKind kind = WorkbookKind::None;
        // The binary part is tested first. An .xlsb met when Xlsx was chosen gives None, because
        // the .xlsx parser explains .xlsb itself. A zip holding none of these parts also ends in
        // None.
        if (zip.has("xl/workbook.bin"))
            kind = WorkbookKind::Xlsb;
        else if (zip.has("xl/workbook.xml"))
            kind = WorkbookKind::Xlsx;
        else if (zip.has("content.xml"))
            kind = WorkbookKind::Ods;
        if (kind == WorkbookKind::Xlsb && chosen == WorkbookKind::Xlsx) return WorkbookKind::None;
        return kind == chosen ? WorkbookKind::None : kind;
    } catch (const WorkbookError&) {
        return WorkbookKind::None;
    }
}

// Reads the whole file, picks the parser by content when that differs from the chosen kind, and
// builds buffer and mailing. Every failure is thrown as a MessageError. The notices come back in a
// fixed order: the kind read, damage, the table's origin, replaced characters, and the formula
// report.
GridReadResult readWorkbook(const std::string& path, WorkbookKind chosen, GridTable& buffer, GridTable& mailing,
                            const WorkbookReadOptions& options) {
    std::string bytes;
    try {
        bytes = text::readFile(path);
    } catch (const FileError& e) {
        // Only a file that is too large keeps the reading error's own text; any other failure
        // gives the general cannot-open box.
        if (e.code() == ErrorCode::TooLarge)
            throw MessageError({"Error", MessageIcon::Error, std::string("cannot open file") + pathBreak + e.what()},
                               e.code());
        throw MessageError(cannotOpenFileMessage(), e.code());
    }
    // A workbook whose name (or the file type chosen) says another kind is read as what it is:
    // the user wants its cells, not a lesson in file names.
    const WorkbookKind actual = contentKind(bytes, chosen);
    WorkbookSheet sheet;
    // std::bad_alloc passes on: the command reports running out of memory as for any reader.
    try {
        sheet = parserOf(actual != WorkbookKind::None ? actual : chosen)(bytes, options);
    } catch (const WorkbookError& e) {
        std::string text = std::string("cannot read workbook") + pathBreak + path + pathBreak + e.what();
        // The advice to save the file again is added only to errors whose text starts with this
        // phrase.
        if (std::string_view(e.what()).starts_with("the workbook is damaged"))
            text += std::string(pathBreak) + "If a spreadsheet program opens it, save it there as an Excel workbook "
                                             "(.xlsx) and read that.";
        throw MessageError({"Error", MessageIcon::Error, std::move(text)},
                           e.tooLarge() ? ErrorCode::TooLarge : ErrorCode::BadFormat);
    }
    // Swapping with an empty string frees the file's storage, which clear() would keep.
    std::string().swap(bytes); // the file's bytes are done with before the grid is built on
    // Only the grid is moved out of the sheet; its damage, origin, replaced count and formulas are
    // still read below.
    buffer = std::move(sheet.grid);
    KeptCells kept;
    // normalise also records in `kept` which sheet rows and columns survived, and formulaReport
    // needs that mapping.
    normalise(buffer, mailing, kept);
    GridReadResult result;
    if (actual != WorkbookKind::None)
        result.messages.push_back({"", MessageIcon::Information,
                                   std::string("The file is ") + kindName(actual) +
                                       ", whatever its name or the file type chosen says; it was read as one."});
    if (!sheet.damage.empty())
        result.messages.push_back({"", MessageIcon::Information,
                                   "The workbook is damaged (" + sheet.damage +
                                       "): what comes before the damage was read, as a spreadsheet program reads it. "
                                       "Check the grid against the workbook before mailing."});
    if (sheet.originRow != 0 || sheet.originCol != 0)
        result.messages.push_back({"", MessageIcon::Information,
                                   "The table starts at cell " + cellName(sheet.originCol, sheet.originRow) +
                                       " of the worksheet; what lies above it or left of it was not read."});
    if (auto m = replacedCharactersMessage(sheet.replaced)) result.messages.push_back(std::move(*m));
    result.replaced = sheet.replaced;
    result.formulaReport = formulaReport(sheet.formulas, kept, mailing);
    if (!result.formulaReport.empty())
        result.messages.push_back({"", MessageIcon::Information, result.formulaReport});
    return result;
}

} // namespace

GridReadResult readExcelWorkbook(const std::string& path, GridTable& buffer, GridTable& mailing,
                                 const WorkbookReadOptions& options) {
    return readWorkbook(path, WorkbookKind::Xls, buffer, mailing, options);
}

GridReadResult readXlsxWorkbook(const std::string& path, GridTable& buffer, GridTable& mailing,
                                const WorkbookReadOptions& options) {
    return readWorkbook(path, WorkbookKind::Xlsx, buffer, mailing, options);
}

GridReadResult readOdsWorkbook(const std::string& path, GridTable& buffer, GridTable& mailing,
                               const WorkbookReadOptions& options) {
    return readWorkbook(path, WorkbookKind::Ods, buffer, mailing, options);
}

// Counts in base 26 without a zero digit, on 64 bits so that col + 1 cannot overflow. For col 27:
// n = 28 gives 'B', then n = 1 gives 'A', so "AB". Row numbers start at 0, so row 4 gives "AB5".
std::string cellName(std::uint32_t col, std::uint32_t row) {
    std::string letters;
    for (std::uint64_t n = std::uint64_t{col} + 1; n > 0; n = (n - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
    return letters + std::to_string(std::uint64_t{row} + 1);
}

WorkbookKind workbookKindOfName(std::string_view path) {
    // The extension is what follows the last dot, unless a slash or backslash comes after it, as
    // in "dir.v2/list", which gives None.
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || path.find_first_of("/\\", dot) != std::string_view::npos)
        return WorkbookKind::None;
    std::string ext;
    for (char c : path.substr(dot + 1))
        ext.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    if (ext == "xls") return WorkbookKind::Xls;
    if (ext == "xlsx" || ext == "xlsm" || ext == "xltx" || ext == "xltm") return WorkbookKind::Xlsx;
    if (ext == "xlsb") return WorkbookKind::Xlsb;
    if (ext == "ods") return WorkbookKind::Ods;
    return WorkbookKind::None;
}

// Describes the bytes for a message and returns the empty text when neither signature is present.
// Unlike contentKind, it also needs [Content_Types].xml for .xlsx and mimetype for .ods. A zip
// matching none of the checks, or one that cannot be opened, is called a zip archive.
std::string officeFileKind(std::string_view bytes) {
    if (bytes.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)))
        return "an Excel 97-2003 workbook (.xls) or another Office 97-2003 document";
    if (!bytes.starts_with("PK\x03\x04")) return {};
    try {
        ZipArchive zip(bytes, "not a zip archive");
        if (zip.has("xl/workbook.bin")) return "an Excel binary workbook (.xlsb)";
        if (zip.has("[Content_Types].xml") && zip.has("xl/workbook.xml"))
            return "an Excel 2007 or later workbook (.xlsx)";
        if (zip.has("content.xml") && zip.has("mimetype")) return "an OpenDocument file (.ods)";
    } catch (const WorkbookError&) {
        // Only the signature is a zip's: a zip archive it is still called.
    }
    return "a zip archive";
}

} // namespace quillory::merge
