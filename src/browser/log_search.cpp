// SPDX-License-Identifier: GPL-3.0-or-later
#include "browser/log_search.h"

#include "browser/search_fold.h"
#include "log/bounce_book.h"
#include "merge/day_serial.h"
#include "text/code_page.h"
#include "text/path_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace quillory::browser {

namespace {

// "0" stands for today: the whole-day part of now. Any other text must be exactly YYYY-MM-DD.
std::optional<double> parseDateField(const std::string& text, double now) {
    if (text == "0") return std::floor(now);
    // YYYY-MM-DD, nothing else: the field never holds a time of day.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int y = 0, m = 0, d = 0;
    auto number = [&](std::size_t at, std::size_t n, int& out) {
        const char* first = text.data() + at;
        // Both ec and ptr are checked, so a field counts only when all n characters are digits
        // taken as one number. A leading "-" can pass here as a negative year, but y < 1 then
        // rejects it.
        const auto [ptr, ec] = std::from_chars(first, first + n, out);
        return ec == std::errc() && ptr == first + n;
    };
    if (!number(0, 4, y) || !number(5, 2, m) || !number(8, 2, d)) return std::nullopt;
    // The day is checked against the real month length. For example, day 30 of month 2 fails in
    // any year, because daysInMonth gives at most 29.
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > merge::daysInMonth(y, m)) return std::nullopt;
    return log::dateTimeFromCivil(y, m, d);
}

// Tests one criterion on nodes. Values that belong to a whole mailing are judged once per
// mailing, so a search over a million recipients reads each mailing's blocks once; a file held
// exclusively cannot change in between.
class CriterionTester {
public:
    // The finder is built with utf8 false, so it folds through foldedText. m_messages is built
    // after m_finder, which it is given, because the members are declared in that order. The
    // per-mailing caches start at -1, one entry per mailing.
    CriterionTester(const TsearchCriterion& c, const LogTree& tree, log::TlogReader& reader)
        : m_c(c), m_tree(tree), m_reader(reader),
          m_finder(c.text, c.caseSensitive, c.comparison == comparison::containsWholeWord, false, c.ignoreAccents),
          m_messages(m_finder), m_byMailing(tree.mailingCount(), -1), m_subjectPerLine(tree.mailingCount(), -1) {}

    bool test(const TlogNodeRec& node) {
        const auto topic = static_cast<Topic>(m_c.topic);
        // holds says whether the row has the status. Comparison is keeps it, and any other
        // comparison inverts it.
        if (topic == Topic::Status) {
            const bool holds = m_c.bounced ? bounced(node) : rowOutcome(node) == static_cast<RowOutcome>(m_c.status);
            return holds == (m_c.comparison == comparison::is);
        }
        // Contains-type comparisons go through MessageSearch, which can settle lines without
        // rendering them. Other comparisons render the whole message into m_buffer.
        if (topic == Topic::Message) {
            switch (m_c.comparison) {
            case comparison::contains:
            case comparison::containsWholeWord:
                return m_messages.found(m_reader, m_tree.mailingOffset(node), node.lineIndex);
            case comparison::doesNotContain:
                return !m_messages.found(m_reader, m_tree.mailingOffset(node), node.lineIndex);
            default:
                m_reader.renderMessage(m_tree.mailingOffset(node), node.lineIndex, m_buffer);
                return textHolds(m_buffer);
            }
        }
        if (topic == Topic::Recipient) {
            // The node's own address is used when it has one. Otherwise the address is read from
            // its line in the grid.
            if (node.hasAddress) return textHolds(node.address());
            return textHolds(m_reader.recipientAddress(m_tree.mailingOffset(node), node.lineOffset));
        }
        // A subject with tokens was each row's own.
        if (topic == Topic::Subject && node.lineIndex >= 1 && subjectPerLine(node.mailingNumber))
            return textHolds(m_reader.lineSubject(m_tree.mailingOffset(node), node.lineIndex));
        // mailingNumber starts at 1, hence the - 1. Every topic still left here has one value for
        // the whole mailing, so the outcome is worked out once and cached.
        std::int8_t& known = m_byMailing[static_cast<std::size_t>(node.mailingNumber - 1)];
        if (known < 0) known = mailingHolds(node.mailingNumber) ? 1 : 0;
        return known == 1;
    }

private:
    // Whether the bounce book beside the log names the node's row. The book is read once, when
    // the first row is asked about; one that cannot be read fails the search rather than find
    // no bounced row.
    bool bounced(const TlogNodeRec& node) {
        // The book is built on the first call. A read error from readBounceBook leaves
        // m_bouncedRows empty and propagates.
        if (!m_bouncedRows) {
            const log::BounceBook book = log::readBounceBook(m_reader.path());
            std::map<std::uint64_t, std::vector<log::BounceMark>> byRecord;
            for (const log::BounceMark& mark : book.marks)
                byRecord[mark.recordOffset].push_back(mark);
            // One list per mailing, indexed by mailingNumber - 1, the same way the tree numbers
            // mailings.
            std::vector<std::vector<std::int32_t>> rows(m_tree.mailingCount());
            for (std::int32_t number = 1; number <= static_cast<std::int32_t>(rows.size()); ++number) {
                const std::uint64_t offset = m_tree.mailing(number).offset;
                const auto marks = byRecord.find(offset);
                if (marks == byRecord.end()) continue;
                // A mark names a mailing by its place and its start time, as the book's other
                // readers match it: a mailing that has since moved or gone keeps none.
                std::vector<std::int32_t>& mine = rows[static_cast<std::size_t>(number - 1)];
                for (const log::BounceMark& mark : log::marksOfRecord(marks->second, m_reader.mailingAt(offset)))
                    mine.push_back(mark.statusIndex);
                // Sorted so that each row can be looked up by binary_search below.
                std::sort(mine.begin(), mine.end());
            }
            m_bouncedRows = std::move(rows);
        }
        // A node whose mailing number falls outside the tree's mailings is never bounced.
        if (node.mailingNumber < 1 || static_cast<std::size_t>(node.mailingNumber) > m_bouncedRows->size())
            return false;
        const std::vector<std::int32_t>& rows = (*m_bouncedRows)[static_cast<std::size_t>(node.mailingNumber - 1)];
        // A row's place in the status block is its line's, the heading line not counted.
        return std::binary_search(rows.begin(), rows.end(), node.lineIndex - 1);
    }

    // Whether a mailing's subject holds tokens, read once per mailing and cached like m_byMailing.
    bool subjectPerLine(std::int32_t number) {
        std::int8_t& known = m_subjectPerLine[static_cast<std::size_t>(number - 1)];
        if (known < 0)
            known = m_reader.readSubject(m_tree.mailing(number).offset, true).find("{{") != std::string::npos;
        return known == 1;
    }

    bool mailingHolds(std::int32_t number) {
        const std::uint64_t at = m_tree.mailing(number).offset;
        switch (static_cast<Topic>(m_c.topic)) {
        case Topic::Date: {
            // dayOf drops the time of day, so a mailing compares as its day against the whole day
            // in m_c.date.
            const double day = log::dayOf(m_tree.mailing(number).started);
            switch (m_c.comparison) {
            case comparison::onOrAfter:
                return day >= m_c.date;
            case comparison::onOrBefore:
                return day <= m_c.date;
            case comparison::dateIs:
                return day == m_c.date;
            // A text comparison on the Date topic matches no mailing.
            default:
                return false;
            }
        }
        case Topic::Attachments:
            if (m_c.comparison == comparison::startsWith || m_c.comparison == comparison::endsWith) {
                // Each name on its own: a joined list would start with the first name only.
                for (const std::string& path : m_reader.readAttachmentPaths(at)) {
                    const std::string name = text::fileName(path);
                    if (m_c.comparison == comparison::startsWith ? m_finder.startsWith(name) : m_finder.endsWith(name))
                        return true;
                }
                return false;
            }
            // The other comparisons test the joined list of names as one text.
            return textHolds(m_reader.readAttachmentNames(at));
        case Topic::From:
            return textHolds(m_reader.readSenderName(at));
        case Topic::FromAddress:
            return textHolds(m_reader.readSenderAddress(at));
        case Topic::Subject:
            return textHolds(m_reader.readSubject(at, true));
        case Topic::Template:
            return textHolds(m_reader.readTemplateAt(at));
        // These topics return in test before any mailing is judged, so here they only end the
        // switch.
        case Topic::Message:
        case Topic::Recipient:
        case Topic::Status:
            break;
        }
        return false;
    }

    // Maps the stored comparison onto the finder. Date comparisons, which have no text meaning,
    // give false.
    bool textHolds(std::string_view value) const {
        switch (m_c.comparison) {
        case comparison::contains:
        case comparison::containsWholeWord:
            return m_finder.found(value);
        case comparison::doesNotContain:
            return !m_finder.found(value);
        case comparison::is:
            return m_finder.equals(value);
        case comparison::isNot:
            return !m_finder.equals(value);
        case comparison::startsWith:
            return m_finder.startsWith(value);
        case comparison::endsWith:
            return m_finder.endsWith(value);
        default:
            return false;
        }
    }

    const TsearchCriterion& m_c;
    const LogTree& m_tree;
    log::TlogReader& m_reader;
    SubstringFinder m_finder;
    MessageSearch m_messages;
    std::vector<std::int8_t> m_byMailing;      // -1 not judged yet, else the outcome
    std::vector<std::int8_t> m_subjectPerLine; // -1 not read yet, else whether the subject holds tokens
    // Per mailing, the status places of the rows the bounce book names; read when first needed.
    std::optional<std::vector<std::vector<std::int32_t>>> m_bouncedRows;
    // Scratch space for the rendered message, reused from node to node.
    std::string m_buffer;
};

} // namespace

// Entries 0 to 5 go back that many days from today. Entries 6 to 10 go back whole months, with the
// day kept where the month allows. Anything else gives today. For example, from day 31 of month 3,
// entry 6 counts months as year*12 + 2 - 1, which lands on month 2 of the same year, and the day
// is clamped to that month's length.
double rangeStartDay(int position, double now) {
    const double today = std::floor(now);
    static constexpr int dayCounts[] = {1, 2, 3, 4, 7, 14};
    static constexpr int monthCounts[] = {1, 2, 3, 6, 12};
    const int entry = position - firstRangeEntry;
    if (entry >= 0 && entry < 6) return today - dayCounts[entry];
    // Having missed the first test, entry < 6 can only mean the entry is negative.
    if (entry < 6 || entry >= 11) return today;
    const log::CivilDate c = log::civilDateOf(today);
    int months = c.year * 12 + (c.month - 1) - monthCounts[entry - 6];
    // months stays positive for any year from 1 on, so / and % split it into a year and a month 1
    // to 12. For example, entry 10 from month 1 gives (year - 1) * 12, which is month 1 of the
    // year before.
    const int year = months / 12;
    const int month = months % 12 + 1;
    return log::dateTimeFromCivil(year, month, std::min(c.day, merge::daysInMonth(year, month)));
}

std::string dateFieldText(double day) {
    return log::isoDateText(day);
}

CriteriaOutcome criteriaFromRows(std::span<const CriterionRow> rows, bool caseSensitive, ViewMode view, double now,
                                 bool ignoreAccents) {
    CriteriaOutcome out;
    // Unchecked rows are skipped. The first checked row that is wrong ends the scan, with no
    // criteria and a message naming its 1-based item number.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const CriterionRow& row = rows[i];
        if (!row.checked) continue;
        const std::string n = std::to_string(i + 1);
        // Returns a copy of out, with the criteria already cleared, so nothing gathered before the
        // bad row is kept.
        auto stop = [&](const std::string& message) {
            out.criteria.clear();
            out.message = message;
            return out;
        };
        if (row.topic < 0 || row.topic >= static_cast<int>(topicCaptions.size()))
            return stop("select a search topic for item " + n);
        const auto topic = static_cast<Topic>(row.topic);
        if (topic == Topic::Status) {
            if (row.comparison < 0 || row.comparison >= static_cast<int>(statusComparisonCaptions.size()))
                return stop("select a search critrion for item " + n);
            // The status text is matched to the captions without regard to case, whatever
            // caseSensitive says.
            const auto value =
                std::find_if(statusValueCaptions.begin(), statusValueCaptions.end(),
                             [&](std::string_view v) { return text::equalsAsciiCaseInsensitive(v, row.text); });
            if (value == statusValueCaptions.end())
                return stop("choose sent, failed, not sent, unknown or bounced for item " + n);
            TsearchCriterion c;
            c.topic = static_cast<std::uint8_t>(row.topic);
            // Caption 0 means is, and every other status caption means is not.
            c.comparison = row.comparison == 0 ? comparison::is : comparison::isNot;
            c.text = std::string(*value);
            const auto index = static_cast<std::size_t>(value - statusValueCaptions.begin());
            // Bounced is a flag of its own, not a RowOutcome. The other captions map through
            // statusValueOutcomes, which runs parallel to statusValueCaptions.
            if (index == bouncedStatusValue)
                c.bounced = true;
            else
                c.status = static_cast<std::uint8_t>(statusValueOutcomes[index]);
            c.caseSensitive = caseSensitive;
            // A status belongs to one line of one mailing: the leaves of either view.
            c.nodeKind =
                static_cast<std::uint8_t>(view == ViewMode::ByRecipient ? NodeKind::Mailing : NodeKind::Recipient);
            out.criteria.push_back(std::move(c));
            continue;
        }
        const bool isDate = topic == Topic::Date;
        // Date and text topics offer different caption lists, so the comparison index is checked
        // against the list shown for this topic.
        const int offered =
            isDate ? static_cast<int>(dateComparisonCaptions.size()) : static_cast<int>(textComparisonCaptions.size());
        if (row.comparison < 0 || row.comparison >= offered) return stop("select a search critrion for item " + n);
        if (!isDate && row.text.empty()) return stop("enter search text for item " + n);
        if (isDate && row.dateText.empty()) return stop("enter a date for item " + n);

        TsearchCriterion c;
        c.topic = static_cast<std::uint8_t>(row.topic);
        c.text = row.text;
        c.caseSensitive = caseSensitive;
        c.ignoreAccents = ignoreAccents;
        if (isDate) {
            const std::optional<double> day = parseDateField(row.dateText, now);
            if (!day) return stop("enter a date as YYYY-MM-DD for item " + n);
            c.date = *day;
            // Date caption k below firstRangeEntry becomes comparison code 7 + k, so those
            // captions must stay in the order of the codes. A range entry searches on or after the
            // date in the field.
            c.comparison = row.comparison < firstRangeEntry ? static_cast<std::uint8_t>(7 + row.comparison)
                                                            : comparison::onOrAfter;
            // Date criteria are tested on date nodes only.
            c.nodeKind = static_cast<std::uint8_t>(NodeKind::Date);
        } else {
            c.comparison = static_cast<std::uint8_t>(row.comparison);
            // Message and recipient values belong to each line, so they are tested on recipient
            // nodes. In the by-recipient view, other text topics are tested on mailing nodes,
            // where each mailing value is one leaf.
            const bool lineTopic = topic == Topic::Message || topic == Topic::Recipient;
            c.nodeKind = static_cast<std::uint8_t>(lineTopic || view != ViewMode::ByRecipient ? NodeKind::Recipient
                                                                                              : NodeKind::Mailing);
        }
        out.criteria.push_back(std::move(c));
    }
    // Reached only when every checked row was accepted, so this is the case where no row was
    // checked.
    if (out.criteria.empty()) out.message = "No valid search criteria";
    return out;
}

SubstringFinder::SubstringFinder(std::string_view pattern, bool caseSensitive, bool wholeWord, bool utf8,
                                 bool ignoreAccents)
    : m_caseSensitive(caseSensitive), m_wholeWord(wholeWord), m_ignoreAccents(ignoreAccents), m_utf8(utf8) {
    // The pattern is folded once here. Each value is folded the same way before it is compared.
    m_pattern = fold(pattern);
    m_asciiPattern = isAscii(m_pattern);
    // m_fold is the ASCII case table: A to Z go to a to z unless the search is case-sensitive, and
    // every other byte maps to itself.
    for (int b = 0; b < 256; ++b)
        m_fold[static_cast<std::size_t>(b)] =
            static_cast<unsigned char>(!caseSensitive && b >= 'A' && b <= 'Z' ? b + 32 : b);
    if (m_pattern.empty() || !m_asciiPattern) return;
    // m_startsMatch marks the bytes that can begin a match, which is every byte that folds to the
    // pattern's first.
    for (int b = 0; b < 256; ++b)
        m_startsMatch[static_cast<std::size_t>(b)] =
            m_fold[static_cast<std::size_t>(b)] == static_cast<unsigned char>(m_pattern[0]);
    if (caseSensitive || m_pattern.size() < 2) return;
    // Collects up to four bytes that fold to `folded` and pads the rest with the first one found.
    // For 'a' this gives 'A', 'a', 'A', 'A'. More than four, or none, turns the pair scan off.
    auto variants = [&](unsigned char folded, std::array<unsigned char, 4>& out) {
        std::size_t n = 0;
        for (int b = 0; b < 256; ++b)
            if (m_fold[static_cast<std::size_t>(b)] == folded) {
                if (n == out.size()) return false;
                out[n++] = static_cast<unsigned char>(b);
            }
        for (std::size_t i = n; i < out.size(); ++i)
            out[i] = out[0];
        return n > 0;
    };
    m_pairScan = variants(static_cast<unsigned char>(m_pattern[0]), m_firstBytes) &&
                 variants(static_cast<unsigned char>(m_pattern[1]), m_secondBytes);
}

// A UTF-8 finder folds with appendFolded, and any other finder folds with foldedText. Both the
// pattern and the values go through here.
std::string SubstringFinder::fold(std::string_view value) const {
    if (!m_utf8) return foldedText(value, m_caseSensitive, m_ignoreAccents);
    std::string out;
    appendFolded(value, m_caseSensitive, out, m_ignoreAccents);
    return out;
}

// The caller must make sure m_pattern.size() bytes are readable at `at`. Each byte is folded and
// then compared with the already-folded pattern.
bool SubstringFinder::matchesAt(const unsigned char* at) const {
    const auto* p = reinterpret_cast<const unsigned char*>(m_pattern.data());
    for (std::size_t k = 0; k < m_pattern.size(); ++k)
        if (m_fold[at[k]] != p[k]) return false;
    return true;
}

// ASCII text against an ASCII pattern: folding is the ASCII one, byte by byte, in place.
std::size_t SubstringFinder::firstInAscii(std::string_view value) const {
    const std::size_t m = m_pattern.size();
    if (value.size() < m) return std::string_view::npos;
    // Folding is the identity when the search is case-sensitive, so a plain find is enough.
    if (m_caseSensitive) return value.find(m_pattern);
    const auto* v = reinterpret_cast<const unsigned char*>(value.data());
    const std::size_t n = value.size();
    const std::size_t last = n - m;
    std::size_t i = 0;
#if defined(__SSE2__)
    if (m_pairScan) {
        // Candidates are positions whose byte and the next fold to the pattern's first two.
        auto any = [](__m128i x, const std::array<unsigned char, 4>& bytes) {
            __m128i hit = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(bytes[0])));
            for (std::size_t k = 1; k < bytes.size(); ++k)
                hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(bytes[k]))));
            return hit;
        };
        // The loop loads 16 bytes at i and 16 at i + 1, so it needs i + 17 <= n. Bit k of the mask
        // says that v[i + k] can be the first byte and v[i + k + 1] the second.
        for (; i + 17 <= n; i += 16) {
            const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
            const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i + 1));
            auto mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(any(first, m_firstBytes), any(second, m_secondBytes))));
            while (mask != 0) {
                const std::size_t pos = i + static_cast<std::size_t>(std::countr_zero(mask));
                // Mask bits come in rising order, so once one candidate cannot fit, no later one
                // can.
                if (pos > last) return std::string_view::npos; // later candidates run past the end as well
                if (matchesAt(v + pos)) return pos;
                mask &= mask - 1;
            }
        }
    }
#endif
    // Finishes what the vector loop left. Without SSE2 or a pair scan, this loop covers the whole
    // value.
    for (; i <= last; ++i)
        if (m_startsMatch[v[i]] && matchesAt(v + i)) return i;
    return std::string_view::npos;
}

// Expects text folded as the pattern was. An empty pattern is never found.
std::size_t SubstringFinder::firstIn(std::string_view folded) const {
    if (m_pattern.empty()) return std::string_view::npos;
    return folded.find(m_pattern);
}

// A side at the very start or end of the text counts as free. The match stands alone only when
// neither neighbour is a word character.
bool SubstringFinder::standsAlone(std::string_view folded, std::size_t at) const {
    const std::size_t end = at + m_pattern.size();
    const bool before = at > 0 && text::isWordCharacter(characterBefore(folded, at));
    const bool after = end < folded.size() && text::isWordCharacter(characterAt(folded, end));
    return !before && !after;
}

bool SubstringFinder::foundInFolded(std::string_view folded) const {
    const std::size_t at = firstIn(folded);
    if (at == std::string_view::npos) return false;
    return !m_wholeWord || standsAlone(folded, at);
}

bool SubstringFinder::found(std::string_view value) const {
    // An empty pattern finds nothing, so a search on empty text matches no value.
    if (m_pattern.empty()) return false;
    if (isAscii(value)) {
        // Folding keeps ASCII text ASCII, so a pattern outside ASCII cannot be in it.
        if (!m_asciiPattern) return false;
        const std::size_t at = firstInAscii(value);
        if (at == std::string_view::npos) return false;
        return !m_wholeWord || standsAlone(value, at);
    }
    return foundInFolded(fold(value));
}

// ASCII folding keeps lengths, so a length that differs rules out equality before any byte is
// compared.
bool SubstringFinder::equals(std::string_view value) const {
    if (isAscii(value) && m_asciiPattern) {
        if (value.size() != m_pattern.size()) return false;
        return matchesAt(reinterpret_cast<const unsigned char*>(value.data()));
    }
    return fold(value) == m_pattern;
}

bool SubstringFinder::startsWith(std::string_view value) const {
    if (isAscii(value) && m_asciiPattern)
        return value.size() >= m_pattern.size() && matchesAt(reinterpret_cast<const unsigned char*>(value.data()));
    return fold(value).starts_with(m_pattern);
}

bool SubstringFinder::endsWith(std::string_view value) const {
    if (isAscii(value) && m_asciiPattern)
        return value.size() >= m_pattern.size() &&
               matchesAt(reinterpret_cast<const unsigned char*>(value.data() + value.size() - m_pattern.size()));
    return fold(value).ends_with(m_pattern);
}

// ---- the message search in parts ------------------------------------------------------------

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUILLORY_WIDE_SCREEN 1
namespace {

// MessageSearch::screen's walk over a grid, 32 bytes at a time where the processor has AVX2:
// calls `event` at each byte outside ASCII and at each byte that folds to the pattern's first
// (bytes[0] or [1]) followed by one that folds to its second ([2] or [3], any with
// `anySecond`) or by a TAB. Returns where it stopped, at least 33 bytes from the end.
template <class Event>
__attribute__((target("avx2"))) std::size_t screenWide(const unsigned char* p, std::size_t n,
                                                       const std::array<unsigned char, 4>& bytes, bool anySecond,
                                                       Event& event) {
    const __m256i first1 = _mm256_set1_epi8(static_cast<char>(bytes[0]));
    const __m256i first2 = _mm256_set1_epi8(static_cast<char>(bytes[1]));
    const __m256i second1 = _mm256_set1_epi8(static_cast<char>(bytes[2]));
    const __m256i second2 = _mm256_set1_epi8(static_cast<char>(bytes[3]));
    const __m256i tab = _mm256_set1_epi8('\t');
    const __m256i all = _mm256_set1_epi8(static_cast<char>(0xFF));
    std::size_t i = 0;
    // The second load starts one byte later, so the loop needs i + 33 <= n.
    for (; i + 33 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
        const __m256i isFirst = _mm256_or_si256(_mm256_cmpeq_epi8(x, first1), _mm256_cmpeq_epi8(x, first2));
        const __m256i isSecond =
            anySecond ? all
                      : _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(y, second1), _mm256_cmpeq_epi8(y, second2)),
                                        _mm256_cmpeq_epi8(y, tab));
        // movemask of x adds a bit for every byte with its top bit set, so each byte outside ASCII
        // reaches `event`.
        auto events = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(isFirst, isSecond))) |
                      static_cast<std::uint32_t>(_mm256_movemask_epi8(x));
        for (; events != 0; events &= events - 1)
            event(i + static_cast<std::size_t>(std::countr_zero(events)));
    }
    // The SSE loop and the byte-by-byte loop in screen go on from here.
    return i;
}

} // namespace
#endif

// Converts the cell from the code page to UTF-8 and folds it, ready for the folded literals.
bool MessageSearch::foldCell(std::string_view cell, std::string& out) const {
    out.clear();
    const std::string utf8 = text::CodePage::current().toUtf8(cell);
    // A cell that begins with a mark joins the text before it: the whole message decides.
    if (!startsCleanly(utf8)) return false;
    appendFolded(utf8, m_finder.caseSensitive(), out, m_finder.ignoreAccents());
    return true;
}

// Sets up the search for the mailing whose cache is given. m_mailing records that mailing, so
// found prepares again only when the mailing changes.
void MessageSearch::prepare(const log::TmessageRec& cache) {
    m_mailing = cache.mailingOffset;
    m_literals.clear();
    m_columns.clear();
    m_wholeOnly = false;
    const std::string& pattern = m_finder.folded();
    const std::size_t m = pattern.size();
    // Enough of a literal on either side of the cells that an occurrence touching a cell and
    // the character before or after it lie within what is kept.
    m_context = m + 8;
    m_endsStart.fill(false);
    // Every byte of the pattern except the last is marked. A text that ends in one of them may end
    // with a proper beginning of the pattern. For "abc", that means 'a' and 'b'.
    for (std::size_t k = 0; k + 1 < m; ++k)
        m_endsStart[static_cast<unsigned char>(pattern[k])] = true;
    m_usedColumn.clear();
    // Fallbacks and sections make a message more than literal parts with cells between: each
    // is judged whole.
    if (!cache.compiled.plain()) {
        m_wholeOnly = true;
        return;
    }
    // Each literal is stored folded, together with its first occurrence of the pattern and whether
    // its end could begin one.
    auto add = [&](std::string_view literal) {
        Literal l;
        const std::string utf8 = isAscii(literal) ? std::string(literal) : text::CodePage::current().toUtf8(literal);
        if (!startsCleanly(utf8)) m_wholeOnly = true;
        appendFolded(utf8, m_finder.caseSensitive(), l.folded, m_finder.ignoreAccents());
        const std::string_view f = l.folded;
        l.first = m_finder.firstIn(f);
        l.tailStartsPattern = endsWithPatternStart(f, false);
        m_literals.push_back(std::move(l));
    };
    const merge::CompiledTemplate& compiled = cache.compiled;
    // Each piece is a literal followed by a cell token, and the tail comes last, so m_literals
    // always has one entry more than m_columns.
    for (const merge::CompiledTemplate::Piece& piece : compiled.pieces()) {
        add(compiled.literalOf(piece));
        m_columns.push_back(piece.column);
        if (m_usedColumn.size() <= piece.column) m_usedColumn.resize(piece.column + 1, 0);
        m_usedColumn[piece.column] = 1;
    }
    add(compiled.tail());
    for (std::size_t i = 0; i < m_literals.size(); ++i) {
        Literal& l = m_literals[i];
        if (l.first == std::string::npos) continue;
        // Inside the literal, or at the message's very start or end, the neighbours are known.
        const bool beforeKnown = l.first > 0 || i == 0;
        const bool afterKnown = l.first + m < l.folded.size() || i + 1 == m_literals.size();
        if (!m_finder.wholeWord())
            l.verdict = 1;
        else if (beforeKnown && afterKnown)
            l.verdict = m_finder.standsAlone(l.folded, l.first) ? 1 : 0;
    }
    planGroups();
}

// Keeps the last m_context bytes of a literal, moving forward past UTF-8 continuation bytes
// (10xxxxxx) so that the slice begins at a character.
std::size_t MessageSearch::leftFrom(std::string_view lf) const {
    std::size_t from = lf.size() > m_context ? lf.size() - m_context : 0;
    while (from > 0 && from < lf.size() && (static_cast<unsigned char>(lf[from]) & 0xC0) == 0x80)
        ++from;
    return from;
}

// Keeps the first m_context bytes, moving back so that the slice does not end partway through a
// UTF-8 character.
std::size_t MessageSearch::rightTo(std::string_view rf) const {
    std::size_t to = std::min(rf.size(), m_context);
    while (to < rf.size() && to > 0 && (static_cast<unsigned char>(rf[to]) & 0xC0) == 0x80)
        --to;
    return to;
}

// Splits the tokens into groups that one occurrence could span, and records the verdict that holds
// once no group has found anything.
void MessageSearch::planGroups() {
    m_groups.clear();
    m_lastVerdict = 0;
    m_screenable = false;
    if (m_wholeOnly) return;
    m_screenable = true;
    // An occurrence inside the first literal comes before every cell, so it is the earliest in any
    // line's message and its verdict holds for all lines.
    if (m_literals.front().first != std::string::npos) {
        m_lastVerdict = m_literals.front().verdict;
        return;
    }
    const std::size_t tokens = m_columns.size();
    // What a group's verdict depends on besides the line: its literal text, its columns, and
    // whether it touches the message's start or end.
    std::unordered_set<std::string> seen;
    std::string key;
    // Each part carries its length, so "ab" + "c" and "a" + "bc" give different keys.
    auto addPart = [&](std::string_view part) {
        const auto size = static_cast<std::uint64_t>(part.size());
        key.append(reinterpret_cast<const char*>(&size), sizeof size);
        key.append(part);
    };
    for (std::size_t a = 0; a < tokens;) {
        Group g;
        g.first = a;
        std::size_t b = a;
        // A literal shorter than m_context joins its two cells into one group, since an occurrence
        // could reach from one across it into the other.
        while (b + 1 < tokens && m_literals[b + 1].folded.size() < m_context)
            ++b;
        g.last = b;
        const Literal& left = m_literals[a];
        const Literal& right = m_literals[b + 1];
        // The left literal holds no occurrence of its own: the search would have ended before it.
        g.always = left.tailStartsPattern;
        for (std::size_t t = a + 1; t <= b; ++t) {
            const Literal& inner = m_literals[t];
            g.always = g.always || inner.tailStartsPattern || inner.first != std::string::npos;
        }
        key.clear();
        const std::size_t from = leftFrom(left.folded);
        const std::size_t to = rightTo(right.folded);
        // 'S' and 'E' mark a group that reaches the message's start or end, where judgeGroup knows
        // the neighbours.
        key += a == 0 && from == 0 ? 'S' : '-';
        key += b + 1 == tokens && to == right.folded.size() ? 'E' : '-';
        addPart(std::string_view(left.folded).substr(from));
        for (std::size_t t = a; t <= b; ++t) {
            if (t > a) addPart(m_literals[t].folded);
            const auto column = static_cast<std::uint64_t>(m_columns[t]);
            key.append(reinterpret_cast<const char*>(&column), sizeof column);
        }
        addPart(std::string_view(right.folded).substr(0, to));
        if (seen.insert(key).second) {
            m_groups.push_back(g);
            // A group that must be looked at on every line leaves no line for the screen to pass
            // over.
            m_screenable = m_screenable && !g.always;
        }
        // An occurrence inside the right literal ends the plan. Nothing after it can come first,
        // and its verdict is the one taken when the groups before it find nothing.
        if (right.first != std::string::npos) {
            m_lastVerdict = right.verdict;
            return;
        }
        // The next group starts at the token after this group's right literal.
        a = b + 1;
    }
}

namespace {

// Lowercases A to Z and leaves every other byte as it is, matching the case fold that
// SubstringFinder applies to ASCII.
constexpr std::array<unsigned char, 256> asciiLowerTable() {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return table;
}
constexpr std::array<unsigned char, 256> asciiLower = asciiLowerTable();

} // namespace

// Classifies a column's cell once per line. State 1 is ASCII and is returned raw. State 2 is
// returned as its folded UTF-8 copy. A cell that cannot be folded on its own sets m_unclear.
std::string_view MessageSearch::cellValue(std::size_t token) {
    const std::size_t column = m_columns[token];
    if (column >= m_cells.size()) return {};
    std::int8_t& st = m_cellState[column];
    if (st == 0) {
        if (isAscii(m_cells[column]))
            st = 1;
        else if (foldCell(m_cells[column], m_foldedCells[column]))
            st = 2;
        else
            m_unclear = true;
    }
    return st == 2 ? std::string_view(m_foldedCells[column]) : m_cells[column];
}

// Gives 1 when the cell holds the pattern or ends with a beginning of it, 0 when it does neither,
// and -1 when the cell is unclear. The answer is cached per column for the line.
int MessageSearch::cellMayStart(std::size_t token) {
    const std::size_t column = m_columns[token];
    if (column >= m_cells.size()) return 0;
    std::int8_t& starts = m_cellStarts[column];
    if (starts < 0) {
        const std::string_view v = cellValue(token);
        if (m_unclear) return -1;
        const bool ascii = m_cellState[column] == 1;
        const std::size_t at = ascii ? m_finder.firstInAsciiText(v) : m_finder.firstIn(v);
        starts = at != std::string_view::npos || endsWithPatternStart(v, ascii) ? 1 : 0;
    }
    return starts;
}

// For example, with pattern "abc" and value "xxab", the last byte 'b' is marked. At k = 2,
// pattern[1] is 'b', and the byte before it, 'a', matches pattern[0], so the answer is true. ASCII
// values are folded here, and other values arrive already folded.
bool MessageSearch::endsWithPatternStart(std::string_view value, bool ascii) const {
    const std::string& pattern = m_finder.folded();
    if (value.empty() || pattern.size() < 2) return false;
    auto fold = [&](char c) {
        const auto b = static_cast<unsigned char>(c);
        return ascii ? m_finder.foldAscii(b) : b;
    };
    const unsigned char last = fold(value.back());
    if (!m_endsStart[last]) return false;
    for (std::size_t k = std::min(pattern.size() - 1, value.size()); k >= 1; --k) {
        if (static_cast<unsigned char>(pattern[k - 1]) != last) continue;
        const std::size_t from = value.size() - k;
        std::size_t i = 0;
        while (i + 1 < k && fold(value[from + i]) == static_cast<unsigned char>(pattern[i]))
            ++i;
        if (i + 1 == k) return true;
    }
    return false;
}

// Marks the lines whose message must be judged. An unmarked line takes m_lastVerdict without its
// message being read.
void MessageSearch::screen(const log::TmessageRec& cache) {
    const std::vector<std::size_t>& starts = cache.lineStarts;
    m_mustJudge.assign(cache.lineCount(), 0);
    if (m_mustJudge.empty()) return;
    const std::string& pattern = m_finder.folded();
    const std::size_t m = pattern.size();
    const auto* p = reinterpret_cast<const unsigned char*>(cache.gridText.data());
    const std::size_t n = cache.gridText.size();
    auto fold = [&](std::size_t at) { return m_finder.foldAscii(p[at]); };
    // The walk goes forward through the lines: `line` holds the position last looked at.
    std::size_t line = 0;
    // Events arrive in rising order, so the line index only moves forward. starts[line + 1] is
    // taken as the current line's end.
    auto reach = [&](std::size_t at) {
        while (line + 2 < starts.size() && starts[line + 1] <= at)
            ++line;
    };
    // Marks the line when the cell around `at` is one the template puts in.
    auto markIfUsed = [&](std::size_t at) {
        // The cell's column is the number of TABs between the line's start and `at`.
        std::size_t column = 0;
        for (std::size_t i = starts[line]; i < at; ++i)
            column += p[i] == '\t' ? 1 : 0;
        if (column < m_usedColumn.size() && m_usedColumn[column]) m_mustJudge[line] = 1;
    };
    // An occurrence could start at `at`: the pattern follows whole inside the cell, or as far
    // as the cell's end (a TAB or the line's end), which then ends with a beginning of it.
    auto startsHere = [&](std::size_t at) {
        const std::size_t lineEnd = starts[line + 1];
        std::size_t k = 0;
        while (k < m && at + k < lineEnd && p[at + k] != '\t' && fold(at + k) == static_cast<unsigned char>(pattern[k]))
            ++k;
        if (k == m || (k > 0 && (at + k == lineEnd || p[at + k] == '\t'))) markIfUsed(at);
    };
    auto event = [&](std::size_t at) {
        reach(at);
        if (m_mustJudge[line]) return;
        // A byte outside ASCII folds in ways the byte tests cannot follow, so the whole line is
        // judged.
        if (p[at] >= 0x80)
            m_mustJudge[line] = 1; // outside ASCII: each cell is folded on its own
        else
            startsHere(at);
    };
    // Where an occurrence can start: a byte that folds to the pattern's first, followed by one
    // that folds to its second or by a TAB. Byte by byte near the end, sixteen at a time before.
    const auto first = static_cast<unsigned char>(pattern[0]);
    // With a one-byte pattern, the second byte is never tested.
    const auto second = static_cast<unsigned char>(m > 1 ? pattern[1] : 0);
    auto candidate = [&](std::size_t at) {
        // The same test the vector loops apply, used for the bytes they leave over.
        if (p[at] >= 0x80) return true;
        if (fold(at) != first) return false;
        if (m == 1 || at + 1 >= n) return true;
        return p[at + 1] == '\t' || fold(at + 1) == second;
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    // The bytes that fold to the first and second: a letter's two cases, or the byte alone.
    auto other = [&](unsigned char folded) {
        unsigned char out = folded;
        for (int c = 0; c < 0x80; ++c)
            if (c != folded && m_finder.foldAscii(static_cast<unsigned char>(c)) == folded)
                out = static_cast<unsigned char>(c);
        return out;
    };
    // A pattern that begins outside ASCII skips the vector loops, and the byte loop below covers
    // everything.
    if (first < 0x80) {
        const std::array<unsigned char, 4> bytes = {first, other(first), second, other(second)};
#if defined(QUILLORY_WIDE_SCREEN)
        // AVX2 goes first where the processor has it. The SSE loop goes on from where it stopped,
        // and the byte loop finishes.
        if (m_wide && __builtin_cpu_supports("avx2")) i = screenWide(p, n, bytes, m == 1, event);
#endif
        const __m128i first1 = _mm_set1_epi8(static_cast<char>(bytes[0]));
        const __m128i first2 = _mm_set1_epi8(static_cast<char>(bytes[1]));
        const __m128i second1 = _mm_set1_epi8(static_cast<char>(bytes[2]));
        const __m128i second2 = _mm_set1_epi8(static_cast<char>(bytes[3]));
        const __m128i tab = _mm_set1_epi8('\t');
        // With a one-byte pattern, any byte can follow, so the second-byte test is all ones.
        const __m128i anySecond = _mm_set1_epi8(static_cast<char>(0xFF));
        for (; i + 17 <= n; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
            const __m128i isFirst = _mm_or_si128(_mm_cmpeq_epi8(x, first1), _mm_cmpeq_epi8(x, first2));
            const __m128i isSecond =
                m == 1 ? anySecond
                       : _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(y, second1), _mm_cmpeq_epi8(y, second2)),
                                      _mm_cmpeq_epi8(y, tab));
            auto events =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(isFirst, isSecond)) | _mm_movemask_epi8(x));
            for (; events != 0; events &= events - 1)
                event(i + static_cast<std::size_t>(std::countr_zero(events)));
        }
    }
#endif
    for (; i < n; ++i)
        if (candidate(i)) event(i);
    // A last cell that ends with a beginning of the pattern, whatever begins the next line.
    for (line = 0; line + 1 < starts.size(); ++line) {
        const std::size_t lineEnd = starts[line + 1];
        if (m_mustJudge[line] || m < 2 || lineEnd == starts[line] || !m_endsStart[fold(lineEnd - 1)]) continue;
        for (std::size_t k = 1; k < m && k <= lineEnd - starts[line] && !m_mustJudge[line]; ++k)
            if (fold(lineEnd - k) == first) startsHere(lineEnd - k);
    }
}

// Builds the stretch: the left literal's tail, then the cells with the literals between them, then
// the right literal's head. It gives 2 when the stretch holds no occurrence, 1 or 0 for a match
// that does or does not stand alone, and -1 when the answer is unclear.
int MessageSearch::judgeGroup(const Group& group) {
    const std::size_t a = group.first;
    const std::size_t b = group.last;
    const Literal& left = m_literals[a];
    const Literal& right = m_literals[b + 1];
    const std::string& pattern = m_finder.folded();
    const std::size_t m = pattern.size();
    const std::size_t tokens = m_columns.size();
    m_stretch.clear();
    const std::string_view lf = left.folded;
    const std::size_t from = leftFrom(lf);
    const bool atStart = a == 0 && from == 0;
    m_stretch.append(lf.substr(from));
    for (std::size_t t = a; t <= b; ++t) {
        if (t > a) m_stretch.append(m_literals[t].folded);
        const std::string_view v = cellValue(t);
        const std::size_t column = m_columns[t];
        // When the search is not case-sensitive, an ASCII cell is lowercased into the stretch. A
        // folded cell and a case-sensitive ASCII cell are appended as they are.
        if (column < m_cells.size() && m_cellState[column] == 1 && !m_finder.caseSensitive()) {
            // ASCII folds letter by letter.
            const std::size_t at = m_stretch.size();
            m_stretch.resize(at + v.size());
            for (std::size_t i = 0; i < v.size(); ++i)
                m_stretch[at + i] = static_cast<char>(asciiLower[static_cast<unsigned char>(v[i])]);
        } else {
            m_stretch.append(v);
        }
    }
    // A cell that could not be folded alone leaves the group unclear, so the whole message has to
    // be rendered.
    if (m_unclear) return -1;
    const std::size_t rightStart = m_stretch.size();
    const std::string_view rf = right.folded;
    const std::size_t to = rightTo(rf);
    const bool atEnd = b + 1 == tokens && to == rf.size();
    m_stretch.append(rf.substr(0, to));
    // An occurrence wholly inside the right literal is that literal's own, judged after the group.
    const std::size_t at = m_finder.firstIn(m_stretch);
    // An occurrence that starts in the right literal is that literal's own, so it is left to the
    // next group or to m_lastVerdict.
    if (at == std::string::npos || at >= rightStart) return 2;
    if (!m_finder.wholeWord()) return 1;
    // An occurrence at a cut edge of the stretch has a neighbour outside it, so whether it stands
    // alone cannot be told here.
    if ((at == 0 && !atStart) || (at + m == m_stretch.size() && !atEnd)) return -1;
    return m_finder.standsAlone(m_stretch, at) ? 1 : 0;
}

// Splits the line at TABs, so n TABs give n + 1 cells and an empty line gives one empty cell.
int MessageSearch::judge(std::string_view line) {
    m_cells.clear();
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        m_cells.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    // Cells outside ASCII are folded once per line, when first needed.
    if (m_foldedCells.size() < m_cells.size()) m_foldedCells.resize(m_cells.size());
    // Most lines are ASCII throughout: one look tells so for every cell.
    m_cellState.assign(m_cells.size(), isAscii(line) ? 1 : 0);
    m_cellStarts.assign(m_cells.size(), -1);
    m_unclear = false;
    // Groups come in message order. The first verdict other than 2 belongs to the earliest
    // occurrence, so it decides.
    for (const Group& g : m_groups) {
        bool look = g.always;
        // Each column's cell is searched once a line, however many tokens put it in.
        for (std::size_t t = g.first; t <= g.last && !look; ++t) {
            const int starts = cellMayStart(t);
            if (starts < 0) return -1;
            look = starts == 1;
        }
        if (!look) continue;
        const int verdict = judgeGroup(g);
        if (verdict != 2) return verdict;
    }
    // No group found an occurrence, so the verdict planGroups recorded holds.
    return m_lastVerdict;
}

// Tries three ways in turn: a line the screen settled, a judgment of the line's cells, and finally
// the whole rendered message. m_screened and m_regenerated count the first and the last of these.
bool MessageSearch::found(log::TlogReader& reader, std::uint64_t mailingOffset, std::int32_t lineIndex) {
    if (m_finder.folded().empty()) return false;
    // A line of the mailing looked over last that the look settled: nothing more to read.
    auto settled = [&] {
        // The cached verdict applies only to the mailing last prepared, to a screened plan, and to
        // a line within range that the screen left unmarked.
        return m_screenable && m_lastVerdict >= 0 && static_cast<std::int64_t>(mailingOffset) == m_mailing &&
               lineIndex >= 0 && static_cast<std::size_t>(lineIndex) < m_mustJudge.size() &&
               !m_mustJudge[static_cast<std::size_t>(lineIndex)];
    };
    if (settled()) {
        ++m_screened;
        return m_lastVerdict == 1;
    }
    reader.loadMessageCache(mailingOffset);
    const log::TmessageRec& cache = reader.messageCache();
    // Prepares only for a new mailing. m_mustJudge is cleared first, so settled fails unless the
    // screen runs.
    if (cache.mailingOffset != m_mailing) {
        prepare(cache);
        m_mustJudge.clear();
        if (m_screenable) screen(cache);
        if (settled()) {
            ++m_screened;
            return m_lastVerdict == 1;
        }
    }
    // A line that is out of range, or a mailing judged only as a whole, goes straight to
    // rendering.
    if (!m_wholeOnly && lineIndex >= 0 && static_cast<std::size_t>(lineIndex) < cache.lineCount()) {
        const int verdict = judge(cache.line(static_cast<std::size_t>(lineIndex)));
        // A negative verdict means unclear, which falls through to rendering.
        if (verdict >= 0) return verdict == 1;
    }
    ++m_regenerated;
    // Rendering builds the line's whole message, which the finder then searches like any text.
    reader.renderMessage(mailingOffset, lineIndex, m_message);
    return m_finder.found(m_message);
}

std::optional<SearchMarks> searchMarks(const LogTree& tree, log::TlogReader& reader,
                                       const std::vector<TsearchCriterion>& criteria, bool any,
                                       const SearchProgress& progress) {
    // With any (match one criterion), marks start at 0 and a pass sets them to 1. With all, marks
    // start at 1 and a failure sets them to 0.
    const std::uint8_t decisive = any ? 1 : 0;
    std::vector<std::uint8_t> topMarks(tree.tops().size(), any ? 0 : 1);
    std::vector<std::uint8_t> leafMarks(tree.leaves().size(), any ? 0 : 1);
    // Each criterion visits every top and every leaf once, which is the total reported for
    // progress.
    const std::size_t total = criteria.size() * (topMarks.size() + leafMarks.size());
    std::size_t done = 0;
    std::size_t nextReport = 0;
    auto goOn = [&] {
        // Progress is reported about every 4096 nodes. A report that returns false cancels the
        // search, and nothing is marked.
        if (!progress || done < nextReport) return true;
        nextReport = done + 4096;
        return progress(done, total);
    };

    for (const TsearchCriterion& c : criteria) {
        CriterionTester tester(c, tree, reader);
        const auto kind = static_cast<NodeKind>(c.nodeKind);
        for (std::size_t t = 0; t < topMarks.size(); ++t) {
            if (!goOn()) return std::nullopt;
            const TlogNodeRec& top = tree.tops()[t];
            // A mark once decided stays; testing it again could only cost time.
            if (topMarks[t] != decisive && top.kind == kind && tester.test(top) == (decisive == 1))
                topMarks[t] = decisive;
            ++done;
            for (const std::uint32_t leaf : tree.childrenOf(t)) {
                if (!goOn()) return std::nullopt;
                ++done;
                std::uint8_t& mark = leafMarks[leaf];
                // A top that is already decided passes its mark to its leaves. Under all, a top
                // that failed fails its leaves; under any, a top that matched marks them.
                if (topMarks[t] == decisive)
                    mark = decisive;
                else if (mark != decisive && tree.leaves()[leaf].kind == kind &&
                         tester.test(tree.leaves()[leaf]) == (decisive == 1))
                    mark = decisive;
            }
        }
    }
    // Under any, a top with a matching leaf is marked as well, so that the matching leaf can be
    // reached.
    if (any)
        for (std::size_t t = 0; t < topMarks.size(); ++t)
            for (const std::uint32_t leaf : tree.childrenOf(t))
                if (leafMarks[leaf] == 1) {
                    topMarks[t] = 1;
                    break;
                }
    // A last report, at the full total, can still cancel the search.
    if (progress && !progress(total, total)) return std::nullopt;
    return SearchMarks{std::move(topMarks), std::move(leafMarks)};
}

bool markSearchResult(LogTree& tree, log::TlogReader& reader, const std::vector<TsearchCriterion>& criteria, bool any,
                      const SearchProgress& progress) {
    const std::optional<SearchMarks> marks = searchMarks(tree, reader, criteria, any, progress);
    // A cancelled search leaves the tree's marks as they were.
    if (!marks) return false;
    tree.setSearchMarks(marks->tops, marks->leaves);
    return true;
}

} // namespace quillory::browser
