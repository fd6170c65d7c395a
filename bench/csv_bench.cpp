// SPDX-License-Identifier: GPL-3.0-or-later
// A comma-delimited grid as spreadsheets write it (quoted names with commas, amounts with
// thousands separators, notes with doubled quotes, some addresses over two lines), read into
// the MailingGrid by a process started for it alone, so that bench/csv_bench.sh can time it
// and take its peak memory as a whole process against Python's csv module on the same file.
//
//   bench_csv --write FILE   writes the 100,000 x 10 file
//   bench_csv FILE           reads it once and checks the grid's size and a few cells
#include "merge/grid_reader.h"
#include "merge/mailing_grid.h"
#include "text/file_io.h"

#include <cstdio>
#include <string>
#include <string_view>

using namespace quillory;

namespace {

constexpr int rows = 100000;
constexpr int cols = 10;

// Written by hand rather than by our own writer, so that the file stays the same whatever
// the writer does.
std::string makeCsv() {
    std::string out = "Id,Name,Email,Street,City,Zip,Phone,Amount,Joined,Note\r\n";
    out.reserve(static_cast<std::size_t>(rows) * 150);
    for (int r = 0; r < rows; ++r) {
        const std::string n = std::to_string(r);
        out += n + ",\"Smith" + n + ", Ann\",ann.smith" + n + "@example.org,";
        if (r % 8 == 0)
            out += "\"" + n + " High Street\nFlat " + std::to_string(r % 40) + "\"";
        else
            out += n + " High Street";
        out += ",Springfield," + std::to_string(10000 + r % 89999) + ",+44 20 7946 " + std::to_string(1000 + r % 8999) +
               ",\"" + std::to_string(1 + r % 9) + "," + std::to_string(100 + r % 900) + ".50\",2024-03-" +
               std::to_string(10 + r % 18) + (r % 3 == 0 ? ",\"said \"\"yes\"\", twice\"" : ",regular") + "\r\n";
    }
    return out;
}

int readOnce(const std::string& path) {
    merge::GridTable buffer, mailing;
    merge::readDelimitedText(path, ',', buffer, mailing);
    const int gotRows = merge::dataRowCount(mailing), gotCols = merge::dataColumnCount(mailing);
    std::printf("%d rows x %d columns\n", gotRows, gotCols);
    if (gotRows != rows || gotCols != cols) return 1;
    // Row 9 (r = 8) has the address over two lines and the note with quotes.
    if (mailing.cell(2, 9) != "Smith8, Ann" || mailing.cell(4, 9) != "8 High Street Flat 8" ||
        mailing.cell(8, 9) != "9,108.50" || mailing.cell(10, 10) != "said \"yes\", twice") {
        std::fprintf(stderr, "the cells were read wrongly\n");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--write") {
        const std::string csv = makeCsv();
        text::writeFileAtomically(argv[2], csv);
        std::printf("%zu bytes\n", csv.size());
        return 0;
    }
    if (argc == 2) return readOnce(argv[1]);
    std::fprintf(stderr, "usage: bench_csv --write FILE | bench_csv FILE\n");
    return 2;
}
