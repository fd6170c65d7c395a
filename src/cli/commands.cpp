// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/commands.h"

#include "browser/log_search.h"
#include "cli/exit_codes.h"
#include "send/mailing_run.h"
#include "send/oauth.h"
#include "send/smtp_client.h"
#include "session/start_time.h"
#include "text/code_page.h"
#include "text/version.h"

#include <algorithm>

namespace quillory::cli {

namespace {

using Lines = std::vector<std::string_view>;

// Builds an option that takes no value. The designated initialisers must follow the member order
// of Option; every member not named keeps its default.
Option flag(std::string_view name, Lines help) {
    return {.name = name, .kind = ValueKind::Flag, .help = std::move(help)};
}

// Builds an option whose value is any text. `valueName` is the placeholder the help shows after
// the name, as FILE in "--grid FILE".
Option text(std::string_view name, std::string_view valueName, Lines help) {
    return {.name = name, .valueName = valueName, .kind = ValueKind::Text, .help = std::move(help)};
}

// Builds a numeric option. It carries the bounds it is declared with: for example, --port passes 1
// and 65535 and --timeout passes 1 and 3'600'000 milliseconds (one hour).
Option number(std::string_view name, std::string_view valueName, int min, int max, Lines help) {
    return {.name = name,
            .valueName = valueName,
            .kind = ValueKind::Number,
            .min = min,
            .max = max,
            .help = std::move(help)};
}

// Builds an option whose value must be one of `words`, kept as strings in the option itself. An
// empty `valueName`, as --workbook-values and --login pass, leaves the placeholder blank.
Option word(std::string_view name, std::string_view valueName, std::vector<std::string> words, Lines help) {
    return {.name = name,
            .valueName = valueName,
            .kind = ValueKind::Word,
            .words = std::move(words),
            .help = std::move(help)};
}

// The provider words in the order oauthPresets() lists them, then otherProviderWord last. With two
// presets, for example, this gives three words, the last being the word that takes its endpoints
// from --auth-url, --token-url and --device-url.
std::vector<std::string> providerWords() {
    std::vector<std::string> words;
    for (const send::OAuthPreset& p : send::oauthPresets())
        words.emplace_back(p.word);
    words.emplace_back(send::otherProviderWord);
    return words;
}

// A range entry ("last week") is a whole criterion; any other comparison takes a value.
bool isRangeEntry(const std::string& comparison) {
    // The search starts at firstRangeEntry, so captions before that index never match. The result
    // is true only when `comparison` equals a range caption exactly, as std::find compares whole
    // strings. Everything after the topic therefore depends on the comparison being spelled as the
    // caption.
    return std::find(browser::dateComparisonCaptions.begin() + browser::firstRangeEntry,
                     browser::dateComparisonCaptions.end(), comparison) != browser::dateComparisonCaptions.end();
}

// What a job is made of when there is no job file, and what every job command takes.
void declareJobOptions(std::vector<Option>& o) {
    // Appended in the order given. The help lines are string_views, so each must point at text
    // that outlives the option, here string literals.
    o.push_back(text("--grid", "FILE", {"the grid, in place of JOB.dor (with --template)"}));
    o.push_back(text("--template", "FILE", {"the template, with --grid"}));
    o.push_back(text("--subject", "TEXT", {"the subject, with --grid; its tokens are filled in from each row"}));
    // The helper takes no repeat flag, so it is set on the finished option before it is moved into
    // the list.
    Option attach = text("--attach", "FILE", {"a file every message carries, with --grid; once for each file"});
    attach.repeatable = true;
    o.push_back(std::move(attach));
    o.push_back(text("--address-column", "HEADING",
                     {"the address column, with --grid; otherwise detected as the window detects it"}));
    // The same page list is built for both names, from CodePage::choices() without the UTF-8
    // number. Each page is kept as its decimal text because a word option compares the value as
    // text, so "1250" matches and " 1250" does not. Only the first help line differs between the
    // two names.
    for (const std::string_view name : {"--grid-code-page", "--template-code-page"}) {
        std::vector<std::string> pages;
        for (const int n : text::CodePage::choices())
            if (n != text::utf8CodePageNumber) pages.push_back(std::to_string(n));
        o.push_back(word(name, "N", std::move(pages),
                         {name == "--grid-code-page" ? "the code page of a text grid that is not UTF-8 (1250 to 1258 or"
                                                     : "the code page of a template that is not UTF-8 (1250 to 1258 or",
                          "874) when the code page is UTF-8; without it the page is recognised, and",
                          "a file too short or too unlike any page to tell is refused"}));
    }

    // Its value names a heading, and the value is taken as given here; what a row's cell holds is
    // read when the job runs.
    o.push_back(text("--attachment-column", "HEADING",
                     {"the column whose cell names files for its row alone (several separated",
                      "by \";\", a relative name taken from the grid file's folder); overrides",
                      "the job file's. A row whose file is missing or unreadable fails when sent",
                      "and sends nothing; check lists every such row"}));
    // Declared as text; the cell contents, not this value, are what get checked as addresses.
    o.push_back(text("--cc-column", "HEADING",
                     {"the column whose cell adds Cc recipients to its row (several separated by",
                      "commas, as in the address column); overrides the job file's. Every address",
                      "is checked as the row's own: one that is not an address, or one on the",
                      "do-not-mail list, keeps the row from being sent"}));
    // One help line: it leans on the --cc-column entry just above for its meaning.
    o.push_back(text("--bcc-column", "HEADING",
                     {"the same for Bcc recipients: they get the message, and no message names them"}));
    // Declared once here, though it is also listed for log, mailbox and login commands by name
    // below.
    o.push_back(text("--settings", "FILE", {"read these settings instead of the window's settings file"}));
    // Read before the other arguments, which are converted into its code page (cli.cpp).
    o.push_back(text("--code-page", "N",
                     {"read and write text in this code page instead of the settings file's:",
                      "65001 (UTF-8), 1250 to 1258 or 874"}));
    // No placeholder name: the two words are the whole description of the value.
    o.push_back(word("--workbook-values", "", {"shown", "stored"},
                     {"a workbook's numbers and dates as the sheet shows them through their",
                      "formats, or as stored (settings file: OPTIONS Workbook Cells)"}));
}

void declareSendOptions(std::vector<Option>& o) {
    // A flag: with it the mailing is live, without it send runs in test mode, as send's help line
    // says.
    o.push_back(flag("--live", {"hand the messages to the server"}));
    // These four carry no help of their own; the --from-address line below describes them
    // together.
    o.push_back(text("--host", "H", {}));
    o.push_back(number("--port", "N", 1, 65535, {}));
    o.push_back(number("--timeout", "MS", 1, 3'600'000, {}));
    o.push_back(text("--from-name", "TEXT", {}));
    // The help line that covers --host, --port, --timeout and --from-name as well.
    o.push_back(
        text("--from-address", "ADDR", {"override the settings file's SMTP server, connect time-out and sender"}));
    o.push_back(text("--log", "FILE", {"append the mailing's record to FILE (default: the current log file)"}));
    // The upper bound of 1'000'000 characters is the bound of the option; 0 is within range and
    // means no wrapping.
    o.push_back(number("--wrap", "N", 0, 1'000'000,
                       {"wrap body lines at N characters, at word boundaries, sent format=flowed",
                        "so that mail programs rejoin them (default 76, 0: no wrapping)"}));
    // The bound is send::maxConnections, while the help text spells out 1 to 8, so a change to the
    // constant needs the text changed with it.
    o.push_back(number("--connections", "N", 1, send::maxConnections,
                       {"SMTP sessions used at once, 1 to 8 (settings file: SMTP Connections)"}));
    // 0 is in range and means no limit, so the lower bound must stay 0.
    o.push_back(
        number("--max-per-minute", "N", 0, 1'000'000, {"hand at most N messages a minute to the server; 0: no limit"}));
    // The bound 86400 seconds is one day. Following the help, with the default 60 the waits go 60,
    // 180, 540 seconds, each three times the one before.
    o.push_back(number("--retry-wait", "SECONDS", 0, 86400,
                       {"a row the server refuses for now (a 4xx reply, 421, a connection lost",
                        "before the message was complete) waits that many seconds and goes again,",
                        "each later wait three times as long (default 60; settings file: SMTP Retry",
                        "Wait); 0: it fails at once. While the server refuses, the waiting rows go",
                        "back one at a time and no new row goes; once it takes one, the rest follow",
                        "at the pace it took rows at before it refused. A reply that is not for now",
                        "(5xx) fails its row at once. A row whose message went out whole without an",
                        "answer may have been delivered: it never goes again and is logged as not",
                        "sent, its outcome unknown"}));
    // The bound 10080 minutes is one week. With --retry-wait 60 and the default 30 minutes, the
    // waits 60, 180, 540 and 1620 seconds stay under 30 minutes, while the next (4860 seconds, 81
    // minutes) would not, so the row fails there.
    o.push_back(number("--give-up-after", "MINUTES", 0, 10080,
                       {"a waiting row fails with the server's last reply once its next wait would",
                        "be longer than that many minutes, counted from its last refusal (default",
                        "30; settings file: SMTP Give Up After); the rows waiting then fail too, and",
                        "later refusals fail at once; 0: no row waits"}));
    // The bound is ten million messages; 0 is within range and means no limit.
    o.push_back(number("--max-per-day", "N", 0, 10'000'000,
                       {"hand at most N messages to the server in any 24 hours, counted from the",
                        "log's live mailings of the last day and this one (settings file: SMTP Max",
                        "Per Day); 0: no limit. Reaching it stops the mailing (exit code 7) and the",
                        "rows left are logged as not sent, unless --wait-for-quota"}));
    // The words are compared as given: "messages" or "recipients".
    o.push_back(word("--limits-count", "WHAT", {"messages", "recipients"},
                     {"what --max-per-minute and --max-per-day count: messages, or the recipients",
                      "(To, Cc and Bcc) of each message, as Microsoft 365 counts (settings file:",
                      "SMTP Limits Count Recipients)"}));
    // A flag; its effect is described only in its help lines, the code that waits runs elsewhere.
    o.push_back(flag("--wait-for-quota", {"at the daily limit, wait until it lets the next message go and go on.",
                                          "The same when the server answers that its own daily sending limit is",
                                          "reached (Gmail 5.4.5, Microsoft 365 5.2.0 and 5.1.90): without this the",
                                          "mailing stops there (exit code 7), that row and the rest logged as not",
                                          "sent, and no further message goes to the server; with it the mailing",
                                          "waits until 24 hours after the first message the log shows within the last",
                                          "day (these providers count a rolling day), at least 15 minutes"}));
    // A flag that only widens what send accepts; it carries no value.
    o.push_back(flag("--force", {"send although the template check, the rows' own attachments, the opening",
                                 "of the job or the rows mailed already (see --skip-already-sent) found problems"}));
    // Three words; any other value is not one of the choices.
    o.push_back(word("--security", "MODE", {"none", "starttls", "ssl"},
                     {"none (plain SMTP), starttls (required, never a fall-back to plain text)",
                      "or ssl (TLS from the first byte, usually port 465)"}));
    // Names the user only; no option here takes the password, which comes through Surroundings.
    o.push_back(text("--user", "NAME",
                     {"log in as NAME; the password comes from the environment variable",
                      "QUILLORY_SMTP_PASSWORD, or the secret store entry the window saved,",
                      "or is asked for on the terminal, never an argument"}));
    o.push_back(flag("--no-verify", {"accept a server certificate that cannot be verified"}));
    // Named like the settings file entry it overrides.
    o.push_back(flag("--allow-plain-login", {"with --security none, log in even where the server offers no STARTTLS,",
                                             "the password unencrypted (settings file: SMTP Allow Plain Login); only",
                                             "for a relay on a network you trust. Without it STARTTLS is used when",
                                             "offered and a server without it is refused before the login"}));
    // The bound 3600 seconds is one hour; the lower bound 1 keeps a zero wait out.
    o.push_back(number("--reply-timeout", "SECONDS", 1, 3600,
                       {"how long any one server reply may take, 1 to 3600 seconds (default 60;",
                        "settings file: SMTP Reply Timeout)"}));
    // The last help line is a single short literal because the line before would otherwise run
    // past the help's width.
    Option ehlo = text("--ehlo", "NAME",
                       {"the name to greet the server with: a domain name with a dot, or an address",
                        "literal such as [192.0.2.1] or [IPv6:2001:db8::1] (settings file: SMTP EHLO",
                        "Name); default: this machine's full domain name, or else its address as", "[a.b.c.d]"});
    // Refused here, before a connection: a server refuses such a name only at RCPT.
    ehlo.check = [](const std::string& name) -> std::optional<std::string> {
        // An empty name passes this check and is not refused here. Any other name must satisfy
        // isValidEhloName, or the check returns the message that names it and --ehlo.
        if (name.empty() || send::isValidEhloName(name)) return std::nullopt;
        // Returning text rather than nullopt is what marks the value as refused.
        return send::invalidEhloNameMessage(name, "--ehlo");
    };
    o.push_back(std::move(ehlo));
    // Text with {{Heading}} tokens, taken as given at parse time; the tokens are filled in per row
    // when messages are made.
    o.push_back(text("--reply-to", "TEXT",
                     {"the Reply-To header, an address list; {{Heading}} tokens are filled in",
                      "from each row (overrides the job file's)"}));
    // The value is text; which parts are https URLs or mailto addresses is decided when the
    // mailing runs.
    o.push_back(text("--unsubscribe", "TEXT",
                     {"the List-Unsubscribe header: an https URL and/or a mailto address,",
                      "separated by a blank or a comma, tokens allowed, as in",
                      "https://example.org/u?id={{Id}}; an https URL adds",
                      "List-Unsubscribe-Post for one-click unsubscribing"}));
    // Only the file name is taken here; the file itself is read when the command runs.
    o.push_back(text("--do-not-mail", "FILE",
                     {"rows whose address is in FILE (one address a line, # starts a comment,",
                      "case does not matter) are not sent and are logged as not sent",
                      "(settings file: OPTIONS Do Not Mail List); bounces adds the addresses that",
                      "bounced for good (5.x.x) to FILE"}));
    // The help lines are kept within the help's width; the check is attached below.
    Option at = text("--at", "TIME",
                     {"start at TIME, local time: \"YYYY-MM-DD HH:MM\", or HH:MM for today",
                      "(tomorrow when that time of today has passed); seconds may follow",
                      "(HH:MM:SS). Every check runs first and the password is asked for now; at",
                      "the start the log is looked at again (rows mailed already, the daily",
                      "limit). A date that has passed starts at once. A time that the change to",
                      "summer time skips starts when the clock jumps past it; one the change back",
                      "repeats, at its first occurrence. Ctrl+C while waiting sends nothing (exit",
                      "code 130)"});
    // The check only asks whether parseStartTime accepts the text, and keeps nothing from it. For
    // a value like 25:99 that it refuses, the message reads: --at "25:99": expected, followed by
    // startTimeForms.
    at.check = [](const std::string& value) -> std::optional<std::string> {
        if (session::parseStartTime(value, 0)) return std::nullopt;
        return "--at \"" + value + "\": expected " + std::string(session::startTimeForms);
    };
    o.push_back(std::move(at));
    // A flag: with it those rows are left out, without it they are listed and the send is refused
    // unless --force.
    o.push_back(
        flag("--skip-already-sent", {"leave out the rows whose address got a message with the same subject",
                                     "from a live mailing in the log within the last days the settings file",
                                     "names (OPTIONS Warn Already Sent Days, default 30, 0: not looked for);",
                                     "without it such rows are listed and the send is refused unless --force"}));
}

// The OAuth2 login, of send and of login.
void declareOAuthOptions(std::vector<Option>& o) {
    // No placeholder name: the words "password" and "oauth2" are the only values.
    o.push_back(word("--login", "", {"password", "oauth2"},
                     {"oauth2 logs in with AUTH XOAUTH2 and the kept sign-in (settings file: SMTP",
                      "Login); password goes back to the password. Naming a provider, client ID",
                      "or token URL implies oauth2"}));
    // The choices are built by providerWords() when the options are declared, so they follow
    // oauthPresets() at that moment.
    o.push_back(word("--provider", "", providerWords(),
                     {"the provider (settings file: OAuth2 Provider); other takes the endpoints as",
                      "--auth-url, --token-url and --device-url"}));
    o.push_back(text("--client-id", "ID",
                     {"the client ID the provider registered for this program (settings file:", "OAuth2 Client ID)"}));
    // Its help says the window keeps it in the secret store, not in the settings file.
    o.push_back(text("--client-secret", "TEXT",
                     {"only where the provider insists on one for installed programs (Google),",
                      "kept by the window in the secret store, not in the settings file"}));
    // --auth-url and --token-url share the help of --device-url below, which describes all three
    // endpoints.
    o.push_back(text("--auth-url", "URL", {}));
    o.push_back(text("--token-url", "URL", {}));
    o.push_back(text("--device-url", "URL",
                     {"the endpoints of --provider other: https, or plain http to this machine",
                      "only (http://127.0.0.1, http://[::1] or http://localhost, a port allowed)"}));
    o.push_back(text("--scope", "TEXT", {"the scope asked for, where the provider's default does not fit"}));
}

void declareLogOptions(std::vector<Option>& o) {
    // The words are the values; the default of date is stated only in the help.
    o.push_back(word("--by", "", {"date", "recipient"}, {"the tree by date (the default) or by recipient"}));
    // The depths are words, not a number range, so only "1" and "2" are values.
    o.push_back(word("--level", "", {"1", "2"}, {"how deep the tree is opened"}));
    // No help of their own: the --show-non-selected line describes all three flags together.
    o.push_back(flag("--show-failed", {}));
    o.push_back(flag("--show-test", {}));
    o.push_back(flag("--show-non-selected", {"also show the rows that failed, the mailings sent in test mode, and the",
                                             "rows that were not selected for sending"}));
    o.push_back(flag("--sort-by-recipient", {"sort the leaves by recipient"}));
    // Listed for log list and log search through the command lists, and named for log show in its
    // help.
    o.push_back(flag("--json", {"one JSON object a line instead of the indented tree (also for log show)"}));
    o.push_back(flag("--any", {"a node is shown when any criterion holds (by default all must hold)"}));
    o.push_back(flag("--case-sensitive", {"compare text with regard to case"}));
    o.push_back(flag("--ignore-accents", {"compare letters without their accents (cafe finds the accented word)"}));
    // Taken as text here; the YYYY-MM-DD form is only named in the placeholder.
    o.push_back(text("--today", "YYYY-MM-DD", {"the day the date ranges count back from (default: today)"}));
    o.push_back(flag("--bom", {"log export: begin with a UTF-8 byte-order mark, so that a spreadsheet reads the",
                               "table as UTF-8 (nothing when the code page is not UTF-8)"}));
    // A Words option: the number of words it takes is decided while reading, by wordCount below.
    Option criterion{
        .name = "--criterion",
        .valueName = "TOPIC COMPARISON [VALUE]",
        .kind = ValueKind::Words,
        .help = {"one row of the search panel; give one to five (the topics and", "comparisons are below)"}};
    // Repeatable, so each --criterion adds one row of the search panel.
    criterion.repeatable = true;
    // Called with the words read so far. With fewer than two it asks for two, the topic and the
    // comparison. Once the comparison is known, a range caption ends the criterion at two words,
    // and any other comparison asks for a third, the value. For example, a Subject topic with a
    // Contains comparison needs three words.
    criterion.wordCount = [](const std::vector<std::string>& read) -> std::size_t {
        if (read.size() < 2) return 2;
        return isRangeEntry(read[1]) ? 2 : 3;
    };
    // The message depends on how far reading got. With fewer than two words it asks for a topic
    // and a comparison. Otherwise read[0] and read[1] exist and are named in the message, which
    // says a value is needed.
    criterion.missingWords = [](const std::vector<std::string>& read) {
        if (read.size() < 2) return std::string("--criterion needs a topic and a comparison");
        return "--criterion " + read[0] + " " + read[1] + " needs a value";
    };
    o.push_back(std::move(criterion));
}

// The mailbox that bounces come back to.
void declareMailboxOptions(std::vector<Option>& o) {
    // The mailbox options come first in the list; bounces, selftest and send name them.
    o.push_back(text("--imap-host", "H", {"the IMAP server of the mailbox (settings file: IMAP Host Name)"}));
    // Only the port range is declared; the 993 and 143 defaults are stated in the help.
    o.push_back(number("--imap-port", "N", 1, 65535, {"its port (default: 993 with ssl, 143 otherwise)"}));
    o.push_back(word("--imap-security", "MODE", {"none", "starttls", "ssl"},
                     {"ssl (TLS from the first byte, the default), starttls (required) or none,",
                      "which logs in only with --allow-plain-login"}));
    o.push_back(text("--imap-user", "NAME",
                     {"log in to the mailbox as NAME (default: IMAP User Name, else the SMTP user);",
                      "the password comes from QUILLORY_IMAP_PASSWORD or is asked for on the",
                      "terminal"}));
    // The bound 36500 days is about a hundred years.
    o.push_back(number("--since", "DAYS", 1, 36500, {"only bounces that arrived in the last DAYS days"}));
    // Counted from 1, so 0 is out of range.
    o.push_back(number("--row", "N", 1, 100'000'000, {"the data row merged (1 = the first; default 1)"}));
    o.push_back(text("--to", "ADDRESS", {"where the test goes (default: the sender address); one address"}));
    // The bound 86400 seconds is one day.
    o.push_back(number("--wait", "SECONDS", 1, 86400,
                       {"how long to wait for the test message in the mailbox (default 120); it is",
                        "looked for every 2 seconds in the inbox and the junk folder"}));
    // Only send's option list names it; it is declared among the mailbox options because it writes
    // to the mailbox.
    o.push_back(flag("--sent-copy",
                     {"send --live: put a copy of each delivered message, exactly as the server took",
                      "it, in the mailbox's Sent folder (the one the server marks \\Sent, else one",
                      "named Sent, Sent Items or Sent Messages), marked as read, over a connection",
                      "of its own (the mailbox options below; the settings file's IMAP Verify",
                      "Certificate and Allow Plain Login). A copy that fails fails no row and",
                      "leaves the exit code as it is; standard error says how many went"}));
}

// One list holding every option the commands refer to by name. Each declare function appends to
// it, in the order mailbox, job, send, OAuth2, log.
std::vector<Option> declareOptions() {
    std::vector<Option> o;
    declareMailboxOptions(o);
    declareJobOptions(o);
    declareSendOptions(o);
    declareOAuthOptions(o);
    declareLogOptions(o);
    return o;
}

// Every job command takes these; only the job file's options of `send` are in its synopsis.
const Lines jobSource = {"--grid",           "--template",           "--subject",  "--attach", "--address-column",
                         "--grid-code-page", "--template-code-page", "--code-page"};
// The options shown once under "Options of every command" in the whole help. sendOnlyOptions()
// takes them out of send's list so that they are not printed twice. --code-page is in both this
// list and jobSource.
const Lines everyJobCommand = {"--attachment-column", "--cc-column", "--bcc-column",
                               "--settings",          "--code-page", "--workbook-values"};
// Accepted by send and selftest through their quietOptions, and listed in a section of their own
// in the whole help.
const Lines oauthOptions = {"--login",    "--provider",  "--client-id",  "--client-secret",
                            "--auth-url", "--token-url", "--device-url", "--scope"};
// Shared by log list, log search and log export, so a new listing option is added here once.
const Lines listing = {"--by", "--level", "--show-failed", "--show-test", "--show-non-selected", "--sort-by-recipient"};
// Shared by log search and log export; log list takes only `listing`.
const Lines searching = {"--any", "--case-sensitive", "--ignore-accents", "--today", "--criterion"};

// Concatenates the lists in the order given and keeps duplicates. Only the string_views are
// copied, so the text they point at must outlive the result, as the literals here do.
Lines joined(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// -1 converted to size_t is the largest size_t, used as maxOperands for "no upper limit".
constexpr std::size_t anyNumber = static_cast<std::size_t>(-1);

// preview, check and send set no minOperands, and their maxOperands is anyNumber, so the operand
// count is left to the command.
void declareJobCommands(std::vector<Command>& c) {
    // The job file or grid, and preview's row, are checked by the commands: which are wanted
    // depends on --grid.
    c.push_back({.name = "preview",
                 .operands = "JOB.dor ROW",
                 .maxOperands = anyNumber,
                 .options = {"--settings", "--workbook-values", "--attachment-column", "--cc-column", "--bcc-column"},
                 .quietOptions = jobSource,
                 .help = {"write the message generated for data row ROW (1 = the first) to standard output,",
                          "after the row's own subject when the subject holds tokens"},
                 .run = previewCommand});
    // Takes the same options as preview; only its help and its run function differ.
    c.push_back({.name = "check",
                 .operands = "JOB.dor",
                 .maxOperands = anyNumber,
                 .options = {"--settings", "--workbook-values", "--attachment-column", "--cc-column", "--bcc-column"},
                 .quietOptions = jobSource,
                 .help = {"print the template check's report, the rows whose own attachments cannot be",
                          "read and those whose Cc or Bcc cell names an address that cannot be used, or why",
                          "the job's Reply-To or unsubscribe field would refuse a send; exit 1 when the",
                          "window would show any of them"},
                 .run = checkCommand});
    // `options` are the ones its usage lists. commandHelpText() adds the quietOptions after them,
    // so the job source, the OAuth2 options and the IMAP login options appear in send --help too.
    c.push_back({.name = "send",
                 .operands = "JOB.dor",
                 .maxOperands = anyNumber,
                 .options = {"--live",
                             "--host",
                             "--port",
                             "--timeout",
                             "--from-name",
                             "--from-address",
                             "--log",
                             "--wrap",
                             "--settings",
                             "--workbook-values",
                             "--force",
                             "--security",
                             "--user",
                             "--no-verify",
                             "--allow-plain-login",
                             "--reply-timeout",
                             "--ehlo",
                             "--connections",
                             "--max-per-minute",
                             "--retry-wait",
                             "--give-up-after",
                             "--max-per-day",
                             "--limits-count",
                             "--wait-for-quota",
                             "--reply-to",
                             "--unsubscribe",
                             "--attachment-column",
                             "--cc-column",
                             "--bcc-column",
                             "--do-not-mail",
                             "--skip-already-sent",
                             "--at",
                             "--sent-copy"},
                 .quietOptions = joined({jobSource, oauthOptions, {"--imap-host", "--imap-port", "--imap-security",
                                                                   "--imap-user"}}),
                 .help = {"run the mailing; test mode (connect, hand nothing over) unless --live"},
                 .run = sendCommand});
    // joined() with a single part just copies the list. login has no operands fields, so it keeps
    // the defaults of Command.
    c.push_back({.name = "login",
                 .options = joined({{"--provider", "--client-id", "--user", "--client-secret", "--auth-url",
                                     "--token-url", "--device-url", "--scope", "--settings"}}),
                 .quietOptions = {"--code-page"},
                 .help = {"sign in to an OAuth2 provider (Microsoft 365, Google, or another) with a",
                          "code entered at its web page (the device sign-in) and keep the refresh token",
                          "in the secret store, where send and the window find it; no token is written", "to any file"},
                 .run = loginCommand});
}

// The log commands' names are two words; runCommand() finds them only when "log" and the second
// word come as two arguments.
void declareLogCommands(std::vector<Command>& c) {
    // Exactly one operand; the missingOperands text is the error message when it is absent.
    c.push_back({.name = "log list",
                 .operands = "LOG",
                 .minOperands = 1,
                 .maxOperands = 1,
                 .missingOperands = "log list needs a log file",
                 .options = joined({listing, {"--json"}}),
                 .quietOptions = {"--code-page"},
                 .help = {"the log's tree as the log browser opens it, one node a line, leaves indented;",
                          "with --json one object a line"},
                 .run = logListCommand});
    // log list's options plus `searching`, so search adds only the criteria.
    c.push_back({.name = "log search",
                 .operands = "LOG",
                 .minOperands = 1,
                 .maxOperands = 1,
                 .missingOperands = "log search needs a log file",
                 .options = joined({listing, {"--json"}, searching}),
                 .quietOptions = {"--code-page"},
                 .help = {"the tree of log list with only the nodes that meet the criteria, as the log",
                          "browser's search panel shows them; each --criterion is one row of the panel"},
                 .run = logSearchCommand});
    // Two or three operands: the line number is optional.
    c.push_back({.name = "log show",
                 .operands = "LOG MAILING [LINE]",
                 .minOperands = 2,
                 .maxOperands = 3,
                 .missingOperands = "log show needs a log file and a mailing number",
                 .options = {"--json"},
                 .quietOptions = {"--code-page"},
                 .help = {"the header of mailing number MAILING (1 = the first in the file) and, with LINE",
                          "(1 = the first data row), the row's status (a failed row with the server's",
                          "reply, where the log kept it; a row whose message may have been delivered as",
                          "unknown, with why) and the message regenerated for that line; the mailing's",
                          "Reply-To, attachment column and unsubscribe link where it had them"},
                 .run = logShowCommand});
    // Takes the listing and searching options like log search, and --bom, but not --json.
    c.push_back({.name = "log export",
                 .operands = "LOG",
                 .minOperands = 1,
                 .maxOperands = 1,
                 .missingOperands = "log export needs a log file",
                 .options = joined({listing, searching, {"--bom"}}),
                 .quietOptions = {"--code-page"},
                 .help = {"the recipient rows log list or log search would show, as comma-delimited",
                          "text on standard output: Address, the grid's other columns by heading,",
                          "Mailing date, Subject, Status and the server's Reply to a failed row (or why",
                          "a row's outcome is unknown); criteria optional"},
                 .run = logExportCommand});
    // No options of its own; only --code-page is accepted, quietly.
    c.push_back({.name = "log recover",
                 .operands = "LOG",
                 .minOperands = 1,
                 .maxOperands = 1,
                 .missingOperands = "log recover needs one log file",
                 .quietOptions = {"--code-page"},
                 .help = {"add the record of a mailing that was interrupted (the tool or the machine",
                          "stopped) to LOG from the journal beside it, and tell what became of its rows;",
                          "exit 2 when a journal is damaged or the log cannot take the record"},
                 .run = logRecoverCommand});
    // Exactly two operands, the damaged log and the new file.
    c.push_back({.name = "log salvage",
                 .operands = "LOG NEW",
                 .minOperands = 2,
                 .maxOperands = 2,
                 .missingOperands = "log salvage needs the damaged log and a new log file",
                 .quietOptions = {"--code-page"},
                 .help = {"write the mailings of LOG before its damage (a log cut short, or whose header",
                          "counts more mailings than it holds) to the new log file NEW, each record as it",
                          "was; LOG is left as it is, and NEW must not exist"},
                 .run = logSalvageCommand});
}

void declareMailboxCommands(std::vector<Command>& c) {
    // Named in the mailbox commands; it takes --do-not-mail, declared among send's options.
    c.push_back({.name = "bounces",
                 .operands = "LOG",
                 .minOperands = 1,
                 .maxOperands = 1,
                 .missingOperands = "bounces needs a log file",
                 .options = {"--since", "--json", "--do-not-mail", "--imap-host", "--imap-port", "--imap-security",
                             "--imap-user", "--no-verify", "--allow-plain-login", "--settings"},
                 .quietOptions = {"--code-page"},
                 .help = {"read the inbox over IMAP without changing it (EXAMINE, BODY.PEEK) for bounces",
                          "of the log's mailings and mark their rows failed, with the bounce as the reason;",
                          "each message is counted once across runs. Automatic replies and delay",
                          "warnings are passed over; addresses that bounced softly three times are",
                          "named. Exit 4 when the mailbox cannot be read"},
                 .run = bouncesCommand});
    // Quietly takes send's server and job options so that one command line can serve both send and
    // selftest.
    c.push_back({.name = "selftest",
                 .operands = "JOB.dor",
                 .maxOperands = anyNumber,
                 .options = {"--row", "--to", "--wait", "--json", "--imap-host", "--imap-port", "--imap-security",
                             "--imap-user", "--settings"},
                 .quietOptions = joined({jobSource, oauthOptions,
                                         {"--host", "--port", "--timeout", "--from-name", "--from-address", "--wrap",
                                          "--security", "--user", "--no-verify", "--allow-plain-login",
                                          "--reply-timeout", "--ehlo", "--reply-to", "--unsubscribe",
                                          "--workbook-values", "--attachment-column", "--cc-column", "--bcc-column"}}),
                 .help = {"send the message of one row (--row) live to your own address (--to; the row's",
                          "own address, Cc and Bcc get nothing), wait for it in the mailbox over IMAP",
                          "(read-only, as bounces reads it), and tell what its header says: SPF, DKIM and",
                          "DMARC, whether the signature covers the unsubscribe fields, TLS on each hop,",
                          "spam marks, and the job's check. Not logged as a mailing. Exit 4 when it",
                          "cannot be sent or the mailbox cannot be read, exit 8 when it does not arrive",
                          "within --wait"},
                 .run = selftestCommand});
}

// The order here is the order of the Usage lines and of the Commands section in the whole help. It
// is also the order findCommand() searches. This must not reach allCommands() itself, because
// allCommands() is what calls it while its static is being initialised.
std::vector<Command> declareCommands() {
    std::vector<Command> c;
    declareJobCommands(c);
    declareLogCommands(c);
    declareMailboxCommands(c);
    return c;
}

// Used for the closing line of a command's help; the whole help writes the name in its literals as
// well, so a rename touches both.
constexpr std::string_view programName = "quillory-cli";

// The commands' list: each name, its lines beside it.
std::string commandEntries(std::span<const Command> commands) {
    // The help text starts at this column. A name that leaves fewer than two spaces before it gets
    // two spaces instead. For example, "  send" is 6 characters and is padded to 12, while "  log
    // search" is 12, so it gets two spaces and its text starts at column 14.
    constexpr std::size_t column = 12;
    std::string out;
    for (const Command& command : commands) {
        std::string entry = "  " + std::string(command.name);
        entry.append(entry.size() + 2 > column ? 2 : column - entry.size(), ' ');
        // The first help line follows the padding directly and ends with the line break. Each
        // later line is indented by `column` spaces, so every command needs at least one help line
        // to end its entry.
        for (std::size_t i = 0; i < command.help.size(); ++i)
            entry += (i == 0 ? "" : std::string(column, ' ')) + std::string(command.help[i]) + "\n";
        out += entry;
    }
    return out;
}

// Each pair is written as code and meaning, separated by ";" and ending in "." after the last. For
// example, two meanings give "Exit codes: 0 … ; 1 …." before wrapped() shapes the text. With no
// meanings it is just "Exit codes:".
std::string exitCodesText() {
    std::string words = "Exit codes:";
    for (std::size_t i = 0; i < exitCodeMeanings.size(); ++i)
        words += " " + std::to_string(exitCodeMeanings[i].code) + " " + std::string(exitCodeMeanings[i].meaning) +
                 (i + 1 == exitCodeMeanings.size() ? "." : ";");
    return wrapped(words, 92, 0) + "\n";
}

// "--grid FILE --template FILE [--subject TEXT] [--attach FILE]... [--address-column HEADING]"
std::string jobSourceSynopsis() {
    // Built from jobSource in its order; only the options' labels and repeat flags are read.
    std::string out;
    for (const std::string_view name : jobSource) {
        // --code-page is left out because the whole help already lists it under the options of
        // every command.
        if (name == "--code-page") continue;
        // The result of findOption() is dereferenced without a test, so every name in jobSource
        // must be declared in allOptions().
        const Option& o = *findOption(name);
        // Only --grid and --template are written without brackets; a repeatable option such as
        // --attach gets "..." after it.
        const bool needed = name == "--grid" || name == "--template";
        out += (out.empty() ? "" : " ") + (needed ? o.label() : "[" + o.label() + "]") + (o.repeatable ? "..." : "");
    }
    return out;
}

// A straight search by the whole name, so a log command is found as "log list", never as "list".
// nullptr when nothing matches.
const Command* findCommand(std::string_view name) {
    const auto& commands = allCommands();
    const auto it = std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return c.name == name; });
    return it == commands.end() ? nullptr : &*it;
}

// send's options in their own order, without those in everyJobCommand. findCommand("send") is
// dereferenced, so send must stay declared.
Lines sendOnlyOptions() {
    Lines out;
    for (const std::string_view name : findCommand("send")->options)
        if (std::find(everyJobCommand.begin(), everyJobCommand.end(), name) == everyJobCommand.end())
            out.push_back(name);
    return out;
}

// The sections come in a fixed order: usage, job source, every command's options, commands, send,
// OAuth2, log, bounces, selftest, then the fixed notes and the exit codes.
std::string wholeHelp() {
    std::string out = "Usage:\n";
    for (const Command& command : allCommands())
        out += synopsis(command);
    out += "  quillory-cli --version\n  quillory-cli --help\n  quillory-cli COMMAND --help\n";
    out += "\nIn place of JOB.dor every command takes\n  " + jobSourceSynopsis() + "\n";
    out += R"(The grid is read as comma-delimited text when its name ends in .csv, as a workbook when it
ends in .xls, .xlsx (.xlsm, .xltx, .xltm) or .ods, as tab-delimited text otherwise. The address
column is detected as the window detects it unless --address-column names its heading.
)";
    // Printed once here, which is why sendOnlyOptions() removes these names from send's section.
    out += "\nOptions of every command:\n" + optionEntries(everyJobCommand);
    out += "\nCommands:\n" + commandEntries(allCommands());
    out += "\nOptions of send:\n" + optionEntries(sendOnlyOptions());
    out += "\nOAuth2 login (Microsoft 365, Google, or another provider), of send and login:\n" +
           optionEntries(oauthOptions);
    // The same lists log search takes, so the section stays in step with `listing` and
    // `searching`.
    out += "\nOptions of the log commands:\n" + optionEntries(joined({listing, {"--json"}, searching}));
    out += "\nOptions of bounces (and --json, --do-not-mail, --no-verify, --allow-plain-login):\n" +
           optionEntries(Lines{"--imap-host", "--imap-port", "--imap-security", "--imap-user", "--since"});
    out += "\nOptions of selftest (with the mailbox options of bounces and send's server options; --no-verify\n"
           "and --allow-plain-login hold for both servers):\n" +
           optionEntries(Lines{"--row", "--to", "--wait"});
    out += R"(
Ctrl+C stops a mailing after the current row; its record is still written to the log.

While a mailing runs, a journal beside its log (LOG.pending) records each row as it is
handed to the server. If the tool or the machine stops before the end, the next send to
that log (or the window's next start, or quillory-cli log recover LOG) adds the mailing's
record to the log from the journal and tells which rows' outcome is unknown.

A log that another program holds is waited for up to 30 seconds before the record is kept
aside; a record that still cannot be added is saved in a new log file beside the log.

A damaged log: log list, search and show print what lies before the damage, then say on
standard error where the log is damaged, and exit 6. No mailing is added to a damaged log.

Search topics: Attachments, Date, From, From address, Message, Recipient, Subject, Template,
Status.
Comparisons: Contains, Contains whole word, Does not contain, Is, Is not, Starts with, Ends with;
for Date: On or after, On or before, Is (VALUE YYYY-MM-DD), or a range without VALUE: last day,
last 2 days, last 3 days, last 4 days, last week, last 2 weeks, last month, last 2 months,
last 3 months, last 6 months, last year (counted back from --today, default today);
for Status: Is, Is not, with VALUE sent, failed, "not sent", unknown or bounced (bounced: the
rows that the bounce file beside the log names, failed rows too; a search for failed, bounced or
not sent rows shows them as --show-failed and --show-non-selected would).
A row whose outcome is unknown was handed to the server without an answer (or the program or
the machine stopped while the server had it): it may have been delivered. The log stores it as
not sent (status 0, "outcome":"unknown" in JSON); log list calls it unknown and, like a sent
row, shows it whatever the filters.
Without --case-sensitive, text is compared with Unicode full case folding (a sharp s is ss),
composed and decomposed accents alike; with --ignore-accents, letters without their accents
(cafe finds the accented word). One to five criteria; all must hold unless --any.

)";
    // The exit codes come last, after the fixed notes.
    return out + exitCodesText();
}

} // namespace

// Built on the first call and kept for the rest of the program; C++ initialises a function-local
// static once, even when several threads call at the same time. The returned reference stays
// valid.
const std::vector<Option>& allOptions() {
    static const std::vector<Option> options = declareOptions();
    return options;
}

// Like allOptions(): built once on the first call, from declareCommands().
const std::vector<Command>& allCommands() {
    static const std::vector<Command> commands = declareCommands();
    return commands;
}

std::string helpText() {
    return wholeHelp();
}

// The command's options first, then each quiet option not already among them, in its own order, so
// duplicates are printed once. Then come the usage, the command's own entry, the options and a
// closing line pointing at --help.
std::string commandHelpText(const Command& command) {
    Lines options = command.options;
    for (const std::string_view name : command.quietOptions)
        if (std::find(options.begin(), options.end(), name) == options.end()) options.push_back(name);
    std::string out = "Usage:\n" + synopsis(command) + "\n" + commandEntries({&command, 1});
    if (!options.empty()) out += "\nOptions:\n" + optionEntries(options);
    return out + "\n" + std::string(programName) + " --help tells more, and what the exit codes mean.\n";
}

// Dispatches on the first argument and throws UsageError when it can name no command.
int runCommand(const std::vector<std::string>& args, Surroundings& s) {
    if (args.empty()) throw UsageError{"no command given"};
    // --help, -h and --version are recognised only as the first argument; later on, --help is left
    // to parseArguments().
    if (args[0] == "--help" || args[0] == "-h") {
        s.out << helpText();
        return exitOk;
    }
    if (args[0] == "--version") {
        s.out << text::programVersionText << '\n';
        return exitOk;
    }
    // "log" is a family: its second word names the command.
    const bool family = args[0] == "log";
    std::string name = args[0];
    if (family && args.size() > 1) name += " " + args[1];
    // A name of two words is a log command only when given as two arguments.
    const Command* command = family == (name.find(' ') != std::string::npos) ? findCommand(name) : nullptr;
    if (!command) {
        if (!family) throw UsageError{"unknown command " + args[0]};
        // A second word that names no log command is reported by itself, as in "unknown log
        // command lst".
        if (args.size() > 1) throw UsageError{"unknown log command " + args[1]};
        // The names after "log " of every log command, in declaration order, for the message about
        // what log needs.
        std::vector<std::string> words;
        for (const Command& c : allCommands())
            if (c.name.starts_with("log ")) words.emplace_back(c.name.substr(4));
        throw UsageError{"log needs " + alternatives(words)};
    }
    // The words that named the command are skipped: two for a log command, one otherwise. The rest
    // goes to parseArguments().
    const std::size_t skipped = family ? 2 : 1;
    const ParsedArguments parsed = parseArguments(*command, std::span<const std::string>(args).subspan(skipped));
    // Help is looked at only once parsing has returned; then the command's own help is written and
    // nothing runs.
    if (parsed.helpAsked()) {
        s.out << commandHelpText(*command);
        return exitOk;
    }
    // The command's own return value becomes the exit code.
    return command->run(parsed, s);
}

} // namespace quillory::cli
