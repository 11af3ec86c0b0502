#include "mesh_test_map.h"
#include <gtest/gtest.h>
#include <pthread.h>
#include <cmath>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace
{

const float TOL = 1e-5f;

core::list<MapBlock *> listOf(std::initializer_list<MapBlock *> blocks)
{
	core::list<MapBlock *> list;
	for (MapBlock *b : blocks)
		list.push_back(b);
	return list;
}

std::vector<v3s16> keysOf(core::map<v3s16, MapBlock *> &modified)
{
	std::vector<v3s16> keys;
	for (core::map<v3s16, MapBlock *>::Iterator i = modified.getIterator(); !i.atEnd(); i++)
		keys.push_back(i.getNode()->getKey());
	return keys;
}

size_t faceCount(MapBlock *b)
{
	JMutexAutoLock lock(b->fastfaces_mutex);
	return b->fastfaces->getSize();
}

// Ground of stone up to and including y = top in block column (0, *, 0),
// blocks 0 and 1 loaded, air above.
void makeGround(TestMap &map, s16 top)
{
	map.addBlock(v3s16(0, 0, 0));
	map.addBlock(v3s16(0, 1, 0));
	map.fill(v3s16(0, 0, 0), v3s16(15, top, 15), MATERIAL_STONE);
}

void relightAll(TestMap &map)
{
	core::list<MapBlock *> blocks;
	blocks.push_back(map.getBlockNoCreate(v3s16(0, 0, 0)));
	blocks.push_back(map.getBlockNoCreate(v3s16(0, 1, 0)));
	core::map<v3s16, MapBlock *> modified;
	map.updateLighting(blocks, modified);
}

} // namespace

TEST(UpdateLighting, ClosedHollowStaysDark)
{
	std::ostringstream dout;
	TestMap map(dout);
	MapBlock *block = map.addBlock(v3s16(0, 0, 0));
	map.fill(v3s16(0, 0, 0), v3s16(15, 15, 15), MATERIAL_STONE);
	map.fill(v3s16(4, 4, 4), v3s16(10, 10, 10), MATERIAL_AIR);

	core::list<MapBlock *> blocks = listOf({block});
	core::map<v3s16, MapBlock *> modified;
	map.updateLighting(blocks, modified);

	for (s16 z = 4; z <= 10; z++)
		for (s16 y = 4; y <= 10; y++)
			for (s16 x = 4; x <= 10; x++)
				ASSERT_EQ(map.lightAt(v3s16(x, y, z)), 0.0f);
	EXPECT_EQ(keysOf(modified), std::vector<v3s16>{v3s16(0, 0, 0)});
	EXPECT_EQ(dout.str(), "Map::updateLighting(): 1 blocks\nFlooding direct sunlight\n"
			      "Spreading light to remaining air\nX\n");
}

TEST(UpdateLighting, TorchInAClosedHollowLightsIt)
{
	TestMap map;
	MapBlock *block = map.addBlock(v3s16(0, 0, 0));
	map.fill(v3s16(0, 0, 0), v3s16(15, 15, 15), MATERIAL_STONE);
	map.fill(v3s16(4, 4, 4), v3s16(10, 10, 10), MATERIAL_AIR);
	map.put(v3s16(7, 4, 7), MATERIAL_TORCH);
	block->resetChangedFlag();

	core::list<MapBlock *> blocks = listOf({block});
	core::map<v3s16, MapBlock *> modified;
	map.updateLighting(blocks, modified);

	EXPECT_NEAR(map.lightAt(v3s16(7, 4, 7)), 0.9f, TOL);
	EXPECT_NEAR(map.lightAt(v3s16(7, 5, 7)), 0.72f, TOL);
	EXPECT_NEAR(map.lightAt(v3s16(10, 10, 10)), 0.9f * std::pow(0.8f, 12), 1e-4);
	EXPECT_TRUE(block->getChangedFlag());
}

TEST(UpdateLighting, SunlitColumnAndItsNeighbourAtPointEight)
{
	TestMap map;
	MapBlock *low = map.addBlock(v3s16(0, 0, 0));
	MapBlock *high = map.addBlock(v3s16(0, 1, 0));
	map.fill(v3s16(0, 0, 0), v3s16(15, 15, 15), MATERIAL_STONE);
	// An open shaft from the top of the low block down to y = 4, with a
	// pocket beside it under stone.
	map.fill(v3s16(8, 4, 8), v3s16(8, 15, 8), MATERIAL_AIR);
	map.put(v3s16(9, 6, 8), MATERIAL_AIR);

	// Listed low first: the sunlight pass still goes top down.
	core::list<MapBlock *> blocks = listOf({low, high});
	core::map<v3s16, MapBlock *> modified;
	map.updateLighting(blocks, modified);

	EXPECT_EQ(map.lightAt(v3s16(3, 20, 3)), 1.0f);
	for (s16 y = 4; y <= 15; y++)
		EXPECT_EQ(map.lightAt(v3s16(8, y, 8)), 1.0f) << y;
	EXPECT_EQ(map.lightAt(v3s16(8, 3, 8)), 0.0f); // stone
	EXPECT_NEAR(map.lightAt(v3s16(9, 6, 8)), 0.8f, TOL);
	EXPECT_EQ(modified.size(), 2u);
}

TEST(UpdateLighting, TopBlockWithNothingAboveFollowsItsDarkHint)
{
	for (bool dark : {false, true}) {
		TestMap map;
		MapBlock *block = map.addBlock(v3s16(0, 0, 0));
		block->setProbablyDark(dark);
		core::list<MapBlock *> blocks = listOf({block});
		core::map<v3s16, MapBlock *> modified;
		map.updateLighting(blocks, modified);
		EXPECT_EQ(map.lightAt(v3s16(5, 0, 5)), dark ? 0.0f : 1.0f);
	}
}

TEST(LightNeighbors, TorchThresholdAndSpreadingTable)
{
	struct Case
	{
		light_t from;   // light of the node spread from
		u8 neighbour;   // material at +Z
		light_t before; // its light before
		light_t after;
	};
	const Case cases[] = {
			// 0.5 * 1.25 + 0.01 is below 0.9: the torch is lit by itself.
			{0.5, MATERIAL_TORCH, 0.0, 0.9},
			// 0.8 * 1.25 + 0.01 is above 0.9: it only gets the spread 0.64.
			{0.8, MATERIAL_TORCH, 0.0, 0.64},
			{1.0, MATERIAL_AIR, 0.0, 0.8},
			{1.0, MATERIAL_AIR, 0.7995, 0.7995}, // within the tolerance
			{1.0, MATERIAL_AIR, 0.9, 0.9},       // never darkened
			{1.0, MATERIAL_STONE, 0.0, 0.0},     // light does not enter solids
	};
	for (const Case &c : cases) {
		TestMap map;
		map.addBlock(v3s16(0, 0, 0));
		map.fill(v3s16(0, 0, 0), v3s16(15, 15, 15), MATERIAL_STONE);
		map.put(v3s16(5, 5, 5), MATERIAL_AIR, c.from);
		map.put(v3s16(5, 5, 6), c.neighbour, c.before);
		core::map<v3s16, MapBlock *> modified;
		map.lightNeighbors(v3s16(5, 5, 5), modified);
		EXPECT_NEAR(map.lightAt(v3s16(5, 5, 6)), c.after, TOL)
				<< "from " << c.from << " material " << (int)c.neighbour;
		EXPECT_EQ(modified.size(), 1u);
	}
}

TEST(LightNeighbors, SpreadsAcrossBlocksAndSkipsUnloaded)
{
	TestMap map;
	map.addBlock(v3s16(0, 0, 0));
	map.addBlock(v3s16(1, 0, 0));
	map.put(v3s16(15, 0, 0), MATERIAL_AIR, 1.0);
	core::map<v3s16, MapBlock *> modified;
	map.lightNeighbors(v3s16(15, 0, 0), modified);
	EXPECT_NEAR(map.lightAt(v3s16(16, 0, 0)), 0.8f, TOL);
	EXPECT_NEAR(map.lightAt(v3s16(17, 0, 0)), 0.64f, TOL);
	EXPECT_NEAR(map.lightAt(v3s16(15, 1, 1)), 0.64f, TOL);
	// Blocks are added as soon as a neighbour in them is looked at.
	EXPECT_EQ(keysOf(modified), (std::vector<v3s16>{v3s16(0, 0, 0), v3s16(1, 0, 0)}));
	// An unloaded position is nothing to spread from.
	core::map<v3s16, MapBlock *> none;
	map.lightNeighbors(v3s16(100, 0, 0), none);
	EXPECT_EQ(none.size(), 0u);
}

TEST(UnLightNeighbors, DarkensWhatCameFromThereAndCollectsTheBrighter)
{
	TestMap map;
	map.addBlock(v3s16(0, 0, 0));
	map.fill(v3s16(0, 0, 0), v3s16(15, 15, 15), MATERIAL_STONE);
	// A corridor along X: 5..9 at y 5, z 5, lit from a source at x = 5.
	map.fill(v3s16(5, 5, 5), v3s16(9, 5, 5), MATERIAL_AIR);
	const light_t before[] = {0.0, 0.8f, 0.64f, 0.9f, 0.72f};
	for (s16 i = 0; i < 5; i++)
		map.put(v3s16(5 + i, 5, 5), MATERIAL_AIR, before[i]);

	core::list<v3s16> sources;
	core::map<v3s16, MapBlock *> modified;
	map.unLightNeighbors(v3s16(5, 5, 5), 1.0, sources, modified);

	EXPECT_EQ(map.lightAt(v3s16(6, 5, 5)), 0.0f);
	EXPECT_EQ(map.lightAt(v3s16(7, 5, 5)), 0.0f);
	// 0.9 is not below 0.64 - 0.001: lit from elsewhere, kept and collected.
	EXPECT_NEAR(map.lightAt(v3s16(8, 5, 5)), 0.9f, TOL);
	EXPECT_NEAR(map.lightAt(v3s16(9, 5, 5)), 0.72f, TOL);
	bool collected = false;
	for (core::list<v3s16>::Iterator i = sources.begin(); i != sources.end(); i++)
		collected |= *i == v3s16(8, 5, 5);
	EXPECT_TRUE(collected);
	EXPECT_EQ(modified.size(), 1u);
}

namespace
{

const v3s16 DIRS[6] = {v3s16(0, 0, 1), v3s16(0, 1, 0), v3s16(1, 0, 0), v3s16(0, 0, -1),
		v3s16(0, -1, 0), v3s16(-1, 0, 0)};

MapBlock *blockAt(Map &map, v3s16 p)
{
	try {
		return map.getBlockNoCreate(Map::getNodeBlockPos(p));
	} catch (InvalidPositionException &) {
		return NULL;
	}
}

// Spreading and removal written as plain recursion through the map's node
// access: the map's walks must give exactly this, step for step.
void referenceLight(Map &map, v3s16 pos, core::map<v3s16, MapBlock *> &modified)
{
	if (blockAt(map, pos) == NULL)
		return;
	light_t oldlight = map.getNode(pos).light;
	light_t newlight = oldlight * 0.8f;
	std::vector<v3s16> lighted;
	for (const v3s16 &d : DIRS) {
		v3s16 n2pos = pos + d;
		MapBlock *b = blockAt(map, n2pos);
		if (b == NULL)
			continue;
		modified.insert(b->getPos(), b);
		MapNode n2 = map.getNode(n2pos);
		if (n2.light_source() > oldlight * 1.25f + 0.01f) {
			n2.light = n2.light_source();
			map.setNode(n2pos, n2);
			lighted.push_back(n2pos);
		}
		if (n2.light < newlight - 0.001f && n2.transparent()) {
			n2.light = newlight;
			map.setNode(n2pos, n2);
			lighted.push_back(n2pos);
		}
	}
	for (const v3s16 &l : lighted)
		referenceLight(map, l, modified);
}

void referenceUnLight(Map &map, v3s16 pos, light_t oldlight, core::list<v3s16> &sources,
		core::map<v3s16, MapBlock *> &modified)
{
	for (const v3s16 &d : DIRS) {
		v3s16 n2pos = pos + d;
		MapBlock *b = blockAt(map, n2pos);
		if (b == NULL)
			continue;
		modified.insert(b->getPos(), b);
		MapNode n2 = map.getNode(n2pos);
		if (n2.light < oldlight - 0.001f) {
			if (n2.transparent()) {
				light_t current = n2.light;
				n2.light = 0.0;
				map.setNode(n2pos, n2);
				referenceUnLight(map, n2pos, current, sources, modified);
			}
		} else {
			sources.push_back(n2pos);
		}
	}
}

// Two blocks by two by two of caves, torches and random light.
void randomWorld(TestMap &map, unsigned seed)
{
	std::mt19937 rng(seed);
	map.addBlocks(v3s16(0, 0, 0), v3s16(1, 1, 1));
	const u8 materials[] = {MATERIAL_AIR, MATERIAL_AIR, MATERIAL_AIR, MATERIAL_STONE,
			MATERIAL_STONE, MATERIAL_TORCH};
	const light_t lights[] = {0.0, 0.0, 0.2f, 0.5f, 0.64f, 0.8f, 0.9f, 1.0};
	for (s16 z = 0; z < 32; z++)
		for (s16 y = 0; y < 32; y++)
			for (s16 x = 0; x < 32; x++)
				map.put(v3s16(x, y, z), materials[rng() % 6], lights[rng() % 8]);
}

} // namespace

TEST(LightWalks, EqualPlainRecursionOnRandomWorlds)
{
	for (unsigned seed = 1; seed <= 4; seed++) {
		TestMap walked, reference;
		randomWorld(walked, seed);
		randomWorld(reference, seed);
		std::mt19937 rng(seed * 77);
		core::map<v3s16, MapBlock *> mod_walked, mod_reference;
		core::list<v3s16> src_walked, src_reference;
		for (int step = 0; step < 30; step++) {
			// Some starts lie outside the loaded world.
			v3s16 p(rng() % 36 - 2, rng() % 36 - 2, rng() % 36 - 2);
			if (step % 3 == 0) {
				light_t old = (rng() % 11) / 10.0f;
				walked.unLightNeighbors(p, old, src_walked, mod_walked);
				referenceUnLight(reference, p, old, src_reference, mod_reference);
			} else {
				walked.lightNeighbors(p, mod_walked);
				referenceLight(reference, p, mod_reference);
			}
		}
		for (s16 z = 0; z < 32; z++)
			for (s16 y = 0; y < 32; y++)
				for (s16 x = 0; x < 32; x++)
					ASSERT_EQ(walked.lightAt(v3s16(x, y, z)), reference.lightAt(v3s16(x, y, z)))
							<< "seed " << seed << " at " << x << "," << y << "," << z;
		EXPECT_EQ(keysOf(mod_walked), keysOf(mod_reference));
		ASSERT_EQ(src_walked.size(), src_reference.size());
		core::list<v3s16>::Iterator a = src_walked.begin(), b = src_reference.begin();
		for (; a != src_walked.end(); a++, b++)
			ASSERT_EQ(*a, *b);
	}
}

TEST(BrightestNeighbour, TiesGoToTheEarlierNeighbourAndNoneReadableThrows)
{
	struct Case
	{
		v3s16 a, b; // offsets given the same light
		v3s16 expect;
	};
	// Order: +Z, +Y, +X, -Z, -Y, -X.
	const Case cases[] = {
			{v3s16(1, 0, 0), v3s16(0, 0, 1), v3s16(0, 0, 1)},
			{v3s16(-1, 0, 0), v3s16(0, -1, 0), v3s16(0, -1, 0)},
			{v3s16(0, 0, -1), v3s16(0, 1, 0), v3s16(0, 1, 0)},
	};
	for (const Case &c : cases) {
		TestMap map;
		map.addBlock(v3s16(0, 0, 0));
		v3s16 p(7, 7, 7);
		map.put(p + c.a, MATERIAL_AIR, 0.5);
		map.put(p + c.b, MATERIAL_AIR, 0.5);
		EXPECT_EQ(map.getBrightestNeighbour(p), p + c.expect);
	}
	TestMap map;
	map.addBlock(v3s16(0, 0, 0));
	// All dark: the first readable one wins; unreadable ones are skipped.
	EXPECT_EQ(map.getBrightestNeighbour(v3s16(0, 0, 15)), v3s16(0, 1, 15));
	EXPECT_THROW(map.getBrightestNeighbour(v3s16(100, 100, 100)), InvalidPositionException);
}

TEST(PropagateSunlight, ColumnDownToTheFirstSolidOrUnloadedNode)
{
	TestMap map;
	map.addBlock(v3s16(0, 0, 0));
	map.addBlock(v3s16(0, -1, 0));
	map.put(v3s16(3, 2, 3), MATERIAL_STONE);
	map.put(v3s16(4, 2, 4), MATERIAL_TORCH);
	struct Case
	{
		v3s16 start;
		s16 result;
	};
	MapBlock *below = map.getBlockNoCreate(v3s16(0, -1, 0));
	below->resetChangedFlag();
	const Case cases[] = {
			{v3s16(3, 2, 3), 3},   // starting at stone: nothing, start + 1
			{v3s16(3, 10, 3), 3},  // down to the stone
			{v3s16(4, 10, 4), -16}, // through the torch, to the unloaded block
	};
	for (const Case &c : cases) {
		core::map<v3s16, MapBlock *> modified;
		EXPECT_EQ(map.propagateSunlight(c.start, modified), c.result);
		for (s16 y = c.result; y <= c.start.Y && y < c.result + 20; y++)
			EXPECT_EQ(map.lightAt(v3s16(c.start.X, y, c.start.Z)), 1.0f);
	}
	EXPECT_EQ(map.lightAt(v3s16(3, 1, 3)), 0.0f);
	EXPECT_TRUE(below->getChangedFlag());
}

TEST(NodeEdits, DigUnderOpenSkyFillsTheColumnAndSpreadsSideways)
{
	std::ostringstream dout;
	TestMap map(dout);
	makeGround(map, 7);
	// A hidden pocket under the dug node, with a side pocket.
	map.fill(v3s16(8, 4, 8), v3s16(8, 6, 8), MATERIAL_AIR);
	map.put(v3s16(9, 5, 8), MATERIAL_AIR);
	relightAll(map);
	ASSERT_EQ(map.lightAt(v3s16(8, 5, 8)), 0.0f);
	ASSERT_EQ(map.lightAt(v3s16(8, 8, 8)), 1.0f);
	dout.str("");

	map.removeNodeAndUpdate(v3s16(8, 7, 8));

	EXPECT_EQ(map.getNode(v3s16(8, 7, 8)).d, MATERIAL_AIR);
	for (s16 y = 4; y <= 7; y++)
		EXPECT_EQ(map.lightAt(v3s16(8, y, 8)), 1.0f) << y;
	EXPECT_NEAR(map.lightAt(v3s16(9, 5, 8)), 0.8f, TOL);
	EXPECT_EQ(map.getNode(v3s16(8, 3, 8)).d, MATERIAL_STONE);
	EXPECT_EQ(dout.str().substr(0, 27), "Map::removeNodeAndUpdate()\n");
	// The faces were rebuilt: the hole's walls are there.
	EXPECT_GT(faceCount(map.getBlockNoCreate(v3s16(0, 0, 0))), 4u);
}

TEST(NodeEdits, DigInTheDarkLightsFromTheBrightestNeighbour)
{
	TestMap map;
	makeGround(map, 7);
	// A cave under the ground lit from one side.
	map.fill(v3s16(2, 2, 2), v3s16(6, 2, 2), MATERIAL_AIR);
	map.put(v3s16(2, 2, 2), MATERIAL_AIR, 0.8f);
	core::map<v3s16, MapBlock *> modified;
	map.lightNeighbors(v3s16(2, 2, 2), modified);
	ASSERT_NEAR(map.lightAt(v3s16(6, 2, 2)), 0.32768f, TOL);
	// Dig into the cave's end wall: the node above is stone, not sunlit.
	map.removeNodeAndUpdate(v3s16(7, 2, 2));
	EXPECT_EQ(map.getNode(v3s16(7, 2, 2)).d, MATERIAL_AIR);
	EXPECT_NEAR(map.lightAt(v3s16(4, 2, 2)), 0.512f, TOL);
	EXPECT_NEAR(map.lightAt(v3s16(7, 2, 2)), 0.8f * 0.8f * 0.8f * 0.8f * 0.8f * 0.8f, TOL);
	EXPECT_THROW(map.removeNodeAndUpdate(v3s16(100, 0, 0)), InvalidPositionException);
}

TEST(NodeEdits, PlacingIntoASunlitColumnShadowsItAndLightComesBackSideways)
{
	std::ostringstream dout;
	TestMap map(dout);
	makeGround(map, 7);
	// Two open shafts, x = 8 and x = 10, joined by a tunnel at y = 3.
	map.fill(v3s16(8, 2, 8), v3s16(8, 7, 8), MATERIAL_AIR);
	map.fill(v3s16(10, 2, 8), v3s16(10, 7, 8), MATERIAL_AIR);
	map.put(v3s16(9, 3, 8), MATERIAL_AIR);
	relightAll(map);
	ASSERT_EQ(map.lightAt(v3s16(8, 2, 8)), 1.0f);
	ASSERT_NEAR(map.lightAt(v3s16(9, 3, 8)), 0.8f, TOL);

	v3s16 p(8, 6, 8);
	light_t lightwas = map.lightAt(p);
	map.put(p, MATERIAL_STONE, lightwas);
	dout.str("");
	map.nodeAddedUpdate(p, lightwas);

	EXPECT_EQ(dout.str(), "Map::nodeAddedUpdate()\n");
	EXPECT_EQ(map.lightAt(p), 0.0f);
	EXPECT_EQ(map.lightAt(v3s16(8, 7, 8)), 1.0f);
	// Light comes back only from the other shaft, through the tunnel.
	EXPECT_NEAR(map.lightAt(v3s16(9, 3, 8)), 0.8f, TOL);
	EXPECT_NEAR(map.lightAt(v3s16(8, 3, 8)), 0.64f, TOL);
	EXPECT_NEAR(map.lightAt(v3s16(8, 2, 8)), 0.512f, TOL);
	EXPECT_NEAR(map.lightAt(v3s16(8, 4, 8)), 0.512f, TOL);
	EXPECT_NEAR(map.lightAt(v3s16(8, 5, 8)), 0.4096f, TOL);

	EXPECT_THROW(map.nodeAddedUpdate(v3s16(0, 100, 0), 1.0), InvalidPositionException);
}

TEST(NodeEdits, PlacingATorchInTheDarkLightsAroundIt)
{
	TestMap map;
	makeGround(map, 7);
	map.fill(v3s16(2, 2, 2), v3s16(10, 2, 2), MATERIAL_AIR);
	map.put(v3s16(6, 2, 2), MATERIAL_TORCH);
	map.nodeAddedUpdate(v3s16(6, 2, 2), 0.0);
	EXPECT_NEAR(map.lightAt(v3s16(6, 2, 2)), 0.9f, TOL);
	EXPECT_NEAR(map.lightAt(v3s16(5, 2, 2)), 0.72f, TOL);
	EXPECT_NEAR(map.lightAt(v3s16(9, 2, 2)), 0.9f * 0.8f * 0.8f * 0.8f, TOL);
}

namespace
{

// A big open cave lit by torches and by an opening in its roof: the
// deepest recursion of light spreading and removal this world produces.
struct CaveWorld
{
	TestMap map;
	core::list<MapBlock *> blocks;

	CaveWorld()
	{
		blocks = map.addBlocks(v3s16(0, 0, 0), v3s16(3, 2, 3));
		map.fill(v3s16(0, 0, 0), v3s16(63, 47, 63), MATERIAL_STONE);
		map.fill(v3s16(2, 2, 2), v3s16(61, 40, 61), MATERIAL_AIR);
		// The opening to the sky.
		map.fill(v3s16(30, 41, 30), v3s16(33, 47, 33), MATERIAL_AIR);
		for (s16 x = 6; x < 60; x += 12)
			for (s16 z = 6; z < 60; z += 12)
				map.put(v3s16(x, 3, z), MATERIAL_TORCH);
	}

	void run()
	{
		core::map<v3s16, MapBlock *> modified;
		map.updateLighting(blocks, modified);
		// Torches lit by placing them, as a player does.
		for (s16 x = 6; x < 60; x += 12)
			for (s16 z = 6; z < 60; z += 12)
				map.nodeAddedUpdate(v3s16(x, 3, z), 0.0);
		// Close the opening and open it again: the largest removal.
		map.put(v3s16(31, 47, 31), MATERIAL_STONE, 1.0);
		map.nodeAddedUpdate(v3s16(31, 47, 31), 1.0);
		map.removeNodeAndUpdate(v3s16(31, 47, 31));
	}
};

#if defined(__SANITIZE_THREAD__)
const bool THREAD_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const bool THREAD_SANITIZER = true;
#else
const bool THREAD_SANITIZER = false;
#endif
#else
const bool THREAD_SANITIZER = false;
#endif

const size_t SMALL_STACK_BYTES = 256 * 1024;
const unsigned char STACK_FILL = 0xA5;

void *runCave(void *arg)
{
	static_cast<CaveWorld *>(arg)->run();
	return NULL;
}

} // namespace

// On a thread with the default stack, as the map update thread and the
// main thread run it.
TEST(LightingDepth, OpenCaveWithTorchesAndSkyRunsOnADefaultThread)
{
	CaveWorld cave;
	std::thread t([&] { cave.run(); });
	t.join();
	// The reopened column is sunlit again and the light reaches far into
	// the cave.
	EXPECT_EQ(cave.map.lightAt(v3s16(31, 2, 31)), 1.0f);
	EXPECT_NEAR(cave.map.lightAt(v3s16(28, 2, 31)), 0.64f, TOL);
	EXPECT_GT(cave.map.lightAt(v3s16(31, 2, 50)), 0.0f);
}

// The same on a stack of a small fraction of the default, painted first so
// that the deepest use can be read back afterwards.
TEST(LightingDepth, OpenCaveFitsInAQuarterMegabyteStack)
{
	if (THREAD_SANITIZER)
		GTEST_SKIP() << "ThreadSanitizer keeps its own data on a thread's stack";
	CaveWorld cave;
	std::vector<unsigned char> stack(SMALL_STACK_BYTES, STACK_FILL);
	pthread_attr_t attr;
	ASSERT_EQ(pthread_attr_init(&attr), 0);
	ASSERT_EQ(pthread_attr_setstack(&attr, stack.data(), stack.size()), 0);
	pthread_t t;
	ASSERT_EQ(pthread_create(&t, &attr, runCave, &cave), 0);
	ASSERT_EQ(pthread_join(t, NULL), 0);
	pthread_attr_destroy(&attr);
	size_t untouched = 0;
	while (untouched < stack.size() && stack[untouched] == STACK_FILL)
		untouched++;
	size_t used = stack.size() - untouched;
	std::cout << "lighting stack use: " << used << " bytes of " << stack.size() << std::endl;
	EXPECT_LT(used, stack.size() * 3 / 4);

	// The same light everywhere as on a default thread.
	CaveWorld reference;
	std::thread t2([&] { reference.run(); });
	t2.join();
	for (s16 z = 0; z < 64; z += 3)
		for (s16 y = 0; y < 48; y += 3)
			for (s16 x = 0; x < 64; x += 3)
				ASSERT_EQ(cave.map.lightAt(v3s16(x, y, z)),
						reference.map.lightAt(v3s16(x, y, z)));
}
