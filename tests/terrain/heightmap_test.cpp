/*
 * Checks single height grids, the endless map assembled from them, the forwarding wrapper and the
 * shared slope calculation, by comparing heights, stored bytes and exceptions with values worked
 * out by hand. Most tests place a grid over an in-memory master whose known points, write log and
 * refusal switch they control, so what passes between grid and master can be asserted directly.
 * Tests of random generation call srand() first, because rand() is state shared by the whole
 * process, while the later seeded tests pass a seed to the heightmap instead. The storage tests
 * rely on one layout: an 18-byte map header, then for each grid a 4-byte position and its heights
 * as 4-byte thousandths, row by row.
 */
#include "heightmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// A master of the test's own: sparse known heights; records every write and
// can refuse them the way a missing neighbour does.
class SparseHeightmap : public Heightmap
{
public:
	// A point that was never set reads as unknown whatever the generate flag says, so reading this
	// master neither throws nor creates anything.
	f32 getGroundHeight(v2s16 p, bool generate = false) override
	{
		(void)generate;
		auto i = known.find(key(p));
		return i == known.end() ? HEIGHT_UNKNOWN : i->second;
	}
	// The attempt is logged before the refusal is considered, so a test can count writes that were
	// turned away. A refused write leaves the stored height as it was.
	void setGroundHeight(v2s16 p, f32 y, bool generate = false) override
	{
		(void)generate;
		writes.push_back(std::make_pair(p, y));
		if (refuse_writes)
			throw InvalidPositionException();
		known[key(p)] = y;
	}
	// Plants a height without touching the write log, so an empty log still means that the code
	// under test wrote nothing.
	void set(s16 x, s16 y, f32 h) { known[key(v2s16(x, y))] = h; }

	// The pair supplies the ordering that std::map needs for its keys.
	static std::pair<int, int> key(v2s16 p) { return std::make_pair(p.X, p.Y); }

	std::map<std::pair<int, int>, f32> known;
	// Attempts in call order, refused ones included, in master coordinates. Tests that check
	// several cases on one master clear it between them.
	std::vector<std::pair<v2s16, f32>> writes;
	bool refuse_writes = false;
};

// The number of rand() draws made since srand(seed) by the time of the call.
int drawsSince(unsigned seed, int after_value)
{
	// Replays the sequence from its start and returns the index of the first match. The caller
	// seeds, runs the code under test and takes one more draw: if that draw turns up at index 21,
	// the code consumed 21 values before it. The seed must be the one the caller used.
	srand(seed);
	for (int i = 0; i < 10000; i++)
		if (rand() == after_value)
			return i;
	// Not found within 10000 draws; no expected count is negative, so the comparison in the test
	// then fails.
	return -1;
}

f32 at(FixedHeightmap &hm, int x, int y) { return hm.getGroundHeight(v2s16(x, y)); }

} // namespace

/*
	FixedHeightmap
*/

TEST(FixedHeightmap, NewGridIsUnknownEverywhereAndOutside)
{
	SparseHeightmap master;
	// Blocksize 4 means 5 by 5 points, since both border lines belong to the grid: valid
	// coordinates run from 0 to 4 inclusive.
	FixedHeightmap hm(&master, v2s16(0, 0), 4);
	for (int y = 0; y <= 4; y++)
		for (int x = 0; x <= 4; x++)
			EXPECT_EQ(at(hm, x, y), HEIGHT_UNKNOWN) << x << "," << y;
	EXPECT_EQ(at(hm, -1, 0), HEIGHT_UNKNOWN);
	EXPECT_EQ(at(hm, 5, 0), HEIGHT_UNKNOWN);
	// The two predicates divide the plane differently. (5,0) and (0,-1) are past the edge, (4,4)
	// is the last point inside, (4,2) lies on the line x = 4, and (1,3) touches no edge.
	EXPECT_TRUE(hm.overborder(v2s16(5, 0)));
	EXPECT_TRUE(hm.overborder(v2s16(0, -1)));
	EXPECT_FALSE(hm.overborder(v2s16(4, 4)));
	EXPECT_TRUE(hm.atborder(v2s16(4, 2)));
	EXPECT_FALSE(hm.atborder(v2s16(1, 3)));
}

// The blocksize-4 grid over a master that knows nothing and refuses every
// write: the exact fractions of the mean-only diamond-square.
TEST(FixedHeightmap, GenerateWithoutRandomnessGivesExactMeans)
{
	SparseHeightmap master;
	// Generation has to absorb these refusals and still finish its own copy of the grid.
	master.refuse_writes = true;
	FixedHeightmap hm(&master, v2s16(0, 0), 4);
	// The order runs around the square: (0,0), (b,0), (b,b), (0,b). Row 0 therefore starts and
	// ends at 0 and row 4 at 1, so heights rise with y.
	f32 corners[4] = {0, 0, 1, 1};
	srand(7);
	// A randmax of 0 cancels the displacement but not the draws, which is why the draw count can
	// still be checked below.
	hm.generateContinued(0, 0.5, corners);
	int next = rand();

	// Indexed [y][x]. The centre is the mean of the corners, 1/2. Point (2,0) has three known
	// neighbours, 0, 0 and 1/2, giving 1/6. Point (1,1) averages its diagonals 0, 1/6, 1/2 and 1/2
	// to 7/24, and then (1,0) averages 0, 1/6 and 7/24 to 11/72. A border mean divides by three
	// because the point beyond the edge is unknown.
	const double expected[5][5] = {
		{0, 11 / 72., 1 / 6., 11 / 72., 0},
		{19 / 72., 7 / 24., 5 / 16., 7 / 24., 19 / 72.},
		{0.5, 0.5, 0.5, 0.5, 0.5},
		{53 / 72., 17 / 24., 11 / 16., 17 / 24., 53 / 72.},
		{1, 61 / 72., 5 / 6., 61 / 72., 1},
	};
	for (int y = 0; y <= 4; y++)
		for (int x = 0; x <= 4; x++)
			EXPECT_NEAR(at(hm, x, y), expected[y][x], 1e-6) << x << "," << y;

	// One draw per computed point: 25 points less the 4 corners.
	EXPECT_EQ(drawsSince(7, next), 21);
	// Every border point but the corners was offered to the master.
	EXPECT_EQ(master.writes.size(), 12u);
}

TEST(FixedHeightmap, EqualCornersWithoutRandomnessGiveAFlatGrid)
{
	// Sums and means of these values are exact in f32, so the comparison below can demand equality
	// instead of a tolerance.
	const f32 values[] = {0, 5, -2.5, 1000};
	for (f32 b : values) {
		SparseHeightmap master;
		FixedHeightmap hm(&master, v2s16(-3, 2), 16);
		f32 corners[4] = {b, b, b, b};
		hm.generateContinued(0, 0.6, corners);
		for (int y = 0; y <= 16; y++)
			for (int x = 0; x <= 16; x++)
				ASSERT_EQ(at(hm, x, y), b) << x << "," << y << " b=" << b;
	}
}

// Randomness is bounded by randmax on the coarsest pass and shrinks by
// randfactor on each finer one; each draw is in [-1, 1).
TEST(FixedHeightmap, RandomDisplacementStaysWithinItsAmplitudes)
{
	SparseHeightmap master;
	// With writes refused the master stays empty, so the second grid below starts from the same
	// knowledge as the first.
	master.refuse_writes = true;
	FixedHeightmap hm(&master, v2s16(0, 0), 16);
	f32 corners[4] = {0, 0, 0, 0};
	srand(12345);
	hm.generateContinued(10, 0.5, corners);
	// Blocksize 16 is worked at steps 16, 8, 4 and 2, with amplitudes 10, 5, 2.5 and 1.25, which
	// add up to 18.75.
	f32 bound = 10 + 5 + 2.5 + 1.25; // sum of the four passes' amplitudes
	bool any_nonzero = false;
	for (int y = 0; y <= 16; y++)
		for (int x = 0; x <= 16; x++) {
			f32 h = at(hm, x, y);
			EXPECT_LE(std::abs(h), bound);
			// Without this flag an all-zero grid would satisfy the bound and the test would prove
			// nothing about randomness.
			any_nonzero |= h != 0;
		}
	EXPECT_TRUE(any_nonzero);
	// The same seed gives the same grid.
	FixedHeightmap again(&master, v2s16(0, 0), 16);
	// The first run has advanced the shared generator, so it must be seeded again before the runs
	// can be compared.
	srand(12345);
	again.generateContinued(10, 0.5, corners);
	for (int y = 0; y <= 16; y++)
		for (int x = 0; x <= 16; x++)
			ASSERT_EQ(at(hm, x, y), at(again, x, y));
}

// Corners that a seed line reaches keep the master's height; the others
// come from the list. Later seeds win where lines meet.
TEST(FixedHeightmap, SeededCornersWinOverGivenCorners)
{
	// Grid at (2, -1) with blocksize 4: origin O = (8, -4) on the master.
	struct Line
	{
		// The five points are start + i * dir for i from 0 to 4. A dir of (0,0) sets the same
		// point five times, which gives a single known point.
		v2s16 start; // relative to O; five points along dir
		v2s16 dir;
		f32 h;
	};
	struct Case
	{
		const char *name;
		std::vector<Line> lines;
		// The expected corner heights, in the same order as the list handed to generation, which
		// is always 1, 2, 3, 4.
		f32 corners[4]; // (0,0), (b,0), (b,b), (0,b)
	};
	// Row -1 and column -1 lie just outside the grid and are copied onto row 0 and column 0; row b
	// and column b lie on the grid's own border. In the case with two lines, row -1 first gives 55
	// to (0,0) and (4,0), then column -1 overwrites (0,0) with 77 and also sets (0,4). In the last
	// case the lines that end at (b,b) begin at unknown points, so the copying stops before it
	// gets there.
	const Case cases[] = {
		{"nothing known", {}, {1, 2, 3, 4}},
		{"row -1", {{v2s16(0, -1), v2s16(1, 0), 77}}, {77, 77, 3, 4}},
		{"row b", {{v2s16(0, 4), v2s16(1, 0), 77}}, {1, 2, 77, 77}},
		{"column -1", {{v2s16(-1, 0), v2s16(0, 1), 77}}, {77, 2, 3, 77}},
		{"column b", {{v2s16(4, 0), v2s16(0, 1), 77}}, {1, 77, 77, 4}},
		{"(0,0) from column -1 over row -1",
				{{v2s16(0, -1), v2s16(1, 0), 55}, {v2s16(-1, 0), v2s16(0, 1), 77}},
				{77, 55, 3, 77}},
		{"(b,b) known alone is not reached", {{v2s16(4, 4), v2s16(0, 0), 77}},
				{1, 2, 3, 4}},
	};
	// Follows the order of the corner list, so the third entry is the far corner and not the start
	// of the second row.
	const v2s16 cp[4] = {v2s16(0, 0), v2s16(4, 0), v2s16(4, 4), v2s16(0, 4)};
	for (const Case &c : cases) {
		SparseHeightmap master;
		// The offsets 8 and -4 are the grid position (2,-1) times the blocksize 4, which turns
		// points relative to the grid into master coordinates.
		for (const Line &l : c.lines)
			for (int i = 0; i <= 4; i++)
				master.set(8 + l.start.X + l.dir.X * i, -4 + l.start.Y + l.dir.Y * i, l.h);
		FixedHeightmap hm(&master, v2s16(2, -1), 4);
		f32 corners[4] = {1, 2, 3, 4};
		hm.generateContinued(0, 0, corners);
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(hm.getGroundHeight(cp[i]), c.corners[i]) << c.name << " corner " << i;
	}
}

// The "borders seeded:" trace shows exactly what the seeds copied.
TEST(FixedHeightmap, SeedLinesStopAtTheFirstUnknownMasterPoint)
{
	struct Case
	{
		const char *name;
		// The line is copied from x = 0 upwards, so this decides whether copying can begin at all.
		int first_known_x; // master knows row -1 (relative to O) from here on
		const char *row0;  // grid row 0 after seeding
	};
	// With x = 0 unknown the copy ends at its first step, and the four known points after it are
	// not taken: the whole row stays unknown.
	const Case cases[] = {
		{"whole line", 0, " 9.0   9.0   9.0   9.0   9.0  "},
		{"line from x=1", 1, "  -     -     -     -     -   "},
	};
	for (const Case &c : cases) {
		SparseHeightmap master;
		for (int x = c.first_known_x; x <= 4; x++)
			master.set(4 + x, -1, 9);
		FixedHeightmap hm(&master, v2s16(1, 0), 4);
		f32 corners[4] = {0, 0, 0, 0};
		// This flag is global. It is switched off again before the first ASSERT below, because a
		// failed ASSERT returns from the test at once and would leave the trace on for later
		// tests.
		g_heightmap_debugprint = true;
		testing::internal::CaptureStdout();
		hm.generateContinued(0, 0, corners);
		std::string out = testing::internal::GetCapturedStdout();
		g_heightmap_debugprint = false;

		// Position 0 rather than mere presence: the heading has to be the very first output.
		EXPECT_EQ(out.find("FixedHeightmap(1,0)::generateContinued()\n"), 0u) << c.name;
		size_t s = out.find("borders seeded:\nFixedHeightmap::print(): size is 5x5\n");
		ASSERT_NE(s, std::string::npos) << c.name;
		std::string seeded = out.substr(s);
		// Cuts just past the size line; the 4 is the length of "5x5\n". The text up to the next
		// newline is then grid row 0.
		seeded = seeded.substr(seeded.find("5x5\n") + 4);
		EXPECT_EQ(seeded.substr(0, seeded.find('\n')), c.row0) << c.name;
		EXPECT_NE(out.find("corners filled:\n"), std::string::npos);
		EXPECT_NE(out.find("MakeDiamonds a=4 result:\n"), std::string::npos);
		EXPECT_NE(out.find("MakeSquares a=2 result:\n"), std::string::npos);
	}
}

TEST(FixedHeightmap, GenerationDiscardsWhatTheGridHeld)
{
	SparseHeightmap master;
	master.refuse_writes = true;
	FixedHeightmap hm(&master, v2s16(0, 0), 4);
	// Both a computed point and a given corner are filled in advance. A leftover 500 would show up
	// directly here or through the means taken from it.
	hm.setGroundHeight(v2s16(2, 2), 500);
	hm.setGroundHeight(v2s16(0, 0), 500);
	f32 corners[4] = {1, 1, 1, 1};
	hm.generateContinued(0, 0, corners);
	EXPECT_EQ(at(hm, 2, 2), 1);
	EXPECT_EQ(at(hm, 0, 0), 1);
}

TEST(FixedHeightmap, RefusedGenerationThrowsAndLeavesTheGridAlone)
{
	// None of these is a positive power of two. 6 and 12 can be halved at first but arrive at 3,
	// so testing only whether the size is even would let them through.
	const s32 sizes[] = {0, 3, 6, 12};
	for (s32 size : sizes) {
		SparseHeightmap master;
		// A known point beside (0,0) is bait: if borders were seeded before the size is checked,
		// (0,0) would become 4 instead of keeping its 3.5.
		master.set(-1, 0, 4);
		FixedHeightmap hm(&master, v2s16(0, 0), size);
		hm.setGroundHeight(v2s16(0, 0), 3.5);
		f32 corners[4] = {1, 1, 1, 1};
		// Remembers the first draw for this seed and rewinds. If the next draw after both refused
		// calls is the same value, neither of them used the generator.
		srand(3);
		int first = rand();
		srand(3);
		EXPECT_THROW(hm.generateContinued(1, 0.5, corners), HeightmapBlocksizeException)
				<< size;
		EXPECT_THROW(hm.DiamondSquare(1, 0.5), HeightmapBlocksizeException) << size;
		EXPECT_EQ(rand(), first) << "no draw was made, size " << size;
		EXPECT_EQ(at(hm, 0, 0), 3.5f) << size;
		if (size > 0) {
			EXPECT_EQ(at(hm, 1, 0), HEIGHT_UNKNOWN) << size;
		}
		EXPECT_TRUE(master.writes.empty()) << size;
	}
}

TEST(FixedHeightmap, LocalAndParentWrites)
{
	SparseHeightmap master;
	// Grid at (1, 1) with blocksize 4: master origin (4, 4).
	FixedHeightmap hm(&master, v2s16(1, 1), 4);

	// The plain setter accepts only points the grid holds, here 0 to 4 on each axis. The parent
	// variant below takes outside points as well and passes them on.
	EXPECT_THROW(hm.setGroundHeight(v2s16(5, 0), 1), InvalidPositionException);
	EXPECT_THROW(hm.setGroundHeight(v2s16(0, -1), 1), InvalidPositionException);
	hm.setGroundHeight(v2s16(2, 2), 6);
	EXPECT_TRUE(master.writes.empty()) << "the local write never reaches the master";

	struct Case
	{
		v2s16 p;
		bool to_master;
		bool local;
	};
	// Master positions are the local ones plus (4,4), so the outside point (5,0) is written at
	// (9,4). Border points are written twice because neighbouring grids share them.
	const Case cases[] = {
		{v2s16(5, 0), true, false}, // outside: master only
		{v2s16(0, 2), true, true},  // border: both
		{v2s16(4, 4), true, true},
		{v2s16(2, 1), false, true}, // interior: local only
	};
	for (const Case &c : cases) {
		master.writes.clear();
		hm.setGroundHeightParent(c.p, 2.25);
		if (c.to_master) {
			ASSERT_EQ(master.writes.size(), 1u);
			EXPECT_EQ(master.writes[0].first, c.p + v2s16(4, 4));
			EXPECT_EQ(master.writes[0].second, 2.25f);
		} else {
			EXPECT_TRUE(master.writes.empty());
		}
		// For the outside point the grid has nowhere to keep the height, so its own read stays
		// unknown even though the master took the write.
		EXPECT_EQ(hm.getGroundHeight(c.p), c.local ? 2.25f : HEIGHT_UNKNOWN);
	}

	// A refused master write still leaves the local copy.
	master.refuse_writes = true;
	hm.setGroundHeightParent(v2s16(0, 3), -1.5);
	EXPECT_EQ(at(hm, 0, 3), -1.5f);
	// Outside the grid and refused by the master, the height has nowhere to go; the call drops it
	// without an exception.
	EXPECT_NO_THROW(hm.setGroundHeightParent(v2s16(-1, 3), 1));

	// Reads: the local height where known, else the master's.
	master.set(4 + 1, 4 + 3, 8);
	// The master's 99 competes with the local 6 set earlier at (2,2), and the local height has to
	// win.
	master.set(4 + 2, 4 + 2, 99);
	master.set(4 - 1, 4 + 0, 12);
	EXPECT_EQ(hm.getGroundHeightParent(v2s16(1, 3)), 8);
	EXPECT_EQ(hm.getGroundHeightParent(v2s16(2, 2)), 6);
	EXPECT_EQ(hm.getGroundHeightParent(v2s16(-1, 0)), 12);
	// Known neither to the grid nor to the master: the result is the unknown marker, not an
	// exception.
	EXPECT_EQ(hm.getGroundHeightParent(v2s16(3, 3)), HEIGHT_UNKNOWN);
}

TEST(FixedHeightmap, NeighbourAveragesSkipUnknownPoints)
{
	SparseHeightmap master;
	FixedHeightmap hm(&master, v2s16(0, 0), 4);
	hm.setGroundHeight(v2s16(3, 2), 2);
	hm.setGroundHeight(v2s16(1, 2), 4);
	hm.setGroundHeight(v2s16(3, 3), 10);
	master.set(-1, -1, 30); // outside the grid: comes from the master
	// At distance 1 the axis neighbours of (2,2) are 2, 4 and two unknowns. Only known heights
	// enter both sum and divisor, so the mean is 6 / 2 = 3.
	EXPECT_EQ(hm.avgNeighbours(v2s16(2, 2), 1), 3);
	// (3,3) is the only known diagonal neighbour, so its 10 is the mean by itself.
	EXPECT_EQ(hm.avgDiagNeighbours(v2s16(2, 2), 1), 10);
	EXPECT_EQ(hm.avgDiagNeighbours(v2s16(0, 0), 1), 30);
}

TEST(FixedHeightmapDeathTest, AverageOfNoKnownNeighbourIsAProgrammingError)
{
	SparseHeightmap master;
	FixedHeightmap hm(&master, v2s16(0, 0), 4);
	// With all four neighbours unknown the divisor would be zero. The process must die, and the
	// pattern is matched against what it prints on standard error.
	EXPECT_DEATH(hm.avgNeighbours(v2s16(2, 2), 1), "count > 0");
}

TEST(FixedHeightmap, PrintShowsUnknownAndKnownHeights)
{
	SparseHeightmap master;
	// Blocksize 1 gives 2 by 2 points. (0,1) is left unset to show the dash, and 123.375 is
	// printed with one decimal as 123.4.
	FixedHeightmap hm(&master, v2s16(0, 0), 1);
	hm.setGroundHeight(v2s16(0, 0), 5);
	hm.setGroundHeight(v2s16(1, 0), -2.5);
	hm.setGroundHeight(v2s16(1, 1), 123.375);
	testing::internal::CaptureStdout();
	hm.print();
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
			"FixedHeightmap::print(): size is 2x2\n"
			" 5.0  -2.5  \n"
			"  -    123.4 \n");
}

TEST(FixedHeightmap, SerializeStoresThousandthsTruncatedTowardZero)
{
	struct Case
	{
		f32 height;
		u8 bytes[4];
		f32 read_back;
	};
	// Records are 32-bit two's complement, high byte first. 2.5 becomes 2500, or 0x09C4, and -2.5
	// becomes -2500, or 0xFFFFF63C. The fraction is cut, not floored: -1.2349 is stored as -1234,
	// where flooring would give -1235.
	const Case cases[] = {
		{2.5, {0x00, 0x00, 0x09, 0xC4}, 2.5},
		{-2.5, {0xFF, 0xFF, 0xF6, 0x3C}, -2.5},
		{0.0009, {0, 0, 0, 0}, 0},
		{-0.0009, {0, 0, 0, 0}, 0},
		{1.2349, {0x00, 0x00, 0x04, 0xD2}, 1.234},
		// f32 0.251 is a hair below 0.251: still 251, not 250
		{0.251, {0x00, 0x00, 0x00, 0xFB}, 0.251},
		{-0.251, {0xFF, 0xFF, 0xFF, 0x05}, -0.251},
		{-1.2349, {0xFF, 0xFF, 0xFB, 0x2E}, -1.234},
	};
	for (const Case &c : cases) {
		SparseHeightmap master;
		FixedHeightmap hm(&master, v2s16(0, 0), 1);
		// i walks the points row by row, so i = 3 is (1,1), whose record is the last of the four
		// and starts at byte 12.
		for (int i = 0; i < 4; i++)
			hm.setGroundHeight(v2s16(i % 2, i / 2), i == 3 ? c.height : 0);
		u8 buf[16];
		hm.serialize(buf, 1);
		EXPECT_EQ(memcmp(buf + 12, c.bytes, 4), 0) << c.height;

		FixedHeightmap back(&master, v2s16(0, 0), 1);
		back.deSerialize(buf, 1);
		EXPECT_NEAR(at(back, 1, 1), c.read_back, 1e-6) << c.height;
		EXPECT_EQ(at(back, 0, 0), 0);
	}
}

// Loading and saving again must give the same records, or every save of an
// unchanged world would move its heights. f32 tells thousandths apart up to
// about ±16384 nodes.
TEST(FixedHeightmap, StoredRecordsSurviveLoadingAndSavingAgain)
{
	SparseHeightmap master;
	FixedHeightmap hm(&master, v2s16(0, 0), 16);
	// 17 by 17 points of 4 bytes each make 1156.
	std::vector<u8> in(1156), out(1156);
	// Each pass fills one grid with 289 values spaced 997 apart, and the next pass continues where
	// it ended, covering about -16000 to 16000 nodes. Since 997 shares no factor with 1000, the
	// thousandths digits keep changing from value to value.
	for (s32 start = -16000000; start + 289 * 997 < 16000000; start += 289 * 997) {
		for (int i = 0; i < 289; i++)
			writeS32(&in[i * 4], start + i * 997);
		hm.deSerialize(in.data(), 1);
		hm.serialize(out.data(), 1);
		ASSERT_EQ(in, out) << "records from " << start;
	}
}

TEST(FixedHeightmap, GeneratedGridSurvivesStoring)
{
	SparseHeightmap master;
	master.refuse_writes = true;
	FixedHeightmap hm(&master, v2s16(0, 0), 16);
	f32 corners[4] = {3, -4, 5, 6};
	srand(99);
	hm.generateContinued(42, 0.6, corners);
	ASSERT_EQ(hm.serializedLength(1), 1156u);
	std::vector<u8> buf(1156);
	hm.serialize(buf.data(), 1);
	FixedHeightmap back(&master, v2s16(0, 0), 16);
	back.deSerialize(buf.data(), 1);
	// Truncation loses less than one thousandth per height, hence the tolerance of 0.001.
	for (int y = 0; y <= 16; y++)
		for (int x = 0; x <= 16; x++)
			ASSERT_NEAR(at(back, x, y), at(hm, x, y), 0.001) << x << "," << y;
}

TEST(FixedHeightmap, FormatVersionsAndLengths)
{
	EXPECT_EQ(FixedHeightmap::serializedLength(1, 16), 1156u);
	EXPECT_EQ(FixedHeightmap::serializedLength(1, 4), 100u);
	SparseHeightmap master;
	FixedHeightmap hm(&master, v2s16(0, 0), 1);
	for (int i = 0; i < 4; i++)
		hm.setGroundHeight(v2s16(i % 2, i / 2), 1);

	struct Case
	{
		const char *message;
		// Lambdas without captures convert to this plain function pointer, so static and member
		// calls fit in one table. Each must throw; returning normally counts as a failure.
		void (*call)(FixedHeightmap &, u8 *);
	};
	const Case cases[] = {
		{"ERROR: serializedLength: FixedHeightmap format not supported",
				[](FixedHeightmap &, u8 *) { FixedHeightmap::serializedLength(2, 16); }},
		{"ERROR: serializedLength: FixedHeightmap format not supported",
				[](FixedHeightmap &h, u8 *) { h.serializedLength(0); }},
		{"ERROR: serialize: FixedHeightmap format not supported",
				[](FixedHeightmap &h, u8 *b) { h.serialize(b, 2); }},
		{"ERROR: deSerialize: FixedHeightmap format not supported",
				[](FixedHeightmap &h, u8 *b) { h.deSerialize(b, 2); }},
	};
	for (const Case &c : cases) {
		u8 buf[16];
		// The pattern reveals any byte written before the version check. In the deSerialize case
		// it is also the input, and reading it would replace the heights of 1 checked below.
		memset(buf, 0xAB, sizeof buf);
		try {
			c.call(hm, buf);
			ADD_FAILURE() << "no exception for " << c.message;
		} catch (VersionMismatchException &e) {
			EXPECT_STREQ(e.what(), c.message);
		}
		for (u8 b : buf)
			ASSERT_EQ(b, 0xAB) << "nothing written for " << c.message;
		EXPECT_EQ(at(hm, 0, 0), 1) << "nothing read for " << c.message;
	}
}

TEST(FixedHeightmap, SerializeRefusesHeightsThatDoNotFitARecord)
{
	// Scaled by 1000, -3000000 gives -3000000000 and 2200000 gives 2200000000, both beyond the s32
	// range of about ±2147483648. The unknown marker must not be stored as if it were a height.
	const f32 bad[] = {HEIGHT_UNKNOWN, -3000000.0f, 2200000.0f};
	for (f32 h : bad) {
		SparseHeightmap master;
		FixedHeightmap hm(&master, v2s16(0, 0), 1);
		for (int i = 0; i < 4; i++)
			hm.setGroundHeight(v2s16(i % 2, i / 2), 1);
		// The bad height sits at the last point, after three that fit. An untouched buffer
		// therefore shows that the whole grid is checked before the first record is written.
		hm.setGroundHeight(v2s16(1, 1), h);
		u8 buf[16];
		memset(buf, 0xAB, sizeof buf);
		EXPECT_THROW(hm.serialize(buf, 1), SerializationError) << h;
		for (u8 b : buf)
			ASSERT_EQ(b, 0xAB) << "nothing written for " << h;
	}
}

TEST(Heightmappish, SlopeUsesTheKnownNeighbours)
{
	struct Case
	{
		const char *name;
		f32 left, right, down, up; // HEIGHT_UNKNOWN leaves the point unknown
		v2f32 slope;
	};
	const f32 U = HEIGHT_UNKNOWN;
	// The centre height is 3. With both neighbours known the slope is half their difference: (5 -
	// 2) / 2 = 1.5. With one known it is the step to that side: 5 - 3 = 2 or 3 - 2 = 1. If either
	// axis has no known neighbour both components are zero, even though the other axis alone would
	// give 1.
	const Case cases[] = {
		{"central on both axes", 2, 5, 2, 4, v2f32(1.5, 1)},
		{"left unknown: one-sided to the right", U, 5, 2, 4, v2f32(2, 1)},
		{"right unknown: one-sided to the left", 2, U, 2, 4, v2f32(1, 1)},
		{"nothing known on x", U, U, 2, 4, v2f32(0, 0)},
		{"nothing known on z", 2, 5, U, U, v2f32(0, 0)},
	};
	for (const Case &c : cases) {
		SparseHeightmap hm;
		hm.set(0, 0, 3);
		if (c.left != U)
			hm.set(-1, 0, c.left);
		if (c.right != U)
			hm.set(1, 0, c.right);
		if (c.down != U)
			hm.set(0, -1, c.down);
		if (c.up != U)
			hm.set(0, 1, c.up);
		v2f32 s = hm.getSlope(v2s16(0, 0));
		EXPECT_FLOAT_EQ(s.X, c.slope.X) << c.name;
		EXPECT_FLOAT_EQ(s.Y, c.slope.Y) << c.name;
	}
}

// The grid's own slope reads it directly; it must agree with the interface's
// everywhere, the border and outside included.
TEST(FixedHeightmap, SlopeAgreesWithTheInterfaceVersion)
{
	SparseHeightmap master;
	master.refuse_writes = true;
	FixedHeightmap hm(&master, v2s16(0, 0), 16);
	f32 corners[4] = {0, 3, -2, 1};
	srand(31);
	hm.generateContinued(20, 0.6, corners);
	// A hole inside the grid makes its four axis neighbours lose one side, so the one-sided
	// formulas are compared away from the border too.
	hm.setGroundHeight(v2s16(5, 5), HEIGHT_UNKNOWN);
	Heightmappish &as_interface = hm;
	// One step beyond each border, so the comparison includes centres the grid does not hold.
	for (int y = -1; y <= 17; y++)
		for (int x = -1; x <= 17; x++) {
			v2f32 a = hm.getSlope(v2s16(x, y));
			v2f32 b = as_interface.getSlope(v2s16(x, y));
			ASSERT_EQ(a.X, b.X) << x << "," << y;
			ASSERT_EQ(a.Y, b.Y) << x << "," << y;
		}
}

TEST(WrapperHeightmap, ForwardsBothOperations)
{
	SparseHeightmap target;
	target.set(3, -4, 7.5);
	WrapperHeightmap w(&target);
	Heightmappish *h = &w;
	EXPECT_EQ(h->getGroundHeight(v2s16(3, -4), false), 7.5f);
	EXPECT_EQ(h->getGroundHeight(v2s16(0, 0), true), HEIGHT_UNKNOWN);
	h->setGroundHeight(v2s16(1, 2), 4, false);
	// The write must arrive in the target's log at the same position, with no shift.
	ASSERT_EQ(target.writes.size(), 1u);
	EXPECT_EQ(target.writes[0].first, v2s16(1, 2));
	target.refuse_writes = true;
	// The target's exception has to reach the caller, unlike in the parent write of a grid, which
	// absorbs it.
	EXPECT_THROW(h->setGroundHeight(v2s16(1, 2), 4), InvalidPositionException);
}

TEST(HeightmappishDeathTest, BaseOperationsAreNeverToBeReached)
{
	// The line goes to standard output; the death test reads standard error.
	Heightmappish base;
	// The statement runs in a child process, so redirecting std::cout does not affect the tests
	// that follow. For the same reason the second death test has to redirect again.
	EXPECT_DEATH(
			{
				std::cout.rdbuf(std::cerr.rdbuf());
				base.getGroundHeight(v2s16(0, 0));
			},
			"Heightmappish::getGroundHeight\\(\\) stub called");
	EXPECT_DEATH(
			{
				std::cout.rdbuf(std::cerr.rdbuf());
				base.setGroundHeight(v2s16(0, 0), 1);
			},
			"Heightmappish::setGroundHeight\\(\\) stub called");
}

// A grid can itself be a master: the interface's write lands in it.
TEST(FixedHeightmap, ServesAsAMaster)
{
	SparseHeightmap top;
	FixedHeightmap outer(&top, v2s16(0, 0), 8);
	// The inner grid starts at (4,4) of the outer one. Its border point (0,1) is therefore outer
	// (4,5), and its interior point (1,1) is outer (5,5).
	FixedHeightmap inner(&outer, v2s16(1, 1), 4);
	f32 corners[4] = {2, 2, 2, 2};
	inner.generateContinued(0, 0, corners);
	EXPECT_EQ(at(outer, 4, 5), 2) << "border written back into the outer grid";
	EXPECT_EQ(at(outer, 5, 5), HEIGHT_UNKNOWN) << "interior stays inner";
	Heightmappish *as_master = &outer;
	// The outer grid holds 0 to 8, so 9 is refused with the same exception type that the test's
	// own master throws.
	EXPECT_THROW(as_master->setGroundHeight(v2s16(9, 0), 1), InvalidPositionException);
}

/*
	UnlimitedHeightmap
*/

TEST(UnlimitedHeightmap, FlatGridFromTheBaseValue)
{
	UnlimitedHeightmap hm(4, 0, 0, 5);
	// Stops at 3 on purpose: x = 4 divides to grid 1, so asking for it with generate set could
	// create a second grid and upset the count below.
	for (int y = 0; y <= 3; y++)
		for (int x = 0; x <= 3; x++)
			EXPECT_EQ(hm.getGroundHeight(v2s16(x, y), true), 5) << x << "," << y;
	EXPECT_EQ(hm.getHeightmapCount(), 1u);
	EXPECT_NO_THROW(hm.getHeightmap(v2s16(0, 0), false));

	testing::internal::CaptureStdout();
	hm.print();
	std::string row;
	// Printing covers both border lines, hence five columns and five rows, and it must read the
	// points at 4 without creating the grids to which they primarily belong.
	for (int i = 0; i < 5; i++)
		row += " 5.0  ";
	row += "\n";
	std::string expected = "UnlimitedHeightmap::print(): from (0,0) to (4,4)\n";
	for (int i = 0; i < 5; i++)
		expected += row;
	EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
	EXPECT_EQ(hm.getHeightmapCount(), 1u) << "printing creates nothing";
}

TEST(UnlimitedHeightmap, EmptyHeightmapKnowsNothingAndCreatesNothing)
{
	UnlimitedHeightmap hm(16, 42, 0.6, 0);
	EXPECT_EQ(hm.getGroundHeight(v2s16(0, 0), false), HEIGHT_UNKNOWN);
	EXPECT_EQ(hm.getGroundHeight(v2s16(-100, 37), false), HEIGHT_UNKNOWN);
	EXPECT_EQ(hm.getHeightmapCount(), 0u);
	EXPECT_THROW(hm.getHeightmap(v2s16(0, 0), false), InvalidPositionException);
	// With generate off and no grid holding the point, the write is dropped silently, whereas
	// getHeightmap above throws.
	hm.setGroundHeight(v2s16(0, 0), 1, false);
	EXPECT_EQ(hm.getHeightmapCount(), 0u);
	testing::internal::CaptureStdout();
	hm.print();
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "UnlimitedHeightmap::print(): empty.\n");
}

TEST(UnlimitedHeightmap, GridPositionIsTheFloorOfTheQuotient)
{
	UnlimitedHeightmap hm(16, 0, 0, 0);
	struct Case
	{
		s16 c, grid;
	};
	// Integer division in C++ rounds toward zero, which would put -1 in grid 0; the floor puts it
	// in grid -1. -16 is still in grid -1 and -17 is the first in grid -2. The two extremes check
	// that no step on the way overflows s16.
	const Case cases[] = {{0, 0}, {15, 0}, {16, 1}, {-1, -1}, {-16, -1}, {-17, -2},
			{32767, 2047}, {-32768, -2048}};
	for (const Case &c : cases) {
		EXPECT_EQ(hm.getNodeHeightmapPos(v2s16(c.c, 0)).X, c.grid) << c.c;
		EXPECT_EQ(hm.getNodeHeightmapPos(v2s16(0, c.c)).Y, c.grid) << c.c;
	}
	EXPECT_EQ(hm.getNodeHeightmapPos(v2s16(-1, 16)), v2s16(-1, 1));
}

TEST(UnlimitedHeightmap, WritesLandInEveryGridHoldingThePoint)
{
	struct Case
	{
		const char *name;
		std::vector<v2s16> grids;
		v2s16 p;
		std::vector<std::pair<v2s16, v2s16>> holders; // grid, local
	};
	// At blocksize 4, x = 4 is local 0 of grid (1,0) and local 4 of grid (0,0), so one write has
	// to update both. A corner point can lie in four grids. In the last case grid (0,0) would hold
	// the point but was never made.
	const Case cases[] = {
		{"shared column", {v2s16(0, 0), v2s16(1, 0)}, v2s16(4, 0),
				{{v2s16(1, 0), v2s16(0, 0)}, {v2s16(0, 0), v2s16(4, 0)}}},
		{"shared corner", {v2s16(0, 0), v2s16(-1, 0), v2s16(0, -1), v2s16(-1, -1)},
				v2s16(0, 0),
				{{v2s16(0, 0), v2s16(0, 0)}, {v2s16(-1, 0), v2s16(4, 0)},
						{v2s16(0, -1), v2s16(0, 4)}, {v2s16(-1, -1), v2s16(4, 4)}}},
		{"missing neighbour skipped", {v2s16(1, 0)}, v2s16(4, 2),
				{{v2s16(1, 0), v2s16(0, 2)}}},
	};
	for (const Case &c : cases) {
		UnlimitedHeightmap hm(4, 0, 0, 1);
		for (v2s16 g : c.grids)
			hm.getHeightmap(g, true);
		hm.setGroundHeight(c.p, 33, false);
		// Equal counts prove that the write did not create a grid that was missing.
		EXPECT_EQ(hm.getHeightmapCount(), c.grids.size()) << c.name;
		for (auto &h : c.holders)
			EXPECT_EQ(hm.getHeightmap(h.first, false)->getGroundHeight(h.second), 33)
					<< c.name;
		EXPECT_EQ(hm.getGroundHeight(c.p, false), 33) << c.name;
	}
}

// Reads fall back on the lower neighbours when the primary grid is missing.
TEST(UnlimitedHeightmap, ReadsFallBackOnNeighboursHoldingThePoint)
{
	UnlimitedHeightmap hm(4, 0, 0, 1);
	// Only the grid diagonally below holds (0, 0).
	hm.getHeightmap(v2s16(-1, -1), true)->setGroundHeight(v2s16(4, 4), 8);
	EXPECT_EQ(hm.getGroundHeight(v2s16(0, 0), false), 8);
	// The grid to the left holds column 0, the one below holds row 0.
	hm.getHeightmap(v2s16(-1, 0), true)->setGroundHeight(v2s16(4, 2), 6);
	EXPECT_EQ(hm.getGroundHeight(v2s16(0, 2), false), 6);
	hm.getHeightmap(v2s16(0, -1), true)->setGroundHeight(v2s16(3, 4), 7);
	EXPECT_EQ(hm.getGroundHeight(v2s16(3, 0), false), 7);
	// (1,2) lies in the interior of the missing grid (0,0). No neighbour's border reaches it, so
	// there is nothing to fall back on.
	EXPECT_EQ(hm.getGroundHeight(v2s16(1, 2), false), HEIGHT_UNKNOWN);
	EXPECT_EQ(hm.getHeightmapCount(), 3u);
}

// A new grid continues its neighbours: lines they share read the same in
// both grids, and the neighbour's border took the new heights.
TEST(UnlimitedHeightmap, NeighbouringGridsAgreeOnSharedLines)
{
	UnlimitedHeightmap hm(16, 42, 0.6, 0);
	srand(2024);
	FixedHeightmap *a = hm.getHeightmap(v2s16(0, 0), true);
	std::vector<f32> before;
	// The shared column has to be copied before grid (1,0) exists, because making that grid writes
	// its own border heights back into this one.
	for (int y = 0; y <= 16; y++)
		before.push_back(a->getGroundHeight(v2s16(16, y)));
	FixedHeightmap *b = hm.getHeightmap(v2s16(1, 0), true);
	FixedHeightmap *c = hm.getHeightmap(v2s16(0, 1), true);
	bool changed = false;
	// The corners are seeded, not computed; the points between them are shared.
	for (int i = 1; i < 16; i++) {
		EXPECT_EQ(a->getGroundHeight(v2s16(16, i)), b->getGroundHeight(v2s16(0, i))) << i;
		EXPECT_EQ(a->getGroundHeight(v2s16(i, 16)), c->getGroundHeight(v2s16(i, 0))) << i;
		changed |= before[i] != a->getGroundHeight(v2s16(16, i));
	}
	EXPECT_TRUE(changed) << "generating (1,0) rewrote the border of (0,0)";
	for (int y = 0; y <= 16; y++)
		for (int x = 0; x <= 16; x++)
			ASSERT_GT(b->getGroundHeight(v2s16(x, y)), HEIGHT_VALID_MIN);
}

TEST(UnlimitedHeightmap, StoresAndRestoresItsParametersAndGrids)
{
	struct Case
	{
		f32 randmax, randfactor, basevalue;
		s32 stored_basevalue;
	};
	const Case cases[] = {{42, 0.6, 0, 0}, {42, 0.6, -2.5, -2500}};
	for (const Case &c : cases) {
		UnlimitedHeightmap hm(16, c.randmax, c.randfactor, c.basevalue);
		srand(5);
		// The grids are made in an order that differs from the stored one, so the position checks
		// below cannot pass by creation order.
		hm.getHeightmap(v2s16(1, -2), true);
		hm.getHeightmap(v2s16(-1, 3), true);
		hm.getHeightmap(v2s16(-1, -1), true);
		SharedBuffer<u8> data = hm.serialize(1);
		// The header is 2 + 3 * 4 + 4 = 18 bytes. Each grid takes 4 for its position and 289 * 4
		// for its heights, 1160 in all.
		ASSERT_EQ(data.getSize(), 18u + 3 * 1160u);
		EXPECT_EQ(readU16(&data[0]), 16);
		EXPECT_EQ(readS32(&data[2]), 42000);
		EXPECT_EQ(readS32(&data[6]), 600);
		EXPECT_EQ(readS32(&data[10]), c.stored_basevalue);
		EXPECT_EQ(readU32(&data[14]), 3u);
		// Registry order: ascending X, then Y.
		EXPECT_EQ(readV2S16(&data[18]), v2s16(-1, -1));
		EXPECT_EQ(readV2S16(&data[18 + 1160]), v2s16(-1, 3));
		EXPECT_EQ(readV2S16(&data[18 + 2 * 1160]), v2s16(1, -2));

		std::string bytes((const char *)*data, data.getSize());
		// The extra text after the last record would be partly eaten if the reader took even one
		// byte too many.
		std::istringstream is(bytes + "tail");
		UnlimitedHeightmap *back = UnlimitedHeightmap::deSerialize(is, 1);
		EXPECT_EQ(back->getBlocksize(), 16);
		EXPECT_EQ(back->getRandmax(), 42.0f);
		EXPECT_EQ(back->getRandfactor(), 0.6f);
		EXPECT_EQ(back->getBasevalue(), c.basevalue);
		EXPECT_EQ(back->getHeightmapCount(), 3u);
		FixedHeightmap *orig = hm.getHeightmap(v2s16(-1, 3), false);
		FixedHeightmap *read = back->getHeightmap(v2s16(-1, 3), false);
		EXPECT_EQ(read->getPosOnMaster(), v2s16(-1, 3));
		for (int y = 0; y <= 16; y++)
			for (int x = 0; x <= 16; x++)
				ASSERT_NEAR(read->getGroundHeight(v2s16(x, y)),
						orig->getGroundHeight(v2s16(x, y)), 0.001);
		std::string rest;
		is >> rest;
		EXPECT_EQ(rest, "tail") << "nothing after the last grid is read";
		// A restored grid's master is the restored heightmap.
		EXPECT_EQ(back->getGroundHeight(v2s16(-16, 48), false),
				read->getGroundHeight(v2s16(0, 0)));
		// deSerialize returns a heap object that the caller owns.
		delete back;
	}
}

TEST(UnlimitedHeightmap, EmptyHeightmapIsEighteenBytes)
{
	UnlimitedHeightmap hm(16, 42, 0.6, 0);
	SharedBuffer<u8> data = hm.serialize(1);
	ASSERT_EQ(data.getSize(), 18u);
	// The grid count sits at offset 14 and is the last header field, so with no grids the data
	// ends right after it.
	EXPECT_EQ(readU32(&data[14]), 0u);
	std::istringstream is(std::string((const char *)*data, 18));
	UnlimitedHeightmap *back = UnlimitedHeightmap::deSerialize(is, 1);
	EXPECT_EQ(back->getHeightmapCount(), 0u);
	delete back;
}

namespace {
// Builds a map header with valid parameters, leaving only the blocksize and the grid count to the
// caller. The length is passed to the string constructor because the bytes contain zeros, at which
// a plain C string would end.
std::string header(u16 blocksize, u32 count)
{
	u8 h[18];
	writeU16(&h[0], blocksize);
	writeS32(&h[2], 42000);
	writeS32(&h[6], 600);
	writeS32(&h[10], 0);
	writeU32(&h[14], count);
	return std::string((const char *)h, 18);
}
} // namespace

// Every bad stream is refused with SerializationError; under
// AddressSanitizer a partly built heightmap would show as a leak.
TEST(UnlimitedHeightmap, DamagedStreamsAreRefused)
{
	// One whole record at blocksize 16: position (0,0) and 289 heights of zero.
	std::string grid_record(1160, '\0');
	struct Case
	{
		const char *name;
		std::string bytes;
		const char *message;
	};
	const char *SHORT = "UnlimitedHeightmap::deSerialize: no enough input data";
	const char *BLOCKSIZE = "UnlimitedHeightmap::deSerialize: blocksize is not a "
			"positive power of two up to 16384";
	// Each short case lacks bytes that its header promises. In the blocksize 12 case the data
	// would suffice, since 4 + 169 * 4 is 680 and 1160 are present, so only the size can be the
	// reason. 32768 is a power of two that fits in u16 but exceeds the limit.
	const Case cases[] = {
		{"nothing", "", SHORT},
		{"short header", header(16, 0).substr(0, 17), SHORT},
		{"one grid of 100 bytes", header(16, 1) + std::string(100, '\0'), SHORT},
		{"second grid missing", header(16, 2) + grid_record, SHORT},
		{"blocksize 0", header(0, 0), BLOCKSIZE},
		{"blocksize 12", header(12, 1) + grid_record, BLOCKSIZE},
		{"blocksize 3", header(3, 0), BLOCKSIZE},
		{"blocksize 32768", header(32768, 0), BLOCKSIZE},
	};
	for (const Case &c : cases) {
		std::istringstream is(c.bytes);
		try {
			UnlimitedHeightmap *hm = UnlimitedHeightmap::deSerialize(is, 1);
			delete hm;
			ADD_FAILURE() << "accepted: " << c.name;
		} catch (SerializationError &e) {
			EXPECT_STREQ(e.what(), c.message) << c.name;
		}
	}
}

TEST(UnlimitedHeightmap, LaterGridAtTheSamePositionIsDiscarded)
{
	std::string first(1160, '\0'), second(1160, '\0');
	writeV2S16((u8 *)&first[0], v2s16(2, 3));
	writeV2S16((u8 *)&second[0], v2s16(2, 3));
	for (int i = 0; i < 289; i++) {
		// 1000 and 2000 thousandths read back as 1 and 2, so the height found below tells which
		// record was kept.
		writeS32((u8 *)&first[4 + i * 4], 1000);
		writeS32((u8 *)&second[4 + i * 4], 2000);
	}
	std::istringstream is(header(16, 2) + first + second);
	UnlimitedHeightmap *hm = UnlimitedHeightmap::deSerialize(is, 1);
	EXPECT_EQ(hm->getHeightmapCount(), 1u);
	EXPECT_EQ(hm->getGroundHeight(v2s16(2 * 16 + 5, 3 * 16 + 5)), 1);
	delete hm;
}

TEST(UnlimitedHeightmap, OtherVersionsAreRefused)
{
	UnlimitedHeightmap hm(16, 42, 0.6, 0);
	try {
		hm.serialize(2);
		ADD_FAILURE();
	} catch (VersionMismatchException &e) {
		EXPECT_STREQ(e.what(), "ERROR: serialize: UnlimitedHeightmap format not supported");
	}
	std::istringstream is(header(16, 0));
	try {
		delete UnlimitedHeightmap::deSerialize(is, 0);
		ADD_FAILURE();
	} catch (VersionMismatchException &e) {
		EXPECT_STREQ(e.what(),
				"ERROR: deSerialize: UnlimitedHeightmap format not supported");
	}
	// The version has to be rejected before the first byte is taken from the stream.
	EXPECT_EQ(is.tellg(), 0) << "nothing read";
}

namespace {

// Seeded grids: what comes out depends on the seed, the corners and the
// lines given, never on the master or on which grids were made first.

std::vector<f32> allPoints(FixedHeightmap &g)
{
	// Flattens the grid row by row, x running fastest, both border lines included, so whole grids
	// can be compared with one assertion.
	std::vector<f32> out;
	s16 b = (s16)g.getBlocksize();
	for (s16 y = 0; y <= b; y++)
		for (s16 x = 0; x <= b; x++)
			out.push_back(g.getGroundHeight(v2s16(x, y)));
	return out;
}

TEST(SeededHeightmap, NeitherReadsNorWritesTheMasterAndRepeatsItself)
{
	const f32 corners[4] = {3, -2, 7, 1};
	SparseHeightmap empty;
	SparseHeightmap busy;
	for (s16 i = -1; i <= 17; i++) {
		busy.set(i, -1, 50);
		busy.set(-1, i, -50);
		busy.set(i, 16, 20);
	}
	FixedHeightmap a(&empty, v2s16(2, -3), 16), b(&busy, v2s16(2, -3), 16);
	// Holds no lines at all, so every border has to be generated.
	FixedHeightmap::Borders none;
	a.generateSeeded(2.0, 0.2, corners, none, 99, DRAW_SECTOR_GRID, DRAW_SECTOR_LINE);
	b.generateSeeded(2.0, 0.2, corners, none, 99, DRAW_SECTOR_GRID, DRAW_SECTOR_LINE);
	// Unlike generateContinued, this way of generating offers no border point to the master.
	EXPECT_TRUE(empty.writes.empty());
	EXPECT_TRUE(busy.writes.empty());
	EXPECT_EQ(allPoints(a), allPoints(b));
	for (f32 h : allPoints(a))
		EXPECT_GT(h, HEIGHT_VALID_MIN);
	EXPECT_EQ(a.getGroundHeight(v2s16(0, 0)), 3);
	EXPECT_EQ(a.getGroundHeight(v2s16(16, 0)), -2);
	EXPECT_EQ(a.getGroundHeight(v2s16(16, 16)), 7);
	EXPECT_EQ(a.getGroundHeight(v2s16(0, 16)), 1);

	// Another seed, another grid; no displacement, a plain blend.
	FixedHeightmap c(&empty, v2s16(2, -3), 16), flat(&empty, v2s16(0, 0), 16);
	c.generateSeeded(2.0, 0.2, corners, none, 100, DRAW_SECTOR_GRID, DRAW_SECTOR_LINE);
	EXPECT_NE(allPoints(a), allPoints(c));
	const f32 level[4] = {5, 5, 5, 5};
	// Zero displacement between equal corners leaves nothing to vary, so the result must be
	// exactly 5 and not merely close.
	flat.generateSeeded(0, 0, level, none, 1, DRAW_SECTOR_GRID, DRAW_SECTOR_LINE);
	for (f32 h : allPoints(flat))
		EXPECT_EQ(h, 5);
}

TEST(SeededHeightmap, NeighboursMakeTheirSharedLineAlike)
{
	// Grid (0,0) and each neighbour, both made without the other's line:
	// the shared corners are equal, and so is the line between them.
	struct Case
	{
		v2s16 pos;
		FixedHeightmap::Side ours, theirs;
	} cases[] = {
		{v2s16(1, 0), FixedHeightmap::SIDE_EAST, FixedHeightmap::SIDE_WEST},
		{v2s16(-1, 0), FixedHeightmap::SIDE_WEST, FixedHeightmap::SIDE_EAST},
		{v2s16(0, 1), FixedHeightmap::SIDE_NORTH, FixedHeightmap::SIDE_SOUTH},
		{v2s16(0, -1), FixedHeightmap::SIDE_SOUTH, FixedHeightmap::SIDE_NORTH},
	};
	// Corner heights of a lattice, as a world heightmap gives them.
	auto cornerAt = [](s32 x, s32 y) { return (f32)(x * 7 - y * 3); };
	// Neighbours get equal heights at shared lattice points. Grid (0,0) receives 0, 7, 4 and -3 in
	// list order, and grid (1,0) has 7 at its (0,0) and 4 at its (0,b), so the line between them
	// runs from 7 to 4 on both sides.
	auto make = [&](FixedHeightmap &g, v2s16 p) {
		f32 corners[4] = {cornerAt(p.X, p.Y), cornerAt(p.X + 1, p.Y),
				cornerAt(p.X + 1, p.Y + 1), cornerAt(p.X, p.Y + 1)};
		g.generateSeeded(2.0, 0.2, corners, FixedHeightmap::Borders(), 5,
				DRAW_SECTOR_GRID, DRAW_SECTOR_LINE);
	};
	SparseHeightmap master;
	FixedHeightmap home(&master, v2s16(0, 0), 16);
	make(home, v2s16(0, 0));
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.pos.X << "," << c.pos.Y);
		FixedHeightmap other(&master, c.pos, 16);
		make(other, c.pos);
		std::vector<f32> line = home.borderLine(c.ours);
		ASSERT_EQ(line.size(), 17u);
		// Exact equality also requires that opposite sides list their points in the same
		// direction.
		EXPECT_EQ(line, other.borderLine(c.theirs));
		// Not a straight blend: the line has its own relief.
		f32 mid = (line[0] + line[16]) / 2;
		// On the east line the ends 7 and 4 have the midpoint 5.5. Hitting it exactly would
		// suggest plain interpolation without displacement.
		EXPECT_NE(line[8], mid);
	}
}

TEST(SeededHeightmap, KnownLinesAreTakenAsTheyAre)
{
	SparseHeightmap master;
	FixedHeightmap g(&master, v2s16(0, 0), 16);
	FixedHeightmap::Borders known;
	// All 17 points are given, rising from 10 to 18, which makes the west line complete.
	for (int i = 0; i <= 16; i++)
		known.line[FixedHeightmap::SIDE_WEST].push_back(10 + i * 0.5f);
	known.line[FixedHeightmap::SIDE_SOUTH] = std::vector<f32>(5, 1.0f); // partial: ignored
	// All zero, so the 10 expected at (0,0) can only come from the west line.
	const f32 corners[4] = {0, 0, 0, 0};
	g.generateSeeded(2.0, 0.2, corners, known, 1, DRAW_SECTOR_GRID, DRAW_SECTOR_LINE);
	EXPECT_EQ(g.borderLine(FixedHeightmap::SIDE_WEST), known.line[FixedHeightmap::SIDE_WEST]);
	// The south line runs from the taken corner (0,0) = 10 to corner (b,0).
	EXPECT_EQ(g.getGroundHeight(v2s16(0, 0)), 10);
	EXPECT_EQ(g.getGroundHeight(v2s16(16, 0)), 0);
	// Index 4 is the last point of the partial line; a height of 1 here would mean that it had
	// been used.
	EXPECT_NE(g.getGroundHeight(v2s16(4, 0)), 1.0f);
}

TEST(SeededHeightmap, EndlessHeightmapIsTheSameInAnyOrder)
{
	std::vector<v2s16> order;
	for (s16 y = -2; y <= 2; y++)
		for (s16 x = -2; x <= 2; x++)
			order.push_back(v2s16(x, y));
	UnlimitedHeightmap forward(16, 42.0, 0.6, 0.0), backward(16, 42.0, 0.6, 0.0);
	// The seed is set before the first grid is made, since grids get their heights when they are
	// created.
	forward.setSeed(1234);
	backward.setSeed(1234);
	for (size_t i = 0; i < order.size(); i++) {
		forward.getHeightmap(order[i], true);
		// Walks the same 25 positions from the end, so most grids meet different neighbours than
		// in the forward run.
		backward.getHeightmap(order[order.size() - 1 - i], true);
	}
	// Grids -2 to 2 at blocksize 16 span the points -32 to 47.
	for (s16 y = -32; y < 48; y++)
		for (s16 x = -32; x < 48; x++)
			ASSERT_EQ(forward.getGroundHeight(v2s16(x, y)), backward.getGroundHeight(v2s16(x, y)))
					<< x << "," << y;
	// Comparing grid by grid adds the outermost lines at 48, which the loop above does not reach,
	// and checks each shared line in every grid that holds it.
	for (v2s16 p : order)
		EXPECT_EQ(allPoints(*forward.getHeightmap(p, false)), allPoints(*backward.getHeightmap(p, false)));
}

} // namespace
