#ifndef SERVER_LOAD_HEADER
#define SERVER_LOAD_HEADER

// Load run of a real server on loopback: K clients, each keeping a number
// of block requests in flight until it has fetched its own set of distinct
// blocks around the origin. The blocks are new, so every request includes
// generating its sector or block. The run is bounded in wall time.

#include "debug.h"
#include "server.h"
#include "server/testclient.h"
#include "tempdir.h"
#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

// Threads that run the clients (each its share of them).
#define LOAD_CLIENT_THREADS 4
// An unanswered request is asked again after this many seconds (and again
// after each further interval).
#define REASK_S 1.0

struct LoadResult
{
	u32 blocks = 0; // answers received
	u32 expected = 0;
	double seconds = 0;
	double p50_ms = 0, p99_ms = 0, max_ms = 0;
	u32 peers_dropped = 0; // clients that lost the server or lost their player
	long rss_kib = 0; // of the whole process, server and clients, after the run
	double server_cpu_s = 0;  // of the server's own threads (network thread, block pool)
	double process_cpu_s = 0; // of the whole process, clients included
	u64 socket_drops = 0; // datagrams the server's socket dropped (its buffer was full)
	bool setup_failed = false;
};

// Datagrams dropped so far by the UDP sockets bound to local port port
// (the "drops" column of /proc/net/udp); 0 where it cannot be read.
inline u64 udpSocketDrops(u16 port)
{
	std::ifstream f("/proc/net/udp");
	std::string line;
	std::getline(f, line); // the column names
	u64 drops = 0;
	while (std::getline(f, line)) {
		// "sl local_address rem_address st tx_queue:rx_queue tr:tm retrnsmt
		// uid timeout inode ref pointer drops", addresses as HEX:HEXPORT.
		size_t colon = line.find(':', line.find(':') + 1);
		if (colon == std::string::npos)
			continue;
		if ((u16)strtoul(line.c_str() + colon + 1, NULL, 16) != port)
			continue;
		size_t last = line.find_last_not_of(" \n");
		size_t start = line.find_last_of(' ', last);
		drops += strtoull(line.c_str() + start + 1, NULL, 10);
	}
	return drops;
}

inline long currentRssKib()
{
	std::ifstream f("/proc/self/status");
	std::string line;
	while (std::getline(f, line))
		if (line.compare(0, 6, "VmRSS:") == 0)
			return atol(line.c_str() + 6);
	return 0;
}

inline double processCpuSeconds()
{
	timespec ts;
	if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
		return 0;
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Block k of the sequence: sectors in a square spiral around (0, 0), eight
// blocks (Y -2 ... 5) per sector.
inline v3s16 loadBlockPos(u32 k)
{
	const u32 per_sector = 8;
	u32 sector = k / per_sector;
	s16 y = (s16)(k % per_sector) - 2;
	// Square spiral: ring r holds 8r sectors.
	if (sector == 0)
		return v3s16(0, y, 0);
	u32 r = 1;
	u32 first = 1;
	while (first + 8 * r <= sector) {
		first += 8 * r;
		r++;
	}
	s32 i = sector - first; // 0 ... 8r-1 along the ring
	s32 side = i / (2 * r), off = i % (2 * r);
	s32 R = r, x, z;
	switch (side) {
	case 0: x = -R + off; z = -R; break;
	case 1: x = R; z = -R + off; break;
	case 2: x = R - off; z = R; break;
	default: x = -R; z = R - off; break;
	}
	return v3s16(x, y, z);
}

// Where client c stands and fetches: with shared, every client at the
// origin; otherwise each its own square of 5 x 5 sectors (20 in a row), so
// that its blocks are within reach of where it stands and it never moves
// faster than a player walks.
inline v3s16 loadClientOrigin(size_t c, bool shared)
{
	if (shared)
		return v3s16(0, 0, 0);
	return v3s16((s16)(c % 20 * 5), 0, (s16)(c / 20 * 5));
}

// With shared, every client fetches the same blocks nearest the origin
// (each starting at its own place in the sequence, so the generation of
// the area is spread over the clients); otherwise each client has its own
// blocks around its own place and every request includes generating them.
inline LoadResult runServerLoad(int clients, int in_flight, int blocks_each, bool shared,
		double max_wall_s)
{
	typedef std::chrono::steady_clock clock;
	LoadResult res;
	res.expected = clients * blocks_each;

	std::string dir;
	try {
		dir = makeTempDir("gm_server_load");
	} catch (std::runtime_error &) {
		res.setup_failed = true;
		return res;
	}
	std::ostream *old_dout = dout_server_ptr;
	dout_server_ptr = &dummyout;
	sockets_init();

	// An existing save directory that holds no world makes the server run
	// a new world in memory with saving disabled: the run measures serving,
	// and tearing down writes nothing. (An empty one would count as no
	// world and be written.)
	std::string mapdir = dir + "/map";
	mkdir(mapdir.c_str(), 0755);
	std::ofstream(mapdir + "/not-a-world");
	{
		Server server(mapdir);
		u16 port = startOnFreePort(server);

		std::vector<std::unique_ptr<TestClient>> cs;
		for (int i = 0; i < clients && port != 0; i++) {
			cs.emplace_back(new TestClient());
			if (!cs.back()->connect(port) || cs.back()->handshake(SER_FMT_VER_HIGHEST, "load") < 0)
				res.setup_failed = true;
			cs.back()->connection().setTimeoutMs(0);
		}
		if (port == 0)
			res.setup_failed = true;

		// Clients are served by a few threads of their own, as separate
		// programs would be; the benchmark thread steps the server as the
		// dedicated loop does.
		int threads = std::min<int>(LOAD_CLIENT_THREADS, cs.size());
		std::vector<std::vector<double>> lat(threads);
		std::vector<u32> done(threads, 0);
		std::atomic<bool> stop_all(false);
		double server_cpu0 = server.threadsCpuSeconds();
		double process_cpu0 = processCpuSeconds();
		clock::time_point start = clock::now();
		auto worker = [&](int t) {
			struct State
			{
				u32 next = 0;
				std::vector<std::pair<v3s16, clock::time_point>> pending;
				std::map<v3s16, int> reasked; // times each pending block was asked again
			};
			std::vector<size_t> mine;
			for (size_t c = t; c < cs.size(); c += threads)
				mine.push_back(c);
			std::vector<State> st(mine.size());
			u32 want = mine.size() * blocks_each;
			auto issue = [&](size_t j) {
				State &s = st[j];
				size_t c = mine[j];
				if (!cs[c]->connection().Connected())
					return;
				while ((int)s.pending.size() < in_flight && (int)s.next < blocks_each) {
					u32 k = shared ? (c * 37 + s.next) % blocks_each : s.next;
					s.next++;
					v3s16 p = loadBlockPos(k) + loadClientOrigin(c, shared);
					s.pending.push_back(std::make_pair(p, clock::now()));
					cs[c]->send(TestClient::position(TOSERVER_GETBLOCK, p), GAME_CHANNEL_BLOCKS);
				}
			};
			// Each client tells where it is, as a real one does every
			// 0.2 s: in the middle of its blocks.
			auto tellPosition = [&](size_t j) {
				size_t c = mine[j];
				// A client that lost the server sends nothing more (it is
				// counted as dropped at the end).
				if (!cs[c]->connection().Connected())
					return;
				v3s16 b = loadClientOrigin(c, shared) + v3s16(0, 1, 0);
				v3f pos((b.X * 16 + 8) * 10.0f, (b.Y * 16 + 8) * 10.0f, (b.Z * 16 + 8) * 10.0f);
				cs[c]->send(TestClient::playerPos(pos, v3f(0, 0, 0)), GAME_CHANNEL_MAIN, false);
			};
			for (size_t j = 0; j < mine.size(); j++) {
				tellPosition(j);
				issue(j);
			}
			clock::time_point last_step = clock::now();
			clock::time_point last_position = last_step;
			while (done[t] < want && !stop_all) {
				clock::time_point now = clock::now();
				double dt = std::chrono::duration<double>(now - last_step).count();
				if (dt >= 0.1) {
					for (size_t c : mine)
						cs[c]->connection().RunTimeouts(dt);
					last_step = now;
				}
				if (std::chrono::duration<double>(now - last_position).count() >= 0.2) {
					for (size_t j = 0; j < mine.size(); j++) {
						tellPosition(j);
						// A request the server dropped (over its rate, or
						// ahead of the position) is asked again, as real
						// clients do; its latency counts from the first ask.
						size_t c = mine[j];
						if (!cs[c]->connection().Connected())
							continue;
						for (auto &q : st[j].pending)
							if (std::chrono::duration<double>(now - q.second).count() >= REASK_S
									* (1 + st[j].reasked[q.first])) {
								st[j].reasked[q.first]++;
								cs[c]->send(TestClient::position(TOSERVER_GETBLOCK, q.first),
										GAME_CHANNEL_BLOCKS);
							}
					}
					last_position = now;
				}
				bool any = false;
				for (size_t j = 0; j < mine.size(); j++) {
					Msg m;
					while (cs[mine[j]]->poll(m)) {
						any = true;
						if (msgCommand(m) != TOCLIENT_BLOCKDATA || m.size() < 8)
							continue;
						v3s16 p = readV3S16(&m[2]);
						State &s = st[j];
						for (size_t i = 0; i < s.pending.size(); i++) {
							if (s.pending[i].first != p)
								continue;
							lat[t].push_back(std::chrono::duration<double, std::milli>(
									clock::now() - s.pending[i].second)
											.count());
							s.pending.erase(s.pending.begin() + i);
							done[t]++;
							break;
						}
						issue(j);
					}
				}
				if (!any)
					usleep(50);
			}
		};
		std::vector<std::thread> pool;
		if (!res.setup_failed)
			for (int t = 0; t < threads; t++)
				pool.emplace_back(worker, t);
		clock::time_point last_step = start;
		for (;;) {
			u32 sum = 0;
			// done[] is read racily here only to decide when to stop
			// stepping; the totals are taken after the joins.
			for (int t = 0; t < threads; t++)
				sum += __atomic_load_n(&done[t], __ATOMIC_RELAXED);
			bool all_done = res.setup_failed || sum >= res.expected;
			double since = std::chrono::duration<double>(clock::now() - start).count();
			if (all_done || since > max_wall_s)
				break;
			clock::time_point now = clock::now();
			double dt = std::chrono::duration<double>(now - last_step).count();
			if (dt >= 0.1) {
				server.step(dt);
				last_step = now;
			}
			usleep(1000);
		}
		stop_all = true;
		for (auto &th : pool)
			th.join();
		res.seconds = std::chrono::duration<double>(clock::now() - start).count();
		res.server_cpu_s = server.threadsCpuSeconds() - server_cpu0;
		res.process_cpu_s = processCpuSeconds() - process_cpu0;

		std::vector<double> lat_ms;
		for (int t = 0; t < threads; t++) {
			res.blocks += done[t];
			lat_ms.insert(lat_ms.end(), lat[t].begin(), lat[t].end());
		}
		std::sort(lat_ms.begin(), lat_ms.end());
		if (!lat_ms.empty()) {
			res.p50_ms = lat_ms[lat_ms.size() / 2];
			res.p99_ms = lat_ms[std::min(lat_ms.size() - 1, (size_t)(lat_ms.size() * 0.99))];
			res.max_ms = lat_ms.back();
		}
		u32 players = server.getPlayerInfo().size();
		for (auto &c : cs)
			if (!c->connection().Connected())
				res.peers_dropped++;
		if (players < cs.size())
			res.peers_dropped = std::max<u32>(res.peers_dropped, cs.size() - players);
		res.rss_kib = currentRssKib();
		res.socket_drops = udpSocketDrops(port);
		cs.clear();
		server.stop();
	}

	dout_server_ptr = old_dout;
	removeTree(dir);
	return res;
}

#endif
