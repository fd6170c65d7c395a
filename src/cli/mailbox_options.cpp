// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/mailbox_options.h"

#include "session/mailbox_login.h"
#include "text/error.h"

namespace quillory::cli {

namespace {

// Edits go through the reference `a` into the login's own account, so every option applied here is
// what login.ready() later sees; nothing is copied until the ready account is returned.
mailbox::ImapAccount readyAccount(session::MailboxLogin& login, const ParsedArguments& args, Surroundings& s,
                                  const app::Settings& settings, bool tlsOptionsAreTheMailbox) {
    mailbox::ImapAccount& a = login.account();
    if (const auto host = args.text("--imap-host")) a.host = *host;
    if (const auto word = args.text("--imap-security")) a.security = *mailbox::imapSecurityFromWord(*word);
    // A server named on the command line takes its security's usual port unless one is given.
    a.port =
        args.number("--imap-port")
            .value_or(args.text("--imap-host") || args.text("--imap-security") ? mailbox::defaultImapPort(a.security)
                                                                               : settings.imapPort);
    if (const auto user = args.text("--imap-user")) a.user = *user;
    // In send these two flags belong to the SMTP server, so the mailbox keeps the settings file's
    // values for them.
    if (tlsOptionsAreTheMailbox) {
        if (args.flag("--no-verify")) a.verifyCertificate = false;
        if (args.flag("--allow-plain-login")) a.allowPlainLogin = true;
    }
    // These checks run after the overrides, so a host or user from either the account or the
    // options satisfies them.
    if (a.host.empty())
        throw Error("no IMAP server: give --imap-host, or set the Mailbox account in the window's Options");
    if (a.user.empty()) throw Error("no IMAP user: give --imap-user");
    session::MailboxLoginSources sources;
    sources.given = s.environmentImapPassword;
    // A prompt is offered only when the surroundings can ask. The lambda holds `s` and `a` by
    // reference, which stays valid because it is used only inside login.ready() below.
    if (s.askPassword)
        sources.ask = [&s, &a](const std::string&) {
            return s.askPassword("IMAP password for " + a.user + " at " + a.host + ": ");
        };
    std::optional<mailbox::ImapAccount> ready = login.ready(sources);
    // ready() gives nullopt when no source yields a password.
    if (!ready) throw Error("no IMAP password for " + a.user + ": set QUILLORY_IMAP_PASSWORD or run on a terminal");
    return *ready;
}

} // namespace

mailbox::ImapAccount mailboxAccount(const ParsedArguments& args, Surroundings& s, const app::Settings& settings,
                                    const merge::Job& job, bool tlsOptionsAreTheMailbox) {
    session::MailboxLogin login(settings, job, s.secretStore);
    return readyAccount(login, args, s, settings, tlsOptionsAreTheMailbox);
}

std::optional<mailbox::ImapAccount> sentCopyAccount(const ParsedArguments& args, Surroundings& s,
                                                    const app::Settings& settings, const merge::Job& job, bool live) {
    // A test run hands nothing over, so there is nothing to copy and no password to ask for.
    if (!args.flag("--sent-copy") || !live) return std::nullopt;
    try {
        // Passing false keeps --no-verify and --allow-plain-login for SMTP, as send uses them.
        return mailboxAccount(args, s, settings, job, false);
    } catch (const Error& e) {
        // The prefix tells the user which option's mailbox failed, for example "--sent-copy: no
        // IMAP user: give --imap-user".
        throw Error(std::string("--sent-copy: ") + e.what());
    }
}

void showSentCopies(session::MailingView& view, Surroundings& s) {
    view.sentCopyProblem = [&s](const std::string& problem) {
        // The leading newline ends any progress line still on standard error before the problem is
        // printed.
        s.err << "\nquillory-cli: " << consoleText(problem) << "; the mailing goes on without copies in Sent\n";
    };
    view.sentCopiesLeft = [&s](int left) {
        // "\r" rewrites the same line, and the trailing spaces clear digits left over when the
        // count shrinks, for example "10 left" becoming "9 left". At zero the line is ended
        // instead.
        if (left > 0)
            s.err << "\rquillory-cli: copying to Sent: " << left << " left   " << std::flush;
        else
            s.err << '\n';
    };
}

void keepSentCopies(session::MailingDriver& driver, const mailbox::ImapAccount& account, Surroundings& s) {
    driver.keepSentCopies(account, [&s](int copied) {
        // The callback does nothing unless mailingPoint is set.
        if (s.mailingPoint) s.mailingPoint("copied", copied);
    });
}

void reportSentCopies(const mailbox::SentCopyReport& report, Surroundings& s) {
    s.err << "quillory-cli: " << consoleText(mailbox::describeSentCopies(report)) << '\n';
}

} // namespace quillory::cli
