// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/job_session.h"

#include "merge/mailing_grid.h"
#include "text/error.h"
#include "text/file_io.h"

#include "smtp_server_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

using namespace quillory;
using namespace quillory::app;
using namespace quillory::session;

namespace {

// Fixture that gives each test its own empty temporary folder and a fresh JobSession; the folder
// is emptied before the test and removed after it, so files from an earlier run cannot leak into a
// test.
class JobSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is named after the current test, so tests never share files, for example
        // quillory-session-SendChecksComeInTheirOrderAndARefusalEndsThem under the system temp
        // directory.
        m_dir = std::filesystem::temp_directory_path() /
                ("quillory-session-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Removing before creating clears anything left by a run that ended without reaching
        // TearDown.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string path(const std::string& name) const { return text::pathText(m_dir / name); }
    // Writes through the atomic writer and returns the full path, so the result can go straight
    // into openGrid or openJobFile.
    std::string write(const std::string& name, std::string_view bytes) const {
        text::writeFileAtomically(path(name), bytes);
        return path(name);
    }
    // Builds a minimal job file text: a fixed subject, the grid between its markers, the named
    // address column, the one-line template "Hi {{Who}}" and an empty attachment list. The grid
    // text must end in CRLF because the end marker is appended right after it.
    static std::string jobFile(std::string_view grid, std::string_view addressColumn) {
        return "QUILLORY\r\n[[SUBJECT]]=Subj\r\n[[GRID]]\r\n" + std::string(grid) + "[[END GRID]]\r\n" +
               "[[ADDRESS COLUMN]]=" + std::string(addressColumn) +
               "\r\n[[TEMPLATE]]\r\nHi {{Who}}\r\n[[END TEMPLATE]]\r\n[[ATTACHMENTS]]\r\n[[END ATTACHMENTS]]\r\n";
    }

    // A job that passes every check: a host, a sender, an address column and a log folder.
    void readyToSend() {
        // One record whose Email cell holds the only @, so openGrid picks column 2 as the address
        // column.
        write("people.csv", "Name,Email\r\nAnn,ann@x.org\r\n");
        session.openGrid(path("people.csv"), GridFilter::CommaDelimited);
        session.job().hostName = "h";
        session.job().fromAddress = "me@x.org";
        // Cleared so that only the case that sets its own EHLO name meets the EHLO refusal.
        session.job().ehloName.clear();
        session.job().subject = "Hello";
        auto& s = session.settings();
        // Every confirm and warn setting is off, so sendChecks returns no question; single cases
        // turn some back on.
        s.confirmAlias = s.confirmLogFile = s.warnTestMode = s.warnSendMode = s.warnSubjectBlank = false;
        // The log lies in the fixture's existing folder, so the log folder check passes.
        s.currentLogFile = logPath();
    }
    std::string logPath() const { return path("mail.log"); }

    std::filesystem::path m_dir;
    // Shared by readyToSend and most tests; tests that need an untouched session construct their
    // own.
    JobSession session;
};

// Reduces checks to their kinds so a whole ordered sequence can be compared with one EXPECT_EQ.
std::vector<SendCheckKind> kinds(const std::vector<SendCheck>& checks) {
    std::vector<SendCheckKind> out;
    for (const auto& c : checks)
        out.push_back(c.kind);
    return out;
}

} // namespace

// openGrid counts the columns whose first record holds an @, and sets addressCol only when exactly
// one does; otherwise it is -1 and nothing is marked. In the second grid Ann's "none" has no @, so
// the count is 0 even though Bob's row has one.
TEST_F(JobSessionTest, ANewGridDetectsTheOnlyAddressColumnAndForgetsTheOldChoice) {
    struct Case {
        const char* grid;
        int columnsWithAt;
        int addressCol;
    };
    const Case cases[] = {
        {"Name,Email\r\nAnn,ann@x.org\r\n", 1, 2},
        {"Name,Email\r\nAnn,none\r\nBob,bob@x.org\r\n", 0, -1}, // the first record decides
        {"Mail,Name,Mail\r\na@x,Ann,b@x\r\n", 2, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grid);
        // A stale choice of 3 shows that a new grid resets the address column instead of keeping
        // it.
        session.job().addressCol = 3; // an earlier grid's choice
        const JobChange change = session.openGrid(write("grid.csv", c.grid), GridFilter::CommaDelimited);
        EXPECT_TRUE(change.gridReplaced);
        EXPECT_EQ(change.detection.columnsWithAt, c.columnsWithAt);
        EXPECT_EQ(session.job().addressCol, c.addressCol);
        // Columns are numbered from 1: Email, the second heading, is column 2.
        EXPECT_EQ(change.markedAddressColumns, c.addressCol < 0 ? std::vector<int>{} : std::vector<int>{c.addressCol});
    }
}

// A job file's address column heading wins over the detection: a matching heading chooses its
// column (Other is column 3), and a heading absent from the grid chooses none, even though
// detection found Mail.
TEST_F(JobSessionTest, AJobFilesAddressColumnOverridesTheDetection) {
    struct Case {
        const char* what;
        std::string grid;
        std::string heading;
        int addressCol;
        std::vector<int> marked;
    };
    const Case cases[] = {
        // The detection would take Mail; the file names Other.
        {"file names another column", "Who\tMail\tOther\r\nBob\tbob@x.org\tx\r\n", "Other", 3, {3}},
        {"file names no column of the grid", "Who\tMail\r\nBob\tbob@x.org\r\n", "Gone", -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const JobChange change = session.openJobFile(write("job.dor", jobFile(c.grid, c.heading)));
        EXPECT_TRUE(change.addressColumnRead);
        // Detection still runs and reports the single @ column in both cases.
        EXPECT_EQ(change.detection.columnsWithAt, 1);
        EXPECT_EQ(session.job().addressCol, c.addressCol);
        EXPECT_EQ(change.markedAddressColumns, c.marked);
        // The template comes back without its closing line break.
        EXPECT_EQ(change.templateText, "Hi {{Who}}");
    }
}

// Two columns carry an @, so pasting picks none. The box index 0 stands for the heading Mail, and
// the rightmost column with that heading, 3, is chosen, while both columns sharing the heading are
// marked.
TEST_F(JobSessionTest, TheBoxChoosesByHeadingSoEqualHeadingsTakeTheRightMost) {
    session.pasteGridText("Mail\tName\tMail\r\na@x\tAnn\tb@x\r\n");
    ASSERT_EQ(session.job().addressCol, -1);

    const auto choice = session.chooseAddressColumn(0);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->column, 3);
    EXPECT_EQ(choice->marked, (std::vector<int>{1, 3}));
    EXPECT_EQ(session.job().addressCol, 3);

    // An index out of range gives no choice and also resets the address column to -1.
    EXPECT_FALSE(session.chooseAddressColumn(3)) << "an index past the grid";
    EXPECT_EQ(session.job().addressCol, -1);
    // A heading that no column has yields column -1.
    EXPECT_EQ(session.chooseAddressColumnByHeading("Nobody").column, -1);
}

// readyToSend gives no checks at all; each case then breaks one thing, and the checks must come in
// a fixed order with a refusal as the last one.
TEST_F(JobSessionTest, SendChecksComeInTheirOrderAndARefusalEndsThem) {
    readyToSend();
    // With the second argument true, no mode question is raised, because warnSendMode is off here
    // and the send-mode warning comes only when that argument is false.
    EXPECT_TRUE(session.sendChecks("Hi {{Name}}", true, logPath()).empty());

    struct Case {
        const char* what;
        std::function<void()> change;
        std::vector<SendCheckKind> kinds;
        std::string firstText;
    };
    using K = SendCheckKind;
    const Case cases[] = {
        {"host and sender missing",
         [&] {
             session.job().hostName.clear();
             session.job().fromAddress.clear();
         },
         {K::Refusal},
         "must enter a host name"},
        {"an EHLO name no server takes",
         [&] { session.job().ehloName = "vm"; },
         {K::Refusal},
         "the EHLO name of the options \"vm\" is neither a domain name with a dot (such as mail.example.org) nor an "
         "address literal (such as [192.0.2.1] or [IPv6:2001:db8::1])"},
        {"sender missing", [&] { session.job().fromAddress.clear(); }, {K::Refusal}, "must enter a from address"},
        {"sender with a name",
         [&] { session.job().fromAddress = "Hans <a@x>"; },
         {K::Refusal},
         "the from address \"Hans <a@x>\" must be the address alone; the name goes in the from name"},
        {"address column outside the grid",
         [&] { session.job().addressCol = 9; },
         {K::Refusal},
         "must select an address column"},
        {"every question",
         [&] {
             // warnSendMode stays off. The expected order is the sender question, the log file
             // question, the template question (the token Nobody is missing), the password check
             // (a user name without a password), the mode question and the blank subject question,
             // with the refusal of the missing log folder last.
             auto& s = session.settings();
             s.confirmAlias = s.confirmLogFile = s.warnTestMode = s.warnSubjectBlank = true;
             session.job().subject.clear();
             session.job().userName = "me";
         },
         {K::SenderQuestion, K::LogFileQuestion, K::TemplateQuestion, K::PasswordNeeded, K::ModeQuestion,
          K::SubjectQuestion, K::LogFolderRefusal},
         "Are these sender details correct?\n\rname: \n\raddress: me@x.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        readyToSend();
        c.change();
        // Each case uses a template with an unknown token and a log path in a folder that does not
        // exist; the refusing cases stop before either of them is checked.
        const auto checks = session.sendChecks("Hi {{Nobody}}", true, path("missing/mail.log"));
        EXPECT_EQ(kinds(checks), c.kinds);
        ASSERT_FALSE(checks.empty());
        EXPECT_EQ(checks[0].message.text, c.firstText);
    }
}

TEST_F(JobSessionTest, ReplyToAndUnsubscribeAreRefusedBeforeAnyQuestion) {
    struct Case {
        const char* replyTo;
        const char* unsubscribe;
        const char* refusal; // nothing: no refusal
    };
    const Case cases[] = {
        {"{{Name}} <help@x.org>", "https://x.org/u?id={{Name}}, mailto:off@x.org", nullptr},
        {"", "off@x.org {{Email}}", nullptr}, // a bare address, and a link taken whole from the grid
        {"", "HTTPS://x.org/u", nullptr},
        {"", "http://x.org/u?id={{Name}}", "The unsubscribe link must start with https://"},
        {"", "https://x.org/u x.org/off", "The unsubscribe link must start with https://"},
        {"", "HTTPS://", "The unsubscribe link must start with https://"}, // every row's message would refuse it
        {"", "https://x.org/u?id={{Id}}", "Unsubscribe: missing tokens: Id."},
        {"{{First Name}} <a@x.org>", "", "Reply-To: missing tokens: First Name."},
        {"{{Name} <a@x.org>", "", "Reply-To: Unbalanced token brackets"},
        {"{{Name|Desk}} <a@x.org>", "{{#Name}}https://x.org/u?n={{Name}}{{/Name}}", nullptr},
        {"{{#Name}}{{Name}} <a@x.org>", "", "Reply-To: Unclosed section {{#Name}} on line 1"},
        {"help desk", "", nullptr}, // refused below, with the address list's own words
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.replyTo) + " | " + c.unsubscribe);
        readyToSend();
        // With confirmAlias on, a pair that passes leaves the sender question as the first check.
        session.settings().confirmAlias = true;
        session.job().replyTo = c.replyTo;
        session.job().unsubscribe = c.unsubscribe;
        const auto checks = session.sendChecks("Hi", true, logPath());
        ASSERT_FALSE(checks.empty());
        // "help desk" holds no address; only the "Reply-To: " prefix is fixed, and the rest of the
        // text comes from the address list's parser.
        if (std::string(c.replyTo) == "help desk") {
            EXPECT_EQ(checks[0].kind, SendCheckKind::Refusal);
            EXPECT_EQ(checks[0].message.text.rfind("Reply-To: ", 0), 0u) << checks[0].message.text;
            continue;
        }
        // A null refusal means both headers passed.
        if (!c.refusal) {
            EXPECT_EQ(checks[0].kind, SendCheckKind::SenderQuestion);
            continue;
        }
        // A refusal must be the only check, so no question comes before it.
        EXPECT_EQ(kinds(checks), std::vector<SendCheckKind>{SendCheckKind::Refusal});
        EXPECT_EQ(checks[0].message.text, c.refusal);
    }
}

// rowHeaders fills the tokens from a 1-based row. Values inside https links are percent-encoded in
// lowercase hex, and a Reply-To value is converted from Windows-1252 to UTF-8 as plain text. The
// comma-separated unsubscribe items come out separated by spaces.
TEST_F(JobSessionTest, RowHeadersFillTheTokensAndEncodeValuesInsideLinks) {
    // Windows-1252: "\xF6" is o-umlaut, UTF-8 C3 B6 in a link.
    write("people.csv", "Name,Email,Id,Link\r\n"
                        "Ann Lee,ann@x.org,a b&c,\"https://y.org/p?q=1,2\"\r\n"
                        "Bj\xF6rn,bj@x.org,7,bj@x.org\r\n");
    // Row 1's Id "a b&c" becomes a%20b%26c, and the quoted Link cell keeps its comma inside the
    // cell until it is encoded.
    session.openGrid(path("people.csv"), GridFilter::CommaDelimited);
    session.job().replyTo = "{{Name}} <desk@x.org>";
    session.job().unsubscribe = "https://x.org/u?id={{Id}}&n={{Name}},mailto:off@x.org {{Link}}";

    const auto first = session.rowHeaders(1);
    EXPECT_EQ(first.replyTo, "Ann Lee <desk@x.org>");
    // The cell's comma would split a link taken whole from the grid: it is encoded too.
    EXPECT_EQ(first.unsubscribe, "https://x.org/u?id=a%20b%26c&n=Ann%20Lee mailto:off@x.org https://y.org/p?q=1%2c2");
    const auto second = session.rowHeaders(2);
    EXPECT_EQ(second.replyTo, "Bj\xC3\xB6rn <desk@x.org>");
    // Row 2's Link cell holds a bare address, not a link, so it is copied unchanged, while the
    // name inside the https link becomes Bj%c3%b6rn.
    EXPECT_EQ(second.unsubscribe, "https://x.org/u?id=7&n=Bj%c3%b6rn mailto:off@x.org bj@x.org");
    // Only two records exist.
    EXPECT_EQ(session.rowHeaders(3).unsubscribe, "") << "no such row";
}

// The mode question is raised only for the run the setting warns of: warnSendMode with false as
// the second argument gives "NOT in test mode", and true gives nothing.
TEST_F(JobSessionTest, QuestionsAndTheirWordsFollowTheModeAndTheSettings) {
    readyToSend();
    session.settings().warnSendMode = true;
    auto checks = session.sendChecks("Hi", false, logPath());
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].message, (merge::UserMessage{"Test mode", merge::MessageIcon::Question,
                                                     "NOT in test mode. Do you want to continue?"}));
    EXPECT_TRUE(session.sendChecks("Hi", true, logPath()).empty()) << "only send mode was to be warned of";

    session.job().userName = "me";
    // A password already set on the client removes the PasswordNeeded check, even with a user name
    // set.
    session.client().setPassword("pw");
    EXPECT_TRUE(session.sendChecks("Hi", true, logPath()).empty()) << "a password given earlier is not asked again";

    // An unbalanced token gives an error message whose caption is "Error" and whose text contains
    // the report; a template whose tokens all exist gives nothing.
    const auto tokens = session.templateCheck("Hi {{Nobody}");
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->message.caption, "Error");
    EXPECT_EQ(tokens->message.icon, merge::MessageIcon::Error);
    EXPECT_NE(tokens->message.text.find(tokens->report), std::string::npos);
    EXPECT_FALSE(session.templateCheck("Hi {{Name}}"));
}

// templateCheck raises a question for a template that holds only whitespace, and for an
// unsubscribe whose every item is mail (a bare address counts, MAILTO is matched in any case). A
// grid token may hold an https link, so it counts as one. Reports are joined with CRLF, and
// missing tokens come first.
TEST_F(JobSessionTest, TheTemplateCheckWarnsOfAnEmptyTemplateAndAnUnsubscribeOnlyByMail) {
    readyToSend();
    const std::string empty = "The template is empty: every message would go out without a text.";
    const std::string mailOnly =
        "The unsubscribe is given only as mailto: the large mailbox providers count only an https one-click link.";
    struct Case {
        const char* templ;
        const char* unsubscribe;
        std::string report; // empty: no question
    };
    const Case cases[] = {
        {"Hi {{Name}}", "", ""},
        {" \r\n\t\r\n", "", empty},
        {"Hi {{Name}}", "mailto:off@x.org", mailOnly},
        {"Hi {{Name}}", "off@x.org, MAILTO:stop@x.org", mailOnly},
        {"Hi {{Name}}", "mailto:off@x.org https://x.org/u", ""},
        {"Hi {{Name}}", "mailto:off@x.org {{Email}}", ""}, // the grid's link may be https
        {"", "mailto:off@x.org", empty + "\r\n" + mailOnly},
        {"Hi {{Nobody}}", "off@x.org", "missing tokens: Nobody.\r\n" + mailOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.templ) + " / " + c.unsubscribe);
        session.job().unsubscribe = c.unsubscribe;
        const auto check = session.templateCheck(c.templ);
        EXPECT_EQ(check ? check->report : "", c.report);
        if (check) {
            // The question is the report followed by CRLF and a fixed closing line.
            EXPECT_EQ(check->message.text, c.report + "\r\nDo you wish to continue?");
        }
    }
}

// beginLogRecord throws Error until useLogWriter attaches a writer, and it clears the previous
// result list. completeMailing then returns true, makes the log the last log file and puts it in
// front of the saved ones.
TEST_F(JobSessionTest, AMailingIsLoggedAndTheLogBecomesTheLastSaved) {
    readyToSend();
    // Observer that ignores info and collects errors, so the test can require that none occurred.
    struct Quiet final : log::LogWriterObserver {
        void info(const std::string&, const std::string&) override {}
        void error(const std::string& caption, const std::string& text) override { errors.push_back(caption + text); }
        std::vector<std::string> errors;
    } observer;
    // A constant clock keeps the writer's time the same on every run.
    log::TlogWriter writer(session.savedLogHooks(), observer, [] { return 45000.0; });
    session.settings().savedLogFiles = {path("old.log")};

    EXPECT_THROW(session.beginLogRecord(logPath(), "Hi"), Error) << "no writer yet";
    session.useLogWriter(writer);
    // A result left from an earlier mailing, which must be cleared.
    session.job().resultList = {1};
    session.beginLogRecord(logPath(), "Hi");
    EXPECT_TRUE(session.job().resultList.empty()) << "a new mailing starts with empty lists";
    session.job().resultList = {send::statusSent};
    EXPECT_TRUE(session.completeMailing());
    EXPECT_TRUE(observer.errors.empty());
    EXPECT_EQ(session.settings().lastLogFile, logPath());
    EXPECT_EQ(session.settings().savedLogFiles, (std::vector<std::string>{logPath(), path("old.log")}));
}

namespace {

// Remembered passwords in memory; `failing` fails every call as a locked store does.
struct MemoryStore final : SecretStore {
    // Read by available(); false stands for a store service that is not running.
    bool running = true;
    // Only read throws; write and remove still work.
    bool failing = false;
    std::map<std::pair<std::string, std::string>, std::string> entries; // (host, user) -> password
    bool available() override { return running; }
    std::optional<std::string> read(const std::string& host, const std::string& userName) override {
        if (failing) throw Error("the keyring is locked");
        const auto found = entries.find({host, userName});
        return found == entries.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    void write(const std::string& host, const std::string& userName, const std::string& password) override {
        entries[{host, userName}] = password;
    }
    void remove(const std::string& host, const std::string& userName) override { entries.erase({host, userName}); }
};

// The sources of one supplyPassword call, recording what was asked and reported.
struct Sources {
    // The password handed over before any lookup, the first source tried.
    std::optional<std::string> given;
    // Returned to every prompt; nullopt means the user gave up.
    std::optional<std::string> answer;
    std::vector<std::string> prompts;
    std::vector<std::string> storeFailures;
    // The callbacks capture this, so the Sources object must outlive every use of the returned
    // PasswordSources.
    PasswordSources make() {
        return {[this] { return given; },
                [this](const merge::UserMessage& m) {
                    prompts.push_back(m.caption + " | " + m.text);
                    return answer;
                },
                [this](const std::string& reason) { storeFailures.push_back(reason); }};
    }
};

} // namespace

// The order is a given password, then the one remembered for exactly this host and user, then a
// prompt. A store that is not running or that throws falls back to the prompt, and a throw is
// reported with its reason. When the user gives up, the result is false, the password stays empty
// and one is still needed.
TEST_F(JobSessionTest, APasswordComesFromTheGivenOneThenTheRememberedOneThenTheUser) {
    struct Case {
        const char* what;
        std::function<void(MemoryStore&, Sources&)> setUp;
        bool supplied;
        std::string password;
        std::vector<std::string> prompts;
        std::vector<std::string> storeFailures;
    };
    const std::string prompt = "Password | Password for ann at h:";
    const Case cases[] = {
        {"given first",
         [](MemoryStore&, Sources& s) {
             s.given = "env-pw";
             s.answer = "typed";
         },
         true,
         "env-pw",
         {},
         {}},
        {"remembered for this host and user",
         [](MemoryStore&, Sources& s) { s.answer = "typed"; },
         true,
         "kept-pw",
         {},
         {}},
        {"no entry for this user",
         [](MemoryStore& m, Sources& s) {
             m.entries.clear();
             m.entries[{"h", "bob"}] = "bob-pw";
             s.answer = "typed";
         },
         true,
         "typed",
         {prompt},
         {}},
        {"store not running",
         [](MemoryStore& m, Sources& s) {
             m.running = false;
             s.answer = "typed";
         },
         true,
         "typed",
         {prompt},
         {}},
        {"store failing",
         [](MemoryStore& m, Sources& s) {
             m.failing = true;
             s.answer = "typed";
         },
         true,
         "typed",
         {prompt},
         {"the keyring is locked"}},
        {"user gives up", [](MemoryStore& m, Sources&) { m.entries.clear(); }, false, "", {prompt}, {}},
    };
    // Each case gets a fresh session and a store seeded with kept-pw for (h, ann), so no case sees
    // another's state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JobSession fresh;
        fresh.job().hostName = "h";
        fresh.job().userName = "ann";
        MemoryStore store;
        store.entries[{"h", "ann"}] = "kept-pw";
        fresh.useSecretStore(&store);
        Sources sources;
        c.setUp(store, sources);
        EXPECT_EQ(fresh.signIn().supplyPassword(sources.make()), c.supplied);
        EXPECT_EQ(fresh.client().password(), c.password);
        // passwordNeeded must be the opposite of what supplyPassword returned.
        EXPECT_EQ(fresh.signIn().passwordNeeded(), !c.supplied);
        EXPECT_EQ(sources.prompts, c.prompts);
        EXPECT_EQ(sources.storeFailures, c.storeFailures);
    }

    // Without a user name, or with the session's password, nothing is asked or read.
    JobSession session2;
    MemoryStore failing;
    failing.failing = true;
    session2.useSecretStore(&failing);
    Sources none;
    // Without a user name the call succeeds without touching the store; a read of this failing
    // store would have been reported.
    EXPECT_TRUE(session2.signIn().supplyPassword(none.make()));
    session2.job().userName = "ann";
    session2.client().setPassword("in-use");
    // A password already on the client is kept, and neither the store nor the user is consulted.
    EXPECT_TRUE(session2.signIn().supplyPassword(none.make()));
    EXPECT_EQ(session2.client().password(), "in-use");
    EXPECT_TRUE(none.prompts.empty());
    EXPECT_TRUE(none.storeFailures.empty());
}

// Uses a real test server over STARTTLS that accepts only ann with Se5ame-pw. The remembered
// old-pw is supplied first, so startRun throws SessionRefused with loginRefused set, leaves no
// mailing in progress and makes a password needed again.
TEST_F(JobSessionTest, ARefusedLoginForgetsThePasswordAndPassesOverTheRememberedOneUntilALoginSucceeds) {
    smtptest::SmtpTestServer server(smtptest::SmtpServerOptions{.tls = "starttls", .auth = "ann:Se5ame-pw"});
    readyToSend();
    auto& job = session.job();
    job.hostName = server.host();
    job.hostPort = server.port();
    job.security = merge::Security::StartTls;
    // The test server's certificate is not checked.
    job.verifyCertificate = false;
    job.userName = "ann";
    MemoryStore store;
    store.entries[{server.host(), "ann"}] = "old-pw";
    session.useSecretStore(&store);
    Sources sources;
    sources.answer = "Se5ame-pw";

    ASSERT_TRUE(session.signIn().supplyPassword(sources.make()));
    EXPECT_EQ(session.client().password(), "old-pw");
    try {
        session.startRun();
        FAIL() << "the login was to be refused";
    } catch (const send::SessionRefused& e) {
        EXPECT_TRUE(e.loginRefused());
    }
    EXPECT_FALSE(session.mailingInProgress());
    EXPECT_TRUE(session.signIn().passwordNeeded());

    // The remembered password was the one refused: the user is asked instead.
    ASSERT_TRUE(session.signIn().supplyPassword(sources.make()));
    // The refused remembered password is passed over, so the user is prompted once and the typed
    // answer logs in.
    EXPECT_EQ(sources.prompts.size(), 1u);
    session.startRun();
    EXPECT_TRUE(session.mailingInProgress());
    session.completeMailing();
    EXPECT_FALSE(session.mailingInProgress());

    // After a login that worked, the remembered password is offered again.
    session.client().setPassword({});
    store.entries[{server.host(), "ann"}] = "Se5ame-pw";
    ASSERT_TRUE(session.signIn().supplyPassword(sources.make()));
    EXPECT_EQ(sources.prompts.size(), 1u);
    EXPECT_EQ(session.client().password(), "Se5ame-pw");
}
