// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/commands.h"

#include "app/settings.h"
#include "browser/log_browser.h"
#include "browser/log_export.h"
#include "browser/log_search.h"
#include "browser/mailing_preview.h"
#include "log/bounce_book.h"
#include "log/log_reader.h"
#include "log/log_writer.h"
#include "merge/user_message.h"
#include "text/code_page.h"
#include "text/error.h"
#include "text/file_io.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>

namespace quillory::cli {

namespace {

constexpr const char* programName = "quillory-cli";

// The options of log list, log search and log export, gathered once by listOptionsOf and read by
// listLog.
struct ListOptions {
    std::string path;
    browser::ViewMode by = browser::ViewMode::ByDate;
    // 1 prints only the top rows of the tree; 2 or more also prints the leaves under each top row.
    int level = 2;
    browser::Filters filters;
    bool sortByRecipient = false;
    bool json = false;
    // log search and log export
    bool searching = false;
    // log export: the shown rows as CSV; without a criterion, the rows the filters show
    bool exporting = false;
    bool byteOrderMark = false; // log export --bom: for a spreadsheet
    bool any = false;
    bool caseSensitive = false;
    bool ignoreAccents = false;
    // A day as YYYY-MM-DD that takes the place of the clock as the day date criteria and range
    // entries count from.
    std::optional<std::string> today;
    // The words of one --criterion: a topic caption, a comparison caption and an optional value,
    // matched against the search panel's captions by criterionRows.
    struct Criterion {
        std::string topic, comparison;
        std::optional<std::string> value{};
    };
    std::vector<Criterion> criteria;
};

struct ShowOptions {
    std::string path;
    std::string mailing;
    std::optional<std::string> line;
    bool json = false;
};

// The whole text must be one base-10 number: from_chars takes no leading space or plus sign, so
// "", " 3", "+3" and "3x" give nothing, and so does a number too big for long long.
std::optional<long long> wholeNumber(const std::string& text) {
    long long n = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, n);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return n;
}

ListOptions listOptionsOf(const ParsedArguments& args, bool searching, bool exporting = false) {
    ListOptions o;
    o.searching = searching;
    o.exporting = exporting;
    // Word 0 of --by is the date view; any other word chooses the recipient view.
    if (const auto by = args.wordIndex("--by"))
        o.by = *by == 0 ? browser::ViewMode::ByDate : browser::ViewMode::ByRecipient;
    if (const auto level = args.number("--level")) o.level = *level;
    o.filters.showFailed = args.flag("--show-failed");
    o.filters.showTest = args.flag("--show-test");
    o.filters.showNotSelected = args.flag("--show-non-selected");
    o.sortByRecipient = args.flag("--sort-by-recipient");
    o.json = args.flag("--json");
    o.any = args.flag("--any");
    o.caseSensitive = args.flag("--case-sensitive");
    o.ignoreAccents = args.flag("--ignore-accents");
    // --bom is read only for log export, so it has no effect on list or search.
    o.byteOrderMark = exporting && args.flag("--bom");
    o.today = args.text("--today");
    for (std::vector<std::string>& words : args.wordLists("--criterion")) {
        // Each word list is taken to hold at least a topic and a comparison; a third word is the
        // value, and any further word is ignored.
        ListOptions::Criterion c{.topic = std::move(words[0]), .comparison = std::move(words[1])};
        if (words.size() > 2) c.value = std::move(words[2]);
        o.criteria.push_back(std::move(c));
    }
    // searching is true for both log search and log export, so the limit of five applies to both.
    if (searching && o.criteria.size() > 5) throw UsageError{"at most five criteria, as the search panel has rows"};
    if (o.sortByRecipient && o.by == browser::ViewMode::ByRecipient)
        throw UsageError{"--sort-by-recipient sorts the by-date view only"};
    // The first operand is the log file.
    o.path = args.operands()[0];
    return o;
}

ShowOptions showOptionsOf(const ParsedArguments& args) {
    ShowOptions o;
    const std::vector<std::string>& operands = args.operands();
    o.json = args.flag("--json");
    o.path = operands[0];
    o.mailing = operands[1];
    // Two operands name a mailing; a third names one of its data lines.
    if (operands.size() == 3) o.line = operands[2];
    return o;
}

} // namespace

std::string jsonString(std::string_view codePageText) {
    const std::string utf8 = text::CodePage::current().toUtf8(codePageText);
    std::string out = "\"";
    for (const char c : utf8) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // The cast is needed because char may be signed: the bytes of a UTF-8 sequence would
            // be negative and would otherwise be escaped as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                // c is below 0x20 here, so its high hex digit is always 0 or 1.
                out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

namespace {

std::string jsonOptional(const std::optional<std::string>& text) {
    // An absent block prints as JSON null, which a script can tell apart from an empty string "".
    return text ? jsonString(*text) : "null";
}

// The option that has the same effect as the filter the model switched on, named in the note on
// standard error so the user can pass it next time.
const char* switchedOption(browser::FilterSwitch s) {
    switch (s) {
    case browser::FilterSwitch::Failed:
        return "--show-failed";
    case browser::FilterSwitch::NotSelected:
        return "--show-non-selected";
    case browser::FilterSwitch::Test:
        return "--show-test";
    case browser::FilterSwitch::None:
        break;
    }
    return "";
}

const char* kindWord(browser::NodeKind k) {
    switch (k) {
    case browser::NodeKind::Date:
        return "date";
    case browser::NodeKind::Mailing:
        return "mailing";
    case browser::NodeKind::Recipient:
        return "recipient";
    }
    return "";
}

std::string captionList(std::span<const std::string_view> captions) {
    std::string out;
    for (const std::string_view c : captions) {
        if (!out.empty()) out += ", ";
        out += c;
    }
    return out;
}

// Only a text of exactly ten characters with dashes in both places, a month from 1 to 12 and a day
// from 1 to 31 is accepted; "2-1-5" style dates are refused.
double parseDay(const std::string& text) {
    int y = 0, m = 0, d = 0;
    char dash1 = 0, dash2 = 0;
    if (text.size() == 10 && std::sscanf(text.c_str(), "%4d%c%2d%c%2d", &y, &dash1, &m, &dash2, &d) == 5 &&
        dash1 == '-' && dash2 == '-' && m >= 1 && m <= 12 && d >= 1 && d <= 31)
        return log::dateTimeFromCivil(y, m, d);
    throw UsageError{"--today takes a date as YYYY-MM-DD, not \"" + text + "\""};
}

// The rows the search panel would hold for these criteria; a range entry writes its start date
// into the date field as the panel does when it is chosen.
std::vector<browser::CriterionRow> criterionRows(const ListOptions& o, double now) {
    std::vector<browser::CriterionRow> rows;
    for (const ListOptions::Criterion& c : o.criteria) {
        browser::CriterionRow row;
        row.checked = true;
        // The topic's number is its position in the panel's caption list, and it must match a
        // caption exactly, case included.
        const auto topic = std::find(browser::topicCaptions.begin(), browser::topicCaptions.end(), c.topic);
        if (topic == browser::topicCaptions.end())
            throw UsageError{"unknown search topic \"" + c.topic +
                             "\"; the topics are: " + captionList(browser::topicCaptions)};
        row.topic = static_cast<int>(topic - browser::topicCaptions.begin());
        const bool isDate = static_cast<browser::Topic>(row.topic) == browser::Topic::Date;
        const bool isStatus = static_cast<browser::Topic>(row.topic) == browser::Topic::Status;
        // Which captions count as comparisons depends on the topic: date topics use the date list,
        // the status topic the status list, and every other topic the text list. The comparison's
        // number is its position in that list.
        const std::span<const std::string_view> offered =
            isDate     ? std::span<const std::string_view>(browser::dateComparisonCaptions)
            : isStatus ? std::span<const std::string_view>(browser::statusComparisonCaptions)
                       : std::span<const std::string_view>(browser::textComparisonCaptions);
        const auto comparison = std::find(offered.begin(), offered.end(), c.comparison);
        if (comparison == offered.end())
            throw UsageError{"unknown comparison \"" + c.comparison + "\" for " + c.topic +
                             "; the comparisons are: " + captionList(offered)};
        row.comparison = static_cast<int>(comparison - offered.begin());
        // A range entry ignores any value given and fills the date field with the range's first
        // day, counted from now.
        if (isDate && row.comparison >= browser::firstRangeEntry)
            row.dateText = browser::dateFieldText(browser::rangeStartDay(row.comparison, now));
        else if (isDate)
            row.dateText = c.value.value_or(std::string());
        else
            row.text = c.value.value_or(std::string());
        rows.push_back(std::move(row));
    }
    // The rows are only checked here; a problem ends the command with the panel's message, and the
    // rows go to the search unchanged.
    const browser::CriteriaOutcome checked = browser::criteriaFromRows(rows, o.caseSensitive, o.by, now);
    if (!checked.message.empty()) throw Error(checked.message);
    return rows;
}

int listLog(const ListOptions& o, Surroundings& s) {
    app::Settings settings;
    // The view and level are passed to openLog through the same settings the window opens a log
    // with.
    settings.fileOpen = o.by == browser::ViewMode::ByRecipient ? 1 : 0;
    settings.fileOpenLevel = o.level;
    browser::LogBrowserModel model;
    model.tree().setFilters(o.filters);
    model.setSortByRecipient(o.sortByRecipient);
    double now = 0;
    std::vector<browser::CriterionRow> rows;
    // log export without a criterion skips the search and exports the rows the filters show; log
    // search with no criterion still searches.
    if (o.searching && !(o.exporting && o.criteria.empty())) {
        // Rows are checked before the log is read, as the panel checks them before it searches.
        now = o.today ? parseDay(*o.today) : s.now();
        rows = criterionRows(o, now);
    }
    const browser::OpenOutcome outcome = model.openLog(o.path, settings);
    // With no mailing record the command ends with 0 before anything is written to standard
    // output.
    if (!outcome.hasMailings) {
        s.err << programName << ": " << log::noMailingRecordsText << '\n';
        return exitOk;
    }
    if (outcome.switchedOn != browser::FilterSwitch::None)
        s.err << programName << ": every recipient was hidden by the filters; " << switchedOption(outcome.switchedOn)
              << " was switched on\n";
    // Said after the tree, so a script reading standard output gets every intact mailing.
    auto finished = [&] {
        // A damaged log gives exit code 6 only after the whole output has been written.
        if (outcome.damage.empty()) return exitOk;
        s.err << programName << ": " << consoleText(outcome.damage) << '\n';
        return exitDamagedLog;
    };
    if (o.searching && !(o.exporting && o.criteria.empty())) {
        model.setSearchMode(true);
        const auto result = model.search(rows, o.any, o.caseSensitive, now, {}, o.ignoreAccents);
        if (!result.message.empty()) throw Error(result.message);
    }

    const browser::LogTree& tree = model.tree();
    log::TlogReader& reader = model.reader();
    if (o.exporting) {
        if (o.byteOrderMark) {
            // The byte order mark goes out before the first CSV byte.
            const std::string_view bom = browser::spreadsheetByteOrderMark();
            s.out.write(bom.data(), static_cast<std::streamsize>(bom.size()));
        }
        browser::writeShownRowsCsv(tree, reader, [&](std::string_view text) {
            s.out.write(text.data(), static_cast<std::streamsize>(text.size()));
        });
        s.out.flush();
        return finished();
    }
    // Subjects are read once per mailing, however many leaves show them.
    std::vector<std::optional<std::string>> subjects(tree.mailingCount());
    auto subjectOf = [&](std::int32_t number) -> const std::string& {
        auto& subject = subjects[static_cast<std::size_t>(number - 1)];
        if (!subject) subject = reader.readSubject(tree.mailing(number).offset, false);
        return *subject;
    };
    auto nodeText = [&](const browser::TlogNodeRec& n) -> std::string {
        switch (n.kind) {
        case browser::NodeKind::Date:
            // A date node shows the start date of the mailing it belongs to.
            return log::isoDateText(tree.mailing(n.mailingNumber).started);
        case browser::NodeKind::Recipient:
            return std::string(n.address());
        case browser::NodeKind::Mailing:
            return subjectOf(n.mailingNumber);
        }
        return {};
    };

    std::string line;
    // Each node becomes one line: a JSON object per line with --json, otherwise its text, with
    // leaves indented by two spaces and followed by a tab, the status word and, for a test
    // mailing, a tab and "test".
    auto emit = [&](const browser::TlogNodeRec& n, int level) {
        line.clear();
        const double started = tree.mailing(n.mailingNumber).started;
        if (o.json) {
            line += "{\"level\":" + std::to_string(level);
            line += ",\"kind\":\"";
            line += kindWord(n.kind);
            line += "\",\"mailing\":" + std::to_string(n.mailingNumber);
            line += ",\"line\":" + std::to_string(n.lineIndex);
            // Only a leaf that has a status byte gets a number; top rows always get null.
            line += ",\"status\":" + (level == 2 && n.hasStatus ? std::to_string(n.status) : std::string("null"));
            // The status byte alone would call a row whose outcome is unknown not sent.
            line += ",\"outcome\":" + (level == 2 ? "\"" + browser::statusWord(n) + "\"" : std::string("null"));
            line += ",\"test\":";
            line += n.test ? "true" : "false";
            line += ",\"text\":" + jsonString(nodeText(n));
            // Every node, top row or leaf, carries the date and time its mailing started.
            line += ",\"date\":\"" + log::isoDateText(started) + "\",\"time\":\"" + log::isoTimeText(started) + "\"}\n";
        } else {
            if (level == 2) line += "  ";
            line += consoleText(nodeText(n));
            if (level == 2) {
                line += '\t';
                line += browser::statusWord(n);
                if (n.test) line += "\ttest";
            }
            line += '\n';
        }
        s.out.write(line.data(), static_cast<std::streamsize>(line.size()));
    };
    for (std::size_t t = 0; t < tree.topRowCount(); ++t) {
        emit(tree.topNode(t), 1);
        // Below level 2 only the top rows are printed.
        if (o.level < 2) continue;
        for (std::size_t l = 0; l < tree.leafRowCount(t); ++l)
            emit(tree.leafNode(t, l), 2);
    }
    s.out.flush();
    return finished();
}

// What log show prints of one mailing, and of one of its rows when a line is named.
struct ShownMailing {
    // A copy of the record's header, kept so the output can be formatted without the reader.
    log::TmailingHeader header;
    std::optional<std::string> subject, senderName, senderAddress, templ;
    std::vector<std::string> attachments;
    std::vector<std::uint8_t> statuses;
    log::RecordNotes notes;
    browser::MailingFields fields;
    // The row's: its message, address and status; the server's reply (a failed row, or one the
    // server's daily limit kept back) and why its outcome is unknown.
    std::optional<std::string> message, address;
    // The row's subject, when the logged one holds tokens and so differed from row to row.
    std::optional<std::string> rowSubject;
    std::optional<std::uint8_t> rowStatus;
    // These stay null unless the row's status calls for a reply or a reason and one is found for
    // it.
    const std::string* reply = nullptr;
    const std::string* unknownReason = nullptr;
    std::string rowWord;
};

ShownMailing readShownMailing(log::TlogReader& reader, const log::MailingRecordRef& record,
                              std::optional<long long> lineIndex) {
    ShownMailing m;
    m.header = record.header;
    const log::TmailingHeader& h = record.header;
    const std::uint64_t at = record.offset;
    // A header offset of 0 means the record has no such block, so the field stays empty and is
    // printed as null or left out.
    auto block = [&](std::int32_t offset, auto read) -> std::optional<std::string> {
        if (offset == 0) return std::nullopt;
        return read();
    };
    m.subject = block(h.subjectOffset, [&] { return reader.readSubject(at, true); });
    m.senderName = block(h.senderNameOffset, [&] { return reader.readSenderName(at); });
    m.senderAddress = block(h.senderAddressOffset, [&] { return reader.readSenderAddress(at); });
    m.templ = block(h.templateOffset, [&] { return reader.readTemplateAt(at); });
    m.attachments = reader.readAttachmentPaths(at);
    m.statuses = reader.readStatuses(at);
    m.notes = log::readRecordNotes(reader.file(), record);
    log::addBounceReasons(m.notes, log::bounceMarksBeside(reader.path()), record);
    m.fields = browser::mailingFieldsOf(reader.file(), record, m.notes);
    if (lineIndex) {
        const auto line = static_cast<std::int32_t>(*lineIndex);
        m.message = reader.messageText(at, line);
        if (reader.messageCache().subjectPerLine) m.rowSubject = reader.lineSubject(at, line);
        const std::string_view lineText = reader.messageCache().line(static_cast<std::size_t>(line));
        // The address is the row's cell in the header's address column, or empty when the row has
        // no such cell.
        m.address = std::string(log::cellAt(lineText, h.addressColumn).value_or(std::string_view()));
        m.rowStatus = reader.statusOf(at, line);
        // A reply is looked up for failed and not-sent rows, and a reason for an unknown outcome
        // only for not-sent rows.
        if (m.rowStatus == log::statusFailed || m.rowStatus == log::statusNotSent)
            m.reply = log::findReply(m.notes.replies, line - 1);
        if (m.rowStatus == log::statusNotSent) m.unknownReason = log::findReply(m.notes.unknown, line - 1);
    }
    // Without a named line rowStatus is empty, so rowWord is the word statusWord gives for no
    // status.
    m.rowWord = browser::statusWord(m.rowStatus, m.unknownReason != nullptr);
    return m;
}

std::string shownJson(const ShownMailing& m) {
    const log::TmailingHeader& h = m.header;
    // An empty field prints as null, as an absent block does.
    auto jsonField = [](const std::string& value) { return value.empty() ? std::string("null") : jsonString(value); };
    auto rowNotes = [](const std::vector<log::FailureReply>& notes, const char* name) {
        std::string out;
        for (std::size_t i = 0; i < notes.size(); ++i)
            out += (i ? ",{\"line\":" : "{\"line\":") + std::to_string(notes[i].statusIndex + 1) + ",\"" + name +
                   "\":" + jsonString(notes[i].reply) + "}";
        return out;
    };
    std::string out =
        "{\"date\":\"" + log::isoDateText(h.started) + "\",\"time\":\"" + log::isoTimeText(h.started) + "\"";
    out += ",\"subject\":" + jsonOptional(m.subject);
    out += ",\"sender_name\":" + jsonOptional(m.senderName);
    out += ",\"sender_address\":" + jsonOptional(m.senderAddress);
    out += ",\"attachments\":[";
    for (std::size_t i = 0; i < m.attachments.size(); ++i)
        out += (i ? "," : "") + jsonString(m.attachments[i]);
    out += "],\"template\":" + jsonOptional(m.templ);
    out += ",\"address_column\":" + std::to_string(h.addressColumn);
    out += ",\"lines\":" + std::to_string(h.lineCount);
    out += ",\"columns\":" + std::to_string(h.columnCount);
    out += ",\"status\":[";
    for (std::size_t i = 0; i < m.statuses.size(); ++i)
        out += (i ? "," : "") + std::to_string(m.statuses[i]);
    out += "],\"test\":";
    out += h.testFlag ? "true" : "false";
    out += ",\"replies\":[" + rowNotes(m.notes.replies, "reply");
    out += "],\"unknown\":[" + rowNotes(m.notes.unknown, "reason") + "]";
    out += ",\"reply_to\":" + jsonField(m.fields.replyTo);
    out += ",\"unsubscribe\":" + jsonField(m.fields.unsubscribe);
    out += ",\"attachment_column\":" + jsonField(m.fields.attachmentColumn);
    // The row's fields appear only when a line was named, since message is set only then.
    if (m.message) {
        if (m.rowSubject) out += ",\"row_subject\":" + jsonString(*m.rowSubject);
        out += ",\"message\":" + jsonString(*m.message) + ",\"address\":" + jsonString(*m.address);
        out += ",\"row_status\":" + (m.rowStatus ? std::to_string(*m.rowStatus) : std::string("null"));
        out += ",\"row_outcome\":\"" + m.rowWord + "\"";
        out += ",\"reply\":" + (m.reply ? jsonString(*m.reply) : std::string("null"));
        out += ",\"unknown_reason\":" + (m.unknownReason ? jsonString(*m.unknownReason) : std::string("null"));
    }
    return out + "}\n";
}

std::string shownText(const ShownMailing& m, bool rowNamed) {
    const log::TmailingHeader& h = m.header;
    std::string out = "Date: " + log::isoDateText(h.started) + "\n";
    out += "Time: " + log::isoTimeText(h.started) + "\n";
    // When a row's own subject was read, it replaces the logged subject, whose tokens would
    // otherwise be shown unfilled.
    if (m.subject) out += "Subject: " + consoleText(m.rowSubject ? *m.rowSubject : *m.subject) + "\n";
    if (m.senderName) out += "From: " + consoleText(*m.senderName) + "\n";
    if (m.senderAddress) out += "From address: " + consoleText(*m.senderAddress) + "\n";
    auto field = [&](const char* name, const std::string& value) {
        if (!value.empty()) out += std::string(name) + ": " + consoleText(value) + "\n";
    };
    field("Reply-To", m.fields.replyTo);
    // Attachments are listed only when the record has the block and it names at least one path.
    if (h.attachmentsOffset != 0 && !m.attachments.empty()) {
        out += "Attachments:\n";
        for (const std::string& p : m.attachments)
            out += "  " + consoleText(p) + "\n";
    }
    field("Attachment column", m.fields.attachmentColumn);
    field("Unsubscribe", m.fields.unsubscribe);
    if (rowNamed) {
        // A multi-line reply keeps its lines, each on a line of its own.
        auto lines = [](const std::string* text) {
            std::string shown = text ? *text : std::string();
            std::erase(shown, '\r');
            return consoleText(shown);
        };
        // A failed row shows its reply, if any; a row with a reply but no reason for an unknown
        // outcome is shown as not sent; every other row shows its status word. A reason for an
        // unknown outcome always gets a line of its own after that.
        if (m.rowStatus == log::statusFailed)
            out += m.reply ? "Failed: " + lines(m.reply) + "\n" : "Failed\n";
        else if (m.reply && !m.unknownReason)
            out += "Not sent: " + lines(m.reply) + "\n";
        else
            out += "Status: " + m.rowWord + "\n";
        if (m.unknownReason) out += "Outcome unknown: " + lines(m.unknownReason) + "\n";
    }
    if (m.message) {
        out += "\n" + consoleText(*m.message);
        // The output always ends with a newline, even when the message text does not.
        if (out.back() != '\n') out += '\n';
    }
    return out;
}

int showLog(const ShowOptions& o, Surroundings& s) {
    log::TlogReader reader;
    reader.open(o.path);
    // The damage text is computed once and said on standard error either after the output or just
    // before a refused mailing number.
    const std::optional<std::string> damage =
        reader.damage() ? std::optional(log::damagedLogText(*reader.damage())) : std::nullopt;
    auto sayDamage = [&] {
        if (damage) s.err << programName << ": " << consoleText(*damage) << '\n';
    };
    const int count = reader.mailingCount();
    const std::optional<long long> number = wholeNumber(o.mailing);
    // Mailings are numbered from 1 to the count: with four mailings, "0", "5" and "x" are all
    // refused.
    if (!number || *number < 1 || *number > count) {
        sayDamage();
        throw Error("mailing " + o.mailing + " is out of range: " +
                    (count == 0 ? std::string("the log holds no mailing records")
                                : "the log holds mailings 1 to " + std::to_string(count)));
    }
    const log::MailingRecordRef record = reader.mailingByNumber(static_cast<int>(*number));
    std::optional<long long> lineIndex;
    if (o.line) {
        lineIndex = wholeNumber(*o.line);
        const int lastLine = record.header.lineCount - 1;
        if (!lineIndex || *lineIndex < 1 || *lineIndex > lastLine)
            throw Error("line " + *o.line + " is out of range: " +
                        (lastLine < 1 ? "mailing " + o.mailing + " has no data lines"
                                      : "mailing " + o.mailing + " has lines 1 to " + std::to_string(lastLine)));
    }
    const ShownMailing shown = readShownMailing(reader, record, lineIndex);
    const std::string out = o.json ? shownJson(shown) : shownText(shown, lineIndex.has_value());
    s.out.write(out.data(), static_cast<std::streamsize>(out.size()));
    s.out.flush();
    sayDamage();
    // A damaged log gives exit code 6 even though the requested mailing was printed in full.
    return damage ? exitDamagedLog : exitOk;
}

int salvageLog(const std::string& from, const std::string& to, Surroundings& s) {
    // What is there may be another log; the intact mailings never take its place.
    if (text::fileExists(to)) throw Error(to + " exists: log salvage writes a new log file");
    log::TlogReader reader;
    reader.open(from);
    // The count of intact mailings copied is used for the message below; damage is read from the
    // reader afterwards.
    const int copied = reader.saveIntactMailings(to);
    if (reader.damage()) {
        const log::LogDamage& d = *reader.damage();
        s.out << "the log is damaged after mailing " << d.intactMailings << " (" << consoleText(d.detail) << "): the "
              << (copied == 1 ? std::string("mailing before it was")
                              : std::to_string(copied) + " mailings before it were")
              << " written to " << consoleText(to) << '\n';
    } else {
        s.out << "the log is not damaged: its " << copied << (copied == 1 ? " mailing was" : " mailings were")
              << " written to " << consoleText(to) << '\n';
    }
    s.out.flush();
    return exitOk;
}

// Passes the writer's errors to standard error under the tool's name and drops its informational
// messages.
class RecoverObserver final : public log::LogWriterObserver {
public:
    explicit RecoverObserver(std::ostream& err) : m_err(err) {}
    void info(const std::string&, const std::string&) override {}
    void error(const std::string&, const std::string& text) override {
        m_err << programName << ": " << consoleText(text) << '\n';
    }

private:
    std::ostream& m_err;
};

int recoverLog(const std::string& path, Surroundings& s) {
    RecoverObserver observer(s.err);
    // The clock from the surroundings is used when one is set, otherwise local time.
    log::TlogWriter writer({}, observer, s.now ? s.now : log::DateTimeClock(log::localDateTimeNow), s.logFiles);
    // As long as a send waits for a log that another program is appending to.
    writer.setLockWait(std::chrono::seconds(30));
    const std::vector<log::JournalRecovery> found = log::recoverJournalsBeside(path, writer);
    std::string text = log::recoveryMessage(found);
    for (const log::JournalRecovery& r : found)
        if (r.result == log::JournalRecovery::Result::InUse)
            text += (text.empty() ? "" : "\n\r\n\r") +
                    std::string("A mailing to this log is running or waiting to start now; its journal is left to "
                                "it:") +
                    merge::pathBreak + r.journalPath;
    // When nothing was found and nothing is running, the output still says so, naming the log.
    if (text.empty()) text = "no interrupted mailing beside " + path;
    s.out << consoleText(text) << '\n';
    s.out.flush();
    // Exit code 2 when recoveryFailed reports a failed recovery, otherwise 0.
    return log::recoveryFailed(found) ? exitRefused : exitOk;
}

} // namespace

// The log commands end on Error with its message and exit code 2, as the tool's other
// refusals do (cli.cpp).

int logListCommand(const ParsedArguments& args, Surroundings& s) {
    // log list neither searches nor exports; log search searches; log export passes both flags.
    return listLog(listOptionsOf(args, false), s);
}

int logSearchCommand(const ParsedArguments& args, Surroundings& s) {
    return listLog(listOptionsOf(args, true), s);
}

int logExportCommand(const ParsedArguments& args, Surroundings& s) {
    return listLog(listOptionsOf(args, true, true), s);
}

int logShowCommand(const ParsedArguments& args, Surroundings& s) {
    return showLog(showOptionsOf(args), s);
}

int logRecoverCommand(const ParsedArguments& args, Surroundings& s) {
    // The only operand is the log whose journals are looked for.
    return recoverLog(args.operands()[0], s);
}

int logSalvageCommand(const ParsedArguments& args, Surroundings& s) {
    // The first operand is the damaged log, the second the new file the intact mailings go to.
    return salvageLog(args.operands()[0], args.operands()[1], s);
}

} // namespace quillory::cli
