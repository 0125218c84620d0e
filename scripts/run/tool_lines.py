"""A command-line tool driven one line at a time: commands on its standard
input, one JSON object a line on its standard output (tras_tool, cbmd_tool).
Lines that are not JSON are skipped; objects that do not answer what is
waited for are kept in order in `events`."""

import json
import os
import queue
import subprocess
import threading
import time


class ToolLines:
    @classmethod
    def tras_viewer(cls, tool, work, p2p_port, step_s):
        """tras_tool as an authorised viewer working in `work`, registered
        at the P2P service on this machine's port."""
        return cls([tool, "--role", "viewer", "--work", os.path.join(work, "work"), "--cache",
                    os.path.join(work, "cache"), "--authed", "1", "--comm-addr", "127.0.0.1:" + p2p_port], step_s)

    def __init__(self, argv, step_s):
        self.step_s = step_s
        self.events = []
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line.strip())
        self._lines.put(None)

    def take(self, until, timeout):
        """Events up to the first object for which until() holds (returned);
        None when the time runs out or the tool ends first."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self._lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            try:
                obj = json.loads(line)
            except ValueError:
                continue
            if until(obj):
                return obj
            self.events.append(obj)
        return None

    def cmd(self, text, timeout=None):
        """Sends one command; its answer ({"cmd": first word, ...}) or None."""
        word = text.split(" ")[0]
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.take(lambda o: o.get("cmd") == word, self.step_s if timeout is None else timeout)

    def poll(self, text, ok):
        """Sends the command again until its answer satisfies ok(), for one
        step at the most; that answer, or None."""
        end = time.monotonic() + self.step_s
        while time.monotonic() < end:
            ans = self.cmd(text)
            if ans is not None and ok(ans):
                return ans
            time.sleep(0.1)
        return None

    def end(self, last=None):
        """Sends the last command (if any), closes the input and waits; kills
        a tool that does not end."""
        try:
            if last is not None:
                self.proc.stdin.write(last + "\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=self.step_s)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
