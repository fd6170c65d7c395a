#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes the workbook shapes of bench/sheets_shapes.sh into the folder given: styled.xlsx,
100,000 x 10 with every text cell a shared string and every cell styled with a number format
(dates, currency, percent, zero-padded codes), and tall.xlsx, 1,048,576 rows x 2 columns, as a
spreadsheet program writes them (shared strings, cell references, a dimension)."""
import os
import sys
import zipfile

CT = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/'
      'package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
      'relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/'
      'workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
      '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.'
      'spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.'
      'openxmlformats-officedocument.spreadsheetml.styles+xml"/><Override PartName="/xl/sharedStrings.xml" '
      'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
ROOT_RELS = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/'
             '2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/'
             '2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
BOOK = ('<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/'
        '2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><bookViews>'
        '<workbookView activeTab="0"/></bookViews><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets>'
        '</workbook>')
BOOK_RELS = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/'
             '2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/'
             '2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://'
             'schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>'
             '<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
             'sharedStrings" Target="sharedStrings.xml"/></Relationships>')
# Styles: 0 General, 1 "00000", 2 text "@", 3 currency, 4 date, 5 percent, 6 "000000".
STYLES = ('<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/'
          '2006/main"><numFmts count="4"><numFmt numFmtId="164" formatCode="00000"/><numFmt numFmtId="165" '
          'formatCode="#,##0.00\\ &quot;\u20ac&quot;"/><numFmt numFmtId="166" formatCode="dd.mm.yyyy"/>'
          '<numFmt numFmtId="167" formatCode="000000"/></numFmts><cellXfs count="7"><xf numFmtId="0"/>'
          '<xf numFmtId="164" applyNumberFormat="1"/><xf numFmtId="49" applyNumberFormat="1"/><xf numFmtId="165" '
          'applyNumberFormat="1"/><xf numFmtId="166" applyNumberFormat="1"/><xf numFmtId="10" '
          'applyNumberFormat="1"/><xf numFmtId="167" applyNumberFormat="1"/></cellXfs></styleSheet>')


def col(i):
    return "ABCDEFGHIJ"[i]


def write(path, rows, columns, cell):
    """cell(row, column) -> (style, kind, value): kind "s" for a shared string, "n" for a number."""
    strings, index = [], {}
    parts = ['<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/'
             'spreadsheetml/2006/main"><dimension ref="A1:%s%d"/><sheetData>' % (col(columns - 1), rows)]
    for r in range(rows):
        cells = []
        for c in range(columns):
            style, kind, value = cell(r, c)
            s = ' s="%d"' % style if style else ""
            if kind == "s":
                if value not in index:
                    index[value] = len(strings)
                    strings.append(value)
                cells.append('<c r="%s%d"%s t="s"><v>%d</v></c>' % (col(c), r + 1, s, index[value]))
            else:
                cells.append('<c r="%s%d"%s><v>%s</v></c>' % (col(c), r + 1, s, value))
        parts.append('<row r="%d" spans="1:%d">%s</row>' % (r + 1, columns, "".join(cells)))
    parts.append("</sheetData></worksheet>")
    shared = ['<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/'
              '2006/main" count="%d" uniqueCount="%d">' % (len(strings), len(strings))]
    shared += ["<si><t>%s</t></si>" % s.replace("&", "&amp;").replace("<", "&lt;") for s in strings]
    shared.append("</sst>")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CT)
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("xl/workbook.xml", BOOK)
        z.writestr("xl/_rels/workbook.xml.rels", BOOK_RELS)
        z.writestr("xl/styles.xml", STYLES)
        z.writestr("xl/sharedStrings.xml", "".join(shared))
        z.writestr("xl/worksheets/sheet1.xml", "".join(parts))


HEAD = ["Id", "First", "Last", "Email", "City", "Amount", "Joined", "Rate", "Code", "Note"]
CITIES = ["Paris", "Rome", "Oslo", "Lima", "Kyiv", "Quito", "Dakar", "Hanoi"]


def styled(r, c):
    if r == 0:
        return 0, "s", HEAD[c]
    i = r - 1
    return [(1, "n", i + 1), (2, "s", "First%d" % (i % 5000)), (2, "s", "Last%d" % (i % 7919)),
            (2, "s", "person%d@example.org" % i), (2, "s", CITIES[i % len(CITIES)]),
            (3, "n", (i * 37 % 100000) / 100.0), (4, "n", 36526 + i % 9000), (5, "n", (i % 1000) / 1000.0),
            (6, "n", i * 7 % 1000000), (2, "s", "note for row %d" % (i % 20000))][c]


def tall(r, c):
    if r == 0:
        return 0, "s", ["Name", "Email"][c]
    return (2, "s", "Name%d" % (r % 50000)) if c == 0 else (2, "s", "p%d@example.org" % r)


folder = sys.argv[1]
write(os.path.join(folder, "styled.xlsx"), 100001, 10, styled)
write(os.path.join(folder, "tall.xlsx"), 1048576, 2, tall)
