#include "game/testmap.h"
#include "player.h"
#include "tempdir.h"

#include <IGUIFont.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <irrlicht.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace
{

// Speed and position tolerance: movement is float arithmetic.
const f32 EPS = 0.0001f;

// A map of air around the origin, blocks -1..0 on every axis (nodes -16..15).
struct AirMap : public ::testing::Test
{
	TestMap map;
	Player player{false, NULL, NULL, 0};
	void SetUp() override { map.load(v3s16(-16, -16, -16), v3s16(15, 15, 15)); }
};

// Falling onto the node at (0,0,0), whose top face is at Y = 5, from feet at
// Y = start_y with vertical speed vy for dtime.
struct FallCase
{
	const char *name;
	int material; // -1: the blocks below Y = 0 are not loaded
	f32 start_y, vy, dtime;
	f32 end_y, end_vy;
	bool touching;
};

TEST(PlayerMove, FallsOntoTheNodeBelow)
{
	const FallCase cases[] = {
		{"stone", MATERIAL_STONE, 5, -2, 0.01f, 5, 0, true},
		{"water is swum through", MATERIAL_WATER, 5, -2, 0.01f, 4.98f, -2, false},
		{"grass", MATERIAL_GRASS, 5, -2, 0.01f, 5, 0, true},
		{"a torch is solid", MATERIAL_TORCH, 5, -2, 0.01f, 5, 0, true},
		{"an id without a name is solid", 100, 5, -2, 0.01f, 5, 0, true},
		{"air with air below", MATERIAL_AIR, 5, -2, 0.01f, 4.98f, -2, false},
		{"an unloaded block holds", -1, 5, -2, 0.01f, 5, 0, true},
		// Ground contact is judged on the box before the fall is undone:
		// sunk 2 units, the player is put back but is not touching.
		{"a long fall is undone without ground contact", MATERIAL_STONE, 5, -200, 0.01f, 5, 0,
				false},
		// Feet 1 inside the node, within the tolerance: held where they are.
		{"feet a little inside the node", MATERIAL_STONE, 4, -2, 0.01f, 4, 0, true},
		// Feet already more than 1.5 inside: not pushed out, keeps falling.
		{"deep inside a node it falls on", MATERIAL_STONE, 3, -2, 0.01f, 2.98f, -2, false},
	};
	for (const FallCase &c : cases) {
		SCOPED_TRACE(c.name);
		TestMap map;
		if (c.material >= 0) {
			map.load(v3s16(-16, -16, -16), v3s16(15, 15, 15));
			map.put(v3s16(0, 0, 0), (u8)c.material);
		} else {
			map.load(v3s16(-16, 0, -16), v3s16(15, 15, 15));
		}
		Player player(false, NULL, NULL, 0);
		player.setPosition(v3f(0, c.start_y, 0));
		player.speed = v3f(0, c.vy, 0);
		if (c.material < 0) {
			// The node below the feet is in block Y = -1, which is missing.
			player.setPosition(v3f(0, c.start_y - 10, 0));
		}
		player.move(c.dtime, map);
		f32 expect_y = c.material < 0 ? c.end_y - 10 : c.end_y;
		EXPECT_NEAR(player.getPosition().Y, expect_y, EPS);
		EXPECT_NEAR(player.speed.Y, c.end_vy, EPS);
		EXPECT_EQ(player.touching_ground, c.touching);
		EXPECT_EQ(player.getPosition().X, 0);
		EXPECT_EQ(player.getPosition().Z, 0);
	}
}

TEST(PlayerMove, NothingLoadedHoldsThePlayer)
{
	TestMap map;
	Player player(false, NULL, NULL, 0);
	player.setPosition(v3f(0, 5, 0));
	player.speed = v3f(0, -2, 0);
	player.move(0.01f, map);
	EXPECT_NEAR(player.getPosition().Y, 5, EPS);
	EXPECT_EQ(player.speed.Y, 0);
	EXPECT_TRUE(player.touching_ground);
}

// Standing still over the stone node at (0,0,0): ground contact within 1.5
// units above its top, and with more than 1.5 units of it under the feet.
TEST_F(AirMap, GroundContactWithinTheTolerance)
{
	struct Case
	{
		f32 x, y, z;
		bool touching;
	} cases[] = {
		{0, 6, 0, true},      // 1 above the top
		{0, 6.4f, 0, true},   //
		{0, 6.5f, 0, false},  // exactly 1.5 above
		{0, 3.6f, 0, true},   // 1.4 below the top
		{6.4f, 5, 0, true},   // 1.6 of the node under the box along X
		{6.5f, 5, 0, false},  // 1.5 of it along X
		{-6.4f, 5, 0, true},  //
		{0, 5, -6.5f, false}, // 1.5 of it along Z
		{0, 5, 6.4f, true},   //
	};
	map.put(v3s16(0, 0, 0), MATERIAL_STONE);
	for (const Case &c : cases) {
		SCOPED_TRACE(::testing::Message() << "at " << c.x << "," << c.y << "," << c.z);
		player.setPosition(v3f(c.x, c.y, c.z));
		player.speed = v3f(0, 0, 0);
		player.move(0.01f, map);
		EXPECT_EQ(player.touching_ground, c.touching);
		EXPECT_EQ(player.getPosition(), v3f(c.x, c.y, c.z));
		EXPECT_EQ(player.speed, v3f(0, 0, 0));
	}
}

// Walking at 40 units/s into a stone wall two nodes high whose face is 0.2
// units ahead, with a sideways speed of 7: the coordinate toward the wall and
// the speed toward it are kept and lost, the sideways motion goes on.
TEST_F(AirMap, WalkingIntoAWall)
{
	struct Case
	{
		const char *name;
		v3s16 wall;     // lower wall node; the one above it is stone too
		v3f start;      // feet, 0.2 units before the face
		v3f speed;
		v3f end;
		v3f end_speed;
	} cases[] = {
		{"+X", v3s16(1, 1, 0), v3f(1.8f, 5, 0), v3f(40, 0, 7), v3f(1.8f, 5, 0.07f), v3f(0, 0, 7)},
		{"-X", v3s16(-1, 1, 0), v3f(-1.8f, 5, 0), v3f(-40, 0, 7), v3f(-1.8f, 5, 0.07f),
				v3f(0, 0, 7)},
		{"+Z", v3s16(0, 1, 1), v3f(0, 5, 1.8f), v3f(7, 0, 40), v3f(0.07f, 5, 1.8f), v3f(7, 0, 0)},
		{"-Z", v3s16(0, 1, -1), v3f(0, 5, -1.8f), v3f(-7, 0, -40), v3f(-0.07f, 5, -1.8f),
				v3f(-7, 0, 0)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TestMap map;
		map.load(v3s16(-16, -16, -16), v3s16(15, 15, 15));
		map.put(c.wall, MATERIAL_STONE);
		map.put(c.wall + v3s16(0, 1, 0), MATERIAL_STONE);
		Player player(false, NULL, NULL, 0);
		player.setPosition(c.start);
		player.speed = c.speed;
		player.move(0.01f, map);
		EXPECT_NEAR(player.getPosition().X, c.end.X, EPS);
		EXPECT_NEAR(player.getPosition().Y, c.end.Y, EPS);
		EXPECT_NEAR(player.getPosition().Z, c.end.Z, EPS);
		EXPECT_EQ(player.speed, c.end_speed);
	}
}

// Walking +X at 40 units/s past the stone node at (1,1,1) (X 5..15, Y 5..15,
// Z 5..15) with the face 0.2 units ahead: the node stops the player only
// where the boxes overlap by more than 1.5 units on both other axes.
TEST_F(AirMap, PassingACorner)
{
	struct Case
	{
		f32 feet_y, z;
		bool stopped;
	} cases[] = {
		{5, 3.5f, false}, // box Z reaches 6.5: 1.5 into the node
		{5, 3.6f, true},  // 1.6 into it
		{5, 6.0f, true},  // well inside
		{-8.5f, 6.0f, true},   // box top 8.5: 3.5 into the node
		{-11.5f, 6.0f, false}, // box top 5.5: 0.5 into the node
		{-10.4f, 6.0f, true},  // box top 6.6: 1.6 into it
		{13.5f, 6.0f, false},  // feet 1.5 below the node top
		{13.4f, 6.0f, true},   // 1.6 below it
	};
	map.put(v3s16(1, 1, 1), MATERIAL_STONE);
	for (const Case &c : cases) {
		SCOPED_TRACE(::testing::Message() << "feet " << c.feet_y << " z " << c.z);
		player.setPosition(v3f(1.8f, c.feet_y, c.z));
		player.speed = v3f(40, 0, 0);
		player.move(0.01f, map);
		EXPECT_NEAR(player.getPosition().X, c.stopped ? 1.8f : 2.2f, EPS);
		EXPECT_EQ(player.speed.X, c.stopped ? 0 : 40);
		EXPECT_EQ(player.getPosition().Y, c.feet_y);
		EXPECT_EQ(player.getPosition().Z, c.z);
	}
}

// The checks of every node use the box where the move would end, also after
// an earlier node has sent the player back along an axis. Moving 1 unit +X
// (already 1 unit into the X range of both walls) and 0.4 +Z: the wall at
// (1,1,0) stops the X motion; the node at (1,1,1) then still overlaps the
// unresolved box by 2 units along X, more than 1.5, and stops the Z motion
// although the box sent back would overlap it by only 1.
TEST_F(AirMap, ChecksUseTheUnresolvedBox)
{
	map.put(v3s16(1, 1, 0), MATERIAL_STONE);
	map.put(v3s16(1, 1, 1), MATERIAL_STONE);
	player.setPosition(v3f(3.0f, 5, 1.8f));
	player.speed = v3f(100, 0, 40);
	player.move(0.01f, map);
	EXPECT_NEAR(player.getPosition().X, 3.0f, EPS);
	EXPECT_NEAR(player.getPosition().Z, 1.8f, EPS);
	EXPECT_EQ(player.speed, v3f(0, 0, 0));
}

// Landing on a floor while walking along it: the floor stops the fall, the
// next floor node does not stop the walk (the feet are not 1.5 inside it).
TEST_F(AirMap, WalksAlongAFloorWhileLanding)
{
	for (s16 x = -2; x <= 3; x++)
		map.put(v3s16(x, 0, 0), MATERIAL_STONE);
	player.setPosition(v3f(1.8f, 5, 0));
	player.speed = v3f(40, -20, 0);
	player.move(0.01f, map);
	EXPECT_NEAR(player.getPosition().X, 2.2f, EPS);
	EXPECT_EQ(player.getPosition().Y, 5);
	EXPECT_EQ(player.speed, v3f(40, 0, 0));
	EXPECT_TRUE(player.touching_ground);
}

// At the edge of the node range the neighbours beyond it cannot be read:
// they hold the player like unloaded ones, and the move ends.
TEST(PlayerMove, AtTheEdgeOfTheWorld)
{
	TestMap map;
	const s16 top = 32767;
	map.load(v3s16(0, top - 20, 0), v3s16(0, top, 0));
	Player player(false, NULL, NULL, 0);
	player.setPosition(v3f(0, top * 10.0f - 1, 0));
	player.speed = v3f(0, 50, 0);
	player.move(0.01f, map);
	EXPECT_NEAR(player.getPosition().Y, top * 10.0f - 1, 0.01f);
	EXPECT_EQ(player.speed.Y, 0);
}

TEST(Player, StartsAtRestWithTheDefaultName)
{
	Player player(true, NULL, NULL, 0);
	EXPECT_EQ(player.getPosition(), v3f(0, 0, 0));
	EXPECT_EQ(player.speed, v3f(0, 0, 0));
	EXPECT_FALSE(player.touching_ground);
	EXPECT_EQ(player.peer_id, 0);
	EXPECT_TRUE(player.isLocal());
	EXPECT_STREQ(player.getName(), "<not set>");
	EXPECT_EQ(player.getSprite(), nullptr);
	EXPECT_EQ(player.getLabel(), nullptr);
	EXPECT_EQ(player.getBoundingBox(), core::aabbox3d<f32>(-10, -10, -10, 10, 10, 10));
}

TEST(Player, NamesKeepAtMost19Bytes)
{
	struct Case
	{
		const char *name, *kept;
	} cases[] = {
		{"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrs"},
		{"exactly19charsXXXXX", "exactly19charsXXXXX"},
		{"short", "short"},
		{"", ""},
	};
	Player player(false, NULL, NULL, 0);
	for (const Case &c : cases) {
		player.updateName(c.name);
		EXPECT_STREQ(player.getName(), c.kept);
	}
}

TEST(Player, SetPositionMovesTheSceneNode)
{
	Player player(false, NULL, NULL, 0);
	player.setPosition(v3f(1, 2, 3));
	EXPECT_EQ(player.getPosition(), v3f(1, 2, 3));
	EXPECT_EQ(player.getAbsolutePosition(), v3f(0, 0, 0)); // until the scene updates
	player.updateAbsolutePosition();
	EXPECT_EQ(player.getAbsolutePosition(), v3f(1, 2, 3));
	// Through the scene node's own interface too.
	scene::ISceneNode *node = &player;
	node->setPosition(v3f(4, 5, 6));
	EXPECT_EQ(player.getPosition(), v3f(4, 5, 6));
}

// A font that records what it is asked to draw, to read what a label shows.
class RecordingFont : public gui::IGUIFont
{
public:
	void draw(const core::stringw &text, const core::rect<s32> &, video::SColor color, bool, bool,
			const core::rect<s32> *) override
	{
		drawn.push_back(text);
		colors.push_back(color);
	}
	core::dimension2d<u32> getDimension(const wchar_t *) const override
	{
		return core::dimension2d<u32>(1, 1);
	}
	s32 getCharacterFromPos(const wchar_t *, s32) const override { return -1; }
	void setKerningWidth(s32) override {}
	void setKerningHeight(s32) override {}
	s32 getKerningWidth(const wchar_t * = 0, const wchar_t * = 0) const override { return 0; }
	s32 getKerningHeight() const override { return 0; }
	void setInvisibleCharacters(const wchar_t *) override {}

	std::vector<core::stringw> drawn;
	std::vector<video::SColor> colors;
};

// A null-driver device, run from <tmp>/bin beside <tmp>/data (a link to the
// repository's data) when with_data is set, so "../data/player.png" resolves as
// it does for the program.
class SceneTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_dir = makeTempDir("gm_player");
		ASSERT_EQ(mkdir((m_dir + "/bin").c_str(), 0700), 0);
		ASSERT_NE(getcwd(m_oldcwd, sizeof(m_oldcwd)), nullptr);
		ASSERT_EQ(chdir((m_dir + "/bin").c_str()), 0);
	}
	void TearDown() override
	{
		if (m_device)
			m_device->drop();
		if (m_oldcwd[0]) {
			EXPECT_EQ(chdir(m_oldcwd), 0);
		}
		removeTree(m_dir);
	}
	void linkData()
	{
		ASSERT_EQ(symlink(GM_SOURCE_DIR "/data", (m_dir + "/data").c_str()), 0);
	}
	void startDevice()
	{
		m_device = createDevice(video::EDT_NULL);
		ASSERT_NE(m_device, nullptr);
	}
	// Makes the GUI skin's font, which labels draw with, a recorder.
	RecordingFont *recordSkinFont()
	{
		RecordingFont *font = new RecordingFont;
		m_device->getGUIEnvironment()->getSkin()->setFont(font);
		font->drop();
		return font;
	}
	scene::ISceneManager *smgr() { return m_device->getSceneManager(); }

	std::string m_dir;
	char m_oldcwd[4096] = "";
	IrrlichtDevice *m_device = nullptr;
};

TEST_F(SceneTest, RemotePlayerShowsSpriteAndLabel)
{
	linkData();
	startDevice();
	RecordingFont *font = recordSkinFont();
	Player *player = new Player(false, smgr()->getRootSceneNode(), m_device, 7);
	EXPECT_EQ(player->getParent(), smgr()->getRootSceneNode());
	EXPECT_EQ(player->getID(), 7);

	scene::IBillboardSceneNode *bill = player->getSprite();
	ASSERT_NE(bill, nullptr);
	EXPECT_EQ(bill->getParent(), player);
	// As tall as the player, standing on its feet, half as wide.
	EXPECT_EQ(bill->getSize(), core::dimension2d<f32>(8.5f, 17));
	EXPECT_NEAR(bill->getPosition().Y, 8.5f, EPS);
	EXPECT_EQ(bill->getPosition().X, 0);
	EXPECT_EQ(bill->getPosition().Z, 0);
	video::SColor top, bottom;
	bill->getColor(top, bottom);
	EXPECT_EQ(top, video::SColor(255, 255, 255, 255));
	EXPECT_EQ(bottom, video::SColor(255, 255, 255, 255));
	ASSERT_GE(bill->getMaterialCount(), 1u);
	for (u32 i = 0; i < bill->getMaterialCount(); i++) {
		EXPECT_FALSE(bill->getMaterial(i).Lighting);
		video::ITexture *tex = bill->getMaterial(i).getTexture(0);
		ASSERT_NE(tex, nullptr);
		EXPECT_NE(std::string(tex->getName().getPath().c_str()).find("data/player.png"),
				std::string::npos);
		EXPECT_EQ(bill->getMaterial(i).MaterialType, video::EMT_TRANSPARENT_ALPHA_CHANNEL_REF);
	}

	scene::ITextSceneNode *label = player->getLabel();
	ASSERT_NE(label, nullptr);
	EXPECT_EQ(label->getParent(), player);
	EXPECT_EQ(label->getPosition(), v3f(0, 21, 0));

	// The label shows the name as kept: the first 19 of 25 characters.
	player->updateName("abcdefghijklmnopqrstuvwxy");
	EXPECT_STREQ(player->getName(), "abcdefghijklmnopqrs");
	smgr()->drawAll();
	ASSERT_EQ(font->drawn.size(), 1u);
	EXPECT_TRUE(font->drawn[0] == L"abcdefghijklmnopqrs");
	EXPECT_EQ(font->colors[0], video::SColor(255, 255, 255, 255));

	// A name whose 19 bytes end inside a character keeps only whole ones;
	// bytes that are no text show as U+FFFD.
	struct Case
	{
		const char *name, *kept;
		std::wstring shown;
	} cases[] = {
		{"abcdefghijklmnopqr\xc3\xa9", "abcdefghijklmnopqr", L"abcdefghijklmnopqr"},
		{"Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae",
				"Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
				L"Gr\u00fc\u00dfe \u65e5\u672c\u8a9e"},
		{"a\xff" "b", "a\xff" "b", L"a\ufffdb"},
	};
	for (const Case &c : cases) {
		font->drawn.clear();
		player->updateName(c.name);
		EXPECT_STREQ(player->getName(), c.kept);
		smgr()->drawAll();
		ASSERT_EQ(font->drawn.size(), 1u);
		EXPECT_TRUE(font->drawn[0] == c.shown.c_str()) << c.name;
	}

	delete player;
	EXPECT_TRUE(smgr()->getRootSceneNode()->getChildren().empty());
	// The scene still draws once the player is gone.
	smgr()->drawAll();
}

TEST_F(SceneTest, MissingTextureLeavesTheSpriteBare)
{
	startDevice(); // no ../data here
	Player player(false, smgr()->getRootSceneNode(), m_device, 1);
	ASSERT_NE(player.getSprite(), nullptr);
	EXPECT_EQ(player.getSprite()->getMaterial(0).getTexture(0), nullptr);
	smgr()->drawAll();
}

TEST_F(SceneTest, LocalAndParentlessPlayersHaveNoVisuals)
{
	startDevice();
	Player local(true, smgr()->getRootSceneNode(), m_device, 0);
	Player orphan(false, NULL, m_device, 0);
	for (Player *p : {&local, &orphan}) {
		EXPECT_EQ(p->getSprite(), nullptr);
		EXPECT_EQ(p->getLabel(), nullptr);
		EXPECT_TRUE(p->getChildren().empty());
		p->updateName("somebody");
		EXPECT_STREQ(p->getName(), "somebody");
	}
	smgr()->drawAll();
}

// The client deletes its players before the device; a player that outlives
// the scene must still be deletable.
TEST_F(SceneTest, PlayerOutlivesItsScene)
{
	startDevice();
	Player *player = new Player(false, smgr()->getRootSceneNode(), m_device, 3);
	m_device->drop();
	m_device = nullptr;
	EXPECT_EQ(player->getParent(), nullptr);
	delete player;
}

} // namespace
