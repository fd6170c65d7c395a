#include "merge/zip_xml.h"

#include "merge/office_crypto.h"
#include "merge/sheet_cells.h"

#include <expat.h>
#include <zip.h>

#include <exception>

namespace quillory::merge {

struct ZipArchive::Impl {
    zip_t* zip = nullptr;
    std::size_t fileSize = 0;
    std::uint64_t unpacked = 0;
};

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
    const int code = zip_error_code_zip(&err);
    zip_error_fini(&err);
    if (m->zip == nullptr) {
        zip_source_free(src);
        if (code == ZIP_ER_NOZIP) throw WorkbookError(notZip);
        if (code == ZIP_ER_MEMORY) throw std::bad_alloc();
        damaged("the zip archive cannot be opened (libzip error " + std::to_string(code) + ")");
    }
}

ZipArchive::~ZipArchive() {
    if (m->zip != nullptr) zip_discard(m->zip);
}

namespace {

// Part names are case-insensitive in the package format, and some writers name a part in
// another case than the relationships that point to it do.
zip_int64_t locate(zip_t* zip, const std::string& name) {
    const zip_int64_t exact = zip_name_locate(zip, name.c_str(), 0);
    return exact >= 0 ? exact : zip_name_locate(zip, name.c_str(), ZIP_FL_NOCASE);
}

} // namespace

bool ZipArchive::has(const std::string& name) const {
    return locate(m->zip, name) >= 0;
}

void ZipArchive::read(const std::string& name, const std::function<void(std::string_view)>& sink) {
    const zip_int64_t index = locate(m->zip, name);
    if (index < 0) damaged("the part \"" + name + "\" is missing");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m->zip, static_cast<zip_uint64_t>(index), 0, &st) != 0)
        damaged("the part \"" + name + "\" cannot be read");
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        throw WorkbookError(passwordRefusal);
    if ((st.valid & ZIP_STAT_COMP_SIZE) && st.comp_size > m->fileSize)
        damaged("the part \"" + name + "\" is stated to take " + std::to_string(st.comp_size) +
                " bytes, more than the file's " + std::to_string(m->fileSize));
    const auto tooBig = [&] {
        throw WorkbookError("it unpacks to more than " + std::to_string(maxUnpackedBytes >> 20) +
                                " MiB, more than a workbook the program reads",
                            true);
    };
    if ((st.valid & ZIP_STAT_SIZE) && st.size > maxUnpackedBytes - m->unpacked) tooBig();
    zip_file_t* f = zip_fopen_index(m->zip, static_cast<zip_uint64_t>(index), 0);
    if (f == nullptr) damaged("the part \"" + name + "\" cannot be unpacked (" + zip_strerror(m->zip) + ")");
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
        sink(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

const char* XmlAttributes::get(std::string_view localName) const {
    for (const char** p = pairs; *p != nullptr; p += 2) {
        std::string_view n(*p);
        if (const auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
        if (n == localName) return p[1];
    }
    return nullptr;
}

namespace {

struct ParseState {
    XML_Parser parser;
    XmlHandler* handler;
    std::exception_ptr failure;
    bool doctype = false;
};

std::string_view localName(const char* name) {
    std::string_view n(name);
    if (const auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
    return n;
}

template <typename F> void guarded(ParseState* s, F&& f) {
    if (s->failure) return;
    try {
        f();
    } catch (...) {
        s->failure = std::current_exception();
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
    s->doctype = true;
    XML_StopParser(s->parser, XML_FALSE);
}

} // namespace

void parseXmlPart(ZipArchive& zip, const std::string& part, XmlHandler& handler) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) throw std::bad_alloc();
    struct Freer {
        XML_Parser p;
        ~Freer() { XML_ParserFree(p); }
    } freer{parser};
    ParseState state{parser, &handler, nullptr};
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onText);
    XML_SetStartDoctypeDeclHandler(parser, onDoctype);
    const auto fail = [&] {
        if (state.failure) std::rethrow_exception(state.failure);
        if (state.doctype) damaged("the part \"" + part + "\" declares a document type");
        damaged("the part \"" + part + "\" is not well-formed XML (line " +
                std::to_string(XML_GetCurrentLineNumber(parser)) + ": " + XML_ErrorString(XML_GetErrorCode(parser)) +
                ")");
    };
    zip.read(part, [&](std::string_view piece) {
        if (XML_Parse(parser, piece.data(), static_cast<int>(piece.size()), XML_FALSE) != XML_STATUS_OK) fail();
    });
    if (XML_Parse(parser, "", 0, XML_TRUE) != XML_STATUS_OK) fail();
}

} // namespace quillory::merge
