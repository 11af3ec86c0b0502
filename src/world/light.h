#ifndef LIGHT_HEADER
#define LIGHT_HEADER

// Light is held per node in memory only; no byte format carries it.
typedef float light_t;

#define LIGHT_NONE 0.0f
#define LIGHT_SUN 1.0f
#define LIGHT_TORCH 0.9f
// Decay per node step when light spreads sideways or down from a lit node.
#define LIGHT_SPREAD_FACTOR 0.8f
// A node at least this bright counts as carrying full sunlight.
#define LIGHT_SUN_MIN 0.999f
// Tolerance when comparing light levels.
#define LIGHT_EPSILON 0.001f

#endif
