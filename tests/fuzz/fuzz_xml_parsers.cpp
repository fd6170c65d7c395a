// SPDX-License-Identifier: GPL-3.0-or-later
// The parser of UTF-8 workbook parts against Expat: whatever the bytes, it throws nothing but
// WorkbookError, and when both take a document they send the same events, wherever the pieces
// end. The first byte of the input chooses the piece length.
#include "fuzz_check.h"
#include "merge/sheet_cells.h"
#include "merge/zip_xml.h"

#include <optional>

namespace {

class Recorder final : public quillory::merge::XmlHandler {
public:
    std::string events;
    void start(std::string_view name, const quillory::merge::XmlAttributes& a) override {
        m_inText = false;
        events.append("<").append(name);
        for (const char** p = a.pairs; *p != nullptr; p += 2)
            events.append(" ").append(p[0]).append("=").append(p[1]).append("\x01");
        events.push_back('\n');
    }
    void end(std::string_view name) override {
        m_inText = false;
        events.append("</").append(name).append("\n");
    }
    void text(std::string_view t) override {
        if (!m_inText) events.append("T");
        m_inText = true;
        events.append(t);
    }

private:
    bool m_inText = false;
};

std::optional<std::string> eventsOf(std::string_view xml, quillory::merge::XmlParserKind kind, std::size_t piece) {
    Recorder r;
    try {
        quillory::merge::parseXmlText(xml, r, kind, piece);
    } catch (const quillory::merge::WorkbookError& e) {
        FUZZ_CHECK(e.what()[0] != '\0');
        return std::nullopt;
    }
    return r.events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view xml = quillory::fuzz::bytesOf(data + 1, size - 1);
    const auto fast = eventsOf(xml, quillory::merge::XmlParserKind::Fast, piece);
    const auto whole = eventsOf(xml, quillory::merge::XmlParserKind::Fast, 65536);
    FUZZ_CHECK(fast.has_value() == whole.has_value());
    if (fast) FUZZ_CHECK(*fast == *whole);
    const auto expat = eventsOf(xml, quillory::merge::XmlParserKind::Expat, 65536);
    if (fast && expat) FUZZ_CHECK(*fast == *expat);
    return 0;
}
