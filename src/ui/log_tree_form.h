// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "app/settings.h"
#include "browser/log_browser.h"
#include "log/log_writer.h"
#include "ui/app_context.h"
#include "ui/background_work.h"
#include "ui/log_tree_model.h"

#include <QDialog>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QActionGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSpinBox;
class QSplitter;
class QTextBrowser;
class QTimer;
class QToolBar;
class QTreeView;

namespace quillory::ui {

class PasteTarget;
class SearchBar;

// The log browser: created once, shown modally by View Log. It holds the open log while shown.
// Its controls are its own; other windows open a log in it and show it, and tests find the
// controls by their object names.
class TlogTreeForm final : public QDialog {
    Q_OBJECT
public:
    // `writer` records the mailings: a record it kept while this window held the log goes in
    // once the window lets the log go.
    TlogTreeForm(QWidget* parent, const AppContext& context, app::Settings& settings, PasteTarget& pasteTarget,
                 log::TlogWriter& writer);
    ~TlogTreeForm() override;

    // Opens `path` as every open command does; a failure propagates (View Log words it itself).
    void openLog(const std::string& path);
    browser::LogBrowserModel& browser() { return m_browser; }
    LogTreeModel* treeModel() const { return m_model; }

    // The preview: the mailing whose header the HTML view shows (-1: none since the last build).
    int previewedMailing() const { return m_previewedMailing; }
    const std::string& headerStyleSheet() const { return m_headerStyle; }
    const std::string& headerHtml() const { return m_headerHtml; }
    // The node the paste commands act on.
    const std::optional<browser::TlogNodeRec>& focusedNode() const { return m_focusedNode; }
    int fontSize() const { return m_fontSize; }
    // The searches and builds that ran long enough to show their progress.
    int progressShownCount() const { return m_progressShown; }
    // Opening a log, building a view, sorting and searching run on a thread of their own, unless
    // the log has fewer lines than this: then they are over before anyone could see them wait.
    void setBackgroundLines(std::uint64_t lines) { m_backgroundLines = lines; }
    bool treeWorkRunning() const { return m_work.running(); }
    // Work given up for other work, for the Cancel button or for closing the window.
    int cancelledWorkCount() const { return m_cancelledWork; }

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One row of the search panel; the five are made with the window and live as long as it.
    struct TcriterionRow {
        enum class ListKind { None, Text, Date, Status };
        QCheckBox* check = nullptr;
        QLabel* number = nullptr;
        QComboBox* topic = nullptr;
        QComboBox* comparison = nullptr;
        QLineEdit* text = nullptr;
        QDateEdit* date = nullptr;
        QComboBox* status = nullptr; // in the text field's place for the status topic
        ListKind kind = ListKind::None;
        bool dateSetByProgram = false;
    };

    // Handlers.
    void openFiledxBarLargeButtonClick();
    void saveIntactMailingsClick();
    void recentlyViewedMRUListClick(int index);
    void openByDatedxBarButtonClick();
    void openByRecipientdxBarButtonClick();
    void openLevel1dxBarButtonClick(int tag);
    void fontSizedxBarSpinEditButtonClick(int size);
    void Splitter3Moved();
    void ViewdxBarSubItemPopup();
    void pasteTemplatedxBarLargeButtonClick();
    void pasteGriddxBarLargeButtonClick();
    void PasteAlldxBarLargeButtonClick();
    void pasteUnsentRowsClick();
    void copyAddressesClick();
    // The selected recipients go on the do-not-mail list of the options.
    void doNotMailAgainClick();
    void checkBouncesClick(); // log_tree_form_bounces.cpp
    // The do-not-mail list to add to: the options' one, or one the user chooses now (kept in
    // the options from then on). False: none was chosen.
    bool doNotMailListChosen();
    // Worker step: builds a view of the open log; the window then shows it through `show`, or,
    // when the log turns out damaged, lets the log go as a failed open and reports why.
    BackgroundWork::Finish buildViewWork(browser::ViewMode mode, const browser::Filters& filters, bool sorted,
                                         const BackgroundWork::Progress& progress,
                                         std::function<void(browser::LogTree)> show);
    void exportCsvClick();
    void headingClick(int column);
    void viewByDateClick();
    void viewByRecipientClick();
    void levelClick(int level);
    void showFailedClick(bool on);
    void showTestClick(bool on);
    void sortByRecipientClick(bool on);
    void levelColumnClick(bool mailingLevel, int column, bool on);
    void VSTFocusChanged(const QModelIndex& current);

    void setSearchMode(bool on);
    void searchButtonClick();
    void SelectAllButtonClick();
    void criterionCheckBoxClick(int row);
    void topicComboBoxChange(int row);
    void fillComparisonList(int row, TcriterionRow::ListKind kind);
    void comparisonComboBoxChange(int row);
    void DatePickerChange(int row);
    void layoutCriterionRows(int size);
    // The search panel as high as its controls need at the current font size.
    void fitSearchPanel();
    // "No message matches" over the tree while a search result shows no row.
    void showNoMatch();
    void clearPreview();

    void createActions();
    void createMenus();
    void createToolBar();
    void connectActions();
    void createPanes();
    void createSearchPanel();
    void applySettings();
    void FormShow();
    void FormClose();
    enum class WorkKind { None, Open, View, Sort, Search };
    // Runs `work` after cancelling any running work: at once when `atOnce`, its errors reaching the
    // caller; otherwise on the worker, the window showing its progress and the error its finish
    // throws. `cancelled` puts the window right when the work is given up.
    void runTreeWork(WorkKind kind, const QString& what, bool atOnce, BackgroundWork::Work work,
                     std::function<void()> cancelled = {});
    void cancelTreeWork();
    void treeWorkEnded();
    // Work on a log this long goes to the worker.
    bool worthWorker() const;
    // The controls that cannot be used while the work runs, or that it changes.
    void syncWorkControls();
    void finishOpen(std::optional<browser::LogTree> tree, browser::OpenOutcome outcome);
    void openFailed();
    void switchView(browser::ViewMode mode);
    template <class Change> void changeTree(Change&& change);
    void afterTreeChange();
    void applyExpansion();
    void recomputeColumnVisibility();
    void syncButtons();
    void rebuildRecentList();
    void clearFocusedNode();
    void showError(const std::string& text);
    // `notedLine`: the focused row's line when it failed or its outcome is unknown, for the
    // server's reply or why; -1: none.
    // `subjectLine`: the row whose own subject the header shows (-1: the subject as logged).
    void showMailingHeader(int mailingNumber, bool drawing, std::int32_t notedLine = -1, std::int32_t subjectLine = -1);
    void pasteWith(browser::PasteChoice choice);
    std::vector<browser::CriterionRow> criterionRowValues() const;
    // Local date-time as days since 1899-12-30, from the clock the window was given.
    double now() const;

    // Controls, named as the rest of the program refers to them.
    QMenuBar* mainMenuBar = nullptr;
    QMenu* fileMenu = nullptr;
    QMenu* editMenu = nullptr;
    QMenu* ViewdxBarSubItem = nullptr;
    QMenu* optionsMenu = nullptr;
    QMenu* MailingLeveldxBarSubItem = nullptr;
    QMenu* recipientLeveldxBarSubItem = nullptr;
    QToolBar* customToolBar = nullptr;
    QWidget* leftHostPanel = nullptr;
    SearchBar* searchBarNixPanel = nullptr;
    QWidget* searchPanel = nullptr;
    QSplitter* Splitter3 = nullptr;
    QTreeView* VST = nullptr;
    QSplitter* Splitter2 = nullptr;
    QWidget* Panel1 = nullptr;
    QTextBrowser* ProfDHTMLEdit = nullptr;
    QSplitter* Splitter1 = nullptr;
    QPlainTextEdit* messageMemo = nullptr;
    QLabel* noMatchLabel = nullptr;
    QSpinBox* fontSizedxBarSpinEdit = nullptr;
    QSpinBox* fontSizeMenuSpinEdit = nullptr;

    QAction* openFiledxBarLargeButton = nullptr;
    // File, "Save intact mailings as...": offered while the open log is damaged.
    QAction* saveIntactMailingsButton = nullptr;
    QAction* closeButton = nullptr;
    // File: the rows the tree shows as a CSV file; Edit: the selected rows' addresses.
    QAction* exportCsvButton = nullptr;
    QAction* copyAddressesButton = nullptr;
    QAction* doNotMailAgainButton = nullptr;
    // File: reads the mailbox for bounces and marks their rows of the open log failed.
    QAction* checkBouncesButton = nullptr;
    QAction* findButton = nullptr; // opens the search panel
    // The caption while no log is open; with one, its path.
    static constexpr const char* noLogCaption = "Log";
    QAction* pasteTemplatedxBarLargeButton = nullptr;
    QAction* pasteGriddxBarLargeButton = nullptr;
    QAction* PasteAlldxBarLargeButton = nullptr;
    QAction* pasteUnsentRowsButton = nullptr;
    QAction* ViewByDatedxBarLargeButton = nullptr;
    QAction* ViewByRecipientdxBarLargeButton = nullptr;
    QAction* level1dxBarButton = nullptr;
    QAction* level2dxBarButton = nullptr;
    QAction* level3dxBarButton = nullptr;
    QAction* showFaileddxBarButton = nullptr;
    QAction* showNotSelecteddxBarButton = nullptr;
    QAction* showTestdxBarButton = nullptr;
    QAction* threeTierdxBarLargeButton = nullptr;
    QAction* twoTierdxBarLargeButton = nullptr;
    QAction* DateVisibledxBarButton = nullptr;
    QAction* timeVisibledxBarButton = nullptr;
    QAction* AttachmentsVisibledxBarButton = nullptr;
    QAction* senderVisibledxBarButton = nullptr;
    QAction* openByDatedxBarButton = nullptr;
    QAction* openByRecipientdxBarButton = nullptr;
    QAction* sortByRecipientdxBarButton = nullptr;
    QAction* openLevel1dxBarButton = nullptr;
    QAction* openLevel2dxBarButton = nullptr;
    QAction* openLevel3dxBarButton = nullptr;
    // Indexed by LogColumn, 1 to 5; named "mailingLevelButton" and "recipientLevelButton" with
    // the column's number.
    std::array<QAction*, LogColumnCount> mailingLevelButtons{};
    std::array<QAction*, LogColumnCount> recipientLevelButtons{};
    // Named "recentlyViewedMRUList" with the entry's index from 0.
    std::vector<QAction*> recentlyViewedMRUList;

    // Search panel. A row's controls are named with the row's number from 1: "criterionCheckBox",
    // "criterionNumber", "topicComboBox", "comparisonComboBox", "criterionEdit", "DatePicker".
    QScrollArea* searchScrollBox = nullptr;
    QWidget* searchRowsHost = nullptr;
    QPushButton* searchButton = nullptr;
    QPushButton* SelectAllButton = nullptr;
    QGroupBox* MatchNixGroupBox = nullptr;
    QRadioButton* NixRadioButtonAll = nullptr;
    QRadioButton* AnyNixRadioButton = nullptr;
    QCheckBox* caseSensitiveNixCheckBox = nullptr;
    QCheckBox* ignoreAccentsNixCheckBox = nullptr;
    std::array<TcriterionRow, 5> criterionRows;

    AppContext m_context;
    log::TlogWriter& m_writer;
    PasteTarget& m_pasteTarget;
    app::Settings& m_settings;
    browser::LogBrowserModel m_browser;
    LevelColumns m_levelColumns;
    LogTreeModel* m_model = nullptr;
    QActionGroup* m_viewGroup = nullptr;
    QActionGroup* m_levelGroup = nullptr;
    std::optional<browser::TlogNodeRec> m_focusedNode;
    int m_previewedMailing = -1;
    // The failed row whose reply the header pane shows under its mailing (-1: none).
    std::int32_t m_previewedNotedLine = -1;
    std::int32_t m_previewedSubjectLine = -1;
    int m_previewedFontSize = 0;
    std::string m_headerStyle;
    std::string m_headerHtml;
    int m_fontSize = 9;
    bool m_firstShow = true;
    bool m_syncingExpansion = false;
    bool m_unsentRows = false;
    int m_progressShown = 0;

    // The work on the log; declared after the log it works on, so it stops before the log goes.
    BackgroundWork m_work{this};
    WorkKind m_workKind = WorkKind::None;
    browser::ViewMode m_workView = browser::ViewMode::None; // the view a view switch builds
    std::function<void()> m_workCancelled;
    std::uint64_t m_backgroundLines = 20000;
    int m_cancelledWork = 0;
    QWidget* workPanel = nullptr;
    QLabel* workLabel = nullptr;
    QProgressBar* workProgressBar = nullptr;
    QPushButton* workCancelButton = nullptr;
    QTimer* m_workShowDelay = nullptr;
};

} // namespace quillory::ui
