#ifndef TESTS_GAME_TESTMAP_HEADER
#define TESTS_GAME_TESTMAP_HEADER

// A map whose blocks are made by hand: load() adds all-air blocks, put()
// places nodes. Blocks never loaded stay missing, so reads there throw.

#include "world/handmademap.h"

class TestMap : public HandMadeMap
{
public:
	// Loads every block that holds a node of the box from..to (inclusive).
	void load(v3s16 from, v3s16 to)
	{
		v3s16 b0 = getNodeBlockPos(from), b1 = getNodeBlockPos(to);
		for (s16 z = b0.Z; z <= b1.Z; z++)
		for (s16 x = b0.X; x <= b1.X; x++) {
			MapSector *sector = getSector(v2s16(x, z), true);
			for (s16 y = b0.Y; y <= b1.Y; y++) {
				try {
					sector->getBlockNoCreate(y);
				} catch (InvalidPositionException &) {
					sector->createBlankBlock(y);
				}
			}
		}
	}

	void put(v3s16 p, u8 material)
	{
		MapNode n(material);
		setNode(p, n);
	}
};

#endif
