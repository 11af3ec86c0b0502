#ifndef PEERLIMITS_HEADER
#define PEERLIMITS_HEADER

// What each peer may still ask of the server, on one clock: the step time
// the caller passes in (seconds, never going back), never the wall clock, so
// a test drives it without sleeping and a server that is not stepped grants
// nothing new.
//
// - Loads: blocks a peer makes the server load or generate. A burst of one
//   whole view at the largest range (LOAD_BURST), refilled at LOADS_PER_S.
//   A request over it waits in the peer's queue, in order, one entry per
//   block (a repeat adds nothing), and is served as the allowance refills;
//   only what exceeds LOAD_QUEUE_MAX is dropped.
// - Growth: new blocks generated for a peer. One whole view at join, then
//   what its movement needs: each block boundary its reported position
//   crosses lets in the slab of a view that comes into sight. While it is
//   spent, the peer's loads wait in its queue.
// - Edits: EDITS_PER_S, a second's worth at once.
// - Chat: CHAT_RATE_COUNT messages per CHAT_RATE_S, one warning per
//   CHAT_RATE_S to a peer over it.
// - Movement: reported positions are held to the movement limit
//   (movement.h) with MOVEMENT_TOLERANCE_S of slack for reports that come
//   late or bunched; the first report after join is taken as given. Block
//   requests reach BLOCK_REACH blocks from the last report, plus how far the
//   player may have moved since.
//
// Not thread-safe: the server guards it with its environment lock.

#include "common_irrlicht.h"
#include <deque>
#include <functional>
#include <map>
#include <vector>

// A queue of block positions, oldest first, each at most once: a ring of
// positions and a table of ring places by position (linear probing), 8 to
// 14 bytes a request where a node set took about 50. It gives its memory
// back once empty.
class BlockQueue
{
public:
	bool empty() const { return m_size == 0; }
	size_t size() const { return m_size; }
	bool contains(v3s16 p) const;
	// Appends p; false when it is queued already.
	bool push(v3s16 p);
	v3s16 front() const { return m_ring[m_head]; }
	void pop();

private:
	// Ring places are kept as place + 1 (0: a free slot), so a ring holds
	// at most 65535 positions.
	static constexpr size_t RING_MAX = 65535;
	size_t slotOf(v3s16 p) const; // where p is or would go
	void grow();

	std::vector<v3s16> m_ring;
	size_t m_head = 0;
	size_t m_size = 0;
	std::vector<u16> m_table; // twice the ring's size, a power of two
};

class PeerLimits
{
public:
	// The largest view: 7 blocks each way of the viewer's block (104 nodes).
	static constexpr s16 VIEW_RADIUS_BLOCKS = 7;
	static constexpr s32 VIEW_SIDE_BLOCKS = 2 * VIEW_RADIUS_BLOCKS + 1;
	static constexpr s32 VIEW_BLOCKS = VIEW_SIDE_BLOCKS * VIEW_SIDE_BLOCKS * VIEW_SIDE_BLOCKS;
	static constexpr float LOADS_PER_S = 500.0f; // far above what streaming needs
	static constexpr float LOAD_BURST = VIEW_BLOCKS;
	static constexpr size_t LOAD_QUEUE_MAX = VIEW_BLOCKS;
	static constexpr float GROWTH_BURST = VIEW_BLOCKS;
	static constexpr float EDITS_PER_S = 40.0f; // a person clicking makes far fewer
	static constexpr size_t CHAT_RATE_COUNT = 5;
	static constexpr double CHAT_RATE_S = 5.0;
	// Movement time a peer may bank: two reports that come together after
	// a late one still hold their honest movement.
	static constexpr float MOVEMENT_TOLERANCE_S = 1.0f;
	// The server's step time may run a little behind the client's: the time
	// between reports counts this much more.
	static constexpr float STEP_TIME_SLACK = 1.1f;
	// Reach of block requests from the last reported position, in blocks
	// along each axis: the largest view and the blocks the client generates
	// around it, with room for the report's rounding. No correct client asks
	// farther.
	static constexpr s16 BLOCK_REACH = 12;

	// Forgets everything of the peer (it left; its id may come again).
	void forget(u16 peer);

	// Takes one edit; false when none is left.
	bool takeEdit(u16 peer, double now);

	// Whether a chat message may go now; warn is set when the refused
	// sender is due its warning.
	bool takeChat(u16 peer, double now, bool &warn);

	enum LoadVerdict
	{
		LOAD_NOW,    // one of the allowance taken: make it
		LOAD_QUEUED, // kept in the peer's queue (or there already)
		LOAD_DROPPED // the queue is full
	};
	LoadVerdict requestLoad(u16 peer, v3s16 p, double now);
	// A request that must wait for something else than the allowance (the
	// peer's acknowledgements): kept behind the queue as requestLoad keeps
	// one, LOAD_QUEUED or LOAD_DROPPED.
	LoadVerdict wait(u16 peer, v3s16 p);
	// What serve did with a queued request.
	enum Served
	{
		SERVED_FREE, // answered at no cost (in memory, or being made)
		SERVED_MADE, // one block to make: one of the allowance
		SERVED_LATER, // not now: it stays first, the peer is served no more this time
	};
	// Hands each peer's queued requests, oldest first, to serve, with
	// whether its allowances let one more be made (may_make); serve makes
	// one only then (else SERVED_LATER), and answers one at no cost
	// either way.
	void serveQueued(double now,
			const std::function<Served(u16 peer, v3s16 p, bool may_make)> &serve);
	size_t queued(u16 peer) const;
	bool anyQueued() const;
	// A block the peer was charged for (LOAD_NOW, SERVED_MADE: each counts
	// as new growth until known) came from the store, or was not made at
	// all: its growth back.
	void notGrown(u16 peer);
	// Whether the peer is due the notice that the world is full (at most
	// once per FULL_NOTICE_INTERVAL_S); taken if so.
	bool takeFullNotice(u16 peer, double now);
	static constexpr double FULL_NOTICE_INTERVAL_S = 60.0;

	// The position to keep for a report of position at now: as reported
	// while within the movement limit, else clamped to what was possible
	// (clamped set). The first report is kept as given.
	v3f reportPosition(u16 peer, const v3f &position, double now, bool &clamped);
	// Whether block p is within reach of the peer's last report (or of
	// fallback, the player's position, before any), allowing for the
	// movement possible since.
	bool withinReach(u16 peer, v3s16 p, const v3f &fallback, double now) const;

private:
	struct Peer
	{
		bool started = false; // refilled once: `refilled` holds a time
		double refilled = 0;
		float loads = LOAD_BURST;
		float growth = GROWTH_BURST;
		float edits = EDITS_PER_S;
		BlockQueue queue;
		std::deque<double> chats; // accepted in the last CHAT_RATE_S
		double warned = -1.0;
		double full_noticed = -1.0;
		bool positioned = false; // a report came
		v3f position;
		double reported = 0;    // when the last report came
		float move_credit = MOVEMENT_TOLERANCE_S; // banked seconds of movement
	};
	// The peer's state with its allowances refilled up to now.
	Peer &refill(u16 peer, double now);

	std::map<u16, Peer> m_peers;
};

#endif
