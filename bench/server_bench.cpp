// Speed of the server side of the world.

#include "heightmapblockgenerator.h"
#include "server/generatingmap.h"
#include "mapblock.h"
#include "mapsector.h"
#include "servermap.h"
#include "server_load.h"
#include "convertmap.h"
#include "server/pgtestserver.h"
#include "worldstore.h"
#include "client.h"
#include <irrlicht.h>
#include "debug.h"
#include "server.h"
#include "server/testclient.h"
#include "net/lossy_relay.h"
#include "compress.h"
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>
#include "tempdir.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

/*
	Heightmap block generator
*/

// One block from a generated sector grid, freed again; block Y cycles
// through -2...1 so that every layer rule is taken.
static void BM_HeightmapBlockGeneratorMakeBlock(benchmark::State &state)
{
	srand(1);
	GeneratingMap map(20.0, 0.5, 0);
	MapSector *sector = map.getSector(v2s16(0, 0), true);
	HeightmapBlockGenerator gen(sector->getHeightmap());
	s16 y = 0;
	for (auto _ : state) {
		MapBlock *b = gen.makeBlock(sector, (s16)(y % 4 - 2));
		benchmark::DoNotOptimize(b);
		delete b;
		y++;
	}
	state.SetItemsProcessed(state.iterations());
	state.SetLabel("items = blocks");
}
BENCHMARK(BM_HeightmapBlockGeneratorMakeBlock);

/*
	Server map: saving, loading and generating sectors
*/

namespace
{

// A save directory in a fresh temporary directory, removed afterwards.
struct BenchSaveDir
{
	BenchSaveDir()
	{
		tmp = makeTempDir("gm_server_bench");
		path = tmp + "/map";
	}
	~BenchSaveDir() { removeTree(tmp); }
	std::string tmp;
	std::string path;
};

// The server map reports every save on standard output.
struct QuietStdout
{
	QuietStdout() : old(std::cout.rdbuf(NULL)) {}
	~QuietStdout()
	{
		std::cout.clear();
		std::cout.rdbuf(old);
	}
	std::streambuf *old;
};

// The store of a benchmark by its argument (0 dir, 1 sqlite, 2 postgresql,
// a database of its own on the process's PostgreSQL); null and an error on
// the state when it cannot be had.
std::unique_ptr<WorldStore> benchStore(benchmark::State &state, const std::string &mapdir)
{
	WorldStoreKind kind = (WorldStoreKind)state.range(0);
	std::string conninfo;
	state.SetLabel(kind == WORLD_STORE_DIR ? "dir" : kind == WORLD_STORE_SQLITE ? "sqlite"
																		   : "postgresql");
	if (kind == WORLD_STORE_POSTGRESQL) {
		PgTestServer &pg = PgTestServer::get();
		conninfo = pg.newDatabase();
		if (conninfo.empty()) {
			state.SkipWithError(("no PostgreSQL server: " + pg.error()).c_str());
			return NULL;
		}
	}
	return openWorldStore(kind, mapdir, conninfo);
}

// save(true) of 1000 changed blocks (125 sectors of 8 blocks), replacing
// the records of the previous save. Each round changes nodes on a block's
// diagonal, so every part of every record differs from the stored one (a
// store may skip bytes that stay the same). Items are blocks.
void BM_ServerMapSaveChangedBlocks(benchmark::State &state)
{
	BenchSaveDir dir;
	QuietStdout quiet;
	std::unique_ptr<WorldStore> store = benchStore(state, dir.path);
	if (!store)
		return;
	ServerMap map(std::move(store), dir.path);
	std::vector<MapBlock *> blocks;
	for (s16 x = 0; x < 5; x++)
		for (s16 z = 0; z < 25; z++)
			for (s16 y = 0; y < 8; y++)
				blocks.push_back(map.getBlock(v3s16(x, y, z), true));
	map.save(true);
	u8 material = MATERIAL_STONE;
	for (auto _ : state) {
		state.PauseTiming();
		material = material == MATERIAL_STONE ? MATERIAL_AIR : MATERIAL_STONE;
		MapNode n(material);
		for (MapBlock *b : blocks)
			for (s16 i = 0; i < MAPBLOCK_SIDE; i++)
				b->setNode(i, i, i, n); // marks the block changed
		state.ResumeTiming();
		map.save(true);
	}
	state.SetItemsProcessed(state.iterations() * blocks.size());
	state.counters["blocks_per_save"] = blocks.size();
}
BENCHMARK(BM_ServerMapSaveChangedBlocks)
		->DenseRange(0, 2)
		->Unit(benchmark::kMillisecond)
		->UseRealTime();

// loadSectorFull of a stored sector with 8 blocks (files in the page cache).
// Items are sectors.
void BM_ServerMapLoadSectorFull(benchmark::State &state)
{
	BenchSaveDir dir;
	QuietStdout quiet;
	std::unique_ptr<WorldStore> store = benchStore(state, dir.path);
	if (!store)
		return;
	ServerMap map(std::move(store), dir.path);
	const v2s16 p(1, 0);
	for (s16 y = -4; y < 4; y++)
		map.getBlock(v3s16(p.X, y, p.Y), true);
	map.save(true);
	for (auto _ : state) {
		state.PauseTiming();
		core::list<v2s16> unload;
		unload.push_back(p);
		map.deleteSectors(unload);
		state.ResumeTiming();
		if (map.loadSectorFull(p) == false) {
			state.SkipWithError("stored sector did not load");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerMapLoadSectorFull)
		->DenseRange(0, 2)
		->Unit(benchmark::kMicrosecond)
		->UseRealTime();

// A world of 10 000 blocks (copied from one generated block, each block
// its own record) in each store: its size on disk (counter disk_kib, after
// SQLite's log is folded in; PostgreSQL's database size) and the time of
// --convert-map from the directory format into it (the timed part).
void BM_WorldStoreSizeAndConversion(benchmark::State &state)
{
	const int BLOCKS = 10000;
	BenchSaveDir dir;
	QuietStdout quiet;
	std::string source = dir.tmp + "/source";
	{
		ServerMap map(source);
		WorldSaveUnit unit;
		MapBlock *b = map.getBlock(v3s16(0, 0, 0), true);
		map.save(true);
		std::string block;
		map.getStore().readBlock(b->getPos(), block);
		map.getStore().readMaster(unit.master);
		std::string sector;
		map.getStore().readSectorMeta(v2s16(0, 0), sector);
		for (int i = 0; i < BLOCKS; i++) {
			v2s16 p(i / 8 % 100, i / 800);
			if (i % 8 == 0)
				unit.sectors.push_back(std::make_pair(p, sector));
			unit.blocks.push_back(std::make_pair(v3s16(p.X, i % 8, p.Y), block));
		}
		std::string report;
		map.getStore().save(unit, report);
	}
	Options o;
	o.store = WORLD_STORE_DIR;
	o.map_dir = source;
	o.convert_map = true;
	o.to_store = (WorldStoreKind)state.range(0);
	int round = 0;
	for (auto _ : state) {
		state.PauseTiming();
		o.to_map = dir.tmp + "/target" + std::to_string(round++);
		if (o.to_store == WORLD_STORE_POSTGRESQL) {
			o.to_database = PgTestServer::get().newDatabase();
			if (o.to_database.empty()) {
				state.SkipWithError("no PostgreSQL server");
				break;
			}
		}
		std::ostringstream progress;
		state.ResumeTiming();
		if (convertMap(o, progress) != 0) {
			state.SkipWithError(progress.str().c_str());
			break;
		}
	}
	double kib = 0;
	if (o.to_store == WORLD_STORE_POSTGRESQL) {
		PGconn *c = PQconnectdb(o.to_database.c_str());
		PGresult *r = PQexec(c, "SELECT pg_database_size(current_database())");
		if (PQresultStatus(r) == PGRES_TUPLES_OK)
			kib = atof(PQgetvalue(r, 0, 0)) / 1024;
		PQclear(r);
		PQfinish(c);
	} else {
		// Files and directories as the file system allocates them.
		// SQLite folded its log into the file when the converter closed it.
		for (auto &e : std::filesystem::recursive_directory_iterator(o.to_map)) {
			struct stat st;
			if (lstat(e.path().c_str(), &st) == 0)
				kib += st.st_blocks * 512.0 / 1024;
		}
	}
	state.counters["disk_kib"] = kib;
	state.counters["blocks"] = BLOCKS;
	state.SetLabel(o.to_store == WORLD_STORE_DIR ? "dir" : o.to_store == WORLD_STORE_SQLITE ? "sqlite" : "postgresql");
}
BENCHMARK(BM_WorldStoreSizeAndConversion)
		->DenseRange(0, 2)
		->Iterations(1)
		->Unit(benchmark::kMillisecond)
		->UseRealTime();

// The records of a fresh world's blocks where a player first looks: the
// 9 x 9 x 9 blocks around the ground at the spawn (what a bot at range 64
// is sent), made once for every benchmark below.
const std::vector<std::pair<v3s16, std::string>> &viewRecords()
{
	static std::vector<std::pair<v3s16, std::string>> records;
	if (records.empty()) {
		BenchSaveDir dir;
		QuietStdout quiet;
		ServerMap map(dir.path);
		s16 ground = (s16)(map.getGroundHeight(v2s16(0, 0)) / MAPBLOCK_SIDE);
		for (s16 x = -4; x <= 4; x++)
			for (s16 y = ground - 4; y <= ground + 4; y++)
				for (s16 z = -4; z <= 4; z++)
					map.getBlock(v3s16(x, y, z), true);
		map.save(true);
		for (s16 x = -4; x <= 4; x++)
			for (s16 z = -4; z <= 4; z++)
				for (WorldStore::SectorBlock &b : map.getStore().readSectorBlocks(v2s16(x, z)))
					if (b.found && b.y >= ground - 4 && b.y <= ground + 4)
						records.push_back(std::make_pair(v3s16(x, b.y, z), b.bytes));
	}
	return records;
}

// One block record compressed as a store keeps it (level 3) or as it goes
// on the wire (level 1; the wire frame holds the block without the record's
// version byte, one byte less). Items are blocks; bytes are the records'
// uncompressed bytes; ratio the uncompressed over the compressed size.
void BM_BlockCompress(benchmark::State &state)
{
	const auto &records = viewRecords();
	int level = state.range(0);
	size_t i = 0, in = 0, out = 0;
	std::string frame;
	for (auto _ : state) {
		const std::string &r = records[i++ % records.size()].second;
		frame.clear();
		compressFrame((const u8 *)r.data(), r.size(), level, frame);
		in += r.size();
		out += frame.size();
	}
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(in);
	state.counters["ratio"] = out > 0 ? (double)in / out : 0;
	state.counters["blocks"] = records.size();
}
BENCHMARK(BM_BlockCompress)->Arg(COMPRESS_LEVEL_WIRE)->Arg(COMPRESS_LEVEL_STORE)->ArgName("level");

// The frames above decompressed, bounded and checked as a reader does.
void BM_BlockDecompress(benchmark::State &state)
{
	const auto &records = viewRecords();
	std::vector<std::string> frames(records.size());
	for (size_t i = 0; i < records.size(); i++)
		compressFrame((const u8 *)records[i].second.data(), records[i].second.size(),
				state.range(0), frames[i]);
	size_t i = 0, bytes = 0;
	std::string out;
	for (auto _ : state) {
		const std::string &f = frames[i++ % frames.size()];
		if (!decompressFrameBounded((const u8 *)f.data(), f.size(), STORE_BLOCK_RECORD_MAX, out)) {
			state.SkipWithError("a frame did not decompress");
			break;
		}
		bytes += out.size();
	}
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_BlockDecompress)->Arg(COMPRESS_LEVEL_WIRE)->Arg(COMPRESS_LEVEL_STORE)->ArgName("level");

// One save of the view's blocks (above) into a new store of each kind and
// block format: the databases with plain records (format 1, as every
// database before compression) and compressed ones (format 2); the
// directory for reference. Timed: the save (compression included); counter
// disk_kib: the blocks' room on the disk afterwards (the directory's files
// as allocated; the SQLite file with its log folded in; PostgreSQL's blocks
// table with its TOAST and index). Items are blocks.
void BM_WorldStoreSaveBlockFormat(benchmark::State &state)
{
	const auto &records = viewRecords();
	WorldStoreKind kind = (WorldStoreKind)state.range(0);
	int format = state.range(1);
	double kib = 0;
	for (auto _ : state) {
		state.PauseTiming();
		BenchSaveDir dir;
		std::string conninfo;
		// A database of format 1 has its format chosen before the store opens it.
		const char *plain = "CREATE TABLE store_format (id INTEGER PRIMARY KEY CHECK (id = 0),"
							" blocks INTEGER NOT NULL); INSERT INTO store_format VALUES (0, 1);";
		if (kind == WORLD_STORE_POSTGRESQL) {
			conninfo = PgTestServer::get().newDatabase();
			if (conninfo.empty()) {
				state.SkipWithError("no PostgreSQL server");
				break;
			}
			if (format == STORE_BLOCKS_PLAIN) {
				PgSession s(conninfo);
				s.run(plain);
			}
		} else if (kind == WORLD_STORE_SQLITE && format == STORE_BLOCKS_PLAIN) {
			mkdir(dir.path.c_str(), 0775);
			sqlite3 *db = NULL;
			sqlite3_open((dir.path + "/world.sqlite").c_str(), &db);
			sqlite3_exec(db, plain, NULL, NULL, NULL);
			sqlite3_close(db);
		}
		std::unique_ptr<WorldStore> store = openWorldStore(kind, dir.path, conninfo);
		if ((int)store->blockFormat() != format) {
			state.SkipWithError("the store has another block format");
			break;
		}
		WorldSaveUnit unit;
		unit.master = "master";
		unit.blocks = records;
		std::string report;
		state.ResumeTiming();
		store->save(unit, report);
		state.PauseTiming();
		if (kind == WORLD_STORE_POSTGRESQL) {
			PgSession s(conninfo);
			kib = atof(s.value("SELECT pg_total_relation_size('blocks')").c_str()) / 1024;
		}
		store.reset();
		if (kind != WORLD_STORE_POSTGRESQL) {
			kib = 0;
			for (auto &e : std::filesystem::recursive_directory_iterator(dir.path)) {
				struct stat st;
				if (lstat(e.path().c_str(), &st) == 0 && e.is_regular_file())
					kib += st.st_blocks * 512.0 / 1024;
			}
		}
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * records.size());
	state.counters["disk_kib"] = kib;
	state.counters["blocks"] = records.size();
	state.SetLabel(std::string(kind == WORLD_STORE_DIR ? "dir" : kind == WORLD_STORE_SQLITE ? "sqlite" : "postgresql") +
			(format == STORE_BLOCKS_COMPRESSED ? " compressed" : " plain"));
}
BENCHMARK(BM_WorldStoreSaveBlockFormat)
		->Args({WORLD_STORE_DIR, STORE_BLOCKS_PLAIN})
		->Args({WORLD_STORE_SQLITE, STORE_BLOCKS_PLAIN})
		->Args({WORLD_STORE_SQLITE, STORE_BLOCKS_COMPRESSED})
		->Args({WORLD_STORE_POSTGRESQL, STORE_BLOCKS_PLAIN})
		->Args({WORLD_STORE_POSTGRESQL, STORE_BLOCKS_COMPRESSED})
		->ArgNames({"store", "format"})
		->Iterations(5)
		->Unit(benchmark::kMillisecond)
		->UseRealTime();

// getSector with generation of sectors that exist nowhere, row by row, so
// that each has neighbours in memory on two sides and absent ones (looked
// for on disk) on the others. Items are sectors.
void BM_ServerMapGenerateSector(benchmark::State &state)
{
	BenchSaveDir dir;
	QuietStdout quiet;
	ServerMap map(dir.path);
	const int ROW = 64;
	int i = 0;
	for (auto _ : state) {
		v2s16 p(i % ROW, i / ROW);
		benchmark::DoNotOptimize(map.getSector(p, true));
		i++;
		if (i / ROW > MAP_BLOCKPOS_MAX) {
			state.SkipWithError("ran out of sector positions");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerMapGenerateSector)->Unit(benchmark::kMicrosecond);

/*
	Server under load
*/

// K clients, 5 block requests in flight each, 200 distinct blocks per
// client: blocks served per second with request latency, process RSS and
// CPU per block.
// Argument 2: 1 = all clients fetch the 200 blocks around the origin, 0 =
// each client fetches 200 blocks of its own (so every request generates).
void BM_ServerLoad(benchmark::State &state)
{
	const int clients = state.range(0);
	const bool shared = state.range(1) != 0;
	const int in_flight = 5;
	const int blocks_each = 200;
	// A run that stalls ends and reports what is unanswered; 200 clients
	// fetch 40 000 blocks.
	const double max_wall_s = 60.0;
	LoadResult total;
	double seconds = 0;
	for (auto _ : state) {
		LoadResult r = runServerLoad(clients, in_flight, blocks_each, shared, max_wall_s);
		if (r.setup_failed) {
			state.SkipWithError("server or clients could not start");
			return;
		}
		total.blocks += r.blocks;
		total.expected += r.expected;
		total.peers_dropped += r.peers_dropped;
		total.socket_drops += r.socket_drops;
		total.p50_ms = std::max(total.p50_ms, r.p50_ms);
		total.p99_ms = std::max(total.p99_ms, r.p99_ms);
		total.max_ms = std::max(total.max_ms, r.max_ms);
		total.rss_kib = std::max(total.rss_kib, r.rss_kib);
		total.server_cpu_s += r.server_cpu_s;
		total.process_cpu_s += r.process_cpu_s;
		seconds += r.seconds;
		state.SetIterationTime(r.seconds);
	}
	state.SetItemsProcessed(total.blocks);
	state.counters["blocks_per_s"] = seconds > 0 ? total.blocks / seconds : 0;
	state.counters["p50_ms"] = total.p50_ms;
	state.counters["p99_ms"] = total.p99_ms;
	state.counters["max_ms"] = total.max_ms;
	state.counters["unanswered"] = total.expected - total.blocks;
	state.counters["peers_dropped"] = total.peers_dropped;
	state.counters["socket_drops"] = total.socket_drops;
	state.counters["rss_MiB"] = total.rss_kib / 1024.0;
	// CPU per answered block: of the server's threads alone, and of the
	// whole process (the clients' share included).
	state.counters["server_cpu_us_per_block"] =
			total.blocks > 0 ? total.server_cpu_s * 1e6 / total.blocks : 0;
	state.counters["process_cpu_us_per_block"] =
			total.blocks > 0 ? total.process_cpu_s * 1e6 / total.blocks : 0;
}
BENCHMARK(BM_ServerLoad)
		->Args({1, 1})
		->Args({10, 1})
		->Args({50, 1})
		->Args({10, 0})
		->Args({50, 0})
		->Args({100, 1})
		->Args({100, 0})
		->Args({200, 1})
		->Args({200, 0})
		->ArgNames({"clients", "shared"})
		->Iterations(1)
		->UseManualTime()
		->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

// A second client's block latency while the server saves 20 000 changed
// blocks: a first client has the blocks generated (each new block is
// changed), then saveMap() runs on another thread while the second client
// keeps 8 requests for loaded blocks in flight. Items are answers during
// the save; p99_ms and max_ms are their latencies.
void BM_ServerSecondClientDuringSave(benchmark::State &state)
{
	typedef std::chrono::steady_clock clock;
	const u32 blocks = state.range(0);
	const int in_flight = 64;
	BenchSaveDir dir;
	QuietStdout quiet;
	std::ostream *old_dout = dout_server_ptr;
	dout_server_ptr = &dummyout;
	sockets_init();
	for (auto _ : state) {
		state.PauseTiming();
		removeTree(dir.path);
		std::unique_ptr<Server> server(new Server(dir.path));
		u16 port = startOnFreePort(*server);
		// The world is made by several clients, each within what one peer
		// may make the server generate, standing still in the middle of
		// one of 3 x 3 tiles of the area and asking only there, as correct
		// clients do (none moves faster than a player); bounded in time.
		const int FILLERS = 20;
		const int TILES = 9;
		auto tileOf = [](v3s16 p) {
			auto third = [](s16 v) { return v < -8 ? 0 : v <= 8 ? 1 : 2; };
			return third(p.X) * 3 + third(p.Z);
		};
		auto tileCentre = [](int t) {
			const s16 c[3] = {-17, 0, 17};
			v3s16 b(c[t / 3], 1, c[t % 3]);
			return v3f((b.X * 16 + 8) * 10.0f, (b.Y * 16 + 8) * 10.0f, (b.Z * 16 + 8) * 10.0f);
		};
		// Each filler's blocks, in the order of the sequence.
		std::vector<std::vector<v3s16>> mine(FILLERS);
		{
			std::vector<u32> dealt(TILES, 0);
			for (u32 n = 0; n < blocks; n++) {
				v3s16 p = loadBlockPos(n);
				int t = tileOf(p);
				// Fillers t, t + TILES, t + 2 TILES ... stand on tile t.
				int per_tile = (FILLERS - t + TILES - 1) / TILES;
				mine[t + TILES * (dealt[t]++ % per_tile)].push_back(p);
			}
		}
		std::vector<std::unique_ptr<TestClient> > fillers;
		bool joined = port != 0;
		for (int i = 0; i < FILLERS && joined; i++) {
			fillers.emplace_back(new TestClient());
			joined = fillers.back()->connect(port)
					&& fillers.back()->handshake(SER_FMT_VER_HIGHEST, "a") >= 0;
			if (joined)
				fillers.back()->connection().setTimeoutMs(0);
		}
		TestClient b;
		if (!joined || !b.connect(port) || b.handshake(SER_FMT_VER_HIGHEST, "b") < 0) {
			state.SkipWithError("server did not start");
			break;
		}
		b.connection().setTimeoutMs(0);
		for (int i = 0; i < FILLERS; i++)
			fillers[i]->send(TestClient::playerPos(tileCentre(i % TILES), v3f(0, 0, 0)));
		u32 got = 0;
		std::vector<u32> out(FILLERS, 0), next(FILLERS, 0);
		clock::time_point end = clock::now() + std::chrono::seconds(120);
		while (got < blocks && clock::now() < end) {
			bool any = false;
			for (int i = 0; i < FILLERS; i++) {
				TestClient &a = *fillers[i];
				while (next[i] < mine[i].size() && out[i] < (u32)in_flight / FILLERS + 1) {
					a.send(TestClient::position(TOSERVER_GETBLOCK, mine[i][next[i]++]),
							GAME_CHANNEL_BLOCKS);
					out[i]++;
				}
				Msg m;
				while (a.poll(m)) {
					any = true;
					if (msgCommand(m) == TOCLIENT_BLOCKDATA) {
						got++;
						out[i]--;
					}
				}
			}
			if (!any)
				usleep(100);
		}
		if (got < blocks) {
			state.SkipWithError("blocks were not generated in time");
			break;
		}
		state.ResumeTiming();

		std::atomic<bool> saving(true);
		std::thread saver([&]() {
			server->saveMap();
			saving = false;
		});
		std::vector<double> lat_ms;
		std::vector<std::pair<v3s16, clock::time_point>> pending;
		u32 k = 0;
		clock::time_point told = clock::now() - std::chrono::seconds(1);
		// The blocks of the 25 x 25 sectors around the origin (or all there
		// are): within the reach of one standing there.
		const u32 near = std::min<u32>(blocks, 625 * 8);
		while (saving) {
			// Where it is, every 0.2 s as the game's client: at the origin.
			if (clock::now() - told >= std::chrono::milliseconds(200)) {
				b.send(TestClient::playerPos(v3f(80, 80, 80), v3f(0, 0, 0)), GAME_CHANNEL_MAIN,
						false);
				told = clock::now();
			}
			while (pending.size() < 8) {
				v3s16 p = loadBlockPos(k++ % near);
				pending.push_back(std::make_pair(p, clock::now()));
				b.send(TestClient::position(TOSERVER_GETBLOCK, p), GAME_CHANNEL_BLOCKS);
			}
			Msg m;
			bool any = false;
			while (b.poll(m)) {
				any = true;
				if (msgCommand(m) != TOCLIENT_BLOCKDATA || m.size() < 8)
					continue;
				v3s16 p = readV3S16(&m[2]);
				for (size_t i = 0; i < pending.size(); i++) {
					if (pending[i].first != p)
						continue;
					lat_ms.push_back(std::chrono::duration<double, std::milli>(
							clock::now() - pending[i].second).count());
					pending.erase(pending.begin() + i);
					break;
				}
			}
			// A request still pending when the save ends counts as long
			// as it has waited so far.
			if (!any)
				usleep(50);
		}
		saver.join();
		for (auto &p : pending)
			lat_ms.push_back(std::chrono::duration<double, std::milli>(
					clock::now() - p.second).count());
		state.PauseTiming();
		std::sort(lat_ms.begin(), lat_ms.end());
		if (!lat_ms.empty()) {
			state.counters["p99_ms"] =
					lat_ms[std::min(lat_ms.size() - 1, (size_t)(lat_ms.size() * 0.99))];
			state.counters["max_ms"] = lat_ms.back();
		}
		state.counters["answers"] = lat_ms.size();
		state.SetItemsProcessed(lat_ms.size());
		server.reset();
		state.ResumeTiming();
	}
	dout_server_ptr = old_dout;
}
BENCHMARK(BM_ServerSecondClientDuringSave)
		->Arg(20000)
		->Iterations(1)
		->Unit(benchmark::kMillisecond)
		->UseRealTime();

/*
	Joining, with and without a login
*/

// From the connect until the client may ask for blocks: Arg 0 without
// accounts, 1 with the login of an existing account (its password checked
// against the Argon2id verifier); Arg 1 the delay each way in
// milliseconds of a relay between them (0: straight on loopback), so the
// round trip is twice it. Counters: the round trip, the CPU of the login's
// check per join, and of the server's network and block threads per join.
static void BM_ServerJoin(benchmark::State &state)
{
	const bool accounts = state.range(0) != 0;
	const double delay_s = state.range(1) / 1000.0;
	sockets_init();
	std::string dir = makeTempDir("gm_bench_join");
	std::ostream *old_server = dout_server_ptr, *old_client = dout_client_ptr;
	dout_server_ptr = &dummyout;
	dout_client_ptr = &dummyout;
	{
		Server server(dir + "/map");
		server.setAccounts(accounts);
		if (accounts)
			server.addAccount("ada", "wonderland");
		u16 port = startOnFreePort(server);
		IrrlichtDevice *device = createDevice(video::EDT_NULL);
		std::vector<video::SMaterial> materials(MATERIAL_ID_COUNT);
		double threads_before = server.threadsCpuSeconds();
		for (auto _ : state) {
			std::unique_ptr<nettest::LossyRelay> relay;
			if (delay_s > 0) {
				relay.reset(new nettest::LossyRelay(port, 0, 0, 0, 1));
				relay->setDelay(delay_s);
			}
			Client c(device, &materials[0]);
			c.getLocalPlayer()->updateName("ada");
			c.setPassword("wonderland");
			auto start = std::chrono::steady_clock::now(), last = start;
			c.connect(Address(127, 0, 0, 1, relay ? relay->port() : port));
			while (!c.connectedAndInitialized()) {
				auto now = std::chrono::steady_clock::now();
				float dt = std::chrono::duration<float>(now - last).count();
				last = now;
				c.step(dt);
				server.step(dt);
				if (relay)
					relay->pump(0);
				std::this_thread::sleep_for(std::chrono::microseconds(200));
			}
			state.SetIterationTime(std::chrono::duration<double>(
					std::chrono::steady_clock::now() - start).count());
			c.sendLeave();
			for (int i = 0; i < 200 && !c.pollLeave(0.005f); i++) {
				if (relay)
					relay->pump(0);
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
		}
		state.counters["rtt_s"] = 2 * delay_s;
		state.counters["check_cpu_s"] = server.loginCheckCpuSeconds() / state.iterations();
		state.counters["server_threads_cpu_s"] =
				(server.threadsCpuSeconds() - threads_before) / state.iterations();
		device->drop();
	}
	dout_server_ptr = old_server;
	dout_client_ptr = old_client;
	removeTree(dir);
	state.SetItemsProcessed(state.iterations());
	state.SetLabel(accounts ? "items = joins with a login" : "items = joins");
}
BENCHMARK(BM_ServerJoin)
		->Args({0, 0})
		->Args({1, 0})
		->Args({0, 50})
		->Args({1, 50})
		->UseManualTime()
		->Unit(benchmark::kMillisecond)
		->Iterations(10);
