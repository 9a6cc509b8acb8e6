#!/usr/bin/env python3
"""Walks the station's front panel through its terminal server, as a terminal user would.

    python3 terminalwalk.py --port PORT --steps STEPS.json

Connects a plain TCP socket to the terminal server (no telnet: its option bytes would read as
keys), chooses VT100 and starts the session, then runs the steps in order. A step is
    {"keys": ["SET", "DOWN", "text:secret", "wait:500"], "line1": "Station *", "line2": null,
     "timeout": 30}
Keys are sent, then the screen is rendered with pyte until the front panel's two display lines
match the patterns (fnmatch: '*' any run, '?' one character; null does not look), within the
step's timeout in seconds (10 by default). On a step that does not match, the whole screen is
printed and the exit status is 1. Exit status 0 when every step matched.

A step may also ask for
    "repeat": "DOWN", "limit": 80   the key pressed again until the lines match (at most limit)
    "screen": "Ready to send*"      a row of the whole screen that matches the pattern
and the key "rz:FOLDER" hands the connection to lrzsz's `rz --ymodem` in that folder until it
ends (its exit status other than 0 fails the walk with status 2), then takes it back; the key
"sz:FOLDER:FILE" does the same with `sz --ymodem FILE`, sending the file from the folder.
With --shell LINE the port is Remote's raw telnet port instead: the walk waits for the shell's
prompt, types the line (for example "UI /VT100"), and Remote's UI command connects it to the
terminal server and sends the display keys itself.
A step with "closes": true expects the station to close the connection (it goes down) within
the step's timeout, and ends the walk.
"""
import subprocess
import argparse
import fnmatch
import json
import socket
import sys
import time

import pyte

# The terminal server's keys: arrows and ENTER as a terminal sends them (a started session drops
# the control keys), CANCEL as ESC alone.
KEYS = {
    "UP": b"\x1b[A",
    "DOWN": b"\x1b[B",
    "RIGHT": b"\x1b[C",
    "LEFT": b"\x1b[D",
    "SET": b"\r",
    "CANCEL": b"\x1b",
}
# ESC alone is CANCEL only once no sequence byte follows within 100 ms.
ESC_QUIET = 0.3

# The display of the panel picture: rows 9 and 10 of the screen, its 20 columns from column 30.
DISPLAY_ROWS = (8, 9)
DISPLAY_COLUMNS = slice(29, 49)


class Terminal:
    def __init__(self, port, shell=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.screen = pyte.Screen(80, 25)
        self.stream = pyte.ByteStream(self.screen)
        if shell is not None:
            got = b""
            while b"\\Flash Disk>" not in got:
                data = self.sock.recv(4096)
                if not data:
                    raise ConnectionError("the shell closed the connection")
                got += data
            self.sock.setblocking(False)
            self.send(shell.encode("latin-1") + b"\r")
            return
        self.sock.setblocking(False)
        # VT100, then start: the session receives the panel picture and its redraws.
        self.send(b"\x16\x0b")

    def send(self, data):
        self.sock.sendall(data)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while True:
            try:
                data = self.sock.recv(65536)
                if not data:
                    raise ConnectionError("the terminal server closed the connection")
                self.stream.feed(data)
                continue
            except BlockingIOError:
                pass
            if time.monotonic() >= end:
                return
            time.sleep(0.02)

    def lines(self):
        return [self.screen.display[r][DISPLAY_COLUMNS].strip() for r in DISPLAY_ROWS]

    def rows(self):
        return [row.rstrip() for row in self.screen.display]

    def dump(self):
        return "\n".join("%2d|%s|" % (i + 1, row) for i, row in enumerate(self.screen.display))


def run_lrzsz(term, folder, command):
    # lrzsz reads and writes the connection itself, blocking, as a terminal program's YMODEM does.
    term.sock.setblocking(True)
    try:
        rc = subprocess.run(command, stdin=term.sock.fileno(), stdout=term.sock.fileno(),
                            stderr=subprocess.PIPE, cwd=folder, timeout=120).returncode
    finally:
        term.sock.setblocking(False)
    if rc != 0:
        print("%s ended with %d" % (command[0], rc))
        sys.exit(2)


def press(term, key):
    if key.startswith("rz:"):
        run_lrzsz(term, key[3:], ["rz", "--ymodem", "-vv"])
    elif key.startswith("sz:"):
        folder, _, name = key[3:].rpartition(":")
        run_lrzsz(term, folder, ["sz", "--ymodem", "-vv", name])
    elif key.startswith("text:"):
        term.send(key[5:].encode("latin-1"))
    elif key.startswith("wait:"):
        term.pump(int(key[5:]) / 1000.0)
    elif key == "CANCEL":
        term.send(KEYS[key])
        term.pump(ESC_QUIET)
    else:
        term.send(KEYS[key])
    term.pump(0.05)


def matches(pattern, text):
    return pattern is None or fnmatch.fnmatchcase(text, pattern)


def expect_close(term, index, step):
    deadline = time.monotonic() + step.get("timeout", 10)
    try:
        for key in step.get("keys", []):
            press(term, key)
        while time.monotonic() < deadline:
            term.pump(0.1)
    except (ConnectionError, OSError):
        return 0
    print("step %d: the station kept the connection open" % index)
    print(term.dump())
    return 1


def walk(port, steps, shell=None):
    term = Terminal(port, shell)
    for index, step in enumerate(steps):
        if step.get("closes"):
            return expect_close(term, index, step)
        for key in step.get("keys", []):
            press(term, key)
        deadline = time.monotonic() + step.get("timeout", 10)
        repeated = 0
        while True:
            line1, line2 = term.lines()
            screen = step.get("screen")
            if (matches(step.get("line1"), line1) and matches(step.get("line2"), line2) and
                    (screen is None or any(matches(screen, row.strip()) for row in term.rows()))):
                break
            if step.get("repeat") and repeated < step.get("limit", 80):
                repeated += 1
                press(term, step["repeat"])
                continue
            if time.monotonic() >= deadline:
                print("step %d: expected %r / %r, the display shows %r / %r" %
                      (index, step.get("line1"), step.get("line2"), line1, line2))
                print(term.dump())
                return 1
            term.pump(0.1)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--steps", required=True)
    parser.add_argument("--shell")
    args = parser.parse_args()
    with open(args.steps) as f:
        steps = json.load(f)
    sys.exit(walk(args.port, steps, args.shell))


if __name__ == "__main__":
    main()
