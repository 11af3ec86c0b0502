#!/usr/bin/env bash
# Blocks a second of three servers of one cluster against one server alone,
# each server in its own network namespace on 4 cores (cluster_net.sh):
#   single:  1 server (no --cluster) on the database, 3 x K bots at three
#            areas far apart;
#   cluster: 3 servers with --cluster, K bots each at its own area.
# The bots of an area are one --bot run with --at there (in the bots'
# namespace). Blocks a second: the blocks of the views the bots had (the
# displayed area, (2 RANGE/16 + 1)^3 blocks each) over the seconds until the
# last of them was complete; also the blocks stored at the end over the stay.
# Dropped: the server's lines "Dropping TOSERVER_GETBLOCK over the peer's
# ..." (requests over a player's limits, with the counts of the rationed
# lines); out_of_reach counts the other drops.
#   bash bench/cluster_throughput.sh [K] [SECONDS] [RANGE]     both, and the ratio
#                                  (defaults 60 bots an area, 60 s, range 64)
#   bash bench/cluster_throughput.sh single|cluster [K] [SECONDS] [RANGE]
# After scripts/build release; as root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != single ] && [ "${1:-}" != cluster ]; then
	single=$(bash "$0" single "$@")
	echo "$single"
	cluster=$(bash "$0" cluster "$@")
	echo "$cluster"
	s=$(echo "$single" | sed -n 's/.* view_blocks_per_s=\([0-9.]*\).*/\1/p')
	c=$(echo "$cluster" | sed -n 's/.* view_blocks_per_s=\([0-9.]*\).*/\1/p')
	# A single server that completed no view by the end: its blocks stored
	# a second (more than its views') bound the ratio from below.
	if awk -v s="$s" 'BEGIN { exit !(s > 0) }'; then
		awk -v s="$s" -v c="$c" 'BEGIN { printf "ratio cluster/single view_blocks_per_s=%.2f\n", c / s }'
	else
		s=$(echo "$single" | sed -n 's/.* stored_per_s=\([0-9.]*\).*/\1/p')
		awk -v s="$s" -v c="$c" 'BEGIN { printf "ratio cluster/single view_blocks_per_s>=%.2f (the single server completed no view; against its stored blocks a second)\n", c / s }'
	fi
	exit 0
fi
mode=$1; k=${2:-60}; secs=${3:-60}; range=${4:-64}
source "$here/cluster_net.sh"
# Areas far apart: no view reaches another's, each its own sectors.
areas=("1000,0" "0,1000" "-1000,-1000")
if [ "$mode" = single ]; then
	cluster_net_up 1
	cluster_single
	targets=(1 1 1)
else
	cluster_net_up 3
	for i in 1 2 3; do cluster_server "$i"; done
	targets=(1 2 3)
fi
# One bot process steps its clients on one thread: the bots of an area are
# spread over several processes so that they are not what is measured.
procs=${CLUSTER_BOT_PROCS:-6}
runs=()
for a in 0 1 2; do
	for p in $(seq 1 "$procs"); do
		n=$((k / procs + (p <= k % procs ? 1 : 0)))
		[ "$n" -gt 0 ] || continue
		cluster_bots "${targets[$a]}" "$cdir/bots$a.$p.txt" --bots "$n" --name "a${a}p${p}b" \
			--seconds "$secs" --range "$range" --at "${areas[$a]}"
		runs+=("$last_bots")
	done
done
status=0
for p in "${runs[@]}"; do
	wait "$p" || status=1
done
cat "$cdir"/bots*.txt | grep '^bot ' >"$cdir/lines.txt" || true
side=$((2 * (range / 16) + 1))
# Over a player's limits (its queue beyond one more view), and the rest
# (out of its reach: a request that came before the server had its place).
# A rationed kind prints its first lines, then "KIND: N more in the last S s".
count_drops() {
	cat "$cdir"/s*.txt | awk -v over="$1" '
		/Dropping TOSERVER_GETBLOCK/ {
			if ((index($0, "over the peer'"'"'s") > 0) != (over == 1)) next
			if (match($0, /: [0-9]+ more in the last/)) n += substr($0, RSTART + 2, RLENGTH - 19) + 0
			else n++
		}
		END { print n + 0 }'
}
dropped=$(count_drops 1)
unreached=$(count_drops 0)
awk -v mode="$mode" -v k="$k" -v side="$side" -v secs="$secs" -v dropped="$dropped" -v unreached="$unreached" \
	-v status="$status" '
	{
		n++
		split($3, b, "="); blocks += b[2]
		split($5, v, "=")
		if (v[2] == "-") missing++
		else if (v[2] + 0 > last) last = v[2] + 0
	}
	END {
		view = (n - missing) * side * side * side
		printf "%s: bots=%d views_missing=%d last_view_s=%.2f view_blocks=%d view_blocks_per_s=%.0f stored_blocks=%d stored_per_s=%.0f dropped=%d out_of_reach=%d bot_status=%d\n",
			mode, n, missing, last, view, (last > 0 ? view / last : 0), blocks, blocks / secs,
			dropped, unreached, status
	}' "$cdir/lines.txt"
