// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/zip_xml.h"

#include "merge/office_crypto.h"
#include "merge/sheet_cells.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <vector>

namespace quillory::merge {

// Per-archive state behind the header's opaque pointer; it lives as long as the ZipArchive and is
// shared by every read on it.
struct ZipArchive::Impl {
    zip_t* zip = nullptr;
    // The length of the buffer the archive was opened from, the bound each entry's stated
    // compressed size is checked against.
    std::size_t fileSize = 0;
    // Running total of bytes unpacked by every read call on this archive, so that many entries
    // that are each below the limit still cannot add up past maxUnpackedBytes.
    std::uint64_t unpacked = 0;
};

// The archive reads straight from `bytes` without copying them (the buffer source is created with
// freep 0), so the caller's buffer must outlive this object.
ZipArchive::ZipArchive(std::string_view bytes, const std::string& notZip) : m(std::make_unique<Impl>()) {
    m->fileSize = bytes.size();
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (src == nullptr) {
        zip_error_fini(&err);
        throw std::bad_alloc();
    }
    m->zip = zip_open_from_source(src, ZIP_RDONLY, &err);
    // The error code is taken before zip_error_fini releases the error structure; the checks below
    // still need it.
    const int code = zip_error_code_zip(&err);
    zip_error_fini(&err);
    if (m->zip == nullptr) {
        // When opening fails, libzip leaves the source with the caller, so it is freed here; on
        // success the archive owns it and zip_discard in the destructor releases both.
        zip_source_free(src);
        if (code == ZIP_ER_NOZIP) throw WorkbookError(notZip);
        if (code == ZIP_ER_MEMORY) throw std::bad_alloc();
        damaged("the zip archive cannot be opened (libzip error " + std::to_string(code) + ")");
    }
}

ZipArchive::~ZipArchive() {
    // zip_discard closes without writing anything back, which is all a read-only archive needs.
    if (m->zip != nullptr) zip_discard(m->zip);
}

namespace {

// Part names are case-insensitive in the package format, and some writers name a part in
// another case than the relationships that point to it do.
zip_int64_t locate(zip_t* zip, const std::string& name) {
    // The exact name is tried first, so where two entries differ only in case the one spelled as
    // asked wins; the case-insensitive lookup is only the fallback.
    const zip_int64_t exact = zip_name_locate(zip, name.c_str(), 0);
    return exact >= 0 ? exact : zip_name_locate(zip, name.c_str(), ZIP_FL_NOCASE);
}

} // namespace

bool ZipArchive::has(const std::string& name) const {
    return locate(m->zip, name) >= 0;
}

// Entries are unpacked in chunks of at most 64 KiB into a stack buffer, so memory stays bounded
// however large the entry is.
void ZipArchive::read(const std::string& name, const std::function<void(std::string_view)>& sink) {
    const zip_int64_t index = locate(m->zip, name);
    if (index < 0) damaged("the part \"" + name + "\" is missing");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m->zip, static_cast<zip_uint64_t>(index), 0, &st) != 0)
        damaged("the part \"" + name + "\" cannot be read");
    // An encrypted entry is refused as a whole, with passwordRefusal as the reason, rather than
    // reported as damage.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        throw WorkbookError(passwordRefusal);
    // A compressed size larger than the whole file cannot be true, so such an entry is treated as
    // damaged before any unpacking starts.
    if ((st.valid & ZIP_STAT_COMP_SIZE) && st.comp_size > m->fileSize)
        damaged("the part \"" + name + "\" is stated to take " + std::to_string(st.comp_size) +
                " bytes, more than the file's " + std::to_string(m->fileSize));
    // The message gives the limit in MiB: 512 MiB shifted right by 20 prints 512.
    const auto tooBig = [&] {
        throw WorkbookError("it unpacks to more than " + std::to_string(maxUnpackedBytes >> 20) +
                                " MiB, more than a workbook the program reads",
                            true);
    };
    // Written as a subtraction from the limit instead of adding the stated size to the running
    // total, so that a huge stated size cannot wrap the sum around.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > maxUnpackedBytes - m->unpacked) tooBig();
    zip_file_t* f = zip_fopen_index(m->zip, static_cast<zip_uint64_t>(index), 0);
    if (f == nullptr) damaged("the part \"" + name + "\" cannot be unpacked (" + zip_strerror(m->zip) + ")");
    // Closes the entry on every way out, including when a failure report, tooBig or the sink
    // throws in the middle of the loop.
    struct Closer {
        zip_file_t* f;
        ~Closer() { zip_fclose(f); }
    } closer{f};
    char buf[64 * 1024];
    for (;;) {
        const zip_int64_t n = zip_fread(f, buf, sizeof buf);
        if (n < 0) damaged("the part \"" + name + "\" cannot be unpacked (" + zip_file_strerror(f) + ")");
        if (n == 0) break;
        m->unpacked += static_cast<std::uint64_t>(n);
        // The stated size may lie; what is actually unpacked counts.
        if (m->unpacked > maxUnpackedBytes) tooBig();
        // The view points into the reused buffer and is valid only during this call, so a sink
        // that keeps bytes must copy them, as Utf8Parser does into m_buf.
        sink(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

// Scans the nullptr-terminated name/value array in order and compares local names, so "r:id"
// matches "id"; when two attributes share a local name, the first one is returned.
const char* XmlAttributes::get(std::string_view localName) const {
    for (const char** p = pairs; *p != nullptr; p += 2) {
        std::string_view n(*p);
        if (const auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
        if (n == localName) return p[1];
    }
    return nullptr;
}

namespace {

// Carries the handler and its captured exception through Expat's C callbacks, which C++ exceptions
// must not unwind through.
struct ParseState {
    XML_Parser parser;
    XmlHandler* handler;
    // The first exception a handler threw; ExpatParser::fail rethrows it once XML_Parse reports
    // the stop.
    std::exception_ptr failure;
    // Set when a document type declaration stopped the parse, so that fail can name that cause
    // instead of a syntax error.
    bool doctype = false;
};

std::string_view localName(const char* name) {
    std::string_view n(name);
    if (const auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
    return n;
}

template <typename F> void guarded(ParseState* s, F&& f) {
    // After one failure, any further callbacks are skipped, so the handler never sees events past
    // the point where it threw.
    if (s->failure) return;
    try {
        f();
    } catch (...) {
        s->failure = std::current_exception();
        // XML_FALSE makes the stop final (not resumable); XML_Parse then returns an error status
        // that feed or finish turns into a call to fail.
        XML_StopParser(s->parser, XML_FALSE);
    }
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* s = static_cast<ParseState*>(data);
    guarded(s, [&] { s->handler->start(localName(name), XmlAttributes{atts}); });
}
void XMLCALL onEnd(void* data, const XML_Char* name) {
    auto* s = static_cast<ParseState*>(data);
    guarded(s, [&] { s->handler->end(localName(name)); });
}
void XMLCALL onText(void* data, const XML_Char* text, int len) {
    auto* s = static_cast<ParseState*>(data);
    guarded(s, [&] { s->handler->text(std::string_view(text, static_cast<std::size_t>(len))); });
}
// Workbook parts never declare a document type; one that does wants entity tricks.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* s = static_cast<ParseState*>(data);
    // Stopping here makes XML_Parse fail, and the flag lets fail report the declaration instead of
    // Expat's generic error.
    s->doctype = true;
    XML_StopParser(s->parser, XML_FALSE);
}

} // namespace

namespace {

// Expat, for parts in an encoding other than UTF-8 (the formats allow UTF-16).
class ExpatParser final {
public:
    ExpatParser(XmlHandler& handler, const std::string& part) : m_part(part) {
        // A null encoding lets Expat take the encoding from the byte order mark or the XML
        // declaration, which is how UTF-16 parts are read.
        m_parser = XML_ParserCreate(nullptr);
        if (m_parser == nullptr) throw std::bad_alloc();
        // doctype keeps its default of false; the state object lives inside the parser object, so
        // the pointer given to Expat stays valid while the parser does.
        m_state = {m_parser, &handler, nullptr};
        XML_SetUserData(m_parser, &m_state);
        XML_SetElementHandler(m_parser, onStart, onEnd);
        XML_SetCharacterDataHandler(m_parser, onText);
        XML_SetStartDoctypeDeclHandler(m_parser, onDoctype);
    }
    ~ExpatParser() { XML_ParserFree(m_parser); }
    ExpatParser(const ExpatParser&) = delete;
    ExpatParser& operator=(const ExpatParser&) = delete;

    // Each piece is parsed as it arrives; XML_FALSE tells Expat that more input may follow, so a
    // token cut at the piece boundary is held until the next piece.
    void feed(std::string_view piece) {
        if (XML_Parse(m_parser, piece.data(), static_cast<int>(piece.size()), XML_FALSE) != XML_STATUS_OK) fail();
    }
    void finish() {
        // The empty final call makes Expat check that the document is complete, e.g. that every
        // element is closed.
        if (XML_Parse(m_parser, "", 0, XML_TRUE) != XML_STATUS_OK) fail();
    }

private:
    // Order matters: a handler's exception goes first, then a document type declaration, and only
    // then Expat's own error, reported with its line number.
    [[noreturn]] void fail() {
        if (m_state.failure) std::rethrow_exception(m_state.failure);
        if (m_state.doctype) damaged("the part \"" + m_part + "\" declares a document type");
        damaged("the part \"" + m_part + "\" is not well-formed XML (line " +
                std::to_string(XML_GetCurrentLineNumber(m_parser)) + ": " +
                XML_ErrorString(XML_GetErrorCode(m_parser)) + ")");
    }

    XML_Parser m_parser;
    ParseState m_state{};
    // Held by reference: the part name must outlive the parser, which holds in parseWith, where
    // both parsers are locals of the call that receives the name.
    const std::string& m_part;
};

// Worksheets are tens of megabytes of the same few elements; a general parser spends more
// time on them than everything after it. This one reads UTF-8 XML as the parts are written
// (elements, attributes, the five named entities and character references, comments,
// processing instructions, CDATA) and sends the handler what Expat would; anything else is
// refused as not well-formed, a document type declaration as Expat's path refuses it.
class Utf8Parser final {
public:
    Utf8Parser(XmlHandler& handler, const std::string& part) : m_handler(handler), m_part(part) {}

    void feed(std::string_view piece) {
        m_buf.append(piece);
        // m_waitFor is 0 except after parse has kept a long unfinished token, so normally every
        // piece is parsed right away.
        if (m_buf.size() < m_waitFor) return; // a token longer than what has come: wait for more
        parse(false);
    }
    void finish() {
        parse(true);
        // An empty or all-blank part ends here, with a message like Expat's.
        if (!m_rootSeen) fail("no element found");
        if (!m_stack.empty()) fail("unclosed token");
    }

private:
    // The offset is 1-based and counts from the start of the part: m_consumed holds what earlier
    // parse calls dropped from the buffer, and m_pos is the start of the current token.
    [[noreturn]] void fail(const char* what) const {
        // The byte, not the line: counting lines would cost a pass over every byte of every part.
        damaged("the part \"" + m_part + "\" is not well-formed XML (byte " + std::to_string(m_consumed + m_pos + 1) +
                ": " + what + ")");
    }

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // Appends `raw` with its references resolved; false when one is cut off by the end.
    void decode(std::string_view raw, std::string& out, bool attribute) {
        // Copies runs of ordinary bytes in one append and stops only at '&' and line ends, plus
        // tabs in attribute values. Example: the text "a\r\nb&amp;c" becomes "a\nb&c".
        std::size_t i = 0;
        while (i < raw.size()) {
            const std::size_t special = raw.find_first_of(attribute ? "&\t\n\r" : "&\r", i);
            if (special == std::string_view::npos) {
                out.append(raw.substr(i));
                return;
            }
            out.append(raw.substr(i, special - i));
            const char c = raw[special];
            if (c != '&') {
                // Line ends read as LF, and blanks in attribute values as spaces, as the XML rules say.
                out.push_back(attribute ? ' ' : '\n');
                i = special + 1;
                if (c == '\r' && i < raw.size() && raw[i] == '\n') ++i;
                continue;
            }
            const std::size_t semi = raw.find(';', special);
            // Any reference whose name is longer than 11 characters is refused unread; the longest
            // legal one, such as "&#x10FFFF;", is 10 bytes long.
            if (semi == std::string_view::npos || semi - special > 12) fail("undefined entity");
            const std::string_view name = raw.substr(special + 1, semi - special - 1);
            if (name == "lt")
                out.push_back('<');
            else if (name == "gt")
                out.push_back('>');
            else if (name == "amp")
                out.push_back('&');
            else if (name == "quot")
                out.push_back('"');
            else if (name == "apos")
                out.push_back('\'');
            else if (name.size() >= 2 && name[0] == '#')
                appendCharacter(name.substr(1), out);
            else
                fail("undefined entity");
            // Resumes after the ';', so an '&' produced by "&amp;" is never read again as the
            // start of a reference.
            i = semi + 1;
        }
    }

    void appendCharacter(std::string_view number, std::string& out) const {
        std::uint32_t cp = 0;
        const bool hex = number[0] == 'x';
        if (hex) number.remove_prefix(1);
        // Only a lowercase 'x' marks hex; from_chars must use every digit, and a number too large
        // for 32 bits fails with an error code rather than wrapping.
        const auto res = std::from_chars(number.data(), number.data() + number.size(), cp, hex ? 16 : 10);
        // The character ranges XML allows: tab, LF, CR, and everything from space up except
        // surrogates, U+FFFE and U+FFFF.
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp < 0xD800) ||
                             (cp >= 0xE000 && cp <= 0x10FFFF && cp != 0xFFFE && cp != 0xFFFF);
        if (number.empty() || res.ec != std::errc() || res.ptr != number.data() + number.size() || !allowed)
            fail("reference to invalid character number");
        // UTF-8 by range. Example: U+00E9 takes two bytes, 0xC0|(0xE9>>6) = 0xC3 and
        // 0x80|(0xE9&0x3F) = 0xA9.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | cp >> 12));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | cp >> 18));
            out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // One element's text can reach the handler in several calls, split at piece boundaries,
    // references and CDATA, so handlers must join what they receive.
    void sendText(std::string_view raw) {
        if (raw.empty()) return;
        if (m_stack.empty()) {
            // Outside the document element only blanks may stand.
            for (char c : raw)
                if (!isSpace(c)) fail(m_rootSeen ? "junk after document element" : "syntax error");
            return;
        }
        // Fast path: text with no reference and no CR goes to the handler as a view into m_buf,
        // with no copy.
        if (raw.find_first_of("&\r") == std::string_view::npos) {
            m_handler.text(raw);
            return;
        }
        // m_text is reused between calls so its storage is allocated once; the handler's view of
        // it lasts only until the next text call.
        m_text.clear();
        decode(raw, m_text, false);
        m_handler.text(m_text);
    }

    static std::string_view localName(std::string_view n) {
        if (const auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
        return n;
    }

    // One markup token at m_pos ('<'); returns its length, or 0 when it is not all there yet.
    std::size_t markup(bool atEnd) {
        // All positions below are relative to m_pos, and nothing is consumed until the whole token
        // has been seen, so returning 0 leaves the buffer to be parsed again from the '<'.
        const std::string_view rest = std::string_view(m_buf).substr(m_pos);
        const auto need = [&](std::string_view close, std::size_t from) -> std::size_t {
            const std::size_t at = rest.find(close, from);
            if (at == std::string_view::npos) {
                if (atEnd) fail("unclosed token");
                return 0;
            }
            return at + close.size();
        };
        if (rest.size() < 2) return atEnd ? (fail("unclosed token"), 0) : 0;
        // Processing instructions, the XML declaration included, are skipped unread; a handler
        // sees none.
        if (rest[1] == '?') return need("?>", 2);
        if (rest[1] == '!') {
            // Nine bytes is the length of "<![CDATA[", the longest of the prefixes checked below,
            // so shorter input waits for more unless it is the end.
            if (rest.size() < 9 && !atEnd) return 0;
            if (rest.starts_with("<!--")) return need("-->", 4);
            if (rest.starts_with("<![CDATA[")) {
                const std::size_t len = need("]]>", 9);
                if (len == 0) return 0;
                if (m_stack.empty()) fail("syntax error");
                // The content lies between the 9-byte opener and the 3-byte closer, hence length
                // len - 12; it is passed on as it stands, with no reference or line-end decoding.
                m_handler.text(rest.substr(9, len - 12));
                return len;
            }
            if (rest.starts_with("<!DOCTYPE")) damaged("the part \"" + m_part + "\" declares a document type");
            fail("syntax error");
        }
        if (rest[1] == '/') {
            const std::size_t len = need(">", 2);
            if (len == 0) return 0;
            // The end tag's name is compared in full, prefix included, with the innermost open
            // element, so "</x:a>" cannot close "<y:a>".
            std::string_view name = rest.substr(2, len - 3);
            while (!name.empty() && isSpace(name.back())) name.remove_suffix(1);
            if (m_stack.empty() || open() != name) fail("mismatched tag");
            m_handler.end(localName(name));
            close();
            return len;
        }
        // A start tag: its '>' is the first one outside the attribute values.
        std::size_t i = 1;
        while (i < rest.size() && !isSpace(rest[i]) && rest[i] != '>' && rest[i] != '/') ++i;
        // The qualified name; only its local part reaches the handler, but the full name is pushed
        // for matching the end tag.
        const std::string_view name = rest.substr(1, i - 1);
        if (name.empty() && i < rest.size()) fail("not well-formed (invalid token)");
        // Attributes are kept as name\0value\0 in one string; offsets are stored instead of
        // pointers because appending may move the string, and the pointers are built only after
        // the last append.
        m_attrStore.clear();
        m_attrOffsets.clear();
        bool selfClosing = false;
        for (;;) {
            while (i < rest.size() && isSpace(rest[i])) ++i;
            if (i >= rest.size()) return atEnd ? (fail("unclosed token"), 0) : 0;
            if (rest[i] == '>') break;
            if (rest[i] == '/') {
                if (i + 1 >= rest.size()) return atEnd ? (fail("unclosed token"), 0) : 0;
                if (rest[i + 1] != '>') fail("not well-formed (invalid token)");
                selfClosing = true;
                ++i;
                break;
            }
            const std::size_t nameStart = i;
            while (i < rest.size() && !isSpace(rest[i]) && rest[i] != '=' && rest[i] != '>' && rest[i] != '/') ++i;
            const std::string_view attr = rest.substr(nameStart, i - nameStart);
            while (i < rest.size() && isSpace(rest[i])) ++i;
            if (i >= rest.size()) return atEnd ? (fail("unclosed token"), 0) : 0;
            if (attr.empty() || rest[i] != '=') fail("not well-formed (invalid token)");
            ++i;
            while (i < rest.size() && isSpace(rest[i])) ++i;
            if (i >= rest.size()) return atEnd ? (fail("unclosed token"), 0) : 0;
            const char quote = rest[i];
            if (quote != '"' && quote != '\'') fail("not well-formed (invalid token)");
            // A value runs to the next matching quote, so the other kind of quote may appear
            // inside it.
            const std::size_t close = rest.find(quote, i + 1);
            if (close == std::string_view::npos) return atEnd ? (fail("unclosed token"), 0) : 0;
            const std::string_view value = rest.substr(i + 1, close - i - 1);
            bool plain = true;
            for (char c : value) {
                if (c == '<') fail("not well-formed (invalid token)");
                plain &= c != '&' && c != '\t' && c != '\n' && c != '\r';
            }
            m_attrOffsets.push_back(m_attrStore.size());
            m_attrStore.append(attr);
            m_attrStore.push_back('\0');
            m_attrOffsets.push_back(m_attrStore.size());
            if (plain)
                m_attrStore.append(value);
            else
                decode(value, m_attrStore, true);
            m_attrStore.push_back('\0');
            i = close + 1;
            if (i < rest.size() && !isSpace(rest[i]) && rest[i] != '>' && rest[i] != '/')
                fail("not well-formed (invalid token)");
        }
        // A second top-level element is refused, after its attributes have been checked.
        if (m_stack.empty() && m_rootSeen) fail("junk after document element");
        m_attrPointers.clear();
        for (std::size_t offset : m_attrOffsets)
            m_attrPointers.push_back(m_attrStore.data() + offset);
        m_attrPointers.push_back(nullptr);
        m_rootSeen = true;
        // The stack entry is the offset in m_names where this name begins, so close() pops it by
        // truncating.
        m_stack.push_back(m_names.size());
        m_names.append(name);
        m_handler.start(localName(name), XmlAttributes{m_attrPointers.data()});
        // An empty-element tag sends start and end straight after each other, as Expat does, and
        // never stays on the stack.
        if (selfClosing) {
            m_handler.end(localName(name));
            close();
        }
        // i is at the closing '>' here (for "/>" it was moved onto it), so the token's length
        // includes that '>'.
        return i + 1;
    }

    // The open elements' names one after another, each starting where m_stack says.
    std::string_view open() const { return std::string_view(m_names).substr(m_stack.back()); }
    // Must follow the handler's end call: the name passed to it points into m_names, which this
    // truncates.
    void close() {
        m_names.resize(m_stack.back());
        m_stack.pop_back();
    }

    // Consumes whole tokens and text runs from m_buf, then drops what was consumed; with atEnd
    // every unfinished token is an error instead of being kept.
    void parse(bool atEnd) {
        if (!m_started) {
            if (m_buf.size() < 3 && !atEnd) return;
            // A UTF-8 byte order mark is skipped; waiting for three bytes keeps a mark split
            // across pieces from being read as text.
            if (std::string_view(m_buf).starts_with("\xEF\xBB\xBF")) m_pos = 3;
            m_started = true;
        }
        while (m_pos < m_buf.size()) {
            const std::string_view rest = std::string_view(m_buf).substr(m_pos);
            if (rest[0] != '<') {
                std::size_t lt = rest.find('<');
                if (lt == std::string_view::npos) {
                    // Text with no '<' after it may continue in the next piece, so only the part
                    // that cannot change is sent now. Example: with "ab&am" at the end of a piece,
                    // "ab" is sent and "&am" is kept.
                    if (!atEnd) {
                        // Keep a reference that may be cut by the end of the piece for the next one.
                        const std::size_t amp = rest.rfind('&');
                        lt = amp != std::string_view::npos && rest.find(';', amp) == std::string_view::npos ? amp
                                                                                                           : rest.size();
                        // and a CR whose LF may come in it
                        if (lt == rest.size() && rest.back() == '\r') --lt;
                        // Everything left might still change, so the loop stops and the rest stays
                        // in the buffer.
                        if (lt == 0) break;
                    } else {
                        lt = rest.size();
                    }
                }
                sendText(rest.substr(0, lt));
                advance(lt);
                continue;
            }
            const std::size_t len = markup(atEnd);
            if (len == 0) break;
            advance(len);
        }
        // What is left is one unfinished token: keep it, and wait till at least as much again
        // has come before looking at it afresh, so a token of any length costs linear time.
        m_buf.erase(0, m_pos);
        m_consumed += m_pos;
        m_pos = 0;
        // Example: an unfinished 10000-byte token makes feed wait until the buffer holds 20000
        // bytes, so a huge token is rescanned a logarithmic number of times, not once per piece.
        m_waitFor = m_buf.size() > 4096 ? 2 * m_buf.size() : 0;
    }

    void advance(std::size_t n) { m_pos += n; }

    XmlHandler& m_handler;
    const std::string& m_part;
    // Input not yet consumed; after each parse it holds at most one unfinished token or a
    // held-back text tail.
    std::string m_buf;
    // m_pos is the read position in m_buf, m_consumed the count of bytes already dropped from its
    // front, used only for error offsets.
    std::size_t m_pos = 0, m_waitFor = 0, m_consumed = 0;
    bool m_started = false, m_rootSeen = false;
    // Offsets into m_names where each open element's name starts, innermost last.
    std::vector<std::size_t> m_stack;
    std::string m_names;
    std::string m_text, m_attrStore;
    std::vector<std::size_t> m_attrOffsets;
    std::vector<const char*> m_attrPointers;
};

// Whether a part's first bytes say it is UTF-8: no UTF-16 byte order or zero bytes, and no
// declared encoding but UTF-8.
bool isUtf8Xml(std::string_view head) {
    // A zero byte among the first four points to UTF-16 without a byte order mark, e.g. "<\0?\0",
    // which Expat detects and this parser cannot read.
    if (head.starts_with("\xFE\xFF") || head.starts_with("\xFF\xFE") ||
        head.substr(0, 4).find('\0') != std::string_view::npos)
        return false;
    if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
    // Without an XML declaration, XML defaults to UTF-8.
    if (!head.starts_with("<?xml")) return true;
    const std::size_t end = head.find("?>");
    const std::string_view decl = head.substr(0, end);
    const std::size_t enc = decl.find("encoding");
    if (enc == std::string_view::npos) return true;
    std::size_t q = decl.find_first_of("\"'", enc);
    // An encoding with an unquoted or unclosed value is left to Expat, which then reports the
    // error.
    if (q == std::string_view::npos) return false;
    const std::size_t close = decl.find(decl[q], q + 1);
    if (close == std::string_view::npos) return false;
    std::string name(decl.substr(q + 1, close - q - 1));
    for (char& c : name)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // The name is lowercased in ASCII first, so "UTF-8" and "Utf8" both match; any other encoding,
    // even a superset of ASCII, goes to Expat.
    return name == "utf-8" || name == "utf8";
}

// The parser is chosen on the first piece because only then are the head bytes known; all later
// pieces go to the same parser.
template <typename Feed> void parseWith(XmlHandler& handler, const std::string& part, XmlParserKind kind,
                                        Feed&& feed) {
    std::optional<Utf8Parser> fast;
    std::optional<ExpatParser> expat;
    feed([&](std::string_view piece) {
        // Only the first piece is inspected, so a declaration cut off by the piece boundary is
        // judged on what arrived.
        if (!fast && !expat) {
            if (kind == XmlParserKind::Fast || (kind == XmlParserKind::Any && isUtf8Xml(piece)))
                fast.emplace(handler, part);
            else
                expat.emplace(handler, part);
        }
        if (fast)
            fast->feed(piece);
        else
            expat->feed(piece);
    });
    // No piece at all means an empty part; it is reported with the message Expat gives for an
    // empty document.
    if (fast)
        fast->finish();
    else if (expat)
        expat->finish();
    else
        damaged("the part \"" + part + "\" is not well-formed XML (line 1: no element found)");
}

} // namespace

void parseXmlPart(ZipArchive& zip, const std::string& part, XmlHandler& handler) {
    // zip.read delivers pieces of at most 64 KiB and enforces the archive-wide unpacking limit
    // while the parser consumes them.
    parseWith(handler, part, XmlParserKind::Any, [&](const auto& sink) { zip.read(part, sink); });
}

void parseXmlText(std::string_view xml, XmlHandler& handler, XmlParserKind kind, std::size_t piece) {
    const std::string part = "test.xml";
    // "test.xml" is the part name used in the error messages of this entry point.
    parseWith(handler, part, kind, [&](const auto& sink) {
        for (std::size_t i = 0; i < xml.size(); i += piece)
            sink(xml.substr(i, piece));
    });
}

} // namespace quillory::merge
