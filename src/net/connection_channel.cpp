// The channel state machine: what each arriving packet does to a channel.

#include "connection_internal.h"

namespace con
{

// Resend timing follows the measured round trip within these bounds.
const float RESEND_TIMEOUT_MIN_S = 0.2;
const float RESEND_TIMEOUT_MAX_S = 5.0;
const float RESEND_TIMEOUT_RTT_FACTOR = 4.0;
const float RTT_SMOOTHING = 0.1; // weight of the newest round trip

Channel::Channel() :
	next_outgoing_seqnum(SEQNUM_INITIAL),
	next_incoming_seqnum(SEQNUM_INITIAL),
	next_outgoing_split_seqnum(SEQNUM_INITIAL),
	incoming_reliables_bytes(0)
{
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
	return outcome(r, message, reason);
}

SharedBuffer<u8> Channel::CheckIncomingBuffers(Connection *con, u16 &peer_id)
{
	Connection::FlushAtExit flush(con);
	std::optional<SharedBuffer<u8> > message;
	const char *reason = "";
	ProcessResult r = takeHeldBack(con, peer_id, message, reason);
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
			con->PrintInfo();
			dout_con << "Got CONTROLTYPE_ACK: channelnum=" << ((int)channelnum & 0xff)
				<< ", peer_id=" << peer_id << ", seqnum=" << seqnum << std::endl;
			try {
				BufferedPacket p = outgoing_reliables.popSeqnum(seqnum);
				float rtt = p.totaltime;
				PeerState *peer = con->getPeerState(peer_id);
				if (peer->avg_rtt < 0.001)
					peer->avg_rtt = rtt;
				else
					peer->avg_rtt = (1.0 - RTT_SMOOTHING) * peer->avg_rtt
						+ RTT_SMOOTHING * rtt;
				peer->resend_timeout = RESEND_TIMEOUT_RTT_FACTOR * peer->avg_rtt;
				if (peer->resend_timeout < RESEND_TIMEOUT_MIN_S)
					peer->resend_timeout = RESEND_TIMEOUT_MIN_S;
				if (peer->resend_timeout > RESEND_TIMEOUT_MAX_S)
					peer->resend_timeout = RESEND_TIMEOUT_MAX_S;
			} catch (NotFoundException &e) {
				con->PrintInfo();
				dout_con << "WARNING: ACKed packet not in outgoing queue" << std::endl;
			}
			return handled(reason, "Got an ACK");
		} else if (controltype == CONTROLTYPE_SET_PEER_ID) {
			if (packetdata.getSize() < 4)
				return refuse(reason, "packetdata.getSize() < 4 (SET_PEER_ID header size)");
			u16 peer_id_new = readU16(&packetdata[2]);
			con->PrintInfo();
			dout_con << "Got new peer id: " << peer_id_new << "... ";
			if (con->GetPeerID() != PEER_ID_NEW) {
				dout_con << "WARNING: not changing." << std::endl;
			} else {
				dout_con << "changing." << std::endl;
				con->SetPeerID(peer_id_new);
			}
			return handled(reason, "Got a SET_PEER_ID");
		} else if (controltype == CONTROLTYPE_PING) {
			// The arrival already reset the peer's time-out counter.
			con->PrintInfo();
			dout_con << "PING" << std::endl;
			return handled(reason, "Got a PING");
		} else {
			con->PrintInfo();
			dout_con << "INVALID TYPE_CONTROL: invalid controltype="
				<< ((int)controltype & 0xff) << std::endl;
			return refuse(reason, "Invalid control type");
		}
	} else if (type == TYPE_ORIGINAL) {
		con->PrintInfo();
		dout_con << "RETURNING TYPE_ORIGINAL to user" << std::endl;
		message.emplace(&(*packetdata)[ORIGINAL_HEADER_SIZE],
				packetdata.getSize() - ORIGINAL_HEADER_SIZE);
		return PROCESS_MESSAGE;
	} else if (type == TYPE_SPLIT) {
		if (packetdata.getSize() < SPLIT_HEADER_SIZE)
			return refuse(reason, "packetdata.getSize() < SPLIT_HEADER_SIZE");
		PeerState *peer = con->getPeerState(peer_id);
		BufferedPacket packet = makePacket(peer->address, packetdata,
				con->GetProtocolID(), peer_id, channelnum);
		try {
			incoming_splits.insert(packet, reliable);
		} catch (GotSplitPacketException &e) {
			message.emplace(e.getData());
			con->PrintInfo();
			dout_con << "RETURNING TYPE_SPLIT: Constructed full data, "
				<< "size=" << message->getSize() << std::endl;
			return PROCESS_MESSAGE;
		} catch (AlreadyExistsException &e) {
			// A chunk we already hold: nothing new.
		} catch (InvalidIncomingDataException &e) {
			return refuse(reason, e.what());
		}
		con->PrintInfo();
		dout_con << "BUFFERING TYPE_SPLIT" << std::endl;
		return handled(reason, "Buffered a split packet chunk");
	} else if (type == TYPE_RELIABLE) {
		if (reliable)
			return refuse(reason, "Reliable packet inside a reliable packet");
		if (packetdata.getSize() < RELIABLE_HEADER_SIZE)
			return refuse(reason, "packetdata.getSize() < RELIABLE_HEADER_SIZE");

		u16 seqnum = readU16(&packetdata[1]);
		bool is_future_packet = seqnum_higher(seqnum, next_incoming_seqnum);
		bool is_old_packet = seqnum_higher(next_incoming_seqnum, seqnum);

		if (is_future_packet
				&& incoming_reliables_bytes + BASE_HEADER_SIZE + packetdata.getSize()
						> INCOMING_RELIABLES_MAX_BYTES) {
			dout_con << "DROPPING TYPE_RELIABLE seqnum=" << seqnum
				<< ": too much held back, not acknowledged" << std::endl;
			return handled(reason, "Dropped future reliable packet, buffer full");
		}

		con->PrintInfo();
		if (is_future_packet)
			dout_con << "BUFFERING";
		else if (is_old_packet)
			dout_con << "OLD";
		else
			dout_con << "RECUR";
		dout_con << " TYPE_RELIABLE seqnum=" << seqnum << " next=" << next_incoming_seqnum
			<< " [sending CONTROLTYPE_ACK to peer_id=" << peer_id << "]" << std::endl;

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
		SharedBuffer<u8> payload(&(*packetdata)[RELIABLE_HEADER_SIZE],
				packetdata.getSize() - RELIABLE_HEADER_SIZE);
		return handlePacket(payload, con, peer_id, channelnum, true, message, reason);
	}

	con->PrintInfo();
	dout_con << "Got invalid type=" << ((int)type & 0xff) << std::endl;
	return refuse(reason, "Invalid packet type");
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

	con->PrintInfo();
	dout_con << "UNBUFFERING TYPE_RELIABLE" << " seqnum=" << seqnum
		<< " peer_id=" << peer_id << " channel=" << ((int)channelnum & 0xff) << std::endl;

	next_incoming_seqnum++;

	u32 headers_size = BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE;
	SharedBuffer<u8> payload(&(*p.data)[headers_size], p.data.getSize() - headers_size);
	return handlePacket(payload, con, peer_id, channelnum, true, message, reason);
}

} // namespace con
