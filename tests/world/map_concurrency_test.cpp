// Several threads use one map at once, as the client's main, worker and
// map update threads do. Run under ThreadSanitizer (no report allowed) and
// AddressSanitizer (no leak, no use after free).

#include "world/world_fixtures.h"
#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

using world_test::TestMap;

namespace
{

// Sectors with X 0..3 are never deleted: threads may keep pointers into
// them (getBlock, sectors' own block operations). Sectors with X 10..13
// come and go; only the map's own operations, which hold its lock
// throughout, touch them.
const s16 STABLE_X0 = 0, VOLATILE_X0 = 10, SPAN = 4;
const s16 BLOCK_YS = 3;

v3s16 randomNode(std::mt19937 &rng, s16 x0)
{
	std::uniform_int_distribution<int> sx(x0 * 16, (x0 + SPAN) * 16 - 1);
	std::uniform_int_distribution<int> sy(0, BLOCK_YS * 16 - 1);
	std::uniform_int_distribution<int> sz(0, SPAN * 16 - 1);
	return v3s16(sx(rng), sy(rng), sz(rng));
}

} // namespace

TEST(WorldConcurrency, SectorsBlocksAndNodesFromManyThreads)
{
	TestMap map;
	const int ROUNDS = 3000;
	std::atomic<bool> go{false};
	std::atomic<int> volatile_hits{0};
	std::atomic<int> inserted_losers{0};

	auto wait = [&] {
		while (!go)
			std::this_thread::yield();
	};

	std::vector<std::thread> threads;
	// Two generating threads race for the same blocks of the stable sectors.
	for (int t = 0; t < 2; t++) {
		threads.emplace_back([&, t] {
			wait();
			std::mt19937 rng(100 + t);
			for (int i = 0; i < ROUNDS; i++) {
				v3s16 n = randomNode(rng, STABLE_X0);
				v3s16 bp = Map::getNodeBlockPos(n);
				MapBlock *b = map.getBlock(bp, true);
				ASSERT_EQ(b->getPos(), bp);
			}
		});
	}
	// Node readers and writers over both regions.
	for (int t = 0; t < 2; t++) {
		threads.emplace_back([&, t] {
			wait();
			std::mt19937 rng(200 + t);
			for (int i = 0; i < ROUNDS; i++) {
				s16 x0 = (i % 2) ? STABLE_X0 : VOLATILE_X0;
				v3s16 p = randomNode(rng, x0);
				MapNode n(MATERIAL_GRASS, 0.0f, (u8)t);
				try {
					if (i % 3 == 0)
						map.setNode(p, n);
					else
						map.getNode(p);
					if (x0 == VOLATILE_X0)
						volatile_hits++;
				} catch (InvalidPositionException &) {
				}
				map.isValidPosition(p);
				map.getGroundHeight(v2s16(p.X, p.Z));
			}
		});
	}
	// Inserts whole sectors into the volatile region; racing inserts of one
	// position keep the first.
	for (int t = 0; t < 2; t++) {
		threads.emplace_back([&, t] {
			wait();
			std::mt19937 rng(300 + t);
			std::uniform_int_distribution<int> pick(0, SPAN - 1);
			for (int i = 0; i < ROUNDS / 10; i++) {
				v2s16 p(VOLATILE_X0 + pick(rng), pick(rng));
				MapSector *s = new MapSector(&map, p, new world_test::FillGenerator());
				for (s16 y = 0; y < BLOCK_YS; y++)
					s->createBlankBlock(y);
				if (map.insertSector(s) != s)
					inserted_losers++;
			}
		});
	}
	// Deletes volatile sectors, one by one and by the unused sweep's path.
	threads.emplace_back([&] {
		wait();
		std::mt19937 rng(400);
		std::uniform_int_distribution<int> pick(0, SPAN - 1);
		for (int i = 0; i < ROUNDS / 5; i++) {
			v2s16 p(VOLATILE_X0 + pick(rng), pick(rng));
			bool loaded = true;
			try {
				map.getSectorNoGenerate(p);
			} catch (InvalidPositionException &) {
				loaded = false;
			}
			// Only this thread deletes, so the sector is still there.
			if (loaded) {
				core::list<v2s16> list;
				list.push_back(p);
				map.deleteSectors(list);
			}
			map.timerUpdate(0.01f);
		}
	});

	go = true;
	for (std::thread &t : threads)
		t.join();

	// Every stable block exists once, at its position, in its own sector.
	for (s16 x = STABLE_X0; x < STABLE_X0 + SPAN; x++)
		for (s16 z = 0; z < SPAN; z++) {
			MapSector *s = map.getSectorNoGenerate(v2s16(x, z));
			core::list<MapBlock *> blocks = s->getBlocks();
			EXPECT_EQ(blocks.size(), (u32)BLOCK_YS);
			s16 y = 0;
			for (core::list<MapBlock *>::Iterator i = blocks.begin(); i != blocks.end(); i++, y++)
				EXPECT_EQ((*i)->getPos(), v3s16(x, y, z));
		}
	EXPECT_GT(volatile_hits, 0) << "the node threads never met a volatile sector";
	EXPECT_GT(inserted_losers, 0) << "no insert race happened";
}
