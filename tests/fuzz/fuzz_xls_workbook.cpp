// SPDX-License-Identifier: GPL-3.0-or-later
// An .xls workbook as it is: the compound file and its BIFF8 records. Input starting
// "FILEPASS" is the body of that record instead, for the RC4 key setup on its own: a whole
// encrypted workbook is a long way for mutations to go.
#include "fuzz_workbook.h"
#include "merge/office_crypto.h"

// Both forms of the values, chosen by the input's length, so the formatter sees every input too.
static quillory::merge::WorkbookSheet parse(std::string_view bytes) {
    quillory::merge::WorkbookReadOptions options;
    if (bytes.size() % 2 == 1) options.values = quillory::merge::WorkbookValues::Stored;
    return quillory::merge::parseXlsWorkbook(bytes, options);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.starts_with("FILEPASS")) {
        try {
            if (auto rc4 = quillory::merge::BiffRc4::open(in.substr(8))) {
                std::string bytes(in.substr(8));
                rc4->apply(bytes.data(), bytes.size(), size);
            }
        } catch (const quillory::merge::WorkbookError& e) {
            FUZZ_CHECK(e.what()[0] != '\0');
        }
        return 0;
    }
    quillory::fuzz::parseAndCheck(parse, in);
    return 0;
}
