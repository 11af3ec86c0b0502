// Latency of calls from other threads into a running server: the console's
// look at the player list, a console command that runs on the network
// thread (until it has run), and a hosted game's step. Each call is timed
// on its own; the counters are the percentiles over the iterations (1000).
// The busy runs keep every core busy with a plain CPU loop meanwhile.

#include "console.h"
#include "debug.h"
#include "server.h"
#include "socket.h"
#include "server/testclient.h"
#include "tempdir.h"
#include "filesys.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace
{

typedef std::chrono::steady_clock Clock;

const int CALLS = 1000;
// Players in the list, joined before the calls.
const int PLAYERS = 3;
// A pause between calls, so that each meets the server as it is between
// its own passes, not a call just made.
const int PAUSE_US = 500;

// Every core busy with a plain loop while it exists.
class BusyCores
{
public:
	explicit BusyCores(bool on)
	{
		unsigned n = on ? std::max(1u, std::thread::hardware_concurrency()) : 0;
		for (unsigned i = 0; i < n; i++)
			m_threads.emplace_back([this]() {
				volatile unsigned long x = 0;
				while (!m_stop.load(std::memory_order_relaxed))
					x = x + 1;
			});
	}
	~BusyCores()
	{
		m_stop = true;
		for (std::thread &t : m_threads)
			t.join();
	}

private:
	std::atomic<bool> m_stop{false};
	std::vector<std::thread> m_threads;
};

// A started server with PLAYERS joined clients, its debug stream discarded.
struct RunningServer
{
	std::string dir = makeTempDir("gm_latency_bench");
	std::unique_ptr<Server> server;
	std::vector<std::unique_ptr<TestClient>> clients;
	std::ostream *old_dout = dout_server_ptr;
	u16 port = 0;

	RunningServer()
	{
		sockets_init();
		dout_server_ptr = &dummyout;
		server.reset(new Server(dir + "/map"));
		port = startOnFreePort(*server);
		for (int i = 0; port != 0 && i < PLAYERS; i++) {
			clients.emplace_back(new TestClient());
			if (!clients.back()->connect(port))
				continue;
			clients.back()->handshake(SER_FMT_VER_HIGHEST, ("p" + std::to_string(i)).c_str());
		}
	}
	~RunningServer()
	{
		clients.clear();
		server.reset();
		dout_server_ptr = old_dout;
		removeTree(dir);
	}
};

// Times call CALLS times (the benchmark's iterations) and reports the
// median, p99 and the slowest in microseconds.
void timeCalls(benchmark::State &state, const std::function<void()> &call)
{
	std::vector<double> us;
	us.reserve(CALLS);
	for (auto _ : state) {
		Clock::time_point t0 = Clock::now();
		call();
		us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
		state.PauseTiming();
		std::this_thread::sleep_for(std::chrono::microseconds(PAUSE_US));
		state.ResumeTiming();
	}
	std::sort(us.begin(), us.end());
	auto at = [&](double q) { return us[std::min(us.size() - 1, (size_t)(q * us.size()))]; };
	state.counters["p50_us"] = at(0.50);
	state.counters["p99_us"] = at(0.99);
	state.counters["max_us"] = us.back();
	state.SetItemsProcessed(state.iterations());
	state.SetLabel(state.range(0) ? "busy" : "idle");
}

void BM_GetPlayerInfo(benchmark::State &state)
{
	RunningServer s;
	if (s.port == 0) {
		state.SkipWithError("no free port");
		return;
	}
	BusyCores busy(state.range(0) != 0);
	timeCalls(state, [&]() { benchmark::DoNotOptimize(s.server->getPlayerInfo()); });
}
BENCHMARK(BM_GetPlayerInfo)->Arg(0)->Arg(1)->Iterations(CALLS)->Unit(benchmark::kMicrosecond)
		->UseRealTime();

// The console's say: posted to the network thread, returns once sent.
void BM_ConsoleCommandSay(benchmark::State &state)
{
	RunningServer s;
	if (s.port == 0) {
		state.SkipWithError("no free port");
		return;
	}
	std::ostringstream out;
	ConsoleContext console{*s.server, out};
	BusyCores busy(state.range(0) != 0);
	timeCalls(state, [&]() { runConsoleLine(console, "say hello"); });
}
BENCHMARK(BM_ConsoleCommandSay)->Arg(0)->Arg(1)->Iterations(CALLS)
		->Unit(benchmark::kMicrosecond)->UseRealTime();

// The console's status: the published list, printed.
void BM_ConsoleCommandStatus(benchmark::State &state)
{
	RunningServer s;
	if (s.port == 0) {
		state.SkipWithError("no free port");
		return;
	}
	std::ostringstream out;
	ConsoleContext console{*s.server, out};
	BusyCores busy(state.range(0) != 0);
	timeCalls(state, [&]() {
		out.str("");
		runConsoleLine(console, "status");
	});
}
BENCHMARK(BM_ConsoleCommandStatus)->Arg(0)->Arg(1)->Iterations(CALLS)
		->Unit(benchmark::kMicrosecond)->UseRealTime();

// A hosted game's step of a frame.
void BM_HostedStep(benchmark::State &state)
{
	RunningServer s;
	if (s.port == 0) {
		state.SkipWithError("no free port");
		return;
	}
	BusyCores busy(state.range(0) != 0);
	timeCalls(state, [&]() { s.server->step(1.0f / 60); });
}
BENCHMARK(BM_HostedStep)->Arg(0)->Arg(1)->Iterations(CALLS)->Unit(benchmark::kMicrosecond)
		->UseRealTime();

} // namespace

BENCHMARK_MAIN();
