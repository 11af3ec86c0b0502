/*
 * Lists, creates and tests paths through POSIX calls, reporting a failed call by an empty list or
 * false.
 */
#include "filesys.h"
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace fs
{

std::vector<DirListNode> GetDirListing(std::string path)
{
	std::vector<DirListNode> listing;
	DIR *dp = opendir(path.c_str());
	if (dp == NULL)
		return listing;
	struct dirent *dirp;
	while ((dirp = readdir(dp)) != NULL) {
		// Also drops the "." and ".." entries.
		if (dirp->d_name[0] == '.')
			continue;
		DirListNode node;
		node.name = dirp->d_name;
		node.dir = (dirp->d_type == DT_DIR);
		listing.push_back(node);
	}
	closedir(dp);
	return listing;
}

bool CreateDir(std::string path)
{
	int r = mkdir(path.c_str(), S_IRWXU | S_IRWXG | S_IROTH | S_IXOTH);
	if (r == 0)
		return true;
	return errno == EEXIST;
}

bool PathExists(std::string path)
{
	struct stat st;
	// stat follows symbolic links, so a link whose target is gone counts as nonexistent.
	return stat(path.c_str(), &st) == 0;
}

} // namespace fs
