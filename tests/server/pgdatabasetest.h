#ifndef PGDATABASETEST_HEADER
#define PGDATABASETEST_HEADER

// The fixture of the tests that run on a real PostgreSQL: each test a new,
// empty database of the process's server (pgtestserver.h), skipped when no
// server can run. A fixture that derives from it returns from its own SetUp
// when this one skipped or failed (IsSkipped, HasFatalFailure).

#include "server/pgtestserver.h"
#include <gtest/gtest.h>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

class PgDatabaseTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		PgTestServer &pg = PgTestServer::get();
		if (!pg.running())
			GTEST_SKIP() << "no PostgreSQL server: " << pg.error();
		m_conninfo = pg.newDatabase();
		ASSERT_FALSE(m_conninfo.empty());
	}

	std::string m_conninfo;
};

// Waits until done() holds, looking every few milliseconds; false when
// guard_s ran out (a failure of the test, not a time-out of the code).
inline bool waitUntilHolds(const std::function<bool()> &done, double guard_s)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(guard_s);
	while (!done()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

#endif
