#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""An OAuth2 provider and an SMTP server that trusts it, for the sign-in tests, on free loopback ports.

Prints "PORTS <smtp> <http>" on its first stdout line once both accept connections, and stops
when its standard input closes or on SIGTERM.

The provider (HTTP) has:
  GET  /authorize  response_type=code, client_id, redirect_uri, state, code_challenge with
                   code_challenge_method=S256 (required): the user consents at once and the
                   answer is a 302 to redirect_uri with code and state
  POST /token      grant_type authorization_code (code_verifier checked against the challenge),
                   refresh_token, or urn:ietf:params:oauth:grant-type:device_code
  POST /device     the device authorization grant: device_code, user_code, verification_uri
  POST /verify     user_code=..., user=...: that user approves the code (the test plays the user)
  POST /introspect token=...: RFC 7662 token introspection for an IMAP server (Dovecot's oauth2
                   passdb): {"active": true, "email": user} for a current access token
  POST /control    revoke-refresh | revoke-access | slow-down (the next device code poll is answered
                   slow_down) | state: what the test does behind the client's back
Only client_id "quillory-test" is known. Access tokens are good for --token-lifetime seconds.

The SMTP server offers only AUTH XOAUTH2 and accepts a current access token for the user the
token was issued to. --dir gets "requests" (one line per provider request: path and grant),
"client_secrets" (the path and client_secret of each request that sent one),
"messages" (one line per accepted message: the user) and "tokens" (the tokens issued, so a test
can look for them in files where they must never be).
"""
import argparse
import asyncio
import base64
import hashlib
import json
import logging
import os
import secrets
import sys
import threading
import time
import urllib.parse
import warnings
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from aiosmtpd.smtp import SMTP, AuthResult

CLIENT_ID = "quillory-test"


class Provider:
    def __init__(self, args):
        self.dir = args.dir
        self.lifetime = args.token_lifetime
        self.lock = threading.RLock()
        self.codes = {}  # code -> (redirect_uri, challenge, user)
        self.refresh = {}  # refresh token -> user
        self.access = {}  # access token -> (user, expires)
        self.devices = {}  # device code -> {"user_code", "approved"}
        self.rotate = args.rotate
        self.slow_downs = 0  # device code polls still to be answered slow_down

    def log(self, name, line):
        with self.lock, open(os.path.join(self.dir, name), "a") as f:
            f.write(line + "\n")

    def issue(self, user, with_refresh):
        access = "at-" + secrets.token_urlsafe(16)
        reply = {"access_token": access, "token_type": "Bearer", "expires_in": self.lifetime}
        self.access[access] = (user, time.monotonic() + self.lifetime)
        self.log("tokens", access)
        if with_refresh:
            refresh = "rt-" + secrets.token_urlsafe(16)
            self.refresh[refresh] = user
            reply["refresh_token"] = refresh
            self.log("tokens", refresh)
        return reply

    def valid_access(self, token):
        with self.lock:
            entry = self.access.get(token)
        return entry if entry and entry[1] > time.monotonic() else None


def make_handler(provider):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def reply(self, status, body=None, headers=()):
            data = json.dumps(body or {}).encode()
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def error(self, error, status=400):
            self.reply(status, {"error": error, "error_description": "test provider: " + error})

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            q = dict(urllib.parse.parse_qsl(url.query))
            provider.log("requests", "GET " + url.path)
            if url.path == "/authorize":
                if q.get("client_id") != CLIENT_ID or q.get("response_type") != "code":
                    return self.error("unauthorized_client")
                if q.get("code_challenge_method") != "S256" or not q.get("code_challenge"):
                    return self.error("invalid_request")
                redirect = q.get("redirect_uri", "")
                if not redirect.startswith("http://127.0.0.1:") and not redirect.startswith("http://localhost:"):
                    return self.error("invalid_request")
                code = "code-" + secrets.token_urlsafe(12)
                with provider.lock:
                    provider.codes[code] = (redirect, q["code_challenge"], q.get("login_hint", "someone"))
                sep = "&" if "?" in redirect else "?"
                target = redirect + sep + urllib.parse.urlencode({"code": code, "state": q.get("state", "")})
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.error("not_found", 404)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode()))
            path = urllib.parse.urlsplit(self.path).path
            provider.log("requests", "POST " + path + " " + form.get("grant_type", form.get("action", "-")))
            if "client_secret" in form:
                provider.log("client_secrets", path + " " + form["client_secret"])
            if path == "/verify":
                with provider.lock:
                    for device in provider.devices.values():
                        if device["user_code"] == form.get("user_code"):
                            device["approved"] = True
                            device["user"] = form.get("user", "someone")
                            return self.reply(200, {"approved": True})
                return self.error("unknown_code", 404)
            if path == "/control":
                action = form.get("action")
                with provider.lock:
                    if action == "revoke-refresh":
                        provider.refresh.clear()
                    elif action == "revoke-access":
                        provider.access.clear()
                    elif action == "slow-down":
                        provider.slow_downs += 1
                return self.reply(200, {"ok": True})
            if path == "/introspect":
                entry = provider.valid_access(form.get("token", ""))
                provider.log("requests", "IMAP token " + ("active" if entry else "inactive"))
                return self.reply(200, {"active": True, "email": entry[0]} if entry else {"active": False})
            if form.get("client_id") != CLIENT_ID:
                return self.error("invalid_client", 401)
            if path == "/device":
                device_code = "dc-" + secrets.token_urlsafe(12)
                user_code = secrets.token_hex(3).upper()
                with provider.lock:
                    provider.devices[device_code] = {"user_code": user_code, "approved": False,
                                                     "user": form.get("login_hint", "someone")}
                host = self.headers.get("Host")
                return self.reply(200, {"device_code": device_code, "user_code": user_code,
                                        "verification_uri": "http://%s/verify" % host, "expires_in": 600,
                                        "interval": 1})
            if path != "/token":
                return self.error("not_found", 404)
            grant = form.get("grant_type")
            with provider.lock:
                if grant == "authorization_code":
                    entry = provider.codes.pop(form.get("code", ""), None)
                    if not entry or entry[0] != form.get("redirect_uri"):
                        return self.error("invalid_grant")
                    verifier = form.get("code_verifier", "")
                    digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=")
                    if digest.decode() != entry[1]:
                        return self.error("invalid_grant")
                    return self.reply(200, provider.issue(entry[2], True))
                if grant == "refresh_token":
                    token = form.get("refresh_token", "")
                    user = provider.refresh.get(token)
                    if user is None:
                        return self.error("invalid_grant")
                    if provider.rotate:
                        del provider.refresh[token]
                    return self.reply(200, provider.issue(user, provider.rotate))
                if grant == "urn:ietf:params:oauth:grant-type:device_code":
                    device = provider.devices.get(form.get("device_code", ""))
                    if device is None:
                        return self.error("invalid_grant")
                    if provider.slow_downs > 0:
                        provider.slow_downs -= 1
                        return self.error("slow_down")
                    if not device["approved"]:
                        return self.error("authorization_pending")
                    del provider.devices[form["device_code"]]
                    return self.reply(200, provider.issue(device["user"], True))
            self.error("unsupported_grant_type")

    return Handler


class MailHandler:
    def __init__(self, provider):
        self.provider = provider

    async def auth_XOAUTH2(self, server, args):
        if len(args) > 1:
            blob = base64.b64decode(args[1])
        else:
            blob = await server.challenge_auth("", encode_to_b64=False)
            if not isinstance(blob, bytes):
                return AuthResult(success=False, handled=True)
        fields = dict(part.split("=", 1) for part in blob.decode().split("\x01") if "=" in part)
        token = fields.get("auth", "")[len("Bearer "):]
        entry = self.provider.valid_access(token)
        if entry is None or fields.get("user") != entry[0]:
            self.provider.log("requests", "SMTP AUTH refused")
            return AuthResult(success=False, handled=False, message="535 5.7.8 token not accepted")
        self.provider.log("requests", "SMTP AUTH accepted")
        return AuthResult(success=True, auth_data=fields.get("user"))

    async def handle_DATA(self, server, session, envelope):
        self.provider.log("messages", str(session.auth_data))
        return "250 OK"


async def serve(args):
    provider = Provider(args)
    http = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(provider))
    threading.Thread(target=http.serve_forever, daemon=True).start()

    handler = MailHandler(provider)
    loop = asyncio.get_running_loop()
    factory = lambda: SMTP(handler, hostname="test.invalid", auth_required=True,  # noqa: E731
                           auth_require_tls=False, auth_exclude_mechanism=["LOGIN", "PLAIN"])
    server = await loop.create_server(factory, "127.0.0.1", 0)
    stop = asyncio.Event()

    def watch_stdin():
        sys.stdin.buffer.read()
        loop.call_soon_threadsafe(stop.set)

    threading.Thread(target=watch_stdin, daemon=True).start()
    print("PORTS %d %d" % (server.sockets[0].getsockname()[1], http.server_address[1]), flush=True)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    logging.getLogger("mail.log").setLevel(logging.CRITICAL + 1)
    warnings.filterwarnings("ignore")
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--token-lifetime", type=int, default=3600)
    p.add_argument("--rotate", action="store_true", help="a new refresh token with each refresh")
    asyncio.run(serve(p.parse_args()))
