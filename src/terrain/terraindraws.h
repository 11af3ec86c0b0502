#ifndef TERRAINDRAWS_HEADER
#define TERRAINDRAWS_HEADER

// Random draws of seeded terrain. Each draw is a pure function of the
// world's seed and what is being made (a grid, a border line, a block), so a
// part of the world comes out the same whichever part was asked for first and
// on whichever thread: no process-wide generator, no lock.

#include "common_irrlicht.h"
#include <cstdint>

// What a key is made for, so that a grid, a line and a block at the same
// coordinates draw differently.
enum TerrainDrawKind : uint32_t {
	DRAW_WORLD_GRID = 1,
	DRAW_WORLD_LINE = 2,
	DRAW_SECTOR_GRID = 3,
	DRAW_SECTOR_LINE = 4,
	DRAW_BLOCK = 5,
};

// The finaliser of splitmix64: every input bit reaches every output bit.
inline uint64_t terrainMix(uint64_t x)
{
	x ^= x >> 30;
	x *= 0xbf58476d1ce4e5b9ULL;
	x ^= x >> 27;
	x *= 0x94d049bb133111ebULL;
	x ^= x >> 31;
	return x;
}

// The key of one thing made from the seed: its kind and up to three
// coordinates.
inline uint64_t terrainKey(uint64_t seed, TerrainDrawKind kind, s32 a, s32 b = 0, s32 c = 0)
{
	uint64_t h = terrainMix(seed ^ ((uint64_t)kind << 56));
	h = terrainMix(h ^ (uint32_t)a);
	h = terrainMix(h ^ ((uint64_t)(uint32_t)b << 21));
	h = terrainMix(h ^ ((uint64_t)(uint32_t)c << 42));
	return h;
}

// A stream of draws from one key, in the order they are asked for.
class TerrainDraws
{
public:
	explicit TerrainDraws(uint64_t key) : m_state(key) {}
	uint64_t next()
	{
		m_state += 0x9e3779b97f4a7c15ULL;
		return terrainMix(m_state);
	}
	// A factor uniform in [-1, 1), as a height step's displacement takes it.
	f32 factor()
	{
		return (f32)((double)(next() >> 11) * (1.0 / 4503599627370496.0) - 1.0);
	}

private:
	uint64_t m_state;
};

#endif
