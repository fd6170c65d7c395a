// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/standard_dirs.h"
#include "cli/cli.h"
#include "cli/console.h"
#include "log/file_lock.h"
#include "text/code_page.h"
#include "secret_store/keychain_store.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace quillory;

// For the crash tests: QUILLORY_TEST_KILL_AT=started | row:N | wait:N | append-record |
// append-header ends the tool abruptly at that point of a mailing (after N rows were handed
// over; when N rows wait to be tried again; after the record was written to the log but before
// the log's header counts it; after the header).
struct KillPoint {
    std::string point;
    int count = 0;
};

// "row:5" gives point "row" and count 5. "started" has no colon, so substr(0, npos) keeps the
// whole text and count stays 0. A missing variable gives an empty point, which main treats as no
// kill point.
KillPoint killPointFromEnvironment() {
    const char* value = std::getenv("QUILLORY_TEST_KILL_AT");
    if (!value) return {};
    std::string text = value;
    KillPoint k;
    const auto colon = text.find(':');
    k.point = text.substr(0, colon);
    // atoi gives 0 for text that is not a number.
    if (colon != std::string::npos) k.count = std::atoi(text.c_str() + colon + 1);
    return k;
}

// Log files whose N-th write ends the process once it is done.
class KillingLogFiles final : public log::LogFileSystem {
public:
    // The count is shared by every file opened for update, since each File holds a reference to
    // m_writesLeft.
    explicit KillingLogFiles(int writes) : m_writesLeft(writes) {}
    bool exists(const std::string& path) override { return m_real.exists(path); }
    bool create(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                log::Existing existing) override {
        return m_real.create(path, pieces, existing);
    }
    std::unique_ptr<log::WritableFile> openForUpdate(const std::string& path) override {
        // Only files opened for update are wrapped; create() writes through the real file system
        // uncounted.
        return std::make_unique<File>(m_real.openForUpdate(path), m_writesLeft);
    }
    // The journal's writes are not counted: the kill points are the log's.
    std::unique_ptr<log::WritableFile> createNew(const std::string& path) override { return m_real.createNew(path); }
    bool removeHeld(std::unique_ptr<log::WritableFile> file) override { return m_real.removeHeld(std::move(file)); }
    void syncName(const std::string& path) override { m_real.syncName(path); }

private:
    class File final : public log::WritableFile {
    public:
        File(std::unique_ptr<log::WritableFile> inner, int& writesLeft)
            : m_inner(std::move(inner)), m_writesLeft(writesLeft) {}
        std::uint64_t size() const override { return m_inner->size(); }
        void readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override { m_inner->readAt(offset, out); }
        void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
            // The write is handed to the real file before the count is checked, so the killing
            // write itself has been done when the process ends.
            m_inner->writeAt(offset, bytes);
            if (--m_writesLeft == 0) cli::console::endAbruptly();
        }
        void truncate(std::uint64_t size) override { m_inner->truncate(size); }
        void flush() override { m_inner->flush(); }

    private:
        std::unique_ptr<log::WritableFile> m_inner;
        // This refers to the owning file system's counter, so a File must not outlive the
        // KillingLogFiles that made it.
        int& m_writesLeft;
    };

    log::NativeLogFileSystem m_real;
    int m_writesLeft;
};

} // namespace

int main(int argc, char** argv) {
    cli::console::prepareStreams();
    secret_store::KeychainStore secretStore;
    std::string exePath = app::runningExecutablePath();
    // When the platform cannot report the executable's path, argv[0] is used, converted from UTF-8
    // to the current code page.
    if (exePath.empty() && argc > 0) exePath = text::CodePage::current().fromUtf8(argv[0]);
    cli::Surroundings surroundings{
        .exePath = exePath,
        .userDirs = app::userDirs(),
        .out = std::cout,
        .err = std::cerr,
        .progressBar = cli::console::standardErrorIsTerminal(),
        .catchInterrupt = cli::console::catchInterrupt,
        .interrupted = cli::console::interruptRequested,
        .interruptedTwice = cli::console::secondInterruptRequested,
        .now = log::localDateTimeNow,
        .environmentPassword = []() -> std::optional<std::string> {
            if (const char* p = std::getenv("QUILLORY_SMTP_PASSWORD")) return std::string(p);
            return std::nullopt;
        },
        .environmentImapPassword = []() -> std::optional<std::string> {
            if (const char* p = std::getenv("QUILLORY_IMAP_PASSWORD")) return std::string(p);
            return std::nullopt;
        },
        .secretStore = &secretStore,
        .askPassword = cli::console::askHidden,
        // Only for measuring what the journal costs.
        .journal = std::getenv("QUILLORY_BENCH_NO_JOURNAL") == nullptr,
        .logFiles = nullptr,
        .mailingPoint = {},
    };
    if (const KillPoint kill = killPointFromEnvironment(); !kill.point.empty()) {
        // One counted write ends the process after the record is written. Two counted writes let
        // the header update through and end the process right after it.
        if (kill.point == "append-record") surroundings.logFiles = std::make_shared<KillingLogFiles>(1);
        if (kill.point == "append-header") surroundings.logFiles = std::make_shared<KillingLogFiles>(2);
        // `kill` is captured by value, so the callback keeps the point after this block's local
        // goes out of scope. It ends the process only when the point name and count both match
        // exactly.
        surroundings.mailingPoint = [kill](const std::string& point, int count) {
            if (point == kill.point && count == kill.count) cli::console::endAbruptly();
        };
    }
    return cli::run(cli::console::arguments(argc, argv), surroundings);
}
