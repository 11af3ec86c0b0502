#ifndef CLUSTEREDITS_HEADER
#define CLUSTEREDITS_HEADER

// Node edits in a cluster of servers on one PostgreSQL database.
//
// Only a sector's owner changes it. An edit of a sector held here is applied,
// appended to the edit log (table cluster_edits) on the cluster's database
// connection, and announced to every other server with its log number (seq)
// once the insert has committed; an edit of a sector held elsewhere goes to
// its owner, which applies it the same way. Every server applies announced
// edits to the blocks it caches and sends them to its clients. The log is
// also what a server reads again after its listening connection was made
// anew (messages may have been lost) and what block readers replay onto a
// stored block whose seq (cluster_block_seq) is behind.
//
// EditLog: the statements, on a connection handed in (the cluster's database
// thread's, runOnDatabase).
// ClusterEdits: what the network thread and that thread share (a
// queue of inserts, their results, rows read again) under one leaf lock,
// and a thread of its own that asks who owns a sector nobody knows yet.
// The network thread's side (deciding, applying, sending) is in
// server_cluster_edits.cpp.

#include "common_irrlicht.h"
#include "mapnode.h"
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct pg_conn;
class Cluster;

// One node edit: a node set (TOCLIENT_ADDNODE) or removed (TOCLIENT_REMOVENODE).
struct ClusterEdit
{
	v3s16 p;
	bool removed = false;
	MapNode n; // the node set; air when removed

	// The log's node column: the node as TOCLIENT_ADDNODE carries it in
	// SER_FMT_VER_HIGHEST, empty for a removal.
	std::string nodeRecord() const;
	// False for a record of another length.
	bool setFromRecord(const std::string &record);
	v3s16 blockPos() const;
	v2s16 sectorPos() const;
};

// Server-to-server message bodies (kinds CLUSTER_EDIT_*), big-endian.
// Edit: v3s16 p, u8 kind (0 removed, 1 set), node in SER_FMT_VER_HIGHEST
// (MapNode::serializedLength bytes, zero for a removal): 7 or 9 bytes.
// REQUEST: u16 the player's peer id at the sender, edit.
// DONE: u64 seq, edit.
// REFUSED: u16 the player's peer id at the requester, u8 reason, edit.
enum ClusterEditRefusal : u8
{
	EDIT_REFUSED_NOT_HELD = 0, // the receiver does not hold the sector (now)
	EDIT_REFUSED_RULES = 1,    // the owner's own checks (a player stands there)
};
std::string encodeEditRequest(u16 peer_id, const ClusterEdit &e);
bool decodeEditRequest(const std::string &body, u16 &peer_id, ClusterEdit &e);
std::string encodeEditDone(s64 seq, const ClusterEdit &e);
bool decodeEditDone(const std::string &body, s64 &seq, ClusterEdit &e);
std::string encodeEditRefused(u16 peer_id, ClusterEditRefusal reason, const ClusterEdit &e);
bool decodeEditRefused(const std::string &body, u16 &peer_id, ClusterEditRefusal &reason,
		ClusterEdit &e);

// The edit log's statements (its table, cluster_edits, is made with the
// blocks' tables, clusterblocks.h). Each throws WorldStoreError when the
// statement fails (the connection broke, the database went away).
namespace EditLog
{
// An edit as the log holds it.
struct Row
{
	s64 seq;
	ClusterEdit edit;
	std::string owner; // the server that applied it
};
// Appends the edit for owner only while owner holds the edit's sector by
// the database's clock (its row in cluster_sectors not expired): its seq,
// or 0 when owner does not hold it (nothing is logged then).
s64 append(pg_conn *conn, const std::string &owner, const ClusterEdit &e);
// The log's last seq (0 when empty).
s64 lastSeq(pg_conn *conn);
// The rows after seq, in seq order, at most limit; also how many rows the
// read gave (rows no build of ours wrote are left out of rows).
std::vector<Row> readAfter(pg_conn *conn, s64 seq, size_t limit, size_t &read);
// The blocks whose stored seq is above seq: their rows up to it may be gone
// from the log (the owner deletes them once the block holds them), so a
// server that read nothing after seq reads these blocks again.
std::vector<v3s16> storedAfter(pg_conn *conn, s64 seq);
} // namespace EditLog

// What the network thread keeps of the cluster's edits (under the server's
// m_env_mutex, like the map they change).
struct EditTracker
{
	// Whether an announced edit is newer than what this server applied at
	// its node (an announcement, or a reread of the log after it).
	bool fresh(s64 seq, v3s16 p) const;
	// Records an applied announced edit; forgets node entries older than
	// NODE_SEQ_KEEP_S of step time (an announcement is late by far less).
	void applied(s64 seq, v3s16 p, double now_s);
	static constexpr double NODE_SEQ_KEEP_S = 60.0;

	// The highest seq seen from each server (its announcements, in order,
	// or a reread): after a reconnection the log is read from the lowest.
	std::map<std::string, s64> last_seen;
	s64 start_seq = -1; // the log's last seq when this server joined

	// An edit of a player here waiting for another server: for the
	// owner's answer (forwarded) or for this server to learn the owner.
	struct Waiting
	{
		u16 peer_id;
		ClusterEdit edit;
		std::string owner; // "" while looked up
		double deadline_s; // step time: refused when nothing came by then
		int tries;         // owners asked so far
		u64 lookup = 0;    // while looked up: the lookup's id
	};
	std::vector<Waiting> waiting;
	// An edit of a sector held here whose block was not in memory: the
	// block pool loads or makes it (never the network thread), then it is
	// applied.
	struct AwaitingBlock
	{
		ClusterEdit edit;
		u16 peer_id;          // the player here, or 0
		std::string from;     // else the server that forwarded it
		u16 from_peer_id;
		double deadline_s;    // step time: refused when the block is not there by then
	};
	std::vector<AwaitingBlock> awaiting_block;
	// Step time of each player's last refusal notice.
	std::map<u16, double> notice_at;
	double save_due_s = -1.0; // step time: a save of a logged edit is to start by then
	u64 epoch = 0;            // Cluster::epoch() as last handled
	bool rereading = false;
	double reread_failed_s = -1.0;

private:
	std::map<v3s16, std::pair<s64, double>> m_node_seq; // seq and step time applied
	std::deque<std::pair<double, v3s16>> m_node_order;
};

class ClusterEdits
{
public:
	// An edit this server applied to a sector it holds, waiting for its
	// log insert.
	struct Owned
	{
		ClusterEdit edit;
		MapNode before;      // put back if the log refuses it
		u16 peer_id = 0;     // the player who made it here, 0 for another server's
		std::string from;    // the server that forwarded it ("" here)
		u16 from_peer_id = 0;
		s64 seq = 0;         // set by the insert; 0 refused (the sector is not held)
	};
	// cluster: not owned, outlives this. wake: called (on another thread)
	// when results wait, so that the network thread's wait ends.
	ClusterEdits(Cluster &cluster, std::function<void()> wake);
	// Stops the owner lookups. Statements already posted run (or not) as
	// the cluster runs them; their results are dropped.
	~ClusterEdits();

	// Network thread. Queues an applied edit for the log (runs on the
	// cluster thread in the order queued).
	void log(Owned edit);
	// The inserts done since the last call, in order; a failed statement
	// (the database away) leaves its edit and the ones after it queued,
	// tried again by retry().
	void takeLogged(std::vector<Owned> &out);
	// Posts the queued inserts again when a statement failed and at least
	// RETRY_S of step time passed; network thread.
	void retry(double now_s);
	// Whether inserts are queued or running.
	bool logging();

	// Reads the log's rows after seq on the cluster thread, and with
	// with_blocks then the blocks stored after it (EditLog::storedAfter);
	// takeReread gives them (done true once they came, also when the read
	// failed: failed true).
	void reread(s64 after, bool with_blocks);
	// full: the read gave REREAD_ROWS_MAX rows (more may follow).
	bool takeReread(std::vector<EditLog::Row> &rows, std::vector<v3s16> &stored, bool &failed,
			bool &full);
	// Reads the log's last seq (what a server starting now has seen).
	void readStart();
	// -1 until known.
	s64 startSeq();

	// The owners of sectors nobody here knew: asked on this class's own
	// thread (Cluster::ensureOwner blocks), in order; the lookup's id.
	// takeOwners gives each answer: its id, sector and owner ("" when the
	// database could not be reached).
	struct OwnerAnswer
	{
		u64 id;
		v2s16 sector;
		std::string owner;
	};
	u64 lookUpOwner(v2s16 sector);
	void takeOwners(std::vector<OwnerAnswer> &out);

	// A failed insert is tried again after this much step time, seconds.
	static constexpr double RETRY_S = 0.25;
	// Rows one reread gives at most; the caller reads on after the last.
	static const size_t REREAD_ROWS_MAX = 100000;

private:
	// What the statements posted to the cluster thread share with the
	// network thread; held by each posted statement too, so that one run
	// after this object went finds it.
	struct Shared
	{
		// Calls wake unless this object went (a statement may run while
		// the cluster ends, after the server's command queue is gone).
		void wakeServer();
		// Guards wake, held while it runs: a leaf but for what wake takes
		// (the server's command queue's leaf lock).
		std::mutex wake_mutex;
		std::function<void()> wake;
		std::string name; // the cluster's, as the log's owner column

		// A leaf: guards everything below; nothing is taken under it,
		// never held while a statement runs or a wait.
		std::mutex mutex;
		std::deque<Owned> to_log;  // queued inserts, in order
		bool flush_posted = false; // a flush is queued on the cluster thread
		bool failed = false;       // the last flush stopped at a failure
		double failed_at_s = -1.0; // step time retry() first saw it
		std::vector<Owned> logged; // done, for takeLogged
		std::vector<EditLog::Row> reread_rows;
		std::vector<v3s16> reread_stored;
		bool reread_done = false;
		bool reread_failed = false;
		bool reread_full = false;
		s64 start_seq = -1;

		void flush(pg_conn *conn);
	};
	void postFlush();
	void lookupLoop();

	Cluster &m_cluster;
	std::shared_ptr<Shared> m_shared;

	// The owner lookups: a thread of their own, since ensureOwner waits for
	// the database. Guarded by m_lookup_mutex (a leaf, taken alone).
	std::mutex m_lookup_mutex;
	std::condition_variable m_lookup_cv;
	std::deque<OwnerAnswer> m_lookups; // owner not yet known
	std::vector<OwnerAnswer> m_owners;
	u64 m_next_lookup = 1;
	bool m_stop = false;
	std::thread m_lookup_thread; // started at the first lookup
};

#endif
