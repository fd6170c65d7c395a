#pragma once
// The header pane of the log browser: the focused mailing's date, time, subject, sender and
// attachments as HTML. Logged values are escaped, so a subject such as "R&D <2026>" shows as
// written instead of being taken for markup.

#include "log/log_reader.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillory::browser {

std::string htmlEscape(std::string_view text);

// The pane's three style rules, in the order the pane takes them.
std::string headerStyleRules(int fontSize);

// `dateText` and `timeText` are the mailing's date and time as the window formats them.
std::string mailingHeaderHtml(const log::TlogReader& reader, std::uint64_t mailingOffset, std::string_view dateText,
                              std::string_view timeText);

} // namespace quillory::browser
