#pragma once
// The header pane of the log browser: the focused mailing's date, time, subject, sender and
// attachments as HTML. Logged values are escaped, so a subject such as "R&D <2026>" shows as
// written instead of being taken for markup.

#include "log/log_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::browser {

std::string htmlEscape(std::string_view text);

// The pane's three style rules, in the order the pane takes them.
std::string headerStyleRules(int fontSize);

// `dateText` and `timeText` are the mailing's date and time as the window formats them.
std::string mailingHeaderHtml(const log::TlogReader& reader, std::uint64_t mailingOffset, std::string_view dateText,
                              std::string_view timeText);

// The line a failed row adds under its mailing's header: "Failed: " and the server's final
// reply, or "Failed" alone when the log kept none (a log written before replies were kept).
std::string failedRowHtml(const std::string* reply);
// The reply the log kept for data line `lineIndex` of the mailing at `mailingOffset`, if any.
std::optional<std::string> failureReplyOf(const log::TlogReader& reader, std::uint64_t mailingOffset,
                                          std::int32_t lineIndex);

} // namespace quillory::browser
