// The client map's per-frame and per-pass costs: drawing the face lists of
// the blocks in view through a null-driver device, the update thread's walk
// around the camera when nothing has changed, and a pass over one batch of
// arrived blocks.

#include "client/client_test_util.h"
#include "clientmap.h"
#include <benchmark/benchmark.h>

using namespace clienttest;

namespace
{

// A null device and a client map without a client, filled with terrain-like
// blocks: a hilly stone surface crossing every block of a square area.
class Scene
{
public:
	Scene(s16 radius_blocks) : m_range(200, 0, false)
	{
		m_device = createDevice(video::EDT_NULL);
		scene::ISceneManager *smgr = m_device->getSceneManager();
		m_map = new ClientMap(NULL, m_materials, smgr->getRootSceneNode(), smgr, 666);
		MapNode stone(MATERIAL_STONE);
		for (s16 bx = -radius_blocks; bx <= radius_blocks; bx++)
			for (s16 bz = -radius_blocks; bz <= radius_blocks; bz++) {
				MapSector *sector = m_map->getSector(v2s16(bx, bz), true);
				for (s16 by = -1; by <= 0; by++) {
					MapBlock *b = sector->createBlankBlock(by);
					for (s16 x = 0; x < 16; x++)
						for (s16 z = 0; z < 16; z++) {
							s16 h = (x * 7 + z * 3 + bx * 5 + bz * 11) % 20 - 10;
							for (s16 y = 0; y < 16; y++)
								if (by * 16 + y <= h)
									b->setNode(v3s16(x, y, z), stone);
						}
				}
			}
		core::list<MapBlock *> all;
		for (s16 bx = -radius_blocks; bx <= radius_blocks; bx++)
			for (s16 bz = -radius_blocks; bz <= radius_blocks; bz++)
				for (s16 by = -1; by <= 0; by++)
					all.push_back(m_map->getBlockNoCreate(v3s16(bx, by, bz)));
		core::map<v3s16, MapBlock *> modified;
		m_map->updateLighting(all, modified);
		for (core::list<MapBlock *>::Iterator i = all.begin(); i != all.end(); i++) {
			(*i)->updateFastFaces();
			(*i)->resetChangedFlag();
		}
		m_map->updateCamera(v3f(0, 50, 0), v3f(0, 0, 1));
	}
	~Scene()
	{
		delete m_map;
		m_device->drop();
	}
	// What one frame drew.
	ClientMap::FrameStats frame()
	{
		video::IVideoDriver *driver = m_device->getVideoDriver();
		driver->beginScene(true, true, video::SColor(255, 0, 0, 0));
		m_device->getSceneManager()->drawAll();
		driver->endScene();
		return m_map->lastFrameStats();
	}
	ClientMap &map() { return *m_map; }

private:
	LogCapture m_log;
	RangeSettings m_range;
	IrrlichtDevice *m_device;
	video::SMaterial m_materials[MATERIAL_ID_COUNT];
	ClientMap *m_map;
};

void BM_RenderMapFrame(benchmark::State &state)
{
	Scene scene(8);
	RangeSettings::set(state.range(0), 0, false);
	ClientMap::FrameStats drawn;
	for (auto _ : state)
		drawn = scene.frame();
	state.SetItemsProcessed(state.iterations() * drawn.faces);
	state.counters["faces_per_frame"] = drawn.faces;
	state.counters["draw_calls_per_frame"] = drawn.draw_calls;
}
BENCHMARK(BM_RenderMapFrame)->Arg(64)->Arg(128);

void BM_UpdateChangedVisibleAreaIdle(benchmark::State &state)
{
	Scene scene(8);
	RangeSettings::set(state.range(0), 0, false);
	s64 d_max = state.range(0) / 16;
	s64 positions = (2 * d_max + 1) * (2 * d_max + 1) * (2 * d_max + 1);
	for (auto _ : state)
		benchmark::DoNotOptimize(scene.map().updateChangedVisibleArea());
	// Every position of the cube around the camera's block is looked at.
	state.SetItemsProcessed(state.iterations() * positions);
}
BENCHMARK(BM_UpdateChangedVisibleAreaIdle)->Arg(64)->Arg(128);

// A pass that takes one batch of freshly arrived terrain blocks: relit
// together under the lock, then each re-meshed with the neighbours the light
// touched. The time per block is what one arrival costs the update thread;
// the batch time is the longest the environment lock is held at once.
void BM_UpdatePassRelightsAndMeshesABatch(benchmark::State &state)
{
	Scene scene(8);
	RangeSettings::set(64, 0, false);
	std::vector<v3s16> order;
	ClientMap::passOrder(order, 4, v3f(0, 0, 1));
	std::vector<MapBlock *> batch;
	for (const v3s16 &o : order) {
		if (o.Y < -1 || o.Y > 0)
			continue;
		batch.push_back(scene.map().getBlockNoCreate(v3s16(o.X, o.Y, o.Z)));
		if (batch.size() == ClientMap::CHANGED_BLOCKS_PER_BATCH)
			break;
	}
	for (auto _ : state) {
		for (MapBlock *b : batch)
			b->setChangedFlag();
		benchmark::DoNotOptimize(scene.map().updateChangedVisibleArea());
	}
	state.SetItemsProcessed(state.iterations() * batch.size());
}
BENCHMARK(BM_UpdatePassRelightsAndMeshesABatch)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
