#include "heightmap.h"
#include <iostream>

bool g_heightmap_debugprint = false;

// The base operations must never be reached by a concrete class.
f32 Heightmappish::getGroundHeight(v2s16 p, bool generate)
{
	(void)p;
	(void)generate;
	std::cout << "Heightmappish::getGroundHeight() stub called" << std::endl;
	ASSERT(0);
}

void Heightmappish::setGroundHeight(v2s16 p, f32 y, bool generate)
{
	(void)p;
	(void)y;
	(void)generate;
	std::cout << "Heightmappish::setGroundHeight() stub called" << std::endl;
	ASSERT(0);
}

v2f32 Heightmappish::getSlope(v2s16 p)
{
	f32 c = getGroundHeight(p, false);
	v2s16 dirs[2] = {v2s16(1, 0), v2s16(0, 1)};
	f32 result[2];
	for (int i = 0; i < 2; i++) {
		v2s16 e = dirs[i];
		int count = 0;
		f32 lower = 0, upper = 0;
		f32 h = getGroundHeight(p - e, false);
		if (h > HEIGHT_VALID_MIN) {
			lower = h - c;
			count++;
		}
		h = getGroundHeight(p + e, false);
		if (h > HEIGHT_VALID_MIN) {
			upper = h - c;
			count++;
		}
		if (count == 0)
			return v2f32(0, 0);
		result[i] = (upper - lower) / count;
	}
	return v2f32(result[0], result[1]);
}
