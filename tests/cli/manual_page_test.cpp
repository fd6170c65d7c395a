// SPDX-License-Identifier: GPL-3.0-or-later
// The manual page and the shell completion of quillory-cli against its own --help, so that a
// command, option or exit code added to the tool cannot be left out of either.

#include "cli_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using quillory::clitest::readAll;
using quillory::clitest::runCli;

const std::string sourceDir = QUILLORY_SOURCE_DIR;

// The page as a reader sees it: roff's escaped hyphens and font changes removed, and the
// lines joined, since a phrase may be split across requests.
std::string pageText(const std::string& roff) {
    std::string text = std::regex_replace(roff, std::regex(R"(\\f[BIRP])"), "");
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    text = std::regex_replace(text, std::regex(R"(\\&)"), "");
    text = std::regex_replace(text, std::regex(R"((^|\n)\.[A-Z]+ ?)"), "$1");
    text = std::regex_replace(text, std::regex("\""), "");
    return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

std::set<std::string> matches(const std::string& text, const std::string& pattern, int group = 0) {
    std::set<std::string> found;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        found.insert((*it)[group].str());
    return found;
}

struct Help {
    std::set<std::string> commands, options, exitCodes;
};

Help helpOfTheTool() {
    const auto r = runCli({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    Help h;
    h.commands = matches(r.out, R"(quillory-cli ((log )?[a-z]+) )", 1);
    h.options = matches(r.out, R"(--[a-z][a-z-]*)");
    // "Exit codes: 0 done, ...; 1 check found ...", and codes named elsewhere ("and exit 6").
    const std::string codes = r.out.substr(r.out.find("Exit codes:"));
    h.exitCodes = matches(codes.substr(0, codes.find("\n\n")), R"((^|[:;,] |\n)(\d+) )", 2);
    for (const std::string& c : matches(r.out, R"(exit (\d+))", 1))
        h.exitCodes.insert(c);
    return h;
}

TEST(CliManualPage, NamesEveryCommandOptionAndExitCodeOfTheHelp) {
    const Help help = helpOfTheTool();
    // What the help is known to hold, so that a change in its wording cannot empty the sets
    // and pass by comparing nothing.
    for (const char* c :
         {"preview", "check", "send", "log list", "log search", "log show", "log recover", "log salvage"})
        EXPECT_EQ(help.commands.count(c), 1u) << c;
    for (const char* o : {"--live", "--grid", "--criterion", "--json", "--workbook-values", "--version", "--help"})
        EXPECT_EQ(help.options.count(o), 1u) << o;
    for (const char* code : {"0", "1", "2", "3", "4", "5", "6", "130"})
        EXPECT_EQ(help.exitCodes.count(code), 1u) << code;

    const std::string roff = readAll(sourceDir + "/docs/quillory-cli.1");
    ASSERT_FALSE(roff.empty());
    const std::string page = pageText(roff);
    for (const std::string& c : help.commands) {
        SCOPED_TRACE("command " + c);
        EXPECT_NE(page.find("quillory-cli " + c), std::string::npos);
    }
    for (const std::string& o : help.options) {
        SCOPED_TRACE("option " + o);
        EXPECT_TRUE(std::regex_search(page, std::regex(o + "([^a-z-]|$)")));
    }
    // Each code of EXIT STATUS is a paragraph of its own: ".TP" then ".B code".
    const std::set<std::string> documented = matches(roff, R"(\.TP\n\.B (\d+)\n)", 1);
    EXPECT_EQ(documented, help.exitCodes);
}

TEST(CliManualPage, TheShellCompletionOffersEveryCommandAndOption) {
    const Help help = helpOfTheTool();
    const std::string completion = readAll(sourceDir + "/assets/quillory-cli.bash-completion");
    ASSERT_FALSE(completion.empty());
    const std::set<std::string> words = matches(completion, R"([a-z][a-z-]*|--[a-z][a-z-]*)");
    for (const std::string& c : help.commands) {
        SCOPED_TRACE("command " + c);
        const std::size_t blank = c.find(' ');
        EXPECT_EQ(words.count(blank == std::string::npos ? c : c.substr(blank + 1)), 1u);
    }
    for (const std::string& o : help.options) {
        SCOPED_TRACE("option " + o);
        EXPECT_EQ(words.count(o), 1u);
    }
}

// Completes the last of `words` (after "quillory-cli") as bash does on Tab, in a folder holding
// one file of each kind, and returns the candidates in order.
std::string completionsFor(const std::vector<std::string>& words) {
    quillory::clitest::Scratch folder;
    for (const char* name : {"job.dor", "grid.csv", "book.xlsx", "old.log", "my.ini", "text.txt", "paper.pdf"})
        folder.write(name, "");
    quillory::clitest::Scratch scripts;
    const std::string script = scripts.write("complete.sh", R"(cd "$1" && shift
source /usr/share/bash-completion/bash_completion
source "$COMPLETION"
COMP_WORDS=(quillory-cli "$@")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
_quillory_cli quillory-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' '
)");
    std::vector<std::string> args = {script, folder.path("")};
    args.insert(args.end(), words.begin(), words.end());
    setenv("COMPLETION", (sourceDir + "/assets/quillory-cli.bash-completion").c_str(), 1);
    const auto r = runCli(args, "/bin/bash");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

TEST(CliShellCompletion, CompletesCommandsOptionsTheirWordsAndTheFilesEachOptionTakes) {
    if (!std::filesystem::exists("/usr/share/bash-completion/bash_completion"))
        GTEST_SKIP() << "bash-completion is not installed";
    struct Case {
        std::vector<std::string> words;
        std::string expected;
    };
    const Case cases[] = {
        {{""}, "--help --version bounces check log login preview selftest send\n"},
        {{"log", ""}, "export list recover salvage search show\n"},
        {{"send", "job.dor", "--sec"}, "--security\n"},
        {{"send", "--security", ""}, "none ssl starttls\n"},
        {{"login", "--provider", ""}, "google microsoft other\n"},
        {{"log", "show", "old.log", "1", "--"}, "--code-page --json\n"},
        {{"log", "export", "old.log", "--j"}, "\n"},
        {{"log", "search", "old.log", "--criterion", "F"}, "From From\\ address\n"},
        {{"send", "--grid", ""}, "book.xlsx grid.csv text.txt\n"},
        {{"preview", "--template", ""}, "job.dor text.txt\n"},
        {{"check", ""}, "job.dor\n"},
        {{"log", "list", ""}, "old.log\n"},
        {{"send", "job.dor", "--settings", ""}, "my.ini\n"},
        {{"send", "job.dor", "--attach", ""}, "book.xlsx grid.csv job.dor my.ini old.log paper.pdf text.txt\n"},
        {{"send", "job.dor", "--port", ""}, "\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& w : c.words)
            line += " [" + w + "]";
        SCOPED_TRACE(line);
        EXPECT_EQ(completionsFor(c.words), c.expected);
    }
}

} // namespace
