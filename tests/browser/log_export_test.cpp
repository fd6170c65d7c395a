// SPDX-License-Identifier: GPL-3.0-or-later
// The shown rows of a log as CSV, and the addresses copied from a selection.
#include "tree_print.h"

#include "browser/log_browser.h"
#include "browser/log_export.h"

#include <gtest/gtest.h>

namespace quillory::browser {
namespace {

using log::dateTimeFromCivil;
using log::testing::MailingPlan;
using log::testing::ScratchDir;
using log::testing::writeLog;

// A live mailing with a sent, a failed, a not-sent row and one it stopped before; then a test
// mailing whose grid has other headings in another order.
std::string mixedLog(const ScratchDir& dir) {
    // Bob's row, index 1, gets the server reply that fills his Reply cell. Cid's name holds a
    // comma, so the CSV must quote it.
    MailingPlan live;
    live.started = dateTimeFromCivil(2026, 3, 14, 9, 30);
    live.headings = {"Name", "Mail", "City"};
    live.rows = {{"Ann", "ann@example.com", "Leeds"},
                 {"Bob", "bob@example.com", "Hull"},
                 {"Cid, Jr.", "cid@example.com", "York"},
                 {"Dan", "dan@example.com", "Bath"}};
    live.subject = "Spring news";
    live.results = {1, 2, 0};
    live.replies = {{1, "550 5.1.1 no such user"}};

    MailingPlan test;
    test.started = dateTimeFromCivil(2026, 3, 15, 10, 5);
    test.headings = {"Mail", "First name"};
    // Here the first heading is the address column, so the CSV puts its value under Address and
    // keeps only First name as a grid heading.
    test.addressColumn = 0;
    test.rows = {{"eve@example.com", "Eve"}};
    // The quotes in this subject must come out doubled inside a quoted CSV field.
    test.subject = "Say \"hi\"";
    test.results = {1};
    test.test = true;
    return writeLog(dir, "mixed.log", {live, test});
}

// {{Invoice}} takes each row's cell, and {{Name|you}} falls back to you when Name is empty, so
// Bo's subject reads Invoice 18 for you. The start is left as MailingPlan sets it, which the
// expected date shows as 2026-03-14 09:30.
TEST(ShownRowsCsv, ASubjectWithTokensIsEachRowsOwn) {
    ScratchDir dir;
    MailingPlan m;
    m.headings = {"Name", "Mail", "Invoice"};
    m.rows = {{"Ann", "ann@x", "17"}, {"", "bo@x", "18"}};
    m.subject = "Invoice {{Invoice}} for {{Name|you}}";
    m.results = {1, 1};
    const std::string path = writeLog(dir, "merged.log", {m});
    app::Settings settings;
    LogBrowserModel model;
    model.openLog(path, settings);
    // The heading line is Address, then the grid headings other than the address column, then the
    // fixed columns. Every line ends in CRLF.
    EXPECT_EQ(shownRowsCsv(model.tree(), model.reader()),
              "Address,Name,Invoice,Mailing date,Subject,Status,Reply\r\n"
              "ann@x,Ann,17,2026-03-14 09:30,Invoice 17 for Ann,sent,\r\n"
              "bo@x,,18,2026-03-14 09:30,Invoice 18 for you,sent,\r\n");
}

TEST(ShownRowsCsv, EveryShownRowWithItsCellsUnderTheirHeadingsItsStatusAndTheServersReply) {
    ScratchDir dir;
    const std::string path = mixedLog(dir);
    app::Settings settings;
    LogBrowserModel model;
    model.openLog(path, settings);
    // The sent row of the live mailing is all the default filters show.
    EXPECT_EQ(shownRowsCsv(model.tree(), model.reader()),
              "Address,Name,City,Mailing date,Subject,Status,Reply\r\n"
              "ann@example.com,Ann,Leeds,2026-03-14 09:30,Spring news,sent,\r\n");

    model.setShowFailed(true);
    model.setShowNotSelected(true);
    model.setShowTest(true);
    // With every filter on, the headings join both mailings' own, with First name from the test
    // mailing after City. Each row leaves empty the columns its mailing lacks, such as Ann's First
    // name and Eve's Name and City. Cid's logged 0 and Dan's missing result both read not sent.
    EXPECT_EQ(shownRowsCsv(model.tree(), model.reader()),
              "Address,Name,City,First name,Mailing date,Subject,Status,Reply\r\n"
              "ann@example.com,Ann,Leeds,,2026-03-14 09:30,Spring news,sent,\r\n"
              "bob@example.com,Bob,Hull,,2026-03-14 09:30,Spring news,failed,550 5.1.1 no such user\r\n"
              "cid@example.com,\"Cid, Jr.\",York,,2026-03-14 09:30,Spring news,not sent,\r\n"
              "dan@example.com,Dan,Bath,,2026-03-14 09:30,Spring news,not sent,\r\n"
              "eve@example.com,,,Eve,2026-03-15 10:05,\"Say \"\"hi\"\"\",sent (test),\r\n");

    // By recipient the rows come in address order; a search narrows them to what it shows.
    settings.fileOpen = 1;
    model.viewByRecipient(settings);
    model.setSortByRecipient(false);
    model.setSearchMode(true);
    const CriterionRow row{true, static_cast<int>(Topic::Recipient), 0, "b", ""};
    // An empty message means the criterion was accepted. The time passed serves as the present for
    // the search.
    ASSERT_EQ(model.search(std::span(&row, 1), false, false, dateTimeFromCivil(2026, 3, 20)).message, "");
    EXPECT_EQ(shownRowsCsv(model.tree(), model.reader()),
              "Address,Name,City,Mailing date,Subject,Status,Reply\r\n"
              "bob@example.com,Bob,Hull,2026-03-14 09:30,Spring news,failed,550 5.1.1 no such user\r\n");
}

// Ann's byte says not sent, but the unknown mark on row 0 makes her status unknown. Its reason
// goes in her Reply cell, and she stays shown under the default filters.
TEST(ShownRowsCsv, ARowWhoseOutcomeIsUnknownSaysSoAndWhyAndShowsWithoutAFilter) {
    ScratchDir dir;
    MailingPlan run;
    run.started = dateTimeFromCivil(2026, 3, 14, 9, 30);
    run.rows = {{"Ann", "ann@example.com"}, {"Bob", "bob@example.com"}, {"Cid", "cid@example.com"}};
    run.subject = "News";
    run.results = {0, 1, 0};
    run.unknown = {{0, "no reply to the end of the message: it may have been delivered"}};
    app::Settings settings;
    LogBrowserModel model;
    model.openLog(writeLog(dir, "unknown.log", {run}), settings);
    // Cid was never handed over: the "not sent" filter hides him, nothing hides Ann.
    EXPECT_EQ(shownRowsCsv(model.tree(), model.reader()),
              "Address,Name,Mailing date,Subject,Status,Reply\r\n"
              "ann@example.com,Ann,2026-03-14 09:30,News,unknown,"
              "no reply to the end of the message: it may have been delivered\r\n"
              "bob@example.com,Bob,2026-03-14 09:30,News,sent,\r\n");
    model.setShowNotSelected(true);
    // Searching with the leading CRLF makes the match a whole line of its own.
    EXPECT_NE(
        shownRowsCsv(model.tree(), model.reader()).find("\r\ncid@example.com,Cid,2026-03-14 09:30,News,not sent,\r\n"),
        std::string::npos);
}

// With no log open there are no grid headings, only the fixed columns.
TEST(ShownRowsCsv, AnEmptyTreeGivesTheHeadingLineAlone) {
    const LogTree empty;
    log::TlogReader reader;
    EXPECT_EQ(shownRowsCsv(empty, reader), "Address,Mailing date,Subject,Status,Reply\r\n");
}

TEST(CopiedAddresses, SelectedRowsGiveTheirAddressesOnceEachInTheOrderSelected) {
    ScratchDir dir;
    const std::string path = mixedLog(dir);
    app::Settings settings;
    LogBrowserModel model;
    // The filters are set before opening, so the tree starts with failed, not sent and test rows
    // all shown. The printed tree gives each leaf's status byte, with '-' for the row never
    // reached.
    model.tree().setFilters({true, true, true});
    model.openLog(path, settings);
    const LogTree& tree = model.tree();
    ASSERT_EQ(printed(tree), "2026-03-14\n"
                             "  ann@example.com 1\n"
                             "  bob@example.com 2\n"
                             "  cid@example.com 0\n"
                             "  dan@example.com -\n"
                             "2026-03-15\n"
                             "  eve@example.com 1 test\n");
    // Leaves as picked; a date row stands for its shown leaves; a repeat is left out.
    EXPECT_EQ(addressesOf(tree, {{0, 2}, {0, 1}, {1, -1}, {0, 2}}),
              "cid@example.com\r\nbob@example.com\r\neve@example.com");
    EXPECT_EQ(addressesOf(tree, {{0, -1}}), "ann@example.com\r\nbob@example.com\r\ncid@example.com\r\ndan@example.com");

    settings.fileOpen = 1;
    model.viewByRecipient(settings);
    // By recipient the top rows are the five addresses in order, so {4,-1} is Eve. {0,0} gives Ann
    // through her mailing row, and {0,-1} repeats her.
    EXPECT_EQ(addressesOf(tree, {{4, -1}, {0, 0}, {0, -1}}), "eve@example.com\r\nann@example.com");
    // An empty selection gives an empty string.
    EXPECT_EQ(addressesOf(tree, {}), "");
}

} // namespace
} // namespace quillory::browser
