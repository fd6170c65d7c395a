// SPDX-License-Identifier: GPL-3.0-or-later
// A mailing log opened as the log browser opens it: the reader's checks, both tree builds, and
// every question the browser and the command line ask of a mailing, on bytes from a file.

#include "fuzz_check.h"
#include "browser/log_tree.h"
#include "log/log_reader.h"
#include "text/error.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>

using namespace quillory;

namespace {

// One in-memory file for the whole run; the reader opens it by path like any log.
const std::string& scratchPath() {
    static const std::string path = [] {
        const int fd = memfd_create("fuzz_log_reader", 0);
        FUZZ_CHECK(fd >= 0);
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

void writeScratch(const std::uint8_t* data, std::size_t size) {
    const int fd = std::stoi(scratchPath().substr(std::string("/proc/self/fd/").size()));
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        FUZZ_CHECK(n > 0);
        done += static_cast<std::size_t>(n);
    }
}

void askEverything(log::TlogReader& reader, std::uint64_t fileSize) {
    for (int number = 1; number <= reader.mailingCount(); ++number) {
        const log::MailingRecordRef record = reader.mailingByNumber(number);
        const std::uint64_t at = record.offset;
        const std::uint64_t length = record.end() - record.offset;
        FUZZ_CHECK(record.end() <= fileSize);
        FUZZ_CHECK(reader.readSubject(at, false).size() <= std::max<std::uint64_t>(length, 16));
        FUZZ_CHECK(reader.readSenderName(at).size() <= length);
        FUZZ_CHECK(reader.readSenderAddress(at).size() <= length);
        FUZZ_CHECK(reader.readTemplateAt(at).size() <= length);
        const std::int32_t attachments = reader.attachmentCount(at);
        FUZZ_CHECK(reader.hasAttachments(at) == (attachments > 0));
        for (const std::string& path : reader.readAttachmentPaths(at))
            FUZZ_CHECK(path.size() <= length);
        for (std::int32_t i = 0; i < std::min(attachments, 4); ++i)
            FUZZ_CHECK(reader.readAttachmentName(at, i).size() <= length);
        reader.readAttachmentNames(at);
        FUZZ_CHECK(reader.readStatuses(at).size() <= length);
        const log::TlogReader::Grid grid = reader.readGridOfMailing(number);
        // Lines the record does not hold are never made up.
        FUZZ_CHECK(grid.lines.size() <= length);
        const auto lines = static_cast<std::int32_t>(grid.lines.size());
        // The first few messages and the lines around the end, which the status block may not reach.
        for (std::int32_t line : {1, 2, 3, lines - 1, lines, lines + 1}) {
            if (line < 1) continue;
            reader.statusOf(at, line);
            try {
                reader.messageText(at, line);
            } catch (const Error&) {
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    writeScratch(data, size);
    log::TlogReader reader;
    try {
        reader.open(scratchPath());
    } catch (const Error&) {
        FUZZ_CHECK(!reader.isOpen());
        return 0;
    }
    FUZZ_CHECK(reader.totalDataLines() <= size);
    try {
        askEverything(reader, size);
    } catch (const Error&) {
    }
    for (const bool byRecipient : {false, true}) {
        browser::LogTree tree;
        try {
            if (byRecipient)
                tree.buildByRecipient(reader);
            else
                tree.buildByDate(reader);
        } catch (const Error&) {
            // A failed build leaves nothing behind.
            FUZZ_CHECK(tree.viewMode() == browser::ViewMode::None && tree.leaves().empty());
            continue;
        }
        FUZZ_CHECK(tree.leaves().size() <= reader.totalDataLines());
        FUZZ_CHECK(tree.tops().size() <= std::max<std::size_t>(tree.leaves().size(), tree.mailingCount()));
        tree.sortLeavesByAddress(true);
        tree.sortLeavesByAddress(false);
        for (std::size_t t = 0; t < tree.topRowCount(); ++t)
            for (std::size_t l = 0; l < tree.leafRowCount(t); ++l) {
                const browser::TlogNodeRec& leaf = tree.leafNode(t, l);
                FUZZ_CHECK(leaf.mailingNumber >= 1 &&
                           static_cast<std::size_t>(leaf.mailingNumber) <= tree.mailingCount());
                FUZZ_CHECK(leaf.address().size() <= size);
            }
    }
    return 0;
}
