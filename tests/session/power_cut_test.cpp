// SPDX-License-Identifier: GPL-3.0-or-later
// A machine that loses its power keeps only what reached the disk. The journal's file is
// traced here: every write, and every completed wait for the disk with the writes it covered.
// At each point of a real mailing the journal is rebuilt from what the disk would hold, and
// recovered: a row that went to the server before that point must come back as sent or as
// unknown, never as not sent.
#include "session/mailing_driver.h"

#include "log/file_lock.h"
#include "log/log_journal.h"
#include "text/error.h"
#include "text/file_io.h"

#include "smtp_server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

using namespace quillory;
using namespace quillory::app;
using namespace quillory::session;
using quillory::smtptest::SmtpTestServer;

namespace {

struct Trace {
    struct Op {
        enum Kind { Write, Sync, HandedOver, NameSynced } kind = Write;
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes; // Write
        std::size_t writesCovered = 0;   // Sync: the writes done before the wait began
        int row = 0;                     // HandedOver
    };
    std::mutex mutex;
    std::vector<Op> ops;
    std::size_t writes = 0;

    void add(Op op) {
        const std::lock_guard lock(mutex);
        if (op.kind == Op::Write) ++writes;
        ops.push_back(std::move(op));
    }
    std::size_t writesSoFar() {
        const std::lock_guard lock(mutex);
        return writes;
    }
};

// The journal's files are real files, traced; the log's are left alone.
class TracingFileSystem final : public log::LogFileSystem {
public:
    explicit TracingFileSystem(Trace& trace) : m_trace(trace) {}
    bool exists(const std::string& path) override { return m_native.exists(path); }
    bool create(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                log::Existing existing) override {
        return m_native.create(path, pieces, existing);
    }
    std::unique_ptr<log::WritableFile> openForUpdate(const std::string& path) override {
        return m_native.openForUpdate(path);
    }
    std::unique_ptr<log::WritableFile> createNew(const std::string& path) override {
        auto file = m_native.createNew(path);
        if (!file) return nullptr;
        return std::make_unique<File>(std::move(file), m_trace);
    }
    bool removeHeld(std::unique_ptr<log::WritableFile> file) override {
        return m_native.removeHeld(std::move(static_cast<File&>(*file).inner));
    }
    void syncName(const std::string& path) override {
        m_native.syncName(path);
        m_trace.add({Trace::Op::NameSynced, 0, {}, 0, 0});
    }
    // The power cut is a new start of the machine: recovery below knows no boot at all.
    std::string bootIdentifier() override { return "the start before the power cut"; }

private:
    struct File final : log::WritableFile {
        File(std::unique_ptr<log::WritableFile> f, Trace& t) : inner(std::move(f)), trace(t) {}
        std::uint64_t size() const override { return inner->size(); }
        void readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override { inner->readAt(offset, out); }
        void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
            inner->writeAt(offset, bytes);
            trace.add({Trace::Op::Write, offset, {bytes.begin(), bytes.end()}, 0, 0});
        }
        void truncate(std::uint64_t size) override { inner->truncate(size); }
        void flush() override {
            const std::size_t covered = trace.writesSoFar();
            inner->flush();
            trace.add({Trace::Op::Sync, 0, {}, covered, 0});
        }
        std::unique_ptr<log::WritableFile> inner;
        Trace& trace;
    };
    log::NativeLogFileSystem m_native;
    Trace& m_trace;
};

class Image final : public log::ReadableFile {
public:
    std::vector<std::uint8_t> bytes;
    std::uint64_t size() const override { return bytes.size(); }
    void readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        if (offset > bytes.size() || out.size() > bytes.size() - offset)
            throw FileError("read past the end", ErrorCode::FileUnreadable);
        if (!out.empty()) std::memcpy(out.data(), bytes.data() + offset, out.size());
    }
};

struct Quiet final : log::LogWriterObserver {
    void info(const std::string&, const std::string&) override {}
    void error(const std::string&, const std::string&) override {}
};

class PowerCutTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("quillory-powercut-" + std::to_string(GetParam()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string path(const std::string& name) const { return text::pathText(m_dir / name); }
    std::filesystem::path m_dir;
};

} // namespace

TEST_P(PowerCutTest, EveryRowThatWentOutIsRecoveredAsSentOrUnknownAtEveryPoint) {
    const int connections = GetParam();
    constexpr int rows = 60;
    SmtpTestServer server;
    Trace trace;
    JobSession session;
    Quiet observer;
    log::TlogWriter writer(session.savedLogHooks(), observer, [] { return 45000.0; },
                           std::make_shared<TracingFileSystem>(trace));
    session.useLogWriter(writer);

    std::string grid = "Name,Email\r\n";
    for (int r = 1; r <= rows; ++r) grid += "P" + std::to_string(r) + ",r" + std::to_string(r) + "@x.org\r\n";
    text::writeFileAtomically(path("people.csv"), grid);
    session.openGrid(path("people.csv"), GridFilter::CommaDelimited);
    Job& job = session.job();
    job.hostName = "127.0.0.1";
    job.hostPort = server.port();
    job.connectionTimeout = 5000;
    job.fromAddress = "me@x.org";
    job.subject = "Hello";
    job.connections = connections;
    job.testMode = false;
    session.beginLogRecord(path("mail.log"), "Dear {{Name}}");

    BlockingScheduler scheduler;
    MailingView view;
    view.templateText = [] { return std::string("Dear {{Name}}"); };
    view.testMode = [] { return false; };
    view.rowHandedOver = [&](int row, const std::string&) { trace.add({Trace::Op::HandedOver, 0, {}, 0, row}); };
    MailingDriver driver(session, scheduler, view, 76);
    driver.start();
    // The journal is read back at every point below; the mailing's own end removes it.
    const std::string journalPath = writer.journal() ? writer.journal()->path() : std::string();
    ASSERT_FALSE(journalPath.empty());
    driver.resume();
    ASSERT_TRUE(driver.complete());
    ASSERT_EQ(server.messages().size(), static_cast<std::size_t>(rows));

    std::vector<const Trace::Op*> writes;
    std::size_t cuts = 0, syncs = 0;
    std::set<int> out; // rows handed over before the cut
    std::size_t durableWrites = 0;
    bool named = false; // the journal's name is on the disk
    for (std::size_t k = 0; k <= trace.ops.size(); ++k) {
        // The power goes here: only the writes a completed wait covered are on the disk, and
        // the file only once its folder was synced.
        if (!out.empty()) {
            ASSERT_TRUE(named) << "a row went out before the journal's name was on the disk, point " << k;
            Image image;
            for (std::size_t w = 0; w < durableWrites; ++w) {
                const Trace::Op& op = *writes[w];
                if (image.bytes.size() < op.offset + op.bytes.size()) image.bytes.resize(op.offset + op.bytes.size());
                std::copy(op.bytes.begin(), op.bytes.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(op.offset));
            }
            const log::ReadJournal read = log::readJournal(image);
            std::set<int> unknown;
            for (const auto& u : read.facts.unknown) unknown.insert(u.row);
            for (const int row : out) {
                const std::size_t i = static_cast<std::size_t>(row - 1);
                ASSERT_TRUE(read.statuses.at(i) == 1 || unknown.count(row))
                    << "row " << row << " went out but recovers as not sent, power cut at point " << k;
            }
            ++cuts;
        }
        if (k == trace.ops.size()) break;
        const Trace::Op& op = trace.ops[k];
        if (op.kind == Trace::Op::Write) writes.push_back(&op);
        if (op.kind == Trace::Op::Sync) {
            durableWrites = std::max(durableWrites, op.writesCovered);
            ++syncs;
        }
        if (op.kind == Trace::Op::HandedOver) out.insert(op.row);
        if (op.kind == Trace::Op::NameSynced) named = true;
    }
    EXPECT_GT(cuts, static_cast<std::size_t>(rows));
    EXPECT_GT(syncs, 1u);

    // A killed program leaves every write the system took, synced or not. Its entries go in
    // batches (rows handed over are held and written with the next entry that must be there), so
    // after each write, before any wait for the disk, a row whose message may have gone (its
    // starting entry is written) comes back as sent or unknown, and a row no connection took yet
    // as not sent.
    const std::uint64_t entriesAt = writes.size() > 3 ? writes[3]->offset : 0;
    ASSERT_GT(entriesAt, 0u);
    Image image;
    std::set<int> started;
    std::size_t batched = 0; // writes that carried more than one row's entries
    for (std::size_t w = 0; w < writes.size(); ++w) {
        const Trace::Op& op = *writes[w];
        if (image.bytes.size() < op.offset + op.bytes.size()) image.bytes.resize(op.offset + op.bytes.size());
        std::copy(op.bytes.begin(), op.bytes.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(op.offset));
        if (op.offset < entriesAt) continue;
        // Every row is delivered, so no reply entry comes between the 12-byte entries.
        std::set<std::uint32_t> rowsInWrite;
        for (std::size_t at = 0; at + log::journalEntrySize <= op.bytes.size(); at += log::journalEntrySize) {
            const std::uint8_t* e = op.bytes.data() + at;
            const std::uint32_t index = static_cast<std::uint32_t>(e[0] | e[1] << 8 | e[2] << 16 | e[3] << 24);
            if (e[4] != 'M') rowsInWrite.insert(index);
            if (e[4] == 'S') started.insert(static_cast<int>(index) + 1);
        }
        if (rowsInWrite.size() > 1) ++batched;
        const log::ReadJournal read = log::readJournal(image, "the start before the power cut");
        ASSERT_TRUE(read.sameBoot);
        std::set<int> unknown;
        for (const auto& u : read.facts.unknown) unknown.insert(u.row);
        for (int row = 1; row <= rows; ++row) {
            const std::uint8_t status = read.statuses.at(static_cast<std::size_t>(row - 1));
            if (started.count(row))
                ASSERT_TRUE(status == 1 || unknown.count(row))
                    << "row " << row << " may have gone out but recovers as not sent, killed after write " << w;
            else
                ASSERT_TRUE(status == 0 && !unknown.count(row))
                    << "row " << row << " never went out but recovers as sent or unknown, killed after write " << w;
        }
    }
    EXPECT_EQ(started.size(), static_cast<std::size_t>(rows));
    EXPECT_GT(batched, 0u) << "rows handed over together went to the system in one write";
}

INSTANTIATE_TEST_SUITE_P(Connections, PowerCutTest, ::testing::Values(1, 4));
