/*
 * Keeps one column of map blocks in a map keyed by block Y, alongside a ground heightmap. Block
 * lookups go through a one-entry cache that shares the table's mutex. A missing block is made by
 * the generator with the mutex released, so the table is looked up again before the result goes
 * in. Blocks built elsewhere enter through a similar check, unlock, recheck sequence around their
 * sunlight pass. Ground heights pass straight to the heightmap and take no lock here.
 */
#include "mapsector.h"
#include "debug.h"

MapSector::MapSector(NodeContainer *parent, v2s16 pos, BlockGenerator *gen) :
		differs_from_disk(true), usage_timer(0.0), m_parent(parent), m_pos(pos),
		m_block_cache(NULL), m_block_cache_y(0), m_heightmap(NULL), m_block_gen(gen)
{
	// The destructor does not run when a constructor throws, so gen has to be deleted here.
	if (sectorPosOverLimit(pos)) {
		delete gen;
		throw InvalidPositionException();
	}
	m_mutex.Init();
	ASSERT(m_mutex.IsInitialized());
}

MapSector::~MapSector()
{
	core::map<s16, MapBlock *>::Iterator i = m_blocks.getIterator();
	for (; !i.atEnd(); i++)
		delete i.getNode()->getValue();
	delete m_block_gen;
	delete m_heightmap;
	m_blocks.clear();
}

FixedHeightmap *MapSector::getHeightmap()
{
	if (m_heightmap == NULL)
		throw TargetInexistentException();
	return m_heightmap;
}

void MapSector::setHeightmap(FixedHeightmap *hm)
{
	// Passing the current heightmap again must not delete it, but it still marks the sector as
	// changed.
	if (hm != m_heightmap) {
		delete m_heightmap;
		m_heightmap = hm;
	}
	differs_from_disk = true;
}

void MapSector::changeBlockGen(BlockGenerator *gen)
{
	if (gen == m_block_gen)
		return;
	delete m_block_gen;
	m_block_gen = gen;
}

void MapSector::checkBlockY(s16 y) const
{
	if (blockCoordOverLimit(y))
		throw InvalidPositionException();
}

MapBlock *MapSector::getBlockBuffered(s16 y)
{
	// A remembered miss does not count as a hit, so the table is searched again. Inserts therefore
	// need no cache update: each follows a miss under the same lock, which left the cached pointer
	// null.
	if (m_block_cache != NULL && y == m_block_cache_y)
		return m_block_cache;
	core::map<s16, MapBlock *>::Node *n = m_blocks.find(y);
	m_block_cache_y = y;
	m_block_cache = n != NULL ? n->getValue() : NULL;
	return m_block_cache;
}

MapBlock *MapSector::getBlockNoCreate(s16 y)
{
	checkBlockY(y);
	JMutexAutoLock lock(m_mutex);
	MapBlock *block = getBlockBuffered(y);
	if (block == NULL)
		throw InvalidPositionException();
	return block;
}

MapBlock *MapSector::getBlockNoCreateNoEx(s16 y)
{
	if (blockCoordOverLimit(y))
		return NULL;
	JMutexAutoLock lock(m_mutex);
	return getBlockBuffered(y);
}

MapBlock *MapSector::createBlankBlockNoInsertLocked(s16 y)
{
	checkBlockY(y);
	if (getBlockBuffered(y) != NULL)
		throw AlreadyExistsException("Block already exists");
	// The sector's Y is the world's Z: sector (3, -2) with y = 5 gives block (3, 5, -2).
	return new MapBlock(m_parent, v3s16(m_pos.X, y, m_pos.Y));
}

MapBlock *MapSector::createBlankBlockNoInsert(s16 y)
{
	// The existence check reads the cache, so it needs the lock too.
	JMutexAutoLock lock(m_mutex);
	return createBlankBlockNoInsertLocked(y);
}

MapBlock *MapSector::createBlankBlock(s16 y)
{
	JMutexAutoLock lock(m_mutex);
	MapBlock *block = createBlankBlockNoInsertLocked(y);
	m_blocks.insert(y, block);
	return block;
}

MapBlock *MapSector::getBlock(s16 block_y, bool generate)
{
	checkBlockY(block_y);
	{
		JMutexAutoLock lock(m_mutex);
		MapBlock *block = getBlockBuffered(block_y);
		if (block != NULL)
			return block;
	}
	if (!generate)
		throw InvalidPositionException();

	// The generator runs unlocked: it may take long or take other locks.
	MapBlock *made;
	try {
		// makeBlock may call createBlankBlockNoInsert on this sector, which takes m_mutex itself
		// and throws if the Y has been filled meanwhile.
		made = m_block_gen->makeBlock(this, block_y);
	} catch (AlreadyExistsException &) {
		// Another thread inserted the block while this one was making it.
		JMutexAutoLock lock(m_mutex);
		MapBlock *existing = getBlockBuffered(block_y);
		if (existing == NULL)
			throw;
		return existing;
	}
	ASSERT(made != NULL);

	JMutexAutoLock lock(m_mutex);
	MapBlock *existing = getBlockBuffered(block_y);
	if (existing != NULL) {
		// Another thread got there first; its block is the one everybody
		// else already sees.
		delete made;
		return existing;
	}
	m_blocks.insert(block_y, made);
	return made;
}

void MapSector::insertBlock(MapBlock *block)
{
	s16 y = block->getPos().Y;
	checkBlockY(y);
	{
		JMutexAutoLock lock(m_mutex);
		// An early check, so that a block for an occupied Y is turned away before its light is
		// touched.
		if (getBlockBuffered(y) != NULL)
			throw AlreadyExistsException("Block already exists");
	}
	v2s16 p2d(block->getPos().X, block->getPos().Z);
	ASSERT(p2d == m_pos);

	// A received or loaded block gets its sunlight before anyone sees it.
	block->propagateSunlight();

	JMutexAutoLock lock(m_mutex);
	// Checked again: the sunlight pass ran unlocked.
	if (getBlockBuffered(y) != NULL)
		throw AlreadyExistsException("Block already exists");
	m_blocks.insert(y, block);
}

core::list<MapBlock *> MapSector::getBlocks()
{
	// The lock covers only the copying of the pointers; blocks inserted later are not in the
	// returned list.
	JMutexAutoLock lock(m_mutex);
	core::list<MapBlock *> list;
	core::map<s16, MapBlock *>::Iterator i = m_blocks.getIterator();
	for (; !i.atEnd(); i++)
		list.push_back(i.getNode()->getValue());
	return list;
}

f32 MapSector::getGroundHeight(v2s16 p, bool generate)
{
	(void)generate;
	if (m_heightmap == NULL)
		return HEIGHT_UNKNOWN;
	return m_heightmap->getGroundHeight(p, false);
}

void MapSector::setGroundHeight(v2s16 p, f32 y, bool generate)
{
	(void)generate;
	if (m_heightmap == NULL)
		return;
	// If this throws, the flag below keeps its old value.
	m_heightmap->setGroundHeight(p, y);
	differs_from_disk = true;
}
