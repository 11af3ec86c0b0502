#include "clustersectors.h"
#include "cluster.h"
#include "compress.h"
#include "exceptions.h"
#include "mapblock.h"
#include "utility.h"
#include <chrono>

// A block's record is at most this long (version byte and version 1 block).
static const size_t BLOCK_RECORD_MAX = 1 + 8193 + 64;

static void writePos(std::string &out, v3s16 p)
{
	u8 b[6];
	writeS16(&b[0], p.X);
	writeS16(&b[2], p.Y);
	writeS16(&b[4], p.Z);
	out.append((const char *)b, 6);
}

static v3s16 readPos(const std::string &in)
{
	u8 *b = (u8 *)in.data();
	return v3s16(readS16(&b[0]), readS16(&b[2]), readS16(&b[4]));
}

std::string encodeBlockRequest(v3s16 p)
{
	std::string out;
	writePos(out, p);
	return out;
}

bool decodeBlockRequest(const std::string &body, v3s16 &p)
{
	if (body.size() != 6)
		return false;
	p = readPos(body);
	return true;
}

std::string encodeBlockReply(v3s16 p, BlockAnswer answer, u64 seq, const std::string &record)
{
	std::string out;
	writePos(out, p);
	out.push_back((char)answer);
	if (answer != BLOCK_HERE)
		return out;
	u8 s[8];
	writeU32(&s[0], (u32)(seq >> 32));
	writeU32(&s[4], (u32)seq);
	out.append((const char *)s, 8);
	compressFrame((const u8 *)record.data(), record.size(), COMPRESS_LEVEL_WIRE, out);
	return out;
}

bool decodeBlockReply(const std::string &body, v3s16 &p, BlockAnswer &answer, u64 &seq,
		std::string &record)
{
	if (body.size() < 7)
		return false;
	p = readPos(body);
	u8 a = (u8)body[6];
	if (a > BLOCK_FAILED)
		return false;
	answer = (BlockAnswer)a;
	record.clear();
	seq = 0;
	if (answer != BLOCK_HERE)
		return body.size() == 7;
	if (body.size() < 15)
		return false;
	u8 *s = (u8 *)body.data() + 7;
	seq = (u64)readU32(&s[0]) << 32 | readU32(&s[4]);
	return decompressFrameBounded((const u8 *)body.data() + 15, body.size() - 15,
			BLOCK_RECORD_MAX, record);
}

ClusterSectors::ClusterSectors(Cluster &cluster, ServerMap &map, const std::string &conninfo) :
	m_cluster(cluster), m_map(map), m_store(conninfo)
{
}

bool ClusterSectors::mayWrite(v2s16 p)
{
	return m_cluster.holds(p);
}

bool ClusterSectors::cachedOnly(v2s16 p)
{
	std::string owner = m_cluster.knownOwner(p);
	return !owner.empty() && owner != m_cluster.name();
}

void ClusterSectors::readReplay(v2s16 p, SectorReplay &out)
{
	m_store.readReplay(p, out);
}

void ClusterSectors::blockHolds(v3s16 p, u64 seq)
{
	if (seq == 0)
		return;
	std::lock_guard<std::mutex> lock(m_seq_mutex);
	u64 &held = m_seqs[p];
	if (seq > held)
		held = seq;
}

u64 ClusterSectors::blockSeq(v3s16 p)
{
	std::lock_guard<std::mutex> lock(m_seq_mutex);
	auto i = m_seqs.find(p);
	return i == m_seqs.end() ? 0 : i->second;
}

void ClusterSectors::blocksStored(const std::vector<std::pair<v3s16, u64>> &seqs)
{
	m_store.writeSeqs(seqs);
}

bool ClusterSectors::takeReply(const std::string &body, v3s16 &p)
{
	BlockAnswer answer;
	u64 seq;
	std::string record;
	if (!decodeBlockReply(body, p, answer, seq, record))
		return false;
	std::lock_guard<std::mutex> lock(m_mutex);
	auto a = m_asks.find(p);
	// An answer after its ask was given up, or a second one, is of no use.
	if (a == m_asks.end() || a->second.answered)
		return false;
	a->second.answered = true;
	a->second.answer = answer;
	a->second.seq = seq;
	a->second.record.swap(record);
	return true;
}

std::vector<v3s16> ClusterSectors::expiredAsks()
{
	std::vector<v3s16> out;
	auto now = std::chrono::steady_clock::now();
	std::lock_guard<std::mutex> lock(m_mutex);
	for (auto &a : m_asks)
		if (!a.second.answered && now >= a.second.until) {
			out.push_back(a.first);
			// Asked again (or failed) when made again: not reported twice.
			a.second.until = std::chrono::steady_clock::time_point::max();
		}
	return out;
}

void ClusterSectors::forget(v2s16 p)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_fresh.erase(p);
}

void ClusterSectors::dropped(v2s16 p)
{
	// Its last owner may have stored it since this server found it absent
	// (when it first asked for its blocks): read, never made anew over it.
	m_map.lookInStoreAgain(p);
	bool held = m_cluster.holds(p);
	std::lock_guard<std::mutex> lock(m_mutex);
	if (held)
		m_fresh.insert(p);
}

BlockMaker::Result ClusterSectors::make(v3s16 p, bool generating)
{
	BlockMaker::Result r;
	r.p = p;
	r.ok = false;
	r.generated = false;
	r.refused = false;
	v2s16 sp(p.X, p.Z);
	try {
		if (m_map.getLoadedBlockNoEx(p) != NULL) {
			r.ok = true;
			return r;
		}
		// Another's as far as this server knows: from the store without a
		// look at the lease when it is stored there (up to date with the
		// log whoever owns it now).
		std::string known = m_cluster.knownOwner(sp);
		if (!known.empty() && known != m_cluster.name()) {
			try {
				m_map.getBlock(p, false);
				r.ok = true;
				return r;
			} catch (InvalidPositionException &e) {
			}
		}
		for (unsigned attempt = 0; attempt < BLOCK_ASK_ATTEMPTS; attempt++) {
			std::string owner = m_cluster.ensureOwner(sp);
			if (owner.empty()) {
				r.error = "the cluster's database cannot be reached";
				return r;
			}
			if (owner == m_cluster.name()) {
				bool fresh;
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					fresh = m_fresh.count(sp) != 0;
					// Asked of a former owner: no answer is wanted now.
					m_asks.erase(p);
				}
				if (!fresh) {
					// What is held of it came from when another owned it:
					// the network thread drops it, then it is read anew.
					if (m_map.isSectorLoaded(sp)) {
						r.reread = true;
						return r;
					}
					// Its last owner may have stored it since this
					// server last looked.
					m_map.lookInStoreAgain(sp);
					std::lock_guard<std::mutex> lock(m_mutex);
					m_fresh.insert(sp);
				}
				try {
					m_map.getBlock(p, false);
				} catch (InvalidPositionException &e) {
					if (!generating) {
						r.refused = true;
						return r;
					}
					// Only while the lease runs.
					if (!m_cluster.holds(sp))
						continue;
					m_map.getBlock(p, true);
					r.generated = true;
				}
				r.ok = true;
				return r;
			}
			// Another's: stored (with the edits after it), or asked.
			try {
				m_map.getBlock(p, false);
				r.ok = true;
				return r;
			} catch (InvalidPositionException &e) {
			}
			Ask done;
			unsigned attempts;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				Ask &a = m_asks[p];
				attempts = a.attempts;
				if (a.answered) {
					done = std::move(a);
					m_asks.erase(p);
				}
			}
			if (done.answered && done.answer == BLOCK_HERE) {
				m_map.insertBlockRecord(p, done.record);
				blockHolds(p, done.seq);
				r.ok = true;
				return r;
			}
			if (done.answered && done.answer == BLOCK_FAILED) {
				r.error = "the owner of its sector, " + owner + ", could not make it";
				return r;
			}
			// Not asked yet, not answered in time (its lease may be over:
			// it was looked up again above), or not the owner any more.
			if (attempts >= BLOCK_ASK_ATTEMPTS) {
				std::lock_guard<std::mutex> lock(m_mutex);
				m_asks.erase(p);
				r.error = "the owner of its sector does not answer";
				return r;
			}
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				Ask &a = m_asks[p];
				a.attempts = attempts + 1;
				a.until = std::chrono::steady_clock::now() +
						std::chrono::duration_cast<std::chrono::steady_clock::duration>(
								std::chrono::duration<double>(BLOCK_ASK_WAIT_S));
			}
			m_cluster.post(CLUSTER_BLOCK_REQUEST, owner, encodeBlockRequest(p));
			r.waiting = true;
			return r;
		}
		r.error = "the owner of its sector does not answer";
	} catch (std::exception &e) {
		r.error = e.what();
	}
	return r;
}
