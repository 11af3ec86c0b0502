#include "spawn.h"
#include "map.h"
#include "player.h"
#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace
{

// Clear space kept between a newcomer's box and another player's, world
// units (one node).
const f32 NEWCOMER_SPACING = NODE_SIZE;
// Feet are put this far above the top face, so that the first step lands.
const f32 FEET_ABOVE_GROUND = 0.5f;

// The offsets of ring r (Chebyshev distance r) around a centre, in a fixed
// order: the row below from west to east, the row above likewise, then
// the columns between them.
std::vector<v2s16> ring(s32 r)
{
	std::vector<v2s16> out;
	if (r == 0) {
		out.push_back(v2s16(0, 0));
		return out;
	}
	for (s32 x = -r; x <= r; x++)
		out.push_back(v2s16(x, -r));
	for (s32 x = -r; x <= r; x++)
		out.push_back(v2s16(x, r));
	for (s32 z = -r + 1; z <= r - 1; z++) {
		out.push_back(v2s16(-r, z));
		out.push_back(v2s16(r, z));
	}
	return out;
}

// Tops asked for once each: neighbouring candidates share most columns.
class TopCache
{
public:
	explicit TopCache(const ColumnTop &top) : m_top(top) {}
	s32 at(s32 x, s32 z)
	{
		u32 key = ((u32)(u16)x << 16) | (u16)z;
		auto i = m_tops.find(key);
		if (i != m_tops.end())
			return i->second;
		s32 t = m_top((s16)x, (s16)z);
		m_tops[key] = t;
		return t;
	}

private:
	const ColumnTop &m_top;
	std::unordered_map<u32, s32> m_tops;
};

bool goodSpot(TopCache &tops, s32 x, s32 z)
{
	s32 centre = tops.at(x, z);
	if (centre < SPAWN_DRY_TOP_MIN)
		return false;
	for (s32 dz = -SPAWN_FLAT_RADIUS; dz <= SPAWN_FLAT_RADIUS; dz++)
		for (s32 dx = -SPAWN_FLAT_RADIUS; dx <= SPAWN_FLAT_RADIUS; dx++) {
			s32 t = tops.at(x + dx, z + dz);
			if (t < SPAWN_DRY_TOP_MIN || std::abs(t - centre) > SPAWN_FLAT_STEP_MAX)
				return false;
		}
	// Neither on top of a bump nor at the bottom of a hollow, however low:
	// some neighbour as high, some as low as the spot.
	s32 lowest = centre + 1, highest = centre - 1;
	for (s32 dz = -1; dz <= 1; dz++)
		for (s32 dx = -1; dx <= 1; dx++) {
			if (dx == 0 && dz == 0)
				continue;
			lowest = std::min(lowest, tops.at(x + dx, z + dz));
			highest = std::max(highest, tops.at(x + dx, z + dz));
		}
	if (highest < centre || lowest > centre)
		return false;
	for (s32 dz = -SPAWN_OPEN_RADIUS; dz <= SPAWN_OPEN_RADIUS; dz++)
		for (s32 dx = -SPAWN_OPEN_RADIUS; dx <= SPAWN_OPEN_RADIUS; dx++)
			if (tops.at(x + dx, z + dz) > centre + SPAWN_OPEN_RISE_MAX)
				return false;
	return true;
}

} // namespace

v3s16 findSpawnNode(const ColumnTop &top)
{
	TopCache tops(top);
	for (s32 r = 0; r <= SPAWN_SEARCH_RADIUS_NODES; r++)
		for (v2s16 d : ring(r))
			if (goodSpot(tops, d.X, d.Y))
				return v3s16(d.X, (s16)(tops.at(d.X, d.Y) + 1), d.Y);
	return v3s16(0, (s16)(tops.at(0, 0) + 1), 0);
}

v3f standingFeet(s16 x, s16 z, s32 top)
{
	return v3f(x * NODE_SIZE, (top + 0.5f) * NODE_SIZE + FEET_ABOVE_GROUND, z * NODE_SIZE);
}

v3f placeNewcomer(v3s16 spawn_node, const std::vector<v3f> &others, const ColumnTop &top)
{
	s32 spawn_top = spawn_node.Y - 1;
	for (s32 r = 0; r <= SPAWN_PLACE_RADIUS; r++)
		for (v2s16 d : ring(r)) {
			s16 x = spawn_node.X + d.X, z = spawn_node.Z + d.Y;
			s32 t = r == 0 ? spawn_top : top(x, z);
			if (std::abs(t - spawn_top) > SPAWN_FLAT_STEP_MAX)
				continue;
			v3f feet = standingFeet(x, z, t);
			core::aabbox3d<f32> box = playerCollisionBox(feet);
			box.MinEdge -= v3f(NEWCOMER_SPACING, NEWCOMER_SPACING, NEWCOMER_SPACING);
			box.MaxEdge += v3f(NEWCOMER_SPACING, NEWCOMER_SPACING, NEWCOMER_SPACING);
			bool free = std::none_of(others.begin(), others.end(), [&](const v3f &o) {
				return box.intersectsWithBox(playerCollisionBox(o));
			});
			if (free)
				return feet;
		}
	return standingFeet(spawn_node.X, spawn_node.Z, spawn_top);
}
