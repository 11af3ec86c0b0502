#include "environment.h"

#include "debug.h"
#include "map.h"
#include "mapnode.h"

// How far above the feet their node is looked for, world units.
static const f32 WATER_FEET_MARGIN = 0.1f;
// Longest sub-step, seconds.
static const f32 DTIME_MAX_INCREMENT_S = 0.01f;
// Shortest sub-step, seconds: the one-unit rule holds up to 10000 units/s.
// A speed beyond any walk or fall (positions and speeds come from the
// network) would otherwise make one step run millions of sub-steps.
static const f32 DTIME_MIN_INCREMENT_S = 0.0001f;
// Longest step, seconds; time beyond it is dropped.
static const f32 DTIME_MAX_S = 0.5f;
// A remainder of this many seconds or less ends the step.
static const f32 DTIME_REMAINDER_S = 0.001f;
// Below this speed, world units per second, speeds count as this.
static const f32 SPEED_MIN = 0.001f;

Environment::Environment(Map *map, std::ostream &dout) : m_map(map), m_dout(dout)
{
}

Environment::~Environment()
{
	for (core::list<Player *>::Iterator i = m_players.begin(); i != m_players.end(); i++)
		delete *i;
	m_players.clear();
	delete m_map;
}

void Environment::step(f32 dtime)
{
	f32 maximum_player_speed = SPEED_MIN;
	for (core::list<Player *>::Iterator i = m_players.begin(); i != m_players.end(); i++) {
		f32 speed = (*i)->speed.getLength();
		if (speed > maximum_player_speed)
			maximum_player_speed = speed;
	}

	// At most one world unit of travel per sub-step for the fastest player.
	f32 dtime_max_increment = 1.0f / maximum_player_speed;
	if (dtime_max_increment > DTIME_MAX_INCREMENT_S)
		dtime_max_increment = DTIME_MAX_INCREMENT_S;
	if (dtime_max_increment < DTIME_MIN_INCREMENT_S) {
		dtime_max_increment = DTIME_MIN_INCREMENT_S;
		m_dout << "WARNING: Environment::step(): a player moves at " << maximum_player_speed
				<< " units/s; sub-steps kept at " << DTIME_MIN_INCREMENT_S << " s" << std::endl;
	}

	if (dtime > DTIME_MAX_S)
		dtime = DTIME_MAX_S;

	do {
		f32 dtime_part = dtime < dtime_max_increment ? dtime : dtime_max_increment;
		dtime -= dtime_part;

		for (core::list<Player *>::Iterator i = m_players.begin(); i != m_players.end(); i++) {
			Player *player = *i;
			player->water = waterContact(player->getPosition());
			if (player->water == WATER_NONE) {
				player->speed.Y -= GRAVITY * dtime_part;
				// Nobody falls faster: the server holds reports to the same.
				if (player->speed.Y < -PLAYER_FALL_SPEED_MAX)
					player->speed.Y = -PLAYER_FALL_SPEED_MAX;
			} else {
				player->speed.Y -= WATER_GRAVITY * dtime_part;
				if (player->speed.Y < -WATER_SINK_SPEED_MAX)
					player->speed.Y = -WATER_SINK_SPEED_MAX;
				v2f32 flat(player->speed.X, player->speed.Z);
				if (flat.getLength() > WATER_WALK_SPEED_MAX) {
					flat.normalize();
					flat *= WATER_WALK_SPEED_MAX;
					player->speed.X = flat.X;
					player->speed.Z = flat.Y;
				}
			}
			player->move(dtime_part, *m_map);
		}
	} while (dtime > DTIME_REMAINDER_S);
}

f32 spaceSpeed(f32 speed_y, bool touching_ground, WaterContact water)
{
	if (water == WATER_SURFACE)
		return JUMP_SPEED;
	if (water == WATER_IN)
		return speed_y > WATER_SWIM_SPEED ? speed_y : WATER_SWIM_SPEED;
	if (touching_ground)
		return JUMP_SPEED;
	return speed_y;
}

bool Environment::isWater(v3s16 p)
{
	try {
		return m_map->getNode(p).d == MATERIAL_WATER;
	} catch (InvalidPositionException &) {
		return false; // not loaded: no water to swim in
	}
}

WaterContact Environment::waterContact(const v3f &feet)
{
	// The node a hair above the feet: feet resting on a node's top are
	// in the node above it.
	v3s16 p = Map::floatToInt(feet + v3f(0, WATER_FEET_MARGIN, 0));
	if (!isWater(p))
		return WATER_NONE;
	if (p.Y < 32767 && isWater(p + v3s16(0, 1, 0)))
		return WATER_IN;
	return WATER_SURFACE;
}

Map &Environment::getMap()
{
	return *m_map;
}

void Environment::addPlayer(Player *player)
{
	ASSERT(player != NULL);
	if (player->isLocal())
		ASSERT(getLocalPlayer() == NULL);
	ASSERT(getPlayer(player->peer_id) == NULL);
	m_players.push_back(player);
}

void Environment::removePlayer(u16 peer_id)
{
	for (core::list<Player *>::Iterator i = m_players.begin(); i != m_players.end();) {
		if ((*i)->peer_id == peer_id)
			i = m_players.erase(i);
		else
			i++;
	}
}

Player *Environment::getLocalPlayer()
{
	for (core::list<Player *>::Iterator i = m_players.begin(); i != m_players.end(); i++) {
		if ((*i)->isLocal())
			return *i;
	}
	return NULL;
}

Player *Environment::getPlayer(u16 peer_id)
{
	for (core::list<Player *>::Iterator i = m_players.begin(); i != m_players.end(); i++) {
		if ((*i)->peer_id == peer_id)
			return *i;
	}
	return NULL;
}

core::list<Player *> Environment::getPlayers()
{
	return m_players;
}
