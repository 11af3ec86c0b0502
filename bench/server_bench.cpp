// Speed of the server side of the world.

#include "heightmapblockgenerator.h"
#include "server/generatingmap.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

/*
	Heightmap block generator
*/

// One block from a generated sector grid, freed again; block Y cycles
// through -2...1 so that every layer rule is taken.
static void BM_HeightmapBlockGeneratorMakeBlock(benchmark::State &state)
{
	srand(1);
	GeneratingMap map(20.0, 0.5, 0);
	MapSector *sector = map.getSector(v2s16(0, 0), true);
	HeightmapBlockGenerator gen(sector->getHeightmap());
	s16 y = 0;
	for (auto _ : state) {
		MapBlock *b = gen.makeBlock(sector, (s16)(y % 4 - 2));
		benchmark::DoNotOptimize(b);
		delete b;
		y++;
	}
	state.SetItemsProcessed(state.iterations());
	state.SetLabel("items = blocks");
}
BENCHMARK(BM_HeightmapBlockGeneratorMakeBlock);

BENCHMARK_MAIN();
