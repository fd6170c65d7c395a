// SPDX-License-Identifier: GPL-3.0-or-later
// Times the log search on large logs (1,000,000 recipient lines, by date) of templates of several
// shapes: a "Message" "Contains" search for a word in no message and for one in about 1 % of them,
// without case sensitivity, beside `grep -c -i -F` over the same regenerated messages written to
// one file (written outside the timing); and a "Subject" "Is" search. The search and grep run in
// alternating pairs, each pair in the other order than the last; the figures are the medians of
// the pairs and the ratio's spread over them.
//
//   bench_log_search [FOLDER [PAIRS [SHAPE]]]   with a folder, the logs and messages are left there;
//                                               with SHAPE, only the shapes whose name holds it

#include "bench_util.h"
#include "big_log.h"

#include "app/settings.h"
#include "browser/log_browser.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

double ms(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Shape {
    const char* name;
    std::string templ;
};

std::vector<Shape> shapes() {
    // A 2 KB letter whose sentences differ, each with a token or two.
    std::string distinct = "Dear {{First}} {{Last}},\r\n\r\n";
    for (int n = 1; distinct.size() < 2000; ++n)
        distinct += "Point " + std::to_string(n) + " for {{Town}}: item " + std::to_string(n * 7) +
                    " is yours with code {{Code}}.\r\n";
    // A 2 KB letter with its tokens at the start and the end only.
    std::string few = "Dear {{First}} {{Last}},\r\n\r\n";
    for (int n = 1; few.size() < 1950; ++n)
        few += "Our club meets again next month, sentence " + std::to_string(n) + "; bring a friend along.\r\n";
    few += "Your code: {{Code}}\r\n";
    return {
        {"few tokens", few},
        {"a token in every sentence, the sentences alike", bench::templateText()},
        {"a token in every sentence, each sentence its own", distinct},
        {"tokens only", "{{First}}{{Last}}{{Town}}{{Code}}{{Phone}}{{Mail}}"},
        {"tokens with short literals between", "{{First}}{{Last}} {{Town}}\r\n{{Code}}, {{Phone}} <{{Mail}}>\r\n"},
    };
}

} // namespace

int main(int argc, char** argv) {
    const bool keepFiles = argc > 1;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string only = argc > 3 ? argv[3] : "";
    const auto dir = keepFiles ? std::filesystem::path(argv[1])
                               : std::filesystem::temp_directory_path() / "quillory_log_search_bench";
    std::filesystem::create_directories(dir);
    const std::string logPath = (dir / "big.log").string();
    const std::string textPath = (dir / "messages.txt").string();

    bool first = true;
    for (const Shape& shape : shapes()) {
        if (std::string(shape.name).find(only) == std::string::npos) continue;
        bench::writeLog(logPath, bench::mailings * bench::rowsPerMailing, bench::mailings, shape.templ);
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
        std::size_t uses = 0;
        for (std::size_t at = shape.templ.find("{{"); at != std::string::npos; at = shape.templ.find("{{", at + 2))
            ++uses;
        std::printf("%slog search, %zu recipients by date, template: %s (%zu bytes, %zu token uses); messages %.0f "
                    "MB; medians of %d alternating pairs\n",
                    first ? "" : "\n", tree.leaves().size(), shape.name, shape.templ.size(), uses,
                    static_cast<double>(std::filesystem::file_size(textPath)) / 1e6, pairs);
        first = false;
        for (const char* word : {"zebrafish", "rivendale"}) {
            const std::string grep =
                "grep -c -i -F " + std::string(word) + " '" + textPath + "' > '" + (dir / "count.txt").string() + "'";
            std::vector<double> grepMs, searchMs, ratios;
            std::size_t found = 0;
            auto search = [&] {
                const std::vector<browser::CriterionRow> rows = {row(browser::Topic::Message, 0, word)};
                model.search(rows, false, false, 46000);
                found = visibleLeaves(tree);
            };
            // A first run of each reads the files into the cache.
            bench::keep(std::system(grep.c_str()));
            search();
            for (int p = 0; p < pairs; ++p) {
                double g = 0, s = 0;
                if (p % 2 == 0) {
                    g = ms([&] { bench::keep(std::system(grep.c_str())); });
                    s = ms(search);
                } else {
                    s = ms(search);
                    g = ms([&] { bench::keep(std::system(grep.c_str())); });
                }
                grepMs.push_back(g);
                searchMs.push_back(s);
                ratios.push_back(s / g);
            }
            std::printf("  Message Contains %-10s %8.1f ms, %7zu found; grep -c -i -F %8.1f ms; ratio %.2f "
                        "[%.2f-%.2f]\n",
                        word, median(searchMs), found, median(grepMs), median(ratios),
                        *std::min_element(ratios.begin(), ratios.end()),
                        *std::max_element(ratios.begin(), ratios.end()));
            std::fflush(stdout);
        }
        std::size_t found = 0;
        const double subjectMs = bench::medianMs(pairs, [&] {
            const std::vector<browser::CriterionRow> rows = {row(browser::Topic::Subject, 3, "news 500")};
            model.search(rows, false, false, 46000);
            found = visibleLeaves(tree);
        });
        std::printf("  Subject Is \"news 500\"       %8.1f ms, %7zu found\n", subjectMs, found);
        model.closeLog();
    }
    if (!keepFiles) std::filesystem::remove_all(dir);
    return 0;
}
