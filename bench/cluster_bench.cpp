// How much the cluster's message bus carries between two members of one
// real PostgreSQL database (LISTEN/NOTIFY, bodies over a notification's
// size through cluster_payloads): messages and bytes per second from one
// member to another, by message size. The database is this process's own
// test server (a local socket), or GM_CLUSTER_DB's (a libpq string:
// bench/cluster_bus.sh runs this with the database in another network
// namespace, over TCP). And how soon an edit made through one server
// reaches the clients of another (BM_EditAcrossServers).

#include "cluster.h"
#include "server/pgtestserver.h"
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include "server/clusterservers.h"
#include "server/testclient.h"
#include "debug.h"
#include "map.h"
#include "mapnode.h"
#include <arpa/inet.h>
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Messages posted at once per iteration: the sender batches what waits.
const int BATCH = 1000;

struct Pair
{
	std::unique_ptr<Cluster> sender, receiver;
	std::mutex mutex; // guards nothing but the wake-ups' order; leaf
	std::condition_variable woken;

	static Pair *get()
	{
		static Pair *pair = make();
		return pair;
	}

private:
	static Pair *make()
	{
		std::string conninfo;
		if (const char *db = getenv("GM_CLUSTER_DB")) {
			conninfo = db;
		} else {
			PgTestServer &pg = PgTestServer::get();
			if (!pg.running())
				return nullptr;
			conninfo = pg.newDatabase();
		}
		Pair *p = new Pair;
		Cluster::Options o;
		o.conninfo = conninfo;
		o.address = "127.0.0.1";
		o.port = 30000;
		o.name = "sender";
		p->sender.reset(new Cluster(o));
		o.name = "receiver";
		o.port = 30001;
		p->receiver.reset(new Cluster(o));
		p->receiver->setWake([p] {
			std::lock_guard<std::mutex> lock(p->mutex);
			p->woken.notify_all();
		});
		return p;
	}
};

void BM_ClusterBus(benchmark::State &state)
{
	Pair *pair = Pair::get();
	if (pair == nullptr) {
		state.SkipWithError("no PostgreSQL server");
		return;
	}
	const size_t size = state.range(0);
	const std::string body(size, 'b');
	std::vector<ClusterMessage> got;
	for (auto _ : state) {
		for (int i = 0; i < BATCH; i++)
			pair->sender->post(CLUSTER_POSITIONS, "receiver", body);
		size_t n = 0;
		auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
		while (n < (size_t)BATCH) {
			got.clear();
			pair->receiver->takeReceived(got);
			n += got.size();
			if (n >= (size_t)BATCH)
				break;
			if (std::chrono::steady_clock::now() > guard) {
				state.SkipWithError("messages did not arrive");
				return;
			}
			std::unique_lock<std::mutex> lock(pair->mutex);
			pair->woken.wait_for(lock, std::chrono::milliseconds(1));
		}
	}
	state.SetItemsProcessed(state.iterations() * BATCH);
	state.SetBytesProcessed(state.iterations() * BATCH * size);
}
// Up to a notification's size (several per notification, then one each),
// and beyond it (one payload row each).
BENCHMARK(BM_ClusterBus)
		->Arg(16)
		->Arg(200)
		->Arg(1000)
		->Arg(5000)
		->Arg(20000)
		->Arg(100000)
		->Unit(benchmark::kMillisecond)
		->UseRealTime();

// BM_EditAcrossServers: a client of server A edits a node of a sector A
// holds; the time until a client of server B that holds the block gets the
// TOCLIENT_ADDNODE (A applies it, logs it in the database, announces it
// through the database's notifications; B applies it and sends it). Each
// iteration is one edit, timed by hand from its send to its arrival.
//
// By default both servers run in this process on the real PostgreSQL of
// scripts/pgserver (or GM_CLUSTER_DB's), on loopback. With GM_CLUSTER_A=HOST:PORT and
// GM_CLUSTER_B=HOST:PORT the clients join two servers already running
// (bench/cluster*.sh starts them with --cluster in network namespaces of
// their own); the sector is the one around node (0, 0, 0), which A takes
// when its client asks for its block first.
// One edit per this many milliseconds: within a player's 40 edits a second.
const int EDIT_PACE_MS = 30;
// An edit that has not arrived by then fails the run, seconds.
const double EDIT_HANG_GUARD_S = 10.0;

bool parseHostPort(const char *text, u32 &host, u16 &port)
{
	std::string s(text);
	size_t colon = s.rfind(':');
	if (colon == std::string::npos)
		return false;
	in_addr a;
	if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &a) != 1)
		return false;
	host = ntohl(a.s_addr);
	port = (u16)atoi(s.c_str() + colon + 1);
	return port != 0;
}

// Polls c until it gets an ADDNODE at p with material, the time it took
// from start; false past the hang guard.
bool waitForNode(TestClient &c, v3s16 p, u8 material,
		std::chrono::steady_clock::time_point start, double &seconds)
{
	auto end = start + std::chrono::microseconds((long long)(EDIT_HANG_GUARD_S * 1e6));
	while (std::chrono::steady_clock::now() < end) {
		Msg m;
		if (!c.poll(m))
			continue;
		if (msgCommand(m) != TOCLIENT_ADDNODE || m.size() < 9 || !(readV3S16(&m[2]) == p)
				|| m[8] != material)
			continue;
		seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		return true;
	}
	return false;
}

// A client through its handshake at host:port standing two nodes beside p,
// with block of p fetched.
bool joinBeside(TestClient &c, u32 host, u16 port, const char *name, v3s16 p)
{
	if (!c.connect(port, 10.0, host) || c.handshake(1, name, 10.0) != 1)
		return false;
	c.send(TestClient::playerPos(Map::intToFloat(p + v3s16(2, 0, 0)), v3f(0, 0, 0)));
	v3s16 block = Map::getNodeBlockPos(p);
	c.send(TestClient::position(TOSERVER_GETBLOCK, block), GAME_CHANNEL_BLOCKS);
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (std::chrono::steady_clock::now() < end) {
		Msg m;
		if (c.waitFor(TOCLIENT_BLOCKDATA, m, 1.0) && readV3S16(&m[2]) == block)
			return true;
	}
	return false;
}

void BM_EditAcrossServers(benchmark::State &state)
{
	std::ostream *old_dout = dout_server_ptr;
	std::ostringstream quiet;
	dout_server_ptr = &quiet;
	sockets_init();
	const v3s16 p(5, 6, 7);
	u32 host_a = 0x7f000001, host_b = 0x7f000001;
	u16 port_a = 0, port_b = 0;
	std::unique_ptr<ServerStepper> stepper;
	std::unique_ptr<ClusterMember> a, b;
	const char *ext_a = getenv("GM_CLUSTER_A"), *ext_b = getenv("GM_CLUSTER_B");
	if (ext_a != NULL || ext_b != NULL) {
		if (ext_a == NULL || ext_b == NULL || !parseHostPort(ext_a, host_a, port_a)
				|| !parseHostPort(ext_b, host_b, port_b)) {
			state.SkipWithError("GM_CLUSTER_A and GM_CLUSTER_B: both, each HOST:PORT");
			dout_server_ptr = old_dout;
			return;
		}
		state.SetLabel("external servers");
	} else {
		// The database of GM_CLUSTER_DB (another namespace's, over TCP), or
		// this process's test server.
		std::string conninfo;
		if (const char *db = getenv("GM_CLUSTER_DB")) {
			conninfo = db;
		} else {
			PgTestServer &pg = PgTestServer::get();
			conninfo = pg.newDatabase();
			if (conninfo.empty()) {
				state.SkipWithError(("no PostgreSQL server: " + pg.error()).c_str());
				dout_server_ptr = old_dout;
				return;
			}
		}
		stepper.reset(new ServerStepper());
		a = startClusterMember(conninfo, "alpha", *stepper);
		b = startClusterMember(conninfo, "beta", *stepper);
		v3s16 block = Map::getNodeBlockPos(p);
		a->cluster->ensureOwner(v2s16(block.X, block.Z));
		port_a = a->port;
		port_b = b->port;
		state.SetLabel("in-process servers, loopback");
	}
	{
		TestClient ca, cb;
		if (!joinBeside(ca, host_a, port_a, "editor", p)
				|| !joinBeside(cb, host_b, port_b, "watcher", p)) {
			state.SkipWithError("a client could not join or get its block");
		} else {
			std::vector<double> latencies;
			u8 material = MATERIAL_WATER;
			for (auto _ : state) {
				material = material == MATERIAL_WATER ? MATERIAL_TORCH : MATERIAL_WATER;
				u8 node[2] = {material, 0};
				auto start = std::chrono::steady_clock::now();
				ca.send(TestClient::addNode(p, node, 2));
				double s;
				if (!waitForNode(cb, p, material, start, s)) {
					state.SkipWithError("an edit never reached the other server's client");
					break;
				}
				state.SetIterationTime(s);
				latencies.push_back(s);
				// The editor acknowledges what it got meanwhile, and the pace
				// stays within its rate of edits.
				ca.drain(EDIT_PACE_MS / 1000.0);
				ca.forget();
				cb.forget();
			}
			if (!latencies.empty()) {
				std::sort(latencies.begin(), latencies.end());
				auto at = [&](double q) {
					return latencies[std::min(latencies.size() - 1,
										   (size_t)(q * latencies.size()))] * 1e3;
				};
				state.counters["p50_ms"] = at(0.50);
				state.counters["p99_ms"] = at(0.99);
				state.counters["max_ms"] = latencies.back() * 1e3;
				state.SetItemsProcessed(latencies.size());
			}
		}
	}
	if (a)
		stopClusterMember(a, *stepper);
	if (b)
		stopClusterMember(b, *stepper);
	dout_server_ptr = old_dout;
}
BENCHMARK(BM_EditAcrossServers)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);

// One message there and its answer back: the time of each iteration is a
// round trip between two members (the sender's pass, the notification,
// the receiver's pass and wake-up, twice), with nothing else waiting.
void BM_ClusterBusRoundTrip(benchmark::State &state)
{
	Pair *pair = Pair::get();
	if (pair == nullptr) {
		state.SkipWithError("no PostgreSQL server");
		return;
	}
	std::vector<ClusterMessage> got;
	auto await = [&](Cluster &c) {
		auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		for (;;) {
			got.clear();
			c.takeReceived(got);
			if (!got.empty())
				return true;
			if (std::chrono::steady_clock::now() > guard)
				return false;
			std::unique_lock<std::mutex> lock(pair->mutex);
			pair->woken.wait_for(lock, std::chrono::microseconds(100));
		}
	};
	for (auto _ : state) {
		pair->sender->post(CLUSTER_CHAT, "receiver", "ping");
		if (!await(*pair->receiver)) {
			state.SkipWithError("no ping");
			return;
		}
		pair->receiver->post(CLUSTER_CHAT, "sender", "pong");
		if (!await(*pair->sender)) {
			state.SkipWithError("no pong");
			return;
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClusterBusRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
