// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the header of a message the user sent to themselves says about its way: the receiving
// server's verdicts (Authentication-Results: SPF, DKIM, DMARC), what the DKIM signature covers,
// whether each hop used TLS (Received), and what spam filters wrote. Pure functions of the
// header's bytes: no network, no files, any input (a fuzzer feeds them).

#include "mailbox/bounce_reader.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::mailbox {

// ---- Authentication-Results (RFC 8601) ----------------------------------------------------------

struct AuthProperty {
    std::string type;     // ptype, lower case: "smtp", "header", "body", "policy"
    std::string property; // lower case: "mailfrom", "d", "i", "from", "b"
    std::string value;    // as written, quotes removed
};

struct AuthMethodResult {
    std::string method;  // lower case: "spf", "dkim", "dmarc", "arc", ...
    std::string result;  // lower case: "pass", "fail", "none", "softfail", ...
    std::string reason;  // reason="..." when given
    std::string comment; // the comments after the result, joined by a blank
    std::vector<AuthProperty> properties;
    // The value of ptype.property (names compared without regard to case); empty when absent.
    std::string property(std::string_view type, std::string_view name) const;
};

struct AuthenticationResults {
    std::string authservId;                // the server that wrote them
    std::vector<AuthMethodResult> results; // empty for "none"
};

// One Authentication-Results value. Comments may stand anywhere; what cannot be read is passed
// over up to the next ";", so a field that is partly damaged still gives the results it holds.
AuthenticationResults parseAuthenticationResults(std::string_view value);

// ---- DKIM-Signature (RFC 6376) -------------------------------------------------------------------

struct DkimSignature {
    std::string domain;    // d=, lower case
    std::string selector;  // s=
    std::string algorithm; // a=
    std::string identity;  // i=
    // h=: the signed header fields, lower case, in order; a name listed n times covers the n
    // last instances of that field in the message (RFC 6376 5.4.2).
    std::vector<std::string> signedHeaders;
    // How many times h= lists the field (letter case ignored).
    int timesSigned(std::string_view field) const;
};

// Tags "name=value" separated by ";", blanks (folding included) ignored around and within them.
DkimSignature parseDkimSignature(std::string_view value);

// ---- Received ------------------------------------------------------------------------------------

enum class HopTls {
    Yes,     // the line says TLS was used ("with ESMTPS", "(using TLSv1.3 ...)", "version=TLS1_3")
    No,      // the line names a protocol without TLS ("with ESMTP", "with SMTP")
    Local,   // a hand-over inside one system (LMTP, local, HTTP inside the provider)
    Unknown, // the line does not tell
};

struct ReceivedHop {
    std::string from; // the "from" clause, as written (empty when absent)
    std::string by;   // the host that received
    std::string with; // the protocol word, as written ("ESMTPS", "LMTP", ...)
    HopTls tls = HopTls::Unknown;
    std::string tlsDetail; // "TLSv1.3", "TLS1_2", ... when the line names it
    std::string line;      // the whole value
};

ReceivedHop parseReceived(std::string_view value);

// ---- the whole report ----------------------------------------------------------------------------

// What the message was sent with, to judge the header against.
struct SentMessage {
    std::string fromAddress;     // the From address
    bool hasUnsubscribe = false; // the message carried List-Unsubscribe
    bool oneClick = false;       // and List-Unsubscribe-Post (an https link)
};

enum class Verdict { Pass, Fail, SoftFail, Neutral, None, TempError, PermError, Other, Missing };

// "pass", ... as Authentication-Results write them; "missing" when no result was given.
std::string_view verdictWord(Verdict verdict);

// The plain-word findings, in the order they are told. Each has one entry in selfTestFindings().
enum class Finding {
    NoAuthenticationResults,
    SignedOneClick, // signed for the From domain, the signature covers both unsubscribe fields
    SignedAligned,  // signed for the From domain (no one-click unsubscribe to cover)
    SignatureMissesUnsubscribe,
    SignedNotAligned,
    DkimFailed,
    NotSigned,
    SpfFailed,
    SpfNotAligned,
    DmarcFailed,
    DmarcNone,
    SpfOrDmarcUnchecked,
    MarkedSpam,
    HopWithoutTls,
    HopTlsUnknown,
};

struct FindingWords {
    Finding finding;
    std::string_view key; // for scripts: "signed-one-click", ...
    bool problem;         // something for the user to put right, rather than good news
    std::string_view words;
};

// The table of plain words: what each finding means and what to do about it.
std::span<const FindingWords> selfTestFindings();
const FindingWords& findingWords(Finding finding);

struct SpamMark {
    std::string field; // as written
    std::string value;
};

struct SelfTestReport {
    std::string fromDomain;       // of the From address, lower case
    bool unsubscribeSent = false; // the message carried List-Unsubscribe
    // The receiving server's Authentication-Results: the topmost, with the fields right below it
    // that bear its authserv-id, their results together; nothing when there was none.
    std::optional<AuthenticationResults> trusted;
    std::size_t authenticationResultsCount = 0; // every one in the header, the trusted ones included
    std::size_t trustedFields = 0;              // how many of them make up `trusted`

    Verdict spf = Verdict::Missing;
    std::string spfDomain; // smtp.mailfrom's domain (or smtp.helo's)
    bool spfAligned = false;

    Verdict dkim = Verdict::Missing; // of the signature counted (see dkimDomain)
    std::string dkimDomain;          // d= of the passing signature aligned with From, else of the first one
    bool dkimAligned = false;

    Verdict dmarc = Verdict::Missing;

    std::vector<DkimSignature> signatures; // every DKIM-Signature in the header
    // The signature counted, from `signatures`, when one of its domain was found.
    std::optional<DkimSignature> signature;
    bool coversListUnsubscribe = false;     // every List-Unsubscribe of the message is signed
    bool coversListUnsubscribePost = false; // and every List-Unsubscribe-Post

    std::vector<ReceivedHop> hops; // topmost (last) first, as in the header
    std::vector<SpamMark> spamMarks;
    bool markedSpam = false;

    std::vector<Finding> findings; // in the table's order
    bool allWell = false;          // no finding is a problem
};

// The received header judged against what was sent. `arrivedInJunk`: the copy was found in a
// junk folder, which counts as a spam filter's mark.
SelfTestReport analyseReceivedHeader(std::span<const HeaderField> header, const SentMessage& sent,
                                     bool arrivedInJunk = false);

// The domain of an address ("Ann <ann@Example.org>" -> "example.org"); empty when none.
std::string addressDomain(std::string_view address);
// Relaxed alignment (RFC 7489 3.1): the two domains have the same organizational domain, the
// one below a public suffix.
bool relaxedAligned(std::string_view a, std::string_view b);

// The report as lines for a person: the findings' words first, then the details.
std::string selfTestReportText(const SelfTestReport& report, std::span<const HeaderField> header);

} // namespace quillory::mailbox
