#!/usr/bin/env python3
"""How fast an idle dedicated server answers its console and stops.

    python3 bench/console_latency.py [--binary bin/gravelmoor] [--runs 100]

status: one server, the console's status typed RUNS times (0.2-0.4 s apart);
the time from the line's write until its answer has arrived.
stop: RUNS servers, each started on a new world and sent SIGTERM once it
answered a status; the time from the signal until the process has ended.
Prints the median, p99 and slowest of each and how many took over 0.2 s.
"""

import argparse
import os
import random
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

BOUND_S = 0.2


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary, world):
        self.port = free_udp_port()
        self.proc = subprocess.Popen(
            [binary, "--dedicated", "--port", str(self.port), "--map", world],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            bufsize=0)
        self.out = b""

    def wait_for(self, text, max_s):
        """Reads output until text arrives after what was read so far."""
        start = len(self.out)
        end = time.monotonic() + max_s
        while text not in self.out[start:]:
            left = end - time.monotonic()
            if left <= 0:
                raise RuntimeError("no %r within %.0f s" % (text, max_s))
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise RuntimeError("the server ended: %r" % self.out[-300:])
                self.out += chunk

    def started(self):
        self.wait_for(b"Server started on port %d" % self.port, 30)
        self.wait_for(b"Player info:", 30)

    def status_s(self):
        # A line the console does not know follows, so that the answer is
        # told apart from the lists the server prints by itself: both are
        # answered in the same pass.
        self.marks = getattr(self, "marks", 0) + 1
        mark = b"mark%d" % self.marks
        t0 = time.monotonic()
        self.proc.stdin.write(b"status\n" + mark + b"\n")
        self.wait_for(b'Unknown command "' + mark + b'"', 10)
        took = time.monotonic() - t0
        if b"Player info:" not in self.out[-2000:]:
            raise RuntimeError("no player list: %r" % self.out[-300:])
        return took

    def stop_s(self):
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        # The rest of the output is read meanwhile, so the pipe never fills.
        while self.proc.poll() is None:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.001)
            if ready and not os.read(self.proc.stdout.fileno(), 65536):
                self.proc.wait()
        took = time.monotonic() - t0
        if self.proc.returncode != 0:
            raise RuntimeError("status %d after SIGTERM" % self.proc.returncode)
        return took


def report(name, times):
    times = sorted(times)
    p = lambda q: times[min(len(times) - 1, int(q * len(times)))]
    over = sum(1 for t in times if t > BOUND_S)
    print("%s: %d runs, median %.1f ms, p99 %.1f ms, slowest %.1f ms, %d over %.1f s"
          % (name, len(times), p(0.5) * 1e3, p(0.99) * 1e3, times[-1] * 1e3, over, BOUND_S))
    return over


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(here, "..", "bin", "gravelmoor"))
    ap.add_argument("--runs", type=int, default=100)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="gm_console_latency") as tmp:
        s = Server(a.binary, os.path.join(tmp, "status"))
        s.started()
        statuses = []
        for _ in range(a.runs):
            # At random moments of the server's passes, not in step with them.
            time.sleep(0.2 + random.random() * 0.2)
            statuses.append(s.status_s())
        s.stop_s()
        stops = []
        for i in range(a.runs):
            s = Server(a.binary, os.path.join(tmp, "stop%d" % i))
            s.started()
            s.status_s()
            stops.append(s.stop_s())
    over = report("status", statuses) + report("stop on SIGTERM", stops)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
