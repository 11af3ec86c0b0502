// Who plays on the other servers of a cluster, and whom a client's lists
// name: the parts that hold no socket.

#include "clusterplayers.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <random>

namespace
{

// Each server speaks only for its own players: its roster replaces its own
// and nobody else's, a departure or a position of an id that is another
// server's changes nothing, and a server that goes takes its players along.
TEST(RemotePlayers, EachServerSpeaksOnlyForItsOwnPlayers)
{
	RemotePlayers r;
	EXPECT_TRUE(r.put("A", 4100, "Ada"));
	EXPECT_FALSE(r.put("A", 4100, "Ada")); // no news
	EXPECT_TRUE(r.put("A", 4100, "Ada (2)")); // renamed
	EXPECT_TRUE(r.put("B", 6200, "Bob"));
	EXPECT_TRUE(r.put("B", 6201, "Bea"));

	EXPECT_FALSE(r.remove("A", 6200));
	EXPECT_FALSE(r.setPosition("A", 6200, v3f(1, 2, 3), v3f(0, 0, 0)));
	EXPECT_FALSE(r.find(6200)->placed);
	EXPECT_TRUE(r.setPosition("B", 6200, v3f(1, 2, 3), v3f(4, 5, 6)));
	EXPECT_FALSE(r.setPosition("B", 6200, v3f(1, 2, 3), v3f(4, 5, 6)));
	EXPECT_TRUE(r.find(6200)->placed);
	EXPECT_EQ(r.find(6200)->position, v3f(1, 2, 3));

	// B's roster no longer names Bea and names Bo: A's Ada stays.
	EXPECT_TRUE(r.replaceRoster("B", {{6200, "Bob"}, {6202, "Bo"}}));
	EXPECT_FALSE(r.replaceRoster("B", {{6200, "Bob"}, {6202, "Bo"}}));
	EXPECT_FALSE(r.idTaken(6201));
	EXPECT_TRUE(r.idTaken(6202));
	EXPECT_TRUE(r.find(6200)->placed); // a roster keeps what is known
	EXPECT_TRUE(r.nameTaken("Ada (2)"));
	EXPECT_FALSE(r.nameTaken("Ada"));

	// Names match as the server's own look-ups do: folded.
	std::vector<std::pair<u16, std::string>> bob = r.named("BOB");
	ASSERT_EQ(bob.size(), 1u);
	EXPECT_EQ(bob[0], std::make_pair((u16)6200, std::string("B")));

	// A slot given to a new server before the old one's departure came:
	// the newer news owns the id, and the old server's departure leaves it.
	EXPECT_TRUE(r.put("C", 6202, "Cy"));
	EXPECT_FALSE(r.find(6202)->placed);
	EXPECT_TRUE(r.removeServer("B"));
	EXPECT_FALSE(r.idTaken(6200));
	ASSERT_NE(r.find(6202), (const RemotePlayer *)NULL);
	EXPECT_EQ(r.find(6202)->server, "C");
	EXPECT_FALSE(r.removeServer("B"));
	EXPECT_EQ(r.size(), 2u);
}

// A client's lists: every player while they fit, else the nearest ones,
// always in the order of the whole list (ours first, as the server keeps
// them), at most the limit.
TEST(NearestListed, AtMostTheNearestInTheListsOrder)
{
	struct Case
	{
		const char *what;
		std::vector<v3f> positions;
		v3f at;
		size_t most;
		std::vector<size_t> expected;
	};
	const Case cases[] = {
		{"all fit", {v3f(900, 0, 0), v3f(1, 0, 0), v3f(50, 0, 0)}, v3f(0, 0, 0), 3, {0, 1, 2}},
		{"the two nearest, in list order", {v3f(900, 0, 0), v3f(1, 0, 0), v3f(-50, 0, 0)},
				v3f(0, 0, 0), 2, {1, 2}},
		{"equal distances: the earlier", {v3f(5, 0, 0), v3f(0, 5, 0), v3f(0, 0, 5), v3f(9, 9, 9)},
				v3f(0, 0, 0), 2, {0, 1}},
		{"around another spot", {v3f(0, 0, 0), v3f(1000, 0, 0), v3f(1010, 0, 0)},
				v3f(1005, 0, 0), 2, {1, 2}},
		{"none", {v3f(0, 0, 0)}, v3f(0, 0, 0), 0, {}},
	};
	for (const Case &c : cases)
		EXPECT_EQ(nearestListed(c.positions, c.at, c.most), c.expected) << c.what;

	// 1000 players shuffled: exactly the 300 nearest.
	std::vector<v3f> many;
	for (int i = 0; i < 1000; i++)
		many.push_back(v3f(10.0f * i, 0, 0));
	std::mt19937 shuffle(7);
	std::shuffle(many.begin(), many.end(), shuffle);
	std::vector<size_t> chosen = nearestListed(many, v3f(-5, 0, 0), PLAYER_LIST_MOST);
	ASSERT_EQ(chosen.size(), PLAYER_LIST_MOST);
	EXPECT_TRUE(std::is_sorted(chosen.begin(), chosen.end()));
	for (size_t k : chosen)
		EXPECT_LT(many[k].X, 10.0f * PLAYER_LIST_MOST);
}

// Bodies from another server are read with the same care as a client's
// messages: a cut or padded one is refused whole.
TEST(ClusterPlayerBodies, DamagedBodiesAreRefused)
{
	std::vector<std::string> keys = {"account.ada", "", std::string("ban.\0x", 6)};
	std::vector<std::string> back;
	std::string body = encodeKeys(keys);
	ASSERT_TRUE(decodeKeys(body, back));
	EXPECT_EQ(back, keys);
	for (size_t cut = 1; cut < body.size(); cut++) {
		// Cuts at a key's end are whole bodies of fewer keys.
		bool whole = cut == 13 || cut == 15;
		EXPECT_EQ(decodeKeys(body.substr(0, cut), back), whole) << cut;
	}

	ClusterTime t{23999, 60, true}, got;
	ASSERT_TRUE(decodeTimeBody(encodeTimeBody(t), got));
	EXPECT_EQ(got.time, 23999);
	EXPECT_EQ(got.day_length_s, 60u);
	EXPECT_TRUE(got.set_by_operator);
	struct Bad
	{
		ClusterTime t;
		std::string extra;
	};
	const Bad bad[] = {{{24000, 60, false}, ""}, {{0, 0, false}, ""}, {{1, 60, false}, "x"}};
	for (const Bad &b : bad)
		EXPECT_FALSE(decodeTimeBody(encodeTimeBody(b.t) + b.extra, got));
	EXPECT_FALSE(decodeTimeBody("", got));

	u16 sender;
	std::string text;
	ASSERT_TRUE(decodeChatBody(encodeChatBody(4100, "hi"), sender, text));
	EXPECT_EQ(sender, 4100);
	EXPECT_EQ(text, "hi");
	EXPECT_FALSE(decodeChatBody("x", sender, text));
}

} // namespace
