// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A row's outcome in the Job's result list, byte for byte what the log's status block keeps, so
// that the mailing, the log and everything that reads the log name the same three values.

#include <cstdint>

namespace quillory::merge {

// The row was left out on purpose (a do-not-mail address, mailed already) or never went out.
inline constexpr std::uint8_t statusNotSent = 0;
// The server took the message; a row of test mode was handled, and the log stores it as not sent.
inline constexpr std::uint8_t statusSent = 1;
inline constexpr std::uint8_t statusFailed = 2;

} // namespace quillory::merge
