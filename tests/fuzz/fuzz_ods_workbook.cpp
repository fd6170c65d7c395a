// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz_workbook.h"

// Inputs starting "PK" are taken as they are; others are pieces of a spreadsheet to zip first.
// Both forms of the values, chosen by the input's length, so the formatter sees every input too.
static quillory::merge::WorkbookSheet parse(std::string_view bytes) {
    quillory::merge::WorkbookReadOptions options;
    if (bytes.size() % 2 == 1) options.values = quillory::merge::WorkbookValues::Stored;
    return quillory::merge::parseOdsWorkbook(bytes, options);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.starts_with("PK")) {
        quillory::fuzz::parseAndCheck(parse, in);
        return 0;
    }
    static const std::vector<std::string> parts{"content.xml", "settings.xml"};
    quillory::fuzz::parseAndCheck(parse, quillory::fuzz::zipOfPieces(in, parts));
    return 0;
}
