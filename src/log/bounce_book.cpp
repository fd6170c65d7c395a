// SPDX-License-Identifier: GPL-3.0-or-later
#include "log/bounce_book.h"

#include "text/file_io.h"

#include <algorithm>
#include <bit>
#include <charconv>

namespace quillory::log {

namespace {

// The header line; parseBounceBook skips it only as the first line.
constexpr std::string_view bookFirstLine = "Quillory bounce book 1";

// A field of a book line: no TAB or line end inside.
std::string field(std::string_view text) {
    // A field with a TAB or line end inside would break the line apart, so each becomes a space:
    // "a\tb" is written as "a b".
    std::string out(text);
    for (char& c : out)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return out;
}

// Always gives at least one field: an empty line gives one empty field, and "a\t" gives "a" and
// "". So f[0] is always there for parseBounceBook.
std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', pos);
        out.push_back(line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos));
        if (tab == std::string_view::npos) break;
        pos = tab + 1;
    }
    return out;
}

// True only for a non-empty text that is a number in that base throughout: "12x", "" and a value
// too large for T all fail.
template <class T> bool number(std::string_view text, T& out, int base = 10) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Lowercase hexadecimal without leading zeros, e.g. 255 → "ff"; 16 digits hold any 64-bit value.
std::string hex64(std::uint64_t value) {
    char digits[17];
    const auto [end, ec] = std::to_chars(digits, digits + 16, value, 16);
    return std::string(digits, ec == std::errc() ? end : digits);
}

// The largest 64-bit value has 20 digits, well inside the 24-byte buffer.
std::string decimal(std::uint64_t value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, ec == std::errc() ? end : digits);
}

} // namespace

std::string bounceReason(const BounceMark& mark) {
    std::string out = "bounced: " + mark.status;
    if (!mark.diagnostic.empty()) out += " " + mark.diagnostic;
    return out;
}

std::string bounceBookPath(const std::string& logPath) {
    return logPath + ".bounces";
}

// Lines may end in LF or CRLF. A line whose kind, field count or numbers do not read is passed
// over, and so is a mark with a negative statusIndex. A first line other than the header is read
// as an ordinary line.
BounceBook parseBounceBook(std::string_view text) {
    BounceBook book;
    std::size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            first = false;
            if (line == bookFirstLine) continue;
        }
        const std::vector<std::string_view> f = splitTabs(line);
        if (f[0] == "mailbox" && f.size() == 4) {
            MailboxPlace p;
            p.account = std::string(f[1]);
            if (number(f[2], p.uidValidity) && number(f[3], p.lastUid)) book.mailboxes.push_back(std::move(p));
        } else if (f[0] == "seen" && f.size() == 2 && !f[1].empty()) {
            book.seen.emplace_back(f[1]);
        } else if (f[0] == "mark" && f.size() == 7) {
            BounceMark m;
            std::uint64_t bits = 0;
            // "started" is stored as the hex of its bit pattern, so it reads back as exactly the
            // same double that marksOfRecord compares bit for bit.
            if (!number(f[1], m.recordOffset) || !number(f[2], bits, 16) || !number(f[3], m.statusIndex) ||
                m.statusIndex < 0)
                continue;
            m.started = std::bit_cast<double>(bits);
            m.status = std::string(f[4]);
            m.address = std::string(f[5]);
            m.diagnostic = std::string(f[6]);
            book.marks.push_back(std::move(m));
        } else if (f[0] == "soft" && f.size() == 3 && !f[1].empty()) {
            book.soft.push_back({std::string(f[1]), std::string(f[2])});
        }
    }
    return book;
}

// Written in the order mailboxes, seen, marks, soft; parseBounceBook accepts the kinds in any
// order and interleaved.
std::string formatBounceBook(const BounceBook& book) {
    std::string out(bookFirstLine);
    out += '\n';
    for (const MailboxPlace& p : book.mailboxes)
        out += "mailbox\t" + field(p.account) + "\t" + decimal(p.uidValidity) + "\t" + decimal(p.lastUid) + "\n";
    for (const std::string& s : book.seen)
        out += "seen\t" + field(s) + "\n";
    for (const BounceMark& m : book.marks)
        out += "mark\t" + decimal(m.recordOffset) + "\t" + hex64(std::bit_cast<std::uint64_t>(m.started)) + "\t" +
               decimal(static_cast<std::uint64_t>(m.statusIndex)) + "\t" + field(m.status) + "\t" + field(m.address) +
               "\t" + field(m.diagnostic) + "\n";
    for (const SoftBounce& s : book.soft)
        out += "soft\t" + field(s.address) + "\t" + field(s.report) + "\n";
    return out;
}

BounceBook readBounceBook(const std::string& logPath) {
    const std::string path = bounceBookPath(logPath);
    if (!text::fileExists(path)) return {};
    return parseBounceBook(text::readFile(path));
}

// Any exception, from reading or parsing, gives an empty list: a book that cannot be read costs
// only the reasons, never the failed rows.
std::vector<BounceMark> bounceMarksBeside(const std::string& logPath) {
    try {
        return readBounceBook(logPath).marks;
    } catch (const std::exception&) {
        return {};
    }
}

// The start time is compared as bits, so the match is exact: 0.0 and -0.0 differ here, which ==
// would not tell apart.
std::vector<BounceMark> marksOfRecord(std::span<const BounceMark> marks, const MailingRecordRef& record) {
    std::vector<BounceMark> out;
    for (const BounceMark& m : marks)
        if (m.recordOffset == record.offset &&
            std::bit_cast<std::uint64_t>(m.started) == std::bit_cast<std::uint64_t>(record.header.started))
            out.push_back(m);
    return out;
}

// A bounce reason replaces a reply already noted for the same status index, or is added as a new
// one. With two marks for one row, the later mark in the book wins.
void addBounceReasons(RecordNotes& notes, std::span<const BounceMark> marks, const MailingRecordRef& record) {
    for (const BounceMark& m : marksOfRecord(marks, record)) {
        const auto it = std::find_if(notes.replies.begin(), notes.replies.end(),
                                     [&](const FailureReply& r) { return r.statusIndex == m.statusIndex; });
        if (it == notes.replies.end())
            notes.replies.push_back({m.statusIndex, bounceReason(m)});
        else
            it->reply = bounceReason(m);
    }
}

} // namespace quillory::log
