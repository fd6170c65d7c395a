// SPDX-License-Identifier: GPL-3.0-or-later
// The file mailings are logged in: what Options takes as the log and what Send looks at first.
#include "log/log_format.h"
#include "ui/main_form.h"
#include "ui/options_form.h"
#include "ui/startup.h"

#include "mailing_log_fixture.h"
#include "window_fixture.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace quillory;
using namespace quillory::ui;
using fakes::ShownMessage;

namespace {

constexpr const char* gridText = "Name\tEmail\r\nAnn\tann@x.org\r\n";

class LogChoiceTest : public fakes::WindowFixture {
protected:
    LogChoiceTest() : WindowFixture("logchoice") {
        start();
        options = windows->optionsForm.get();
        auto& s = ui->settings();
        s.currentLogFile = path("mail.log");
        s.savedLogFiles = {path("mail.log")};
        std::ofstream(path("grid.txt"), std::ios::binary) << gridText;
        // A job file, and a grid, under a log's name.
        std::ofstream(path("job.log"), std::ios::binary) << "QUILLORY\r\n[[SUBJECT]]=Hi\r\n";
        std::ofstream(path("grid.log"), std::ios::binary) << gridText;
    }

    // Two mailings, the second cut short: the first is intact.
    std::string damagedLog() {
        const std::string whole = path("whole.log");
        for (const double started : {46000.25, 46001.25}) {
            log::testing::MailingPlan m;
            m.started = started;
            m.rows = {{"Ann", "ann@x"}};
            m.results = {1};
            log::testing::appendMailing(whole, m);
        }
        std::vector<std::uint8_t> bytes = log::testing::fileBytes(whole);
        bytes.resize(static_cast<std::size_t>(log::getInt32(bytes.data() + log::fileHeaderAt::newestMailing)) + 40);
        const std::string cut = path("damaged.log");
        log::testing::writeBytes(cut, bytes);
        return cut;
    }

    void whileShown(QDialog* dialog, const std::function<void()>& act) {
        QTimer::singleShot(0, dialog, [dialog, act] {
            act();
            if (dialog->isVisible()) dialog->done(0);
        });
        dialog->exec();
    }

    QComboBox* logFiles() const { return fakes::control<QComboBox>(*options, "logFilesComboBox"); }
    QPushButton* button(const char* name) const { return fakes::control<QPushButton>(*options, name); }

    ToptionsForm* options = nullptr;
};

} // namespace

TEST_F(LogChoiceTest, BrowseTakesTheLogTheBoxNamesAndNeverAFileThatIsNoLog) {
    // The grid's own .txt: the log becomes the .log the box names, and the grid stays as it was.
    chooser.saves = {FileChoice{path("grid.txt"), 1}};
    whileShown(options, [&] {
        button("BrowseButton")->click();
        EXPECT_EQ(logFiles()->currentText().toStdString(), path("mail.log"));
        button("CancelButton")->click();
    });
    EXPECT_EQ(prompter.shown, (std::vector<ShownMessage>{{"", MessageIcon::Information,
                                                          "The log file extension has been changed to .log",
                                                          MessageButtons::Ok},
                                                         {"Error", MessageIcon::Error,
                                                          "This file is not a mailing log; Quillory logs mailings "
                                                          "only in a log of its own:\n\r" +
                                                              path("grid.log") + "\n\r(too short)\n\rChoose another "
                                                                                 "log file, or a new name for one.",
                                                          MessageButtons::Ok}}))
        << "grid.log exists and is a grid too: " << (prompter.shown.empty() ? "" : prompter.shown.back().text);
    EXPECT_EQ(ui->settings().currentLogFile, path("mail.log"));

    // A new name with a grid's extension: a new log of that name with .log.
    std::filesystem::remove(path("grid.log"));
    prompter.shown.clear();
    chooser.saves = {FileChoice{path("grid.txt"), 0}};
    whileShown(options, [&] {
        button("BrowseButton")->click();
        button("CancelButton")->click();
    });
    EXPECT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(ui->settings().currentLogFile, path("grid.log"));
    EXPECT_EQ(std::filesystem::file_size(path("grid.log")), static_cast<std::uintmax_t>(log::fileHeaderSize));
    std::ifstream grid(path("grid.txt"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(grid), {}), gridText);

    // A job file under a log's name is refused and left alone.
    prompter.shown.clear();
    chooser.saves = {FileChoice{path("job.log"), 0}};
    whileShown(options, [&] {
        button("BrowseButton")->click();
        button("CancelButton")->click();
    });
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_TRUE(prompter.shown[0].text.starts_with("This file is not a mailing log")) << prompter.shown[0].text;
    EXPECT_EQ(ui->settings().currentLogFile, path("grid.log"));
    EXPECT_EQ(std::filesystem::file_size(path("job.log")), 26u);
}

TEST_F(LogChoiceTest, ADamagedLogIsRefusedWithTheOfferToSaveItsIntactMailings) {
    const std::string damaged = damagedLog();
    // Typed in, then OK: refused; No keeps the dialog open on the damaged name.
    bool openAfterOk = false;
    whileShown(options, [&] {
        logFiles()->setEditText(QString::fromStdString(damaged));
        button("OKButton")->click();
        openAfterOk = options->isVisible();
        button("CancelButton")->click(); // Cancel keeps the old log without a question
    });
    EXPECT_TRUE(openAfterOk);
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].caption, "Damaged log");
    EXPECT_EQ(prompter.shown[0].buttons, MessageButtons::YesNo);
    EXPECT_TRUE(prompter.shown[0].text.starts_with("The log is damaged after mailing 1 (")) << prompter.shown[0].text;
    EXPECT_TRUE(prompter.shown[0].text.ends_with(
        "\n\rSave the mailing before the damage as a new log, and log in that one from now on?"));
    EXPECT_EQ(ui->settings().currentLogFile, path("mail.log"));

    // Yes: the intact mailing goes to a new log, which the dialog then takes.
    prompter.shown.clear();
    prompter.answers = {MessageAnswer::Yes};
    chooser.saves = {FileChoice{path("intact"), 0}};
    whileShown(options, [&] {
        logFiles()->setEditText(QString::fromStdString(damaged));
        button("OKButton")->click();
    });
    ASSERT_EQ(prompter.shown.size(), 2u);
    EXPECT_EQ(prompter.shown[1].text, "1 mailing was written to " + path("intact.log"));
    EXPECT_EQ(ui->settings().currentLogFile, path("intact.log"));
    EXPECT_EQ(ui->settings().savedLogFiles.front(), path("intact.log"));
    const std::vector<std::uint8_t> copy = log::testing::fileBytes(path("intact.log"));
    EXPECT_EQ(log::getInt32(copy.data() + log::fileHeaderAt::mailingCount), 1);
}

TEST_F(LogChoiceTest, SendLooksAtTheLogBeforeAskingAnythingElse) {
    ui->pasteGrid({{"Name", "Email"}, {"Ann", "ann@x.org"}});
    ui->setTemplateText("Dear {{Name}}");
    ui->job().hostName = "localhost";
    ui->job().fromAddress = "me@x.org";
    ui->settings().confirmAlias = true; // would be the first question otherwise
    ui->settings().confirmLogFile = true;
    ASSERT_TRUE(ui->SendDXBarButton->isEnabled());

    // Not a log: refused first, then the options open on the Log page to choose another.
    ui->settings().currentLogFile = path("job.log");
    bool optionsShown = false;
    QTimer::singleShot(0, options, [&] {
        optionsShown = options->isVisible();
        options->done(0);
    });
    ui->SendDXBarButton->trigger();
    EXPECT_TRUE(optionsShown);
    ASSERT_FALSE(prompter.shown.empty());
    EXPECT_EQ(prompter.shown[0].icon, MessageIcon::Error);
    EXPECT_TRUE(prompter.shown[0].text.starts_with("This file is not a mailing log")) << prompter.shown[0].text;
    EXPECT_FALSE(form->session().mailingInProgress());

    // Damaged: the offer comes first; No stops there.
    const std::string damaged = damagedLog();
    ui->settings().currentLogFile = damaged;
    prompter.shown.clear();
    ui->SendDXBarButton->trigger();
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].caption, "Damaged log");

    // Yes and a name: the new log is the current one, and the checks go on with it.
    prompter.shown.clear();
    prompter.answers = {MessageAnswer::Yes};
    chooser.saves = {FileChoice{path("saved.log"), 0}};
    // No to the sender's question opens the sender dialog: closed at once.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (QWidget* w = QApplication::activeModalWidget()) w->close();
    });
    closer.start(20);
    ui->SendDXBarButton->trigger();
    closer.stop();
    ASSERT_GE(prompter.shown.size(), 3u);
    EXPECT_EQ(prompter.shown[1].text, "1 mailing was written to " + path("saved.log"));
    EXPECT_TRUE(prompter.shown[2].text.starts_with("Are these sender details correct?")) << prompter.shown[2].text;
    EXPECT_EQ(ui->settings().currentLogFile, path("saved.log"));
    EXPECT_EQ(ui->settings().savedLogFiles.front(), path("saved.log"));
    EXPECT_FALSE(form->session().mailingInProgress());
}
