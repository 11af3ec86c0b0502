#ifndef SERVERMAP_HEADER
#define SERVERMAP_HEADER

// The server's world: a Map that generates sectors on demand and keeps them
// in a save directory.
//
// Save directory layout (every number big-endian):
//   master_heightmap         version byte 1, then the world heightmap
//   sectors/XXXXYYYY/        one directory per stored sector ("%.4x%.4x")
//   sectors/XXXXYYYY/heightmap   version byte 1, then the 17x17 grid (1157 bytes)
//   sectors/XXXXYYYY/YYYY    one file per block ("%.4x"), version byte 1,
//                            then the block (8194 bytes; version 0 is read too)
//
// Every file is written to a hidden temporary beside it, flushed, and renamed
// over the old one only when complete, so a failed or interrupted save never
// leaves a half-written file nor loses the last good copy (dirstore.h). Other
// stores keep the same records by position (worldstore.h).
//
// Locking. The server answers from its network thread while worker threads
// generate and load, so terrain work is ordered by the map's generation
// lock, m_gen:
// - exclusive: generating a sector (its grid reads the neighbours' border
//   lines, loading them from the store, and reads and grows the world
//   heightmap),
//   loading a sector from the store, copying a save (prepareSave) and
//   unloading (finishSave); writeSave takes no lock;
// - shared: making a block of a sector whose grid is complete (it reads
//   that grid only), so blocks are made in parallel; their one random draw
//   each comes from the seed and the block's position.
// Lock order: after the server's environment and connection mutexes,
// before the map's sector lock (which is never held when m_gen is taken:
// the map asks getSectorNoGenerateNoEx outside it), every sector's m_mutex
// and the generator's draw lock. m_absent_mutex is taken alone. Block
// contents stay under the server's environment mutex once a block is in a
// sector; a block is complete before it gets there.

#include "heightmap.h"
#include "map.h"
#include "metawriter.h"
#include "worldmeta.h"
#include "worldstore.h"
#include <atomic>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

// The metadata key of the terrain's seed (decimal).
const char *const TERRAIN_SEED_KEY = "terrain_seed";

// Terrain parameters. World heightmap: one point per sector corner.
const s16 WORLD_HM_BLOCKSIZE = 16;
const f32 WORLD_HM_RANDMAX = 42.0;
const f32 WORLD_HM_RANDFACTOR = 0.6;
const f32 WORLD_HM_BASEVALUE = 0.0;
// A sector's heightmap: one point per node column, plus one row and column.
const s16 SECTOR_HM_BLOCKSIZE = 16;
const f32 SECTOR_HM_RANDMAX = 2.0;
const f32 SECTOR_HM_RANDFACTOR = 0.2;

// A shared mutex whose exclusive side is re-entrant on the thread that
// holds it; a shared request from that thread counts as one more exclusive
// level. Taking exclusive while holding shared deadlocks: never done.
class GenerationLock
{
public:
	GenerationLock() : m_owner(std::thread::id()), m_depth(0) {}
	void lock();
	void unlock();
	void lock_shared();
	void unlock_shared();

private:
	std::shared_mutex m_mutex;
	std::atomic<std::thread::id> m_owner;
	int m_depth; // the owner's levels; touched by the owner only
};

// One edit of a cluster's log (clusterblocks.h): the node at p set to n
// (air when it was removed), the seq'th edit logged.
struct LoggedEdit
{
	u64 seq;
	v3s16 p;
	MapNode n;
};

// What the store's copy of a sector lacks of a cluster's log: the seq each
// stored block was written with (the last logged edit it holds; 0 or
// absent: none), and every logged edit of the sector's blocks after its
// block's seq, in seq order.
struct SectorReplay
{
	std::map<s16, u64> seqs;
	std::vector<LoggedEdit> edits;
};

// How a map that other servers share (a cluster, clusterblocks.h) keeps
// its sectors. Set on the map before other threads use it; a map alone has
// none and behaves as it always did.
class SectorKeeper
{
public:
	virtual ~SectorKeeper() {}
	// Whether this server may change and write sector p now (it holds its
	// lease). Non-blocking, any thread.
	virtual bool mayWrite(v2s16 p) = 0;
	// Whether p is known to be another server's: held here as a cache, its
	// changes never written here. Non-blocking, any thread.
	virtual bool cachedOnly(v2s16 p) = 0;
	// Reads what sector p lacks of the log (before its blocks are read, so
	// that a block read after it holds at least its seq). Blocking: called
	// on the pool's threads without any of the map's locks but the
	// generation lock a sector's generation already holds. Throws
	// WorldStoreError when the database cannot be read.
	virtual void readReplay(v2s16 p, SectorReplay &out) = 0;
	// Block p now holds the logged edits up to seq. Any thread (leaf lock).
	virtual void blockHolds(v3s16 p, u64 seq) = 0;
	// The seq of the last logged edit block p holds (0: none known).
	virtual u64 blockSeq(v3s16 p) = 0;
	// A save's blocks are stored with these seqs: the save's thread, no lock
	// held. Throws WorldStoreError; the blocks stay stored then.
	virtual void blocksStored(const std::vector<std::pair<v3s16, u64>> &seqs) = 0;
};

// One save in its three steps: taken under the map's lock (prepareSave),
// written without it (writeSave, which touches only this and the store),
// finished under the lock again (finishSave).
struct MapSave
{
	WorldStore *store = NULL; // the map's, not owned
	WorldSaveUnit unit;
	// The map's; the save waits for the metadata posted with it. Not owned.
	MetadataWriter *metadata = NULL;
	std::string report; // the store's lines, printed by finishSave
	// With a keeper: the blocks written and the seq each holds, told to it
	// once they are stored. Not owned.
	SectorKeeper *keeper = NULL;
	std::vector<std::pair<v3s16, u64>> seqs;
};

class ServerMap : public Map
{
public:
	// Opens the world in savedir, or starts a new one there when it does
	// not exist or is empty; a new world is written with its sector (0,0),
	// so that it loads again whenever the run ends. A stored world whose
	// sector (0,0) is stored nowhere gets it generated. A directory that
	// fails to load is left alone: a new world runs in memory and saving is
	// disabled (a WARNING says so at start and at every save).
	ServerMap(std::string savedir);
	// The same on another store; name stands for it in messages. The
	// terrain of new parts comes from the seed in the world's metadata
	// (terrain_seed), else from terrain_seed, else from one drawn now; the
	// seed used is kept in the metadata.
	ServerMap(std::unique_ptr<WorldStore> store, std::string name,
			std::optional<uint64_t> terrain_seed = std::nullopt);
	// Opens a stored world only to read its sectors and blocks (for tools
	// that look at a world): nothing is generated, written or removed, the
	// world heightmap is not needed, and the destructor saves nothing; the
	// metadata is read (left empty when damaged).
	struct ReadOnly
	{
	};
	ServerMap(std::unique_ptr<WorldStore> store, std::string name, ReadOnly);
	// Saves what changed (if saving is enabled and saveFinal has not run)
	// and frees the world heightmap.
	~ServerMap();

	// From memory, else from the store; InvalidPositionException if
	// neither has it.
	MapSector *getSectorNoGenerate(v2s16 p);
	// The same, null instead of the exception. A sector found nowhere is
	// remembered as absent and not looked for in the store again until a
	// save writes its heightmap (or an explicit loadSectorFull finds it);
	// after a load, what the store did not list is known absent at once.
	MapSector *getSectorNoGenerateNoEx(v2s16 p);
	// As above, and generates the sector when generate is true.
	MapSector *getSector(v2s16 p, bool generate);
	// The block from memory, else (through getSector) from disk, else
	// generated when generate is set; several threads may call it at once.
	// Missing and not generated: InvalidPositionException.
	MapBlock *getBlock(v3s16 blockpos, bool generate);
	// The Y of the top ground node of column (x, z) as the terrain makes it
	// (edits aside), from its sector's grid; the sector is loaded or
	// generated if need be (InvalidPositionException beyond the limits).
	s32 terrainTop(s16 x, s16 z);
	// Writes the world heightmap, the sector heightmaps and blocks (all, or
	// only those that changed) as one save of the store, then unloads
	// unchanged sectors unused for 600 s. A failure throws; everything it
	// was to write stays marked for the next save.
	void save(bool only_changed);
	// save() in its steps, for a caller that writes without holding the
	// lock that guards the map. prepareSave is false when saving is
	// disabled (nothing to write). After a failed writeSave,
	// finishSave(job, false) marks everything again.
	bool prepareSave(bool only_changed, MapSave &job);
	static void writeSave(MapSave &job);
	void finishSave(MapSave &job, bool written);

	// The last save of the run: save(true) and its line ("Server: saved map
	// to ..." or "Server: map not saved"); the destructor then saves no
	// more. A failure throws, so that the caller can report it.
	void saveFinal();

	// Bytes of the blocks in memory (each block is the same size).
	u64 loadedBlockBytes();
	// While the loaded blocks exceed budget bytes, unloads the least
	// recently used sectors not used for working_set_s seconds whose
	// heightmap and blocks are all saved. Call only while no save is being
	// written. Returns how many went; unsaved_wanted is set when a sector
	// with unsaved changes would otherwise have gone (save first, then
	// call again).
	u32 unloadOverBudget(u64 budget, float working_set_s, bool &unsaved_wanted);
	// Unloads the sectors farther than reach sectors (in X or Z) from each
	// of the near positions and not used for unused_s seconds, whose
	// heightmap and blocks are all saved: no player can ask for them, so
	// they were held only for one that has moved on. The same conditions
	// as unloadOverBudget otherwise.
	u32 unloadFar(const std::vector<v2s16> &near, s16 reach, float unused_s,
			bool &unsaved_wanted);

	// The world's metadata, loaded at open (a damaged record counts as a
	// map that fails to load). Guarded like the map (the server's
	// environment mutex). Every save writes it as it was when the save was
	// copied; writeSave returns once it is on the store.
	WorldMetadata &metadata() { return m_metadata; }
	// Has the metadata written now, for a change that must not wait for the
	// next save (a new account, a ban): queued to the map's metadata
	// writer, which writes it within moments without holding any lock of
	// the caller's. Nothing happens while saving is disabled. Caller holds
	// what guards metadata().
	void saveMetadataNow();

	// Shares the map with the servers of a cluster: sectors keeper does not
	// let this server write are never saved (another's are a cache whose
	// changes are dropped at each save), and every sector read or made gets
	// the logged edits its stored copy lacks. Set before the map is used by
	// other threads; not owned, outlives the map's use.
	// What the map holds already (sector (0,0) from the start) is dropped,
	// to be read again through the keeper. Caller holds what guards the
	// blocks.
	void setKeeper(SectorKeeper *keeper);
	// Takes sector p out of memory whatever it holds (another's cache that
	// is to be read fresh). Caller holds what guards the blocks (the
	// server's environment mutex).
	void dropSector(v2s16 p);
	// Sector p is looked for in the store again at its next look-up, even
	// if it was not there before (another server may have written it).
	void lookInStoreAgain(v2s16 p) { forgetAbsent(p); }
	// Whether sector p is in memory (the store is not looked at).
	bool isSectorLoaded(v2s16 p) { return Map::getSectorNoGenerateNoEx(p) != NULL; }
	// Block p from its record as the store keeps it (another server's
	// answer), inserted unless one is there already; the sector is read or
	// its grid made first if need be (its blocks are not made). Returns the
	// block in memory. Throws SerializationError for a damaged record.
	MapBlock *insertBlockRecord(v3s16 p, const std::string &record);

	// A block's record as the stores keep it (version byte, then the block
	// in serialization version 1). Caller holds what guards the block.
	static std::string serializeBlock(MapBlock *block);

	bool isSavingEnabled() const { return m_map_saving_enabled; }
	// Why this run's changes are not kept; empty while saving is enabled.
	const std::string &notSavingReason() const { return m_not_saving_reason; }
	WorldStore &getStore() { return *m_store; }

	// Names of the directory format, for any store.
	// "%.4x%.4x" of the position as unsigned 16-bit values.
	std::string getSectorSubDir(v2s16 p);
	std::string getSectorDir(v2s16 p);
	// Inverse of getSectorSubDir; InvalidFilenameException for any name that
	// getSectorSubDir would not have written.
	v2s16 getSectorPos(std::string dirname);
	// X and Z from the sector directory name, Y from the block file name;
	// InvalidFilenameException as above.
	v3s16 getBlockPos(std::string sectordir, std::string blockfile);

	// Throws FileNotGoodException when the store has no world heightmap,
	// VersionMismatchException or SerializationError when it cannot be
	// read; the map is not changed then.
	void loadMasterHeightmap();
	// False when the sector's heightmap cannot be read (the sector counts as
	// not stored); an unreadable block throws to the caller.
	bool loadSectorFull(v2s16 p);
	// The same, but an unreadable block is left out and listed in skipped
	// with the reason.
	bool loadSectorSkippingDamaged(v2s16 p, std::vector<std::pair<v3s16, std::string> > &skipped);

private:
	// The records, with their version byte.
	std::string serializeMasterHeightmap();
	std::string serializeSectorMeta(MapSector *sector);
	// Appends each block's position and record to out, in order.
	static void serializeBlocks(const std::vector<MapBlock *> &blocks,
			std::vector<std::pair<v3s16, std::string>> &out);
	// What the store holds of one sector, read without any of the map's
	// locks (the store has its own): a disk, SQLite's busy wait or a
	// database round trip holds up nobody's generation or unloading.
	struct StoredSector
	{
		bool found = false; // its heightmap record is there
		std::string meta;
		std::vector<WorldStore::SectorBlock> blocks;
		SectorReplay replay; // with a keeper
	};
	void readStoredSector(v2s16 p, StoredSector &out);
	// False (the map unchanged) when the heightmap is damaged.
	bool loadSectorMeta(v2s16 p, const std::string &bytes);
	// The block at p from its stored record, with the logged edits of
	// replay it lacks (null: none).
	void loadBlock(v3s16 p, const WorldStore::SectorBlock &stored,
			const SectorReplay *replay = NULL);
	// Every stored block of a loaded sector, top down; with skipped null an
	// unreadable block throws, otherwise it is listed there.
	void loadSectorBlocks(v2s16 p, std::vector<WorldStore::SectorBlock> &stored,
			std::vector<std::pair<v3s16, std::string> > *skipped,
			const SectorReplay *replay = NULL);
	// Applies the edits of replay after seq after to block (not yet in its
	// sector, or under the environment mutex); true if it applied any.
	bool replayInto(MapBlock *block, const SectorReplay &replay, u64 after);
	// The generator of a sector of this map (with a keeper: one that gives
	// each block it makes the logged edits of its sector's replay).
	BlockGenerator *sectorGenerator(v2s16 p, BlockGenerator *inner);
	friend class ReplayingGenerator;
	// The logged edits of blocks not stored, for when they are made; by
	// sector. Guarded by m_replay_mutex, a leaf.
	std::map<v2s16, SectorReplay> m_replays;
	std::mutex m_replay_mutex;
	void keepReplay(v2s16 p, SectorReplay &replay);
	SectorKeeper *m_keeper = NULL;
	// A sector read before as loaded now; the caller holds m_gen exclusive.
	bool installSector(v2s16 p, StoredSector &stored,
			std::vector<std::pair<v3s16, std::string> > *skipped);
	// Unloads sectors unused for timeout seconds whose heightmap and
	// blocks are all saved.
	u32 deleteUnchangedUnusedSectors(float timeout);
	// "WARNING: This run's changes will not be kept: <reason>."
	void printNotSavingWarning();

	static u32 absentKey(v2s16 p) { return ((u32)(u16)p.X << 16) | (u16)p.Y; }
	bool isKnownAbsent(v2s16 p);
	void rememberAbsent(v2s16 p);
	void forgetAbsent(v2s16 p);

	// Takes the metadata's seed, or puts m_terrain_seed there.
	void adoptTerrainSeed();

	GenerationLock m_gen;
	// New terrain is a function of this seed and the position alone, so a
	// sector comes out the same whichever neighbour was made first.
	uint64_t m_terrain_seed;
	// Sectors taken out of memory so far (under m_gen exclusive): a sector
	// read from the store without the lock is stale if one went meanwhile,
	// since that one may have been saved after the read.
	std::atomic<u64> m_unloads{0};

	// Sectors known to be absent from the store; a cache, cleared when
	// full. Guarded by m_absent_mutex, which is taken alone.
	std::unordered_set<u32> m_absent;
	std::mutex m_absent_mutex;
	// The sectors the store held at load, plus those written or found
	// since; once known, every other sector is known absent. Guarded by
	// m_absent_mutex.
	std::unordered_set<u32> m_stored;
	bool m_stored_known = false;
	void rememberStoredSectors(const std::vector<v2s16> &sectors);

	// The world heightmap, one point per sector corner; owned. Null only
	// during construction.
	UnlimitedHeightmap *m_heightmap;
	// For messages (the save directory for the default store); without a
	// trailing slash.
	std::string m_savedir;
	std::unique_ptr<WorldStore> m_store;
	WorldMetadata m_metadata;
	// Exists while saving is enabled; goes before the store.
	std::unique_ptr<MetadataWriter> m_meta_writer;
	// False after a failed load: the store is then never written.
	bool m_map_saving_enabled;
	std::string m_not_saving_reason;
	// True once saveFinal has run (or been tried).
	bool m_closed = false;
};

#endif
