#ifndef CLIENT_HEADER
#define CLIENT_HEADER

// The game on a player's machine: a client-side environment (the client map
// and the players), the connection to one server, and a worker thread that
// stores the blocks arriving from the server.
//
// Threads: the main thread constructs, connects, steps, edits and destroys;
// the worker thread (ClientUpdateThread) stores queued blocks as they come
// and wakes the map's update thread, which asks for missing blocks through
// fetchBlock.
//
// Locks, in this order where several are held: m_env_mutex (environment,
// map, players) before m_con_mutex (connection) before m_fetchblock_mutex
// (requests in flight). m_incoming_queue_mutex is never held with another.

#include "blockrequests.h"
#include "clientserver.h"
#include "timeofday.h"
#include "common_irrlicht.h"
#include "connection.h"
#include "environment.h"
#include "exceptions.h"
#include "jthread.h"
#include "login.h"
#include "mapnode.h"
#include "player.h"
#include "utility.h"
#include <IrrlichtDevice.h>
#include <SMaterial.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class Client;
class ClientMap;
class Map;

// The server's key is not the one remembered for it (known_servers): the
// login is not made. what() is the text to show.
class ServerKeyChangedException : public std::exception
{
public:
	explicit ServerKeyChangedException(const std::string &text) : m_text(text) {}
	const char *what() const throw() { return m_text.c_str(); }

private:
	std::string m_text;
};

// The server forgot us on purpose and said why (TOCLIENT_DISCONNECT):
// thrown by Client::step once the message has come. what() is the reason,
// valid UTF-8 without control characters.
class ServerDisconnectedException : public std::exception
{
public:
	explicit ServerDisconnectedException(const std::string &reason) : m_reason(reason) {}
	const char *what() const throw() { return m_reason.c_str(); }

private:
	std::string m_reason;
};

// A reference-counted copy of one received message. Copies share the bytes;
// the last copy to go deletes them. The default one is empty and stands for
// an empty queue. Not thread-safe: copies live under the queue lock or in
// one thread only.
class IncomingPacket
{
public:
	IncomingPacket();
	IncomingPacket(u8 *data, u32 datalen);
	IncomingPacket(const IncomingPacket &a);
	IncomingPacket &operator=(const IncomingPacket &a);
	~IncomingPacket();

	u8 *m_data;    // owned together with the other copies
	u32 m_datalen;
	s32 *m_refcount; // shared by all copies; null for an empty packet

private:
	void release();
};

// Stores the queued blocks as they are queued until stopped.
class ClientUpdateThread : public RunFlagThread
{
public:
	ClientUpdateThread(Client *client);

	void *Thread();

private:
	Client *m_client; // the owner, not owned
};

// Hides each name label of players that terrain of the map stands in front
// of, seen from eye (world units), and shows the others. The caller holds
// whatever guards the map and the players.
void updateLabelSight(Map &map, const core::list<Player *> &players, v3f eye);

class Client
{
public:
	// Starts the worker thread and the map's update thread; creates the
	// local player at (0, 220, 0). device and materials must outlive the
	// client; materials holds MATERIAL_ID_COUNT entries.
	// With Transport::BY_HAND the connection has no socket: datagrams from
	// the server come in through receiveDatagram (handled by the next
	// step) and what the client sends is taken with takeSent.
	Client(IrrlichtDevice *device, video::SMaterial *materials,
			con::Connection::Transport transport = con::Connection::Transport::SOCKET);
	// Stops both threads before anything they use goes away.
	~Client();
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;

	// Never waits on the socket; throws what Connection::Connect throws.
	void connect(Address address);
	// Connected, the server's answer to our init has fixed the
	// serialization version and, where the server needs a login, it has
	// accepted ours.
	bool connectedAndInitialized();

	// The login (feature bit 2). setLoginServer: how the server is named in
	// known_servers ("HOST:PORT") and the file's path; set before connect.
	// The password may come before the server asks or while it waits
	// (loginState() == LOGIN_NEEDS_PASSWORD); it is kept only until sent.
	void setLoginServer(const std::string &host_port, const std::string &known_servers_path);
	void setPassword(const std::string &password);
	enum LoginState
	{
		LOGIN_NONE,           // no login asked for (yet)
		LOGIN_NEEDS_PASSWORD, // the server asks, and we have none
		LOGIN_SENT,
		LOGIN_ACCEPTED,
	};
	LoginState loginState();
	// A line for the player about the login ("" for none), e.g. that the
	// server's key could not be remembered.
	std::string loginWarning();
	// The protocol features announced in the init (default GAME_FEATURES);
	// set before connect. deployedFeatures: what the server's init deployed
	// of them, 0 before it.
	void setAnnouncedFeatures(u32 mask) { m_announced_features = mask; }
	// The local player starts at feet (world units) instead of where the
	// server would put it: FEATURE_SPAWN_POSITION is no longer announced,
	// and feet is reported with the init's answer, before any block
	// request can go, so that the server judges those from there. Set
	// before connect.
	void setStartPosition(v3f feet);
	u32 deployedFeatures();
	bool hasFeature(u32 bit) { return (deployedFeatures() & bit) != 0; }

	// Main thread, once per frame: receives and handles messages, runs the
	// connection's time-outs, steps the world, sends the position and
	// repeats the init until the server answers. A lost server connection
	// leaves as con::PeerNotFoundException, one the server ended with a
	// reason as ServerDisconnectedException (then and at every later step),
	// a server whose key changed as ServerKeyChangedException.
	void step(float dtime);
	// The reason the server gave for ending our connection; "" while it
	// has given none.
	std::string disconnectReason();

	// The time of day as the server last told it and step() ran it on
	// since; whether the server told any (it deploys FEATURE_TIME_OF_DAY).
	// Main thread.
	bool knowsTimeOfDay() const { return m_knows_time; }
	u16 timeOfDay() const { return m_clock.time(); }
	u32 dayLengthS() const { return m_clock.dayLengthS(); }
	// The share of sunlight to draw: daylightAt(time of day), or full
	// daylight while the server has told no time. Main thread.
	f32 daylight() const;

	// Asks the server for block p unless a request for it is outstanding
	// (asked for, not arrived, not given up after BlockRequests::EXPIRY_S of
	// step time) or the request window is full.
	// Not connected and initialized: ClientNotReadyException.
	enum FetchResult { FETCH_SENT, FETCH_OUTSTANDING, FETCH_WINDOW_FULL };
	FetchResult fetchBlock(v3s16 p);
	// Requests outstanding now, and how many may be.
	u32 outstandingRequests();
	u32 requestWindow();
	// Block traffic in flight (or no server peer at all).
	bool isFetchingBlocks();
	// Step time since the server was last heard from; 0 without a server
	// peer.
	f32 serverSilenceSeconds();

	// Ask the server to dig or place; the map changes only when the
	// server's broadcast comes back. Refused (logged) when not connected
	// or where the map holds no node; a place also where the node would
	// meet a player (nodeMeetsPlayer), ours or another's.
	void removeNode(v3s16 p);
	void addNode(v3s16 p, MapNode n);

	// Sends a chat message (1...CHAT_MESSAGE_MAX bytes of UTF-8); the
	// server relays it back to every player, this one too. Dropped (logged)
	// when not connected or out of those bounds.
	void sendChatMessage(const std::string &text);
	struct ChatMessage
	{
		u16 sender; // peer id; 0 for the server itself
		std::string text; // valid UTF-8 without control characters
	};
	// The chat messages received since the last call, oldest first (at
	// most CHAT_PENDING_MAX: older ones are dropped).
	std::vector<ChatMessage> takeChatMessages();
	// The name the server's last player list gives peer_id; for our own
	// id before that list, our own name; "" when not known.
	std::string playerName(u16 peer_id);
	// Our peer id, and those of the remote players; ours first.
	std::vector<u16> connectedPlayerIds();

	// Quitting in order: the server is told that the player leaves (when
	// connected: false when not, and nothing is to be waited for), so that
	// the player goes from the others' screens at once. pollLeave takes
	// what arrived and runs the connection's timers by dtime; true once the
	// server has acknowledged it (or is gone). leave does both, waiting at
	// most max_wait_s of wall time; false when no acknowledgement came by
	// then.
	bool sendLeave();
	bool pollLeave(float dtime);
	bool leave(float max_wait_s = LEAVE_WAIT_S);
	static constexpr float LEAVE_WAIT_S = 1.0f;

	// The camera pose for the map's update thread and renderer.
	void updateCamera(v3f pos, v3f dir);

	// Hides each remote player's name label that terrain of the map stands
	// in front of, seen from eye (world units); shows the others.
	void updateLabelSight(v3f eye);

	// The map's node; InvalidPositionException where it has none.
	MapNode getNode(v3s16 p);

	Player *getLocalPlayer();
	// A copy of the list; the players stay owned by the environment.
	core::list<Player *> getPlayers();

	// The client map, owned by the environment; valid for the client's life.
	ClientMap &getMap();
	// For the map's update thread, which works on the map beside the
	// worker and main threads.
	JMutex &getEnvMutex() { return m_env_mutex; }

	// Worker thread: stores every queued block message into the map.
	bool AsyncProcessData();
	// For whoever waits for the world to fill in (under the environment
	// mutex): the blocks stored, and whether every block of area is stored,
	// lit and meshed.
	u32 storedBlockCount();
	bool areaReady(const core::aabbox3d<s16> &area);

	// BY_HAND only: one datagram as it arrived from sender.
	void receiveDatagram(const Address &sender, const u8 *data, size_t size);
	// BY_HAND only: every datagram the client sent since the last call.
	std::vector<con::Datagram> takeSent();

private:
	void ReceiveAll();
	void Receive();
	// Checks the sender, the command and the handshake, then calls the
	// command's handler; block data is queued for the worker thread.
	void ProcessData(u8 *data, u32 datasize, u16 sender_peer_id);
	// One handler per message; each decodes its message and drops one that
	// is too short. handleInit: caller holds m_con_mutex. The others take
	// the locks they need. handleBlockData runs on the worker thread.
	void handleInit(con::Peer *peer, u8 *data, u32 datasize);
	void handleRemoveNode(u8 *data, u32 datasize);
	void handleAddNode(u8 ser_version, u8 *data, u32 datasize);
	void handlePlayerPos(u8 *data, u32 datasize);
	void handlePlayerInfo(u8 *data, u32 datasize);
	// Every remote player whose id the server's full list lacks has left.
	// Caller holds m_env_mutex.
	template <class Records> void removeAbsentPlayers(const Records &records);
	// compressed: FEATURE_COMPRESSED_BLOCKS is deployed. A damaged block is
	// dropped and its request given up, so that it is asked again.
	void handleBlockData(u8 version, bool compressed, u8 *data, u32 datasize);
	void handleChatMessage(u8 *data, u32 datasize);
	void handleDisconnect(u8 *data, u32 datasize);
	void handleLoginChallenge(u8 *data, u32 datasize);
	void handleLoginAccepted(u8 *data, u32 datasize);
	// Seals and sends the login of our_name once challenge and password
	// are both here. Caller holds m_login_mutex.
	void sendLoginIfReady(const std::string &our_name);
	// The init was answered (the version is fixed); the login may still
	// be under way.
	bool initAnswered();
	void handleTimeOfDay(u8 *data, u32 datasize);
	void handleMovePlayer(u8 *data, u32 datasize);
	// Our connection's peer id; false (logged for command_name) while the
	// server has not given one.
	bool ourPeerId(const char *command_name, u16 &our_peer_id);
	void Send(u16 channelnum, SharedBuffer<u8> data, bool reliable);
	// The oldest queued message, or an empty one.
	IncomingPacket getPacket();
	void sendPlayerPos();
	// The deployed serialization version; server peer gone:
	// con::PeerNotFoundException. Caller holds m_con_mutex.
	u8 deployedVersion();
	u32 m_announced_features = GAME_FEATURES; // see setAnnouncedFeatures
	// setStartPosition: reported when the init is answered.
	bool m_start_given = false;
	v3f m_start;
	// The server's clock, run on by step(); main thread only.
	DayClock m_clock;
	bool m_knows_time = false;
	// Finds the remote player with that peer id, or creates and adds it.
	// Whether an arriving block may be stored: asked for, held already, or
	// near the player. Caller holds m_env_mutex.
	bool mayStoreBlock(v3s16 p);
	// Null for the local player's id. Caller holds m_env_mutex.
	Player *getOrCreateRemotePlayer(u16 peer_id);
	// A node edit from the server, applied where its block is loaded, and
	// held for an answer still on its way (see m_edits_over_answers).
	// Caller holds m_env_mutex.
	void applyServerEdit(v3s16 p, bool removed, MapNode n);
	// The held edits of block p over its just stored answer, in order; they
	// are forgotten once no request for it is outstanding. Caller holds
	// m_env_mutex.
	void reapplyHeldEdits(v3s16 blockpos);

	ClientUpdateThread m_thread;

	Environment m_env;
	JMutex m_env_mutex; // guards m_env, its map and its players

	con::Connection m_con;
	JMutex m_con_mutex; // guards m_con and the Peer pointers taken from it

	// Block requests in flight and their window.
	BlockRequests m_requests;
	// A hostile server's messages are many: their warnings are throttled.
	DiagnosticThrottle m_diagnostics;
	JMutex m_fetchblock_mutex; // guards m_requests

	core::list<IncomingPacket> m_incoming_queue; // oldest first
	JMutex m_incoming_queue_mutex; // guards m_incoming_queue

	// Node edits that came while their block was asked for. Blocks and edits
	// travel on different channels, so an answer made before an edit can
	// arrive after it and would undo it; every such edit is applied again
	// over each answer until no request for the block is outstanding (edits
	// set whole nodes, in order, so applying one twice changes nothing).
	// Under m_env_mutex; at most EDITS_HELD_MAX in all.
	struct HeldEdit
	{
		v3s16 p;
		bool removed;
		MapNode n;
	};
	std::map<v3s16, std::vector<HeldEdit>> m_edits_over_answers;
	size_t m_edits_held = 0;

	// Names of the server's last player list, by peer id. Under m_env_mutex.
	std::map<u16, std::string> m_player_names;
	// Received chat, oldest first; m_chat_mutex is taken alone.
	std::vector<ChatMessage> m_chat_pending;
	// The server's reason for ending our connection ("" while none came),
	// also under m_chat_mutex.
	std::string m_disconnect_reason;
	std::mutex m_chat_mutex;

	// The login's state. m_login_mutex comes before m_con_mutex (sending
	// the login takes that under it); nothing else is taken under it.
	std::mutex m_login_mutex;
	LoginState m_login_state = LOGIN_NONE;
	bool m_have_challenge = false;
	ToClientLoginChallenge m_challenge;
	std::string m_password; // wiped once sent
	LoginSession m_session;
	std::string m_login_server;       // HOST:PORT
	std::string m_known_servers_path; // "" remembers nothing
	std::string m_login_warning;
	std::string m_key_changed;        // the text, once the key differed

	IrrlichtDevice *m_device; // not owned

	// Step timers, seconds (main thread only).
	float m_avg_rtt_timer;
	float m_playerpos_send_timer;
	float m_init_resend_timer;
};

#endif
