// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz_workbook.h"
#include "merge/office_crypto.h"

// Inputs starting "PK" or as a compound file (an encrypted workbook) are taken as they are.
// Inputs starting "EncryptionInfo" are that stream, then "EncryptedPackage" and that one, for
// the decryption on its own. Others are pieces of a workbook to zip first.
// Both forms of the values, chosen by the input's length, so the formatter sees every input too.
static quillory::merge::WorkbookSheet parse(std::string_view bytes) {
    quillory::merge::WorkbookReadOptions options;
    if (bytes.size() % 2 == 1) options.values = quillory::merge::WorkbookValues::Stored;
    return quillory::merge::parseXlsxWorkbook(bytes, options);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.starts_with("PK") || in.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
        quillory::fuzz::parseAndCheck(parse, in);
        return 0;
    }
    if (in.starts_with("EncryptionInfo")) {
        const std::string_view rest = in.substr(14);
        const std::size_t split = rest.find("EncryptedPackage");
        const std::string_view info = rest.substr(0, split);
        const std::string_view package = split == std::string_view::npos ? std::string_view() : rest.substr(split + 16);
        try {
            if (const auto plain = quillory::merge::decryptOfficePackage(info, package))
                FUZZ_CHECK(plain->size() <= package.size());
        } catch (const quillory::merge::WorkbookError& e) {
            FUZZ_CHECK(e.what()[0] != '\0');
        }
        return 0;
    }
    static const std::vector<std::string> parts{"_rels/.rels",          "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                                                "xl/sharedStrings.xml", "xl/styles.xml",   "xl/worksheets/sheet1.xml"};
    quillory::fuzz::parseAndCheck(parse, quillory::fuzz::zipOfPieces(in, parts));
    return 0;
}
