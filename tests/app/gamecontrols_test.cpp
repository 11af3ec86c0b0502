/*
 * Checks the player's controls and on-screen helpers as plain calculations: walking, mouse look,
 * pointing at node faces, HUD texts, viewing range, frame cap and hotbar, with time passed in as
 * numbers. Many tests walk a table of cases and tag a failure with the case. The pointing tests
 * feed cameraDirection into findPointedFace, which reads nodes through a callback into a small
 * TestWorld. The viewing-range tests share global variables with the code they check, so their
 * fixture resets these around each test, and a test that loops over cases has to reset them again
 * itself.
 */
#include "exceptions.h"
#include "gamecontrols.h"
#include "globals.h"
#include "map.h"
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <tuple>
#include <vector>

namespace
{

f32 horizontalLength(v3f v) { return std::sqrt(v.X * v.X + v.Z * v.Z); }

TEST(Walking, TargetVelocityHasWalkingSpeedOrNone)
{
	// The key flags come in the order W, S, A, D; the fifth stays off in this table. Forward is
	// (-sin yaw, 0, cos yaw) times 40, so yaw 90 turns W toward -X. A diagonal is scaled back to
	// length 40, which leaves 40 / sqrt(2), about 28.3, on each axis.
	struct Case
	{
		const char *what;
		WalkKeys keys;
		f32 yaw;
		v3f expected;
	} cases[] = {
		{"W", {true, false, false, false, false}, 0, v3f(0, 0, 40)},
		{"S", {false, true, false, false, false}, 0, v3f(0, 0, -40)},
		{"A", {false, false, true, false, false}, 0, v3f(-40, 0, 0)},
		{"D", {false, false, false, true, false}, 0, v3f(40, 0, 0)},
		{"W at yaw 90", {true, false, false, false, false}, 90, v3f(-40, 0, 0)},
		{"W+A, diagonal", {true, false, true, false, false}, 0,
				v3f(-40 / std::sqrt(2.0f), 0, 40 / std::sqrt(2.0f))},
		{"W+S cancel", {true, true, false, false, false}, 30, v3f(0, 0, 0)},
		{"all four", {true, true, true, true, false}, 30, v3f(0, 0, 0)},
		{"none", {}, 0, v3f(0, 0, 0)},
	};
	for (auto &c : cases) {
		v3f t = walkTargetVelocity(c.keys, c.yaw);
		EXPECT_NEAR(t.X, c.expected.X, 1e-3) << c.what;
		EXPECT_EQ(t.Y, 0) << c.what;
		EXPECT_NEAR(t.Z, c.expected.Z, 1e-3) << c.what;
	}
}

TEST(Walking, SpeedApproachesTheTargetByAtMost400PerSecond)
{
	WalkKeys w;
	w.forward = true;
	WalkKeys ws = w;
	ws.backward = true;
	// The limit holds for X and Z separately, not for the length of the vector: in 0.05 s each
	// axis may change by 20, so (30, -30) brakes to (10, -10). Where the target is nearer than
	// that step the speed lands on it: 3 goes to 0, not to -17.
	struct Case
	{
		const char *what;
		v3f speed;
		WalkKeys keys;
		f32 dtime;
		v3f expected;
	} cases[] = {
		{"one 0.1 s frame reaches full speed", v3f(0, 0, 0), w, 0.1f, v3f(0, 0, 40)},
		{"0.05 s gets half way", v3f(0, 0, 0), w, 0.05f, v3f(0, 0, 20)},
		{"W+S brakes toward standstill", v3f(30, -7, -30), ws, 0.05f, v3f(10, -7, -10)},
		{"braking stops at zero", v3f(3, 0, -3), ws, 0.05f, v3f(0, 0, 0)},
		{"reversing is limited too", v3f(0, 0, -40), w, 0.1f, v3f(0, 0, 0)},
		{"no time, no change", v3f(5, 1, 5), w, 0, v3f(5, 1, 5)},
		{"a long frame just takes the target", v3f(-40, 0, 0), w, 3.0f, v3f(0, 0, 40)},
	};
	for (auto &c : cases) {
		v3f s = c.speed;
		steerPlayer(s, true, c.keys, 0, c.dtime);
		EXPECT_NEAR(s.X, c.expected.X, 1e-3) << c.what;
		EXPECT_EQ(s.Y, c.expected.Y) << c.what; // gravity's business
		EXPECT_NEAR(s.Z, c.expected.Z, 1e-3) << c.what;
	}
}

TEST(Walking, DiagonalWalkIsNoFasterThanStraight)
{
	WalkKeys wa;
	wa.forward = wa.left = true;
	v3f s(0, 0, 0);
	// Twenty frames of 0.02 s allow a change of 160 per axis, four times the full speed, so the
	// speed has settled before it is measured.
	for (int i = 0; i < 20; i++)
		steerPlayer(s, true, wa, 37, 0.02f);
	EXPECT_NEAR(horizontalLength(s), WALKSPEED_MAX, 1e-3);
}

TEST(Walking, SpaceJumpsOnlyFromTheGround)
{
	WalkKeys jump;
	jump.jump = true;
	// On the ground the jump sets Y to 65 whatever it was before, so -30 and 100 both become 65
	// and nothing adds up. In the air Y stays as given, since steerPlayer applies no gravity of
	// its own.
	struct Case { bool on_ground; f32 vy, expected; } cases[] = {
		{true, 0, 65}, {true, -30, 65}, {true, 100, 65}, {false, -30, -30}, {false, 20, 20},
	};
	for (auto &c : cases) {
		v3f s(0, c.vy, 0);
		steerPlayer(s, c.on_ground, jump, 0, 0.02f);
		EXPECT_EQ(s.Y, c.expected) << c.on_ground << " " << c.vy;
	}
}

TEST(MouseLook, TurnsByTheCursorsOffsetFromTheCentre)
{
	// The centre is (320, 240) and a pixel turns by 0.2 degrees: (330, 250) lies 10 right and 10
	// down, which takes yaw to -2 and pitch to +2.
	MouseLook look;
	// Taken as a turn, this offset of 100 pixels each way would be 20 degrees. The return value
	// says whether the cursor is to be put back in the centre.
	EXPECT_TRUE(look.frame(true, v2s32(420, 140))); // first frame only recentres
	EXPECT_EQ(look.camera_yaw, 0);
	EXPECT_EQ(look.camera_pitch, 0);

	EXPECT_TRUE(look.frame(true, v2s32(330, 250)));
	EXPECT_FLOAT_EQ(look.camera_yaw, -2);
	EXPECT_FLOAT_EQ(look.camera_pitch, 2);
	EXPECT_TRUE(look.frame(true, v2s32(320, 240)));
	EXPECT_FLOAT_EQ(look.camera_yaw, -2);
	EXPECT_FLOAT_EQ(look.camera_pitch, 2);
}

TEST(MouseLook, PitchStaysWithinLimits)
{
	MouseLook look;
	// Uses up the first frame, which does not turn, so that each y below counts.
	look.frame(true, v2s32(0, 0));
	for (int y : {5000, 100000, 240, -100000, -5000}) {
		look.frame(true, v2s32(320, y));
		EXPECT_LE(look.camera_pitch, PITCH_LIMIT) << y;
		EXPECT_GE(look.camera_pitch, -PITCH_LIMIT) << y;
	}
	EXPECT_FLOAT_EQ(look.camera_pitch, -PITCH_LIMIT);
}

TEST(MouseLook, BackInTheWindowTheFirstFrameDoesNotTurn)
{
	MouseLook look;
	look.frame(true, v2s32(320, 240));
	EXPECT_FALSE(look.frame(false, v2s32(900, 900))); // inactive: cursor left alone
	// Losing the window arms the first-frame rule again. Without it the cursor at (900, 900), 580
	// pixels right of the centre, would turn the yaw by -116 degrees.
	EXPECT_TRUE(look.first_loop_after_window_activation);
	EXPECT_TRUE(look.frame(true, v2s32(900, 900)));
	EXPECT_EQ(look.camera_yaw, 0);
	EXPECT_EQ(look.camera_pitch, 0);
	look.frame(true, v2s32(325, 240));
	EXPECT_FLOAT_EQ(look.camera_yaw, -1);
}

TEST(Camera, DirectionFollowsYawAndPitch)
{
	// Positive pitch looks down, growing yaw turns from +Z toward -X. The direction is (-sin yaw *
	// cos pitch, -sin pitch, cos yaw * cos pitch), so yaw 180 with pitch 45 gives about (0, -0.71,
	// -0.71).
	struct Case { f32 yaw, pitch; v3f expected; } cases[] = {
		{0, 0, v3f(0, 0, 1)},
		{90, 0, v3f(-1, 0, 0)},
		{-90, 0, v3f(1, 0, 0)},
		{0, 90, v3f(0, -1, 0)},
		{0, -45, v3f(0, std::sqrt(0.5f), std::sqrt(0.5f))},
		{180, 45, v3f(0, -std::sqrt(0.5f), -std::sqrt(0.5f))},
	};
	for (auto &c : cases) {
		v3f d = cameraDirection(c.yaw, c.pitch);
		EXPECT_NEAR(d.X, c.expected.X, 1e-5) << c.yaw << " " << c.pitch;
		EXPECT_NEAR(d.Y, c.expected.Y, 1e-5) << c.yaw << " " << c.pitch;
		EXPECT_NEAR(d.Z, c.expected.Z, 1e-5) << c.yaw << " " << c.pitch;
		EXPECT_NEAR(d.getLength(), 1, 1e-5);
	}
	// Walking forward goes where the level camera looks.
	WalkKeys w;
	w.forward = true;
	// At 123 degrees both X and Z differ from zero, so a swapped sign or axis in either function
	// would show.
	v3f t = walkTargetVelocity(w, 123);
	v3f d = cameraDirection(123, 0) * WALKSPEED_MAX;
	EXPECT_NEAR(t.X, d.X, 1e-3);
	EXPECT_NEAR(t.Z, d.Z, 1e-3);
}

TEST(Pointing, SearchBoxReachesFartherWhereTheCameraLooks)
{
	// Around the node (10, 20, 30) the box spans -1 to +1 in X and Z and -1 to +2 in Y. Each axis
	// then grows by 3 on the side the direction points to: an X of 1 moves the end from 11 to 14,
	// a Z of -1 the start from 29 to 26. The sign counts, not the size, as 0.5 also gives 3.
	struct Case { v3f dir; v3s32 from, to; } cases[] = {
		{v3f(0, 0.5f, 0), v3s32(9, 19, 29), v3s32(11, 25, 31)},   // up: Y -1 .. +5
		{v3f(0, -0.5f, 0), v3s32(9, 16, 29), v3s32(11, 22, 31)},  // down: Y -4 .. +2
		{v3f(0, 0, 0), v3s32(9, 19, 29), v3s32(11, 22, 31)},      // level: Y -1 .. +2
		{v3f(1, 0, -1), v3s32(9, 19, 26), v3s32(14, 22, 31)},
		{v3f(-1, 0, 1), v3s32(6, 19, 29), v3s32(11, 22, 34)},
	};
	for (auto &c : cases) {
		// The corners are 32-bit, since near the last node position the box ends beyond what s16
		// can hold.
		v3s32 from, to;
		pointingSearchBox(v3s16(10, 20, 30), c.dir, from, to);
		EXPECT_EQ(from, c.from) << c.dir.X << "," << c.dir.Y << "," << c.dir.Z;
		EXPECT_EQ(to, c.to) << c.dir.X << "," << c.dir.Y << "," << c.dir.Z;
	}
}

// A little world: solid nodes where listed, air elsewhere inside the loaded
// area, nothing readable outside it.
struct TestWorld
{
	std::map<std::tuple<s16, s16, s16>, u8> solid;
	s16 loaded_min = -20, loaded_max = 20;
	// Counts refused reads too, so a search that runs on outside the loaded area still shows.
	int reads = 0;

	// Adding at an occupied place replaces the material, which is how the water test turns one
	// ground node into water.
	void add(s16 x, s16 y, s16 z, u8 m = MATERIAL_STONE) { solid[std::make_tuple(x, y, z)] = m; }
	// The returned function keeps a pointer to this world, so the world must outlive it and stay
	// where it is.
	NodeReader reader()
	{
		return [this](v3s16 p) {
			reads++;
			if (p.X < loaded_min || p.X > loaded_max || p.Y < loaded_min || p.Y > loaded_max
					|| p.Z < loaded_min || p.Z > loaded_max)
				throw InvalidPositionException();
			auto i = solid.find(std::make_tuple(p.X, p.Y, p.Z));
			return MapNode(i == solid.end() ? (u8)MATERIAL_AIR : i->second);
		};
	}
	void ground(s16 top)
	{
		for (s16 x = -6; x <= 6; x++)
			for (s16 z = -6; z <= 6; z++)
				for (s16 y = top - 2; y <= top; y++)
					add(x, y, z);
	}
};

// Feet on the ground whose top node is at y = 0: Y = 5 (the node's upper side).
const v3f FEET(0, 5, 0);
// Y = 20 is the centre height of node y = 2, so a level look meets walls placed at y = 2. This
// must stay below FEET: constants in one file are initialised in the order of their definitions.
const v3f EYE = FEET + v3f(0, 15, 0);

TEST(Pointing, FindsTheNearestFaceUnderTheCrosshair)
{
	// Nodes are 10 units wide, centred on ten times their position. "Down and ahead" drops 15
	// units from the eye to the ground, and 15 / tan 35 is about 21.4 along Z, inside node z = 2
	// (15 to 25). The wall at z = 6 lies past the search box, which ends 4 nodes ahead.
	struct Case
	{
		const char *what;
		f32 yaw, pitch;
		std::vector<v3s16> walls;
		bool found;
		v3s16 node, neighbour;
	} cases[] = {
		{"straight down: the ground's top", 0, 89.9f, {}, true, v3s16(0, 0, 0), v3s16(0, 1, 0)},
		{"down and ahead", 0, 35, {}, true, v3s16(0, 0, 2), v3s16(0, 1, 2)},
		{"level at the sky", 0, 0, {}, false, v3s16(), v3s16()},
		{"up at the sky", 0, -60, {}, false, v3s16(), v3s16()},
		{"a wall in front, its near side", 0, 0, {v3s16(0, 2, 2)}, true, v3s16(0, 2, 2),
				v3s16(0, 2, 1)},
		{"the nearer of two walls", 0, 0, {v3s16(0, 2, 3), v3s16(0, 2, 2)}, true,
				v3s16(0, 2, 2), v3s16(0, 2, 1)},
		{"a wall behind is not in front", 180, 0, {v3s16(0, 2, 2)}, false, v3s16(), v3s16()},
		{"a wall to the left at yaw 90", 90, 0, {v3s16(-3, 2, 0)}, true, v3s16(-3, 2, 0),
				v3s16(-2, 2, 0)},
		{"out of reach", 0, 0, {v3s16(0, 2, 6)}, false, v3s16(), v3s16()},
	};
	for (auto &c : cases) {
		TestWorld w;
		w.ground(0);
		for (auto &p : c.walls)
			w.add(p.X, p.Y, p.Z);
		v3f dir = cameraDirection(c.yaw, c.pitch);
		PointedFace f = findPointedFace(EYE, dir, FEET, w.reader());
		EXPECT_EQ(f.found, c.found) << c.what;
		if (!f.found || !c.found)
			continue;
		EXPECT_EQ(f.node, c.node) << c.what;
		EXPECT_EQ(f.neighbour, c.neighbour) << c.what;
		// The outlined box is the face itself, just outside the node.
		v3f centre = Map::intToFloat(f.node);
		// A vector of length 1 that points out of the node through the face.
		v3f e = Map::intToFloat(f.neighbour - f.node) / NODE_SIZE;
		// The node's side is 5 from its centre: the box must contain a point 5.005 out and leave
		// out one at 4.99, so it does not sink into the node.
		EXPECT_TRUE(f.box.isPointInside(centre + e * 5.005f)) << c.what;
		EXPECT_FALSE(f.box.isPointInside(centre + e * 4.99f)) << c.what;
		// The diagonal of a 10 by 10 face with next to no thickness, about 14.14.
		EXPECT_NEAR(f.box.getExtent().getLength(), std::sqrt(200.0f), 0.01f) << c.what;
		// The distance runs to the centre of the face, not to the spot under the crosshair: for
		// the ground node at z = 2, from (0, 20, 0) to (0, 5, 20), which is 25.
		EXPECT_NEAR(f.distance, (centre + e * 5).getDistanceFrom(EYE), 1e-3) << c.what;
	}
}

TEST(Pointing, UnreadableAndNonSolidNodesAreNotPointable)
{
	TestWorld w;
	w.ground(0);
	// The limit holds for each axis, so the air nodes at y = 1 throw as well; an exception that
	// escaped the search would fail the test.
	w.loaded_max = 0; // the ground ahead lies outside what is loaded
	PointedFace f = findPointedFace(EYE, cameraDirection(0, 45), FEET, w.reader());
	EXPECT_FALSE(f.found);

	TestWorld water;
	water.ground(0);
	water.add(0, 0, 2, MATERIAL_WATER); // water is dug like any other node
	f = findPointedFace(EYE, cameraDirection(0, 35), FEET, water.reader());
	ASSERT_TRUE(f.found);
	EXPECT_EQ(f.node, v3s16(0, 0, 2));
}

TEST(Pointing, AtTheEdgeOfTheWorldTheSearchEnds)
{
	// The box around a player at the last node position passes the s16 range;
	// the search must neither wrap around nor loop for ever.
	TestWorld w;
	// With the whole s16 range loaded the reader refuses nothing, so the search itself has to stop
	// at the last position.
	w.loaded_min = -32768;
	w.loaded_max = 32767;
	w.add(32767, 32767, 32767);
	v3f feet = Map::intToFloat(v3s16(32767, 32766, 32767));
	v3f eye = feet + v3f(0, 15, 0);
	PointedFace f = findPointedFace(eye, cameraDirection(0, 60), feet, w.reader());
	// The box here covers at most 3 x 7 x 6 = 126 positions; a counter wrapping from 32767 to
	// -32768 would go far past 1000 reads.
	EXPECT_LT(w.reads, 1000);
	if (f.found) {
		EXPECT_EQ(f.node, v3s16(32767, 32767, 32767));
		EXPECT_NE(f.neighbour.Z, -32768); // never a wrapped-around position
	}
}

TEST(Hud, TextShowsMaterialByNameRangeSwitchAndNode)
{
	struct Case
	{
		u16 material;
		bool all;
		v3s16 node;
		const wchar_t *text;
	} cases[] = {
		{0, false, v3s16(0, 0, 0), L"Gravelmoor (F: material=0 stone, R: range_all=0) node (0,0,0)"},
		{1, false, v3s16(12, 21, -3), L"Gravelmoor (F: material=1 grass, R: range_all=0) node (12,21,-3)"},
		{2, true, v3s16(-1, -2, -3), L"Gravelmoor (F: material=2 water, R: range_all=1) node (-1,-2,-3)"},
		{3, true, v3s16(-32768, 32767, 0),
				L"Gravelmoor (F: material=3 torch, R: range_all=1) node (-32768,32767,0)"},
		// Ids without a name show the number alone.
		{7, false, v3s16(1, 2, 3), L"Gravelmoor (F: material=7, R: range_all=0) node (1,2,3)"},
	};
	for (auto &c : cases)
		EXPECT_EQ(hudText(c.material, c.all, c.node), c.text) << c.material;
}

TEST(Hud, KeyHelpShowsForTheFirstTenSecondsOfFrames)
{
	// Frame times are added up before the check and the sum must stay below 10: 4 + 5.99 still
	// shows the help, 5 + 5 does not, and a single frame of 12 s hides it on the spot.
	struct Case
	{
		const char *what;
		std::vector<f32> frames; // seconds each
		bool shown_after_last;
	} cases[] = {
		{"one short frame", {0.016f}, true},
		{"just under ten seconds", {4.0f, 5.99f}, true},
		{"ten seconds exactly", {5.0f, 5.0f}, false},
		{"one long first frame", {12.0f}, false},
		{"frames of no time", {0.0f, 0.0f, 0.0f}, true},
	};
	for (auto &c : cases) {
		KeyHelpTimer t;
		bool shown = true;
		for (f32 f : c.frames)
			shown = t.step(f);
		EXPECT_EQ(shown, c.shown_after_last) << c.what;
	}
	EXPECT_NE(keyHelpText().find(L"Esc quit"), std::wstring::npos);
}

TEST(Hud, ConnectionTexts)
{
	// Seconds are cut off, not rounded: 19.9 gives 19. The three bytes after "bad" become one
	// question mark each, though the last two form a single UTF-8 character.
	struct Case
	{
		std::string host;
		u16 port;
		f32 waited;
		const wchar_t *text;
	} waits[] = {
		{"127.0.0.1", 30000, 0.0f, L"Connecting to 127.0.0.1:30000... 0 s"},
		{"example.org", 1, 0.99f, L"Connecting to example.org:1... 0 s"},
		{"localhost", 65535, 19.9f, L"Connecting to localhost:65535... 19 s"},
		{"bad\x1b\xc3\xa9", 5, 3.0f, L"Connecting to bad???:5... 3 s"},
	};
	for (auto &c : waits)
		EXPECT_EQ(connectWaitText(c.host, c.port, c.waited), c.text) << c.host;

	// The silence must exceed 2 s: exactly 2.0 still gives an empty text.
	struct Lost
	{
		f32 silent;
		const wchar_t *text;
	} losts[] = {
		{0.0f, L""},
		{1.9f, L""},
		{2.0f, L""},
		{2.01f, L"Connection lost, waiting 2 s"},
		{7.5f, L"Connection lost, waiting 7 s"},
		{19.99f, L"Connection lost, waiting 19 s"},
	};
	for (auto &c : losts)
		EXPECT_EQ(connectionLostText(c.silent), c.text) << c.silent;
}

class ViewingRange : public ::testing::Test
{
protected:
	// Tests call this again between cases, so the mutex is initialised only if it is not yet. It
	// resets the globals alone; m_control, m_out and m_asked carry on.
	void SetUp() override
	{
		if (!g_range_mutex.IsInitialized())
			g_range_mutex.Init();
		g_viewing_range_nodes = 16;
		g_generating_range_nodes = 0;
		g_viewing_range_all = false;
	}
	// The ranges are global, so values left here would reach the tests that run later.
	void TearDown() override { SetUp(); }

	// Runs frames of frametime for seconds; returns the ranges it changed to.
	std::vector<int> run(f32 frametime, f32 seconds, bool fetching = false)
	{
		std::vector<int> changes;
		// Rounded to the nearest count, because a float quotient such as 1.7 / (1 / 20) may fall
		// just under 34 and lose a frame.
		int frames = (int)(seconds / frametime + 0.5f);
		for (int i = 0; i < frames; i++) {
			s16 before = g_viewing_range_nodes;
			m_control.update(frametime, [&] { m_asked++; return fetching; }, m_out);
			// The generating range follows in each update, also in frames that leave the viewing
			// range alone.
			EXPECT_EQ(g_generating_range_nodes, g_viewing_range_nodes);
			if (g_viewing_range_nodes != before)
				changes.push_back(g_viewing_range_nodes);
		}
		return changes;
	}

	ViewingRangeControl m_control;
	std::ostringstream m_out;
	int m_asked = 0;
};

// Frame-time sequences against the cap: each step runs frames of one
// length for a time; the changes of the range over the whole sequence.
TEST_F(ViewingRange, FollowsTheFrameRateAgainstTheCap)
{
	struct Step
	{
		f32 frametime, seconds;
	};
	// 54.5 frames of 60 are 91 % and grow the range, 50 and 37 are 83 % and 62 % and hold it, 30
	// are 50 % and shrink it. Growth comes in steps of 8, about half a second apart, so 1.7 s fits
	// three. At the cap, 11 steps lead from 16 to 104 in about 6 s; the rest of the 12 s shows
	// that it stays there.
	struct Case
	{
		const char *what;
		u16 cap;
		s16 start;
		std::vector<Step> steps;
		std::vector<int> changes;
	} cases[] = {
		{"at the cap it grows to the largest range and stays", 60, 16, {{1.0f / 60, 12}},
				{24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104}},
		{"90 % of the cap still grows", 60, 88, {{1.0f / 54.5f, 3}}, {96, 104}},
		{"between 60 % and 90 % it holds", 60, 48, {{1.0f / 50, 5}, {1.0f / 37, 5}}, {}},
		{"below 60 % it shrinks to 16 and no further", 60, 104, {{1.0f / 30, 6}},
				{88, 72, 56, 40, 32, 24, 16}},
		{"20 frames a second are slow against 60", 60, 40, {{1.0f / 20, 3}}, {32, 24, 16}},
		{"the same 20 are the cap of 20", 20, 40, {{1.0f / 20, 1.7f}}, {48, 56, 64}},
		{"no cap steers toward 60: 100 frames grow it", 0, 16, {{1.0f / 100, 1.7f}},
				{24, 32, 40}},
		{"no cap: 40 frames hold", 0, 48, {{1.0f / 40, 5}}, {}},
		// The average follows about 20 frames behind: after the slow spell
		// two looks still hold before it grows again.
		{"a slow spell shrinks it, the recovery grows it again", 60, 64,
				{{1.0f / 60, 0.6f}, {1.0f / 20, 2}, {1.0f / 60, 2}},
				{72, 56, 40, 32, 24, 32, 40}},
	};
	for (auto &c : cases) {
		SetUp();
		m_control = ViewingRangeControl(c.cap);
		g_viewing_range_nodes = c.start;
		std::vector<int> changes;
		for (auto &step : c.steps)
			for (int n : run(step.frametime, step.seconds))
				changes.push_back(n);
		EXPECT_EQ(changes, c.changes) << c.what;
		EXPECT_GE(g_viewing_range_nodes, RANGE_MIN_NODES) << c.what;
		EXPECT_LE(g_viewing_range_nodes, RANGE_MAX_NODES) << c.what;
	}
	// The output piles up over all cases, so its first 27 characters are the line for the very
	// first change, 16 to 24.
	EXPECT_EQ(m_out.str().substr(0, 27), "g_viewing_range_nodes = 24\n");
}

TEST_F(ViewingRange, ChangesComeAtMostEveryHalfSecond)
{
	// Slow frames of 0.1 s: the first look comes once the average has seen
	// half a second of frames, then the range waits at least 0.5 s of frame
	// time between changes.
	g_viewing_range_nodes = 64;
	std::vector<int> change_frames;
	for (int i = 0; i < 40; i++) {
		s16 before = g_viewing_range_nodes;
		m_control.update(0.1f, [] { return false; }, m_out);
		if (g_viewing_range_nodes != before)
			change_frames.push_back(i);
	}
	// A mismatch must end the test here, as the lines below index into the list.
	ASSERT_EQ(change_frames.size(), 5u); // 48, 40, 32, 24, 16
	// Frames count from 0, so the fifth frame, which completes the first 0.5 s, has index 4.
	EXPECT_GE(change_frames[0], 4);
	EXPECT_LE(change_frames[0], 6);
	for (size_t i = 1; i < change_frames.size(); i++)
		EXPECT_GE(change_frames[i] - change_frames[i - 1], 5) << i;
	EXPECT_EQ(g_viewing_range_nodes, 16); // slow frames never shrink it below 16
}

TEST_F(ViewingRange, SlowFramesShrinkItBy16Above50Else8)
{
	// The step goes by the range before the change: 56 is above 50 and drops by 16 to 40, which
	// then drops by 8. Ten seconds are more than the eight changes from 120 need, so the run also
	// shows that 16 holds.
	struct Case { s16 start; std::vector<int> expected; } cases[] = {
		{120, {104, 88, 72, 56, 40, 32, 24, 16}},
		{56, {40, 32, 24, 16}},
		{16, {}},
	};
	for (auto &c : cases) {
		SetUp();
		m_control = ViewingRangeControl();
		g_viewing_range_nodes = c.start;
		EXPECT_EQ(run(0.2f, 10.0f), c.expected) << c.start;
	}
}

TEST_F(ViewingRange, PendingBlockTrafficHoldsTheGrowth)
{
	EXPECT_TRUE(run(1.0f / 60, 5.0f, true).empty());
	// Without this check, an empty list could also mean that growth was not considered at all.
	EXPECT_GT(m_asked, 0);
	EXPECT_EQ(g_generating_range_nodes, 16);
	EXPECT_EQ(m_out.str(), "");
}

TEST_F(ViewingRange, FullRangeFreezesBothRanges)
{
	g_viewing_range_all = true;
	g_viewing_range_nodes = 40;
	// Differs from the viewing range, so that copying one to the other would be noticed.
	g_generating_range_nodes = 24;
	for (f32 ft : {1.0f / 60, 0.5f}) {
		for (int i = 0; i < 200; i++)
			m_control.update(ft, [] { return false; }, m_out);
		EXPECT_EQ(g_viewing_range_nodes, 40);
		EXPECT_EQ(g_generating_range_nodes, 24);
	}
	EXPECT_EQ(m_asked, 0);
}

} // namespace

namespace
{

// Frames that end at the given times (seconds): the sleep after each.
TEST(FrameCap, SleepsOutTheRestOfEachFrame)
{
	// Nothing really sleeps here. At 60 Hz, after the first 1/60 the second frame starts at
	// 10.0166667 and is due at 10.0333333; its work ends at 10.0206667, which leaves 0.0126667.
	// The frame ending at 0.05 is past its due time and restarts the beat there, so the one ending
	// at 0.06 waits until 0.0666667.
	struct Case
	{
		const char *what;
		u16 fps;
		std::vector<f64> frame_ends;
		std::vector<f64> sleeps;
	} cases[] = {
		{"no cap never sleeps", 0, {0.0, 0.001, 0.5}, {0, 0, 0}},
		// The first frame's start is not known: it gets a whole period.
		{"frames of 4 ms keep a 60 Hz beat", 60, {10.0, 10.0206667, 10.0373333},
				{1.0 / 60, 0.0126667, 0.0126667}},
		{"a late frame sleeps nothing and starts the beat again", 60, {0.0, 0.05, 0.06},
				{1.0 / 60, 0, 0.0066667}},
		{"a cap of 1 waits up to a second", 1, {3.0, 4.25}, {1.0, 0.75}},
	};
	for (auto &c : cases) {
		// One cap serves the whole list, since each sleep depends on the beat left by the frames
		// before.
		FrameCap cap(c.fps);
		ASSERT_EQ(c.frame_ends.size(), c.sleeps.size());
		for (size_t i = 0; i < c.frame_ends.size(); i++)
			EXPECT_NEAR(cap.sleepAfterFrame(c.frame_ends[i]), c.sleeps[i], 1e-6)
					<< c.what << " frame " << i;
	}
}

} // namespace

namespace
{

// The hotbar's slots: the placeable materials first, the rest empty, side by
// side in the middle above the chat line's row, whatever the window's size.
TEST(Hotbar, SlotsHoldThePlaceableMaterialsAndSitAtTheBottom)
{
	std::vector<u16> filled;
	for (s32 slot = 0; slot < HOTBAR_SLOTS; slot++) {
		u16 m = hotbarMaterial(slot);
		if (m != MATERIAL_AIR) {
			EXPECT_EQ(hotbarSlotOf(m), slot);
			EXPECT_EQ(filled.size(), (size_t)slot) << "an empty slot before a filled one";
			filled.push_back(m);
		}
	}
	EXPECT_EQ(filled, std::vector<u16>({MATERIAL_STONE, MATERIAL_GRASS, MATERIAL_WATER,
			MATERIAL_TORCH}));
	// Slots off either end read as empty. Air marks an empty slot, so asking for the slot of air
	// gives -1 and not the first empty one.
	EXPECT_EQ(hotbarMaterial(-1), MATERIAL_AIR);
	EXPECT_EQ(hotbarMaterial(HOTBAR_SLOTS), MATERIAL_AIR);
	EXPECT_EQ(hotbarSlotOf(MATERIAL_AIR), -1);
	EXPECT_EQ(hotbarSlotOfKey(KEY_KEY_1), 0);
	EXPECT_EQ(hotbarSlotOfKey(KEY_KEY_9), 8);
	EXPECT_EQ(hotbarSlotOfKey(KEY_KEY_0), -1);
	EXPECT_EQ(hotbarSlotOfKey(KEY_KEY_A), -1);

	for (core::dimension2d<u32> screen : {core::dimension2d<u32>(320, 240),
			core::dimension2d<u32>(800, 600), core::dimension2d<u32>(1920, 1080)}) {
		// Height of the text row the slots must stay above: in a window 240 high they may reach
		// down to 221.
		const s32 text_h = 19;
		core::rect<s32> first = hotbarSlotBox(0, screen, text_h);
		core::rect<s32> last = hotbarSlotBox(HOTBAR_SLOTS - 1, screen, text_h);
		// The margins may differ by one pixel, as an odd remainder cannot be halved.
		EXPECT_LE(std::abs(first.UpperLeftCorner.X - ((s32)screen.Width - last.LowerRightCorner.X)),
				1) << "centred";
		EXPECT_LE(first.LowerRightCorner.Y, (s32)screen.Height - text_h) << "above the chat row";
		EXPECT_GE(first.LowerRightCorner.Y, (s32)screen.Height - text_h - 2 * HOTBAR_GAP_PX);
		for (s32 slot = 1; slot < HOTBAR_SLOTS; slot++) {
			core::rect<s32> a = hotbarSlotBox(slot - 1, screen, text_h);
			core::rect<s32> b = hotbarSlotBox(slot, screen, text_h);
			EXPECT_EQ(b.UpperLeftCorner.X - a.LowerRightCorner.X, HOTBAR_GAP_PX);
			EXPECT_EQ(a.getHeight(), a.getWidth());
			// From 800 wide the slots have their full size; at 320 they may be smaller, but the
			// bar must still keep a gap to the left edge.
			if (screen.Width >= 800)
				EXPECT_EQ(a.getHeight(), HOTBAR_SLOT_PX);
			else
				EXPECT_GE(first.UpperLeftCorner.X, HOTBAR_GAP_PX) << "narrower, within the window";
			EXPECT_EQ(a.UpperLeftCorner.Y, b.UpperLeftCorner.Y);
		}
	}
}

} // namespace
