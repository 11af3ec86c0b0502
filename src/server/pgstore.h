#ifndef PGSTORE_HEADER
#define PGSTORE_HEADER

// A world in a PostgreSQL database, through libpq. The same tables as the
// SQLite store (sqlitestore.h), with BYTEA records; each save is one
// transaction, and so is each metadata write. Block records as
// store_format says (worldstore.h). One server at a time holds a world: the store keeps a
// session advisory lock on its writing connection for as long as it lives.
// A reading connection that breaks is opened again once per read before the
// read counts as failed. A save's connection that breaks (before or during
// the save) is opened again, waiting up to 10 s for the database, the lock
// taken again and the whole save written once more; a save that still
// cannot be written fails (the map keeps what it holds for the next).

#include "worldstore.h"
#include <mutex>
#include <string>

struct pg_conn;

// Taken for the transaction that creates tables, so that servers that
// start together do not create the same table at once.
static const long long PG_SCHEMA_LOCK_KEY = 0x47726177;

class PgStore : public WorldStore
{
public:
	// conninfo: a libpq connection string (a password may come from the
	// environment or ~/.pgpass as libpq reads them). Throws
	// WorldStoreUnavailable when the database cannot be reached or another
	// server holds the world. cluster: the world is shared with the other
	// servers of a cluster (a shared lock, which a server alone refuses,
	// as the cluster refuses a server alone).
	PgStore(const std::string &conninfo, bool cluster = false);
	~PgStore();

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
	// On the writing connection (opened again as for a save when broken).
	void writeMetadata(const std::string &bytes) override;
	// "PostgreSQL database NAME on HOST:PORT", never the password.
	std::string describe() override { return m_description; }
	// The world's tables with their indexes and TOAST data.
	u64 diskBytes() override;
	StoreBlockFormat blockFormat() override { return m_block_format; }

	// How long a save waits for a broken connection to open again.
	void setReconnectWait(int ms) { m_reconnect_wait_ms = ms; }

private:
	// Opens the writing connection again and takes the world's lock;
	// false (why says why) when the wait ran out.
	bool reconnectWriter(std::string &why);
	// The save's statements as one transaction in one pipeline; throws
	// WorldStoreError with the first failure.
	void writeUnit(const WorldSaveUnit &unit);
	// The first row's record of sql with the keys as its parameters.
	bool readBlob(const char *sql, const std::vector<int> &keys, std::string &bytes);

	std::string m_conninfo;
	std::string m_description;
	StoreBlockFormat m_block_format = STORE_BLOCKS_PLAIN; // set at open
	pg_conn *m_read;  // guarded by m_read_mutex
	// m_write and m_locked are guarded by m_write_mutex (a save, a
	// metadata write).
	pg_conn *m_write; // holds the lock
	bool m_locked;    // whether m_write's session holds the lock
	const bool m_cluster; // the lock is the shared one
	int m_reconnect_wait_ms;
	std::mutex m_read_mutex;  // taken alone
	std::mutex m_write_mutex; // taken alone
};

#endif
