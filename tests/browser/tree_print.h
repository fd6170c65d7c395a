// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Trees of the browser tests, printed as short indented text.

#include "../log/mailing_log_fixture.h"

#include "browser/log_tree.h"
#include "log/log_reader.h"

#include <string>
#include <vector>

namespace quillory::browser {

// The visible tree: top rows flush left, leaves indented; a leaf shows its text, its status
// ("-" when its line has no status byte), "unknown" when the record says its outcome is, and
// "test", and "copy" for a recipient who got the row's message as a Cc or Bcc; a mailing node
// shows its mailing number.
inline std::string printed(const LogTree& tree) {
    std::string out;
    for (std::size_t t = 0; t < tree.topRowCount(); ++t) {
        const TlogNodeRec& top = tree.topNode(t);
        out += top.kind == NodeKind::Date ? log::isoDateText(tree.mailing(top.mailingNumber).started)
                                          : std::string(top.address());
        out += '\n';
        for (std::size_t l = 0; l < tree.leafRowCount(t); ++l) {
            const TlogNodeRec& leaf = tree.leafNode(t, l);
            out += "  ";
            out +=
                leaf.kind == NodeKind::Mailing ? "#" + std::to_string(leaf.mailingNumber) : std::string(leaf.address());
            out += leaf.hasStatus ? " " + std::to_string(leaf.status) : " -";
            if (leaf.unknown) out += " unknown";
            if (leaf.test) out += " test";
            if (leaf.copy) out += " copy";
            out += '\n';
        }
    }
    return out;
}

inline log::testing::MailingPlan mailing(double started, std::vector<std::vector<std::string>> rows,
                                         std::vector<std::uint8_t> results) {
    log::testing::MailingPlan m;
    m.started = started;
    m.rows = std::move(rows);
    m.results = std::move(results);
    return m;
}

} // namespace quillory::browser
