#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Reads an Internet message with Python's own MIME parser and prints what a mail program
would show, one fact per line, for the C++ tests to compare:

    header <name> x<hex>                 decoded value (RFC 2047 undone), as UTF-8
    address <header> x<name> x<addr>     each mailbox of From, To and Cc
    part <type> <charset> <cte> <disposition> x<filename> x<payload> x<flowed>
    defect <name>                        anything the parser found wrong

Text fields are hex-encoded UTF-8, or the encoding named after the file (a payload: its bytes
as sent), prefixed by "x", so that
spaces, line breaks and 8-bit bytes survive; "-" stands for a missing value. <flowed> is the payload of a
format=flowed part as a reader that follows RFC 3676 shows it (see unflow); "-" for any
other part.
"""
import email
import email.policy
import re
import sys


def _quoted(depth: int, text: str) -> str:
    return f"{{quote {depth}}}{text}" if depth else text


def unflow(text: str, delsp: bool) -> str:
    """Reads format=flowed text as RFC 3676 section 4 says: the quote depth is counted and
    removed, one stuffed space is removed, a line ending in a space (other than the signature
    separator "-- ") is joined to the next line of the same depth. Lines come back ended by
    CR LF, a quoted one led by "{quote N}" for its depth N, so that a line that should have
    been stuffed shows."""
    lines = re.split(r"\r\n|\n", text)
    if lines and lines[-1] == "":
        lines.pop()
    out = []
    para, para_depth = None, 0
    for line in lines:
        depth = len(line) - len(line.lstrip(">"))
        line = line[depth:]
        if line.startswith(" "):
            line = line[1:]
        flowed = line.endswith(" ") and line != "-- "
        if flowed and delsp:
            line = line[:-1]
        if para is not None and depth != para_depth:
            out.append(_quoted(para_depth, para))
            para = None
        if para is None:
            para, para_depth = line, depth
        else:
            para += line
        if not flowed:
            out.append(_quoted(para_depth, para))
            para = None
    if para is not None:
        out.append(_quoted(para_depth, para))
    return "".join(l + "\r\n" for l in out)


ENCODING = "utf-8"


def _hex(text):
    if isinstance(text, str):
        text = text.encode(ENCODING, errors="replace")
    return "x" + text.hex()


def dump(raw: bytes) -> str:
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    out = []
    for name, value in msg.items():
        out.append(f"header {name.lower()} {_hex(str(value))}")
        for d in getattr(value, "defects", ()):
            out.append(f"defect {type(d).__name__}")
    for name in ("from", "to", "cc"):
        header = msg[name]
        if header is not None:
            for a in header.addresses:
                out.append(f"address {name} {_hex(a.display_name)} {_hex(a.addr_spec)}")
    for part in msg.walk():
        for d in part.defects:
            out.append(f"defect {type(d).__name__}")
        if part.is_multipart():
            continue
        charset = part.get_content_charset() or "-"
        cte = part.get("Content-Transfer-Encoding", "-").strip().lower()
        disposition = part.get_content_disposition() or "-"
        filename = part.get_filename()
        payload = part.get_payload(decode=True) or b""
        flowed = "-"
        if part.get_content_type() == "text/plain" and str(part.get_param("format", "")).lower() == "flowed":
            delsp = str(part.get_param("delsp", "")).lower() == "yes"
            flowed = _hex(unflow(payload.decode(part.get_content_charset() or "us-ascii", errors="replace"), delsp))
        out.append(
            f"part {part.get_content_type()} {charset} {cte} {disposition} "
            f"{_hex(filename) if filename is not None else '-'} {_hex(payload)} {flowed}"
        )
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    if len(sys.argv) > 2:
        ENCODING = sys.argv[2]
    with open(sys.argv[1], "rb") as f:
        sys.stdout.write(dump(f.read()))
