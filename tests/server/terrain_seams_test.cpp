#include "servermap.h"
#include "mapblock.h"
#include "mapsector.h"
#include "tempdir.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

// How the surface of an area of sectors looks along the sector borders
// against inside them, from the sectors' grids as the block generator reads
// them (the top node of a column is its height truncated toward zero).
struct SeamStats
{
	double stone_x = 0;         // share of stone-topped columns on x = 0 or 15 of a sector
	double step_across = 0;     // mean |top difference| between neighbours across a border
	double step_inside = 0;     // the same between neighbours inside a sector
};

std::vector<f32> allHeights(FixedHeightmap *g)
{
	std::vector<f32> out;
	for (s16 y = 0; y <= 16; y++)
		for (s16 x = 0; x <= 16; x++)
			out.push_back(g->getGroundHeight(v2s16(x, y)));
	return out;
}

SeamStats seamStats(std::function<FixedHeightmap *(v2s16)> gridAt, s16 radius)
{
	SeamStats st;
	long stone = 0, stone_x = 0;
	double across = 0, inside = 0;
	long n_across = 0, n_inside = 0;
	auto top = [&](s32 x, s32 z) {
		v2s16 sp((s16)std::floor(x / 16.0), (s16)std::floor(z / 16.0));
		FixedHeightmap *g = gridAt(sp);
		return (s32)g->getGroundHeight(v2s16(x - sp.X * 16, z - sp.Y * 16));
	};
	s32 lo = -radius * 16, hi = (radius + 1) * 16 - 1;
	for (s32 z = lo; z <= hi; z++)
		for (s32 x = lo; x <= hi; x++) {
			v2s16 sp((s16)std::floor(x / 16.0), (s16)std::floor(z / 16.0));
			v2s16 local(x - sp.X * 16, z - sp.Y * 16);
			if (gridAt(sp)->getSlope(local).getLength() > 1.05f) {
				stone++;
				if (local.X == 0 || local.X == 15)
					stone_x++;
			}
			if (x < hi) {
				double d = std::abs(top(x + 1, z) - top(x, z));
				if (local.X == 15) {
					across += d;
					n_across++;
				} else {
					inside += d;
					n_inside++;
				}
			}
			if (z < hi) {
				double d = std::abs(top(x, z + 1) - top(x, z));
				if (local.Y == 15) {
					across += d;
					n_across++;
				} else {
					inside += d;
					n_inside++;
				}
			}
		}
	st.stone_x = stone ? (double)stone_x / stone : 0;
	st.step_across = across / n_across;
	st.step_inside = inside / n_inside;
	return st;
}

// A new world on a store of its own in a temporary directory, with a given
// seed; the map's console lines are swallowed.
class SeededWorld
{
public:
	explicit SeededWorld(uint64_t seed) : m_dir(makeTempDir("gm_seams_test"))
	{
		testing::internal::CaptureStdout();
		m_map.reset(new ServerMap(createDirStore(m_dir + "/map"), m_dir, seed));
		testing::internal::GetCapturedStdout();
	}
	// The world other has saved so far, opened by a map of its own (as
	// another server of one database opens it).
	SeededWorld(SeededWorld &other, uint64_t seed) : m_dir(makeTempDir("gm_seams_test"))
	{
		testing::internal::CaptureStdout();
		other.m_map->save(true);
		std::filesystem::copy(other.m_dir + "/map", m_dir + "/map",
				std::filesystem::copy_options::recursive);
		m_map.reset(new ServerMap(createDirStore(m_dir + "/map"), m_dir, seed));
		testing::internal::GetCapturedStdout();
	}
	~SeededWorld()
	{
		testing::internal::CaptureStdout();
		m_map.reset();
		testing::internal::GetCapturedStdout();
		removeTree(m_dir);
	}
	ServerMap &map() { return *m_map; }
	FixedHeightmap *grid(v2s16 p) { return m_map->getSector(p, true)->getHeightmap(); }

private:
	std::string m_dir;
	std::unique_ptr<ServerMap> m_map;
};

// The sectors -r..r on both axes, row by row.
std::vector<v2s16> area(s16 r)
{
	std::vector<v2s16> out;
	for (s16 z = -r; z <= r; z++)
		for (s16 x = -r; x <= r; x++)
			out.push_back(v2s16(x, z));
	return out;
}

TEST(TerrainSeams, OppositeOrdersAgreeBlockForBlock)
{
	const uint64_t seed = 20270102;
	std::vector<v2s16> sectors = area(3);
	SeededWorld forward(seed), backward(seed);
	for (size_t i = 0; i < sectors.size(); i++) {
		v2s16 f = sectors[i], b = sectors[sectors.size() - 1 - i];
		for (s16 y = -2; y <= 1; y++) {
			forward.map().getBlock(v3s16(f.X, y, f.Y), true);
			backward.map().getBlock(v3s16(b.X, 1 - (y + 2), b.Y), true);
		}
	}
	std::vector<u8> a(MapBlock::serializedLength(SER_FMT_VER_HIGHEST));
	std::vector<u8> b(a.size());
	for (v2s16 p : sectors) {
		EXPECT_EQ(allHeights(forward.grid(p)), allHeights(backward.grid(p))) << p.X << "," << p.Y;
		for (s16 y = -2; y <= 1; y++) {
			forward.map().getBlock(v3s16(p.X, y, p.Y), false)->serialize(&a[0], SER_FMT_VER_HIGHEST);
			backward.map().getBlock(v3s16(p.X, y, p.Y), false)->serialize(&b[0], SER_FMT_VER_HIGHEST);
			ASSERT_EQ(a, b) << "block " << p.X << "," << y << "," << p.Y;
		}
	}
	// And every shared line is one line.
	for (v2s16 p : sectors) {
		if (p.X < 3) {
			EXPECT_EQ(forward.grid(p)->borderLine(FixedHeightmap::SIDE_EAST),
					forward.grid(p + v2s16(1, 0))->borderLine(FixedHeightmap::SIDE_WEST));
		}
		if (p.Y < 3) {
			EXPECT_EQ(forward.grid(p)->borderLine(FixedHeightmap::SIDE_NORTH),
					forward.grid(p + v2s16(0, 1))->borderLine(FixedHeightmap::SIDE_SOUTH));
		}
	}
}

// Servers of one world make the sectors nobody stored yet each on its own:
// one beside neighbours it made itself (heights as it computed them),
// another beside the same neighbours read back from the store (heights as
// the records keep them). Both must make the same terrain.
TEST(TerrainSeams, ASectorBesideStoredNeighboursEqualsOneBesideMadeOnes)
{
	const uint64_t seed = 20270103;
	SeededWorld first(seed);
	// Stored before the copy: the sectors around (0,0) and their world grid.
	for (v2s16 p : area(1))
		first.map().getBlock(v3s16(p.X, 0, p.Y), true);
	SeededWorld second(first, seed);
	struct Case
	{
		const char *what;
		v2s16 sector;
	};
	const Case cases[] = {
		{"beside stored sectors", v2s16(2, 0)},
		{"diagonal to a stored sector", v2s16(-2, -2)},
		{"in a world grid made beside a stored one", v2s16(17, 3)},
		{"far from anything stored", v2s16(-40, 35)},
	};
	std::vector<u8> a(MapBlock::serializedLength(SER_FMT_VER_HIGHEST));
	std::vector<u8> b(a.size());
	for (const Case &c : cases) {
		v2s16 p = c.sector;
		EXPECT_EQ(allHeights(first.grid(p)), allHeights(second.grid(p))) << c.what;
		for (s16 y = -2; y <= 1; y++) {
			first.map().getBlock(v3s16(p.X, y, p.Y), true)->serialize(&a[0], SER_FMT_VER_HIGHEST);
			second.map().getBlock(v3s16(p.X, y, p.Y), true)->serialize(&b[0], SER_FMT_VER_HIGHEST);
			EXPECT_EQ(a, b) << c.what << ": block " << p.X << "," << y << "," << p.Y;
		}
	}
}

TEST(TerrainSeams, SectorBordersAreNoSteeperThanTheirInside)
{
	// Before, steps across borders were about twice those inside, and up to
	// a third of stone-topped columns lay on x = 0 or 15 of a sector (an
	// eighth expected). The one-sided slope at x = 0 of every sector
	// still shows a little.
	for (uint64_t seed : {1, 2, 3, 4, 5, 6}) {
		SCOPED_TRACE(seed);
		SeededWorld w(seed);
		SeamStats st = seamStats([&](v2s16 p) { return w.grid(p); }, 4);
		EXPECT_LT(st.step_across, st.step_inside * 1.2);
		EXPECT_LT(st.stone_x, 0.2);
	}
}

} // namespace
