#include "gamecontrols.h"
#include "chat.h"
#include "exceptions.h"
#include "globals.h"
#include "map.h"
#include <cmath>
#include <cwchar>
#include <line3d.h>
#include <sstream>

// A target velocity this short is no direction at all.
#define WALK_TARGET_EPSILON_SQ 1e-8f

v3f walkTargetVelocity(const WalkKeys &keys, f32 camera_yaw)
{
	f32 s = std::sin(camera_yaw * core::DEGTORAD);
	f32 c = std::cos(camera_yaw * core::DEGTORAD);
	v3f forward(-s, 0, c);
	// forward x (0, 1, 0) points left, forward x (0, -1, 0) right
	v3f left(-c, 0, -s);
	v3f target(0, 0, 0);
	if (keys.forward)
		target += forward;
	if (keys.backward)
		target -= forward;
	if (keys.left)
		target += left;
	if (keys.right)
		target -= left;
	if (target.getLengthSQ() <= WALK_TARGET_EPSILON_SQ)
		return v3f(0, 0, 0);
	target.normalize();
	return target * WALKSPEED_MAX;
}

static f32 approach(f32 c, f32 t, f32 inc)
{
	if (c < t - inc)
		return c + inc;
	if (c > t + inc)
		return c - inc;
	return t;
}

void steerPlayer(v3f &speed, bool touching_ground, const WalkKeys &keys, f32 camera_yaw,
		f32 dtime, WaterContact water)
{
	if (keys.jump)
		speed.Y = spaceSpeed(speed.Y, touching_ground, water);
	v3f target = walkTargetVelocity(keys, camera_yaw);
	f32 inc = WALK_ACCELERATION * dtime;
	speed.X = approach(speed.X, target.X, inc);
	speed.Z = approach(speed.Z, target.Z, inc);
}

bool MouseLook::frame(bool window_active, v2s32 cursor)
{
	if (!window_active) {
		first_loop_after_window_activation = true;
		return false;
	}
	if (first_loop_after_window_activation) {
		first_loop_after_window_activation = false;
	} else {
		camera_yaw -= (cursor.X - MOUSE_CENTRE_X) * MOUSE_SENSITIVITY;
		camera_pitch += (cursor.Y - MOUSE_CENTRE_Y) * MOUSE_SENSITIVITY;
		if (camera_pitch < -PITCH_LIMIT)
			camera_pitch = -PITCH_LIMIT;
		if (camera_pitch > PITCH_LIMIT)
			camera_pitch = PITCH_LIMIT;
	}
	return true;
}

v3f cameraDirection(f32 camera_yaw, f32 camera_pitch)
{
	f32 sy = std::sin(camera_yaw * core::DEGTORAD), cy = std::cos(camera_yaw * core::DEGTORAD);
	f32 sp = std::sin(camera_pitch * core::DEGTORAD),
		cp = std::cos(camera_pitch * core::DEGTORAD);
	return v3f(-cp * sy, -sp, cp * cy);
}

static s32 searchLow(f32 dir) { return dir < 0 ? POINTING_REACH_NODES : 1; }
static s32 searchHigh(f32 dir) { return dir > 0 ? POINTING_REACH_NODES : 1; }

void pointingSearchBox(v3s16 p, v3f camera_dir, v3s32 &from, v3s32 &to)
{
	from = v3s32(p.X - searchLow(camera_dir.X), p.Y - searchLow(camera_dir.Y),
			p.Z - searchLow(camera_dir.Z));
	// One more node upwards: the camera stands 1.5 nodes above the feet.
	to = v3s32(p.X + searchHigh(camera_dir.X), p.Y + 1 + searchHigh(camera_dir.Y),
			p.Z + searchHigh(camera_dir.Z));
}

static bool inNodeRange(s32 x, s32 y, s32 z)
{
	return x >= -32768 && x <= 32767 && y >= -32768 && y <= 32767 && z >= -32768 && z <= 32767;
}

// Half a node, and how far the face box reaches past the node's side.
#define FACE_OFFSET (NODE_SIZE / 2)
#define FACE_THICKNESS 0.01f

PointedFace findPointedFace(v3f camera_pos, v3f camera_dir, v3f player_pos,
		const NodeReader &getNode)
{
	static const v3s16 dirs[6] = {
		v3s16(0, 0, 1), v3s16(0, 1, 0), v3s16(1, 0, 0),
		v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0),
	};
	core::line3d<f32> shootline(camera_pos,
			camera_pos + camera_dir * ((POINTING_REACH_NODES + 1) * NODE_SIZE));

	PointedFace result;
	f32 mindistance = NODE_SIZE * 1001;

	v3s32 from, to;
	pointingSearchBox(Map::floatToInt(player_pos), camera_dir, from, to);
	// s32 counters: near the edge of the world the box passes the s16 range,
	// and positions out there are simply not there.
	for (s32 y = from.Y; y <= to.Y; y++)
	for (s32 z = from.Z; z <= to.Z; z++)
	for (s32 x = from.X; x <= to.X; x++) {
		if (!inNodeRange(x, y, z))
			continue;
		v3s16 np(x, y, z);
		MapNode n;
		try {
			n = getNode(np);
		} catch (InvalidPositionException &) {
			continue;
		}
		if (n.d == MATERIAL_AIR)
			continue;

		v3f npf = Map::intToFloat(np);
		for (u16 i = 0; i < 6; i++) {
			const v3s16 &e = dirs[i];
			if (!inNodeRange(x + e.X, y + e.Y, z + e.Z))
				continue;
			v3f ef(e.X, e.Y, e.Z);
			f32 distance = (npf + ef * FACE_OFFSET).getDistanceFrom(camera_pos);
			if (!(distance < mindistance))
				continue;

			// The square of the face, from 5 to 5.01 units out along e.
			v3f half(FACE_OFFSET, FACE_OFFSET, FACE_OFFSET);
			core::aabbox3d<f32> box(npf - half, npf + half);
			f32 near_side = FACE_OFFSET, far_side = FACE_OFFSET + FACE_THICKNESS;
			if (e.X != 0) {
				box.MinEdge.X = npf.X + (e.X > 0 ? near_side : -far_side);
				box.MaxEdge.X = npf.X + (e.X > 0 ? far_side : -near_side);
			} else if (e.Y != 0) {
				box.MinEdge.Y = npf.Y + (e.Y > 0 ? near_side : -far_side);
				box.MaxEdge.Y = npf.Y + (e.Y > 0 ? far_side : -near_side);
			} else {
				box.MinEdge.Z = npf.Z + (e.Z > 0 ? near_side : -far_side);
				box.MaxEdge.Z = npf.Z + (e.Z > 0 ? far_side : -near_side);
			}
			if (!box.intersectsWithLine(shootline))
				continue;

			result.found = true;
			result.node = np;
			result.neighbour = np + e;
			result.distance = distance;
			result.box = box;
			mindistance = distance;
		}
	}
	return result;
}

std::wstring hudText(u16 selected_material, bool viewing_range_all, v3s16 node)
{
	std::wostringstream text;
	text << L"Gravelmoor (F: material=" << selected_material;
	if (const char *name = materialName(selected_material))
		text << L" " << name;
	text << L", R: range_all=" << (viewing_range_all ? 1 : 0) << L") node (" << node.X << L","
		 << node.Y << L"," << node.Z << L")";
	return text.str();
}

std::wstring keyHelpText()
{
	return L"W A S D walk, Space jump, mouse look, left click dig, right click place, "
		   L"1-9 or wheel or F material, R full range, T chat, Tab players, + - volume, "
		   L"Esc quit";
}

const std::vector<u16> &placeableMaterials()
{
	static const std::vector<u16> materials = {MATERIAL_STONE, MATERIAL_GRASS, MATERIAL_WATER,
			MATERIAL_TORCH};
	return materials;
}

u16 hotbarMaterial(s32 slot)
{
	const std::vector<u16> &m = placeableMaterials();
	if (slot < 0 || slot >= HOTBAR_SLOTS || slot >= (s32)m.size())
		return MATERIAL_AIR;
	return m[slot];
}

s32 hotbarSlotOf(u16 material)
{
	const std::vector<u16> &m = placeableMaterials();
	for (size_t i = 0; i < m.size() && i < HOTBAR_SLOTS; i++)
		if (m[i] == material)
			return (s32)i;
	return -1;
}

s32 hotbarSlotOfKey(u32 key)
{
	if (key >= (u32)KEY_KEY_1 && key <= (u32)KEY_KEY_9)
		return (s32)(key - KEY_KEY_1);
	return -1;
}

u16 hotbarScroll(u16 current, f32 wheel)
{
	s32 filled = core::min_((s32)placeableMaterials().size(), (s32)HOTBAR_SLOTS);
	s32 slot = hotbarSlotOf(current);
	if (filled == 0 || wheel == 0)
		return current;
	if (slot < 0)
		return hotbarMaterial(0);
	s32 steps = wheel < 0 ? 1 : -1;
	return hotbarMaterial(((slot + steps) % filled + filled) % filled);
}

core::rect<s32> hotbarSlotBox(s32 slot, core::dimension2d<u32> screen, s32 text_h)
{
	// Narrower slots in a window too narrow for the whole bar.
	s32 room = ((s32)screen.Width - (HOTBAR_SLOTS + 1) * HOTBAR_GAP_PX) / HOTBAR_SLOTS;
	s32 side = core::clamp(room, HOTBAR_SLOT_MIN_PX, HOTBAR_SLOT_PX);
	s32 bar_w = HOTBAR_SLOTS * side + (HOTBAR_SLOTS - 1) * HOTBAR_GAP_PX;
	s32 left = ((s32)screen.Width - bar_w) / 2 + slot * (side + HOTBAR_GAP_PX);
	s32 bottom = (s32)screen.Height - text_h - HOTBAR_GAP_PX;
	return core::rect<s32>(left, bottom - side, left + side, bottom);
}

bool KeyHelpTimer::step(f32 dtime)
{
	m_shown_s += dtime;
	return m_shown_s < KEY_HELP_S;
}

std::wstring connectWaitText(const std::string &host, u16 port, f32 waited_s)
{
	std::wostringstream text;
	// A host name is ASCII; any other byte shows as '?'.
	text << L"Connecting to ";
	for (unsigned char c : host)
		text << (c >= 0x20 && c < 0x7F ? (wchar_t)c : L'?');
	text << L":" << port << L"... " << (int)waited_s << L" s";
	return text.str();
}

std::wstring passwordPromptText(const std::string &name, const std::string &host, u16 port,
		size_t typed)
{
	std::wostringstream text;
	text << L"Password for " << utf8ToWide(name) << L" at ";
	for (unsigned char c : host)
		text << (c >= 0x20 && c < 0x7F ? (wchar_t)c : L'?');
	text << L":" << port << L": " << std::wstring(typed, L'*') << L"_";
	return text.str();
}

std::wstring connectionLostText(f32 silent_s)
{
	if (!(silent_s > CONNECTION_LOST_AFTER_S))
		return L"";
	std::wostringstream text;
	text << L"Connection lost, waiting " << (int)silent_s << L" s";
	return text.str();
}

// The range is looked at again after this many seconds of frame time.
#define RANGE_RECONSIDER_S 0.5f
// The average frame rate against the target: at least this share grows the
// range, below the other it shrinks.
#define RANGE_GROW_SHARE 0.9f
#define RANGE_SHRINK_SHARE 0.6f
// Weight of the newest frame in the running average.
#define FRAMETIME_AVG_WEIGHT 0.05f
#define RANGE_STEP_NODES 8
#define RANGE_BIG_STEP_NODES 16
// Shrinking takes the big step above this range.
#define RANGE_BIG_STEP_ABOVE 50

FrameCap::FrameCap(u16 fps) : m_period_s(fps > 0 ? 1.0 / fps : 0), m_next_s(-1)
{
}

f64 FrameCap::sleepAfterFrame(f64 now_s)
{
	if (m_period_s <= 0)
		return 0;
	if (m_next_s < 0)
		m_next_s = now_s;
	m_next_s += m_period_s;
	// A frame that ran late starts the count again: no burst of short
	// frames to catch up.
	if (m_next_s <= now_s) {
		m_next_s = now_s;
		return 0;
	}
	return m_next_s - now_s;
}

ViewingRangeControl::ViewingRangeControl(u16 fps_cap) :
	m_target_fps(fps_cap > 0 ? fps_cap : RANGE_TARGET_FPS_UNCAPPED),
	m_frametime_avg(1.0f / m_target_fps),
	// The first look waits until the average has seen half a second of
	// frames, so that the start value decides nothing.
	m_counter(RANGE_RECONSIDER_S),
	m_started(false)
{
}

void ViewingRangeControl::update(f32 frametime, const std::function<bool()> &growth_held,
		std::ostream &out)
{
	m_frametime_avg = m_frametime_avg * (1.0f - FRAMETIME_AVG_WEIGHT)
			+ frametime * FRAMETIME_AVG_WEIGHT;
	// The first call only makes the generating range follow the viewing
	// range; the range is looked at once the counter has run out.
	bool look = m_counter <= 0;
	if (look)
		m_counter = RANGE_RECONSIDER_S;
	else
		m_counter -= frametime;
	if (!look && m_started)
		return;
	m_started = true;

	s16 r_old;
	{
		JMutexAutoLock lock(g_range_mutex); // the range globals
		if (g_viewing_range_all)
			return;
		r_old = g_viewing_range_nodes;
	}

	// Only this thread writes the range, so it cannot change while unlocked;
	// the client's locks are not taken under g_range_mutex.
	s16 r = r_old;
	f32 fps = m_frametime_avg > 0 ? 1.0f / m_frametime_avg : m_target_fps;
	if (look && fps < RANGE_SHRINK_SHARE * m_target_fps)
		r -= r > RANGE_BIG_STEP_ABOVE ? RANGE_BIG_STEP_NODES : RANGE_STEP_NODES;
	else if (look && fps >= RANGE_GROW_SHARE * m_target_fps && r < RANGE_MAX_NODES &&
			!growth_held())
		r += RANGE_STEP_NODES;
	r = core::clamp<s16>(r, RANGE_MIN_NODES, RANGE_MAX_NODES);

	{
		JMutexAutoLock lock(g_range_mutex); // the range globals
		g_viewing_range_nodes = r;
		g_generating_range_nodes = r;
	}
	if (r != r_old)
		out << "g_viewing_range_nodes = " << r << std::endl;
}
