// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Every window's controls, found the way the rest of the program names them (each control's
// object name), and the few things a user does with the main window that take more than one step.

#include "merge/mailing_grid.h"
#include "ui/mailing_grid_model.h"
#include "ui/main_form.h"
#include "ui/options_form.h"
#include "ui/qtext.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quillory::ui::fakes {

// The window a control belongs to: its nearest main window or dialog, else the top of its
// parents (a menu is a window of its own to Qt, but it belongs to the window whose menu bar
// holds it). The dialogs are the main window's children, so a search from the main window alone
// would find their controls too.
inline QObject* owningWindow(QObject* control) {
    QObject* o = control->parent();
    while (o && o->parent() && !qobject_cast<QMainWindow*>(o) && !qobject_cast<QDialog*>(o))
        o = o->parent();
    return o;
}

// The one control of `window` named `name`. None, or two of that name (a stale entry of a list
// rebuilt under the same names, say), fails the test: the lookup throws, and GoogleTest reports
// the message and ends the test.
template <class T> T* control(QObject& window, const std::string& name) {
    std::vector<T*> own;
    for (T* found : window.findChildren<T*>(QString::fromStdString(name)))
        if (owningWindow(found) == &window) own.push_back(found);
    if (own.size() == 1) return own.front();
    const std::string what = own.empty() ? "no control named " : "more than one control named ";
    ADD_FAILURE() << what << name << " in " << window.objectName().toStdString();
    throw std::runtime_error(what + name);
}

#define QUILLORY_CONTROL(Type, name) Type* name = control<Type>(form, #name);

struct MainFormControls {
    explicit MainFormControls(TmainForm& window) : form(window) {}

    TmainForm& form;
    QUILLORY_CONTROL(QTableView, ProfGrid)
    MailingGridModel* gridModel = qobject_cast<MailingGridModel*>(ProfGrid->model());
    QUILLORY_CONTROL(QProgressBar, progressBar)
    QUILLORY_CONTROL(QTabWidget, mainPageControl)
    QUILLORY_CONTROL(QWidget, emailTabSheet)
    QUILLORY_CONTROL(QWidget, messageTabSheet)
    QUILLORY_CONTROL(QLineEdit, subjectEdit)
    QUILLORY_CONTROL(QLineEdit, replyToEdit)
    QUILLORY_CONTROL(QLineEdit, unsubscribeEdit)
    QUILLORY_CONTROL(QComboBox, addressColComboBox)
    QUILLORY_CONTROL(QComboBox, attachmentColComboBox)
    QUILLORY_CONTROL(QComboBox, ccColComboBox)
    QUILLORY_CONTROL(QComboBox, bccColComboBox)
    QUILLORY_CONTROL(QLabel, fromNameLabel)
    QUILLORY_CONTROL(QLabel, fromAddressLabel)
    QUILLORY_CONTROL(QToolButton, showSenderSpeedButton1)
    QUILLORY_CONTROL(QTableWidget, attachmentProfGrid)
    QUILLORY_CONTROL(QGroupBox, templateGroupBox)
    QUILLORY_CONTROL(QPlainTextEdit, templateMemo)
    QUILLORY_CONTROL(QGroupBox, autoGroupBox)
    QUILLORY_CONTROL(QPlainTextEdit, AutoMemo)
    QUILLORY_CONTROL(QTimer, autoUpdateThreadedTimer)
    QUILLORY_CONTROL(QToolBar, generalToolBar)
    QUILLORY_CONTROL(QToolBar, emailControlToolBar)
    QUILLORY_CONTROL(QSpinBox, fontSizedxBarSpinEdit)
    QUILLORY_CONTROL(QAction, openFileButton)
    QUILLORY_CONTROL(QAction, openGridButton)
    QUILLORY_CONTROL(QAction, openTemplateButton)
    QUILLORY_CONTROL(QAction, saveFileButton)
    QUILLORY_CONTROL(QAction, exitButton)
    QUILLORY_CONTROL(QAction, SendDXBarButton)
    QUILLORY_CONTROL(QAction, attachButton)
    QUILLORY_CONTROL(QAction, removeAttachmentButton)
    QUILLORY_CONTROL(QAction, senderButton)
    QUILLORY_CONTROL(QAction, autoGridResizeButton)
    QUILLORY_CONTROL(QAction, configureButton)
    QUILLORY_CONTROL(QAction, viewLogButton)
    QUILLORY_CONTROL(QAction, showToolbarButton)
    QUILLORY_CONTROL(QAction, helpButton)
    QUILLORY_CONTROL(QAction, aboutButton)
    QUILLORY_CONTROL(QAction, copyGridButton)
    QUILLORY_CONTROL(QAction, pasteGridButton)
    QUILLORY_CONTROL(QAction, copyTemplateButton)
    QUILLORY_CONTROL(QAction, pasteTemplateButton)
    QUILLORY_CONTROL(QAction, testdxBarButton)
    QUILLORY_CONTROL(QAction, runEmaildxBarButton)
    QUILLORY_CONTROL(QAction, PauseEmaildxBarButton)
    QUILLORY_CONTROL(QAction, stopEmaildxBarButton)
    QUILLORY_CONTROL(QMenu, fileMenu)
    QUILLORY_CONTROL(QMenu, emailMenu)
    QUILLORY_CONTROL(QMenu, optionsMenu)
    QUILLORY_CONTROL(QMenu, logMenu)
    QUILLORY_CONTROL(QMenu, windowsMenu)
    QUILLORY_CONTROL(QMenu, attachmentMenu)

    app::Job& job() { return form.session().job(); }
    app::Settings& settings() { return form.session().settings(); }

    // The panes' text as bytes, as the window reads and writes them.
    std::string templateText() const { return paneText(templateMemo); }
    void setTemplateText(const std::string& text) { setPaneText(templateMemo, text); }
    std::string generatedText() const { return paneText(AutoMemo); }

    // A grid as the user pastes one: tab-delimited text on the clipboard, then Paste to Grid.
    void pasteGrid(const std::vector<std::vector<std::string>>& rows) {
        std::string text;
        for (const auto& row : rows) {
            for (std::size_t c = 0; c < row.size(); ++c)
                text += (c ? "\t" : "") + row[c];
            text += "\r\n";
        }
        // A paste takes two lines at least; a blank one adds no row.
        if (rows.size() < 2) text += "\r\n";
        QApplication::clipboard()->setText(toQ(text));
        pasteGridButton->trigger();
        if (job().mailingGrid.rowCount() != static_cast<int>(rows.size()))
            throw std::runtime_error("the pasted grid has " + std::to_string(job().mailingGrid.rowCount()) + " rows");
    }

    // The address column box's choice, as the user picks it from the list.
    void chooseAddressColumn(int index) {
        addressColComboBox->setCurrentIndex(index);
        emit addressColComboBox->activated(index);
    }

    // An entry of the File menu's recent lists (0 grids, 1 templates, 2 files).
    void openRecent(int list, int index) {
        control<QAction>(form, "recent" + std::to_string(list) + "_" + std::to_string(index))->trigger();
    }

    QAction* attachmentMenuCommand(const char* caption) {
        for (QAction* a : attachmentMenu->actions())
            if (a->text() == QString::fromLatin1(caption)) return a;
        throw std::runtime_error(std::string("no attachment menu command ") + caption);
    }
};

// The options dialog's controls.
struct OptionsFormControls {
    explicit OptionsFormControls(ToptionsForm& dialog) : form(dialog) {}

    ToptionsForm& form;
    QUILLORY_CONTROL(QTabWidget, pageControl)
    QUILLORY_CONTROL(QComboBox, logFilesComboBox)
    QUILLORY_CONTROL(QPushButton, BrowseButton)
    QUILLORY_CONTROL(QCheckBox, confirmLogSavedCheckBox)
    QUILLORY_CONTROL(QLineEdit, HostEdit)
    QUILLORY_CONTROL(QLineEdit, PortEdit)
    QUILLORY_CONTROL(QLineEdit, TimeoutNumericEditor)
    QUILLORY_CONTROL(QSpinBox, ConnectionsSpinEdit)
    QUILLORY_CONTROL(QSpinBox, MaxPerMinuteSpinEdit)
    QUILLORY_CONTROL(QSpinBox, MaxPerDaySpinEdit)
    QUILLORY_CONTROL(QCheckBox, LimitsCountRecipientsCheckBox)
    QUILLORY_CONTROL(QSpinBox, RetryWaitSpinEdit)
    QUILLORY_CONTROL(QSpinBox, GiveUpAfterSpinEdit)
    QUILLORY_CONTROL(QComboBox, SecurityComboBox)
    QUILLORY_CONTROL(QLineEdit, UserNameEdit)
    QUILLORY_CONTROL(QLineEdit, PasswordEdit)
    QUILLORY_CONTROL(QCheckBox, RememberPasswordCheckBox)
    QUILLORY_CONTROL(QLabel, RememberPasswordHint)
    QUILLORY_CONTROL(QCheckBox, VerifyCertificateCheckBox)
    QUILLORY_CONTROL(QCheckBox, AllowPlainLoginCheckBox)
    QUILLORY_CONTROL(QSpinBox, ReplyTimeoutSpinEdit)
    QUILLORY_CONTROL(QLineEdit, EhloNameEdit)
    QUILLORY_CONTROL(QSpinBox, textSizeSpinEditor)
    QUILLORY_CONTROL(QCheckBox, AutoGridResizeCheckBox)
    QUILLORY_CONTROL(QComboBox, WorkbookCellsComboBox)
    QUILLORY_CONTROL(QComboBox, CodePageComboBox)
    QUILLORY_CONTROL(QCheckBox, warnTestModeCheckBox)
    QUILLORY_CONTROL(QCheckBox, warnSendModeCheckBox)
    QUILLORY_CONTROL(QCheckBox, warnSubjectBlankCheckBox)
    QUILLORY_CONTROL(QCheckBox, confirmAliasCheckBox)
    QUILLORY_CONTROL(QCheckBox, confirmLogFileCheckBox)
    QUILLORY_CONTROL(QPushButton, OKButton)
    QUILLORY_CONTROL(QPushButton, CancelButton)
};

#undef QUILLORY_CONTROL

} // namespace quillory::ui::fakes
