#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes one recipients workbook as .xls (xlwt), .xlsx (openpyxl) and .ods (zip + XML by hand),
plus a few workbooks that only one format can express, into the folder given as argument.

The spreadsheet writers save formulas without the result a spreadsheet program would store
with them, so the results are put in afterwards, as a spreadsheet program saves them.
"""
import datetime
import io
import os
import re
import struct
import sys
import zipfile

import openpyxl
import xlwt
from xlwt.CompoundDoc import XlsDoc

# Numbers and the formats that show them: number_formats.xlsx in tests/data, with copies that
# LibreOffice saves as .xls and .ods and its "as shown" text export, which the tests hold the
# readers to. Run: make_workbooks.py --number-formats tests/data (needs libreoffice-calc-nogui).
NUMBER_FORMATS = [
    (0.0001, "General"), (0.00001, "General"), (3.4000000000000004, "General"), (1.0 / 3.0, "General"),
    (1e15, "General"), (1e-10, "General"), (123456789012345.6, "General"),
    (0.125, "0.00%"), (0.125, "0%"), (-0.5, "0%"), (1234.5, '"$"#,##0.00'), (-1234.5, '"$"#,##0.00'),
    (123, "00000"), (1234567.891, "#,##0.00"), (1e10, "#,##0"), (-1234.5, "0.00"), (2.675, "0.00"),
    (-0.001, "0.00"), (1, "0000.00"), (0.5, "#.00"), (1, "#.##"), (1.5, "0.0#"), (1.5, "?.??"),
    (1234567, "#,##0,"), (1234567, "0.0,,"), (1234.5, "# ##0.00"), (123456789, "000-00-0000"),
    (1.23456789012346e19, "0"), (3.4000000000000004, "0.0000000000000000"),
    (12345, "0.00E+00"), (12345, "##0.0E+0"), (0.00012345, "##0.00E+00"), (0.00001, "0.00E+00"),
    (123.456, "0.00e-00"), (12345, "0E+0"),
    (-1234.5, "#,##0.00;(#,##0.00)"), (0, '#,##0.00;(#,##0.00);"zero"'), (-3, "0;;0"), (-2, "0;-0;0;@"),
    (1234567.891, "#,##0.00;[Red]-#,##0.00"), (150, "[>100]0.0;0"), (-5, '[Blue][>=100]"big";[<0]"neg";0'),
    (1234.5, "[$€-407]#,##0.00"), (1234.5, "#,##0.00 [$€-407]"), (1234.5, "[$-409]#,##0"),
    (1234.5, "[$USD] #,##0"), (1234.5, "_($* #,##0.00_)"), (1234.5, "0.00_)"), (5, '0" km"'), (5, '0 "a;b"'),
    (5, 'General" units"'), (3, "\\A0"), (5, "@"),
    (0.75, "# ?/?"), (1.75, "# ??/??"), (0.333, "# ?/8"), (2.5, "?/?"), (3, "# ?/?"), (-1.25, "# ?/?"),
    (45366, "dd.mm.yyyy"), (45366, "yyyy-mm-dd"), (45366.25, "yyyy-mm-dd hh:mm"), (45366.5, "m/d/yyyy h:mm AM/PM"),
    (45366.75, "dddd, mmmm d, yyyy"), (45366, "mmm-yy"), (45366, "mmmmm"), (45366, "ddd"), (45366, "yy"),
    (45366.9999999, "yyyy-mm-dd hh:mm:ss"), (45366.9999999, "yyyy-mm-dd"), (45366.25, "yyyy-mm-ddThh:mm:ss"),
    (10.632060185185185, "[h]:mm:ss"), (1, "[h]:mm:ss"), (10.632060185185185, "hh:mm:ss"),
    (10.632060185185185, "[h]:mm:ss.0"), (1.2345, "[mm]:ss"), (1.2345, "[s]"), (-0.25, "[h]:mm"),
    (0.25, "mm:ss"), (0.5, "h:mm:ss.00"), (0, "h:mm AM/PM"), (0.5000057, "ss.000"),
    (0.5, "[mm]:ss"), (1.5, "[m]"),
    (-1234.567, "[Red][<0]-0.00;[Blue][>0]+0.00;0.00"), (1234.567, "[Red][<0]-0.00;[Blue][>0]+0.00;0.00"),
    (5, ";;;"), (5551234, "[<=9999999]###-####;(###) ###-####"),
    (2125551234, "[<=9999999]###-####;(###) ###-####"), (0.5, "yyyy-mm-dd h:mm"), (0.25, "dd.mm.yy"),
    (1234.5, "[$$-409]#,##0.00"), (-1234.5, '"Mr "0.0;"Mrs "0.0'),
]


def number_formats(folder):
    import subprocess
    import tempfile
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Formats"
    for row, (value, code) in enumerate(NUMBER_FORMATS, start=1):
        sheet.cell(row=row, column=1, value=code)
        cell = sheet.cell(row=row, column=2, value=value)
        cell.number_format = code
    xlsx = os.path.join(folder, "number_formats.xlsx")
    book.save(xlsx)
    with tempfile.TemporaryDirectory() as tmp:
        for target in ("xls", "ods", "csv:Text - txt - csv (StarCalc):44,34,76,1,,1033,false,true,true"):
            subprocess.run(["soffice", "--headless", "-env:UserInstallation=file://" + tmp + "/profile",
                            "--convert-to", target, "--outdir", folder, xlsx], check=True, capture_output=True)
    os.replace(os.path.join(folder, "number_formats.csv"), os.path.join(folder, "number_formats_shown.csv"))


def column_formats(folder):
    """Columns formatted as a whole (a click on the column letter), saved by LibreOffice as .ods:
    each number takes its own column's format, not that of a formatted column after it. Writes
    column_formats.ods and LibreOffice's "as shown" export column_formats_shown.csv."""
    import subprocess
    import tempfile
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Customers"
    sheet.append(["CustNo", "Postcode", "Joined", "Amount", "Pi", "Code", "Name"])
    sheet.append([10234, 2000, datetime.date(2024, 3, 9), 12.5, 3.14159, 42, "Ann"])
    sheet.append([10235, 3000, datetime.date(2024, 3, 10), 7, 2.5, 7, "Bob"])
    for letter, code in (("C", "yyyy-mm-dd"), ("D", "0.00"), ("F", "00000")):
        sheet.column_dimensions[letter].number_format = code
        for row in (2, 3):
            sheet[letter + str(row)].number_format = code
    with tempfile.TemporaryDirectory() as tmp:
        xlsx = os.path.join(tmp, "column_formats.xlsx")
        book.save(xlsx)
        for target, where in (("ods", folder), ("csv:Text - txt - csv (StarCalc):44,34,76,1,,1033,false,true,true",
                                                tmp)):
            subprocess.run(["soffice", "--headless", "-env:UserInstallation=file://" + tmp + "/profile",
                            "--convert-to", target, "--outdir", where, xlsx if target == "ods" else
                            os.path.join(folder, "column_formats.ods")], check=True, capture_output=True)
        os.replace(os.path.join(tmp, "column_formats.csv"), os.path.join(folder, "column_formats_shown.csv"))


def encrypted(folder):
    """One workbook as .xlsx and .xls, clear and encrypted (office_encrypt.py): with the password
    spreadsheet programs use when the user gave none, with a password of its own, and with
    damaged encryption headers."""
    import office_encrypt as oe
    rows = [["Name", "Email", "Count", "Joined"], ["Zo\u00eb", "zoe@example.org", 42, datetime.date(2024, 3, 9)]]
    # Enough rows for several 4096-byte segments of the package and 1024-byte RC4 blocks.
    rows += [["Row %d" % k, "r%d@example.org" % k, k * 1.5, None] for k in range(2, 300)]

    book = openpyxl.Workbook()
    book.active.title = "Other"
    book.active.append(["Not", "Read"])
    sheet = book.create_sheet("Recipients")
    for row in rows:
        sheet.append(row)
    sheet["D2"].number_format = "yyyy-mm-dd"
    book.active = 1
    buf = io.BytesIO()
    book.save(buf)
    package = buf.getvalue()

    xbook = xlwt.Workbook(encoding="utf-8")
    xbook.add_sheet("Other").write(0, 0, "Not")
    xsheet = xbook.add_sheet("Recipients")
    for r, row in enumerate(rows):
        for c, v in enumerate(row):
            if v is not None:
                xsheet.write(r, c, v, xlwt.easyxf(num_format_str="YYYY-MM-DD") if c == 3 else xlwt.Style.default_style)
    xbook.active_sheet = 1
    biff = xbook.get_biff_data()

    def save(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    def save_xls(name, stream):
        XlsDoc().save(os.path.join(folder, name), stream)

    def put(offset, fmt, value):
        def edit(b):
            b = bytearray(b)
            struct.pack_into(fmt, b, offset, value)
            return bytes(b)
        return edit

    save("plain.xlsx", package)
    save("agile.xlsx", oe.encrypted_xlsx(package))
    save("agile_sha1_aes128.xlsx", oe.encrypted_xlsx(package, hash_name="SHA1", key_bits=128))
    save("standard.xlsx", oe.encrypted_xlsx(package, oe.standard))
    save("agile_password.xlsx", oe.encrypted_xlsx(package, password="Secret"))
    save("standard_password.xlsx", oe.encrypted_xlsx(package, oe.standard, password="Secret"))
    save("damaged_info_short.xlsx", oe.encrypted_xlsx(package, edit=lambda i, p: (i[:6], p)))
    save("damaged_agile_xml_cut.xlsx", oe.encrypted_xlsx(package, edit=lambda i, p: (i[:len(i) // 2], p)))
    save("damaged_agile_key_bits.xlsx",
         oe.encrypted_xlsx(package, edit=lambda i, p: (i.replace(b'keyBits="256"', b'keyBits="100"', 1), p)))
    save("damaged_agile_salt_size.xlsx",
         oe.encrypted_xlsx(package, edit=lambda i, p: (i.replace(b'saltSize="16"', b'saltSize="99999999"'), p)))
    save("damaged_agile_package_size.xlsx",
         oe.encrypted_xlsx(package, edit=lambda i, p: (i, put(0, "<Q", 1 << 62)(p))))
    save("damaged_agile_package_cut.xlsx", oe.encrypted_xlsx(package, edit=lambda i, p: (i, p[:len(p) - 40])))
    save("damaged_standard_header_size.xlsx",
         oe.encrypted_xlsx(package, oe.standard, edit=lambda i, p: (put(8, "<I", 0xFFFFFFF0)(i), p)))
    save("damaged_standard_verifier_cut.xlsx", oe.encrypted_xlsx(package, oe.standard, edit=lambda i, p: (i[:-30], p)))

    save_xls("plain.xls", biff)
    save_xls("rc4_cryptoapi.xls", oe.encrypted_biff(biff))
    save_xls("rc4.xls", oe.encrypted_biff(biff, cryptoapi=False))
    save_xls("rc4_cryptoapi_password.xls", oe.encrypted_biff(biff, password="Secret"))
    save_xls("rc4_password.xls", oe.encrypted_biff(biff, password="Secret", cryptoapi=False))
    save_xls("damaged_filepass_header_size.xls", oe.encrypted_biff(biff, edit=put(10, "<I", 0xFFFFFFF0)))
    save_xls("damaged_filepass_cut.xls", oe.encrypted_biff(biff, edit=lambda b: b[:30]))
    save_xls("damaged_filepass_key_bits.xls", oe.encrypted_biff(biff, edit=put(14 + 16, "<I", 1000)))


if sys.argv[1] == "--number-formats":
    number_formats(sys.argv[2])
    sys.exit(0)
if sys.argv[1] == "--column-formats":
    column_formats(sys.argv[2])
    sys.exit(0)
if sys.argv[1] == "--encrypted":
    encrypted(sys.argv[2])
    sys.exit(0)

out = sys.argv[1]

HEAD = ["Name", "Email", "Count", "Ratio", "Joined", "At", "Active", "Greeting", "Double", "Check", None, "Note"]
# Formula cells: (row, col) -> (formula, cached result)
FORMULAS = {
    (1, 7): ('"Dear "&A2', "Dear Zo\u00eb"),
    (1, 8): ("C2*2", 84.0),
    (1, 9): ("C2>40", True),
    (3, 7): ('"Dear "&A4', "Dear Bob"),
    (3, 8): ("C4*2", -14.0),
    (3, 9): ("1/0", "#DIV/0!"),
}
ROWS = [
    HEAD,
    ["Zo\u00eb", "zoe@example.org", 42, 0.1, datetime.date(2024, 3, 9), datetime.datetime(2024, 3, 9, 13, 45, 30),
     True, None, None, None, None, "ohm \u03a9"],
    [],  # an empty row
    ["Bob", "bob@example.org", -7, 2.5, datetime.date(1999, 12, 31), datetime.time(7, 5), False, None, None, None,
     None, None],
    ["Big", "big@example.org", 1234567890123, 1.0 / 3.0, None, None, None, None, None, None, None, "1e+20 below"],
    ["merged"],  # A6:B6 merged
]
OTHER = [["Not", "Read"], ["x@example.org"]]


def xls():
    book = xlwt.Workbook(encoding="utf-8")
    other = book.add_sheet("Other")
    for r, row in enumerate(OTHER):
        for c, v in enumerate(row):
            other.write(r, c, v)
    sheet = book.add_sheet("Recipients")
    styles = {datetime.date: xlwt.easyxf(num_format_str="YYYY-MM-DD"),
              datetime.datetime: xlwt.easyxf(num_format_str="YYYY-MM-DD HH:MM:SS"),
              datetime.time: xlwt.easyxf(num_format_str="HH:MM:SS")}
    for r, row in enumerate(ROWS):
        for c, v in enumerate(row):
            if r == 5:
                continue
            if v is None:
                continue
            if type(v) in styles:
                sheet.write(r, c, v, styles[type(v)])
            else:
                sheet.write(r, c, v)
    sheet.write_merge(5, 5, 0, 1, "merged")
    for (r, c), (f, _) in FORMULAS.items():
        sheet.write(r, c, xlwt.Formula(f))
    book.active_sheet = 1
    stream = patch_formula_results(book.get_biff_data())
    XlsDoc().save(os.path.join(out, "recipients.xls"), stream)


def patch_formula_results(data):
    """Stores each formula's result, as Excel does: in the FORMULA record, and for text in a
    STRING record right after it. The active sheet is the last one, so no sheet offset moves."""
    errors = {"#DIV/0!": 0x07}
    res = bytearray()
    pos = 0
    while pos + 4 <= len(data):
        rid, length = struct.unpack_from("<HH", data, pos)
        body = bytearray(data[pos + 4:pos + 4 + length])
        extra = b""
        if rid == 0x0006:
            row, col = struct.unpack_from("<HH", body, 0)
            value = FORMULAS[(row, col)][1]
            if isinstance(value, bool):
                body[6:14] = bytes([1, 0, int(value), 0, 0, 0, 0xFF, 0xFF])
            elif isinstance(value, float):
                body[6:14] = struct.pack("<d", value)
            elif value in errors:
                body[6:14] = bytes([2, 0, errors[value], 0, 0, 0, 0xFF, 0xFF])
            else:
                body[6:14] = bytes([0, 0, 0, 0, 0, 0, 0xFF, 0xFF])
                text = value.encode("utf-16-le")
                s = struct.pack("<HB", len(value), 1) + text
                extra = struct.pack("<HH", 0x0207, len(s)) + s
        res += struct.pack("<HH", rid, len(body)) + body + extra
        pos += 4 + length
    return bytes(res)


def xlsx():
    book = openpyxl.Workbook()
    other = book.active
    other.title = "Other"
    for row in OTHER:
        other.append(row)
    sheet = book.create_sheet("Recipients")
    for r, row in enumerate(ROWS):
        for c, v in enumerate(row):
            if v is not None:
                cell = sheet.cell(row=r + 1, column=c + 1, value=v)
                if isinstance(v, datetime.datetime):
                    cell.number_format = "yyyy-mm-dd hh:mm:ss"
                elif isinstance(v, datetime.date):
                    cell.number_format = "yyyy-mm-dd"
    for (r, c), (f, _) in FORMULAS.items():
        sheet.cell(row=r + 1, column=c + 1, value="=" + f)
    sheet.merge_cells("A6:B6")
    book.active = 1
    buf = io.BytesIO()
    book.save(buf)
    # Give each formula the result a spreadsheet program would have saved with it.
    src = zipfile.ZipFile(io.BytesIO(buf.getvalue()))
    with zipfile.ZipFile(os.path.join(out, "recipients.xlsx"), "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            data = src.read(info.filename)
            if info.filename == "xl/worksheets/sheet2.xml":
                text = data.decode("utf-8")
                for (r, c), (_, v) in FORMULAS.items():
                    ref = "ABCDEFGHIJKL"[c] + str(r + 1)
                    if isinstance(v, bool):
                        kind, val = "b", "1" if v else "0"
                    elif isinstance(v, float):
                        kind, val = None, repr(v)
                    elif v.startswith("#"):
                        kind, val = "e", v
                    else:
                        kind, val = "str", v
                    pat = re.compile(r'<c r="%s"([^>]*)><f>(.*?)</f><v\s*/>|<c r="%s"([^>]*)><f>(.*?)</f><v></v>' %
                                     (ref, ref))
                    m = pat.search(text)
                    assert m, ref
                    attrs = (m.group(1) or m.group(3) or "").replace(' t="str"', "")
                    formula = m.group(2) if m.group(2) is not None else m.group(4)
                    t = ' t="%s"' % kind if kind else ""
                    text = text[:m.start()] + '<c r="%s"%s%s><f>%s</f><v>%s</v>' % (ref, attrs, t, formula, val) + \
                        text[m.end():]
                data = text.encode("utf-8")
            if info.filename == "xl/workbook.xml":
                # A spreadsheet program that stored the results does not ask for a recalculation.
                data = data.replace(b' fullCalcOnLoad="1"', b"")
            dst.writestr(info.filename, data)


def ods_cell(v, formula=None):
    f = ' table:formula="of:=%s"' % formula.replace('"', "&quot;").replace("&", "&amp;") if formula else ""
    if v is None:
        return "<table:table-cell/>"
    if isinstance(v, bool):
        return ('<table:table-cell%s office:value-type="boolean" office:boolean-value="%s"><text:p>%s</text:p>'
                "</table:table-cell>" % (f, "true" if v else "false", "TRUE" if v else "FALSE"))
    if isinstance(v, (int, float)):
        return ('<table:table-cell%s office:value-type="float" office:value="%r"><text:p>%s</text:p>'
                "</table:table-cell>" % (f, v, v))
    if isinstance(v, datetime.datetime):
        return ('<table:table-cell office:value-type="date" office:date-value="%s"><text:p>x</text:p>'
                "</table:table-cell>" % v.isoformat())
    if isinstance(v, datetime.date):
        return ('<table:table-cell office:value-type="date" office:date-value="%s"><text:p>x</text:p>'
                "</table:table-cell>" % v.isoformat())
    if isinstance(v, datetime.time):
        return ('<table:table-cell office:value-type="time" office:time-value="PT%02dH%02dM%02dS"><text:p>x</text:p>'
                "</table:table-cell>" % (v.hour, v.minute, v.second))
    if v.startswith("#"):
        return '<table:table-cell%s><text:p>%s</text:p></table:table-cell>' % (f, v)
    text = v.replace("&", "&amp;").replace("<", "&lt;")
    return '<table:table-cell%s office:value-type="string"><text:p>%s</text:p></table:table-cell>' % (f, text)


NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
      'xmlns:config="urn:oasis:names:tc:opendocument:xmlns:config:1.0"')


def write_ods(name, tables, active):
    content = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content %s office:version="1.2">'
               "<office:body><office:spreadsheet>%s</office:spreadsheet></office:body></office:document-content>"
               % (NS, "".join(tables)))
    settings = ('<?xml version="1.0" encoding="UTF-8"?><office:document-settings %s><office:settings>'
                '<config:config-item-set config:name="ooo:view-settings"><config:config-item-map-indexed '
                'config:name="Views"><config:config-item-map-entry><config:config-item config:name="ViewId" '
                'config:type="string">view1</config:config-item><config:config-item config:name="ActiveTable" '
                'config:type="string">%s</config:config-item></config:config-item-map-entry>'
                "</config:config-item-map-indexed></config:config-item-set></office:settings>"
                "</office:document-settings>" % (NS, active))
    with zipfile.ZipFile(os.path.join(out, name), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("content.xml", content)
        z.writestr("settings.xml", settings)
        z.writestr("META-INF/manifest.xml", '<?xml version="1.0" encoding="UTF-8"?><manifest:manifest '
                   'xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0"/>')


def ods():
    other = '<table:table table:name="Other">%s</table:table>' % "".join(
        "<table:table-row>%s</table:table-row>" % "".join(ods_cell(v) for v in row) for row in OTHER)
    rows = []
    for r, row in enumerate(ROWS):
        if r == 2:
            rows.append('<table:table-row table:number-rows-repeated="1"><table:table-cell '
                        'table:number-columns-repeated="1024"/></table:table-row>')
            continue
        if r == 5:
            rows.append('<table:table-row><table:table-cell table:number-columns-spanned="2" '
                        'office:value-type="string"><text:p>merged</text:p></table:table-cell>'
                        '<table:covered-table-cell office:value-type="string"><text:p>hidden</text:p>'
                        '</table:covered-table-cell></table:table-row>')
            continue
        cells = [ods_cell(FORMULAS[(r, c)][1], FORMULAS[(r, c)][0]) if (r, c) in FORMULAS else ods_cell(v)
                 for c, v in enumerate(row)]
        rows.append("<table:table-row>%s</table:table-row>" % "".join(cells))
    # Office suites end a sheet with one row repeated to the sheet's last row.
    rows.append('<table:table-row table:number-rows-repeated="1048570"><table:table-cell '
                'table:number-columns-repeated="16384"/></table:table-row>')
    sheet = '<table:table table:name="Recipients">%s</table:table>' % "".join(rows)
    write_ods("recipients.ods", [other, sheet], "Recipients")


xls()
xlsx()
ods()


def handmade_xlsx():
    """What openpyxl does not write: inline and rich strings with a phonetic reading, escaped
    control characters, cells without references, and an active tab that is a chart."""
    files = {
        "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
                               'content-types"/>',
        "_rels/.rels": '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/'
                       'relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/'
                       'officeDocument/2006/relationships/officeDocument" Target="/xl/workbook.xml"/>'
                       "</Relationships>",
        "xl/workbook.xml": '<?xml version="1.0"?><x:workbook xmlns:x="http://schemas.openxmlformats.org/'
                           'spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/'
                           'relationships"><x:workbookPr date1904="1"/><x:bookViews><x:workbookView activeTab="0"/>'
                           '</x:bookViews><x:sheets><x:sheet name="Chart" sheetId="1" r:id="rId9"/>'
                           '<x:sheet name="Data" sheetId="2" r:id="rId2"/></x:sheets></x:workbook>',
        "xl/_rels/workbook.xml.rels": '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/'
                                      'package/2006/relationships"><Relationship Id="rId9" Type="http://schemas.'
                                      'openxmlformats.org/officeDocument/2006/relationships/chartsheet" '
                                      'Target="chartsheets/sheet1.xml"/><Relationship Id="rId2" Type="http://'
                                      'schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" '
                                      'Target="worksheets/../worksheets/data.xml"/><Relationship Id="rId3" '
                                      'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
                                      'sharedStrings" Target="strings.xml"/><Relationship Id="rId4" Type="http://'
                                      'schemas.openxmlformats.org/officeDocument/2006/relationships/styles" '
                                      'Target="styles.xml"/></Relationships>',
        "xl/strings.xml": '<?xml version="1.0"?><x:sst xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/'
                          'main" count="2" uniqueCount="2"><x:si><x:t>Name</x:t></x:si><x:si><x:r><x:t>Ka</x:t></x:r>'
                          '<x:r><x:t xml:space="preserve">ra </x:t></x:r><x:rPh sb="0" eb="1"><x:t>KARA</x:t>'
                          "</x:rPh></x:si></x:sst>",
        "xl/styles.xml": '<?xml version="1.0"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/'
                         '2006/main"><numFmts count="1"><numFmt numFmtId="164" formatCode="[$-409]d\\-mmm\\-yy;@"/>'
                         '</numFmts><cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs><cellXfs count="3">'
                         '<xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="10"/></cellXfs></styleSheet>',
        "xl/worksheets/data.xml": '<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/'
                                  'spreadsheetml/2006/main"><sheetData><row r="1"><c t="s"><v>0</v></c>'
                                  '<c t="inlineStr"><is><t>Email</t></is></c><c><v>1</v></c></row>'
                                  '<row r="3"><c r="A3" t="s"><v>1</v></c><c r="B3" t="inlineStr"><is><t>a_x000D_b'
                                  '@example.org</t></is></c><c r="C3" s="1"><v>0</v></c><c r="D3" s="2"><v>0.25</v>'
                                  "</c></row></sheetData></worksheet>",
    }
    with zipfile.ZipFile(os.path.join(out, "handmade.xlsx"), "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in files.items():
            z.writestr(name, text)


def hostile():
    # A million rows: the first and the last row filled, which makes A1:K1000000.
    sheet = ('<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
             "<sheetData>%s%s</sheetData></worksheet>" % (
                 '<row r="1">%s</row>' % "".join('<c r="%s1" t="inlineStr"><is><t>h</t></is></c>' % ch
                                                for ch in "ABCDEFGHIJK"),
                 '<row r="1000000"><c r="K1000000"><v>1</v></c></row>'))
    write_xlsx("million_rows.xlsx", sheet)
    # Unpacks to 600 MiB of blanks inside the worksheet, from well under a megabyte.
    write_xlsx("zip_bomb.xlsx", '<?xml version="1.0"?><worksheet>' + " " * (600 << 20) + "</worksheet>",
               level=9)
    # The same, its sizes altered to look harmless.
    data = bytearray(open(os.path.join(out, "zip_bomb.xlsx"), "rb").read())
    for sig, off in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        pos = 0
        while True:
            pos = data.find(sig, pos)
            if pos < 0:
                break
            name_len = struct.unpack_from("<H", data, pos + (26 if sig == b"PK\x03\x04" else 28))[0]
            name_at = pos + (30 if sig == b"PK\x03\x04" else 46)
            if data[name_at:name_at + name_len] == b"xl/worksheets/sheet1.xml":
                struct.pack_into("<I", data, pos + off, 1000)
            pos += 4
    open(os.path.join(out, "zip_bomb_lying.xlsx"), "wb").write(bytes(data))
    # A row of eleven filled cells repeated a million times.
    table = ('<table:table table:name="T"><table:table-row table:number-rows-repeated="1000000">'
             '<table:table-cell table:number-columns-repeated="11" office:value-type="float" office:value="1">'
             "<text:p>1</text:p></table:table-cell></table:table-row></table:table>")
    write_ods("million_rows.ods", [table], "T")
    # An entity that expands a thousand times a thousand times.
    write_xlsx("entity_expansion.xlsx", '<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaaaaaaaa">'
               '<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><worksheet><sheetData><row><c t="inlineStr"><is>'
               "<t>&b;</t></is></c></row></sheetData></worksheet>")


def write_xlsx(name, sheet_xml, level=None):
    rels = ('<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/'
            'relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
            'relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
    book = ('<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
            'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>'
            '<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>')
    kw = {"compresslevel": level} if level else {}
    with zipfile.ZipFile(os.path.join(out, name), "w", zipfile.ZIP_DEFLATED, **kw) as z:
        z.writestr("xl/workbook.xml", book)
        z.writestr("xl/_rels/workbook.xml.rels", rels)
        z.writestr("xl/worksheets/sheet1.xml", sheet_xml)


def handmade_ods():
    """Indented XML, two paragraphs, runs of spaces, a comment on a cell, and settings naming a
    table that is gone (the first table is read)."""
    table = '''<table:table table:name="First">
  <table:table-row>
    <table:table-cell office:value-type="string">
      <text:p>Name</text:p>
    </table:table-cell>
    <table:table-cell office:value-type="string"><text:p>Email</text:p></table:table-cell>
  </table:table-row>
  <table:table-row>
    <table:table-cell office:value-type="string">
      <office:annotation><text:p>a comment</text:p></office:annotation>
      <text:p>Ann<text:s text:c="3"/>Lee</text:p>
      <text:p>second <text:span>line</text:span></text:p>
    </table:table-cell>
    <table:table-cell office:value-type="percentage" office:value="0.25"><text:p>25%</text:p></table:table-cell>
  </table:table-row>
</table:table>'''
    write_ods("handmade.ods", [table, '<table:table table:name="Second"/>'], "Gone")


def locale_dates_ods():
    """Date styles in the languages LibreOffice keeps beside them (German, French, Spanish), and one
    without, each on 2024-03-15, a Friday."""
    styles = [("de", "DE"), ("fr", "FR"), ("es", "ES"), (None, None)]
    automatic = "".join(
        '<number:date-style style:name="D%d"%s><number:day-of-week number:style="long"/><number:text>, </number:text>'
        '<number:day/><number:text>. </number:text><number:month number:textual="true" number:style="long"/>'
        '<number:text> </number:text><number:year number:style="long"/></number:date-style>'
        '<style:style style:name="C%d" style:family="table-cell" style:data-style-name="D%d"/>'
        % (i, "" if lang is None else ' number:language="%s" number:country="%s"' % (lang, country), i, i)
        for i, (lang, country) in enumerate(styles))
    cells = "".join(
        '<table:table-cell table:style-name="C%d" office:value-type="date" office:date-value="2024-03-15">'
        "<text:p>shown</text:p></table:table-cell>" % i for i in range(len(styles)))
    content = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content %s '
               'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
               'xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" office:version="1.2">'
               "<office:automatic-styles>%s</office:automatic-styles><office:body><office:spreadsheet>"
               '<table:table table:name="Dates"><table:table-row>%s</table:table-row></table:table>'
               "</office:spreadsheet></office:body></office:document-content>" % (NS, automatic, cells))
    with zipfile.ZipFile(os.path.join(out, "locale_dates.ods"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("content.xml", content)


def formulas():
    """Formula cells a spreadsheet program would calculate on opening: an .xlsx written by a
    program library that asks to be recalculated (with the cached 0 it has), one holding no results
    at all, an .ods formula saved without a value, and an .xls whose formulas say "calculate on
    open"."""
    rows = [["Name", "Email", "Amount", "Total", "Note"], ["Ann", "ann@example.org", 2, "=C2*2", "=C2>1"],
            [None], ["Bob", "bob@example.org", 3, "=C4*2", "x"], ["Cy", "cy@example.org", 4, 8, "y"]]
    for name, cached in (("formulas_recalculate.xlsx", "0"), ("formulas_without_results.xlsx", None)):
        book = openpyxl.Workbook()
        sheet = book.active
        for row in rows:
            sheet.append(row)
        buf = io.BytesIO()
        book.save(buf)
        src = zipfile.ZipFile(io.BytesIO(buf.getvalue()))
        with zipfile.ZipFile(os.path.join(out, name), "w", zipfile.ZIP_DEFLATED) as dst:
            for info in src.infolist():
                data = src.read(info.filename)
                if info.filename == "xl/worksheets/sheet1.xml" and cached is not None:
                    data = re.sub(rb"<v\s*/>|<v></v>", b"<v>" + cached.encode() + b"</v>", data)
                dst.writestr(info.filename, data)
    cells = ['<table:table-cell office:value-type="string"><text:p>%s</text:p></table:table-cell>' % h
             for h in rows[0]]
    body = ["<table:table-row>%s</table:table-row>" % "".join(cells)]
    for name, mail, amount, total in (("Ann", "ann@example.org", 2, None), ("Bob", "bob@example.org", 3, 6)):
        total_cell = ('<table:table-cell table:formula="of:=[.C%d]*2"/>' % (len(body) + 1) if total is None else
                      '<table:table-cell table:formula="of:=[.C%d]*2" office:value-type="float" office:value="%d">'
                      "<text:p>%d</text:p></table:table-cell>" % (len(body) + 1, total, total))
        body.append("<table:table-row>%s%s%s%s</table:table-row>" % (ods_cell(name), ods_cell(mail), ods_cell(amount),
                                                                     total_cell))
    write_ods("formulas_without_results.ods", ['<table:table table:name="S">%s</table:table>' % "".join(body)], "S")
    book = xlwt.Workbook(encoding="utf-8")
    sheet = book.add_sheet("S")
    for r, row in enumerate(rows):
        for c, v in enumerate(row):
            if v is None:
                continue
            sheet.write(r, c, xlwt.Formula(v[1:]) if isinstance(v, str) and v.startswith("=") else v)
    data = bytearray(book.get_biff_data())
    pos = 0
    while pos + 4 <= len(data):
        rid, length = struct.unpack_from("<HH", data, pos)
        if rid == 0x0006:  # a cached 0 that asks to be calculated on open
            data[pos + 4 + 6:pos + 4 + 14] = struct.pack("<d", 0.0)
            data[pos + 4 + 14] |= 0x02
        pos += 4 + length
    XlsDoc().save(os.path.join(out, "formulas_calc_on_open.xls"), bytes(data))


def hidden_first_sheets():
    """The first sheet hidden, and nothing (or the hidden sheet) named as the one to open on: a
    spreadsheet opens on the first sheet shown."""
    book = openpyxl.Workbook()
    secret = book.active
    secret.title = "Secret"
    secret.append(["Do", "Not"])
    secret.append(["mail@example.org", "x"])
    secret.sheet_state = "hidden"
    shown = book.create_sheet("Shown")
    shown.append(["Name", "Email"])
    shown.append(["Ann", "ann@example.org"])
    book.active = 0
    book.save(os.path.join(out, "hidden_first.xlsx"))
    hidden = ('<table:table table:name="Secret" table:style-name="ta2"><table:table-row>%s%s</table:table-row>'
              "</table:table>" % (ods_cell("Do"), ods_cell("Not")))
    visible = ('<table:table table:name="Shown" table:style-name="ta1"><table:table-row>%s%s</table:table-row>'
               "<table:table-row>%s%s</table:table-row></table:table>"
               % (ods_cell("Name"), ods_cell("Email"), ods_cell("Ann"), ods_cell("ann@example.org")))
    styles = ('<office:automatic-styles><style:style style:name="ta1" style:family="table"><style:table-properties '
              'table:display="true"/></style:style><style:style style:name="ta2" style:family="table">'
              '<style:table-properties table:display="false"/></style:style></office:automatic-styles>')
    content = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content %s '
               'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" office:version="1.2">%s<office:body>'
               "<office:spreadsheet>%s%s</office:spreadsheet></office:body></office:document-content>"
               % (NS, styles, hidden, visible))
    with zipfile.ZipFile(os.path.join(out, "hidden_first.ods"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("content.xml", content)
    book = xlwt.Workbook(encoding="utf-8")
    secret = book.add_sheet("Secret")
    secret.write(0, 0, "Do")
    secret.write(0, 1, "Not")
    shown = book.add_sheet("Shown")
    for r, row in enumerate([["Name", "Email"], ["Ann", "ann@example.org"]]):
        for c, v in enumerate(row):
            shown.write(r, c, v)
    data = bytearray(book.get_biff_data())
    pos = 0
    while pos + 4 <= len(data):
        rid, length = struct.unpack_from("<HH", data, pos)
        name = bytes(data[pos + 4 + 8:pos + 4 + length])  # after the position, state, type, length and flags
        if rid == 0x0085 and name in (b"Secret", "Secret".encode("utf-16-le")):
            data[pos + 4 + 4] = 1  # hidden
        pos += 4 + length
    XlsDoc().save(os.path.join(out, "hidden_first.xls"), bytes(data))


def table_below_a_title():
    """A title row above the table, and the table starting in column B."""
    book = openpyxl.Workbook()
    sheet = book.active
    sheet["A1"] = "Customers 2024"
    sheet["B3"], sheet["C3"], sheet["D3"] = "Name", "Email", "City"
    sheet["B4"], sheet["C4"], sheet["D4"] = "Ann", "ann@example.org", "Oslo"
    sheet["B5"], sheet["C5"] = "Bob", "bob@example.org"
    book.save(os.path.join(out, "table_below_a_title.xlsx"))


handmade_xlsx()
handmade_ods()
locale_dates_ods()
formulas()
hidden_first_sheets()
table_below_a_title()
if len(sys.argv) < 3 or sys.argv[2] != "--no-hostile":
    hostile()
