// Newcomers' ids, guesses at them, their held datagrams and the departed.

#include "newcomergate.h"
#include "connection.h"
#include <sodium.h>
#include <cstring>

namespace con
{

// Challenges are numbers a fresh channel takes as old: the 32767 before
// SEQNUM_INITIAL (16) on the channel's circle.
const u16 CHALLENGE_FIRST = 32733;
const u16 CHALLENGE_COUNT = 32767;

u64 addressKey(const Address &a)
{
	return ((u64)a.getAddress() << 16) | a.getPort();
}

// Refills from the time since the last call, so now must not run backwards. With a burst of 64 and
// 8 a second, 64 guesses at one instant leave 0 tokens; an eighth of a second later one token is
// back and the budget is no longer spent.
bool GuessBudget::spent(float now, float burst, float refill_per_s)
{
	float t = tokens + (now - at) * refill_per_s;
	tokens = t < burst ? t : burst;
	at = now;
	return tokens < 1.0;
}

void GuessBudget::spend(float now, float burst, float refill_per_s)
{
	// Refilling first makes the guess count: taken from a stale total, it could be paid back by
	// the idle time before it.
	spent(now, burst, refill_per_s);
	if (tokens > -burst)
		tokens -= 1.0;
}

NewcomerGate::NewcomerGate() : m_alarm(ALARM_GUESS_BURST)
{
	if (sodium_init() < 0)
		throw ConnectionException("No source of random numbers");
	crypto_shorthash_keygen(m_id_key);
	crypto_shorthash_keygen(m_other_key);
	m_recent_guesses.assign(GUESS_MEMORY, 0);
	m_held.assign(NEWCOMER_HELD_SLOTS, Held());
}

static u32 epochAt(float now)
{
	return (u32)(now / NEWCOMER_EPOCH_S);
}

// The byte buffer has no padding, so the same sender, epoch and attempt hash to the same id each
// time. gaveId relies on this to recompute ids.
u16 NewcomerGate::candidate(const Address &sender, u32 epoch, u8 attempt) const
{
	u8 in[13];
	u64 key = addressKey(sender);
	memcpy(in, &key, 8);
	memcpy(in + 8, &epoch, 4);
	in[12] = attempt;
	u8 out[crypto_shorthash_BYTES];
	crypto_shorthash(out, in, sizeof(in), m_id_key);
	u64 h;
	memcpy(&h, out, 8);
	// The remainder is below m_id_count, so the id stays in the range: by default 2 plus
	// 0...65533, which just fits a u16.
	return m_first_id + h % m_id_count;
}

void NewcomerGate::setIdRange(u16 first, u16 last)
{
	if (first < PEER_ID_FIRST_CLIENT || last < first)
		throw ConnectionException("A range of peer ids must start at 2 or above and not be empty");
	m_first_id = first;
	m_id_count = (u32)last - first + 1;
	// The marks are indexed by id - m_first_id and sized by the old count; idFor makes them anew
	// for the new range.
	m_given.clear();
}

// The marks keep 32 bits of the address and port (half the memory): two
// newcomers that share them only lose the mark's help.
static u32 givenKey(const Address &a)
{
	u64 k = addressKey(a);
	u32 folded = (u32)(k ^ (k >> 32) ^ (k >> 48));
	return folded != 0 ? folded : 1;
}

bool NewcomerGate::givenToOther(u16 id, u32 key, float now) const
{
	if (m_given.empty())
		return false;
	const Given &g = m_given[id - m_first_id];
	return g.key != 0 && g.key != key && now - g.at < NEWCOMER_ID_MARK_S;
}

u16 NewcomerGate::idFor(const Address &sender, float now, const IdTaken &taken)
{
	u32 epoch = epochAt(now);
	u32 key = givenKey(sender);
	u16 fallback = PEER_ID_NEW;
	u16 id = PEER_ID_NEW;
	for (u8 attempt = 0; attempt < NEWCOMER_ID_ATTEMPTS; attempt++) {
		u16 c = candidate(sender, epoch, attempt);
		if (taken(c))
			continue;
		// A sender's own mark does not stop it, so asking again within the period normally yields
		// the same id.
		if (!givenToOther(c, key, now)) {
			id = c;
			break;
		}
		if (fallback == PEER_ID_NEW)
			fallback = c;
	}
	if (id == PEER_ID_NEW)
		id = fallback;
	if (id == PEER_ID_NEW)
		return id;
	if (m_given.empty())
		m_given.assign(m_id_count, Given());
	m_given[id - m_first_id] = {key, now};
	return id;
}

bool NewcomerGate::gaveId(const Address &sender, u16 id, float now, const IdTaken &taken) const
{
	u32 current = epochAt(now);
	u32 key = givenKey(sender);
	for (u32 epoch : {current, current > 0 ? current - 1 : current}) {
		// A later attempt is only given when the ones before are taken.
		for (u8 attempt = 0; attempt < NEWCOMER_ID_ATTEMPTS; attempt++) {
			u16 c = candidate(sender, epoch, attempt);
			// Compared before the checks below, so an id matches even if it is in use or marked
			// for another by now.
			if (c == id)
				return true;
			if (!taken(c) && !givenToOther(c, key, now))
				break;
		}
	}
	return false;
}

bool NewcomerGate::newGuess(const Address &sender, u16 id, float now)
{
	u8 in[14];
	u64 key = addressKey(sender);
	u32 epoch = epochAt(now);
	memcpy(in, &key, 8);
	memcpy(in + 8, &id, 2);
	memcpy(in + 10, &epoch, 4);
	u8 out[crypto_shorthash_BYTES];
	crypto_shorthash(out, in, sizeof(in), m_other_key);
	u64 h;
	memcpy(&h, out, 8);
	// A collision overwrites the slot, so a guess pushed out by another counts again. The epoch in
	// the hash makes old entries stop matching without any clearing.
	u64 &seen = m_recent_guesses[h % GUESS_MEMORY];
	if (seen == h)
		return false;
	seen = h;
	return true;
}

void NewcomerGate::guessedNewcomer(float now)
{
	m_alarm.spend(now, ALARM_GUESS_BURST, ALARM_GUESS_REFILL_PER_S);
}

bool NewcomerGate::alarmed(float now)
{
	return m_alarm.spent(now, ALARM_GUESS_BURST, ALARM_GUESS_REFILL_PER_S);
}

u16 NewcomerGate::challengeSeqnum()
{
	return CHALLENGE_FIRST + randombytes_uniform(CHALLENGE_COUNT);
}

u32 NewcomerGate::heldSlot(const Address &sender) const
{
	u64 key = addressKey(sender);
	u8 out[crypto_shorthash_BYTES];
	crypto_shorthash(out, (const u8 *)&key, sizeof(key), m_other_key);
	u32 slot;
	memcpy(&slot, out, 4);
	return slot % NEWCOMER_HELD_SLOTS;
}

void NewcomerGate::hold(const Address &sender, const u8 *data, u32 size, float now)
{
	Held &h = m_held[heldSlot(sender)];
	h.key = addressKey(sender);
	h.at = now;
	h.bytes.assign(data, data + size);
}

bool NewcomerGate::takeHeld(const Address &sender, std::vector<u8> &bytes, float now)
{
	Held &h = m_held[heldSlot(sender)];
	if (h.key != addressKey(sender))
		return false;
	// Cleared before the age check, so a datagram is handed out at most once and a stale one is
	// dropped as well.
	h.key = 0;
	if (now - h.at > NEWCOMER_HELD_S)
		return false;
	bytes = h.bytes;
	return true;
}

void NewcomerGate::departed(const Address &address, u16 id, float now)
{
	u64 key = addressKey(address);
	m_departed[key] = {id, now};
	// A repeated departure adds its key again, and startsAgain leaves the key here; forgetStale
	// drops keys whose map entry is gone.
	m_departed_order.push_back(key);
}

bool NewcomerGate::isDeparted(const Address &address, u16 id) const
{
	std::unordered_map<u64, Departed>::const_iterator d = m_departed.find(addressKey(address));
	return d != m_departed.end() && d->second.id == id;
}

void NewcomerGate::startsAgain(const Address &address)
{
	if (!m_departed.empty())
		m_departed.erase(addressKey(address));
}

void NewcomerGate::forgetStale(float now)
{
	while (!m_departed_order.empty()) {
		std::unordered_map<u64, Departed>::iterator d = m_departed.find(m_departed_order.front());
		// isDeparted does not look at the time, so an entry counts until it is erased here or by
		// startsAgain.
		if (d != m_departed.end() && now - d->second.at < 2 * NEWCOMER_EPOCH_S)
			return;
		if (d != m_departed.end())
			m_departed.erase(d);
		m_departed_order.pop_front();
	}
}

} // namespace con
