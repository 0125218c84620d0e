#!/usr/bin/env python3
"""Starts every test service of this folder on loopback.

  run_local_services.py --key KEY [--script FILE] [--log-dir DIR] [--upload-dir DIR]
                        [--state-dir DIR] [--http-port N] [--p2p-port N]
                        [--upload-serve DIR] [--upload-name NAME] [--upload-script FILE]

Prints one JSON line per service ({"service": NAME, "port": N, ...}) once
all are up (the tunnel relay as {"relay_port": N}, which the P2P server
orders relays to; with --upload-dir also the
TLS upload server, its test CA made in DIR/ca, as {"upload_port": N, "ca": PATH}),
then {"ready": true}; stops them at end of input or on SIGTERM
or SIGINT. Each service logs its requests to DIR/NAME.jsonl. With
--state-dir the P2P server keeps its registrations in that folder (and the
HTTP service answers device queries from them), so a later run knows the
devices of an earlier one; the --upload-* options go to the TLS upload
server as --serve, --name and --script; --http-port and --p2p-port ask for the ports of
an earlier run (0: any), so that a device keeps reaching the addresses it
stored. A service that fails to start ends the run with
exit status 2, the ones already started stopped.
"""
import argparse
import json
import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The P2P server first, so that the HTTP service can name its port in its
# answers ("{p2p_port}" in a script).
SERVICES = [("p2p", "p2p_service.py"), ("http", "http_service.py")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--key", required=True)
    ap.add_argument("--script")
    ap.add_argument("--log-dir")
    ap.add_argument("--upload-dir")
    ap.add_argument("--state-dir")
    ap.add_argument("--http-port", type=int, default=0)
    ap.add_argument("--p2p-port", type=int, default=0)
    ap.add_argument("--upload-serve")
    ap.add_argument("--upload-name")
    ap.add_argument("--upload-script")
    a = ap.parse_args()
    procs = []

    def stop(*_, status=0):
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        sys.exit(status)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    upload_port = None
    if a.upload_dir:  # first, so the HTTP service can name its port in its URIs
        up = subprocess.Popen([sys.executable, os.path.join(HERE, "tls_upload_service.py"),
                               "--ca-dir", os.path.join(a.upload_dir, "ca"),
                               "--store", os.path.join(a.upload_dir, "store"),
                               "--log", os.path.join(a.upload_dir, "upload.jsonl")] +
                              (["--serve", a.upload_serve] if a.upload_serve else []) +
                              (["--name", a.upload_name] if a.upload_name else []) +
                              (["--script", a.upload_script] if a.upload_script else []),
                              stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
        procs.append(up)
        line = up.stdout.readline()
        if not line:
            stop(status=2)
        info = json.loads(line)
        upload_port = info["port"]
        print(json.dumps({"upload_port": info["port"], "ca": info["ca"]}), flush=True)
    # The tunnel relay: pairs connections by connection id ({"relay_port": N});
    # first, so that the P2P server can order relays to it.
    relay = subprocess.Popen([sys.executable, os.path.join(HERE, "tunnel_peer.py"), "--relay"],
                             stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
    procs.append(relay)
    line = relay.stdout.readline()
    if not line:
        stop(status=2)
    print(line.strip(), flush=True)
    relay_port = json.loads(line)["relay_port"]
    p2p_port = None
    for name, prog in SERVICES:
        cmd = [sys.executable, os.path.join(HERE, prog), "--key", a.key]
        if a.script:
            cmd += ["--script", a.script]
        if name == "p2p":
            cmd += ["--relay-port", str(relay_port)]
            if a.p2p_port:
                cmd += ["--listen-port", str(a.p2p_port)]
        if name == "http" and a.http_port:
            cmd += ["--port", str(a.http_port)]
        if name == "http" and upload_port:
            cmd += ["--upload-port", str(upload_port)]
        if name == "http" and p2p_port:
            cmd += ["--p2p-port", str(p2p_port)]
        if a.log_dir:
            cmd += ["--log", os.path.join(a.log_dir, name + ".jsonl")]
        if a.state_dir:
            cmd += ["--state-dir", a.state_dir]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        procs.append(p)
        line = p.stdout.readline()
        if not line:
            stop(status=2)
        print(line.strip(), flush=True)
        if name == "p2p":
            p2p_port = json.loads(line)["port"]
    print(json.dumps({"ready": True}), flush=True)
    for _ in sys.stdin:
        pass
    stop()


if __name__ == "__main__":
    main()
