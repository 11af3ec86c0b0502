/*
 * Picks the account entries out of a world's metadata and keeps them as rows of one PostgreSQL
 * table. Apart from the rollback, statements go through exec, which turns a failure into
 * WorldStoreError. Loading and writing run inside transaction, so a failure leaves no partial
 * change behind. loadClusterAccounts must have succeeded on the database once before the other two
 * calls, since it makes the table. The row with the empty key is a mark, not an entry: loading
 * sets and hides it, writing and reading pass over it.
 */
#include "clusteraccounts.h"
#include "worldstore.h"
#include <libpq-fe.h>
#include <cstring>
#include <memory>

namespace
{

const char *const ACCOUNT_KEY_PREFIXES[] = {"account.", "op.", "ban.", "ban_address."};
const char *const SERVER_KEY_KEY = "server_key";
// Taken while the table is made and first filled ("Gacc").
const long long ACCOUNTS_TABLE_LOCK_KEY = 0x47616363;

typedef std::unique_ptr<PGresult, void (*)(PGresult *)> Result;

std::string firstLine(const char *msg)
{
	std::string s = msg != NULL ? msg : "";
	size_t nl = s.find('\n');
	return nl == std::string::npos ? s : s.substr(0, nl);
}

// Binary parameters, binary results; throws with the database's reason.
Result exec(PGconn *conn, const char *sql, const std::vector<const std::string *> &params = {})
{
	// These arrays only point into the caller's strings. An empty string still gives a non-null
	// pointer, so it is sent as an empty value and not as SQL NULL.
	std::vector<const char *> values;
	std::vector<int> lengths, formats;
	for (const std::string *p : params) {
		values.push_back(p->data());
		lengths.push_back(p->size());
		formats.push_back(1);
	}
	Result r(PQexecParams(conn, sql, params.size(), NULL, values.data(), lengths.data(),
					 formats.data(), 1),
			PQclear);
	ExecStatusType st = PQresultStatus(r.get());
	if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
		throw WorldStoreError("The cluster's accounts: " + firstLine(PQerrorMessage(conn)));
	return r;
}

void rollback(PGconn *conn)
{
	// Goes to libpq directly and drops the result: through exec, a failing rollback would throw
	// over the error being handled.
	PQclear(PQexec(conn, "ROLLBACK"));
}

std::string cell(PGresult *r, int row, int column)
{
	// The explicit length keeps zero bytes inside a binary value, where a plain C string would end
	// early.
	return std::string(PQgetvalue(r, row, column), PQgetlength(r, row, column));
}

// Runs fn in one transaction; rolls back what fails and throws again.
template <class Fn> void transaction(PGconn *conn, Fn fn)
{
	exec(conn, "BEGIN");
	try {
		fn();
		exec(conn, "COMMIT");
	} catch (...) {
		rollback(conn);
		throw;
	}
}

} // namespace

bool isClusterAccountKey(const std::string &key)
{
	if (key == SERVER_KEY_KEY)
		return true;
	// The dot is part of each prefix, so "operator" does not match "op.", and "ban_address.x" does
	// not match "ban." but needs its own prefix.
	for (const char *p : ACCOUNT_KEY_PREFIXES)
		if (key.compare(0, strlen(p), p) == 0)
			return true;
	return false;
}

AccountEntries clusterAccountEntries(const WorldMetadata &meta)
{
	AccountEntries out;
	for (const std::string &k : meta.keysWithPrefix(""))
		if (isClusterAccountKey(k))
			out[k] = meta.get(k);
	return out;
}

AccountEntries loadClusterAccounts(PGconn *conn, const AccountEntries &ours)
{
	AccountEntries all;
	transaction(conn, [&]() {
		exec(conn, ("SELECT pg_advisory_xact_lock(" + std::to_string(ACCOUNTS_TABLE_LOCK_KEY) + ")")
						   .c_str());
		exec(conn, "CREATE TABLE IF NOT EXISTS cluster_accounts (key BYTEA PRIMARY KEY,"
				   " value BYTEA NOT NULL)");
		Result filled = exec(conn, "SELECT 1 FROM cluster_accounts WHERE key = ''::bytea");
		if (PQntuples(filled.get()) == 0) {
			for (const std::pair<const std::string, std::string> &e : ours)
				exec(conn, "INSERT INTO cluster_accounts (key, value) VALUES ($1, $2)"
						   " ON CONFLICT (key) DO NOTHING",
						{&e.first, &e.second});
			// Set in the same transaction as the entries: if the filling fails halfway, the mark
			// is gone with them and the next member fills again.
			exec(conn, "INSERT INTO cluster_accounts (key, value) VALUES (''::bytea, ''::bytea)");
		}
		Result rows = exec(conn, "SELECT key, value FROM cluster_accounts WHERE key <> ''::bytea");
		for (int i = 0; i < PQntuples(rows.get()); i++)
			all[cell(rows.get(), i, 0)] = cell(rows.get(), i, 1);
	});
	return all;
}

void writeClusterAccounts(PGconn *conn, const std::vector<AccountChange> &changes)
{
	transaction(conn, [&]() {
		// List order counts when a key comes twice: an erase followed by an only_new change stores
		// the new value, the reverse leaves no row.
		for (const AccountChange &c : changes) {
			if (c.key.empty())
				continue; // the filled mark is no entry
			if (c.erase)
				exec(conn, "DELETE FROM cluster_accounts WHERE key = $1", {&c.key});
			else if (c.only_new)
				exec(conn, "INSERT INTO cluster_accounts (key, value) VALUES ($1, $2)"
						   " ON CONFLICT (key) DO NOTHING",
						{&c.key, &c.value});
			else
				exec(conn, "INSERT INTO cluster_accounts (key, value) VALUES ($1, $2)"
						   " ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
						{&c.key, &c.value});
		}
	});
}

AccountEntries readClusterAccounts(PGconn *conn, const std::vector<std::string> &keys)
{
	AccountEntries out;
	// One statement per key with no transaction around them, so the values may come from different
	// moments.
	for (const std::string &k : keys) {
		if (k.empty())
			continue;
		Result r = exec(conn, "SELECT value FROM cluster_accounts WHERE key = $1", {&k});
		if (PQntuples(r.get()) > 0)
			out[k] = cell(r.get(), 0, 0);
	}
	return out;
}
