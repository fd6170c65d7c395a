// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/failed_form.h"

#include "ui/qtext.h"

#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace quillory::ui {

namespace {

// A server's reply may run over several lines; each failure keeps to one.
std::string oneLine(std::string text) {
    // Tabs are replaced too, because a tab is the separator between the address and reason
    // columns.
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
    std::string out;
    // Collapses runs of spaces and drops leading ones; for example, "550 bad\r\n  mailbox "
    // becomes "550 bad mailbox".
    for (char c : text)
        if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

} // namespace

TfailedForm::TfailedForm(QWidget* parent, const session::JobSession& session) : QDialog(parent), m_session(session) {
    setObjectName(QStringLiteral("TfailedForm"));
    setWindowTitle(QStringLiteral("failed emails"));
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    failedMemo = new QPlainTextEdit(this);
    failedMemo->setObjectName(QStringLiteral("failedMemo"));
    failedMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(failedMemo);
    resize(374, 451);
}

void TfailedForm::showFailed(const std::vector<std::string>& failedList) {
    std::vector<FailedRow> rows;
    for (const auto& address : failedList)
        rows.push_back({address, {}});
    showFailed(rows);
}

void TfailedForm::showFailed(const std::vector<FailedRow>& failed) {
    // The stored rows are replaced even while the dialog is open; an open dialog appends them to
    // its text, and a hidden one rebuilds its text from them in showEvent.
    m_last = failed;
    if (isVisible()) {
        addLines(failed);
        raise();
        activateWindow();
    } else {
        show();
    }
}

void TfailedForm::addLines(const std::vector<FailedRow>& failed) {
    const QFontMetrics metrics(failedMemo->font());
    // The widest width only grows while the dialog stays open, so the reasons' column never moves
    // left of lines already listed.
    for (const auto& row : failed)
        m_addressWidth = std::max(m_addressWidth, metrics.horizontalAdvance(toQ(row.address)));
    // The reasons line up in a column right of the widest address.
    failedMemo->setTabStopDistance(m_addressWidth + metrics.horizontalAdvance(QStringLiteral("    ")));
    for (const auto& row : failed) {
        const std::string reason = oneLine(row.reason);
        // With no reason the line carries no tab, so a pasted copy leaves the second column empty.
        failedMemo->appendPlainText(toQ(reason.empty() ? row.address : row.address + '\t' + reason));
    }
}

void TfailedForm::showEvent(QShowEvent* event) {
    QFont f = failedMemo->font();
    f.setPointSize(m_session.settings().textSize);
    failedMemo->setFont(f);
    failedMemo->clear();
    // Reset with the text, so a fresh showing sizes the column from this mailing's addresses
    // alone.
    m_addressWidth = 0;
    addLines(m_last);
    // Wide enough for the reasons as well, up to a size the screen takes (the show keeps it there).
    const QFontMetrics metrics(failedMemo->font());
    int wanted = 0;
    for (const auto& row : m_last)
        wanted = std::max(wanted, static_cast<int>(failedMemo->tabStopDistance()) +
                                      metrics.horizontalAdvance(toQ(oneLine(row.reason))));
    // For example, a tab stop of 200, a widest reason of 400, an average character width of 7 and
    // a 15-wide scroll bar give 629; the dialog only ever grows, up to 900.
    wanted += 2 * metrics.averageCharWidth() + failedMemo->verticalScrollBar()->sizeHint().width();
    if (wanted > width()) resize(std::min(wanted, 900), height());
    QDialog::showEvent(event);
}

} // namespace quillory::ui
