// An .xls workbook as it is: the compound file and its BIFF8 records.
#include "fuzz_workbook.h"

// Both forms of the values, chosen by the input's length, so the formatter sees every input too.
static quillory::merge::WorkbookSheet parse(std::string_view bytes) {
    quillory::merge::WorkbookReadOptions options;
    if (bytes.size() % 2 == 1) options.values = quillory::merge::WorkbookValues::Stored;
    return quillory::merge::parseXlsWorkbook(bytes, options);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillory::fuzz::parseAndCheck(parse, std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
