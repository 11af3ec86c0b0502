#!/usr/bin/env bash
# A dedicated server and K bots through an emulated internet path: two
# network namespaces joined by a vde hub and wirefilter (delay, bandwidth
# and loss each way; bench/wan_path.sh), a fresh world each run. Prints the
# bots' lines and what the server's side of the path carried. Needs root
# and vde2.
#
#   bash bench/wan_link.sh --delay-ms D --rate-bytes B --loss-percent L \
#       [--bots K] [--range R] [--seconds S] [--queue N] [--exe PATH] \
#       [--server-args 'ARGS'] [--bot-args 'ARGS']
#
# D is the delay each way (a round trip is 2 D), B bytes per second each
# way (0: no cap), L percent lost each way, N wirefilter's -c (bytes, the
# datagrams held for the delay included; its default when not given); ARGS
# more options for the server or the bots (e.g. --accounts, --password-file
# FILE). Everything it made is removed at its end, also on Ctrl-C or
# failure.
set -euo pipefail

usage() {
	sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2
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
exe=$(realpath "$exe")
port=30000
. "$(dirname "$0")/wan_path.sh"
wan_path_up "$delay" "$rate" "$loss" "$queue"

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
