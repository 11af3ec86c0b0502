/*
 * Checks how a world map turns node positions into blocks and sectors, finds or creates them,
 * sweeps unused ones, stores ground heights and runs its background updater. Most tests build a
 * small TestMap, load chosen sectors with addSector, and then compare throwing look-ups with their
 * NoEx twins, which answer null or false instead. The sector look-ups share state: a one-entry
 * cache and a usage timer per sector, so the order of calls inside a test matters. The updater
 * tests also share the map with a second thread, which has to end before the map goes away.
 */
#include "world/world_fixtures.h"
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using world_test::FillGenerator;
using world_test::TestMap;

// The division by 16 must round down, not toward zero. Node -1 belongs to block -1 and -17 to
// block -2; truncation would give 0 and -1 and fold two blocks into one around the origin. At the
// low end, -32753 is -2048 * 16 + 15, the last node of block -2048, and -32752 starts block -2047.
TEST(Map, NodeBlockPositions)
{
	struct Case {
		v3s16 node;
		v3s16 block;
	};
	const Case cases[] = {
		{v3s16(-1, 0, 15), v3s16(-1, 0, 0)},
		{v3s16(-16, -17, 16), v3s16(-1, -2, 1)},
		{v3s16(0, 15, -15), v3s16(0, 0, -1)},
		{v3s16(32767, -32768, -32767), v3s16(2047, -2048, -2048)},
		{v3s16(-32753, -32752, 31), v3s16(-2048, -2047, 1)},
	};
	for (const Case &c : cases) {
		v3s16 b = Map::getNodeBlockPos(c.node);
		EXPECT_EQ(b, c.block) << c.node.X << "," << c.node.Y << "," << c.node.Z;
		EXPECT_EQ(Map::getNodeSectorPos(v2s16(c.node.X, c.node.Z)), v2s16(c.block.X, c.block.Z));
		EXPECT_EQ(Map::getNodeBlockY(c.node.Y), c.block.Y);
	}
}

// Nodes are centred on multiples of 10, so conversion rounds to the nearest node and halves go
// away from zero: 5.0 gives 1, -5.0 gives -1 and -15.0 gives -2, while 4.9 and -4.9 both stay at
// 0.
TEST(Map, WorldCoordinateConversions)
{
	struct Case {
		v3f f;
		v3s16 i;
	};
	const Case cases[] = {
		{v3f(4.9f, -4.9f, 5.0f), v3s16(0, 0, 1)},
		{v3f(-5.0f, 14.9f, -15.0f), v3s16(-1, 1, -2)},
		{v3f(0.0f, 25.0f, -25.1f), v3s16(0, 3, -3)},
	};
	for (const Case &c : cases)
		EXPECT_EQ(Map::floatToInt(c.f), c.i) << c.f.X << "," << c.f.Y << "," << c.f.Z;
	EXPECT_EQ(Map::intToFloat(v3s16(1, -2, 0)), v3f(10, -20, 0));
	EXPECT_FLOAT_EQ(NODE_SIZE, 10.0f);

	// The box reaches half a node from the centre (10, -20, 0), hence 5 to 15 in X and -25 to -15
	// in Y.
	core::aabbox3d<f32> box = Map::getNodeBox(v3s16(1, -2, 0));
	EXPECT_EQ(box.MinEdge, v3f(5, -25, -5));
	EXPECT_EQ(box.MaxEdge, v3f(15, -15, 5));
}

TEST(Map, NodesOfLoadedBlocksOnly)
{
	TestMap map;
	// The list names the block heights to load, so sector (-1, 0) holds block Y -1 and nothing at
	// Y 0.
	map.addSector(v2s16(-1, 0), {-1});
	// Sector loaded, block not.
	EXPECT_FALSE(map.isValidPosition(v3s16(-1, 0, 0)));
	EXPECT_THROW(map.getNode(v3s16(-1, 0, 0)), InvalidPositionException);
	MapNode stone(MATERIAL_STONE, 0.0f, 3);
	EXPECT_THROW(map.setNode(v3s16(-1, 0, 0), stone), InvalidPositionException);
	// No sector.
	EXPECT_FALSE(map.isValidPosition(v3s16(0, -1, 0)));
	EXPECT_THROW(map.getNode(v3s16(0, -1, 0)), InvalidPositionException);
	// The non-throwing look-ups answer null for both.
	EXPECT_EQ(map.getBlockNoCreateNoEx(v3s16(-1, 0, 0)), nullptr);
	EXPECT_EQ(map.getLoadedBlockNoEx(v3s16(-1, 0, 0)), nullptr);
	EXPECT_EQ(map.getSectorNoGenerateNoEx(v2s16(0, 0)), nullptr);
	EXPECT_NE(map.getSectorNoGenerateNoEx(v2s16(-1, 0)), nullptr);
	EXPECT_EQ(map.getSectorNoGenerateNoEx(v2s16(-1, 0))->getBlockNoCreateNoEx(0), nullptr);

	// Node (-1, -1, 0) is block (-1, -1, 0) at local (15, 15, 0).
	EXPECT_TRUE(map.isValidPosition(v3s16(-1, -1, 0)));
	MapBlock *b = map.getBlockNoCreate(v3s16(-1, -1, 0));
	// Cleared first, so that the flag seen below can only come from setNode.
	b->resetChangedFlag();
	map.setNode(v3s16(-1, -1, 0), stone);
	EXPECT_TRUE(b->getChangedFlag());
	EXPECT_EQ(b->getNode(15, 15, 0).d, MATERIAL_STONE);
	EXPECT_EQ(map.getNode(v3s16(-1, -1, 0)).param, 3);
	// The opposite corner of the same block still has the fill material, so the write touched one
	// node.
	EXPECT_EQ(map.getNode(-16, -16, 15).d, MATERIAL_AIR);
	// Blocks see the map as their parent.
	EXPECT_EQ(b->getNodeParent(v3s16(15, 15, 0)).d, MATERIAL_STONE);
	// Local X 16 is map node (0, -1, 0), which lies in the unloaded sector (0, 0), so the parent
	// look-up throws.
	EXPECT_THROW(b->getNodeParent(v3s16(16, 15, 0)), InvalidPositionException);
}

TEST(Map, GetBlockGoesThroughTheSubclassSector)
{
	TestMap map;
	map.fill = MATERIAL_GRASS;
	EXPECT_THROW(map.getBlock(v3s16(2, 3, 4), false), InvalidPositionException);
	// A refused getBlock must not leave an empty sector behind.
	EXPECT_EQ(map.sectorCount(), 0u);
	MapBlock *b = map.getBlock(v3s16(2, 3, 4), true);
	EXPECT_EQ(b->getPos(), v3s16(2, 3, 4));
	EXPECT_EQ(map.getBlockNoCreate(v3s16(2, 3, 4)), b);
	// Block (2, 3, 4) starts at node (32, 48, 64), and its content shows that the fill set on the
	// map reached the new block.
	EXPECT_EQ(map.getNode(v3s16(32, 48, 64)).d, MATERIAL_GRASS);
	EXPECT_EQ(map.sectorCount(), 1u);
	EXPECT_THROW(map.getBlockNoCreate(v3s16(2, 4, 4)), InvalidPositionException);
}

namespace
{

// Answers lookups of unloaded sectors by making them, the way a map that
// loads sectors from disk does.
class LoadingMap : public TestMap
{
public:
	MapSector *getSectorNoGenerateNoEx(v2s16 p) override
	{
		// The qualified call asks the base class directly; an unqualified one would call this
		// override again without end.
		MapSector *loaded = Map::getSectorNoGenerateNoEx(p);
		if (loaded != NULL)
			return loaded;
		loads++;
		return addSector(p, {0});
	}
	int loads = 0;
};

} // namespace

TEST(Map, NodeAccessUsesTheVirtualSectorLookup)
{
	LoadingMap map;
	// Node 100 is in sector 6 and node -100 in sector -7, since -100 / 16 rounds down. The next
	// two checks stay in that sector, so the load count must remain 1.
	EXPECT_EQ(map.getNode(v3s16(100, 5, -100)).d, MATERIAL_AIR);
	EXPECT_EQ(map.loads, 1);
	EXPECT_TRUE(map.isValidPosition(v3s16(101, 6, -101)));
	EXPECT_NE(map.getBlockNoCreate(v3s16(6, 0, -7)), nullptr);
	EXPECT_EQ(map.loads, 1);
}

// A look-up sets a sector's timer back to zero and timerUpdate adds to it. Sector a is left alone
// and reaches 30 + 30 + 0.5 = 60.5, while c is looked up after the first 30 and ends at 30.5.
TEST(Map, UnusedSectorsAreSweptAfterTheirTimeout)
{
	TestMap map;
	MapSector *a = map.addSector(v2s16(0, 0));
	MapSector *b = map.addSector(v2s16(1, 0));
	MapSector *c = map.addSector(v2s16(0, 1));
	MapSector *d = map.addSector(v2s16(5, 5));
	map.timerUpdate(30);
	map.getSectorNoGenerate(v2s16(0, 1)); // c used in between (uncached)
	map.getSectorNoGenerate(v2s16(0, 1)); // and through the cache
	map.timerUpdate(30);
	d->usage_timer += 0.5;
	map.getSectorNoGenerate(v2s16(5, 5)); // d: cached lookup resets too
	map.timerUpdate(0.5);
	// Puts b at exactly 60, the limit used below. The sweep takes sectors strictly above the
	// limit, so b survives and only a goes.
	b->usage_timer -= 0.5;
	EXPECT_FLOAT_EQ(a->usage_timer, 60.5f);
	EXPECT_FLOAT_EQ(b->usage_timer, 60.0f);
	EXPECT_FLOAT_EQ(c->usage_timer, 30.5f);
	EXPECT_FLOAT_EQ(d->usage_timer, 0.5f);

	EXPECT_EQ(map.deleteUnusedSectors(60), 1u);
	EXPECT_THROW(map.getSectorNoGenerate(v2s16(0, 0)), InvalidPositionException);
	EXPECT_EQ(map.getSectorNoGenerate(v2s16(1, 0)), b);
	EXPECT_EQ(map.getSectorNoGenerate(v2s16(0, 1)), c);
	EXPECT_EQ(map.sectorCount(), 3u);
	EXPECT_EQ(map.deleteUnusedSectors(60), 0u);
}

// The cache holds a plain pointer to the sector found last. If deletion left it in place, the next
// look-up of the same position would return a sector that no longer exists.
TEST(Map, DeletingTheCachedSectorEmptiesTheCache)
{
	TestMap map;
	map.addSector(v2s16(3, -3), {0});
	map.addSector(v2s16(4, -3), {0});
	ASSERT_NE(map.getSectorNoGenerate(v2s16(3, -3)), nullptr);
	EXPECT_NE(map.m_sector_cache, nullptr);
	core::list<v2s16> list;
	list.push_back(v2s16(3, -3));
	map.deleteSectors(list);
	EXPECT_EQ(map.m_sector_cache, nullptr);
	EXPECT_THROW(map.getSectorNoGenerate(v2s16(3, -3)), InvalidPositionException);
	// Node access goes by sector too: 48 / 16 is 3, the deleted one, while node 64 below is in
	// sector 4, which is still loaded.
	EXPECT_THROW(map.getNode(v3s16(48, 0, -48)), InvalidPositionException);
	EXPECT_NO_THROW(map.getNode(v3s16(64, 0, -48)));

	// Deleting another sector keeps the cache.
	map.getSectorNoGenerate(v2s16(4, -3));
	map.addSector(v2s16(9, 9));
	core::list<v2s16> other;
	other.push_back(v2s16(9, 9));
	map.deleteSectors(other);
	EXPECT_NE(map.m_sector_cache, nullptr);
}

TEST(MapDeathTest, DeletingAnUnloadedSectorIsFatal)
{
	TestMap map;
	core::list<v2s16> list;
	list.push_back(v2s16(1, 1));
	// The death check runs in a child process, so the map in this process is not affected by the
	// failed deletion.
	EXPECT_DEATH(map.deleteSectors(list), "n != NULL");
}

// Reading a height where no sector is loaded returns a value rather than throwing, but writing
// there throws, or returns false in the NoEx form.
TEST(Map, GroundHeightsOfUnloadedSectors)
{
	TestMap map;
	EXPECT_FLOAT_EQ(map.getGroundHeight(v2s16(0, 0), false), -10000000.0f);
	EXPECT_FLOAT_EQ(map.getGroundHeight(v2s16(-100, 37), true), HEIGHT_UNKNOWN);
	EXPECT_THROW(map.setGroundHeight(v2s16(0, 0), 3.0f), InvalidPositionException);
	EXPECT_FALSE(map.setGroundHeightNoEx(v2s16(0, 0), 3.0f));
	// A loaded sector without heightmap: unknown, writes ignored.
	MapSector *s = map.addSector(v2s16(0, 0));
	// Cleared so that the last check can show that an ignored write does not mark the sector for
	// saving.
	s->differs_from_disk = false;
	map.setGroundHeight(v2s16(3, 3), 3.0f);
	EXPECT_FLOAT_EQ(map.getGroundHeight(v2s16(3, 3)), HEIGHT_UNKNOWN);
	EXPECT_FALSE(s->differs_from_disk);
}

TEST(Map, InsertSectorKeepsTheFirst)
{
	TestMap map;
	MapSector *first = map.addSector(v2s16(2, 2), {1});
	std::atomic<int> deleted{0};
	MapSector *second = new MapSector(&map, v2s16(2, 2), new FillGenerator(MATERIAL_STONE, &deleted));
	// insertSector takes ownership either way: a sector at an occupied position is deleted and the
	// resident one returned, so second must not be used afterwards. The counter handed to its
	// generator makes that deletion visible.
	EXPECT_EQ(map.insertSector(second), first);
	EXPECT_EQ(deleted, 1);
	// Inserting the resident sector again must not count as a duplicate, or the map would delete
	// the sector it still holds.
	EXPECT_EQ(map.insertSector(first), first);
	EXPECT_EQ(map.sectorCount(), 1u);
	EXPECT_NE(map.getBlockNoCreate(v3s16(2, 1, 2)), nullptr);
}

// Nodes are 16-bit, so blocks run from -2048 to 2047. Beyond that, multiplying by 16 wraps: block
// 2048 would start at node -32768, and block -32768 at node 0, aliasing valid blocks.
TEST(Map, PositionsBeyondTheNodeRangeAreRefused)
{
	TestMap map;
	map.addSector(v2s16(2047, -2048), {2047, -2048});
	const v3s16 blocks[] = {v3s16(2048, 0, 0), v3s16(0, -2049, 0), v3s16(0, 0, 2048),
			v3s16(2047, 2048, -2048), v3s16(-32768, 0, 0)};
	for (v3s16 p : blocks) {
		EXPECT_THROW(map.getBlockNoCreate(p), InvalidPositionException);
		EXPECT_THROW(map.getBlock(p, true), InvalidPositionException);
		EXPECT_EQ(map.getBlockNoCreateNoEx(p), nullptr);
		EXPECT_EQ(map.getLoadedBlockNoEx(p), nullptr);
	}
	for (v2s16 p : {v2s16(2048, 0), v2s16(0, -2049)}) {
		EXPECT_THROW(map.getSectorNoGenerate(p), InvalidPositionException);
		EXPECT_THROW(map.getSector(p, true), InvalidPositionException);
		EXPECT_EQ(map.getSectorNoGenerateNoEx(p), nullptr);
	}
	// Asking for creation does not override the range, so no sector was added.
	EXPECT_EQ(map.sectorCount(), 1u);
	// The corner blocks themselves work and hold the extreme nodes.
	MapNode grass(MATERIAL_GRASS);
	map.setNode(v3s16(32767, 32767, -32768), grass);
	EXPECT_EQ(map.getBlockNoCreate(v3s16(2047, 2047, -2048))->getNode(15, 15, 0).d, MATERIAL_GRASS);
	// 32752 is the first node of block 2047 and -32753 the last of block -2048, so this position
	// is in the lower corner block.
	EXPECT_TRUE(map.isValidPosition(v3s16(32752, -32768, -32753)));
}

TEST(Map, CameraPoseAndUpdaterFlag)
{
	TestMap map;
	EXPECT_EQ(map.camera_position, v3f(0, 0, 0));
	EXPECT_EQ(map.camera_direction, v3f(0, 0, 1));
	map.updateCamera(v3f(1, 2, 3), v3f(0, 1, 0));
	EXPECT_EQ(map.camera_position, v3f(1, 2, 3));
	EXPECT_EQ(map.camera_direction, v3f(0, 1, 0));
}

TEST(Map, DestructorStopsARunningUpdater)
{
	// Allocated on the heap so that the test decides when the destructor runs, while the updater
	// may still be using the map.
	TestMap *map = new TestMap;
	map->addSector(v2s16(0, 0), {0, 1});
	map->StartUpdater();
	delete map; // returns only once the thread has ended
}

TEST(MapUpdateThread, RunFlag)
{
	TestMap map;
	MapUpdateThread t(&map);
	EXPECT_TRUE(t.getRun());
	EXPECT_EQ(t.map, &map);
	t.setRun(false);
	EXPECT_FALSE(t.getRun());
	// With the flag cleared the thread ends at once.
	t.setRun(true);
	ASSERT_EQ(t.Start(), 0);
	EXPECT_TRUE(t.IsRunning());
	t.setRun(false);
	// Both t and map are locals, so the test has to wait for the thread to end before they are
	// destroyed.
	while (t.IsRunning())
		std::this_thread::yield();
}

// Counts its update passes; each finds nothing to do.
class PassCountingMap : public TestMap
{
public:
	// Stops the thread while this class is still whole. Left to the base destructor, the thread
	// could call the override or touch passes after this part of the object is gone. A second
	// stop, after the test's own, must be harmless.
	~PassCountingMap() { StopUpdater(); }
	bool updateChangedVisibleArea() override
	{
		passes++;
		// False reports that nothing was updated, which sends the thread into its idle wait.
		return false;
	}
	std::atomic<int> passes{0};
};

TEST(MapUpdateThread, AnIdleThreadRunsAPassOnlyWhenWoken)
{
	PassCountingMap map;
	// A wait longer than the test: only a wake-up can start a pass.
	map.setUpdaterIdleWait(std::chrono::hours(1));
	map.StartUpdater();
	// Polls with a ten-second limit, so a missing pass shows up as a wrong count instead of a
	// hang.
	auto waitForPasses = [&](int n) {
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (map.passes < n && std::chrono::steady_clock::now() < end)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		return map.passes.load();
	};
	// The first pass comes from starting the thread, without a wake-up.
	EXPECT_EQ(waitForPasses(1), 1);
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(map.passes, 1); // nothing to do: it waits
	// Each wake-up is sent only after the previous pass was seen, so two cannot merge into one
	// pass.
	for (int n = 2; n <= 4; n++) {
		map.wakeUpdater();
		EXPECT_EQ(waitForPasses(n), n);
	}
	// Stopping wakes it too: this returns without the hour.
	map.StopUpdater();
}

TEST(MapDeathTest, BaseSectorCreationAndSaveAreFatal)
{
	std::ostringstream out;
	Map map(out);
	EXPECT_DEATH(map.getSector(v2s16(0, 0), true), "getSector");
	EXPECT_DEATH(map.save(true), "save");
}

TEST(Map, GroundHeightsThroughTheSectorHeightmaps)
{
	TestMap map;
	// One constant height per sector makes a height read from the map tell which sector answered.
	struct Sector {
		v2s16 pos;
		f32 height; // every point of its grid
	};
	const Sector sectors[] = {{v2s16(0, 0), 1.0f}, {v2s16(1, 0), 2.0f}, {v2s16(-1, -1), 3.0f}};
	for (const Sector &s : sectors) {
		MapSector *sector = map.addSector(s.pos);
		FixedHeightmap *hm = new FixedHeightmap(&map.m_hwrapper, s.pos, 16);
		// A grid of size 16 has 17 points a side, because its edge points coincide with the first
		// points of the next sector.
		for (s16 y = 0; y <= 16; y++)
			for (s16 x = 0; x <= 16; x++)
				hm->setGroundHeight(v2s16(x, y), s.height);
		sector->setHeightmap(hm);
	}
	struct Case {
		v2s16 node;
		f32 height;
	};
	// At column 16 the grid of sector 0 also has a point, with height 1, yet the answer must be 2:
	// the column belongs to sector 1. Columns (-1, 0) and (32, 0) fall in sectors that are not
	// loaded.
	const Case cases[] = {
		{v2s16(0, 0), 1.0f}, {v2s16(15, 15), 1.0f}, {v2s16(16, 0), 2.0f},
		{v2s16(31, 15), 2.0f}, {v2s16(-1, -1), 3.0f}, {v2s16(-16, -16), 3.0f},
		{v2s16(-1, 0), HEIGHT_UNKNOWN}, {v2s16(32, 0), HEIGHT_UNKNOWN},
	};
	for (const Case &c : cases)
		EXPECT_FLOAT_EQ(map.getGroundHeight(c.node), c.height) << c.node.X << "," << c.node.Y;

	// Writes land in the sector that holds the column and mark it.
	MapSector *east = map.getSectorNoGenerate(v2s16(1, 0));
	east->differs_from_disk = false;
	// Column 20 is 16 + 4, so the value lands at local (4, 5) of the east sector.
	map.setGroundHeight(v2s16(20, 5), 9.0f);
	EXPECT_TRUE(east->differs_from_disk);
	EXPECT_FLOAT_EQ(east->getHeightmap()->getGroundHeight(v2s16(4, 5)), 9.0f);
	EXPECT_FLOAT_EQ(map.getGroundHeight(v2s16(20, 5)), 9.0f);

	// A sector grid whose master is the map reads its neighbours' heights.
	FixedHeightmap probe(&map.m_hwrapper, v2s16(0, 0), 16);
	// The point is outside the probe's own grid, and the probe was given no heights, so the answer
	// has to come through the map.
	EXPECT_FLOAT_EQ(probe.getGroundHeightParent(v2s16(20, 5)), 9.0f);
	EXPECT_FLOAT_EQ(probe.getGroundHeightParent(v2s16(-1, -1)), 3.0f);
}
