#ifndef ENVIRONMENT_HEADER
#define ENVIRONMENT_HEADER

// A world in motion: one map and the players in it. step() applies gravity
// and moves every player with collision, in sub-steps short enough that no
// player travels more than one world unit in one.
//
// Owns the map and the players (plain pointers, deleted by the destructor).
// No lock of its own: the server or client that owns it holds its
// environment mutex around every call.

#include "common_irrlicht.h"
#include "player.h"
#include <ostream>

class Map;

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
	Map *m_map;
	core::list<Player *> m_players;
	std::ostream &m_dout;
};

#endif
