#include "heightmapblockgenerator.h"
#include <cstdlib>
#include <mutex>

// Orders the rand() draws of blocks made at the same time.
static std::mutex g_block_draw_mutex;

// Sector heightmaps have one point per node column plus one extra row and
// column.
static const s32 SECTOR_HEIGHTMAP_BLOCKSIZE = 16;
// Steeper surfaces than this (nodes per node) show bare stone.
static const f32 GRASS_SLOPE_MAX = 1.05f;
// Below the ground: SURFACE_DEPTH nodes of surface material (the top one
// included), then stone down to STONE_DEPTH, then stone or nothing.
static const s32 SURFACE_DEPTH = 6;
static const s32 STONE_DEPTH = 10;
// Open nodes below this world height are water.
static const s32 WATER_LEVEL_TOP = -6;

HeightmapBlockGenerator::HeightmapBlockGenerator(v2s16 sectorpos,
		Heightmap *masterheightmap) :
	m_heightmap(new FixedHeightmap(masterheightmap, sectorpos, SECTOR_HEIGHTMAP_BLOCKSIZE))
{
}

HeightmapBlockGenerator::HeightmapBlockGenerator(FixedHeightmap *hm) : m_heightmap(hm)
{
}

s16 columnTop(f32 h)
{
	if (!(h > -32768.0f))
		return -32768;
	if (!(h < 32767.0f))
		return 32767;
	return (s16)h;
}

MapBlock *HeightmapBlockGenerator::makeBlock(MapSector *sector, s16 block_y)
{
	MapBlock *block = sector->createBlankBlockNoInsert(block_y);

	bool low_block_is_empty;
	if (m_seeded) {
		v2s16 sp = sector->getPos();
		low_block_is_empty =
				terrainKey(m_seed, DRAW_BLOCK, sp.X, block_y, sp.Y) % 4 == 0;
	} else {
		// Blocks are made on several threads at once: the draws of the
		// process-wide generator stay one at a time.
		std::lock_guard<std::mutex> lock(g_block_draw_mutex);
		low_block_is_empty = rand() % 4 == 0;
	}

	// Each column's top ground node and surface first; then the nodes in the
	// block's memory order (x fastest, then y, then z). The blank block is
	// all air with light 0 already, so only the other nodes are written.
	u8 deep = low_block_is_empty ? MATERIAL_AIR : MATERIAL_STONE;
	s32 target_y[MAPBLOCK_SIDE][MAPBLOCK_SIDE]; // [z][x]
	u8 surface[MAPBLOCK_SIDE][MAPBLOCK_SIDE];
	s32 avg_ground_y = 0;
	for (s16 z0 = 0; z0 < MAPBLOCK_SIDE; z0++)
		for (s16 x0 = 0; x0 < MAPBLOCK_SIDE; x0++) {
			v2s16 column(x0, z0);
			s32 t = columnTop(m_heightmap->getGroundHeight(column, false));
			target_y[z0][x0] = t;
			avg_ground_y += t;
			bool steep = m_heightmap->getSlope(column).getLength() > GRASS_SLOPE_MAX;
			surface[z0][x0] = steep ? MATERIAL_STONE : MATERIAL_GRASS;
		}

	for (s16 z0 = 0; z0 < MAPBLOCK_SIDE; z0++)
		for (s16 y0 = 0; y0 < MAPBLOCK_SIDE; y0++) {
			s32 real_y = (s32)block_y * MAPBLOCK_SIDE + y0;
			for (s16 x0 = 0; x0 < MAPBLOCK_SIDE; x0++) {
				s32 t = target_y[z0][x0];
				u8 m = MATERIAL_AIR;
				if (real_y < t - (STONE_DEPTH - 1))
					m = deep;
				else if (real_y < t - (SURFACE_DEPTH - 1))
					m = MATERIAL_STONE;
				else if (real_y <= t)
					m = surface[z0][x0];
				else if (real_y <= WATER_LEVEL_TOP)
					m = MATERIAL_WATER;
				if (m == MATERIAL_AIR)
					continue;
				MapNode n(m, LIGHT_NONE, 0);
				block->setNode(x0, y0, z0, n);
			}
		}

	avg_ground_y /= MAPBLOCK_SIDE * MAPBLOCK_SIDE;
	block->setChangedFlag();
	block->setProbablyDark(((s32)block_y + 1) * MAPBLOCK_SIDE < avg_ground_y);
	return block;
}
