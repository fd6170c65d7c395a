// Token substitution against the plainest reading of its rule: scan the working text, and
// at "{{" take the name up to the first "}" if a second "}" follows; a name that matches a
// heading (ASCII case ignored, leftmost heading) is replaced and the scan goes on after the
// value. The first byte is the number of headings; then headings, values and the template,
// separated by NUL bytes.

#include "fuzz_check.h"
#include "merge/template_engine.h"
#include "text/code_page.h"

using namespace quillory;

namespace {

std::string reference(std::string w, const std::vector<std::string>& headings, const std::vector<std::string>& values) {
    std::size_t p = 0;
    while (p + 1 < w.size()) {
        if (w[p] == '{' && w[p + 1] == '{') {
            const std::size_t q = w.find('}', p + 2);
            if (q != std::string::npos && q + 1 < w.size() && w[q + 1] == '}') {
                const std::string name = w.substr(p + 2, q - p - 2);
                std::size_t column = headings.size();
                for (std::size_t h = 0; h < headings.size() && column == headings.size(); ++h)
                    if (!name.empty() && text::equalsAsciiCaseInsensitive(name, headings[h])) column = h;
                if (column < headings.size()) {
                    const std::string value = column < values.size() ? values[column] : std::string();
                    w.replace(p, q + 2 - p, value);
                    p += value.size();
                    continue;
                }
            }
        }
        ++p;
    }
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t n = data[0] % 8;
    const auto f = fuzz::fields(fuzz::bytesOf(data + 1, size - 1), 2 * n + 1);
    const std::vector<std::string> headings(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
    // A row may have fewer values than there are headings.
    std::vector<std::string> values(f.begin() + static_cast<std::ptrdiff_t>(n), f.end() - 1);
    values.resize(data[0] / 8 % (n + 1));
    const std::string& templ = f.back();

    const std::string expected = reference(templ, headings, values);
    FUZZ_CHECK(merge::mergeTemplate(templ, headings, values) == expected);
    const merge::CompiledTemplate compiled(templ, headings);
    FUZZ_CHECK(compiled.render(values) == expected);
    merge::checkTemplateTokens(templ, headings);
    return 0;
}
