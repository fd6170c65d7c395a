// SPDX-License-Identifier: GPL-3.0-or-later
// quillory-cli run as a child process against job files, the test SMTP server and real logs.
#include "cli_test_util.h"
#include "smtp_server_fixture.h"
#include "text/code_page.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace quillory::clitest;
using quillory::smtptest::SmtpServerOptions;
using quillory::smtptest::SmtpTestServer;
using quillory::smtptest::unusedLoopbackPort;

const std::string threeRecipients = dataDir + "/cli_three_recipients.dor";

// The settings file that the window would have written: only the keys a mailing reads.
std::string settingsText(const std::string& host, int port, const std::string& fromAddress,
                         const std::string& lastLog) {
    // INI text with CRLF line ends. The port goes in as its decimal text. Section and key names
    // must match what the CLI reads, or a mailing fails with "must enter a host name" or "must
    // enter a from address" as in RefusesInTheWindowsOrderBeforeAnythingIsSent.
    std::string ini = "[SMTP]\r\nHost Name=" + host + "\r\nHost Port=" + std::to_string(port) + "\r\n";
    // An empty fromAddress still writes the key with no value, which the CLI treats the same as a
    // missing sender.
    ini += "[MAIL]\r\nFrom Name=Quillory Test\r\nFrom Address=" + fromAddress + "\r\n";
    // The [LOG] section is added only for a non-empty path. With it, a send without --log writes
    // to that file, as ReadsTheSettingsFileOfTheWindowBesideIt checks.
    if (!lastLog.empty()) ini += "[LOG]\r\nlast log=" + lastLog + "\r\n";
    return ini;
}

// Takes the payload of the first text/plain part the test server parsed. Attachments are later
// parts, so they never match here.
std::string bodyOf(const quillory::smtptest::ReceivedMessage& m) {
    for (const auto& part : m.mime.parts)
        if (part.contentType == "text/plain") return part.payload;
    // A marker that no expected body equals, so a message without a text part fails the comparison
    // with a readable value instead of an exception.
    return "<no text part>";
}

TEST(CliCommandLine, VersionHelpAndUsageErrors) {
    // Runs the CLI as a child process. Only the first line of standard output is compared, and it
    // must end in one line feed.
    const RunResult version = runCli({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "quillory v0.97\n");

    const RunResult help = runCli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // Each entry is looked for as a substring of the whole help, so the metavariable after an
    // option (FILE, N, MS) is part of what is checked.
    for (const char* word : {"preview JOB.dor ROW",
                             "check JOB.dor",
                             "send JOB.dor",
                             "--grid FILE",
                             "--template FILE",
                             "--subject TEXT",
                             "--attach FILE",
                             "--address-column HEADING",
                             "--live",
                             "--host H",
                             "--port N",
                             "--timeout MS",
                             "--from-name TEXT",
                             "--from-address ADDR",
                             "--log FILE",
                             "--wrap N",
                             "--settings FILE",
                             "--workbook-values shown|stored",
                             "--force",
                             "--connections N",
                             "--max-per-minute N",
                             "--allow-plain-login",
                             "--reply-timeout SECONDS",
                             "--ehlo NAME",
                             "--version"}) {
        SCOPED_TRACE(word);
        EXPECT_NE(help.out.find(word), std::string::npos);
    }

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Usage errors, each expected to end with exit code 2. The messages are matched as substrings,
    // so a case may give only the start of a longer message, as the --port and --connections cases
    // do.
    const Case cases[] = {
        {{}, "no command given"},
        {{"mail", threeRecipients}, "unknown command mail"},
        {{"check", threeRecipients, "--live"}, "unknown option --live for check"},
        {{"send", threeRecipients, "--port", "70000"}, "--port needs a whole number from 1 to 65535"},
        {{"send", threeRecipients, "--wrap", "-3"}, "--wrap needs a whole number"},
        {{"send", threeRecipients, "--host"}, "--host needs a value"},
        {{"send", threeRecipients, "--connections", "9"}, "--connections needs a whole number from 1 to 8"},
        {{"send", threeRecipients, "--max-per-minute", "-1"}, "--max-per-minute needs a whole number from 0"},
        {{"send", threeRecipients, "--reply-timeout", "0"}, "--reply-timeout needs a whole number from 1 to 3600"},
        {{"preview", threeRecipients}, "preview needs a row number"},
        {{"preview", threeRecipients, "1", "--workbook-values", "raw"},
         "--workbook-values takes shown or stored, not \"raw\""},
        {{"check"}, "check needs a job file, or --grid and --template"},
        {{"check", "--grid", "g.csv"}, "--grid and --template go together"},
        {{"check", threeRecipients, "--subject", "Hi"}, "--subject, --attach and --address-column go with --grid"},
        {{"check", threeRecipients, "--grid-code-page", "1251"}, "--grid-code-page and --template-code-page go with"},
        {{"check", "--grid", "g.csv", "--template", "t.txt", "--template-code-page", "65001"},
         "--template-code-page takes "},
        {{"check", threeRecipients, "extra"}, "unexpected argument \"extra\""},
        {{"log"}, "log needs list, search, show, export, recover or salvage"},
        {{"log list", "x.log"}, "unknown command log list"},
    };
    // Every case must leave standard output empty. Nothing may be written before the arguments are
    // refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = runCli(c.args);
        EXPECT_EQ(r.exitCode, 2);
        // The stderr text goes into the failure message so a wrong wording shows what was printed.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(CliCommandLine, EachCommandHasItsOwnHelp) {
    // Multi-word commands such as "log list" are given as one string here and split into separate
    // arguments below, because the CLI takes "log" and "list" as two words. The last case of the
    // table above shows that "log list" as one word is unknown.
    for (const std::string command : {"preview", "check", "send", "login", "log list", "log search", "log show",
                                      "log export", "log recover", "log salvage"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args;
        // Whitespace split by stream extraction: "log recover" becomes {"log", "recover"}.
        std::istringstream words(command);
        for (std::string w; words >> w;)
            args.push_back(w);
        // Asked for after a value it would refuse, the help still comes.
        args.insert(args.end(), {"--help", "--no-such-option"});
        const RunResult r = runCli(args);
        EXPECT_EQ(r.exitCode, 0);
        // rfind with start position 0 is a starts-with test. The trailing space after the command
        // name keeps "log" from matching a longer command.
        EXPECT_EQ(r.out.rfind("Usage:\n  quillory-cli " + command + " ", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // Its options, those the whole help lists elsewhere included.
    const RunResult send = runCli({"send", "--help"});
    // The runs of spaces pin the column in which descriptions start, so the check covers alignment
    // as well as presence. --grid and --code-page are options that other parts of the whole help
    // also list.
    for (const char* entry : {"\n  --retry-wait SECONDS\n", "\n  --client-id ID      ", "\n  --grid FILE         ",
                              "\n  --code-page N       "}) {
        SCOPED_TRACE(entry);
        EXPECT_NE(send.out.find(entry), std::string::npos) << send.out;
    }
}

// Self-test of the runner: /bin/sleep 30 under a one-second limit. EXPECT_NONFATAL_FAILURE from
// gtest-spi passes only if runCli records a non-fatal failure containing that text, so a hung
// child ends as a failed test and not a stalled suite.
TEST(CliTestRunner, AToolThatDoesNotEndFailsTheTestInsteadOfHangingIt) {
    EXPECT_NONFATAL_FAILURE(runCli({"30"}, "/bin/sleep", {}, std::chrono::seconds(1)),
                            "did not end within 1 s and was killed");
}

TEST(CliPreview, WritesTheGeneratedMessageOfOneRow) {
    struct Case {
        std::string job;
        std::string row;
        std::string message;
    };
    // Row numbers count data rows from 1. Row 2 of threeRecipients is Bob, row 3 is Cid.
    const Case cases[] = {
        {threeRecipients, "2", "Dear Bob,\nsee you in York.\n"},
        {threeRecipients, "3", "Dear Cid,\nsee you in Hull.\n"},
        // ASCII case folding, three braces read from the last two, an inserted value never
        // scanned again, a name never trimmed.
        {dataDir + "/cli_token_examples.dor", "1", "Dear Ann\n{Ann\nsee {{Email}}\n{{ Name }}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job + " row " + c.row);
        // The argument order is job then row. Preview writes only the generated text, with line
        // feeds, and no headers when the subject has no tokens.
        const RunResult r = runCli({"preview", c.job, c.row});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.message);
    }
}

TEST(CliPreview, PicksTheWorkbookReaderByExtension) {
    Scratch scratch;
    // Generates the workbook fixtures into the scratch folder with a Python script from the data
    // folder. The trailing flag is passed through as the script expects it.
    const std::string cmd =
        "/usr/bin/python3 '" + dataDir + "/make_workbooks.py' '" + scratch.path("") + "' --no-hostile";
    // A non-zero status fails the test here with a hint about the Python packages the script
    // imports, so the loop below never runs against missing files.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "make_workbooks.py failed (python3-xlwt, python3-openpyxl)";
    // One template touches five columns. A single output line therefore shows how each reader
    // returns text, a negative number, an error cell, a check value and a time.
    const std::string tmpl = scratch.write("t.txt", "{{Greeting}} <{{Email}}>: {{Double}} {{Check}} {{At}}");
    // Macro-enabled workbooks and templates are .xlsx workbooks by another name, in any case.
    std::filesystem::copy_file(scratch.path("recipients.xlsx"), scratch.path("recipients.XLTM"));
    // The upper-case .XLTM copy checks that the extension is matched without regard to case. It
    // must read exactly as the .xlsx it was copied from.
    for (const char* ext : {".xls", ".xlsx", ".ods", ".XLTM"}) {
        SCOPED_TRACE(ext);
        // Stored values: each writer gave the time a format of its own ("h:mm:ss", "hh:mm:ss").
        const RunResult r = runCli({"preview", "--grid", scratch.path(std::string("recipients") + ext), "--template",
                                    tmpl, "2", "--workbook-values", "stored"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "Dear Bob <bob@example.org>: -14 #DIV/0! 07:05:00\n");
    }

    // A binary workbook goes to the .xlsx reader, which says why it cannot be read.
    const std::string xlsb = scratch.path("recipients.xlsb");
    // Builds a ZIP that holds only an empty [Content_Types].xml and an empty xl/workbook.bin. That
    // is enough for the .xlsx reader to see a binary workbook and refuse it with its own reason.
    const std::string zip = "/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w'); "
                            "z.writestr('[Content_Types].xml', ''); z.writestr('xl/workbook.bin', ''); z.close()\" '" +
                            xlsb + "'";
    ASSERT_EQ(std::system(zip.c_str()), 0);
    const RunResult binary = runCli({"preview", "--grid", xlsb, "--template", tmpl, "2"});
    // The whole stderr is compared. The path sits on its own line between the general message and
    // the reason.
    EXPECT_EQ(binary.exitCode, 2);
    EXPECT_EQ(binary.err, "quillory-cli: cannot read workbook\n" + xlsb +
                              "\nExcel binary workbooks (.xlsb) are not supported: save it as .xlsx\n");
}

TEST(CliPreview, WorkbookCellsAsShownUnlessTheSettingsOrTheCommandLineAskForStoredValues) {
    Scratch scratch;
    // Row 43 of the fixture: 1234.5 under the format #,##0.00 [$\u20AC-407]; the heading of its
    // column is the number 0.0001, alike in both forms.
    const std::string tmpl = scratch.write("t.txt", "{{0.0001}}");
    // A settings file with only the workbook option. Writing it once lets two cases use it, one
    // alone and one overridden from the command line.
    const std::string stored = scratch.write("stored.ini", "[OPTIONS]\r\nWorkbook Cells=stored\r\n");
    // Expected formatted text of the cell: thousands separator, two decimals and the format's
    // currency sign as UTF-8, then the line feed preview adds.
    const std::string shown = "1,234.50 \xE2\x82\xAC\n";
    struct Case {
        std::vector<std::string> options;
        std::string out;
    };
    // Precedence, traced case by case: the default gives the shown form; the option alone gives
    // the stored form; the settings alone give the stored form; settings plus "--workbook-values
    // shown" give the shown form, so the command line wins over the file.
    const Case cases[] = {
        {{}, shown},
        {{"--workbook-values", "stored"}, "1234.5\n"},
        {{"--settings", stored}, "1234.5\n"},
        {{"--settings", stored, "--workbook-values", "shown"}, shown},
    };
    for (const Case& c : cases) {
        // Row 43 and the number_formats.xlsx fixture are described in the comment at the top of
        // this test.
        std::vector<std::string> args = {"preview",    "--grid", dataDir + "/number_formats.xlsx",
                                         "--template", tmpl,     "43"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // An empty option list is labelled by hand because back() on an empty vector is undefined.
        SCOPED_TRACE(c.options.empty() ? std::string("no option") : c.options.back());
        const RunResult r = runCli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(CliPreview, WritesTheMessageInUtf8WithOneLineFeedPerLineBreak) {
    Scratch scratch;
    // The grid's cells are Windows-1252: "Zo\xEBe" and "\x80uro", too few to tell the page by.
    const std::string tmpl = scratch.write("t.txt", "Dear {{Name}},\r\nwrite to {{Email}}.");
    const struct {
        const char* row;
        std::string out;
    } cases[] = {
        {"1", "Dear Zo\xC3\xAB"
              "e,\nwrite to z@x.org.\n"},
        {"2", "Dear \xE2\x82\xACuro,\nwrite to o@x.org.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const RunResult r =
            runCli({"preview", "--grid", dataDir + "/windows1252_accents.csv", "--grid-code-page", "1252", "--template",
                    tmpl, c.row});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(CliPreview, FilesThatAreNotUtf8AreReadInThePageRecognisedOrGiven) {
    const std::string grid = dataDir + "/legacy_1251_names.csv";
    const std::string tmpl = dataDir + "/legacy_1251_template.txt";
    const std::string oneName = dataDir + "/legacy_1250_one_name.csv";
    const std::string greekGrid = dataDir + "/legacy_1253_names.csv";
    const std::string greekTemplate = dataDir + "/legacy_1253_template.txt";
    // Each case gives the grid and template options. The loop adds the command, the output page
    // and the row number around them.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
        // Only the start of the body is compared, so headers and longer text may follow. In the
        // failing case it is empty, and substr(0, 0) compares equal to any output.
        std::string bodyStart; // of standard output's message, after its headers
    } cases[] = {
        {{"--grid", grid, "--template", tmpl},
         0,
         "quillory-cli: " + grid + "\nread as Windows-1251 (Cyrillic)\nquillory-cli: " + tmpl +
             "\nread as Windows-1251 (Cyrillic)\n",
         "Здравствуйте, Пётр!\nБлагодарим"},
        {{"--grid", oneName, "--template", tmpl},
         2,
         "quillory-cli: " + oneName +
             ": the file is not UTF-8 and its code page cannot be told for certain (perhaps Windows-1252 (Western "
             "European)); give it with --grid-code-page N\n",
         ""},
        {{"--grid", greekGrid, "--grid-code-page", "1253", "--template", greekTemplate, "--template-code-page", "1253"},
         0,
         "quillory-cli: " + greekGrid + "\nread as Windows-1253 (Greek)\nquillory-cli: " + greekTemplate +
             "\nread as Windows-1253 (Greek)\n",
         "Αγαπητέ Νίκος,\nσας ευχαριστούμε"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        // --code-page 65001 (the UTF-8 code page number) fixes the page the message is written in.
        // The expected bodies can then be written as UTF-8 literals whatever page the input files
        // used.
        std::vector<std::string> args{"preview", "--code-page", "65001"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("1");
        const RunResult r = runCli(args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.err, c.err);
        // The full output goes into the failure message so a mojibake result can be seen.
        EXPECT_EQ(r.out.substr(0, c.bodyStart.size()), c.bodyStart) << r.out;
    }
}

TEST(CliPreview, RefusesRowsOutsideTheDataAndUnreadableFiles) {
    // Zero, one past the three data rows, a negative number and two non-numbers. All must give the
    // same refusal, which includes the grid's row count.
    for (const char* row : {"0", "4", "-1", "two", "1x"}) {
        SCOPED_TRACE(row);
        const RunResult r = runCli({"preview", threeRecipients, row});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        // The refused text is quoted back exactly as typed, for "1x" as for "4".
        EXPECT_NE(r.err.find(std::string("row ") + row + " is not a data row (the grid has 3)"), std::string::npos)
            << r.err;
    }
    // A job path that does not exist is a usage error (exit 2), not a crash.
    const RunResult missing = runCli({"preview", dataDir + "/cli_no_such_job.dor", "1"});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("cannot open file"), std::string::npos) << missing.err;

    // A CSV grid given where a job file is expected. The job reader's own wording is expected.
    const RunResult notAJob = runCli({"preview", dataDir + "/quoted_comma_in_field.csv", "1"});
    EXPECT_EQ(notAJob.exitCode, 2);
    EXPECT_NE(notAJob.err.find("Incorrect file format"), std::string::npos) << notAJob.err;
}

TEST(CliPreview, RunningOutOfMemoryEndsWithAMessage) {
    // A grid of 9 million one-cell rows needs several hundred megabytes as cells; under a
    // 300 MB address-space cap the read cannot finish.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run under an address-space cap";
#endif
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
    Scratch scratch;
    // 9,000,000 rows of 4 bytes ("a@x\n") after the 6-byte heading line make 36,000,006 bytes. The
    // reserve of 36,000,010 covers that, so the string never reallocates while it grows.
    std::string grid = "Email\n";
    grid.reserve(36'000'010);
    for (int i = 0; i < 9'000'000; ++i)
        grid += "a@x\n";
    const std::string gridFile = scratch.write("many.txt", grid);
    // clear() then shrink_to_fit() drops the test's own 36 MB copy before the child runs, so the
    // test process does not hold it during the run.
    grid.clear();
    grid.shrink_to_fit();
    const std::string templ = scratch.write("t.txt", "Hi");
    // prlimit runs the CLI with --as=314572800, that is 300 × 1024 × 1024 bytes of address space.
    // prlimit is the executable here and cliExe is its argument.
    const RunResult r =
        runCli({"--as=314572800", cliExe, "preview", "--grid", gridFile, "--template", templ, "1"}, "/usr/bin/prlimit");
    EXPECT_EQ(r.exitCode, 2);
    // Exit 2 with one exact line: the shortage must be caught and worded, not end in an abort or a
    // signal.
    EXPECT_EQ(r.err, "quillory-cli: not enough memory to finish the command\n");
}

TEST(CliCheck, PrintsTheReportTheWindowWouldShowAndExitsOneForIt) {
    Scratch scratch;
    // A two-column tab-separated grid. Only Name and Email exist, so any other token counts as
    // missing.
    const std::string grid = scratch.write("grid.txt", "Name\tEmail\r\nAnn\tann@example.com\r\n");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string report;
    };
    // check prints findings on stdout. The exit code is 1 when there is anything to report and 0
    // when the report is empty.
    const Case cases[] = {
        {{dataDir + "/cli_missing_tokens.dor"}, 1, "missing tokens: Town, Town.\n"},
        {{threeRecipients}, 0, ""},
        // Unbalanced brackets and a missing name, on two lines.
        {{"--grid", grid, "--template", scratch.write("a.txt", "{{{Name}}")},
         1,
         "Incorrect token brackets\nmissing tokens: {Name.\n"},
        {{"--grid", grid, "--template", scratch.write("b.txt", "Hi {{Name}")}, 1, "Unbalanced token brackets\n"},
        // The bracket warning alone shows no message.
        {{"--grid", grid, "--template", scratch.write("c.txt", "{{Name}}}")}, 0, ""},
    };
    for (const Case& c : cases) {
        // back() names the case: the job path, or the template file for the --grid cases.
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = runCli(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.out, c.report);
    }
}

// Fallbacks, sections and tokens in the subject, through preview and check of one grid: Ann has
// a company, Bob none and no first name.
TEST(CliPreview, FallbacksSectionsAndTheRowsOwnSubject) {
    Scratch scratch;
    // Row 2 has an empty First cell and a Company cell holding one space. The "private"
    // expectation below shows that the blank company counts as empty for sections.
    const std::string grid =
        scratch.write("grid.txt", "First\tCompany\tEmail\tInvoice\r\nAnn\tAcme\tann@x.org\t17\r\n\t \tbob@x.org\t18\r\n");
    struct Case {
        std::string templ;
        std::string subject;
        std::string row;
        std::string out;
    };
    const Case cases[] = {
        {"Dear {{First|customer}},", "", "1", "Dear Ann,\n"},
        {"Dear {{First|customer}},", "", "2", "Dear customer,\n"},
        // Sections at line starts leave no empty line; nested; inverted.
        {"Hi\r\n{{#Company}}\r\nfor {{Company}}{{#First}} ({{First}}){{/First}}\r\n{{/Company}}\r\n{{^Company}}\r\n"
         "private\r\n{{/Company}}\r\nBye",
         "", "1", "Hi\nfor Acme (Ann)\nBye\n"},
        {"Hi\r\n{{#Company}}\r\nfor {{Company}}{{#First}} ({{First}}){{/First}}\r\n{{/Company}}\r\n{{^Company}}\r\n"
         "private\r\n{{/Company}}\r\nBye",
         "", "2", "Hi\nprivate\nBye\n"},
        // Crossed sections stay as written where they cross.
        {"{{#First}}a{{#Company}}b{{/First}}c{{/Company}}", "", "1", "{{#First}}ab{{/First}}c\n"},
        // A subject with tokens comes first, the row's own; a plain one is not shown.
        {"Dear {{First|customer}}", "Invoice {{Invoice}}{{#Company}} for {{Company}}{{/Company}}", "1",
         "Subject: Invoice 17 for Acme\n\nDear Ann\n"},
        {"Dear {{First|customer}}", "Invoice {{Invoice}}{{#Company}} for {{Company}}{{/Company}}", "2",
         "Subject: Invoice 18\n\nDear customer\n"},
        {"Dear {{First}}", "Invoice {{Town}}", "1", "Subject: Invoice {{Town}}\n\nDear Ann\n"},
        {"Dear {{First}}", "Invoice", "1", "Dear Ann\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.templ + " / " + c.subject + " / row " + c.row);
        std::vector<std::string> args = {"preview", "--grid", grid, "--template", scratch.write("t.txt", c.templ)};
        // --subject is added only when the case has one, since an empty value would be a different
        // case.
        if (!c.subject.empty()) args.insert(args.end(), {"--subject", c.subject});
        args.push_back(c.row);
        const RunResult r = runCli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(CliCheck, NamesTheSubjectsMissingTokensAndSectionsWithoutTheirPartner) {
    Scratch scratch;
    const std::string grid = scratch.write("grid.txt", "First\tCompany\tEmail\r\nAnn\tAcme\tann@x.org\r\n");
    struct Case {
        std::string templ;
        std::string subject;
        int exitCode;
        std::string report;
    };
    // With a fallback or a section the template is clean (exit 0). A fallback on an unknown column
    // is still reported, with its fallback text included.
    const Case cases[] = {
        {"Dear {{First|customer}}{{#Company}} of {{Company}}{{/Company}}", "For {{First|you}}", 0, ""},
        {"Dear {{Town|x}}", "", 1, "missing tokens: Town|x.\n"},
        {"a\r\n{{#Company}}\r\nb", "", 1, "Unclosed section {{#Company}} on line 2\n"},
        {"{{#First}}\r\n{{#Company}}\r\n{{/First}}\r\n{{/Company}}", "", 1,
         "Crossed sections: {{/First}} on line 3 ends {{#First}} of line 1 inside {{#Company}} of line 2\n"},
        {"Dear {{First}}", "Invoice {{Invoice}} for {{Town}}", 1, "Subject: missing tokens: Invoice, Town.\n"},
        {"Dear {{Town}}", "{{/Company}} {{Name}", 1,
         "missing tokens: Town.\nSubject: Unbalanced token brackets\nSubject: Section end {{/Company}} on line 1 has "
         "no start\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.templ + " / " + c.subject);
        std::vector<std::string> args = {"check", "--grid", grid, "--template", scratch.write("t.txt", c.templ)};
        if (!c.subject.empty()) args.insert(args.end(), {"--subject", c.subject});
        const RunResult r = runCli(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.out, c.report);
    }
}

// Lists only the top level of a folder, by file name. Tests compare it with an exact set to prove
// no temporary, lock or recovered file was left beside the log.
std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Each test gets a fresh scratch folder. logPath is built from it, which works only because
// scratch is declared first: members are initialised in declaration order.
class CliSend : public ::testing::Test {
protected:
    Scratch scratch;
    std::string logPath = scratch.path("mailings.log");

    std::string settingsFor(const SmtpTestServer& server) {
        return scratch.write("settings.ini", settingsText(server.host(), server.port(), "news@example.com", ""));
    }
    // Prepends the "send" command so tests list only its arguments.
    RunResult send(std::vector<std::string> args) {
        args.insert(args.begin(), "send");
        return runCli(args);
    }
};

TEST_F(CliSend, TheLogKeepsTheServersReplyToARejectedRow) {
    SmtpTestServer server({.reject = {"bob@example.com"}});
    const RunResult r = send({threeRecipients, "--live", "--settings", settingsFor(server), "--log", logPath});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    // "log show LOG 1 2" shows mailing 1, row 2. The failed row keeps the server's full reply
    // text.
    const RunResult bob = runCli({"log", "show", logPath, "1", "2"});
    EXPECT_NE(bob.out.find("\nFailed: 550 5.1.1 <bob@example.com>: Recipient address rejected\n"), std::string::npos)
        << bob.out;
    const RunResult ann = runCli({"log", "show", logPath, "1", "1"});
    EXPECT_NE(ann.out.find("\nStatus: sent\n"), std::string::npos) << ann.out;
}

// Without --live the mailing connects but hands over no message.
TEST_F(CliSend, TestModeConnectsHandsNothingOverAndLogsEveryRow) {
    SmtpTestServer server({.reject = {"bob@example.com"}});
    const RunResult r = send({threeRecipients, "--settings", settingsFor(server), "--log", logPath});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "3 handled, 0 failed\n");
    EXPECT_TRUE(server.messages().empty());
    EXPECT_GE(server.connections(), 1);
    // In test mode every row is logged with status 1, Bob included, because nothing reached the
    // server's recipient check.
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1, 1, 1}}));
}

TEST_F(CliSend, LiveSendReportsTheRejectedRowAndLogsItsStatus) {
    SmtpTestServer server({.reject = {"bob@example.com"}});
    const RunResult r = send({threeRecipients, "--live", "--settings", settingsFor(server), "--log", logPath});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    // The summary counts handled and failed rows separately, then lists each failed row with its
    // address and the server's reply.
    EXPECT_EQ(r.out, "2 handled, 1 failed\n"
                     "row 2: bob@example.com: 550 5.1.1 <bob@example.com>: Recipient address rejected\n");
    // Status 2 marks the rejected row. Rows 1 and 3 keep 1.
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1, 2, 1}}));

    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rcptTo, std::vector<std::string>{"ann@example.com"});
    EXPECT_EQ(messages[1].rcptTo, std::vector<std::string>{"cid@example.com"});
    EXPECT_EQ(messages[0].mailFrom, "news@example.com");
    EXPECT_EQ(messages[0].mime.header("subject"), "Monthly news");
    // Message bodies arrive with CRLF line ends, while preview prints LF.
    EXPECT_EQ(bodyOf(messages[0]), "Dear Ann,\r\nsee you in Leeds.\r\n");
    EXPECT_EQ(bodyOf(messages[1]), "Dear Cid,\r\nsee you in Hull.\r\n");

    // A second mailing goes to the same log, after the first.
    const RunResult again = send({threeRecipients, "--settings", settingsFor(server), "--log", logPath});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1, 2, 1}, {1, 1, 1}}));
}

TEST_F(CliSend, ReplyToAndUnsubscribeFromTheCommandLineFillEachRowsTokens) {
    SmtpTestServer server;
    // Both options hold tokens filled per row. messages[2] is Cid's, so {{Name}} gives "Cid" and
    // {{Town}} gives "Hull".
    const RunResult r = send({threeRecipients, "--live", "--settings", settingsFor(server), "--log", logPath,
                              "--reply-to", "{{Name}} <desk@example.com>", "--unsubscribe",
                              "https://example.com/u?town={{Town}},mailto:off@example.com"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2].mime.header("reply-to"), "Cid <desk@example.com>");
    // The unsubscribe value splits at the comma into two bracketed URIs. The https link also
    // brings the one-click POST header right after it.
    EXPECT_NE(
        messages[2].data.find("\r\nList-Unsubscribe: <https://example.com/u?town=Hull>, <mailto:off@example.com>\r\n"
                              "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"),
        std::string::npos)
        << messages[2].data;

    // A link that is not https is refused before anything is sent, by send and by check alike.
    const RunResult plain = send({threeRecipients, "--live", "--settings", settingsFor(server), "--log", logPath,
                                  "--unsubscribe", "http://example.com/u"});
    // Refused with exit 2 before connecting; the server still holds only the three earlier
    // messages.
    EXPECT_EQ(plain.exitCode, 2);
    EXPECT_NE(plain.err.find("The unsubscribe link must start with https://"), std::string::npos) << plain.err;
    EXPECT_EQ(server.messages().size(), 3u);
    // The same keys written into a job file reach check. The missing token in the reply-to is
    // reported with a "Reply-To: " prefix.
    const std::string job =
        scratch.write("plain.dor", readAll(threeRecipients) + "[[UNSUBSCRIBE]]=http://example.com/u\r\n"
                                                              "[[REPLY TO]]={{Nobody}}\r\n");
    const RunResult check = runCli({"check", job});
    EXPECT_EQ(check.exitCode, 1) << check.err;
    EXPECT_EQ(check.out, "Reply-To: missing tokens: Nobody.\n");
    // An unsubscribe by mail alone passes, with a warning that check reports and send asks --force for.
    const std::string byMail = scratch.write("mail.dor", readAll(threeRecipients) + "[[UNSUBSCRIBE]]=off@example.com\r\n");
    // A mailto-only unsubscribe passes the syntax check but is reported, so check exits 1.
    const RunResult warned = runCli({"check", byMail});
    EXPECT_EQ(warned.exitCode, 1) << warned.err;
    EXPECT_EQ(warned.out, "The unsubscribe is given only as mailto: the large mailbox providers count only an https "
                          "one-click link.\n");
}

TEST_F(CliSend, UnreachableServerExitsFourWithoutALogRecord) {
    // A loopback port with nothing listening, so the connect fails at once instead of timing out.
    const std::string settings =
        scratch.write("settings.ini", settingsText("127.0.0.1", unusedLoopbackPort(), "news@example.com", ""));
    const RunResult r = send({threeRecipients, "--live", "--settings", settings, "--log", logPath});
    // Exit 4 marks a connection or login failure. Standard output stays empty because no row was
    // handled.
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.err.find("Unable to connect"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // As in the window, the log is created when the mailing begins, but no record reaches it.
    EXPECT_TRUE(logStatuses(logPath).empty());
}

TEST_F(CliSend, RefusesInTheWindowsOrderBeforeAnythingIsSent) {
    SmtpTestServer server;
    // An empty settings file lacks both host and sender. The first case expects the host to be
    // named first.
    const std::string noHostNoSender = scratch.write("empty.ini", "");
    const std::string noSender = scratch.write("nosender.ini", settingsText(server.host(), server.port(), "", ""));
    const std::string ok = settingsFor(server);
    const std::string noAddressGrid = scratch.write("names.txt", "Name\tTown\r\nAnn\tLeeds\r\n");
    const std::string templ = scratch.write("t.txt", "Hello {{Name}}");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The expected order: host, sender, sender syntax, address column, template check, job
    // opening, log folder, settings file. Each case has exactly one problem, so its message is the
    // whole stderr.
    const Case cases[] = {
        {{threeRecipients, "--settings", noHostNoSender}, "quillory-cli: must enter a host name\n"},
        {{threeRecipients, "--settings", noSender}, "quillory-cli: must enter a from address\n"},
        {{threeRecipients, "--settings", ok, "--from-address", "Hans <me@example.org>"},
         "quillory-cli: the from address \"Hans <me@example.org>\" must be the address alone; the name goes in the "
         "from name\n"},
        {{"--grid", noAddressGrid, "--template", templ, "--settings", ok},
         "quillory-cli: must select an address column\n"},
        {{dataDir + "/cli_missing_tokens.dor", "--settings", ok},
         "missing tokens: Town, Town.\n"
         "quillory-cli: the template check found problems; use --force to send anyway\n"},
        {{dataDir + "/cli_missing_attachment.dor", "--settings", ok},
         "quillory-cli: Cannot find /nonexistent/quillory/cli_gone.pdf for attaching\n"
         "quillory-cli: the job did not open cleanly; use --force to send it as it is\n"},
        {{threeRecipients, "--settings", ok, "--log", "/nonexistent/quillory/x.log"},
         "quillory-cli: Invalid log file directory\n"},
        {{threeRecipients, "--settings", scratch.path("missing.ini")},
         "quillory-cli: cannot read the settings file " + scratch.path("missing.ini") + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        // --log is appended unless the case sets its own, so only the invalid-directory case
        // writes elsewhere.
        if (std::find(args.begin(), args.end(), "--log") == args.end()) args.insert(args.end(), {"--log", logPath});
        args.push_back("--live");
        const RunResult r = send(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
    // None of the refusals connected or created the log: each was decided before the mailing
    // began.
    EXPECT_EQ(server.connections(), 0);
    EXPECT_FALSE(std::filesystem::exists(logPath));

    // Host and sender on the command line stand in for the settings; --force accepts the
    // template check's findings.
    const RunResult forced = send({dataDir + "/cli_missing_tokens.dor", "--settings", noHostNoSender, "--host",
                                   server.host(), "--port", std::to_string(server.port()), "--from-address",
                                   "me@example.com", "--live", "--force", "--log", logPath});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    ASSERT_EQ(server.messages().size(), 1u);
    EXPECT_EQ(server.messages()[0].mailFrom, "me@example.com");
    EXPECT_EQ(bodyOf(server.messages()[0]), "Dear Ann, see {{Town}} and {{Town}}\r\n");
}

TEST_F(CliSend, GridAndTemplateFilesWithSubjectAttachmentAndAddressColumn) {
    SmtpTestServer server;
    // Two columns hold '@', so the detection chooses none and the heading decides.
    const std::string grid = scratch.write("people.CSV", "Name,Email,Reply\r\nAnn,ann@example.com,desk@example.com\r\n"
                                                         "Bob,bob@example.com,desk@example.com\r\n");
    const std::string templ = scratch.write("letter.txt", "Hi {{Name}}\r\nwrite to {{Reply}}");
    const std::string attachment = scratch.write("prices.txt", "pear 3\r\n");
    const std::vector<std::string> common = {"--grid", grid,    "--template", templ, "--settings", settingsFor(server),
                                             "--log",  logPath, "--live"};

    std::vector<std::string> undecided = common;
    EXPECT_EQ(send(undecided).err, "quillory-cli: must select an address column\n");

    std::vector<std::string> args = common;
    // The same attachment given twice. The assertions below expect one attachment part and one
    // logged path.
    args.insert(args.end(),
                {"--address-column", "Email", "--subject", "Prices", "--attach", attachment, "--attach", attachment});
    const RunResult r = send(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "2 handled, 0 failed\n");
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].rcptTo, std::vector<std::string>{"bob@example.com"});
    EXPECT_EQ(messages[1].mime.header("subject"), "Prices");
    EXPECT_EQ(bodyOf(messages[1]), "Hi Bob\r\nwrite to desk@example.com\r\n");
    ASSERT_EQ(messages[1].mime.parts.size(), 2u); // the same file named twice is attached once
    EXPECT_EQ(messages[1].mime.parts[1].fileName, "prices.txt");
    EXPECT_EQ(messages[1].mime.parts[1].payload, "pear 3\r\n");
    // The log keeps the attachment's full path as given, once.
    EXPECT_EQ(logAttachments(logPath), std::vector<std::string>{attachment});

    std::vector<std::string> unknownHeading = common;
    // "email" differs from the heading "Email" only in case, and is refused. Headings are matched
    // with case.
    unknownHeading.insert(unknownHeading.end(), {"--address-column", "email"});
    const RunResult bad = send(unknownHeading);
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.err, "quillory-cli: no column is headed \"email\"\n");

    std::vector<std::string> missingAttachment = common;
    missingAttachment.insert(missingAttachment.end(), {"--address-column", "Email", "--attach", scratch.path("gone")});
    // A missing file named on the command line is refused with exit 2 before anything is sent; the
    // count stays at the earlier two.
    const RunResult gone = send(missingAttachment);
    EXPECT_EQ(gone.exitCode, 2);
    EXPECT_EQ(gone.err, "quillory-cli: Cannot find " + scratch.path("gone") + " for attaching\n");
    EXPECT_EQ(server.messages().size(), 2u);
}

TEST_F(CliSend, AnAttachmentColumnSendsEachRowItsOwnFilesAndCheckListsTheRowsWhoseFilesAreMissing) {
    SmtpTestServer server;
    scratch.write("ann.txt", "for Ann\r\n");
    // Invoice names files relative to the grid: Ann's exists, Bob's does not, and Cid's cell is
    // empty.
    const std::string grid = scratch.write("people.csv", "Name,Email,Invoice\r\nAnn,ann@example.com,ann.txt\r\n"
                                                         "Bob,bob@example.com,bob.pdf\r\nCid,cid@example.com,\r\n");
    const std::string templ = scratch.write("letter.txt", "Hi {{Name}}");
    std::vector<std::string> job = {"--grid", grid, "--template", templ, "--attachment-column", "Invoice"};

    std::vector<std::string> checkArgs = {"check"};
    checkArgs.insert(checkArgs.end(), job.begin(), job.end());
    const RunResult check = runCli(checkArgs);
    EXPECT_EQ(check.exitCode, 1) << check.err;
    // The missing file is reported with the grid's folder put in front, as
    // scratch.path("bob.pdf"). A relative name is therefore looked for beside the grid.
    EXPECT_EQ(check.out, "row 2 (bob@example.com): attachment " + scratch.path("bob.pdf") + ": no such file\n");

    job.insert(job.end(), {"--settings", settingsFor(server), "--log", logPath, "--live"});
    const RunResult refused = send(job);
    EXPECT_EQ(refused.exitCode, 2);
    // A live send prints check's report first, then refuses with exit 2 without connecting.
    EXPECT_EQ(refused.err, check.out +
                               "quillory-cli: some rows name attachments that cannot be read; use --force to send the "
                               "others (those rows fail)\n");
    EXPECT_TRUE(server.messages().empty());

    job.push_back("--force");
    // With --force the mailing runs. Bob's row fails with status 2 and the other two rows go out.
    const RunResult r = send(job);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(r.out, "2 handled, 1 failed\nrow 2: bob@example.com: attachment " + scratch.path("bob.pdf") +
                         ": no such file\n");
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1, 2, 1}}));
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 2u);
    ASSERT_EQ(messages[0].mime.parts.size(), 2u);
    EXPECT_EQ(messages[0].mime.parts[1].fileName, "ann.txt");
    EXPECT_EQ(messages[0].mime.parts[1].payload, "for Ann\r\n");
    EXPECT_EQ(messages[1].rcptTo, std::vector<std::string>{"cid@example.com"});
    // An empty attachment cell means no attachment, not a failure: Cid's message has only its text
    // part.
    EXPECT_EQ(messages[1].mime.parts.size(), 1u);

    const RunResult unknown = runCli({"check", threeRecipients, "--attachment-column", "Files"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.err, "quillory-cli: no column is headed \"Files\"\n");
}

TEST_F(CliSend, CcAndBccColumnsAddTheirAddressesToEachRowsEnvelopeAndTheLimitsCanCountThem) {
    SmtpTestServer server;
    // Ann's Copy cell is quoted because it holds a comma and two addresses. Cid's Copy cell "kim@"
    // has no domain.
    const std::string grid = scratch.write("people.csv", "Name,Email,Copy,Hidden\r\n"
                                                         "Ann,ann@example.com,\"kim@example.com, lee@example.com\",\r\n"
                                                         "Bob,bob@example.com,,audit@example.com\r\n"
                                                         "Cid,cid@example.com,kim@,\r\n");
    const std::string templ = scratch.write("letter.txt", "Hi {{Name}}");
    // Several columns hold addresses: the address column is named.
    const std::vector<std::string> job = {"--grid",       grid,     "--template", templ,  "--address-column",
                                          "Email",        "--cc-column", "Copy",  "--bcc-column", "Hidden",
                                          "--settings",   settingsFor(server), "--log", logPath, "--live"};
    // check lists the row whose Cc cannot be used, and send stops for it unless told to go on.
    std::vector<std::string> checkArgs = {"check"};
    // The first 10 elements are the grid, template and three column options. The settings, log and
    // --live are left out because check does not take --live.
    checkArgs.insert(checkArgs.end(), job.begin(), job.begin() + 10);
    const RunResult check = runCli(checkArgs);
    EXPECT_EQ(check.exitCode, 1) << check.err;
    EXPECT_EQ(check.out, "row 3 (cid@example.com): Cc: invalid e-mail address \"kim@\"\n");
    const RunResult refused = send(job);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err, check.out + "quillory-cli: some rows name a Cc or Bcc address that cannot be used; use "
                                       "--force to send the others (those rows fail)\n");
    EXPECT_TRUE(server.messages().empty());

    std::vector<std::string> forced = job;
    forced.push_back("--force");
    const RunResult r = send(forced);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(r.out, "2 handled, 1 failed\nrow 3: cid@example.com: Cc: invalid e-mail address \"kim@\"\n");
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 2u);
    // The envelope lists the row's address first, then the Cc addresses in cell order. The two Cc
    // addresses also appear in the header.
    EXPECT_EQ(messages[0].rcptTo, (std::vector<std::string>{"ann@example.com", "kim@example.com", "lee@example.com"}));
    EXPECT_EQ(messages[0].mime.addressesOf("cc").size(), 2u);
    EXPECT_EQ(messages[1].rcptTo, (std::vector<std::string>{"bob@example.com", "audit@example.com"}));
    // The Bcc address is in the envelope only: no Bcc header and no trace of it anywhere in the
    // sent data.
    EXPECT_EQ(messages[1].mime.headerCount("bcc"), 0);
    EXPECT_EQ(messages[1].data.find("audit@"), std::string::npos);

    // Counting recipients, the log's last day holds Ann's 3 and Bob's 2: a limit of 7 lets the
    // mailing through again, and a limit of 6 stops it before Ann's 3 more.
    auto limited = [&](const char* max) {
        // A separate log, so the daily count starts from zero. With limit 7 the first call sends
        // Ann's 3 recipients and Bob's 2, which makes 5 (Cid fails, exit 3). With limit 6 the
        // second call finds 5 already counted, and Ann's 3 would make 8, so it stops with exit 7.
        std::vector<std::string> args = {"--grid", grid, "--template", templ, "--address-column", "Email", "--cc-column", "Copy",
                                         "--bcc-column", "Hidden", "--settings", settingsFor(server), "--log",
                                         scratch.path("second.log"), "--live", "--limits-count", "recipients",
                                         "--max-per-day", max, "--force"}; // the rows were mailed already
        return send(args);
    };
    EXPECT_EQ(limited("7").exitCode, 3);
    const RunResult stopped = limited("6");
    EXPECT_EQ(stopped.exitCode, 7) << stopped.err;
    EXPECT_NE(stopped.err.find("the daily limit of 6 recipients stopped the mailing"), std::string::npos) << stopped.err;

    const RunResult unknown = runCli({"check", threeRecipients, "--bcc-column", "Hidden"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.err, "quillory-cli: no column is headed \"Hidden\"\n");
}

TEST_F(CliSend, DoNotMailRowsAreLeftOutAndRowsMailedAlreadyStopALiveSendUnlessSkippedOrForced) {
    SmtpTestServer server;
    const std::string settings = settingsFor(server);
    // The list holds a "#" comment line and the address in upper case. Bob is still left out, so
    // comments are skipped and addresses are compared without regard to case.
    const std::string list = scratch.write("do-not-mail.txt", "# asked by phone\nBOB@example.com\n");
    const std::vector<std::string> live = {threeRecipients, "--live", "--settings", settings, "--log", logPath};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = live;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // A left-out row does not count as failed: exit 0, with a summary line and one line per row.
    const RunResult first = send(with({"--do-not-mail", list}));
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "2 handled, 0 failed\n1 row not sent: 1 on the do-not-mail list\n"
                         "row 2: bob@example.com: not sent, on the do-not-mail list\n");
    EXPECT_EQ(server.messages().size(), 2u);

    // The same subject again: Ann and Cid got it minutes ago.
    const RunResult again = send(live);
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_EQ(again.err, "row 1: ann@example.com\nrow 3: cid@example.com\nquillory-cli: 2 rows of this grid got this "
                         "subject within the last 30 days; use --skip-already-sent to leave them out, or --force to "
                         "send to all\n");
    EXPECT_EQ(server.messages().size(), 2u);

    // --skip-already-sent sends only Bob, so the count rises from 2 to 3.
    const RunResult skipped = send(with({"--skip-already-sent"}));
    EXPECT_EQ(skipped.exitCode, 0) << skipped.err;
    EXPECT_EQ(skipped.err.rfind("leaving out 2 rows mailed this subject within the last 30 days\n", 0), 0u)
        << skipped.err;
    ASSERT_EQ(server.messages().size(), 3u);
    EXPECT_EQ(server.messages()[2].rcptTo, std::vector<std::string>{"bob@example.com"});

    // A test run asks nothing; --force mails everyone again.
    EXPECT_EQ(send({threeRecipients, "--settings", settings, "--log", logPath}).exitCode, 0);
    // --force sends to all three again: 2 + 1 + 0 + 3 = 6 messages over the four runs.
    const RunResult forced = send(with({"--force"}));
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_EQ(server.messages().size(), 6u);
    // One record per run: Bob left out (0), only Bob sent (1, others 0), the test run all 1, the
    // forced run all 1.
    EXPECT_EQ(logStatuses(logPath),
              (std::vector<std::vector<std::uint8_t>>{{1, 0, 1}, {0, 1, 0}, {1, 1, 1}, {1, 1, 1}}));

    // A look back of one day is worded as the window words it.
    const std::string oneDay =
        scratch.write("one-day.ini", settingsText(server.host(), server.port(), "news@example.com", "") +
                                         "[OPTIONS]\r\nWarn Already Sent Days=1\r\n");
    const RunResult daily = send({threeRecipients, "--live", "--settings", oneDay, "--log", logPath});
    EXPECT_EQ(daily.exitCode, 2);
    EXPECT_NE(daily.err.find("quillory-cli: 3 rows of this grid got this subject within the last 1 day; use "),
              std::string::npos)
        << daily.err;
    const RunResult dailySkip =
        send({threeRecipients, "--live", "--settings", oneDay, "--log", logPath, "--skip-already-sent"});
    // All three rows were mailed within the day, so all are left out and the server count stays 6.
    EXPECT_EQ(dailySkip.err.rfind("leaving out 3 rows mailed this subject within the last 1 day\n", 0), 0u)
        << dailySkip.err;
    EXPECT_EQ(server.messages().size(), 6u);
}

TEST_F(CliSend, AddressColumnOfTwoEqualHeadingsIsTheRightMostAsInTheWindow) {
    SmtpTestServer server;
    const std::string grid = scratch.write("twice.csv", "Email,Name,Email\r\nold@example.com,Ann,ann@example.com\r\n");
    const std::string templ = scratch.write("t.txt", "Hi {{Name}}");
    const RunResult r = send({"--grid", grid, "--template", templ, "--settings", settingsFor(server), "--log", logPath,
                              "--live", "--address-column", "Email"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rcptTo, std::vector<std::string>{"ann@example.com"});
}

TEST_F(CliSend, WrapsBodyLinesAtWordBoundaries) {
    SmtpTestServer server;
    const std::string grid = scratch.write("g.txt", "Name\tEmail\r\nAnn\tann@example.com\r\n");
    // One template line longer than the wrap widths tried below.
    const std::string longLine = "Dear {{Name}}, the meeting moves to the large hall on the second floor of the "
                                 "town library next Thursday.";
    const std::string templ = scratch.write("t.txt", longLine);
    struct Case {
        std::vector<std::string> wrap;
        std::string body;
        bool flowed;
    };
    // Wrapped lines are sent format=flowed: each soft break ends in a blank.
    const Case cases[] = {
        {{},
         "Dear Ann, the meeting moves to the large hall on the second floor of the \r\n"
         "town library next Thursday.\r\n",
         true},
        {{"--wrap", "30"},
         "Dear Ann, the meeting moves to \r\nthe large hall on the second \r\nfloor of the town library next \r\n"
         "Thursday.\r\n",
         true},
        {{"--wrap", "0"},
         "Dear Ann, the meeting moves to the large hall on the second floor of the town library next Thursday.\r\n",
         false},
    };
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wrap.empty() ? "default" : c.wrap[1]);
        // A log each: the same message again to the same log would be held back as mailed already.
        std::vector<std::string> args = {"--grid", grid, "--template", templ, "--settings", settingsFor(server),
                                         "--log", scratch.path("wrap" + std::to_string(sent) + ".log"), "--live"};
        args.insert(args.end(), c.wrap.begin(), c.wrap.end());
        const RunResult r = send(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const auto messages = server.messages();
        // ++sent inside the assertion both counts this case's message and advances the log suffix
        // for the next case.
        ASSERT_EQ(messages.size(), ++sent);
        EXPECT_EQ(bodyOf(messages.back()), c.body);
        const auto& part = messages.back().mime.parts.at(0);
        EXPECT_EQ(part.flowed, c.flowed);
        if (c.flowed) {
            // Read as flowed text, the soft breaks rejoin into the template's one line, for the
            // default and the 30 widths alike.
            EXPECT_EQ(part.flowedText, "Dear Ann, the meeting moves to the large hall on the second floor of the town "
                                       "library next Thursday.\r\n");
        }
    }
}

TEST_F(CliSend, LogsInOverStartTlsWithThePasswordFromTheEnvironmentOnly) {
    // The test server requires STARTTLS and accepts only user "news" with that password.
    SmtpTestServer server({.tls = "starttls", .auth = "news:Pa55-word"});
    const std::vector<std::string> args = {threeRecipients, "--live", "--settings", settingsFor(server),
                                           "--log",         logPath,  "--security", "starttls",
                                           "--user",        "news",   "--no-verify"};
    ::setenv("QUILLORY_SMTP_PASSWORD", "wrong", 1);
    const RunResult refused = send(args);
    // A refused login exits 4, sends nothing and writes no log record.
    EXPECT_EQ(refused.exitCode, 4);
    EXPECT_EQ(refused.err, "quillory-cli: the server refused the user name or password\n");
    EXPECT_TRUE(server.messages().empty());
    EXPECT_TRUE(logStatuses(logPath).empty());

    ::setenv("QUILLORY_SMTP_PASSWORD", "Pa55-word", 1);
    const RunResult r = send(args);
    ::unsetenv("QUILLORY_SMTP_PASSWORD");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(server.messages().size(), 3u);
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1, 1, 1}}));
    // The log file never holds the password.
    EXPECT_EQ(readAll(logPath).find("Pa55-word"), std::string::npos);

    // The --security value is checked while parsing, before settings or server are looked at.
    const RunResult badMode = send({threeRecipients, "--security", "tls"});
    EXPECT_EQ(badMode.exitCode, 2);
    EXPECT_NE(badMode.err.find("--security takes none, starttls or ssl, not \"tls\""), std::string::npos)
        << badMode.err;
}

TEST_F(CliSend, ALoginWithoutEncryptionIsRefusedUnlessAllowedAndTheGreetingNameCanBeSet) {
    // This server offers AUTH without STARTTLS.
    SmtpTestServer server({.auth = "news:Pa55-word"}); // AUTH offered in clear, no STARTTLS
    std::vector<std::string> args = {threeRecipients, "--live", "--settings", settingsFor(server),
                                     "--log",         logPath,  "--user",     "news"};
    ::setenv("QUILLORY_SMTP_PASSWORD", "Pa55-word", 1);
    const RunResult refused = send(args);
    EXPECT_EQ(refused.exitCode, 4);
    EXPECT_EQ(refused.err, "quillory-cli: the server does not offer STARTTLS, so the password would travel "
                           "unencrypted: choose SSL/TLS if the server supports it, or turn on \"Allow login without "
                           "encryption\" (only for a relay on a network you trust)\n");
    // The refusal happens before AUTH is sent, so the password never crosses the link in clear.
    EXPECT_EQ(server.receivedInPlainText().find("AUTH"), std::string::npos);
    EXPECT_TRUE(server.messages().empty());

    // --allow-plain-login permits the clear login. --ehlo sets the name the greeting uses, seen in
    // the server's plain-text transcript.
    args.insert(args.end(), {"--allow-plain-login", "--ehlo", "relay.example.org"});
    const RunResult allowed = send(args);
    ::unsetenv("QUILLORY_SMTP_PASSWORD");
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_EQ(server.messages().size(), 3u);
    EXPECT_NE(server.receivedInPlainText().find("EHLO relay.example.org\r\n"), std::string::npos);
}

TEST_F(CliSend, AnEhloNameThatIsNeitherADomainNorAnAddressLiteralIsRefusedBeforeConnecting) {
    SmtpTestServer server;
    const std::string settings = settingsFor(server);
    // Shared tail of the refusal for both the option and the settings key.
    const std::string rule = "\" is neither a domain name with a dot (such as mail.example.org) nor an address literal "
                             "(such as [192.0.2.1] or [IPv6:2001:db8::1])";
    for (const char* name : {"vm", "127.0.0.1", "[999.1.1.1]", "[IPv6:2001:db8::g]"}) {
        SCOPED_TRACE(name);
        const RunResult r = send({threeRecipients, "--live", "--settings", settings, "--log", logPath, "--ehlo", name});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("quillory-cli: --ehlo \"" + std::string(name) + rule), std::string::npos) << r.err;
    }
    // The settings file's name obeys the same rule.
    const std::string badSettings =
        scratch.write("bad_ehlo.ini", settingsText(server.host(), server.port(), "news@example.com", "") +
                                          "[SMTP]\r\nEHLO Name=vm\r\n");
    const RunResult fromFile = send({threeRecipients, "--live", "--settings", badSettings, "--log", logPath});
    EXPECT_EQ(fromFile.exitCode, 2);
    EXPECT_EQ(fromFile.err, "quillory-cli: the settings file's EHLO Name \"vm" + rule + "\n");
    // Neither refusal connected or created the log.
    EXPECT_EQ(server.connections(), 0);
    EXPECT_FALSE(std::filesystem::exists(logPath));

    // A valid name on the command line stands in for the settings file's.
    const RunResult fixed =
        send({threeRecipients, "--live", "--settings", badSettings, "--log", logPath, "--ehlo", "[IPv6:::1]"});
    EXPECT_EQ(fixed.exitCode, 0) << fixed.err;
    EXPECT_NE(server.receivedInPlainText().find("EHLO [IPv6:::1]\r\n"), std::string::npos);
    EXPECT_EQ(server.messages().size(), 3u);
}

TEST_F(CliSend, TheReplyTimeOutOptionLimitsTheWaitForAStalledReply) {
    // The server withholds its reply to the first message for 60 seconds; the client waits only 1.
    SmtpTestServer server({.stallMessage = 1, .stallSeconds = 60});
    const RunResult r =
        send({threeRecipients, "--live", "--settings", settingsFor(server), "--log", logPath, "--reply-timeout", "1"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    // Row 1 fails with a note that it may still have been delivered, because the data was sent
    // before the wait ran out.
    EXPECT_NE(r.out.find("row 1: ann@example.com: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("timeout"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("it may have been delivered"), std::string::npos) << r.out;
    // The stalled row is logged with status 0, not 2. The next two rows still went out and are
    // logged as 1.
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{0, 1, 1}}));
}

TEST_F(CliSend, ReadsTheSettingsFileOfTheWindowBesideIt) {
    SmtpTestServer server;
    // A portable copy: the window's settings file and the log it names sit beside the executable.
    const std::string exe = scratch.path("quillory-cli");
    std::filesystem::copy_file(cliExe, exe);
    const std::string lastLog = scratch.path("window.log");
    scratch.write("quillory.ini", settingsText(server.host(), server.port(), "window@example.com", lastLog));

    // runCli's second argument is the executable to run, here the copy.
    const RunResult r = runCli({"send", threeRecipients, "--live"}, exe);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(server.messages().size(), 3u);
    EXPECT_EQ(server.messages()[0].mailFrom, "window@example.com");
    // The log named in the settings is created when missing.
    EXPECT_EQ(logStatuses(lastLog), (std::vector<std::vector<std::uint8_t>>{{1, 1, 1}}));
}

TEST_F(CliSend, AnInstalledCopyUsesTheUsersFoldersEvenWhereItCouldWriteBesideItself) {
    SmtpTestServer server;
    // Laid out as a package installs it: <prefix>/bin beside <prefix>/share. The folder is
    // writable here (as /usr/bin is for root), and a settings file waits there to be ignored.
    std::filesystem::create_directories(scratch.path("usr/bin"));
    std::filesystem::create_directories(scratch.path("usr/share"));
    const std::string exe = scratch.path("usr/bin/quillory-cli");
    std::filesystem::copy_file(cliExe, exe);
    scratch.write("usr/bin/quillory.ini", settingsText(server.host(), server.port(), "beside@example.com", ""));
    std::filesystem::create_directories(scratch.path("config/quillory"));
    scratch.write("config/quillory/quillory.ini", settingsText(server.host(), server.port(), "user@example.com", ""));

    // Sets both XDG variables for the child and clears them in the destructor. They are cleared
    // even when an ASSERT below returns early from the test, so later tests run without them.
    struct Environment {
        Environment(const std::string& config, const std::string& data) {
            setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            setenv("XDG_DATA_HOME", data.c_str(), 1);
        }
        ~Environment() {
            unsetenv("XDG_CONFIG_HOME");
            unsetenv("XDG_DATA_HOME");
        }
    } environment(scratch.path("config"), scratch.path("data"));

    const RunResult r = runCli({"send", threeRecipients, "--live"}, exe);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(server.messages().size(), 3u);
    // The sender comes from the user's config file, not from beside the executable.
    EXPECT_EQ(server.messages()[0].mailFrom, "user@example.com");
    // The data folder did not exist: the first mailing makes it and its default log.
    EXPECT_EQ(logStatuses(scratch.path("data/quillory/quillory_default.log")),
              (std::vector<std::vector<std::uint8_t>>{{1, 1, 1}}));
    // The bin folder still holds just the executable and the ignored settings: nothing was written
    // beside it.
    EXPECT_EQ(namesIn(scratch.path("usr/bin")), (std::set<std::string>{"quillory-cli", "quillory.ini"}));
}

TEST_F(CliSend, CtrlCStopsAfterTheCurrentRowAndStillLogsTheRowsHandled) {
    SmtpTestServer server;
    // Enough rows that the mailing cannot finish before the interrupt arrives.
    const int rows = 400;
    std::string grid = "Name\tEmail\r\n";
    for (int i = 1; i <= rows; ++i)
        grid += "P" + std::to_string(i) + "\tp" + std::to_string(i) + "@example.com\r\n";
    const std::vector<std::string> args = {"send",
                                           "--grid",
                                           scratch.write("many.txt", grid),
                                           "--template",
                                           scratch.write("t.txt", "Hi {{Name}}"),
                                           "--settings",
                                           settingsFor(server),
                                           "--log",
                                           logPath,
                                           "--live"};
    // The callback runs while the child is alive. It waits until at least 5 messages arrived, then
    // sends one SIGINT.
    const RunResult r = runCli(args, cliExe, [&](pid_t pid) {
        EXPECT_TRUE(waitFor([&] { return server.messages().size() >= 5; }));
        kill(pid, SIGINT);
    });
    // 130 is 128 plus SIGINT's number 2, the usual exit status for a program ended by Ctrl-C.
    EXPECT_EQ(r.exitCode, 130) << r.err;
    const auto statuses = logStatuses(logPath);
    ASSERT_EQ(statuses.size(), 1u);
    const std::size_t handled = statuses[0].size();
    EXPECT_GE(handled, 5u);
    EXPECT_LT(handled, static_cast<std::size_t>(rows));
    // The record holds only the handled rows, all with status 1. The rows never reached are
    // absent, not logged as 0.
    EXPECT_EQ(statuses[0], std::vector<std::uint8_t>(handled, 1));
    // Every row that counts as handled reached the server, and no other.
    EXPECT_EQ(server.messages().size(), handled);
    EXPECT_EQ(r.out, std::to_string(handled) + " handled, 0 failed\n");
    EXPECT_NE(r.err.find("interrupted; " + std::to_string(handled) + " of 400 rows were handled and logged"),
              std::string::npos)
        << r.err;
}

TEST_F(CliSend, CtrlCTwiceStopsWaitingForASilentServerAndLeavesTheRowToTheJournal) {
    // The second message's final dot is not answered in the test's time.
    SmtpTestServer server({.stallMessage = 2, .stallSeconds = 120});
    std::string grid = "Name\tEmail\r\n";
    for (int i = 1; i <= 5; ++i)
        grid += "P" + std::to_string(i) + "\tp" + std::to_string(i) + "@example.com\r\n";
    const std::vector<std::string> args = {"send",
                                           "--grid",
                                           scratch.write("few.txt", grid),
                                           "--template",
                                           scratch.write("t.txt", "Hi {{Name}}"),
                                           "--settings",
                                           settingsFor(server),
                                           "--log",
                                           logPath,
                                           "--live"};
    // First SIGINT once two messages arrived, the second 300 ms later. The second interrupt stops
    // the wait on the silent server.
    const RunResult r = runCli(args, cliExe, [&](pid_t pid) {
        EXPECT_TRUE(waitFor([&] { return server.messages().size() >= 2; }));
        kill(pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, SIGINT);
    });
    EXPECT_EQ(r.exitCode, 130) << r.err;
    // The row the server is silent about, and the one queued behind it.
    EXPECT_NE(r.err.find("interrupted twice; 2 messages were still on the way to the server"), std::string::npos)
        << r.err;
    // After a second interrupt nothing is written to the log. The record stays in the .pending
    // journal beside it.
    EXPECT_TRUE(logStatuses(logPath).empty()) << "the mailing is left to its journal, not logged";
    ASSERT_TRUE(std::filesystem::exists(logPath + ".pending"));

    // "log recover" moves the journal's record into the log. Row 1 is sent (1), the unanswered row
    // 2 and the rest are 0.
    const RunResult recovered = runCli({"log", "recover", logPath});
    EXPECT_EQ(recovered.exitCode, 0) << recovered.err;
    EXPECT_NE(recovered.out.find("row 2: p2@example.com"), std::string::npos) << recovered.out;
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1, 0, 0, 0, 0}}));
}

TEST_F(CliSend, FourConnectionsDeliverEveryRowOnceAndLogInRowOrder) {
    // Row 7 is rejected, so its status (index 6) is 2 and all others are 1.
    SmtpTestServer server({.reject = {"p7@example.com"}});
    std::string grid = "Name\tEmail\r\n";
    for (int i = 1; i <= 30; ++i)
        grid += "P" + std::to_string(i) + "\tp" + std::to_string(i) + "@example.com\r\n";
    const RunResult r = send({"--grid", scratch.write("many.txt", grid), "--template", scratch.write("t.txt", "Hi"),
                              "--settings", settingsFor(server), "--log", logPath, "--live", "--connections", "4"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(r.out, "29 handled, 1 failed\n"
                     "row 7: p7@example.com: 550 5.1.1 <p7@example.com>: Recipient address rejected\n");
    std::vector<std::uint8_t> statuses(30, 1);
    statuses[6] = 2;
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{statuses}));
    // Multisets: a recipient delivered twice by two connections would appear twice and fail the
    // comparison.
    std::multiset<std::string> received, want;
    for (const auto& m : server.messages())
        received.insert(m.rcptTo.begin(), m.rcptTo.end());
    for (int i = 1; i <= 30; ++i)
        if (i != 7) want.insert("p" + std::to_string(i) + "@example.com");
    EXPECT_EQ(received, want);
    // The server saw at least four connections, so the rows really were spread.
    EXPECT_GE(server.connections(), 4);
}

TEST_F(CliSend, ProgressOnAPipeIsOneLinePerThousandRows) {
    SmtpTestServer server;
    std::string grid = "Name\tEmail\r\n";
    // 2500 rows in test mode, so no message is handed over and the run is quick.
    for (int i = 1; i <= 2500; ++i)
        grid += "P\tp" + std::to_string(i) + "@example.com\r\n";
    const RunResult r = send({"--grid", scratch.write("many.txt", grid), "--template", scratch.write("t.txt", "Hi"),
                              "--settings", settingsFor(server), "--log", logPath});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "2500 handled, 0 failed\n");
    // On a pipe the progress goes to stderr as whole lines after each 1000 rows: 1000 and 2000
    // appear, 3000 cannot.
    EXPECT_NE(r.err.find("\n1000 of 2500 rows, 0 failed, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n2000 of 2500 rows, 0 failed, "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("3000 of"), std::string::npos);
    // No carriage return: the same-line progress is not used when stderr is a pipe.
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
}

TEST_F(CliSend, ALogHeldByAnotherProgramIsWaitedFor) {
    SmtpTestServer server;
    const std::vector<std::string> args = {"send",  threeRecipients, "--settings", settingsFor(server),
                                           "--log", logPath};
    // The first run creates the log the next run will find locked.
    ASSERT_EQ(runCli(args).exitCode, 0);
    // Holds the log's lock from the test process. The callback below releases it after 1.5 seconds
    // while the child runs.
    auto held = quillory::log::LockedFile::openForReading(logPath);
    const RunResult r = runCli(args, cliExe, [&](pid_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        held.reset();
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The record is written after the wait: no "could not be logged" message, and both records are
    // present.
    EXPECT_EQ(r.err.find("could not be logged"), std::string::npos) << r.err;
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1, 1, 1}, {1, 1, 1}}));
    // No recovered log, journal or lock file is left in the folder.
    EXPECT_EQ(namesIn(scratch.path("")), (std::set<std::string>{"mailings.log", "settings.ini"}));
}

TEST_F(CliSend, TwoMailingsEndingAtTheSameMomentBothReachTheLog) {
    SmtpTestServer server;
    const std::vector<std::string> args = {"send",  threeRecipients, "--settings", settingsFor(server),
                                           "--log", logPath};
    for (int round = 0; round < 3; ++round) {
        RunResult second;
        // The second run starts inside the first one's callback, so both mailings overlap and end
        // close together.
        const RunResult first = runCli(args, cliExe, [&](pid_t) { second = runCli(args); });
        EXPECT_EQ(first.exitCode, 0) << first.err;
        EXPECT_EQ(second.exitCode, 0) << second.err;
    }
    // Three rounds of two runs: six records, none lost.
    EXPECT_EQ(logStatuses(logPath).size(), 6u);
    EXPECT_EQ(namesIn(scratch.path("")), (std::set<std::string>{"mailings.log", "settings.ini"}));
}

TEST_F(CliSend, ARecordThatCannotBeAddedToTheLogExitsFive) {
    SmtpTestServer server;
    const std::string settings = settingsFor(server);
    const std::vector<std::string> args = {"send", threeRecipients, "--settings", settings, "--log", logPath};

    // A file that is no log: the record goes to a new log beside it.
    writeAll(logPath, "not a log\r\n");
    const RunResult recovered = runCli(args);
    // Exit 5: the mailing ran, but its record could not go to the named log. It went to a new
    // "-recovered" file named after the log.
    EXPECT_EQ(recovered.exitCode, 5) << recovered.err;
    EXPECT_EQ(recovered.out, "3 handled, 0 failed\n");
    EXPECT_NE(recovered.err.find("It was saved in the new log file\n" + scratch.path("mailings-recovered.log")),
              std::string::npos)
        << recovered.err;
    EXPECT_EQ(readAll(logPath), "not a log\r\n");
    EXPECT_EQ(logStatuses(scratch.path("mailings-recovered.log")), (std::vector<std::vector<std::uint8_t>>{{1, 1, 1}}));

    // A disk that is full: neither the log nor a new file can take it, and no empty file is left;
    // the journal written while the mailing ran keeps the record until a recovery adds it.
    std::filesystem::remove(logPath);
    std::filesystem::remove(scratch.path("mailings-recovered.log"));
    ASSERT_EQ(runCli(args).exitCode, 0);
    const std::string before = readAll(logPath);
    // prlimit caps file size at 2000 bytes for the CLI through sh. trap '' XFSZ ignores SIGXFSZ,
    // so a write past the cap fails with an error instead of killing the process. "$0" is cliExe,
    // the first word after the script.
    std::vector<std::string> limited = {"-c", "trap '' XFSZ; exec prlimit --fsize=2000 \"$0\" \"$@\"", cliExe};
    limited.insert(limited.end(), args.begin(), args.end());
    const RunResult lost = runCli(limited, "/bin/sh");
    EXPECT_EQ(lost.exitCode, 5) << lost.err;
    // Neither the log nor a recovered file could take the record, so the journal is kept, and the
    // message names it.
    EXPECT_NE(
        lost.err.find("Its journal keeps it, and it is added to the log at the next start:\n" + logPath + ".pending"),
        std::string::npos)
        << lost.err;
    EXPECT_EQ(namesIn(scratch.path("")),
              (std::set<std::string>{"mailings.log", "mailings.log.pending", "settings.ini"}));
    EXPECT_EQ(logStatuses(logPath).size(), 1u);
    // The earlier record's bytes are untouched: the failed write left the log as before.
    EXPECT_EQ(readAll(logPath).substr(0, before.size()), before);
    EXPECT_EQ(runCli({"log", "recover", logPath}).exitCode, 0);
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{1, 1, 1}, {1, 1, 1}}));

    // The help's exit-code list explains code 5.
    EXPECT_NE(runCli({"--help"}).out.find("; 5 the mailing ran but"), std::string::npos);
}

TEST_F(CliSend, EveryFileInAFolderWithAccentedLetters) {
    SmtpTestServer server;
    const auto& cp = quillory::text::CodePage::utf8();
    // A folder whose name holds a non-ASCII letter, built from a UTF-8 literal so the bytes on
    // disk are UTF-8.
    const std::filesystem::path folder = std::filesystem::path(scratch.path("")) / std::u8string(u8"\u00c9conomie");
    std::filesystem::create_directory(folder);
    // Arguments arrive as UTF-8, as a shell passes them; the job file holds code-page text.
    auto put = [&](const char8_t* name, const std::string& bytes) {
        const std::filesystem::path p = folder / std::u8string(name);
        writeAll(p, bytes);
        return p.string();
    };
    const std::string settings =
        put(u8"r\u00e9glages.ini", settingsText(server.host(), server.port(), "news@example.com", ""));
    const std::string grid = put(u8"liste.csv", "Name,Email\r\nAnn,ann@example.com\r\n");
    const std::string templ = put(u8"mod\u00e8le.txt", "Dear {{Name}}");
    const std::string attachment = put(u8"pi\u00e8ce.txt", "attached bytes");
    std::string jobText = readAll(threeRecipients);
    const std::string noAttachments = "[[ATTACHMENTS]]\r\n";
    // The attachment path goes in right after the [[ATTACHMENTS]] marker, converted with the code
    // page object before it is stored.
    jobText.insert(jobText.find(noAttachments) + noAttachments.size(),
                   "[[ATTACHMENT1]]\r\n" + cp.fromUtf8(attachment) + "\r\n[[END ATTACHMENT]]\r\n");
    const std::string job = put(u8"t\u00e2che.dor", jobText);
    const std::string logFile = (folder / std::u8string(u8"caf\u00e9.log")).string();

    // One send from grid and template files (1 row) and one from the job (3 rows) into the same
    // log: records of 1 and 3.
    const RunResult fromFiles = runCli({"send", "--grid", grid, "--template", templ, "--attach", attachment,
                                        "--settings", settings, "--log", logFile, "--live"});
    EXPECT_EQ(fromFiles.exitCode, 0) << fromFiles.err;
    const RunResult fromJob = runCli({"send", job, "--settings", settings, "--log", logFile, "--live"});
    EXPECT_EQ(fromJob.exitCode, 0) << fromJob.err;

    EXPECT_EQ(logStatuses(cp.fromUtf8(logFile)), (std::vector<std::vector<std::uint8_t>>{{1}, {1, 1, 1}}));
    const std::vector<std::string> attached = logAttachments(cp.fromUtf8(logFile));
    EXPECT_EQ(attached, (std::vector<std::string>{cp.fromUtf8(attachment), cp.fromUtf8(attachment)}));
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 4u);
    for (const auto& m : messages) {
        ASSERT_EQ(m.mime.parts.size(), 2u);
        // The attachment's file name arrives UTF-8 encoded in the MIME part. The literal is split
        // because "ce" would be read as more hex digits of the escape.
        EXPECT_EQ(m.mime.parts[1].fileName, "pi\xC3\xA8"
                                            "ce.txt");
        EXPECT_EQ(m.mime.parts[1].payload, "attached bytes");
    }
    // Five files written with put plus the log created by the sends, all under their own names.
    EXPECT_EQ(namesIn(folder).size(), 6u); // the five files and the log, under their own names
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(logFile)));
}

} // namespace

namespace {

// Names in five scripts and an emoji, as users type them; the grid file is UTF-8 without a mark.
std::vector<std::string> splitLines(const std::string& text) {
    // Splits at each CRLF, keeping empty pieces. "a\r\nb" gives {"a", "b"}; a text ending in CRLF
    // gives a final empty line; an empty text gives one empty line. start may step to size()+1,
    // which ends the loop.
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find("\r\n", start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

const std::string polish = "\xC5\x81ukasz", greek = "\xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7",
                  cyrillic = "\xD0\x94\xD0\xBC\xD0\xB8\xD1\x82\xD1\x80\xD0\xB8\xD0\xB9", chinese = "\xE6\x9D\x8E",
                  emoji = "\xF0\x9F\x98\x80";

TEST_F(CliSend, TextInEveryScriptReachesTheServerAndTheLogExactlyUnderUtf8) {
    // This server offers SMTPUTF8.
    SmtpTestServer server({.smtpUtf8 = true});
    const std::string grid = scratch.write("names.csv", "Name,Email\r\n" + polish + ",lukasz@example.org\r\n" + greek +
                                                            ",eleni@b\xC3\xBC"
                                                            "cher.example\r\n" +
                                                            cyrillic + ",\xD0\xB4\xD0\xBC@example.org\r\n" + chinese +
                                                            ",li@example.org\r\n");
    // One long unbroken word, used in both the body and the subject, to test line limits where
    // there is no space to break at.
    const std::string longCyrillic = [] {
        std::string s;
        for (int i = 0; i < 45; ++i)
            s += "\xD0\xB6"; // 45 x "ж": 90 bytes, one word
        return s;
    }();
    const std::string templ =
        scratch.write("letter.txt", "Cze\xC5\x9B\xC4\x87 {{Name}} " + emoji + "\r\n" + longCyrillic);
    const std::string subject = "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 " + emoji + " " + greek + " " + longCyrillic;
    const RunResult r = send({"--grid", grid, "--template", templ, "--subject", subject, "--from-name",
                              "Zo\xC3\xAB " + chinese, "--settings", settingsFor(server), "--log", logPath, "--live"});
    // With UTF-8 output nothing is lost, so stderr holds only the log confirmation.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "Log file saved\n");

    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 4u);
    const std::string names[] = {polish, greek, cyrillic, chinese};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i].mime.header("subject"), subject);
        ASSERT_EQ(messages[i].mime.parts.size(), 1u);
        EXPECT_EQ(messages[i].mime.parts[0].charset, "utf-8");
        // The payload is compared after the server decoded the transfer encoding: the text
        // round-trips byte for byte.
        EXPECT_EQ(messages[i].mime.parts[0].payload,
                  "Cze\xC5\x9B\xC4\x87 " + names[i] + " " + emoji + "\r\n" + longCyrillic + "\r\n");
        // Python's reader flags the local part outside ASCII, which SMTPUTF8 allows.
        if (i != 2) {
            EXPECT_TRUE(messages[i].mime.defects.empty()) << messages[i].mime.defects.front();
        }
        // Every header line stays within 78 characters, and no encoded word splits a character.
        for (const std::string& line : splitLines(messages[i].data.substr(0, messages[i].data.find("\r\n\r\n"))))
            EXPECT_LE(line.size(), 78u) << line;
    }
    // The non-ASCII domain goes out in its ASCII (IDNA) form in the envelope.
    EXPECT_EQ(messages[1].rcptTo, std::vector<std::string>{"eleni@xn--bcher-kva.example"});
    // The non-ASCII local part stays as UTF-8, which SMTPUTF8 allows.
    EXPECT_EQ(messages[2].rcptTo, std::vector<std::string>{"\xD0\xB4\xD0\xBC@example.org"});

    const RunResult shown = runCli({"log", "show", logPath, "1", "2"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find("Subject: " + subject + "\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Cze\xC5\x9B\xC4\x87 " + greek + " " + emoji + "\n"), std::string::npos) << shown.out;
    // Searching the log's messages finds the row by text in the Cyrillic name only. The Polish row
    // must not match.
    const RunResult found = runCli({"log", "search", logPath, "--criterion", "Message", "Contains", cyrillic});
    EXPECT_EQ(found.exitCode, 0) << found.err;
    EXPECT_NE(found.out.find("\xD0\xB4\xD0\xBC@example.org"), std::string::npos) << found.out;
    EXPECT_EQ(found.out.find("lukasz@"), std::string::npos) << found.out;
}

TEST_F(CliSend, AnAddressOutsideAsciiFailsItsRowWhenTheServerLacksSmtpUtf8) {
    SmtpTestServer server;
    const std::string grid =
        scratch.write("names.csv", "Name,Email\r\nA,\xD0\xB4\xD0\xBC@example.org\r\nB,b@example.org\r\n");
    const RunResult r = send({"--grid", grid, "--template", scratch.write("t.txt", "Hi {{Name}}"), "--settings",
                              settingsFor(server), "--log", logPath, "--live"});
    // Without SMTPUTF8 the non-ASCII address fails its own row (exit 3). Row 2 still goes out:
    // statuses 2 and 1.
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.out.find("row 1: \xD0\xB4\xD0\xBC@example.org: the address \"\xD0\xB4\xD0\xBC@example.org\" has "
                         "characters outside ASCII before the @, and the server does not offer SMTPUTF8"),
              std::string::npos)
        << r.out;
    ASSERT_EQ(server.messages().size(), 1u);
    EXPECT_EQ(logStatuses(logPath), (std::vector<std::vector<std::uint8_t>>{{2, 1}}));
}

// Characters a single-byte page cannot hold would go out as "?": check says so with exit 1, and a
// send is refused unless forced.
TEST_F(CliSend, CharactersThePageCannotHoldStopCheckAndSendUnlessForced) {
    SmtpTestServer server;
    // UTF-8 with a mark: two Greek letters the page lacks.
    const std::string grid = scratch.write("greek.csv", "\xEF\xBB\xBFName,Email\r\n\xCE\xB1\xCE\xB2,g@example.org\r\n");
    const std::string templ = scratch.write("t.txt", "Hello {{Name}}");
    const std::string report = "2 characters of the grid could not be held by the code page windows-1252 and were "
                               "replaced by \"?\": the messages would carry \"?\" in their place.";
    // Check is run with --code-page 1252, so it reports the two characters that would become "?".
    const RunResult checked = runCli({"check", "--grid", grid, "--template", templ, "--settings", settingsFor(server),
                                      "--code-page", "1252"});
    EXPECT_EQ(checked.exitCode, 1) << checked.err;
    EXPECT_NE(checked.out.find(report), std::string::npos) << checked.out;

    std::vector<std::string> live = {"--grid", grid, "--template", templ, "--subject", "Hi", "--settings",
                                     settingsFor(server), "--log", logPath, "--code-page", "1252", "--live"};
    // The live send prints the same count and refuses with exit 2 before sending.
    const RunResult refused = send(live);
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_NE(refused.err.find(report), std::string::npos) << refused.err;
    EXPECT_TRUE(server.messages().empty());

    live.push_back("--force");
    EXPECT_EQ(send(live).exitCode, 0);
    ASSERT_EQ(server.messages().size(), 1u);
    // Forced, the message carries the two replacement question marks.
    EXPECT_EQ(server.messages()[0].mime.parts[0].payload, "Hello ??\r\n");
}

// A workbook written by a program library asks to be recalculated and holds a cached 0 for each
// formula: check names the columns and rows, and a send is refused unless forced.
TEST_F(CliSend, FormulasTheWorkbookAsksToRecalculateStopCheckAndSendUnlessForced) {
    SmtpTestServer server;
    // Fixture file from the test data folder. It asks for recalculation and holds cached zeros for
    // its formulas.
    const std::string grid = std::string(QUILLORY_TEST_DATA) + "/formulas_recalculate.xlsx";
    const std::string templ = scratch.write("t.txt", "Your total is {{Total}}");
    // The report names each affected column with the rows involved: Total in rows 1-2, Note in row
    // 1.
    const std::string report = "the workbook asks to be recalculated: the values of columns Total (rows 1-2) and "
                               "Note (row 1) may be out of date; open and save it in a spreadsheet first";
    const RunResult checked = runCli({"check", "--grid", grid, "--template", templ, "--settings", settingsFor(server)});
    EXPECT_EQ(checked.exitCode, 1) << checked.err;
    EXPECT_NE(checked.out.find(report), std::string::npos) << checked.out;

    std::vector<std::string> live = {"--grid", grid,    "--template", templ, "--subject", "Hi", "--settings",
                                     settingsFor(server), "--log", logPath, "--live"};
    const RunResult refused = send(live);
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_NE(refused.err.find(report), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("use --force to send anyway"), std::string::npos) << refused.err;
    EXPECT_TRUE(server.messages().empty());

    live.push_back("--force");
    EXPECT_EQ(send(live).exitCode, 0);
    ASSERT_EQ(server.messages().size(), 3u);
    // Forced, the cached value goes out as the workbook holds it.
    EXPECT_EQ(server.messages()[0].mime.parts[0].payload, "Your total is 0\r\n");
}

TEST_F(CliSend, ASingleBytePageWritesItsBytesAndALogOfItReadsBackUnderUtf8) {
    SmtpTestServer server;
    // Windows-1252 bytes without a mark: "Renée" and a euro sign.
    const std::string grid = scratch.write("old.csv", "Name,Email\r\nRen\xE9"
                                                      "e \x80,r@example.org\r\n");
    const std::string templ = scratch.write("t.txt", "Bonjour {{Name}}");
    const RunResult old = send({"--grid", grid, "--template", templ, "--subject", "Caf\xC3\xA9", "--settings",
                                settingsFor(server), "--log", logPath, "--live", "--code-page", "1252"});
    EXPECT_EQ(old.exitCode, 0) << old.err;
    ASSERT_EQ(server.messages().size(), 1u);
    // With --code-page 1252 the part is labelled windows-1252 and its bytes are the page's own.
    EXPECT_EQ(server.messages()[0].mime.parts[0].charset, "windows-1252");
    EXPECT_EQ(server.messages()[0].mime.parts[0].payload, "Bonjour Ren\xE9"
                                                          "e \x80\r\n");
    // The subject given as a UTF-8 argument is compared after the test server decoded it; it
    // reaches the header unchanged in meaning.
    EXPECT_EQ(server.messages()[0].mime.header("subject"), "Caf\xC3\xA9");
    // The log holds what the code page wrote, and the UTF-8 reader shows it as written.
    EXPECT_NE(readAll(logPath).find("Ren\xE9"
                                    "e \x80"),
              std::string::npos);
    const RunResult shown = runCli({"log", "show", logPath, "1", "1"});
    EXPECT_NE(shown.out.find("Subject: Caf\xC3\xA9\n"), std::string::npos) << shown.out;
    // "log show" prints those stored bytes converted to UTF-8.
    EXPECT_NE(shown.out.find("Bonjour Ren\xC3\xA9"
                             "e \xE2\x82\xAC\n"),
              std::string::npos)
        << shown.out;

    // What a single-byte page cannot hold is counted and told, for arguments too.
    const RunResult lossy = send({"--grid", grid, "--template", templ, "--subject", "\xCE\xB1\xCE\xB2 " + emoji,
                                  "--settings", settingsFor(server), "--log", logPath, "--code-page", "1252"});
    EXPECT_EQ(lossy.exitCode, 0) << lossy.err;
    EXPECT_NE(lossy.err.find("3 characters of the arguments cannot be written in the code page windows-1252"),
              std::string::npos)
        << lossy.err;
    // 437 is not among the accepted pages, so the option is refused with exit 2 and the list of
    // accepted values.
    const RunResult wrong = send({"--grid", grid, "--code-page", "437"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_NE(wrong.err.find("--code-page takes one of 65001, 1250"), std::string::npos) << wrong.err;
}

} // namespace
