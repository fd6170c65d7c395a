// SPDX-License-Identifier: GPL-3.0-or-later
// quillory-cli bounces: the user's inbox read over IMAP, its bounces marked in the log.

#include "app/settings_file.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/mailbox_options.h"
#include "log/log_reader.h"
#include "mailbox/bounce_log.h"
#include "mailbox/imap_source.h"
#include "text/code_page.h"
#include "text/error.h"
#include "text/file_io.h"
#include "text/path_text.h"

#include <charconv>

namespace quillory::cli {

namespace {

// 24 bytes hold any long long, at most 20 characters with its sign. A failed conversion gives an
// empty text.
std::string decimal(long long value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, ec == std::errc() ? end : digits);
}

// "1 bounce", "2 bounces".
std::string counted(long long n, std::string_view one, std::string_view many) {
    // Only exactly 1 takes the singular: 0 gives "0 bounces".
    return decimal(n) + " " + std::string(n == 1 ? one : many);
}

// The account of the settings file, with what the command line gives instead.
mailbox::ImapAccount accountOf(const ParsedArguments& args, Surroundings& s) {
    app::Settings settings;
    app::Job job;
    const app::SettingsLocation where = windowSettingsLocation(s);
    const std::optional<std::string> named = args.text("--settings");
    const std::string settingsPath = named ? *named : where.settingsFile;
    // An unreadable settings file is an error only when --settings named it. The window's own file
    // may be missing, and the default-constructed settings then stand.
    if (!app::loadSettings(settingsPath, settings, job, where.logDir,
                           [](const std::string& p) { return text::fileExists(p); }) &&
        named)
        throw Error("cannot read the settings file " + settingsPath);

    return mailboxAccount(args, s, settings, job, true);
}

} // namespace

// Checks that the log exists before connecting, then runs the bounce check. It writes each mark,
// unmatched bounce and soft-bounce offer, one JSON object per line with --json and console text
// otherwise, and ends with a summary.
int bouncesCommand(const ParsedArguments& args, Surroundings& s) {
    const std::string& logPath = args.operands()[0];
    if (!text::fileExists(logPath)) throw Error("Cannot find the log " + logPath);
    mailbox::ImapSource source(accountOf(args, s));
    mailbox::CheckOptions options;
    options.now = s.now ? s.now() : log::localDateTimeNow();
    // A missing --since gives 0 days. A missing --do-not-mail gives an empty path, and the summary
    // then says nothing of additions.
    options.sinceDays = args.number("--since").value_or(0);
    options.doNotMailFile = args.text("--do-not-mail").value_or(std::string());
    mailbox::CheckOutcome out;
    // Only a NetworkError becomes the unreachable exit code here; other errors pass on to the
    // caller.
    try {
        out = mailbox::checkBounces(logPath, source, options, s.logFiles);
    } catch (const NetworkError& e) {
        s.err << "quillory-cli: " << consoleText(e.what()) << '\n';
        return exitUnreachable;
    }

    const bool asJson = args.flag("--json");
    for (const mailbox::BounceMark& m : out.marked) {
        if (asJson)
            s.out << "{\"kind\":\"marked\",\"mailing\":"
                  << jsonString(log::isoDateText(m.started) + " " + log::isoTimeText(m.started))
                  << ",\"row\":" << m.statusIndex + 1 << ",\"address\":" << jsonString(m.address)
                  << ",\"status\":" << jsonString(m.status) << ",\"hard\":" << (m.hard() ? "true" : "false")
                  << ",\"reason\":" << jsonString(mailbox::bounceReason(m)) << "}\n";
        else
            s.out << consoleText("marked failed: " + m.address + " (mailing of " + log::isoDateText(m.started) + " " +
                                 log::isoTimeText(m.started) + ", row " + decimal(m.statusIndex + 1) +
                                 "): " + mailbox::bounceReason(m))
                  << '\n';
    }
    for (const mailbox::UnmatchedBounce& u : out.unmatched) {
        if (asJson)
            s.out << "{\"kind\":\"unmatched\",\"address\":" << jsonString(u.recipient.address)
                  << ",\"status\":" << jsonString(u.recipient.status) << ",\"why\":" << jsonString(u.why) << "}\n";
        else
            s.out << consoleText("not in the log: " + u.recipient.address + " " + u.recipient.status + " (" + u.why +
                                 ")")
                  << '\n';
    }
    for (const auto& [address, count] : out.softOffered) {
        if (asJson)
            s.out << "{\"kind\":\"soft\",\"address\":" << jsonString(address) << ",\"count\":" << count << "}\n";
        else
            s.out << consoleText("bounced softly " + decimal(count) + " times: " + address +
                                 " (add it to the do-not-mail list by hand if it stays unreachable)")
                  << '\n';
    }
    const auto size = [](const auto& list) { return static_cast<long long>(list.size()); };
    // Example: 3 reports, 1 mark, no unmatched, no automatic replies and 2 delays give "3 bounces
    // read, 1 row marked failed, 0 not in the log, 0 automatic replies and 2 delay warnings passed
    // over".
    std::string summary = counted(out.reports, "bounce", "bounces") + " read, " +
                          counted(size(out.marked), "row", "rows") + " marked failed, " + decimal(size(out.unmatched)) +
                          " not in the log, " + counted(out.autoReplies, "automatic reply", "automatic replies") +
                          " and " + counted(out.delayed, "delay warning", "delay warnings") + " passed over";
    if (out.replayed > 0) summary += ", " + counted(out.replayed, "row", "rows") + " of an interrupted check marked";
    if (!options.doNotMailFile.empty())
        summary += ", " + counted(out.doNotMailAdded, "address", "addresses") + " added to the do-not-mail list";
    // With --json the summary is the last object on standard output. Otherwise it goes to standard
    // error, which leaves standard output to the per-address lines.
    if (asJson)
        s.out << "{\"kind\":\"summary\",\"bounces\":" << out.reports << ",\"marked\":" << out.marked.size()
              << ",\"unmatched\":" << out.unmatched.size() << ",\"autoReplies\":" << out.autoReplies
              << ",\"delayed\":" << out.delayed << ",\"replayed\":" << out.replayed
              << ",\"doNotMailAdded\":" << out.doNotMailAdded << "}\n";
    else
        s.err << consoleText(summary) << '\n';
    // Marks, unmatched bounces and soft offers never change the exit code.
    return exitOk;
}

} // namespace quillory::cli
