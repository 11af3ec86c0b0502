#ifndef PLAYERINFO_HEADER
#define PLAYERINFO_HEADER

// The player list as the dedicated server's console shows it: one line per
// player, names escaped for a terminal, and the checksum that tells when
// the list changed.

#include "common_irrlicht.h"
#include "clientserver.h"
#include "socket.h"
#include <ostream>
#include <string>

// One line of the dedicated server's player list.
struct PlayerInfo
{
	u16 id; // peer id; 0 when the peer no longer exists
	char name[PLAYERNAME_SIZE];
	v3f position;
	Address address; // 0.0.0.0:0 when the peer no longer exists
	float avg_rtt; // seconds; 0 when the peer no longer exists

	PlayerInfo();
	// id: "name" (X,Y,Z) address avg_rtt=... and a newline. Bytes of the
	// name that a terminal would interpret are written as \xNN.
	void PrintLine(std::ostream *s);
};

// Changes whenever the ids of the list (in order) change; 1 for an empty list.
u32 PIChecksum(core::list<PlayerInfo> &l);

// A name typed on the console matches a player's name as it is or as the
// console shows it (escapeName).
bool playerNameMatches(const char *player_name, const std::string &typed);

// Names as they go to a console: printable ASCII as is, a backslash and
// every other byte as \xNN.
std::string escapeName(const char *name);

// "Player info:" and a line per player, as the dedicated server prints it.
void printPlayerList(std::ostream &out, core::list<PlayerInfo> &list);

#endif
