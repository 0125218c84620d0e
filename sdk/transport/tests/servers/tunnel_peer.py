#!/usr/bin/env python3
"""Test peer for tunnel slots, on 127.0.0.1 only.

Speaks the slot and tunnel messages from their wire tables: a 4-byte head
(u16 type, u16 total length, big-endian) and a fixed body; tunnel data
(type 0x1000) end in "#". Driven by one JSON command per line on standard
input; answers one JSON line per command on standard output.

  tunnel_peer.py                 the peer, commands below
  tunnel_peer.py --relay         the relay: prints {"relay_port": N}, pairs
                                 two connections that send 0x0005 with the
                                 same connection id, answers 0x0105 to both,
                                 then pipes bytes between them
  tunnel_peer.py --decode FILE   decodes a pcap capture of loopback TCP into
                                 one JSON line per tunnel message

Commands ({"op": ..., ...}); every answer has "ok" (true or false):
  connect  port [rcvbuf]   connect to the device (or the relay); rcvbuf fixes
                           the socket's receive buffer (no growth by the
                           kernel), so that a peer that stops reading soon
                           holds up the device's writes; test (an object
                           of the test command's fields) is sent at once
  listen                   listen; answer {"port": N}
  accept   [timeout]       take one connection from the listen socket
  test     kind flag src dst [len]  send 0x0001 (len cuts or pads it)
  test_rsp status flag responder requester [value]  send 0x0101
  relay_match id           send 0x0005
  relay_test_rsp responder requester  send 0x0104
  used                     send 0x0002
  hb                       send a heartbeat 0x000F
  data     hex             send one tunnel data message carrying hex
  raw      hex [split gap_ms]  send bytes as they are, optionally cut at
                           the offsets in split with a pause between
  chan_create svc ch name [version name_hex version_hex count]
                           send channel create requests (87 bytes; name and
                           version NUL-padded, or raw 64/16-byte fields from
                           hex); count sends that many with channel ids ch,
                           ch + 1, ... (sent in the background)
  chan_rsp svc ch status [rsvc rch version short]  send a create response
                           (28 bytes, or only the 7-byte status form)
  chan_destroy svc ch flag send a destroy request (7 bytes)
  chan_fixed cls hex       send a fixed-class message (service and channel 0)
  chan_stream svc ch hex   send stream data for a channel
  chan_update state        send an update notice (10 bytes)
  ctrl     svc ch msg [seq status ids name des time dtime id text]
                           send a stream control message: msg names a row
                           of CTRL (its id and text, formatted with the
                           other fields), or id and text are given as is
  ctrl_read [count timeout destroy] read until count control messages (or
                           with destroy, a destroy request) came; answer
                           {"ctrl": [{"ch", "id", "text"}], "destroy":
                           [{"ch", "flag"}], "media": n}
  read     [count timeout] read messages; answer {"msgs": [...]} with
                           {"type", "len", "hex"} each
  drain    [timeout]       read raw bytes until quiet; {"hex": ...}
  media_start [kind out drop corrupt md5 pieces stamps log]  reassemble the
                           media packets that come from now on
                           (media_receiver.MediaReceiver): kind 1 or 2 heads,
                           files DIR/live.h264 and DIR/live.aac, packet
                           numbers to drop or corrupt, md5: each frame's MD5
                           in the summary, pieces: [type, payload, flags] of
                           every video packet, stamps: [MD5, monotonic ns] of
                           every video frame and the media bytes in the
                           summary, log: [timestamp, idr] of every whole
                           video frame (also those left out while waiting for
                           an IDR). Between media_reads the peer reads
                           nothing: its socket fills and the device's writes
                           block.
  media_read [seconds ends] read that long (or until that many end markers);
                           answer the receiver's summary and {"ctrl": [...]}
                           with the control messages that came meanwhile
  media_stop               close the files; answer the summary
  close                    orderly close
  vanish                   close with a reset
"""
import argparse
import json
import select
import socket
import struct
import sys
import threading
import time

from pcap_streams import tcp_payloads
from media_receiver import MediaReceiver

HOST = "127.0.0.1"


def head(t, n):
    return struct.pack(">HH", t, n)


def test_form(t, value, b6, b7, a, b, length=24):
    msg = head(t, length) + struct.pack(">HBBQQ", value, b6, b7, a, b)
    return msg[:length] if length <= 24 else msg + bytes(length - 24)


# Channel messages (the body of one tunnel data message): a 6-byte head of
# u16 class and type, u16 service id, u16 channel id, big-endian.
def chan_head(cls, svc, ch):
    return struct.pack(">HHH", cls, svc, ch)


# Stream control messages, the body of stream data (class 0x1000): "$",
# the protocol id, the text length (u16, big-endian) and the text. Texts as
# the protocol's message table gives them; {ids} is "cameraid=%d&streamid=%d&"
# and "micid=%d&" as wanted, {des} the description lines.
CTRL = {
    "live_req": (201, "QOX_GET_AV_DESCRIBR QUELMO1.0\r\nurl:QUELMO://livestream&{ids}\r\nseq:{seq}\r\n\r\n"),
    "file_req": (201, "QOX_GET_AV_DESCRIBR QUELMO1.0\r\nurl:QUELMO://record&filename={name}&\r\nseq:{seq}\r\n\r\n"),
    "av_rsp": (202, "QOX_RET_AV_DESCRIBE {status} QUELMO1.0\r\nseq:{seq}\r\n{ids}{des}\r\n"),
    "push_req": (203, "QOX_PUSH_AV_DESCRIBE QUELMO1.0\r\nurl:livestream&{ids}\r\nseq:{seq}\r\n{des}\r\n"),
    "push_rsp": (204, "QOX_RET_PUSH_DESCRIBE {status} QUELMO1.0\r\nseq:{seq}\r\n\r\n"),
    "pause_req": (205, "QOX_PAUSE QUELMO1.0\r\nseq:{seq}\r\n\r\n"),
    "pause_rsp": (206, "QOX_RET_PAUSE 200 QUELMO1.0\r\nseq:{seq}\r\n\r\n"),
    "restart_req": (207, "QOX_RE_START QUELMO1.0\r\nseq:{seq}\r\n\r\n"),
    "restart_rsp": (208, "QOX_RET_RE_START 200 QUELMO1.0\r\nseq:{seq}\r\n\r\n"),
    "getparam_req": (209, "QOX_GET_PARAM QUELMO1.0\r\nseq:{seq}\r\n\r\n"),
    "getparam_rsp": (210, "QOX_RET_GET_PARAM 200 QUELMO1.0\r\nseq:{seq}\r\n\r\n"),
    "close_req": (211, "QOX_GET_PARAM QUELMO1.0\r\ntear_down_flag:3\r\nseq:{seq}\r\n\r\n"),
    "teardown_req": (211, "QOX_TEAR_DOWN QUELMO1.0\r\nseq:{seq}\r\n\r\n"),
    "seek_req": (213, "QOX_SET_PARAM QUELMO1.0\r\nplay_time:{time}\r\nplay_dtime:{dtime}\r\nseq:{seq}\r\n\r\n"),
    "seek_rsp": (214, "QOX_RET_SET_PARAM {status} QUELMO1.0\r\nseq:{seq}\r\n\r\n"),
    "close_old": (215, "QOX_CLOSE QUELMO1.0\r\nclose_flag:0\r\nseq:{seq}\r\n\r\n"),
    "setsrc_req": (217, "QOX_SETSRC QUELMO1.0\r\n{des}seq:{seq}\r\n\r\n"),
    "setsrc_rsp": (218, "QOX_RET_SETSRC {status} QUELMO1.0\r\nseq:{seq}\r\n\r\n"),
    "iframe_req": (221, "QOX_IFRAME QUELMO1.0\r\nseq:{seq}\r\n\r\n"),
}


def ctrl_body(c):
    if "text" in c:
        pid, text = c["id"], c["text"]
    else:
        pid, form = CTRL[c["msg"]]
        args = {"seq": 0, "status": 200, "ids": "", "name": "", "des": "", "time": 0, "dtime": 0}
        args.update({k: v for k, v in c.items() if k in args})
        text = form.format(**args)
    raw = text.encode("latin-1")
    return b"$" + bytes([pid]) + struct.pack(">H", len(raw) & 0xFFFF) + raw


def field(text, hexed, size):
    """A NUL-padded text field, or raw bytes given as hex (cut or padded)."""
    raw = bytes.fromhex(hexed) if hexed is not None else text.encode()
    return (raw + bytes(size))[:size]


def split_msgs(buf):
    """Whole messages at the front of buf and the rest (one pass, no copy of
    the rest per message: a batch of thousands stays linear)."""
    out = []
    off = 0
    while len(buf) - off >= 4:
        t, n = struct.unpack_from(">HH", buf, off)
        if n < 4 or len(buf) - off < n:
            break
        out.append({"type": t, "len": n, "hex": buf[off:off + n].hex()})
        off += n
    return out, buf[off:]


class Peer:
    def __init__(self):
        self.sock = None
        self.lsock = None
        self.pending = b""
        self.media = None
        self.media_pieces = False

    def send(self, data):
        self.sock.sendall(data)

    @staticmethod
    def tunnel(body):
        return head(0x1000, len(body) + 5) + body + b"#"

    def recv_some(self, deadline):
        r, _, _ = select.select([self.sock], [], [], max(0.0, deadline - time.time()))
        if not r:
            return False
        chunk = self.sock.recv(65536)
        self.pending += chunk
        return bool(chunk)

    def ctrl_read(self, want, timeout, until_destroy):
        """Control messages, destroy requests and a count of media packets."""
        deadline = time.time() + timeout
        out = {"ctrl": [], "destroy": [], "media": 0}
        while True:
            msgs, self.pending = split_msgs(self.pending)
            for m in msgs:
                raw = bytes.fromhex(m["hex"])
                body = raw[4:-1] if m["type"] == 0x1000 else b""
                if len(body) < 6:
                    continue
                cls, _, ch = struct.unpack(">HHH", body[:6])
                if cls == 0x0002 and len(body) >= 7:
                    out["destroy"].append({"ch": ch, "flag": body[6]})
                elif cls == 0x1000 and len(body) >= 10 and body[6] == 0x24:
                    if body[7] >= 200:
                        out["ctrl"].append({"ch": ch, "id": body[7], "text": body[10:].decode("latin-1")})
                    else:
                        out["media"] += 1
            if until_destroy and out["destroy"]:
                return out
            if (not until_destroy and len(out["ctrl"]) >= want) or time.time() >= deadline or not self.recv_some(deadline):
                return out

    def media_read(self, seconds, ends):
        """Feeds media messages to the receiver; control messages are kept."""
        deadline = time.time() + seconds
        ctrl = []
        while True:
            msgs, self.pending = split_msgs(self.pending)
            for m in msgs:
                raw = bytes.fromhex(m["hex"])
                if m["type"] != 0x1000 or len(raw) < 12 or raw[10] != 0x24:
                    continue
                if raw[11] >= 200:
                    ch = struct.unpack(">H", raw[8:10])[0]
                    ctrl.append({"ch": ch, "id": raw[11], "text": raw[14:-1].decode("latin-1")})
                else:
                    self.media.feed(raw)
            if ends and len(self.media.ends) >= ends:
                break
            if time.time() >= deadline or not self.recv_some(deadline):
                break
        out = self.media.summary()
        out["ctrl"] = ctrl
        if self.media_pieces:
            out["pieces"] = [list(p) for p in self.media.pieces if p[0] == 0]
        return out

    def run(self, c):
        op = c["op"]
        if op == "connect":
            self.sock = socket.socket()
            if c.get("rcvbuf"):  # before connecting, so the window is scaled to it
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, c["rcvbuf"])
            self.sock.settimeout(5)
            self.sock.connect((HOST, c["port"]))
            self.sock.settimeout(None)
            if "test" in c:  # sent at once, as a real peer sends its slot test
                self.run(dict(c["test"], op="test"))
        elif op == "listen":
            self.lsock = socket.socket()
            self.lsock.bind((HOST, 0))
            self.lsock.listen(4)
            return {"port": self.lsock.getsockname()[1]}
        elif op == "accept":
            self.lsock.settimeout(c.get("timeout", 5))
            self.sock, _ = self.lsock.accept()
            self.sock.settimeout(None)
        elif op == "test":
            self.send(test_form(0x0001, c.get("magic", 0x5868), c["kind"], c["flag"], c["src"], c["dst"],
                                c.get("len", 24)))
        elif op == "test_rsp":
            self.send(test_form(0x0101, c.get("value", 0x0903), c["status"], c["flag"], c["responder"],
                                c["requester"]))
        elif op == "relay_match":
            self.send(head(0x0005, 16) + struct.pack(">HHQ", 0xAC1B, 0, c["id"]))
        elif op == "relay_test_rsp":
            self.send(test_form(0x0104, 0x0903, 1, 0, c["responder"], c["requester"]))
        elif op == "used":
            self.send(head(0x0002, 8) + b"\x68\x58\x00\x00")
        elif op == "hb":
            self.send(head(0x000F, 4))
        elif op == "data":
            self.send(self.tunnel(bytes.fromhex(c["hex"])))
        elif op == "raw":
            data = bytes.fromhex(c["hex"])
            cuts = [0] + list(c.get("split", [])) + [len(data)]
            for i in range(len(cuts) - 1):
                self.send(data[cuts[i]:cuts[i + 1]])
                if i < len(cuts) - 2:
                    time.sleep(c.get("gap_ms", 50) / 1000.0)
        elif op == "chan_create":
            body = field(c.get("name", ""), c.get("name_hex"), 64) + field(c.get("version", "3.0.0"),
                                                                         c.get("version_hex"), 16) + b"\x00"
            # joined once: appending to bytes copies the whole batch per message
            out = b"".join(self.tunnel(chan_head(0x0001, c["svc"], (c["ch"] + i) & 0xFFFF) + body)
                           for i in range(c.get("count", 1)))
            if c.get("count", 1) > 1:  # more than the socket holds: sent while the device reads
                threading.Thread(target=self.send, args=(out,), daemon=True).start()
            else:
                self.send(out)
        elif op == "chan_rsp":
            m = chan_head(0x0101, c["svc"], c["ch"]) + bytes([c["status"]])
            if not c.get("short"):
                m += bytes([64 if c["status"] == 0 else 0]) + struct.pack(">HH", c.get("rsvc", 0), c.get("rch", 0))
                m += field(c.get("version", "3.0.0"), None, 16)
            self.send(self.tunnel(m))
        elif op == "chan_destroy":
            self.send(self.tunnel(chan_head(0x0002, c["svc"], c["ch"]) + bytes([c["flag"]])))
        elif op == "chan_fixed":
            self.send(self.tunnel(chan_head(c["cls"], 0, 0) + bytes.fromhex(c["hex"])))
        elif op == "chan_stream":
            self.send(self.tunnel(chan_head(0x1000, c["svc"], c["ch"]) + bytes.fromhex(c["hex"])))
        elif op == "chan_update":
            self.send(self.tunnel(chan_head(0x0200, 0, 0) + bytes([c["state"], 0, 0, 0])))
        elif op == "ctrl":
            self.send(self.tunnel(chan_head(0x1000, c["svc"], c["ch"]) + ctrl_body(c)))
        elif op == "ctrl_read":
            return self.ctrl_read(c.get("count", 1), c.get("timeout", 3), c.get("destroy", False))
        elif op == "read":
            want, deadline = c.get("count", 1), time.time() + c.get("timeout", 3)
            msgs = []
            while len(msgs) < want and time.time() < deadline:
                got, self.pending = split_msgs(self.pending)
                msgs += got
                if len(msgs) >= want:
                    break
                r, _, _ = select.select([self.sock], [], [], max(0.0, deadline - time.time()))
                if not r:
                    break
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.pending += chunk
            got, self.pending = split_msgs(self.pending)
            return {"msgs": msgs + got}
        elif op == "drain":
            parts, quiet = [self.pending], c.get("timeout", 1)
            self.pending = b""
            while True:
                r, _, _ = select.select([self.sock], [], [], quiet)
                if not r:
                    break
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    break
                parts.append(chunk)
            return {"hex": b"".join(parts).hex()}
        elif op == "media_start":
            self.media_pieces = c.get("pieces", False)
            self.media = MediaReceiver(kind=c.get("kind", 2), out_dir=c.get("out"), drop=c.get("drop", ()),
                                       corrupt=c.get("corrupt", ()), md5=c.get("md5", False),
                                       stamps=c.get("stamps", False), log=c.get("log", False))
        elif op == "media_read":
            return self.media_read(c.get("seconds", 1), c.get("ends", 0))
        elif op == "media_stop":
            self.media.close()
            return self.media.summary()
        elif op == "close":
            self.sock.close()
        elif op == "vanish":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.close()
        else:
            return {"ok": False, "error": "unknown op"}
        return {}


def peer_main():
    p = Peer()
    for line in sys.stdin:
        try:
            ans = p.run(json.loads(line))
            ans.setdefault("ok", True)
        except Exception as e:  # the test reads the error and fails
            ans = {"ok": False, "error": str(e)}
        print(json.dumps(ans), flush=True)


def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay_main():
    ls = socket.socket()
    ls.bind((HOST, 0))
    ls.listen(16)
    print(json.dumps({"relay_port": ls.getsockname()[1]}), flush=True)
    waiting = {}
    lock = threading.Lock()

    def serve(s):
        buf = b""
        s.settimeout(10)
        try:
            while len(buf) < 16:
                d = s.recv(16 - len(buf))
                if not d:
                    return
                buf += d
        except OSError:
            return
        t, n, magic, _, cid = struct.unpack(">HHHHQ", buf)
        if t != 0x0005 or n != 16 or magic != 0xAC1B:
            s.close()
            return
        s.settimeout(None)
        with lock:
            other = waiting.pop(cid, None)
            if other is None:
                waiting[cid] = s
                return
        answer = head(0x0105, 16) + bytes(4) + struct.pack(">Q", cid)
        for x in (other, s):
            x.sendall(answer)
        threading.Thread(target=pipe, args=(other, s), daemon=True).start()
        threading.Thread(target=pipe, args=(s, other), daemon=True).start()

    def accept_loop():
        while True:
            s, _ = ls.accept()
            threading.Thread(target=serve, args=(s,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    for _ in sys.stdin:
        pass


def decode_main(path):
    """Tunnel messages of each TCP direction in a pcap of loopback traffic."""
    bufs = {}
    for sport, dport, payload in tcp_payloads(path):
        key = (sport, dport)
        msgs, bufs[key] = split_msgs(bufs.get(key, b"") + payload)
        for m in msgs:
            m["from"], m["to"] = sport, dport
            print(json.dumps(m), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay", action="store_true")
    ap.add_argument("--decode")
    a = ap.parse_args()
    if a.relay:
        relay_main()
    elif a.decode:
        decode_main(a.decode)
    else:
        peer_main()


if __name__ == "__main__":
    main()
