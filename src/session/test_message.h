// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A test message: one row of the job merged and sent live to the user's own address, through the
// job's server with the job's login, so that the copy that arrives shows what the receivers will
// make of the mailing (mailbox/self_test.h reads it). A test is no mailing: it goes into no log,
// is not counted by the daily limit, and neither the do-not-mail list nor the guard against
// mailing a row twice looks at it, since the only recipient is the user.

#include "mailbox/self_test.h"
#include "session/job_session.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::session {

struct TestMessage {
    int row = 0;           // the grid row merged
    std::string to;        // the one recipient
    std::string messageId; // as in the header, angle brackets included
    std::string sender;    // the envelope sender
    std::string data;      // the message as composed
    mailbox::SentMessage sent;
};

// What the send checks say before a test message. `refusal`: why it cannot go (no host, no
// sender, a field of the job that would refuse a send); `warnings`: the reports of the questions
// a mailing would ask about the job itself (the template check, unreadable attachments, ...).
// Questions about the mailing's mode or log, and the password, are not for a test.
struct TestMessageChecks {
    std::optional<std::string> refusal;
    std::vector<std::string> warnings;
    bool passwordNeeded = false; // the login has no password yet: it is to be asked for
    bool signInNeeded = false;   // the OAuth2 login has no sign-in yet
};
TestMessageChecks testMessageChecks(const JobSession& session, std::string_view templateText);

// The address a test goes to by default: the job's sender address, as MAIL FROM gives it.
std::string defaultTestAddress(const JobSession& session);

// The row a test merges by default: the one chosen in the grid when it is a data row, else the first.
int testMessageRow(const JobSession& session, int chosenRow);

// Composes the row's message as a mailing composes it (subject, Reply-To and unsubscribe filled
// in, the job's and the row's files, the body wrapped at `wrapWidth`, 0: not wrapped), addressed
// to `to` alone: the row's own address and its Cc and Bcc get nothing. Throws Error for a row that
// is no data row, a `to` that is no single address, an unreadable file.
TestMessage composeTestMessage(JobSession& session, std::string_view templateText, int row, const std::string& to,
                               std::size_t wrapWidth);

// What the copy that arrived says, with what the job's check said before it went.
struct TestOutcome {
    std::string folder;                       // where the copy was found
    bool junk = false;                        // the junk folder
    std::vector<mailbox::HeaderField> header; // as received
    mailbox::SelfTestReport report;
    std::vector<std::string> warnings; // the job's check's
};
TestOutcome judgeTestCopy(const TestMessage& message, const std::string& folder, bool junk,
                          const std::string& headerBytes, std::vector<std::string> warnings);

// The report for a person: the plain words first, then where the copy was found, the job's check,
// what a test is not counted as, and the details of the header.
std::string testOutcomeText(const TestMessage& message, const TestOutcome& outcome);

// What the report says a test is not: no mailing of the list.
inline constexpr std::string_view testMessageNotLogged =
    "The test went to this address alone. It is not recorded in the mailing log, not counted against the daily "
    "limit, and neither the do-not-mail list nor the check for rows mailed already looked at it.";

// Hands the message to the job's server (host, port, security, certificate rule, EHLO name and
// login as a mailing has them) through the session's client. Throws SessionRefused (a refused
// login is cleared as a mailing's is), NetworkError, or Error while a mailing is under way.
void sendTestMessage(JobSession& session, const TestMessage& message);

} // namespace quillory::session
