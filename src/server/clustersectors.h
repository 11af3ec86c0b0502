#ifndef CLUSTERSECTORS_HEADER
#define CLUSTERSECTORS_HEADER

// The blocks of a world that the servers of a cluster run together: only a
// sector's owner (the holder of its lease, cluster.h) generates, changes and
// writes it. For the server map (SectorKeeper) this decides what a save
// writes and gives every sector read the logged edits its stored copy lacks
// (clusterblocks.h); for the block pool (BlockMaker::Source) it decides
// where a block comes from:
// - a sector this server owns: loaded or generated as by a server alone,
//   after a copy held from before it owned it is dropped (read fresh);
// - another's: from the store when stored there (with the edits logged
//   after it), else asked of its owner (CLUSTER_BLOCK_REQUEST), whose
//   answer (CLUSTER_BLOCK_REPLY) is held as a cache; an owner that does not
//   answer within BLOCK_ASK_WAIT_S is looked up again (its lease may have
//   run out: then this server takes the sector). No pool thread waits for
//   an answer: make reports the block waiting (Result::waiting), and the
//   network thread queues it again when the answer came or the wait ran
//   out (takeReply, expiredAsks), so two servers asking each other never
//   hold up each other's pools.
//
// Messages (bodies, big-endian):
//   CLUSTER_BLOCK_REQUEST  v3s16 block position (6 bytes)
//   CLUSTER_BLOCK_REPLY    v3s16 position, u8 BlockAnswer, then with
//                          BLOCK_HERE u64 the seq of the last logged edit the
//                          block holds (0: none known), one zstd frame of the
//                          block's record
//                          as the store keeps it (version byte, then the
//                          block in serialization version 1)
//
// Threads and locks: make runs on the pool's threads; takeReply,
// expiredAsks, forget and dropped on the network thread; the keeper's calls
// where the map makes them. m_mutex (the asked and answered blocks, the
// sectors read fresh) and m_seq_mutex (the blocks' seqs) are leaves, never
// held across a wait on the database or a message.

#include "blockmaker.h"
#include "clusterblocks.h"
#include "servermap.h"
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

class Cluster;

// How long a block asked of its owner is waited for, seconds, and how many
// times the owner is looked up and asked before the block counts as failed
// (the client asks again later).
static const double BLOCK_ASK_WAIT_S = 1.0;
static const unsigned BLOCK_ASK_ATTEMPTS = 6;

enum BlockAnswer : u8 {
	BLOCK_HERE = 0,     // the record follows
	BLOCK_NOT_MINE = 1, // the answering server does not hold the sector
	BLOCK_FAILED = 2,   // it holds it but could not make the block
};

// The bodies of the two messages; decode is false for anything malformed.
std::string encodeBlockRequest(v3s16 p);
bool decodeBlockRequest(const std::string &body, v3s16 &p);
std::string encodeBlockReply(v3s16 p, BlockAnswer answer, u64 seq, const std::string &record);
bool decodeBlockReply(const std::string &body, v3s16 &p, BlockAnswer &answer, u64 &seq,
		std::string &record);

class ClusterSectors : public SectorKeeper, public BlockMaker::Source
{
public:
	// The cluster and the map outlive this; conninfo is the cluster's
	// database. Throws WorldStoreUnavailable when it cannot be reached.
	ClusterSectors(Cluster &cluster, ServerMap &map, const std::string &conninfo);

	// SectorKeeper
	bool mayWrite(v2s16 p) override;
	bool cachedOnly(v2s16 p) override;
	void readReplay(v2s16 p, SectorReplay &out) override;
	void blockHolds(v3s16 p, u64 seq) override;
	u64 blockSeq(v3s16 p) override;
	void blocksStored(const std::vector<std::pair<v3s16, u64>> &seqs) override;

	// BlockMaker::Source
	BlockMaker::Result make(v3s16 p, bool generating) override;

	// Network thread. An owner's answer to a block asked here: true with
	// its position, to be queued again (other answers are dropped).
	bool takeReply(const std::string &body, v3s16 &p);
	// The blocks whose owner has not answered in time, to be queued again
	// (looked up again, and asked again or failed).
	std::vector<v3s16> expiredAsks();
	// Sector p is no longer safely this server's (lost, handed over): what
	// it holds of it is read fresh when it owns it again.
	void forget(v2s16 p);
	// Sector p was dropped from memory for make's reread; it is read fresh
	// from now on if this server still holds it.
	void dropped(v2s16 p);

	ClusterBlockStore &store() { return m_store; }

private:

	Cluster &m_cluster;
	ServerMap &m_map;
	ClusterBlockStore m_store;

	std::mutex m_mutex; // guards the two below; a leaf
	// Blocks asked of their owners: until when the answer is waited for,
	// how many times it was asked, and the answer once it came.
	struct Ask
	{
		std::chrono::steady_clock::time_point until;
		unsigned attempts = 0;
		bool answered = false;
		BlockAnswer answer = BLOCK_FAILED;
		u64 seq = 0;
		std::string record;
	};
	std::map<v3s16, Ask> m_asks;
	std::set<v2s16> m_fresh; // owned sectors read since they were taken

	std::mutex m_seq_mutex; // guards m_seqs; a leaf
	std::map<v3s16, u64> m_seqs;
};

#endif
