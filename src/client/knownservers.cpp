/*
 * Remembers server keys in a text file and compares later keys against it. checkServerKey answers
 * from the first line that names the server; without one it writes the lines it read plus a new
 * one to a temporary, then renames that into place. A changed key leaves the file untouched.
 */
#include "knownservers.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::string knownServersPath()
{
	const char *data = getenv("XDG_DATA_HOME");
	std::string base;
	if (data != NULL && data[0] == '/') {
		base = data;
	} else {
		const char *home = getenv("HOME");
		base = std::string(home != NULL ? home : "") + "/.local/share";
	}
	return base + "/gravelmoor/known_servers";
}

std::string changedKeyText(const std::string &path)
{
	return "The server's key has changed: remove its line from " + path + " if you trust it.";
}

// Every folder of path's parent, made where missing.
static bool makeParents(const std::string &path)
{
	// The search starts at 1 to skip the root slash: "/a/b/f" makes "/a", then "/a/b", but not
	// "f".
	for (size_t slash = path.find('/', 1); slash != std::string::npos;
			slash = path.find('/', slash + 1)) {
		std::string dir = path.substr(0, slash);
		if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
			return false;
	}
	return true;
}

KnownKey checkServerKey(const std::string &path, const std::string &server,
		const std::string &key_hex, std::string &warning)
{
	warning.clear();
	std::vector<std::string> lines;
	{
		std::ifstream in(path);
		std::string line;
		while (std::getline(in, line)) {
			lines.push_back(line);
			std::istringstream fields(line);
			std::string name, key;
			// A line short of two fields matches no server but stays in lines, so a rewrite keeps
			// it.
			if (!(fields >> name >> key) || name != server)
				continue;
			return key == key_hex ? KEY_KNOWN : KEY_CHANGED;
		}
	}
	lines.push_back(server + " " + key_hex);
	std::string temporary = path + ".tmp" + std::to_string(getpid());
	bool ok = makeParents(path);
	if (ok) {
		std::ofstream out(temporary, std::ios::trunc);
		for (const std::string &l : lines)
			out << l << "\n";
		// Flushing first lets good() see a failed write, which then prevents the rename.
		out.flush();
		ok = out.good();
	}
	ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
	if (!ok) {
		warning = "the server's key could not be remembered in " + path + ": "
				+ strerror(errno);
		unlink(temporary.c_str());
	}
	return KEY_NEW;
}
