#include "movement.h"

#include <algorithm>
#include <cmath>

MovementLimit playerMovementLimit()
{
	// A jump rises at most JUMP_SPEED at its start, slower after, and
	// climbing is a row of jumps (a swimmer's strokes are slower): rising
	// is bounded by the faster start. Water only slows the rest.
	return MovementLimit{PLAYER_WALK_SPEED, std::max(JUMP_SPEED, WATER_SWIM_SPEED),
			PLAYER_FALL_SPEED_MAX};
}

f32 movementSeconds(const v3f &from, const v3f &to)
{
	MovementLimit limit = playerMovementLimit();
	v3f d = to - from;
	f32 t_h = std::sqrt(d.X * d.X + d.Z * d.Z) / limit.horizontal;
	f32 t_v = std::fabs(d.Y) / (d.Y > 0 ? limit.up : limit.down);
	return std::max(t_h, t_v);
}

v3f clampMovement(const v3f &from, const v3f &to, f32 seconds)
{
	if (!(seconds > 0))
		seconds = 0;
	MovementLimit limit = playerMovementLimit();
	v3f d = to - from;
	f32 h_max = limit.horizontal * seconds;
	f32 h = std::sqrt(d.X * d.X + d.Z * d.Z);
	if (h > h_max) {
		d.X *= h_max / h;
		d.Z *= h_max / h;
	}
	d.Y = std::min(d.Y, limit.up * seconds);
	d.Y = std::max(d.Y, -(limit.down * seconds));
	return from + d;
}

core::aabbox3d<f32> movementReach(const v3f &from, f32 seconds)
{
	if (!(seconds > 0))
		seconds = 0;
	MovementLimit limit = playerMovementLimit();
	f32 h = limit.horizontal * seconds;
	return core::aabbox3d<f32>(from.X - h, from.Y - (limit.down * seconds),
			from.Z - h, from.X + h, from.Y + limit.up * seconds, from.Z + h);
}

v3f clampSpeed(const v3f &speed)
{
	MovementLimit limit = playerMovementLimit();
	v3f s = speed;
	if (!(std::isfinite(s.X) && std::isfinite(s.Z)))
		s.X = s.Z = 0;
	if (!std::isfinite(s.Y))
		s.Y = 0;
	f32 h = std::sqrt(s.X * s.X + s.Z * s.Z);
	if (h > limit.horizontal) {
		s.X *= limit.horizontal / h;
		s.Z *= limit.horizontal / h;
	}
	s.Y = std::max(-limit.down, std::min(s.Y, limit.up));
	return s;
}
