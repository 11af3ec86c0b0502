// Speed of the picture of a world.

#include "mapimage.h"
#include "servermap.h"
#include "tempdir.h"
#include "worldstore.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

// --map-image of a generated world of 2000 stored blocks (250 sectors of 8
// blocks, files in the page cache), from reading the store to the written
// PNG. Items are blocks.
static void BM_MapImageOf2000Blocks(benchmark::State &state)
{
	std::string tmp = makeTempDir("gm_mapimage_bench");
	std::string dir = tmp + "/map";
	const int SECTORS_X = 10, SECTORS_Z = 25, BLOCKS_Y = 8;
	std::streambuf *old = std::cout.rdbuf(NULL); // the map's save lines
	{
		ServerMap map(dir);
		for (s16 x = 0; x < SECTORS_X; x++)
			for (s16 z = 0; z < SECTORS_Z; z++)
				for (s16 y = -BLOCKS_Y / 2; y < BLOCKS_Y / 2; y++)
					map.getBlock(v3s16(x, y, z), true);
		map.save(false);
	}
	std::cout.clear();
	std::cout.rdbuf(old);
	for (auto _ : state) {
		std::ostringstream err;
		if (writeMapImage(createDirStore(dir), dir, tmp + "/w.png", err) != 0) {
			state.SkipWithError(err.str().c_str());
			break;
		}
	}
	state.SetItemsProcessed(state.iterations() * SECTORS_X * SECTORS_Z * BLOCKS_Y);
	state.SetLabel("items = stored blocks");
	// GM_KEEP_PICTURE=path keeps a copy of the picture to look at.
	if (const char *keep = getenv("GM_KEEP_PICTURE"))
		std::filesystem::copy_file(tmp + "/w.png", keep,
				std::filesystem::copy_options::overwrite_existing);
	removeTree(tmp);
}
BENCHMARK(BM_MapImageOf2000Blocks)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
