#!/usr/bin/env python3
"""TLS upload server of the tests: HTTP/1.1 PUT with "Expect: 100-continue".

  tls_upload_service.py --ca-dir DIR [--name NAME] [--log FILE] [--store DIR]
                        [--script FILE]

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
STATE = {"script": [], "n": 0, "log": None, "store": None}
MAX_BODY = 256 * 1024 * 1024


def make_certs(d, name):
    os.makedirs(d, exist_ok=True)
    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    if not os.path.exists(ca):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=Test Upload CA", "-keyout", ca_key, "-out", ca,
                        "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                       check=True, capture_output=True)
    key, csr, crt = (os.path.join(d, name + x) for x in (".key", ".csr", ".pem"))
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n" % name)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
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
        return s[i] if i < len(s) else {}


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
        self.RequestHandlerClass(tls, client_address, self)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ca-dir", required=True)
    ap.add_argument("--name", default="localhost")
    ap.add_argument("--log")
    ap.add_argument("--store")
    ap.add_argument("--script")
    a = ap.parse_args()
    ca, crt, key = make_certs(a.ca_dir, a.name)
    if a.script:
        with open(a.script) as f:
            STATE["script"] = json.load(f)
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
