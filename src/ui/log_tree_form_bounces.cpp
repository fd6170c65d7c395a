// SPDX-License-Identifier: GPL-3.0-or-later
// The log browser's "Check for bounces": the user's inbox read over IMAP, the bounced rows of
// the open log marked failed, and the addresses that bounced for good offered for the
// do-not-mail list.

#include "ui/log_tree_form.h"

#include "log/file_lock.h"
#include "mailbox/bounce_log.h"
#include "mailbox/imap_source.h"
#include "merge/user_message.h"
#include "send/do_not_mail.h"
#include "session/mailbox_login.h"
#include "text/error.h"
#include "text/file_io.h"
#include "ui/browser_sign_in.h"
#include "ui/busy_cursor.h"
#include "ui/paste_target.h"

#include <QAction>
#include <QEventLoop>

#include <thread>

namespace quillory::ui {

namespace {

constexpr const char* bouncesCaption = "Check for bounces";

std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What the check found, in the words of the message that follows it.
std::string summaryOf(const mailbox::CheckOutcome& out) {
    std::string text = counted(static_cast<std::size_t>(out.reports), "bounce", "bounces") +
                       " read: " + counted(out.marked.size(), "row", "rows") + " marked failed";
    if (!out.unmatched.empty()) text += ", " + std::to_string(out.unmatched.size()) + " not in this log";
    text += ".";
    for (const mailbox::BounceMark& m : out.marked)
        text += "\n" + m.address + ": " + mailbox::bounceReason(m);
    if (out.replayed > 0)
        text += "\n" + counted(static_cast<std::size_t>(out.replayed), "row", "rows") +
                " of a check that was interrupted marked too.";
    for (const auto& [address, count] : out.softOffered)
        text +=
            "\n" + address + " bounced " + std::to_string(count) + " times for now (a full mailbox, a server down).";
    return text;
}

} // namespace

void TlogTreeForm::checkBouncesClick() {
    if (!m_browser.reader().isOpen()) return;
    const std::string logPath = m_browser.reader().path();
    session::MailboxLogin login(m_settings, m_pasteTarget.pasteJob(), m_context.secretStore);
    if (!login.isSet() || login.account().user.empty()) {
        m_context.prompter->information(bouncesCaption,
                                        "No mailbox is set up: the IMAP server and user name that bounces come back to "
                                        "(Options, Mailbox).");
        return;
    }
    // The job's OAuth2 sign-in is made anew here when it does not let Quillory read the inbox.
    const session::MailboxLoginSources sources = mailboxLoginSources(m_context, bouncesCaption, this);
    std::optional<mailbox::ImapAccount> ready;
    try {
        ready = login.ready(sources);
    } catch (const Error& e) {
        showError(e.what());
        return;
    }
    if (!ready) return;
    mailbox::ImapAccount account = *ready;
    if (const std::string problem = mailbox::imapAccountProblem(account); !problem.empty()) {
        showError(problem);
        return;
    }
    mailbox::CheckOptions options;
    options.now = m_context.now ? m_context.now() : log::localDateTimeNow();

    // The check marks rows in the log: the window lets go of it meanwhile, and the mailbox is
    // read on a thread of its own so that the window keeps drawing while the server answers.
    // Work of the browser's own on the log ends first.
    cancelTreeWork();
    clearFocusedNode();
    clearPreview();
    m_model->beginTreeChange();
    m_browser.closeLog();
    m_model->endTreeChange();
    afterTreeChange();
    m_writer.setLogHeldHere({}, {});
    std::optional<mailbox::CheckOutcome> outcome;
    std::string failure;
    bool loginRefused = false;
    {
        BusyCursor busy;
        setEnabled(false);
        QEventLoop wait;
        std::thread worker([&] {
            try {
                mailbox::ImapSource source(account);
                outcome = mailbox::checkBounces(logPath, source, options);
            } catch (const mailbox::LoginRefused& e) {
                failure = e.what();
                loginRefused = true;
            } catch (const std::exception& e) {
                failure = e.what();
            }
            QMetaObject::invokeMethod(&wait, &QEventLoop::quit, Qt::QueuedConnection);
        });
        wait.exec();
        worker.join();
        setEnabled(true);
    }
    try {
        openLog(logPath);
    } catch (const Error& e) {
        showError(e.what());
    }
    if (loginRefused) login.refused();
    login.settle();
    if (!outcome) {
        showError(failure);
        return;
    }
    m_context.prompter->information(bouncesCaption, summaryOf(*outcome));

    // Addresses that bounced for good are offered for the do-not-mail list.
    std::vector<std::string> hard;
    for (const mailbox::BounceMark& m : outcome->marked)
        if (m.hard() && std::find(hard.begin(), hard.end(), m.address) == hard.end()) hard.push_back(m.address);
    if (hard.empty()) return;
    std::string question =
        "Add the " + counted(hard.size(), "address", "addresses") + " that bounced for good to the do-not-mail list?";
    for (const std::string& a : hard)
        question += "\n" + a;
    if (m_context.prompter->show(bouncesCaption, MessageIcon::Question, question, MessageButtons::YesNo) !=
        MessageAnswer::Yes)
        return;
    if (!doNotMailListChosen()) return;
    try {
        const int added = send::addToDoNotMailList(m_settings.doNotMailFile, hard);
        m_context.prompter->information(
            bouncesCaption, counted(static_cast<std::size_t>(added), "address was", "addresses were") +
                                " added to the do-not-mail list:" + merge::pathBreak + m_settings.doNotMailFile);
    } catch (const Error& e) {
        showError(e.what());
    }
}

} // namespace quillory::ui
