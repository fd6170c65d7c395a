// SPDX-License-Identifier: GPL-3.0-or-later
#include "log/file_lock.h"

#include "log/log_format.h"
#include "merge/day_serial.h"
#include "text/error.h"
#include "text/file_io.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#endif

namespace quillory::log {

namespace {

std::string quoted(const std::string& path) {
    return "\"" + path + "\"";
}

// A temporary file beside the one it becomes, so the rename stays within one file system.
std::filesystem::path temporaryBeside(const std::filesystem::path& target) {
    // A suffix of eight hex digits from a random number, e.g. "mailing.log" →
    // "mailing.log.tmp0000beef". A clash with another writer is rare, and the callers retry it.
    std::random_device rd;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".tmp%08x", static_cast<unsigned>(rd()));
    std::filesystem::path temp = target;
    temp += suffix;
    return temp;
}

// How many random temporary names are tried before the create gives up.
constexpr int temporaryNameTries = 16;
// Another program can take or swap a name between two calls; a name that keeps changing
// (or a dangling link that no open finds and no link may replace) ends in an error.
constexpr int nameTries = 16;

} // namespace

// On Windows this is always empty; on other systems it is the Linux boot id when one can be read.
std::string LogFileSystem::bootIdentifier() {
    return currentBootIdentifier();
}

std::unique_ptr<LockedFile> LockedFile::openForUpdate(const std::string& path) {
    return open(path, Mode::Update);
}
std::unique_ptr<LockedFile> LockedFile::openForReading(const std::string& path) {
    return open(path, Mode::Read);
}

#ifdef _WIN32

namespace {

HANDLE asHandle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

// Reads GetLastError itself, so it must run before any call that could change it. Callers that
// close or delete first save the error and restore it with SetLastError. Sharing and lock
// violations become FileBusy, a missing file or folder FileNotFound, and anything else the given
// code with the system error number.
[[noreturn]] void fail(const std::string& path, const char* what, ErrorCode fallback) {
    const DWORD e = GetLastError();
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION)
        throw FileError("the log file " + quoted(path) + " is in use by another window or program",
                        ErrorCode::FileBusy);
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
        throw FileError("the log file " + quoted(path) + " does not exist", ErrorCode::FileNotFound);
    throw FileError(std::string(what) + " " + quoted(path) + " (system error " + std::to_string(e) + ")", fallback);
}

// CREATE_NEW fails on an existing name, so a taken name is retried with a new suffix. The pieces
// are written in order in chunks of at most 1 GiB, since WriteFile takes a DWORD count. The file
// is flushed and closed before its path is returned, and on any failure it is deleted before the
// error is thrown.
std::filesystem::path writeTemporary(const std::filesystem::path& target,
                                     std::span<const std::span<const std::uint8_t>> pieces, const std::string& path) {
    std::filesystem::path temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int tries = 1;; ++tries) {
        temp = temporaryBeside(target);
        h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        if (GetLastError() != ERROR_FILE_EXISTS || tries == temporaryNameTries)
            fail(path, "cannot create the log file", ErrorCode::FileUnwritable);
    }
    // Keeps the write's error across the clean-up, so fail reports the cause and not the close or
    // delete.
    auto abandon = [&] {
        const DWORD e = GetLastError();
        CloseHandle(h);
        DeleteFileW(temp.c_str());
        SetLastError(e);
        fail(path, "cannot write the log file", ErrorCode::FileUnwritable);
    };
    for (const auto piece : pieces) {
        std::size_t done = 0;
        while (done < piece.size()) {
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(piece.size() - done, 1u << 30));
            DWORD put = 0;
            // A write of zero bytes counts as a failure, which keeps the loop from spinning.
            if (!WriteFile(h, piece.data() + done, want, &put, nullptr) || put == 0) abandon();
            done += put;
        }
    }
    if (!FlushFileBuffers(h)) abandon();
    if (!CloseHandle(h)) {
        const DWORD e = GetLastError();
        DeleteFileW(temp.c_str());
        SetLastError(e);
        fail(path, "cannot write the log file", ErrorCode::FileUnwritable);
    }
    return temp;
}

} // namespace

// Share mode 0 makes the open itself the lock: while this handle lives, no other open of the file
// succeeds, and a second opener gets a sharing violation, reported as FileBusy.
std::unique_ptr<LockedFile> LockedFile::open(const std::string& path, Mode mode) {
    const DWORD access = mode == Mode::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    HANDLE h = CreateFileW(text::nativePath(path).c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(path, "cannot open the log file", ErrorCode::FileUnwritable);
    return std::unique_ptr<LockedFile>(new LockedFile(path, reinterpret_cast<std::intptr_t>(h)));
}

// Writes the whole content to a temporary file beside the log and moves it onto the name. It
// returns false, with nothing written, when KeepUnlessEmpty finds the log non-empty or held by
// someone. Up to nameTries rounds are made when a new log takes the name between the look and the
// move.
bool LockedFile::create(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                        Existing existing) {
    const std::filesystem::path target = text::nativePath(path);
    for (int tries = 1;; ++tries) {
        // Opening with no sharing tells whether someone holds the file that is there.
        bool replacing = false;
        HANDLE old = CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
        if (old == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            // An empty file that someone holds is theirs to fill.
            if ((e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) && existing == Existing::KeepUnlessEmpty)
                return false;
            if (e != ERROR_FILE_NOT_FOUND) fail(path, "cannot open the log file", ErrorCode::FileUnwritable);
        } else {
            LARGE_INTEGER size{};
            const BOOL sized = GetFileSizeEx(old, &size);
            const DWORD e = GetLastError();
            CloseHandle(old);
            if (!sized) {
                SetLastError(e);
                fail(path, "cannot read the size of", ErrorCode::FileUnreadable);
            }
            // A file that is there but empty may be replaced even under KeepUnlessEmpty.
            if (existing == Existing::KeepUnlessEmpty && size.QuadPart > 0) return false;
            replacing = true;
        }
        const std::filesystem::path temp = writeTemporary(target, pieces, path);
        // Replacing is allowed only when a file was seen or Replace is asked for. Otherwise a log
        // that appeared meanwhile makes the move fail, and the next round looks at it.
        const DWORD flags =
            MOVEFILE_WRITE_THROUGH | (replacing || existing == Existing::Replace ? MOVEFILE_REPLACE_EXISTING : 0);
        if (MoveFileExW(temp.c_str(), target.c_str(), flags)) return true;
        const DWORD e = GetLastError();
        DeleteFileW(temp.c_str());
        // Someone else's new log took the name first.
        if (!replacing && (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) && tries < nameTries) continue;
        SetLastError(e);
        fail(path, "cannot create the log file", ErrorCode::FileUnwritable);
    }
}

bool LockedFile::exists(const std::string& path) {
    const DWORD a = GetFileAttributesW(text::nativePath(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Returns nullptr when the name exists already; otherwise the new file, opened with no sharing, so
// it is held from the start.
std::unique_ptr<LockedFile> LockedFile::createNew(const std::string& path) {
    HANDLE h = CreateFileW(text::nativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
        fail(path, "cannot create", ErrorCode::FileUnwritable);
    }
    return std::unique_ptr<LockedFile>(new LockedFile(path, reinterpret_cast<std::intptr_t>(h)));
}

// Returns whether DeleteFileW removed the name; the handle is closed either way.
bool LockedFile::removeHeld(std::unique_ptr<LockedFile> file) {
    // Without share-delete the name cannot go while the handle is open.
    const std::filesystem::path native = text::nativePath(file->m_path);
    file.reset();
    return DeleteFileW(native.c_str()) != 0;
}

LockedFile::~LockedFile() {
    CloseHandle(asHandle(m_handle));
}

std::uint64_t LockedFile::size() const {
    LARGE_INTEGER s{};
    if (!GetFileSizeEx(asHandle(m_handle), &s)) fail(m_path, "cannot read the size of", ErrorCode::FileUnreadable);
    return static_cast<std::uint64_t>(s.QuadPart);
}

// Each read names its own offset through OVERLAPPED, split into low and high 32 bits: offset
// 0x100000010 gives Offset 0x10 and OffsetHigh 1. A read of no bytes before out is full means the
// file is shorter than asked.
void LockedFile::readAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        OVERLAPPED ov{};
        const std::uint64_t at = offset + done;
        ov.Offset = static_cast<DWORD>(at);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(asHandle(m_handle), out.data() + done, want, &got, &ov))
            fail(m_path, "cannot read", ErrorCode::FileUnreadable);
        if (got == 0) throw FileError("the log file " + quoted(m_path) + " ends too early", ErrorCode::FileUnreadable);
        done += got;
    }
}

// Offsets work as in readAt; a write of no bytes counts as a failure, so the loop cannot spin.
void LockedFile::writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED ov{};
        const std::uint64_t at = offset + done;
        ov.Offset = static_cast<DWORD>(at);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(asHandle(m_handle), bytes.data() + done, want, &put, &ov) || put == 0)
            fail(m_path, "cannot write", ErrorCode::FileUnwritable);
        done += put;
    }
}

void LockedFile::truncate(std::uint64_t size) {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(asHandle(m_handle), FileEndOfFileInfo, &info, sizeof info))
        fail(m_path, "cannot shorten", ErrorCode::FileUnwritable);
}

void LockedFile::flush() {
    if (!FlushFileBuffers(asHandle(m_handle))) fail(m_path, "cannot write", ErrorCode::FileUnwritable);
}

void LockedFile::syncName(const std::string&) {
    // NTFS journals a new name before the call that made it returns.
}

std::string currentBootIdentifier() {
    // Unknown: a journal is then read as after a power cut, which never makes a row look unsent.
    return {};
}

// Milliseconds become the fraction of the seconds: 12:00:30.250 gives 30.25 s.
double localDateTimeNow() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    return dateTimeFromCivil(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond + t.wMilliseconds / 1000.0);
}

#else

namespace {

int asFd(std::intptr_t h) {
    return static_cast<int>(h);
}

// Reports any error number under the given code, with the C library's words for it. fail differs
// only in turning ENOENT into FileNotFound.
[[noreturn]] void cannot(const std::string& path, const char* what, int err, ErrorCode code) {
    throw FileError(std::string(what) + " " + quoted(path) + ": " + std::strerror(err), code);
}

[[noreturn]] void fail(const std::string& path, const char* what, int err, ErrorCode fallback) {
    if (err == ENOENT) throw FileError("the log file " + quoted(path) + " does not exist", ErrorCode::FileNotFound);
    cannot(path, what, err, fallback);
}

[[noreturn]] void busy(const std::string& path) {
    throw FileError("the log file " + quoted(path) + " is in use by another window or program", ErrorCode::FileBusy);
}

// Closes its descriptor when it goes out of scope unless release has handed it over; -1 means it
// holds none.
class Descriptor final {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Retried while a signal interrupts the open. O_CLOEXEC keeps the descriptor from passing to
// programs this one starts.
int openRetrying(const char* native, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(native, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// True when the lock is ours, false when someone else holds it.
bool tryLock(int fd, const std::string& path) {
    int r;
    // LOCK_NB never waits: EWOULDBLOCK means another open file holds the lock, and any other error
    // throws.
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    fail(path, "cannot lock the log file", errno, ErrorCode::FileUnwritable);
}

// The stat also refuses a folder given where a log is expected.
void statOpen(int fd, const std::string& path, struct stat& st) {
    if (::fstat(fd, &st) != 0) fail(path, "cannot read the size of", errno, ErrorCode::FileUnreadable);
    if (S_ISDIR(st.st_mode)) throw FileError(quoted(path) + " is a folder, not a log file", ErrorCode::FileUnwritable);
}

// A new log takes its name by a rename. Whoever waited for the lock of the file it replaced
// holds a file that is no longer the log, and must open the one that is.
bool stillNamed(const std::filesystem::path& native, const struct stat& held) {
    struct stat now {};
    // Same device and inode means the name still leads to the file held. A failed stat, as when
    // the name is gone, counts as not named.
    return ::stat(native.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

// Creates the temporary with O_EXCL and mode 0600, retrying a taken name, then writes every piece
// and fsyncs and closes it. The bytes are on disk before any rename can show them under the log's
// name. keepMode, when given, carries over the permission bits of the log being replaced.
std::filesystem::path writeTemporary(const std::filesystem::path& target,
                                     std::span<const std::span<const std::uint8_t>> pieces, const mode_t* keepMode,
                                     const std::string& path) {
    std::filesystem::path temp;
    int fd = -1;
    for (int tries = 1;; ++tries) {
        temp = temporaryBeside(target);
        fd = openRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) break;
        if (errno != EEXIST || tries == temporaryNameTries)
            cannot(path, "cannot create the log file", errno, ErrorCode::FileUnwritable);
    }
    Descriptor file(fd);
    // Closes before unlinking, then throws the error of the failed write.
    auto abandon = [&](int err) {
        ::close(file.release());
        ::unlink(temp.c_str());
        cannot(path, "cannot write the log file", err, ErrorCode::FileUnwritable);
    };
    if (keepMode) ::fchmod(fd, *keepMode); // a log the user made private stays private
    for (const auto piece : pieces) {
        std::size_t done = 0;
        while (done < piece.size()) {
            // write may take only part of a piece, so the loop goes on from where it stopped. A
            // write of nothing is reported as a full disk.
            const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) abandon(n < 0 ? errno : ENOSPC);
            done += static_cast<std::size_t>(n);
        }
    }
    if (::fsync(fd) != 0) abandon(errno);
    if (::close(file.release()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        cannot(path, "cannot write the log file", err, ErrorCode::FileUnwritable);
    }
    return temp;
}

// The new name must survive a crash as well as the bytes behind it.
void syncFolder(const std::filesystem::path& target) {
    // A target with no folder part is synced through ".". A folder that cannot be opened leaves
    // the sync out without an error.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const int fd = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

// Opens, then takes the flock lock at once, throwing FileBusy when someone holds it. After locking
// it checks the name still leads to the file: if create renamed a new log over it meanwhile, the
// open is repeated, up to nameTries times. The LockedFile made right after the open closes the
// descriptor on a throw or a repeat.
std::unique_ptr<LockedFile> LockedFile::open(const std::string& path, Mode mode) {
    const std::filesystem::path native = text::nativePath(path);
    for (int tries = 1;; ++tries) {
        const int fd = openRetrying(native.c_str(), mode == Mode::Read ? O_RDONLY : O_RDWR);
        if (fd < 0) fail(path, "cannot open the log file", errno, ErrorCode::FileUnwritable);
        auto file = std::unique_ptr<LockedFile>(new LockedFile(path, fd));
        if (!tryLock(fd, path)) busy(path);
        struct stat st {};
        statOpen(fd, path, st);
        if (stillNamed(native, st)) return file;
        if (tries == nameTries) busy(path);
    }
}

// Returns false, writing nothing, when KeepUnlessEmpty meets a non-empty log or an empty one
// someone holds. Otherwise the new content lands under the name in one step and true is returned.
// The old file's lock is held from the check to the rename and ends when old closes on return.
bool LockedFile::create(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                        Existing existing) {
    std::filesystem::path target = text::nativePath(path);
    std::error_code ec;
    // A log reached through a symbolic link keeps the link: the new file replaces what it points to.
    for (int links = 0; links < 40 && std::filesystem::is_symlink(target, ec); ++links) {
        const std::filesystem::path to = std::filesystem::read_symlink(target, ec);
        if (ec) break;
        // A relative link is taken from the link's own folder: "dir/log" → "../x.log" gives
        // "dir/../x.log". At most 40 links are followed, so a loop of links ends.
        target = to.is_absolute() ? to : target.parent_path() / to;
    }
    for (int tries = 1;; ++tries) {
        // The old file is opened only to stat and lock it; ENOENT means there is none yet.
        Descriptor old(openRetrying(target.c_str(), O_RDONLY));
        if (old.get() < 0 && errno != ENOENT) fail(path, "cannot open the log file", errno, ErrorCode::FileUnwritable);
        mode_t mode = 0;
        if (old.get() >= 0) {
            struct stat st {};
            statOpen(old.get(), path, st);
            // Checked before locking, so a log kept anyway is never locked, and again after, for
            // bytes written between the first look and the lock.
            if (existing == Existing::KeepUnlessEmpty && st.st_size > 0) return false;
            // Holding the old file's lock keeps it from being replaced under a reader or a writer.
            if (!tryLock(old.get(), path)) {
                // An empty file that someone holds is theirs to fill.
                if (existing == Existing::KeepUnlessEmpty) return false;
                busy(path);
            }
            statOpen(old.get(), path, st);
            if (existing == Existing::KeepUnlessEmpty && st.st_size > 0) return false;
            // A name that now leads elsewhere means another create replaced the file; the next
            // round looks at the new one.
            if (!stillNamed(target, st)) {
                if (tries == nameTries) busy(path);
                continue;
            }
            // Only the permission bits are kept, for the temporary that takes the old file's
            // place.
            mode = st.st_mode & 07777;
        }
        const std::filesystem::path temp = writeTemporary(target, pieces, old.get() >= 0 ? &mode : nullptr, path);
        bool named = false;
        // Only a KeepUnlessEmpty create that found no file uses link, which cannot replace; every
        // other case renames, which replaces in one step.
        if (old.get() < 0 && existing == Existing::KeepUnlessEmpty) {
            // A link fails where a name exists already, so a log someone else created at the
            // same moment is never replaced.
            if (::link(temp.c_str(), target.c_str()) == 0) {
                named = true;
                ::unlink(temp.c_str());
            } else {
                const int err = errno;
                // A name taken meanwhile starts another round, where the new file is looked at.
                // After nameTries rounds it is an error.
                if (err == EEXIST && tries < nameTries) {
                    ::unlink(temp.c_str());
                    continue;
                }
                // File systems without hard links fall back to the plain rename below.
                if (err == EEXIST || (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != ENOSYS)) {
                    ::unlink(temp.c_str());
                    cannot(path, "cannot create the log file", err, ErrorCode::FileUnwritable);
                }
            }
        }
        if (!named && ::rename(temp.c_str(), target.c_str()) != 0) {
            const int err = errno;
            ::unlink(temp.c_str());
            cannot(path, "cannot create the log file", err, ErrorCode::FileUnwritable);
        }
        // The folder is synced so the new name survives a crash as well as the bytes.
        syncFolder(target);
        return true;
    }
}

bool LockedFile::exists(const std::string& path) {
    struct stat st {};
    return ::stat(text::nativePath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// O_EXCL creates only a new name; nullptr when it exists. A new file whose lock is taken, or whose
// name no longer leads to it, is dropped and the create tried again. After nameTries rounds that
// ends in FileBusy.
std::unique_ptr<LockedFile> LockedFile::createNew(const std::string& path) {
    const std::filesystem::path native = text::nativePath(path);
    for (int tries = 1;; ++tries) {
        const int fd = openRetrying(native.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            if (errno == EEXIST) return nullptr;
            cannot(path, "cannot create", errno, ErrorCode::FileUnwritable);
        }
        auto file = std::unique_ptr<LockedFile>(new LockedFile(path, fd));
        // Whoever opened the new name first and found it empty may have taken it away again.
        if (tryLock(fd, path)) {
            struct stat st {};
            statOpen(fd, path, st);
            if (stillNamed(native, st)) return file;
        }
        if (tries == nameTries) busy(path);
    }
}

// The name goes while the file is still open and locked; the lock ends only when file is destroyed
// on return.
bool LockedFile::removeHeld(std::unique_ptr<LockedFile> file) {
    return ::unlink(text::nativePath(file->m_path).c_str()) == 0;
}

void LockedFile::syncName(const std::string& path) {
    syncFolder(text::nativePath(path));
}

std::string currentBootIdentifier() {
    // Linux gives each start of the kernel a random identifier; elsewhere it stays unknown.
    std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "rb");
    if (!f) return {};
    // At most 63 bytes are read; a trailing line end and blanks are dropped.
    char id[64] = {};
    const std::size_t n = std::fread(id, 1, sizeof id - 1, f);
    std::fclose(f);
    std::string text(id, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

LockedFile::~LockedFile() {
    ::close(asFd(m_handle));
}

std::uint64_t LockedFile::size() const {
    struct stat st {};
    if (::fstat(asFd(m_handle), &st) != 0) fail(m_path, "cannot read the size of", errno, ErrorCode::FileUnreadable);
    return static_cast<std::uint64_t>(st.st_size);
}

// pread reads at the given offset without moving the descriptor's own position. EINTR is retried,
// and an end before out is full throws.
void LockedFile::readAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(asFd(m_handle), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(m_path, "cannot read", errno, ErrorCode::FileUnreadable);
        if (n == 0) throw FileError("the log file " + quoted(m_path) + " ends too early", ErrorCode::FileUnreadable);
        done += static_cast<std::size_t>(n);
    }
}

// As readAt, with pwrite; a write of nothing is reported as a full disk.
void LockedFile::writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(asFd(m_handle), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(m_path, "cannot write", n < 0 ? errno : ENOSPC, ErrorCode::FileUnwritable);
        done += static_cast<std::size_t>(n);
    }
}

// Works for lengthening too: ftruncate past the end fills the new bytes with zeros.
void LockedFile::truncate(std::uint64_t size) {
    if (::ftruncate(asFd(m_handle), static_cast<off_t>(size)) != 0)
        fail(m_path, "cannot shorten", errno, ErrorCode::FileUnwritable);
}

void LockedFile::flush() {
    if (::fsync(asFd(m_handle)) != 0) fail(m_path, "cannot write", errno, ErrorCode::FileUnwritable);
}

// The seconds keep the fraction left after whole seconds, so 12:00:30.25 gives 30.25 s, as on
// Windows.
double localDateTimeNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto sub = now - std::chrono::system_clock::from_time_t(secs);
    std::tm t{};
    localtime_r(&secs, &t);
    return dateTimeFromCivil(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                             t.tm_sec + std::chrono::duration<double>(sub).count());
}

#endif

namespace {

constexpr std::int64_t secondsPerDay = 86400;

// What the C library's calendar functions can take: years 100 to 9999.
bool convertible(double dateTime) {
    return dateTime >= -657434.0 && dateTime < 2958466.0;
}

// Whole seconds since the start of day serial 0.
std::int64_t serialSeconds(double dateTime) {
    // floor rounds down for times before serial 0 too: a value of -1.5 s becomes -2, not -1.
    return static_cast<std::int64_t>(std::floor(dateTime * static_cast<double>(secondsPerDay)));
}

// The serial seconds of 1 January 1970, where time_t counts from.
std::int64_t unixEpoch() {
    // Subtracting this from serial seconds gives time_t seconds, and adding it goes back.
    return merge::daySerial(1970, 1, 1) * secondsPerDay;
}

bool localCalendar(std::time_t at, std::tm& out) {
#ifdef _WIN32
    return localtime_s(&out, &at) == 0;
#else
    return localtime_r(&at, &out) != nullptr;
#endif
}

} // namespace

// Only the zone's offset is looked up, in whole seconds, and the fraction of the date-time is
// kept as it was: where the offset is zero the date-time comes back unchanged.
double universalFromLocal(double localDateTime) {
    if (!convertible(localDateTime)) return localDateTime;
    const std::int64_t local = serialSeconds(localDateTime);
    // The day is found by dividing towards minus infinity, so inDay stays in 0..86399: local = -1
    // gives day -1 and inDay 86399.
    const std::int64_t day = (local >= 0 ? local : local - (secondsPerDay - 1)) / secondsPerDay;
    const std::int64_t inDay = local - day * secondsPerDay;
    const merge::CivilDate date = merge::civilDateOfSerial(day);
    std::tm t{};
    t.tm_year = date.year - 1900;
    t.tm_mon = date.month - 1;
    t.tm_mday = date.day;
    t.tm_hour = static_cast<int>(inDay / 3600);
    t.tm_min = static_cast<int>(inDay / 60 % 60);
    t.tm_sec = static_cast<int>(inDay % 60);
    t.tm_isdst = -1; // the rules decide whether summer time is in force
    // mktime reads t as local time and returns the universal time_t.
    const std::time_t universal = std::mktime(&t);
    // A time mktime cannot convert is returned unchanged.
    if (universal == static_cast<std::time_t>(-1)) return localDateTime;
    // Local seconds, taken as if universal, minus the true universal ones give the zone's offset.
    // At UTC+2, 12:00 local comes back as 10:00, an offset of 7200 s. That is 1/12 of a day taken
    // off.
    const std::int64_t offset = local - unixEpoch() - static_cast<std::int64_t>(universal);
    return localDateTime - static_cast<double>(offset) / secondsPerDay;
}

// The reverse of universalFromLocal: the local calendar time is rebuilt as serial seconds, and its
// whole-second distance from the universal seconds is added. The fraction is kept as it was.
double localFromUniversal(double universalDateTime) {
    if (!convertible(universalDateTime)) return universalDateTime;
    const std::int64_t universal = serialSeconds(universalDateTime);
    std::tm t{};
    // A time localtime cannot convert is returned unchanged.
    if (!localCalendar(static_cast<std::time_t>(universal - unixEpoch()), t)) return universalDateTime;
    const std::int64_t local = merge::daySerial(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) * secondsPerDay +
                               t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec;
    return universalDateTime + static_cast<double>(local - universal) / secondsPerDay;
}

} // namespace quillory::log
