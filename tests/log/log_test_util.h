// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Shared helpers of the log tests: a scratch folder, a settable clock, a recording observer,
// and a Job built from rows.

#include "app/job.h"
#include "session/job_session.h"
#include "log/file_lock.h"
#include "log/log_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

namespace quillory::log::testing {

// The real log files, for a test to change one thing about them by overriding it.
class RealLogFiles : public LogFileSystem {
public:
    bool exists(const std::string& path) override { return m_native.exists(path); }
    bool create(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                Existing existing) override {
        return m_native.create(path, pieces, existing);
    }
    std::unique_ptr<WritableFile> openForUpdate(const std::string& path) override {
        return m_native.openForUpdate(path);
    }
    std::unique_ptr<WritableFile> createNew(const std::string& path) override { return m_native.createNew(path); }
    bool removeHeld(std::unique_ptr<WritableFile> file) override { return m_native.removeHeld(std::move(file)); }
    void syncName(const std::string& path) override { m_native.syncName(path); }

private:
    NativeLogFileSystem m_native;
};

#ifndef _WIN32
// No file of the process may grow beyond `bytes`, as on a disk with that much room left: a
// write past it fails (the signal it would raise is ignored meanwhile).
class DiskRoom final {
public:
    explicit DiskRoom(rlim_t bytes) {
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_limit);
        rlimit limited = m_limit;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~DiskRoom() {
        setrlimit(RLIMIT_FSIZE, &m_limit);
        std::signal(SIGXFSZ, m_handler);
    }
    DiskRoom(const DiskRoom&) = delete;
    DiskRoom& operator=(const DiskRoom&) = delete;

private:
    rlimit m_limit{};
    void (*m_handler)(int) = nullptr;
};
#endif

class ScratchDir {
public:
    ScratchDir() {
        static std::atomic<int> n{0};
        m_dir = std::filesystem::temp_directory_path() /
                ("quillory_log_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 std::to_string(n++) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    ~ScratchDir() { std::filesystem::remove_all(m_dir); }
    std::string path(const std::string& name) const { return (m_dir / name).string(); }

private:
    std::filesystem::path m_dir;
};

inline std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Message {
    std::string kind, caption, text;
    bool operator==(const Message&) const = default;
};

class RecordingObserver final : public LogWriterObserver {
public:
    void info(const std::string& caption, const std::string& text) override {
        messages.push_back({"info", caption, text});
    }
    void error(const std::string& caption, const std::string& text) override {
        messages.push_back({"error", caption, text});
    }
    std::vector<Message> messages;
};

// A live mailing's Job: a mailing grid with the headings in row 0 and the row numbers in column 0.
// (A Job holds an atomic and cannot be moved, hence the pointer.)
inline std::unique_ptr<app::Job> makeJob(const std::vector<std::string>& headings,
                                         const std::vector<std::vector<std::string>>& rows, int addressDataColumn) {
    auto owner = std::make_unique<app::Job>();
    app::Job& job = *owner;
    job.testMode = false;
    const int cols = static_cast<int>(headings.size());
    job.mailingGrid.resize(cols + merge::firstDataCol, static_cast<int>(rows.size()) + merge::firstDataRow);
    for (int c = 0; c < cols; ++c)
        job.mailingGrid.setCell(c + merge::firstDataCol, 0, headings[c]);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const int row = static_cast<int>(r) + merge::firstDataRow;
        job.mailingGrid.setCell(0, row, std::to_string(r + 1));
        for (int c = 0; c < cols; ++c)
            job.mailingGrid.setCell(c + merge::firstDataCol, row, rows[r][c]);
    }
    job.addressCol = addressDataColumn + merge::firstDataCol;
    return owner;
}

} // namespace quillory::log::testing
