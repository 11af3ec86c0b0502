#ifndef MAPSECTOR_HEADER
#define MAPSECTOR_HEADER

// A sector is the vertical column of blocks at one (X, Z) block position,
// with its block generator and its ground heightmap.

#include "common_irrlicht.h"
#include "exceptions.h"
#include "heightmap.h"
#include "jthread.h"
#include "mapblock.h"

class MapSector;

// Makes the missing blocks of a sector.
class BlockGenerator
{
public:
	virtual ~BlockGenerator() {}
	// A new block of sector at block_y, not inserted into the sector. May
	// throw instead (the client's generator throws AsyncQueuedException).
	virtual MapBlock *makeBlock(MapSector *sector, s16 block_y) = 0;
};

// Ownership: the sector owns its blocks, its generator and its heightmap
// (setHeightmap takes ownership and deletes any previous one; a generator
// that uses the same grid only borrows it).
//
// Locking: m_mutex guards m_blocks and the one-entry lookup cache, so each
// operation on the block table is safe between threads. It is not held
// while a generator runs or during the sunlight pass of insertBlock, and
// never while another lock is taken; in the lock order it comes after the
// map's sector lock. The contents of the blocks are not guarded by it.
//
// Racing inserts of one Y: the first insert wins. A getBlock that loses
// returns the winner's block (it deletes the block its generator made, or
// its generator found the winner's block and threw AlreadyExistsException);
// an insertBlock that loses throws AlreadyExistsException and leaves the
// block with its caller.
//
// A sector at a position beyond MAP_BLOCKPOS_MIN/MAX, and every block
// operation at such a Y, throws InvalidPositionException.
//
// The node operations of NodeContainer are not overridden: they throw.
class MapSector : public NodeContainer, public Heightmappish
{
public:
	// Takes ownership of gen. Throws InvalidPositionException (and deletes
	// gen) for a position beyond the block limits.
	MapSector(NodeContainer *parent, v2s16 pos, BlockGenerator *gen);
	// Deletes the blocks, the generator and the heightmap.
	~MapSector();
	MapSector(const MapSector &) = delete;
	MapSector &operator=(const MapSector &) = delete;

	v2s16 getPos() const { return m_pos; }

	// Null heightmap: TargetInexistentException.
	FixedHeightmap *getHeightmap();
	// Takes ownership; sets differs_from_disk.
	void setHeightmap(FixedHeightmap *hm);
	// Deletes the current generator and takes ownership of gen.
	void changeBlockGen(BlockGenerator *gen);

	// Missing: InvalidPositionException.
	MapBlock *getBlockNoCreate(s16 y);
	// Missing (or beyond the limits): null.
	MapBlock *getBlockNoCreateNoEx(s16 y);
	// A new all-air block at y that the sector does not hold yet; occupied Y:
	// AlreadyExistsException "Block already exists".
	MapBlock *createBlankBlockNoInsert(s16 y);
	// The same, inserted.
	MapBlock *createBlankBlock(s16 y);
	// The block at block_y; missing: made by the generator when generate is
	// set (its exceptions pass through, nothing is inserted), else
	// InvalidPositionException.
	MapBlock *getBlock(s16 block_y, bool generate);
	// Adds a block made elsewhere, after its own sunlight pass; the sector
	// then owns it. Its X and Z must be the sector's (asserted); occupied Y:
	// AlreadyExistsException and the caller keeps the block.
	void insertBlock(MapBlock *block);
	// Every block in ascending Y; they stay owned by the sector.
	core::list<MapBlock *> getBlocks();

	// p relative to the sector (0...16 on the 17x17 heightmap). Without
	// heightmap: HEIGHT_UNKNOWN, and writes are ignored. Never generates.
	f32 getGroundHeight(v2s16 p, bool generate = false);
	// Outside the heightmap: InvalidPositionException, nothing changes.
	// Sets differs_from_disk.
	void setGroundHeight(v2s16 p, f32 y, bool generate = false);

	// The heightmap changed since it was last saved or loaded.
	bool differs_from_disk;
	// Seconds since the map last looked the sector up; the map's sector lock
	// guards it.
	float usage_timer;

private:
	// These take no lock: the caller holds m_mutex.
	// Cached lookup; null if absent (a miss empties the cache).
	MapBlock *getBlockBuffered(s16 y);
	MapBlock *createBlankBlockNoInsertLocked(s16 y);
	void checkBlockY(s16 y) const;

	core::map<s16, MapBlock *> m_blocks; // owned
	NodeContainer *m_parent;             // the map, not owned
	v2s16 m_pos;                         // (block X, block Z)
	MapBlock *m_block_cache;
	s16 m_block_cache_y;
	JMutex m_mutex; // guards m_blocks, m_block_cache, m_block_cache_y
	FixedHeightmap *m_heightmap; // owned, may be null
	BlockGenerator *m_block_gen; // owned
};

#endif
