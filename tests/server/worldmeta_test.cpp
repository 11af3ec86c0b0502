// The world metadata record: what goes in comes out, one record has one
// spelling, and whatever is not a record is refused whole.

#include "worldmeta.h"
#include <gtest/gtest.h>

namespace
{

TEST(WorldMetadata, EntriesRoundTripWithTheBytesThatNeedEscapes)
{
	// The second value is built with an explicit length of 16: a plain literal would stop at the
	// NUL after "salt". The visible text is 15 bytes, so the 16th is the literal's own terminating
	// NUL, which must survive as well.
	struct Case
	{
		std::string key, value;
	} cases[] = {
		{"spawn", "12.5 45 -3.2"},
		{"account.ada", std::string("salt\0hash\n\r\t\x7f\\x", 16)},
		{"ban. 192.0.2.7\\", "until \xe2\x98\x83 forever"},
		{"", ""},
		{"key with\nnewline", "\\x41 is not an escape here"},
		{std::string(1, '\0'), std::string(3000, '\x01')},
	};
	WorldMetadata m;
	for (const Case &c : cases)
		m.set(c.key, c.value);
	std::string bytes = m.serialize();
	WorldMetadata back;
	// ASSERT rather than EXPECT, since the lookups below mean nothing if the record was refused.
	ASSERT_TRUE(WorldMetadata::deserialize(bytes, back)) << bytes;
	EXPECT_TRUE(back == m);
	for (const Case &c : cases) {
		EXPECT_TRUE(back.has(c.key));
		// No stored value is "fallback", so a lost key cannot pass for a found one.
		EXPECT_EQ(back.get(c.key, "fallback"), c.value);
	}
	EXPECT_EQ(back.serialize(), bytes);
	// One line per entry after the signature: nothing unescaped splits one.
	size_t lines = 0;
	for (char ch : bytes)
		lines += ch == '\n';
	// Six distinct keys and the signature make 7 newlines; a raw newline left in a key or value
	// would raise the count.
	EXPECT_EQ(lines, 1 + sizeof(cases) / sizeof(cases[0]));
}

// Both maps end with equal entries, set in different orders, and b overwrites account.bob on the
// way; neither history may show in the bytes.
TEST(WorldMetadata, TheSameEntriesGiveTheSameBytes)
{
	WorldMetadata a, b;
	a.set("op.ada", "1");
	a.set("account.bob", "x");
	a.set("time_of_day", "6000");
	b.set("time_of_day", "6000");
	b.set("account.bob", "y");
	b.set("op.ada", "1");
	b.set("account.bob", "x");
	EXPECT_EQ(a.serialize(), b.serialize());
	// Keys come out sorted, not in the order they were set.
	EXPECT_EQ(a.serialize(), "world_meta 1\naccount.bob x\nop.ada 1\ntime_of_day 6000\n");
	EXPECT_EQ(WorldMetadata().serialize(), "world_meta 1\n");
}

TEST(WorldMetadata, GetHasEraseAndPrefixes)
{
	WorldMetadata m;
	EXPECT_EQ(m.get("spawn"), "");
	EXPECT_EQ(m.get("spawn", "0 0 0"), "0 0 0");
	EXPECT_FALSE(m.has("spawn"));
	m.set("account.ada", "1");
	m.set("account.bob", "2");
	m.set("accounts", "3");
	m.set("ban.x", "4");
	m.set("account", "5");
	// "account" and "accounts" stay out because the prefix includes the dot.
	EXPECT_EQ(m.keysWithPrefix("account."),
			(std::vector<std::string>{"account.ada", "account.bob"}));
	EXPECT_EQ(m.keysWithPrefix("zzz"), std::vector<std::string>());
	EXPECT_EQ(m.keysWithPrefix("").size(), 5u);
	m.erase("account.ada");
	// Erasing a key that was never set changes nothing, so the size below is 5 - 1 = 4.
	m.erase("never.set");
	EXPECT_FALSE(m.has("account.ada"));
	EXPECT_EQ(m.keysWithPrefix("account."), std::vector<std::string>{"account.bob"});
	EXPECT_EQ(m.size(), 4u);
}

TEST(WorldMetadata, WhatIsNotARecordIsRefusedAndChangesNothing)
{
	struct Case
	{
		const char *why;
		std::string bytes;
	} cases[] = {
		{"empty", ""},
		{"no signature", "spawn 1 2 3\n"},
		{"another version", "world_meta 2\nspawn 1\n"},
		{"signature without newline", "world_meta 1"},
		{"last line without newline", "world_meta 1\nspawn 1"},
		{"line without space", "world_meta 1\nspawn\n"},
		{"key twice", "world_meta 1\na 1\na 2\n"},
		{"broken escape", "world_meta 1\na \\y\n"},
		{"escape cut short", "world_meta 1\na \\x4\n"},
		{"escape at the end", "world_meta 1\na \\\n"},
		{"upper-case hex", "world_meta 1\na \\x0A\n"},
		{"escaped byte that needs none", "world_meta 1\na \\x41\n"},
		{"control byte unescaped", "world_meta 1\na \t\n"},
		{"carriage return unescaped", "world_meta 1\na 1\r\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.why);
		WorldMetadata m;
		// An entry set beforehand shows whether a refused record cleared the target or left part
		// of itself there, as "key twice" could after its valid first line.
		m.set("kept", "yes");
		EXPECT_FALSE(WorldMetadata::deserialize(c.bytes, m));
		EXPECT_EQ(m.size(), 1u);
		EXPECT_EQ(m.get("kept"), "yes");
	}
	// A value may hold spaces; only the first one of a line ends the key.
	WorldMetadata m;
	ASSERT_TRUE(WorldMetadata::deserialize("world_meta 1\nmotd a b  c \n", m));
	// The double space and the trailing one both belong to the value.
	EXPECT_EQ(m.get("motd"), "a b  c ");
}

} // namespace
