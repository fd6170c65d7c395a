// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/delimited_text.h"

#include "merge/grid_reader.h"
#include "merge/mailing_grid.h"
#include "merge/user_message.h"
#include "text/code_page.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUILLORY_SSE2 1
#endif

namespace quillory::merge {

namespace {

// Character 26 ends a grid file, as LineBreaks::FileLines has it.
std::string_view upToCtrlZ(std::string_view text) {
    return text.substr(0, text.find('\x1A'));
}

// The first of the characters `a`, `b` and `c` (give one twice to look for fewer) at or after
// `q`, or `end`. Every cell of a large file is looked through twice, and most are shorter than
// sixteen characters: looking at sixteen at once, without a call, is what makes this reader fast.
inline const char* findAny(const char* q, const char* end, char a, char b, char c) {
#if defined(QUILLORY_SSE2)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
    for (; end - q >= 16; q += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i hit =
            _mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_or_si128(_mm_cmpeq_epi8(v, vb), _mm_cmpeq_epi8(v, vc)));
        if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0)
            return q + std::countr_zero(mask);
    }
#endif
    while (q != end && *q != a && *q != b && *q != c)
        ++q;
    return q;
}

// A CR that does not begin a CR LF is dropped from grid files. Taking them out first keeps
// the scanner's questions (does this field begin with a quote, is the quote followed by a
// separator) as simple as the rule; files holding them are rare, and only they pay for a copy.
bool holdsLoneCr(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while ((p = findAny(p, end, '\r', '\r', '\r')) != end) {
        if (p + 1 == end || p[1] != '\n') return true;
        p += 2;
    }
    return false;
}

std::string withoutLoneCrs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != '\r' || (i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
    return out;
}

// Excel for Mac's "CSV (Macintosh)" ends every line with a lone CR. A file with no LF at all
// can only mean that; in a file that has LFs, a lone CR stays the stray character it is there.
bool endsLinesWithCrOnly(std::string_view text) {
    return text.find('\n') == std::string_view::npos && text.find('\r') != std::string_view::npos;
}

std::string crsAsLfs(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\r', '\n');
    return out;
}

// The length of a first line `sep=X` (Excel writes it to name the separator; case as Excel
// takes it, line end included), or 0.
std::size_t separatorLineLength(std::string_view text) {
    if (text.size() < 5 || !text::startsWithAsciiCaseInsensitive(text, "sep=")) return 0;
    const char sep = text[4];
    if (sep == '"' || sep == '\r' || sep == '\n') return 0;
    if (text.size() == 5) return 5;
    if (text[5] == '\n') return 6;
    if (text[5] == '\r' && text.size() > 6 && text[6] == '\n') return 7;
    return 0;
}

enum class FieldKind {
    Plain,     // the text as it stands: no quote at its start, no line break inside
    Quoted,    // what lies between the enclosing quotes: doubled quotes and line breaks to undo
    AsWritten, // a quoted part and what follows it, quotes kept: only line breaks to undo
};

// Walks the records of text that holds no lone CR (every CR begins a CR LF) and hands each
// field to `sink.field(kind, begin, end)` and each record's end to `sink.endRecord()`, which
// returns false to stop. Empty lines are no records.
template <class Sink> void scanRecords(std::string_view text, char sep, Sink& sink) {
    const char* p = text.data();
    const char* const end = p + text.size();
    auto plainEnd = [&](const char* q) { return findAny(q, end, sep, '\n', '\r'); };
    auto isStop = [&](char c) { return c == sep || c == '\n' || c == '\r'; };
    while (p != end) {
        if (*p == '\n' || *p == '\r') { // an empty line
            p += *p == '\r' ? 2 : 1;
            continue;
        }
        for (;;) {
            const char* const start = p;
            if (p != end && *p == '"') {
                // The closing quote is the first one that is not doubled.
                const char* q = p + 1;
                for (;;) {
                    q = findAny(q, end, '"', '"', '"');
                    if (q == end || q + 1 == end || q[1] != '"') break;
                    q += 2;
                }
                if (q == end) {
                    // Unclosed: once one scan has run to the end of the file, every quote after
                    // this one pairs up, so no later field scans that far again.
                    p = plainEnd(p + 1);
                    sink.field(FieldKind::Plain, start, p);
                } else if (q + 1 == end || isStop(q[1])) {
                    p = q + 1;
                    sink.field(FieldKind::Quoted, start + 1, q);
                } else {
                    p = plainEnd(q + 1);
                    sink.field(FieldKind::AsWritten, start, p);
                }
            } else {
                p = plainEnd(p);
                sink.field(FieldKind::Plain, start, p);
            }
            if (p != end && *p == sep) {
                ++p; // a separator at the line's end leaves an empty last field
                continue;
            }
            break;
        }
        if (p != end) p += *p == '\r' ? 2 : 1;
        if (!sink.endRecord()) return;
    }
}

// The table's size, so it is allocated once and a runaway file is refused before it costs memory.
struct GridSize {
    const std::string& source;
    std::size_t rows = 0, cols = 1, fields = 0;
    void field(FieldKind, const char*, const char*) { ++fields; }
    bool endRecord() {
        ++rows;
        cols = std::max(cols, fields);
        fields = 0;
        if (rows * cols > maxGridCells) throwGridTooLarge(source);
        return true;
    }
};

// Writes one field into the cell being written, unquoted.
void fillCell(GridTable& out, FieldKind kind, const char* b, const char* e) {
    if (kind == FieldKind::Plain) {
        out.appendToCell(std::string_view(b, static_cast<std::size_t>(e - b)));
        return;
    }
    // Inside a field every quote of a Quoted one is the first of a pair, and every CR the
    // first of a CR LF, so looking one character ahead stays inside the field.
    const char quote = kind == FieldKind::Quoted ? '"' : '\n';
    const char* run = b;
    for (const char* p; (p = findAny(run, e, quote, '\n', '\r')) != e;) {
        if (*p == '"') {
            out.appendToCell(std::string_view(run, static_cast<std::size_t>(p + 1 - run)));
            run = p + 2;
        } else {
            out.appendToCell(std::string_view(run, static_cast<std::size_t>(p - run)));
            out.appendToCell(' ');
            run = p + (*p == '\r' ? 2 : 1);
        }
    }
    out.appendToCell(std::string_view(run, static_cast<std::size_t>(e - run)));
}

struct GridFill {
    GridTable& out;
    int row = 0;
    int col = 0;
    void field(FieldKind kind, const char* b, const char* e) {
        out.beginCell();
        fillCell(out, kind, b, e);
        out.endCell(col++, row);
    }
    bool endRecord() {
        col = 0;
        ++row;
        return true;
    }
};

void splitClean(std::string_view text, char sep, GridTable& out, const std::string& source) {
    GridSize size{source};
    scanRecords(text, sep, size);
    // Nothing below can fail on the input, so `out` may be the live BufferGrid.
    out.reset(static_cast<int>(size.cols), static_cast<int>(size.rows));
    out.reserveText(text.size() + rowNumberRoom(size.rows));
    GridFill fill{out};
    scanRecords(text, sep, fill);
}

bool needsQuotes(std::string_view field, char sep) {
    if (field.empty()) return false;
    if (field.front() == ' ' || field.front() == '\t' || field.back() == ' ' || field.back() == '\t') return true;
    for (const char c : field)
        if (c == sep || c == ',' || c == ';' || c == '"' || c == '\r' || c == '\n') return true;
    return false;
}

} // namespace

void throwGridTooLarge(const std::string& source) {
    const std::string what = "the grid would have more than " + std::to_string(maxGridCells) + " cells";
    throw MessageError(source.empty() ? UserMessage{"Error", MessageIcon::Error, what}
                                      : UserMessage{"Error", MessageIcon::Error,
                                                    std::string("cannot open file") + pathBreak + source + ": " + what},
                       ErrorCode::TooLarge);
}

char commaFileSeparator(std::string_view text) {
    text = upToCtrlZ(text);
    std::size_t i = 0;
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n'))
        ++i; // empty lines, lone CRs
    bool quoted = false, semicolon = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted) {
            if (c == ',') return ',';
            if (c == ';') semicolon = true;
            if (c == '\n') break;
        }
    }
    return semicolon ? ';' : ',';
}

void splitCommaFileIntoGrid(std::string_view text, GridTable& out, const std::string& source) {
    text = upToCtrlZ(text);
    std::string lfLines;
    if (endsLinesWithCrOnly(text)) {
        lfLines = crsAsLfs(text);
        text = lfLines;
    }
    char sep;
    if (const std::size_t n = separatorLineLength(text); n != 0) {
        sep = text[4];
        text.remove_prefix(n);
    } else {
        sep = commaFileSeparator(text);
    }
    if (holdsLoneCr(text))
        splitClean(withoutLoneCrs(text), sep, out, source);
    else
        splitClean(text, sep, out, source);
}

void splitGridFileText(std::string_view text, char sep, GridTable& out, const std::string& source) {
    if (sep == ',') {
        splitCommaFileIntoGrid(text, out, source);
    } else {
        text = upToCtrlZ(text);
        if (endsLinesWithCrOnly(text))
            splitLinesIntoGrid(crsAsLfs(text), LineBreaks::FileLines, sep, true, out, source);
        else
            splitLinesIntoGrid(text, LineBreaks::FileLines, sep, true, out, source);
    }
}

void appendCsvField(std::string& out, std::string_view field, char sep) {
    if (!needsQuotes(field, sep)) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (const char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

std::string csvGridText(const GridTable& mailing, char sep) {
    std::string out;
    auto line = [&](int row) {
        bool first = true;
        for (const std::string_view cell : mailing.rowCells(row, firstDataCol)) {
            if (!first) out.push_back(sep);
            appendCsvField(out, cell, sep);
            first = false;
        }
        out.append("\r\n");
    };
    line(0);
    // A lone heading that reads as Excel's separator line would be taken for one.
    if (separatorLineLength(out) == out.size()) out = "\"" + out.substr(0, out.size() - 2) + "\"\r\n";
    for (int r = firstDataRow; r < mailing.rowCount(); ++r)
        line(r);
    return out;
}

} // namespace quillory::merge
