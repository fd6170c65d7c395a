// SPDX-License-Identifier: GPL-3.0-or-later
// Shows the log browser on a log, by date at level 2 with a leaf focused and the search panel
// open, and saves the window as a PNG. `--make-demo-log LOG` first writes a small log of a few
// mailings through the log writer, for pictures in the documentation.
//
//   log_browser_shot OUT.png LOG [FONT_SIZE]
//   log_browser_shot --make-demo-log LOG
//
// The focused leaf is the first failed row shown, so the header pane shows the server's reply.

#include "session/job_session.h"
#include "log/log_writer.h"
#include "merge/mailing_grid.h"
#include "ui/log_tree_form.h"
#include "ui/main_form.h"
#include "ui/prompter.h"
#include "ui/startup.h"

#include <QApplication>
#include <QComboBox>
#include <QAction>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPixmap>
#include <QSpinBox>
#include <QTimer>
#include <QTreeView>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace quillory;

// A control of the window as a user reaches it: by its name.
template <class T> T* namedControl(QObject& window, const char* name) {
    // findChild searches the whole window tree by object name; exiting at once on a missing
    // control keeps a renamed control from silently producing a picture of the wrong state.
    T* found = window.findChild<T*>(QString::fromLatin1(name));
    if (!found) {
        std::fprintf(stderr, "the window has no control named %s\n", name);
        std::exit(1);
    }
    return found;
}

// Answers every message with Ok and prints its text, so no modal box can hold up the run while it
// waits for the screenshot.
class SilentPrompter final : public ui::Prompter {
public:
    ui::MessageAnswer show(const std::string&, ui::MessageIcon, const std::string& text, ui::MessageButtons) override {
        std::fprintf(stderr, "message: %s\n", text.c_str());
        return ui::MessageAnswer::Ok;
    }
};

// Drops the writer's information lines and prints only its errors to stderr.
class QuietObserver final : public log::LogWriterObserver {
public:
    void info(const std::string&, const std::string&) override {}
    void error(const std::string&, const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
};

// One demo mailing: started is the clock value the writer records, and results holds one entry per
// row of rows.
struct DemoMailing {
    double started;
    const char* subject;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::uint8_t> results;
    std::vector<std::string> attachments;
    std::vector<log::FailureReply> replies;
};

// Writes the three mailings in order to one path and returns 1 at the first finishMailing that
// fails, leaving the mailings written before it in place.
int makeDemoLog(const std::string& path) {
    app::Settings settings;
    settings.confirmSaved = false;
    QuietObserver observer;
    const std::vector<DemoMailing> mailings = {
        {46090.40, "Spring meeting: agenda",
         {{"Ada", "Lovelace", "ada@example.org"},
          {"Brian", "Okafor", "brian.okafor@example.net"},
          {"Chen", "Wei", "chen.wei@example.com"},
          {"Dora", "Silva", "dora@example.org"}},
         {1, 1, 2, 1},
         {"C:\\Club\\agenda.pdf"},
         {{2, "550 5.1.1 <chen.wei@example.com>: Recipient address rejected: User unknown"}}},
        {46090.65, "Reminder: bring your badge",
         {{"Ada", "Lovelace", "ada@example.org"}, {"Chen", "Wei", "chen.wei@example.com"}},
         {1, 1},
         {},
         {}},
        {46097.38, "Minutes of the spring meeting",
         {{"Ada", "Lovelace", "ada@example.org"},
          {"Brian", "Okafor", "brian.okafor@example.net"},
          {"Chen", "Wei", "chen.wei@example.com"},
          {"Dora", "Silva", "dora@example.org"},
          {"Emil", "Novak", "emil.novak@example.com"}},
         {1, 1, 1, 0, 1},
         {"C:\\Club\\minutes.pdf", "C:\\Club\\photos.zip"},
         {}},
    };
    for (const DemoMailing& m : mailings) {
        // A fresh writer per mailing, so its clock lambda returns that mailing's own start time.
        log::TlogWriter writer(session::savedLogHooks(settings), observer, [&] { return m.started; });
        app::Job job;
        job.testMode = false;
        // Four columns: column 0 holds the row number and columns 1 to 3 hold First, Last and
        // Email; grid row 0 holds the headings, so four recipients need five grid rows.
        job.mailingGrid.resize(4, static_cast<int>(m.rows.size()) + 1);
        const char* headings[] = {"First", "Last", "Email"};
        for (int c = 0; c < 3; ++c) job.mailingGrid.setCell(c + 1, 0, headings[c]);
        for (std::size_t r = 0; r < m.rows.size(); ++r) {
            job.mailingGrid.setCell(0, static_cast<int>(r) + 1, std::to_string(r + 1));
            for (int c = 0; c < 3; ++c) job.mailingGrid.setCell(c + 1, static_cast<int>(r) + 1, m.rows[r][c]);
        }
        // Column 3 is the Email column filled just above.
        job.addressCol = 3;
        job.subject = m.subject;
        job.fromName = "Riverside Chess Club";
        job.fromAddress = "secretary@riverside-chess.example";
        job.attachmentList = m.attachments;
        writer.beginMailing(path, job,
                            "Dear {{First}},\r\n\r\nPlease find the details of our next club evening below.\r\n"
                            "We look forward to seeing you.\r\n\r\nKind regards,\r\nThe secretary");
        if (!writer.finishMailing(m.results, {}, m.replies)) return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Tested before the usage check, because "--make-demo-log LOG" also has three arguments and
    // would otherwise be taken as OUT.png LOG.
    if (argc == 3 && std::string(argv[1]) == "--make-demo-log") return makeDemoLog(argv[2]);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s OUT.png LOG [FONT_SIZE] | --make-demo-log LOG\n", argv[0]);
        return 2;
    }
    // atoi gives 0 for a size that is not a number.
    const int fontSize = argc == 4 ? std::atoi(argv[3]) : 9;
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    // A folder per process id, so two runs at once never share a settings file.
    const auto dir = std::filesystem::temp_directory_path() / ("quillory-shot-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    SilentPrompter prompter;
    // A fixed locale makes dates and numbers render the same on every machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    // A layout with room for the whole search panel, as a user would drag it.
    {
        // Written before createWindows, because context.settingsPath points at this file and the
        // windows read their layout from it.
        std::ofstream ini(dir / "quillory.ini", std::ios::binary);
        ini << "[LOG]\r\nleft host panel width=660\r\nsearch panel height=150\r\ntree form width=1200\r\n"
               "tree form height=640\r\nheader memo height=170\r\ntree col width=230\r\n"
               "attachments col width=90\r\nsender col width=210\r\n"
               "recipient time=1\r\nrecipient attachment=1\r\nrecipient subject=1\r\n";
    }
    ui::AppContext context;
    context.settingsPath = (dir / "quillory.ini").string();
    context.exeDir = dir.string() + "/";
    context.prompter = &prompter;
    // A fixed "now" of 46100.5 lies after all three demo mailings (46090.40 to 46097.38).
    context.now = [] { return 46100.5; };
    auto windows = ui::createWindows(context);
    auto& browser = *windows->logTreeForm;
    auto& settings = windows->mainForm->session().settings();
    // Set before openLog, which reads these settings to open the log by date at level 2.
    settings.fileOpen = 0;
    settings.fileOpenLevel = 2;
    browser.show();
    browser.openLog(argv[2]);
    namedControl<QAction>(browser, "showFaileddxBarButton")->trigger();
    namedControl<QAction>(browser, "showNotSelecteddxBarButton")->trigger();
    auto* tree = namedControl<QTreeView>(browser, "VST");
    tree->setColumnWidth(2, 60);
    // As a user sets it while looking at the log.
    namedControl<QSpinBox>(browser, "fontSizedxBarSpinEdit")->setValue(fontSize);
    // A click on the bar over the tree opens the search panel.
    QWidget* searchBar = namedControl<QWidget>(browser, "searchBarNixPanel");
    // Only a press is sent, at the bar's centre, with the global position mapped for the same
    // point.
    const QPointF middle(searchBar->width() / 2.0, searchBar->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, middle, searchBar->mapToGlobal(middle), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(searchBar, &press);
    auto* topic = namedControl<QComboBox>(browser, "topicComboBox1");
    topic->setCurrentIndex(topic->findText(QStringLiteral("Subject")));
    // setCurrentIndex does not emit activated, which Qt emits only for a user's pick, so it is
    // emitted by hand to let the window react as to a user's choice.
    emit topic->activated(topic->currentIndex());
    namedControl<QLineEdit>(browser, "criterionEdit1")->setText(QStringLiteral("meeting"));
    auto* model = browser.treeModel();
    // The first failed row, else the second row of the first date.
    QModelIndex focus;
    // Scans each top row's leaves in turn and stops at the first leaf whose image is RED_BUTTON.
    for (int t = 0; t < model->rowCount() && !focus.isValid(); ++t)
        for (int l = 0; l < model->rowCount(model->index(t, 0)) && !focus.isValid(); ++l)
            if (model->imageOf(model->index(l, 0, model->index(t, 0))) == ui::RED_BUTTON)
                focus = model->index(l, 0, model->index(t, 0));
    if (!focus.isValid() && model->rowCount() > 0) {
        const QModelIndex top = model->index(0, 0);
        // min picks row 1 when the first date has two or more leaves, and row 0 when it has
        // exactly one.
        focus = model->index(std::min(1, model->rowCount(top) - 1), 0, top);
    }
    if (focus.isValid()) tree->setCurrentIndex(focus);
    int result = 0;
    // The 300 ms delay lets layout and painting finish before the grab; result is set by reference
    // and returned after the event loop ends.
    QTimer::singleShot(300, [&] {
        const QPixmap shot = browser.grab();
        result = shot.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
        QApplication::quit();
    });
    QApplication::exec();
    // The windows are destroyed before their settings folder is removed.
    windows.reset();
    std::filesystem::remove_all(dir);
    return result;
}
