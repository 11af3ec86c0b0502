// The peer table: connecting, sending, receiving, resends and time-outs.

#include "connection.h"

namespace con
{

const float RESEND_TIMEOUT_INITIAL_S = 0.5;
const float PING_INTERVAL_S = 5.0;
const u16 PEER_ID_FIRST_CLIENT = 2;
const u16 PEER_ID_MAX = 65535;

Peer::Peer() :
	id(PEER_ID_NEW),
	timeout_counter(0.0),
	ping_timer(0.0),
	resend_timeout(RESEND_TIMEOUT_INITIAL_S),
	avg_rtt(-1.0),
	has_sent_with_id(false),
	serialization_version(255),
	validated(false),
	datagrams_received(0),
	bytes_received(0),
	bytes_sent(0)
{
}

Connection::Connection(u32 protocol_id, u32 max_packet_size, float timeout) :
	m_indentation(0),
	m_protocol_id(protocol_id),
	m_timeout(timeout),
	m_peer_id(PEER_ID_NEW),
	m_max_packet_size(max_packet_size)
{
	if (max_packet_size <= BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE + SPLIT_HEADER_SIZE)
		throw ConnectionException("Maximum packet size leaves no room for the headers");
}

Connection::~Connection()
{
	for (core::map<u16, Peer *>::Iterator i = m_peers.getIterator(); !i.atEnd(); i++)
		delete i->getValue();
	m_peers.clear();
}

void Connection::setTimeoutMs(int timeout)
{
	m_socket.setTimeoutMs(timeout);
}

void Connection::Serve(unsigned short port)
{
	m_socket.Bind(port);
	m_peer_id = PEER_ID_SERVER;
}

void Connection::Connect(Address address)
{
	if (m_peers.find(PEER_ID_SERVER) != NULL)
		throw ConnectionException("Already connected to a server");
	Peer *peer = new Peer();
	peer->id = PEER_ID_SERVER;
	peer->address = address;
	// We chose this address ourselves: no reason to hold anything back.
	peer->validated = true;
	AddPeer(peer);
	m_socket.Bind(0);
	m_peer_id = PEER_ID_NEW;
	SharedBuffer<u8> data(0);
	Send(PEER_ID_SERVER, 0, data, true);
}

bool Connection::Connected()
{
	if (m_peers.size() != 1)
		return false;
	core::map<u16, Peer *>::Node *node = m_peers.find(PEER_ID_SERVER);
	if (node == NULL)
		return false;
	return m_peer_id != PEER_ID_NEW;
}

void Connection::AddPeer(Peer *peer)
{
	m_peers.insert(peer->id, peer);
}

SharedBuffer<u8> Connection::GetFromBuffers(u16 &peer_id)
{
	std::optional<SharedBuffer<u8> > message;
	if (!getFromBuffers(peer_id, message))
		throw NoIncomingDataException("No relevant data in buffers");
	return *message;
}

bool Connection::getFromBuffers(u16 &peer_id, std::optional<SharedBuffer<u8> > &message)
{
	for (core::map<u16, Peer *>::Iterator j = m_peers.getIterator(); !j.atEnd(); j++) {
		Peer *peer = j->getValue();
		for (u16 i = 0; i < CHANNEL_COUNT; i++) {
			Channel *channel = &peer->channels[i];
			// An empty buffer has nothing due; this is the usual case.
			if (channel->incoming_reliables.empty())
				continue;
			const char *reason;
			if (channel->checkIncomingBuffers(this, peer_id, message, reason)
					== PROCESS_MESSAGE)
				return true;
		}
	}
	return false;
}

void Connection::AccountReceived(Peer *peer, u32 size)
{
	if (peer->validated)
		return;
	peer->datagrams_received++;
	peer->bytes_received += size;
	if (peer->datagrams_received >= 2)
		peer->validated = true;
	// What was held back goes out now, as far as the budget allows.
	while (!peer->held_back.empty()) {
		BufferedPacket &p = *peer->held_back.begin();
		if (!peer->validated && peer->bytes_sent + p.data.getSize()
				> UNVALIDATED_SEND_FACTOR * peer->bytes_received)
			break;
		peer->bytes_sent += p.data.getSize();
		BufferedPacket copy = p;
		core::list<BufferedPacket>::Iterator first = peer->held_back.begin();
		peer->held_back.erase(first);
		RawSend(copy);
	}
}

u32 Connection::Receive(u16 &peer_id, u8 *data, u32 datasize)
{
	// One datagram buffer for the connection's life, grown to what the
	// caller's buffer can take plus the base header.
	u32 packet_maxsize = datasize + BASE_HEADER_SIZE;
	if (m_receive_buffer.size() < packet_maxsize)
		m_receive_buffer.resize(packet_maxsize);
	u8 *packetdata = m_receive_buffer.data();

	// Every "continue" drops what was refused and goes on with the next.
	for (;;) {
		// Held-back reliable messages that have become due come first.
		{
			std::optional<SharedBuffer<u8> > message;
			if (getFromBuffers(peer_id, message)) {
				if (message->getSize() > datasize)
					continue; // "Buffer too small for received data"
				if (message->getSize() > 0)
					memcpy(data, **message, message->getSize());
				return message->getSize();
			}
		}

		Address sender;
		s32 received_size = m_socket.Receive(sender, packetdata, packet_maxsize);
		if (received_size < 0)
			throw NoIncomingDataException("No incoming data");
		if ((u32)received_size < BASE_HEADER_SIZE)
			continue; // "No full header received"
		if (readU32(&packetdata[0]) != m_protocol_id)
			continue; // "Invalid protocol id"

		u16 sender_peer_id = readPeerId(packetdata);
		u8 channelnum = readChannel(packetdata);
		if (channelnum >= CHANNEL_COUNT) {
			PrintInfo();
			dout_con << "Receive(): Invalid channel " << ((int)channelnum & 0xff) << std::endl;
			continue; // "Channel doesn't exist"
		}

		if (sender_peer_id == PEER_ID_NEW) {
			for (core::map<u16, Peer *>::Iterator j = m_peers.getIterator(); !j.atEnd(); j++) {
				Peer *peer = j->getValue();
				if (peer->has_sent_with_id)
					continue;
				if (peer->address == sender) {
					sender_peer_id = peer->id;
					PrintInfo();
					dout_con << "WARNING: Assuming unknown peer to be "
						<< "peer_id=" << sender_peer_id << std::endl;
					break;
				}
			}
		}

		bool counted = false;
		if (sender_peer_id == PEER_ID_NEW) {
			u32 peer_id_new = PEER_ID_FIRST_CLIENT;
			for (core::map<u16, Peer *>::Iterator j = m_peers.getIterator(); !j.atEnd(); j++) {
				if ((u32)j->getKey() >= peer_id_new)
					peer_id_new = (u32)j->getKey() + 1;
			}
			// The id space is used up above the highest id: the peers we
			// have keep being served, newcomers wait for that id to go.
			if (peer_id_new > PEER_ID_MAX) {
				PrintInfo();
				dout_con << "Receive(): Got a packet with peer_id=PEER_ID_NEW,"
					" but no peer id is free; refusing it" << std::endl;
				continue;
			}
			PrintInfo();
			dout_con << "Receive(): Got a packet with peer_id=PEER_ID_NEW,"
				" giving peer_id=" << peer_id_new << std::endl;

			Peer *peer = new Peer();
			peer->id = peer_id_new;
			peer->address = sender;
			AddPeer(peer);
			AccountReceived(peer, received_size);
			counted = true;

			SharedBuffer<u8> reply(4);
			writeU8(&reply[0], TYPE_CONTROL);
			writeU8(&reply[1], CONTROLTYPE_SET_PEER_ID);
			writeU16(&reply[2], peer_id_new);
			SendAsPacket(peer_id_new, 0, reply, true);

			sender_peer_id = peer_id_new;
		}

		core::map<u16, Peer *>::Node *node = m_peers.find(sender_peer_id);
		if (node == NULL) {
			PrintInfo();
			dout_con << "Receive(): Peer not found" << std::endl;
			continue; // "Peer not found (possible timeout)"
		}
		Peer *peer = node->getValue();
		// An id is only good from the address it was given to.
		if (!(peer->address == sender))
			continue;

		peer->timeout_counter = 0.0;
		if (!counted)
			AccountReceived(peer, received_size);

		Channel *channel = &(peer->channels[channelnum]);
		SharedBuffer<u8> strippeddata(&packetdata[BASE_HEADER_SIZE],
				received_size - BASE_HEADER_SIZE);
		std::optional<SharedBuffer<u8> > message;
		const char *reason;
		ProcessResult r = channel->processPacket(strippeddata, this, sender_peer_id, channelnum,
				false, message, reason);
		if (r == PROCESS_MESSAGE) {
			PrintInfo();
			dout_con << "ProcessPacket returned data of size " << message->getSize()
				<< std::endl;
			if (message->getSize() > datasize)
				continue; // "Buffer too small for received data"
			if (message->getSize() > 0)
				memcpy(data, **message, message->getSize());
			peer_id = sender_peer_id;
			return message->getSize();
		}
		if (r == PROCESS_HANDLED && !m_socket.WaitData(0))
			throw NoIncomingDataException("No incoming data (2)");
	}
}

void Connection::Send(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable)
{
	ASSERT(channelnum < CHANNEL_COUNT);
	Peer *peer = GetPeer(peer_id);
	Channel *channel = &(peer->channels[channelnum]);
	u32 chunksize_max = m_max_packet_size - BASE_HEADER_SIZE;
	if (reliable)
		chunksize_max -= RELIABLE_HEADER_SIZE;
	core::list<SharedBuffer<u8> > originals = makeAutoSplitPacket(data, chunksize_max,
			channel->next_outgoing_split_seqnum);
	for (core::list<SharedBuffer<u8> >::Iterator i = originals.begin();
			i != originals.end(); i++)
		SendAsPacket(peer_id, channelnum, *i, reliable);
}

void Connection::SendToAll(u8 channelnum, SharedBuffer<u8> data, bool reliable)
{
	for (core::map<u16, Peer *>::Iterator j = m_peers.getIterator(); !j.atEnd(); j++)
		Send(j->getKey(), channelnum, data, reliable);
}

void Connection::SendAsPacket(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable)
{
	Peer *peer = GetPeer(peer_id);
	if (!reliable) {
		BufferedPacket p = makePacket(peer->address, data, m_protocol_id, m_peer_id,
				channelnum);
		SendToPeer(peer, p, false);
		return;
	}

	Channel *channel = &(peer->channels[channelnum]);
	u16 seqnum = channel->next_outgoing_seqnum;
	channel->next_outgoing_seqnum++;
	SharedBuffer<u8> reliable_data = makeReliablePacket(data, seqnum);
	BufferedPacket p = makePacket(peer->address, reliable_data, m_protocol_id, m_peer_id,
			channelnum);
	try {
		channel->outgoing_reliables.insert(p);
	} catch (AlreadyExistsException &e) {
		PrintInfo();
		dout_con << "WARNING: Going to send a reliable packet seqnum=" << seqnum
			<< " that is already in outgoing buffer" << std::endl;
	}
	SendToPeer(peer, p, false);
}

void Connection::SendToPeer(Peer *peer, const BufferedPacket &packet, bool resend)
{
	if (!peer->validated) {
		if (peer->bytes_sent + packet.data.getSize()
				> UNVALIDATED_SEND_FACTOR * peer->bytes_received) {
			// A resend stays in the outgoing buffer and its timer runs on;
			// a first sending waits for the peer to speak again.
			if (!resend && peer->held_back.size() < HELD_BACK_MAX)
				peer->held_back.push_back(packet);
			return;
		}
		peer->bytes_sent += packet.data.getSize();
	}
	RawSend(packet);
}

void Connection::RawSend(const BufferedPacket &packet)
{
	m_socket.Send(packet.address, *packet.data, packet.data.getSize());
}

void Connection::RunTimeouts(float dtime)
{
	core::list<u16> timeouted_peers;
	for (core::map<u16, Peer *>::Iterator j = m_peers.getIterator(); !j.atEnd(); j++) {
		Peer *peer = j->getValue();

		peer->timeout_counter += dtime;
		if (peer->timeout_counter > m_timeout) {
			PrintInfo();
			dout_con << "RunTimeouts(): Peer " << peer->id << " has timed out."
				<< " (source=peer->timeout_counter)" << std::endl;
			timeouted_peers.push_back(j->getKey());
			continue;
		}

		float resend_timeout = peer->resend_timeout;
		bool marked = false;
		for (u16 i = 0; i < CHANNEL_COUNT; i++) {
			Channel *channel = &peer->channels[i];
			channel->incoming_splits.removeUnreliableTimedOuts(dtime, m_timeout);
			channel->outgoing_reliables.incrementTimeouts(dtime);
			if (channel->outgoing_reliables.anyTotaltimeReached(m_timeout)) {
				PrintInfo();
				dout_con << "RunTimeouts(): Peer " << peer->id << " has timed out."
					<< " (source=reliable packet totaltime)" << std::endl;
				if (!marked)
					timeouted_peers.push_back(j->getKey());
				marked = true;
				continue;
			}
			core::list<BufferedPacket> timed_outs =
					channel->outgoing_reliables.getTimedOuts(resend_timeout);
			channel->outgoing_reliables.resetTimedOuts(resend_timeout);
			for (core::list<BufferedPacket>::Iterator k = timed_outs.begin();
					k != timed_outs.end(); k++) {
				PrintInfo();
				dout_con << "RE-SENDING timed-out RELIABLE: "
					<< "peer_id=" << peer->id
					<< ", channel=" << ((int)readChannel(*k->data) & 0xff)
					<< ", seqnum=" << readU16(&k->data[BASE_HEADER_SIZE + 1])
					<< std::endl;
				SendToPeer(peer, *k, true);
			}
		}

		peer->ping_timer += dtime;
		if (peer->ping_timer >= PING_INTERVAL_S) {
			SharedBuffer<u8> data(2);
			writeU8(&data[0], TYPE_CONTROL);
			writeU8(&data[1], CONTROLTYPE_PING);
			SendAsPacket(peer->id, 0, data, true);
			peer->ping_timer = 0.0;
		}
	}

	for (core::list<u16>::Iterator i = timeouted_peers.begin(); i != timeouted_peers.end(); i++) {
		PrintInfo();
		dout_con << "RunTimeouts(): Removing peer " << *i << std::endl;
		core::map<u16, Peer *>::Node *node = m_peers.find(*i);
		delete node->getValue();
		m_peers.remove(*i);
	}
}

Peer *Connection::GetPeer(u16 peer_id)
{
	core::map<u16, Peer *>::Node *node = m_peers.find(peer_id);
	if (node == NULL)
		throw PeerNotFoundException("Peer not found (possible timeout)");
	ASSERT(node->getValue()->id == peer_id);
	return node->getValue();
}

Peer *Connection::GetPeerNoEx(u16 peer_id)
{
	core::map<u16, Peer *>::Node *node = m_peers.find(peer_id);
	if (node == NULL)
		return NULL;
	ASSERT(node->getValue()->id == peer_id);
	return node->getValue();
}

void Connection::PrintInfo()
{
	dout_con << m_socket.GetHandle() << " " << "con " << m_peer_id << ": ";
	for (s16 i = 0; i < (s16)m_indentation - 1; i++)
		dout_con << "  ";
}

} // namespace con
