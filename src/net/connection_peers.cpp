// The peer table's defences against untrusted senders: newcomer ids that
// need no state until they are proved, rationed guesses, and the memory all
// peers together may make us hold.

#include "connection_internal.h"
#include <sodium.h>

namespace con
{

const u16 PEER_ID_FIRST_CLIENT = 2;
const u32 PEER_ID_COUNT = 65536 - PEER_ID_FIRST_CLIENT; // ids 2 .. 65535

static u64 addressKey(const Address &a)
{
	return ((u64)a.getAddress() << 16) | a.getPort();
}

void Connection::initDefences()
{
	if (sodium_init() < 0)
		throw ConnectionException("No source of random numbers");
	m_guess_tokens.assign(GUESS_BUCKETS, GUESS_BURST);
	m_guess_time.assign(GUESS_BUCKETS, 0.0);
	m_recent_guesses.assign(GUESS_MEMORY, 0);
	m_newcomer_held.assign(NEWCOMER_HELD_SLOTS, HeldNewcomerDatagram());
	crypto_shorthash_keygen(m_newcomer_key);
	crypto_shorthash_keygen(m_bucket_key);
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
	m_peers.insert(peer->id, peer);
	if (!m_peer_slots.empty())
		m_peer_slots[peer->id] = peer;
	m_peer_by_address[addressKey(peer->address)] = peer->id;
}

void Connection::removePeer(u16 peer_id)
{
	PeerState *peer = findPeer(peer_id);
	if (peer == NULL)
		return;
	std::unordered_map<u64, u16>::iterator a = m_peer_by_address.find(addressKey(peer->address));
	if (a != m_peer_by_address.end() && a->second == peer_id)
		m_peer_by_address.erase(a);
	m_peers.remove(peer_id);
	for (u16 i = 0; i < CHANNEL_COUNT; i++)
		m_in_flight_total -= peer->channels[i].in_flight;
	m_held_bytes -= peer->held_bytes;
	m_holders.erase(peer_id);
	if (!m_peer_slots.empty())
		m_peer_slots[peer_id] = NULL;
	// What it still sends under its id must not make it a newcomer again.
	if (m_serving) {
		u64 key = addressKey(peer->address);
		m_departed[key] = {peer_id, m_clock_s};
		m_departed_order.push_back(key);
	}
	delete peer;
}

u32 Connection::newcomerEpoch()
{
	return (u32)(m_clock_s / NEWCOMER_EPOCH_S);
}

u16 Connection::newcomerIdCandidate(const Address &sender, u32 epoch, u8 attempt)
{
	u8 in[13];
	u64 key = addressKey(sender);
	memcpy(in, &key, 8);
	memcpy(in + 8, &epoch, 4);
	in[12] = attempt;
	u8 out[crypto_shorthash_BYTES];
	crypto_shorthash(out, in, sizeof(in), m_newcomer_key);
	u64 h;
	memcpy(&h, out, 8);
	return PEER_ID_FIRST_CLIENT + h % PEER_ID_COUNT;
}

u16 Connection::newcomerId(const Address &sender)
{
	u32 epoch = newcomerEpoch();
	for (u8 attempt = 0; attempt < NEWCOMER_ID_ATTEMPTS; attempt++) {
		u16 id = newcomerIdCandidate(sender, epoch, attempt);
		if (findPeer(id) == NULL)
			return id;
	}
	return PEER_ID_NEW;
}

bool Connection::givenToNewcomer(const Address &sender, u16 id)
{
	// This period's ids and the last one's.
	u32 now = newcomerEpoch();
	for (u32 epoch : {now, now > 0 ? now - 1 : now}) {
		// A later attempt is only given when the ones before are taken.
		for (u8 attempt = 0; attempt < NEWCOMER_ID_ATTEMPTS; attempt++) {
			u16 candidate = newcomerIdCandidate(sender, epoch, attempt);
			if (candidate == id)
				return true;
			if (findPeer(candidate) == NULL)
				break;
		}
	}
	return false;
}

u32 Connection::guessBucket(const Address &sender)
{
	u32 ip = sender.getAddress();
	u8 out[crypto_shorthash_BYTES];
	crypto_shorthash(out, (const u8 *)&ip, sizeof(ip), m_bucket_key);
	u32 b;
	memcpy(&b, out, 4);
	return b % GUESS_BUCKETS;
}

bool Connection::guessBudgetSpent(const Address &sender)
{
	u32 b = guessBucket(sender);
	float t = m_guess_tokens[b] + (m_clock_s - m_guess_time[b]) * GUESS_REFILL_PER_S;
	m_guess_tokens[b] = t < GUESS_BURST ? t : GUESS_BURST;
	m_guess_time[b] = m_clock_s;
	return m_guess_tokens[b] < 1.0;
}

void Connection::wrongId(const Address &sender, u16 id)
{
	// The same id from the same address and port counts once a period (the
	// ids given change with it): a client of an earlier run of ours that is
	// still sending is no guesser.
	u8 in[14];
	u64 key = addressKey(sender);
	u32 epoch = newcomerEpoch();
	memcpy(in, &key, 8);
	memcpy(in + 8, &id, 2);
	memcpy(in + 10, &epoch, 4);
	u64 h;
	u8 out[crypto_shorthash_BYTES];
	crypto_shorthash(out, in, sizeof(in), m_bucket_key);
	memcpy(&h, out, 8);
	u64 &seen = m_recent_guesses[h % GUESS_MEMORY];
	if (seen == h)
		return;
	seen = h;
	guessBudgetSpent(sender); // brings the bucket up to date
	u32 b = guessBucket(sender);
	// Guesses while the budget is spent keep it spent, for a while only.
	if (m_guess_tokens[b] > -GUESS_BURST)
		m_guess_tokens[b] -= 1.0;
	CON_TRACE_INFO(this, "Receive(): A peer id that is not the sender's");
}

// The first datagram of every client: its empty connect message.
static bool isConnectDatagram(const u8 *data, u32 size)
{
	return size == BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE + ORIGINAL_HEADER_SIZE
			&& data[6] == 0 && data[7] == TYPE_RELIABLE
			&& readU16(const_cast<u8 *>(&data[8])) == SEQNUM_INITIAL && data[10] == TYPE_ORIGINAL;
}

void Connection::answerNewcomer(const Address &sender, const u8 *data, u32 size)
{
	if (!m_serving)
		return;
	if (guessBudgetSpent(sender)) {
		CON_TRACE_INFO(this, "Receive(): Refusing a newcomer: too many wrong ids from its"
			" address");
		return;
	}
	// A new start from an address whose peer left.
	if (!m_departed.empty())
		m_departed.erase(addressKey(sender));
	u16 id = newcomerId(sender);
	if (id == PEER_ID_NEW) {
		CON_TRACE_INFO(this, "Receive(): Got a packet with peer_id=PEER_ID_NEW,"
			" but no peer id is free for it; refusing it");
		return;
	}
	CON_TRACE_INFO(this, "Receive(): Got a packet with peer_id=PEER_ID_NEW,"
		" giving peer_id=" << id);
	// What it would get if we made its peer: its id as our first reliable
	// packet on channel 0 and, for its connect packet, the acknowledgement
	// (25 bytes for 11). The proof makes the peer as if we had.
	Address to = sender;
	SharedBuffer<u8> reply(RELIABLE_HEADER_SIZE + 4);
	writeU8(&reply[0], TYPE_RELIABLE);
	writeU16(&reply[1], SEQNUM_INITIAL);
	writeU8(&reply[3], TYPE_CONTROL);
	writeU8(&reply[4], CONTROLTYPE_SET_PEER_ID);
	writeU16(&reply[5], id);
	RawSend(makePacket(to, reply, m_protocol_id, m_peer_id, 0));
	holdNewcomerDatagram(sender, data, size);
	if (isConnectDatagram(data, size)) {
		SharedBuffer<u8> ack(4);
		writeU8(&ack[0], TYPE_CONTROL);
		writeU8(&ack[1], CONTROLTYPE_ACK);
		writeU16(&ack[2], SEQNUM_INITIAL);
		RawSend(makePacket(to, ack, m_protocol_id, m_peer_id, 0));
	}
}

u32 Connection::heldSlot(const Address &sender)
{
	u64 key = addressKey(sender);
	u8 out[crypto_shorthash_BYTES];
	crypto_shorthash(out, (const u8 *)&key, sizeof(key), m_bucket_key);
	u32 slot;
	memcpy(&slot, out, 4);
	return slot % NEWCOMER_HELD_SLOTS;
}

void Connection::holdNewcomerDatagram(const Address &sender, const u8 *data, u32 size)
{
	// Unreliable messages only: a reliable one is sent again until it is
	// acknowledged, which it is not before the proof.
	if (size < BASE_HEADER_SIZE + ORIGINAL_HEADER_SIZE || size > NEWCOMER_HELD_MAX_SIZE
			|| data[BASE_HEADER_SIZE] != TYPE_ORIGINAL)
		return;
	HeldNewcomerDatagram &h = m_newcomer_held[heldSlot(sender)];
	h.key = addressKey(sender);
	h.at = m_clock_s;
	h.bytes.assign(data, data + size);
}

bool Connection::takeHeldNewcomerDatagram(const Address &sender, std::vector<u8> &bytes)
{
	HeldNewcomerDatagram &h = m_newcomer_held[heldSlot(sender)];
	if (h.key != addressKey(sender))
		return false;
	h.key = 0;
	if (m_clock_s - h.at > NEWCOMER_HELD_S)
		return false;
	bytes = h.bytes;
	return true;
}

PeerState *Connection::admitProved(const Address &sender, u16 id)
{
	// Ids never given to a newcomer are no guesses (a server's own id:
	// our answers to a forged source that is one of our own sockets).
	if (!m_serving || id < PEER_ID_FIRST_CLIENT || peerAt(sender) != NULL)
		return NULL;
	std::unordered_map<u64, Departed>::iterator d = m_departed.find(addressKey(sender));
	if (d != m_departed.end() && d->second.id == id)
		return NULL; // what a departed peer still sends
	if (guessBudgetSpent(sender) || !givenToNewcomer(sender, id)) {
		wrongId(sender, id);
		return NULL;
	}
	CON_TRACE_INFO(this, "Receive(): peer_id=" << id << " proved its address");
	PeerState *peer = new PeerState();
	peer->id = id;
	peer->address = sender;
	// Its id went as our first reliable packet on channel 0, and its first
	// one there, as every client's, was the empty connect message (already
	// acknowledged): the user gets that now.
	peer->channels[0].next_outgoing_seqnum = SEQNUM_INITIAL + 1;
	peer->channels[0].next_incoming_seqnum = SEQNUM_INITIAL + 1;
	AddPeer(peer);
	m_delivered.push_back({id, SharedBuffer<u8>(0)});
	// A ping at once: its acknowledgement is the first round trip measured,
	// before the game's first answers go.
	SharedBuffer<u8> ping(2);
	writeU8(&ping[0], TYPE_CONTROL);
	writeU8(&ping[1], CONTROLTYPE_PING);
	SendAsPacket(id, 0, ping, true);
	return peer;
}

void Connection::forgetDeparted()
{
	while (!m_departed_order.empty()) {
		std::unordered_map<u64, Departed>::iterator d = m_departed.find(m_departed_order.front());
		if (d != m_departed.end() && m_clock_s - d->second.at < 2 * NEWCOMER_EPOCH_S)
			return;
		if (d != m_departed.end())
			m_departed.erase(d);
		m_departed_order.pop_front();
	}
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
	if (peer->doomed)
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
