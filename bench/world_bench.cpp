// Node access through the map and the memory of loaded blocks.

#include "world/world_fixtures.h"
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <vector>

using world_test::TestMap;

namespace
{

// Positions spread over one block, so every access takes the cached
// sector and the cached block.
std::vector<v3s16> positionsInBlock(v3s16 blockpos, size_t count)
{
	std::vector<v3s16> ps;
	u32 seed = 12345;
	for (size_t i = 0; i < count; i++) {
		seed = seed * 1103515245 + 12345;
		v3s16 local((seed >> 8) & 15, (seed >> 12) & 15, (seed >> 16) & 15);
		ps.push_back(blockpos * MAPBLOCK_SIDE + local);
	}
	return ps;
}

void BM_MapGetNodeCached(benchmark::State &state)
{
	TestMap map;
	map.addSector(v2s16(0, 0), {0});
	std::vector<v3s16> ps = positionsInBlock(v3s16(0, 0, 0), 1024);
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(map.getNode(ps[i]));
		i = (i + 1) & 1023;
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapGetNodeCached);

void BM_MapSetNodeCached(benchmark::State &state)
{
	TestMap map;
	map.addSector(v2s16(0, 0), {0});
	std::vector<v3s16> ps = positionsInBlock(v3s16(0, 0, 0), 1024);
	MapNode n(MATERIAL_STONE);
	size_t i = 0;
	for (auto _ : state) {
		map.setNode(ps[i], n);
		i = (i + 1) & 1023;
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapSetNodeCached);

// 1024 node positions taken in turn from block a and block b.
std::vector<v3s16> alternating(v3s16 a, v3s16 b)
{
	std::vector<v3s16> pa = positionsInBlock(a, 512), pb = positionsInBlock(b, 512);
	std::vector<v3s16> ps;
	for (size_t i = 0; i < 512; i++) {
		ps.push_back(pa[i]);
		ps.push_back(pb[i]);
	}
	return ps;
}

// Every access alternates between two sectors of a loaded area of
// range(0) x range(0) sectors, so the one-entry sector cache always misses.
void BM_MapGetNodeAlternatingSectors(benchmark::State &state)
{
	TestMap map;
	s16 side = state.range(0);
	for (s16 x = 0; x < side; x++)
		for (s16 z = 0; z < side; z++)
			map.addSector(v2s16(x, z), {0});
	std::vector<v3s16> ps = alternating(v3s16(0, 0, 0), v3s16(side - 1, 0, side - 1));
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(map.getNode(ps[i]));
		i = (i + 1) & 1023;
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapGetNodeAlternatingSectors)->Arg(2)->Arg(16);

void BM_MapSetNodeAlternatingSectors(benchmark::State &state)
{
	TestMap map;
	map.addSector(v2s16(0, 0), {0});
	map.addSector(v2s16(1, 0), {0});
	std::vector<v3s16> ps = alternating(v3s16(0, 0, 0), v3s16(1, 0, 0));
	MapNode n(MATERIAL_STONE);
	size_t i = 0;
	for (auto _ : state) {
		map.setNode(ps[i], n);
		i = (i + 1) & 1023;
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapSetNodeAlternatingSectors);

// Heap bytes per loaded block with all its bookkeeping (node array, block
// object, face list, the sector's table entry and a share of the sector),
// measured by the allocator around loading 16 sectors of 16 blocks.
void BM_MapLoadedBlockMemory(benchmark::State &state)
{
	const int SECTORS = 16, BLOCKS = 16;
	double per_block = 0;
	for (auto _ : state) {
		size_t before = mallinfo2().uordblks;
		TestMap *map = new TestMap;
		for (s16 s = 0; s < SECTORS; s++) {
			std::vector<s16> ys;
			for (s16 y = 0; y < BLOCKS; y++)
				ys.push_back(y);
			map->addSector(v2s16(s, 0), ys);
		}
		size_t after = mallinfo2().uordblks;
		per_block = double(after - before) / (SECTORS * BLOCKS);
		state.PauseTiming();
		delete map;
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * SECTORS * BLOCKS);
	state.counters["bytes_per_block"] = per_block;
	state.counters["KiB_per_block"] = per_block / 1024;
	state.counters["sizeof_MapNode"] = sizeof(MapNode);
	state.counters["sizeof_MapBlock"] = sizeof(MapBlock);
}
BENCHMARK(BM_MapLoadedBlockMemory)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
