// Water in a real OpenGL window: translucent, drawn after everything opaque,
// so a player under water is seen where it is (below the surface, tinted by
// the water), its name label too; with the water gone the same player is
// drawn untinted at the same place.

#include "client.h"
#include "client/client_test_util.h"
#include "client/picturewindow.h"
#include "client/seededworld.h"
#include "clientmap.h"
#include "globals.h"
#include "mapsector.h"
#include "player.h"
#include <string>
#include <vector>

using namespace clienttest;

namespace
{

const u32 PICTURE_W = 320, PICTURE_H = 240;

class WaterPicture : public ::testing::Test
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

	// Stone up to y = -7, above it up to y = -1 the given material (water
	// or air), air from y = 0; within 16 nodes of the origin. Lit and
	// meshed.
	void makeWorld(u8 pool)
	{
		delete m_map;
		m_map = new ClientMap(NULL, m_materials, m_smgr->getRootSceneNode(), m_smgr, 666);
		core::list<MapBlock *> blocks;
		for (s16 z = -1; z <= 1; z++)
			for (s16 x = -1; x <= 1; x++) {
				MapSector *sector = m_map->getSector(v2s16(x, z), true);
				MapBlock *ground = sector->createBlankBlock(-1);
				for (s16 k = 0; k < MAPBLOCK_NODECOUNT; k++) {
					s16 y = (k / 16) % 16 - 16;
					MapNode n(y <= -7 ? MATERIAL_STONE : pool);
					ground->setNode(k % 16, (k / 16) % 16, k / 256, n);
				}
				blocks.push_back(ground);
				blocks.push_back(sector->createBlankBlock(0));
			}
		core::map<v3s16, MapBlock *> modified;
		m_map->updateLighting(blocks, modified);
		for (core::list<MapBlock *>::Iterator i = blocks.begin(); i != blocks.end(); i++)
			(*i)->updateFastFaces();
	}

	video::IImage *picture()
	{
		m_device->run();
		m_driver->beginScene(true, true, SKY_COLOUR);
		m_smgr->drawAll();
		m_driver->endScene();
		return m_driver->createScreenShot();
	}

	// The pixels that change when node is shown and hidden: their count,
	// their mean colour and their topmost row.
	struct Seen
	{
		u32 pixels = 0;
		u32 top = PICTURE_H;
		f32 red = 0, green = 0, blue = 0;
	};
	Seen seen(scene::ISceneNode *node, const std::string &keep_as)
	{
		bool was = node->isVisible();
		node->setVisible(true);
		video::IImage *with = picture();
		node->setVisible(false);
		video::IImage *without = picture();
		node->setVisible(was);
		Seen s;
		for (u32 y = 0; y < PICTURE_H; y++)
			for (u32 x = 0; x < PICTURE_W; x++) {
				video::SColor a = with->getPixel(x, y), b = without->getPixel(x, y);
				if (a == b)
					continue;
				s.pixels++;
				s.top = core::min_(s.top, y);
				s.red += a.getRed();
				s.green += a.getGreen();
				s.blue += a.getBlue();
			}
		if (s.pixels > 0) {
			s.red /= s.pixels;
			s.green /= s.pixels;
			s.blue /= s.pixels;
		}
		if (::testing::Test::HasFailure() || !keep_as.empty())
			m_driver->writeImageToFile(with, keep_as.c_str());
		with->drop();
		without->drop();
		return s;
	}

	// The screen row of a point, from the camera.
	s32 rowOf(v3f p)
	{
		return m_smgr->getSceneCollisionManager()
				->getScreenCoordinatesFrom3DPosition(p, m_camera)
				.Y;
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

TEST_F(WaterPicture, APlayerUnderWaterIsDrawnWhereItIs)
{
	// Eyes 2 nodes above the surface, looking down at a player whose feet
	// are 5 nodes deep and whose head and name stay under the surface
	// (y = -5 units), 10 nodes ahead.
	const v3f eye(0, 15, 0);
	const v3f feet(0, -55, 100);
	const v3f surface_above(0, -5, 100);
	m_player = new Player(false, m_smgr->getRootSceneNode(), m_device, 2);
	m_player->updateName("Diver");
	m_player->setPosition(feet);
	m_player->updateAbsolutePosition();
	core::list<Player *> players;
	players.push_back(m_player);
	ASSERT_LT(m_player->getLabelPosition().Y, surface_above.Y) << "the label is under water";

	struct Case
	{
		const char *what;
		u8 pool;
	} cases[] = {{"under water", MATERIAL_WATER}, {"the water gone", MATERIAL_AIR}};
	Seen sprite[2], label[2];
	for (int i = 0; i < 2; i++) {
		makeWorld(cases[i].pool);
		v3f dir = (feet + v3f(0, 8, 0) - eye);
		dir.normalize();
		m_map->updateCamera(eye, dir);
		m_camera->setPosition(eye);
		m_camera->setTarget(eye + dir);
		m_camera->updateAbsolutePosition();
		updateLabelSight(*m_map, players, eye);
		EXPECT_TRUE(m_player->getLabel()->isVisible()) << cases[i].what << ": water hides no name";
		m_player->getLabel()->setVisible(false);
		sprite[i] = seen(m_player->getSprite(),
				i == 0 ? "picture_water_player.png" : "picture_water_gone.png");
		m_player->getLabel()->setVisible(true);
		label[i] = seen(m_player->getLabel(), "");
	}
	s32 surface_row = rowOf(surface_above);
	for (int i = 0; i < 2; i++) {
		// Seen, and where it is: every pixel of it below the surface's row.
		EXPECT_GT(sprite[i].pixels, 100u) << cases[i].what;
		EXPECT_GT(sprite[i].top, (u32)surface_row) << cases[i].what << ": drawn above the surface";
		EXPECT_GT(label[i].pixels, 10u) << cases[i].what;
		EXPECT_GT(label[i].top, (u32)surface_row) << cases[i].what;
	}
	// The same place with and without the water, tinted blue by it.
	EXPECT_NEAR(sprite[0].top, sprite[1].top, 1.0);
	EXPECT_GT(sprite[0].blue - sprite[0].red, sprite[1].blue - sprite[1].red + 20);
}

} // namespace
