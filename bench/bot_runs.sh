#!/usr/bin/env bash
# The bot figures with the commands themselves: RUNS times, a dedicated
# server with a fresh world on a free loopback port, then K bots against it;
# prints the bots' result lines and how many block requests the server
# dropped over its limits.
#   bash bench/bot_runs.sh [EXE] [RUNS] [K] [RANGE] [SECONDS]
set -u
exe=$(realpath "${1:-bin/gravelmoor}"); runs=${2:-5}; bots=${3:-1}; range=${4:-64}; secs=${5:-10}
for i in $(seq 1 "$runs"); do
	d=$(mktemp -d /tmp/gm_bot_runs.XXXXXX)
	mkdir -p "$d/bin" && cp "$exe" "$d/bin/gravelmoor"
	port=$(python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
	(cd "$d/bin" && exec ./gravelmoor --dedicated --port "$port" </dev/null >"$d/server.txt" 2>&1) &
	server=$!
	for t in $(seq 1 200); do
		grep -q "Server started on port" "$d/server.txt" 2>/dev/null && break
		sleep 0.05
	done
	(cd "$d" && "$d/bin/gravelmoor" --bot --address 127.0.0.1 --port "$port" --bots "$bots" \
		--range "$range" --seconds "$secs" 2>/dev/null | grep '^bot ')
	kill "$server"; wait "$server" 2>/dev/null
	echo "server: $(grep -c 'Dropping TOSERVER_GETBLOCK' "$d/server.txt") block requests dropped"
	rm -rf "$d"
done
