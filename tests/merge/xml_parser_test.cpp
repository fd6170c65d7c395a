// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/zip_xml.h"

#include "files_test_util.h"
#include "merge/sheet_cells.h"
#include "text/file_io.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace quillory;
using namespace quillory::merge;

namespace {

// The events as lines; text pieces joined, since parsers may cut text anywhere.
class Recorder final : public XmlHandler {
public:
    // One line per event. A start is "<name" followed by " key=[value]" for each attribute, an end
    // is "</name", and a run of text is "T" followed by the text. Only text lines begin with "T",
    // because element lines begin with "<".
    std::vector<std::string> events;
    // The attributes arrive as a null-terminated array of alternating name and value strings, so
    // the loop steps two at a time until it meets a null name. For example, <b x="1" y='2'/>
    // records as "<b x=[1] y=[2]", where the brackets make empty or padded values visible.
    void start(std::string_view name, const XmlAttributes& a) override {
        std::string e = "<" + std::string(name);
        for (const char** p = a.pairs; *p != nullptr; p += 2)
            e += " " + std::string(p[0]) + "=[" + p[1] + "]";
        events.push_back(e);
    }
    void end(std::string_view name) override { events.push_back("</" + std::string(name)); }
    // Text that follows text is appended to the last "T" line, and any element event in between
    // starts a new line. This keeps the record the same however the parser splits a text run
    // across callbacks.
    void text(std::string_view t) override {
        if (events.empty() || !events.back().starts_with("T"))
            events.push_back("T" + std::string(t));
        else
            events.back() += t;
    }
};

// Returns the recorded lines for one parse. The test varies `piece` as the size of the pieces the
// input is cut into, so a difference between parsers shows up here as a difference in this list.
std::vector<std::string> eventsOf(std::string_view xml, XmlParserKind kind, std::size_t piece) {
    Recorder r;
    parseXmlText(xml, r, kind, piece);
    return r.events;
}

// What the parsers make of a document, or the first words of the reason it is refused.
std::string outcome(std::string_view xml, XmlParserKind kind, std::size_t piece) {
    // Only WorkbookError is caught, so any other exception escapes and fails the test. A refusal
    // is reduced to whether its message mentions "document type". The parsers must agree that the
    // DOCTYPE document is refused for that reason, but they may word other refusals differently.
    try {
        const auto events = eventsOf(xml, kind, piece);
        std::string all;
        for (const auto& e : events) all += e + "\n";
        return all;
    } catch (const WorkbookError& e) {
        const std::string what = e.what();
        return what.find("document type") != std::string::npos ? "refused: document type" : "refused";
    }
}

} // namespace

TEST(XmlParsers, TheFastParserSendsWhatExpatSendsWhereverThePiecesEnd) {
    const std::vector<std::string> documents = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<a><b x=\"1\" y='2'/>text</a>",
        "\xEF\xBB\xBF<x:a xmlns:x=\"urn:x\"><x:b x:n=\"v\">in</x:b ></x:a>",
        "<a>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#xE9;&#x1F600; and \xC3\xA9</a>",
        "<a v=\"a&amp;b &#10; tab\there\r\nline\">x</a>",
        "<a v=\"1 > 0\" w='say \"hi\"'><![CDATA[<raw> & ]]]]><!-- a comment --><?pi data?>tail</a>",
        "<a>one\r\ntwo\rthree\nfour</a>",
        "<a>\n  <b>  </b>\n</a>\n",
        "<a><b/><c></c><b></b></a>",
        // Refused by both.
        "<a><b></a></b>", "<a>&nbsp;</a>", "<a>&#0;</a>", "<a>", "<a></a><b/>", "<a></a>junk", "text<a/>", "",
        "<a x=\"1\" y></a>", "<a x=1></a>", "<a x=\"<\"></a>", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
    };
    for (const auto& doc : documents) {
        SCOPED_TRACE(doc);
        // Expat, given the whole document in one 65536-byte piece, is the reference. The fast
        // parser must match it at every size, and sizes 1 to 7 cut through CRLF pairs, entity
        // references, multi-byte UTF-8, the BOM and the "]]>" that ends CDATA.
        const std::string expat = outcome(doc, XmlParserKind::Expat, 65536);
        for (std::size_t piece : {1u, 2u, 3u, 7u, 64u, 65536u})
            EXPECT_EQ(outcome(doc, XmlParserKind::Fast, piece), expat) << "pieces of " << piece;
    }
}

TEST(XmlParsers, EveryPartOfTheWorkbookFixturesReadsTheSameInBoth) {
    const std::vector<std::string> parts = {"xl/workbook.xml",        "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml",
                                            "xl/styles.xml",          "xl/_rels/workbook.xml.rels", "content.xml",
                                            "styles.xml",             "settings.xml",             "_rels/.rels"};
    int read = 0;
    // Every .xlsx and .ods file in the test data directory is tried. Parts that one format lacks
    // are skipped, for example the xl/ parts in an .ods file or content.xml in an .xlsx file.
    for (const auto& entry : std::filesystem::directory_iterator(fixtures::dataFile(""))) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".xlsx" && ext != ".ods") continue;
        const std::string bytes = text::readFile(entry.path().string());
        ZipArchive zip(bytes, "not a zip");
        for (const auto& part : parts) {
            if (!zip.has(part)) continue;
            std::string xml;
            // The part is read in pieces and rebuilt whole here, so both parsers see the same
            // complete text.
            zip.read(part, [&](std::string_view piece) { xml.append(piece); });
            SCOPED_TRACE(entry.path().filename().string() + " " + part);
            const auto expat = eventsOf(xml, XmlParserKind::Expat, 65536);
            EXPECT_EQ(eventsOf(xml, XmlParserKind::Fast, 65536), expat);
            // Pieces of 5 bytes split real workbook markup mid-name and mid-attribute many times
            // over.
            EXPECT_EQ(eventsOf(xml, XmlParserKind::Fast, 5), expat);
            ++read;
        }
    }
    // Without this check, an empty or misnamed data directory would let the test pass having
    // compared nothing.
    EXPECT_GT(read, 10);
}

TEST(XmlParsers, AnEncodingOtherThanUtf8GoesToExpat) {
    // Latin-1 bytes as declared: the general parser turns them into UTF-8.
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>";
    // The expected text holds the two-byte UTF-8 form of the single declared-Latin-1 byte. This
    // shows that with Any, the declared encoding is honoured rather than the byte being passed
    // through unchanged.
    EXPECT_EQ(eventsOf(latin1, XmlParserKind::Any, 65536), (std::vector<std::string>{"<a", "Tcaf\xC3\xA9", "</a"}));
}
