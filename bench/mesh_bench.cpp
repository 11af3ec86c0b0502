// Face meshes and lighting on generated terrain, as the client meets them
// for every received block and every click. Sectors are generated as the
// server generates them (world heightmap corners, sector grids, the
// heightmap block generator) with a fixed seed.
//
// Reported: items = blocks (meshes, relighting) or edits; the edit
// benchmarks also report p50/p99/max of single edits in milliseconds.

#include "debug.h"
#include "heightmap.h"
#include "heightmapblockgenerator.h"
#include "map.h"
#include "mapsector.h"
#include "server/generatingmap.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace
{

// A map whose sectors are made as the server makes them, without a save
// directory; blocks come from each sector's HeightmapBlockGenerator.
class TerrainMap : public GeneratingMap
{
public:
	TerrainMap() : GeneratingMap(SECTOR_HM_RANDMAX, SECTOR_HM_RANDFACTOR, WORLD_HM_BASEVALUE, true) {}

	// The block Y holding the ground at the middle of sector p.
	s16 surfaceY(v2s16 p)
	{
		f32 h = getSector(p, true)->getGroundHeight(v2s16(8, 8));
		return getNodeBlockY((s16)std::floor(h));
	}

	MapBlock *generate(v3s16 blockpos) { return getBlock(blockpos, true); }
};

// For each sector of the square (inclusive), the blocks from its surface
// block + below to + above, freshly generated (light 0).
std::vector<MapBlock *> generateAround(TerrainMap &map, v2s16 from, v2s16 to, s16 below,
		s16 above, std::vector<MapBlock *> *surface = NULL)
{
	std::vector<MapBlock *> blocks;
	for (s16 z = from.Y; z <= to.Y; z++)
		for (s16 x = from.X; x <= to.X; x++) {
			s16 sy = map.surfaceY(v2s16(x, z));
			for (s16 y = sy - below; y <= sy + above; y++) {
				MapBlock *b = map.generate(v3s16(x, y, z));
				blocks.push_back(b);
				if (surface != NULL && y == sy)
					surface->push_back(b);
			}
		}
	return blocks;
}

void relight(Map &map, const std::vector<MapBlock *> &blocks)
{
	core::list<MapBlock *> list;
	for (MapBlock *b : blocks)
		list.push_back(b);
	core::map<v3s16, MapBlock *> modified;
	map.updateLighting(list, modified);
}

void darken(const std::vector<MapBlock *> &blocks)
{
	for (MapBlock *b : blocks)
		for (s16 z = 0; z < MAPBLOCK_SIDE; z++)
			for (s16 y = 0; y < MAPBLOCK_SIDE; y++)
				for (s16 x = 0; x < MAPBLOCK_SIDE; x++)
					b->getNodePtr(x, y, z)->light = 0.0;
}

// Surface blocks: the block holding the ground at the middle of each sector
// of a 3x3 square.
const v2s16 SQUARE_FROM(-1, -1), SQUARE_TO(1, 1);
const unsigned SEED = 1;

// Rebuilds the faces of the blocks in turn, one per iteration.
void meshInTurn(benchmark::State &state, const std::vector<MapBlock *> &blocks)
{
	size_t i = 0, faces = 0;
	for (auto _ : state) {
		MapBlock *b = blocks[i++ % blocks.size()];
		b->updateFastFaces();
		faces += b->fastfaces->getSize();
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["faces_per_block"] = (double)faces / state.iterations();
}

// The surface blocks of the 3x3 square, generated with their neighbours
// (two blocks up and down, one sector around) and lit with them.
std::vector<MapBlock *> litSurfaceBlocks(TerrainMap &map)
{
	srand(SEED);
	std::vector<MapBlock *> all = generateAround(map, SQUARE_FROM - v2s16(1, 1),
			SQUARE_TO + v2s16(1, 1), 2, 2);
	relight(map, all);
	std::vector<MapBlock *> surface;
	for (s16 z = SQUARE_FROM.Y; z <= SQUARE_TO.Y; z++)
		for (s16 x = SQUARE_FROM.X; x <= SQUARE_TO.X; x++)
			surface.push_back(map.getBlockNoCreate(v3s16(x, map.surfaceY(v2s16(x, z)), z)));
	return surface;
}

// Meshing with the six neighbours of every meshed block loaded and lit.
void BM_UpdateFastFacesNeighboursLoaded(benchmark::State &state)
{
	TerrainMap map;
	meshInTurn(state, litSurfaceBlocks(map));
}
BENCHMARK(BM_UpdateFastFacesNeighboursLoaded)->Unit(benchmark::kMicrosecond);

// Meshing a block that arrived alone: the same blocks as above (the same
// nodes), each in a map of its own where every read beyond it is
// unloaded, lit by itself.
void BM_UpdateFastFacesNoNeighbours(benchmark::State &state)
{
	TerrainMap source;
	std::vector<MapBlock *> originals = litSurfaceBlocks(source);
	std::vector<TerrainMap *> maps;
	std::vector<MapBlock *> surface;
	for (MapBlock *o : originals) {
		TerrainMap *map = new TerrainMap;
		v3s16 p = o->getPos();
		MapBlock *b = map->getSector(v2s16(p.X, p.Z), true)->createBlankBlock(p.Y);
		for (s16 z = 0; z < MAPBLOCK_SIDE; z++)
			for (s16 y = 0; y < MAPBLOCK_SIDE; y++)
				for (s16 x = 0; x < MAPBLOCK_SIDE; x++) {
					MapNode n = o->getNode(x, y, z);
					n.light = 0.0;
					b->setNode(x, y, z, n);
				}
		relight(*map, std::vector<MapBlock *>{b});
		maps.push_back(map);
		surface.push_back(b);
	}
	meshInTurn(state, surface);
	for (TerrainMap *m : maps)
		delete m;
}
BENCHMARK(BM_UpdateFastFacesNoNeighbours)->Unit(benchmark::kMicrosecond);

// Full relighting of a 3x3x3 group of fresh surface blocks (the surface
// block of each sector and the ones above and below), nothing else loaded.
void BM_UpdateLighting3x3x3(benchmark::State &state)
{
	srand(SEED);
	TerrainMap map;
	std::vector<MapBlock *> group = generateAround(map, SQUARE_FROM, SQUARE_TO, 1, 1);
	for (auto _ : state) {
		state.PauseTiming();
		darken(group);
		state.ResumeTiming();
		relight(map, group);
	}
	state.SetItemsProcessed(state.iterations() * group.size());
}
BENCHMARK(BM_UpdateLighting3x3x3)->Unit(benchmark::kMillisecond);

struct EditTerrain
{
	TerrainMap map;
	std::mt19937 rng;

	EditTerrain() : rng(42)
	{
		srand(SEED);
		std::vector<MapBlock *> all = generateAround(map, v2s16(-2, -2), v2s16(2, 2), 2, 2);
		relight(map, all);
		for (MapBlock *b : all)
			b->updateFastFaces();
	}

	// The top solid node of a random column in the inner 3x3 sectors.
	v3s16 randomTop()
	{
		for (;;) {
			s16 x = (s16)(rng() % 48) - 16, z = (s16)(rng() % 48) - 16;
			s16 sy = map.surfaceY(Map::getNodeSectorPos(v2s16(x, z)));
			s16 top = (sy + 2) * MAPBLOCK_SIDE + MAPBLOCK_SIDE - 1;
			for (s16 y = top; y >= (sy - 2) * MAPBLOCK_SIDE; y--) {
				MapNode n;
				try {
					n = map.getNode(v3s16(x, y, z));
				} catch (InvalidPositionException &) {
					break;
				}
				if (n.d == MATERIAL_AIR)
					continue;
				// Placing needs a loaded node above.
				if (y == top)
					break;
				return v3s16(x, y, z);
			}
		}
	}
};

void reportPercentiles(benchmark::State &state, std::vector<double> &ms)
{
	if (ms.empty())
		return;
	std::sort(ms.begin(), ms.end());
	state.counters["p50_ms"] = ms[ms.size() / 2];
	state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
	state.counters["max_ms"] = ms.back();
}

typedef std::chrono::steady_clock Clock;

double msSince(Clock::time_point t0)
{
	return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Digging the top node of a random column; it is put back untimed.
void BM_RemoveNodeAndUpdate(benchmark::State &state)
{
	EditTerrain t;
	std::vector<double> ms;
	for (auto _ : state) {
		v3s16 p = t.randomTop();
		MapNode was = t.map.getNode(p);
		Clock::time_point t0 = Clock::now();
		t.map.removeNodeAndUpdate(p);
		double d = msSince(t0);
		state.SetIterationTime(d / 1000);
		ms.push_back(d);
		light_t lightwas = t.map.getNode(p).light;
		t.map.setNode(p, was);
		t.map.nodeAddedUpdate(p, lightwas);
	}
	state.SetItemsProcessed(state.iterations());
	reportPercentiles(state, ms);
}
BENCHMARK(BM_RemoveNodeAndUpdate)->UseManualTime()->Unit(benchmark::kMillisecond);

// Placing stone on top of a random column; it is dug again untimed.
void BM_NodeAddedUpdate(benchmark::State &state)
{
	EditTerrain t;
	std::vector<double> ms;
	for (auto _ : state) {
		v3s16 p = t.randomTop() + v3s16(0, 1, 0);
		light_t lightwas = t.map.getNode(p).light;
		MapNode stone(MATERIAL_STONE);
		t.map.setNode(p, stone);
		Clock::time_point t0 = Clock::now();
		t.map.nodeAddedUpdate(p, lightwas);
		double d = msSince(t0);
		state.SetIterationTime(d / 1000);
		ms.push_back(d);
		t.map.removeNodeAndUpdate(p);
	}
	state.SetItemsProcessed(state.iterations());
	reportPercentiles(state, ms);
}
BENCHMARK(BM_NodeAddedUpdate)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
