// Water in a real OpenGL window: translucent, drawn after everything opaque,
// so a player under water is seen where it is (below the surface, tinted by
// the water), its name label too; with the water gone the same player is
// drawn untinted at the same place.

#include "client.h"
#include "client/client_test_util.h"
#include "client/scenepicture.h"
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

class WaterPicture : public ScenePicture
{
protected:
	// Stone up to y = -7, above it up to y = -1 the given material (water
	// or air), air from y = 0.
	void makePool(u8 pool)
	{
		makeWorld([pool](v3s16 p) -> u8 {
			return p.Y <= -7 ? (u8)MATERIAL_STONE : p.Y < 0 ? pool : (u8)MATERIAL_AIR;
		});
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
		makePool(cases[i].pool);
		v3f dir = (feet + v3f(0, 8, 0) - eye);
		dir.normalize();
		look(eye, dir);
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
