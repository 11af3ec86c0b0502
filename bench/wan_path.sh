# The emulated internet path of the wan scripts, sourced by them: two
# network namespaces joined by a vde hub and wirefilter (delay, bandwidth,
# loss and queue each way). Needs root and vde2.
#
#   wan_path_up D B L N   builds it: D ms delay each way, B bytes/s each way
#                         (0: no cap), L percent lost each way, N datagrams
#                         of queue (wirefilter's -c; empty: its default).
# Then $nsS/$addrS is one end, $nsC/$addrC the other, $dir a directory of
# this run; processes started in the background go into pids to be ended.
# Everything is removed at the script's end, also on Ctrl-C or failure.

# Names of this run only, so that runs side by side do not meet.
tag=gm$$
nsS=${tag}s; nsC=${tag}c; tapS=${tag}S; tapC=${tag}C
dir=$(mktemp -d /tmp/wan_link.XXXXXX)
addrS=10.79.0.1; addrC=10.79.0.2
pids=()

wan_path_cleanup() {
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
	[ -n "${WAN_LINK_KEEP:-}" ] && echo "wan_path: kept $dir" >&2 || rm -rf "$dir"
}
trap wan_path_cleanup EXIT
trap 'exit 130' INT TERM HUP

wan_path_up() {
	local delay=$1 rate=$2 loss=$3 queue=$4
	[ "$(id -u)" -eq 0 ] || { echo "wan_path: needs root (network namespaces)" >&2; exit 1; }
	for tool in vde_switch wirefilter ip; do
		command -v "$tool" >/dev/null || { echo "wan_path: $tool missing (apt-get install vde2 iproute2)" >&2; exit 1; }
	done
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
	local filter=(-d "$delay" -l "$loss")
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
	local macS macC
	macS=$(ip -n "$nsS" -o link show "$tapS" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
	macC=$(ip -n "$nsC" -o link show "$tapC" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
	ip -n "$nsS" neigh replace "$addrC" lladdr "$macC" dev "$tapS" nud permanent
	ip -n "$nsC" neigh replace "$addrS" lladdr "$macS" dev "$tapC" nud permanent
}
