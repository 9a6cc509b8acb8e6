#!/usr/bin/env python3
"""Debian's telnet client in a pseudo-terminal against the station's shell: connect, log in when
asked, send one line and print what came back up to the next prompt.

    python3 telnetsession.py PORT USER PASSWORD LINE

Exit 0 when the prompt came back after the line, 1 otherwise (the transcript is printed either
way). Every later test over telnet reuses it."""
import sys

import pexpect

PROMPT = r"\\[^\r\n>]*>"


def main():
    port, user, password, line = sys.argv[1:5]
    t = pexpect.spawn("telnet", ["127.0.0.1", port], encoding="latin-1", timeout=20)
    try:
        if t.expect(["Login user: ", PROMPT]) == 0:
            t.send(user + "\r")
            t.expect("Password: ")
            t.send(password + "\r")
            t.expect(PROMPT)
        t.send(line + "\r")
        t.expect(PROMPT)
        sys.stdout.write(t.before + t.after)
        return 0
    except (pexpect.TIMEOUT, pexpect.EOF):
        sys.stdout.write(str(t.before))
        return 1
    finally:
        t.close(force=True)


if __name__ == "__main__":
    sys.exit(main())
