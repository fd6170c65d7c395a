// The main window's side of a mailing: the checks and questions before it, the set-up, one
// step per row handed over by the send pump, Pause, Run, Stop and the completion.
#include "ui/main_form.h"

#include "send/address_list.h"
#include "text/error.h"
#include "text/path_text.h"
#include "ui/configure_le_form.h"
#include "ui/failed_form.h"
#include "ui/log_form.h"
#include "ui/options_form.h"
#include "ui/qtext.h"
#include "ui/send_pump.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>

namespace quillory::ui {

namespace {

// A store that fails to answer is as good as none here: the user is asked instead.
std::optional<std::string> rememberedPassword(app::SecretStore* store, const app::Job& job) {
    if (!store) return std::nullopt;
    try {
        if (store->available()) return store->read(job.hostName, job.userName);
    } catch (const Error&) {
    }
    return std::nullopt;
}

} // namespace

void TmainForm::SendDXBarButtonClick() {
    // A second Send would start again at the first row while the rows already sent stay sent;
    // a paused mailing goes on with Run.
    if (m_mailing) return;
    if (m_job.hostName.empty()) {
        prompter().error("Error", "must enter a host name");
        return;
    }
    if (m_job.fromAddress.empty()) {
        prompter().error("Error", "must enter a from address");
        return;
    }
    if (const std::string problem = send::senderAddressProblem(m_job.fromAddress); !problem.empty()) {
        prompter().error("Error", problem);
        return;
    }
    if (m_job.addressCol == -1 || m_job.addressCol >= m_job.mailingGrid.columnCount()) {
        prompter().error("Error", "must select an address column");
        return;
    }
    if (m_settings.confirmAlias &&
        !prompter().ask("", MessageIcon::Question,
                        "Are these sender details correct?\n\rname: " + m_job.fromName + "\n\raddress: " +
                            m_job.fromAddress)) {
        mainPageControl->setCurrentWidget(emailTabSheet);
        if (m_windows.configureLEForm) {
            m_windows.configureLEForm->placeCentred();
            m_windows.configureLEForm->exec();
        }
        return;
    }
    if (m_settings.confirmLogFile &&
        !prompter().ask("", MessageIcon::Question, "Is this the correct log file?\n\r   " + m_settings.currentLogFile)) {
        if (m_windows.optionsForm) {
            m_windows.optionsForm->showLogTab();
            m_windows.optionsForm->exec();
        }
        return;
    }
    if (checkTemplateTokens(templateText())) return;
    if (!m_job.userName.empty() && SMTP.password().empty()) {
        std::optional<std::string> password;
        if (!m_storedPasswordRefused) password = rememberedPassword(m_context.secretStore, m_job);
        if (!password)
            password =
                prompter().askPassword("Password", "Password for " + m_job.userName + " at " + m_job.hostName + ":");
        if (!password) return;
        SMTP.setPassword(*password);
    }
    startMailing();
}

void TmainForm::setBusyCursor(bool busy) {
    if (busy == m_busyCursor) return;
    m_busyCursor = busy;
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TmainForm::startMailing() {
    const bool test = testdxBarButton->isChecked();
    if (test && m_settings.warnTestMode &&
        !prompter().ask("Test mode", MessageIcon::Question, "In test mode. Do you want to continue?"))
        return;
    if (!test && m_settings.warnSendMode &&
        !prompter().ask("Test mode", MessageIcon::Question, "NOT in test mode. Do you want to continue?"))
        return;
    if (subjectEdit->text().isEmpty() && m_settings.warnSubjectBlank &&
        !prompter().ask("", MessageIcon::Question, "No subject entered. Do you want to continue?"))
        return;

    emailControlToolBar->setVisible(true);
    setBusyCursor(true);
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressBar->setVisible(true);
    m_job.failedList.clear();
    m_job.resultList.clear();

    const std::string logDir = text::fileDir(m_settings.currentLogFile);
    if (logDir.empty() || !text::directoryExists(logDir)) {
        prompter().error("", "Invalid log file directory");
        setBusyCursor(false);
        if (m_windows.optionsForm) {
            m_windows.optionsForm->showLogTab();
            m_windows.optionsForm->exec();
        }
        return;
    }
    try {
        m_windows.logForm->writer().beginMailing(m_settings.currentLogFile, m_job, templateText());
    } catch (const Error& e) {
        setBusyCursor(false);
        prompter().error("Error", e.what());
        return;
    }

    m_run = std::make_unique<send::MailingRun>(m_job, SMTP, MailMessage);
    try {
        m_run->start();
    } catch (const send::SessionRefused& e) {
        m_run.reset();
        setBusyCursor(false);
        if (e.loginRefused()) {
            // Asked for at the next Send, even if the refused one is the remembered one.
            SMTP.setPassword({});
            m_storedPasswordRefused = true;
        }
        prompter().error("Error", e.what());
        return;
    } catch (const Error&) {
        m_run.reset();
        setBusyCursor(false);
        prompter().error("Error", "Unable to connect");
        return;
    }

    m_storedPasswordRefused = false;
    PauseEmaildxBarButton->setEnabled(true);
    stopEmaildxBarButton->setEnabled(true);
    m_mailing = true;
    SendDXBarButton->setEnabled(false);
    startPump();
}

void TmainForm::startPump() {
    // The pump of a paused or replaced mailing may still be waiting for a step to be served:
    // it is cancelled, never two pumps hand steps over, and it is joined later.
    if (m_pump) {
        m_pump->cancel();
        m_retiredPumps.push_back(std::move(m_pump));
    }
    std::erase_if(m_retiredPumps, [](const auto& p) { return p->isFinished(); });
    m_job.stopFlag = false;
    m_pump = std::make_unique<TThread1>(*this, m_job.stopFlag);
    m_pump->start();
}

void TmainForm::joinPumps() {
    m_job.stopFlag = true;
    if (m_pump) {
        m_pump->cancel();
        m_retiredPumps.push_back(std::move(m_pump));
    }
    // A cancelled pump stops waiting for its step at once; nothing needs to be served here.
    for (auto& pump : m_retiredPumps) pump->wait();
    m_retiredPumps.clear();
}

void TmainForm::sendNextRow(TThread1* pump) {
    // Steps handed over before Pause, Stop, the last row or a newer mailing do nothing.
    if (pump->cancelled() || pump != m_pump.get() || m_job.stopFlag || !m_mailing || !m_run) return;
    struct StepGuard {
        int& depth;
        explicit StepGuard(int& d) : depth(d) { ++depth; }
        ~StepGuard() { --depth; }
    } guard(m_inStep);

    if (m_run->hasNextRow()) {
        const int row = m_job.sendRow;
        // Scrolling repaints the whole grid; a screen shows a few dozen frames a second, so
        // the grid scrolls to the row being sent at most every 40 ms (and at the last row);
        // Pause, Stop and the completion catch up with the row.
        const bool scroll = !m_lastScroll.isValid() || m_lastScroll.elapsed() >= 40 || row + 1 >= m_job.mailingGrid.rowCount();
        if (scroll) m_lastScroll.start();
        setCurrentRow(row, scroll);
        m_job.selectedRow = row;
        mark(true);
        generateMessage(row);
        m_run->handleNextRow(m_generatedText, send::bodyWrapWidth, testdxBarButton->isChecked());
        progressBar->setValue(m_run->progress());
        emit rowHandled(row);
    }
    // The grid may have changed meanwhile: the mailing ends once no row is left to send.
    if (!m_run->hasNextRow()) {
        m_job.stopFlag = true;
        completeMailing();
        PauseEmaildxBarButton->setEnabled(false);
        stopEmaildxBarButton->setEnabled(false);
        runEmaildxBarButton->setEnabled(false);
    }
}

void TmainForm::scrollToCurrentRow() {
    const QModelIndex current = ProfGrid->currentIndex();
    if (current.isValid()) ProfGrid->scrollTo(current);
}

void TmainForm::PauseEmaildxBarButtonClick() {
    m_job.stopFlag = true;
    PauseEmaildxBarButton->setEnabled(false);
    stopEmaildxBarButton->setEnabled(true);
    runEmaildxBarButton->setEnabled(true);
    // Steps scroll the grid only now and then; a paused grid shows the row it stopped at.
    scrollToCurrentRow();
}

void TmainForm::runEmaildxBarButtonClick() {
    if (!m_mailing) return;
    PauseEmaildxBarButton->setEnabled(true);
    stopEmaildxBarButton->setEnabled(true);
    runEmaildxBarButton->setEnabled(false);
    startPump();
}

void TmainForm::stopEmaildxBarButtonClick() {
    // The question's box serves the pump's steps: the mailing is held while it is open, as by
    // Pause, or rows would go on being sent that the user is about to stop.
    const bool wasRunning = m_mailing && !m_job.stopFlag;
    m_job.stopFlag = true;
    if (m_mailing) scrollToCurrentRow();
    if (!prompter().ask("", MessageIcon::Question, "Stop sending emails?")) {
        // The window may have been closed meanwhile, which ends the mailing.
        if (wasRunning && m_mailing) startPump();
        return;
    }
    // The mailing may have completed before Stop: it completes once.
    PauseEmaildxBarButton->setEnabled(false);
    stopEmaildxBarButton->setEnabled(false);
    runEmaildxBarButton->setEnabled(false);
    completeMailing();
}

void TmainForm::completeMailing() {
    if (!m_mailing) return;
    m_mailing = false;
    m_job.stopFlag = true;
    if (m_pump) m_pump->cancel(); // it ends by itself; the step that runs now may be its own
    m_windows.logForm->writer().finishMailing(m_job.resultList, m_run ? m_run->testModeRows() : std::vector<bool>{});
    progressBar->setVisible(false);
    SendDXBarButton->setEnabled(m_sendAllowed);
    scrollToCurrentRow();
    if (!m_job.failedList.empty() && m_windows.failedForm) m_windows.failedForm->showFailed(m_job.failedList);
    setBusyCursor(false);
}

} // namespace quillory::ui
