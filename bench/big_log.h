// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The large log the reader and search benchmarks share: 1,000 mailings x 1,000 rows of six
// columns and a 2 KB template, about 85 MB, written byte by byte in the log's format.

#include "log/log_format.h"

#include <fstream>
#include <string>
#include <vector>

namespace bench {

using namespace quillory;

inline constexpr int mailings = 1000;
inline constexpr int rowsPerMailing = 1000;

inline std::string templateText() {
    std::string t = "Dear {{First}} {{Last}},\r\n\r\n";
    while (t.size() < 2000)
        t += "Our club in {{Town}} meets again next month; bring a friend and your code {{Code}}.\r\n";
    return t;
}

// `mailingCount` mailings of rowsPerMailing rows, the addresses drawn in turn from `distinctAddresses`,
// each mailing of the template `templ`.
inline void writeLog(const std::string& path, int distinctAddresses, int mailingCount = mailings,
                     const std::string& templ = templateText()) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint8_t> header(log::fileHeaderSize);
    log::TlogFileHeader fh;
    fh.mailingCount = mailingCount;
    fh.created = fh.lastAppend = log::dateTimeFromCivil(2026, 1, 1);
    std::vector<std::uint8_t> record;
    std::uint64_t fileSize = log::fileHeaderSize;
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    long serial = 0;
    for (int m = 0; m < mailingCount; ++m) {
        record.assign(log::mailingHeaderSize, 0);
        log::TmailingHeader h;
        h.started = log::dateTimeFromCivil(2026, 1, 1) + m / 3 + (m % 3) * 0.2;
        h.lineCount = rowsPerMailing + 1;
        h.columnCount = 6;
        h.addressColumn = 5;
        log::appendGridLine(record, "First\tLast\tTown\tCode\tPhone\tMail");
        for (int r = 0; r < rowsPerMailing; ++r, ++serial) {
            const long who = serial % distinctAddresses;
            const std::string n = std::to_string(who);
            // One address in a hundred lives in Rivendale, a word no other cell holds.
            const std::string town = who % 100 == 7 ? std::string("Rivendale") : "Town" + std::to_string(who % 977);
            log::appendGridLine(record, "Person" + n + "\tFamily" + n + "\t" + town + "\tC" + n + "\t+44 1632 " + n +
                                            "\tperson" + n + "@example.com");
        }
        h.templateOffset = static_cast<std::int32_t>(record.size());
        log::appendStringBlock(record, templ);
        h.subjectOffset = static_cast<std::int32_t>(record.size());
        log::appendStringBlock(record, "News " + std::to_string(m));
        h.statusOffset = static_cast<std::int32_t>(record.size());
        h.statusCount = rowsPerMailing;
        for (int r = 0; r < rowsPerMailing; ++r)
            record.push_back(r % 10 == 0 ? 2 : 1);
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

} // namespace bench
