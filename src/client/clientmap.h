#ifndef CLIENTMAP_HEADER
#define CLIENTMAP_HEADER

// The client's world: a map whose missing blocks are asked for from the
// server, and at the same time a scene node that draws the blocks' face
// lists around the camera. Its update thread follows the camera, requests
// missing blocks, and relights and re-meshes changed ones.

#include "common_irrlicht.h"
#include "map.h"
#include "mapsector.h"
#include <ISceneManager.h>
#include <ISceneNode.h>
#include <IVideoDriver.h>
#include <SMaterial.h>
#include <atomic>
#include <set>
#include <vector>

class Client;

// The sky behind the world; the fog at the edge of the viewing range has
// its colour, so that the world fades into it.
static const video::SColor SKY_COLOUR(255, 90, 140, 200);
// The sky at night, which the day's fades to as the daylight goes.
static const video::SColor NIGHT_SKY_COLOUR(255, 8, 10, 24);
// The sky's colour at a daylight share (DAYLIGHT_NIGHT...DAYLIGHT_DAY):
// the night's at the night's share and below, the day's at full daylight.
video::SColor skyColour(f32 daylight);
// Daylight is taken in steps of this share: each step re-colours the
// meshes in view once.
static const f32 DAYLIGHT_STEP = 1.0f / 32;
// Blocks re-coloured for a new daylight step per update pass, nearest first.
static const u32 DAYLIGHT_REMESH_PER_PASS = 64;
// The fog thickens linearly from this share of the viewing range to full
// at its end.
static const f32 FOG_START_SHARE = 0.6f;
// Water whose block's centre is this near the camera, world units (2 blocks),
// is drawn translucent with what lies under it; farther water is opaque.
static const f32 SEE_THROUGH_WATER_UNITS = 320.0f;

// Makes no block: it asks the client to fetch it and throws
// AsyncQueuedException "Client will fetch"; the block arrives later through
// the client's worker thread. Without a client (a map nobody feeds) it
// throws ClientNotReadyException, as a client that is not connected does.
class ClientBlockGenerator : public BlockGenerator
{
public:
	ClientBlockGenerator(Client *client);
	MapBlock *makeBlock(MapSector *sector, s16 block_y);

private:
	Client *m_client; // not owned
};

// Appends every offset on the surface of the cube of half-size d around
// (0,0,0), each once: (0,0,0) for d = 0.
void getFacePositions(core::list<v3s16> &list, u16 d);

// Ownership: the client's environment deletes the map with plain delete
// (never drop()); the destructor stops the update thread first and then
// detaches the node from its parent, which keeps a reference of its own.
// It must go before the device: it frees the driver's hardware copies of
// what it drew.
//
// Locking: the update thread takes the client's environment mutex around
// its look at the blocks with the requests it makes (so that a block it
// sees missing cannot be stored and its request ended before it asks),
// each batch's relighting and each mesh rebuild, so it never works on the
// map while the worker stores a block or the main thread edits a node, and
// never holds it for a whole pass. The renderer collects block pointers
// under the map's sector lock, then each block's mesh buffers under its
// fastfaces_mutex, and draws after releasing both: a mesh replaced
// meanwhile waits in the map's queue of retired meshes until the next
// frame. camera_mutex and g_range_mutex are each taken alone.
class ClientMap : public Map, public scene::ISceneNode
{
public:
	// client and materials are not owned and must outlive the map;
	// materials holds MATERIAL_ID_COUNT entries. client may be null (the
	// map then never fetches).
	ClientMap(Client *client, video::SMaterial *materials, scene::ISceneNode *parent,
			scene::ISceneManager *mgr, s32 id);
	~ClientMap();

	// The loaded sector, else (generate) a new one asking the client for its
	// blocks, else InvalidPositionException. Client sectors have no
	// heightmap.
	MapSector *getSector(v2s16 p2d, bool generate);

	// Blocks within the viewing range of the camera's node.
	core::aabbox3d<s16> getDisplayedBlockArea();
	// The blocks holding the nodes within range_nodes of node on every axis.
	static core::aabbox3d<s16> blockAreaAround(v3s16 node, s32 range_nodes);
	// Whether a position of the displayed area (within the world's limits)
	// has no loaded block yet.
	bool blocksMissingInViewingRange();

	// Draws the meshes of the blocks in view (of every loaded block in view
	// when g_viewing_range_all is set), all buffers of one material after
	// each other, one draw call each, in fog of the sky's colour that is
	// full at the edge of the viewing range (no fog when everything is
	// drawn). Main thread only: it also frees the meshes replaced since the
	// last frame, with the driver's copies.
	// Water within SEE_THROUGH_WATER_UNITS of the camera (by its block's
	// centre) is not drawn there: its buffers are kept for renderWater.
	// Farther water is drawn opaque here, and the faces under it not at all.
	void renderMap(video::IVideoDriver *driver, video::SMaterial *materials);
	// The water buffers of the last renderMap, after everything opaque (the
	// scene's solid pass, players included): translucent, farthest first,
	// writing no depth, so what lies under water shows through it.
	void renderWater(video::IVideoDriver *driver, video::SMaterial *materials);

	// Sets the driver's fog for a viewing range in nodes: the sky's colour,
	// linear by the distance from the eye, full one node before the range
	// ends, so that the edge of the loaded world is never seen.
	static void setRangeFog(video::IVideoDriver *driver, s16 range_nodes,
			video::SColor colour = SKY_COLOUR);

	// The share of sunlight to draw (the client's time of day), taken in
	// DAYLIGHT_STEPs: meshes are coloured with it (torch light is never
	// scaled), the fog and skyColour follow it. A new step wakes the update
	// thread, which re-colours the blocks in view, nearest first,
	// DAYLIGHT_REMESH_PER_PASS a pass. Any thread.
	void setDaylight(f32 daylight);
	f32 meshDaylight() { return m_daylight.load(); }

	// What the last renderMap drew: blocks that passed the view test, faces
	// and driver draw calls.
	struct FrameStats
	{
		u32 blocks = 0;
		u32 faces = 0;
		u32 draw_calls = 0;
	};
	FrameStats lastFrameStats() const { return m_frame_stats; }

	// The camera pose, as Map::updateCamera; wakes the update thread when
	// the camera entered another block or the ranges changed since the
	// last call. One thread (the main one) calls it.
	void updateCamera(v3f pos, v3f dir);

	// One pass of the update thread. It looks once, under the environment
	// lock, at the blocks of the displayed and the generating area in pass
	// order (passOrder around the camera's block): the missing ones of the
	// generating area are asked for nearest first until the client's
	// request window is full; up to CHANGED_BLOCKS_PER_BATCH changed ones
	// are relit together under the lock, then each block the light touched
	// is re-meshed under the lock on its own, so the main thread never waits
	// for more than one batch or one block. True when it asked for or
	// processed anything: then the next pass follows at once.
	bool updateChangedVisibleArea();
	static constexpr u32 CHANGED_BLOCKS_PER_BATCH = 8;

	// The offsets of the cube of half-size radius (in blocks) in the order a
	// pass visits them: by ring (the largest coordinate's size), nearest
	// first; within a ring the ones ahead of dir first (the cosine of the
	// angle between dir and the offset, largest first), then the nearer, then
	// in X, Y, Z order.
	static void passOrder(std::vector<v3s16> &offsets, s16 radius, v3f dir);

	// Caller holds the client's environment mutex (or there is no client).
	// Blocks stored.
	u32 storedBlockCount();
	// Every block of area inside the world's limits is stored, lit and
	// meshed (none waits for a pass).
	bool areaReady(const core::aabbox3d<s16> &area);

	// Scene node.
	virtual void OnRegisterSceneNode();
	virtual void render();
	virtual const core::aabbox3d<f32> &getBoundingBox() const;

private:
	// The environment mutex of the client, or null without a client.
	JMutex *envMutex();
	// Every loaded block whose changed flag is set.
	std::set<MapBlock *> changedBlocks();
	// The stored block at p, or null.
	MapBlock *storedBlock(v3s16 p);
	// The pass order for radius and dir, computed again only when they
	// changed (update thread only).
	const std::vector<v3s16> &cachedPassOrder(s16 radius, v3f dir);

	Client *m_client;               // not owned, may be null
	video::SMaterial *m_materials;  // not owned
	core::aabbox3d<f32> m_box;      // never culled as a whole
	u32 m_last_face_count;          // the count last reported (main thread)
	FrameStats m_frame_stats;       // of the last frame (main thread)
	// Meshes this renderer drew that left their blocks (any thread adds,
	// the renderer frees them).
	RetiredMeshes m_retired;
	// One mesh buffer to draw, with its block's squared distance from the
	// camera.
	struct DrawItem
	{
		BlockMesh::Part part;
		f32 dist_sq;
	};
	std::vector<DrawItem> m_draw_list; // of the frame (main thread)
	std::vector<DrawItem> m_water_list; // of the frame, for renderWater

	// Relit blocks whose mesh a pass has still to rebuild. Guarded by the
	// client's environment mutex.
	std::set<v3s16> m_mesh_due;
	std::atomic<f32> m_daylight{1.0f}; // see setDaylight

	// What the last wake-up of updateCamera saw (main thread only).
	v3s16 m_woken_block;
	s16 m_woken_view_range;
	s16 m_woken_generating_range;

	// The update thread's pass order and what it was computed for.
	std::vector<v3s16> m_pass_order;
	s16 m_pass_order_radius; // -1: none yet
	v3f m_pass_order_dir;
};

#endif
