#ifndef CLUSTER_HEADER
#define CLUSTER_HEADER

// One server's membership of the cluster of a PostgreSQL database: the
// servers that run one world together. The database is all they share: the
// members' table with their heartbeats, the sectors' leases (an owner may
// change a sector only while its lease runs, on the database's clock, with a
// margin), and the messages between servers (LISTEN/NOTIFY, with bodies too
// large for one notification in cluster_payloads).
//
// Threads: the cluster thread owns the membership connection (heartbeats,
// leases, the listening session and the notifications sent); the database
// thread owns a second connection and runs runOnDatabase's work. Neither
// ever runs on the server's network thread, which only reads the state
// below under m_mutex (a leaf) and posts.

#include "common_irrlicht.h"
#include "debug.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct pg_conn;

// A member is alive while its heartbeat is younger than this, seconds.
static const double CLUSTER_MEMBER_TIMEOUT_S = 3.0;
// Heartbeats and lease renewals, every this many seconds.
static const double CLUSTER_HEARTBEAT_S = 0.5;
// A lease runs this long after its last renewal by the database's clock;
// locally it counts as valid until the renewal's send time plus LEASE minus
// MARGIN, seconds.
static const double CLUSTER_LEASE_S = 3.0;
static const double CLUSTER_LEASE_MARGIN_S = 1.0;
// Slots 0...CLUSTER_SLOTS-1, one per live member (peer id ranges).
static const unsigned CLUSTER_SLOTS = 30;
static const unsigned CLUSTER_ID_BASE = 2;
static const unsigned CLUSTER_IDS_PER_SLOT = 2048;
// The longest name of a member, bytes.
static const size_t CLUSTER_NAME_MAX = 100;

struct ClusterMessage
{
	std::string from; // the sending server's name
	u8 kind;          // ClusterKind
	std::string body; // binary
};

// Each part of the server has its range of kinds.
enum ClusterKind : u8 {
	// 1-15 core
	CLUSTER_CORE_FIRST = 1,
	CLUSTER_CORE_LAST = 15,
	// 16-31 blocks
	CLUSTER_BLOCKS_FIRST = 16,
	CLUSTER_BLOCK_REQUEST = 16,
	CLUSTER_BLOCK_REPLY = 17,
	CLUSTER_SECTOR_MOVED = 18,
	CLUSTER_BLOCKS_LAST = 31,
	// 32-47 edits
	CLUSTER_EDITS_FIRST = 32,
	CLUSTER_EDIT_REQUEST = 32,
	CLUSTER_EDIT_DONE = 33,
	CLUSTER_EDIT_REFUSED = 34,
	CLUSTER_EDITS_LAST = 47,
	// 48-63 players
	CLUSTER_PLAYERS_FIRST = 48,
	CLUSTER_PLAYER_JOIN = 48,
	CLUSTER_PLAYER_LEAVE = 49,
	CLUSTER_POSITIONS = 50,
	CLUSTER_CHAT = 51,
	CLUSTER_KICK = 52,
	CLUSTER_PLAYERS_LAST = 63,
};

class Cluster
{
public:
	struct Options
	{
		std::string conninfo; // libpq connection string of the world's database
		std::string name;     // this server's name in the cluster (unique)
		// Where its clients reach it; "" for the address of the interface
		// this host reaches the database by (127.0.0.1 over a local socket).
		std::string address;
		u16 port = 0;
	};
	// Connects, creates the cluster's tables, joins (takes a slot) and
	// starts the threads. Throws WorldStoreUnavailable with a clear message
	// when the database cannot be reached at start or every slot is used by
	// a live member.
	explicit Cluster(const Options &o);
	// Leaves: deletes its row, releases its leases, stops the threads (what
	// was posted or handed to runOnDatabase before is done first while the
	// database answers).
	~Cluster();
	Cluster(const Cluster &) = delete;
	Cluster &operator=(const Cluster &) = delete;

	const std::string &name() const { return m_name; }
	// The database's connection string, for parts that keep connections
	// of their own (the blocks' reads from the pool's threads).
	const std::string &conninfo() const { return m_conninfo; }
	// A connection as the cluster's own are made: a 2 s connect time-out,
	// and over TCP ended within seconds when the network to the database is
	// cut (tcp_user_timeout, keepalives), so no blocking statement hangs
	// for the kernel's minutes of retransmissions. NULL and why when the
	// database did not answer. The caller PQfinish-es it.
	static pg_conn *openConnection(const std::string &conninfo, std::string &why);
	u32 slot() const { return m_slot.load(); }
	// Called on the cluster thread when messages arrived or the connection
	// was made again (the server ends its network thread's wait with it);
	// fn must not wait. Once setWake returns, the former fn is not running
	// and is never called again (setWake(nullptr) before what it wakes goes).
	void setWake(std::function<void()> fn);

	// Never waits: queued for the cluster thread, which sends in batches
	// (several messages per notification when they fit; large bodies
	// through cluster_payloads). to: a member's name, or "" for every other
	// live member. Per sender, delivered in the order posted, at most once
	// (a reconnection may lose some: see epoch()).
	void post(u8 kind, const std::string &to, std::string body);
	// Everything received since the last call, in order.
	void takeReceived(std::vector<ClusterMessage> &out);
	// Increases each time the listening connection was (re)made: messages
	// may have been lost before it (1 after the start).
	u64 epoch() const { return m_epoch.load(); }
	// Whether the database answered within the last member timeout.
	bool databaseReachable() const;

	struct Member
	{
		std::string name, address;
		u16 port;
		u32 slot, players, sectors;
		bool self;
	};
	// The live members as last read (this one included), by name.
	std::vector<Member> members() const;
	// Members seen leaving or dying since the last call (their rows gone
	// or their heartbeats old; a member started again counts as departed
	// once too).
	std::vector<std::string> takeDeparted();
	// Players of this server, for the members' table.
	void setLocalCounts(u32 players);

	// Blocking, for worker threads (never the network thread): the owner
	// of sector p now: this server's name when it holds or has just taken
	// it, another live member's name, or "" when the database cannot be
	// reached.
	std::string ensureOwner(v2s16 p);
	// Non-blocking: whether this server holds p with its local validity
	// not over, so it may change p now.
	bool holds(v2s16 p) const;
	// Non-blocking: the owner as last known ("" unknown).
	std::string knownOwner(v2s16 p) const;
	// Gives p up (after its changes are saved) or to another member; this
	// server stops holding p at once (handOver reports it in takeLost).
	void release(v2s16 p);
	void handOver(v2s16 p, const std::string &to);
	std::vector<v2s16> heldSectors() const;
	// Sectors this server stopped holding since the last call without
	// releasing them (a renewal not in time, another took it, handed over).
	std::vector<v2s16> takeLost();

	// Runs fn on the database thread with its own live connection (opened
	// again when broken; fn waits for the database meanwhile), in the
	// order given; never on the caller's thread.
	void runOnDatabase(std::function<void(pg_conn *)> fn);

	// The largest notification payload sent, bytes (the database's limit
	// is under 8000).
	static const size_t NOTIFY_PAYLOAD_MAX = 7800;

private:
	typedef std::chrono::steady_clock Clock;
	struct Outgoing
	{
		u8 kind;
		std::string to;
		std::string body;
	};
	// A request of the cluster thread's (a take for ensureOwner, a release,
	// a hand-over), in the order made.
	struct SectorJob
	{
		enum What { TAKE, RELEASE, HAND_OVER } what;
		v2s16 p;
		std::string to;
		u64 id; // TAKE: answered in m_take_answers under this id
	};
	struct Lease
	{
		Clock::time_point valid_until;
	};

	void clusterThread();
	void databaseThread();
	// Connects the membership connection (LISTEN again, epoch up) when it
	// is not connected; false when the database did not answer.
	bool ensureLink();
	void dropLink();
	// One pass's work on the membership connection; each false when the
	// connection broke.
	bool heartbeat();
	bool sendOutgoing();
	bool runSectorJobs();
	// Whether the heartbeat is due (the pass's other work stops, and the
	// next pass comes at once); never while leaving.
	bool heartbeatDue();
	bool readNotifications();
	// first: a new run (replaces a former run's row, gives up its
	// leases); else joining again after a broken connection (same start
	// time, leases kept). Throws WorldStoreUnavailable.
	void joinNow(bool first);
	// Decodes one notification's frame into m_received (fetching bodies
	// from cluster_payloads); false when the connection broke.
	bool decodeFrame(const std::string &payload, int sender_pid);
	// Stops holding the sectors whose local validity ended.
	void expireLeases(Clock::time_point now);
	void wakeServer();
	void wakeThread();

	const std::string m_conninfo;
	const std::string m_name;
	std::string m_address; // set in the constructor
	const u16 m_port;
	std::atomic<u32> m_slot{0}; // written by the cluster thread at a join
	std::string m_started; // the row's start time (text), set at join

	// Owned by the cluster thread after the constructor.
	pg_conn *m_link = nullptr;
	u64 m_frame_seq = 0;
	// Frames made but not known to be sent, in order, and the last frame
	// number taken from each sender.
	struct UnsentFrame
	{
		std::string bytes;
		// The bodies in cluster_payloads: where the row id stands in bytes.
		std::vector<std::pair<size_t, std::string>> bodies;
		u64 epoch; // of the connection its rows were written on
	};
	std::deque<UnsentFrame> m_unsent_frames;
	std::map<std::string, u64> m_last_frame;
	Clock::time_point m_next_heartbeat;
	bool m_more_work = false; // this pass left work for the next
	bool m_finishing = false; // leaving: everything goes out
	// Lines about a database that is away come often: rationed (its own lock).
	DiagnosticThrottle m_diagnostics;
	Clock::time_point m_next_cleanup;
	// The members of the last reading, by name: their start time, to tell
	// a restarted member from one that went on.
	std::map<std::string, std::string> m_live_started;

	// Guarded by m_mutex, a leaf: taken alone, by any thread, never held
	// across a statement or a wait.
	mutable std::mutex m_mutex;
	std::deque<Outgoing> m_outgoing;
	std::vector<ClusterMessage> m_received;
	std::vector<Member> m_members;
	std::vector<std::string> m_departed;
	std::map<v2s16, Lease> m_held;
	// Released or handed over but the statement not run yet: a renewal
	// that returns one of them does not make it held again.
	std::map<v2s16, int> m_leaving;
	std::map<v2s16, std::string> m_known;
	std::vector<v2s16> m_lost;
	std::deque<SectorJob> m_sector_jobs;
	std::map<u64, std::string> m_take_answers;
	std::set<u64> m_abandoned_takes; // waited for too long
	// The answer of take id (m_mutex held).
	void answerTake(u64 id, const std::string &owner);
	u64 m_next_take = 1;
	u32 m_players = 0;
	Clock::time_point m_last_answer;
	// No member counts as departed before this (after a reconnection).
	Clock::time_point m_departure_grace;
	bool m_stopping = false;
	// Signalled when take answers arrive (ensureOwner waits on it, m_mutex
	// released meanwhile).
	std::condition_variable m_answered;

	// Guards m_wake, held while it runs: a leaf but for what fn takes
	// (the server's command queue's leaf lock).
	std::mutex m_wake_mutex;
	std::function<void()> m_wake;

	// The database thread's queue, guarded by m_db_mutex (a leaf).
	std::mutex m_db_mutex;
	std::condition_variable m_db_cv;
	std::deque<std::function<void(pg_conn *)>> m_db_jobs;
	bool m_db_stopping = false;

	std::atomic<u64> m_epoch{0};
	int m_wake_fd = -1; // eventfd: the cluster thread's wait ends at once
	std::thread m_thread;
	std::thread m_db_thread;
};

#endif
