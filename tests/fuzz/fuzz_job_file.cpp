// SPDX-License-Identifier: GPL-3.0-or-later
// A job file, read in each of the three modes; a job that can be saved must read back as
// exactly the job that was saved.

#include "fuzz_check.h"
#include "merge/job_file.h"
#include "merge/mailing_grid.h"
#include "text/file_io.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace quillory;
using namespace quillory::merge;

namespace {

// Files in a folder of this process's own, so that harnesses run side by side; in memory
// where the system offers it, since every save is flushed to the disk.
std::string scratch(const char* name) {
    static const std::string dir = [] {
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
        static const std::filesystem::path d = base / ("quillory-fuzz-job-" + std::to_string(getpid()));
        std::filesystem::create_directories(d);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(d, ignored);
        });
        return text::pathText(d);
    }();
    return dir + "/" + name;
}

const auto anyFile = [](const std::string&) { return true; };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(fuzz::bytesOf(data, size));
    const std::string file = scratch("a.dor");
    text::writeFileAtomically(file, input);

    for (JobReadMode mode : {JobReadMode::GridOnly, JobReadMode::TemplateOnly}) {
        merge::Job job;
        try {
            readJobFile(file, mode, job, anyFile);
        } catch (const MessageError&) {
        }
    }
    merge::Job job;
    JobReadResult first;
    try {
        first = readJobFile(file, JobReadMode::WholeJob, job, anyFile);
    } catch (const MessageError&) {
        return 0;
    }
    const std::string templ = first.templateText.value_or(std::string());
    if (whyJobFileWouldReadBackDifferently(job, templ)) return 0;

    // The cleaning the writer does (tabs and line breaks in cells become spaces) is part of
    // saving; what it writes must then come back unchanged.
    const std::string again = scratch("b.dor");
    saveJobFile(again, job, templ);
    merge::Job back;
    const JobReadResult second = readJobFile(again, JobReadMode::WholeJob, back, anyFile);
    FUZZ_CHECK(second.complete);
    FUZZ_CHECK(back.replyTo == job.replyTo && back.unsubscribe == job.unsubscribe);
    FUZZ_CHECK(jobFileText(back, second.templateText.value_or(std::string())) == text::readFile(again));
    return 0;
}
