// Name labels of remote players in a real OpenGL window: terrain in front
// of a label hides it, as it hides the player's sprite; in the open, or with
// terrain beside the line of sight, it is drawn.

#include "client.h"
#include "client/client_test_util.h"
#include "client/picturewindow.h"
#include "client/seededworld.h"
#include "clientmap.h"
#include "gamecontrols.h"
#include "globals.h"
#include "mapsector.h"
#include "player.h"
#include <string>
#include <vector>

using namespace clienttest;

namespace
{

const u32 PICTURE_W = 320, PICTURE_H = 240;
// Pixels that must differ for a label to count as drawn (its text is a
// few dozen).
const u32 LABEL_PIXELS_MIN = 10;

// A box of nodes, inclusive.
struct NodeBox
{
	v3s16 from, to;
};

class LabelPicture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		std::string why;
		m_device = m_window.open(PICTURE_W, PICTURE_H, &why);
		if (m_device == NULL)
			GTEST_SKIP() << why;
		m_data_dir = g_data_dir;
		g_data_dir = std::string(GM_SOURCE_DIR) + "/data";
		m_driver = m_device->getVideoDriver();
		m_smgr = m_device->getSceneManager();
		seededworld::setUpMaterials(m_driver, m_materials, g_data_dir);
		m_camera = m_smgr->addCameraSceneNode(0);
		m_camera->setFOV(1.256636f);
		m_camera->setFarValue(10000.0f);
		m_camera->setAspectRatio((f32)PICTURE_W / PICTURE_H);
	}
	void TearDown() override
	{
		delete m_player;
		delete m_map;
		m_window.close();
		g_data_dir = m_data_dir;
	}

	// Stone below y = 0 within 16 nodes of the origin, air above, and the
	// boxes of stone; lit and meshed.
	void makeWorld(const std::vector<NodeBox> &stone)
	{
		delete m_map;
		m_map = new ClientMap(NULL, m_materials, m_smgr->getRootSceneNode(), m_smgr, 666);
		core::list<MapBlock *> blocks;
		MapNode s(MATERIAL_STONE);
		for (s16 z = -1; z <= 1; z++)
			for (s16 x = -1; x <= 1; x++) {
				MapSector *sector = m_map->getSector(v2s16(x, z), true);
				MapBlock *ground = sector->createBlankBlock(-1);
				for (s16 k = 0; k < MAPBLOCK_NODECOUNT; k++)
					ground->setNode(k % 16, (k / 16) % 16, k / 256, s);
				blocks.push_back(ground);
				blocks.push_back(sector->createBlankBlock(0));
			}
		for (const NodeBox &b : stone)
			for (s16 z = b.from.Z; z <= b.to.Z; z++)
				for (s16 y = b.from.Y; y <= b.to.Y; y++)
					for (s16 x = b.from.X; x <= b.to.X; x++)
						m_map->setNode(v3s16(x, y, z), s);
		core::map<v3s16, MapBlock *> modified;
		m_map->updateLighting(blocks, modified);
		for (core::list<MapBlock *>::Iterator i = blocks.begin(); i != blocks.end(); i++)
			(*i)->updateFastFaces();
	}

	void look(v3f pos, v3f dir)
	{
		m_map->updateCamera(pos, dir);
		m_camera->setPosition(pos);
		m_camera->setTarget(pos + dir);
		m_camera->updateAbsolutePosition();
	}

	video::IImage *picture()
	{
		m_device->run();
		m_driver->beginScene(true, true, SKY_COLOUR);
		m_smgr->drawAll();
		m_driver->endScene();
		return m_driver->createScreenShot();
	}

	// Pixels where the picture differs with the label shown and hidden.
	u32 labelPixels()
	{
		scene::ITextSceneNode *label = m_player->getLabel();
		bool was = label->isVisible();
		label->setVisible(true);
		video::IImage *with = picture();
		label->setVisible(false);
		video::IImage *without = picture();
		label->setVisible(was);
		u32 differing = 0;
		for (u32 y = 0; y < PICTURE_H; y++)
			for (u32 x = 0; x < PICTURE_W; x++)
				if (with->getPixel(x, y) != without->getPixel(x, y))
					differing++;
		with->drop();
		without->drop();
		return differing;
	}

	// What the frame shows with the label as updateLabelSight left it.
	bool labelDrawn()
	{
		if (!m_player->getLabel()->isVisible())
			return false;
		return labelPixels() >= LABEL_PIXELS_MIN;
	}

	LogCapture m_log; // outlives the map
	RangeSettings m_range{48, 0};
	PictureWindow m_window;
	IrrlichtDevice *m_device = nullptr; // the window's
	std::string m_data_dir;
	video::IVideoDriver *m_driver = nullptr;
	scene::ISceneManager *m_smgr = nullptr;
	video::SMaterial m_materials[MATERIAL_ID_COUNT];
	ClientMap *m_map = nullptr;
	Player *m_player = nullptr;
	scene::ICameraSceneNode *m_camera = nullptr;
};

TEST_F(LabelPicture, TerrainInFrontHidesARemotePlayersLabel)
{
	// The eyes 1.5 nodes above the ground, looking along +Z at a player
	// standing 10 nodes away.
	const v3f eye(0, 10, 0);
	m_player = new Player(false, m_smgr->getRootSceneNode(), m_device, 2);
	m_player->updateName("Faraway");
	m_player->setPosition(v3f(0, -5, 100));
	m_player->updateAbsolutePosition();
	core::list<Player *> players;
	players.push_back(m_player);

	struct Case
	{
		const char *what;
		std::vector<NodeBox> stone;
		bool drawn;
	} cases[] = {
		{"in the open", {}, true},
		{"behind a wall", {{v3s16(-4, 0, 6), v3s16(4, 5, 6)}}, false},
		{"a wall beside the line of sight", {{v3s16(3, 0, 6), v3s16(8, 5, 6)}}, true},
		{"a wall low enough to look over", {{v3s16(-4, 0, 6), v3s16(4, 0, 6)}}, true},
		{"a wall behind the player", {{v3s16(-4, 0, 12), v3s16(4, 5, 12)}}, true},
	};
	for (auto &c : cases) {
		makeWorld(c.stone);
		look(eye, v3f(0, 0, 1));
		updateLabelSight(*m_map, players, eye);
		EXPECT_EQ(labelDrawn(), c.drawn) << c.what;
		if (!c.drawn) {
			// Drawn anyway, it would show through the terrain.
			EXPECT_GE(labelPixels(), LABEL_PIXELS_MIN) << c.what << ": the label is not in view";
		}
	}
}

} // namespace
