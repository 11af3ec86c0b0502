#include "player.h"

#include "exceptions.h"
#include "globals.h"
#include "map.h"
#include "mapnode.h"
#include "clientserver.h"
#include "utility.h"
#include <string>
#include <IGUISkin.h>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <limits>
#include <ISceneManager.h>
#include <IGUIEnvironment.h>
#include <IVideoDriver.h>

// The sprite of a remote player and the label with its name, relative to the
// feet, world units: a figure as tall as the collision box, its picture half
// as wide as high, its backdrop transparent.
static const char *PLAYER_SPRITE_TEXTURE = "player.png";
static const f32 PLAYER_SPRITE_WIDTH = PLAYER_HEIGHT / 2;
static const f32 PLAYER_SPRITE_HEIGHT = PLAYER_HEIGHT;
static const f32 PLAYER_LABEL_HEIGHT = 21.0f;
// Half the edge of the scene node's bounding box, world units.
static const f32 PLAYER_BOUNDING_HALF = 10.0f;

Player::Player(bool is_local, scene::ISceneNode *parent, IrrlichtDevice *device, s32 id)
	: scene::ISceneNode(parent, device ? device->getSceneManager() : NULL, id),
	  speed(0, 0, 0),
	  touching_ground(false),
	  water(WATER_NONE),
	  peer_id(0),
	  m_is_local(is_local),
	  m_position(0, 0, 0),
	  m_bill(NULL),
	  m_text(NULL),
	  m_box(-PLAYER_BOUNDING_HALF, -PLAYER_BOUNDING_HALF, -PLAYER_BOUNDING_HALF,
			  PLAYER_BOUNDING_HALF, PLAYER_BOUNDING_HALF, PLAYER_BOUNDING_HALF)
{
	m_name[0] = 0;

	if (!is_local && device && parent) {
		scene::ISceneManager *smgr = device->getSceneManager();
		video::IVideoDriver *driver = device->getVideoDriver();
		const video::SColor white(255, 255, 255, 255);

		// Both are children of this node: the base destructor releases them.
		m_bill = smgr->addBillboardSceneNode(this,
				core::dimension2d<f32>(PLAYER_SPRITE_WIDTH, PLAYER_SPRITE_HEIGHT),
				v3f(0, PLAYER_SPRITE_HEIGHT / 2, 0), -1, white, white);
		m_bill->setMaterialFlag(video::EMF_LIGHTING, false);
		// Alpha-tested: the backdrop is not drawn, and what is drawn hides
		// what stands behind it in the depth buffer, in any order.
		m_bill->setMaterialType(video::EMT_TRANSPARENT_ALPHA_CHANNEL_REF);
		m_bill->setMaterialTexture(0, driver->getTexture(dataFile(PLAYER_SPRITE_TEXTURE).c_str()));

		// The GUI's font: the one that draws every script once the game
		// has set it up.
		m_text = smgr->addTextSceneNode(device->getGUIEnvironment()->getSkin()->getFont(),
				L"", white, this, v3f(0, PLAYER_LABEL_HEIGHT, 0));
	}

	updateName("<not set>");
}

Player::~Player()
{
	// The parent holds a reference of its own; it must not keep a pointer to
	// a node that is going away. remove() drops only the parent's reference.
	if (Parent)
		remove();
}

v3f Player::getLabelPosition() const
{
	return m_position + v3f(0, PLAYER_LABEL_HEIGHT, 0);
}

void Player::setPosition(const v3f &position)
{
	m_position = position;
	updateSceneNodePosition();
}

void Player::updateName(const char *name)
{
	// Never half a character: a longer name loses whole characters.
	size_t keep = utf8CutLength(name, strlen(name), PLAYERNAME_MAX);
	memcpy(m_name, name, keep);
	m_name[keep] = 0;

	if (m_text == NULL)
		return;

	// A name from the network may be no valid text at all: a byte that
	// does not decode shows as U+FFFD.
	std::wstring wname = utf8ToWide(std::string(m_name, keep));
	m_text->setText(wname.c_str());
}

void Player::OnRegisterSceneNode()
{
	if (IsVisible && SceneManager)
		SceneManager->registerNodeForRendering(this, scene::ESNRP_AUTOMATIC);
	ISceneNode::OnRegisterSceneNode();
}

void Player::render()
{
	// What a player shows is drawn by its children.
}

const core::aabbox3d<f32> &Player::getBoundingBox() const
{
	return m_box;
}

// Component i (0 X, 1 Y, 2 Z) of v: the dot product with that axis.
static inline f32 &axis(v3f &v, int i)
{
	return i == 0 ? v.X : (i == 1 ? v.Y : v.Z);
}

static inline f32 axis(const v3f &v, int i)
{
	return i == 0 ? v.X : (i == 1 ? v.Y : v.Z);
}

static inline bool inNodeRange(int c)
{
	return c >= std::numeric_limits<s16>::min() && c <= std::numeric_limits<s16>::max();
}

// The box a node would have at a position that no v3s16 can hold.
static core::aabbox3d<f32> outsideNodeBox(int x, int y, int z)
{
	const f32 half = NODE_SIZE / 2;
	v3f c((f32)x * NODE_SIZE, (f32)y * NODE_SIZE, (f32)z * NODE_SIZE);
	return core::aabbox3d<f32>(c.X - half, c.Y - half, c.Z - half,
			c.X + half, c.Y + half, c.Z + half);
}

void Player::move(f32 dtime, Map &map)
{
	const f32 d = PLAYER_COLLISION_TOLERANCE;

	v3f oldpos = m_position;
	v3s16 oldpos_i = map.floatToInt(oldpos);

	v3f position = oldpos + speed * dtime;

	// Both boxes stay as they are for the whole check, also after a
	// collision has pulled position back on one axis.
	const core::aabbox3d<f32> playerbox = playerCollisionBox(position);
	const core::aabbox3d<f32> playerbox_old = playerCollisionBox(oldpos);

	touching_ground = false;

	// Axes in the order in which a collision is resolved: Z, Y, X.
	static const int AXIS_ORDER[3] = {2, 1, 0};

	// int, not s16: at the edge of the world the neighbours lie beyond the
	// range of a node position, and an s16 counter would wrap forever.
	for (int y = oldpos_i.Y - 1; y <= oldpos_i.Y + 2; y++)
	for (int z = oldpos_i.Z - 1; z <= oldpos_i.Z + 1; z++)
	for (int x = oldpos_i.X - 1; x <= oldpos_i.X + 1; x++) {
		const bool in_range = inNodeRange(x) && inNodeRange(y) && inNodeRange(z);
		const core::aabbox3d<f32> nodebox = in_range
				? map.getNodeBox(v3s16(x, y, z))
				: outsideNodeBox(x, y, z);

		// Feet on (or hovering just above) the top of the node.
		const bool ground = std::fabs(nodebox.MaxEdge.Y - playerbox.MinEdge.Y) < d
				&& nodebox.MaxEdge.X - d > playerbox.MinEdge.X
				&& nodebox.MinEdge.X + d < playerbox.MaxEdge.X
				&& nodebox.MaxEdge.Z - d > playerbox.MinEdge.Z
				&& nodebox.MinEdge.Z + d < playerbox.MaxEdge.Z;
		// Touching faces count as intersecting.
		const bool intersects =
				nodebox.MaxEdge.X >= playerbox.MinEdge.X && playerbox.MaxEdge.X >= nodebox.MinEdge.X
				&& nodebox.MaxEdge.Y >= playerbox.MinEdge.Y && playerbox.MaxEdge.Y >= nodebox.MinEdge.Y
				&& nodebox.MaxEdge.Z >= playerbox.MinEdge.Z && playerbox.MaxEdge.Z >= nodebox.MinEdge.Z;
		// A node that neither carries the feet nor meets the box changes
		// nothing, whatever it is made of: no need to read it.
		if (!ground && !intersects)
			continue;

		if (in_range) {
			try {
				// Water is swum through, never stood on.
				u8 d = map.getNode(v3s16(x, y, z)).d;
				if (d == MATERIAL_AIR || d == MATERIAL_WATER)
					continue;
			} catch (InvalidPositionException &e) {
				// Its block is not loaded: treat it as solid, so that nobody
				// falls out of the loaded world.
			}
		}
		// Beyond the last node position nothing can be read: solid.

		if (ground)
			touching_ground = true;
		if (!intersects)
			continue;

		for (int k = 0; k < 3; k++) {
			const int e = AXIS_ORDER[k];
			const f32 nodemax = axis(nodebox.MaxEdge, e);
			const f32 nodemin = axis(nodebox.MinEdge, e);
			const f32 playermax = axis(playerbox.MaxEdge, e);
			const f32 playermin = axis(playerbox.MinEdge, e);
			const f32 playermax_old = axis(playerbox_old.MaxEdge, e);
			const f32 playermin_old = axis(playerbox_old.MinEdge, e);
			const f32 speed_e = axis(speed, e);

			// Moving toward the node, the player crossed its near face in
			// this step, having been no more than d past it before.
			bool main_edge_collides =
					(nodemax > playermin && nodemax <= playermin_old + d && speed_e < 0)
					|| (nodemin < playermax && nodemin >= playermax_old - d && speed_e > 0);
			if (!main_edge_collides)
				continue;

			// A graze past a corner or an edge is no collision: on both other
			// axes the boxes must overlap by more than d.
			bool other_edges_overlap = true;
			for (int f = 0; f < 3; f++) {
				if (f == e)
					continue;
				if (!(axis(playerbox.MinEdge, f) < axis(nodebox.MaxEdge, f) - d
						&& axis(playerbox.MaxEdge, f) > axis(nodebox.MinEdge, f) + d)) {
					other_edges_overlap = false;
					break;
				}
			}
			if (!other_edges_overlap)
				continue;

			axis(speed, e) = 0;
			axis(position, e) = axis(oldpos, e);
		}
	}

	setPosition(position);
}
