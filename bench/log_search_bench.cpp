// Times the log search on the large log (1,000,000 recipient lines, by date): a "Message"
// "Contains" search for a word in no message and for one in about 1 % of them, without case
// sensitivity, beside `grep -c -i -F` over the same regenerated messages written to one file
// (written outside the timing); and a "Subject" "Is" search. Medians of several runs.

#include "bench_util.h"
#include "big_log.h"

#include "app/settings.h"
#include "browser/log_browser.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quillory;

namespace {

browser::CriterionRow row(browser::Topic topic, int comparison, const std::string& text) {
    return {true, static_cast<int>(topic), comparison, text, ""};
}

std::size_t visibleLeaves(const browser::LogTree& tree) {
    std::size_t n = 0;
    for (std::size_t t = 0; t < tree.topRowCount(); ++t)
        n += tree.leafRowCount(t);
    return n;
}

} // namespace

// With a folder argument the log and the messages are left there for a look afterwards.
int main(int argc, char** argv) {
    constexpr int runs = 5;
    const bool keepFiles = argc > 1;
    const auto dir = keepFiles ? std::filesystem::path(argv[1])
                               : std::filesystem::temp_directory_path() / "quillory_log_search_bench";
    std::filesystem::create_directories(dir);
    const std::string logPath = (dir / "big.log").string();
    const std::string textPath = (dir / "messages.txt").string();
    bench::writeLog(logPath, bench::mailings * bench::rowsPerMailing);

    app::Settings settings;
    browser::LogBrowserModel model;
    model.openLog(logPath, settings);
    model.setShowFailed(true);
    model.setSearchMode(true);
    const browser::LogTree& tree = model.tree();

    {
        // The text grep reads: every message the search regenerates, one after the other.
        std::ofstream text(textPath, std::ios::binary | std::ios::trunc);
        std::string message;
        for (const browser::TlogNodeRec& leaf : tree.leaves()) {
            model.reader().renderMessage(tree.mailingOffset(leaf), leaf.lineIndex, message);
            message += '\n';
            text.write(message.data(), static_cast<std::streamsize>(message.size()));
        }
    }
    std::printf("log search, %zu recipients by date, messages %.0f MB, median of %d runs\n", tree.leaves().size(),
                static_cast<double>(std::filesystem::file_size(textPath)) / 1e6, runs);

    for (const char* word : {"zebrafish", "rivendale"}) {
        const std::string grep =
            "grep -c -i -F " + std::string(word) + " '" + textPath + "' > '" + (dir / "count.txt").string() + "'";
        const double grepMs = bench::medianMs(runs, [&] { bench::keep(std::system(grep.c_str())); });
        std::size_t found = 0;
        const double searchMs = bench::medianMs(runs, [&] {
            const std::vector<browser::CriterionRow> rows = {row(browser::Topic::Message, 0, word)};
            model.search(rows, false, false, 46000);
            found = visibleLeaves(tree);
        });
        std::printf("  Message Contains %-10s %8.1f ms, %7zu found; grep -c -i -F %8.1f ms; ratio %.2f\n", word,
                    searchMs, found, grepMs, searchMs / grepMs);
    }
    std::size_t found = 0;
    const double subjectMs = bench::medianMs(runs, [&] {
        const std::vector<browser::CriterionRow> rows = {row(browser::Topic::Subject, 3, "news 500")};
        model.search(rows, false, false, 46000);
        found = visibleLeaves(tree);
    });
    std::printf("  Subject Is \"news 500\"       %8.1f ms, %7zu found\n", subjectMs, found);
    if (!keepFiles) std::filesystem::remove_all(dir);
    return 0;
}
