/*
 * Converts block records between plain bytes and the form a database keeps, and turns a store's
 * name into a kind and a kind into an open store. SqliteStore passes its own format to the record
 * functions when it saves and reads, so its callers only handle plain records.
 */
#include "worldstore.h"
#include "compress.h"
#include "mapblock.h"
#include "pgstore.h"
#include "sqlitestore.h"

// The version byte and a block of the newest serialization version.
const size_t STORE_BLOCK_RECORD_MAX = 1 + MapBlock::serializedLength(SER_FMT_VER_HIGHEST);

std::string storedBlockRecord(StoreBlockFormat format, const std::string &record)
{
	if (format != STORE_BLOCKS_COMPRESSED)
		return record;
	std::string out;
	compressFrame((const u8 *)record.data(), record.size(), COMPRESS_LEVEL_STORE, out);
	return out;
}

std::string loadedBlockRecord(StoreBlockFormat format, const std::string &stored)
{
	if (format != STORE_BLOCKS_COMPRESSED)
		return stored;
	std::string out;
	// A bad frame does not throw, so one damaged block does not keep readSectorBlocks from
	// returning the rest of its sector.
	if (!decompressFrameBounded((const u8 *)stored.data(), stored.size(), STORE_BLOCK_RECORD_MAX,
				out))
		out.clear();
	return out;
}

bool parseWorldStoreKind(const std::string &name, WorldStoreKind &kind)
{
	if (name == "dir")
		kind = WORLD_STORE_DIR;
	else if (name == "sqlite")
		kind = WORLD_STORE_SQLITE;
	else if (name == "postgresql")
		kind = WORLD_STORE_POSTGRESQL;
	else
		return false;
	return true;
}

std::unique_ptr<WorldStore> openWorldStore(WorldStoreKind kind, const std::string &mapdir,
		const std::string &conninfo, bool cluster)
{
	switch (kind) {
	case WORLD_STORE_SQLITE:
		return std::unique_ptr<WorldStore>(new SqliteStore(mapdir));
	case WORLD_STORE_POSTGRESQL:
		return std::unique_ptr<WorldStore>(new PgStore(conninfo, cluster));
	// Covers WORLD_STORE_DIR; conninfo and cluster are ignored here.
	default:
		return createDirStore(mapdir);
	}
}
