#ifndef HEIGHTMAPBLOCKGENERATOR_HEADER
#define HEIGHTMAPBLOCKGENERATOR_HEADER

// The server's block generator: fills a new block of a sector with stone,
// surface material, water and air from the sector's 17x17 heightmap.

#include "common_irrlicht.h"
#include "heightmap.h"
#include "mapblock.h"
#include "mapsector.h"

// The Y of a column's top ground node from its height: truncated toward
// zero, kept inside s16 so that no height converts wrapped.
s16 columnTop(f32 h);

// Ownership: the generator only borrows m_heightmap. The grid belongs to
// the sector it is handed to with setHeightmap, which deletes it with
// itself (after the generator, which it also owns). A grid made by the
// first constructor belongs to the caller until then: hand it to the
// sector or delete it.
class HeightmapBlockGenerator : public BlockGenerator
{
public:
	// A new, all-unknown FixedHeightmap(masterheightmap, sectorpos, 16); the
	// caller generates it (generateContinued) before blocks are made.
	HeightmapBlockGenerator(v2s16 sectorpos, Heightmap *masterheightmap);
	// An existing, complete grid (one read from disk).
	HeightmapBlockGenerator(FixedHeightmap *hm);

	// Draws from the world's seed instead of rand(): each block's draw is
	// then a function of the seed and its position alone.
	void setSeed(uint64_t seed)
	{
		m_seeded = true;
		m_seed = seed;
	}

	// A new block at block_y of sector (from createBlankBlockNoInsert, not
	// inserted), changed flag set, every node's light 0. Makes one draw
	// (rand(), or the seed's): in one block of four the stone deeper than
	// ten nodes under the ground is left out.
	MapBlock *makeBlock(MapSector *sector, s16 block_y);

	FixedHeightmap *m_heightmap; // borrowed, see above

private:
	bool m_seeded = false;
	uint64_t m_seed = 0;
};

#endif
