// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Message-IDs that say which mailing and row a message belongs to, so that a bounce quoting one
// can be put back on its row of the log without the log keeping anything per row:
//   <q{started}.{row}.{check}.{random}@{domain}>
// `started` is the 16 hex digits of the bits of the start time the mailing's record holds (the
// log's own key for a mailing), `row` the row's place in the record's status block, `check` 8
// hex digits of a hash of the sender address (so that a mailing of another log that happened to
// start at the same instant is not taken for this one), `random` keeps every Message-ID apart.

#include <bit>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::send {

struct MessageTracking {
    double started = 0;
    std::int32_t statusIndex = 0;
    std::uint32_t check = 0;
};

// The sender as the check hashes it: without blanks and angle brackets, ASCII in lower case, so
// that the record's sender field and the envelope sender give the same check.
inline std::uint32_t trackingCheck(std::string_view sender) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : sender) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '<' || c == '>') continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        hash = (hash ^ c) * 16777619u;
    }
    return hash;
}

namespace detail {
inline void appendHex(std::string& out, std::uint64_t value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += hex[(value >> shift) & 15];
}
inline std::optional<std::uint64_t> parseHex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}
} // namespace detail

// The local part of a tracked Message-ID up to its random tail: "q{started}.{row}.{check}.".
inline std::string trackingPrefix(const MessageTracking& t) {
    std::string out = "q";
    detail::appendHex(out, std::bit_cast<std::uint64_t>(t.started), 16);
    out += '.';
    char digits[16];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, t.statusIndex);
    out.append(digits, ec == std::errc() ? end : digits);
    out += '.';
    detail::appendHex(out, t.check, 8);
    out += '.';
    return out;
}

// The tracking a Message-ID carries (with or without its angle brackets); nothing for one this
// program did not make this way.
inline std::optional<MessageTracking> parseTrackingId(std::string_view id) {
    while (!id.empty() && (id.front() == ' ' || id.front() == '\t' || id.front() == '<'))
        id.remove_prefix(1);
    const std::size_t at = id.find('@');
    if (at == std::string_view::npos || id.empty() || id.front() != 'q') return std::nullopt;
    std::string_view local = id.substr(1, at - 1);
    std::string_view parts[4];
    for (int i = 0; i < 4; ++i) {
        const std::size_t dot = local.find('.');
        if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
        parts[i] = local.substr(0, dot);
        local = dot == std::string_view::npos ? std::string_view() : local.substr(dot + 1);
    }
    const auto started = detail::parseHex(parts[0], 16);
    const auto check = detail::parseHex(parts[2], 8);
    std::int32_t row = -1;
    const auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), row);
    if (!started || !check || parts[1].empty() || ec != std::errc() || end != parts[1].data() + parts[1].size() ||
        row < 0 || parts[3].empty())
        return std::nullopt;
    return MessageTracking{std::bit_cast<double>(*started), row, static_cast<std::uint32_t>(*check)};
}

} // namespace quillory::send
