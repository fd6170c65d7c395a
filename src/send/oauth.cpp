// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/oauth.h"

#include "text/code_page.h"
#include "text/error.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <system_error>

namespace quillory::send {
namespace {

// JSON's bare words and numbers are ASCII; <cctype> would follow the user's locale.
constexpr bool isAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Packs the bytes eight bits at a time into an accumulator and emits one character per full six
// bits. Example: the single byte 0xFF emits alphabet[0x3F] '_', leaves two bits, and the tail pads
// them to 0x30, giving "_w". Thirty-two bytes give 42 full characters plus one from the last 4
// bits, so 43 in all.
std::string base64Url(const unsigned char* bytes, std::size_t size) {
    // The URL-safe alphabet: '-' and '_' take the places of '+' and '/', so the result can go into
    // a URL or form field as it is.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Bits shifted off the top of the 32-bit accumulator are never needed. At most 5 bits are
        // left over before each shift, so only the low 13 bits are ever read.
        bits = (bits << 8) | bytes[i];
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[(bits >> count) & 0x3F];
        }
    }
    // The leftover bits (2 or 4) are shifted up to the high end of a last six-bit group, with
    // zeros below.
    if (count > 0) out += alphabet[(bits << (6 - count)) & 0x3F];
    return out; // no padding, as RFC 7636 wants
}

// ---- a small JSON reader: a token endpoint's reply is one flat object ----------------------

class JsonCursor {
public:
    // The cursor only views the text, so the reply string must outlive it. Parsing starts at
    // character 0.
    explicit JsonCursor(std::string_view text) : m_text(text) {}

    // Reads exactly one top-level object. It returns its string, number and literal members in
    // reply order, keeping duplicates, and drops object and array members. Any malformed input or
    // text after the closing brace throws FormatError.
    std::vector<std::pair<std::string, std::string>> object() {
        std::vector<std::pair<std::string, std::string>> fields;
        expect('{');
        // "{}" and "{ }" give an empty list. Without this check the loop would demand a quoted
        // name and fail on '}'.
        if (peek() == '}') {
            ++m_pos;
        } else {
            for (;;) {
                std::string name = string();
                expect(':');
                // Nested objects and arrays are read through so the cursor moves past them, but
                // they add no field.
                std::optional<std::string> value = scalarOrSkip(0);
                if (value) fields.emplace_back(std::move(name), std::move(*value));
                const char c = next();
                if (c == '}') break;
                if (c != ',') fail("',' or '}'");
            }
        }
        // Only blanks may follow the object. "{}x" fails here rather than being read as "{}".
        skipBlanks();
        if (m_pos != m_text.size()) fail("the end of the reply");
        return fields;
    }

private:
    // Bounds the recursion of scalarOrSkip, so deeply nested input ends in a FormatError instead
    // of ever deeper calls.
    static constexpr int maxDepth = 32;

    // Positions are reported 1-based. A failure at m_pos 0 says "at character 1".
    [[noreturn]] void fail(const char* wanted) const {
        throw FormatError("the reply is not the JSON expected: " + std::string(wanted) + " expected at character " +
                          std::to_string(m_pos + 1));
    }
    void skipBlanks() {
        while (m_pos < m_text.size() &&
               (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\r' || m_text[m_pos] == '\n'))
            ++m_pos;
    }
    // Returns '\0' at the end of the text. A NUL never matches an expected character, so callers
    // fail with a message instead of reading past the end.
    char peek() {
        skipBlanks();
        return m_pos < m_text.size() ? m_text[m_pos] : '\0';
    }
    char next() {
        const char c = peek();
        // Does not advance past the end, so repeated calls at the end keep returning '\0'.
        if (m_pos < m_text.size()) ++m_pos;
        return c;
    }
    void expect(char c) {
        if (next() != c) {
            // Builds the quoted form, such as "':'", for the failure message.
            const char wanted[] = {'\'', c, '\'', '\0'};
            fail(wanted);
        }
    }
    // Writes the code point as 1 to 4 UTF-8 bytes. The largest input the string reader produces is
    // 0x10FFFF from a surrogate pair, which takes the four-byte branch.
    void appendUtf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    std::uint32_t hex4() {
        // Needs four characters left. m_pos never passes the size, so the subtraction cannot wrap.
        if (m_text.size() - m_pos < 4) fail("four hexadecimal digits");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                fail("a hexadecimal digit");
        }
        return v;
    }
    // Decodes a JSON string into UTF-8 bytes. The opening quote is consumed by expect, and the
    // loop ends on the unescaped closing quote.
    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            if (m_pos >= m_text.size()) fail("'\"'");
            const char c = m_text[m_pos++];
            if (c == '"') return out;
            // JSON forbids raw control characters inside strings, so a literal line break in a
            // value is rejected, not copied.
            if (static_cast<unsigned char>(c) < 0x20) fail("no control character");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size()) fail("an escape");
            const char e = m_text[m_pos++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t cp = hex4();
                if (cp >= 0xD800 && cp < 0xDC00 && m_text.substr(m_pos, 2) == "\\u") {
                    m_pos += 2;
                    const std::uint32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) fail("a low surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xD800 && cp < 0xE000) {
                    fail("a whole surrogate pair");
                }
                appendUtf8(out, cp);
                break;
            }
            default:
                fail("a known escape");
            }
        }
    }
    // A string, number or literal as its text; an object or array is skipped (nothing).
    std::optional<std::string> scalarOrSkip(int depth) {
        // The top-level object's member values start at depth 0, and every nested object or array
        // adds one.
        if (depth > maxDepth) fail("less nesting");
        const char c = peek();
        if (c == '"') return string();
        // Containers are only stepped through, so their members are checked for syntax but kept
        // nowhere.
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++m_pos;
            if (peek() == close) {
                ++m_pos;
                return std::nullopt;
            }
            for (;;) {
                // Object members need a quoted name and a colon before their value. Array elements
                // do not.
                if (close == '}') {
                    string();
                    expect(':');
                }
                scalarOrSkip(depth + 1);
                const char sep = next();
                if (sep == close) return std::nullopt;
                if (sep != ',') fail("',' or the end of a list");
            }
        }
        // Bare values are taken as their raw text from a loose set of ASCII letters, digits and
        // "-+.". true, null and -1.5e+3 come back as "true", "null" and "-1.5e+3".
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() &&
               (isAsciiAlnum(m_text[m_pos]) || m_text[m_pos] == '-' || m_text[m_pos] == '+' || m_text[m_pos] == '.'))
            ++m_pos;
        if (m_pos == start) fail("a value");
        return std::string(m_text.substr(start, m_pos - start));
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

// libcurl's write callback, which appends each chunk to the std::string passed through
// CURLOPT_WRITEDATA.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* out) {
    auto* body = static_cast<std::string*>(out);
    // A token reply is a few kilobytes; anything far larger is not one.
    if (body->size() + size * count > 1'000'000) return 0;
    // Returning 0 instead of size * count makes libcurl end the transfer with a write error, which
    // postForm reports as a NetworkError.
    body->append(data, size * count);
    return size * count;
}

// Lets std::unique_ptr release the easy handle with curl_easy_cleanup on every path out of
// postForm, exceptions included.
struct CurlEasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Builds an application/x-www-form-urlencoded body. Each name and value is percent-escaped by
// libcurl, so "a b&c" becomes "a%20b%26c", and pairs are joined by '&' in form order.
std::string formEncode(CURL* curl, const std::vector<std::pair<std::string, std::string>>& form) {
    std::string body;
    for (const auto& [name, value] : form) {
        if (!body.empty()) body += '&';
        char* n = curl_easy_escape(curl, name.data(), static_cast<int>(name.size()));
        char* v = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
        // Either escape can fail. Both pointers are released before throwing, since curl_free
        // accepts a null pointer.
        if (!n || !v) {
            curl_free(n);
            curl_free(v);
            throw NetworkError("out of memory for a token request");
        }
        body += n;
        body += '=';
        body += v;
        curl_free(n);
        curl_free(v);
    }
    return body;
}

// A positive whole number from the reply, or the fallback. A missing field, a non-numeric text,
// zero and negatives all give the fallback.
long number(const EndpointReply& reply, std::string_view name, long fallback) {
    const std::string text = reply.field(name);
    if (text.empty()) return fallback;
    // A provider may send "3600" or 3600.0; the whole seconds count either way.
    long n = 0;
    // from_chars stops at the first non-digit without reporting an error, so "3600.0" gives 3600.
    // A quoted "3600" arrives as the same text as a bare 3600.
    if (std::from_chars(text.data(), text.data() + text.size(), n).ec != std::errc()) return fallback;
    return n > 0 ? n : fallback;
}

// The provider's own words when it has them: "invalid_client: AADSTS7000218: ...".
std::string providerReason(const EndpointReply& reply) {
    // Uses the OAuth error code, or the HTTP status when the reply has none.
    std::string reason = reply.field("error");
    const std::string description = reply.field("error_description");
    if (reason.empty()) reason = "HTTP status " + std::to_string(reply.status);
    // Keeps only the first line of the description, so "x\r\nmore" adds ": x" and a multi-line
    // text cannot spill into the message.
    if (!description.empty()) reason += ": " + description.substr(0, description.find_first_of("\r\n"));
    return reason;
}

// Turns a status-200 reply into a TokenReply. The refresh token may be empty when the provider
// issues none.
TokenReply tokenReplyOf(const EndpointReply& reply) {
    TokenReply t;
    t.accessToken = reply.field("access_token");
    t.refreshToken = reply.field("refresh_token");
    // Without expires_in, the token is taken to last an hour.
    t.expiresInSeconds = number(reply, "expires_in", 3600);
    if (t.accessToken.empty()) throw NetworkError("the token endpoint's reply holds no access token");
    return t;
}

// Client authentication sent in the form body. Every token request starts with these fields.
std::vector<std::pair<std::string, std::string>> clientFields(const OAuthLogin& login) {
    std::vector<std::pair<std::string, std::string>> form{{"client_id", login.clientId}};
    // An application registered without a secret sends only client_id.
    if (!login.clientSecret.empty()) form.emplace_back("client_secret", login.clientSecret);
    return form;
}

} // namespace

// ---- providers -----------------------------------------------------------------------------

const std::vector<MailProvider>& mailProviders() {
    // As the providers publish them for mail programs; IMAP always over SSL/TLS on 993.
    static const std::vector<MailProvider> providers{
        {"microsoft",
         "Microsoft 365",
         "smtp.office365.com",
         587,
         Security::StartTls,
         "smtp-mail.outlook.com",
         "outlook.office365.com",
         993,
         {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
          "https://login.microsoftonline.com/common/oauth2/v2.0/token",
          "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode",
          "https://outlook.office.com/SMTP.Send https://outlook.office.com/IMAP.AccessAsUser.All offline_access",
          "https://outlook.office.com/SMTP.Send offline_access"},
         "https://outlook.office.com/IMAP.AccessAsUser.All offline_access"},
        {"google",
         "Google",
         "smtp.gmail.com",
         465,
         Security::Tls,
         {},
         "imap.gmail.com",
         993,
         {"https://accounts.google.com/o/oauth2/v2/auth",
          "https://oauth2.googleapis.com/token",
          "https://oauth2.googleapis.com/device/code",
          "https://mail.google.com/",
          {}},
         {}},
        {"yahoo", "Yahoo", "smtp.mail.yahoo.com", 465, Security::Tls, {}, "imap.mail.yahoo.com", 993, {}, {}},
        {"icloud", "iCloud", "smtp.mail.me.com", 587, Security::StartTls, {}, "imap.mail.me.com", 993, {}, {}},
        {"fastmail", "Fastmail", "smtp.fastmail.com", 465, Security::Tls, {}, "imap.fastmail.com", 993, {}, {}},
        {"gmx", "GMX", "mail.gmx.net", 587, Security::StartTls, {}, "imap.gmx.net", 993, {}, {}},
    };
    // The function-local static is built once, on first use, so the returned reference and
    // pointers into it stay valid for the rest of the program.
    return providers;
}

// Returns the first provider whose word matches exactly and case-sensitively, or null.
const MailProvider* findMailProvider(std::string_view word) {
    for (const MailProvider& p : mailProviders())
        if (p.word == word) return &p;
    return nullptr;
}

// Trailing dots and spaces are trimmed, as are leading spaces, so "SMTP.Gmail.com. " still finds
// Google.
const MailProvider* providerOfSmtpHost(std::string_view host) {
    while (!host.empty() && (host.back() == '.' || host.back() == ' '))
        host.remove_suffix(1);
    while (!host.empty() && host.front() == ' ')
        host.remove_prefix(1);
    // Equal length plus a case-insensitive prefix match amounts to case-insensitive equality.
    // Empty names never match, so a provider with no second SMTP host cannot match an empty host.
    const auto same = [host](std::string_view name) {
        return !name.empty() && name.size() == host.size() && text::startsWithAsciiCaseInsensitive(host, name);
    };
    for (const MailProvider& p : mailProviders())
        if (same(p.smtpHost) || same(p.otherSmtpHost)) return &p;
    return nullptr;
}

const std::vector<OAuthPreset>& oauthPresets() {
    // Built once from the providers that have a token URL, in their order. Here that is the
    // Microsoft and Google entries.
    static const std::vector<OAuthPreset> presets = [] {
        std::vector<OAuthPreset> out;
        for (const MailProvider& p : mailProviders())
            if (!p.oauth.tokenUrl.empty()) out.push_back({p.word, p.name, p.oauth, p.smtpHost, p.smtpPort, p.security});
        return out;
    }();
    return presets;
}

const OAuthPreset* findOAuthPreset(std::string_view word) {
    for (const OAuthPreset& p : oauthPresets())
        if (p.word == word) return &p;
    return nullptr;
}

// Resolves the endpoints first, then checks the client ID, then the user name. A job that lacks
// several of them is reported for the first one missing, in that order.
OAuthLogin oauthLoginOf(const merge::Job& job) {
    OAuthLogin login;
    login.clientId = job.oauthClientId;
    login.clientSecret = job.oauthClientSecret;
    login.userName = job.userName;
    if (const OAuthPreset* preset = findOAuthPreset(job.oauthProvider)) {
        login.endpoints = preset->endpoints;
    } else if (job.oauthProvider == otherProviderWord || job.oauthProvider.empty()) {
        // An empty provider word counts as "other". Custom endpoints carry no separate refresh
        // scope, so refreshes ask for the same scope as the sign-in.
        login.endpoints = {job.oauthAuthorizationUrl, job.oauthTokenUrl, job.oauthDeviceUrl, job.oauthScope, {}};
        if (login.endpoints.tokenUrl.empty()) throw Error("OAuth2 sign-in needs the provider's token URL");
    } else {
        throw Error("unknown OAuth2 provider \"" + job.oauthProvider + "\" (microsoft, google or other)");
    }
    if (login.clientId.empty())
        throw Error("OAuth2 sign-in needs the client ID of the application registered with the provider");
    if (login.userName.empty()) throw Error("OAuth2 sign-in needs the user name (the account's address)");
    return login;
}

namespace {

std::string applicationKey(const std::string& clientId, const std::string& tokenUrl) {
    return "oauth2 " + clientId + " " + tokenUrl;
}

} // namespace

std::string oauthStoreKey(const OAuthLogin& login) {
    return applicationKey(login.clientId, login.endpoints.tokenUrl);
}

// Derives the same key as oauthStoreKey without building a full login. An unknown provider word
// leaves the token URL empty and gives no entry.
std::optional<SecretEntry> oauthClientSecretEntry(const merge::Job& job) {
    std::string tokenUrl;
    if (const OAuthPreset* preset = findOAuthPreset(job.oauthProvider))
        tokenUrl = preset->endpoints.tokenUrl;
    else if (job.oauthProvider == otherProviderWord || job.oauthProvider.empty())
        tokenUrl = job.oauthTokenUrl;
    if (job.oauthClientId.empty() || tokenUrl.empty()) return std::nullopt;
    // No refresh token is filed under an empty user name: oauthLoginOf wants one.
    return SecretEntry{applicationKey(job.oauthClientId, tokenUrl), ""};
}

// ---- PKCE ----------------------------------------------------------------------------------

PkcePair makePkcePair() {
    // 32 random bytes encode to a 43-character verifier, the shortest length RFC 7636 allows.
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) throw Error("no random bytes for the sign-in");
    PkcePair pair;
    pair.verifier = base64Url(random, sizeof random);
    pair.challenge = pkceChallenge(pair.verifier);
    return pair;
}

std::string pkceChallenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The S256 method: the challenge is the base64url form, without padding, of the SHA-256 of the
    // verifier's ASCII text.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64Url(digest, sizeof digest);
}

// ---- endpoints -----------------------------------------------------------------------------

std::string EndpointReply::field(std::string_view name) const {
    // The first member with that name wins. A missing member and one that was an object or array
    // both give an empty string.
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return {};
}

std::vector<std::pair<std::string, std::string>> parseJsonObjectFields(std::string_view json) {
    return JsonCursor(json).object();
}

// Consumes the URL's prefix as it checks it. What is left after the host is either nothing or a
// path.
bool isSafeEndpoint(std::string_view url) {
    auto skipNoCase = [&](std::string_view prefix) {
        if (!text::startsWithAsciiCaseInsensitive(url, prefix)) return false;
        url.remove_prefix(prefix.size());
        return true;
    };
    if (skipNoCase("https://")) return !url.empty();
    if (!skipNoCase("http://")) return false;
    // A provider on this machine (a test, a local proxy) is the one place plain http is safe, and
    // only where the host is exactly the loopback: "localhost.evil.example" or "127.0.0.1@evil"
    // name another machine.
    if (!skipNoCase("127.0.0.1") && !skipNoCase("[::1]") && !skipNoCase("localhost")) return false;
    if (!url.empty() && url.front() == ':') {
        url.remove_prefix(1);
        const std::size_t digits = url.find_first_not_of("0123456789");
        const std::string_view port = url.substr(0, digits);
        if (port.empty() || port.size() > 5) return false;
        url.remove_prefix(port.size());
    }
    return url.empty() || url.front() == '/';
}

std::string unsafeEndpointMessage(std::string_view url, std::string_view what) {
    return "the OAuth2 endpoint " + std::string(url) +
           " is neither an https address nor http to this machine (127.0.0.1, [::1] or localhost): " +
           std::string(what) + " would travel unencrypted";
}

EndpointReply postForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form,
                       long timeoutSeconds) {
    // curl_global_init runs once for the process. Its result is kept, so every later call reports
    // the same failure.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) throw NetworkError(std::string("cannot start libcurl: ") + curl_easy_strerror(global));
    std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
    if (!curl) throw NetworkError("cannot create an HTTP session");
    CURL* c = curl.get();
    // CURLOPT_POSTFIELDS does not copy the data, so body must stay alive until curl_easy_perform
    // returns, as it does here.
    const std::string body = formEncode(c, form);
    std::string reply;
    // Zero-filled, so a first byte still NUL after the transfer means libcurl wrote no message and
    // curl_easy_strerror is used instead.
    std::vector<char> error(CURL_ERROR_SIZE + 1, '\0');
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Tokens travel in these requests: only https, and never to another host by a redirect.
    if (!isSafeEndpoint(url)) throw Error(unsafeEndpointMessage(url, "tokens"));
    // Limits libcurl to the one scheme the URL starts with.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, url.rfind("http://", 0) == 0 ? "http" : "https");
    // Redirects are not followed, so the form and its secrets reach only the host that was
    // checked.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Stops libcurl from using signals for its timeouts, which matters when other threads run.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error.data());
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    // Frees the header list when the function returns, after curl_easy_perform has used it.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK)
        throw NetworkError(url + ": " + (error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(rc)));
    EndpointReply out;
    // A non-200 reply is not an error here. Callers read status and the OAuth error fields
    // themselves.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    // A body that is not a JSON object, such as an HTML error page, becomes a NetworkError that
    // names the URL and the status.
    try {
        out.fields = parseJsonObjectFields(reply);
    } catch (const FormatError& e) {
        throw NetworkError(url + " answered HTTP status " + std::to_string(out.status) + " without a token reply (" +
                           e.what() + ")");
    }
    return out;
}

std::string signInAgainMessage(const std::string& userName, const std::string& reason) {
    return "the OAuth2 sign-in of " + userName + " is no longer valid (" + reason +
           "): it has expired or was revoked, so sign in again";
}

TokenReply refreshAccessToken(const OAuthLogin& login, const std::string& refreshToken, long timeoutSeconds) {
    auto form = clientFields(login);
    form.insert(form.end(), {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
    // The refresh may ask for a narrower scope than the sign-in. Microsoft's refresh asks for
    // SMTP.Send and offline_access only.
    const std::string& scope =
        login.endpoints.refreshScope.empty() ? login.endpoints.scope : login.endpoints.refreshScope;
    if (!scope.empty()) form.emplace_back("scope", scope);
    const EndpointReply reply = postForm(login.endpoints.tokenUrl, form, timeoutSeconds);
    if (reply.status == 200) return tokenReplyOf(reply);
    // invalid_scope: the sign-in was granted for less than is asked now; only a new one helps.
    if (reply.field("error") == "invalid_grant" || reply.field("error") == "invalid_scope")
        throw SessionRefused(signInAgainMessage(login.userName, providerReason(reply)), true);
    // Other refusals, such as a server error, leave the sign-in standing, so a later attempt may
    // succeed.
    throw NetworkError("the OAuth2 token endpoint refused to renew the access token: " + providerReason(reply));
}

DeviceAuthorization startDeviceAuthorization(const OAuthLogin& login, long timeoutSeconds) {
    if (login.endpoints.deviceUrl.empty())
        throw Error("the provider has no device authorization endpoint: sign in from the window instead");
    auto form = clientFields(login);
    if (!login.endpoints.scope.empty()) form.emplace_back("scope", login.endpoints.scope);
    const EndpointReply reply = postForm(login.endpoints.deviceUrl, form, timeoutSeconds);
    // Any status other than 200 is a refusal, even when the body holds a device code.
    if (reply.status != 200) throw NetworkError("the provider refused the device sign-in: " + providerReason(reply));
    DeviceAuthorization d;
    d.deviceCode = reply.field("device_code");
    d.userCode = reply.field("user_code");
    // Google says verification_url, as an early draft of the standard did.
    d.verificationUri = reply.field("verification_uri");
    if (d.verificationUri.empty()) d.verificationUri = reply.field("verification_url");
    d.verificationUriComplete = reply.field("verification_uri_complete");
    // Defaults of 15 minutes for the code's life and 5 seconds between polls.
    d.expiresInSeconds = number(reply, "expires_in", 900);
    d.intervalSeconds = number(reply, "interval", 5);
    if (d.deviceCode.empty() || d.userCode.empty() || d.verificationUri.empty())
        throw NetworkError("the provider's device sign-in reply lacks the code or the address to visit");
    return d;
}

std::optional<TokenReply> awaitDeviceToken(const OAuthLogin& login, const DeviceAuthorization& device,
                                           const std::function<bool(std::chrono::seconds)>& wait, long timeoutSeconds) {
    auto form = clientFields(login);
    form.insert(form.end(),
                {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"device_code", device.deviceCode}});
    // Waits before each poll, so the first request goes out one interval after the start.
    std::chrono::seconds interval{device.intervalSeconds};
    std::chrono::seconds waited{0};
    for (;;) {
        // waited adds up the requested intervals, not the time requests took. With expires_in 900
        // and interval 5, at most 180 polls go out unless slow_down stretches the interval.
        if (waited >= std::chrono::seconds(device.expiresInSeconds))
            throw NetworkError("the code " + device.userCode + " expired before the sign-in was approved");
        // The wait callback returning false ends the polling without a token, which lets the
        // caller cancel.
        if (!wait(interval)) return std::nullopt;
        waited += interval;
        const EndpointReply reply = postForm(login.endpoints.tokenUrl, form, timeoutSeconds);
        if (reply.status == 200) return tokenReplyOf(reply);
        const std::string error = reply.field("error");
        if (error == "authorization_pending") continue;
        if (error == "slow_down") {
            // Each slow_down adds 5 seconds for all later polls, so 5 becomes 10, then 15.
            interval += std::chrono::seconds(5);
            continue;
        }
        if (error == "access_denied") throw NetworkError("the sign-in was refused at the provider");
        if (error == "expired_token")
            throw NetworkError("the code " + device.userCode + " expired before the sign-in was approved");
        throw NetworkError("the provider refused the device sign-in: " + providerReason(reply));
    }
}

// ---- token source --------------------------------------------------------------------------

OAuthTokenSource::OAuthTokenSource(OAuthLogin login, std::string refreshToken, Clock clock)
    : m_login(std::move(login)), m_clock(std::move(clock)), m_refreshToken(std::move(refreshToken)) {}

// Seeds a token already obtained, so the first bearer() call need not refresh. The expiry is
// counted from the injected clock, not the system clock.
void OAuthTokenSource::setAccessToken(std::string token, long expiresInSeconds) {
    std::lock_guard lock(m_mutex);
    m_accessToken = std::move(token);
    m_expires = m_clock() + std::chrono::seconds(expiresInSeconds);
}

// Must be called with m_mutex held. Concurrent callers therefore wait for one refresh instead of
// each sending their own.
std::string OAuthTokenSource::refreshLocked() {
    if (m_revoked) throw SessionRefused(signInAgainMessage(m_login.userName, "refused earlier"), true);
    try {
        // Failures other than SessionRefused propagate and leave the old tokens and expiry in
        // place, so a later call tries again.
        TokenReply reply = refreshAccessToken(m_login, m_refreshToken);
        m_accessToken = std::move(reply.accessToken);
        m_expires = m_clock() + std::chrono::seconds(reply.expiresInSeconds);
        // Providers may rotate the refresh token. The new one replaces the old only when the reply
        // carries one, and refreshToken() exposes it for storing.
        if (!reply.refreshToken.empty()) m_refreshToken = std::move(reply.refreshToken);
    } catch (const SessionRefused&) {
        // Once the provider has refused, every later refresh throws at once without another
        // request, until a new source is built.
        m_revoked = true;
        m_accessToken.clear();
        throw;
    }
    return m_accessToken;
}

std::string OAuthTokenSource::bearer() {
    std::lock_guard lock(m_mutex);
    // The token is reused only while it still has more than refreshMargin left. It is replaced
    // somewhat before it expires rather than just after.
    if (!m_accessToken.empty() && m_clock() + refreshMargin < m_expires) return m_accessToken;
    return refreshLocked();
}

// Refreshes whether or not the current token is still within its lifetime.
std::string OAuthTokenSource::refreshed() {
    std::lock_guard lock(m_mutex);
    return refreshLocked();
}

// Returns a copy made under the lock, so the value cannot change while the caller reads it.
std::string OAuthTokenSource::refreshToken() const {
    std::lock_guard lock(m_mutex);
    return m_refreshToken;
}

bool OAuthTokenSource::revoked() const {
    std::lock_guard lock(m_mutex);
    return m_revoked;
}

} // namespace quillory::send
