// SPDX-License-Identifier: GPL-3.0-or-later
// A token endpoint's reply, as a provider (or whoever answers in its place) sends it. Whatever
// the bytes, the reader either refuses them or returns fields that read back the same when
// written out again as JSON.

#include "fuzz_check.h"
#include "send/oauth.h"
#include "text/error.h"

using namespace quillory;

namespace {

std::string jsonString(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::pair<std::string, std::string>> fields;
    try {
        fields = send::parseJsonObjectFields(fuzz::bytesOf(data, size));
    } catch (const Error&) {
        return 0;
    }
    FUZZ_CHECK(fields.size() <= size);
    std::string again = "{";
    for (const auto& [name, value] : fields) {
        if (again.size() > 1) again += ',';
        again += jsonString(name) + ':' + jsonString(value);
    }
    again += '}';
    FUZZ_CHECK(send::parseJsonObjectFields(again) == fields);
    return 0;
}
