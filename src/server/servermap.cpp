#include "servermap.h"
#include "filesys.h"
#include "mapblock.h"
#include "mapsector.h"
#include "heightmapblockgenerator.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <unistd.h>

// Version byte written in front of every file.
static const u8 SAVE_FILE_VERSION = 1;
// Read as the version of a file that holds not even its version byte.
static const u8 SAVE_FILE_VERSION_NONE = 255;
// Sectors not looked up for this long are unloaded after each save.
static const float SECTOR_UNLOAD_TIMEOUT_S = 600.0;
// Sectors remembered as absent from disk before the memory starts over.
static const size_t ABSENT_SECTORS_MAX = 1 << 20;

namespace
{

// Writes the whole file at path through a hidden temporary in the same
// directory (a leading "." keeps it out of every listing), renamed over the
// old file only when every byte is written and the file is closed. On any
// failure the temporary is removed, the old file stays as it was, and the
// reason is in error.
bool writeFileReplacing(const std::string &dir, const std::string &name,
		const u8 *data, size_t len, std::string &error)
{
	std::string path = dir + "/" + name;
	std::string tmppath = dir + "/." + name + ".tmp";
	int fd = open(tmppath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (fd < 0) {
		error = strerror(errno);
		return false;
	}
	size_t done = 0;
	while (done < len) {
		ssize_t r = write(fd, data + done, len - done);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0) {
			// A write of 0 bytes to a regular file means no room.
			error = strerror(r < 0 ? errno : ENOSPC);
			close(fd);
			unlink(tmppath.c_str());
			return false;
		}
		done += r;
	}
	// Delayed allocation may report a full disk only here.
	if (close(fd) != 0) {
		error = strerror(errno);
		unlink(tmppath.c_str());
		return false;
	}
	if (rename(tmppath.c_str(), path.c_str()) != 0) {
		error = strerror(errno);
		unlink(tmppath.c_str());
		return false;
	}
	return true;
}

// The version byte of a save file; SAVE_FILE_VERSION_NONE when the file is
// empty, so that an empty file reads as one of an unsupported version.
u8 readVersionByte(std::istream &is)
{
	char c;
	is.read(&c, 1);
	if (is.gcount() != 1)
		return SAVE_FILE_VERSION_NONE;
	return (u8)c;
}

// Reads exactly len bytes or reports that the file ends early.
bool readExactly(std::istream &is, u8 *dest, size_t len)
{
	is.read((char *)dest, len);
	return (size_t)is.gcount() == len;
}

} // namespace

ServerMap::ServerMap(std::string savedir) :
	Map(dout_server),
	m_heightmap(NULL),
	m_savedir(savedir),
	m_map_saving_enabled(false),
	m_closed(false)
{
	try {
		// A directory with no entries holds nothing to lose: a new world.
		if (fs::PathExists(m_savedir) && isEmptyDirectory(m_savedir) == false) {
			loadMasterHeightmap();
			if (loadSectorFull(v2s16(0, 0)) == false) {
				// Only a sector (0,0) that is stored nowhere is made anew
				// from the world heightmap; a damaged one is not replaced.
				if (sectorStoredAnything(v2s16(0, 0)))
					throw LoadError("Failed to load sector (0,0)");
				getSector(v2s16(0, 0), true);
			}
			std::cout << "Server: Successfully loaded master heightmap and sector (0,0) from "
					<< savedir << ", assuming valid save directory." << std::endl;
			m_map_saving_enabled = true;
			removeAllTemporaries();
			return;
		}
		// A new world will be written there.
		m_map_saving_enabled = true;
	} catch (std::exception &e) {
		std::cout << "Server: Failed to load map from " << savedir
				<< ", exception: " << e.what() << std::endl;
		std::cout << "Please remove the map or fix it." << std::endl;
		std::cout << "WARNING: Map saving will be disabled." << std::endl;
		m_not_saving_reason = std::string("the map in ") + savedir +
				" could not be loaded (" + e.what() + ")";
	}

	std::cout << "Initializing new map." << std::endl;
	delete m_heightmap;
	m_heightmap = new UnlimitedHeightmap(WORLD_HM_BLOCKSIZE, WORLD_HM_RANDMAX,
			WORLD_HM_RANDFACTOR, WORLD_HM_BASEVALUE);
	try {
		// Loading needs sector (0,0) beside the world heightmap: a new
		// world is written complete by its first save, whenever the run
		// ends.
		if (m_map_saving_enabled)
			getSector(v2s16(0, 0), true);
		save(false);
	} catch (...) {
		// No destructor runs for a half-built map.
		delete m_heightmap;
		m_heightmap = NULL;
		throw;
	}
}

ServerMap::~ServerMap()
{
	closeSaving();
	delete m_heightmap;
	m_heightmap = NULL;
}

void ServerMap::closeSaving()
{
	if (m_closed)
		return;
	m_closed = true;
	try {
		saveFinal();
	} catch (std::exception &e) {
		std::cout << "Server: Failed to save map to " << m_savedir
				<< ", exception: " << e.what() << std::endl;
	}
}

void ServerMap::saveFinal()
{
	m_closed = true;
	if (m_map_saving_enabled) {
		save(true);
		std::cout << "Server: saved map to " << m_savedir << std::endl;
	} else {
		std::cout << "Server: map not saved" << std::endl;
	}
}

void ServerMap::printNotSavingWarning()
{
	std::cout << "WARNING: This run's changes will not be kept: " << m_not_saving_reason << "."
			<< std::endl;
}

bool ServerMap::isEmptyDirectory(const std::string &path)
{
	DIR *d = opendir(path.c_str());
	if (d == NULL)
		return false; // a file, or unreadable: not ours to call empty
	bool empty = true;
	while (struct dirent *e = readdir(d)) {
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
			empty = false;
			break;
		}
	}
	closedir(d);
	return empty;
}

bool ServerMap::sectorStoredAnything(v2s16 p)
{
	// Temporaries are hidden and skipped by the listing: they hold nothing
	// a save completed.
	return fs::PathExists(getSectorDir(p) + "/heightmap") ||
			fs::GetDirListing(getSectorDir(p)).empty() == false;
}

void ServerMap::removeAllTemporaries()
{
	removeTemporaries(m_savedir, false);
	std::vector<fs::DirListNode> sectors = fs::GetDirListing(m_savedir + "/sectors");
	for (const fs::DirListNode &n : sectors) {
		try {
			getSectorPos(n.name);
		} catch (InvalidFilenameException &e) {
			continue; // not a directory this map writes
		}
		if (n.dir)
			removeTemporaries(m_savedir + "/sectors/" + n.name, true);
	}
}

void ServerMap::removeTemporaries(const std::string &dir, bool sector_dir)
{
	DIR *d = opendir(dir.c_str());
	if (d == NULL)
		return;
	std::vector<std::string> names;
	while (struct dirent *e = readdir(d)) {
		std::string name = e->d_name;
		if (isOwnTemporaryName(name, sector_dir))
			names.push_back(name);
	}
	closedir(d);
	for (const std::string &name : names) {
		if (unlink((dir + "/" + name).c_str()) == 0)
			m_dout << "ServerMap: Removed left-over " << dir << "/" << name << std::endl;
	}
}

bool ServerMap::isOwnTemporaryName(const std::string &name, bool sector_dir)
{
	// ".<name>.tmp" for a name this map writes there: the world heightmap
	// in the save directory; a sector heightmap or a block file in a
	// sector directory.
	const std::string suffix = ".tmp";
	if (name.size() < 1 + suffix.size() + 1 || name[0] != '.' ||
			name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
		return false;
	std::string inner = name.substr(1, name.size() - 1 - suffix.size());
	if (sector_dir == false)
		return inner == "master_heightmap";
	if (inner == "heightmap")
		return true;
	try {
		getBlockPos("00000000", inner);
		return true;
	} catch (InvalidFilenameException &e) {
		return false;
	}
}

MapSector *ServerMap::getSectorNoGenerate(v2s16 p)
{
	checkSectorPos(p);
	MapSector *sector = getSectorNoGenerateNoEx(p);
	if (sector == NULL)
		throw InvalidPositionException();
	return sector;
}

MapSector *ServerMap::getSectorNoGenerateNoEx(v2s16 p)
{
	MapSector *sector = Map::getSectorNoGenerateNoEx(p);
	if (sector != NULL || sectorPosOverLimit(p))
		return sector;
	// Generation asks for every height beyond a new sector's border, most
	// of them in sectors that exist nowhere: each is looked for on disk once.
	if (isKnownAbsent(p))
		return NULL;
	if (loadSectorFull(p) == false) {
		rememberAbsent(p);
		return NULL;
	}
	return Map::getSectorNoGenerateNoEx(p);
}

bool ServerMap::isKnownAbsent(v2s16 p)
{
	std::lock_guard<std::mutex> lock(m_absent_mutex);
	return m_absent.count(absentKey(p)) != 0;
}

void ServerMap::rememberAbsent(v2s16 p)
{
	std::lock_guard<std::mutex> lock(m_absent_mutex);
	// Only a cache: a full one starts over rather than growing without end.
	if (m_absent.size() >= ABSENT_SECTORS_MAX)
		m_absent.clear();
	m_absent.insert(absentKey(p));
}

void ServerMap::forgetAbsent(v2s16 p)
{
	std::lock_guard<std::mutex> lock(m_absent_mutex);
	m_absent.erase(absentKey(p));
}

MapSector *ServerMap::getSector(v2s16 p, bool generate)
{
	checkSectorPos(p);
	MapSector *found = getSectorNoGenerateNoEx(p);
	if (found != NULL)
		return found;
	if (generate == false || m_heightmap == NULL)
		throw InvalidPositionException();

	f32 corners[4] = {
		m_heightmap->getGroundHeight(p + v2s16(0, 0), true),
		m_heightmap->getGroundHeight(p + v2s16(1, 0), true),
		m_heightmap->getGroundHeight(p + v2s16(1, 1), true),
		m_heightmap->getGroundHeight(p + v2s16(0, 1), true),
	};

	HeightmapBlockGenerator *gen = new HeightmapBlockGenerator(p, &m_hwrapper);
	FixedHeightmap *grid = gen->m_heightmap;
	MapSector *sector = new MapSector(this, p, gen);
	sector->setHeightmap(grid);
	MapSector *loaded = insertSector(sector);
	if (loaded != sector)
		return loaded; // another caller made it first; ours is gone

	// The sector is registered before its grid is generated: the grid's
	// writes toward its own node columns then land in the grid itself, with
	// the value it stores anyway, instead of each being refused with an
	// exception and a look on disk. Those into the neighbours land there.
	// If generation fails (a neighbour that cannot be loaded), the
	// half-made sector is taken out again.
	try {
		grid->generateContinued(SECTOR_HM_RANDMAX, SECTOR_HM_RANDFACTOR, corners);
	} catch (...) {
		core::list<v2s16> failed;
		failed.push_back(p);
		deleteSectors(failed);
		throw;
	}
	return sector;
}

void ServerMap::save(bool only_changed)
{
	if (m_map_saving_enabled == false) {
		std::cout << "WARNING: Not saving map, saving disabled." << std::endl;
		printNotSavingWarning();
		return;
	}
	if (only_changed)
		std::cout << "ServerMap: Saving changed parts of map..." << std::endl;
	else
		std::cout << "ServerMap: Saving whole map..." << std::endl;

	saveMasterHeightmap();

	u32 sector_meta_count = 0;
	u32 block_count = 0;
	std::lock_guard<std::recursive_mutex> lock(m_sectors_mutex); // for the walk of m_sectors
	for (core::map<v2s16, MapSector *>::Iterator i = m_sectors.getIterator();
			i.atEnd() == false; i++) {
		MapSector *sector = i.getNode()->getValue();
		if (sector->differs_from_disk || only_changed == false) {
			saveSectorMeta(sector);
			sector_meta_count++;
		}
		core::list<MapBlock *> blocks = sector->getBlocks();
		for (core::list<MapBlock *>::Iterator j = blocks.begin(); j != blocks.end(); j++) {
			MapBlock *block = *j;
			if (block->getChangedFlag() || only_changed == false) {
				saveBlock(block);
				block_count++;
			}
		}
	}

	u32 deleted_count = deleteUnusedSectors(SECTOR_UNLOAD_TIMEOUT_S);

	std::cout << "ServerMap: Written: " << sector_meta_count << " sector metadata files, "
			<< block_count << " block files, " << deleted_count
			<< " sectors unloaded from memory." << std::endl;
}

void ServerMap::createDir(std::string path)
{
	if (fs::CreateDir(path) == false) {
		m_dout << "ServerMap: Failed to create directory \"" << path << "\"" << std::endl;
		throw BaseException("ServerMap failed to create directory");
	}
}

std::string ServerMap::getSectorSubDir(v2s16 p)
{
	char cc[9];
	snprintf(cc, sizeof(cc), "%.4x%.4x", (unsigned int)(u16)p.X, (unsigned int)(u16)p.Y);
	return std::string(cc);
}

std::string ServerMap::getSectorDir(v2s16 p)
{
	return m_savedir + "/sectors/" + getSectorSubDir(p);
}

v2s16 ServerMap::getSectorPos(std::string dirname)
{
	unsigned int x, y;
	if (dirname.size() != 8 || sscanf(dirname.c_str(), "%4x%4x", &x, &y) != 2)
		throw InvalidFilenameException("Invalid sector directory name");
	v2s16 p((s16)(u16)x, (s16)(u16)y);
	// The scan also takes signs, blanks and "0x": only the one name this map
	// writes for a position is that position's, so no two names alias.
	if (getSectorSubDir(p) != dirname)
		throw InvalidFilenameException("Invalid sector directory name");
	return p;
}

v3s16 ServerMap::getBlockPos(std::string sectordir, std::string blockfile)
{
	v2s16 p2d = getSectorPos(sectordir);
	unsigned int y;
	if (blockfile.size() != 4 || sscanf(blockfile.c_str(), "%4x", &y) != 1)
		throw InvalidFilenameException("Invalid block filename");
	char cc[5];
	snprintf(cc, sizeof(cc), "%.4x", y & 0xffff);
	if (blockfile != cc)
		throw InvalidFilenameException("Invalid block filename");
	return v3s16(p2d.X, (s16)(u16)y, p2d.Y);
}

void ServerMap::saveMasterHeightmap()
{
	createDir(m_savedir);
	SharedBuffer<u8> hmdata = m_heightmap->serialize(SAVE_FILE_VERSION);
	Buffer<u8> data(1 + hmdata.getSize());
	data[0] = SAVE_FILE_VERSION;
	memcpy(&data[1], *hmdata, hmdata.getSize());
	std::string error;
	if (writeFileReplacing(m_savedir, "master_heightmap", *data, data.getSize(), error)
			== false) {
		m_dout << "ServerMap: Failed to write " << m_savedir << "/master_heightmap: "
				<< error << std::endl;
		throw FileNotGoodException("Cannot open master heightmap");
	}
}

void ServerMap::loadMasterHeightmap()
{
	std::ifstream is((m_savedir + "/master_heightmap").c_str(), std::ios_base::binary);
	if (is.good() == false)
		throw FileNotGoodException("Cannot open master heightmap");
	u8 version = readVersionByte(is);
	UnlimitedHeightmap *hm = UnlimitedHeightmap::deSerialize(is, version);
	if (m_heightmap != NULL) {
		delete hm;
		return;
	}
	m_heightmap = hm;
}

void ServerMap::saveSectorMeta(MapSector *sector)
{
	v2s16 pos = sector->getPos();
	createDir(m_savedir);
	createDir(m_savedir + "/sectors");
	std::string dir = getSectorDir(pos);
	createDir(dir);

	FixedHeightmap *grid = sector->getHeightmap();
	u32 len = grid->serializedLength(SAVE_FILE_VERSION);
	Buffer<u8> data(1 + len);
	data[0] = SAVE_FILE_VERSION;
	grid->serialize(&data[1], SAVE_FILE_VERSION);
	std::string error;
	if (writeFileReplacing(dir, "heightmap", *data, data.getSize(), error) == false) {
		m_dout << "ServerMap: Failed to write " << dir << "/heightmap: " << error << std::endl;
		throw FileNotGoodException("Cannot open sector heightmap");
	}
	// The sector now loads from disk.
	forgetAbsent(pos);
	sector->differs_from_disk = false;
}

void ServerMap::loadSectorMeta(std::string dirname)
{
	v2s16 p = getSectorPos(dirname);
	std::string path = m_savedir + "/sectors/" + dirname + "/heightmap";
	std::ifstream is(path.c_str(), std::ios_base::binary);
	if (is.good() == false)
		throw FileNotGoodException("Cannot open sector heightmap");
	u8 version = readVersionByte(is);
	u32 len = FixedHeightmap::serializedLength(version, SECTOR_HM_BLOCKSIZE);
	Buffer<u8> data(len);
	if (readExactly(is, *data, len) == false)
		throw SerializationError("Sector heightmap file is truncated");

	std::unique_ptr<FixedHeightmap> grid(
			new FixedHeightmap(&m_hwrapper, p, SECTOR_HM_BLOCKSIZE));
	grid->deSerialize(*data, version);
	std::unique_ptr<HeightmapBlockGenerator> gen(new HeightmapBlockGenerator(grid.get()));

	MapSector *sector = Map::getSectorNoGenerateNoEx(p);
	if (sector == NULL) {
		sector = new MapSector(this, p, gen.release());
		sector->setHeightmap(grid.release());
		sector = insertSector(sector);
	} else {
		sector->changeBlockGen(gen.release());
		sector->setHeightmap(grid.release());
	}
	sector->differs_from_disk = false;
}

bool ServerMap::loadSectorFull(v2s16 p)
{
	std::string sectorsubdir = getSectorSubDir(p);
	// The common case, a sector that was never stored, without a throw.
	if (fs::PathExists(m_savedir + "/sectors/" + sectorsubdir + "/heightmap") == false)
		return false;
	try {
		loadSectorMeta(sectorsubdir);
	} catch (std::exception &e) {
		// Missing, unreadable, damaged or of another version: not stored.
		return false;
	}
	forgetAbsent(p);

	std::vector<fs::DirListNode> list =
			fs::GetDirListing(m_savedir + "/sectors/" + sectorsubdir);
	// Top down, so that each block's sunlight pass sees the block above it
	// already loaded: the result no longer depends on the order of the
	// listing, and a missing block above is looked for once, not per block.
	std::vector<std::pair<s16, std::string>> blockfiles;
	for (size_t i = 0; i < list.size(); i++) {
		if (list[i].dir)
			continue;
		try {
			v3s16 p3d = getBlockPos(sectorsubdir, list[i].name);
			blockfiles.push_back(std::make_pair(p3d.Y, list[i].name));
		} catch (InvalidFilenameException &e) {
			// "heightmap" and anything else that is no block file
		}
	}
	std::sort(blockfiles.begin(), blockfiles.end(),
			[](const std::pair<s16, std::string> &a, const std::pair<s16, std::string> &b) {
				return a.first > b.first;
			});
	for (size_t i = 0; i < blockfiles.size(); i++)
		loadBlock(sectorsubdir, blockfiles[i].second);
	return true;
}

void ServerMap::saveBlock(MapBlock *block)
{
	v3s16 p3d = block->getPos();
	v2s16 p2d(p3d.X, p3d.Z);
	createDir(m_savedir);
	createDir(m_savedir + "/sectors");
	std::string dir = getSectorDir(p2d);
	createDir(dir);

	char cc[5];
	snprintf(cc, sizeof(cc), "%.4x", (unsigned int)(u16)p3d.Y);

	u32 len = block->serializedLength(SAVE_FILE_VERSION);
	Buffer<u8> data(1 + len);
	data[0] = SAVE_FILE_VERSION;
	block->serialize(&data[1], SAVE_FILE_VERSION);
	std::string error;
	if (writeFileReplacing(dir, cc, *data, data.getSize(), error) == false) {
		m_dout << "ServerMap: Failed to write " << dir << "/" << cc << ": " << error
				<< std::endl;
		throw FileNotGoodException("Cannot open block data");
	}
	block->resetChangedFlag();
}

void ServerMap::loadBlock(std::string sectordir, std::string blockfile)
{
	// The name comes from the disk: it must be a block file name before it
	// becomes part of a path.
	v3s16 p3d = getBlockPos(sectordir, blockfile);
	std::string path = m_savedir + "/sectors/" + sectordir + "/" + blockfile;
	std::ifstream is(path.c_str(), std::ios_base::binary);
	if (is.good() == false)
		throw FileNotGoodException("Cannot open block file");
	u8 version = readVersionByte(is);
	u32 len = MapBlock::serializedLength(version);
	Buffer<u8> data(len);
	if (readExactly(is, *data, len) == false)
		throw SerializationError("Block file is truncated");

	MapSector *sector = getSector(v2s16(p3d.X, p3d.Z), true);
	MapBlock *block = sector->getBlockNoCreateNoEx(p3d.Y);
	if (block != NULL) {
		block->deSerialize(*data, version);
	} else {
		std::unique_ptr<MapBlock> newblock(sector->createBlankBlockNoInsert(p3d.Y));
		newblock->deSerialize(*data, version);
		sector->insertBlock(newblock.get());
		block = newblock.release();
	}
	block->resetChangedFlag();
}
