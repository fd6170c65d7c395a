// SPDX-License-Identifier: GPL-3.0-or-later
// `quillory-cli log list` and `log show` run as child processes against small logs.
#include "../log/mailing_log_fixture.h"
#include "cli_test_util.h"

#include "log/bounce_book.h"
#include "log/log_reader.h"

#include <gtest/gtest.h>

namespace {

using namespace quillory::clitest;
using quillory::log::dateTimeFromCivil;
using quillory::log::testing::MailingPlan;
using quillory::log::testing::ScratchDir;
using quillory::log::testing::writeLog;

// Builds a plan from its start time, grid rows and statuses, leaving every other field at the
// plan's defaults. The results list may be shorter than the rows: a row past its end has no
// status, which the CLI reports as "not sent" with a null status in JSON (cy@x below, a@x in the
// unsent log).
MailingPlan mailing(double started, std::vector<std::vector<std::string>> rows, std::vector<std::uint8_t> results) {
    MailingPlan m;
    m.started = started;
    m.rows = std::move(rows);
    m.results = std::move(results);
    return m;
}

// Each test gets a fresh two-mailing log in its own scratch folder, built in SetUp, so a test that
// cuts or rewrites bytes never disturbs another.
class LogCli : public ::testing::Test {
protected:
    void SetUp() override {
        // Status 1 is shown as sent and 2 as failed. The first name holds a single non-ASCII byte
        // that `log show` is expected to print as "Zoë", which the accent-insensitive search
        // depends on as well.
        MailingPlan first =
            mailing(dateTimeFromCivil(2026, 3, 14, 9, 5), {{"Zo\xeb", "zoe@x"}, {"Al", "al@x"}}, {1, 2});
        // The quotes must come out escaped in JSON output and unchanged in plain output.
        first.subject = "Spring \"news\"";
        first.fromName = "Club";
        first.fromAddress = "club@x";
        // Backslashes are doubled in JSON and printed as they are by `log show`.
        first.attachments = {"C:\\docs\\plan.pdf"};
        // The CRLF survives in the JSON "template" field but becomes a plain line break in the
        // regenerated message that `show` prints.
        first.templ = "Dear {{Name}},\r\nhello.";
        // "ZOE@x" differs from "zoe@x" only in case, and `--by recipient` files both under one
        // heading. Only the first row has a status, so cy@x counts as not sent.
        MailingPlan second = mailing(dateTimeFromCivil(2026, 3, 15, 18, 0), {{"Bo", "ZOE@x"}, {"Cy", "cy@x"}}, {1});
        // With no subject, list prints "no subject", JSON gives null and `show` leaves the Subject
        // line out.
        second.subject.clear();
        // An empty template makes the regenerated message "" in JSON.
        second.templ.clear();
        // A test mailing's rows are tagged "test" and stay hidden unless `--show-test` is given.
        second.test = true;
        path = writeLog(dir, "two.log", {first, second});
    }
    ScratchDir dir;
    std::string path;
};

TEST_F(LogCli, ListsTheTreeAsTheBrowserOpensIt) {
    struct Case {
        std::vector<std::string> options;
        std::string out;
    };
    // The default filters keep only sent rows of live mailings, so the output is zoe@x alone.
    // `--level 1` prints just the recipient headings: cy@x appears through `--show-test` and
    // `--show-non-selected`, while al@x is hidden because `--show-failed` is absent.
    const Case cases[] = {
        {{}, "2026-03-14\n  zoe@x\tsent\n"},
        {{"--show-failed", "--show-test", "--show-non-selected"},
         "2026-03-14\n  zoe@x\tsent\n  al@x\tfailed\n2026-03-15\n  ZOE@x\tsent\ttest\n  cy@x\tnot sent\ttest\n"},
        {{"--show-failed", "--sort-by-recipient"}, "2026-03-14\n  al@x\tfailed\n  zoe@x\tsent\n"},
        {{"--by", "recipient", "--show-test"}, "zoe@x\n  Spring \"news\"\tsent\n  no subject\tsent\ttest\n"},
        {{"--by=recipient", "--level", "1", "--show-test", "--show-non-selected"}, "cy@x\nzoe@x\n"},
    };
    for (const Case& c : cases) {
        // Options come after the log path, in the same position for every case.
        std::vector<std::string> args = {"log", "list", path};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // Prints the options so that a failing expectation names the case it came from.
        SCOPED_TRACE(::testing::PrintToString(c.options));
        const RunResult r = runCli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        // A plain listing writes nothing to standard error, so the filter notice tested next is
        // the only stderr output a list gives.
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(LogCli, ListsJsonLinesAndSaysWhichFilterTheOpenRuleSwitchedOn) {
    ScratchDir own;
    // With an empty results list the only row is not sent, so the default filters would hide
    // everything.
    const std::string unsent =
        writeLog(own, "unsent.log", {mailing(dateTimeFromCivil(2026, 1, 2, 7, 8), {{"Ann", "a@x"}}, {})});
    // The tool turns `--show-non-selected` on by itself, says so on standard error and still exits
    // 0. A date node has line -1 and null status and outcome; a recipient node carries its 1-based
    // line.
    const RunResult r = runCli({"log", "list", unsent, "--json"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "quillory-cli: every recipient was hidden by the filters; --show-non-selected was switched on\n");
    EXPECT_EQ(
        r.out,
        "{\"level\":1,\"kind\":\"date\",\"mailing\":1,\"line\":-1,\"status\":null,\"outcome\":null,\"test\":false,"
        "\"text\":\"2026-01-02\",\"date\":\"2026-01-02\",\"time\":\"07:08\"}\n"
        "{\"level\":2,\"kind\":\"recipient\",\"mailing\":1,\"line\":1,\"status\":null,\"outcome\":\"not sent\","
        "\"test\":false,"
        "\"text\":\"a@x\",\"date\":\"2026-01-02\",\"time\":\"07:08\"}\n");

    // Grouped by recipient, the level-1 node carries no status and the level-2 mailing nodes carry
    // status and outcome. The empty subject appears as "no subject", and al@x and cy@x are absent
    // because the filters hide failed and unsent rows.
    const RunResult byRecipient = runCli({"log", "list", path, "--json", "--by", "recipient", "--show-test"});
    EXPECT_EQ(byRecipient.out,
              "{\"level\":1,\"kind\":\"recipient\",\"mailing\":1,\"line\":1,\"status\":null,\"outcome\":null,"
              "\"test\":false,"
              "\"text\":\"zoe@x\",\"date\":\"2026-03-14\",\"time\":\"09:05\"}\n"
              "{\"level\":2,\"kind\":\"mailing\",\"mailing\":1,\"line\":1,\"status\":1,\"outcome\":\"sent\","
              "\"test\":false,"
              "\"text\":\"Spring \\\"news\\\"\",\"date\":\"2026-03-14\",\"time\":\"09:05\"}\n"
              "{\"level\":2,\"kind\":\"mailing\",\"mailing\":2,\"line\":1,\"status\":1,\"outcome\":\"sent\","
              "\"test\":true,"
              "\"text\":\"no subject\",\"date\":\"2026-03-15\",\"time\":\"18:00\"}\n");
}

TEST_F(LogCli, ShowsTheHeaderAndTheRegeneratedMessage) {
    // With a line number, the header is followed by a blank line and the template filled in from
    // that row.
    const RunResult plain = runCli({"log", "show", path, "1", "1"});
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.out, "Date: 2026-03-14\nTime: 09:05\nSubject: Spring \"news\"\nFrom: Club\nFrom address: club@x\n"
                         "Attachments:\n  C:\\docs\\plan.pdf\nStatus: sent\n\nDear Zoë,\nhello.\n");

    // Without a line, only the header is printed, and a mailing with no subject, sender or
    // attachments has just its date and time.
    const RunResult bare = runCli({"log", "show", path, "2"});
    EXPECT_EQ(bare.out, "Date: 2026-03-15\nTime: 18:00\n");

    // For a row, the mailing's fields are followed by the row's own. "lines" is 3 for two data
    // rows, cy@x's row_status is null because the status list has one entry, and the message is ""
    // because the template is empty.
    const RunResult json = runCli({"log", "show", path, "2", "2", "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(
        json.out,
        "{\"date\":\"2026-03-15\",\"time\":\"18:00\",\"subject\":null,\"sender_name\":null,"
        "\"sender_address\":null,\"attachments\":[],\"template\":null,\"address_column\":1,"
        "\"lines\":3,\"columns\":2,\"status\":[1],\"test\":true,\"replies\":[],\"unknown\":[],\"reply_to\":null,"
        "\"unsubscribe\":null,\"attachment_column\":null,\"message\":\"\",\"address\":\"cy@x\",\"row_status\":null,"
        "\"row_outcome\":\"not sent\",\"reply\":null,\"unknown_reason\":null}\n");

    // With no line given, the JSON stops after attachment_column and carries no row fields.
    const RunResult full = runCli({"log", "show", path, "1", "--json"});
    EXPECT_EQ(full.out,
              "{\"date\":\"2026-03-14\",\"time\":\"09:05\",\"subject\":\"Spring \\\"news\\\"\","
              "\"sender_name\":\"Club\",\"sender_address\":\"club@x\",\"attachments\":[\"C:\\\\docs\\\\plan.pdf\"],"
              "\"template\":\"Dear {{Name}},\\r\\nhello.\",\"address_column\":1,\"lines\":3,\"columns\":2,"
              "\"status\":[1,2],\"test\":false,\"replies\":[],\"unknown\":[],\"reply_to\":null,\"unsubscribe\":null,"
              "\"attachment_column\":null}\n");
}

TEST_F(LogCli, RefusesWhatItCannotShow) {
    ScratchDir own;
    const std::string notALog = own.path("notes.log");
    // 2000 bytes of text stand in for a file that does not have the log format.
    writeAll(notALog, std::string(2000, 'x'));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // A mailing number that does not parse ("x") gets the same range message as 3. Lines are
    // 1-based, so 0 is refused. `--by` accepts only date or recipient, and sorting by recipient
    // clashes with grouping by recipient.
    const Case cases[] = {
        {{"log", "show", path, "3"}, "mailing 3 is out of range: the log holds mailings 1 to 2"},
        {{"log", "show", path, "x"}, "mailing x is out of range: the log holds mailings 1 to 2"},
        {{"log", "show", path, "1", "3"}, "line 3 is out of range: mailing 1 has lines 1 to 2"},
        {{"log", "show", path, "1", "0"}, "line 0 is out of range: mailing 1 has lines 1 to 2"},
        {{"log", "list", notALog}, "not a mailing log file: " + notALog},
        {{"log", "show", notALog, "1"}, "not a mailing log file: " + notALog},
        {{"log", "list", own.path("missing.log")}, "does not exist"},
        {{"log", "list", path, "--by", "sender"}, "--by takes date or recipient"},
        {{"log", "list", path, "--by", "recipient", "--sort-by-recipient"}, "--sort-by-recipient sorts"},
        {{"log", "list"}, "log list needs a log file"},
        {{"log", "copy", path}, "unknown log command copy"},
    };
    // Each refusal exits 2, writes nothing to standard output and puts its message somewhere in
    // standard error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = runCli(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }

    // A log with a file header and no mailing records.
    const std::string empty = own.path("empty.log");
    {
        // The writer is built from default settings with a recording observer and is destroyed at
        // the end of the block, before the CLI reads the file.
        quillory::app::Settings settings;
        quillory::log::testing::RecordingObserver observer;
        quillory::log::TlogWriter(quillory::session::savedLogHooks(settings), observer, [] {
            return 46000.0;
        }).createLogFile(empty);
    }
    // An empty log is not an error: exit 0, no output and a notice on standard error.
    const RunResult r = runCli({"log", "list", empty});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillory-cli: no mailing records in this file\n");
}

TEST_F(LogCli, SearchPrintsTheTreeOfTheNodesThatMeetTheCriteria) {
    struct Case {
        std::vector<std::string> options;
        std::string out;
    };
    const std::vector<std::string> all = {"--show-failed", "--show-test", "--show-non-selected"};
    // Text comparisons ignore case by default, so "NEWS" matches "Spring \"news\"". "DEAR ZOE"
    // matches "Dear Zoë" only with `--ignore-accents`. `--today` fixes the reference date, so
    // "last day" from 2026-03-16 picks the mailing of the 15th. `--any` joins the criteria with
    // "or": cy@x matches by recipient and the first mailing's rows match by the word "hello",
    // while ZOE@x matches neither, because its mailing's template is empty.
    const Case cases[] = {
        {{"--show-failed", "--criterion", "Subject", "Contains", "NEWS"},
         "2026-03-14\n  zoe@x\tsent\n  al@x\tfailed\n"},
        {{"--case-sensitive", "--criterion", "Subject", "Contains", "NEWS"}, ""},
        {{"--criterion", "Message", "Contains", "DEAR ZOE"}, ""},
        {{"--ignore-accents", "--criterion", "Message", "Contains", "DEAR ZOE"}, "2026-03-14\n  zoe@x\tsent\n"},
        {{"--today", "2026-03-16", "--criterion", "Date", "last day", "--show-test", "--show-non-selected"},
         "2026-03-15\n  ZOE@x\tsent\ttest\n  cy@x\tnot sent\ttest\n"},
        {{"--any", "--criterion", "Recipient", "Is", "cy@x", "--criterion", "Message", "Contains whole word", "hello",
          all[0], all[1], all[2]},
         "2026-03-14\n  zoe@x\tsent\n  al@x\tfailed\n2026-03-15\n  cy@x\tnot sent\ttest\n"},
        {{"--by", "recipient", "--level", "1", "--criterion", "Date", "On or after", "2026-03-15", all[1]}, "zoe@x\n"},
    };
    // An empty result is still a success: exit 0 with empty output.
    for (const Case& c : cases) {
        std::vector<std::string> args = {"log", "search", path};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(::testing::PrintToString(c.options));
        const RunResult r = runCli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// A row marked failed by a bounce is found as the browser finds it: through the book beside the log.
TEST_F(LogCli, SearchFindsTheRowsTheBounceBookNames) {
    // The mark names al@x in the first mailing by that record's offset and start time, which the
    // reader supplies.
    quillory::log::TlogReader reader;
    reader.open(path);
    const std::uint64_t first = reader.recordOffsets().at(0);
    quillory::log::BounceBook book;
    book.marks = {{first, reader.mailingAt(first).header.started, 1, "al@x", "5.1.1", "user unknown"}};
    reader.close();
    {
        std::ofstream out(quillory::log::bounceBookPath(path), std::ios::binary);
        out << quillory::log::formatBounceBook(book);
    }
    // The log still records al@x as failed; "bounced" can match only through the book that lies
    // beside it.
    const RunResult r = runCli({"log", "search", path, "--criterion", "Status", "Is", "bounced"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "2026-03-14\n  al@x\tfailed\n");
}

TEST_F(LogCli, SearchRefusesWhatThePanelRefuses) {
    struct Case {
        std::vector<std::string> criteria;
        std::string message;
    };
    // Items are numbered from 1 in the order given, so the empty text in the second criterion is
    // reported for item 2. Month 13 fails the date check. An unknown topic or comparison lists the
    // valid choices and adds the "Try --help" line, while a bad value does not.
    const Case cases[] = {
        {{}, "quillory-cli: No valid search criteria\n"},
        {{"--criterion", "Subject", "Is", "x", "--criterion", "From", "Contains", ""},
         "quillory-cli: enter search text for item 2\n"},
        {{"--criterion", "Date", "Is", "2026-13-01"}, "quillory-cli: enter a date as YYYY-MM-DD for item 1\n"},
        {{"--criterion", "Sender", "Is", "x"},
         "quillory-cli: unknown search topic \"Sender\"; the topics are: Attachments, Date, From, From address, "
         "Message, Recipient, Subject, Template, Status\nTry 'quillory-cli --help'.\n"},
        {{"--criterion", "Status", "Is", "delivered"},
         "quillory-cli: choose sent, failed, not sent, unknown or bounced for item 1\n"},
        {{"--criterion", "Status", "Contains", "sent"},
         "quillory-cli: unknown comparison \"Contains\" for Status; the comparisons are: Is, Is not\nTry "
         "'quillory-cli --help'.\n"},
        {{"--criterion", "Date", "Contains", "x"},
         "quillory-cli: unknown comparison \"Contains\" for Date; the comparisons are: On or after, On or before, Is, "
         "last day, last 2 days, last 3 days, last 4 days, last week, last 2 weeks, last month, last 2 months, last 3 "
         "months, last 6 months, last year\nTry 'quillory-cli --help'.\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"log", "search", path};
        args.insert(args.end(), c.criteria.begin(), c.criteria.end());
        SCOPED_TRACE(c.message);
        const RunResult r = runCli(args);
        EXPECT_EQ(r.exitCode, 2);
        // The whole of standard error is compared here, not just a part of it.
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
}

// A log cut short in its second mailing: every command prints what lies before the damage,
// then says where it is on standard error, with an exit code of its own.
TEST_F(LogCli, ADamagedLogPrintsWhatIsIntactAndExitsSix) {
    // The fixture's log holds two mailings, so the header's newest-mailing offset is where the
    // second record starts.
    const std::vector<std::uint8_t> whole = quillory::log::testing::fileBytes(path);
    const auto second =
        static_cast<std::size_t>(quillory::log::getInt32(whole.data() + quillory::log::fileHeaderAt::newestMailing));
    const std::string cut = dir.path("cut.log");
    // Keeps the first mailing whole and no more than 1110 bytes from the second record's start, so
    // that record fails its length check (the reported range is 1104 to 1110).
    quillory::log::testing::writeBytes(cut, std::vector<std::uint8_t>(whole.begin(), whole.begin() + second + 1110));
    // Only the start of the message is fixed, because the found length is not pinned by the test.
    const std::string damage = "quillory-cli: the log is damaged after mailing 1 (mailing record 2: record length: "
                               "expected 1104 to 1110 bytes, found ";
    const std::string shown = "): the mailing before it is shown\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        bool outStartsSo; // else the whole output
        int exitCode;
    };
    // List and search print the intact first mailing and exit 6. `show` of a row in that mailing
    // works as usual, so only its beginning is checked. `show` of the damaged mailing prints
    // nothing and exits 2, yet still reports the damage.
    const Case cases[] = {
        {{"log", "list", cut, "--show-failed", "--show-test"}, "2026-03-14\n  zoe@x\tsent\n  al@x\tfailed\n", false, 6},
        {{"log", "search", cut, "--criterion", "Recipient", "Starts with", "z"},
         "2026-03-14\n  zoe@x\tsent\n",
         false,
         6},
        {{"log", "show", cut, "1", "1"}, "Date: 2026-03-14\nTime: 09:05\nSubject: Spring \"news\"\n", true, 6},
        {{"log", "show", cut, "2"}, "", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunResult r = runCli(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        // A prefix test: rfind from position 0 returns 0 only when the output begins with c.out.
        if (c.outStartsSo)
            EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        else
            EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.rfind(damage, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
    }
}

TEST_F(LogCli, SalvageWritesTheIntactMailingsToANewLog) {
    const std::vector<std::uint8_t> whole = quillory::log::testing::fileBytes(path);
    std::vector<std::uint8_t> counted = whole;
    // The header now claims 4 mailings while the file holds 2, which is enough for the log to
    // count as damaged.
    quillory::log::testing::putInt32At(counted, quillory::log::fileHeaderAt::mailingCount, 4);
    const std::string damaged = dir.path("counted.log");
    quillory::log::testing::writeBytes(damaged, counted);
    const std::string saved = dir.path("saved.log");

    const RunResult r = runCli({"log", "salvage", damaged, saved});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "the log is damaged after mailing 2 (mailing record 3: the file header counts 4 mailings, the "
                     "file ends after 2): the 2 mailings before it were written to " +
                         saved + "\n");
    // The salvaged log matches the original byte for byte, and the damaged input is left
    // untouched.
    EXPECT_EQ(quillory::log::testing::fileBytes(saved), whole);
    EXPECT_EQ(quillory::log::testing::fileBytes(damaged), counted);

    // Salvage never overwrites: an existing target exits 2 and keeps its bytes.
    const RunResult again = runCli({"log", "salvage", damaged, saved});
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_EQ(again.err, "quillory-cli: " + saved + " exists: log salvage writes a new log file\n");
    EXPECT_EQ(quillory::log::testing::fileBytes(saved), whole);
    const RunResult usage = runCli({"log", "salvage", damaged});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_NE(usage.err.find("log salvage needs the damaged log and a new log file"), std::string::npos);
}

// A mailing with a row of each outcome, a failed row whose reply the log kept and one whose
// reply it did not, and a test mailing.
std::string failuresLog(const ScratchDir& dir) {
    // Statuses 1, 2, 0 and 2 give sent, failed, not sent and failed. The test mailing keeps the
    // plan's default subject, which export shows as "Hello".
    MailingPlan live = mailing(dateTimeFromCivil(2026, 3, 14, 9, 5),
                               {{"Ann", "ann@x"}, {"Bob", "bob@x"}, {"Cy", "cy@x"}, {"Di", "di@x"}}, {1, 2, 0, 2});
    live.subject = "News, spring";
    live.replies = {{1, "550 5.1.1 <bob@x>: no such user\r\n550 5.1.1 try another"}};
    MailingPlan test = mailing(dateTimeFromCivil(2026, 3, 15, 18, 0), {{"Eve", "eve@x"}}, {1});
    test.test = true;
    return writeLog(dir, "failures.log", {live, test});
}

TEST_F(LogCli, ShowGivesAFailedRowsReplyFromTheServer) {
    const std::string log = failuresLog(dir);
    // A failed row with a kept reply prints "Failed:" and the reply, its CRLF turned into a line
    // break, in place of a Status line.
    const RunResult bob = runCli({"log", "show", log, "1", "2"});
    EXPECT_EQ(bob.exitCode, 0) << bob.err;
    EXPECT_EQ(bob.out, "Date: 2026-03-14\nTime: 09:05\nSubject: News, spring\n"
                       "Failed: 550 5.1.1 <bob@x>: no such user\n550 5.1.1 try another\n\nDear Bob\n");
    // A failed row with no kept reply prints a bare "Failed".
    const RunResult di = runCli({"log", "show", log, "1", "4"});
    EXPECT_NE(di.out.find("\nFailed\n\nDear Di"), std::string::npos) << di.out;
    const RunResult cy = runCli({"log", "show", log, "1", "3"});
    EXPECT_NE(cy.out.find("\nStatus: not sent\n\nDear Cy"), std::string::npos) << cy.out;

    // JSON keeps the reply's CRLF escaped and repeats it in the row's own "reply" field.
    const RunResult json = runCli({"log", "show", log, "1", "2", "--json"});
    EXPECT_NE(
        json.out.find(
            "\"replies\":[{\"line\":2,\"reply\":\"550 5.1.1 <bob@x>: no such user\\r\\n550 5.1.1 try "
            "another\"}],\"unknown\":[],\"reply_to\":null,\"unsubscribe\":null,\"attachment_column\":null,"
            "\"message\":\"Dear Bob\",\"address\":\"bob@x\",\"row_status\":2,\"row_outcome\":\"failed\","
            "\"reply\":\"550 5.1.1 <bob@x>: no such user\\r\\n550 5.1.1 try another\",\"unknown_reason\":null}\n"),
        std::string::npos)
        << json.out;
}

TEST_F(LogCli, ExportWritesTheRowsListOrSearchWouldShowAsCsv) {
    const std::string log = failuresLog(dir);
    const std::string heading = "Address,Name,Mailing date,Subject,Status,Reply\r\n";
    // Fields holding a comma or a line break are quoted and records end in CRLF. A test row's
    // status reads "sent (test)".
    const std::string ann = "ann@x,Ann,2026-03-14 09:05,\"News, spring\",sent,\r\n";
    const std::string bob = "bob@x,Bob,2026-03-14 09:05,\"News, spring\",failed,\"550 5.1.1 <bob@x>: no such "
                            "user\r\n550 5.1.1 try another\"\r\n";
    const std::string cy = "cy@x,Cy,2026-03-14 09:05,\"News, spring\",not sent,\r\n";
    const std::string di = "di@x,Di,2026-03-14 09:05,\"News, spring\",failed,\r\n";
    const std::string eve = "eve@x,Eve,2026-03-15 18:00,Hello,sent (test),\r\n";
    struct Case {
        std::vector<std::string> options;
        std::string out;
    };
    // Export uses the same filters as list, so the default keeps only ann. Grouped by recipient,
    // cy, who was not sent, is dropped when `--show-non-selected` is absent.
    const Case cases[] = {
        {{}, heading + ann},
        {{"--show-failed", "--show-non-selected", "--show-test"}, heading + ann + bob + cy + di + eve},
        {{"--by", "recipient", "--show-failed", "--show-test"}, heading + ann + bob + di + eve},
        {{"--show-failed", "--criterion", "Recipient", "Starts with", "b"}, heading + bob},
        {{"--show-failed", "--any", "--criterion", "Recipient", "Is", "di@x", "--criterion", "Recipient", "Is",
          "ann@x"},
         heading + ann + di},
        // For a spreadsheet: the byte-order mark first, which Excel needs to read UTF-8 as UTF-8.
        {{"--bom"}, "\xEF\xBB\xBF" + heading + ann},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        std::vector<std::string> args = {"log", "export", log};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = runCli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // `--json` is refused for export and `--bom` for list, each with exit 2.
    const RunResult json = runCli({"log", "export", log, "--json"});
    EXPECT_EQ(json.exitCode, 2);
    EXPECT_EQ(json.err, "quillory-cli: unknown option --json for log export\nTry 'quillory-cli --help'.\n");
    const RunResult listed = runCli({"log", "list", log, "--bom"});
    EXPECT_EQ(listed.exitCode, 2) << "the mark is for the table only";
}

// A mailing sent with Reply-To, an unsubscribe link and a column naming each row's own file, in
// which Bob's message went out without an answer, the server's daily limit kept Cy's back and Di's
// outcome was lost with the program.
std::string unknownLog(const ScratchDir& dir) {
    // Statuses 1, 0, 0 and 0. Among the status-0 rows, those with an unknown reason (0-based
    // indexes 1 and 3, Bob and Di) count as unknown, and Cy, who has only a reply, counts as not
    // sent. attachmentColumn 2 is the 0-based "Invoice" heading.
    MailingPlan m = mailing(dateTimeFromCivil(2026, 3, 14, 9, 5),
                            {{"Ann", "ann@x", ""}, {"Bob", "bob@x", "bob.pdf"}, {"Cy", "cy@x", ""}, {"Di", "di@x", ""}},
                            {1, 0, 0, 0});
    m.headings = {"Name", "Mail", "Invoice"};
    m.replyTo = "office@club.example";
    m.unsubscribe = "https://club.example/leave";
    m.attachmentColumn = 2;
    m.unknown = {{1, "no reply to the end of the message: it may have been delivered"},
                 {3, "the program stopped while the server had the message"}};
    m.replies = {{2, "550 5.4.5 Daily user sending limit exceeded"}};
    return writeLog(dir, "unknown.log", {m});
}

TEST_F(LogCli, RowsWhoseOutcomeIsUnknownSaySoInEveryCommand) {
    const std::string log = unknownLog(dir);
    const std::string header = "Date: 2026-03-14\nTime: 09:05\nSubject: Hello\nReply-To: office@club.example\n"
                               "Attachment column: Invoice\nUnsubscribe: https://club.example/leave\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The header gains Reply-To, the attachment column's heading and the unsubscribe link. Bob's
    // row lists its own file from the Invoice cell. Unknown rows appear without `--show-failed` or
    // `--show-non-selected`, but Cy needs the latter. Export puts the grid's other headings after
    // Address and places the unknown reason in the Reply column.
    const Case cases[] = {
        {{"show", log, "1"}, header},
        {{"show", log, "1", "2"},
         header + "Status: unknown\nOutcome unknown: no reply to the end of the message: it may have been delivered\n"
                  "\nDear Bob\n\nAttachments of this row:\n    bob.pdf\n"},
        {{"show", log, "1", "3"}, header + "Not sent: 550 5.4.5 Daily user sending limit exceeded\n\nDear Cy\n"},
        {{"show", log, "1", "4"},
         header +
             "Status: unknown\nOutcome unknown: the program stopped while the server had the message\n\nDear Di\n"},
        // Nothing hides them: they may have been delivered.
        {{"list", log}, "2026-03-14\n  ann@x\tsent\n  bob@x\tunknown\n  di@x\tunknown\n"},
        {{"list", log, "--show-non-selected", "--sort-by-recipient"},
         "2026-03-14\n  ann@x\tsent\n  bob@x\tunknown\n  cy@x\tnot sent\n  di@x\tunknown\n"},
        {{"search", log, "--criterion", "Status", "Is", "unknown", "--criterion", "Recipient", "Starts with", "d"},
         "2026-03-14\n  di@x\tunknown\n"},
        {{"list", log, "--by", "recipient", "--json"},
         "{\"level\":1,\"kind\":\"recipient\",\"mailing\":1,\"line\":1,\"status\":null,\"outcome\":null,"
         "\"test\":false,\"text\":\"ann@x\",\"date\":\"2026-03-14\",\"time\":\"09:05\"}\n"
         "{\"level\":2,\"kind\":\"mailing\",\"mailing\":1,\"line\":1,\"status\":1,\"outcome\":\"sent\","
         "\"test\":false,\"text\":\"Hello\",\"date\":\"2026-03-14\",\"time\":\"09:05\"}\n"
         "{\"level\":1,\"kind\":\"recipient\",\"mailing\":1,\"line\":2,\"status\":null,\"outcome\":null,"
         "\"test\":false,\"text\":\"bob@x\",\"date\":\"2026-03-14\",\"time\":\"09:05\"}\n"
         "{\"level\":2,\"kind\":\"mailing\",\"mailing\":1,\"line\":2,\"status\":0,\"outcome\":\"unknown\","
         "\"test\":false,\"text\":\"Hello\",\"date\":\"2026-03-14\",\"time\":\"09:05\"}\n"
         "{\"level\":1,\"kind\":\"recipient\",\"mailing\":1,\"line\":4,\"status\":null,\"outcome\":null,"
         "\"test\":false,\"text\":\"di@x\",\"date\":\"2026-03-14\",\"time\":\"09:05\"}\n"
         "{\"level\":2,\"kind\":\"mailing\",\"mailing\":1,\"line\":4,\"status\":0,\"outcome\":\"unknown\","
         "\"test\":false,\"text\":\"Hello\",\"date\":\"2026-03-14\",\"time\":\"09:05\"}\n"},
        {{"export", log, "--criterion", "Status", "Is", "unknown"},
         "Address,Name,Invoice,Mailing date,Subject,Status,Reply\r\n"
         "bob@x,Bob,bob.pdf,2026-03-14 09:05,Hello,unknown,"
         "no reply to the end of the message: it may have been delivered\r\n"
         "di@x,Di,,2026-03-14 09:05,Hello,unknown,the program stopped while the server had the message\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The cases leave out the leading "log", so it is added here.
        std::vector<std::string> args = {"log"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = runCli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }

    // Unknown reasons are listed with 1-based lines (2 and 4) next to the replies, and the row's
    // own reason repeats in unknown_reason.
    const RunResult json = runCli({"log", "show", log, "1", "4", "--json"});
    EXPECT_NE(
        json.out.find(
            "\"status\":[1,0,0,0],\"test\":false,\"replies\":[{\"line\":3,\"reply\":\"550 5.4.5 Daily user sending "
            "limit exceeded\"}],\"unknown\":[{\"line\":2,\"reason\":\"no reply to "
            "the end of the message: it may have been delivered\"},{\"line\":4,\"reason\":\"the program stopped "
            "while the server had the message\"}],\"reply_to\":\"office@club.example\",\"unsubscribe\":"
            "\"https://club.example/leave\",\"attachment_column\":\"Invoice\",\"message\":\"Dear Di\",\"address\":"
            "\"di@x\",\"row_status\":0,\"row_outcome\":\"unknown\",\"reply\":null,\"unknown_reason\":\"the program "
            "stopped while the server had the message\"}\n"),
        std::string::npos)
        << json.out;
}

TEST_F(LogCli, ShowGivesARowItsOwnSubjectWhenTheLoggedOneHoldsTokens) {
    // The second row's name is empty, so each `{{Name|...}}` falls back to the text after the bar:
    // "you" in the subject and "customer" in the message.
    MailingPlan m = mailing(dateTimeFromCivil(2026, 3, 16, 8, 0), {{"Ann", "ann@x", "17"}, {"", "bo@x", "18"}}, {1, 1});
    m.headings = {"Name", "Mail", "Invoice"};
    m.subject = "Invoice {{Invoice}} for {{Name|you}}";
    m.templ = "Dear {{Name|customer}}";
    const std::string log = writeLog(dir, "merged.log", {m});
    // The whole mailing shows the subject as logged, tokens included, while a single row shows it
    // filled in.
    const RunResult whole = runCli({"log", "show", log, "1"});
    EXPECT_NE(whole.out.find("\nSubject: Invoice {{Invoice}} for {{Name|you}}\n"), std::string::npos) << whole.out;
    const RunResult row = runCli({"log", "show", log, "1", "2"});
    EXPECT_NE(row.out.find("\nSubject: Invoice 18 for you\n"), std::string::npos) << row.out;
    EXPECT_NE(row.out.find("\n\nDear customer\n"), std::string::npos) << row.out;
    // JSON keeps the logged subject and adds a row_subject filled from the row, here "Invoice 17
    // for Ann".
    const RunResult json = runCli({"log", "show", log, "1", "1", "--json"});
    EXPECT_NE(json.out.find("\"subject\":\"Invoice {{Invoice}} for {{Name|you}}\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(",\"row_subject\":\"Invoice 17 for Ann\",\"message\":\"Dear Ann\","), std::string::npos)
        << json.out;
    // A plain subject adds nothing.
    const RunResult plain = runCli({"log", "show", path, "1", "1", "--json"});
    EXPECT_EQ(plain.out.find("row_subject"), std::string::npos) << plain.out;
}

TEST_F(LogCli, HelpListsTheLogCommands) {
    const RunResult help = runCli({"--help"});
    // Each usage fragment must appear somewhere in the help text, with `exit 6` documenting the
    // damaged-log exit code.
    for (const char* word :
         {"log list LOG", "--by date|recipient", "--level 1|2", "--show-failed", "--show-test", "--show-non-selected",
          "--sort-by-recipient", "log show LOG MAILING [LINE]", "--json", "log search LOG", "--any", "--case-sensitive",
          "--ignore-accents", "--today YYYY-MM-DD", "--criterion TOPIC COMPARISON [VALUE]", "log salvage LOG NEW",
          "exit 6", "log export LOG"}) {
        SCOPED_TRACE(word);
        EXPECT_NE(help.out.find(word), std::string::npos);
    }
}

} // namespace
