// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "session/job_session.h"
#include "log/log_writer.h"

#include <QDialog>
#include <QTimer>

#include <chrono>
#include <memory>

namespace quillory::ui {

class Prompter;

// Never shown: it holds the log writer and turns the writer's reports into message boxes.
class TlogForm final : public QDialog, public log::LogWriterObserver {
    Q_OBJECT
public:
    // The window waits this long at the end of a mailing for a log another program is
    // appending to; longer would hold the window up.
    static constexpr std::chrono::milliseconds lockWait{500};
    // How often a record the log could not take is offered to it again.
    static constexpr std::chrono::milliseconds retryInterval{1000};

    TlogForm(QWidget* parent, session::JobSession& session, Prompter& prompter, const log::DateTimeClock& clock);
    log::TlogWriter& writer() { return *m_writer; }
    bool retrying() const { return m_retryTimer.isActive(); }

    void info(const std::string& caption, const std::string& text) override;
    void error(const std::string& caption, const std::string& text) override;

private:
    void retryTimerTimer();

    Prompter& m_prompter;
    std::unique_ptr<log::TlogWriter> m_writer;
    QTimer m_retryTimer;
};

} // namespace quillory::ui
