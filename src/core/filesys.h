#ifndef FILESYS_HEADER
#define FILESYS_HEADER

#include <string>
#include <vector>

namespace fs
{

struct DirListNode
{
	std::string name; // without any directory part
	bool dir;
};

// Unsorted, in the order the system returns them; names beginning with "."
// are skipped. An unopenable directory gives an empty list.
std::vector<DirListNode> GetDirListing(std::string path);

// Mode 0775 before the umask. True if created or if the path already exists;
// parents are not created.
bool CreateDir(std::string path);

bool PathExists(std::string path);

} // namespace fs

#endif
