#include "convertmap.h"
#include "debug.h"
#include "dirstore.h"
#include <algorithm>
#include <vector>

// Records per save of the copy: big saves, bounded memory.
static const size_t CONVERT_BLOCKS_PER_SAVE = 2000;

namespace
{

// Whether a directory or SQLite target already holds something: anything
// in its directory counts, so that nothing of it is overwritten.
bool directoryHoldsSomething(const std::string &dir)
{
	DirStore probe(dir, dout_server);
	return probe.holdsWorld();
}

} // namespace

int convertMap(const Options &o, std::ostream &err)
{
	Options to = o;
	to.store = o.to_store;
	to.map_dir = o.to_map;
	to.database = o.to_database;
	if (to.store != WORLD_STORE_POSTGRESQL && directoryHoldsSomething(to.map_dir)) {
		err << "ERROR: The target " << to.map_dir << " already holds a world; nothing written."
			<< std::endl;
		return 1;
	}
	std::unique_ptr<WorldStore> source, target;
	std::string source_name, target_name;
	try {
		source = openOptionsStore(o, source_name);
		if (!source->holdsWorld()) {
			err << "ERROR: No world in " << source_name << "." << std::endl;
			return 1;
		}
		target = openOptionsStore(to, target_name);
		if (target->holdsWorld()) {
			err << "ERROR: The target " << target_name
				<< " already holds a world; nothing written." << std::endl;
			return 1;
		}
	} catch (std::exception &e) {
		err << "ERROR: Cannot open the world: " << e.what() << std::endl;
		return 1;
	}

	try {
		std::vector<v2s16> sectors = source->listSectors();
		// In the order of the databases' keys (X, then the sector's Y as
		// the blocks' Z): each save then adds to the end of the target's
		// tables, whose pages fill up instead of splitting half-empty.
		std::sort(sectors.begin(), sectors.end(), [](v2s16 a, v2s16 b) {
			return a.X != b.X ? a.X < b.X : a.Y < b.Y;
		});
		WorldSaveUnit unit;
		if (!source->readMaster(unit.master))
			throw WorldStoreError("the world heightmap vanished from the source");
		size_t blocks = 0, done_sectors = 0;
		std::string report;
		auto flush = [&]() {
			target->save(unit, report);
			unit.sectors.clear();
			unit.blocks.clear();
			err << "Copied " << done_sectors << " of " << sectors.size() << " sectors, "
				<< blocks << " blocks" << std::endl;
		};
		for (v2s16 p : sectors) {
			std::string bytes;
			if (source->readSectorMeta(p, bytes))
				unit.sectors.push_back(std::make_pair(p, bytes));
			for (WorldStore::SectorBlock &b : source->readSectorBlocks(p)) {
				if (!b.found)
					continue;
				unit.blocks.push_back(std::make_pair(v3s16(p.X, b.y, p.Y), std::move(b.bytes)));
				blocks++;
			}
			done_sectors++;
			if (unit.blocks.size() >= CONVERT_BLOCKS_PER_SAVE)
				flush();
		}
		flush();
		// The world's settings (accounts, bans, spawn) go with it.
		std::string meta;
		bool has_meta = source->readMetadata(meta);
		if (has_meta)
			target->writeMetadata(meta);

		// The copy read back against the source.
		size_t checked = 0;
		std::string a, b;
		if (!target->readMaster(b) || b != unit.master)
			throw WorldStoreError("the world heightmap differs in the copy");
		bool target_meta = target->readMetadata(b);
		if (target_meta != has_meta || (has_meta && b != meta))
			throw WorldStoreError("the world metadata differs in the copy");
		if (target->listSectors().size() != sectors.size())
			throw WorldStoreError("the copy holds another number of sectors");
		for (v2s16 p : sectors) {
			bool ha = source->readSectorMeta(p, a), hb = target->readSectorMeta(p, b);
			if (ha != hb || a != b)
				throw WorldStoreError("a sector heightmap differs in the copy");
			std::vector<s16> ys = source->listBlocks(p);
			if (target->listBlocks(p).size() != ys.size())
				throw WorldStoreError("a sector holds another number of blocks in the copy");
			for (s16 y : ys) {
				v3s16 q(p.X, y, p.Y);
				if (!source->readBlock(q, a))
					continue;
				if (!target->readBlock(q, b) || a != b)
					throw WorldStoreError("a block differs in the copy");
				checked++;
			}
		}
		err << "Verified: " << sectors.size() << " sectors and " << checked
			<< " blocks in " << target_name << " equal those in " << source_name << "."
			<< std::endl;
	} catch (std::exception &e) {
		err << "ERROR: Converting the world failed: " << e.what() << std::endl;
		return 1;
	}
	return 0;
}
