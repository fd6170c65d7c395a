// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/template_engine.h"

#include <gtest/gtest.h>

using namespace quillory::merge;

namespace {
const std::vector<std::string> H{"Name", "Email"};
const std::vector<std::string> V{"Ann", "ann@x.org"};
} // namespace

TEST(MergeTemplate, Cases) {
    struct Case {
        const char* templ;
        std::vector<std::string> headings;
        std::vector<std::string> values;
        const char* expected;
    };
    // Names match headings without regard to ASCII case but are never trimmed. An unknown name, an
    // empty one, or one holding '}' stays as written. Extra '{' before a token and '}' after it
    // are kept as text, and a short row gives empty values. Of two headings equal but for case,
    // the first wins. Substituted values are not scanned again.
    const Case cases[] = {
        {"Dear {{name}}", {"NAME"}, {"Ann"}, "Dear Ann"},
        {"{{\xE9\x63ole}}", {"\xC9\x43OLE"}, {"x"}, "{{\xE9\x63ole}}"}, // accented letters are not folded
        {"{{ Name }}", H, V, "{{ Name }}"},
        {"{{}}", H, V, "{{}}"},
        {"{{}}", {""}, {"v"}, "{{}}"}, // an empty name never matches
        {"{{Name} and more text", H, V, "{{Name} and more text"},
        {"{{a}b}}", {"a}b", "a"}, {"x", "y"}, "{{a}b}}"},
        {"{{{Name}}", H, V, "{Ann"},
        {"{{{{Name}}", H, V, "{{Ann"},
        {"{{Name}}}", H, V, "Ann}"},
        {"{{Email}} and {{email}}", {"Email"}, {"{{Email}}"}, "{{Email}} and {{Email}}"}, // values never rescanned
        {"{{Name}}", {"Name", "name"}, {"left", "right"}, "left"},
        {"{{name}}", {"Name", "name"}, {"left", "right"}, "left"},
        {"[{{Email}}]", H, {"Ann", ""}, "[]"},
        {"[{{Email}}]", H, {"Ann"}, "[]"}, // a missing value is empty
        {"{{Town}}", H, V, "{{Town}}"},
        {"line1\r\n{{Na\r\nme}}", {"Na\r\nme"}, {"v"}, "line1\r\nv"},
        {"{{x}}{{Name}}{", H, V, "{{x}}Ann{"},
        {"{", H, V, "{"},
        {"", H, V, ""},
        {"}}{{Name}}{{", H, V, "}}Ann{{"},
    };
    // SCOPED_TRACE prints the template with any failing expectation, naming the case in the table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templ);
        EXPECT_EQ(mergeTemplate(c.templ, c.headings, c.values), c.expected);
    }
}

// Fallbacks and sections, against the headings First, Company, Email; each case with one row of
// values. A heading equal to the whole name keeps its meaning.
TEST(MergeTemplate, FallbacksAndSections) {
    // After the first '|' comes the fallback, used when the cell is empty, blank or absent; any
    // later '|' belongs to the fallback. {{#X}} keeps its body when X has non-blank text, {{^X}}
    // when it has none, and the end marker's name matches without regard to case.
    const std::vector<std::string> h{"First", "Company", "Email"};
    struct Case {
        const char* templ;
        std::vector<std::string> values;
        const char* expected;
    };
    // In the crossed case {{#First}}1{{#Company}}2{{/First}}3{{/Company}}, only the Company
    // markers pair up. With Company x, its body 2{{/First}}3 shows and the First markers stay as
    // text. With Company empty, the whole body goes, leaving {{#First}}1.
    const Case cases[] = {
        // fallbacks
        {"Dear {{First|customer}},", {"Ann"}, "Dear Ann,"},
        {"Dear {{First|customer}},", {""}, "Dear customer,"},
        {"Dear {{First|customer}},", {" \t"}, "Dear customer,"},
        {"Dear {{first|customer}},", {}, "Dear customer,"}, // a row without the cell
        {"{{First|}}!", {""}, "!"},
        {"{{First|a|b}}", {""}, "a|b"},
        {"{{Town|somewhere}}", {"Ann"}, "{{Town|somewhere}}"}, // no such column: left as written
        {"{{|x}}", {"Ann"}, "{{|x}}"},
        {"{{First |x}}", {"Ann"}, "{{First |x}}"}, // names are never trimmed
        // sections
        {"A{{#Company}} at {{Company}}{{/Company}}.", {"Ann", "Acme"}, "A at Acme."},
        {"A{{#Company}} at {{Company}}{{/Company}}.", {"Ann", " "}, "A."},
        {"A{{^Company}} (private){{/company}}.", {"Ann", ""}, "A (private)."},
        {"A{{^Company}} (private){{/Company}}.", {"Ann", "Acme"}, "A."},
        {"{{#First}}[{{#Company}}{{First}}@{{Company}}{{/Company}}]{{/First}}", {"Ann", "Acme"}, "[Ann@Acme]"},
        {"{{#First}}[{{#Company}}{{First}}@{{Company}}{{/Company}}]{{/First}}", {"Ann", ""}, "[]"},
        {"{{#First}}[{{#Company}}{{First}}@{{Company}}{{/Company}}]{{/First}}", {"", "Acme"}, ""},
        {"{{#First}}{{#First}}x{{/First}}{{/First}}", {"Ann"}, "x"},
        // markers alone on their lines take their line ends; others keep them
        {"Hi\r\n{{#Company}}\r\nCo: {{Company}}\r\n{{/Company}}\r\nBye\r\n", {"", "Acme"}, "Hi\r\nCo: Acme\r\nBye\r\n"},
        {"Hi\r\n{{#Company}}\r\nCo: {{Company}}\r\n{{/Company}}\r\nBye\r\n", {"", ""}, "Hi\r\nBye\r\n"},
        {"Hi\n{{^Company}}\nnone\n{{/Company}}\nBye", {"", ""}, "Hi\nnone\nBye"},
        {"{{#Company}}\r\nCo\r\n{{/Company}}", {"", "x"}, "Co\r\n"},
        {"Hi {{#Company}}\r\nCo\r\n{{/Company}} end", {"", "x"}, "Hi \r\nCo\r\n end"},
        {"Hi\r\n {{#Company}}\r\nCo {{/Company}}\r\n", {"", "x"}, "Hi\r\n \r\nCo \r\n"},
        // markers without a partner stay as written, and so does their line end
        {"a{{#Company}}b", {"", "x"}, "a{{#Company}}b"},
        {"a{{/Company}}b", {"", "x"}, "a{{/Company}}b"},
        {"{{#Company}}\r\nx\r\n", {"", ""}, "{{#Company}}\r\nx\r\n"},
        {"{{#First}}1{{#Company}}2{{/First}}3{{/Company}}", {"", "x"}, "{{#First}}12{{/First}}3"},
        {"{{#First}}1{{#Company}}2{{/First}}3{{/Company}}", {"a", ""}, "{{#First}}1"},
        {"{{/Email}}{{#Email}}x{{/Email}}", {"", "", "e"}, "{{/Email}}x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templ);
        EXPECT_EQ(mergeTemplate(c.templ, h, c.values), c.expected);
    }
}

// Whole-name matching comes before markers and fallbacks. A heading #Company turns {{#Company}}
// into hash and leaves {{/Company}} without a partner. first|CUSTOMER matches {{First|customer}}
// despite case. For {{A|B|x}}, the heading A|B is the longest before a '|', and its empty cell
// brings the fallback x.
TEST(MergeTemplate, AHeadingEqualToTheWholeNameWins) {
    struct Case {
        const char* templ;
        std::vector<std::string> headings;
        std::vector<std::string> values;
        const char* expected;
    };
    const Case cases[] = {
        {"{{#Company}}x{{/Company}}", {"Company", "#Company"}, {"", "hash"}, "hashx{{/Company}}"},
        {"{{First|customer}}", {"First", "first|CUSTOMER"}, {"", "bar"}, "bar"},
        {"{{A|B|x}}", {"A", "A|B"}, {"a", ""}, "x"}, // the longest heading before a '|'
        {"{{/First}}", {"First", "/First"}, {"", "slash"}, "slash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templ);
        EXPECT_EQ(mergeTemplate(c.templ, c.headings, c.values), c.expected);
    }
}

// 500 tokens, each replaced by 1000 characters, make over 500,000 characters of output. The final
// Email token must still be replaced after them.
TEST(MergeTemplate, LongValuesDoNotStopTheScan) {
    std::string templ;
    std::string expected;
    const std::string value(1000, 'v');
    for (int i = 0; i < 500; ++i) {
        templ += "t{{Name}}";
        expected += "t" + value;
    }
    templ += "{{Email}}";
    expected += "e";
    EXPECT_EQ(mergeTemplate(templ, H, std::vector<std::string>{value, "e"}), expected);
}

// The second call keeps the template but changes the headings. Its result shows the cache compiled
// again: A is no longer a heading, so the token stays.
TEST(TemplateCache, RecompilesWhenTheTemplateOrHeadingsChange) {
    TemplateCache cache;
    EXPECT_EQ(cache.get("{{A}}", std::vector<std::string>{"A"}).render(std::vector<std::string>{"1"}), "1");
    EXPECT_EQ(cache.get("{{A}}", std::vector<std::string>{"B"}).render(std::vector<std::string>{"1"}), "{{A}}");
    EXPECT_EQ(cache.get("{{B}}!", std::vector<std::string>{"B"}).render(std::vector<std::string>{"2"}), "2!");
}

// The report lists every missing name in order, repeats included, as "missing tokens: A, B.".
// Bracket findings come first, on their own CRLF-separated lines. A template whose only finding is
// Incorrect token brackets, as {{Name}}}, does not ask to continue; every case with another
// finding does.
TEST(CheckTemplateTokens, Cases) {
    struct Case {
        const char* templ;
        std::vector<std::string> headings;
        const char* report;
        bool ask;
    };
    const Case cases[] = {
        {"Dear {{name}}, see {{Town}} and {{Town}}", H, "missing tokens: Town, Town.", true},
        {"no tokens at all", H, "", false},
        {"{{Name}} {{EMAIL}}", H, "", false},
        {"{{ Name }}", H, "missing tokens:  Name .", true},
        {"{{}}", H, "missing tokens: .", true},
        {"{{}}", {""}, "", false},
        {"{{Name} and text", H, "Unbalanced token brackets", true},
        {"{{a}b}}", H, "missing tokens: a}b.", true},
        {"{{{Name}}", H, "Incorrect token brackets\r\nmissing tokens: {Name.", true},
        {"{{Name}}}", H, "Incorrect token brackets", false},
        {"}}{{Name}}", H, "Unbalanced token brackets", true},
        {"{{Name}}{{", H, "Unbalanced token brackets", true},
        {"{{x {{Name}} y}} }}", H, "Unbalanced token brackets", true},
        {"{{{{Town}}", H, "Incorrect token brackets\r\nUnbalanced token brackets\r\nmissing tokens: Town.", true},
        {"}}}", H, "Incorrect token brackets\r\nUnbalanced token brackets", true},
        {"{{A}}{{B}}{{Name}}", H, "missing tokens: A, B.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templ);
        const TokenCheck check = checkTemplateTokens(c.templ, c.headings);
        EXPECT_EQ(check.report, c.report);
        EXPECT_EQ(check.askToContinue, c.ask);
    }
}

// Fallbacks and section markers of existing columns count as found; for a missing column the whole
// text, marker or '|' included, is named. Lines count from 1 at each CRLF. When an opener is
// followed by another of the same name in any case, the outer one is reported unclosed, since the
// inner pair closes first.
TEST(CheckTemplateTokens, FallbacksAndSections) {
    const std::vector<std::string> h{"First", "Company"};
    struct Case {
        const char* templ;
        const char* report;
        bool ask;
    };
    const Case cases[] = {
        {"Dear {{First|customer}}, {{#Company}}at {{Company}}{{/Company}}{{^company}}-{{/COMPANY}}", "", false},
        {"{{Town|somewhere}}", "missing tokens: Town|somewhere.", true},
        {"{{#Town}}x{{/Town}}", "missing tokens: #Town, /Town.", true},
        {"line 1\r\n{{#Company}}\r\nx", "Unclosed section {{#Company}} on line 2", true},
        {"{{#Company}}{{#company}}{{/Company}}", "Unclosed section {{#Company}} on line 1", true},
        {"a\r\nb\r\n{{/Company}}", "Section end {{/Company}} on line 3 has no start", true},
        {"{{#First}}\r\n{{^Company}}\r\n{{/First}}\r\n{{/Company}}",
         "Crossed sections: {{/First}} on line 3 ends {{#First}} of line 1 inside {{^Company}} of line 2", true},
        {"{{{Town}} {{#First}}", "Incorrect token brackets\r\nmissing tokens: {Town.\r\nUnclosed section {{#First}} on line 1",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templ);
        const TokenCheck check = checkTemplateTokens(c.templ, h);
        EXPECT_EQ(check.report, c.report);
        EXPECT_EQ(check.askToContinue, c.ask);
    }
}

// questionText is the report followed by CRLF and the question.
TEST(CheckTemplateTokens, QuestionAddsTheLineAfterTheReport) {
    const TokenCheck check = checkTemplateTokens("Dear {{name}}, see {{Town}} and {{Town}}", H);
    EXPECT_EQ(check.questionText(), "missing tokens: Town, Town.\r\nDo you wish to continue?");
}
