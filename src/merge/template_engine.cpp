// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/template_engine.h"

#include "text/code_page.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <optional>

namespace quillory::merge {

namespace {

// Heading lookup by folded name; the leftmost heading wins. Token names are looked up once
// per token of the template, so this is an open-addressing table over the few headings rather
// than a node-based map.
class HeadingIndex {
public:
    explicit HeadingIndex(CellTexts headings) : m_headings(headings) {
        std::size_t size = 16;
        while (size < headings.size() * 4) size <<= 1;
        m_mask = size - 1;
        m_slots.assign(size, Slot{});
        for (std::size_t i = 0; i < headings.size(); ++i) {
            const std::uint64_t h = hash(headings[i]);
            std::size_t s = h & m_mask;
            bool duplicate = false;
            while (m_slots[s].used) {
                if (m_slots[s].hash == h && text::equalsAsciiCaseInsensitive(headings[m_slots[s].index], headings[i])) {
                    duplicate = true; // a heading further left already answers to this name
                    break;
                }
                s = (s + 1) & m_mask;
            }
            if (!duplicate) m_slots[s] = Slot{h, i, true};
        }
    }

    // Index of the leftmost matching heading, or npos.
    std::size_t find(std::string_view name) const {
        const std::uint64_t h = hash(name);
        for (std::size_t s = h & m_mask; m_slots[s].used; s = (s + 1) & m_mask) {
            const Slot& slot = m_slots[s];
            if (slot.hash == h && text::equalsAsciiCaseInsensitive(m_headings[slot.index], name)) return slot.index;
        }
        return std::string_view::npos;
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::size_t index = 0;
        bool used = false;
    };
    static std::uint64_t hash(std::string_view s) {
        std::uint64_t h = 1469598103934665603ull;
        for (char c : s) h = (h ^ static_cast<unsigned char>(text::asciiUpper(c))) * 1099511628211ull;
        return h ^ (h >> 29);
    }
    CellTexts m_headings;
    std::vector<Slot> m_slots;
    std::size_t m_mask = 0;
};

// What a token name stands for. A heading equal to the whole name always wins, so a column
// headed "#Company" or "A|B" keeps its tokens' meaning.
struct Resolved {
    PieceKind kind = PieceKind::Value;
    std::size_t column = 0;
    std::size_t fallbackBegin = 0; // in the name
};

// A name no heading equals as a whole: a section marker or a fallback, or nothing.
std::optional<Resolved> resolveMarked(std::string_view name, const HeadingIndex& index) {
    std::size_t column = std::string_view::npos;
    if (name.size() > 1) {
        const char sigil = name.front();
        if (sigil == '#' || sigil == '^' || sigil == '/') {
            column = index.find(name.substr(1));
            if (column != std::string_view::npos)
                return Resolved{sigil == '#'   ? PieceKind::SectionStart
                                : sigil == '^' ? PieceKind::InvertedStart
                                               : PieceKind::SectionEnd,
                                column, 0};
        }
    }
    // The longest heading before a '|': a heading may hold '|' itself.
    for (std::size_t bar = name.rfind('|'); bar != std::string_view::npos && bar > 0; bar = name.rfind('|', bar - 1)) {
        column = index.find(name.substr(0, bar));
        if (column != std::string_view::npos) return Resolved{PieceKind::Fallback, column, bar + 1};
    }
    return std::nullopt;
}

bool isStart(PieceKind k) { return k == PieceKind::SectionStart || k == PieceKind::InvertedStart; }

} // namespace

bool isBlankCell(std::string_view cell) {
    for (const char c : cell)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

CompiledTemplate::CompiledTemplate(std::string_view templ, CellTexts headings) : m_text(templ) {
    const HeadingIndex index(headings);
    const char* t = m_text.data();
    const std::size_t n = m_text.size();
    std::size_t literalBegin = 0;
    std::size_t p = 0;
    bool sections = false;
    // The first '}' at or after some position: it only moves forward as p does, which keeps
    // the scan linear even for long runs of "{{" without a closing pair.
    std::size_t close = 0;
    bool closeKnown = false;
    while (p + 1 < n) {
        const void* brace = std::memchr(t + p, '{', n - p);
        if (!brace) break;
        p = static_cast<std::size_t>(static_cast<const char*>(brace) - t);
        if (p + 1 >= n) break;
        if (t[p + 1] != '{') {
            p += 2; // t[p+1] is not '{', so no token can start at p or p+1
            continue;
        }
        if (!closeKnown || (close != std::string_view::npos && close < p + 2)) {
            const void* c = p + 2 < n ? std::memchr(t + p + 2, '}', n - p - 2) : nullptr;
            close = c ? static_cast<std::size_t>(static_cast<const char*>(c) - t) : std::string_view::npos;
            closeKnown = true;
        }
        if (close == std::string_view::npos) break; // no '}' left: nothing further can be a token
        if (close + 1 < n && t[close + 1] == '}' && close > p + 2) {
            const std::string_view name(t + p + 2, close - p - 2);
            // The plain token first: it is what nearly every template holds.
            std::size_t column = index.find(name);
            if (column != std::string_view::npos) {
                m_pieces.push_back({literalBegin, p - literalBegin, column});
                if (!m_plain) m_roles.emplace_back();
                p = close + 2;
                literalBegin = p;
                continue;
            }
            const char first = name.front();
            const bool marked = first == '#' || first == '^' || first == '/' ||
                                std::memchr(name.data(), '|', name.size()) != nullptr;
            if (const std::optional<Resolved> r = marked ? resolveMarked(name, index) : std::nullopt) {
                if (m_plain) m_roles.assign(m_pieces.size(), Role{});
                m_plain = false;
                Role role{r->kind};
                if (r->kind == PieceKind::Fallback) {
                    role.argBegin = p + 2 + r->fallbackBegin;
                    role.argLength = close - role.argBegin;
                } else {
                    sections = true;
                }
                m_pieces.push_back({literalBegin, p - literalBegin, r->column});
                m_roles.push_back(role);
                p = close + 2;
                literalBegin = p;
                continue;
            }
        }
        ++p;
    }
    m_tailBegin = literalBegin;
    if (sections) pairSections();
    if (!m_plain) buildSteps();
}

// Pairs each section end with the start of its column that is open innermost. A marker left
// without a partner becomes literal text again; a marker alone on its line takes its line end.
void CompiledTemplate::pairSections() {
    const std::size_t count = m_pieces.size();
    auto tokenBegin = [&](std::size_t i) { return m_pieces[i].literalBegin + m_pieces[i].literalLength; };
    auto tokenEnd = [&](std::size_t i) { return i + 1 < count ? m_pieces[i + 1].literalBegin : m_tailBegin; };
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> partner(count, none);
    std::vector<bool> crossedStart(count, false);
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < count; ++i) {
        const Piece& piece = m_pieces[i];
        const PieceKind kind = m_roles[i].kind;
        if (isStart(kind)) {
            open.push_back(i);
        } else if (kind == PieceKind::SectionEnd) {
            if (!open.empty() && m_pieces[open.back()].column == piece.column) {
                partner[open.back()] = i;
                partner[i] = open.back();
                open.pop_back();
                continue;
            }
            SectionProblem problem{SectionProblem::Kind::Unopened, tokenBegin(i), tokenEnd(i) - tokenBegin(i)};
            for (std::size_t k = open.size(); k-- > 0;) {
                if (m_pieces[open[k]].column != piece.column) continue;
                problem.kind = SectionProblem::Kind::Crossed;
                problem.startAt = tokenBegin(open[k]);
                problem.startLength = tokenEnd(open[k]) - problem.startAt;
                problem.innerAt = tokenBegin(open.back());
                problem.innerLength = tokenEnd(open.back()) - problem.innerAt;
                crossedStart[open[k]] = true;
                break;
            }
            m_problems.push_back(problem);
        }
    }
    for (const std::size_t i : open)
        if (!crossedStart[i])
            m_problems.push_back({SectionProblem::Kind::Unclosed, tokenBegin(i), tokenEnd(i) - tokenBegin(i)});
    std::sort(m_problems.begin(), m_problems.end(),
              [](const SectionProblem& a, const SectionProblem& b) { return a.at < b.at; });

    // Rebuild without the lone markers: each one's text joins the literal after it.
    std::vector<Piece> kept;
    std::vector<Role> keptRoles;
    kept.reserve(count);
    keptRoles.reserve(count);
    std::vector<std::size_t> newIndex(count, none);
    std::size_t pendingBegin = none; // literal text carried over from dropped markers
    for (std::size_t i = 0; i < count; ++i) {
        Piece piece = m_pieces[i];
        const bool marker = m_roles[i].kind != PieceKind::Value && m_roles[i].kind != PieceKind::Fallback;
        if (pendingBegin != none) {
            piece.literalLength += piece.literalBegin - pendingBegin;
            piece.literalBegin = pendingBegin;
            pendingBegin = none;
        }
        if (marker && partner[i] == none) {
            pendingBegin = piece.literalBegin;
            continue;
        }
        newIndex[i] = kept.size();
        kept.push_back(piece);
        keptRoles.push_back(m_roles[i]);
    }
    if (pendingBegin != none) m_tailBegin = pendingBegin;

    // Line ends of markers alone on their lines, looked at in the text as written.
    const std::string_view t = m_text;
    for (std::size_t i = 0; i < count; ++i) {
        if (newIndex[i] == none || partner[i] == none) continue;
        const std::size_t begin = tokenBegin(i);
        const std::size_t end = tokenEnd(i);
        if (begin > 0 && t[begin - 1] != '\n') continue;
        std::size_t lineEnd = 0;
        if (t.substr(end, 2) == "\r\n")
            lineEnd = 2;
        else if (t.substr(end, 1) == "\n")
            lineEnd = 1;
        if (lineEnd == 0) continue;
        const std::size_t next = newIndex[i] + 1;
        if (next < kept.size()) {
            kept[next].literalBegin += lineEnd;
            kept[next].literalLength -= lineEnd;
        } else {
            m_tailBegin += lineEnd;
        }
    }
    for (std::size_t i = 0; i < count; ++i)
        if (newIndex[i] != none && isStart(m_roles[i].kind)) keptRoles[newIndex[i]].argBegin = newIndex[partner[i]];
    m_pieces = std::move(kept);
    m_roles = std::move(keptRoles);
    m_plain = std::all_of(m_roles.begin(), m_roles.end(), [](const Role& r) { return r.kind == PieceKind::Value; });
    if (m_plain) m_roles.clear();
}

void CompiledTemplate::renderTo(CellTexts values, std::string& out) const {
    if (!m_plain) return renderRichTo(values, out);
    for (const Piece& piece : m_pieces) {
        out.append(m_text, piece.literalBegin, piece.literalLength);
        if (piece.column < values.size()) out.append(values[piece.column]);
    }
    out.append(m_text, m_tailBegin, std::string::npos);
}

void CompiledTemplate::buildSteps() {
    const std::size_t count = m_pieces.size();
    std::vector<std::size_t> stepOfLiteral(count + 1); // the step whose run holds a piece's literal (count: the tail)
    std::vector<std::size_t> offsetInRun(count + 1);
    auto addText = [&](std::size_t piece, std::string_view literal) {
        Step& step = m_steps.back();
        stepOfLiteral[piece] = m_steps.size() - 1;
        offsetInRun[piece] = step.runLength;
        m_runs.append(literal);
        step.runLength += literal.size();
    };
    m_steps.push_back(Step{});
    for (std::size_t i = 0; i < count; ++i) {
        const Piece& piece = m_pieces[i];
        const Role& role = m_roles[i];
        addText(i, literalOf(piece));
        Step step;
        step.column = piece.column;
        switch (role.kind) {
        case PieceKind::Value:
            step.kind = Step::Kind::Value;
            break;
        case PieceKind::Fallback:
            step.kind = Step::Kind::Fallback;
            step.fallbackBegin = role.argBegin;
            step.fallbackLength = role.argLength;
            break;
        case PieceKind::SectionStart:
        case PieceKind::InvertedStart:
            step.kind = role.kind == PieceKind::SectionStart ? Step::Kind::Test : Step::Kind::TestBlank;
            break;
        case PieceKind::SectionEnd:
            continue; // does nothing: the text on either side is one run
        }
        step.runBegin = m_runs.size();
        m_steps.push_back(step);
    }
    addText(count, tail());
    // A section left out goes on with the text after its end.
    for (std::size_t i = 0, s = 0; i < count; ++i) {
        const PieceKind kind = m_roles[i].kind;
        if (kind == PieceKind::SectionEnd) continue;
        ++s;
        if (!isStart(kind)) continue;
        const std::size_t after = m_roles[i].argBegin + 1;
        m_steps[s].jump = stepOfLiteral[after];
        m_steps[s].skip = offsetInRun[after];
    }
}

void CompiledTemplate::renderRichTo(CellTexts values, std::string& out) const {
    const char* runs = m_runs.data();
    const Step* steps = m_steps.data();
    const std::size_t count = m_steps.size();
    const std::size_t cells = values.size();
    auto valueOf = [&](const Step& step) {
        return step.column < cells ? values[step.column] : std::string_view();
    };
    auto isTest = [](const Step& step) { return step.kind == Step::Kind::Test || step.kind == Step::Kind::TestBlank; };
    for (std::size_t i = 0; i < count; ++i) {
        const Step& step = steps[i];
        switch (step.kind) {
        case Step::Kind::Value:
            out.append(valueOf(step));
            break;
        case Step::Kind::Fallback: {
            const std::string_view value = valueOf(step);
            if (isBlankCell(value))
                out.append(m_text.data() + step.fallbackBegin, step.fallbackLength);
            else
                out.append(value);
            break;
        }
        case Step::Kind::Text:
        case Step::Kind::Test:
        case Step::Kind::TestBlank:
            break; // a test was decided with the run before it
        }
        // Runs lie one after the other in m_runs: a section kept after this run is one append
        // with it, so a section costs its test and no more.
        std::size_t begin = step.runBegin;
        std::size_t length = step.runLength;
        while (i + 1 < count && isTest(steps[i + 1])) {
            const Step& test = steps[i + 1];
            if (isBlankCell(valueOf(test)) != (test.kind == Step::Kind::Test)) {
                length += test.runLength;
                ++i;
                continue;
            }
            // Left out: on with the text after its end.
            out.append(runs + begin, length);
            i = test.jump;
            begin = steps[i].runBegin + test.skip;
            length = steps[i].runLength - test.skip;
        }
        out.append(runs + begin, length);
    }
}

std::string CompiledTemplate::render(CellTexts values) const {
    std::string out;
    std::size_t size = m_text.size();
    for (const Piece& piece : m_pieces)
        if (piece.column < values.size()) size += values[piece.column].size();
    out.reserve(size);
    renderTo(values, out);
    return out;
}

std::string mergeTemplate(std::string_view templ, CellTexts headings,
                          CellTexts values) {
    return CompiledTemplate(templ, headings).render(values);
}

const CompiledTemplate& TemplateCache::get(std::string_view templ, CellTexts headings) {
    const bool same = m_valid && m_compiled.text() == templ &&
                      std::equal(m_headings.begin(), m_headings.end(), headings.begin(), headings.end());
    if (!same) {
        m_compiled = CompiledTemplate(templ, headings);
        m_headings.assign(headings.begin(), headings.end());
        m_valid = true;
    }
    return m_compiled;
}

std::string TokenCheck::questionText() const { return report + "\r\nDo you wish to continue?"; }

namespace {

std::string lineOf(std::string_view t, std::size_t at) {
    return std::to_string(std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1);
}

std::string sectionProblemText(std::string_view t, const SectionProblem& p) {
    const std::string marker(t.substr(p.at, p.length));
    switch (p.kind) {
    case SectionProblem::Kind::Unclosed:
        return "Unclosed section " + marker + " on line " + lineOf(t, p.at);
    case SectionProblem::Kind::Unopened:
        return "Section end " + marker + " on line " + lineOf(t, p.at) + " has no start";
    case SectionProblem::Kind::Crossed:
        return "Crossed sections: " + marker + " on line " + lineOf(t, p.at) + " ends " +
               std::string(t.substr(p.startAt, p.startLength)) + " of line " + lineOf(t, p.startAt) + " inside " +
               std::string(t.substr(p.innerAt, p.innerLength)) + " of line " + lineOf(t, p.innerAt);
    }
    return {};
}

} // namespace

TokenCheck checkTemplateTokens(std::string_view t, CellTexts headings) {
    TokenCheck result;
    auto addLine = [&](std::string_view line) {
        if (!result.report.empty()) result.report += "\r\n";
        result.report += line;
    };

    if (t.find("{{{") != std::string_view::npos || t.find("}}}") != std::string_view::npos)
        result.report = "Incorrect token brackets";

    struct Mark {
        std::size_t pos;
        bool opening;
    };
    std::vector<Mark> marks;
    for (std::size_t p = t.find("{{"); p != std::string_view::npos; p = t.find("{{", p + 2)) marks.push_back({p, true});
    for (std::size_t p = t.find("}}"); p != std::string_view::npos; p = t.find("}}", p + 2)) marks.push_back({p, false});
    if (marks.empty()) return result;
    std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.pos < b.pos; });

    bool unbalanced = !marks.front().opening || marks.back().opening;
    for (std::size_t i = 1; i < marks.size() && !unbalanced; ++i)
        unbalanced = marks[i - 1].opening == marks[i].opening;
    if (unbalanced) addLine("Unbalanced token brackets");

    while (!marks.empty() && marks.back().opening) marks.pop_back();
    std::size_t lead = 0;
    while (lead < marks.size() && !marks[lead].opening) ++lead;
    marks.erase(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(lead));
    // From the last mark towards the first: of two openings keep the later, of two closings
    // the earlier, so each name runs from the innermost "{{" to the nearest "}}".
    std::vector<Mark> paired;
    paired.reserve(marks.size());
    for (std::size_t i = marks.size(); i-- > 0;) {
        const Mark& m = marks[i];
        if (!paired.empty() && paired.back().opening == m.opening) {
            if (!m.opening) paired.back() = m; // two closings: the later (already kept) goes
            continue;                          // two openings: the earlier (this one) goes
        }
        paired.push_back(m);
    }
    std::reverse(paired.begin(), paired.end());

    const HeadingIndex index(headings);
    bool anyMissing = false;
    for (std::size_t i = 0; i + 1 < paired.size(); i += 2) {
        const std::size_t open = paired[i].pos;
        const std::size_t close = paired[i + 1].pos;
        const std::string_view name = t.substr(open + 2, close - open - 2);
        // An empty name is no token of a message, yet it is not missing where a heading is empty.
        if (name.empty() && index.find(name) != std::string_view::npos) continue;
        if (!name.empty() && (index.find(name) != std::string_view::npos || resolveMarked(name, index))) continue;
        if (!anyMissing) {
            addLine("missing tokens: ");
            result.report += name;
            anyMissing = true;
        } else {
            result.report += ", ";
            result.report += name;
        }
    }
    if (anyMissing) result.report += ".";
    // Sections are paired as a message pairs them.
    const CompiledTemplate compiled(t, headings);
    for (const SectionProblem& p : compiled.sectionProblems())
        addLine(sectionProblemText(t, p));
    const bool sectionsWrong = !compiled.sectionProblems().empty();
    result.askToContinue = unbalanced || anyMissing || sectionsWrong;
    return result;
}

} // namespace quillory::merge
