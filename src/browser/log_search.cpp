#include "browser/log_search.h"

#include "text/code_page.h"
#include "text/path_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillory::browser {

namespace {

bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool sameBytes(std::string_view a, std::string_view b, bool caseSensitive) {
    if (a.size() != b.size()) return false;
    if (caseSensitive) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (text::asciiUpper(a[i]) != text::asciiUpper(b[i])) return false;
    return true;
}

bool startsWith(std::string_view value, std::string_view prefix, bool caseSensitive) {
    return value.size() >= prefix.size() && sameBytes(value.substr(0, prefix.size()), prefix, caseSensitive);
}

bool endsWith(std::string_view value, std::string_view suffix, bool caseSensitive) {
    return value.size() >= suffix.size() &&
           sameBytes(value.substr(value.size() - suffix.size()), suffix, caseSensitive);
}

int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

std::optional<double> parseDateField(const std::string& text, double now) {
    if (text == "0") return std::floor(now);
    // YYYY-MM-DD, nothing else: the field never holds a time of day.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int y = 0, m = 0, d = 0;
    auto number = [&](std::size_t at, std::size_t n, int& out) {
        const char* first = text.data() + at;
        const auto [ptr, ec] = std::from_chars(first, first + n, out);
        return ec == std::errc() && ptr == first + n;
    };
    if (!number(0, 4, y) || !number(5, 2, m) || !number(8, 2, d)) return std::nullopt;
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return std::nullopt;
    return log::dateTimeFromCivil(y, m, d);
}

// Tests one criterion on nodes. Values that belong to a whole mailing are judged once per
// mailing, so a search over a million recipients reads each mailing's blocks once; a file held
// exclusively cannot change in between.
class CriterionTester {
public:
    CriterionTester(const TsearchCriterion& c, const LogTree& tree, log::TlogReader& reader)
        : m_c(c), m_tree(tree), m_reader(reader),
          m_finder(c.text, c.caseSensitive, c.comparison == comparison::containsWholeWord),
          m_byMailing(tree.mailingCount(), -1) {}

    bool test(const TlogNodeRec& node) {
        const auto topic = static_cast<Topic>(m_c.topic);
        if (topic == Topic::Message) {
            m_reader.renderMessage(m_tree.mailingOffset(node), node.lineIndex, m_buffer);
            return textHolds(m_buffer);
        }
        if (topic == Topic::Recipient) {
            if (node.hasAddress) return textHolds(node.address());
            return textHolds(m_reader.recipientAddress(m_tree.mailingOffset(node), node.lineOffset));
        }
        std::int8_t& known = m_byMailing[static_cast<std::size_t>(node.mailingNumber - 1)];
        if (known < 0) known = mailingHolds(node.mailingNumber) ? 1 : 0;
        return known == 1;
    }

private:
    bool mailingHolds(std::int32_t number) {
        const std::uint64_t at = m_tree.mailing(number).offset;
        switch (static_cast<Topic>(m_c.topic)) {
        case Topic::Date: {
            const double day = log::dayOf(m_tree.mailing(number).started);
            switch (m_c.comparison) {
            case comparison::onOrAfter:
                return day >= m_c.date;
            case comparison::onOrBefore:
                return day <= m_c.date;
            case comparison::dateIs:
                return day == m_c.date;
            default:
                return false;
            }
        }
        case Topic::Attachments:
            if (m_c.comparison == comparison::startsWith || m_c.comparison == comparison::endsWith) {
                // Each name on its own: a joined list would start with the first name only.
                for (const std::string& path : m_reader.readAttachmentPaths(at)) {
                    const std::string name = text::fileName(path);
                    if (m_c.comparison == comparison::startsWith ? startsWith(name, m_c.text, m_c.caseSensitive)
                                                                 : endsWith(name, m_c.text, m_c.caseSensitive))
                        return true;
                }
                return false;
            }
            return textHolds(m_reader.readAttachmentNames(at));
        case Topic::From:
            return textHolds(m_reader.readSenderName(at));
        case Topic::FromAddress:
            return textHolds(m_reader.readSenderAddress(at));
        case Topic::Subject:
            return textHolds(m_reader.readSubject(at, true));
        case Topic::Template:
            return textHolds(m_reader.readTemplateAt(at));
        case Topic::Message:
        case Topic::Recipient:
            break;
        }
        return false;
    }

    bool textHolds(std::string_view value) const {
        switch (m_c.comparison) {
        case comparison::contains:
        case comparison::containsWholeWord:
            return m_finder.found(value);
        case comparison::doesNotContain:
            return !m_finder.found(value);
        case comparison::is:
            return sameBytes(value, m_c.text, m_c.caseSensitive);
        case comparison::isNot:
            return !sameBytes(value, m_c.text, m_c.caseSensitive);
        case comparison::startsWith:
            return startsWith(value, m_c.text, m_c.caseSensitive);
        case comparison::endsWith:
            return endsWith(value, m_c.text, m_c.caseSensitive);
        default:
            return false;
        }
    }

    const TsearchCriterion& m_c;
    const LogTree& m_tree;
    log::TlogReader& m_reader;
    SubstringFinder m_finder;
    std::vector<std::int8_t> m_byMailing; // -1 not judged yet, else the outcome
    std::string m_buffer;
};

} // namespace

double rangeStartDay(int position, double now) {
    const double today = std::floor(now);
    static constexpr int dayCounts[] = {1, 2, 3, 4, 7, 14};
    static constexpr int monthCounts[] = {1, 2, 3, 6, 12};
    const int entry = position - firstRangeEntry;
    if (entry >= 0 && entry < 6) return today - dayCounts[entry];
    if (entry < 6 || entry >= 11) return today;
    const log::CivilDate c = log::civilDateOf(today);
    int months = c.year * 12 + (c.month - 1) - monthCounts[entry - 6];
    const int year = months / 12;
    const int month = months % 12 + 1;
    return log::dateTimeFromCivil(year, month, std::min(c.day, daysInMonth(year, month)));
}

std::string dateFieldText(double day) {
    return log::isoDateText(day);
}

CriteriaOutcome criteriaFromRows(std::span<const CriterionRow> rows, bool caseSensitive, ViewMode view, double now) {
    CriteriaOutcome out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const CriterionRow& row = rows[i];
        if (!row.checked) continue;
        const std::string n = std::to_string(i + 1);
        auto stop = [&](const std::string& message) {
            out.criteria.clear();
            out.message = message;
            return out;
        };
        if (row.topic < 0 || row.topic >= static_cast<int>(topicCaptions.size()))
            return stop("select a search topic for item " + n);
        const auto topic = static_cast<Topic>(row.topic);
        const bool isDate = topic == Topic::Date;
        const int offered =
            isDate ? static_cast<int>(dateComparisonCaptions.size()) : static_cast<int>(textComparisonCaptions.size());
        if (row.comparison < 0 || row.comparison >= offered) return stop("select a search critrion for item " + n);
        if (!isDate && row.text.empty()) return stop("enter search text for item " + n);
        if (isDate && row.dateText.empty()) return stop("enter a date for item " + n);

        TsearchCriterion c;
        c.topic = static_cast<std::uint8_t>(row.topic);
        c.text = row.text;
        c.caseSensitive = caseSensitive;
        if (isDate) {
            const std::optional<double> day = parseDateField(row.dateText, now);
            if (!day) return stop("enter a date as YYYY-MM-DD for item " + n);
            c.date = *day;
            c.comparison = row.comparison < firstRangeEntry ? static_cast<std::uint8_t>(7 + row.comparison)
                                                            : comparison::onOrAfter;
            c.nodeKind = static_cast<std::uint8_t>(NodeKind::Date);
        } else {
            c.comparison = static_cast<std::uint8_t>(row.comparison);
            const bool lineTopic = topic == Topic::Message || topic == Topic::Recipient;
            c.nodeKind = static_cast<std::uint8_t>(lineTopic || view != ViewMode::ByRecipient ? NodeKind::Recipient
                                                                                              : NodeKind::Mailing);
        }
        out.criteria.push_back(std::move(c));
    }
    if (out.criteria.empty()) out.message = "No valid search criteria";
    return out;
}

SubstringFinder::SubstringFinder(std::string_view pattern, bool caseSensitive, bool wholeWord)
    : m_caseSensitive(caseSensitive), m_wholeWord(wholeWord) {
    const text::CodePage& cp = text::CodePage::current();
    for (int b = 0; b < 256; ++b)
        m_fold[static_cast<std::size_t>(b)] =
            caseSensitive ? static_cast<unsigned char>(b) : cp.toLower(static_cast<unsigned char>(b));
    m_pattern.reserve(pattern.size());
    for (const char c : pattern)
        m_pattern.push_back(static_cast<char>(m_fold[static_cast<unsigned char>(c)]));
    if (m_pattern.empty()) return;
    for (int b = 0; b < 256; ++b)
        m_startsMatch[static_cast<std::size_t>(b)] =
            m_fold[static_cast<std::size_t>(b)] == static_cast<unsigned char>(m_pattern[0]);
    if (caseSensitive || m_pattern.size() < 2) return;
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

bool SubstringFinder::matchesAt(const unsigned char* at) const {
    const auto* p = reinterpret_cast<const unsigned char*>(m_pattern.data());
    for (std::size_t k = 0; k < m_pattern.size(); ++k)
        if (m_fold[at[k]] != p[k]) return false;
    return true;
}

bool SubstringFinder::found(std::string_view value) const {
    const std::size_t m = m_pattern.size();
    if (m == 0 || value.size() < m) return false;
    std::size_t at = std::string_view::npos;
    if (m_caseSensitive) {
        at = value.find(m_pattern);
    } else {
        const auto* v = reinterpret_cast<const unsigned char*>(value.data());
        const std::size_t n = value.size();
        const std::size_t last = n - m;
        std::size_t i = 0;
        bool done = false;
#if defined(__SSE2__)
        if (m_pairScan) {
            // Candidates are positions whose byte and the next fold to the pattern's first two.
            auto any = [](__m128i x, const std::array<unsigned char, 4>& bytes) {
                __m128i hit = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(bytes[0])));
                for (std::size_t k = 1; k < bytes.size(); ++k)
                    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(bytes[k]))));
                return hit;
            };
            for (; i + 17 <= n && !done; i += 16) {
                const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
                const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i + 1));
                auto mask = static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_and_si128(any(first, m_firstBytes), any(second, m_secondBytes))));
                while (mask != 0) {
                    const std::size_t pos = i + static_cast<std::size_t>(std::countr_zero(mask));
                    if (pos > last) {
                        done = true; // later candidates run past the end as well
                        break;
                    }
                    if (matchesAt(v + pos)) {
                        at = pos;
                        done = true;
                        break;
                    }
                    mask &= mask - 1;
                }
            }
        }
#endif
        for (; !done && i <= last; ++i)
            if (m_startsMatch[v[i]] && matchesAt(v + i)) {
                at = i;
                break;
            }
    }
    if (at == std::string_view::npos) return false;
    if (!m_wholeWord) return true;
    const bool letterBefore = at > 0 && isAsciiAlnum(static_cast<unsigned char>(value[at - 1]));
    const bool letterAfter = at + m < value.size() && isAsciiAlnum(static_cast<unsigned char>(value[at + m]));
    return !letterBefore && !letterAfter;
}

bool markSearchResult(LogTree& tree, log::TlogReader& reader, const std::vector<TsearchCriterion>& criteria, bool any,
                      const SearchProgress& progress) {
    const std::uint8_t decisive = any ? 1 : 0;
    std::vector<std::uint8_t> topMarks(tree.tops().size(), any ? 0 : 1);
    std::vector<std::uint8_t> leafMarks(tree.leaves().size(), any ? 0 : 1);
    const std::size_t total = criteria.size() * (topMarks.size() + leafMarks.size());
    std::size_t done = 0;
    std::size_t nextReport = 0;
    auto goOn = [&] {
        if (!progress || done < nextReport) return true;
        nextReport = done + 4096;
        return progress(done, total);
    };

    for (const TsearchCriterion& c : criteria) {
        CriterionTester tester(c, tree, reader);
        const auto kind = static_cast<NodeKind>(c.nodeKind);
        for (std::size_t t = 0; t < topMarks.size(); ++t) {
            if (!goOn()) return false;
            const TlogNodeRec& top = tree.tops()[t];
            // A mark once decided stays; testing it again could only cost time.
            if (topMarks[t] != decisive && top.kind == kind && tester.test(top) == (decisive == 1))
                topMarks[t] = decisive;
            ++done;
            for (const std::uint32_t leaf : tree.childrenOf(t)) {
                if (!goOn()) return false;
                ++done;
                std::uint8_t& mark = leafMarks[leaf];
                if (topMarks[t] == decisive)
                    mark = decisive;
                else if (mark != decisive && tree.leaves()[leaf].kind == kind &&
                         tester.test(tree.leaves()[leaf]) == (decisive == 1))
                    mark = decisive;
            }
        }
    }
    if (any)
        for (std::size_t t = 0; t < topMarks.size(); ++t)
            for (const std::uint32_t leaf : tree.childrenOf(t))
                if (leafMarks[leaf] == 1) {
                    topMarks[t] = 1;
                    break;
                }
    if (progress && !progress(total, total)) return false;
    tree.setSearchMarks(topMarks, leafMarks);
    return true;
}

} // namespace quillory::browser
