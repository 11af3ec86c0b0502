/*
 * Turns a store name into its kind and a kind into an open store that the caller owns; an
 * unrecognised name leaves kind as it was.
 */
#include "worldstore.h"
#include "pgstore.h"
#include "sqlitestore.h"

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
		const std::string &conninfo)
{
	switch (kind) {
	case WORLD_STORE_SQLITE:
		return std::unique_ptr<WorldStore>(new SqliteStore(mapdir));
	case WORLD_STORE_POSTGRESQL:
		return std::unique_ptr<WorldStore>(new PgStore(conninfo));
	// WORLD_STORE_DIR lands here, as does a value outside the enum.
	default:
		return createDirStore(mapdir);
	}
}
