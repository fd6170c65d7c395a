// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailbox/self_test.h"

#include <libpsl.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace quillory::mailbox {

namespace {

// ASCII only and independent of the locale: bytes outside A–Z, UTF-8 bytes included, stay as they
// are.
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = lowerAscii(c);
    return out;
}

// Case-insensitive in ASCII; strings of different lengths never compare equal.
bool sameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// CR and LF count as blanks, so the line breaks of a folded header value are trimmed along with
// spaces.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// A structured header value split into its parts outside comments and quoted strings: the text
// with every comment taken out (a blank in its place) and the comments themselves. Quoted
// strings stay, quotes and all; a ";" inside a comment or a quoted string splits nothing.
struct Uncommented {
    std::string text;
    std::vector<std::string> comments;
};

// depth counts open parentheses, so nested comments work: "a (b (c) d) e" gives the text "a",
// three blanks and "e", and the single comment "b (c) d". The outer parentheses are left out of
// the comment, while the inner ones stay in it.
Uncommented withoutComments(std::string_view value) {
    Uncommented out;
    int depth = 0;
    bool quoted = false;
    std::string comment;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // A backslash is special only inside a comment or a quoted string; a backslash outside
        // them, or one at the very end of the value, is copied as an ordinary character.
        if (c == '\\' && i + 1 < value.size() && (quoted || depth > 0)) {
            // A quoted pair: in a comment it stands for its character; a quoted string keeps it.
            if (depth > 0)
                comment += value[i + 1];
            else
                out.text += value.substr(i, 2);
            ++i;
            continue;
        }
        // A quote inside a comment is comment text and does not open a quoted string.
        if (depth == 0 && c == '"') {
            quoted = !quoted;
            out.text += c;
        } else if (!quoted && c == '(') {
            if (depth++ > 0) comment += c;
        } else if (depth > 0 && c == ')') {
            if (--depth > 0) {
                comment += c;
            } else {
                out.comments.push_back(std::string(trimmed(comment)));
                comment.clear();
                // The blank keeps words on either side of a comment apart: "a(x)b" gives "a b",
                // not "ab".
                out.text += ' ';
            }
        } else if (depth > 0) {
            comment += c;
        } else {
            out.text += c;
        }
    }
    // An unclosed comment is a comment to the end.
    if (depth > 0) out.comments.push_back(std::string(trimmed(comment)));
    return out;
}

// Splits at `separator` outside quoted strings (comments are gone already).
std::vector<std::string_view> splitOutsideQuotes(std::string_view text, char separator) {
    // The parts are views into `text`, which must outlive them. There is always at least one part:
    // "" gives one empty part and "a;;b" gives "a", "" and "b".
    std::vector<std::string_view> parts;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Skipping the character after a backslash inside quotes keeps an escaped quote from
        // closing the string.
        if (text[i] == '\\' && quoted) {
            ++i;
        } else if (text[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && text[i] == separator) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Trims the value, then removes the surrounding quotes and resolves the quoted pairs between them;
// a value that is not quoted at both ends comes back only trimmed.
std::string unquoted(std::string_view value) {
    value = trimmed(value);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
    std::string out;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        // The i + 2 bound keeps a backslash that sits right before the closing quote as a literal
        // character.
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

// "name = value  a . b = c" as items "name=value", "a.b=c": blanks around "=" and "." outside
// quoted strings go, then blanks separate the items.
std::vector<std::string> assignments(std::string_view text) {
    // "dkim = pass header . d = example.org" is joined to "dkim=pass header.d=example.org" and
    // then split into "dkim=pass" and "header.d=example.org".
    std::string joined;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && quoted && i + 1 < text.size()) {
            joined += text.substr(i, 2);
            ++i;
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (!quoted && isBlank(c)) {
            // Look past the blanks: a following "=" or "." joins them.
            std::size_t next = i;
            while (next < text.size() && isBlank(text[next]))
                ++next;
            const bool beforeJoin = next < text.size() && (text[next] == '=' || text[next] == '.');
            const bool afterJoin = !joined.empty() && (joined.back() == '=' || joined.back() == '.');
            // A blank is written only between two words that join nothing. Leading blanks add
            // nothing, because joined is still empty.
            if (!beforeJoin && !afterJoin && !joined.empty() && joined.back() != ' ') joined += ' ';
            // Moves to the last blank of the run, so the loop's ++i lands on the next non-blank
            // character.
            i = next - 1;
            continue;
        }
        joined += c;
    }
    std::vector<std::string> items;
    // Splits at the single blanks left outside quotes, so a quoted value that contains blanks
    // stays one item.
    for (std::string_view item : splitOutsideQuotes(joined, ' '))
        if (!item.empty()) items.emplace_back(item);
    return items;
}

// The first item is "method=result" and each later one is "reason=..." or "type.property=value".
// "dkim=pass header.d=example.org header.s=sel" gives the method dkim, the result pass and two
// header properties. An empty segment returns an empty method, and callers drop that.
AuthMethodResult readResultInfo(std::string_view segment, const std::vector<std::string>& comments) {
    AuthMethodResult r;
    std::vector<std::string> items = assignments(segment);
    if (items.empty()) return r;
    const std::string& first = items.front();
    const std::size_t eq = first.find('=');
    // Without "=", substr(0, npos) takes the whole item as the method and the result stays empty.
    std::string method = lower(first.substr(0, eq));
    // "dkim/1": the method's version is of no concern here.
    if (const std::size_t slash = method.find('/'); slash != std::string::npos) method.erase(slash);
    r.method = std::string(trimmed(method));
    r.result = eq == std::string::npos ? std::string() : lower(unquoted(first.substr(eq + 1)));
    for (std::size_t i = 1; i < items.size(); ++i) {
        const std::string& item = items[i];
        const std::size_t e = item.find('=');
        // Items with no "=" or with nothing before it are skipped.
        if (e == std::string::npos || e == 0) continue;
        // Only the key is lowered; the value keeps its case and only loses its quotes.
        const std::string key = lower(item.substr(0, e));
        std::string value = unquoted(item.substr(e + 1));
        if (key == "reason") {
            r.reason = std::move(value);
            continue;
        }
        // The split is at the first dot, so "a.b.c" gives the type "a" and the property "b.c".
        const std::size_t dot = key.find('.');
        AuthProperty p;
        if (dot == std::string::npos) {
            p.property = key; // "action=none" of some servers: a property without a type
        } else {
            p.type = key.substr(0, dot);
            p.property = key.substr(dot + 1);
        }
        p.value = std::move(value);
        r.properties.push_back(std::move(p));
    }
    for (const std::string& c : comments)
        r.comment += (r.comment.empty() ? "" : " ") + c;
    return r;
}

// Expects a lowered word, as readResultInfo gives: empty means Missing, and any word outside the
// table and "hardfail" is Other.
Verdict verdictOf(std::string_view result) {
    static constexpr std::array<std::pair<std::string_view, Verdict>, 8> words{{
        {"pass", Verdict::Pass},
        {"fail", Verdict::Fail},
        {"softfail", Verdict::SoftFail},
        {"neutral", Verdict::Neutral},
        {"none", Verdict::None},
        {"temperror", Verdict::TempError},
        {"permerror", Verdict::PermError},
        {"policy", Verdict::Fail}, // a signature that verified but that local policy rejects
    }};
    if (result.empty()) return Verdict::Missing;
    for (const auto& [word, verdict] : words)
        if (word == result) return verdict;
    // "hardfail" of older verifiers.
    if (result == "hardfail") return Verdict::Fail;
    return Verdict::Other;
}

// The domain a property names: after the last "@" of "user@domain" or "@domain".
std::string domainOfValue(std::string_view value) {
    const std::size_t at = value.rfind('@');
    return lower(trimmed(at == std::string_view::npos ? value : value.substr(at + 1)));
}

// The TLS version a Received comment names ("TLSv1.3", "TLS1_2", "TLS1.3"), empty when none.
std::string tlsVersionIn(std::string_view text) {
    // The search runs on a lowered copy, but the result is cut from the original, whose offsets
    // are the same. "using TLSv1.3 with" gives "TLSv1.3", and "TLS1.3." loses its trailing dot.
    // "starttls" or "TLS_AES" has no digit after the prefix, so the search goes on.
    const std::string l = lower(text);
    for (std::size_t at = l.find("tls"); at != std::string::npos; at = l.find("tls", at + 3)) {
        std::size_t end = at + 3;
        if (end < l.size() && (l[end] == 'v' || l[end] == '_')) ++end;
        if (end >= l.size() || l[end] < '1' || l[end] > '9') continue;
        while (end < l.size() && ((l[end] >= '0' && l[end] <= '9') || l[end] == '.' || l[end] == '_'))
            ++end;
        while (end > at && (text[end - 1] == '.' || text[end - 1] == '_'))
            --end;
        return std::string(text.substr(at, end - at));
    }
    return {};
}

bool isLoopback(std::string_view from) {
    const std::string l = lower(from);
    return l.find("127.0.0.1") != std::string::npos || l.find("[::1]") != std::string::npos ||
           l.find("ipv6:::1") != std::string::npos || l.starts_with("localhost");
}

int countFields(std::span<const HeaderField> header, std::string_view name) {
    return static_cast<int>(
        std::count_if(header.begin(), header.end(), [&](const HeaderField& f) { return sameWord(f.name, name); }));
}

// The lambda runs once per process, on the first call; later calls return the same pointer.
const psl_ctx_t* publicSuffixes() {
    // The system's list when it is newer than the library's own copy (Debian's publicsuffix package).
    static const psl_ctx_t* list = [] {
        // psl_latest returns null when it cannot load a list, so the built-in list is the
        // fallback; if that is null too, organizationalDomain compares the names as they are.
        const psl_ctx_t* l = psl_latest(nullptr);
        return l ? l : psl_builtin();
    }();
    return list;
}

// "Mail.Example.co.uk." is lowered and loses its final dot, so the public suffix list gives
// "example.co.uk".
std::string organizationalDomain(std::string_view domain) {
    std::string d = lower(trimmed(domain));
    while (!d.empty() && d.back() == '.')
        d.pop_back();
    if (const psl_ctx_t* list = publicSuffixes())
        if (const char* registrable = psl_registrable_domain(list, d.c_str())) return registrable;
    // Without a list (or for a name that is a public suffix itself): the name as it is, so that
    // only equal names align.
    return d;
}

// Duplicates are ignored; the order of the findings is set later by the sort in
// analyseReceivedHeader.
void addFinding(SelfTestReport& r, Finding f) {
    if (std::find(r.findings.begin(), r.findings.end(), f) == r.findings.end()) r.findings.push_back(f);
}

// Any field whose name starts with "x-spam" or "x-rspamd", or one of the nine names in the list,
// case-insensitively.
bool isSpamField(std::string_view name) {
    static constexpr std::array<std::string_view, 9> others{"x-ms-exchange-organization-scl",
                                                            "x-forefront-antispam-report",
                                                            "x-microsoft-antispam",
                                                            "x-mailscanner-spamcheck",
                                                            "x-barracuda-spam-status",
                                                            "x-proofpoint-spam-details",
                                                            "x-ovh-spam-reason",
                                                            "x-yandex-spam",
                                                            "x-gmx-antispam"};
    const std::string l = lower(name);
    if (l.starts_with("x-spam") || l.starts_with("x-rspamd")) return true;
    return std::find(others.begin(), others.end(), l) != others.end();
}

// A spam confidence level (Microsoft: "SCL:5" in a report, or the field's whole value) of 5 or
// more is what its filters deliver to Junk.
std::optional<int> sclOf(std::string_view fieldName, std::string_view value) {
    // "SFV:SPM;SCL:5;" in a report gives 5, and "-1" is read as -1. An empty number, or text that
    // from_chars does not read in full (such as "--5" or "5 x"), gives nullopt.
    std::string_view number;
    if (sameWord(fieldName, "x-ms-exchange-organization-scl")) {
        number = trimmed(value);
    } else if (sameWord(fieldName, "x-forefront-antispam-report")) {
        const std::string l = lower(value);
        const std::size_t at = l.find("scl:");
        if (at == std::string::npos) return std::nullopt;
        // The offset found in the lowered copy applies to `value`, because lowering keeps the
        // length.
        number = value.substr(at + 4);
        std::size_t end = 0;
        while (end < number.size() && (number[end] == '-' || (number[end] >= '0' && number[end] <= '9')))
            ++end;
        number = number.substr(0, end);
    } else {
        return std::nullopt;
    }
    int scl = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), scl);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return scl;
}

// The name and the value are compared lowered. "X-Spam-Status: Yes, score=7" marks spam; an rspamd
// action such as "add header" or "reject" does as well. A listed field that matches no rule here,
// such as "X-Spam-Score", does not mark spam on its own.
bool marksSpam(const SpamMark& m) {
    const std::string name = lower(m.field);
    const std::string value = lower(trimmed(m.value));
    if (name == "x-spam-flag" || name == "x-spam" || name == "x-yandex-spam")
        return value.starts_with("yes") || value.starts_with("true") || value == "4"; // Yandex: 4 is spam
    if (name == "x-spam-status") return value.starts_with("yes");
    if (name == "x-rspamd-action") return value != "no action" && value != "greylist";
    if (const std::optional<int> scl = sclOf(m.field, m.value)) return *scl >= 5;
    return false;
}

// An Unknown hop, or a value outside the enum, reads "TLS not said".
std::string hopTlsWords(const ReceivedHop& hop) {
    switch (hop.tls) {
    case HopTls::Yes:
        return hop.tlsDetail.empty() ? "TLS" : "TLS (" + hop.tlsDetail + ")";
    case HopTls::No:
        return "no TLS";
    case HopTls::Local:
        return "inside the receiving system";
    case HopTls::Unknown:
        break;
    }
    return "TLS not said";
}

} // namespace

// Returns the first property whose type and name match case-insensitively; a missing property and
// an empty value both give "".
std::string AuthMethodResult::property(std::string_view type, std::string_view name) const {
    for (const AuthProperty& p : properties)
        if (sameWord(p.type, type) && sameWord(p.property, name)) return p.value;
    return {};
}

// "mx.example.net; dkim=pass (2048-bit key; unprotected) header.d=example.org; spf=pass" gives the
// authserv-id mx.example.net, then dkim with the comment "2048-bit key; unprotected", then spf.
AuthenticationResults parseAuthenticationResults(std::string_view value) {
    AuthenticationResults out;
    const Uncommented plain = withoutComments(value);
    // The comments of each segment go with its result: find them again by where they were.
    // Splitting the value with its comments would split at a ";" inside one, as OpenDKIM writes
    // "(2048-bit key; unprotected)".
    std::vector<std::vector<std::string>> commentsOf;
    {
        int depth = 0;
        bool quoted = false;
        std::string piece;
        // The loop runs one step past the end with a made-up ";", so the last piece is flushed
        // like the others.
        for (std::size_t i = 0; i <= value.size(); ++i) {
            const char c = i < value.size() ? value[i] : ';';
            // Quoted pairs are kept whole in the piece, so withoutComments on the piece sees the
            // same escapes it saw on the full value.
            if (i < value.size() && c == '\\' && (quoted || depth > 0) && i + 1 < value.size()) {
                piece += value.substr(i, 2);
                ++i;
                continue;
            }
            // The quote and parenthesis rules are those of withoutComments, so this loop splits at
            // the same ";" as the split of plain.text. A ")" with no "(" open is ignored.
            if (depth == 0 && c == '"') quoted = !quoted;
            if (!quoted && c == '(') ++depth;
            if (!quoted && c == ')' && depth > 0) --depth;
            // At the end the piece is flushed even inside an unclosed quote or comment.
            if (c == ';' && ((!quoted && depth == 0) || i == value.size())) {
                commentsOf.push_back(withoutComments(piece).comments);
                piece.clear();
                continue;
            }
            piece += c;
        }
    }
    // Both splits are made at the same top-level ";", so commentsOf[i] belongs to segments[i]; a
    // segment without an entry gets no comments.
    const std::vector<std::string_view> segments = splitOutsideQuotes(plain.text, ';');
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string_view segment = trimmed(segments[i]);
        static const std::vector<std::string> noComments;
        const std::vector<std::string>& comments = i < commentsOf.size() ? commentsOf[i] : noComments;
        // "mx.example.net 1" has no "=", so it is read as the authserv-id. "spf=pass
        // smtp.mailfrom=x" has its "=" before the first blank, and "spf = pass" has a blank
        // followed by "=", so both are read as a result.
        if (i == 0) {
            // Microsoft 365 leaves the authserv-id out and starts with a result.
            const std::size_t eq = segment.find('=');
            const std::size_t blank = segment.find_first_of(" \t");
            if (eq != std::string_view::npos &&
                (blank == std::string_view::npos || eq < blank || trimmed(segment.substr(blank)).starts_with("="))) {
                AuthMethodResult r = readResultInfo(segment, comments);
                // A result read from the first segment needs only a method, while the later
                // segments need a result as well.
                if (!r.method.empty()) out.results.push_back(std::move(r));
            } else {
                // "authserv-id [version]"
                out.authservId = lower(segment.substr(0, blank));
            }
            continue;
        }
        // An empty segment, such as the one after a trailing ";", and a segment that is only
        // "none" add no result.
        if (segment.empty() || sameWord(segment, "none")) continue;
        AuthMethodResult r = readResultInfo(segment, comments);
        if (!r.method.empty() && !r.result.empty()) out.results.push_back(std::move(r));
    }
    return out;
}

// A name listed twice in h= counts twice; analyseReceivedHeader compares this count with the
// number of fields in the header.
int DkimSignature::timesSigned(std::string_view field) const {
    return static_cast<int>(std::count_if(signedHeaders.begin(), signedHeaders.end(),
                                          [&](const std::string& h) { return sameWord(h, field); }));
}

// "a=rsa-sha256; d=Example.org; s=sel; h=From:To" gives the algorithm rsa-sha256, the domain
// example.org, the selector sel and the signed headers "from" and "to". The value is split at
// every ";" with no quoting, and tags other than d, s, a, i and h are ignored.
DkimSignature parseDkimSignature(std::string_view value) {
    DkimSignature sig;
    std::size_t start = 0;
    // "<=" reads a last tag that has no ";" after it; after that tag, start is past the end and
    // the loop stops.
    while (start <= value.size()) {
        std::size_t end = value.find(';', start);
        if (end == std::string_view::npos) end = value.size();
        const std::string_view tag = value.substr(start, end - start);
        // start moves on before any skip, so a tag without "=" cannot stall the loop.
        start = end + 1;
        const std::size_t eq = tag.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string name = lower(trimmed(tag.substr(0, eq)));
        // Blanks and folding inside a tag's value carry no meaning (RFC 6376 3.2).
        std::string v;
        for (const char c : tag.substr(eq + 1))
            if (!isBlank(c)) v += c;
        if (name == "d") {
            // The domain is lowered so that it compares equal with the lowered dkimDomain; the
            // selector and the identity keep their case.
            sig.domain = lower(v);
        } else if (name == "s") {
            sig.selector = v;
        } else if (name == "a") {
            sig.algorithm = lower(v);
        } else if (name == "i") {
            sig.identity = v;
        } else if (name == "h") {
            // Empty names from "::" or a trailing ":" are skipped, and every listed name is
            // lowered and kept, repeats included.
            std::size_t from = 0;
            while (from <= v.size()) {
                std::size_t colon = v.find(':', from);
                if (colon == std::string::npos) colon = v.size();
                if (colon > from) sig.signedHeaders.push_back(lower(std::string_view(v).substr(from, colon - from)));
                from = colon + 1;
            }
        }
    }
    return sig;
}

ReceivedHop parseReceived(std::string_view value) {
    ReceivedHop hop;
    hop.line = std::string(trimmed(value));
    const Uncommented plain = withoutComments(value);
    // The date follows the last ";"; the clauses come before it.
    std::string_view clauses = plain.text;
    if (const std::size_t semi = clauses.rfind(';'); semi != std::string_view::npos) clauses = clauses.substr(0, semi);
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < clauses.size();) {
        while (i < clauses.size() && isBlank(clauses[i]))
            ++i;
        std::size_t end = i;
        while (end < clauses.size() && !isBlank(clauses[end]))
            ++end;
        if (end > i) words.push_back(clauses.substr(i, end - i));
        i = end;
    }
    static constexpr std::array<std::string_view, 5> clauseNames{"from", "by", "via", "with", "id"};
    // The first "from", "by" and "with" win. A clause word that ends the list has no word after it
    // and is ignored.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (sameWord(words[i], "from") && hop.from.empty()) hop.from = std::string(words[i + 1]);
        if (sameWord(words[i], "by") && hop.by.empty()) hop.by = std::string(words[i + 1]);
        if (sameWord(words[i], "with") && hop.with.empty()) {
            // "with Microsoft SMTP Server": the protocol may take several words, up to the next clause.
            std::string with;
            // The protocol takes words up to the next from, by, via, with, id or for.
            for (std::size_t j = i + 1; j < words.size(); ++j) {
                if (std::any_of(clauseNames.begin(), clauseNames.end(),
                                [&](std::string_view n) { return sameWord(words[j], n); }) ||
                    sameWord(words[j], "for"))
                    break;
                with += (with.empty() ? "" : " ") + std::string(words[j]);
            }
            hop.with = with;
        }
    }
    // The "from" clause's comment ("(mail.example.org [192.0.2.1])") tells a loopback hop.
    std::string fromWhere = hop.from;
    // Only the first comment that has a "[" is added, and only when the from word has none; after
    // that, fromWhere contains "[", so no later comment is added.
    for (const std::string& c : plain.comments)
        if (fromWhere.find('[') == std::string::npos && c.find('[') != std::string::npos) fromWhere += " " + c;

    // The first comment that names TLS decides Yes; tlsDetail stays empty when that comment holds
    // no version.
    for (const std::string& c : plain.comments) {
        const std::string l = lower(c);
        if (l.find("using tls") != std::string::npos || l.find("version=tls") != std::string::npos ||
            l.find("version=tlsv") != std::string::npos || l.starts_with("tls1") || l.starts_with("tlsv1")) {
            hop.tls = HopTls::Yes;
            hop.tlsDetail = tlsVersionIn(c);
            break;
        }
    }
    if (hop.tls != HopTls::Yes) {
        // Exim: "with esmtps (TLS1.3) tls TLS_AES_256_GCM_SHA384" puts the version after the protocol.
        const std::string with = lower(hop.with);
        const std::string firstWord = with.substr(0, with.find(' '));
        static constexpr std::array<std::string_view, 7> tlsWords{"esmtps",    "esmtpsa",    "lmtps", "lmtpsa",
                                                                  "utf8smtps", "utf8smtpsa", "https"};
        static constexpr std::array<std::string_view, 6> plainWords{"esmtp",    "smtp",      "esmtpa",
                                                                    "utf8smtp", "utf8smtpa", "asmtp"};
        static constexpr std::array<std::string_view, 6> localWords{"lmtp", "lmtpa", "local", "http", "mapi", "imap"};
        const auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), firstWord) != list.end(); };
        if (in(tlsWords))
            hop.tls = HopTls::Yes;
        else if (in(localWords))
            hop.tls = HopTls::Local;
        else if (in(plainWords))
            // No "from": the system handed the message on inside itself, naming no peer (Gmail's
            // "by 2002:... with SMTP").
            hop.tls = hop.from.empty() || isLoopback(fromWhere) ? HopTls::Local : HopTls::No;
        else if (!with.empty() && isLoopback(fromWhere))
            hop.tls = HopTls::Local;
        // A hop found to use TLS from its protocol word still looks through every comment for a
        // version.
        if (hop.tls == HopTls::Yes && hop.tlsDetail.empty())
            for (const std::string& c : plain.comments)
                if (std::string v = tlsVersionIn(c); !v.empty()) {
                    hop.tlsDetail = v;
                    break;
                }
    }
    return hop;
}

// The inverse of verdictOf for the words in its table; Missing, and any value outside the enum,
// reads "missing".
std::string_view verdictWord(Verdict verdict) {
    switch (verdict) {
    case Verdict::Pass:
        return "pass";
    case Verdict::Fail:
        return "fail";
    case Verdict::SoftFail:
        return "softfail";
    case Verdict::Neutral:
        return "neutral";
    case Verdict::None:
        return "none";
    case Verdict::TempError:
        return "temperror";
    case Verdict::PermError:
        return "permerror";
    case Verdict::Other:
        return "other";
    case Verdict::Missing:
        break;
    }
    return "missing";
}

// Each row holds a finding, its short key, whether it is a problem (which sets allWell) and the
// text shown to the user.
std::span<const FindingWords> selfTestFindings() {
    static constexpr std::array<FindingWords, 15> table{{
        {Finding::NoAuthenticationResults, "no-authentication-results", true,
         "The receiving server wrote no Authentication-Results: it does not say whether SPF, DKIM and DMARC "
         "pass, so this test cannot tell either. Send the test to an address at a large mailbox provider "
         "(\"Send to\") to see their verdict."},
        {Finding::SignedOneClick, "signed-one-click", false,
         "Your provider signs the message; one-click unsubscribe will be honoured."},
        {Finding::SignedAligned, "signed", false,
         "Your provider signs the message with your From domain (DKIM passes)."},
        {Finding::SignatureMissesUnsubscribe, "signature-misses-unsubscribe", true,
         "Your provider signs the message, but the signature does not cover both List-Unsubscribe and "
         "List-Unsubscribe-Post: mailbox providers will not offer one-click unsubscribe for it. Ask your "
         "provider to sign both fields (or send through one that does)."},
        {Finding::SignedNotAligned, "signed-not-aligned", true,
         "The message is signed, but for another domain than the one of your From address, so DMARC cannot "
         "pass on the signature. Set up DKIM signing for your From domain at your provider (a DNS record they "
         "give you)."},
        {Finding::DkimFailed, "dkim-failed", true,
         "The DKIM signature does not verify: the message was changed on its way, or the key in DNS does not "
         "match. Check the DKIM record of your domain with your provider."},
        {Finding::NotSigned, "not-signed", true,
         "Your provider does not sign the message (no DKIM signature). Large mailbox providers expect one from "
         "bulk senders: set up DKIM for your From domain at your provider."},
        {Finding::SpfFailed, "spf-failed", true,
         "SPF fails: the server that sent the message is not among those your domain's SPF record allows. Add "
         "your provider to the SPF record (a TXT record in DNS)."},
        {Finding::SpfNotAligned, "spf-not-aligned", false,
         "SPF passes for another domain than your From address's (the provider's own bounce address); that is "
         "common and harmless while DKIM passes for your domain."},
        {Finding::DmarcFailed, "dmarc-failed", true,
         "DMARC fails: neither SPF nor DKIM pass for your From domain. Receivers may refuse the mailing or put "
         "it in the spam folder."},
        {Finding::DmarcNone, "dmarc-none", true,
         "Your From domain publishes no DMARC policy. Large mailbox providers require one from bulk senders: "
         "add a TXT record _dmarc.<your domain> (\"v=DMARC1; p=none\" at least)."},
        {Finding::SpfOrDmarcUnchecked, "spf-or-dmarc-unchecked", false,
         "The receiving server's results leave SPF or DMARC out, so this test cannot tell whether they pass; a "
         "large mailbox provider's verdict can: send the test to an address you have there."},
        {Finding::MarkedSpam, "marked-spam", true,
         "A spam filter marked the message as spam. Look at the spam headers below for its reasons; the "
         "authentication above is the usual first cause."},
        {Finding::HopWithoutTls, "hop-without-tls", true,
         "A server passed the message on without TLS (see the hops below): anyone on that path could read it."},
        {Finding::HopTlsUnknown, "hop-tls-unknown", false, "Some hops do not say whether they used TLS."},
    }};
    return table;
}

// The result of find_if is dereferenced without a check, so every Finding passed here must have a
// row in the table.
const FindingWords& findingWords(Finding finding) {
    const auto table = selfTestFindings();
    return *std::find_if(table.begin(), table.end(), [&](const FindingWords& w) { return w.finding == finding; });
}

std::string addressDomain(std::string_view address) {
    // The address between angle brackets when there are any.
    if (const std::size_t open = address.rfind('<'); open != std::string_view::npos) {
        const std::size_t close = address.find('>', open);
        address = address.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
    }
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return {};
    return lower(trimmed(address.substr(at + 1)));
}

// Relaxed alignment: "mail.example.org" and "example.org" both reduce to "example.org" and align.
// An empty domain on either side never aligns.
bool relaxedAligned(std::string_view a, std::string_view b) {
    if (trimmed(a).empty() || trimmed(b).empty()) return false;
    return organizationalDomain(a) == organizationalDomain(b);
}

// Reads the fields from the top down (the receiving server's first), keeping the believed
// Authentication-Results, the signatures, the hops and the spam marks. It then picks the SPF,
// DMARC and DKIM verdicts, checks whether the signature covers the unsubscribe fields, and derives
// the findings from all of these.
SelfTestReport analyseReceivedHeader(std::span<const HeaderField> header, const SentMessage& sent, bool arrivedInJunk) {
    SelfTestReport r;
    r.fromDomain = addressDomain(sent.fromAddress);
    r.unsubscribeSent = sent.hasUnsubscribe;
    bool trustedGroupOpen = false;
    for (const HeaderField& f : header) {
        if (sameWord(f.name, "Authentication-Results")) {
            ++r.authenticationResultsCount;
            // Each server prepends its fields, so the topmost is the receiving server's own: the
            // one that delivered to this mailbox. Those below it came with the message, and anyone
            // on the way, the sender included, could have written them (a receiving server need
            // only remove forgeries of its own authserv-id, RFC 8601 5), so the topmost is
            // believed. One server's verifiers often write a field each (OpenDKIM for DKIM, a
            // policy service for SPF), so the fields right below it with the same authserv-id add
            // the methods it does not give; they never change a verdict it gave.
            AuthenticationResults one = parseAuthenticationResults(f.value);
            if (!r.trusted) {
                r.trusted = std::move(one);
                r.trustedFields = 1;
                // A group can take in later fields only when the first field names an authserv-id;
                // without one, nothing else can be matched to it.
                trustedGroupOpen = !r.trusted->authservId.empty();
            } else if (trustedGroupOpen && one.authservId == r.trusted->authservId) {
                std::vector<std::string> given;
                for (const AuthMethodResult& m : r.trusted->results)
                    given.push_back(m.method);
                bool added = false;
                for (AuthMethodResult& m : one.results)
                    if (std::find(given.begin(), given.end(), m.method) == given.end()) {
                        r.trusted->results.push_back(std::move(m));
                        added = true;
                    }
                // trustedFields counts only the fields that added a method; the report calls the
                // remaining fields not believed.
                if (added) ++r.trustedFields;
            } else {
                trustedGroupOpen = false;
            }
        } else if (sameWord(f.name, "DKIM-Signature")) {
            r.signatures.push_back(parseDkimSignature(f.value));
        } else if (sameWord(f.name, "Received")) {
            r.hops.push_back(parseReceived(f.value));
        } else if (isSpamField(f.name)) {
            SpamMark m{f.name, f.value};
            // Every spam field is kept for the report, whether or not it marks spam.
            r.markedSpam = r.markedSpam || marksSpam(m);
            r.spamMarks.push_back(std::move(m));
        }
    }
    // Delivery to the Junk folder counts as marked even when no field says so.
    r.markedSpam = r.markedSpam || arrivedInJunk;

    if (r.trusted) {
        const AuthMethodResult* spf = nullptr;
        const AuthMethodResult* dmarc = nullptr;
        const AuthMethodResult* dkim = nullptr;
        bool dkimChosenAligned = false;
        // The first spf and the first dmarc result are taken; for DKIM every result is ranked.
        for (const AuthMethodResult& m : r.trusted->results) {
            if (m.method == "spf" && !spf) spf = &m;
            if (m.method == "dmarc" && !dmarc) dmarc = &m;
            if (m.method != "dkim") continue;
            std::string d = m.property("header", "d");
            // Without header.d, the domain comes from header.i, the part after its "@".
            if (d.empty()) d = domainOfValue(m.property("header", "i"));
            const bool pass = verdictOf(m.result) == Verdict::Pass;
            const bool aligned = relaxedAligned(d, r.fromDomain);
            // The signature that counts: a passing one aligned with From, else any passing one,
            // else the first.
            const int rank = pass ? (aligned ? 2 : 1) : 0;
            const int chosenRank = !dkim                                      ? -1
                                   : verdictOf(dkim->result) == Verdict::Pass ? (dkimChosenAligned ? 2 : 1)
                                                                              : 0;
            if (rank > chosenRank) {
                dkim = &m;
                dkimChosenAligned = aligned;
                r.dkimDomain = lower(d);
            }
        }
        if (spf) {
            r.spf = verdictOf(spf->result);
            // The SPF domain comes from smtp.mailfrom, and from smtp.helo when there is no
            // mailfrom.
            std::string mailFrom = spf->property("smtp", "mailfrom");
            if (mailFrom.empty()) mailFrom = spf->property("smtp", "helo");
            r.spfDomain = domainOfValue(mailFrom);
            r.spfAligned = relaxedAligned(r.spfDomain, r.fromDomain);
        }
        if (dmarc) r.dmarc = verdictOf(dmarc->result);
        if (dkim) {
            r.dkim = verdictOf(dkim->result);
            r.dkimAligned = dkimChosenAligned;
            for (const DkimSignature& s : r.signatures)
                if (s.domain == r.dkimDomain) {
                    r.signature = s;
                    break;
                }
        }
    } else {
        // Nobody verified: the signature of the From domain, if any, is at least what was sent.
        for (const DkimSignature& s : r.signatures)
            if (relaxedAligned(s.domain, r.fromDomain)) {
                r.signature = s;
                r.dkimDomain = s.domain;
                r.dkimAligned = true;
                break;
            }
        // The fallback first signature leaves dkimAligned unset.
        if (!r.signature && !r.signatures.empty()) {
            r.signature = r.signatures.front();
            r.dkimDomain = r.signature->domain;
        }
    }
    if (r.signature) {
        // With one List-Unsubscribe in the header and h= listing it once, it is covered. With two
        // in the header and one listing, it is not.
        const int unsubscribes = countFields(header, "List-Unsubscribe");
        const int posts = countFields(header, "List-Unsubscribe-Post");
        // A field listed once in h= covers one instance, the last: another one added above it
        // would go unsigned, and a receiver takes the first it finds.
        r.coversListUnsubscribe = unsubscribes > 0 && r.signature->timesSigned("List-Unsubscribe") >= unsubscribes;
        r.coversListUnsubscribePost = posts > 0 && r.signature->timesSigned("List-Unsubscribe-Post") >= posts;
    }

    // The findings, as the table orders them.
    if (!r.trusted) addFinding(r, Finding::NoAuthenticationResults);
    const bool dkimPasses = r.dkim == Verdict::Pass;
    // At most one DKIM finding. One-click needs both fields signed, while a plain unsubscribe
    // needs only List-Unsubscribe.
    if (dkimPasses && r.dkimAligned) {
        if (sent.oneClick) {
            addFinding(r, r.coversListUnsubscribe && r.coversListUnsubscribePost ? Finding::SignedOneClick
                                                                                 : Finding::SignatureMissesUnsubscribe);
        } else if (sent.hasUnsubscribe && !r.coversListUnsubscribe) {
            addFinding(r, Finding::SignatureMissesUnsubscribe);
        } else {
            addFinding(r, Finding::SignedAligned);
        }
    } else if (dkimPasses) {
        addFinding(r, Finding::SignedNotAligned);
    } else if (r.dkim == Verdict::Fail || r.dkim == Verdict::PermError || r.dkim == Verdict::TempError ||
               r.dkim == Verdict::Neutral) {
        addFinding(r, Finding::DkimFailed);
    } else if (r.trusted || r.signatures.empty()) {
        addFinding(r, Finding::NotSigned);
    }
    if (r.spf == Verdict::Fail || r.spf == Verdict::SoftFail) addFinding(r, Finding::SpfFailed);
    // With no SPF domain there is nothing to align, so no finding.
    if (r.spf == Verdict::Pass && !r.spfAligned && !r.spfDomain.empty()) addFinding(r, Finding::SpfNotAligned);
    if (r.dmarc == Verdict::Fail) addFinding(r, Finding::DmarcFailed);
    if (r.dmarc == Verdict::None) addFinding(r, Finding::DmarcNone);
    // Only when results were believed; with none, NoAuthenticationResults already says so.
    if (r.trusted && (r.spf == Verdict::Missing || r.dmarc == Verdict::Missing))
        addFinding(r, Finding::SpfOrDmarcUnchecked);
    if (r.markedSpam) addFinding(r, Finding::MarkedSpam);
    if (std::any_of(r.hops.begin(), r.hops.end(), [](const ReceivedHop& h) { return h.tls == HopTls::No; }))
        addFinding(r, Finding::HopWithoutTls);
    if (std::any_of(r.hops.begin(), r.hops.end(), [](const ReceivedHop& h) { return h.tls == HopTls::Unknown; }))
        addFinding(r, Finding::HopTlsUnknown);
    // The sort is by the enum's value; addFinding has already removed duplicates.
    std::sort(r.findings.begin(), r.findings.end());
    // allWell is true when no finding is marked as a problem in the table; findings that are only
    // notes do not count.
    r.allWell = std::none_of(r.findings.begin(), r.findings.end(), [](Finding f) { return findingWords(f).problem; });
    return r;
}

// Renders the report as plain text: the findings' sentences, the three verdicts, the signatures,
// the hops, the spam fields, and finally the header that was passed in.
std::string selfTestReportText(const SelfTestReport& r, std::span<const HeaderField> header) {
    std::string out;
    for (const Finding f : r.findings)
        out += std::string(findingWords(f).words) + "\n";

    out += "\nAuthentication (";
    if (r.trusted)
        out += "the receiving server's verdicts" +
               (r.trusted->authservId.empty() ? std::string() : ", " + r.trusted->authservId);
    else
        out += "no Authentication-Results";
    out += "):\n";
    out += "  SPF: " + std::string(verdictWord(r.spf));
    if (!r.spfDomain.empty())
        out += " for " + r.spfDomain + (r.spfAligned ? " (aligned with " : " (not aligned with ") + r.fromDomain + ")";
    out += "\n  DKIM: " + std::string(verdictWord(r.dkim));
    if (!r.dkimDomain.empty())
        out +=
            " for d=" + r.dkimDomain + (r.dkimAligned ? " (aligned with " : " (not aligned with ") + r.fromDomain + ")";
    out += "\n  DMARC: " + std::string(verdictWord(r.dmarc)) + "\n";
    // With three Authentication-Results fields of which two were believed, the line reads "1
    // more".
    if (r.authenticationResultsCount > r.trustedFields)
        out += "  (" + std::to_string(r.authenticationResultsCount - r.trustedFields) +
               " more Authentication-Results further down, written before the receiving server: not believed)\n";

    out += "\nDKIM signatures:";
    if (r.signatures.empty()) out += " none";
    out += "\n";
    for (const DkimSignature& s : r.signatures) {
        // The selector is printed even when empty, while a=, when missing, is left out.
        out += "  d=" + s.domain + " s=" + s.selector + (s.algorithm.empty() ? "" : " a=" + s.algorithm) + "\n  h=";
        for (std::size_t i = 0; i < s.signedHeaders.size(); ++i)
            out += (i ? ":" : "") + s.signedHeaders[i];
        out += "\n";
    }
    // Whether the unsubscribe fields are signed matters only to a message that has them.
    if (r.signature && r.unsubscribeSent) {
        out += "  List-Unsubscribe: " + std::string(r.coversListUnsubscribe ? "signed" : "not signed") +
               "\n  List-Unsubscribe-Post: " + (r.coversListUnsubscribePost ? "signed" : "not signed") + "\n";
    }

    // The hops keep the header's order, and the topmost Received is the last hop.
    out += "\nHops (the last first):\n";
    if (r.hops.empty()) out += "  no Received lines\n";
    for (const ReceivedHop& h : r.hops) {
        out += "  " + (h.from.empty() ? std::string("?") : h.from) + " -> " + (h.by.empty() ? std::string("?") : h.by);
        if (!h.with.empty()) out += " with " + h.with;
        out += ": " + hopTlsWords(h) + "\n";
    }

    out += "\nSpam filter:";
    if (r.spamMarks.empty()) out += " no spam headers";
    out += r.markedSpam ? " marked as spam\n" : "\n";
    for (const SpamMark& m : r.spamMarks)
        out += "  " + m.field + ": " + m.value + "\n";

    out += "\nThe header as received:\n";
    // Each field is written as "name: value", in the header's order.
    for (const HeaderField& f : header)
        out += "  " + f.name + ": " + f.value + "\n";
    return out;
}

} // namespace quillory::mailbox
