// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's one parser and the help written from the same declarations.

#include "cli/commands.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillory::cli {
namespace {

const Command& command(std::string_view name) {
    const auto& all = allCommands();
    const auto it = std::find_if(all.begin(), all.end(), [&](const Command& c) { return c.name == name; });
    if (it == all.end()) throw std::logic_error("no command " + std::string(name));
    return *it;
}

std::string refusalOf(std::string_view name, const std::vector<std::string>& args) {
    try {
        parseArguments(command(name), args);
    } catch (const UsageError& e) {
        return e.message;
    }
    return "(taken)";
}

TEST(CliArguments, OneParserReadsValuesOfEveryKind) {
    const ParsedArguments send = parseArguments(
        command("send"), std::vector<std::string>{"job.dor", "--port=2525", "--attach", "a.pdf", "--live",
                                                  "--attach=b.pdf", "--security", "ssl", "--host", "-", "--host", "h"});
    EXPECT_EQ(send.operands(), std::vector<std::string>{"job.dor"});
    EXPECT_EQ(send.number("--port"), 2525);
    EXPECT_EQ(send.texts("--attach"), (std::vector<std::string>{"a.pdf", "b.pdf"}));
    EXPECT_TRUE(send.flag("--live"));
    EXPECT_FALSE(send.flag("--force"));
    EXPECT_EQ(send.wordIndex("--security"), 2u);
    // The last of an option given twice counts; a value may look like anything but an option.
    EXPECT_EQ(send.text("--host"), "h");
    EXPECT_EQ(send.text("--log"), std::nullopt);

    // A criterion's comparison and value are taken as they stand; a range entry has no value.
    const ParsedArguments search = parseArguments(
        command("log search"), std::vector<std::string>{"x.log", "--criterion", "Subject", "Is", "--json",
                                                        "--criterion=Date", "last week", "--any"});
    EXPECT_EQ(search.wordLists("--criterion"),
              (std::vector<std::vector<std::string>>{{"Subject", "Is", "--json"}, {"Date", "last week"}}));
    EXPECT_TRUE(search.flag("--any"));
    EXPECT_FALSE(search.flag("--json"));

    // --help stops the reading: what follows it is not looked at.
    EXPECT_TRUE(parseArguments(command("send"), std::vector<std::string>{"--help", "--port", "x"}).helpAsked());
    // An option the tool never declared is its own mistake, not the user's.
    EXPECT_THROW(send.text("--colour"), std::logic_error);
}

TEST(CliArguments, EveryRefusalIsWordedOnce) {
    struct Case {
        std::string_view command;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {"send", {"--live=yes"}, "--live takes no value"},
        {"send", {"--port", "0x19"}, "--port needs a whole number from 1 to 65535, not \"0x19\""},
        {"send", {"--security"}, "--security needs a value"},
        {"send", {"--login", "token"}, "--login takes password or oauth2, not \"token\""},
        {"login", {"--provider=yahoo"}, "--provider takes microsoft, google or other, not \"yahoo\""},
        {"login", {"extra"}, "unexpected argument \"extra\""},
        {"log list", {"x.log", "--level", "3"}, "--level takes 1 or 2, not \"3\""},
        {"log list", {"x.log", "--any"}, "unknown option --any for log list"},
        {"log search", {"x.log", "--criterion", "Subject"}, "--criterion needs a topic and a comparison"},
        {"log search", {"x.log", "--criterion", "Subject", "Is"}, "--criterion Subject Is needs a value"},
        {"log show", {"x.log"}, "log show needs a log file and a mailing number"},
        {"log recover", {"a.log", "b.log"}, "unexpected argument \"b.log\""},
        {"log salvage", {"a.log"}, "log salvage needs the damaged log and a new log file"},
        {"send", {"--ehlo", "localhost"}, "(refused)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + ::testing::PrintToString(c.args));
        const std::string refusal = refusalOf(c.command, c.args);
        if (c.message == "(refused)")
            EXPECT_NE(refusal, "(taken)");
        else
            EXPECT_EQ(refusal, c.message);
    }
}

// What the help shows is what the parser takes: an option added to a command cannot be left
// out of the help, nor the help offer one the command refuses.
TEST(CliArguments, TheHelpNamesEveryOptionEachCommandTakes) {
    const std::string whole = helpText();
    for (const Option& o : allOptions()) {
        SCOPED_TRACE(o.label());
        EXPECT_NE(whole.find(o.label()), std::string::npos);
    }
    for (const Command& c : allCommands()) {
        SCOPED_TRACE(std::string(c.name));
        const std::string help = commandHelpText(c);
        EXPECT_EQ(help.rfind("Usage:\n  quillory-cli " + std::string(c.name), 0), 0u) << help;
        for (const Option& o : allOptions()) {
            const bool shown =
                help.find(o.label() + " ") != std::string::npos || help.find(o.label() + "\n") != std::string::npos ||
                help.find(o.label() + ",") != std::string::npos || help.find(o.label() + "]") != std::string::npos;
            EXPECT_EQ(shown, c.takes(o.name)) << o.label() << "\n" << help;
        }
    }
}

} // namespace
} // namespace quillory::cli
