#include "dirstore.h"
#include "debug.h"
#include "exceptions.h"
#include "filesys.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

enum FileKind
{
	FILE_MASTER,
	FILE_SECTOR_META,
	FILE_BLOCK,
	FILE_METADATA,
};

// Name of the metadata record's file, beside master_heightmap.
const char WORLD_META_FILE[] = "world_meta";

struct PendingFile
{
	std::string dir;
	std::string name;
	const std::string *bytes;
	FileKind kind;
	std::string error; // empty while all went well
};

std::string temporaryPath(const PendingFile &f)
{
	return f.dir + "/." + f.name + ".tmp";
}

// Writes the bytes to the file's temporary, on the disk before this returns
// when flush is set; on failure the temporary is removed and the reason
// kept.
void writeTemporary(PendingFile &f, bool flush)
{
	std::string tmppath = temporaryPath(f);
	int fd = open(tmppath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (fd < 0) {
		f.error = strerror(errno);
		return;
	}
	const char *data = f.bytes->data();
	size_t len = f.bytes->size(), done = 0;
	while (done < len) {
		ssize_t r = write(fd, data + done, len - done);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0) {
			// A write of 0 bytes to a regular file means no room.
			f.error = strerror(r < 0 ? errno : ENOSPC);
			break;
		}
		done += r;
	}
	if (flush && f.error.empty() && fsync(fd) != 0)
		f.error = strerror(errno);
	// Delayed allocation may report a full disk only here.
	if (close(fd) != 0 && f.error.empty())
		f.error = strerror(errno);
	if (!f.error.empty())
		unlink(tmppath.c_str());
}

// Waits until everything written to the file system that holds dir is on
// the disk: one wait for all of a save's files (one per file, even in
// parallel, costs a disk commit each).
bool syncFileSystem(const std::string &dir, std::string &error)
{
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) {
		error = strerror(errno);
		return false;
	}
	bool ok = syncfs(fd) == 0;
	if (!ok)
		error = strerror(errno);
	close(fd);
	return ok;
}

bool readWholeFile(const std::string &path, std::string &bytes)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat st;
	bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
	std::string out;
	if (ok) {
		out.resize(st.st_size);
		size_t done = 0;
		// Up to the size seen, or less if the file shrank meanwhile.
		while (done < out.size()) {
			ssize_t r = read(fd, &out[done], out.size() - done);
			if (r < 0 && errno == EINTR)
				continue;
			if (r <= 0) {
				ok = r == 0;
				break;
			}
			done += r;
		}
		out.resize(done);
	}
	close(fd);
	if (ok)
		bytes.swap(out);
	return ok;
}

bool isEmptyDirectory(const std::string &path)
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

// ".<name>.tmp" for a name this format writes there.
bool isOwnTemporaryName(const std::string &name, bool sector_dir)
{
	const std::string suffix = ".tmp";
	if (name.size() < 1 + suffix.size() + 1 || name[0] != '.' ||
			name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
		return false;
	std::string inner = name.substr(1, name.size() - 1 - suffix.size());
	if (sector_dir == false)
		return inner == "master_heightmap" || inner == WORLD_META_FILE;
	if (inner == "heightmap")
		return true;
	try {
		blockYFromFileName(inner);
		return true;
	} catch (InvalidFilenameException &e) {
		return false;
	}
}

} // namespace

std::string sectorDirName(v2s16 p)
{
	char cc[9];
	snprintf(cc, sizeof(cc), "%.4x%.4x", (unsigned int)(u16)p.X, (unsigned int)(u16)p.Y);
	return std::string(cc);
}

v2s16 sectorPosFromDirName(const std::string &name)
{
	unsigned int x, y;
	if (name.size() != 8 || sscanf(name.c_str(), "%4x%4x", &x, &y) != 2)
		throw InvalidFilenameException("Invalid sector directory name");
	v2s16 p((s16)(u16)x, (s16)(u16)y);
	// The scan also takes signs, blanks and "0x": only the one name written
	// for a position is that position's, so no two names alias.
	if (sectorDirName(p) != name)
		throw InvalidFilenameException("Invalid sector directory name");
	return p;
}

std::string blockFileName(s16 y)
{
	char cc[5];
	snprintf(cc, sizeof(cc), "%.4x", (unsigned int)(u16)y);
	return std::string(cc);
}

s16 blockYFromFileName(const std::string &name)
{
	unsigned int y;
	if (name.size() != 4 || sscanf(name.c_str(), "%4x", &y) != 1)
		throw InvalidFilenameException("Invalid block filename");
	if (blockFileName((s16)(u16)y) != name)
		throw InvalidFilenameException("Invalid block filename");
	return (s16)(u16)y;
}

DirStore::DirStore(const std::string &savedir, std::ostream &dout) :
	m_savedir(savedir), m_dout(dout)
{
}

std::unique_ptr<WorldStore> createDirStore(const std::string &savedir)
{
	return std::unique_ptr<WorldStore>(new DirStore(savedir, dout_server));
}

bool DirStore::holdsWorld()
{
	// A directory with no entries holds nothing to lose.
	return fs::PathExists(m_savedir) && isEmptyDirectory(m_savedir) == false;
}

bool DirStore::readMaster(std::string &bytes)
{
	return readWholeFile(m_savedir + "/master_heightmap", bytes);
}

bool DirStore::readSectorMeta(v2s16 p, std::string &bytes)
{
	return readWholeFile(sectorDir(p) + "/heightmap", bytes);
}

bool DirStore::readBlock(v3s16 p, std::string &bytes)
{
	return readWholeFile(sectorDir(v2s16(p.X, p.Z)) + "/" + blockFileName(p.Y), bytes);
}

std::vector<s16> DirStore::listBlocks(v2s16 p)
{
	std::vector<s16> ys;
	std::vector<fs::DirListNode> list = fs::GetDirListing(sectorDir(p));
	for (const fs::DirListNode &n : list) {
		if (n.dir)
			continue;
		try {
			ys.push_back(blockYFromFileName(n.name));
		} catch (InvalidFilenameException &e) {
			// "heightmap" and anything else that is no block file
		}
	}
	return ys;
}

std::vector<v2s16> DirStore::listSectors()
{
	std::vector<v2s16> out;
	for (const fs::DirListNode &n : fs::GetDirListing(m_savedir + "/sectors")) {
		if (!n.dir)
			continue;
		try {
			v2s16 p = sectorPosFromDirName(n.name);
			if (fs::PathExists(sectorDir(p) + "/heightmap"))
				out.push_back(p);
		} catch (InvalidFilenameException &e) {
			// not a directory of this format
		}
	}
	return out;
}

bool DirStore::sectorStoredAnything(v2s16 p)
{
	// Temporaries are hidden and skipped by the listing: they hold nothing
	// a save completed.
	return fs::PathExists(sectorDir(p) + "/heightmap") ||
			fs::GetDirListing(sectorDir(p)).empty() == false;
}

void DirStore::save(const WorldSaveUnit &unit, std::string &report)
{
	createDir(m_savedir, report);
	std::vector<PendingFile> files;
	files.reserve(unit.recordCount());
	std::set<v2s16> made;
	auto sectorDirFor = [&](v2s16 p) {
		std::string dir = sectorDir(p);
		if (made.insert(p).second) {
			if (made.size() == 1)
				createDir(m_savedir + "/sectors", report);
			createDir(dir, report);
		}
		return dir;
	};
	for (const auto &s : unit.sectors)
		files.push_back({sectorDirFor(s.first), "heightmap", &s.second, FILE_SECTOR_META, ""});
	for (const auto &b : unit.blocks)
		files.push_back({sectorDirFor(v2s16(b.first.X, b.first.Z)), blockFileName(b.first.Y),
				&b.second, FILE_BLOCK, ""});
	// Last: a world heightmap never stands on disk before its sectors.
	files.push_back({m_savedir, "master_heightmap", &unit.master, FILE_MASTER, ""});

	// Removes the temporaries from renamed on, reports f and throws.
	auto fail = [&](const PendingFile &f, size_t renamed) {
		for (size_t i = renamed; i < files.size(); i++)
			unlink(temporaryPath(files[i]).c_str());
		report += "ServerMap: Failed to write " + f.dir + "/" + f.name + ": " + f.error + "\n";
		switch (f.kind) {
		case FILE_MASTER:
			throw FileNotGoodException("Cannot open master heightmap");
		case FILE_SECTOR_META:
			throw FileNotGoodException("Cannot open sector heightmap");
		default:
			throw FileNotGoodException("Cannot open block data");
		}
	};
	for (size_t i = 0; i < files.size(); i++) {
		writeTemporary(files[i], false);
		if (!files[i].error.empty())
			fail(files[i], 0);
	}
	// The data is on the disk before any name points to it, and the names
	// after the renames.
	std::string error;
	if (syncFileSystem(m_savedir, error) == false) {
		files.back().error = error;
		fail(files.back(), 0);
	}
	for (size_t i = 0; i < files.size(); i++) {
		std::string path = files[i].dir + "/" + files[i].name;
		if (rename(temporaryPath(files[i]).c_str(), path.c_str()) != 0) {
			files[i].error = strerror(errno);
			fail(files[i], i);
		}
	}
	if (syncFileSystem(m_savedir, error) == false) {
		report += "ServerMap: Failed to flush " + m_savedir + ": " + error + "\n";
		throw FileNotGoodException("Cannot flush save directory");
	}
}

bool DirStore::readMetadata(std::string &bytes)
{
	return readWholeFile(m_savedir + "/" + WORLD_META_FILE, bytes);
}

void DirStore::writeMetadata(const std::string &bytes)
{
	std::string report;
	createDir(m_savedir, report);
	PendingFile f{m_savedir, WORLD_META_FILE, &bytes, FILE_METADATA, ""};
	// One file: its own flush, not one of the whole file system.
	writeTemporary(f, true);
	if (f.error.empty() && rename(temporaryPath(f).c_str(), (m_savedir + "/" + f.name).c_str()) != 0) {
		f.error = strerror(errno);
		unlink(temporaryPath(f).c_str());
	}
	if (f.error.empty()) {
		int fd = open(m_savedir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0 || fsync(fd) != 0)
			f.error = strerror(errno);
		if (fd >= 0)
			close(fd);
	}
	if (!f.error.empty())
		throw WorldStoreError("Cannot write " + m_savedir + "/" + f.name + ": " + f.error);
}

void DirStore::createDir(const std::string &path, std::string &report)
{
	if (mkdir(path.c_str(), 0775) == 0 || (errno == EEXIST && fs::PathExists(path)))
		return;
	report += "ServerMap: Failed to create directory \"" + path + "\"\n";
	throw BaseException("ServerMap failed to create directory");
}

u64 DirStore::diskBytes()
{
	// Walked by hand (lstat, no link followed): what du counts.
	u64 total = 0;
	std::vector<std::string> dirs{m_savedir};
	while (!dirs.empty()) {
		std::string dir = dirs.back();
		dirs.pop_back();
		struct stat st;
		if (lstat(dir.c_str(), &st) != 0)
			continue;
		total += (u64)st.st_blocks * 512;
		DIR *d = opendir(dir.c_str());
		if (d == NULL)
			continue;
		while (struct dirent *e = readdir(d)) {
			if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
				continue;
			std::string path = dir + "/" + e->d_name;
			if (lstat(path.c_str(), &st) != 0)
				continue;
			if (S_ISDIR(st.st_mode))
				dirs.push_back(path);
			else
				total += (u64)st.st_blocks * 512;
		}
		closedir(d);
	}
	return total;
}

void DirStore::removeLeftovers()
{
	removeTemporaries(m_savedir, false);
	for (const fs::DirListNode &n : fs::GetDirListing(m_savedir + "/sectors")) {
		if (!n.dir)
			continue;
		try {
			sectorPosFromDirName(n.name);
		} catch (InvalidFilenameException &e) {
			continue; // not a directory of this format
		}
		std::string dir = m_savedir + "/sectors/" + n.name;
		removeTemporaries(dir, true);
		// A save killed between making a sector's directory and renaming
		// its first file leaves the directory empty; nothing reads it.
		if (isEmptyDirectory(dir) && rmdir(dir.c_str()) == 0)
			m_dout << "ServerMap: Removed empty sector directory " << dir << std::endl;
	}
}

void DirStore::removeTemporaries(const std::string &dir, bool sector_dir)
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
