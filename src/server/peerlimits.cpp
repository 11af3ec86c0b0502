/*
 * Meters each peer's loads, edits, chat, notices and movement in a Peer record that is created
 * full on first use. Most calls go through refill, which brings loads and edits up to the given
 * time; growth comes back only through reportPosition and notGrown. Loads that cannot go at once
 * wait in a BlockQueue, which serveQueued drains through a callback. reportPosition keeps the
 * position and banked movement time that withinReach later measures from.
 */
#include "peerlimits.h"
#include "map.h"
#include "mapblock.h"
#include "movement.h"
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace
{

// The block holding world coordinate v along one axis, in 32 bits: a reach
// box may stand beyond the world's 16-bit positions.
s32 blockCoord(f32 v)
{
	// Bounded before the cast, since converting a float outside the range of s32 is undefined.
	v = std::max(-1e8f, std::min(v, 1e8f));
	s32 node = (s32)std::floor(v / NODE_SIZE + 0.5f);
	// Division truncates toward zero, so negative nodes are shifted first to round down: with a
	// side of 16, node -1 gives block -1 and node -17 gives -2.
	return node >= 0 ? node / MAPBLOCK_SIDE : (node - (MAPBLOCK_SIDE - 1)) / MAPBLOCK_SIDE;
}

} // namespace

static size_t hashOf(v3s16 p)
{
	// The u16 casts keep a negative coordinate from sign-extending over the high bits; the final
	// shift folds high bits into the low ones that the mask keeps.
	u32 h = (u32)(u16)p.X * 73856093u ^ (u32)(u16)p.Y * 19349663u ^ (u32)(u16)p.Z * 83492791u;
	return h ^ (h >> 15);
}

size_t BlockQueue::slotOf(v3s16 p) const
{
	// Needs a table that is not empty. The probe ends because the table has at least twice the
	// ring's places, so a free slot exists.
	size_t mask = m_table.size() - 1;
	size_t i = hashOf(p) & mask;
	while (m_table[i] != 0 && m_ring[m_table[i] - 1] != p)
		i = (i + 1) & mask;
	return i;
}

bool BlockQueue::contains(v3s16 p) const
{
	return m_size > 0 && m_table[slotOf(p)] != 0;
}

void BlockQueue::grow()
{
	// Capacities run 16, 32 and so on to 32768, then 65535 instead of 65536, so that place + 1
	// still fits in a u16.
	size_t capacity = m_ring.empty() ? 16 : 2 * m_ring.size();
	if (capacity > RING_MAX)
		capacity = RING_MAX;
	std::vector<v3s16> ring(capacity);
	// Copied oldest first to start at place 0; every place changes, so the table is rebuilt below.
	for (size_t i = 0; i < m_size; i++)
		ring[i] = m_ring[(m_head + i) % m_ring.size()];
	m_ring.swap(ring);
	m_head = 0;
	size_t table = 1;
	while (table < 2 * capacity)
		table *= 2;
	m_table.assign(table, 0);
	for (size_t i = 0; i < m_size; i++)
		m_table[slotOf(m_ring[i])] = (u16)(i + 1);
}

bool BlockQueue::push(v3s16 p)
{
	if (contains(p))
		return false;
	if (m_size == m_ring.size()) {
		if (m_size == RING_MAX)
			return false;
		grow();
	}
	size_t place = (m_head + m_size) % m_ring.size();
	m_ring[place] = p;
	m_table[slotOf(p)] = (u16)(place + 1);
	m_size++;
	return true;
}

void BlockQueue::pop()
{
	size_t mask = m_table.size() - 1;
	size_t i = slotOf(m_ring[m_head]);
	// Later entries of the same run move back into the freed slot unless
	// their own slot lies between it and where they are.
	for (size_t j = (i + 1) & mask; m_table[j] != 0; j = (j + 1) & mask) {
		size_t home = hashOf(m_ring[m_table[j] - 1]) & mask;
		// Tells whether home lies cyclically after i and up to j. With 16 slots, i = 14 and j = 1,
		// an entry with home 15 stays, while one with home 14 moves, or a probe for it would stop
		// at the hole.
		bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
		if (stays)
			continue;
		m_table[i] = m_table[j];
		i = j;
	}
	m_table[i] = 0;
	m_head = (m_head + 1) % m_ring.size();
	m_size--;
	if (m_size == 0) {
		// An idle peer keeps nothing.
		std::vector<v3s16>().swap(m_ring);
		std::vector<u16>().swap(m_table);
		m_head = 0;
	}
}

void PeerLimits::forget(u16 peer)
{
	m_peers.erase(peer);
}

PeerLimits::Peer &PeerLimits::refill(u16 peer, double now)
{
	Peer &a = m_peers[peer];
	if (a.started) {
		float dt = (float)(now - a.refilled);
		if (dt > 0) {
			a.loads = std::min(LOAD_BURST, a.loads + dt * LOADS_PER_S);
			a.edits = std::min(EDITS_PER_S, a.edits + dt * EDITS_PER_S);
		}
	}
	// The first call only stamps the time, as a new peer starts full; a time earlier than the last
	// is ignored.
	if (!a.started || now > a.refilled)
		a.refilled = now;
	a.started = true;
	return a;
}

bool PeerLimits::takeEdit(u16 peer, double now)
{
	Peer &a = refill(peer, now);
	if (a.edits < 1.0f)
		return false;
	a.edits -= 1.0f;
	return true;
}

bool PeerLimits::takeChat(u16 peer, double now, bool &warn)
{
	Peer &a = refill(peer, now);
	warn = false;
	// Refused messages are not recorded, so they do not prolong the wait: after messages at 0, 1,
	// 2, 3 and 4 s, one at 4.5 s is refused and one at 5 s passes.
	while (!a.chats.empty() && a.chats.front() <= now - CHAT_RATE_S)
		a.chats.pop_front();
	if (a.chats.size() < CHAT_RATE_COUNT) {
		a.chats.push_back(now);
		return true;
	}
	if (a.warned < 0 || now - a.warned >= CHAT_RATE_S) {
		a.warned = now;
		warn = true;
	}
	return false;
}

PeerLimits::LoadVerdict PeerLimits::requestLoad(u16 peer, v3s16 p, double now)
{
	Peer &a = refill(peer, now);
	// Behind the queue, never before it: the order is the client's.
	if (a.queue.empty() && a.loads >= 1.0f && a.growth >= 1.0f) {
		a.loads -= 1.0f;
		a.growth -= 1.0f;
		return LOAD_NOW;
	}
	return wait(peer, p);
}

PeerLimits::LoadVerdict PeerLimits::wait(u16 peer, v3s16 p)
{
	Peer &a = m_peers[peer];
	// Tested before the limit, so a repeat of a waiting block counts as queued even when the queue
	// is full.
	if (a.queue.contains(p))
		return LOAD_QUEUED;
	if (a.queue.size() >= LOAD_QUEUE_MAX)
		return LOAD_DROPPED;
	a.queue.push(p);
	return LOAD_QUEUED;
}

void PeerLimits::serveQueued(double now,
		const std::function<Served(u16, v3s16, bool)> &serve)
{
	for (auto &entry : m_peers) {
		if (entry.second.queue.empty())
			continue;
		Peer &a = refill(entry.first, now);
		// One answered at no cost needs no allowance: a request that
		// waited for the peer's acknowledgements was charged when it came,
		// and one standing still has no growth left.
		while (!a.queue.empty()) {
			v3s16 p = a.queue.front();
			// serve runs while this peer's record and queue are in use, so it must not call forget
			// for the peer.
			Served served = serve(entry.first, p, a.loads >= 1.0f && a.growth >= 1.0f);
			if (served == SERVED_LATER)
				break;
			a.queue.pop();
			if (served == SERVED_MADE) {
				a.loads -= 1.0f;
				a.growth -= 1.0f;
			}
		}
	}
}

size_t PeerLimits::queued(u16 peer) const
{
	auto i = m_peers.find(peer);
	return i == m_peers.end() ? 0 : i->second.queue.size();
}

bool PeerLimits::anyQueued() const
{
	for (const auto &entry : m_peers)
		if (!entry.second.queue.empty())
			return true;
	return false;
}

void PeerLimits::notGrown(u16 peer)
{
	// Looked up without inserting, so growth returned after forget creates no new record.
	auto i = m_peers.find(peer);
	if (i != m_peers.end())
		i->second.growth = std::min(GROWTH_BURST, i->second.growth + 1.0f);
}

bool PeerLimits::takeFullNotice(u16 peer, double now)
{
	Peer &a = refill(peer, now);
	if (a.full_noticed >= 0 && now - a.full_noticed < FULL_NOTICE_INTERVAL_S)
		return false;
	a.full_noticed = now;
	return true;
}

v3f PeerLimits::reportPosition(u16 peer, const v3f &position, double now, bool &clamped)
{
	Peer &a = refill(peer, now);
	clamped = false;
	if (!a.positioned) {
		a.positioned = true;
		a.position = position;
		a.reported = now;
		return position;
	}
	float elapsed = (float)std::max(0.0, now - a.reported);
	// With 1 s banked and 0.5 s elapsed, 1.55 s may be used; a move costing 0.2 s leaves 1.35,
	// banked as 1, and one costing 2 s is clamped and leaves nothing.
	float seconds = a.move_credit + elapsed * STEP_TIME_SLACK;
	v3f kept = position;
	float used = movementSeconds(a.position, position);
	if (used > seconds) {
		kept = clampMovement(a.position, position, seconds);
		clamped = true;
		used = seconds;
	}
	a.move_credit = std::min(MOVEMENT_TOLERANCE_S, seconds - used);
	// Each block boundary crossed brings the slab of a view into sight:
	// the blocks of the view around the new block that the old one lacked.
	v3s16 b0 = Map::getNodeBlockPos(Map::floatToInt(a.position));
	v3s16 b1 = Map::getNodeBlockPos(Map::floatToInt(kept));
	if (b0 != b1) {
		// One block along X leaves 14 * 15 * 15 = 3150 of 3375 blocks shared, so growth gains 225;
		// 15 or more along an axis shares none and gains the whole view.
		s32 overlap = 1;
		for (s32 d : {(s32)b1.X - b0.X, (s32)b1.Y - b0.Y, (s32)b1.Z - b0.Z})
			overlap *= std::max(0, VIEW_SIDE_BLOCKS - std::abs(d));
		a.growth = std::min(GROWTH_BURST, a.growth + (float)(VIEW_BLOCKS - overlap));
	}
	// The clamped position is kept, so the next report is measured from there and not from what
	// the peer claimed.
	a.position = kept;
	a.reported = now;
	return kept;
}

bool PeerLimits::withinReach(u16 peer, v3s16 p, const v3f &fallback, double now) const
{
	v3f from = fallback;
	float seconds = 0;
	// Reads the banked time without spending it, so any number of requests may be tested between
	// reports.
	auto i = m_peers.find(peer);
	if (i != m_peers.end() && i->second.positioned) {
		from = i->second.position;
		seconds = i->second.move_credit
				+ (float)std::max(0.0, now - i->second.reported) * STEP_TIME_SLACK;
	}
	core::aabbox3d<f32> box = movementReach(from, seconds);
	return p.X >= blockCoord(box.MinEdge.X) - BLOCK_REACH
			&& p.X <= blockCoord(box.MaxEdge.X) + BLOCK_REACH
			&& p.Y >= blockCoord(box.MinEdge.Y) - BLOCK_REACH
			&& p.Y <= blockCoord(box.MaxEdge.Y) + BLOCK_REACH
			&& p.Z >= blockCoord(box.MinEdge.Z) - BLOCK_REACH
			&& p.Z <= blockCoord(box.MaxEdge.Z) + BLOCK_REACH;
}
