"""The run script (scripts/station) and the signals a service manager or a terminal multiplexer
sends to its process alone: SIGINT, SIGTERM and SIGHUP reach the launcher, the script ends once
the launcher has, and the device simulators and the telemetry servers go with it.

The script runs on a copy of its repository in a temporary folder: the build folder holds
stand-ins for the programs (the launcher records the signal it gets and ends), cmake is a
stand-in that builds nothing, socat one that records what it was asked to serve, and demo/ is a
minimal station root.
    station_script_test.py <scripts/station>
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

LAUNCHER = """#!/usr/bin/env python3
import os, signal, sys
here = os.path.dirname(os.path.abspath(__file__))
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
with open(os.path.join(here, "launcher.pid"), "w") as f:
    f.write(str(os.getpid()))
sig = signal.sigwait({signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
with open(os.path.join(here, "launcher.signal"), "w") as f:
    f.write(signal.Signals(sig).name)
sys.exit(0)
"""

SIMULATOR = """#!/usr/bin/env python3
import os, signal, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "simulator.pid"), "w") as f:
    f.write(str(os.getpid()))
while True:
    time.sleep(1)
"""

# Each server records its process id and arguments, a line each, in socat.runs beside it.
SOCAT = """#!/usr/bin/env python3
import os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "socat.runs"), "a") as f:
    f.write("%d %s\\n" % (os.getpid(), " ".join(sys.argv[1:])))
while True:
    time.sleep(1)
"""

FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAILED:", what, flush=True)


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for this purpose.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def make_repo(script, top):
    repo = os.path.join(top, "repo")
    os.makedirs(os.path.join(repo, "scripts"))
    shutil.copy(script, os.path.join(repo, "scripts", "station"))
    bin_dir = os.path.join(repo, "build", "default", "bin")
    os.makedirs(bin_dir)
    open(os.path.join(repo, "build", "default", "build.ninja"), "w").close()
    for name, text in (("zavo-boot", LAUNCHER), ("zavo-devsim", SIMULATOR), ("Zavo", "#!/bin/sh\n"),
                       ("Remote", "#!/bin/sh\n"), ("Sentiq", "#!/bin/sh\n"), ("Launch", "#!/bin/sh\n"),
                       ("OSUpdateApp", "#!/bin/sh\n")):
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    os.makedirs(os.path.join(repo, "demo", ".station"))
    tools = os.path.join(top, "tools")
    os.makedirs(tools)
    with open(os.path.join(tools, "cmake"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(tools, "cmake"), 0o755)
    with open(os.path.join(tools, "socat"), "w") as f:
        f.write(SOCAT)
    os.chmod(os.path.join(tools, "socat"), 0o755)
    return repo, bin_dir, tools


def run_once(script, sig):
    top = tempfile.mkdtemp(prefix="zavo-station-script-")
    try:
        repo, bin_dir, tools = make_repo(script, top)
        env = dict(os.environ)
        env["PATH"] = tools + os.pathsep + env.get("PATH", "")
        env.pop("ZAVO_ROOT", None)
        # Its own process group, as under a service manager: the signal goes to the script alone.
        proc = subprocess.Popen(["bash", os.path.join(repo, "scripts", "station")], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        pid_file = os.path.join(bin_dir, "launcher.pid")
        sim_file = os.path.join(bin_dir, "simulator.pid")
        started = wait_for(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file) > 0
                           and os.path.exists(sim_file) and os.path.getsize(sim_file) > 0, 60)
        check(started, f"{sig.name}: the launcher and the simulator started")
        if not started:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            return
        launcher = int(open(pid_file).read())
        simulator = int(open(sim_file).read())
        # The LAN road's server and the cellular road's, each writing into the devices folder.
        runs_file = os.path.join(tools, "socat.runs")
        check(wait_for(lambda: os.path.exists(runs_file) and open(runs_file).read().count("\n") >= 2, 30),
              f"{sig.name}: the two telemetry servers started")
        runs = open(runs_file).read().splitlines() if os.path.exists(runs_file) else []
        servers = [int(line.split()[0]) for line in runs]
        devices = os.path.join(repo, "station", ".station", "devices")
        for port, name in (("7701", "lan-server"), ("7702", "cellular-server")):
            check(any(f"TCP-LISTEN:{port},bind=127.0.0.1," in line
                      and f"OPEN:{devices}/{name}.out,creat,append" in line for line in runs),
                  f"{sig.name}: the server on {port} writes {name}.out ({runs})")
        os.kill(proc.pid, sig)
        try:
            status = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            status = None
        check(status is not None, f"{sig.name} to the script alone: the script ended")
        got = os.path.join(bin_dir, "launcher.signal")
        check(os.path.exists(got) and open(got).read() == sig.name,
              f"{sig.name} to the script alone: the launcher got it")
        check(wait_for(lambda: not alive(launcher), 10), f"{sig.name}: the launcher has gone")
        check(wait_for(lambda: not alive(simulator), 10), f"{sig.name}: the simulator has gone")
        check(wait_for(lambda: not any(alive(pid) for pid in servers), 10),
              f"{sig.name}: the telemetry servers have gone")
        check(status == 0, f"{sig.name}: the script answers the launcher's status 0 (got {status})")
        for pid in [launcher, simulator] + servers:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        if status is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    finally:
        shutil.rmtree(top, ignore_errors=True)


def main():
    script = os.path.abspath(sys.argv[1])
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        run_once(script, sig)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
