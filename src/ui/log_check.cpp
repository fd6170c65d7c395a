// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/log_check.h"

#include "log/file_lock.h"
#include "log/log_reader.h"
#include "merge/user_message.h"
#include "text/error.h"
#include "text/file_io.h"
#include "text/path_text.h"

namespace quillory::ui {

std::string mailingsText(long long n) {
    // Only exactly 1 takes the singular; 0 gives "0 mailings".
    return std::to_string(n) + (n == 1 ? " mailing" : " mailings");
}

namespace {

// The format's checks say "not a mailing log file (why)"; the message says the first part itself.
std::string why(std::string detail) {
    constexpr std::string_view said = "not a mailing log file (";
    // Text without that exact opening and closing bracket is returned unchanged.
    if (detail.starts_with(said) && detail.ends_with(')')) detail = detail.substr(said.size(), detail.size() - said.size() - 1);
    return detail;
}

} // namespace

LogFileCheck checkLogFile(const std::string& path) {
    LogFileCheck check;
    // A file that is not there stays Usable, since the writer will create it.
    if (!text::fileExists(path)) return check;
    std::unique_ptr<log::LockedFile> file;
    try {
        // A file that cannot be opened or locked now stays Usable; the writer reports its own
        // reason later.
        file = log::LockedFile::openForReading(path);
    } catch (const Error&) {
        return check;
    }
    if (log::isNewLogFile(*file)) return check;
    const std::string notALog = "This file is not a mailing log; Quillory logs mailings only in a log of its own:" +
                                std::string(merge::pathBreak) + path + merge::pathBreak;
    try {
        const log::IntactRecords intact = log::readIntactRecords(*file);
        if (!intact.damage) return check;
        // With no intact mailing there is nothing to save, so the damaged file is refused as not a
        // log.
        if (intact.damage->intactMailings == 0) {
            check.kind = LogFileCheck::Kind::NotALog;
            check.text = notALog + "(" + why(intact.damage->detail) + ")" + merge::pathBreak +
                         "Choose another log file, or a new name for one.";
            return check;
        }
        check.kind = LogFileCheck::Kind::Damaged;
        check.intactMailings = intact.damage->intactMailings;
        const bool one = check.intactMailings == 1;
        // For example, 3 intact mailings give "Save the 3 mailings", while 1 gives "Save the
        // mailing"; the detail is shown as read, without why.
        check.text = "The log is damaged after mailing " + std::to_string(check.intactMailings) + " (" +
                     intact.damage->detail + "), so no mailing can be added to it:" + merge::pathBreak + path +
                     merge::pathBreak + "Save the " +
                     (one ? std::string("mailing") : mailingsText(check.intactMailings)) +
                     " before the damage as a new log, and log in that one from now on?";
    } catch (const FormatError& e) {
        // This handler comes before the general one, so a FormatError that is also an Error still
        // gets the not-a-log text.
        check.kind = LogFileCheck::Kind::NotALog;
        check.text =
            notALog + "(" + why(e.what()) + ")" + merge::pathBreak + "Choose another log file, or a new name for one.";
    } catch (const Error&) {
        // Unreadable now: the writer says why when it opens the file.
    }
    return check;
}

std::optional<std::string> refuseLogFile(Prompter& prompter, FileChooser& chooser, const std::string& path,
                                         const LogFileCheck& check, const std::string& dir) {
    // Only a usable check hands back the path unchanged; the other kinds return another path or
    // nothing.
    if (check.kind == LogFileCheck::Kind::Usable) return path;
    if (check.kind == LogFileCheck::Kind::NotALog) {
        prompter.error("Error", check.text);
        return std::nullopt;
    }
    if (!prompter.ask("Damaged log", MessageIcon::Warning, check.text)) return std::nullopt;
    const auto choice = chooser.saveFile("Save intact mailings as", dir, {"quillory log (*.log)"}, 0,
                                         /*confirmOverwrite=*/true);
    // A cancelled chooser or an empty path leaves the damaged log unused.
    if (!choice || choice->path.empty()) return std::nullopt;
    std::string to = choice->path;
    // For example, "backup" becomes "backup.log", while "backup.txt" keeps its own extension.
    if (text::fileExt(to).empty()) to += ".log";
    try {
        // Saving onto the damaged file itself is refused, since it would be read from and written
        // to at once.
        if (text::samePath(to, path)) throw Error("the intact mailings go to a new log, not to " + to + " itself");
        // The damaged file is opened afresh for reading; the lock object lasts only for this call.
        const int copied = log::writeIntactRecords(*log::LockedFile::openForReading(path), to);
        // For example, 1 gives "1 mailing was written to", and 4 gives "4 mailings were written
        // to".
        prompter.information("", mailingsText(copied) + (copied == 1 ? " was" : " were") + " written to " + to);
    } catch (const Error& e) {
        prompter.error("Error", e.what());
        return std::nullopt;
    }
    // The new log's path is returned so the caller logs there instead of in the damaged file.
    return to;
}

} // namespace quillory::ui
