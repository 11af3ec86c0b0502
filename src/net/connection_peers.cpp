// The peer table's defences against untrusted senders: newcomer ids that
// need no state until they are proved, rationed guesses, and the memory all
// peers together may make us hold.

#include "connection_internal.h"
#include <malloc.h>

namespace con
{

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
	m_untrimmed_bytes += peer->outgoing_bytes + peer->held_bytes;
	bool trim = m_untrimmed_bytes >= TRIM_AFTER_BYTES;
	if (trim)
		m_untrimmed_bytes = 0;
	accountOutgoing(peer, -(int64_t)peer->outgoing_bytes);
	if (!m_peer_slots.empty())
		m_peer_slots[peer_id] = NULL;
	// What it still sends under its id must not make it a newcomer again.
	if (m_serving)
		m_gate.departed(peer->address, peer_id, m_clock_s);
	delete peer;
	if (trim)
		malloc_trim(0);
}

IdTaken Connection::idTaken()
{
	return [this](u16 id) {
		return findPeer(id) != NULL || (m_taken_elsewhere && m_taken_elsewhere(id));
	};
}

void Connection::setPeerIdRange(u16 first, u16 last)
{
	m_gate.setIdRange(first, last);
}

void Connection::setIdsTakenElsewhere(std::function<bool(u16 id)> taken_elsewhere)
{
	m_taken_elsewhere = std::move(taken_elsewhere);
}

u16 Connection::newcomerId(const Address &sender)
{
	return m_gate.idFor(sender, m_clock_s, idTaken());
}

bool Connection::givenToNewcomer(const Address &sender, u16 id)
{
	return m_gate.gaveId(sender, id, m_clock_s, idTaken());
}

void Connection::peerGuessed(PeerState *at, const Address &sender, u16 id)
{
	if (!m_gate.newGuess(sender, id, m_clock_s))
		return;
	at->guesses.spend(m_clock_s, PEER_GUESS_BURST, PEER_GUESS_REFILL_PER_S);
	CON_TRACE_INFO(this, "Receive(): A peer id that is not the sender's");
}

void Connection::newcomerGuessed(const Address &sender, u16 id)
{
	if (!m_gate.newGuess(sender, id, m_clock_s))
		return;
	m_gate.guessedNewcomer(m_clock_s);
	CON_TRACE_INFO(this, "Receive(): A peer id that is not the sender's");
}

// The first datagram of every client: its empty connect message.
static bool isConnectDatagram(const u8 *data, u32 size)
{
	return size == BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE + ORIGINAL_HEADER_SIZE
			&& data[6] == 0 && data[7] == TYPE_RELIABLE
			&& readU16(const_cast<u8 *>(&data[8])) == SEQNUM_INITIAL && data[10] == TYPE_ORIGINAL;
}

// Unreliable messages only are held: a reliable one is sent again until it
// is acknowledged, which it is not before the proof.
static bool worthHolding(const u8 *data, u32 size)
{
	return size >= BASE_HEADER_SIZE + ORIGINAL_HEADER_SIZE && size <= NEWCOMER_HELD_MAX_SIZE
			&& data[BASE_HEADER_SIZE] == TYPE_ORIGINAL;
}

void Connection::answerNewcomer(const Address &sender, const u8 *data, u32 size)
{
	if (!m_serving)
		return;
	// A new start from an address whose peer left.
	m_gate.startsAgain(sender);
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
	if (worthHolding(data, size))
		m_gate.hold(sender, data, size, m_clock_s);
	if (isConnectDatagram(data, size))
		answerKnownNewcomer(sender, data, size);
}

void Connection::answerKnownNewcomer(const Address &sender, const u8 *data, u32 size)
{
	// A client resends its connect packet under the id it had when it made
	// it until that is acknowledged: the acknowledgement its channel would
	// send (the packet is old there), and nothing else.
	if (!isConnectDatagram(data, size)) {
		CON_TRACE_INFO(this, "Receive(): PEER_ID_NEW from a peer's address; not its");
		return;
	}
	Address to = sender;
	SharedBuffer<u8> ack(4);
	writeU8(&ack[0], TYPE_CONTROL);
	writeU8(&ack[1], CONTROLTYPE_ACK);
	writeU16(&ack[2], SEQNUM_INITIAL);
	RawSend(makePacket(to, ack, m_protocol_id, m_peer_id, 0));
}

PeerState *Connection::admitProved(const Address &sender, u16 id)
{
	// Ids never given to a newcomer are no guesses (a server's own id:
	// our answers to a forged source that is one of our own sockets).
	if (!m_serving || id < PEER_ID_FIRST_CLIENT)
		return NULL;
	if (m_gate.isDeparted(sender, id))
		return NULL; // what a departed peer still sends
	if (!givenToNewcomer(sender, id)) {
		newcomerGuessed(sender, id);
		return NULL;
	}
	PeerState *peer = new PeerState();
	peer->id = id;
	peer->address = sender;
	// Its id went as our first reliable packet on channel 0, and its first
	// one there, as every client's, was the empty connect message (already
	// acknowledged).
	peer->channels[0].next_outgoing_seqnum = SEQNUM_INITIAL + 1;
	peer->channels[0].next_incoming_seqnum = SEQNUM_INITIAL + 1;
	AddPeer(peer);
	if (m_gate.alarmed(m_clock_s)) {
		CON_TRACE_INFO(this, "Receive(): peer_id=" << id << " proved its address while ids"
			" are guessed; challenging it");
		peer->on_probation = true;
		peer->probation_since = m_clock_s;
		peer->challenge = m_gate.challengeSeqnum();
		sendChallenge(peer);
		return peer;
	}
	CON_TRACE_INFO(this, "Receive(): peer_id=" << id << " proved its address");
	welcome(peer);
	return peer;
}

void Connection::welcome(PeerState *peer)
{
	u16 id = peer->id;
	m_delivered.push_back({id, SharedBuffer<u8>(0), true}); // the connect packet
	// A ping at once: its acknowledgement is the first round trip measured,
	// before the game's first answers go.
	SharedBuffer<u8> ping(2);
	writeU8(&ping[0], TYPE_CONTROL);
	writeU8(&ping[1], CONTROLTYPE_PING);
	SendAsPacket(id, 0, ping, true);
	// What it sent before its proof comes next, as its own.
	std::vector<u8> held;
	if (!m_gate.takeHeld(peer->address, held, m_clock_s))
		return;
	u8 channelnum = readChannel(held.data());
	if (channelnum < CHANNEL_COUNT)
		channelDatagram(peer, channelnum, held.data(), (u32)held.size());
}

void Connection::sendChallenge(PeerState *peer)
{
	// Outside the channel's sequence: nothing waits for it but the
	// probation, so it is not kept for resends.
	SharedBuffer<u8> ping(RELIABLE_HEADER_SIZE + 2);
	writeU8(&ping[0], TYPE_RELIABLE);
	writeU16(&ping[1], peer->challenge);
	writeU8(&ping[3], TYPE_CONTROL);
	writeU8(&ping[4], CONTROLTYPE_PING);
	RawSend(makePacket(peer->address, ping, m_protocol_id, m_peer_id, CHALLENGE_CHANNEL));
	peer->challenge_sent_at = m_clock_s;
}

void Connection::probationDatagram(PeerState *peer, u8 channelnum, const u8 *data, u32 size)
{
	const u8 *p = data + BASE_HEADER_SIZE;
	u32 n = size - BASE_HEADER_SIZE;
	if (channelnum == CHALLENGE_CHANNEL && n >= 4 && p[0] == TYPE_CONTROL
			&& p[1] == CONTROLTYPE_ACK) {
		if (readU16(const_cast<u8 *>(p + 2)) != peer->challenge) {
			// Only the sender of the proof has seen the number: this one
			// has not, and neither is it.
			CON_TRACE_INFO(this, "Receive(): peer_id=" << peer->id
				<< " answered its challenge wrong; removing it");
			removePeer(peer->id);
			return;
		}
		CON_TRACE_INFO(this, "Receive(): peer_id=" << peer->id << " answered its challenge");
		peer->on_probation = false;
		peer->timeout_counter = 0.0;
		welcome(peer);
		return;
	}
	if (worthHolding(data, size))
		m_gate.hold(peer->address, data, size, m_clock_s);
	// The challenge or its answer may have been lost.
	if (m_clock_s - peer->challenge_sent_at >= CHALLENGE_RESEND_S)
		sendChallenge(peer);
}

bool Connection::takenWhileGuarded(PeerState *peer, u8 channelnum, const u8 *data, u32 size)
{
	const u8 *p = data + BASE_HEADER_SIZE;
	u32 n = size - BASE_HEADER_SIZE;
	if (n < 1)
		return false;
	Channel &channel = peer->channels[channelnum];
	if (p[0] == TYPE_CONTROL) {
		// Its acknowledgements keep what we send it going, one packet at a
		// time: only that of the oldest one in flight.
		if (n < 4 || p[1] != CONTROLTYPE_ACK || channel.outgoing_reliables.empty())
			return false;
		u16 seqnum = readU16(const_cast<u8 *>(p + 2));
		RPBSearchResult i = channel.outgoing_reliables.findPacket(seqnum);
		return i != channel.outgoing_reliables.notFound() && !i->queued
				&& seqnum == channel.outgoing_reliables.getFirstSeqnum();
	}
	if (p[0] == TYPE_RELIABLE) {
		// Due now, or old (acknowledged again so that it stops resending);
		// later ones wait for their resend.
		if (n < RELIABLE_HEADER_SIZE)
			return false;
		u16 seqnum = readU16(const_cast<u8 *>(p + 1));
		return seqnum == channel.next_incoming_seqnum
				|| !seqnum_higher(seqnum, channel.next_incoming_seqnum);
	}
	if (peer->guarded_unreliable.spent(m_clock_s, 1.0, GUARDED_UNRELIABLE_PER_S))
		return false;
	peer->guarded_unreliable.spend(m_clock_s, 1.0, GUARDED_UNRELIABLE_PER_S);
	return true;
}

// What a server sends a client that has no id yet: acknowledgements of its
// connect packet and the id, the first reliable packet on channel 0. The
// rest is for an earlier client at the same address and port whose peer the
// server still keeps (it ended without a word): taken, it would fill the
// places in our channels where our own peer's packets come, and ours would
// be dropped as duplicates. Unacknowledged, a packet that was ours after all
// comes again.
static bool sentToNewcomer(u8 channelnum, const u8 *data, u32 size)
{
	const u8 *p = data + BASE_HEADER_SIZE;
	u32 n = size - BASE_HEADER_SIZE;
	if (n >= 1 && p[0] == TYPE_CONTROL)
		return true;
	return channelnum == 0 && n >= RELIABLE_HEADER_SIZE && p[0] == TYPE_RELIABLE
			&& readU16(const_cast<u8 *>(p + 1)) == SEQNUM_INITIAL;
}

void Connection::takeFromPeer(PeerState *peer, u8 channelnum, const u8 *data, u32 size)
{
	if (peer->doomed)
		return;
	if (!m_serving && m_peer_id == PEER_ID_NEW && !sentToNewcomer(channelnum, data, size)) {
		CON_TRACE_INFO(this, "Receive(): not for us before our id came; not taking it");
		return;
	}
	if (peer->on_probation) {
		probationDatagram(peer, channelnum, data, size);
		return;
	}
	if (peer->guesses.spent(m_clock_s, PEER_GUESS_BURST, PEER_GUESS_REFILL_PER_S)
			&& !takenWhileGuarded(peer, channelnum, data, size)) {
		CON_TRACE_INFO(this, "Receive(): peer_id=" << peer->id << " is guessed at; not taking"
			" this datagram");
		return;
	}
	channelDatagram(peer, channelnum, data, size);
}

void Connection::accountOutgoing(PeerState *peer, int64_t bytes)
{
	bool was = peer->outgoing_bytes > 0;
	peer->outgoing_bytes += bytes;
	m_outgoing_bytes += bytes;
	bool is = peer->outgoing_bytes > 0;
	if (is && !was)
		m_sending_peers++;
	else if (was && !is)
		m_sending_peers--;
}

u64 Connection::outgoingBytes(u16 peer_id)
{
	PeerState *peer = findPeer(peer_id);
	return peer == NULL ? 0 : peer->outgoing_bytes;
}

u64 Connection::sendFloor(PeerState *peer)
{
	// The window and a quarter: its packets' bookkeeping on top (128 bytes
	// for each of up to 540), and the next few queued while it is full.
	u64 path = (u64)peer->congestion.window() * 5 / 4;
	return path < SEND_SHARE_MIN_BYTES ? path : SEND_SHARE_MIN_BYTES;
}

bool Connection::mayQueue(u16 peer_id)
{
	PeerState *peer = findPeer(peer_id);
	if (peer == NULL)
		return false;
	// Its own path's worth is every peer's, whatever the others hold;
	// beyond it, an equal share while all together are within the budget
	// (what a peer got while it had more room is not taken back, so the
	// total decides too).
	if (peer->outgoing_bytes < sendFloor(peer))
		return true;
	u32 sharing = m_sending_peers + (peer->outgoing_bytes == 0 ? 1 : 0);
	return peer->outgoing_bytes < m_send_budget / sharing && m_outgoing_bytes < m_send_budget;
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

bool Connection::mayHold(PeerState *peer, u32 bytes, bool due)
{
	if (peer->doomed)
		return false;
	u32 own_max = due ? HELD_PEER_MAX_BYTES : HELD_PEER_MAX_BYTES - HELD_DUE_RESERVE_BYTES;
	if (m_serving && peer->held_bytes + bytes > own_max)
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
