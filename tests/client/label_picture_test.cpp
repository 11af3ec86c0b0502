// Name labels of remote players in a real OpenGL window: terrain in front
// of a label hides it, as it hides the player's sprite; in the open, or with
// terrain beside the line of sight, it is drawn.

#include "client.h"
#include "client/client_test_util.h"
#include "client/scenepicture.h"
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

// Pixels that must differ for a label to count as drawn (its text is a
// few dozen).
const u32 LABEL_PIXELS_MIN = 10;

// A box of nodes, inclusive.
struct NodeBox
{
	v3s16 from, to;
};

class LabelPicture : public ScenePicture
{
protected:
	// Stone below y = 0 and in the boxes, air elsewhere.
	void makeGround(const std::vector<NodeBox> &stone)
	{
		makeWorld([&stone](v3s16 p) -> u8 {
			if (p.Y < 0)
				return MATERIAL_STONE;
			for (const NodeBox &b : stone)
				if (p.X >= b.from.X && p.X <= b.to.X && p.Y >= b.from.Y && p.Y <= b.to.Y &&
						p.Z >= b.from.Z && p.Z <= b.to.Z)
					return MATERIAL_STONE;
			return MATERIAL_AIR;
		});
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
		makeGround(c.stone);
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
