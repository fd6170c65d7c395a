// SPDX-License-Identifier: GPL-3.0-or-later
// Times the log browser's model on a large log: 1,000 mailings x 1,000 rows of 6 columns with a
// 2 KB template (about 80 MB), once with a distinct address on every line and once with the
// same lines drawn from 100,000 addresses. Reports medians of: reading the file with `cat`
// (warm), open + build by date, open + build by recipient, the preview of one leaf, and the
// peak memory of each build beyond the process's own baseline (measured in a child process).
//
//   bench_log_reader                 everything, on logs made in a temporary folder
//   bench_log_reader make DIR        only write the two logs into DIR
//   bench_log_reader build date|recipient LOG   one build, then print the memory figures
//   bench_log_reader scale           open + build of logs of 1,000, 2,000 and 3,000 mailings
//                                    (a recipient on every tenth line), to see how the builds grow
//   bench_log_reader scale LOG N     only write such a log of N mailings

#include "bench_util.h"
#include "big_log.h"

#include "browser/log_tree.h"
#include "log/log_format.h"
#include "log/log_reader.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quillory;

namespace {

using bench::mailings;
using bench::rowsPerMailing;
using bench::writeLog;

long residentKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    return -1;
}

void build(log::TlogReader& reader, browser::LogTree& tree, bool byRecipient) {
    if (byRecipient)
        tree.buildByRecipient(reader);
    else
        tree.buildByDate(reader);
}

// One build in this process; prints "baseline KB, peak KB, leaves".
int buildOnce(bool byRecipient, const std::string& path) {
    const long baseline = residentKb("VmRSS:");
    log::TlogReader reader;
    reader.open(path);
    browser::LogTree tree;
    build(reader, tree, byRecipient);
    const long peak = residentKb("VmHWM:");
    std::printf("%ld %ld %zu\n", baseline, peak, tree.leaves().size());
    return 0;
}

void reportMemory(const std::string& self, const char* view, const std::string& path) {
    const std::string command = "'" + self + "' build " + view + " '" + path + "'";
    FILE* child = popen(command.c_str(), "r");
    long baseline = 0, peak = 0;
    std::size_t leaves = 0;
    if (!child || std::fscanf(child, "%ld %ld %zu", &baseline, &peak, &leaves) != 3) {
        std::printf("  peak memory by %-9s  (not measured)\n", view);
        if (child) pclose(child);
        return;
    }
    pclose(child);
    const double bytes = static_cast<double>(peak - baseline) * 1024.0;
    std::printf("  peak memory by %-9s %8.1f MB beyond a baseline of %.1f MB: %.1f bytes per leaf\n", view, bytes / 1e6,
                baseline / 1024.0, bytes / static_cast<double>(leaves));
}

void benchLog(const std::string& self, const std::string& name, const std::string& path) {
    constexpr int runs = 7;
    const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    std::printf("%s: %d mailings x %d rows, %.1f MB\n", name.c_str(), mailings, rowsPerMailing, mb);
    const std::string cat = "cat '" + path + "' > /dev/null";
    const double catMs = bench::medianMs(runs, [&] { bench::keep(std::system(cat.c_str())); });
    std::printf("  cat LOG > /dev/null (warm)   %8.1f ms\n", catMs);
    for (const bool byRecipient : {false, true}) {
        const double ms = bench::medianMs(runs, [&] {
            log::TlogReader reader;
            reader.open(path);
            browser::LogTree tree;
            build(reader, tree, byRecipient);
            bench::keep(tree.topRowCount());
        });
        std::printf("  open + build by %-9s    %8.1f ms (%.1fx cat)\n", byRecipient ? "recipient" : "date", ms,
                    ms / catMs);
    }
    // The preview of a leaf deep in the log, from a freshly opened file: header, blocks, message.
    const double showMs = bench::medianMs(runs, [&] {
        log::TlogReader reader;
        reader.open(path);
        const log::MailingRecordRef r = reader.mailingByNumber(mailings - 7);
        std::string shown = reader.readSubject(r.offset, false) + reader.readSenderName(r.offset) +
                            reader.readAttachmentNames(r.offset) + reader.messageText(r.offset, rowsPerMailing - 3);
        bench::keep(shown);
    });
    std::printf("  open + show one leaf         %8.2f ms\n", showMs);
    reportMemory(self, "date", path);
    reportMemory(self, "recipient", path);
}

} // namespace

// The builds on logs of growing size with the same mix of addresses: a build that grows as the
// log does takes as long per line at every size.
int scale() {
    constexpr int runs = 5;
    const auto dir = std::filesystem::temp_directory_path() / "quillory_log_reader_scale";
    std::filesystem::create_directories(dir);
    std::printf("open + build, median of %d runs; a recipient on every tenth line\n", runs);
    for (const int count : {1000, 2000, 3000}) {
        const std::string path = (dir / "scale.log").string();
        writeLog(path, count * rowsPerMailing / 10, count);
        const double lines = static_cast<double>(count) * rowsPerMailing;
        for (const bool byRecipient : {false, true}) {
            const double ms = bench::medianMs(runs, [&] {
                log::TlogReader reader;
                reader.open(path);
                browser::LogTree tree;
                build(reader, tree, byRecipient);
                bench::keep(tree.topRowCount());
            });
            std::printf("  %d mailings, %.0f lines: by %-9s %8.1f ms, %.0f ns a line\n", count, lines,
                        byRecipient ? "recipient" : "date", ms, ms * 1e6 / lines);
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "scale") return scale();
    if (argc == 4 && std::string(argv[1]) == "scale") {
        writeLog(argv[2], std::atoi(argv[3]) * rowsPerMailing / 10, std::atoi(argv[3]));
        return 0;
    }
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    if (argc == 4 && std::string(argv[1]) == "build") return buildOnce(std::string(argv[2]) == "recipient", argv[3]);
    if (argc == 3 && std::string(argv[1]) == "make") {
        writeLog(std::string(argv[2]) + "/distinct.log", mailings * rowsPerMailing);
        writeLog(std::string(argv[2]) + "/shared.log", 100000);
        return 0;
    }
    const auto dir = std::filesystem::temp_directory_path() / "quillory_log_reader_bench";
    std::filesystem::create_directories(dir);
    const std::string distinct = (dir / "distinct.log").string(), shared = (dir / "shared.log").string();
    writeLog(distinct, mailings * rowsPerMailing);
    writeLog(shared, 100000);
    std::printf("log reader and tree, median of 7 runs\n");
    benchLog(self, "1,000,000 distinct addresses", distinct);
    benchLog(self, "100,000 addresses", shared);
    std::filesystem::remove_all(dir);
    return 0;
}
