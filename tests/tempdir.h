#ifndef TESTS_TEMPDIR_HEADER
#define TESTS_TEMPDIR_HEADER

// Scratch directories for tests and benchmarks: a fresh one under /tmp, and
// its removal with everything inside.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

// A new, empty directory "/tmp/<prefix>_XXXXXX"; std::runtime_error if none
// can be made.
inline std::string makeTempDir(const std::string &prefix)
{
	std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
	if (mkdtemp(&tmpl[0]) == NULL)
		throw std::runtime_error("cannot create a temporary directory");
	return tmpl;
}

// Removes path and everything below it; a missing path is no error.
inline void removeTree(const std::string &path)
{
	std::error_code ec;
	std::filesystem::remove_all(path, ec);
}

#endif
