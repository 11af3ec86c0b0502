#ifndef CONNECTION_INTERNAL_HEADER
#define CONNECTION_INTERNAL_HEADER

// Inside the connection layer: the wire format, the buffers of a channel,
// the channel state machine and the connection's state of a peer. Users of
// the layer include connection.h; this header is for the layer itself and
// for the tests that look inside it.

#include "congestion.h"
#include "connection.h"
#include <deque>
#include <functional>
#include <list>

namespace con
{

GM_DEFINE_EXCEPTION(NotFoundException);
GM_DEFINE_EXCEPTION(ProcessedSilentlyException);

// Thrown (inside the layer only) when a split message is complete; carries it.
class GotSplitPacketException
{
public:
	GotSplitPacketException(SharedBuffer<u8> data) : m_data(data) {}
	SharedBuffer<u8> getData() { return m_data; }

private:
	SharedBuffer<u8> m_data;
};

/*
	Wire format. Every datagram: protocol id (u32), sender peer id (u16),
	channel (u8), then one packet starting with its type byte. Big-endian.
*/

const u32 BASE_HEADER_SIZE = 7;

const u8 TYPE_CONTROL = 0;  // 0, controltype, [u16 seqnum | u16 peer id]
const u8 TYPE_ORIGINAL = 1; // 1, message
const u8 TYPE_SPLIT = 2;    // 2, u16 split seqnum, u16 chunk count, u16 chunk num, piece
const u8 TYPE_RELIABLE = 3; // 3, u16 seqnum, inner packet (never reliable)

const u8 CONTROLTYPE_ACK = 0;
const u8 CONTROLTYPE_SET_PEER_ID = 1;
const u8 CONTROLTYPE_PING = 2;

const u32 ORIGINAL_HEADER_SIZE = 1;
const u32 RELIABLE_HEADER_SIZE = 3;
const u32 SPLIT_HEADER_SIZE = 7;

const u16 SEQNUM_INITIAL = 16;

// Trace lines cost nothing while the connection's stream discards them:
// nothing is formatted then.
inline bool conTracing()
{
	return dout_con_ptr != &dummyout;
}
#define CON_TRACE(text) \
	do { \
		if (conTracing()) \
			dout_con << text << std::endl; \
	} while (0)
// The same after the connection's line prefix.
#define CON_TRACE_INFO(con, text) \
	do { \
		if (conTracing()) { \
			(con)->PrintInfo(); \
			dout_con << text << std::endl; \
		} \
	} while (0)

// A whole datagram with where it goes (or came from) and its timers.
struct BufferedPacket
{
	BufferedPacket(u8 *a_data, u32 a_size);
	BufferedPacket(u32 a_size);
	SharedBuffer<u8> data;
	float time;      // s since last sent: decides resends
	float totaltime; // s since first sent or buffered: round trip, give-up
	Address address;
	// Outgoing reliable packets only:
	bool queued;     // waiting for room in the send window; its timers stand still
	u16 resends;     // times sent again; a resent packet gives no round trip
	u8 later_acks;   // acknowledgements of later numbers since it was last sent
	u8 timeouts;     // times it was resent for its time-out
	u32 send_order;  // the channel's count of sendings when it was last sent
	bool fast_resent; // sent again early (a gap, a probe) since it was last timed out
	double sent_at;   // the connection's clock at its last sending, s
	DeliveryNote note; // the path as it was at its first sending
};

// Base header + a copy of data.
BufferedPacket makePacket(Address &address, u8 *data, u32 datasize,
		u32 protocol_id, u16 sender_peer_id, u8 channel);
BufferedPacket makePacket(Address &address, SharedBuffer<u8> &data,
		u32 protocol_id, u16 sender_peer_id, u8 channel);
SharedBuffer<u8> makeOriginalPacket(SharedBuffer<u8> data);
SharedBuffer<u8> makeReliablePacket(SharedBuffer<u8> data, u16 seqnum);
// Chunks of at most chunksize_max bytes (split header included), in order.
core::list<SharedBuffer<u8> > makeSplitPacket(SharedBuffer<u8> data,
		u32 chunksize_max, u16 seqnum);
// One original packet if it fits in chunksize_max, else the split packets
// (and split_seqnum counts up).
core::list<SharedBuffer<u8> > makeAutoSplitPacket(SharedBuffer<u8> data,
		u32 chunksize_max, u16 &split_seqnum);
u16 readPeerId(u8 *packetdata);
u8 readChannel(u8 *packetdata);
// higher > lower, or lower > higher by more than 32767. True both ways for
// numbers 32768 or more apart.
bool seqnum_higher(u16 higher, u16 lower);

/*
	Buffers of a channel
*/

typedef core::list<BufferedPacket>::Iterator RPBSearchResult;

// Whole reliable datagrams ordered by sequence number (bytes 8-9), no
// duplicates.
class ReliablePacketBuffer
{
public:
	ReliablePacketBuffer() : m_plain_order(true) {}
	void print();
	bool empty() { return m_list.empty(); }
	u32 size() { return m_list.size(); }
	RPBSearchResult findPacket(u16 seqnum);
	RPBSearchResult notFound() { return m_list.end(); }
	u16 getFirstSeqnum(); // throws NotFoundException
	BufferedPacket popFirst(); // throws NotFoundException
	BufferedPacket popSeqnum(u16 seqnum); // throws NotFoundException
	// Throws AlreadyExistsException for a number already held.
	void insert(BufferedPacket &p);
	// Timers of the packets sent so far; queued ones stand still.
	void incrementTimeouts(float dtime);
	void resetTimedOuts(float timeout);
	bool anyTotaltimeReached(float timeout);
	core::list<BufferedPacket> getTimedOuts(float timeout);
	// Up to max sent packets whose time has reached timeout, oldest number
	// first, marked as resent (time 0) and copied for sending. A packet
	// that timed out twice already waits twice as long each further time,
	// up to timeout_max.
	// Every sending counts up send_order (the channel's).
	core::list<BufferedPacket> takeTimedOuts(float timeout, u32 max, float timeout_max,
			u32 &send_order, double now);
	// An acknowledgement came of seqnum, last sent as sending number
	// acked_order: every packet before it that was last sent before that
	// counts one more later acknowledgement; those that reach threshold
	// (once per loss) are marked as resent and copied for sending.
	core::list<BufferedPacket> countLaterAck(u16 seqnum, u32 acked_order, u8 threshold,
			u32 &send_order, double now);
	// Marks up to max queued packets as sent (first in number order) and
	// copies them for sending; on_send sees each in the buffer first.
	core::list<BufferedPacket> takeQueued(u32 max, u32 &send_order, double now,
			const std::function<void(BufferedPacket &)> &on_send = nullptr);
	// When the oldest sent packet went out (HUGE_VAL with none sent).
	double oldestSentAt();
	// The probe of a channel whose acknowledgements stopped: the oldest sent
	// packet and every one a later acknowledgement overtook, each sent at
	// least age ago (clock now), marked as resent early and copied for
	// sending. Empty when the oldest was sent more recently.
	core::list<BufferedPacket> takeProbe(double now, double age, u32 &send_order);
	// Every packet's sender id in its header becomes id (ours has come).
	void setSenderId(u16 id);

private:
	void updatePlainOrder();

	core::list<BufferedPacket> m_list;
	// Every number above the one before it and within 32767 of the first;
	// removals keep it true.
	bool m_plain_order;
};

// One message being reassembled.
struct IncomingSplitPacket
{
	IncomingSplitPacket() : chunk_count(0), time(0.0), reliable(false) {}
	bool allReceived() { return chunks.size() == chunk_count; }
	core::map<u16, SharedBuffer<u8> > chunks; // chunk number -> payload
	u32 chunk_count;
	float time; // s, aged only while unreliable
	bool reliable;
};

// What one stored chunk or held-back packet costs beyond its bytes (list
// node, buffer and reference count), so that tiny pieces count as well.
const u32 HELD_ITEM_OVERHEAD_BYTES = 128;

// A remote peer decides how much a split message makes us hold: one message
// may announce at most this many bytes (the largest the game sends is 8201)
// and chunks; a channel keeps at most this many incomplete messages.
const u32 SPLIT_MESSAGE_SIZE_MAX = 65536;  // bytes
const u32 SPLIT_CHUNK_COUNT_MAX = 1024;    // chunks per message
const u32 SPLIT_INCOMPLETE_MAX = 16;       // incomplete messages per channel
// Split messages a channel remembers as completed, so that copies of their
// chunks are not put together again.
const u32 SPLIT_COMPLETED_KEPT = 16;

// Collects chunks of split messages; owns its entries.
class IncomingSplitBuffer
{
public:
	IncomingSplitBuffer();
	~IncomingSplitBuffer();
	// p: whole datagram holding a split packet. Returns while the message is
	// incomplete; throws GotSplitPacketException with it when complete,
	// AlreadyExistsException for a chunk already held or of one of the last
	// messages completed, and
	// InvalidIncomingDataException for a chunk that cannot belong to a
	// message it may hold.
	void insert(BufferedPacket &p, bool reliable);
	// Drops unreliable messages older than timeout; reliable ones never age.
	void removeUnreliableTimedOuts(float dtime, float timeout);
	u32 size() { return m_buf.size(); }
	// Memory held: payload bytes plus HELD_ITEM_OVERHEAD_BYTES per chunk.
	u32 bytes() { return m_bytes; }
	void clear();

private:
	void remove(core::map<u16, IncomingSplitPacket *>::Node *n);

	core::map<u16, IncomingSplitPacket *> m_buf; // split seqnum -> owned entry
	u32 m_bytes = 0;
	// Numbers of the last messages completed (above 65535: none yet).
	u32 m_completed[SPLIT_COMPLETED_KEPT];
	u32 m_completed_next = 0;
};

// What processing a packet came to. Inside the layer these are plain
// results: a refused or handled packet costs no exception on the way.
enum ProcessResult
{
	PROCESS_MESSAGE, // a message for the user
	PROCESS_HANDLED, // handled inside the layer
	PROCESS_REFUSED, // malformed or unacceptable
	PROCESS_NOTHING, // nothing due (held-back buffers)
};

// One of a peer's channels: sequence counters and buffers; interprets the
// packets that arrive on it.
// Bytes of reliable packets that arrived ahead of their turn and are held per
// channel. Beyond it a future packet is dropped without an acknowledgement,
// as if the network had lost it: the sender resends it, and the packet that
// is due is never refused, so delivery goes on. Far above what the game keeps
// in flight (a few 8201-byte blocks per client).
const u32 INCOMING_RELIABLES_MAX_BYTES = 8 * 1024 * 1024;

class Channel
{
public:
	Channel();
	// packetdata starts with the type byte. Returns a message for the user;
	// throws ProcessedSilentlyException when handled inside the layer and
	// InvalidIncomingDataException when refused.
	SharedBuffer<u8> ProcessPacket(SharedBuffer<u8> packetdata, Connection *con,
			u16 peer_id, u8 channelnum, bool reliable = false);
	// The next held-back reliable message if due, else throws
	// NoIncomingDataException (or what processing it throws).
	SharedBuffer<u8> CheckIncomingBuffers(Connection *con, u16 &peer_id);

	// The same as results, with no exception; reason is the text the
	// exception would carry.
	ProcessResult handlePacket(SharedBuffer<u8> packetdata, Connection *con, u16 peer_id,
			u8 channelnum, bool reliable, std::optional<SharedBuffer<u8> > &message,
			const char *&reason);
	ProcessResult takeHeldBack(Connection *con, u16 &peer_id,
			std::optional<SharedBuffer<u8> > &message, const char *&reason);

	// Lists the channel with the connection when its first held-back
	// packet has become due.
	void listIfDue(Connection *con, u16 peer_id, u8 channelnum);
	// The last few packets that were acknowledged after being resent for
	// their time-out.
	void rememberResentAcknowledged(u16 seqnum);
	bool forgetResentAcknowledged(u16 seqnum); // true if it was remembered

	u16 next_outgoing_seqnum;
	u16 next_incoming_seqnum;
	u16 next_outgoing_split_seqnum;
	ReliablePacketBuffer incoming_reliables; // arrived ahead of next_incoming_seqnum
	u32 incoming_reliables_bytes; // bytes held in incoming_reliables
	// Not yet acknowledged: sent ones first, then the queued ones.
	ReliablePacketBuffer outgoing_reliables;
	// Reliable payloads queued behind NUMBERED_MAX_PACKETS numbered ones,
	// oldest first: numbered as acknowledgements make room.
	std::deque<SharedBuffer<u8> > unnumbered;
	IncomingSplitBuffer incoming_splits;

	// How many reliable packets the peer's window and pacing have let go.
	// Nothing of it is on the wire.
	u32 in_flight;          // sent, not acknowledged
	u32 send_order;         // sendings so far, resends included
	u32 queued;             // waiting for room in the window or their pacing time
	bool waiting_for_room;  // listed in the connection's channels waiting for room
	bool pace_listed;       // listed in the connection's channels waiting for their pacing time
	u32 resent_acknowledged[8]; // ring of the last such numbers; above 65535: none
	u8 resent_acknowledged_next;
	u8 resent_acknowledged_count;
	bool due_listed;        // listed in the connection's channels with a message due
	// The probe for a lost last packet of a burst: when the last
	// acknowledgement came (or the first packet of a flight went out), on
	// the connection's clock, and whether the probe went since.
	double last_ack_at;
	bool probed;

	// Memory the remote end makes this channel hold (held-back reliables and
	// incomplete split messages, overheads included).
	u32 heldBytes();
	// Lets go of all of it (the peer is being dropped).
	void clearHeld();
};

// Resend time-out of a peer before its first round trip is measured, and
// its cap.
const float RESEND_TIMEOUT_INITIAL_S = 0.5;
const float RESEND_TIMEOUT_MAX_S = 5.0;
const float RESEND_BACKOFF_MAX_S = 1.0;

// Reliable packets a channel numbers ahead of its oldest unacknowledged one.
// Numbers are compared on their circle, each side of a number half of it:
// a buffer that spans more than that no longer knows which comes first
// (a whole view of blocks queued at once, 57,000 packets, was sent in the
// wrong order, and the receiver took the later ones as old and stalled).
// 16384 packets of 512 bytes are 8 MiB, far beyond any window.
const u32 NUMBERED_MAX_PACKETS = 16384;

// Packets a channel may have in flight beyond its peer's window and pacing.
const u32 CHANNEL_FLOOR_PACKETS = 8;
// Timed-out packets of a channel resent at once at least (more when the
// peer's window holds more): one block's chunks.
const u32 RESEND_BATCH_MIN = 16;
// Acknowledgements of later numbers that make a packet count as lost.
const u8 FAST_RESEND_ACKS = 3;

// A newcomer may be a forged source address: it costs us no state until it
// proves that it receives what we send, by a datagram that carries the id we
// gave it (newcomergate.h). Each datagram with PEER_ID_NEW gets one answer,
// its id, so that it gets at most twice the bytes it sent.
//
// While the newcomers' guesses are over their budget, a proof makes a peer
// on probation: it gets a challenge, a reliable ping under an old number on
// CHALLENGE_CHANNEL, which a client acknowledges and otherwise ignores; the
// acknowledgement of that number (15 bits more to guess) admits it. Nothing
// it sends is taken before (its last unreliable datagram is held), and the
// challenge goes again for its later datagrams, at most every
// CHALLENGE_RESEND_S; a wrong answer, or none for PROBATION_S, removes it.
const u8 CHALLENGE_CHANNEL = 2;
const float CHALLENGE_RESEND_S = 0.25;
const float PROBATION_S = 5.0;
// Wrong ids from a peer's own address and port are guesses at its id (the
// only secret a datagram carries). Each peer has its own budget of them;
// while it is spent, the peer's datagrams are taken only where the id alone
// does not suffice: acknowledgements of its oldest packet in flight,
// reliable packets that are due now or old (acknowledged again), and its
// unreliable ones at GUARDED_UNRELIABLE_PER_S.
const float PEER_GUESS_BURST = 8.0;
const float PEER_GUESS_REFILL_PER_S = 0.125;
const float GUARDED_UNRELIABLE_PER_S = 0.125;
// Memory all peers together may make us hold in held-back reliables and
// incomplete split messages. Beyond it the peer that has been holding the
// longest without a break is dropped, or, if that is the sender, its packet
// is dropped unacknowledged (resent later, nothing lost).
const u64 HELD_TOTAL_MAX_BYTES = 32ULL * 1024 * 1024;
// What one client may make a server hold so: beyond it its packet is
// dropped unacknowledged likewise. A client sends little (its requests,
// position, chat): this is over 1,700 block requests behind a lost one.
const u32 HELD_PEER_MAX_BYTES = 256 * 1024;
// Of that, what packets ahead of their turn may never take: the chunks of
// the message that is due go there. Without it a client whose share was
// full of packets waiting behind a lost one had the lost one's chunk
// refused each time it came again, and its channel stalled for good.
// Larger than any message a client sends in chunks.
const u32 HELD_DUE_RESERVE_BYTES = 64 * 1024;

// Each peer with reliable data queued or unacknowledged has an equal share
// of the send budget, never less than what its own path keeps in flight
// (its congestion window and a quarter) up to this, what one path of
// 20 Mbit/s with a round trip of 100 ms keeps in flight, so that a budget
// shared by many never slows one down. A peer that acknowledges nothing has
// the first window's worth (5/4 x INITIAL_WINDOW_BYTES, 43 KB).
const u64 SEND_SHARE_MIN_BYTES = 256 * 1024;
// Once peers that left held at least this much (sent and unacknowledged,
// or held), the memory goes back to the system, not only to the heap.
const u64 TRIM_AFTER_BYTES = 1024 * 1024;

// The connection's state of a peer beside what its user sees.
class PeerState : public Peer
{
public:
	PeerState();

	Channel channels[CHANNEL_COUNT];
	float ping_timer; // s since the last ping sent to it
	bool has_sent_with_id;
	// Resend timing: the round trip the acknowledgements of first sendings
	// measured decides it, never below a floor that keeps a lossless link
	// from resends (two of the user's time steps while packets are out).
	float step_dtime; // s; the longest recent time step with packets out
	bool plain_rules; // the connection's SendRules::PLAIN
	// Before the first measurement the initial time-out stands.
	void updateResendTimeout();
	// A round trip measured on a packet acknowledged on its first sending.
	void measuredRoundTrip(float rtt);
	// A resend turned out to be early: the round trip doubles.
	void resentTooEarly();
	// Round trip on the connection's clock (finer than the user's steps on
	// a socket), smoothed; below zero until measured. The probe waits a few.
	double probe_rtt;
	double probe_rtt_deviation; // smoothed mean deviation of the samples
	void measuredProbeRoundTrip(double rtt);
	// How long a channel's oldest packet waits for its acknowledgement
	// before the probe; below zero while there is no measurement.
	double probeTimeout();

	bool doomed;            // dropped for its held memory; removed by RunTimeouts

	// The path's model: how many bytes of its reliable packets may be out
	// and how fast they go (all channels together).
	CongestionController congestion;
	u32 in_flight_bytes; // sent and unacknowledged, on the path's count

	// Guesses at its id from its address and port, and its unreliable
	// datagrams taken while they are spent.
	GuessBudget guesses;
	GuessBudget guarded_unreliable;
	// A proof made while newcomers' ids were being guessed waits for the
	// answer to its challenge (CHALLENGE_CHANNEL, that number).
	bool on_probation;
	u16 challenge;
	float probation_since;   // the connection's m_clock_s
	float challenge_sent_at; // the same

	// Bytes of its channels' outgoing reliables (queued or in flight).
	u64 outgoing_bytes;

	// Held memory as last accounted by the connection, and since when (its
	// clock, s) it has been above zero without a break.
	u32 held_bytes;
	float held_since;
};

// Raises a nesting counter for its lifetime (trace indentation).
class IndentationRaiser
{
public:
	IndentationRaiser(u16 *indentation) : m_indentation(indentation) { (*m_indentation)++; }
	~IndentationRaiser() { (*m_indentation)--; }

private:
	u16 *m_indentation;
};

} // namespace con

#endif
