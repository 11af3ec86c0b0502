#include "clientmap.h"

#include "client.h"
#include "debug.h"
#include "globals.h"
#include <algorithm>
#include <cmath>
#include <set>

// Extent of the map's bounding box, world units: large enough that the
// scene manager never culls the map as a whole.
static const f32 CLIENTMAP_BOX_EXTENT = 10000000.0f;

// Half a block in nodes: a block's centre is its getPosRelative() + 8.
static const s16 BLOCK_HALF_NODES = 8;
// Radius of a block in the view test, world units.
static const f32 BLOCK_VIEW_RADIUS = 165.888f;
// Blocks whose centre is nearer than this (1.5 x the radius) are always drawn.
static const f32 BLOCK_ALWAYS_DRAWN_DISTANCE = 248.832f;
// Cosine of half the camera's field of view (0.628318 rad).
static const f32 VIEW_COS_THRESHOLD = 0.8090173063230227f;
// The face count must change by more than this to be reported again.
static const u32 FACE_COUNT_REPORT_DELTA = 333;
// A material id no face has: the renderer starts with no material selected.
static const u8 MATERIAL_NONE_SELECTED = 254;

// The pass order is computed again when the view direction turned further
// than this (a cosine) since it was computed.
static const f32 PASS_ORDER_DIR_COS = 0.99f;

ClientBlockGenerator::ClientBlockGenerator(Client *client) : m_client(client)
{
}

MapBlock *ClientBlockGenerator::makeBlock(MapSector *sector, s16 block_y)
{
	if (m_client == NULL)
		throw ClientNotReadyException("ClientNotReadyException: no client to fetch blocks");
	v2s16 p2d = sector->getPos();
	m_client->fetchBlock(v3s16(p2d.X, block_y, p2d.Y));
	throw AsyncQueuedException("Client will fetch");
}

void getFacePositions(core::list<v3s16> &list, u16 d)
{
	if (d == 0) {
		list.push_back(v3s16(0, 0, 0));
		return;
	}
	s16 e = d;
	for (s16 x = -e; x <= e; x++) {
		for (s16 y = -e; y <= e; y++) {
			list.push_back(v3s16(x, y, e));
			list.push_back(v3s16(x, y, -e));
		}
	}
	for (s16 y = -e; y <= e; y++) {
		for (s16 z = -e + 1; z <= e - 1; z++) {
			list.push_back(v3s16(e, y, z));
			list.push_back(v3s16(-e, y, z));
		}
	}
	for (s16 x = -e + 1; x <= e - 1; x++) {
		for (s16 z = -e + 1; z <= e - 1; z++) {
			list.push_back(v3s16(x, e, z));
			list.push_back(v3s16(x, -e, z));
		}
	}
}

ClientMap::ClientMap(Client *client, video::SMaterial *materials, scene::ISceneNode *parent,
		scene::ISceneManager *mgr, s32 id) :
		Map(*dout_client_ptr),
		scene::ISceneNode(parent, mgr, id),
		m_client(client),
		m_materials(materials),
		m_box(-CLIENTMAP_BOX_EXTENT, -CLIENTMAP_BOX_EXTENT, -CLIENTMAP_BOX_EXTENT,
				CLIENTMAP_BOX_EXTENT, CLIENTMAP_BOX_EXTENT, CLIENTMAP_BOX_EXTENT),
		m_last_face_count(0), m_woken_block(0, 0, 0), m_woken_view_range(-1),
		m_woken_generating_range(-1), m_pass_order_radius(-1), m_pass_order_dir(0, 0, 0)
{
}

ClientMap::~ClientMap()
{
	// The update thread runs this map's own passes: it must end before any
	// part of the map goes.
	StopUpdater();
	// The blocks go now rather than in ~Map, so that the meshes drawn here
	// come back while the queue and the driver's copies can still be freed.
	core::list<v2s16> all;
	{
		std::lock_guard<std::recursive_mutex> lock(m_sectors_mutex);
		for (core::map<v2s16, MapSector *>::Iterator i = m_sectors.getIterator(); !i.atEnd();
				i++)
			all.push_back(i.getNode()->getKey());
	}
	deleteSectors(all);
	m_retired.release(SceneManager->getVideoDriver());
	// The parent holds a reference of its own; remove() drops only that one.
	if (Parent)
		remove();
}

namespace
{
// Holds the client's environment mutex for a scope; nothing without a client.
class EnvLock
{
public:
	EnvLock(JMutex *mutex) : m_mutex(mutex)
	{
		if (m_mutex)
			m_mutex->Lock();
	}
	~EnvLock()
	{
		if (m_mutex)
			m_mutex->Unlock();
	}
	EnvLock(const EnvLock &) = delete;
	EnvLock &operator=(const EnvLock &) = delete;

private:
	JMutex *m_mutex;
};
} // namespace

JMutex *ClientMap::envMutex()
{
	return m_client ? &m_client->getEnvMutex() : NULL;
}

MapSector *ClientMap::getSector(v2s16 p2d, bool generate)
{
	MapSector *loaded = getSectorNoGenerateNoEx(p2d);
	if (loaded != NULL)
		return loaded;
	if (!generate || sectorPosOverLimit(p2d))
		throw InvalidPositionException();
	MapSector *sector = new MapSector(this, p2d, new ClientBlockGenerator(m_client));
	// Another thread may have created it meanwhile: then that one counts.
	return insertSector(sector);
}

// c + delta on one axis, kept within the node positions.
static s16 clampedAdd(s16 c, s32 delta)
{
	s32 v = (s32)c + delta;
	if (v < -32768)
		return -32768;
	if (v > 32767)
		return 32767;
	return (s16)v;
}

core::aabbox3d<s16> ClientMap::blockAreaAround(v3s16 c, s32 r)
{
	v3s16 low(clampedAdd(c.X, -r), clampedAdd(c.Y, -r), clampedAdd(c.Z, -r));
	v3s16 high(clampedAdd(c.X, r), clampedAdd(c.Y, r), clampedAdd(c.Z, r));
	return core::aabbox3d<s16>(getNodeBlockPos(low), getNodeBlockPos(high));
}

core::aabbox3d<s16> ClientMap::getDisplayedBlockArea()
{
	v3s16 c;
	{
		JMutexAutoLock lock(camera_mutex);
		c = floatToInt(camera_position);
	}
	s32 r;
	{
		JMutexAutoLock lock(g_range_mutex);
		r = g_viewing_range_nodes;
	}
	return blockAreaAround(c, r);
}

void ClientMap::updateCamera(v3f pos, v3f dir)
{
	Map::updateCamera(pos, dir);
	v3s16 block = getNodeBlockPos(floatToInt(pos));
	s16 view, generating;
	{
		JMutexAutoLock lock(g_range_mutex);
		view = g_viewing_range_nodes;
		generating = g_generating_range_nodes;
	}
	if (block == m_woken_block && view == m_woken_view_range &&
			generating == m_woken_generating_range)
		return;
	m_woken_block = block;
	m_woken_view_range = view;
	m_woken_generating_range = generating;
	wakeUpdater();
}

bool ClientMap::blocksMissingInViewingRange()
{
	core::aabbox3d<s16> area = getDisplayedBlockArea();
	std::lock_guard<std::recursive_mutex> lock(m_sectors_mutex);
	for (s32 y = area.MinEdge.Y; y <= area.MaxEdge.Y; y++)
		for (s32 z = area.MinEdge.Z; z <= area.MaxEdge.Z; z++)
			for (s32 x = area.MinEdge.X; x <= area.MaxEdge.X; x++) {
				v3s16 p(x, y, z);
				if (!blockPosOverLimit(p) && findBlockLocked(p) == NULL)
					return true;
			}
	return false;
}

std::set<MapBlock *> ClientMap::changedBlocks()
{
	std::set<MapBlock *> result;
	std::lock_guard<std::recursive_mutex> lock(m_sectors_mutex);
	for (core::map<v2s16, MapSector *>::Iterator i = m_sectors.getIterator(); !i.atEnd(); i++) {
		core::list<MapBlock *> blocks = i.getNode()->getValue()->getBlocks();
		for (core::list<MapBlock *>::Iterator j = blocks.begin(); j != blocks.end(); j++)
			if ((*j)->getChangedFlag())
				result.insert(*j);
	}
	return result;
}

MapBlock *ClientMap::storedBlock(v3s16 p)
{
	return getLoadedBlockNoEx(p);
}

u32 ClientMap::storedBlockCount()
{
	u32 count = 0;
	std::lock_guard<std::recursive_mutex> lock(m_sectors_mutex);
	for (core::map<v2s16, MapSector *>::Iterator i = m_sectors.getIterator(); !i.atEnd(); i++)
		count += i.getNode()->getValue()->getBlocks().getSize();
	return count;
}

bool ClientMap::areaReady(const core::aabbox3d<s16> &area)
{
	for (s32 y = area.MinEdge.Y; y <= area.MaxEdge.Y; y++)
		for (s32 z = area.MinEdge.Z; z <= area.MaxEdge.Z; z++)
			for (s32 x = area.MinEdge.X; x <= area.MaxEdge.X; x++) {
				v3s16 p(x, y, z);
				if (blockPosOverLimit(p))
					continue;
				MapBlock *block = storedBlock(p);
				if (block == NULL || block->getChangedFlag() || m_mesh_due.count(p))
					return false;
			}
	return true;
}

namespace
{
struct PassKey
{
	s16 ring;
	f32 ahead; // cosine between the view direction and the offset
	s32 length_sq;
	v3s16 offset;
};
} // namespace

void ClientMap::passOrder(std::vector<v3s16> &offsets, s16 radius, v3f dir)
{
	offsets.clear();
	if (radius < 0)
		return;
	if (dir.getLengthSQ() > 0)
		dir.normalize();
	std::vector<PassKey> keys;
	keys.reserve((2 * radius + 1) * (2 * radius + 1) * (2 * radius + 1));
	for (s16 x = -radius; x <= radius; x++)
		for (s16 y = -radius; y <= radius; y++)
			for (s16 z = -radius; z <= radius; z++) {
				PassKey k;
				k.offset = v3s16(x, y, z);
				k.ring = core::max_(core::abs_(x), core::abs_(y), core::abs_(z));
				k.length_sq = (s32)x * x + (s32)y * y + (s32)z * z;
				k.ahead = k.length_sq == 0 ? 1.0f
						: v3f(x, y, z).dotProduct(dir) / std::sqrt((f32)k.length_sq);
				keys.push_back(k);
			}
	std::sort(keys.begin(), keys.end(), [](const PassKey &a, const PassKey &b) {
		if (a.ring != b.ring)
			return a.ring < b.ring;
		if (a.ahead != b.ahead)
			return a.ahead > b.ahead;
		if (a.length_sq != b.length_sq)
			return a.length_sq < b.length_sq;
		if (a.offset.X != b.offset.X)
			return a.offset.X < b.offset.X;
		if (a.offset.Y != b.offset.Y)
			return a.offset.Y < b.offset.Y;
		return a.offset.Z < b.offset.Z;
	});
	for (const PassKey &k : keys)
		offsets.push_back(k.offset);
}

const std::vector<v3s16> &ClientMap::cachedPassOrder(s16 radius, v3f dir)
{
	if (dir.getLengthSQ() > 0)
		dir.normalize();
	if (radius != m_pass_order_radius || dir.dotProduct(m_pass_order_dir) < PASS_ORDER_DIR_COS) {
		passOrder(m_pass_order, radius, dir);
		m_pass_order_radius = radius;
		m_pass_order_dir = dir;
	}
	return m_pass_order;
}

// How far the box reaches from c on any axis, in blocks.
static s16 reachFrom(v3s16 c, const core::aabbox3d<s16> &box)
{
	s32 r = 0;
	r = core::max_(r, (s32)c.X - box.MinEdge.X, (s32)box.MaxEdge.X - c.X);
	r = core::max_(r, (s32)c.Y - box.MinEdge.Y, (s32)box.MaxEdge.Y - c.Y);
	r = core::max_(r, (s32)c.Z - box.MinEdge.Z, (s32)box.MaxEdge.Z - c.Z);
	return (s16)r;
}

bool ClientMap::updateChangedVisibleArea()
{
	v3s16 camera_node;
	v3f dir;
	{
		JMutexAutoLock lock(camera_mutex);
		camera_node = floatToInt(camera_position);
		dir = camera_direction;
	}
	s32 r_gen, r_view;
	{
		JMutexAutoLock lock(g_range_mutex);
		r_gen = g_generating_range_nodes;
		r_view = g_viewing_range_nodes;
	}
	v3s16 center = getNodeBlockPos(camera_node);
	core::aabbox3d<s16> gen_area = blockAreaAround(camera_node, r_gen);
	core::aabbox3d<s16> view_area = blockAreaAround(camera_node, r_view);
	s16 radius = core::max_(reachFrom(center, gen_area), reachFrom(center, view_area));
	const std::vector<v3s16> &order = cachedPassOrder(radius, dir);

	JMutex *env_mutex = envMutex();
	std::vector<v3s16> missing;
	core::list<MapBlock *> batch;
	// Meshed for another daylight step, nearest first.
	std::vector<v3s16> recolour;
	f32 daylight = m_daylight.load();
	u32 requested = 0;
	bool moved = false;
	{
		// The worker stores blocks and the main thread edits nodes under
		// the environment mutex; a block's changed flag too.
		EnvLock lock(env_mutex);
		for (const v3s16 &offset : order) {
			s32 x = (s32)center.X + offset.X, y = (s32)center.Y + offset.Y,
			    z = (s32)center.Z + offset.Z;
			if (x < -32768 || x > 32767 || y < -32768 || y > 32767 || z < -32768 ||
					z > 32767)
				continue;
			v3s16 p(x, y, z);
			bool in_gen = gen_area.isPointInside(p);
			if (!in_gen && !view_area.isPointInside(p))
				continue;
			if (blockPosOverLimit(p))
				continue;
			MapBlock *block = storedBlock(p);
			if (block == NULL) {
				if (in_gen)
					missing.push_back(p);
				continue;
			}
			if (!block->getChangedFlag() && block->meshDaylightUsed() != daylight &&
					recolour.size() < DAYLIGHT_REMESH_PER_PASS && view_area.isPointInside(p))
				recolour.push_back(p);
			if (!block->getChangedFlag() || batch.getSize() >= CHANGED_BLOCKS_PER_BATCH)
				continue;
			block->resetChangedFlag();
			if (batch.empty())
				m_dout << "Updating changed MapBlocks at ";
			v3s16 rp = block->getPosRelative();
			m_dout << "(" << rp.X << "," << rp.Y << "," << rp.Z << ") ";
			batch.push_back(block);
		}
		if (!batch.empty())
			m_dout << std::endl;

		// The camera went to another block while this pass looked (a start
		// position of our own set before the connection): what it found
		// missing is around where the camera was, the spawn, and the next
		// pass, at once, asks around where it is. The client moves the
		// camera only under this lock.
		{
			JMutexAutoLock camera_lock(camera_mutex);
			moved = getNodeBlockPos(floatToInt(camera_position)) != center;
		}
		// Nearest first, until the window is full. Still under the lock:
		// the worker stores a block and only then ends its request, so a
		// block seen missing here is outstanding or was never asked for.
		if (m_client != NULL && !moved) {
			for (const v3s16 &p : missing) {
				Client::FetchResult r;
				try {
					r = m_client->fetchBlock(p);
				} catch (ClientNotReadyException &) {
					// Not connected: nothing can be asked for now.
					break;
				}
				if (r == Client::FETCH_WINDOW_FULL)
					break;
				if (r == Client::FETCH_SENT)
					requested++;
			}
		}
	}

	// A new daylight step: the blocks in view take its colours, each
	// re-meshed under the lock on its own.
	for (const v3s16 &p : recolour) {
		EnvLock lock(env_mutex);
		MapBlock *block = storedBlock(p);
		if (block != NULL && !block->getChangedFlag() && m_mesh_due.count(p) == 0)
			block->updateFastFaces();
	}

	if (batch.empty())
		return requested > 0 || moved || !recolour.empty();

	m_dout << "Map::updateChangedVisibleArea(): there are changed blocks" << std::endl;
	m_dout << "Updating lighting" << std::endl;

	// Relighting writes light with the node writes that mark blocks
	// changed. A block it touched is re-meshed below and so is up to date:
	// its flag is cleared, or the next pass would take it again and the
	// thread would never rest. Blocks that were changed before (received or
	// edited, not yet taken) keep their flag: they still need their own
	// relighting, and their meshing waits for it. Until its mesh is rebuilt
	// a block counts as not ready.
	core::map<v3s16, MapBlock *> modified;
	std::vector<v3s16> remesh;
	{
		EnvLock lock(env_mutex);
		std::set<MapBlock *> pending = changedBlocks();
		updateLighting(batch, modified);
		for (core::map<v3s16, MapBlock *>::Iterator i = modified.getIterator(); !i.atEnd();
				i++) {
			MapBlock *block = i.getNode()->getValue();
			if (pending.count(block) != 0)
				continue;
			block->resetChangedFlag();
			m_mesh_due.insert(i.getNode()->getKey());
			remesh.push_back(i.getNode()->getKey());
		}
	}

	// A pending block touched by the light is left out: it is meshed after
	// its own relighting, which comes soon; meshing it now as well would
	// about triple the meshing of a burst of arrivals.
	m_dout << "Updating face cache of changed blocks" << std::endl;
	for (const v3s16 &p : remesh) {
		EnvLock lock(env_mutex);
		// Looked up again: the lock was let go since the relighting.
		MapBlock *block = storedBlock(p);
		if (block != NULL)
			block->updateFastFaces();
		m_mesh_due.erase(p);
	}
	return true;
}

// Whether the block at p can be seen from the camera: near blocks always,
// farther ones when their centre lies within the view cone widened by the
// block's radius (which also drops everything behind the camera).
static bool blockInView(v3s16 p, v3f cam_pos, v3f cam_dir)
{
	v3f centre((p.X * MAPBLOCK_SIDE + BLOCK_HALF_NODES) * NODE_SIZE,
			(p.Y * MAPBLOCK_SIDE + BLOCK_HALF_NODES) * NODE_SIZE,
			(p.Z * MAPBLOCK_SIDE + BLOCK_HALF_NODES) * NODE_SIZE);
	v3f rel = centre - cam_pos;
	f32 dist = rel.getLength();
	if (dist <= BLOCK_ALWAYS_DRAWN_DISTANCE)
		return true;
	return rel.dotProduct(cam_dir) / dist + BLOCK_VIEW_RADIUS / dist >= VIEW_COS_THRESHOLD;
}

void ClientMap::renderMap(video::IVideoDriver *driver, video::SMaterial *materials)
{
	// Meshes replaced since the last frame, with their hardware copies.
	m_retired.release(driver);
	// Even a block's smallest buffer is drawn many frames over: worth a
	// hardware copy however few vertices it has.
	driver->setMinHardwareBufferVertexCount(0);

	bool viewing_range_all;
	s16 range_nodes;
	{
		JMutexAutoLock lock(g_range_mutex);
		viewing_range_all = g_viewing_range_all;
		range_nodes = g_viewing_range_nodes;
	}
	setRangeFog(driver, range_nodes, skyColour(m_daylight.load()));
	v3f cam_pos, cam_dir;
	{
		JMutexAutoLock lock(camera_mutex);
		cam_pos = camera_position;
		cam_dir = camera_direction;
	}

	// Collected under the sector lock, drawn after releasing it: a block
	// stays valid while its sector is loaded, and the client never unloads.
	// The view test comes before the lookup, so blocks out of view cost no
	// lookup and no lock.
	core::list<MapBlock *> blocks;
	if (viewing_range_all) {
		std::lock_guard<std::recursive_mutex> lock(m_sectors_mutex);
		for (core::map<v2s16, MapSector *>::Iterator i = m_sectors.getIterator(); !i.atEnd();
				i++) {
			core::list<MapBlock *> sectorblocks = i.getNode()->getValue()->getBlocks();
			for (core::list<MapBlock *>::Iterator j = sectorblocks.begin();
					j != sectorblocks.end(); j++)
				if (blockInView((*j)->getPos(), cam_pos, cam_dir))
					blocks.push_back(*j);
		}
	} else {
		core::aabbox3d<s16> area = getDisplayedBlockArea();
		std::lock_guard<std::recursive_mutex> lock(m_sectors_mutex);
		for (s32 y = area.MaxEdge.Y; y >= area.MinEdge.Y; y--) {
			for (s32 z = area.MinEdge.Z; z <= area.MaxEdge.Z; z++) {
				for (s32 x = area.MinEdge.X; x <= area.MaxEdge.X; x++) {
					v3s16 p(x, y, z);
					if (!blockInView(p, cam_pos, cam_dir))
						continue;
					// Not loaded (or beyond the limits): nothing to draw.
					MapBlock *block = findBlockLocked(p);
					if (block != NULL)
						blocks.push_back(block);
				}
			}
		}
	}

	m_frame_stats = FrameStats();
	m_water_list.clear();
	if (blocks.empty())
		return;

	// The buffers to draw, taken under each block's mutex. A mesh replaced
	// meanwhile is not freed before the next frame: it waits in m_retired,
	// which only this thread empties.
	m_draw_list.clear();
	u32 face_count = 0;
	for (core::list<MapBlock *>::Iterator i = blocks.begin(); i != blocks.end(); i++) {
		MapBlock *block = *i;
		JMutexAutoLock lock(block->fastfaces_mutex);
		BlockMesh *mesh = block->mesh;
		if (mesh == NULL)
			continue;
		m_frame_stats.blocks++;
		if (mesh->face_count == 0)
			continue;
		mesh->drawn_by = &m_retired;
		v3s16 c = block->getPosRelative();
		v3f centre((c.X + BLOCK_HALF_NODES) * NODE_SIZE, (c.Y + BLOCK_HALF_NODES) * NODE_SIZE,
				(c.Z + BLOCK_HALF_NODES) * NODE_SIZE);
		f32 dist_sq = (centre - cam_pos).getLengthSQ();
		// Near water is seen through, with what lies under it; farther out
		// it is drawn opaque and hides what it covers, which is left out:
		// the sea floor of a whole range would cost as much as the land.
		bool see_through = dist_sq <= SEE_THROUGH_WATER_UNITS * SEE_THROUGH_WATER_UNITS;
		for (const BlockMesh::Part &p : mesh->parts) {
			if (p.under_water && !see_through)
				continue;
			(p.material == MATERIAL_WATER && see_through ? m_water_list : m_draw_list)
					.push_back(DrawItem{p, dist_sq});
		}
		face_count += mesh->face_count;
	}

	// All buffers of one material together, one material change each; the
	// nearest first, so that what they hide is dropped by the depth test
	// before it costs any shading.
	std::sort(m_draw_list.begin(), m_draw_list.end(), [](const DrawItem &a, const DrawItem &b) {
		if (a.part.material != b.part.material)
			return a.part.material < b.part.material;
		return a.dist_sq < b.dist_sq;
	});
	u8 material_in_use = MATERIAL_NONE_SELECTED;
	for (const DrawItem &d : m_draw_list) {
		if (d.part.material != material_in_use) {
			// A face seen from behind is always hidden by the node it
			// belongs to: the driver may drop it unseen.
			video::SMaterial m = materials[d.part.material];
			m.BackfaceCulling = true;
			m.FogEnable = !viewing_range_all;
			driver->setMaterial(m);
			material_in_use = d.part.material;
		}
		driver->drawMeshBuffer(d.part.buffer);
		m_frame_stats.draw_calls++;
	}
	m_frame_stats.faces = face_count;

	u32 difference = face_count > m_last_face_count ? face_count - m_last_face_count
							: m_last_face_count - face_count;
	if (difference > FACE_COUNT_REPORT_DELTA) {
		m_dout << "Rendered " << face_count << " faces" << std::endl;
		m_last_face_count = face_count;
	}
}

void ClientMap::renderWater(video::IVideoDriver *driver, video::SMaterial *materials)
{
	if (m_water_list.empty())
		return;
	bool viewing_range_all;
	{
		JMutexAutoLock lock(g_range_mutex);
		viewing_range_all = g_viewing_range_all;
	}
	// Farthest first, so that nearer water blends over farther water.
	std::sort(m_water_list.begin(), m_water_list.end(),
			[](const DrawItem &a, const DrawItem &b) { return a.dist_sq > b.dist_sq; });
	video::SMaterial m = materials[MATERIAL_WATER];
	m.MaterialType = video::EMT_TRANSPARENT_VERTEX_ALPHA;
	// Seen from below too: from under the surface it is the sky's edge.
	m.BackfaceCulling = false;
	m.ZWriteEnable = false;
	m.FogEnable = !viewing_range_all;
	driver->setMaterial(m);
	for (const DrawItem &d : m_water_list) {
		driver->drawMeshBuffer(d.part.buffer);
		m_frame_stats.draw_calls++;
	}
	m_water_list.clear();
}

video::SColor skyColour(f32 daylight)
{
	f32 t = (daylight - DAYLIGHT_NIGHT) / (DAYLIGHT_DAY - DAYLIGHT_NIGHT);
	t = t < 0 ? 0 : (t > 1 ? 1 : t);
	return NIGHT_SKY_COLOUR.getInterpolated(SKY_COLOUR, 1 - t);
}

void ClientMap::setDaylight(f32 daylight)
{
	f32 stepped = std::round(daylight / DAYLIGHT_STEP) * DAYLIGHT_STEP;
	if (stepped > 1.0f)
		stepped = 1.0f;
	if (stepped == m_daylight.load())
		return;
	m_daylight.store(stepped);
	wakeUpdater();
}

void ClientMap::setRangeFog(video::IVideoDriver *driver, s16 range_nodes, video::SColor colour)
{
	f32 end = (range_nodes - 1) * NODE_SIZE;
	if (end < NODE_SIZE)
		end = NODE_SIZE;
	driver->setFog(colour, video::EFT_FOG_LINEAR, end * FOG_START_SHARE, end, 0, false,
			true);
}

void ClientMap::OnRegisterSceneNode()
{
	// Twice: the opaque faces with everything solid, the water after all
	// of it (and after the name labels, which then show under water).
	if (IsVisible) {
		SceneManager->registerNodeForRendering(this, scene::ESNRP_SOLID);
		SceneManager->registerNodeForRendering(this, scene::ESNRP_TRANSPARENT_EFFECT);
	}
	ISceneNode::OnRegisterSceneNode();
}

void ClientMap::render()
{
	video::IVideoDriver *driver = SceneManager->getVideoDriver();
	driver->setTransform(video::ETS_WORLD, AbsoluteTransformation);
	if (SceneManager->getSceneNodeRenderPass() == scene::ESNRP_TRANSPARENT_EFFECT)
		renderWater(driver, m_materials);
	else
		renderMap(driver, m_materials);
}

const core::aabbox3d<f32> &ClientMap::getBoundingBox() const
{
	return m_box;
}
