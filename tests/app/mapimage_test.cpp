// The picture of a world: a hand-made stored world with known columns,
// read back from the PNG file; damaged records are skipped with a warning;
// the world is never written.

#include "app/program.h"
#include "mapblock.h"
#include "mapimage.h"
#include "mapsector.h"
#include "servermap.h"
#include "tempdir.h"
#include "worldstore.h"
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <irrlicht.h>
#include <iostream>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace
{

struct Column
{
	s16 x, z;
	std::vector<std::pair<s16, u8> > nodes; // height, material
};

// Sector (0,0) holds block (0,0,0) with the columns below (everything else
// air); sector (1,0) only its heightmap; sector (0,1) one block whose file
// is cut short; sector (1,1) a heightmap file that is cut short.
const Column COLUMNS[] = {
	{0, 0, {{0, MATERIAL_STONE}, {5, MATERIAL_STONE}}},
	{1, 0, {{10, MATERIAL_GRASS}}},
	{2, 0, {{0, MATERIAL_WATER}}}, // the lowest: shade 0.6
	{3, 0, {{15, MATERIAL_TORCH}}}, // the highest: shade 1.0
	{4, 0, {{15, 9}}},
	{0, 1, {{2, MATERIAL_GRASS}, {3, MATERIAL_STONE}}}, // the highest node counts
};

void makeWorld(const std::string &dir)
{
	std::streambuf *old = std::cout.rdbuf(NULL); // the map's save lines
	{
		ServerMap map(dir);
		MapSector *s00 = map.getSectorNoGenerateNoEx(v2s16(0, 0));
		MapBlock *b = s00->createBlankBlock(0);
		for (const Column &c : COLUMNS)
			for (auto &n : c.nodes) {
				MapNode node(n.second);
				b->setNode(c.x, n.first, c.z, node);
			}
		map.getSector(v2s16(1, 0), true);
		MapSector *s01 = map.getSector(v2s16(0, 1), true);
		s01->createBlankBlock(2);
		map.getSector(v2s16(1, 1), true);
		map.save(false);
	}
	std::cout.clear();
	std::cout.rdbuf(old);
	std::filesystem::resize_file(dir + "/sectors/00000001/0002", 100);
	std::filesystem::resize_file(dir + "/sectors/00010001/heightmap", 10);
}

// Every file under dir with its bytes.
std::map<std::string, std::string> snapshot(const std::string &dir)
{
	std::map<std::string, std::string> files;
	for (auto &e : std::filesystem::recursive_directory_iterator(dir)) {
		std::ifstream f(e.path(), std::ios::binary);
		files[e.path().string()] = e.is_directory() ? "dir"
				: std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	}
	return files;
}

class MapImage : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_root = makeTempDir("gm_mapimage_test");
		m_map = m_root + "/map";
		makeWorld(m_map);
	}
	void TearDown() override { removeTree(m_root); }
	std::string m_root, m_map;
};

TEST_F(MapImage, KnownColumnsHaveTheirColours)
{
	std::map<std::string, std::string> before = snapshot(m_map);
	std::ostringstream err;
	std::string png = m_root + "/w.png";
	ASSERT_EQ(writeMapImage(createDirStore(m_map), m_map, png, err), 0) << err.str();
	EXPECT_EQ(snapshot(m_map), before) << "the world was written";

	std::string e = err.str();
	EXPECT_NE(e.find("WARNING: Skipped block (0,2,1) of sector (0,1): "), std::string::npos) << e;
	EXPECT_NE(e.find("WARNING: Skipped sector (1,1): its heightmap cannot be read"),
			std::string::npos)
			<< e;
	EXPECT_NE(e.find("map-image: wrote " + png + ": 32 x 32 pixels, one per node column, X 0 to "
							 "31 left to right, Z 31 to 0 top to bottom, 4 sectors in "),
			std::string::npos)
			<< e;

	IrrlichtDevice *device = createDevice(video::EDT_NULL);
	ASSERT_TRUE(device != NULL);
	video::IImage *image = device->getVideoDriver()->createImageFromFile(png.c_str());
	ASSERT_TRUE(image != NULL);
	EXPECT_EQ(image->getDimension(), core::dimension2d<u32>(32, 32));
	struct
	{
		s16 x, z;
		u32 a, r, g, b;
	} cases[] = {
		{0, 0, 255, 94, 94, 94},     // stone at 5: 0.6 + 0.4 * 5/15
		{1, 0, 255, 62, 139, 49},    // grass at 10
		{2, 0, 255, 24, 48, 120},    // water at 0
		{3, 0, 255, 250, 200, 60},   // torch at 15
		{4, 0, 255, 255, 0, 255},    // any other material
		{0, 1, 255, 87, 87, 87},     // stone at 3 above grass
		{5, 0, 0, 0, 0, 0},          // only air: transparent
		{15, 15, 0, 0, 0, 0},
		{20, 5, 0, 0, 0, 0},         // a sector without blocks
		{3, 20, 0, 0, 0, 0},         // a damaged block
		{20, 20, 0, 0, 0, 0},        // a damaged sector
	};
	for (auto &c : cases) {
		// +Z up: row 0 is Z 31.
		video::SColor p = image->getPixel(c.x, 31 - c.z);
		EXPECT_EQ(p.getAlpha(), c.a) << c.x << "," << c.z;
		if (c.a == 0)
			continue;
		EXPECT_EQ(p.getRed(), c.r) << c.x << "," << c.z;
		EXPECT_EQ(p.getGreen(), c.g) << c.x << "," << c.z;
		EXPECT_EQ(p.getBlue(), c.b) << c.x << "," << c.z;
	}
	image->drop();
	device->drop();
}

// The executable: --map-image with --map, from any folder; a missing world
// is an error that creates nothing.
TEST_F(MapImage, FromTheCommandLine)
{
	ASSERT_EQ(mkdir((m_root + "/bin").c_str(), 0755), 0);
	ASSERT_EQ(symlink(GM_BINARY, (m_root + "/bin/gravelmoor").c_str()), 0);
	struct
	{
		std::vector<std::string> args;
		int status;
		const char *err;
	} cases[] = {
		{{"--map-image", "../w.png"}, 0, "map-image: wrote ../w.png: 32 x 32 pixels"},
		{{"--map", "../nothing", "--map-image", "../n.png"}, 1, "ERROR: No world in ../nothing\n"},
	};
	for (auto &c : cases) {
		Program p(m_root, Launch::commandLine(c.args));
		ASSERT_EQ(p.waitExit(30.0), c.status) << p.output() << p.errors();
		EXPECT_NE(p.errors().find(c.err), std::string::npos) << p.errors();
	}
	EXPECT_TRUE(std::filesystem::exists(m_root + "/w.png"));
	EXPECT_FALSE(std::filesystem::exists(m_root + "/n.png"));
	EXPECT_FALSE(std::filesystem::exists(m_root + "/nothing"));
}

} // namespace
