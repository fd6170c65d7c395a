// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Small mailing logs for the reader and browser tests, written by the real writer and then
// changed byte by byte where a test needs a log the writer would not produce.

#include "log_test_util.h"

#include "app/settings.h"
#include "log/log_format.h"
#include "log/log_reader.h"
#include "log/log_writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillory::log::testing {

struct MailingPlan {
    double started = dateTimeFromCivil(2026, 3, 14, 9, 30);
    std::vector<std::string> headings = {"Name", "Mail"};
    std::vector<std::vector<std::string>> rows;
    int addressColumn = 1;
    std::string templ = "Dear {{Name}}";
    std::string subject = "Hello";
    std::string fromName;
    std::string fromAddress;
    std::vector<std::string> attachments;
    std::vector<std::uint8_t> results; // one status byte per processed row
    bool test = false;
    std::vector<FailureReply> replies; // the server's replies to failed rows
    std::vector<FailureReply> unknown; // why the outcome of rows logged as not sent is unknown
    std::string replyTo;
    std::string unsubscribe;
    int attachmentColumn = -1; // a data column from 0 holding each row's own files; -1: none
    int ccColumn = -1;         // data columns from 0 adding Cc and Bcc recipients; -1: none
    int bccColumn = -1;
};

// Appends one mailing to the log at `path` (created when missing); returns the record's offset.
inline std::uint64_t appendMailing(const std::string& path, const MailingPlan& m) {
    app::Settings settings;
    settings.confirmSaved = false;
    RecordingObserver observer;
    TlogWriter writer(session::savedLogHooks(settings), observer, [&] { return m.started; });
    auto job = makeJob(m.headings, m.rows, m.addressColumn);
    job->subject = m.subject;
    job->fromName = m.fromName;
    job->fromAddress = m.fromAddress;
    job->attachmentList = m.attachments;
    job->testMode = m.test;
    job->replyTo = m.replyTo;
    job->unsubscribe = m.unsubscribe;
    if (m.attachmentColumn >= 0) job->attachmentCol = merge::firstDataCol + m.attachmentColumn;
    if (m.ccColumn >= 0) job->ccCol = merge::firstDataCol + m.ccColumn;
    if (m.bccColumn >= 0) job->bccCol = merge::firstDataCol + m.bccColumn;
    writer.beginMailing(path, *job, m.templ);
    EXPECT_TRUE(writer.finishMailing(m.results, {}, m.replies, m.unknown));
    const std::vector<std::uint8_t> bytes = fileBytes(path);
    const auto newest = static_cast<std::uint64_t>(getInt32(bytes.data() + fileHeaderAt::newestMailing));
    EXPECT_EQ(bytes[newest + mailingHeaderAt::testFlag], m.test ? 1 : 0);
    return newest;
}

inline std::string writeLog(const ScratchDir& dir, const std::string& name, const std::vector<MailingPlan>& mailings) {
    const std::string path = dir.path(name);
    for (const MailingPlan& m : mailings)
        appendMailing(path, m);
    return path;
}

// A record's grid lines as the log browser reads them, heading line first.
inline std::vector<std::string> gridLinesOf(const ReadableFile& file, const MailingRecordRef& record) {
    std::vector<std::uint8_t> buffer;
    GridLineCursor cursor(file, record, buffer);
    std::vector<std::string> lines;
    for (GridLine line; cursor.next(line);)
        lines.emplace_back(line.text);
    return lines;
}

inline void putInt32At(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::int32_t value) {
    putInt32(bytes.data() + at, value);
}

} // namespace quillory::log::testing
