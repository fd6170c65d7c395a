// SPDX-License-Identifier: GPL-3.0-or-later
// Token substitution against the plainest reading of its rules: scan the text, and at "{{" take
// the name up to the first "}" if a second "}" follows; a name that matches a heading (ASCII
// case ignored, leftmost heading) is the cell; otherwise "#", "^" or "/" and a heading is a
// section marker, and a heading, "|" and text is a fallback; any other name is text and the scan
// goes on one character later. Markers are paired innermost first; a marker without its partner
// is text, and one alone on its line loses its line end. The first byte is the number of
// headings; then headings, values and the template, separated by NUL bytes.

#include "fuzz_check.h"
#include "merge/template_engine.h"
#include "text/code_page.h"

using namespace quillory;

namespace {

struct Item {
    char kind = 't'; // 't' text, 'v' value, 'f' fallback, '#', '^', '/'
    std::size_t begin = 0, end = 0;
    std::size_t column = 0;
    std::string fallback;
    std::size_t partner = 0;
    bool paired = false;
};

Item textItem(std::size_t begin, std::size_t end) {
    Item item;
    item.begin = begin;
    item.end = end;
    return item;
}

std::string reference(const std::string& w, const std::vector<std::string>& headings,
                      const std::vector<std::string>& values) {
    auto find = [&](const std::string& name) {
        for (std::size_t h = 0; h < headings.size(); ++h)
            if (!name.empty() && text::equalsAsciiCaseInsensitive(name, headings[h])) return h;
        return headings.size();
    };
    std::vector<Item> items;
    std::size_t textFrom = 0;
    std::size_t p = 0;
    while (p + 1 < w.size()) {
        if (w[p] == '{' && w[p + 1] == '{') {
            const std::size_t q = w.find('}', p + 2);
            if (q != std::string::npos && q + 1 < w.size() && w[q + 1] == '}') {
                const std::string name = w.substr(p + 2, q - p - 2);
                Item item;
                item.begin = p;
                item.end = q + 2;
                item.column = find(name);
                if (item.column < headings.size()) {
                    item.kind = 'v';
                } else if (name.size() > 1 && (name[0] == '#' || name[0] == '^' || name[0] == '/') &&
                           (item.column = find(name.substr(1))) < headings.size()) {
                    item.kind = name[0];
                } else {
                    for (std::size_t bar = name.size(); bar-- > 1;)
                        if (name[bar] == '|' && (item.column = find(name.substr(0, bar))) < headings.size()) {
                            item.kind = 'f';
                            item.fallback = name.substr(bar + 1);
                            break;
                        }
                }
                if (item.kind != 't') {
                    items.push_back(textItem(textFrom, p));
                    items.push_back(item);
                    p = q + 2;
                    textFrom = p;
                    continue;
                }
            }
        }
        ++p;
    }
    items.push_back(textItem(textFrom, w.size()));
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind == '#' || items[i].kind == '^') open.push_back(i);
        if (items[i].kind == '/' && !open.empty() && items[open.back()].column == items[i].column) {
            items[i].paired = items[open.back()].paired = true;
            items[open.back()].partner = i;
            open.pop_back();
        }
    }
    std::vector<bool> dropped(w.size() + 1, false);
    for (const Item& item : items) {
        if (item.kind == 't' || item.kind == 'v' || item.kind == 'f' || !item.paired) continue;
        if (item.begin > 0 && w[item.begin - 1] != '\n') continue;
        if (w.compare(item.end, 2, "\r\n") == 0)
            dropped[item.end] = dropped[item.end + 1] = true;
        else if (w.compare(item.end, 1, "\n") == 0)
            dropped[item.end] = true;
    }
    auto value = [&](std::size_t column) { return column < values.size() ? values[column] : std::string(); };
    auto blank = [](const std::string& v) { return v.find_first_not_of(" \t\r\n") == std::string::npos; };
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        const bool marker = item.kind == '#' || item.kind == '^' || item.kind == '/';
        if (item.kind == 't' || (marker && !item.paired)) {
            for (std::size_t k = item.begin; k < item.end; ++k)
                if (!dropped[k]) out += w[k];
        } else if (item.kind == 'v') {
            out += value(item.column);
        } else if (item.kind == 'f') {
            out += blank(value(item.column)) ? item.fallback : value(item.column);
        } else if (item.kind != '/' && blank(value(item.column)) == (item.kind == '#')) {
            i = item.partner;
        }
    }
    return out;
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
