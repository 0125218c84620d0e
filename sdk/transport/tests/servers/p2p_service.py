#!/usr/bin/env python3
"""P2P communication server for the transport's tests, on loopback.

  p2p_service.py [--log FILE] [--key K] [--script F] [--relay-port N]
                 [--state-dir DIR] [--listen-port P]
                 (key unused; N: the tunnel relay on 127.0.0.1; P: the port to
                 listen on, 0 or absent for any)

With --state-dir the registrations (each CID with its registration
information, and the next CID to hand out) are kept in DIR/p2p_state.json,
rewritten whole (temporary file, then rename) at each registration, so a
later run knows the devices of an earlier one; without it they stay in
memory. A state file that cannot be read is named on standard error and
the run refuses to start (exit 2) rather than hand out CIDs twice.

The script's "p2p_devices" object ({"CID": "CID password"}) names devices
the server knows already, as the account service handed them out: their
allocate is accepted with the digest of that password.

Prints {"service": "p2p", "port": N, "control_port": M} once listening.
Unscripted it serves as a working server: register (assigns a CID and 12
bytes of registration information), allocate (checks the digest), heartbeat
and publication answers, subscriptions (answered with the peer's stored
publications), connect requests (connect commands to both sides) and relayed
data (forwarded to the named peer). Every decoded message, both ways, is one
JSON line in the log; bytes it cannot decode are logged as "undecodable".

The control port takes one JSON command a line and answers one JSON line:
  {"cmd": "raw", "hex": "..."[, "cid": N]}       bytes as they are, to a link
  {"cmd": "rawparts", "parts": ["..", ..], "gap_ms": 50}  one message in pieces
  {"cmd": "peerpub", "to": CID, "cid": P, "kind": 1|2, ...}
  {"cmd": "conncmd", "to": CID, "client": C, "streamer": S, ...}
  {"cmd": "turn", "to": CID, "from": P, "hex": "..."}
  {"cmd": "silence", "on": true|false}            stop (resume) answering
  {"cmd": "withhold", "on": true|false}           withhold the peers' addresses:
      subscribers get no address publications and connect commands carry no
      addresses but order a relay (the relay port, a fresh connection id);
      turned off, every subscriber gets the address publications it missed
  {"cmd": "close"[, "cid": N]}                    close links
  {"cmd": "links"}                                CIDs of open links
The link addressed is the one registered with that CID, else the newest.

  p2p_service.py --decode FILE --port N
decodes a pcap capture of loopback TCP to and from server port N into one
JSON line per message ("dir" "in" from a device, "out" from the server);
what neither decoder knows is a line with "msg": "undecodable".
"""
import argparse
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time

from pcap_streams import tcp_payloads

CHECK = 0xA423
HEAD = struct.Struct(">HHH")

# Messages from devices: type -> (name, length or None for "at least 24").
FROM_DEVICE = {
    0x0001: ("register", 238),
    0x0002: ("allocate", 32),
    0x0003: ("subscribe", 40),
    0x0005: ("connect", 56),
    0x0006: ("publication", None),
    0x1100: ("heartbeat", 6),
    0x1000: ("relay", None),
}


# Messages from the server: type -> (name, least length).
FROM_SERVER = {
    0x0011: ("register answer", 28),
    0x0012: ("allocate answer", 7),
    0x0013: ("subscribe answer", 16),
    0x0015: ("connect answer", 16),
    0x0016: ("publication answer", 7),
    0x0100: ("peer publication", 20),
    0x0111: ("connect command", 81),
    0x1000: ("relay", 24),
    0x1100: ("heartbeat answer", 6),
}


def addr_rec(ip, port):
    return bytes([0, 2]) + struct.pack(">H", port) + socket.inet_aton(ip) + bytes(8)


def parse_addr(b):
    return {"family": b[1], "port": struct.unpack(">H", b[2:4])[0], "ip": socket.inet_ntoa(b[4:8])}


def msg(mtype, body):
    return HEAD.pack(mtype, CHECK, 6 + len(body)) + body


def decode_from_server(mtype, check, m):
    """One message from the server, known by its type and least length."""
    name, least = FROM_SERVER.get(mtype, (None, 0))
    d = {"type": mtype, "len": len(m), "msg": name}
    if check != CHECK or name is None or len(m) < least:
        d["msg"] = "undecodable"
    elif mtype == 0x0100 and not ((m[6] == 1 and len(m) >= 66) or m[6] == 2):
        d["msg"] = "undecodable"
    return d


def decode_server(buf):
    """Splits bytes from the server into messages: (list of dicts, rest)."""
    return decode(buf, decode_from_server)


def decode_main(path, port):
    bufs = {}
    for sport, dport, payload in tcp_payloads(path):
        if port not in (sport, dport):
            continue
        key = (sport, dport)
        split = decode if dport == port else decode_server
        msgs, bufs[key] = split(bufs.get(key, b"") + payload)
        for d in msgs:
            d["dir"] = "in" if dport == port else "out"
            d.pop("hex", None)
            print(json.dumps(d), flush=True)
    for (sport, dport), rest in bufs.items():
        if rest:
            print(json.dumps({"msg": "undecodable", "dir": "in" if dport == port else "out", "rest": len(rest)}))


def decode(buf, one=None):
    """Splits bytes from a device (or with decode_from_server, from the
    server) into messages: (list of dicts, rest)."""
    out = []
    while len(buf) >= 6:
        mtype, check, length = HEAD.unpack_from(buf)
        if length < 6:
            out.append({"msg": "undecodable", "hex": buf.hex()})
            return out, b""
        if length > len(buf):
            break
        m, buf = buf[:length], buf[length:]
        out.append((one or decode_one)(mtype, check, m))
    return out, buf


def decode_one(mtype, check, m):
    d = {"type": mtype, "len": len(m)}
    name, want = FROM_DEVICE.get(mtype, (None, None))
    if check != CHECK or name is None:
        d["msg"] = "undecodable"
        d["hex"] = m.hex()
        return d
    d["msg"] = name
    if want is not None and len(m) != want:
        d["msg"] = "undecodable"
        return d
    if name in ("register", "allocate"):
        d["role"], d["heart"] = m[6], m[7]
    if name == "allocate":
        d["cid"] = struct.unpack(">Q", m[8:16])[0]
        d["digest"] = m[16:32].hex()
    elif name == "subscribe":
        d["cid"], d["peer"] = struct.unpack(">QQ", m[8:24])
        d["secret"] = m[24:40].hex()
    elif name == "connect":
        d["nettype"], d["upnp"] = m[6], m[7]
        d["cid"], d["peer"] = struct.unpack(">QQ", m[8:24])
        d["ext"], d["local"] = parse_addr(m[24:40]), parse_addr(m[40:56])
    elif name == "publication":
        d["kind"] = m[6]
        if m[6] == 1 and len(m) == 57:
            d["digest"] = m[7:23].hex()
            d["ext"], d["local"] = parse_addr(m[23:39]), parse_addr(m[39:55])
            d["upnp"] = m[55]
        elif m[6] == 2 and len(m) == 11:
            d["pub"], d["update"] = m[7], m[10]
        else:
            d["msg"] = "undecodable"
    elif name == "relay":
        if len(m) < 24:
            d["msg"] = "undecodable"
        else:
            d["streamer"], d["channel"] = m[6], m[7]
            d["cid"], d["peer"] = struct.unpack(">QQ", m[8:24])
            d["data"] = m[24:].hex()
    return d


STATE_FILE = "p2p_state.json"
CID_MIN = 7000001


def load_state(state_dir):
    """(next CID, {cid: info bytes}) from the state folder; ValueError when
    the file exists but is not a state this service wrote."""
    path = os.path.join(state_dir, STATE_FILE)
    if not os.path.exists(path):
        return CID_MIN, {}
    with open(path) as f:
        st = json.load(f)
    if not isinstance(st, dict) or not isinstance(st.get("devices"), dict):
        raise ValueError("not a registration state object")
    nxt = st.get("next_cid")
    if not isinstance(nxt, int) or nxt < CID_MIN or nxt >= 2 ** 63:
        raise ValueError("bad next_cid")
    devices = {}
    for cid, info in st["devices"].items():
        if not cid.isdigit() or not isinstance(info, str) or not 0 < len(info) <= 64:
            raise ValueError("bad device entry")
        devices[int(cid)] = info.encode()
    return max(nxt, max(devices, default=0) + 1), devices


def save_state(state_dir, next_cid, reginfo):
    path = os.path.join(state_dir, STATE_FILE)
    tmp = path + ".tmp"
    text = json.dumps({"next_cid": next_cid, "devices": {str(c): i.decode() for c, i in reginfo.items()}})
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


class Server:
    def __init__(self, log_path):
        self.lock = threading.Lock()
        self.log = open(log_path, "a", buffering=1) if log_path else None
        self.links = []          # open Link objects, newest last
        self.next_cid = 7000001
        self.reginfo = {}        # cid -> 12 bytes handed out
        self.pubs = {}           # cid -> {"addr": bytes, "state": bytes}
        self.silent = False
        self.relay_port = 0      # the tunnel relay, for withheld addresses
        self.withhold = False
        self.next_conn_id = 1
        self.subs = []           # (link, peer CID) of each subscription
        self.state_dir = None    # where registrations are kept, if anywhere

    def record(self, d):
        if self.log:
            with self.lock:
                self.log.write(json.dumps(d) + "\n")

    def link_for(self, cid):
        with self.lock:
            for l in reversed(self.links):
                if cid is None or l.cid == cid:
                    return l
            return self.links[-1] if self.links else None


class Link:
    def __init__(self, srv, sock):
        self.srv, self.sock, self.cid = srv, sock, 0
        self.wlock = threading.Lock()

    def send(self, data, what=None):
        with self.wlock:
            try:
                self.sock.sendall(data)
            except OSError:
                return False
        if what:
            self.srv.record({"dir": "out", "msg": what, "len": len(data), "to": self.cid})
        return True

    def run(self):
        buf = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                break
            if not data:
                break
            buf += data
            msgs, buf = decode(buf)
            for d in msgs:
                d["dir"] = "in"
                d["from"] = self.cid
                self.srv.record(d)
                if not self.srv.silent:
                    self.handle(d, bytes.fromhex(d.get("hex", "")) if d["msg"] == "undecodable" else None)
        with self.srv.lock:
            if self in self.srv.links:
                self.srv.links.remove(self)
        self.sock.close()

    def handle(self, d, _raw):
        s = self.srv
        name = d["msg"]
        if name == "register":
            with s.lock:
                cid = s.next_cid
                s.next_cid += 1
                info = os.urandom(6).hex().encode()  # 12 printable bytes
                s.reginfo[cid] = info
                if s.state_dir:
                    save_state(s.state_dir, s.next_cid, s.reginfo)
            self.cid = cid
            self.send(msg(0x0011, bytes([0, 0]) + struct.pack(">Q", cid) + info), "register answer")
        elif name == "allocate":
            info = s.reginfo.get(d["cid"])
            ok = info is not None and hashlib.md5(info).hexdigest() == d["digest"]
            self.cid = d["cid"]
            self.send(msg(0x0012, bytes([0 if ok else 1])), "allocate answer")
        elif name == "heartbeat":
            self.send(msg(0x1100, b""), "heartbeat answer")
        elif name == "publication":
            raw = None
            if d["kind"] == 1:
                raw = bytes([1, 0]) + struct.pack(">Q", self.cid) + bytes(16) + addr_rec(
                    d["ext"]["ip"], d["ext"]["port"]) + addr_rec(d["local"]["ip"], d["local"]["port"]) + bytes(
                        [d["upnp"], 0])
                s.pubs.setdefault(self.cid, {})["addr"] = raw
            elif d["kind"] == 2:
                raw = bytes([2, 0]) + struct.pack(">Q", self.cid) + bytes([d["pub"], 0, 0, d["update"]])
                s.pubs.setdefault(self.cid, {})["state"] = raw
            self.send(msg(0x0016, bytes([0])), "publication answer")
        elif name == "subscribe":
            self.send(msg(0x0013, bytes([0, 0]) + struct.pack(">Q", d["peer"])), "subscribe answer")
            with s.lock:
                if (self, d["peer"]) not in s.subs:
                    s.subs.append((self, d["peer"]))
            for kind, raw in list(s.pubs.get(d["peer"], {}).items()):
                if not (s.withhold and kind == "addr"):
                    self.send(msg(0x0100, raw), "peer publication")
        elif name == "connect":
            self.send(msg(0x0015, bytes([0, 0]) + struct.pack(">Q", d["peer"])), "connect answer")
            if s.withhold:
                with s.lock:
                    conn_id = s.next_conn_id
                    s.next_conn_id += 1
                none = {"ip": "0.0.0.0", "port": 0}
                cmd = conn_cmd(d["cid"], d["peer"], conn_id, "127.0.0.1", s.relay_port, s.relay_port, none, none, 0)
            else:
                cmd = conn_cmd(d["cid"], d["peer"], 99, "127.0.0.1", 0, 0, d["ext"], d["local"], d["upnp"])
            self.send(cmd, "connect command")
            other = s.link_for(d["peer"])
            if other is not None and other.cid == d["peer"]:
                other.send(cmd, "connect command")
        elif name == "relay":
            other = s.link_for(d["peer"])
            if other is not None and other.cid == d["peer"]:
                m = bytes.fromhex(d["data"])
                other.send(msg(0x1000, bytes([d["streamer"], d["channel"]]) + struct.pack(
                    ">QQ", d["cid"], d["peer"]) + m), "relay")


def conn_cmd(client, streamer, conn_id, relay_ip, vport, sport, ext, local, upnp):
    body = bytes(10) + struct.pack(">QQQ", client, streamer, conn_id) + socket.inet_aton(relay_ip)
    body += struct.pack(">HH", vport, sport) + addr_rec(ext["ip"], ext["port"]) + addr_rec(
        local["ip"], local["port"]) + bytes([upnp])
    return msg(0x0111, body)


def control(srv, conn):
    f = conn.makefile("rw")
    for line in f:
        try:
            c = json.loads(line)
            ans = do_control(srv, c)
        except (ValueError, KeyError) as e:
            ans = {"ok": False, "error": str(e)}
        f.write(json.dumps(ans) + "\n")
        f.flush()
    conn.close()


def do_control(srv, c):
    cmd = c["cmd"]
    if cmd == "silence":
        srv.silent = bool(c["on"])
        return {"ok": True}
    if cmd == "withhold":
        srv.withhold = bool(c["on"])
        sent = 0
        if not srv.withhold:
            with srv.lock:
                subs = [(l, peer) for l, peer in srv.subs if l in srv.links]
            for l, peer in subs:
                raw = srv.pubs.get(peer, {}).get("addr")
                if raw is not None and l.send(msg(0x0100, raw), "peer publication"):
                    sent += 1
        return {"ok": True, "sent": sent}
    if cmd == "links":
        with srv.lock:
            return {"ok": True, "links": [l.cid for l in srv.links]}
    link = srv.link_for(c.get("cid", c.get("to")))
    if link is None:
        return {"ok": False, "error": "no link"}
    if cmd == "raw":
        return {"ok": link.send(bytes.fromhex(c["hex"]), "raw")}
    if cmd == "rawparts":
        for p in c["parts"]:
            link.send(bytes.fromhex(p), "raw part")
            time.sleep(c.get("gap_ms", 50) / 1000.0)
        return {"ok": True}
    if cmd == "close":
        link.sock.shutdown(socket.SHUT_RDWR)
        return {"ok": True}
    if cmd == "peerpub":
        if c["kind"] == 1:
            body = bytes([1, 0]) + struct.pack(">Q", c["cid"]) + bytes(16) + addr_rec(
                c.get("ext_ip", "0.0.0.0"), c.get("ext_port", 0)) + addr_rec(c["lan_ip"], c["lan_port"]) + bytes(
                    [c.get("upnp", 0), 0])
        else:
            body = bytes([c["kind"], 0]) + struct.pack(">Q", c["cid"]) + bytes(
                [c.get("pub", 0), 0, c.get("presence", 0), c.get("update", 0)])
        return {"ok": link.send(msg(0x0100, body), "peer publication")}
    if cmd == "conncmd":
        cmdb = conn_cmd(c["client"], c["streamer"], c.get("conn_id", 1), c.get("relay_ip", "127.0.0.1"),
                        c.get("relay_vport", 0), c.get("relay_sport", 0),
                        {"ip": c.get("ext_ip", "0.0.0.0"), "port": c.get("ext_port", 0)},
                        {"ip": c["lan_ip"], "port": c["lan_port"]}, c.get("upnp", 0))
        return {"ok": link.send(cmdb, "connect command")}
    if cmd == "turn":
        body = bytes([0, c.get("channel", 0)]) + struct.pack(">QQ", c["from"], c["to"]) + bytes.fromhex(c["hex"])
        return {"ok": link.send(msg(0x1000, body), "relay")}
    return {"ok": False, "error": "unknown command"}


def serve(sock, target):
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        threading.Thread(target=target, args=(conn,), daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log")
    ap.add_argument("--key")
    ap.add_argument("--script")
    ap.add_argument("--decode")
    ap.add_argument("--port", type=int)
    ap.add_argument("--relay-port", type=int, default=0)
    ap.add_argument("--state-dir")
    ap.add_argument("--listen-port", type=int, default=0)
    a = ap.parse_args()
    if a.decode:
        decode_main(a.decode, a.port)
        return
    srv = Server(a.log)
    if a.state_dir:
        try:
            os.makedirs(a.state_dir, mode=0o700, exist_ok=True)
            srv.next_cid, srv.reginfo = load_state(a.state_dir)
        except (OSError, ValueError) as e:
            print("p2p_service: state in %s unusable: %s" % (a.state_dir, e), file=sys.stderr, flush=True)
            sys.exit(2)
        srv.state_dir = a.state_dir
    if a.script:
        with open(a.script) as f:
            for cid, cpass in json.load(f).get("p2p_devices", {}).items():
                srv.reginfo[int(cid)] = cpass.encode()
    srv.relay_port = a.relay_port
    main_sock = socket.socket()
    main_sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    main_sock.bind(("127.0.0.1", a.listen_port))
    main_sock.listen(16)
    ctl = socket.socket()
    ctl.bind(("127.0.0.1", 0))
    ctl.listen(4)

    def on_link(conn):
        link = Link(srv, conn)
        with srv.lock:
            srv.links.append(link)
        link.run()

    threading.Thread(target=serve, args=(ctl, lambda c: control(srv, c)), daemon=True).start()
    print(json.dumps({"service": "p2p", "port": main_sock.getsockname()[1],
                      "control_port": ctl.getsockname()[1]}), flush=True)
    serve(main_sock, on_link)


if __name__ == "__main__":
    main()
