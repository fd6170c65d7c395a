// Conversion between the code page and Unicode: every byte string survives the round trip
// through UTF-8 and UTF-16, and any UTF-8 or UTF-16 input converts without harm.

#include "fuzz_check.h"
#include "text/code_page.h"

using namespace quillory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& cp = text::CodePage::windows1252();
    const std::string_view bytes = fuzz::bytesOf(data, size);

    std::size_t replaced = 1;
    FUZZ_CHECK(cp.fromUtf8(cp.toUtf8(bytes), &replaced) == bytes);
    FUZZ_CHECK(replaced == 0);
    replaced = 1;
    FUZZ_CHECK(cp.fromUtf16(cp.toUtf16(bytes), &replaced) == bytes);
    FUZZ_CHECK(replaced == 0);

    // The same bytes read as Unicode: one code-page byte per character, lost ones counted.
    const std::string fromUtf8 = cp.fromUtf8(bytes, &replaced);
    FUZZ_CHECK(fromUtf8.size() <= bytes.size());
    FUZZ_CHECK(replaced <= fromUtf8.size());
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    const std::string fromUtf16 = cp.fromUtf16(units, &replaced);
    FUZZ_CHECK(fromUtf16.size() <= units.size());

    const std::string lower = cp.toLower(bytes);
    FUZZ_CHECK(cp.toLower(lower) == lower);
    FUZZ_CHECK(cp.equalsIgnoringCase(bytes, lower));
    return 0;
}
