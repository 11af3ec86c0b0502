// The client map on its own (no client: it never fetches): the cube
// surface walk, the displayed area, the visible-area update and the
// renderer, drawing through a null-driver device.

#include "client/client_test_util.h"
#include "clientmap.h"
#include <algorithm>
#include <cstdlib>
#include <set>

using namespace clienttest;

namespace
{

std::vector<v3s16> facePositions(u16 d)
{
	core::list<v3s16> list;
	getFacePositions(list, d);
	std::vector<v3s16> out;
	for (core::list<v3s16>::Iterator i = list.begin(); i != list.end(); i++)
		out.push_back(*i);
	return out;
}

} // namespace

TEST(GetFacePositions, CoversTheCubeSurfaceOnce)
{
	EXPECT_EQ(facePositions(0), std::vector<v3s16>{v3s16(0, 0, 0)});
	std::vector<v3s16> one = facePositions(1);
	ASSERT_EQ(one.size(), 26u);
	EXPECT_EQ(one[0], v3s16(-1, -1, 1));
	EXPECT_EQ(one[1], v3s16(-1, -1, -1));
	EXPECT_EQ(one[2], v3s16(-1, 0, 1));

	for (u16 d = 1; d <= 4; d++) {
		std::vector<v3s16> got = facePositions(d);
		size_t expected = (2 * d + 1) * (2 * d + 1) * (2 * d + 1) -
				(2 * d - 1) * (2 * d - 1) * (2 * d - 1);
		EXPECT_EQ(got.size(), expected) << "d=" << d;
		std::set<std::tuple<s16, s16, s16> > unique;
		for (auto &p : got) {
			s16 m = std::max({std::abs(p.X), std::abs(p.Y), std::abs(p.Z)});
			EXPECT_EQ(m, d) << "off the surface";
			unique.insert(std::make_tuple(p.X, p.Y, p.Z));
		}
		EXPECT_EQ(unique.size(), got.size()) << "d=" << d;
	}
	EXPECT_EQ(facePositions(2).size(), 98u);
}

class ClientMapTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		device = createDevice(video::EDT_NULL);
		ASSERT_NE(device, nullptr);
		smgr = device->getSceneManager();
		map = new ClientMap(NULL, materials, smgr->getRootSceneNode(), smgr, 666);
	}
	void TearDown() override
	{
		delete map;
		device->drop();
	}

	// A loaded block with one stone node in its middle: 6 faces once meshed.
	MapBlock *addBlock(v3s16 p, bool stone = true)
	{
		MapBlock *block = map->getSector(v2s16(p.X, p.Z), true)->createBlankBlock(p.Y);
		if (stone) {
			MapNode n(MATERIAL_STONE);
			block->setNode(v3s16(8, 8, 8), n);
		}
		return block;
	}
	void meshAll(const std::vector<MapBlock *> &blocks)
	{
		for (MapBlock *b : blocks) {
			b->updateFastFaces();
			b->resetChangedFlag();
		}
	}
	// Draws one frame through the scene manager; the faces drawn (two
	// triangles each).
	u32 drawFrame()
	{
		video::IVideoDriver *driver = device->getVideoDriver();
		driver->beginScene(true, true, video::SColor(255, 0, 0, 0));
		smgr->drawAll();
		driver->endScene();
		return driver->getPrimitiveCountDrawn(0) / 2;
	}

	LogCapture log; // outlives the map
	RangeSettings range{16, 16};
	IrrlichtDevice *device = nullptr;
	scene::ISceneManager *smgr = nullptr;
	video::SMaterial materials[MATERIAL_ID_COUNT];
	ClientMap *map = nullptr;
};

TEST_F(ClientMapTest, SceneNodeAndSectors)
{
	EXPECT_EQ(map->getID(), 666);
	EXPECT_EQ(map->getParent(), smgr->getRootSceneNode());
	EXPECT_FLOAT_EQ(map->getBoundingBox().MinEdge.X, -10000000.0f);
	EXPECT_FLOAT_EQ(map->getBoundingBox().MaxEdge.Y, 10000000.0f);

	EXPECT_THROW(map->getSector(v2s16(3, 4), false), InvalidPositionException);
	MapSector *s = map->getSector(v2s16(3, 4), true);
	EXPECT_EQ(s->getPos(), v2s16(3, 4));
	EXPECT_EQ(map->getSector(v2s16(3, 4), false), s);
	EXPECT_EQ(map->getSectorNoGenerate(v2s16(3, 4)), s);
	EXPECT_THROW(s->getHeightmap(), TargetInexistentException);
	// Its generator asks a client; without one it is not ready.
	EXPECT_THROW(map->getBlock(v3s16(3, 0, 4), true), ClientNotReadyException);
	EXPECT_THROW(map->getSector(v2s16(5000, 0), true), InvalidPositionException);
}

TEST_F(ClientMapTest, DisplayedBlockArea)
{
	struct Case
	{
		v3f camera;
		s16 range;
		v3s16 low, high;
	} cases[] = {
		{v3f(0, 0, 0), 16, v3s16(-1, -1, -1), v3s16(1, 1, 1)},
		{v3f(0, 0, 0), 15, v3s16(-1, -1, -1), v3s16(0, 0, 0)},
		// Node (16, -1, 0): halves round away from zero.
		{v3f(155, -5, 0), 0, v3s16(1, -1, 0), v3s16(1, -1, 0)},
		// At the world's corner the range is cut at the last node.
		{v3f(-327670, 327670, 0), 100, v3s16(-2048, 2041, -7), v3s16(-2042, 2047, 6)},
	};
	for (auto &c : cases) {
		RangeSettings::set(c.range, 0, false);
		map->updateCamera(c.camera, v3f(0, 0, 1));
		core::aabbox3d<s16> box = map->getDisplayedBlockArea();
		EXPECT_EQ(box.MinEdge, c.low) << c.camera.X << " r=" << c.range;
		EXPECT_EQ(box.MaxEdge, c.high) << c.camera.X << " r=" << c.range;
	}
}

TEST(PassOrder, NearestRingFirstAndAheadFirstWithinARing)
{
	struct Case
	{
		s16 radius;
		v3f dir;
		v3s16 first_of_ring1, last_of_ring1;
	} cases[] = {
		{1, v3f(0, 0, 1), v3s16(0, 0, 1), v3s16(0, 0, -1)},
		{2, v3f(1, 0, 0), v3s16(1, 0, 0), v3s16(-1, 0, 0)},
		{4, v3f(0, -3, 0), v3s16(0, -1, 0), v3s16(0, 1, 0)},
		// Any length; diagonal: the corner ahead first.
		{3, v3f(5, 5, 5), v3s16(1, 1, 1), v3s16(-1, -1, -1)},
	};
	for (auto &c : cases) {
		std::vector<v3s16> order;
		ClientMap::passOrder(order, c.radius, c.dir);
		size_t side = 2 * c.radius + 1;
		ASSERT_EQ(order.size(), side * side * side) << c.radius;
		EXPECT_EQ(std::set<v3s16>(order.begin(), order.end()).size(), order.size());
		EXPECT_EQ(order[0], v3s16(0, 0, 0));
		EXPECT_EQ(order[1], c.first_of_ring1) << c.radius;
		EXPECT_EQ(order[26], c.last_of_ring1) << c.radius;
		v3f dir = c.dir;
		dir.normalize();
		for (size_t i = 1; i < order.size(); i++) {
			v3s16 a = order[i - 1], b = order[i];
			s16 ra = std::max({std::abs(a.X), std::abs(a.Y), std::abs(a.Z)});
			s16 rb = std::max({std::abs(b.X), std::abs(b.Y), std::abs(b.Z)});
			ASSERT_LE(ra, rb) << "ring order broken at " << i;
			if (ra == rb && ra > 0) {
				f32 ahead_a = v3f(a.X, a.Y, a.Z).normalize().dotProduct(dir);
				f32 ahead_b = v3f(b.X, b.Y, b.Z).normalize().dotProduct(dir);
				ASSERT_GE(ahead_a + 1e-5f, ahead_b) << "view order broken at " << i;
			}
		}
	}
	std::vector<v3s16> none;
	ClientMap::passOrder(none, -1, v3f(0, 0, 1));
	EXPECT_TRUE(none.empty());
}

TEST_F(ClientMapTest, UpdateTakesChangedBlocksInBatchesInPassOrder)
{
	RangeSettings::set(16, 0, false); // the 27 blocks around the camera's
	std::vector<v3s16> order;
	ClientMap::passOrder(order, 1, v3f(0, 0, 1));
	const u32 batch = ClientMap::CHANGED_BLOCKS_PER_BATCH;
	std::vector<MapBlock *> blocks;
	// Added farthest first: the pass goes by position, not by age.
	for (int i = batch + 3; i >= 0; i--)
		blocks.insert(blocks.begin(), addBlock(order[i]));

	EXPECT_TRUE(map->updateChangedVisibleArea());
	for (u32 i = 0; i < blocks.size(); i++)
		EXPECT_EQ(blocks[i]->getChangedFlag(), i >= batch) << i;
	EXPECT_TRUE(log.contains("Updating changed MapBlocks at (0,0,0) (0,0,16) "));
	EXPECT_TRUE(log.contains("Map::updateChangedVisibleArea(): there are changed blocks\n"
				 "Updating lighting\n"));
	EXPECT_TRUE(log.contains("Updating face cache of changed blocks\n"));
	// Relit and meshed: the stone node in each taken block shows 6 faces.
	EXPECT_EQ(blocks[0]->fastfaces->size(), 6u);

	EXPECT_TRUE(map->updateChangedVisibleArea());
	for (MapBlock *b : blocks)
		EXPECT_FALSE(b->getChangedFlag());
	EXPECT_EQ(blocks.back()->fastfaces->size(), 6u);
	EXPECT_FALSE(map->updateChangedVisibleArea());
}

TEST_F(ClientMapTest, AreaReadyOnlyOnceEveryBlockIsStoredLitAndMeshed)
{
	RangeSettings::set(16, 16, false);
	core::aabbox3d<s16> area(v3s16(0, 0, 0), v3s16(1, 0, 0));
	EXPECT_EQ(map->storedBlockCount(), 0u);
	EXPECT_FALSE(map->areaReady(area)); // nothing stored
	addBlock(v3s16(0, 0, 0));
	EXPECT_FALSE(map->areaReady(area)); // one missing
	addBlock(v3s16(1, 0, 0));
	EXPECT_EQ(map->storedBlockCount(), 2u);
	EXPECT_FALSE(map->areaReady(area)); // stored, not lit and meshed
	// Without a client nothing is asked for; the changed blocks are taken.
	EXPECT_TRUE(map->updateChangedVisibleArea());
	EXPECT_TRUE(map->areaReady(area));
	// An edit makes its block wait for the next pass again.
	MapNode stone(MATERIAL_STONE);
	map->setNode(v3s16(20, 3, 3), stone);
	EXPECT_FALSE(map->areaReady(area));
	EXPECT_TRUE(map->updateChangedVisibleArea());
	EXPECT_TRUE(map->areaReady(area));
	EXPECT_FALSE(map->updateChangedVisibleArea());
	// Positions beyond the world's edge count as there.
	addBlock(v3s16(2047, 0, 0), false);
	map->getBlockNoCreate(v3s16(2047, 0, 0))->resetChangedFlag();
	EXPECT_TRUE(map->areaReady(core::aabbox3d<s16>(v3s16(2047, 0, 0), v3s16(2048, 0, 0))));
}

TEST_F(ClientMapTest, UpdateLeavesChangedBlocksBeyondTheRange)
{
	RangeSettings::set(16, 0, false);
	addBlock(v3s16(0, 0, 0), false); // the camera's block: nothing to request
	MapBlock *near = addBlock(v3s16(1, 0, 0));
	MapBlock *far = addBlock(v3s16(2, 0, 0));
	map->updateCamera(v3f(0, 0, 0), v3f(1, 0, 0));
	EXPECT_TRUE(map->updateChangedVisibleArea());
	EXPECT_FALSE(near->getChangedFlag());
	EXPECT_TRUE(far->getChangedFlag());
	// The camera comes near: now it is taken.
	map->updateCamera(v3f(160, 0, 0), v3f(1, 0, 0));
	EXPECT_TRUE(map->updateChangedVisibleArea());
	EXPECT_FALSE(far->getChangedFlag());
}

TEST_F(ClientMapTest, RelightingReachesUnchangedNeighbours)
{
	RangeSettings::set(16, 0, false);
	// Only the camera's block changed; the light spreading from it reaches
	// the unchanged block below, which is re-meshed as well.
	MapBlock *below = addBlock(v3s16(0, -1, 0));
	below->resetChangedFlag();
	MapBlock *top = addBlock(v3s16(0, 0, 0), false);
	EXPECT_TRUE(map->updateChangedVisibleArea());
	EXPECT_FALSE(top->getChangedFlag());
	EXPECT_GT(below->getNode(8, 9, 8).light, LIGHT_NONE);
	EXPECT_EQ(below->fastfaces->size(), 6u);
	// Relit and re-meshed blocks are up to date: the next pass rests.
	EXPECT_FALSE(below->getChangedFlag());
	EXPECT_FALSE(map->updateChangedVisibleArea());
}

TEST_F(ClientMapTest, BlocksMissingInTheViewingRange)
{
	// Camera in block (0, 0, 0); range 16 shows blocks -1 ... 1 on each axis.
	RangeSettings::set(16, 0, false);
	map->updateCamera(v3f(80, 80, 80), v3f(0, 0, 1));
	EXPECT_TRUE(map->blocksMissingInViewingRange());
	for (s16 z = -1; z <= 1; z++)
		for (s16 y = -1; y <= 1; y++)
			for (s16 x = -1; x <= 1; x++)
				if (v3s16(x, y, z) != v3s16(1, -1, 1))
					addBlock(v3s16(x, y, z), false);
	EXPECT_TRUE(map->blocksMissingInViewingRange()) << "one corner still missing";
	addBlock(v3s16(1, -1, 1), false);
	EXPECT_FALSE(map->blocksMissingInViewingRange());
	// Blocks beyond the range do not count.
	RangeSettings::set(15, 0, false); // blocks -1 ... 0
	EXPECT_FALSE(map->blocksMissingInViewingRange());
	RangeSettings::set(32, 0, false);
	EXPECT_TRUE(map->blocksMissingInViewingRange());

	// At the world's top corner: what lies beyond the limits is never
	// missing.
	RangeSettings::set(16, 0, false);
	map->updateCamera(v3f(327670, 327670, 327670), v3f(0, 0, 1));
	for (s16 z = 2046; z <= 2047; z++)
		for (s16 y = 2046; y <= 2047; y++)
			for (s16 x = 2046; x <= 2047; x++)
				addBlock(v3s16(x, y, z), false);
	EXPECT_FALSE(map->blocksMissingInViewingRange());
}

TEST_F(ClientMapTest, RendersOnlyBlocksInTheViewingRangeUnlessAllIsSet)
{
	MapBlock *here = addBlock(v3s16(0, 0, 0));
	MapBlock *far = addBlock(v3s16(4, 0, 0));
	MapBlock *farther = addBlock(v3s16(10, 0, 0));
	meshAll({here, far, farther});
	// Camera in the middle of block 0 looking along +X.
	map->updateCamera(v3f(80, 80, 80), v3f(1, 0, 0));

	struct Case
	{
		s16 range;
		bool all;
		u32 faces;
	} cases[] = {
		{16, false, 6},   // blocks 0..1 on X
		{64, false, 12},  // node 72 reaches block 4
		{200, false, 18}, // node 208 reaches block 13
		{16, true, 18},   // every loaded block
	};
	for (auto &c : cases) {
		RangeSettings::set(c.range, 0, c.all);
		EXPECT_EQ(drawFrame(), c.faces) << "range " << c.range << " all " << c.all;
	}
	RangeSettings::set(16, 0, false);
	map->setVisible(false);
	EXPECT_EQ(drawFrame(), 0u);
}

TEST_F(ClientMapTest, RendererSkipsBlocksOutsideTheViewCone)
{
	MapBlock *block = addBlock(v3s16(0, 0, -2)); // centre (80, 80, -240)
	meshAll({block});
	RangeSettings::set(64, 0, false);
	struct Case
	{
		v3f camera, dir;
		u32 faces;
	} cases[] = {
		{v3f(80, 80, -40), v3f(0, 0, 1), 6}, // 200 behind: near, always drawn
		{v3f(80, 80, 60), v3f(0, 0, 1), 0},  // 300 straight behind
		{v3f(80, 80, 60), v3f(0, 0, -1), 6}, // 300 ahead
		// 300 away, 45 degrees off the view: cos 0.707 + 165.888/300 > 0.809
		{v3f(80 + 212.13f, 80, -240 + 212.13f), v3f(0, 0, -1), 6},
		// 300 away at a right angle: 0 + 0.553 < 0.809
		{v3f(380, 80, -240), v3f(0, 0, 1), 0},
	};
	for (auto &c : cases) {
		map->updateCamera(c.camera, c.dir);
		EXPECT_EQ(drawFrame(), c.faces) << c.camera.X << "," << c.camera.Z;
	}
}

TEST_F(ClientMapTest, ReportsTheFaceCountWhenItChangedByMoreThan333)
{
	MapBlock *block = addBlock(v3s16(0, 0, 0), false);
	auto setFaces = [&](u32 n) {
		core::list<FastFace *> *faces = new core::list<FastFace *>;
		for (u32 i = 0; i < n; i++) {
			FastFace *f = new FastFace;
			f->material = i % 2 ? MATERIAL_GRASS : MATERIAL_STONE;
			faces->push_back(f);
		}
		block->setFastFaces(faces);
	};
	auto reports = [&]() {
		std::vector<std::string> lines;
		std::istringstream in(log.text());
		std::string line;
		while (std::getline(in, line))
			if (line.rfind("Rendered ", 0) == 0)
				lines.push_back(line);
		return lines;
	};
	// Counts drawn and the lines written after each frame.
	struct Case
	{
		u32 faces;
		std::vector<std::string> lines;
	} cases[] = {
		{300, {}},
		{400, {"Rendered 400 faces"}},
		{600, {"Rendered 400 faces"}},
		{733, {"Rendered 400 faces"}},
		{734, {"Rendered 400 faces", "Rendered 734 faces"}},
		{0, {"Rendered 400 faces", "Rendered 734 faces", "Rendered 0 faces"}},
	};
	for (auto &c : cases) {
		setFaces(c.faces);
		EXPECT_EQ(drawFrame(), c.faces);
		EXPECT_EQ(reports(), c.lines) << c.faces;
	}
	// No block in range: nothing drawn, nothing reported, count kept.
	map->updateCamera(v3f(100000, 0, 0), v3f(0, 0, 1));
	setFaces(500);
	EXPECT_EQ(drawFrame(), 0u);
	EXPECT_EQ(reports().size(), 3u);
}
