// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/self_test_form.h"

#include "text/error.h"
#include "ui/qtext.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace quillory::ui {

TselfTestForm::TselfTestForm(QWidget* parent, int row, int rows, const std::string& to, Prepare prepare)
    : QDialog(parent), m_prepare(std::move(prepare)) {
    setObjectName(QStringLiteral("selfTestForm"));
    setWindowTitle(QStringLiteral("Send a test to me"));
    setSizeGripEnabled(true);
    auto* layout = new QVBoxLayout(this);

    auto* intro = new QLabel(
        QStringLiteral(
            "One row's message goes live to the address below, through your SMTP server with your login, "
            "and is then looked for in your mailbox (Options, Mailbox), which is only read. The report tells "
            "whether your provider signs it, whether one-click unsubscribe will count, and what else the "
            "receiving server found. The test is not written to the log."),
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* form = new QFormLayout;
    rowEdit = new QSpinBox(this);
    rowEdit->setObjectName(QStringLiteral("rowEdit"));
    // With rows of 0 or less, the range is still 1 to 1. The offered row is clamped into it: row 7
    // with rows 5 shows 5, and row 0 shows 1.
    rowEdit->setRange(1, std::max(1, rows));
    rowEdit->setValue(std::clamp(row, 1, std::max(1, rows)));
    form->addRow(QStringLiteral("&Row:"), rowEdit);
    toEdit = new QLineEdit(toQ(to), this);
    toEdit->setObjectName(QStringLiteral("toEdit"));
    form->addRow(QStringLiteral("Send &to:"), toEdit);
    layout->addLayout(form);

    progressLabel = new QLabel(this);
    progressLabel->setObjectName(QStringLiteral("progressLabel"));
    progressLabel->setWordWrap(true);
    layout->addWidget(progressLabel);

    summaryLabel = new QLabel(this);
    summaryLabel->setObjectName(QStringLiteral("summaryLabel"));
    summaryLabel->setWordWrap(true);
    summaryLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont bold = summaryLabel->font();
    bold.setBold(true);
    summaryLabel->setFont(bold);
    layout->addWidget(summaryLabel);

    detailsMemo = new QPlainTextEdit(this);
    detailsMemo->setObjectName(QStringLiteral("detailsMemo"));
    detailsMemo->setReadOnly(true);
    detailsMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    detailsMemo->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    detailsMemo->setMinimumSize(560, 260);
    // The stretch of 1 gives the details pane all the extra height when the dialog is resized.
    layout->addWidget(detailsMemo, 1);

    auto* buttons = new QDialogButtonBox(this);
    sendButton = buttons->addButton(QStringLiteral("&Send"), QDialogButtonBox::AcceptRole);
    sendButton->setObjectName(QStringLiteral("sendButton"));
    sendButton->setDefault(true);
    cancelButton = buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    layout->addWidget(buttons);
    // The buttons go to their own slots rather than the box's accepted and rejected signals, so
    // Send never closes the dialog, and Cancel only closes it when nothing is running.
    connect(sendButton, &QPushButton::clicked, this, &TselfTestForm::sendClick);
    connect(cancelButton, &QPushButton::clicked, this, &TselfTestForm::cancelClick);
}

TselfTestForm::~TselfTestForm() {
    *m_alive = false;
    m_cancelled = true;
    joinWorker();
}

std::string TselfTestForm::progressText() const {
    return fromQ(progressLabel->text());
}

std::string TselfTestForm::summaryText() const {
    return fromQ(summaryLabel->text());
}

std::string TselfTestForm::detailsText() const {
    return paneText(detailsMemo);
}

void TselfTestForm::joinWorker() {
    if (m_worker.joinable()) m_worker.join();
}

void TselfTestForm::setRunning(bool running) {
    // m_done is the idle flag that sendClick, cancelClick and reject branch on; it is false only
    // between setRunning(true) and finished.
    m_done = !running;
    sendButton->setEnabled(!running);
    rowEdit->setEnabled(!running);
    toEdit->setEnabled(!running);
    cancelButton->setText(running ? QStringLiteral("Cancel") : QStringLiteral("Close"));
}

void TselfTestForm::say(const std::string& line) {
    progressLabel->setText(toQ(line));
}

void TselfTestForm::sendClick() {
    // Send is ignored while a test runs.
    if (!m_done) return;
    // Assigning to a std::thread that is still joinable terminates the program, so any earlier
    // worker is joined before m_worker is assigned again.
    joinWorker();
    const std::string to = fromQ(toEdit->text().trimmed());
    // An address of only spaces is trimmed to nothing and refused here.
    if (to.empty()) {
        say("Enter the address the test goes to.");
        return;
    }
    summaryLabel->clear();
    detailsMemo->clear();
    std::optional<Run> run;
    try {
        // Prepare runs on the window's thread. An Error shows its words and leaves the dialog
        // idle. An empty result (the user gave up) returns without a word, and the summary and
        // details stay cleared.
        run = m_prepare(rowEdit->value(), to);
    } catch (const Error& e) {
        say(e.what());
        return;
    }
    if (!run) return;
    // The flag is lowered again because Cancel in an earlier test left it raised.
    m_cancelled = false;
    setRunning(true);
    // alive is taken by value, so every lambda below keeps the flag alive even after the dialog is
    // destroyed.
    const std::shared_ptr<std::atomic<bool>> alive = m_alive;
    // The worker calls post from its own thread; the queued call moves the actual label change
    // onto the dialog's thread.
    const Say post = [this, alive](const std::string& line) {
        QMetaObject::invokeMethod(
            this,
            [this, alive, line] {
                if (*alive) say(line);
            },
            Qt::QueuedConnection);
    };
    // The Run is moved into the thread. Any std::exception it throws becomes the failure text, and
    // the report and the failure go back together in one queued call.
    m_worker = std::thread([this, alive, post, work = std::move(*run)] {
        std::optional<Report> report;
        std::string failure;
        try {
            report = work(post, m_cancelled);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        QMetaObject::invokeMethod(
            this,
            [this, alive, report = std::move(report), failure = std::move(failure)] {
                if (*alive) finished(report, failure);
            },
            Qt::QueuedConnection);
    });
}

void TselfTestForm::finished(std::optional<Report> report, std::string failure) {
    // The worker has posted its last call by now, so the join returns promptly.
    joinWorker();
    setRunning(false);
    // With no report and no failure, the last progress line stays as the reason.
    if (!failure.empty()) say(failure);
    if (!report) return;
    summaryLabel->setText(toQ(report->summary));
    // setPaneText accepts any of CR LF, CR or LF in the details.
    setPaneText(detailsMemo, report->details);
}

void TselfTestForm::cancelClick() {
    // When idle, the button reads Close and closes the dialog. While running, it only raises the
    // flag, and the dialog stays until finished arrives.
    if (m_done) {
        QDialog::reject();
        return;
    }
    m_cancelled = true;
    say("Cancelling...");
}

void TselfTestForm::reject() {
    // Escape or the title bar's close while the test runs cancels it first.
    if (!m_done) {
        cancelClick();
        return;
    }
    QDialog::reject();
}

} // namespace quillory::ui
