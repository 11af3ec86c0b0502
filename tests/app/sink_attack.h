#ifndef TESTS_APP_SINK_ATTACK_HEADER
#define TESTS_APP_SINK_ATTACK_HEADER

// Peers that join a real dedicated server, ask for a whole view of blocks
// and acknowledge nothing, so that the server keeps what it sends them
// until their time-out drops them. Measured: the server process's memory
// at rest (after a first client's view was made, saved and unloaded, once
// the resident size stops falling), with an honest client's view of the
// same blocks loaded, at the peak under the sinks, and after everyone left.

#include "app/block_attack.h"
#include "server/sinkpeer.h"

struct SinkAttackResult
{
	bool setup_failed = false;
	std::string why;          // of a failed setup
	long start_kib = 0;       // after the start, nobody connected yet
	long idle_kib = 0;        // at rest after a first client's view came and went
	long blocks_kib = 0;      // an honest client's view of the blocks loaded
	long peak_kib = 0;        // the largest VmRSS while the sinks held
	long after_kib = 0;       // after_s after the last peer was gone
	u32 sinks_joined = 0;
	u32 blocks = 0;           // asked by each, the same for all
	u32 honest_blocks = 0;    // of them, what the honest client got
	double settle_s = 0;      // how long the idle figure took to settle
	std::string server_output;
};

// Connects a client, reports its position at and asks for every block of
// view; what it got within guard_s (it acknowledges as they come).
inline u32 loadView(TestClient &client, u16 port, const char *name,
		const std::vector<v3s16> &view, v3f at, double guard_s)
{
	typedef std::chrono::steady_clock clock;
	if (!client.connect(port) || client.handshake(SER_FMT_VER_HIGHEST, name) < 0)
		return 0;
	client.connection().setTimeoutMs(1);
	client.send(TestClient::playerPos(at, v3f(0, 0, 0)), GAME_CHANNEL_MAIN, false);
	for (v3s16 b : view)
		client.send(TestClient::position(TOSERVER_GETBLOCK, b), GAME_CHANNEL_BLOCKS);
	u32 got = 0;
	clock::time_point end = clock::now()
			+ std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(guard_s));
	while (got < view.size() && clock::now() < end) {
		Msg m;
		if (client.poll(m) && msgCommand(m) == TOCLIENT_BLOCKDATA)
			got++;
	}
	client.forget();
	return got;
}

// Sectors the server's lines say it unloaded far from every player since
// output position from, waiting up to guard_s for at least want of them.
inline u32 unloadedSince(Program &server, size_t from, u32 want, double guard_s)
{
	const std::string LINE = " sectors far from every player unloaded";
	typedef std::chrono::steady_clock clock;
	clock::time_point end = clock::now()
			+ std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(guard_s));
	for (;;) {
		std::string out = server.output();
		u32 sum = 0;
		for (size_t at = out.find(LINE, from); at != std::string::npos;
				at = out.find(LINE, at + 1)) {
			size_t start = out.rfind(' ', at - 1);
			sum += (u32)atol(out.c_str() + (start == std::string::npos ? 0 : start + 1));
		}
		if (sum >= want || clock::now() >= end || server.exited())
			return sum;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
}

// The lowest VmRSS once it has not fallen for quiet_s (a fall of less than
// 64 KiB does not count), sampled every 0.25 s; at most guard_s of waiting.
inline long settledRss(pid_t pid, double quiet_s, double guard_s, double &waited_s)
{
	typedef std::chrono::steady_clock clock;
	const long FALL_KIB = 64;
	clock::time_point start = clock::now(), last_fall = start;
	long lowest = procStatusKib(pid, "VmRSS");
	for (;;) {
		std::this_thread::sleep_for(std::chrono::milliseconds(250));
		clock::time_point now = clock::now();
		long rss = procStatusKib(pid, "VmRSS");
		if (rss <= lowest - FALL_KIB) {
			lowest = rss;
			last_fall = now;
		} else if (rss < lowest) {
			lowest = rss;
		}
		waited_s = std::chrono::duration<double>(now - start).count();
		if (std::chrono::duration<double>(now - last_fall).count() >= quiet_s
				|| waited_s >= guard_s)
			return lowest;
	}
}

// Hang guards, s: a view comes in a few seconds, its blocks unload a few
// seconds after their client left, and the memory given back settles.
const double VIEW_GUARD_S = 120.0;
const double UNLOAD_GUARD_S = 120.0;
const double SETTLE_GUARD_S = 120.0;

// sinks peers; each asks for the side^3 blocks around the origin; they hold
// for hold_s, then go silent for gone_s (the server drops them at their
// time-out, 20 s); after_s later the memory is read again. The idle figure
// is the lowest once it has not fallen for quiet_s. extra: more server
// arguments.
inline SinkAttackResult runSinkAttack(u32 sinks, s16 side, double hold_s, double gone_s,
		double after_s, double quiet_s, std::vector<std::string> extra = {})
{
	typedef std::chrono::steady_clock clock;
	SinkAttackResult res;
	sockets_init();
	std::string root = makeTempDir("gm_sink_attack");
	u16 port = 0;
	std::unique_ptr<Program> server = startDedicatedInRoot(root, extra, port);
	if (!server) {
		res.setup_failed = true;
		res.why = "the server did not start";
		removeTree(root);
		return res;
	}
	pid_t pid = server->pid();
	auto failed = [&](const std::string &why) {
		res.setup_failed = true;
		res.why = why;
		res.server_output = server->output();
		removeTree(root);
		return res;
	};
	std::this_thread::sleep_for(std::chrono::seconds(2));
	res.start_kib = procStatusKib(pid, "VmRSS");

	std::vector<v3s16> view;
	s16 r = side / 2;
	for (s16 x = -r; x < side - r; x++)
		for (s16 y = -r; y < side - r; y++)
			for (s16 z = -r; z < side - r; z++)
				view.push_back(v3s16(x, y, z));
	res.blocks = view.size();
	const v3f at = blockCentre(v3s16(0, 0, 0));
	// At rest is after a first view: the server's own state of a world in
	// use (its pool's threads, what it keeps of the terrain) is no peer's.
	// The view is made and saved, the client leaves in order, its blocks
	// unload (far from every player), and the memory given back settles.
	{
		TestClient first;
		u32 got = loadView(first, port, "first", view, at, VIEW_GUARD_S);
		if (got < view.size())
			return failed("the first client got " + std::to_string(got) + " of "
					+ std::to_string(view.size()) + " blocks");
		first.send({0x00, 0x31});
		first.drain(0.5);
		size_t left_at = server->output().size();
		// Every sector of the view (a column of blocks each) unloads, in
		// one pass or a few (those not yet saved after their save).
		if (unloadedSince(*server, left_at, (u32)side * side, UNLOAD_GUARD_S) < (u32)side * side)
			return failed("the first client's blocks were not unloaded");
	}
	res.idle_kib = settledRss(pid, quiet_s, SETTLE_GUARD_S, res.settle_s);

	// The honest client loads the view (from the store now) and stays
	// while the sinks hold.
	TestClient honest;
	res.honest_blocks = loadView(honest, port, "honest", view, at, VIEW_GUARD_S);
	if (res.honest_blocks < view.size())
		return failed("the honest client got " + std::to_string(res.honest_blocks) + " of "
				+ std::to_string(view.size()) + " blocks");
	honest.drain(1.0);
	res.blocks_kib = procStatusKib(pid, "VmRSS");

	std::vector<std::unique_ptr<Sink> > held;
	for (u32 i = 0; i < sinks; i++) {
		held.emplace_back(new Sink(port));
		if (!held.back()->join(at)) {
			held.pop_back();
			continue;
		}
		res.sinks_joined++;
		for (v3s16 b : view)
			held.back()->ask(b);
		// It stays while they come: acknowledged, not timed out.
		honest.drain(0.001);
	}
	clock::time_point hold_end = clock::now()
			+ std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(hold_s));
	while (clock::now() < hold_end) {
		for (auto &s : held)
			s->take(false);
		honest.drain(0.01);
		res.peak_kib = std::max(res.peak_kib, procStatusKib(pid, "VmRSS"));
		std::this_thread::sleep_for(std::chrono::milliseconds(90));
	}
	// The honest one leaves in order; the sinks go silent and are dropped
	// at their time-out (20 s).
	honest.send({0x00, 0x31});
	honest.drain(0.5);
	clock::time_point gone = clock::now()
			+ std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(gone_s));
	while (clock::now() < gone) {
		for (auto &s : held)
			s->take(false);
		res.peak_kib = std::max(res.peak_kib, procStatusKib(pid, "VmRSS"));
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	held.clear();
	std::this_thread::sleep_for(std::chrono::duration<double>(after_s));
	res.after_kib = procStatusKib(pid, "VmRSS");
	res.server_output = server->output();
	server.reset(); // killed
	removeTree(root);
	return res;
}

#endif
