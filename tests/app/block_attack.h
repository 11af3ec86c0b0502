#ifndef TESTS_APP_BLOCK_ATTACK_HEADER
#define TESTS_APP_BLOCK_ATTACK_HEADER

// A joined client that makes a real dedicated server hold world: it keeps
// reporting a position far from the last one and asks for the blocks around
// each, as fast as the server answers, for a bounded time. Beside it an
// honest client walks and streams its view. Measured: the server process's
// memory (VmRSS, VmHWM) and the honest client's block latency.

#include "app/program.h"
#include "movement.h"
#include "server/testclient.h"
#include "tempdir.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <vector>

struct BlockAttackResult
{
	bool setup_failed = false;
	double seconds = 0;
	u32 attack_stops = 0;    // positions the attacker reported
	u32 attack_blocks = 0;   // blocks it was sent
	long rss_max_kib = 0;    // the server's VmRSS, sampled every 0.1 s
	long rss_end_kib = 0;
	long hwm_kib = 0;        // the server's VmHWM at the end
	u32 honest_blocks = 0;
	u32 honest_unanswered = 0; // asked, never answered within the run
	double p50_ms = 0, p99_ms = 0, max_ms = 0;
	double world_disk_mb = 0; // the world directory at the end (what was saved)
	u32 world_disk_files = 0;
	std::string server_output;
};

// Field of /proc/PID/status in KiB, or 0.
inline long procStatusKib(pid_t pid, const char *field)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	size_t n = strlen(field);
	while (std::getline(f, line))
		if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
			return atol(line.c_str() + n + 1);
	return 0;
}

// Where a client stands to ask for block b: its centre, in position units.
inline v3f blockCentre(v3s16 b)
{
	return v3f((b.X * 16 + 8) * 10.0f, (b.Y * 16 + 8) * 10.0f, (b.Z * 16 + 8) * 10.0f);
}

// A dedicated server with a new world in root (made here: its bin/ holds a
// link to the executable), on a port that was free; extra: more arguments.
// NULL when it did not start.
inline std::unique_ptr<Program> startDedicatedInRoot(const std::string &root,
		const std::vector<std::string> &extra, u16 &port)
{
	std::unique_ptr<Program> server;
	mkdir((root + "/bin").c_str(), 0755);
	if (symlink(GM_BINARY, (root + "/bin/gravelmoor").c_str()) != 0)
		return server;
	for (int attempt = 0; attempt < 5 && !server; attempt++) {
		port = pickFreeUdpPort();
		Launch l = Launch::commandLine({"--dedicated", "--port", std::to_string(port)});
		l.args.insert(l.args.end(), extra.begin(), extra.end());
		std::unique_ptr<Program> p(new Program(root, l));
		if (p->waitFor("Server started on port " + std::to_string(port), 20.0)
				!= std::string::npos)
			server = std::move(p);
	}
	return server;
}

// attack_s of attack; extra: more arguments for the server (e.g.
// --world-memory). The server runs from a fresh root with a new world.
inline BlockAttackResult runBlockAttack(double attack_s, std::vector<std::string> extra = {})
{
	// How long the honest client waits after the attack for the blocks it
	// asked last (a hang guard: they come within a second).
	const double HONEST_ANSWER_GUARD_S = 30.0;
	typedef std::chrono::steady_clock clock;
	BlockAttackResult res;
	sockets_init();
	std::string root = makeTempDir("gm_block_attack");
	u16 port = 0;
	std::unique_ptr<Program> server = startDedicatedInRoot(root, extra, port);
	TestClient attacker, honest;
	if (!server || !attacker.connect(port) || attacker.handshake(SER_FMT_VER_HIGHEST, "far") < 0
			|| !honest.connect(port) || honest.handshake(SER_FMT_VER_HIGHEST, "near") < 0) {
		res.setup_failed = true;
		if (server)
			res.server_output = server->output();
		removeTree(root);
		return res;
	}
	attacker.connection().setTimeoutMs(1);
	honest.connection().setTimeoutMs(1);
	pid_t pid = server->pid();
	std::atomic<bool> stop(false);
	clock::time_point start = clock::now();
	auto elapsed = [&]() { return std::chrono::duration<double>(clock::now() - start).count(); };

	// The attacker: a new stop far from the last one (a grid 30 blocks
	// apart), the 5x5x5 blocks around it asked at once; on to the next stop
	// when they are in or after 0.5 s (some are dropped over its rate).
	std::thread attack([&]() {
		u32 stop_n = 0;
		while (!stop && elapsed() < attack_s) {
			s16 gx = (s16)(stop_n % 120) - 60, gz = (s16)(stop_n / 120 % 120) - 60;
			v3s16 at(gx * 30, 0, gz * 30);
			stop_n++;
			attacker.send(TestClient::playerPos(blockCentre(at), v3f(0, 0, 0)),
					GAME_CHANNEL_MAIN, false);
			u32 asked = 0;
			for (s16 x = -2; x <= 2; x++)
				for (s16 y = -2; y <= 2; y++)
					for (s16 z = -2; z <= 2; z++, asked++)
						attacker.send(TestClient::position(TOSERVER_GETBLOCK, at + v3s16(x, y, z)),
								GAME_CHANNEL_BLOCKS);
			clock::time_point stop_start = clock::now();
			u32 got = 0;
			while (got < asked && clock::now() - stop_start < std::chrono::milliseconds(500)
					&& !stop) {
				Msg m;
				if (attacker.poll(m) && msgCommand(m) == TOCLIENT_BLOCKDATA)
					got++;
			}
			attacker.connection().RunTimeouts(0.0f);
			res.attack_blocks += got;
		}
		res.attack_stops = stop_n;
	});

	// The honest client: walks along X at a player's walking speed and
	// streams the 9x5x9 blocks around where it stands, asking each block
	// once; latency from asking to arrival.
	std::vector<double> lat;
	std::thread near([&]() {
		std::map<v3s16, clock::time_point> pending;
		std::map<v3s16, bool> known;
		clock::time_point last_pos = clock::now() - std::chrono::seconds(1);
		s16 step = -1;
		// What arrived: each block asked, its latency.
		auto receive = [&]() {
			Msg m;
			while (honest.poll(m)) {
				if (msgCommand(m) != TOCLIENT_BLOCKDATA || m.size() < 8)
					continue;
				auto i = pending.find(readV3S16(&m[2]));
				if (i == pending.end())
					continue;
				lat.push_back(std::chrono::duration<double, std::milli>(clock::now() - i->second)
								.count());
				pending.erase(i);
			}
			honest.connection().RunTimeouts(0.0f);
		};
		while (!stop && elapsed() < attack_s) {
			f32 walked = (f32)elapsed() * PLAYER_WALK_SPEED;
			s16 now_step = (s16)(walked / 160.0f);
			v3s16 at(now_step, 0, 0);
			if (clock::now() - last_pos > std::chrono::milliseconds(200)) {
				honest.send(TestClient::playerPos(blockCentre(v3s16(0, 0, 0)) + v3f(walked, 0, 0),
									v3f(PLAYER_WALK_SPEED, 0, 0)),
						GAME_CHANNEL_MAIN, false);
				last_pos = clock::now();
			}
			if (now_step != step) {
				step = now_step;
				for (s16 x = -4; x <= 4; x++)
					for (s16 y = -2; y <= 2; y++)
						for (s16 z = -4; z <= 4; z++) {
							v3s16 b = at + v3s16(x, y, z);
							if (known.count(b))
								continue;
							known[b] = true;
							pending[b] = clock::now();
							honest.send(TestClient::position(TOSERVER_GETBLOCK, b),
									GAME_CHANNEL_BLOCKS);
						}
			}
			receive();
		}
		// What it asked last is still on its way: waited for, up to a hang
		// guard, so that unanswered means never answered.
		while (!pending.empty() && elapsed() < attack_s + HONEST_ANSWER_GUARD_S)
			receive();
		res.honest_unanswered = pending.size();
	});

	while (elapsed() < attack_s) {
		res.rss_max_kib = std::max(res.rss_max_kib, procStatusKib(pid, "VmRSS"));
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	stop = true;
	attack.join();
	res.seconds = elapsed();
	near.join();
	res.rss_end_kib = procStatusKib(pid, "VmRSS");
	res.rss_max_kib = std::max(res.rss_max_kib, res.rss_end_kib);
	res.hwm_kib = procStatusKib(pid, "VmHWM");
	res.honest_blocks = lat.size();
	std::sort(lat.begin(), lat.end());
	if (!lat.empty()) {
		res.p50_ms = lat[lat.size() / 2];
		res.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
		res.max_ms = lat.back();
	}
	res.server_output = server->output();
	server.reset(); // killed
	std::error_code ec;
	for (auto &e : std::filesystem::recursive_directory_iterator(root + "/map", ec))
		if (e.is_regular_file(ec)) {
			res.world_disk_mb += e.file_size(ec) / 1048576.0;
			res.world_disk_files++;
		}
	removeTree(root);
	return res;
}

#endif
