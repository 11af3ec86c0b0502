#include "generatingmap.h"
#include "heightmap.h"
#include "heightmapblockgenerator.h"
#include "mapblock.h"
#include "mapsector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// A seed whose first rand() draw makes the deep stone of a block empty
// (value % 4 == 0) or not.
unsigned seedFor(bool low_block_is_empty)
{
	for (unsigned s = 1;; s++) {
		srand(s);
		if ((rand() % 4 == 0) == low_block_is_empty)
			return s;
	}
}

// One column bottom-up: S stone, G grass, W water, ' ' air.
std::string column(MapBlock *b, s16 x, s16 z)
{
	std::string s;
	for (s16 y = 0; y < MAPBLOCK_SIDE; y++) {
		switch (b->getNode(x, y, z).d) {
		case MATERIAL_STONE: s += 'S'; break;
		case MATERIAL_GRASS: s += 'G'; break;
		case MATERIAL_WATER: s += 'W'; break;
		case MATERIAL_AIR: s += ' '; break;
		default: s += '?';
		}
	}
	return s;
}

// A sector at (2, -3) whose 17x17 grid the test fills by hand.
class GeneratorFixture : public ::testing::Test
{
protected:
	GeneratorFixture() : master(16, 0, 0, 0)
	{
		grid = new FixedHeightmap(&master, v2s16(2, -3), 16);
		sector = new MapSector(&parent, v2s16(2, -3), new HeightmapBlockGenerator(grid));
		sector->setHeightmap(grid);
	}
	~GeneratorFixture() { delete sector; }

	void fill(std::function<f32(int x, int z)> h)
	{
		for (int z = 0; z <= 16; z++)
			for (int x = 0; x <= 16; x++)
				grid->setGroundHeight(v2s16(x, z), h(x, z));
	}
	void fill(f32 h)
	{
		fill([h](int, int) { return h; });
	}
	// A block made with a chosen first draw; the sector does not get it.
	MapBlock *make(s16 block_y, bool low_block_is_empty)
	{
		srand(seedFor(low_block_is_empty));
		return HeightmapBlockGenerator(grid).makeBlock(sector, block_y);
	}

	UnlimitedHeightmap master; // never asked: the grid is filled by hand
	NodeContainer parent;
	FixedHeightmap *grid; // owned by the sector
	MapSector *sector;
};

} // namespace

TEST_F(GeneratorFixture, LayersFollowTheTruncatedGroundHeight)
{
	struct Case
	{
		const char *name;
		f32 height;
		s16 block_y;
		bool empty;
		const char *column; // y0 = 0 ... 15
		bool dark;
	};
	const Case cases[] = {
		{"flat 0, block 0", 0, 0, false, "G               ", false},
		{"flat 0, block -1", 0, -1, false, "SSSSSSSSSSSGGGGG", false},
		{"flat 0, block -1, empty low", 0, -1, true, "       SSSSGGGGG", false},
		{"flat 0, block -2", 0, -2, false, "SSSSSSSSSSSSSSSS", true},
		{"flat 0, block -2, empty low", 0, -2, true, "                ", true},
		{"3.9 is 3", 3.9, 0, false, "GGGG            ", false},
		{"-3.9 is -3", -3.9, -1, false, "SSSSSSSSGGGGGG  ", false},
		{"-20, block 0", -20, 0, false, "                ", false},
		{"-20, block -1: water up to -6", -20, -1, false, "WWWWWWWWWWW     ", false},
		{"-20, block -2", -20, -2, false, "SSSSSSSGGGGGGWWW", false},
		{"-20, block -3", -20, -3, false, "SSSSSSSSSSSSSSSS", true},
		{"20, block 0", 20, 0, false, "SSSSSSSSSSSSSSSG", true},
		{"20, block 0, empty low", 20, 0, true, "           SSSSG", true},
	};
	for (const Case &c : cases) {
		fill(c.height);
		MapBlock *b = make(c.block_y, c.empty);
		for (s16 z = 0; z < MAPBLOCK_SIDE; z++)
			for (s16 x = 0; x < MAPBLOCK_SIDE; x++)
				ASSERT_EQ(column(b, x, z), c.column) << c.name << " at " << x << "," << z;
		EXPECT_EQ(b->getProbablyDark(), c.dark) << c.name;
		delete b;
	}
}

TEST_F(GeneratorFixture, BlockIsNewUnlitChangedAndNotInserted)
{
	fill(0);
	srand(77);
	int first = rand();
	int second = rand();
	srand(77);
	MapBlock *b = HeightmapBlockGenerator(grid).makeBlock(sector, 4);
	EXPECT_EQ(rand(), second) << "exactly one draw, and it was the first: " << first;
	EXPECT_EQ(b->getPos(), v3s16(2, 4, -3));
	EXPECT_TRUE(b->getChangedFlag());
	EXPECT_THROW(sector->getBlockNoCreate(4), InvalidPositionException);
	for (s16 z = 0; z < MAPBLOCK_SIDE; z++)
		for (s16 y = 0; y < MAPBLOCK_SIDE; y++)
			for (s16 x = 0; x < MAPBLOCK_SIDE; x++) {
				MapNode n = b->getNode(x, y, z);
				ASSERT_EQ(n.light, LIGHT_NONE);
				ASSERT_EQ(n.param, 0);
			}
	delete b;

	// Through the sector the block is inserted (and lit there).
	MapBlock *inserted = sector->getBlock(0, true);
	EXPECT_EQ(sector->getBlockNoCreate(0), inserted);
	EXPECT_THROW(HeightmapBlockGenerator(grid).makeBlock(sector, 0), AlreadyExistsException);
}

// Steep surfaces are stone, gentle ones grass. The slope reads the grid
// alone: one-sided at x = 0, the extra column at x = 15.
TEST_F(GeneratorFixture, SlopeDecidesTheSurface)
{
	struct Point
	{
		int x, z;
		f32 h;
	};
	struct Case
	{
		const char *name;
		Point points[2];
		int x, z;
		char surface;
	};
	const Case cases[] = {
		{"neighbours differ by 2.2: 1.1", {{4, 5, -1.1}, {6, 5, 1.1}}, 5, 5, 'S'},
		{"neighbours differ by 2.0: 1.0", {{4, 5, -1.0}, {6, 5, 1.0}}, 5, 5, 'G'},
		{"along z", {{5, 4, 1.1}, {5, 6, -1.1}}, 5, 5, 'S'},
		{"one axis 0.75", {{4, 5, -0.75}, {6, 5, 0.75}}, 5, 5, 'G'},
		{"x = 0 is one-sided", {{1, 7, 1.1}, {1, 7, 1.1}}, 0, 7, 'S'},
		{"x = 15 reads column 16", {{16, 7, 2.2}, {16, 7, 2.2}}, 15, 7, 'S'},
		{"z = 15 reads row 16", {{3, 16, 2.2}, {3, 16, 2.2}}, 3, 15, 'S'},
	};
	for (const Case &c : cases) {
		fill(0);
		for (const Point &p : c.points)
			grid->setGroundHeight(v2s16(p.x, p.z), p.h);
		MapBlock *b = make(0, false);
		EXPECT_EQ(column(b, c.x, c.z)[0], c.surface) << c.name;
		delete b;
	}
	// Both axes: sqrt(0.75^2 + 0.75^2) = 1.06 > 1.05.
	fill(0);
	grid->setGroundHeight(v2s16(4, 5), -0.75);
	grid->setGroundHeight(v2s16(6, 5), 0.75);
	grid->setGroundHeight(v2s16(5, 4), -0.75);
	grid->setGroundHeight(v2s16(5, 6), 0.75);
	MapBlock *b = make(0, false);
	EXPECT_EQ(column(b, 5, 5)[0], 'S');
	delete b;
}

TEST_F(GeneratorFixture, ProbablyDarkComparesWithTheMeanTruncatedHeight)
{
	// Half the columns at 40.9 (40), half at 0: mean 20 (the extra row and
	// column do not count).
	fill([](int x, int) { return x < 8 ? 40.9f : 0.0f; });
	struct Case
	{
		s16 block_y;
		bool dark;
	};
	const Case cases[] = {{0, true}, {1, false}, {-1, true}};
	for (const Case &c : cases) {
		MapBlock *b = make(c.block_y, false);
		EXPECT_EQ(b->getProbablyDark(), c.dark) << c.block_y;
		delete b;
	}
	// The extra row and column do not count: with them the mean would be
	// above 0 and block -1 dark.
	fill([](int x, int z) { return x == 16 || z == 16 ? 1000.0f : 0.0f; });
	MapBlock *b = make(-1, false);
	EXPECT_FALSE(b->getProbablyDark());
	delete b;
}

TEST(HeightmapBlockGenerator, NewGridIsUnknownOnTheGivenMaster)
{
	UnlimitedHeightmap master(16, 0, 0, 0);
	HeightmapBlockGenerator gen(v2s16(-4, 7), &master);
	FixedHeightmap *hm = gen.m_heightmap;
	ASSERT_NE(hm, nullptr);
	EXPECT_EQ(hm->getPosOnMaster(), v2s16(-4, 7));
	EXPECT_EQ(hm->getBlocksize(), 16);
	for (int z = 0; z <= 16; z++)
		for (int x = 0; x <= 16; x++)
			ASSERT_EQ(hm->getGroundHeight(v2s16(x, z)), HEIGHT_UNKNOWN);
	EXPECT_EQ(hm->getGroundHeight(v2s16(17, 0)), HEIGHT_UNKNOWN);
	// Once generated it continues its master: its column 0 is seeded from
	// the master's column just left of it.
	FixedHeightmap *left = master.getHeightmap(v2s16(-5, 7), true);
	for (int z = 0; z <= 16; z++)
		left->setGroundHeight(v2s16(15, z), 12);
	f32 corners[4] = {0, 0, 0, 0};
	hm->generateContinued(0, 0, corners);
	EXPECT_EQ(hm->getGroundHeight(v2s16(0, 0)), 12);
	EXPECT_EQ(hm->getGroundHeight(v2s16(0, 16)), 12);
	EXPECT_EQ(hm->getGroundHeight(v2s16(16, 0)), 0);
	delete hm; // never handed to a sector: the creator frees it
}

// The sector owns its grid and its generator; the generator borrows the
// grid. Under AddressSanitizer a leak or a double free here fails the run.
TEST(HeightmapBlockGenerator, UnloadingSectorsFreesEachGridOnce)
{
	GeneratingMap map;
	srand(11);
	for (s16 sx = -2; sx <= 2; sx++)
		for (s16 sz = -2; sz <= 2; sz++)
			for (s16 by = -2; by <= 1; by++)
				map.getBlock(v3s16(sx, by, sz), true);
	EXPECT_EQ(map.sectorCount(), 25u);

	// Half of them unused for a while: the sweep deletes those.
	map.timerUpdate(100);
	for (s16 sx = -2; sx <= 0; sx++)
		for (s16 sz = -2; sz <= 2; sz++)
			map.getSectorNoGenerate(v2s16(sx, sz));
	EXPECT_EQ(map.deleteUnusedSectors(50), 10u);
	EXPECT_EQ(map.sectorCount(), 15u);

	// Explicit unload, then reload at the same place.
	core::list<v2s16> list;
	list.push_back(v2s16(0, 0));
	list.push_back(v2s16(-1, 2));
	map.deleteSectors(list);
	EXPECT_EQ(map.sectorCount(), 13u);
	MapBlock *b = map.getBlock(v3s16(0, 0, 0), true);
	EXPECT_EQ(b->getPos(), v3s16(0, 0, 0));
	EXPECT_EQ(map.sectorCount(), 14u);
	// The rest goes with the map.
}

// A new sector's grid continues its loaded neighbours through the map and
// writes its shared border back into them.
TEST(HeightmapBlockGenerator, SectorGridsContinueTheirNeighbours)
{
	GeneratingMap map(2.0, 0.2, 0);
	srand(5);
	MapSector *a = map.getSector(v2s16(1, 0), true);
	a->differs_from_disk = false;
	std::vector<f32> before;
	for (int z = 0; z <= 16; z++)
		before.push_back(a->getHeightmap()->getGroundHeight(v2s16(0, z)));
	MapSector *b = map.getSector(v2s16(0, 0), true);
	FixedHeightmap *ga = a->getHeightmap();
	FixedHeightmap *gb = b->getHeightmap();
	// b's extra column 16 is node X 16, a's column 0: one line, seeded from a
	// and written back into it.
	bool changed = false;
	for (int z = 0; z < 16; z++) {
		EXPECT_EQ(gb->getGroundHeight(v2s16(16, z)), ga->getGroundHeight(v2s16(0, z))) << z;
		changed |= before[z] != ga->getGroundHeight(v2s16(0, z));
	}
	EXPECT_EQ(gb->getGroundHeight(v2s16(16, 0)), before[0]) << "a seeded corner keeps its height";
	EXPECT_TRUE(changed);
	EXPECT_TRUE(a->differs_from_disk);
	// Node heights read through the map are the grids'.
	EXPECT_EQ(map.getGroundHeight(v2s16(17, 3)), ga->getGroundHeight(v2s16(1, 3)));
	EXPECT_EQ(map.getGroundHeight(v2s16(3, 3)), gb->getGroundHeight(v2s16(3, 3)));
}
