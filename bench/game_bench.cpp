// Environment::step(0.1) with 100 players walking over hilly terrain.
// Reported: items = player steps; per_player_step = time per player per
// step call.

#include "environment.h"
#include "game/testmap.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace
{

const int PLAYER_COUNT = 100;
const f32 STEP_S = 0.1f;
// The terrain covers nodes 0..AREA-1 along X and Z.
const s16 AREA = 128;
// Players turn back before they come this close to the edge, nodes.
const f32 EDGE_NODES = 12;
const f32 WALK_SPEED = 40;  // units per second, as the game loop walks
const f32 JUMP_SPEED = 65;  // units per second
const f32 TURN_RATE = 0.3f; // radians per step

// Rolling hills between -6 and 9 nodes, stone under a grass top.
s16 groundHeight(s16 x, s16 z)
{
	return (s16)std::lround(2 + 4 * std::sin(x * 0.21) + 3 * std::cos(z * 0.17)
			+ 1.5 * std::sin((x + z) * 0.45));
}

TestMap *makeTerrain()
{
	TestMap *map = new TestMap;
	map->load(v3s16(0, -16, 0), v3s16(AREA - 1, 31, AREA - 1));
	for (s16 z = 0; z < AREA; z++)
	for (s16 x = 0; x < AREA; x++) {
		s16 top = groundHeight(x, z);
		for (s16 y = -16; y < top; y++)
			map->put(v3s16(x, y, z), MATERIAL_STONE);
		map->put(v3s16(x, top, z), MATERIAL_GRASS);
	}
	return map;
}

struct Walker
{
	Player *player;
	f32 heading;
};

void BM_EnvironmentStepWalking(benchmark::State &state)
{
	Environment env(makeTerrain(), dummyout);
	std::vector<Walker> walkers;
	srand(1);
	for (int i = 0; i < PLAYER_COUNT; i++) {
		Player *p = new Player(false, NULL, NULL, 0);
		p->peer_id = i + 1;
		s16 x = EDGE_NODES + rand() % (int)(AREA - 2 * EDGE_NODES);
		s16 z = EDGE_NODES + rand() % (int)(AREA - 2 * EDGE_NODES);
		// Feet on the top face of the ground node.
		p->setPosition(v3f(x * NODE_SIZE, groundHeight(x, z) * NODE_SIZE + NODE_SIZE / 2, z * NODE_SIZE));
		env.addPlayer(p);
		walkers.push_back(Walker{p, (f32)(rand() % 628) / 100});
	}
	const f32 lo = EDGE_NODES * NODE_SIZE, hi = (AREA - EDGE_NODES) * NODE_SIZE;

	for (auto _ : state) {
		// Steer as the game loop does: set the walking speed, jump when
		// on the ground and stopped by a slope, turn back at the edge.
		for (Walker &w : walkers) {
			v3f pos = w.player->getPosition();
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
}
BENCHMARK(BM_EnvironmentStepWalking)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
