#include "mesh_test_map.h"
#include <gtest/gtest.h>
#include <matrix4.h>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace
{

struct FaceCopy
{
	u8 material;
	video::S3DVertex v[4];

	v3f centre() const
	{
		return (v[0].Pos + v[1].Pos + v[2].Pos + v[3].Pos) / 4.0f;
	}
	u32 colour() const { return v[0].Color.color; }
};

std::vector<FaceCopy> copyFaces(const core::list<FastFace *> &list)
{
	std::vector<FaceCopy> out;
	for (core::list<FastFace *>::ConstIterator i = list.begin(); i != list.end(); i++) {
		FaceCopy c;
		c.material = (*i)->material;
		for (int k = 0; k < 4; k++)
			c.v[k] = (*i)->vertices[k];
		out.push_back(c);
	}
	return out;
}

std::vector<FaceCopy> meshOf(MapBlock *block)
{
	block->updateFastFaces();
	JMutexAutoLock lock(block->fastfaces_mutex);
	return copyFaces(*block->fastfaces);
}

void freeFaces(core::list<FastFace *> &list)
{
	for (core::list<FastFace *>::Iterator i = list.begin(); i != list.end(); i++)
		delete *i;
	list.clear();
}

// The block's faces read row by row through updateFastFaceRow, in the scan
// order of a whole block: the reference for the rebuild's own reading.
std::vector<FaceCopy> meshByRows(MapBlock *block)
{
	core::list<FastFace *> list;
	for (s16 y = -1; y < 16; y++)
		for (s16 z = 0; z < 16; z++)
			block->updateFastFaceRow(v3s16(0, y, z), 16, v3s16(1, 0, 0), v3s16(0, 1, 0), list);
	for (s16 x = -1; x < 16; x++)
		for (s16 y = 0; y < 16; y++)
			block->updateFastFaceRow(v3s16(x, y, 0), 16, v3s16(0, 0, 1), v3s16(1, 0, 0), list);
	for (s16 z = -1; z < 16; z++)
		for (s16 y = 0; y < 16; y++)
			block->updateFastFaceRow(v3s16(0, y, z), 16, v3s16(1, 0, 0), v3s16(0, 0, 1), list);
	std::vector<FaceCopy> out = copyFaces(list);
	freeFaces(list);
	return out;
}

void expectSameFaces(const std::vector<FaceCopy> &a, const std::vector<FaceCopy> &b)
{
	ASSERT_EQ(a.size(), b.size());
	for (size_t i = 0; i < a.size(); i++) {
		EXPECT_EQ(a[i].material, b[i].material) << "face " << i;
		for (int k = 0; k < 4; k++) {
			EXPECT_EQ(a[i].v[k].Pos, b[i].v[k].Pos) << "face " << i << " vertex " << k;
			EXPECT_EQ(a[i].v[k].Color.color, b[i].v[k].Color.color) << "face " << i;
			EXPECT_EQ(a[i].v[k].TCoords, b[i].v[k].TCoords) << "face " << i;
			EXPECT_EQ(a[i].v[k].Normal, v3f(0, 0, 0));
		}
	}
}

bool near(v3f a, v3f b)
{
	return a.getDistanceFrom(b) < 1e-4;
}

} // namespace

TEST(MakeFastFace, TurnsLikeTheEngineRotationAndPlacesScaledCorners)
{
	const v3f dirs[6] = {v3f(1, 0, 0), v3f(-1, 0, 0), v3f(0, 1, 0), v3f(0, -1, 0),
			v3f(0, 0, 1), v3f(0, 0, -1)};
	const v3f corners[4] = {v3f(5, -5, 5), v3f(-5, -5, 5), v3f(-5, 5, 5), v3f(5, 5, 5)};
	const v3f p(2.5, 1, -3);
	const v3f relpos(16, -32, 48);
	const v3f scale(4, 1, 1);
	for (const v3f &dir : dirs) {
		core::matrix4 m;
		m.buildRotateFromTo(v3f(0, 0, 1), dir);
		FastFace *f = MapBlock::makeFastFace(MATERIAL_GRASS, 1.0, p, dir, scale, relpos);
		for (int k = 0; k < 4; k++) {
			v3f c = corners[k];
			m.rotateVect(c);
			v3f expected(c.X * scale.X, c.Y * scale.Y, c.Z * scale.Z);
			expected += (p + relpos) * 10;
			EXPECT_TRUE(near(f->vertices[k].Pos, expected))
					<< "dir " << dir.X << "," << dir.Y << "," << dir.Z << " vertex " << k;
		}
		delete f;
	}

	// One row of the table written out: looking +X, (x, y, z) becomes (z, y, -x).
	FastFace *f = MapBlock::makeFastFace(MATERIAL_STONE, 1.0, v3f(0, 0, 0), v3f(1, 0, 0),
			v3f(1, 1, 1), v3f(0, 0, 0));
	EXPECT_TRUE(near(f->vertices[0].Pos, v3f(5, -5, -5)));
	EXPECT_TRUE(near(f->vertices[2].Pos, v3f(5, 5, 5)));
	delete f;
}

TEST(MakeFastFace, TextureRepeatsAlongTheFirstScaledAxisAndColourTruncatesLight)
{
	struct Case
	{
		v3f scale;
		light_t light;
		f32 repeat;
		u32 grey;
	};
	const Case cases[] = {
			{v3f(1, 1, 1), 1.0, 1, 255},
			{v3f(16, 1, 1), 0.7, 16, 178},
			{v3f(1, 1, 3), 0.5, 3, 127},
			{v3f(1.0005f, 2, 1), 0.0, 2, 0},
	};
	// Water's faces are translucent; every other material's opaque.
	for (u8 material : {MATERIAL_STONE, MATERIAL_WATER})
	for (const Case &c : cases) {
		FastFace *f = MapBlock::makeFastFace(material, c.light, v3f(0, 0, 0),
				v3f(0, 1, 0), c.scale, v3f(0, 0, 0));
		EXPECT_EQ(f->material, material);
		EXPECT_EQ(f->vertices[0].TCoords, core::vector2df(0, 1));
		EXPECT_EQ(f->vertices[1].TCoords, core::vector2df(c.repeat, 1));
		EXPECT_EQ(f->vertices[2].TCoords, core::vector2df(c.repeat, 0));
		EXPECT_EQ(f->vertices[3].TCoords, core::vector2df(0, 0));
		u32 alpha = material == MATERIAL_WATER ? WATER_FACE_ALPHA : 255;
		for (int k = 0; k < 4; k++)
			EXPECT_EQ(f->vertices[k].Color, video::SColor(alpha, c.grey, c.grey, c.grey));
		delete f;
	}
}

TEST(FaceLight, LightOfTheTransparentSideTimesTheDirectionFactor)
{
	TestMap map;
	MapBlock *block = map.addBlock(v3s16(0, 0, 0));
	map.put(v3s16(5, 5, 5), MATERIAL_STONE, 0.25);
	const v3s16 dirs[6] = {v3s16(1, 0, 0), v3s16(0, 0, 1), v3s16(-1, 0, 0), v3s16(0, 0, -1),
			v3s16(0, 1, 0), v3s16(0, -1, 0)};
	const light_t factor[6] = {0.7f, 0.7f, 0.9f, 0.9f, 1.0f, 1.0f};
	const light_t reverse_factor[6] = {0.9f, 0.9f, 0.7f, 0.7f, 1.0f, 1.0f};
	for (int i = 0; i < 6; i++) {
		v3s16 front = v3s16(5, 5, 5) + dirs[i];
		map.put(front, MATERIAL_AIR, 0.5);
		// From the solid side the front's light counts, from the air side its own.
		EXPECT_FLOAT_EQ(block->getFaceLight(v3s16(5, 5, 5), dirs[i]), factor[i] * 0.5f);
		map.put(front, MATERIAL_TORCH, 0.75);
		EXPECT_FLOAT_EQ(block->getFaceLight(front, v3s16(0, 0, 0) - dirs[i]),
				reverse_factor[i] * 0.75f);
	}
	// Toward an unloaded block the face has no light.
	map.put(v3s16(0, 5, 5), MATERIAL_AIR, 1.0);
	EXPECT_EQ(block->getFaceLight(v3s16(0, 5, 5), v3s16(-1, 0, 0)), 0.0f);
	EXPECT_EQ(block->getNodeMaterial(v3s16(-1, 5, 5)), MATERIAL_UNKNOWN);
}

TEST(BlockMesh, EmptyAirMakesNoFacesWithOrWithoutNeighbours)
{
	TestMap map;
	MapBlock *block = map.addBlock(v3s16(0, 0, 0));
	EXPECT_TRUE(meshOf(block).empty());
	const v3s16 sides[6] = {v3s16(1, 0, 0), v3s16(-1, 0, 0), v3s16(0, 1, 0), v3s16(0, -1, 0),
			v3s16(0, 0, 1), v3s16(0, 0, -1)};
	for (const v3s16 &d : sides)
		map.addBlock(d);
	EXPECT_TRUE(meshOf(block).empty());
}

TEST(BlockMesh, SingleStoneNodeHasSixFacesLitByTheAirInFront)
{
	TestMap map;
	MapBlock *block = map.addBlock(v3s16(1, 0, 0));
	v3s16 stone(16 + 8, 8, 8);
	// Air lit 1.0 all round the stone.
	map.fill(v3s16(16, 0, 0), v3s16(31, 15, 15), MATERIAL_AIR);
	for (s16 z = 0; z < 16; z++)
		for (s16 y = 0; y < 16; y++)
			for (s16 x = 0; x < 16; x++)
				block->getNodePtr(x, y, z)->light = 1.0;
	map.put(stone, MATERIAL_STONE);

	std::vector<FaceCopy> faces = meshOf(block);
	ASSERT_EQ(faces.size(), 6u);
	struct Expect
	{
		v3f dir;
		u32 grey;
	};
	// Only positive directions are scanned, so a face looking -X or -Z gets
	// the light of the +X or +Z scan that found it.
	const Expect expect[6] = {{v3f(0, 1, 0), 255}, {v3f(0, -1, 0), 255}, {v3f(1, 0, 0), 178},
			{v3f(-1, 0, 0), 178}, {v3f(0, 0, 1), 178}, {v3f(0, 0, -1), 178}};
	v3f centre(240, 80, 80);
	for (const Expect &e : expect) {
		bool found = false;
		for (const FaceCopy &f : faces) {
			if (!near(f.centre(), centre + e.dir * 5))
				continue;
			found = true;
			EXPECT_EQ(f.material, MATERIAL_STONE);
			EXPECT_EQ(f.v[0].Color, video::SColor(255, e.grey, e.grey, e.grey));
			EXPECT_EQ(f.v[1].TCoords, core::vector2df(1, 1));
		}
		EXPECT_TRUE(found) << "no face looking " << e.dir.X << "," << e.dir.Y << "," << e.dir.Z;
	}
}

TEST(BlockMesh, FlatRowOfSixteenMergesIntoOneTopQuad)
{
	TestMap map;
	MapBlock *block = map.addBlock(v3s16(0, 0, 0));
	map.addBlock(v3s16(-1, 0, 0));
	map.addBlock(v3s16(1, 0, 0));
	for (s16 x = 0; x < 16; x++)
		map.put(v3s16(x, 4, 7), MATERIAL_STONE);

	std::vector<FaceCopy> faces = meshOf(block);
	// Top, bottom and the two long sides merge; the two ends stay single.
	ASSERT_EQ(faces.size(), 6u);
	const FaceCopy *top = NULL;
	for (const FaceCopy &f : faces)
		if (near(f.centre(), v3f(75, 45, 70)))
			top = &f;
	ASSERT_NE(top, (const FaceCopy *)NULL);
	EXPECT_EQ(top->v[0].TCoords, core::vector2df(0, 1));
	EXPECT_EQ(top->v[1].TCoords, core::vector2df(16, 1));
	EXPECT_EQ(top->v[2].TCoords, core::vector2df(16, 0));
	f32 minx = 1e9, maxx = -1e9;
	for (int k = 0; k < 4; k++) {
		minx = std::min(minx, top->v[k].Pos.X);
		maxx = std::max(maxx, top->v[k].Pos.X);
		EXPECT_FLOAT_EQ(top->v[k].Pos.Y, 45);
	}
	EXPECT_FLOAT_EQ(minx, -5);
	EXPECT_FLOAT_EQ(maxx, 155);
}

TEST(BlockMesh, NeighbouringFacesMergeOnlyWhileTheirLightIsClose)
{
	struct Case
	{
		light_t first, second;
		size_t quads;
	};
	// |0.09| / 0.51 < 0.2 merges; |0.15| / 0.51 does not.
	const Case cases[] = {{0.5, 0.59, 1}, {0.5, 0.65, 2}, {0.0, 0.0, 1}, {0.59, 0.5, 1}};
	for (const Case &c : cases) {
		TestMap map;
		MapBlock *block = map.addBlock(v3s16(0, 0, 0));
		map.put(v3s16(3, 2, 5), MATERIAL_GRASS);
		map.put(v3s16(4, 2, 5), MATERIAL_GRASS);
		block->getNodePtr(3, 3, 5)->light = c.first;
		block->getNodePtr(4, 3, 5)->light = c.second;

		core::list<FastFace *> row;
		block->updateFastFaceRow(v3s16(0, 2, 5), 16, v3s16(1, 0, 0), v3s16(0, 1, 0), row);
		std::vector<FaceCopy> faces = copyFaces(row);
		freeFaces(row);
		ASSERT_EQ(faces.size(), c.quads) << c.first << " / " << c.second;
		// A merged run keeps the light of its first face.
		u32 g = (u32)(c.first * 255);
		EXPECT_EQ(faces[0].v[0].Color, video::SColor(255, g, g, g));
		if (c.quads == 1) {
			EXPECT_EQ(faces[0].v[1].TCoords, core::vector2df(2, 1));
		}
	}
}

// Faces between air and any other known node, and between water and any
// other known node but air (what lies under water shows through it).
TEST(BlockMesh, FacesTowardAirAndTowardWater)
{
	struct Case
	{
		u8 a, b;
		size_t quads;
		u8 material;
	};
	const Case cases[] = {
			{MATERIAL_STONE, MATERIAL_WATER, 1, MATERIAL_STONE},
			{MATERIAL_WATER, MATERIAL_GRASS, 1, MATERIAL_GRASS},
			{MATERIAL_WATER, MATERIAL_WATER, 0, 0},
			{MATERIAL_STONE, MATERIAL_GRASS, 0, 0},
			{MATERIAL_WATER, MATERIAL_UNKNOWN, 0, 0},
			{MATERIAL_WATER, MATERIAL_AIR, 1, MATERIAL_WATER},
			{MATERIAL_AIR, MATERIAL_WATER, 1, MATERIAL_WATER},
			{MATERIAL_AIR, MATERIAL_TORCH, 1, MATERIAL_TORCH},
			{MATERIAL_AIR, MATERIAL_AIR, 0, 0},
			{MATERIAL_AIR, 77, 1, 77},
			{MATERIAL_AIR, MATERIAL_UNKNOWN, 0, 0},
	};
	for (const Case &c : cases) {
		TestMap map;
		MapBlock *block = map.addBlock(v3s16(0, 0, 0));
		map.put(v3s16(6, 6, 6), c.a);
		map.put(v3s16(7, 6, 6), c.b);
		core::list<FastFace *> row;
		// The one face between (6,6,6) and (7,6,6), looking +X.
		block->updateFastFaceRow(v3s16(6, 6, 6), 1, v3s16(0, 0, 1), v3s16(1, 0, 0), row);
		std::vector<FaceCopy> faces = copyFaces(row);
		freeFaces(row);
		ASSERT_EQ(faces.size(), c.quads) << (int)c.a << " beside " << (int)c.b;
		if (c.quads == 1) {
			EXPECT_EQ(faces[0].material, c.material);
			// The face lies on the plane between the two nodes.
			EXPECT_FLOAT_EQ(faces[0].centre().X, 65);
		}
	}
}

TEST(BlockMesh, FaceTowardAnUnloadedNeighbourIsNotMade)
{
	TestMap map;
	MapBlock *block = map.addBlock(v3s16(0, 0, 0));
	map.put(v3s16(0, 5, 5), MATERIAL_STONE);
	std::vector<FaceCopy> alone = meshOf(block);
	EXPECT_EQ(alone.size(), 5u);
	for (const FaceCopy &f : alone)
		EXPECT_GT(f.centre().X, -5 + 1e-3);

	// With the air block beside it loaded, the boundary face appears, and the
	// neighbour makes the same face from its side.
	MapBlock *west = map.addBlock(v3s16(-1, 0, 0));
	std::vector<FaceCopy> both = meshOf(block);
	EXPECT_EQ(both.size(), 6u);
	std::vector<FaceCopy> from_west = meshOf(west);
	ASSERT_EQ(from_west.size(), 1u);
	EXPECT_TRUE(near(from_west[0].centre(), v3f(-5, 50, 50)));
	EXPECT_EQ(from_west[0].material, MATERIAL_STONE);
}

// The rebuild reads nodes its own way (one copy of the block and its
// neighbour planes); its faces must be exactly those of the reading
// through the parent, toward loaded and unloaded neighbours alike.
TEST(BlockMesh, RebuildEqualsRowByRowReadingOnRandomTerrain)
{
	std::mt19937 rng(1234);
	const u8 materials[] = {MATERIAL_STONE, MATERIAL_GRASS, MATERIAL_WATER, MATERIAL_TORCH,
			MATERIAL_AIR, MATERIAL_AIR, MATERIAL_AIR, 9, MATERIAL_UNKNOWN};
	const light_t lights[] = {0.0, 0.3, 0.5, 0.55, 0.59, 0.64, 0.8, 1.0};
	for (int round = 0; round < 2; round++) {
		TestMap map;
		// A 3x3x3 group with a few blocks left out, so some of the outer
		// blocks face unloaded neighbours on some sides.
		std::vector<MapBlock *> blocks;
		for (s16 z = -1; z <= 1; z++)
			for (s16 y = -1; y <= 1; y++)
				for (s16 x = -1; x <= 1; x++) {
					if ((x + y * 3 + z * 9 + round) % 4 == 0 && !(x == 0 && y == 0 && z == 0))
						continue;
					blocks.push_back(map.addBlock(v3s16(x, y, z)));
				}
		for (MapBlock *b : blocks) {
			for (s16 z = 0; z < 16; z++)
				for (s16 y = 0; y < 16; y++)
					for (s16 x = 0; x < 16; x++) {
						MapNode *n = b->getNodePtr(x, y, z);
						// Terrain-like: mostly solid low, mostly air high.
						int level = b->getPos().Y * 16 + y + (int)(rng() % 12) - 6;
						n->d = level < 0 ? materials[rng() % 4] : materials[rng() % 9];
						n->light = lights[rng() % 8];
					}
		}
		size_t total = 0;
		for (MapBlock *b : blocks) {
			std::vector<FaceCopy> fast = meshOf(b);
			std::vector<FaceCopy> reference = meshByRows(b);
			total += fast.size();
			expectSameFaces(fast, reference);
		}
		EXPECT_GT(total, 1000u);
	}
}

namespace
{

// A parent that is not a map: it answers above and east of the block only,
// with a pattern of air and grass.
class PatternParent : public NodeContainer
{
public:
	MapNode getNode(v3s16 p)
	{
		if (p.Y < 16 && p.X < 16)
			throw InvalidPositionException();
		return MapNode((p.X + p.Z) % 3 == 0 ? MATERIAL_GRASS : MATERIAL_AIR, 0.5);
	}
};

} // namespace

TEST(BlockMesh, RebuildEqualsRowByRowReadingUnderAnyParent)
{
	PatternParent parent;
	MapBlock block(&parent, v3s16(0, 0, 0));
	std::mt19937 rng(99);
	for (s16 z = 0; z < 16; z++)
		for (s16 y = 0; y < 16; y++)
			for (s16 x = 0; x < 16; x++) {
				MapNode n(rng() % 3 == 0 ? MATERIAL_STONE : MATERIAL_AIR, (rng() % 5) / 4.0f);
				block.setNode(x, y, z, n);
			}
	std::vector<FaceCopy> fast = meshOf(&block);
	EXPECT_GT(fast.size(), 100u);
	expectSameFaces(fast, meshByRows(&block));
}

// The renderer draws under fastfaces_mutex while rebuilds swap lists in.
TEST(BlockMesh, RebuildSwapsUnderTheMutexWhileAReaderDraws)
{
	TestMap map;
	MapBlock *block = map.addBlock(v3s16(0, 0, 0));
	map.fill(v3s16(0, 0, 0), v3s16(15, 7, 15), MATERIAL_STONE);
	block->updateFastFaces();

	std::atomic<bool> stop(false);
	std::atomic<u32> draws(0);
	std::thread renderer([&] {
		while (!stop) {
			JMutexAutoLock lock(block->fastfaces_mutex);
			u32 n = 0;
			for (core::list<FastFace *>::Iterator i = block->fastfaces->begin();
					i != block->fastfaces->end(); i++)
				n += (*i)->material == MATERIAL_STONE;
			EXPECT_EQ(n, block->fastfaces->getSize());
			draws++;
		}
	});
	// Rebuild only once the reader is drawing, and until it drew a few times
	// more while rebuilds went on.
	while (draws.load() == 0)
		std::this_thread::yield();
	u32 seen = draws.load();
	for (int i = 0; i < 50 || (draws.load() < seen + 20 && i < 1000000); i++)
		block->updateFastFaces();
	stop = true;
	renderer.join();
	EXPECT_GE(draws.load(), seen + 20);
	// 16x16 layer seen from above: 16 merged rows; no neighbours loaded.
	EXPECT_EQ(meshOf(block).size(), 16u);
}

namespace
{

// A map whose meshes are coloured for a time of day.
class DayMap : public TestMap
{
public:
	f32 daylight = 1.0f;
	f32 meshDaylight() override { return daylight; }
};

// The colour of the level face that covers centre (faces of a row merge).
u8 colourOf(const std::vector<FaceCopy> &faces, v3f centre)
{
	for (const FaceCopy &f : faces) {
		core::aabbox3d<f32> box(f.v[0].Pos);
		for (int k = 1; k < 4; k++)
			box.addInternalPoint(f.v[k].Pos);
		if (std::fabs(box.MinEdge.Y - centre.Y) < 1e-3 && std::fabs(box.MaxEdge.Y - centre.Y) < 1e-3 &&
				centre.X > box.MinEdge.X && centre.X < box.MaxEdge.X &&
				centre.Z > box.MinEdge.Z && centre.Z < box.MaxEdge.Z)
			return f.v[0].Color.getRed();
	}
	ADD_FAILURE() << "no face at " << centre.X << "," << centre.Y << "," << centre.Z;
	return 0;
}

} // namespace

// Faces show sunlight times the daylight and torch light as it is, the
// brighter of the two: a torch under the open sky lights its floor at night
// though the one light value there is the sun's; behind a wall it lights
// nothing; both readings of a block agree.
TEST(MeshDaylight, SunlightScalesAndTorchesKeepTheirLight)
{
	struct Case
	{
		const char *what;
		f32 daylight;
		v3s16 floor_node; // the floor there, its top face's colour
		int least, most;  // faces of similar light merge: a range
	} cases[] = {
		{"day, far from the torch", 1.0f, v3s16(12, 0, 12), 254, 255},
		{"night, far from the torch", 0.1f, v3s16(12, 0, 12), 24, 26},
		// The air over it is one step from the torch: 0.72.
		{"night, beside the torch", 0.1f, v3s16(5, 0, 4), 140, 185},
		{"night, behind the wall", 0.1f, v3s16(4, 0, 9), 24, 26},
		{"dusk, beside the torch", 0.6f, v3s16(5, 0, 4), 153, 185},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		DayMap map;
		map.daylight = c.daylight;
		map.addBlocks(v3s16(-1, -1, -1), v3s16(1, 1, 1));
		// A floor at y = 0 in full sunlight above it; a torch at (4,1,4);
		// a wall at z = 7 from the floor up, all across.
		map.fill(v3s16(-16, -16, -16), v3s16(31, 0, 31), MATERIAL_STONE);
		for (s16 z = -16; z <= 31; z++)
			for (s16 x = -16; x <= 31; x++)
				for (s16 y = 1; y <= 31; y++)
					map.put(v3s16(x, y, z), MATERIAL_AIR, 1.0f);
		map.fill(v3s16(-16, 1, 7), v3s16(31, 31, 7), MATERIAL_STONE);
		map.put(v3s16(4, 1, 4), MATERIAL_TORCH, 1.0f);
		MapBlock *block = map.getBlockNoCreate(v3s16(0, 0, 0));
		std::vector<FaceCopy> padded = meshOf(block);
		expectSameFaces(meshByRows(block), padded);
		EXPECT_EQ(block->meshDaylightUsed(), c.daylight);
		v3f top(c.floor_node.X * NODE_SIZE, (c.floor_node.Y + 0.5f) * NODE_SIZE,
				c.floor_node.Z * NODE_SIZE);
		u8 colour = colourOf(padded, top);
		EXPECT_GE(colour, c.least);
		EXPECT_LE(colour, c.most);
	}
}
