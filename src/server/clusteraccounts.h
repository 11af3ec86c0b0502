#ifndef CLUSTERACCOUNTS_HEADER
#define CLUSTERACCOUNTS_HEADER

// The accounts, operators, bans and the login key of a cluster: the
// entries of the world metadata under those prefixes (accounts.h), kept in
// PostgreSQL one row per entry,
//   cluster_accounts(key bytea primary key, value bytea not null)
// so that every server writes only the entries it changes, whatever the
// others change at the same time (the world's metadata record is written
// whole by each server, so the last writer of it would win). A row with
// the empty key says the table was filled from the first member's world
// metadata; from then on the table is what counts, and each server's
// metadata holds a copy of it.
//
// The statements run on the cluster's database thread (Cluster::
// runOnDatabase) and throw WorldStoreError when the database fails.

#include "worldmeta.h"
#include <map>
#include <string>
#include <vector>

struct pg_conn;

typedef std::map<std::string, std::string> AccountEntries;

// Whether a metadata key is one of the cluster's (account., op., ban.,
// ban_address., server_key).
bool isClusterAccountKey(const std::string &key);
// The cluster's entries of meta.
AccountEntries clusterAccountEntries(const WorldMetadata &meta);

struct AccountChange
{
	std::string key;
	bool erase = false;
	std::string value;
	// Written only when no server has the key yet: a first join registers
	// a name, and of two first joins at once on two servers the first
	// write keeps it.
	bool only_new = false;
};

// Creates the table (under an advisory lock, so that members joining at
// once do not race), fills it from ours the first time, and returns every
// entry.
AccountEntries loadClusterAccounts(pg_conn *conn, const AccountEntries &ours);
// The changes in one transaction.
void writeClusterAccounts(pg_conn *conn, const std::vector<AccountChange> &changes);
// The values of keys now; a key without a row is missing from the result.
AccountEntries readClusterAccounts(pg_conn *conn, const std::vector<std::string> &keys);

#endif
