// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/job_file.h"

#include "merge/attachments.h"
#include "merge/grid_reader.h"
#include "merge/mailing_grid.h"
#include "merge/text_file.h"
#include "text/error.h"
#include "text/file_io.h"
#include "text/version.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace quillory::merge {

namespace {

constexpr std::string_view fileMarker = "QUILLORY";
constexpr std::string_view subjectMarker = "[[SUBJECT]]=";
constexpr std::string_view gridMarker = "[[GRID]]";
constexpr std::string_view endGridMarker = "[[END GRID]]";
constexpr std::string_view addressMarker = "[[ADDRESS COLUMN]]=";
constexpr std::string_view templateMarker = "[[TEMPLATE]]";
constexpr std::string_view endTemplateMarker = "[[END TEMPLATE]]";
constexpr std::string_view attachmentsMarker = "[[ATTACHMENTS]]";
constexpr std::string_view attachmentMarker = "[[ATTACHMENT";
constexpr std::string_view endAttachmentMarker = "[[END ATTACHMENT]]";
constexpr std::string_view endAttachmentsMarker = "[[END ATTACHMENTS]]";
// Fields added since the first readers: they come after the line where those readers stop.
constexpr std::string_view replyToMarker = "[[REPLY TO]]=";
constexpr std::string_view unsubscribeMarker = "[[UNSUBSCRIBE]]=";
constexpr std::string_view attachmentColumnMarker = "[[ATTACHMENT COLUMN]]=";
constexpr std::string_view ccColumnMarker = "[[CC COLUMN]]=";
constexpr std::string_view bccColumnMarker = "[[BCC COLUMN]]=";

bool isColumn(const GridTable& grid, int column) { return column >= firstDataCol && column < grid.columnCount(); }

void appendClean(std::string& out, std::string_view text, bool tabsToo) {
    for (char c : text) {
        const bool bad = c == '\r' || c == '\n' || c == '\x1A' || (tabsToo && c == '\t');
        out.push_back(bad ? ' ' : c);
    }
}

void appendLine(std::string& out, std::string_view marker, std::string_view text = {}, bool tabsToo = false) {
    out.append(marker);
    appendClean(out, text, tabsToo);
    out.append("\r\n");
}

// Reads the lines of a job file front to back, as the sections follow each other.
class LineCursor final {
public:
    explicit LineCursor(LineReader& lines) : m_lines(lines) {}
    // Skips to just after the first line starting with `prefix`; its remainder, or nothing at the end.
    std::optional<std::string> findPrefix(std::string_view prefix) {
        while (const auto line = m_lines.next())
            if (line->starts_with(prefix)) return std::string(line->substr(prefix.size()));
        return std::nullopt;
    }
    bool findLine(std::string_view whole) {
        while (const auto line = m_lines.next())
            if (*line == whole) return true;
        return false;
    }
    // The text of the lines up to (not including) the line `end`, to be walked with the same
    // line rules; `ended` tells whether `end` was found.
    std::string_view until(std::string_view end, bool& ended) {
        const std::size_t first = m_lines.position();
        ended = false;
        for (std::size_t start = first;; start = m_lines.position()) {
            const auto line = m_lines.next();
            if (!line) break;
            if (*line == end) {
                ended = true;
                return m_lines.text().substr(first, start - first);
            }
        }
        return m_lines.text().substr(first);
    }

private:
    LineReader& m_lines;
};

std::string joinCrLf(std::string_view section) {
    std::string out;
    // Each LF may gain a CR: enough room once, however many empty lines the section holds.
    out.reserve(section.size() + static_cast<std::size_t>(std::count(section.begin(), section.end(), '\n')));
    LineReader lines(section, LineBreaks::FileLines);
    bool first = true;
    while (const auto line = lines.next()) {
        if (!first) out.append("\r\n");
        out.append(*line);
        first = false;
    }
    return out;
}

UserMessage cutLineMessage(const std::string& path, std::string_view marker) {
    return {"", MessageIcon::Error,
            path + pathBreak + "job file incomplete: its last line \"" + std::string(marker) +
                "...\" is cut short, so it was left out"};
}

UserMessage incompleteMessage(const std::string& path, std::string_view missing) {
    return {"", MessageIcon::Error,
            path + pathBreak + "job file incomplete: it ends before \"" + std::string(missing) +
                "\"; the parts read up to there were kept, and what it does not hold is left empty"};
}

} // namespace

std::string jobFileText(const Job& job, std::string_view templateText) {
    const GridTable& grid = job.mailingGrid;
    std::string out;
    out.reserve(256 + templateText.size() + static_cast<std::size_t>(grid.rowCount()) * 64);
    appendLine(out, fileMarker);
    appendLine(out, "[[FILE VERSION]]=1");
    appendLine(out, "[[VERSION]]=" + std::string(text::versionText));
    appendLine(out, subjectMarker, job.subject);
    appendLine(out, gridMarker);
    auto gridLine = [&](int row) {
        bool first = true;
        for (const std::string_view cell : grid.rowCells(row, firstDataCol)) {
            if (!first) out.push_back('\t');
            appendClean(out, cell, true);
            first = false;
        }
        out.append("\r\n");
    };
    gridLine(0);
    for (int r = firstDataRow; r < grid.rowCount(); ++r) gridLine(r);
    appendLine(out, endGridMarker);
    const bool haveAddress = job.addressCol >= firstDataCol && job.addressCol < grid.columnCount();
    appendLine(out, addressMarker, haveAddress ? std::string_view(grid.cell(job.addressCol, 0)) : "", true);
    appendLine(out, templateMarker);
    if (!templateText.empty()) {
        std::string t = withCrLfLineBreaks(templateText);
        std::replace(t.begin(), t.end(), '\x1A', ' ');
        out.append(t);
        out.append("\r\n");
    }
    appendLine(out, endTemplateMarker);
    appendLine(out, attachmentsMarker);
    for (std::size_t i = 0; i < job.attachmentList.size(); ++i) {
        appendLine(out, std::string(attachmentMarker) + std::to_string(i + 1) + "]]");
        appendLine(out, "", job.attachmentList[i]);
        appendLine(out, endAttachmentMarker);
    }
    appendLine(out, endAttachmentsMarker);
    // Only when set: a job without them stays byte for byte what older versions write.
    if (!job.replyTo.empty()) appendLine(out, replyToMarker, job.replyTo);
    if (!job.unsubscribe.empty()) appendLine(out, unsubscribeMarker, job.unsubscribe);
    if (isColumn(grid, job.attachmentCol)) appendLine(out, attachmentColumnMarker, grid.cell(job.attachmentCol, 0), true);
    if (isColumn(grid, job.ccCol)) appendLine(out, ccColumnMarker, grid.cell(job.ccCol, 0), true);
    if (isColumn(grid, job.bccCol)) appendLine(out, bccColumnMarker, grid.cell(job.bccCol, 0), true);
    return out;
}

std::optional<std::string> whyJobFileWouldReadBackDifferently(const Job& job, std::string_view templateText) {
    // The format has no escaping: a line equal to the marker that ends its section ends it.
    const GridTable& grid = job.mailingGrid;
    if (dataColumnCount(grid) == 1) {
        for (int r = 0; r < grid.rowCount(); ++r) {
            std::string line;
            appendClean(line, grid.cell(firstDataCol, r), true);
            if (line != endGridMarker) continue;
            const std::string which = r == 0 ? "the heading of the grid" : "row " + std::to_string(r) + " of the grid";
            return which + " reads \"" + line + "\", the line that ends the grid in a job file";
        }
    }
    std::string t = withCrLfLineBreaks(templateText);
    std::replace(t.begin(), t.end(), '\x1A', ' ');
    LineReader lines(t, LineBreaks::FileLines);
    for (std::size_t n = 1; const auto line = lines.next(); ++n)
        if (*line == endTemplateMarker)
            return "line " + std::to_string(n) + " of the template reads \"" + std::string(*line) +
                   "\", the line that ends the template in a job file";
    // The file names the address and attachment columns by their headings, and a heading names
    // its right-most column.
    for (const auto& [column, name] : {std::pair{job.addressCol, "address"}, std::pair{job.attachmentCol, "attachment"},
                                       std::pair{job.ccCol, "Cc"}, std::pair{job.bccCol, "Bcc"}}) {
        if (column < firstDataCol || column >= grid.columnCount()) continue;
        const std::string heading(grid.cell(column, 0));
        if (addressColumnByHeading(grid, heading).column != column)
            return std::string("the ") + name + " column's heading \"" + heading +
                   "\" is also the heading of a column to its right, and a job file names the " + name +
                   " column by its heading";
    }
    return std::nullopt;
}

void saveJobFile(const std::string& path, Job& job, std::string_view templateText) {
    if (auto why = whyJobFileWouldReadBackDifferently(job, templateText))
        throw MessageError({"Error", MessageIcon::Error, "cannot save the job: " + *why}, ErrorCode::BadFormat);
    try {
        text::writeFileAtomically(path, jobFileText(job, templateText));
    } catch (const FileError& e) {
        throw MessageError({"Error", MessageIcon::Error, std::string("cannot write file") + pathBreak + e.what()},
                           e.code());
    }
    job.jobFileName = path;
}

JobReadResult readJobFile(const std::string& path, JobReadMode mode, Job& job,
                          const std::function<bool(const std::string&)>& exists) {
    std::size_t replaced = 0;
    // The program writes job files in the code page; only a byte-order mark says otherwise. One
    // written under a Windows page and read under UTF-8 is read in the page recognised, and said so.
    std::optional<LegacyPageRead> pageRead;
    const std::string content =
        readTextFileOrThrow(path, replaced, false, UnmarkedText::CodePage, nullptr, &pageRead);
    LineReader reader(content, LineBreaks::FileLines);
    if (const auto first = reader.next(); !first || *first != fileMarker)
        throw MessageError({"", MessageIcon::Error, "Incorrect file format"}, ErrorCode::BadFormat);

    const bool whole = mode == JobReadMode::WholeJob;
    const bool wantGrid = whole || mode == JobReadMode::GridOnly;
    const bool wantTemplate = whole || mode == JobReadMode::TemplateOnly;
    LineCursor cursor(reader);
    std::string_view missing; // the first marker the file never reached
    auto reached = [&](bool found, std::string_view marker) {
        if (!found && missing.empty()) missing = marker;
        return found;
    };

    // The whole file is taken apart before the job changes, and every part the mode reads is
    // replaced, by an empty one where the file ends too soon: a job cut off part-way must not
    // open as a mix of itself and the job that was open before.
    std::optional<std::string> subject;
    if (whole) subject = cursor.findPrefix(subjectMarker);
    if (whole) reached(subject.has_value(), subjectMarker);

    std::string_view gridSection;
    if (wantGrid && reached(cursor.findLine(gridMarker), gridMarker)) {
        bool ended = false;
        gridSection = cursor.until(endGridMarker, ended);
        reached(ended, endGridMarker);
    }

    std::optional<std::string> addressHeading;
    if (whole) addressHeading = cursor.findPrefix(addressMarker);
    if (whole) reached(addressHeading.has_value(), addressMarker);

    std::string templateText;
    if (wantTemplate && reached(cursor.findLine(templateMarker), templateMarker)) {
        bool ended = false;
        templateText = joinCrLf(cursor.until(endTemplateMarker, ended));
        reached(ended, endTemplateMarker);
    }

    JobReadResult result;
    std::vector<std::string> attachments;
    std::string replyTo, unsubscribe, attachmentHeading, ccHeading, bccHeading;
    std::string_view cutLine; // the marker of an added field whose line was cut short
    if (whole && reached(cursor.findLine(attachmentsMarker), attachmentsMarker)) {
        bool ended = false;
        while (const auto line = reader.next()) {
            if (*line == endAttachmentsMarker) {
                ended = true;
                break;
            }
            if (!line->starts_with(attachmentMarker)) continue;
            const auto pathLine = reader.next();
            if (!pathLine) break;
            const std::string file(*pathLine);
            if (exists(file))
                attachFile(attachments, file);
            else
                result.messages.push_back({"", MessageIcon::Error, "Cannot find " + file + " for attaching"});
            cursor.findLine(endAttachmentMarker);
        }
        reached(ended, endAttachmentsMarker);
        // The added fields, in any order; a line the file does not end with a line break was
        // cut short and is not taken: half an address or a link must not be mailed.
        while (ended) {
            const auto line = reader.next();
            if (!line) break;
            const bool wholeLine = reader.position() > 0 && reader.text()[reader.position() - 1] == '\n';
            for (auto [marker, value] :
                 {std::pair{replyToMarker, &replyTo}, std::pair{unsubscribeMarker, &unsubscribe},
                  std::pair{attachmentColumnMarker, &attachmentHeading}, std::pair{ccColumnMarker, &ccHeading},
                  std::pair{bccColumnMarker, &bccHeading}}) {
                if (wholeLine && line->starts_with(marker))
                    *value = std::string(line->substr(marker.size()));
                else if (!wholeLine && !line->empty() && (line->starts_with(marker) || marker.starts_with(*line)))
                    cutLine = marker;
                else
                    continue;
                break;
            }
        }
    }

    // Only the grid can still refuse (too many cells), and it refuses before it changes anything.
    if (wantGrid) {
        splitLinesIntoGrid(gridSection, LineBreaks::FileLines, '\t', true, job.bufferGrid, path);
        normalise(job.bufferGrid, job.mailingGrid);
        result.gridReplaced = true;
    }
    if (whole) {
        job.subject = subject.value_or(std::string());
        result.subjectRead = true;
        // A file that ends before the line keeps the choice the new grid's detection makes.
        if (addressHeading) {
            job.addressCol = addressColumnByHeading(job.mailingGrid, *addressHeading).column;
            result.addressColumnRead = true;
        }
        job.attachmentList = std::move(attachments);
        result.attachmentsRead = true;
        job.replyTo = std::move(replyTo);
        job.unsubscribe = std::move(unsubscribe);
        auto columnOf = [&](const std::string& heading) {
            return heading.empty() ? -1 : addressColumnByHeading(job.mailingGrid, heading).column;
        };
        job.attachmentCol = columnOf(attachmentHeading);
        job.ccCol = columnOf(ccHeading);
        job.bccCol = columnOf(bccHeading);
        job.jobFileName = path;
    }
    if (wantGrid) job.gridFileName = path;
    if (wantTemplate) result.templateText = std::move(templateText);

    result.complete = missing.empty() && cutLine.empty();
    if (!missing.empty()) result.messages.push_back(incompleteMessage(path, missing));
    if (!cutLine.empty()) result.messages.push_back(cutLineMessage(path, cutLine));
    if (pageRead) result.messages.push_back(legacyPageMessage(path, *pageRead));
    if (auto m = replacedCharactersMessage(replaced)) result.messages.push_back(std::move(*m));
    result.replaced = replaced;
    return result;
}

} // namespace quillory::merge
