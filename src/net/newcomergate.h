#ifndef NEWCOMERGATE_HEADER
#define NEWCOMERGATE_HEADER

// What a serving connection knows of senders that are not its peers: the
// keyed ids it gives newcomers (no state until a newcomer proves that it
// receives what we send), the budget of wrong ids from them, the one
// datagram each may have sent before its proof, the peers that left lately
// and the numbers that challenge a proof while ids are being guessed. The
// connection's peer table stays the connection's: calls that must know
// whether an id is in use take it as a function. Times are the
// connection's clock (s, the sum of its RunTimeouts' dtime).

#include "socket.h"
#include <functional>
#include <unordered_map>
#include <deque>
#include <vector>

namespace con
{

const u16 PEER_ID_FIRST_CLIENT = 2; // the lowest id a newcomer gets

// A newcomer's id is a keyed hash of its address, port and the period, the
// first of a few such that is free, so it cannot be guessed; it stays good
// for this period and the next. An id given lately to another newcomer that
// has not proved itself yet counts as taken too (for as long as an id stays
// good): two newcomers given one id both prove it, and the later one is
// refused for ever, since a client keeps the first id it was given. In a
// small range (a cluster server's) that happens in most crowds that join at
// once. Should the marks fill every try (a flood of forged newcomers), the
// first id no peer holds is given, as without them.
const float NEWCOMER_EPOCH_S = 16.0;
const u8 NEWCOMER_ID_ATTEMPTS = 16;
const float NEWCOMER_ID_MARK_S = 2 * NEWCOMER_EPOCH_S;
// Wrong ids from senders that have no peer are guesses at a newcomer's id
// (blind proof of a forged address). All of them together share one
// budget; while it is spent nobody is refused, but every proof must also
// answer a challenge (one more round trip).
const float ALARM_GUESS_BURST = 64.0;
const float ALARM_GUESS_REFILL_PER_S = 8.0;
// A client sends its first unreliable message (the game's init) as soon as
// it has connected, before its id comes. The last such datagram of each
// newcomer is kept in one of a fixed number of slots (by keyed hash of its
// address and port, the newest wins) for a short time, and taken as sent
// when that newcomer proves itself: otherwise that client waits for its
// next one. Being pushed out only costs that wait: nothing needs a slot.
const u32 NEWCOMER_HELD_SLOTS = 1024;
const u32 NEWCOMER_HELD_MAX_SIZE = 256;
const float NEWCOMER_HELD_S = 5.0;
// Guesses remembered (by keyed hash of address, port, id and period,
// lossily) so that the same one repeated counts once a period.
const u32 GUESS_MEMORY = 4096;

typedef std::function<bool(u16 id)> IdTaken;

// Tokens that refill with time up to a burst; spending below zero keeps
// them spent, for at most another burst's refill.
struct GuessBudget
{
	float tokens;
	float at; // when last brought up to date
	GuessBudget(float burst) : tokens(burst), at(0.0) {}
	// Brings it to now; whether less than one token is left.
	bool spent(float now, float burst, float refill_per_s);
	void spend(float now, float burst, float refill_per_s);
};

class NewcomerGate
{
public:
	// Draws the keys; throws ConnectionException without a source of
	// random numbers.
	NewcomerGate();

	// Newcomers' ids from first to last (both included; first >=
	// PEER_ID_FIRST_CLIENT, first <= last); 2...65535 unless set. Servers of
	// one cluster each take their own range, so that their players' ids
	// never meet.
	void setIdRange(u16 first, u16 last);
	// The id for a newcomer at sender now, PEER_ID_NEW when none is free;
	// marked as given to sender.
	u16 idFor(const Address &sender, float now, const IdTaken &taken);
	// Whether id went to a newcomer at sender in this period or the last.
	bool gaveId(const Address &sender, u16 id, float now, const IdTaken &taken) const;

	// The same id from the same address and port counts once a period (the
	// ids given change with it): a client of an earlier run of ours that is
	// still sending is no guesser. True when this one is new.
	bool newGuess(const Address &sender, u16 id, float now);
	// A guess at a newcomer's id (no peer at sender) counts here.
	void guessedNewcomer(float now);
	// Newcomers' guesses came faster than their budget: proofs need the
	// challenge.
	bool alarmed(float now);
	// An old sequence number for a proof's challenge: a reliable packet
	// there is acknowledged and refused by a client that has received
	// nothing on that channel yet (next number SEQNUM_INITIAL).
	u16 challengeSeqnum();

	// Keeps the datagram as the newcomer's last one before its proof.
	void hold(const Address &sender, const u8 *data, u32 size, float now);
	// That address's held datagram if it is still good; forgotten.
	bool takeHeld(const Address &sender, std::vector<u8> &bytes, float now);

	// What a departed peer still sends under its id must not make it a
	// newcomer again, for two periods.
	void departed(const Address &address, u16 id, float now);
	bool isDeparted(const Address &address, u16 id) const;
	// A new start from that address (it sent PEER_ID_NEW).
	void startsAgain(const Address &address);
	void forgetStale(float now);

private:
	u16 candidate(const Address &sender, u32 epoch, u8 attempt) const;
	// Whether id went lately to a newcomer at another address than key.
	bool givenToOther(u16 id, u32 key, float now) const;
	u32 heldSlot(const Address &sender) const;

	u8 m_id_key[16];    // keys the newcomers' ids
	u16 m_first_id = PEER_ID_FIRST_CLIENT; // see setIdRange
	u32 m_id_count = 65536 - PEER_ID_FIRST_CLIENT;
	struct Given
	{
		u32 key = 0; // givenKey of the address and port; 0: none
		float at = 0.0;
	};
	std::vector<Given> m_given; // by id - m_first_id; made at the first newcomer
	u8 m_other_key[16]; // keys the held slots and the guess memory
	GuessBudget m_alarm;
	std::vector<u64> m_recent_guesses; // keyed hashes of guesses counted lately
	struct Held
	{
		u64 key = 0; // address and port; 0: empty
		float at = 0.0;
		std::vector<u8> bytes; // keeps its capacity from one newcomer to the next
	};
	std::vector<Held> m_held;
	struct Departed
	{
		u16 id;
		float at;
	};
	std::unordered_map<u64, Departed> m_departed; // by address and port
	std::deque<u64> m_departed_order; // oldest first
};

// Address and port as one number.
u64 addressKey(const Address &a);

} // namespace con

#endif
