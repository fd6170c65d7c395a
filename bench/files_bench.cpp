// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a large comma-delimited grid into the MailingGrid, against Python's csv module on
// the same file, and saving and reopening a job that holds that grid.
#include "app/job.h"
#include "bench_util.h"
#include "merge/grid_reader.h"
#include "merge/job_file.h"
#include "merge/mailing_grid.h"
#include "text/file_io.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using namespace quillory;

namespace {

constexpr int rows = 100000;
constexpr int cols = 10;
constexpr int runs = 7;

// About 125 bytes a line: names, an address, numbers, a date, a short note.
std::string makeCsv() {
    std::string out = "First,Last,Email,Street,City,Zip,Phone,Amount,Joined,Note\r\n";
    out.reserve(static_cast<std::size_t>(rows) * 124);
    for (int r = 0; r < rows; ++r) {
        const std::string n = std::to_string(r);
        out += "Ann" + n + ",Smith" + n + ",ann.smith" + n + "@example.org," + n + " High Street,Springfield," +
               std::to_string(10000 + r % 89999) + ",+44 20 7946 " + std::to_string(1000 + r % 8999) + "," +
               std::to_string(r % 1000) + "." + std::to_string(r % 100) + ",2024-03-" + std::to_string(10 + r % 18) +
               ",regular\r\n";
    }
    return out;
}

// Python's median over the same number of runs, timed inside the interpreter so its start-up
// does not count.
double pythonMedianMs(const std::filesystem::path& csv, const std::filesystem::path& dir) {
    const auto script = dir / "read_csv.py";
    const auto result = dir / "python_ms.txt";
    std::ofstream(script) << "import csv, statistics, sys, time\n"
                             "times = []\n"
                             "for _ in range("
                          << runs
                          << "):\n"
                             "    start = time.perf_counter()\n"
                             "    with open(sys.argv[1], newline='', encoding='latin-1') as f:\n"
                             "        grid = list(csv.reader(f))\n"
                             "    times.append((time.perf_counter() - start) * 1000)\n"
                             "    assert len(grid) == "
                          << rows + 1
                          << "\n"
                             "print(statistics.median(times))\n";
    const std::string cmd =
        "/usr/bin/python3 '" + script.string() + "' '" + csv.string() + "' > '" + result.string() + "'";
    if (std::system(cmd.c_str()) != 0) return -1;
    double ms = -1;
    std::ifstream(result) >> ms;
    return ms;
}

} // namespace

// One read into a job that never held a grid, timed, for a process started just for it.
int readOnce(const std::string& csvPath) {
    app::Job job;
    const auto start = std::chrono::steady_clock::now();
    merge::readDelimitedText(csvPath, ',', job.bufferGrid, job.mailingGrid);
    const auto end = std::chrono::steady_clock::now();
    if (merge::dataRowCount(job.mailingGrid) != rows) return 1;
    std::printf("%f\n", std::chrono::duration<double, std::milli>(end - start).count());
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--read-once") return readOnce(argv[2]);
    const std::string self = argv[0];
    const auto dir = std::filesystem::temp_directory_path() / "quillory-files-bench";
    std::filesystem::create_directories(dir);
    const std::string csvPath = text::pathText(dir / "grid.csv");
    const std::string csv = makeCsv();
    text::writeFileAtomically(csvPath, csv);
    std::printf("grid file: %d rows x %d columns, %.1f MB\n", rows, cols, static_cast<double>(csv.size()) / 1e6);

    // The first grid a newly started program reads: every table is allocated and its pages
    // touched for the first time, so each run needs a process of its own.
    std::vector<double> firstTimes;
    for (int i = 0; i < runs; ++i) {
        const std::string cmd =
            "'" + self + "' --read-once '" + csvPath + "' > '" + text::pathText(dir / "first_ms.txt") + "'";
        double ms = -1;
        if (std::system(cmd.c_str()) == 0) std::ifstream(dir / "first_ms.txt") >> ms;
        if (ms < 0) {
            std::fprintf(stderr, "the first-read run failed\n");
            return 1;
        }
        firstTimes.push_back(ms);
    }
    std::sort(firstTimes.begin(), firstTimes.end());
    const double firstMs = firstTimes[firstTimes.size() / 2];
    // Over the grid read before, as when the user opens another grid.
    app::Job job;
    const double readMs =
        bench::medianMs(runs, [&] { merge::readDelimitedText(csvPath, ',', job.bufferGrid, job.mailingGrid); });
    if (merge::dataRowCount(job.mailingGrid) != rows || merge::dataColumnCount(job.mailingGrid) != cols) {
        std::fprintf(stderr, "the grid read has the wrong size\n");
        return 1;
    }
    const double pyMs = pythonMedianMs(dir / "grid.csv", dir);
    std::printf("read + normalise over the previous grid:   median %.1f ms (goal < 150 ms)\n", readMs);
    std::printf("read + normalise, first read of a process: median %.1f ms\n", firstMs);
    if (pyMs > 0)
        std::printf("python3 csv.reader on the same file:       median %.1f ms; ratio %.1fx (goal >= 3x), "
                    "%.1fx for a first read\n",
                    pyMs, pyMs / readMs, pyMs / firstMs);
    else
        std::printf("python3 csv.reader: could not be run\n");

    job.subject = "Spring offer";
    job.addressCol = merge::findColumnByHeading(job.mailingGrid, "Email");
    job.attachmentList = {"/tmp/offer.pdf"};
    const std::string jobPath = text::pathText(dir / "job.dor");
    const std::string templ = "Dear {{First}} {{Last}},\r\nour spring offer for {{City}}.\r\n";
    const double saveMs = bench::medianMs(runs, [&] { merge::saveJobFile(jobPath, job, templ); });
    app::Job reopened;
    const double openMs = bench::medianMs(runs, [&] {
        auto r = merge::readJobFile(jobPath, merge::JobReadMode::WholeJob, reopened,
                                    [](const std::string&) { return true; });
        bench::keep(r);
    });
    if (reopened.mailingGrid != job.mailingGrid) {
        std::fprintf(stderr, "the reopened job differs\n");
        return 1;
    }
    std::printf("save job with that grid:                   median %.1f ms (goal < 300 ms)\n", saveMs);
    std::printf("reopen job with that grid:                 median %.1f ms (goal < 300 ms)\n", openMs);
    std::filesystem::remove_all(dir);
    return 0;
}
