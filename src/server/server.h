#ifndef SERVER_HEADER
#define SERVER_HEADER

// The game server: the authoritative world (an Environment with a ServerMap
// and one Player per connected client) and the server end of the
// connection. A worker thread, ServerThread, owns the connection: it answers
// the game messages and runs the periodic tasks; other threads hand it time
// through step(), post commands to it (kick, say) and read the player list
// it publishes. All periodic work runs in step time: with no step calls,
// nothing is sent, saved or timed out.

#include "clientserver.h"
#include "cluster.h"
#include "clustersectors.h"
#include "clusterplayers.h"
#include "commandqueue.h"
#include "common_irrlicht.h"
#include "connection.h"
#include "environment.h"
#include "blockmaker.h"
#include "login.h"
#include "loginchecker.h"
#include "jthread.h"
#include "mapnode.h"
#include "playerinfo.h"
#include "peerlimits.h"
#include "servermap.h"
#include "socket.h"
#include "timeofday.h"
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <mutex>
#include <ostream>
#include <thread>
#include <pthread.h>
#include <string>
#include <vector>

class Player;
class Server;
class ClusterEdits;
struct ClusterEdit;
enum ClusterEditRefusal : u8;
struct EditTracker;

// What a peer that takes a reason is told when the server forgets it on
// purpose (TOCLIENT_DISCONNECT).
static const char *const KICK_REASON = "Kicked by an operator.";
static const char *const FULL_REASON = "The server is full.";
static const char *const SHUTDOWN_REASON = "The server is shutting down.";
static const char *const BANNED_PREFIX = "You are banned: "; // and the ban's reason
static const char *const WRONG_LOGIN_REASON = "Wrong name or password.";
static const char *const TAKEN_OVER_REASON = "Logged in from another place.";
static const char *const NEEDS_ACCOUNT_REASON = "This server needs an account; update your client.";
// The periodic save, every this many seconds of step time.
static const double SAVE_INTERVAL_S = 60.0;
// A peer that has not logged in by then is forgotten, seconds of step time
// (a person types the password meanwhile).
static const double LOGIN_WAIT_S = 120.0;
// A departing peer is kept this long for its acknowledgement, seconds.
static const double DISCONNECT_ACK_WAIT_S = 1.0;

class ServerThread : public RunFlagThread
{
public:
	ServerThread(Server *server);
	// Loops over the posted commands, AsyncRunStep and Receive while
	// getRun() is true.
	void *Thread();

private:
	Server *m_server;
};

// "a.b.c.d" of an address, without its port (how bans hold addresses).
std::string hostText(const Address &a);

struct ServerChatCommands;

class Server
{
	// The chat's commands (server_commands.cpp) act as the server's own
	// handlers do.
	friend struct ServerChatCommands;

public:
	// Opens or creates the world in mapsavedir; the thread is not started.
	// With Transport::BY_HAND the server has no socket and no thread: its
	// caller feeds it through receiveDatagram, takes what it sends with
	// takeSent and runs AsyncRunStep, which also makes the blocks asked for
	// (tests, fuzzing); one thread makes every call then.
	Server(std::string mapsavedir,
			con::Connection::Transport transport = con::Connection::Transport::SOCKET);
	// The same on a world store; name stands for it in messages.
	Server(std::unique_ptr<WorldStore> store, std::string name,
			con::Connection::Transport transport = con::Connection::Transport::SOCKET);
	// Stops the thread; destroying the environment saves what changed.
	~Server();

	// (Re)starts the worker thread listening on port at bind_address (host
	// order; 0 for every local address). Throws SocketException when the
	// port cannot be bound.
	void start(unsigned short port, u32 bind_address = 0);
	void stop();
	// Saves what changed now: copied under m_env_mutex, written without it
	// (the server thread answers meanwhile). Waits for a periodic save in
	// progress first. A failure throws, so that the caller can report it;
	// what was not written stays marked.
	void saveMap();
	// Loaded blocks above this many bytes make unused sectors unload
	// before their timeout, least recently used first (saved first when
	// saving is enabled; unsaved changes stay otherwise). Default 1 GiB.
	void setWorldMemoryBudget(u64 bytes) { m_world_memory_budget = bytes; }
	// At this many bytes of world on disk (worldDiskBytes) no block found
	// nowhere is generated: no new area is made, the players who ask are
	// told so in the chat, the console once a minute. 0: no limit (the
	// default). Set before start.
	void setWorldDiskBudget(u64 bytes) { m_world_disk_budget = bytes; }
	// The world's bytes on disk: the store's measure after the last save
	// (or at open), plus WORLD_BLOCK_DISK_BYTES for each block generated
	// since that save copied the map.
	u64 worldDiskBytes();
	// The store as messages name it (a directory, a file, a database).
	const std::string &worldStoreName() const { return m_store_name; }
	// Reliable data queued and unacknowledged for all peers together (see
	// con::Connection::setSendBudget); requests over a peer's share wait.
	void setSendMemoryBudget(u64 bytes);
	// Reliable data now queued or unacknowledged for all peers.
	u64 sendQueuedBytes();
	u64 loadedBlockBytes();
	// The protocol features this server deploys to clients that announce
	// them (default GAME_FEATURES); set before start.
	void setFeatures(u32 mask) { m_features = mask; }
	// The cluster this server is a member of (null: none, and every
	// cluster path is skipped). Set before start; the server owns it and
	// destroys it after its last save.
	void setCluster(std::unique_ptr<Cluster> cluster);
	Cluster *cluster() { return m_cluster.get(); }
	// The last save of the run (ServerMap::saveFinal), under m_env_mutex;
	// the destructor saves no more. Throws as saveMap does.
	void saveMapFinal();
	// Empty while the map is saved; else why this run's changes are lost.
	std::string mapNotSavingReason();
	// Moves the players by dtime and hands dtime to the worker thread.
	void step(float dtime);
	// The players as the worker thread last published them (after every
	// message, timer pass and command that may change them); takes only the
	// list's lock.
	core::list<PlayerInfo> getPlayerInfo();
	// Disconnects every player whose name matches (playerNameMatches),
	// with the reason (KICK_REASON when empty) for peers that take one.
	// Returns the peer id and name of each. Runs on the worker thread;
	// returns once done.
	std::vector<std::pair<u16, std::string> > kickPlayer(const std::string &name,
			const std::string &reason = "");
	// Newcomers beyond this many players are refused with FULL_REASON;
	// 0 (the default) admits any number. Set before start.
	void setMaxPlayers(u32 n) { m_max_players = n; }
	// A server chat line sent to each player as it joins; "" sends none.
	void setMotd(const std::string &text) { m_motd = text; }
	// With accounts a name belongs to the account that first joined with it
	// and every client logs in (feature bit 2); operators are the names
	// given here and those made with op. Set before start.
	void setAccounts(bool on);
	void setOperators(const std::vector<std::string> &names);

	// The operators' commands, for the console and the game's chat alike;
	// each returns the line that answers it. target: a player's or an
	// account's name, or (ban, unban) an IPv4 address. A ban holds the name
	// and the address it last joined from, and sends away whoever matches.
	std::string ban(const std::string &target, const std::string &reason);
	std::string unban(const std::string &target);
	std::string setOperator(const std::string &name, bool op);
	// Creates or replaces an account (its verifier is made on the calling
	// thread, never the network thread's).
	std::string addAccount(const std::string &name, const std::string &password);
	// One line per account: its name, " (operator)", " (banned)".
	std::vector<std::string> accountLines();
	// The length of a day, minutes (DAY_LENGTH_MIN_MINUTES...MAX), kept in
	// the world's metadata; the time of day goes on from where it is.
	void setDayLength(u32 minutes);
	// The world's time of day (0...23999) and day length in seconds.
	u16 timeOfDay();
	u32 dayLengthS();
	// The node the feet of a newcomer stand in at the world's spawn spot.
	v3s16 spawnNode();
	// A chat message from the server itself (sender id 0) to every player,
	// made valid and cut as a player's is; printed as "server: text". An
	// empty text sends nothing. Runs on the worker thread; returns once sent.
	void sayToAll(const std::string &text);
	// CPU time in seconds the password checks took so far, and the
	// logins that succeeded.
	double loginCheckCpuSeconds() { return m_login_checker.cpuSeconds(); }
	// The server's long-term public key (hex), made at setAccounts(true).
	std::string publicKeyHex();
	// CPU time in seconds used so far by the server's own threads (the
	// network thread and the block pool), not by the caller of step().
	double threadsCpuSeconds();
	// Called by the network thread when it starts and ends.
	void noteNetworkThread(bool running);

	// BY_HAND only: one datagram from sender, then every message it
	// completed, handled as the thread's Receive would.
	void receiveDatagram(const Address &sender, const u8 *data, size_t size);
	// BY_HAND only: every datagram the server sent since the last call.
	std::vector<con::Datagram> takeSent();

	// Run by the worker thread only (by the caller when BY_HAND).
	void runPostedCommands();
	void AsyncRunStep();
	// One message handled; false when nothing came within the wait.
	bool Receive();
	// Checks the peer, its handshake and the command, then calls the
	// command's handler; takes m_env_mutex.
	void ProcessData(u8 *data, u32 datasize, u16 peer_id);
	void RemoveDisconnectedPlayers();
	void SendPlayerPositions();
	// The list of players (TOCLIENT_PLAYERINFO, reliable) to every player
	// that may queue now; one over its share of the send budget is owed it
	// instead (each list is whole: only the newest need ever go).
	void SendPlayerInfos();
	// The newest list to the owed players that have room again; takes
	// m_env_mutex when there are any.
	void sendOwedPlayerInfos();
	// Answers the requests whose blocks the pool has made; takes
	// m_env_mutex.
	void sendMadeBlocks();
	// The messages of the other servers since the last pass, each to the
	// part whose kinds it has, then each part's own pass; takes
	// m_env_mutex. Network thread; nothing when there is no cluster.
	void handleClusterMessages();

private:
	// One handler per message, called by ProcessData on the worker thread
	// with m_env_mutex held, for a peer that has had its handshake (and so
	// has a player), except handleInit. Each decodes its message itself and drops
	// one that is too short.
	void handleInit(con::Peer *peer, u8 *data, u32 datasize);
	void handleGetBlock(con::Peer *peer, u8 *data, u32 datasize);
	// A request within reach and the peer's share of the send budget: the
	// block now if it is in memory, else queued for the pool.
	void answerBlockRequest(con::Peer *peer, v3s16 p);
	// A request that waits in the peer's queue for its acknowledgements
	// (dropped with a line when the queue is full).
	void waitForSendRoom(u16 peer_id, v3s16 p);
	void handleAddNode(con::Peer *peer, u8 *data, u32 datasize);
	void handleRemoveNode(con::Peer *peer, u8 *data, u32 datasize);
	void handlePlayerPos(con::Peer *peer, Player *player, u8 *data, u32 datasize);
	void handleChatMessage(con::Peer *peer, Player *player, u8 *data, u32 datasize);
	// Removes the peer and its player (if any) at once, also before the
	// handshake; the peer pointer is gone after.
	void handleLeave(con::Peer *peer, u8 *data, u32 datasize);

	// The cluster's parts, each in its own file (server_cluster_*.cpp):
	// a message of the part's kinds, and the part's work of each pass (lost
	// leases, departed members, a new epoch). Network thread, with
	// m_env_mutex held; m_cluster is set.
	void handleClusterBlocks(const ClusterMessage &m);
	void handleClusterEdits(const ClusterMessage &m);
	void handleClusterPlayers(const ClusterMessage &m);
	void stepClusterBlocks();
	// The blocks' part of setCluster (server_cluster_blocks.cpp).
	void startClusterBlocks(const std::string &conninfo);
	// A block the pool finished, for the cluster: a sector to read fresh
	// (dropped and asked again: true, nothing more to do), the answers to
	// other servers that asked for it, the edits kept for its sector.
	bool clusterBlockMade(const BlockMaker::Result &r);
	void applyKeptClusterEdits(v2s16 sector);

public:
	// An edit another server announced, for this server's copy: set in the
	// block in memory (true), or kept for a while for a block of its sector
	// being read or asked now (false: the server's own clients are told as
	// for any edit). Network thread, m_env_mutex held.
	bool applyClusterEdit(v3s16 p, MapNode n);
	// The blocks' part of the cluster (null without one): the edit log's
	// owner tells it what each block holds (blockHolds after a logged edit).
	ClusterSectors *clusterSectors() { return m_cluster_sectors.get(); }

private:
	void stepClusterEdits();
	void stepClusterPlayers();

	// The environment's map as the server map it is.
	ServerMap &serverMap();
	// The periodic save (server_save.cpp): copied under m_env_mutex by the
	// server thread, written by m_save_thread, which takes m_env_mutex only
	// to finish. Skipped while the previous one is still being written.
	void startPeriodicSave();
	// Until no save is being written.
	void waitForSave();
	// Writes job without any lock, then finishes it under m_env_mutex;
	// the failure (null when written) and its text.
	// generated: m_blocks_generated when the job was copied, so that a
	// written save measures the store with those blocks in it.
	std::exception_ptr writeAndFinishSave(MapSave &job, std::string &error, u64 generated);
	// Turns generation off while the world is at its disk budget, on again
	// below it; says so on the console once a minute of step time. The
	// network thread, without any lock of its own held.
	void holdWorldDiskBudget();
	// Sends a node edit to every player's peer, each in its own version.
	// Caller holds m_env_mutex, on the worker thread.
	void SendAddNode(v3s16 p, MapNode n);
	// A chat message to every player that has had its handshake, the
	// sender among them. Caller holds m_env_mutex, on the worker thread.
	void sendChatToAll(u16 sender, const std::string &text);
	// Whether the peer may chat now (PeerLimits); a refused one earns the
	// sender one warning per PeerLimits::CHAT_RATE_S. Caller holds
	// m_env_mutex, on the worker thread.
	bool chatAllowed(u16 peer_id);
	// Removes and deletes the player of peer_id. Caller holds m_env_mutex.
	void deletePlayer(u16 peer_id);
	// A chat line that starts with '/' (server_commands.cpp): run for the
	// sender if it may, answered to it alone, never relayed. Caller holds
	// m_env_mutex, on the worker thread.
	void runChatCommand(u16 peer_id, Player *player, const std::string &line);
	// A server chat line to one peer. Worker thread.
	void sayTo(u16 peer_id, const std::string &text);
	// Whether the player may use the operators' commands (accounts only).
	// Caller holds m_env_mutex.
	bool isOperator(const std::string &name);
	// The login (server_login.cpp). beginLogin: after an init of a peer
	// without a player; sends init and challenge (again for a repeated
	// init). handleLogin: TOSERVER_LOGIN, opened and queued for the check.
	// finishLogins: each pass, the checks' results (a player, or the peer
	// sent away) and the logins waited for too long. Worker thread; callers
	// hold m_env_mutex, but finishLogins takes it itself.
	void beginLogin(con::Peer *peer, const ToServerInit &init, const ToClientInit &reply,
			bool repeated);
	void handleLogin(con::Peer *peer, u8 *data, u32 datasize);
	void finishLogins();
	struct PendingLogin;
	void admitLogin(u16 peer_id, PendingLogin &login, const std::string &new_verifier);
	// A name no join may register: one of the operators'.
	bool isOperatorName(const std::string &name);
	// Under m_env_mutex (banLocked on the worker thread): the bodies of
	// ban, unban and setOperator.
	std::string banLocked(const std::string &target, const std::string &reason);
	std::string unbanLocked(const std::string &target);
	std::string setOperatorLocked(const std::string &name, bool op);
	// The ids of the players whose names fold to the same as name.
	// Caller holds m_env_mutex.
	std::vector<u16> playersNamed(const std::string &name);
	// Forgets a peer on purpose: its player goes at once; a peer that
	// announced the disconnect reason is sent it and kept (its messages
	// ignored) until it acknowledges or DISCONNECT_ACK_WAIT_S pass, any
	// other is forgotten at once. Caller holds m_env_mutex, on the worker
	// thread.
	void disconnectPeer(u16 peer_id, const std::string &reason);
	// Forgets the departing peers that acknowledged or waited long enough.
	// Worker thread.
	void forgetDeparted(double now_s);
	// At a stop: every player is told SHUTDOWN_REASON, and the thread that
	// stops waits at most DISCONNECT_ACK_WAIT_S of wall time for the
	// acknowledgements (the network thread no longer runs), sleeping
	// between its looks holding nothing.
	void sayGoodbyeToAll();
	// A message to every player's peer that has had its handshake.
	// Caller holds m_env_mutex, on the worker thread.
	void sendToPlayers(u16 channel, SharedBuffer<u8> data, bool reliable);
	// Stops the worker thread, if it runs, and takes its connection back.
	void stopNetworkThread();
	// The list getPlayerInfo reads, made again when something changed
	// since. Caller holds m_env_mutex, on the worker thread; takes the
	// list's lock.
	void publishPlayerList();
	// After a message of peer_id: its own entry again (its position and
	// round trip), or the whole list when more changed (m_snapshot_stale).
	// A whole list per message cost every message a walk of all players.
	// Caller holds m_env_mutex, on the worker thread; takes the list's lock.
	void publishPlayerEntry(u16 peer_id);
	// The entry of one player as the list shows it. Caller holds
	// m_env_mutex, on the worker thread.
	PlayerInfo playerInfoOf(Player *player);
	// Whether the peer's player may edit node p now (reach and rate); prints
	// why not. Caller holds m_env_mutex, on the worker thread.
	bool editAllowed(con::Peer *peer, v3s16 p, const char *what);
	// Starts making block p for the peer (the pool loads or generates it),
	// or adds the peer to those waiting for it. Caller holds m_env_mutex.
	void makeBlockFor(u16 peer_id, v3s16 p);
	// Hands the queued block requests to the pool as the peers' allowances
	// refill. Caller holds m_env_mutex, on the worker thread.
	void serveQueuedRequests();
	// The world's clock and spawn spot from its metadata, or a new spot
	// searched for and kept there (server_world.cpp). Constructor only.
	void loadWorldSettings();
	// The clock into the metadata, so that every save keeps it. Caller
	// holds m_env_mutex.
	void keepClockInMetadata();
	// TOCLIENT_TIME_OF_DAY to one peer, or to every peer with a player,
	// each only when it deploys FEATURE_TIME_OF_DAY. Network thread, with
	// m_env_mutex held.
	void sendTimeOfDay(con::Peer *peer);
	void sendTimesOfDay();
	// A newcomer's place beside the others at the spawn spot, told to its
	// client when it deploys FEATURE_SPAWN_POSITION (a client without it
	// starts where it always did). Network thread, with m_env_mutex held.
	void placeNewcomer(con::Peer *peer, Player *player);
	// A name no other player has: the name, or it with " (2)", " (3)", ...,
	// cut first so that both fit the 19 characters. Caller holds m_env_mutex.
	std::string uniqueName(const char *name);

	// The players of a cluster (server_cluster_players.cpp): every client's
	// TOCLIENT_PLAYERPOS (positions) and TOCLIENT_PLAYERINFO (names: to
	// everyone, else to each client whose list names other players than its
	// last one did), this server's players and the other servers', at most
	// PLAYER_LIST_MOST, the nearest to it; names only to peers within their
	// share of the send budget (the others are owed them:
	// m_player_list_owed); with only, to those peers alone. Caller holds
	// m_env_mutex, on the network thread.
	void sendPlayerLists(bool positions, bool names, const std::set<u16> *only = NULL);
	// A player of ours joined or went: the other servers are told (their
	// lists). Caller holds m_env_mutex, on the network thread.
	void clusterPlayerJoined(Player *player);
	void clusterPlayerLeft(u16 peer_id);
	// Sends away the other servers' players whose names match (as
	// playersNamed does) with the reason, through their servers; their ids
	// and names. Caller holds m_env_mutex, on the network thread.
	std::vector<std::pair<u16, std::string>> kickClusterPlayers(const std::string &name,
			const std::string &reason);
	// Writes the metadata now (saveMetadataNow) after accounts, operators,
	// bans or the login key changed, and in a cluster hands what changed to
	// the cluster's table. Caller holds m_env_mutex.
	void saveAccounts();
	// Called by setCluster: this server's id range, the cluster's accounts
	// read (waits for the database, holding no lock). Throws
	// WorldStoreUnavailable when they cannot be read.
	void joinClusterPlayers();
	// The cluster's login key, made and written now when it has none yet
	// (of members that start at once the first write wins), into
	// m_server_key. Waits for the database holding no lock; throws
	// WorldStoreUnavailable when it cannot be written.
	void agreeClusterServerKey();
	// The names of the other servers' players, for /who. Caller holds
	// m_env_mutex.
	std::vector<std::string> clusterPlayerNames();
	// The answers of the cluster's account statements: applied to the
	// metadata, players now banned sent away; the changes of this server
	// handed to the database. Network thread, with m_env_mutex held.
	void applyClusterAccounts();
	void flushClusterAccounts();
	// Reads the values of keys (all of them when empty) from the cluster's
	// table; the answer comes to applyClusterAccounts.
	void readClusterAccountsLater(const std::vector<std::string> &keys);
	// Sends away our players that the bans now name. Caller holds
	// m_env_mutex, on the network thread.
	void enforceBans();
	// A name that another server's player has too was given here as well
	// (two joins at once): the player of the server whose name sorts later
	// takes the next free name. Caller holds m_env_mutex, network thread.
	void resolveNameClash(const std::string &server, const std::string &name);
	// The time of day of another server (the clock's keeper, or an
	// operator's change). Network thread, with m_env_mutex held.
	void adoptClusterTime(const std::string &server, const ClusterTime &t);

	// The cluster's node edits (server_cluster_edits.cpp, clusteredits.h;
	// handleClusterEdits and stepClusterEdits above). Network thread, with
	// m_env_mutex held, unless said otherwise.
	// clusterEdit: a player's checked edit; false without a cluster (the
	// caller applies it as a single server does), else applied here (a
	// sector held here), sent to its owner, or refused.
	bool clusterEdit(con::Peer *peer, const ClusterEdit &e);
	void startClusterEdits();
	// An edit of a sector held here: applied, sent to the players here,
	// queued for the log (first loaded or made by the pool when its block
	// is not in memory). peer_id: the player here who made it (0: one of
	// from's, whose player is from_peer_id there).
	void applyOwnedEdit(const ClusterEdit &e, u16 peer_id, const std::string &from,
			u16 from_peer_id);
	// An owned edit that cannot be made: the player here is refused, or
	// the server that forwarded it is told why.
	void refuseOwnedEdit(u16 peer_id, const std::string &from, u16 from_peer_id,
			ClusterEditRefusal reason, const ClusterEdit &e);
	// Another server's logged edit, to the block cached here and the
	// players here.
	void applyAnnouncedEdit(s64 seq, const ClusterEdit &e);
	// After a reread of the log: the blocks stored since the lowest seq
	// read after (their rows may be deleted) are read again from the store
	// for this server's players; sectors held here are left as they are.
	void refreshStoredBlocks(const std::vector<v3s16> &blocks);
	// The player is sent the node as it is here and, with notice (at most
	// once per EDIT_NOTICE_INTERVAL_S), told that the edit cannot be made
	// now.
	void refuseEdit(u16 peer_id, const ClusterEdit &e, bool notice = true);
	// Whether a node set at p would meet a player's box: ours, or another
	// server's at its last reported position.
	bool placedIntoAPlayer(v3s16 p);
	void sendEditToPlayers(const ClusterEdit &e);

	// Lock order: the command queue's inline lock before m_env_mutex before
	// the map's generation lock (ServerMap); m_step_dtime_mutex,
	// m_snapshot_mutex and m_cpu_mutex are leaves; the pool's own mutex is
	// taken under any of them. The cluster's locks are leaves (cluster.h).
	// Declared before the environment so that it goes after the last save:
	// its leases are given up only once what this server changed is written.
	std::unique_ptr<Cluster> m_cluster;
	// The map's keeper and the pool's source while there is a cluster;
	// after the pool and the map's last save are done with it, before the
	// cluster goes.
	std::unique_ptr<ClusterSectors> m_cluster_sectors;
	// Servers that asked for a block being made here (network thread).
	std::map<v3s16, std::vector<std::string>> m_cluster_block_waiters;
	// Edits announced while their block was not in memory, by sector, with
	// the step time they came (network thread).
	struct KeptClusterEdit
	{
		v3s16 p;
		MapNode n;
		double at;
	};
	std::map<v2s16, std::vector<KeptClusterEdit>> m_cluster_edits_kept;
	// Where the players are (server_cluster_blocks.cpp), network thread:
	// the sectors that would move to another member (checks in a row they
	// would); the moves waiting for their save.
	struct SectorMove
	{
		std::string to;
		unsigned checks = 0; // candidates: checks in a row that said so
		u64 save = 0;        // moving: the save that must be written first
	};
	std::map<v2s16, SectorMove> m_move_candidates;
	std::map<v2s16, SectorMove> m_sector_moves;
	double m_cluster_moves_checked_at = 0;
	void checkSectorMoves();
	void finishSectorMoves();
	// Saves copied, and the last one of them written (ids from 1); a move
	// waits for a save copied after it was decided.
	std::atomic<u64> m_saves_started{0};
	std::atomic<u64> m_saves_written{0};
	Environment m_env;
	JMutex m_env_mutex; // guards m_env, its map and its players
	// Loads and generates missing blocks; destroyed before the map.
	BlockMaker m_maker;
	// Who waits for each block the pool is making, in request order (a
	// peer that asked twice is answered twice). Under m_env_mutex.
	std::map<v3s16, std::vector<u16>> m_block_waiters;
	// Peers told why they go, by id: the step time (m_step_seconds) at which
	// they are forgotten unacknowledged. The worker thread's.
	std::map<u16, double> m_departing;
	u32 m_max_players = 0;  // see setMaxPlayers; read by the network thread
	bool m_accounts = false; // see setAccounts; read by the network thread
	// A login under way, by peer id (the peer that proved its address).
	struct PendingLogin
	{
		u64 token;           // matches the check's result to this login
		std::string name;    // from the init
		u8 challenge[LOGIN_CHALLENGE_SIZE];
		double deadline_s;   // step time
		bool checking = false;
		LoginChecker::Kind kind = LoginChecker::VERIFY;
		LoginSession session;
	};
	std::map<u16, PendingLogin> m_logins;  // under m_env_mutex
	u64 m_next_login_token = 1;            // under m_env_mutex
	LoginLimiter m_login_limiter;          // under m_env_mutex
	ServerKey m_server_key;                // set by setAccounts(true); read-only after
	// Destroyed before the map: its threads touch nothing else.
	LoginChecker m_login_checker;
	std::vector<std::string> m_option_operators; // folded; see setOperators
	std::string m_motd;     // see setMotd; read by the network thread
	// Each peer's allowances, queued block requests and last reported
	// position, on step time. Under m_env_mutex.
	PeerLimits m_limits;
	// The time of day, stepped with the environment, and where newcomers
	// start. Under m_env_mutex.
	DayClock m_clock;
	v3s16 m_spawn_node;
	// Step time since the last TOCLIENT_TIME_OF_DAY; network thread only.
	float m_time_send_timer = 0;
	// The other servers' players, and the ids each client's last
	// TOCLIENT_PLAYERINFO named (sorted). The network thread's, under
	// m_env_mutex (the connection asks the first whether an id is taken,
	// on the same thread).
	RemotePlayers m_remote_players;
	std::map<u16, std::vector<u16>> m_listed_ids;
	// The cluster players' own state (clusterplayers.h). Under m_env_mutex
	// but for its inbox, which has its own lock.
	ClusterPlayersState m_cplayers;
	// Step time handed to step() so far; written by the stepping thread only.
	std::atomic<double> m_step_seconds{0.0};
public:
	// Drops of hostile messages are many: printed throttled (the thread's
	// loop too).
	DiagnosticThrottle m_diagnostics;
	u32 m_features = GAME_FEATURES; // offered to clients; see setFeatures

private:
	// Owned by the worker thread while it runs (by the caller of the
	// BY_HAND calls, or by a command run without the thread, otherwise): no
	// lock, every other thread goes through m_commands.
	con::Connection m_con;
	CommandQueue m_commands;
	// The player list for other threads, in the environment's order;
	// m_snapshot_stale (the whole list is to be made again) is the owner's.
	std::mutex m_snapshot_mutex; // guards m_player_snapshot; leaf
	std::vector<PlayerInfo> m_player_snapshot;
	bool m_snapshot_stale = true;
	float m_step_dtime;
	JMutex m_step_dtime_mutex; // guards m_step_dtime
	ServerThread m_thread;

	// Periodic-task counters in step time, touched by the worker thread only.
	float m_remove_players_timer;
	float m_send_positions_timer;
	float m_send_infos_timer;
	float m_save_timer;
	float m_budget_timer;
	// A player was removed since the last list of names went out.
	std::atomic<bool> m_players_changed{false};
	// Players over their share of the send budget when the last list of
	// names went: they get the list once they have room. The worker
	// thread's, under m_env_mutex.
	std::set<u16> m_player_list_owed;
	// Some peer's block requests wait in its queue (PeerLimits): the
	// network thread serves them each pass. Written under m_env_mutex.
	std::atomic<bool> m_requests_queued{false};
	std::atomic<u64> m_world_memory_budget{1ULL << 30};
	std::atomic<u64> m_world_disk_budget{0};
	// Blocks the pool has generated so far (the network thread counts).
	std::atomic<u64> m_blocks_generated{0};
	// The store's last measure and m_blocks_generated at the copy of the
	// save it followed. Guarded by m_disk_mutex, a leaf lock (nothing is
	// taken under it; taken under any of the above).
	std::mutex m_disk_mutex;
	u64 m_disk_measured = 0;
	u64 m_disk_measured_generated = 0;
	double m_disk_warned = -1.0; // step time of the last console line; network thread
	std::string m_store_name;
	// No socket, thread or block pool: AsyncRunStep makes the queued blocks.
	const bool m_by_hand;

	// The network thread's CPU clock while it runs, and what ended runs used.
	// Guarded by m_cpu_mutex, a leaf.
	std::mutex m_cpu_mutex;
	pthread_t m_net_thread;
	bool m_net_thread_running;
	double m_net_cpu_s;
	// A leaf: never held while joining, preparing or writing; the save
	// thread takes only m_env_mutex.
	std::mutex m_save_thread_mutex; // guards m_save_thread (start, taking it to join)
	std::thread m_save_thread;
	// True while m_save_thread writes m_save_job; the job is the thread's
	// alone meanwhile, and emptied by it when written.
	std::atomic<bool> m_save_running;
	MapSave m_save_job;

	// Made at the first pass with a cluster; its statements' results
	// reach the network thread through it. Goes before the cluster and the
	// command queue its statements wake.
	std::unique_ptr<ClusterEdits> m_cluster_edits;
	std::unique_ptr<EditTracker> m_edit_tracker; // under m_env_mutex
	// An edited block is to be saved now (stepClusterEdits); the network
	// thread's.
	bool m_edit_save_wanted = false;
};

#endif
