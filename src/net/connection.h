#ifndef CONNECTION_HEADER
#define CONNECTION_HEADER

// The reliable UDP connection layer as its users see it: peers with ids,
// three channels per peer, acknowledged in-order delivery with resends,
// splitting of large messages, pings and time-outs. Everything runs inside
// the user's calls; nothing here locks: the owner holds its connection mutex
// around every call and while it uses a Peer* it got from the connection.
//
// A connection either owns a UDP socket, or is driven by hand: datagrams go
// in through processDatagram and what it would send is taken with takeSent,
// with no socket and no waiting (tests, fuzzing, simulations).
//
// Files: connection_internal.h (wire format, buffers, channels, peer
// state), connection_packet.cpp (wire format), connection_buffers.cpp
// (reliable and split buffers), connection_channel.cpp (channel state
// machine), connection.cpp (peer table, sending, receiving, time-outs).

#include "common_irrlicht.h"
#include "debug.h"
#include "exceptions.h"
#include "newcomergate.h"
#include "socket.h"
#include "utility.h"
#include <cmath>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace con
{

GM_DEFINE_EXCEPTION(PeerNotFoundException);
GM_DEFINE_EXCEPTION(ConnectionException);
GM_DEFINE_EXCEPTION(InvalidIncomingDataException);
GM_DEFINE_EXCEPTION(NoIncomingDataException);

const u32 PROTOCOL_ID = 0x4F457403;
const u16 PEER_ID_NEW = 0;
const u16 PEER_ID_SERVER = 1;
const u8 CHANNEL_COUNT = 3;
// Reliable data queued and unacknowledged, all peers together, unless the
// user sets another budget (setSendBudget).
const u64 SEND_BUDGET_DEFAULT_BYTES = 64ULL * 1024 * 1024;

// What the user may read and keep of a peer; the connection's own state of
// it lives in the internal header.
class Peer
{
public:
	u16 id;
	Address address;
	float timeout_counter; // s since the last datagram accepted from it
	float resend_timeout;  // s; the resend timer of its reliable packets
	float avg_rtt;         // s; negative until measured
	u8 serialization_version; // the game layer's; starts at 255 (invalid)
	u32 features;             // the game layer's deployed feature mask; 0 until its init

protected:
	Peer();
};

// How long a handshake step (a client's ask for its id, the game's init)
// waits for its answer before it goes again: about two round trips, so that
// a lost datagram costs a round trip or two, within [0.1, 2] s; unmeasured
// while the round trip is not known (avg_rtt below zero).
float handshakeResendInterval(float avg_rtt, float unmeasured);

// How much of a channel's reliable traffic is still under way.
struct ChannelBacklog
{
	u32 held;           // arrived ahead of its turn, waiting for a gap
	u32 unacknowledged; // sent (or due to be sent) and not yet acknowledged
};

// One datagram with where it goes.
struct Datagram
{
	Address address;
	std::vector<u8> data;
};

// Counters of what the layer did, for tests and benchmarks.
struct ConnectionStats
{
	u64 datagrams_sent = 0;
	u64 send_failures = 0; // datagrams the system refused: lost
	u64 resends = 0;       // timed-out reliable packets sent again
	u64 fast_resends = 0;  // reliable packets sent again for a gap
	u64 probes = 0;        // sent again because acknowledgements stopped
};

class PeerState;
class Channel;
struct BufferedPacket;

class Connection
{
public:
	enum class Transport
	{
		SOCKET,   // a UDP socket of its own
		BY_HAND,  // no socket: processDatagram in, takeSent out
	};
	// How the sender times and paces its reliable packets; the bytes on the
	// wire are the same either way.
	enum class SendRules
	{
		// Round trips from first sendings only, time-out from four of them
		// (at least 20 ms and two time steps) doubling for packets that time
		// out again, resend of a packet three later ones overtook, a probe
		// (the oldest packet again) when a channel's acknowledgements stop
		// for about two round trips; a window and a pacing rate per peer
		// from the path's delivery rate and round trip (congestion.h), which
		// loss does not change.
		ADAPTIVE,
		// Round trips from every acknowledgement since the first sending,
		// time-out four of them within [0.2, 5] s, resends only at time-out,
		// every packet sent at once.
		PLAIN,
	};

	// Throws SocketException, and ConnectionException when max_packet_size
	// leaves no room for the headers (17 bytes or less).
	Connection(u32 protocol_id, u32 max_packet_size, float timeout,
			Transport transport = Transport::SOCKET);
	// Deletes every peer; nothing is sent.
	virtual ~Connection();
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	void setTimeoutMs(int timeout);
	// Listens on port at bind_address (host order; 0 for every local
	// address). Without a socket the port is not used.
	void Serve(unsigned short port, unsigned int bind_address = 0);
	// Throws ConnectionException when the server peer already exists.
	void Connect(Address address);
	// One peer, the server, and our id is assigned.
	bool Connected();
	// One whole message and its sender, or NoIncomingDataException.
	u32 Receive(u16 &peer_id, u8 *data, u32 datasize);
	// The same with no exception: false when nothing came within the wait.
	bool pollMessage(u16 &peer_id, u8 *data, u32 datasize, u32 &size);
	// For an owner that waits on its own terms (setTimeoutMs(0) and a wait
	// of its own between polls): how long it may wait, at most max_ms, before
	// the connection needs a pollMessage (a channel's probe or a paced
	// sending falls due).
	int receiveWaitMs(int max_ms);
	// Waits up to wait_ms for a datagram on the socket, or until wake_fd
	// (if >= 0) is readable; true when a datagram is there. Reads nothing
	// and changes nothing: only the socket is used. False at once without
	// a socket.
	bool waitForDatagram(int wait_ms, int wake_fd = -1);
	// Whether the last message Receive or pollMessage gave came reliably:
	// acknowledged and in its channel's order, which a forger who does not
	// receive what we send cannot fake as easily as an unreliable one.
	bool lastMessageReliable() const { return m_last_reliable; }
	// Throws PeerNotFoundException for an unknown peer.
	void Send(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable);
	void SendToAll(u8 channelnum, SharedBuffer<u8> data, bool reliable);
	// Resends, pings, and removal of silent peers; dtime in s.
	void RunTimeouts(float dtime);
	// Forgets the peer at once, as a time-out does: nothing more goes to it
	// and what it still sends is dropped. False for an unknown peer.
	bool DeletePeer(u16 peer_id);
	// Valid until the next RunTimeouts or the end of the connection.
	Peer *GetPeer(u16 peer_id); // throws PeerNotFoundException
	Peer *GetPeerNoEx(u16 peer_id);
	// False for an unknown peer.
	bool channelBacklog(u16 peer_id, u8 channelnum, ChannelBacklog &backlog);
	// On a client, what it has queued or sent and not yet seen acknowledged
	// goes from now on under that id: a server takes nothing from a peer's
	// address with PEER_ID_NEW.
	void SetPeerID(u16 id);
	u16 GetPeerID() { return m_peer_id; }
	u32 GetProtocolID() { return m_protocol_id; }
	const ConnectionStats &stats() { return m_stats; }
	// For every peer, present and future. ADAPTIVE unless set.
	void setSendRules(SendRules rules);
	// A server gives newcomers ids from first to last only (both included,
	// 2...65535 unless set; throws ConnectionException for a range that
	// starts below 2 or is empty), and never one that taken_elsewhere says
	// is in use (the players of the other servers of a cluster). Called by
	// the connection's owner; taken_elsewhere runs on that thread.
	void setPeerIdRange(u16 first, u16 last);
	void setIdsTakenElsewhere(std::function<bool(u16 id)> taken_elsewhere);

	// One datagram as it arrived from sender, through the same path as the
	// socket's. Messages it completes wait for Receive.
	void processDatagram(const Address &sender, const u8 *data, size_t size);
	// Without a socket: every datagram sent since the last call, in order.
	std::vector<Datagram> takeSent();

	// Memory all peers make us hold now (see HELD_TOTAL_MAX_BYTES).
	u64 heldBytes() { return m_held_bytes; }

	// The budget of reliable data queued and unacknowledged across all
	// peers (SEND_BUDGET_DEFAULT_BYTES unless set). Sending never refuses:
	// the user asks mayQueue before it sends what can wait (blocks), so a
	// peer that does not acknowledge gets nothing more of that, and the
	// time-out of its oldest packet drops it.
	void setSendBudget(u64 bytes) { m_send_budget = bytes; }
	// Bytes now queued or in flight to all peers, and to one (each packet
	// with what its bookkeeping costs, HELD_ITEM_OVERHEAD_BYTES).
	u64 outgoingBytes() { return m_outgoing_bytes; }
	u64 outgoingBytes(u16 peer_id);
	// Whether the peer is within its share of the budget: below its path's
	// worth (5/4 of its congestion window, at most SEND_SHARE_MIN_BYTES)
	// always, else below an equal share while all together are within the
	// budget (false for an unknown peer). So all together hold at most the
	// budget, or one path's worth per peer when that is more, plus one
	// message each; and a path's worth more for each that came after the
	// budget was spent by peers that acknowledge nothing.
	bool mayQueue(u16 peer_id);

	// Trace prefix of every line on the connection debug stream.
	void PrintInfo();
	u16 m_indentation;

protected:
	friend class Channel;

	struct Delivery
	{
		u16 peer_id;
		SharedBuffer<u8> data;
		bool reliable; // it came in reliable packets
	};
	struct ChannelRef
	{
		u16 peer_id;
		u8 channel;
	};
	// Sends what the calls so far have queued; at the end of every call.
	// The clock is read for the outermost call and again at each read of
	// the socket: what one call sends and takes in happens at one moment,
	// and a block's chunks and their acknowledgements do not read the
	// clock each.
	class FlushAtExit
	{
	public:
		explicit FlushAtExit(Connection *con) : m_con(con)
		{
			if (m_con->m_calls++ == 0)
				m_con->m_call_clock_s = m_con->readClock();
		}
		~FlushAtExit()
		{
			m_con->flush();
			if (--m_con->m_calls == 0)
				m_con->m_call_clock_s = -1.0;
		}

	private:
		Connection *m_con;
	};

	// The next held-back reliable message that has become due.
	bool takeDueMessage(u16 &peer_id, std::optional<SharedBuffer<u8> > &message);
	void handleDatagram(const Address &sender, const u8 *data, u32 size);
	// Reads what the socket has; waits up to wait_ms for the first. False if
	// nothing came.
	bool readSocket(int wait_ms);
	PeerState *findPeer(u16 peer_id);
	PeerState *getPeerState(u16 peer_id); // throws PeerNotFoundException
	void queueMessage(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable);
	// An acknowledgement of seqnum on a channel of peer.
	void acknowledged(PeerState *peer, u8 channelnum, u16 seqnum);
	// Sends queued reliable packets of a channel as far as its peer's
	// window and pacing and the room for acknowledgements allow.
	void sendQueued(PeerState *peer, u8 channelnum);
	// Sends what waited for its pacing time, once that has come.
	void servePaced(double now);
	// What a peer's pacing may catch up on at once beyond its burst, s: a
	// connection driven by hand sends only in its user's steps.
	double pacingSlack(PeerState *peer);
	void resend(PeerState *peer, const BufferedPacket &packet);
	// Deletes it and forgets it everywhere.
	void removePeer(u16 peer_id);
	void SendAsPacket(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable);
	// A reliable payload's number and place in its channel's buffer, queued
	// for sending; one waiting for its number (unnumbered) and what it
	// counts there; numbers for those that waited while there is room.
	void numberPacket(PeerState *peer, u8 channelnum, SharedBuffer<u8> data);
	static u32 unnumberedBytes(const SharedBuffer<u8> &data);
	void numberWaiting(PeerState *peer, u8 channelnum);
	void RawSend(const BufferedPacket &packet);
	void flush();
	void AddPeer(PeerState *peer);

	// The peer table's defences (connection_peers.cpp).
	// A datagram with PEER_ID_NEW from an address and port with no peer:
	// its id goes to it, and nothing is kept but the datagram itself (held).
	void answerNewcomer(const Address &sender, const u8 *data, u32 size);
	// The same from the address and port of a peer: only its connect
	// packet, resent, is acknowledged.
	void answerKnownNewcomer(const Address &sender, const u8 *data, u32 size);
	// The id for a newcomer now, PEER_ID_NEW when none is free; whether id
	// went to a newcomer at sender in this period or the last. Tests may
	// choose other ids.
	virtual u16 newcomerId(const Address &sender);
	virtual bool givenToNewcomer(const Address &sender, u16 id);
	// The peer for a datagram that carries id from an address with no
	// peer, if it is the id given there; NULL when refused. It may be on
	// probation (see CHALLENGE_CHANNEL).
	PeerState *admitProved(const Address &sender, u16 id);
	// A new peer is handed to the user: its connect message, a ping, then
	// what it sent before its proof.
	void welcome(PeerState *peer);
	void sendChallenge(PeerState *peer);
	// A datagram of a peer on probation: its answer, or held, or dropped.
	void probationDatagram(PeerState *peer, u8 channelnum, const u8 *data, u32 size);
	// A datagram that carries the peer's id from its address and port.
	void takeFromPeer(PeerState *peer, u8 channelnum, const u8 *data, u32 size);
	// While guesses at the peer's id are over its budget: whether the id
	// alone is not all that speaks for this datagram.
	bool takenWhileGuarded(PeerState *peer, u8 channelnum, const u8 *data, u32 size);
	// The channel's part of a datagram of a peer.
	void channelDatagram(PeerState *peer, u8 channelnum, const u8 *data, u32 size);
	// A wrong id from the address and port of the peer at; from one with
	// no peer.
	void peerGuessed(PeerState *at, const Address &sender, u16 id);
	void newcomerGuessed(const Address &sender, u16 id);
	PeerState *peerAt(const Address &address);
	// Whether an id is in use now.
	IdTaken idTaken();
	// Whether the peer may make us hold bytes more (see HELD_TOTAL_MAX_BYTES);
	// may drop the peer that has been holding the longest to make room.
	// due: a chunk that is next in its channel's order, which may use the
	// room kept back from packets ahead of their turn (HELD_DUE_RESERVE_BYTES).
	bool mayHold(PeerState *peer, u32 bytes, bool due = false);
	// What the peer may always have queued and unacknowledged.
	u64 sendFloor(PeerState *peer);
	// Brings m_held_bytes up to date with what the peer holds now.
	void accountHeld(PeerState *peer);
	// Its outgoing reliables grew (or shrank, negative) by bytes.
	void accountOutgoing(PeerState *peer, int64_t bytes);
	void doom(PeerState *peer);
	// One peer's part of RunTimeouts; true when it is to be removed.
	bool peerTimeouts(PeerState *peer, float dtime);
	// The clock of sendings and acknowledgements, s: the system's monotonic
	// clock with a socket (finer than the user's steps), else the sum of
	// RunTimeouts' dtime; inside a call, the time it was read for the call.
	double clockNow();
	// The same read now; below zero without a socket.
	double readClock();
	u32 m_calls = 0; // FlushAtExit scopes open
	double m_call_clock_s = -1.0; // readClock for the outermost of them
	// Probes of the channels whose acknowledgements stopped (see
	// PeerState::probeTimeout), when one may be due.
	void runProbes(double now);
	// A channel's probe may be due at that time.
	void probeDueAt(double at);
	// Channels whose queued packets wait for their pacing time, and the
	// earliest such time (clockNow; HUGE_VAL with none).
	std::deque<ChannelRef> m_paced;
	double m_pace_due_s = HUGE_VAL;
	// Look-ups by id through m_peer_slots from now on.
	void usePeerSlots();

	u32 m_protocol_id;
	float m_timeout; // s
	core::map<u16, PeerState *> m_peers; // owned

	u16 m_peer_id;
	u32 m_max_packet_size;
	Transport m_transport;
	SendRules m_rules;
	std::optional<UDPSocket> m_socket; // with Transport::SOCKET
	int m_timeout_ms;
	std::deque<Delivery> m_delivered; // complete messages not yet received
	std::vector<BufferedPacket> m_outbox; // queued by this call, sent at its end
	std::vector<Datagram> m_sent; // with Transport::BY_HAND
	std::unique_ptr<SocketBatch> m_inbox; // datagrams read, not yet handled
	u32 m_inbox_next;
	// Channels with a held-back message due, so that receiving never walks
	// every peer.
	std::deque<ChannelRef> m_due;
	// Reliable packets sent to all peers and not acknowledged: each brings
	// an acknowledgement back, and all of them must fit in our receive
	// buffer. Channels held back by this wait in m_waiting_room.
	u32 m_in_flight_total;
	u32 m_in_flight_cap;
	std::deque<ChannelRef> m_waiting_room;
	bool m_serving_waiting_room;
	ConnectionStats m_stats;
	bool m_last_reliable = false; // see lastMessageReliable

	bool m_serving = false; // Serve was called: newcomers are accepted
	float m_clock_s = 0.0;  // sum of RunTimeouts' dtime
	// No probe is due before this (clockNow); the channels are looked at
	// only then.
	double m_probe_due_s = 0.0;
	std::vector<PeerState *> m_peer_slots; // every peer by id, once serving
	std::unordered_map<u64, u16> m_peer_by_address; // address and port -> id
	u64 m_held_bytes = 0;       // sum of the peers' held_bytes
	u64 m_send_budget = SEND_BUDGET_DEFAULT_BYTES;
	u64 m_outgoing_bytes = 0;   // sum of the peers' outgoing_bytes
	u32 m_sending_peers = 0;    // peers whose outgoing_bytes > 0
	u64 m_untrimmed_bytes = 0;  // what departed peers held since the last malloc_trim
	std::set<u16> m_holders;    // ids of the peers whose held_bytes > 0
	NewcomerGate m_gate; // senders that are not (yet) our peers
	std::function<bool(u16 id)> m_taken_elsewhere; // see setIdsTakenElsewhere
};

} // namespace con

#endif
