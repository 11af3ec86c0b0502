#!/usr/bin/env python3
"""How fast the game window fills in, as a person sees it.

Starts a dedicated server with a fresh world on a free loopback port and the
game under its own Xvfb display connecting to it (with --host: the game
hosting its own server), then reports the seconds
from "Connecting to server..." to the first frame that drew terrain (the
first "Rendered N faces" line of the client's debug file) and the number of
blocks stored after 1, 2, 5 and 10 s ("BLOCKDATA for" lines). Median of the
runs.

    python3 bench/window_fill.py [--exe bin/gravelmoor] [--runs 5] [--seconds 12] [--host]
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MARKS = (1, 2, 5, 10)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_display():
    for n in range(140, 400):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    raise RuntimeError("no free display number")


def make_root(base, name, exe, data):
    root = os.path.join(base, name)
    os.makedirs(os.path.join(root, "bin"))
    shutil.copy(exe, os.path.join(root, "bin", "gravelmoor"))
    os.symlink(data, os.path.join(root, "data"))
    return root


def wait_for(path, text, deadline):
    while time.monotonic() < deadline:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    return False


def start_server(base, exe, data, port, procs):
    srv = make_root(base, "srv", exe, data)
    srv_out = open(os.path.join(srv, "out.txt"), "w")
    server = subprocess.Popen(["./gravelmoor"], cwd=os.path.join(srv, "bin"),
                              stdin=subprocess.PIPE, stdout=srv_out, stderr=subprocess.STDOUT)
    procs.append(server)
    server.stdin.write(("y\n%d\n" % port).encode())
    server.stdin.flush()
    if not wait_for(os.path.join(srv, "out.txt"), "-> %d" % port, time.monotonic() + 10):
        raise RuntimeError("server did not start")
    time.sleep(0.3)


def one_run(exe, data, seconds, host):
    base = tempfile.mkdtemp(prefix="window_fill.")
    procs = []
    try:
        port = free_udp_port()
        display = free_display()
        xvfb = subprocess.Popen(["Xvfb", ":%d" % display, "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        if not host:
            start_server(base, exe, data, port, procs)
        deadline = time.monotonic() + 10
        while not os.path.exists("/tmp/.X11-unix/X%d" % display) and time.monotonic() < deadline:
            time.sleep(0.02)

        game = make_root(base, "game", exe, data)
        env = dict(os.environ, DISPLAY=":%d" % display)
        game_bin = os.path.join(game, "bin")
        client = subprocess.Popen(["./gravelmoor"], cwd=game_bin, env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        procs.append(client)
        address = "" if host else "127.0.0.1"
        client.stdin.write(("n\n%d\n%s\nwatcher\n2\n" % (port, address)).encode())
        client.stdin.flush()
        t0 = None
        for raw in client.stdout:
            if b"Connecting to server..." in raw:
                t0 = time.monotonic()
                break
        if t0 is None:
            raise RuntimeError("game ended before connecting")
        # The rest of its output is not needed; keep the pipe from filling.
        drain = subprocess.Popen(["cat"], stdin=client.stdout, stdout=subprocess.DEVNULL)
        procs.append(drain)

        debug = os.path.join(game_bin, "debug.txt")
        first_frame = None
        counts = {}
        pos = 0
        blocks = 0
        pending = b""
        end = t0 + seconds
        while time.monotonic() < end:
            now = time.monotonic() - t0
            try:
                with open(debug, "rb") as f:
                    f.seek(pos)
                    chunk = f.read()
                    pos += len(chunk)
            except FileNotFoundError:
                chunk = b""
            pending += chunk
            lines = pending.split(b"\n")
            pending = lines.pop()
            for line in lines:
                if b"Client: Thread: BLOCKDATA for" in line:
                    blocks += 1
                if first_frame is None and line.startswith(b"Rendered "):
                    first_frame = now
            for m in MARKS:
                if m not in counts and now >= m:
                    counts[m] = blocks
            time.sleep(0.01)
        for m in MARKS:
            counts.setdefault(m, blocks)
        return first_frame, counts
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(base, ignore_errors=True)


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default=os.path.join(here, "bin", "gravelmoor"))
    ap.add_argument("--data", default=os.path.join(here, "data"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=12)
    ap.add_argument("--host", action="store_true", help="the game hosts its own server")
    a = ap.parse_args()
    firsts, per_mark = [], {m: [] for m in MARKS}
    for i in range(a.runs):
        first, counts = one_run(os.path.abspath(a.exe), os.path.abspath(a.data), a.seconds, a.host)
        firsts.append(first)
        for m in MARKS:
            per_mark[m].append(counts[m])
        print("run %d: first_frame=%s %s" % (i + 1, "-" if first is None else "%.2f" % first,
              " ".join("blocks@%ds=%d" % (m, counts[m]) for m in MARKS)), flush=True)
    reached = [f for f in firsts if f is not None]
    med = "%.2f" % statistics.median(reached) if len(reached) * 2 > len(firsts) else "-"
    print("median: first_frame=%s %s" % (med, " ".join(
        "blocks@%ds=%d" % (m, statistics.median(per_mark[m])) for m in MARKS)))


if __name__ == "__main__":
    sys.exit(main())
