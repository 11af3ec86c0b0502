// A real dedicated server process under the far-block attack: one joined
// client walks its reported position far away and asks for the blocks around
// each stop as fast as the server answers; an honest client streams its view
// beside it. Reported: the server's memory (largest VmRSS sampled every 0.1 s,
// VmHWM, VmRSS at the end) and the honest client's block latency.
// GM_BENCH_MEASURE_S sets the attack's length (default 120 s).

#include "app/block_attack.h"
#include "app/sink_attack.h"
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <iostream>
#include <string>

static double attackSeconds()
{
	const char *v = getenv("GM_BENCH_MEASURE_S");
	double s = v ? atof(v) : 0;
	return s > 0 ? s : 120.0;
}

// Argument: the world memory budget in MB (--world-memory), 0 for the default.
static void BM_BlockAttackServerMemory(benchmark::State &state)
{
	std::vector<std::string> extra;
	if (state.range(0) > 0)
		extra = {"--world-memory", std::to_string(state.range(0))};
	BlockAttackResult r;
	for (auto _ : state)
		r = runBlockAttack(attackSeconds(), extra);
	if (r.setup_failed) {
		state.SkipWithError("the server or a client did not start");
		return;
	}
	state.counters["attack_s"] = r.seconds;
	state.counters["attack_blocks_per_s"] = r.attack_blocks / r.seconds;
	state.counters["server_rss_max_mb"] = r.rss_max_kib / 1024.0;
	state.counters["server_hwm_mb"] = r.hwm_kib / 1024.0;
	state.counters["server_rss_end_mb"] = r.rss_end_kib / 1024.0;
	state.counters["honest_blocks"] = r.honest_blocks;
	state.counters["honest_unanswered"] = r.honest_unanswered;
	state.counters["honest_p50_ms"] = r.p50_ms;
	state.counters["honest_p99_ms"] = r.p99_ms;
	state.counters["honest_max_ms"] = r.max_ms;
	state.counters["world_disk_mb"] = r.world_disk_mb;
	state.counters["world_disk_files"] = r.world_disk_files;
}
BENCHMARK(BM_BlockAttackServerMemory)->Arg(0)->Arg(256)->Iterations(1)->Unit(benchmark::kSecond);

// Peers that ask for a whole view (15^3 blocks, the ones an honest client
// has loaded) and acknowledge nothing, 10 s, then silent until their
// time-out; the server's memory 30 s after the last is gone (with
// GM_BENCH_MEASURE_S below 30: a short run of the same steps). Arguments: the
// send budget in MB (--send-memory; 1048576 stands for no budget, 1 shows
// what the peers hold beside what is sent to them) and the
// number of such peers (0: the honest client alone, the figure to compare
// the one after them with). The idle figure is the server at rest after a
// first client's view was made, saved and unloaded: the resident size once
// it has not fallen for IDLE_QUIET_S; view_mb is the view's blocks in
// memory, and the peak is to stay within with_blocks_mb plus the budget.
const double IDLE_QUIET_S = 10.0;

static void BM_NonAcknowledgingPeersServerMemory(benchmark::State &state)
{
	std::vector<std::string> extra = {"--send-memory", std::to_string(state.range(0))};
	// A short measuring time (the smoke run) makes it a small run of its
	// steps: a few peers, a small view, no wait for their time-out.
	const char *v = getenv("GM_BENCH_MEASURE_S");
	double measure = v ? atof(v) : 0;
	bool full = measure <= 0 || measure >= 30;
	u32 sinks = full ? (u32)state.range(1) : std::min<u32>((u32)state.range(1), 5);
	SinkAttackResult r;
	for (auto _ : state)
		r = full ? runSinkAttack(sinks, 15, 10.0, 22.0, 30.0, IDLE_QUIET_S, extra)
				 : runSinkAttack(sinks, 5, measure, measure, measure, measure, extra);
	if (r.setup_failed) {
		std::cerr << r.server_output << std::endl;
		state.SkipWithError(r.why.c_str());
		return;
	}
	state.counters["sinks"] = r.sinks_joined;
	state.counters["blocks_each"] = r.blocks;
	state.counters["start_mb"] = r.start_kib / 1024.0;
	state.counters["idle_mb"] = r.idle_kib / 1024.0;
	state.counters["idle_settle_s"] = r.settle_s;
	state.counters["with_blocks_mb"] = r.blocks_kib / 1024.0;
	state.counters["view_mb"] = (r.blocks_kib - r.idle_kib) / 1024.0;
	state.counters["honest_blocks"] = r.honest_blocks;
	state.counters["peak_mb"] = r.peak_kib / 1024.0;
	state.counters["peak_over_blocks_mb"] = (r.peak_kib - r.blocks_kib) / 1024.0;
	state.counters["after_mb"] = r.after_kib / 1024.0;
	state.counters["after_over_idle"] = (double)r.after_kib / r.idle_kib;
	state.counters["after_over_start"] = (double)r.after_kib / r.start_kib;
}
BENCHMARK(BM_NonAcknowledgingPeersServerMemory)
		->Args({64, 100})
		->Args({1, 100})
		->Args({64, 0})
		->Args({1048576, 100})
		->Iterations(1)
		->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
