// The peer table: connecting, sending, receiving, resends and time-outs.

#include "connection_internal.h"
#include <chrono>
#include <cmath>

namespace con
{

const float PING_INTERVAL_S = 5.0;
// A client that has no id asks again this often while its round trip is
// not known.
const float ID_ASK_UNMEASURED_S = 0.25;
const float HANDSHAKE_RESEND_RTTS = 2.0;
const float HANDSHAKE_RESEND_MIN_S = 0.1;
const float HANDSHAKE_RESEND_MAX_S = 2.0;

// Datagrams read from the socket per system call, and the room for each:
// the largest a UDP datagram can be, so that none is cut.
const u32 RECEIVE_BATCH = 32;
const u32 DATAGRAM_ROOM = 65536;
// What a datagram takes of a receive buffer, at most about (the system's
// bookkeeping included), and the share of the buffer that reliable packets
// in flight may fill with their acknowledgements.
const u32 BUFFER_BYTES_PER_DATAGRAM = 1024;
const u32 IN_FLIGHT_BUFFER_SHARE = 2;
const u32 IN_FLIGHT_MIN = 64;
// Without a socket: as a receive buffer of 8 MiB would hold.
const u32 IN_FLIGHT_BY_HAND = 4096;

float handshakeResendInterval(float avg_rtt, float unmeasured)
{
	if (avg_rtt < 0)
		return unmeasured;
	float t = HANDSHAKE_RESEND_RTTS * avg_rtt;
	return std::min(std::max(t, HANDSHAKE_RESEND_MIN_S), HANDSHAKE_RESEND_MAX_S);
}

Peer::Peer() :
	id(PEER_ID_NEW),
	timeout_counter(0.0),
	resend_timeout(RESEND_TIMEOUT_INITIAL_S),
	avg_rtt(-1.0),
	serialization_version(255),
	features(0)
{
}

PeerState::PeerState() :
	ping_timer(0.0),
	has_sent_with_id(false),
	step_dtime(0.0),
	plain_rules(false),
	probe_rtt(-1.0),
	probe_rtt_deviation(0.0),
	doomed(false),
	in_flight_bytes(0),
	guesses(PEER_GUESS_BURST),
	guarded_unreliable(1.0),
	on_probation(false),
	challenge(0),
	probation_since(0.0),
	challenge_sent_at(0.0),
	outgoing_bytes(0),
	held_bytes(0),
	held_since(0.0)
{
}

Connection::Connection(u32 protocol_id, u32 max_packet_size, float timeout,
		Transport transport) :
	m_indentation(0),
	m_protocol_id(protocol_id),
	m_timeout(timeout),
	m_peer_id(PEER_ID_NEW),
	m_max_packet_size(max_packet_size),
	m_transport(transport),
	m_rules(SendRules::ADAPTIVE),
	m_timeout_ms(0),
	m_inbox_next(0),
	m_in_flight_total(0),
	m_in_flight_cap(IN_FLIGHT_BY_HAND),
	m_serving_waiting_room(false)
{
	if (max_packet_size <= BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE + SPLIT_HEADER_SIZE)
		throw ConnectionException("Maximum packet size leaves no room for the headers");
	if (transport == Transport::SOCKET) {
		m_socket.emplace();
		m_in_flight_cap = m_socket->receiveBufferBytes()
				/ (BUFFER_BYTES_PER_DATAGRAM * IN_FLIGHT_BUFFER_SHARE);
		if (m_in_flight_cap < IN_FLIGHT_MIN)
			m_in_flight_cap = IN_FLIGHT_MIN;
	}
}

Connection::~Connection()
{
	for (core::map<u16, PeerState *>::Iterator i = m_peers.getIterator(); !i.atEnd(); i++)
		delete i->getValue();
	m_peers.clear();
}

void Connection::setTimeoutMs(int timeout)
{
	m_timeout_ms = timeout;
}

void Connection::Serve(unsigned short port, unsigned int bind_address)
{
	if (m_socket)
		m_socket->Bind(port, bind_address);
	m_peer_id = PEER_ID_SERVER;
	m_serving = true;
	usePeerSlots();
}

void Connection::Connect(Address address)
{
	FlushAtExit flush(this);
	if (m_peers.find(PEER_ID_SERVER) != NULL)
		throw ConnectionException("Already connected to a server");
	PeerState *peer = new PeerState();
	peer->id = PEER_ID_SERVER;
	peer->address = address;
	AddPeer(peer);
	if (m_socket)
		m_socket->Bind(0);
	m_peer_id = PEER_ID_NEW;
	SharedBuffer<u8> data(0);
	queueMessage(PEER_ID_SERVER, 0, data, true);
}

void Connection::SetPeerID(u16 id)
{
	m_peer_id = id;
	if (m_serving)
		return;
	for (core::map<u16, PeerState *>::Iterator i = m_peers.getIterator(); !i.atEnd(); i++)
		for (u8 c = 0; c < CHANNEL_COUNT; c++)
			i->getValue()->channels[c].outgoing_reliables.setSenderId(id);
}

bool Connection::Connected()
{
	if (m_peers.size() != 1)
		return false;
	core::map<u16, PeerState *>::Node *node = m_peers.find(PEER_ID_SERVER);
	if (node == NULL)
		return false;
	return m_peer_id != PEER_ID_NEW;
}

void Connection::setSendRules(SendRules rules)
{
	m_rules = rules;
	for (core::map<u16, PeerState *>::Iterator i = m_peers.getIterator(); !i.atEnd(); i++)
		i->getValue()->plain_rules = rules == SendRules::PLAIN;
}

bool Connection::takeDueMessage(u16 &peer_id, std::optional<SharedBuffer<u8> > &message)
{
	while (!m_due.empty()) {
		ChannelRef ref = m_due.front();
		m_due.pop_front();
		PeerState *peer = findPeer(ref.peer_id);
		if (peer == NULL)
			continue;
		Channel *channel = &peer->channels[ref.channel];
		channel->due_listed = false;
		// Taking one lists the channel again if the next is due too.
		const char *reason;
		ProcessResult r = channel->takeHeldBack(this, peer_id, message, reason);
		accountHeld(peer);
		if (r == PROCESS_MESSAGE)
			return true;
	}
	return false;
}

u32 Connection::Receive(u16 &peer_id, u8 *data, u32 datasize)
{
	u32 size;
	if (!pollMessage(peer_id, data, datasize, size))
		throw NoIncomingDataException("No incoming data");
	return size;
}

bool Connection::pollMessage(u16 &peer_id, u8 *data, u32 datasize, u32 &size)
{
	FlushAtExit flush(this);
	bool read = false; // the socket has been read in this call
	// Every "continue" drops what was refused and goes on with the next.
	for (;;) {
		// Complete messages first, then held-back reliable ones that have
		// become due, then datagrams already read, then the socket.
		std::optional<SharedBuffer<u8> > message;
		u16 from = 0;
		bool reliable = true; // held back until due: reliable
		if (!m_delivered.empty()) {
			from = m_delivered.front().peer_id;
			message.emplace(m_delivered.front().data);
			reliable = m_delivered.front().reliable;
			m_delivered.pop_front();
		} else if (!takeDueMessage(from, message)) {
			if (m_inbox && m_inbox_next < m_inbox->count()) {
				u32 i = m_inbox_next++;
				// Longer than any datagram can be: not ours.
				if (!m_inbox->cut(i))
					handleDatagram(m_inbox->address(i), m_inbox->data(i),
							m_inbox->size(i));
				continue;
			}
			if (!m_socket || !readSocket(read ? 0 : m_timeout_ms))
				return false;
			read = true;
			continue;
		}
		if (message->getSize() > datasize)
			continue; // "Buffer too small for received data"
		if (message->getSize() > 0)
			memcpy(data, **message, message->getSize());
		peer_id = from;
		size = message->getSize();
		m_last_reliable = reliable;
		return true;
	}
}

bool Connection::readSocket(int wait_ms)
{
	if (!m_inbox)
		m_inbox.reset(new SocketBatch(RECEIVE_BATCH, DATAGRAM_ROOM));
	m_inbox_next = 0;
	// What comes is taken in at the time it is read.
	if (m_calls > 0)
		m_call_clock_s = readClock();
	double now = clockNow();
	if (now >= m_probe_due_s)
		runProbes(now);
	if (m_socket->receiveBatch(*m_inbox) > 0)
		return true;
	// The wait ends in time for the next probe and the next paced sending.
	double due = std::min(m_probe_due_s, m_pace_due_s);
	if (due - now < wait_ms * 0.001)
		wait_ms = (int)std::ceil((due - now) * 1000);
	bool came = wait_ms > 0 && m_socket->WaitData(wait_ms);
	if (wait_ms > 0 && m_calls > 0)
		m_call_clock_s = readClock();
	if (!came) {
		runProbes(clockNow());
		return false;
	}
	return m_socket->receiveBatch(*m_inbox) > 0;
}

int Connection::receiveWaitMs(int max_ms)
{
	double left_s = std::min(m_probe_due_s, m_pace_due_s) - clockNow();
	if (left_s < max_ms * 0.001)
		return left_s > 0 ? (int)std::ceil(left_s * 1000) : 0;
	return max_ms;
}

bool Connection::waitForDatagram(int wait_ms, int wake_fd)
{
	if (!m_socket)
		return false;
	return m_socket->WaitData(wait_ms, wake_fd);
}

double Connection::clockNow()
{
	if (!m_socket)
		return m_clock_s;
	if (m_call_clock_s >= 0)
		return m_call_clock_s;
	return readClock();
}

double Connection::readClock()
{
	if (!m_socket)
		return -1.0;
	return std::chrono::duration<double>(
			std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Connection::probeDueAt(double at)
{
	if (at < m_probe_due_s)
		m_probe_due_s = at;
}

void Connection::runProbes(double now)
{
	if (now < m_probe_due_s)
		return;
	m_probe_due_s = HUGE_VAL;
	for (core::map<u16, PeerState *>::Iterator j = m_peers.getIterator(); !j.atEnd(); j++) {
		PeerState *peer = j->getValue();
		double timeout = peer->probeTimeout();
		if (timeout < 0)
			continue;
		for (u8 c = 0; c < CHANNEL_COUNT; c++) {
			Channel *channel = &peer->channels[c];
			if (channel->in_flight == 0 || channel->probed)
				continue;
			// Due when the oldest packet has waited a few round trips and
			// acknowledgements have stopped for about one.
			double due = channel->outgoing_reliables.oldestSentAt() + timeout;
			if (due < channel->last_ack_at + timeout / 2)
				due = channel->last_ack_at + timeout / 2;
			if (now < due) {
				probeDueAt(due);
				continue;
			}
			core::list<BufferedPacket> out = channel->outgoing_reliables.takeProbe(now,
					timeout, channel->send_order);
			if (out.empty())
				continue;
			// Once until an acknowledgement comes; then the timer's turn.
			channel->probed = true;
			for (core::list<BufferedPacket>::Iterator k = out.begin(); k != out.end(); k++) {
				resend(peer, *k);
				m_stats.probes++;
			}
		}
	}
}

void Connection::processDatagram(const Address &sender, const u8 *data, size_t size)
{
	FlushAtExit flush(this);
	if (size > DATAGRAM_ROOM)
		return; // longer than a datagram can be
	handleDatagram(sender, data, (u32)size);
}

std::vector<Datagram> Connection::takeSent()
{
	std::vector<Datagram> sent;
	sent.swap(m_sent);
	return sent;
}

void Connection::handleDatagram(const Address &sender, const u8 *packetdata, u32 received_size)
{
	if (received_size < BASE_HEADER_SIZE)
		return; // "No full header received"
	if (readU32(const_cast<u8 *>(packetdata)) != m_protocol_id)
		return; // "Invalid protocol id"

	u16 sender_peer_id = readPeerId(const_cast<u8 *>(packetdata));
	u8 channelnum = readChannel(const_cast<u8 *>(packetdata));
	if (channelnum >= CHANNEL_COUNT) {
		CON_TRACE_INFO(this, "Receive(): Invalid channel " << ((int)channelnum & 0xff));
		return; // "Channel doesn't exist"
	}

	// Newcomer traffic, whatever its address: a peer's own datagrams carry
	// its id (a client's resends from before it had its id come before its
	// proof, or late and repeated).
	if (sender_peer_id == PEER_ID_NEW) {
		if (peerAt(sender) == NULL)
			answerNewcomer(sender, packetdata, received_size);
		else
			answerKnownNewcomer(sender, packetdata, received_size);
		return;
	}
	// A peer's datagrams need its id and its address and port.
	PeerState *at = peerAt(sender);
	if (at != NULL) {
		if (at->id == sender_peer_id)
			takeFromPeer(at, channelnum, packetdata, received_size);
		else
			peerGuessed(at, sender, sender_peer_id);
		return;
	}
	if (findPeer(sender_peer_id) != NULL) {
		// An id is only good from the address it was given to.
		newcomerGuessed(sender, sender_peer_id);
		return;
	}
	// Only the id we gave proves that the sender receives what we send.
	PeerState *peer = admitProved(sender, sender_peer_id);
	if (peer == NULL) {
		CON_TRACE_INFO(this, "Receive(): Peer not found");
		return; // "Peer not found (possible timeout)"
	}
	takeFromPeer(peer, channelnum, packetdata, received_size);
}

void Connection::channelDatagram(PeerState *peer, u8 channelnum, const u8 *packetdata,
		u32 received_size)
{
	u16 sender_peer_id = peer->id;
	peer->timeout_counter = 0.0;

	Channel *channel = &(peer->channels[channelnum]);
	SharedBuffer<u8> strippeddata(&packetdata[BASE_HEADER_SIZE],
			received_size - BASE_HEADER_SIZE);
	std::optional<SharedBuffer<u8> > message;
	const char *reason;
	ProcessResult r = channel->handlePacket(strippeddata, this, sender_peer_id, channelnum,
			false, message, reason);
	accountHeld(peer);
	if (r != PROCESS_MESSAGE)
		return;
	CON_TRACE_INFO(this, "ProcessPacket returned data of size " << message->getSize());
	m_delivered.push_back({sender_peer_id, *message,
			packetdata[BASE_HEADER_SIZE] == TYPE_RELIABLE});
}

void Connection::Send(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable)
{
	FlushAtExit flush(this);
	queueMessage(peer_id, channelnum, data, reliable);
}

void Connection::queueMessage(u16 peer_id, u8 channelnum, SharedBuffer<u8> data,
		bool reliable)
{
	ASSERT(channelnum < CHANNEL_COUNT);
	PeerState *peer = getPeerState(peer_id);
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
	FlushAtExit flush(this);
	for (core::map<u16, PeerState *>::Iterator j = m_peers.getIterator(); !j.atEnd(); j++)
		if (!j->getValue()->on_probation)
			queueMessage(j->getKey(), channelnum, data, reliable);
}

void Connection::SendAsPacket(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable)
{
	PeerState *peer = getPeerState(peer_id);
	if (!reliable) {
		BufferedPacket p = makePacket(peer->address, data, m_protocol_id, m_peer_id,
				channelnum);
		RawSend(p);
		return;
	}

	Channel *channel = &(peer->channels[channelnum]);
	// Numbers go out in order: behind those that wait for theirs.
	if (!channel->unnumbered.empty()
			|| channel->outgoing_reliables.size() >= NUMBERED_MAX_PACKETS) {
		channel->unnumbered.push_back(data);
		accountOutgoing(peer, unnumberedBytes(data));
		return;
	}
	numberPacket(peer, channelnum, data);
	sendQueued(peer, channelnum);
}

u32 Connection::unnumberedBytes(const SharedBuffer<u8> &data)
{
	// As it will count once numbered, headers included.
	return BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE + data.getSize() + HELD_ITEM_OVERHEAD_BYTES;
}

void Connection::numberPacket(PeerState *peer, u8 channelnum, SharedBuffer<u8> data)
{
	Channel *channel = &(peer->channels[channelnum]);
	u16 seqnum = channel->next_outgoing_seqnum;
	channel->next_outgoing_seqnum++;
	SharedBuffer<u8> reliable_data = makeReliablePacket(data, seqnum);
	BufferedPacket p = makePacket(peer->address, reliable_data, m_protocol_id, m_peer_id,
			channelnum);
	// It waits in the buffer for room in the send window.
	p.queued = true;
	try {
		channel->outgoing_reliables.insert(p);
		accountOutgoing(peer, p.data.getSize() + HELD_ITEM_OVERHEAD_BYTES);
	} catch (AlreadyExistsException &e) {
		CON_TRACE_INFO(this, "WARNING: Going to send a reliable packet seqnum=" << seqnum
			<< " that is already in outgoing buffer");
		p.queued = false;
		RawSend(p);
		return;
	}
	channel->queued++;
}

void Connection::numberWaiting(PeerState *peer, u8 channelnum)
{
	Channel *channel = &(peer->channels[channelnum]);
	while (!channel->unnumbered.empty()
			&& channel->outgoing_reliables.size() < NUMBERED_MAX_PACKETS) {
		SharedBuffer<u8> data = channel->unnumbered.front();
		channel->unnumbered.pop_front();
		accountOutgoing(peer, -(int64_t)unnumberedBytes(data));
		numberPacket(peer, channelnum, data);
	}
}

void Connection::sendQueued(PeerState *peer, u8 channelnum)
{
	Channel *channel = &peer->channels[channelnum];
	if (channel->queued == 0)
		return;
	u32 shared = m_in_flight_cap > m_in_flight_total ? m_in_flight_cap - m_in_flight_total : 0;
	// Channels already waiting for that room get it first, in turn.
	if (!m_waiting_room.empty() && !m_serving_waiting_room)
		shared = 0;
	u32 n = std::min(shared, channel->queued);
	double now = clockNow();
	CongestionController &cc = peer->congestion;
	bool held_by_pacing = false;
	if (peer->plain_rules) {
		n = channel->queued;
	} else {
		// The window and the pacing count whole datagrams of the largest size.
		const u32 wire = m_max_packet_size + DATAGRAM_OVERHEAD_BYTES;
		u32 window = cc.window();
		u32 room = peer->in_flight_bytes < window ? (window - peer->in_flight_bytes) / wire : 0;
		if (room == 0 && peer->in_flight_bytes == 0)
			room = 1;
		u32 paced = 0;
		if (cc.nextSendAt() <= now) {
			u32 allowance = cc.pacingAllowance(now, pacingSlack(peer));
			paced = std::max<u32>(std::max(allowance, cc.sendQuantum()) / wire, 1);
		}
		// A channel's first few packets in flight go whatever the window
		// and the pacing say: a chat line or a goodbye does not wait behind
		// a stream of blocks on another channel.
		u32 floor = channel->in_flight < CHANNEL_FLOOR_PACKETS
				? CHANNEL_FLOOR_PACKETS - channel->in_flight : 0;
		room = std::max(room, floor);
		if (paced < std::min(n, room) && paced < floor)
			paced = floor;
		n = std::min(n, room);
		if (paced < n) {
			n = paced;
			held_by_pacing = true;
		}
	}
	if (n > 0) {
		if (channel->in_flight == 0) {
			// A new flight: its acknowledgements are awaited from now.
			channel->last_ack_at = now;
			channel->probed = false;
			double timeout = peer->probeTimeout();
			if (timeout >= 0)
				probeDueAt(now + timeout);
		}
		u32 bytes_out = 0;
		core::list<BufferedPacket> out = channel->outgoing_reliables.takeQueued(n,
				channel->send_order, now, [&](BufferedPacket &p) {
					u32 bytes = p.data.getSize() + DATAGRAM_OVERHEAD_BYTES;
					cc.sent(now, bytes, peer->in_flight_bytes, p.note);
					peer->in_flight_bytes += bytes;
					bytes_out += bytes;
				});
		for (core::list<BufferedPacket>::Iterator i = out.begin(); i != out.end(); i++)
			RawSend(*i);
		channel->queued -= out.size();
		channel->in_flight += out.size();
		m_in_flight_total += out.size();
		if (!peer->plain_rules)
			cc.paced(now, bytes_out, pacingSlack(peer));
	}
	// Nothing left to send with room to spare: the path is not what limits.
	if (!peer->plain_rules && peer->in_flight_bytes < cc.window()) {
		bool more = false;
		for (u8 c = 0; c < CHANNEL_COUNT; c++)
			more = more || peer->channels[c].queued > 0;
		if (!more)
			cc.appLimited(peer->in_flight_bytes);
	}
	if (held_by_pacing && channel->queued > 0) {
		if (!channel->pace_listed) {
			channel->pace_listed = true;
			m_paced.push_back({peer->id, channelnum});
		}
		if (cc.nextSendAt() < m_pace_due_s)
			m_pace_due_s = cc.nextSendAt();
	}
	// Held back by the room all peers share: sent when acknowledgements of
	// any peer make room (the peer's own window reopens by its own).
	if (channel->queued > 0 && n == shared && !channel->waiting_for_room) {
		channel->waiting_for_room = true;
		m_waiting_room.push_back({peer->id, channelnum});
	}
}

void Connection::servePaced(double now)
{
	if (now < m_pace_due_s)
		return;
	m_pace_due_s = HUGE_VAL;
	// Each sends what its pacing allows and lists itself again if more waits.
	std::deque<ChannelRef> due;
	due.swap(m_paced);
	for (const ChannelRef &ref : due) {
		PeerState *peer = findPeer(ref.peer_id);
		if (peer == NULL)
			continue;
		peer->channels[ref.channel].pace_listed = false;
		sendQueued(peer, ref.channel);
	}
}

double Connection::pacingSlack(PeerState *peer)
{
	return m_socket ? 0.0 : peer->step_dtime;
}

void Connection::resend(PeerState *peer, const BufferedPacket &packet)
{
	CON_TRACE_INFO(this, "RE-SENDING RELIABLE: peer_id=" << peer->id
		<< ", channel=" << ((int)readChannel(*packet.data) & 0xff)
		<< ", seqnum=" << readU16(&packet.data[BASE_HEADER_SIZE + 1]));
	RawSend(packet);
}

void Connection::acknowledged(PeerState *peer, u8 channelnum, u16 seqnum)
{
	Channel *channel = &peer->channels[channelnum];
	RPBSearchResult i = channel->outgoing_reliables.findPacket(seqnum);
	if (i == channel->outgoing_reliables.notFound()) {
		CON_TRACE_INFO(this, "WARNING: ACKed packet not in outgoing queue");
		// A second acknowledgement of a packet resent for its time-out:
		// both sendings arrived, the time-out was too short. The round trip
		// is longer than measured (when every packet is resent before its
		// acknowledgement, none would measure it); the first sendings whose
		// acknowledgements come before their resends correct it from there.
		if (!peer->plain_rules && channel->forgetResentAcknowledged(seqnum))
			peer->resentTooEarly();
		return;
	}
	bool sent = !i->queued;
	bool first_sending = i->resends == 0;
	bool timed_out_last = i->timeouts > 0 && !i->fast_resent;
	float rtt = i->totaltime;
	double sent_at = i->sent_at;
	u32 acked_order = i->send_order;
	DeliveryNote note = i->note;
	u32 bytes = i->data.getSize() + DATAGRAM_OVERHEAD_BYTES;
	accountOutgoing(peer, -(int64_t)(i->data.getSize() + HELD_ITEM_OVERHEAD_BYTES));
	channel->outgoing_reliables.popSeqnum(seqnum);
	numberWaiting(peer, channelnum);
	if (timed_out_last)
		channel->rememberResentAcknowledged(seqnum);
	if (!sent) {
		// Acknowledged before we sent it: nothing was measured.
		channel->queued--;
		sendQueued(peer, channelnum);
		return;
	}
	channel->in_flight--;
	m_in_flight_total--;
	peer->in_flight_bytes -= std::min(bytes, peer->in_flight_bytes);
	// A resent packet's acknowledgement may answer any of its sendings.
	if (first_sending || peer->plain_rules)
		peer->measuredRoundTrip(rtt);
	if (peer->plain_rules)
		return;
	double now = clockNow();
	if (first_sending)
		peer->measuredProbeRoundTrip(now - sent_at);
	peer->congestion.acknowledged(now, bytes, note, first_sending ? now - sent_at : -1.0,
			peer->in_flight_bytes);
	channel->last_ack_at = now;
	channel->probed = false;
	if (channel->in_flight > 0 && peer->probeTimeout() >= 0)
		probeDueAt(now + peer->probeTimeout() / 2);
	// Packets before it that later ones have overtaken often enough are
	// lost: sent again now, not at their time-out.
	core::list<BufferedPacket> gaps = channel->outgoing_reliables.countLaterAck(seqnum,
			acked_order, FAST_RESEND_ACKS, channel->send_order, now);
	for (core::list<BufferedPacket>::Iterator k = gaps.begin(); k != gaps.end(); k++) {
		resend(peer, *k);
		m_stats.fast_resends++;
	}
	sendQueued(peer, channelnum);
}

void Connection::RawSend(const BufferedPacket &packet)
{
	m_outbox.push_back(packet);
}

void Connection::flush()
{
	// What waited for its pacing time goes by the time now: the call may
	// have handled a whole batch since it read the clock.
	if (!m_paced.empty()) {
		if (m_calls > 0)
			m_call_clock_s = readClock();
		servePaced(clockNow());
	}
	m_serving_waiting_room = true;
	while (!m_waiting_room.empty() && m_in_flight_total < m_in_flight_cap) {
		ChannelRef ref = m_waiting_room.front();
		m_waiting_room.pop_front();
		PeerState *peer = findPeer(ref.peer_id);
		if (peer == NULL)
			continue;
		peer->channels[ref.channel].waiting_for_room = false;
		sendQueued(peer, ref.channel);
	}
	m_serving_waiting_room = false;
	if (m_outbox.empty())
		return;
	m_stats.datagrams_sent += m_outbox.size();
	if (!m_socket) {
		for (const BufferedPacket &p : m_outbox)
			m_sent.push_back({p.address,
					std::vector<u8>(*p.data, *p.data + p.data.getSize())});
	} else {
		// A datagram the system refuses is lost like one the network drops:
		// a reliable one stays queued for its resend, and the rest go on.
		std::vector<OutgoingDatagram> batch;
		batch.reserve(m_outbox.size());
		for (const BufferedPacket &p : m_outbox)
			batch.push_back({p.address, *p.data, p.data.getSize()});
		m_stats.send_failures += m_socket->sendBatch(batch.data(), batch.size());
	}
	m_outbox.clear();
}

void Connection::RunTimeouts(float dtime)
{
	FlushAtExit flush(this);
	m_clock_s += dtime;
	core::list<u16> timeouted_peers;
	for (core::map<u16, PeerState *>::Iterator j = m_peers.getIterator(); !j.atEnd(); j++)
		if (peerTimeouts(j->getValue(), dtime))
			timeouted_peers.push_back(j->getKey());

	for (core::list<u16>::Iterator i = timeouted_peers.begin(); i != timeouted_peers.end(); i++) {
		CON_TRACE_INFO(this, "RunTimeouts(): Removing peer " << *i);
		removePeer(*i);
	}
	runProbes(clockNow());
	m_gate.forgetStale(m_clock_s);
}

bool Connection::peerTimeouts(PeerState *peer, float dtime)
{
	if (peer->doomed)
		return true;
	// Nothing goes to it but its challenge, and it has its time for that.
	if (peer->on_probation)
		return m_clock_s - peer->probation_since > PROBATION_S;

	peer->timeout_counter += dtime;
	if (peer->timeout_counter > m_timeout) {
		CON_TRACE_INFO(this, "RunTimeouts(): Peer " << peer->id << " has timed out."
			<< " (source=peer->timeout_counter)");
		return true;
	}

	// The user's time step while packets are out bounds the resend
	// time-out from below; it follows a shorter step slowly.
	bool out = false;
	for (u16 i = 0; i < CHANNEL_COUNT; i++)
		out = out || peer->channels[i].in_flight > 0;
	if (out) {
		float step = dtime < RESEND_TIMEOUT_MAX_S ? dtime : RESEND_TIMEOUT_MAX_S;
		if (step > peer->step_dtime)
			peer->step_dtime = step;
		else
			peer->step_dtime += 0.05 * (step - peer->step_dtime);
		peer->updateResendTimeout();
	}

	float resend_timeout = peer->resend_timeout;
	bool marked = false;
	for (u16 i = 0; i < CHANNEL_COUNT; i++) {
		Channel *channel = &peer->channels[i];
		if (channel->incoming_splits.size() > 0) {
			channel->incoming_splits.removeUnreliableTimedOuts(dtime, m_timeout);
			accountHeld(peer);
		}
		if (channel->outgoing_reliables.empty())
			continue;
		channel->outgoing_reliables.incrementTimeouts(dtime);
		if (channel->outgoing_reliables.anyTotaltimeReached(m_timeout)) {
			CON_TRACE_INFO(this, "RunTimeouts(): Peer " << peer->id << " has timed out."
				<< " (source=reliable packet totaltime)");
			marked = true;
			continue;
		}
		// Timed-out packets go again a window's worth at a time; the
		// rest stay due for the next call.
		u32 window = peer->plain_rules ? channel->outgoing_reliables.size()
				: std::max(peer->congestion.window()
					/ (m_max_packet_size + DATAGRAM_OVERHEAD_BYTES), RESEND_BATCH_MIN);
		// A packet that keeps timing out waits longer each time, up to a
		// second: a peer that stays silent is not flooded, and a packet on
		// a very lossy link still has many tries before the give-up.
		float wait_max = resend_timeout;
		if (!peer->plain_rules && wait_max < RESEND_BACKOFF_MAX_S)
			wait_max = RESEND_BACKOFF_MAX_S;
		core::list<BufferedPacket> timed_outs = channel->outgoing_reliables.takeTimedOuts(
				resend_timeout, window, wait_max, channel->send_order, clockNow());
		// The timer has taken over: no probe until an acknowledgement.
		if (!timed_outs.empty())
			channel->probed = true;
		for (core::list<BufferedPacket>::Iterator k = timed_outs.begin();
				k != timed_outs.end(); k++) {
			resend(peer, *k);
			m_stats.resends++;
		}
	}
	if (marked)
		return true;

	// A client whose connect packet was acknowledged but whose id has not
	// come asks again soon: a server that keeps nothing of a newcomer does
	// not send the id twice, and each datagram without an id brings it.
	float ping_interval = PING_INTERVAL_S;
	if (!m_serving && m_peer_id == PEER_ID_NEW && !peer->plain_rules
			&& peer->channels[0].outgoing_reliables.size() == 0)
		ping_interval = handshakeResendInterval(peer->avg_rtt, ID_ASK_UNMEASURED_S);
	peer->ping_timer += dtime;
	if (peer->ping_timer >= ping_interval) {
		SharedBuffer<u8> data(2);
		writeU8(&data[0], TYPE_CONTROL);
		writeU8(&data[1], CONTROLTYPE_PING);
		SendAsPacket(peer->id, 0, data, true);
		peer->ping_timer = 0.0;
	}
	return false;
}

bool Connection::DeletePeer(u16 peer_id)
{
	if (findPeer(peer_id) == NULL)
		return false;
	CON_TRACE_INFO(this, "DeletePeer(): Removing peer " << peer_id);
	removePeer(peer_id);
	return true;
}

PeerState *Connection::findPeer(u16 peer_id)
{
	if (!m_peer_slots.empty()) {
		PeerState *peer = m_peer_slots[peer_id];
		ASSERT(peer == NULL || peer->id == peer_id);
		return peer;
	}
	core::map<u16, PeerState *>::Node *node = m_peers.find(peer_id);
	if (node == NULL)
		return NULL;
	ASSERT(node->getValue()->id == peer_id);
	return node->getValue();
}

PeerState *Connection::getPeerState(u16 peer_id)
{
	PeerState *peer = findPeer(peer_id);
	if (peer == NULL)
		throw PeerNotFoundException("Peer not found (possible timeout)");
	return peer;
}

Peer *Connection::GetPeer(u16 peer_id)
{
	return getPeerState(peer_id);
}

Peer *Connection::GetPeerNoEx(u16 peer_id)
{
	return findPeer(peer_id);
}

bool Connection::channelBacklog(u16 peer_id, u8 channelnum, ChannelBacklog &backlog)
{
	PeerState *peer = findPeer(peer_id);
	if (peer == NULL || channelnum >= CHANNEL_COUNT)
		return false;
	Channel &channel = peer->channels[channelnum];
	backlog.held = channel.incoming_reliables.size();
	backlog.unacknowledged = channel.outgoing_reliables.size() + channel.unnumbered.size();
	return true;
}

void Connection::PrintInfo()
{
	dout_con << (m_socket ? m_socket->GetHandle() : -1) << " " << "con " << m_peer_id << ": ";
	for (s16 i = 0; i < (s16)m_indentation - 1; i++)
		dout_con << "  ";
}

} // namespace con
