// The channel state machine: what each arriving packet does to a channel.

#include "connection_internal.h"

namespace con
{

// Resend timing follows the measured round trip within these bounds; the
// floor is also at least two of the user's time steps (a packet sent just
// before a step ages by a whole step at once).
const float RESEND_TIMEOUT_MIN_S = 0.02;
const float RESEND_TIMEOUT_RTT_FACTOR = 4.0;
const float RESEND_TIMEOUT_STEPS = 2.0;
const float PLAIN_RESEND_TIMEOUT_MIN_S = 0.2;
const float RTT_SMOOTHING = 0.1; // weight of the newest round trip
// A channel whose oldest packet has waited this many round trips (at least
// the minimum: what a busy receiver's thread may take to answer), with no
// acknowledgement for half as long, sends it again, and those that later
// acknowledgements overtook: a lost last packet of a burst has no later ones
// to reveal it.
const double PROBE_RTT_FACTOR = 2.0;
const double PROBE_MIN_S = 0.002;
// ... or the round trip and four of its mean deviations, if longer.
const double PROBE_DEVIATION_FACTOR = 4.0;
const double PROBE_DEVIATION_SMOOTHING = 0.25;

Channel::Channel() :
	next_outgoing_seqnum(SEQNUM_INITIAL),
	next_incoming_seqnum(SEQNUM_INITIAL),
	next_outgoing_split_seqnum(SEQNUM_INITIAL),
	incoming_reliables_bytes(0),
	in_flight(0),
	send_order(0),
	queued(0),
	waiting_for_room(false),
	pace_listed(false),
	resent_acknowledged_next(0),
	resent_acknowledged_count(0),
	due_listed(false),
	last_ack_at(0.0),
	probed(false)
{
}

void PeerState::updateResendTimeout()
{
	float base = RESEND_TIMEOUT_INITIAL_S;
	if (plain_rules) {
		if (avg_rtt >= 0) {
			base = RESEND_TIMEOUT_RTT_FACTOR * avg_rtt;
			if (base < PLAIN_RESEND_TIMEOUT_MIN_S)
				base = PLAIN_RESEND_TIMEOUT_MIN_S;
		}
	} else if (avg_rtt >= 0) {
		float floor = RESEND_TIMEOUT_STEPS * step_dtime;
		if (floor < RESEND_TIMEOUT_MIN_S)
			floor = RESEND_TIMEOUT_MIN_S;
		base = RESEND_TIMEOUT_RTT_FACTOR * avg_rtt;
		if (base < floor)
			base = floor;
	}
	resend_timeout = base;
	if (resend_timeout > RESEND_TIMEOUT_MAX_S)
		resend_timeout = RESEND_TIMEOUT_MAX_S;
}

void PeerState::measuredRoundTrip(float rtt)
{
	if (avg_rtt < 0.001)
		avg_rtt = rtt;
	else
		avg_rtt = (1.0 - RTT_SMOOTHING) * avg_rtt + RTT_SMOOTHING * rtt;
	updateResendTimeout();
}

void PeerState::resentTooEarly()
{
	if (avg_rtt <= 0)
		return;
	avg_rtt *= 2;
	if (avg_rtt > RESEND_TIMEOUT_MAX_S / RESEND_TIMEOUT_RTT_FACTOR)
		avg_rtt = RESEND_TIMEOUT_MAX_S / RESEND_TIMEOUT_RTT_FACTOR;
	updateResendTimeout();
}

void PeerState::measuredProbeRoundTrip(double rtt)
{
	if (probe_rtt < 0) {
		probe_rtt = rtt;
		probe_rtt_deviation = rtt / 2;
		return;
	}
	double deviation = rtt > probe_rtt ? rtt - probe_rtt : probe_rtt - rtt;
	probe_rtt_deviation = (1.0 - PROBE_DEVIATION_SMOOTHING) * probe_rtt_deviation
			+ PROBE_DEVIATION_SMOOTHING * deviation;
	probe_rtt = (1.0 - RTT_SMOOTHING) * probe_rtt + RTT_SMOOTHING * rtt;
}

double PeerState::probeTimeout()
{
	if (plain_rules || probe_rtt < 0)
		return -1;
	double t = PROBE_RTT_FACTOR * probe_rtt;
	// A receiver whose answers come unevenly (a busy thread) gets longer.
	double uneven = probe_rtt + PROBE_DEVIATION_FACTOR * probe_rtt_deviation;
	if (t < uneven)
		t = uneven;
	return t > PROBE_MIN_S ? t : PROBE_MIN_S;
}

u32 Channel::heldBytes()
{
	return incoming_reliables_bytes + incoming_reliables.size() * HELD_ITEM_OVERHEAD_BYTES
			+ incoming_splits.bytes();
}

void Channel::clearHeld()
{
	while (!incoming_reliables.empty())
		incoming_reliables.popFirst();
	incoming_reliables_bytes = 0;
	incoming_splits.clear();
}

void Channel::rememberResentAcknowledged(u16 seqnum)
{
	resent_acknowledged[resent_acknowledged_next] = seqnum;
	resent_acknowledged_next = (resent_acknowledged_next + 1) % 8;
	if (resent_acknowledged_count < 8)
		resent_acknowledged_count++;
}

bool Channel::forgetResentAcknowledged(u16 seqnum)
{
	for (u8 i = 0; i < resent_acknowledged_count; i++) {
		u8 at = (resent_acknowledged_next + 8 - 1 - i) % 8;
		if (resent_acknowledged[at] != seqnum)
			continue;
		// Counted once.
		resent_acknowledged[at] = 0x10000;
		return true;
	}
	return false;
}

static ProcessResult refuse(const char *&reason, const char *text)
{
	reason = text;
	return PROCESS_REFUSED;
}

static ProcessResult handled(const char *&reason, const char *text)
{
	reason = text;
	return PROCESS_HANDLED;
}

static ProcessResult nothing(const char *&reason, const char *text)
{
	reason = text;
	return PROCESS_NOTHING;
}

// The outcome as the exceptions the channel's users see.
static SharedBuffer<u8> outcome(ProcessResult r, std::optional<SharedBuffer<u8> > &message,
		const char *reason)
{
	if (r == PROCESS_MESSAGE)
		return *message;
	if (r == PROCESS_HANDLED)
		throw ProcessedSilentlyException(reason);
	if (r == PROCESS_NOTHING)
		throw NoIncomingDataException(reason);
	throw InvalidIncomingDataException(reason);
}

SharedBuffer<u8> Channel::ProcessPacket(SharedBuffer<u8> packetdata, Connection *con,
		u16 peer_id, u8 channelnum, bool reliable)
{
	// Called from outside the connection's own calls: what it answers goes
	// out before the return.
	Connection::FlushAtExit flush(con);
	std::optional<SharedBuffer<u8> > message;
	const char *reason = "";
	ProcessResult r = handlePacket(packetdata, con, peer_id, channelnum, reliable, message,
			reason);
	if (PeerState *peer = con->findPeer(peer_id))
		con->accountHeld(peer);
	return outcome(r, message, reason);
}

SharedBuffer<u8> Channel::CheckIncomingBuffers(Connection *con, u16 &peer_id)
{
	Connection::FlushAtExit flush(con);
	std::optional<SharedBuffer<u8> > message;
	const char *reason = "";
	ProcessResult r = takeHeldBack(con, peer_id, message, reason);
	if (r != PROCESS_NOTHING)
		if (PeerState *peer = con->findPeer(peer_id))
			con->accountHeld(peer);
	return outcome(r, message, reason);
}

ProcessResult Channel::handlePacket(SharedBuffer<u8> packetdata, Connection *con,
		u16 peer_id, u8 channelnum, bool reliable, std::optional<SharedBuffer<u8> > &message,
		const char *&reason)
{
	IndentationRaiser iraiser(&(con->m_indentation));

	if (packetdata.getSize() < 1)
		return refuse(reason, "packetdata.getSize() < 1");

	u8 type = readU8(&packetdata[0]);

	if (type == TYPE_CONTROL) {
		if (packetdata.getSize() < 2)
			return refuse(reason, "packetdata.getSize() < 2");
		u8 controltype = readU8(&packetdata[1]);

		if (controltype == CONTROLTYPE_ACK) {
			if (packetdata.getSize() < 4)
				return refuse(reason, "packetdata.getSize() < 4 (ACK header size)");
			u16 seqnum = readU16(&packetdata[2]);
			CON_TRACE_INFO(con, "Got CONTROLTYPE_ACK: channelnum=" << ((int)channelnum & 0xff)
				<< ", peer_id=" << peer_id << ", seqnum=" << seqnum);
			con->acknowledged(con->getPeerState(peer_id), channelnum, seqnum);
			return handled(reason, "Got an ACK");
		} else if (controltype == CONTROLTYPE_SET_PEER_ID) {
			if (packetdata.getSize() < 4)
				return refuse(reason, "packetdata.getSize() < 4 (SET_PEER_ID header size)");
			u16 peer_id_new = readU16(&packetdata[2]);
			if (con->GetPeerID() != PEER_ID_NEW) {
				CON_TRACE_INFO(con, "Got new peer id: " << peer_id_new
					<< "... WARNING: not changing.");
			} else {
				CON_TRACE_INFO(con, "Got new peer id: " << peer_id_new << "... changing.");
				con->SetPeerID(peer_id_new);
			}
			return handled(reason, "Got a SET_PEER_ID");
		} else if (controltype == CONTROLTYPE_PING) {
			// The arrival already reset the peer's time-out counter.
			CON_TRACE_INFO(con, "PING");
			return handled(reason, "Got a PING");
		} else {
			CON_TRACE_INFO(con, "INVALID TYPE_CONTROL: invalid controltype="
				<< ((int)controltype & 0xff));
			return refuse(reason, "Invalid control type");
		}
	} else if (type == TYPE_ORIGINAL) {
		CON_TRACE_INFO(con, "RETURNING TYPE_ORIGINAL to user");
		message.emplace(&(*packetdata)[ORIGINAL_HEADER_SIZE],
				packetdata.getSize() - ORIGINAL_HEADER_SIZE);
		return PROCESS_MESSAGE;
	} else if (type == TYPE_SPLIT) {
		if (packetdata.getSize() < SPLIT_HEADER_SIZE)
			return refuse(reason, "packetdata.getSize() < SPLIT_HEADER_SIZE");
		PeerState *peer = con->getPeerState(peer_id);
		// A reliable chunk was let in before it was acknowledged.
		if (!reliable && !con->mayHold(peer, packetdata.getSize() + HELD_ITEM_OVERHEAD_BYTES))
			return refuse(reason, "No room for a split packet chunk");
		BufferedPacket packet = makePacket(peer->address, packetdata,
				con->GetProtocolID(), peer_id, channelnum);
		try {
			incoming_splits.insert(packet, reliable);
		} catch (GotSplitPacketException &e) {
			message.emplace(e.getData());
			CON_TRACE_INFO(con, "RETURNING TYPE_SPLIT: Constructed full data, "
				<< "size=" << message->getSize());
			return PROCESS_MESSAGE;
		} catch (AlreadyExistsException &e) {
			// A chunk we already hold: nothing new.
		} catch (InvalidIncomingDataException &e) {
			return refuse(reason, e.what());
		}
		CON_TRACE_INFO(con, "BUFFERING TYPE_SPLIT");
		return handled(reason, "Buffered a split packet chunk");
	} else if (type == TYPE_RELIABLE) {
		if (reliable)
			return refuse(reason, "Reliable packet inside a reliable packet");
		if (packetdata.getSize() < RELIABLE_HEADER_SIZE)
			return refuse(reason, "packetdata.getSize() < RELIABLE_HEADER_SIZE");

		u16 seqnum = readU16(&packetdata[1]);
		bool is_future_packet = seqnum_higher(seqnum, next_incoming_seqnum);
		bool is_old_packet = seqnum_higher(next_incoming_seqnum, seqnum);

		u32 held_size = BASE_HEADER_SIZE + packetdata.getSize();
		if (is_future_packet
				&& (incoming_reliables_bytes + held_size > INCOMING_RELIABLES_MAX_BYTES
						|| !con->mayHold(con->getPeerState(peer_id),
								held_size + HELD_ITEM_OVERHEAD_BYTES))) {
			CON_TRACE("DROPPING TYPE_RELIABLE seqnum=" << seqnum
				<< ": too much held back, not acknowledged");
			return handled(reason, "Dropped future reliable packet, buffer full");
		}
		// A chunk due now is stored once acknowledged: room is looked for
		// first, and without it the chunk counts as lost.
		if (!is_future_packet && !is_old_packet && packetdata.getSize() > RELIABLE_HEADER_SIZE
				&& packetdata[RELIABLE_HEADER_SIZE] == TYPE_SPLIT
				&& !con->mayHold(con->getPeerState(peer_id),
						packetdata.getSize() + HELD_ITEM_OVERHEAD_BYTES, true)) {
			CON_TRACE("DROPPING TYPE_RELIABLE seqnum=" << seqnum
				<< ": no room for its chunk, not acknowledged");
			return handled(reason, "Dropped reliable split chunk, no room");
		}

		CON_TRACE_INFO(con, (is_future_packet ? "BUFFERING" : is_old_packet ? "OLD" : "RECUR")
			<< " TYPE_RELIABLE seqnum=" << seqnum << " next=" << next_incoming_seqnum
			<< " [sending CONTROLTYPE_ACK to peer_id=" << peer_id << "]");

		// Acknowledged whatever it is: a lost acknowledgement makes the
		// sender resend what we already have.
		SharedBuffer<u8> reply(4);
		writeU8(&reply[0], TYPE_CONTROL);
		writeU8(&reply[1], CONTROLTYPE_ACK);
		writeU16(&reply[2], seqnum);
		con->SendAsPacket(peer_id, channelnum, reply, false);

		if (is_future_packet) {
			PeerState *peer = con->getPeerState(peer_id);
			BufferedPacket packet = makePacket(peer->address, packetdata,
					con->GetProtocolID(), peer_id, channelnum);
			try {
				incoming_reliables.insert(packet);
				incoming_reliables_bytes += packet.data.getSize();
			} catch (AlreadyExistsException &e) {
				// Already buffered.
			}
			return handled(reason, "Buffered future reliable packet");
		} else if (is_old_packet) {
			return refuse(reason, "Got an old reliable packet");
		}

		next_incoming_seqnum++;
		listIfDue(con, peer_id, channelnum);
		SharedBuffer<u8> payload(&(*packetdata)[RELIABLE_HEADER_SIZE],
				packetdata.getSize() - RELIABLE_HEADER_SIZE);
		u16 own_id = con->GetPeerID();
		ProcessResult r = handlePacket(payload, con, peer_id, channelnum, true, message,
				reason);
		// The id just given to us: acknowledged again under it, which shows
		// the server that we receive what it sends.
		if (own_id == PEER_ID_NEW && con->GetPeerID() != PEER_ID_NEW)
			con->SendAsPacket(peer_id, channelnum, reply, false);
		return r;
	}

	CON_TRACE_INFO(con, "Got invalid type=" << ((int)type & 0xff));
	return refuse(reason, "Invalid packet type");
}

void Channel::listIfDue(Connection *con, u16 peer_id, u8 channelnum)
{
	if (due_listed || incoming_reliables.empty())
		return;
	// Due, or already delivered (and to be thrown away on the way).
	if (seqnum_higher(incoming_reliables.getFirstSeqnum(), next_incoming_seqnum))
		return;
	due_listed = true;
	con->m_due.push_back({peer_id, channelnum});
}

ProcessResult Channel::takeHeldBack(Connection *con, u16 &peer_id,
		std::optional<SharedBuffer<u8> > &message, const char *&reason)
{
	u16 firstseqnum = 0;
	// Packets already delivered: they were acknowledged when they came.
	while (!incoming_reliables.empty()) {
		firstseqnum = incoming_reliables.getFirstSeqnum();
		if (!seqnum_higher(next_incoming_seqnum, firstseqnum))
			break;
		incoming_reliables_bytes -= incoming_reliables.popFirst().data.getSize();
	}
	if (incoming_reliables.empty() || firstseqnum != next_incoming_seqnum)
		return nothing(reason, "No relevant data in buffers");

	BufferedPacket p = incoming_reliables.popFirst();
	incoming_reliables_bytes -= p.data.getSize();
	peer_id = readPeerId(*p.data);
	u8 channelnum = readChannel(*p.data);
	u16 seqnum = readU16(&p.data[BASE_HEADER_SIZE + 1]);

	CON_TRACE_INFO(con, "UNBUFFERING TYPE_RELIABLE" << " seqnum=" << seqnum
		<< " peer_id=" << peer_id << " channel=" << ((int)channelnum & 0xff));

	next_incoming_seqnum++;
	listIfDue(con, peer_id, channelnum);

	u32 headers_size = BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE;
	SharedBuffer<u8> payload(&(*p.data)[headers_size], p.data.getSize() - headers_size);
	return handlePacket(payload, con, peer_id, channelnum, true, message, reason);
}

} // namespace con
