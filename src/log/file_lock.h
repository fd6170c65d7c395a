// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one place that talks to the operating system for log files. A log file is held with
// an exclusive lock while it is open: on POSIX an advisory flock() lock, which every
// Quillory window takes, on Windows a share mode of none. Nothing here waits for the lock:
// a file someone else holds is reported as busy at once, and the caller decides how long to
// try again.

#include "log/log_file.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quillory::log {

class LockedFile final : public WritableFile {
public:
    // Existing file, read and write. Throws FileError: FileNotFound, FileBusy, FileUnwritable.
    static std::unique_ptr<LockedFile> openForUpdate(const std::string& path);
    // Existing file, read only (the log browser's hold on the log it shows).
    static std::unique_ptr<LockedFile> openForReading(const std::string& path);
    // See LogFileSystem::create.
    static bool create(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                       Existing existing);
    static bool exists(const std::string& path);
    // A new file, never one that exists already (nullptr then), held from the moment it has its
    // name and readable by its owner only. Throws FileError.
    static std::unique_ptr<LockedFile> createNew(const std::string& path);

    ~LockedFile() override;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    std::uint64_t size() const override;
    void readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override;
    void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    void truncate(std::uint64_t size) override;
    void flush() override;

    const std::string& path() const { return m_path; }
    // Takes the file's name away while it is still held, so no one who waits for it finds it
    // again, then lets it go. False when the name could not be removed.
    static bool removeHeld(std::unique_ptr<LockedFile> file);
    // Makes the name of the file at `path` (a new one, or one that went) survive a power cut.
    static void syncName(const std::string& path);

private:
    enum class Mode { Update, Read };
    static std::unique_ptr<LockedFile> open(const std::string& path, Mode mode);
    LockedFile(std::string path, std::intptr_t handle) : m_path(std::move(path)), m_handle(handle) {}

    std::string m_path;
    std::intptr_t m_handle; // a file descriptor, or a HANDLE on Windows
};

// The log files of the real file system.
class NativeLogFileSystem final : public LogFileSystem {
public:
    bool exists(const std::string& path) override { return LockedFile::exists(path); }
    bool create(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                Existing existing) override {
        return LockedFile::create(path, pieces, existing);
    }
    std::unique_ptr<WritableFile> openForUpdate(const std::string& path) override {
        return LockedFile::openForUpdate(path);
    }
    std::unique_ptr<WritableFile> createNew(const std::string& path) override { return LockedFile::createNew(path); }
    void syncName(const std::string& path) override { LockedFile::syncName(path); }
    // Only files this file system handed out come back here.
    bool removeHeld(std::unique_ptr<WritableFile> file) override {
        return LockedFile::removeHeld(std::unique_ptr<LockedFile>(static_cast<LockedFile*>(file.release())));
    }
};

// This start of the system, as LogFileSystem::bootIdentifier tells it.
std::string currentBootIdentifier();

// The local date and time now, as days since 30 December 1899.
double localDateTimeNow();

// Local date-times are the clock on the wall: across a change to or from daylight-saving time a
// difference of two of them is an hour off the time that passed. These turn a local date-time
// into the same moment on the UTC clock (still days since 30 December 1899), where differences
// are real time, and back, by the system's time zone rules (TZ where it is set). A local time that
// such a change skips or repeats gets the offset the system picks.
double universalFromLocal(double localDateTime);
double localFromUniversal(double universalDateTime);

} // namespace quillory::log
