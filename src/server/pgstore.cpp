#include "pgstore.h"
#include <cstdlib>
#include <cstring>
#include "pgresult.h"
#include <libpq-fe.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>

// The advisory lock key that marks a world as held by a server ("Grav").
static const long long PG_WORLD_LOCK_KEY = 0x47726176;
// A server killed a moment ago may still hold the lock until the database
// notices its session is gone: asked again this long, this often.
static const int PG_LOCK_WAIT_MS = 5000;
static const int PG_LOCK_RETRY_MS = 100;
// A save's connection that broke is opened again for this long, ms.
static const int PG_RECONNECT_WAIT_MS = 10000;
// Records written by one statement of a save.
static const size_t PG_ROWS_PER_STATEMENT = 256;

static const char *WORLD_PG_SCHEMA =
		"CREATE TABLE IF NOT EXISTS master (id INTEGER PRIMARY KEY CHECK (id = 0),"
		" data BYTEA NOT NULL);"
		"CREATE TABLE IF NOT EXISTS sectors (x INTEGER NOT NULL, y INTEGER NOT NULL,"
		" data BYTEA NOT NULL, PRIMARY KEY (x, y));"
		"CREATE TABLE IF NOT EXISTS blocks (x INTEGER NOT NULL, y INTEGER NOT NULL,"
		" z INTEGER NOT NULL, data BYTEA NOT NULL, PRIMARY KEY (x, z, y));"
		"CREATE TABLE IF NOT EXISTS meta (id INTEGER PRIMARY KEY CHECK (id = 0),"
		" data BYTEA NOT NULL);"
		"CREATE TABLE IF NOT EXISTS store_format (id INTEGER PRIMARY KEY CHECK (id = 0),"
		" blocks INTEGER NOT NULL);"
		// Chosen once (the statements run as one transaction, under the
		// world's lock): a database that holds blocks already keeps them
		// as they are.
		"INSERT INTO store_format (id, blocks) SELECT 0,"
		" CASE WHEN EXISTS (SELECT 1 FROM blocks) THEN 1 ELSE 2 END"
		" ON CONFLICT (id) DO NOTHING;";

namespace
{

using pgresult::Result;
using pgresult::firstLine;
using pgresult::resultOk;
using pgresult::wrap;

using pgresult::Params;

// Which lock a connection holds: none (reading), the world's alone (a
// server alone) or its shared one (a server of a cluster).
enum WorldLock { NO_LOCK, EXCLUSIVE_LOCK, SHARED_LOCK };

// Takes the world's lock on conn; false when another session holds it in
// the mode that excludes this one.
bool takeWorldLock(PGconn *conn, WorldLock mode)
{
	Result r = wrap(PQexec(conn, ((mode == SHARED_LOCK ? "SELECT pg_try_advisory_lock_shared("
													 : "SELECT pg_try_advisory_lock(") +
										 std::to_string(PG_WORLD_LOCK_KEY) + ")")
										.c_str()));
	return resultOk(r.get()) && PQntuples(r.get()) == 1 &&
			strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
}

PGconn *connect(const std::string &conninfo)
{
	PGconn *conn = PQconnectdb(conninfo.c_str());
	if (conn == NULL || PQstatus(conn) != CONNECTION_OK) {
		std::string what = conn != NULL ? firstLine(PQerrorMessage(conn)) : "out of memory";
		PQfinish(conn);
		throw WorldStoreUnavailable(("Cannot connect to the database: " + what));
	}
	// Notices (a table that exists already) are not for the console.
	PQsetNoticeProcessor(conn, [](void *, const char *) {}, NULL);
	return conn;
}

// Runs one statement; a connection found broken is opened again once (and
// given back its world lock when it is the writing one) and the statement
// repeated. Throws WorldStoreError with the database's reason.
Result run(PGconn *conn, WorldLock holds_lock, const char *sql, const Params &params,
		int result_format)
{
	for (int attempt = 0;; attempt++) {
		Result r = wrap(params.exec(conn, sql, result_format));
		if (resultOk(r.get()))
			return r;
		std::string what = firstLine(PQerrorMessage(conn));
		if (attempt == 0 && PQstatus(conn) == CONNECTION_BAD) {
			PQreset(conn);
			if (PQstatus(conn) == CONNECTION_OK &&
					(holds_lock == NO_LOCK || takeWorldLock(conn, holds_lock)))
				continue;
		}
		throw WorldStoreError(("PostgreSQL: " + what));
	}
}

std::string blobOf(PGresult *r)
{
	return std::string(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0));
}

} // namespace

// Why the world's lock was refused: who holds it, in the refused one's
// words.
static std::string lockRefusal(PGconn *conn, const std::string &description, bool cluster)
{
	Result r = wrap(PQexec(conn, ("SELECT mode FROM pg_locks WHERE locktype = 'advisory' AND"
								  " database = (SELECT oid FROM pg_database WHERE datname ="
								  " current_database()) AND classid = 0 AND objsubid = 1 AND"
								  " granted AND objid = " +
										 std::to_string(PG_WORLD_LOCK_KEY))
										.c_str()));
	bool shared = false, exclusive = false;
	if (resultOk(r.get()))
		for (int i = 0; i < PQntuples(r.get()); i++) {
			std::string mode = PQgetvalue(r.get(), i, 0);
			shared = shared || mode == "ShareLock";
			exclusive = exclusive || mode == "ExclusiveLock";
		}
	if (cluster && exclusive)
		return "The world in the " + description +
				" is held by a server that runs without --cluster; stop it, or start this"
				" server without --cluster";
	if (!cluster && shared)
		return "The world in the " + description +
				" is used by a cluster of servers; start this server with --cluster to join it";
	return "The world in the " + description + " is held by another server";
}

PgStore::PgStore(const std::string &conninfo, bool cluster) :
	m_conninfo(conninfo), m_read(NULL), m_write(NULL), m_locked(false), m_cluster(cluster),
	m_reconnect_wait_ms(PG_RECONNECT_WAIT_MS)
{
	m_write = connect(conninfo);
	m_description = std::string("PostgreSQL database ") + PQdb(m_write) + " on " +
			PQhost(m_write) + ":" + PQport(m_write);
	WorldLock mode = cluster ? SHARED_LOCK : EXCLUSIVE_LOCK;
	bool locked = takeWorldLock(m_write, mode);
	for (int waited = 0; !locked && waited < PG_LOCK_WAIT_MS; waited += PG_LOCK_RETRY_MS) {
		usleep(PG_LOCK_RETRY_MS * 1000);
		locked = takeWorldLock(m_write, mode);
	}
	if (locked == false) {
		std::string why = lockRefusal(m_write, m_description, cluster);
		PQfinish(m_write);
		m_write = NULL;
		throw WorldStoreUnavailable(why);
	}
	m_locked = true;
	// Servers of a cluster may start at once: one creates the tables.
	Result r = wrap(PQexec(m_write, ("SELECT pg_advisory_xact_lock(" +
											std::to_string(PG_SCHEMA_LOCK_KEY) + ");" +
											WORLD_PG_SCHEMA)
											.c_str()));
	std::string what;
	if (!resultOk(r.get())) {
		what = firstLine(PQerrorMessage(m_write));
	} else {
		Result f = wrap(PQexec(m_write, "SELECT blocks FROM store_format WHERE id = 0"));
		int format = resultOk(f.get()) && PQntuples(f.get()) == 1 ? atoi(PQgetvalue(f.get(), 0, 0)) : 0;
		if (format == STORE_BLOCKS_PLAIN || format == STORE_BLOCKS_COMPRESSED)
			m_block_format = (StoreBlockFormat)format;
		else
			what = "its blocks are kept in format " + std::to_string(format) +
					", which this program does not read";
	}
	if (!what.empty()) {
		PQfinish(m_write);
		m_write = NULL;
		throw WorldStoreUnavailable(("Cannot prepare the " + m_description + ": " + what));
	}
	try {
		m_read = connect(conninfo);
	} catch (...) {
		PQfinish(m_write);
		m_write = NULL;
		throw;
	}
}

PgStore::~PgStore()
{
	PQfinish(m_read);
	PQfinish(m_write);
}

bool PgStore::holdsWorld()
{
	std::string bytes;
	return readMaster(bytes);
}

bool PgStore::readBlob(const char *sql, const std::vector<int> &keys, std::string &bytes)
{
	std::lock_guard<std::mutex> lock(m_read_mutex);
	Params params;
	for (int k : keys)
		params.text.push_back(std::to_string(k));
	Result r = run(m_read, NO_LOCK, sql, params, 1);
	if (PQntuples(r.get()) == 0)
		return false;
	bytes = blobOf(r.get());
	return true;
}

bool PgStore::readMaster(std::string &bytes)
{
	return readBlob("SELECT data FROM master WHERE id = 0", {}, bytes);
}

bool PgStore::readSectorMeta(v2s16 p, std::string &bytes)
{
	return readBlob("SELECT data FROM sectors WHERE x = $1 AND y = $2", {p.X, p.Y}, bytes);
}

bool PgStore::readBlock(v3s16 p, std::string &bytes)
{
	std::string stored;
	if (!readBlob("SELECT data FROM blocks WHERE x = $1 AND z = $2 AND y = $3", {p.X, p.Z, p.Y},
				stored))
		return false;
	bytes = loadedBlockRecord(m_block_format, stored);
	return true;
}

std::vector<s16> PgStore::listBlocks(v2s16 p)
{
	std::lock_guard<std::mutex> lock(m_read_mutex);
	Params params;
	params.text = {std::to_string(p.X), std::to_string(p.Y)};
	Result r = run(m_read, NO_LOCK, "SELECT y FROM blocks WHERE x = $1 AND z = $2", params, 0);
	std::vector<s16> ys;
	for (int i = 0; i < PQntuples(r.get()); i++)
		ys.push_back((s16)atoi(PQgetvalue(r.get(), i, 0)));
	return ys;
}

std::vector<WorldStore::SectorBlock> PgStore::readSectorBlocks(v2s16 p)
{
	// One round trip for the sector; Y comes as text, the records as bytes.
	std::lock_guard<std::mutex> lock(m_read_mutex);
	Params params;
	params.text = {std::to_string(p.X), std::to_string(p.Y)};
	Result r = run(m_read, NO_LOCK, "SELECT y::text, data FROM blocks WHERE x = $1 AND z = $2",
			params, 1);
	std::vector<SectorBlock> out;
	for (int i = 0; i < PQntuples(r.get()); i++)
		out.push_back(SectorBlock{(s16)atoi(std::string(PQgetvalue(r.get(), i, 0),
											  PQgetlength(r.get(), i, 0))
												.c_str()),
				true,
				loadedBlockRecord(m_block_format,
						std::string(PQgetvalue(r.get(), i, 1), PQgetlength(r.get(), i, 1)))});
	return out;
}

std::vector<v2s16> PgStore::listSectors()
{
	std::lock_guard<std::mutex> lock(m_read_mutex);
	Result r = run(m_read, NO_LOCK, "SELECT x, y FROM sectors", Params(), 0);
	std::vector<v2s16> out;
	for (int i = 0; i < PQntuples(r.get()); i++)
		out.push_back(v2s16((s16)atoi(PQgetvalue(r.get(), i, 0)),
				(s16)atoi(PQgetvalue(r.get(), i, 1))));
	return out;
}

bool PgStore::sectorStoredAnything(v2s16 p)
{
	std::lock_guard<std::mutex> lock(m_read_mutex);
	Params params;
	params.text = {std::to_string(p.X), std::to_string(p.Y)};
	Result r = run(m_read, NO_LOCK,
			"SELECT (SELECT count(*) FROM sectors WHERE x = $1 AND y = $2) +"
			" (SELECT count(*) FROM blocks WHERE x = $1 AND z = $2)",
			params, 0);
	return atoll(PQgetvalue(r.get(), 0, 0)) > 0;
}

bool PgStore::reconnectWriter(std::string &why)
{
	m_locked = false;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_reconnect_wait_ms);
	for (;;) {
		if (PQstatus(m_write) != CONNECTION_OK || PQpipelineStatus(m_write) != PQ_PIPELINE_OFF)
			PQreset(m_write);
		if (PQstatus(m_write) == CONNECTION_OK) {
			// A session of this server that the database has not yet
			// seen gone may hold the lock a moment longer.
			if (takeWorldLock(m_write, m_cluster ? SHARED_LOCK : EXCLUSIVE_LOCK)) {
				m_locked = true;
				return true;
			}
			why = "The world in the " + m_description + " is held by another server";
		} else {
			why = "PostgreSQL: " + firstLine(PQerrorMessage(m_write));
		}
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(PG_LOCK_RETRY_MS));
	}
}

void PgStore::writeUnit(const WorldSaveUnit &unit)
{
	// Every statement goes out at once (a pipeline) and the results are
	// read after the last one: one round trip for the save, and the rows
	// of many records in each statement.
	if (PQenterPipelineMode(m_write) != 1)
		throw WorldStoreError("PostgreSQL: " + firstLine(PQerrorMessage(m_write)));
	int sent = 0;
	std::string error;
	auto fail = [&](const std::string &what) {
		if (error.empty())
			error = "PostgreSQL: " + what;
	};
	auto send = [&](const std::string &sql, const std::vector<std::string> &text,
						const std::vector<const std::string *> &blobs, int per_row) {
		if (!error.empty())
			return;
		// Each row: per_row - 1 positions as text, then its record.
		size_t n = text.size() + blobs.size();
		std::vector<const char *> values(n);
		std::vector<int> lengths(n, 0), formats(n, 0);
		size_t t = 0, b = 0;
		for (size_t i = 0; i < n; i++) {
			if ((i + 1) % per_row == 0) {
				values[i] = blobs[b]->data();
				lengths[i] = blobs[b]->size();
				formats[i] = 1;
				b++;
			} else {
				values[i] = text[t++].c_str();
			}
		}
		if (PQsendQueryParams(m_write, sql.c_str(), n, NULL, values.data(), lengths.data(),
					formats.data(), 0) != 1)
			fail(firstLine(PQerrorMessage(m_write)));
		else
			sent++;
	};
	// Rows of records with their positions, PG_ROWS_PER_STATEMENT to a statement.
	auto upsert = [&](const char *head, const char *conflict, int positions, size_t count,
						  const std::function<void(size_t, std::vector<std::string> &,
								  std::vector<const std::string *> &)> &row) {
		for (size_t first = 0; first < count; first += PG_ROWS_PER_STATEMENT) {
			size_t rows = std::min(count - first, PG_ROWS_PER_STATEMENT);
			std::string sql = head;
			std::vector<std::string> text;
			std::vector<const std::string *> blobs;
			int param = 1;
			for (size_t r = 0; r < rows; r++) {
				sql += r == 0 ? " VALUES (" : ", (";
				for (int k = 0; k <= positions; k++)
					sql += (k == 0 ? "$" : ", $") + std::to_string(param++);
				sql += ")";
				row(first + r, text, blobs);
			}
			sql += conflict;
			send(sql, text, blobs, positions + 1);
		}
	};
	send("BEGIN", {}, {}, 1);
	upsert("INSERT INTO sectors (x, y, data)",
			" ON CONFLICT (x, y) DO UPDATE SET data = EXCLUDED.data", 2, unit.sectors.size(),
			[&](size_t i, std::vector<std::string> &text, std::vector<const std::string *> &blobs) {
				text.push_back(std::to_string(unit.sectors[i].first.X));
				text.push_back(std::to_string(unit.sectors[i].first.Y));
				blobs.push_back(&unit.sectors[i].second);
			});
	upsert("INSERT INTO blocks (x, y, z, data)",
			" ON CONFLICT (x, z, y) DO UPDATE SET data = EXCLUDED.data", 3, unit.blocks.size(),
			[&](size_t i, std::vector<std::string> &text, std::vector<const std::string *> &blobs) {
				text.push_back(std::to_string(unit.blocks[i].first.X));
				text.push_back(std::to_string(unit.blocks[i].first.Y));
				text.push_back(std::to_string(unit.blocks[i].first.Z));
				blobs.push_back(&unit.blocks[i].second);
			});
	send("INSERT INTO master (id, data) VALUES (0, $1)"
		 " ON CONFLICT (id) DO UPDATE SET data = EXCLUDED.data",
			{}, {&unit.master}, 1);
	send("COMMIT", {}, {}, 1);
	// The database answers (and skips what follows a failure, COMMIT
	// among them) up to this point; it is sent after a failed send too,
	// so that what went out is answered.
	if (PQstatus(m_write) == CONNECTION_OK && PQpipelineSync(m_write) != 1)
		fail(firstLine(PQerrorMessage(m_write)));
	// Each statement's result, then the end of its results; the first
	// failure is the save's.
	for (int i = 0; i < sent && PQstatus(m_write) == CONNECTION_OK; i++) {
		Result r = wrap(PQgetResult(m_write));
		if (!r) {
			fail(firstLine(PQerrorMessage(m_write)));
			break;
		}
		ExecStatusType st = PQresultStatus(r.get());
		if (st != PGRES_COMMAND_OK && st != PGRES_PIPELINE_ABORTED)
			fail(firstLine(PQresultErrorMessage(r.get())));
		while (Result(PQgetResult(m_write), PQclear))
			;
	}
	while (PQstatus(m_write) == CONNECTION_OK && PQpipelineStatus(m_write) != PQ_PIPELINE_OFF) {
		Result r = wrap(PQgetResult(m_write));
		if (r && PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC)
			continue;
		if (PQexitPipelineMode(m_write) != 1) {
			fail(firstLine(PQerrorMessage(m_write)));
			break;
		}
	}
	if (PQstatus(m_write) != CONNECTION_OK)
		fail(firstLine(PQerrorMessage(m_write)));
	if (!error.empty())
		throw WorldStoreError(error);
}

bool PgStore::readMetadata(std::string &bytes)
{
	return readBlob("SELECT data FROM meta WHERE id = 0", {}, bytes);
}

void PgStore::writeMetadata(const std::string &bytes)
{
	std::lock_guard<std::mutex> write_lock(m_write_mutex);
	std::string why;
	if ((m_locked == false || PQstatus(m_write) != CONNECTION_OK) && !reconnectWriter(why))
		throw WorldStoreError(why);
	Params params;
	params.blob = &bytes;
	try {
		run(m_write, m_cluster ? SHARED_LOCK : EXCLUSIVE_LOCK,
				"INSERT INTO meta (id, data) VALUES (0, $1)"
				" ON CONFLICT (id) DO UPDATE SET data = EXCLUDED.data",
				params, 0);
	} catch (WorldStoreError &) {
		// Whether the session still holds the world is unknown: the next
		// write takes the lock again first.
		m_locked = false;
		throw;
	}
}

void PgStore::save(const WorldSaveUnit &given, std::string &report)
{
	// Compressed before the writing connection is taken.
	WorldSaveUnit compressed;
	if (m_block_format == STORE_BLOCKS_COMPRESSED) {
		compressed.master = given.master;
		compressed.sectors = given.sectors;
		compressed.blocks.reserve(given.blocks.size());
		for (const auto &b : given.blocks)
			compressed.blocks.emplace_back(b.first, storedBlockRecord(m_block_format, b.second));
	}
	const WorldSaveUnit &unit = m_block_format == STORE_BLOCKS_COMPRESSED ? compressed : given;
	std::lock_guard<std::mutex> write_lock(m_write_mutex);
	std::string error;
	for (int attempt = 0;; attempt++) {
		// A connection broken (a database restarted) between saves or
		// during the last one is opened again and the lock taken again.
		if (m_locked == false || PQstatus(m_write) != CONNECTION_OK) {
			if (reconnectWriter(error) == false)
				break;
		}
		try {
			writeUnit(unit);
			if (attempt > 0)
				report += "ServerMap: The connection to the " + m_description +
						" broke during the save; it was written again, whole, on a new one.\n";
			return;
		} catch (WorldStoreError &e) {
			error = e.what();
		}
		// A session whose pipeline cannot be ended (the database went
		// away between two of its results) is in no known state: it
		// counts as broken, not as a refusal.
		if (PQstatus(m_write) == CONNECTION_OK && PQpipelineStatus(m_write) == PQ_PIPELINE_OFF) {
			// Not the connection: the database refused the save.
			Result(PQexec(m_write, "ROLLBACK"), PQclear);
			break;
		}
		m_locked = false;
		// Whatever the database had of this save was rolled back with the
		// broken session: the whole save is written again once.
		if (attempt > 0)
			break;
	}
	report += std::string("ServerMap: Failed to write the ") + m_description + ": " + error + "\n";
	throw WorldStoreError(error);
}

u64 PgStore::diskBytes()
{
	std::lock_guard<std::mutex> lock(m_read_mutex);
	Result r = run(m_read, NO_LOCK,
			"SELECT (COALESCE(pg_total_relation_size(to_regclass('master')), 0)"
			" + COALESCE(pg_total_relation_size(to_regclass('sectors')), 0)"
			" + COALESCE(pg_total_relation_size(to_regclass('blocks')), 0)"
			" + COALESCE(pg_total_relation_size(to_regclass('meta')), 0))::text",
			Params(), 0);
	if (PQntuples(r.get()) != 1)
		throw WorldStoreError("PostgreSQL: no size of the world's tables");
	return strtoull(PQgetvalue(r.get(), 0, 0), NULL, 10);
}
