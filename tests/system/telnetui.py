#!/usr/bin/env python3
"""The front panel through Remote's telnet server, as a person at a terminal reaches it: Debian's
telnet client in a pseudo-terminal (pexpect) logs in to the command shell when asked, runs the
shell's UI command, and the station's terminal session is rendered with pyte; the steps are those
of terminalwalk.py (keys, then the display's two lines awaited).

    python3 telnetui.py --port PORT --steps STEPS.json [--user USER --password PASSWORD]

Exit status 0 when every step matched; 1 with the screen as pyte saw it when one did not.
"""
import argparse
import json
import os
import sys
import time

import pexpect
import pyte

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testsupport"))
import terminalwalk  # noqa: E402

PROMPT = rb"\\[^\r\n>]*>"


class TelnetTerminal:
    """What terminalwalk's walk needs of a terminal, over telnet and the shell's UI command."""

    def __init__(self, port, user, password):
        self.screen = pyte.Screen(80, 25)
        self.stream = pyte.ByteStream(self.screen)
        self.child = pexpect.spawn("telnet", ["127.0.0.1", str(port)], timeout=30)
        if self.child.expect([rb"Login user: ", PROMPT]) == 0:
            self.child.send((user + "\r").encode("latin-1"))
            self.child.expect(rb"Password: ")
            self.child.send((password + "\r").encode("latin-1"))
            self.child.expect(PROMPT)
        self.child.send(b"UI /VT100\r")

    def send(self, data):
        self.child.send(data)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while True:
            try:
                data = self.child.read_nonblocking(65536, timeout=0.02)
                self.stream.feed(data)
                continue
            except pexpect.TIMEOUT:
                pass
            except pexpect.EOF:
                raise ConnectionError("telnet ended")
            if time.monotonic() >= end:
                return

    def lines(self):
        return [self.screen.display[r][terminalwalk.DISPLAY_COLUMNS].strip() for r in terminalwalk.DISPLAY_ROWS]

    def rows(self):
        return [row.rstrip() for row in self.screen.display]

    def dump(self):
        return "\n".join("%2d|%s|" % (i + 1, row) for i, row in enumerate(self.screen.display))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--steps", required=True)
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    args = parser.parse_args()
    with open(args.steps) as f:
        steps = json.load(f)
    try:
        terminal = TelnetTerminal(args.port, args.user, args.password)
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        print("the shell did not come: %s" % e)
        return 1
    terminalwalk.Terminal = lambda port, shell=None: terminal
    try:
        return terminalwalk.walk(args.port, steps)
    finally:
        terminal.child.close(force=True)


if __name__ == "__main__":
    sys.exit(main())
