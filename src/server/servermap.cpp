#include "servermap.h"
#include "dirstore.h"
#include "mapblock.h"
#include "mapsector.h"
#include "heightmapblockgenerator.h"
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

// Version byte written in front of every record.
static const u8 SAVE_FILE_VERSION = 1;
// Read as the version of a record that holds not even its version byte.
static const u8 SAVE_FILE_VERSION_NONE = 255;
// Sectors not looked up for this long are unloaded after each save.
static const float SECTOR_UNLOAD_TIMEOUT_S = 600.0;
// Blocks of a save serialized by up to this many threads, each given at
// least the second number of blocks.
static const size_t SAVE_SERIALIZE_THREADS_MAX = 4;
static const size_t SAVE_SERIALIZE_BLOCKS_PER_THREAD = 128;
// Sectors remembered as absent from the store before the memory starts over.
static const size_t ABSENT_SECTORS_MAX = 1 << 20;

namespace
{

// The version byte of a record; SAVE_FILE_VERSION_NONE when it is empty, so
// that an empty record reads as one of an unsupported version.
u8 versionByte(const std::string &bytes)
{
	return bytes.empty() ? SAVE_FILE_VERSION_NONE : (u8)bytes[0];
}

// The record's bytes after its version byte, at least len of them, or a
// SerializationError with what.
const u8 *recordBody(const std::string &bytes, size_t len, const char *what)
{
	if (bytes.size() < 1 + len)
		throw SerializationError(what);
	return (const u8 *)bytes.data() + 1;
}

// A seed for a new world's terrain.
uint64_t drawTerrainSeed()
{
	std::random_device device;
	return ((uint64_t)device() << 32) ^ device();
}

} // namespace

ServerMap::ServerMap(std::string savedir) :
	ServerMap(createDirStore(savedir), savedir)
{
}

ServerMap::ServerMap(std::unique_ptr<WorldStore> store, std::string name,
		std::optional<uint64_t> terrain_seed) :
	Map(dout_server),
	m_terrain_seed(terrain_seed ? *terrain_seed : drawTerrainSeed()),
	m_heightmap(NULL),
	m_savedir(name),
	m_store(std::move(store)),
	m_map_saving_enabled(false)
{
	std::string meta_bytes = WorldMetadata().serialize();
	try {
		// A world whose settings (accounts, bans) cannot be read is not
		// written over.
		if (m_store->readMetadata(meta_bytes) &&
				WorldMetadata::deserialize(meta_bytes, m_metadata) == false)
			throw LoadError("the world metadata is damaged");
		adoptTerrainSeed();
		if (m_store->holdsWorld()) {
			loadMasterHeightmap();
			if (loadSectorFull(v2s16(0, 0)) == false) {
				// Only a sector (0,0) that is stored nowhere is made anew
				// from the world heightmap; a damaged one is not replaced.
				if (m_store->sectorStoredAnything(v2s16(0, 0)))
					throw LoadError("Failed to load sector (0,0)");
				getSector(v2s16(0, 0), true);
			}
			std::cout << "Server: Successfully loaded master heightmap and sector (0,0) from "
					<< m_savedir << ", assuming valid save directory." << std::endl;
			m_map_saving_enabled = true;
			m_meta_writer.reset(new MetadataWriter(*m_store, meta_bytes, m_dout));
			m_store->removeLeftovers();
			// Listed once: every other sector is then known absent without
			// a look into the store.
			rememberStoredSectors(m_store->listSectors());
			return;
		}
		// A new world will be written there; the store holds no sector.
		m_map_saving_enabled = true;
		m_meta_writer.reset(new MetadataWriter(*m_store, meta_bytes, m_dout));
		rememberStoredSectors(std::vector<v2s16>());
	} catch (std::exception &e) {
		std::cout << "Server: Failed to load map from " << m_savedir
				<< ", exception: " << e.what() << std::endl;
		std::cout << "Please remove the map or fix it." << std::endl;
		std::cout << "WARNING: Map saving will be disabled." << std::endl;
		m_map_saving_enabled = false;
		m_meta_writer.reset();
		m_metadata = WorldMetadata();
		adoptTerrainSeed();
		m_not_saving_reason = std::string("the map in ") + m_savedir +
				" could not be loaded (" + e.what() + ")";
	}

	std::cout << "Initializing new map." << std::endl;
	delete m_heightmap;
	m_heightmap = new UnlimitedHeightmap(WORLD_HM_BLOCKSIZE, WORLD_HM_RANDMAX,
			WORLD_HM_RANDFACTOR, WORLD_HM_BASEVALUE);
	m_heightmap->setSeed(m_terrain_seed);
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

ServerMap::ServerMap(std::unique_ptr<WorldStore> store, std::string name, ReadOnly) :
	Map(dout_server),
	m_terrain_seed(0), // nothing is generated
	m_heightmap(NULL),
	m_savedir(name),
	m_store(std::move(store)),
	m_map_saving_enabled(false),
	m_not_saving_reason("the world was opened only to be read"),
	m_closed(true)
{
	// For a look only: a damaged record leaves the metadata empty.
	std::string bytes;
	if (m_store->readMetadata(bytes))
		WorldMetadata::deserialize(bytes, m_metadata);
}

void ServerMap::adoptTerrainSeed()
{
	std::string stored = m_metadata.get(TERRAIN_SEED_KEY);
	if (!stored.empty()) {
		char *end = NULL;
		errno = 0;
		unsigned long long v = strtoull(stored.c_str(), &end, 10);
		if (errno == 0 && end != NULL && *end == 0 && stored[0] != '-') {
			m_terrain_seed = v;
			return;
		}
	}
	// A world made before seeds were kept: its stored parts stay as they
	// are and new ones continue them from this seed on.
	m_metadata.set(TERRAIN_SEED_KEY, std::to_string(m_terrain_seed));
}

ServerMap::~ServerMap()
{
	if (!m_closed) {
		try {
			saveFinal();
		} catch (std::exception &e) {
			std::cout << "Server: Failed to save map to " << m_savedir
					<< ", exception: " << e.what() << std::endl;
		}
	}
	delete m_heightmap;
	m_heightmap = NULL;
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

MapSector *ServerMap::getSectorNoGenerate(v2s16 p)
{
	checkSectorPos(p);
	MapSector *sector = getSectorNoGenerateNoEx(p);
	if (sector == NULL)
		throw InvalidPositionException();
	return sector;
}

void GenerationLock::lock()
{
	if (m_owner.load() == std::this_thread::get_id()) {
		m_depth++;
		return;
	}
	m_mutex.lock();
	m_owner.store(std::this_thread::get_id());
	m_depth = 1;
}

void GenerationLock::unlock()
{
	if (--m_depth > 0)
		return;
	m_owner.store(std::thread::id());
	m_mutex.unlock();
}

void GenerationLock::lock_shared()
{
	if (m_owner.load() == std::this_thread::get_id()) {
		m_depth++;
		return;
	}
	m_mutex.lock_shared();
}

void GenerationLock::unlock_shared()
{
	if (m_owner.load() == std::this_thread::get_id()) {
		unlock();
		return;
	}
	m_mutex.unlock_shared();
}

MapSector *ServerMap::getSectorNoGenerateNoEx(v2s16 p)
{
	MapSector *sector = Map::getSectorNoGenerateNoEx(p);
	if (sector != NULL || sectorPosOverLimit(p))
		return sector;
	// Generation asks for every height beyond a new sector's border, most
	// of them in sectors that exist nowhere: each is looked for once.
	if (isKnownAbsent(p))
		return NULL;
	// Read first, and inserted under the lock; read again under it only if
	// a sector left memory meanwhile (it may have been this one, saved
	// after the read).
	StoredSector stored;
	u64 unloads = m_unloads.load();
	readStoredSector(p, stored);
	std::lock_guard<GenerationLock> genlock(m_gen);
	// Another thread may have loaded or made it meanwhile.
	sector = Map::getSectorNoGenerateNoEx(p);
	if (sector != NULL)
		return sector;
	if (m_unloads.load() != unloads) {
		stored = StoredSector();
		readStoredSector(p, stored);
	}
	if (installSector(p, stored, NULL) == false) {
		rememberAbsent(p);
		return NULL;
	}
	return Map::getSectorNoGenerateNoEx(p);
}

bool ServerMap::isKnownAbsent(v2s16 p)
{
	std::lock_guard<std::mutex> lock(m_absent_mutex);
	if (m_stored_known && m_stored.count(absentKey(p)) == 0)
		return true;
	return m_absent.count(absentKey(p)) != 0;
}

void ServerMap::rememberStoredSectors(const std::vector<v2s16> &sectors)
{
	std::lock_guard<std::mutex> lock(m_absent_mutex);
	m_stored.clear();
	for (v2s16 p : sectors)
		m_stored.insert(absentKey(p));
	m_stored_known = true;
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
	if (m_stored_known)
		m_stored.insert(absentKey(p));
}

MapSector *ServerMap::getSector(v2s16 p, bool generate)
{
	checkSectorPos(p);
	MapSector *found = getSectorNoGenerateNoEx(p);
	if (found != NULL)
		return found;
	if (generate == false || m_heightmap == NULL)
		throw InvalidPositionException();
	// A sector nobody stored may still have logged edits (its maker died
	// before its save): read before the lock, given to its blocks as they
	// are made. Another's cache makes no blocks.
	SectorReplay replay;
	bool replayed = m_keeper != NULL && !m_keeper->cachedOnly(p);
	if (replayed)
		m_keeper->readReplay(p, replay);

	std::lock_guard<GenerationLock> genlock(m_gen);
	// Made meanwhile by another thread (or found on disk by it).
	found = getSectorNoGenerateNoEx(p);
	if (found != NULL)
		return found;
	if (replayed)
		keepReplay(p, replay);

	f32 corners[4] = {
		m_heightmap->getGroundHeight(p + v2s16(0, 0), true),
		m_heightmap->getGroundHeight(p + v2s16(1, 0), true),
		m_heightmap->getGroundHeight(p + v2s16(1, 1), true),
		m_heightmap->getGroundHeight(p + v2s16(0, 1), true),
	};

	// Owned here until the sector takes it: reading a neighbour's borders
	// may load that neighbour from the store, which throws on a damaged one.
	std::unique_ptr<HeightmapBlockGenerator> gen(new HeightmapBlockGenerator(p, &m_hwrapper));
	gen->setSeed(m_terrain_seed);
	// The generator only borrows its grid; the sector takes both.
	std::unique_ptr<FixedHeightmap> grid_owner(gen->m_heightmap);
	FixedHeightmap *grid = grid_owner.get();
	// The lines neighbours hold already (loaded from the store if need be),
	// taken before the new sector is registered.
	FixedHeightmap::Borders known = FixedHeightmap::neighbourBorders(
			[&](v2s16 offset) -> FixedHeightmap * {
				MapSector *n = getSectorNoGenerateNoEx(p + offset);
				return n == NULL ? NULL : n->getHeightmap();
			});
	grid->generateSeeded(SECTOR_HM_RANDMAX, SECTOR_HM_RANDFACTOR, corners, known,
			m_terrain_seed, DRAW_SECTOR_GRID, DRAW_SECTOR_LINE);
	MapSector *sector = new MapSector(this, p, sectorGenerator(p, gen.release()));
	sector->setHeightmap(grid_owner.release());
	return insertSector(sector);
}

s32 ServerMap::terrainTop(s16 x, s16 z)
{
	v2s16 sp = getNodeSectorPos(v2s16(x, z));
	getSector(sp, true);
	std::shared_lock<GenerationLock> genlock(m_gen);
	MapSector *sector = Map::getSectorNoGenerateNoEx(sp);
	if (sector == NULL)
		throw InvalidPositionException();
	return columnTop(sector->getHeightmap()->getGroundHeight(
			v2s16(x - sp.X * MAPBLOCK_SIDE, z - sp.Y * MAPBLOCK_SIDE)));
}

MapBlock *ServerMap::getBlock(v3s16 blockpos, bool generate)
{
	if (blockPosOverLimit(blockpos))
		throw InvalidPositionException();
	MapBlock *block = getLoadedBlockNoEx(blockpos);
	if (block != NULL)
		return block;
	v2s16 p2d(blockpos.X, blockpos.Z);
	// Loads or generates the sector (exclusive inside); it throws if it can't.
	getSector(p2d, generate);
	std::shared_lock<GenerationLock> genlock(m_gen);
	// Looked up again under the lock: the sector found above may have been
	// half made by another thread, whose failure takes it out again.
	MapSector *sector = Map::getSectorNoGenerateNoEx(p2d);
	if (sector == NULL)
		throw InvalidPositionException();
	return sector->getBlock(blockpos.Y, generate);
}

void ServerMap::save(bool only_changed)
{
	MapSave job;
	if (prepareSave(only_changed, job) == false)
		return;
	try {
		writeSave(job);
	} catch (...) {
		finishSave(job, false);
		throw;
	}
	finishSave(job, true);
}

bool ServerMap::prepareSave(bool only_changed, MapSave &job)
{
	// Grids and the world heightmap: no generation while they are copied.
	std::lock_guard<GenerationLock> genlock(m_gen);
	if (m_map_saving_enabled == false) {
		std::cout << "WARNING: Not saving map, saving disabled." << std::endl;
		printNotSavingWarning();
		return false;
	}
	if (only_changed)
		std::cout << "ServerMap: Saving changed parts of map..." << std::endl;
	else
		std::cout << "ServerMap: Saving whole map..." << std::endl;

	job.store = m_store.get();
	job.unit = WorldSaveUnit();
	job.metadata = m_meta_writer.get();
	m_meta_writer->post(m_metadata.serialize());
	job.unit.master = serializeMasterHeightmap();

	std::vector<MapBlock *> to_write;
	std::lock_guard<std::recursive_mutex> lock(m_sectors_mutex); // for the walk of m_sectors
	for (core::map<v2s16, MapSector *>::Iterator i = m_sectors.getIterator();
			i.atEnd() == false; i++) {
		MapSector *sector = i.getNode()->getValue();
		if (m_keeper != NULL && !m_keeper->mayWrite(sector->getPos())) {
			// Another's sector is only a cache: its changes are that
			// server's to write, and dropped here so that it can unload.
			// One whose lease is in doubt keeps them.
			if (m_keeper->cachedOnly(sector->getPos())) {
				sector->differs_from_disk = false;
				core::list<MapBlock *> blocks = sector->getBlocks();
				for (core::list<MapBlock *>::Iterator j = blocks.begin(); j != blocks.end(); j++)
					(*j)->resetChangedFlag();
			}
			continue;
		}
		if (sector->differs_from_disk || only_changed == false) {
			job.unit.sectors.push_back(std::make_pair(sector->getPos(),
					serializeSectorMeta(sector)));
			// Cleared now: a change while the save is written marks it again.
			sector->differs_from_disk = false;
		}
		core::list<MapBlock *> blocks = sector->getBlocks();
		for (core::list<MapBlock *>::Iterator j = blocks.begin(); j != blocks.end(); j++) {
			MapBlock *block = *j;
			if (block->getChangedFlag() || only_changed == false) {
				to_write.push_back(block);
				block->resetChangedFlag();
			}
		}
	}
	serializeBlocks(to_write, job.unit.blocks);
	job.keeper = m_keeper;
	if (m_keeper != NULL)
		for (MapBlock *block : to_write)
			job.seqs.push_back(std::make_pair(block->getPos(), m_keeper->blockSeq(block->getPos())));
	return true;
}

void ServerMap::serializeBlocks(const std::vector<MapBlock *> &blocks,
		std::vector<std::pair<v3s16, std::string>> &out)
{
	// Reading the nodes of thousands of blocks is bound by memory, so the
	// lock held meanwhile is held for less time with a few threads.
	size_t first = out.size();
	out.resize(first + blocks.size());
	size_t threads = std::min<size_t>(SAVE_SERIALIZE_THREADS_MAX,
			(blocks.size() + SAVE_SERIALIZE_BLOCKS_PER_THREAD - 1) /
					SAVE_SERIALIZE_BLOCKS_PER_THREAD);
	std::vector<std::exception_ptr> failures(std::max<size_t>(threads, 1));
	auto part = [&](size_t t) {
		try {
			size_t end = blocks.size() * (t + 1) / failures.size();
			for (size_t i = blocks.size() * t / failures.size(); i < end; i++) {
				out[first + i].first = blocks[i]->getPos();
				out[first + i].second = serializeBlock(blocks[i]);
			}
		} catch (...) {
			failures[t] = std::current_exception();
		}
	};
	std::vector<std::thread> helpers;
	for (size_t t = 1; t < threads; t++)
		helpers.emplace_back(part, t);
	part(0);
	for (std::thread &h : helpers)
		h.join();
	for (std::exception_ptr &f : failures)
		if (f)
			std::rethrow_exception(f);
}

void ServerMap::writeSave(MapSave &job)
{
	job.store->save(job.unit, job.report);
	std::string error;
	if (job.metadata != NULL && job.metadata->flush(error) == false)
		throw WorldStoreError("Cannot write the world metadata: " + error);
	if (job.keeper != NULL && !job.seqs.empty()) {
		try {
			job.keeper->blocksStored(job.seqs);
		} catch (std::exception &e) {
			// The blocks are stored; a reader that sees an older seq only
			// replays edits they hold already.
			job.report += std::string("ServerMap: the stored blocks' edit sequence was not"
										" written: ") + e.what() + "\n";
		}
	}
}

void ServerMap::setKeeper(SectorKeeper *keeper)
{
	std::lock_guard<GenerationLock> genlock(m_gen);
	m_keeper = keeper;
	core::list<v2s16> gone;
	{
		std::lock_guard<std::recursive_mutex> lock(m_sectors_mutex);
		for (core::map<v2s16, MapSector *>::Iterator i = m_sectors.getIterator();
				i.atEnd() == false; i++)
			gone.push_back(i.getNode()->getKey());
	}
	m_unloads++;
	deleteSectors(gone);
}

void ServerMap::dropSector(v2s16 p)
{
	std::lock_guard<GenerationLock> genlock(m_gen);
	if (Map::getSectorNoGenerateNoEx(p) == NULL)
		return;
	core::list<v2s16> gone;
	gone.push_back(p);
	m_unloads++;
	deleteSectors(gone);
	std::lock_guard<std::mutex> lock(m_replay_mutex);
	m_replays.erase(p);
}

MapBlock *ServerMap::insertBlockRecord(v3s16 p, const std::string &record)
{
	v2s16 p2d(p.X, p.Z);
	u8 version = versionByte(record);
	u32 len = MapBlock::serializedLength(version);
	const u8 *body = recordBody(record, len, "Block record is truncated");
	// Read, or its grid made (never its blocks), before the lock.
	getSector(p2d, true);
	std::lock_guard<GenerationLock> genlock(m_gen);
	MapSector *sector = Map::getSectorNoGenerateNoEx(p2d);
	if (sector == NULL)
		throw InvalidPositionException();
	MapBlock *block = sector->getBlockNoCreateNoEx(p.Y);
	if (block != NULL)
		return block;
	std::unique_ptr<MapBlock> made(sector->createBlankBlockNoInsert(p.Y));
	made->deSerialize((u8 *)body, version);
	made->resetChangedFlag();
	sector->insertBlock(made.get());
	return made.release();
}

void ServerMap::saveMetadataNow()
{
	if (m_meta_writer)
		m_meta_writer->post(m_metadata.serialize());
}

void ServerMap::finishSave(MapSave &job, bool written)
{
	// Unloading: no thread is making a block of a sector it deletes.
	std::lock_guard<GenerationLock> genlock(m_gen);
	m_dout << job.report;
	job.report.clear();
	if (written == false) {
		// Marked again, so that the next save writes it all; what was
		// unloaded meanwhile cannot have been (unloading waits for a save).
		for (const auto &s : job.unit.sectors) {
			MapSector *sector = Map::getSectorNoGenerateNoEx(s.first);
			if (sector != NULL)
				sector->differs_from_disk = true;
		}
		for (const auto &b : job.unit.blocks) {
			MapSector *sector = Map::getSectorNoGenerateNoEx(v2s16(b.first.X, b.first.Z));
			if (sector == NULL)
				continue;
			// A block deleted meanwhile has nothing to save.
			MapBlock *block = sector->getBlockNoCreateNoEx(b.first.Y);
			if (block != NULL)
				block->setChangedFlag();
		}
		return;
	}
	// The sectors written now load from the store.
	for (const auto &s : job.unit.sectors)
		forgetAbsent(s.first);
	u32 deleted_count = deleteUnchangedUnusedSectors(SECTOR_UNLOAD_TIMEOUT_S);
	std::cout << "ServerMap: Written: " << job.unit.sectors.size()
			<< " sector metadata files, " << job.unit.blocks.size() << " block files, "
			<< deleted_count << " sectors unloaded from memory." << std::endl;
}

static bool sectorHasUnsaved(MapSector *sector)
{
	if (sector->differs_from_disk)
		return true;
	core::list<MapBlock *> blocks = sector->getBlocks();
	for (core::list<MapBlock *>::Iterator j = blocks.begin(); j != blocks.end(); j++)
		if ((*j)->getChangedFlag())
			return true;
	return false;
}

static const u64 BLOCK_BYTES = sizeof(MapBlock) + MAPBLOCK_NODECOUNT * sizeof(MapNode);

u64 ServerMap::loadedBlockBytes()
{
	std::lock_guard<std::recursive_mutex> lock(m_sectors_mutex);
	u64 count = 0;
	for (core::map<v2s16, MapSector *>::Iterator i = m_sectors.getIterator();
			i.atEnd() == false; i++)
		count += i.getNode()->getValue()->getBlocks().getSize();
	return count * BLOCK_BYTES;
}

u32 ServerMap::unloadOverBudget(u64 budget, float working_set_s, bool &unsaved_wanted)
{
	unsaved_wanted = false;
	// Within the budget (the usual case): the block pool is not held up.
	if (loadedBlockBytes() <= budget)
		return 0;
	// Unloading: no thread is making a block of a sector it deletes.
	std::lock_guard<GenerationLock> genlock(m_gen);
	std::lock_guard<std::recursive_mutex> lock(m_sectors_mutex);
	u64 total = 0;
	// (unused seconds, position, bytes), least recently used first after the sort.
	std::vector<std::pair<float, std::pair<v2s16, u64> > > candidates;
	for (core::map<v2s16, MapSector *>::Iterator i = m_sectors.getIterator();
			i.atEnd() == false; i++) {
		MapSector *sector = i.getNode()->getValue();
		u64 bytes = sector->getBlocks().getSize() * BLOCK_BYTES;
		total += bytes;
		if (sector->usage_timer > working_set_s)
			candidates.push_back(std::make_pair(sector->usage_timer,
					std::make_pair(i.getNode()->getKey(), bytes)));
	}
	if (total <= budget)
		return 0;
	std::sort(candidates.begin(), candidates.end(),
			[](const std::pair<float, std::pair<v2s16, u64> > &a,
					const std::pair<float, std::pair<v2s16, u64> > &b) {
				return a.first > b.first;
			});
	core::list<v2s16> gone;
	for (const auto &c : candidates) {
		if (total <= budget)
			break;
		MapSector *sector = Map::getSectorNoGenerateNoEx(c.second.first);
		if (sector == NULL)
			continue;
		if (sectorHasUnsaved(sector)) {
			// Memory over data: only a save lets it go.
			unsaved_wanted = true;
			continue;
		}
		gone.push_back(c.second.first);
		total -= c.second.second;
	}
	m_unloads++;
	deleteSectors(gone);
	return gone.getSize();
}

static bool farFromAll(v2s16 p, const std::vector<v2s16> &near, s16 reach)
{
	for (const v2s16 &n : near)
		if (abs(p.X - n.X) <= reach && abs(p.Y - n.Y) <= reach)
			return false;
	return true;
}

u32 ServerMap::unloadFar(const std::vector<v2s16> &near, s16 reach, float unused_s,
		bool &unsaved_wanted)
{
	unsaved_wanted = false;
	// Looked for first without the generation lock: usually there are none.
	std::vector<v2s16> candidates;
	{
		std::lock_guard<std::recursive_mutex> lock(m_sectors_mutex);
		for (core::map<v2s16, MapSector *>::Iterator i = m_sectors.getIterator();
				i.atEnd() == false; i++) {
			MapSector *sector = i.getNode()->getValue();
			if (sector->usage_timer > unused_s && farFromAll(i.getNode()->getKey(), near, reach))
				candidates.push_back(i.getNode()->getKey());
		}
	}
	if (candidates.empty())
		return 0;
	std::lock_guard<GenerationLock> genlock(m_gen);
	std::lock_guard<std::recursive_mutex> lock(m_sectors_mutex);
	core::list<v2s16> gone;
	for (const v2s16 &p : candidates) {
		core::map<v2s16, MapSector *>::Node *n = m_sectors.find(p);
		// Gone, or used in the meantime: left alone.
		if (n == NULL || n->getValue()->usage_timer <= unused_s)
			continue;
		MapSector *sector = n->getValue();
		if (sectorHasUnsaved(sector)) {
			unsaved_wanted = true;
			continue;
		}
		gone.push_back(p);
	}
	m_unloads++;
	deleteSectors(gone);
	return gone.getSize();
}

u32 ServerMap::deleteUnchangedUnusedSectors(float timeout)
{
	std::lock_guard<std::recursive_mutex> lock(m_sectors_mutex);
	core::list<v2s16> unused;
	for (core::map<v2s16, MapSector *>::Iterator i = m_sectors.getIterator();
			i.atEnd() == false; i++) {
		MapSector *sector = i.getNode()->getValue();
		if (sector->usage_timer <= timeout || sector->differs_from_disk)
			continue;
		// Changed since the save was taken: kept for the next save.
		bool changed = false;
		core::list<MapBlock *> blocks = sector->getBlocks();
		for (core::list<MapBlock *>::Iterator j = blocks.begin(); j != blocks.end(); j++)
			if ((*j)->getChangedFlag())
				changed = true;
		if (!changed)
			unused.push_back(i.getNode()->getKey());
	}
	m_unloads++;
	deleteSectors(unused);
	return unused.getSize();
}

std::string ServerMap::getSectorSubDir(v2s16 p)
{
	return sectorDirName(p);
}

std::string ServerMap::getSectorDir(v2s16 p)
{
	return m_savedir + "/sectors/" + getSectorSubDir(p);
}

v2s16 ServerMap::getSectorPos(std::string dirname)
{
	return sectorPosFromDirName(dirname);
}

v3s16 ServerMap::getBlockPos(std::string sectordir, std::string blockfile)
{
	v2s16 p2d = getSectorPos(sectordir);
	return v3s16(p2d.X, blockYFromFileName(blockfile), p2d.Y);
}

std::string ServerMap::serializeMasterHeightmap()
{
	SharedBuffer<u8> hmdata = m_heightmap->serialize(SAVE_FILE_VERSION);
	std::string bytes(1 + hmdata.getSize(), '\0');
	bytes[0] = (char)SAVE_FILE_VERSION;
	memcpy(&bytes[1], *hmdata, hmdata.getSize());
	return bytes;
}

void ServerMap::loadMasterHeightmap()
{
	std::string bytes;
	if (m_store->readMaster(bytes) == false)
		throw FileNotGoodException("Cannot open master heightmap");
	std::istringstream is(bytes.empty() ? bytes : bytes.substr(1), std::ios_base::binary);
	UnlimitedHeightmap *hm = UnlimitedHeightmap::deSerialize(is, versionByte(bytes));
	if (m_heightmap != NULL) {
		delete hm;
		return;
	}
	m_heightmap = hm;
	m_heightmap->setSeed(m_terrain_seed);
}

std::string ServerMap::serializeSectorMeta(MapSector *sector)
{
	FixedHeightmap *grid = sector->getHeightmap();
	u32 len = grid->serializedLength(SAVE_FILE_VERSION);
	std::string bytes(1 + len, '\0');
	bytes[0] = (char)SAVE_FILE_VERSION;
	grid->serialize((u8 *)&bytes[1], SAVE_FILE_VERSION);
	return bytes;
}

void ServerMap::readStoredSector(v2s16 p, StoredSector &out)
{
	// The log first: a block read after it holds at least the seq it gives.
	if (m_keeper != NULL)
		m_keeper->readReplay(p, out.replay);
	out.found = m_store->readSectorMeta(p, out.meta);
	if (out.found)
		out.blocks = m_store->readSectorBlocks(p);
}

bool ServerMap::installSector(v2s16 p, StoredSector &stored,
		std::vector<std::pair<v3s16, std::string> > *skipped)
{
	if (stored.found == false || loadSectorMeta(p, stored.meta) == false)
		return false;
	forgetAbsent(p);
	loadSectorBlocks(p, stored.blocks, skipped, m_keeper != NULL ? &stored.replay : NULL);
	if (m_keeper != NULL)
		keepReplay(p, stored.replay);
	return true;
}

void ServerMap::keepReplay(v2s16 p, SectorReplay &replay)
{
	std::lock_guard<std::mutex> lock(m_replay_mutex);
	// Kept only while there is something to give a block made later.
	if (replay.edits.empty())
		m_replays.erase(p);
	else
		m_replays[p] = replay;
}

bool ServerMap::replayInto(MapBlock *block, const SectorReplay &replay, u64 after)
{
	v3s16 bp = block->getPos();
	v3s16 origin = bp * MAPBLOCK_SIDE;
	u64 last = 0;
	for (const LoggedEdit &e : replay.edits) {
		if (e.seq <= after || getNodeBlockPos(e.p) != bp)
			continue;
		MapNode n = e.n;
		block->setNode(e.p - origin, n);
		last = e.seq;
	}
	if (last == 0)
		return false;
	// Not as stored: written by this server's next save if it owns it.
	block->setChangedFlag();
	m_keeper->blockHolds(bp, last);
	return true;
}

// A sector's generator in a shared map: each block it makes gets the logged
// edits of blocks nobody stored (a server that made and edited them died
// before its save) before anyone sees it.
class ReplayingGenerator : public BlockGenerator
{
public:
	ReplayingGenerator(ServerMap &map, v2s16 p, BlockGenerator *inner) :
		m_map(map), m_p(p), m_inner(inner)
	{
	}
	MapBlock *makeBlock(MapSector *sector, s16 block_y) override
	{
		MapBlock *block = m_inner->makeBlock(sector, block_y);
		SectorReplay replay;
		{
			std::lock_guard<std::mutex> lock(m_map.m_replay_mutex);
			auto i = m_map.m_replays.find(m_p);
			if (i == m_map.m_replays.end())
				return block;
			// Copied, not taken: a maker that loses the race to insert
			// this block leaves the edits to the one that won.
			replay = i->second;
		}
		auto seq = replay.seqs.find(block_y);
		m_map.replayInto(block, replay, seq == replay.seqs.end() ? 0 : seq->second);
		return block;
	}

private:
	ServerMap &m_map;
	v2s16 m_p;
	std::unique_ptr<BlockGenerator> m_inner;
};

BlockGenerator *ServerMap::sectorGenerator(v2s16 p, BlockGenerator *inner)
{
	if (m_keeper == NULL)
		return inner;
	return new ReplayingGenerator(*this, p, inner);
}

bool ServerMap::loadSectorMeta(v2s16 p, const std::string &bytes)
{
	try {
		u8 version = versionByte(bytes);
		u32 len = FixedHeightmap::serializedLength(version, SECTOR_HM_BLOCKSIZE);
		const u8 *body = recordBody(bytes, len, "Sector heightmap file is truncated");
		std::unique_ptr<FixedHeightmap> grid(
				new FixedHeightmap(&m_hwrapper, p, SECTOR_HM_BLOCKSIZE));
		grid->deSerialize((u8 *)body, version);
		std::unique_ptr<HeightmapBlockGenerator> gen(new HeightmapBlockGenerator(grid.get()));
		gen->setSeed(m_terrain_seed);

		MapSector *sector = Map::getSectorNoGenerateNoEx(p);
		if (sector == NULL) {
			sector = new MapSector(this, p, sectorGenerator(p, gen.release()));
			sector->setHeightmap(grid.release());
			sector = insertSector(sector);
		} else {
			sector->changeBlockGen(sectorGenerator(p, gen.release()));
			sector->setHeightmap(grid.release());
		}
		sector->differs_from_disk = false;
	} catch (std::exception &e) {
		// Damaged or of another version: not stored.
		return false;
	}
	return true;
}

bool ServerMap::loadSectorFull(v2s16 p)
{
	StoredSector stored;
	std::lock_guard<GenerationLock> genlock(m_gen);
	readStoredSector(p, stored);
	return installSector(p, stored, NULL);
}

bool ServerMap::loadSectorSkippingDamaged(v2s16 p,
		std::vector<std::pair<v3s16, std::string> > &skipped)
{
	StoredSector stored;
	std::lock_guard<GenerationLock> genlock(m_gen);
	readStoredSector(p, stored);
	return installSector(p, stored, &skipped);
}

void ServerMap::loadSectorBlocks(v2s16 p, std::vector<WorldStore::SectorBlock> &stored,
		std::vector<std::pair<v3s16, std::string> > *skipped, const SectorReplay *replay)
{
	// Top down, so that each block's sunlight pass sees the block above it
	// already loaded: the result no longer depends on the order of the
	// listing, and a missing block above is looked for once, not per block.
	std::sort(stored.begin(), stored.end(),
			[](const WorldStore::SectorBlock &a, const WorldStore::SectorBlock &b) {
				return a.y > b.y;
			});
	for (WorldStore::SectorBlock &s : stored) {
		v3s16 p3d(p.X, s.y, p.Y);
		if (skipped == NULL) {
			loadBlock(p3d, s, replay);
			continue;
		}
		try {
			loadBlock(p3d, s, replay);
		} catch (std::exception &e) {
			skipped->push_back(std::make_pair(p3d, std::string(e.what())));
		}
	}
}

std::string ServerMap::serializeBlock(MapBlock *block)
{
	u32 len = block->serializedLength(SAVE_FILE_VERSION);
	std::string bytes(1 + len, '\0');
	bytes[0] = (char)SAVE_FILE_VERSION;
	block->serialize((u8 *)&bytes[1], SAVE_FILE_VERSION);
	return bytes;
}

void ServerMap::loadBlock(v3s16 p3d, const WorldStore::SectorBlock &stored,
		const SectorReplay *replay)
{
	if (stored.found == false)
		throw FileNotGoodException("Cannot open block file");
	const std::string &bytes = stored.bytes;
	u8 version = versionByte(bytes);
	u32 len = MapBlock::serializedLength(version);
	const u8 *body = recordBody(bytes, len, "Block file is truncated");

	MapSector *sector = getSector(v2s16(p3d.X, p3d.Z), true);
	MapBlock *block = sector->getBlockNoCreateNoEx(p3d.Y);
	u64 seq = 0;
	if (replay != NULL) {
		auto i = replay->seqs.find(p3d.Y);
		if (i != replay->seqs.end())
			seq = i->second;
		m_keeper->blockHolds(p3d, seq);
	}
	if (block != NULL) {
		block->deSerialize((u8 *)body, version);
		block->resetChangedFlag();
		if (replay != NULL)
			replayInto(block, *replay, seq);
	} else {
		std::unique_ptr<MapBlock> newblock(sector->createBlankBlockNoInsert(p3d.Y));
		newblock->deSerialize((u8 *)body, version);
		newblock->resetChangedFlag();
		// Complete before anyone sees it.
		if (replay != NULL)
			replayInto(newblock.get(), *replay, seq);
		sector->insertBlock(newblock.get());
		newblock.release();
	}
}
