#ifndef GENERATINGMAP_HEADER
#define GENERATINGMAP_HEADER

// A map that makes its sectors the way the server's does, without a save
// directory: each new sector gets a heightmap generator whose 17x17 grid
// continues the loaded neighbours (and writes its borders into them); the
// sector owns the grid, the generator borrows it.

#include "debug.h"
#include "heightmap.h"
#include "heightmapblockgenerator.h"
#include "map.h"
#include "mapsector.h"

class GeneratingMap : public Map
{
public:
	GeneratingMap(f32 randmax = 2.0, f32 randfactor = 0.2, f32 base = 0) :
		Map(dummyout), m_randmax(randmax), m_randfactor(randfactor), m_base(base)
	{
	}

	MapSector *getSector(v2s16 p, bool generate)
	{
		checkSectorPos(p);
		try {
			return getSectorNoGenerate(p);
		} catch (InvalidPositionException &) {
			if (!generate)
				throw;
		}
		HeightmapBlockGenerator *gen = new HeightmapBlockGenerator(p, &m_hwrapper);
		f32 corners[4] = {m_base, m_base, m_base, m_base};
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
};

#endif
