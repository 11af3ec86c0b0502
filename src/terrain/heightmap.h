#ifndef HEIGHTMAP_HEADER
#define HEIGHTMAP_HEADER

// Heightmaps: fields of f32 ground heights (in nodes) over v2s16 positions.
//
// No heightmap has a lock: a grid, its master and its neighbours are used by
// one thread at a time (the server map's generation lock serialises their
// writers; readers of a finished grid share it).

#include "common_irrlicht.h"
#include "exceptions.h"
#include "terraindraws.h"
#include "utility.h"
#include <cstdint>
#include <istream>
#include <map>
#include <vector>

// Every new grid point holds this; below HEIGHT_VALID_MIN means "unknown".
// Always compare with HEIGHT_VALID_MIN, never for equality.
#define HEIGHT_UNKNOWN -10000000.0f
#define HEIGHT_VALID_MIN -9000000.0f

// When true, generation traces its passes on standard output.
extern bool g_heightmap_debugprint;

// A grid whose blocksize is not a power of two cannot be generated:
// DiamondSquare and generateContinued throw this and leave the grid as it was.
GM_DEFINE_EXCEPTION(HeightmapBlocksizeException);

// Stored heights and parameters are s32 thousandths, truncated toward zero.
// A product within f32 precision of a whole thousandth counts as that
// thousandth: a height read back from a record is often a hair below it
// (251 reads as 0.251f, whose product is 250.99998), and plain truncation
// would lower it by one on every load and save. False when the value does
// not fit a record (every unknown height among them).
bool heightToThousandths(f32 h, s32 *result);

// True for 1, 2, 4, 8 ...
inline bool isPowerOfTwo(s32 n) { return n > 0 && (n & (n - 1)) == 0; }

// The slope at p from heightAt(x, y) (any callable returning f32): per axis,
// x first, a central difference where both neighbours are known, one-sided
// where one is, (0, 0) at once where an axis has none.
template <typename HeightAt>
v2f32 slopeFrom(HeightAt heightAt, s32 x, s32 y)
{
	f32 c = heightAt(x, y);
	f32 result[2];
	for (int i = 0; i < 2; i++) {
		s32 ex = i == 0 ? 1 : 0;
		s32 ey = i == 0 ? 0 : 1;
		int count = 0;
		f32 lower = 0, upper = 0;
		f32 h = heightAt(x - ex, y - ey);
		if (h > HEIGHT_VALID_MIN) {
			lower = h - c;
			count++;
		}
		h = heightAt(x + ex, y + ey);
		if (h > HEIGHT_VALID_MIN) {
			upper = h - c;
			count++;
		}
		if (count == 0)
			return v2f32(0, 0);
		result[i] = (upper - lower) / count;
	}
	return v2f32(result[0], result[1]);
}

// The height interface of heightmaps, sectors and the map.
class Heightmappish
{
public:
	virtual ~Heightmappish() {}

	// The height at p, or a value below HEIGHT_VALID_MIN if unknown.
	// generate asks implementations that can create terrain to do so.
	// The base versions are never to be reached: they print and abort.
	virtual f32 getGroundHeight(v2s16 p, bool generate = false);
	virtual void setGroundHeight(v2s16 p, f32 y, bool generate = false);
	// setGroundHeight that answers false where it would refuse with
	// InvalidPositionException (nothing holds p). This version catches;
	// the map answers without throwing.
	virtual bool setGroundHeightNoEx(v2s16 p, f32 y, bool generate = false);

	// Central difference where both neighbours on an axis are known, one-sided
	// where one is, (0, 0) at once where an axis has none.
	v2f32 getSlope(v2s16 p);
};

// Common base of the concrete heightmaps; a master is passed around as this.
class Heightmap : public Heightmappish
{
};

// Forwards both operations to a target it does not own.
class WrapperHeightmap : public Heightmap
{
public:
	WrapperHeightmap(Heightmappish *target) : m_target(target) {}

	f32 getGroundHeight(v2s16 p, bool generate = false)
	{
		return m_target->getGroundHeight(p, generate);
	}
	void setGroundHeight(v2s16 p, f32 y, bool generate = false)
	{
		m_target->setGroundHeight(p, y, generate);
	}
	bool setGroundHeightNoEx(v2s16 p, f32 y, bool generate = false)
	{
		return m_target->setGroundHeightNoEx(p, y, generate);
	}

private:
	Heightmappish *m_target;
};

// A square grid of (blocksize+1)² heights sitting at m_pos_on_master ×
// blocksize on a master heightmap (not owned; it must outlive the grid).
// Local point p is master point p + m_pos_on_master × blocksize, so
// neighbouring grids on one master share their border lines.
// Generation continues what the master knows and writes the new border
// heights back to it. Generation draws from the process-wide rand(), one
// draw per computed point, so results depend on the order of generation.
class FixedHeightmap : public Heightmap
{
public:
	// All points unknown; nothing is generated.
	FixedHeightmap(Heightmappish *master, v2s16 pos_on_master, s32 blocksize);
	~FixedHeightmap();
	FixedHeightmap(const FixedHeightmap &) = delete;
	FixedHeightmap &operator=(const FixedHeightmap &) = delete;

	v2s16 getPosOnMaster() const { return m_pos_on_master; }
	s32 getBlocksize() const { return m_blocksize; }

	bool overborder(v2s16 p) const
	{
		return p.X < 0 || p.X >= W || p.Y < 0 || p.Y >= H;
	}
	bool atborder(v2s16 p) const
	{
		return p.X == 0 || p.X == W - 1 || p.Y == 0 || p.Y == H - 1;
	}

	// The stored height; HEIGHT_UNKNOWN outside the grid. Never asks the master.
	f32 getGroundHeight(v2s16 p, bool generate = false);
	// Local store; InvalidPositionException outside the grid.
	void setGroundHeight(v2s16 p, f32 y);
	// The interface's write lands in the grid the same way, so a grid can
	// serve as a master without reaching the aborting base version.
	void setGroundHeight(v2s16 p, f32 y, bool generate)
	{
		(void)generate;
		setGroundHeight(p, y);
	}

	// The same result as Heightmappish::getSlope, read straight from the
	// grid (the block generator takes 256 of these per block).
	v2f32 getSlope(v2s16 p);

	// The local height where known, else the master's (without generating).
	f32 getGroundHeightParent(v2s16 p);
	// Outside the grid or on its border: the master first (a refusal is
	// ignored). Inside: stored locally.
	void setGroundHeightParent(v2s16 p, f32 y, bool generate = false);

	// Means of the known points among the four axial / diagonal neighbours
	// at distance d. At least one must be known (asserted).
	f32 avgNeighbours(v2s16 p, s16 d);
	f32 avgDiagNeighbours(v2s16 p, s16 d);
	f32 avgKnown(v2s16 p, s16 d, const v2s16 dirs[4]);

	// Diamond-square steps and passes for a step size a.
	void makeDiamond(v2s16 center, s16 a, f32 randmax);
	void makeDiamonds(s16 a, f32 randmax);
	void makeSquare(v2s16 center, s16 a, f32 randmax);
	void makeSquares(s16 a, f32 randmax);
	// Throws HeightmapBlocksizeException if the side is not a power of two.
	void DiamondSquare(f32 randmax, f32 randfactor);

	// Regenerates the whole grid: seeds its borders from the master, fills
	// the corners still unknown from corners[4] ((0,0), (b,0), (b,b), (0,b)),
	// then runs DiamondSquare. Afterwards every point is known.
	// Throws HeightmapBlocksizeException (grid untouched) if the blocksize is
	// not a power of two.
	void generateContinued(f32 randmax, f32 randfactor, f32 *corners);

	// Border lines a seeded grid takes as they are: each side's b + 1
	// heights in increasing coordinate order as a neighbour already holds
	// them, or empty where no neighbour holds that line (or holds it only in
	// part).
	enum Side { SIDE_SOUTH, SIDE_NORTH, SIDE_WEST, SIDE_EAST }; // row 0, row b, column 0, column b
	struct Borders
	{
		std::vector<f32> line[4];
	};
	// The side's line as this grid holds it, for a neighbour's Borders;
	// empty while any point of it is unknown.
	std::vector<f32> borderLine(Side side) const;
	// The Borders of a new grid from its four neighbours: gridAt(offset)
	// gives the grid at the new one's position + offset, or null.
	template <typename GridAt>
	static Borders neighbourBorders(GridAt gridAt)
	{
		struct Neighbour
		{
			v2s16 offset;
			Side theirs; // their line that is our side
		};
		// In the order of Side: south, north, west, east.
		const Neighbour neighbours[4] = {
			{v2s16(0, -1), SIDE_NORTH},
			{v2s16(0, 1), SIDE_SOUTH},
			{v2s16(-1, 0), SIDE_EAST},
			{v2s16(1, 0), SIDE_WEST},
		};
		Borders known;
		for (int s = 0; s < 4; s++) {
			FixedHeightmap *n = gridAt(neighbours[s].offset);
			if (n != NULL)
				known.line[s] = n->borderLine(neighbours[s].theirs);
		}
		return known;
	}

	// Generates the whole grid without reading or writing the master, so
	// that the result depends only on the seed, the corners and the known
	// lines, never on which grids exist already:
	// - corners from corners[4] ((0,0), (b,0), (b,b), (0,b));
	// - each side in known is copied (its ends override the corners);
	// - every other side is a midpoint displacement between its two ends,
	//   drawn from the seed and the line's master position (as line_kind),
	//   so the two grids that share a line make it alike;
	// - the inside is DiamondSquare with the borders held, drawn from the
	//   seed and the grid's position (as grid_kind).
	// The amplitudes are those of DiamondSquare: randmax for the coarsest
	// step, times randfactor for each finer one. Throws
	// HeightmapBlocksizeException (grid untouched) if the blocksize is not a
	// power of two.
	void generateSeeded(f32 randmax, f32 randfactor, const f32 *corners,
			const Borders &known, uint64_t seed, TerrainDrawKind grid_kind,
			TerrainDrawKind line_kind);

	// Byte format version 1: (blocksize+1)² big-endian s32 records of
	// height × 1000, row by row, no header. Other versions throw
	// VersionMismatchException. serialize refuses (SerializationError, nothing
	// written) a grid holding a height that does not fit a record, which
	// includes every unknown point.
	static u32 serializedLength(u8 version, u16 blocksize);
	u32 serializedLength(u8 version);
	void serialize(u8 *dest, u8 version);
	void deSerialize(u8 *source, u8 version);

	// Writes the grid to standard output.
	void print();

private:
	f32 heightAt(s32 x, s32 y) const
	{
		if (x < 0 || x >= W || y < 0 || y >= H)
			return HEIGHT_UNKNOWN;
		return m_data[y * W + x];
	}
	v2s16 masterPos(v2s16 p) const
	{
		return p + m_pos_on_master * (s16)m_blocksize;
	}

	Heightmappish *m_master;
	v2s16 m_pos_on_master;
	s32 m_blocksize;
	s32 W;
	s32 H;
	f32 *m_data;
};

// Orders grid positions by X, then by Y.
struct HeightmapPosLess
{
	bool operator()(const v2s16 &a, const v2s16 &b) const
	{
		return a.X < b.X || (a.X == b.X && a.Y < b.Y);
	}
};

// A heightmap without edges: a registry of FixedHeightmap grids (owned,
// freed with it), each created and generated on first use with generate
// set. It is the master of all its grids; every write goes into every grid
// holding the point, so shared border lines stay equal.
class UnlimitedHeightmap : public Heightmap
{
public:
	// blocksize must be a positive power of two (asserted).
	UnlimitedHeightmap(s16 blocksize, f32 randmax, f32 randfactor, f32 basevalue);
	~UnlimitedHeightmap();
	UnlimitedHeightmap(const UnlimitedHeightmap &) = delete;
	UnlimitedHeightmap &operator=(const UnlimitedHeightmap &) = delete;

	// The grid that primarily holds world position p (floor division).
	v2s16 getNodeHeightmapPos(v2s16 p) const;

	// The grid at grid position p. A missing one is created and generated
	// when generate is set; otherwise InvalidPositionException.
	// Unseeded, a new grid continues its neighbours (generateContinued);
	// seeded, it is generateSeeded from the seed, taking the lines that
	// existing neighbour grids hold.
	FixedHeightmap *getHeightmap(v2s16 p, bool generate);

	// Makes every later new grid a seeded one (nothing stored changes).
	void setSeed(uint64_t seed)
	{
		m_seeded = true;
		m_seed = seed;
	}

	// Reads the primary grid (created when generate is set), then the
	// existing neighbours that share the point, until a known height.
	f32 getGroundHeight(v2s16 p, bool generate = false);
	// Writes into every grid that holds p; missing grids are skipped unless
	// generate creates them.
	void setGroundHeight(v2s16 p, f32 y, bool generate = false);

	void print();

	// Byte format version 1: an 18-byte header (u16 blocksize, s32 randmax,
	// randfactor and basevalue × 1000, u32 count), then per grid its v2s16
	// position and its heights in FixedHeightmap's format.
	// Other versions throw VersionMismatchException.
	SharedBuffer<u8> serialize(u8 version);
	// A new heightmap owned by the caller. Short input, or a blocksize that
	// is not a positive power of two fitting s16, throws SerializationError;
	// nothing partly built survives. The stream is left after the last grid.
	static UnlimitedHeightmap *deSerialize(std::istream &is, u8 version);

	s16 getBlocksize() const { return m_blocksize; }
	f32 getRandmax() const { return m_randmax; }
	f32 getRandfactor() const { return m_randfactor; }
	f32 getBasevalue() const { return m_basevalue; }
	u32 getHeightmapCount() const { return m_heightmaps.size(); }

private:
	// The grid at p or null; never creates.
	FixedHeightmap *findHeightmap(v2s16 p);

	std::map<v2s16, FixedHeightmap *, HeightmapPosLess> m_heightmaps;
	bool m_seeded = false;
	uint64_t m_seed = 0;
	s16 m_blocksize;
	f32 m_randmax;
	f32 m_randfactor;
	f32 m_basevalue;
};

#endif
