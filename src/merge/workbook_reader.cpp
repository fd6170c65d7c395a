#include "merge/workbook_reader.h"

#include "merge/mailing_grid.h"
#include "merge/sheet_cells.h"
#include "merge/text_file.h"
#include "merge/zip_xml.h"
#include "text/file_io.h"

namespace quillory::merge {

namespace {

using Parser = WorkbookSheet (*)(std::string_view, const WorkbookReadOptions&);

GridReadResult readWorkbook(const std::string& path, Parser parse, GridTable& buffer, GridTable& mailing,
                            const WorkbookReadOptions& options) {
    std::string bytes;
    try {
        bytes = text::readFile(path);
    } catch (const FileError& e) {
        if (e.code() == ErrorCode::TooLarge)
            throw MessageError({"Error", MessageIcon::Error, std::string("cannot open file") + pathBreak + e.what()},
                               e.code());
        throw MessageError(cannotOpenFileMessage(), e.code());
    }
    WorkbookSheet sheet;
    // std::bad_alloc passes on: the command reports running out of memory as for any reader.
    try {
        sheet = parse(bytes, options);
    } catch (const WorkbookError& e) {
        throw MessageError({"Error", MessageIcon::Error,
                            std::string("cannot read workbook") + pathBreak + path + pathBreak + e.what()},
                           e.tooLarge() ? ErrorCode::TooLarge : ErrorCode::BadFormat);
    }
    buffer = std::move(sheet.grid);
    normalise(buffer, mailing);
    GridReadResult result;
    if (auto m = replacedCharactersMessage(sheet.replaced)) result.messages.push_back(std::move(*m));
    result.replaced = sheet.replaced;
    return result;
}

} // namespace

GridReadResult readExcelWorkbook(const std::string& path, GridTable& buffer, GridTable& mailing,
                                 const WorkbookReadOptions& options) {
    return readWorkbook(path, parseXlsWorkbook, buffer, mailing, options);
}

GridReadResult readXlsxWorkbook(const std::string& path, GridTable& buffer, GridTable& mailing,
                                const WorkbookReadOptions& options) {
    return readWorkbook(path, parseXlsxWorkbook, buffer, mailing, options);
}

GridReadResult readOdsWorkbook(const std::string& path, GridTable& buffer, GridTable& mailing,
                               const WorkbookReadOptions& options) {
    return readWorkbook(path, parseOdsWorkbook, buffer, mailing, options);
}

WorkbookKind workbookKindOfName(std::string_view path) {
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
