// SPDX-License-Identifier: GPL-3.0-or-later
// The header of a test message as it came back, which every server on its way and the sender
// could have written: Authentication-Results, DKIM-Signature, Received and the spam fields, and
// the report made of them. Whatever the bytes, the readers hold their promises.

#include "fuzz_check.h"
#include "mailbox/self_test.h"

#include <algorithm>

using namespace quillory;

namespace {

bool lowerCase(const std::string& s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::bytesOf(data, size);
    // Before a NUL byte, the From address the message was sent with; the rest is the header. Without
    // one (the fixtures that seed the corpus) the whole input is the header.
    const std::size_t nul = input.find('\0');
    const std::string parts[2] = {nul == std::string_view::npos ? "ann@example.com" : std::string(input.substr(0, nul)),
                                  std::string(nul == std::string_view::npos ? input : input.substr(nul + 1))};

    const mailbox::AuthenticationResults ar = mailbox::parseAuthenticationResults(parts[1]);
    FUZZ_CHECK(lowerCase(ar.authservId));
    for (const mailbox::AuthMethodResult& m : ar.results) {
        FUZZ_CHECK(!m.method.empty() && lowerCase(m.method) && lowerCase(m.result));
        for (const mailbox::AuthProperty& p : m.properties)
            FUZZ_CHECK(lowerCase(p.type) && lowerCase(p.property));
    }

    const mailbox::DkimSignature sig = mailbox::parseDkimSignature(parts[1]);
    FUZZ_CHECK(lowerCase(sig.domain));
    for (const std::string& h : sig.signedHeaders) {
        FUZZ_CHECK(!h.empty() && lowerCase(h));
        FUZZ_CHECK(sig.timesSigned(h) >= 1);
    }

    const mailbox::ReceivedHop hop = mailbox::parseReceived(parts[1]);
    FUZZ_CHECK(hop.tlsDetail.empty() || hop.tls == mailbox::HopTls::Yes);

    const std::vector<mailbox::HeaderField> header = mailbox::parseHeaderBlock(parts[1]);
    for (const bool oneClick : {false, true}) {
        const mailbox::SelfTestReport r = mailbox::analyseReceivedHeader(header, {parts[0], true, oneClick}, oneClick);
        // The findings come once each, in the table's order, and "all well" means no problem among them.
        FUZZ_CHECK(std::is_sorted(r.findings.begin(), r.findings.end()));
        FUZZ_CHECK(std::adjacent_find(r.findings.begin(), r.findings.end()) == r.findings.end());
        FUZZ_CHECK(r.allWell == std::none_of(r.findings.begin(), r.findings.end(),
                                             [](mailbox::Finding f) { return mailbox::findingWords(f).problem; }));
        FUZZ_CHECK(!r.findings.empty());
        FUZZ_CHECK((r.coversListUnsubscribe || r.coversListUnsubscribePost) <= r.signature.has_value());
        FUZZ_CHECK(r.trustedFields <= r.authenticationResultsCount);
        FUZZ_CHECK(r.trusted.has_value() == (r.authenticationResultsCount > 0));
        FUZZ_CHECK(r.markedSpam || !oneClick); // a copy in the junk folder is marked
        const std::string text = mailbox::selfTestReportText(r, header);
        FUZZ_CHECK(text.starts_with(std::string(mailbox::findingWords(r.findings.front()).words)));
    }
    FUZZ_CHECK(mailbox::relaxedAligned(parts[0], parts[1]) == mailbox::relaxedAligned(parts[1], parts[0]));
    return 0;
}
