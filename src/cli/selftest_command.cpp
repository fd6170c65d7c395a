// SPDX-License-Identifier: GPL-3.0-or-later
// quillory-cli selftest: one row of the job sent live to the user's own address, read back from
// the mailbox over IMAP, and what its header says about the way it came (session/test_message.h).

#include "app/settings.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/mailbox_options.h"
#include "mailbox/test_copy_watch.h"
#include "merge/mailing_grid.h"
#include "send/smtp_client.h"
#include "session/job_session.h"
#include "session/test_message.h"
#include "text/code_page.h"
#include "text/error.h"
#include "text/file_io.h"

#include <charconv>
#include <chrono>
#include <thread>

namespace quillory::cli {

namespace {

constexpr const char* programName = "quillory-cli";
// Seconds to wait for the copy when --wait is not given.
constexpr int defaultWaitSeconds = 120;
// How often the mailbox is looked at: soon enough to be told at once, rare enough for a provider
// that counts the commands of a connection.
constexpr std::chrono::seconds lookEvery{2};

std::string jsonBool(bool value) {
    return value ? "true" : "false";
}

// HopTls::Unknown, and any value the switch does not name, ends as "unknown".
std::string tlsWord(mailbox::HopTls tls) {
    switch (tls) {
    case mailbox::HopTls::Yes:
        return "yes";
    case mailbox::HopTls::No:
        return "no";
    case mailbox::HopTls::Local:
        return "local";
    case mailbox::HopTls::Unknown:
        break;
    }
    return "unknown";
}

// The whole outcome as one JSON object.
std::string outcomeJson(const session::TestMessage& m, const session::TestOutcome& o) {
    // Built by hand in a fixed key order; every text goes through jsonString, and each array puts
    // a comma before every element but the first. "arrived" is always true here: the object for a
    // copy that never came is written by selftestCommand itself.
    const mailbox::SelfTestReport& r = o.report;
    std::string out = "{\"arrived\":true,\"row\":" + std::to_string(m.row) + ",\"to\":" + jsonString(m.to) +
                      ",\"messageId\":" + jsonString(m.messageId) + ",\"folder\":" + jsonString(o.folder) +
                      ",\"junk\":" + jsonBool(o.junk) + ",\"allWell\":" + jsonBool(r.allWell) + ",\"findings\":[";
    for (std::size_t i = 0; i < r.findings.size(); ++i) {
        const mailbox::FindingWords& w = mailbox::findingWords(r.findings[i]);
        out += std::string(i ? "," : "") + "{\"key\":" + jsonString(w.key) + ",\"problem\":" + jsonBool(w.problem) +
               ",\"words\":" + jsonString(w.words) + "}";
    }
    // An empty authservId means the report holds no trusted authentication result.
    out += "],\"authservId\":" + jsonString(r.trusted ? r.trusted->authservId : std::string()) +
           ",\"fromDomain\":" + jsonString(r.fromDomain);
    out += ",\"spf\":{\"result\":" + jsonString(mailbox::verdictWord(r.spf)) +
           ",\"domain\":" + jsonString(r.spfDomain) + ",\"aligned\":" + jsonBool(r.spfAligned) + "}";
    out += ",\"dkim\":{\"result\":" + jsonString(mailbox::verdictWord(r.dkim)) +
           ",\"domain\":" + jsonString(r.dkimDomain) + ",\"aligned\":" + jsonBool(r.dkimAligned) + "}";
    out += ",\"dmarc\":{\"result\":" + jsonString(mailbox::verdictWord(r.dmarc)) + "}";
    out += ",\"signature\":";
    // "signature" is null when the report found no signature; otherwise it gives its domain,
    // selector and signed header names.
    if (r.signature) {
        out += "{\"d\":" + jsonString(r.signature->domain) + ",\"s\":" + jsonString(r.signature->selector) + ",\"h\":[";
        for (std::size_t i = 0; i < r.signature->signedHeaders.size(); ++i)
            out += std::string(i ? "," : "") + jsonString(r.signature->signedHeaders[i]);
        out += "],\"coversListUnsubscribe\":" + jsonBool(r.coversListUnsubscribe) +
               ",\"coversListUnsubscribePost\":" + jsonBool(r.coversListUnsubscribePost) + "}";
    } else {
        out += "null";
    }
    out += ",\"hops\":[";
    for (std::size_t i = 0; i < r.hops.size(); ++i) {
        const mailbox::ReceivedHop& h = r.hops[i];
        out += std::string(i ? "," : "") + "{\"from\":" + jsonString(h.from) + ",\"by\":" + jsonString(h.by) +
               ",\"with\":" + jsonString(h.with) + ",\"tls\":" + jsonString(tlsWord(h.tls)) +
               ",\"tlsVersion\":" + jsonString(h.tlsDetail) + "}";
    }
    out += "],\"spam\":{\"marked\":" + jsonBool(r.markedSpam) + ",\"fields\":[";
    for (std::size_t i = 0; i < r.spamMarks.size(); ++i)
        out += std::string(i ? "," : "") + "{\"name\":" + jsonString(r.spamMarks[i].field) +
               ",\"value\":" + jsonString(r.spamMarks[i].value) + "}";
    out += "]},\"warnings\":[";
    for (std::size_t i = 0; i < o.warnings.size(); ++i)
        out += std::string(i ? "," : "") + jsonString(o.warnings[i]);
    out += "],\"header\":[";
    for (std::size_t i = 0; i < o.header.size(); ++i)
        out += std::string(i ? "," : "") + "{\"name\":" + jsonString(o.header[i].name) +
               ",\"value\":" + jsonString(o.header[i].value) + "}";
    return out + "]}";
}

// The last two names are joined by "and", the others by commas: {"INBOX","Junk","Spam"} gives
// "INBOX, Junk and Spam", one folder gives itself, and none gives "".
std::string joinedFolders(const std::vector<std::string>& folders) {
    std::string out;
    for (std::size_t i = 0; i < folders.size(); ++i)
        out += (i == 0 ? "" : i + 1 == folders.size() ? " and " : ", ") + folders[i];
    return out;
}

} // namespace

// Loads the job and refuses at once when the test message checks do. It then opens the mailbox
// watch, composes and sends one row, and polls the mailbox until the copy arrives, the wait ends
// or Ctrl+C. Exit codes: exitRefused for a bad job, row or message, exitUnreachable for network
// errors, exitNotArrived when the wait runs out, exitOk otherwise. The check warnings are kept for
// the judgement at the end.
int selftestCommand(const ParsedArguments& args, Surroundings& s) {
    session::JobSession session([](const std::string& p) { return text::fileExists(p); });
    const std::string templateText = loadTestJob(args, s, session);
    const app::Job& job = session.job();

    const session::TestMessageChecks checks = session::testMessageChecks(session, templateText);
    if (checks.refusal) {
        s.err << programName << ": " << consoleText(*checks.refusal) << '\n';
        return exitRefused;
    }
    // The row testMessageRow picks is used unless --row names one, and a named row must be a data
    // row of the grid.
    int row = session::testMessageRow(session, -1);
    if (const auto given = args.number("--row")) {
        row = *given;
        if (!merge::isDataRow(job.mailingGrid, row)) {
            s.err << programName << ": row " << row << " is not a data row (the grid has "
                  << merge::dataRowCount(job.mailingGrid) << ")\n";
            return exitRefused;
        }
    }
    // A missing or empty --to falls back to the session's default test address.
    std::string to = args.text("--to").value_or(std::string());
    if (to.empty()) to = session::defaultTestAddress(session);

    // The mailbox first: a test that cannot be read back is not worth sending.
    std::optional<mailbox::TestCopyWatch> watch;
    try {
        // The mailbox options as bounces takes them: --no-verify and --allow-plain-login hold for the
        // mailbox as for the SMTP server.
        watch.emplace(mailboxAccount(args, s, session.settings(), job, true));
        // Marked before anything is sent, so whatever the watch notes at mark is from before the
        // test copy can have arrived.
        watch->mark();
    } catch (const NetworkError& e) {
        s.err << programName << ": " << consoleText(e.what()) << '\n';
        return exitUnreachable;
    }

    // Worked out once, while the watch is open, for the messages below.
    const std::string watched = joinedFolders(watch->folders());

    session::TestMessage message;
    try {
        // The body is wrapped at --wrap columns when given, else at send::bodyWrapWidth.
        message = session::composeTestMessage(
            session, templateText, row, to,
            static_cast<std::size_t>(args.number("--wrap").value_or(static_cast<int>(send::bodyWrapWidth))));
    } catch (const Error& e) {
        s.err << programName << ": " << consoleText(e.what()) << '\n';
        return exitRefused;
    }
    // The password is looked up only once the message is composed, right before the send that
    // needs it.
    supplyTestPassword(s, session);
    try {
        session::sendTestMessage(session, message);
    } catch (const NetworkError& e) {
        s.err << programName << ": the test message could not be sent: " << consoleText(e.what()) << '\n';
        return exitUnreachable;
    }
    s.err << programName << ": row " << row << " sent to " << consoleText(message.to) << " as "
          << consoleText(message.messageId) << "; waiting for it in " << consoleText(watched) << '\n';

    if (s.catchInterrupt) s.catchInterrupt();
    // Without --wait the look goes on for 120 s from here, not from the start of the command.
    const int waitSeconds = args.number("--wait").value_or(defaultWaitSeconds);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(waitSeconds);
    std::optional<mailbox::FoundCopy> found;
    // Looks at once, then every lookEvery, the last pause cut to the deadline. With --wait 5 the
    // looks come at about 0, 2, 4 and 5 s, plus the time each look takes. A look that finds the
    // copy ends the loop, and so does any look at or past the deadline.
    for (;;) {
        try {
            found = watch->look(message.messageId);
        } catch (const NetworkError& e) {
            // The progress line is written with a carriage return and no line end, so it is ended
            // before an error is printed.
            s.err << (s.progressBar ? "\n" : "") << programName << ": " << consoleText(e.what()) << '\n';
            return exitUnreachable;
        }
        if (found) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (s.progressBar)
            s.err << "\rwaited " << std::chrono::duration_cast<std::chrono::seconds>(now - start).count() << " of "
                  << waitSeconds << " s" << std::flush;
        // Short sleeps, so that Ctrl+C is heard at once.
        const auto next = std::min(deadline, now + lookEvery);
        while (std::chrono::steady_clock::now() < next) {
            if (s.interrupted && s.interrupted()) {
                s.err << (s.progressBar ? "\n" : "") << programName
                      << ": interrupted; the test message was sent but not looked for further\n";
                return exitInterrupted;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (s.progressBar) s.err << '\n';
    // The mailbox is closed before the outcome is printed, found or not.
    watch->close();
    if (!found) {
        s.err << programName << ": the test message did not arrive in " << consoleText(watched) << " within "
              << waitSeconds
              << " s: it may be late, held by a filter, or filed in another folder (--wait waits longer)\n";
        // The JSON for a copy that did not arrive holds only what the send itself knew.
        if (args.flag("--json"))
            s.out << "{\"arrived\":false,\"row\":" << row << ",\"to\":" << jsonString(message.to)
                  << ",\"messageId\":" << jsonString(message.messageId) << "}\n";
        return exitNotArrived;
    }
    // The check warnings gathered before the send are judged together with the copy's folder, junk
    // flag and header.
    const session::TestOutcome outcome =
        session::judgeTestCopy(message, found->folder, found->junk, found->header, checks.warnings);
    if (args.flag("--json"))
        s.out << outcomeJson(message, outcome) << '\n';
    else
        s.out << consoleText(session::testOutcomeText(message, outcome));
    s.out.flush();
    return exitOk;
}

} // namespace quillory::cli
