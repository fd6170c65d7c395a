// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The columns of the log browser's tree: which the user chose per level (mailing level and
// recipient level), which a leaf fills, and which the view shows for the tree as it is.

#include "app/settings.h"
#include "browser/log_tree.h"

#include <array>
#include <optional>

namespace quillory::browser {

enum LogColumn {
    MainColumn = 0,
    DateColumn,
    TimeColumn,
    AttachmentsColumn,
    SubjectColumn,
    SenderColumn,
    LogColumnCount
};

// Per-level column choices, indexed by LogColumn (1 to 5 used; the main column always shows).
struct LevelColumns {
    std::array<bool, LogColumnCount> mailing{};
    std::array<bool, LogColumnCount> recipient{};

    // Whether a leaf of `leafKind` fills `column`: a mailing takes the mailing-level choices, a
    // recipient the recipient-level ones.
    bool fills(NodeKind leafKind, int column) const;
    bool operator==(const LevelColumns&) const = default;
};
LevelColumns levelColumnsOf(const app::Settings& settings);
void storeLevelColumns(const LevelColumns& columns, app::Settings& settings);

using ColumnVisibility = std::array<bool, LogColumnCount>;
// The columns the view shows: the main one, and those chosen for the leaves it holds (recipients
// by date, mailings by recipient). Without a view there is nothing to decide: nullopt, and the
// columns stay as they are.
std::optional<ColumnVisibility> visibleColumns(const LogTree& tree, const LevelColumns& columns);

} // namespace quillory::browser
