#include "fuzz_workbook.h"

// Inputs starting "PK" are taken as they are; others are pieces of a workbook to zip first.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.starts_with("PK")) {
        quillory::fuzz::parseAndCheck(quillory::merge::parseXlsxWorkbook, in);
        return 0;
    }
    static const std::vector<std::string> parts{"_rels/.rels",          "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                                                "xl/sharedStrings.xml", "xl/styles.xml",   "xl/worksheets/sheet1.xml"};
    quillory::fuzz::parseAndCheck(quillory::merge::parseXlsxWorkbook, quillory::fuzz::zipOfPieces(in, parts));
    return 0;
}
