#ifndef CLUSTERBLOCKS_HEADER
#define CLUSTERBLOCKS_HEADER

// What the servers of a cluster keep of blocks in its PostgreSQL database,
// beside the world's tables (pgstore.h):
//   cluster_block_seq(x, y, z, seq)  a stored block holds every logged edit
//                                    of it with seq <= its seq; written by the
//                                    sector's owner after the block's save,
//                                    which deletes the block's log rows up
//                                    to it in the same transaction
//   cluster_edits(seq, bx, by, bz, x, y, z, node, owner, at)
//                                    the edit log: node is the node's record
//                                    (MapNode::serialize, version 1: 2 bytes;
//                                    1 byte: version 0), empty for a removal
// A reader of a stored block replays the logged edits after its seq, so a
// block read from the store is as current as the log, whoever wrote it and
// whether or not its owner lived to save it.
//
// Threads: every call blocks on the database and is made off the network
// thread (the block pool, the save thread, start-up). Each call takes a
// connection of its own from the store's idle ones (or opens one) and gives
// it back; m_mutex guards only that list, a leaf never held while the
// database is waited for. One the database ended while idle (a restart)
// fails its first use: the reads and seq writes then go once more on a new
// one.

#include "common_irrlicht.h"
#include "servermap.h"
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct pg_conn;

class ClusterBlockStore
{
public:
	// Creates the tables above if they are not there (one session at a
	// time, under a transaction's advisory lock). Throws
	// WorldStoreUnavailable when the database cannot be reached.
	explicit ClusterBlockStore(const std::string &conninfo);
	~ClusterBlockStore();
	ClusterBlockStore(const ClusterBlockStore &) = delete;
	ClusterBlockStore &operator=(const ClusterBlockStore &) = delete;

	// Sector p's stored seqs and the logged edits after them (SectorReplay),
	// read in one snapshot. Throws WorldStoreError.
	void readReplay(v2s16 p, SectorReplay &out);
	// Each block's seq raised to the one given (never lowered: a slower
	// save of an older copy does not take it back), and the block's rows of
	// the log up to its stored seq deleted in the same transaction (a
	// server that misses them rereads the block: EditLog::storedAfter).
	// Throws WorldStoreError.
	void writeSeqs(const std::vector<std::pair<v3s16, u64>> &seqs);
	// Appends one edit to the log (the edit log's owner writes them; here
	// for the tests of what readers make of it). Returns its seq.
	u64 logEdit(v3s16 p, const MapNode *n, const std::string &owner);

	// The world's terrain seed, chosen once for every server of the
	// database: the one in the metadata record, else a new one put there
	// (under the record's row lock, so servers that start at once agree).
	// The world's store is opened first (its tables exist).
	// False (seed unchanged) when the record is damaged: it is left alone,
	// and the map refuses to save on it. Throws WorldStoreUnavailable.
	static bool agreeTerrainSeed(const std::string &conninfo, uint64_t candidate,
			uint64_t &seed);

private:
	pg_conn *take();
	// Back to the idle ones; a broken one is closed, and with it every
	// idle one (dropIdle).
	void give(pg_conn *conn);
	void dropIdle();
	// Runs statements (which may be sent twice) on a connection taken and
	// given back; when they fail because it was broken (the database ended
	// it while idle), once more on a new one. Throws what the last run threw.
	void runAgainOnNewConnection(const std::function<void(pg_conn *)> &statements);

	std::string m_conninfo;
	std::mutex m_mutex; // guards m_idle; a leaf
	std::vector<pg_conn *> m_idle;
};

#endif
