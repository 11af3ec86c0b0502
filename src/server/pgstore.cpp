#include "pgstore.h"
#include <cstdlib>
#include <cstring>
#include <libpq-fe.h>
#include <memory>
#include <unistd.h>

// The advisory lock key that marks a world as held by a server ("Grav").
static const long long PG_WORLD_LOCK_KEY = 0x47726176;
// A server killed a moment ago may still hold the lock until the database
// notices its session is gone: asked again this long, this often.
static const int PG_LOCK_WAIT_MS = 5000;
static const int PG_LOCK_RETRY_MS = 100;

static const char *WORLD_PG_SCHEMA =
		"CREATE TABLE IF NOT EXISTS master (id INTEGER PRIMARY KEY CHECK (id = 0),"
		" data BYTEA NOT NULL);"
		"CREATE TABLE IF NOT EXISTS sectors (x INTEGER NOT NULL, y INTEGER NOT NULL,"
		" data BYTEA NOT NULL, PRIMARY KEY (x, y));"
		"CREATE TABLE IF NOT EXISTS blocks (x INTEGER NOT NULL, y INTEGER NOT NULL,"
		" z INTEGER NOT NULL, data BYTEA NOT NULL, PRIMARY KEY (x, z, y));";

namespace
{

typedef std::unique_ptr<PGresult, void (*)(PGresult *)> Result;

Result wrap(PGresult *r)
{
	return Result(r, PQclear);
}

std::string firstLine(const char *msg)
{
	std::string s = msg != NULL ? msg : "";
	size_t nl = s.find('\n');
	return nl == std::string::npos ? s : s.substr(0, nl);
}

bool resultOk(PGresult *r)
{
	ExecStatusType st = PQresultStatus(r);
	return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// Parameters as text (positions) and at most one binary (a record).
struct Params
{
	std::vector<std::string> text;
	const std::string *blob = NULL;

	PGresult *exec(PGconn *conn, const char *sql, int result_format) const
	{
		int n = text.size() + (blob != NULL ? 1 : 0);
		std::vector<const char *> values(n);
		std::vector<int> lengths(n, 0), formats(n, 0);
		for (size_t i = 0; i < text.size(); i++)
			values[i] = text[i].c_str();
		if (blob != NULL) {
			values[n - 1] = blob->data();
			lengths[n - 1] = blob->size();
			formats[n - 1] = 1;
		}
		return PQexecParams(conn, sql, n, NULL, values.data(), lengths.data(), formats.data(),
				result_format);
	}
};

// Takes the world's lock on conn; false when another session holds it.
bool takeWorldLock(PGconn *conn)
{
	Result r = wrap(PQexec(conn, ("SELECT pg_try_advisory_lock(" +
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
Result run(PGconn *conn, bool holds_lock, const char *sql, const Params &params,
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
					(holds_lock == false || takeWorldLock(conn)))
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

PgStore::PgStore(const std::string &conninfo) :
	m_conninfo(conninfo), m_read(NULL), m_write(NULL)
{
	m_write = connect(conninfo);
	m_description = std::string("PostgreSQL database ") + PQdb(m_write) + " on " +
			PQhost(m_write) + ":" + PQport(m_write);
	bool locked = takeWorldLock(m_write);
	for (int waited = 0; !locked && waited < PG_LOCK_WAIT_MS; waited += PG_LOCK_RETRY_MS) {
		usleep(PG_LOCK_RETRY_MS * 1000);
		locked = takeWorldLock(m_write);
	}
	if (locked == false) {
		PQfinish(m_write);
		m_write = NULL;
		throw WorldStoreUnavailable(("The world in the " + m_description +
				" is held by another server"));
	}
	Result r = wrap(PQexec(m_write, WORLD_PG_SCHEMA));
	if (!resultOk(r.get())) {
		std::string what = firstLine(PQerrorMessage(m_write));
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
	Result r = run(m_read, false, sql, params, 1);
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
	return readBlob("SELECT data FROM blocks WHERE x = $1 AND z = $2 AND y = $3",
			{p.X, p.Z, p.Y}, bytes);
}

std::vector<s16> PgStore::listBlocks(v2s16 p)
{
	std::lock_guard<std::mutex> lock(m_read_mutex);
	Params params;
	params.text = {std::to_string(p.X), std::to_string(p.Y)};
	Result r = run(m_read, false, "SELECT y FROM blocks WHERE x = $1 AND z = $2", params, 0);
	std::vector<s16> ys;
	for (int i = 0; i < PQntuples(r.get()); i++)
		ys.push_back((s16)atoi(PQgetvalue(r.get(), i, 0)));
	return ys;
}

std::vector<v2s16> PgStore::listSectors()
{
	std::lock_guard<std::mutex> lock(m_read_mutex);
	Result r = run(m_read, false, "SELECT x, y FROM sectors", Params(), 0);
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
	Result r = run(m_read, false,
			"SELECT (SELECT count(*) FROM sectors WHERE x = $1 AND y = $2) +"
			" (SELECT count(*) FROM blocks WHERE x = $1 AND z = $2)",
			params, 0);
	return atoll(PQgetvalue(r.get(), 0, 0)) > 0;
}

void PgStore::save(const WorldSaveUnit &unit, std::string &report)
{
	// One statement of the transaction; a failure fails the save.
	auto put = [&](const char *sql, std::vector<int> keys, const std::string &record) {
		Params params;
		for (int k : keys)
			params.text.push_back(std::to_string(k));
		params.blob = &record;
		Result r = wrap(params.exec(m_write, sql, 0));
		if (!resultOk(r.get()))
			throw WorldStoreError("PostgreSQL: " + firstLine(PQerrorMessage(m_write)));
	};
	try {
		// A broken connection is opened again by the first statement only:
		// within the transaction a break fails the whole save.
		run(m_write, true, "BEGIN", Params(), 0);
		for (const auto &s : unit.sectors)
			put("INSERT INTO sectors (x, y, data) VALUES ($1, $2, $3)"
				" ON CONFLICT (x, y) DO UPDATE SET data = EXCLUDED.data",
					{s.first.X, s.first.Y}, s.second);
		for (const auto &b : unit.blocks)
			put("INSERT INTO blocks (x, y, z, data) VALUES ($1, $2, $3, $4)"
				" ON CONFLICT (x, z, y) DO UPDATE SET data = EXCLUDED.data",
					{b.first.X, b.first.Y, b.first.Z}, b.second);
		put("INSERT INTO master (id, data) VALUES (0, $1)"
			" ON CONFLICT (id) DO UPDATE SET data = EXCLUDED.data",
				{}, unit.master);
		Result c = wrap(PQexec(m_write, "COMMIT"));
		if (!resultOk(c.get()))
			throw WorldStoreError("PostgreSQL: " + firstLine(PQerrorMessage(m_write)));
	} catch (WorldStoreError &e) {
		if (PQstatus(m_write) == CONNECTION_OK)
			Result(PQexec(m_write, "ROLLBACK"), PQclear);
		report += std::string("ServerMap: Failed to write the ") + m_description + ": " +
				e.what() + "\n";
		throw;
	}
}
