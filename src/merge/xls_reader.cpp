// SPDX-License-Identifier: GPL-3.0-or-later
// Excel 97-2003 workbooks: a compound file (a little FAT file system in one file) holding the
// "Workbook" stream of BIFF8 records. Every offset, length and count read from the file is
// checked against what is left before it is used or anything is allocated for it.

#include "merge/office_crypto.h"
#include "merge/little_endian.h"
#include "merge/sheet_cells.h"
#include "merge/workbook_reader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>

namespace quillory::merge {

namespace {

// Reads the active worksheet of an Excel 97-2003 workbook from a file's bytes. CompoundFile checks
// the compound file header, builds the sector table from the header's list and any further list
// sectors, then reads the directory and mini sector table. stream() then gives one top-level
// stream by name, taken from regular sectors or from the mini stream. parseXlsWorkbook refuses
// other formats by their first bytes, takes the "Workbook" stream and deciphers it in place when
// it is encrypted. XlsParser then splits the stream into records through RecordStream and
// RecordCursor, reads the workbook globals, picks a worksheet and puts its cells into SheetCells;
// a stream that ends early keeps the cells read so far and notes why in the sheet's damage text.
constexpr std::string_view cfbSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
// The sector table's mark for the last sector of a chain; as the header's mini table start, it
// means the file has no mini sector table.
constexpr std::uint32_t endOfChain = 0xFFFFFFFE;
// Sector numbers above this are markers, not sectors: readFat and readChain treat any of them as
// the end of a list or chain.
constexpr std::uint32_t lastRegularSector = 0xFFFFFFFA;


// Decimal text of a count or offset, for the damage messages.
std::string num(std::uint64_t v) {
    return std::to_string(v);
}

// ---- compound file ------------------------------------------------------------------------

class CompoundFile final {
public:
    // Checks the header in order (length, byte order mark, sector size, mini sector size) before
    // reading anything it locates; damaged() ends the reading with its message.
    explicit CompoundFile(std::string_view file) : m_file(file) {
        if (file.size() < 512) damaged("the file is " + num(file.size()) + " bytes long, shorter than its header");
        const char* h = file.data();
        if (le16(h + 0x1C) != 0xFFFE) damaged("the header's byte order mark is not FFFE");
        // The sector size is a power of two: a shift of 9 gives 512-byte sectors, a shift of 12
        // gives 4096-byte sectors.
        const unsigned shift = le16(h + 0x1E);
        if (shift != 9 && shift != 12) damaged("sector size: expected 2^9 or 2^12, found 2^" + num(shift));
        m_sectorSize = std::size_t{1} << shift;
        if (le16(h + 0x20) != 6) damaged("mini sector size: expected 2^6, found 2^" + num(le16(h + 0x20)));
        // Sector n starts at (n + 1) * sector size: the header takes the place of sector -1.
        m_sectorCount = file.size() / m_sectorSize > 0 ? (file.size() - 1) / m_sectorSize : 0;
        // Streams shorter than this many bytes are kept in the mini stream rather than in regular
        // sectors; stream() picks the path by it.
        m_miniCutoff = le32(h + 0x38);
        // The sector table must be read first, because readChain follows m_fat for the directory
        // and the mini sector table.
        readFat(h);
        m_directory = readChain(le32(h + 0x30), "directory");
        const std::uint32_t miniFatStart = le32(h + 0x3C);
        // Without a mini sector table m_miniFat stays empty, and any stream read from the mini
        // stream then fails on its first mini sector.
        if (miniFatStart != endOfChain) {
            const std::string miniFatBytes = readChain(miniFatStart, "mini sector table");
            // Each entry takes 4 bytes; a trailing partial entry is dropped.
            m_miniFat.resize(miniFatBytes.size() / 4);
            for (std::size_t i = 0; i < m_miniFat.size(); ++i)
                m_miniFat[i] = le32(miniFatBytes.data() + 4 * i);
        }
    }

    // The stream of that name (ASCII, any case) at the top of the file, not one inside an
    // embedded object's storage; nullopt when none.
    std::optional<std::string> stream(std::string_view name) {
        // The entries come sorted, so when two entries share a name, the one earlier in the
        // directory is the one returned.
        for (const std::uint32_t i : topLevelEntries()) {
            const char* e = m_directory.data() + 128 * std::size_t{i};
            // Type 2 marks a stream entry; storages and the root (type 5) are passed over even
            // when their names match.
            if (e[0x42] != 2 || !nameIs(e, name)) continue;
            std::uint64_t size = le64(e + 0x78);
            if (m_sectorSize == 512) size &= 0xFFFFFFFF; // version 3 files may leave junk in the high half
            // The size is checked against the file length before either reader reserves memory for
            // it.
            if (size > m_file.size())
                damaged("stream \"" + std::string(name) + "\": size " + num(size) + " is larger than the file (" +
                        num(m_file.size()) + " bytes)");
            const std::uint32_t start = le32(e + 0x74);
            // With the usual cutoff of 4096, a 3000-byte stream comes from 64-byte mini sectors,
            // and a stream of exactly 4096 bytes comes from the regular chain.
            if (size < m_miniCutoff) return readMiniStream(start, static_cast<std::size_t>(size), name);
            return readChain(start, "stream \"" + std::string(name) + "\"", static_cast<std::size_t>(size));
        }
        return std::nullopt;
    }

private:
    // The root's children form a tree through their left and right links; damaged links may
    // point anywhere, so each entry is visited once at most.
    std::vector<std::uint32_t> topLevelEntries() const {
        // Each directory entry takes 128 bytes; a partial entry at the end is ignored.
        const std::size_t count = m_directory.size() / 128;
        std::vector<std::uint32_t> out;
        if (count == 0) return out;
        std::vector<bool> seen(count);
        // The walk starts from the root entry's child link at 0x4C, the root being entry 0.
        std::vector<std::uint32_t> todo{le32(m_directory.data() + 0x4C)};
        while (!todo.empty()) {
            const std::uint32_t i = todo.back();
            todo.pop_back();
            // A link outside the directory, such as a no-sibling marker, is skipped. Each entry is
            // expanded once, so a cyclic tree still ends.
            if (i >= count || seen[i]) continue;
            seen[i] = true;
            out.push_back(i);
            const char* e = m_directory.data() + 128 * std::size_t{i};
            // Only the left and right sibling links are followed, never an entry's own child link,
            // so entries inside storages are not reached.
            todo.push_back(le32(e + 0x44));
            todo.push_back(le32(e + 0x48));
        }
        // The stack order is lost in the walk; sorting restores directory order.
        std::sort(out.begin(), out.end());
        return out;
    }

    // The name length at 0x40 counts bytes including the terminating null, so "Workbook" (8
    // characters) needs 18. Only ASCII letters are compared without regard to case.
    static bool nameIs(const char* entry, std::string_view name) {
        const std::uint16_t bytes = le16(entry + 0x40);
        if (bytes != 2 * (name.size() + 1)) return false;
        for (std::size_t k = 0; k < name.size(); ++k) {
            const std::uint16_t c = le16(entry + 2 * k);
            const auto lower = [](std::uint16_t x) { return x >= 'A' && x <= 'Z' ? x + 32 : x; };
            if (lower(c) != lower(static_cast<unsigned char>(name[k]))) return false;
        }
        return true;
    }

    // Fails for any sector number at or past the count derived from the file length.
    std::string_view sector(std::uint32_t n, const std::string& what) const {
        if (n >= m_sectorCount)
            damaged(what + ": sector " + num(n) + " lies beyond the end of the file (" + num(m_sectorCount) +
                    " sectors)");
        // Sector n starts at (n + 1) times the sector size. With 512-byte sectors, a 1100-byte
        // file has sectors 0 and 1, and sector 1 holds only 76 bytes.
        const std::size_t off = (std::size_t{n} + 1) * m_sectorSize;
        return m_file.substr(off, m_sectorSize); // the last sector may be cut short
    }

    // The first 109 sector-table sector numbers sit in the header at 0x4C. Any more sit in list
    // sectors, each holding sectorSize / 4 - 1 numbers (127 for 512-byte sectors) and, in its last
    // 4 bytes, the link to the next list sector.
    void readFat(const char* h) {
        const std::uint32_t fatSectors = le32(h + 0x2C);
        // Bounding the stated count by the file's sectors keeps the reserve calls below from being
        // driven by an arbitrary header value.
        if (fatSectors > m_sectorCount)
            damaged("sector table: " + num(fatSectors) + " sectors named, the file has " + num(m_sectorCount));
        std::vector<std::uint32_t> fatSectorList;
        fatSectorList.reserve(fatSectors);
        for (std::size_t i = 0; i < 109 && fatSectorList.size() < fatSectors; ++i)
            fatSectorList.push_back(le32(h + 0x4C + 4 * i));
        std::uint32_t difat = le32(h + 0x44);
        std::size_t difatSeen = 0;
        const std::size_t perDifat = m_sectorSize / 4 - 1;
        while (fatSectorList.size() < fatSectors) {
            // A marker reached while sector-table sectors are still wanted means the list is
            // shorter than the header says.
            if (difat > lastRegularSector) damaged("sector table list ends before " + num(fatSectors) + " sectors");
            // Visiting more list sectors than the file holds is only possible when a sector
            // repeats.
            if (++difatSeen > m_sectorCount) damaged("sector table list loops");
            const std::string_view s = sector(difat, "sector table list");
            // The next link sits in the sector's last 4 bytes, so a list sector must be whole.
            if (s.size() < m_sectorSize) damaged("sector table list: its last sector is cut short");
            for (std::size_t i = 0; i < perDifat && fatSectorList.size() < fatSectors; ++i)
                fatSectorList.push_back(le32(s.data() + 4 * i));
            difat = le32(s.data() + 4 * perDifat);
        }
        m_fat.reserve(fatSectors * (m_sectorSize / 4));
        for (std::uint32_t fs : fatSectorList) {
            const std::string_view s = sector(fs, "sector table");
            // A cut-short last sector adds only whole 4-byte entries.
            for (std::size_t i = 0; i + 4 <= s.size(); i += 4)
                m_fat.push_back(le32(s.data() + i));
        }
    }

    // A chain of regular sectors; `size` bytes of it, or all of it when `size` is npos.
    std::string readChain(std::uint32_t start, const std::string& what, std::size_t size = std::string::npos) const {
        // Follows m_fat from `start`, one sector at a time. A sized read stops once `size` bytes
        // are gathered, whatever the final link holds; a whole-chain read stops only at
        // endOfChain.
        std::string out;
        if (size != std::string::npos) out.reserve(size); // checked against the file by the caller
        std::uint32_t n = start;
        std::size_t steps = 0;
        while (out.size() < size) {
            // endOfChain ends only a whole-chain read; a sized read that meets it early fails just
            // below as a chain that ends too soon.
            if (n == endOfChain && size == std::string::npos) break;
            if (n > lastRegularSector || n >= m_fat.size())
                damaged(what + ": the sector chain ends after " + num(out.size()) + " bytes" +
                        (size == std::string::npos ? "" : ", " + num(size) + " expected"));
            // A chain longer than the file's sector count must repeat a sector.
            if (++steps > m_sectorCount) damaged(what + ": the sector chain loops");
            const std::string_view s = sector(n, what);
            // The last sector is trimmed to the bytes still wanted: a 1000-byte stream in 512-byte
            // sectors takes 512 bytes, then 488.
            out.append(s.substr(0, std::min(s.size(), size - out.size())));
            // A sector cut short by the end of the file is accepted only when it already completes
            // the wanted size.
            if (s.size() < m_sectorSize && out.size() < size) damaged(what + ": the file ends inside it");
            n = m_fat[n];
        }
        return out;
    }

    std::string readMiniStream(std::uint32_t start, std::size_t size, std::string_view name) {
        // The mini stream is loaded once, on the first small stream asked for, from the root
        // entry's regular sector chain; later calls reuse m_miniStream.
        if (!m_miniStreamRead) {
            m_miniStreamRead = true;
            // The root entry (type 5) must be entry 0, since its size and start give the mini
            // stream.
            if (m_directory.size() < 128 || m_directory[0x42] != 5) damaged("the directory has no root entry");
            std::uint64_t rootSize = le64(m_directory.data() + 0x78);
            if (m_sectorSize == 512) rootSize &= 0xFFFFFFFF;
            if (rootSize > m_file.size())
                damaged("mini stream: size " + num(rootSize) + " is larger than the file (" + num(m_file.size()) +
                        " bytes)");
            m_miniStream =
                readChain(le32(m_directory.data() + 0x74), "mini stream", static_cast<std::size_t>(rootSize));
        }
        const std::string what = "stream \"" + std::string(name) + "\"";
        std::string out;
        out.reserve(size); // below the mini stream cutoff
        std::uint32_t n = start;
        std::size_t steps = 0;
        while (out.size() < size) {
            // An empty mini sector table makes every mini sector number fail here.
            if (n >= m_miniFat.size())
                damaged(what + ": the mini sector chain ends after " + num(out.size()) + " bytes");
            // As with regular chains, more steps than mini sectors means a cycle.
            if (++steps > m_miniFat.size()) damaged(what + ": the mini sector chain loops");
            // Mini sector n lies at byte n * 64 of the mini stream.
            const std::size_t off = std::size_t{n} * 64;
            if (off + 64 > m_miniStream.size())
                damaged(what + ": mini sector " + num(n) + " lies beyond the mini stream");
            out.append(m_miniStream, off, std::min<std::size_t>(64, size - out.size()));
            n = m_miniFat[n];
        }
        return out;
    }

    // A view of the caller's bytes; they must stay alive while the CompoundFile is used.
    std::string_view m_file;
    std::size_t m_sectorSize = 512;
    std::size_t m_sectorCount = 0;
    std::uint32_t m_miniCutoff = 4096;
    std::vector<std::uint32_t> m_fat, m_miniFat;
    std::string m_directory;
    bool m_miniStreamRead = false;
    std::string m_miniStream;
};

// ---- BIFF8 records ------------------------------------------------------------------------

constexpr const char* excel95Refusal = "it was saved in the format of Excel 95 or earlier, which the program cannot "
                                       "read; open it in a spreadsheet program and save it as an Excel workbook "
                                       "(.xlsx)";

enum : std::uint16_t {
    recFormula = 0x0006,
    recEof = 0x000A,
    recDateMode = 0x0022,
    recFilePass = 0x002F,
    recContinue = 0x003C,
    recWindow1 = 0x003D,
    recBoundSheet = 0x0085,
    recMulRk = 0x00BD,
    recRString = 0x00D6,
    recXf = 0x00E0,
    recSst = 0x00FC,
    recLabelSst = 0x00FD,
    recNumber = 0x0203,
    recLabel = 0x0204,
    recBoolErr = 0x0205,
    recString = 0x0207,
    recUncalced = 0x005E,
    recRk = 0x027E,
    recFormat = 0x041E,
    recBof = 0x0809,
};

// A record and the CONTINUE records after it, read as one run of bytes; text that runs on
// into a CONTINUE record starts it with a fresh option byte.
class RecordCursor final {
public:
    // m_left starts as the total of all segments and drops with every byte read, so remaining()
    // counts what is left across CONTINUE records. The first segment is the record's own body.
    RecordCursor(std::uint16_t id, std::vector<std::string_view> segments) : m_id(id), m_segs(std::move(segments)) {
        for (std::string_view s : m_segs)
            m_left += s.size();
    }

    std::uint16_t id() const { return m_id; }
    std::size_t remaining() const { return m_left; }

    // Empty segments are stepped over; running out of segments fails with the field's name.
    std::uint8_t u8(const char* field) {
        while (m_pos == m_segs[m_seg].size())
            nextSegment(field);
        --m_left;
        return static_cast<std::uint8_t>(m_segs[m_seg][m_pos++]);
    }
    // When both bytes lie in the current segment they are read at once. Otherwise they are read
    // one at a time, across the CONTINUE boundary.
    std::uint16_t u16(const char* field) {
        if (m_segs[m_seg].size() - m_pos >= 2) {
            const std::uint16_t v = le16(m_segs[m_seg].data() + m_pos);
            m_pos += 2, m_left -= 2;
            return v;
        }
        // The low byte is read in a statement of its own so that it is taken before the high byte.
        const std::uint16_t lo = u8(field);
        return static_cast<std::uint16_t>(lo | u8(field) << 8);
    }
    std::uint32_t u32(const char* field) {
        const std::uint32_t lo = u16(field);
        return lo | static_cast<std::uint32_t>(u16(field)) << 16;
    }
    // An IEEE 754 double from the record's next 8 bytes, low bytes first.
    double f64(const char* field) {
        const std::uint64_t bits = u32(field) | static_cast<std::uint64_t>(u32(field)) << 32;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    // The whole count is checked against m_left first, so a skip that would overrun fails before
    // anything moves.
    void skip(std::size_t n, const char* field) {
        if (n > m_left) short_(field);
        while (n > 0) {
            if (m_pos == m_segs[m_seg].size()) nextSegment(field);
            const std::size_t take = std::min(n, m_segs[m_seg].size() - m_pos);
            m_pos += take, n -= take, m_left -= take;
        }
    }
    // `count` characters, one or two bytes each as the option byte says, continuing into the
    // next segment with that segment's own option byte.
    void chars(std::size_t count, bool highBytes, std::u16string& out, const char* field) {
        // Each character takes at least one byte, so a count above the bytes left can be refused
        // at once.
        if (count > m_left) short_(field); // every character takes at least one byte
        if (!charsAsFarAsThere(count, highBytes, out)) short_(field);
    }
    // The same, but a record that ends first gives the characters it holds: false then.
    bool charsAsFarAsThere(std::size_t count, bool highBytes, std::u16string& out) {
        // `out` is cleared first, so on false it holds exactly the characters read.
        out.clear();
        out.reserve(std::min(count, m_left));
        while (out.size() < count) {
            // At a segment's end, the CONTINUE record's first byte is a fresh option byte whose
            // bit 0 sets the width for the rest. For example, 10 characters with 4 single-byte
            // ones in the record and option 1 in the CONTINUE take 12 more bytes.
            if (m_pos == m_segs[m_seg].size()) {
                // No next segment, or an empty one, ends the text with what was read.
                if (m_seg + 1 == m_segs.size() || m_segs[m_seg + 1].empty()) return false;
                ++m_seg, m_pos = 0;
                highBytes = (u8("text options") & 1) != 0;
                continue;
            }
            const std::string_view s = m_segs[m_seg];
            const std::size_t width = highBytes ? 2 : 1;
            const std::size_t avail = (s.size() - m_pos) / width;
            // A single byte left when characters take two cannot form a character.
            if (avail == 0) return false; // half a character before the segment ends
            const std::size_t take = std::min(count - out.size(), avail);
            const char* p = s.data() + m_pos;
            if (highBytes)
                for (std::size_t i = 0; i < take; ++i)
                    out.push_back(static_cast<char16_t>(le16(p + 2 * i)));
            else
                for (std::size_t i = 0; i < take; ++i)
                    out.push_back(static_cast<unsigned char>(p[i]));
            m_pos += take * width, m_left -= take * width;
        }
        return true;
    }

private:
    // Moves to the next CONTINUE segment, or fails with the field's name when the record has none.
    void nextSegment(const char* field) {
        if (m_seg + 1 == m_segs.size()) short_(field);
        ++m_seg, m_pos = 0;
    }
    // Names the record by its id in four hex digits, for example "record 0203", in the damage
    // message.
    [[noreturn]] void short_(const char* field) const {
        char id[8];
        std::snprintf(id, sizeof id, "%04X", m_id);
        damaged(std::string("record ") + id + ": " + field + " runs past the end of the record");
    }

    std::uint16_t m_id;
    std::vector<std::string_view> m_segs;
    std::size_t m_seg = 0, m_pos = 0, m_left = 0;
};

// Splits a BIFF stream into records, each with a 2-byte id and a 2-byte length, starting at a
// given byte offset.
class RecordStream final {
public:
    RecordStream(std::string_view stream, std::size_t offset) : m_stream(stream), m_pos(offset) {}
    std::size_t position() const { return m_pos; }
    // The next record with its CONTINUE records; nullopt at the end of the stream. A record
    // longer than what is left of the stream ends it there, as spreadsheet programs read it:
    // the records before it stand, and cutShort() says what happened.
    std::optional<RecordCursor> next() {
        // Writers pad the stream to whole sectors; a record header cut by the end is padding.
        if (m_stream.size() - m_pos < 4) return std::nullopt;
        // The id is read before body() moves m_pos past the record.
        const std::uint16_t id = le16(m_stream.data() + m_pos);
        const auto first = body();
        if (!first) return std::nullopt;
        std::vector<std::string_view> segs{*first};
        // Every CONTINUE record that directly follows is gathered into the same cursor.
        while (m_stream.size() - m_pos >= 4 && le16(m_stream.data() + m_pos) == recContinue) {
            const auto more = body();
            // A cut-short CONTINUE ends the stream, but the record keeps its earlier segments;
            // because body() moved to the end, the next call gives nullopt.
            if (!more) break;
            segs.push_back(*more);
        }
        return RecordCursor(id, std::move(segs));
    }
    const std::string& cutShort() const { return m_cutShort; }

private:
    std::optional<std::string_view> body() {
        // next() has already made sure 4 header bytes are left.
        const std::uint16_t len = le16(m_stream.data() + m_pos + 2);
        // For example, a record stating 100 bytes with 60 left after its header is noted in
        // m_cutShort and not returned.
        if (len > m_stream.size() - m_pos - 4) {
            char id[8];
            std::snprintf(id, sizeof id, "%04X", le16(m_stream.data() + m_pos));
            m_cutShort = std::string("record ") + id + " at offset " + num(m_pos) + " is " + num(len) +
                         " bytes long, but " + num(m_stream.size() - m_pos - 4) + " bytes are left";
            // Jumping to the end makes every later next() return nullopt.
            m_pos = m_stream.size();
            return std::nullopt;
        }
        const std::string_view b = m_stream.substr(m_pos + 4, len);
        m_pos += 4 + len;
        return b;
    }

    std::string_view m_stream;
    std::size_t m_pos;
    std::string m_cutShort;
};

// A text with a 16-bit length and an option byte (cells, formats, formula results).
std::u16string readUnicodeString(RecordCursor& r, const char* field) {
    // A 16-bit character count, then an option byte whose bit 0 means two bytes per character; no
    // rich-text run or phonetic fields are read here.
    const std::size_t cch = r.u16(field);
    const std::uint8_t flags = r.u8(field);
    std::u16string s;
    r.chars(cch, (flags & 1) != 0, s, field);
    return s;
}

// A BOUNDSHEET entry; offset is the byte position of the sheet's BOF record in the workbook
// stream.
struct Sheet {
    std::uint32_t offset;
    std::uint8_t type; // 0 worksheet, 1 macro sheet, 2 chart, 6 module
    // Set when either low bit of the visibility byte is set.
    bool hidden = false;
};

// The parts of the workbook globals that reading one sheet needs, filled by readGlobals and then
// by finishGlobals.
struct Globals {
    std::vector<Sheet> sheets;
    // From the first WINDOW1 record only; window1Seen keeps later windows from overriding it.
    std::uint16_t activeTab = 0;
    bool window1Seen = false;
    bool date1904 = false;
    // The format id of each XF record, in record order; a cell's XF number indexes it.
    std::vector<std::uint16_t> xfFormats;
    std::unordered_map<std::uint16_t, std::string> formatCodes; // UTF-8
    // One CellFormat per distinct format id; xfFormat maps each XF number to its place here, so
    // XFs that share a format share one CellFormat.
    std::vector<CellFormat> formats;
    std::vector<std::uint32_t> xfFormat; // index into formats
};

// Joins surrogate pairs into one code point and turns a lone surrogate into U+FFFD. For example,
// D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as 4 bytes.
std::string utf8FromUtf16(std::u16string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | c >> 18));
            out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Maps a BIFF8 error code to the text a spreadsheet shows; codes outside the table give "#ERROR!".
const char* errorText(std::uint8_t code) {
    switch (code) {
    case 0x00:
        return "#NULL!";
    case 0x07:
        return "#DIV/0!";
    case 0x0F:
        return "#VALUE!";
    case 0x17:
        return "#REF!";
    case 0x1D:
        return "#NAME?";
    case 0x24:
        return "#NUM!";
    case 0x2A:
        return "#N/A";
    case 0x2B:
        return "#GETTING_DATA";
    default:
        return "#ERROR!";
    }
}

// An RK value packs a number into 32 bits. With bit 1 set, the upper 30 bits are a signed integer:
// 0x192 gives 402 >> 2 = 100. Otherwise they are the top 30 bits of a double whose other bits are
// zero. Bit 0 divides the result by 100, so 0x193 gives 1.
double rkValue(std::uint32_t rk) {
    double v;
    if (rk & 2) {
        v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&v, &bits, sizeof v);
    }
    return (rk & 1) ? v / 100 : v;
}

// run() reads the globals first, then the chosen sheet's cell records into m_cells, and returns
// them with any damage note. Each parser is used for one run.
class XlsParser final {
public:
    // `decrypted` says whether decryptWorkbookStream deciphered the stream; it decides whether a
    // FILEPASS record is refused.
    XlsParser(std::string_view stream, WorkbookValues values, bool decrypted)
        : m_stream(stream), m_values(values), m_decrypted(decrypted) {}

    WorkbookSheet run() {
        readGlobals();
        const Sheet* chosen = nullptr;
        // The sheet a spreadsheet opens on: the active one when it is a worksheet and shown, else
        // the first worksheet shown; when every worksheet is hidden, the first.
        if (m_g.activeTab < m_g.sheets.size() && m_g.sheets[m_g.activeTab].type == 0 &&
            !m_g.sheets[m_g.activeTab].hidden)
            chosen = &m_g.sheets[m_g.activeTab];
        for (std::size_t i = 0; chosen == nullptr && i < m_g.sheets.size(); ++i)
            if (m_g.sheets[i].type == 0 && !m_g.sheets[i].hidden) chosen = &m_g.sheets[i];
        for (std::size_t i = 0; chosen == nullptr && i < m_g.sheets.size(); ++i)
            if (m_g.sheets[i].type == 0) chosen = &m_g.sheets[i];
        // Charts, macro sheets and modules alone cannot give a grid.
        if (chosen == nullptr) throw WorkbookError("the workbook holds no worksheet");
        // The sheet is found by the BOUNDSHEET offset, not by scanning the stream.
        readSheet(chosen->offset);
        WorkbookSheet out = m_cells.toSheet();
        // Carries the note of where reading stopped early, if it did, beside the cells read.
        out.damage = std::move(m_damage);
        return out;
    }

private:
    // The version is checked before the type, so a BIFF version other than 0x0600 is refused as
    // the older format whatever its type.
    void checkBof(RecordStream& rs, std::uint16_t wantedType, const char* where) {
        auto bof = rs.next();
        // damaged() does not return, so `bof` is only read when it holds a BOF record.
        if (!bof || bof->id() != recBof) damaged(std::string(where) + ": it does not start with a BOF record");
        const std::uint16_t version = bof->u16("BOF version");
        const std::uint16_t type = bof->u16("BOF type");
        if (version != 0x0600)
            throw WorkbookError(excel95Refusal);
        if (type != wantedType)
            damaged(std::string(where) + ": BOF type " + num(type) + ", expected " + num(wantedType));
    }

    // Reads the global records from the start of the stream up to the first EOF; the sheet records
    // follow later in the stream.
    void readGlobals() {
        RecordStream rs(m_stream, 0);
        checkBof(rs, 0x0005, "workbook globals");
        while (auto r = rs.next()) {
            switch (r->id()) {
            case recEof:
                finishGlobals();
                return;
            case recFilePass:
                // A FILEPASS record is accepted only after decryptWorkbookStream has deciphered
                // the stream.
                if (!m_decrypted) throw WorkbookError(passwordRefusal);
                break;
            case recDateMode:
                // DATEMODE 1 selects the 1904 date system, passed to numberCellText for every
                // number cell.
                m_g.date1904 = r->u16("DATEMODE") == 1;
                break;
            case recWindow1:
                if (!m_g.window1Seen) { // the first window is the one the workbook opens in
                    // The first 10 bytes hold the window's position, size and flags; the current
                    // tab follows them.
                    r->skip(10, "WINDOW1");
                    m_g.activeTab = r->u16("WINDOW1 current tab");
                    m_g.window1Seen = true;
                }
                break;
            case recBoundSheet: {
                Sheet s;
                s.offset = r->u32("BOUNDSHEET position");
                s.hidden = (r->u8("BOUNDSHEET visibility") & 0x03) != 0;
                s.type = r->u8("BOUNDSHEET type");
                m_g.sheets.push_back(s);
                break;
            }
            case recFormat:
                readFormat(*r);
                break;
            case recXf:
                r->skip(2, "XF font");
                // XF records are kept in order, because cell records refer to them by position.
                m_g.xfFormats.push_back(r->u16("XF format"));
                break;
            case recSst:
                readSst(*r);
                break;
            default:
                break;
            }
        }
        // Also runs when the loop above ends because the stream ran out, so the formats are built
        // either way.
        finishGlobals(); // a stream without its EOF: take what was there
        if (!rs.cutShort().empty()) m_damage = rs.cutShort();
    }

    // A format record is a nicety: one that is cut short or malformed leaves its cells in
    // General, as spreadsheet programs read it, rather than losing the workbook.
    void readFormat(RecordCursor& r) {
        // Fewer than 5 bytes cannot hold the id, the length and the option byte.
        if (r.remaining() < 5) return;
        const std::uint16_t id = r.u16("FORMAT id");
        const std::size_t cch = r.u16("FORMAT length");
        const std::uint8_t flags = r.u8("FORMAT options");
        // Any option bit outside bits 0, 2 and 3 makes the record unreadable as text, so it is
        // dropped.
        if ((flags & 0xF2) != 0) return; // no option byte of BIFF8 text
        const bool wide = (flags & 1) != 0;
        // For example, 20 wide characters with 30 bytes left give 15; such a code is read but then
        // not stored.
        const std::size_t fits = std::min(cch, r.remaining() / (wide ? 2 : 1));
        std::u16string code;
        r.chars(fits, wide, code, "FORMAT code");
        if (fits < cch) return;
        m_g.formatCodes[id] = utf8FromUtf16(code);
    }

    // Builds one CellFormat per distinct format id. XF format ids [0, 14, 0] give two formats and
    // xfFormat [0, 1, 0]. An id with no FORMAT record takes builtInFormatCode.
    void finishGlobals() {
        std::unordered_map<std::uint16_t, std::uint32_t> byId;
        m_g.xfFormat.reserve(m_g.xfFormats.size());
        for (std::uint16_t f : m_g.xfFormats) {
            auto [it, added] = byId.emplace(f, static_cast<std::uint32_t>(m_g.formats.size()));
            if (added) {
                const auto found = m_g.formatCodes.find(f);
                m_g.formats.emplace_back(found != m_g.formatCodes.end() ? std::string_view(found->second)
                                                                        : builtInFormatCode(f));
            }
            m_g.xfFormat.push_back(it->second);
        }
    }

    // An XF number outside the table gets one shared default CellFormat.
    const CellFormat& format(std::uint16_t xf) const {
        static const CellFormat general;
        return xf < m_g.xfFormat.size() ? m_g.formats[m_g.xfFormat[xf]] : general;
    }

    // codePageFromUtf16 reports in `lost` a count that putText keeps with the cell.
    void putUtf16Text(std::uint16_t row, std::uint16_t col, std::uint16_t xf, const std::u16string& chars) {
        std::size_t lost = 0;
        std::string text = codePageFromUtf16(chars, lost);
        m_cells.putText(row, col, textCellText(std::move(text), format(xf), m_values), lost);
    }

    // Each string gets the next index in m_cells through addText; LABELSST records refer to them
    // by that index.
    void readSst(RecordCursor& r) {
        r.u32("SST total");
        r.u32("SST count");
        // Cell text already stored, or an earlier table, means this is not the first table.
        if (m_sstCount != 0 || m_cells.textCount() != 0) damaged("a second shared string table");
        // The strings the record holds count, not the number it states: writers get that wrong
        // and spreadsheet programs read the workbook all the same.
        std::u16string chars;
        std::uint32_t unique = 0;
        while (r.remaining() > 0) {
            // A string header needs at least the 2-byte length and the option byte.
            if (r.remaining() < 3) {
                m_damage = "the shared string table ends inside the header of string " + num(unique + 1);
                break;
            }
            const std::size_t cch = r.u16("shared string length");
            const std::uint8_t flags = r.u8("shared string options");
            // The run count and phonetic size precede the characters, so they are read first and
            // skipped after them.
            const std::size_t runs = (flags & 0x08) ? r.u16("shared string runs") : 0;
            const std::size_t ext = (flags & 0x04) ? r.u32("shared string phonetic data") : 0;
            // A table that ends inside a string keeps what it holds of it, as spreadsheet
            // programs read it; the strings after it are missing, their cells empty.
            const bool whole = r.charsAsFarAsThere(cch, (flags & 1) != 0, chars);
            std::size_t lost = 0;
            std::string text = codePageFromUtf16(chars, lost);
            m_cells.addText(std::move(text), lost);
            ++unique;
            // The cut string is kept before reading stops. Each run takes 4 bytes, so 2 runs and
            // 10 phonetic bytes need 18 bytes after the text.
            if (!whole || 4 * runs + ext > r.remaining()) {
                m_damage = "the shared string table ends inside string " + num(unique);
                break;
            }
            r.skip(4 * runs, "shared string runs");
            r.skip(ext, "shared string phonetic data");
        }
        // The count read bounds LABELSST indexes: a cell naming a later string stays empty.
        m_sstCount = unique;
    }

    void putNumber(std::uint32_t row, std::uint32_t col, double v, std::uint16_t xf) {
        std::size_t lost = 0;
        std::string text = numberCellText(v, format(xf), m_g.date1904, m_values, lost);
        m_cells.putText(row, col, std::move(text), lost);
    }

    // Reads one worksheet's cell records, from its BOF up to its matching EOF.
    void readSheet(std::uint32_t offset) {
        // The offset comes from a BOUNDSHEET record, so it is checked before a stream is opened
        // there.
        if (offset >= m_stream.size())
            damaged("worksheet position " + num(offset) + " lies beyond the workbook stream (" + num(m_stream.size()) +
                    " bytes)");
        RecordStream rs(m_stream, offset);
        checkBof(rs, 0x0010, "worksheet");
        // An embedded chart's BOF raises the depth to 2 and its EOF lowers it to 1; only the
        // sheet's own EOF reaches 0 and returns.
        int depth = 1; // charts drawn on the sheet bring BOF..EOF of their own
        bool stringPending = false;
        std::uint16_t pendingRow = 0, pendingCol = 0, pendingXf = 0;
        std::u16string chars;
        while (auto r = rs.next()) {
            const std::uint16_t id = r->id();
            if (id == recBof) {
                ++depth;
                continue;
            }
            if (id == recEof) {
                if (--depth == 0) return;
                continue;
            }
            // Records inside embedded substreams belong to them and are passed over.
            if (depth != 1) continue;
            // STRING and the three other listed ids keep a pending formula text; any other record
            // drops it, so a STRING that does not follow its FORMULA is ignored.
            if (id != recString && id != 0x04BC && id != 0x0221 && id != 0x0236) stringPending = false;
            switch (id) {
            case recLabelSst: {
                const std::uint16_t row = r->u16("LABELSST row"), col = r->u16("LABELSST column");
                const std::uint16_t xf = r->u16("LABELSST format");
                const std::uint32_t isst = r->u32("LABELSST string");
                if (isst >= m_sstCount) break; // a string the table lacks shows as an empty cell
                const CellFormat& f = format(xf);
                // A format that adds text around text values gives the cell its own formatted copy
                // when values are shown; otherwise the cell refers to the shared string by index.
                if (f.textAffixes && m_values == WorkbookValues::Shown)
                    m_cells.putText(row, col, textCellText(std::string(m_cells.text(isst)), f, m_values), m_cells.lostIn(isst));
                else
                    m_cells.put(row, col, isst);
                break;
            }
            case recLabel:
            case recRString: {
                const std::uint16_t row = r->u16("LABEL row"), col = r->u16("LABEL column");
                const std::uint16_t xf = r->u16("LABEL format");
                chars = readUnicodeString(*r, "LABEL text");
                putUtf16Text(row, col, xf, chars);
                break;
            }
            case recNumber: {
                const std::uint16_t row = r->u16("NUMBER row"), col = r->u16("NUMBER column");
                const std::uint16_t xf = r->u16("NUMBER format");
                putNumber(row, col, r->f64("NUMBER value"), xf);
                break;
            }
            case recRk: {
                const std::uint16_t row = r->u16("RK row"), col = r->u16("RK column");
                const std::uint16_t xf = r->u16("RK format");
                putNumber(row, col, rkValue(r->u32("RK value")), xf);
                break;
            }
            case recMulRk: {
                const std::uint16_t row = r->u16("MULRK row"), first = r->u16("MULRK first column");
                if (r->remaining() < 2) damaged("MULRK: no last column");
                // After the first column come pairs of a 2-byte XF and a 4-byte RK, then the
                // 2-byte last column. With 20 bytes left, (20 - 2) / 6 gives 3 cells.
                const std::size_t count = (r->remaining() - 2) / 6;
                for (std::size_t i = 0; i < count; ++i) {
                    const std::uint16_t xf = r->u16("MULRK format");
                    const double v = rkValue(r->u32("MULRK value"));
                    // The cells fill consecutive columns from `first`.
                    putNumber(row, static_cast<std::uint32_t>(first + i), v, xf);
                }
                break;
            }
            case recBoolErr: {
                const std::uint16_t row = r->u16("BOOLERR row"), col = r->u16("BOOLERR column");
                r->skip(2, "BOOLERR format");
                const std::uint8_t value = r->u8("BOOLERR value");
                const bool isError = r->u8("BOOLERR kind") != 0;
                // Kind 0 means a boolean, whose value byte is 0 or 1; otherwise the value byte is
                // an error code.
                m_cells.putText(row, col, isError ? errorText(value) : value ? trueText : falseText);
                break;
            }
            case recFormula: {
                const std::uint16_t row = r->u16("FORMULA row"), col = r->u16("FORMULA column");
                const std::uint16_t xf = r->u16("FORMULA format");
                // The 8-byte result field is either a double or a typed non-number result.
                std::array<std::uint8_t, 8> v{};
                for (auto& b : v)
                    b = r->u8("FORMULA result");
                // Its "calculate on open" flag says the stored result is not to be trusted.
                const bool stale = r->remaining() >= 2 && (r->u16("FORMULA flags") & 0x0002) != 0;
                // Every formula cell is noted, with its stale flag, before its result is stored.
                m_cells.noteFormula(row, col, true, stale);
                // Bytes 6 and 7 both 0xFF mark a result that is not a number; byte 0 gives its
                // type, and byte 2 its boolean value or error code.
                if (v[6] == 0xFF && v[7] == 0xFF) {
                    switch (v[0]) {
                    case 0: // the text follows in a STRING record
                        stringPending = true, pendingRow = row, pendingCol = col, pendingXf = xf;
                        break;
                    case 1:
                        m_cells.putText(row, col, v[2] ? trueText : falseText);
                        break;
                    case 2:
                        m_cells.putText(row, col, errorText(v[2]));
                        break;
                    default: // 3: an empty text
                        break;
                    }
                } else {
                    double d;
                    std::uint64_t bits = 0;
                    // The bytes are little-endian, so the last byte becomes the top of the 64-bit
                    // pattern.
                    for (int i = 7; i >= 0; --i)
                        bits = bits << 8 | v[static_cast<std::size_t>(i)];
                    std::memcpy(&d, &bits, sizeof d);
                    putNumber(row, col, d, xf);
                }
                break;
            }
            case recUncalced: // the sheet was saved without being calculated
                m_cells.setRecalculate(true);
                break;
            case recString:
                // The text goes to the cell of the FORMULA that asked for it, with that FORMULA's
                // XF.
                if (stringPending) {
                    chars = readUnicodeString(*r, "STRING text");
                    putUtf16Text(pendingRow, pendingCol, pendingXf, chars);
                    stringPending = false;
                }
                break;
            default:
                break;
            }
        }
        // A cut record ends the sheet with the cells read so far.
        if (!rs.cutShort().empty()) m_damage = rs.cutShort();
    }

    // A view of the stream string owned by parseXlsWorkbook, which outlives the parser.
    std::string_view m_stream;
    Globals m_g;
    WorkbookValues m_values;
    bool m_decrypted;
    SheetCells m_cells;
    std::uint32_t m_sstCount = 0;
    std::string m_damage; // what ended the reading early, if anything did
};

// Deciphers the records after a FILEPASS record in the workbook globals, in place, when the
// default password opens them; false when the stream is not encrypted. Record headers stay
// clear, and so do the records a reader needs before it knows the key or to find the sheets.
bool decryptWorkbookStream(std::string& s) {
    // Walks the records from the start of the stream. Before a FILEPASS record it only looks for
    // one; after it, it deciphers each record's body.
    std::size_t pos = 0;
    std::optional<BiffRc4> rc4;
    while (s.size() - pos >= 4) {
        const std::uint16_t id = le16(s.data() + pos);
        const std::size_t len = le16(s.data() + pos + 2);
        // A record longer than what is left ends the walk; the records after it stay as they are.
        if (len > s.size() - pos - 4) break; // the parser tells what is wrong with it
        if (!rc4 && id == recFilePass) {
            // The key comes from the FILEPASS body; when BiffRc4::open cannot make one, the
            // workbook is refused as password-protected.
            rc4 = BiffRc4::open(std::string_view(s).substr(pos + 4, len));
            if (!rc4) throw WorkbookError(passwordRefusal);
        } else if (!rc4 && id == recEof) {
            return false; // the globals end unencrypted
        } else if (rc4) {
            std::size_t clear = 0;
            switch (id) {
            case recBof:
            case recFilePass:
            case 0x00E1: // INTERFACEHDR
            case 0x0138: // RRDHEAD
            case 0x0194: // USREXCL
            case 0x0195: // FILELOCK
            case 0x0196: // RRDINFO
                clear = len;
                break;
            case recBoundSheet: // its sheet's position
                clear = std::min<std::size_t>(4, len);
                break;
            default:
                break;
            }
            // The offset of the first enciphered byte is passed in. For a BOUNDSHEET body of 12
            // bytes at offset 100, 4 bytes stay clear and 8 are deciphered from offset 108.
            rc4->apply(s.data() + pos + 4 + clear, len - clear, pos + 4 + clear);
        }
        // Records after the globals' EOF are deciphered too, so the sheet records are readable.
        pos += 4 + len;
    }
    // True whenever a FILEPASS record was found and opened, even if no record follows it.
    return rc4.has_value();
}

} // namespace

// Gives nullopt for bytes without the compound file signature. Otherwise a damaged compound file
// fails while being read, and a missing stream gives nullopt.
std::optional<std::string> compoundFileStream(std::string_view file, std::string_view name) {
    if (!file.starts_with(cfbSignature)) return std::nullopt;
    return CompoundFile(file).stream(name);
}

WorkbookSheet parseXlsWorkbook(std::string_view bytes, const WorkbookReadOptions& options) {
    // A zip archive is named by officeFileKind in the refusal.
    if (bytes.starts_with("PK\x03\x04"))
        throw WorkbookError("it is " + officeFileKind(bytes) + ", not an Excel 97-2003 workbook (.xls)");
    // Excel 2.x to 4.0 saved the records alone, beginning with their BOF record.
    if (bytes.size() >= 4 && bytes[0] == '\x09' && (bytes[1] == '\x00' || bytes[1] == '\x02' || bytes[1] == '\x04'))
        throw WorkbookError("it was saved in the format of Excel 4.0 or earlier, which the program cannot read; open "
                            "it in a spreadsheet program and save it as an Excel workbook (.xlsx)");
    // Anything else without the compound file signature is refused here, before CompoundFile reads
    // a header.
    if (!bytes.starts_with(cfbSignature)) throw WorkbookError("it is not an Excel 97-2003 workbook (.xls)");
    CompoundFile cfb(bytes);
    // Only the top-level stream named "Workbook" holds BIFF8 records; its absence is explained by
    // the other streams present.
    std::optional<std::string> stream = cfb.stream("Workbook");
    if (!stream) {
        // A "Book" stream instead marks the older format.
        if (cfb.stream("Book"))
            throw WorkbookError(excel95Refusal);
        // EncryptionInfo with EncryptedPackage marks an encrypted .xlsx; it is refused either way,
        // but with a message that depends on whether decryptOfficePackage opens it.
        if (std::optional<std::string> info = cfb.stream("EncryptionInfo")) {
            // An encrypted .xlsx; say so when the password it has is the one that needs no asking.
            std::optional<std::string> package = cfb.stream("EncryptedPackage");
            if (package && decryptOfficePackage(*info, *package))
                throw WorkbookError("it is an Excel 2007 or later workbook (.xlsx); save it as an Excel 97-2003 "
                                    "workbook (.xls) or as comma delimited text");
            throw WorkbookError(passwordRefusal);
        }
        throw WorkbookError("it is not an Excel 97-2003 workbook (.xls)");
    }
    // Deciphers in place when needed, so the parser's view sees clear records.
    const bool decrypted = decryptWorkbookStream(*stream);
    // The parser keeps a view of *stream, which lives until run() returns.
    return XlsParser(*stream, options.values, decrypted).run();
}

} // namespace quillory::merge
