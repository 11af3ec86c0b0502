/*
 * Keeps one map entry per unanswered block request and derives from the arrivals how many may be
 * out at once. An entry made by sent() leaves through arrived(), cancel() or age(), and when the
 * map empties the measuring interval ends with it, so idle time never lowers the rate. Full-window
 * arrivals raise m_grown and closed intervals set m_rate; resize() turns both, with the round
 * trip, into the window.
 */
#include "blockrequests.h"

#include <cmath>

BlockRequests::BlockRequests() :
		m_interval_start(-1.0), m_interval_arrivals(0), m_rate(0.0f), m_round_trip(-1.0f),
		m_window(WINDOW_START), m_grown(WINDOW_START)
{
}

void BlockRequests::sent(v3s16 p, double now)
{
	m_entries[p] = Entry();
	if (m_interval_start < 0.0) {
		m_interval_start = now;
		m_interval_arrivals = 0;
	}
}

void BlockRequests::cancel(v3s16 p)
{
	m_entries.erase(p);
	if (m_entries.empty())
		m_interval_start = -1.0;
}

bool BlockRequests::arrived(v3s16 p, double now)
{
	// Taken before the erase, which would make a window that was exactly full look one short.
	bool full = m_entries.size() >= m_window;
	if (m_entries.erase(p) == 0)
		return false;
	if (full && m_grown < WINDOW_MAX) {
		m_grown += GROWTH_PER_FULL_ARRIVAL;
		resize();
	}
	if (m_interval_start < 0.0)
		return true;
	m_interval_arrivals++;
	if (now - m_interval_start >= RATE_INTERVAL_S)
		closeInterval(now);
	else if (m_entries.empty())
		// Everything asked for came: the rest of the interval would count
		// time in which nothing was asked.
		m_interval_start = -1.0;
	return true;
}

void BlockRequests::closeInterval(double now)
{
	// Elapsed time is at least RATE_INTERVAL_S here, so the divisor is never zero.
	m_rate = m_interval_arrivals / (float)(now - m_interval_start);
	m_interval_start = m_entries.empty() ? -1.0 : now;
	m_interval_arrivals = 0;
	resize();
}

u32 BlockRequests::age(float dtime)
{
	u32 expired = 0;
	for (auto i = m_entries.begin(); i != m_entries.end();) {
		i->second.age += dtime;
		i->second.sent += dtime;
		if (i->second.age >= EXPIRY_S) {
			i = m_entries.erase(i);
			expired++;
		} else {
			++i;
		}
	}
	if (m_entries.empty())
		m_interval_start = -1.0;
	return expired;
}

float BlockRequests::repeatAfter() const
{
	return REPEAT_RTTS * (m_round_trip > 0 ? m_round_trip : 0.0f) + REPEAT_EXTRA_S;
}

bool BlockRequests::takeRepeat(v3s16 &p)
{
	float after = repeatAfter();
	if (m_repeating) {
		// A repeat that was answered, cancelled or expired has left the map, which frees the
		// single repeat slot.
		auto r = m_entries.find(m_repeat);
		if (r != m_entries.end() && r->second.sent < after)
			return false;
		m_repeating = false;
	}
	auto oldest = m_entries.end();
	for (auto i = m_entries.begin(); i != m_entries.end(); ++i)
		if (i->second.sent >= after && (oldest == m_entries.end() || i->second.sent > oldest->second.sent))
			oldest = i;
	if (oldest == m_entries.end())
		return false;
	// Only the resend clock restarts; age runs on, so repeats never postpone expiry.
	oldest->second.sent = 0;
	m_repeat = oldest->first;
	m_repeating = true;
	p = m_repeat;
	return true;
}

void BlockRequests::setRoundTrip(float rtt_s)
{
	m_round_trip = rtt_s;
	resize();
}

void BlockRequests::resize()
{
	float rtt = m_round_trip > ROUND_TRIP_FLOOR_S ? m_round_trip : ROUND_TRIP_FLOOR_S;
	// At 400 blocks/s and 0.5 s this gives 2 x 400 x 0.5 + 8 = 408.
	float w = std::ceil(GAIN * m_rate * rtt) + HEADROOM;
	if (!(w >= m_grown)) // also NaN
		w = m_grown;
	if (w < WINDOW_START)
		w = WINDOW_START;
	if (w > WINDOW_MAX)
		w = WINDOW_MAX;
	m_window = (u32)w;
}
