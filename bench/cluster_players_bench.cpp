// The players of a cluster through two real servers on one real PostgreSQL
// database (scripts/pgserver), a game client on each: how long after a
// player's join the other server's client shows its name, how far behind a
// walking player's position is on the other server's client, and how long
// a chat line takes from one server's client to the other's.
//
// GM_BENCH_MEASURE_S: the seconds of walking and chatting (default 30);
// joins: GM_BENCH_JOINS (default 10).
//
//   build/release/bench/cluster_players_bench

#include "client.h"
#include "cluster.h"
#include "debug.h"
#include "pgstore.h"
#include "player.h"
#include "server.h"
#include "server/pgtestserver.h"
#include "server/testclient.h"
#include <benchmark/benchmark.h>
#include <irrlicht.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace
{

typedef std::chrono::steady_clock Clock;

// How long a setup step may take before the run counts as failed, s.
const double SETUP_WAIT_S = 60.0;
// Walking speed of the measured player, world units per second (2 nodes).
const float WALK_UNITS_PER_S = 20.0f;
// A chat line every this many seconds: within the server's 5 per 5 s.
const double CHAT_EVERY_S = 1.2;
// How long each round sleeps between steps, ms: the game's frame loop is
// about this fine at 60 frames a second, or finer.
const int ROUND_MS = 5;

double envNumber(const char *name, double fallback)
{
	const char *v = getenv(name);
	return v != NULL && atof(v) > 0 ? atof(v) : fallback;
}

double seconds(Clock::time_point from, Clock::time_point to)
{
	return std::chrono::duration<double>(to - from).count();
}

double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return -1;
	std::sort(v.begin(), v.end());
	size_t i = (size_t)(p * (v.size() - 1) + 0.5);
	return v[std::min(i, v.size() - 1)];
}

struct Joined
{
	std::unique_ptr<Client> client;
	bool gone = false;
};

// Two member servers and their clients, stepped in wall time on this thread.
struct TwoServers
{
	std::string conninfo;
	IrrlichtDevice *device = NULL;
	video::SMaterial materials[MATERIAL_ID_COUNT];
	std::vector<std::unique_ptr<Server>> servers;
	std::vector<u16> ports;
	std::vector<std::unique_ptr<Joined>> clients;
	Clock::time_point last = Clock::now();

	~TwoServers()
	{
		clients.clear();
		servers.clear();
		if (device)
			device->drop();
	}
	bool start(const std::string &name)
	{
		for (int attempt = 0; attempt < 5; attempt++) {
			u16 port = pickFreeUdpPort();
			std::unique_ptr<Server> s(new Server(
					std::unique_ptr<WorldStore>(new PgStore(conninfo, true)), name));
			Cluster::Options o;
			o.conninfo = conninfo;
			o.name = name;
			o.address = "127.0.0.1";
			o.port = port;
			s->setCluster(std::unique_ptr<Cluster>(new Cluster(o)));
			try {
				s->start(port);
			} catch (SocketException &) {
				continue;
			}
			servers.push_back(std::move(s));
			ports.push_back(port);
			return true;
		}
		return false;
	}
	Joined &join(size_t server, const std::string &name)
	{
		clients.emplace_back(new Joined());
		Joined &j = *clients.back();
		j.client.reset(new Client(device, materials));
		j.client->getLocalPlayer()->updateName(name.c_str());
		j.client->connect(Address(127, 0, 0, 1, ports[server]));
		return j;
	}
	void round(const std::function<void()> &each)
	{
		Clock::time_point now = Clock::now();
		float dtime = std::chrono::duration<float>(now - last).count();
		last = now;
		if (each)
			each();
		for (std::unique_ptr<Server> &s : servers)
			s->step(dtime);
		for (std::unique_ptr<Joined> &j : clients) {
			if (j->gone)
				continue;
			try {
				j->client->step(dtime);
			} catch (ServerDisconnectedException &) {
				j->gone = true;
			}
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(ROUND_MS));
	}
	bool until(const std::function<bool()> &done, const std::function<void()> &each = nullptr,
			double max_s = SETUP_WAIT_S)
	{
		Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
				std::chrono::duration<double>(max_s));
		while (!done()) {
			if (Clock::now() > end)
				return false;
			round(each);
		}
		return true;
	}
	static u16 idOf(Client &c, const std::string &name)
	{
		std::vector<u16> ids = c.connectedPlayerIds();
		for (u16 id : ids)
			if (id != ids[0] && c.playerName(id) == name)
				return id;
		return 0;
	}
	static Player *remote(Client &c, u16 id)
	{
		core::list<Player *> players = c.getPlayers();
		for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++)
			if (!(*i)->isLocal() && (*i)->peer_id == id)
				return *i;
		return NULL;
	}
};

void BM_ClusterPlayers(benchmark::State &state)
{
	PgTestServer &pg = PgTestServer::get();
	if (!pg.running()) {
		state.SkipWithError(("no PostgreSQL server: " + pg.error()).c_str());
		return;
	}
	sockets_init();
	std::ostream *old_server = dout_server_ptr, *old_client = dout_client_ptr;
	dout_server_ptr = &dummyout;
	dout_client_ptr = &dummyout;
	const double measure_s = envNumber("GM_BENCH_MEASURE_S", 30);
	const int joins = (int)envNumber("GM_BENCH_JOINS", 10);
	std::vector<double> name_s, name_here_s, behind_s, chat_s;
	for (auto _ : state) {
		TwoServers t;
		t.conninfo = pg.newDatabase();
		t.device = createDevice(video::EDT_NULL);
		if (t.conninfo.empty() || t.device == NULL || !t.start("A") || !t.start("B")) {
			state.SkipWithError("the servers could not start");
			break;
		}
		Joined &ada = t.join(0, "Ada");
		if (!t.until([&] { return ada.client->connectedAndInitialized(); })) {
			state.SkipWithError("Ada could not join");
			break;
		}
		// Joins on B: from each one's acceptance until the other server's
		// client shows its name, and the other way round.
		Joined *bob = NULL;
		bool failed = false;
		for (int k = 0; k < joins && !failed; k++) {
			std::string name = "Bob" + std::to_string(k);
			Joined &j = t.join(1, name);
			failed = !t.until([&] { return j.client->connectedAndInitialized(); });
			Clock::time_point joined = Clock::now();
			bool a_sees = false, b_sees = false;
			failed = failed || !t.until([&] {
				if (!a_sees && TwoServers::idOf(*ada.client, name) != 0) {
					a_sees = true;
					name_s.push_back(seconds(joined, Clock::now()));
				}
				if (!b_sees && TwoServers::idOf(*j.client, "Ada") != 0) {
					b_sees = true;
					name_here_s.push_back(seconds(joined, Clock::now()));
				}
				return a_sees && b_sees;
			});
			if (k + 1 < joins) {
				j.client->leave();
				j.gone = true;
			} else {
				bob = &j;
			}
		}
		if (failed || bob == NULL) {
			state.SkipWithError("a join was not seen");
			break;
		}

		// Ada walks along +X; Bob's client shows her at some X, which she
		// had (X - x0) / speed after she started: that long behind.
		u16 ada_id = TwoServers::idOf(*bob->client, "Ada");
		u16 bob_id = TwoServers::idOf(*ada.client, bob->client->getLocalPlayer()->getName());
		v3f start = ada.client->getLocalPlayer()->getPosition();
		Clock::time_point walk_start = Clock::now();
		float last_seen_x = -1e9;
		Clock::time_point next_chat = walk_start;
		std::vector<std::pair<std::string, Clock::time_point>> said;
		size_t heard_count = 0;
		t.until([&] { return seconds(walk_start, Clock::now()) >= measure_s; },
				[&] {
					Clock::time_point now = Clock::now();
					float x = start.X + WALK_UNITS_PER_S * (float)seconds(walk_start, now);
					ada.client->getLocalPlayer()->setPosition(v3f(x, start.Y, start.Z));
					ada.client->getLocalPlayer()->speed = v3f(0, 0, 0);
					Player *seen = TwoServers::remote(*bob->client, ada_id);
					if (seen != NULL && seen->getPosition().X != last_seen_x
							&& seen->getPosition().X > start.X) {
						last_seen_x = seen->getPosition().X;
						double at = (last_seen_x - start.X) / WALK_UNITS_PER_S;
						behind_s.push_back(seconds(walk_start, now) - at);
					}
					if (now >= next_chat) {
						next_chat = now + std::chrono::milliseconds((int)(CHAT_EVERY_S * 1000));
						std::string text = "line " + std::to_string(said.size());
						bob->client->sendChatMessage(text);
						said.push_back(std::make_pair(text, now));
					}
					for (Client::ChatMessage &m : ada.client->takeChatMessages())
						for (std::pair<std::string, Clock::time_point> &s : said)
							if (m.sender == bob_id && m.text == s.first) {
								chat_s.push_back(seconds(s.second, now));
								heard_count++;
							}
				},
				measure_s + SETUP_WAIT_S);
		state.counters["chat_lost"] = (double)(said.size() - heard_count);
	}
	dout_server_ptr = old_server;
	dout_client_ptr = old_client;
	// The joiner's name on the other server's client; the other server's
	// player's name on the joiner's.
	state.counters["name_p50_ms"] = percentile(name_s, 0.5) * 1000;
	state.counters["name_max_ms"] = percentile(name_s, 1.0) * 1000;
	state.counters["name_back_p50_ms"] = percentile(name_here_s, 0.5) * 1000;
	state.counters["name_back_max_ms"] = percentile(name_here_s, 1.0) * 1000;
	state.counters["behind_p50_ms"] = percentile(behind_s, 0.5) * 1000;
	state.counters["behind_p99_ms"] = percentile(behind_s, 0.99) * 1000;
	state.counters["behind_max_ms"] = percentile(behind_s, 1.0) * 1000;
	state.counters["positions_seen"] = behind_s.size();
	state.counters["chat_p50_ms"] = percentile(chat_s, 0.5) * 1000;
	state.counters["chat_p99_ms"] = percentile(chat_s, 0.99) * 1000;
	state.counters["chat_max_ms"] = percentile(chat_s, 1.0) * 1000;
}
BENCHMARK(BM_ClusterPlayers)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
