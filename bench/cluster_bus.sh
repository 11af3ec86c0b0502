#!/usr/bin/env bash
# What the cluster's message bus carries when the database is across a
# network: bench/cluster_bench (two members in one process) in a server's
# network namespace on 4 cores, PostgreSQL in its own namespace, over TCP
# through the bridge of cluster_net.sh.
#   bash bench/cluster_bus.sh [BENCHMARK ARGS]
# After scripts/build release; as root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bench=${GM_CLUSTER_BENCH:-$here/../build/release/bench/cluster_bench}
[ -x "$bench" ] || { echo "cluster_bus: $bench missing (scripts/build release)" >&2; exit 1; }
source "$here/cluster_net.sh"
cluster_net_up 1
ip netns exec "${cns[1]}" taskset -c "${ccpus[0]}" env GM_CLUSTER_DB="$cdb" "$bench" "$@"
