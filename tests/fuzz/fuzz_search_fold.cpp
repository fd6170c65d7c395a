// SPDX-License-Identifier: GPL-3.0-or-later
// The search's folding and comparisons on any pattern and text: nothing reads out of bounds,
// well-formed UTF-8 stays well-formed once folded, and the comparisons agree with one another
// (a text equal to the pattern also starts with it, ends with it and contains it; a whole word
// is an occurrence too).

#include "browser/log_search.h"
#include "browser/search_fold.h"
#include "fuzz_check.h"

#include <utf8proc.h>

using namespace quillory;

namespace {

bool wellFormed(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                                    static_cast<utf8proc_ssize_t>(s.size() - i), &c);
        if (n <= 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> parts = fuzz::fields(fuzz::bytesOf(data, size), 2);
    const std::string& pattern = parts[0];
    const std::string& value = parts[1];
    for (const bool caseSensitive : {false, true})
        for (const bool ignoreAccents : {false, true}) {
            std::string folded;
            browser::appendFolded(value, caseSensitive, folded, ignoreAccents);
            if (wellFormed(value)) FUZZ_CHECK(wellFormed(folded));
            for (const bool utf8 : {true, false}) {
                const browser::SubstringFinder plain(pattern, caseSensitive, false, utf8, ignoreAccents);
                const browser::SubstringFinder word(pattern, caseSensitive, true, utf8, ignoreAccents);
                const bool found = plain.found(value);
                if (word.found(value)) FUZZ_CHECK(found);
                if (plain.equals(value)) {
                    FUZZ_CHECK(plain.startsWith(value));
                    FUZZ_CHECK(plain.endsWith(value));
                    FUZZ_CHECK(found || plain.folded().empty());
                }
                // A text always holds itself.
                if (!plain.folded().empty()) FUZZ_CHECK(plain.found(pattern));
            }
        }
    // Every place in the text has a character before and after it that can be read.
    for (std::size_t at = 0; at < value.size() && at < 64; ++at) {
        static_cast<void>(browser::characterAt(value, at));
        static_cast<void>(browser::characterBefore(value, at + 1));
    }
    return 0;
}
