// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/main_form_bounces.h"

#include "log/file_lock.h"
#include "mailbox/bounce_log.h"
#include "mailbox/imap_source.h"
#include "session/mailbox_login.h"
#include "text/error.h"
#include "ui/qtext.h"

#include <QPointer>
#include <QProgressBar>
#include <QTimer>

#include <memory>
#include <thread>

namespace quillory::ui {

namespace {

// One check: waits a moment, reads the inbox on a thread of its own, and says what it found.
// Owned by the window; a window that goes first waits for the thread (the IMAP time-out bounds it).
class AfterMailingCheck final : public QObject {
public:
    AfterMailingCheck(QObject* owner, session::MailboxLogin login, std::string logPath, double now,
                      QProgressBar* progressBar)
        : QObject(owner), m_login(std::move(login)), m_logPath(std::move(logPath)), m_now(now),
          m_progressBar(progressBar), m_endText(progressBar ? progressBar->format() : QString()) {
        setObjectName(QStringLiteral("afterMailingBounceCheck"));
        QTimer::singleShot(bounceCheckDelayMs, this, [this] { start(); });
    }
    ~AfterMailingCheck() override {
        if (m_worker.joinable()) m_worker.join();
    }

private:
    void start() {
        m_worker = std::thread([this] {
            try {
                // Only the network now: the secret was found on the window's thread.
                std::optional<mailbox::ImapAccount> account = m_login.ready({});
                if (!account) throw Error("no password");
                account->timeoutSeconds = 20; // a quick look, not a wait
                mailbox::ImapSource source(*account);
                mailbox::CheckOptions options;
                options.now = m_now;
                m_outcome = mailbox::checkBounces(m_logPath, source, options);
            } catch (const mailbox::LoginRefused& e) {
                m_failure = e.what();
                m_loginRefused = true;
            } catch (const std::exception& e) {
                m_failure = e.what();
            }
            QMetaObject::invokeMethod(
                this, [this] { finish(); }, Qt::QueuedConnection);
        });
    }

    void finish() {
        m_worker.join();
        if (m_loginRefused) m_login.refused();
        m_login.settle();
        // A new mailing has its own end text by now: this one's result is no longer shown.
        if (m_progressBar && m_progressBar->format() == m_endText) {
            QString text;
            if (m_outcome) {
                const std::size_t n = m_outcome->marked.size();
                text = QStringLiteral("; %1 bounced").arg(n);
                m_progressBar->setToolTip(
                    n == 0 ? QStringLiteral("No bounce in the inbox yet; the log window's Check for bounces "
                                            "finds those that come later.")
                           : QStringLiteral("%1 %2 came back; the log marks them failed (the log window's Check "
                                            "for bounces shows why).")
                                 .arg(n)
                                 .arg(n == 1 ? QStringLiteral("row") : QStringLiteral("rows")));
            } else {
                text = QStringLiteral("; bounces not checked");
                m_progressBar->setToolTip(QStringLiteral("The inbox could not be read for bounces: ") + toQ(m_failure));
            }
            QString format = m_endText;
            const int close = format.lastIndexOf(QLatin1Char(')'));
            if (close >= 0)
                format.insert(close, text);
            else
                format += text;
            m_progressBar->setFormat(format);
        }
        deleteLater();
    }

    session::MailboxLogin m_login;
    std::string m_logPath;
    double m_now;
    QPointer<QProgressBar> m_progressBar;
    QString m_endText;
    std::thread m_worker;
    std::optional<mailbox::CheckOutcome> m_outcome;
    std::string m_failure;
    bool m_loginRefused = false;
};

} // namespace

void checkBouncesAfterMailing(QObject* owner, session::JobSession& session, const AppContext& context,
                              QProgressBar* progressBar, bool live) {
    const merge::Job& job = session.job();
    const std::string& logPath = session.settings().currentLogFile;
    if (!live || job.sentCount <= 0 || logPath.empty()) return;
    session::MailboxLogin login(session.settings(), job, context.secretStore);
    if (!login.isSet()) return;
    login.useSignIn(session.signIn().tokenSource());
    // Never a question after a mailing: only a secret already at hand is used, the SMTP password
    // of this run too where the mailbox is the same user on the same server.
    session::MailboxLoginSources atHand;
    const mailbox::ImapAccount& a = login.account();
    if (a.host == job.hostName && a.user == job.userName && !session.client().password().empty())
        atHand.given = [password = session.client().password()] { return std::optional(password); };
    if (!login.secretAtHand(atHand)) return;
    new AfterMailingCheck(owner, std::move(login), logPath, context.now ? context.now() : log::localDateTimeNow(),
                          progressBar);
}

} // namespace quillory::ui
