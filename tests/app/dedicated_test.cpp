// The dedicated server as an operator runs it: the real executable, its
// questions answered through a pipe, in a directory of its own so that
// "../map" lands inside it.

#include "app/program.h"
#include "server/pgtestserver.h"
#include "filesys.h"
#include "server/testclient.h"
#include "tempdir.h"
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <vector>
#include "worldmeta.h"
#include "worldstore.h"
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <pty.h>
#include <unistd.h>

namespace
{

std::string readFile(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The dedicated server: "y" and the port on its input.
class DedicatedProcess : public Program
{
public:
	DedicatedProcess(const std::string &root, u16 port, const std::string &outname)
		: Program(root, "y\n" + std::to_string(port) + "\n", "", outname)
	{
	}
	bool waitOutput(const std::string &s, double max_s = 20.0)
	{
		return waitFor(s, max_s) != std::string::npos;
	}
};

class DedicatedServer : public ::testing::Test
{
protected:
	void SetUp() override
	{
		sockets_init();
		m_root = makeTempDir("gm_dedicated_test");
		ASSERT_EQ(mkdir((m_root + "/bin").c_str(), 0755), 0);
		ASSERT_EQ(symlink(GM_BINARY, (m_root + "/bin/gravelmoor").c_str()), 0);
	}
	// A dedicated server that has started on a free port; another port is
	// tried if the one picked was taken in the meantime.
	// A failed start leaves a world with no sector (0,0) behind, which a new
	// world must not inherit.
	std::unique_ptr<DedicatedProcess> startServer(const std::string &outname, u16 &port,
			bool new_world)
	{
		for (int attempt = 0; attempt < 5; attempt++) {
			if (new_world)
				removeTree(m_root + "/map");
			port = pickFreeUdpPort();
			std::unique_ptr<DedicatedProcess> proc(new DedicatedProcess(m_root, port, outname));
			if (proc->waitOutput("Server started on port " + std::to_string(port)))
				return proc;
			if (proc->output().find("ERROR: Cannot run the server") == std::string::npos)
				return proc; // some other failure: the caller's checks show it
		}
		return NULL;
	}
	void TearDown() override
	{
		removeTree(m_root);
	}
	std::string m_root;
};

// Node (1, 2, 3) of block (0, 0, 0) in a version-1 block file.
const unsigned int EDIT_OFFSET = 1 + 1 + 2 * (3 * 256 + 2 * 16 + 1);

TEST_F(DedicatedServer, EditSurvivesSignalAndRestart)
{
	u16 port;
	v3s16 blockpos(0, 0, 0);
	v3s16 nodepos(1, 2, 3);
	u8 node[2] = {7, 3};
	{
		std::unique_ptr<DedicatedProcess> started = startServer("out1.txt", port, true);
		ASSERT_TRUE(started != NULL);
		DedicatedProcess &proc = *started;
		ASSERT_TRUE(proc.waitOutput("Server started on port " + std::to_string(port)))
				<< proc.output();
		EXPECT_NE(proc.output().find("Running dedicated server"), std::string::npos);
		ASSERT_TRUE(proc.waitOutput("Player info:\n")) << proc.output();

		TestClient c;
		ASSERT_TRUE(c.connect(port));
		ASSERT_EQ(c.handshake(1, "Ada\x07"), 1);
		Msg m;
		c.send(TestClient::position(TOSERVER_GETBLOCK, blockpos), GAME_CHANNEL_BLOCKS);
		ASSERT_TRUE(c.waitFor(TOCLIENT_BLOCKDATA, m, 10.0));
		c.send(TestClient::addNode(nodepos, node, 2));
		ASSERT_TRUE(c.waitFor(TOCLIENT_ADDNODE, m));
		// The player list shows the new player, its name escaped.
		ASSERT_TRUE(proc.waitOutput(std::to_string(c.peerId()) + ": \"Ada\\x07\" ("))
				<< proc.output();

		proc.signal(SIGTERM);
		ASSERT_EQ(proc.waitExit(), 0) << proc.output();
		std::string out = proc.output();
		EXPECT_NE(out.find("ServerMap: Saving changed parts of map..."), std::string::npos) << out;
		EXPECT_NE(out.find("Server: saved map to ../map"), std::string::npos) << out;
		EXPECT_EQ(out.find("\x07"), std::string::npos) << "raw control byte on the console";
	}
	std::string block = readFile(m_root + "/map/sectors/00000000/0000");
	ASSERT_EQ(block.size(), 8194u);
	EXPECT_EQ((u8)block[EDIT_OFFSET], 7);
	EXPECT_EQ((u8)block[EDIT_OFFSET + 1], 3);

	{
		std::unique_ptr<DedicatedProcess> started = startServer("out2.txt", port, false);
		ASSERT_TRUE(started != NULL);
		DedicatedProcess &proc = *started;
		ASSERT_TRUE(proc.waitOutput("Server started on port")) << proc.output();
		EXPECT_NE(proc.output().find("Server: Successfully loaded master heightmap and sector (0,0)"
									 " from ../map, assuming valid save directory."),
				std::string::npos)
				<< proc.output();
		TestClient c;
		ASSERT_TRUE(c.connect(port));
		ASSERT_EQ(c.handshake(0, "Bob"), 0);
		Msg m;
		c.send(TestClient::position(TOSERVER_GETBLOCK, blockpos), GAME_CHANNEL_BLOCKS);
		ASSERT_TRUE(c.waitFor(TOCLIENT_BLOCKDATA, m, 10.0));
		ASSERT_EQ(m.size(), 8u + 4097);
		EXPECT_EQ(m[9 + (3 * 256 + 2 * 16 + 1)], 7);

		// A second signal while the first is being handled changes nothing.
		proc.signal(SIGINT);
		proc.signal(SIGINT);
		ASSERT_EQ(proc.waitExit(), 0) << proc.output();
	}
	block = readFile(m_root + "/map/sectors/00000000/0000");
	ASSERT_EQ(block.size(), 8194u);
	EXPECT_EQ((u8)block[EDIT_OFFSET], 7);
}

size_t countOf(const std::string &haystack, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = haystack.find(needle); at != std::string::npos;
			at = haystack.find(needle, at + 1))
		n++;
	return n;
}

// Connects, fetches block (0,0,0) and places node (1,2,3) with material m.
// peer_id, if given, gets the id the server gave the client.
void editThroughAClient(u16 port, u8 material, u16 *peer_id = nullptr)
{
	TestClient c;
	ASSERT_TRUE(c.connect(port));
	ASSERT_EQ(c.handshake(1, "Ada"), 1);
	if (peer_id)
		*peer_id = c.peerId();
	Msg m;
	c.send(TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(c.waitFor(TOCLIENT_BLOCKDATA, m, 10.0));
	u8 node[2] = {material, 0};
	c.send(TestClient::addNode(v3s16(1, 2, 3), node, 2));
	ASSERT_TRUE(c.waitFor(TOCLIENT_ADDNODE, m));
}

// A server stopped before anyone joined leaves a world that loads: the
// next run keeps its edits. Every stop signal saves, once.
TEST_F(DedicatedServer, StopBeforeAnyJoinLeavesAWorldThatKeepsEdits)
{
	struct Case
	{
		const char *name;
		int sig;
		bool empty_map_dir; // a directory with no entries counts as no world
	} cases[] = {
		{"SIGTERM, no map directory", SIGTERM, false},
		{"SIGHUP, no map directory", SIGHUP, false},
		{"SIGHUP, empty map directory", SIGHUP, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		removeTree(m_root + "/map");
		if (c.empty_map_dir) {
			ASSERT_EQ(mkdir((m_root + "/map").c_str(), 0755), 0);
		}
		u16 port;
		{
			std::unique_ptr<DedicatedProcess> proc = startServer("first.txt", port, false);
			ASSERT_TRUE(proc != NULL);
			proc->signal(c.sig);
			ASSERT_EQ(proc->waitExit(), 0) << proc->output();
			std::string out = proc->output();
			EXPECT_EQ(countOf(out, "Server stopped"), 1u) << out;
			EXPECT_EQ(countOf(out, "ServerMap: Saving changed parts of map..."), 1u) << out;
			EXPECT_EQ(countOf(out, "Server: saved map to ../map"), 1u) << out;
		}
		for (u8 material : {(u8)7, (u8)0}) {
			std::unique_ptr<DedicatedProcess> proc = startServer("next.txt", port, false);
			ASSERT_TRUE(proc != NULL);
			EXPECT_NE(proc->output().find("Server: Successfully loaded master heightmap"),
					std::string::npos) << proc->output();
			editThroughAClient(port, material);
			proc->signal(c.sig);
			ASSERT_EQ(proc->waitExit(), 0) << proc->output();
			std::string block = readFile(m_root + "/map/sectors/00000000/0000");
			ASSERT_EQ(block.size(), 8194u);
			EXPECT_EQ((u8)block[EDIT_OFFSET], material);
		}
	}
}

// The console's reader goes away (its pipe closed): writes fail, and the
// server goes on, answers, and saves on SIGHUP with status 0.
TEST_F(DedicatedServer, ClosedConsoleNeitherEndsNorStallsTheServer)
{
	removeTree(m_root + "/map");
	std::string fifo = m_root + "/console.fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_GE(reader, 0);
	u16 port = pickFreeUdpPort();
	DedicatedProcess proc(m_root, port, "console.fifo");
	std::string seen;
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (seen.find("Server started on port") == std::string::npos &&
			std::chrono::steady_clock::now() < end && !proc.exited()) {
		char buf[4096];
		ssize_t r = read(reader, buf, sizeof(buf));
		if (r > 0)
			seen.append(buf, r);
		else
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	ASSERT_NE(seen.find("Server started on port " + std::to_string(port)), std::string::npos)
			<< seen;
	close(reader);
	// Joining prints the player list to the closed console.
	editThroughAClient(port, 5);
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	editThroughAClient(port, 6);
	proc.signal(SIGHUP);
	ASSERT_EQ(proc.waitExit(), 0);
	std::string block = readFile(m_root + "/map/sectors/00000000/0000");
	ASSERT_EQ(block.size(), 8194u);
	EXPECT_EQ((u8)block[EDIT_OFFSET], 6);
}

// A world that cannot be read: the run goes on in memory, says at start and
// at the end that its changes are not kept, ends with status 1 and leaves
// the directory as it was.
TEST_F(DedicatedServer, RunWhoseChangesAreNotKeptEndsWithAnError)
{
	removeTree(m_root + "/map");
	ASSERT_EQ(mkdir((m_root + "/map").c_str(), 0755), 0);
	{
		std::ofstream f(m_root + "/map/master_heightmap", std::ios::binary);
		f << "not a heightmap";
	}
	u16 port = pickFreeUdpPort();
	DedicatedProcess proc(m_root, port, "out.txt");
	ASSERT_TRUE(proc.waitOutput("Server started on port")) << proc.output();
	EXPECT_NE(proc.output().find("WARNING: This run's changes will not be kept: the map in "
								 "../map could not be loaded ("),
			std::string::npos) << proc.output();
	editThroughAClient(port, 7);
	proc.signal(SIGTERM);
	EXPECT_EQ(proc.waitExit(), 1) << proc.output();
	EXPECT_NE(proc.output().find("ERROR: This run's changes were not kept: the map in ../map "
								 "could not be loaded ("),
			std::string::npos) << proc.output();
	EXPECT_EQ(readFile(m_root + "/map/master_heightmap"), "not a heightmap");
	EXPECT_FALSE(std::ifstream(m_root + "/map/sectors/00000000/0000").good());
}

// Every regular file under the save directory has a size its format allows;
// "" when all do, else the first that does not.
std::string badFileSize(const std::string &mapdir)
{
	namespace stdfs = std::filesystem;
	for (auto &e : stdfs::recursive_directory_iterator(mapdir)) {
		if (!e.is_regular_file())
			continue;
		std::string name = e.path().filename().string();
		size_t size = e.file_size();
		bool ok;
		if (name == "master_heightmap")
			ok = size >= 19 && (size - 19) % 1160 == 0;
		else if (name == "heightmap")
			ok = size == 1157;
		else if (name == "world_meta") {
			// A whole metadata record (written through a temporary).
			std::ifstream f(e.path(), std::ios::binary);
			WorldMetadata meta;
			ok = WorldMetadata::deserialize(std::string((std::istreambuf_iterator<char>(f)),
													std::istreambuf_iterator<char>()),
					meta);
		} else if (name[0] == '.')
			ok = false; // a temporary the last load should have removed
		else
			ok = size == 8194 || size == 4098;
		if (!ok)
			return e.path().string() + " (" + std::to_string(size) + " bytes)";
	}
	return "";
}

// The dedicated server on each store, started as an operator starts it:
// the directory format through the console questions, the databases with
// --store (and --map or --database).
class StoreServer : public DedicatedServer, public ::testing::WithParamInterface<std::string>
{
protected:
	// A started server as startServer gives one; a new world is a new
	// directory or database.
	std::unique_ptr<Program> startOnStore(const std::string &outname, u16 &port, bool new_world)
	{
		const std::string &store = GetParam();
		if (store == "dir")
			return startServer(outname, port, new_world);
		for (int attempt = 0; attempt < 5; attempt++) {
			std::vector<std::string> where = {"--map", m_root + "/map"};
			if (store == "postgresql") {
				PgTestServer &pg = PgTestServer::get();
				if (!pg.running()) {
					ADD_FAILURE() << "no PostgreSQL server: " << pg.error();
					return NULL;
				}
				if (new_world || m_database.empty())
					m_database = pg.newDatabase();
				where = {"--database", m_database};
			} else if (new_world) {
				removeTree(m_root + "/map");
			}
			port = pickFreeUdpPort();
			std::vector<std::string> args = {"--dedicated", "--port", std::to_string(port),
					"--store", store};
			args.insert(args.end(), where.begin(), where.end());
			Launch l = Launch::commandLine(args);
			l.outname = outname;
			l.errname = outname + ".err";
			std::unique_ptr<Program> proc(new Program(m_root, l));
			if (proc->waitFor("Server started on port " + std::to_string(port), 20.0) !=
					std::string::npos)
				return proc;
			if (proc->output().find("ERROR: Cannot run the server") == std::string::npos)
				return proc; // some other failure: the caller's checks show it
		}
		return NULL;
	}
	bool allOrNothing() const { return GetParam() != "dir"; }
	std::string m_database;
};

// Seeded SIGKILL trials against the real server: in each run a client makes
// new blocks and edits nodes, then the server is killed at a random moment,
// either while it runs or while its final save (after SIGTERM) is being
// written. After every kill the world loads, every file is whole, and every
// edit that a completed save covered (its "Written:" line reached the
// console) is there, or a later value of that node. On the databases a save
// is all or nothing: a run's edits are all there after the kill, or none.
TEST_P(StoreServer, KilledAtRandomMomentsTheWorldLoadsWithEverySavedEdit)
{
	const unsigned SEED = 20261221;
	const int TRIALS = 20;
	const int NEW_BLOCKS = 64;
	const int EDITS = 6;
	std::mt19937 rng(SEED);
	// Node -> every value it was given, in order, and how many of them a
	// completed save covers.
	struct History
	{
		std::vector<u8> values;
		size_t saved = 0;
	};
	std::map<std::tuple<s16, s16, s16>, History> edits;
	auto start = std::chrono::steady_clock::now();
	int killed_in_save = 0, saves_completed = 0;
	// The last value of each node the run before edited, and how many of
	// them were found.
	std::map<std::tuple<s16, s16, s16>, u8> last_run;
	size_t last_run_found = 0;
	u16 port;
	for (int trial = 0; trial <= TRIALS; trial++) {
		SCOPED_TRACE(testing::Message() << "seed " << SEED << ", trial " << trial);
		ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(240));
		std::string outname = "trial" + std::to_string(trial) + ".txt";
		std::unique_ptr<Program> proc = startOnStore(outname, port, trial == 0);
		ASSERT_TRUE(proc != NULL);
		std::string out = proc->output();
		ASSERT_NE(out.find("Server started on port"), std::string::npos) << out;
		EXPECT_EQ(out.find("Failed to load"), std::string::npos) << out;
		if (trial > 0) {
			EXPECT_EQ(out.find("Initializing new map."), std::string::npos) << out;
			if (GetParam() == "dir") {
				EXPECT_EQ(badFileSize(m_root + "/map"), "");
			}
		}

		TestClient c;
		ASSERT_TRUE(c.connect(port));
		ASSERT_EQ(c.handshake(1, "Kim"), 1);
		// Every node edited so far holds its saved value or a later one.
		std::map<v3s16, Msg> blocks;
		for (auto &e : edits) {
			v3s16 n(std::get<0>(e.first), std::get<1>(e.first), std::get<2>(e.first));
			v3s16 b = Map::getNodeBlockPos(n);
			if (blocks.count(b) == 0) {
				c.send(TestClient::position(TOSERVER_GETBLOCK, b), GAME_CHANNEL_BLOCKS);
				Msg m;
				for (;;) {
					ASSERT_TRUE(c.waitFor(TOCLIENT_BLOCKDATA, m, 10.0));
					if (m.size() == 8u + 8193 && readV3S16(&m[2]) == b)
						break;
				}
				blocks[b] = m;
			}
			v3s16 local = n - b * MAPBLOCK_SIDE;
			u8 found = blocks[b][9 + 2 * (local.Z * 256 + local.Y * 16 + local.X)];
			History &h = e.second;
			bool ok = false;
			for (size_t i = h.saved == 0 ? 0 : h.saved - 1; i < h.values.size(); i++)
				ok = ok || h.values[i] == found;
			if (h.saved == 0)
				ok = true; // never covered by a save: anything may be there
			EXPECT_TRUE(ok) << "node (" << n.X << "," << n.Y << "," << n.Z << ") holds "
							<< (int)found << ", saved " << (int)h.values[h.saved - 1];
			if (last_run.count(e.first))
				last_run_found += found == last_run[e.first];
		}
		if (allOrNothing() && !last_run.empty()) {
			EXPECT_TRUE(last_run_found == 0 || last_run_found == last_run.size())
					<< last_run_found << " of the last run's " << last_run.size()
					<< " edited nodes hold its values";
		}
		last_run.clear();
		last_run_found = 0;
		if (trial == TRIALS)
			break;

		// The player stands at one place of each run (the server holds
		// reported positions to walking speed, so it does not jump): the
		// blocks the edits land in, new blocks within its reach (each to
		// be written by the next save), then the edits around it.
		const v3s16 stand(0, 0, 8 * MAPBLOCK_SIDE);
		const v3f feet = Map::intToFloat(stand) + v3f(0, NODE_SIZE / 2, 0);
		c.send(TestClient::playerPos(feet, v3f(0, 0, 0)));
		for (s16 x = -1; x <= 1; x++)
			for (s16 y = -1; y <= 0; y++)
				for (s16 z = 7; z <= 9; z++)
					c.send(TestClient::position(TOSERVER_GETBLOCK, v3s16(x, y, z)),
							GAME_CHANNEL_BLOCKS);
		for (int j = 0; j < NEW_BLOCKS; j++)
			c.send(TestClient::position(TOSERVER_GETBLOCK,
						   v3s16(trial - 10, j % 4 + 1, j / 4 + 3)),
					GAME_CHANNEL_BLOCKS);
		Msg m;
		for (int j = 0; j < NEW_BLOCKS + 18; j++)
			ASSERT_TRUE(c.waitFor(TOCLIENT_BLOCKDATA, m, 10.0));
		std::vector<std::tuple<s16, s16, s16>> made;
		for (int j = 0; j < EDITS; j++) {
			// Within the player's reach and never into the player.
			v3s16 n;
			do
				n = stand + v3s16(rng() % 11 - 5, rng() % 11 - 5, rng() % 11 - 5);
			while (nodeMeetsPlayer(n, feet));
			// Never a material the terrain is made of, nor an earlier
			// run's value.
			u8 value = 4 + (trial * EDITS + j) % 240;
			u8 node[2] = {value, 0};
			// Still standing there: the server's own step lets a player
			// fall between reports, and a slow machine is slow to edit.
			c.send(TestClient::playerPos(feet, v3f(0, 0, 0)));
			c.send(TestClient::addNode(n, node, 2));
			ASSERT_TRUE(c.waitFor(TOCLIENT_ADDNODE, m));
			edits[std::make_tuple(n.X, n.Y, n.Z)].values.push_back(value);
			last_run[std::make_tuple(n.X, n.Y, n.Z)] = value;
			made.push_back(std::make_tuple(n.X, n.Y, n.Z));
		}

		// Killed while running (nothing new saved), or from 0.1 to 200 ms
		// after the start of its final save: while it is being written, or
		// after it (each store takes its own time).
		bool during_save = rng() % 4 != 0;
		int delay_us = during_save ? 100 << (rng() % 12) : rng() % 200000;
		if (during_save) {
			size_t from = proc->output().size();
			proc->signal(SIGTERM);
			auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
			while (proc->output().find("ServerMap: Saving changed parts", from) ==
							std::string::npos &&
					!proc->exited() && std::chrono::steady_clock::now() < give_up)
				std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
		std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
		proc->signal(SIGKILL);
		int status = proc->waitExit();
		// A final save may have ended the process before the kill.
		EXPECT_TRUE(status == -1 || (during_save && status == 0)) << status;
		std::string last = proc->output().substr(out.size());
		if (last.find("ServerMap: Written:") != std::string::npos) {
			saves_completed++;
			for (auto &k : made)
				edits[k].saved = edits[k].values.size();
		} else if (status == -1 && last.find("ServerMap: Saving changed parts") !=
				std::string::npos) {
			killed_in_save++;
		}
	}
	// How many kills came while a save was being written (timing decides,
	// but a save takes longer than the first of the delays).
	RecordProperty("killed_during_save", killed_in_save);
	std::cout << "kills during a save: " << killed_in_save << " of " << TRIALS
			  << ", saves completed: " << saves_completed << std::endl;
	EXPECT_GT(killed_in_save, 0);
	EXPECT_GT(saves_completed, 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreServer, ::testing::Values("dir", "sqlite", "postgresql"),
		[](const testing::TestParamInfo<std::string> &info) { return info.param; });

// The same run on every store: an edit survives a stop and a restart.
TEST_F(DedicatedServer, EveryStoreKeepsEditsAcrossARestart)
{
	struct Case
	{
		const char *store;
	} cases[] = {{"dir"}, {"sqlite"}, {"postgresql"}};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.store);
		std::vector<std::string> where = {"--store", k.store, "--map", m_root + "/w_" + k.store};
		if (std::string(k.store) == "postgresql") {
			PgTestServer &pg = PgTestServer::get();
			if (!pg.running()) {
				ADD_FAILURE() << "no PostgreSQL server: " << pg.error();
				continue;
			}
			where = {"--store", k.store, "--database", pg.newDatabase()};
		}
		for (u8 material : {(u8)9, (u8)0}) {
			u16 port = pickFreeUdpPort();
			std::vector<std::string> args = {"--dedicated", "--port", std::to_string(port)};
			args.insert(args.end(), where.begin(), where.end());
			Launch l = Launch::commandLine(args);
			l.outname = std::string("store_") + k.store + std::to_string(material) + ".txt";
			l.stdin_from = Launch::PIPE;
			Program proc(m_root, l);
			ASSERT_NE(proc.waitFor("Server started on port", 20.0), std::string::npos)
					<< proc.output() << proc.errors();
			// status ends with the world's size in its store.
			proc.input("status\n");
			size_t at = proc.waitFor("\nworld: ", 10.0);
			ASSERT_NE(at, std::string::npos) << proc.output();
			EXPECT_NE(proc.waitFor(" MB in ", 10.0, at), std::string::npos) << proc.output();
			if (material == 0) {
				// The second run reads what the first stored.
				TestClient c;
				ASSERT_TRUE(c.connect(port));
				ASSERT_EQ(c.handshake(1, "Ada"), 1);
				Msg m;
				c.send(TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, 0)),
						GAME_CHANNEL_BLOCKS);
				ASSERT_TRUE(c.waitFor(TOCLIENT_BLOCKDATA, m, 10.0));
				EXPECT_EQ(m[9 + 2 * (3 * 256 + 2 * 16 + 1)], 9);
			}
			editThroughAClient(port, material);
			proc.signal(SIGTERM);
			ASSERT_EQ(proc.waitExit(), 0) << proc.output();
			EXPECT_NE(proc.output().find("Server: saved map to"), std::string::npos);
		}
	}
}

TEST_F(DedicatedServer, FailedFinalSaveEndsWithAnErrorStatus)
{
	u16 port;
	std::unique_ptr<DedicatedProcess> started = startServer("out.txt", port, true);
	ASSERT_TRUE(started != NULL);
	DedicatedProcess &proc = *started;
	// The save directory is replaced by a file: nothing can be written there.
	ASSERT_EQ(system(("rm -rf '" + m_root + "/map' && touch '" + m_root + "/map'").c_str()), 0);
	proc.signal(SIGTERM);
	EXPECT_EQ(proc.waitExit(), 1) << proc.output();
	EXPECT_NE(proc.output().find("ERROR: Saving the map failed: "), std::string::npos)
			<< proc.output();
}

TEST_F(DedicatedServer, PortInUseEndsWithAnError)
{
	// Hold the port with a socket of our own.
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in a;
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_ANY);
	a.sin_port = 0;
	ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof(a)), 0);
	socklen_t len = sizeof(a);
	ASSERT_EQ(getsockname(fd, (sockaddr *)&a, &len), 0);
	u16 port = ntohs(a.sin_port);

	DedicatedProcess proc(m_root, port, "out.txt");
	EXPECT_EQ(proc.waitExit(), 1) << proc.output();
	EXPECT_NE(proc.output().find("ERROR: Cannot run the server on port " + std::to_string(port)),
			std::string::npos)
			<< proc.output();
	close(fd);
}

// A dedicated server started from the command line, in its own root.
class CommandLineServer : public DedicatedServer
{
protected:
	// Started on a free port with these arguments after --dedicated --port;
	// another port is tried if the one picked was taken in the meantime.
	std::unique_ptr<Program> start(Launch l, u16 &port)
	{
		std::vector<std::string> extra = l.args;
		for (int attempt = 0; attempt < 5; attempt++) {
			port = pickFreeUdpPort();
			l.args = {"--dedicated", "--port", std::to_string(port)};
			l.args.insert(l.args.end(), extra.begin(), extra.end());
			std::unique_ptr<Program> p(new Program(m_root, l));
			if (p->waitFor("Server started on port " + std::to_string(port), 20.0) !=
					std::string::npos)
				return p;
			if (p->output().find("ERROR: Cannot run the server") == std::string::npos)
				return p;
		}
		return NULL;
	}
};

// A server with accounts and an operator: alice logs in and bans bob, who
// is told why and sent away (his bot counts as not connected) and cannot
// come back; all through the real server, bot and console processes.
TEST_F(CommandLineServer, AnOperatorBansAPlayerWhoCannotComeBack)
{
	// Known servers go to a folder of the test's own.
	ScopedEnv xdg("XDG_DATA_HOME", m_root + "/xdg");
	for (const char *who : {"alice", "bob"}) {
		std::ofstream f(m_root + "/" + who + ".pw");
		f << (std::string(who) == "alice" ? "wonderland" : "builder") << "\n";
	}
	Launch l;
	l.args = {"--accounts", "--operators", "alice"};
	l.stdin_from = Launch::PIPE;
	u16 port;
	std::unique_ptr<Program> p = start(l, port);
	ASSERT_TRUE(p != NULL);
	p->input("account add alice wonderland\n");
	ASSERT_NE(p->waitFor("Added the account alice.\n", 30.0), std::string::npos) << p->output();
	auto bot = [&](const char *name, const char *seconds, const char *say, const char *out) {
		std::vector<std::string> args = {"--bot", "--address", "127.0.0.1", "--port",
				std::to_string(port), "--name", name, "--seconds", seconds, "--password-file",
				m_root + "/" + name + ".pw"};
		if (say) {
			args.push_back("--say");
			args.push_back(say);
		}
		Launch b = Launch::commandLine(args);
		b.outname = out;
		b.errname = std::string(out) + ".err";
		return std::unique_ptr<Program>(new Program(m_root, b));
	};
	// Bob's bot would stay a minute: it ends once it is sent away.
	std::unique_ptr<Program> bob = bot("bob", "60", NULL, "bob.txt");
	ASSERT_NE(p->waitFor("(logged in as \"bob\")", 30.0), std::string::npos) << p->output();
	std::unique_ptr<Program> alice = bot("alice", "6", "/ban bob cheating", "alice.txt");
	EXPECT_EQ(alice->waitExit(60), 0) << alice->output();
	EXPECT_NE(alice->output().find("bot alice heard: server: Banned bob.\n"), std::string::npos)
			<< alice->output();
	EXPECT_EQ(bob->waitExit(60), 1) << bob->output();
	EXPECT_NE(p->output().find(": You are banned: cheating\n"), std::string::npos) << p->output();

	size_t from = p->output().size();
	std::unique_ptr<Program> again = bot("bob", "60", NULL, "again.txt");
	EXPECT_EQ(again->waitExit(60), 1) << again->output();
	EXPECT_NE(p->waitFor(": You are banned: cheating\n", 10.0, from), std::string::npos)
			<< p->output();
	EXPECT_EQ(p->output().find("(logged in as \"bob\")", from), std::string::npos);
}

// A world at its disk budget makes no new area: blocks found nowhere are
// not made, the player who asks is told once a minute, the console once a
// minute, and what is in memory or stored is still served.
TEST_F(CommandLineServer, AWorldAtItsDiskBudgetMakesNoNewArea)
{
	Launch l;
	l.args = {"--world-disk", "1"};
	l.stdin_from = Launch::PIPE;
	u16 port;
	std::unique_ptr<Program> p = start(l, port);
	ASSERT_TRUE(p != NULL);
	TestClient ada;
	ASSERT_TRUE(ada.connect(port));
	ASSERT_EQ(ada.handshake(1, "Ada"), 1);
	ada.send(TestClient::playerPos(v3f(80, 80, 80), v3f(0, 0, 0)));
	// 1 MB holds about 80 blocks (8 KB and their file system's share each):
	// 300 new ones are asked for, 50 at a time, until the notice comes.
	const std::string full = "The world is full here.";
	Msg notice = {0x00, 0x30, 0x00, 0x00, 0x00, (u8)full.size()};
	notice.insert(notice.end(), full.begin(), full.end());
	int answered = 0, notices = 0;
	for (int i = 0; i < 300 && notices == 0; i += 50) {
		for (int k = i; k < i + 50; k++)
			ada.send(TestClient::position(TOSERVER_GETBLOCK, v3s16(k % 7 - 3, k / 49 - 3, k / 7 % 7 - 3)),
					GAME_CHANNEL_BLOCKS);
		int got = 0;
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (got < 50 && notices == 0 && std::chrono::steady_clock::now() < end) {
			Msg m;
			if (!ada.poll(m))
				continue;
			if (msgCommand(m) == TOCLIENT_BLOCKDATA)
				got++;
			if (m == notice)
				notices++;
		}
		answered += got;
	}
	EXPECT_EQ(notices, 1);
	EXPECT_GT(answered, 40);
	EXPECT_LT(answered, 150);
	const std::string warning =
			"WARNING: The world has reached its disk budget of 1 MB; no new area is made.\n";
	size_t at = p->waitFor(warning, 10.0);
	ASSERT_NE(at, std::string::npos) << p->output();
	// More asked: nothing new, no second notice within the minute; a
	// block made before is still served.
	for (int k = 300; k < 340; k++)
		ada.send(TestClient::position(TOSERVER_GETBLOCK, v3s16(k % 7 - 3, 3, k / 7 % 7 - 3)),
				GAME_CHANNEL_BLOCKS);
	ada.send(TestClient::position(TOSERVER_GETBLOCK, v3s16(-3, -3, -3)), GAME_CHANNEL_BLOCKS);
	Msg m;
	bool served = false;
	while (!served && ada.waitFor(TOCLIENT_BLOCKDATA, m, 10.0))
		served = readV3S16(&m[2]) == v3s16(-3, -3, -3);
	EXPECT_TRUE(served);
	Msg second;
	EXPECT_FALSE(ada.waitFor(TOCLIENT_CHAT_MESSAGE, second, 2.0));
	EXPECT_EQ(p->output().find(warning, at + 1), std::string::npos);
	p->input("status\n");
	// About the budget: 1 MB, or 2 with the blocks made while it was reached.
	size_t world = p->waitFor("\nworld: ", 10.0, at);
	ASSERT_NE(world, std::string::npos) << p->output();
	size_t end = p->waitFor("map\n", 10.0, world);
	ASSERT_NE(end, std::string::npos) << p->output();
	std::string line = p->output().substr(world + 1, end + 3 - world - 1);
	EXPECT_TRUE(line == "world: 1 MB in ../map" || line == "world: 2 MB in ../map") << line;
	p->input("stop\n");
	EXPECT_EQ(p->waitExit(), 0);
}

// The server on PostgreSQL through a database restart between saves and a
// save whose connection is cut twice (the test holds the blocks table so
// that the save waits inside its transaction): the second is reported on
// the console, the server runs on, and the next save writes the edit.
TEST_F(CommandLineServer, DatabaseLostWhileRunningLosesNothing)
{
	PgTestServer &pg = PgTestServer::get();
	ASSERT_TRUE(pg.running()) << pg.error();
	std::string db = pg.newDatabase();
	Launch l;
	l.stdin_from = Launch::PIPE;
	l.args = {"--store", "postgresql", "--database", db};
	u16 port;
	std::unique_ptr<Program> p = start(l, port);
	ASSERT_TRUE(p != NULL);
	std::unique_ptr<PgSession> session;
	// A new database keeps its blocks compressed: the record as the store
	// reads it back.
	auto stored = [&]() {
		std::string hex = session->value(
				"SELECT encode(data, 'hex') FROM blocks WHERE x = 0 AND y = 0 AND z = 0");
		std::string frame;
		for (size_t i = 0; i + 1 < hex.size(); i += 2)
			frame += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
		std::string record = loadedBlockRecord(STORE_BLOCKS_COMPRESSED, frame);
		return record.size() > EDIT_OFFSET ? std::to_string((u8)record[EDIT_OFFSET]) : "";
	};
	auto save = [&](const std::string &expected) {
		size_t from = p->output().size();
		p->input("save\n");
		return p->waitFor(expected, 30.0, from) != std::string::npos;
	};

	editThroughAClient(port, 7);
	ASSERT_TRUE(pg.restart());
	session.reset(new PgSession(db));
	PgSession &check = *session;
	ASSERT_TRUE(save("ServerMap: Written: ")) << p->output();
	EXPECT_EQ(stored(), "7");

	editThroughAClient(port, 8);
	PgSession locker(db);
	ASSERT_TRUE(locker.run("BEGIN") && locker.run("LOCK TABLE blocks IN SHARE MODE"));
	size_t from = p->output().size();
	p->input("save\n");
	int first = check.waitingSession();
	ASSERT_NE(first, 0) << p->output();
	EXPECT_EQ(check.value("SELECT pg_terminate_backend(" + std::to_string(first) + ")"), "t");
	int second = check.waitingSession(first);
	ASSERT_NE(second, 0) << p->output();
	EXPECT_EQ(check.value("SELECT pg_terminate_backend(" + std::to_string(second) + ")"), "t");
	ASSERT_NE(p->waitFor("ERROR: Saving the map failed: PostgreSQL: ", 30.0, from),
			std::string::npos) << p->output();
	ASSERT_TRUE(locker.run("COMMIT"));
	EXPECT_EQ(stored(), "7");

	ASSERT_TRUE(save("ServerMap: Written: ")) << p->output();
	EXPECT_EQ(stored(), "8");
	p->signal(SIGTERM);
	EXPECT_EQ(p->waitExit(), 0) << p->output();
}

// Two servers of one database with --cluster: each one's status lists
// both members; a server without --cluster is refused that database and
// says why.
TEST_F(CommandLineServer, ClusterServersListEachOtherAndRefuseAServerAlone)
{
	PgTestServer &pg = PgTestServer::get();
	ASSERT_TRUE(pg.running()) << pg.error();
	std::string db = pg.newDatabase();
	u16 ports[2];
	std::unique_ptr<Program> servers[2];
	const char *names[2] = {"alpha", "beta"};
	for (int i = 0; i < 2; i++) {
		Launch l;
		l.stdin_from = Launch::PIPE;
		l.outname = std::string("out-") + names[i] + ".txt";
		l.args = {"--store", "postgresql", "--database", db, "--cluster", "--name", names[i]};
		servers[i] = start(l, ports[i]);
		ASSERT_TRUE(servers[i] != NULL);
		EXPECT_NE(servers[i]->output().find(std::string("Joined the cluster as ") + names[i]),
				std::string::npos);
	}
	for (int i = 0; i < 2; i++) {
		Program &p = *servers[i];
		// The other member shows once this one has read the table again.
		for (int k = 0; k < 2; k++) {
			std::string line = std::string("server ") + names[k] + " 127.0.0.1:" +
					std::to_string(ports[k]) + " players=0 sectors=0\n";
			bool seen = false;
			for (int attempt = 0; attempt < 60 && !seen; attempt++) {
				size_t from = p.output().size();
				p.input("status\n");
				size_t world = p.waitFor("world: ", 10.0, from);
				ASSERT_NE(world, std::string::npos) << p.output();
				// The member lines follow the world line at once.
				seen = p.waitFor(line, 2.0, world) != std::string::npos;
			}
			EXPECT_TRUE(seen) << line << p.output();
		}
	}
	Launch alone;
	alone.args = {"--dedicated", "--port", std::to_string(pickFreeUdpPort()), "--store",
			"postgresql", "--database", db};
	alone.outname = "out-alone.txt";
	Program refused(m_root, alone);
	EXPECT_EQ(refused.waitExit(60.0), 1) << refused.output();
	EXPECT_NE(refused.output().find("ERROR: Cannot open the world: The world in the PostgreSQL"
									" database"),
			std::string::npos)
			<< refused.output();
	EXPECT_NE(refused.output().find("is used by a cluster of servers; start this server with"
									" --cluster to join it"),
			std::string::npos)
			<< refused.output();
	for (auto &p : servers) {
		p->signal(SIGTERM);
		EXPECT_EQ(p->waitExit(), 0) << p->output();
	}
}

// Two servers of one cluster, a bot on each in an area of its own: a client
// of each server is told the other's player by name, the chat of each
// reaches the other's players, and a bot of each in the other's area gets
// its whole view there (blocks of sectors the other server made).
TEST_F(CommandLineServer, ClusterPlayersSeeEachOthersNamesChatAndBlocks)
{
	PgTestServer &pg = PgTestServer::get();
	ASSERT_TRUE(pg.running()) << pg.error();
	std::string db = pg.newDatabase();
	const char *names[2] = {"alpha", "beta"};
	const char *areas[2] = {"300,300", "-300,300"};
	const char *bots[2] = {"ada", "bob"};
	u16 ports[2];
	std::unique_ptr<Program> servers[2];
	for (int i = 0; i < 2; i++) {
		Launch l;
		l.stdin_from = Launch::PIPE;
		l.outname = std::string("out-") + names[i] + ".txt";
		l.args = {"--store", "postgresql", "--database", db, "--cluster", "--name", names[i],
				"--bind", "127.0.0.1"};
		servers[i] = start(l, ports[i]);
		ASSERT_TRUE(servers[i] != NULL);
	}
	auto bot = [&](int server, const std::string &name, const char *at, const std::string &say,
					   const char *seconds) {
		Launch l = Launch::commandLine({"--bot", "--address", "127.0.0.1", "--port",
				std::to_string(ports[server]), "--name", name, "--at", at, "--range", "16",
				"--seconds", seconds, "--say", say});
		l.outname = "bot-" + name + ".txt";
		l.errname = "bot-" + name + ".err";
		return std::unique_ptr<Program>(new Program(m_root, l));
	};
	// First each server's own bot, in its own area.
	std::unique_ptr<Program> home[2];
	for (int i = 0; i < 2; i++)
		home[i] = bot(i, bots[i], areas[i], std::string("hello from ") + names[i], "600");
	// A client of each server is told the other server's bot by name.
	for (int i = 0; i < 2; i++) {
		TestClient c;
		ASSERT_TRUE(c.connect(ports[i], 10.0));
		ASSERT_EQ(c.handshake(1, "looker", 10.0), 1);
		bool named = false;
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (!named && std::chrono::steady_clock::now() < end) {
			Msg m;
			if (!c.waitFor(TOCLIENT_PLAYERINFO, m, 1.0))
				continue;
			ToClientPlayerInfo info;
			ASSERT_EQ(info.decode(m.data(), m.size()), DECODE_OK);
			for (auto &r : info.records)
				named = named || std::string(r.name) == bots[1 - i];
		}
		EXPECT_TRUE(named) << "a client of " << names[i] << " was never told " << bots[1 - i];
	}
	// Each server holds its bot's sectors before anyone else goes there.
	for (int i = 0; i < 2; i++) {
		bool holds = false;
		for (int look = 0; look < 120 && !holds; look++) {
			size_t from = servers[i]->output().size();
			servers[i]->input("status\n");
			size_t world = servers[i]->waitFor("world: ", 10.0, from);
			ASSERT_NE(world, std::string::npos) << servers[i]->output();
			size_t line = servers[i]->waitFor(std::string("server ") + names[i] + " ", 2.0, world);
			ASSERT_NE(line, std::string::npos) << servers[i]->output();
			std::string out = servers[i]->output();
			size_t sectors = out.find(" sectors=", line);
			holds = sectors != std::string::npos && atoi(out.c_str() + sectors + 9) > 0;
			if (!holds)
				std::this_thread::sleep_for(std::chrono::milliseconds(250));
		}
		ASSERT_TRUE(holds) << servers[i]->output();
	}
	// Then a bot of each server in the other's area: its view comes from the
	// other's sectors; the line it says reaches the first bots. It stays as
	// the other bot tests' bots do, for its view.
	std::unique_ptr<Program> away[2];
	for (int i = 0; i < 2; i++)
		away[i] = bot(i, std::string(bots[i]) + "2", areas[1 - i],
				std::string("over from ") + names[i], "20");
	for (int i = 0; i < 2; i++)
		ASSERT_EQ(away[i]->waitExit(90.0), 0) << away[i]->output();
	for (int i = 0; i < 2; i++) {
		home[i]->signal(SIGTERM);
		ASSERT_EQ(home[i]->waitExit(60.0), 0) << home[i]->output();
	}
	static const std::regex result("^bot [a-z0-9]+: blocks=([0-9]+) first125=[0-9.-]+ view=([0-9.]+|-)$");
	for (int i = 0; i < 2; i++) {
		std::string out = away[i]->output();
		std::smatch m;
		bool found = false;
		std::istringstream lines(out);
		for (std::string l; std::getline(lines, l);)
			if (std::regex_match(l, m, result)) {
				found = true;
				EXPECT_NE(m[2].str(), "-") << l;
			}
		EXPECT_TRUE(found) << out;
		// The home bot of the other server heard the away bot's line.
		std::string home_out = home[1 - i]->output();
		std::regex heard("bot " + std::string(bots[1 - i]) + " heard: [^:]+: over from " + names[i]);
		EXPECT_TRUE(std::regex_search(home_out, heard)) << home_out;
	}
	for (auto &p : servers) {
		p->signal(SIGTERM);
		EXPECT_EQ(p->waitExit(), 0) << p->output();
	}
}

// Bound to one loopback address, the server answers there only, and the
// same port on another address stays free for others.
TEST_F(CommandLineServer, BindListensOnTheGivenAddressOnly)
{
	Launch l;
	l.args = {"--bind", "127.0.0.2"};
	l.stdin_from = Launch::DEV_NULL;
	u16 port;
	std::unique_ptr<Program> p = start(l, port);
	ASSERT_TRUE(p != NULL);
	ASSERT_NE(p->waitFor("Server started on port", 1.0), std::string::npos) << p->output();

	TestClient there;
	EXPECT_TRUE(there.connect(port, 5.0, 0x7f000002));
	TestClient elsewhere;
	EXPECT_FALSE(elsewhere.connect(port, 1.0, 0x7f000001));

	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in a;
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(port);
	EXPECT_EQ(bind(fd, (sockaddr *)&a, sizeof(a)), 0) << "the server holds every address";
	close(fd);

	p->signal(SIGTERM);
	EXPECT_EQ(p->waitExit(), 0) << p->output();
}

} // namespace

namespace
{

// Started from the root as bin/gravelmoor with standard input on /dev/null:
// the end of input stops nothing, and the world lands beside bin/.
TEST_F(CommandLineServer, RunsWithoutStandardInputFromAnotherFolder)
{
	Launch l;
	l.stdin_from = Launch::DEV_NULL;
	l.cwd = ".";
	l.path = "bin/gravelmoor";
	u16 port;
	std::unique_ptr<Program> p = start(l, port);
	ASSERT_TRUE(p != NULL);
	ASSERT_NE(p->waitFor("Player info:\n", 20.0), std::string::npos) << p->output();
	EXPECT_EQ(p->output().find("Dedicated server?"), std::string::npos) << "asked a question";

	TestClient c;
	ASSERT_TRUE(c.connect(port));
	ASSERT_EQ(c.handshake(1, "Ada"), 1);
	ASSERT_NE(p->waitFor(std::to_string(c.peerId()) + ": \"Ada\" (", 10.0), std::string::npos)
			<< p->output();
	EXPECT_FALSE(p->exited());

	p->signal(SIGTERM);
	ASSERT_EQ(p->waitExit(), 0) << p->output();
	EXPECT_NE(p->output().find("Server: saved map to bin/../map"), std::string::npos)
			<< p->output();
	EXPECT_TRUE(fs::PathExists(m_root + "/map/master_heightmap"));
}

TEST_F(CommandLineServer, ConsoleCommands)
{
	Launch l;
	l.stdin_from = Launch::PIPE;
	u16 port;
	std::unique_ptr<Program> p = start(l, port);
	ASSERT_TRUE(p != NULL);
	// An edit that only the save command can have put on disk before the
	// stop. Ada's peer stays until its time-out.
	u16 ada_id = 0;
	editThroughAClient(port, 7, &ada_id);
	TestClient bob;
	ASSERT_TRUE(bob.connect(port));
	ASSERT_EQ(bob.handshake(1, "Bob\x07"), 1);
	std::string ada = std::to_string(ada_id) + ": \"Ada\" (";
	std::string bob_line = std::to_string(bob.peerId()) + ": \"Bob\\x07\" (";
	std::string kicked = "Kicked \"Bob\\x07\" (peer " + std::to_string(bob.peerId()) + ")\n";

	struct
	{
		const char *line;
		std::vector<std::string> expected; // in this order after the line
		const char *absent; // not in the answer; may be null
	} cases[] = {
		{"help\n", {"Commands:\n", "  status ", "  save ", "  kick NAME ", "  say TEXT ",
							"  ban NAME [REASON] ", "  unban NAME ", "  op NAME ", "  deop NAME ",
							"  account add NAME PASSWORD ", "  accounts ", "  stop ", "  help "},
				NULL},
		{"say\n", {"say: a text is needed\n"}, NULL},
		{"status\n", {"Player info:\n", ada, bob_line, "world: ", " MB in ", "map\n"}, NULL},
		{"  status  \n", {"Player info:\n", ada}, NULL},
		{"frobnicate now\n", {"Unknown command \"frobnicate\"; help lists the commands\n"}, NULL},
		{"Status\n", {"Unknown command \"Status\""}, NULL},
		{"kick\n", {"kick: a player name is needed"}, NULL},
		{"kick Carol\n", {"kick: no player named \"Carol\"\n"}, NULL},
		// As status shows the name, escaped.
		{"kick Bob\\x07\n", {kicked}, NULL},
		{"status\n", {"Player info:\n", ada}, "Bob"},
		{"ban\n", {"ban: a player name or an address is needed\n"}, NULL},
		{"unban Carol\n", {"Carol is not banned.\n"}, NULL},
		{"ban Carol being Carol\n", {"Banned Carol.\n"}, NULL},
		{"unban carol\n", {"Unbanned carol.\n"}, NULL},
		{"op\n", {"op: a name is needed\n"}, NULL},
		{"account add Ada\n", {"account: account add NAME PASSWORD\n"}, NULL},
		{"accounts\n", {"Accounts (0):\n"}, NULL},
		{"account add Ada s3cret\n", {"Added the account Ada.\n"}, NULL},
		{"op Ada\n", {"Ada is an operator now.\n"}, NULL},
		{"accounts\n", {"Accounts (1):\n", "  Ada (operator)\n"}, NULL},
		{"deop ADA\n", {"ADA is no longer an operator.\n"}, NULL},
		{"accounts\n", {"Accounts (1):\n", "  Ada\n"}, "(operator)"},
		{"save\n", {"ServerMap: Saving changed parts of map...",
						   "ServerMap: Written: "},
				NULL},
	};
	for (auto &c : cases) {
		size_t from = p->output().size();
		p->input(c.line);
		for (const std::string &e : c.expected) {
			size_t at = p->waitFor(e, 10.0, from);
			ASSERT_NE(at, std::string::npos) << c.line << " -> " << e << "\n" << p->output();
			from = at + e.size();
		}
		if (c.absent) {
			// The answer is complete once the next command's is there.
			size_t next = p->output().size();
			p->input("help\n");
			ASSERT_NE(p->waitFor("  help ", 10.0, next), std::string::npos);
			std::string answer = p->output().substr(0, next).substr(from);
			EXPECT_EQ(answer.find(c.absent), std::string::npos) << c.line << answer;
		}
	}
	std::string block = readFile(m_root + "/map/sectors/00000000/0000");
	ASSERT_EQ(block.size(), 8194u);
	EXPECT_EQ((u8)block[EDIT_OFFSET], 7);

	// say: to every player from sender 0, on the console as the server's.
	p->input("say Hello \xff all\n");
	ASSERT_NE(p->waitFor("server: Hello \xef\xbf\xbd all\n", 10.0), std::string::npos)
			<< p->output();
	TestClient cy;
	ASSERT_TRUE(cy.connect(port));
	ASSERT_EQ(cy.handshake(1, "Cy"), 1);
	ASSERT_NE(p->waitFor(std::to_string(cy.peerId()) + ": \"Cy\" (", 10.0), std::string::npos);
	p->input("say Hi Cy\n");
	Msg said;
	ASSERT_TRUE(cy.waitFor(TOCLIENT_CHAT_MESSAGE, said, 10.0));
	EXPECT_EQ(said, Msg({0x00, 0x30, 0x00, 0x00, 0x00, 0x05, 'H', 'i', ' ', 'C', 'y'}));

	// The kicked peer is forgotten: its requests go unanswered.
	Msg m;
	bob.send(TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), GAME_CHANNEL_BLOCKS);
	EXPECT_FALSE(bob.waitFor(TOCLIENT_BLOCKDATA, m, 1.0));
	EXPECT_FALSE(p->exited());

	size_t from = p->output().size();
	p->input("stop\nstatus\n");
	ASSERT_EQ(p->waitExit(), 0) << p->output();
	std::string out = p->output().substr(from);
	EXPECT_NE(out.find("Stopping server and saving the map.\n"), std::string::npos) << out;
	EXPECT_NE(out.find("Server stopped"), std::string::npos) << out;
	EXPECT_EQ(out.find("Player info:"), std::string::npos) << "a command after stop ran";
}

} // namespace

namespace
{

// Commands piped right after the answers reach the console.
TEST_F(DedicatedServer, CommandsAfterTheAnswers)
{
	u16 port = pickFreeUdpPort();
	Program p(m_root, "y\n" + std::to_string(port) + "\nhelp\nstop\n", "");
	ASSERT_EQ(p.waitExit(), 0) << p.output();
	EXPECT_NE(p.output().find("Commands:\n  status "), std::string::npos) << p.output();
	EXPECT_NE(p.output().find("Stopping server and saving the map.\n"), std::string::npos);
}

} // namespace

namespace
{

// 'R', 'S', 'T' (stopped), ... from /proc; 0 when gone.
char processState(pid_t pid)
{
	std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
	size_t paren = stat.rfind(')');
	return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// On a terminal, as started from a shell: in the foreground the typed
// lines are commands; started with &, the server is in a background process
// group, the lines belong to the shell, and reading them would stop the
// server (SIGTTIN).
TEST_F(CommandLineServer, OnATerminalItReadsOnlyInTheForeground)
{
	struct
	{
		bool background;
		size_t player_lists; // the first look, and one more when status ran
	} cases[] = {{true, 1}, {false, 2}};
	for (auto &c : cases) {
		u16 port = pickFreeUdpPort();
		std::string port_text = std::to_string(port);
		std::string out_path = m_root + "/out.txt";
		std::string bin = m_root + "/bin";
		int report[2];
		ASSERT_EQ(pipe(report), 0);
		int master = -1;
		pid_t shell = forkpty(&master, NULL, NULL, NULL);
		ASSERT_GE(shell, 0);
		if (shell == 0) {
			// The session leader stands for the shell: its group is the
			// terminal's foreground group.
			pid_t server = fork();
			if (server == 0) {
				if (c.background)
					setpgid(0, 0);
				int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
				dup2(out, 1);
				dup2(out, 2);
				if (chdir(bin.c_str()) != 0)
					_exit(127);
				execl("./gravelmoor", "gravelmoor", "--dedicated", "--port", port_text.c_str(),
						(char *)NULL);
				_exit(127);
			}
			(void)!write(report[1], &server, sizeof(server));
			sleep(60);
			_exit(0);
		}
		close(report[1]);
		pid_t server = -1;
		ASSERT_EQ(read(report[0], &server, sizeof(server)), (ssize_t)sizeof(server));
		close(report[0]);
		auto cleanup = [&]() {
			kill(server, SIGKILL);
			kill(shell, SIGKILL);
			waitpid(shell, NULL, 0);
			close(master);
		};

		bool started = false;
		for (int i = 0; i < 200 && !started; i++) {
			started = readFile(out_path).find("Server started on port " + port_text) !=
					std::string::npos;
			usleep(100000);
		}
		if (!started) {
			cleanup();
			FAIL() << readFile(out_path);
		}
		ASSERT_EQ(write(master, "status\n", 7), 7);
		usleep(1000000); // ten passes of the console
		EXPECT_NE(processState(server), 'T') << "stopped by reading from the terminal";
		EXPECT_EQ(countOf(readFile(out_path), "Player info:"), c.player_lists)
				<< c.background << "\n" << readFile(out_path);
		TestClient client;
		EXPECT_TRUE(client.connect(port)) << c.background;

		kill(server, SIGTERM);
		bool saved = false;
		for (int i = 0; i < 200 && !saved; i++) {
			saved = readFile(out_path).find("Server: saved map to ../map") != std::string::npos;
			usleep(100000);
		}
		EXPECT_TRUE(saved) << readFile(out_path);
		cleanup();
	}
}

} // namespace
