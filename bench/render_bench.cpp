// Drawing the world through the real OpenGL driver in a window on a virtual
// X server of our own (Mesa's software renderer where there is no graphics
// card), 800x600: a fixed seeded world around a fixed camera, one frame per
// iteration at viewing ranges 32, 64 and 104 nodes.
//
// Reported: time per frame (real time), frames_per_s, and per frame the
// faces, the driver draw calls and the blocks drawn. Skips with a message
// where no X server or no OpenGL window can be had.

#include "client/client_test_util.h"
#include "client/seededworld.h"
#include "clientmap.h"
#include "xserver.h"
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>
#include <string>

using namespace clienttest;

namespace
{

const u32 WINDOW_W = 800, WINDOW_H = 600;
const unsigned WORLD_SEED = 7;
// Enough sectors for the largest range measured (104 nodes, 7 blocks).
const s16 WORLD_RADIUS_SECTORS = 8;

// The window, its scene and the world: made once, shared by every range.
class GLScene
{
public:
	static GLScene *get(std::string *why)
	{
		static std::unique_ptr<GLScene> scene;
		static std::string failure;
		if (!scene && failure.empty()) {
			std::unique_ptr<GLScene> s(new GLScene);
			if (s->open(&failure))
				scene = std::move(s);
		}
		*why = failure;
		return scene.get();
	}

	~GLScene()
	{
		delete m_map;
		if (m_device)
			m_device->drop();
	}

	void frame()
	{
		video::IVideoDriver *driver = m_device->getVideoDriver();
		m_device->run();
		driver->beginScene(true, true, SKY_COLOUR);
		m_device->getSceneManager()->drawAll();
		driver->endScene();
	}
	ClientMap &map() { return *m_map; }

private:
	bool open(std::string *why)
	{
		if (!m_x.start(why))
			return false;
		setenv("DISPLAY", m_x.display().c_str(), 1);
		m_device = createDevice(video::EDT_OPENGL, core::dimension2d<u32>(WINDOW_W, WINDOW_H),
				24, false, false, false);
		if (m_device == NULL) {
			*why = "no OpenGL window on the virtual display";
			return false;
		}
		video::IVideoDriver *driver = m_device->getVideoDriver();
		scene::ISceneManager *smgr = m_device->getSceneManager();
		seededworld::setUpMaterials(driver, m_materials, std::string(GM_SOURCE_DIR) + "/data");
		m_map = new ClientMap(NULL, m_materials, smgr->getRootSceneNode(), smgr, 666);
		seededworld::load(*m_map, WORLD_SEED, WORLD_RADIUS_SECTORS);
		v3f pos, dir;
		seededworld::placeCamera(*m_map, &pos, &dir);
		scene::ICameraSceneNode *camera = smgr->addCameraSceneNode(0, pos, pos + dir);
		camera->setFOV(1.256636f);
		camera->setFarValue(10000.0f);
		camera->setAspectRatio((f32)WINDOW_W / WINDOW_H);
		return true;
	}

	LogCapture m_log; // outlives the map
	RangeSettings m_range{16, 0};
	XServer m_x;
	IrrlichtDevice *m_device = nullptr;
	video::SMaterial m_materials[MATERIAL_ID_COUNT];
	ClientMap *m_map = nullptr;
};

void BM_RenderFrameOpenGL(benchmark::State &state)
{
	std::string why;
	GLScene *scene = GLScene::get(&why);
	if (scene == NULL) {
		state.SkipWithError(("skipped: " + why).c_str());
		return;
	}
	RangeSettings::set(state.range(0), 0, false);
	scene->frame(); // the first frame at a range uploads what it shows
	for (auto _ : state)
		scene->frame();
	ClientMap::FrameStats s = scene->map().lastFrameStats();
	state.counters["faces"] = s.faces;
	state.counters["draw_calls"] = s.draw_calls;
	state.counters["blocks"] = s.blocks;
	state.counters["frames_per_s"] =
			benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
	state.SetItemsProcessed(state.iterations());
}
// Range 0 draws the camera's block only: what a frame costs besides the
// world.
BENCHMARK(BM_RenderFrameOpenGL)
		->Arg(0)
		->Arg(32)
		->Arg(64)
		->Arg(104)
		->Unit(benchmark::kMillisecond)
		->UseRealTime();

} // namespace

BENCHMARK_MAIN();
