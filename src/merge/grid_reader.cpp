// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/grid_reader.h"

#include "merge/delimited_text.h"
#include "merge/mailing_grid.h"
#include "merge/text_file.h"
#include "merge/workbook_reader.h"
#include "text/code_page.h"
#include "text/file_io.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

namespace quillory::merge {

namespace {

// Counts the separators and adds one, so an empty line counts as one field and "a\tb\t" as three.
// This matches the filling loop below, which always sets a last cell after the final separator.
std::size_t fieldCount(std::string_view line, char sep) {
    std::size_t n = 1;
    const char* p = line.data();
    const char* end = p + line.size();
    while ((p = static_cast<const char*>(std::memchr(p, sep, static_cast<std::size_t>(end - p)))) != nullptr) {
        ++n;
        ++p;
    }
    return n;
}

UserMessage cannotOpen(const std::string& detail) {
    return {"Error", MessageIcon::Error, std::string("cannot open file") + pathBreak + detail};
}

// Any replaced count is kept, but a notice is added only when replacedCharactersMessage returns
// one.
GridReadResult withReplacedNotice(std::size_t replaced) {
    GridReadResult result;
    if (auto m = replacedCharactersMessage(replaced)) result.messages.push_back(std::move(*m));
    result.replaced = replaced;
    return result;
}

} // namespace

UserMessage cannotOpenFileMessage() { return {"Error", MessageIcon::Error, "cannot open file"}; }

// A FileError from readFile becomes a MessageError with the same code. Only a too-large file keeps
// its detail in the message; every other failure gives the bare "cannot open file".
std::string readTextFileOrThrow(const std::string& path, std::size_t& replaced, bool refuseBinary,
                                UnmarkedText unmarked, const text::CodePage* legacyPage,
                                std::optional<LegacyPageRead>* pageRead) {
    std::string bytes;
    try {
        bytes = text::readFile(path);
    } catch (const FileError& e) {
        if (e.code() == ErrorCode::TooLarge) throw MessageError(cannotOpen(e.what()), e.code());
        throw MessageError(cannotOpenFileMessage(), e.code());
    }
    // A workbook's signature may hold a Ctrl-Z (the .xls one does), which would end it as text
    // before any binary byte is seen: name what the file is instead.
    if (refuseBinary)
        if (const std::string kind = officeFileKind(bytes); !kind.empty())
            throw MessageError(cannotOpen(path + ": it is " + kind + ", not text"), ErrorCode::BadFormat);
    DecodedText decoded = decodeText(std::move(bytes), unmarked, legacyPage);
    // pageRead is written before the binary check, so it is already set even when that check
    // throws.
    if (pageRead) *pageRead = legacyPageRead(decoded);
    if (refuseBinary) {
        const std::string_view t(decoded.text);
        // Only the text before the first Ctrl-Z is tested, since the grid readers stop there and
        // bytes after it never become cells.
        if (holdsBinaryData(t.substr(0, t.find('\x1A'))))
            throw MessageError(cannotOpen(path + ": it holds binary data, not text"), ErrorCode::BadFormat);
    }
    // The count is written only after every check has passed, so a read that throws leaves the
    // caller's value as it was.
    replaced = decoded.replaced;
    return std::move(decoded.text);
}

// Two passes run over the same text with separate LineReaders, and both must skip the same lines
// so the sizes fit the fill. For example, "a\tb\n\nc" with skipEmptyLines gives rows 2 and cols 2,
// and row 1 has only its first cell set.
void splitLinesIntoGrid(std::string_view text, LineBreaks rules, char sep, bool skipEmptyLines, GridTable& out,
                        const std::string& source) {
    // Sizes first, so the table is allocated once and a runaway line is refused before it costs memory.
    std::size_t rows = 0, cols = 1;
    {
        LineReader lines(text, rules);
        while (const auto line = lines.next()) {
            if (skipEmptyLines && line->empty()) continue;
            ++rows;
            cols = std::max(cols, fieldCount(*line, sep));
            // The check runs after every line, so a runaway file throws as soon as the running
            // product passes maxGridCells. A single line of ten million tabs fails on its own.
            if (rows * cols > maxGridCells) throwGridTooLarge(source);
        }
    }
    // Nothing below can fail on the input, so `out` may be the live BufferGrid: refilling its
    // storage saves allocating and faulting in a table of this size on every read.
    out.reset(static_cast<int>(cols), static_cast<int>(rows));
    // Cell texts together are never longer than the input, since separators are dropped.
    // rowNumberRoom adds the room for the rows' numbers.
    out.reserveText(text.size() + rowNumberRoom(rows));
    int r = 0;
    LineReader lines(text, rules);
    while (const auto next = lines.next()) {
        const std::string_view line = *next;
        if (skipEmptyLines && line.empty()) continue;
        int k = 0;
        const char* p = line.data();
        const char* const end = p + line.size();
        // Each separator found ends one cell. The text after the last separator is set below the
        // loop, so a trailing separator leaves an empty last cell and an empty line gives one
        // empty cell.
        while (p != end) {
            const auto* s = static_cast<const char*>(std::memchr(p, sep, static_cast<std::size_t>(end - p)));
            if (s == nullptr) break;
            out.setCell(k++, r, std::string_view(p, static_cast<std::size_t>(s - p)));
            p = s + 1;
        }
        out.setCell(k, r++, std::string_view(p, static_cast<std::size_t>(end - p)));
    }
}

GridReadResult readDelimitedText(const std::string& path, char sep, GridTable& buffer, GridTable& mailing,
                                 const text::CodePage* legacyPage) {
    std::size_t replaced = 0;
    std::optional<LegacyPageRead> pageRead;
    {
        const std::string content =
            readTextFileOrThrow(path, replaced, true, UnmarkedText::MayBeUtf8, legacyPage, &pageRead);
        splitGridFileText(content, sep, buffer, path);
    } // the file's text goes before the MailingGrid is built: the two grids are the peak
    normalise(buffer, mailing);
    GridReadResult result = withReplacedNotice(replaced);
    result.legacyPage = pageRead;
    return result;
}

void pasteToGrid(std::string_view clipboardText, GridTable& buffer, GridTable& mailing) {
    LineReader lines(clipboardText, LineBreaks::AnyBreak);
    // Two next() calls check that there are at least two lines before the buffer is touched, so a
    // refused paste leaves both grids as they were.
    if (!lines.next() || !lines.next())
        throw MessageError({"", MessageIcon::Information, "There is only one line of text on the Clipboard"});
    // Empty lines are kept here, and the default empty source means a too-large message names no
    // file.
    splitLinesIntoGrid(clipboardText, LineBreaks::AnyBreak, '\t', false, buffer);
    normalise(buffer, mailing);
}

UserMessage noTextOnClipboardMessage() { return {"", MessageIcon::Information, "There is no text on the Clipboard"}; }

std::string copyGridText(const GridTable& mailing) {
    std::string out;
    // CR LF goes only between rows, so the text ends without a line break. rowCells(r) without a
    // start column includes the row numbers, unlike csvGridText.
    for (int r = 0; r < mailing.rowCount(); ++r) {
        if (r > 0) out.append("\r\n");
        bool first = true;
        for (const std::string_view cell : mailing.rowCells(r)) {
            if (!first) out.push_back('\t');
            out.append(cell);
            first = false;
        }
    }
    return out;
}

TemplateReadResult readTemplateFile(const std::string& path, const text::CodePage* legacyPage) {
    std::size_t replaced = 0;
    TemplateReadResult result;
    const std::string content =
        readTextFileOrThrow(path, replaced, true, UnmarkedText::MayBeUtf8, legacyPage, &result.legacyPage);
    result.text = withCrLfLineBreaks(content);
    if (auto m = replacedCharactersMessage(replaced)) result.messages.push_back(std::move(*m));
    result.replaced = replaced;
    return result;
}

// An empty selection, or a start at or past the end, gives the whole template. substr cuts a
// length that runs past the end, so start 5 and length 100 on 8 bytes give the last 3.
std::string copyTemplateText(std::string_view templateText, std::size_t selectionStart, std::size_t selectionLength) {
    if (selectionLength == 0 || selectionStart >= templateText.size()) return std::string(templateText);
    return std::string(templateText.substr(selectionStart, selectionLength));
}

} // namespace quillory::merge
