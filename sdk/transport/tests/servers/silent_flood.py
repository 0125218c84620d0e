#!/usr/bin/env python3
"""Silent connections to a device's listen port, on 127.0.0.1 only.

  silent_flood.py PORT COUNT

Keeps COUNT connections open that never send a byte; each one the device
closes is opened again at once. Prints {"ready": true} once COUNT are open
(or were tried), then {"reconnects": N} for every line read on standard
input, and ends when standard input closes.
"""
import json
import selectors
import socket
import sys


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    sel = selectors.DefaultSelector()
    reconnects = 0

    def open_one():
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        except OSError:  # out of descriptors here: fewer connections
            return False
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return False
        sel.register(s, selectors.EVENT_READ, "conn")
        return True

    for _ in range(count):
        open_one()
    sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
    print(json.dumps({"ready": True}), flush=True)
    while True:
        for key, _ in sel.select(timeout=0.05):
            if key.data == "stdin":
                line = sys.stdin.readline()
                if not line:
                    return
                print(json.dumps({"reconnects": reconnects}), flush=True)
                continue
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:  # dropped by the device: come back at once
                sel.unregister(s)
                s.close()
                reconnects += 1
                open_one()
        # Connections that failed to open are tried again.
        missing = count - (len(sel.get_map()) - 1)
        for _ in range(max(0, missing)):
            if not open_one():
                break


if __name__ == "__main__":
    main()
