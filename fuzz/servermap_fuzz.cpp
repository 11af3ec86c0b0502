// Arbitrary save files through the server map's real loading path.
//
// Input: byte 0 chooses the file (bit 0: 0 the block file "0000" of a
// sector with a valid heightmap, 1 the sector's "heightmap" alone); the
// rest is the file's content. Each run loads the sector from disk and
// unloads it again.

#include "mapsector.h"
#include "servermap.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

namespace
{

const v2s16 SECTOR_POS(1, 0);

ServerMap *g_map;
std::string g_tmpdir;
std::string g_sectordir;
std::string g_good_heightmap;

void writeFile(const std::string &path, const uint8_t *data, size_t size)
{
	std::ofstream os(path.c_str(), std::ios_base::binary | std::ios_base::trunc);
	os.write((const char *)data, size);
}

void removeTmpDir()
{
	std::filesystem::remove_all(g_tmpdir);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// The map reports every save on standard output.
	std::cout.rdbuf(NULL);
	dout_server_ptr = &dummyout;
	char tmpl[] = "/tmp/servermap_fuzz_XXXXXX";
	if (mkdtemp(tmpl) == NULL)
		abort();
	g_tmpdir = tmpl;
	atexit(removeTmpDir);
	std::string savedir = g_tmpdir + "/map";
	g_map = new ServerMap(savedir);
	g_map->getSector(SECTOR_POS, true);
	g_map->save(false);
	g_sectordir = g_map->getSectorDir(SECTOR_POS);
	std::ifstream is((g_sectordir + "/heightmap").c_str(), std::ios_base::binary);
	g_good_heightmap.assign(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
	core::list<v2s16> unload;
	unload.push_back(SECTOR_POS);
	g_map->deleteSectors(unload);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	bool heightmap = data[0] & 1;
	if (heightmap) {
		unlink((g_sectordir + "/0000").c_str());
		writeFile(g_sectordir + "/heightmap", data + 1, size - 1);
	} else {
		writeFile(g_sectordir + "/heightmap", (const uint8_t *)g_good_heightmap.data(),
				g_good_heightmap.size());
		writeFile(g_sectordir + "/0000", data + 1, size - 1);
	}
	try {
		g_map->loadSectorFull(SECTOR_POS);
	} catch (std::exception &e) {
		// A damaged file is refused; what matters is that nothing else goes wrong.
	}
	try {
		g_map->Map::getSectorNoGenerate(SECTOR_POS);
	} catch (InvalidPositionException &e) {
		return 0;
	}
	core::list<v2s16> unload;
	unload.push_back(SECTOR_POS);
	g_map->deleteSectors(unload);
	return 0;
}
