// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "app/file_commands.h"
#include "app/job.h"
#include "session/mailing_driver.h"
#include "session/job_session.h"
#include "app/settings.h"
#include "merge/template_engine.h"
#include "send/mailing_run.h"
#include "send/message.h"
#include "send/smtp_client.h"
#include "ui/busy_cursor.h"
#include "ui/send_pump.h"
#include "ui/app_context.h"
#include "ui/paste_target.h"

#include <QElapsedTimer>
#include <QString>
#include <QMainWindow>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPoint;
class QProgressBar;
class QSpinBox;
class QSplitter;
class QTabWidget;
class QTableView;
class QTableWidget;
class QTimer;
class QToolBar;
class QToolButton;

namespace quillory::ui {

class MailingGridModel;
class ToptionsForm;
class TfailedForm;
class TlogForm;
class TlogTreeForm;
class TconfigureLEForm;
class TaboutForm;

class TmainForm final : public QMainWindow, public PasteTarget {
    Q_OBJECT
public:
    explicit TmainForm(const AppContext& context, QWidget* parent = nullptr);
    ~TmainForm() override;

    // The other windows exist only after the main window; start-up hands them over.
    struct Windows {
        ToptionsForm* optionsForm = nullptr;
        TfailedForm* failedForm = nullptr;
        TlogForm* logForm = nullptr;
        TlogTreeForm* logTreeForm = nullptr;
        TconfigureLEForm* configureLEForm = nullptr;
        TaboutForm* aboutForm = nullptr;
    };
    void attachWindows(const Windows& windows);
    // The job and its rules, which the other windows work on as well.
    session::JobSession& session() { return m_session; }
    // A job file named at start-up, opened as Open File opens one.
    void openJob(const std::string& path);
    // The session changed the job outside the window's own commands: shown as after a file command.
    void showJobChange(const session::JobChange& change) { applyFileResult(change, false); }

    // What the options and sender dialogs change of the main window's look.
    void showSender(); // the sender labels show fromName and fromAddress
    void setTextSize(int size);
    void setAutoGridResize(bool on);
    // The Workbook cells option changed: a grid read from a workbook may be read again with it.
    void offerWorkbookReadAgain();
    // Where the options and sender dialogs open: 20 pixels right of and below the grid's corner.
    QPoint dialogPlace() const;

    // The log browser pastes a logged mailing into the job through these.
    app::Job& pasteJob() override { return m_job; }
    bool pasteAllowed() const override { return !m_session.mailingInProgress(); }
    void showPasted(const browser::PasteResult& result) override;

signals:
    // A step of the mailing has handled this grid row.
    void rowHandled(int row);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Prompter& prompter() { return *m_context.prompter; }
    FileChooser& fileChooser() { return *m_context.fileChooser; }

    // ---- construction and settings ------------------------------------------------------
    void createControls();
    QWidget* createGridPanel(); // the progress bar over the grid
    QWidget* createEmailTab();
    QWidget* createMessageTab();
    void createCommands();
    void createMenus();
    void createToolBars();
    void connectCommands();
    void createFileMenu();
    void rebuildRecentMenus();
    void loadSettings();
    void saveSettings();
    void layoutMessagePanes();

    // ---- file, clipboard and attachment commands ----------------------------------------
    // Shows what a file command changed; `jobFileRead` enables the Email menu.
    void applyFileResult(const session::JobChange& result, bool jobFileRead);
    // `reopen` reads the same grid or template file again in a given code page.
    using Reopen = std::function<session::JobChange(int codePage)>;
    template <class Command> void runFileCommand(Command&& command, bool jobFileRead, const Reopen& reopen = {});
    // A file that was not UTF-8: says which page it was read in and offers the others.
    void offerOtherCodePage(const session::JobChange& result, const Reopen& reopen);
    void ranOutOfMemory();
    void openGridClick();
    void openTemplateClick();
    void openFileClick();
    void openRecent(int list, int index); // 0 grids, 1 templates, 2 files
    void saveFileClick();
    void pasteGridClick();
    void copyGridClick();
    void copyTemplateClick();
    void pasteTemplateClick();
    void attachClick();
    void removeAttachmentClick();
    void removeAllAttachments();
    void showAttachments();

    // ---- grid, address column and message panes -----------------------------------------
    // Shows a new grid and the address column the session chose for it.
    void gridReplaced(const session::JobChange& change);
    void showAddressColumn(const std::vector<int>& marked);
    void setAddressColumn(int dataColumn);
    void addressColComboBoxChange();
    // The attachment column box: "(none)" first, then the headings.
    void showAttachmentColumn();
    void attachmentColComboBoxChange();
    // The Cc and Bcc column boxes, likewise.
    void showCopyColumns();
    void ccColComboBoxChange();
    void bccColComboBoxChange();
    void selectRow(int row);
    // Moves the grid's current row; `scroll` false leaves the scrolling for later (see mailingView).
    void setCurrentRow(int row, bool scroll = true);
    void mark(bool markSelected);
    void profgridClick();
    void ProfGridButtonClicked(int col, int row);
    void gridCopy(bool cut);
    void gridPaste();
    void fitGridColumnWidths();
    void fitGridRowHeights();
    std::string templateText() const;
    void setTemplateText(const std::string& text);
    void generateMessage(int row);
    void showGeneratedMessage(const std::string& message);
    // Above the generated message, the row's subject when the subject has tokens; hidden otherwise.
    void showRowSubject(int row);
    void templateMemoChange();
    void autoUpdateThreadedTimerTimer();
    void syncPreviewScroll();
    void subjectEditChange();
    void replyToEditChange();
    void unsubscribeEditChange();
    void clipboardChanged();
    void refreshCommandStates();

    // ---- other windows ------------------------------------------------------------------
    void viewLogClick();
    void aboutClick();
    void configureClick();
    void showSenderSpeedButton1Click();
    void dxBarButton2Click();
    void showToolbarClick();
    void autoGridResizeClick();
    void helpClick();

    // ---- mailing ------------------------------------------------------------------------
    void SendDXBarButtonClick();
    // Send at...: the same checks, then the mailing waits for the time the user picks.
    void sendAtClick();
    void sendMailing(std::optional<double> startAt);
    // The window waits for the start time, the progress counting down; Stop cancels.
    void waitToStart(double startAt);
    void startTimeTick();
    // At the start time: what may have changed meanwhile is looked at again, then the mailing starts.
    void startAtStartTime();
    // Ends the wait for a start time without sending anything.
    void endStartWait();
    // Local date-time now, by the context's clock.
    double localNow() const;
    // Asks what a check before a mailing asks; false when the mailing is not to start.
    bool passSendCheck(const session::SendCheck& check);
    // The OAuth2 login's tokens: the remembered sign-in, else a new one in the browser if the
    // user agrees. False when there is none.
    bool signInForSending();
    // A live mailing asks about the rows the log shows got its subject lately; false: cancelled.
    bool passAlreadySentGuard();
    // Adds the journals beside the log to it and tells what became of them; false when the user
    // stops the mailing because a journal could not be added.
    bool recoverBeforeSending();
    void setSendEnabled(bool enabled);
    // Where the copies in Sent of the next mailing go, found when Send was clicked: a mailing that
    // waits for its start time must not stop there for a password nobody is there to type.
    struct SentCopyChoice {
        std::optional<mailbox::ImapAccount> account; // none: no copies
    };
    // `decided`: the copies' mailbox found already; none: found now (asked for when needed).
    void startMailing(std::optional<SentCopyChoice> decided = std::nullopt);
    // What the window shows of a mailing as it runs.
    session::MailingView mailingView();
    // Records the rows whose outcome came back from the server, in row order.
    void collectOutcomes();
    // The progress says whether the rate limit holds the mailing back.
    void showRateWait(bool waiting);
    // The progress's format: the percentage, and what holds rows back.
    void updateProgressFormat();
    void runEmaildxBarButtonClick();
    void PauseEmaildxBarButtonClick();
    void stopEmaildxBarButtonClick();
    // Send a test to me...: one row's message to the user's own address, read back and reported
    // (main_form_self_test.cpp).
    QAction* createSelfTestCommand();
    void sendTestToMeClick();
    // Ends a mailing still running or paused (the window closes).
    void completeMailing();
    // While the window closes: waits for the server's answers for the rows on their way, with a
    // box that offers "Close now"; false when the user chose not to wait.
    bool waitForRowsOnTheirWay();
    void mailingCompleted();
    void scrollToCurrentRow();

    // The manual that Help opens when there is no compiled help file.
    static constexpr const char* helpManualName = "quillory-help.html";

    AppContext m_context;
    session::JobSession m_session;
    app::Job& m_job = m_session.job();
    app::Settings& m_settings = m_session.settings();
    std::string m_exeDir;
    std::string m_initialDir;
    Windows m_windows;
    bool m_removeArmed = false;
    PumpScheduler m_pumps{this, m_job.stopFlag, [this] { showRateWait(true); }};
    std::unique_ptr<session::MailingDriver> m_driver; // of the last mailing started
    bool m_rateWaitShown = false;
    QString m_holdText; // rows waiting to go again, the daily limit
    bool m_sendAllowed = false; // what the grid and address column allow Send, once no mailing runs
    std::optional<BusyCursor> m_busyCursor; // from the start of a mailing to its end
    QElapsedTimer m_lastScroll; // when a mailing step last scrolled the grid
    // A mailing waiting for its start time: when, the job as the checks saw it, and what the
    // guard against mailing twice found and was told then.
    struct StartWaitState {
        double at = 0;
        SentCopyChoice sentCopies;
        std::size_t checkedJob = 0;
        std::vector<int> alreadySentRows;
        bool skipAlreadySent = false;
    };
    std::optional<StartWaitState> m_startWait;
    std::vector<int> m_guardRows; // what the last guard against mailing twice found
    bool m_guardSkipped = false;  // and whether the user chose to leave them out
    QTimer* m_startTimer = nullptr;
    QMenu* m_attachmentMenu = nullptr;
    QObject* m_attachmentViewport = nullptr; // compared only, never used: events may arrive while it is being built

    // Controls, named as the rest of the program refers to them; each carries its name as its
    // object name too.
    QSplitter* splitter = nullptr;
    QTableView* ProfGrid = nullptr;
    MailingGridModel* gridModel = nullptr;
    QTableView* BufferProfGrid = nullptr; // never shown
    QProgressBar* progressBar = nullptr;
    QTabWidget* mainPageControl = nullptr;
    QWidget* emailTabSheet = nullptr;
    QWidget* messageTabSheet = nullptr;
    QGroupBox* generalGroupBox = nullptr;
    QLineEdit* subjectEdit = nullptr;
    QLineEdit* replyToEdit = nullptr;
    QLineEdit* unsubscribeEdit = nullptr;
    QComboBox* addressColComboBox = nullptr;
    QComboBox* attachmentColComboBox = nullptr; // a column whose cells name files for their row
    QComboBox* ccColComboBox = nullptr;         // columns whose cells add Cc and Bcc recipients to their row
    QComboBox* bccColComboBox = nullptr;
    QLabel* fromNameLabel = nullptr;
    QLabel* fromAddressLabel = nullptr;
    QToolButton* showSenderSpeedButton1 = nullptr;
    QToolButton* showSenderSpeedButton2 = nullptr;
    QGroupBox* attachmentsGroupBox = nullptr;
    QTableWidget* attachmentProfGrid = nullptr;
    QGroupBox* templateGroupBox = nullptr;
    QPlainTextEdit* templateMemo = nullptr;
    QGroupBox* autoGroupBox = nullptr;
    QPlainTextEdit* AutoMemo = nullptr;
    QLabel* autoSubjectLabel = nullptr;
    QTimer* autoUpdateThreadedTimer = nullptr;
    QToolBar* generalToolBar = nullptr;
    QToolBar* emailControlToolBar = nullptr;
    QSpinBox* fontSizedxBarSpinEdit = nullptr;
    QSpinBox* fontSizeMenuSpinEdit = nullptr;
    QAction* openFileButton = nullptr;
    QAction* openGridButton = nullptr;
    QAction* openTemplateButton = nullptr;
    QAction* saveFileButton = nullptr;
    QAction* exitButton = nullptr;
    QAction* SendDXBarButton = nullptr;
    QAction* sendAtButton = nullptr;
    QAction* attachButton = nullptr;
    QAction* removeAttachmentButton = nullptr;
    QAction* senderButton = nullptr;
    QAction* autoGridResizeButton = nullptr;
    QAction* configureButton = nullptr;
    QAction* viewLogButton = nullptr;
    QAction* showToolbarButton = nullptr;
    QAction* helpButton = nullptr;
    QAction* aboutButton = nullptr;
    QAction* copyGridButton = nullptr;
    QAction* pasteGridButton = nullptr;
    QAction* copyTemplateButton = nullptr;
    QAction* pasteTemplateButton = nullptr;
    QAction* testdxBarButton = nullptr;
    QAction* runEmaildxBarButton = nullptr;
    QAction* PauseEmaildxBarButton = nullptr;
    QAction* stopEmaildxBarButton = nullptr;
    QMenu* fileMenu = nullptr;
    QMenu* emailMenu = nullptr;
    QMenu* optionsMenu = nullptr;
    QMenu* logMenu = nullptr;
    QMenu* windowsMenu = nullptr;
};

} // namespace quillory::ui
