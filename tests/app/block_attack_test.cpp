// A joined client that asks a real dedicated server for blocks far apart,
// walking its reported position, for a bounded time: the server's memory
// stays bounded and an honest client beside it is served as usual.

#include "app/block_attack.h"
#include <gtest/gtest.h>
#include <iostream>

namespace
{

// The attack as it was found runs for minutes; this is its first 25 s at
// the full rate (the same clients, requests and pace), which without the
// bound took the server past twice the memory bound.
const double ATTACK_S = 25.0;
const long RSS_BOUND_KIB = 300 * 1024;
const double P99_BOUND_MS = 200.0;

TEST(BlockFlood, FarBlocksLeaveTheServerSmallAndAnHonestClientServed)
{
	BlockAttackResult r = runBlockAttack(ATTACK_S);
	ASSERT_FALSE(r.setup_failed) << r.server_output;
	std::cout << "[ figures ] " << r.seconds << " s: attacker " << r.attack_stops << " stops, "
			  << r.attack_blocks << " blocks (" << r.attack_blocks / r.seconds
			  << "/s); server RSS max " << r.rss_max_kib / 1024 << " MB, end "
			  << r.rss_end_kib / 1024 << " MB, HWM " << r.hwm_kib / 1024 << " MB; honest "
			  << r.honest_blocks << " blocks, p50 " << r.p50_ms << " ms, p99 " << r.p99_ms
			  << " ms, max " << r.max_ms << " ms, " << r.honest_unanswered << " unanswered; world on disk "
			  << r.world_disk_mb << " MB" << std::endl;
	// The attack did run at the rate the server allows a peer.
	EXPECT_GT(r.attack_blocks, 300 * ATTACK_S);
	EXPECT_LT(r.hwm_kib, RSS_BOUND_KIB);
	EXPECT_GT(r.honest_blocks, 500u);
	EXPECT_LT(r.p99_ms, P99_BOUND_MS);
}

} // namespace
