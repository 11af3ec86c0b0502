// A block's faces as mesh buffers, and how a replaced mesh that a renderer
// drew waits for that renderer.

#include "mesh_test_map.h"
#include <gtest/gtest.h>
#include <irrlicht.h>
#include <algorithm>
#include <vector>

namespace
{

// Builds one face of the given material at x, looking along dir. Different x values give different
// corner positions, so faces that land in the wrong place in a buffer can be told apart. The
// caller owns the face.
FastFace *quad(u8 material, v3f dir, f32 x)
{
	return MapBlock::makeFastFace(material, 1.0, v3f(x, 0, 0), dir, v3f(1, 1, 1),
			v3f(0, 0, 0));
}

// Puts the faces in a heap list for setFastFaces. The tests free neither the list nor its faces
// after that call.
core::list<FastFace *> *faceList(const std::vector<FastFace *> &faces)
{
	core::list<FastFace *> *list = new core::list<FastFace *>;
	for (FastFace *f : faces)
		list->push_back(f);
	return list;
}

// The list holds plain pointers, so its own destructor would leave the faces behind. Call this
// only after the last look at a face's vertices.
void freeFaces(core::list<FastFace *> &list)
{
	for (core::list<FastFace *>::Iterator i = list.begin(); i != list.end(); i++)
		delete *i;
	list.clear();
}

} // namespace

TEST(BlockMeshBuffers, OneBufferPerMaterialInFaceOrder)
{
	core::list<FastFace *> list;
	// The same pointers again, because core::list can't be indexed and the checks below look faces
	// up by position.
	std::vector<FastFace *> faces;
	std::vector<u8> materials = {MATERIAL_STONE, MATERIAL_GRASS, MATERIAL_STONE,
			MATERIAL_WATER, MATERIAL_GRASS, MATERIAL_STONE};
	for (size_t i = 0; i < materials.size(); i++) {
		faces.push_back(quad(materials[i], v3f(0, 1, 0), i));
		list.push_back(faces.back());
	}
	BlockMesh mesh(list);
	EXPECT_EQ(mesh.face_count, 6u);
	ASSERT_EQ(mesh.parts.size(), 3u);
	// Parts come in the order in which each material first appears: stone at 0, grass at 1, water
	// at 3. Within a part the faces keep their list order, so face 5 is the third stone quad and
	// fills vertices 8 to 11 and indices 12 to 17.
	struct Expected
	{
		u8 material;
		std::vector<size_t> faces; // positions in the list
	} expected[] = {
		{MATERIAL_STONE, {0, 2, 5}},
		{MATERIAL_GRASS, {1, 4}},
		{MATERIAL_WATER, {3}},
	};
	for (size_t p = 0; p < 3; p++) {
		const BlockMesh::Part &part = mesh.parts[p];
		EXPECT_EQ(part.material, expected[p].material);
		scene::SMeshBuffer *b = part.buffer;
		// Quads share no vertices: three stone faces give 12 vertices and 18 indices. These are
		// asserts because the loops below index the arrays by these sizes.
		ASSERT_EQ(b->getVertexCount(), 4 * expected[p].faces.size());
		ASSERT_EQ(b->getIndexCount(), 6 * expected[p].faces.size());
		EXPECT_EQ(b->getHardwareMappingHint_Vertex(), scene::EHM_STATIC);
		EXPECT_EQ(b->getHardwareMappingHint_Index(), scene::EHM_STATIC);
		for (size_t k = 0; k < expected[p].faces.size(); k++) {
			FastFace *f = faces[expected[p].faces[k]];
			for (u32 v = 0; v < 4; v++) {
				EXPECT_EQ(b->Vertices[4 * k + v].Pos, f->vertices[v].Pos);
				EXPECT_EQ(b->Vertices[4 * k + v].TCoords, f->vertices[v].TCoords);
				EXPECT_EQ(b->Vertices[4 * k + v].Color, f->vertices[v].Color);
			}
			// Both triangles use the face's own four corners.
			for (u32 i = 0; i < 6; i++) {
				EXPECT_GE(b->Indices[6 * k + i], 4 * k);
				EXPECT_LT(b->Indices[6 * k + i], 4 * k + 4);
			}
		}
	}
	freeFaces(list);

	// No faces means no parts at all, not one part with an empty buffer.
	core::list<FastFace *> none;
	BlockMesh empty(none);
	EXPECT_EQ(empty.face_count, 0u);
	EXPECT_TRUE(empty.parts.empty());
}

TEST(BlockMeshBuffers, TrianglesFaceTheAirWhicheverWayTheFaceLooks)
{
	// All six directions are tried, since a corner order that is right for one axis or sign can be
	// reversed for another.
	const v3f dirs[6] = {v3f(1, 0, 0), v3f(-1, 0, 0), v3f(0, 1, 0), v3f(0, -1, 0),
			v3f(0, 0, 1), v3f(0, 0, -1)};
	for (const v3f &dir : dirs) {
		core::list<FastFace *> list;
		list.push_back(quad(MATERIAL_STONE, dir, 0));
		BlockMesh mesh(list);
		ASSERT_EQ(mesh.parts.size(), 1u);
		scene::SMeshBuffer *b = mesh.parts[0].buffer;
		ASSERT_EQ(b->getIndexCount(), 6u);
		for (u32 t = 0; t < 2; t++) {
			v3f a = b->Vertices[b->Indices[3 * t]].Pos;
			v3f c1 = b->Vertices[b->Indices[3 * t + 1]].Pos;
			v3f c2 = b->Vertices[b->Indices[3 * t + 2]].Pos;
			// The cross product of two edges points to the side from which the winding is seen as
			// front. A positive dot product with dir means the triangle faces the same way as the
			// quad, and each triangle is tested alone because one could be flipped.
			v3f n = (c1 - a).crossProduct(c2 - a);
			EXPECT_GT(n.dotProduct(dir), 0) << dir.X << "," << dir.Y << "," << dir.Z << " t" << t;
		}
		// Together the two cover the quad once: its area, 10 x 10 units.
		f32 area = 0;
		for (u32 t = 0; t < 2; t++) {
			v3f a = b->Vertices[b->Indices[3 * t]].Pos;
			// The cross product's length is the area of a parallelogram, so half of it is the
			// triangle: 50 + 50 = 100 for the quad.
			area += (b->Vertices[b->Indices[3 * t + 1]].Pos - a)
							.crossProduct(b->Vertices[b->Indices[3 * t + 2]].Pos - a)
							.getLength() /
					2;
		}
		EXPECT_FLOAT_EQ(area, NODE_SIZE * NODE_SIZE);
		freeFaces(list);
	}
}

TEST(BlockMeshBuffers, AMaterialBeyondSixteenBitIndicesGetsMoreBuffers)
{
	core::list<FastFace *> list;
	// Five faces more than one buffer may hold, so grass must fill one buffer and put 5 faces, or
	// 20 vertices, in a second. The stone face then shows that a later material still gets its own
	// part.
	const u32 n = MESH_BUFFER_MAX_FACES + 5;
	for (u32 i = 0; i < n; i++)
		list.push_back(quad(MATERIAL_GRASS, v3f(0, 1, 0), i % 16));
	list.push_back(quad(MATERIAL_STONE, v3f(0, 1, 0), 0));
	BlockMesh mesh(list);
	EXPECT_EQ(mesh.face_count, n + 1);
	ASSERT_EQ(mesh.parts.size(), 3u);
	EXPECT_EQ(mesh.parts[0].material, MATERIAL_GRASS);
	EXPECT_EQ(mesh.parts[0].buffer->getVertexCount(), 4u * MESH_BUFFER_MAX_FACES);
	EXPECT_EQ(mesh.parts[1].material, MATERIAL_GRASS);
	EXPECT_EQ(mesh.parts[1].buffer->getVertexCount(), 4u * 5);
	EXPECT_EQ(mesh.parts[2].material, MATERIAL_STONE);
	// The last vertex of the full buffer is still reachable by a 16-bit index.
	scene::SMeshBuffer *full = mesh.parts[0].buffer;
	// As a u16 this can't go above 65535, so a face limit whose last vertex needed a larger index
	// would fail the comparison below.
	u16 highest = 0;
	for (u32 i = 0; i < full->getIndexCount(); i++)
		highest = std::max(highest, full->Indices[i]);
	EXPECT_EQ(highest, 4u * MESH_BUFFER_MAX_FACES - 1);
	freeFaces(list);
}

TEST(BlockMeshBuffers, RebuildMakesTheMeshOfTheNewFaceList)
{
	TestMap map;
	MapBlock *block = map.addBlock(v3s16(0, 0, 0));
	// The two nodes don't touch, so neither hides a face of the other: 2 nodes with 6 faces each
	// make 12.
	map.put(v3s16(3, 3, 3), MATERIAL_STONE);
	map.put(v3s16(9, 3, 3), MATERIAL_GRASS);
	block->updateFastFaces();
	{
		// The lock ends with this inner scope, so the test doesn't hold the mutex while
		// updateFastFaces runs again.
		JMutexAutoLock lock(block->fastfaces_mutex);
		ASSERT_NE(block->mesh, nullptr);
		EXPECT_EQ(block->mesh->face_count, block->fastfaces->size());
		EXPECT_EQ(block->mesh->face_count, 12u);
		EXPECT_EQ(block->mesh->parts.size(), 2u);
	}
	map.put(v3s16(3, 3, 3), MATERIAL_AIR);
	block->updateFastFaces();
	JMutexAutoLock lock(block->fastfaces_mutex);
	EXPECT_EQ(block->mesh->face_count, 6u);
	ASSERT_EQ(block->mesh->parts.size(), 1u);
	EXPECT_EQ(block->mesh->parts[0].material, MATERIAL_GRASS);
}

// A mesh no renderer drew goes at once; one that a renderer drew waits in
// that renderer's queue until it releases it with its driver, whether the
// block rebuilt its mesh or went itself.
TEST(BlockMeshBuffers, ADrawnMeshWaitsForItsRenderer)
{
	// The null driver opens no window and draws nothing, but gives release() a real driver to work
	// with.
	IrrlichtDevice *device = createDevice(video::EDT_NULL);
	ASSERT_NE(device, nullptr);
	struct Case
	{
		bool drawn;
		bool delete_block; // else rebuilt
		// The test's own grab counts as 1. A mesh that waits in the queue holds a second
		// reference, which makes 2.
		int refs_after_replacing;
	} cases[] = {
		{false, false, 1},
		{false, true, 1},
		{true, false, 2},
		{true, true, 2},
	};
	for (auto &c : cases) {
		// Made before the block and gone after it in each round, because a drawn mesh keeps a
		// pointer to this queue.
		RetiredMeshes retired;
		MapBlock *block = new MapBlock(NULL, v3s16(0, 0, 0));
		block->setFastFaces(faceList({quad(MATERIAL_STONE, v3f(0, 1, 0), 0)}));
		scene::SMeshBuffer *buffer;
		{
			JMutexAutoLock lock(block->fastfaces_mutex);
			buffer = block->mesh->parts[0].buffer;
			// Setting drawn_by is all that marks the mesh as drawn, so no real drawing is needed.
			if (c.drawn)
				block->mesh->drawn_by = &retired;
		}
		// Without this reference the buffer could be freed along with its mesh, and reading its
		// count afterwards would touch freed memory.
		buffer->grab(); // to watch it
		if (c.delete_block)
			delete block;
		else
			block->setFastFaces(faceList({quad(MATERIAL_GRASS, v3f(0, 1, 0), 0)}));
		EXPECT_EQ(buffer->getReferenceCount(), c.refs_after_replacing)
				<< c.drawn << c.delete_block;
		retired.release(device->getVideoDriver());
		// After the release the test's reference is the last one in all four cases, so the drop
		// below frees the buffer.
		EXPECT_EQ(buffer->getReferenceCount(), 1) << c.drawn << c.delete_block;
		buffer->drop();
		if (!c.delete_block)
			delete block;
	}
	device->drop();
}
