// Speed of the heightmaps: continuing a sector grid over a map with loaded
// neighbours, and new grids of the endless heightmap.

#include "heightmap.h"
#include "server/generatingmap.h"
#include "servermap.h"
#include "tempdir.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <stdlib.h>

// A 17x17 sector grid whose master is a map holding all eight neighbour
// sectors: seeds from them, writes its borders into them. With
// own_sector_loaded the grid's own sector is in the map too, so every
// border write lands; without it (a new sector, generated before it is
// registered) the map refuses the writes aimed at the new sector's own
// columns with InvalidPositionException.
static void generateContinuedOnMap(benchmark::State &state, bool own_sector_loaded)
{
	srand(1);
	GeneratingMap map;
	for (s16 x = -1; x <= 1; x++)
		for (s16 z = -1; z <= 1; z++)
			if (own_sector_loaded || x != 0 || z != 0)
				map.getSector(v2s16(x, z), true);
	FixedHeightmap hm(map.master(), v2s16(0, 0), 16);
	f32 corners[4] = {0, 0, 0, 0};
	for (auto _ : state) {
		hm.generateContinued(2.0, 0.2, corners);
		benchmark::DoNotOptimize(hm.getGroundHeight(v2s16(8, 8)));
	}
	state.SetItemsProcessed(state.iterations());
	state.SetLabel("items = grids");
}

static void BM_FixedHeightmapGenerateContinuedOnMap(benchmark::State &state)
{
	generateContinuedOnMap(state, true);
}
BENCHMARK(BM_FixedHeightmapGenerateContinuedOnMap);

static void BM_FixedHeightmapGenerateContinuedOnMapNewSector(benchmark::State &state)
{
	generateContinuedOnMap(state, false);
}
BENCHMARK(BM_FixedHeightmapGenerateContinuedOnMapNewSector);

// The server map's own path: a new sector's grid over a ServerMap with its
// eight neighbours loaded. Each border write aimed at the new sector's own
// columns first looks for that sector in the save directory.
static void BM_FixedHeightmapGenerateContinuedOnServerMapNewSector(benchmark::State &state)
{
	std::string dir = makeTempDir("gm_terrain_bench");
	{
		srand(1);
		ServerMap map(dir + "/map");
		for (s16 x = -1; x <= 1; x++)
			for (s16 z = -1; z <= 1; z++)
				if (x != 0 || z != 0)
					map.getSector(v2s16(x, z), true);
		WrapperHeightmap master(&map);
		FixedHeightmap hm(&master, v2s16(0, 0), 16);
		f32 corners[4] = {0, 0, 0, 0};
		for (auto _ : state) {
			hm.generateContinued(2.0, 0.2, corners);
			benchmark::DoNotOptimize(hm.getGroundHeight(v2s16(8, 8)));
		}
		state.SetItemsProcessed(state.iterations());
		state.SetLabel("items = grids");
	}
	removeTree(dir);
}
BENCHMARK(BM_FixedHeightmapGenerateContinuedOnServerMapNewSector);

// New grids of the world heightmap, row by row, each continuing the ones
// generated before it.
static void BM_UnlimitedHeightmapNewGrid(benchmark::State &state)
{
	const s16 ROW = 64;
	const int GRIDS_PER_HEIGHTMAP = ROW * ROW;
	srand(1);
	UnlimitedHeightmap *hm = new UnlimitedHeightmap(16, 42, 0.6, 0);
	int n = 0;
	for (auto _ : state) {
		if (n == GRIDS_PER_HEIGHTMAP) {
			state.PauseTiming();
			delete hm;
			hm = new UnlimitedHeightmap(16, 42, 0.6, 0);
			n = 0;
			state.ResumeTiming();
		}
		benchmark::DoNotOptimize(hm->getHeightmap(v2s16(n % ROW, n / ROW), true));
		n++;
	}
	delete hm;
	state.SetItemsProcessed(state.iterations());
	state.SetLabel("items = grids");
}
BENCHMARK(BM_UnlimitedHeightmapNewGrid);

BENCHMARK_MAIN();
