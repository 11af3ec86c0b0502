#!/usr/bin/env bash
# The cluster's failures through the network of cluster_net.sh: two
# servers with --cluster in their namespaces, the probe's game clients in
# the bots' (build/release/bench/cluster_fail_bench, which says what each
# counter is).
#   bash bench/cluster_failures.sh kill [TRIALS] [FIRST_SEED]
#        SIGKILL of A while its player edits, TRIALS times (default 20),
#        each on a new cluster and database, seeds FIRST_SEED... (default 1);
#        then A is started again (rejoin_s: until B's status lists it); one
#        line per trial, then the worst of them
#   bash bench/cluster_failures.sh restart [DOWN_S]
#        the database restarted mid-game (pgserver restart), away for DOWN_S
#        seconds (default 0: as long as a restart takes)
# After scripts/build release; as root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
probe=${GM_PROBE:-$here/../build/release/bench/cluster_fail_bench}
what=${1:-}
if [ "$what" = kill ] && [ -z "${GM_TRIAL:-}" ]; then
	trials=${2:-20}; seed=${3:-1}
	out=$(mktemp /tmp/cluster_failures.XXXXXX)
	for t in $(seq 0 $((trials - 1))); do
		GM_TRIAL=1 bash "$0" kill 1 $((seed + t)) | tee -a "$out"
	done
	awk '/^trial/ {
		n++
		for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
		if (v["gone_s"] < 0 || v["gone_s"] > gone) gone = v["gone_s"] < 0 ? 1e9 : v["gone_s"]
		if (v["serves_s"] < 0 || v["serves_s"] > serves) serves = v["serves_s"] < 0 ? 1e9 : v["serves_s"]
		lost += v["lost"]; announced += v["announced"]
		if (v["status"] != "ok") failed++
		if (v["rejoin_s"] > rejoin) rejoin = v["rejoin_s"]
	}
	END { printf "kill trials=%d failed=%d worst_gone_s=%.2f worst_serves_s=%.2f worst_rejoin_s=%.2f announced=%d lost=%d\n",
		n, failed, gone, serves, rejoin, announced, lost }' "$out"
	rm -f "$out"
	exit 0
fi
source "$here/cluster_net.sh"
[ -x "$probe" ] || { echo "cluster_failures: $probe missing (scripts/build release)" >&2; exit 1; }
cluster_net_up 2
cluster_server 1
cluster_server 2
export GM_CLUSTER_A=${caddr[1]}:30000 GM_CLUSTER_B=${caddr[2]}:30000
export GM_CLUSTER_AREA=1000,1000 GM_CLUSTER_AREA_B=-1000,1000
# The probe's clients find no data folder beside it: they draw nothing.
run_probe() {
	(cd "$cdir" && ip netns exec "$cns_bots" "$probe" --benchmark_filter="$1" \
		--benchmark_counters_tabular=false 2>"$cdir/probe.err") | grep "^$1" || true
}
case "$what" in
kill)
	export GM_CLUSTER_A_PID=${cpid[1]} GM_TRIAL_SEED=${3:-1}
	line=$(run_probe BM_KillDuringEdits)
	wait "${cpid[1]}" 2>/dev/null || true
	cpid[1]=""
	[ -n "${GM_TRIAL_DB:-}" ] && ip netns exec "$cns_db" psql -h "$cpg" -U gravelmoor -d world \
		-c "SELECT count(*), min(seq), max(seq), min(y), max(y) FROM cluster_edits" \
		-c "SELECT * FROM cluster_block_seq WHERE x = 62 AND z = 62" \
		-c "SELECT x, z, owner, expires FROM cluster_sectors WHERE x = 62 AND z = 62" \
		-c "SELECT seq, at FROM cluster_edits ORDER BY seq DESC LIMIT 3" >&2
	status=ok
	echo "$line" | grep -q "lost=" || status=failed
	# A started again: B lists it among the live servers.
	started=$(date +%s.%N)
	cluster_server 1
	rejoin=-1
	for _ in $(seq 1 60); do
		from=$(cluster_mark 2)
		cluster_console 2 status
		if cluster_wait_for "$cdir/s2.txt" "server s1 " 2 "$from"; then
			rejoin=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
			break
		fi
		sleep 0.5
	done
	[ "$rejoin" = -1 ] && status=failed
	echo "trial seed=$GM_TRIAL_SEED status=$status $(echo "$line" | grep -o '[a-z_]*=[-0-9.e+]*' | tr '\n' ' ')rejoin_s=$rejoin"
	[ "$status" = ok ] || { echo "$line"; tail -5 "$cdir/probe.err"; } >&2
	;;
restart)
	export GM_CLUSTER_DB_RESTART="ip netns exec $cns_db bash $croot/scripts/pgserver restart $cpg fast ${2:-0}"
	line=$(run_probe BM_DatabaseRestart)
	echo "restart $(echo "$line" | grep -o '[a-z_]*=[-0-9.e+]*' | tr '\n' ' ')"
	for i in 1 2; do
		echo "server s$i: $(grep -c 'ERROR' "$cdir/s$i.txt" || true) ERROR lines, running: $(kill -0 "${cpid[$i]}" 2>/dev/null && echo yes || echo no)"
	done
	;;
*)
	echo "usage: cluster_failures.sh kill [TRIALS] [FIRST_SEED] | restart [DOWN_S]" >&2
	exit 2
	;;
esac
