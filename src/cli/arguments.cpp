// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/arguments.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace quillory::cli {

namespace {

// Every synopsis starts with this name, then the command's name.
constexpr std::string_view programName = "quillory-cli";
// Where an option's description starts in the help, and how wide a synopsis may get.
constexpr std::size_t descriptionColumn = 22;
constexpr std::size_t synopsisWidth = 92;
// Continuation lines of a synopsis start with this many blanks. wrapped counts them in the line's
// width, and only the first line gets the two blanks that synopsis puts in front.
constexpr std::size_t synopsisIndent = 19;

// Only a leading double dash makes an option, so "-x" and "-" are operands. "--" alone is an
// option name that no command declares.
bool isOptionName(std::string_view arg) {
    return arg.starts_with("--");
}

// from_chars takes a leading minus but no plus sign or blanks, and every character must be used.
// So "12a", "" and a number beyond int's range all give nothing.
std::optional<int> wholeNumber(std::string_view text) {
    int n = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, n);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return n;
}

// Number and Word values are tested against their declaration before the option's own check runs,
// while Text and Words values meet only that check. Example: min 1 and max 10 given "0" throws
// "--x needs a whole number from 1 to 10, not "0"".
void checkValue(const Option& option, const std::string& value) {
    switch (option.kind) {
    case ValueKind::Number: {
        const std::optional<int> n = wholeNumber(value);
        if (!n || *n < option.min || *n > option.max)
            throw UsageError{std::string(option.name) + " needs a whole number from " + std::to_string(option.min) +
                             " to " + std::to_string(option.max) + ", not \"" + value + "\""};
        break;
    }
    case ValueKind::Word:
        if (std::find(option.words.begin(), option.words.end(), value) == option.words.end())
            throw UsageError{std::string(option.name) + " takes " + alternatives(option.words) + ", not \"" + value +
                             "\""};
        break;
    default:
        break;
    }
    // The option's own check runs only on a value that passed its kind's test, and its refusal
    // text becomes the message as it stands.
    if (option.check)
        if (std::optional<std::string> refusal = option.check(value)) throw UsageError{std::move(*refusal)};
}

// "none|starttls|ssl"
std::string alternativesOf(const Option& option) {
    // Joins the words with bars for labels and synopses. An option without words gives an empty
    // text.
    std::string shown;
    for (const std::string& w : option.words)
        shown += (shown.empty() ? "" : "|") + w;
    return shown;
}

// A name not declared is thrown as std::logic_error rather than UsageError, so it is never
// reported as the user's mistake.
const Option& declared(std::string_view name) {
    const Option* option = findOption(name);
    if (!option) throw std::logic_error("no option " + std::string(name) + " is declared");
    return *option;
}

} // namespace

// Example: {"a","b","c"}: i=1 adds ", " and i=2, the last, adds " or ", giving "a, b or c". One
// word stands alone; no words give an empty text.
std::string alternatives(std::span<const std::string> words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
        out += words[i];
    }
    return out;
}

// A flag shows its name alone. Other kinds add valueName, or, for an option with no valueName, its
// words joined by bars.
std::string Option::label() const {
    std::string out(name);
    if (kind == ValueKind::Flag) return out;
    return out + " " + (valueName.empty() ? alternativesOf(*this) : std::string(valueName));
}

// An option is taken whether it is listed in the synopsis or among the quiet ones. Both lists are
// matched by exact name.
bool Command::takes(std::string_view option) const {
    return std::find(options.begin(), options.end(), option) != options.end() ||
           std::find(quietOptions.begin(), quietOptions.end(), option) != quietOptions.end();
}

// Linear search by exact name; the first declared match is returned.
const Option* findOption(std::string_view name) {
    for (const Option& o : allOptions())
        if (o.name == name) return &o;
    return nullptr;
}

// Each time the option was given, in command-line order, as its list of values. A flag's list is
// empty; any other option's first entry is its value.
std::vector<std::vector<std::string>> ParsedArguments::given(std::string_view option) const {
    // A name no command declares is a mistake in the tool, not in its command line.
    declared(option);
    std::vector<std::vector<std::string>> out;
    for (const auto& [o, values] : m_given)
        if (o->name == option) out.push_back(values);
    return out;
}

bool ParsedArguments::flag(std::string_view option) const {
    return !given(option).empty();
}

// For a Words option this is the first argument of its last occurrence.
std::optional<std::string> ParsedArguments::text(std::string_view option) const {
    const auto all = given(option);
    if (all.empty()) return std::nullopt;
    return all.back().front();
}

std::vector<std::string> ParsedArguments::texts(std::string_view option) const {
    std::vector<std::string> out;
    for (const auto& values : given(option))
        out.push_back(values.front());
    return out;
}

std::optional<int> ParsedArguments::number(std::string_view option) const {
    const std::optional<std::string> value = text(option);
    return value ? wholeNumber(*value) : std::nullopt;
}

// checkValue lets through only values found among the declared words, so the position is within
// them. A repeated option's last value counts.
std::optional<std::size_t> ParsedArguments::wordIndex(std::string_view option) const {
    const std::optional<std::string> value = text(option);
    if (!value) return std::nullopt;
    const std::vector<std::string>& words = declared(option).words;
    return static_cast<std::size_t>(std::find(words.begin(), words.end(), *value) - words.begin());
}

std::vector<std::vector<std::string>> ParsedArguments::wordLists(std::string_view option) const {
    return given(option);
}

// Reads left to right, checking each option and value as it is read. Operand counts are checked
// only after the whole line, so "--help" returns before them, whatever else is wrong.
ParsedArguments parseArguments(const Command& command, std::span<const std::string> args) {
    ParsedArguments parsed(command);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        if (!isOptionName(name)) {
            parsed.m_operands.push_back(name);
            continue;
        }
        std::optional<std::string> inlineValue;
        // Splits at the first '=', so "--name=a=b" has the value "a=b". "--flag=" gives an empty
        // inline value, which a flag refuses.
        if (const auto eq = name.find('='); eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        // Tested after the split, so "--help=x" also asks for help.
        if (name == "--help") {
            parsed.m_helpAsked = true;
            return parsed;
        }
        const Option* option = findOption(name);
        // An option declared only for another command is refused like an unknown one.
        if (!option || !command.takes(name))
            throw UsageError{"unknown option " + name + " for " + std::string(command.name)};
        std::vector<std::string> values;
        if (option->kind == ValueKind::Flag) {
            if (inlineValue) throw UsageError{name + " takes no value"};
        } else {
            // The next argument is taken even when it starts with "--": "--host --port" takes
            // "--port" as the host.
            if (inlineValue)
                values.push_back(*inlineValue);
            else if (i + 1 < args.size())
                values.push_back(args[++i]);
            else
                throw UsageError{name + " needs a value"};
            checkValue(*option, values.front());
            // The further words are taken as they stand, even one that starts with "--".
            if (option->kind == ValueKind::Words)
                while (values.size() < option->wordCount(values)) {
                    if (i + 1 >= args.size()) throw UsageError{option->missingWords(values)};
                    values.push_back(args[++i]);
                }
        }
        // Every occurrence is kept in order, which lets texts list them all and text pick the
        // last.
        parsed.m_given.emplace_back(option, std::move(values));
    }
    const std::vector<std::string>& operands = parsed.m_operands;
    // The first operand beyond the limit is named: with maxOperands 2 and operands a b c, the
    // message quotes "c".
    if (operands.size() > command.maxOperands)
        throw UsageError{"unexpected argument \"" + operands[command.maxOperands] + "\""};
    if (operands.size() < command.minOperands) throw UsageError{std::string(command.missingOperands)};
    return parsed;
}

// Splits on single blanks and skips the empty words that doubled blanks leave. A break comes only
// before a word that would pass width, so a longer word stays whole. Example: "aa bb cc", width 5,
// indent 2: "aa bb" is 5, 5+1+2 > 5 breaks, giving "aa bb\n  cc".
std::string wrapped(std::string_view words, std::size_t width, std::size_t indent) {
    std::string out, line;
    std::size_t at = 0;
    while (at < words.size()) {
        const std::size_t blank = std::min(words.find(' ', at), words.size());
        const std::string_view word = words.substr(at, blank - at);
        at = blank + 1;
        if (word.empty()) continue;
        // A line holding only the indent counts as empty. The word after a break is therefore
        // added without a blank and without another break.
        const bool hasWords = line.find_first_not_of(' ') != std::string::npos;
        if (hasWords && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line = std::string(indent, ' ');
        } else if (hasWords) {
            line += ' ';
        }
        line += word;
    }
    return out + line;
}

std::string synopsis(const Command& command) {
    std::string words = std::string(programName) + " " + std::string(command.name);
    if (!command.operands.empty()) words += " " + std::string(command.operands);
    // Brackets hold an option and its value together: a line never breaks inside them.
    constexpr char together = '\x1f';
    for (const std::string_view name : command.options) {
        const Option& option = declared(name);
        // A word option shows its words here: the entry's name for them is explained there.
        const std::string label =
            option.kind == ValueKind::Word ? std::string(option.name) + " " + alternativesOf(option) : option.label();
        // Example: a repeatable option "--a" with valueName "F" gives "[--a F]...". Its blank then
        // becomes the separator, so wrapped treats it as one word.
        std::string shown = "[" + label + "]" + (option.repeatable ? "..." : "");
        std::replace(shown.begin(), shown.end(), ' ', together);
        words += " " + shown;
    }
    // Two columns are left for the blanks before the first line. Separators turn back into blanks
    // only after wrapping.
    std::string out = wrapped(words, synopsisWidth - 2, synopsisIndent);
    std::replace(out.begin(), out.end(), together, ' ');
    return "  " + out + "\n";
}

// Labels of options without help lines pile up and print with the next option that has lines.
std::string optionEntries(std::span<const std::string_view> options) {
    std::string out, labels;
    for (const std::string_view name : options) {
        const Option& option = declared(name);
        labels += (labels.empty() ? "" : ", ") + option.label();
        if (option.help.empty()) continue;
        std::string entry = "  " + labels;
        labels.clear();
        // With no room for a blank before the description column, the description starts on the
        // next line. Example: "  --host H, --port N" is 20 characters, 21 ≤ 22, so it is padded
        // with 2 blanks instead.
        if (entry.size() + 1 > descriptionColumn)
            entry += "\n" + std::string(descriptionColumn, ' ');
        else
            entry.append(descriptionColumn - entry.size(), ' ');
        for (std::size_t i = 0; i < option.help.size(); ++i)
            entry += (i == 0 ? "" : std::string(descriptionColumn, ' ')) + std::string(option.help[i]) + "\n";
        out += entry;
    }
    // Trailing options without help lines are still listed, as labels alone.
    if (!labels.empty()) out += "  " + labels + "\n";
    return out;
}

} // namespace quillory::cli
