// A joined client that asks a real dedicated server for blocks far apart,
// jumping its reported position, for a bounded time: its positions are
// clamped to what a player can move, the new blocks made for it stay within
// one view plus what that movement brings into sight, the server's memory
// stays bounded and an honest client beside it is served as usual.

#include "app/block_attack.h"
#include "movement.h"
#include "peerlimits.h"
#include <gtest/gtest.h>
#include <iostream>

namespace
{

// The attack as it was found runs for minutes; this is its first 25 s at
// the full rate (the same clients, requests and pace), which without the
// bound took the server past twice the memory bound.
const double ATTACK_S = 25.0;
const long RSS_BOUND_KIB = 300 * 1024;
// Room on disk per block made: twice a record of 16^3 nodes of 2 bytes.
const double DISK_MB_PER_BLOCK = 2 * 16 * 16 * 16 * 2 / 1048576.0;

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
	// Its jumps were clamped; what it got is one view plus, for each block
	// boundary the clamped walk crossed (both horizontal axes at once at
	// most), the slab of a view that came into sight.
	EXPECT_NE(r.server_output.find("Clamping TOSERVER_PLAYERPOS faster than a player moves"),
			std::string::npos);
	double walk_blocks = PLAYER_WALK_SPEED * (r.seconds * PeerLimits::STEP_TIME_SLACK
			+ PeerLimits::MOVEMENT_TOLERANCE_S) / 160.0;
	double slab = PeerLimits::VIEW_SIDE_BLOCKS * PeerLimits::VIEW_SIDE_BLOCKS;
	double made_bound = PeerLimits::VIEW_BLOCKS + 2 * (walk_blocks + 2) * slab;
	EXPECT_LE(r.attack_blocks, made_bound);
	EXPECT_LT(r.hwm_kib, RSS_BOUND_KIB);
	// What reached the disk is at most what was made for the two.
	EXPECT_LE(r.world_disk_mb, (made_bound + r.honest_blocks) * DISK_MB_PER_BLOCK + 1.0);
	// The honest client is answered every block it asked for; how fast is
	// the attack benchmark's figure (honest_p99_ms).
	EXPECT_GT(r.honest_blocks, 500u);
	EXPECT_EQ(r.honest_unanswered, 0u);
}

} // namespace
