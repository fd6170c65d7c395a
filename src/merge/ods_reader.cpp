// OpenDocument spreadsheets: content.xml holds every table, settings.xml names the one showing.
// Office suites end a table with rows and cells repeated to the sheet's edge (a million rows
// of 16,384 empty cells); repeats of empty cells only move the position and cost nothing.

#include "merge/sheet_cells.h"
#include "merge/workbook_reader.h"
#include "merge/zip_xml.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace quillory::merge {

namespace {

constexpr std::uint64_t positionLimit = std::uint64_t{1} << 32;

std::uint64_t repeatCount(const char* v) {
    if (v == nullptr) return 1;
    std::uint64_t n = 0;
    const auto res = std::from_chars(v, v + std::strlen(v), n);
    if (res.ec == std::errc::result_out_of_range) return positionLimit;
    if (res.ec != std::errc() || n == 0) return 1;
    return std::min(n, positionLimit);
}

class SettingsHandler final : public XmlHandler {
public:
    std::string activeTable;
    bool found = false;
    void start(std::string_view name, const XmlAttributes& a) override {
        if (name != "config-item" || found) return;
        const char* n = a.get("name");
        m_in = n != nullptr && std::strcmp(n, "ActiveTable") == 0;
    }
    void end(std::string_view name) override {
        if (name == "config-item" && m_in) m_in = false, found = true;
    }
    void text(std::string_view s) override {
        if (m_in) activeTable.append(s);
    }

private:
    bool m_in = false;
};

// "2024-03-09" or "2024-03-09T13:45:30.25" as the other readers show dates.
std::string dateValueText(std::string_view v) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    const auto num = [&](std::size_t pos, std::size_t len, int& out) {
        if (pos + len > v.size()) return false;
        return std::from_chars(v.data() + pos, v.data() + pos + len, out).ptr == v.data() + pos + len;
    };
    if (!num(0, 4, y) || v.size() < 10 || v[4] != '-' || !num(5, 2, mo) || v[7] != '-' || !num(8, 2, d))
        return std::string(v);
    if (v.size() == 10) return formatCalendar(y, mo, d, 0, 0, 0, DateKind::Date);
    if (v[10] != 'T' || !num(11, 2, h) || v.size() < 19 || v[13] != ':' || !num(14, 2, mi) || v[16] != ':' ||
        !num(17, 2, s))
        return std::string(v);
    return formatCalendar(y, mo, d, h, mi, s, DateKind::DateTime);
}

// "PT07H05M00S" (a duration; hours may pass 24) as a time of day.
std::string timeValueText(std::string_view v) {
    if (!v.starts_with("PT")) return std::string(v);
    double parts[3] = {0, 0, 0};
    const char units[3] = {'H', 'M', 'S'};
    std::size_t pos = 2;
    for (int k = 0; k < 3 && pos < v.size(); ++k) {
        double x = 0;
        const auto res = std::from_chars(v.data() + pos, v.data() + v.size(), x);
        if (res.ec != std::errc() || res.ptr == v.data() + v.size() || *res.ptr != units[k]) return std::string(v);
        parts[k] = x;
        pos = static_cast<std::size_t>(res.ptr - v.data()) + 1;
    }
    const double seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    if (!(seconds >= 0 && seconds < 1e12)) return std::string(v);
    const long long total = std::llround(seconds) % 86400;
    return formatCalendar(0, 0, 0, static_cast<int>(total / 3600), static_cast<int>(total / 60 % 60),
                          static_cast<int>(total % 60), DateKind::Time);
}

class ContentHandler final : public XmlHandler {
public:
    ContentHandler(SheetCells& cells, std::string wanted, std::size_t& replaced)
        : m_cells(cells), m_wanted(std::move(wanted)), m_replaced(replaced) {}
    bool tableFound = false;

    void start(std::string_view name, const XmlAttributes& a) override {
        if (m_done) return;
        if (name == "table") {
            ++m_tableDepth;
            if (m_tableDepth == 1 && !tableFound) {
                const char* n = a.get("name");
                if (m_wanted.empty() || (n != nullptr && m_wanted == n)) {
                    tableFound = m_inTable = true;
                    m_row = 0;
                }
            }
            return;
        }
        if (!m_inTable || m_tableDepth != 1) return;
        if (m_inCell) {
            if (name == "annotation") ++m_skipDepth;
            if (m_skipDepth > 0) return;
            if (name == "p" || name == "h") {
                if (m_paragraphs++ > 0) m_text.push_back('\n');
                ++m_inParagraph;
            } else if (name == "s") {
                const std::uint64_t n = repeatCount(a.get("c"));
                if (n > 65536) damaged("a run of " + std::to_string(n) + " spaces in one cell");
                m_text.append(static_cast<std::size_t>(n), ' ');
            } else if (name == "tab") {
                m_text.push_back('\t');
            } else if (name == "line-break") {
                m_text.push_back('\n');
            }
            return;
        }
        if (name == "table-row") {
            m_rowRepeat = repeatCount(a.get("number-rows-repeated"));
            m_col = 0;
            m_rowCells.clear();
        } else if (name == "table-cell" || name == "covered-table-cell") {
            m_inCell = true;
            m_covered = name == "covered-table-cell";
            m_colRepeat = repeatCount(a.get("number-columns-repeated"));
            m_text.clear();
            m_paragraphs = m_inParagraph = 0;
            m_value.clear();
            const char* type = a.get("value-type");
            const std::string_view t = type != nullptr ? type : "";
            const auto take = [&](const char* attr) {
                const char* v = a.get(attr);
                return v != nullptr ? std::string(v) : std::string();
            };
            if (t == "float" || t == "percentage" || t == "currency") {
                const std::string v = take("value");
                double d = 0;
                if (!v.empty() && std::from_chars(v.data(), v.data() + v.size(), d).ptr == v.data() + v.size())
                    m_value = numberText(d);
            } else if (t == "date") {
                if (const std::string v = take("date-value"); !v.empty()) m_value = dateValueText(v);
            } else if (t == "time") {
                if (const std::string v = take("time-value"); !v.empty()) m_value = timeValueText(v);
            } else if (t == "boolean") {
                const std::string v = take("boolean-value");
                m_value = v == "true" || v == "1" ? trueText : falseText;
            }
        }
    }

    void end(std::string_view name) override {
        if (m_done) return;
        if (name == "table") {
            if (m_tableDepth-- == 1 && m_inTable) m_inTable = false, m_done = true;
            return;
        }
        if (!m_inTable || m_tableDepth != 1) return;
        if (m_inCell) {
            if (m_skipDepth > 0) {
                if (name == "annotation") --m_skipDepth;
                return;
            }
            if (name == "p" || name == "h") {
                --m_inParagraph;
            } else if (name == "table-cell" || name == "covered-table-cell") {
                m_inCell = false;
                finishCell();
            }
            return;
        }
        if (name == "table-row") finishRow();
    }

    void text(std::string_view s) override {
        // Only paragraphs hold the cell's text; the blanks that indent the XML around them do not.
        if (m_inCell && m_skipDepth == 0 && m_inParagraph > 0) m_text.append(s);
    }

private:
    void finishCell() {
        // The hidden cells of a merged range show nothing, whatever they still hold.
        if (!m_covered) {
            std::string shown = !m_value.empty() ? std::move(m_value) : codePageFromUtf8(m_text, m_replaced);
            if (!shown.empty()) {
                if (m_rowCells.size() + m_colRepeat > maxGridCells || m_col + m_colRepeat > positionLimit)
                    throw WorkbookError("the worksheet has more than " + std::to_string(maxGridCells) + " cells", true);
                const std::uint32_t text = m_cells.addText(std::move(shown));
                for (std::uint64_t k = 0; k < m_colRepeat; ++k)
                    m_rowCells.push_back({static_cast<std::uint32_t>(m_col + k), text});
            }
        }
        m_col = std::min(m_col + m_colRepeat, positionLimit);
    }

    void finishRow() {
        if (!m_rowCells.empty()) {
            if (m_row + m_rowRepeat > positionLimit)
                throw WorkbookError("the worksheet has more than " + std::to_string(maxGridCells) + " cells", true);
            for (std::uint64_t k = 0; k < m_rowRepeat; ++k)
                for (const auto& c : m_rowCells)
                    m_cells.put(static_cast<std::uint32_t>(m_row + k), c.col, c.text);
        }
        m_row = std::min(m_row + m_rowRepeat, positionLimit);
    }

    struct RowCell {
        std::uint32_t col, text;
    };
    SheetCells& m_cells;
    std::string m_wanted;
    std::size_t& m_replaced;
    int m_tableDepth = 0;
    bool m_inTable = false, m_done = false;
    std::uint64_t m_row = 0, m_rowRepeat = 1, m_col = 0, m_colRepeat = 1;
    std::vector<RowCell> m_rowCells;
    bool m_inCell = false, m_covered = false;
    int m_skipDepth = 0;
    int m_paragraphs = 0, m_inParagraph = 0;
    std::string m_text, m_value;
};

} // namespace

WorkbookSheet parseOdsWorkbook(std::string_view bytes) {
    ZipArchive zip(bytes, "it is not an OpenDocument spreadsheet (.ods)");
    if (!zip.has("content.xml")) {
        if (zip.has("[Content_Types].xml"))
            throw WorkbookError("it is an Excel 2007 or later workbook (.xlsx); choose \"Excel 2007 and later\" to "
                                "read it");
        throw WorkbookError("it is not an OpenDocument spreadsheet (.ods)");
    }
    std::string active;
    if (zip.has("settings.xml")) {
        SettingsHandler settings;
        parseXmlPart(zip, "settings.xml", settings);
        active = settings.activeTable; // a table name: UTF-8 as content.xml has it
    }
    WorkbookSheet out;
    for (int pass = 0; pass < 2; ++pass) {
        SheetCells cells;
        out.replaced = 0;
        ContentHandler content(cells, pass == 0 ? active : std::string(), out.replaced);
        parseXmlPart(zip, "content.xml", content);
        if (content.tableFound) {
            out.grid = cells.toGrid();
            return out;
        }
        if (active.empty()) break; // no table at all
        // The table the settings name is gone: read the first one, as for a workbook without settings.
    }
    throw WorkbookError("the workbook holds no worksheet");
}

} // namespace quillory::merge
