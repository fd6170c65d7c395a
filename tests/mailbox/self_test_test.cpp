// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailbox/self_test.h"
#include "session/test_message.h"
#include "text/error.h"

#include "text/file_io.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace quillory::mailbox {
namespace {

std::vector<HeaderField> sampleHeader(const std::string& name) {
    return parseHeaderBlock(text::readFile(std::string(QUILLORY_TEST_DATA) + "/self_test/" + name));
}

std::string hopsText(const SelfTestReport& r) {
    std::string out;
    for (const ReceivedHop& h : r.hops) {
        out += out.empty() ? "" : " ";
        switch (h.tls) {
        case HopTls::Yes:
            out += "tls" + (h.tlsDetail.empty() ? std::string() : ":" + h.tlsDetail);
            break;
        case HopTls::No:
            out += "plain";
            break;
        case HopTls::Local:
            out += "local";
            break;
        case HopTls::Unknown:
            out += "?";
            break;
        }
    }
    return out;
}

struct Case {
    const char* file;
    const char* from;
    bool oneClick;
    Verdict spf, dkim, dmarc;
    const char* dkimDomain;
    bool dkimAligned;
    bool spfAligned;
    bool signsUnsubscribe, signsPost;
    const char* hops; // the last hop first
    bool spam;
    std::vector<Finding> findings;
};

// Headers as the large providers and a Postfix with OpenDKIM and Dovecot write them.
TEST(SelfTestTest, ReadsTheVerdictsOfReceivedHeaders) {
    using enum Verdict;
    // A case a line or two, as a table reads.
    // clang-format off
    const Case cases[] = {
        {"gmail_signed_one_click.eml", "Ann Example <ann@example.com>", true, Pass, Pass, Pass, "example.com", true,
         true, true, true, "local tls:TLS1_3 tls:TLSv1.3", false, {Finding::SignedOneClick}},
        // No authserv-id, the results run into each other at ";", the SPF domain is a subdomain.
        {"microsoft_signed_one_click.eml", "ann@example.com", true, Pass, Pass, Pass, "example.com", true, true, true,
         true, "tls tls:TLS1_2 tls:TLS1_2 tls:TLS1_3", false, {Finding::SignedOneClick}},
        // OpenDKIM, the SPF policy service and OpenDMARC each write a field under one authserv-id.
        {"postfix_opendkim_dovecot.eml", "ann@example.org", true, Pass, Pass, Pass, "example.org", true, true, true,
         true, "local tls:TLSv1.3 local", false, {Finding::SignedOneClick}},
        {"no_authentication_results.eml", "ann@example.org", false, Missing, Missing, Missing, "example.org", true,
         false, false, false, "plain", false, {Finding::NoAuthenticationResults, Finding::HopWithoutTls}},
        // The field below the receiving server's says all passed under its name: written by the
        // sender, it changes none of the verdicts the receiving server gave.
        {"dkim_fail_forged_results_below.eml", "ann@example.com", true, SoftFail, Fail, Fail, "example.com", true,
         true, true, true, "tls plain", false,
         {Finding::DkimFailed, Finding::SpfFailed, Finding::DmarcFailed, Finding::HopWithoutTls}},
        {"dkim_pass_post_unsigned.eml", "ann@example.com", true, Pass, Pass, Pass, "example.com", true, true, true,
         false, "tls:TLSv1.2", false, {Finding::SignatureMissesUnsubscribe}},
        // d= and the SPF domain are the sending service's; the From domain sits below a two-label suffix.
        {"misaligned_signing_domain.eml", "news@shop.example.co.uk", true, Pass, Pass, Fail, "mailer-service.example",
         false, false, true, true, "tls:TLS1.3", false,
         {Finding::SignedNotAligned, Finding::SpfNotAligned, Finding::DmarcFailed}},
        {"spam_marked_plain_hop.eml", "ann@example.com", true, None, None, None, "", false, true, false, false,
         "plain", true,
         {Finding::NotSigned, Finding::DmarcNone, Finding::MarkedSpam, Finding::HopWithoutTls}},
        // h= lists List-Unsubscribe once, the message has two: the one a receiver reads first is unsigned.
        {"unsubscribe_added_after_signing.eml", "ann@example.com", true, Pass, Pass, Pass, "example.com", true, true,
         false, true, "tls", false, {Finding::SignatureMissesUnsubscribe}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<HeaderField> header = sampleHeader(c.file);
        ASSERT_FALSE(header.empty());
        const SelfTestReport r = analyseReceivedHeader(header, {c.from, true, c.oneClick});
        EXPECT_EQ(verdictWord(r.spf), verdictWord(c.spf));
        EXPECT_EQ(verdictWord(r.dkim), verdictWord(c.dkim));
        EXPECT_EQ(verdictWord(r.dmarc), verdictWord(c.dmarc));
        EXPECT_EQ(r.dkimDomain, c.dkimDomain);
        EXPECT_EQ(r.dkimAligned, c.dkimAligned);
        EXPECT_EQ(r.spfAligned, c.spfAligned);
        EXPECT_EQ(r.coversListUnsubscribe, c.signsUnsubscribe);
        EXPECT_EQ(r.coversListUnsubscribePost, c.signsPost);
        EXPECT_EQ(hopsText(r), c.hops);
        EXPECT_EQ(r.markedSpam, c.spam);
        EXPECT_EQ(r.findings, c.findings);
        // The plain words come first, each finding's own line, in order.
        const std::string text = selfTestReportText(r, header);
        std::string words;
        for (const Finding f : c.findings)
            words += std::string(findingWords(f).words) + "\n";
        EXPECT_EQ(text.substr(0, words.size()), words);
        EXPECT_EQ(r.allWell, c.findings.size() == 1 && c.findings[0] == Finding::SignedOneClick);
    }
}

TEST(SelfTestTest, PlainWordsForTheGoodCase) {
    EXPECT_EQ(findingWords(Finding::SignedOneClick).words,
              "Your provider signs the message; one-click unsubscribe will be honoured.");
    // Without an unsubscribe link there is nothing for the signature to cover.
    const std::vector<HeaderField> header = sampleHeader("dkim_pass_post_unsigned.eml");
    EXPECT_EQ(analyseReceivedHeader(header, {"ann@example.com", false, false}).findings,
              std::vector<Finding>{Finding::SignedAligned});
    // A server that checks DKIM alone: good news, with word that SPF and DMARC went unchecked.
    const std::vector<HeaderField> dkimOnly =
        parseHeaderBlock("Authentication-Results: mx.example.net; dkim=pass header.d=example.com\r\n"
                         "DKIM-Signature: v=1; d=example.com; s=k; h=from:to\r\n\r\n");
    const SelfTestReport partial = analyseReceivedHeader(dkimOnly, {"ann@example.com", false, false});
    EXPECT_EQ(partial.findings, (std::vector<Finding>{Finding::SignedAligned, Finding::SpfOrDmarcUnchecked}));
    EXPECT_TRUE(partial.allWell);
    EXPECT_EQ(selfTestReportText(partial, dkimOnly).find("List-Unsubscribe"), std::string::npos);
    // A copy found in the junk folder was marked by a filter, whatever its fields say.
    EXPECT_TRUE(analyseReceivedHeader(sampleHeader("gmail_signed_one_click.eml"), {"ann@example.com", true, true}, true)
                    .markedSpam);
}

TEST(SelfTestTest, AuthenticationResultsParts) {
    const AuthenticationResults r = parseAuthenticationResults(
        "mx.example.net 1; (a comment; with a semicolon) dkim/1 = pass (2048-bit key; unprotected) header . d = "
        "\"example.org\" header.b=\"a;b\" reason=\"good \\\"key\\\"\"; spf=neutral smtp.mailfrom=@example.org; "
        "arc=none");
    EXPECT_EQ(r.authservId, "mx.example.net");
    ASSERT_EQ(r.results.size(), 3u);
    EXPECT_EQ(r.results[0].method, "dkim");
    EXPECT_EQ(r.results[0].result, "pass");
    EXPECT_EQ(r.results[0].comment, "a comment; with a semicolon 2048-bit key; unprotected");
    EXPECT_EQ(r.results[0].property("header", "d"), "example.org");
    EXPECT_EQ(r.results[0].property("HEADER", "B"), "a;b");
    EXPECT_EQ(r.results[0].reason, "good \"key\"");
    EXPECT_EQ(r.results[1].property("smtp", "mailfrom"), "@example.org");
    EXPECT_EQ(r.results[2].method, "arc");
    EXPECT_TRUE(parseAuthenticationResults("mx.example.net; none").results.empty());
}

TEST(SelfTestTest, SignedHeaderListCountsInstances) {
    const DkimSignature s = parseDkimSignature(" v=1; d = Example.ORG ; s=k1;\r\n\th=From : To:\r\n\t from:"
                                               "List-Unsubscribe; b=x y z");
    EXPECT_EQ(s.domain, "example.org");
    EXPECT_EQ(s.selector, "k1");
    EXPECT_EQ(s.signedHeaders, (std::vector<std::string>{"from", "to", "from", "list-unsubscribe"}));
    EXPECT_EQ(s.timesSigned("FROM"), 2);
    EXPECT_EQ(s.timesSigned("List-Unsubscribe-Post"), 0);
}

TEST(SelfTestTest, RelaxedAlignmentUsesPublicSuffixes) {
    EXPECT_TRUE(relaxedAligned("mail.example.com", "Example.com"));
    EXPECT_TRUE(relaxedAligned("bounce.shop.example.co.uk", "news.shop.example.co.uk"));
    EXPECT_FALSE(relaxedAligned("other.co.uk", "shop.example.co.uk"));
    EXPECT_FALSE(relaxedAligned("example.co.uk", "co.uk"));
    EXPECT_FALSE(relaxedAligned("", "example.com"));
    EXPECT_EQ(addressDomain("\"Ann @ home\" <ann@Mail.Example.org>"), "mail.example.org");
    EXPECT_EQ(addressDomain("no address"), "");
}

} // namespace
} // namespace quillory::mailbox

namespace quillory::session {
namespace {

// The message a test sends: the row's as a mailing composes it, to the one address given alone.
TEST(TestMessageTest, TheRowsMessageGoesToTheGivenAddressAlone) {
    JobSession session([](const std::string&) { return false; });
    session.pasteGridText("Email\tName\tCopy\r\nbob@example.net\tBob\tcc@example.net\r\n");
    session.setAddressColumn(0);
    session.setCopyColumn(send::CopyField::Cc, 2);
    app::Job& job = session.job();
    job.fromName = "News";
    job.fromAddress = "news@example.org";
    job.subject = "Hello {{Name}}";
    job.unsubscribe = "https://example.org/u?n={{Name}}";
    EXPECT_EQ(defaultTestAddress(session), "news@example.org");
    EXPECT_EQ(testMessageRow(session, 7), 1);

    const TestMessage m = composeTestMessage(session, "Dear {{Name}}\r\n", 1, "Me <me@example.org>", 0);
    EXPECT_EQ(m.to, "me@example.org");
    EXPECT_EQ(m.sender, "news@example.org");
    const std::vector<mailbox::HeaderField> header = mailbox::parseHeaderBlock(m.data);
    EXPECT_EQ(mailbox::fieldValue(header, "Message-ID"), m.messageId);
    EXPECT_EQ(mailbox::fieldValue(header, "Subject"), "Hello Bob");
    EXPECT_EQ(mailbox::fieldValue(header, "Cc"), "");
    EXPECT_NE(m.data.find("\r\n\r\nDear Bob\r\n"), std::string::npos) << m.data;
    EXPECT_TRUE(m.sent.hasUnsubscribe && m.sent.oneClick);

    for (const auto& [row, to, why] : {std::tuple{1, "a@example.org, b@example.org",
                                                  "the test goes to one address, not \"a@example.org, b@example.org\""},
                                       std::tuple{2, "me@example.org", "row 2 is not a data row (the grid has 1)"}}) {
        SCOPED_TRACE(why);
        try {
            composeTestMessage(session, "x", row, to, 0);
            ADD_FAILURE() << "composed";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), why);
        }
    }
}

} // namespace
} // namespace quillory::session
