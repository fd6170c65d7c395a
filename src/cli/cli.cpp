// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/cli.h"

#include "cli/commands.h"
#include "cli/oauth_commands.h"
#include "log/log_reader.h"

#include "app/settings.h"
#include "app/settings_file.h"
#include "cli/mailbox_options.h"
#include "merge/attachments.h"
#include "merge/mailing_grid.h"
#include "merge/template_engine.h"
#include "merge/workbook_reader.h"
#include "send/mailing_run.h"
#include "send/message.h"
#include "send/smtp_client.h"
#include "session/daily_quota.h"
#include "session/job_session.h"
#include "session/mailing_driver.h"
#include "session/start_time.h"
#include "text/charset_detect.h"
#include "text/code_page.h"
#include "text/error.h"
#include "text/file_io.h"
#include "text/path_text.h"
#include "text/version.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

namespace quillory::cli {

namespace {

constexpr const char* programName = "quillory-cli";
// The window's executable, whose settings file the tool shares.
#ifdef _WIN32
constexpr const char* windowExecutable = "quillory.exe";
#else
constexpr const char* windowExecutable = "quillory";
#endif
constexpr std::size_t defaultWrap = send::bodyWrapWidth;
// Another program appending to the same log holds it for a moment; a log browser that shows
// the log holds it until it is closed, and a script had better hear about that than wait.
constexpr std::chrono::seconds logLockWait{30};

// Ends the command with a message on standard error and the exit code.
struct Refusal {
    int exitCode;
    std::string message; // code-page text
};

// A job command's arguments, read from what its declaration let through.
struct Options {
    const ParsedArguments* args = nullptr; // while the command runs
    std::string command;
    std::vector<std::string> positional;
    std::optional<std::string> grid, templateFile, subject, addressColumn, attachmentColumn;
    std::optional<std::string> ccColumn, bccColumn;
    std::optional<bool> limitsCountRecipients;
    int gridCodePage = 0, templateCodePage = 0; // a text file that is not UTF-8; 0: recognised
    std::vector<std::string> attach;
    std::optional<merge::WorkbookValues> workbookValues;
    bool live = false;
    bool force = false;
    std::optional<std::string> host, fromName, fromAddress, logFile, settingsFile;
    std::optional<merge::Security> security;
    std::optional<std::string> user;
    bool noVerify = false;
    bool allowPlainLogin = false;
    std::optional<std::string> ehlo;
    std::optional<std::string> replyTo, unsubscribe;
    OAuthOptions oauth;
    std::optional<std::string> doNotMail;
    bool skipAlreadySent = false;
    std::optional<int> port, timeoutMs, wrap, connections, maxPerMinute, replyTimeout;
    std::optional<int> retryWait, giveUpAfter, maxPerDay;
    bool waitForQuota = false;
    std::optional<std::string> at; // the start time
};

// The arguments that are not options: a job file unless --grid and --template, and preview's row.
void checkPositionals(const Options& o) {
    const bool fromFiles = o.grid || o.templateFile;
    const std::size_t jobArgs = fromFiles ? 0 : 1;
    const std::size_t wanted = jobArgs + (o.command == "preview" ? 1 : 0);
    if (fromFiles && !(o.grid && o.templateFile)) throw UsageError{"--grid and --template go together"};
    if (!fromFiles && (o.subject || !o.attach.empty() || o.addressColumn))
        throw UsageError{"--subject, --attach and --address-column go with --grid and --template"};
    if (!fromFiles && (o.gridCodePage || o.templateCodePage))
        throw UsageError{"--grid-code-page and --template-code-page go with --grid and --template"};
    if (o.positional.size() != wanted) {
        if (o.positional.size() > wanted) throw UsageError{"unexpected argument \"" + o.positional[wanted] + "\""};
        if (o.positional.size() < jobArgs) throw UsageError{o.command + " needs a job file, or --grid and --template"};
        throw UsageError{"preview needs a row number"};
    }
}

Options optionsOf(const ParsedArguments& a) {
    Options o;
    o.args = &a;
    o.command = std::string(a.command().name);
    o.positional = a.operands();
    o.grid = a.text("--grid");
    o.templateFile = a.text("--template");
    o.subject = a.text("--subject");
    o.attach = a.texts("--attach");
    o.addressColumn = a.text("--address-column");
    // The declaration lets through only the pages' numbers.
    for (auto [name, page] :
         {std::pair{"--grid-code-page", &o.gridCodePage}, {"--template-code-page", &o.templateCodePage}})
        if (const auto n = a.text(name)) std::from_chars(n->data(), n->data() + n->size(), *page);
    o.attachmentColumn = a.text("--attachment-column");
    o.ccColumn = a.text("--cc-column");
    o.bccColumn = a.text("--bcc-column");
    if (const auto what = a.wordIndex("--limits-count")) o.limitsCountRecipients = *what == 1;
    o.settingsFile = a.text("--settings");
    if (const auto values = a.wordIndex("--workbook-values"))
        o.workbookValues = *values == 0 ? merge::WorkbookValues::Shown : merge::WorkbookValues::Stored;
    o.live = a.flag("--live");
    o.force = a.flag("--force");
    o.host = a.text("--host");
    o.port = a.number("--port");
    o.timeoutMs = a.number("--timeout");
    o.fromName = a.text("--from-name");
    o.fromAddress = a.text("--from-address");
    o.logFile = a.text("--log");
    o.wrap = a.number("--wrap");
    o.connections = a.number("--connections");
    o.maxPerMinute = a.number("--max-per-minute");
    o.retryWait = a.number("--retry-wait");
    o.giveUpAfter = a.number("--give-up-after");
    o.maxPerDay = a.number("--max-per-day");
    o.waitForQuota = a.flag("--wait-for-quota");
    // In the order of the option's words: none, starttls, ssl.
    constexpr merge::Security securities[] = {merge::Security::None, merge::Security::StartTls, merge::Security::Tls};
    if (const auto security = a.wordIndex("--security")) o.security = securities[*security];
    o.user = a.text("--user");
    o.noVerify = a.flag("--no-verify");
    o.allowPlainLogin = a.flag("--allow-plain-login");
    o.replyTimeout = a.number("--reply-timeout");
    o.ehlo = a.text("--ehlo");
    o.replyTo = a.text("--reply-to");
    o.unsubscribe = a.text("--unsubscribe");
    o.oauth = oauthOptionsOf(a);
    o.doNotMail = a.text("--do-not-mail");
    o.skipAlreadySent = a.flag("--skip-already-sent");
    o.at = a.text("--at");
    if (o.command != "login") checkPositionals(o);
    return o;
}

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(text::nativePath(path), ec);
    return ec ? path : text::pathText(p.lexically_normal());
}

bool fileExists(const std::string& path) {
    return text::fileExists(path);
}

// The job as the window holds it after opening: grid, address column, subject, attachments,
// and the template pane's text, which the Job does not hold.
struct LoadedJob {
    std::string templateText;
    std::vector<merge::UserMessage> messages;
};

// Which reader a grid's name asks for, as the open dialog's filter would.
app::GridFilter gridFilterFor(const std::string& path) {
    switch (merge::workbookKindOfName(path)) {
    case merge::WorkbookKind::Xls:
        return app::GridFilter::Excel;
    case merge::WorkbookKind::Xlsx:
    // The .xlsx reader recognises a binary workbook and says why it cannot read it.
    case merge::WorkbookKind::Xlsb:
        return app::GridFilter::Xlsx;
    case merge::WorkbookKind::Ods:
        return app::GridFilter::Ods;
    case merge::WorkbookKind::None:
        break;
    }
    const std::string ext = text::CodePage::current().toLower(text::fileExt(path));
    return ext == ".csv" ? app::GridFilter::CommaDelimited : app::GridFilter::TabDelimited;
}

void addMessages(LoadedJob& loaded, const std::vector<merge::UserMessage>& messages) {
    loaded.messages.insert(loaded.messages.end(), messages.begin(), messages.end());
}

// A file that was not UTF-8: the page it was read in is told; a guess is not good enough to
// mail from unattended, so the page must then be given.
void addPageNotice(LoadedJob& loaded, const app::FileCommandResult& r, std::string_view option) {
    if (!r.legacyPage) return;
    if (!r.legacyPage->sure) {
        const text::CodePage* page = text::CodePage::byNumber(r.legacyPage->page);
        throw Refusal{exitRefused, r.legacyPagePath + ": the file is not UTF-8 and its code page cannot be told for " +
                                       "certain (perhaps " + (page ? text::windowsPageName(*page) : std::string()) +
                                       "); give it with " + std::string(option) + " N"};
    }
    loaded.messages.push_back(merge::legacyPageMessage(r.legacyPagePath, *r.legacyPage));
}

// The command line's attachment column overrides a job file's.
void chooseAttachmentColumn(const Options& o, session::JobSession& session) {
    if (o.attachmentColumn && session.chooseAttachmentColumnByHeading(*o.attachmentColumn).column < 0)
        throw Refusal{exitRefused, "no column is headed \"" + *o.attachmentColumn + "\""};
    for (const auto& [field, heading] :
         {std::pair{send::CopyField::Cc, &o.ccColumn}, std::pair{send::CopyField::Bcc, &o.bccColumn}})
        if (*heading && session.chooseCopyColumnByHeading(field, **heading).column < 0)
            throw Refusal{exitRefused, "no column is headed \"" + **heading + "\""};
}

LoadedJob loadJob(const Options& o, session::JobSession& session) {
    LoadedJob loaded;
    if (!o.grid) {
        session::JobChange r = session.openJobFile(o.positional[0]);
        loaded.templateText = r.templateText.value_or(std::string());
        loaded.messages = std::move(r.messages);
        chooseAttachmentColumn(o, session);
        return loaded;
    }

    session::JobChange g = session.openGrid(*o.grid, gridFilterFor(*o.grid), o.gridCodePage);
    addPageNotice(loaded, g, "--grid-code-page");
    addMessages(loaded, g.messages);
    if (o.addressColumn && session.chooseAddressColumnByHeading(*o.addressColumn).column < 0)
        throw Refusal{exitRefused, "no column is headed \"" + *o.addressColumn + "\""};
    session::JobChange t = session.openTemplate(*o.templateFile, app::TemplateFilter::Text, o.templateCodePage);
    addPageNotice(loaded, t, "--template-code-page");
    loaded.templateText = t.templateText.value_or(std::string());
    addMessages(loaded, t.messages);
    app::Job& job = session.job();
    job.subject = o.subject.value_or(std::string());
    for (const std::string& given : o.attach) {
        const std::string path = absolutePath(given);
        // Sending without an attachment that the command line asked for is never what was meant.
        if (!text::fileExists(path)) throw Refusal{exitRefused, "Cannot find " + path + " for attaching"};
        merge::attachFile(job.attachmentList, path);
    }
    chooseAttachmentColumn(o, session);
    return loaded;
}

class ConsoleObserver final : public log::LogWriterObserver {
public:
    explicit ConsoleObserver(std::ostream& err) : m_err(err) {}
    void info(const std::string&, const std::string& text) override { m_err << consoleText(text) << '\n'; }
    void error(const std::string&, const std::string& text) override {
        m_err << programName << ": " << consoleText(text) << '\n';
    }

private:
    std::ostream& m_err;
};

// Rows done, rows failed and the rate: redrawn in place on a terminal, one line per 1,000
// rows otherwise (a log file or a pipe would fill with redraws).
class ProgressReport final {
public:
    ProgressReport(std::ostream& err, bool bar, int total) : m_err(err), m_bar(bar), m_total(total) {}

    void rowDone(int done, int failed) {
        if (m_bar) {
            const auto now = Clock::now();
            if (done < m_total && now - m_lastDraw < std::chrono::milliseconds(100)) return;
            m_lastDraw = now;
            drawBar(done, failed);
        } else if (done / 1000 > m_thousands) {
            // Outcomes arrive several at a time: each thousand is reported once, when passed.
            m_thousands = done / 1000;
            m_err << m_thousands * 1000 << " of " << m_total << " rows, " << failed << " failed, " << rate(done)
                  << " rows/s\n";
        }
    }

    void end() {
        if (m_drawn) m_err << '\n';
        m_err.flush();
    }

private:
    using Clock = std::chrono::steady_clock;

    long rate(int done) const {
        const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
        return seconds > 0 ? static_cast<long>(done / seconds + 0.5) : 0;
    }

    void drawBar(int done, int failed) {
        constexpr int width = 30;
        const int filled = m_total > 0 ? static_cast<int>(static_cast<long long>(done) * width / m_total) : width;
        std::string line = "\r[" + std::string(filled, '#') + std::string(width - filled, '-') + "] " +
                           std::to_string(done) + "/" + std::to_string(m_total) + " rows, " + std::to_string(failed) +
                           " failed, " + std::to_string(rate(done)) + " rows/s";
        // Blanks wipe what a longer earlier line left behind.
        const std::size_t length = line.size();
        if (length < m_lastLength) line.append(m_lastLength - length, ' ');
        m_lastLength = length;
        m_err << line << std::flush;
        m_drawn = true;
    }

    std::ostream& m_err;
    bool m_bar;
    int m_thousands = 0;
    int m_total;
    Clock::time_point m_start = Clock::now();
    Clock::time_point m_lastDraw{};
    std::size_t m_lastLength = 0;
    bool m_drawn = false;
};

app::SettingsLocation readSettings(const Options& o, Surroundings& s, session::JobSession& session);

int preview(const Options& o, Surroundings& s) {
    session::JobSession session(fileExists);
    readSettings(o, s, session);
    const LoadedJob loaded = loadJob(o, session);
    const app::Job& job = session.job();
    for (const auto& m : loaded.messages)
        s.err << programName << ": " << consoleText(m.text) << '\n';
    const std::string& rowText = o.positional.back();
    int row = 0;
    const auto [ptr, ec] = std::from_chars(rowText.data(), rowText.data() + rowText.size(), row);
    if (rowText.empty() || ec != std::errc() || ptr != rowText.data() + rowText.size() ||
        !merge::isDataRow(job.mailingGrid, row))
        throw Refusal{exitRefused, "row " + rowText + " is not a data row (the grid has " +
                                       std::to_string(merge::dataRowCount(job.mailingGrid)) + ")"};
    // A subject with tokens is the row's own: it comes first, as a message's header does.
    if (job.subject.find("{{") != std::string::npos)
        s.out << "Subject: " << consoleText(session.rowSubject(row)) << "\n\n";
    s.out << consoleText(session.generateMessage(loaded.templateText, row));
    s.out.flush();
    return exitOk;
}

int check(const Options& o, Surroundings& s) {
    session::JobSession session(fileExists);
    readSettings(o, s, session);
    const LoadedJob loaded = loadJob(o, session);
    for (const auto& m : loaded.messages)
        s.err << programName << ": " << consoleText(m.text) << '\n';
    // A send would be refused for these before the template is looked at.
    if (const auto refusal = session.rowHeaderCheck()) {
        s.out << consoleText(refusal->message.text) << '\n';
        return exitCheckWouldAsk;
    }
    int code = exitOk;
    if (const auto c = session.templateCheck(loaded.templateText)) {
        s.out << consoleText(c->report) << '\n';
        code = exitCheckWouldAsk;
    }
    if (const auto files = session.rowAttachmentCheck()) {
        s.out << consoleText(files->report) << '\n';
        code = exitCheckWouldAsk;
    }
    if (const auto copies = session.rowCopyCheck()) {
        s.out << consoleText(copies->report) << '\n';
        code = exitCheckWouldAsk;
    }
    if (const auto lost = session.replacedCharactersCheck()) {
        s.out << consoleText(lost->report) << '\n';
        code = exitCheckWouldAsk;
    }
    if (const auto formulas = session.formulaCheck()) {
        s.out << consoleText(formulas->report) << '\n';
        code = exitCheckWouldAsk;
    }
    return code;
}

std::string windowExecutableBeside(const std::string& exePath) {
    const std::string dir = text::fileDir(exePath);
    return dir.empty() ? std::string(windowExecutable) : text::withTrailingSeparator(dir) + windowExecutable;
}

} // namespace

app::SettingsLocation windowSettingsLocation(const Surroundings& s) {
    return app::settingsLocation(windowExecutableBeside(s.exePath), s.userDirs.configDir, s.userDirs.dataDir,
                                 app::keepsSettingsBeside);
}

namespace {

// The settings file the window uses, unless another is named; the window's is optional.
// What the command line names overrides it. Returns where the window keeps its files.
app::SettingsLocation readSettings(const Options& o, Surroundings& s, session::JobSession& session) {
    const app::SettingsLocation where = windowSettingsLocation(s);
    const std::string settingsPath = o.settingsFile ? *o.settingsFile : where.settingsFile;
    const bool settingsRead =
        app::loadSettings(settingsPath, session.settings(), session.job(), where.logDir, fileExists);
    if (o.settingsFile && !settingsRead) throw Refusal{exitRefused, "cannot read the settings file " + settingsPath};
    if (o.workbookValues) session.settings().workbookCells = *o.workbookValues;
    return where;
}

// The arguments arrive in UTF-8. The code page is --code-page's, else the settings file's, and
// everything from here on, the arguments included, is in it; what it cannot hold is told.
std::vector<std::string> inCodePage(std::vector<std::string> args, Surroundings& s) {
    std::optional<std::string> chosen;
    std::optional<std::string> settingsFile;
    for (std::size_t i = 1; i < args.size(); ++i) {
        for (const char* name : {"--code-page", "--settings"}) {
            const std::string option = name;
            std::optional<std::string> value;
            if (args[i] == option) {
                if (i + 1 >= args.size()) throw UsageError{option + " needs a value"};
                value = args[i + 1];
                if (option == "--code-page")
                    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                               args.begin() + static_cast<std::ptrdiff_t>(i) + 2),
                        --i;
            } else if (args[i].rfind(option + "=", 0) == 0) {
                value = args[i].substr(option.size() + 1);
                if (option == "--code-page") args.erase(args.begin() + static_cast<std::ptrdiff_t>(i)), --i;
            }
            if (value) (option == "--code-page" ? chosen : settingsFile) = value;
            if (value) break;
        }
    }
    int number = 0;
    if (chosen) {
        const auto [ptr, ec] = std::from_chars(chosen->data(), chosen->data() + chosen->size(), number);
        if (ec != std::errc() || ptr != chosen->data() + chosen->size() || !text::CodePage::byNumber(number)) {
            std::string numbers;
            for (int n : text::CodePage::choices())
                numbers += (numbers.empty() ? "" : ", ") + std::to_string(n);
            throw UsageError{"--code-page takes one of " + numbers + ", not \"" + *chosen + "\""};
        }
    } else {
        number = app::storedCodePage(settingsFile ? *settingsFile : windowSettingsLocation(s).settingsFile);
    }
    const text::CodePage& page = *text::CodePage::byNumber(number);
    text::CodePage::setCurrent(page);
    if (page.isUtf8()) return args;
    std::size_t lost = 0;
    for (std::string* path : {&s.exePath, &s.userDirs.configDir, &s.userDirs.dataDir})
        *path = page.fromUtf8(*path);
    for (std::string& arg : args) {
        std::size_t replaced = 0;
        arg = page.fromUtf8(arg, &replaced);
        lost += replaced;
    }
    if (lost > 0)
        s.err << programName << ": " << lost << (lost == 1 ? " character" : " characters")
              << " of the arguments cannot be written in the code page " << page.name() << " and became \"?\"\n";
    return args;
}

LoadedJob loadJobToSend(const Options& o, Surroundings& s, session::JobSession& session) {
    LoadedJob loaded = loadJob(o, session);
    if (o.doNotMail) session.settings().doNotMailFile = absolutePath(*o.doNotMail);
    bool loadErrors = false;
    for (const auto& m : loaded.messages) {
        s.err << programName << ": " << consoleText(m.text) << '\n';
        loadErrors = loadErrors || m.icon == merge::MessageIcon::Error;
    }
    // Nobody watches an unattended run: a job that did not open whole is not mailed by surprise.
    if (loadErrors && !o.force)
        throw Refusal{exitRefused, "the job did not open cleanly; use --force to send it as it is"};
    return loaded;
}

void applySendOptions(const Options& o, app::Job& job) {
    if (o.host) job.hostName = *o.host;
    if (o.port) job.hostPort = *o.port;
    if (o.timeoutMs) job.connectionTimeout = *o.timeoutMs;
    if (o.fromName) job.fromName = *o.fromName;
    if (o.fromAddress) job.fromAddress = *o.fromAddress;
    if (o.security) job.security = *o.security;
    if (o.user) job.userName = *o.user;
    if (o.noVerify) job.verifyCertificate = false;
    if (o.allowPlainLogin) job.allowPlainLogin = true;
    if (o.replyTimeout) job.replyTimeout = *o.replyTimeout;
    if (o.ehlo) job.ehloName = *o.ehlo;
    if (!job.ehloName.empty() && !send::isValidEhloName(job.ehloName))
        throw Refusal{exitRefused, send::invalidEhloNameMessage(job.ehloName, "the settings file's EHLO Name")};
    if (o.connections) job.connections = *o.connections;
    if (o.maxPerMinute) job.maxPerMinute = *o.maxPerMinute;
    if (o.retryWait) job.retryWait = *o.retryWait;
    if (o.giveUpAfter) job.giveUpAfter = *o.giveUpAfter;
    if (o.maxPerDay) job.maxPerDay = *o.maxPerDay;
    if (o.limitsCountRecipients) job.limitsCountRecipients = *o.limitsCountRecipients;
    if (o.replyTo) job.replyTo = *o.replyTo;
    if (o.unsubscribe) job.unsubscribe = *o.unsubscribe;
    applyOAuthOptions(o.oauth, job);
    job.testMode = !o.live;
}

// The window's checks in its order; its confirmations have no one to ask here.
void passSendChecks(const Options& o, Surroundings& s, const session::JobSession& session,
                    const std::string& templateText, const std::string& logPath) {
    for (const session::SendCheck& c : session.sendChecks(templateText, session.job().testMode, logPath)) {
        switch (c.kind) {
        case session::SendCheckKind::Refusal:
        case session::SendCheckKind::LogFolderRefusal:
            throw Refusal{exitRefused, c.message.text};
        case session::SendCheckKind::TemplateQuestion:
            s.err << consoleText(c.report) << '\n';
            if (!o.force) throw Refusal{exitRefused, "the template check found problems; use --force to send anyway"};
            break;
        case session::SendCheckKind::ReplacedCharactersQuestion:
            s.err << consoleText(c.report) << '\n';
            if (!o.force)
                throw Refusal{exitRefused, "characters the code page lacks would go out as \"?\"; choose a code page "
                                           "that holds them, or use --force to send anyway"};
            break;
        case session::SendCheckKind::FormulaQuestion:
            s.err << consoleText(c.report) << '\n';
            if (!o.force)
                throw Refusal{exitRefused, "formula cells of the workbook may be out of date or empty; open and save "
                                           "it in a spreadsheet, or use --force to send anyway"};
            break;
        case session::SendCheckKind::AttachmentQuestion:
            s.err << consoleText(c.report) << '\n';
            if (!o.force)
                throw Refusal{exitRefused, "some rows name attachments that cannot be read; use --force to send the "
                                           "others (those rows fail)"};
            break;
        case session::SendCheckKind::CopyAddressQuestion:
            s.err << consoleText(c.report) << '\n';
            if (!o.force)
                throw Refusal{exitRefused,
                              "some rows name a Cc or Bcc address that cannot be used; use --force to send "
                              "the others (those rows fail)"};
            break;
        default:
            break;
        }
    }
}

// A live mailing looks in its log for rows that got this subject lately: they are left out with
// --skip-already-sent, mailed again with --force, and otherwise stop the mailing.
void guardAlreadySent(const Options& o, Surroundings& s, session::JobSession& session, const std::string& logPath) {
    session.skipAlreadySent({});
    if (session.job().testMode || session.settings().alreadySentDays <= 0) return;
    session::AlreadySent found;
    try {
        found = session.findAlreadySent(logPath, s.now());
    } catch (const Error& e) {
        if (!o.force)
            throw Refusal{exitRefused, std::string("cannot look in the log for rows mailed already: ") + e.what() +
                                           "; use --force to send anyway"};
        s.err << programName << ": cannot look in the log for rows mailed already: " << consoleText(e.what()) << '\n';
        return;
    }
    if (found.empty()) return;
    const std::string count = std::to_string(found.rows.size()) + (found.rows.size() == 1 ? " row" : " rows");
    const std::string when = " " + session::alreadySentPeriod(session.settings().alreadySentDays);
    if (o.skipAlreadySent) {
        session.skipAlreadySent(found);
        s.err << "leaving out " << count << " mailed this subject" << when << '\n';
        return;
    }
    for (std::size_t i = 0; i < found.rows.size(); ++i)
        s.err << "row " << found.rows[i] << ": " << consoleText(found.addresses[i])
              << consoleText(session::alreadySentNote(found, i)) << '\n';
    if (!o.force)
        throw Refusal{exitRefused, count + " of this grid got this subject" + when +
                                       "; use --skip-already-sent to leave them out, or --force to send to all"};
}

// Never from an argument: other users of the machine can read those.
void supplySendPassword(Surroundings& s, session::JobSession& session) {
    session.useSecretStore(s.secretStore);
    if (session.signIn().oauthLogin()) {
        if (auto refusal = supplySignInForSend(s, session)) throw Refusal{exitRefused, *refusal};
        return;
    }
    const bool havePassword = session.signIn().supplyPassword({
        .given = s.environmentPassword,
        .ask = [&s](const merge::UserMessage& prompt) -> std::optional<std::string> {
            if (!s.askPassword) return std::nullopt;
            return s.askPassword(consoleText(prompt.text) + " ");
        },
        .storeFailed =
            [&s](const std::string& reason) {
                s.err << programName << ": the secret store could not be read: " << consoleText(reason) << '\n';
            },
    });
    if (!havePassword)
        throw Refusal{exitRefused, "no password for " + session.job().userName +
                                       ": set QUILLORY_SMTP_PASSWORD or run on a terminal"};
}

// A mailing with a start time waits for it once everything that can refuse it has been done: the
// password is asked for now, while the user is at the terminal. Its journal records the wait, so
// a program that ends meanwhile leaves word that it sent nothing. False: interrupted, nothing sent.
bool waitForStart(const Options& o, Surroundings& s, session::JobSession& session, const std::string& logPath) {
    const std::optional<session::StartTime> start = session::parseStartTime(*o.at, s.now());
    if (!start) throw UsageError{"--at \"" + *o.at + "\": expected " + std::string(session::startTimeForms)};
    const std::string when = session::startTimeText(start->at);
    if (session.job().maxPerDay > 0) {
        // Counted again at the start; a log it cannot be counted from is better refused now.
        try {
            session::sentWithinDay(logPath, s.now());
        } catch (const Error& e) {
            throw Refusal{exitRefused, std::string("the daily limit cannot be counted from the log: ") + e.what()};
        }
    }
    if (start->passed) {
        s.err << programName << ": the start time " << when << " has passed: starting now\n";
        return true;
    }
    supplySendPassword(s, session);
    // Caught before the journal is written: an interrupt from then on removes it.
    if (s.catchInterrupt) s.catchInterrupt();
    try {
        session.beginStartWait(logPath, start->at);
    } catch (const Error& e) {
        throw Refusal{exitRefused, e.what()};
    }
    s.err << programName << ": waiting to start at " << when << " (in "
          << session::countdownText(session::secondsToStart(s.now(), start->at)) << "); Ctrl+C cancels\n";
    s.err.flush();
    if (s.mailingPoint) s.mailingPoint("waiting", 0);
    std::string shown;
    for (;;) {
        const double now = s.now();
        if (session::startReached(now, start->at)) break;
        if (s.interrupted && s.interrupted()) {
            session.endStartWait();
            if (!shown.empty()) s.err << '\n';
            s.err << programName << ": interrupted before the start time; nothing was sent\n";
            return false;
        }
        const double left = session::secondsToStart(now, start->at);
        if (s.progressBar) {
            const std::string line = "starts in " + session::countdownText(left);
            if (line != shown) {
                s.err << '\r' << line << std::flush;
                shown = line;
            }
        }
        // Short sleeps: the start is late by no more than one, and an interrupt is heard at once.
        const auto sleep = std::chrono::duration<double>(std::clamp(left, 0.001, 0.1));
        std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(sleep));
    }
    if (!shown.empty()) s.err << '\n';
    session.endStartWait();
    s.err << programName << ": starting (set for " << when << ")\n";
    return true;
}

struct MailingEnd {
    bool interrupted = false;
    int leftToJournal = 0;    // rows on their way when a second interrupt ended the wait for them
    bool dailyLimit = false;  // the daily limit stopped the mailing
    bool serverLimit = false; // the server's daily sending limit stopped it
    std::optional<mailbox::SentCopyReport> sentCopies;
};

// Runs the mailing to its end through the driver.
MailingEnd runMailing(const Options& o, Surroundings& s, session::JobSession& session, const std::string& templateText,
                      const std::string& logPath, const std::optional<mailbox::ImapAccount>& sentCopy) {
    app::Job& job = session.job();
    MailingEnd end;
    // Made once the run has counted its rows.
    std::optional<ProgressReport> progress;
    int handedOver = 0;
    session::BlockingScheduler scheduler(s.interrupted);
    session::MailingView view;
    view.templateText = [&templateText] { return templateText; };
    view.testMode = [&job] { return job.testMode; };
    view.rowHandedOver = [&](int, const std::string&) {
        if (s.mailingPoint) s.mailingPoint("row", ++handedOver);
    };
    view.outcomesRecorded = [&] {
        if (const send::MailingRun* run = session.run(); run && progress)
            progress->rowDone(static_cast<int>(job.resultList.size()), static_cast<int>(run->failures().size()));
    };
    view.held = [&](const session::MailingHold& hold) {
        if (hold.rowsWaiting == 0) return;
        if (s.mailingPoint) s.mailingPoint("wait", hold.rowsWaiting);
        // The daily limit has its own line when it is reached.
        session::MailingHold rows = hold;
        rows.dailyLimitUntil.reset();
        s.err << "\n" << programName << ": " << session::describeHold(rows) << '\n';
    };
    view.dailyLimitReached = [&](double continuesAt) {
        s.err << "\n"
              << programName << ": daily limit reached: continues " << session::dayWords(continuesAt, s.now()) << "at "
              << session::clockText(continuesAt);
        if (o.waitForQuota) {
            s.err << " (waiting)\n";
            return true;
        }
        s.err << '\n';
        end.dailyLimit = true;
        return false;
    };
    view.serverLimitReached = [&](const std::string& reply, double continuesAt) {
        s.err << "\n"
              << programName << ": the server's daily sending limit is reached (" << consoleText(reply)
              << "); it can be expected to take more from " << log::isoDateText(continuesAt) << ' '
              << session::clockText(continuesAt);
        if (o.waitForQuota) {
            s.err << " (waiting)\n";
            return true;
        }
        s.err << '\n';
        end.serverLimit = true;
        return false;
    };
    if (sentCopy) showSentCopies(view, s);
    session::MailingDriver driver(session, scheduler, std::move(view),
                                  o.wrap ? static_cast<std::size_t>(*o.wrap) : defaultWrap);
    if (sentCopy) keepSentCopies(driver, *sentCopy, s);
    driver.useClock(s.now);
    try {
        driver.countDailyLimitFrom(logPath);
    } catch (const Error& e) {
        throw Refusal{exitRefused, std::string("the daily limit cannot be counted from the log: ") + e.what()};
    }
    try {
        driver.start();
    } catch (const send::SessionRefused& e) {
        if (e.loginRefused() && session.signIn().oauthLogin())
            throw Refusal{exitUnreachable, std::string(e.what()) + " with quillory-cli login"};
        throw Refusal{exitUnreachable, e.what()};
    } catch (const Error& e) {
        throw Refusal{exitUnreachable, std::string("Unable to connect: ") + e.what()};
    }
    progress.emplace(s.err, s.progressBar, job.rowTotal);

    if (job.testMode) s.err << "test mode: no message is handed to the server (--live sends them)\n";
    if (s.catchInterrupt) s.catchInterrupt();
    if (s.mailingPoint) s.mailingPoint("started", 0);
    driver.resume();
    // An interrupted run still waits for the rows already handed over: they are on their way
    // to the server and the log must say so. Interrupted again, it leaves them to the journal.
    end.interrupted = scheduler.wasInterrupted();
    if (end.interrupted && driver.running() && session.run())
        s.err << "\n"
              << programName << ": interrupted; waiting for the server to answer " << session.run()->rowsInFlight()
              << (session.run()->rowsInFlight() == 1 ? " message" : " messages") << " (Ctrl+C again to stop waiting)\n";
    while (driver.running()) {
        if (s.interruptedTwice && s.interruptedTwice()) {
            end.leftToJournal = driver.abandon();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        driver.collect();
    }
    driver.complete();
    progress->end();
    end.sentCopies = driver.sentCopyReport();
    return end;
}

int send(const Options& o, Surroundings& s) {
    session::JobSession session(fileExists);
    app::Job& job = session.job();
    const app::Settings& settings = session.settings();
    const app::SettingsLocation where = readSettings(o, s, session);
    const LoadedJob loaded = loadJobToSend(o, s, session);
    applySendOptions(o, job);

    // A log that the user named or the one the window mails to; the default one is created.
    const std::string logPath =
        o.logFile ? absolutePath(*o.logFile)
                  : (settings.currentLogFile.empty() ? settings.lastLogFile : settings.currentLogFile);
    // An installed copy's first mailing goes to the default log in the user's data folder,
    // which nothing has made yet. Any other missing folder is the user's mistake, refused below.
    if (!o.logFile && text::withTrailingSeparator(text::fileDir(logPath)) == where.logDir)
        app::createSettingsFolders("", where.logDir);
    passSendChecks(o, s, session, loaded.templateText, logPath);

    ConsoleObserver observer(s.err);
    log::TlogWriter writer(session.savedLogHooks(), observer, s.now, s.logFiles);
    writer.setLockWait(logLockWait);
    writer.setJournalling(s.journal);
    session.useLogWriter(writer);
    // A mailing interrupted earlier goes into the log before anything reads it: the guard and
    // the daily limit must see the rows it sent, and the log keeps the order the mailings ran in.
    const std::vector<log::JournalRecovery> recovered = session.recoverInterruptedMailings(logPath);
    if (const std::string told = log::recoveryMessage(recovered); !told.empty())
        s.err << programName << ": " << consoleText(told) << '\n';
    if (log::rowsLeftOutOfLog(recovered) && !job.testMode && !o.force)
        throw Refusal{exitRefused, "an interrupted mailing's journal could not be added to the log, so the rows it "
                                   "sent cannot be told apart; use --force to send anyway"};
    guardAlreadySent(o, s, session, logPath);
    // Before any wait for the start time and before the mailing is logged: a mailbox without a
    // password refuses the send while the user is there to hear it.
    std::optional<mailbox::ImapAccount> sentCopy;
    try {
        sentCopy = sentCopyAccount(*o.args, s, settings, job, !job.testMode);
    } catch (const Error& e) {
        throw Refusal{exitRefused, e.what()};
    }
    if (o.at) {
        if (!waitForStart(o, s, session, logPath)) return exitInterrupted;
        // The log may have changed meanwhile: another mailing, or one a crash left in a journal.
        const std::vector<log::JournalRecovery> more = session.recoverInterruptedMailings(logPath);
        if (const std::string told = log::recoveryMessage(more); !told.empty())
            s.err << programName << ": " << consoleText(told) << '\n';
        if (log::rowsLeftOutOfLog(more) && !job.testMode && !o.force)
            throw Refusal{exitRefused, "an interrupted mailing's journal could not be added to the log, so the rows "
                                       "it sent cannot be told apart; use --force to send anyway"};
        guardAlreadySent(o, s, session, logPath);
    }
    try {
        session.beginLogRecord(logPath, loaded.templateText);
    } catch (const Error& e) {
        throw Refusal{exitRefused, e.what()};
    }
    supplySendPassword(s, session);
    const MailingEnd end = runMailing(o, s, session, loaded.templateText, logPath, sentCopy);
    const send::MailingRun& run = *session.run();
    const bool logged = writer.saveKeptRecordsAtExit() == 0;

    s.out << job.sentCount << " handled, " << run.failures().size() << " failed";
    if (!run.unknownOutcomes().empty()) s.out << ", " << run.unknownOutcomes().size() << " outcome unknown";
    s.out << '\n';
    for (const send::RowFailure& f : run.failures())
        s.out << "row " << f.row << ": " << consoleText(f.address) << ": " << consoleText(f.reason) << '\n';
    for (const send::RowFailure& f : run.unknownOutcomes())
        s.out << "row " << f.row << ": " << consoleText(f.address)
              << ": outcome unknown, not sent again: " << consoleText(f.reason) << '\n';
    if (!run.skips().empty()) s.out << session::JobSession::skipSummary(run.skips()) << '\n';
    // Copies never change the exit code: the rows went whatever became of them.
    if (end.sentCopies) reportSentCopies(*end.sentCopies, s);
    for (const send::RowSkip& k : run.skips())
        s.out << "row " << k.row << ": " << consoleText(k.address) << ": not sent, " << k.reason << '\n';
    for (const send::RowFailure& f : run.notSent())
        s.out << "row " << f.row << ": " << consoleText(f.address) << ": not sent, " << consoleText(f.reason) << '\n';
    s.out.flush();
    // A record that did not reach the log is what a script must hear about first: the log is
    // the only account of who was mailed.
    if (!logged) return exitNotLogged;
    if (end.leftToJournal > 0) {
        s.err << programName << ": interrupted twice; " << end.leftToJournal
              << (end.leftToJournal == 1 ? " message was" : " messages were")
              << " still on the way to the server: the mailing stays in its journal beside the log, and the next send "
                 "to the log or quillory-cli log recover "
              << consoleText(logPath) << " logs it with their outcome unknown\n";
        return exitInterrupted;
    }
    if (end.interrupted) {
        s.err << programName << ": interrupted; " << job.resultList.size() << " of " << job.rowTotal
              << (job.rowTotal == 1 ? " row was" : " rows were") << " handled and logged\n";
        return exitInterrupted;
    }
    if (end.dailyLimit) {
        const int unsent = job.rowTotal - static_cast<int>(job.resultList.size());
        s.err << programName << ": the daily limit of " << job.maxPerDay
              << (job.limitsCountRecipients ? " recipients" : " messages") << " stopped the mailing; " << unsent
              << (unsent == 1 ? " row is" : " rows are")
              << " logged as not sent (\"Paste unsent rows\" in the log browser, or run again with "
                 "--wait-for-quota)\n";
        return exitDailyLimit;
    }
    if (end.serverLimit) {
        const int unsent =
            job.rowTotal - static_cast<int>(job.resultList.size()) + static_cast<int>(run.notSent().size());
        s.err << programName << ": the server's daily sending limit stopped the mailing; " << unsent
              << (unsent == 1 ? " row is" : " rows are")
              << " logged as not sent (\"Paste unsent rows\" in the log browser, or run again with "
                 "--wait-for-quota)\n";
        return exitDailyLimit;
    }
    // A row that may not have arrived is as much the script's concern as one that failed.
    return run.failures().empty() && run.unknownOutcomes().empty() ? exitOk : exitRowsFailed;
}

int login(const Options& o, Surroundings& s) {
    session::JobSession session(fileExists);
    readSettings(o, s, session);
    if (o.user) session.job().userName = *o.user;
    applyOAuthOptions(o.oauth, session.job());
    return runLogin(s, session);
}

} // namespace

int previewCommand(const ParsedArguments& args, Surroundings& s) {
    return preview(optionsOf(args), s);
}

int checkCommand(const ParsedArguments& args, Surroundings& s) {
    return check(optionsOf(args), s);
}

int sendCommand(const ParsedArguments& args, Surroundings& s) {
    return send(optionsOf(args), s);
}

int loginCommand(const ParsedArguments& args, Surroundings& s) {
    return login(optionsOf(args), s);
}

std::string loadTestJob(const ParsedArguments& args, Surroundings& s, session::JobSession& session) {
    Options o = optionsOf(args);
    // The test goes to the user alone: a job that did not open cleanly is tested as it is, the
    // messages of its opening told.
    o.force = true;
    readSettings(o, s, session);
    const LoadedJob loaded = loadJobToSend(o, s, session);
    applySendOptions(o, session.job());
    session.job().testMode = false;
    return loaded.templateText;
}

void supplyTestPassword(Surroundings& s, session::JobSession& session) {
    supplySendPassword(s, session);
}

std::string consoleText(std::string_view codePageText) {
    std::string lines;
    lines.reserve(codePageText.size());
    for (std::size_t i = 0; i < codePageText.size(); ++i) {
        const char c = codePageText[i];
        if (c == '\r' || c == '\n') {
            lines.push_back('\n');
            const char pair = c == '\r' ? '\n' : '\r';
            if (i + 1 < codePageText.size() && codePageText[i + 1] == pair) ++i;
        } else {
            lines.push_back(c);
        }
    }
    return text::CodePage::current().toUtf8(lines);
}

int run(const std::vector<std::string>& arguments, Surroundings& s) {
    try {
        return runCommand(inCodePage(arguments, s), s);
    } catch (const UsageError& e) {
        s.err << programName << ": " << consoleText(e.message) << "\nTry '" << programName << " --help'.\n";
        return exitRefused;
    } catch (const Refusal& r) {
        s.err << programName << ": " << consoleText(r.message) << '\n';
        return r.exitCode;
    } catch (const merge::MessageError& e) {
        s.err << programName << ": " << consoleText(e.message().text) << '\n';
        return exitRefused;
    } catch (const Error& e) {
        s.err << programName << ": " << consoleText(e.what()) << '\n';
        return exitRefused;
    } catch (const std::bad_alloc&) {
        s.err << programName << ": " << consoleText(merge::outOfMemoryMessage().text) << '\n';
        return exitRefused;
    }
}

} // namespace quillory::cli
