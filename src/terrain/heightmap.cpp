#include "heightmap.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

bool g_heightmap_debugprint = false;

// Relative error of an f32 (half an ulp is 2^-24), with a margin.
static const double F32_RELATIVE_PRECISION = 1.0 / (1 << 23);

bool heightToThousandths(f32 h, s32 *result)
{
	double v = (double)h * 1000.0;
	// Written as a negated test so that NaN fails too. The bounds are open because the cast drops
	// the fraction: -2147483648.5 still becomes -2147483648.
	if (!(v > -2147483649.0 && v < 2147483648.0))
		return false;
	double whole = std::round(v);
	// Snaps away f32 noise before the cast truncates: 0.7f gives about 699.999988, which would
	// become 699 but is stored as 700. A real fraction is cut towards zero, so 1.2345 gives 1234.
	if (std::fabs(v - whole) <= std::fabs(v) * F32_RELATIVE_PRECISION)
		v = whole;
	// Checked again on the snapped value, since casting an out-of-range double to s32 is
	// undefined.
	if (!(v > -2147483649.0 && v < 2147483648.0))
		return false;
	*result = (s32)v;
	return true;
}

// h as a grid holds it after its record is read back. Seeded grids hold
// only such heights, so that a grid made beside a neighbour read from the
// store equals one made beside the neighbour as it was computed: servers
// of one world make the same terrain whichever of them made or stored what.
static f32 asStored(f32 h)
{
	s32 record;
	if (!heightToThousandths(h, &record))
		return h;
	return (f32)((double)record * 0.001);
}

// The base operations must never be reached by a concrete class.
f32 Heightmappish::getGroundHeight(v2s16 p, bool generate)
{
	(void)p;
	(void)generate;
	std::cout << "Heightmappish::getGroundHeight() stub called" << std::endl;
	ASSERT(0);
	return HEIGHT_UNKNOWN;
}

void Heightmappish::setGroundHeight(v2s16 p, f32 y, bool generate)
{
	(void)p;
	(void)y;
	(void)generate;
	std::cout << "Heightmappish::setGroundHeight() stub called" << std::endl;
	ASSERT(0);
}

bool Heightmappish::setGroundHeightNoEx(v2s16 p, f32 y, bool generate)
{
	// Only a bad position becomes false; other exceptions still reach the caller.
	try {
		setGroundHeight(p, y, generate);
	} catch (InvalidPositionException &) {
		return false;
	}
	return true;
}

v2f32 Heightmappish::getSlope(v2s16 p)
{
	// Neighbour positions wrap like v2s16 arithmetic.
	return slopeFrom([this](s32 x, s32 y) { return getGroundHeight(v2s16(x, y), false); },
			p.X, p.Y);
}

/*
	FixedHeightmap
*/

// One draw of the process-wide generator as a factor in [-1, 1).
static f32 randomFactor()
{
	// A draw of 0 gives -1 and a draw of 2^30 gives 0; the scale suits a 31-bit rand().
	return (f32)((double)rand() / (double)(1 << 30) - 1.0);
}

FixedHeightmap::FixedHeightmap(Heightmappish *master, v2s16 pos_on_master,
		s32 blocksize) :
	m_master(master),
	m_pos_on_master(pos_on_master),
	m_blocksize(blocksize)
{
	ASSERT(blocksize >= 0);
	// One more point than blocks on each side, so both edges are in the grid: a blocksize of 16
	// gives 17 x 17 points.
	W = blocksize + 1;
	H = blocksize + 1;
	m_data = new f32[W * H];
	for (s32 i = 0; i < W * H; i++)
		m_data[i] = HEIGHT_UNKNOWN;
}

FixedHeightmap::~FixedHeightmap()
{
	delete[] m_data;
}

f32 FixedHeightmap::getGroundHeight(v2s16 p, bool generate)
{
	(void)generate;
	// Reading outside yields HEIGHT_UNKNOWN, while setGroundHeight throws for the same position.
	if (overborder(p))
		return HEIGHT_UNKNOWN;
	return m_data[p.Y * W + p.X];
}

void FixedHeightmap::setGroundHeight(v2s16 p, f32 y)
{
	if (overborder(p))
		throw InvalidPositionException();
	m_data[p.Y * W + p.X] = y;
}

v2f32 FixedHeightmap::getSlope(v2s16 p)
{
	return slopeFrom([this](s32 x, s32 y) { return heightAt(x, y); }, p.X, p.Y);
}

f32 FixedHeightmap::getGroundHeightParent(v2s16 p)
{
	// An inside point that is still unknown falls through to the master, just like a point
	// outside. The master is asked not to generate.
	if (!overborder(p)) {
		f32 h = m_data[p.Y * W + p.X];
		if (h > HEIGHT_VALID_MIN)
			return h;
	}
	return m_master->getGroundHeight(masterPos(p), false);
}

void FixedHeightmap::setGroundHeightParent(v2s16 p, f32 y, bool generate)
{
	// An interior point stays in this grid, a border point goes to both the master and the grid,
	// and an outside point to the master only.
	bool outside = overborder(p);
	if (outside || atborder(p)) {
		// False where the neighbour that would hold the point does not exist.
		m_master->setGroundHeightNoEx(masterPos(p), y, generate);
	}
	if (!outside)
		m_data[p.Y * W + p.X] = y;
}

// The mean of the known heights at p + dirs[i] * d, visited in order.
f32 FixedHeightmap::avgKnown(v2s16 p, s16 d, const v2s16 dirs[4])
{
	f32 sum = 0;
	s32 count = 0;
	for (int i = 0; i < 4; i++) {
		f32 h = getGroundHeightParent(p + dirs[i] * d);
		// Unknown neighbours are left out of both sum and count, so heights of 10 and 12 with two
		// unknowns average 11. At least one neighbour must be known.
		if (!(h > HEIGHT_VALID_MIN))
			continue;
		sum += h;
		count++;
	}
	ASSERT(count > 0);
	return sum / count;
}

f32 FixedHeightmap::avgNeighbours(v2s16 p, s16 d)
{
	static const v2s16 dirs[4] = {v2s16(1, 0), v2s16(0, 1), v2s16(-1, 0), v2s16(0, -1)};
	return avgKnown(p, d, dirs);
}

f32 FixedHeightmap::avgDiagNeighbours(v2s16 p, s16 d)
{
	static const v2s16 dirs[4] = {v2s16(1, 1), v2s16(-1, -1), v2s16(-1, 1), v2s16(1, -1)};
	return avgKnown(p, d, dirs);
}

void FixedHeightmap::makeDiamond(v2s16 center, s16 a, f32 randmax)
{
	// The four corners of the a-wide cell lie a / 2 away on the diagonals, so they must be set
	// before this runs.
	f32 h = avgDiagNeighbours(center, a / 2);
	h += randomFactor() * randmax;
	setGroundHeightParent(center, h);
}

void FixedHeightmap::makeSquare(v2s16 center, s16 a, f32 randmax)
{
	// Two of these neighbours are ends of the edge and two are centres set by makeDiamonds. On the
	// grid's border one centre lies outside and counts only if the master knows it.
	f32 h = avgNeighbours(center, a / 2);
	h += randomFactor() * randmax;
	setGroundHeightParent(center, h);
}

void FixedHeightmap::makeDiamonds(s16 a, f32 randmax)
{
	s16 half = a / 2;
	for (s32 yi = 0; yi < (H - 1) / a; yi++)
		for (s32 xi = 0; xi < (W - 1) / a; xi++)
			makeDiamond(v2s16(half + xi * a, half + yi * a), a, randmax);
}

void FixedHeightmap::makeSquares(s16 a, f32 randmax)
{
	s16 half = a / 2;
	s32 rows = (H - 1) / a + 1;
	for (s32 yi = 0; yi < rows; yi++) {
		// Midpoints of the horizontal edges on this row
		for (s32 xi = 0; xi < (W - 1) / a; xi++)
			makeSquare(v2s16(half + xi * a, yi * a), a, randmax);
		// Midpoints of the vertical edges down to the next row
		if (yi < rows - 1)
			for (s32 xi = 0; xi <= (W - 1) / a; xi++)
				makeSquare(v2s16(xi * a, yi * a + half), a, randmax);
	}
}

void FixedHeightmap::DiamondSquare(f32 randmax, f32 randfactor)
{
	u16 a = (u16)((W < H ? W : H) - 1);
	if (!isPowerOfTwo(a))
		throw HeightmapBlocksizeException(
				"FixedHeightmap: blocksize is not a power of two, not generated");
	// Diamonds come before squares at each step because the squares average the new centres. With
	// a = 4 the first pass sets 1 centre and 4 edge points, the second (a = 2) 4 centres and 12
	// edge points; with the 4 corners that makes all 25 points. randmax shrinks along with a, so
	// finer detail gets smaller offsets.
	while (a > 1) {
		makeDiamonds(a, randmax);
		if (g_heightmap_debugprint) {
			printf("MakeDiamonds a=%i result:\n", a);
			print();
		}
		makeSquares(a, randmax);
		if (g_heightmap_debugprint) {
			printf("MakeSquares a=%i result:\n", a);
			print();
		}
		a /= 2;
		randmax *= randfactor;
	}
}

void FixedHeightmap::generateContinued(f32 randmax, f32 randfactor, f32 *corners)
{
	if (g_heightmap_debugprint)
		printf("FixedHeightmap(%i,%i)::generateContinued()\n",
				m_pos_on_master.X, m_pos_on_master.Y);

	// Tested before the grid is cleared, so a refused blocksize leaves the old heights in place.
	if (!isPowerOfTwo(m_blocksize))
		throw HeightmapBlocksizeException(
				"FixedHeightmap: blocksize is not a power of two, not generated");

	for (s32 i = 0; i < W * H; i++)
		m_data[i] = HEIGHT_UNKNOWN;

	// Borders continue what the master knows around the grid: a line is
	// copied up to its first unknown master point. Later seeds win at the
	// corners.
	struct SeedSpec
	{
		v2s16 master_start; // relative to the grid's origin on the master
		v2s16 grid_start;
		v2s16 dir;
	};
	s16 b = (s16)m_blocksize;
	// The near sides read the master one point before the origin, the far sides at origin + b. For
	// b = 16 and grid (1, 0), the left column comes from master x = 15 and the right one from x =
	// 32.
	const SeedSpec seeds[4] = {
		{v2s16(0, -1), v2s16(0, 0), v2s16(1, 0)},
		{v2s16(0, b), v2s16(0, b), v2s16(1, 0)},
		{v2s16(-1, 0), v2s16(0, 0), v2s16(0, 1)},
		{v2s16(b, 0), v2s16(b, 0), v2s16(0, 1)},
	};
	v2s16 origin = m_pos_on_master * b;
	for (const SeedSpec &seed : seeds) {
		v2s16 mp = origin + seed.master_start;
		v2s16 gp = seed.grid_start;
		for (s32 i = 0; i <= m_blocksize; i++) {
			f32 h = m_master->getGroundHeight(mp, false);
			if (!(h > HEIGHT_VALID_MIN))
				break;
			setGroundHeight(gp, h);
			mp += seed.dir;
			gp += seed.dir;
		}
	}

	if (g_heightmap_debugprint) {
		printf("borders seeded:\n");
		print();
	}

	// corners must hold four heights in this order, going round the grid; each is used only where
	// seeding left that corner unknown.
	const v2s16 corner_pos[4] = {v2s16(0, 0), v2s16(b, 0), v2s16(b, b), v2s16(0, b)};
	for (int i = 0; i < 4; i++)
		if (!(getGroundHeight(corner_pos[i]) > HEIGHT_VALID_MIN))
			setGroundHeight(corner_pos[i], corners[i]);

	if (g_heightmap_debugprint) {
		printf("corners filled:\n");
		print();
	}

	DiamondSquare(randmax, randfactor);
}

u32 FixedHeightmap::serializedLength(u8 version, u16 blocksize)
{
	if (version != 1)
		throw VersionMismatchException(
				"ERROR: serializedLength: FixedHeightmap format not supported");
	// Four bytes a point, with both edges counted: a blocksize of 16 takes 17 * 17 * 4 = 1156
	// bytes.
	u32 side = (u32)blocksize + 1;
	return side * side * 4;
}

u32 FixedHeightmap::serializedLength(u8 version)
{
	return serializedLength(version, (u16)m_blocksize);
}

void FixedHeightmap::serialize(u8 *dest, u8 version)
{
	if (version != 1)
		throw VersionMismatchException(
				"ERROR: serialize: FixedHeightmap format not supported");
	// Checked first: a refused grid writes nothing.
	s32 record;
	for (s32 i = 0; i < W * H; i++)
		if (!heightToThousandths(m_data[i], &record))
			throw SerializationError("ERROR: serialize: FixedHeightmap holds "
					"an unknown or out-of-range height");
	for (s32 i = 0; i < W * H; i++) {
		// The result can be ignored because the loop above has already converted each height. dest
		// needs room for serializedLength(version) bytes.
		heightToThousandths(m_data[i], &record);
		writeS32(&dest[i * 4], record);
	}
}

void FixedHeightmap::deSerialize(u8 *source, u8 version)
{
	if (version != 1)
		throw VersionMismatchException(
				"ERROR: deSerialize: FixedHeightmap format not supported");
	// source must hold serializedLength(version) bytes for this grid's own size, as no size is
	// stored with the records. Heights come back in thousandths: 1234 is read as 1.234.
	for (s32 i = 0; i < W * H; i++)
		m_data[i] = (f32)((double)readS32(&source[i * 4]) * 0.001);
}

void FixedHeightmap::print()
{
	printf("FixedHeightmap::print(): size is %ix%i\n", W, H);
	for (s32 y = 0; y < H; y++) {
		for (s32 x = 0; x < W; x++) {
			f32 h = m_data[y * W + x];
			// Unknown points, and NaN, print as a dash.
			if (!(h > HEIGHT_VALID_MIN))
				printf("  -   ");
			else
				printf("% -5.1f ", h);
		}
		printf("\n");
	}
}

/*
	Seeded generation
*/

std::vector<f32> FixedHeightmap::borderLine(Side side) const
{
	std::vector<f32> line;
	s32 b = m_blocksize;
	for (s32 i = 0; i <= b; i++) {
		f32 h;
		switch (side) {
		case SIDE_SOUTH: h = heightAt(i, 0); break;
		case SIDE_NORTH: h = heightAt(i, b); break;
		case SIDE_WEST: h = heightAt(0, i); break;
		default: h = heightAt(b, i); break;
		}
		if (!(h > HEIGHT_VALID_MIN))
			return std::vector<f32>();
		line.push_back(h);
	}
	return line;
}

void FixedHeightmap::generateSeeded(f32 randmax, f32 randfactor, const f32 *corners,
		const Borders &known, uint64_t seed, TerrainDrawKind grid_kind,
		TerrainDrawKind line_kind)
{
	if (!isPowerOfTwo(m_blocksize))
		throw HeightmapBlocksizeException(
				"FixedHeightmap: blocksize is not a power of two, not generated");
	s32 b = m_blocksize;
	for (s32 i = 0; i < W * H; i++)
		m_data[i] = HEIGHT_UNKNOWN;

	// Each side: where it starts in the grid, its direction, and its
	// master start (the lower end, the same for both grids that share it).
	struct SideSpec
	{
		v2s16 start;
		v2s16 dir;
		s32 axis; // 0 along X, 1 along Z
	};
	const SideSpec sides[4] = {
		{v2s16(0, 0), v2s16(1, 0), 0},
		{v2s16(0, (s16)b), v2s16(1, 0), 0},
		{v2s16(0, 0), v2s16(0, 1), 1},
		{v2s16((s16)b, 0), v2s16(0, 1), 1},
	};
	const v2s16 corner_pos[4] = {v2s16(0, 0), v2s16(b, 0), v2s16(b, b), v2s16(0, b)};
	for (int i = 0; i < 4; i++)
		setGroundHeight(corner_pos[i], asStored(corners[i]));
	bool copied[4];
	for (int s = 0; s < 4; s++) {
		copied[s] = known.line[s].size() == (size_t)(b + 1);
		if (!copied[s])
			continue;
		for (s32 i = 0; i <= b; i++)
			setGroundHeight(sides[s].start + sides[s].dir * (s16)i, known.line[s][i]);
	}

	// The sides nobody holds: midpoint displacement along the line, coarse
	// to fine, between the ends as they stand now.
	for (int s = 0; s < 4; s++) {
		if (copied[s])
			continue;
		v2s16 mstart = masterPos(sides[s].start);
		TerrainDraws draws(terrainKey(seed, line_kind, mstart.X, mstart.Y, sides[s].axis));
		f32 amplitude = randmax;
		for (s32 a = b; a > 1; a /= 2) {
			for (s32 i = a / 2; i < b; i += a) {
				v2s16 lo = sides[s].start + sides[s].dir * (s16)(i - a / 2);
				v2s16 hi = sides[s].start + sides[s].dir * (s16)(i + a / 2);
				f32 h = (heightAt(lo.X, lo.Y) + heightAt(hi.X, hi.Y)) / 2;
				setGroundHeight(sides[s].start + sides[s].dir * (s16)i,
						asStored(h + draws.factor() * amplitude));
			}
			amplitude *= randfactor;
		}
	}

	// The inside: diamonds at every cell centre, squares at every edge
	// midpoint not on the border, all from the grid's own points.
	v2s16 origin = masterPos(v2s16(0, 0));
	TerrainDraws draws(terrainKey(seed, grid_kind, origin.X, origin.Y));
	f32 amplitude = randmax;
	for (s32 a = b; a > 1; a /= 2) {
		s32 half = a / 2;
		for (s32 y = half; y < b; y += a)
			for (s32 x = half; x < b; x += a) {
				f32 h = (heightAt(x - half, y - half) + heightAt(x + half, y - half) +
						heightAt(x - half, y + half) + heightAt(x + half, y + half)) / 4;
				m_data[y * W + x] = asStored(h + draws.factor() * amplitude);
			}
		for (s32 y = 0; y <= b; y += half)
			for (s32 x = (y / half) % 2 == 0 ? half : 0; x <= b; x += a) {
				if (x == 0 || x == b || y == 0 || y == b)
					continue;
				f32 h = (heightAt(x - half, y) + heightAt(x + half, y) +
						heightAt(x, y - half) + heightAt(x, y + half)) / 4;
				m_data[y * W + x] = asStored(h + draws.factor() * amplitude);
			}
		amplitude *= randfactor;
	}
}
