// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The log search: up to five criterion rows become criteria, every node of the tree is tested,
// and each node's verdict is kept in its search mark. The window's panel only collects the rows
// and shows the result.

#include "browser/log_tree.h"
#include "log/log_reader.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::browser {

enum class Topic : std::uint8_t {
    Attachments = 0,
    Date = 1,
    From = 2,
    FromAddress = 3,
    Message = 4,
    Recipient = 5,
    Subject = 6,
    Template = 7,
    Status = 8,
};

inline constexpr std::array<std::string_view, 9> topicCaptions = {
    "Attachments", "Date", "From", "From address", "Message", "Recipient", "Subject", "Template", "Status"};
inline constexpr std::array<std::string_view, 7> textComparisonCaptions = {
    "Contains", "Contains whole word", "Does not contain", "Is", "Is not", "Starts with", "Ends with"};
// The first three compare with the date field; the range entries write a start date into it.
inline constexpr std::array<std::string_view, 14> dateComparisonCaptions = {
    "On or after", "On or before", "Is",         "last day",      "last 2 days",   "last 3 days",   "last 4 days",
    "last week",   "last 2 weeks", "last month", "last 2 months", "last 3 months", "last 6 months", "last year"};
inline constexpr int firstRangeEntry = 3;
// The status topic compares what became of a row with one of five values.
inline constexpr std::array<std::string_view, 2> statusComparisonCaptions = {"Is", "Is not"};
inline constexpr std::array<std::string_view, 5> statusValueCaptions = {"sent", "failed", "not sent", "unknown",
                                                                        "bounced"};
// What the first four stand for: a row the run never reached counts as not sent, and a row
// stored as not sent whose message may have been delivered is unknown, not "not sent".
inline constexpr std::array<RowOutcome, 4> statusValueOutcomes = {RowOutcome::Sent, RowOutcome::Failed,
                                                                  RowOutcome::NotSent, RowOutcome::Unknown};
// "bounced" is no status byte of its own: the rows the bounce book beside the log names (their
// byte says failed, so "failed" finds them as well).
inline constexpr std::size_t bouncedStatusValue = 4;

namespace comparison {
inline constexpr std::uint8_t contains = 0;
inline constexpr std::uint8_t containsWholeWord = 1;
inline constexpr std::uint8_t doesNotContain = 2;
inline constexpr std::uint8_t is = 3;
inline constexpr std::uint8_t isNot = 4;
inline constexpr std::uint8_t startsWith = 5;
inline constexpr std::uint8_t endsWith = 6;
inline constexpr std::uint8_t onOrAfter = 7;
inline constexpr std::uint8_t onOrBefore = 8;
inline constexpr std::uint8_t dateIs = 9;
} // namespace comparison

struct TsearchCriterion {
    std::uint8_t topic = 0;
    std::uint8_t comparison = 0;
    std::uint8_t nodeKind = 0;
    std::string text;
    double date = 0; // whole days
    bool caseSensitive = false;
    bool ignoreAccents = false; // "cafe" finds "café": marks of the decomposed text are left out
    // The status topic's value (statusValueOutcomes), a RowOutcome: for sent, failed and not sent
    // the status byte the log keeps.
    std::uint8_t status = 0;
    bool bounced = false; // the status topic's "bounced" in place of `status`
};

// One row of the search panel as the user left it.
struct CriterionRow {
    bool checked = false;
    int topic = -1;       // index into topicCaptions; -1: none chosen
    int comparison = -1;  // position in the list the topic offers; -1: none chosen
    std::string text;     // for the status topic: one of statusValueCaptions, ASCII case ignored
    std::string dateText; // the date field: YYYY-MM-DD; "0" means today
};

// The date a range entry (position in dateComparisonCaptions) writes into the date field,
// counted back from `now`: whole days, or calendar months with the day clipped to the month.
double rangeStartDay(int position, double now);
// The date field as the model writes it.
std::string dateFieldText(double day);

struct CriteriaOutcome {
    std::vector<TsearchCriterion> criteria;
    std::string message; // why the search cannot run; empty when it can
};

CriteriaOutcome criteriaFromRows(std::span<const CriterionRow> rows, bool caseSensitive, ViewMode view, double now,
                                 bool ignoreAccents = false);

// Compares text of the log (bytes in the process's code page) with a pattern, both folded as
// search_fold.h says: without case sensitivity by Unicode full case folding, always in NFC,
// and with accents ignored when asked.
// "Contains" finds the first occurrence only; a whole word needs no letter or digit on either
// side of that first occurrence, and later occurrences are not examined.
class SubstringFinder final {
public:
    // `utf8`: the pattern and the values are UTF-8 whatever the code page.
    SubstringFinder(std::string_view pattern, bool caseSensitive, bool wholeWord, bool utf8 = false,
                    bool ignoreAccents = false);
    bool found(std::string_view value) const;
    bool equals(std::string_view value) const;
    bool startsWith(std::string_view value) const;
    bool endsWith(std::string_view value) const;

    // The pattern folded, and the search in text folded the same way.
    const std::string& folded() const { return m_pattern; }
    bool caseSensitive() const { return m_caseSensitive; }
    bool ignoreAccents() const { return m_ignoreAccents; }
    bool wholeWord() const { return m_wholeWord; }
    // The first occurrence in folded text, or npos.
    std::size_t firstIn(std::string_view folded) const;
    // The same in ASCII text as it is, folded as it is read.
    std::size_t firstInAsciiText(std::string_view ascii) const {
        return m_asciiPattern && !m_pattern.empty() ? firstInAscii(ascii) : std::string_view::npos;
    }
    // The whole-word rule for an occurrence at `at` of folded text.
    bool standsAlone(std::string_view folded, std::size_t at) const;
    // A byte of ASCII text as the pattern compares it.
    unsigned char foldAscii(unsigned char b) const { return m_fold[b]; }

private:
    std::string m_pattern; // folded
    bool m_caseSensitive;
    bool m_wholeWord;
    bool m_ignoreAccents;
    bool m_asciiPattern = true;
    bool m_utf8;
    std::string fold(std::string_view value) const;
    bool foundInFolded(std::string_view folded) const;
    std::size_t firstInAscii(std::string_view value) const;
    bool matchesAt(const unsigned char* at) const;

    std::array<unsigned char, 256> m_fold{}; // ASCII text: upper-case letters to lower-case
    std::array<bool, 256> m_startsMatch{};
    // The bytes that fold to the pattern's first and second byte, for scanning 16 bytes at a
    // time; unused when either has more than four.
    std::array<unsigned char, 4> m_firstBytes{};
    std::array<unsigned char, 4> m_secondBytes{};
    bool m_pairScan = false;
};

// "Message contains" without regenerating each message: a message is the template's literal
// text with the line's cells put in, and the literal parts are the same for every line of a
// mailing. They are folded and searched once per mailing; each line is then looked at only
// where its cells could take part in an occurrence. Answers as `finder` does on the whole
// message, which it regenerates itself for a line it cannot judge in parts, and for every line
// of a mailing whose template has fallbacks or sections.
class MessageSearch final {
public:
    // `wide`: whether the look over a grid may take 32 bytes at a time where the processor can;
    // false keeps it to 16, as on processors that cannot (so that tests can take both ways).
    explicit MessageSearch(const SubstringFinder& finder, bool wide = true) : m_finder(finder), m_wide(wide) {}
    bool found(log::TlogReader& reader, std::uint64_t mailingOffset, std::int32_t lineIndex);
    // How many lines were regenerated whole since this search began.
    std::size_t regenerated() const { return m_regenerated; }
    // How many lines a look over their mailing's whole grid settled.
    std::size_t screened() const { return m_screened; }

private:
    struct Literal {
        std::string folded;
        std::size_t first = std::string::npos; // the first occurrence inside it
        int verdict = -1;                      // the whole-word rule there: 1 holds, 0 fails, -1 needs the cells
        bool tailStartsPattern = false;        // its end holds a beginning of the pattern
    };
    // Cells with only short literals between them, judged together: tokens `first` to `last`.
    // An occurrence found in a group starts somewhere in it: inside a literal, or inside a cell
    // that holds the pattern or ends with a beginning of it.
    struct Group {
        std::size_t first = 0, last = 0;
        // An occurrence could start in one of its literals: the group is always looked at.
        // Otherwise only a cell where one could start makes it worth looking at.
        bool always = false;
    };
    void prepare(const log::TmessageRec& cache);
    void planGroups();
    // 1 found, 0 not found, -1 needs the whole message.
    int judge(std::string_view line);
    // The verdict of the group's first occurrence, or 2 when it has none.
    int judgeGroup(const Group& group);
    // The cell of a token as the search compares it (folded when outside ASCII); sets m_unclear
    // for a cell that cannot be judged apart from the text before it.
    std::string_view cellValue(std::size_t token);
    // Whether an occurrence could start in the token's cell (it holds the pattern, or ends with
    // a beginning of it), once per column and line: 1, 0, or -1 unclear.
    int cellMayStart(std::size_t token);
    // Whether folded text (ASCII text folded as it is read when `ascii`) ends with a beginning of
    // the pattern shorter than the pattern.
    bool endsWithPatternStart(std::string_view value, bool ascii) const;
    // A quick look at every line of the mailing, for when no literal can start an occurrence:
    // marks the lines where a cell the template puts in could start one (it holds the pattern or
    // ends with a beginning of it) or that are not ASCII. The others' verdict is `m_lastVerdict`.
    void screen(const log::TmessageRec& cache);
    bool foldCell(std::string_view cell, std::string& out) const;
    // How much of the left literal's end and of the right literal's start a group looks at.
    std::size_t leftFrom(std::string_view folded) const;
    std::size_t rightTo(std::string_view folded) const;

    const SubstringFinder& m_finder;
    std::int64_t m_mailing = -1;
    bool m_wholeOnly = false;           // this mailing's literals cannot be judged apart
    std::vector<Literal> m_literals;    // one per token, then the text after the last
    std::vector<std::size_t> m_columns; // the column each token puts in
    std::size_t m_context = 0;
    // The groups a line is judged by, in message order, each the first of the groups with the
    // same cells and the same literal text around them: a group that found nothing on a line
    // finds nothing wherever else the template repeats it. They end at the group whose right
    // literal holds the first occurrence, whose verdict `m_lastVerdict` then is (0: none).
    std::vector<Group> m_groups;
    int m_lastVerdict = 0;
    std::vector<std::string_view> m_cells;
    std::vector<std::string> m_foldedCells;
    std::vector<std::int8_t> m_cellState;   // per column: 0 not looked at, 1 ASCII, 2 folded
    std::vector<std::int8_t> m_cellStarts;  // per column: -1 not looked at, 0 or 1
    std::vector<std::uint8_t> m_usedColumn; // per column: whether a token puts it in
    std::array<bool, 256> m_endsStart{};    // the bytes a beginning of the pattern can end with
    bool m_screenable = false;              // no group is always looked at
    bool m_wide = true;
    std::vector<std::uint8_t> m_mustJudge; // per line of the mailing, when screened
    bool m_unclear = false;
    std::string m_stretch;
    std::string m_message;
    std::size_t m_regenerated = 0;
    std::size_t m_screened = 0;
};

// Called between nodes with the nodes tested so far and the total; false cancels the search.
using SearchProgress = WorkProgress;

// Each node's verdict, in build order.
struct SearchMarks {
    std::vector<std::uint8_t> tops;
    std::vector<std::uint8_t> leaves;
};
// markSearchResult's test of every node, without storing the marks: none when `progress`
// cancels. It only reads the tree, so it may run on a copy while the window changes its own.
std::optional<SearchMarks> searchMarks(const LogTree& tree, log::TlogReader& reader,
                                       const std::vector<TsearchCriterion>& criteria, bool any,
                                       const SearchProgress& progress = {});

// Tests every node against the criteria and stores the marks; "Any" includes a node that meets
// one criterion for its kind, "All" excludes one that fails one, and a parent's verdict passes
// to its leaves. Returns false, changing no mark, when `progress` cancels.
bool markSearchResult(LogTree& tree, log::TlogReader& reader, const std::vector<TsearchCriterion>& criteria, bool any,
                      const SearchProgress& progress = {});

} // namespace quillory::browser
