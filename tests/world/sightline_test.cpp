#include "handmademap.h"
#include "map.h"
#include "mapsector.h"
#include "sightline.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <tuple>
#include <vector>

namespace
{

typedef std::tuple<int, int, int> Key;
Key key(v3s16 p) { return Key(p.X, p.Y, p.Z); }

// World units of the centre of node (x, y, z).
v3f at(f32 x, f32 y, f32 z) { return v3f(x, y, z) * NODE_SIZE; }

TEST(SightLine, TerrainBetweenHidesAndTerrainBesideDoesNot)
{
	struct Case
	{
		const char *what;
		v3f from, to;
		std::vector<v3s16> opaque;
		bool clear;
	} cases[] = {
		{"open air", at(0, 0, 0), at(10, 3, -7), {}, true},
		{"a wall across", at(0, 0, 0), at(10, 0, 0), {v3s16(5, 0, 0)}, false},
		{"a wall beside", at(0, 0, 0), at(10, 0, 0), {v3s16(5, 1, 0), v3s16(5, 0, 1)}, true},
		{"the eye inside a node", at(0, 0, 0), at(10, 0, 0), {v3s16(0, 0, 0)}, true},
		{"the point sunk into a node", at(0, 0, 0), at(10, 0, 0), {v3s16(10, 0, 0)}, true},
		{"next to each other", at(0, 0, 0), at(1, 0, 0), {v3s16(0, 0, 0), v3s16(1, 0, 0)}, true},
		{"one node", at(0, 0, 0), at(0.3f, 0.2f, 0), {v3s16(0, 0, 0)}, true},
		// A slope crosses into the node above before it reaches x = 2.
		{"a slope through a node", at(0, 0, 0), at(4, 2, 0), {v3s16(1, 1, 0)}, false},
		// It rises half a node per node: above (2, 0), below (1, 2).
		{"a slope between a ledge and an overhang", at(0, 0.2f, 0), at(4, 2.2f, 0),
				{v3s16(2, 0, 0), v3s16(1, 2, 0)}, true},
		{"looking down through the ground", at(0, 20, 0), at(0, -20, 0), {v3s16(0, 0, 0)}, false},
		{"backwards along every axis", at(5, 5, 5), at(-5, -5, -5), {v3s16(0, 0, 0)}, false},
		// Beyond what is walked the line counts as clear.
		{"a wall past the walked length", at(0, 0, 0), at(SIGHT_NODES_MAX + 100, 0, 0),
				{v3s16(SIGHT_NODES_MAX + 50, 0, 0)}, true},
		{"a wall within a long line", at(0, 0, 0), at(SIGHT_NODES_MAX + 100, 0, 0),
				{v3s16(SIGHT_NODES_MAX - 50, 0, 0)}, false},
	};
	for (auto &c : cases) {
		std::set<Key> solid;
		for (v3s16 p : c.opaque)
			solid.insert(key(p));
		bool clear = sightLineClear(c.from, c.to,
				[&](v3s16 p) { return solid.count(key(p)) > 0; });
		EXPECT_EQ(clear, c.clear) << c.what;
	}
}

// The walk asks about a chain of face neighbours from the start's node to
// the end's, each once, and never about a position no node can have.
TEST(SightLine, WalksFaceNeighboursFromStartToEnd)
{
	struct Line
	{
		v3f from, to;
	} lines[] = {
		{at(0, 0, 0), at(17.3f, -4.2f, 9.9f)},
		{at(-3.4f, 8.8f, 1.1f), at(-20, -11, 30.5f)},
		{at(32760, 32760, -32760), at(32800, 32790, -32800)}, // past the edge of the world
	};
	for (auto &l : lines) {
		std::vector<v3s16> asked;
		EXPECT_TRUE(sightLineClear(l.from, l.to, [&](v3s16 p) {
			asked.push_back(p);
			return false;
		}));
		v3s16 start = Map::floatToInt(l.from);
		v3s16 prev = start;
		std::set<Key> seen;
		for (v3s16 p : asked) {
			v3s16 d = p - prev;
			int steps = std::abs(d.X) + std::abs(d.Y) + std::abs(d.Z);
			// Positions beyond the world are skipped, so only inside it
			// must each step be one face.
			if (p.X < 32767 && p.Y < 32767 && prev.X < 32767 && prev.Y < 32767) {
				EXPECT_EQ(steps, 1) << "(" << p.X << "," << p.Y << "," << p.Z << ")";
			}
			EXPECT_TRUE(seen.insert(key(p)).second) << "asked twice";
			prev = p;
		}
		ASSERT_FALSE(asked.empty());
		if (l.to.X < 32000 * NODE_SIZE) { // the end is a node position
			v3s16 d = Map::floatToInt(l.to) - asked.back();
			EXPECT_EQ(std::abs(d.X) + std::abs(d.Y) + std::abs(d.Z), 1) << "the last is beside the end";
		}
	}
}

// Through a map: stone hides, air and a torch do not, and where no block
// is loaded nothing is known to be in the way.
TEST(SightLine, ThroughTheLoadedBlocksOfAMap)
{
	HandMadeMap map;
	MapSector *sector = map.getSector(v2s16(0, 0), true);
	MapBlock *block = sector->createBlankBlock(0);
	MapNode stone(MATERIAL_STONE), torch(MATERIAL_TORCH), water(MATERIAL_WATER);
	block->setNode(8, 2, 5, stone);
	block->setNode(8, 6, 5, torch);
	block->setNode(8, 10, 5, water);
	struct Case
	{
		const char *what;
		f32 y;
		bool clear;
	} cases[] = {
		{"through stone", 2, false},
		{"through air", 4, true},
		{"through a torch", 6, true},
		{"through water, drawn translucent", 10, true},
	};
	for (auto &c : cases)
		EXPECT_EQ(sightLineClear(map, at(8, c.y, 1), at(8, c.y, 12)), c.clear) << c.what;
	EXPECT_TRUE(sightLineClear(map, at(8, 2, 30), at(8, 2, 40))) << "where nothing is loaded";
	EXPECT_FALSE(sightLineClear(map, at(8, 2, 30), at(8, 2, 1))) << "from beyond the loaded block";
}

} // namespace
