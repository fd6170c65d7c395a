// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Template tokens: `{{name}}` stands for the current row's value in the column whose heading
// equals the name after ASCII upper-casing. Inserted values are never scanned again.
//
// A name that matches no heading as a whole may still say more about a column:
//   {{Name|text}}     the cell, or `text` when the cell is empty or blank;
//   {{#Name}}...{{/Name}}  what lies between, only for a row whose cell is not blank;
//   {{^Name}}...{{/Name}}  the same, only for a row whose cell is blank.
// Sections nest. A marker that stands alone on its line takes its line end with it, so a
// section spanning lines leaves no empty line behind. A marker without its partner (a start
// never ended, an end without a start, or an end that crosses another section) is no marker:
// it stays in the message as written, and the check names it.

#include "merge/cell_texts.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::merge {

// What a piece of a compiled template puts in after its literal text.
enum class PieceKind : std::uint8_t {
    Value,         // the cell
    Fallback,      // the cell, or the piece's own text when the cell is blank
    SectionStart,  // the pieces up to its end only when the cell is not blank
    InvertedStart, // the pieces up to its end only when the cell is blank
    SectionEnd,
};

// Empty, or nothing but blanks, tabs and line breaks.
bool isBlankCell(std::string_view cell);

// A section marker that found no partner, by its place in the template's text.
struct SectionProblem {
    enum class Kind : std::uint8_t { Unclosed, Unopened, Crossed };
    Kind kind = Kind::Unclosed;
    std::size_t at = 0; // the marker, braces included
    std::size_t length = 0;
    // Crossed: the start this end would close, and the section started after it that is still open.
    std::size_t startAt = 0, startLength = 0;
    std::size_t innerAt = 0, innerLength = 0;
};

// A template parsed against one heading list: literal runs and column references, so that
// generating many rows from one text costs one scan of the text, not one per row.
class CompiledTemplate final {
public:
    CompiledTemplate() = default;
    CompiledTemplate(std::string_view templ, CellTexts headings);

    // Appends the message for one row. A column the row lacks gives the empty text.
    void renderTo(CellTexts values, std::string& out) const;
    std::string render(CellTexts values) const;

    const std::string& text() const { return m_text; }
    std::size_t tokenCount() const { return m_pieces.size(); }
    // Every piece a plain value: no fallback and no section. Such a message is always the
    // literal parts with one cell after each.
    bool plain() const { return m_plain; }
    const std::vector<SectionProblem>& sectionProblems() const { return m_problems; }

    struct Piece {
        std::size_t literalBegin; // literal text before the token, in m_text
        std::size_t literalLength;
        std::size_t column; // heading index of the value
    };
    // The parts a message is made of, for a reader that looks at them one by one. Unless the
    // template is plain(), a message need not hold every part: render it instead.
    const std::vector<Piece>& pieces() const { return m_pieces; }
    std::string_view literalOf(const Piece& piece) const {
        return std::string_view(m_text).substr(piece.literalBegin, piece.literalLength);
    }
    std::string_view tail() const { return std::string_view(m_text).substr(m_tailBegin); }

private:
    void pairSections();
    void buildSteps();
    void renderRichTo(CellTexts values, std::string& out) const;

    std::string m_text;
    std::vector<Piece> m_pieces;
    std::size_t m_tailBegin = 0; // literal text after the last token
    bool m_plain = true;
    std::vector<SectionProblem> m_problems;
    // Beside each piece, once the template is not plain: what it does besides putting in a value.
    // Kept apart so that a plain template's pieces stay as small as they were.
    struct Role {
        PieceKind kind = PieceKind::Value;
        // Fallback: its text in m_text. A section start: the index of its end piece.
        std::size_t argBegin = 0;
        std::size_t argLength = 0;
    };
    std::vector<Role> m_roles;

    // A template that is not plain renders from steps: each a token's work followed by the
    // literal text up to the next token that does any, so the text after a section end runs on
    // with the text before it and a section costs its start's test and nothing more per row.
    struct Step {
        enum class Kind : std::uint8_t { Text, Value, Fallback, Test, TestBlank };
        Kind kind = Kind::Text;
        std::size_t column = 0;
        std::size_t runBegin = 0, runLength = 0;           // the text after it, in m_runs
        std::size_t fallbackBegin = 0, fallbackLength = 0; // in m_text
        // A test that leaves its section out goes on with the run of step `jump` without its
        // first `skip` bytes (the text inside the section), then with the step after that.
        std::size_t jump = 0, skip = 0;
    };
    std::vector<Step> m_steps;
    std::string m_runs;
};

std::string mergeTemplate(std::string_view templ, CellTexts headings,
                          CellTexts values);

// Reuses the compiled form while neither the template nor the headings change: the preview,
// the send loop and the log search each generate many rows from one text.
class TemplateCache final {
public:
    const CompiledTemplate& get(std::string_view templ, CellTexts headings);

private:
    CompiledTemplate m_compiled;
    std::vector<std::string> m_headings;
    bool m_valid = false;
};

// The result of checking a template's brackets and token names before a mailing.
struct TokenCheck {
    std::string report;        // the lines of the report, CR LF between them
    bool askToContinue = false; // unbalanced brackets or an unknown name: the user must be asked
    // The text the question shows: the report, CR LF and the question itself.
    std::string questionText() const;
};

TokenCheck checkTemplateTokens(std::string_view templ, CellTexts headings);

} // namespace quillory::merge
