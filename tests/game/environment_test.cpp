#include "environment.h"
#include "game/testmap.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <sstream>

namespace
{

const f32 GRAVITY = 196.2f;

// Air around the origin (nodes -16..15 on every axis); nothing beyond.
TestMap *airMap()
{
	TestMap *map = new TestMap;
	map->load(v3s16(-16, -16, -16), v3s16(15, 15, 15));
	return map;
}

struct SubStepCase
{
	const char *name;
	f32 dtime;
	f32 other_speed; // of a second player; 0: there is none
	// Expected: substeps - 1 sub-steps of increment, then the rest of time.
	int substeps;
	f64 increment, time;
};

// A player falling from rest in open air: its vertical speed tells the time
// stepped, its fall how that time was cut into sub-steps (sub-steps of h over
// time T fall g*T*(T+h)/2).
TEST(EnvironmentStep, SubSteps)
{
	const SubStepCase cases[] = {
		{"0.1 s", 0.1f, 0, 10, 0.01, 0.1},
		{"2 s is cut to 0.5 s", 2.0f, 0, 50, 0.01, 0.5},
		{"a player at 500 units/s shortens every sub-step", 0.01f, 500, 5, 0.002, 0.01},
		{"below 0.001 s: one sub-step", 0.0005f, 0, 1, 0.0005, 0.0005},
		{"0 s: one sub-step of nothing", 0, 0, 1, 0, 0},
		{"a remainder of 0.001 s or less is dropped", 0.0105f, 0, 1, 0.01, 0.01},
		{"a larger remainder is stepped", 0.0115f, 0, 2, 0.01, 0.0115},
		// Not one unit per sub-step beyond 10000 units/s: a speed from the
		// network would else make millions of sub-steps. The last 0.001 s
		// is dropped, as any remainder that short.
		{"sub-steps are at least 0.1 ms", 0.05f, 100000, 490, 0.0001, 0.049},
	};
	for (const SubStepCase &c : cases) {
		SCOPED_TRACE(c.name);
		std::ostringstream log;
		Environment env(airMap(), log);
		Player *resting = new Player(false, NULL, NULL, 0);
		resting->peer_id = 1;
		env.addPlayer(resting);
		if (c.other_speed > 0) {
			// Far out in the unloaded void: stopped on its first sub-step,
			// its speed at the start still sets the sub-step length.
			Player *fast = new Player(false, NULL, NULL, 0);
			fast->peer_id = 2;
			fast->setPosition(v3f(1000, 0, 0));
			fast->speed = v3f(c.other_speed, 0, 0);
			env.addPlayer(fast);
		}
		env.step(c.dtime);

		f64 v = 0, y = 0;
		for (int i = 0; i < c.substeps; i++) {
			f64 h = i < c.substeps - 1 ? c.increment : c.time - c.increment * (c.substeps - 1);
			v -= GRAVITY * h;
			y += v * h;
		}
		EXPECT_NEAR(resting->speed.Y, v, 1e-5 + 1e-5 * std::fabs(v));
		EXPECT_NEAR(resting->getPosition().Y, y, 1e-6 + 1e-5 * std::fabs(y));
		EXPECT_FALSE(resting->touching_ground);
		// Only the shortened sub-step is worth a line in the debug file.
		EXPECT_EQ(log.str().find("WARNING: ") == 0, c.other_speed > 10000) << log.str();
	}
}

TEST(EnvironmentStep, NoPlayersStillSteps)
{
	Environment env(airMap(), dummyout);
	env.step(0.1f);
	env.step(0);
	SUCCEED();
}

// A step of 0 s moves nobody and adds no speed, but ground contact is
// judged again.
TEST(EnvironmentStep, ZeroStepUpdatesGroundContact)
{
	TestMap *map = airMap();
	map->put(v3s16(0, 0, 0), MATERIAL_STONE);
	Environment env(map, dummyout);
	Player *p = new Player(false, NULL, NULL, 0);
	p->setPosition(v3f(0, 6, 0));
	p->speed = v3f(3, 0, 0);
	env.addPlayer(p);
	EXPECT_FALSE(p->touching_ground);
	env.step(0);
	EXPECT_TRUE(p->touching_ground);
	EXPECT_EQ(p->getPosition(), v3f(0, 6, 0));
	EXPECT_EQ(p->speed, v3f(3, 0, 0));
}

// Dropped from 4 nodes above a floor, a player lands and rests on it: on
// the floor or less than one unit above, with no vertical speed.
TEST(EnvironmentStep, PlayersFallAndRestOnTheFloor)
{
	TestMap *map = airMap();
	for (s16 x = -1; x <= 1; x++)
	for (s16 z = -1; z <= 1; z++)
		map->put(v3s16(x, 0, z), MATERIAL_GRASS);
	Environment env(map, dummyout);
	Player *local = new Player(true, NULL, NULL, 0);
	local->setPosition(v3f(0, 45, 0));
	env.addPlayer(local);
	Player *remote = new Player(false, NULL, NULL, 0);
	remote->peer_id = 5;
	remote->setPosition(v3f(2, 25, -1));
	env.addPlayer(remote);
	for (int i = 0; i < 20; i++)
		env.step(0.1f);
	for (Player *p : {local, remote}) {
		EXPECT_GE(p->getPosition().Y, 5);
		EXPECT_LT(p->getPosition().Y, 6);
		EXPECT_EQ(p->speed.Y, 0);
		EXPECT_TRUE(p->touching_ground);
	}
	EXPECT_EQ(local->getPosition().X, 0);
	EXPECT_EQ(remote->getPosition().X, 2);
	EXPECT_EQ(remote->getPosition().Z, -1);
}

class TrackedPlayer : public Player
{
public:
	TrackedPlayer(bool is_local, u16 id, bool *deleted)
		: Player(is_local, NULL, NULL, 0), m_deleted(deleted)
	{
		peer_id = id;
	}
	~TrackedPlayer() { *m_deleted = true; }

private:
	bool *m_deleted;
};

class TrackedMap : public TestMap
{
public:
	TrackedMap(bool *deleted) : m_deleted(deleted) {}
	~TrackedMap() { *m_deleted = true; }

private:
	bool *m_deleted;
};

TEST(Environment, LooksPlayersUp)
{
	bool deleted[3] = {false, false, false};
	Environment env(new TestMap, dummyout);
	EXPECT_EQ(env.getLocalPlayer(), nullptr);
	EXPECT_EQ(env.getPlayer(0), nullptr);
	EXPECT_TRUE(env.getPlayers().empty());

	Player *a = new TrackedPlayer(false, 4, &deleted[0]);
	Player *b = new TrackedPlayer(true, 0, &deleted[1]);
	Player *c = new TrackedPlayer(false, 9, &deleted[2]);
	env.addPlayer(a);
	env.addPlayer(b);
	env.addPlayer(c);
	EXPECT_EQ(env.getLocalPlayer(), b);
	EXPECT_EQ(env.getPlayer(4), a);
	EXPECT_EQ(env.getPlayer(0), b);
	EXPECT_EQ(env.getPlayer(9), c);
	EXPECT_EQ(env.getPlayer(5), nullptr);

	core::list<Player *> list = env.getPlayers();
	ASSERT_EQ(list.size(), 3u);
	core::list<Player *>::Iterator i = list.begin();
	EXPECT_EQ(*i++, a);
	EXPECT_EQ(*i++, b);
	EXPECT_EQ(*i++, c);
	// A copy: changing it leaves the environment's list alone.
	list.clear();
	EXPECT_EQ(env.getPlayers().size(), 3u);

	env.removePlayer(7); // nobody has it
	EXPECT_EQ(env.getPlayers().size(), 3u);

	// Removed, not deleted: the caller deletes it.
	env.removePlayer(4);
	EXPECT_EQ(env.getPlayer(4), nullptr);
	EXPECT_FALSE(deleted[0]);
	list = env.getPlayers();
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(*list.begin(), b);
	EXPECT_EQ(*list.getLast(), c);
	delete a;
	EXPECT_TRUE(deleted[0]);

	// Its peer id is free again.
	Player *again = new TrackedPlayer(false, 4, &deleted[0]);
	deleted[0] = false;
	env.addPlayer(again);
	EXPECT_EQ(env.getPlayer(4), again);
}

TEST(Environment, DeletesPlayersAndMap)
{
	bool map_deleted = false;
	bool deleted[2] = {false, false};
	{
		TrackedMap *map = new TrackedMap(&map_deleted);
		Environment env(map, dummyout);
		EXPECT_EQ(&env.getMap(), map);
		env.addPlayer(new TrackedPlayer(true, 0, &deleted[0]));
		env.addPlayer(new TrackedPlayer(false, 2, &deleted[1]));
	}
	EXPECT_TRUE(map_deleted);
	EXPECT_TRUE(deleted[0]);
	EXPECT_TRUE(deleted[1]);
}

TEST(EnvironmentDeathTest, AddPlayerPreconditions)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
			{
				Environment env(new TestMap, dummyout);
				env.addPlayer(new Player(true, NULL, NULL, 0));
				Player *second = new Player(true, NULL, NULL, 0);
				second->peer_id = 3;
				env.addPlayer(second);
			},
			"getLocalPlayer");
	EXPECT_DEATH(
			{
				Environment env(new TestMap, dummyout);
				Player *a = new Player(false, NULL, NULL, 0);
				a->peer_id = 3;
				env.addPlayer(a);
				Player *b = new Player(true, NULL, NULL, 0);
				b->peer_id = 3;
				env.addPlayer(b);
			},
			"getPlayer");
}

} // namespace

namespace
{

// A pool: water in nodes y -10..-1 over a stone floor at y -11, for x and z
// in -6..5; around it (x 6..12) a stone shore whose top node is y 0, one
// node above the water.
TestMap *poolMap()
{
	TestMap *map = airMap();
	for (s16 z = -8; z <= 8; z++)
	for (s16 x = -8; x <= 12; x++) {
		map->put(v3s16(x, -11, z), MATERIAL_STONE);
		bool pool = x >= -6 && x <= 5 && z >= -6 && z <= 5;
		for (s16 y = -10; y <= 0; y++)
			map->put(v3s16(x, y, z), pool ? (y < 0 ? MATERIAL_WATER : MATERIAL_AIR)
					: MATERIAL_STONE);
	}
	return map;
}

TEST(EnvironmentWater, SinkingAndSlowing)
{
	struct Case
	{
		const char *name;
		v3f start, speed;
		f32 seconds;
		WaterContact water;
		// Expected afterwards.
		f32 speed_y;
		f32 flat_speed_max;
		f32 feet_min, feet_max;
	} cases[] = {
		{"at rest deep in water, it sinks at the sinking speed", v3f(0, -50, 0), v3f(0, 0, 0), 1.0f,
				WATER_IN, -WATER_SINK_SPEED_MAX, 0, -50 - WATER_SINK_SPEED_MAX, -50 - 10},
		{"a fall into water is braked at once", v3f(0, -10, 0), v3f(0, -150, 0), 0.3f,
				WATER_SURFACE, -WATER_SINK_SPEED_MAX, 0, -10 - 0.01f * 150 - 0.3f * WATER_SINK_SPEED_MAX, -10 - 0.25f * WATER_SINK_SPEED_MAX},
		{"walking in water is slowed", v3f(0, -50, 0), v3f(40, 0, 0), 0.1f,
				WATER_IN, -WATER_GRAVITY * 0.1f, WATER_WALK_SPEED_MAX, -51, -50},
		{"and it reaches the floor and stands there", v3f(0, -50, 0), v3f(0, 0, 0), 5.0f,
				WATER_IN, 0, 0, -105, -104},
		{"in the top water node it is at the surface", v3f(-20, -12, 0), v3f(0, 0, 0), 0.01f,
				WATER_SURFACE, -WATER_GRAVITY * 0.01f, 0, -13, -12},
		{"out of water, gravity as ever", v3f(-20, 20, 0), v3f(0, 0, 0), 0.05f,
				WATER_NONE, -GRAVITY * 0.05f, 0, 20 - GRAVITY * 0.05f * 0.05f, 20},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Environment env(poolMap(), dummyout);
		Player *p = new Player(true, NULL, NULL, 0);
		p->setPosition(c.start);
		p->speed = c.speed;
		env.addPlayer(p);
		for (f32 t = 0; t < c.seconds - 0.001f; t += 0.01f)
			env.step(0.01f);
		EXPECT_EQ(p->water, c.water);
		EXPECT_NEAR(p->speed.Y, c.speed_y, 0.01f);
		EXPECT_LE(v2f32(p->speed.X, p->speed.Z).getLength(), c.flat_speed_max + 0.001f);
		EXPECT_GE(p->getPosition().Y, c.feet_min);
		EXPECT_LE(p->getPosition().Y, c.feet_max);
	}
}

TEST(EnvironmentWater, SpaceSwimsUpAndOntoTheShore)
{
	// From the floor of the pool, Space held and walking toward the shore,
	// as the game steers every frame: the swimmer rises, leaves the water
	// and stands on the shore one node above it.
	Environment env(poolMap(), dummyout);
	Player *p = new Player(true, NULL, NULL, 0);
	p->setPosition(v3f(0, -105, 0));
	env.addPlayer(p);
	f32 lowest_speed_y = 0;
	bool rose = false;
	for (int frame = 0; frame < 1000 && !(p->touching_ground && p->getPosition().X > 60); frame++) {
		p->speed.Y = spaceSpeed(p->speed.Y, p->touching_ground, p->water);
		p->speed.X = 40;
		env.step(0.02f);
		if (p->water == WATER_IN && p->getPosition().Y > -100) {
			rose = true;
			lowest_speed_y = std::min(lowest_speed_y, p->speed.Y);
		}
	}
	EXPECT_TRUE(rose);
	EXPECT_GE(lowest_speed_y, 0);
	EXPECT_TRUE(p->touching_ground);
	EXPECT_GT(p->getPosition().X, 60);
	EXPECT_GE(p->getPosition().Y, 5);
	EXPECT_LT(p->getPosition().Y, 6.5f);
	EXPECT_EQ(p->water, WATER_NONE);
}

TEST(EnvironmentWater, WhatSpaceDoes)
{
	struct Case
	{
		f32 speed_y;
		bool ground;
		WaterContact water;
		f32 expected;
	} cases[] = {
		{0, true, WATER_NONE, JUMP_SPEED},
		{-30, false, WATER_NONE, -30},
		{-10, false, WATER_IN, WATER_SWIM_SPEED},
		{50, false, WATER_IN, 50},
		{-10, true, WATER_IN, WATER_SWIM_SPEED},
		{-10, false, WATER_SURFACE, JUMP_SPEED},
	};
	for (const Case &c : cases)
		EXPECT_EQ(spaceSpeed(c.speed_y, c.ground, c.water), c.expected)
				<< c.speed_y << " " << c.ground << " " << (int)c.water;
}

} // namespace
