// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// quillory-cli's argument model. Each command declares once what it takes: its operands, its
// options with the kind of value each one takes, and its help lines. One parser reads every
// command line against those declarations, one error type carries what it refuses, and the
// help is written from the same declarations, so the three cannot drift apart.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::cli {

struct Surroundings;
class ParsedArguments;

// An argument the tool refuses: the message, a pointer to the help, and exit code 2.
struct UsageError {
    std::string message; // code-page text
};

enum class ValueKind {
    Flag,   // no value: "--live"
    Text,   // any text: "--host H"
    Number, // a whole number from `min` to `max`
    Word,   // one of `words`
    Words,  // several arguments in a row, as many as `wordCount` says
};

struct Option {
    std::string_view name{};      // "--port"
    std::string_view valueName{}; // the value in the help: "N", "FILE"; a Word option's words when empty
    ValueKind kind = ValueKind::Text;
    int min = 0, max = 0;
    std::vector<std::string> words{};
    // Words: how many arguments the option takes given those read so far (the first is its
    // value), and what is said when the command line ends before them.
    std::function<std::size_t(const std::vector<std::string>& read)> wordCount{};
    std::function<std::string(const std::vector<std::string>& read)> missingWords{};
    // A further check of a value; the refusal, or nothing when the value will do.
    std::function<std::optional<std::string>(const std::string& value)> check{};
    bool repeatable = false;
    // Its lines in the help. An option without lines is named with the next one that has some
    // ("--host H, --port N ... override ...").
    std::vector<std::string_view> help{};

    // "--port N", "--by date|recipient"
    std::string label() const;
};

using CommandRun = std::function<int(const ParsedArguments&, Surroundings&)>;

struct Command {
    std::string_view name{};     // "send", "log show"
    std::string_view operands{}; // as the synopsis shows them: "LOG MAILING [LINE]"
    std::size_t minOperands = 0, maxOperands = 0;
    std::string_view missingOperands{};           // said when fewer than minOperands are given
    std::vector<std::string_view> options{};      // shown in its synopsis, in this order
    std::vector<std::string_view> quietOptions{}; // taken too, but described elsewhere in the help
    std::vector<std::string_view> help{};         // its lines in the list of commands
    CommandRun run{};

    bool takes(std::string_view option) const;
};

// Every option any command takes; a command names those it takes.
const std::vector<Option>& allOptions();
const Option* findOption(std::string_view name);

class ParsedArguments {
public:
    explicit ParsedArguments(const Command& command) : m_command(&command) {}

    const Command& command() const { return *m_command; }
    const std::vector<std::string>& operands() const { return m_operands; }
    bool helpAsked() const { return m_helpAsked; }

    bool flag(std::string_view option) const;
    // The value given last; nothing when the option was not given.
    std::optional<std::string> text(std::string_view option) const;
    // Every value, in the order given.
    std::vector<std::string> texts(std::string_view option) const;
    std::optional<int> number(std::string_view option) const;
    // A Word option's value as the position of the word among its words.
    std::optional<std::size_t> wordIndex(std::string_view option) const;
    // A Words option: the arguments of each time it was given.
    std::vector<std::vector<std::string>> wordLists(std::string_view option) const;

private:
    friend ParsedArguments parseArguments(const Command& command, std::span<const std::string> args);
    std::vector<std::vector<std::string>> given(std::string_view option) const;

    const Command* m_command;
    std::vector<std::string> m_operands;
    std::vector<std::pair<const Option*, std::vector<std::string>>> m_given;
    bool m_helpAsked = false;
};

// `args` are those after the command's name. "--name=value" and "--name value" are the same;
// an argument that does not start with "--" is an operand. "--help" anywhere asks for the
// command's help, and nothing after it is read. Throws UsageError.
ParsedArguments parseArguments(const Command& command, std::span<const std::string> args);

// The help's pieces, laid out as the whole help and a command's help lay them out.
std::string synopsis(const Command& command);
// Each option's label and its lines, the description starting at one column.
std::string optionEntries(std::span<const std::string_view> options);
// "a or b", "a, b or c"
std::string alternatives(std::span<const std::string> words);
// Words wrapped into lines of at most `width` characters, every line but the first indented.
std::string wrapped(std::string_view words, std::size_t width, std::size_t indent);

} // namespace quillory::cli
