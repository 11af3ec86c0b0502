#include "spawn.h"
#include "mapblock.h"
#include "player.h"
#include "servermap.h"
#include "tempdir.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <memory>
#include <string>

namespace
{

TEST(SpawnSearch, MadeUpTerrains)
{
	struct Case
	{
		const char *what;
		ColumnTop top;
		v3s16 expected;
	} cases[] = {
		{"flat land: the origin", [](s16, s16) { return 3; }, v3s16(0, 4, 0)},
		{"gentle slope: the origin", [](s16 x, s16) { return x / 3; }, v3s16(0, 1, 0)},
		// A 3 x 3 pit at the origin: the nearest 5 x 5 square without it
		// is at distance 4, the first of that ring.
		{"pit", [](s16 x, s16 z) { return std::abs(x) <= 1 && std::abs(z) <= 1 ? -3 : 0; },
				v3s16(-4, 1, -4)},
		// A bump of one node: not on it, beside it.
		{"pillar", [](s16 x, s16 z) { return x == 0 && z == 0 ? 1 : 0; }, v3s16(-1, 1, -1)},
		{"hollow", [](s16 x, s16 z) { return x == 0 && z == 0 ? -1 : 0; }, v3s16(-1, 1, -1)},
		// A lake out to 10 each way: dry land whose 5 x 5 square stays out.
		{"lake", [](s16 x, s16 z) { return std::abs(x) <= 10 && std::abs(z) <= 10 ? -10 : 0; },
				v3s16(-13, 1, -13)},
		// The water's edge: a top of -6 is land at the water line, not dry.
		{"shore level", [](s16 x, s16) { return x < 20 ? -6 : -5; }, v3s16(22, -4, -22)},
		// A cliff face along x = 3: nothing higher than 2 within 4 columns.
		{"cliff", [](s16 x, s16) { return x >= 3 ? 10 : 0; }, v3s16(-2, 1, -2)},
		// Steps everywhere: none found, the origin as before.
		{"no flat land at all", [](s16 x, s16 z) { return 2 * x + 2 * z; }, v3s16(0, 1, 0)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(findSpawnNode(c.top), c.expected);
	}
}

TEST(SpawnSearch, NewcomersStandBesideNotInside)
{
	ColumnTop flat = [](s16, s16) { return 0; };
	// One step up east of x = 3, two steps west of x = -3.
	ColumnTop terraced = [](s16 x, s16) { return x > 3 ? 1 : (x < -3 ? -2 : 0); };
	v3s16 spawn(0, 1, 0);
	v3f at_spawn = standingFeet(0, 0, 0);
	struct Case
	{
		const char *what;
		ColumnTop top;
		std::vector<v3f> others;
		v3f expected;
	} cases[] = {
		{"alone: on the spot", flat, {}, at_spawn},
		{"someone far away", flat, {v3f(500, 5, 500)}, at_spawn},
		// The first free column of ring 2 (ring 1 is within a node of them).
		{"someone on the spot", flat, {at_spawn}, standingFeet(-2, -2, 0)},
		{"someone beside the spot", flat, {standingFeet(1, 0, 0)}, standingFeet(-1, -1, 0)},
		// Ring 2 and 3 taken on the west: the next free column.
		{"a crowd", flat, {at_spawn, standingFeet(-2, -2, 0), standingFeet(0, -2, 0),
				standingFeet(2, -2, 0)}, standingFeet(-2, 2, 0)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		v3f got = placeNewcomer(spawn, c.others, c.top);
		EXPECT_EQ(got, c.expected);
		for (const v3f &o : c.others)
			EXPECT_FALSE(playerCollisionBox(got).intersectsWithBox(playerCollisionBox(o)));
	}
	// Columns two steps lower are never chosen.
	std::vector<v3f> crowd;
	for (s16 z = -6; z <= 6; z += 2)
		for (s16 x = -3; x <= 3; x += 2)
			crowd.push_back(standingFeet(x, z, 0));
	v3f got = placeNewcomer(spawn, crowd, terraced);
	EXPECT_GT(got.X, 3 * NODE_SIZE) << "one node higher is fine, two lower is not";
}

// A real world's spot, checked in the blocks the world makes there.
bool nodeIs(ServerMap &map, v3s16 p, u8 material)
{
	map.getBlock(Map::getNodeBlockPos(p), true);
	return map.getNode(p).d == material;
}

TEST(SpawnSearch, TwentyFreshWorldsSpawnOnOpenDryLand)
{
	for (uint64_t seed = 1; seed <= 20; seed++) {
		SCOPED_TRACE(seed);
		std::string dir = makeTempDir("gm_spawn_test");
		testing::internal::CaptureStdout();
		{
			ServerMap map(createDirStore(dir + "/map"), dir, seed);
			v3s16 s = findSpawnNode([&](s16 x, s16 z) { return map.terrainTop(x, z); });
			// Air to stand in, with head room, over a ground node.
			for (s16 dy = 0; dy <= 2; dy++)
				EXPECT_TRUE(nodeIs(map, s + v3s16(0, dy, 0), MATERIAL_AIR)) << dy;
			u8 ground = map.getNode(s - v3s16(0, 1, 0)).d;
			EXPECT_TRUE(ground == MATERIAL_GRASS || ground == MATERIAL_STONE) << (int)ground;
			// Around it: no pit, no pillar, no water.
			for (s16 dz = -2; dz <= 2; dz++)
				for (s16 dx = -2; dx <= 2; dx++) {
					v3s16 c = s + v3s16(dx, 0, dz);
					bool open_here = nodeIs(map, c + v3s16(0, 1, 0), MATERIAL_AIR);
					bool ground_near = !nodeIs(map, c - v3s16(0, 2, 0), MATERIAL_AIR);
					EXPECT_TRUE(open_here) << "pillar at " << dx << "," << dz;
					EXPECT_TRUE(ground_near) << "pit at " << dx << "," << dz;
					for (s16 dy = -2; dy <= 1; dy++)
						EXPECT_FALSE(nodeIs(map, c + v3s16(0, dy, 0), MATERIAL_WATER))
								<< "water at " << dx << "," << dy << "," << dz;
				}
		}
		testing::internal::GetCapturedStdout();
		removeTree(dir);
	}
}

} // namespace
