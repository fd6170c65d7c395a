// SPDX-License-Identifier: GPL-3.0-or-later
// Every file the model opens, in a folder whose name the code page and the system spell
// differently: paths are code-page text and reach the system only through one conversion.
#include "app/file_commands.h"
#include "app/job.h"
#include "app/settings_file.h"
#include "log/file_lock.h"
#include "log/log_format.h"
#include "log/log_writer.h"
#include "merge/attachments.h"
#include "merge/grid_reader.h"
#include "merge/job_file.h"
#include "merge/mailing_grid.h"
#include "send/message.h"
#include "session/job_session.h"
#include "text/code_page.h"
#include "text/file_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <unistd.h>

using namespace quillory;
namespace fs = std::filesystem;

namespace {

// Copies a UTF-8 literal's bytes into a std::string, so expected names compare with the
// filename().string() values names() collects.
std::string utf8(const char8_t* text) {
    const std::u8string u(text);
    return std::string(u.begin(), u.end());
}

// Drops info messages and keeps error texts, so the test can check that the log writer reported
// none.
class SilentObserver final : public log::LogWriterObserver {
public:
    void info(const std::string&, const std::string&) override {}
    void error(const std::string&, const std::string& text) override { errors.push_back(text); }
    std::vector<std::string> errors;
};

// The program's names are Windows-1252 here, so that every name differs in bytes from the
// system's UTF-8 one; under UTF-8 they are the same bytes.
class NativePaths : public ::testing::Test {
protected:
    // Declared first among the members, so the code page is in force from before the constructor
    // body until after the destructor body has removed the folder.
    text::ScopedCodePage page{text::CodePage::windows1252()};
    NativePaths() {
        // The process id keeps this folder apart from that of another run.
        root = fs::temp_directory_path() / ("quillory-native-" + std::to_string(::getpid()));
        fs::remove_all(root);
        // Built from a u8string, so the folder exists under the system's UTF-8 spelling.
        folder = root / std::u8string(u8"\u00c9conomie");
        fs::create_directories(folder);
    }
    ~NativePaths() override { fs::remove_all(root); }

    // The name as the program holds it, in the code page.
    std::string inFolder(const std::string& codePageName) const {
        // The literal is split after the escape because c is a hex digit and would otherwise be
        // read into it; the splits in the attachment and job names below are there for the same
        // reason.
        return root.string() +
               "/\xC9"
               "conomie/" +
               codePageName;
    }
    // Creates a file under its UTF-8 name in binary mode, so CRLF line ends stay as given.
    void put(const char8_t* name, const std::string& bytes) const {
        std::ofstream(folder / std::u8string(name), std::ios::binary) << bytes;
    }
    // Collects the entries exactly as the system names them.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(folder))
            out.insert(e.path().filename().string());
        return out;
    }

    fs::path root;
    fs::path folder;
};

// Each reader and writer gets code-page path text. Any one that passed those bytes to the system
// unconverted would miss its file or create one under another name, which the final set check
// catches.
TEST_F(NativePaths, GridTemplateJobAttachmentSettingsAndLog) {
    app::Job job;
    put(u8"liste.txt", "Name\tEmail\r\nAnn\tann@example.org\r\n");
    merge::readDelimitedText(inFolder("liste.txt"), '\t', job.bufferGrid, job.mailingGrid);
    EXPECT_EQ(job.mailingGrid.cell(2, 1), "ann@example.org");

    put(u8"liste.csv", "Name,Email\r\nBob,bob@example.org\r\n");
    // Reading again replaces the grid, so the same cell now holds the CSV's address.
    merge::readDelimitedText(inFolder("liste.csv"), ',', job.bufferGrid, job.mailingGrid);
    EXPECT_EQ(job.mailingGrid.cell(2, 1), "bob@example.org");

    fs::copy_file(fs::path(QUILLORY_TEST_DATA) / "two_sheets_numbers_dates_empty_cells.xls",
                  folder / std::u8string(u8"classeur.xls"));
    merge::readExcelWorkbook(inFolder("classeur.xls"), job.bufferGrid, job.mailingGrid);
    // Only that the workbook was found and read matters here, not its content.
    EXPECT_GT(merge::dataRowCount(job.mailingGrid), 0);

    put(u8"mod\u00e8le.txt", "Dear {{Name}}");
    EXPECT_EQ(merge::readTemplateFile(inFolder("mod\xE8le.txt")).text, "Dear {{Name}}");

    put(u8"pi\u00e8ce.txt", "attached bytes");
    const std::string attachment = inFolder("pi\xE8"
                                            "ce.txt");
    // The existence predicate receives the code-page path and must find the file for the
    // attachment to be added.
    EXPECT_TRUE(
        merge::addAttachment(job.attachmentList, attachment, [](const std::string& p) { return text::fileExists(p); }));
    send::Message message;
    message.addAttachment(attachment);
    message.setContentType(send::ContentType::MultipartMixed);
    message.setSenderAddress("news@example.org");
    message.setRecipientsFromCell("ann@example.org");
    // Composing reads the attachment through its code-page path, so its bytes must appear in the
    // message.
    const std::string composed = message.compose({std::chrono::system_clock::now(), 0});
    EXPECT_NE(composed.find("YXR0YWNoZWQgYnl0ZXM="), std::string::npos); // the attachment's bytes, in base64

    const std::string jobPath = inFolder("t\xE2"
                                         "che.dor");
    job.subject = "News";
    // The saved job stores the attachment path as code-page text, and reading it back yields the
    // same string.
    merge::saveJobFile(jobPath, job, "Dear {{Name}}");
    app::Job reread;
    merge::readJobFile(jobPath, merge::JobReadMode::WholeJob, reread,
                       [](const std::string& p) { return text::fileExists(p); });
    EXPECT_EQ(reread.subject, "News");
    EXPECT_EQ(reread.attachmentList, std::vector<std::string>{attachment});

    const std::string settingsPath = inFolder("r\xE9glages.ini");
    app::Settings settings;
    settings.lastLogFile = inFolder("caf\xE9.log");
    job.hostName = "smtp.example.org";
    // Both the settings file and the log path inside it are code-page names, and the log path
    // comes back byte for byte.
    app::saveSettings(settingsPath, settings, job);
    app::Settings loaded;
    app::Job loadedJob;
    // The predicate reports every path as present, so no log path is set aside for being missing.
    ASSERT_TRUE(
        app::loadSettings(settingsPath, loaded, loadedJob, inFolder(""), [](const std::string&) { return true; }));
    EXPECT_EQ(loadedJob.hostName, "smtp.example.org");
    EXPECT_EQ(loaded.lastLogFile, inFolder("caf\xE9.log"));

    SilentObserver observer;
    // The clock returns a fixed value, so the record does not depend on when the test runs.
    log::TlogWriter writer(session::savedLogHooks(settings), observer, [] { return 45000.0; });
    // The mailing writes to lastLogFile, a code-page name, and its record must be readable again
    // through the same name.
    writer.beginMailing(settings.lastLogFile, job, "Dear {{Name}}");
    EXPECT_TRUE(writer.finishMailing({1}));
    EXPECT_TRUE(observer.errors.empty());
    const auto file = log::LockedFile::openForReading(settings.lastLogFile);
    EXPECT_EQ(log::listRecords(*file).size(), 1u);

    // Each file under its own name, and nothing under a name spelt in code-page bytes.
    const std::set<std::string> expected = {"liste.txt",
                                            "liste.csv",
                                            "classeur.xls",
                                            utf8(u8"mod\u00e8le.txt"),
                                            utf8(u8"pi\u00e8ce.txt"),
                                            utf8(u8"t\u00e2che.dor"),
                                            utf8(u8"r\u00e9glages.ini"),
                                            utf8(u8"caf\u00e9.log")};
    // Comparing whole sets shows that each name exists once, in UTF-8, and that nothing else was
    // made beside them.
    EXPECT_EQ(names(), expected);
}

} // namespace
