// The log search: rows to criteria, the comparisons, the marking walks and the result's visibility.
#include "tree_print.h"

#include "browser/log_browser.h"
#include "browser/log_search.h"
#include "text/code_page.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillory::browser {
namespace {

using log::dateTimeFromCivil;
using log::testing::MailingSpec;
using log::testing::ScratchDir;
using log::testing::writeLog;

constexpr int topicOf(Topic t) {
    return static_cast<int>(t);
}

CriterionRow row(Topic topic, int comparison, std::string text, std::string date = {}) {
    return {true, topicOf(topic), comparison, std::move(text), std::move(date)};
}

const double march15 = dateTimeFromCivil(2026, 3, 15, 10, 30);

TEST(SearchCriteria, RowsAreCheckedInOrderWithThePanelsMessages) {
    struct Case {
        const char* name;
        std::vector<CriterionRow> rows;
        std::string message;
    };
    const CriterionRow valid = row(Topic::Subject, 0, "news");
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
        const CriteriaOutcome out = criteriaFromRows(c.rows, false, ViewMode::ByDate, march15);
        EXPECT_EQ(out.message, c.message);
        EXPECT_TRUE(out.criteria.empty());
    }
}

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
            if (expected[i].nodeKind == 1) {
                EXPECT_EQ(out.criteria[i].date, expected[i].date) << i;
            }
            EXPECT_TRUE(out.criteria[i].caseSensitive);
        }
    }
}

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
        const auto at = std::find(dateComparisonCaptions.begin(), dateComparisonCaptions.end(), c.entry);
        ASSERT_NE(at, dateComparisonCaptions.end());
        EXPECT_EQ(dateFieldText(rangeStartDay(static_cast<int>(at - dateComparisonCaptions.begin()), c.now)), c.start);
    }
}

TEST(SearchFinder, FirstOccurrenceOnlyAndTheCodePagesFolding) {
    const quillory::text::ScopedCodePage page(quillory::text::CodePage::windows1252());
    struct Case {
        std::string pattern;
        std::string value;
        bool caseSensitive, wholeWord, found;
    };
    // Long values go through the scan that looks at 16 bytes at a time.
    const std::string pad(40, '.');
    const Case cases[] = {
        {"cat", "concat cat", false, true, false}, // only the first occurrence is examined
        {"cat", "cat, concat", false, true, true},
        {"cat", "cat", false, true, true},
        {"cat", "cat9", false, true, false},
        {"cat",
         "\xe9"
         "cat",
         false, true, true},                     // an accented letter is no ASCII letter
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

class LogSearchTest : public ::testing::Test {
protected:
    quillory::text::ScopedCodePage m_page{quillory::text::CodePage::windows1252()};
    void SetUp() override {
        // Day 1: two mailings; day 2: one mailing without subject, sent late in the day.
        MailingSpec spring = mailing(dateTimeFromCivil(2026, 3, 14, 9, 0), {{"Ann", "ann@x"}, {"Bo", "bo@x"}}, {1, 2});
        spring.subject = "Spring \xc9t\xe9";
        spring.templ = "Dear {{Name}}, about the refund";
        spring.attachments = {"C:\\d\\a.txt"};
        MailingSpec summer = mailing(dateTimeFromCivil(2026, 3, 14, 17, 0), {{"Cy", "cy@x"}}, {1});
        summer.subject = "Summer";
        summer.templ = "Hello {{Name}}";
        summer.attachments = {"C:\\d\\b.pdf", "C:\\d\\a.log"};
        MailingSpec late = mailing(dateTimeFromCivil(2026, 3, 15, 23, 59), {{"Ann", "ANN@x"}, {"Di", "di@x"}}, {1, 1});
        late.subject.clear();
        late.templ = "Hi {{Name}}, no refund";
        path = writeLog(dir, "search.log", {spring, summer, late});
    }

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

TEST_F(LogSearchTest, EachTopicComparesItsOwnValue) {
    struct Case {
        const char* name;
        CriterionRow row;
        std::string tree;
    };
    const Case cases[] = {
        {"Is upper-cases ASCII only", row(Topic::Subject, 3, "SPRING \xc9T\xc9"), ""},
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

TEST_F(LogSearchTest, AllExcludesUnderAFailingParentAndAnyIncludesParents) {
    // All: the date criterion fails on 14 March, whatever the subject says below it.
    EXPECT_EQ(find({row(Topic::Date, 2, "", "2026-03-15"), row(Topic::Subject, 2, "x")}),
              "2026-03-15\n  ANN@x 1\n  di@x 1\n");
    // Any: one matching message brings its date; the date's other leaves stay hidden.
    EXPECT_EQ(find({row(Topic::Subject, 3, "summer"), row(Topic::Recipient, 3, "di@x")}, true),
              "2026-03-14\n  cy@x 1\n2026-03-15\n  di@x 1\n");
    EXPECT_TRUE(model.anyMode());
    // Any: a matching date node includes everything beneath it.
    EXPECT_EQ(find({row(Topic::Date, 2, "", "2026-03-15"), row(Topic::Recipient, 3, "bo@x")}, true),
              "2026-03-14\n  bo@x 2\n2026-03-15\n  ANN@x 1\n  di@x 1\n");
}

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

TEST_F(LogSearchTest, FiltersRefilterAShownResultWithoutTestingAgain) {
    find({row(Topic::Message, 0, "refund")});
    EXPECT_EQ(printed(model.tree()), "2026-03-14\n  ann@x 1\n  bo@x 2\n2026-03-15\n  ANN@x 1\n  di@x 1\n");
    const int loads = model.reader().messageCacheLoads();
    model.setShowFailed(false);
    EXPECT_EQ(printed(model.tree()), "2026-03-14\n  ann@x 1\n2026-03-15\n  ANN@x 1\n  di@x 1\n");
    EXPECT_EQ(model.reader().messageCacheLoads(), loads);

    model.selectAll();
    EXPECT_FALSE(model.resultShown());
    model.setShowFailed(true);
    EXPECT_EQ(printed(model.tree()), "2026-03-14\n  ann@x 1\n  bo@x 2\n  cy@x 1\n2026-03-15\n  ANN@x 1\n  di@x 1\n");
}

TEST_F(LogSearchTest, RefusedOrCancelledSearchesChangeNothing) {
    const std::string shown = find({row(Topic::Subject, 3, "summer")});
    EXPECT_EQ(model.search(std::vector<CriterionRow>{{true, -1, 0, "", ""}}, false, false, march15).message,
              "select a search topic for item 1");
    EXPECT_EQ(printed(model.tree()), shown);

    int calls = 0;
    const auto cancelled = model.search(std::vector<CriterionRow>{row(Topic::Recipient, 0, "@")}, false, false, march15,
                                        [&](std::size_t, std::size_t) { return ++calls < 1; });
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(printed(model.tree()), shown);
    EXPECT_TRUE(model.resultShown());

    model.setSearchMode(false);
    EXPECT_FALSE(model.resultShown());
    EXPECT_EQ(printed(model.tree()), "2026-03-14\n  ann@x 1\n  bo@x 2\n  cy@x 1\n2026-03-15\n  ANN@x 1\n  di@x 1\n");
}

} // namespace
} // namespace quillory::browser
