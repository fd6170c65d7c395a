// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailbox/bounce_log.h"

#include "log/file_lock.h"
#include "log/log_format.h"
#include "log/log_reader.h"
#include "send/do_not_mail.h"
#include "send/message_tracking.h"
#include "text/error.h"
#include "text/file_io.h"

#include <vmime/vmime.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <set>

namespace quillory::mailbox {

namespace {

std::string decimal(std::uint64_t value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, ec == std::errc() ? end : digits);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

std::optional<double> universalDateOf(std::string_view rfc5322Date) {
    if (rfc5322Date.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
    try {
        vmime::datetime d{vmime::string(rfc5322Date)};
        if (d.getYear() < 1971 || d.getYear() > 9999) return std::nullopt;
        const double local =
            log::dateTimeFromCivil(d.getYear(), d.getMonth(), d.getDay(), d.getHour(), d.getMinute(), d.getSecond());
        return local - d.getZone() / 1440.0;
    } catch (const vmime::exception&) {
        return std::nullopt;
    }
}

namespace {

// One mailing of the log as the matching needs it.
struct LoggedMailing {
    log::MailingRecordRef record;
    std::uint32_t check = 0;
    double startedUtc = 0;
    std::string subject; // as logged; tokens left in

    std::vector<std::uint8_t> statuses;
    std::vector<std::vector<std::string>> keys; // per status index: the row's address keys
};

std::vector<LoggedMailing> readLog(const log::ReadableFile& file) {
    std::vector<LoggedMailing> out;
    if (log::isNewLogFile(file)) return out;
    const log::IntactRecords intact = log::readIntactRecords(file);
    std::vector<std::uint8_t> buffer;
    for (const log::MailingRecordRef& record : intact.records) {
        // A test mailing handed nothing to a server: nothing of it can bounce.
        if (record.header.testFlag != 0 || record.header.statusCount <= 0) continue;
        LoggedMailing m;
        m.record = record;
        std::string sender = log::readStringBlock(file, record, log::TextBlock::SenderAddress).value_or(std::string());
        if (const std::size_t nul = sender.find('\0'); nul != std::string::npos) sender.resize(nul);
        m.check = send::trackingCheck(sender);
        m.subject = log::readStringBlock(file, record, log::TextBlock::Subject).value_or(std::string());
        if (const std::size_t nul = m.subject.find('\0'); nul != std::string::npos) m.subject.resize(nul);
        m.startedUtc = log::universalFromLocal(record.header.started);
        m.statuses = log::readStatusBlock(file, record);
        m.keys.resize(m.statuses.size());
        log::GridLineCursor lines(file, record, buffer);
        log::GridLine line;
        while (lines.next(line)) {
            if (line.index == 0) continue;
            const auto at = static_cast<std::size_t>(line.index - 1);
            if (at >= m.statuses.size()) break;
            if (const auto cell = log::cellAt(line.text, record.header.addressColumn))
                m.keys[at] = send::addressKeys(*cell);
        }
        out.push_back(std::move(m));
    }
    return out;
}

bool rowHasAddress(const LoggedMailing& m, std::size_t index, const std::string& key) {
    const auto& keys = m.keys[index];
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Bounces come back within the servers' queue lifetime: five days, with room to spare.
constexpr double matchWindowDays = 7;

struct Match {
    const LoggedMailing* mailing = nullptr;
    std::size_t index = 0;
    std::string why; // when there is none
};

Match matchRecipient(const std::vector<LoggedMailing>& log, const BounceReport& report, const RecipientStatus& r) {
    const std::string key = lowered(r.address);
    // Our Message-ID names the mailing and the row.
    const std::string originalId = fieldValue(report.originalHeaders, "Message-ID");
    if (const auto tracking = send::parseTrackingId(originalId)) {
        for (const LoggedMailing& m : log) {
            if (std::bit_cast<std::uint64_t>(m.record.header.started) !=
                    std::bit_cast<std::uint64_t>(tracking->started) ||
                m.check != tracking->check)
                continue;
            if (static_cast<std::size_t>(tracking->statusIndex) >= m.statuses.size())
                return {nullptr, 0, "the row it names is not in the log"};
            return {&m, static_cast<std::size_t>(tracking->statusIndex), {}};
        }
        return {nullptr, 0, "its mailing is not in this log"};
    }
    // Otherwise the address, and the date the message went (or the report came).
    std::optional<double> when = universalDateOf(fieldValue(report.originalHeaders, "Date"));
    if (!when) when = universalDateOf(report.date);
    // A quoted subject must be the mailing's, so that a bounce of a message the user wrote to the
    // same address marks no row; one that is encoded, or a mailing's with tokens, cannot tell.
    const std::string subject = fieldValue(report.originalHeaders, "Subject");
    const bool subjectTells = !subject.empty() && subject.find("=?") == std::string::npos;
    const LoggedMailing* best = nullptr;
    std::size_t bestIndex = 0;
    for (const LoggedMailing& m : log) {
        if (when && (m.startedUtc > *when + 1.0 / 24 || *when - m.startedUtc > matchWindowDays)) continue;
        if (subjectTells && m.subject.find("{{") == std::string::npos && m.subject != subject) continue;
        if (best && best->startedUtc >= m.startedUtc) continue;
        for (std::size_t i = 0; i < m.statuses.size(); ++i)
            if (m.statuses[i] != log::statusNotSent && rowHasAddress(m, i, key)) {
                best = &m;
                bestIndex = i;
                break;
            }
    }
    if (!best)
        return {nullptr, 0,
                when ? "no mailing of the log sent to this address in the days before"
                     : "no mailing of the log sent to this address"};
    return {best, bestIndex, {}};
}

std::string reportKey(const BounceReport& report, const std::string& account, std::uint32_t uidValidity,
                      std::uint32_t uid) {
    if (!report.messageId.empty()) return "id:" + report.messageId;
    return "uid:" + account + ":" + decimal(uidValidity) + ":" + decimal(uid);
}

// Makes the status byte of each mark failed where the log still holds the mailing it names.
// Returns how many bytes changed.
int applyMarks(log::WritableFile& file, std::span<const BounceMark> marks) {
    int written = 0;
    const std::uint64_t size = file.size();
    for (const BounceMark& m : marks) {
        if (m.recordOffset + log::mailingHeaderSize > size) continue;
        std::array<std::uint8_t, log::mailingHeaderSize> bytes{};
        file.readAt(m.recordOffset, bytes);
        const log::TmailingHeader h = log::decodeMailingHeader(bytes);
        if (std::bit_cast<std::uint64_t>(h.started) != std::bit_cast<std::uint64_t>(m.started)) continue;
        try {
            log::checkMailingHeader(h, m.recordOffset, size);
        } catch (const Error&) {
            continue;
        }
        if (m.statusIndex >= h.statusCount) continue;
        const std::uint64_t at =
            m.recordOffset + static_cast<std::uint32_t>(h.statusOffset) + static_cast<std::uint32_t>(m.statusIndex);
        std::uint8_t status = 0;
        file.readAt(at, std::span(&status, 1));
        if (status == log::statusFailed) continue;
        const std::uint8_t failed = log::statusFailed;
        file.writeAt(at, std::span(&failed, 1));
        ++written;
    }
    return written;
}

} // namespace

CheckOutcome checkBounces(const std::string& logPath, MailboxSource& source, const CheckOptions& options,
                          std::shared_ptr<log::LogFileSystem> files) {
    if (!files) files = std::make_shared<log::NativeLogFileSystem>();
    CheckOutcome out;
    const std::string account = source.account();

    // The mailbox first, before the log is held: reading it may take a while.
    BounceBook book = readBounceBook(logPath);
    MailboxPlace place{account, 0, 0};
    for (const MailboxPlace& p : book.mailboxes)
        if (p.account == account) place = p;
    MailboxSource::Batch batch = source.fetch(place.uidValidity, place.uidValidity ? place.lastUid : 0);
    out.messagesRead = static_cast<int>(batch.messages.size());

    std::unique_ptr<log::WritableFile> file = files->openForUpdate(logPath);
    // Another check may have run meanwhile: the book as it is now is the one to add to.
    book = readBounceBook(logPath);
    // A check cut short after writing its book left bytes to mark.
    out.replayed = applyMarks(*file, book.marks);
    if (out.replayed > 0) file->flush();

    std::vector<LoggedMailing> logged;
    bool logRead = false;
    std::set<std::string> seen(book.seen.begin(), book.seen.end());
    const double sinceUtc = options.sinceDays > 0 ? log::universalFromLocal(options.now) - options.sinceDays : 0;
    std::vector<BounceMark> added;
    for (const FetchedMessage& message : batch.messages) {
        const BounceReport report = readBounce(message.bytes);
        if (report.kind == MessageKind::AutoReply) ++out.autoReplies;
        if (report.kind == MessageKind::Delayed) ++out.delayed;
        if (report.kind != MessageKind::Bounce) continue;
        if (options.sinceDays > 0)
            if (const auto when = universalDateOf(report.date); when && *when < sinceUtc) continue;
        const std::string key = reportKey(report, account, batch.uidValidity, message.uid);
        if (!seen.insert(key).second) {
            ++out.alreadyCounted;
            continue;
        }
        book.seen.push_back(key);
        ++out.reports;
        if (!logRead) {
            logged = readLog(*file);
            logRead = true;
        }
        for (const RecipientStatus& r : report.failed) {
            if (!r.hard()) book.soft.push_back({lowered(r.address), key});
            const Match match = matchRecipient(logged, report, r);
            if (!match.mailing) {
                out.unmatched.push_back({r, match.why});
                continue;
            }
            const auto& header = match.mailing->record.header;
            const bool known = std::any_of(book.marks.begin(), book.marks.end(), [&](const BounceMark& m) {
                return m.recordOffset == match.mailing->record.offset &&
                       m.statusIndex == static_cast<std::int32_t>(match.index);
            });
            // A row that failed when it was sent, or that an earlier report marked, stays as it is.
            if (known || match.mailing->statuses[match.index] != log::statusSent) continue;
            BounceMark mark{match.mailing->record.offset, header.started, static_cast<std::int32_t>(match.index),
                            lowered(r.address),           r.status,       r.diagnostic};
            book.marks.push_back(mark);
            added.push_back(std::move(mark));
        }
    }

    // Where the mailbox was read to, and what was found there: on the disk before any status
    // byte changes, so that a check cut short is finished by the next one.
    bool placed = false;
    for (MailboxPlace& p : book.mailboxes)
        if (p.account == account) {
            p = {account, batch.uidValidity,
                 std::max(batch.lastUid, p.uidValidity == batch.uidValidity ? p.lastUid : 0)};
            placed = true;
        }
    if (!placed) book.mailboxes.push_back({account, batch.uidValidity, batch.lastUid});
    const std::string text = formatBounceBook(book);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const std::span<const std::uint8_t> pieces[] = {bytes};
    files->create(bounceBookPath(logPath), pieces, log::Existing::Replace);

    if (applyMarks(*file, added) > 0) file->flush();
    out.marked = std::move(added);
    file.reset();

    // The list takes each hard bounce of the book: adding is idempotent, so a check cut short
    // before this point leaves none out.
    std::vector<std::string> hard;
    for (const BounceMark& m : book.marks)
        if (m.hard()) hard.push_back(m.address);
    send::DoNotMailList list;
    if (!options.doNotMailFile.empty()) {
        if (!hard.empty()) out.doNotMailAdded = send::addToDoNotMailList(options.doNotMailFile, hard);
        list = send::DoNotMailList::read(options.doNotMailFile);
    }
    std::map<std::string, int> softCounts;
    for (const SoftBounce& s : book.soft)
        ++softCounts[s.address];
    for (const auto& [address, count] : softCounts)
        if (count >= 3 && !list.coversCell(address)) out.softOffered.emplace_back(address, count);
    return out;
}

} // namespace quillory::mailbox
