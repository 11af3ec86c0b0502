#ifndef WORLDSTORE_HEADER
#define WORLDSTORE_HEADER

// Where a server map keeps its world: the world heightmap, the sector
// heightmaps and the blocks, each record as the bytes of its file in the
// directory format (a version byte first), found by position; and the
// world's metadata record (worldmeta.h).
//
// Threads: a store is read by one thread at a time, the one that holds the
// server map's generation lock (a worker of the server's pool, or the thread
// holding the environment mutex), and a save and a metadata write may run
// at the same time on two other threads (without either). Implementations
// make those safe together; two saves never run at once, nor two metadata
// writes.

#include "common_irrlicht.h"
#include "exceptions.h"
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A store's failure with its reason, which (unlike the literal messages of
// the other exceptions) is kept as a copy.
class WorldStoreError : public BaseException
{
public:
	WorldStoreError(const std::string &s) : BaseException(""), m_text(s) {}
	const char *what() const throw() override { return m_text.c_str(); }

private:
	std::string m_text;
};

// A store that cannot be opened or reached (a database down, a world held
// by another server): the server cannot run on it.
class WorldStoreUnavailable : public WorldStoreError
{
public:
	WorldStoreUnavailable(const std::string &s) : WorldStoreError(s) {}
};

// Everything one save writes, serialized under the map's lock; each
// position at most once.
struct WorldSaveUnit
{
	std::string master;                                 // world heightmap file
	std::vector<std::pair<v2s16, std::string>> sectors; // sector heightmap files
	std::vector<std::pair<v3s16, std::string>> blocks;  // block files

	size_t recordCount() const { return 1 + sectors.size() + blocks.size(); }
};

// How the databases keep block records, in their own table
// store_format(id = 0, blocks): chosen when a database is first opened
// (an older database, one with blocks but without the table, keeps
// STORE_BLOCKS_PLAIN) and never changed after; --convert-map writes new
// databases, so STORE_BLOCKS_COMPRESSED.
enum StoreBlockFormat
{
	STORE_BLOCKS_PLAIN = 1,      // each record the bytes of its file
	STORE_BLOCKS_COMPRESSED = 2, // each record one zstd frame of those bytes
};
// The largest block record a store reads back from a compressed record.
extern const size_t STORE_BLOCK_RECORD_MAX;
// A block record as a store of the format keeps it, and back; a record
// that does not decompress to at most STORE_BLOCK_RECORD_MAX bytes reads
// as an empty record (one of no version: damaged).
std::string storedBlockRecord(StoreBlockFormat format, const std::string &record);
std::string loadedBlockRecord(StoreBlockFormat format, const std::string &stored);

// The store kinds of the command line.
enum WorldStoreKind
{
	WORLD_STORE_DIR,
	WORLD_STORE_SQLITE,
	WORLD_STORE_POSTGRESQL,
};

class WorldStore
{
public:
	virtual ~WorldStore() {}

	// Whether any world is stored (an absent or empty directory, a database
	// without the tables or with no rows holds none). Throws when the store
	// cannot be reached.
	virtual bool holdsWorld() = 0;
	// False when the record is not stored (or cannot be opened); bytes
	// then unchanged. A store that cannot be read at all throws.
	virtual bool readMaster(std::string &bytes) = 0;
	virtual bool readSectorMeta(v2s16 p, std::string &bytes) = 0;
	virtual bool readBlock(v3s16 p, std::string &bytes) = 0;
	// Y of every block stored in sector p.
	virtual std::vector<s16> listBlocks(v2s16 p) = 0;
	// Every block stored in sector p, each as readBlock gives it (found
	// false: listed but not readable); in no particular order. Stores
	// that read a sector at once do better than this readBlock of each.
	struct SectorBlock
	{
		s16 y;
		bool found;
		std::string bytes;
	};
	virtual std::vector<SectorBlock> readSectorBlocks(v2s16 p)
	{
		std::vector<SectorBlock> out;
		for (s16 y : listBlocks(p)) {
			out.push_back(SectorBlock{y, false, std::string()});
			out.back().found = readBlock(v3s16(p.X, y, p.Y), out.back().bytes);
		}
		return out;
	}
	// Every sector with a stored heightmap.
	virtual std::vector<v2s16> listSectors() = 0;
	// Whether anything of sector p (heightmap or block) is stored.
	virtual bool sectorStoredAnything(v2s16 p) = 0;
	// Writes the unit as one save: it has reached stable storage when this
	// returns. On failure a BaseException subclass says which record
	// failed, and report gets the lines for the server's debug stream (it
	// may run where that stream cannot be written); what was stored before
	// stays readable.
	virtual void save(const WorldSaveUnit &unit, std::string &report) = 0;
	// The world's metadata record as writeMetadata last wrote it; false
	// (bytes unchanged) when none is stored. A store that cannot be read
	// at all throws.
	virtual bool readMetadata(std::string &bytes) = 0;
	// Replaces the metadata record, on stable storage when this returns
	// (all or nothing: a failed or interrupted write leaves the last one).
	// Throws a BaseException subclass with the reason on failure.
	virtual void writeMetadata(const std::string &bytes) = 0;
	// Clears what an interrupted save may have left (the directory's
	// temporaries); called once after a successful load.
	virtual void removeLeftovers() {}
	// Bytes the stored world takes on its disk: the files' blocks as du
	// counts them, or the database's tables with their indexes. Safe beside
	// reads (the world's disk budget asks after each save); a store that
	// cannot be reached throws.
	virtual u64 diskBytes() = 0;
	// For messages: the directory, or the database (never a password).
	virtual std::string describe() = 0;
	// How blocks are kept (the directory: always as files).
	virtual StoreBlockFormat blockFormat() { return STORE_BLOCKS_PLAIN; }
};

// The directory format (see servermap.h), the default.
std::unique_ptr<WorldStore> createDirStore(const std::string &savedir);

// "dir", "sqlite" or "postgresql"; false for any other name.
bool parseWorldStoreKind(const std::string &name, WorldStoreKind &kind);
// Opens a store of the kind: dir and sqlite in mapdir, postgresql through
// the libpq connection string conninfo (cluster: shared with the other
// servers of a cluster, see PgStore). Throws WorldStoreUnavailable.
std::unique_ptr<WorldStore> openWorldStore(WorldStoreKind kind, const std::string &mapdir,
		const std::string &conninfo, bool cluster = false);

#endif
