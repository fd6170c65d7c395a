// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's "Send a test to me...": the test message of session/test_message.h, sent with
// the job's login and read back with the mailbox's, shown in TselfTestForm.

#include "mailbox/test_copy_watch.h"
#include "merge/mailing_grid.h"
#include "send/mailing_run.h"
#include "session/mailbox_login.h"
#include "session/test_message.h"
#include "text/error.h"
#include "ui/browser_sign_in.h"
#include "ui/busy_cursor.h"
#include "ui/main_form.h"
#include "ui/self_test_form.h"

#include <QAction>

#include <chrono>
#include <thread>

namespace quillory::ui {

namespace {

constexpr const char* selfTestCaption = "Send a test to me";
// Bound on the read-back loop: once 120 s have passed without finding the copy, the run ends with
// no report.
constexpr std::chrono::seconds waitForCopy{120};
// As often as the command-line tool looks.
constexpr std::chrono::seconds lookEvery{2};

// Truncates toward zero, so 2.9 s reads "2 s".
std::string seconds(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// Joins names in prose form, e.g. {"INBOX", "Junk", "Spam"} gives "INBOX, Junk and Spam", a single
// name stands alone and no names give an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return out;
}

// The report's plain words, up to the first empty line, and the rest.
TselfTestForm::Report splitReport(const std::string& text) {
    // Only the first blank line splits, so "A\n\nB\n\nC" gives "A" and "B\n\nC"; text without one
    // is all plain words with an empty rest.
    const std::size_t gap = text.find("\n\n");
    if (gap == std::string::npos) return {text, {}};
    return {text.substr(0, gap), text.substr(gap + 2)};
}

} // namespace

QAction* TmainForm::createSelfTestCommand() {
    auto* action = new QAction(QStringLiteral("Send a &test to me..."), this);
    action->setObjectName(QStringLiteral("selfTestButton"));
    action->setStatusTip(QStringLiteral("Send one row's message to yourself and tell what the receiving server made "
                                        "of it (DKIM, SPF, DMARC, one-click unsubscribe, TLS, spam marks)"));
    connect(action, &QAction::triggered, this, &TmainForm::sendTestToMeClick);
    return action;
}

// Refused while a mailing runs or waits for its start time. Otherwise the template is checked
// first, then a mailbox login must be set up. The Prepare closure is handed to the form, and the
// login is told about the outcome only after the dialog closes.
void TmainForm::sendTestToMeClick() {
    if (m_session.mailingInProgress() || m_startWait) {
        prompter().information(selfTestCaption, "A mailing is under way: send the test when it has ended.");
        return;
    }
    const std::string templ = templateText();
    // A refusal stops here, while the warnings travel on into the Prepare closure and are passed
    // to the judging of the copy.
    const session::TestMessageChecks checks = session::testMessageChecks(m_session, templ);
    if (checks.refusal) {
        prompter().error(selfTestCaption, *checks.refusal);
        return;
    }
    // The job's sign-in also serves the mailbox where it is the same account.
    auto login = std::make_shared<session::MailboxLogin>(m_settings, m_job, m_context.secretStore);
    if (!login->isSet() || login->account().user.empty()) {
        prompter().information(selfTestCaption,
                               "No mailbox is set up: the test message is read back from the IMAP account of "
                               "Options, Mailbox.");
        return;
    }
    // Hands the login the session's token source before the dialog opens.
    login->useSignIn(m_session.signIn().tokenSource());

    // The mailbox refused its password: the login hears of it on this thread, once the dialog is done.
    auto imapRefused = std::make_shared<std::atomic<bool>>(false);
    // The form calls this for the chosen row and address. It returns nullopt, and so sends
    // nothing, when the SMTP sign-in or password is declined or the mailbox account cannot be made
    // ready.
    const TselfTestForm::Prepare prepare = [this, templ, login, imapRefused, warnings = checks.warnings](
                                               int row, const std::string& to) -> std::optional<TselfTestForm::Run> {
        // The SMTP login first, as Send asks for it.
        if (m_session.signIn().oauthLogin()) {
            if (!m_session.signIn().signedIn() && !signInForSending()) return std::nullopt;
        } else if (m_session.signIn().passwordNeeded() &&
                   !passSendCheck({session::SendCheckKind::PasswordNeeded, m_session.signIn().passwordPrompt(), {}})) {
            return std::nullopt;
        }
        const session::MailboxLoginSources sources = mailboxLoginSources(m_context, selfTestCaption, this);
        std::optional<mailbox::ImapAccount> account;
        {
            BusyCursor busy; // a sign-in's token may take a request to the provider
            // May ask for the mailbox password through the sources built just above.
            account = login->ready(sources);
        }
        if (!account) return std::nullopt;
        // Composed here and captured by value, so the Run uses the same message ID that it later
        // looks for.
        const session::TestMessage message =
            session::composeTestMessage(m_session, templ, row, to, send::bodyWrapWidth);
        // The Run reports progress through say and polls cancelled. It returns a report only when
        // the copy is found.
        return [this, message, account = *account, warnings,
                imapRefused](const TselfTestForm::Say& say,
                             const std::atomic<bool>& cancelled) -> std::optional<TselfTestForm::Report> {
            say("Looking at the mailbox " + account.user + " at " + account.host + "...");
            mailbox::TestCopyWatch watch(account);
            try {
                // Done before sending, so a refused mailbox login fails the run before any message
                // goes out.
                watch.mark();
            } catch (const mailbox::LoginRefused&) {
                *imapRefused = true; // told to the login once the dialog is closed
                // Rethrown so the form still sees the error; the flag only remembers it for
                // afterwards.
                throw;
            }
            const std::string folders = joined(watch.folders());
            // The last point at which Cancel leaves nothing sent.
            if (cancelled) {
                say("Cancelled: nothing was sent.");
                return std::nullopt;
            }
            say("Sending row " + std::to_string(message.row) + " to " + message.to + "...");
            session::sendTestMessage(m_session, message);
            const auto start = std::chrono::steady_clock::now();
            for (;;) {
                if (std::optional<mailbox::FoundCopy> found = watch.look(message.messageId)) {
                    const session::TestOutcome outcome =
                        session::judgeTestCopy(message, found->folder, found->junk, found->header, warnings);
                    say("Arrived in " + found->folder + " after " + seconds(std::chrono::steady_clock::now() - start) +
                        ".");
                    return splitReport(session::testOutcomeText(message, outcome));
                }
                // Measured from the send, e.g. a look at 119 s keeps waiting and one at 121 s
                // gives up.
                const auto waited = std::chrono::steady_clock::now() - start;
                if (waited >= waitForCopy) {
                    say("The test message did not arrive in " + folders + " within " + seconds(waitForCopy) +
                        ": it may be late, held by a filter, or filed in another folder.");
                    return std::nullopt;
                }
                say("Sent as " + message.messageId + ". Waiting for it in " + folders + ": " + seconds(waited) +
                    " of " + seconds(waitForCopy) + ".");
                // The two-second pause is slept in 50 ms slices, so Cancel is noticed within about
                // 50 ms rather than after the full interval.
                const auto next = std::chrono::steady_clock::now() + lookEvery;
                while (std::chrono::steady_clock::now() < next) {
                    if (cancelled) {
                        say("Cancelled: the test message went out but is no longer waited for.");
                        return std::nullopt;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
        };
    };
    // The form gets the starting row, the number of data rows, the default address and the Prepare
    // closure.
    TselfTestForm form(this, session::testMessageRow(m_session, m_job.selectedRow),
                       merge::dataRowCount(m_job.mailingGrid), session::defaultTestAddress(m_session), prepare);
    form.exec();
    // Reported only after exec returns, followed by settle, which runs whether or not the mailbox
    // refused.
    if (*imapRefused) login->refused();
    login->settle();
}

} // namespace quillory::ui
