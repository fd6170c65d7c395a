// SPDX-License-Identifier: GPL-3.0-or-later
// Times the look in the log for rows mailed already, which a live mailing makes before its
// first row: a log of 1,000 mailings x 1,000 rows (1,000,000 recipient lines, about 85 MB),
// every one of them live, sent this month with the subject being mailed again, so that each
// line is read and compared (the worst case); then the same log searched for another subject,
// where only the headers and subjects are read. The grid has 10,000 rows, half of them in the
// log. Medians of several runs, the log in the page cache as it is after the browser or a
// mailing has used it.

#include "bench_util.h"

#include "log/log_format.h"
#include "merge/grid_reader.h"
#include "merge/grid_table.h"
#include "merge/mailing_grid.h"
#include "merge/text_file.h"
#include "session/already_sent.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quillory;

namespace {

constexpr int mailings = 1000;
constexpr int rowsPerMailing = 1000;
constexpr double today = 46300.5;

void writeLog(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint8_t> header(log::fileHeaderSize);
    log::TlogFileHeader fh;
    fh.mailingCount = mailings;
    fh.created = fh.lastAppend = today - 20;
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    std::uint64_t fileSize = log::fileHeaderSize;
    std::vector<std::uint8_t> record;
    long serial = 0;
    for (int m = 0; m < mailings; ++m) {
        record.assign(log::mailingHeaderSize, 0);
        log::TmailingHeader h;
        h.started = today - 20 + m * 0.019;
        h.lineCount = rowsPerMailing + 1;
        h.columnCount = 4;
        h.addressColumn = 3;
        log::appendGridLine(record, "First\tLast\tTown\tMail");
        for (int r = 0; r < rowsPerMailing; ++r, ++serial) {
            const std::string n = std::to_string(serial);
            log::appendGridLine(record, "Person" + n + "\tFamily" + n + "\tTown" + std::to_string(serial % 977) +
                                            "\tperson" + n + "@example.com");
        }
        h.templateOffset = static_cast<std::int32_t>(record.size());
        log::appendStringBlock(record, "Dear {{First}},\r\nour spring meeting is on 3 May.");
        h.subjectOffset = static_cast<std::int32_t>(record.size());
        log::appendStringBlock(record, "Spring meeting");
        h.statusOffset = static_cast<std::int32_t>(record.size());
        h.statusCount = rowsPerMailing;
        record.insert(record.end(), rowsPerMailing, 1);
        h.recordLength = static_cast<std::int32_t>(record.size());
        log::encodeMailingHeader(h, record);
        fh.newestMailingOffset = static_cast<std::int32_t>(fileSize);
        fileSize += record.size();
        out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
    }
    log::encodeFileHeader(fh, header);
    out.seekp(0);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
}

} // namespace

int main() {
    constexpr int runs = 5;
    const auto dir = std::filesystem::temp_directory_path() / "quillory_already_sent_bench";
    std::filesystem::create_directories(dir);
    const std::string logPath = (dir / "big.log").string();
    writeLog(logPath);

    // Every other row of the grid is one the log holds; the others are new addresses.
    merge::GridTable buffer, grid;
    std::string text = "Name\tEmail\r\n";
    for (int r = 0; r < 10'000; ++r)
        text +=
            "P" + std::to_string(r) + "\t" +
            (r % 2 == 0 ? "Person" + std::to_string(r * 97) + "@Example.com" : "new" + std::to_string(r) + "@x.org") +
            "\r\n";
    merge::splitLinesIntoGrid(text, merge::LineBreaks::FileLines, '\t', true, buffer, "bench");
    merge::normalise(buffer, grid);
    const int addressCol = merge::firstDataCol + 1;

    std::size_t found = 0;
    const double same = bench::medianMs(runs, [&] {
        found = session::findAlreadySent(logPath, grid, addressCol, "Spring meeting", today, 30).rows.size();
    });
    std::size_t other = 0;
    const double different = bench::medianMs(runs, [&] {
        other = session::findAlreadySent(logPath, grid, addressCol, "Autumn meeting", today, 30).rows.size();
    });
    std::printf("rows mailed already, 1,000,000-line log (%.0f MB), grid of 10,000 rows\n",
                static_cast<double>(std::filesystem::file_size(logPath)) / 1e6);
    std::printf("  same subject in every mailing:  %8.1f ms  (%zu rows found)\n", same, found);
    std::printf("  another subject:                %8.1f ms  (%zu rows found)\n", different, other);
    std::filesystem::remove_all(dir);
    return found == 5'000 && other == 0 ? 0 : 1;
}
