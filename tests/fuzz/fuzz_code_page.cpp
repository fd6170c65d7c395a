// SPDX-License-Identifier: GPL-3.0-or-later
// Conversion between the code pages and Unicode: every byte string survives the round trip of
// a single-byte page through UTF-8 and UTF-16; under UTF-8 anything read becomes valid UTF-8,
// lost characters are counted, and cutting by characters never splits one.

#include "fuzz_check.h"
#include "text/code_page.h"

using namespace quillory;

namespace {

void singleByte(const text::CodePage& cp, std::string_view bytes, const std::uint8_t* data, std::size_t size) {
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
}

void utf8(std::string_view bytes) {
    const text::CodePage& cp = text::CodePage::utf8();
    std::size_t replaced = 0;
    const std::string read = cp.fromUtf8(bytes, &replaced);
    FUZZ_CHECK(text::CodePage::validUtf8(read));
    FUZZ_CHECK((replaced == 0) == text::CodePage::validUtf8(bytes));
    const std::string stored = cp.fromStored(std::string(bytes));
    FUZZ_CHECK(text::CodePage::validUtf8(stored));
    FUZZ_CHECK(cp.toUtf8(bytes) == stored);
    FUZZ_CHECK(cp.fromUtf16(cp.toUtf16(read), &replaced) == read);
    FUZZ_CHECK(replaced == 0);
    const std::size_t characters = cp.characterCount(read);
    for (std::size_t n : {std::size_t{0}, characters / 2, characters}) {
        const std::size_t end = cp.prefixBytes(read, n);
        FUZZ_CHECK(text::CodePage::validUtf8(read.substr(0, end)));
        FUZZ_CHECK(cp.characterCount(read.substr(0, end)) == n);
    }
    for (std::size_t max = 0; max <= read.size(); max += 1 + read.size() / 8)
        FUZZ_CHECK(text::CodePage::validUtf8(read.substr(0, cp.fitBytes(read, max))));
    for (std::size_t i = 0; i < read.size(); i += cp.characterLength(read, i))
        FUZZ_CHECK(text::CodePage::validUtf8(read.substr(i, cp.characterLength(read, i))));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the page.
    const auto& choices = text::CodePage::choices();
    const text::CodePage* cp = text::CodePage::byNumber(choices[data[0] % choices.size()]);
    FUZZ_CHECK(cp != nullptr);
    const std::string_view bytes = fuzz::bytesOf(data + 1, size - 1);
    if (cp->isUtf8())
        utf8(bytes);
    else
        singleByte(*cp, bytes, data + 1, size - 1);

    const std::string lower = cp->toLower(bytes);
    FUZZ_CHECK(cp->toLower(lower) == lower);
    FUZZ_CHECK(cp->equalsIgnoringCase(bytes, lower));
    return 0;
}
