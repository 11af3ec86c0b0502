#include "clusterblocks.h"
#include "cluster.h"
#include "pgstore.h"
#include "worldmeta.h"
#include <cstdlib>
#include <cstring>
#include <libpq-fe.h>
#include <memory>

// The advisory key of the transaction that chooses the seed ("GrSd"),
// apart from the world's own lock; tables are made under the stores'
// PG_SCHEMA_LOCK_KEY like every other cluster table.
static const long long CLUSTER_SEED_KEY = 0x47725364;
// Rows of one statement of writeSeqs.
static const size_t SEQ_ROWS_PER_STATEMENT = 256;

// Made in one transaction under PG_SCHEMA_LOCK_KEY: two servers (or the
// edit log's part) creating a table at once may otherwise both try.
static const char *CLUSTER_BLOCKS_SCHEMA =
		"CREATE TABLE IF NOT EXISTS cluster_block_seq (x INTEGER NOT NULL, y INTEGER NOT NULL,"
		" z INTEGER NOT NULL, seq BIGINT NOT NULL, PRIMARY KEY (x, y, z));"
		"CREATE TABLE IF NOT EXISTS cluster_edits (seq BIGSERIAL PRIMARY KEY,"
		" bx INTEGER NOT NULL, \"by\" INTEGER NOT NULL, bz INTEGER NOT NULL,"
		" x INTEGER NOT NULL, y INTEGER NOT NULL, z INTEGER NOT NULL, node BYTEA NOT NULL,"
		" owner TEXT NOT NULL, at TIMESTAMPTZ NOT NULL DEFAULT now());"
		"CREATE INDEX IF NOT EXISTS cluster_edits_sector ON cluster_edits (bx, bz, seq);";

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

PGconn *connect(const std::string &conninfo)
{
	// With the cluster's time-outs: a database cut off ends a statement
	// within seconds instead of holding a pool thread or the save.
	std::string why;
	PGconn *conn = Cluster::openConnection(conninfo, why);
	if (conn == NULL)
		throw WorldStoreUnavailable("Cannot connect to the database: " + why);
	return conn;
}

// Every result of the statements sent at once; the first failure throws
// (the rest are read first, so the connection is ready again).
std::vector<Result> resultsOf(PGconn *conn)
{
	std::vector<Result> out;
	std::string error;
	for (;;) {
		Result r = wrap(PQgetResult(conn));
		if (!r)
			break;
		if (!resultOk(r.get()) && error.empty())
			error = firstLine(PQresultErrorMessage(r.get()));
		out.push_back(std::move(r));
	}
	if (error.empty() && PQstatus(conn) != CONNECTION_OK)
		error = firstLine(PQerrorMessage(conn));
	if (!error.empty())
		throw WorldStoreError("PostgreSQL: " + error);
	return out;
}

// The node of a log row's record: empty is air (removed).
MapNode nodeOfRecord(const std::string &record)
{
	MapNode n;
	if (record.size() == MapNode::serializedLength(1))
		n.deSerialize((const u8 *)record.data(), 1);
	else if (record.size() == MapNode::serializedLength(0))
		n.deSerialize((const u8 *)record.data(), 0);
	return n;
}

std::string byteaOf(PGresult *r, int row, int col)
{
	size_t len = 0;
	unsigned char *bytes = PQunescapeBytea((const unsigned char *)PQgetvalue(r, row, col), &len);
	if (bytes == NULL)
		return std::string();
	std::string out((const char *)bytes, len);
	PQfreemem(bytes);
	return out;
}

} // namespace

ClusterBlockStore::ClusterBlockStore(const std::string &conninfo) : m_conninfo(conninfo)
{
	PGconn *conn = connect(conninfo);
	Result r = wrap(PQexec(conn, ("BEGIN; SELECT pg_advisory_xact_lock(" +
										 std::to_string(PG_SCHEMA_LOCK_KEY) + ");" +
										 CLUSTER_BLOCKS_SCHEMA + "COMMIT;")
										.c_str()));
	if (!resultOk(r.get())) {
		std::string what = firstLine(PQerrorMessage(conn));
		PQfinish(conn);
		throw WorldStoreUnavailable("Cannot prepare the cluster's tables: " + what);
	}
	give(conn);
}

ClusterBlockStore::~ClusterBlockStore()
{
	for (PGconn *c : m_idle)
		PQfinish(c);
}

PGconn *ClusterBlockStore::take()
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!m_idle.empty()) {
			PGconn *c = m_idle.back();
			m_idle.pop_back();
			return c;
		}
	}
	return connect(m_conninfo);
}

void ClusterBlockStore::give(PGconn *conn)
{
	// A broken one goes; the next call opens another. A failed statement
	// leaves its transaction aborted: that one goes too.
	bool broken = PQstatus(conn) != CONNECTION_OK;
	if (broken || PQtransactionStatus(conn) != PQTRANS_IDLE) {
		PQfinish(conn);
		if (broken)
			dropIdle();
		return;
	}
	std::lock_guard<std::mutex> lock(m_mutex);
	m_idle.push_back(conn);
}

void ClusterBlockStore::dropIdle()
{
	// The idle ones are as old as the one found broken (a restart of the
	// database, a cut link ended them all): each would fail its next call.
	std::vector<PGconn *> idle;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		idle.swap(m_idle);
	}
	for (PGconn *c : idle)
		PQfinish(c);
}

void ClusterBlockStore::runAgainOnNewConnection(const std::function<void(pg_conn *)> &statements)
{
	PGconn *conn = take();
	try {
		statements(conn);
	} catch (WorldStoreError &) {
		bool broken = PQstatus(conn) != CONNECTION_OK;
		give(conn);
		if (!broken)
			throw;
		// It had been ended while idle: once more on a new one, which
		// fails only if the database is away now.
		conn = take();
		try {
			statements(conn);
		} catch (...) {
			give(conn);
			throw;
		}
	} catch (...) {
		give(conn);
		throw;
	}
	give(conn);
}

void ClusterBlockStore::readReplay(v2s16 p, SectorReplay &out)
{
	std::string x = std::to_string(p.X), z = std::to_string(p.Y);
	// One snapshot: the seqs and the log as they were together, so that
	// no edit an owner logged and then folded into a stored seq falls
	// between the two reads. One round trip.
	std::string sql = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY;"
					  "SELECT y, seq FROM cluster_block_seq WHERE x = " + x + " AND z = " + z + ";"
					  "SELECT seq, x, y, z, node FROM cluster_edits WHERE bx = " + x +
			" AND bz = " + z + " ORDER BY seq;"
							   "COMMIT;";
	std::vector<Result> results;
	// Read only: may be sent twice.
	runAgainOnNewConnection([&](PGconn *conn) {
		if (PQsendQuery(conn, sql.c_str()) != 1)
			throw WorldStoreError("PostgreSQL: " + firstLine(PQerrorMessage(conn)));
		results = resultsOf(conn);
	});
	if (results.size() != 4)
		throw WorldStoreError("PostgreSQL: the log of a sector came back incomplete");
	PGresult *seqs = results[1].get(), *edits = results[2].get();
	out = SectorReplay();
	for (int i = 0; i < PQntuples(seqs); i++)
		out.seqs[(s16)atoi(PQgetvalue(seqs, i, 0))] = strtoull(PQgetvalue(seqs, i, 1), NULL, 10);
	for (int i = 0; i < PQntuples(edits); i++) {
		LoggedEdit e;
		e.seq = strtoull(PQgetvalue(edits, i, 0), NULL, 10);
		e.p = v3s16((s16)atoi(PQgetvalue(edits, i, 1)), (s16)atoi(PQgetvalue(edits, i, 2)),
				(s16)atoi(PQgetvalue(edits, i, 3)));
		e.n = nodeOfRecord(byteaOf(edits, i, 4));
		auto stored = out.seqs.find(Map::getNodeBlockPos(e.p).Y);
		// What the stored block holds already is not given again.
		if (stored != out.seqs.end() && e.seq <= stored->second)
			continue;
		out.edits.push_back(e);
	}
}

void ClusterBlockStore::writeSeqs(const std::vector<std::pair<v3s16, u64>> &seqs)
{
	std::vector<std::pair<v3s16, u64>> known;
	for (const auto &s : seqs)
		if (s.second > 0)
			known.push_back(s);
	if (known.empty())
		return;
	std::string sql = "BEGIN;";
	for (size_t first = 0; first < known.size(); first += SEQ_ROWS_PER_STATEMENT) {
		sql += "INSERT INTO cluster_block_seq (x, y, z, seq) VALUES ";
		size_t end = std::min(known.size(), first + SEQ_ROWS_PER_STATEMENT);
		for (size_t i = first; i < end; i++) {
			const v3s16 &b = known[i].first;
			sql += (i == first ? "(" : ", (") + std::to_string(b.X) + ", " + std::to_string(b.Y) +
					", " + std::to_string(b.Z) + ", " + std::to_string(known[i].second) + ")";
		}
		sql += " ON CONFLICT (x, y, z) DO UPDATE SET seq ="
			   " GREATEST(cluster_block_seq.seq, EXCLUDED.seq);";
		// The log's rows these blocks now hold go with the same commit:
		// a reader sees the stored seq and the shorter log together.
		sql += "DELETE FROM cluster_edits e USING cluster_block_seq s WHERE (s.x, s.y, s.z) IN (";
		for (size_t i = first; i < end; i++) {
			const v3s16 &b = known[i].first;
			sql += (i == first ? "(" : ", (") + std::to_string(b.X) + ", " + std::to_string(b.Y) +
					", " + std::to_string(b.Z) + ")";
		}
		sql += ") AND e.bx = s.x AND e.\"by\" = s.y AND e.bz = s.z AND e.seq <= s.seq;";
	}
	sql += "COMMIT;";
	// Seqs only rise (GREATEST): may be sent twice.
	runAgainOnNewConnection([&](PGconn *conn) {
		if (PQsendQuery(conn, sql.c_str()) != 1)
			throw WorldStoreError("PostgreSQL: " + firstLine(PQerrorMessage(conn)));
		resultsOf(conn);
	});
}

u64 ClusterBlockStore::logEdit(v3s16 p, const MapNode *n, const std::string &owner)
{
	std::string record;
	if (n != NULL) {
		record.resize(MapNode::serializedLength(1));
		n->serialize((u8 *)&record[0], 1);
	}
	v3s16 b = Map::getNodeBlockPos(p);
	std::vector<std::string> text = {std::to_string(b.X), std::to_string(b.Y),
			std::to_string(b.Z), std::to_string(p.X), std::to_string(p.Y), std::to_string(p.Z),
			owner};
	const char *values[8];
	int lengths[8] = {0}, formats[8] = {0};
	for (size_t i = 0; i < text.size(); i++)
		values[i] = text[i].c_str();
	values[7] = record.data();
	lengths[7] = record.size();
	formats[7] = 1;
	PGconn *conn = take();
	Result r = wrap(PQexecParams(conn,
			"INSERT INTO cluster_edits (bx, \"by\", bz, x, y, z, owner, node)"
			" VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING seq",
			8, NULL, values, lengths, formats, 0));
	std::string error = resultOk(r.get()) ? "" : firstLine(PQerrorMessage(conn));
	give(conn);
	if (!error.empty())
		throw WorldStoreError("PostgreSQL: " + error);
	return strtoull(PQgetvalue(r.get(), 0, 0), NULL, 10);
}

bool ClusterBlockStore::agreeTerrainSeed(const std::string &conninfo, uint64_t candidate,
		uint64_t &seed)
{
	PGconn *conn = connect(conninfo);
	std::unique_ptr<PGconn, void (*)(PGconn *)> owner(conn, PQfinish);
	auto fail = [&]() {
		throw WorldStoreUnavailable("Cannot agree the terrain's seed with the cluster: " +
				firstLine(PQerrorMessage(conn)));
	};
	// Servers that start at once on a new database take turns here, so
	// the first one's seed is every one's.
	Result begin = wrap(PQexec(conn, ("BEGIN; SELECT pg_advisory_xact_lock(" +
												std::to_string(CLUSTER_SEED_KEY) + ")")
												.c_str()));
	if (!resultOk(begin.get()))
		fail();
	Result r = wrap(PQexecParams(conn, "SELECT data FROM meta WHERE id = 0 FOR UPDATE", 0, NULL,
			NULL, NULL, NULL, 1));
	if (!resultOk(r.get()))
		fail();
	WorldMetadata meta;
	if (PQntuples(r.get()) == 1) {
		std::string bytes(PQgetvalue(r.get(), 0, 0), PQgetlength(r.get(), 0, 0));
		if (!WorldMetadata::deserialize(bytes, meta))
			return false; // the session's end rolls back
	}
	std::string stored = meta.get(TERRAIN_SEED_KEY);
	if (!stored.empty()) {
		char *end = NULL;
		unsigned long long v = strtoull(stored.c_str(), &end, 10);
		if (end != NULL && *end == 0 && stored[0] != '-') {
			seed = v;
			return true;
		}
	}
	meta.set(TERRAIN_SEED_KEY, std::to_string(candidate));
	std::string bytes = meta.serialize();
	const char *values[1] = {bytes.data()};
	int lengths[1] = {(int)bytes.size()}, formats[1] = {1};
	Result w = wrap(PQexecParams(conn,
			"INSERT INTO meta (id, data) VALUES (0, $1)"
			" ON CONFLICT (id) DO UPDATE SET data = EXCLUDED.data",
			1, NULL, values, lengths, formats, 0));
	if (!resultOk(w.get()))
		fail();
	Result c = wrap(PQexec(conn, "COMMIT"));
	if (!resultOk(c.get()))
		fail();
	seed = candidate;
	return true;
}
