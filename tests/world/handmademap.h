#ifndef TESTS_HANDMADEMAP_HEADER
#define TESTS_HANDMADEMAP_HEADER

// A concrete map for tests whose blocks are made by hand: sectors are
// created on demand (through the map's insertion helper) with the generator
// that newGenerator() gives; nothing is saved.

#include "debug.h"
#include "map.h"
#include "mapsector.h"
#include <ostream>

// Makes no blocks: a missing block stays missing.
class NoBlockGenerator : public BlockGenerator
{
public:
	MapBlock *makeBlock(MapSector *sector, s16 block_y) override
	{
		(void)sector;
		(void)block_y;
		throw InvalidPositionException();
	}
};

class HandMadeMap : public Map
{
public:
	HandMadeMap(std::ostream &dout = dummyout) : Map(dout) {}

	MapSector *getSector(v2s16 p, bool generate) override
	{
		MapSector *loaded = getSectorNoGenerateNoEx(p);
		if (loaded != NULL)
			return loaded;
		if (!generate)
			throw InvalidPositionException();
		return insertSector(new MapSector(this, p, newGenerator()));
	}

	void save(bool only_changed) override { (void)only_changed; }

protected:
	virtual BlockGenerator *newGenerator() { return new NoBlockGenerator; }
};

#endif
