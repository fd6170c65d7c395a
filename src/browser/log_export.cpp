// SPDX-License-Identifier: GPL-3.0-or-later
#include "browser/log_export.h"

#include "log/bounce_book.h"
#include "log/log_format.h"
#include "merge/delimited_text.h"
#include "merge/template_engine.h"

#include <map>
#include <optional>
#include <set>
#include <unordered_map>

namespace quillory::browser {

// The status word comes first and the test note is appended after it, so a failed row of a test
// mailing reads as that word followed by " (test)".
std::string rowStatusText(const TlogNodeRec& leaf) {
    std::string text = statusWord(leaf);
    if (leaf.test) text += " (test)";
    return text;
}

namespace {

// What the export needs of one mailing, read once however many of its rows are shown.
struct MailingColumns {
    // Read through reader.mailingAt at the mailing's offset in the tree. Its header gives the
    // address column and the start time.
    log::MailingRecordRef record;
    // The cells of the mailing's first grid line, taken as its heading line. They stay empty when
    // the grid has no line.
    std::vector<std::string> headings;
    // For each cell of a line, the export column it goes to (-1: the address cell).
    std::vector<int> columnOfCell;
    // Formed once from header.started and repeated on each of the mailing's rows.
    std::string dateText;
    std::string subject;
    // With tokens, the subject is each row's own.
    bool subjectPerLine = false;
    // Compiled against the headings, so that a token can name a column. It is built only when
    // subjectPerLine is set.
    merge::CompiledTemplate subjectTemplate;
    // The record's notes, with the bounce reasons from the marks beside the log added. Reply
    // fields are read from these.
    log::RecordNotes notes;
};

// Visits the leaves top row by top row, in display order. Both passes of writeShownRowsCsv walk
// through this, so the heading order and the row order come from the same walk.
template <class Visit> void forEachShownLeaf(const LogTree& tree, Visit&& visit) {
    for (std::size_t t = 0; t < tree.topRowCount(); ++t)
        for (std::size_t l = 0; l < tree.leafRowCount(t); ++l)
            visit(tree.leafNode(t, l));
}

} // namespace

// Two passes are needed. The heading line must list the headings of every mailing shown, so all
// mailings are read before any row is written.
void writeShownRowsCsv(const LogTree& tree, log::TlogReader& reader,
                       const std::function<void(std::string_view)>& write) {
    // First the mailings that have shown rows, in the order first met, for the heading line.
    std::map<std::int32_t, MailingColumns> mailings;
    std::vector<std::string> headingColumns;
    std::unordered_map<std::string, int> columnOfHeading;
    std::vector<std::uint8_t> buffer;
    // The bounce marks are read once for the whole export, not once per mailing.
    const std::vector<log::BounceMark> bounceMarks = log::bounceMarksBeside(reader.path());
    forEachShownLeaf(tree, [&](const TlogNodeRec& leaf) {
        // Index 0 is the heading line, so it and nodes without a line are skipped. A mailing
        // already met is not read again.
        if (leaf.lineIndex < 1 || mailings.contains(leaf.mailingNumber)) return;
        MailingColumns& m = mailings[leaf.mailingNumber];
        m.record = reader.mailingAt(tree.mailingOffset(leaf));
        log::GridLineCursor cursor(reader.file(), m.record, buffer);
        log::GridLine line;
        // With no grid line, columnOfCell stays empty, and each row of this mailing later writes
        // an empty address and no cells.
        if (cursor.next(line)) m.headings = log::splitCells(line.text);
        for (std::size_t c = 0; c < m.headings.size(); ++c) {
            // The address cell goes to the Address field, not under a heading.
            if (static_cast<std::int32_t>(c) == m.record.header.addressColumn) {
                m.columnOfCell.push_back(-1);
                continue;
            }
            // try_emplace keeps the first index given to a heading. Say mailing 1 has Email, Name,
            // City with Email as its address cell: Name maps to 0 and City to 1. Mailing 2 has
            // Name, Email, Phone with Email as its address cell: Name reuses 0 and Phone gets 2.
            // Two cells with the same heading in one mailing share a column, and the later cell
            // wins.
            const auto [at, added] =
                columnOfHeading.try_emplace(m.headings[c], static_cast<int>(headingColumns.size()));
            if (added) headingColumns.push_back(m.headings[c]);
            m.columnOfCell.push_back(at->second);
        }
        const double started = m.record.header.started;
        m.dateText = log::isoDateText(started) + " " + log::isoTimeText(started);
        m.subject = reader.readSubject(m.record.offset, true);
        // A "{{" in the subject marks it as holding tokens.
        m.subjectPerLine = m.subject.find("{{") != std::string::npos;
        if (m.subjectPerLine) m.subjectTemplate = merge::CompiledTemplate(m.subject, m.headings);
        m.notes = log::readRecordNotes(reader.file(), m.record);
        log::addBounceReasons(m.notes, bounceMarks, m.record);
    });

    // Holds one line. endLine hands it to write and clears it.
    std::string out;
    auto endLine = [&] {
        out += "\r\n";
        write(out);
        out.clear();
    };
    // A comma goes before every field except the first of a line. That first field is written by
    // firstField.
    auto field = [&](std::string_view text) {
        if (!out.empty()) out += ',';
        merge::appendCsvField(out, text);
    };
    // A first field that is empty must still make its line a row: quote it.
    auto firstField = [&](std::string_view text) {
        if (text.empty())
            out += "\"\"";
        else
            merge::appendCsvField(out, text);
    };
    // The header line: Address, the gathered headings in the order first met, then the four fixed
    // columns.
    firstField("Address");
    for (const std::string& h : headingColumns)
        field(h);
    for (const char* h : {"Mailing date", "Subject", "Status", "Reply"})
        field(h);
    endLine();

    // Reused for every row and cleared each time, so a heading that this row's mailing lacks stays
    // empty.
    std::vector<std::string> values(headingColumns.size());
    forEachShownLeaf(tree, [&](const TlogNodeRec& leaf) {
        if (leaf.lineIndex < 1) return;
        // at cannot miss. This walk and the first pass use the same tree and the same lineIndex
        // filter, so every mailing met here was added there.
        const MailingColumns& m = mailings.at(leaf.mailingNumber);
        log::RecordCursor cursor(reader.file(), m.record);
        // The line's offset is made relative to the record's start before seeking to its block.
        cursor.seekBlock(static_cast<std::int64_t>(leaf.lineOffset - m.record.offset), 4, "grid line offset");
        const std::vector<std::string> cells = log::splitCells(cursor.block({"grid line", leaf.lineIndex}));
        for (std::string& v : values)
            v.clear();
        std::string address;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            // A line with more cells than headings (a TAB inside a cell) keeps its extra cells out.
            if (c >= m.columnOfCell.size()) break;
            if (m.columnOfCell[c] < 0)
                address = cells[c];
            else
                values[static_cast<std::size_t>(m.columnOfCell[c])] = cells[c];
        }
        firstField(address);
        for (const std::string& v : values)
            field(v);
        field(m.dateText);
        // The template renders from this row's own cells, in heading order, which is the order it
        // was compiled against.
        field(m.subjectPerLine ? m.subjectTemplate.render(cells) : m.subject);
        field(rowStatusText(leaf));
        // Unknown rows take their note from the unknown notes, sent rows get no reply, and any
        // other outcome takes the server's reply. Both lookups use lineIndex - 1, because the
        // heading line is not counted.
        const RowOutcome outcome = rowOutcome(leaf);
        // A not-sent row keeps a reply when the server's daily limit kept it back.
        const std::string* reply = outcome == RowOutcome::Unknown ? log::findReply(m.notes.unknown, leaf.lineIndex - 1)
                                   : outcome == RowOutcome::Sent ? nullptr
                                                                 : log::findReply(m.notes.replies, leaf.lineIndex - 1);
        // With no reply found, the field is written empty so that the line keeps its column count.
        field(reply ? std::string_view(*reply) : std::string_view());
        endLine();
    });
}

// Gathers the whole text in memory. writeShownRowsCsv is the way to stream it.
std::string shownRowsCsv(const LogTree& tree, log::TlogReader& reader) {
    std::string csv;
    writeShownRowsCsv(tree, reader, [&](std::string_view text) { csv += text; });
    return csv;
}

std::string addressesOf(const LogTree& tree, const std::vector<ShownRow>& rows) {
    std::string out;
    std::set<std::string_view> given;
    auto add = [&](std::string_view address) {
        // Empty addresses are dropped. The set keeps only the first of any duplicates, so the
        // output follows the order given.
        if (address.empty() || !given.insert(address).second) return;
        if (!out.empty()) out += "\r\n";
        out += address;
    };
    const bool byRecipient = tree.viewMode() == ViewMode::ByRecipient;
    for (const ShownRow& r : rows) {
        // A pair that points past the tree is skipped. So is a leaf index past its top's leaves,
        // further down.
        if (r.top >= tree.topRowCount()) continue;
        if (byRecipient) {
            // In this view the top row is the recipient, so the leaf index is ignored.
            add(tree.topNode(r.top).address());
        } else if (r.leaf < 0) {
            // A top row in the by-date view stands for each of its shown leaves.
            for (std::size_t l = 0; l < tree.leafRowCount(r.top); ++l)
                add(tree.leafNode(r.top, l).address());
        } else if (static_cast<std::size_t>(r.leaf) < tree.leafRowCount(r.top)) {
            add(tree.leafNode(r.top, static_cast<std::size_t>(r.leaf)).address());
        }
    }
    return out;
}

} // namespace quillory::browser
