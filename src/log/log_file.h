// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the log code needs from an open file: positioned reads and writes. The native file
// (file_lock.h) implements it; tests put wrappers around it that fail on purpose.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quillory::log {

class ReadableFile {
public:
    virtual ~ReadableFile() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly out.size() bytes or throws FileError.
    virtual void readAt(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

class WritableFile : public ReadableFile {
public:
    // Writes all bytes or throws FileError; a failure may leave any prefix written.
    virtual void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    virtual void truncate(std::uint64_t size) = 0;
    // Returns once everything written so far is on the disk.
    virtual void flush() = 0;
};

// What a new file may replace.
enum class Existing {
    Replace,         // any file of that name, unless someone holds it (FileError, FileBusy)
    KeepUnlessEmpty, // only an empty file: a file with bytes in it is left as it is
};

// Where the writer opens its files. Every file it hands out is held exclusively until released.
class LogFileSystem {
public:
    virtual ~LogFileSystem() = default;
    virtual bool exists(const std::string& path) = 0;
    // Makes `path` a file holding the pieces one after the other, in one step: they go to a
    // temporary file beside it, which then takes the name, so no one ever sees the file half
    // written and a failure leaves no file behind. Returns false when `existing` kept the file
    // that is there. Throws FileError.
    virtual bool create(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                        Existing existing) = 0;
    // Opens an existing file for reading and writing without waiting for a lock someone else
    // holds; throws FileError with ErrorCode::FileBusy when it is held, FileNotFound when missing.
    virtual std::unique_ptr<WritableFile> openForUpdate(const std::string& path) = 0;
    // A new, empty file held exclusively; nothing when a file of that name exists. Throws FileError.
    virtual std::unique_ptr<WritableFile> createNew(const std::string& path) = 0;
    // Takes the held file's name away, then lets the file go. False when the name stays.
    virtual bool removeHeld(std::unique_ptr<WritableFile> file) = 0;
    // Returns once the name of the file at `path` is on the disk as far as the system can tell:
    // a file system may keep a new name only in memory after the file's own bytes are written out.
    virtual void syncName(const std::string& path) = 0;
    // Tells this start of the system from any other (empty when unknown): bytes written but not
    // yet on the disk survive a program that dies, not a machine that stops.
    virtual std::string bootIdentifier();
};

} // namespace quillory::log
