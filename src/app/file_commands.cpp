// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/file_commands.h"

#include "merge/grid_reader.h"
#include "merge/job_file.h"
#include "merge/workbook_reader.h"
#include "text/code_page.h"

namespace quillory::app {

namespace {

// A grid read always counts as replacing the grid. legacyPagePath is filled only when the read
// reports a legacy page; workbook reads pass no path, so for them it stays empty.
FileCommandResult fromGridRead(merge::GridReadResult&& r, const std::string& path = {}) {
    FileCommandResult out;
    out.gridReplaced = true;
    out.messages = std::move(r.messages);
    out.legacyPage = r.legacyPage;
    if (out.legacyPage) out.legacyPagePath = path;
    out.replacedCharacters = r.replaced;
    out.formulaReport = std::move(r.formulaReport);
    return out;
}

// Copies what the job file reader reports; legacyPage keeps its default, as job reads report none.
FileCommandResult fromJobRead(merge::JobReadResult&& r) {
    FileCommandResult out;
    out.gridReplaced = r.gridReplaced;
    out.addressColumnRead = r.addressColumnRead;
    out.subjectRead = r.subjectRead;
    out.templateText = std::move(r.templateText);
    out.attachmentsRead = r.attachmentsRead;
    out.messages = std::move(r.messages);
    out.replacedCharacters = r.replaced;
    return out;
}

// Chooses the reader by tag: delimited text gets its separator and the code page, workbooks the
// settings' cell options, and a job file reads only its grid and is recorded among recent grids
// here. Any other tag, such as None, reads nothing and gives a default result.
FileCommandResult readGridAs(const std::string& path, RecentTag tag, Job& job, Settings& settings,
                             const FileExists& exists, const text::CodePage* page) {
    const merge::WorkbookReadOptions workbook{settings.workbookCells};
    switch (tag) {
    case RecentTag::Tab:
        return fromGridRead(merge::readDelimitedText(path, '\t', job.bufferGrid, job.mailingGrid, page), path);
    case RecentTag::Csv:
        return fromGridRead(merge::readDelimitedText(path, ',', job.bufferGrid, job.mailingGrid, page), path);
    case RecentTag::Excel:
        return fromGridRead(merge::readExcelWorkbook(path, job.bufferGrid, job.mailingGrid, workbook));
    case RecentTag::Xlsx:
        return fromGridRead(merge::readXlsxWorkbook(path, job.bufferGrid, job.mailingGrid, workbook));
    case RecentTag::Ods:
        return fromGridRead(merge::readOdsWorkbook(path, job.bufferGrid, job.mailingGrid, workbook));
    case RecentTag::Dor: {
        auto r = fromJobRead(merge::readJobFile(path, merge::JobReadMode::GridOnly, job, exists));
        addRecent(settings.recentGrids, path, RecentTag::Dor);
        return r;
    }
    default:
        return {};
    }
}

FileCommandResult readGrid(const std::string& path, RecentTag tag, Job& job, Settings& settings,
                           const FileExists& exists, int legacyPage = 0) {
    // legacyPage 0 is passed to CodePage::byNumber like any other number.
    FileCommandResult r = readGridAs(path, tag, job, settings, exists, text::CodePage::byNumber(legacyPage));
    // Relative names in the attachment column start from the grid's own folder.
    if (r.gridReplaced) job.gridFileName = path;
    return r;
}

FileCommandResult readTemplate(const std::string& path, RecentTag tag, Job& job, Settings& settings,
                               const FileExists& exists, int legacyPage = 0) {
    // A job file read for its template is recorded among recent templates here; plain templates
    // are recorded by the caller.
    if (tag == RecentTag::Dor) {
        auto r = fromJobRead(merge::readJobFile(path, merge::JobReadMode::TemplateOnly, job, exists));
        addRecent(settings.recentTemplates, path, RecentTag::Dor);
        return r;
    }
    merge::TemplateReadResult t = merge::readTemplateFile(path, text::CodePage::byNumber(legacyPage));
    FileCommandResult out;
    out.templateText = std::move(t.text);
    out.messages = std::move(t.messages);
    out.replacedCharacters = t.replaced;
    out.legacyPage = t.legacyPage;
    if (out.legacyPage) out.legacyPagePath = path;
    return out;
}

FileCommandResult readWholeJob(const std::string& path, Job& job, Settings& settings, const FileExists& exists) {
    auto r = fromJobRead(merge::readJobFile(path, merge::JobReadMode::WholeJob, job, exists));
    addRecent(settings.recentFiles, path, RecentTag::Dor);
    return r;
}

// list.at throws for an index past the end. The returned reference points into list, so callers
// copy the entry before moveRecentToTop reorders it.
const RecentEntry& recentEntry(const std::vector<RecentEntry>& list, std::size_t index, const FileExists& exists) {
    const RecentEntry& e = list.at(index);
    // Checked before the entry moves to the top, so a missing file leaves the list as it was.
    if (!exists(e.path)) throw merge::MessageError(fileNotFoundMessage(e.path), ErrorCode::FileNotFound);
    return e;
}

} // namespace

merge::UserMessage fileNotFoundMessage(const std::string& path) {
    // Title, icon, then the path and the text joined by merge::pathBreak.
    return {"Open", merge::MessageIcon::Error, path + merge::pathBreak + "File not found."};
}

FileCommandResult openGrid(const std::string& path, GridFilter filter, Job& job, Settings& settings,
                           const FileExists& exists, int legacyPage) {
    RecentTag tag = RecentTag::None;
    // A filter not listed keeps tag None, for which readGridAs reads nothing.
    switch (filter) {
    case GridFilter::JobFile:
        tag = RecentTag::Dor;
        break;
    case GridFilter::TabDelimited:
        tag = RecentTag::Tab;
        break;
    case GridFilter::CommaDelimited:
        tag = RecentTag::Csv;
        break;
    case GridFilter::Excel:
        tag = RecentTag::Excel;
        break;
    case GridFilter::Xlsx:
        tag = RecentTag::Xlsx;
        break;
    case GridFilter::Ods:
        tag = RecentTag::Ods;
        break;
    }
    FileCommandResult result;
    try {
        result = readGrid(path, tag, job, settings, exists, legacyPage);
    } catch (...) {
        // The file stays offered in the list even when it could not be read (out of memory
        // too), so the user can retry it once it is fixed.
        addRecent(settings.recentGrids, path, tag);
        throw;
    }
    addRecent(settings.recentGrids, path, tag);
    return result;
}

FileCommandResult openRecentGrid(std::size_t index, Job& job, Settings& settings, const FileExists& exists) {
    const RecentEntry entry = recentEntry(settings.recentGrids, index, exists);
    // Moved to the top before reading, so it stays there even if the read throws.
    moveRecentToTop(settings.recentGrids, index);
    // Read with legacy page 0, whatever page it was first opened with.
    return readGrid(entry.path, entry.tag, job, settings, exists);
}

FileCommandResult openTemplate(const std::string& path, TemplateFilter filter, Job& job, Settings& settings,
                               const FileExists& exists, int legacyPage) {
    const RecentTag tag = filter == TemplateFilter::JobFile ? RecentTag::Dor : RecentTag::Txt;
    // A template that fails to read throws before addRecent, so unlike a grid it is not added to
    // the list.
    FileCommandResult result = readTemplate(path, tag, job, settings, exists, legacyPage);
    // Job files were already recorded inside readTemplate.
    if (tag == RecentTag::Txt) addRecent(settings.recentTemplates, path, RecentTag::Txt);
    return result;
}

FileCommandResult openRecentTemplate(std::size_t index, Job& job, Settings& settings, const FileExists& exists) {
    const RecentEntry entry = recentEntry(settings.recentTemplates, index, exists);
    moveRecentToTop(settings.recentTemplates, index);
    return readTemplate(entry.path, entry.tag, job, settings, exists);
}

FileCommandResult openJobFile(const std::string& path, Job& job, Settings& settings, const FileExists& exists) {
    // Same as opening from the recent list, without the existence check or the move to the top.
    return readWholeJob(path, job, settings, exists);
}

FileCommandResult openRecentFile(std::size_t index, Job& job, Settings& settings, const FileExists& exists) {
    const RecentEntry entry = recentEntry(settings.recentFiles, index, exists);
    moveRecentToTop(settings.recentFiles, index);
    return readWholeJob(entry.path, job, settings, exists);
}

void saveJob(const std::string& path, Job& job, Settings& settings, const std::string& templateText) {
    merge::saveJobFile(path, job, templateText);
    // Recorded only once saveJobFile returns; a failed save throws before this.
    addRecent(settings.recentFiles, path, RecentTag::Dor);
}

} // namespace quillory::app
