#pragma once

#include "app/file_commands.h"
#include "app/job.h"
#include "app/job_session.h"
#include "app/settings.h"
#include "merge/template_engine.h"
#include "send/mailing_run.h"
#include "send/message.h"
#include "send/smtp_client.h"
#include "ui/app_context.h"
#include "ui/paste_target.h"

#include <QElapsedTimer>
#include <QMainWindow>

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
class TThread1;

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

    Prompter& prompter() { return *m_context.prompter; }
    FileChooser& fileChooser() { return *m_context.fileChooser; }
    const AppContext& context() const { return m_context; }
    const Windows& windows() const { return m_windows; }
    app::JobSession& session() { return m_session; }
    app::Job& job() { return m_job; }
    app::Settings& settings() { return m_settings; }
    const std::string& exeDir() const { return m_exeDir; }
    const std::string& initialDir() const { return m_initialDir; }

    std::string templateText() const;
    void setTemplateText(const std::string& text);
    std::string generatedText() const;

    // Mailing grid operations.
    void normaliseGrid(); // BufferGrid -> MailingGrid, then decorate and detect
    void mark(bool markSelected);

    // Message generation.
    void generateMessage(int row);
    bool checkTemplateTokens(const std::string& templ);

    // View Log: the last log in the log browser, then the browser, modal.
    void viewLogClick();
    app::Job& pasteJob() override { return m_job; }
    bool pasteAllowed() const override { return !m_mailing; }
    void showPasted(const app::PasteResult& result) override;
    // The sender labels show fromName and fromAddress.
    void showSender();
    void setTextSize(int size);
    void setAutoGridResize(bool on);
    // Where the options and sender dialogs open: 20 pixels right of and below the grid's corner.
    QPoint dialogPlace() const;

    // Controls, named as the rest of the program refers to them.
    QTableView* ProfGrid = nullptr;
    MailingGridModel* gridModel = nullptr;
    QTableView* BufferProfGrid = nullptr; // never shown
    QProgressBar* progressBar = nullptr;
    QTabWidget* mainPageControl = nullptr;
    QWidget* emailTabSheet = nullptr;
    QWidget* messageTabSheet = nullptr;
    QLineEdit* subjectEdit = nullptr;
    QComboBox* addressColComboBox = nullptr;
    QLabel* fromNameLabel = nullptr;
    QTableWidget* attachmentProfGrid = nullptr;
    QGroupBox* templateGroupBox = nullptr;
    QPlainTextEdit* templateMemo = nullptr;
    QGroupBox* autoGroupBox = nullptr;
    QPlainTextEdit* AutoMemo = nullptr;
    QTimer* autoUpdateThreadedTimer = nullptr;
    QToolBar* generalToolBar = nullptr;
    QToolBar* emailControlToolBar = nullptr;
    QSpinBox* fontSizedxBarSpinEdit = nullptr;

    // Commands.
    QAction* openFileButton = nullptr;
    QAction* openGridButton = nullptr;
    QAction* openTemplateButton = nullptr;
    QAction* saveFileButton = nullptr;
    QAction* exitButton = nullptr;
    QAction* SendDXBarButton = nullptr;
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

    void openRecent(int list, int index); // 0 grids, 1 templates, 2 files
    void openJob(const std::string& path);

    // Sending.
    void SendDXBarButtonClick();
    void sendNextRow(TThread1* pump);
    void stopEmaildxBarButtonClick();
    // Records the rows whose outcome came back from the server, in row order.
    void collectOutcomes();
    // The progress says whether the rate limit holds the mailing back.
    void showRateWait(bool waiting);
    bool mailingInProgress() const { return m_mailing; }
    const send::MailingRun* mailingRun() const { return m_session.run(); }

    void removeAllAttachments();
    bool removeArmed() const { return m_removeArmed; }

signals:
    // A step of the mailing has handled this grid row.
    void rowHandled(int row);

public slots:
    void addressColComboBoxChange();
    void aboutClick();
    void configureClick();
    void showSenderSpeedButton1Click();
    void dxBarButton2Click();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createControls();
    void createFileMenu();
    // Shows what a file command changed; `jobFileRead` enables the Email menu.
    void applyFileResult(const app::JobChange& result, bool jobFileRead);
    template <class Command> void runFileCommand(Command&& command, bool jobFileRead);
    // Shows a new grid and the address column the session chose for it.
    void gridReplaced(const app::JobChange& change);
    void ranOutOfMemory();
    void createCommands();
    void layoutMessagePanes();
    void showAddressColumn(const std::vector<int>& marked);
    // Asks what a check before a mailing asks; false when the mailing is not to start.
    bool passSendCheck(const app::SendCheck& check);
    void setSendEnabled(bool enabled);
    void loadSettings();
    void saveSettings();

    AppContext m_context;
    app::JobSession m_session;
    app::Job& m_job = m_session.job();
    app::Settings& m_settings = m_session.settings();
    std::string m_exeDir;
    std::string m_initialDir;
    Windows m_windows;
    merge::TemplateCache m_templateCache;
    bool m_removeArmed = false;
    std::string m_generatedText; // what the generated-message pane shows, as bytes

    void setBusyCursor(bool busy);
    void scrollToCurrentRow();
    void startPump();
    // Cancels every pump and waits for each to end.
    void joinPumps();
    std::unique_ptr<TThread1> m_pump;
    std::vector<std::unique_ptr<TThread1>> m_retiredPumps;
    bool m_mailing = false; // a mailing was started and not yet completed (running or paused)
    bool m_storedPasswordRefused = false; // the remembered password failed: ask at the next Send
    bool m_stopping = false; // Stop was answered Yes: the mailing ends with the rows handed over
    bool m_rateWaitShown = false;
    bool m_sendAllowed = false; // what the grid and address column allow Send, once no mailing runs
    bool m_busyCursor = false;
    int m_inStep = 0;
    QElapsedTimer m_lastScroll; // when a mailing step last scrolled the grid
    QMenu* m_attachmentMenu = nullptr;
    QObject* m_attachmentViewport = nullptr; // compared only, never used: events may arrive while it is being built

    // Commands, handlers and controls that only the window itself uses.
    void setAddressColumn(int dataColumn);
    void selectRow(int row);
    // Moves the grid's current row; `scroll` false leaves the scrolling for later (see sendNextRow).
    void setCurrentRow(int row, bool scroll = true);
    void syncPreviewScroll();
    void refreshCommandStates();
    void fitGridColumnWidths();
    void fitGridRowHeights();
    // The manual that Help opens when there is no compiled help file.
    static constexpr const char* helpManualName = "quillory-help.html";
    QSplitter* splitter = nullptr;
    QGroupBox* generalGroupBox = nullptr;
    QLabel* fromAddressLabel = nullptr;
    QToolButton* showSenderSpeedButton1 = nullptr;
    QToolButton* showSenderSpeedButton2 = nullptr;
    QGroupBox* attachmentsGroupBox = nullptr;
    QSpinBox* fontSizeMenuSpinEdit = nullptr;
    // File commands.
    void openGridClick();
    void openTemplateClick();
    void openFileClick();
    void saveFileClick();
    void pasteGridClick();
    void copyGridClick();
    void copyTemplateClick();
    void pasteTemplateClick();
    void rebuildRecentMenus();
    void startMailing();
    void runEmaildxBarButtonClick();
    void PauseEmaildxBarButtonClick();
    void completeMailing();
    // Attachments.
    void attachClick();
    void removeAttachmentClick();
    bool addAttachment(const std::string& path);
    void clearAttachments();
    void showAttachments();
    void profgridClick();
    void ProfGridButtonClicked(int col, int row);
    void templateMemoChange();
    void autoUpdateThreadedTimerTimer();
    void subjectEditChange();
    void clipboardChanged();
    void showToolbarClick();
    void autoGridResizeClick();
    void helpClick();
    void gridCopy(bool cut);
    void gridPaste();
};

} // namespace quillory::ui
