#ifndef TESTS_APP_SINK_ATTACK_HEADER
#define TESTS_APP_SINK_ATTACK_HEADER

// Peers that join a real dedicated server, ask for a whole view of blocks
// and acknowledge nothing, so that the server keeps what it sends them
// until their time-out drops them. Measured: the server process's memory
// idle, with an honest client's view of the same blocks loaded, at the
// peak under the sinks, and after everyone left.

#include "app/block_attack.h"
#include "server/sinkpeer.h"

struct SinkAttackResult
{
	bool setup_failed = false;
	long idle_kib = 0;        // after the start, nobody connected
	long blocks_kib = 0;      // an honest client's view of the blocks loaded
	long peak_kib = 0;        // the largest VmRSS while the sinks held
	long after_kib = 0;       // after_s after the last peer was gone
	u32 sinks_joined = 0;
	u32 blocks = 0;           // asked by each, the same for all
	std::string server_output;
};

// sinks peers; each asks for the side^3 blocks around the origin; they hold
// for hold_s, then go silent for gone_s (the server drops them at their
// time-out, 20 s); after_s later the memory is read again. extra: more
// server arguments.
inline SinkAttackResult runSinkAttack(u32 sinks, s16 side, double hold_s, double gone_s,
		double after_s, std::vector<std::string> extra = {})
{
	typedef std::chrono::steady_clock clock;
	SinkAttackResult res;
	sockets_init();
	std::string root = makeTempDir("gm_sink_attack");
	u16 port = 0;
	std::unique_ptr<Program> server = startDedicatedInRoot(root, extra, port);
	if (!server) {
		res.setup_failed = true;
		removeTree(root);
		return res;
	}
	pid_t pid = server->pid();
	std::this_thread::sleep_for(std::chrono::seconds(2));
	res.idle_kib = procStatusKib(pid, "VmRSS");

	std::vector<v3s16> view;
	s16 r = side / 2;
	for (s16 x = -r; x < side - r; x++)
		for (s16 y = -r; y < side - r; y++)
			for (s16 z = -r; z < side - r; z++)
				view.push_back(v3s16(x, y, z));
	res.blocks = view.size();
	const v3f at = blockCentre(v3s16(0, 0, 0));
	// The honest client loads the view and stays while the sinks hold.
	TestClient honest;
	if (!honest.connect(port) || honest.handshake(SER_FMT_VER_HIGHEST, "honest") < 0) {
		res.setup_failed = true;
		res.server_output = server->output();
		removeTree(root);
		return res;
	}
	honest.connection().setTimeoutMs(1);
	honest.send(TestClient::playerPos(at, v3f(0, 0, 0)), GAME_CHANNEL_MAIN, false);
	for (v3s16 b : view)
		honest.send(TestClient::position(TOSERVER_GETBLOCK, b), GAME_CHANNEL_BLOCKS);
	u32 got = 0;
	for (clock::time_point end = clock::now() + std::chrono::seconds(60);
			got < view.size() && clock::now() < end;) {
		Msg m;
		if (honest.poll(m) && msgCommand(m) == TOCLIENT_BLOCKDATA)
			got++;
	}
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
