// An .xls workbook as it is: the compound file and its BIFF8 records.
#include "fuzz_workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillory::fuzz::parseAndCheck(quillory::merge::parseXlsWorkbook,
                                  std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
