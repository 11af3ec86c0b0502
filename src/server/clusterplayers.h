#ifndef CLUSTERPLAYERS_HEADER
#define CLUSTERPLAYERS_HEADER

// The players of the other servers of a cluster as one server knows them
// (RemotePlayers), and the choice of whom a client's player lists name
// (nearestListed). Bodies of the players' cluster messages:
//   CLUSTER_PLAYER_JOIN    records as TOCLIENT_PLAYERINFO's (the 0x24 command,
//                          then u16 id + 20-byte name each): players that
//                          joined or were renamed
//   CLUSTER_PLAYER_LEAVE   u16 ids
//   CLUSTER_POSITIONS      records as TOCLIENT_PLAYERPOS's (the 0x23 command,
//                          then u16 id + position and speed, 26 bytes each)
//   CLUSTER_CHAT           u16 sender id (0: the server), then 1-400 bytes
//   CLUSTER_KICK           u16 id, then the reason (to the player's server)
//   CLUSTER_ROSTER         as CLUSTER_PLAYER_JOIN: every player of the sender
//   CLUSTER_ACCOUNTS       keys of cluster_accounts that changed: each u16
//                          length + bytes
//   CLUSTER_TIME           u16 time of day, u32 day length s, u8 1 when an
//                          operator set it (everyone takes it), 0 for the
//                          clock keeper's regular one
// Every number big-endian. Not locked: the server's network thread owns it
// (under m_env_mutex).

#include "clusteraccounts.h"
#include "common_irrlicht.h"
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The players' message kinds beyond those cluster.h names (48-52: join,
// leave, positions, chat, kick), in the cluster's range 48-63.
const u8 CLUSTER_ROSTER = 53;
const u8 CLUSTER_ACCOUNTS = 54;
const u8 CLUSTER_TIME = 55;

// A client's TOCLIENT_PLAYERPOS and TOCLIENT_PLAYERINFO name at most this
// many players, the nearest: 2 + 26 x 300 = 7802 bytes, within the 10000
// that every client's receive buffer holds (a longer list is dropped).
const size_t PLAYER_LIST_MOST = 300;

struct RemotePlayer
{
	std::string server; // the member it plays on
	std::string name;
	v3f position;
	v3f speed;
	bool placed = false; // a position has come
};

class RemotePlayers
{
public:
	struct Named
	{
		u16 id;
		std::string name;
	};
	// A player of server joined or was renamed; true when that is news.
	bool put(const std::string &server, u16 id, const std::string &name);
	// False when id is not server's.
	bool remove(const std::string &server, u16 id);
	// server's whole list: those it no longer names go; true when anything
	// changed.
	bool replaceRoster(const std::string &server, const std::vector<Named> &players);
	// Every player of server goes (it left or died); true when it had any.
	bool removeServer(const std::string &server);
	// Positions of server's players; records of ids that are not its are
	// ignored (its join may come later, its roster will tell). True when
	// the player had no place before (it enters the lists now).
	bool setPosition(const std::string &server, u16 id, v3f position, v3f speed);

	bool idTaken(u16 id) const { return m_players.count(id) > 0; }
	bool nameTaken(const std::string &name) const;
	const RemotePlayer *find(u16 id) const;
	// The ids (and servers) of players whose names match as the server's
	// own look-ups do (the fold of the name, or the given match).
	std::vector<std::pair<u16, std::string>> named(const std::string &name) const;
	const std::map<u16, RemotePlayer> &all() const { return m_players; }
	size_t size() const { return m_players.size(); }

private:
	std::map<u16, RemotePlayer> m_players; // by peer id
};

// Indices into positions of the at most `most` nearest to at (equal
// distances: the lower index first), in the order of positions.
std::vector<size_t> nearestListed(const std::vector<v3f> &positions, v3f at, size_t most);

// Message bodies that are not a game message's records.
std::string encodeChatBody(u16 sender, const std::string &text);
bool decodeChatBody(const std::string &body, u16 &sender, std::string &text);
std::string encodeKeys(const std::vector<std::string> &keys);
bool decodeKeys(const std::string &body, std::vector<std::string> &keys);
struct ClusterTime
{
	u16 time = 0;
	u32 day_length_s = 0;
	bool set_by_operator = false;
};
std::string encodeTimeBody(const ClusterTime &t);
bool decodeTimeBody(const std::string &body, ClusterTime &t);

// What the answers of the cluster's account statements bring back to the
// network thread. The database thread fills it and wakes the server; the
// server takes it each pass. Shared with the statements still queued, so
// that a server that goes first leaves them nothing to touch.
struct AccountsInbox
{
	struct Answer
	{
		enum What
		{
			WRITTEN, // the keys were written; values: what they hold now
			FAILED,  // the keys could not be written: written again later
			READ,    // values of the keys now (another server changed them)
			ALL,     // every entry: values is the whole table
		} what;
		std::vector<std::string> keys;
		AccountEntries values;
	};
	// Guards answers and wake; a leaf but for what wake takes (the command
	// queue's leaf lock), which is called under it so that the server can
	// clear it before it goes.
	std::mutex mutex;
	std::vector<Answer> answers;
	std::function<void()> wake;

	void give(Answer a);
	std::vector<Answer> take();
};

// The cluster players' state of one server, the network thread's under its
// m_env_mutex (the inbox has its own lock).
struct ClusterPlayersState
{
	std::shared_ptr<AccountsInbox> inbox = std::make_shared<AccountsInbox>();
	// The cluster's entries as this server last agreed with the table, and
	// the keys changed here since that are not written yet (new ones too:
	// written only where no server has them).
	AccountEntries synced;
	std::set<std::string> dirty;
	std::set<std::string> created;
	bool writing = false;      // a write is with the database thread
	double write_again_s = 0;  // step time: a failed write not before then
	bool positions_arrived = false; // relayed to our clients this pass
	u64 epoch = 0;             // the cluster's epoch last seen
	u32 slot = 0;              // the slot whose ids we give
	double next_roster_s = 0;  // step time of the next roster
	double next_time_s = 0;    // of the next clock message (keeper only)
	double next_members_s = 0; // of the next look at the members
	std::set<std::string> members; // the other live members last seen
	// Members that departed and have not been seen live again: what they
	// still send is old.
	std::set<std::string> departed;
	// Servers that have players here but are no live member, since when
	// (step time).
	std::map<std::string, double> absent_since;
	std::string keeper;        // the clock's keeper: the lowest slot
};

#endif
