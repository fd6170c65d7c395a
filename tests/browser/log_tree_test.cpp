// SPDX-License-Identifier: GPL-3.0-or-later
// The log tree and the browser's open rules, compared as printed trees.
#include "tree_print.h"

#include "app/settings_file.h"
#include "browser/log_browser.h"
#include "browser/log_search.h"
#include "browser/log_tree.h"
#include "session/job_session.h"
#include "text/error.h"
#include "text/file_io.h"

#include <gtest/gtest.h>

namespace quillory::browser {
namespace {

using log::dateTimeFromCivil;
using log::testing::MailingPlan;
using log::testing::ScratchDir;
using log::testing::writeLog;

// Fixed times for the mailings. Tests add fractions of a day to them, so march14 + 0.25 and
// march14 + 0.5 still print as 2026-03-14, while march15 + 1 prints as 2026-03-16.
const double march14 = dateTimeFromCivil(2026, 3, 14, 9, 0);
const double march15 = dateTimeFromCivil(2026, 3, 15, 16, 45);

// Each test gets its own scratch directory, settings and model. open() writes a log there and
// loads it into the model, leaving the result in outcome for the test to check.
class LogTreeTest : public ::testing::Test {
protected:
    // Writes the view and the expansion level into settings before openLog reads them. In these
    // tests fileOpen 0 gives the by-date tree and 1 the by-recipient tree. The counter names the
    // files t1.log, t2.log and so on, so a second call in one test never writes over a log already
    // opened. The path is returned for tests that compare it with the settings or read the file's
    // bytes.
    std::string open(const std::vector<MailingPlan>& mailings, int fileOpen = 0, int level = 2) {
        settings.fileOpen = fileOpen;
        settings.fileOpenLevel = level;
        const std::string path = writeLog(dir, "t" + std::to_string(++logs) + ".log", mailings);
        outcome = model.openLog(path, settings);
        return path;
    }
    ScratchDir dir;
    app::Settings settings;
    LogBrowserModel model;
    OpenOutcome outcome;
    // Number of logs open() has written in this test.
    int logs = 0;
};

TEST_F(LogTreeTest, ByDateGroupsConsecutiveMailingsOfADay) {
    // Row 3 of the third mailing has no address cell: no node.
    open({mailing(march14, {{"Zoe", "zoe@x"}, {"Al", "al@x"}}, {1, 1}), mailing(march14 + 0.25, {{"Bo", "bo@x"}}, {1}),
          mailing(march15, {{"Cy", "cy@x"}, {"Di", "Di@x"}}, {1, 1}), mailing(march14 + 0.5, {{"Ed", "ed@x"}}, {1})});
    // By date, only neighbouring mailings of one day share a node. The fourth mailing falls on 14
    // March again but follows a 15 March mailing, so it starts a third date node. Each leaf prints
    // its address and its row's status.
    EXPECT_EQ(printed(model.tree()), "2026-03-14\n"
                                     "  zoe@x 1\n"
                                     "  al@x 1\n"
                                     "  bo@x 1\n"
                                     "2026-03-15\n"
                                     "  cy@x 1\n"
                                     "  Di@x 1\n"
                                     "2026-03-14\n"
                                     "  ed@x 1\n");
    const LogTree& tree = model.tree();
    EXPECT_EQ(tree.viewMode(), ViewMode::ByDate);
    // Six rows, all with status 1, counted as sent.
    EXPECT_EQ(tree.counters(), (Counters{6, 0, 0, 0}));
    // A date node carries the 1-based number of the mailing that starts its group, so the second
    // group starts with mailing 3. It also carries lineIndex -1, since it stands for no row.
    const TlogNodeRec& date = tree.topNode(1);
    EXPECT_EQ(date.kind, NodeKind::Date);
    EXPECT_EQ(date.mailingNumber, 3);
    EXPECT_EQ(date.lineIndex, -1);
    // leafNode(1, 1) is the second leaf of the second date group, Di. lineIndex counts rows from
    // 1, so her second row gives 2.
    const TlogNodeRec& di = tree.leafNode(1, 1);
    // Four recipient nodes were built before it.
    EXPECT_EQ(&di - tree.leaves().data(), 4);
    EXPECT_EQ(di.lineIndex, 2);
    // The node's mailing offset and line offset let the reader fetch the address as written in the
    // file, with its case kept.
    EXPECT_EQ(model.reader().recipientAddress(tree.mailingOffset(di), di.lineOffset), "Di@x");

    // Sorted by address ignoring case, then back to the order of the log.
    model.setSortByRecipient(true);
    // Only leaves move: each date group sorts on its own, and the two 14 March groups stay apart
    // in log order.
    EXPECT_EQ(printed(model.tree()),
              "2026-03-14\n  al@x 1\n  bo@x 1\n  zoe@x 1\n2026-03-15\n  cy@x 1\n  Di@x 1\n2026-03-14\n  ed@x 1\n");
    model.setSortByRecipient(false);
    EXPECT_EQ(printed(model.tree()),
              "2026-03-14\n  zoe@x 1\n  al@x 1\n  bo@x 1\n2026-03-15\n  cy@x 1\n  Di@x 1\n2026-03-14\n  ed@x 1\n");
}

// By recipient, the top level holds one node per address and keeps the spelling met first, so
// "Bo@X" from mailing 1 absorbs "bo@x" from mailing 2. Each leaf is a row that used the address,
// printed as mailing number and status.
TEST_F(LogTreeTest, ByRecipientHasOneNodePerAddressIgnoringCase) {
    MailingPlan first = mailing(march14, {{"Bo", "Bo@X"}, {"Al", "al@x"}}, {1, 2});
    MailingPlan second = mailing(march15, {{"Bo", "bo@x"}, {"Cy", "cy@x"}}, {1, 1});
    // An empty subject shows on the leaf as noSubject 1, checked below on Bo's second leaf.
    second.subject.clear();
    open({first, second}, 1);
    // Al's status 2 is hidden by default as failed; showing failed rows keeps him in the tree.
    model.setShowFailed(true);
    EXPECT_EQ(printed(model.tree()), "al@x\n"
                                     "  #1 2\n"
                                     "Bo@X\n"
                                     "  #1 1\n"
                                     "  #2 1\n"
                                     "cy@x\n"
                                     "  #2 1\n");
    const LogTree& tree = model.tree();
    EXPECT_EQ(tree.heading(), "Recipient - Subject");
    // The recipient node points at the first row where the address appeared: mailing 1, row 1.
    const TlogNodeRec& bo = tree.topNode(1);
    EXPECT_EQ(bo.kind, NodeKind::Recipient);
    EXPECT_EQ(bo.mailingNumber, 1);
    EXPECT_EQ(bo.lineIndex, 1);
    EXPECT_EQ(tree.leafNode(1, 1).kind, NodeKind::Mailing);
    EXPECT_EQ(tree.leafNode(1, 1).noSubject, 1);
    EXPECT_EQ(tree.leafNode(1, 0).noSubject, 0);
    EXPECT_EQ(tree.findRecipient("BO@x"), std::optional<std::size_t>(1)); // the top level is in address order
    EXPECT_EQ(tree.findRecipient("nobody@x"), std::nullopt);

    // Switching views rebuilds and expands to the open level.
    settings.fileOpenLevel = 1;
    // With the open level at 1, only the date nodes are expanded, so the heading names just that
    // level and the two dates are the top rows.
    model.viewByDate(settings);
    EXPECT_EQ(model.tree().viewMode(), ViewMode::ByDate);
    EXPECT_EQ(model.tree().heading(), "Date");
    EXPECT_EQ(model.tree().topRowCount(), 2u);
}

// The Cc and Bcc cells use address-list syntax: a quoted display name containing a comma, an
// address in angle brackets, a trailing comment in parentheses, and a named group closed by a
// semicolon. Each yields its bare address.
TEST_F(LogTreeTest, ByRecipientListsEachCcAndBccRecipientWithTheRowsMailing) {
    MailingPlan first = mailing(march14,
                                {{"Bo", "bo@x", "\"Lee, Kim\" <kim@x>, Bo@x", "audit@x (books)"},
                                 {"Al", "al@x", "", "Books: audit@x, KIM@x;"}},
                                {1, 2});
    // ccColumn and bccColumn count cells from 0 in the row, matching the Copy and Hidden headings.
    first.headings = {"Name", "Mail", "Copy", "Hidden"};
    first.ccColumn = 2;
    first.bccColumn = 3;
    MailingPlan second = mailing(march15, {{"Kim", "kim@x"}}, {1});
    open({first, second}, 1);
    model.setShowFailed(true);
    // Once per row: Bo's own address in his Cc cell adds nothing, Kim named in both cells of a row
    // is listed once.
    EXPECT_EQ(printed(model.tree()), "al@x\n"
                                     "  #1 2\n"
                                     "audit@x\n"
                                     "  #1 1 copy\n"
                                     "  #1 2 copy\n"
                                     "bo@x\n"
                                     "  #1 1\n"
                                     "kim@x\n"
                                     "  #1 1 copy\n"
                                     "  #1 2 copy\n"
                                     "  #2 1\n");
    // A copy's leaf reads the row's message, which is what that recipient got.
    const LogTree& tree = model.tree();
    // audit@x first appears in Bo's Bcc cell, so its top node points at mailing 1, row 1. Its
    // second leaf points at Al's row 2 and carries that row's status 2.
    const TlogNodeRec& audit = tree.topNode(1);
    EXPECT_EQ(audit.mailingNumber, 1);
    EXPECT_EQ(audit.lineIndex, 1);
    EXPECT_EQ(tree.leafNode(1, 1).lineIndex, 2);
    // The counts stay those of the rows.
    EXPECT_EQ(tree.counters(), (Counters{.sent = 2, .failed = 1}));

    // By date, a row stays one recipient.
    model.viewByDate(settings);
    // By date, each leaf is a row's main address; Cc and Bcc addresses do not appear.
    EXPECT_EQ(printed(model.tree()), "2026-03-14\n"
                                     "  bo@x 1\n"
                                     "  al@x 2\n"
                                     "2026-03-15\n"
                                     "  kim@x 1\n");
}

// A mailing whose log names Cc and Bcc columns sets the job's columns on paste, shifted by the
// job's first data column. The second mailing has the same headings but no such columns, so
// pasting it sets both to -1.
TEST_F(LogTreeTest, PastingAWholeMailingBackRestoresItsCcAndBccColumnsAndNothingElseLeavesThem) {
    MailingPlan logged = mailing(march14, {{"Ann", "ann@x", "kim@x", "audit@x"}}, {1});
    logged.headings = {"Name", "Mail", "Copy", "Hidden"};
    logged.ccColumn = 2;
    logged.bccColumn = 3;
    MailingPlan plain = mailing(march15, {{"Bob", "bob@x", "lee@x", ""}}, {1});
    plain.headings = logged.headings;
    open({logged, plain});
    // Both choices that bring back the grid are checked the same way. The callback given to
    // pasteBack returns true for any string.
    for (const PasteChoice choice : {PasteChoice::All, PasteChoice::UnsentRows}) {
        // The choice is traced as its integer value, so a failure shows which pass it came from.
        SCOPED_TRACE(static_cast<int>(choice));
        app::Job job;
        pasteBack(choice, model.reader(), 1, job, [](const std::string&) { return true; });
        EXPECT_EQ(job.ccCol, job.firstDataCol + 2);
        EXPECT_EQ(job.bccCol, job.firstDataCol + 3);
        // A mailing that had none clears what the job had.
        pasteBack(choice, model.reader(), 2, job, [](const std::string&) { return true; });
        EXPECT_EQ(job.ccCol, -1);
        EXPECT_EQ(job.bccCol, -1);
    }
}

// Nodes keep their addresses behind a length of one byte up to 254 and of five bytes beyond.
TEST_F(LogTreeTest, AddressesOfEveryLengthComeBackWhole) {
    // Lengths of 254, 255 and 300 bytes sit on each side of the one-byte length limit. The empty
    // address of row D is kept too and gets its own node.
    const std::string a254 = std::string(250, 'a') + "@x.o", a255 = std::string(251, 'b') + "@x.o",
                      a300 = std::string(296, 'c') + "@x.o";
    open({mailing(march14, {{"A", a254}, {"B", a255}, {"C", a300}, {"D", ""}}, {1, 1, 1, 1}),
          mailing(march15, {{"C", a300}}, {1})},
         1);
    const LogTree& tree = model.tree();
    // There are four top nodes: the empty address sorts first, then the a, b and c addresses.
    // a300, used in both mailings, has two leaves.
    ASSERT_EQ(tree.topRowCount(), 4u);
    EXPECT_EQ(tree.topNode(0).address(), "");
    EXPECT_EQ(tree.topNode(1).address(), a254);
    EXPECT_EQ(tree.topNode(2).address(), a255);
    EXPECT_EQ(tree.topNode(3).address(), a300);
    EXPECT_EQ(tree.leafRowCount(3), 2u);
    // The 255-byte address is found again by its full text.
    EXPECT_EQ(tree.findRecipient(a255), std::optional<std::size_t>(2));
    model.viewByDate(settings);
    // In the date view, C's row is the third leaf of the first day and reads back whole.
    EXPECT_EQ(model.tree().leafNode(0, 2).address(), a300);
}

// Addresses are grouped eight bytes at a time: case is ignored in every byte of a long address,
// and only ASCII letters fold, so neighbours of the letters and bytes of other scripts do not.
TEST_F(LogTreeTest, LongAddressesGroupIgnoringAsciiCaseOnly) {
    // mixed and lower differ only in ASCII case and run to 46 bytes, past several eight-byte
    // groups, so they must share a node.
    const std::string mixed = "Anna.Maria.Kowalska-Nowak@Przyklad.Example.ORG";
    const std::string lower = "anna.maria.kowalska-nowak@przyklad.example.org";
    // '{' and '}' differ from '[' and ']' by the same 0x20 bit that separates ASCII upper and
    // lower case. A fold that flipped that bit in every byte would wrongly merge these two
    // addresses.
    const std::string braces = "list{2026}.members@example.org", brackets = "list[2026].members@example.org";
    // These begin with bytes above ASCII whose second byte differs by that same 0x20, and they
    // must also stay apart.
    const std::string umlautSmall = "\xC3\xA4nne.kowalska@example.org", umlautCapital = "\xC3\x84nne.kowalska@example.org";
    open({mailing(march14, {{"A", mixed}, {"B", braces}, {"C", umlautSmall}}, {1, 1, 1}),
          mailing(march15, {{"A", lower}, {"B", brackets}, {"C", umlautCapital}}, {1, 1, 1})},
         1);
    const LogTree& tree = model.tree();
    // Five top nodes: the two Anna spellings make one, and the other four addresses make one each.
    ASSERT_EQ(tree.topRowCount(), 5u);
    // An all-capital search finds the node, which keeps the spelling seen first.
    const std::optional<std::size_t> anna = tree.findRecipient("ANNA.MARIA.KOWALSKA-NOWAK@PRZYKLAD.EXAMPLE.ORG");
    ASSERT_TRUE(anna.has_value());
    EXPECT_EQ(tree.topNode(*anna).address(), mixed);
    EXPECT_EQ(tree.leafRowCount(*anna), 2u);
    for (const std::string& apart : {braces, brackets, umlautSmall, umlautCapital}) {
        const std::optional<std::size_t> top = tree.findRecipient(apart);
        ASSERT_TRUE(top.has_value()) << apart;
        EXPECT_EQ(tree.topNode(*top).address(), apart);
        EXPECT_EQ(tree.leafRowCount(*top), 1u) << apart;
    }
}

// By default, failed, not-selected and test rows are hidden, and a date node whose leaves are all
// hidden is hidden too. Here the 14 March group of two failed rows and the 16 March test run
// vanish, leaving Cy, and Di, whose status 7 is not hidden.
TEST_F(LogTreeTest, FiltersHideLeavesAndTheirEmptyParents) {
    // march15 + 1 puts the test run on 16 March, a date of its own.
    MailingPlan testRun = mailing(march15 + 1, {{"Te", "te@x"}}, {1});
    testRun.test = true;
    // The third row was never reached: no status byte, shown as not selected.
    open({mailing(march14, {{"Al", "al@x"}, {"Bo", "bo@x"}}, {2, 2}),
          mailing(march15, {{"Cy", "cy@x"}, {"Di", "di@x"}, {"Ed", "ed@x"}}, {1, 7}), testRun});
    // Some rows stay visible, so opening switches on no filter.
    EXPECT_EQ(outcome.switchedOn, FilterSwitch::None);
    // Hidden rows are still counted: two failed, Ed not selected, and the test row.
    EXPECT_EQ(model.tree().counters(), (Counters{1, 2, 1, 1}));
    EXPECT_EQ(printed(model.tree()), "2026-03-15\n  cy@x 1\n  di@x 7\n");

    // With all three filters on, Ed prints "-" for his missing status and the test row is tagged
    // "test".
    model.setShowFailed(true);
    model.setShowNotSelected(true);
    model.setShowTest(true);
    EXPECT_EQ(printed(model.tree()), "2026-03-14\n  al@x 2\n  bo@x 2\n"
                                     "2026-03-15\n  cy@x 1\n  di@x 7\n  ed@x -\n"
                                     "2026-03-16\n  te@x 1 test\n");
}

TEST_F(LogTreeTest, ARowWhoseOutcomeIsUnknownIsNeitherNotSentNorHiddenWithThem) {
    // Bo's message went out whole without an answer; Cy was never handed over.
    MailingPlan run = mailing(march14, {{"Al", "al@x"}, {"Bo", "bo@x"}, {"Cy", "cy@x"}}, {1, 0, 0});
    // unknown keys rows from 0, so 1 is Bo's row; the text is the reason recorded for it.
    run.unknown = {{1, "no reply to the end of the message: it may have been delivered"}};
    for (const int fileOpen : {0, 1}) {
        SCOPED_TRACE(fileOpen);
        open({run}, fileOpen);
        // Al counts as sent, while Bo and Cy each count once and not in the same group. The
        // unknown row is visible by default, but Cy appears only when not-selected rows are shown.
        EXPECT_EQ(model.tree().counters(), (Counters{1, 0, 1, 0, 1}));
        EXPECT_EQ(printed(model.tree()),
                  fileOpen == 0 ? "2026-03-14\n  al@x 1\n  bo@x 0 unknown\n" : "al@x\n  #1 1\nbo@x\n  #1 0 unknown\n");
        model.setShowNotSelected(true);
        EXPECT_EQ(printed(model.tree()), fileOpen == 0 ? "2026-03-14\n  al@x 1\n  bo@x 0 unknown\n  cy@x 0\n"
                                                       : "al@x\n  #1 1\nbo@x\n  #1 0 unknown\ncy@x\n  #1 0\n");
        // Restores the filter so both passes start from the same filter state.
        model.setShowNotSelected(false);
    }
}

TEST_F(LogTreeTest, OpeningSwitchesOnTheFilterOfTheLargestHiddenGroup) {
    MailingPlan tests = mailing(march14, {{"A", "a@x"}, {"B", "b@x"}, {"C", "c@x"}}, {1, 1, 1});
    tests.test = true;
    struct Case {
        const char* name;
        std::vector<MailingPlan> mailings;
        FilterSwitch expected;
        std::string tree;
    };
    // In each case the default filters would hide every row. Opening switches on the filter of the
    // largest hidden group, and the tree then shows that group only. In the second case A failed
    // while B and C were never reached, so not-selected rows come on and A stays hidden; in the
    // third, three test rows outnumber one failed row.
    const Case cases[] = {
        {"all failed",
         {mailing(march14, {{"A", "a@x"}, {"B", "b@x"}}, {2, 2})},
         FilterSwitch::Failed,
         "2026-03-14\n  a@x 2\n  b@x 2\n"},
        {"more not selected than failed",
         {mailing(march14, {{"A", "a@x"}, {"B", "b@x"}, {"C", "c@x"}}, {2})},
         FilterSwitch::NotSelected,
         "2026-03-14\n  b@x -\n  c@x -\n"},
        {"mostly test",
         {tests, mailing(march14, {{"D", "d@x"}}, {2})},
         FilterSwitch::Test,
         "2026-03-14\n  a@x 1 test\n  b@x 1 test\n  c@x 1 test\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model per case keeps a filter switched on in one case from carrying into the
        // next.
        LogBrowserModel fresh;
        // Level 2 opens the date groups, so the printed tree lists the leaves.
        settings.fileOpenLevel = 2;
        const std::string path = writeLog(dir, std::string(c.name) + ".log", c.mailings);
        EXPECT_EQ(fresh.openLog(path, settings).switchedOn, c.expected);
        EXPECT_EQ(printed(fresh.tree()), c.tree);
    }
}

TEST_F(LogTreeTest, WorkForAnotherThreadCancelsOrLeavesTheShownTreeAsItWas) {
    open({mailing(march14, {{"Zoe", "zoe@x"}, {"Al", "al@x"}}, {1, 2}), mailing(march15, {{"Bo", "bo@x"}}, {1})});
    const std::string byDate = "2026-03-14\n  zoe@x 1\n2026-03-15\n  bo@x 1\n";
    ASSERT_EQ(printed(model.tree()), byDate);
    // A progress callback that returns false asks the work to stop.
    const WorkProgress cancel = [](std::size_t, std::size_t) { return false; };
    // Cancelled builds, sorts and searches hand back nothing; the shown tree is untouched.
    EXPECT_FALSE(model.buildView(ViewMode::ByRecipient, model.tree().filters(), false, cancel));
    EXPECT_FALSE(model.tree().addressOrder(cancel));
    // One enabled criterion matches recipients by the text "o". The search must be able to run, so
    // that cancelling the search itself is what gets checked.
    const std::vector<CriterionRow> rows = {{true, static_cast<int>(Topic::Recipient), 0, "o", ""}};
    const auto search = model.prepareSearch(rows, false, false, march15);
    ASSERT_TRUE(search.runs);
    EXPECT_FALSE(searchMarks(model.tree(), model.reader(), search.criteria, false, cancel));
    LogTree fresh;
    // A tree built from scratch and cancelled stays empty, with no view mode.
    EXPECT_FALSE(fresh.buildByDate(model.reader(), cancel));
    EXPECT_EQ(fresh.viewMode(), ViewMode::None);
    EXPECT_EQ(printed(model.tree()), byDate);

    // A copy keeps its nodes and addresses whatever becomes of the tree it was copied from.
    const LogTree copy = model.tree();
    model.setShowFailed(true);
    EXPECT_EQ(printed(copy), byDate);
    // The order and the marks found on the copy show on the tree as if found there.
    model.setSortByRecipient(true, *copy.addressOrder());
    EXPECT_EQ(printed(model.tree()), "2026-03-14\n  al@x 2\n  zoe@x 1\n2026-03-15\n  bo@x 1\n");
    // Marks from the copy keep Zoe and Bo, whose addresses contain "o", and drop Al.
    model.showSearch(search, *searchMarks(copy, model.reader(), search.criteria, false));
    EXPECT_EQ(printed(model.tree()), "2026-03-14\n  zoe@x 1\n2026-03-15\n  bo@x 1\n");
    // A tree built for another view takes the filters chosen since it was asked for.
    auto byRecipient = model.buildView(ViewMode::ByRecipient, Filters{}, true);
    ASSERT_TRUE(byRecipient);
    // showView applies the failed rows shown since, so Al's failed row appears even though the
    // tree was asked for with default filters.
    model.showView(std::move(*byRecipient), settings);
    EXPECT_EQ(printed(model.tree()), "al@x\n  #1 2\nbo@x\n  #2 1\nzoe@x\n  #1 1\n");
    // Closing the log leaves the copy still printable.
    model.closeLog();
    EXPECT_EQ(printed(copy), byDate);
}

TEST_F(LogTreeTest, ExpansionLevelsAndHeading) {
    // Level 3 is asked for on a tree of two levels; the pressed level comes out as 2, with both
    // dates open.
    open({mailing(march14, {{"A", "a@x"}}, {1}), mailing(march15, {{"B", "b@x"}}, {1})}, 0, 3);
    LogTree& tree = model.tree();
    EXPECT_EQ(tree.pressedLevel(), 2);
    EXPECT_TRUE(tree.isExpanded(0) && tree.isExpanded(1));

    // Collapsing to level 1 leaves only dates, so the heading names one level.
    tree.expandToLevel(1);
    EXPECT_EQ(tree.heading(), "Date");
    // Expanding one node by hand matches no level, so the pressed level drops to 0 and the heading
    // gains the level now visible.
    tree.setExpandedByUser(1, true);
    EXPECT_EQ(tree.pressedLevel(), 0);
    EXPECT_EQ(tree.heading(), "Date - Recipient");
    tree.setExpandedByUser(1, false);
    EXPECT_EQ(tree.heading(), "Date");
}

TEST_F(LogTreeTest, OpenRecordsTheLogAndEmptyLogsBuildNothing) {
    // Opening a log with mailings records it as the last log.
    const std::string first = open({mailing(march14, {{"A", "a@x"}}, {1})});
    EXPECT_TRUE(outcome.hasMailings);
    EXPECT_EQ(settings.lastLogFile, first);

    app::Settings empty;
    log::testing::RecordingObserver observer;
    // The empty log is written with its own settings and a clock fixed at march14, so it holds a
    // file header and no mailing.
    log::TlogWriter writer(session::savedLogHooks(empty), observer, [] { return march14; });
    const std::string emptyPath = dir.path("empty.log");
    writer.createLogFile(emptyPath);
    // An empty log builds no tree and does not replace the last log, but it goes at the front of
    // the viewed list, ahead of the earlier log.
    outcome = model.openLog(emptyPath, settings);
    EXPECT_FALSE(outcome.hasMailings);
    EXPECT_EQ(model.tree().viewMode(), ViewMode::None);
    EXPECT_EQ(model.tree().topRowCount(), 0u);
    EXPECT_EQ(settings.lastLogFile, first);
    EXPECT_EQ(settings.viewedLogFiles, (std::vector<std::string>{emptyPath, first}));
}

// Viewing an old log between two runs must not move the logging: the next mailing still goes
// to the current log, and View Log's "last log" is the one viewed.
TEST_F(LogTreeTest, ViewingALogAcrossARestartLeavesTheCurrentLog) {
    const std::string current = writeLog(dir, "current.log", {mailing(march14, {{"A", "a@x"}}, {1})});
    const std::string old = writeLog(dir, "old.log", {mailing(march14, {{"B", "b@x"}}, {1})});
    // Settings loading learns whether a path exists through this callback, here the real file
    // check.
    const app::FileExists exists = [](const std::string& p) { return text::fileExists(p); };

    app::Settings first;
    app::Job job;
    // A "last log" key in the [LOG] section loads as the current log, the one mailings are written
    // to.
    app::loadSettingsText("[LOG]\nlast log=" + current + "\n", first, job, dir.path(""), exists);
    ASSERT_EQ(first.currentLogFile, current);
    // Viewing the old log changes lastLogFile only.
    model.openLog(old, first);
    EXPECT_EQ(first.lastLogFile, old);
    EXPECT_EQ(first.currentLogFile, current);
    // Saving and loading again, as across a restart, keeps the two settings apart.
    const std::string saved = app::saveSettingsText("", first, job);

    app::Settings second;
    app::Job job2;
    app::loadSettingsText(saved, second, job2, dir.path(""), exists);
    EXPECT_EQ(second.currentLogFile, current);
    EXPECT_EQ(second.lastLogFile, old);

    // The model closes its log before a mailing is appended to the current one.
    model.closeLog();
    log::testing::appendMailing(second.currentLogFile, mailing(march15, {{"C", "c@x"}}, {1}));
    log::TlogReader reader;
    reader.open(current);
    // The appended mailing went to the current log; the viewed one is unchanged.
    EXPECT_EQ(reader.mailingCount(), 2);
    reader.open(old);
    EXPECT_EQ(reader.mailingCount(), 1);
}

// A log cut short anywhere in its second mailing, as a crash or a full disk leaves it, still
// shows its first, and says where it stops.
TEST_F(LogTreeTest, ALogCutInItsSecondMailingShowsTheFirst) {
    const std::string path =
        writeLog(dir, "whole.log",
                 {mailing(march14, {{"A", "a@x"}, {"B", "b@x"}}, {1, 1}), mailing(march15, {{"C", "c@x"}}, {1})});
    const std::vector<std::uint8_t> whole = log::testing::fileBytes(path);
    // The file header holds the offset of the newest mailing, which here is where the second
    // mailing record starts.
    const auto second = static_cast<std::size_t>(log::getInt32(whole.data() + log::fileHeaderAt::newestMailing));
    const std::string cut = dir.path("cut.log");
    settings.fileOpenLevel = 2;
    // Every length from the start of the second record to one byte short of the whole file is
    // tried.
    for (std::size_t size = second; size < whole.size(); ++size) {
        SCOPED_TRACE(size);
        log::testing::writeBytes(
            cut, std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
        outcome = model.openLog(cut, settings);
        EXPECT_EQ(printed(model.tree()), "2026-03-14\n"
                                         "  a@x 1\n"
                                         "  b@x 1\n");
        // Whatever the cut, the message names mailing record 2 and says the first mailing is
        // shown; only its middle part, the cause, varies with the length.
        EXPECT_EQ(outcome.damage.rfind("the log is damaged after mailing 1 (mailing record 2: ", 0), 0u)
            << outcome.damage;
        EXPECT_TRUE(outcome.damage.ends_with("): the mailing before it is shown")) << outcome.damage;
        // Cut exactly where the second record starts, the file holds just one mailing though the
        // header counts two.
        if (size == second) {
            EXPECT_EQ(outcome.damage, "the log is damaged after mailing 1 (mailing record 2: the file header counts 2 "
                                      "mailings, the file ends after 1): the mailing before it is shown");
        }
    }
    model.closeLog();
}

TEST_F(LogTreeTest, AHeaderCountingMoreMailingsShowsThoseItHolds) {
    const std::string path =
        writeLog(dir, "counted.log", {mailing(march14, {{"A", "a@x"}}, {1}), mailing(march15, {{"C", "c@x"}}, {1})});
    std::vector<std::uint8_t> bytes = log::testing::fileBytes(path);
    // The header now counts five mailings while the file holds two records.
    log::testing::putInt32At(bytes, log::fileHeaderAt::mailingCount, 5);
    log::testing::writeBytes(path, bytes);
    // Both mailings held are shown, and the damage is reported with a plural in the message.
    outcome = model.openLog(path, settings);
    EXPECT_EQ(printed(model.tree()), "2026-03-14\n"
                                     "  a@x 1\n"
                                     "2026-03-15\n"
                                     "  c@x 1\n");
    EXPECT_EQ(outcome.damage,
              "the log is damaged after mailing 2 (mailing record 3: the file header counts 5 mailings, "
              "the file ends after 2): the 2 mailings before it are shown");
    // A log opened with damage is still recorded as the last log.
    EXPECT_EQ(settings.lastLogFile, path);
}

TEST_F(LogTreeTest, DamagedLogShowsNothingAndIsNotHeld) {
    const std::string good = open({mailing(march14, {{"A", "a@x"}}, {1})});
    std::vector<std::uint8_t> bytes = log::testing::fileBytes(good);
    // Overwrites four bytes at a fixed offset with 1 << 30, after which openLog throws instead of
    // showing part of the log.
    log::testing::putInt32At(bytes, 1576 + log::mailingHeaderSize + 4 + 9, 1 << 30);
    const std::string damaged = dir.path("damaged.log");
    log::testing::writeBytes(damaged, bytes);
    try {
        // Opening must throw; reaching the next line fails the test.
        model.openLog(damaged, settings);
        ADD_FAILURE() << "opened";
    } catch (const FormatError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("not a mailing log file: " + damaged, 0), 0u) << e.what();
    }
    // The failed open also drops the log that was open before, leaves the tree empty, and does not
    // add the damaged file to the viewed list.
    EXPECT_FALSE(model.reader().isOpen());
    EXPECT_EQ(model.tree().topRowCount(), 0u);
    EXPECT_EQ(settings.viewedLogFiles, (std::vector<std::string>{good}));
}

TEST_F(LogTreeTest, EachPasteChoiceTakesItsOwnPartOfTheMailingBack) {
    // Ann was sent (1), Bob failed (2) and Cy was not selected (0).
    MailingPlan logged = mailing(march14, {{"Ann", "ann@x"}, {"Bob", "bob@x"}, {"Cy", "cy@x"}}, {1, 2, 0});
    logged.subject = "Spring";
    logged.templ = "Dear {{Name}}";
    open({logged});
    struct Case {
        PasteChoice choice;
        bool templateRead, gridRead, subjectRead;
        std::vector<std::string> names; // the grid's first column afterwards, headings first
    };
    // The job's grid holds these two names before each paste.
    const std::vector<std::string> before = {"Who", "Zed"};
    const Case cases[] = {
        {PasteChoice::Template, true, false, false, before},
        {PasteChoice::Grid, false, true, false, {"Name", "Ann", "Bob", "Cy"}},
        {PasteChoice::All, true, true, true, {"Name", "Ann", "Bob", "Cy"}},
        // Bob failed and Cy was not selected; Ann was sent.
        {PasteChoice::UnsentRows, true, true, true, {"Name", "Bob", "Cy"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.choice));
        app::Job job;
        // resize(3, 2) gives two rows, the headings row and one data row, which the setCell calls
        // fill in column 1.
        job.mailingGrid.resize(3, 2);
        job.mailingGrid.setCell(1, 0, "Who");
        job.mailingGrid.setCell(1, 1, "Zed");
        // A subject of the job's own shows whether the paste replaced it.
        job.subject = "mine";
        const browser::PasteResult result =
            pasteBack(c.choice, model.reader(), 1, job, [](const std::string&) { return true; });
        EXPECT_EQ(result.templateText.value_or("<none>"), c.templateRead ? "Dear {{Name}}" : "<none>");
        EXPECT_EQ(result.gridReplaced, c.gridRead);
        EXPECT_EQ(result.subjectRead, c.subjectRead);
        EXPECT_EQ(job.subject, c.subjectRead ? "Spring" : "mine");
        // Column 1 of every row, headings first, shows what the grid now holds: untouched for
        // Template, all three rows for Grid and All, and Bob and Cy only for UnsentRows.
        std::vector<std::string> names;
        for (int r = 0; r < job.mailingGrid.rowCount(); ++r)
            names.emplace_back(job.mailingGrid.cell(1, r));
        EXPECT_EQ(names, c.names);
    }
}

} // namespace
} // namespace quillory::browser
