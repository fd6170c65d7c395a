// SPDX-License-Identifier: GPL-3.0-or-later
// Template merging and grid normalisation on large inputs.
#include "bench_util.h"
#include "merge/mailing_grid.h"
#include "merge/template_engine.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace quillory::merge;

namespace {

// Headings are named Field0 to Field(n-1); the templates below build their tokens on the same
// pattern, so column i answers to the token that carries number i.
std::vector<std::string> makeHeadings(int n) {
    std::vector<std::string> h;
    for (int i = 0; i < n; ++i)
        h.push_back("Field" + std::to_string(i));
    return h;
}

// Each value i is a run of the single letter 'a' + i % 26 whose length, 5 to 200, comes from the
// shared generator, so with the fixed seed the values repeat on every run.
std::vector<std::string> makeValues(int n, std::mt19937& rng) {
    std::uniform_int_distribution<int> len(5, 200);
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i)
        v.emplace_back(static_cast<std::size_t>(len(rng)), static_cast<char>('a' + i % 26));
    return v;
}

// About `bytes` of text with a token (of one of the headings, in mixed case) every ~40 bytes.
std::string makeTemplate(std::size_t bytes, int headings, std::mt19937& rng) {
    // pick is drawn twice per token: its parity chooses the spelling of the token's name, and the
    // second draw chooses the heading number.
    std::uniform_int_distribution<int> pick(0, headings - 1);
    std::string t;
    t.reserve(bytes + 64);
    const std::string filler = "Dear customer, please note {braces} and ";
    while (t.size() < bytes) {
        // Only the first 28 characters of filler are taken, and they end in a single opening
        // brace, so every token is written right after a stray brace.
        t.append(filler, 0, 28);
        t += (pick(rng) % 2 ? "{{field" : "{{FIELD") + std::to_string(pick(rng)) + "}}";
        // Adds CRLF only when the length happens to be a multiple of seven, about one token in
        // seven, so line breaks fall at irregular places.
        if (t.size() % 7 == 0) t += "\r\n";
    }
    return t;
}

} // namespace

int main() {
    std::mt19937 rng(42);
    const auto headings = makeHeadings(50);
    const auto values = makeValues(50, rng);

    std::printf("merge: one template, one row (parse + generate)\n");
    double perMb[3] = {};
    int idx = 0;
    // Templates of 1, 2 and 4 MiB; mb << 20 turns 1 into 1,048,576 bytes. They come from the same
    // generator in turn, so they differ from each other but repeat between runs.
    for (std::size_t mb : {1u, 2u, 4u}) {
        const std::string t = makeTemplate(mb << 20, 50, rng);
        std::string out;
        const double ms = bench::medianMs(15, [&] {
            out = mergeTemplate(t, headings, values);
            bench::keep(out);
        });
        // Throughput uses the template's real size, which overshoots the target by up to one
        // token; 1 MiB merged in 8 ms gives 125 MB/s.
        const double mbs = (static_cast<double>(t.size()) / (1 << 20)) / (ms / 1000.0);
        // Milliseconds per MiB: 8 ms at 1 MiB and 36 ms at 4 MiB give 8 and 9.
        perMb[idx++] = ms / static_cast<double>(mb);
        std::printf("  %zu MB template: median %.2f ms, %.0f MB/s (output %.1f MB)\n", mb, ms, mbs,
                    static_cast<double>(out.size()) / (1 << 20));
    }
    // With those figures the last value is (9 / 8 - 1) * 100 = +13 %; near zero means merge time
    // grows in proportion to size.
    std::printf("  linearity: ms per MB at 1/2/4 MB = %.2f / %.2f / %.2f (4 MB vs 1 MB: %+.0f %%)\n", perMb[0],
                perMb[1], perMb[2], (perMb[2] / perMb[0] - 1) * 100);

    {
        // 2 KB templates generated for 100,000 rows as a mailing does: 20 lines with one plain
        // token each; the same through the render loop as it was before fallbacks and sections
        // (measured in the same run, as the baseline); and 20 lines each with a section and a
        // fallback. One row in ten has empty cells, so sections are left out and fallbacks used.
        const auto h20 = makeHeadings(20);
        std::string plain;
        std::string rich;
        for (int i = 0; i < 20; ++i) {
            const std::string f = "Field" + std::to_string(i);
            // Each plain line is 93 bytes, a token and CRLF: 105 bytes for Field0 to Field9 and
            // 106 for Field10 to Field19, 2,110 bytes in all.
            plain += std::string(93, 'x') + "{{" + f + "}}\r\n";
            // Each rich line wraps 20 bytes in a section on its field and ends with the field's
            // token followed by |none.
            rich += std::string(40, 'x') + "{{#" + f + "}}" + std::string(20, 'y') + "{{/" + f + "}}" +
                    std::string(33, 'x') + "{{" + f + "|none}}\r\n";
        }
        std::vector<std::vector<std::string>> rows;
        std::uniform_int_distribution<int> len(5, 30);
        // Only 1,000 distinct rows are built; the 100,000 rendered rows cycle through them with r
        // % 1000.
        for (int r = 0; r < 1000; ++r) {
            std::vector<std::string> row;
            for (int c = 0; c < 20; ++c)
                row.emplace_back(r % 10 == 9 ? 0 : static_cast<std::size_t>(len(rng)), 'v');
            rows.push_back(std::move(row));
        }
        const int rowCount = 100000;
        std::string out;
        // Each timed run starts with a new TemplateCache and calls get for every row, so the
        // lookup is part of each row's cost in all three variants.
        auto timeRows = [&](const std::string& t, auto render) {
            return bench::medianMs(9, [&] {
                TemplateCache cache;
                for (int r = 0; r < rowCount; ++r) {
                    // Every row renders into the same string, emptied first, so out holds only
                    // that row's text when it is kept.
                    out.clear();
                    render(cache.get(t, h20), rows[static_cast<std::size_t>(r % 1000)]);
                    bench::keep(out);
                }
            });
        };
        // The render loop of plain templates as it stood: literal, value, and the tail.
        struct OldPiece {
            std::size_t literalBegin, literalLength, column;
        };
        std::vector<OldPiece> oldPieces;
        TemplateCache plainCache;
        const CompiledTemplate& compiledPlain = plainCache.get(plain, h20);
        for (const auto& piece : compiledPlain.pieces())
            oldPieces.push_back({piece.literalBegin, piece.literalLength, piece.column});
        // The tail's offset in the plain text; before applies it to c.text(), which holds only
        // because before is timed with plain alone.
        const std::size_t tailBegin = plain.size() - compiledPlain.tail().size();
        auto before = [&](const CompiledTemplate& c, CellTexts values) {
            for (const OldPiece& piece : oldPieces) {
                out.append(c.text(), piece.literalBegin, piece.literalLength);
                // A column beyond the row's cells adds nothing, but the literal before it is still
                // written.
                if (piece.column < values.size()) out.append(values[piece.column]);
            }
            out.append(c.text(), tailBegin, std::string::npos);
        };
        auto now = [&](const CompiledTemplate& c, CellTexts values) { c.renderTo(values, out); };
        // Interleaved rounds, so that a change in the machine's load falls on all three; the
        // ratios are the medians of each round's own.
        std::vector<double> baseline, current, withSections, currentRatio, sectionsRatio;
        // Five rounds of three measurements; each ratio compares figures taken in the same round.
        for (int round = 0; round < 5; ++round) {
            baseline.push_back(timeRows(plain, before));
            current.push_back(timeRows(plain, now));
            withSections.push_back(timeRows(rich, now));
            currentRatio.push_back(current.back() / baseline.back());
            sectionsRatio.push_back(withSections.back() / current.back());
        }
        // Takes the vector by value so sorting leaves the caller's data alone; with five entries
        // it returns the third smallest, index 2.
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double b = median(baseline), c = median(current), w = median(withSections);
        std::printf("merge: 100,000 rows x %zu-byte template, 20 tokens, the earlier render loop: median %.1f ms, "
                    "%.0f rows/s\n",
                    plain.size(), b, rowCount / (b / 1000.0));
        // A median ratio of 0.97 prints as -3.0 %, the current loop being faster than the
        // baseline.
        std::printf("merge: 100,000 rows x %zu-byte template, 20 tokens: median %.1f ms, %.0f rows/s (%+.1f %% against "
                    "the earlier loop)\n",
                    plain.size(), c, rowCount / (c / 1000.0), (median(currentRatio) - 1) * 100);
        std::printf("merge: 100,000 rows x %zu-byte template, 20 sections and 20 fallbacks: median %.1f ms, %.0f "
                    "rows/s (%+.1f %% against plain tokens)\n",
                    rich.size(), w, rowCount / (w / 1000.0), (median(sectionsRatio) - 1) * 100);
    }

    {
        // Row 0 is the heading row Heading0 to Heading9, followed by 100,000 data rows.
        std::vector<std::vector<std::string>> rows;
        rows.push_back({});
        for (int c = 0; c < 10; ++c)
            rows[0].push_back("Heading" + std::to_string(c));
        for (int r = 0; r < 100000; ++r) {
            std::vector<std::string> row;
            for (int c = 0; c < 10; ++c)
                row.push_back("value " + std::to_string(r) + "/" + std::to_string(c));
            // Rows 0, 1000, 2000 and so on are blanked: 100 of the 100,000.
            if (r % 1000 == 0) row.assign(10, ""); // some empty records to drop
            rows.push_back(std::move(row));
        }
        GridTable buffer;
        GridTable mailing;
        // The second callable hands buffer a fresh copy of rows, so every normalise starts from
        // the same input.
        const double ms = bench::medianMs(
            9, [&] { normalise(buffer, mailing); }, [&] { buffer.assignRows(std::vector(rows)); });
        std::printf("normalise: 100,000 rows x 10 columns: median %.1f ms (%d data rows kept)\n", ms,
                    dataRowCount(mailing));
    }
    return 0;
}
