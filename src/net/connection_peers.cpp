// The peer table's defences against untrusted senders: random ids, proof of
// receipt, bounds on peers without that proof, and the memory all peers
// together may make us hold.

#include "connection_internal.h"
#include <sys/random.h>

namespace con
{

const u16 PEER_ID_FIRST_CLIENT = 2;
const u32 PEER_ID_COUNT = 65536 - PEER_ID_FIRST_CLIENT; // ids 2 .. 65535
const size_t RANDOM_POOL_BYTES = 256;

static u64 addressKey(const Address &a)
{
	return ((u64)a.getAddress() << 16) | a.getPort();
}

static u64 mix64(u64 x)
{
	x ^= x >> 30;
	x *= 0xbf58476d1ce4e5b9ULL;
	x ^= x >> 27;
	x *= 0x94d049bb133111ebULL;
	x ^= x >> 31;
	return x;
}

// Bytes from the system's random source; a short read is retried.
static void systemRandom(u8 *out, size_t n)
{
	size_t got = 0;
	while (got < n) {
		ssize_t r = getrandom(out + got, n - got, 0);
		if (r > 0)
			got += r;
	}
}

void Connection::initDefences()
{
	m_guess_tokens.assign(GUESS_BUCKETS, GUESS_BURST);
	m_guess_time.assign(GUESS_BUCKETS, 0.0);
	systemRandom((u8 *)&m_hash_key, sizeof(m_hash_key));
}

PeerState *Connection::peerAt(const Address &address)
{
	std::unordered_map<u64, u16>::iterator i = m_peer_by_address.find(addressKey(address));
	if (i == m_peer_by_address.end())
		return NULL;
	return findPeer(i->second);
}

void Connection::usePeerSlots()
{
	if (!m_peer_slots.empty())
		return;
	m_peer_slots.assign(65536, NULL);
	for (core::map<u16, PeerState *>::Iterator i = m_peers.getIterator(); !i.atEnd(); i++)
		m_peer_slots[i->getKey()] = i->getValue();
}

void Connection::AddPeer(PeerState *peer)
{
	peer->plain_rules = m_rules == SendRules::PLAIN;
	if (peer->validated)
		m_peers.insert(peer->id, peer);
	else
		usePeerSlots(); // the only way to find it
	if (!m_peer_slots.empty())
		m_peer_slots[peer->id] = peer;
	m_peer_by_address[addressKey(peer->address)] = peer->id;
	if (!peer->validated) {
		m_unvalidated.push_back(peer->id);
		peer->unvalidated_at = std::prev(m_unvalidated.end());
		m_unvalidated_per_address[peer->address.getAddress()]++;
	}
}

void Connection::removePeer(u16 peer_id)
{
	PeerState *peer = findPeer(peer_id);
	if (peer == NULL)
		return;
	std::unordered_map<u64, u16>::iterator a = m_peer_by_address.find(addressKey(peer->address));
	if (a != m_peer_by_address.end() && a->second == peer_id)
		m_peer_by_address.erase(a);
	if (peer->validated) {
		m_peers.remove(peer_id);
	} else {
		m_unvalidated.erase(peer->unvalidated_at);
		u32 ip = peer->address.getAddress();
		if (--m_unvalidated_per_address[ip] == 0)
			m_unvalidated_per_address.erase(ip);
	}
	if (peer->validated)
		for (u16 i = 0; i < CHANNEL_COUNT; i++)
			m_in_flight_total -= peer->channels[i].in_flight;
	m_held_bytes -= peer->held_bytes;
	m_holders.erase(peer_id);
	if (!m_peer_slots.empty())
		m_peer_slots[peer_id] = NULL;
	delete peer;
}

u16 Connection::peerIdCandidate()
{
	if (m_random_pool.size() < 2) {
		m_random_pool.resize(RANDOM_POOL_BYTES);
		systemRandom(m_random_pool.data(), m_random_pool.size());
	}
	u16 r = ((u16)m_random_pool[m_random_pool.size() - 1] << 8)
			| m_random_pool[m_random_pool.size() - 2];
	m_random_pool.resize(m_random_pool.size() - 2);
	return r;
}

u16 Connection::newPeerId()
{
	u32 taken = m_peers.size() + m_unvalidated.size();
	if (findPeer(PEER_ID_SERVER) != NULL)
		taken--;
	if (taken >= PEER_ID_COUNT)
		return PEER_ID_NEW;
	u32 at = peerIdCandidate() % PEER_ID_COUNT;
	for (u32 n = 0; n < PEER_ID_COUNT; n++) {
		u16 id = PEER_ID_FIRST_CLIENT + (at + n) % PEER_ID_COUNT;
		if (findPeer(id) == NULL)
			return id;
	}
	return PEER_ID_NEW;
}

bool Connection::guessBudgetSpent(const Address &sender)
{
	u32 b = mix64(sender.getAddress() ^ m_hash_key) % GUESS_BUCKETS;
	float t = m_guess_tokens[b] + (m_clock_s - m_guess_time[b]) * GUESS_REFILL_PER_S;
	m_guess_tokens[b] = t < GUESS_BURST ? t : GUESS_BURST;
	m_guess_time[b] = m_clock_s;
	return m_guess_tokens[b] < 1.0;
}

void Connection::wrongId(const Address &sender)
{
	PeerState *peer = peerAt(sender);
	if (peer == NULL || peer->validated || peer->burned)
		return;
	peer->burned = true;
	guessBudgetSpent(sender); // brings the bucket up to date
	u32 b = mix64(sender.getAddress() ^ m_hash_key) % GUESS_BUCKETS;
	m_guess_tokens[b] -= 1.0;
	CON_TRACE_INFO(this, "Receive(): Wrong peer id from the address of unproved peer_id="
		<< peer->id << "; it can no longer be proved");
}

PeerState *Connection::admitNewcomer(const Address &sender)
{
	if (!m_serving)
		return NULL;
	if (guessBudgetSpent(sender)) {
		CON_TRACE_INFO(this, "Receive(): Refusing a newcomer: too many wrong ids from its"
			" address");
		return NULL;
	}
	// Room first, the oldest without proof going: from this address, then
	// overall, and when no id is free.
	u32 ip = sender.getAddress();
	std::unordered_map<u32, u32>::iterator same = m_unvalidated_per_address.find(ip);
	if (same != m_unvalidated_per_address.end() && same->second >= UNVALIDATED_PER_ADDRESS_MAX) {
		for (std::list<u16>::iterator i = m_unvalidated.begin(); i != m_unvalidated.end(); i++) {
			if (findPeer(*i)->address.getAddress() == ip) {
				removePeer(*i);
				break;
			}
		}
	}
	if (m_unvalidated.size() >= UNVALIDATED_PEERS_MAX)
		removePeer(m_unvalidated.front());
	u16 id = newPeerId();
	if (id == PEER_ID_NEW && !m_unvalidated.empty()) {
		removePeer(m_unvalidated.front());
		id = newPeerId();
	}
	if (id == PEER_ID_NEW) {
		CON_TRACE_INFO(this, "Receive(): Got a packet with peer_id=PEER_ID_NEW,"
			" but no peer id is free; refusing it");
		return NULL;
	}
	CON_TRACE_INFO(this, "Receive(): Got a packet with peer_id=PEER_ID_NEW,"
		" giving peer_id=" << id);
	PeerState *peer = new PeerState();
	peer->id = id;
	peer->address = sender;
	AddPeer(peer);
	return peer;
}

void Connection::validate(PeerState *peer)
{
	if (peer->validated)
		return;
	peer->validated = true;
	m_peers.insert(peer->id, peer);
	// From now on it shares the room in flight with the others.
	for (u16 i = 0; i < CHANNEL_COUNT; i++)
		m_in_flight_total += peer->channels[i].in_flight;
	m_unvalidated.erase(peer->unvalidated_at);
	u32 ip = peer->address.getAddress();
	if (--m_unvalidated_per_address[ip] == 0)
		m_unvalidated_per_address.erase(ip);
	// What was held back goes out now.
	while (!peer->held_back.empty()) {
		BufferedPacket copy = *peer->held_back.begin();
		core::list<BufferedPacket>::Iterator first = peer->held_back.begin();
		peer->held_back.erase(first);
		RawSend(copy);
	}
	// Its messages that waited for this come before what proved it.
	for (SharedBuffer<u8> &m : peer->held_messages)
		m_delivered.push_back({peer->id, m});
	peer->held_messages.clear();
	peer->held_message_bytes = 0;
}

void Connection::accountHeld(PeerState *peer)
{
	u32 now = 0;
	for (u16 i = 0; i < CHANNEL_COUNT; i++)
		now += peer->channels[i].heldBytes();
	if (peer->held_bytes == 0 && now > 0)
		peer->held_since = m_clock_s;
	m_held_bytes = m_held_bytes - peer->held_bytes + now;
	peer->held_bytes = now;
	if (now > 0)
		m_holders.insert(peer->id);
	else
		m_holders.erase(peer->id);
}

void Connection::doom(PeerState *peer)
{
	CON_TRACE_INFO(this, "Dropping peer_id=" << peer->id << ": it holds " << peer->held_bytes
		<< " bytes of all " << m_held_bytes << " we may hold");
	for (u16 i = 0; i < CHANNEL_COUNT; i++)
		peer->channels[i].clearHeld();
	accountHeld(peer);
	peer->doomed = true;
}

bool Connection::mayHold(PeerState *peer, u32 bytes)
{
	if (!peer->validated || peer->doomed)
		return false;
	while (m_held_bytes + bytes > HELD_TOTAL_MAX_BYTES) {
		PeerState *longest = NULL;
		for (u16 id : m_holders) {
			PeerState *p = findPeer(id);
			if (longest == NULL || p->held_since < longest->held_since)
				longest = p;
		}
		if (longest == NULL || longest == peer)
			return false;
		doom(longest);
	}
	return true;
}

} // namespace con
