// SPDX-License-Identifier: GPL-3.0-or-later
// The message composer. After an option byte: subject, sender name, sender address,
// recipient cell, row headers (Reply-To, a tab, unsubscribe), body, separated by NUL bytes. Every line of the message
// stays within 998 bytes, no folded header line is blank, and the header block is ASCII but
// for addresses with letters outside ASCII before the @ (which go to SMTPUTF8 servers only).

#include "fuzz_check.h"
#include "send/message.h"
#include "text/error.h"

#include <chrono>

using namespace quillory;
using namespace quillory::send;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto f = fuzz::fields(fuzz::bytesOf(data + 1, size - 1), 6);
    Message m;
    m.setContentType((data[0] & 1) ? ContentType::MultipartMixed : ContentType::TextPlain);
    m.setSubject(f[0]);
    m.setSenderName(f[1]);
    m.setSenderAddress(f[2]);
    m.setRecipientsFromCell(f[3]);
    const std::size_t tab = f[4].find('\t');
    m.setRowHeaders(f[4].substr(0, tab), tab == std::string::npos ? std::string() : f[4].substr(tab + 1));
    std::vector<std::string> body;
    for (std::size_t start = 0;;) {
        const std::size_t nl = f[5].find('\n', start);
        body.push_back(f[5].substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    m.setBodyLines(std::move(body));
    std::string raw;
    try {
        using namespace std::chrono;
        raw = m.compose(MessageTime{sys_days{year{2024} / 3 / 5} + hours{13}, 60});
    } catch (const Error&) {
        return 0;
    }
    bool asciiAddresses = true;
    for (const std::string& address : m.recipients())
        for (unsigned char c : address) asciiAddresses = asciiAddresses && c < 0x80;
    for (unsigned char c : m.envelopeSender()) asciiAddresses = asciiAddresses && c < 0x80;
    const std::size_t headerEnd = raw.find("\r\n\r\n");
    FUZZ_CHECK(headerEnd != std::string::npos);
    for (std::size_t start = 0; start < raw.size();) {
        const std::size_t end = raw.find("\r\n", start);
        FUZZ_CHECK(end != std::string::npos);
        const std::string_view line(raw.data() + start, end - start);
        FUZZ_CHECK(line.size() <= 998);
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
        if (start <= headerEnd) {
            if (asciiAddresses)
                for (unsigned char c : line) FUZZ_CHECK(c < 0x80);
            if (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
                FUZZ_CHECK(line.find_first_not_of(" \t") != std::string_view::npos);
        }
        start = end + 2;
    }
    return 0;
}
