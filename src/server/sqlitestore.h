#ifndef SQLITESTORE_HEADER
#define SQLITESTORE_HEADER

// A world in one SQLite file, "world.sqlite" in the map directory. Tables
// (every record's bytes exactly those of its file in the directory format):
//   master(id INTEGER PRIMARY KEY CHECK (id = 0), data BLOB)
//   sectors(x, y, data BLOB)       primary key (x, y)
//   blocks(pos INTEGER PRIMARY KEY, data BLOB)
//     pos = (x + 32768) << 32 | (z + 32768) << 16 | (y + 32768)
//   meta(id INTEGER PRIMARY KEY CHECK (id = 0), data BLOB)   the metadata
//   store_format(id INTEGER PRIMARY KEY CHECK (id = 0), blocks INTEGER)
//     how block records are kept (StoreBlockFormat, worldstore.h)
// The file is in WAL mode with full synchronisation: each save is one
// transaction, all or nothing, on the disk when it commits. Reads and the
// save use two connections, so a save never blocks a read; a thread of the
// store folds the log into the file after each save (a third connection).

#include "worldstore.h"
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;
struct sqlite3_stmt;

class SqliteStore : public WorldStore
{
public:
	// Opens (creating the directory and the file if needed) the world in
	// mapdir. Throws WorldStoreUnavailable when the file cannot be opened.
	SqliteStore(const std::string &mapdir);
	~SqliteStore();

	bool holdsWorld() override;
	bool readMaster(std::string &bytes) override;
	bool readSectorMeta(v2s16 p, std::string &bytes) override;
	bool readBlock(v3s16 p, std::string &bytes) override;
	std::vector<s16> listBlocks(v2s16 p) override;
	std::vector<SectorBlock> readSectorBlocks(v2s16 p) override;
	std::vector<v2s16> listSectors() override;
	bool sectorStoredAnything(v2s16 p) override;
	void save(const WorldSaveUnit &unit, std::string &report) override;
	bool readMetadata(std::string &bytes) override;
	void writeMetadata(const std::string &bytes) override;
	std::string describe() override { return m_path; }
	// The file with its log and shared-memory index.
	u64 diskBytes() override;
	StoreBlockFormat blockFormat() override { return m_block_format; }

private:
	// Reads one blob into bytes; false when no row matched.
	bool readOne(sqlite3_stmt *st, std::string &bytes);
	// readOne of st with the keys bound, under the read lock.
	bool readKeyed(sqlite3_stmt *st, const std::vector<int> &keys, std::string &bytes);
	void prepareStatements();
	// Frees the statements and closes both connections.
	void close();
	// The checkpointer thread: a passive checkpoint after each save.
	void checkpointLoop();
	// Has the checkpointer fold the log in after a commit.
	void checkpointSoon();

	std::string m_path;
	StoreBlockFormat m_block_format = STORE_BLOCKS_PLAIN; // set at open
	sqlite3 *m_read;  // guarded by m_read_mutex
	sqlite3 *m_write; // guarded by m_write_mutex (a save, a metadata write)
	std::mutex m_read_mutex;  // taken alone
	std::mutex m_write_mutex; // taken alone; m_checkpoint_mutex is taken under it
	sqlite3_stmt *m_get_master, *m_get_sector, *m_get_block, *m_list_blocks,
			*m_read_sector_blocks, *m_list_sectors, *m_count_sector, *m_get_meta;
	sqlite3 *m_checkpoint_db; // used by the checkpointer only
	std::mutex m_checkpoint_mutex; // guards the two flags below; a leaf
	std::condition_variable m_checkpoint_wake;
	bool m_checkpoint_due = false;
	bool m_stopping = false;
	std::thread m_checkpointer;
};

#endif
