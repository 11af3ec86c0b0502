/*
 * Stores one cube of map nodes in a flat array and answers reads and writes at positions local to
 * the cube. The variants that go through the parent take the same local coordinates but hand
 * anything outside the cube to the owning container as a world position. Sunlight filling uses
 * them to look at the layer above, and a block is saved and restored as one flag byte followed by
 * its nodes.
 */
#include "mapblock.h"
#include "debug.h"

bool NodeContainer::isValidPosition(v3s16 p)
{
	(void)p;
	throw InvalidPositionException();
}

MapNode NodeContainer::getNode(v3s16 p)
{
	(void)p;
	throw InvalidPositionException();
}

void NodeContainer::setNode(v3s16 p, MapNode &n)
{
	(void)p;
	(void)n;
	throw InvalidPositionException();
}

// The position is checked before anything is allocated, because the destructor does not run for a
// constructor that throws.
MapBlock::MapBlock(NodeContainer *parent, v3s16 pos) :
		fastfaces(NULL), mesh(NULL), m_parent(parent), m_pos(pos), data(NULL), changed(true),
		probably_dark(false)
{
	if (blockPosOverLimit(pos))
		throw InvalidPositionException();
	reallocate();
	fastfaces = new core::list<FastFace *>;
	fastfaces_mutex.Init();
	ASSERT(fastfaces_mutex.IsInitialized());
}

MapBlock::~MapBlock()
{
	BlockMesh *old_mesh;
	{
		// The mesh pointer is detached under the lock, but the mesh is disposed of after the lock
		// is released.
		JMutexAutoLock lock(fastfaces_mutex);
		old_mesh = mesh;
		mesh = NULL;
		if (fastfaces != NULL) {
			core::list<FastFace *>::Iterator i = fastfaces->begin();
			for (; i != fastfaces->end(); i++)
				delete *i;
			delete fastfaces;
			fastfaces = NULL;
		}
	}
	disposeBlockMesh(old_mesh);
	delete[] data;
}

void MapBlock::reallocate()
{
	delete[] data;
	// Cleared first so that a failing allocation leaves no pointer to the freed array.
	data = NULL;
	data = new MapNode[MAPBLOCK_NODECOUNT];
	changed = true;
}

// Both corners are inclusive: block (1, 0, -1) spans (16, 0, -16) to (31, 15, -1).
core::aabbox3d<s16> MapBlock::getBox() const
{
	v3s16 min = getPosRelative();
	v3s16 last(MAPBLOCK_SIDE - 1, MAPBLOCK_SIDE - 1, MAPBLOCK_SIDE - 1);
	return core::aabbox3d<s16>(min, min + last);
}

bool MapBlock::isValidPosition(v3s16 p)
{
	return isValidLocal(p.X, p.Y, p.Z);
}

MapNode MapBlock::getNode(s16 x, s16 y, s16 z)
{
	if (!isValidLocal(x, y, z))
		throw InvalidPositionException();
	return data[nodeIndex(x, y, z)];
}

MapNode MapBlock::getNode(v3s16 p)
{
	return getNode(p.X, p.Y, p.Z);
}

void MapBlock::setNode(v3s16 p, MapNode &n)
{
	setNode(p.X, p.Y, p.Z, n);
}

bool MapBlock::isValidPositionParent(v3s16 p)
{
	if (isValidPosition(p))
		return true;
	return m_parent->isValidPosition(getPosRelative() + p);
}

// In block (2, 0, 0), local (0, 16, 0) is outside and is asked of the parent as (32, 16, 0); an
// exception from there reaches the caller.
MapNode MapBlock::getNodeParent(v3s16 p)
{
	if (isValidPosition(p))
		return data[nodeIndex(p.X, p.Y, p.Z)];
	return m_parent->getNode(getPosRelative() + p);
}

void MapBlock::setNodeParent(v3s16 p, MapNode &n)
{
	if (isValidPosition(p)) {
		setNode(p, n);
		return;
	}
	m_parent->setNode(getPosRelative() + p, n);
}

// Returns true if at least one column was lit down to y = 0. Nodes from the first opaque one
// downward keep the light they had.
bool MapBlock::propagateSunlight()
{
	bool reaches_bottom = false;
	// Every node above the block lies in one block: after one failed read
	// the rest would fail too (a throw per column costs more than the pass).
	bool above_available = true;
	for (s16 x = 0; x < MAPBLOCK_SIDE; x++) {
		for (s16 z = 0; z < MAPBLOCK_SIDE; z++) {
			bool readable = above_available;
			if (readable) {
				try {
					MapNode above = getNodeParent(v3s16(x, MAPBLOCK_SIDE, z));
					if (above.light < LIGHT_SUN_MIN)
						continue;
				} catch (InvalidPositionException &) {
					readable = false;
					above_available = false;
				}
			}
			// The block above is not available: guess.
			if (!readable && probably_dark)
				continue;
			s16 y = MAPBLOCK_SIDE - 1;
			for (; y >= 0; y--) {
				MapNode *n = getNodePtr(x, y, z);
				if (!n->transparent())
					break;
				n->light = LIGHT_SUN;
			}
			// The loop leaves y at -1 only when no opaque node stopped it.
			if (y < 0)
				reaches_bottom = true;
		}
	}
	return reaches_bottom;
}

u32 MapBlock::serializedLength(u8 version)
{
	if (version > SER_FMT_VER_HIGHEST)
		throw VersionMismatchException("ERROR: serializedLength: MapBlock format not supported");
	return 1 + MAPBLOCK_NODECOUNT * MapNode::serializedLength(version);
}

// dest needs room for serializedLength(version) bytes. Beyond version 0, node i takes two bytes,
// so node 5 lands in dest[11] and dest[12].
void MapBlock::serialize(u8 *dest, u8 version)
{
	if (version > SER_FMT_VER_HIGHEST)
		throw VersionMismatchException("ERROR: serialize: MapBlock format not supported");
	dest[0] = probably_dark ? 1 : 0;
	u8 *out = &dest[1];
	const MapNode *nodes = data;
	// One loop per version, without the per-node version test: a save
	// writes thousands of blocks.
	if (version == 0) {
		for (u32 i = 0; i < MAPBLOCK_NODECOUNT; i++)
			out[i] = nodes[i].d;
		return;
	}
	for (u32 i = 0; i < MAPBLOCK_NODECOUNT; i++) {
		out[2 * i] = nodes[i].d;
		out[2 * i + 1] = (u8)nodes[i].param;
	}
}

// Light is not part of the data and stays untouched, as does param for version 0.
void MapBlock::deSerialize(u8 *source, u8 version)
{
	if (version > SER_FMT_VER_HIGHEST)
		throw VersionMismatchException("ERROR: deSerialize: MapBlock format not supported");
	probably_dark = source[0] != 0;
	const u8 *in = &source[1];
	MapNode *nodes = data;
	if (version == 0) {
		for (u32 i = 0; i < MAPBLOCK_NODECOUNT; i++)
			nodes[i].d = in[i];
	} else {
		for (u32 i = 0; i < MAPBLOCK_NODECOUNT; i++) {
			nodes[i].d = in[2 * i];
			nodes[i].param = (s8)in[2 * i + 1];
		}
	}
	// The loops above write straight into the array, so the torches are counted again from zero.
	m_torches = 0;
	for (u32 i = 0; i < MAPBLOCK_NODECOUNT; i++)
		m_torches += nodes[i].d == MATERIAL_TORCH;
	changed = true;
}
