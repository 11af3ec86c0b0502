#ifndef GENERATINGMAP_HEADER
#define GENERATINGMAP_HEADER

// A map that makes its sectors the way the server's does, without a save
// directory: each new sector gets a heightmap generator whose 17x17 grid
// continues the loaded neighbours (and writes its borders into them); the
// sector owns the grid, the generator borrows it. The grid's corners are
// `base`, or, with world_corners, come from a world heightmap with the
// server's parameters, as on the server.

#include "debug.h"
#include "heightmap.h"
#include "heightmapblockgenerator.h"
#include "map.h"
#include "mapsector.h"
#include "servermap.h"
#include <memory>

class GeneratingMap : public Map
{
public:
	GeneratingMap(f32 randmax = SECTOR_HM_RANDMAX, f32 randfactor = SECTOR_HM_RANDFACTOR,
			f32 base = 0, bool world_corners = false) :
		Map(dummyout), m_randmax(randmax), m_randfactor(randfactor), m_base(base),
		m_world(world_corners ? new UnlimitedHeightmap(WORLD_HM_BLOCKSIZE, WORLD_HM_RANDMAX,
										WORLD_HM_RANDFACTOR, base)
							  : NULL)
	{
	}

	MapSector *getSector(v2s16 p, bool generate)
	{
		checkSectorPos(p);
		MapSector *loaded = getSectorNoGenerateNoEx(p);
		if (loaded != NULL)
			return loaded;
		if (!generate)
			throw InvalidPositionException();
		HeightmapBlockGenerator *gen = new HeightmapBlockGenerator(p, &m_hwrapper);
		f32 corners[4] = {m_base, m_base, m_base, m_base};
		if (m_world) {
			const v2s16 offsets[4] = {v2s16(0, 0), v2s16(1, 0), v2s16(1, 1), v2s16(0, 1)};
			for (int i = 0; i < 4; i++)
				corners[i] = m_world->getGroundHeight(p + offsets[i], true);
		}
		gen->m_heightmap->generateContinued(m_randmax, m_randfactor, corners);
		MapSector *sector = new MapSector(this, p, gen);
		sector->setHeightmap(gen->m_heightmap);
		return insertSector(sector);
	}

	void save(bool only_changed) { (void)only_changed; }

	Heightmap *master() { return &m_hwrapper; }

	u32 sectorCount()
	{
		std::lock_guard<std::recursive_mutex> lock(m_sectors_mutex);
		return m_sectors.size();
	}

private:
	f32 m_randmax;
	f32 m_randfactor;
	f32 m_base;
	std::unique_ptr<UnlimitedHeightmap> m_world;
};

#endif
