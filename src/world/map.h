#ifndef MAP_HEADER
#define MAP_HEADER

// The whole world as one node container: the loaded sectors by position,
// node access at world node positions, ground heights, coordinate
// conversions, the unused-sector sweep, the camera pose and the map's
// update thread. ServerMap and ClientMap derive from it.

#include "common_irrlicht.h"
#include "exceptions.h"
#include "heightmap.h"
#include "jthread.h"
#include "mapblock.h"
#include "mapnode.h"
#include "mapsector.h"
#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>

// Edge length of one node in world units; node p spans p*10-5 ... p*10+5.
#define NODE_SIZE 10.0f

class Map;

// The map's update thread: runs the map's updateChangedVisibleArea() until
// run is cleared; after a pass that found nothing it waits until woken
// (Map::wakeUpdater), stopped, or a second has passed.
class MapUpdateThread : public RunFlagThread
{
public:
	MapUpdateThread(Map *the_map);

	void *Thread();

	Map *map; // the owner, not owned
	// The longest wait for work, milliseconds (any thread).
	std::atomic<long> idle_wait_ms;
};

// Locking. The client uses one map from three threads (main, worker, map
// update thread), so the sector table, the one-entry sector cache and every
// sector's usage_timer are guarded by one map-wide lock, m_sectors_mutex:
// - lookup, insertion, deletion, the cache update and timerUpdate hold it;
// - getNode, setNode, isValidPosition, getGroundHeight and setGroundHeight
//   hold it over their whole path, so a concurrent deleteSectors can never
//   free the block or sector they are reading;
// - getBlock does not hold it: a generator may run for long or take the
//   client's connection locks.
// - the virtual getSectorNoGenerateNoEx is never called under it by the
//   map itself: a subclass may load the sector there (the server map reads
//   it from disk under its generation lock, which comes before this one).
//   Node access looks in memory under the lock, asks the subclass without
//   it on a miss, and looks again under the lock.
// It is recursive because a subclass's lookup may re-enter the map (the
// server map loads a sector from disk, which reads neighbour heights and
// inserts sectors through the map). Lock order: after the environment
// mutexes, before every sector's m_mutex and every block's
// fastfaces_mutex; camera_mutex and run_mutex are never held with it. It is
// never held while a block generator runs. A walk that draws or meshes
// collects its block pointers under it and works after releasing it.
//
// Pointers. A MapSector* or MapBlock* the map hands out stays valid until
// that sector is deleted by deleteSectors, deleteUnusedSectors or the
// destructor. Whoever calls those makes sure no other thread still holds
// pointers into the deleted sectors (the server does all of it under its
// environment mutex; the client never unloads sectors).
//
// Subclasses: sectors enter m_sectors ONLY through insertSector(), which
// takes the lock. An override of getSectorNoGenerateNoEx answers a loaded
// sector as Map::getSectorNoGenerateNoEx does (node access takes a loaded
// sector without the call); one of getSectorNoGenerate answers as its own
// getSectorNoGenerateNoEx, throwing for null. A subclass that walks m_sectors holds m_sectors_mutex
// for the walk. A subclass that starts the update thread calls
// StopUpdater() first thing in its destructor: the thread calls the virtual
// updateChangedVisibleArea(), which must not race with the destructors
// changing the object's type.
//
// Block positions beyond MAP_BLOCKPOS_MIN/MAX (sector positions beyond
// them too) throw InvalidPositionException in every operation.
class Map : public NodeContainer, public Heightmappish
{
public:
	Map(std::ostream &dout);
	// Stops the update thread, then deletes every sector with its blocks.
	virtual ~Map();
	Map(const Map &) = delete;
	Map &operator=(const Map &) = delete;

	// World node positions. Unloaded block: isValidPosition is false,
	// getNode and setNode throw InvalidPositionException (nothing changes).
	// setNode marks the block changed and relights nothing.
	virtual bool isValidPosition(v3s16 p);
	virtual MapNode getNode(v3s16 p);
	virtual void setNode(v3s16 p, MapNode &n);
	MapNode getNode(s16 x, s16 y, s16 z) { return getNode(v3s16(x, y, z)); }

	// The loaded sector at p (cached; every successful lookup resets its
	// usage_timer). Not loaded: InvalidPositionException.
	virtual MapSector *getSectorNoGenerate(v2s16 p);
	// The same without the exception: null where getSectorNoGenerate
	// throws (beyond the limits too). Misses on hot paths (generation,
	// request handling, scans, meshing) come through here. Subclasses that
	// keep sectors elsewhere look there too.
	virtual MapSector *getSectorNoGenerateNoEx(v2s16 p);
	// Supplied by the subclasses; the base asserts.
	virtual MapSector *getSector(v2s16 p, bool generate);
	// getSector, then the sector's getBlock; their exceptions (also
	// AsyncQueuedException on the client) reach the caller.
	virtual MapBlock *getBlock(v3s16 blockpos, bool generate);
	// World node (X, Z). Unloaded sector: HEIGHT_UNKNOWN. generate unused.
	virtual f32 getGroundHeight(v2s16 p, bool generate = false);
	// Unloaded sector: InvalidPositionException.
	virtual void setGroundHeight(v2s16 p, f32 y, bool generate = false);
	// Unloaded sector: false, nothing changes.
	virtual bool setGroundHeightNoEx(v2s16 p, f32 y, bool generate = false);
	// Supplied by the subclasses; the base asserts.
	virtual void save(bool only_changed);
	// One pass of the update thread; true when it found work. The client
	// map follows its camera here; a map nobody looks at has nothing to do.
	virtual bool updateChangedVisibleArea() { return false; }

	// Through the virtual getSectorNoGenerateNoEx. Missing sector or block:
	// InvalidPositionException.
	MapBlock *getBlockNoCreate(v3s16 blockpos);
	// The same, null where getBlockNoCreate throws.
	MapBlock *getBlockNoCreateNoEx(v3s16 blockpos);
	// Only what is in memory, never asking the subclass; null if absent.
	MapBlock *getLoadedBlockNoEx(v3s16 blockpos);

	// Lighting (map_lighting.cpp), at world node positions. Every operation
	// adds the blocks whose light it touched to modified; positions outside
	// the loaded world are skipped. Neighbours are visited in the order
	// +Z, +Y, +X, -Z, -Y, -X, which decides ties and the order of spreading.
	// The brightest readable face neighbour of p (ties: the earlier one).
	// None readable: InvalidPositionException.
	v3s16 getBrightestNeighbour(v3s16 p);
	// Full sunlight down the column from start to its first opaque or
	// unloaded node; returns the lowest Y lit, or start.Y + 1 if none.
	s16 propagateSunlight(v3s16 start, core::map<v3s16, MapBlock *> &modified);
	// Spreads the light of the node at pos outward, decaying per step.
	void lightNeighbors(v3s16 pos, core::map<v3s16, MapBlock *> &modified);
	// Removes the light that came from pos, whose light was oldlight;
	// appends the nodes lit from elsewhere to light_sources, from which the
	// caller spreads light again.
	void unLightNeighbors(v3s16 pos, light_t oldlight, core::list<v3s16> &light_sources,
			core::map<v3s16, MapBlock *> &modified);
	// Relights the blocks from scratch: sunlight top down, then spreading.
	// For blocks whose light is still as received or loaded.
	void updateLighting(core::list<MapBlock *> &blocks, core::map<v3s16, MapBlock *> &modified);
	// Makes the node at p air, relights around it and rebuilds the faces of
	// every touched block. p unloaded: InvalidPositionException.
	void removeNodeAndUpdate(v3s16 p);
	// After a non-air node was stored at p over a node of light lightwas:
	// relights around it and rebuilds the touched faces. p unloaded:
	// InvalidPositionException before anything changes.
	void nodeAddedUpdate(v3s16 p, light_t lightwas);

	// Only the client starts the update thread.
	void StartUpdater();
	// Stops the thread and waits until it ended.
	void StopUpdater();
	// Work has come (a block arrived, an edit landed, the camera entered
	// another block): the update thread runs a pass now. Any thread, any
	// locks held.
	void wakeUpdater();
	// Without a wake-up the update thread looks again after this long (1 s
	// unless set): only what ages out needs it.
	void setUpdaterIdleWait(std::chrono::milliseconds max);
	// Under camera_mutex.
	void updateCamera(v3f pos, v3f dir);

	// Adds dtime seconds to every loaded sector's usage_timer.
	void timerUpdate(float dtime);
	// Deletes every sector whose usage_timer is above timeout (one at
	// exactly timeout stays); returns how many.
	u32 deleteUnusedSectors(float timeout);
	// Deletes each listed sector with its blocks, in order, and empties the
	// cache if it held one. Each position must name a loaded sector
	// (asserted).
	void deleteSectors(core::list<v2s16> &list);

	// Division by 16 rounding toward minus infinity.
	static v3s16 getNodeBlockPos(v3s16 p)
	{
		return v3s16(getNodeBlockY(p.X), getNodeBlockY(p.Y), getNodeBlockY(p.Z));
	}
	static v2s16 getNodeSectorPos(v2s16 p)
	{
		return v2s16(getNodeBlockY(p.X), getNodeBlockY(p.Y));
	}
	static s16 getNodeBlockY(s16 y)
	{
		if (y >= 0)
			return y >> 4;
		return (y - (MAPBLOCK_SIDE - 1)) / MAPBLOCK_SIDE;
	}
	// World coordinates to the nearest node, halves away from zero.
	static v3s16 floatToInt(v3f p)
	{
		return v3s16(floatToIntOne(p.X), floatToIntOne(p.Y), floatToIntOne(p.Z));
	}
	static v3f intToFloat(v3s16 p)
	{
		return v3f(p.X * NODE_SIZE, p.Y * NODE_SIZE, p.Z * NODE_SIZE);
	}
	// The world box the node occupies.
	static core::aabbox3d<f32> getNodeBox(v3s16 p)
	{
		v3f c = intToFloat(p);
		v3f half(NODE_SIZE / 2, NODE_SIZE / 2, NODE_SIZE / 2);
		return core::aabbox3d<f32>(c - half, c + half);
	}

	// The last camera pose given by the client, world units.
	v3f camera_position;
	v3f camera_direction;
	JMutex camera_mutex; // guards camera_position, camera_direction

protected:
	// Adds a sector made by a subclass to the table, under the lock, and
	// returns the sector now loaded at its position: the given one, or, if
	// another thread inserted one there first, that one (the given sector is
	// then deleted with everything it owns).
	MapSector *insertSector(MapSector *sector);

	// The loaded sector or block at p, from memory only (the sector lookup
	// through the cache, resetting usage_timer); null if absent. The caller
	// holds m_sectors_mutex; positions beyond the limits give null.
	MapSector *findSectorLocked(v2s16 p);
	MapBlock *findBlockLocked(v3s16 blockpos);
	typedef std::unique_lock<std::recursive_mutex> SectorsUniqueLock;
	// The sector at p2d, or the block holding world node p, loaded by the
	// subclass if need be; null where there is none. On return with a
	// sector or block, lock holds m_sectors_mutex, so that it stays while
	// it is used.
	MapSector *lockSector(v2s16 p2d, SectorsUniqueLock &lock);
	MapBlock *lockNodeBlock(v3s16 p, SectorsUniqueLock &lock);

	static s16 floatToIntOne(f32 v)
	{
		if (v > 0)
			return (s16)((v + NODE_SIZE / 2) / NODE_SIZE);
		return (s16)((v - NODE_SIZE / 2) / NODE_SIZE);
	}
	static void checkSectorPos(v2s16 p)
	{
		if (sectorPosOverLimit(p))
			throw InvalidPositionException();
	}

	std::ostream &m_dout;
	// Owned sectors, in key order (X, then Y). Guarded by m_sectors_mutex.
	core::map<v2s16, MapSector *> m_sectors;

	MapUpdateThread updater;

	// The sector of the last successful lookup, or null. Guarded by
	// m_sectors_mutex.
	MapSector *m_sector_cache;
	v2s16 m_sector_cache_p;

	// Targets this map; the master of new sector heightmaps.
	WrapperHeightmap m_hwrapper;

	// Guards m_sectors, m_sector_cache(_p) and the sectors' usage_timer.
	std::recursive_mutex m_sectors_mutex;
};

#endif
