/*
 * Checks which handlers catch the exception types and what text they carry, the stream that
 * swallows output, the assertion macro, and the directory helpers on real files. The first three
 * tests stand alone. The others share a fixture that gives each test its own temporary directory,
 * so fixed names like "a" and "b" cannot collide between tests.
 */
#include "debug.h"
#include "exceptions.h"
#include "filesys.h"
#include "tempdir.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace
{

TEST(Exceptions, MessagesAndHierarchy)
{
	EXPECT_STREQ(BaseException("x").what(), "x");
	EXPECT_STREQ(InvalidPositionException().what(),
			"Somebody tried to get/set something in a nonexistent position.");
	EXPECT_STREQ(TargetInexistentException().what(),
			"Somebody tried to refer to something that doesn't exist.");
	EXPECT_STREQ(NullPointerException().what(), "NullPointerException");

	// A handler for BaseException does not see the std::exception-derived ones.
	bool base = false, std_ = false;
	// The inner handler does not match, so the exception passes on to the outer one and only std_
	// is set.
	try {
		try {
			throw InvalidPositionException();
		} catch (BaseException &) {
			base = true;
		}
	} catch (std::exception &) {
		std_ = true;
	}
	EXPECT_FALSE(base);
	EXPECT_TRUE(std_);

	try {
		throw VersionMismatchException("v");
	} catch (BaseException &e) {
		EXPECT_STREQ(e.what(), "v");
	}
}

TEST(Debug, NullstreamDiscardsEverything)
{
	Nullstream n;
	n << "anything" << 123 << std::endl;
	EXPECT_TRUE(n.fail() || n.bad());
	EXPECT_EQ(dout_con_ptr, &dummyout);
	EXPECT_EQ(dout_server_ptr, &dlog);
	EXPECT_EQ(dout_client_ptr, &dlog);
}

TEST(DebugDeathTest, AssertPrintsTheExpressionAndStops)
{
	// The statement runs in a child process and its stderr is matched as a regular expression,
	// hence the escaped plus signs.
	EXPECT_DEATH(ASSERT(1 + 1 == 3), "1 \\+ 1 == 3");
}

class FilesysTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		dir = makeTempDir("gm_fs");
	}
	// Runs even when an ASSERT ends the test body early.
	void TearDown() override { removeTree(dir); }
	std::string dir;
};

TEST_F(FilesysTest, CreateDirAndPathExists)
{
	std::string sub = dir + "/b";
	EXPECT_FALSE(fs::PathExists(sub));
	EXPECT_TRUE(fs::CreateDir(sub));
	EXPECT_TRUE(fs::PathExists(sub));
	EXPECT_TRUE(fs::CreateDir(sub)); // already there
	std::ofstream(dir + "/a") << "x";
	EXPECT_TRUE(fs::PathExists(dir + "/a"));
	EXPECT_TRUE(fs::CreateDir(dir + "/a")); // a regular file of that name exists
	// Only the last path component is created, so a missing parent makes the call fail.
	EXPECT_FALSE(fs::CreateDir(dir + "/missing/child"));
	EXPECT_FALSE(fs::PathExists(dir + "/missing"));
}

TEST_F(FilesysTest, ListingSkipsHiddenAndMarksDirectories)
{
	std::ofstream(dir + "/a") << "x";
	std::ofstream(dir + "/.hidden") << "x";
	ASSERT_TRUE(fs::CreateDir(dir + "/b"));
	auto list = fs::GetDirListing(dir);
	// The test assumes no listing order, and the indexes below need one.
	std::sort(list.begin(), list.end(),
			[](const fs::DirListNode &x, const fs::DirListNode &y) { return x.name < y.name; });
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[0].name, "a");
	EXPECT_FALSE(list[0].dir);
	EXPECT_EQ(list[1].name, "b");
	EXPECT_TRUE(list[1].dir);
	EXPECT_TRUE(fs::GetDirListing(dir + "/nope").empty());
}

} // namespace
