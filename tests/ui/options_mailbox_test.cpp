// SPDX-License-Identifier: GPL-3.0-or-later
// The options dialog's Mailbox page.

#include "window_fixture.h"

#include "ui/options_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

#include <functional>

namespace quillory::ui {
namespace {

class OptionsMailboxTest : public fakes::WindowFixture {
protected:
    // The settings path goes into the context before start(), and options is taken only after
    // start() has run.
    OptionsMailboxTest() : WindowFixture("optionsmailbox") {
        context.settingsPath = path("quillory.ini");
        start();
        options = windows->optionsForm.get();
    }

    // Runs `act` once the modal dialog is up, then lets exec() return.
    void whileShown(const std::function<void()>& act) {
        // A zero-delay timer runs act inside the event loop that exec() starts below, once the
        // modal dialog is up.
        QTimer::singleShot(0, options, [this, act] {
            act();
            // An OK or Cancel click inside act may already have closed the dialog; if not, done(0)
            // ends exec() so the test cannot hang.
            if (options->isVisible()) options->done(0);
        });
        options->exec();
    }
    // Looks up a control by its object name within the options dialog.
    template <class T> T* control(const char* name) const { return fakes::control<T>(*options, name); }

    ToptionsForm* options = nullptr;
};

TEST_F(OptionsMailboxTest, TheAccountLoadsAppliesAndFollowsItsSecurityWithThePort) {
    whileShown([&] {
        // Mailbox is the last tab of pageControl.
        EXPECT_EQ(control<QTabWidget>("pageControl")->tabText(control<QTabWidget>("pageControl")->count() - 1),
                  "Mailbox");
        EXPECT_TRUE(control<QLineEdit>("imapHostEdit")->text().isEmpty());
        EXPECT_EQ(control<QComboBox>("imapSecurityComboBox")->currentText(), "SSL/TLS");
        EXPECT_EQ(control<QSpinBox>("imapPortSpinEdit")->value(), 993);
        EXPECT_TRUE(control<QCheckBox>("imapVerifyCheckBox")->isChecked());
        EXPECT_FALSE(control<QCheckBox>("imapAllowPlainCheckBox")->isChecked());
        // The usual port follows the security; a port of the user's own stays.
        control<QComboBox>("imapSecurityComboBox")->setCurrentIndex(1);
        // Choosing index 1 (STARTTLS) sets the port to 143.
        EXPECT_EQ(control<QSpinBox>("imapPortSpinEdit")->value(), 143);
        control<QSpinBox>("imapPortSpinEdit")->setValue(1143);
        control<QComboBox>("imapSecurityComboBox")->setCurrentIndex(2);
        // Once the user has typed 1143, a change of security leaves the port alone.
        EXPECT_EQ(control<QSpinBox>("imapPortSpinEdit")->value(), 1143);
        control<QComboBox>("imapSecurityComboBox")->setCurrentIndex(1);
        control<QLineEdit>("imapHostEdit")->setText(" imap.example.com ");
        control<QLineEdit>("imapUserEdit")->setText("ann@example.com");
        control<QCheckBox>("imapVerifyCheckBox")->setChecked(false);
        control<QCheckBox>("imapAllowPlainCheckBox")->setChecked(true);
        control<QPushButton>("OKButton")->click();
    });
    const app::Settings& s = ui->settings();
    // OK applies what was entered, with the blanks around the host name trimmed away.
    EXPECT_EQ(s.imapHost, "imap.example.com");
    EXPECT_EQ(s.imapSecurity, merge::Security::StartTls);
    EXPECT_EQ(s.imapPort, 1143);
    EXPECT_EQ(s.imapUser, "ann@example.com");
    EXPECT_FALSE(s.imapVerifyCertificate);
    EXPECT_TRUE(s.imapAllowPlainLogin);

    // Shown again, it reads what was applied; Cancel keeps it.
    whileShown([&] {
        EXPECT_EQ(control<QLineEdit>("imapHostEdit")->text(), "imap.example.com");
        EXPECT_EQ(control<QComboBox>("imapSecurityComboBox")->currentText(), "STARTTLS");
        EXPECT_EQ(control<QSpinBox>("imapPortSpinEdit")->value(), 1143);
        control<QLineEdit>("imapHostEdit")->setText("");
        control<QPushButton>("CancelButton")->click();
    });
    // Cancel threw away the emptied host name.
    EXPECT_EQ(ui->settings().imapHost, "imap.example.com");
}

} // namespace
} // namespace quillory::ui
