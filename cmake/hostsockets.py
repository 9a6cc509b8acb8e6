#!/usr/bin/env python3
"""Checks that the station's libraries and programs reach sockets only through the platform: the
Winsock-named calls are the platform's (winsock::socket, winsock::send, ...), and a call that
slipped to the host's function of the same name would take a platform handle for a descriptor.
Fails when a library or program in BINDIR other than the platform itself and the device
simulators imports one of the host's socket functions.

    hostsockets.py BINDIR [--also FILE]

--also checks one more file (to see the check fail on one that does import them)."""
import os
import subprocess
import sys

HOST_CALLS = {"socket", "bind", "listen", "accept", "accept4", "connect", "send", "recv", "sendto", "recvfrom",
              "sendmsg", "recvmsg", "shutdown", "select", "setsockopt", "getsockopt", "getsockname",
              "getpeername", "gethostname", "getaddrinfo"}
# The platform's own back end, and the simulators' far ends of the simulated lines.
OWN = {"libPlatform.so", "libDeviceSim.so"}
PROGRAMS = {"Zavo", "Remote", "Sentiq"}


def imports(path):
    out = subprocess.run(["nm", "-D", "--undefined-only", path], capture_output=True, text=True, check=True).stdout
    names = {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}
    return sorted(names & HOST_CALLS)


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    bindir = args[0]
    files = [os.path.join(bindir, f) for f in sorted(os.listdir(bindir))
             if (f.endswith(".so") and f not in OWN) or f in PROGRAMS]
    if "--also" in args:
        files.append(args[args.index("--also") + 1])
    bad = 0
    for f in files:
        found = imports(f)
        if found:
            print(f"{os.path.basename(f)}: calls the host's {', '.join(found)}")
            bad += 1
    print(f"{len(files)} files checked, {bad} calling host socket functions")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
