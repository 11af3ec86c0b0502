# The network of the cluster scripts, sourced by them: one network namespace
# per server, one for PostgreSQL and one for the bots, each with its own
# address on one bridge (in a namespace of its own), so that nothing but the
# network and the database joins the servers. Needs root.
#
#   cluster_net_up N           the namespaces of N servers, the database's and
#                              the bots'; PostgreSQL started in its own
#                              (scripts/pgserver start ADDR) with a database
#                              "world" made for the cluster
#   cluster_server I [ARGS]    starts server I (1..N) in its namespace under
#                              taskset of its 4 cores (CLUSTER_CPUS), with
#                              --cluster --name sI on the database, on port
#                              30000 of its address; console from a fifo
#                              (cluster_console I CMD), output in
#                              $cdir/sI.txt; waits for its start line (also
#                              when started again after cluster_kill)
#   cluster_single [ARGS]      the same server 1 without --cluster: the
#                              single server the cluster is compared with
#   cluster_console I CMD      a line on server I's console
#   cluster_kill I [SIG]       signals server I (default TERM) and waits for
#                              its end
#   cluster_bots I OUT [ARGS]  bots in the bots' namespace against server I,
#                              in the background (their pid in $last_bots),
#                              result lines in OUT
#   cluster_db_restart [immediate]
#                              restarts PostgreSQL in its namespace
#   cluster_wait_for FILE TEXT SECONDS [FROM]
#                              waits until FILE holds TEXT (after its first
#                              FROM bytes); false after SECONDS
#   cluster_mark I             the size of server I's output now (a FROM)
# Then $cdb is the database's libpq string, $caddr[I] server I's address,
# $cdir a directory of this run. Everything started is ended, the
# namespaces and PostgreSQL removed at the script's end, also on Ctrl-C or
# failure (CLUSTER_KEEP=1 keeps $cdir).

ctag=gc$$
cdir=$(mktemp -d /tmp/cluster_net.XXXXXX)
croot=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cexe=${GM_EXE:-$croot/bin/gravelmoor}
# Cores of servers 1, 2, 3 (4 each); the bots and PostgreSQL take the rest.
read -r -a ccpus <<<"${CLUSTER_CPUS:-0-3 4-7 8-11}"
cns_hub=${ctag}h; cns_db=${ctag}d; cns_bots=${ctag}b
caddr_db=10.80.0.1; caddr_bots=10.80.0.2
declare -a caddr cns cpid
cpids=()
cpg=""
cservers=0

cluster_net_cleanup() {
	set +e
	for i in $(seq 1 "$cservers"); do
		[ -n "${cpid[$i]:-}" ] && kill "${cpid[$i]}" 2>/dev/null
	done
	for p in "${cpids[@]}"; do
		kill "$p" 2>/dev/null
	done
	for i in $(seq 1 "$cservers"); do
		[ -n "${cpid[$i]:-}" ] && wait "${cpid[$i]}" 2>/dev/null
	done
	for p in "${cpids[@]}"; do
		wait "$p" 2>/dev/null
	done
	[ -n "$cpg" ] && bash "$croot/scripts/pgserver" stop "$cpg" >/dev/null 2>&1
	for ns in "$cns_bots" "$cns_db" "${cns[@]}" "$cns_hub"; do
		ip netns del "$ns" 2>/dev/null
	done
	[ -n "${CLUSTER_KEEP:-}" ] && echo "cluster_net: kept $cdir" >&2 || rm -rf "$cdir"
}
trap cluster_net_cleanup EXIT
trap 'exit 130' INT TERM HUP

# Namespace ns joins the hub's bridge with address addr (veth pair).
cluster_net_join() {
	local ns=$1 addr=$2 n=$3
	ip netns add "$ns"
	ip -n "$cns_hub" link add "v$n" type veth peer name eth0 netns "$ns"
	ip -n "$cns_hub" link set "v$n" master br0 up
	ip -n "$ns" addr add "$addr/16" dev eth0
	ip -n "$ns" link set eth0 up
	ip -n "$ns" link set lo up
}

cluster_net_up() {
	local n=$1
	[ "$(id -u)" -eq 0 ] || { echo "cluster_net: needs root (network namespaces)" >&2; exit 1; }
	[ -x "$cexe" ] || { echo "cluster_net: $cexe missing (scripts/build release)" >&2; exit 1; }
	cservers=$n
	ip netns add "$cns_hub"
	ip -n "$cns_hub" link add br0 type bridge
	ip -n "$cns_hub" link set br0 up
	cluster_net_join "$cns_db" "$caddr_db" db
	cluster_net_join "$cns_bots" "$caddr_bots" bots
	for i in $(seq 1 "$n"); do
		cns[$i]=${ctag}s$i
		caddr[$i]=10.80.1.$i
		cluster_net_join "${cns[$i]}" "${caddr[$i]}" "s$i"
	done
	local out
	out=$(ip netns exec "$cns_db" bash "$croot/scripts/pgserver" start "$caddr_db") ||
		{ echo "cluster_net: PostgreSQL did not start" >&2; exit 1; }
	cpg=$(echo "$out" | sed -n 1p)
	local base
	base=$(echo "$out" | sed -n 2p)
	ip netns exec "$cns_db" runuser -u postgres -- psql -q -h "$cpg" -U gravelmoor -d postgres \
		-c "CREATE DATABASE world" >/dev/null
	cdb="${base% dbname=postgres} dbname=world"
	mkdir -p "$cdir/bin"
	cp "$cexe" "$cdir/bin/gravelmoor"
	[ -d "$croot/data" ] && ln -s "$croot/data" "$cdir/data"
}

cluster_wait_for() {
	local file=$1 text=$2 max=$3 from=${4:-0} t
	for t in $(seq 1 $((max * 20))); do
		tail -c +$((from + 1)) "$file" 2>/dev/null | grep -qF -- "$text" && return 0
		sleep 0.05
	done
	return 1
}

# The size of a server's output now, for waits on what it prints after.
cluster_mark() {
	stat -c %s "$cdir/s$1.txt" 2>/dev/null || echo 0
}

# Server i with the arguments given, in its namespace and on its cores.
cluster_start() {
	local i=$1
	shift
	local cpus=${ccpus[$((i - 1))]:-}
	[ -n "$cpus" ] || { echo "cluster_net: no cores for server $i (CLUSTER_CPUS)" >&2; exit 1; }
	mkdir -p "$cdir/s$i"
	local from
	from=$(cluster_mark "$i")
	rm -f "$cdir/s$i.in"
	mkfifo "$cdir/s$i.in"
	# The console's fifo stays open for writing while the server runs.
	sleep infinity >"$cdir/s$i.in" &
	cpids+=($!)
	ip netns exec "${cns[$i]}" taskset -c "$cpus" "$cdir/bin/gravelmoor" --dedicated \
		--port 30000 --bind "${caddr[$i]}" --map "$cdir/s$i/map" \
		--store postgresql --database "$cdb" "$@" <"$cdir/s$i.in" >>"$cdir/s$i.txt" 2>&1 &
	cpid[$i]=$!
	if ! cluster_wait_for "$cdir/s$i.txt" "Server started on port 30000" 60 "$from"; then
		echo "cluster_net: server $i did not start:" >&2
		tail -20 "$cdir/s$i.txt" >&2
		exit 1
	fi
}

cluster_server() {
	local i=$1
	shift
	cluster_start "$i" --cluster --name "s$i" "$@"
}

cluster_single() {
	cluster_start 1 "$@"
}

cluster_console() {
	echo "$2" >"$cdir/s$1.in"
}

cluster_kill() {
	local i=$1 sig=${2:-TERM}
	kill "-$sig" "${cpid[$i]}" 2>/dev/null
	wait "${cpid[$i]}" 2>/dev/null
	cpid[$i]=""
}

cluster_bots() {
	local i=$1 out=$2
	shift 2
	(cd "$cdir" && exec ip netns exec "$cns_bots" "$cdir/bin/gravelmoor" --bot \
		--address "${caddr[$i]}" --port 30000 "$@" </dev/null >"$out" 2>"$out.err") &
	last_bots=$!
	cpids+=($last_bots)
}

cluster_db_restart() {
	ip netns exec "$cns_db" bash "$croot/scripts/pgserver" restart "$cpg" ${1:-}
}
