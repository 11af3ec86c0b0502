#include "servermap.h"
#include "mapblock.h"
#include "mapsector.h"
#include "tempdir.h"
#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <iostream>
#include <map>
#include <thread>
#include <unistd.h>
#include <vector>

namespace stdfs = std::filesystem;

namespace
{

const size_t MASTER_HEADER_SIZE = 1 + 18;
const size_t MASTER_GRID_SIZE = 1160;
const size_t SECTOR_HM_FILE_SIZE = 1157;
const size_t BLOCK_FILE_SIZE = 8194;
const size_t BLOCK_FILE_SIZE_V0 = 4098;

std::vector<u8> readFile(const std::string &path)
{
	std::ifstream is(path, std::ios_base::binary);
	return std::vector<u8>(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const std::vector<u8> &bytes)
{
	std::ofstream os(path, std::ios_base::binary | std::ios_base::trunc);
	os.write((const char *)bytes.data(), bytes.size());
	ASSERT_TRUE(os.good()) << path;
}

// Every path under dir, relative to it, hidden files included.
std::set<std::string> listTree(const std::string &dir)
{
	std::set<std::string> out;
	for (auto &e : stdfs::recursive_directory_iterator(dir))
		out.insert(stdfs::relative(e.path(), dir).string());
	return out;
}

bool contains(const std::string &haystack, const std::string &needle)
{
	return haystack.find(needle) != std::string::npos;
}

// A save directory path inside a fresh temporary directory; the map and its
// console output are the test's.
class ServerMapTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_tmp = makeTempDir("gm_servermap_test");
		m_savedir = m_tmp + "/map";
		m_old_dout = dout_server_ptr;
		dout_server_ptr = &m_dout;
	}
	void TearDown() override
	{
		closeMap();
		dout_server_ptr = m_old_dout;
		removeTree(m_tmp);
	}

	// Constructs (or reconstructs) the map and returns what it printed.
	std::string openMap()
	{
		closeMap();
		testing::internal::CaptureStdout();
		m_map.reset(new ServerMap(m_savedir));
		return testing::internal::GetCapturedStdout();
	}
	std::string closeMap()
	{
		if (!m_map)
			return "";
		testing::internal::CaptureStdout();
		m_map.reset();
		return testing::internal::GetCapturedStdout();
	}
	std::string save(bool only_changed)
	{
		testing::internal::CaptureStdout();
		m_map->save(only_changed);
		return testing::internal::GetCapturedStdout();
	}
	// For each row of a table: no map, no save directory.
	void freshDirectory()
	{
		closeMap();
		stdfs::remove_all(m_savedir);
	}
	std::string sectorPath(const std::string &name) { return m_savedir + "/sectors/" + name; }

	// A stored world holding the given sectors, each with blocks at the given Y.
	void makeStoredWorld(std::vector<v2s16> sectors, std::vector<s16> block_ys)
	{
		openMap();
		for (v2s16 p : sectors) {
			m_map->getSector(p, true);
			for (s16 y : block_ys)
				m_map->getBlock(v3s16(p.X, y, p.Y), true);
		}
		closeMap();
	}

	std::string m_tmp;
	std::string m_savedir;
	std::ostringstream m_dout;
	std::ostream *m_old_dout;
	std::unique_ptr<ServerMap> m_map;
};

// A new world is complete on disk from its first write: the world heightmap
// and sector (0,0), which loading needs, and the metadata with the seed its
// terrain comes from.
TEST_F(ServerMapTest, NewDirectoryHoldsTheWorldHeightmapAndSectorZero)
{
	std::string out = openMap();
	EXPECT_TRUE(contains(out, "Initializing new map.\n")) << out;
	EXPECT_TRUE(contains(out, "ServerMap: Saving whole map...\n")) << out;
	EXPECT_TRUE(m_map->isSavingEnabled());
	EXPECT_EQ(listTree(m_savedir), (std::set<std::string>{"master_heightmap", "sectors",
			"sectors/00000000", "sectors/00000000/heightmap", "world_meta"}));
	EXPECT_TRUE(m_map->metadata().has("terrain_seed"));
	std::vector<u8> master = readFile(m_savedir + "/master_heightmap");
	ASSERT_EQ(master.size(), MASTER_HEADER_SIZE + MASTER_GRID_SIZE);
	EXPECT_EQ(master[0], 1);
	EXPECT_EQ(readFile(sectorPath("00000000/heightmap")).size(), SECTOR_HM_FILE_SIZE);
	EXPECT_EQ(closeMap(), "ServerMap: Saving changed parts of map...\n"
			"ServerMap: Written: 0 sector metadata files, 0 block files, "
			"0 sectors unloaded from memory.\n"
			"Server: saved map to " + m_savedir + "\n");
}

TEST_F(ServerMapTest, SavingOneBlockWritesExactlyItsFilesAndThenNothing)
{
	openMap();
	m_map->getSector(v2s16(0, 0), true);
	m_map->getBlock(v3s16(0, 0, 0), true);

	// The sector's heightmap went with the new world's first save.
	EXPECT_EQ(save(true), "ServerMap: Saving changed parts of map...\n"
			"ServerMap: Written: 0 sector metadata files, 1 block files, "
			"0 sectors unloaded from memory.\n");
	// No temporary is left beside the files.
	EXPECT_EQ(listTree(m_savedir), (std::set<std::string>{"master_heightmap", "sectors",
			"sectors/00000000", "sectors/00000000/heightmap", "sectors/00000000/0000",
			"world_meta"}));
	EXPECT_EQ(readFile(sectorPath("00000000/heightmap")).size(), SECTOR_HM_FILE_SIZE);
	std::vector<u8> block = readFile(sectorPath("00000000/0000"));
	ASSERT_EQ(block.size(), BLOCK_FILE_SIZE);
	EXPECT_EQ(block[0], 1);
	// The four corners of sector (0, 0) lie in one grid of the world heightmap.
	EXPECT_EQ(readFile(m_savedir + "/master_heightmap").size(),
			MASTER_HEADER_SIZE + MASTER_GRID_SIZE);

	EXPECT_TRUE(contains(save(true), "Written: 0 sector metadata files, 0 block files,"));
	EXPECT_TRUE(contains(save(false), "Written: 1 sector metadata files, 1 block files,"));
}

// A save of many blocks is serialized by several threads: every record is
// its own block's bytes, each block written once.
TEST_F(ServerMapTest, EveryBlockOfALargeSaveIsWrittenAsItsOwnRecord)
{
	openMap();
	std::vector<MapBlock *> blocks;
	for (s16 x = -3; x < 3; x++)
		for (s16 z = 0; z < 10; z++)
			for (s16 y = -5; y < 6; y++)
				blocks.push_back(m_map->getBlock(v3s16(x, y, z), true));
	save(true);
	for (size_t i = 0; i < blocks.size(); i++) {
		// Distinct nodes in each block, so that a record of another block
		// or a part of one is seen.
		MapNode first(MATERIAL_STONE, 0.0, i & 0xff), other(i % 200, 0.0, i >> 8);
		blocks[i]->setNode(0, 0, 0, first);
		blocks[i]->setNode(i % 16, (i / 16) % 16, 15, other);
	}
	EXPECT_TRUE(contains(save(true), "Written: 0 sector metadata files, " +
			std::to_string(blocks.size()) + " block files,"));
	for (MapBlock *b : blocks) {
		std::vector<u8> expected(1 + b->serializedLength(1));
		expected[0] = 1;
		b->serialize(&expected[1], 1);
		char name[5];
		snprintf(name, sizeof(name), "%.4x", (u16)b->getPos().Y);
		EXPECT_EQ(readFile(sectorPath(m_map->getSectorSubDir(v2s16(b->getPos().X,
				b->getPos().Z)) + "/" + name)), expected);
		EXPECT_FALSE(b->getChangedFlag());
	}
}

TEST_F(ServerMapTest, NamesRoundTrip)
{
	openMap();
	struct Case
	{
		v2s16 sector;
		const char *dir;
		s16 y;
		const char *file;
	} cases[] = {
		{v2s16(0, 0), "00000000", 0, "0000"},
		{v2s16(1, -1), "0001ffff", -1, "ffff"},
		{v2s16(-2, 10), "fffe000a", 10, "000a"},
		{v2s16(-1, 2), "ffff0002", -3, "fffd"},
		{v2s16(-32768, 32767), "80007fff", -32768, "8000"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.dir);
		EXPECT_EQ(m_map->getSectorSubDir(c.sector), c.dir);
		EXPECT_EQ(m_map->getSectorDir(c.sector), m_savedir + "/sectors/" + c.dir);
		EXPECT_EQ(m_map->getSectorPos(c.dir), c.sector);
		EXPECT_EQ(m_map->getBlockPos(c.dir, c.file), v3s16(c.sector.X, c.y, c.sector.Y));
	}
}

TEST_F(ServerMapTest, MalformedNamesAreRejected)
{
	openMap();
	// The scan alone would take signs, blanks, "0x" and capitals: each would
	// be a second name for a position.
	const char *bad_dirs[] = {"0000000", "000000000", "", "0000000g", "-0010000",
			"0x1f0000", " 0010000", "FFFF0002", "../../x"};
	for (const char *name : bad_dirs) {
		SCOPED_TRACE(name);
		try {
			m_map->getSectorPos(name);
			ADD_FAILURE() << "accepted";
		} catch (InvalidFilenameException &e) {
			EXPECT_STREQ(e.what(), "Invalid sector directory name");
		}
	}
	const char *bad_files[] = {"heightmap", "readme", "fff", "00000", "-001", "+001",
			"0x1f", "FFFD", "/../"};
	for (const char *name : bad_files) {
		SCOPED_TRACE(name);
		try {
			m_map->getBlockPos("00000000", name);
			ADD_FAILURE() << "accepted";
		} catch (InvalidFilenameException &e) {
			EXPECT_STREQ(e.what(), "Invalid block filename");
		}
	}
}

TEST_F(ServerMapTest, NegativeCoordinatesAreStoredUnderTheirNames)
{
	openMap();
	m_map->getSector(v2s16(-1, 2), true);
	m_map->getBlock(v3s16(-1, -3, 2), true);
	save(true);
	EXPECT_EQ(readFile(sectorPath("ffff0002/heightmap")).size(), SECTOR_HM_FILE_SIZE);
	EXPECT_EQ(readFile(sectorPath("ffff0002/fffd")).size(), BLOCK_FILE_SIZE);
}

TEST_F(ServerMapTest, EntriesThatAreNoBlockFilesAreSkipped)
{
	makeStoredWorld({v2s16(0, 0)}, {0});
	std::vector<u8> block = readFile(sectorPath("00000000/0000"));
	// Full, valid block files under names that are not block file names, a
	// directory with a block file name and a leftover temporary.
	for (const char *name : {"readme", "-001", "FFFF", "0001x", ".0002.tmp"})
		writeFile(sectorPath("00000000/") + name, block);
	stdfs::create_directory(sectorPath("00000000/0003"));

	std::string out = openMap();
	EXPECT_TRUE(contains(out, "Successfully loaded")) << out;
	MapSector *sector = m_map->getSectorNoGenerate(v2s16(0, 0));
	core::list<MapBlock *> blocks = sector->getBlocks();
	ASSERT_EQ(blocks.getSize(), 1u);
	EXPECT_EQ((*blocks.begin())->getPos(), v3s16(0, 0, 0));
}

TEST_F(ServerMapTest, EditsSurviveDestroyAndReload)
{
	openMap();
	struct Edit
	{
		v3s16 node;
		MapNode n;
	} edits[] = {
		{v3s16(3, 4, 5), MapNode(MATERIAL_TORCH, 0.0, 7)},
		{v3s16(-16, -40, 47), MapNode(MATERIAL_WATER, 0.0, 200)},
		{v3s16(15, 0, -1), MapNode(MATERIAL_AIR)},
	};
	for (Edit &e : edits) {
		m_map->getBlock(Map::getNodeBlockPos(e.node), true);
		m_map->setNode(e.node, e.n);
	}
	MapSector *s = m_map->getSectorNoGenerate(v2s16(-1, 2));
	std::vector<f32> heights;
	for (s16 i = 0; i <= 16; i++)
		heights.push_back(s->getHeightmap()->getGroundHeight(v2s16(i, 16 - i)));

	openMap();
	for (Edit &e : edits) {
		MapNode n = m_map->getNode(e.node);
		EXPECT_EQ(n.d, e.n.d);
		EXPECT_EQ(n.param, e.n.param);
	}
	// Loaded lazily, by the node reads above.
	s = m_map->getSectorNoGenerate(v2s16(-1, 2));
	EXPECT_FALSE(s->differs_from_disk);
	for (s16 i = 0; i <= 16; i++)
		EXPECT_NEAR(s->getHeightmap()->getGroundHeight(v2s16(i, 16 - i)), heights[i], 0.001);
	for (MapBlock *b : s->getBlocks())
		EXPECT_FALSE(b->getChangedFlag());
}

TEST_F(ServerMapTest, UnusedSectorsAreSavedAndUnloaded)
{
	openMap();
	v3s16 node(20, 1, 20);
	m_map->getBlock(Map::getNodeBlockPos(node), true);
	MapNode torch(MATERIAL_TORCH);
	m_map->setNode(node, torch);
	m_map->timerUpdate(600.5);
	// Sector (1,1) with its block, and sector (0,0) of the new world.
	EXPECT_TRUE(contains(save(true),
			"Written: 1 sector metadata files, 1 block files, 2 sectors unloaded"));
	EXPECT_EQ(m_map->getNode(node).d, MATERIAL_TORCH);
}

// A world heightmap with no sector (0,0) stored anywhere (a world written
// before a first save held it): the world loads, sector (0,0) is generated
// as any new sector, and nothing in the directory changes at load.
TEST_F(ServerMapTest, WorldWithoutSectorZeroLoads)
{
	struct Case
	{
		const char *name;
		void (*strip)(const std::string &savedir);
		const char *removed; // what the load removes (an empty sector directory)
	} cases[] = {
		{"no sectors directory", [](const std::string &d) { stdfs::remove_all(d + "/sectors"); },
				NULL},
		{"empty sector directory",
				[](const std::string &d) { stdfs::remove(d + "/sectors/00000000/heightmap"); },
				"sectors/00000000"},
		{"other sectors stored",
				[](const std::string &d) { stdfs::remove_all(d + "/sectors/00000000"); }, NULL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		freshDirectory();
		makeStoredWorld({v2s16(0, 0), v2s16(2, 0)}, {});
		c.strip(m_savedir);
		std::set<std::string> before = listTree(m_savedir);
		if (c.removed)
			before.erase(c.removed);

		std::string out = openMap();
		EXPECT_TRUE(contains(out, "Server: Successfully loaded master heightmap and sector (0,0)"))
				<< out;
		EXPECT_TRUE(m_map->isSavingEnabled());
		EXPECT_EQ(listTree(m_savedir), before);
		MapNode torch(MATERIAL_TORCH);
		m_map->getBlock(v3s16(0, 0, 0), true);
		m_map->setNode(v3s16(1, 2, 3), torch);
		openMap();
		EXPECT_EQ(m_map->getNode(v3s16(1, 2, 3)).d, MATERIAL_TORCH);
		EXPECT_TRUE(stdfs::exists(sectorPath("00000000/heightmap")));
	}
}

// A save killed half-way leaves hidden temporaries; the next load removes
// those of this map's naming and nothing else.
TEST_F(ServerMapTest, LeftOverTemporariesAreRemovedAtLoad)
{
	makeStoredWorld({v2s16(0, 0), v2s16(-1, 3)}, {0});
	struct Case
	{
		const char *path; // relative to the save directory
		bool removed;
	} cases[] = {
		{".master_heightmap.tmp", true},
		{"sectors/00000000/.heightmap.tmp", true},
		{"sectors/00000000/.0000.tmp", true},
		{"sectors/ffff0003/.fff0.tmp", true},
		{".heightmap.tmp", false},
		{".0000.tmp", false},
		{"sectors/00000000/.master_heightmap.tmp", false},
		{".notes.tmp", false},
		{"master_heightmap.tmp", false},
		{"sectors/00000000/.0000.tmp.old", false},
		{"sectors/00000000/.00000.tmp", false},
		{"sectors/00000000/.FFF0.tmp", false},
		{"sectors/00000000/.tmp", false},
		{"sectors/backup/.0000.tmp", false},
	};
	stdfs::create_directory(m_savedir + "/sectors/backup");
	for (const Case &c : cases)
		writeFile(m_savedir + "/" + c.path, {1, 2, 3});
	std::string out = openMap();
	EXPECT_TRUE(contains(out, "Successfully loaded")) << out;
	for (const Case &c : cases)
		EXPECT_EQ(stdfs::exists(m_savedir + "/" + c.path), !c.removed) << c.path;
	EXPECT_TRUE(contains(m_dout.str(), "Removed left-over " + m_savedir +
			"/sectors/00000000/.0000.tmp")) << m_dout.str();
	// The stored files are untouched.
	EXPECT_EQ(readFile(sectorPath("00000000/0000")).size(), BLOCK_FILE_SIZE);
	EXPECT_EQ(readFile(sectorPath("ffff0003/0000")).size(), BLOCK_FILE_SIZE);
}


// A save killed after making a sector's directory and before renaming a
// file into it leaves the directory empty (or holding only temporaries);
// the next load removes those, and no directory that holds anything or is
// not of this format.
TEST_F(ServerMapTest, EmptySectorDirectoriesAreRemovedAtLoad)
{
	makeStoredWorld({v2s16(0, 0)}, {0});
	struct Case
	{
		const char *dir;  // relative to sectors/
		const char *file; // written into it, or null
		bool removed;
	} cases[] = {
		{"00010002", NULL, true},
		{"fffe0007", ".0003.tmp", true},
		{"00030003", ".heightmap.tmp", true},
		{"00040004", "notes", false},
		{"backup", NULL, false},
		{"0005000", NULL, false},
	};
	for (const Case &c : cases) {
		stdfs::create_directory(m_savedir + "/sectors/" + c.dir);
		if (c.file)
			writeFile(m_savedir + "/sectors/" + c.dir + "/" + c.file, {1, 2, 3});
	}
	std::string out = openMap();
	EXPECT_TRUE(contains(out, "Successfully loaded")) << out;
	for (const Case &c : cases)
		EXPECT_EQ(stdfs::exists(m_savedir + "/sectors/" + c.dir), !c.removed) << c.dir;
	EXPECT_TRUE(contains(m_dout.str(), "Removed empty sector directory " + m_savedir +
			"/sectors/00010002")) << m_dout.str();
	EXPECT_EQ(readFile(sectorPath("00000000/0000")).size(), BLOCK_FILE_SIZE);
}

// A sector looked for while it was nowhere, or not listed by the store when
// the map loaded, is known absent; a save that writes it, or an explicit
// load that finds it, ends that.
TEST_F(ServerMapTest, SectorKnownAbsentIsFoundOnceStored)
{
	const v2s16 p(5, -3);
	struct Case
	{
		const char *name;
		bool written_by_another_map; // else generated and saved by this one
		bool reopened; // the map was opened on the stored world, not made new
	};
	const Case cases[] = {{"saved by this map", false, false},
			{"written by another map", true, false},
			// Known absent from the store's listing at load, never looked for.
			{"written by another map after this one loaded", true, true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		freshDirectory();
		// A stored world (sector (0, 0) saved), so that a second map opens it.
		openMap();
		m_map->getSector(v2s16(0, 0), true);
		save(true);
		if (c.reopened)
			openMap();
		else
			EXPECT_EQ(m_map->getSectorNoGenerateNoEx(p), nullptr);
		EXPECT_THROW(m_map->getSectorNoGenerate(p), InvalidPositionException);
		EXPECT_EQ(m_map->getBlockNoCreateNoEx(v3s16(p.X, 0, p.Y)), nullptr);
		f32 height;
		if (c.written_by_another_map) {
			testing::internal::CaptureStdout();
			{
				ServerMap other(m_savedir);
				height = other.getSector(p, true)->getGroundHeight(v2s16(7, 7));
				other.getBlock(v3s16(p.X, 0, p.Y), true);
			}
			testing::internal::GetCapturedStdout();
			// Not looked for again on its own...
			EXPECT_EQ(m_map->getSectorNoGenerateNoEx(p), nullptr);
			// ...but an explicit load looks.
			EXPECT_TRUE(m_map->loadSectorFull(p));
		} else {
			height = m_map->getSector(p, true)->getGroundHeight(v2s16(7, 7));
			m_map->getBlock(v3s16(p.X, 0, p.Y), true);
			save(true);
			core::list<v2s16> unload;
			unload.push_back(p);
			m_map->deleteSectors(unload);
		}
		MapSector *s = m_map->getSectorNoGenerateNoEx(p);
		ASSERT_NE(s, nullptr);
		// Heights are stored in thousandths.
		EXPECT_NEAR(s->getGroundHeight(v2s16(7, 7)), height, 0.001);
		EXPECT_NE(s->getBlockNoCreateNoEx(0), nullptr);
	}
}

// Directories that exist but cannot be loaded: the map starts a new world
// in memory and never writes there.
TEST_F(ServerMapTest, BrokenDirectoryDisablesSaving)
{
	struct Case
	{
		const char *name;
		void (*damage)(const std::string &savedir);
		const char *what;
	} cases[] = {
		{"empty directory", [](const std::string &d) { stdfs::remove(d + "/master_heightmap"); },
				"Cannot open master heightmap"},
		{"truncated master heightmap",
				[](const std::string &d) { stdfs::resize_file(d + "/master_heightmap", 30); },
				"UnlimitedHeightmap::deSerialize: no enough input data"},
		{"no heightmap in sector (0,0)",
				[](const std::string &d) {
					stdfs::remove(d + "/sectors/00000000/heightmap");
				},
				"Failed to load sector (0,0)"},
		{"truncated heightmap in sector (0,0)",
				[](const std::string &d) {
					stdfs::resize_file(d + "/sectors/00000000/heightmap", 1156);
				},
				"Failed to load sector (0,0)"},
		{"block of version 2 in sector (0,0)",
				[](const std::string &d) {
					std::fstream f(d + "/sectors/00000000/0000",
							std::ios::in | std::ios::out | std::ios::binary);
					f.put(2);
				},
				"ERROR: serializedLength: MapBlock format not supported"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		freshDirectory();
		makeStoredWorld({v2s16(0, 0)}, {0});
		c.damage(m_savedir);
		std::set<std::string> before = listTree(m_savedir);
		std::vector<u8> master = readFile(m_savedir + "/master_heightmap");

		std::string out = openMap();
		// Said at start and at every save, with the reason.
		std::string lost = "WARNING: This run's changes will not be kept: the map in " +
				m_savedir + " could not be loaded (" + c.what + ").\n";
		EXPECT_TRUE(contains(out, "Server: Failed to load map from " + m_savedir +
				", exception: " + c.what + "\nPlease remove the map or fix it.\n"
				"WARNING: Map saving will be disabled.\nInitializing new map.\n"
				"WARNING: Not saving map, saving disabled.\n" + lost)) << out;
		EXPECT_FALSE(m_map->isSavingEnabled());
		EXPECT_EQ(m_map->notSavingReason(), "the map in " + m_savedir +
				" could not be loaded (" + c.what + ")");
		// A new world runs in memory.
		m_map->getBlock(v3s16(5, 0, 5), true);
		EXPECT_EQ(save(true), "WARNING: Not saving map, saving disabled.\n" + lost);
		EXPECT_EQ(closeMap(), "Server: map not saved\n");
		EXPECT_EQ(listTree(m_savedir), before);
		EXPECT_EQ(readFile(m_savedir + "/master_heightmap"), master);
	}
}

TEST_F(ServerMapTest, UncreatableDirectoryIsReported)
{
	writeFile(m_tmp + "/file", {1});
	m_savedir = m_tmp + "/file/map";
	testing::internal::CaptureStdout();
	EXPECT_THROW(m_map.reset(new ServerMap(m_savedir)), BaseException);
	testing::internal::GetCapturedStdout();
	EXPECT_TRUE(contains(m_dout.str(),
			"ServerMap: Failed to create directory \"" + m_savedir + "\"\n"))
			<< m_dout.str();
}

// A sector whose heightmap cannot be read counts as not stored.
TEST_F(ServerMapTest, UnreadableSectorHeightmapIsRegenerated)
{
	struct Case
	{
		const char *name;
		std::vector<u8> (*damage)(std::vector<u8>);
	} cases[] = {
		{"version 2", [](std::vector<u8> b) { b[0] = 2; return b; }},
		{"truncated", [](std::vector<u8> b) { b.pop_back(); return b; }},
		{"empty", [](std::vector<u8>) { return std::vector<u8>(); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		freshDirectory();
		makeStoredWorld({v2s16(0, 0), v2s16(3, 0)}, {0});
		std::string hm = sectorPath("00030000/heightmap");
		writeFile(hm, c.damage(readFile(hm)));

		openMap();
		EXPECT_THROW(m_map->getSectorNoGenerate(v2s16(3, 0)), InvalidPositionException);
		EXPECT_THROW(m_map->getSector(v2s16(3, 0), false), InvalidPositionException);
		MapSector *s = m_map->getSector(v2s16(3, 0), true);
		EXPECT_TRUE(s->differs_from_disk);
		EXPECT_TRUE(s->getBlocks().empty());
		m_map->getBlock(v3s16(3, 0, 0), true);
		save(true);
		std::vector<u8> bytes = readFile(hm);
		ASSERT_EQ(bytes.size(), SECTOR_HM_FILE_SIZE);
		EXPECT_EQ(bytes[0], 1);
	}
}

// A block file that cannot be read reaches the caller of the lookup; the
// sector stays in memory with the blocks read so far.
TEST_F(ServerMapTest, UnreadableBlockFileReachesTheCaller)
{
	struct Case
	{
		const char *name;
		std::vector<u8> (*damage)(std::vector<u8>);
	} cases[] = {
		{"version 2", [](std::vector<u8> b) { b[0] = 2; return b; }},
		{"truncated", [](std::vector<u8> b) { b.resize(b.size() - 1); return b; }},
		{"only the version byte", [](std::vector<u8> b) { b.resize(1); return b; }},
		{"empty", [](std::vector<u8>) { return std::vector<u8>(); }},
		{"version 0 but truncated", [](std::vector<u8> b) {
			b[0] = 0;
			b.resize(BLOCK_FILE_SIZE_V0 - 1);
			return b;
		}},
	};
	// Reached by a lookup of the sector, and by the generation of a
	// neighbour, which reads the sector's border heights.
	for (bool generate_neighbour : {false, true}) {
		for (const Case &c : cases) {
			SCOPED_TRACE(testing::Message() << c.name << (generate_neighbour ? ", neighbour" : ""));
			freshDirectory();
			makeStoredWorld({v2s16(0, 0), v2s16(3, 0)}, {0, 1});
			std::string file = sectorPath("00030000/0000");
			writeFile(file, c.damage(readFile(file)));

			openMap();
			try {
				if (generate_neighbour)
					m_map->getSector(v2s16(4, 0), true);
				else
					m_map->getSectorNoGenerate(v2s16(3, 0));
				ADD_FAILURE() << "no error";
			} catch (InvalidPositionException &e) {
				ADD_FAILURE() << "reported as not stored";
			} catch (std::exception &e) {
				EXPECT_TRUE(dynamic_cast<VersionMismatchException *>(&e) ||
						dynamic_cast<SerializationError *>(&e)) << e.what();
			}
			// Blocks load top down: block 1 came before the damaged one.
			core::list<MapBlock *> blocks =
					m_map->getSectorNoGenerate(v2s16(3, 0))->getBlocks();
			ASSERT_EQ(blocks.getSize(), 1u);
			EXPECT_EQ((*blocks.begin())->getPos(), v3s16(3, 1, 0));
			// The map goes on: the neighbour can be generated now.
			EXPECT_NO_THROW(m_map->getSector(v2s16(4, 0), true));
		}
	}
}

TEST_F(ServerMapTest, VersionZeroBlockIsReadAndRewrittenOnlyAfterAChange)
{
	makeStoredWorld({v2s16(0, 0)}, {});
	std::vector<u8> v0(BLOCK_FILE_SIZE_V0);
	v0[0] = 0;
	v0[1] = 1; // probably dark
	for (size_t i = 0; i < 4096; i++)
		v0[2 + i] = (u8)(i % 5 == 0 ? MATERIAL_STONE : MATERIAL_AIR);
	std::string file = sectorPath("00000000/0002");
	writeFile(file, v0);

	openMap();
	MapBlock *b = m_map->getSectorNoGenerate(v2s16(0, 0))->getBlockNoCreate(2);
	EXPECT_FALSE(b->getChangedFlag());
	EXPECT_TRUE(b->getProbablyDark());
	for (s16 z = 0; z < 16; z++)
		for (s16 y = 0; y < 16; y++)
			for (s16 x = 0; x < 16; x++) {
				size_t i = z * 256 + y * 16 + x;
				ASSERT_EQ(b->getNode(x, y, z).d, v0[2 + i]) << i;
			}
	save(true);
	EXPECT_EQ(readFile(file), v0);

	MapNode grass(MATERIAL_GRASS, 0.0, 9);
	b->setNode(1, 0, 0, grass);
	save(true);
	std::vector<u8> v1 = readFile(file);
	ASSERT_EQ(v1.size(), BLOCK_FILE_SIZE);
	EXPECT_EQ(v1[0], 1);
	EXPECT_EQ(v1[1], 1);
	EXPECT_EQ(v1[2 + 0], MATERIAL_STONE);
	EXPECT_EQ(v1[2 + 2], MATERIAL_GRASS);
	EXPECT_EQ(v1[2 + 3], 9);
}

// A sector generated next to one that is only on disk loads it and continues
// its border: a corner that the seeding takes from the stored sector keeps
// the stored height, and where the new sector's border is the stored
// sector's first row or column, both hold the same heights afterwards.
TEST_F(ServerMapTest, SectorGeneratedBesideAStoredOneTakesItsBorder)
{
	// The shared line is the stored sector's, whichever side it is on, and
	// the stored sector is left as it was (its blocks were made from it).
	struct Case
	{
		v2s16 sector;
		FixedHeightmap::Side new_side;
		FixedHeightmap::Side stored_side;
	} cases[] = {
		{v2s16(-1, 0), FixedHeightmap::SIDE_EAST, FixedHeightmap::SIDE_WEST},
		{v2s16(0, -1), FixedHeightmap::SIDE_NORTH, FixedHeightmap::SIDE_SOUTH},
		{v2s16(1, 0), FixedHeightmap::SIDE_WEST, FixedHeightmap::SIDE_EAST},
		{v2s16(0, 1), FixedHeightmap::SIDE_SOUTH, FixedHeightmap::SIDE_NORTH},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.sector.X << "," << c.sector.Y);
		freshDirectory();
		makeStoredWorld({v2s16(0, 0)}, {0});
		openMap();
		std::vector<f32> stored = m_map->getSectorNoGenerate(v2s16(0, 0))->getHeightmap()
				->borderLine(c.stored_side);
		ASSERT_EQ(stored.size(), 17u);
		m_map->timerUpdate(1000);
		EXPECT_TRUE(contains(save(true), "1 sectors unloaded"));
		EXPECT_THROW(m_map->Map::getSectorNoGenerate(v2s16(0, 0)), InvalidPositionException);

		FixedHeightmap *grid = m_map->getSector(c.sector, true)->getHeightmap();
		EXPECT_EQ(grid->borderLine(c.new_side), stored);
		MapSector *old = m_map->Map::getSectorNoGenerate(v2s16(0, 0));
		EXPECT_FALSE(old->differs_from_disk);
		EXPECT_EQ(old->getHeightmap()->borderLine(c.stored_side), stored);
		// And so they are stored.
		openMap();
		grid = m_map->getSectorNoGenerate(c.sector)->getHeightmap();
		EXPECT_EQ(grid->borderLine(c.new_side), stored);
	}
}

// Every save failure leaves the last good file as it was, reports the file's
// exception, and keeps the data marked for the next save.
TEST_F(ServerMapTest, FailedWriteKeepsTheOldFile)
{
	struct Case
	{
		const char *name;
		const char *file; // relative to the save directory
		const char *what;
		bool use_size_limit; // else the temporary is a link to /dev/full
		rlim_t size_limit;
	} cases[] = {
		{"block, disk full", "sectors/00000000/0000", "Cannot open block data", false, 0},
		{"sector heightmap, disk full", "sectors/00000000/heightmap",
				"Cannot open sector heightmap", false, 0},
		{"master heightmap, disk full", "master_heightmap", "Cannot open master heightmap",
				false, 0},
		// Big enough for the heightmaps, not for a block: the write stops
		// half-way.
		{"block, file size limit", "sectors/00000000/0000", "Cannot open block data", true,
				4096},
	};
	// A real full disk without mounting anything; missing, those rows are skipped.
	bool have_dev_full = stdfs::exists("/dev/full");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		if (!c.use_size_limit && !have_dev_full)
			continue;
		freshDirectory();
		makeStoredWorld({v2s16(0, 0)}, {0});
		openMap();
		std::string path = m_savedir + "/" + c.file;
		std::vector<u8> good = readFile(path);

		// Something to write in every file.
		MapSector *s = m_map->getSectorNoGenerate(v2s16(0, 0));
		s->setGroundHeight(v2s16(3, 3), 77.0);
		MapNode stone(MATERIAL_STONE);
		m_map->setNode(v3s16(1, 1, 1), stone);
		m_map->getSector(v2s16(40, 40), true); // grows the world heightmap

		stdfs::path p(path);
		std::string tmp = (p.parent_path() / ("." + p.filename().string() + ".tmp")).string();
		struct rlimit old_limit;
		void (*old_handler)(int) = SIG_DFL;
		if (c.use_size_limit) {
			old_handler = signal(SIGXFSZ, SIG_IGN);
			ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
			struct rlimit l = old_limit;
			l.rlim_cur = c.size_limit;
			ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &l), 0);
		} else {
			stdfs::create_symlink("/dev/full", tmp);
		}
		testing::internal::CaptureStdout();
		try {
			m_map->save(true);
			ADD_FAILURE() << "save succeeded";
		} catch (FileNotGoodException &e) {
			EXPECT_STREQ(e.what(), c.what);
		}
		testing::internal::GetCapturedStdout();
		if (c.use_size_limit) {
			setrlimit(RLIMIT_FSIZE, &old_limit);
			signal(SIGXFSZ, old_handler);
		}
		EXPECT_EQ(readFile(path), good);
		EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tmp))) << "temporary left";
		EXPECT_TRUE(contains(m_dout.str(), "ServerMap: Failed to write " + path));

		// Nothing was lost: the next save writes it all.
		save(true);
		openMap();
		EXPECT_EQ(m_map->getNode(v3s16(1, 1, 1)).d, MATERIAL_STONE);
		EXPECT_NEAR(m_map->getSectorNoGenerate(v2s16(0, 0))->getHeightmap()
				->getGroundHeight(v2s16(3, 3)), 77.0, 0.001);
		EXPECT_NO_THROW(m_map->getSectorNoGenerate(v2s16(40, 40)));
	}
	if (!have_dev_full)
		GTEST_SKIP() << "no /dev/full: the disk-full rows did not run";
}

} // namespace

// Several threads making overlapping blocks of one map at once (as the
// server's pool does) while another saves: every block is made once, every
// grid is complete, and the world written at the end reads back as it was
// in memory.
TEST(ServerMapConcurrency, ThreadsMakingBlocksWhileSavingKeepOneWorld)
{
	std::string tmp = makeTempDir("gm_servermap_threads");
	std::string dir = tmp + "/map";
	// The map reports its saves on std::cout; the test's failures stay visible.
	std::ostringstream quiet;
	std::streambuf *old_cout = std::cout.rdbuf(quiet.rdbuf());
	const s16 SIDE = 5;
	const int THREADS = 4;
	std::vector<v3s16> blocks;
	for (s16 x = 0; x < SIDE; x++)
		for (s16 z = 0; z < SIDE; z++)
			for (s16 y = -1; y <= 1; y++)
				blocks.push_back(v3s16(x, y, z));
	std::map<v3s16, std::vector<u8>> block_bytes;
	std::map<v2s16, std::vector<f32>> heights;
	{
		ServerMap map(dir);
		std::vector<std::map<v3s16, MapBlock *>> got(THREADS);
		std::vector<std::thread> threads;
		for (int t = 0; t < THREADS; t++)
			threads.emplace_back([&, t] {
				// Each thread walks the area from its own place and way.
				for (size_t k = 0; k < blocks.size(); k++) {
					size_t i = t % 2 ? blocks.size() - 1 - k : k;
					v3s16 p = blocks[(i + t * 11) % blocks.size()];
					got[t][p] = map.getBlock(p, true);
				}
			});
		threads.emplace_back([&] {
			for (int i = 0; i < 3; i++)
				map.save(true);
		});
		for (std::thread &th : threads)
			th.join();

		for (v3s16 p : blocks) {
			MapBlock *b = map.getBlockNoCreateNoEx(p);
			ASSERT_NE(b, nullptr);
			for (int t = 0; t < THREADS; t++)
				EXPECT_EQ(got[t][p], b) << "thread " << t;
			std::vector<u8> &bytes = block_bytes[p];
			bytes.resize(MapBlock::serializedLength(SER_FMT_VER_HIGHEST));
			b->serialize(bytes.data(), SER_FMT_VER_HIGHEST);
		}
		for (s16 x = 0; x < SIDE; x++)
			for (s16 z = 0; z < SIDE; z++) {
				FixedHeightmap *g = map.getSectorNoGenerate(v2s16(x, z))->getHeightmap();
				for (s16 a = 0; a <= 16; a++)
					for (s16 b = 0; b <= 16; b++) {
						f32 h = g->getGroundHeight(v2s16(a, b));
						EXPECT_GT(h, HEIGHT_VALID_MIN) << x << "," << z;
						heights[v2s16(x, z)].push_back(h);
					}
			}
		// Destruction saves what changed since the last save.
	}
	{
		ServerMap map(dir);
		for (v3s16 p : blocks) {
			MapBlock *b = map.getBlockNoCreateNoEx(p);
			ASSERT_NE(b, nullptr);
			std::vector<u8> bytes(MapBlock::serializedLength(SER_FMT_VER_HIGHEST));
			b->serialize(bytes.data(), SER_FMT_VER_HIGHEST);
			EXPECT_EQ(bytes, block_bytes[p]);
		}
		for (std::pair<const v2s16, std::vector<f32>> &s : heights) {
			FixedHeightmap *g = map.getSectorNoGenerate(s.first)->getHeightmap();
			for (s16 a = 0; a <= 16; a++)
				for (s16 b = 0; b <= 16; b++)
					// Stored in thousandths.
					EXPECT_NEAR(g->getGroundHeight(v2s16(a, b)), s.second[a * 17 + b], 0.001);
		}
	}
	std::cout.rdbuf(old_cout);
	removeTree(tmp);
}
