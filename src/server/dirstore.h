#ifndef DIRSTORE_HEADER
#define DIRSTORE_HEADER

// The directory format of a world (layout in servermap.h): its names, and
// the store that reads and writes it.
//
// A save writes every file to a hidden temporary beside it (".<name>.tmp"),
// waits once for the file system to hold them on disk, renames each over
// its old file, and waits once more for the renames: a save that returned
// survives a power cut, and an interrupted one leaves every file either old
// or new, never half-written.

#include "worldstore.h"
#include <ostream>
#include <string>
#include <vector>

// "%.4x%.4x" of the position as unsigned 16-bit values.
std::string sectorDirName(v2s16 p);
// Inverse of sectorDirName; InvalidFilenameException for any name that
// sectorDirName would not have written.
v2s16 sectorPosFromDirName(const std::string &name);
// "%.4x" of y as an unsigned 16-bit value.
std::string blockFileName(s16 y);
// Inverse of blockFileName; InvalidFilenameException as above.
s16 blockYFromFileName(const std::string &name);

class DirStore : public WorldStore
{
public:
	// savedir without a trailing slash; messages go to dout.
	DirStore(const std::string &savedir, std::ostream &dout);

	bool holdsWorld() override;
	bool readMaster(std::string &bytes) override;
	bool readSectorMeta(v2s16 p, std::string &bytes) override;
	bool readBlock(v3s16 p, std::string &bytes) override;
	std::vector<s16> listBlocks(v2s16 p) override;
	std::vector<v2s16> listSectors() override;
	bool sectorStoredAnything(v2s16 p) override;
	// Failures: BaseException for a directory that cannot be created,
	// FileNotGoodException naming the kind of file that could not be
	// written. Files renamed before a failure stay (each is complete).
	void save(const WorldSaveUnit &unit, std::string &report) override;
	// "world_meta" beside master_heightmap, through its temporary, the
	// file flushed before the rename and the directory after it.
	bool readMetadata(std::string &bytes) override;
	void writeMetadata(const std::string &bytes) override;
	// Removes ".<name>.tmp" files of this format's names (nothing else):
	// the world heightmap's and the metadata's in the save directory; sector
	// heightmaps' and blocks' in each sector directory; then every sector
	// directory left empty (of this format's names only).
	void removeLeftovers() override;
	std::string describe() override { return m_savedir; }
	// Every file and directory under the save directory.
	u64 diskBytes() override;

	std::string sectorDir(v2s16 p) const { return m_savedir + "/sectors/" + sectorDirName(p); }

private:
	// Creates path (mode 0775 before the umask) unless it exists. Failure:
	// a BaseException, and a line in report.
	void createDir(const std::string &path, std::string &report);
	void removeTemporaries(const std::string &dir, bool sector_dir);

	std::string m_savedir;
	std::ostream &m_dout;
};

#endif
