// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/settings_file.h"

#include "text/code_page.h"
#include "text/file_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

using namespace quillory;
using namespace quillory::app;

namespace {

// Holds the two objects that loading settings fills, so the helpers can pass them together.
struct Loaded {
    Settings settings;
    Job job;
};

// Job holds an atomic, so results are filled in place.
void load(Loaded& l, std::string_view ini, const std::set<std::string>& existing = {}) {
    // The folder "/opt/q/" is where the default log is looked for. The predicate answers from
    // existing, so with the default empty set every file counts as missing.
    loadSettingsText(ini, l.settings, l.job, "/opt/q/", [&](const std::string& p) { return existing.count(p) > 0; });
}

// Drops the tags, for checks that care only which paths survived.
std::vector<std::string> paths(const std::vector<RecentEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(e.path);
    return out;
}

// Every stored value away from its default, so a key that is not read back shows.
void makeUnusual(Loaded& l) {
    Settings& s = l.settings;
    l.job.testMode = false;
    s.autoGridResize = false;
    l.job.hostName = "smtp.example.org";
    l.job.hostPort = 2525;
    l.job.fromName = "Ann \xC9lise";
    l.job.fromAddress = "ann@example.org";
    l.job.connectionTimeout = 4321;
    l.job.security = merge::Security::Tls;
    l.job.userName = "ann";
    l.job.verifyCertificate = false;
    l.job.allowPlainLogin = true;
    l.job.replyTimeout = 17;
    l.job.ehloName = "relay.example.org";
    s.textSize = 14;
    s.warnTestMode = false;
    s.warnSendMode = true;
    s.warnSubjectBlank = true;
    s.warnNotLogged = false;
    s.trackTemplate = false;
    s.confirmLogFile = false;
    s.workbookCells = merge::WorkbookValues::Stored;
    // Five entries make a full list, each written and read back with a different tag.
    s.recentGrids = {{"g1.txt", RecentTag::Tab},
                     {"g2.csv", RecentTag::Csv},
                     {"g3.xls", RecentTag::Excel},
                     {"g4.dor", RecentTag::Dor},
                     {"g5.xlsx", RecentTag::Xlsx}};
    s.recentTemplates = {{"t1.txt", RecentTag::Txt}, {"t2.dor", RecentTag::Dor}};
    s.recentFiles = {{"f1.dor", RecentTag::Dor}, {"f2.dor", RecentTag::Dor}};
    s.lastLogFile = "/logs/last.log";
    s.currentLogFile = "/logs/a.log";
    s.confirmSaved = false;
    s.fileOpen = 1;
    s.fileOpenLevel = 3;
    s.showDate = s.showTime = s.showAttachments = s.showSender = false;
    s.leftHostPanelWidth = 1;
    s.headerMemoHeight = 2;
    s.treeColWidth = 3;
    s.dateColWidth = 4;
    s.timeColWidth = 5;
    s.attachmentsColWidth = 6;
    s.senderColWidth = 7;
    s.treeFormWidth = 8;
    s.treeFormHeight = 9;
    // A negative value checks that signed numbers survive.
    s.treeFormTop = -10;
    s.treeFormLeft = 11;
    s.logFontSize = 12;
    s.searchPanelHeight = 13;
    s.mailingDate = s.mailingTime = s.mailingAttachment = s.mailingSubject = s.mailingSender = true;
    s.recipientDate = s.recipientTime = s.recipientAttachment = s.recipientSubject = s.recipientSender = true;
    // These logs are among the paths given to load as existing in the round trip, so they are
    // kept.
    s.savedLogFiles = {"/logs/a.log", "/logs/last.log"};
    s.viewedLogFiles = {"/logs/v.log"};
    s.imapHost = "imap.example.com";
    s.imapPort = 1143;
    s.imapSecurity = merge::Security::StartTls;
    s.imapUser = "ann@example.com";
    s.imapVerifyCertificate = false;
    s.imapAllowPlainLogin = true;
}

} // namespace

// The first save is made from unusual values, and loading it and saving again must give identical
// text.
TEST(SettingsFile, EveryValueSurvivesSaveAndLoad) {
    Loaded before, after;
    makeUnusual(before);
    // The empty first argument is the old file text; with none there is nothing to merge, so only
    // the settings' own keys are written.
    const std::string text = saveSettingsText("", before.settings, before.job);
    // Logs listed as existing are kept; a missing one would be dropped on load, and the second
    // save would differ.
    load(after, text, {"/logs/a.log", "/logs/last.log", "/logs/v.log"});
    // Saving what was loaded gives the same file only if every key was read back.
    EXPECT_EQ(saveSettingsText("", after.settings, after.job), text);
    EXPECT_EQ(after.settings.recentGrids, before.settings.recentGrids);
    EXPECT_EQ(after.job.fromName, "Ann \xC9lise");
    EXPECT_FALSE(after.job.testMode);
    EXPECT_EQ(after.settings.currentLogFile, "/logs/a.log");
    EXPECT_EQ(after.settings.lastLogFile, "/logs/last.log");
}

// With no IMAP section the account stays empty, with port 993 and Tls. A section that sets only
// Security=0 takes port 143.
TEST(SettingsFile, TheMailboxAccountIsOffUntilSetAndKeepsItsOwnKeys) {
    Loaded none;
    load(none, "[SMTP]\r\nHost Name=smtp.example.com\r\nUser Name=ann\r\n", {});
    EXPECT_EQ(none.settings.imapHost, "");
    EXPECT_EQ(none.settings.imapPort, 993);
    EXPECT_EQ(none.settings.imapSecurity, merge::Security::Tls);
    Loaded plain;
    load(plain, "[IMAP]\r\nHost Name=imap.example.com\r\nSecurity=0\r\nUser Name=ann\r\n", {});
    EXPECT_EQ(plain.settings.imapPort, 143); // the port a server without TLS from the first byte takes
    EXPECT_EQ(plain.settings.imapSecurity, merge::Security::None);
    // Saving writes the IMAP keys in a fixed order, with certificate checking on and plain login
    // off by default.
    const std::string text = saveSettingsText("", plain.settings, plain.job);
    EXPECT_TRUE(plain.settings.imapVerifyCertificate);
    EXPECT_FALSE(plain.settings.imapAllowPlainLogin);
    EXPECT_NE(text.find("[IMAP]\r\nHost Name=imap.example.com\r\nHost Port=143\r\nSecurity=0\r\nUser Name=ann\r\n"
                        "Verify Certificate=1\r\nAllow Plain Login=0\r\n"),
              std::string::npos)
        << text;
}

// The fragments must appear in this order: each search starts where the previous fragment was
// found, so one out of order is not found.
TEST(SettingsFile, WritesTheExactKeySpellingsAndOrder) {
    Loaded l;
    l.settings.recentGrids = {{"a.txt", RecentTag::Tab}, {"b.xls", RecentTag::Excel}, {"c.ods", RecentTag::Ods}};
    l.settings.recentFiles = {{"j.dor", RecentTag::Dor}};
    l.settings.lastLogFile = "/x/q.log";
    l.settings.currentLogFile = "/x/r.log";
    l.settings.savedLogFiles = {"/x/q.log", "/x/r.log"};
    l.settings.viewedLogFiles = {"/x/v.log"};
    const std::string text = saveSettingsText("", l.settings, l.job);
    // The fragments cover parts of sections, skipping keys between them. The defaults of a new
    // Settings and Job show here, among them port 25, connection timeout 1000, text size 10 and
    // code page 65001.
    const char* expectedInOrder[] = {
        "[BUTTONS]\r\ntest mode=1\r\nauto grid resize=1\r\n",
        "[SMTP]\r\nHost Name=\r\nHost Port=25\r\nSecurity=0\r\nUser Name=\r\nLogin=0\r\nOAuth2 Provider=microsoft\r\n"
        "OAuth2 Client ID=\r\nOAuth2 Client Secret=\r\nOAuth2 Authorization URL=\r\nOAuth2 Token URL=\r\n"
        "OAuth2 Device URL=\r\nOAuth2 Scope=\r\nVerify Certificate=1\r\nConnections=1\r\nMax Per Minute=0\r\n"
        "Allow Plain Login=0\r\nReply Timeout=60\r\nEHLO Name=\r\nRetry Wait=60\r\nGive Up After=30\r\n"
        "Max Per Day=0\r\nLimits Count Recipients=0\r\n",
        "[MAIL]\r\nFrom Name=\r\nFrom Address=\r\n",
        "[OPTIONS]\r\nConnection Timeout=1000\r\nText Size=10\r\nCode Page=65001\r\nWarn test mode=1\r\nWarn send "
        "mode=0\r\n"
        "Warn subject blank=0\r\nWarn not logged=1\r\nTrack template=1\r\nAuto grid resize=1\r\nConfirm log file=1\r\n"
        "Do Not Mail List=\r\nWarn Already Sent Days=30\r\nWorkbook Cells=shown\r\n",
        "[GRID FILES]\r\nfile[1]=a.txt\r\nfile type[1]=tab\r\nfile[2]=b.xls\r\nfile type[2]=excel\r\nfile[3]=c.ods\r\n"
        "file type[3]=ods\r\n",
        "[FILES]\r\nfile[1]=j.dor\r\nfile type[1]=dor\r\n",
        "[LOG]\r\nlast log=/x/q.log\r\ncurrent log=/x/r.log\r\nconfirm saved=1\r\nfile open=0\r\nfile open "
        "level=1\r\nshow date=1\r\n",
        "search panel height=100\r\nmailing date=0\r\n",
        "recipient sender=0\r\n",
        "[SAVED LOG FILES]\r\nsaved log files 1=/x/q.log\r\nsaved log files 2=/x/r.log\r\n",
        "[VIEWED LOG FILES]\r\nviewed log files 1]=/x/v.log\r\n",
    };
    std::size_t at = 0;
    for (const char* part : expectedInOrder) {
        SCOPED_TRACE(part);
        const auto found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << text;
        at = found;
    }
    // recentTemplates is empty here, and no header is written for it.
    EXPECT_EQ(text.find("[TEMPLATE FILES]"), std::string::npos) << "an empty list writes no section";
}

// An old file's clear client secret is read either way; whether a save writes it depends only on
// oauthClientSecretInStore.
TEST(SettingsFile, AClientSecretKeptInTheSecretStoreIsNotWrittenInClear) {
    const std::string old = "[SMTP]\r\nOAuth2 Client ID=app-1\r\nOAuth2 Client Secret=s3cret-app\r\n";
    Loaded l;
    load(l, old);
    EXPECT_EQ(l.job.oauthClientSecret, "s3cret-app"); // an old file's clear value is still read
    EXPECT_FALSE(l.settings.oauthClientSecretInStore);
    // Until the store has it, the file keeps it: nothing is lost.
    EXPECT_NE(saveSettingsText(old, l.settings, l.job).find("OAuth2 Client Secret=s3cret-app\r\n"), std::string::npos);
    l.settings.oauthClientSecretInStore = true;
    // With the flag set the key is left out entirely, even though the old text being merged held
    // it, while the client ID beside it is kept.
    const std::string text = saveSettingsText(old, l.settings, l.job);
    EXPECT_EQ(text.find("s3cret-app"), std::string::npos) << text;
    EXPECT_EQ(text.find("OAuth2 Client Secret"), std::string::npos) << text;
    EXPECT_NE(text.find("OAuth2 Client ID=app-1\r\n"), std::string::npos) << text;
}

// The job starts at 3 connections and 7 a minute, so each case shows what loading sets. An
// accepted value is taken; one out of range, not a number or missing gives 1 connection and no
// limit, which is 0.
TEST(SettingsFile, ConnectionsAndRateOutsideTheirRangeFallBackToOneAndNoLimit) {
    struct Case {
        const char* ini;
        int connections, maxPerMinute;
    };
    const Case cases[] = {
        {"[SMTP]\r\nConnections=4\r\nMax Per Minute=120\r\n", 4, 120},
        {"[SMTP]\r\nConnections=9\r\nMax Per Minute=-5\r\n", 1, 0},
        {"[SMTP]\r\nConnections=0\r\nMax Per Minute=x\r\n", 1, 0},
        {"[SMTP]\r\n", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        Loaded l;
        l.job.connections = 3;
        l.job.maxPerMinute = 7;
        load(l, c.ini);
        EXPECT_EQ(l.job.connections, c.connections);
        EXPECT_EQ(l.job.maxPerMinute, c.maxPerMinute);
    }
}

// Zero is accepted for all three values. Negative, non-numeric or missing values give 60, 30 and
// 0, and the flag reads x as false. Each result must also survive a save and a load.
TEST(SettingsFile, RetryWaitGiveUpAfterAndMaxPerDayRoundTripAndFallBackOutsideTheirRange) {
    struct Case {
        const char* ini;
        int retryWait, giveUpAfter, maxPerDay;
        bool countRecipients = false;
    };
    const Case cases[] = {
        {"[SMTP]\r\nRetry Wait=5\r\nGive Up After=90\r\nMax Per Day=2000\r\nLimits Count Recipients=1\r\n", 5, 90,
         2000, true},
        {"[SMTP]\r\nRetry Wait=0\r\nGive Up After=0\r\nMax Per Day=0\r\nLimits Count Recipients=0\r\n", 0, 0, 0},
        {"[SMTP]\r\nRetry Wait=-1\r\nGive Up After=x\r\nMax Per Day=-3\r\nLimits Count Recipients=x\r\n", 60, 30, 0},
        {"[SMTP]\r\n", 60, 30, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        Loaded l;
        l.job.retryWait = 7;
        l.job.giveUpAfter = 8;
        l.job.maxPerDay = 9;
        // Preset to the opposite of the expected flag, so a key that is not read leaves a wrong
        // value.
        l.job.limitsCountRecipients = !c.countRecipients;
        load(l, c.ini);
        EXPECT_EQ(l.job.limitsCountRecipients, c.countRecipients);
        EXPECT_EQ(l.job.retryWait, c.retryWait);
        EXPECT_EQ(l.job.giveUpAfter, c.giveUpAfter);
        EXPECT_EQ(l.job.maxPerDay, c.maxPerDay);

        Loaded again;
        // Reloading the saved text checks that the values are written out, fallbacks included.
        load(again, saveSettingsText("", l.settings, l.job));
        EXPECT_EQ(again.job.retryWait, c.retryWait);
        EXPECT_EQ(again.job.giveUpAfter, c.giveUpAfter);
        EXPECT_EQ(again.job.maxPerDay, c.maxPerDay);
        EXPECT_EQ(again.job.limitsCountRecipients, c.countRecipients);
    }
}

// Security 7 is no known value and gives None, and an invalid Verify Certificate gives true.
// userName is cleared even though neither file has a User Name key.
TEST(SettingsFile, FilesWithoutTheLoginKeysSendPlainAndWithoutLogin) {
    const char* files[] = {"[SMTP]\r\nHost Name=mail\r\nHost Port=25\r\n",
                           "[SMTP]\r\nSecurity=7\r\nVerify Certificate=x\r\n"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        Loaded l;
        // These presets differ from the defaults, so each result comes from the load.
        l.job.security = merge::Security::StartTls;
        l.job.userName = "stale";
        l.job.verifyCertificate = false;
        load(l, file);
        EXPECT_EQ(l.job.security, merge::Security::None);
        EXPECT_EQ(l.job.userName, "");
        EXPECT_TRUE(l.job.verifyCertificate);
    }
}

// 0, 3601, x and a missing key all give 60, overwriting the preset 5.
TEST(SettingsFile, ReplyTimeOutOutsideItsRangeFallsBackToAMinute) {
    for (const char* ini : {"[SMTP]\r\nReply Timeout=0\r\n", "[SMTP]\r\nReply Timeout=3601\r\n",
                            "[SMTP]\r\nReply Timeout=x\r\n", "[SMTP]\r\n"}) {
        SCOPED_TRACE(ini);
        Loaded l;
        l.job.replyTimeout = 5;
        load(l, ini);
        EXPECT_EQ(l.job.replyTimeout, 60);
    }
}

// Cases may use LF line ends, and existing lists which files count as present.
TEST(SettingsFile, LoadParticulars) {
    struct Case {
        const char* what;
        const char* ini;
        std::set<std::string> existing;
        std::function<void(const Loaded&)> check;
    };
    const Case cases[] = {
        {"file[1] ends up on top",
         "[GRID FILES]\nfile[2]=b.txt\nfile type[2]=tab\nfile[1]=a.txt\nfile type[1]=csv\n",
         {},
         [](const Loaded& l) {
             // Entries are placed by their number, not by file order, so file[1] comes first
             // though it is written second.
             EXPECT_EQ(l.settings.recentGrids,
                       (std::vector<RecentEntry>{{"a.txt", RecentTag::Csv}, {"b.txt", RecentTag::Tab}}));
         }},
        {"OPTIONS overrides BUTTONS, read back whatever the case of the g",
         "[BUTTONS]\nauto grid resize=1\n[OPTIONS]\nAuto grid resize=0\n",
         {},
         [](const Loaded& l) { EXPECT_FALSE(l.settings.autoGridResize); }},
        {"BUTTONS alone does not survive the OPTIONS default",
         "[BUTTONS]\nauto grid resize=0\n",
         {},
         [](const Loaded& l) { EXPECT_TRUE(l.settings.autoGridResize); }},
        {"missing last log and no saved logs: one empty entry",
         "[LOG]\nlast log=/gone.log\n",
         {},
         [](const Loaded& l) {
             // The last log is kept though it is missing, but it does not become the current log.
             // The saved list holds one empty entry rather than none.
             EXPECT_EQ(l.settings.lastLogFile, "/gone.log");
             EXPECT_EQ(l.settings.currentLogFile, "");
             EXPECT_EQ(l.settings.savedLogFiles, std::vector<std::string>{""});
         }},
        {"a file without current log takes the last log that exists",
         "[LOG]\nlast log=/v.log\n",
         {"/v.log"},
         [](const Loaded& l) { EXPECT_EQ(l.settings.currentLogFile, "/v.log"); }},
        {"current log is its own key: a viewed last log does not replace it",
         "[LOG]\nlast log=/old.log\ncurrent log=/cur.log\n",
         {"/old.log", "/cur.log"},
         [](const Loaded& l) {
             // Both files exist, and the current log stays the one its own key names.
             EXPECT_EQ(l.settings.lastLogFile, "/old.log");
             EXPECT_EQ(l.settings.currentLogFile, "/cur.log");
         }},
        {"a current log that is gone, or none, leaves no current log even when last log exists",
         "[LOG]\nlast log=/old.log\ncurrent log=/gone.log\n",
         {"/old.log"},
         [](const Loaded& l) { EXPECT_EQ(l.settings.currentLogFile, ""); }},
        {"an empty current log stays empty while there is no default log",
         "[LOG]\nlast log=/old.log\ncurrent log=\n",
         {"/old.log"},
         [](const Loaded& l) { EXPECT_EQ(l.settings.currentLogFile, ""); }},
        {"an empty current log takes the default log once it exists",
         "[LOG]\nlast log=/old.log\ncurrent log=\n",
         {"/old.log", "/opt/q/quillory_default.log"},
         [](const Loaded& l) { EXPECT_EQ(l.settings.currentLogFile, "/opt/q/quillory_default.log"); }},
        {"no last log key: the default beside the program, current when it exists",
         "",
         {"/opt/q/quillory_default.log"},
         [](const Loaded& l) {
             // Without a LOG section the last log is quillory_default.log in the program folder,
             // and the saved list holds it.
             EXPECT_EQ(l.settings.lastLogFile, "/opt/q/quillory_default.log");
             EXPECT_EQ(l.settings.savedLogFiles, std::vector<std::string>{"/opt/q/quillory_default.log"});
         }},
        {"saved and viewed logs in file order, missing files dropped, key names ignored",
         "[SAVED LOG FILES]\nzz=/b.log\nsaved log files 2=/gone.log\naa=/a.log\n"
         "[VIEWED LOG FILES]\nviewed log files 1]=/gone.log\nviewed log files 2]=/a.log\n",
         {"/a.log", "/b.log"},
         [](const Loaded& l) {
             // Entries keep file order, /b.log before /a.log, whatever their keys say, and
             // /gone.log is dropped from both lists.
             EXPECT_EQ(l.settings.savedLogFiles, (std::vector<std::string>{"/b.log", "/a.log"}));
             EXPECT_EQ(l.settings.viewedLogFiles, std::vector<std::string>{"/a.log"});
         }},
        {"no viewed log survives: no fallback entry",
         "[VIEWED LOG FILES]\nviewed log files 1]=/gone.log\n",
         {},
         [](const Loaded& l) { EXPECT_TRUE(l.settings.viewedLogFiles.empty()); }},
        {"unknown or missing type words skip the entry; FILES ignores its type key",
         "[GRID FILES]\nfile[1]=a.txt\nfile type[1]=html\nfile[2]=b.txt\nfile[3]=c.txt\nfile type[3]=txt\n"
         "file[4]=d.dor\nfile type[4]=dor\n[TEMPLATE FILES]\nfile[1]=t.csv\nfile type[1]=csv\nfile[2]=t.txt\n"
         "file type[2]=txt\n[FILES]\nfile[1]=j.dor\nfile type[1]=tab\n",
         {},
         [](const Loaded& l) {
             // In the grids, html is unknown, b.txt has no type and txt is no grid type, so only
             // d.dor remains. Templates accept txt but not csv, and FILES takes j.dor as a job
             // whatever its type key says.
             EXPECT_EQ(paths(l.settings.recentGrids), std::vector<std::string>{"d.dor"});
             EXPECT_EQ(paths(l.settings.recentTemplates), std::vector<std::string>{"t.txt"});
             EXPECT_EQ(l.settings.recentFiles, (std::vector<RecentEntry>{{"j.dor", RecentTag::Dor}}));
         }},
        {"sections and keys match without regard to case",
         "[smtp]\nhost name=mx.example\nHOST PORT=587\n",
         {},
         [](const Loaded& l) {
             // A lower-case section and an upper-case key still match.
             EXPECT_EQ(l.job.hostName, "mx.example");
             EXPECT_EQ(l.job.hostPort, 587);
         }},
        {"values of the wrong form give the default",
         "[BUTTONS]\ntest mode=yes\n[SMTP]\nHost Port=25abc\n[OPTIONS]\nText Size=99999999999999999999\n"
         "Connection Timeout=\nWarn send mode=2\n[LOG]\nfile open=300\nlog font size=-4\n",
         {},
         [](const Loaded& l) {
             // yes is not an integer. 99999999999999999999 overflows and gives text size 10, and
             // an empty value gives 1000. 300 and -4 are out of range and give 0 and 9.
             EXPECT_TRUE(l.job.testMode);
             EXPECT_EQ(l.job.hostPort, 25);
             EXPECT_EQ(l.settings.textSize, 10);
             EXPECT_EQ(l.job.connectionTimeout, 1000);
             EXPECT_TRUE(l.settings.warnSendMode) << "any non-zero integer is true";
             EXPECT_EQ(l.settings.fileOpen, 0);
             EXPECT_EQ(l.settings.logFontSize, 9);
         }},
        {"workbook cells stored, in any case",
         "[OPTIONS]\nWorkbook Cells=Stored\n",
         {},
         [](const Loaded& l) { EXPECT_EQ(l.settings.workbookCells, merge::WorkbookValues::Stored); }},
        {"workbook cells of an unknown word are shown",
         "[OPTIONS]\nWorkbook Cells=formulas\n",
         {},
         [](const Loaded& l) { EXPECT_EQ(l.settings.workbookCells, merge::WorkbookValues::Shown); }},
        {"garbage lines are passed over",
         "\x01\x02 binary junk\nno equals sign here\n[unclosed section\n=value without key\n[MAIL]\n"
         "From Address=me@example.org\n",
         {},
         [](const Loaded& l) { EXPECT_EQ(l.job.fromAddress, "me@example.org"); }},
    };
    // A fresh Loaded per case keeps values from passing between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l;
        load(l, c.ini, c.existing);
        c.check(l);
    }
}

// The File menu variant takes a tag and trims a full list of five before looking for the path. For
// example, adding 2 to 1..5: the trim leaves 1..4, then 2 moves up, giving 2, 1, 3, 4. Adding 5:
// the trim removes 5, which is then added anew with tag Csv.
TEST(SettingsFile, AddRecent) {
    const std::vector<RecentEntry> full = {{"1", RecentTag::Tab},
                                           {"2", RecentTag::Csv},
                                           {"3", RecentTag::Tab},
                                           {"4", RecentTag::Tab},
                                           {"5", RecentTag::Tab}};
    struct Case {
        const char* what;
        std::vector<RecentEntry> list;
        std::string path;
        RecentTag tag;
        std::vector<RecentEntry> expected;
    };
    const Case cases[] = {
        {"an empty path changes nothing", full, "", RecentTag::Tab, full},
        {"a sixth entry drops the oldest",
         full,
         "6",
         RecentTag::Excel,
         {{"6", RecentTag::Excel},
          {"1", RecentTag::Tab},
          {"2", RecentTag::Csv},
          {"3", RecentTag::Tab},
          {"4", RecentTag::Tab}}},
        {"the second of a full list moves up, after the trim: four remain",
         full,
         "2",
         RecentTag::Excel,
         {{"2", RecentTag::Csv}, {"1", RecentTag::Tab}, {"3", RecentTag::Tab}, {"4", RecentTag::Tab}}},
        {"the last of a full list is trimmed first, then added anew",
         full,
         "5",
         RecentTag::Csv,
         {{"5", RecentTag::Csv},
          {"1", RecentTag::Tab},
          {"2", RecentTag::Csv},
          {"3", RecentTag::Tab},
          {"4", RecentTag::Tab}}},
        {"duplicates compare without regard to case and keep their tag and spelling",
         {{"/a/x.txt", RecentTag::Tab}, {"/A/\xC3\x89T\xC3\x89.TXT", RecentTag::Csv}},
         "/a/\xC3\xA9t\xC3\xA9.txt",
         RecentTag::Excel,
         {{"/A/\xC3\x89T\xC3\x89.TXT", RecentTag::Csv}, {"/a/x.txt", RecentTag::Tab}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto list = c.list;
        // A path already present moves up with its old tag and spelling, so 2 stays Csv though it
        // is added as Excel; only a new path takes the given tag.
        addRecent(list, c.path, c.tag);
        EXPECT_EQ(list, c.expected);
    }
}

TEST(SettingsFile, LocationFollowsTheWritabilityOfTheProgramFolder) {
    // The predicate receives the program's folder with its trailing separator. When that folder is
    // writable, both the ini and the logs sit there.
    const auto portable = settingsLocation("/opt/q/quillory", "/home/u/.config/quillory", "/home/u/.local/share/q",
                                           [](const std::string& d) { return d == "/opt/q/"; });
    EXPECT_EQ(portable.settingsFile, "/opt/q/quillory.ini");
    EXPECT_EQ(portable.logDir, "/opt/q/");
    // Otherwise the ini goes to the config folder and the logs to the data folder; Windows-style
    // separators are handled as well.
    const auto installed = settingsLocation("C:\\Program Files\\Q\\quillory.exe", "C:\\Users\\u\\AppData\\Q\\",
                                            "D:\\data\\", [](const std::string&) { return false; });
    EXPECT_EQ(installed.settingsFile, "C:\\Users\\u\\AppData\\Q\\quillory.ini");
    EXPECT_EQ(installed.logDir, "D:\\data\\");
}

// Gives each test its own empty folder for real files.
class SettingsFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("quillory-settings-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string path(const char* name) const { return text::pathText(m_dir / name); }
    std::filesystem::path m_dir;
};

// The old file has a foreign section, a grid list with entries 1 and 5, and the option key in
// another letter case. After the save the foreign key remains, the grid list holds only the new
// entry, and the option reads false.
TEST_F(SettingsFileOnDisk, SaveKeepsForeignKeysAndRewritesTheLists) {
    const std::string ini = path("q.ini");
    text::writeFileAtomically(ini, "[OTHER]\nkeep=me\n[GRID FILES]\nfile[1]=old1\nfile type[1]=tab\nfile[5]=old5\n"
                                   "file type[5]=tab\n[OPTIONS]\nAuto Grid Resize=1\n");
    Loaded l;
    l.settings.autoGridResize = false;
    l.settings.recentGrids = {{"new.csv", RecentTag::Csv}};
    saveSettings(ini, l.settings, l.job);

    Loaded back;
    ASSERT_TRUE(loadSettings(ini, back.settings, back.job, "/", [](const std::string&) { return false; }));
    EXPECT_EQ(back.settings.recentGrids, l.settings.recentGrids);
    EXPECT_FALSE(back.settings.autoGridResize);
    const std::string text = text::readFile(ini);
    // The foreign section comes back with CRLF, though it was written with LF.
    EXPECT_NE(text.find("[OTHER]\r\nkeep=me"), std::string::npos);
    EXPECT_EQ(text.find("old5"), std::string::npos);
    // Only the settings file is left: the temporary file was renamed over it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), std::filesystem::directory_iterator()), 1);
}

// The UTF-8 byte-order mark does not spoil the first section header, and the name's bytes come
// through unchanged.
TEST_F(SettingsFileOnDisk, UnicodeFileWithMarkIsConverted) {
    const std::string ini = path("bom.ini");
    text::writeFileAtomically(ini, "\xEF\xBB\xBF[MAIL]\r\nFrom Name=J\xC3\xBCrgen \xE2\x9C\x93\r\n");
    Loaded l;
    ASSERT_TRUE(loadSettings(ini, l.settings, l.job, "/", [](const std::string&) { return false; }));
    EXPECT_EQ(l.job.fromName, "J\xC3\xBCrgen \xE2\x9C\x93");
}

// storedCodePage reports the page the file names, or 65001 when it names none or a page not
// offered. Loading under that page gives From Name in that page's bytes.
TEST_F(SettingsFileOnDisk, TheFileIsReadInTheCodePageItNamesAndOldStringsStayReadable) {
    struct Case {
        const char* what;
        std::string file;
        int codePage;
        std::string fromName;
    };
    const Case cases[] = {
        // Written by an earlier version, in Windows-1252 and without the key: read as such under UTF-8.
        {"an old file",
         "[MAIL]\r\nFrom Name=Ren\xE9"
         "e\r\n",
         65001,
         "Ren\xC3\xA9"
         "e"},
        {"UTF-8", "[OPTIONS]\r\nCode Page=65001\r\n[MAIL]\r\nFrom Name=\xCE\x95\xCE\xBB\r\n", 65001,
         "\xCE\x95\xCE\xBB"},
        // A single-byte page's own bytes, kept as they are.
        {"1251", "[OPTIONS]\r\nCode Page=1251\r\n[MAIL]\r\nFrom Name=\xC4\xEC\r\n", 1251, "\xC4\xEC"},
        {"a page that is no choice", "[OPTIONS]\r\nCode Page=437\r\n", 65001, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ini = path("page.ini");
        text::writeFileAtomically(ini, c.file);
        EXPECT_EQ(storedCodePage(ini), c.codePage);
        // Sets the program's code page to the stored one for the load and save below.
        const text::ScopedCodePage page(*text::CodePage::byNumber(c.codePage));
        Loaded l;
        ASSERT_TRUE(loadSettings(ini, l.settings, l.job, "/", [](const std::string&) { return false; }));
        EXPECT_EQ(l.settings.codePage, c.codePage);
        EXPECT_EQ(l.job.fromName, c.fromName);
        // Written back in the page, with the key.
        saveSettings(ini, l.settings, l.job);
        // The key is written even where the file had none or named 437.
        EXPECT_NE(text::readFile(ini).find("Code Page=" + std::to_string(c.codePage) + "\r\n"), std::string::npos);
    }
    // A file that does not exist counts as UTF-8 too.
    EXPECT_EQ(storedCodePage(path("absent.ini")), 65001);
}

// A missing file and a folder in its place both make loadSettings return false. The preset port 1
// is reset to 25, and the last log is set to the default in the program folder.
TEST_F(SettingsFileOnDisk, MissingOrUnreadableFileGivesDefaultsSilently) {
    for (const std::string& p : {path("absent.ini"), text::pathText(m_dir)}) {
        SCOPED_TRACE(p);
        Loaded l;
        l.job.hostPort = 1;
        EXPECT_FALSE(loadSettings(p, l.settings, l.job, "/q/", [](const std::string&) { return false; }));
        EXPECT_EQ(l.job.hostPort, 25);
        EXPECT_EQ(l.settings.lastLogFile, "/q/quillory_default.log");
    }
}

// Each CR and each LF in a value is written as a space, so the value stays on one line and no text
// after it becomes a key; the port stays 25.
TEST(SettingsFile, LineBreaksInValuesCannotInjectKeys) {
    Loaded l;
    l.job.hostName = "evil\r\n[SMTP]\r\nHost Port=1";
    Loaded back;
    load(back, saveSettingsText("", l.settings, l.job));
    EXPECT_EQ(back.job.hostPort, 25);
    EXPECT_EQ(back.job.hostName, "evil  [SMTP]  Host Port=1");
}

TEST(SettingsFile, DamagedSectionLinesAreSkippedAndNeverWrittenBack) {
    const std::string dir = QUILLORY_TEST_DATA;
    const std::string withoutBracket = text::readFile(dir + "/settings_section_without_bracket.ini");
    const std::string withoutName = text::readFile(dir + "/settings_section_without_name_min.ini");
    struct Case {
        std::string ini;
        std::string host;
    };
    // After [OPTIONS without its bracket the SMTP host is still read. A blank-name header does not
    // end SMTP, so the host after it counts.
    const Case cases[] = {
        {withoutBracket, ""}, // the host key belongs to no section once its header is gone
        {"[SMTP]\r\nHost Name=kept.example.org\r\n[OPTIONS\r\nText Size=12\r\n", "kept.example.org"},
        {withoutName, ""},
        {"[SMTP]\r\n[ ]\r\nHost Name=kept.example.org\r\n", "kept.example.org"},
        // Behind what the INI library takes for a byte-order mark.
        {"\xEF\xBB\xBF[\xC8\n\xEF\xC8\n\xEF\xBB\xBFW[\xB3=\n\r[l\xBB\xBF", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        Loaded l;
        load(l, c.ini);
        EXPECT_EQ(l.job.hostName, c.host);
        // Saving again and again gives the same file, with no damaged line in it.
        const std::string once = saveSettingsText(c.ini, l.settings, l.job);
        EXPECT_EQ(saveSettingsText(once, l.settings, l.job), once);
        // For each line that begins with '[', its first ']' must be the last character before the
        // line break.
        for (std::size_t at = once.find('['); at != std::string::npos; at = once.find('[', at + 1)) {
            // A '[' inside a line, such as in a value, is not a header.
            if (at > 0 && once[at - 1] != '\n') continue;
            const std::size_t close = once.find(']', at);
            ASSERT_NE(close, std::string::npos);
            EXPECT_EQ(once.find_first_of("\r\n", at), close + 1);
        }
    }
}

// Saving through a symlink must keep the link, write to its target and keep the target's
// owner-only mode, and the name's bytes must stay as they were.
TEST_F(SettingsFileOnDisk, CodePageTextThatLooksLikeUtf8AndThePrivateModeSurviveASave) {
    namespace fs = std::filesystem;
    Loaded l;
    l.job.fromName = "\xC3\xA9tienne"; // two code-page characters that also form UTF-8
    const std::string ini = path("private.ini");
    saveSettings(ini, l.settings, l.job);
    // Restricting the mode before the second save shows that the save keeps the existing mode
    // rather than setting its own.
    fs::permissions(m_dir / "private.ini", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    fs::create_symlink(m_dir / "private.ini", m_dir / "link.ini");
    saveSettings(path("link.ini"), l.settings, l.job);
    // The save renames a temporary file into place, yet the link must remain a link.
    EXPECT_TRUE(fs::is_symlink(m_dir / "link.ini"));
    EXPECT_EQ(fs::status(m_dir / "private.ini").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    Loaded back;
    ASSERT_TRUE(loadSettings(path("link.ini"), back.settings, back.job, "/", [](const std::string&) { return false; }));
    EXPECT_EQ(back.job.fromName, "\xC3\xA9tienne");
}
