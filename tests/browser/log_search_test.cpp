// SPDX-License-Identifier: GPL-3.0-or-later
// The log search: rows to criteria, the comparisons, the marking walks and the result's visibility.
#include "tree_print.h"

#include "browser/log_browser.h"
#include "browser/log_search.h"
#include "browser/search_fold.h"

#include <gtest/gtest.h>

#include "log/bounce_book.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

namespace quillory::browser {
namespace {

using log::dateTimeFromCivil;
using log::testing::MailingPlan;
using log::testing::ScratchDir;
using log::testing::writeLog;

// CriterionRow stores its topic as an int, which lets the tests below also pass -1 for no topic
// chosen.
constexpr int topicOf(Topic t) {
    return static_cast<int>(t);
}

// Builds a checked row; the date text matters only for Date topics.
CriterionRow row(Topic topic, int comparison, std::string text, std::string date = {}) {
    return {true, topicOf(topic), comparison, std::move(text), std::move(date)};
}

// Serves as the present time for every search and criteria check below, which decides relative
// ranges and the date field 0.
const double march15 = dateTimeFromCivil(2026, 3, 15, 10, 30);

// Each case has one bad row. The check stops at it with a 1-based item number and returns no
// criteria at all, even when earlier rows were valid. Unchecked rows are skipped: five default
// rows give the general message, and in the no-text case the default first row does not count
// against item 3.
TEST(SearchCriteria, RowsAreCheckedInOrderWithThePanelsMessages) {
    struct Case {
        const char* name;
        std::vector<CriterionRow> rows;
        std::string message;
    };
    const CriterionRow valid = row(Topic::Subject, 0, "news");
    // Comparison 7 is refused for a text topic, so the text comparisons run from 0 to 6.
    const Case cases[] = {
        {"nothing checked", {{}, {}, {}, {}, {}}, "No valid search criteria"},
        {"no topic", {valid, {true, -1, 0, "x", ""}}, "select a search topic for item 2"},
        {"no comparison", {{true, topicOf(Topic::From), -1, "x", ""}}, "select a search critrion for item 1"},
        {"text list offers seven", {{true, topicOf(Topic::From), 7, "x", ""}}, "select a search critrion for item 1"},
        {"no text", {CriterionRow{}, valid, row(Topic::Message, 1, "")}, "enter search text for item 3"},
        {"no date", {row(Topic::Date, 0, "ignored", "")}, "enter a date for item 1"},
        {"not a date", {row(Topic::Date, 2, "", "2026-02-30")}, "enter a date as YYYY-MM-DD for item 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is whether case matters, as the next test shows by passing true. The
        // view decides which node kinds a topic tests.
        const CriteriaOutcome out = criteriaFromRows(c.rows, false, ViewMode::ByDate, march15);
        EXPECT_EQ(out.message, c.message);
        EXPECT_TRUE(out.criteria.empty());
    }
}

// Subject tests the mailing nodes, kind 3 by date and kind 2 by recipient. Message stays at kind 3
// in both views, and every Date row tests kind 1. Date comparisons are recoded: 1 becomes 8, 9
// becomes 7 and 2 becomes 9. The date text 0 stands for the present day, so from march15 it yields
// 2026-03-15 at midnight.
TEST(SearchCriteria, TopicsChooseTheNodesTheyTestAndDatesTheirCodes) {
    const std::vector<CriterionRow> rows = {
        row(Topic::Subject, 3, "Hi"),          row(Topic::Message, 1, "refund"), row(Topic::Date, 1, "", "2026-03-01"),
        row(Topic::Date, 9, "", "2026-02-15"), row(Topic::Date, 2, "", "0"),
    };
    struct Expected {
        std::uint8_t comparison, nodeKind;
        double date;
    };
    for (const ViewMode view : {ViewMode::ByDate, ViewMode::ByRecipient}) {
        SCOPED_TRACE(static_cast<int>(view));
        const CriteriaOutcome out = criteriaFromRows(rows, true, view, march15);
        ASSERT_EQ(out.message, "");
        ASSERT_EQ(out.criteria.size(), 5u);
        const std::uint8_t mailingLevel = view == ViewMode::ByDate ? 3 : 2;
        const Expected expected[] = {{3, mailingLevel, 0},
                                     {1, 3, 0},
                                     {8, 1, dateTimeFromCivil(2026, 3, 1)},
                                     {7, 1, dateTimeFromCivil(2026, 2, 15)},
                                     {9, 1, dateTimeFromCivil(2026, 3, 15)}};
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(out.criteria[i].comparison, expected[i].comparison) << i;
            EXPECT_EQ(out.criteria[i].nodeKind, expected[i].nodeKind) << i;
            // Only the date rows carry a date worth checking.
            if (expected[i].nodeKind == 1) {
                EXPECT_EQ(out.criteria[i].date, expected[i].date) << i;
            }
            // Every criterion takes the case flag passed in, true here.
            EXPECT_TRUE(out.criteria[i].caseSensitive);
        }
    }
}

// Day ranges step back whole days from the present day and ignore its time, so two weeks from
// January 3 at 23:59 lands on December 20. Month ranges keep the day of the month, clamped to the
// target month's length. March 31 less one month is February 28 in 2026 and February 29 in 2024,
// and one year before February 29, 2024 is February 28, 2023.
TEST(SearchCriteria, RangeEntriesCountBackWholeDaysOrCalendarMonths) {
    struct Case {
        const char* entry;
        double now;
        const char* start;
    };
    const Case cases[] = {
        {"last day", march15, "2026-03-14"},
        {"last 4 days", march15, "2026-03-11"},
        {"last week", march15, "2026-03-08"},
        {"last 2 weeks", dateTimeFromCivil(2026, 1, 3, 23, 59), "2025-12-20"},
        {"last month", dateTimeFromCivil(2026, 3, 31, 8, 0), "2026-02-28"},
        {"last month", dateTimeFromCivil(2024, 3, 31, 8, 0), "2024-02-29"},
        {"last 2 months", dateTimeFromCivil(2026, 1, 15), "2025-11-15"},
        {"last 6 months", dateTimeFromCivil(2026, 8, 31), "2026-02-28"},
        {"last year", dateTimeFromCivil(2024, 2, 29), "2023-02-28"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " " + log::isoDateText(c.now));
        // Each entry is looked up by its caption, so the index given to rangeStartDay is that
        // caption's place in the list.
        const auto at = std::find(dateComparisonCaptions.begin(), dateComparisonCaptions.end(), c.entry);
        ASSERT_NE(at, dateComparisonCaptions.end());
        // dateFieldText writes the day in the YYYY-MM-DD form the date field takes.
        EXPECT_EQ(dateFieldText(rangeStartDay(static_cast<int>(at - dateComparisonCaptions.begin()), c.now)), c.start);
    }
}

// The texts of these tests are bytes in Windows-1252.
class Windows1252Texts {
public:
    // Sets Windows-1252 as the current code page for the guard's lifetime. It keeps a reference to
    // the page that was current, which the destructor sets back.
    Windows1252Texts() : m_before(text::CodePage::current()) {
        text::CodePage::setCurrent(text::CodePage::windows1252());
    }
    ~Windows1252Texts() { text::CodePage::setCurrent(m_before); }
    // Copying is deleted so that only one guard restores the saved code page.
    Windows1252Texts(const Windows1252Texts&) = delete;
    Windows1252Texts& operator=(const Windows1252Texts&) = delete;

private:
    const text::CodePage& m_before;
};

// Without the Unicode flag the finder compares bytes and folds case by the current code page. With
// whole words only the first occurrence is judged, so cat in concat cat fails though a whole cat
// follows.
TEST(SearchFinder, FirstOccurrenceOnlyAndFoldingOfTheCodePagesText) {
    const Windows1252Texts codePage;
    struct Case {
        std::string pattern;
        std::string value;
        bool caseSensitive, wholeWord, found;
    };
    // Long values go through the scan that looks at 16 bytes at a time.
    const std::string pad(40, '.');
    // Forty dots put a match well past the first 16-byte block. Fifteen dots before Zebra start
    // the match at offset 15, a zebr at the end cannot fit the pattern, and a rejected zebr
    // followed by zebrA shows that the scan goes on past a failed candidate.
    const Case cases[] = {
        {"cat", "concat cat", false, true, false}, // only the first occurrence is examined
        {"cat", "cat, concat", false, true, true},
        {"cat", "cat", false, true, true},
        {"cat", "cat9", false, true, false},
        {"cat",
         "\xe9"
         "cat",
         false, true, false},                    // an accented letter is a letter too
        {"\xe9", "caf\xc9", false, false, true}, // é finds É by the code page's folding
        {"\xe9", "caf\xc9", true, false, false},
        {"REFUND", "a refund", false, false, true},
        {"REFUND", "a refund", true, false, false},
        {"abc", "ab", false, false, false},
        {"a", "", false, false, false},
        {"zebra", pad + "ZEBRA" + pad, false, false, true},
        {"zebra", std::string(15, '.') + "Zebra", false, false, true}, // its first two bytes straddle 16
        {"zebra", pad + "zebr", false, false, false},                  // a candidate too near the end
        {"zebra", pad + "zebr" + pad + "zebrA", false, false, true},
        {"cat", pad + "concat " + pad + " cat", false, true, false},
        {"\xe9t\xe9", pad + "\xc9T\xc9" + pad, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern + " in " + c.value);
        EXPECT_EQ(SubstringFinder(c.pattern, c.caseSensitive, c.wholeWord).found(c.value), c.found);
    }
}

TEST(SearchFinder, UnicodeFullCaseFoldingInNfcAccentsIgnoredOnRequestAndWordsOfLetters) {
    struct Case {
        const char* name;
        std::string pattern, value;
        bool caseSensitive, wholeWord, found;
        // Off unless a case gives it, as the accent cases do.
        bool ignoreAccents = false;
    };
    const Case cases[] = {
        {"capital sigma", "σοφία", "ΣΟΦΊΑ", false, false, true},
        {"final sigma folds to sigma", "οδοσ", "ΟΔΟΣ", false, false, true},
        {"final sigma in the value", "ΟΔΟΣ", "οδος", false, false, true},
        {"Cyrillic", "дмитрий", "ДМИТРИЙ Петров", false, false, true},
        {"Cyrillic io", "Ёлка", "ёлка", false, false, true},
        {"Cyrillic, case sensitive", "дмитрий", "ДМИТРИЙ", true, false, false},
        {"dotless i is its own letter", "\u0131", "I", false, false, false},
        {"capital I folds to i", "istanbul", "ISTANBUL", false, false, true},
        {"capital I with a dot keeps its dot", "istanbul", "\u0130STANBUL", false, false, false},
        {"capital I with a dot without its dot", "istanbul", "\u0130STANBUL", false, false, true, true},
        {"capital I with a dot finds itself", "\u0130stanbul", "\u0130STANBUL", false, false, true},
        {"decomposed finds composed", "cafe\u0301", "CAF\u00c9", false, false, true},
        {"composed finds decomposed", "caf\u00e9", "CAFE\u0301", false, false, true},
        {"composed and decomposed, case sensitive", "caf\u00e9", "cafe\u0301", true, false, true},
        {"an accent is part of its letter", "cafe", "cafe\u0301", false, false, false},
        {"an accent is part of its letter, composed", "cafe", "Caf\u00e9", false, false, false},
        {"ignoring accents", "cafe", "Caf\u00e9", false, false, true, true},
        {"ignoring accents, decomposed", "cafe", "CAFE\u0301", false, false, true, true},
        {"ignoring the pattern's accents too", "CAF\u00c9", "cafe", false, false, true, true},
        {"ignoring accents, case sensitive", "CAFE", "caf\u00e9", true, false, false, true},
        {"ignoring Greek accents", "\u03c3\u03bf\u03c6\u03b9\u03b1", "\u03a3\u039f\u03a6\u038a\u0391", false, false,
         true, true},
        {"a stroke is no accent", "lodz", "\u0141\u00f3d\u017a", false, false, false, true},
        {"a mark left out leaves a whole word", "cafe", "cafe\u0323 x", false, true, true, true},
        {"Kelvin sign folds to k", "k", "\u212a", false, false, true},
        {"sharp s folds to ss", "strasse", "Stra\u00dfe", false, false, true},
        {"ss finds sharp s", "STRA\u00dfE", "strasse", false, false, true},
        {"sharp s is no ss when case matters", "strasse", "stra\u00dfe", true, false, false},
        {"a ligature folds to its letters", "file", "\ufb01le", false, false, true},
        {"capital sharp s", "\u00df", "\u1e9e", false, false, true},
        {"a Cyrillic letter joins the word", "cat", "\u043acat", false, true, false},
        {"Greek after the word", "cat", "cat\u03b1", false, true, false},
        {"punctuation ends a Cyrillic word", "кот", "«кот» дома", false, true, true},
        {"a Cyrillic word inside a longer one", "кот", "котик", false, true, false},
        {"a combining mark belongs to the word", "cafe", "cafe\u0323 x", false, true, false},
        {"CJK characters are letters", "李", "李明", false, true, false},
        {"emoji are no letters", "cat", "\U0001f408cat\U0001f408", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SubstringFinder(c.pattern, c.caseSensitive, c.wholeWord, true, c.ignoreAccents).found(c.value),
                  c.found);
    }
    // equals needs the whole value to match after folding, and startsWith and endsWith need only
    // one end of it. The value ως ends with Σ only when case is ignored, since the final sigma is
    // a case variant of it.
    const SubstringFinder spring("SPRING \u00c9T\u00c9", false, false, true);
    EXPECT_TRUE(spring.equals("spring e\u0301te\u0301"));
    EXPECT_TRUE(SubstringFinder("\u03a3\u03a9", false, false, true).startsWith("\u03c3\u03c9\u03c3"));
    EXPECT_TRUE(SubstringFinder("\u03a3", false, false, true).endsWith("\u03c9\u03c2"));
    EXPECT_FALSE(SubstringFinder("\u03a3", true, false, true).endsWith("\u03c9\u03c2"));
    // Bytes that are not UTF-8 are kept and compared as they are.
    EXPECT_TRUE(SubstringFinder("a\xff", false, false, true).found("xA\xff"));
    EXPECT_FALSE(SubstringFinder("a\xff", false, false, true).found("xA\xfe"));
}

// appendFolded adds the folded text to out, and with the fourth argument true it also drops
// accents, giving ecole and strasse. simpleCaseFold maps one code point to one: U+1F88 goes to
// U+1F80, and U+0130 stays as it is. startsCleanly is false for text opening with a combining mark
// and for bytes that are not UTF-8.
TEST(SearchFold, FoldsCharacterByCharacter) {
    std::string out;
    appendFolded("\u03a3\u039f\u03a6\u038a\u0391 \u00c9cole \u212a", false, out);
    EXPECT_EQ(out, "\u03c3\u03bf\u03c6\u03af\u03b1 \u00e9cole k");
    out.clear();
    appendFolded("Stra\u00dfe \ufb01 \u00c9cole", false, out, true);
    EXPECT_EQ(out, "strasse fi ecole");
    EXPECT_EQ(simpleCaseFold(U'\u03c2'), U'\u03c3');
    EXPECT_EQ(simpleCaseFold(U'\u1f88'), U'\u1f80'); // simple, where the full folding gives two
    EXPECT_EQ(simpleCaseFold(U'\u0130'), U'\u0130');
    EXPECT_TRUE(startsCleanly("\u00e9t\u00e9"));
    EXPECT_FALSE(startsCleanly("\u0301t"));
    EXPECT_FALSE(startsCleanly("\xe9t\xe9")); // not UTF-8
}

// The code-page guard is a member, so it is built before SetUp runs and every test here uses
// Windows-1252.
class LogSearchTest : public ::testing::Test {
protected:
    Windows1252Texts codePage;

    void SetUp() override {
        // Day 1: two mailings; day 2: one mailing without subject, sent late in the day.
        MailingPlan spring = mailing(dateTimeFromCivil(2026, 3, 14, 9, 0), {{"Ann", "ann@x"}, {"Bo", "bo@x"}}, {1, 2});
        spring.subject = "Spring \xc9t\xe9";
        spring.templ = "Dear {{Name}}, about the refund";
        spring.attachments = {"C:\\d\\a.txt"};
        MailingPlan summer = mailing(dateTimeFromCivil(2026, 3, 14, 17, 0), {{"Cy", "cy@x"}}, {1});
        summer.subject = "Summer";
        summer.templ = "Hello {{Name}}";
        summer.attachments = {"C:\\d\\b.pdf", "C:\\d\\a.log"};
        // ANN@x differs from ann@x only in case; by recipient both land under ann@x.
        MailingPlan late = mailing(dateTimeFromCivil(2026, 3, 15, 23, 59), {{"Ann", "ANN@x"}, {"Di", "di@x"}}, {1, 1});
        late.subject.clear();
        late.templ = "Hi {{Name}}, no refund";
        // The late mailing keeps no subject, so subject comparisons see an empty value for it.
        path = writeLog(dir, "search.log", {spring, summer, late});
    }

    // Reopens the log on each call so no earlier result carries over. fileOpen 0 opens by date and
    // 1 by recipient, as the trees below show. Failed rows are turned on so Bo's row can be found.
    std::string find(std::vector<CriterionRow> rows, bool any = false, int fileOpen = 0) {
        settings.fileOpen = fileOpen;
        model.openLog(path, settings);
        model.setShowFailed(true);
        model.setSearchMode(true);
        const auto out = model.search(rows, any, false, march15);
        EXPECT_EQ(out.message, "");
        EXPECT_TRUE(model.resultShown());
        return printed(model.tree());
    }

    ScratchDir dir;
    std::string path;
    app::Settings settings;
    LogBrowserModel model;
};

// The case names give the codes. For text, 0 is contains, 1 whole word, 2 does not contain, 3 is,
// 5 starts with and 6 ends with. For dates, 1 is on or before and 2 is.
TEST_F(LogSearchTest, EachTopicComparesItsOwnValue) {
    struct Case {
        const char* name;
        CriterionRow row;
        std::string tree;
    };
    // Only the late mailing lacks an S, so its empty subject counts as a value without one.
    // Spring's single attachment equals a.txt, while Summer's two names match only one by one, as
    // with a. and .LOG. Dear bo, finds Bo's message alone, since {{Name}} is filled per row.
    const Case cases[] = {
        {"Is folds every letter", row(Topic::Subject, 3, "SPRING \xc9T\xc9"), "2026-03-14\n  ann@x 1\n  bo@x 2\n"},
        {"Is ignores ASCII case", row(Topic::Subject, 3, "spring \xc9t\xe9"), "2026-03-14\n  ann@x 1\n  bo@x 2\n"},
        {"Contains folds by the code page", row(Topic::Subject, 0, "\xe9t\xe9"), "2026-03-14\n  ann@x 1\n  bo@x 2\n"},
        {"Does not contain on no subject", row(Topic::Subject, 2, "S"), "2026-03-15\n  ANN@x 1\n  di@x 1\n"},
        {"Is on the joined attachment names", row(Topic::Attachments, 3, "a.txt"), "2026-03-14\n  ann@x 1\n  bo@x 2\n"},
        {"Starts with on each name", row(Topic::Attachments, 5, "a."), "2026-03-14\n  ann@x 1\n  bo@x 2\n  cy@x 1\n"},
        {"Ends with on each name", row(Topic::Attachments, 6, ".LOG"), "2026-03-14\n  cy@x 1\n"},
        {"Message whole word", row(Topic::Message, 1, "refund"),
         "2026-03-14\n  ann@x 1\n  bo@x 2\n2026-03-15\n  ANN@x 1\n  di@x 1\n"},
        {"Message names the row", row(Topic::Message, 0, "dear bo,"), "2026-03-14\n  bo@x 2\n"},
        {"Recipient", row(Topic::Recipient, 5, "ann"), "2026-03-14\n  ann@x 1\n2026-03-15\n  ANN@x 1\n"},
        {"Template", row(Topic::Template, 6, "{{name}}"), "2026-03-14\n  cy@x 1\n"},
        {"Date Is whatever the time", row(Topic::Date, 2, "", "2026-03-15"), "2026-03-15\n  ANN@x 1\n  di@x 1\n"},
        {"Date on or before", row(Topic::Date, 1, "", "2026-03-14"), "2026-03-14\n  ann@x 1\n  bo@x 2\n  cy@x 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find({c.row}), c.tree);
    }
}

// In the first search, does not contain x holds for every mailing, yet March 14's rows stay hidden
// because their date node failed. In the last, March 15 matches as a date node and bo@x as a leaf,
// which gives Bo under March 14 and both March 15 rows.
TEST_F(LogSearchTest, AllExcludesUnderAFailingParentAndAnyIncludesParents) {
    // All: the date criterion fails on 14 March, whatever the subject says below it.
    EXPECT_EQ(find({row(Topic::Date, 2, "", "2026-03-15"), row(Topic::Subject, 2, "x")}),
              "2026-03-15\n  ANN@x 1\n  di@x 1\n");
    // Any: one matching message brings its date; the date's other leaves stay hidden.
    EXPECT_EQ(find({row(Topic::Subject, 3, "summer"), row(Topic::Recipient, 3, "di@x")}, true),
              "2026-03-14\n  cy@x 1\n2026-03-15\n  di@x 1\n");
    // anyMode tells the mode of the search last run.
    EXPECT_TRUE(model.anyMode());
    // Any: a matching date node includes everything beneath it.
    EXPECT_EQ(find({row(Topic::Date, 2, "", "2026-03-15"), row(Topic::Recipient, 3, "bo@x")}, true),
              "2026-03-14\n  bo@x 2\n2026-03-15\n  ANN@x 1\n  di@x 1\n");
}

// By recipient, ann@x and ANN@x share one node with mailings #1 and #3. Under Message, ann@x is
// tested on her first message, Dear Ann, about the refund, which lacks no refund. So only di@x is
// found, whose first message is #3.
TEST_F(LogSearchTest, ByRecipientTestsFirstOccurrencesAndNoDateNodes) {
    // Date criteria find no node to test here: All keeps everything, Any includes nothing.
    EXPECT_EQ(find({row(Topic::Date, 2, "", "2026-03-15")}, false, 1),
              "ann@x\n  #1 1\n  #3 1\nbo@x\n  #1 2\ncy@x\n  #2 1\ndi@x\n  #3 1\n");
    EXPECT_EQ(find({row(Topic::Date, 2, "", "2026-03-15")}, true, 1), "");
    // Subject tests the mailing nodes; the recipient above needs no test of its own under Any.
    EXPECT_EQ(find({row(Topic::Subject, 3, "summer")}, true, 1), "cy@x\n  #2 1\n");
    // Message tests the recipient node, that is the first message to the address.
    EXPECT_EQ(find({row(Topic::Message, 0, "no refund")}, false, 1), "di@x\n  #3 1\n");
}

// messageCacheLoads is unchanged after the filter change, so the shown result was filtered again
// without regenerating any message.
TEST_F(LogSearchTest, FiltersRefilterAShownResultWithoutTestingAgain) {
    find({row(Topic::Message, 0, "refund")});
    EXPECT_EQ(printed(model.tree()), "2026-03-14\n  ann@x 1\n  bo@x 2\n2026-03-15\n  ANN@x 1\n  di@x 1\n");
    const int loads = model.reader().messageCacheLoads();
    model.setShowFailed(false);
    EXPECT_EQ(printed(model.tree()), "2026-03-14\n  ann@x 1\n2026-03-15\n  ANN@x 1\n  di@x 1\n");
    EXPECT_EQ(model.reader().messageCacheLoads(), loads);

    // selectAll leaves the result, so the filters then apply to every row again.
    model.selectAll();
    EXPECT_FALSE(model.resultShown());
    model.setShowFailed(true);
    EXPECT_EQ(printed(model.tree()), "2026-03-14\n  ann@x 1\n  bo@x 2\n  cy@x 1\n2026-03-15\n  ANN@x 1\n  di@x 1\n");
}

// A refused search reports its message and leaves the shown tree and result as they were.
TEST_F(LogSearchTest, RefusedOrCancelledSearchesChangeNothing) {
    const std::string shown = find({row(Topic::Subject, 3, "summer")});
    EXPECT_EQ(model.search(std::vector<CriterionRow>{{true, -1, 0, "", ""}}, false, false, march15).message,
              "select a search topic for item 1");
    EXPECT_EQ(printed(model.tree()), shown);

    int calls = 0;
    // The progress callback returns false on its first call, which cancels the search before it
    // changes anything.
    const auto cancelled = model.search(std::vector<CriterionRow>{row(Topic::Recipient, 0, "@")}, false, false, march15,
                                        [&](std::size_t, std::size_t) { return ++calls < 1; });
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(printed(model.tree()), shown);
    EXPECT_TRUE(model.resultShown());

    // Leaving search mode drops the result. Failed rows, which find turned on, stay shown.
    model.setSearchMode(false);
    EXPECT_FALSE(model.resultShown());
    EXPECT_EQ(printed(model.tree()), "2026-03-14\n  ann@x 1\n  bo@x 2\n  cy@x 1\n2026-03-15\n  ANN@x 1\n  di@x 1\n");
}

// Results 1, 2, 0, 0 cover four of the five rows: Di has none and prints '-', and Ev's 0 carries
// an unknown mark. Status words match ignoring case, with comparison 0 meaning is and 1 is not.
// The found rows show even where the default filters hide them, but the test mailing's row does
// not.
TEST(LogStatusSearch, FindsSentFailedNotSentAndUnknownRowsWhateverTheFiltersHid) {
    ScratchDir dir;
    // Ann sent, Bo failed, Cy logged as not sent, Ev logged as not sent with its outcome unknown,
    // Di never reached; then a test mailing to Ann.
    MailingPlan run =
        mailing(dateTimeFromCivil(2026, 3, 14, 9, 0),
                {{"Ann", "ann@x"}, {"Bo", "bo@x"}, {"Cy", "cy@x"}, {"Ev", "ev@x"}, {"Di", "di@x"}}, {1, 2, 0, 0});
    run.unknown = {{3, "the program stopped while the server had the message"}};
    MailingPlan test = mailing(dateTimeFromCivil(2026, 3, 15, 9, 0), {{"Ann", "ann@x"}}, {2});
    test.test = true;
    const std::string path = writeLog(dir, "status.log", {run, test});
    struct Case {
        const char* name;
        int comparison;
        std::string value;
        int fileOpen;
        std::string tree;
    };
    // Not sent leaves out Ev, whose outcome is unknown, and is not unknown keeps every other row.
    const Case cases[] = {
        {"failed", 0, "failed", 0, "2026-03-14\n  bo@x 2\n"},
        {"not sent takes the rows never reached, not those that may have gone", 0, "Not Sent", 0,
         "2026-03-14\n  cy@x 0\n  di@x -\n"},
        {"sent", 0, "sent", 0, "2026-03-14\n  ann@x 1\n"},
        {"is not sent", 1, "sent", 0, "2026-03-14\n  bo@x 2\n  cy@x 0\n  ev@x 0 unknown\n  di@x -\n"},
        {"unknown", 0, "unknown", 0, "2026-03-14\n  ev@x 0 unknown\n"},
        {"is not unknown", 1, "Unknown", 0, "2026-03-14\n  ann@x 1\n  bo@x 2\n  cy@x 0\n  di@x -\n"},
        {"by recipient: the mailings of that status", 0, "failed", 1, "bo@x\n  #1 2\n"},
        {"by recipient: unknown", 0, "unknown", 1, "ev@x\n  #1 0 unknown\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app::Settings settings;
        settings.fileOpen = c.fileOpen;
        LogBrowserModel model;
        model.openLog(path, settings);
        model.setSearchMode(true);
        const auto out =
            model.search(std::vector<CriterionRow>{row(Topic::Status, c.comparison, c.value)}, false, false, march15);
        ASSERT_EQ(out.message, "");
        EXPECT_EQ(printed(model.tree()), c.tree);
    }
    // Test rows keep to their own filter; with it on, the failed test row shows as well.
    app::Settings settings;
    LogBrowserModel model;
    model.openLog(path, settings);
    model.setShowTest(true);
    model.setSearchMode(true);
    // After this search showFailed is on and showNotSelected off, so a failed search switches on
    // the failed filter alone.
    model.search(std::vector<CriterionRow>{row(Topic::Status, 0, "failed")}, false, false, march15);
    EXPECT_EQ(printed(model.tree()), "2026-03-14\n  bo@x 2\n2026-03-15\n  ann@x 2 test\n");
    EXPECT_TRUE(model.tree().filters().showFailed);
    EXPECT_FALSE(model.tree().filters().showNotSelected);
    // Rows whose outcome is unknown show whatever the filters: asking for them switches none on.
    model.setShowFailed(false);
    model.search(std::vector<CriterionRow>{row(Topic::Status, 0, "unknown")}, false, false, march15);
    EXPECT_EQ(printed(model.tree()), "2026-03-14\n  ev@x 0 unknown\n");
    EXPECT_FALSE(model.tree().filters().showFailed);
    EXPECT_FALSE(model.tree().filters().showNotSelected);

    // A status word outside the accepted five is refused with a message naming them.
    const CriteriaOutcome refused = criteriaFromRows(std::vector<CriterionRow>{row(Topic::Status, 0, "delivered")},
                                                     false, ViewMode::ByDate, march15);
    EXPECT_EQ(refused.message, "choose sent, failed, not sent, unknown or bounced for item 1");
}

// Bounced rows are the ones the bounce book beside the log names, each by its mailing's place
// and start time and its own place in the mailing; their status byte says failed.
TEST(LogStatusSearch, BouncedRowsAreTheOnesTheBounceBookNames) {
    ScratchDir dir;
    // Ann's message bounced after it was sent; Bo's failed at the server; Cy was sent; Ev was
    // never reached. The next day Ann was sent again and Di's message bounced.
    const MailingPlan first = mailing(dateTimeFromCivil(2026, 3, 14, 9, 0),
                                      {{"Ann", "ann@x"}, {"Bo", "bo@x"}, {"Cy", "cy@x"}, {"Ev", "ev@x"}}, {2, 2, 1});
    const MailingPlan second =
        mailing(dateTimeFromCivil(2026, 3, 15, 9, 0), {{"Ann", "ann@x"}, {"Di", "di@x"}}, {1, 2});
    const std::string path = writeLog(dir, "bounced.log", {first, second});
    std::vector<std::uint64_t> offsets;
    std::vector<double> starts;
    {
        log::TlogReader reader;
        reader.open(path);
        offsets = reader.recordOffsets();
        for (const std::uint64_t offset : offsets)
            starts.push_back(reader.mailingAt(offset).header.started);
    }
    ASSERT_EQ(offsets.size(), 2u);
    // Each mark gives the mailing's offset and start, the row's index in it, its address and two
    // reply texts.
    auto mark = [](std::uint64_t offset, double started, std::int32_t index, const char* address) {
        return log::BounceMark{offset, started, index, address, "5.1.1", "user unknown"};
    };
    log::BounceBook book;
    // Only the first two marks hold. The third's start is one off and the fourth's offset is 7
    // past a mailing, so Cy and the second Ann are not bounced.
    book.marks = {mark(offsets[0], starts[0], 0, "ann@x"), mark(offsets[1], starts[1], 1, "di@x"),
                  // A mailing that is no longer where the mark says, and a place that holds none.
                  mark(offsets[0], starts[0] + 1, 2, "cy@x"), mark(offsets[1] + 7, starts[1], 0, "ann@x")};
    {
        // The book goes at the path bounceBookPath derives from the log's, where the searches
        // below find it.
        std::ofstream out(log::bounceBookPath(path), std::ios::binary);
        out << log::formatBounceBook(book);
    }
    struct Case {
        const char* name;
        int comparison;
        std::string value;
        int fileOpen;
        std::string tree;
    };
    // Failed takes Ann's bounced row because its byte says failed. Not bounced shows Bo's failed
    // row and Ev's never-reached row, though the default filters hide them.
    const Case cases[] = {
        {"bounced", 0, "bounced", 0, "2026-03-14\n  ann@x 2\n2026-03-15\n  di@x 2\n"},
        {"failed takes the bounced rows too", 0, "failed", 0,
         "2026-03-14\n  ann@x 2\n  bo@x 2\n2026-03-15\n  di@x 2\n"},
        {"not bounced: every other row, failed and not sent ones shown", 1, "Bounced", 0,
         "2026-03-14\n  bo@x 2\n  cy@x 1\n  ev@x -\n2026-03-15\n  ann@x 1\n"},
        {"by recipient", 0, "bounced", 1, "ann@x\n  #1 2\ndi@x\n  #2 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app::Settings settings;
        settings.fileOpen = c.fileOpen;
        LogBrowserModel model;
        model.openLog(path, settings);
        model.setSearchMode(true);
        const auto out =
            model.search(std::vector<CriterionRow>{row(Topic::Status, c.comparison, c.value)}, false, false, march15);
        ASSERT_EQ(out.message, "");
        EXPECT_EQ(printed(model.tree()), c.tree);
    }
    // Without a book no row bounced.
    std::filesystem::remove(log::bounceBookPath(path));
    app::Settings settings;
    LogBrowserModel model;
    model.openLog(path, settings);
    model.setSearchMode(true);
    model.search(std::vector<CriterionRow>{row(Topic::Status, 0, "bounced")}, false, false, march15);
    EXPECT_EQ(printed(model.tree()), "");
}

// The message search in parts against regenerating every message and scanning it, on random
// templates whose tokens sit close together and random cells that hold pieces of the pattern.
// A mailing whose subject and template fill in each row: its rows are found by their own subject
// and message; the next mailing's subject is plain.
std::string mergedLog(const ScratchDir& dir) {
    MailingPlan invoices = mailing(dateTimeFromCivil(2026, 3, 14, 9, 0),
                                   {{"Ann", "ann@x", "17", "Acme"}, {"", "bo@x", "18", " "}}, {1, 1});
    invoices.headings = {"Name", "Mail", "Invoice", "Company"};
    invoices.subject = "Invoice {{Invoice}} for {{Name|you}}";
    invoices.templ = "Dear {{Name|customer}},\r\n{{#Company}}\r\nfor {{Company}}\r\n{{/Company}}\r\nBye";
    MailingPlan plain = mailing(dateTimeFromCivil(2026, 3, 15, 9, 0), {{"Cy", "cy@x"}}, {1});
    plain.subject = "Invoice 17 reminder";
    return writeLog(dir, "merged.log", {invoices, plain});
}

// Search mode is set once, and each search replaces the result of the one before.
TEST(LogSearchOfMergedRows, SubjectAndMessageAreEachRowsOwn) {
    ScratchDir dir;
    const std::string path = mergedLog(dir);
    app::Settings settings;
    LogBrowserModel model;
    model.openLog(path, settings);
    model.setSearchMode(true);
    struct Case {
        const char* name;
        CriterionRow row;
        std::string tree;
    };
    // Contains 17 finds Ann's filled subject and Cy's plain one, and Bo's subject is his own
    // Invoice 18 for you. The logged subject with its tokens matches no row. Ann's message carries
    // the section, so for Acme runs through CRLF into Bye, while Bo's and Cy's messages lack acme.
    const Case cases[] = {
        {"Subject contains", row(Topic::Subject, 0, "17"), "2026-03-14\n  ann@x 1\n2026-03-15\n  cy@x 1\n"},
        {"Subject is, with the fallback", row(Topic::Subject, 3, "invoice 18 for you"), "2026-03-14\n  bo@x 1\n"},
        {"Subject as logged is no row's", row(Topic::Subject, 0, "{{Invoice}}"), ""},
        {"Message with the fallback", row(Topic::Message, 1, "customer"), "2026-03-14\n  bo@x 1\n"},
        {"Message with the section", row(Topic::Message, 0, "for acme\r\nbye"), "2026-03-14\n  ann@x 1\n"},
        {"Message without the section", row(Topic::Message, 2, "acme"), "2026-03-14\n  bo@x 1\n2026-03-15\n  cy@x 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CriterionRow> rows{c.row};
        const auto out = model.search(rows, false, false, march15);
        EXPECT_EQ(out.message, "");
        EXPECT_EQ(printed(model.tree()), c.tree);
    }
}

// Searches every line of the log in parts and compares with the regenerated message, for each
// pattern with and without case, whole words and accents, looking over grids 16 and 32 bytes at a
// time; returns how many lines the look over whole grids settled.
std::size_t expectPartsAgree(const std::string& path, const std::vector<std::string>& patterns) {
    log::TlogReader reader;
    reader.open(path);
    std::size_t found = 0, checked = 0, screened = 0;
    for (const std::string& pattern : patterns)
        for (const bool caseSensitive : {false, true})
            for (const bool wholeWord : {false, true})
                for (const bool ignoreAccents : {false, true})
                    for (const bool wide : {false, true}) {
                        const SubstringFinder finder(pattern, caseSensitive, wholeWord, false, ignoreAccents);
                        MessageSearch parts(finder, wide);
                        for (const std::uint64_t offset : reader.recordOffsets()) {
                            const int lines = reader.mailingAt(offset).header.lineCount;
                            for (int line = 1; line < lines; ++line) {
                                const std::string message = reader.messageText(offset, line);
                                const bool expected = finder.found(message);
                                EXPECT_EQ(parts.found(reader, offset, line), expected)
                                    << "pattern \"" << pattern << "\" in \"" << message << "\", case " << caseSensitive
                                    << ", word " << wholeWord << ", accents ignored " << ignoreAccents << ", wide "
                                    << wide << ", template \"" << reader.messageCache().templateText << "\"";
                                // Stops at the first mismatch so that it is not repeated for every
                                // later line.
                                if (::testing::Test::HasFailure()) return screened;
                                found += expected ? 1 : 0;
                                ++checked;
                            }
                        }
                        // Most lines are judged in parts; the rest are regenerated.
                        EXPECT_LT(parts.regenerated(), reader.totalDataLines() / 2) << pattern;
                        screened += parts.screened();
                    }
    // The random texts hold the patterns often enough for both answers to be tested.
    EXPECT_GT(found, checked / 10);
    EXPECT_LT(found, checked * 9 / 10);
    return screened;
}

TEST(MessageSearchInParts, AgreesWithTheRegeneratedMessages) {
    ScratchDir dir;
    // A fixed seed keeps the random log the same on every run.
    std::mt19937 random(20261213);
    // Two letters outside ASCII in either code page the log may be in: é and É in UTF-8.
    const std::vector<std::string> bits = {"ab", "Ab",       "b",        "a", "aB", " ",  "",
                                           "x",  "\xc3\xa9", "\xc3\x89", "-", "ba", "A b"};
    // Joins from zero to maxBits random pieces, the empty piece included, so a text may be empty.
    auto text = [&](std::size_t maxBits) {
        std::string t;
        for (std::size_t n = random() % (maxBits + 1); n > 0; --n)
            t += bits[random() % bits.size()];
        return t;
    };
    std::vector<MailingPlan> mailings;
    for (int m = 0; m < 12; ++m) {
        MailingPlan plan;
        plan.started = dateTimeFromCivil(2026, 3, 1 + m, 9, 0);
        plan.headings = {"One", "Two", "Mail"};
        plan.addressColumn = 2;
        plan.templ = text(3);
        // Zero to five tokens follow, each trailed by text that is long one time in three, so the
        // tokens often sit close together.
        for (int token = random() % 6; token > 0; --token)
            plan.templ += std::string(random() % 2 ? "{{One}}" : "{{Two}}") + text(random() % 3 == 0 ? 12 : 2);
        for (int r = 0; r < 30; ++r) {
            std::vector<std::string> cells = {text(4), text(4), "p" + std::to_string(r) + "@x"};
            if (random() % 5 == 0) cells.resize(1 + random() % 2); // cells missing: the tokens stay empty
            plan.rows.push_back(std::move(cells));
        }
        mailings.push_back(std::move(plan));
    }
    // The é pattern is written as two literals because \xa9a would otherwise be read as one hex
    // escape.
    expectPartsAgree(writeLog(dir, "random.log", mailings), {"ab", "aba", "b a", "bab",
                                                             "\xc3\xa9"
                                                             "a",
                                                             "ab ab", "x-a", "ba\xc3\x89", "abababab"});
}

// Templates whose literals cannot start an occurrence: most lines are settled by one look over
// their mailing's grid, which must find every cell an occurrence starts in (holding the pattern,
// or ending with a beginning of it before a cell, a literal or the line's end), in the columns
// the template puts in and not in the others.
TEST(MessageSearchInParts, LooksOverWholeGridsAsTheRegeneratedMessagesWould) {
    // No literal holds an a or a b, and every pattern starts with one of them, so no occurrence
    // can begin in a literal.
    ScratchDir dir;
    std::mt19937 random(20261214);
    const std::vector<std::string> cellBits = {"ab", "AB", "b", "a", "aB", "x", "ba", "-", "", "bb", "y"};
    const std::vector<std::string> literals = {"", "", " ", ", ", "\r\n", "<", "> ", "yy"};
    auto cell = [&] {
        std::string t;
        for (std::size_t n = random() % 5; n > 0; --n)
            t += cellBits[random() % cellBits.size()];
        return t;
    };
    const std::vector<std::string> headings = {"A", "B", "C", "D", "E", "Mail"};
    std::vector<MailingPlan> mailings;
    for (int m = 0; m < 16; ++m) {
        MailingPlan plan;
        plan.started = dateTimeFromCivil(2026, 3, 1 + m, 9, 0);
        plan.headings = headings;
        plan.addressColumn = 5;
        // Tokens of some of the columns only, the others left for the look to pass over.
        for (int token = 1 + random() % 6; token > 0; --token)
            plan.templ += literals[random() % literals.size()] + "{{" + headings[random() % 4] + "}}";
        plan.templ += literals[random() % literals.size()];
        for (int r = 0; r < 40; ++r) {
            std::vector<std::string> cells = {cell(), cell(), cell(), cell(), cell(), "p" + std::to_string(r) + "@x"};
            // Rows 5, 18 and 31 get a non-ASCII suffix in one of A to D.
            if (r % 13 == 5) cells[random() % 4] += "\xc3\xa9"; // now and then a line that is not ASCII
            // One row in seven is cut to one to four cells, which leaves the later tokens empty.
            if (random() % 7 == 0) cells.resize(1 + random() % 4);
            plan.rows.push_back(std::move(cells));
        }
        mailings.push_back(std::move(plan));
    }
    const std::size_t screened =
        expectPartsAgree(writeLog(dir, "grids.log", mailings), {"ab", "aba", "bab", "b a", "b, a", "a-b", "bb", "abx"});
    // At least one line must have been settled by the look over whole grids.
    EXPECT_GT(screened, 0u);
}

TEST(MessageSearchInParts, MatchesAcrossCellsAndLiteralsWhereTokensRepeat) {
    struct Case {
        const char* templ;
        std::vector<std::string> cells; // A, B
        const char* pattern;
        bool wholeWord;
        bool found;
    };
    // Five sentences read See ZEB now. over and over. zeb no fails as a whole word because its
    // first occurrence ends inside now, and now. see zeb spans the joint between two sentences.
    const std::string sentence = "See {{A}} now. ";
    const std::string repeated = sentence + sentence + sentence + sentence + sentence;
    // {{A}}{{A}}{{A}} with ab reads ababab, which holds bab but not bb. ab{{A}}cd with X reads
    // abXcd, where bxc covers the whole cell. {{A}}s and {{A}} with cat reads cats and cat, whose
    // first cat is no whole word.
    const Case cases[] = {
        // In a short literal between two cells, neither of which comes near it.
        {"Hi {{A}} the cat {{B}}.", {"x", "y"}, "cat", false, true},
        {"Hi {{A}} the cat {{B}}.", {"x", "y"}, "cat", true, true},
        // Across the end of a cell and the literal after its second use only.
        {"Code {{A}}; again {{A}}!", {"12a", ""}, "a!", false, true},
        {"Code {{A}}; again {{A}}!", {"12a", ""}, "a?", false, false},
        // The same sentence five times: the first use decides, and each use would.
        {repeated.c_str(), {"ZEB", ""}, "zeb now", false, true},
        {repeated.c_str(), {"ZEB", ""}, "zeb no", true, false},
        {repeated.c_str(), {"ZEB", ""}, "now. see zeb", true, true},
        {repeated.c_str(), {"cat", ""}, "dog", false, false},
        // Over two cells and the literal between them, and over a whole short cell.
        {"{{A}} {{B}} and {{A}} {{B}}", {"fo", "ob"}, "o o", false, true},
        {"ab{{A}}cd, ab{{A}}cd", {"X", ""}, "bxc", false, true},
        // Uses joined with no literal between them.
        {"{{A}}{{A}}{{A}}", {"ab", ""}, "bab", false, true},
        {"{{A}}{{A}}{{A}}", {"ab", ""}, "bb", false, false},
        // Whole words: only the first occurrence is looked at, in a cell or across its edge.
        {"{{A}}s and {{A}}", {"cat", ""}, "cat", true, false},
        {"{{A}} and {{A}}s", {"cat", ""}, "cat", true, true},
        {"Dear {{A}}, welcome. Dear {{A}}, welcome.", {"Zebrafish Jones", ""}, "zebrafish", true, true},
        {"Dear {{A}}, welcome. Dear {{A}}, welcome.", {"Zebrafishes", ""}, "zebrafish", true, false},
    };
    ScratchDir dir;
    std::vector<MailingPlan> mailings;
    for (const Case& c : cases) {
        MailingPlan plan;
        plan.headings = {"A", "B", "Mail"};
        plan.addressColumn = 2;
        plan.templ = c.templ;
        plan.rows = {{c.cells[0], c.cells[1], "p@x"}};
        mailings.push_back(plan);
    }
    const std::string path = writeLog(dir, "straddle.log", mailings);
    log::TlogReader reader;
    reader.open(path);
    ASSERT_EQ(reader.recordOffsets().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.templ) + " / " + c.pattern + (c.wholeWord ? " (whole word)" : ""));
        // Case is ignored throughout; only the whole-word flag varies.
        const SubstringFinder finder(c.pattern, false, c.wholeWord);
        const std::uint64_t offset = reader.recordOffsets()[i];
        EXPECT_EQ(finder.found(reader.messageText(offset, 1)), c.found) << reader.messageText(offset, 1);
        MessageSearch parts(finder);
        EXPECT_EQ(parts.found(reader, offset, 1), c.found);
    }
}

} // namespace
} // namespace quillory::browser
