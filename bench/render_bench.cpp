// Drawing the world through the real OpenGL driver in a window on a virtual
// X server of our own (Mesa's software renderer where there is no graphics
// card), 800x600: a fixed seeded world around a fixed camera, one frame per
// iteration at viewing ranges 32, 64 and 104 nodes.
//
// Reported: time per frame (real time), frames_per_s, and per frame the
// faces, the driver draw calls and the blocks drawn. Skips with a message
// where no X server or no OpenGL window can be had.
//
// The game itself, as players run it, on a virtual display of its own:
// a hosted game standing still (its CPU use with and without the frame
// cap), and a host and a second client side by side. Each runs the real
// executable in an 800x600 window for a settling time, then for a measured
// time in which each window's frame rate is read from its caption twice a
// second and each process's CPU time from /proc. GM_BENCH_SETTLE_S and
// GM_BENCH_MEASURE_S (default 20 and 10 seconds) set the two times.

#include "app/program.h"
#include "client/client_test_util.h"
#include "client/seededworld.h"
#include "clientmap.h"
#include "tempdir.h"
#include "xserver.h"
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// ---- the game as players run it ----

double envSeconds(const char *name, double fallback)
{
	const char *v = getenv(name);
	return v != NULL && atof(v) > 0 ? atof(v) : fallback;
}

int freeUdpPort()
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	int port = -1;
	if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
		port = ntohs(a.sin_port);
	close(fd);
	return port;
}

// User and system CPU time of a process, seconds; -1 when it is gone.
double cpuSeconds(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
	std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	size_t end = stat.rfind(')');
	if (end == std::string::npos)
		return -1;
	// Fields after the command: state is field 3, utime 14, stime 15.
	std::istringstream in(stat.substr(end + 2));
	std::string field;
	double utime = 0, stime = 0;
	for (int i = 3; i <= 15 && in >> field; i++) {
		if (i == 14)
			utime = atof(field.c_str());
		if (i == 15)
			stime = atof(field.c_str());
	}
	return (utime + stime) / sysconf(_SC_CLK_TCK);
}

std::string run(const std::string &cmd)
{
	std::string out;
	if (FILE *p = popen(cmd.c_str(), "r")) {
		char buf[256];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
			out.append(buf, n);
		pclose(p);
	}
	return out;
}

// The game windows on the display: their ids, in the order X lists them.
std::vector<std::string> gameWindows(const std::string &display)
{
	std::istringstream in(run("DISPLAY=" + display +
			" xdotool search --name '^Gravelmoor \\[' 2>/dev/null"));
	std::vector<std::string> ids;
	std::string id;
	while (in >> id)
		ids.push_back(id);
	return ids;
}

// The frame rate in a window's caption, or -1.
int captionFps(const std::string &display, const std::string &window)
{
	std::string name = run("DISPLAY=" + display + " xdotool getwindowname " + window +
			" 2>/dev/null");
	size_t at = name.find("FPS:");
	return at == std::string::npos ? -1 : atoi(name.c_str() + at + 4);
}

// The viewing range a game last reported, nodes (16 before any change).
int lastRange(const std::string &output)
{
	static const std::regex line("g_viewing_range_nodes = ([0-9]+)");
	int range = 16;
	for (std::sregex_iterator i(output.begin(), output.end(), line), end; i != end; ++i)
		range = atoi((*i)[1].str().c_str());
	return range;
}

// One game process under measurement.
struct Player
{
	std::unique_ptr<Program> program;
	std::string window;
	double fps_sum = 0;
	int fps_samples = 0;
	double cpu_start = 0;
};

// A root with bin/gravelmoor and data/ (links), as the game is installed.
std::string gameRoot(const std::string &parent, const std::string &name)
{
	std::string dir = parent + "/" + name;
	mkdir(dir.c_str(), 0755);
	mkdir((dir + "/bin").c_str(), 0755);
	if (symlink(GM_BINARY, (dir + "/bin/gravelmoor").c_str()) != 0 ||
			symlink((std::string(GM_SOURCE_DIR) + "/data").c_str(), (dir + "/data").c_str()) != 0)
		return "";
	return dir;
}

// Starts the games (the first hosts, the others join it) one after the
// other, each once the window of the one before is up; lets them settle,
// then measures. Reports per game: fps_N, cpu_percent_N, range_N.
void measureGames(benchmark::State &state, const std::vector<std::vector<std::string>> &extra_args)
{
	XServer x;
	std::string why;
	if (!x.start(&why, "1664x768x24")) {
		state.SkipWithError(("skipped: " + why).c_str());
		return;
	}
	if (run("command -v xdotool").empty()) {
		state.SkipWithError("skipped: no xdotool to read the window captions");
		return;
	}
	std::string root = makeTempDir("gm_render_bench");
	int port = freeUdpPort();
	double settle_s = envSeconds("GM_BENCH_SETTLE_S", 20);
	double measure_s = envSeconds("GM_BENCH_MEASURE_S", 10);
	std::vector<Player> players(extra_args.size());
	for (auto _ : state) {
		for (size_t i = 0; i < players.size(); i++) {
			std::string dir = gameRoot(root, "game" + std::to_string(i));
			Launch l;
			l.args = {"--port", std::to_string(port), "--name", "P" + std::to_string(i),
					"--resolution", "2"};
			if (i > 0)
				l.args.insert(l.args.end(), {"--address", "127.0.0.1"});
			l.args.insert(l.args.end(), extra_args[i].begin(), extra_args[i].end());
			l.stdin_from = Launch::DEV_NULL;
			l.display = x.display();
			players[i].program.reset(new Program(dir, l));
			// Its window is the one that was not there before.
			auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
			while (players[i].window.empty() && std::chrono::steady_clock::now() < end) {
				for (auto &id : gameWindows(x.display())) {
					bool known = false;
					for (size_t j = 0; j < i; j++)
						known = known || players[j].window == id;
					if (!known)
						players[i].window = id;
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(200));
			}
			if (players[i].window.empty()) {
				state.SkipWithError(("game " + std::to_string(i) + " showed no window: " +
						players[i].program->output().substr(0, 400)).c_str());
				removeTree(root);
				return;
			}
		}
		std::this_thread::sleep_for(std::chrono::duration<double>(settle_s));
		for (auto &p : players)
			p.cpu_start = cpuSeconds(p.program->pid());
		auto start = std::chrono::steady_clock::now();
		while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(measure_s)) {
			for (auto &p : players) {
				int fps = captionFps(x.display(), p.window);
				if (fps >= 0) {
					p.fps_sum += fps;
					p.fps_samples++;
				}
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(500));
		}
		double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		for (size_t i = 0; i < players.size(); i++) {
			Player &p = players[i];
			std::string n = std::to_string(i);
			state.counters["cpu_percent_" + n] =
					100 * (cpuSeconds(p.program->pid()) - p.cpu_start) / elapsed;
			state.counters["fps_" + n] = p.fps_samples ? p.fps_sum / p.fps_samples : 0;
			state.counters["range_" + n] = lastRange(p.program->output());
		}
		state.SetIterationTime(elapsed);
		// The joining games first, then the host, which saves its world.
		for (size_t i = players.size(); i-- > 0;) {
			players[i].program->signal(SIGTERM);
			players[i].program->waitExit(30);
		}
	}
	removeTree(root);
}

// A hosted game nobody touches: with the default cap of 60 and without a
// cap.
void BM_HostedGameIdle(benchmark::State &state)
{
	measureGames(state, {{"--fps", std::to_string(state.range(0))}});
}
BENCHMARK(BM_HostedGameIdle)
		->Arg(60)
		->Arg(0)
		->Iterations(1)
		->UseManualTime()
		->Unit(benchmark::kSecond);

// A host (game 0) and a second client (game 1) on one machine.
void BM_HostAndClientSideBySide(benchmark::State &state)
{
	measureGames(state, {{}, {}});
}
BENCHMARK(BM_HostAndClientSideBySide)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
