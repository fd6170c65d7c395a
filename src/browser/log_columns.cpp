// SPDX-License-Identifier: GPL-3.0-or-later
#include "browser/log_columns.h"

namespace quillory::browser {

// The main column and indices outside the columns never count; a Mailing leaf reads the mailing
// flags, any other kind the recipient flags.
bool LevelColumns::fills(NodeKind leafKind, int column) const {
    if (column <= MainColumn || column >= LogColumnCount) return false;
    const auto c = static_cast<std::size_t>(column);
    return leafKind == NodeKind::Mailing ? mailing[c] : recipient[c];
}

LevelColumns levelColumnsOf(const app::Settings& s) {
    LevelColumns c;
    // Index 0 is the main column and always false; the rest follow the column order Date, Time,
    // Attachments, Subject, Sender that storeLevelColumns reads back by name.
    c.mailing = {false, s.mailingDate, s.mailingTime, s.mailingAttachment, s.mailingSubject, s.mailingSender};
    c.recipient = {
        false, s.recipientDate, s.recipientTime, s.recipientAttachment, s.recipientSubject, s.recipientSender};
    return c;
}

void storeLevelColumns(const LevelColumns& c, app::Settings& s) {
    s.mailingDate = c.mailing[DateColumn];
    s.mailingTime = c.mailing[TimeColumn];
    s.mailingAttachment = c.mailing[AttachmentsColumn];
    s.mailingSubject = c.mailing[SubjectColumn];
    s.mailingSender = c.mailing[SenderColumn];
    s.recipientDate = c.recipient[DateColumn];
    s.recipientTime = c.recipient[TimeColumn];
    s.recipientAttachment = c.recipient[AttachmentsColumn];
    s.recipientSubject = c.recipient[SubjectColumn];
    s.recipientSender = c.recipient[SenderColumn];
}

std::optional<ColumnVisibility> visibleColumns(const LogTree& tree, const LevelColumns& columns) {
    const ViewMode mode = tree.viewMode();
    // With no log shown there is no set of columns to give.
    if (mode == ViewMode::None) return std::nullopt;
    // Only leaves fill these columns; a top-level node (a date, or a recipient in the view by
    // recipient) never does.
    const NodeKind leaves = mode == ViewMode::ByDate ? NodeKind::Recipient : NodeKind::Mailing;
    // The main column always shows; in the view by date the leaves are recipients, so the
    // recipient flags decide the other columns, and in the view by recipient the mailing flags do.
    ColumnVisibility shown{};
    shown[MainColumn] = true;
    for (int c = DateColumn; c < LogColumnCount; ++c)
        shown[static_cast<std::size_t>(c)] = columns.fills(leaves, c);
    return shown;
}

} // namespace quillory::browser
