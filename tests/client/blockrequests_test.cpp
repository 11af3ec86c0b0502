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
	// connection's round trip: the window that follows.
	struct Case
	{
		float rate;  // blocks per second
		float rtt_s; // negative: not measured
		u32 window;
	} cases[] = {
		{0, -1.0f, BlockRequests::WINDOW_MIN},
		{100, -1.0f, BlockRequests::WINDOW_MIN}, // 2 x 100 x 0.01 + 8 = 10
		{930, 0.001f, 27},                       // the floor: 18.6 -> 19, + 8
		{400, 0.023f, 27},                       // 18.4 -> 19, + 8
		{200, 0.103f, 50},                       // 41.2 -> 42, + 8
		{1000, 0.5f, BlockRequests::WINDOW_MAX}, // capped
	};
	for (auto &c : cases) {
		BlockRequests r;
		r.setRoundTrip(c.rtt_s);
		double t = 10.0;
		// Many in flight, so that the interval never runs dry.
		for (s16 i = 0; i < 2000; i++)
			r.sent(v3s16(i, 0, 0), t);
		// Until the first interval is measured.
		for (s16 i = 1; c.rate > 0 && r.arrivalRate() == 0 && i < 2000; i++)
			r.arrived(v3s16(i, 0, 0), t + i / c.rate);
		if (c.rate > 0) {
			EXPECT_NEAR(r.arrivalRate(), c.rate, c.rate * 0.01f) << c.rate;
		}
		EXPECT_EQ(r.window(), c.window) << c.rate << " blocks/s, rtt " << c.rtt_s;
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
	EXPECT_EQ(r.window(), BlockRequests::WINDOW_MIN);
}
