#!/usr/bin/env python3
"""Test HTTP service for the SDK's HTTP client, on 127.0.0.1 only.

Deciphers request bodies with the SDK's 2-round Blowfish under the body key
it is given, logs every request as one JSON line (method, path, the head's
exact bytes in hex, the deciphered body) and answers from a script. Request targets in absolute
form ("http://host:port/path") are matched and logged by their path.

  http_service.py --key KEY [--port 0] [--script FILE] [--log FILE]
                  [--state-dir DIR]

The first line on standard output is {"service":"http","port":N,
"stall_port":M}: port M accepts nothing and its queue is full, so connects
to it hang. Request log lines go to --log (or standard output).

Script: {"routes": {"/path": BEHAVIOUR}, "default": BEHAVIOUR}; a route
matches the request path without its query. A route may hold a list of
behaviours instead: its requests take them in turn, the last one repeating.
BEHAVIOUR keys (all optional):
  status      answer status (200)
  body        text, or a JSON value sent as compact JSON; "{port}" in it
              becomes this service's port, "{p2p_port}" the P2P server's
              (--p2p-port)
  echo        true: the body is the request's deciphered body
  encipher    encipher the body (default: true for POST, false for GET)
  framing     "length" (default), "chunked" or "close"
  pieces      list of byte counts to write the body in, with short pauses,
              or "random" for random ones
  delay       seconds to wait before answering
  cut         true: send the head and half the body, then close
  silent      true: read the request, never answer (the connection stays)
  raw         text sent as is instead of an answer, then close
  known_devices  true: a device query answered from the P2P server's
              registrations (DIR/p2p_state.json of --state-dir): the
              request's "cid" with its registration information as
              "cpassword" (code 1000), code 2205 for a CID it does not know
Without a script every request gets {"code":1000} (enciphered for POST).

Cloud API: a POST whose path ends in one of the cloud operations, under any
base path, gets a cloud reply (enciphered) unless its route gives "body",
"echo" or "raw" (so a route may add "delay", "silent" or "status"):
  .../upload/v3/updateHash, .../upload/v3/fileinfo, .../upload/v3/eventinfo,
  .../update/v3/eventinfo, .../delete/v3/event    {"status":0}
  .../upload/v3/uri      {"status":0,"expire":E,"store_type":S,"urls":[{"fid","uri"} x num]}
  .../upload/v3/eventid  {"status":0,"store_type":S,"eid_list":[{"eid","expire","uri"} x num]}
  .../query/v3/eventlist  one page of the requested day's events from the
                         script's "cloud"."events" {"YYYYMMDD": [event, ...]}
                         and the uploaded events (below): those with "from"
                         <= "create_time" <= "to", newest first, at most the
                         request's "page_size"
  .../query/v3/pictureurl {"status":0,"picture_list":[{"pic":{"Host","name","headers"}}]}
                         naming "/icon/EID.jpg" on the storage server
  .../query/v3/eventdetails  the script's "cloud"."details"[EID] when given
                         (a whole reply), else the uploaded event's files
                         (below), else {"status":0,"eid_status":1,
                         "file_list":[one file "fid_EID_0", name "/data/EID_0.bin"]}
  .../query/v3/fileurl   {"status":0,"url_list":[{"url":{"Host","name","headers"}}]}
                         for the first "fid": an uploaded slice's own name,
                         else "/data/FID"
Uploaded events: the deciphered posts of a device are kept, so a viewer
finds what the device stored. An event is known from its event information
(upload: "create_time", "type", "extension_uri"; update: "status" 1, "size",
"time_lapse") and from the file informations whose "event_list" names it;
each such slice becomes one "file_list" entry: the list entry's "index",
"start_position" and "end_position", the file information's "fid",
"store_type" and "extension", and a "url" naming the file information's
"name" (the path the slice body was stored under on the storage server).
Entries go in "index" order; "eid_status" is 1 once the update came and
the files cover its "size" (whole slices of "filesize"), else 0. A deleted
eid (.../delete/v3/event) is answered {"status":102} and left out of lists.
The storage server of these replies is the upload server: "Host" is
"cloud"."storage_host" ("localhost", the name on its certificate; it
listens on 127.0.0.1, port --upload-port, given also as "port" beside
"Host"); "headers" are lines ending in CRLF ("X-Token: tokNAME").
URIs are "https://localhost:UPLOAD_PORT/cloud/NAME?token=tokNAME" (--upload-port).
A GET of .../query/<version>/event?eid=E&hash=H (a cloud event's description)
is answered from the script's "cloud"."event_des" {"E": description}: the
description with "status" 0 added unless it has one; {"status":102} for an
eid it does not list.
The script's "cloud" object sets "expire" (3600) and "store_type" (1).
"""
import argparse
import json
import random
import os
import socket
import socketserver
import sys
import threading
import urllib.parse
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "os", "tests"))
from bf_ref import Blowfish  # noqa: E402

ROUNDS = 2
IO_TIMEOUT_S = 30  # no connection is held longer than this
PIECE_PAUSE_S = 0.02


class State:
    port = 0
    events = {}  # uploaded events by eid: {"upload", "update", "deleted"}
    files = []   # uploaded file informations, in post order
    cipher = None
    script = {}
    log = sys.stdout
    lock = threading.Lock()
    silent = []
    turns = {}  # requests seen per route with a list of behaviours
    upload_port = 0
    p2p_port = 0
    next_id = 0
    state_dir = None


def log_line(obj):
    with State.lock:
        State.log.write(json.dumps(obj) + "\n")
        State.log.flush()


CLOUD_OK = ("/upload/v3/updateHash", "/upload/v3/fileinfo", "/upload/v3/eventinfo", "/update/v3/eventinfo",
            "/delete/v3/event")


def cloud_reply(path, plain):
    """The cloud API's reply text for that path, or None."""
    bare = path.split("?", 1)[0]
    cfg = State.script.get("cloud", {})
    expire, store = cfg.get("expire", 3600), cfg.get("store_type", 1)
    if bare.endswith(CLOUD_OK):
        note_upload(bare, plain)
        return {"status": 0}
    if bare.endswith("/query/v3/eventlist"):
        return event_list_reply(cfg, plain)
    if bare.endswith(("/query/v3/pictureurl", "/query/v3/eventdetails", "/query/v3/fileurl")):
        return storage_reply(bare, cfg, plain)
    if not (bare.endswith("/upload/v3/uri") or bare.endswith("/upload/v3/eventid")):
        return None
    try:
        num = int(json.loads(plain.decode("latin-1")).get("num", 1))
    except (ValueError, AttributeError):
        num = 1
    items = []
    for _ in range(max(0, min(num, 16))):
        with State.lock:
            State.next_id += 1
            n = State.next_id
        uri = "https://localhost:%d/cloud/f%d.mp4?token=tok%d" % (State.upload_port, n, n)
        if bare.endswith("/uri"):
            items.append({"fid": "fid%d" % n, "uri": uri})
        else:
            items.append({"eid": "eid%d" % n, "expire": expire, "uri": uri.replace(".mp4", ".jpg")})
    if bare.endswith("/uri"):
        return {"status": 0, "expire": expire, "store_type": store, "urls": items}
    return {"status": 0, "store_type": store, "eid_list": items}


def note_upload(bare, plain):
    """Keeps what a device posted about the events and slices it stored."""
    try:
        req = json.loads(plain.decode("latin-1"))
    except ValueError:
        return
    if not isinstance(req, dict):
        return
    with State.lock:
        if bare.endswith("/upload/v3/fileinfo"):
            if isinstance(req.get("event_list"), list):
                State.files.append(req)
        elif bare.endswith("/v3/eventinfo") and isinstance(req.get("eid"), str):
            ev = State.events.setdefault(req["eid"], {})
            ev["update" if bare.endswith("/update/v3/eventinfo") else "upload"] = req
        elif bare.endswith("/delete/v3/event") and isinstance(req.get("event_list"), list):
            for item in req["event_list"]:
                if isinstance(item, dict) and isinstance(item.get("eid"), str):
                    State.events.setdefault(item["eid"], {})["deleted"] = True


def uploaded_files(eid):
    """(event-list entry, file information) of each stored slice of the eid."""
    out = []
    with State.lock:
        for info in State.files:
            for item in info["event_list"]:
                if isinstance(item, dict) and item.get("eid") == eid:
                    out.append((item, info))
    return sorted(out, key=lambda p: number(p[0].get("index")))


def number(v):
    return v if isinstance(v, int) else 0


def uploaded_details(cfg, eid):
    """The event details of an uploaded event, or None for an unknown eid."""
    with State.lock:
        ev = dict(State.events.get(eid, {}))
    files = uploaded_files(eid)
    if not ev and not files:
        return None
    if ev.get("deleted"):
        return {"status": 102}
    file_list = []
    for item, info in files:
        fid = str(info.get("fid", ""))
        file_list.append({"index": item.get("index"), "store_type": info.get("store_type"),
                          "start_position": item.get("start_position"), "end_position": item.get("end_position"),
                          "fid": fid, "extension": info.get("extension"),
                          "url": storage_url(cfg, str(info.get("name", "")), "tok" + fid)})
    upd = ev.get("update", {})
    stored = sum(number(info.get("filesize")) for _, info in files)
    done = upd.get("status") == 1 and stored >= number(upd.get("size"))
    return {"status": 0, "eid_status": 1 if done else 0, "file_list": file_list}


def uploaded_list(day):
    """The uploaded events of a day as event-list entries."""
    cfg = State.script.get("cloud", {})
    with State.lock:
        events = {k: dict(v) for k, v in State.events.items()}
    out = []
    for eid, ev in events.items():
        up = ev.get("upload")
        if ev.get("deleted") or not up or not str(up.get("create_time", "")).startswith(day):
            continue
        upd = ev.get("update", {})
        out.append({"eid": eid, "create_time": up["create_time"], "version": "v3", "type": up.get("type", 0),
                    "status": upd.get("status", 0), "extension": up.get("extension", {}),
                    "size": upd.get("size", 0), "time_lapse": upd.get("time_lapse", 0),
                    "pic": storage_url(cfg, str(up.get("extension_uri", "")), "tok" + eid)})
    return out


def event_list_reply(cfg, plain):
    """One page of a day's scripted and uploaded events between the request's bounds."""
    try:
        req = json.loads(plain.decode("latin-1"))
        lo, hi = str(req.get("from", "")), str(req.get("to", ""))
        size = int(req.get("pager", {}).get("page_size", 10))
    except (ValueError, AttributeError):
        return {"status": 1}
    day = cfg.get("events", {}).get(lo[:8], []) + uploaded_list(lo[:8])
    sel = sorted((e for e in day if lo <= str(e.get("create_time", "")) <= hi),
                 key=lambda e: str(e.get("create_time", "")), reverse=True)
    return {"status": 0, "pager": {"page_no": 1, "page_size": size, "total_rows": len(sel)},
            "resultList": sel[:max(0, size)]}


def event_des_reply(path):
    """The scripted description of an event query's eid, or None."""
    bare, _, query = path.partition("?")
    parts = bare.split("/")
    if len(parts) < 4 or parts[-1] != "event" or parts[-3] != "query":
        return None
    eid = urllib.parse.parse_qs(query).get("eid", [""])[0]
    des = State.script.get("cloud", {}).get("event_des", {}).get(eid)
    if not isinstance(des, dict):
        return {"status": 102}
    return dict({"status": 0}, **des)


def storage_url(cfg, name, token):
    return {"Host": cfg.get("storage_host", "localhost"), "port": State.upload_port, "name": name,
            "headers": "X-Token: %s\r\n" % token}


def storage_reply(bare, cfg, plain):
    """Replies of the picture, event-details and file-URL queries."""
    try:
        req = json.loads(plain.decode("latin-1"))
        if isinstance(req, list):
            req = req[0] if req else {}
        key = str(req.get("fid" if bare.endswith("/fileurl") else "eid", ""))
    except (ValueError, AttributeError):
        return {"status": 1}
    if bare.endswith("/pictureurl"):
        return {"status": 0, "picture_list": [{"pic": storage_url(cfg, "/icon/%s.jpg" % key, "tok" + key)}]}
    if bare.endswith("/fileurl"):
        with State.lock:
            names = [str(f.get("name", "")) for f in State.files if f.get("fid") == key]
        name = names[-1] if names else "/data/%s" % key
        return {"status": 0, "url_list": [{"url": storage_url(cfg, name, "tok" + key)}]}
    details = cfg.get("details", {})
    if key in details:
        return details[key]
    uploaded = uploaded_details(cfg, key)
    if uploaded is not None:
        return uploaded
    ext = {"indexpos": 100, "indexsize": 20, "startstamp": 0, "starttime": 1600000000, "endstamp": 10000,
           "endtime": 1600000010, "video_type": 1, "video_width": 640, "video_height": 360, "audio_type": 2,
           "sample_rate": 8000, "channel": 1, "audio_depth": 16}
    fid = "fid_%s_0" % key
    return {"status": 0, "eid_status": 1, "file_list": [
        {"index": 0, "store_type": 1, "start_position": 0, "end_position": 120, "fid": fid, "extension": ext,
         "url": storage_url(cfg, "/data/%s_0.bin" % key, "tok" + fid)}]}


def known_device_reply(plain):
    """A device query's answer from the P2P server's registrations."""
    try:
        cid = str(json.loads(plain.decode("latin-1")).get("cid", ""))
    except (ValueError, AttributeError):
        cid = ""
    devices = {}
    if State.state_dir and cid.isdigit():
        try:
            with open(os.path.join(State.state_dir, "p2p_state.json")) as f:
                devices = json.load(f).get("devices", {})
        except (OSError, ValueError, AttributeError):
            devices = {}
    info = devices.get(cid) if isinstance(devices, dict) else None
    if not isinstance(info, str):
        return {"code": 2205}
    return {"code": 1000, "data": {"init_status": 1, "os_type": 3, "region": 2, "cid": cid, "cpassword": info}}


def behaviour_for(path):
    routes = State.script.get("routes", {})
    bare = path.split("?", 1)[0]
    beh = routes.get(bare, State.script.get("default", {}))
    if isinstance(beh, list):
        with State.lock:
            n = State.turns.get(bare, 0)
            State.turns[bare] = n + 1
        beh = beh[min(n, len(beh) - 1)] if beh else {}
    return beh


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, None
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    head += b"\r\n\r\n"
    length = 0
    for line in head.split(b"\r\n")[1:]:
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1].strip())
    parts, have = [rest], len(rest)
    while have < length:  # collected and joined once: a large body stays linear
        chunk = conn.recv(65536)
        if not chunk:
            break
        parts.append(chunk)
        have += len(chunk)
    return head, b"".join(parts)[:length]


def build_body(beh, method, plain):
    if beh.get("echo"):
        text = plain
    elif "body" in beh:
        b = beh["body"]
        text = (b if isinstance(b, str) else json.dumps(b, separators=(",", ":")))
        text = text.replace("{port}", str(State.port)).replace("{p2p_port}", str(State.p2p_port)).encode()
    else:
        text = b'{"code":1000}'
    if beh.get("encipher", method == "POST"):
        text = State.cipher.encrypt(text)
    return text


def send_pieces(conn, data, pieces):
    if pieces == "random":
        pieces, left = [], len(data)
        while left > 0:
            n = random.randint(1, max(1, left))
            pieces.append(n)
            left -= n
    if not pieces:
        conn.sendall(data)
        return
    off = 0
    for n in pieces:
        conn.sendall(data[off:off + n])
        off += n
        time.sleep(PIECE_PAUSE_S)
    if off < len(data):
        conn.sendall(data[off:])


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(IO_TIMEOUT_S)
        try:
            head, body = read_request(conn)
        except OSError:
            return
        if head is None:
            return
        first = head.split(b"\r\n", 1)[0].decode("latin-1")
        method, target = first.split(" ")[0], first.split(" ")[1]
        path = target
        if path.startswith("http://"):  # absolute form: the path starts after the authority
            rest = path[len("http://"):]
            path = rest[rest.find("/"):] if "/" in rest else "/"
        plain = body
        if method == "POST" and body:
            try:
                plain = State.cipher.decrypt(body)
            except ValueError:
                plain = body
        log_line({"method": method, "path": path, "target": target, "head_hex": head.hex(), "body_len": len(body),
                  "body": plain.decode("latin-1")})
        beh = behaviour_for(path)
        if beh.get("known_devices"):
            beh = dict(beh, body=known_device_reply(plain))
        if method == "POST" and not any(k in beh for k in ("body", "echo", "raw")):
            cloud = cloud_reply(path, plain)
            if cloud is not None:
                beh = dict(beh, body=cloud)
                log_line({"cloud_reply": cloud, "path": path})
        if method == "GET" and not any(k in beh for k in ("body", "echo", "raw")):
            des = event_des_reply(path)
            if des is not None:
                beh = dict(beh, body=des)
        if beh.get("delay"):
            time.sleep(beh["delay"])
        if beh.get("silent"):
            State.silent.append(conn)  # kept open, never answered
            time.sleep(IO_TIMEOUT_S)
            return
        if "raw" in beh:
            conn.sendall(beh["raw"].encode())
            return
        status = beh.get("status", 200)
        data = build_body(beh, method, plain)
        framing = beh.get("framing", "length")
        head_out = "HTTP/1.1 %d X\r\nContent-Type: application/json\r\n" % status
        if framing == "chunked":
            head_out += "Transfer-Encoding: chunked\r\n\r\n"
            pieces = beh.get("pieces") or [len(data)]
            out, off = b"", 0
            for n in pieces:
                part = data[off:off + n]
                off += n
                if part:
                    out += b"%x\r\n" % len(part) + part + b"\r\n"
            if off < len(data):
                out += b"%x\r\n" % (len(data) - off) + data[off:] + b"\r\n"
            out += b"0\r\n\r\n"
            conn.sendall(head_out.encode())
            send_pieces(conn, out, [len(out)])
            return
        if framing == "close":
            head_out += "Connection: close\r\n\r\n"
        else:
            head_out += "Content-Length: %d\r\n\r\n" % len(data)
        if beh.get("cut"):
            conn.sendall(head_out.encode() + data[:len(data) // 2])
            return
        conn.sendall(head_out.encode())
        send_pieces(conn, data, beh.get("pieces"))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    request_queue_size = 512  # many clients connect at once
    allow_reuse_address = True


def stall_listener():
    """A port whose accept queue is full: connects to it hang."""
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.bind(("127.0.0.1", 0))
    lst.listen(0)
    fillers = []
    for _ in range(8):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(lst.getsockname())
        except BlockingIOError:
            pass
        fillers.append(s)
    time.sleep(0.2)
    return lst, fillers


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--key", required=True)
    ap.add_argument("--script")
    ap.add_argument("--log")
    ap.add_argument("--upload-port", type=int, default=443)
    ap.add_argument("--p2p-port", type=int, default=0)
    ap.add_argument("--state-dir")
    a = ap.parse_args()
    State.state_dir = a.state_dir
    State.upload_port = a.upload_port
    State.p2p_port = a.p2p_port
    State.cipher = Blowfish(a.key.encode(), ROUNDS)
    if a.script:
        with open(a.script) as f:
            State.script = json.load(f)
    if a.log:
        State.log = open(a.log, "a")
    srv = Server(("127.0.0.1", a.port), Handler)
    State.port = srv.server_address[1]
    stall, fillers = stall_listener()
    print(json.dumps({"service": "http", "port": srv.server_address[1], "stall_port": stall.getsockname()[1]}),
          flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
