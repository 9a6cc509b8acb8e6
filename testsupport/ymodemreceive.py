#!/usr/bin/env python3
"""lrzsz's rb receiving a shell command's YMODEM output over the station's raw telnet port 24:
connect, wait for the prompt, send the line, then hand the connection to rb in the folder.

    python3 ymodemreceive.py PORT FOLDER LINE

Exit 0 when rb received the batch; rb's own messages are printed."""
import os
import socket
import subprocess
import sys
import time


def main():
    port, folder, line = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    got = b""
    end = time.time() + 20
    while b"\\Flash Disk>" not in got and time.time() < end:
        got += s.recv(512)
    s.sendall(line.encode("latin-1") + b"\r")
    s.settimeout(None)
    fd = s.fileno()
    r = subprocess.run(["rb", "-q", "-b"], stdin=fd, stdout=fd, cwd=folder, timeout=60)
    s.close()
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
