// --convert-map through the real executable: a world copied from the
// directory format to SQLite, to PostgreSQL (a real server from
// scripts/pgserver) and back is byte for byte the world it started as; a
// target that holds a world is refused and left as it was.

#include "app/program.h"
#include "server/pgtestserver.h"
#include "servermap.h"
#include "sqlitestore.h"
#include "tempdir.h"
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace
{

namespace stdfs = std::filesystem;

// Every file under dir (relative path -> bytes).
std::map<std::string, std::string> filesUnder(const std::string &dir)
{
	std::map<std::string, std::string> out;
	for (auto &e : stdfs::recursive_directory_iterator(dir)) {
		if (!e.is_regular_file())
			continue;
		std::ifstream f(e.path(), std::ios::binary);
		out[stdfs::relative(e.path(), dir).string()] =
				std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	}
	return out;
}

class ConvertMap : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_root = makeTempDir("gm_convertmap_test");
		ASSERT_EQ(mkdir((m_root + "/bin").c_str(), 0755), 0);
		ASSERT_EQ(symlink(GM_BINARY, (m_root + "/bin/gravelmoor").c_str()), 0);
	}
	void TearDown() override { removeTree(m_root); }
	// The program's status with these arguments; its standard error in err.
	int run(const std::vector<std::string> &args, std::string &err)
	{
		Program p(m_root, Launch::commandLine(args));
		int status = p.waitExit(120.0);
		std::ifstream f(m_root + "/err.txt");
		err.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
		return status;
	}
	// A directory world with edits in a few sectors.
	void makeWorld(const std::string &dir)
	{
		std::ostringstream dout;
		std::ostream *old = dout_server_ptr;
		dout_server_ptr = &dout;
		testing::internal::CaptureStdout();
		{
			ServerMap map(dir);
			// Settings with bytes that need escapes go along too.
			map.metadata().set("account.ada", std::string("s\0\n\\ \xff", 7));
			map.metadata().set("spawn", "12.5 45 -3.2");
			MapNode torch(MATERIAL_TORCH);
			for (s16 x = -2; x <= 2; x++)
				for (s16 y = -1; y <= 1; y++) {
					map.getBlock(v3s16(x * 3, y, x), true);
					map.setNode(v3s16(x * 48 + 1, y * 16 + 2, x * 16 + 3), torch);
				}
		}
		testing::internal::GetCapturedStdout();
		dout_server_ptr = old;
	}
	std::string m_root;
};

TEST_F(ConvertMap, ThereAndBackAgainIsByteForByteTheSameWorld)
{
	PgTestServer &pg = PgTestServer::get();
	std::string a = m_root + "/a", b = m_root + "/b", c = m_root + "/c";
	makeWorld(a);
	std::map<std::string, std::string> original = filesUnder(a);
	ASSERT_EQ(original.count("world_meta"), 1u);
	std::string err;
	ASSERT_EQ(run({"--convert-map", "--store", "dir", "--map", a, "--to-store", "sqlite",
					  "--to-map", b},
					  err),
			0) << err;
	EXPECT_NE(err.find("Verified: "), std::string::npos) << err;
	// A copy is a new database: its blocks are kept compressed.
	EXPECT_EQ(SqliteStore(b).blockFormat(), STORE_BLOCKS_COMPRESSED);
	std::string from = b;
	std::vector<std::string> from_store = {"--store", "sqlite", "--map", b};
	if (pg.running()) {
		std::string db = pg.newDatabase();
		ASSERT_EQ(run({"--convert-map", "--store", "sqlite", "--map", b, "--to-store",
						  "postgresql", "--to-database", db},
						  err),
				0) << err;
		from_store = {"--store", "postgresql", "--database", db};
	}
	std::vector<std::string> args = {"--convert-map"};
	args.insert(args.end(), from_store.begin(), from_store.end());
	args.insert(args.end(), {"--to-store", "dir", "--to-map", c});
	ASSERT_EQ(run(args, err), 0) << err;
	EXPECT_NE(err.find("Copied "), std::string::npos) << err;
	EXPECT_EQ(filesUnder(c), original);
	// The sources were only read.
	EXPECT_EQ(filesUnder(a), original);
	if (!pg.running())
		GTEST_SKIP() << "no PostgreSQL server, its leg did not run: " << pg.error();
}

TEST_F(ConvertMap, ATargetThatHoldsAWorldIsRefused)
{
	std::string a = m_root + "/a", b = m_root + "/b";
	makeWorld(a);
	makeWorld(b);
	struct Case
	{
		const char *kind;
	} cases[] = {{"dir"}, {"sqlite"}};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.kind);
		std::map<std::string, std::string> before = filesUnder(b);
		std::string err;
		EXPECT_EQ(run({"--convert-map", "--map", a, "--to-store", k.kind, "--to-map", b}, err),
				1);
		EXPECT_NE(err.find("already holds a world; nothing written."), std::string::npos)
				<< err;
		EXPECT_EQ(filesUnder(b), before);
	}
}

} // namespace
