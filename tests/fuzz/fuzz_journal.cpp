// SPDX-License-Identifier: GPL-3.0-or-later
// A mailing's journal read back for recovery. Its header and entries carry check sums that
// random bytes almost never match, so the first input byte says which of them the harness
// makes right before reading: the reader's later checks then see damaged contents too.

#include "fuzz_check.h"
#include "memory_file.h"
#include "log/log_format.h"
#include "log/log_journal.h"
#include "text/error.h"

#include <cstring>
#include <string>

using namespace quillory;
using namespace quillory::log;

namespace {


std::uint32_t getU32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(getInt32(reinterpret_cast<const std::uint8_t*>(s.data()) + at));
}
void putU32(std::string& s, std::size_t at, std::uint32_t v) {
    putInt32(reinterpret_cast<std::uint8_t*>(s.data()) + at, static_cast<std::int32_t>(v));
}
std::uint32_t crcOf(const std::string& s, std::size_t at, std::size_t n, std::uint32_t crc = 0) {
    return crc32(std::span(reinterpret_cast<const std::uint8_t*>(s.data()) + at, n), crc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((mode & 1) && bytes.size() >= journalHeaderSize) {
        std::memcpy(bytes.data(), journalMagic.data(), journalMagic.size());
        putU32(bytes, 8, journalVersion);
        const std::uint64_t room = bytes.size() - journalHeaderSize;
        const std::uint64_t begun = std::min<std::uint64_t>(getU32(bytes, 16), room);
        putU32(bytes, 16, static_cast<std::uint32_t>(begun));
        if (begun >= static_cast<std::uint64_t>(mailingHeaderSize)) {
            // The row count the grid says, as a writer would have stored it.
            const std::int32_t lines = getInt32(reinterpret_cast<const std::uint8_t*>(bytes.data()) +
                                                journalHeaderSize + mailingHeaderAt::lineCount);
            if (mode & 4) putU32(bytes, 20, static_cast<std::uint32_t>(static_cast<std::int64_t>(lines) - 1));
        }
        // The extension after the begun record: the boot it was written on and the job's fields.
        const std::uint64_t extension = std::min<std::uint64_t>(getU32(bytes, 28), room - begun);
        putU32(bytes, 28, static_cast<std::uint32_t>(extension));
        std::uint32_t sum = crcOf(bytes, 28, 4, crcOf(bytes, 0, 24));
        sum = crcOf(bytes, journalHeaderSize, begun + extension, sum);
        putU32(bytes, 24, sum);
        if (mode & 2) {
            std::uint32_t number = 0;
            for (std::size_t at = journalHeaderSize + begun + extension; bytes.size() - at >= journalEntrySize;
                 ++number) {
                std::uint8_t n[4];
                putInt32(n, static_cast<std::int32_t>(number));
                putU32(bytes, at + 8, crc32(std::span(n, 4), crcOf(bytes, at, 8)));
                at += journalEntrySize;
                if (bytes[at - journalEntrySize + 4] != 'R') continue;
                // A reply's text follows its entry, with a check sum of its own at its end.
                const std::size_t length = static_cast<std::uint8_t>(bytes[at - journalEntrySize + 5]) |
                                           static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[at - journalEntrySize + 6])) << 8;
                const std::size_t need = (length + 4 + journalEntrySize - 1) / journalEntrySize * journalEntrySize;
                if (bytes.size() - at < need) break;
                putU32(bytes, at + need - 4, crc32(std::span(n, 4), crcOf(bytes, at, need - 4)));
                at += need;
            }
        }
    }
    const fuzz::MemoryFile file(bytes);
    try {
        // Read as on the machine that wrote it when the input says so: the entries then decide.
        const ReadJournal j = readJournal(file, (mode & 8) ? std::string_view("boot") : std::string_view());
        const JournalRecovery& f = j.facts;
        FUZZ_CHECK(j.begunSize + journalHeaderSize <= bytes.size());
        FUZZ_CHECK(f.dataRows >= 0 && static_cast<std::uint64_t>(f.dataRows) <= bytes.size());
        // The completed record is the begun one, at most one status byte per row, and the notes
        // after them: replies and unknown outcomes, one per row at most, in row order, and the
        // job's fields.
        FUZZ_CHECK(j.replies.size() <= static_cast<std::size_t>(f.dataRows));
        FUZZ_CHECK(j.unknown.size() == f.unknown.size());
        for (const auto* notes : {&j.replies, &j.unknown})
            for (std::size_t i = 0; i < notes->size(); ++i) {
                const FailureReply& r = (*notes)[i];
                FUZZ_CHECK(r.statusIndex >= 0 && r.statusIndex < f.dataRows);
                FUZZ_CHECK(i == 0 || r.statusIndex > (*notes)[i - 1].statusIndex);
                FUZZ_CHECK(!r.reply.empty() && r.reply.size() <= maxReplyBytes);
            }
        FUZZ_CHECK(j.record.size() <=
                   j.begunSize + static_cast<std::size_t>(f.dataRows) + noteBlocksSize(j.replies, j.unknown, j.fields));
        FUZZ_CHECK(f.handled >= 0 && f.handled <= f.dataRows);
        FUZZ_CHECK(f.sent + f.failed + f.notSent == f.handled);
        FUZZ_CHECK(f.unknown.size() + static_cast<std::size_t>(f.handled) <= static_cast<std::size_t>(f.dataRows));
        for (const JournalRecovery::UnknownRow& u : f.unknown) {
            FUZZ_CHECK(u.row >= 1 && u.row <= f.dataRows);
            FUZZ_CHECK(u.address.size() <= j.begunSize);
        }
        // What recovery appends passes the checks the log's own reader makes.
        checkMailingHeader(j.header, 0, j.record.size());
        JournalRecovery told = f;
        told.result = JournalRecovery::Result::Recovered;
        FUZZ_CHECK(!recoveryMessage({told}).empty());
    } catch (const FormatError&) {
    } catch (const FileError&) {
    }
    return 0;
}
