#include "timeofday.h"
#include "clientserver.h"
#include <cmath>

// Sunrise and sunset, and how long the light takes to change around them.
static const f64 SUNRISE = 6000;
static const f64 SUNSET = 18000;
static const f64 TWILIGHT_HALF = 1000; // an hour before and after

DayClock::DayClock(u32 time, u32 day_length_s)
{
	set(time, day_length_s);
}

void DayClock::set(u32 time, u32 day_length_s)
{
	m_time = (f64)(time % TIME_OF_DAY_UNITS);
	setDayLength(day_length_s);
}

void DayClock::setDayLength(u32 day_length_s)
{
	m_day_length_s = day_length_s < 1 ? 1 : day_length_s;
}

void DayClock::step(f32 dtime)
{
	if (!(dtime > 0))
		return;
	m_time += (f64)dtime * TIME_OF_DAY_UNITS / m_day_length_s;
	m_time = std::fmod(m_time, (f64)TIME_OF_DAY_UNITS);
}

u16 DayClock::time() const
{
	u32 t = (u32)m_time;
	return (u16)(t >= TIME_OF_DAY_UNITS ? TIME_OF_DAY_UNITS - 1 : t);
}

// 0 at from, 1 at to, smooth (smoothstep) between.
static f64 ramp(f64 t, f64 from, f64 to)
{
	if (t <= from)
		return 0;
	if (t >= to)
		return 1;
	f64 x = (t - from) / (to - from);
	return x * x * (3 - 2 * x);
}

f32 daylightAt(u16 time)
{
	f64 t = time % TIME_OF_DAY_UNITS;
	f64 day = ramp(t, SUNRISE - TWILIGHT_HALF, SUNRISE + TWILIGHT_HALF) -
			ramp(t, SUNSET - TWILIGHT_HALF, SUNSET + TWILIGHT_HALF);
	return (f32)(DAYLIGHT_NIGHT + (DAYLIGHT_DAY - DAYLIGHT_NIGHT) * day);
}
