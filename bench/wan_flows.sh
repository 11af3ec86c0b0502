#!/usr/bin/env bash
# Two bulk flows of our connection and a probe of small requests through
# one emulated internet path (bench/wan_path.sh), each end a process of its
# own (net_flow): the sink in one namespace, the flows and the probe in the
# other. Prints each flow's rate while both run and their ratio (min/max),
# the probe's round trip idle and during the transfer and their ratio.
#
#   bash bench/wan_flows.sh [--delay-ms D] [--rate-bytes B] [--queue N] \
#       [--chanbuf-bytes C] [--loss-percent L] [--seconds S] \
#       [--idle-seconds I] [--warmup-seconds W] [--exe PATH]
#
# Defaults: D 50 ms each way, B 1250000 bytes/s (10 Mbit/s), N 100
# datagrams of queue, L 0. wirefilter's -c counts bytes, and the datagrams
# held for the delay count in it too, so -c is B x D plus N of our frames
# (554 bytes); C gives -c as it is instead. The probe runs alone for I (3)
# s, then both flows for S (15) s; rates and the busy round trip count from
# W (3) s after the later flow's first message to the earlier flow's last.
# PATH: the net_flow program (build/release/bench/net_flow). Everything it
# made is removed at its end, also on Ctrl-C or failure.
set -euo pipefail

usage() {
	sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//' >&2
	exit 2
}

delay=50; rate=1250000; queue=100; chanbuf=""; loss=0; secs=15; idle=3; warmup=3
exe="$(dirname "$0")/../build/release/bench/net_flow"
while [ $# -gt 0 ]; do
	[ $# -ge 2 ] || usage
	case "$1" in
		--delay-ms) delay=$2 ;;
		--rate-bytes) rate=$2 ;;
		--queue) queue=$2 ;;
		--chanbuf-bytes) chanbuf=$2 ;;
		--loss-percent) loss=$2 ;;
		--seconds) secs=$2 ;;
		--idle-seconds) idle=$2 ;;
		--warmup-seconds) warmup=$2 ;;
		--exe) exe=$2 ;;
		*) usage ;;
	esac
	shift 2
done
[ -x "$exe" ] || { echo "wan_flows: $exe missing (scripts/build release net_flow)" >&2; exit 1; }
exe=$(realpath "$exe")
# A 512-byte datagram of ours on the wire: UDP, IPv4 and Ethernet headers.
frame_bytes=$((512 + 8 + 20 + 14))
[ -n "$chanbuf" ] || chanbuf=$((rate * delay / 1000 + queue * frame_bytes))
port=30000
. "$(dirname "$0")/wan_path.sh"
wan_path_up "$delay" "$rate" "$loss" "$chanbuf"

ip netns exec "$nsS" "$exe" sink --bind "$addrS" --port "$port" >"$dir/sink.txt" 2>&1 &
sink=$!
pids+=($sink)
sleep 0.3
probe_s=$(python3 -c "print($idle + $secs + 1)")
ip netns exec "$nsC" "$exe" probe --address "$addrS" --port "$port" --seconds "$probe_s" \
	>"$dir/probe.txt" 2>&1 &
probe=$!
pids+=($probe)
sleep "$idle"
flows_from=$(date +%s.%N)
ip netns exec "$nsC" "$exe" bulk --address "$addrS" --port "$port" --seconds "$secs" \
	>"$dir/flow_a.txt" 2>&1 &
flow_a=$!
pids+=($flow_a)
ip netns exec "$nsC" "$exe" bulk --address "$addrS" --port "$port" --seconds "$secs" \
	>"$dir/flow_b.txt" 2>&1 &
flow_b=$!
pids+=($flow_b)
status=0
for p in "$flow_a" "$flow_b" "$probe"; do
	wait "$p" || status=1
done
kill -TERM "$sink"
wait "$sink" || status=1
[ "$status" -eq 0 ] || { echo "wan_flows: an end failed:" >&2; cat "$dir"/*.txt | grep -v '^recv \|^rtt ' >&2; exit 1; }

python3 - "$dir" "$flows_from" "$warmup" "$delay" "$rate" "$chanbuf" "$loss" <<'PY'
import statistics, sys
d, flows_from, warmup = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
arrivals = {}
for line in open(d + "/sink.txt"):
    f = line.split()
    if f and f[0] == "recv":
        arrivals.setdefault(f[1], []).append(float(f[2]))
rtts = []
for line in open(d + "/probe.txt"):
    f = line.split()
    if f and f[0] == "rtt":
        rtts.append((float(f[1]), float(f[2])))
if len(arrivals) != 2:
    sys.exit("wan_flows: %d flows arrived, not 2" % len(arrivals))
a, b = (sorted(v) for v in arrivals.values())
start = max(a[0], b[0]) + warmup
end = min(a[-1], b[-1])
if end <= start:
    sys.exit("wan_flows: the flows did not run together past the warm-up")
span = end - start
rates = [sum(1 for t in v if start <= t <= end) / span for v in (a, b)]
idle = [r for s, r in rtts if s < flows_from]
busy = [r for s, r in rtts if start <= s and s + r / 1000 <= end]
if not idle or not busy:
    sys.exit("wan_flows: too few probe answers (idle %d, busy %d)" % (len(idle), len(busy)))
idle_ms, busy_ms = statistics.median(idle), statistics.median(busy)
print("path: wirefilter -d %s -b %s -c %s -l %s" % tuple(sys.argv[4:8]))
print("flows: together %.1f s: %.1f and %.1f messages/s (%.0f and %.0f KB/s), ratio %.2f"
      % (span, rates[0], rates[1], rates[0] * 8201 / 1000, rates[1] * 8201 / 1000,
         min(rates) / max(rates)))
print("probe: round trip idle %.1f ms (%d), during the transfer %.1f ms (%d; max %.1f), ratio %.2f"
      % (idle_ms, len(idle), busy_ms, len(busy), max(busy), busy_ms / idle_ms))
PY
