#include "merge/workbook_reader.h"

#include "merge/mailing_grid.h"
#include "merge/sheet_cells.h"
#include "merge/text_file.h"
#include "text/file_io.h"

namespace quillory::merge {

namespace {

using Parser = WorkbookSheet (*)(std::string_view);

GridReadResult readWorkbook(const std::string& path, Parser parse, GridTable& buffer, GridTable& mailing) {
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
        sheet = parse(bytes);
    } catch (const WorkbookError& e) {
        throw MessageError({"Error", MessageIcon::Error,
                            std::string("cannot read workbook") + pathBreak + path + pathBreak + e.what()},
                           e.tooLarge() ? ErrorCode::TooLarge : ErrorCode::BadFormat);
    }
    buffer = std::move(sheet.grid);
    normalise(buffer, mailing);
    GridReadResult result;
    if (auto m = replacedCharactersMessage(sheet.replaced)) result.messages.push_back(std::move(*m));
    return result;
}

} // namespace

GridReadResult readExcelWorkbook(const std::string& path, GridTable& buffer, GridTable& mailing) {
    return readWorkbook(path, parseXlsWorkbook, buffer, mailing);
}

GridReadResult readXlsxWorkbook(const std::string& path, GridTable& buffer, GridTable& mailing) {
    return readWorkbook(path, parseXlsxWorkbook, buffer, mailing);
}

GridReadResult readOdsWorkbook(const std::string& path, GridTable& buffer, GridTable& mailing) {
    return readWorkbook(path, parseOdsWorkbook, buffer, mailing);
}

} // namespace quillory::merge
