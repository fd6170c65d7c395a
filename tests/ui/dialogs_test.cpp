// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/settings_file.h"
#include "log/log_format.h"
#include "send/oauth.h"
#include "text/code_page.h"
#include "ui/about_form.h"
#include "ui/configure_le_form.h"
#include "ui/failed_form.h"
#include "ui/help_form.h"
#include "ui/main_form.h"
#include "ui/options_form.h"
#include "ui/startup.h"

#include "window_fixture.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFontMetrics>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace quillory::ui;
using fakes::ShownMessage;

namespace {

// Test fixture for the program's dialogs: it passes "dialogs" to WindowFixture, starts the windows
// and keeps the options form plus a control accessor for it, so each test can drive the dialog's
// widgets by name.
class DialogsTest : public fakes::WindowFixture {
protected:
    // Starting in the constructor means every test begins with options and opt already set; tests
    // that first change context call startWindows again.
    DialogsTest() : WindowFixture("dialogs") { startWindows(); }

    // Tests that set context.secretStore, settingsPath or exeDir call this again so the windows
    // started next see those values.
    void startWindows() {
        start();
        // options and opt are read again after each start() so they point at the current windows'
        // options form and not at one from an earlier start.
        options = windows->optionsForm.get();
        // opt is replaced, not reused, so it never wraps a form from before the latest start().
        opt = std::make_unique<fakes::OptionsFormControls>(*options);
    }

    // Runs `act` once the modal dialog is up, then lets exec() return.
    void whileShown(QDialog* dialog, const std::function<void()>& act) {
        // With a zero timeout the call is queued and runs inside the event loop that exec() starts
        // below, once the modal dialog is up; because dialog is the context object, the call is
        // dropped if the dialog is destroyed first.
        QTimer::singleShot(0, dialog, [dialog, act] {
            act();
            // act may already have closed the dialog through OK, Cancel or close(); done(0) runs
            // only when it is still visible, so a test whose button click kept the dialog open
            // still returns instead of hanging in exec().
            if (dialog->isVisible()) dialog->done(0);
        });
        // Blocks until the queued call or the dialog itself ends the loop, so lambdas capturing
        // locals by reference stay valid while act runs.
        dialog->exec();
    }

    // Raw pointer into windows; refreshed by startWindows, never owned here.
    ToptionsForm* options = nullptr;
    // Owned wrapper giving typed access to the options form's controls by their names.
    std::unique_ptr<fakes::OptionsFormControls> opt;
};

} // namespace

// The checks on OK run in a fixed order (port is an integer, log extension, file name, log
// directory) and a failing one does not stop the later ones: with port "25" and an empty log name
// the test expects the extension notice, then "Invalid file name", then "Invalid log directory",
// and the combo left at ".log".
TEST_F(DialogsTest, OptionsCloseCheckRunsAllFourTestsInOrder) {
    // One row per OK attempt: the text typed for port and log file, the messages expected in
    // order, the combo's text afterwards and whether the dialog closed.
    struct Case {
        std::string port;
        std::string logFile;
        std::vector<std::string> messages;
        std::string logFileAfter;
        bool closes;
    };
    // The expected result when a bare name gets ".log" appended, as in the last row.
    const std::string good = path("mail.log");
    // Rows of note: "99999999999" is refused like "abc", a value past int range counting as not an
    // integer; "MAIL.LOG" is kept as typed; "mail.log" without a directory fails only the
    // directory check; path("mail") becomes good, and the dialog still closes, so the extension
    // notice alone does not keep it open.
    const Case cases[] = {
        {"abc", path("mail.txt"), {"Entry for SMTP port is not an integer", "The log file extension has been changed to .log"},
         path("mail.log"), false},
        {"25", path("MAIL.LOG"), {}, path("MAIL.LOG"), true},
        {"25", "", {"The log file extension has been changed to .log", "Invalid file name", "Invalid log directory"},
         ".log", false},
        {"25", "mail.log", {"Invalid log directory"}, "mail.log", false},
        {"25", path("nowhere/mail.log"), {"Invalid log directory"}, path("nowhere/mail.log"), false},
        {"99999999999", good, {"Entry for SMTP port is not an integer"}, good, false},
        {"587", path("mail"), {"The log file extension has been changed to .log"}, good, true},
    };
    // Every row runs in a fresh exec() of the same options form, so state carried over from an
    // earlier row would show up as a failure.
    for (const auto& c : cases) {
        // Tags any failure with the row's port and log text.
        SCOPED_TRACE(c.port + " " + c.logFile);
        // Only this row's messages are compared below.
        prompter.shown.clear();
        bool closed = false;
        whileShown(options, [&] {
            opt->PortEdit->setText(QString::fromStdString(c.port));
            opt->logFilesComboBox->setEditText(QString::fromStdString(c.logFile));
            // Leaving page 0 first is what makes a later jump back to it visible.
            opt->pageControl->setCurrentIndex(1);
            opt->OKButton->click();
            // Read straight after the click, inside act, before whileShown's done(0) could hide
            // the dialog and make every row look closed.
            closed = !options->isVisible();
            if (!closed) {
                // A row that did not close must also show the log name as corrected, e.g.
                // "mail.txt" rewritten to "mail.log".
                EXPECT_EQ(opt->logFilesComboBox->currentText().toStdString(), c.logFileAfter);
                // rfind with position 0 is a prefix test; only the empty-name row has more than
                // one message ending in an "Invalid" one, so only it checks the tab.
                if (c.messages.size() > 1 && c.messages.back().rfind("Invalid", 0) == 0) {
                    EXPECT_EQ(opt->pageControl->currentIndex(), 0); // back on the Log tab
                }
            }
        });
        EXPECT_EQ(closed, c.closes);
        std::vector<std::string> texts;
        for (const auto& m : prompter.shown) {
            // Every message from this check carries an empty caption.
            EXPECT_EQ(m.caption, "");
            texts.push_back(m.text);
        }
        // Whole vectors are compared, so both order and count of the messages matter.
        EXPECT_EQ(texts, c.messages);
    }
}

// OK copies each control into the job or settings and updates the main window's own copies of the
// text size and grid resize choice.
TEST_F(DialogsTest, OptionsOkAppliesEveryValue) {
    whileShown(options, [&] {
        opt->HostEdit->setText("smtp.example.org");
        opt->PortEdit->setText("2525");
        opt->TimeoutNumericEditor->setText("4000");
        opt->textSizeSpinEditor->setValue(12);
        opt->AutoGridResizeCheckBox->setChecked(false);
        opt->warnSendModeCheckBox->setChecked(true);
        opt->confirmAliasCheckBox->setChecked(true);
        opt->confirmLogFileCheckBox->setChecked(false);
        opt->confirmLogSavedCheckBox->setChecked(false);
        opt->logFilesComboBox->setEditText(QString::fromStdString(path("a.log")));
        // One to eight connections; 0 a minute reads as no limit.
        opt->ConnectionsSpinEdit->setValue(12);
        EXPECT_EQ(opt->ConnectionsSpinEdit->value(), 8);
        opt->ConnectionsSpinEdit->setValue(0);
        EXPECT_EQ(opt->ConnectionsSpinEdit->value(), 1);
        opt->ConnectionsSpinEdit->setValue(4);
        // At its minimum of 0 the spin box shows its special value text instead of the number.
        opt->MaxPerMinuteSpinEdit->setValue(0);
        EXPECT_EQ(opt->MaxPerMinuteSpinEdit->text(), "no limit");
        opt->MaxPerMinuteSpinEdit->setValue(120);
        opt->OKButton->click();
    });
    // No prompt at all means every check on OK passed with these values.
    EXPECT_TRUE(prompter.shown.empty());
    // Port, time-out and connection limits land in the job, display and confirmation choices in
    // the settings.
    const auto& job = ui->job();
    EXPECT_EQ(job.connections, 4);
    EXPECT_EQ(job.maxPerMinute, 120);
    const auto& s = ui->settings();
    EXPECT_EQ(job.hostName, "smtp.example.org");
    EXPECT_EQ(job.hostPort, 2525);
    EXPECT_EQ(job.connectionTimeout, 4000);
    EXPECT_EQ(s.textSize, 12);
    // The main window's text size spin edit follows the applied size.
    EXPECT_EQ(ui->fontSizedxBarSpinEdit->value(), 12);
    EXPECT_FALSE(s.autoGridResize);
    // The main window's grid resize button follows the applied choice.
    EXPECT_FALSE(ui->autoGridResizeButton->isChecked());
    EXPECT_TRUE(s.warnSendMode);
    EXPECT_TRUE(s.confirmAlias);
    EXPECT_FALSE(s.confirmLogFile);
    EXPECT_FALSE(s.confirmSaved);
    EXPECT_EQ(s.currentLogFile, path("a.log"));
    // A first confirmed log file becomes the only entry of the list.
    EXPECT_EQ(s.savedLogFiles, std::vector<std::string>{path("a.log")});

    // An empty time-out keeps the old value; the dialog shows what was applied.
    whileShown(options, [&] {
        // The dialog is filled from the job again on every show, not kept from the last edit.
        EXPECT_EQ(opt->ConnectionsSpinEdit->value(), 4);
        EXPECT_EQ(opt->MaxPerMinuteSpinEdit->value(), 120);
        opt->TimeoutNumericEditor->setText("");
        opt->OKButton->click();
    });
    // 4000 is the value applied in the first show; the empty field leaves it.
    EXPECT_EQ(ui->job().connectionTimeout, 4000);
}

// Index 1 of the workbook cells combo is "stored values", as the reopened dialog shows below; the
// choice applies to workbooks read after OK.
TEST_F(DialogsTest, OptionsWorkbookCellsChoiceIsAppliedToTheNextWorkbookRead) {
    whileShown(options, [&] {
        EXPECT_EQ(opt->WorkbookCellsComboBox->currentText(), "as shown");
        opt->WorkbookCellsComboBox->setCurrentIndex(1);
        // A valid log file is set so the close check lets OK apply.
        opt->logFilesComboBox->setEditText(QString::fromStdString(path("a.log")));
        opt->OKButton->click();
    });
    EXPECT_TRUE(prompter.shown.empty());
    // The choice is kept in the settings as WorkbookValues::Stored.
    EXPECT_EQ(ui->settings().workbookCells, quillory::merge::WorkbookValues::Stored);

    // Row 43 of the fixture holds 1234.5, shown as "1,234.50 \u20AC" by its format.
    chooser.opens = {FileChoice{std::string(QUILLORY_TEST_DATA) + "/number_formats.xlsx", 4}};
    // Reading happens in the trigger, so the grid is filled when it returns.
    ui->openGridButton->trigger();
    const auto& grid = ui->job().mailingGrid;
    // The column is found by its header cell in row 0; the loop ends at the first match or at
    // columnCount, and the ASSERT stops the test when no column matches.
    int column = 0;
    while (column < grid.columnCount() && grid.cell(column, 0) != "0.0001") ++column;
    ASSERT_LT(column, grid.columnCount());
    // With stored values the cell holds the raw number, not the formatted text.
    EXPECT_EQ(grid.cell(column, 43), "1234.5");

    // Shown again, the dialog reads the choice; Cancel keeps it.
    whileShown(options, [&] {
        // The dialog reads the kept choice when it is shown again.
        EXPECT_EQ(opt->WorkbookCellsComboBox->currentText(), "stored values");
        opt->WorkbookCellsComboBox->setCurrentIndex(0);
        // Cancel discards the switch back to index 0.
        opt->CancelButton->click();
    });
    // Still Stored because Cancel applied nothing.
    EXPECT_EQ(ui->settings().workbookCells, quillory::merge::WorkbookValues::Stored);
}

// A workbook open in the grid is offered to be read again when the choice changes; No keeps it.
TEST_F(DialogsTest, ChangingWorkbookCellsOffersToReadTheOpenWorkbookAgain) {
    // Read first with the default choice, so the cell holds the formatted text.
    const std::string book = std::string(QUILLORY_TEST_DATA) + "/number_formats.xlsx";
    chooser.opens = {FileChoice{book, 4}};
    ui->openGridButton->trigger();
    const auto& grid = ui->job().mailingGrid;
    int column = 0;
    while (column < grid.columnCount() && grid.cell(column, 0) != "0.0001") ++column;
    ASSERT_LT(column, grid.columnCount());
    // The formatted text is compared after conversion to the current code page, as cells are held
    // in that page.
    EXPECT_EQ(grid.cell(column, 43), quillory::text::CodePage::current().fromUtf8("1,234.50 \u20AC"));

    // Each call shows the dialog once, picks a choice and confirms with a valid log file.
    const auto choose = [&](int index) {
        whileShown(options, [&] {
            opt->WorkbookCellsComboBox->setCurrentIndex(index);
            opt->logFilesComboBox->setEditText(QString::fromStdString(path("a.log")));
            opt->OKButton->click();
        });
    };
    prompter.shown.clear();
    // The answers queue in order; Yes agrees to read the open workbook again.
    prompter.answers = {MessageAnswer::Yes};
    // Moving from "as shown" to "stored values" raises the question because a workbook is open in
    // the grid.
    choose(1);
    ASSERT_FALSE(prompter.shown.empty()); // then what reading the grid tells (no address column here)
    // Caption is empty and the parts of the question are joined by "\n\r": question, workbook
    // path, warning.
    EXPECT_EQ(prompter.shown[0], (ShownMessage{"", MessageIcon::Question,
                                               "Read the grid's workbook again with its cells as stored?\n\r" + book +
                                                   "\n\rChanges made to the grid since it was read are lost.",
                                               MessageButtons::YesNo}));
    // After Yes the workbook was read again, so the cell now holds the stored number; the grid
    // reference sees it as it refers to the job's grid.
    EXPECT_EQ(grid.cell(column, 43), "1234.5");

    prompter.shown.clear();
    // No declines reading the workbook again.
    prompter.answers = {MessageAnswer::No};
    choose(0);
    // One message only: the question, and nothing from a reading that did not happen.
    EXPECT_EQ(prompter.shown.size(), 1u);
    // Declining leaves the cells as they were read before.
    EXPECT_EQ(grid.cell(column, 43), "1234.5");
}

// The code page combo lists UTF-8 and ten single-byte pages; the choice is kept in the settings
// but the page in use does not change until the program starts again.
TEST_F(DialogsTest, OptionsTextTabOffersEveryCodePageAndKeepsTheChoiceForTheNextStart) {
    whileShown(options, [&] {
        QComboBox* pages = opt->CodePageComboBox;
        EXPECT_EQ(pages->currentText(), "Unicode (UTF-8)");
        // ASSERT so the indexed itemText checks below never read past the end.
        ASSERT_EQ(pages->count(), 11);
        EXPECT_EQ(pages->itemText(2), "1251 (Cyrillic)");
        EXPECT_EQ(pages->itemText(10), "874 (Thai)");
        pages->setCurrentIndex(2);
        opt->logFilesComboBox->setEditText(QString::fromStdString(path("a.log")));
        opt->OKButton->click();
    });
    EXPECT_TRUE(prompter.shown.empty());
    // The settings keep the page number 1251 for index 2.
    EXPECT_EQ(ui->settings().codePage, 1251);
    // What is open stays in the page it was read in until the next start.
    EXPECT_TRUE(quillory::text::CodePage::current().isUtf8());
    // The reopened dialog shows the kept choice, not the page currently in use.
    whileShown(options, [&] { EXPECT_EQ(opt->CodePageComboBox->currentText(), "1251 (Cyrillic)"); });
}

// Port 25 is set first because the port a security choice offers depends on the port shown when it
// is picked.
TEST_F(DialogsTest, OptionsConnectionSecurityControlsLoadAndApply) {
    // The dialog loads its port field from the job when shown.
    ui->job().hostPort = 25;
    whileShown(options, [&] {
        // Defaults: no security, certificate check on, plain login off, 60 for the reply time-out,
        // empty EHLO name and password.
        EXPECT_EQ(opt->SecurityComboBox->currentText(), "None");
        EXPECT_TRUE(opt->VerifyCertificateCheckBox->isChecked());
        EXPECT_FALSE(opt->AllowPlainLoginCheckBox->isChecked());
        EXPECT_EQ(opt->ReplyTimeoutSpinEdit->value(), 60);
        EXPECT_TRUE(opt->EhloNameEdit->text().isEmpty());
        EXPECT_TRUE(opt->PasswordEdit->text().isEmpty());
        EXPECT_EQ(opt->PasswordEdit->echoMode(), QLineEdit::Password);
        // With no secret store in this context, remembering is disabled and the hint says why.
        EXPECT_FALSE(opt->RememberPasswordCheckBox->isEnabled());
        EXPECT_FALSE(opt->RememberPasswordHint->text().isEmpty());
        // From port 25 a security mode offers its usual port; another port is left alone.
        opt->SecurityComboBox->setCurrentIndex(1);
        EXPECT_EQ(opt->PortEdit->text(), "587");
        opt->SecurityComboBox->setCurrentIndex(2);
        EXPECT_EQ(opt->PortEdit->text(), "587");
        opt->PortEdit->setText("25");
        opt->SecurityComboBox->setCurrentIndex(1);
        opt->SecurityComboBox->setCurrentIndex(2);
        EXPECT_EQ(opt->PortEdit->text(), "587");
        opt->PortEdit->setText("25");
        opt->SecurityComboBox->setCurrentIndex(0);
        opt->SecurityComboBox->setCurrentIndex(2);
        EXPECT_EQ(opt->PortEdit->text(), "465");
        opt->UserNameEdit->setText("ann");
        opt->PasswordEdit->setText("pw");
        opt->VerifyCertificateCheckBox->setChecked(false);
        opt->AllowPlainLoginCheckBox->setChecked(true);
        opt->ReplyTimeoutSpinEdit->setValue(15);
        // Surrounding spaces are trimmed on OK, as the job later holds the name without them.
        opt->EhloNameEdit->setText(" relay.example.org ");
        opt->logFilesComboBox->setEditText(QString::fromStdString(path("a.log")));
        opt->OKButton->click();
    });
    EXPECT_TRUE(prompter.shown.empty());
    // Index 2 is Security::Tls and the port follows the last switch, 465.
    EXPECT_EQ(ui->job().security, quillory::merge::Security::Tls);
    EXPECT_EQ(ui->job().hostPort, 465);
    EXPECT_EQ(ui->job().userName, "ann");
    EXPECT_FALSE(ui->job().verifyCertificate);
    EXPECT_TRUE(ui->job().allowPlainLogin);
    EXPECT_EQ(ui->job().replyTimeout, 15);
    EXPECT_EQ(ui->job().ehloName, "relay.example.org");
    // The password goes to the session's client, not to the job.
    EXPECT_EQ(form->session().client().password(), "pw");

    // Shown again, the dialog reads what was applied; Cancel keeps it.
    whileShown(options, [&] {
        // Index 2 is shown as "SSL/TLS".
        EXPECT_EQ(opt->SecurityComboBox->currentText(), "SSL/TLS");
        EXPECT_EQ(opt->UserNameEdit->text(), "ann");
        // The password field is filled from the session client on each show.
        EXPECT_EQ(opt->PasswordEdit->text(), "pw");
        EXPECT_FALSE(opt->VerifyCertificateCheckBox->isChecked());
        EXPECT_TRUE(opt->AllowPlainLoginCheckBox->isChecked());
        EXPECT_EQ(opt->ReplyTimeoutSpinEdit->value(), 15);
        EXPECT_EQ(opt->EhloNameEdit->text(), "relay.example.org");
        opt->SecurityComboBox->setCurrentIndex(0);
        opt->UserNameEdit->setText("");
        // Cancel discards the security and user name edits made above.
        opt->CancelButton->click();
    });
    EXPECT_EQ(ui->job().security, quillory::merge::Security::Tls);
    EXPECT_EQ(ui->job().userName, "ann");
}

// Retry wait, give-up time and the daily limit load from the job, apply on OK and survive a
// Cancel.
TEST_F(DialogsTest, OptionsRetryAndDailyLimitLoadAndApply) {
    whileShown(options, [&] {
        // Defaults: 60 for the retry wait, 30 for giving up, and no daily limit.
        EXPECT_EQ(opt->RetryWaitSpinEdit->value(), 60);
        EXPECT_EQ(opt->GiveUpAfterSpinEdit->value(), 30);
        EXPECT_EQ(opt->MaxPerDaySpinEdit->text(), "no limit");
        // 0 is the retry wait's minimum, shown as "no retry".
        opt->RetryWaitSpinEdit->setValue(0);
        EXPECT_EQ(opt->RetryWaitSpinEdit->text(), "no retry");
        opt->RetryWaitSpinEdit->setValue(5);
        opt->GiveUpAfterSpinEdit->setValue(90);
        opt->MaxPerDaySpinEdit->setValue(2000);
        // The streamed text is printed only if the check fails.
        EXPECT_FALSE(opt->LimitsCountRecipientsCheckBox->isChecked()) << "messages are counted unless told";
        // When checked, limits count recipients instead of messages.
        opt->LimitsCountRecipientsCheckBox->setChecked(true);
        opt->OKButton->click();
    });
    EXPECT_TRUE(ui->job().limitsCountRecipients);
    EXPECT_EQ(ui->job().retryWait, 5);
    EXPECT_EQ(ui->job().giveUpAfter, 90);
    EXPECT_EQ(ui->job().maxPerDay, 2000);
    whileShown(options, [&] {
        EXPECT_EQ(opt->RetryWaitSpinEdit->value(), 5);
        EXPECT_EQ(opt->GiveUpAfterSpinEdit->value(), 90);
        EXPECT_EQ(opt->MaxPerDaySpinEdit->value(), 2000);
        EXPECT_TRUE(opt->LimitsCountRecipientsCheckBox->isChecked());
        // This edit is discarded by the Cancel below.
        opt->LimitsCountRecipientsCheckBox->setChecked(false);
        opt->CancelButton->click();
    });
    // Cancel leaves the earlier applied choice.
    EXPECT_TRUE(ui->job().limitsCountRecipients);
}

// Passwords are kept per host and user name in the store only while "remember" is checked; the
// session always keeps the last one typed.
TEST_F(DialogsTest, RememberPasswordKeepsThePasswordInTheSecretStoreUntilUnchecked) {
    fakes::MemorySecretStore store;
    // Set before startWindows so the windows started there use this store.
    context.secretStore = &store;
    startWindows();
    // With a host and user name set and a running store, the remember box is enabled and the hint
    // is empty.
    ui->job().hostName = "mail.example.org";
    ui->job().userName = "ann";
    // Each confirm sets a valid log file so OK applies.
    const auto confirm = [&] {
        opt->logFilesComboBox->setEditText(QString::fromStdString(path("a.log")));
        opt->OKButton->click();
    };
    using Entries = decltype(store.entries);

    whileShown(options, [&] {
        EXPECT_TRUE(opt->RememberPasswordCheckBox->isEnabled());
        EXPECT_FALSE(opt->RememberPasswordCheckBox->isChecked());
        EXPECT_TRUE(opt->RememberPasswordHint->text().isEmpty());
        opt->PasswordEdit->setText("pw-1");
        // click() toggles and emits as a user click would, checking the box here.
        opt->RememberPasswordCheckBox->click();
        confirm();
    });
    EXPECT_TRUE(prompter.shown.empty());
    // One entry, keyed by host and user name.
    EXPECT_EQ(store.entries, (Entries{{{"mail.example.org", "ann"}, "pw-1"}}));

    // A later run of the program has no password of its own: the remembered one is shown.
    form->session().client().setPassword({});
    whileShown(options, [&] {
        // The box is checked because an entry exists for this host and user.
        EXPECT_TRUE(opt->RememberPasswordCheckBox->isChecked());
        EXPECT_EQ(opt->PasswordEdit->text(), "pw-1");
        confirm();
    });
    // The store's write count is still 1: an unchanged password is not written again.
    EXPECT_EQ(store.writes, 1); // nothing changed, nothing written
    // Confirming puts the remembered password back into the session.
    EXPECT_EQ(form->session().client().password(), "pw-1");

    // Another user name is another entry; the first one stays.
    whileShown(options, [&] {
        // Still checked, so a new user name adds a second entry instead of replacing the first.
        opt->UserNameEdit->setText("bob");
        opt->PasswordEdit->setText("pw-2");
        confirm();
    });
    EXPECT_EQ(store.entries, (Entries{{{"mail.example.org", "ann"}, "pw-1"}, {{"mail.example.org", "bob"}, "pw-2"}}));

    // Unchecked, the entry goes; the password stays for this session. Cancel touches nothing.
    whileShown(options, [&] {
        // The box reflects the entry for the current user name, here the second one.
        EXPECT_TRUE(opt->RememberPasswordCheckBox->isChecked());
        // The store is left alone until OK; Cancel below discards this uncheck.
        opt->RememberPasswordCheckBox->click();
        opt->CancelButton->click();
    });
    // Both entries survive the cancelled uncheck.
    EXPECT_EQ(store.entries.size(), 2u);
    whileShown(options, [&] {
        // The box was checked again on show, so this click unchecks it.
        opt->RememberPasswordCheckBox->click();
        confirm();
    });
    // Only the current user's entry is removed; the other user's entry stays.
    EXPECT_EQ(store.entries, (Entries{{{"mail.example.org", "ann"}, "pw-1"}}));
    // The session keeps the password last confirmed.
    EXPECT_EQ(form->session().client().password(), "pw-2");
    EXPECT_TRUE(prompter.shown.empty());
}

// The hint explains why remembering cannot work: no running store disables the box, a failing one
// leaves it enabled but reports the failure.
TEST_F(DialogsTest, RememberPasswordSaysWhyItCannotBeUsed) {
    fakes::MemorySecretStore store;
    context.secretStore = &store;
    startWindows();
    ui->job().userName = "ann";

    // A store that is not running turns the box off before anything is typed.
    store.running = false;
    whileShown(options, [&] {
        EXPECT_FALSE(opt->RememberPasswordCheckBox->isEnabled());
        EXPECT_EQ(opt->RememberPasswordHint->text(), "No secret store (the desktop's keyring or wallet) is running: "
                                                         "the password is kept until Quillory closes.");
    });

    // A store that is there but fails (locked, refused): the reason is shown, and a password
    // that could not be kept is still kept for the session.
    store.running = true;
    // A failing store is still offered; the failure reason appears in the hint.
    store.failing = true;
    whileShown(options, [&] {
        EXPECT_TRUE(opt->RememberPasswordCheckBox->isEnabled());
        EXPECT_EQ(opt->RememberPasswordHint->text(), "The secret store could not be read: the keyring is locked");
        opt->PasswordEdit->setText("pw");
        opt->RememberPasswordCheckBox->click();
        opt->logFilesComboBox->setEditText(QString::fromStdString(path("a.log")));
        opt->OKButton->click();
    });
    // On OK a single error with the caption "Error" reports the failed write.
    EXPECT_EQ(prompter.shown, (std::vector<ShownMessage>{{"Error", MessageIcon::Error,
                                                          "The password could not be kept in the secret store: the "
                                                          "keyring is locked",
                                                          MessageButtons::Ok}}));
    // The session keeps the password the store refused.
    EXPECT_EQ(form->session().client().password(), "pw");
}

// An EHLO name must be a domain name with a dot or a bracketed address literal.
TEST_F(DialogsTest, OptionsRefuseAnEhloNameThatIsNeitherADomainNorAnAddressLiteral) {
    // Sets the name, supplies a valid log file and presses OK.
    const auto confirm = [&](const char* name) {
        opt->EhloNameEdit->setText(QString::fromUtf8(name));
        opt->logFilesComboBox->setEditText(QString::fromStdString(path("a.log")));
        opt->OKButton->click();
    };
    whileShown(options, [&] {
        // Refused here: a single label with no dot, an IPv4 address without brackets, and a
        // bracketed literal whose first number is above 255.
        for (const char* name : {"vm", "127.0.0.1", "[999.1.1.1]"}) {
            SCOPED_TRACE(name);
            prompter.shown.clear();
            confirm(name);
            // A refused name keeps the dialog open for another try.
            EXPECT_TRUE(options->isVisible());
            // One error with an empty caption per attempt, naming the rejected text.
            EXPECT_EQ(prompter.shown,
                      (std::vector<ShownMessage>{
                          {"", MessageIcon::Error,
                           "the EHLO name \"" + std::string(name) +
                               "\" is neither a domain name with a dot (such as mail.example.org) nor an address "
                               "literal (such as [192.0.2.1] or [IPv6:2001:db8::1])",
                           MessageButtons::Ok}}));
        }
        // Cancel keeps nothing, so it asks nothing.
        prompter.shown.clear();
        opt->CancelButton->click();
        // Cancel closes without checking the name.
        EXPECT_FALSE(options->isVisible());
        EXPECT_TRUE(prompter.shown.empty());
    });
    // Nothing from the refused names reached the job.
    EXPECT_EQ(ui->job().ehloName, "");
    // A bracketed IPv6 literal is accepted and applied unchanged.
    whileShown(options, [&] { confirm("[IPv6:2001:db8::1]"); });
    EXPECT_TRUE(prompter.shown.empty());
    EXPECT_EQ(ui->job().ehloName, "[IPv6:2001:db8::1]");
}

// The OAuth2 client secret is moved into the secret store when one works, and left in the settings
// file, with an error shown, when the store fails.
TEST_F(DialogsTest, TheOAuth2ClientSecretLivesInTheSecretStoreAndLeavesTheSettingsFile) {
    fakes::MemorySecretStore store;
    context.secretStore = &store;
    // The settings file is read from this path at each start.
    context.settingsPath = path("quillory.ini");
    // Settings text with CRLF line ends and no secret; cases below add the secret line.
    const std::string application = "[SMTP]\r\nUser Name=ann@example.com\r\nLogin=1\r\nOAuth2 Provider=google\r\n"
                                    "OAuth2 Client ID=app-1\r\n";
    // Binary mode keeps the CRLF line ends exactly as written.
    const auto writeSettings = [&](const std::string& text) {
        std::ofstream(context.settingsPath, std::ios::binary) << text;
    };
    // Gives the store key, host and user name, for the current job's secret; if none is returned
    // the check fails and an empty pair keeps the comparisons going.
    const auto entry = [&] {
        const std::optional<quillory::send::SecretEntry> e = quillory::send::oauthClientSecretEntry(ui->job());
        EXPECT_TRUE(e.has_value());
        return e ? std::make_pair(e->host, e->userName) : std::make_pair(std::string(), std::string());
    };
    // Builds the settings text from the current settings and job so the checks can search it for
    // the secret's key and value.
    const auto savedText = [&] { return quillory::app::saveSettingsText("", ui->settings(), ui->job()); };
    using Entries = decltype(store.entries);

    // A store that fails at start-up: the old file's clear value stays where it is.
    store.failing = true;
    writeSettings(application + "OAuth2 Client Secret=s3cret-app\r\n");
    startWindows();
    EXPECT_EQ(ui->job().oauthClientSecret, "s3cret-app");
    // The secret stays as plain text in the settings text when the store could not take it.
    EXPECT_NE(savedText().find("OAuth2 Client Secret=s3cret-app\r\n"), std::string::npos);

    // With a store at hand it moves there as the program starts, and the file drops it.
    store.failing = false;
    // Restarting reads the same file with a working store.
    startWindows();
    // One entry under the job's key holds the secret taken from the file.
    EXPECT_EQ(store.entries, (Entries{{entry(), "s3cret-app"}}));
    EXPECT_EQ(ui->job().oauthClientSecret, "s3cret-app");
    // Both the value and the key line leave the settings text once the store holds the secret.
    EXPECT_EQ(savedText().find("s3cret-app"), std::string::npos);
    EXPECT_EQ(savedText().find("OAuth2 Client Secret"), std::string::npos);

    // The next start reads it back from the store; Options shows it and keeps a change there.
    writeSettings(application);
    // The file no longer holds the secret, so the job's value must come from the store.
    startWindows();
    EXPECT_EQ(ui->job().oauthClientSecret, "s3cret-app");
    // Found by object name, since the control accessor does not cover it.
    auto* secretEdit = options->findChild<QLineEdit*>("ClientSecretEdit");
    ASSERT_NE(secretEdit, nullptr);
    const auto confirm = [&] {
        opt->logFilesComboBox->setEditText(QString::fromStdString(path("a.log")));
        opt->OKButton->click();
    };
    whileShown(options, [&] {
        EXPECT_EQ(secretEdit->text(), "s3cret-app");
        secretEdit->setText("s3cret-2");
        confirm();
    });
    // The change replaces the single entry instead of adding one.
    EXPECT_EQ(store.entries, (Entries{{entry(), "s3cret-2"}}));
    EXPECT_EQ(savedText().find("s3cret-2"), std::string::npos);

    // A store that fails on OK: said so, and the file keeps the secret rather than lose it.
    store.failing = true;
    whileShown(options, [&] {
        secretEdit->setText("s3cret-3");
        confirm();
    });
    // Caption "Error", error icon, Ok only; the text says where the secret stays.
    EXPECT_EQ(prompter.shown, (std::vector<ShownMessage>{{"Error", MessageIcon::Error,
                                                          "The client secret could not be kept in the secret store "
                                                          "(the keyring is locked); it stays in the settings file",
                                                          MessageButtons::Ok}}));
    // The new value is kept in the settings text instead of being lost.
    EXPECT_NE(savedText().find("OAuth2 Client Secret=s3cret-3\r\n"), std::string::npos);
    prompter.shown.clear();

    // Cleared by the user, it goes from the store too.
    store.failing = false;
    // Once the store works again, confirming the same value puts it there, replacing "s3cret-2".
    whileShown(options, [&] {
        secretEdit->setText("s3cret-3");
        confirm();
    });
    EXPECT_EQ(store.entries, (Entries{{entry(), "s3cret-3"}}));
    whileShown(options, [&] {
        // An empty secret on OK clears it from the job and from the store.
        secretEdit->clear();
        confirm();
    });
    EXPECT_TRUE(store.entries.empty());
    EXPECT_EQ(ui->job().oauthClientSecret, "");
    // None of the last two confirms raised a message.
    EXPECT_TRUE(prompter.shown.empty());
}

// On a first start with no settings file, the options dialog proposes a default log file but
// applies it only on OK.
TEST_F(DialogsTest, OptionsOnAFirstStartOfferTheDefaultLogAndCanBeCancelled) {
    context.settingsPath = path("quillory.ini"); // not there yet
    // Restarted so the windows read the missing file.
    startWindows();
    const std::string defaultLog = path("quillory_default.log");
    ASSERT_TRUE(ui->settings().currentLogFile.empty());
    whileShown(options, [&] {
        EXPECT_EQ(opt->logFilesComboBox->currentText(), QString::fromStdString(defaultLog));
        // The proposal is only the combo's edit text; the list itself is empty.
        EXPECT_EQ(opt->logFilesComboBox->count(), 0);
        opt->CancelButton->click();
        EXPECT_FALSE(options->isVisible());
    });
    EXPECT_TRUE(prompter.shown.empty());
    // Cancel leaves the log file unset.
    EXPECT_TRUE(ui->settings().currentLogFile.empty());

    // OK with no edits accepts the proposed default.
    whileShown(options, [&] { opt->OKButton->click(); });
    EXPECT_TRUE(prompter.shown.empty());
    EXPECT_EQ(ui->settings().currentLogFile, defaultLog);
    // The default becomes the current log and the only listed one.
    EXPECT_EQ(ui->settings().savedLogFiles, std::vector<std::string>{defaultLog});
}

// The list keeps seven log files with the most recently confirmed first, and confirming a listed
// one moves it to the front rather than adding it twice.
TEST_F(DialogsTest, OptionsLogFileListKeepsSevenMostRecentFirst) {
    auto& s = ui->settings();
    // Writes to the settings directly; the dialog lists them when shown.
    for (int i = 1; i <= 7; ++i) s.savedLogFiles.push_back(path("log" + std::to_string(i) + ".log"));
    whileShown(options, [&] {
        EXPECT_EQ(opt->logFilesComboBox->count(), 7);
        // The combo starts on the first, most recent, entry.
        EXPECT_EQ(opt->logFilesComboBox->currentText().toStdString(), path("log1.log"));
        opt->logFilesComboBox->setEditText(QString::fromStdString(path("new.log")));
        opt->OKButton->click();
    });
    ASSERT_EQ(s.savedLogFiles.size(), 7u);
    EXPECT_EQ(s.savedLogFiles.front(), path("new.log"));
    // Adding an eighth name pushes out the last: log7 drops and log6 is now last.
    EXPECT_EQ(s.savedLogFiles.back(), path("log6.log"));

    whileShown(options, [&] {
        opt->logFilesComboBox->setEditText(QString::fromStdString(path("log3.log")));
        opt->OKButton->click();
    });
    EXPECT_EQ(s.savedLogFiles.size(), 7u);
    // log3 moved to the front; with no duplicate the size stays 7 and the earlier first is now
    // second.
    EXPECT_EQ(s.savedLogFiles[0], path("log3.log"));
    EXPECT_EQ(s.savedLogFiles[1], path("new.log"));
    // Confirming also makes it the current log.
    EXPECT_EQ(s.currentLogFile, path("log3.log"));
}

// Closing through the title bar asks "Save changes" only when a field was edited; Yes applies the
// edits, No drops them.
TEST_F(DialogsTest, OptionsClosedByTheTitleBarAsksOnlyAfterEdits) {
    // A saved log file gives the combo a log to start on, so applying on Yes does not need the log
    // field touched.
    ui->settings().savedLogFiles = {path("a.log")};
    ui->job().hostName = "old";
    // close() stands for the title bar's close box.
    whileShown(options, [&] { options->close(); });
    EXPECT_TRUE(prompter.shown.empty());

    // Answered No when the question comes.
    prompter.answers = {MessageAnswer::No};
    whileShown(options, [&] {
        opt->HostEdit->setText("new");
        options->close();
    });
    // Exactly one question for the edited host name.
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0], (ShownMessage{"", MessageIcon::Question, "Save changes", MessageButtons::YesNo}));
    // No leaves the job as it was.
    EXPECT_EQ(ui->job().hostName, "old");

    prompter.answers = {MessageAnswer::Yes};
    whileShown(options, [&] {
        opt->HostEdit->setText("new");
        options->close();
    });
    // Yes applies the edit as OK would.
    EXPECT_EQ(ui->job().hostName, "new");
}

// Browse creates the chosen log file at once and makes it current, even when the dialog is then
// cancelled; only the saved list is left untouched.
TEST_F(DialogsTest, BrowseCreatesANewLogAtOnceAndCancelKeepsIt) {
    ui->settings().savedLogFiles = {path("a.log")};
    const std::string fresh = path("fresh.log");
    // Browse takes its save path from this queue; the 0 is passed as it stands.
    chooser.saves = {quillory::ui::FileChoice{fresh, 0}};
    whileShown(options, [&] {
        opt->BrowseButton->click();
        opt->CancelButton->click();
    });
    ASSERT_TRUE(std::filesystem::exists(fresh));
    // The new file holds only the log's header of fileHeaderSize bytes.
    EXPECT_EQ(std::filesystem::file_size(fresh), static_cast<std::uintmax_t>(quillory::log::fileHeaderSize));
    EXPECT_EQ(ui->settings().currentLogFile, fresh);
    // The saved list is untouched by Cancel, unlike the current log.
    EXPECT_EQ(ui->settings().savedLogFiles, std::vector<std::string>{path("a.log")});

    // An empty choice stands for a cancelled file dialog.
    chooser.saves = {quillory::ui::FileChoice{"", 0}};
    whileShown(options, [&] {
        opt->BrowseButton->click();
        opt->CancelButton->click();
    });
    // Only the last message is checked: the error for the missing file name.
    EXPECT_EQ(prompter.shown.back(), (ShownMessage{"", MessageIcon::Error, "Must enter a log file", MessageButtons::Ok}));
}

// The sender dialog applies its edits on OK and on Escape, but not when closed by its close box.
TEST_F(DialogsTest, SenderDialogOkAndEscTakeTheEditsTheCloseBoxDoesNot) {
    // The same dialog is shown three times; it reads the job on each show.
    auto* sender = windows->configureLEForm.get();
    ui->job().fromName = "Ann";
    ui->job().fromAddress = "ann@x";
    whileShown(sender, [&] {
        EXPECT_EQ(fakes::control<QLineEdit>(*sender, "fromNameEdit")->text(), QStringLiteral("Ann"));
        fakes::control<QLineEdit>(*sender, "fromNameEdit")->setText("Bob");
        // close() stands for the close box and discards the edit.
        sender->close();
    });
    EXPECT_EQ(ui->job().fromName, "Ann");

    whileShown(sender, [&] {
        fakes::control<QLineEdit>(*sender, "fromNameEdit")->setText("Bob");
        // An empty address is accepted and applied.
        fakes::control<QLineEdit>(*sender, "FromAddressEdit")->setText("");
        // Escape applies here instead of discarding.
        QTest::keyClick(sender, Qt::Key_Escape);
    });
    EXPECT_EQ(ui->job().fromName, "Bob");
    EXPECT_EQ(ui->job().fromAddress, "");
    // The main window's sender label follows the applied name.
    EXPECT_EQ(ui->fromNameLabel->text(), QStringLiteral("Bob"));

    whileShown(sender, [&] {
        fakes::control<QLineEdit>(*sender, "fromNameEdit")->setText("Cy");
        fakes::control<QPushButton>(*sender, "OKButton")->click();
    });
    EXPECT_EQ(ui->job().fromName, "Cy");
}

// placeAboveButton centres the dialog horizontally on the point with its bottom edge at the
// point's y; with 311 by 107 at (400,300) that is (245,193), and at (10,20) both coordinates would
// be negative, so they become 0.
TEST_F(DialogsTest, SenderDialogPlacementIsClampedAtZero) {
    auto* sender = windows->configureLEForm.get();
    sender->resize(311, 107);
    sender->placeAboveButton(QPoint(400, 300));
    // width() and height() are used rather than 311 and 107 in case the resize did not hold
    // exactly.
    EXPECT_EQ(sender->pos(), QPoint(400 - sender->width() / 2, 300 - sender->height()));
    sender->placeAboveButton(QPoint(10, 20));
    EXPECT_EQ(sender->pos(), QPoint(0, 0));
}

// Dialogs open where their rule places them unless that would leave the screen, in which case they
// are moved or shrunk to fit the available area.
TEST_F(DialogsTest, DialogsOpenOnTheScreenWhereverTheirPlaceWouldPutThem) {
    const QRect area = form->screen()->availableGeometry();
    // A dialog that fits where it would open stays there: the about box centred on the window.
    form->resize(400, 300);
    form->move(area.center() - QPoint(200, 150));
    auto* about = windows->aboutForm.get();
    QPoint aboutCentre;
    // Queued before the trigger because the trigger runs the about box's modal loop and returns
    // only after done().
    QTimer::singleShot(0, about, [&] {
        aboutCentre = about->geometry().center();
        about->done(0);
    });
    ui->aboutButton->trigger();
    // A Manhattan distance of at most 2 allows rounding in the centring.
    EXPECT_LE((aboutCentre - form->geometry().center()).manhattanLength(), 2);

    // The grid's corner and the sender buttons lie near or beyond the screen's right and bottom edges.
    form->resize(943, 716);
    // The window's top left sits 120 pixels inside the bottom-right corner, so dialogs placed by
    // its corner or buttons would spill off the screen unless moved.
    form->move(area.right() - 120, area.bottom() - 120);
    const struct {
        const char* what;
        QDialog* dialog;
        std::function<void()> open;
    } cases[] = {
        {"options", options, [&] { ui->configureButton->trigger(); }},
        {"sender from the menu", windows->configureLEForm.get(), [&] { ui->senderButton->trigger(); }},
        {"sender from its button", windows->configureLEForm.get(), [&] { ui->showSenderSpeedButton1->click(); }},
        {"about", windows->aboutForm.get(), [&] { ui->aboutButton->trigger(); }},
    };
    // Each case opens its dialog the way the user would, so the placement code of that path runs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QRect seen;
        // frameGeometry includes the title bar, so a dialog fully inside the area has its title
        // bar on screen too.
        QTimer::singleShot(0, c.dialog, [&] {
            seen = c.dialog->frameGeometry();
            // done() ends the modal loop so c.open() returns.
            c.dialog->done(0);
        });
        c.open();
        EXPECT_TRUE(area.contains(seen)) << seen.x() << "," << seen.y() << " " << seen.width() << "x" << seen.height();
    }

    // A window larger than the screen is shrunk to it.
    auto* failed = windows->failedForm.get();
    // 300 pixels wider and taller than the area, offset by 50, so it overflows both ways before
    // being shown.
    failed->resize(area.width() + 300, area.height() + 300);
    failed->move(area.topLeft() + QPoint(50, 50));
    failed->show();
    // Showing shrinks and moves it into the area.
    EXPECT_TRUE(area.contains(failed->frameGeometry()));
    failed->close();
}

// Run again by CTest on a 1366 x 768 screen and at 200 % scale: wherever the main window is, the
// dialog opens with its title bar, OK and Cancel on the screen, and a page taller than the room it
// gets scrolls to every control.
TEST_F(DialogsTest, OptionsFitsTheScreenWithTitleBarOkAndCancelOnIt) {
    // The available area excludes panels and docks, so this is the room a dialog may use.
    const QRect area = form->screen()->availableGeometry();
    SCOPED_TRACE("screen " + std::to_string(area.width()) + "x" + std::to_string(area.height()) + " at scale " +
                 std::to_string(form->devicePixelRatio()));
    // The runs on other screens say which they asked for: make sure it is the one the windows got.
    if (const char* expected = std::getenv("QUILLORY_EXPECTED_SCREEN")) {
        const QSize size = form->screen()->geometry().size();
        EXPECT_EQ(std::to_string(size.width()) + "x" + std::to_string(size.height()) + "@" +
                      std::to_string(static_cast<int>(form->devicePixelRatio())),
                  expected);
    }
    // Tried with the main window at the area's top left and near its bottom right, 200 pixels in
    // from the corner.
    for (const QPoint corner : {area.topLeft(), area.bottomRight() - QPoint(200, 200)}) {
        form->move(corner);
        QRect frame;
        std::vector<QRect> buttons;
        bool everyControlReached = true;
        whileShown(options, [&] {
            frame = options->frameGeometry();
            // Button rectangles are mapped to screen coordinates to compare with the area.
            for (QPushButton* b : {opt->OKButton, opt->CancelButton})
                buttons.emplace_back(b->mapToGlobal(QPoint(0, 0)), b->size());
            // Each page must be a scroll area; a page that is not counts as a failure instead of
            // being skipped silently.
            for (int i = 0; i < opt->pageControl->count(); ++i) {
                opt->pageControl->setCurrentIndex(i);
                auto* page = qobject_cast<QScrollArea*>(opt->pageControl->currentWidget());
                if (!page) {
                    everyControlReached = false;
                    continue;
                }
                // Every descendant of the page's inner widget is checked, not only direct
                // children.
                for (QWidget* control : page->widget()->findChildren<QWidget*>()) {
                    // Hidden widgets and those that take no focus are skipped, as the user never
                    // needs to reach them.
                    if (!control->isVisibleTo(page->widget()) || control->focusPolicy() == Qt::NoFocus) continue;
                    // Zero margins ask for the least scroll that brings the control into view.
                    page->ensureWidgetVisible(control, 0, 0);
                    // The control's own rectangle mapped into viewport coordinates, where the
                    // viewport's rect starts at (0,0).
                    const QRect shown(control->mapTo(page->viewport(), QPoint(0, 0)), control->size());
                    // Partly visible counts as reached; only a control wholly outside the viewport
                    // after scrolling fails.
                    if (!page->viewport()->rect().intersects(shown)) {
                        everyControlReached = false;
                        ADD_FAILURE() << control->objectName().toStdString() << " out of reach";
                    }
                }
            }
            // Returned to the first page so later shows start there.
            opt->pageControl->setCurrentIndex(0);
        });
        // The title bar counts: the frame, not only the dialog's inside.
        EXPECT_GE(frame.top(), area.top());
        EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                          << frame.height();
        for (const QRect& b : buttons)
            EXPECT_TRUE(area.contains(b)) << b.x() << "," << b.y();
        EXPECT_TRUE(everyControlReached);
    }
}

// Help tries the help file beside the program, then the manual beside it, under share/quillory and
// under share/doc/quillory, handing each existing file to the desktop in that order until one
// opens; when only manuals are refused, the program's own help window shows the first one.
TEST_F(DialogsTest, HelpOpensTheHelpFileOrTheManualWhereverItIsAndShowsItItselfWhenTheDesktopCannot) {
    std::vector<std::string> tried;
    std::vector<std::string> refused; // files the desktop cannot open
    // Records each path handed to the desktop and refuses the ones listed for the case.
    context.openDocument = [&](const std::string& p) {
        tried.push_back(p);
        return std::find(refused.begin(), refused.end(), p) == refused.end();
    };
    // An installed copy: the program in PREFIX/bin, its manual under PREFIX/share.
    context.exeDir = path("prefix/bin/");
    // Created once; each case only adds or removes files in them.
    for (const char* folder : {"prefix/bin", "prefix/share/quillory", "prefix/share/doc/quillory"})
        std::filesystem::create_directories(path(folder));
    start();
    const std::string chm = path("prefix/bin/quillory.chm");
    const std::string beside = path("prefix/bin/quillory-help.html");
    const std::string shared = path("prefix/bin/../share/quillory/quillory-help.html");
    const std::string docs = path("prefix/bin/../share/doc/quillory/quillory-help.html");
    // The error for no usable file: empty caption, two lines joined by "\n\r", Ok only.
    const ShownMessage cannot{"", MessageIcon::Error,
                              "unable to open the help file\n\rThe manual quillory-help.html is neither beside the "
                              "program nor where it was installed.",
                              MessageButtons::Ok};
    // Per case: files present, files the desktop refuses, paths expected to be tried in order,
    // whether the error appears, and the manual the own help window should show.
    const struct {
        const char* what;
        std::vector<std::string> files;
        std::vector<std::string> refused;
        std::vector<std::string> tried;
        bool message;
        std::string shownHere; // the manual the program's own help window shows
    } cases[] = {
        {"none exists", {}, {}, {}, true, ""},
        {"the manual beside the program", {beside}, {}, {beside}, false, ""},
        {"the manual under share/quillory", {shared}, {}, {shared}, false, ""},
        {"the manual under share/doc alone", {docs}, {}, {docs}, false, ""},
        {"the help file first", {chm, beside}, {}, {chm}, false, ""},
        {"the manual when the help file does not open", {chm, shared}, {chm}, {chm, shared}, false, ""},
        {"no browser: the program shows the first manual", {chm, shared, docs}, {chm, shared, docs},
         {chm, shared, docs}, false, shared},
        {"a help file alone that does not open", {chm}, {chm}, {chm}, true, ""},
    };
    // Each case trace: with the help file and the shared manual present and the help file refused,
    // the desktop gets the help file, then the shared manual; the manual beside the program is
    // absent and so never tried.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Start each case with none of the four files, then create only this case's.
        for (const auto& f : {chm, beside, shared, docs}) std::filesystem::remove(f);
        for (const auto& f : c.files) std::ofstream(f) << "<html><body><h1>Quillory help</h1></body></html>";
        // Hidden so visibility below reflects this case only.
        if (auto* help = form->findChild<ThelpForm*>()) help->hide();
        refused = c.refused;
        tried.clear();
        prompter.shown.clear();
        ui->helpButton->trigger();
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(prompter.shown, c.message ? std::vector<ShownMessage>{cannot} : std::vector<ShownMessage>{});
        auto* help = form->findChild<ThelpForm*>();
        // The own help window is visible only in the case where every file was refused but a
        // manual exists.
        EXPECT_EQ(help && help->isVisible(), !c.shownHere.empty());
        if (!c.shownHere.empty()) {
            ASSERT_TRUE(help);
            // cleanPath resolves the ".." in the expected path, so the window's source must be the
            // normalised file.
            EXPECT_EQ(help->source(), QUrl::fromLocalFile(QDir::cleanPath(QString::fromStdString(c.shownHere))));
            EXPECT_TRUE(fakes::control<QTextBrowser>(*help, "helpBrowser")->toPlainText().contains(
                QStringLiteral("Quillory help")));
        }
    }
    // F1 is Help, wherever the focus is in the main window, and the menu shows it.
    EXPECT_EQ(ui->helpButton->shortcut(), QKeySequence(Qt::Key_F1));
    if (auto* help = form->findChild<ThelpForm*>()) help->hide();
    form->activateWindow();
    // F1 reaches the window only when it is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form));
    tried.clear();
    // Sent to whatever has focus, falling back to the window, to show F1 works wherever the focus
    // is.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : form, Qt::Key_F1);
    // The last case left only the help file, refused, so F1 hands just that file to the desktop.
    EXPECT_EQ(tried, std::vector<std::string>{chm}) << "F1"; // the files of the last case
}

// What the desktop's opener (xdg-open) says about the manual arrives after Help has returned:
// with no program for it, the help window shows it.
TEST_F(DialogsTest, HelpShowsTheManualItselfWhenTheDesktopsOpenerFindsNoProgramForIt) {
    namespace fs = std::filesystem;
    // A fake opener in its own directory records what Help hands it in the file handed.
    const std::string bin = path("opener-bin"), opener = bin + "/xdg-open", handed = path("handed-over");
    fs::create_directories(bin);
    // Puts the fake's directory first in PATH for the test and restores the old PATH when the
    // object goes out of scope.
    struct PathInFront {
        QByteArray before = qgetenv("PATH");
        explicit PathInFront(const std::string& dir) { qputenv("PATH", QByteArray::fromStdString(dir) + ':' + before); }
        ~PathInFront() { qputenv("PATH", before); }
    } pathInFront(bin);
    // Only the manual under share/quillory exists here, so it is the file handed to the opener.
    context.exeDir = path("installed/bin/");
    for (const char* folder : {"installed/bin", "installed/share/quillory"}) fs::create_directories(path(folder));
    const std::string manual = path("installed/bin/../share/quillory/quillory-help.html");
    std::ofstream(manual) << "<html><body><h1>Quillory help</h1></body></html>";
    start();
    // Exit status 0 leaves the manual to the desktop; 3 and 4 make the program show it in its own
    // help window.
    const struct {
        const char* what;
        int status; // xdg-open's
        bool shownHere;
    } cases[] = {
        {"a browser shows it", 0, false},
        {"no program for it", 3, true},
        {"the program found fails", 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The script appends its first argument to handed and exits with the case's status.
        std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> '" << handed << "'\nexit " << c.status << "\n";
        // owner_all replaces the permissions so the owner can run the script.
        fs::permissions(opener, fs::perms::owner_all);
        // Removed so only this case's call is read below.
        fs::remove(handed);
        if (auto* help = form->findChild<ThelpForm*>()) help->hide();
        prompter.shown.clear();
        ui->helpButton->trigger();
        // The opener's outcome arrives after Help returns; waiting up to 10 seconds until no
        // QProcess child remains lets that result be handled before the checks.
        EXPECT_TRUE(QTest::qWaitFor([&] { return form->findChildren<QProcess*>().isEmpty(); }, 10000));
        std::ifstream in(handed);
        std::string line;
        EXPECT_TRUE(std::getline(in, line));
        // The path handed over is the uncleaned one, with its "..".
        EXPECT_EQ(line, manual);
        auto* help = form->findChild<ThelpForm*>();
        EXPECT_EQ(help && help->isVisible(), c.shownHere);
        // Neither outcome raises a message.
        EXPECT_TRUE(prompter.shown.empty());
    }
}

// The failed window appends new failures while it stays open, and starts afresh after it has been
// closed.
TEST_F(DialogsTest, FailedWindowStartsAfreshOnlyWhenItWasClosed) {
    auto* failed = windows->failedForm.get();
    EXPECT_EQ(failed->windowTitle(), QStringLiteral("failed emails"));
    ui->job().failedList = {"a@x", "b@x"};
    // Each call shows the list, one address per line.
    failed->showFailed(ui->job().failedList);
    EXPECT_EQ(fakes::control<QPlainTextEdit>(*failed, "failedMemo")->toPlainText(), QStringLiteral("a@x\nb@x"));
    ui->job().failedList = {"c@x"};
    failed->showFailed(ui->job().failedList); // still open: added below
    // Still open, so the new address is appended below the earlier two.
    EXPECT_EQ(fakes::control<QPlainTextEdit>(*failed, "failedMemo")->toPlainText(), QStringLiteral("a@x\nb@x\nc@x"));
    failed->close();
    ui->job().failedList = {"d@x"};
    // After close() the text is replaced instead of extended.
    failed->showFailed(ui->job().failedList);
    EXPECT_EQ(fakes::control<QPlainTextEdit>(*failed, "failedMemo")->toPlainText(), QStringLiteral("d@x"));
}

// A message box with a short text is still wider than its caption in a bold font.
TEST(MessageBoxes, ABoxWithAShortTextIsWideEnoughForItsCaption) {
    const std::string caption = "Unable to add the record to the mailing log";
    int width = 0;
    QFont titleFont;
    // Queued before show() so it runs inside the box's modal loop; closing the box lets show()
    // return.
    QTimer::singleShot(0, [&] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        // adjustSize makes the width the box's preferred size, not whatever it happened to be
        // shown at.
        box->adjustSize();
        width = box->width();
        titleFont = box->font();
        // The caption is measured in the box's font made bold.
        titleFont.setBold(true);
        box->close();
    });
    // A real Qt prompter with no fixture, so the measured box is the one users see.
    quillory::ui::QtPrompter prompter;
    prompter.show(caption, quillory::ui::MessageIcon::Error, "ok", quillory::ui::MessageButtons::Ok);
    // Strictly wider than the caption's advance width.
    EXPECT_GT(width, QFontMetrics(titleFont).horizontalAdvance(QString::fromStdString(caption)));
}
