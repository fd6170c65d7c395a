// SPDX-License-Identifier: GPL-3.0-or-later
// Excel 2007 and later workbooks: a zip archive of XML parts found through relationship parts.

#include "merge/office_crypto.h"
#include "merge/sheet_cells.h"
#include "merge/workbook_reader.h"
#include "merge/zip_xml.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quillory::merge {

namespace {

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.ends_with(tail);
}

// Keeps the trailing slash so a name can be appended directly: "xl/workbook.xml" gives "xl/", and
// a name without any slash gives an empty folder.
std::string folderOf(const std::string& part) {
    const auto slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// A relationship target, relative to the folder of the part that names it, as an entry name.
std::string resolve(const std::string& folder, std::string_view target) {
    // A target starting with a slash is taken from the package root, so the folder is dropped; any
    // other target is appended to the folder of the naming part.
    std::string joined = target.starts_with('/') ? std::string(target.substr(1)) : folder + std::string(target);
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The loop also runs when i equals the size, so the last segment is taken. ".." drops the
    // previous segment, or does nothing at the root, and empty or "." segments vanish. Example:
    // folder "xl/" and target "../media/a.png" give "media/a.png".
    while (i <= joined.size()) {
        const auto slash = std::min(joined.find('/', i), joined.size());
        const std::string piece = joined.substr(i, slash - i);
        if (piece == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        i = slash + 1;
    }
    // Segments are joined with single slashes and no leading slash, the form entry names take in
    // the archive.
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "/") + p;
    return out;
}

// The relationship's type and its target exactly as the relationship part writes them, before
// resolving.
struct Relationship {
    std::string type, target;
};

// Collects one relationship part. byId serves lookups by relationship id, and inOrder keeps
// document order so that callers can take the first relationship of a type.
class RelsHandler final : public XmlHandler {
public:
    std::unordered_map<std::string, Relationship> byId;
    std::vector<Relationship> inOrder;
    void start(std::string_view name, const XmlAttributes& a) override {
        if (name != "Relationship") return;
        const char* id = a.get("Id");
        const char* type = a.get("Type");
        const char* target = a.get("Target");
        // Entries lacking a type or target are skipped, as are external targets, since those name
        // nothing inside the archive.
        if (type == nullptr || target == nullptr) return;
        if (const char* mode = a.get("TargetMode"); mode != nullptr && std::strcmp(mode, "External") == 0) return;
        Relationship r{type, target};
        inOrder.push_back(r);
        // emplace keeps the first entry when an id repeats; an entry without an id still reaches
        // inOrder.
        if (id != nullptr) byId.emplace(id, r);
    }
    void end(std::string_view) override {}
    void text(std::string_view) override {}
};

RelsHandler readRels(ZipArchive& zip, const std::string& part) {
    RelsHandler h;
    // The relationships of "xl/workbook.xml" live in "xl/_rels/workbook.xml.rels". When that part
    // is absent, the handler comes back empty instead of failing.
    const std::string rels = folderOf(part) + "_rels/" + part.substr(folderOf(part).size()) + ".rels";
    if (zip.has(rels)) parseXmlPart(zip, rels, h);
    return h;
}

// Gathers the sheet list in tab order, the active tab of the first view, the date system and the
// recalculation flag.
class WorkbookHandler final : public XmlHandler {
public:
    struct SheetRef {
        std::string relId;
        bool hidden = false; // "hidden" or "veryHidden"
    };
    std::vector<SheetRef> sheets;
    std::optional<unsigned long> activeTab;
    bool date1904 = false;
    bool recalculate = false; // the file asks to be calculated afresh when it is opened
    void start(std::string_view name, const XmlAttributes& a) override {
        if (name == "sheet") {
            const char* id = a.get("id");
            const char* state = a.get("state");
            // A missing id is stored as an empty string, which matches no relationship later. Any
            // state other than "visible" counts as hidden, and a missing state means shown.
            sheets.push_back({id != nullptr ? id : "", state != nullptr && std::strcmp(state, "visible") != 0});
        } else if (name == "calcPr") {
            const char* full = a.get("fullCalcOnLoad");
            recalculate = full != nullptr && (std::strcmp(full, "1") == 0 || std::strcmp(full, "true") == 0);
        } else if (name == "workbookView" && !activeTab) {
            const char* tab = a.get("activeTab");
            activeTab = 0;
            if (tab != nullptr) std::from_chars(tab, tab + std::strlen(tab), *activeTab);
        } else if (name == "workbookPr") {
            const char* d = a.get("date1904");
            date1904 = d != nullptr && (std::strcmp(d, "1") == 0 || std::strcmp(d, "true") == 0);
        }
    }
    void end(std::string_view) override {}
    void text(std::string_view) override {}
};

// Records custom number formats by id and, for each xf inside cellXfs in order, its format id. A
// position in xfFormats is the style index a cell's s attribute names. m_inCellXfs keeps xf
// elements in other lists out.
class StylesHandler final : public XmlHandler {
public:
    std::unordered_map<unsigned, std::string> custom;
    std::vector<unsigned> xfFormats;
    void start(std::string_view name, const XmlAttributes& a) override {
        if (name == "numFmt") {
            const char* id = a.get("numFmtId");
            const char* code = a.get("formatCode");
            unsigned v = 0;
            // An id that does not parse drops the entry; a repeated id overwrites the earlier
            // code.
            if (id != nullptr && code != nullptr && std::from_chars(id, id + std::strlen(id), v).ec == std::errc())
                custom[v] = code;
        } else if (name == "cellXfs") {
            m_inCellXfs = true;
        } else if (name == "xf" && m_inCellXfs) {
            const char* id = a.get("numFmtId");
            unsigned v = 0;
            // A missing or bad id still pushes 0, so positions stay aligned with the style indexes
            // cells use.
            if (id != nullptr) std::from_chars(id, id + std::strlen(id), v);
            xfFormats.push_back(v);
        }
    }
    void end(std::string_view name) override {
        if (name == "cellXfs") m_inCellXfs = false;
    }
    void text(std::string_view) override {}

private:
    bool m_inCellXfs = false;
};

// Characters XML cannot carry are written as _xHHHH_.
void appendUnescaped(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto u = s.find("_x", i);
        // An escape needs seven characters, "_xHHHH_". A shorter remainder is copied unchanged
        // after the loop.
        if (u == std::string_view::npos || u + 7 > s.size()) break;
        unsigned cp = 0;
        const auto res = std::from_chars(s.data() + u + 2, s.data() + u + 6, cp, 16);
        // When it is not exactly four hex digits and a closing underscore, the text up to and
        // including "_x" is copied and scanning resumes after it. So in "_x_x0041_" the second
        // escape still decodes.
        if (res.ptr != s.data() + u + 6 || s[u + 6] != '_') {
            out.append(s.substr(i, u + 2 - i));
            i = u + 2;
            continue;
        }
        out.append(s.substr(i, u - i));
        // Encodes the code point as UTF-8. Four hex digits cap it at 0xFFFF, so at most three
        // bytes are written. Example: "_x00E9_" gives 0xE9, which becomes 0xC3 0xA9.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | cp >> 12));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        i = u + 7;
    }
    out.append(s.substr(i));
}

// Text of <si> and <is>: every <t>, except the phonetic reading in <rPh>.
class RichText {
public:
    // A counter rather than a flag tracks rPh depth. A t inside any rPh is never collected.
    void start(std::string_view name) {
        if (name == "rPh")
            ++m_phonetic;
        else if (name == "t" && m_phonetic == 0)
            m_inT = true;
    }
    void end(std::string_view name) {
        if (name == "rPh")
            --m_phonetic;
        else if (name == "t")
            m_inT = false;
    }
    void text(std::string_view s) {
        if (m_inT) m_raw.append(s);
    }
    // Decodes the escapes, converts to the code page, reports through lost what codePageFromUtf8
    // reports, and clears the buffer so the same object serves the next item.
    std::string take(std::size_t& lost) {
        std::string utf8;
        appendUnescaped(utf8, m_raw);
        m_raw.clear();
        lost = 0;
        return codePageFromUtf8(utf8, lost);
    }

private:
    int m_phonetic = 0;
    bool m_inT = false;
    std::string m_raw;
};

// Each si is appended to cells in document order, so an item's shared index is the count before
// it. The final count later bounds the indexes sheet cells may use.
class SharedStringsHandler final : public XmlHandler {
public:
    explicit SharedStringsHandler(SheetCells& cells) : m_cells(cells) {}
    std::size_t count = 0;
    // Elements other than si reach the rich text only while inside an si.
    void start(std::string_view name, const XmlAttributes&) override {
        if (name == "si")
            m_inSi = true;
        else if (m_inSi)
            m_text.start(name);
    }
    void end(std::string_view name) override {
        if (name == "si") {
            std::size_t lost = 0;
            std::string text = m_text.take(lost);
            m_cells.addText(std::move(text), lost);
            m_inSi = false;
            ++count;
        } else if (m_inSi) {
            m_text.end(name);
        }
    }
    void text(std::string_view s) override {
        if (m_inSi) m_text.text(s);
    }

private:
    SheetCells& m_cells;
    bool m_inSi = false;
    RichText m_text;
};

// Walks row and c elements. A cell's start records its type, style and position, its children
// gather the value, formula flag or inline text, and its end converts everything into one entry in
// cells.
class SheetHandler final : public XmlHandler {
public:
    SheetHandler(SheetCells& cells, std::size_t sharedCount, const std::vector<CellFormat>& formats,
                 std::vector<std::uint32_t> xfFormats, bool date1904, WorkbookValues values)
        : m_cells(cells), m_sharedCount(sharedCount), m_formats(formats), m_xfFormats(std::move(xfFormats)),
          m_date1904(date1904), m_values(values) {}

    void start(std::string_view name, const XmlAttributes& a) override {
        // Inside a cell, every start tag is handled here and returns, so the row and cell branches
        // below see only tags outside cells.
        if (m_inCell) {
            if (name == "v")
                m_inV = m_hasValue = true;
            else if (name == "f")
                m_hasFormula = true;
            else if (name == "is")
                m_inIs = true;
            else if (m_inIs)
                m_inline.start(name);
            return;
        }
        if (name == "c") {
            m_inCell = true;
            m_hasValue = m_hasFormula = false;
            m_value.clear();
            const char* t = a.get("t");
            // A cell without t is numeric, "n".
            m_type = t != nullptr ? t : "n";
            const char* s = a.get("s");
            m_style = 0;
            // m_style is reset first, so a missing or bad s means style 0.
            if (s != nullptr) std::from_chars(s, s + std::strlen(s), m_style);
            const char* r = a.get("r");
            if (r != nullptr) {
                parseRef(r);
            } else {
                // A cell without a reference takes the next column. m_col starts at the largest
                // uint32 value, so the first increment wraps to column 0.
                ++m_col;
            }
        } else if (name == "dimension") {
            expectDimension(a.get("ref"));
        } else if (name == "row") {
            const char* r = a.get("r");
            std::uint64_t n = 0;
            // Row numbers are 1-based in the file and 0-based here: r="5" gives m_row 4.
            if (r != nullptr && std::from_chars(r, r + std::strlen(r), n).ec == std::errc() && n >= 1 && n <= maxRow) {
                m_row = static_cast<std::uint32_t>(n - 1);
            } else if (r != nullptr) {
                damaged("row number \"" + std::string(r) + "\" is not one from 1 to " + std::to_string(maxRow));
            } else {
                // A row without a number follows the previous row, or is row 0 when none came
                // before.
                m_row = m_rowSeen ? m_row + 1 : 0;
            }
            m_rowSeen = true;
            m_col = std::uint32_t(-1); // the first cell without a reference is in column A
        }
    }

    void end(std::string_view name) override {
        if (!m_inCell) return;
        if (name == "v") {
            m_inV = false;
        } else if (name == "is") {
            m_inIs = false;
        } else if (m_inIs) {
            m_inline.end(name);
        } else if (name == "c") {
            m_inCell = false;
            // Program libraries write an empty value for a formula they could not calculate; only a
            // text result can be empty.
            if (m_hasFormula)
                m_cells.noteFormula(m_row, m_col,
                                    (m_hasValue && (!m_value.empty() || m_type == "str")) || m_type == "inlineStr");
            finishCell();
        }
    }

    void text(std::string_view s) override {
        if (m_inV)
            m_value.append(s);
        else if (m_inIs)
            m_inline.text(s);
    }

private:
    // The grid limits: 1048576 rows and 16384 columns, the last column being XFD.
    static constexpr std::uint64_t maxRow = 1048576, maxCol = 16384;

    // "A1:J100001": room for the cells in the grid before they come.
    void expectDimension(const char* ref) {
        if (ref == nullptr) return;
        std::string_view v(ref);
        const auto colon = v.find(':');
        // A single-cell reference such as "A1", without a colon, gives no size hint.
        if (colon == std::string_view::npos) return;
        v.remove_prefix(colon + 1);
        std::uint64_t col = 0, row = 0;
        std::size_t i = 0;
        // Letters count in base 26, case-insensitively through | 0x20, and the loop stops once the
        // value passes the limit, so it cannot overflow. "J100001" gives column 10 and row 100001.
        for (; i < v.size() && ((v[i] >= 'A' && v[i] <= 'Z') || (v[i] >= 'a' && v[i] <= 'z')) && col <= maxCol; ++i)
            col = col * 26 + static_cast<std::uint64_t>((v[i] | 0x20) - 'a' + 1);
        for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && row <= maxRow; ++i)
            row = row * 10 + static_cast<std::uint64_t>(v[i] - '0');
        // Leftover characters or values out of range give no hint, and nothing is reported.
        if (i != v.size() || col == 0 || col > maxCol || row == 0 || row > maxRow) return;
        m_cells.expectSize(row, col);
    }

    // "B3" gives column 2 and row 3, stored as m_col 1 and m_row 2. "AA" is 1 * 26 + 1 = 27.
    void parseRef(const char* r) {
        std::uint64_t col = 0, row = 0;
        const char* p = r;
        for (; (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'); ++p) {
            col = col * 26 + static_cast<std::uint64_t>((*p | 0x20) - 'a' + 1);
            if (col > maxCol) damaged("cell reference \"" + std::string(r) + "\" lies beyond column XFD");
        }
        for (; *p >= '0' && *p <= '9'; ++p) {
            row = row * 10 + static_cast<std::uint64_t>(*p - '0');
            if (row > maxRow) damaged("cell reference \"" + std::string(r) + "\" lies beyond row 1048576");
        }
        if (*p != '\0' || col == 0 || row == 0) damaged("cell reference \"" + std::string(r) + "\" is not one");
        m_col = static_cast<std::uint32_t>(col - 1);
        m_row = static_cast<std::uint32_t>(row - 1);
        // A later row or cell without a reference then continues from this position.
        m_rowSeen = true;
    }

    const CellFormat& format() const {
        static const CellFormat general;
        // The style index maps through xfFormats to the deduplicated formats. An index beyond that
        // list, including every index when no styles were read, uses the general format.
        return m_style < m_xfFormats.size() ? m_formats[m_xfFormats[m_style]] : general;
    }

    void putUtf8(std::string_view utf8) {
        std::size_t lost = 0;
        std::string text = codePageFromUtf8(utf8, lost);
        m_cells.putText(m_row, m_col, textCellText(std::move(text), format(), m_values), lost);
    }

    void finishCell() {
        // Inline strings are checked first, since their text is in is and not in v.
        if (m_type == "inlineStr") {
            std::size_t lost = 0;
            std::string text = m_inline.take(lost);
            m_cells.putText(m_row, m_col, textCellText(std::move(text), format(), m_values), lost);
            return;
        }
        // A cell with no value, or an empty one, writes nothing.
        if (m_value.empty()) return;
        if (m_type == "s") {
            std::size_t index = 0;
            const auto res = std::from_chars(m_value.data(), m_value.data() + m_value.size(), index);
            if (res.ec != std::errc() || res.ptr != m_value.data() + m_value.size())
                damaged("cell " + std::to_string(m_col + 1) + "/" + std::to_string(m_row + 1) + ": shared string \"" +
                        m_value + "\" is no number");
            // A string the table lacks shows as an empty cell, as spreadsheet programs show it.
            if (index >= m_sharedCount) return;
            const CellFormat& f = format();
            // Text that the format wraps with affixes must be formatted for this cell, so the
            // shared text is copied out. Otherwise the cell just refers to the shared index.
            if (f.textAffixes && m_values == WorkbookValues::Shown) {
                const auto i = static_cast<std::uint32_t>(index);
                m_cells.putText(m_row, m_col, textCellText(std::string(m_cells.text(i)), f, m_values), m_cells.lostIn(i));
            } else {
                m_cells.put(m_row, m_col, static_cast<std::uint32_t>(index));
            }
        } else if (m_type == "b") {
            // Only "1" or "true" count as true; any other value is false.
            m_cells.putText(m_row, m_col, m_value == "1" || m_value == "true" ? trueText : falseText);
        } else if (m_type == "str" || m_type == "e") {
            std::string utf8;
            appendUnescaped(utf8, m_value);
            // Error names are converted without counting lost characters; the count goes into the
            // scratch field.
            if (m_type == "e")
                m_cells.putText(m_row, m_col, codePageFromUtf8(utf8, m_lostScratch));
            else
                putUtf8(utf8);
        } else if (m_type == "d") {
            // A date written out: shown through the cell's date format like any serial date.
            double serial = 0;
            bool hasTime = false;
            // Date text that does not parse is kept as text.
            if (!serialOfIsoDate(m_value, m_date1904, serial, hasTime)) {
                putUtf8(m_value);
                return;
            }
            const CellFormat& f = format();
            // The cell's own date format is used when it has one; otherwise a default is chosen by
            // whether the text carried a time.
            if (f.format.dateKind() != DateKind::None) {
                putNumber(serial, f);
            } else {
                static const CellFormat date("yyyy-mm-dd"), dateTime("yyyy-mm-dd hh:mm:ss");
                putNumber(serial, hasTime ? dateTime : date);
            }
        } else {
            double v = 0;
            const auto res = std::from_chars(m_value.data(), m_value.data() + m_value.size(), v);
            // The whole value must parse as a number; a partial parse such as "12abc" is shown as
            // text.
            if (res.ec != std::errc() || res.ptr != m_value.data() + m_value.size()) {
                putUtf8(m_value);
                return;
            }
            putNumber(v, format());
        }
    }

    void putNumber(double v, const CellFormat& f) {
        std::size_t lost = 0;
        std::string text = numberCellText(v, f, m_date1904, m_values, lost);
        m_cells.putText(m_row, m_col, std::move(text), lost);
    }

    SheetCells& m_cells;
    std::size_t m_sharedCount;
    // A reference to formats owned by the caller, which must outlive this handler. xfFormats, by
    // contrast, is moved in and owned.
    const std::vector<CellFormat>& m_formats;
    std::vector<std::uint32_t> m_xfFormats;
    bool m_date1904;
    WorkbookValues m_values;
    std::size_t m_lostScratch = 0; // error names are ASCII

    std::uint32_t m_row = 0, m_col = std::uint32_t(-1);
    bool m_rowSeen = false;
    bool m_inCell = false, m_inV = false, m_inIs = false;
    bool m_hasValue = false, m_hasFormula = false;
    std::string m_type;
    std::size_t m_style = 0;
    std::string m_value;
    RichText m_inline;
};

} // namespace

// Opens the package (deciphering it first when needed), finds the workbook part through the root
// relationships, chooses the sheet a spreadsheet would open on, and reads styles, shared strings
// and then that sheet into cells.
WorkbookSheet parseXlsxWorkbook(std::string_view bytes, const WorkbookReadOptions& options) {
    // An encrypted workbook is its package enciphered inside a compound file.
    std::string decrypted;
    // Input starting with this signature is read as a compound file. It must hold both streams to
    // be deciphered; otherwise it is refused.
    if (bytes.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
        std::optional<std::string> info = compoundFileStream(bytes, "EncryptionInfo");
        std::optional<std::string> package = info ? compoundFileStream(bytes, "EncryptedPackage") : std::nullopt;
        if (!info || !package)
            throw WorkbookError("it is an Excel 97-2003 workbook (.xls) or a workbook protected by a password; "
                                "choose \"Excel\" to read an .xls workbook");
        std::optional<std::string> plain = decryptOfficePackage(*info, *package);
        if (!plain) throw WorkbookError(passwordRefusal);
        decrypted = std::move(*plain);
        // bytes now views decrypted, which lives until the function returns, so the view stays
        // valid for every later read.
        bytes = decrypted;
    }
    ZipArchive zip(bytes, "it is not an Excel 2007 or later workbook (.xlsx)");

    std::string workbookPart;
    // The first relationship whose type ends in "/officeDocument" names the workbook part.
    if (zip.has("_rels/.rels")) {
        RelsHandler root;
        parseXmlPart(zip, "_rels/.rels", root);
        for (const auto& r : root.inOrder)
            if (endsWith(r.type, "/officeDocument")) {
                workbookPart = resolve("", r.target);
                break;
            }
    }
    // A binary workbook is refused. This is checked before the fallback name below is applied.
    if (workbookPart.ends_with(".bin") || zip.has("xl/workbook.bin")) throw WorkbookError(xlsbRefusal);
    if (workbookPart.empty()) workbookPart = "xl/workbook.xml";
    if (!zip.has(workbookPart)) {
        // A content.xml entry in the archive is taken as a sign of an OpenDocument spreadsheet,
        // and the error suggests that reader.
        if (zip.has("content.xml"))
            throw WorkbookError("it is an OpenDocument spreadsheet (.ods); choose \"OpenDocument spreadsheet\" to "
                                "read it");
        throw WorkbookError("it is not an Excel 2007 or later workbook (.xlsx)");
    }
    WorkbookHandler book;
    parseXmlPart(zip, workbookPart, book);
    // The workbook's relationships resolve against the workbook's own folder.
    const RelsHandler rels = readRels(zip, workbookPart);
    const std::string folder = folderOf(workbookPart);

    const auto worksheetPart = [&](const WorkbookHandler::SheetRef& s) -> std::string {
        const auto found = rels.byId.find(s.relId);
        // An unknown id, or a relationship of another type such as a chart sheet, gives an empty
        // name, so the loops below move on to the next sheet.
        if (found == rels.byId.end() || !endsWith(found->second.type, "/worksheet")) return {};
        return resolve(folder, found->second.target);
    };
    // The sheet a spreadsheet opens on: the active one when it is a worksheet and shown, else the
    // first worksheet shown; when every worksheet is hidden, the first.
    std::string sheetPart;
    // Example: with activeTab 2 hidden, this is skipped and the next loop takes the first shown
    // worksheet.
    if (book.activeTab && *book.activeTab < book.sheets.size() && !book.sheets[*book.activeTab].hidden)
        sheetPart = worksheetPart(book.sheets[*book.activeTab]);
    for (std::size_t i = 0; sheetPart.empty() && i < book.sheets.size(); ++i)
        if (!book.sheets[i].hidden) sheetPart = worksheetPart(book.sheets[i]);
    for (std::size_t i = 0; sheetPart.empty() && i < book.sheets.size(); ++i)
        sheetPart = worksheetPart(book.sheets[i]);
    if (sheetPart.empty()) throw WorkbookError("the workbook holds no worksheet");

    std::string stylesPart, sharedPart;
    // Only the first styles and shared-strings relationships are used.
    for (const auto& r : rels.inOrder) {
        if (endsWith(r.type, "/styles") && stylesPart.empty()) stylesPart = resolve(folder, r.target);
        if (endsWith(r.type, "/sharedStrings") && sharedPart.empty()) sharedPart = resolve(folder, r.target);
    }

    std::vector<CellFormat> formats;
    std::vector<std::uint32_t> xfFormats;
    if (!stylesPart.empty() && zip.has(stylesPart)) {
        StylesHandler styles;
        parseXmlPart(zip, stylesPart, styles);
        // One parsed format per format id, however many cell styles use it.
        std::unordered_map<unsigned, std::uint32_t> byId;
        xfFormats.reserve(styles.xfFormats.size());
        for (unsigned f : styles.xfFormats) {
            // Example: format ids [0, 14, 0, 164] give three parsed formats and xfFormats [0, 1,
            // 0, 2]. An id with no custom code takes its built-in code.
            auto [it, added] = byId.emplace(f, static_cast<std::uint32_t>(formats.size()));
            if (added) {
                const auto found = styles.custom.find(f);
                formats.emplace_back(found != styles.custom.end() ? std::string_view(found->second)
                                                                  : builtInFormatCode(f));
            }
            xfFormats.push_back(it->second);
        }
    }

    SheetCells cells;
    cells.setRecalculate(book.recalculate);
    std::size_t sharedCount = 0;
    // Shared strings are read before the sheet, since sheet cells refer to them by index and
    // sharedCount bounds those indexes.
    if (!sharedPart.empty() && zip.has(sharedPart)) {
        SharedStringsHandler shared(cells);
        parseXmlPart(zip, sharedPart, shared);
        sharedCount = shared.count;
    }
    if (!zip.has(sheetPart)) damaged("the worksheet part \"" + sheetPart + "\" is missing");
    // formats is passed by reference and lives until the function returns, past the sheet parse.
    SheetHandler sheet(cells, sharedCount, formats, std::move(xfFormats), book.date1904, options.values);
    parseXmlPart(zip, sheetPart, sheet);
    return cells.toSheet();
}

} // namespace quillory::merge
