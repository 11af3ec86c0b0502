#ifndef SIGHTLINE_HEADER
#define SIGHTLINE_HEADER

// Whether terrain stands between two points: the nodes a straight line
// passes through, walked one by one (world units, NODE_SIZE per node).

#include "common_irrlicht.h"
#include <functional>

class Map;

// Nodes walked at most; a longer line counts as clear beyond them. A
// client holds blocks up to 12 blocks from its player along each axis, so
// any line out of that cube meets its last known node within this many.
#define SIGHT_NODES_MAX 1024

// True when none of the nodes the line from `from` to `to` passes through
// is opaque. The nodes the line starts and ends in are not asked about (an
// eye inside a node, a point sunk into one), nor positions beyond the range
// of a node position.
bool sightLineClear(v3f from, v3f to, const std::function<bool(v3s16)> &opaque);

// The same through the blocks the map holds in memory: a node blocks the
// view unless it is air, a torch or water (drawn translucent); where no
// block is loaded the line is clear. The caller holds whatever guards the map's blocks.
bool sightLineClear(Map &map, v3f from, v3f to);

#endif
