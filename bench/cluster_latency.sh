#!/usr/bin/env bash
# The cluster's latencies through the network of cluster_net.sh: two
# servers with --cluster in namespaces of their own, the measuring clients
# in the bots' namespace, joined to them by GM_CLUSTER_A and GM_CLUSTER_B.
#   bash bench/cluster_latency.sh edits    an edit by A's client until B's
#                                          client has it (bench/cluster_bench)
#   bash bench/cluster_latency.sh players  a walking player's place and its
#                                          chat, from A's client to B's
#                                          (bench/cluster_fail_bench)
#   bash bench/cluster_latency.sh names    a player's join at A until B's
#                                          client lists its name
#                                          (bench/cluster_fail_bench)
# Extra arguments go to the benchmark. After scripts/build release; as root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
case "${1:-}" in
edits) bench=cluster_bench ;;
players) bench=cluster_fail_bench; set -- "$1" --benchmark_filter=BM_PlayersAcrossServers "${@:2}" ;;
names) bench=cluster_fail_bench; set -- "$1" --benchmark_filter=BM_NameAcrossServers "${@:2}" ;;
*)
	echo "usage: cluster_latency.sh edits|players|names [BENCHMARK ARGUMENTS]" >&2
	exit 2
	;;
esac
shift
exe=$here/../build/release/bench/$bench
[ -x "$exe" ] || { echo "cluster_latency: $exe missing (scripts/build release)" >&2; exit 1; }
source "$here/cluster_net.sh"
cluster_net_up 2
cluster_server 1
cluster_server 2
export GM_CLUSTER_A=${caddr[1]}:30000 GM_CLUSTER_B=${caddr[2]}:30000 GM_CLUSTER_AREA=1000,1000
(cd "$cdir" && ip netns exec "$cns_bots" "$exe" --benchmark_counters_tabular=false "$@")
