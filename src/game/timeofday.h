#ifndef TIMEOFDAY_HEADER
#define TIMEOFDAY_HEADER

// The time of day: TIME_OF_DAY_UNITS (24000) units a day, 0 at midnight,
// 6000 at sunrise, 12000 at noon, 18000 at sunset. The server keeps the
// world's clock; a client runs its own copy between the server's messages.
// Time is step time: the clock advances by the dtime it is handed.

#include "common_irrlicht.h"

// A day's length, minutes: the --day-length bounds and default.
const u32 DAY_LENGTH_MIN_MINUTES = 1;
const u32 DAY_LENGTH_MAX_MINUTES = 1440;
const u32 DAY_LENGTH_DEFAULT_MINUTES = 20;
// Where a new world's clock starts: morning, two hours after sunrise.
const u16 TIME_OF_DAY_NEW_WORLD = 8000;

// Sunlight's share at night (the moon's), and at full day.
const f32 DAYLIGHT_NIGHT = 0.1f;
const f32 DAYLIGHT_DAY = 1.0f;

class DayClock
{
public:
	// time in 0...23999 (taken modulo a day), day length in seconds (>= 1).
	DayClock(u32 time = TIME_OF_DAY_NEW_WORLD, u32 day_length_s = DAY_LENGTH_DEFAULT_MINUTES * 60);

	void step(f32 dtime);
	// Sets the time (modulo a day) and the day length (at least 1 s).
	void set(u32 time, u32 day_length_s);
	void setDayLength(u32 day_length_s);

	// 0...23999.
	u16 time() const;
	u32 dayLengthS() const { return m_day_length_s; }

private:
	f64 m_time; // 0 <= m_time < TIME_OF_DAY_UNITS
	u32 m_day_length_s;
};

// The share of sunlight at this time of day: DAYLIGHT_NIGHT from dusk to
// dawn, DAYLIGHT_DAY in the day, smooth over the hour on either side of
// sunrise and of sunset.
f32 daylightAt(u16 time);

#endif
