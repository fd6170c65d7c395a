// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The user's mailbox on the command line, for bounces and for send --sent-copy: the account the
// settings file describes, with what the --imap-* options give instead, and its password.

#include "app/settings.h"
#include "cli/arguments.h"
#include "cli/cli.h"
#include "mailbox/imap_account.h"
#include "mailbox/sent_copy.h"
#include "session/mailing_driver.h"

#include <optional>
#include <string>

namespace quillory::cli {

// `settings` with --imap-host, --imap-port, --imap-security and --imap-user applied, and
// --no-verify and --allow-plain-login where `tlsOptionsAreTheMailbox` (bounces: in send they are
// the SMTP server's, and the settings file's IMAP ones hold). Where the job logs in with OAuth2,
// the same account's mailbox at that provider logs in with its kept sign-in (XOAUTH2); otherwise
// the password comes from QUILLORY_IMAP_PASSWORD, the secret store or the terminal, and the job's
// SMTP user name logs in where nothing names the mailbox's user. Throws Error saying what is missing.
mailbox::ImapAccount mailboxAccount(const ParsedArguments& args, Surroundings& s, const app::Settings& settings,
                                    const merge::Job& job, bool tlsOptionsAreTheMailbox);

// send: the account the copies go to when --sent-copy asks for them on a live mailing.
std::optional<mailbox::ImapAccount> sentCopyAccount(const ParsedArguments& args, Surroundings& s,
                                                    const app::Settings& settings, const merge::Job& job, bool live);
// What the mailing says of its copies as it runs: a mailbox that cannot be used, and the copies
// the end waits for. "copied" with the count is a point of s.mailingPoint after each copy.
void showSentCopies(session::MailingView& view, Surroundings& s);
void keepSentCopies(session::MailingDriver& driver, const mailbox::ImapAccount& account, Surroundings& s);
// At the end, on standard error.
void reportSentCopies(const mailbox::SentCopyReport& report, Surroundings& s);

} // namespace quillory::cli
