// Environment::step(0.1) with 100 players walking over generated terrain.
// Reported: items = player steps; per_player_step = time per player per
// step call.

#include "environment.h"
#include "heightmap.h"
#include "heightmapblockgenerator.h"
#include "map.h"
#include "server/generatingmap.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace
{

const int PLAYER_COUNT = 100;
const f32 STEP_S = 0.1f;
// Sectors 0..AREA_SECTORS-1 along X and Z are generated.
const s16 AREA_SECTORS = 8;
const s16 AREA = AREA_SECTORS * MAPBLOCK_SIDE; // nodes
// Players turn back before they come this close to the edge, nodes.
const f32 EDGE_NODES = 12;
const f32 WALK_SPEED = 40;  // units per second, as the game loop walks
const f32 JUMP_SPEED = 65;  // units per second
const f32 TURN_RATE = 0.3f; // radians per step

// Sectors made as the server makes them: the world heightmap gives the
// corners, each sector's grid continues its neighbours, the heightmap block
// generator fills the blocks. No save directory.
class TerrainMap : public GeneratingMap
{
public:
	TerrainMap() : GeneratingMap(SECTOR_HM_RANDMAX, SECTOR_HM_RANDFACTOR, WORLD_HM_BASEVALUE, true) {}

	// Generates every block from two below the lowest ground of the area
	// to two above its highest.
	// Returns the height span of the ground, nodes.
	f32 generateArea()
	{
		f32 lo = 1e9, hi = -1e9;
		for (s16 z = 0; z < AREA_SECTORS; z++)
		for (s16 x = 0; x < AREA_SECTORS; x++)
			getSector(v2s16(x, z), true);
		for (s16 z = 0; z < AREA; z++)
		for (s16 x = 0; x < AREA; x++) {
			f32 h = getGroundHeight(v2s16(x, z));
			lo = std::min(lo, h);
			hi = std::max(hi, h);
		}
		for (s16 z = 0; z < AREA_SECTORS; z++)
		for (s16 x = 0; x < AREA_SECTORS; x++)
		for (s16 y = getNodeBlockY((s16)lo) - 2; y <= getNodeBlockY((s16)hi) + 2; y++)
			getBlock(v3s16(x, y, z), true);
		return hi - lo;
	}

	// The feet position on top of the highest solid node of the column.
	v3f standOn(s16 x, s16 z)
	{
		s16 y = (s16)getGroundHeight(v2s16(x, z)) + 40;
		while (getNode(v3s16(x, y, z)).d == MATERIAL_AIR)
			y--;
		return v3f(x * NODE_SIZE, y * NODE_SIZE + NODE_SIZE / 2, z * NODE_SIZE);
	}

};

struct Walker
{
	Player *player;
	f32 heading;
	v3f last;
};

void BM_EnvironmentStepWalking(benchmark::State &state)
{
	srand(1);
	TerrainMap *map = new TerrainMap;
	f32 ground_span = map->generateArea();
	Environment env(map, dummyout);
	std::vector<Walker> walkers;
	for (int i = 0; i < PLAYER_COUNT; i++) {
		Player *p = new Player(false, NULL, NULL, 0);
		p->peer_id = i + 1;
		s16 x = EDGE_NODES + rand() % (int)(AREA - 2 * EDGE_NODES);
		s16 z = EDGE_NODES + rand() % (int)(AREA - 2 * EDGE_NODES);
		p->setPosition(map->standOn(x, z));
		env.addPlayer(p);
		walkers.push_back(Walker{p, (f32)(rand() % 628) / 100, p->getPosition()});
	}
	const f32 lo = EDGE_NODES * NODE_SIZE, hi = (AREA - EDGE_NODES) * NODE_SIZE;

	f64 walked = 0;
	for (auto _ : state) {
		// Steer as the game loop does: set the walking speed, jump when
		// on the ground and stopped by a slope, turn back at the edge.
		for (Walker &w : walkers) {
			v3f pos = w.player->getPosition();
			walked += (pos - w.last).getLength();
			w.last = pos;
			if (pos.X < lo || pos.X > hi || pos.Z < lo || pos.Z > hi)
				w.heading = std::atan2(AREA * NODE_SIZE / 2 - pos.Z, AREA * NODE_SIZE / 2 - pos.X);
			else
				w.heading += TURN_RATE * ((rand() % 3) - 1);
			bool blocked = w.player->speed.X == 0 && w.player->speed.Z == 0;
			w.player->speed.X = WALK_SPEED * std::cos(w.heading);
			w.player->speed.Z = WALK_SPEED * std::sin(w.heading);
			if (blocked && w.player->touching_ground)
				w.player->speed.Y = JUMP_SPEED;
		}
		env.step(STEP_S);
	}

	int64_t steps = (int64_t)state.iterations() * PLAYER_COUNT;
	state.SetItemsProcessed(steps);
	// Seconds per player step, printed with an SI prefix (u = microseconds).
	state.counters["per_player_step"] = benchmark::Counter((double)steps,
			benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
	int on_ground = 0;
	for (Walker &w : walkers)
		on_ground += w.player->touching_ground;
	state.counters["on_ground"] = on_ground;
	state.counters["ground_span_nodes"] = ground_span;
	// Close to 0.4 (walking speed) unless players are stuck.
	state.counters["nodes_per_player_step"] = walked / NODE_SIZE / (f64)steps;
}
BENCHMARK(BM_EnvironmentStepWalking)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
