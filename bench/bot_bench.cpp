// How fast the world fills in for players who join: the headless clients of
// --bot, in this process, against a real server with a fresh world on
// loopback, stepped as the dedicated server steps it (0.1 s). Counters:
// first125_s (the 5 x 5 x 5 blocks around the player stored, lit and
// meshed) and view_s (the whole displayed area at range 64, the 9 x 9 x 9
// blocks), seconds from the start of the connection; with several clients
// the slowest one's. The loss case puts a relay between client and server
// that drops 5 % of the datagrams each way.
//
//   build/release/bench/bot_bench --benchmark_repetitions=5

#include "bot.h"
#include "debug.h"
#include "net/lossy_relay.h"
#include "server.h"
#include "server/testclient.h"
#include "tempdir.h"
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <thread>

namespace
{

// The longest a case waits for every view, seconds.
const double BENCH_BOT_LIMIT_S = 60.0;
const u32 BENCH_BOT_RANGE_NODES = 64;
// The dedicated server's step.
const std::chrono::milliseconds SERVER_STEP(100);

// A server with a new world in a temporary directory, stepped on a thread of
// its own, optionally behind a lossy relay.
class World
{
public:
	// relay: a relay even without loss (to count the bytes); features: what
	// the server deploys.
	World(double loss, bool relay = false, u32 features = GAME_FEATURES)
	{
		m_dir = makeTempDir("gm_bot_bench");
		m_saved = dout_server_ptr;
		dout_server_ptr = &dummyout;
		m_server.reset(new Server(m_dir + "/map"));
		m_server->setFeatures(features);
		for (int attempt = 0; attempt < 5; attempt++) {
			m_port = pickFreeUdpPort();
			try {
				m_server->start(m_port);
				break;
			} catch (SocketException &) {
				// Taken meanwhile: another port.
			}
		}
		m_stepper = std::thread([this] {
			while (!m_stop) {
				std::this_thread::sleep_for(SERVER_STEP);
				m_server->step(std::chrono::duration<float>(SERVER_STEP).count());
			}
		});
		if (loss > 0 || relay) {
			m_relay.reset(new nettest::LossyRelay(m_port, loss, 0, 0, 1234));
			m_relaying = std::thread([this] {
				while (!m_stop)
					m_relay->pump(1);
			});
		}
	}
	~World()
	{
		m_stop = true;
		m_stepper.join();
		if (m_relaying.joinable())
			m_relaying.join();
		m_relay.reset();
		m_server.reset();
		dout_server_ptr = m_saved;
		removeTree(m_dir);
	}
	Address address() { return nettest::loopback(m_relay ? m_relay->port() : m_port); }
	// What the relay passed on (read once the clients are done).
	nettest::LossyRelay::Counts relayed() { return m_relay->counts(); }

private:
	std::string m_dir;
	std::ostream *m_saved;
	u16 m_port = 0;
	std::unique_ptr<Server> m_server;
	std::unique_ptr<nettest::LossyRelay> m_relay;
	std::atomic<bool> m_stop{false};
	std::thread m_stepper, m_relaying;
};

void BM_BotsFillTheView(benchmark::State &state, u32 clients, double loss)
{
	for (auto _ : state) {
		World world(loss);
		std::vector<BotResult> results = runBotClients(world.address(),
				botNames("bench", clients), BENCH_BOT_LIMIT_S, BENCH_BOT_RANGE_NODES, true);
		double first = 0, view = 0;
		u32 blocks = 0;
		for (const BotResult &r : results) {
			// A time not reached counts as the whole limit.
			first = std::max(first, r.first125_s < 0 ? BENCH_BOT_LIMIT_S : r.first125_s);
			view = std::max(view, r.view_s < 0 ? BENCH_BOT_LIMIT_S : r.view_s);
			blocks += r.blocks;
		}
		state.counters["first125_s"] = first;
		state.counters["view_s"] = view;
		state.counters["blocks"] = blocks;
		state.SetIterationTime(view);
	}
}
BENCHMARK_CAPTURE(BM_BotsFillTheView, one, 1, 0.0)->Iterations(1)->UseManualTime()
		->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BotsFillTheView, ten, 10, 0.0)->Iterations(1)->UseManualTime()
		->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BotsFillTheView, one_loss5, 1, 0.05)->Iterations(1)->UseManualTime()
		->Unit(benchmark::kMillisecond);

// The bytes a bot's view at range 64 costs on the wire, with blocks
// compressed (bit 0 deployed) and without (the server does not deploy it:
// the bytes of a server that knows only the base messages). Counters:
// server_to_client_bytes and client_to_server_bytes as the relay between
// them passed them on (the connection's datagrams, without IP and UDP
// headers), blocks, view_s.
void BM_BotViewBytes(benchmark::State &state, bool compressed)
{
	for (auto _ : state) {
		World world(0.0, true,
				compressed ? GAME_FEATURES : GAME_FEATURES & ~(u32)FEATURE_COMPRESSED_BLOCKS);
		std::vector<BotResult> results = runBotClients(world.address(), botNames("bench", 1),
				BENCH_BOT_LIMIT_S, BENCH_BOT_RANGE_NODES, true);
		const BotResult &r = results.at(0);
		if (r.view_s < 0) {
			state.SkipWithError("the view was not reached");
			break;
		}
		nettest::LossyRelay::Counts c = world.relayed();
		state.counters["server_to_client_bytes"] = c.bytes_to_client;
		state.counters["client_to_server_bytes"] = c.bytes_to_server;
		state.counters["blocks"] = r.blocks;
		state.counters["view_s"] = r.view_s;
		state.SetIterationTime(r.view_s);
	}
}
BENCHMARK_CAPTURE(BM_BotViewBytes, plain, false)->Iterations(1)->UseManualTime()
		->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BotViewBytes, compressed, true)->Iterations(1)->UseManualTime()
		->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
