// SPDX-License-Identifier: GPL-3.0-or-later
// What recognising the code page of a grid that is not UTF-8 adds to reading it: a
// 100,000-row comma-delimited file in Windows-1251 with Cyrillic in every row (the most the
// detector's line scan can meet), read under UTF-8 with the page recognised and with the page
// given, and the recognition alone on the file's bytes. Medians of several runs.
//
//   bench_code_page [DIR]   writes its file in DIR (default /tmp) and prints the figures
#include "bench_util.h"
#include "merge/grid_reader.h"
#include "merge/mailing_grid.h"
#include "text/charset_detect.h"
#include "text/code_page.h"
#include "text/file_io.h"

#include <cstdio>
#include <fstream>
#include <string>

using namespace quillory;

namespace {

constexpr int rows = 100000;

std::string makeCsv() {
    const char* first[] = {"Пётр", "Ольга", "Иван", "Мария", "Сергей", "Анна"};
    const char* last[] = {"Иванов", "Смирнова", "Кузнецов", "Попова", "Соколов", "Лебедева"};
    const char* city[] = {"Москва", "Санкт-Петербург", "Новосибирск", "Екатеринбург", "Казань"};
    std::string out = "Id,Имя,Фамилия,Email,Город,Сумма\r\n";
    out.reserve(static_cast<std::size_t>(rows) * 110);
    for (int r = 0; r < rows; ++r) {
        const std::string n = std::to_string(r);
        out += n + "," + first[r % 6] + "," + last[(r / 6) % 6] + ",client" + n + "@example.ru," + city[r % 5] + "," +
               std::to_string(100 + r % 900) + " руб.\r\n";
    }
    return text::CodePage::byNumber(1251)->fromUtf8(out);
}

} // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const std::string path = dir + "/bench_code_page_1251.csv";
    const std::string bytes = makeCsv();
    std::ofstream(path, std::ios::binary) << bytes;
    const text::ScopedCodePage utf8(text::CodePage::utf8());

    merge::GridTable buffer, mailing;
    const auto read = [&](const text::CodePage* page) {
        const merge::GridReadResult r = merge::readDelimitedText(path, ',', buffer, mailing, page);
        if (!r.legacyPage || r.legacyPage->page != 1251 || mailing.rowCount() != rows + 1) {
            std::fprintf(stderr, "bench_code_page: the file was not read as Windows-1251\n");
            std::exit(1);
        }
    };
    read(nullptr);
    const int runs = 11;
    const double given = bench::medianMs(runs, [&] { read(text::CodePage::byNumber(1251)); });
    const double recognised = bench::medianMs(runs, [&] { read(nullptr); });
    const double guessOnly = bench::medianMs(runs, [&] { bench::keep(text::guessCodePage(bytes)); });
    std::printf("file: %d rows, %zu bytes\n", rows, bytes.size());
    std::printf("read, page given:       %8.2f ms\n", given);
    std::printf("read, page recognised:  %8.2f ms (%+.1f %%)\n", recognised, (recognised - given) / given * 100);
    std::printf("recognition alone:      %8.2f ms (%.1f %% of the read with the page given)\n", guessOnly,
                guessOnly / given * 100);
    std::remove(path.c_str());
    return 0;
}
