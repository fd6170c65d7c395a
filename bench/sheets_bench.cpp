// SPDX-License-Identifier: GPL-3.0-or-later
// Reads one workbook into the grid the way Open Grid does, for timing as a whole process
// against another reader of the same file (bench/sheets_bench.sh).
#include "merge/workbook_reader.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_sheets FILE.xlsx|FILE.ods|FILE.xls\n");
        return 2;
    }
    const std::string path = argv[1];
    const std::string ext = path.substr(path.rfind('.') + 1);
    quillory::merge::GridTable buffer, mailing;
    try {
        if (ext == "xlsx")
            quillory::merge::readXlsxWorkbook(path, buffer, mailing);
        else if (ext == "ods")
            quillory::merge::readOdsWorkbook(path, buffer, mailing);
        else
            quillory::merge::readExcelWorkbook(path, buffer, mailing);
    } catch (const quillory::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("%d rows x %d columns\n", mailing.rowCount() - 1, mailing.columnCount() - 1);
    return 0;
}
