#!/usr/bin/env python3
"""TLS upload server of the tests: HTTP/1.1 PUT with "Expect: 100-continue".

  tls_upload_service.py --ca-dir DIR [--name NAME] [--log FILE] [--store DIR]
                        [--script FILE] [--serve DIR]

Makes a test CA in DIR with `openssl req` (once: ca.pem, ca.key) and a
certificate for NAME (default "localhost") with NAME and 127.0.0.1 in
subjectAltName, listens on 127.0.0.1 with an ephemeral port and prints
{"port": N, "ca": PATH}. Each PUT body is stored under the store folder by
its path (slashes made "_", a counter behind) and logged as one JSON line:
head, length received, sha256, complete. The script (a JSON list, one
entry used per PUT in order; later PUTs take the default) answers:
  {"head": 403}        the head is answered 403, the body is not read
  {"close": "head"}    the connection is closed after the head
  {"close_mid": N}     N body bytes are read, then the connection is closed
  {"stall": true}      nothing is read after the head is answered
  {"final": 500}       the body is read, then answered 500
  {"silent": true}     the TLS handshake is never answered
Default: 100 Continue, the whole body, 201 Created.

GET answers the newest body stored for that path (query left out), else
the file at that path under the --serve folder ("." and ".." parts, and
names that leave the folder, are 404), else 404. "Range: bytes=A-B",
"bytes=A-" and "bytes=-N" give 206 with Content-Range; a range starting at
or past the end gives 416 with "Content-Range: bytes */SIZE". Every GET is
logged as one line: method, path, head, range, status, bytes of body sent.
The script may instead be an object {"put": [...], "put_default": {...},
"get": [...]}: "put_default" answers the PUTs past the list (a server
that refuses every PUT however fast the client retries); the "get" list
is used one entry per GET in order:
  {"status": 404}          answered with that status and no body
  {"ignore_range": true}   200 with the whole file whatever the Range
  {"content_length": N}    the head names N bytes, the real body follows, close
  {"header_bytes": N}      one extra header line of N bytes
Every TLS connection that completes its handshake is logged {"tls": N}
(N counts them from 1).
"""
import argparse
import hashlib
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

LOCK = threading.Lock()
STATE = {"script": [], "put_default": {}, "n": 0, "log": None, "store": None, "get_script": [], "get_n": 0, "serve": None,
         "stored": {}, "tls": 0}
MAX_BODY = 256 * 1024 * 1024


def make_certs(d, name):
    os.makedirs(d, exist_ok=True)
    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    if not os.path.exists(ca):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-subj", "/CN=Test Upload CA", "-keyout", ca_key, "-out", ca,
                        "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                       check=True, capture_output=True)
    key, csr, crt = (os.path.join(d, name + x) for x in (".key", ".csr", ".pem"))
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n" % name)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=" + name,
                    "-keyout", key, "-out", csr], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", crt],
                   check=True, capture_output=True)
    return ca, crt, key


def next_action():
    with LOCK:
        i = STATE["n"]
        STATE["n"] += 1
        s = STATE["script"]
        return s[i] if i < len(s) else STATE["put_default"]


def next_get_action():
    with LOCK:
        i = STATE["get_n"]
        STATE["get_n"] += 1
        s = STATE["get_script"]
        return s[i] if i < len(s) else {}


def parse_range(text, size):
    """(start, end) inclusive for a single "bytes=" range, "bad" when it
    cannot be met, None without a usable Range."""
    if not text or not text.startswith("bytes=") or "," in text:
        return None
    a, _, b = text[6:].strip().partition("-")
    try:
        if a == "":
            n = int(b)
            return (max(0, size - n), size - 1) if n > 0 and size > 0 else "bad"
        start = int(a)
        end = int(b) if b else size - 1
    except ValueError:
        return None
    if start >= size or end < start:
        return "bad"
    return start, min(end, size - 1)


def get_body(path):
    """Bytes for a GET path: the newest stored body, else a served file."""
    bare = path.split("?")[0]
    with LOCK:
        name = STATE["stored"].get(bare)
    if name and STATE["store"]:
        with open(os.path.join(STATE["store"], name), "rb") as f:
            return f.read()
    root = STATE["serve"]
    parts = [p for p in bare.split("/") if p]
    if not root or not parts or any(p in (".", "..") for p in parts):
        return None
    full = os.path.realpath(os.path.join(root, *parts))
    if not full.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(full):
        return None
    with open(full, "rb") as f:
        return f.read()


def log(rec):
    with LOCK:
        if STATE["log"]:
            with open(STATE["log"], "a") as f:
                f.write(json.dumps(rec) + "\n")


class Tee:
    """Keeps the raw bytes of a request head as the parser reads them."""

    def __init__(self, f):
        self.f, self.buf, self.on = f, b"", True

    def readline(self, *a):
        line = self.f.readline(*a)
        if self.on:
            self.buf += line
            if line in (b"\r\n", b"\n", b""):
                self.on = False
        return line

    def read(self, *a):
        return self.f.read(*a)

    def __getattr__(self, name):
        return getattr(self.f, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def setup(self):
        super().setup()
        self.rfile = Tee(self.rfile)

    def handle_one_request(self):
        self.rfile.buf, self.rfile.on = b"", True
        if hasattr(self, "action"):
            del self.action
        super().handle_one_request()

    def handle_expect_100(self):
        self.action = next_action()
        if "head" in self.action:
            self.send_response_only(self.action["head"])
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            self.record(b"", False)
            return False
        if self.action.get("close") == "head":
            self.close_connection = True
            self.record(b"", False)
            return False
        return super().handle_expect_100()

    def record(self, body, complete):
        raw = self.rfile.buf.decode("latin-1")
        with LOCK:
            n = STATE["n"]
        name = self.path.split("?")[0].strip("/").replace("/", "_") + ".%d" % n
        if STATE["store"]:
            with open(os.path.join(STATE["store"], name), "wb") as f:
                f.write(body)
            with LOCK:
                STATE["stored"][self.path.split("?")[0]] = name
        log({"method": self.command, "path": self.path, "head": raw, "len": len(body),
             "sha256": hashlib.sha256(body).hexdigest(), "complete": complete, "file": name})

    def do_PUT(self):
        if not hasattr(self, "action"):
            self.action = next_action()
        try:
            length = int(self.headers.get("Content-Length", "-1"))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.send_error(400)
            return
        if self.action.get("stall"):
            time.sleep(60)
            return
        want = self.action.get("close_mid", length)
        body = bytearray()
        while len(body) < want:
            chunk = self.rfile.read(min(65536, want - len(body)))
            if not chunk:
                break
            body += chunk
        complete = len(body) == length
        self.record(bytes(body), complete)
        if "close_mid" in self.action:
            self.close_connection = True
            return
        code = self.action.get("final", 201)
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()


    def do_GET(self):
        act = next_get_action()
        rng_text = self.headers.get("Range")
        body = get_body(self.path)
        status = act.get("status")
        out, extra = b"", []
        if status is None:
            if body is None:
                status = 404
            else:
                rng = None if act.get("ignore_range") else parse_range(rng_text, len(body))
                if rng == "bad":
                    status = 416
                    extra.append(("Content-Range", "bytes */%d" % len(body)))
                elif rng is None:
                    status, out = 200, body
                else:
                    status, out = 206, body[rng[0]:rng[1] + 1]
                    extra.append(("Content-Range", "bytes %d-%d/%d" % (rng[0], rng[1], len(body))))
        raw = self.rfile.buf.decode("latin-1")
        log({"method": "GET", "path": self.path, "head": raw, "range": rng_text, "status": status,
             "len": len(out)})
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        if "header_bytes" in act:
            self.send_header("X-Pad", "p" * max(0, int(act["header_bytes"]) - 7))
        if "content_length" in act:
            self.send_header("Content-Length", str(act["content_length"]))
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = self.socket.accept()
        sock.settimeout(30)
        return sock, addr

    def finish_request(self, request, client_address):
        if STATE["script"][STATE["n"]:STATE["n"] + 1] == [{"silent": True}]:
            next_action()
            time.sleep(60)
            return
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        with LOCK:
            STATE["tls"] += 1
            n = STATE["tls"]
        log({"tls": n})
        self.RequestHandlerClass(tls, client_address, self)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ca-dir", required=True)
    ap.add_argument("--name", default="localhost")
    ap.add_argument("--log")
    ap.add_argument("--store")
    ap.add_argument("--script")
    ap.add_argument("--serve")
    a = ap.parse_args()
    ca, crt, key = make_certs(a.ca_dir, a.name)
    if a.script:
        with open(a.script) as f:
            script = json.load(f)
        if isinstance(script, dict):
            STATE["script"] = script.get("put", [])
            STATE["put_default"] = script.get("put_default", {})
            STATE["get_script"] = script.get("get", [])
        else:
            STATE["script"] = script
    STATE["serve"] = a.serve
    STATE["log"] = a.log
    STATE["store"] = a.store
    if a.store:
        os.makedirs(a.store, exist_ok=True)
    srv = Server(("127.0.0.1", 0), Handler)
    srv.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    srv.ctx.load_cert_chain(crt, key)
    srv.ctx.sni_callback = lambda _s, name, _c: log({"sni": name})
    print(json.dumps({"port": srv.server_address[1], "ca": ca}), flush=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    for _ in sys.stdin:
        pass
    srv.shutdown()


if __name__ == "__main__":
    main()
