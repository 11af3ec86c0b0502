#ifndef HEIGHTMAP_HEADER
#define HEIGHTMAP_HEADER

// Heightmaps: fields of f32 ground heights (in nodes) over v2s16 positions.

#include "common_irrlicht.h"
#include "exceptions.h"
#include "utility.h"

// Every new grid point holds this; below HEIGHT_VALID_MIN means "unknown".
// Always compare with HEIGHT_VALID_MIN, never for equality.
#define HEIGHT_UNKNOWN -10000000.0f
#define HEIGHT_VALID_MIN -9000000.0f

extern bool g_heightmap_debugprint;

// The height interface of heightmaps, sectors and the map.
class Heightmappish
{
public:
	virtual ~Heightmappish() {}

	// The height at p, or a value below HEIGHT_VALID_MIN if unknown.
	// generate asks implementations that can create terrain to do so.
	virtual f32 getGroundHeight(v2s16 p, bool generate = false);
	virtual void setGroundHeight(v2s16 p, f32 y, bool generate = false);

	// Central difference where both neighbours on an axis are known, one-sided
	// where one is, (0, 0) at once where an axis has none.
	v2f32 getSlope(v2s16 p);
};

// Common base of the concrete heightmaps; a master is passed around as this.
class Heightmap : public Heightmappish
{
};

// Forwards both operations to a target it does not own.
class WrapperHeightmap : public Heightmap
{
public:
	WrapperHeightmap(Heightmappish *target) : m_target(target) {}

	f32 getGroundHeight(v2s16 p, bool generate = false)
	{
		return m_target->getGroundHeight(p, generate);
	}
	void setGroundHeight(v2s16 p, f32 y, bool generate = false)
	{
		m_target->setGroundHeight(p, y, generate);
	}

private:
	Heightmappish *m_target;
};

#endif
