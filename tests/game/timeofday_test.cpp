#include "timeofday.h"
#include "clientserver.h"
#include <gtest/gtest.h>

namespace
{

TEST(DayClock, RunsOnStepTimeAndWrapsAtMidnight)
{
	struct Case
	{
		u32 start, day_length_s;
		f32 step_s;
		int steps;
		u16 expected;
	} cases[] = {
		{0, 1200, 0.1f, 6000, 12000},  // half a 20-minute day
		{23000, 60, 0.5f, 10, 1000},   // 5 s of a minute: 2000 units, past midnight
		{8000, 60, -1.0f, 3, 8000},    // no time backwards
		{30000, 60, 0, 1, 6000},       // taken modulo a day
		{100, 0, 0.0005f, 2, 124},     // a day of 0 s counts as 1 s
	};
	for (const Case &c : cases) {
		DayClock clock(c.start, c.day_length_s);
		for (int i = 0; i < c.steps; i++)
			clock.step(c.step_s);
		EXPECT_NEAR(clock.time(), c.expected, 1) << c.start << " " << c.day_length_s;
		EXPECT_LT(clock.time(), TIME_OF_DAY_UNITS);
	}
}

TEST(DayClock, DaylightFollowsTheSun)
{
	struct Case
	{
		u16 time;
		f32 expected;
	} cases[] = {
		{0, DAYLIGHT_NIGHT},
		{4999, DAYLIGHT_NIGHT},
		{6000, (DAYLIGHT_NIGHT + DAYLIGHT_DAY) / 2},
		{7000, DAYLIGHT_DAY},
		{12000, DAYLIGHT_DAY},
		{17000, DAYLIGHT_DAY},
		{18000, (DAYLIGHT_NIGHT + DAYLIGHT_DAY) / 2},
		{19000, DAYLIGHT_NIGHT},
		{23999, DAYLIGHT_NIGHT},
	};
	for (const Case &c : cases)
		EXPECT_NEAR(daylightAt(c.time), c.expected, 1e-4) << c.time;
	// Rising in the morning, falling in the evening.
	for (u16 t = 5000; t < 7000; t += 100)
		EXPECT_LE(daylightAt(t), daylightAt(t + 100)) << t;
	for (u16 t = 17000; t < 19000; t += 100)
		EXPECT_GE(daylightAt(t), daylightAt(t + 100)) << t;
}

} // namespace
