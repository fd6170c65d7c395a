// SPDX-License-Identifier: GPL-3.0-or-later
// A mailing log: the walk over its records and every block reader, on bytes held in memory.

#include "fuzz_check.h"
#include "log/log_format.h"
#include "log/log_reader.h"
#include "memory_file.h"
#include "text/error.h"

#include <cstring>

using namespace quillory;
using namespace quillory::log;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::MemoryFile file(fuzz::bytesOf(data, size));
    try {
        RecordWalk walk(file);
        const std::uint64_t newest = walk.newestRecordOffset();
        FUZZ_CHECK(newest <= file.size());
        for (const MailingRecordRef& record : listRecords(file)) {
            FUZZ_CHECK(record.end() <= file.size());
            // Blocks may overlap in a damaged record, but none reaches beyond it, so reading a
            // record never takes more than a few times its size.
            const std::uint64_t length = record.end() - record.offset;
            std::uint64_t bytes = 0;
            std::vector<std::uint8_t> buffer;
            GridLineCursor cursor(file, record, buffer);
            for (GridLine line; cursor.next(line);) {
                FUZZ_CHECK(line.offset >= record.offset && line.offset < record.end());
                bytes += line.text.size();
            }
            FUZZ_CHECK(bytes <= length);
            bytes = 0;
            for (const std::string& a : readAttachmentBlocks(file, record))
                bytes += a.size();
            FUZZ_CHECK(bytes <= length);
            for (TextBlock block :
                 {TextBlock::Template, TextBlock::Subject, TextBlock::SenderName, TextBlock::SenderAddress})
                if (auto s = readStringBlock(file, record, block)) FUZZ_CHECK(s->size() <= length);
            FUZZ_CHECK(readStatusBlock(file, record).size() <= length);
        }
    } catch (const FormatError&) {
    } catch (const FileError&) {
    }
    return 0;
}
