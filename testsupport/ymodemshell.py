#!/usr/bin/env python3
"""A YMODEM peer (lrzsz's sb or rb) driven through a shell line on the station's raw telnet port 24:
connect, wait for the prompt, send the line, answer "Are you sure? " when asked, wait for the
station's "(press ESC to abort)" (or the prompt, when the line ends without a transfer), hand the
connection to the program, then collect what the station writes until its prompt comes back.

    python3 ymodemshell.py PORT FOLDER TRANSCRIPT LINE [--answer KEY] [--cut BYTES] [--esc] -- PROGRAM ARGS...

--cut BYTES: the connection is fed to the program through a pipe and cut after that many bytes
from the program. --hold SECONDS: the connection stays open that long after the transcript is written,
or until the file --release PATH appears.
--esc: no program; the script receives the header and two data blocks itself, then types ESC.
The transcript file receives everything the station wrote outside the transfer. Exit: the
program's exit code (255 when no transfer started)."""
import os
import socket
import subprocess
import sys
import threading
import time


def read_until(s, marks, got, seconds):
    end = time.time() + seconds
    while not any(m in got for m in marks) and time.time() < end:
        s.settimeout(max(0.1, end - time.time()))
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            break
        got += chunk
    return got


def read_line_end_after(s, mark, got, seconds):
    end = time.time() + seconds
    while b"\r\n" not in got[got.rfind(mark):] and time.time() < end:
        s.settimeout(max(0.1, end - time.time()))
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            break
        got += chunk
    return got


def read_exactly(s, n):
    data = b""
    s.settimeout(20)
    while len(data) < n:
        try:
            chunk = s.recv(n - len(data))
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return data


def main():
    args = sys.argv[1:]
    split = args.index("--")
    options, program = args[:split], args[split + 1:]
    port, folder, transcript, line = int(options[0]), options[1], options[2], options[3]
    answer, cut, esc, hold, release = None, None, False, 0, None
    i = 4
    while i < len(options):
        if options[i] == "--answer":
            answer = options[i + 1].encode()
            i += 2
        elif options[i] == "--cut":
            cut = int(options[i + 1])
            i += 2
        elif options[i] == "--hold":
            hold = float(options[i + 1])
            i += 2
        elif options[i] == "--release":
            release = options[i + 1]
            i += 2
        elif options[i] == "--esc":
            esc = True
            i += 1
        else:
            i += 1
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    got = read_until(s, [b"\\Flash Disk>"], b"", 20)
    got = b""
    s.sendall(line.encode("latin-1") + b"\r")
    if answer is not None:
        got = read_until(s, [b"Are you sure? "], got, 30)
        s.sendall(answer)
    got = read_until(s, [b"(press ESC to abort)\r\n", b"\\Flash Disk>"], got, 60)
    rc = 255
    if b"(press ESC to abort)\r\n" in got and esc:
        # A receiver of our own: the header and two data blocks taken, then ESC typed.
        s.sendall(b"C")
        data = read_exactly(s, 133)
        s.sendall(b"\x06C")
        for _ in range(2):
            data += read_exactly(s, 1029)
            s.sendall(b"\x06")
        s.sendall(b"\x1b\x1b\x1b")
        rc = 0 if len(data) == 133 + 2 * 1029 else 1
        got = b""
    elif b"(press ESC to abort)\r\n" in got:
        s.settimeout(None)
        if cut is None:
            fd = s.fileno()
            rc = subprocess.run(program, stdin=fd, stdout=fd, cwd=folder, timeout=120).returncode
        else:
            p = subprocess.Popen(program, stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=folder)
            stop = threading.Event()
            counts = {"down": 0, "up": 0}

            def down():
                while not stop.is_set():
                    try:
                        s.settimeout(0.2)
                        data = s.recv(4096)
                    except socket.timeout:
                        continue
                    except OSError:
                        break
                    if not data:
                        break
                    counts["down"] += len(data)
                    try:
                        p.stdin.write(data)
                        p.stdin.flush()
                    except OSError:
                        break

            def up():
                while not stop.is_set():
                    data = os.read(p.stdout.fileno(), 1024)
                    if not data:
                        break
                    if cut is not None:
                        data = data[: max(0, cut - counts["up"])]
                    try:
                        s.sendall(data)
                    except OSError:
                        break
                    counts["up"] += len(data)
                    if cut is not None and counts["up"] >= cut:
                        stop.set()

            threads = [threading.Thread(target=f, daemon=True) for f in (down, up)]
            for t in threads:
                t.start()
            end = time.time() + 60
            while not stop.is_set() and time.time() < end:
                time.sleep(0.05)
            stop.set()
            p.kill()
            rc = p.wait()
            for t in threads:
                t.join(2)
            if cut is not None:
                s.close()
                with open(transcript, "wb") as f:
                    f.write(got)
                return rc
        got = b""
    got = read_until(s, [b"\\Flash Disk>", b"Restarting"], got, 5)
    if b"\\Flash Disk>" not in got and b"Restarting" not in got:
        # The program may have taken the prompt with its last read: an empty line brings another.
        try:
            s.sendall(b"\r")
        except OSError:
            pass
        got = read_until(s, [b"\\Flash Disk>", b"Restarting"], got, 55)
    if b"Restarting" in got:
        # The rest of the line that says it (it may come in pieces).
        got = read_line_end_after(s, b"Restarting", got, 20)
    with open(transcript, "wb") as f:
        f.write(got)
    # The session stays connected a while (what it started may live only as long as it does).
    end = time.time() + hold
    while time.time() < end and not (release and os.path.exists(release)):
        time.sleep(0.05)
    s.close()
    return rc


if __name__ == "__main__":
    sys.exit(main())
