#include "sightline.h"
#include "map.h"
#include "mapblock.h"
#include <cmath>
#include <limits>

bool sightLineClear(v3f from, v3f to, const std::function<bool(v3s16)> &opaque)
{
	// In node units, so that node n spans [n, n + 1).
	const f32 a[3] = {from.X / NODE_SIZE + 0.5f, from.Y / NODE_SIZE + 0.5f, from.Z / NODE_SIZE + 0.5f};
	const f32 b[3] = {to.X / NODE_SIZE + 0.5f, to.Y / NODE_SIZE + 0.5f, to.Z / NODE_SIZE + 0.5f};
	long cell[3], end[3], step[3];
	// Share of the line walked when it crosses the next boundary on each
	// axis, and between two boundaries.
	f32 next[3], delta[3];
	const f32 inf = std::numeric_limits<f32>::infinity();
	for (int i = 0; i < 3; i++) {
		if (!std::isfinite(a[i]) || !std::isfinite(b[i]))
			return true;
		cell[i] = (long)std::floor(a[i]);
		end[i] = (long)std::floor(b[i]);
		f32 d = b[i] - a[i];
		if (d > 0) {
			step[i] = 1;
			next[i] = ((f32)(cell[i] + 1) - a[i]) / d;
			delta[i] = 1.0f / d;
		} else if (d < 0) {
			step[i] = -1;
			next[i] = (a[i] - (f32)cell[i]) / -d;
			delta[i] = -1.0f / d;
		} else {
			step[i] = 0;
			next[i] = inf;
			delta[i] = inf;
		}
	}
	const long lo = std::numeric_limits<s16>::min(), hi = std::numeric_limits<s16>::max();
	for (int n = 0; n < SIGHT_NODES_MAX; n++) {
		int axis = 0;
		if (next[1] < next[axis])
			axis = 1;
		if (next[2] < next[axis])
			axis = 2;
		if (next[axis] > 1.0f)
			return true; // the end's node reached
		cell[axis] += step[axis];
		next[axis] += delta[axis];
		if (cell[0] == end[0] && cell[1] == end[1] && cell[2] == end[2])
			return true;
		bool in_range = true;
		for (int i = 0; i < 3; i++)
			in_range = in_range && cell[i] >= lo && cell[i] <= hi;
		if (in_range && opaque(v3s16((s16)cell[0], (s16)cell[1], (s16)cell[2])))
			return false;
	}
	return true;
}

bool sightLineClear(Map &map, v3f from, v3f to)
{
	// Consecutive nodes mostly share a block: it is looked up once.
	v3s16 cached_pos(0, 0, 0);
	MapBlock *cached = NULL;
	bool have_cached = false;
	return sightLineClear(from, to, [&](v3s16 p) {
		v3s16 blockpos = Map::getNodeBlockPos(p);
		if (!have_cached || blockpos != cached_pos) {
			cached_pos = blockpos;
			cached = map.getLoadedBlockNoEx(blockpos);
			have_cached = true;
		}
		if (cached == NULL)
			return false;
		return !cached->getNode(p - cached->getPosRelative()).seeThrough();
	});
}
