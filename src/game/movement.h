#ifndef MOVEMENT_HEADER
#define MOVEMENT_HEADER

// How fast a player can move, from the environment's own constants
// (environment.h): walking, jumping or swimming up, and falling up to the
// terminal speed the environment enforces on both ends. The server holds reported positions to it (a position that
// moved faster is clamped to what was possible) and lets block requests
// reach as far as the player may have come since its last report. Lengths
// are world units (NODE_SIZE per node), times seconds.

#include "common_irrlicht.h"
#include "environment.h"

// The fastest a player can move along each direction, units per second.
struct MovementLimit
{
	f32 horizontal; // length of the X-Z part
	f32 up;
	f32 down;
};

// From the constants above.
MovementLimit playerMovementLimit();

// Where a player that was at from can be after seconds: to itself when it
// is within the limit, else to clamped component by component (the X-Z part
// shortened along its direction, Y cut to the rise or fall possible).
// seconds below 0 count as 0.
v3f clampMovement(const v3f &from, const v3f &to, f32 seconds);
// The seconds a player needs at least to get from from to to.
f32 movementSeconds(const v3f &from, const v3f &to);
// Every position a player that was at from can reach within seconds, as a
// box (the X-Z disc taken as its square).
core::aabbox3d<f32> movementReach(const v3f &from, f32 seconds);
// A speed within what the environment allows (the X-Z part at most walking,
// rising at most a jump, falling at most the terminal speed); NaN becomes 0.
v3f clampSpeed(const v3f &speed);

#endif
