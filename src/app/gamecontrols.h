#ifndef GAMECONTROLS_HEADER
#define GAMECONTROLS_HEADER

// The pieces of the game loop that need neither a window nor a server:
// steering the player from the keys, mouse look, the camera direction,
// finding the node face under the crosshair, the HUD line and the viewing
// range that follows the frame rate. Lengths are world units (NODE_SIZE per
// node), angles degrees.

#include "common_irrlicht.h"
#include "environment.h"
#include "mapnode.h"
#include "movement.h"
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// Walking speed, units per second: the movement limit's.
#define WALKSPEED_MAX PLAYER_WALK_SPEED
// Change of each horizontal speed component, units per second per second.
#define WALK_ACCELERATION 400.0f
// The vertical speeds of Space (jumping, swimming) are the environment's.

struct WalkKeys
{
	bool forward = false;  // W
	bool backward = false; // S
	bool left = false;     // A
	bool right = false;    // D
	bool jump = false;     // Space
};

// The horizontal velocity the keys ask for at this yaw: length WALKSPEED_MAX,
// or zero when the keys cancel out.
v3f walkTargetVelocity(const WalkKeys &keys, f32 camera_yaw);

// Moves the horizontal components of speed toward the keys' target by at
// most WALK_ACCELERATION * dtime each; Space sets speed.Y as spaceSpeed
// says (a jump on the ground, swimming up in water).
void steerPlayer(v3f &speed, bool touching_ground, const WalkKeys &keys, f32 camera_yaw,
		f32 dtime, WaterContact water = WATER_NONE);

// Where the cursor is put back after every active frame, whatever the
// window size.
#define MOUSE_CENTRE_X 320
#define MOUSE_CENTRE_Y 240
// Degrees of turn per pixel of cursor travel.
#define MOUSE_SENSITIVITY 0.2f
#define PITCH_LIMIT 89.9f

// The view angles and the mouse that turns them.
struct MouseLook
{
	f32 camera_yaw = 0;
	f32 camera_pitch = 0; // positive looks down
	// The first active frame only recentres, so that switching back to the
	// window does not turn the view by the cursor's jump.
	bool first_loop_after_window_activation = true;

	// One frame. Returns true when the cursor must be put back at the
	// centre (every active frame).
	bool frame(bool window_active, v2s32 cursor);
};

// (0, 0, 1) turned about X by pitch, then about the vertical axis by yaw.
v3f cameraDirection(f32 camera_yaw, f32 camera_pitch);

// Reach of digging and placing: 4 nodes, plus one for the line's length.
#define POINTING_REACH_NODES 4

// Reads a node; throws InvalidPositionException where there is none.
typedef std::function<MapNode(v3s16)> NodeReader;

struct PointedFace
{
	bool found = false;
	v3s16 node;      // the node whose face it is (dug by the left button)
	v3s16 neighbour; // the node in front of the face (placed by the right)
	f32 distance = 0; // from the camera to the face's centre
	core::aabbox3d<f32> box; // the face, just outside the node
};

// The nodes searched around the player's node p, inclusive, reaching
// farther on the side the camera looks to.
void pointingSearchBox(v3s16 p, v3f camera_dir, v3s32 &from, v3s32 &to);

// The face under the crosshair: of the faces the line from the camera
// crosses within reach, the one whose centre is nearest to the camera.
PointedFace findPointedFace(v3f camera_pos, v3f camera_dir, v3f player_pos,
		const NodeReader &getNode);

// The HUD line: the selected material by number and name, the full-range
// switch and the node the player's feet are in.
std::wstring hudText(u16 selected_material, bool viewing_range_all, v3s16 node);

// The hotbar at the bottom of the window: HOTBAR_SLOTS slots, the first
// ones holding the placeable materials in order, the rest empty. Keys 1-9
// pick a slot, the mouse wheel steps through the filled ones.
#define HOTBAR_SLOTS 9
// A slot's edge and the gap between slots, pixels; the bar's bottom stands
// one text row (the chat line's) above the window's bottom.
#define HOTBAR_SLOT_PX 36
#define HOTBAR_GAP_PX 4
// Slots shrink to this at least in a narrow window.
#define HOTBAR_SLOT_MIN_PX 12

// The placeable materials in slot order.
const std::vector<u16> &placeableMaterials();
// The material in slot (0-based), or MATERIAL_AIR for an empty slot.
u16 hotbarMaterial(s32 slot);
// The slot holding material, or -1.
s32 hotbarSlotOf(u16 material);
// The slot key 1-9 picks (0-8), or -1 for any other key code.
s32 hotbarSlotOfKey(u32 key);
// The material selected after the wheel turned by wheel notches (negative:
// toward the user, on to the next slot) from current, wrapping around the
// filled slots.
u16 hotbarScroll(u16 current, f32 wheel);
// The box of slot on a window of the given size with text rows text_h high
// (square, HOTBAR_SLOT_PX a side or less where the window is narrow).
core::rect<s32> hotbarSlotBox(s32 slot, core::dimension2d<u32> screen, s32 text_h);

// The keys, shown in a line for the first KEY_HELP_S seconds of a game.
std::wstring keyHelpText();
#define KEY_HELP_S 10.0f

// Counts the frames' time since the game began: whether the key help line
// still shows.
class KeyHelpTimer
{
public:
	// After a frame of dtime seconds: true while the line shows.
	bool step(f32 dtime);

private:
	f32 m_shown_s = 0;
};

// The window's text while waiting for the server's answer: host as the
// player gave it, waited_s the steps' time so far (whole seconds shown).
std::wstring connectWaitText(const std::string &host, u16 port, f32 waited_s);
// "Password for NAME at HOST:PORT: " and a star for each character typed
// (the password itself is never shown), then the cursor.
std::wstring passwordPromptText(const std::string &name, const std::string &host, u16 port,
		size_t typed);

// The server counts as lost after this much silence, seconds.
#define CONNECTION_LOST_AFTER_S 2.0f
// The window's text for a server silent for silent_s seconds: empty up to
// CONNECTION_LOST_AFTER_S, then how long it has been waited for.
std::wstring connectionLostText(f32 silent_s);

// The frame rate a game caps itself at unless told otherwise.
#define DEFAULT_FPS_CAP 60

// Holds frames to at most fps per second (0: no cap) by sleeping out the
// rest of each frame's share of time.
class FrameCap
{
public:
	explicit FrameCap(u16 fps);
	// After a frame, with the time now on a steady clock in seconds: how
	// long to sleep before the next one. Frames keep to a fixed beat; one
	// that ran past its beat sleeps nothing and starts the beat again.
	f64 sleepAfterFrame(f64 now_s);

private:
	f64 m_period_s; // 0: no cap
	f64 m_next_s;   // when the next frame may begin; < 0 before the first
};

// The viewing range stays within these, nodes.
#define RANGE_MIN_NODES 16
#define RANGE_MAX_NODES 104
// What an uncapped game steers its frame rate toward.
#define RANGE_TARGET_FPS_UNCAPPED DEFAULT_FPS_CAP

// Adapts g_viewing_range_nodes to the frame rate, at most every 0.5 s, and
// makes g_generating_range_nodes follow it: it grows by 8 nodes while the
// average frame rate is at least 90 % of the cap, shrinks by 8 (16 above 50
// nodes) while it is below 60 %, holds in between, and stays within
// RANGE_MIN_NODES ... RANGE_MAX_NODES.
class ViewingRangeControl
{
public:
	// fps_cap 0 (no cap) steers toward RANGE_TARGET_FPS_UNCAPPED.
	explicit ViewingRangeControl(u16 fps_cap = DEFAULT_FPS_CAP);
	// frametime in seconds. growth_held is asked only when the range would
	// grow, and never under g_range_mutex: true holds the growth (block
	// requests are pending for blocks still missing inside the range).
	// Changes go to out.
	void update(f32 frametime, const std::function<bool()> &growth_held, std::ostream &out);

private:
	f32 m_target_fps;
	f32 m_frametime_avg; // seconds, smoothed over about 20 frames
	f32 m_counter;       // seconds until the range is looked at again
	bool m_started;      // the first call was made
};

#endif
