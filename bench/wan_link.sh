#!/usr/bin/env bash
# A dedicated server and K bots through an emulated internet path: two
# network namespaces joined by a vde hub and wirefilter (delay, bandwidth
# and loss each way), a fresh world each run. Prints the bots' lines and
# what the server's side of the path carried. Needs root and vde2.
#
#   bash bench/wan_link.sh --delay-ms D --rate-bytes B --loss-percent L \
#       [--bots K] [--range R] [--seconds S] [--queue N] [--exe PATH] \
#       [--server-args 'ARGS'] [--bot-args 'ARGS']
#
# D is the delay each way (a round trip is 2 D), B bytes per second each
# way (0: no cap), L percent lost each way, N the path's queue (wirefilter's
# -c, its default when not given); ARGS more options for the server or the
# bots (e.g. --accounts, --password-file FILE). Everything it made is removed
# at its end, also on Ctrl-C or failure.
set -euo pipefail

usage() {
	sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2
	exit 2
}

delay=""; rate=""; loss=""; bots=1; range=64; secs=20; queue=""; server_args=""; bot_args=""
exe="$(dirname "$0")/../bin/gravelmoor"
while [ $# -gt 0 ]; do
	[ $# -ge 2 ] || usage
	case "$1" in
		--delay-ms) delay=$2 ;;
		--rate-bytes) rate=$2 ;;
		--loss-percent) loss=$2 ;;
		--bots) bots=$2 ;;
		--range) range=$2 ;;
		--seconds) secs=$2 ;;
		--queue) queue=$2 ;;
		--exe) exe=$2 ;;
		--server-args) server_args=$2 ;;
		--bot-args) bot_args=$2 ;;
		*) usage ;;
	esac
	shift 2
done
[ -n "$delay" ] && [ -n "$rate" ] && [ -n "$loss" ] || usage
[ "$(id -u)" -eq 0 ] || { echo "wan_link: needs root (network namespaces)" >&2; exit 1; }
for tool in vde_switch wirefilter ip; do
	command -v "$tool" >/dev/null || { echo "wan_link: $tool missing (apt-get install vde2 iproute2)" >&2; exit 1; }
done
exe=$(realpath "$exe")

# Names of this run only, so that runs side by side do not meet.
tag=gm$$
nsS=${tag}s; nsC=${tag}c; tapS=${tag}S; tapC=${tag}C
dir=$(mktemp -d /tmp/wan_link.XXXXXX)
addrS=10.79.0.1; addrC=10.79.0.2
port=30000
pids=()

cleanup() {
	set +e
	for p in "${pids[@]}"; do
		kill "$p" 2>/dev/null
	done
	[ -f "$dir/sw.pid" ] && kill "$(cat "$dir/sw.pid")" 2>/dev/null
	for p in "${pids[@]}"; do
		wait "$p" 2>/dev/null
	done
	ip netns del "$nsS" 2>/dev/null
	ip netns del "$nsC" 2>/dev/null
	ip link del "$tapS" 2>/dev/null
	ip link del "$tapC" 2>/dev/null
	[ -n "${WAN_LINK_KEEP:-}" ] && echo "wan_link: kept $dir" >&2 || rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

ip netns add "$nsS"
ip netns add "$nsC"
ip tuntap add "$tapS" mode tap
ip tuntap add "$tapC" mode tap
ip link set "$tapS" up
ip link set "$tapC" up
vde_switch --daemon --hub --tap "$tapS" --sock "$dir/sw" --pidfile "$dir/sw.pid" \
	</dev/null >"$dir/sw.log" 2>&1
for _ in $(seq 1 100); do
	[ -S "$dir/sw/ctl" ] && break
	sleep 0.02
done
filter=(-d "$delay" -l "$loss")
[ "$rate" != 0 ] && filter+=(-b "$rate")
[ -n "$queue" ] && filter+=(-c "$queue")
# wirefilter ends when its standard input does: a sleep holds a pipe open.
mkfifo "$dir/hold"
sleep infinity >"$dir/hold" &
pids+=($!)
wirefilter -v "$dir/sw:tap://$tapC" "${filter[@]}" <"$dir/hold" >"$dir/wf.log" 2>&1 &
pids+=($!)
# wirefilter opens its tap once the switch has taken it in.
for _ in $(seq 1 100); do
	grep -q "$tapC" /proc/net/dev && ip link show "$tapC" | grep -q "state UP\|LOWER_UP" && break
	sleep 0.02
done
sleep 0.2
ip link set "$tapS" netns "$nsS"
ip link set "$tapC" netns "$nsC"
ip -n "$nsS" addr add "$addrS/24" dev "$tapS"
ip -n "$nsC" addr add "$addrC/24" dev "$tapC"
for ns in "$nsS" "$nsC"; do
	ip -n "$ns" link set lo up
done
ip -n "$nsS" link set "$tapS" up
ip -n "$nsC" link set "$tapC" up
macS=$(ip -n "$nsS" -o link show "$tapS" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
macC=$(ip -n "$nsC" -o link show "$tapC" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
ip -n "$nsS" neigh replace "$addrC" lladdr "$macC" dev "$tapS" nud permanent
ip -n "$nsC" neigh replace "$addrS" lladdr "$macS" dev "$tapC" nud permanent

mkdir -p "$dir/world/bin" "$dir/bots"
cp "$exe" "$dir/world/bin/gravelmoor"
(cd "$dir/world/bin" && exec ip netns exec "$nsS" ./gravelmoor --dedicated --port "$port" \
	--bind "$addrS" $server_args </dev/null >"$dir/server.txt" 2>&1) &
pids+=($!)
for _ in $(seq 1 400); do
	grep -q "Server started on port" "$dir/server.txt" 2>/dev/null && break
	sleep 0.025
done
grep -q "Server started on port" "$dir/server.txt" || {
	echo "wan_link: the server did not start:" >&2; cat "$dir/server.txt" >&2; exit 1; }


tx_before=$(ip netns exec "$nsS" cat "/sys/class/net/$tapS/statistics/tx_bytes")
status=0
(cd "$dir/bots" && ip netns exec "$nsC" "$exe" --bot --address "$addrS" --port "$port" \
	--bots "$bots" --range "$range" --seconds "$secs" $bot_args 2>/dev/null | grep '^bot ') || status=$?
tx_after=$(ip netns exec "$nsS" cat "/sys/class/net/$tapS/statistics/tx_bytes")
echo "path: delay ${delay} ms each way, ${rate} bytes/s, ${loss} % loss, queue ${queue:-default}: server sent $((tx_after - tx_before)) bytes"
exit "$status"
