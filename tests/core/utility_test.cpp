#include "utility.h"
#include <gtest/gtest.h>
#include <vector>

namespace
{

struct BytesCase
{
	const char *name;
	void (*write)(u8 *);
	std::vector<u8> expected;
};

TEST(Utility, BigEndianWritesTheDocumentedBytes)
{
	BytesCase cases[] = {
		{"U16 0x1234", [](u8 *d) { writeU16(d, 0x1234); }, {0x12, 0x34}},
		{"U32 258", [](u8 *d) { writeU32(d, 258); }, {0, 0, 1, 2}},
		{"S16 -1", [](u8 *d) { writeS16(d, -1); }, {255, 255}},
		{"S32 -2", [](u8 *d) { writeS32(d, -2); }, {255, 255, 255, 254}},
		{"V2S16 (-1,1)", [](u8 *d) { writeV2S16(d, v2s16(-1, 1)); }, {255, 255, 0, 1}},
		{"V3S32 (1,-2,3)", [](u8 *d) { writeV3S32(d, v3s32(1, -2, 3)); },
				{0, 0, 0, 1, 255, 255, 255, 254, 0, 0, 0, 3}},
	};
	for (auto &c : cases) {
		// Sixteen bytes hold the longest case, the 12 bytes of a V3S32.
		u8 buf[16] = {0};
		c.write(buf);
		EXPECT_EQ(std::vector<u8>(buf, buf + c.expected.size()), c.expected) << c.name;
	}
}

TEST(Utility, ReadsInvertWrites)
{
	u8 b[12];
	writeU32(b, 0xdeadbeef);
	EXPECT_EQ(readU32(b), 0xdeadbeefu);
	// 0xfffe is 65534 unsigned; as a signed 16-bit value it is 65534 - 65536 = -2.
	u8 s16bytes[2] = {255, 254};
	EXPECT_EQ(readS16(s16bytes), -2);
	writeS32(b, -123456789);
	EXPECT_EQ(readS32(b), -123456789);
	writeV2S16(b, v2s16(-1, 1));
	EXPECT_EQ(readV2S16(b), v2s16(-1, 1));
	writeV3S32(b, v3s32(1, -2, 3));
	EXPECT_EQ(readV3S32(b), v3s32(1, -2, 3));
	writeU16(b, 65535);
	EXPECT_EQ(readU16(b), 65535);
}

TEST(SharedBuffer, CopiesShareStorageAndLastOneFrees)
{
	// Run under AddressSanitizer, a double free or a leak fails this test.
	SharedBuffer<u8> *a = new SharedBuffer<u8>(3);
	SharedBuffer<u8> *b = new SharedBuffer<u8>(*a);
	SharedBuffer<u8> *c = new SharedBuffer<u8>(*b);
	(*b)[1] = 77;
	EXPECT_EQ((*a)[1], 77);
	EXPECT_EQ(**a, **c);
	// The first owner goes first, so the storage must belong to the remaining handles and not to
	// the one that allocated it.
	delete a;
	delete c;
	EXPECT_EQ((*b)[1], 77);
	delete b;
}

TEST(SharedBuffer, EmptyAndFromBufferAndString)
{
	SharedBuffer<u8> empty(0);
	SharedBuffer<u8> copy(empty);
	EXPECT_EQ(copy.getSize(), 0u);

	u8 raw[3] = {1, 2, 3};
	Buffer<u8> owned(raw, 3);
	SharedBuffer<u8> fromBuffer(owned);
	owned[0] = 9; // no sharing with the Buffer
	EXPECT_EQ(fromBuffer[0], 1);

	SharedBuffer<u8> s = SharedBufferFromString("ab");
	// The terminating zero is counted: two characters give three bytes.
	ASSERT_EQ(s.getSize(), 3u);
	EXPECT_EQ(s[0], 'a');
	EXPECT_EQ(s[2], 0);
}

TEST(Buffer, CopyIsIndependent)
{
	Buffer<u8> a(2);
	a[0] = 1;
	Buffer<u8> b(a);
	b[0] = 2;
	EXPECT_EQ(a[0], 1);
	EXPECT_EQ(b.getSize(), 2u);
}

struct Tracked
{
	static int alive;
	Tracked() { alive++; }
	~Tracked() { alive--; }
};
int Tracked::alive = 0;

TEST(SharedPtr, ReassignDeletesTheOldObjectFirst)
{
	{
		SharedPtr<Tracked> p(new Tracked);
		EXPECT_EQ(Tracked::alive, 1);
		Tracked *first = &*p;
		// The new object is built before the assignment, so two are briefly alive and their
		// addresses must differ; the count is back at 1 only if the assignment deletes the old
		// one.
		p = new Tracked;
		EXPECT_EQ(Tracked::alive, 1);
		EXPECT_TRUE(p != first);
		SharedPtr<Tracked> q(p);
		SharedPtr<Tracked> r;
		EXPECT_TRUE(r == NULL);
		// Now p, q and r own one object, which must be deleted once when the scope ends.
		r = q;
		EXPECT_EQ(Tracked::alive, 1);
	}
	EXPECT_EQ(Tracked::alive, 0);
}

} // namespace

TEST(Utility, Utf8CutKeepsWholeCharacters)
{
	struct Case
	{
		const char *what;
		std::string s;
		size_t max;
		size_t kept;
	} cases[] = {
		{"short enough", "abc", 19, 3},
		{"ASCII cut", "abcdefghijklmnopqrstuvwxyz", 19, 19},
		{"two-byte character across the cut", std::string(18, 'a') + "\xc3\xbc", 19, 18},
		{"two-byte character just fits", std::string(17, 'a') + "\xc3\xbc" + "b", 19, 19},
		{"three bytes, cut after the first", std::string(18, 'a') + "\xe6\x97\xa5", 19, 18},
		{"three bytes, cut after the second", std::string(17, 'a') + "\xe6\x97\xa5", 19, 17},
		{"four bytes, cut inside", std::string(16, 'a') + "\xf0\x9f\x90\xa2", 19, 16},
		{"all CJK", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe6\x96\x87"
				"\xe5\xad\x97\xe3\x81\xa7\xe3\x81\x99", 19, 18},
		{"stray continuation bytes are cut where asked", std::string(15, 'a') + "\x80\x80\x80\x80\x80\x80",
				19, 19},
	};
	for (auto &c : cases)
		EXPECT_EQ(utf8CutLength(c.s.data(), c.s.size(), c.max), c.kept) << c.what;
}
