// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/log_form.h"

#include "ui/prompter.h"

namespace quillory::ui {

TlogForm::TlogForm(QWidget* parent, session::JobSession& session, Prompter& prompter, const log::DateTimeClock& clock)
    : QDialog(parent), m_prompter(prompter) {
    setObjectName(QStringLiteral("TlogForm"));
    m_writer = std::make_unique<log::TlogWriter>(session.savedLogHooks(), *this, clock ? clock : [] { return 0.0; });
    m_writer->setLockWait(lockWait);
    m_retryTimer.setInterval(retryInterval);
    connect(&m_retryTimer, &QTimer::timeout, this, &TlogForm::retryTimerTimer);
}

void TlogForm::info(const std::string& caption, const std::string& text) {
    m_prompter.information(caption, text);
}

void TlogForm::error(const std::string& caption, const std::string& text) {
    // Every failure the writer reports leaves a record kept; it should not wait for the next
    // mailing or the end of the program to reach the log.
    if (m_writer && m_writer->keptRecordCount() > 0) m_retryTimer.start();
    m_prompter.error(caption, text);
}

void TlogForm::retryTimerTimer() {
    if (m_writer->retryKeptRecords() == 0) m_retryTimer.stop();
}

} // namespace quillory::ui
