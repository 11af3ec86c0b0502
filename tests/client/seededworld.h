#ifndef SEEDEDWORLD_HEADER
#define SEEDEDWORLD_HEADER

// A fixed world on a client map, for pictures and render measurements: the
// server's terrain generator with a fixed seed makes the blocks around
// sector (0, 0), which reach the client map as the network brings them (the
// block byte format), are lit there and meshed as the update thread does.

#include "clientmap.h"
#include "globals.h"
#include "server/generatingmap.h"
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace seededworld
{

// Sectors -radius ... radius on X and Z are loaded; in each column the
// blocks from one below its lowest ground to one above its highest.
inline void load(ClientMap &map, unsigned seed, s16 radius_sectors)
{
	srand(seed);
	GeneratingMap server(SECTOR_HM_RANDMAX, SECTOR_HM_RANDFACTOR, WORLD_HM_BASEVALUE, true);
	core::list<MapBlock *> blocks;
	std::vector<u8> bytes(MapBlock::serializedLength(SER_FMT_VER_HIGHEST));
	for (s16 sz = -radius_sectors; sz <= radius_sectors; sz++)
		for (s16 sx = -radius_sectors; sx <= radius_sectors; sx++) {
			MapSector *s = server.getSector(v2s16(sx, sz), true);
			f32 lo = 1e9, hi = -1e9;
			for (s16 z = 0; z <= MAPBLOCK_SIDE; z++)
				for (s16 x = 0; x <= MAPBLOCK_SIDE; x++) {
					f32 h = s->getGroundHeight(v2s16(x, z));
					lo = std::min(lo, h);
					hi = std::max(hi, h);
				}
			s16 from = Map::getNodeBlockY((s16)std::floor(lo)) - 1;
			s16 to = Map::getNodeBlockY((s16)std::ceil(hi)) + 1;
			MapSector *cs = map.getSector(v2s16(sx, sz), true);
			for (s16 y = from; y <= to; y++) {
				server.getBlock(v3s16(sx, y, sz), true)->serialize(&bytes[0], SER_FMT_VER_HIGHEST);
				MapBlock *b = cs->createBlankBlock(y);
				b->deSerialize(&bytes[0], SER_FMT_VER_HIGHEST);
				blocks.push_back(b);
			}
		}
	core::map<v3s16, MapBlock *> modified;
	map.updateLighting(blocks, modified);
	for (core::list<MapBlock *>::Iterator i = blocks.begin(); i != blocks.end(); i++) {
		(*i)->updateFastFaces();
		(*i)->resetChangedFlag();
	}
}

// The render materials as the game sets them up, textures from data_dir:
// one per material id, lighting and back-face culling off, no filtering.
inline void setUpMaterials(video::IVideoDriver *driver, video::SMaterial *materials,
		const std::string &data_dir)
{
	for (u16 i = 0; i < MATERIAL_ID_COUNT; i++) {
		video::SMaterial &m = materials[i];
		m.Lighting = false;
		m.BackfaceCulling = false;
		if (const char *name = g_material_filenames[i]) {
			std::string file = name;
			file = data_dir + "/" + file.substr(file.rfind('/') + 1);
			m.setTexture(0, driver->getTexture(file.c_str()));
		}
		m.setFlag(video::EMF_BILINEAR_FILTER, false);
	}
}

// A player's eyes over the middle of sector (0, 0), two nodes above its
// ground, looking along +Z and 15 degrees down; world units.
inline void placeCamera(ClientMap &map, v3f *position, v3f *direction)
{
	s16 ground = 0;
	for (s16 y = 32767 / 2; y > -32767 / 2; y--) {
		if (!map.isValidPosition(v3s16(8, y, 8)))
			continue;
		if (map.getNode(v3s16(8, y, 8)).d != MATERIAL_AIR) {
			ground = y;
			break;
		}
	}
	*position = v3f(8 * NODE_SIZE, (ground + 2) * NODE_SIZE, 8 * NODE_SIZE);
	f32 pitch = 15.0f * core::DEGTORAD;
	*direction = v3f(0, -std::sin(pitch), std::cos(pitch));
	map.updateCamera(*position, *direction);
}

} // namespace seededworld

#endif
