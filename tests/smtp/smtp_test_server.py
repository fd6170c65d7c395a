#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A real SMTP server for the tests (aiosmtpd), on a free loopback port.

Prints "PORT <n>" on its first stdout line once it accepts connections, and stops when its
standard input closes (so it never outlives the test that started it) or on SIGTERM.

Every accepted message is stored in --dir as three files, written before the server answers
the final 250, so a client whose send has returned finds them complete:
    NNNNNN.eml   the message as received (dot-stuffing undone)
    NNNNNN.env   "connection <k>", "from <addr>", one "rcpt <addr>" per recipient
    NNNNNN.mime  the message as Python's MIME parser reads it (see mime_dump.py)
and "connections" holds the number of connections accepted so far.

Options: --reject ADDR (repeatable) answers 550 to RCPT TO for that address; --drop-after N
closes each connection after its N-th message; --never-greet accepts TCP and says nothing;
--greet-delay S waits S seconds before the greeting; --stall-message N --stall-seconds S
stores the N-th message and then waits S seconds before answering its final dot; --drop-at-dot N
stores the N-th message and closes its connection without answering the final dot;
--stop-reading answers DATA with 354 and then reads nothing more on that connection.
--tempfail N (repeatable) answers the final dot of the N-th message that arrives (counted over
all connections, refused ones included) with 451 and stores nothing; --close-after N answers
the MAIL after a connection's N-th stored message with 421 and closes that connection.
--tls starttls|ssl makes a self-signed certificate for 127.0.0.1 with openssl (cert.pem in
--dir) and offers and requires STARTTLS, or speaks TLS from the first byte; --auth USER:PASS
requires that login (AUTH PLAIN or LOGIN) before MAIL; with --tls starttls AUTH is offered only
after STARTTLS unless --auth-before-tls also offers it before; --no-login never offers AUTH. Every
byte the server reads before any TLS is appended to "received", and "quits" holds the number of
QUIT commands read, in plain text or inside TLS, whether or not the client waited for the answer.

--refuse-from N --refuse-reply TEXT [--refuse-at mail|rcpt|eod] [--refuse-count K] answers TEXT
to the N-th MAIL command (counted over all connections) and to every later one (only K of them
with --refuse-count), at that command, at each RCPT of its transaction or at its final dot
(default mail); nothing of such a transaction is stored. --rate-limit N --rate-window S refuses
a MAIL with Postfix's "450 4.7.1 Error: too much mail from ..." once more than N MAIL commands
(refused ones included) came within S seconds of the first of the current window, which starts
anew with the first MAIL after S seconds have passed. Every MAIL and RCPT command is appended to
"commands" as "MAIL <arg> <code>" or "RCPT <address> <code>".

--pipelining offers PIPELINING (RFC 2920). Either way the server checks that the client waits
where it must: without PIPELINING for the reply to every command, with it for the reply to a
command that ends a group (EHLO, HELO, DATA, STARTTLS, AUTH, NOOP, QUIT...), above all for DATA's
354 before the message. Each breach is appended to "violations" ("<command> then <line>");
"pipelined" holds the number of commands that came, as PIPELINING allows, before the reply to
the one before them.
--data-without-rcpt answers DATA with 354 even when no recipient was accepted (a server against
the rules); a message that then arrives is stored with the recipient "nobody@invalid".
"""
import argparse
import asyncio
import time
import logging
import os
import ssl
import subprocess
import sys
import threading
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aiosmtpd.smtp import SMTP, AuthResult  # noqa: E402
from mime_dump import dump  # noqa: E402

# The TLS tests make handshakes fail on purpose; the server's own account of them is noise.
logging.getLogger("mail.log").setLevel(logging.CRITICAL + 1)
warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")


class State:
    def __init__(self, args):
        self.dir = args.dir
        self.reject = {a.lower() for a in args.reject}
        self.drop_after = args.drop_after
        self.greet_delay = args.greet_delay
        self.stall_message = args.stall_message
        self.stall_seconds = args.stall_seconds
        self.drop_at_dot = args.drop_at_dot
        self.stop_reading = args.stop_reading
        self.tempfail = set(args.tempfail)
        self.close_after = args.close_after
        self.refuse_from = args.refuse_from
        self.refuse_reply = args.refuse_reply
        self.refuse_at = args.refuse_at
        self.refuse_count = args.refuse_count
        self.rate_limit = args.rate_limit
        self.rate_window = args.rate_window
        self.rate_start = None
        self.rate_count = 0
        self.mails = 0  # MAIL commands, refused ones included
        self.arrivals = 0  # messages whose data arrived, refused ones included
        self.ssl_on_connect = False
        self.messages = 0
        self.quits = 0
        self.no_login = args.no_login
        self.pipelining = args.pipelining
        self.data_without_rcpt = args.data_without_rcpt
        self.pipelined = 0  # commands that arrived before the reply to the one before them
        self.connections = 0
        self.open_connections = 0  # connections not yet closed: "open" holds the number

    def refused(self, mail_number, stage):
        """The reply for that stage of the transaction opened by the mail_number-th MAIL, or None."""
        if not self.refuse_from or self.refuse_at != stage or mail_number < self.refuse_from:
            return None
        if self.refuse_count and mail_number >= self.refuse_from + self.refuse_count:
            return None
        return self.refuse_reply

    def log_violation(self, line):
        with open(os.path.join(self.dir, "violations"), "a", encoding="utf-8", errors="surrogateescape") as f:
            f.write(line + "\n")

    def log_command(self, line):
        with open(os.path.join(self.dir, "commands"), "a", encoding="utf-8", errors="surrogateescape") as f:
            f.write(line + "\n")

    def write(self, name, data):
        tmp = os.path.join(self.dir, name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, os.path.join(self.dir, name))


class Handler:
    def __init__(self, state):
        self.state = state

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        reply = self.state.refused(server.mail_number, "rcpt")
        if reply is None and address.lower() in self.state.reject:
            reply = f"550 5.1.1 <{address}>: Recipient address rejected"
        self.state.log_command(f"RCPT {address} {(reply or '250')[:3]}")
        if reply:
            return reply
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        st = self.state
        st.arrivals += 1
        if st.arrivals in st.tempfail:
            return "451 4.3.0 Temporary local problem, try again later"
        reply = st.refused(server.mail_number, "eod")
        if reply:
            return reply
        st.messages += 1
        stem = f"{st.messages:06d}"
        raw = envelope.original_content or envelope.content
        env = [f"connection {server.connection_number}", f"from {envelope.mail_from}"]
        env += [f"rcpt {r}" for r in envelope.rcpt_tos]
        env += [f"time {time.monotonic():.6f}"]
        st.write(stem + ".eml", raw)
        st.write(stem + ".mime", dump(raw).encode("ascii"))
        st.write(stem + ".env", ("\n".join(env) + "\n").encode("utf-8", errors="surrogateescape"))
        server.messages_on_connection += 1
        if st.messages == st.stall_message:
            await asyncio.sleep(st.stall_seconds)
        if st.messages == st.drop_at_dot:
            # Stored, and the connection goes before the client hears so.
            server.transport.close()
            return "421 4.3.0 never seen"
        return "250 2.0.0 OK queued"


class CountingSMTP(SMTP):
    def __init__(self, state, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.state = state
        self.messages_on_connection = 0
        self.mail_number = 0
        self.unfinished_line = b""
        # The client's side of the dialogue as the bytes arrive, to check where it waits.
        self.lines_read = 0  # commands (and ends of message data) read
        self.replies_sent = -1  # final reply lines pushed, the greeting not counted
        self.last_command = b""
        self.in_message = False
        self.pending = b""

    def connection_made(self, transport):
        if self._original_transport is None:  # not the switch to TLS after STARTTLS
            self.state.connections += 1
            self.connection_number = self.state.connections
            self.state.write("connections", str(self.state.connections).encode())
            self.state.open_connections += 1
            self.counted_open = True
            self.state.write("open", str(self.state.open_connections).encode())
        super().connection_made(transport)

    def connection_lost(self, exc):
        if getattr(self, "counted_open", False):
            self.counted_open = False
            self.state.open_connections -= 1
            self.state.write("open", str(self.state.open_connections).encode())
        super().connection_lost(exc)

    def data_received(self, data):
        if self._original_transport is None and not self.state.ssl_on_connect:
            with open(os.path.join(self.state.dir, "received"), "ab") as f:
                f.write(data)
        # Counted as the bytes arrive: a client that says QUIT and closes at once ends the
        # session before aiosmtpd would read the command.
        *lines, self.unfinished_line = (self.unfinished_line + data).split(b"\n")
        self.unfinished_line = self.unfinished_line[-64:]
        quits = sum(1 for line in lines if line.rstrip(b"\r").upper() == b"QUIT")
        if quits:
            self.state.quits += quits
            self.state.write("quits", str(self.state.quits).encode())
        self.check_waits(data)
        super().data_received(data)

    # Commands after which the client must wait for the reply, PIPELINING or not (RFC 2920 3.1;
    # STARTTLS and AUTH change the session).
    GROUP_ENDS = {b"EHLO", b"HELO", b"DATA", b"VRFY", b"EXPN", b"TURN", b"QUIT", b"NOOP", b"STARTTLS", b"AUTH"}

    def check_waits(self, data):
        self.pending += data
        while True:
            if self.in_message:
                end = self.pending.find(b"\r\n.\r\n")
                if end < 0:
                    self.pending = self.pending[-4:]
                    return
                self.pending = self.pending[end + 5:]
                self.in_message = False
                self.lines_read += 1
                self.last_command = b"."
                continue
            end = self.pending.find(b"\n")
            if end < 0:
                return
            line, self.pending = self.pending[:end].rstrip(b"\r"), self.pending[end + 1:]
            unanswered = self.lines_read > self.replies_sent
            if unanswered and (not self.state.pipelining or self.last_command in self.GROUP_ENDS):
                self.state.log_violation(f"{self.last_command.decode(errors='replace')} then "
                                         f"{line[:40].decode(errors='replace')}")
            elif unanswered:
                self.state.pipelined += 1
                self.state.write("pipelined", str(self.state.pipelined).encode())
            self.lines_read += 1
            self.last_command = line.split(b" ", 1)[0].split(b":", 1)[0].upper()

    def note_reply(self, status):
        if isinstance(status, bytes):  # the login's challenges come as bytes
            status = status.decode("ascii", errors="replace")
        if len(status) > 3 and status[3] == "-":
            return
        self.replies_sent += 1
        if status.startswith("354"):
            self.in_message = True

    async def push(self, status):
        if self.state.no_login and status.startswith("250-AUTH"):
            return
        if self.state.pipelining and status == "250 HELP":
            await super().push("250-PIPELINING")
        self.note_reply(status)
        await super().push(status)

    async def _handle_client(self):
        if self.state.greet_delay:
            await asyncio.sleep(self.state.greet_delay)
        await super()._handle_client()

    async def smtp_MAIL(self, arg):
        st = self.state
        if st.close_after and self.messages_on_connection >= st.close_after:
            st.log_command(f"MAIL {arg} 421")
            await self.push("421 4.7.0 Too many messages on this connection, closing")
            self.transport.close()
            return
        st.mails += 1
        self.mail_number = st.mails
        reply = st.refused(self.mail_number, "mail")
        if reply is None and st.rate_limit:
            # As Postfix's anvil counts: every MAIL counts, refused ones too.
            now = time.monotonic()
            if st.rate_start is None or now - st.rate_start > st.rate_window:
                st.rate_start, st.rate_count = now, 0
            st.rate_count += 1
            if st.rate_count > st.rate_limit:
                reply = "450 4.7.1 Error: too much mail from 127.0.0.1"
        st.log_command(f"MAIL {arg} {(reply or '250')[:3]}")
        if reply:
            await self.push(reply)
            return
        await super().smtp_MAIL(arg)

    async def smtp_DATA(self, arg):
        if self.state.data_without_rcpt and not self.envelope.rcpt_tos and self.envelope.mail_from:
            self.envelope.rcpt_tos.append("nobody@invalid")
        if self.state.stop_reading:
            # The reader's buffer fills, the transport stops reading, then the client's
            # socket buffers fill: the client's upload stalls.
            await self.push("354 End data with <CR><LF>.<CR><LF>")
            await asyncio.sleep(3600)
            return
        await super().smtp_DATA(arg)
        # Closed right after the 250 has gone out, as a server restarting between messages would.
        if self.state.drop_after and self.messages_on_connection >= self.state.drop_after:
            self.transport.close()


class Silent(asyncio.Protocol):
    """Accepts the connection and never says a word."""

    def __init__(self, state):
        self.state = state

    def connection_made(self, transport):
        self.state.connections += 1
        self.state.write("connections", str(self.state.connections).encode())
        self.transport = transport


def make_tls_context(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


def authenticator_for(login):
    user, _, password = login.partition(":")

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == user.encode() and auth_data.password == password.encode()
        return AuthResult(success=ok, handled=False)
    return authenticate


async def main(args):
    state = State(args)
    loop = asyncio.get_running_loop()
    tls = make_tls_context(args.dir) if args.tls else None
    state.ssl_on_connect = args.tls == "ssl"
    if args.never_greet:
        factory = lambda: Silent(state)  # noqa: E731
    else:
        handler = Handler(state)
        options = {"decode_data": False, "hostname": "test.invalid", "enable_SMTPUTF8": args.smtputf8}
        if args.tls == "starttls":
            options.update(tls_context=tls, require_starttls=True)
        if args.auth:
            options.update(authenticator=authenticator_for(args.auth), auth_required=True,
                           auth_require_tls=args.tls == "starttls" and not args.auth_before_tls)
        factory = lambda: CountingSMTP(state, handler, **options)  # noqa: E731
    server = await loop.create_server(factory, "127.0.0.1", 0, ssl=tls if args.tls == "ssl" else None)
    port = server.sockets[0].getsockname()[1]
    stop = asyncio.Event()

    def watch_stdin():
        sys.stdin.buffer.read()
        loop.call_soon_threadsafe(stop.set)

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(f"PORT {port}", flush=True)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--reject", action="append", default=[])
    p.add_argument("--drop-after", type=int, default=0)
    p.add_argument("--never-greet", action="store_true")
    p.add_argument("--greet-delay", type=float, default=0)
    p.add_argument("--stall-message", type=int, default=0)
    p.add_argument("--stall-seconds", type=float, default=0)
    p.add_argument("--drop-at-dot", type=int, default=0)
    p.add_argument("--stop-reading", action="store_true")
    p.add_argument("--tempfail", type=int, action="append", default=[])
    p.add_argument("--close-after", type=int, default=0)
    p.add_argument("--tls", choices=["starttls", "ssl"])
    p.add_argument("--auth")
    p.add_argument("--auth-before-tls", action="store_true")
    p.add_argument("--smtputf8", action="store_true")
    p.add_argument("--refuse-from", type=int, default=0)
    p.add_argument("--refuse-reply", default="")
    p.add_argument("--refuse-at", choices=["mail", "rcpt", "eod"], default="mail")
    p.add_argument("--refuse-count", type=int, default=0)
    p.add_argument("--rate-limit", type=int, default=0)
    p.add_argument("--rate-window", type=float, default=0)
    p.add_argument("--no-login", action="store_true")
    p.add_argument("--pipelining", action="store_true")
    p.add_argument("--data-without-rcpt", action="store_true")
    asyncio.run(main(p.parse_args()))
