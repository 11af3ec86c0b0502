#ifndef MAPBLOCK_HEADER
#define MAPBLOCK_HEADER

// A cube of 16x16x16 nodes: the unit of generation, storage, transfer,
// lighting and meshing. NodeContainer is the node interface that blocks and
// the map share.

#include "common_irrlicht.h"
#include <atomic>
#include "debug.h"
#include "exceptions.h"
#include "jthread.h"
#include "mapnode.h"
#include <CMeshBuffer.h>
#include <IVideoDriver.h>
#include <S3DVertex.h>
#include <vector>

#define MAPBLOCK_SIDE 16
// Nodes in one block.
#define MAPBLOCK_NODECOUNT (MAPBLOCK_SIDE * MAPBLOCK_SIDE * MAPBLOCK_SIDE)

// Node positions are s16, so only blocks -2048...2047 on each axis have
// nodes; a block beyond would have a wrapped getPosRelative(). Every block,
// sector and map operation at such a position throws
// InvalidPositionException.
#define MAP_BLOCKPOS_MIN (-2048)
#define MAP_BLOCKPOS_MAX 2047

inline bool blockCoordOverLimit(s32 c)
{
	return c < MAP_BLOCKPOS_MIN || c > MAP_BLOCKPOS_MAX;
}
inline bool blockPosOverLimit(v3s16 p)
{
	return blockCoordOverLimit(p.X) || blockCoordOverLimit(p.Y) || blockCoordOverLimit(p.Z);
}
// A sector position is (block X, block Z).
inline bool sectorPosOverLimit(v2s16 p)
{
	return blockCoordOverLimit(p.X) || blockCoordOverLimit(p.Y);
}

// Anything that answers node reads and writes by position. The base
// versions all throw InvalidPositionException (isValidPosition too).
class NodeContainer
{
public:
	virtual ~NodeContainer() {}
	virtual bool isValidPosition(v3s16 p);
	virtual MapNode getNode(v3s16 p);
	virtual void setNode(v3s16 p, MapNode &n);
	// The share of sunlight that block meshes are coloured with (a
	// client's time of day); torch light is never scaled. 1 where no day
	// passes.
	virtual f32 meshDaylight() { return 1.0f; }
};

// One quad of a block's face mesh, created with new and owned by the
// block's face list. Built by the mesh code (mapblock_mesh).
struct FastFace
{
	u8 material;
	video::S3DVertex vertices[4];
	// The way the face looks, into the air in front of it: which of its
	// sides the block mesh makes the front one.
	v3f dir;
	// It looks into water: the sea floor and underwater walls.
	bool under_water = false;
};

class RetiredMeshes;

// A block's faces ready for the driver: one mesh buffer per material (a
// material with more than MESH_BUFFER_MAX_FACES faces gets more), each face
// four vertices and two triangles, in the order of the face list. The
// buffers ask for static hardware copies, which a driver makes on their
// first draw. Owns its buffers.
#define MESH_BUFFER_MAX_FACES 16383 // 4 vertices each within 16-bit indices
struct BlockMesh
{
	struct Part
	{
		u8 material;
		scene::SMeshBuffer *buffer; // one reference held
		// Faces toward water (seen only through it), apart from the
		// material's others, so that a renderer may leave them out.
		bool under_water = false;
	};
	std::vector<Part> parts;
	u32 face_count = 0;
	// The queue of the renderer that drew it, null while none did: a
	// driver then keeps a hardware copy keyed by each buffer's address,
	// which only the renderer's thread may free, so the mesh must go back
	// through that queue instead of being deleted. Guarded by the block's
	// fastfaces_mutex.
	RetiredMeshes *drawn_by = nullptr;

	// Groups the faces by material, those toward water apart.
	explicit BlockMesh(const core::list<FastFace *> &faces);
	~BlockMesh();
	BlockMesh(const BlockMesh &) = delete;
	BlockMesh &operator=(const BlockMesh &) = delete;
};

// Meshes replaced or deleted after a renderer drew them, waiting for that
// renderer's thread to free them with their driver's hardware copies.
// Lock order: after every block's fastfaces_mutex (it is never held while
// one is taken).
class RetiredMeshes
{
public:
	RetiredMeshes();
	// Whatever is left is deleted without a driver: only right when no
	// driver ever drew it, which release() ensures for the others.
	~RetiredMeshes();
	RetiredMeshes(const RetiredMeshes &) = delete;
	RetiredMeshes &operator=(const RetiredMeshes &) = delete;

	// Any thread; takes ownership.
	void add(BlockMesh *mesh);
	// The renderer's thread: frees the waiting meshes and their hardware
	// copies in driver.
	void release(video::IVideoDriver *driver);

private:
	JMutex m_mutex; // guards m_meshes
	std::vector<BlockMesh *> m_meshes;
};

// Deletes a mesh that left its block: at once if no renderer drew it, else
// through the renderer's queue. Null does nothing.
void disposeBlockMesh(BlockMesh *mesh);

// Positions given to a block are block-local (0...15 on each axis) unless
// the method name ends in Parent: those may lie outside the block and are
// then answered by the parent container at the world node position.
//
// The node array has no lock: node readers and writers coordinate outside
// the block (the map's lock, the environment mutexes).
class MapBlock : public NodeContainer
{
public:
	// parent must outlive the block. Throws InvalidPositionException for a
	// position beyond MAP_BLOCKPOS_MIN/MAX. probably_dark starts false.
	MapBlock(NodeContainer *parent, v3s16 pos);
	// Deletes the faces (under fastfaces_mutex), disposes of the mesh and
	// deletes the nodes.
	~MapBlock();
	MapBlock(const MapBlock &) = delete;
	MapBlock &operator=(const MapBlock &) = delete;

	// Makes the 4096 nodes fresh air with light 0; sets changed.
	void reallocate();

	bool getChangedFlag() const { return changed; }
	void setChangedFlag() { changed = true; }
	void resetChangedFlag() { changed = false; }

	bool getProbablyDark() const { return probably_dark; }
	void setProbablyDark(bool dark) { probably_dark = dark; }

	v3s16 getPos() const { return m_pos; }
	// World node position of the block's (0,0,0) node.
	v3s16 getPosRelative() const { return m_pos * MAPBLOCK_SIDE; }
	v3s16 getSizeNodes() const { return v3s16(MAPBLOCK_SIDE, MAPBLOCK_SIDE, MAPBLOCK_SIDE); }
	// Node coordinates, from getPosRelative() to the block's last node.
	core::aabbox3d<s16> getBox() const;

	bool isValidPosition(v3s16 p);
	// Outside 0...15: InvalidPositionException, nothing changes.
	MapNode getNode(v3s16 p);
	MapNode getNode(s16 x, s16 y, s16 z);
	// Stores all three fields and sets changed.
	void setNode(v3s16 p, MapNode &n);
	// Inline: generators write every node of a block through it.
	void setNode(s16 x, s16 y, s16 z, MapNode &n)
	{
		if (!isValidLocal(x, y, z))
			throw InvalidPositionException();
		MapNode &old = data[nodeIndex(x, y, z)];
		m_torches += (n.d == MATERIAL_TORCH) - (old.d == MATERIAL_TORCH);
		old = n;
		changed = true;
	}
	// How many of its nodes are torches (kept by every node write).
	s32 torchCount() const { return m_torches; }
	// The daylight (meshDaylight) its current mesh was coloured with.
	f32 meshDaylightUsed() const { return m_mesh_daylight.load(); }
	// For in-place light writes; the position must be valid (asserted).
	// Does not set changed.
	MapNode *getNodePtr(s16 x, s16 y, s16 z)
	{
		ASSERT(isValidLocal(x, y, z));
		return &data[nodeIndex(x, y, z)];
	}
	MapNode *getNodePtr(v3s16 p) { return getNodePtr(p.X, p.Y, p.Z); }

	// Inside the block as above, elsewhere the parent at p + getPosRelative();
	// the parent's exceptions reach the caller.
	bool isValidPositionParent(v3s16 p);
	MapNode getNodeParent(v3s16 p);
	void setNodeParent(v3s16 p, MapNode &n);

	// The block's own sunlight pass: fills each column that the sky reaches
	// from above with light 1.0 down to its first opaque node. Only raises
	// light; does not set changed. True when at least one column is open to
	// the bottom of the block.
	bool propagateSunlight();

	// Byte format: probably_dark (0/1), then the 4096 nodes in data order in
	// the node format of the version. Light is not stored. Versions above
	// SER_FMT_VER_HIGHEST: VersionMismatchException, nothing read or written.
	static u32 serializedLength(u8 version);
	// Writes exactly serializedLength(version) bytes.
	void serialize(u8 *dest, u8 version);
	// Reads exactly serializedLength(version) bytes; keeps every node's
	// light; sets changed.
	void deSerialize(u8 *source, u8 version);

	// Face mesh (mapblock_mesh.cpp). Positions are block-local and read
	// through the parent outside the block; unreadable nodes give material
	// MATERIAL_UNKNOWN and light 0, and no face is made toward them.
	// The material at p, or MATERIAL_UNKNOWN where it cannot be read.
	u8 getNodeMaterial(v3s16 p);
	// Light of the face between p and p + face_dir: the light of whichever
	// of the two is transparent (p first), times the direction's factor.
	light_t getFaceLight(v3s16 p, v3s16 face_dir);
	// A new quad centred on node p (block-local, may be fractional), looking
	// along dir, stretched by scale; posRelative_f is getPosRelative().
	static FastFace *makeFastFace(u8 material, light_t light, v3f p, v3f dir, v3f scale,
			v3f posRelative_f);
	// Appends the faces between the length nodes from startpos along
	// translate_dir and their neighbours at + face_dir, merging runs.
	void updateFastFaceRow(v3s16 startpos, u16 length, v3s16 translate_dir, v3s16 face_dir,
			core::list<FastFace *> &dest);
	// Rebuilds the whole face list and swaps it in under fastfaces_mutex.
	// Builds without a lock; the node reads are those of updateFastFaceRow.
	void updateFastFaces();
	// Takes faces as the block's face list, builds its mesh from it and
	// swaps both in under fastfaces_mutex; the old ones are disposed of.
	void setFastFaces(core::list<FastFace *> *faces);

	// The current face list and the mesh built from it, owned.
	// fastfaces_mutex guards both pointers and what they point to: the mesh
	// code swaps them under it while the renderer reads them under it.
	core::list<FastFace *> *fastfaces;
	BlockMesh *mesh;
	JMutex fastfaces_mutex;

private:
	static bool isValidLocal(s32 x, s32 y, s32 z)
	{
		return x >= 0 && x < MAPBLOCK_SIDE && y >= 0 && y < MAPBLOCK_SIDE && z >= 0 &&
				z < MAPBLOCK_SIDE;
	}
	// x fastest, then y, then z.
	static u32 nodeIndex(s32 x, s32 y, s32 z)
	{
		return (u32)(z * MAPBLOCK_SIDE * MAPBLOCK_SIDE + y * MAPBLOCK_SIDE + x);
	}

	NodeContainer *m_parent; // not owned
	v3s16 m_pos;             // in blocks
	MapNode *data;           // MAPBLOCK_NODECOUNT nodes, owned
	s32 m_torches = 0;       // torches among them
	// Set by the mesh code, read by the map's update pass.
	std::atomic<f32> m_mesh_daylight{1.0f};
	bool changed;
	bool probably_dark;
};

#endif
