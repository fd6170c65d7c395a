#include "ui/log_form.h"

#include "ui/main_form.h"

namespace quillory::ui {

TlogForm::TlogForm(TmainForm& mainForm) : QDialog(&mainForm), m_mainForm(mainForm) {
    setObjectName(QStringLiteral("TlogForm"));
    const auto clock = mainForm.context().now;
    m_writer = std::make_unique<log::TlogWriter>(mainForm.settings(), *this, clock ? clock : [] { return 0.0; });
    m_writer->setLockWait(lockWait);
    m_retryTimer.setInterval(retryInterval);
    connect(&m_retryTimer, &QTimer::timeout, this, &TlogForm::retryTimerTimer);
}

void TlogForm::info(const std::string& caption, const std::string& text) {
    m_mainForm.prompter().information(caption, text);
}

void TlogForm::error(const std::string& caption, const std::string& text) {
    // Every failure the writer reports leaves a record kept; it should not wait for the next
    // mailing or the end of the program to reach the log.
    if (m_writer && m_writer->keptRecordCount() > 0) m_retryTimer.start();
    m_mainForm.prompter().error(caption, text);
}

void TlogForm::retryTimerTimer() {
    if (m_writer->retryKeptRecords() == 0) m_retryTimer.stop();
}

} // namespace quillory::ui
