// Failures of a cluster, seen by real game clients (Client, as the bots run
// it) of two servers that bench/cluster_failures.sh starts with --cluster
// in network namespaces of their own (GM_CLUSTER_A, GM_CLUSTER_B:
// HOST:PORT). One iteration is one trial:
//
// BM_KillDuringEdits: A's two players stand at GM_CLUSTER_AREA (node X,Z;
// a sector A holds, since they made it) and one of them places a torch
// every 0.1 s on a free node around it; B's watcher stands among them with
// range 16 and sees each edit arrive. At a time drawn from GM_TRIAL_SEED
// (3 to 6 s into the edits) server A (pid GM_CLUSTER_A_PID) gets SIGKILL.
// Counters: gone_s, from the kill until B's watcher lists none of A's
// players; serves_s, until a newcomer at B has the whole view of range 64
// around the area (blocks of A's sectors that B did not hold) and an edit
// of its own there came back; announced, the edits the watcher saw more
// than 1 s before the kill; lost, those of them that a newcomer at B does
// not find in the world afterwards.
//
// BM_DatabaseRestart: an editor and a watcher on each server (the editor of
// A at GM_CLUSTER_AREA, of B at GM_CLUSTER_AREA_B; each watcher beside the
// other server's editor); 3 s into the edits GM_CLUSTER_DB_RESTART (a shell
// command) restarts the database, and the edits go on for 10 s more.
// Counters: announced (edits a watcher of the other server saw), lost (of
// those, what a newcomer to the other server does not find afterwards),
// refused (edits that never showed), connected (players still connected at
// the end, of 4).
//
// BM_NameAcrossServers: how long after a player's join at A the client of
// B lists it by name (bench/cluster_latency.sh names).
//
// BM_PlayersAcrossServers: how far behind B's client shows a player walking
// at A, and how long a chat line takes (bench/cluster_latency.sh players).

#include "client.h"
#include "clientmap.h"
#include "globals.h"
#include "map.h"
#include "mapnode.h"
#include "socket.h"
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <irrlicht.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include "player.h"
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{

typedef std::chrono::steady_clock Clock;

// Every step of all clients is this far apart, milliseconds.
const int STEP_MS = 2;
// One edit every this many seconds (a player may make 40 a second).
const double EDIT_EVERY_S = 0.1;
// A setup step (joining, a view arriving) that takes longer fails the run.
const double SETUP_GUARD_S = 60.0;
// After a failure, how long the probe waits for what it measures.
const double AFTER_GUARD_S = 30.0;
// Feet of a player held in the air this high, nodes: edits go around it.
const s16 HOLD_Y_NODES = 40;
// An edit's torch goes within this many nodes of its editor (reach 10).
const s16 EDIT_SPREAD_NODES = 6;

double since(Clock::time_point t)
{
	return std::chrono::duration<double>(Clock::now() - t).count();
}

bool hostPort(const char *name, Address &out)
{
	const char *v = getenv(name);
	if (v == NULL)
		return false;
	std::string s(v);
	size_t colon = s.rfind(':');
	in_addr a;
	if (colon == std::string::npos || inet_pton(AF_INET, s.substr(0, colon).c_str(), &a) != 1)
		return false;
	out = Address(ntohl(a.s_addr), (u16)atoi(s.c_str() + colon + 1));
	return true;
}

bool column(const char *name, v2s16 &out)
{
	const char *v = getenv(name);
	if (v == NULL)
		return false;
	int x, z;
	if (sscanf(v, "%d,%d", &x, &z) != 2)
		return false;
	out = v2s16(x, z);
	return true;
}

// One game client held where it was put.
struct Probe
{
	std::unique_ptr<Client> client;
	v3f feet;
	bool lost = false;
	Clock::time_point last = Clock::now();

	Probe(IrrlichtDevice *device, video::SMaterial *materials, const std::string &name,
			const Address &server, v3f at)
		: client(new Client(device, materials)), feet(at)
	{
		client->getLocalPlayer()->updateName(name.c_str());
		client->setStartPosition(feet);
		client->updateCamera(feet + v3f(0, 15, 0), v3f(0, 0, 1));
		client->connect(server);
	}
	void step()
	{
		if (lost)
			return;
		::Player *p = client->getLocalPlayer();
		{
			JMutexAutoLock lock(client->getEnvMutex());
			p->setPosition(feet);
			p->speed = v3f(0, 0, 0);
		}
		float dtime = std::chrono::duration<float>(Clock::now() - last).count();
		last = Clock::now();
		try {
			client->step(dtime);
		} catch (std::exception &) {
			lost = true;
			return;
		}
		if (client->connectedAndInitialized())
			client->updateCamera(feet + v3f(0, 15, 0), v3f(0, 0, 1));
	}
	bool ready() { return !lost && client->connectedAndInitialized(); }
	// The blocks within r of the feet's block are stored, lit and meshed.
	bool areaReady(s16 r)
	{
		v3s16 c = Map::getNodeBlockPos(Map::floatToInt(feet));
		return ready() && client->areaReady(core::aabbox3d<s16>(c - v3s16(r, r, r), c + v3s16(r, r, r)));
	}
	// The node at p, or 255 where this client holds none.
	u8 node(v3s16 p)
	{
		try {
			return client->getNode(p).d;
		} catch (InvalidPositionException &) {
			return 255;
		}
	}
};

// Steps every player until cond holds; false after guard_s.
template <class F> bool stepUntil(std::vector<Probe *> players, double guard_s, F cond)
{
	Clock::time_point start = Clock::now();
	while (since(start) < guard_s) {
		for (Probe *p : players)
			p->step();
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(STEP_MS));
	}
	return false;
}

void setRange(s16 nodes)
{
	JMutexAutoLock lock(g_range_mutex);
	g_viewing_range_nodes = nodes;
	g_generating_range_nodes = nodes;
	g_viewing_range_all = false;
}

v3f held(v2s16 c, s16 dx = 0, s16 dz = 0)
{
	return v3f((c.X + dx) * NODE_SIZE, HOLD_Y_NODES * NODE_SIZE, (c.Y + dz) * NODE_SIZE);
}

// Edits one free node after another around an editor: torches on air
// nodes (never where a player stands), in an order drawn from the seed.
struct Edits
{
	std::vector<v3s16> spots;
	size_t next = 0;
	// Spot (X, Y, Z) -> seconds after the start when the watcher had it.
	std::map<std::tuple<s16, s16, s16>, double> seen;
	std::vector<v3s16> sent;

	static std::tuple<s16, s16, s16> key(v3s16 p) { return std::make_tuple(p.X, p.Y, p.Z); }

	Edits(v2s16 c, std::mt19937 &rng)
	{
		for (s16 dx = -EDIT_SPREAD_NODES; dx <= EDIT_SPREAD_NODES; dx++)
			for (s16 dz = -EDIT_SPREAD_NODES; dz <= EDIT_SPREAD_NODES; dz++)
				for (s16 dy = 2; dy <= 5; dy++)
					if (std::abs(dx) >= 2 || std::abs(dz) >= 2)
						spots.push_back(v3s16(c.X + dx, HOLD_Y_NODES + dy, c.Y + dz));
		std::shuffle(spots.begin(), spots.end(), rng);
	}
	// Places the next spot that is air on the editor's map.
	void place(Probe &editor)
	{
		while (next < spots.size()) {
			v3s16 p = spots[next++];
			if (editor.node(p) != MATERIAL_AIR)
				continue;
			editor.client->addNode(p, MapNode(MATERIAL_TORCH));
			sent.push_back(p);
			return;
		}
	}
	// Notes when watcher first holds a torch at a spot sent.
	void watch(Probe &watcher, Clock::time_point t0)
	{
		for (const v3s16 &p : sent)
			if (seen.find(key(p)) == seen.end() && watcher.node(p) == MATERIAL_TORCH)
				seen[key(p)] = since(t0);
	}
};

struct Run
{
	IrrlichtDevice *device = nullptr;
	std::vector<video::SMaterial> materials{MATERIAL_ID_COUNT};
	std::vector<std::unique_ptr<Probe>> players;
	Run() { device = createDevice(video::EDT_NULL); }
	~Run()
	{
		for (auto &p : players)
			if (p->ready())
				p->client->leave(0.5f);
		players.clear();
		if (device)
			device->drop();
	}
	Probe &join(const std::string &name, const Address &server, v3f at)
	{
		players.emplace_back(new Probe(device, &materials[0], name, server, at));
		return *players.back();
	}
};

// How many of the spots seen before cutoff (seconds after t0) a newcomer
// to server does not find a torch at, once its view is there.
bool countLost(Run &run, const Address &server, v2s16 c, const Edits &edits, double cutoff,
		const std::string &name, int &announced, int &lost)
{
	Probe &check = run.join(name, server, held(c));
	if (!stepUntil({&check}, AFTER_GUARD_S, [&] { return check.areaReady(1); }))
		return false;
	for (auto &s : edits.seen) {
		if (s.second >= cutoff)
			continue;
		announced++;
		v3s16 p(std::get<0>(s.first), std::get<1>(s.first), std::get<2>(s.first));
		if (check.node(p) != MATERIAL_TORCH) {
			lost++;
			// Which, for whoever looks into a failed trial.
			fprintf(stderr, "lost: (%d,%d,%d) holds %d at %s\n", p.X, p.Y, p.Z, check.node(p),
					name.c_str());
		}
	}
	return true;
}

void BM_KillDuringEdits(benchmark::State &state)
{
	Address a, b;
	v2s16 area;
	const char *pid_text = getenv("GM_CLUSTER_A_PID");
	if (!hostPort("GM_CLUSTER_A", a) || !hostPort("GM_CLUSTER_B", b) ||
			!column("GM_CLUSTER_AREA", area) || pid_text == NULL) {
		state.SkipWithError("GM_CLUSTER_A, GM_CLUSTER_B (HOST:PORT), GM_CLUSTER_AREA (X,Z) and "
							"GM_CLUSTER_A_PID are needed (bench/cluster_failures.sh)");
		return;
	}
	std::mt19937 rng(atoi(getenv("GM_TRIAL_SEED") ? getenv("GM_TRIAL_SEED") : "1"));
	double kill_after_s = std::uniform_real_distribution<double>(3.0, 6.0)(rng);
	for (auto _ : state) {
		setRange(16);
		Run run;
		Probe &editor = run.join("editor", a, held(area));
		Probe &second = run.join("second", a, held(area, -3, 3));
		std::vector<Probe *> all = {&editor, &second};
		if (!stepUntil(all, SETUP_GUARD_S, [&] { return editor.areaReady(1) && second.ready(); })) {
			state.SkipWithError("A's players did not get their view");
			return;
		}
		Probe &watcher = run.join("watcher", b, held(area, 3, -3));
		all.push_back(&watcher);
		// The watcher lists both of A's players and holds the blocks.
		auto listsA = [&] {
			std::set<std::string> names;
			for (u16 id : watcher.client->connectedPlayerIds())
				names.insert(watcher.client->playerName(id));
			return names.count("editor") + names.count("second");
		};
		if (!stepUntil(all, SETUP_GUARD_S, [&] { return watcher.areaReady(1) && listsA() == 2; })) {
			state.SkipWithError("B's watcher did not get its view or A's players");
			return;
		}
		Edits edits(area, rng);
		Clock::time_point t0 = Clock::now(), last_edit = t0 - std::chrono::seconds(1);
		stepUntil(all, kill_after_s, [&] {
			if (since(last_edit) >= EDIT_EVERY_S) {
				last_edit = Clock::now();
				edits.place(editor);
			}
			edits.watch(watcher, t0);
			return false;
		});
		double killed_at = since(t0);
		kill((pid_t)atoi(pid_text), SIGKILL);
		editor.lost = second.lost = true;
		Clock::time_point k = Clock::now();
		double gone_s = -1;
		std::vector<Probe *> b_side = {&watcher};
		stepUntil(b_side, AFTER_GUARD_S, [&] {
			edits.watch(watcher, t0);
			if (gone_s < 0 && listsA() == 0)
				gone_s = since(k);
			return gone_s >= 0;
		});
		// A newcomer at B with the whole view around the area: blocks B never
		// held, of sectors A held; then an edit of its own there.
		setRange(64);
		Probe &newcomer = run.join("newcomer", b, held(area, 0, 2));
		b_side.push_back(&newcomer);
		double serves_s = -1;
		bool viewed = stepUntil(b_side, AFTER_GUARD_S, [&] {
			return newcomer.ready() &&
				   newcomer.client->areaReady(newcomer.client->getMap().getDisplayedBlockArea());
		});
		v3s16 own(area.X + 1, HOLD_Y_NODES - 3, area.Y - 1);
		Clock::time_point tried = Clock::now() - std::chrono::seconds(1);
		if (viewed)
			stepUntil(b_side, AFTER_GUARD_S, [&] {
				if (newcomer.node(own) == MATERIAL_TORCH)
					return true;
				if (since(tried) >= 0.5) {
					tried = Clock::now();
					newcomer.client->addNode(own, MapNode(MATERIAL_TORCH));
				}
				return false;
			});
		if (newcomer.node(own) == MATERIAL_TORCH)
			serves_s = since(k);
		int announced = 0, lost = 0;
		setRange(16);
		if (!countLost(run, b, area, edits, killed_at - 1.0, "checker", announced, lost)) {
			state.SkipWithError("a newcomer at B did not get the area after the kill");
			return;
		}
		state.SetIterationTime(since(k));
		state.counters["edits"] = edits.sent.size();
		state.counters["announced"] = announced;
		state.counters["lost"] = lost;
		state.counters["gone_s"] = gone_s;
		state.counters["serves_s"] = serves_s;
	}
}
BENCHMARK(BM_KillDuringEdits)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_DatabaseRestart(benchmark::State &state)
{
	Address a, b;
	v2s16 area_a, area_b;
	const char *restart = getenv("GM_CLUSTER_DB_RESTART");
	if (!hostPort("GM_CLUSTER_A", a) || !hostPort("GM_CLUSTER_B", b) ||
			!column("GM_CLUSTER_AREA", area_a) || !column("GM_CLUSTER_AREA_B", area_b) ||
			restart == NULL) {
		state.SkipWithError("GM_CLUSTER_A, GM_CLUSTER_B, GM_CLUSTER_AREA, GM_CLUSTER_AREA_B and "
							"GM_CLUSTER_DB_RESTART are needed (bench/cluster_failures.sh)");
		return;
	}
	std::mt19937 rng(atoi(getenv("GM_TRIAL_SEED") ? getenv("GM_TRIAL_SEED") : "1"));
	for (auto _ : state) {
		setRange(16);
		Run run;
		Probe &edit_a = run.join("edit_a", a, held(area_a));
		Probe &edit_b = run.join("edit_b", b, held(area_b));
		std::vector<Probe *> all = {&edit_a, &edit_b};
		if (!stepUntil(all, SETUP_GUARD_S, [&] { return edit_a.areaReady(1) && edit_b.areaReady(1); })) {
			state.SkipWithError("the editors did not get their view");
			return;
		}
		Probe &watch_a = run.join("watch_a", b, held(area_a, 3, -3));
		Probe &watch_b = run.join("watch_b", a, held(area_b, 3, -3));
		all.push_back(&watch_a);
		all.push_back(&watch_b);
		if (!stepUntil(all, SETUP_GUARD_S, [&] { return watch_a.areaReady(1) && watch_b.areaReady(1); })) {
			state.SkipWithError("the watchers did not get their view");
			return;
		}
		Edits edits_a(area_a, rng), edits_b(area_b, rng);
		Clock::time_point t0 = Clock::now(), last_edit = t0 - std::chrono::seconds(1);
		bool restarted = false;
		std::thread restarter;
		stepUntil(all, 13.0, [&] {
			if (since(last_edit) >= EDIT_EVERY_S) {
				last_edit = Clock::now();
				edits_a.place(edit_a);
				edits_b.place(edit_b);
			}
			edits_a.watch(watch_a, t0);
			edits_b.watch(watch_b, t0);
			if (!restarted && since(t0) >= 3.0) {
				restarted = true;
				// Beside the steps: the clients go on while it runs.
				restarter = std::thread([restart] { (void)!system(restart); });
			}
			return false;
		});
		restarter.join();
		// What arrives late still counts as announced.
		stepUntil(all, 3.0, [&] {
			edits_a.watch(watch_a, t0);
			edits_b.watch(watch_b, t0);
			return false;
		});
		int connected = 0;
		for (Probe *p : all)
			connected += p->ready() ? 1 : 0;
		int announced = 0, lost = 0;
		// Each server's edits as a newcomer to the other finds them.
		if (!countLost(run, b, area_a, edits_a, 1e9, "check_a", announced, lost) ||
				!countLost(run, a, area_b, edits_b, 1e9, "check_b", announced, lost)) {
			state.SkipWithError("a newcomer did not get its area after the restart");
			return;
		}
		state.SetIterationTime(since(t0));
		state.counters["edits"] = edits_a.sent.size() + edits_b.sent.size();
		state.counters["announced"] = announced;
		state.counters["refused"] = edits_a.sent.size() + edits_b.sent.size() - announced;
		state.counters["lost"] = lost;
		state.counters["connected"] = connected;
	}
}
BENCHMARK(BM_DatabaseRestart)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Names across the cluster: B's watcher is connected; then players join A
// one after another (GM_BENCH_JOINS, default 10), each leaving before the
// next. Counters: the seconds from a join's start (its connect) until the
// watcher lists it by name, p50 and max, and misses (not listed within the
// guard).
void BM_NameAcrossServers(benchmark::State &state)
{
	Address a, b;
	v2s16 area;
	if (!hostPort("GM_CLUSTER_A", a) || !hostPort("GM_CLUSTER_B", b) ||
			!column("GM_CLUSTER_AREA", area)) {
		state.SkipWithError("GM_CLUSTER_A, GM_CLUSTER_B (HOST:PORT) and GM_CLUSTER_AREA (X,Z) are "
							"needed (bench/cluster_latency.sh names)");
		return;
	}
	int joins = getenv("GM_BENCH_JOINS") ? atoi(getenv("GM_BENCH_JOINS")) : 10;
	for (auto _ : state) {
		setRange(16);
		Run run;
		Probe &watcher = run.join("watcher", b, held(area, 3, -3));
		if (!stepUntil({&watcher}, SETUP_GUARD_S, [&] { return watcher.areaReady(1); })) {
			state.SkipWithError("B's watcher did not get its view");
			return;
		}
		std::vector<double> took;
		int misses = 0;
		for (int j = 0; j < joins; j++) {
			std::string name = "joiner" + std::to_string(j);
			Clock::time_point start = Clock::now();
			Probe &joiner = run.join(name, a, held(area, -3, 3));
			bool listed = stepUntil({&watcher, &joiner}, AFTER_GUARD_S, [&] {
				for (u16 id : watcher.client->connectedPlayerIds())
					if (watcher.client->playerName(id) == name)
						return true;
				return false;
			});
			if (listed)
				took.push_back(since(start));
			else
				misses++;
			joiner.client->leave(1.0f);
			joiner.lost = true;
		}
		std::sort(took.begin(), took.end());
		state.SetIterationTime(1);
		state.counters["joins"] = joins;
		state.counters["misses"] = misses;
		if (!took.empty()) {
			state.counters["name_p50_s"] = took[took.size() / 2];
			state.counters["name_max_s"] = took.back();
		}
	}
}
BENCHMARK(BM_NameAcrossServers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Positions and chat across the cluster: A's walker walks along +X at 2
// nodes a second for GM_BENCH_MEASURE_S (default 20) seconds and says a
// line every 1.2 s; B's watcher, beside its path, looks at each step where
// it shows the walker and when each line arrives. Counters: behind_p50_ms,
// behind_p99_ms (how long before the watcher's step the walker was where the
// watcher shows it), chat_p50_ms, chat_max_ms and chat_lost.
void BM_PlayersAcrossServers(benchmark::State &state)
{
	Address a, b;
	v2s16 area;
	if (!hostPort("GM_CLUSTER_A", a) || !hostPort("GM_CLUSTER_B", b) ||
			!column("GM_CLUSTER_AREA", area)) {
		state.SkipWithError("GM_CLUSTER_A, GM_CLUSTER_B (HOST:PORT) and GM_CLUSTER_AREA (X,Z) are "
							"needed (bench/cluster_latency.sh players)");
		return;
	}
	const double measure_s = getenv("GM_BENCH_MEASURE_S") ? atof(getenv("GM_BENCH_MEASURE_S")) : 20;
	const float WALK_UNITS_PER_S = 20.0f;
	const double CHAT_EVERY_S = 1.2;
	for (auto _ : state) {
		setRange(16);
		Run run;
		Probe &walker = run.join("walker", a, held(area));
		Probe &watcher = run.join("watcher", b, held(area, 0, 3));
		std::vector<Probe *> both = {&walker, &watcher};
		u16 walker_id = 0;
		if (!stepUntil(both, SETUP_GUARD_S, [&] {
				if (!walker.areaReady(1) || !watcher.areaReady(1))
					return false;
				for (u16 id : watcher.client->connectedPlayerIds())
					if (watcher.client->playerName(id) == "walker")
						walker_id = id;
				return walker_id != 0;
			})) {
			state.SkipWithError("the watcher did not get its view or the walker");
			return;
		}
		// Where the walker was when: X grows with time, so the X the watcher
		// shows tells when the walker stood there.
		std::vector<std::pair<double, float>> path;
		std::vector<double> behind, chat;
		std::map<std::string, double> said;
		Clock::time_point t0 = Clock::now();
		const float x0 = walker.feet.X;
		double last_chat = -CHAT_EVERY_S;
		int lines = 0;
		stepUntil(both, measure_s, [&] {
			double t = since(t0);
			walker.feet.X = x0 + WALK_UNITS_PER_S * (float)t;
			path.push_back({t, walker.feet.X});
			if (t - last_chat >= CHAT_EVERY_S) {
				last_chat = t;
				std::string line = "line " + std::to_string(lines++);
				said[line] = t;
				walker.client->sendChatMessage(line);
			}
			for (const Client::ChatMessage &m : watcher.client->takeChatMessages()) {
				auto i = said.find(m.text);
				if (i != said.end()) {
					chat.push_back(t - i->second);
					said.erase(i);
				}
			}
			float shown = -1e9f;
			{
				core::list<::Player *> players = watcher.client->getPlayers();
				JMutexAutoLock lock(watcher.client->getEnvMutex());
				for (core::list<::Player *>::Iterator i = players.begin(); i != players.end(); i++)
					if ((*i)->peer_id == walker_id)
						shown = (*i)->getPosition().X;
			}
			// Only once it has moved on from where it started.
			if (shown > x0 + 1.0f) {
				auto at = std::lower_bound(path.begin(), path.end(), shown,
						[](const std::pair<double, float> &p, float x) { return p.second < x; });
				if (at != path.end())
					behind.push_back(t - at->first);
			}
			return false;
		});
		auto at = [](std::vector<double> &v, double q) {
			std::sort(v.begin(), v.end());
			return v.empty() ? -1 : v[std::min(v.size() - 1, (size_t)(q * v.size()))] * 1e3;
		};
		state.SetIterationTime(measure_s);
		state.counters["behind_p50_ms"] = at(behind, 0.5);
		state.counters["behind_p99_ms"] = at(behind, 0.99);
		state.counters["chat_p50_ms"] = at(chat, 0.5);
		state.counters["chat_max_ms"] = at(chat, 1.0);
		state.counters["chat_lost"] = said.size();
	}
}
BENCHMARK(BM_PlayersAcrossServers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
	sockets_init();
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
