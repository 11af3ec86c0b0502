#ifndef BLOCKREQUESTS_HEADER
#define BLOCKREQUESTS_HEADER

// The client's block requests in flight and how many of them may be: enough
// to keep the link busy for one round trip at the rate blocks arrive, with
// headroom so that the server always has the next request waiting.
//
// The window starts at the first 5 x 5 x 5 area around the player and grows
// by GROWTH_PER_FULL_ARRIVAL for every block that arrives while it is full:
// a path that answers a whole window within a round trip has shown it takes
// more, so one round trip after the first area the window holds a whole
// view. A measured interval raises it further if the path needs it:
//
// window = clamp(max(grown, GAIN x rate x max(round trip, ROUND_TRIP_FLOOR)
//                     + HEADROOM), WINDOW_START, WINDOW_MAX)
// where rate is the blocks per second that arrived over the last measured
// interval while requests were in flight (a link that was not asked for
// anything says nothing about its capacity) and round trip is the
// connection's own measure.
//
// Not thread-safe: the client guards it with its request lock.

#include "common_irrlicht.h"
#include <map>

class BlockRequests
{
public:
	// A request not answered within this much step time is given up: the
	// block may be asked for again.
	static constexpr float EXPIRY_S = 20.0f;
	// A request nothing answered within REPEAT_RTTS round trips plus
	// REPEAT_EXTRA_S of step time is sent again (the server may have
	// dropped it: a report of our position came late); one repeat at a
	// time, so a server that is only slow sees one more request, which it
	// counts once.
	static constexpr float REPEAT_RTTS = 4.0f;
	static constexpr float REPEAT_EXTRA_S = 1.0f;
	// The first 5 x 5 x 5 blocks around the player are asked for at once;
	// at most the whole view at the longest viewing range (15 blocks a side)
	// is ever outstanding.
	static constexpr u32 WINDOW_START = 5 * 5 * 5;
	static constexpr u32 WINDOW_MAX = 15 * 15 * 15;
	// From 125, (1 + 5) x 125 = 750: a 9 x 9 x 9 view one round trip later.
	static constexpr u32 GROWTH_PER_FULL_ARRIVAL = 5;
	static constexpr u32 HEADROOM = 8;
	static constexpr float GAIN = 2.0f;
	static constexpr float ROUND_TRIP_FLOOR_S = 0.01f;
	// Arrivals are counted over intervals of this many seconds.
	static constexpr double RATE_INTERVAL_S = 0.25;

	BlockRequests();

	bool isOutstanding(v3s16 p) const { return m_entries.count(p) != 0; }
	u32 outstanding() const { return m_entries.size(); }
	// Outstanding requests allowed now.
	u32 window() const { return m_window; }
	// Blocks per second over the last measured interval.
	float arrivalRate() const { return m_rate; }

	// A request for p went out at now (monotonic seconds).
	void sent(v3s16 p, double now);
	// The request for p never left (a failed send): forgotten unmeasured.
	void cancel(v3s16 p);
	// Block p arrived at now; true when it had been asked for.
	bool arrived(v3s16 p, double now);
	// Ages every request by dtime seconds of step time and gives up those
	// that reach EXPIRY_S; returns how many were given up.
	u32 age(float dtime);
	// The request to send again now, if any: the oldest unanswered for
	// repeatAfter() since it was last sent, while no other repeat waits
	// for its answer. It counts as sent again (it stays in the window).
	bool takeRepeat(v3s16 &p);
	// REPEAT_RTTS round trips (0 while unmeasured) plus REPEAT_EXTRA_S.
	float repeatAfter() const;
	// The connection's smoothed round trip, seconds; negative while it is
	// not measured yet.
	void setRoundTrip(float rtt_s);

private:
	void closeInterval(double now);
	void resize();

	struct Entry
	{
		float age = 0;  // step seconds since first asked
		float sent = 0; // step seconds since last sent
	};
	std::map<v3s16, Entry> m_entries;
	bool m_repeating = false; // m_repeat waits for its answer
	v3s16 m_repeat;
	double m_interval_start;           // monotonic seconds; < 0: none open
	u32 m_interval_arrivals;
	float m_rate;       // blocks per second
	float m_round_trip; // seconds; < 0: not measured
	u32 m_window;
	u32 m_grown; // what arrivals into a full window have grown it to
};

#endif
