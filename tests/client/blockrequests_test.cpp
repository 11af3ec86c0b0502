// The client's block requests in flight: outstanding until answered or
// given up, and the window sized from arrival rate and round trip.

#include "blockrequests.h"
#include <gtest/gtest.h>

TEST(BlockRequests, OutstandingUntilAnsweredOrGivenUp)
{
	BlockRequests r;
	v3s16 a(1, 2, 3), b(-4, 0, 7);
	EXPECT_FALSE(r.isOutstanding(a));
	r.sent(a, 0.0);
	r.sent(b, 0.0);
	EXPECT_TRUE(r.isOutstanding(a));
	EXPECT_EQ(r.outstanding(), 2u);
	EXPECT_TRUE(r.arrived(a, 0.1));
	EXPECT_FALSE(r.isOutstanding(a));
	// A block nobody asked for (or asked for twice) ends nothing.
	EXPECT_FALSE(r.arrived(a, 0.2));
	EXPECT_EQ(r.outstanding(), 1u);

	EXPECT_EQ(r.age(BlockRequests::EXPIRY_S - 0.5f), 0u);
	EXPECT_TRUE(r.isOutstanding(b));
	r.sent(a, 1.0); // younger: outlives b
	EXPECT_EQ(r.age(0.5f), 1u);
	EXPECT_FALSE(r.isOutstanding(b));
	EXPECT_TRUE(r.isOutstanding(a));
}

TEST(BlockRequests, WindowFollowsArrivalRateTimesRoundTrip)
{
	// Blocks arriving at a steady rate over one interval, with the
	// connection's round trip: the window that follows. Fewer are asked for
	// than the window holds, so it grows by the rate alone.
	struct Case
	{
		float rate;  // blocks per second
		float rtt_s; // negative: not measured
		u32 window;
	} cases[] = {
		{0, -1.0f, BlockRequests::WINDOW_START},
		{100, -1.0f, BlockRequests::WINDOW_START}, // 2 x 100 x 0.01 + 8 = 10
		{400, 0.023f, BlockRequests::WINDOW_START}, // 18.4 -> 19, + 8
		{1000, 0.5f, 1008},                          // 1000 + 8
		{2000, 0.2f, 808},                           // 800 + 8
		{10000, 1.0f, BlockRequests::WINDOW_MAX},    // capped
	};
	for (auto &c : cases) {
		BlockRequests r;
		r.setRoundTrip(c.rtt_s);
		double t = 10.0;
		// One more asked for at each arrival, so that the interval never
		// runs dry and the window is never full.
		const s16 ASKED = 100;
		for (s16 i = 0; i < ASKED; i++)
			r.sent(v3s16(i, 0, 0), t);
		// Until the first interval is measured.
		for (s16 i = 1; c.rate > 0 && r.arrivalRate() == 0 && i < 3000; i++) {
			double at = t + i / c.rate;
			r.arrived(v3s16(i - 1, 0, 0), at);
			r.sent(v3s16(i - 1 + ASKED, 0, 0), at);
		}
		if (c.rate > 0) {
			EXPECT_NEAR(r.arrivalRate(), c.rate, c.rate * 0.01f) << c.rate;
		}
		EXPECT_EQ(r.window(), c.window) << c.rate << " blocks/s, rtt " << c.rtt_s;
	}
}

TEST(BlockRequests, ArrivalsIntoAFullWindowGrowItToAWholeViewInOneRoundTrip)
{
	// The first area asked for at once; answers come while it is full (each
	// answer asks for the next, as the update thread does) or while it is
	// not. The rate is never measured here (all within one interval).
	struct Case
	{
		const char *name;
		bool keep_full;
		u32 arrivals;
		u32 window;
	} cases[] = {
		{"nothing arrived", true, 0, BlockRequests::WINDOW_START},
		{"one full window", true, 125, 750}, // a 9 x 9 x 9 view (729) fits
		{"not full", false, 124, BlockRequests::WINDOW_START},
		{"longest range", true, 2000, BlockRequests::WINDOW_MAX},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		BlockRequests r;
		r.setRoundTrip(0.1f);
		s16 next = 0;
		while (r.outstanding() < r.window())
			r.sent(v3s16(next++, 0, 0), 0.0);
		if (!c.keep_full)
			r.cancel(v3s16(--next, 0, 0));
		for (u32 k = 0; k < c.arrivals; k++) {
			EXPECT_TRUE(r.arrived(v3s16((s16)k, 0, 0), 0.1 + k * 1e-5));
			while (c.keep_full && r.outstanding() < r.window())
				r.sent(v3s16(next++, 0, 0), 0.1 + k * 1e-5);
		}
		EXPECT_EQ(r.window(), c.window);
	}
}

TEST(BlockRequests, AnIntervalThatRanDryMeasuresNothing)
{
	BlockRequests r;
	r.setRoundTrip(0.1f);
	// Two requests answered at once, then nothing asked for a second: the
	// link was idle, not slow, and that interval is dropped.
	r.sent(v3s16(0, 0, 0), 0.0);
	r.sent(v3s16(1, 0, 0), 0.0);
	r.arrived(v3s16(0, 0, 0), 0.001);
	r.arrived(v3s16(1, 0, 0), 0.002);
	r.sent(v3s16(2, 0, 0), 1.0);
	r.arrived(v3s16(2, 0, 0), 1.5);
	// The idle second is not counted: one block in an interval of 0.5 s.
	EXPECT_NEAR(r.arrivalRate(), 2.0f, 0.01f);
	EXPECT_EQ(r.window(), BlockRequests::WINDOW_START);
}

// A request nothing answered goes again after 4 round trips + 1 s of step
// time, the oldest first and one at a time; an answer ends its repeat.
TEST(BlockRequests, UnansweredRequestsGoAgainOneAtATime)
{
	const v3s16 a(1, 0, 0), b(2, 0, 0), c(3, 0, 0);
	struct Step
	{
		float dtime;      // aged first
		const v3s16 *arrives; // then this one answered, if any
		const v3s16 *again;   // what takeRepeat gives (null: nothing)
	};
	struct Case
	{
		const char *name;
		float rtt_s;
		std::vector<Step> steps;
	} cases[] = {
		{"rtt 0.1 s: after 1.4 s, oldest first, one at a time", 0.1f,
				{{1.3f, NULL, NULL}, {0.15f, NULL, &a}, {0.0f, NULL, NULL},
						{0.5f, NULL, NULL}, {0.0f, &a, &b}, {1.0f, &b, &c}}},
		{"unmeasured: after 1 s", -1.0f, {{0.9f, NULL, NULL}, {0.15f, NULL, &a}}},
		{"a repeat unanswered for as long goes again", 0.0f,
				{{1.05f, NULL, &a}, {0.0f, NULL, NULL}, {1.0f, NULL, &b}, {0.0f, NULL, NULL},
						{1.0f, NULL, &c}, {1.0f, NULL, &a}}},
		{"answered in time: nothing again", 0.2f,
				{{0.5f, &a, NULL}, {0.5f, &b, NULL}, {0.5f, &c, NULL}, {5.0f, NULL, NULL}}},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		BlockRequests r;
		r.setRoundTrip(k.rtt_s);
		// b and c asked a little later than a, c last.
		r.sent(a, 0.0);
		r.age(0.01f);
		r.sent(b, 0.01);
		r.age(0.01f);
		r.sent(c, 0.02);
		int i = 0;
		for (const Step &s : k.steps) {
			SCOPED_TRACE(i++);
			r.age(s.dtime);
			if (s.arrives) {
				EXPECT_TRUE(r.arrived(*s.arrives, 1.0));
			}
			v3s16 p;
			bool again = r.takeRepeat(p);
			EXPECT_EQ(again, s.again != NULL);
			if (again && s.again) {
				EXPECT_EQ(p, *s.again);
			}
		}
	}
}
