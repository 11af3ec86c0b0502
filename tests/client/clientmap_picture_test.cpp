// The client map's picture through the real OpenGL driver in a window on a
// virtual X server of the test's own: a fixed seeded world drawn by the map
// (block meshes) must look like the same world drawn the first way, one
// quad per face with a material change wherever the next face needs one,
// which this file keeps as the reference.

#include "client/client_test_util.h"
#include "client/picturewindow.h"
#include "client/seededworld.h"
#include "clientmap.h"
#include "gamecontrols.h"
#include "timeofday.h"
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace clienttest;

namespace
{

const u32 PICTURE_W = 320, PICTURE_H = 240;
const video::SColor SKY = SKY_COLOUR;
// Highest difference of a channel that still counts as the same pixel, and
// the share of pixels allowed to differ more (edges where two triangles of
// a quad meet another quad's may fall on either side).
const int CHANNEL_TOLERANCE = 8;
const double DIFFERING_SHARE_MAX = 0.005;

// Half of the field of view and the widened cone of the view test, as the
// first renderer had them.
const f32 REF_ALWAYS_DRAWN = 248.832f;
const f32 REF_RADIUS = 165.888f;
const f32 REF_COS = 0.8090173063230227f;

// The first renderer: the blocks of the displayed area, top down, each
// block's faces one quad per draw call; in the fog the map draws in.
void drawPerFace(ClientMap &map, video::IVideoDriver *driver, video::SMaterial *materials,
		v3f cam_pos, v3f cam_dir)
{
	driver->setTransform(video::ETS_WORLD, core::IdentityMatrix);
	s16 range;
	{
		JMutexAutoLock lock(g_range_mutex);
		range = g_viewing_range_nodes;
	}
	ClientMap::setRangeFog(driver, range);
	core::aabbox3d<s16> area = map.getDisplayedBlockArea();
	static const u16 quad[4] = {0, 1, 2, 3};
	u8 in_use = 254;
	std::vector<std::pair<f32, FastFace>> water; // with its block's squared distance
	for (s32 y = area.MaxEdge.Y; y >= area.MinEdge.Y; y--)
		for (s32 z = area.MinEdge.Z; z <= area.MaxEdge.Z; z++)
			for (s32 x = area.MinEdge.X; x <= area.MaxEdge.X; x++) {
				MapBlock *block;
				try {
					block = map.getBlockNoCreate(v3s16(x, y, z));
				} catch (InvalidPositionException &) {
					continue;
				}
				v3s16 c = block->getPosRelative() + v3s16(8, 8, 8);
				v3f rel = v3f(c.X, c.Y, c.Z) * NODE_SIZE - cam_pos;
				f32 dist = rel.getLength();
				if (dist > REF_ALWAYS_DRAWN &&
						rel.dotProduct(cam_dir) / dist + REF_RADIUS / dist < REF_COS)
					continue;
				JMutexAutoLock lock(block->fastfaces_mutex);
				// Water near the camera is seen through, with what it covers;
				// farther water is opaque and what it covers not drawn.
				bool see_through = rel.getLengthSQ() <=
						SEE_THROUGH_WATER_UNITS * SEE_THROUGH_WATER_UNITS;
				for (FastFace *f : *block->fastfaces) {
					if (f->under_water && !see_through)
						continue;
					if (f->material == MATERIAL_WATER && see_through) {
						water.push_back({rel.getLengthSQ(), *f});
						continue;
					}
					if (f->material != in_use) {
						video::SMaterial m = materials[f->material];
						m.FogEnable = true;
						driver->setMaterial(m);
						in_use = f->material;
					}
					driver->drawVertexPrimitiveList(f->vertices, 4, quad, 1,
							video::EVT_STANDARD, scene::EPT_QUADS, video::EIT_16BIT);
				}
			}
	// Water after everything opaque, translucent, the farthest blocks first.
	std::stable_sort(water.begin(), water.end(),
			[](const std::pair<f32, FastFace> &a, const std::pair<f32, FastFace> &b) {
				return a.first > b.first;
			});
	video::SMaterial m = materials[MATERIAL_WATER];
	m.FogEnable = true;
	m.MaterialType = video::EMT_TRANSPARENT_VERTEX_ALPHA;
	m.BackfaceCulling = false;
	m.ZWriteEnable = false;
	driver->setMaterial(m);
	for (auto &w : water)
		driver->drawVertexPrimitiveList(w.second.vertices, 4, quad, 1, video::EVT_STANDARD,
				scene::EPT_QUADS, video::EIT_16BIT);
}

struct Comparison
{
	double differing_share = 1;
	double terrain_share = 0; // of the reference: neither sky nor black
};

Comparison compare(video::IImage *a, video::IImage *b)
{
	Comparison r;
	if (a == NULL || b == NULL || a->getDimension() != b->getDimension())
		return r;
	u32 w = a->getDimension().Width, h = a->getDimension().Height;
	u32 differing = 0, terrain = 0;
	for (u32 y = 0; y < h; y++)
		for (u32 x = 0; x < w; x++) {
			video::SColor p = a->getPixel(x, y), q = b->getPixel(x, y);
			int d = std::max({std::abs((int)p.getRed() - (int)q.getRed()),
					std::abs((int)p.getGreen() - (int)q.getGreen()),
					std::abs((int)p.getBlue() - (int)q.getBlue())});
			if (d > CHANNEL_TOLERANCE)
				differing++;
			bool sky = p.getRed() == SKY.getRed() && p.getGreen() == SKY.getGreen() &&
					p.getBlue() == SKY.getBlue();
			if (!sky && p.getRed() + p.getGreen() + p.getBlue() > 0)
				terrain++;
		}
	r.differing_share = (double)differing / (w * h);
	r.terrain_share = (double)terrain / (w * h);
	return r;
}

class ClientMapPicture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		std::string why;
		m_device = m_window.open(PICTURE_W, PICTURE_H, &why);
		if (m_device == NULL)
			GTEST_SKIP() << why;
		m_driver = m_device->getVideoDriver();
		scene::ISceneManager *smgr = m_device->getSceneManager();
		seededworld::setUpMaterials(m_driver, m_materials, std::string(GM_SOURCE_DIR) + "/data");
		m_map = new ClientMap(NULL, m_materials, smgr->getRootSceneNode(), smgr, 666);
		seededworld::load(*m_map, 7, 3);
		seededworld::placeCamera(*m_map, &m_pos, &m_dir);
		m_camera = smgr->addCameraSceneNode(0, m_pos, m_pos + m_dir);
		m_camera->setFOV(1.256636f);
		m_camera->setFarValue(10000.0f);
		m_camera->setAspectRatio((f32)PICTURE_W / PICTURE_H);
	}
	void TearDown() override
	{
		delete m_map;
		m_window.close();
	}

	void look(v3f pos, v3f dir)
	{
		m_map->updateCamera(pos, dir);
		m_camera->setPosition(pos);
		m_camera->setTarget(pos + dir);
		m_camera->updateAbsolutePosition();
	}

	// A fresh map of (2 radius + 1)^2 sectors: a floor block of stone under
	// air_blocks blank blocks each; the blocks, not yet lit or meshed.
	core::list<MapBlock *> stoneFloor(s16 radius, s16 air_blocks)
	{
		delete m_map;
		scene::ISceneManager *smgr = m_device->getSceneManager();
		m_map = new ClientMap(NULL, m_materials, smgr->getRootSceneNode(), smgr, 666);
		core::list<MapBlock *> blocks;
		MapNode stone(MATERIAL_STONE);
		for (s16 z = -radius; z <= radius; z++)
			for (s16 x = -radius; x <= radius; x++) {
				MapSector *sector = m_map->getSector(v2s16(x, z), true);
				MapBlock *ground = sector->createBlankBlock(-1);
				for (s16 k = 0; k < MAPBLOCK_NODECOUNT; k++)
					ground->setNode(k % 16, (k / 16) % 16, k / 256, stone);
				blocks.push_back(ground);
				for (s16 y = 0; y < air_blocks; y++)
					blocks.push_back(sector->createBlankBlock(y));
			}
		return blocks;
	}

	// One frame, drawn by the map or by the reference; its picture.
	video::IImage *picture(bool reference)
	{
		m_device->run();
		m_driver->beginScene(true, true, SKY);
		m_map->setVisible(!reference);
		m_device->getSceneManager()->drawAll();
		if (reference) {
			v3f pos, dir;
			{
				JMutexAutoLock lock(m_map->camera_mutex);
				pos = m_map->camera_position;
				dir = m_map->camera_direction;
			}
			drawPerFace(*m_map, m_driver, m_materials, pos, dir);
		}
		m_driver->endScene();
		return m_driver->createScreenShot();
	}

	// Draws both ways and compares; on a difference the two pictures are
	// left in the working directory.
	void expectSamePicture(const std::string &what)
	{
		video::IImage *reference = picture(true);
		video::IImage *meshes = picture(false);
		Comparison r = compare(reference, meshes);
		EXPECT_GT(r.terrain_share, 0.2) << what;
		EXPECT_LE(r.differing_share, DIFFERING_SHARE_MAX)
				<< what << " (see picture_reference.png, picture_meshes.png)";
		if (::testing::Test::HasFailure() && reference && meshes) {
			m_driver->writeImageToFile(reference, "picture_reference.png");
			m_driver->writeImageToFile(meshes, "picture_meshes.png");
		}
		if (reference)
			reference->drop();
		if (meshes)
			meshes->drop();
	}

	LogCapture m_log; // outlives the map
	RangeSettings m_range{48, 0};
	PictureWindow m_window;
	IrrlichtDevice *m_device = nullptr; // the window's
	video::IVideoDriver *m_driver = nullptr;
	video::SMaterial m_materials[MATERIAL_ID_COUNT];
	ClientMap *m_map = nullptr;
	scene::ICameraSceneNode *m_camera = nullptr;
	v3f m_pos, m_dir;
};

TEST_F(ClientMapPicture, BlockMeshesDrawWhatOneQuadPerFaceDrew)
{
	struct Case
	{
		const char *what;
		v3f offset;      // from the camera's place, world units
		f32 yaw, pitch; // degrees; pitch positive looks down
		s16 range;
	} cases[] = {
		{"ahead and down", v3f(0, 0, 0), 0, 15, 48},
		{"to the side, level", v3f(0, 20, 0), 90, 0, 48},
		{"from high up, steeply down", v3f(0, 150, -100), 30, 50, 32},
	};
	for (auto &c : cases) {
		RangeSettings::set(c.range, 0, false);
		look(m_pos + c.offset, cameraDirection(c.yaw, c.pitch));
		expectSamePicture(c.what);
		// The map drew the same faces in far fewer calls.
		ClientMap::FrameStats s = m_map->lastFrameStats();
		EXPECT_GT(s.faces, 100u) << c.what;
		EXPECT_LT(s.draw_calls * 10, s.faces) << c.what;
	}
}

// A plain of stone to the edge of the loaded world, seen level from just
// above: where the plain ends below the horizon, the fog has made it the
// sky's colour, so no edge shows; drawing everything without fog shows
// the edge.
TEST_F(ClientMapPicture, FogHidesTheEdgeOfTheWorld)
{
	const s16 radius = 4; // blocks; the world ends 64 nodes away
	core::list<MapBlock *> blocks = stoneFloor(radius, 1);
	core::map<v3s16, MapBlock *> modified;
	m_map->updateLighting(blocks, modified);
	for (core::list<MapBlock *>::Iterator i = blocks.begin(); i != blocks.end(); i++)
		(*i)->updateFastFaces();

	struct Case
	{
		s16 range;
		bool all;
		int edge_jump_min, edge_jump_max; // colour step where the plain ends
	} cases[] = {
		{48, false, 0, 12},
		{32, false, 0, 12},
		{48, true, 40, 255},
	};
	for (auto &c : cases) {
		RangeSettings::set(c.range, 0, c.all);
		look(v3f(0, 10, 0), v3f(0, 0, 1));
		video::IImage *img = picture(false);
		ASSERT_NE(img, nullptr);
		// Up the middle column from the bottom: the last pixel that is not
		// the sky, against the sky.
		u32 x = PICTURE_W / 2;
		int jump = -1;
		for (u32 y = PICTURE_H - 1; y > PICTURE_H / 4; y--) {
			video::SColor p = img->getPixel(x, y), above = img->getPixel(x, y - 1);
			if (above == SKY && !(p == SKY)) {
				jump = std::max({std::abs((int)p.getRed() - (int)SKY.getRed()),
						std::abs((int)p.getGreen() - (int)SKY.getGreen()),
						std::abs((int)p.getBlue() - (int)SKY.getBlue())});
				break;
			}
		}
		img->drop();
		EXPECT_GE(jump, c.edge_jump_min) << c.range << " all " << c.all;
		EXPECT_LE(jump, c.edge_jump_max) << c.range << " all " << c.all;
	}
}

// Meshes the map drew are replaced on an edit; their hardware copies go with
// them, so the next frame shows the new faces and nothing of the old ones.
TEST_F(ClientMapPicture, EditedBlocksDrawTheirNewFaces)
{
	look(m_pos, cameraDirection(0, 30));
	video::IImage *before = picture(false);
	// A trench across the view, three nodes deep, and a wall of stone.
	v3s16 at = Map::floatToInt(m_pos);
	for (s16 x = at.X - 6; x <= at.X + 6; x++)
		for (s16 z = at.Z + 5; z <= at.Z + 7; z++)
			for (s16 y = at.Y - 6; y <= at.Y; y++)
				if (m_map->getNode(v3s16(x, y, z)).d != MATERIAL_AIR)
					m_map->removeNodeAndUpdate(v3s16(x, y, z));
	for (s16 x = at.X - 3; x <= at.X + 3; x++) {
		v3s16 p(x, at.Y, at.Z + 12);
		MapNode stone(MATERIAL_STONE);
		light_t was = m_map->getNode(p).light;
		m_map->setNode(p, stone);
		m_map->nodeAddedUpdate(p, was);
	}
	expectSamePicture("after the edits");
	video::IImage *after = picture(false);
	// The edits show.
	EXPECT_GT(compare(before, after).differing_share, 0.02);
	before->drop();
	after->drop();
}

} // namespace

namespace
{

u32 brightness(video::IImage *image, u32 x, u32 y)
{
	video::SColor p = image->getPixel(x, y);
	return p.getRed() + p.getGreen() + p.getBlue();
}

// Night falls on a stone plain under the open sky with a torch on it,
// seen from above: the sky and the fog take the night's colour, the
// sunlit stone goes dark, and the stone beside the torch keeps its light,
// though the sunlight there was as bright as the torch's (its one light
// value is the sun's). The update pass re-colours the meshes for the new
// daylight by itself.
TEST_F(ClientMapPicture, NightDarkensTheSkyAndTheSunlitWorldButNotATorch)
{
	core::list<MapBlock *> blocks = stoneFloor(2, 2);
	MapNode torch(MATERIAL_TORCH);
	m_map->getBlockNoCreate(v3s16(0, 0, 0))->setNode(0, 0, 0, torch);
	core::map<v3s16, MapBlock *> modified;
	m_map->updateLighting(blocks, modified);
	for (core::list<MapBlock *>::Iterator i = blocks.begin(); i != blocks.end(); i++) {
		(*i)->updateFastFaces();
		(*i)->resetChangedFlag();
	}
	RangeSettings::set(32, 0, false);
	// From above and behind the torch, looking down at it; the sky above
	// the horizon at the top of the picture.
	v3f eye(0, 60, -150);
	look(eye, (v3f(0, 0, 0) - eye).normalize());

	auto frame = [&](const char *name) {
		m_device->run();
		m_driver->beginScene(true, true, skyColour(m_map->meshDaylight()));
		m_device->getSceneManager()->drawAll();
		m_driver->endScene();
		video::IImage *shot = m_driver->createScreenShot();
		if (shot != NULL && std::getenv("GM_KEEP_PICTURES") != NULL)
			m_driver->writeImageToFile(shot, name);
		return shot;
	};
	// Where the torch stands (the middle), stone well away from it (the
	// bottom corner) and the sky (the top row).
	const u32 cx = PICTURE_W / 2, cy = PICTURE_H / 2;
	video::IImage *day = frame("picture_day.png");
	ASSERT_NE(day, nullptr);
	m_map->setDaylight(DAYLIGHT_NIGHT);
	for (int pass = 0; pass < 100 && m_map->updateChangedVisibleArea(); pass++) {
	}
	video::IImage *night = frame("picture_night.png");
	ASSERT_NE(night, nullptr);

	EXPECT_EQ(night->getPixel(cx, 2), skyColour(DAYLIGHT_NIGHT)) << "the night sky";
	EXPECT_EQ(day->getPixel(cx, 2), SKY_COLOUR);
	u32 far_day = brightness(day, 10, PICTURE_H - 10), far_night = brightness(night, 10, PICTURE_H - 10);
	EXPECT_GT(far_day, 150u);
	EXPECT_LT(far_night * 4, far_day) << "sunlit stone at night";
	// Beside the torch: the stone a node in front of it.
	u32 near_day = 0, near_night = 0;
	for (u32 dy = 8; dy < 24; dy++) {
		near_day = std::max(near_day, brightness(day, cx, cy + dy));
		near_night = std::max(near_night, brightness(night, cx, cy + dy));
	}
	EXPECT_GT(near_night * 10, near_day * 7) << "the torch's light at night";
	if (::testing::Test::HasFailure()) {
		m_driver->writeImageToFile(day, "picture_day.png");
		m_driver->writeImageToFile(night, "picture_night.png");
	}
	day->drop();
	night->drop();
}

} // namespace
