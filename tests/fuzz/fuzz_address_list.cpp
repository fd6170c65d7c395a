// SPDX-License-Identifier: GPL-3.0-or-later
// An address cell. What reaches the server must be plain addresses that cannot carry
// anything else into RCPT TO (a local part outside ASCII as UTF-8, a domain always in its ASCII
// form), and the To header must read back as the same addresses.

#include "fuzz_check.h"
#include "send/address_list.h"
#include "text/code_page.h"
#include "text/error.h"

#include <algorithm>

using namespace quillory;
using namespace quillory::send;

namespace {

// The domain part: after the last "@" that is not inside the quoted local part.
std::string_view domainOf(std::string_view address) {
    bool quoted = false;
    std::size_t at = std::string_view::npos;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (quoted && address[i] == '\\') {
            ++i;
            continue;
        }
        if (address[i] == '"') quoted = !quoted;
        if (!quoted && address[i] == '@') at = i;
    }
    return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    AddressList list;
    try {
        list = parseAddressList(fuzz::bytesOf(data, size));
    } catch (const Error&) {
        return 0;
    }
    FUZZ_CHECK(!list.mailboxes.empty());
    std::string header;
    bool ascii = true;
    for (const Mailbox& box : list.mailboxes) {
        const std::string& a = box.address;
        FUZZ_CHECK(!a.empty() && a.size() <= 254);
        for (unsigned char c : a) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
        FUZZ_CHECK(text::CodePage::validUtf8(a));
        const std::string_view domain = domainOf(a);
        FUZZ_CHECK(!domain.empty());
        for (unsigned char c : domain)
            FUZZ_CHECK(c < 0x7F && c != ' ' && c != '<' && c != '>' && c != '"' && c != '\\');
        ascii = ascii && std::all_of(a.begin(), a.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    }
    for (const std::string& item : list.headerItems) {
        FUZZ_CHECK(item.find_first_of("\r\n") == std::string::npos);
        // Only an address outside ASCII (sent to SMTPUTF8 servers alone) puts 8-bit bytes here.
        if (ascii)
            for (unsigned char c : item) FUZZ_CHECK(c < 0x80);
        if (!header.empty()) header += ", ";
        header += item;
    }
    const AddressList again = parseAddressList(header);
    FUZZ_CHECK(again.addresses() == list.addresses());
    return 0;
}
