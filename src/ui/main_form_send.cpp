// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's side of a mailing: the checks and questions before it, the set-up, one
// step per row handed over by the send pump, Pause, Run, Stop and the completion.
#include "ui/main_form.h"

#include "app/recent_list.h"
#include "log/file_lock.h"
#include "log/log_reader.h"
#include "merge/row_status.h"
#include "session/daily_quota.h"
#include "session/mailbox_login.h"
#include "session/start_time.h"
#include "text/error.h"
#include "text/path_text.h"
#include "ui/browser_sign_in.h"
#include "ui/busy_cursor.h"
#include "ui/configure_le_form.h"
#include "ui/failed_form.h"
#include "ui/log_check.h"
#include "ui/log_form.h"
#include "ui/main_form_bounces.h"
#include "ui/options_form.h"
#include "ui/qtext.h"
#include "ui/send_pump.h"

#include <QAction>
#include <QApplication>
#include <QDateTimeEdit>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace quillory::ui {

namespace {

// Day serials count from 30 December 1899, Julian days from 4713 BC.
constexpr qint64 julianDayOfSerialZero = 2415019;
constexpr double secondsPerDay = 86400;

// The date and time box of Send at...; nothing when cancelled. The date and the time are taken as
// the clock on the wall shows them, whatever a change to summer time does to that hour.
std::optional<double> askStartTime(QWidget* parent, double now) {
    QDialog box(parent);
    box.setObjectName(QStringLiteral("sendAtDialog"));
    box.setWindowTitle(QStringLiteral("Send at"));
    auto* label = new QLabel(QStringLiteral("Start the mailing at:"), &box);
    auto* edit = new QDateTimeEdit(&box);
    edit->setObjectName(QStringLiteral("startTimeEdit"));
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
    // An hour ahead, on the minute, as a start: the user moves it from there.
    const double suggested = std::ceil((now + 1.0 / 24) * 1440) / 1440;
    const auto day = static_cast<qint64>(std::floor(suggested));
    const int seconds = static_cast<int>(std::lround((suggested - static_cast<double>(day)) * secondsPerDay)) % 86400;
    edit->setDate(QDate::fromJulianDay(day + julianDayOfSerialZero));
    edit->setTime(QTime(0, 0).addSecs(seconds));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &box);
    auto* layout = new QVBoxLayout(&box);
    layout->addWidget(label);
    layout->addWidget(edit);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);
    if (box.exec() != QDialog::Accepted) return std::nullopt;
    const QTime time = edit->time();
    return static_cast<double>(edit->date().toJulianDay() - julianDayOfSerialZero) +
           (time.hour() * 3600 + time.minute() * 60) / secondsPerDay;
}

void mix(std::size_t& seed, std::string_view text) {
    seed ^= std::hash<std::string_view>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// What the checks before a mailing looked at, in one number: a change while the mailing waits
// for its start time is checked again then.
std::size_t checkedJob(const app::Job& job, const std::string& templateText, bool testMode) {
    std::size_t seed = 0;
    mix(seed, testMode ? "test" : "live");
    mix(seed, templateText);
    mix(seed, job.subject);
    mix(seed, job.replyTo);
    mix(seed, job.unsubscribe);
    mix(seed, job.hostName);
    mix(seed, job.fromAddress);
    mix(seed, std::to_string(job.addressCol) + ',' + std::to_string(job.attachmentCol));
    for (const std::string& file : job.attachmentList)
        mix(seed, file);
    const merge::GridTable& grid = job.mailingGrid;
    mix(seed, std::to_string(grid.columnCount()) + 'x' + std::to_string(grid.rowCount()));
    for (int row = 0; row < grid.rowCount(); ++row)
        for (int col = 0; col < grid.columnCount(); ++col)
            mix(seed, grid.cell(col, row));
    return seed;
}

constexpr const char* sentCopyCaption = "Copies in Sent";

// Where the copies of a live mailing go when the Mailbox page keeps them: the account with its
// secret, found before anything starts. `go` false: the user gave up and would not send without
// copies either.
struct SentCopyStart {
    bool go = true;
    std::optional<mailbox::ImapAccount> account;
};

SentCopyStart sentCopyStart(const app::Settings& settings, const app::Job& job, app::SecretStore* store,
                            Prompter& prompter, bool live) {
    SentCopyStart start;
    // A test run hands nothing over: nothing to copy, no password to ask for.
    if (!settings.imapSentCopy || !live) return start;
    session::MailboxLogin login(settings, job, store);
    session::MailboxLoginSources sources;
    sources.ask = [&prompter](const std::string& prompt) { return prompter.askPassword(sentCopyCaption, prompt); };
    sources.storeFailed = [&prompter](const std::string& reason) {
        prompter.information(sentCopyCaption, "The remembered password of the mailbox cannot be read: " + reason);
    };
    std::string problem;
    try {
        BusyCursor busy; // a sign-in's token may take a request to the provider
        if (std::optional<mailbox::ImapAccount> ready = login.ready(sources)) {
            problem = mailbox::imapAccountProblem(*ready);
            if (problem.empty()) {
                start.account = std::move(ready);
                return start;
            }
        }
    } catch (const Error& e) {
        problem = e.what();
    }
    start.go = prompter.ask(sentCopyCaption, MessageIcon::Question,
                            (problem.empty() ? std::string("No password for the mailbox was given, so no copy can be "
                                                           "put in its Sent folder.")
                                             : "No copy can be put in the mailbox's Sent folder:\n\r" + problem) +
                                "\n\rSend without keeping copies in Sent?");
    return start;
}

// After the mailing: copies that could not be made, or a folder found by its name rather than
// marked as the Sent folder. All well says nothing.
void tellSentCopies(Prompter& prompter, const std::optional<mailbox::SentCopyReport>& report) {
    if (!report || (report->failed.empty() && (report->folderMarked || report->copied == 0))) return;
    prompter.information(sentCopyCaption, mailbox::describeSentCopies(*report));
}

} // namespace

void TmainForm::SendDXBarButtonClick() {
    sendMailing(std::nullopt);
}

void TmainForm::sendAtClick() {
    if (m_session.mailingInProgress() || m_startWait) return;
    const double now = localNow();
    const std::optional<double> at =
        m_context.chooseStartTime ? m_context.chooseStartTime(now) : askStartTime(this, now);
    if (at) sendMailing(at);
}

double TmainForm::localNow() const {
    return m_context.now ? m_context.now() : log::localDateTimeNow();
}

void TmainForm::sendMailing(std::optional<double> startAt) {
    // A second Send would start again at the first row while the rows already sent stay sent;
    // a paused mailing goes on with Run.
    if (m_session.mailingInProgress() || m_startWait) return;
    // The end of the last mailing is no longer news.
    progressBar->setVisible(false);
    // Before any question: a mailing needs a log that can take it.
    const LogFileCheck logCheck = checkLogFile(m_settings.currentLogFile);
    if (logCheck.kind != LogFileCheck::Kind::Usable) {
        const auto saved = refuseLogFile(prompter(), fileChooser(), m_settings.currentLogFile, logCheck,
                                         text::fileDir(m_settings.currentLogFile));
        if (!saved) {
            if (logCheck.kind == LogFileCheck::Kind::NotALog && m_windows.optionsForm) {
                m_windows.optionsForm->showLogTab();
                m_windows.optionsForm->exec();
            }
            return;
        }
        m_settings.currentLogFile = *saved;
        app::addRecent(m_settings.savedLogFiles, *saved, ToptionsForm::maxLogFiles);
    }
    for (const session::SendCheck& check :
         m_session.sendChecks(templateText(), testdxBarButton->isChecked(), m_settings.currentLogFile))
        if (!passSendCheck(check)) return;
    if (!recoverBeforeSending()) return;
    if (!passAlreadySentGuard()) return;
    if (startAt && session::startReached(localNow(), *startAt)) {
        prompter().information("", "The start time " + session::startTimeText(*startAt) +
                                       " has passed: the mailing starts now.");
        startAt.reset();
    }
    if (startAt)
        waitToStart(*startAt);
    else
        startMailing();
}

void TmainForm::waitToStart(double startAt) {
    // The mailbox's password is asked for now, while the user is at the window.
    const SentCopyStart sentCopies =
        sentCopyStart(m_settings, m_job, m_context.secretStore, prompter(), !testdxBarButton->isChecked());
    if (!sentCopies.go) return;
    if (m_job.maxPerDay > 0) {
        // Counted again at the start; a log it cannot be counted from is better told now.
        try {
            session::sentWithinDay(m_settings.currentLogFile, localNow());
        } catch (const Error& e) {
            prompter().error("Error", std::string("The daily limit cannot be counted from the log:\n\r") + e.what());
            return;
        }
    }
    try {
        m_session.beginStartWait(m_settings.currentLogFile, startAt);
    } catch (const Error& e) {
        prompter().error("Error", e.what());
        return;
    }
    m_startWait =
        StartWaitState{startAt, SentCopyChoice{sentCopies.account},
                       checkedJob(m_job, templateText(), testdxBarButton->isChecked()), m_guardRows, m_guardSkipped};
    emailControlToolBar->setVisible(true);
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressBar->setVisible(true);
    SendDXBarButton->setEnabled(false);
    sendAtButton->setEnabled(false);
    PauseEmaildxBarButton->setEnabled(false);
    runEmaildxBarButton->setEnabled(false);
    stopEmaildxBarButton->setEnabled(true);
    startTimeTick();
    if (m_startWait) m_startTimer->start();
}

void TmainForm::startTimeTick() {
    if (!m_startWait) return;
    const double now = localNow();
    if (!session::startReached(now, m_startWait->at)) {
        progressBar->setFormat(
            QStringLiteral("Starts at %1 (in %2)")
                .arg(QString::fromStdString(session::startTimeText(m_startWait->at)),
                     QString::fromStdString(session::countdownText(session::secondsToStart(now, m_startWait->at)))));
        return;
    }
    startAtStartTime();
}

void TmainForm::endStartWait() {
    m_startTimer->stop();
    m_startWait.reset();
    m_session.endStartWait();
    progressBar->setFormat(QStringLiteral("%p%"));
}

void TmainForm::startAtStartTime() {
    const StartWaitState wait = *m_startWait;
    endStartWait();
    const auto cancelled = [this] {
        progressBar->setVisible(false);
        stopEmaildxBarButton->setEnabled(false);
        setSendEnabled(m_sendAllowed);
    };
    // A job edited while it waited is checked again, questions and all: the user is at the window.
    if (checkedJob(m_job, templateText(), testdxBarButton->isChecked()) != wait.checkedJob)
        for (const session::SendCheck& check :
             m_session.sendChecks(templateText(), testdxBarButton->isChecked(), m_settings.currentLogFile))
            if (!passSendCheck(check)) return cancelled();
    // Another mailing may have gone to the log meanwhile, or left a journal there.
    if (!recoverBeforeSending()) return cancelled();
    m_session.skipAlreadySent({});
    if (!testdxBarButton->isChecked() && m_settings.alreadySentDays > 0) {
        session::AlreadySent found;
        bool asked = false;
        try {
            found = m_session.findAlreadySent(m_settings.currentLogFile, localNow());
        } catch (const Error&) {
            asked = true;
            if (!passAlreadySentGuard()) return cancelled();
        }
        // The same rows as before the wait: the answer given then holds. Others are asked about.
        if (!asked && found.rows == wait.alreadySentRows) {
            if (wait.skipAlreadySent) m_session.skipAlreadySent(found);
        } else if (!asked && !passAlreadySentGuard()) {
            return cancelled();
        }
    }
    startMailing(wait.sentCopies);
}

bool TmainForm::recoverBeforeSending() {
    // A mailing another run of the program left in a journal goes into the log before the log is
    // asked who was mailed already, or the rows it sent would be sent again.
    std::vector<log::JournalRecovery> recovered;
    try {
        recovered = m_session.recoverInterruptedMailings(m_settings.currentLogFile);
    } catch (const Error& e) {
        prompter().error("Error", e.what());
        return false;
    }
    const std::string text = log::recoveryMessage(recovered);
    if (text.empty()) return true;
    if (!log::rowsLeftOutOfLog(recovered)) {
        if (log::recoveryFailed(recovered))
            prompter().error("Error", text);
        else
            prompter().information("", text);
        return true;
    }
    if (testdxBarButton->isChecked()) {
        prompter().error("Error", text);
        return true;
    }
    return prompter().ask("", MessageIcon::Error,
                          text + "\n\rRows that mailing sent may be mailed again. Do you want to continue?");
}

bool TmainForm::passAlreadySentGuard() {
    m_session.skipAlreadySent({});
    m_guardRows.clear();
    m_guardSkipped = false;
    if (testdxBarButton->isChecked() || m_settings.alreadySentDays <= 0) return true;
    session::AlreadySent found;
    try {
        found = m_session.findAlreadySent(m_settings.currentLogFile,
                                          m_context.now ? m_context.now() : log::localDateTimeNow());
    } catch (const Error& e) {
        return prompter().ask("", MessageIcon::Question,
                              std::string("The log cannot be searched for rows mailed already: ") + e.what() +
                                  "\n\rDo you want to continue?");
    }
    if (found.empty()) return true;
    m_guardRows = found.rows;
    const merge::UserMessage question = m_session.alreadySentQuestion(found);
    const MessageAnswer answer =
        prompter().show(question.caption, MessageIcon::Question, question.text, MessageButtons::SkipSendAllCancel);
    switch (answer) {
    case MessageAnswer::Skip:
        m_session.skipAlreadySent(found);
        m_guardSkipped = true;
        return true;
    case MessageAnswer::SendAll:
        return true;
    default:
        return false;
    }
}

bool TmainForm::passSendCheck(const session::SendCheck& check) {
    const merge::UserMessage& m = check.message;
    switch (check.kind) {
    case session::SendCheckKind::Refusal:
        prompter().error(m.caption, m.text);
        return false;
    case session::SendCheckKind::PasswordNeeded:
        // No password comes with the window's run, and a store that fails is passed over in silence.
        return m_session.signIn().supplyPassword({.given = {},
                                                  .ask =
                                                      [this](const merge::UserMessage& prompt) {
                                                          return prompter().askPassword(prompt.caption, prompt.text);
                                                      },
                                                  .storeFailed = {}});
    case session::SendCheckKind::SignInNeeded:
        return signInForSending();
    case session::SendCheckKind::LogFolderRefusal:
        prompter().error(m.caption, m.text);
        break;
    default:
        if (prompter().ask(m.caption, m.icon == merge::MessageIcon::Error ? MessageIcon::Error : MessageIcon::Question,
                           m.text))
            return true;
        break;
    }
    // What the user is to correct before sending again.
    switch (check.kind) {
    case session::SendCheckKind::SenderQuestion:
        mainPageControl->setCurrentWidget(emailTabSheet);
        if (m_windows.configureLEForm) {
            m_windows.configureLEForm->placeCentred();
            m_windows.configureLEForm->exec();
        }
        break;
    case session::SendCheckKind::LogFileQuestion:
    case session::SendCheckKind::LogFolderRefusal:
        if (m_windows.optionsForm) {
            m_windows.optionsForm->showLogTab();
            m_windows.optionsForm->exec();
        }
        break;
    default:
        break;
    }
    return false;
}

bool TmainForm::signInForSending() {
    const BrowserSignIn::OpenBrowser openBrowser = [this](const QUrl& url) {
        if (m_context.openBrowser)
            m_context.openBrowser(url.toString(QUrl::FullyEncoded).toStdString());
        else
            BrowserSignIn::openSystemBrowser(url);
    };
    try {
        return m_session.signIn().supplySignIn({
            .signIn = [&](const send::OAuthLogin& login) -> std::optional<send::TokenReply> {
                const merge::UserMessage prompt = m_session.signIn().signInPrompt();
                if (!prompter().ask(prompt.caption, MessageIcon::Question, prompt.text)) return std::nullopt;
                return BrowserSignIn::run(login, openBrowser, this);
            },
            // Signed in all the same: the mailing goes on, and the next start asks again.
            .storeFailed = [this](const std::string& reason) { prompter().information("Sign in", reason); },
        });
    } catch (const Error& e) {
        prompter().error("Error", e.what());
        return false;
    }
}

void TmainForm::startMailing(std::optional<SentCopyChoice> decided) {
    if (!decided) {
        SentCopyStart found =
            sentCopyStart(m_settings, m_job, m_context.secretStore, prompter(), !testdxBarButton->isChecked());
        if (!found.go) return;
        decided = SentCopyChoice{std::move(found.account)};
    }
    const SentCopyChoice& sentCopies = *decided;
    emailControlToolBar->setVisible(true);
    m_busyCursor.emplace();
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressBar->setFormat(QStringLiteral("%p%"));
    progressBar->setVisible(true);
    // A mailing that never started leaves no progress behind it.
    const auto refused = [this](const std::string& text) {
        m_busyCursor.reset();
        progressBar->setVisible(false);
        prompter().error("Error", text);
    };

    try {
        m_session.beginLogRecord(m_settings.currentLogFile, templateText());
    } catch (const Error& e) {
        refused(e.what());
        return;
    }
    // The pumps of an earlier mailing refer to its driver: they go first.
    m_pumps.join();
    m_driver = std::make_unique<session::MailingDriver>(m_session, m_pumps, mailingView(), send::bodyWrapWidth);
    m_driver->useClock(m_context.now);
    if (sentCopies.account) m_driver->keepSentCopies(*sentCopies.account);
    m_holdText.clear();
    try {
        m_driver->countDailyLimitFrom(m_settings.currentLogFile);
    } catch (const Error& e) {
        refused(std::string("The daily limit cannot be counted from the log:\n\r") + e.what());
        return;
    }
    try {
        // Outcomes come back on the engine's threads; the window records them on its own.
        m_driver->start([form = this] {
            QMetaObject::invokeMethod(
                form, [form] { form->collectOutcomes(); }, Qt::QueuedConnection);
        });
    } catch (const send::SessionRefused& e) {
        // The session has dropped a refused sign-in, so the next Send signs in afresh.
        if (e.loginRefused() && m_session.signIn().oauthLogin())
            refused(std::string(e.what()) + "\n\rSend again to sign in anew.");
        else
            refused(e.what());
        return;
    } catch (const Error& e) {
        refused(std::string("Unable to connect: ") + e.what());
        return;
    }

    PauseEmaildxBarButton->setEnabled(true);
    stopEmaildxBarButton->setEnabled(true);
    SendDXBarButton->setEnabled(false);
    sendAtButton->setEnabled(false);
    m_driver->resume();
}

session::MailingView TmainForm::mailingView() {
    session::MailingView view;
    view.templateText = [this] { return templateText(); };
    view.testMode = [this] { return testdxBarButton->isChecked(); };
    view.rowChosen = [this](int row) {
        showRateWait(false);
        // Scrolling repaints the whole grid; a screen shows a few dozen frames a second, so
        // the grid scrolls to the row being sent at most every 40 ms (and at the last row);
        // Pause, Stop and the completion catch up with the row.
        const bool scroll =
            !m_lastScroll.isValid() || m_lastScroll.elapsed() >= 40 || row + 1 >= m_job.mailingGrid.rowCount();
        if (scroll) m_lastScroll.start();
        setCurrentRow(row, scroll);
        mark(true);
    };
    view.rowHandedOver = [this](int row, const std::string& message) {
        showGeneratedMessage(message);
        showRowSubject(row);
        emit rowHandled(row);
    };
    view.outcomesRecorded = [this] {
        // Rows done with, failed and left out as well as sent: the bar reaches its end with the mailing.
        if (const send::MailingRun* run = m_session.run(); run && m_job.rowTotal > 0) {
            const std::size_t done =
                static_cast<std::size_t>(std::max(0, m_job.sentCount)) + run->failures().size() + run->skips().size();
            progressBar->setValue(static_cast<int>(std::min<std::size_t>(100, done * 100 / m_job.rowTotal)));
        }
    };
    view.lastRowHandedOver = [this] {
        PauseEmaildxBarButton->setEnabled(false);
        stopEmaildxBarButton->setEnabled(false);
        runEmaildxBarButton->setEnabled(false);
    };
    view.completed = [this](bool) {
        mailingCompleted();
        tellSentCopies(prompter(), m_driver ? m_driver->sentCopyReport() : std::nullopt);
    };
    // Copies in Sent: a mailbox that cannot be used is said once, and the copies the end waits for
    // are counted in the progress bar.
    view.sentCopyProblem = [this](const std::string& problem) {
        prompter().information(sentCopyCaption, problem + "\n\rThe mailing goes on without copies in Sent.");
    };
    view.sentCopiesLeft = [this](int left) {
        m_holdText = left > 0 ? QStringLiteral("copying to Sent: %1 left").arg(left) : QString();
        updateProgressFormat();
    };
    view.held = [this](const session::MailingHold& hold) {
        m_holdText = QString::fromStdString(session::describeHold(hold));
        updateProgressFormat();
    };
    // The window waits for the limit by itself: the progress says until when.
    view.dailyLimitReached = [](double) { return true; };
    // The server's limit is not the user's own setting: the user decides whether to wait a day.
    view.serverLimitReached = [this](const std::string& reply, double continuesAt) {
        return prompter().ask("", MessageIcon::Question,
                              "The server's daily sending limit is reached:\n\r" + reply + "\n\rWait until " +
                                  log::isoDateText(continuesAt) + " " + session::clockText(continuesAt) +
                                  " and go on? No stops the mailing; the rest is logged as not sent.");
    };
    return view;
}

void TmainForm::collectOutcomes() {
    if (m_driver) m_driver->collect();
}

void TmainForm::showRateWait(bool waiting) {
    if (waiting == m_rateWaitShown) return;
    m_rateWaitShown = waiting;
    updateProgressFormat();
}

void TmainForm::updateProgressFormat() {
    QStringList notes;
    if (m_rateWaitShown) notes << QStringLiteral("waiting: messages per minute");
    if (!m_holdText.isEmpty()) notes << m_holdText;
    progressBar->setFormat(notes.isEmpty() ? QStringLiteral("%p%")
                                           : QStringLiteral("%p% (") + notes.join(QStringLiteral("; ")) + ')');
}

void TmainForm::scrollToCurrentRow() {
    const QModelIndex current = ProfGrid->currentIndex();
    if (current.isValid()) ProfGrid->scrollTo(current);
}

void TmainForm::PauseEmaildxBarButtonClick() {
    if (m_driver) m_driver->pause();
    showRateWait(false);
    PauseEmaildxBarButton->setEnabled(false);
    stopEmaildxBarButton->setEnabled(true);
    runEmaildxBarButton->setEnabled(true);
    // Steps scroll the grid only now and then; a paused grid shows the row it stopped at.
    scrollToCurrentRow();
}

void TmainForm::runEmaildxBarButtonClick() {
    if (!m_session.mailingInProgress() || !m_driver) return;
    PauseEmaildxBarButton->setEnabled(true);
    stopEmaildxBarButton->setEnabled(true);
    runEmaildxBarButton->setEnabled(false);
    m_driver->resume();
}

void TmainForm::stopEmaildxBarButtonClick() {
    if (m_startWait) {
        // The start time must not pass unnoticed while the question is open.
        m_startTimer->stop();
        if (!prompter().ask("", MessageIcon::Question, "Stop sending emails?")) {
            if (m_startWait) {
                m_startTimer->start();
                startTimeTick();
            }
            return;
        }
        if (!m_startWait) return;
        endStartWait();
        progressBar->setVisible(false);
        stopEmaildxBarButton->setEnabled(false);
        setSendEnabled(m_sendAllowed);
        return;
    }
    // The question's box serves the pump's steps: the mailing is held while it is open, as by
    // Pause, or rows would go on being sent that the user is about to stop.
    const bool wasRunning = m_session.mailingInProgress() && !m_job.stopFlag;
    if (m_driver) m_driver->pause();
    if (m_session.mailingInProgress()) scrollToCurrentRow();
    if (!prompter().ask("", MessageIcon::Question, "Stop sending emails?")) {
        // The window may have been closed meanwhile, which ends the mailing.
        if (wasRunning && m_session.mailingInProgress() && m_driver) m_driver->resume();
        return;
    }
    // The mailing may have completed before Stop: it completes once.
    PauseEmaildxBarButton->setEnabled(false);
    stopEmaildxBarButton->setEnabled(false);
    runEmaildxBarButton->setEnabled(false);
    if (!m_session.mailingInProgress() || !m_driver) return;
    // The rows already handed over are on their way; the mailing ends with their outcomes.
    showRateWait(false);
    m_driver->stop();
}

void TmainForm::completeMailing() {
    // Closing the window ends a mailing with rows still on their way: the driver waits for
    // them, so the log says what became of them.
    if (m_driver) m_driver->complete();
}

bool TmainForm::waitForRowsOnTheirWay() {
    // A server that answers at once needs no box.
    QElapsedTimer moment;
    moment.start();
    while (m_driver->running() && moment.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!m_driver->running()) return true;

    QDialog box(this);
    box.setObjectName(QStringLiteral("closeWaitDialog"));
    box.setWindowTitle(QStringLiteral("Quillory"));
    auto* label = new QLabel(&box);
    label->setObjectName(QStringLiteral("closeWaitLabel"));
    auto* closeNow = new QPushButton(QStringLiteral("Close now"), &box);
    closeNow->setObjectName(QStringLiteral("closeNowButton"));
    auto* layout = new QVBoxLayout(&box);
    layout->addWidget(label);
    layout->addWidget(closeNow, 0, Qt::AlignRight);
    connect(closeNow, &QPushButton::clicked, &box, &QDialog::reject);
    const auto update = [this, &box, label] {
        if (!m_driver->running()) {
            box.accept();
            return;
        }
        const int n = m_session.run() ? m_session.run()->rowsInFlight() : 0;
        // The rows are done with; the copies in Sent are what the end waits for.
        if (const int copies = m_driver->sentCopiesLeft(); n == 0 && copies > 0) {
            label->setText(QStringLiteral("Putting copies in Sent: %1 left...").arg(copies));
            return;
        }
        label->setText(QStringLiteral("Waiting for the server to answer %1 %2...")
                           .arg(n)
                           .arg(n == 1 ? QStringLiteral("message") : QStringLiteral("messages")));
    };
    QTimer poll;
    connect(&poll, &QTimer::timeout, &box, update);
    poll.start(100);
    update();
    if (!m_driver->running()) return true;
    return box.exec() == QDialog::Accepted || !m_driver->running();
}

void TmainForm::mailingCompleted() {
    m_holdText.clear();
    showRateWait(false);
    // The bar stays to say how the mailing ended, until the next Send: its share of the rows
    // done with and what became of them.
    const auto count = [this](std::uint8_t status) {
        return static_cast<int>(std::count(m_job.resultList.begin(), m_job.resultList.end(), status));
    };
    const int sent = count(merge::statusSent), failed = count(merge::statusFailed);
    const int notSent = std::max(0, m_job.rowTotal - sent - failed);
    progressBar->setValue(m_job.rowTotal > 0 ? static_cast<int>(std::min<std::size_t>(100, m_job.resultList.size() *
                                                                                               100 / m_job.rowTotal))
                                             : 100);
    QString counts = QStringLiteral("%1 sent").arg(sent);
    if (failed > 0) counts += QStringLiteral(", %1 failed").arg(failed);
    if (notSent > 0) counts += QStringLiteral(", %1 not sent").arg(notSent);
    progressBar->setFormat(QStringLiteral("%p% (") + counts + QStringLiteral(")"));
    SendDXBarButton->setEnabled(m_sendAllowed);
    sendAtButton->setEnabled(m_sendAllowed);
    scrollToCurrentRow();
    if (!m_job.failedList.empty() && m_windows.failedForm) {
        std::vector<TfailedForm::FailedRow> failed;
        if (const send::MailingRun* run = m_session.run()) {
            std::vector<send::RowFailure> byRow = run->failures();
            std::stable_sort(byRow.begin(), byRow.end(), [](const send::RowFailure& a, const send::RowFailure& b) {
                return a.resultIndex < b.resultIndex;
            });
            for (const send::RowFailure& f : byRow)
                failed.push_back({f.address, f.reason});
        }
        if (failed.size() != m_job.failedList.size()) {
            failed.clear();
            for (const std::string& address : m_job.failedList)
                failed.push_back({address, {}});
        }
        m_windows.failedForm->showFailed(failed);
    }
    m_busyCursor.reset();
    if (const send::MailingRun* run = m_session.run()) {
        // One box for everything the failed list does not show.
        std::string told = session::JobSession::unknownSummary(run->unknownOutcomes());
        if (!run->skips().empty()) {
            if (!told.empty()) told += "\n\r\n\r";
            told += session::JobSession::skipSummary(run->skips());
        }
        if (!told.empty()) prompter().information("", told);
    }
    checkBouncesAfterMailing(this, m_session, m_context, progressBar, !testdxBarButton->isChecked());
}

} // namespace quillory::ui
