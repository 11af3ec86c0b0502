#ifndef WORLD_FIXTURES_HEADER
#define WORLD_FIXTURES_HEADER

// Small concrete maps, generators and parents for the world tests.

#include "debug.h"
#include "map.h"
#include "mapblock.h"
#include "mapsector.h"
#include "world/handmademap.h"
#include <atomic>
#include <vector>

namespace world_test
{

// A parent that records what it was asked and answers with a fixed node,
// or throws InvalidPositionException when `missing` is set.
class RecordingContainer : public NodeContainer
{
public:
	bool isValidPosition(v3s16 p) override
	{
		asked.push_back(p);
		return !missing;
	}
	MapNode getNode(v3s16 p) override
	{
		asked.push_back(p);
		if (missing)
			throw InvalidPositionException();
		return answer;
	}
	void setNode(v3s16 p, MapNode &n) override
	{
		asked.push_back(p);
		if (missing)
			throw InvalidPositionException();
		written = n;
	}

	bool missing = false;
	MapNode answer;
	MapNode written;
	std::vector<v3s16> asked;
};

// Makes a blank block whose every node carries `material`; counts calls and
// its own deletion.
class FillGenerator : public BlockGenerator
{
public:
	FillGenerator(u8 material = MATERIAL_STONE, std::atomic<int> *deleted = NULL) :
			m_material(material), m_deleted(deleted)
	{
	}
	~FillGenerator()
	{
		if (m_deleted != NULL)
			(*m_deleted)++;
	}
	MapBlock *makeBlock(MapSector *sector, s16 block_y) override
	{
		calls++;
		MapBlock *block = sector->createBlankBlockNoInsert(block_y);
		MapNode n(m_material);
		for (s16 z = 0; z < MAPBLOCK_SIDE; z++)
			for (s16 y = 0; y < MAPBLOCK_SIDE; y++)
				for (s16 x = 0; x < MAPBLOCK_SIDE; x++)
					block->setNode(x, y, z, n);
		block->setProbablyDark(false);
		return block;
	}
	std::atomic<int> calls{0};

private:
	u8 m_material;
	std::atomic<int> *m_deleted;
};

// Like the client's generator: never returns a block.
class QueueingGenerator : public BlockGenerator
{
public:
	MapBlock *makeBlock(MapSector *sector, s16 block_y) override
	{
		(void)sector;
		requested.push_back(block_y);
		throw AsyncQueuedException("Client will fetch");
	}
	std::vector<s16> requested;
};

// A map that creates missing sectors with a FillGenerator, the way the
// client map does (through the insertion helper).
class TestMap : public HandMadeMap
{
public:
	// The update thread calls a virtual of the map: it must end before the
	// most derived destructor starts changing the object's type.
	~TestMap() { StopUpdater(); }

	// A sector with blank blocks at the given Ys, built before it is shown
	// to other threads.
	MapSector *addSector(v2s16 p, std::vector<s16> ys = {})
	{
		MapSector *sector = new MapSector(this, p, new FillGenerator(fill));
		for (s16 y : ys)
			sector->createBlankBlock(y);
		return insertSector(sector);
	}

	using Map::insertSector;
	using Map::m_sector_cache;
	using Map::m_hwrapper;
	u32 sectorCount()
	{
		std::lock_guard<std::recursive_mutex> lock(m_sectors_mutex);
		return m_sectors.size();
	}

	u8 fill = MATERIAL_STONE;

protected:
	BlockGenerator *newGenerator() override { return new FillGenerator(fill); }
};

} // namespace world_test

#endif
