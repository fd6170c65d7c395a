// SPDX-License-Identifier: GPL-3.0-or-later
// A template text file: decoding, the line breaks written as CR LF, and Copy Template.

#include "fuzz_check.h"
#include "merge/grid_reader.h"
#include "merge/text_file.h"

#include <vector>

using namespace quillory;
using namespace quillory::merge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const DecodedText decoded = decodeText(std::string(fuzz::bytesOf(data, size)));
    const std::string& text = decoded.text;
    const std::string crlf = withCrLfLineBreaks(text);
    // Every break is CR LF now, and the lines are the lines of the text.
    for (std::size_t i = 0; i < crlf.size(); ++i) {
        if (crlf[i] == '\r') FUZZ_CHECK(i + 1 < crlf.size() && crlf[i + 1] == '\n');
        if (crlf[i] == '\n') FUZZ_CHECK(i > 0 && crlf[i - 1] == '\r');
    }
    std::vector<std::string> before, after;
    LineReader a(text, LineBreaks::AnyBreak), b(crlf, LineBreaks::AnyBreak);
    while (const auto l = a.next()) before.emplace_back(*l);
    while (const auto l = b.next()) after.emplace_back(*l);
    FUZZ_CHECK(before == after);
    FUZZ_CHECK(withCrLfLineBreaks(crlf) == crlf);
    if (!text.empty()) {
        const std::size_t start = data[0] % text.size();
        const std::string copied = copyTemplateText(text, start, size % 7);
        FUZZ_CHECK(copied.size() <= text.size());
        FUZZ_CHECK(text.find(copied) != std::string::npos);
    }
    return 0;
}
