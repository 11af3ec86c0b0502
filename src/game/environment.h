#ifndef ENVIRONMENT_HEADER
#define ENVIRONMENT_HEADER

// A world in motion: one map and the players in it. step() applies gravity
// (falling at most PLAYER_FALL_SPEED_MAX) and moves every player with
// collision, in sub-steps short enough that no player travels more than one
// world unit in one. Water is no obstacle but slows: a player whose feet are
// in it sinks slowly, moves at most WATER_WALK_SPEED_MAX sideways, and swims
// up with Space (spaceSpeed). How fast a player can move at most follows from
// these constants (movement.h).
//
// Owns the map and the players (plain pointers, deleted by the destructor).
// No lock of its own: the server or client that owns it holds its
// environment mutex around every call.

#include "common_irrlicht.h"
#include "player.h"
#include <ostream>

class Map;

// Downward acceleration in air, world units per second squared.
const f32 GRAVITY = 196.2f;
// In water (feet in a water node): a weaker pull down, a slow sinking
// speed it never exceeds (a fall into water is braked to it at once), and a
// cap on the horizontal speed; units per second (squared).
const f32 WATER_GRAVITY = 40.0f;
const f32 WATER_SINK_SPEED_MAX = 15.0f;
const f32 WATER_WALK_SPEED_MAX = 20.0f;
// Vertical speed Space gives in water below its top node, units per second.
// In the top node it gives a jump (JUMP_SPEED), so that a swimmer climbs
// onto a shore one node above the water.
const f32 WATER_SWIM_SPEED = 30.0f;
// Vertical speed a jump from the ground starts with, units per second.
const f32 JUMP_SPEED = 65.0f;
// Walking speed along the ground, units per second (4 nodes per second).
const f32 PLAYER_WALK_SPEED = 40.0f;
// Terminal speed of a fall in air, units per second (20 nodes per second,
// reached after a fall of about 10 nodes).
const f32 PLAYER_FALL_SPEED_MAX = 200.0f;

// The vertical speed after Space is pressed with vertical speed
// speed_y: a jump on the ground, a stroke up in water, a jump out of it at
// its surface; unchanged otherwise (in the air).
f32 spaceSpeed(f32 speed_y, bool touching_ground, WaterContact water);

class Environment
{
public:
	Environment(Map *map, std::ostream &dout);
	// Deletes every player, then the map.
	~Environment();

	// Advances the world by dtime seconds; more than 0.5 s is dropped.
	void step(f32 dtime);

	Map &getMap();

	// Takes ownership. Asserted: at most one local player, peer ids unique.
	void addPlayer(Player *player);
	// Takes every player with that peer id out of the list without deleting
	// it: the caller owns it from then on.
	void removePlayer(u16 peer_id);
	Player *getLocalPlayer();
	Player *getPlayer(u16 peer_id);
	// A copy of the list, in insertion order; the players stay owned here.
	core::list<Player *> getPlayers();

private:
	// Water at p; false where no node can be read.
	bool isWater(v3s16 p);
	// Where feet at this position are against water.
	WaterContact waterContact(const v3f &feet);

	Map *m_map;
	core::list<Player *> m_players;
	std::ostream &m_dout;
};

#endif
