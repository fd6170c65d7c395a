// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/address_list.h"

#include "send/mime_encoding.h"
#include "text/code_page.h"
#include "text/error.h"

#include <idn2.h>

#include <algorithm>
#include <optional>

namespace quillory::send {
namespace {

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

[[noreturn]] void fail(const std::string& what) {
    throw Error(what, ErrorCode::General);
}

constexpr std::size_t maxLocalPart = 64;
constexpr std::size_t maxDomain = 255;
constexpr std::size_t maxAddress = 254; // a path of 256 with its angle brackets

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Snum 3("." Snum): four numbers from 0 to 255 of one to three digits.
bool isIpv4(std::string_view s) {
    int parts = 0;
    std::size_t pos = 0;
    for (;;) {
        std::size_t digits = 0;
        int value = 0;
        while (pos < s.size() && isDigit(s[pos]) && digits < 4) {
            value = value * 10 + (s[pos++] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        if (++parts == 4) return pos == s.size();
        if (pos >= s.size() || s[pos++] != '.') return false;
    }
}

// Groups of one to four hex digits separated by ":", possibly ending in an IPv4 address.
// Returns the number of 16-bit pieces, or -1 when the text is not such a list.
int ipv6Pieces(std::string_view s, bool mayEndInIpv4) {
    if (s.empty()) return 0;
    int pieces = 0;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t colon = s.find(':', pos);
        const std::string_view group =
            s.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
        if (colon == std::string_view::npos && mayEndInIpv4 && group.find('.') != std::string_view::npos)
            return isIpv4(group) ? pieces + 2 : -1;
        if (group.empty() || group.size() > 4) return -1;
        for (char c : group)
            if (!isHexDigit(c)) return -1;
        ++pieces;
        if (colon == std::string_view::npos) return pieces;
        pos = colon + 1;
    }
}

bool isIpv6(std::string_view s) {
    const std::size_t gap = s.find("::");
    if (gap == std::string_view::npos) return ipv6Pieces(s, true) == 8;
    if (s.find("::", gap + 1) != std::string_view::npos) return false;
    const int left = ipv6Pieces(s.substr(0, gap), false);
    const int right = ipv6Pieces(s.substr(gap + 2), true);
    return left >= 0 && right >= 0 && left + right <= 6;
}

// The inside of a domain literal as RFC 5321 has it: an IPv4 address, or "IPv6:" and an IPv6
// address. The general form needs a registered tag, and none but IPv6 is registered.
bool isAddressLiteral(std::string_view s) {
    constexpr std::string_view tag = "ipv6:";
    if (s.size() > tag.size()) {
        bool tagged = true;
        for (std::size_t i = 0; i < tag.size(); ++i)
            tagged = tagged && (s[i] | 0x20) == tag[i];
        if (tagged) return isIpv6(s.substr(tag.size()));
    }
    return isIpv4(s);
}

// A recursive-descent reader of RFC 5322 address lists. Names may hold 8-bit bytes (the cell
// is code-page text and the composer encodes them); addresses may not, since a server
// without SMTPUTF8 would take them for something else.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    AddressList readList() {
        AddressList list;
        for (;;) {
            skipCfws();
            if (atEnd()) break;
            if (peek() == ',') { // empty entries, as in "a@x.org,,b@y.org" or a trailing comma
                ++m_pos;
                continue;
            }
            readAddress(list);
            skipCfws();
            if (atEnd()) break;
            if (peek() != ',') fail(unexpected());
            ++m_pos;
        }
        if (list.mailboxes.empty()) fail("no e-mail address in \"" + std::string(m_text) + "\"");
        return list;
    }

private:
    bool atEnd() const { return m_pos >= m_text.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(m_text[m_pos]); }

    std::string unexpected() const {
        return "invalid e-mail address \"" + std::string(m_text) + "\" (unexpected \"" + std::string(1, m_text[m_pos]) +
               "\")";
    }
    std::string incomplete() const { return "invalid e-mail address \"" + std::string(m_text) + "\""; }

    // Skips blanks and comments; returns the text of the last comment (a name, by old custom).
    std::optional<std::string> skipCfws() {
        std::optional<std::string> comment;
        for (;;) {
            while (!atEnd() && (peek() == ' ' || peek() == '\t'))
                ++m_pos;
            if (atEnd() || peek() != '(') return comment;
            comment = readComment();
        }
    }

    std::string readComment() {
        std::string text;
        int depth = 0;
        do {
            if (atEnd()) fail("unclosed comment in \"" + std::string(m_text) + "\"");
            char c = m_text[m_pos++];
            if (c == '\\') {
                if (atEnd()) fail(incomplete());
                text += m_text[m_pos++];
                continue;
            }
            if (c == '(') {
                if (depth++ > 0) text += c;
            } else if (c == ')') {
                if (--depth > 0) text += c;
            } else {
                text += c;
            }
        } while (depth > 0);
        return text;
    }

    std::string readQuoted() {
        std::string text;
        ++m_pos; // opening quote
        for (;;) {
            if (atEnd()) fail("unclosed quotation mark in \"" + std::string(m_text) + "\"");
            char c = m_text[m_pos++];
            if (c == '"') return text;
            if (c == '\\') {
                if (atEnd()) fail(incomplete());
                c = m_text[m_pos++];
            }
            text += c;
        }
    }

    std::string readAtom(bool allow8bit, bool allowDot) {
        std::size_t start = m_pos;
        while (!atEnd() && (isAtext(peek()) || (allow8bit && peek() >= 0x80) || (allowDot && peek() == '.')))
            ++m_pos;
        return std::string(m_text.substr(start, m_pos - start));
    }

    // A phrase's words, joined by single spaces. Dots are allowed, as many programs write
    // "J. Smith <j@x.org>" without quotes.
    std::string readPhrase() {
        std::string phrase;
        for (;;) {
            skipCfws();
            if (atEnd()) return phrase;
            std::string word;
            if (peek() == '"')
                word = readQuoted();
            else if (isAtext(peek()) || peek() >= 0x80 || peek() == '.')
                word = readAtom(true, true);
            else
                return phrase;
            if (!phrase.empty()) phrase += ' ';
            phrase += word;
        }
    }

    std::string readAddrSpec() {
        skipCfws();
        if (atEnd()) fail(incomplete());
        std::string local;
        if (peek() == '"') {
            std::string quoted = readQuoted();
            local = "\"";
            for (char c : quoted) {
                if (c == '"' || c == '\\') local += '\\';
                local += c;
            }
            local += '"';
        } else {
            local = readDotAtom();
        }
        skipCfws();
        if (atEnd() || peek() != '@') fail("invalid e-mail address \"" + std::string(m_text) + "\" (no @)");
        ++m_pos;
        skipCfws();
        std::string domain;
        if (!atEnd() && peek() == '[') {
            std::size_t close = m_text.find(']', m_pos);
            if (close == std::string_view::npos) fail(incomplete());
            domain = std::string(m_text.substr(m_pos, close + 1 - m_pos));
            // The literal goes into RCPT TO as it stands: anything but an address in it
            // (a blank, a ">") would let the cell write the rest of that command.
            if (!isAddressLiteral(std::string_view(domain).substr(1, domain.size() - 2)))
                fail("invalid e-mail address \"" + std::string(m_text) + "\" (" + domain +
                     " is not an IPv4 or IPv6 address)");
            m_pos = close + 1;
        } else {
            domain = readDotAtom();
        }
        for (unsigned char c : local + domain)
            if (c < 0x20 || c == 0x7F)
                fail("invalid e-mail address \"" + std::string(m_text) +
                     "\" (characters a mail server does not accept)");
        // Servers take a domain in Unicode only in its ASCII form; a local part outside ASCII
        // goes out as UTF-8, to a server that says it takes it.
        if (!isAscii(domain)) domain = asciiDomain(domain);
        if (!isAscii(local)) local = text::CodePage::current().toUtf8(local);
        // The limits every server may hold a path to; a longer one could not even be folded into a header.
        if (local.size() > maxLocalPart || domain.size() > maxDomain || local.size() + 1 + domain.size() > maxAddress)
            fail("invalid e-mail address \"" + std::string(m_text) + "\" (too long)");
        return local + "@" + domain;
    }

    [[noreturn]] void notInternational(const std::string& domain) {
        fail("invalid e-mail address \"" + std::string(m_text) + "\" (" + domain +
             " is not a valid international domain name)");
    }

    std::string asciiDomain(const std::string& domain) {
        const std::string utf8 = text::CodePage::current().toUtf8(domain);
        // A domain in Unicode holds letters, marks and digits of any script, ASCII hyphens and
        // dots: anything else (a no-break space, "?") IDNA mapping would quietly drop or turn into
        // something else, and the row would go to another domain than the one typed.
        for (std::size_t i = 0; i < utf8.size();) {
            const auto cp = text::decodeUtf8(utf8, i);
            bool fits = false;
            if (cp && *cp < 0x80) {
                const char c = static_cast<char>(*cp);
                fits =
                    (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
            } else if (cp) {
                fits = text::isDomainCharacter(*cp);
            }
            if (!fits) notInternational(domain);
        }
        char* ascii = nullptr;
        const int rc =
            idn2_to_ascii_8z(utf8.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT | IDN2_USE_STD3_ASCII_RULES);
        if (rc != IDN2_OK) {
            fail("invalid e-mail address \"" + std::string(m_text) + "\" (" + domain +
                 " is not a valid international domain name: " + idn2_strerror(rc) + ")");
        }
        std::string out(ascii);
        idn2_free(ascii);
        // The ASCII form goes into RCPT TO as it stands: labels of letters, digits and hyphens.
        const bool plain = !out.empty() && out.front() != '.' && out.back() != '.' &&
                           out.find("..") == std::string::npos && std::all_of(out.begin(), out.end(), [](char c) {
                               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == '-' || c == '.';
                           });
        if (!plain) notInternational(domain);
        return out;
    }

    std::string readDotAtom() {
        // 8-bit bytes are read here so that the caller names them as the problem.
        std::string atom = readAtom(true, true);
        if (atom.empty()) fail(atEnd() ? incomplete() : unexpected());
        if (atom.front() == '.' || atom.back() == '.' || atom.find("..") != std::string::npos) fail(incomplete());
        return atom;
    }

    Mailbox readAngleAddr(std::string name) {
        ++m_pos; // '<'
        Mailbox box{std::move(name), readAddrSpec()};
        skipCfws();
        if (atEnd() || peek() != '>') fail(atEnd() ? incomplete() : unexpected());
        ++m_pos;
        return box;
    }

    // One address: a mailbox, or a group "name: mailbox, ...;".
    void readAddress(AddressList& list) {
        std::size_t start = m_pos;
        std::string name = readPhrase();
        skipCfws();
        if (!atEnd() && peek() == '<') {
            Mailbox box = readAngleAddr(std::move(name));
            list.headerItems.push_back(renderMailbox(box.displayName, box.address));
            list.mailboxes.push_back(std::move(box));
            return;
        }
        if (!atEnd() && peek() == ':' && !name.empty()) {
            ++m_pos;
            std::string item = phrase(name) + ":";
            bool firstMember = true;
            for (;;) {
                skipCfws();
                if (atEnd()) fail("unclosed group in \"" + std::string(m_text) + "\"");
                if (peek() == ';') {
                    ++m_pos;
                    break;
                }
                if (peek() == ',') {
                    ++m_pos;
                    continue;
                }
                Mailbox box = readMailbox();
                item += firstMember ? " " : ", ";
                item += renderMailbox(box.displayName, box.address);
                firstMember = false;
                list.mailboxes.push_back(std::move(box));
            }
            list.headerItems.push_back(item + ";");
            return;
        }
        // Neither an angle address nor a group: a bare address, read again from the start.
        m_pos = start;
        Mailbox box = readBareMailbox();
        list.headerItems.push_back(renderMailbox(box.displayName, box.address));
        list.mailboxes.push_back(std::move(box));
    }

    Mailbox readMailbox() {
        std::size_t start = m_pos;
        std::string name = readPhrase();
        skipCfws();
        if (!atEnd() && peek() == '<') return readAngleAddr(std::move(name));
        m_pos = start;
        return readBareMailbox();
    }

    // "addr@example.org (Name)": the trailing comment serves as the name.
    Mailbox readBareMailbox() {
        Mailbox box;
        box.address = readAddrSpec();
        if (std::optional<std::string> comment = skipCfws()) box.displayName = *comment;
        return box;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

} // namespace

std::vector<std::string> AddressList::addresses() const {
    std::vector<std::string> out;
    out.reserve(mailboxes.size());
    for (const Mailbox& box : mailboxes)
        out.push_back(box.address);
    return out;
}

AddressList parseAddressList(std::string_view cell) {
    if (cell.find_first_of("\r\n") != std::string_view::npos)
        throw Error("the address \"" + foldLineBreaks(cell) + "\" contains a line break", ErrorCode::General);
    return Reader(cell).readList();
}

std::string senderAddressProblem(std::string_view address) {
    const std::string quoted = "\"" + foldLineBreaks(address) + "\"";
    AddressList list;
    try {
        list = parseAddressList(address);
    } catch (const Error& e) {
        return std::string("the from address is not valid: ") + e.what();
    }
    if (list.mailboxes.size() != 1) return "the from address " + quoted + " holds more than one address";
    // "<me@example.org>" is the address alone; a name, in a phrase or a comment, belongs in
    // the from name.
    const Mailbox& box = list.mailboxes.front();
    std::size_t first = address.find_first_not_of(" \t");
    std::size_t last = address.find_last_not_of(" \t");
    std::string_view bare = address.substr(first, last - first + 1);
    if (bare.size() >= 2 && bare.front() == '<' && bare.back() == '>') bare = bare.substr(1, bare.size() - 2);
    if (!box.displayName.empty() || bare != box.address)
        return "the from address " + quoted + " must be the address alone; the name goes in the from name";
    return {};
}

std::string renderMailbox(std::string_view displayName, std::string_view address) {
    std::string addr(address);
    if (displayName.empty()) return addr;
    return phrase(displayName) + " <" + addr + ">";
}

} // namespace quillory::send
