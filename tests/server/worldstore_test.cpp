// One behaviour suite for every world store: the directory format, SQLite
// and a real PostgreSQL server (scripts/pgserver), each row of the table
// running the same cases.

#include "mapblock.h"
#include "mapsector.h"
#include "pgstore.h"
#include "server/pgtestserver.h"
#include "servermap.h"
#include "sqlitestore.h"
#include "tempdir.h"
#include "worldstore.h"
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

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

INSTANTIATE_TEST_SUITE_P(Stores, WorldStoreTest,
		::testing::Values(WORLD_STORE_DIR, WORLD_STORE_SQLITE, WORLD_STORE_POSTGRESQL),
		[](const testing::TestParamInfo<WorldStoreKind> &info) {
			return std::string(kindName(info.param));
		});

// PostgreSQL only: the world's lock, an unreachable server, a restart.
class PgStoreTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		PgTestServer &pg = PgTestServer::get();
		if (!pg.running())
			GTEST_SKIP() << "no PostgreSQL server: " << pg.error();
		m_conninfo = pg.newDatabase();
		ASSERT_FALSE(m_conninfo.empty());
	}
	std::string m_conninfo;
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
// reads reconnect, and nothing is lost.
TEST_F(PgStoreTest, ADatabaseRestartWhileRunningLosesNothing)
{
	std::ostringstream dout;
	std::ostream *old = dout_server_ptr;
	dout_server_ptr = &dout;
	{
		testing::internal::CaptureStdout();
		ServerMap map(std::unique_ptr<WorldStore>(new PgStore(m_conninfo)), "pg");
		MapNode torch(MATERIAL_TORCH);
		map.getBlock(v3s16(0, 0, 0), true);
		map.setNode(v3s16(1, 2, 3), torch);
		map.save(true);
		ASSERT_TRUE(PgTestServer::get().restart());
		map.getBlock(v3s16(0, 1, 0), true);
		map.setNode(v3s16(1, 20, 3), torch);
		EXPECT_NO_THROW(map.save(true));
		EXPECT_TRUE(map.getStore().holdsWorld());
		testing::internal::GetCapturedStdout();
	}
	{
		testing::internal::CaptureStdout();
		ServerMap map(std::unique_ptr<WorldStore>(new PgStore(m_conninfo)), "pg");
		EXPECT_EQ(map.getNode(v3s16(1, 2, 3)).d, MATERIAL_TORCH);
		EXPECT_EQ(map.getNode(v3s16(1, 20, 3)).d, MATERIAL_TORCH);
		testing::internal::GetCapturedStdout();
	}
	dout_server_ptr = old;
}

} // namespace
