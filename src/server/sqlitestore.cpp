#include "sqlitestore.h"
#include <algorithm>
#include <cerrno>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

// Page size of a new file, bytes (SQLite's largest).
static const int WORLD_SQLITE_PAGE_SIZE = 65536;
// The log's size past which a save folds it into the file itself, bytes.
static const int WORLD_SQLITE_LOG_LIMIT = 64 << 20;
// The writing connection's page cache, KiB.
static const int WORLD_SQLITE_WRITE_CACHE_KIB = 16384;
// How long a connection waits for the other's lock before an error, ms.
static const int WORLD_SQLITE_BUSY_TIMEOUT_MS = 10000;

static const char *WORLD_SQLITE_SCHEMA =
		"CREATE TABLE IF NOT EXISTS master (id INTEGER PRIMARY KEY CHECK (id = 0),"
		" data BLOB NOT NULL);"
		"CREATE TABLE IF NOT EXISTS sectors (x INTEGER NOT NULL, y INTEGER NOT NULL,"
		" data BLOB NOT NULL, PRIMARY KEY (x, y)) WITHOUT ROWID;"
		"CREATE TABLE IF NOT EXISTS blocks (pos INTEGER PRIMARY KEY, data BLOB NOT NULL);"
		"CREATE TABLE IF NOT EXISTS meta (id INTEGER PRIMARY KEY CHECK (id = 0),"
		" data BLOB NOT NULL);"
		"CREATE TABLE IF NOT EXISTS store_format (id INTEGER PRIMARY KEY CHECK (id = 0),"
		" blocks INTEGER NOT NULL);"
		// Chosen once: a database that holds blocks already (from before
		// the table) keeps them as they are.
		"INSERT OR IGNORE INTO store_format (id, blocks) SELECT 0,"
		" CASE WHEN EXISTS (SELECT 1 FROM blocks) THEN 1 ELSE 2 END;";

// A block's key: x, z, y as unsigned 16-bit fields from high to low, so the
// blocks of one sector are one range of keys. The data stays out of the
// b-tree's pages (a rowid table keeps big records in overflow pages).
static sqlite3_int64 blockKey(s16 x, s16 z, s16 y)
{
	return ((sqlite3_int64)(u16)(x + 32768) << 32) | ((sqlite3_int64)(u16)(z + 32768) << 16) |
			(u16)(y + 32768);
}

namespace
{

std::string errorOf(sqlite3 *db)
{
	return db != NULL ? sqlite3_errmsg(db) : "out of memory";
}

void exec(sqlite3 *db, const char *sql)
{
	char *msg = NULL;
	if (sqlite3_exec(db, sql, NULL, NULL, &msg) != SQLITE_OK) {
		std::string what = msg != NULL ? msg : errorOf(db);
		sqlite3_free(msg);
		throw WorldStoreError(("SQLite: " + what));
	}
}

int queryInt(sqlite3 *db, const char *sql)
{
	sqlite3_stmt *st = NULL;
	int value = 0;
	if (sqlite3_prepare_v2(db, sql, -1, &st, NULL) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
		value = sqlite3_column_int(st, 0);
	int r = sqlite3_finalize(st);
	if (r != SQLITE_OK)
		throw WorldStoreError(("SQLite: " + errorOf(db)));
	return value;
}

sqlite3 *openConnection(const std::string &path)
{
	sqlite3 *db = NULL;
	int r = sqlite3_open_v2(path.c_str(), &db,
			SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, NULL);
	if (r != SQLITE_OK) {
		std::string what = errorOf(db);
		sqlite3_close(db);
		throw WorldStoreUnavailable(("Cannot open " + path + ": " + what));
	}
	sqlite3_busy_timeout(db, WORLD_SQLITE_BUSY_TIMEOUT_MS);
	return db;
}

// Resets a statement when the scope ends, whatever way it ends.
struct StatementUse
{
	sqlite3_stmt *st;
	~StatementUse()
	{
		sqlite3_reset(st);
		sqlite3_clear_bindings(st);
	}
};

} // namespace

SqliteStore::SqliteStore(const std::string &mapdir) :
	m_path(mapdir + "/world.sqlite"), m_read(NULL), m_write(NULL),
	m_get_master(NULL), m_get_sector(NULL), m_get_block(NULL), m_list_blocks(NULL),
	m_read_sector_blocks(NULL), m_list_sectors(NULL), m_count_sector(NULL), m_get_meta(NULL),
	m_checkpoint_db(NULL)
{
	if (mkdir(mapdir.c_str(), 0775) != 0 && errno != EEXIST)
		throw WorldStoreUnavailable(("Cannot create " + mapdir));
	try {
		m_write = openConnection(m_path);
		// A new file gets the largest pages: seven block records share a
		// page, where smaller pages give each record a chain of overflow
		// pages, so a save writes (and syncs) fewer, fuller pages and does
		// a fraction of the work per block. An existing file keeps its own.
		exec(m_write, ("PRAGMA page_size=" + std::to_string(WORLD_SQLITE_PAGE_SIZE)).c_str());
		// Each commit reaches the disk; readers never wait for a save. The
		// log is folded into the file by the checkpointer after a save; the
		// save itself does it only when the log has grown past
		// WORLD_SQLITE_LOG_LIMIT. The cache keeps the pages of a save, whose
		// records are compared with the new ones in place.
		exec(m_write, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
		int page_size = queryInt(m_write, "PRAGMA page_size");
		exec(m_write, ("PRAGMA wal_autocheckpoint=" +
				std::to_string(WORLD_SQLITE_LOG_LIMIT / std::max(page_size, 512)) +
				"; PRAGMA journal_size_limit=" + std::to_string(WORLD_SQLITE_LOG_LIMIT) +
				"; PRAGMA cache_size=-" + std::to_string(WORLD_SQLITE_WRITE_CACHE_KIB))
						.c_str());
		// One transaction: the format is chosen with the tables.
		exec(m_write, (std::string("BEGIN IMMEDIATE;") + WORLD_SQLITE_SCHEMA + "COMMIT;").c_str());
		int format = queryInt(m_write, "SELECT blocks FROM store_format WHERE id = 0");
		if (format != STORE_BLOCKS_PLAIN && format != STORE_BLOCKS_COMPRESSED)
			throw WorldStoreError(m_path + " keeps its blocks in format " +
					std::to_string(format) + ", which this program does not read");
		m_block_format = (StoreBlockFormat)format;
		m_read = openConnection(m_path);
		m_checkpoint_db = openConnection(m_path);
		exec(m_checkpoint_db, "PRAGMA synchronous=FULL;");
		prepareStatements();
		m_checkpointer = std::thread([this]() { checkpointLoop(); });
	} catch (BaseException &e) {
		close();
		throw WorldStoreUnavailable(e.what());
	}
}

SqliteStore::~SqliteStore()
{
	close();
}

void SqliteStore::checkpointLoop()
{
	std::unique_lock<std::mutex> lock(m_checkpoint_mutex);
	for (;;) {
		m_checkpoint_wake.wait(lock, [this]() { return m_checkpoint_due || m_stopping; });
		if (m_stopping)
			return;
		m_checkpoint_due = false;
		lock.unlock();
		// Passive: never waits for a save or a read; what it leaves is
		// folded in next time (or by the last connection's close).
		sqlite3_wal_checkpoint_v2(m_checkpoint_db, NULL, SQLITE_CHECKPOINT_PASSIVE, NULL, NULL);
		lock.lock();
	}
}

void SqliteStore::close()
{
	if (m_checkpointer.joinable()) {
		{
			std::lock_guard<std::mutex> lock(m_checkpoint_mutex);
			m_stopping = true;
		}
		m_checkpoint_wake.notify_one();
		m_checkpointer.join();
	}
	sqlite3_close(m_checkpoint_db);
	m_checkpoint_db = NULL;
	for (sqlite3_stmt *st : {m_get_master, m_get_sector, m_get_block, m_list_blocks,
				 m_read_sector_blocks, m_list_sectors, m_count_sector, m_get_meta})
		sqlite3_finalize(st);
	m_get_master = m_get_sector = m_get_block = m_list_blocks = m_read_sector_blocks =
			m_list_sectors = m_count_sector = m_get_meta = NULL;
	sqlite3_close(m_read);
	sqlite3_close(m_write);
	m_read = m_write = NULL;
}

void SqliteStore::prepareStatements()
{
	struct
	{
		sqlite3_stmt **st;
		const char *sql;
	} all[] = {
		{&m_get_master, "SELECT data FROM master WHERE id = 0"},
		{&m_get_sector, "SELECT data FROM sectors WHERE x = ? AND y = ?"},
		{&m_get_block, "SELECT data FROM blocks WHERE pos = ?"},
		{&m_list_blocks, "SELECT pos FROM blocks WHERE pos BETWEEN ?1 AND ?1 + 65535"},
		{&m_read_sector_blocks,
				"SELECT pos, data FROM blocks WHERE pos BETWEEN ?1 AND ?1 + 65535"},
		{&m_list_sectors, "SELECT x, y FROM sectors"},
		{&m_count_sector, "SELECT (SELECT count(*) FROM sectors WHERE x = ?1 AND y = ?2) +"
						  " (SELECT count(*) FROM blocks WHERE pos BETWEEN ?3 AND ?3 + 65535)"},
		{&m_get_meta, "SELECT data FROM meta WHERE id = 0"},
	};
	for (auto &a : all)
		if (sqlite3_prepare_v2(m_read, a.sql, -1, a.st, NULL) != SQLITE_OK)
			throw WorldStoreError(("SQLite: " + errorOf(m_read)));
}

bool SqliteStore::readOne(sqlite3_stmt *st, std::string &bytes)
{
	int r = sqlite3_step(st);
	if (r == SQLITE_DONE)
		return false;
	if (r != SQLITE_ROW)
		throw WorldStoreError(("SQLite: " + errorOf(m_read)));
	const void *data = sqlite3_column_blob(st, 0);
	int len = sqlite3_column_bytes(st, 0);
	bytes.assign((const char *)data, data != NULL ? len : 0);
	return true;
}

bool SqliteStore::holdsWorld()
{
	std::string bytes;
	return readMaster(bytes);
}

bool SqliteStore::readKeyed(sqlite3_stmt *st, const std::vector<int> &keys, std::string &bytes)
{
	std::lock_guard<std::mutex> lock(m_read_mutex);
	StatementUse use{st};
	for (size_t i = 0; i < keys.size(); i++)
		sqlite3_bind_int(st, i + 1, keys[i]);
	return readOne(st, bytes);
}

bool SqliteStore::readMaster(std::string &bytes)
{
	return readKeyed(m_get_master, {}, bytes);
}

bool SqliteStore::readSectorMeta(v2s16 p, std::string &bytes)
{
	return readKeyed(m_get_sector, {p.X, p.Y}, bytes);
}

bool SqliteStore::readBlock(v3s16 p, std::string &bytes)
{
	std::string stored;
	{
		std::lock_guard<std::mutex> lock(m_read_mutex);
		StatementUse use{m_get_block};
		sqlite3_bind_int64(m_get_block, 1, blockKey(p.X, p.Z, p.Y));
		if (!readOne(m_get_block, stored))
			return false;
	}
	bytes = loadedBlockRecord(m_block_format, stored);
	return true;
}

std::vector<s16> SqliteStore::listBlocks(v2s16 p)
{
	std::lock_guard<std::mutex> lock(m_read_mutex);
	StatementUse use{m_list_blocks};
	sqlite3_bind_int64(m_list_blocks, 1, blockKey(p.X, p.Y, -32768));
	std::vector<s16> ys;
	int r;
	while ((r = sqlite3_step(m_list_blocks)) == SQLITE_ROW)
		ys.push_back((s16)((sqlite3_column_int64(m_list_blocks, 0) & 0xffff) - 32768));
	if (r != SQLITE_DONE)
		throw WorldStoreError(("SQLite: " + errorOf(m_read)));
	return ys;
}

std::vector<WorldStore::SectorBlock> SqliteStore::readSectorBlocks(v2s16 p)
{
	// One statement (one read of the log's index and one lock) for the
	// sector's key range.
	std::lock_guard<std::mutex> lock(m_read_mutex);
	StatementUse use{m_read_sector_blocks};
	sqlite3_bind_int64(m_read_sector_blocks, 1, blockKey(p.X, p.Y, -32768));
	std::vector<SectorBlock> out;
	int r;
	while ((r = sqlite3_step(m_read_sector_blocks)) == SQLITE_ROW) {
		const void *data = sqlite3_column_blob(m_read_sector_blocks, 1);
		int len = sqlite3_column_bytes(m_read_sector_blocks, 1);
		out.push_back(SectorBlock{
				(s16)((sqlite3_column_int64(m_read_sector_blocks, 0) & 0xffff) - 32768), true,
				std::string((const char *)data, data != NULL ? len : 0)});
	}
	if (r != SQLITE_DONE)
		throw WorldStoreError(("SQLite: " + errorOf(m_read)));
	for (SectorBlock &b : out)
		b.bytes = loadedBlockRecord(m_block_format, b.bytes);
	return out;
}

std::vector<v2s16> SqliteStore::listSectors()
{
	std::lock_guard<std::mutex> lock(m_read_mutex);
	StatementUse use{m_list_sectors};
	std::vector<v2s16> out;
	int r;
	while ((r = sqlite3_step(m_list_sectors)) == SQLITE_ROW)
		out.push_back(v2s16((s16)sqlite3_column_int(m_list_sectors, 0),
				(s16)sqlite3_column_int(m_list_sectors, 1)));
	if (r != SQLITE_DONE)
		throw WorldStoreError(("SQLite: " + errorOf(m_read)));
	return out;
}

bool SqliteStore::sectorStoredAnything(v2s16 p)
{
	std::lock_guard<std::mutex> lock(m_read_mutex);
	StatementUse use{m_count_sector};
	sqlite3_bind_int(m_count_sector, 1, p.X);
	sqlite3_bind_int(m_count_sector, 2, p.Y);
	sqlite3_bind_int64(m_count_sector, 3, blockKey(p.X, p.Y, -32768));
	if (sqlite3_step(m_count_sector) != SQLITE_ROW)
		throw WorldStoreError(("SQLite: " + errorOf(m_read)));
	return sqlite3_column_int(m_count_sector, 0) > 0;
}

void SqliteStore::save(const WorldSaveUnit &unit, std::string &report)
{
	// Compressed before the database is locked for writing.
	std::vector<std::string> compressed;
	if (m_block_format == STORE_BLOCKS_COMPRESSED) {
		compressed.reserve(unit.blocks.size());
		for (const auto &b : unit.blocks)
			compressed.push_back(storedBlockRecord(m_block_format, b.second));
	}
	std::lock_guard<std::mutex> write_lock(m_write_mutex);
	sqlite3_stmt *put_master = NULL, *put_sector = NULL, *put_block = NULL;
	auto fail = [&](const std::string &what) {
		report += "ServerMap: Failed to write " + m_path + ": " + what + "\n";
		sqlite3_finalize(put_master);
		sqlite3_finalize(put_sector);
		sqlite3_finalize(put_block);
		if (!sqlite3_get_autocommit(m_write))
			sqlite3_exec(m_write, "ROLLBACK", NULL, NULL, NULL);
		throw WorldStoreError(("Cannot write " + m_path + ": " + what));
	};
	auto step = [&](sqlite3_stmt *st) {
		if (sqlite3_step(st) != SQLITE_DONE)
			fail(errorOf(m_write));
		sqlite3_reset(st);
	};
	if (sqlite3_exec(m_write, "BEGIN IMMEDIATE", NULL, NULL, NULL) != SQLITE_OK)
		fail(errorOf(m_write));
	if (sqlite3_prepare_v2(m_write, "INSERT OR REPLACE INTO master (id, data) VALUES (0, ?)",
				-1, &put_master, NULL) != SQLITE_OK ||
			sqlite3_prepare_v2(m_write,
					"INSERT OR REPLACE INTO sectors (x, y, data) VALUES (?, ?, ?)", -1,
					&put_sector, NULL) != SQLITE_OK ||
			sqlite3_prepare_v2(m_write,
					"INSERT INTO blocks (pos, data) VALUES (?, ?)"
					" ON CONFLICT (pos) DO UPDATE SET data = excluded.data", -1,
					&put_block, NULL) != SQLITE_OK)
		fail(errorOf(m_write));
	for (const auto &s : unit.sectors) {
		sqlite3_bind_int(put_sector, 1, s.first.X);
		sqlite3_bind_int(put_sector, 2, s.first.Y);
		sqlite3_bind_blob(put_sector, 3, s.second.data(), s.second.size(), SQLITE_STATIC);
		step(put_sector);
	}
	// In the order of their keys: new records then fill pages from one
	// end (a page split in the middle leaves two half-empty pages).
	std::vector<std::pair<sqlite3_int64, const std::string *>> blocks;
	blocks.reserve(unit.blocks.size());
	for (size_t i = 0; i < unit.blocks.size(); i++) {
		const auto &b = unit.blocks[i];
		blocks.push_back(std::make_pair(blockKey(b.first.X, b.first.Z, b.first.Y),
				compressed.empty() ? &b.second : &compressed[i]));
	}
	std::stable_sort(blocks.begin(), blocks.end(),
			[](const auto &a, const auto &b) { return a.first < b.first; });
	for (const auto &b : blocks) {
		sqlite3_bind_int64(put_block, 1, b.first);
		sqlite3_bind_blob(put_block, 2, b.second->data(), b.second->size(), SQLITE_STATIC);
		step(put_block);
	}
	sqlite3_bind_blob(put_master, 1, unit.master.data(), unit.master.size(), SQLITE_STATIC);
	step(put_master);
	if (sqlite3_exec(m_write, "COMMIT", NULL, NULL, NULL) != SQLITE_OK)
		fail(errorOf(m_write));
	checkpointSoon();
	sqlite3_finalize(put_master);
	sqlite3_finalize(put_sector);
	sqlite3_finalize(put_block);
}

void SqliteStore::checkpointSoon()
{
	{
		std::lock_guard<std::mutex> lock(m_checkpoint_mutex);
		m_checkpoint_due = true;
	}
	m_checkpoint_wake.notify_one();
}

bool SqliteStore::readMetadata(std::string &bytes)
{
	return readKeyed(m_get_meta, {}, bytes);
}

void SqliteStore::writeMetadata(const std::string &bytes)
{
	std::lock_guard<std::mutex> write_lock(m_write_mutex);
	sqlite3_stmt *st = NULL;
	// One statement: its own transaction, on the disk when it is done.
	bool ok = sqlite3_prepare_v2(m_write, "INSERT OR REPLACE INTO meta (id, data) VALUES (0, ?)",
					  -1, &st, NULL) == SQLITE_OK &&
			sqlite3_bind_blob(st, 1, bytes.data(), bytes.size(), SQLITE_STATIC) == SQLITE_OK &&
			sqlite3_step(st) == SQLITE_DONE;
	std::string what = ok ? "" : errorOf(m_write);
	sqlite3_finalize(st);
	if (!ok)
		throw WorldStoreError(("Cannot write the metadata to " + m_path + ": " + what));
	checkpointSoon();
}

u64 SqliteStore::diskBytes()
{
	u64 total = 0;
	for (const char *suffix : {"", "-wal", "-shm"}) {
		struct stat st;
		if (stat((m_path + suffix).c_str(), &st) == 0)
			total += (u64)st.st_blocks * 512;
	}
	return total;
}
