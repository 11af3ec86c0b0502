// The map's lighting: sunlight columns, spreading and removing light, the
// full relighting of blocks and the updates after a node edit.

#include "map.h"
#include "debug.h"
#include <algorithm>
#include <vector>

namespace
{

// The face neighbours, in the order that decides ties and recursion.
const v3s16 NEIGHBOUR_DIRS[6] = {v3s16(0, 0, 1), v3s16(0, 1, 0), v3s16(1, 0, 0),
		v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0)};

// The same neighbours as offsets in a block's node array.
const s32 NEIGHBOUR_INDEX_OFFSETS[6] = {MAPBLOCK_SIDE * MAPBLOCK_SIDE, MAPBLOCK_SIDE, 1,
		-MAPBLOCK_SIDE * MAPBLOCK_SIDE, -MAPBLOCK_SIDE, -1};

// The spreading pass of a full relighting starts only from nodes brighter
// than this.
const light_t LIGHT_SPREAD_START_MIN = 0.03f;

// A neighbour whose own source is brighter than this function of a node's
// light could not have been lit by that node and is lit by its source.
const f32 SOURCE_LIGHT_GAIN = 1.25f;
const f32 SOURCE_LIGHT_BIAS = 0.01f;

// p + d, or false where that leaves the range of node positions.
inline bool offsetPos(v3s16 p, v3s16 d, v3s16 &result)
{
	s32 x = (s32)p.X + d.X;
	s32 y = (s32)p.Y + d.Y;
	s32 z = (s32)p.Z + d.Z;
	if (x < -32768 || x > 32767 || y < -32768 || y > 32767 || z < -32768 || z > 32767)
		return false;
	result = v3s16(x, y, z);
	return true;
}

// Spreading is a depth-first walk: a node first raises its neighbours, then
// spreads from each raised one in turn. Torches restart the decay, so in a
// cave full of them the walk gets thousands of steps deep; it keeps its own
// stack on the heap instead of the thread's, in the same order.
struct SpreadFrame
{
	// Each neighbour at most twice: lit by its source, then by the node.
	v3s16 lighted[12];
	u16 count;
	u16 next;
};

// Removal darkens a neighbour and at once walks on from it before looking at
// the next neighbour; its frames resume at the next direction.
struct RemoveFrame
{
	v3s16 pos;
	light_t oldlight;
	u16 next_dir;
};

// The block lookups of one lighting operation. It remembers the blocks it
// found, the positions it found unloaded and which blocks it already put in
// modified: walks cross block borders all the time, and along the edge of
// the loaded world every map lookup of a missing block costs an exception.
// Blocks are never unloaded under a lighting operation (the client never
// unloads, the server never lights), so a found pointer stays good.
class LightWalk
{
public:
	struct Entry
	{
		v3s16 pos;
		MapBlock *block; // null: not loaded
		bool used;
		bool in_modified;
	};

	LightWalk(Map &map, core::map<v3s16, MapBlock *> &modified) :
			m_map(map), m_modified(modified)
	{
		for (Entry &e : m_entries)
			e.used = false;
	}

	// Direct-mapped on the low two bits of each coordinate, so no two
	// blocks of any 4x4x4 group evict each other.
	Entry &find(v3s16 blockpos)
	{
		Entry &e = m_entries[(blockpos.X & 3) | ((blockpos.Y & 3) << 2) |
				((blockpos.Z & 3) << 4)];
		if (e.used && e.pos == blockpos)
			return e;
		e.used = true;
		e.pos = blockpos;
		e.in_modified = false;
		e.block = m_map.getBlockNoCreateNoEx(blockpos);
		return e;
	}

	void markModified(Entry &e)
	{
		if (e.in_modified)
			return;
		// Inserting a present key leaves the entry as it is.
		m_modified.insert(e.pos, e.block);
		e.in_modified = true;
	}

	// Reused by every walk of the operation; a walk runs to its end before
	// the next starts.
	std::vector<SpreadFrame> &spreadStack() { return m_spread_stack; }
	std::vector<RemoveFrame> &removeStack() { return m_remove_stack; }

private:
	Map &m_map;
	core::map<v3s16, MapBlock *> &m_modified;
	Entry m_entries[64];
	std::vector<SpreadFrame> m_spread_stack;
	std::vector<RemoveFrame> m_remove_stack;
};

inline v3s16 localPos(v3s16 p, v3s16 blockpos)
{
	return p - blockpos * MAPBLOCK_SIDE;
}

// The first half of one step at pos: raises the neighbours and lists the
// raised ones in frame. False if pos is not loaded.
bool raiseNeighbours(LightWalk &walk, v3s16 pos, SpreadFrame &frame)
{
	frame.count = 0;
	frame.next = 0;
	v3s16 blockpos = Map::getNodeBlockPos(pos);
	LightWalk::Entry *e = &walk.find(blockpos);
	if (e->block == NULL)
		return false;
	v3s16 rel0 = localPos(pos, blockpos);
	MapNode *n = e->block->getNodePtr(rel0);
	light_t oldlight = n->light;
	light_t newlight = oldlight * LIGHT_SPREAD_FACTOR;

	if (rel0.X > 0 && rel0.X < MAPBLOCK_SIDE - 1 && rel0.Y > 0 && rel0.Y < MAPBLOCK_SIDE - 1 &&
			rel0.Z > 0 && rel0.Z < MAPBLOCK_SIDE - 1) {
		// All six neighbours are in this block: step through its node array
		// (x fastest, then y, then z), same order, same writes.
		walk.markModified(*e);
		for (u16 k = 0; k < 6; k++) {
			MapNode *n2 = n + NEIGHBOUR_INDEX_OFFSETS[k];
			bool changed = false;
			if (n2->light_source() > oldlight * SOURCE_LIGHT_GAIN + SOURCE_LIGHT_BIAS) {
				n2->light = n2->light_source();
				changed = true;
				frame.lighted[frame.count++] = pos + NEIGHBOUR_DIRS[k];
			}
			if (n2->light < newlight - LIGHT_EPSILON && n2->transparent()) {
				n2->light = newlight;
				changed = true;
				frame.lighted[frame.count++] = pos + NEIGHBOUR_DIRS[k];
			}
			if (changed)
				e->block->setChangedFlag();
		}
		return true;
	}

	for (const v3s16 &dir : NEIGHBOUR_DIRS) {
		v3s16 n2pos;
		if (!offsetPos(pos, dir, n2pos))
			continue;
		v3s16 n2blockpos = Map::getNodeBlockPos(n2pos);
		// The block last used answers until the walk leaves it.
		if (n2blockpos != e->pos)
			e = &walk.find(n2blockpos);
		if (e->block == NULL)
			continue;
		walk.markModified(*e);

		v3s16 rel = localPos(n2pos, n2blockpos);
		MapNode n2 = e->block->getNode(rel);
		bool changed = false;
		if (n2.light_source() > oldlight * SOURCE_LIGHT_GAIN + SOURCE_LIGHT_BIAS) {
			n2.light = n2.light_source();
			changed = true;
			frame.lighted[frame.count++] = n2pos;
		}
		if (n2.light < newlight - LIGHT_EPSILON && n2.transparent()) {
			n2.light = newlight;
			changed = true;
			frame.lighted[frame.count++] = n2pos;
		}
		if (changed)
			e->block->setNode(rel, n2);
	}
	return true;
}

void spreadLight(LightWalk &walk, v3s16 pos)
{
	std::vector<SpreadFrame> &stack = walk.spreadStack();
	stack.clear();
	stack.emplace_back();
	if (!raiseNeighbours(walk, pos, stack.back()))
		return;
	while (!stack.empty()) {
		SpreadFrame &top = stack.back();
		if (top.next == top.count) {
			stack.pop_back();
			continue;
		}
		v3s16 next = top.lighted[top.next++];
		stack.emplace_back();
		if (!raiseNeighbours(walk, next, stack.back()))
			stack.pop_back();
	}
}

void removeLight(LightWalk &walk, v3s16 pos, light_t oldlight, core::list<v3s16> &light_sources)
{
	std::vector<RemoveFrame> &stack = walk.removeStack();
	stack.clear();
	stack.push_back(RemoveFrame{pos, oldlight, 0});
	while (!stack.empty()) {
		RemoveFrame &top = stack.back();
		if (top.next_dir == 6) {
			stack.pop_back();
			continue;
		}
		v3s16 dir = NEIGHBOUR_DIRS[top.next_dir++];
		v3s16 n2pos;
		if (!offsetPos(top.pos, dir, n2pos))
			continue;
		v3s16 n2blockpos = Map::getNodeBlockPos(n2pos);
		LightWalk::Entry &e = walk.find(n2blockpos);
		if (e.block == NULL)
			continue;
		walk.markModified(e);

		v3s16 rel = localPos(n2pos, n2blockpos);
		MapNode n2 = e.block->getNode(rel);
		if (n2.light < top.oldlight - LIGHT_EPSILON) {
			if (n2.transparent()) {
				light_t current = n2.light;
				n2.light = LIGHT_NONE;
				e.block->setNode(rel, n2);
				stack.push_back(RemoveFrame{n2pos, current, 0});
			}
		} else {
			// As bright as the light being removed: lit from elsewhere.
			light_sources.push_back(n2pos);
		}
	}
}

s16 sunlightColumn(LightWalk &walk, v3s16 start)
{
	s32 y = start.Y;
	for (; y >= -32768; y--) {
		v3s16 pos(start.X, y, start.Z);
		v3s16 blockpos = Map::getNodeBlockPos(pos);
		LightWalk::Entry &e = walk.find(blockpos);
		if (e.block == NULL)
			break;
		v3s16 rel = localPos(pos, blockpos);
		MapNode n = e.block->getNode(rel);
		if (!n.transparent())
			break;
		n.light = LIGHT_SUN;
		e.block->setNode(rel, n);
		walk.markModified(e);
	}
	return (s16)(y + 1);
}

// True when the node above p carries full sunlight or cannot be read.
bool underSunlight(Map &map, v3s16 p)
{
	v3s16 above;
	if (!offsetPos(p, v3s16(0, 1, 0), above))
		return true;
	try {
		return map.getNode(above).light >= LIGHT_SUN_MIN;
	} catch (InvalidPositionException &) {
		return true;
	}
}

void spreadFromAll(LightWalk &walk, core::list<v3s16> &positions)
{
	for (core::list<v3s16>::Iterator i = positions.begin(); i != positions.end(); i++)
		spreadLight(walk, *i);
}

void updateFacesOf(core::map<v3s16, MapBlock *> &modified)
{
	core::map<v3s16, MapBlock *>::Iterator i = modified.getIterator();
	for (; !i.atEnd(); i++)
		i.getNode()->getValue()->updateFastFaces();
}

} // namespace

v3s16 Map::getBrightestNeighbour(v3s16 p)
{
	light_t best_light = -1.0;
	v3s16 best_pos(0, 0, 0);
	for (const v3s16 &dir : NEIGHBOUR_DIRS) {
		v3s16 n2pos;
		if (!offsetPos(p, dir, n2pos))
			continue;
		try {
			MapNode n2 = getNode(n2pos);
			if (n2.light > best_light) {
				best_light = n2.light;
				best_pos = n2pos;
			}
		} catch (InvalidPositionException &) {
		}
	}
	if (best_light < -LIGHT_EPSILON)
		throw InvalidPositionException();
	return best_pos;
}

s16 Map::propagateSunlight(v3s16 start, core::map<v3s16, MapBlock *> &modified)
{
	LightWalk walk(*this, modified);
	return sunlightColumn(walk, start);
}

void Map::lightNeighbors(v3s16 pos, core::map<v3s16, MapBlock *> &modified)
{
	LightWalk walk(*this, modified);
	spreadLight(walk, pos);
}

void Map::unLightNeighbors(v3s16 pos, light_t oldlight, core::list<v3s16> &light_sources,
		core::map<v3s16, MapBlock *> &modified)
{
	LightWalk walk(*this, modified);
	removeLight(walk, pos, oldlight, light_sources);
}

void Map::updateLighting(core::list<MapBlock *> &blocks, core::map<v3s16, MapBlock *> &modified)
{
	m_dout << "Map::updateLighting(): " << blocks.getSize() << " blocks" << std::endl;
	m_dout << "Flooding direct sunlight" << std::endl;

	// Top down, so that each block sees the sunlight already given to the
	// block above it; a stable sort keeps list order among equal Y.
	std::vector<MapBlock *> top_down;
	for (core::list<MapBlock *>::Iterator i = blocks.begin(); i != blocks.end(); i++)
		top_down.push_back(*i);
	std::stable_sort(top_down.begin(), top_down.end(),
			[](MapBlock *a, MapBlock *b) { return a->getPos().Y > b->getPos().Y; });
	for (MapBlock *block : top_down) {
		block->propagateSunlight();
		modified.insert(block->getPos(), block);
	}

	m_dout << "Spreading light to remaining air" << std::endl;

	LightWalk walk(*this, modified);
	for (core::list<MapBlock *>::Iterator i = blocks.begin(); i != blocks.end(); i++) {
		MapBlock *block = *i;
		v3s16 relpos = block->getPosRelative();
		// A block that is the map's own at its position is read directly;
		// any other is read through the map, like every position.
		bool in_map = walk.find(block->getPos()).block == block;
		for (s16 z = 0; z < MAPBLOCK_SIDE; z++)
			for (s16 x = 0; x < MAPBLOCK_SIDE; x++)
				for (s16 y = MAPBLOCK_SIDE - 1; y >= 0; y--) {
					v3s16 pos = relpos + v3s16(x, y, z);
					MapNode n;
					if (in_map) {
						n = *block->getNodePtr(x, y, z);
					} else {
						try {
							n = getNode(pos);
						} catch (InvalidPositionException &) {
							break; // the rest of this column
						}
					}
					// A torch arrives without light; it shines before
					// the spreading looks at it, or it would stay dark
					// where nothing else reaches.
					if (n.light_source() > n.light) {
						n.light = n.light_source();
						if (in_map) {
							block->getNodePtr(x, y, z)->light = n.light;
							block->setChangedFlag();
						} else {
							setNode(pos, n);
						}
					}
					if (n.light > LIGHT_SPREAD_START_MIN)
						spreadLight(walk, pos);
				}
		m_dout << "X" << std::flush;
	}
	m_dout << std::endl;
}

void Map::removeNodeAndUpdate(v3s16 p)
{
	m_dout << "Map::removeNodeAndUpdate()" << std::endl;

	core::map<v3s16, MapBlock *> modified;
	LightWalk walk(*this, modified);

	bool node_under_sunlight = underSunlight(*this, p);

	MapNode n = getNode(p);
	core::list<v3s16> light_sources;
	removeLight(walk, p, n.light, light_sources);

	MapNode air;
	setNode(p, air);

	spreadFromAll(walk, light_sources);

	walk.markModified(walk.find(getNodeBlockPos(p)));

	if (node_under_sunlight) {
		s16 ybottom = sunlightColumn(walk, p);
		for (s32 y = p.Y; y >= ybottom; y--)
			spreadLight(walk, v3s16(p.X, y, p.Z));
	} else {
		MapNode n = getNode(p);
		n.light = LIGHT_NONE;
		setNode(p, n);
	}

	try {
		v3s16 brightest = getBrightestNeighbour(p);
		spreadLight(walk, brightest);
	} catch (InvalidPositionException &) {
		// No readable neighbour: nothing to spread from.
	}

	updateFacesOf(modified);
}

void Map::nodeAddedUpdate(v3s16 p, light_t lightwas)
{
	m_dout << "Map::nodeAddedUpdate()" << std::endl;

	core::map<v3s16, MapBlock *> modified;
	LightWalk walk(*this, modified);

	bool node_under_sunlight = underSunlight(*this, p);

	LightWalk::Entry &e = walk.find(getNodeBlockPos(p));
	if (e.block == NULL)
		throw InvalidPositionException();
	walk.markModified(e);

	core::list<v3s16> light_sources;
	removeLight(walk, p, lightwas, light_sources);

	MapNode n = getNode(p);
	n.light = LIGHT_NONE;
	setNode(p, n);

	// Remove the sunlight that the new node now shadows.
	if (node_under_sunlight) {
		for (s32 y = (s32)p.Y - 1; y >= -32768; y--) {
			v3s16 pos(p.X, y, p.Z);
			MapNode n2;
			try {
				n2 = getNode(pos);
			} catch (InvalidPositionException &) {
				break;
			}
			if (n2.light < LIGHT_SUN_MIN)
				break;
			removeLight(walk, pos, n2.light, light_sources);
			n2.light = LIGHT_NONE;
			setNode(pos, n2);
		}
	}

	spreadFromAll(walk, light_sources);

	updateFacesOf(modified);
}
