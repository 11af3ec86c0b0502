/*
 * Answers node, block and height requests by turning a world position into a sector position,
 * finding that sector in one table, and passing the rest of the work to the sector or block.
 * In-memory lookups end in findSectorLocked, so they share its one-entry cache and its reset of
 * usage_timer. That timer links lookup to unloading: timerUpdate raises it, a lookup clears it,
 * and deleteUnusedSectors removes what has stayed untouched too long. The update thread runs
 * beside all this between StartUpdater and StopUpdater.
 */
#include "map.h"
#include "debug.h"

// The longest wait of the update thread for work, milliseconds: work is
// announced by wakeUpdater() and a stop ends it too; the time-out only lets
// a pass see what ages out (requests never answered).
#define MAPUPDATE_IDLE_WAIT_MS 1000

// The mutex must be recursive within this class too: deleteUnusedSectors holds it while calling
// deleteSectors, which takes it again.
typedef std::lock_guard<std::recursive_mutex> SectorsLock;

MapUpdateThread::MapUpdateThread(Map *the_map) :
		map(the_map), idle_wait_ms(MAPUPDATE_IDLE_WAIT_MS)
{
}

void *MapUpdateThread::Thread()
{
	if (map == NULL)
		return NULL;
	ThreadStarted();
	while (getRun()) {
		// After a pass that did something the next one starts at once.
		if (!map->updateChangedVisibleArea())
			sleepUnlessStopped(idle_wait_ms.load());
	}
	return NULL;
}

// The updater and the wrapper receive this before construction is complete, which works because
// they only store the pointer here; no thread runs until StartUpdater.
Map::Map(std::ostream &dout) :
		camera_position(0, 0, 0), camera_direction(0, 0, 1), m_dout(dout), updater(this),
		m_sector_cache(NULL), m_sector_cache_p(0, 0), m_hwrapper(this)
{
	camera_mutex.Init();
	ASSERT(camera_mutex.IsInitialized());
}

Map::~Map()
{
	// Must come before the lock is taken: a running pass may need m_sectors_mutex to finish, and
	// waiting for it while holding that mutex would deadlock.
	StopUpdater();

	SectorsLock lock(m_sectors_mutex);
	core::map<v2s16, MapSector *>::Iterator i = m_sectors.getIterator();
	for (; !i.atEnd(); i++)
		delete i.getNode()->getValue();
	m_sectors.clear();
	m_sector_cache = NULL;
}

void Map::StartUpdater()
{
	updater.Start();
}

void Map::StopUpdater()
{
	updater.stop();
}

void Map::wakeUpdater()
{
	updater.wake();
}

void Map::setUpdaterIdleWait(std::chrono::milliseconds max)
{
	// The loop loads this value just before each sleep, so a wait already in progress keeps its
	// old length.
	updater.idle_wait_ms = max.count();
}

void Map::updateCamera(v3f pos, v3f dir)
{
	JMutexAutoLock lock(camera_mutex);
	camera_position = pos;
	camera_direction = dir;
}

// m_sector_cache_p means something only while m_sector_cache is not null. A miss leaves the cached
// entry in place.
MapSector *Map::findSectorLocked(v2s16 p)
{
	if (m_sector_cache != NULL && p == m_sector_cache_p) {
		m_sector_cache->usage_timer = 0.0;
		return m_sector_cache;
	}
	core::map<v2s16, MapSector *>::Node *n = m_sectors.find(p);
	if (n == NULL)
		return NULL;
	MapSector *sector = n->getValue();
	m_sector_cache = sector;
	m_sector_cache_p = p;
	sector->usage_timer = 0.0;
	return sector;
}

MapBlock *Map::findBlockLocked(v3s16 blockpos)
{
	if (blockPosOverLimit(blockpos))
		return NULL;
	// A sector's second coordinate is the world's Z, so block (3, -1, 7) lies in sector (3, 7) at
	// height -1.
	MapSector *sector = findSectorLocked(v2s16(blockpos.X, blockpos.Z));
	if (sector == NULL)
		return NULL;
	return sector->getBlockNoCreateNoEx(blockpos.Y);
}

MapSector *Map::getSectorNoGenerateNoEx(v2s16 p)
{
	if (sectorPosOverLimit(p))
		return NULL;
	SectorsLock lock(m_sectors_mutex);
	return findSectorLocked(p);
}

MapSector *Map::getSectorNoGenerate(v2s16 p)
{
	checkSectorPos(p);
	// The qualified name bypasses virtual dispatch, so this version looks in memory only, even on
	// a subclass object.
	MapSector *sector = Map::getSectorNoGenerateNoEx(p);
	if (sector == NULL)
		throw InvalidPositionException();
	return sector;
}

MapSector *Map::getSector(v2s16 p, bool generate)
{
	(void)p;
	(void)generate;
	ASSERT(!"Map::getSector() is supplied by the server or client map");
}

void Map::save(bool only_changed)
{
	(void)only_changed;
	ASSERT(!"Map::save() is supplied by the server map");
}

MapSector *Map::insertSector(MapSector *sector)
{
	SectorsLock lock(m_sectors_mutex);
	v2s16 p = sector->getPos();
	core::map<v2s16, MapSector *>::Node *n = m_sectors.find(p);
	if (n != NULL) {
		MapSector *existing = n->getValue();
		// Inserting a sector that is already in the table must not delete it, as the table still
		// points to it.
		if (existing != sector)
			delete sector;
		return existing;
	}
	m_sectors.insert(p, sector);
	return sector;
}

MapBlock *Map::getBlockNoCreate(v3s16 blockpos)
{
	MapBlock *block = getBlockNoCreateNoEx(blockpos);
	if (block == NULL)
		throw InvalidPositionException();
	return block;
}

MapBlock *Map::getLoadedBlockNoEx(v3s16 blockpos)
{
	SectorsLock lock(m_sectors_mutex);
	return findBlockLocked(blockpos);
}

MapBlock *Map::getBlockNoCreateNoEx(v3s16 blockpos)
{
	if (blockPosOverLimit(blockpos))
		return NULL;
	{
		SectorsLock lock(m_sectors_mutex);
		MapSector *sector = findSectorLocked(v2s16(blockpos.X, blockpos.Z));
		if (sector != NULL)
			return sector->getBlockNoCreateNoEx(blockpos.Y);
	}
	// Not in memory: the subclass may have it elsewhere. Asked unlocked,
	// see the locking rules.
	MapSector *sector = getSectorNoGenerateNoEx(v2s16(blockpos.X, blockpos.Z));
	if (sector == NULL)
		return NULL;
	return sector->getBlockNoCreateNoEx(blockpos.Y);
}

// A non-null result comes with the lock held. A null result may come with it held or not, so
// callers leave the release to the lock's destructor.
MapSector *Map::lockSector(v2s16 p2d, SectorsUniqueLock &lock)
{
	if (sectorPosOverLimit(p2d))
		return NULL;
	lock = SectorsUniqueLock(m_sectors_mutex);
	MapSector *sector = findSectorLocked(p2d);
	if (sector != NULL)
		return sector;
	// The subclass may load the sector; then it is looked up again under
	// the lock, where nobody can delete it while it is used.
	lock.unlock();
	// Only tested for null: the pointer was obtained without the lock, and another thread could
	// delete the sector before it is used.
	if (getSectorNoGenerateNoEx(p2d) == NULL)
		return NULL;
	lock.lock();
	return findSectorLocked(p2d);
}

MapBlock *Map::lockNodeBlock(v3s16 p, SectorsUniqueLock &lock)
{
	v3s16 blockpos = getNodeBlockPos(p);
	MapSector *sector = lockSector(v2s16(blockpos.X, blockpos.Z), lock);
	if (sector == NULL)
		return NULL;
	return sector->getBlockNoCreateNoEx(blockpos.Y);
}

MapBlock *Map::getBlock(v3s16 blockpos, bool generate)
{
	if (blockPosOverLimit(blockpos))
		throw InvalidPositionException();
	// Unlocked: the sector's generator may run for long or take the
	// client's connection locks.
	MapSector *sector = getSector(v2s16(blockpos.X, blockpos.Z), generate);
	return sector->getBlock(blockpos.Y, generate);
}

bool Map::isValidPosition(v3s16 p)
{
	SectorsUniqueLock lock;
	return lockNodeBlock(p, lock) != NULL;
}

MapNode Map::getNode(v3s16 p)
{
	SectorsUniqueLock lock;
	// The node is copied into the return value before the lock is released, so the caller's copy
	// outlives the block.
	MapBlock *block = lockNodeBlock(p, lock);
	if (block == NULL)
		throw InvalidPositionException();
	// The local position is valid by construction.
	return *block->getNodePtr(p - block->getPosRelative());
}

void Map::setNode(v3s16 p, MapNode &n)
{
	SectorsUniqueLock lock;
	MapBlock *block = lockNodeBlock(p, lock);
	if (block == NULL)
		throw InvalidPositionException();
	block->setNode(p - block->getPosRelative(), n);
}

f32 Map::getGroundHeight(v2s16 p, bool generate)
{
	(void)generate;
	v2s16 sectorpos = getNodeSectorPos(p);
	SectorsUniqueLock lock;
	MapSector *sector = lockSector(sectorpos, lock);
	if (sector == NULL)
		return HEIGHT_UNKNOWN;
	// The subtraction gives the position inside the sector, also below zero: X = -20 lies in
	// sector (-20 - 15) / 16 = -2, and -20 + 32 = 12.
	return sector->getGroundHeight(p - sectorpos * MAPBLOCK_SIDE, false);
}

void Map::setGroundHeight(v2s16 p, f32 y, bool generate)
{
	// A virtual call, so a subclass that overrides setGroundHeightNoEx changes this method as
	// well.
	if (!setGroundHeightNoEx(p, y, generate))
		throw InvalidPositionException();
}

bool Map::setGroundHeightNoEx(v2s16 p, f32 y, bool generate)
{
	(void)generate;
	v2s16 sectorpos = getNodeSectorPos(p);
	SectorsUniqueLock lock;
	MapSector *sector = lockSector(sectorpos, lock);
	if (sector == NULL)
		return false;
	sector->setGroundHeight(p - sectorpos * MAPBLOCK_SIDE, y, false);
	return true;
}

void Map::timerUpdate(float dtime)
{
	SectorsLock lock(m_sectors_mutex);
	core::map<v2s16, MapSector *>::Iterator i = m_sectors.getIterator();
	for (; !i.atEnd(); i++)
		i.getNode()->getValue()->usage_timer += dtime;
}

u32 Map::deleteUnusedSectors(float timeout)
{
	// Held from the scan through the deletion, so no lookup can reset a timer, and no other thread
	// can remove a listed sector, in between.
	SectorsLock lock(m_sectors_mutex);
	// Positions are gathered first because deleteSectors removes table nodes, which would break
	// the iterator still walking them.
	core::list<v2s16> unused;
	core::map<v2s16, MapSector *>::Iterator i = m_sectors.getIterator();
	for (; !i.atEnd(); i++) {
		if (i.getNode()->getValue()->usage_timer > timeout)
			unused.push_back(i.getNode()->getKey());
	}
	deleteSectors(unused);
	return unused.getSize();
}

void Map::deleteSectors(core::list<v2s16> &list)
{
	SectorsLock lock(m_sectors_mutex);
	core::list<v2s16>::Iterator j = list.begin();
	for (; j != list.end(); j++) {
		core::map<v2s16, MapSector *>::Node *n = m_sectors.find(*j);
		// A position listed twice fails here the second time, since the first round has already
		// removed it.
		ASSERT(n != NULL);
		MapSector *sector = n->getValue();
		m_sectors.remove(*j);
		// Without this, the next lookup at the same position would return the freed sector from
		// the cache.
		if (m_sector_cache == sector)
			m_sector_cache = NULL;
		delete sector;
	}
}
