// One behaviour suite for every world store: the directory format, SQLite
// and a real PostgreSQL server (scripts/pgserver), each row of the table
// running the same cases.

#include "mapblock.h"
#include "mapsector.h"
#include "pgstore.h"
#include "server/pgdatabasetest.h"
#include "servermap.h"
#include "sqlitestore.h"
#include "tempdir.h"
#include "worldstore.h"
#include "compress.h"
#include <sqlite3.h>
#include <sys/stat.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

// The byte of air nodes in a block record.
const u8 AIR_FILL = MATERIAL_AIR;

bool readFile(const std::string &path, std::string &bytes)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		return false;
	bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
	return true;
}

const char *kindName(WorldStoreKind k)
{
	return k == WORLD_STORE_DIR ? "dir" : k == WORLD_STORE_SQLITE ? "sqlite" : "postgresql";
}

class WorldStoreTest : public ::testing::TestWithParam<WorldStoreKind>
{
protected:
	void SetUp() override
	{
		m_tmp = makeTempDir("gm_worldstore_test");
		m_mapdir = m_tmp + "/map";
		m_old_dout = dout_server_ptr;
		dout_server_ptr = &m_dout;
		if (GetParam() == WORLD_STORE_POSTGRESQL) {
			PgTestServer &pg = PgTestServer::get();
			if (!pg.running())
				GTEST_SKIP() << "no PostgreSQL server: " << pg.error();
			m_conninfo = pg.newDatabase();
			ASSERT_FALSE(m_conninfo.empty());
		}
	}
	void TearDown() override
	{
		m_map.reset();
		dout_server_ptr = m_old_dout;
		removeTree(m_tmp);
	}
	std::unique_ptr<WorldStore> open() { return openWorldStore(GetParam(), m_mapdir, m_conninfo); }
	// The map on a newly opened store; what it printed is dropped.
	void openMap()
	{
		m_map.reset();
		testing::internal::CaptureStdout();
		m_map.reset(new ServerMap(open(), m_mapdir));
		m_out = testing::internal::GetCapturedStdout();
	}
	void closeMap()
	{
		testing::internal::CaptureStdout();
		m_map.reset();
		testing::internal::GetCapturedStdout();
	}

	std::string m_tmp, m_mapdir, m_conninfo, m_out;
	std::ostringstream m_dout;
	std::ostream *m_old_dout;
	std::unique_ptr<ServerMap> m_map;
};

// Every record kind goes in and comes out as it was: blocks (nodes), sector
// heightmaps, the world heightmap, at negative and far positions too.
TEST_P(WorldStoreTest, EveryRecordKindRoundTrips)
{
	openMap();
	EXPECT_NE(m_out.find("Initializing new map."), std::string::npos) << m_out;
	struct Edit
	{
		v3s16 node;
		MapNode n;
	} edits[] = {
		{v3s16(3, 4, 5), MapNode(MATERIAL_TORCH, 0.0, 7)},
		{v3s16(-16, -40, 47), MapNode(MATERIAL_WATER, 0.0, 200)},
		{v3s16(500, 3, -700), MapNode(MATERIAL_STONE)},
	};
	for (Edit &e : edits) {
		m_map->getBlock(Map::getNodeBlockPos(e.node), true);
		m_map->setNode(e.node, e.n);
	}
	m_map->getSectorNoGenerate(v2s16(-1, 2))->setGroundHeight(v2s16(3, 3), 55.5);
	f32 world = m_map->getGroundHeight(v2s16(500 / 16 * 16, -700 / 16 * 16));
	closeMap();

	openMap();
	EXPECT_NE(m_out.find("Successfully loaded"), std::string::npos) << m_out;
	for (Edit &e : edits) {
		MapNode n = m_map->getNode(e.node);
		EXPECT_EQ(n.d, e.n.d);
		EXPECT_EQ(n.param, e.n.param);
	}
	EXPECT_NEAR(m_map->getSectorNoGenerate(v2s16(-1, 2))->getHeightmap()->getGroundHeight(
						v2s16(3, 3)),
			55.5, 0.001);
	EXPECT_EQ(m_map->getGroundHeight(v2s16(500 / 16 * 16, -700 / 16 * 16)), world);
	std::vector<v2s16> sectors = m_map->getStore().listSectors();
	EXPECT_EQ(sectors.size(), 3u); // (0,0), (-1,2), (31,-44)
	std::vector<s16> ys = m_map->getStore().listBlocks(v2s16(-1, 2));
	ASSERT_EQ(ys.size(), 1u);
	EXPECT_EQ(ys[0], -3);
	// Nothing changed: a save writes nothing.
	testing::internal::CaptureStdout();
	m_map->save(true);
	EXPECT_NE(testing::internal::GetCapturedStdout().find("Written: 0 sector metadata files, 0 "),
			std::string::npos);
}

// The store's size on disk: something for a new world, and at least the
// bytes of the blocks a save added. The blocks hold nodes of five materials
// at random, which no compression brings below 4096 * log2(5) / 8 bytes:
// blocks of a fresh world compress to tens of bytes and all fit in the free
// room of a new database's pages. Both sizes are taken on a store just
// opened: an open SQLite store's log keeps its length after a checkpoint
// and the next save writes over it, so until the checkpointer has folded
// that save into the file the bytes on disk need not have grown at all.
TEST_P(WorldStoreTest, DiskBytesGrowWithTheBlocksSaved)
{
	openMap();
	closeMap();
	openMap();
	u64 empty = m_map->getStore().diskBytes();
	EXPECT_GT(empty, 0u);
	const int blocks = 100;
	const int materials = 5;
	std::mt19937 rng(77);
	for (s16 i = 0; i < blocks; i++) {
		MapBlock *block = m_map->getBlock(v3s16(i % 10, i / 10, 3), true);
		for (s16 z = 0; z < MAPBLOCK_SIDE; z++)
			for (s16 y = 0; y < MAPBLOCK_SIDE; y++)
				for (s16 x = 0; x < MAPBLOCK_SIDE; x++) {
					MapNode n((u8)(rng() % materials));
					block->setNode(x, y, z, n);
				}
	}
	testing::internal::CaptureStdout();
	m_map->save(true);
	testing::internal::GetCapturedStdout();
	closeMap();
	openMap();
	u64 full = m_map->getStore().diskBytes();
	// Compressed records (new databases) take at least the nodes' entropy;
	// pages and index entries come on top.
	u64 per_block = m_map->getStore().blockFormat() == STORE_BLOCKS_COMPRESSED ? 1024
			: GetParam() == WORLD_STORE_POSTGRESQL                              ? 512
																				: 8192;
	EXPECT_GE(full, empty + blocks * per_block) << empty << " -> " << full;
	// Far below what would be a wrong unit or a sum counted twice.
	EXPECT_LT(full, empty + blocks * 8192u * 4) << empty << " -> " << full;
}

// A damaged record is handled as a damaged file: a block reaches the
// caller as an error, a sector heightmap counts as not stored.
TEST_P(WorldStoreTest, DamagedRecords)
{
	openMap();
	m_map->getBlock(v3s16(3, 0, 0), true);
	m_map->getBlock(v3s16(3, 1, 0), true);
	m_map->getBlock(v3s16(5, 0, 0), true);
	closeMap();
	std::string block, sector;
	{
		std::unique_ptr<WorldStore> s = open();
		ASSERT_TRUE(s->readBlock(v3s16(3, 0, 0), block));
		ASSERT_TRUE(s->readSectorMeta(v2s16(5, 0), sector));
		WorldSaveUnit unit;
		ASSERT_TRUE(s->readMaster(unit.master));
		unit.blocks.push_back(std::make_pair(v3s16(3, 0, 0), block.substr(0, 100)));
		unit.sectors.push_back(std::make_pair(v2s16(5, 0), sector.substr(0, 1)));
		std::string report;
		s->save(unit, report);
	}
	openMap();
	try {
		m_map->getSectorNoGenerate(v2s16(3, 0));
		ADD_FAILURE() << "no error";
	} catch (SerializationError &) {
	}
	// The block above loaded before the damaged one.
	EXPECT_EQ(m_map->getSectorNoGenerate(v2s16(3, 0))->getBlocks().size(), 1u);
	EXPECT_THROW(m_map->getSectorNoGenerate(v2s16(5, 0)), InvalidPositionException);
	EXPECT_TRUE(m_map->getSector(v2s16(5, 0), true)->differs_from_disk);
}

// A save is one unit: a process killed at random moments while it saves
// leaves the last completed save whole (each save writes one value into
// every record it holds). The directory format renames file by file, so
// only the databases are held to it.
TEST_P(WorldStoreTest, KilledDuringASaveLeavesTheLastCompletedSave)
{
	if (GetParam() == WORLD_STORE_DIR)
		GTEST_SKIP() << "the directory format has no all-or-nothing commit";
	const int BLOCKS = 400;
	std::mt19937 rng(4242);
	u8 last_seen = 0;
	for (int trial = 0; trial < 8; trial++) {
		SCOPED_TRACE(testing::Message() << "trial " << trial);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			try {
				std::unique_ptr<WorldStore> s = open();
				for (u8 v = 1;; v++) {
					WorldSaveUnit unit;
					unit.master = std::string(19, (char)v);
					for (int i = 0; i < BLOCKS; i++)
						unit.blocks.push_back(std::make_pair(
								v3s16(i % 20, i / 20, 0), std::string(8194, (char)v)));
					std::string report;
					s->save(unit, report);
				}
			} catch (...) {
				_exit(3);
			}
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 300));
		kill(pid, SIGKILL);
		int status;
		waitpid(pid, &status, 0);
		ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself";

		std::unique_ptr<WorldStore> s = open();
		std::string master;
		if (!s->readMaster(master))
			continue; // killed before its first commit
		ASSERT_EQ(master.size(), 19u);
		u8 v = master[0];
		for (int i = 0; i < BLOCKS; i++) {
			std::string b;
			ASSERT_TRUE(s->readBlock(v3s16(i % 20, i / 20, 0), b)) << i;
			ASSERT_EQ(b, std::string(8194, (char)v)) << "block " << i << " of another save";
		}
		last_seen = v;
	}
	EXPECT_NE(last_seen, 0) << "no save completed in any trial";
}

// The world's metadata: only the terrain's seed in a new world; a change handed to
// saveMetadataNow reaches the store without a save, the final save writes
// the rest, and the next open reads it all back.
TEST_P(WorldStoreTest, MetadataIsKeptBesideTheWorld)
{
	openMap();
	EXPECT_EQ(m_map->metadata().keysWithPrefix(""), std::vector<std::string>{"terrain_seed"});
	std::string stored;
	m_map->metadata().set("account.ada", std::string("key\0\n", 6));
	m_map->metadata().set("spawn", "12.5 45 -3.2");
	m_map->saveMetadataNow();
	std::string expected = m_map->metadata().serialize();
	// Written by the map's own thread: waited for, with a hang guard.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (!(m_map->getStore().readMetadata(stored) && stored == expected)) {
		ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never written";
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	m_map->metadata().set("ban.192.0.2.7", "");
	m_map->metadata().erase("spawn");
	WorldMetadata last = m_map->metadata();
	closeMap();

	openMap();
	EXPECT_NE(m_out.find("Successfully loaded"), std::string::npos) << m_out;
	EXPECT_TRUE(m_map->metadata() == last);
	EXPECT_EQ(m_map->metadata().get("account.ada"), std::string("key\0\n", 6));
	EXPECT_FALSE(m_map->metadata().has("spawn"));
	if (GetParam() == WORLD_STORE_DIR) {
		ASSERT_TRUE(readFile(m_mapdir + "/world_meta", stored));
		EXPECT_EQ(stored, last.serialize());
	}
	// The store's record is replaced whole.
	m_map->getStore().writeMetadata("world_meta 1\nx 1\n");
	m_map->getStore().writeMetadata("world_meta 1\ny 2\n");
	ASSERT_TRUE(m_map->getStore().readMetadata(stored));
	EXPECT_EQ(stored, "world_meta 1\ny 2\n");
}

// A metadata record that cannot be read (accounts, bans) is never written
// over: the world runs in memory and saves nothing, as for a damaged map.
TEST_P(WorldStoreTest, ADamagedMetadataRecordIsLeftAlone)
{
	openMap();
	m_map->getBlock(v3s16(0, 0, 0), true);
	m_map->metadata().set("op.ada", "1");
	closeMap();
	{
		std::unique_ptr<WorldStore> s = open();
		s->writeMetadata("world_meta 1\nop.ada");
	}
	openMap();
	EXPECT_NE(m_out.find("the world metadata is damaged"), std::string::npos) << m_out;
	EXPECT_FALSE(m_map->isSavingEnabled());
	// Nothing of the damaged record; the seed of the world run in memory.
	EXPECT_EQ(m_map->metadata().keysWithPrefix(""), std::vector<std::string>{"terrain_seed"});
	m_map->metadata().set("op.mallory", "1");
	m_map->saveMetadataNow();
	closeMap();
	std::unique_ptr<WorldStore> s = open();
	std::string stored;
	ASSERT_TRUE(s->readMetadata(stored));
	EXPECT_EQ(stored, "world_meta 1\nop.ada");
}

// Metadata writes and saves run on two threads of one store at once (the
// map's metadata writer beside the save thread): both complete, and the
// last record written is the one stored.
TEST_P(WorldStoreTest, MetadataWritesRunBesideSaves)
{
	std::unique_ptr<WorldStore> s = open();
	const int SAVES = 6, WRITES = 40;
	std::thread saver([&]() {
		for (int v = 1; v <= SAVES; v++) {
			WorldSaveUnit unit;
			unit.master = std::string(19, (char)v);
			for (int i = 0; i < 100; i++)
				unit.blocks.push_back(
						std::make_pair(v3s16(i % 10, i / 10, 0), std::string(8194, (char)v)));
			std::string report;
			s->save(unit, report);
		}
	});
	for (int i = 1; i <= WRITES; i++)
		s->writeMetadata("world_meta 1\nn " + std::to_string(i) + "\n");
	saver.join();
	std::string stored, master;
	ASSERT_TRUE(s->readMetadata(stored));
	EXPECT_EQ(stored, "world_meta 1\nn " + std::to_string(WRITES) + "\n");
	ASSERT_TRUE(s->readMaster(master));
	EXPECT_EQ(master, std::string(19, (char)SAVES));
}

// The database beneath a store, by SQL of its own (hex for the records).
class RawDatabase
{
public:
	RawDatabase(WorldStoreKind kind, const std::string &mapdir, const std::string &conninfo) :
		m_kind(kind), m_pg(conninfo)
	{
		if (kind == WORLD_STORE_SQLITE) {
			mkdir(mapdir.c_str(), 0775);
			sqlite3_open((mapdir + "/world.sqlite").c_str(), &m_sqlite);
		}
	}
	~RawDatabase() { sqlite3_close(m_sqlite); }
	bool run(const std::string &sql)
	{
		if (m_kind == WORLD_STORE_POSTGRESQL)
			return m_pg.run(sql);
		return sqlite3_exec(m_sqlite, sql.c_str(), NULL, NULL, NULL) == SQLITE_OK;
	}
	// The first column of the first row as text; "" when none.
	std::string value(const std::string &sql)
	{
		if (m_kind == WORLD_STORE_POSTGRESQL)
			return m_pg.value(sql);
		sqlite3_stmt *st = NULL;
		std::string v;
		if (sqlite3_prepare_v2(m_sqlite, sql.c_str(), -1, &st, NULL) == SQLITE_OK &&
				sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != NULL)
			v = (const char *)sqlite3_column_text(st, 0);
		sqlite3_finalize(st);
		return v;
	}
	std::string literal(const std::string &bytes)
	{
		std::string hex;
		for (unsigned char c : bytes) {
			char cc[3];
			snprintf(cc, sizeof(cc), "%02x", c);
			hex += cc;
		}
		return m_kind == WORLD_STORE_POSTGRESQL ? "'\\x" + hex + "'::bytea" : "X'" + hex + "'";
	}
	// The stored bytes of the block at (2, -1, 3).
	std::string storedBlock()
	{
		std::string hex = value(m_kind == WORLD_STORE_POSTGRESQL
						? "SELECT encode(data, 'hex') FROM blocks WHERE x = 2 AND y = -1 AND z = 3"
						: "SELECT hex(data) FROM blocks WHERE pos = " + std::to_string(KEY));
		std::string out;
		for (size_t i = 0; i + 1 < hex.size(); i += 2)
			out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
		return out;
	}
	// The tables as the stores made them before they kept a format.
	bool makeOlderWorld(const std::string &master, const std::string &block)
	{
		const char *blob = m_kind == WORLD_STORE_POSTGRESQL ? "BYTEA" : "BLOB";
		std::string sql = std::string("CREATE TABLE master (id INTEGER PRIMARY KEY CHECK (id = 0),"
									  " data ") + blob + " NOT NULL);"
				"CREATE TABLE sectors (x INTEGER NOT NULL, y INTEGER NOT NULL, data " + blob +
				" NOT NULL, PRIMARY KEY (x, y));" +
				(m_kind == WORLD_STORE_POSTGRESQL
								? "CREATE TABLE blocks (x INTEGER NOT NULL, y INTEGER NOT NULL,"
								  " z INTEGER NOT NULL, data BYTEA NOT NULL, PRIMARY KEY (x, z, y));"
								  "INSERT INTO blocks VALUES (2, -1, 3, " + literal(block) + ");"
								: "CREATE TABLE blocks (pos INTEGER PRIMARY KEY, data BLOB NOT NULL);"
								  "INSERT INTO blocks VALUES (" + std::to_string(KEY) + ", " +
										literal(block) + ");") +
				"INSERT INTO master VALUES (0, " + literal(master) + ");";
		return run(sql);
	}

private:
	// (2, -1, 3) as the SQLite store keys it.
	static const long long KEY =
			((long long)(2 + 32768) << 32) | ((long long)(3 + 32768) << 16) | (-1 + 32768);
	WorldStoreKind m_kind;
	sqlite3 *m_sqlite = NULL;
	PgSession m_pg;
};

// A block record as a save writes it: the version byte and a block of
// air above stone.
std::string blockRecord(u8 fill)
{
	std::string r(1 + MapBlock::serializedLength(1), (char)fill);
	r[0] = 1;
	for (size_t i = 1 + 2 * 2048; i < r.size(); i += 2)
		r[i] = MATERIAL_STONE;
	return r;
}

// New databases keep their block records compressed; an older one (blocks,
// no format of its own) loads as it is and goes on being written as it
// was; a compressed record that does not decompress reads as a damaged
// record. Reads give the directory's bytes in every case.
TEST_P(WorldStoreTest, BlockRecordsKeepTheFormatTheirDatabaseWasMadeIn)
{
	if (GetParam() == WORLD_STORE_DIR)
		GTEST_SKIP() << "the directory keeps its files as they are";
	const v3s16 p(2, -1, 3);
	std::string master(19, 'm');
	{
		std::unique_ptr<WorldStore> s = open();
		EXPECT_EQ(s->blockFormat(), STORE_BLOCKS_COMPRESSED);
		WorldSaveUnit unit;
		unit.master = master;
		unit.blocks.push_back(std::make_pair(p, blockRecord(AIR_FILL)));
		std::string report, back;
		s->save(unit, report);
		ASSERT_TRUE(s->readBlock(p, back));
		EXPECT_EQ(back, blockRecord(AIR_FILL));
		std::vector<WorldStore::SectorBlock> sector = s->readSectorBlocks(v2s16(2, 3));
		ASSERT_EQ(sector.size(), 1u);
		EXPECT_EQ(sector[0].bytes, blockRecord(AIR_FILL));
	}
	{
		RawDatabase raw(GetParam(), m_mapdir, m_conninfo);
		std::string stored = raw.storedBlock();
		EXPECT_TRUE(looksLikeFrame((const u8 *)stored.data(), stored.size()));
		EXPECT_LT(stored.size() * 20, blockRecord(AIR_FILL).size());
		ASSERT_TRUE(raw.run("UPDATE blocks SET data = " + raw.literal(stored.substr(0, 10))));
	}
	{
		// Kept compressed whatever happens: the format is the database's.
		std::unique_ptr<WorldStore> s = open();
		EXPECT_EQ(s->blockFormat(), STORE_BLOCKS_COMPRESSED);
		std::string back = "unchanged";
		ASSERT_TRUE(s->readBlock(p, back));
		EXPECT_EQ(back, "");
	}

	// An older database, as the stores wrote it before.
	TearDown();
	SetUp();
	{
		RawDatabase raw(GetParam(), m_mapdir, m_conninfo);
		ASSERT_TRUE(raw.makeOlderWorld(master, blockRecord(7)));
	}
	std::unique_ptr<WorldStore> s = open();
	EXPECT_EQ(s->blockFormat(), STORE_BLOCKS_PLAIN);
	std::string back;
	ASSERT_TRUE(s->readBlock(p, back));
	EXPECT_EQ(back, blockRecord(7));
	WorldSaveUnit unit;
	unit.master = master;
	unit.blocks.push_back(std::make_pair(p, blockRecord(AIR_FILL)));
	std::string report;
	s->save(unit, report);
	RawDatabase raw(GetParam(), m_mapdir, m_conninfo);
	EXPECT_EQ(raw.storedBlock(), blockRecord(AIR_FILL));
	EXPECT_EQ(raw.value("SELECT blocks FROM store_format"), "1");
}

INSTANTIATE_TEST_SUITE_P(Stores, WorldStoreTest,
		::testing::Values(WORLD_STORE_DIR, WORLD_STORE_SQLITE, WORLD_STORE_POSTGRESQL),
		[](const testing::TestParamInfo<WorldStoreKind> &info) {
			return std::string(kindName(info.param));
		});

// PostgreSQL only: the world's lock, an unreachable server, a restart.
class PgStoreTest : public PgDatabaseTest
{
};

TEST_F(PgStoreTest, ASecondServerOnTheSameWorldIsRefused)
{
	std::unique_ptr<PgStore> first(new PgStore(m_conninfo));
	try {
		PgStore second(m_conninfo);
		ADD_FAILURE() << "a second store opened";
	} catch (WorldStoreUnavailable &e) {
		EXPECT_NE(std::string(e.what()).find("is held by another server"), std::string::npos)
				<< e.what();
	}
	// Released with the first.
	first.reset();
	EXPECT_NO_THROW(PgStore again(m_conninfo));
}

TEST_F(PgStoreTest, AnUnreachableDatabaseIsReported)
{
	std::string nowhere = "host=/nonexistent port=5432 user=gravelmoor dbname=x password=secret";
	try {
		PgStore s(nowhere);
		ADD_FAILURE() << "opened";
	} catch (WorldStoreUnavailable &e) {
		std::string what = e.what();
		EXPECT_NE(what.find("Cannot connect to the database"), std::string::npos) << what;
		EXPECT_EQ(what.find("secret"), std::string::npos) << what;
	}
}

// The server restarts while a map runs on it: the next save and the next
// reads reconnect, and nothing is lost; the world's lock is taken again in
// its own mode (a cluster's shared one still refuses a server alone).
TEST_F(PgStoreTest, ADatabaseRestartWhileRunningLosesNothing)
{
	std::ostringstream dout;
	std::ostream *old = dout_server_ptr;
	dout_server_ptr = &dout;
	struct Case
	{
		bool cluster;
		const char *refusal; // of a server alone afterwards
	} cases[] = {{false, "is held by another server"}, {true, "is used by a cluster of servers"}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.cluster ? "cluster" : "alone");
		std::string conninfo = PgTestServer::get().newDatabase();
		{
			testing::internal::CaptureStdout();
			ServerMap map(std::unique_ptr<WorldStore>(new PgStore(conninfo, c.cluster)), "pg");
			MapNode torch(MATERIAL_TORCH);
			map.getBlock(v3s16(0, 0, 0), true);
			map.setNode(v3s16(1, 2, 3), torch);
			map.save(true);
			ASSERT_TRUE(PgTestServer::get().restart());
			map.getBlock(v3s16(0, 1, 0), true);
			map.setNode(v3s16(1, 20, 3), torch);
			EXPECT_NO_THROW(map.save(true));
			EXPECT_TRUE(map.getStore().holdsWorld());
			std::string refused;
			try {
				PgStore alone(conninfo);
			} catch (WorldStoreUnavailable &e) {
				refused = e.what();
			}
			EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
			testing::internal::GetCapturedStdout();
		}
		{
			testing::internal::CaptureStdout();
			ServerMap map(std::unique_ptr<WorldStore>(new PgStore(conninfo)), "pg");
			EXPECT_EQ(map.getNode(v3s16(1, 2, 3)).d, MATERIAL_TORCH);
			EXPECT_EQ(map.getNode(v3s16(1, 20, 3)).d, MATERIAL_TORCH);
			testing::internal::GetCapturedStdout();
		}
	}
	dout_server_ptr = old;
}

// A save the database refuses part of (here: a rule on block records) is
// rolled back whole, keeps its changes, and the connection goes on.
TEST_F(PgStoreTest, ARefusedSaveIsRolledBackWholeAndTheConnectionGoesOn)
{
	std::ostringstream dout;
	std::ostream *old = dout_server_ptr;
	dout_server_ptr = &dout;
	{
		ServerMap map(std::unique_ptr<WorldStore>(new PgStore(m_conninfo)), "pg");
		PgSession db(m_conninfo);
		ASSERT_TRUE(db.run("ALTER TABLE blocks ADD CONSTRAINT no_blocks CHECK (x < -1000)"
						   " NOT VALID"));
		// Sectors go first in a save: a new sector's heightmap is refused
		// along with its blocks.
		MapBlock *b = map.getBlock(v3s16(7, 0, 7), true);
		EXPECT_THROW(map.save(true), WorldStoreError);
		EXPECT_NE(dout.str().find("no_blocks"), std::string::npos) << dout.str();
		EXPECT_EQ(db.value("SELECT count(*) FROM sectors WHERE x = 7 AND y = 7"), "0");
		EXPECT_TRUE(b->getChangedFlag());
		ASSERT_TRUE(db.run("ALTER TABLE blocks DROP CONSTRAINT no_blocks"));
		map.save(true);
		EXPECT_EQ(db.value("SELECT count(*) FROM sectors WHERE x = 7 AND y = 7"), "1");
		EXPECT_EQ(db.value("SELECT count(*) FROM blocks WHERE x = 7 AND z = 7"), "1");
	}
	dout_server_ptr = old;
}

// A map with 48 changed blocks whose every edit is known, saved from
// another thread as the server's save thread does, while the test holds
// the blocks table so that the save waits inside its transaction.
class PgSaveCutOff : public PgStoreTest
{
protected:
	void SetUp() override
	{
		PgStoreTest::SetUp();
		if (IsSkipped())
			return;
		m_old_dout = dout_server_ptr;
		dout_server_ptr = &m_dout;
		// A database that restarts in a crash replays its log first, which
		// on a loaded machine with many databases took longer than a save's
		// usual 10 s wait; what is checked here is that the save is written
		// again, whole, once the database is back.
		std::unique_ptr<PgStore> store(new PgStore(m_conninfo));
		store->setReconnectWait(120000);
		m_map.reset(new ServerMap(std::move(store), "pg"));
		for (s16 x = 0; x < 4; x++)
			for (s16 y = -3; y < 3; y++)
				for (s16 z = 0; z < 2; z++)
					m_blocks.push_back(m_map->getBlock(v3s16(x, y, z), true));
		m_map->save(true);
		for (size_t i = 0; i < m_blocks.size(); i++) {
			MapNode n(MATERIAL_TORCH, 0.0, i);
			m_blocks[i]->setNode(i % 16, 7, 3, n);
		}
		m_locker.reset(new PgSession(m_conninfo));
		ASSERT_TRUE(m_locker->run("BEGIN") && m_locker->run("LOCK TABLE blocks IN SHARE MODE"));
		m_saver = std::thread([this]() {
			try {
				m_map->save(true);
			} catch (std::exception &e) {
				m_error = e.what();
			}
		});
	}
	void TearDown() override
	{
		if (m_saver.joinable())
			m_saver.join();
		m_locker.reset();
		m_map.reset();
		if (m_old_dout != NULL)
			dout_server_ptr = m_old_dout;
	}
	// Every edit is in the database: a new map on it reads them back.
	void expectEveryEditStored()
	{
		std::vector<v3s16> where;
		for (MapBlock *b : m_blocks)
			where.push_back(b->getPos());
		m_blocks.clear();
		m_map.reset();
		m_map.reset(new ServerMap(std::unique_ptr<WorldStore>(new PgStore(m_conninfo)), "pg"));
		for (size_t i = 0; i < where.size(); i++) {
			MapNode n = m_map->getNode(where[i] * MAPBLOCK_SIDE + v3s16(i % 16, 7, 3));
			EXPECT_EQ(n.d, MATERIAL_TORCH) << i;
			EXPECT_EQ((u8)n.param, (u8)i) << i;
		}
	}

	std::ostringstream m_dout;
	std::ostream *m_old_dout = NULL;
	std::unique_ptr<ServerMap> m_map;
	std::vector<MapBlock *> m_blocks;
	std::unique_ptr<PgSession> m_locker;
	std::thread m_saver;
	std::string m_error;
};

// The database restarts while a save waits inside its transaction: the
// save is written again, whole, on a new connection, and nothing is lost.
// It goes down as in a crash: stopped in order, the locking session may end
// a moment before the save's, which then commits before it is cut.
TEST_F(PgSaveCutOff, ADatabaseRestartDuringASaveLosesNothing)
{
	PgSession poll(m_conninfo);
	ASSERT_NE(poll.waitingSession(), 0) << "the save never waited for the table";
	ASSERT_TRUE(PgTestServer::get().restart(true));
	m_saver.join();
	EXPECT_EQ(m_error, "");
	EXPECT_NE(m_dout.str().find("broke during the save; it was written again, whole"),
			std::string::npos) << m_dout.str();
	expectEveryEditStored();
}

// A save whose connection is cut twice cannot be written: it fails with
// the reason, every change stays marked, and the next save writes it all.
TEST_F(PgSaveCutOff, ASaveThatCannotCompleteKeepsItsChangesForTheNext)
{
	PgSession poll(m_conninfo);
	int first = poll.waitingSession();
	ASSERT_NE(first, 0) << "the save never waited for the table";
	EXPECT_EQ(poll.value("SELECT pg_terminate_backend(" + std::to_string(first) + ")"), "t");
	// Written again on a new connection, which waits as well.
	int second = poll.waitingSession(first);
	ASSERT_NE(second, 0) << "the save was not tried again";
	EXPECT_EQ(poll.value("SELECT pg_terminate_backend(" + std::to_string(second) + ")"), "t");
	m_saver.join();
	EXPECT_NE(m_error.find("PostgreSQL: "), std::string::npos) << m_error;
	EXPECT_NE(m_dout.str().find("ServerMap: Failed to write the PostgreSQL database"),
			std::string::npos) << m_dout.str();
	for (MapBlock *b : m_blocks)
		EXPECT_TRUE(b->getChangedFlag());
	ASSERT_TRUE(m_locker->run("COMMIT"));
	m_map->save(true);
	for (MapBlock *b : m_blocks)
		EXPECT_FALSE(b->getChangedFlag());
	expectEveryEditStored();
}

} // namespace
