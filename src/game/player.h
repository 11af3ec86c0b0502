#ifndef PLAYER_HEADER
#define PLAYER_HEADER

// A person in the world: position, speed, name, peer id, and movement through
// the map that never passes into a solid node. A player is also a scene node,
// so that on a client a remote player shows as a sprite with its name above.
//
// Ownership: the environment that a player is added to deletes it with plain
// delete (never drop()); the destructor detaches the node from its parent.

#include "common_irrlicht.h"
#include <ISceneNode.h>
#include <IrrlichtDevice.h>
#include <IBillboardSceneNode.h>
#include <ITextSceneNode.h>

class Map;

// Longest name kept, in bytes; m_name holds it and the terminating zero.
#define PLAYERNAME_MAX 19

// Collision box around the feet, world units: 0.6 x 1.7 x 0.6 nodes.
#define PLAYER_HALF_WIDTH 3.0f
#define PLAYER_HEIGHT 17.0f
// How far a node face may be past the box and still count, world units.
#define PLAYER_COLLISION_TOLERANCE 1.5f

// The collision box of a player whose feet are at feet, world units.
inline core::aabbox3d<f32> playerCollisionBox(const v3f &feet)
{
	return core::aabbox3d<f32>(feet.X - PLAYER_HALF_WIDTH, feet.Y, feet.Z - PLAYER_HALF_WIDTH,
			feet.X + PLAYER_HALF_WIDTH, feet.Y + PLAYER_HEIGHT, feet.Z + PLAYER_HALF_WIDTH);
}

// Where a player is against water, as the environment found it last.
enum WaterContact : u8 {
	WATER_NONE,    // the feet are not in water
	WATER_IN,      // the feet are in water with water above them
	WATER_SURFACE, // the feet are in the top node of the water
};

class Player : public scene::ISceneNode
{
public:
	// Without a device (the server) there is no scene manager and no visuals;
	// a remote player with a device and a parent gets a sprite and a label.
	Player(bool is_local, scene::ISceneNode *parent, IrrlichtDevice *device, s32 id);
	virtual ~Player();

	// Moves by speed * dtime. Nodes that are neither air nor water, and nodes
	// that cannot be read, stop the movement along the axis on which the
	// player reached them; sets touching_ground when the feet rest on such a
	// node.
	void move(f32 dtime, Map &map);

	// The feet position in world units. These override the scene node's own,
	// so that the node always stands where the player does.
	virtual const v3f &getPosition() const { return m_position; }
	virtual void setPosition(const v3f &position);
	void updateSceneNodePosition() { ISceneNode::setPosition(m_position); }

	bool isLocal() const { return m_is_local; }
	const char *getName() const { return m_name; }
	// Keeps at most PLAYERNAME_MAX bytes of name, and shows them on the label.
	void updateName(const char *name);

	// Scene node: a player draws nothing itself; its children are its looks.
	virtual void OnRegisterSceneNode();
	virtual void render();
	virtual const core::aabbox3d<f32> &getBoundingBox() const;

	// The visuals of a remote player on a client, else null. Owned as
	// children of this node.
	scene::IBillboardSceneNode *getSprite() const { return m_bill; }
	scene::ITextSceneNode *getLabel() const { return m_text; }
	// Where the label stands, world units.
	v3f getLabelPosition() const;

	v3f speed;
	bool touching_ground;
	WaterContact water;
	u16 peer_id;

private:
	char m_name[PLAYERNAME_MAX + 1];
	bool m_is_local;
	v3f m_position;
	scene::IBillboardSceneNode *m_bill;
	scene::ITextSceneNode *m_text;
	core::aabbox3d<f32> m_box;
};

#endif
