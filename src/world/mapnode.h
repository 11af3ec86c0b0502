#ifndef MAPNODE_HEADER
#define MAPNODE_HEADER

// One cubic cell of the world: a material, a light level and a free byte.

#include "common_irrlicht.h"
#include "exceptions.h"
#include "light.h"

// Version 0: nodes are 1 byte (material only). Version 1: 2 bytes (material, param).
#define SER_FMT_VER_HIGHEST 1
// The version of a peer that has not yet agreed on one.
#define SER_FMT_VER_INVALID 255

enum Material
{
	MATERIAL_STONE = 0,
	MATERIAL_GRASS,
	MATERIAL_WATER,
	MATERIAL_TORCH,
	// Ids 4-253 are valid, opaque and without a texture.
	MATERIAL_AIR = 254,
};

// Opacity of water's faces, 0-255: what lies behind shows through.
#define WATER_FACE_ALPHA 100

// Returned where no node can be read; never stored in a block.
#define MATERIAL_UNKNOWN 255
// Number of drawable ids (0-253): the size of the per-material tables.
#define MATERIAL_ID_COUNT 254

// A material's name for people; null for the ids without one.
inline const char *materialName(u16 id)
{
	switch (id) {
	case MATERIAL_STONE: return "stone";
	case MATERIAL_GRASS: return "grass";
	case MATERIAL_WATER: return "water";
	case MATERIAL_TORCH: return "torch";
	case MATERIAL_AIR: return "air";
	default: return nullptr;
	}
}

struct MapNode
{
	// The bytes first and the light after them: 8 bytes a node, not 12
	// (4096 to a block).
	u8 d;
	s8 param;
	light_t light;

	MapNode(u8 data = MATERIAL_AIR, light_t a_light = LIGHT_NONE, u8 a_param = 0)
	{
		d = data;
		light = a_light;
		param = (s8)a_param;
	}

	bool transparent() const { return d == MATERIAL_AIR || d == MATERIAL_TORCH; }
	// The eye sees through it: what is transparent, and water, which is
	// drawn translucent (it still stops light).
	bool seeThrough() const { return transparent() || d == MATERIAL_WATER; }

	light_t light_source() const
	{
		if (d == MATERIAL_TORCH)
			return LIGHT_TORCH;
		return LIGHT_NONE;
	}

	static u32 serializedLength(u8 version)
	{
		if (version == 0)
			return 1;
		if (version == 1)
			return 2;
		throw VersionMismatchException("ERROR: MapNode format not supported");
	}

	void serialize(u8 *dest, u8 version) const
	{
		if (version == 0) {
			dest[0] = d;
		} else if (version == 1) {
			dest[0] = d;
			dest[1] = (u8)param;
		} else {
			throw VersionMismatchException("ERROR: MapNode format not supported");
		}
	}

	void deSerialize(const u8 *source, u8 version)
	{
		if (version == 0) {
			d = source[0];
		} else if (version == 1) {
			d = source[0];
			param = (s8)source[1];
		} else {
			throw VersionMismatchException("ERROR: MapNode format not supported");
		}
	}
};

#endif
