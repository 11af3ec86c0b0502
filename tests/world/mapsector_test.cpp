/*
 * Checks a column of blocks that share one x and z position and are found by their y. Looking up a
 * missing block either throws or has the sector's generator make it, after which it is inserted
 * and later lookups return the same pointer. The sector owns its inserted blocks, its generator
 * and its heightmap; whatever it refuses or only hands out stays with the caller. The last part
 * has several threads ask for the same missing block at once.
 */
#include "world/world_fixtures.h"
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using world_test::FillGenerator;
using world_test::QueueingGenerator;
using world_test::RecordingContainer;

TEST(MapSector, CreateBlankBlockUsesSectorPositionAndParent)
{
	RecordingContainer parent;
	MapSector s(&parent, v2s16(1, -2), new FillGenerator());
	EXPECT_EQ(s.getPos(), v2s16(1, -2));
	EXPECT_TRUE(s.differs_from_disk);
	EXPECT_FLOAT_EQ(s.usage_timer, 0.0f);

	MapBlock *b = s.createBlankBlock(5);
	// The sector's second coordinate becomes the block's z, and the argument its y.
	EXPECT_EQ(b->getPos(), v3s16(1, 5, -2));
	EXPECT_EQ(b->getNode(0, 0, 0).d, MATERIAL_AIR);
	EXPECT_TRUE(b->getChangedFlag());
	EXPECT_EQ(s.getBlockNoCreate(5), b);
	// The block's parent is the sector's parent.
	b->getNodeParent(v3s16(0, 16, 0));
	ASSERT_EQ(parent.asked.size(), 1u);
	// Block (1, 5, -2) starts at node (16, 80, -32), and 16 nodes up gives 96.
	EXPECT_EQ(parent.asked[0], v3s16(16, 96, -32));

	try {
		s.createBlankBlock(5);
		ADD_FAILURE();
	} catch (AlreadyExistsException &e) {
		EXPECT_STREQ(e.what(), "Block already exists");
	}
	EXPECT_THROW(s.createBlankBlockNoInsert(5), AlreadyExistsException);
	EXPECT_EQ(s.getBlockNoCreate(5), b);

	// Not inserted: the sector does not know it.
	MapBlock *loose = s.createBlankBlockNoInsert(6);
	EXPECT_THROW(s.getBlockNoCreate(6), InvalidPositionException);
	// Never inserted, so the sector won't free it.
	delete loose;
}

TEST(MapSector, MissingBlocksThrowAlsoAfterAHit)
{
	MapSector s(NULL, v2s16(0, 0), new FillGenerator());
	s.createBlankBlock(0);
	// Misses and hits alternate, so a remembered last block would show if it were returned for
	// another y.
	EXPECT_THROW(s.getBlockNoCreate(1), InvalidPositionException);
	EXPECT_NE(s.getBlockNoCreate(0), nullptr);
	EXPECT_THROW(s.getBlockNoCreate(1), InvalidPositionException);
	EXPECT_THROW(s.getBlock(1, false), InvalidPositionException);
	EXPECT_NE(s.getBlockNoCreate(0), nullptr);
	// A miss must not leave the missing Y cached as found.
	s.createBlankBlock(1);
	EXPECT_EQ(s.getBlockNoCreate(1)->getPos().Y, 1);
}

TEST(MapSector, GetBlockGeneratesOnceAndKeepsTheBlock)
{
	// The sector owns the generator; this pointer is kept only to read the call count while the
	// sector lives.
	FillGenerator *gen = new FillGenerator(MATERIAL_GRASS);
	MapSector s(NULL, v2s16(3, 4), gen);
	MapBlock *b = s.getBlock(-7, true);
	EXPECT_EQ(b->getPos(), v3s16(3, -7, 4));
	EXPECT_EQ(b->getNode(5, 5, 5).d, MATERIAL_GRASS);
	EXPECT_EQ(s.getBlock(-7, true), b);
	EXPECT_EQ(s.getBlock(-7, false), b);
	EXPECT_EQ(s.getBlockNoCreate(-7), b);
	// The first getBlock made the block, and the later calls found it.
	EXPECT_EQ(gen->calls, 1);
}

TEST(MapSector, GeneratorExceptionsPassAndNothingIsInserted)
{
	QueueingGenerator *gen = new QueueingGenerator;
	MapSector s(NULL, v2s16(0, 0), gen);
	// The generator only notes the request and throws, so the sector has no block to insert.
	EXPECT_THROW(s.getBlock(2, true), AsyncQueuedException);
	ASSERT_EQ(gen->requested.size(), 1u);
	EXPECT_EQ(gen->requested[0], 2);
	EXPECT_THROW(s.getBlockNoCreate(2), InvalidPositionException);
	EXPECT_TRUE(s.getBlocks().empty());
}

TEST(MapSector, InsertBlockLightsItAndRefusesOccupiedY)
{
	RecordingContainer parent;
	parent.missing = true; // nothing above: the block's own guess decides
	MapSector s(&parent, v2s16(-1, 2), new FillGenerator());

	MapBlock *b = new MapBlock(&parent, v3s16(-1, 3, 2));
	// With nothing above and no dark guess, sunlight is assumed, which is why the bottom node
	// reads 1 after insertion.
	b->setProbablyDark(false);
	b->resetChangedFlag();
	s.insertBlock(b);
	EXPECT_EQ(s.getBlockNoCreate(3), b);
	EXPECT_FLOAT_EQ(b->getNode(4, 0, 4).light, 1.0f);
	// Lighting on insertion must not make an unchanged block look changed.
	EXPECT_FALSE(b->getChangedFlag());

	MapBlock *dup = new MapBlock(&parent, v3s16(-1, 3, 2));
	EXPECT_THROW(s.insertBlock(dup), AlreadyExistsException);
	EXPECT_EQ(s.getBlockNoCreate(3), b);
	delete dup; // still the caller's
}

TEST(MapSectorDeathTest, InsertBlockOfAnotherColumnIsFatal)
{
	MapSector s(NULL, v2s16(1, 1), new FillGenerator());
	MapBlock *b = new MapBlock(NULL, v3s16(1, 0, 2));
	EXPECT_DEATH(s.insertBlock(b), "p2d == m_pos");
	// The death test runs its statement in a child process, so in this one the block was never
	// handed over and still has to be freed.
	delete b;
}

TEST(MapSector, GetBlocksInAscendingY)
{
	MapSector s(NULL, v2s16(0, 0), new FillGenerator());
	// Inserted out of order, so the ascending result can't be the order of insertion.
	for (s16 y : {3, -1, 0})
		s.createBlankBlock(y);
	core::list<MapBlock *> blocks = s.getBlocks();
	std::vector<s16> ys;
	for (core::list<MapBlock *>::Iterator i = blocks.begin(); i != blocks.end(); i++)
		ys.push_back((*i)->getPos().Y);
	EXPECT_EQ(ys, (std::vector<s16>{-1, 0, 3}));
}

TEST(MapSector, WithoutHeightmap)
{
	MapSector s(NULL, v2s16(0, 0), new FillGenerator());
	s.differs_from_disk = false;
	for (v2s16 p : {v2s16(0, 0), v2s16(16, 16), v2s16(5, 9), v2s16(-1, 40)}) {
		// The number is written out once to pin the value of HEIGHT_UNKNOWN.
		EXPECT_FLOAT_EQ(s.getGroundHeight(p), -10000000.0f);
		EXPECT_FLOAT_EQ(s.getGroundHeight(p, true), HEIGHT_UNKNOWN);
	}
	// With no heightmap the height is dropped without an error, and the sector isn't marked as
	// differing from the disk.
	s.setGroundHeight(v2s16(1, 1), 5.0f);
	EXPECT_FLOAT_EQ(s.getGroundHeight(v2s16(1, 1)), HEIGHT_UNKNOWN);
	EXPECT_FALSE(s.differs_from_disk);
	EXPECT_THROW(s.getHeightmap(), TargetInexistentException);
	// Through the height interface too.
	Heightmappish *h = &s;
	EXPECT_FLOAT_EQ(h->getGroundHeight(v2s16(2, 2), false), HEIGHT_UNKNOWN);
}

TEST(MapSector, OwnsItsGenerators)
{
	// Lives outside the inner scope, as the last generator adds to it while the sector is being
	// destroyed.
	std::atomic<int> deleted{0};
	{
		MapSector s(NULL, v2s16(0, 0), new FillGenerator(MATERIAL_STONE, &deleted));
		s.changeBlockGen(new FillGenerator(MATERIAL_WATER, &deleted));
		// The old generator goes as soon as it is replaced, not when the sector does.
		EXPECT_EQ(deleted, 1);
		EXPECT_EQ(s.getBlock(0, true)->getNode(0, 0, 0).d, MATERIAL_WATER);
	}
	EXPECT_EQ(deleted, 2);
}

TEST(MapSector, BlockPositionsBeyondTheNodeRangeAreRefused)
{
	std::atomic<int> deleted{0};
	for (v2s16 p : {v2s16(2048, 0), v2s16(0, -2049), v2s16(-32768, 32767)})
		EXPECT_THROW(MapSector(NULL, p, new FillGenerator(MATERIAL_STONE, &deleted)),
				InvalidPositionException);
	// The generator is handed over even when the constructor throws, so three refusals delete
	// three generators.
	EXPECT_EQ(deleted, 3) << "the refused sector must not leak its generator";

	FillGenerator *gen = new FillGenerator();
	MapSector s(NULL, v2s16(2047, -2048), gen);
	for (s16 y : {2048, -2049, 32767, -32768}) {
		EXPECT_THROW(s.getBlock(y, true), InvalidPositionException);
		EXPECT_THROW(s.getBlockNoCreate(y), InvalidPositionException);
		EXPECT_THROW(s.createBlankBlock(y), InvalidPositionException);
		EXPECT_THROW(s.createBlankBlockNoInsert(y), InvalidPositionException);
	}
	// The range is checked before the generator is asked, so no work starts for a block that can't
	// exist.
	EXPECT_EQ(gen->calls, 0);
	EXPECT_TRUE(s.getBlocks().empty());
	MapBlock *edge = s.getBlock(2047, true);
	// Both ends just fit: 2047 * 16 = 32752 and -2048 * 16 = -32768.
	EXPECT_EQ(edge->getPosRelative(), v3s16(32752, 32752, -32768));
	EXPECT_EQ(s.getBlock(-2048, true)->getPos().Y, -2048);
}

namespace
{

// Holds every caller inside makeBlock until `waiting` callers are there, so
// that they all found the block missing before anyone inserts. The block is
// made before the gate or after it; after it, a later caller's
// createBlankBlockNoInsert may already see the winner's block.
class GateGenerator : public BlockGenerator
{
public:
	// waiting must not exceed the number of threads that will call makeBlock, or they spin here
	// forever.
	GateGenerator(int waiting, bool make_first) : m_waiting(waiting), m_make_first(make_first) {}
	MapBlock *makeBlock(MapSector *sector, s16 block_y) override
	{
		MapBlock *b = m_make_first ? sector->createBlankBlockNoInsert(block_y) : NULL;
		// Counted only after the early block is made, so with make_first all the blocks exist
		// before the gate opens.
		calls++;
		while (calls < m_waiting)
			std::this_thread::yield();
		// If a winner has already inserted its block, this throws AlreadyExistsException, and
		// getBlock has to turn that into the winner's block.
		return b != NULL ? b : sector->createBlankBlockNoInsert(block_y);
	}
	std::atomic<int> calls{0};

private:
	int m_waiting;
	bool m_make_first;
};

} // namespace

TEST(MapSector, RacingGeneratorsOfOneBlockAllGetTheFirstInserted)
{
	const int THREADS = 4;
	for (bool make_first : {true, false}) {
		SCOPED_TRACE(make_first ? "made before the race" : "made after the race");
		GateGenerator *gen = new GateGenerator(THREADS, make_first);
		MapSector s(NULL, v2s16(0, 0), gen);
		MapBlock *got[THREADS];
		std::vector<std::thread> threads;
		// Each thread writes only its own slot, and the slots are read after the joins, so the
		// array needs no lock.
		for (int i = 0; i < THREADS; i++)
			threads.emplace_back([&, i] { got[i] = s.getBlock(9, true); });
		for (std::thread &t : threads)
			t.join();
		// Shows that the race took place: all four threads found the block missing and asked for
		// it.
		EXPECT_EQ(gen->calls, THREADS);
		for (int i = 0; i < THREADS; i++)
			EXPECT_EQ(got[i], s.getBlockNoCreate(9));
		EXPECT_EQ(s.getBlocks().size(), 1u);
		// The losers' blocks were deleted: the sanitizer build checks for leaks.
	}
}

TEST(MapSector, HeightmapHeightsAndOwnership)
{
	MapSector s(NULL, v2s16(2, -1), new FillGenerator());
	FixedHeightmap *hm = new FixedHeightmap(NULL, v2s16(2, -1), 16);
	s.differs_from_disk = false;
	s.setHeightmap(hm);
	EXPECT_TRUE(s.differs_from_disk);
	EXPECT_EQ(s.getHeightmap(), hm);

	s.differs_from_disk = false;
	// Coordinate 16 is still on the grid of size 16, which has points 0 to 16 on each side; 17 is
	// the first one outside.
	s.setGroundHeight(v2s16(16, 3), 7.5f);
	EXPECT_TRUE(s.differs_from_disk);
	EXPECT_FLOAT_EQ(hm->getGroundHeight(v2s16(16, 3)), 7.5f);
	EXPECT_FLOAT_EQ(s.getGroundHeight(v2s16(16, 3)), 7.5f);
	EXPECT_FLOAT_EQ(s.getGroundHeight(v2s16(0, 0), true), HEIGHT_UNKNOWN);
	// Reading outside the grid gives the unknown height, whereas writing there throws.
	EXPECT_FLOAT_EQ(s.getGroundHeight(v2s16(17, 0)), HEIGHT_UNKNOWN);

	// Outside the grid: refused, and the sector still matches the disk.
	s.differs_from_disk = false;
	for (v2s16 p : {v2s16(17, 0), v2s16(0, -1), v2s16(-1, 16)})
		EXPECT_THROW(s.setGroundHeight(p, 1.0f), InvalidPositionException);
	EXPECT_FALSE(s.differs_from_disk);

	// A new grid replaces (and frees) the old one; giving the same one again
	// keeps it. The sector frees the last one: the sanitizer build checks.
	FixedHeightmap *hm2 = new FixedHeightmap(NULL, v2s16(2, -1), 16);
	s.setHeightmap(hm2);
	EXPECT_EQ(s.getHeightmap(), hm2);
	// The new grid starts out unknown, so the 7.5 set in the old one is gone.
	EXPECT_FLOAT_EQ(s.getGroundHeight(v2s16(16, 3)), HEIGHT_UNKNOWN);
	// Freeing the old grid without comparing pointers would destroy the one just given.
	s.setHeightmap(hm2);
	EXPECT_EQ(s.getHeightmap(), hm2);
}
