#ifndef MESH_TEST_MAP_HEADER
#define MESH_TEST_MAP_HEADER

// A concrete map for the lighting and mesh tests: blocks are added by hand,
// all air with light 0, and nothing is ever generated.

#include "world/handmademap.h"
#include <ostream>

class TestMap : public HandMadeMap
{
public:
	TestMap(std::ostream &dout = dummyout) : HandMadeMap(dout) {}

	MapBlock *addBlock(v3s16 blockpos)
	{
		return getSector(v2s16(blockpos.X, blockpos.Z), true)->createBlankBlock(blockpos.Y);
	}

	// Every block of the box of block positions, inclusive.
	core::list<MapBlock *> addBlocks(v3s16 from, v3s16 to)
	{
		core::list<MapBlock *> list;
		for (s16 z = from.Z; z <= to.Z; z++)
			for (s16 y = from.Y; y <= to.Y; y++)
				for (s16 x = from.X; x <= to.X; x++)
					list.push_back(addBlock(v3s16(x, y, z)));
		return list;
	}

	// Sets the material of every node of the box (inclusive), light 0.
	void fill(v3s16 from, v3s16 to, u8 material)
	{
		for (s16 z = from.Z; z <= to.Z; z++)
			for (s16 y = from.Y; y <= to.Y; y++)
				for (s16 x = from.X; x <= to.X; x++) {
					MapNode n(material);
					setNode(v3s16(x, y, z), n);
				}
	}

	void put(v3s16 p, u8 material, light_t light = 0.0)
	{
		MapNode n(material, light);
		setNode(p, n);
	}

	light_t lightAt(v3s16 p) { return getNode(p).light; }
};

#endif
