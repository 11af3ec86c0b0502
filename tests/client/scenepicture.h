#ifndef TESTS_CLIENT_SCENEPICTURE_HEADER
#define TESTS_CLIENT_SCENEPICTURE_HEADER

// A fixture for pictures of a client map and its players in a real OpenGL
// window (Xvfb, softpipe): the window, the materials from the data folder,
// a camera as the game's, a map and a remote player that the test makes and
// the fixture deletes before the window.

#include "client.h"
#include "client/client_test_util.h"
#include "client/picturewindow.h"
#include "client/seededworld.h"
#include "clientmap.h"
#include "globals.h"
#include "mapsector.h"
#include "player.h"
#include <functional>
#include <string>

class ScenePicture : public ::testing::Test
{
protected:
	static const irr::u32 PICTURE_W = 320, PICTURE_H = 240;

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

	// A new map of the 3 x 3 sectors around the origin, blocks -1 and 0 of
	// each (nodes y = -16 ... 15), each node of material_at its position;
	// lit and meshed.
	void makeWorld(const std::function<u8(v3s16)> &material_at)
	{
		delete m_map;
		m_map = new ClientMap(NULL, m_materials, m_smgr->getRootSceneNode(), m_smgr, 666);
		core::list<MapBlock *> blocks;
		for (s16 z = -1; z <= 1; z++)
			for (s16 x = -1; x <= 1; x++) {
				MapSector *sector = m_map->getSector(v2s16(x, z), true);
				for (s16 by = -1; by <= 0; by++) {
					MapBlock *block = sector->createBlankBlock(by);
					for (s16 k = 0; k < MAPBLOCK_NODECOUNT; k++) {
						v3s16 rel(k % 16, (k / 16) % 16, k / 256);
						MapNode n(material_at(block->getPosRelative() + rel));
						block->setNode(rel.X, rel.Y, rel.Z, n);
					}
					blocks.push_back(block);
				}
			}
		core::map<v3s16, MapBlock *> modified;
		m_map->updateLighting(blocks, modified);
		for (core::list<MapBlock *>::Iterator i = blocks.begin(); i != blocks.end(); i++)
			(*i)->updateFastFaces();
	}

	// The camera and the map's view at pos, looking along dir.
	void look(v3f pos, v3f dir)
	{
		m_map->updateCamera(pos, dir);
		m_camera->setPosition(pos);
		m_camera->setTarget(pos + dir);
		m_camera->updateAbsolutePosition();
	}

	// One frame of the scene on the sky's colour; its picture (the caller
	// drops it).
	video::IImage *picture()
	{
		m_device->run();
		m_driver->beginScene(true, true, SKY_COLOUR);
		m_smgr->drawAll();
		m_driver->endScene();
		return m_driver->createScreenShot();
	}

	clienttest::LogCapture m_log; // outlives the map
	clienttest::RangeSettings m_range{48, 0};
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

#endif
