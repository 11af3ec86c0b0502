#include "heightmap.h"
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

// Header: u16 blocksize, three s32 parameters, u32 grid count.
static const u32 UNLIMITED_HEADER_SIZE = 18;
// Each grid record starts with its v2s16 position.
static const u32 GRID_POS_SIZE = 4;
// Largest blocksize whose grids still sit on v2s16 positions.
static const s32 BLOCKSIZE_MAX = 16384;

UnlimitedHeightmap::UnlimitedHeightmap(s16 blocksize, f32 randmax,
		f32 randfactor, f32 basevalue) :
	m_blocksize(blocksize),
	m_randmax(randmax),
	m_randfactor(randfactor),
	m_basevalue(basevalue)
{
	// Positions are found by dividing by it; the loader refuses other sizes.
	ASSERT(isPowerOfTwo(blocksize));
}

UnlimitedHeightmap::~UnlimitedHeightmap()
{
	for (auto &i : m_heightmaps)
		delete i.second;
	m_heightmaps.clear();
}

// Floor division, so that negative positions fall into the grid below.
static s16 floorDiv(s16 c, s16 d)
{
	if (c >= 0)
		return c / d;
	return (c + 1 - d) / d;
}

v2s16 UnlimitedHeightmap::getNodeHeightmapPos(v2s16 p) const
{
	return v2s16(floorDiv(p.X, m_blocksize), floorDiv(p.Y, m_blocksize));
}

FixedHeightmap *UnlimitedHeightmap::findHeightmap(v2s16 p)
{
	auto i = m_heightmaps.find(p);
	if (i == m_heightmaps.end())
		return NULL;
	return i->second;
}

FixedHeightmap *UnlimitedHeightmap::getHeightmap(v2s16 p, bool generate)
{
	FixedHeightmap *hm = findHeightmap(p);
	if (hm != NULL)
		return hm;
	if (!generate)
		throw InvalidPositionException();

	// Registered before generating, so that its own generation already
	// reads and writes it through this master.
	hm = new FixedHeightmap(this, p, m_blocksize);
	m_heightmaps[p] = hm;
	f32 corners[4] = {m_basevalue, m_basevalue, m_basevalue, m_basevalue};
	try {
		if (m_seeded) {
			FixedHeightmap::Borders known = FixedHeightmap::neighbourBorders(
					[&](v2s16 offset) { return findHeightmap(p + offset); });
			hm->generateSeeded(m_randmax, m_randfactor, corners, known, m_seed,
					DRAW_WORLD_GRID, DRAW_WORLD_LINE);
		} else {
			hm->generateContinued(m_randmax, m_randfactor, corners);
		}
	} catch (...) {
		// A grid that could not be generated must not stay half made.
		m_heightmaps.erase(p);
		delete hm;
		throw;
	}
	return hm;
}

f32 UnlimitedHeightmap::getGroundHeight(v2s16 p, bool generate)
{
	v2s16 g = getNodeHeightmapPos(p);
	v2s16 r = p - g * m_blocksize;
	s16 b = m_blocksize;

	FixedHeightmap *hm = generate ? getHeightmap(g, true) : findHeightmap(g);
	if (hm != NULL) {
		f32 h = hm->getGroundHeight(r);
		if (h > HEIGHT_VALID_MIN)
			return h;
	}
	// The point may also be held, as a border, by neighbours below it.
	if (r.X == 0 && (hm = findHeightmap(g - v2s16(1, 0))) != NULL) {
		f32 h = hm->getGroundHeight(v2s16(b, r.Y));
		if (h > HEIGHT_VALID_MIN)
			return h;
	}
	if (r.Y == 0 && (hm = findHeightmap(g - v2s16(0, 1))) != NULL) {
		f32 h = hm->getGroundHeight(v2s16(r.X, b));
		if (h > HEIGHT_VALID_MIN)
			return h;
	}
	if (r.X == 0 && r.Y == 0 && (hm = findHeightmap(g - v2s16(1, 1))) != NULL) {
		f32 h = hm->getGroundHeight(v2s16(b, b));
		if (h > HEIGHT_VALID_MIN)
			return h;
	}
	return HEIGHT_UNKNOWN;
}

void UnlimitedHeightmap::setGroundHeight(v2s16 p, f32 y, bool generate)
{
	v2s16 g = getNodeHeightmapPos(p);
	v2s16 r = p - g * m_blocksize;
	s16 b = m_blocksize;

	struct Holder
	{
		bool holds;
		v2s16 grid;
		v2s16 local;
	};
	const Holder holders[4] = {
		{true, g, r},
		{r.X == 0, g - v2s16(1, 0), v2s16(b, r.Y)},
		{r.Y == 0, g - v2s16(0, 1), v2s16(r.X, b)},
		{r.X == 0 && r.Y == 0, g - v2s16(1, 1), v2s16(b, b)},
	};
	for (const Holder &h : holders) {
		if (!h.holds)
			continue;
		FixedHeightmap *hm = generate ? getHeightmap(h.grid, true) : findHeightmap(h.grid);
		if (hm != NULL)
			hm->setGroundHeight(h.local, y);
	}
}

void UnlimitedHeightmap::print()
{
	if (m_heightmaps.empty()) {
		printf("UnlimitedHeightmap::print(): empty.\n");
		return;
	}
	s32 minx = 10000, miny = 10000, maxx = -10000, maxy = -10000;
	for (auto &i : m_heightmaps) {
		v2s16 p = i.first;
		if (p.X < minx)
			minx = p.X;
		if (p.Y < miny)
			miny = p.Y;
		if (p.X > maxx)
			maxx = p.X;
		if (p.Y > maxy)
			maxy = p.Y;
	}
	s32 b = m_blocksize;
	printf("UnlimitedHeightmap::print(): from (%i,%i) to (%i,%i)\n",
			minx * b, miny * b, (maxx + 1) * b, (maxy + 1) * b);
	for (s32 y = miny * b; y <= (maxy + 1) * b; y++) {
		for (s32 x = minx * b; x <= (maxx + 1) * b; x++) {
			f32 h = getGroundHeight(v2s16(x, y), false);
			if (!(h > HEIGHT_VALID_MIN))
				printf("  -   ");
			else
				printf("% -5.1f ", h);
		}
		printf("\n");
	}
}

// Reads n bytes into buf, growing it only as the bytes arrive, so that a
// damaged header cannot make a short stream claim more memory than it holds.
static bool readFully(std::istream &is, std::vector<u8> &buf, size_t n)
{
	const size_t CHUNK = 65536;
	buf.clear();
	while (buf.size() < n) {
		size_t old = buf.size();
		size_t want = std::min(CHUNK, n - old);
		buf.resize(old + want);
		is.read((char *)&buf[old], want);
		if ((size_t)is.gcount() != want)
			return false;
	}
	return true;
}

// Parameters are stored as s32 thousandths, like the heights.
static s32 toThousandths(f32 v)
{
	s32 r;
	if (!heightToThousandths(v, &r))
		throw SerializationError("ERROR: serialize: UnlimitedHeightmap parameter "
				"does not fit the stored format");
	return r;
}
static f32 fromThousandths(s32 v) { return (f32)((double)v * 0.001); }

SharedBuffer<u8> UnlimitedHeightmap::serialize(u8 version)
{
	if (version != 1)
		throw VersionMismatchException(
				"ERROR: serialize: UnlimitedHeightmap format not supported");
	u32 gridlen = FixedHeightmap::serializedLength(1, (u16)m_blocksize);
	u32 count = m_heightmaps.size();
	SharedBuffer<u8> data(UNLIMITED_HEADER_SIZE + count * (GRID_POS_SIZE + gridlen));
	writeU16(&data[0], (u16)m_blocksize);
	writeS32(&data[2], toThousandths(m_randmax));
	writeS32(&data[6], toThousandths(m_randfactor));
	writeS32(&data[10], toThousandths(m_basevalue));
	writeU32(&data[14], count);
	u32 start = UNLIMITED_HEADER_SIZE;
	for (auto &i : m_heightmaps) {
		writeV2S16(&data[start], i.first);
		i.second->serialize(&data[start + GRID_POS_SIZE], 1);
		start += GRID_POS_SIZE + gridlen;
	}
	return data;
}

UnlimitedHeightmap *UnlimitedHeightmap::deSerialize(std::istream &is, u8 version)
{
	if (version != 1)
		throw VersionMismatchException(
				"ERROR: deSerialize: UnlimitedHeightmap format not supported");

	u8 header[UNLIMITED_HEADER_SIZE];
	is.read((char *)header, UNLIMITED_HEADER_SIZE);
	if ((u32)is.gcount() != UNLIMITED_HEADER_SIZE)
		throw SerializationError("UnlimitedHeightmap::deSerialize: no enough input data");

	s32 blocksize = readU16(&header[0]);
	// Grids of any other size cannot be generated, and positions of larger
	// ones would not fit v2s16.
	if (!isPowerOfTwo(blocksize) || blocksize > BLOCKSIZE_MAX)
		throw SerializationError("UnlimitedHeightmap::deSerialize: "
				"blocksize is not a positive power of two up to 16384");

	// Owned here until it is complete: any throw below frees it with its grids.
	std::unique_ptr<UnlimitedHeightmap> hm(new UnlimitedHeightmap((s16)blocksize,
			fromThousandths(readS32(&header[2])),
			fromThousandths(readS32(&header[6])),
			fromThousandths(readS32(&header[10]))));
	u32 count = readU32(&header[14]);

	u32 gridlen = FixedHeightmap::serializedLength(1, (u16)blocksize);
	std::vector<u8> record;
	for (u32 i = 0; i < count; i++) {
		if (!readFully(is, record, GRID_POS_SIZE + gridlen))
			throw SerializationError(
					"UnlimitedHeightmap::deSerialize: no enough input data");
		v2s16 pos = readV2S16(&record[0]);
		if (hm->findHeightmap(pos) != NULL)
			continue; // the first grid at a position stays
		std::unique_ptr<FixedHeightmap> grid(
				new FixedHeightmap(hm.get(), pos, blocksize));
		grid->deSerialize(&record[GRID_POS_SIZE], 1);
		FixedHeightmap *&slot = hm->m_heightmaps[pos];
		slot = grid.release();
	}
	return hm.release();
}
