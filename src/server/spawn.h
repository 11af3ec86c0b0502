#ifndef SPAWN_HEADER
#define SPAWN_HEADER

// Where players start: a flat, dry, open spot near (0, 0), found once when
// a world is made and kept in its metadata, and for each newcomer a place
// on it beside, not inside, whoever stands there already.

#include "common_irrlicht.h"
#include <functional>
#include <vector>

// The Y of the top ground node of column (x, z), in nodes.
typedef std::function<s32(s16 x, s16 z)> ColumnTop;

// How far from (0, 0) a spot is looked for, nodes (per axis).
const s32 SPAWN_SEARCH_RADIUS_NODES = 256;
// The columns within this radius of the spot (5 x 5) differ by at most
// SPAWN_FLAT_STEP_MAX nodes: no pit, no pillar, nothing to climb.
const s32 SPAWN_FLAT_RADIUS = 2;
const s32 SPAWN_FLAT_STEP_MAX = 1;
// The spot is no higher than all of its 8 neighbours (a pillar) and no
// lower than all of them (a pit), by however little.
// Within this radius (9 x 9) no column rises more than SPAWN_OPEN_RISE_MAX
// nodes above the spot: no cliff face at point blank.
const s32 SPAWN_OPEN_RADIUS = 4;
const s32 SPAWN_OPEN_RISE_MAX = 2;
// Every column within the flat radius has its top at least this high: the
// highest water node is -6, so the spot and its surroundings are dry land
// one node above the water at least.
const s32 SPAWN_DRY_TOP_MIN = -5;
// Newcomers are placed at most this far from the spot (nodes per axis).
const s32 SPAWN_PLACE_RADIUS = 6;

// The node the feet stand in (the air node above the top ground node) of
// the first spot found, ring by ring outward from (0, 0); (0, top + 1, 0)
// when there is none within the search radius.
v3s16 findSpawnNode(const ColumnTop &top);

// The feet position, world units, of a player standing on node column
// (x, z) whose top ground node is top.
v3f standingFeet(s16 x, s16 z, s32 top);

// Where a newcomer stands: on the spawn column, or the nearest column
// around it (ring by ring, up to SPAWN_PLACE_RADIUS) no higher or lower
// than one node from the spawn's top, where its collision box keeps at
// least one node from every other player's feet position in others.
// The spawn itself when no column is free.
v3f placeNewcomer(v3s16 spawn_node, const std::vector<v3f> &others, const ColumnTop &top);

#endif
