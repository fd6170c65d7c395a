// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Shared by the workbook harnesses: what must hold for any input, and a zip assembled from
// the input's pieces so the mutations reach the XML parsers instead of failing the CRC.

#include "fuzz_check.h"
#include "merge/grid_reader.h"
#include "merge/sheet_cells.h"
#include "merge/workbook_reader.h"

#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::fuzz {

template <typename Parse> void parseAndCheck(Parse parse, std::string_view bytes) {
    try {
        const merge::WorkbookSheet sheet = parse(bytes);
        const auto cells = static_cast<std::size_t>(sheet.grid.columnCount()) * sheet.grid.rowCount();
        FUZZ_CHECK(sheet.grid.columnCount() >= 1 && sheet.grid.rowCount() >= 1 && cells <= merge::maxGridCells);
    } catch (const merge::WorkbookError& e) {
        FUZZ_CHECK(e.what()[0] != '\0');
    }
}

// Input "name\0bytes\0name\0bytes..." becomes a zip of stored entries.
inline std::string zipOfPieces(std::string_view in, const std::vector<std::string>& defaultNames) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::size_t k = 0;
    while (!in.empty()) {
        const auto a = in.find('\0');
        std::string name(in.substr(0, a));
        in = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
        const auto b = in.find('\0');
        std::string body(in.substr(0, b));
        in = b == std::string_view::npos ? std::string_view() : in.substr(b + 1);
        // A short name picks one of the parts the format expects, so mutations keep finding them.
        if (name.size() <= 1 && !defaultNames.empty())
            name = defaultNames[(name.empty() ? k : static_cast<unsigned char>(name[0])) % defaultNames.size()];
        entries.emplace_back(std::move(name), std::move(body));
        ++k;
    }
    // libzip writes no archive at all for no entries.
    if (entries.empty()) return {};
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    zip_error_fini(&err);
    if (z == nullptr) {
        zip_source_free(src);
        return {};
    }
    zip_source_keep(src);
    for (const auto& [name, body] : entries) {
        zip_source_t* s = zip_source_buffer(z, body.data(), body.size(), 0);
        const zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
        if (i < 0) {
            zip_source_free(s);
            continue;
        }
        zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    }
    std::string out;
    if (zip_close(z) == 0 && zip_source_open(src) == 0) {
        char buf[65536];
        zip_int64_t n;
        while ((n = zip_source_read(src, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        zip_source_close(src);
    } else {
        zip_discard(z);
    }
    zip_source_free(src);
    return out;
}

} // namespace quillory::fuzz
