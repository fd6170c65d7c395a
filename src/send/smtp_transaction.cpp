// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/smtp_transaction.h"

#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace quillory::send {
namespace {

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The address between angle brackets: surrounding brackets dropped, the domain (after the first
// "@") in its ASCII form when it has one. An address without "@" goes as it is, for the server
// to refuse.
std::string pathOf(std::string_view address) {
    if (!address.empty() && address.front() == '<') address.remove_prefix(1);
    if (!address.empty() && address.back() == '>') address.remove_suffix(1);
    const std::size_t at = address.find('@');
    if (at == std::string_view::npos || isAscii(address.substr(at + 1))) return "<" + std::string(address) + ">";
    const std::string domain(address.substr(at + 1));
    char* ascii = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                            reinterpret_cast<std::uint8_t**>(&ascii), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    // The older rules for names the current ones refuse.
    if (rc != IDN2_OK)
        rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                            reinterpret_cast<std::uint8_t**>(&ascii), IDN2_TRANSITIONAL);
    // No ASCII form: the name goes in UTF-8, which a server that takes SMTPUTF8 reads.
    std::string converted = rc == IDN2_OK && ascii ? std::string(ascii) : domain;
    idn2_free(ascii);
    return "<" + std::string(address.substr(0, at)) + "@" + converted + ">";
}

} // namespace

std::string mailCommand(std::string_view sender, const std::vector<std::string>& recipients, std::size_t dataSize,
                        const TransactionExtensions& offered) {
    // An empty sender is the null reverse-path "<>".
    std::string command = "MAIL FROM:" + pathOf(sender);
    if (offered.size && dataSize > 0) {
        char digits[24];
        command += " SIZE=";
        command.append(digits, std::to_chars(digits, digits + sizeof digits, dataSize).ptr);
    }
    if (offered.smtpUtf8 && (!isAscii(sender) || std::any_of(recipients.begin(), recipients.end(),
                                                             [](const std::string& r) { return !isAscii(r); })))
        command += " SMTPUTF8";
    return command;
}

std::string rcptCommand(std::string_view address) {
    return "RCPT TO:" + pathOf(address);
}

std::string dotStuffed(std::string_view data) {
    std::string out;
    out.reserve(data.size() + data.size() / 64 + 8);
    // The start of the message counts as the start of a line; after it only CR LF starts one
    // (a lone LF is no line end to the server).
    if (!data.empty() && data.front() == '.') out += '.';
    std::size_t from = 0;
    for (std::size_t hit; (hit = data.find("\r\n.", from)) != std::string_view::npos; from = hit + 3) {
        out.append(data.substr(from, hit + 3 - from));
        out += '.';
    }
    out.append(data.substr(from));
    const bool endsLine = data.empty() || (data.size() >= 2 && data.substr(data.size() - 2) == "\r\n");
    out += endsLine ? ".\r\n" : "\r\n.\r\n";
    return out;
}

std::optional<Reply> ReplyReader::next() {
    Reply reply;
    std::size_t at = m_start;
    for (;;) {
        const std::size_t end = m_buffer.find('\n', at);
        if (end == std::string::npos) {
            if (m_buffer.size() - m_start > maxReplyBytes) throw std::length_error("the server's reply is too long");
            if (m_start > 0 && m_start == m_buffer.size()) clear();
            return std::nullopt;
        }
        std::string_view line(m_buffer.data() + at, end - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        if (!reply.text.empty()) reply.text += ' ';
        reply.text += line;
        at = end + 1;
        const bool coded = line.size() >= 3 &&
                           std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; });
        // "250-..." goes on; "250 ...", a bare "250" and anything without a code end the reply.
        if (coded && line.size() > 3 && line[3] == '-') continue;
        if (coded) reply.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        m_start = at;
        if (m_start == m_buffer.size()) clear();
        return reply;
    }
}

} // namespace quillory::send
