#pragma once
// The log search: up to five criterion rows become criteria, every node of the tree is tested,
// and each node's verdict is kept in its search mark. The window's panel only collects the rows
// and shows the result.

#include "browser/log_tree.h"
#include "log/log_reader.h"

#include <array>
#include <cstdint>
#include <functional>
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
};

inline constexpr std::array<std::string_view, 8> topicCaptions = {"Attachments", "Date",      "From",    "From address",
                                                                  "Message",     "Recipient", "Subject", "Template"};
inline constexpr std::array<std::string_view, 7> textComparisonCaptions = {
    "Contains", "Contains whole word", "Does not contain", "Is", "Is not", "Starts with", "Ends with"};
// The first three compare with the date field; the range entries write a start date into it.
inline constexpr std::array<std::string_view, 14> dateComparisonCaptions = {
    "On or after", "On or before", "Is",         "last day",      "last 2 days",   "last 3 days",   "last 4 days",
    "last week",   "last 2 weeks", "last month", "last 2 months", "last 3 months", "last 6 months", "last year"};
inline constexpr int firstRangeEntry = 3;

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
};

// One row of the search panel as the user left it.
struct CriterionRow {
    bool checked = false;
    int topic = -1;      // index into topicCaptions; -1: none chosen
    int comparison = -1; // position in the list the topic offers; -1: none chosen
    std::string text;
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

CriteriaOutcome criteriaFromRows(std::span<const CriterionRow> rows, bool caseSensitive, ViewMode view, double now);

// Finds the first occurrence of a pattern only; without case sensitivity both sides are folded
// by the code page's own lower-case mapping. A whole word needs no ASCII letter or digit on
// either side of that first occurrence; later occurrences are not examined.
class SubstringFinder final {
public:
    SubstringFinder(std::string_view pattern, bool caseSensitive, bool wholeWord);
    bool found(std::string_view value) const;

private:
    std::string m_pattern; // folded unless case-sensitive
    bool m_caseSensitive;
    bool m_wholeWord;
    bool matchesAt(const unsigned char* at) const;

    std::array<unsigned char, 256> m_fold{};
    std::array<bool, 256> m_startsMatch{};
    // The bytes that fold to the pattern's first and second byte, for scanning 16 bytes at a
    // time; unused when either has more than four.
    std::array<unsigned char, 4> m_firstBytes{};
    std::array<unsigned char, 4> m_secondBytes{};
    bool m_pairScan = false;
};

// Called between nodes with the nodes tested so far and the total; false cancels the search.
using SearchProgress = std::function<bool(std::size_t done, std::size_t total)>;

// Tests every node against the criteria and stores the marks; "Any" includes a node that meets
// one criterion for its kind, "All" excludes one that fails one, and a parent's verdict passes
// to its leaves. Returns false, changing no mark, when `progress` cancels.
bool markSearchResult(LogTree& tree, log::TlogReader& reader, const std::vector<TsearchCriterion>& criteria, bool any,
                      const SearchProgress& progress = {});

} // namespace quillory::browser
