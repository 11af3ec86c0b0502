// Per-peer allowances on step time: loads with their burst and ordered
// queue, growth, edits, chat, and reported positions held to the movement
// limit.

#include "peerlimits.h"
#include "movement.h"
#include <gtest/gtest.h>
#include <deque>
#include <random>
#include <set>
#include <vector>

namespace
{

// The i-th block of a 25 x 25 x 25 cube around the origin, in a fixed order.
v3s16 cubeBlock(int i)
{
	return v3s16((s16)(i % 25 - 12), (s16)(i / 25 % 25 - 12), (s16)(i / 625 - 12));
}

// The centre of block b, world units.
v3f blockCentre(v3s16 b)
{
	return v3f((b.X * 16 + 8) * 10.0f, (b.Y * 16 + 8) * 10.0f, (b.Z * 16 + 8) * 10.0f);
}

TEST(PeerLimits, LoadsBurstAWholeViewThenQueueInOrderThenDrop)
{
	struct Case
	{
		const char *name;
		int asked;       // distinct blocks at step time 0
		int repeats;     // of those, asked again at once
		double later_s;  // then the queue is served at this step time
		int now, queued, dropped, served_later;
	} cases[] = {
		{"within the burst: all at once", 3000, 0, 0, 3000, 0, 0, 0},
		{"a whole view at the largest range at once", PeerLimits::VIEW_BLOCKS, 0, 0,
				PeerLimits::VIEW_BLOCKS, 0, 0, 0},
		{"over it: queued, served at 500/s", 4000, 0, 1.0, PeerLimits::VIEW_BLOCKS, 625, 0, 500},
		{"repeats add nothing", 4000, 300, 2.0, PeerLimits::VIEW_BLOCKS, 625, 0, 625},
		{"only what exceeds the queue is dropped", 2 * PeerLimits::VIEW_BLOCKS + 10, 0, 0.5,
				PeerLimits::VIEW_BLOCKS, PeerLimits::VIEW_BLOCKS, 10, 250},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		PeerLimits limits;
		int now = 0, queued = 0, dropped = 0;
		std::vector<v3s16> asked;
		for (int i = 0; i < c.asked; i++)
			asked.push_back(cubeBlock(i));
		for (int i = 0; i < c.repeats; i++)
			asked.push_back(cubeBlock(c.asked - 1 - i));
		for (v3s16 p : asked) {
			switch (limits.requestLoad(7, p, 0.0)) {
			case PeerLimits::LOAD_NOW:
				now++;
				limits.notGrown(7); // growth is not what this counts
				break;
			case PeerLimits::LOAD_QUEUED:
				queued++;
				break;
			case PeerLimits::LOAD_DROPPED:
				dropped++;
				break;
			}
		}
		EXPECT_EQ(now, c.now);
		EXPECT_EQ((int)limits.queued(7), c.queued);
		EXPECT_EQ(dropped, c.dropped);
		EXPECT_EQ(queued, c.queued + c.repeats);
		// Nothing more without step time.
		int served = 0;
		limits.serveQueued(0.0, [&](u16, v3s16, bool may_make) {
			if (!may_make)
				return PeerLimits::SERVED_LATER;
			served++;
			return PeerLimits::SERVED_MADE;
		});
		EXPECT_EQ(served, 0);
		// In the order asked.
		std::vector<v3s16> order;
		limits.serveQueued(c.later_s, [&](u16 peer, v3s16 p, bool may_make) {
			if (!may_make)
				return PeerLimits::SERVED_LATER;
			EXPECT_EQ(peer, 7);
			order.push_back(p);
			limits.notGrown(7);
			return PeerLimits::SERVED_MADE;
		});
		EXPECT_EQ((int)order.size(), c.served_later);
		for (size_t i = 0; i < order.size(); i++)
			EXPECT_EQ(order[i], cubeBlock(c.now + (int)i)) << i;
	}
}

// The queue of waiting requests keeps the order of a plain queue and the
// membership of a set through every push and pop: repeats, long runs of
// neighbouring slots in its table, its ring wrapping round and growing
// while wrapped, and emptying to nothing and filling again.
TEST(BlockQueue, KeepsOrderAndOneEntryPerBlockLikeAQueueAndASet)
{
	struct Case
	{
		const char *what;
		u32 seed;
		int range;         // coordinates drawn from [-range, range)
		double push_share; // of the operations
		int operations;
	} cases[] = {
		{"many repeats", 1, 2, 0.6, 20000},
		{"grows to a whole view and beyond", 2, 40, 0.8, 30000},
		{"stays short, wrapping its ring", 3, 30, 0.5, 30000},
		{"far coordinates", 4, 32000, 0.7, 30000},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::mt19937 random(c.seed);
		std::uniform_int_distribution<int> coordinate(-c.range, c.range - 1);
		std::bernoulli_distribution pushing(c.push_share);
		BlockQueue queue;
		std::deque<v3s16> order;
		std::set<v3s16> members;
		size_t longest = 0;
		for (int n = 0; n < c.operations; n++) {
			if (pushing(random) || order.empty()) {
				v3s16 p((s16)coordinate(random), (s16)coordinate(random),
						(s16)coordinate(random));
				bool fresh = members.insert(p).second;
				ASSERT_EQ(queue.push(p), fresh) << n;
				if (fresh)
					order.push_back(p);
			} else {
				ASSERT_EQ(queue.front(), order.front()) << n;
				queue.pop();
				members.erase(order.front());
				order.pop_front();
			}
			ASSERT_EQ(queue.size(), order.size()) << n;
			ASSERT_EQ(queue.empty(), order.empty()) << n;
			longest = std::max(longest, order.size());
			// Any block: queued exactly when the set has it.
			v3s16 any((s16)coordinate(random), (s16)coordinate(random),
					(s16)coordinate(random));
			ASSERT_EQ(queue.contains(any), members.count(any) > 0) << n;
			if (!order.empty()) {
				ASSERT_TRUE(queue.contains(order.front())) << n;
				ASSERT_TRUE(queue.contains(order.back())) << n;
			}
		}
		while (!order.empty()) {
			ASSERT_EQ(queue.front(), order.front());
			queue.pop();
			EXPECT_FALSE(queue.contains(order.front()));
			order.pop_front();
		}
		EXPECT_TRUE(queue.empty());
		EXPECT_GT(longest, 3u);
		// Empty, it takes entries again.
		EXPECT_TRUE(queue.push(v3s16(1, 2, 3)));
		EXPECT_TRUE(queue.contains(v3s16(1, 2, 3)));
		EXPECT_FALSE(queue.push(v3s16(1, 2, 3)));
	}
}

TEST(PeerLimits, QueuedBlocksServedFreeCostNothing)
{
	PeerLimits limits;
	for (int i = 0; i < PeerLimits::VIEW_BLOCKS + 100; i++)
		if (limits.requestLoad(1, cubeBlock(i), 0.0) == PeerLimits::LOAD_NOW)
			limits.notGrown(1);
	EXPECT_EQ(limits.queued(1), 100u);
	// Already in memory (or being made for someone): all go at once, with
	// no allowance left (a request that waited for the peer's
	// acknowledgements was charged when it came; without this one standing
	// still, its growth spent, waited for ever).
	int served = 0, could_make = 0;
	limits.serveQueued(0.0, [&](u16, v3s16, bool may_make) {
		served++;
		could_make += may_make;
		return PeerLimits::SERVED_FREE;
	});
	EXPECT_EQ(served, 100);
	EXPECT_EQ(could_make, 0);
	EXPECT_FALSE(limits.anyQueued());
}

TEST(PeerLimits, GrowthIsOneViewAtJoinThenWhatMovementBringsIntoSight)
{
	PeerLimits limits;
	bool clamped;
	limits.reportPosition(1, blockCentre(v3s16(0, 0, 0)), 0.0, clamped);
	// One view, all new, at join.
	for (int i = 0; i < PeerLimits::VIEW_BLOCKS; i++)
		ASSERT_EQ(limits.requestLoad(1, cubeBlock(i), 0.0), PeerLimits::LOAD_NOW) << i;
	// Growth spent: the next waits however long the peer stands still.
	EXPECT_EQ(limits.requestLoad(1, v3s16(0, 0, 13), 0.0), PeerLimits::LOAD_QUEUED);
	int served = 0;
	auto make = [&](u16, v3s16, bool may_make) {
		if (!may_make)
			return PeerLimits::SERVED_LATER;
		served++;
		return PeerLimits::SERVED_MADE;
	};
	limits.serveQueued(100.0, make);
	EXPECT_EQ(served, 0);
	// One that came from the store gives its growth back.
	limits.notGrown(1);
	limits.serveQueued(100.0, make);
	EXPECT_EQ(served, 1);
	// Walking one block along X brings one slab of a view into sight.
	for (int i = 0; i < 300; i++)
		limits.requestLoad(1, v3s16(20, (s16)(i / 15), (s16)(i % 15)), 100.0);
	limits.reportPosition(1, blockCentre(v3s16(0, 0, 0)) + v3f(100, 0, 0), 103.0, clamped);
	EXPECT_FALSE(clamped);
	limits.serveQueued(103.0, make);
	EXPECT_EQ(served, 1 + PeerLimits::VIEW_SIDE_BLOCKS * PeerLimits::VIEW_SIDE_BLOCKS);
}

TEST(PeerLimits, EditsAndChatRefillOnStepTimeOnly)
{
	PeerLimits limits;
	int edits = 0;
	while (limits.takeEdit(3, 10.0))
		edits++;
	EXPECT_EQ(edits, 40);
	EXPECT_FALSE(limits.takeEdit(3, 10.0));
	EXPECT_TRUE(limits.takeEdit(3, 10.03)); // 40/s: 1.2 edits back
	EXPECT_FALSE(limits.takeEdit(3, 10.03));

	struct Case
	{
		double at;
		bool allowed, warn;
	} chats[] = {
		{0.0, true, false}, {0.1, true, false}, {0.2, true, false}, {0.3, true, false},
		{0.4, true, false}, {0.5, false, true}, {4.9, false, false}, {5.0, true, false},
		{5.05, false, false}, {5.12, true, false}, {5.15, false, false}, {10.15, true, false},
	};
	for (const Case &c : chats) {
		bool warn;
		EXPECT_EQ(limits.takeChat(4, c.at, warn), c.allowed) << c.at;
		EXPECT_EQ(warn, c.warn) << c.at;
	}
	// A peer forgotten starts afresh.
	limits.forget(3);
	EXPECT_TRUE(limits.takeEdit(3, 10.03));
}

TEST(PeerLimits, ReportedPositionsHeldToTheMovementLimit)
{
	const v3f start(1000, 200, -500);
	struct Case
	{
		const char *name;
		double at;   // step time of the second report (the first at 10 s)
		v3f moved;   // reported: start + moved
		bool clamped;
		v3f kept; // start + kept
	} cases[] = {
		{"a walk of 0.2 s", 10.2, v3f(8, 0, 0), false, v3f(8, 0, 0)},
		{"a jump", 10.2, v3f(0, 10, 0), false, v3f(0, 10, 0)},
		{"a fall at the terminal speed", 10.5, v3f(0, -100, 0), false, v3f(0, -100, 0)},
		// Banked: 1 s of tolerance plus 0.2 s x 1.1, 1.22 s at 40/s.
		{"late and bunched reports: 1 s of slack", 10.2, v3f(0, 0, 48), false, v3f(0, 0, 48)},
		{"a teleport: as far as walking goes", 10.2, v3f(3000, 0, 4000), true,
				v3f(29.28f, 0, 39.04f)},
		{"flying up: at jump speed", 10.2, v3f(0, 1000, 0), true, v3f(0, 79.3f, 0)},
		{"sinking faster than falling", 10.2, v3f(0, -1000, 0), true, v3f(0, -244, 0)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		PeerLimits limits;
		bool clamped;
		// The first report is taken as given, however far from anything.
		EXPECT_EQ(limits.reportPosition(2, start, 10.0, clamped), start);
		EXPECT_FALSE(clamped);
		v3f kept = limits.reportPosition(2, start + c.moved, c.at, clamped);
		EXPECT_EQ(clamped, c.clamped);
		EXPECT_NEAR(kept.X, start.X + c.kept.X, 0.1f);
		EXPECT_NEAR(kept.Y, start.Y + c.kept.Y, 0.1f);
		EXPECT_NEAR(kept.Z, start.Z + c.kept.Z, 0.1f);
	}

	// Clamped again and again, a teleporter walks: after 10 s of reports of
	// a far place every 0.2 s it has come at most 10 s of walking (plus the
	// tolerance) nearer.
	PeerLimits limits;
	bool clamped;
	limits.reportPosition(5, v3f(0, 0, 0), 0.0, clamped);
	v3f kept;
	for (int i = 1; i <= 50; i++)
		kept = limits.reportPosition(5, v3f(100000, 0, 0), i * 0.2, clamped);
	EXPECT_TRUE(clamped);
	EXPECT_NEAR(kept.X, PLAYER_WALK_SPEED * (10 * PeerLimits::STEP_TIME_SLACK
			+ PeerLimits::MOVEMENT_TOLERANCE_S), 1.0f);
}

TEST(PeerLimits, BlockRequestsReachAsFarAsThePlayerMayHaveMoved)
{
	struct Case
	{
		const char *name;
		double at; // step time of the request; the report at 0
		v3s16 block;
		bool within;
	} cases[] = {
		{"12 blocks away at once", 0.0, v3s16(12, -12, 12), true},
		{"13 blocks away at once", 0.0, v3s16(13, 0, 0), false},
		// 1 s banked from the start: a fall of 200 units, into block -1.
		{"13 down at once", 0.0, v3s16(0, -13, 0), true},
		{"14 down at once", 0.0, v3s16(0, -14, 0), false},
		// 1 s banked, 1.1 s of walking more: 84 units, into block 13.
		{"13 blocks away after 1 s", 1.0, v3s16(13, 0, 0), true},
		{"14 blocks away after 1 s", 1.0, v3s16(14, 0, 0), false},
		// Falling 2.1 s x 200 = 420 units: 3 blocks down.
		{"15 down after 1 s", 1.0, v3s16(0, -15, 0), true},
		{"16 down after 1 s", 1.0, v3s16(0, -16, 0), false},
		{"far after a minute", 60.0, v3s16(26, 0, 0), true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		PeerLimits limits;
		bool clamped;
		limits.reportPosition(9, blockCentre(v3s16(0, 0, 0)), 0.0, clamped);
		EXPECT_EQ(limits.withinReach(9, c.block, v3f(0, 0, 0), c.at), c.within);
	}
	// Before any report: from the player's position, no more.
	PeerLimits limits;
	EXPECT_TRUE(limits.withinReach(9, v3s16(12, 0, 0), blockCentre(v3s16(0, 0, 0)), 100.0));
	EXPECT_FALSE(limits.withinReach(9, v3s16(13, 0, 0), blockCentre(v3s16(0, 0, 0)), 100.0));
}

} // namespace
