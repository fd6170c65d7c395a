// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// "Send a test to me": the row and the address a test message goes to, the progress while it is
// sent and awaited in the mailbox, and the report of what its header says, the plain words above
// the details. What the test does is given to the dialog; its network work runs on a thread of its
// own, so the window keeps drawing, and Cancel ends the wait for the message.

#include <QDialog>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace quillory::ui {

class TselfTestForm final : public QDialog {
    Q_OBJECT
public:
    struct Report {
        std::string summary; // the plain words
        std::string details;
    };
    // Tells a line of progress; safe from any thread.
    using Say = std::function<void(const std::string& line)>;
    // The network part of a test, run on the dialog's thread: sends, waits, reads. Returns the
    // report, or nothing when it ended without one (the line said last tells why). Throws Error
    // with the words to show.
    using Run = std::function<std::optional<Report>(const Say& say, const std::atomic<bool>& cancelled)>;
    // What Send does first, on the window's thread: the message of that row to that address (code-page
    // text). Throws Error with the words to show; nothing: the user gave up (a password not given).
    using Prepare = std::function<std::optional<Run>(int row, const std::string& to)>;

    // `rows`: the data rows (1 to rows); `row` and `to` are offered first.
    TselfTestForm(QWidget* parent, int row, int rows, const std::string& to, Prepare prepare);
    // Asks the work under way to stop and waits for it.
    ~TselfTestForm() override;

    // For tests: the texts shown.
    std::string progressText() const;
    std::string summaryText() const;
    std::string detailsText() const;
    bool running() const { return m_worker.joinable() && !m_done; }
    // Presses Send, as the user does.
    void sendClick();
    // Escape and the title bar's close: while the test runs they cancel it first.
    void reject() override;

private:
    void cancelClick();
    void say(const std::string& line);
    void finished(std::optional<Report> report, std::string failure);
    void setRunning(bool running);
    void joinWorker();

    QSpinBox* rowEdit = nullptr;
    QLineEdit* toEdit = nullptr;
    QPushButton* sendButton = nullptr;
    QPushButton* cancelButton = nullptr;
    QLabel* progressLabel = nullptr;
    QLabel* summaryLabel = nullptr;
    QPlainTextEdit* detailsMemo = nullptr;

    Prepare m_prepare;
    std::thread m_worker;
    std::atomic<bool> m_cancelled{false};
    bool m_done = true;
    // Guards the posts from the worker: they are dropped once the dialog is going.
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
};

} // namespace quillory::ui
