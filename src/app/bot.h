#ifndef BOT_HEADER
#define BOT_HEADER

// Headless clients that measure how fast the world fills in, and a load tool
// for operators: K real clients (Client with its ClientMap, update thread,
// lighting and meshing; Irrlicht's null device, no window) join the server
// of the options at once and stand at the spawn for the given seconds with a
// fixed viewing range (or around a node column of their own: botPlaces),
// then leave in order together (one bounded wait for
// the server's acknowledgements). Then one line per client on standard
// output:
//   bot NAME: blocks=N first125=T1 view=T2
// N the blocks it stores, T1 the seconds from the start of its connection
// until the 5x5x5 blocks around the player's block were stored, lit and
// meshed, T2 until every block of the displayed area was; "-" for a time
// not reached. With a chat text, each says it once all have joined, and after its
// line come the chat lines it heard, one per message:
//   bot NAME heard: SENDER: text
// SENDER as the game's chat shows it. Returns 0, or 1 when any of them
// could not connect.

#include "options.h"
#include "socket.h"
#include <string>
#include <vector>

int runBots(const Options &options);

// What one client reached; a negative time is one not reached.
struct BotResult
{
	std::string name;
	bool joined = false; // the server answered its init
	u32 blocks = 0;
	double first125_s = -1;
	double view_s = -1;
	std::vector<std::string> heard; // "SENDER: text", oldest first
};

// The clients of runBots in this process, one per name, against server,
// with the viewing range set to range_nodes. They stay for seconds, or
// until every one has reached its view when until_view is set; each says
// say (unless empty) once all have joined. Where the server needs a login
// they all give password, and check its key in known_servers_path as
// server_name ("" checks nothing). A stop signal (stopsignals.h) ends the
// stay early, and they leave in order as at its end; stopped_by then holds
// the signal (else 0).
// With a place given, client i stands on column botPlaces(center, K)[i]
// instead of the server's spawn (Client::setStartPosition: the server takes
// its first report as it is); it is held BOT_HOLD_Y_NODES up until its
// first area is there, then set on the top ground node of its column in
// that area (where the column holds only air or water there it is let go
// to fall; where it is solid to the top, put on that top) and moves as the
// game moves it from then on.
struct BotLogin
{
	std::string password;
	std::string server_name; // HOST:PORT
	std::string known_servers_path;
};
struct BotPlace
{
	bool given = false;
	v2s16 center; // node column
};
std::vector<BotResult> runBotClients(const Address &server, const std::vector<std::string> &names,
		double seconds, u32 range_nodes, bool until_view, const std::string &say = "",
		const BotLogin &login = BotLogin(), int *stopped_by = nullptr,
		const BotPlace &place = BotPlace());

// Bots placed around a column are this many nodes apart (per axis), and
// held this high (the feet's node Y) until the ground under them is there.
const s16 BOT_SPACING_NODES = 2;
const s16 BOT_HOLD_Y_NODES = 20;

// The node columns of k bots around center: the center first, then ring
// after ring of the square spiral BOT_SPACING_NODES apart (ring r holds 8r
// columns, from its corner at -X,-Z along +X first); 60 bots stay within 8
// nodes of the center per axis, 1000 within 32.
std::vector<v2s16> botPlaces(v2s16 center, u32 k);

// The names of K clients: name itself for one, else name1 ... nameK, each
// cut to the bytes a player name holds.
std::vector<std::string> botNames(const std::string &name, u32 k);

// One result line (without the newline); a negative time is "-".
std::string botLine(const std::string &name, u32 blocks, double first125_s, double view_s);

#endif
