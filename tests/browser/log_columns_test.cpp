// SPDX-License-Identifier: GPL-3.0-or-later
// Which columns the log browser's tree shows, and what the per-level choices mean in the settings.
#include "tree_print.h"

#include "browser/log_browser.h"
#include "browser/log_columns.h"

#include <gtest/gtest.h>

namespace quillory::browser {
namespace {

using log::dateTimeFromCivil;
using log::testing::ScratchDir;
using log::testing::writeLog;

// Start time of the one mailing the view test writes; the per-level test needs no log at all.
const double march14 = dateTimeFromCivil(2026, 3, 14, 9, 0);

// Each case turns on one of the ten per-level flags in default settings. levelColumnsOf must make
// it the single true entry of the matching level's array. Storing those columns into fresh
// settings must set the same flag again.
TEST(LogColumns, EachPerLevelSettingIsItsOwnColumnAndComesBackUnchanged) {
    struct Case {
        // A pointer to member lets one loop set any of the flags through settings.*flag.
        bool app::Settings::*flag;
        bool mailingLevel;
        LogColumn column;
    };
    const Case cases[] = {
        {&app::Settings::mailingDate, true, DateColumn},
        {&app::Settings::mailingTime, true, TimeColumn},
        {&app::Settings::mailingAttachment, true, AttachmentsColumn},
        {&app::Settings::mailingSubject, true, SubjectColumn},
        {&app::Settings::mailingSender, true, SenderColumn},
        {&app::Settings::recipientDate, false, DateColumn},
        {&app::Settings::recipientTime, false, TimeColumn},
        {&app::Settings::recipientAttachment, false, AttachmentsColumn},
        {&app::Settings::recipientSubject, false, SubjectColumn},
        {&app::Settings::recipientSender, false, SenderColumn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mailingLevel ? "mailing " : "recipient ") + std::to_string(c.column));
        app::Settings settings;
        settings.*c.flag = true;
        const LevelColumns columns = levelColumnsOf(settings);
        // The expected columns start from a default LevelColumns and set only the case's entry, so
        // the equality also checks that no other flag reached another column or the other level.
        LevelColumns expected;
        (c.mailingLevel ? expected.mailing : expected.recipient)[static_cast<std::size_t>(c.column)] = true;
        EXPECT_EQ(columns, expected);
        // A mailing leaf takes the mailing-level choice, a recipient leaf the other.
        EXPECT_EQ(columns.fills(NodeKind::Mailing, c.column), c.mailingLevel);
        EXPECT_EQ(columns.fills(NodeKind::Recipient, c.column), !c.mailingLevel);

        // Round trip: fresh settings take the columns, and reading them back must give the same
        // columns with the case's own flag set.
        app::Settings stored;
        storeLevelColumns(columns, stored);
        EXPECT_EQ(levelColumnsOf(stored), columns);
        EXPECT_TRUE(stored.*c.flag);
    }
    // With every entry of both levels true, fills must still refuse indexes that name no filling
    // column: MainColumn, LogColumnCount (one past the last) and -1.
    LevelColumns all;
    all.mailing.fill(true);
    all.recipient.fill(true);
    for (const int outside : {static_cast<int>(MainColumn), static_cast<int>(LogColumnCount), -1}) {
        SCOPED_TRACE(outside);
        EXPECT_FALSE(all.fills(NodeKind::Mailing, outside));
        EXPECT_FALSE(all.fills(NodeKind::Recipient, outside));
    }
}

// The mailing level chooses Date and Subject and the recipient level Time and Attachments. By date
// the leaves are recipient rows, so byDate marks the recipient choices. By recipient the leaves
// are mailing rows, so byRecipient marks the mailing choices. The first entry is true in both.
TEST(LogColumns, TheViewShowsTheChoicesForTheLeavesItHolds) {
    ScratchDir dir;
    const std::string path = writeLog(dir, "t.log", {mailing(march14, {{"Ann", "ann@x"}, {"Bob", "bob@x"}}, {1, 2})});
    LevelColumns columns;
    columns.mailing[DateColumn] = columns.mailing[SubjectColumn] = true;
    columns.recipient[TimeColumn] = columns.recipient[AttachmentsColumn] = true;
    const ColumnVisibility byDate = {true, false, true, true, false, false};
    const ColumnVisibility byRecipient = {true, true, false, false, true, false};

    LogBrowserModel model;
    app::Settings settings;
    // No view yet: nothing to decide, the columns stay as the window has them.
    EXPECT_EQ(visibleColumns(model.tree(), columns), std::nullopt);

    model.openLog(path, settings);
    // Default settings open the log by date, which the first non-empty expectation relies on.
    ASSERT_EQ(model.tree().viewMode(), ViewMode::ByDate);
    EXPECT_EQ(visibleColumns(model.tree(), columns), byDate);
    model.viewByRecipient(settings);
    EXPECT_EQ(visibleColumns(model.tree(), columns), byRecipient);
    // Collapsed or expanded, the leaves decide.
    model.tree().expandToLevel(1);
    EXPECT_EQ(visibleColumns(model.tree(), columns), byRecipient);
    // Switching back gives the by-date choices again, so nothing of the by-recipient answer
    // sticks.
    model.viewByDate(settings);
    EXPECT_EQ(visibleColumns(model.tree(), columns), byDate);

    // With the log closed, and for a bare tree with no choices, there is again no view to decide
    // for.
    model.closeLog();
    EXPECT_EQ(visibleColumns(model.tree(), columns), std::nullopt);
    EXPECT_EQ(visibleColumns(LogTree(), LevelColumns{}), std::nullopt);
}

} // namespace
} // namespace quillory::browser
