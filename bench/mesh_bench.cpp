// Face meshes and lighting on surface terrain, as the client meets them for
// every received block and every click.
//
// The terrain follows the block generator's rules: per column six surface
// nodes (grass, stone where steep) over stone, water over the ground below
// y = -5, air above. Heights roll between about -14 and 14, so blocks of
// Y -1 and 0 hold the surface.
//
// Reported: items = blocks (meshes, relighting) or edits; the edit
// benchmarks also report p50/p99/max of single edits in milliseconds.

#include "world/mesh_test_map.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace
{

// A surface column is grass while its slope length stays at most this.
const f32 GRASS_MAX_SLOPE = 1.05f;
// Ground above this world Y is dry; at and below it, air over ground is water.
const s16 WATER_LEVEL_Y = -6;

f32 groundHeight(s32 x, s32 z)
{
	return 6 * std::sin(x * 0.09) + 5 * std::cos(z * 0.07) + 3 * std::sin((x + z) * 0.21);
}

void fillSurfaceBlock(MapBlock *block)
{
	v3s16 rel = block->getPosRelative();
	for (s16 z = 0; z < MAPBLOCK_SIDE; z++)
		for (s16 x = 0; x < MAPBLOCK_SIDE; x++) {
			s32 wx = rel.X + x, wz = rel.Z + z;
			s16 target_y = (s16)groundHeight(wx, wz);
			f32 dx = (groundHeight(wx + 1, wz) - groundHeight(wx - 1, wz)) / 2;
			f32 dz = (groundHeight(wx, wz + 1) - groundHeight(wx, wz - 1)) / 2;
			u8 surface = std::sqrt(dx * dx + dz * dz) <= GRASS_MAX_SLOPE ? MATERIAL_GRASS
										     : MATERIAL_STONE;
			for (s16 y = 0; y < MAPBLOCK_SIDE; y++) {
				s32 real_y = rel.Y + y;
				MapNode n;
				if (real_y < target_y - 5)
					n.d = MATERIAL_STONE;
				else if (real_y <= target_y)
					n.d = surface;
				else if (real_y <= WATER_LEVEL_Y)
					n.d = MATERIAL_WATER;
				block->setNode(x, y, z, n);
			}
		}
}

// Blocks of the box (inclusive), filled, light 0 as a generator leaves them.
std::vector<MapBlock *> addTerrain(TestMap &map, v3s16 from, v3s16 to)
{
	std::vector<MapBlock *> blocks;
	for (s16 z = from.Z; z <= to.Z; z++)
		for (s16 y = from.Y; y <= to.Y; y++)
			for (s16 x = from.X; x <= to.X; x++) {
				MapBlock *b = map.addBlock(v3s16(x, y, z));
				fillSurfaceBlock(b);
				blocks.push_back(b);
			}
	return blocks;
}

void relight(TestMap &map, const std::vector<MapBlock *> &blocks)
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

// The surface blocks at Y -1 and 0 of a 3x3 area of columns.
const v3s16 SURFACE_FROM(-1, -1, -1), SURFACE_TO(1, 0, 1);

// Meshing with the six neighbours of every meshed block loaded and lit.
void BM_UpdateFastFacesNeighboursLoaded(benchmark::State &state)
{
	TestMap map;
	std::vector<MapBlock *> all = addTerrain(map, v3s16(-2, -2, -2), v3s16(2, 1, 2));
	relight(map, all);
	std::vector<MapBlock *> surface;
	for (MapBlock *b : all) {
		v3s16 p = b->getPos();
		if (p.X >= SURFACE_FROM.X && p.X <= SURFACE_TO.X && p.Y >= SURFACE_FROM.Y &&
				p.Y <= SURFACE_TO.Y && p.Z >= SURFACE_FROM.Z && p.Z <= SURFACE_TO.Z)
			surface.push_back(b);
	}
	size_t i = 0, faces = 0;
	for (auto _ : state) {
		MapBlock *b = surface[i++ % surface.size()];
		b->updateFastFaces();
		faces += b->fastfaces->getSize();
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["faces_per_block"] = (double)faces / state.iterations();
}
BENCHMARK(BM_UpdateFastFacesNeighboursLoaded)->Unit(benchmark::kMicrosecond);

// Meshing a block that arrived alone: every neighbour read is unloaded.
void BM_UpdateFastFacesNoNeighbours(benchmark::State &state)
{
	std::vector<TestMap *> maps;
	std::vector<MapBlock *> surface;
	for (s16 z = SURFACE_FROM.Z; z <= SURFACE_TO.Z; z++)
		for (s16 y = SURFACE_FROM.Y; y <= SURFACE_TO.Y; y++)
			for (s16 x = SURFACE_FROM.X; x <= SURFACE_TO.X; x++) {
				TestMap *map = new TestMap;
				std::vector<MapBlock *> one = addTerrain(*map, v3s16(x, y, z), v3s16(x, y, z));
				relight(*map, one);
				maps.push_back(map);
				surface.push_back(one[0]);
			}
	size_t i = 0, faces = 0;
	for (auto _ : state) {
		MapBlock *b = surface[i++ % surface.size()];
		b->updateFastFaces();
		faces += b->fastfaces->getSize();
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["faces_per_block"] = (double)faces / state.iterations();
	for (TestMap *m : maps)
		delete m;
}
BENCHMARK(BM_UpdateFastFacesNoNeighbours)->Unit(benchmark::kMicrosecond);

// Full relighting of a 3x3x3 group of fresh surface blocks, nothing else
// loaded around them.
void BM_UpdateLighting3x3x3(benchmark::State &state)
{
	TestMap map;
	std::vector<MapBlock *> group = addTerrain(map, v3s16(-1, -1, -1), v3s16(1, 1, 1));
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
	TestMap map;
	std::mt19937 rng;

	EditTerrain() : rng(42)
	{
		std::vector<MapBlock *> all = addTerrain(map, v3s16(-2, -2, -2), v3s16(2, 1, 2));
		relight(map, all);
		for (MapBlock *b : all)
			b->updateFastFaces();
	}

	// The top solid node of a random column in the inner blocks.
	v3s16 randomTop()
	{
		s16 x = (s16)(rng() % 48) - 24, z = (s16)(rng() % 48) - 24;
		s16 y = 31;
		while (map.getNode(v3s16(x, y, z)).d == MATERIAL_AIR)
			y--;
		return v3s16(x, y, z);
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
